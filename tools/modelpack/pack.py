"""Configuration streams and model packs (file packs and memory packs)."""
import os
import struct

from .cipher import encipher, model_hash


def string(text):
    """One length byte, then the bytes (at most 255)."""
    data = text.encode() if isinstance(text, str) else bytes(text)
    if len(data) > 255:
        raise ValueError("string of %d bytes" % len(data))
    return bytes([len(data)]) + data


def i32(v):
    return struct.pack("<i", v)


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def f32(v):
    return struct.pack("<f", v)


class Model:
    """One model of a pack: its plaintext stream, or the stored bytes as they
    are (stored=...) for packs that are broken on purpose."""

    def __init__(self, plain=b"", name=None, stored=None, hash=None):
        self.plain = bytes(plain)
        self.name = name
        self.stored_override = stored
        self.hash_override = hash


class Pack:
    """A pack of one kind (1 or 2), read with the named key ("default",
    "fallback", "liveness"; kind 2 always uses "kind2")."""

    def __init__(self, constants, kind, config_kind, settings=b"", key="default",
                 magic_index=0, count=None):
        if kind not in (1, 2):
            raise ValueError("pack kind %r" % kind)
        self.c = constants
        self.kind = kind
        self.config_kind = config_kind
        self.settings = bytes(settings)
        self.key = "kind2" if kind == 2 else key
        self.magic_index = magic_index
        self.count = count  # the stored count; None: the number of models
        self.models = []

    def add(self, model):
        self.models.append(model)
        return model

    def magic(self):
        return (self.c.magic_kind1 if self.kind == 1 else self.c.magic_kind2)[self.magic_index]

    def stored(self, model):
        if model.stored_override is not None:
            return bytes(model.stored_override)
        method, key = self.c.keys[self.key]
        return encipher(self.c, model.plain, method, key)

    def _count(self):
        return len(self.models) if self.count is None else self.count

    def _tail(self):
        return string(self.config_kind) + self.settings

    def _hash(self, model, stored):
        return model_hash(self.c, stored) if model.hash_override is None else model.hash_override

    def file_config(self, stored):
        """The configuration file of a file pack; stored: each model's bytes."""
        out = bytearray(self.magic() + i32(self._count()))
        for i, (m, s) in enumerate(zip(self.models, stored)):
            out += string(m.name if m.name is not None else "model%d.bin" % i)
            out += u64(self._hash(m, s))
        return bytes(out + self._tail())

    def write_files(self, config_path):
        """Writes the configuration file and, beside it, each model file."""
        stored = [self.stored(m) for m in self.models]
        directory = os.path.dirname(config_path)
        if directory:
            os.makedirs(directory, exist_ok=True)
        for i, (m, s) in enumerate(zip(self.models, stored)):
            with open(os.path.join(directory, m.name or "model%d.bin" % i), "wb") as f:
                f.write(s)
        with open(config_path, "wb") as f:
            f.write(self.file_config(stored))

    def memory(self, order=None, gap=b""):
        """The blob of a memory pack. order: the models' region order (any
        permutation; default the table order); gap: bytes put before each
        region."""
        stored = [self.stored(m) for m in self.models]
        order = list(range(len(self.models))) if order is None else list(order)
        if sorted(order) != list(range(len(self.models))):
            raise ValueError("order must be a permutation of the models")
        table_size = 8 + 4 + 16 * len(self.models) + len(self._tail())
        pos = 4 + table_size
        offsets = [0] * len(self.models)
        regions = bytearray()
        for i in order:
            regions += gap
            pos += len(gap)
            offsets[i] = pos
            regions += stored[i]
            pos += len(stored[i])
        config = bytearray(self.magic() + i32(self._count()))
        for i, m in enumerate(self.models):
            config += i32(offsets[i]) + i32(len(stored[i])) + u64(self._hash(m, stored[i]))
        config += self._tail()
        assert len(config) == table_size
        return i32(len(config)) + bytes(config) + bytes(regions)
