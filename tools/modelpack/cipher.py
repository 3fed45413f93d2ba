"""Model hash, key-stream generator and the three enciphering methods of
model files. Integers are little-endian; u64 arithmetic is modulo 2**64."""
import struct

MASK64 = (1 << 64) - 1


def mix(c, h, w):
    s = w ^ (w >> 23)
    s = (s * c.m1) & MASK64
    return (c.m2 * (h ^ s ^ (s >> 47))) & MASK64


def _words(data, n_words):
    return struct.unpack_from("<%dQ" % n_words, data) if n_words else ()


def model_hash(c, stored):
    """The hash the pack table holds: over the whole stored file, a partial
    last word zero-padded."""
    h = c.hash_seed
    n = len(stored) // 8
    for w in _words(stored, n):
        h = mix(c, h, w)
    tail = stored[8 * n:]
    if tail:
        h = mix(c, h, int.from_bytes(tail + bytes(8 - len(tail)), "little"))
    return h


class Generator:
    """The 258-byte key-stream state: permutation S and counters i, j."""

    def __init__(self, c, seed):
        self.mask = c.mask
        kb = (seed & MASK64).to_bytes(8, "little")
        s = list(range(256))
        j = 0
        for n in range(256):
            j = (j + s[n] + kb[n % 8]) & 255
            s[n], s[j] = s[j], s[n]
        self.s, self.i, self.j = s, 0, 0
        last = self.take(c.discard)[-1]
        self.take(last)

    def take(self, count):
        s, i, j, mask = self.s, self.i, self.j, self.mask
        out = bytearray(count)
        for k in range(count):
            i = (i + 1) & 255
            si = s[i]
            j = (j + si) & 255
            sj = s[j]
            s[i] = sj
            s[j] = si
            a, b = sj, si  # S[i] and S[j] after the swap
            t = s[(a + b) & 255]
            u = ((s[((i << 5) & 255) | (j >> 3)] + s[((j << 5) & 255) | (i >> 3)]) & 255) ^ mask
            out[k] = ((s[u] + t) & 255) ^ s[(j + a) & 255]
        self.i, self.j = i, j
        return bytes(out)


def xor(a, b):
    n = len(a)
    return (int.from_bytes(a, "little") ^ int.from_bytes(b[:n], "little")).to_bytes(n, "little")


def key_words(key):
    return int.from_bytes(key[:8], "little"), int.from_bytes(key[8:16], "little")


def method2_limit(c_size):
    return 8 * ((c_size // 8 - 1) // 10) if c_size >= 8 else 0


def encipher(c, plain, method, key, b_seed=0x0123456789ABCDEF, filler=b"\0" * 8):
    """The stored file of a model whose plaintext is plain."""
    word0, word1 = key_words(key)
    n = len(plain)
    if method == 1:
        a = Generator(c, word1).take(n)
        ct = xor(plain, a)
        h = word0
        for w in _words(ct, n // 8):
            h = mix(c, h, w)
        return ct + struct.pack("<Q", h)
    if method == 0:
        # L is seeded like A, so its outputs are A's outputs, 8 per whole word
        # and 8 more for the trailer
        n_words = n // 8
        a = Generator(c, word1).take(max(n, 8 * n_words + 8))
        ct = xor(xor(plain, a), Generator(c, b_seed).take(n))
        h = word0
        for q, w in enumerate(_words(ct, n_words)):
            e = int.from_bytes(a[8 * q:8 * q + 8], "little")
            h = mix(c, h, w ^ e)
        e_t = int.from_bytes(a[8 * n_words:8 * n_words + 8], "little")
        return ct + struct.pack("<Q", b_seed ^ h ^ e_t)
    if method == 2:
        body = plain + filler
        limit = method2_limit(len(body))
        mask = (key[8:16] * (limit // 8 + 1))[:limit]
        return xor(body[:limit], mask) + body[limit:]
    raise ValueError("unknown method %r" % method)


def decipher(c, stored, method, key):
    """The plaintext of a stored file (the writer's own check; the reader in
    the library is separate)."""
    word0, word1 = key_words(key)
    if method == 2:
        limit = method2_limit(len(stored))
        mask = (key[8:16] * (limit // 8 + 1))[:limit]
        return xor(stored[:limit], mask) + stored[limit:len(stored) - 8]
    if len(stored) < 8:
        raise ValueError("stored file under 8 bytes")
    ct, trailer = stored[:-8], struct.unpack("<Q", stored[-8:])[0]
    n = len(ct)
    a = Generator(c, word1).take(max(n, 8 * (n // 8) + 8))
    h = word0
    for q, w in enumerate(_words(ct, n // 8)):
        h = mix(c, h, w if method == 1 else w ^ int.from_bytes(a[8 * q:8 * q + 8], "little"))
    if method == 1:
        if h != trailer:
            raise ValueError("checksum mismatch")
        return xor(ct, a)
    e_t = int.from_bytes(a[8 * (n // 8):8 * (n // 8) + 8], "little")
    b = Generator(c, h ^ e_t ^ trailer).take(n)
    return xor(xor(ct, a), b)
