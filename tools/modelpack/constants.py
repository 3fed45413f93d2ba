"""The pack format's constants, read from the C++ format header (and from a
key file, which holds the four key lines in the header's own syntax). This is
the only C++ file the pack tools read."""
import os
import re

HEADER = os.path.join(os.path.dirname(__file__), "..", "..", "sdk", "core", "model",
                      "include", "sdk", "model", "pack_format.h")

_LINE = re.compile(r"^\s*constexpr\s+(?:char|uint8_t|uint32_t|uint64_t|int)\s+(k\w+)"
                   r"(?:\[\d+\])?\s*=\s*(.+?);\s*$")
_KEYS = ("kDefaultModelKey", "kFallbackKey", "kLivenessKey", "kKind2Key")


def _value(text):
    text = text.strip()
    if text.startswith('"'):
        return text[1:-1].encode("ascii")
    if text.startswith("{"):
        return bytes(int(v, 0) for v in text.strip("{}").split(","))
    return int(text.rstrip("ULul"), 0)


def _parse(path, skip_ifdef_keys=False):
    out = {}
    in_file_branch = False
    with open(path, encoding="ascii") as f:
        for line in f:
            if skip_ifdef_keys:
                if line.startswith("#if defined(VYN_PACK_KEY_FILE)"):
                    in_file_branch = True
                    continue
                if line.startswith("#else") or line.startswith("#endif"):
                    in_file_branch = False
                    continue
                if in_file_branch:
                    continue
            m = _LINE.match(line)
            if m:
                out[m.group(1)] = _value(m.group(2))
    return out


class Constants:
    """Magics, mix constants, generator constants and keys (key: (method, 16 bytes))."""

    def __init__(self, key_file=None, header=HEADER):
        c = _parse(header, skip_ifdef_keys=True)
        if key_file:
            keys = _parse(key_file)
            missing = [k for k in _KEYS if k not in keys]
            if missing:
                raise ValueError("key file %s lacks %s" % (key_file, ", ".join(missing)))
            c.update({k: keys[k] for k in _KEYS})
        self.magic_kind1 = (c["kMagicKind1A"], c["kMagicKind1B"])
        self.magic_kind2 = (c["kMagicKind2A"], c["kMagicKind2B"])
        for m in self.magic_kind1 + self.magic_kind2:
            if len(m) != 8:
                raise ValueError("magic %r is not 8 bytes" % m)
        self.hash_seed = c["kHashSeed"]
        self.m1 = c["kMixM1"]
        self.m2 = c["kMixM2"]
        self.discard = c["kGeneratorDiscard"]
        self.mask = c["kGeneratorMask"]
        if self.discard < 1:
            raise ValueError("the generator discards at least one output")
        self.keys = {
            "default": (c["kDefaultModelKeyMethod"], c["kDefaultModelKey"]),
            "fallback": (c["kFallbackKeyMethod"], c["kFallbackKey"]),
            "liveness": (c["kLivenessKeyMethod"], c["kLivenessKey"]),
            "kind2": (c["kKind2KeyMethod"], c["kKind2Key"]),
        }
        for name, (method, key) in self.keys.items():
            if len(key) != 16:
                raise ValueError("key %s is not 16 bytes" % name)
