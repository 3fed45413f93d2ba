"""Self-test of the model file writer and reader.

    /usr/bin/python3 -m unittest discover -s tools/modelfile -t tools
"""
import glob
import os
import struct
import unittest

import numpy as np

from modelfile import (DType, FileOptions, FormatError, Graph, Locators, TableEntry, Tensor,
                       constants as C, read)
from modelfile import encoding as E

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "engine",
                    "serialization", "test", "data")


def small_graph(version=C.MODEL_VERSION, wv=None, name="y", var_names=True, **opts):
    g = Graph()
    x = g.host_input("x", shape=(1, 3))
    w = g.shared_tensor(np.arange(3, dtype=np.float32).reshape(1, 3) if wv is None else wv)
    y = g.elemwise("ADD", [x, w], name=name, var_names=[name] if var_names else None)
    g.output(y, 5)
    return g.to_bytes(FileOptions(version=version, **opts))


class Encodings(unittest.TestCase):
    def test_varints(self):
        for value, data in ((0, "00"), (127, "7f"), (128, "8100"), (300, "822c"),
                            ((1 << 64) - 1, "81ffffffffffffffff7f")):
            self.assertEqual(E.varint(value).hex(), data)
            self.assertEqual(E.Cursor(bytes.fromhex(data)).varint(), value)
        self.assertEqual(E.Cursor(bytes.fromhex("808001")).varint(), 1)
        with self.assertRaises(FormatError):
            E.Cursor(bytes.fromhex("82808080808080808000")).varint()  # 65 bits

    def test_string(self):
        self.assertEqual(E.Cursor(bytes.fromhex("03616263")).string(), b"abc")
        with self.assertRaisesRegex(FormatError, "string too long: length=1048577"):
            E.Cursor(E.varint(1048577) + b"x").string()

    def test_dtype_record_sizes(self):
        cases = [(DType(E.QUANTIZED8_ASYMM, 0.5, 7), 5), (DType(E.QUANTIZED4_ASYMM, 0.5, 7), 8),
                 (DType(E.QUANTIZED_S8, 0.5), 4), (DType(E.QUANTIZED_S32, 0.5), 4),
                 (DType(E.QUANTIZED_S4, 0.5), 4), (DType(E.QUANTIZED_S16, 0.5), 4),
                 (DType(E.FLOAT32), 0), (DType(E.UINT16), 0)]
        for dt, extra in cases:
            rec = dt.record()
            self.assertEqual(len(rec) - len(E.varint(dt.enum)), extra, dt)
            self.assertEqual(E.Cursor(rec).dtype_record(), dt)


class Records(unittest.TestCase):
    def test_operator_record_of_entry_two_with_distances_one_and_three(self):
        g = Graph()
        a = g.host_input("a", shape=(2,))
        b = g.host_input("b", shape=(2,))
        c = g.host_input("c", shape=(2,))
        g.elemwise("SUB", [c, a])
        g.output(3)
        data = g.to_bytes(FileOptions(version=None, opr_names=False,
                                      dictionary=[C.TYPE_POWC, C.TYPE_HOST_TO_DEVICE_COPY,
                                                  C.TYPE_ELEMWISE]))
        self.assertIn(bytes.fromhex("420103") + struct.pack("<I", 24) + b"\x65", data)
        self.assertEqual(read(data).oprs[3].inputs, [2, 0])
        del b

    def test_named_float_tensor_on_known_entry_zero(self):
        g = Graph()
        g.host_input("x", shape=(1, 3, 224, 224), comp_node="cpu0")  # cpu0 enters the table
        value = np.zeros((1, 3, 224, 224), np.float32)
        g.shared_tensor(None, tensor=Tensor(value, name="w"))
        g.output(1)
        data = g.to_bytes()
        rec = bytes([0x17]) + E.string("w") + bytes.fromhex("010381608160")
        pos = data.index(rec)
        self.assertEqual(data[pos + len(rec):pos + len(rec) + value.nbytes], value.tobytes())

    def test_worked_minimal_file(self):
        data = small_graph(version=None, var_names=False, dtype_map=None, opr_names=False)
        self.assertEqual(data[:8], C.MODEL_MAGIC + b"\0")
        self.assertEqual(struct.unpack_from("<Q", data, 16)[0], 1)  # shared count
        body = data[24:]
        ids = [C.TYPE_HOST_TO_DEVICE_COPY, C.TYPE_SHARED_DEVICE_TENSOR, C.TYPE_ELEMWISE, 0]
        expect = b"".join(struct.pack("<Q", i) for i in ids) + b"\x03"
        expect += bytes.fromhex("00 000001 09") + E.string("x") + b"\x04cpu0" + bytes.fromhex("0103 65")
        expect += bytes.fromhex("01 0e 0103") + np.arange(3, dtype=np.float32).tobytes() + b"\x65"
        expect += bytes.fromhex("42 0201") + struct.pack("<I", 16) + b"\x65"
        expect += bytes.fromhex("01 02 05")  # var 2 as output id 5
        self.assertEqual(body, expect)

    def test_default_feature_byte(self):
        self.assertEqual(small_graph()[7], 0x4A)

    def test_legacy_file_has_every_feature_off(self):
        m = read(small_graph(legacy=True))
        self.assertTrue(m.legacy)
        self.assertEqual((m.feature, m.version, m.dtype_map), (0, None, list(range(7))))
        self.assertIsNone(m.oprs[2].name)


