"""Self-test of the pack writer: golden values (the C++ tests assert the
same ones), enciphering round trips through the writer's own decipher, the
packs' byte layout and key files."""
import os
import struct
import tempfile
import unittest

from modelpack import (Constants, Generator, Model, Pack, decipher, encipher, method2_limit,
                       mix, model_hash)

C = Constants()


class GoldenValues(unittest.TestCase):
    def test_generator_outputs(self):
        self.assertEqual(bytes.fromhex("8b1215c1d05d986d1b8db4b05fd828cf"),
                         Generator(C, 0).take(16))
        self.assertEqual(bytes.fromhex("5f61d4d9756f32d553c1d262a072b839"),
                         Generator(C, 0x0123456789ABCDEF).take(16))

    def test_mix_and_hash(self):
        self.assertEqual(0x62eb8e3b83f67d11, mix(C, 0x1122334455667788, 0x99aabbccddeeff00))
        self.assertEqual(C.hash_seed, model_hash(C, b""))
        self.assertEqual(0x02a7fd6d03e84a8f, model_hash(C, b"vynbase model pack"))


class Enciphering(unittest.TestCase):
    def test_round_trip_every_method(self):
        for method, key in ((0, C.keys["fallback"][1]), (1, C.keys["default"][1]),
                            (2, C.keys["kind2"][1])):
            for n in (0, 1, 7, 8, 9, 80, 81, 88, 1025):
                plain = bytes((i * 31 + n) & 255 for i in range(n))
                stored = encipher(C, plain, method, key)
                self.assertEqual(n + 8, len(stored))
                self.assertEqual(plain, decipher(C, stored, method, key), (method, n))

    def test_method1_empty_file_is_word0(self):
        key = C.keys["default"][1]
        self.assertEqual(key[:8], encipher(C, b"", 1, key))

    def test_method2_limits(self):
        self.assertEqual(8, method2_limit(88))
        self.assertEqual(0, method2_limit(80))
        self.assertEqual(0, method2_limit(7))
        key = C.keys["kind2"][1]
        stored = encipher(C, bytes(80), 2, key)  # c = 88: the first word only
        self.assertEqual(key[8:16], stored[:8])
        self.assertEqual(bytes(80), stored[8:])


class Packs(unittest.TestCase):
    def test_memory_pack_layout(self):
        pack = Pack(C, 1, "ctx/x", settings=b"\x07")
        pack.add(Model(b"abc"))
        pack.add(Model(b"defgh"))
        blob = pack.memory(order=[1, 0], gap=b"\xAA")
        size = struct.unpack_from("<i", blob)[0]
        self.assertEqual(C.magic_kind1[0], blob[4:12])
        self.assertEqual(2, struct.unpack_from("<i", blob, 12)[0])
        (o0, s0, h0), (o1, s1, h1) = (struct.unpack_from("<iiQ", blob, 16 + 16 * k)
                                      for k in range(2))
        self.assertEqual(b"\x05ctx/x\x07", blob[48:4 + size])
        self.assertEqual(11, s0)
        self.assertEqual(13, s1)
        self.assertLess(o1, o0)  # regions in the order asked for
        self.assertEqual(h0, model_hash(C, blob[o0:o0 + s0]))
        self.assertEqual(b"abc", decipher(C, blob[o0:o0 + s0], 1, C.keys["default"][1]))

    def test_file_pack_writes_models_beside_the_configuration(self):
        with tempfile.TemporaryDirectory() as d:
            pack = Pack(C, 2, "ctx/y")
            pack.add(Model(b"model", name="a.bin"))
            pack.write_files(os.path.join(d, "p.cfg"))
            stored = open(os.path.join(d, "a.bin"), "rb").read()
            cfg = open(os.path.join(d, "p.cfg"), "rb").read()
            self.assertEqual(C.magic_kind2[0] + struct.pack("<i", 1) + b"\x05a.bin" +
                             struct.pack("<Q", model_hash(C, stored)) + b"\x05ctx/y", cfg)
            self.assertEqual(b"model", decipher(C, stored, 2, C.keys["kind2"][1]))


class KeyFile(unittest.TestCase):
    def test_key_file_replaces_the_keys(self):
        lines = "".join("constexpr uint8_t %s[16] = {%s};\n" % (
            name, ", ".join("0x%02x" % (i + k) for i in range(16)))
            for k, name in enumerate(("kDefaultModelKey", "kFallbackKey", "kLivenessKey",
                                      "kKind2Key")))
        with tempfile.NamedTemporaryFile("w", suffix=".h", delete=False) as f:
            f.write(lines)
        try:
            c = Constants(f.name)
            self.assertEqual(bytes(range(16)), c.keys["default"][1])
            self.assertEqual(bytes(range(3, 19)), c.keys["kind2"][1])
            self.assertEqual(C.m1, c.m1)
        finally:
            os.unlink(f.name)

    def test_key_file_without_every_key_is_refused(self):
        with tempfile.NamedTemporaryFile("w", suffix=".h", delete=False) as f:
            f.write("constexpr uint8_t kDefaultModelKey[16] = {%s};\n" % ", ".join(["0"] * 16))
        try:
            with self.assertRaises(ValueError):
                Constants(f.name)
        finally:
            os.unlink(f.name)


if __name__ == "__main__":
    unittest.main()