class HashAndRoundTrip(unittest.TestCase):
    def test_hash_leaves_out_feature_byte_version_and_values(self):
        base = read(small_graph()).graph_hash
        same = [small_graph(version=801101), small_graph(wv=np.ones((1, 3), np.float32)),
                small_graph(aligned=True)]
        for data in same:
            self.assertEqual(read(data).graph_hash, base)
        self.assertNotEqual(read(small_graph(name="z")).graph_hash, base)

    def test_reader_recomputes_the_dumpers_hash(self):
        # files the C++ dumper wrote (VYN_MODEL_DUMP_DIR of the loader test)
        files = glob.glob(os.path.join(DATA, "dumped", "*.bin"))
        self.assertTrue(files)
        for path in files:
            m = read(open(path, "rb").read())
            self.assertTrue(m.hash_ok, path)
            self.assertEqual(m.feature & ~C.FEATURE_HAS_OUTPUT_DTYPE & ~C.FEATURE_HAS_OPR_PRIORITY,
                             0x4A, path)

    def test_reader_recomputes_every_fixture_hash(self):
        files = [f for f in glob.glob(os.path.join(DATA, "*.bin"))]
        self.assertTrue(files)
        checked = 0
        for path in files:
            with open(path, "rb") as f:
                data = f.read()
            try:
                m = read(data)
            except FormatError:
                continue  # the malformed fixtures
            if os.path.basename(path) == "graph_hash_zero.bin":
                continue
            self.assertTrue(m.hash_ok, path)
            checked += 1
        self.assertGreater(checked, 15)

    def test_structure_round_trips(self):
        g = Graph()
        x = g.host_input("x", shape=(2, 3), comp_node="cpu1", priority=4)
        h = g.holder([np.ones((2, 3), np.float32), np.zeros((3,), np.int32)],
                     var_names=["h0", "h1"], comp_node=Locators("cpu0", "cpu1"))
        y = g.elemwise("ADD", [x, h[0]], comp_node=TableEntry(0), output_dtype=E.FLOAT32,
                       name="y", priority=-1)
        g.output(y, 42)
        g.output_name("out", 42)
        m = read(g.to_bytes(FileOptions(opr_priority=True, aligned=True)))
        self.assertEqual([o.type_name for o in m.oprs],
                         ["HostToDeviceCopy", "MultipleDeviceTensorHolder", "Elemwise"])
        self.assertEqual([o.comp_nodes for o in m.oprs], [["cpu1"], ["cpu0", "cpu1"], ["cpu1"]])
        self.assertEqual([o.priority for o in m.oprs], [4, 0, -1])
        self.assertEqual(m.oprs[1].var_names, ["h0", "h1"])
        self.assertEqual(m.oprs[1].outputs, [1, 2])
        self.assertEqual(m.oprs[2].inputs, [0, 1])
        self.assertEqual(m.oprs[2].output_dtype, DType(E.FLOAT32))
        self.assertEqual(m.output_dtype_oprs, [2])
        self.assertEqual((m.outputs, m.output_names), ([(3, 42)], [("out", 42)]))
        np.testing.assert_array_equal(m.oprs[1].tensors[1].array(), np.zeros((3,), np.int32))
        self.assertTrue(m.hash_ok)

    def test_alignment_padding(self):
        # a value at 1 mod 32 is padded by 31 bytes when it holds 248 bytes or more
        for n, pad in ((1, 0), (61, 0), (62, 31), (64, 31)):
            for name_len in range(1, 40):
                g = Graph()
                v = np.arange(n, dtype=np.float32)
                g.immutable(None, tensor=Tensor(v, name="c" * name_len))
                g.output(0)
                data = g.to_bytes(FileOptions(aligned=True))
                off, size, got = g.value_offsets[0]
                if (off - got) % 32 == 1:
                    break
            self.assertEqual(got, pad, n)
            t = read(data).oprs[0].tensors[0]
            self.assertEqual(t.padding, pad)
            np.testing.assert_array_equal(t.array(), v)


class Fixtures(unittest.TestCase):
    def test_committed_fixtures_are_current(self):
        import gen_model_fixtures as gen
        fixtures = [fn() for fn in gen.FIXTURES]
        with open(os.path.join(DATA, "python_written_fixtures.h")) as f:
            self.assertEqual(f.read(), gen.emit(fixtures),
                             "run tools/gen_model_fixtures.py")
        for fx in fixtures:
            with open(os.path.join(DATA, fx.name + ".bin"), "rb") as f:
                self.assertEqual(f.read(), fx.data, fx.name)


class ReaderErrors(unittest.TestCase):
    def test_malformed(self):
        good = small_graph()
        end = read(good).oprs[2].offset + 1 + 1 + 1 + 2 + 4 + 2  # Elemwise end byte
        self.assertEqual(good[end], 0x65)
        cases = [
            ("magic", b"\0" + good[1:]),
            ("unsupported feature", good[:7] + bytes([good[7] | 0x80]) + good[8:]),
            ("corrupted model", good[:end] + b"\x66" + good[end + 1:]),
            ("short file", good[:-3]),
        ]
        for text, data in cases:
            with self.assertRaisesRegex(FormatError, text):
                read(data)


if __name__ == "__main__":
    unittest.main()
