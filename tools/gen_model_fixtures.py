#!/usr/bin/python3
"""Writes the model files of the Python-written loader test and the header
that lists them with their inputs and numpy's expected outputs (or the error
text the load must give).

    /usr/bin/python3 tools/gen_model_fixtures.py

Outputs: engine/serialization/test/data/*.bin and
engine/serialization/test/data/python_written_fixtures.h (both committed).
"""
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from modelfile import (DType, FileOptions, Graph, Locators, NewLocator, TableEntry,  # noqa: E402
                       Tensor, TensorInline, TensorTableEntry, constants as C, read)
from modelfile import encoding as E  # noqa: E402

OUT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine",
                       "serialization", "test", "data")
RNG = np.random.default_rng(20261219)


def f32(*shape):
    # small integers: sums and products stay exact in float32
    return RNG.integers(-8, 9, size=shape).astype(np.float32)


class Out:
    """One expected output: looked up by name (str) or output id (int)."""

    def __init__(self, key, value, dtype=None, raw=None, comp_node=None,
                 opr_name=None, priority=None):
        self.key = key
        if raw is not None:
            self.dtype = dtype
            self.shape = tuple(np.shape(value)) if value is not None else raw[1]
            self.bytes = raw[0]
        else:
            arr = np.ascontiguousarray(value)
            self.dtype = dtype or E.dtype_of(arr.dtype)
            self.shape = arr.shape
            self.bytes = arr.astype(self.dtype.np).tobytes()
        self.comp_node = comp_node
        self.opr_name = opr_name
        self.priority = priority


class Fixture:
    def __init__(self, name, what, data, inputs=(), outputs=(), output_list=None,
                 log=None, error=None, no_log=None):
        self.name = name
        self.what = what
        self.data = data
        self.inputs = list(inputs)      # (name, array)
        self.outputs = list(outputs)
        self.output_list = output_list  # names of LoadResult::output_list in order
        self.log = log                  # text a log line must hold
        self.no_log = no_log            # text no log line may hold
        self.error = error              # text the load error must hold


FIXTURES = []


def fixture(fn):
    FIXTURES.append(fn)
    return fn


# ---------------------------------------------------------------- valid files


@fixture
def main_road():
    """Input plus weight, then a chain over the constant, as the dumper would."""
    g = Graph()
    xv, wv, cv = f32(2, 3), f32(2, 3), f32(2, 3)
    x = g.host_input("x", shape=(2, 3), comp_node="cpu0")
    w = g.shared_tensor(wv, name="w")
    c = g.immutable(cv, name="c")
    y = g.elemwise("ADD", [x, w], name="y", var_names=["y"])
    z = g.elemwise("MUL", [y, c], name="z", var_names=["z"])
    g.output(y, 100)
    g.output(z, 101)
    return Fixture("main_road", "H2D + shared + immutable with an ADD, MUL chain",
                   g.to_bytes(), [("x", xv)],
                   [Out("y", xv + wv), Out("z", (xv + wv) * cv), Out(100, xv + wv)],
                   output_list=["y", "z"])


@fixture
def legacy_magic():
    """Legacy magic: no version, identity dtype map, no names, no padding."""
    g = Graph()
    xv, cv = f32(4), f32(4)
    x = g.host_input("x", shape=(4,))
    c = g.immutable(cv)
    y = g.elemwise("SUB", [x, c])
    g.output(y, 7)
    return Fixture("legacy_magic", "legacy 8-byte magic, every feature off",
                   g.to_bytes(FileOptions(legacy=True)), [("x", xv)], [Out(7, xv - cv)])


@fixture
def no_features():
    g = Graph()
    xv, wv = f32(3, 2), f32(3, 2)
    wv[wv == 0] = 3  # no 0/0: the sign of a NaN differs between processors
    x = g.host_input("x", shape=(3, 2))
    w = g.shared_tensor(wv)
    y = g.elemwise("TRUE_DIV", [x, g.elemwise("ADD", [w, w])])
    g.output(y, 3)
    expect = xv / (wv + wv)
    return Fixture("no_features", "current magic, feature byte 0",
                   g.to_bytes(FileOptions(version=None, dtype_map=None, opr_names=False)),
                   [("x", xv)], [Out(3, expect.astype(np.float32))])


def _version_file(version):
    g = Graph()
    xv = f32(2, 2)
    x = g.host_input("x", shape=(2, 2))
    y = g.elemwise("NEGATE", [x], var_names=["y"])
    g.output(y)
    return g.to_bytes(FileOptions(version=version)), xv


@fixture
def version_future():
    data, xv = _version_file(801101)
    return Fixture("version_future", "model version 801101 loads with a warning", data,
                   [("x", xv)], [Out("y", -xv)],
                   log="load model from future runtime version=801100 model_version=801101")


@fixture
def version_current():
    data, xv = _version_file(801100)
    return Fixture("version_current", "model version 801100 loads without the warning", data,
                   [("x", xv)], [Out("y", -xv)], no_log="load model from future runtime")


@fixture
def version_old():
    data, xv = _version_file(1)
    return Fixture("version_old", "a very old model version loads", data, [("x", xv)],
                   [Out("y", -xv)], no_log="load model from future runtime")


def _aligned_file(nr_elems, want_pad):
    """An ImmutableTensor whose value starts at an offset 1 mod 32 (p = 31)."""
    for name_len in range(1, 64):
        g = Graph()
        xv, cv = f32(nr_elems), f32(nr_elems)
        x = g.host_input("x", shape=(nr_elems,))
        c = g.immutable(cv, name="c" * name_len)
        y = g.elemwise("ADD", [x, c], var_names=["y"])
        g.output(y)
        data = g.to_bytes(FileOptions(aligned=True))
        off, size, pad = g.value_offsets[0]
        if (off - pad) % 32 == 1:
            assert pad == want_pad, (pad, want_pad)
            return data, xv, cv
    raise AssertionError("no name length puts the value at 1 mod 32")


@fixture
def aligned_short_value():
    data, xv, cv = _aligned_file(1, 0)
    return Fixture("aligned_short_value", "aligned: 4-byte value at offset 1 mod 32, no padding",
                   data, [("x", xv)], [Out("y", xv + cv)])


@fixture
def aligned_long_value():
    data, xv, cv = _aligned_file(64, 31)
    return Fixture("aligned_long_value", "aligned: 256-byte value at offset 1 mod 32, 31 bytes of padding",
                   data, [("x", xv)], [Out("y", xv + cv)])


@fixture
def type_codes():
    """Type codes 0-5 from the dictionary, 6 with an index, 7 appending."""
    H2D, SDT, IMM, MDTH, EW = (C.TYPE_HOST_TO_DEVICE_COPY, C.TYPE_SHARED_DEVICE_TENSOR,
                               C.TYPE_IMMUTABLE_TENSOR, C.TYPE_MULTIPLE_DEVICE_TENSOR_HOLDER,
                               C.TYPE_ELEMWISE)
    g = Graph()
    xv, wv, cv, hv = f32(2, 2), f32(2, 2), f32(2, 2), f32(2, 2)
    x = g.host_input("x", shape=(2, 2), type_code=0)
    w = g.shared_tensor(wv, type_code=1)
    c = g.immutable(cv, type_code=2)
    (h,) = g.holder([hv], type_code=3)
    a = g.elemwise("ADD", [x, w], type_code=4)
    b = g.elemwise("SUB", [a, c], type_code=5)
    d = g.elemwise("MUL", [b, h], type_code=(6, 4))
    e = g.elemwise("ADD", [d, x], type_code=7)      # appended as entry 6
    f = g.elemwise("SUB", [e, w], type_code=(6, 6))
    k = g.immutable(cv, type_code=(6, 2))
    y = g.elemwise("ADD", [f, k], var_names=["y"])
    g.output(y)
    data = g.to_bytes(FileOptions(dictionary=[H2D, SDT, IMM, MDTH, EW, EW]))
    expect = ((xv + wv - cv) * hv + xv) - wv + cv
    return Fixture("type_codes", "every type code 0-7", data, [("x", xv)], [Out("y", expect)])


@fixture
def dictionary_of_five():
    """Five ids ended by a u64 0; an unused id in the dictionary is fine."""
    g = Graph()
    xv = f32(3)
    x = g.host_input("x", shape=(3,))
    y = g.elemwise("ADD", [x, x], var_names=["y"])
    g.output(y)
    data = g.to_bytes(FileOptions(dictionary=[C.TYPE_POWC, C.TYPE_IMMUTABLE_TENSOR,
                                              C.TYPE_SHARED_DEVICE_TENSOR,
                                              C.TYPE_HOST_TO_DEVICE_COPY, C.TYPE_ELEMWISE]))
    return Fixture("dictionary_of_five", "five dictionary ids and the ending 0", data,
                   [("x", xv)], [Out("y", xv + xv)])


@fixture
def comp_node_forms():
    """Config byte forms: new locator, table entry, one-locator list; tensor
    comp nodes as entry 0, table index and inline text."""
    g = Graph()
    xv, wv, cv = f32(2, 3), f32(2, 3), f32(2, 3)
    # operator config new "cpu1" (table entry 0), then its tensor inline "cpu0" (entry 1)
    x = g.host_input("x", shape=(2, 3), tensor_comp_node="cpu0", comp_node="cpu1")
    # tensor as entry 0 by flag bit 2; operator by table entry 0 (a shared
    # tensor must lie on its operator's comp node)
    w = g.shared_tensor(None, tensor=Tensor(wv, comp_node="cpu1"), comp_node=TableEntry(0))
    # tensor by index byte 0x80 | 1; no operator config: the tensor's comp node
    c = g.immutable(None, tensor=Tensor(cv, comp_node=TensorTableEntry(1)))
    # a one-locator list stays out of the table
    a = g.elemwise("ADD", [x, w], comp_node=Locators("cpu0"), var_names=["a"])
    # a locator appended again though known (entry 2)
    b = g.elemwise("MUL", [a, c], comp_node=NewLocator("cpu1"), var_names=["b"])
    # index byte 0x80 | 0 for entry 0; inline text appended (entry 3)
    k = g.immutable(None, tensor=Tensor(wv, comp_node=TensorTableEntry(0)))
    m = g.immutable(None, tensor=Tensor(cv, comp_node=TensorInline("cpu1")))
    d = g.elemwise("SUB", [k, m], comp_node=TableEntry(3), var_names=["d"])
    for v in (a, b, d):
        g.output(v)
    return Fixture("comp_node_forms", "every config-byte and tensor comp-node form",
                   g.to_bytes(), [("x", xv)],
                   [Out("a", xv + wv, comp_node="cpu0"), Out("b", (xv + wv) * cv, comp_node="cpu1"),
                    Out("d", wv - cv, comp_node="cpu1")])


@fixture
def quantized_records():
    """Quantized dtype records (5 bytes after Quantized8Asymm, 8 after
    Quantized4Asymm) on shared and holder tensors, given back as outputs."""
    g = Graph()
    q8a = DType(E.QUANTIZED8_ASYMM, 0.5, 128)
    q4a = DType(E.QUANTIZED4_ASYMM, 0.25, 3)
    qs8 = DType(E.QUANTIZED_S8, 0.125)
    qs32 = DType(E.QUANTIZED_S32, 2.0)
    qs4 = DType(E.QUANTIZED_S4, 1.5)
    qs16 = DType(E.QUANTIZED_S16, 0.0625)
    v8a = RNG.integers(0, 256, size=(2, 3)).astype(np.uint8)
    v4a = bytes(RNG.integers(0, 256, size=3).astype(np.uint8))  # 5 elements, 3 bytes
    vs8 = RNG.integers(-128, 128, size=(4,)).astype(np.int8)
    vs32 = RNG.integers(-1000, 1000, size=(2, 2)).astype(np.int32)
    vs4 = bytes(RNG.integers(0, 256, size=2).astype(np.uint8))  # 4 elements
    vs16 = RNG.integers(-30000, 30000, size=(3,)).astype(np.int16)
    a = g.shared_tensor(None, tensor=Tensor(v8a, dtype=q8a, name="q8a"))
    b = g.shared_tensor(None, tensor=Tensor(v4a, shape=(5,), dtype=q4a))
    hs = g.holder(None, tensors=[Tensor(vs8, dtype=qs8), Tensor(vs32, dtype=qs32),
                                 Tensor(vs4, shape=(4,), dtype=qs4), Tensor(vs16, dtype=qs16)],
                  var_names=["s8", "s32", "s4", "s16"])
    g.output(a, 1001)
    g.output(b, 1002)
    for v in hs:
        g.output(v)
    return Fixture("quantized_records", "every quantized dtype record", g.to_bytes(), [],
                   [Out(1001, v8a, dtype=q8a), Out(1002, None, dtype=q4a, raw=(v4a, (5,))),
                    Out("s8", vs8, dtype=qs8), Out("s32", vs32, dtype=qs32),
                    Out("s4", None, dtype=qs4, raw=(vs4, (4,))), Out("s16", vs16, dtype=qs16)])


@fixture
def plain_dtypes():
    """Plain dtypes through the map and as records; Int32 arithmetic."""
    g = Graph()
    xv = RNG.integers(-100, 100, size=(2, 3)).astype(np.int32)
    cv = RNG.integers(-100, 100, size=(2, 3)).astype(np.int32)
    u8 = RNG.integers(0, 256, size=(5,)).astype(np.uint8)
    i16 = RNG.integers(-300, 300, size=(2, 2)).astype(np.int16)
    x = g.host_input("x", shape=(2, 3), dtype=np.int32)
    c = g.immutable(None, tensor=Tensor(cv, dtype_record=True))
    y = g.elemwise("ADD", [x, c], var_names=["y"])
    z = g.elemwise("MUL", [y, x], var_names=["z"])
    hs = g.holder(None, tensors=[Tensor(u8), Tensor(i16, dtype_record=True)],
                  var_names=["u8", "i16"])
    for v in [y, z] + hs:
        g.output(v)
    # Int32 first in the map, Float32 absent
    data = g.to_bytes(FileOptions(dtype_map=[E.INT32, E.UINT8, 8, 8, 8, 8, 8]))
    return Fixture("plain_dtypes", "Int32, Uint8 and Int16 by map and by record", data,
                   [("x", xv)],
                   [Out("y", xv + cv), Out("z", (xv + cv) * xv), Out("u8", u8), Out("i16", i16)])


@fixture
def ndim_forms():
    """ndim code 3 for 1, 2 and 4 dimensions, and for 3 and 7."""
    g = Graph()
    a3, b3 = f32(2, 3, 2), f32(2, 3, 2)
    a7, b7 = f32(1, 2, 1, 2, 1, 2, 2), f32(1, 2, 1, 2, 1, 2, 2)
    v1, v2, v4 = f32(3), f32(2, 2), f32(1, 2, 1, 2)
    x = g.host_input("x", shape=(2, 3, 2))
    c = g.immutable(None, tensor=Tensor(b3))
    y = g.elemwise("ADD", [x, c], var_names=["y3"])
    p = g.immutable(None, tensor=Tensor(a7, ndim_code3=True))
    q = g.shared_tensor(None, tensor=Tensor(b7))
    z = g.elemwise("SUB", [p, q], var_names=["y7"])
    hs = g.holder(None, tensors=[Tensor(v1, ndim_code3=True), Tensor(v2, ndim_code3=True),
                                 Tensor(v4, ndim_code3=True)], var_names=["v1", "v2", "v4"])
    for v in [y, z] + hs:
        g.output(v)
    return Fixture("ndim_forms", "ndim code 3 with 1 to 7 dimensions", g.to_bytes(),
                   [("x", a3)],
                   [Out("y3", a3 + b3), Out("y7", a7 - b7), Out("v1", v1), Out("v2", v2),
                    Out("v4", v4)])


@fixture
def output_dtypes():
    """The output-dtype list: operators whose records carry a dtype record."""
    g = Graph()
    xv, wv = f32(2, 2), f32(2, 2)
    x = g.host_input("x", shape=(2, 2), output_dtype=E.FLOAT32)
    w = g.shared_tensor(wv)
    y = g.elemwise("ADD", [x, w], output_dtype=E.FLOAT32, var_names=["y"])
    q = DType(E.QUANTIZED_S8, 0.5)
    qv = RNG.integers(-128, 128, size=(3,)).astype(np.int8)
    s = g.shared_tensor(None, tensor=Tensor(qv, dtype=q), output_dtype=q, var_names=["q"])
    g.output(y)
    g.output(s)
    return Fixture("output_dtypes", "output dtypes, plain and quantized", g.to_bytes(),
                   [("x", xv)], [Out("y", xv + wv), Out("q", qv, dtype=q)])


@fixture
def names_and_priorities():
    g = Graph()
    xv, wv = f32(2, 3), f32(2, 3)
    x = g.host_input("x", shape=(2, 3), priority=-5)
    w = g.shared_tensor(wv, name="weight", priority=3)
    y = g.elemwise("ADD", [x, w], name="sum_opr", priority=7, var_names=["sum"])
    z = g.elemwise("NEGATE", [y], name="neg_opr", priority=-2147483648, var_names=["neg"])
    g.output(y)
    g.output(z)
    return Fixture("names_and_priorities", "operator names, var names and priorities",
                   g.to_bytes(FileOptions(opr_priority=True)), [("x", xv)],
                   [Out("sum", xv + wv, opr_name="sum_opr", priority=7),
                    Out("neg", -(xv + wv), opr_name="neg_opr", priority=-2147483648)])


@fixture
def output_names():
    """Field 10 sets the output list: its order, its length, more names."""
    g = Graph()
    xv, wv = f32(2, 2), f32(2, 2)
    x = g.host_input("x", shape=(2, 2))
    w = g.shared_tensor(wv)
    a = g.elemwise("ADD", [x, w], var_names=["a"])
    b = g.elemwise("SUB", [x, w], var_names=["b"])
    c = g.elemwise("MUL", [x, w], var_names=["c"])
    for v, oid in ((a, 10), (b, 11), (c, 12)):
        g.output(v, oid)
    g.output_name("second", 11)
    g.output_name("first", 10)
    return Fixture("output_names", "field 10 reorders and shortens the output list",
                   g.to_bytes(), [("x", xv)],
                   [Out("second", xv - wv), Out("first", xv + wv), Out("b", xv - wv),
                    Out("c", xv * wv), Out(12, xv * wv)],
                   output_list=["b", "a"])


@fixture
def host_value_in_file():
    """default_value_dumped 1: the input's value is in the file."""
    g = Graph()
    xv = f32(3, 2)
    x = g.host_input("x", value=xv)
    y = g.elemwise("ADD", [x, x], var_names=["y"])
    g.output(y)
    return Fixture("host_value_in_file", "an input stored with its value", g.to_bytes(), [],
                   [Out("y", xv + xv)])


@fixture
def constant_fold():
    """Elemwise of two constants may come back as an ImmutableTensor."""
    g = Graph()
    av, bv = f32(4), f32(4)
    a = g.immutable(av)
    b = g.immutable(bv)
    y = g.elemwise("ADD", [a, b], var_names=["y"])
    g.output(y)
    return Fixture("constant_fold", "an Elemwise of two constants", g.to_bytes(), [],
                   [Out(y.number, av + bv)])


@fixture
def long_input_count():
    """Input code 7: the count as a varint, here for two inputs."""
    g = Graph()
    xv, cv = f32(3), f32(3)
    x = g.host_input("x", shape=(3,))
    c = g.immutable(cv)
    y = g.elemwise("MUL", [x, c], long_input_count=True, var_names=["y"])
    g.output(y)
    return Fixture("long_input_count", "input count given as a varint", g.to_bytes(),
                   [("x", xv)], [Out("y", xv * cv)])


@fixture
def trailing_bytes():
    g = Graph()
    xv = f32(2)
    x = g.host_input("x", shape=(2,))
    y = g.elemwise("NEGATE", [x], var_names=["y"])
    g.output(y)
    return Fixture("trailing_bytes", "bytes after the last field are not read",
                   g.to_bytes(FileOptions(trailing=b"\xff" * 9)), [("x", xv)], [Out("y", -xv)])


@fixture
def holder_chain_two_cpus():
    """A holder's outputs feed chains on cpu0 and cpu1."""
    g = Graph()
    xv, h0, h1 = f32(2, 3), f32(2, 3), f32(2, 3)
    x = g.host_input("x", shape=(2, 3))
    a, b = g.holder([h0, h1], var_names=["h0", "h1"])
    y0 = g.elemwise("ADD", [x, a], comp_node="cpu0", var_names=["y0"])
    y1 = g.elemwise("SUB", [x, b], comp_node="cpu1", var_names=["y1"])
    z = g.elemwise("MUL", [y0, y1], comp_node="cpu1", var_names=["z"])
    for v in (y0, y1, z):
        g.output(v)
    return Fixture("holder_chain_two_cpus", "holder outputs in chains on cpu0 and cpu1",
                   g.to_bytes(FileOptions(opr_priority=True)), [("x", xv)],
                   [Out("y0", xv + h0, comp_node="cpu0"), Out("y1", xv - h1, comp_node="cpu1"),
                    Out("z", (xv + h0) * (xv - h1), comp_node="cpu1")])


def restamp(data):
    """The stored graph hash replaced by the one the reader computes."""
    m = read(bytes(data))
    at = 8 + (4 if m.version is not None else 0)
    return bytes(data[:at]) + struct.pack("<Q", m.computed_hash) + bytes(data[at + 8:])


@fixture
def varint_leading_groups():
    """Varints with leading empty groups (80 80 01 reads 1)."""
    g = Graph()
    xv, cv = f32(2), f32(2)
    x = g.host_input("x", shape=(2,))
    c = g.immutable(cv)
    y = g.elemwise("SUB", [x, c], var_names=["y"])
    g.output(y)
    data = bytearray(g.to_bytes())
    m = read(bytes(data))
    # the input distance 2 of the SUB, then the operator count
    dist = m.oprs[2].offset + 1
    assert data[dist:dist + 2] == b"\x02\x01"
    data[dist:dist + 1] = b"\x80\x80\x02"
    count = m.oprs[0].offset - 1
    assert data[count] == 3
    data[count:count + 1] = b"\x80\x03"
    return Fixture("varint_leading_groups", "varints with leading empty groups", restamp(data),
                   [("x", xv)], [Out("y", xv - cv)])


# ---------------------------------------------------------- files that fail


def _small(opts=None, mutate=None, build=None):
    g = Graph()
    x = g.host_input("x", shape=(2,))
    w = g.shared_tensor(f32(2))
    y = g.elemwise("ADD", [x, w], var_names=["y"])
    g.output(y)
    if build:
        build(g, x, w, y)
    data = bytearray(g.to_bytes(opts or FileOptions()))
    if mutate:
        mutate(data)
    return bytes(data)


def _error(name, what, data, error):
    return Fixture(name, what, data, error=error)


@fixture
def bad_magic():
    def m(d):
        d[0] ^= 0xFF
    return _error("bad_magic", "first magic byte changed", _small(mutate=m),
                  "magic check failed: expect")


@fixture
def legacy_magic_mangled():
    return _error("legacy_magic_mangled", "legacy magic with its last byte changed",
                  _small(FileOptions(legacy=True, magic=C.LEGACY_MAGIC[:7] + b"\x01")),
                  "magic check failed: expect")


@fixture
def rev0_set():
    return _error("rev0_set", "feature bit 7", _small(FileOptions(feature_or=C.FEATURE_REV0)),
                  "unsupported feature")


@fixture
def graph_hash_zero():
    return _error("graph_hash_zero", "stored graph hash 0", _small(FileOptions(graph_hash=0)),
                  "invalid graph hash; maybe error occurred during graph dump")


@fixture
def end_byte_wrong():
    def b(g, x, w, y):
        g.oprs[-1].end_byte = 0x66
    return _error("end_byte_wrong", "end byte 0x66", _small(build=b), "corrupted model")


@fixture
def unknown_type_id():
    def b(g, x, w, y):
        g.raw_opr(0x1234567890ABCDEF, [y], b"")
    return _error("unknown_type_id", "a type id no registry record holds", _small(build=b),
                  "failed to find opr with type %d, use python env config.dump_registered_oprs()"
                  % 0x1234567890ABCDEF)


@fixture
def dictionary_index_out_of_range():
    def b(g, x, w, y):
        g.oprs[-1].type_code = (6, 9)
    return _error("dictionary_index_out_of_range", "code 6 with index 9 of 3", _small(build=b),
                  "type id index out of range: idx=9 size=3")


def _distance_file(distance):
    g = Graph()
    x = g.host_input("x", shape=(2,))
    y = g.elemwise("NEGATE", [x], var_names=["y"])
    g.output(y)
    data = bytearray(g.to_bytes())
    # the Elemwise header byte is followed by its one distance byte (1)
    pos = read(bytes(data)).oprs[1].offset + 1
    assert data[pos] == 1
    data[pos] = distance
    return bytes(data)


@fixture
def input_distance_zero():
    return _error("input_distance_zero", "input distance 0", _distance_file(0),
                  "invalid vector at(): idx=1 size=1")


@fixture
def input_distance_too_far():
    return _error("input_distance_too_far", "input distance 2 with one var", _distance_file(2),
                  "invalid vector at(): idx=")


@fixture
def two_locators():
    def b(g, x, w, y):
        g.oprs[-1].comp_node = Locators("cpu0", "cpu1")
    return _error("two_locators", "an Elemwise given two comp nodes", _small(build=b),
                  "at most one comp node could be provided, got 2 instead")


@fixture
def comp_node_index_out_of_range():
    def b(g, x, w, y):
        g.oprs[-1].comp_node = TableEntry(5)
    return _error("comp_node_index_out_of_range", "config byte naming table entry 5 of 1",
                  _small(build=b), "invalid vector at(): idx=5 size=1")


@fixture
def tensor_comp_node_index_out_of_range():
    g = Graph()
    g.immutable(None, tensor=Tensor(f32(2), comp_node=TensorTableEntry(3)))
    g.output(0)
    return _error("tensor_comp_node_index_out_of_range", "tensor comp-node byte 0x83 of an empty table",
                  g.to_bytes(), "invalid vector at(): idx=3 size=0")


@fixture
def output_var_out_of_range():
    def b(g, x, w, y):
        g.outputs.append((9, 9))
    return _error("output_var_out_of_range", "field 9 naming var 9 of 3", _small(build=b),
                  "invalid vector at(): idx=9 size=3")


@fixture
def output_name_unknown_id():
    def b(g, x, w, y):
        g.output_name("nobody", 77)
    return _error("output_name_unknown_id", "field 10 naming output id 77 that field 9 lacks",
                  _small(build=b), "refers to output id 77")


@fixture
def shared_count_short():
    return _error("shared_count_short", "one shared record, count 0 in the header",
                  _small(FileOptions(shared_count=0)),
                  "more shared tensor records than the 0 its header counts")


@fixture
def shared_count_long():
    return _error("shared_count_long", "one shared record, count 2 in the header",
                  _small(FileOptions(shared_count=2)),
                  "m_cur_shared_tensor_idx == m_loader->m_shared_tensor_map.size()")


@fixture
def ndim_eight():
    g = Graph()
    g.immutable(None, tensor=Tensor(f32(1, 1, 1, 1, 1, 1, 1, 2)))
    g.output(0)
    return _error("ndim_eight", "a tensor record of 8 dimensions", g.to_bytes(),
                  "tensor record has 8 dimensions")


@fixture
def ndim_zero():
    g = Graph()
    g.immutable(None, tensor=Tensor(shape=(), dtype=E.FLOAT32, has_value=False))
    g.output(0)
    return _error("ndim_zero", "a tensor record of no dimensions", g.to_bytes(),
                  "tensor record has no dimensions")


@fixture
def bad_dtype_enum():
    # the tensor names dtype-map entry 1, which holds 200, no DTypeEnum
    g = Graph()
    g.immutable(None, tensor=Tensor(f32(2)))
    g.output(0)
    data = bytearray(g.to_bytes(FileOptions(dtype_map=[E.FLOAT32, 200, 8, 8, 8, 8, 8])))
    flags_at = read(bytes(data)).oprs[0].tensors[0].offset
    assert data[flags_at] == 0x02, hex(data[flags_at])
    data[flags_at] = 0x02 | 1 << 5
    return _error("bad_dtype_enum", "a dtype-map entry that names no dtype", bytes(data),
                  "bad DTypeEnum value")


@fixture
def string_too_long():
    g = Graph()
    x = g.host_input("n", shape=(2,))
    g.output(x)
    data = bytearray(g.to_bytes(FileOptions(version=None)))
    # the operator name "n": varint 1 and "n" -> varint 1048577
    pos = data.index(b"\x01n")
    data[pos:pos + 2] = E.varint(1048577)
    return _error("string_too_long", "a name of 1048577 bytes", bytes(data),
                  "string too long: length=1048577")


@fixture
def shared_without_value():
    g = Graph()
    g.shared_tensor(None, tensor=Tensor(shape=(2,), dtype=E.FLOAT32))
    g.output(0)
    return _error("shared_without_value", "a shared record without value", g.to_bytes(),
                  "meta.has_value")


@fixture
def holder_count_block():
    g = Graph()
    g.holder([f32(2)])
    g.oprs[0].params[0] = struct.pack("<II", 8, 1) + bytes(4)
    g.output(0)
    return _error("holder_count_block", "a count block of 8 bytes", g.to_bytes(),
                  "t.size() == sizeof(nr)")


@fixture
def truncated_value():
    data = _small()
    return _error("truncated_value", "the file cut inside the shared value",
                  data[:read(data).oprs[1].tensors[0].value_offset + 3], "")


# ------------------------------------------------------------------ output


def c_str(s):
    if s is None:
        return "nullptr"
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def c_bytes(data, indent="        "):
    if not data:
        return "{}"
    rows = []
    for i in range(0, len(data), 16):
        rows.append(indent + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
    return "{\n" + "\n".join(rows) + "\n" + indent[:-4] + "}"


def c_shape(shape):
    return "{" + ", ".join(str(s) for s in shape) + "}"


def c_float(x):
    return repr(float(x)) + "f" if "." in repr(float(x)) or "e" in repr(float(x)) else repr(float(x)) + ".f"


def emit(fixtures):
    out = ["// Generated by tools/gen_model_fixtures.py; do not edit.",
           "// Model files written by the Python writer, with their inputs and",
           "// numpy's outputs, or the text their load error must contain (empty:",
           "// any engine error).",
           "#pragma once",
           "#include <cstdint>",
           "#include <string>",
           "#include <vector>",
           "",
           "namespace python_written {",
           "",
           "struct Input {",
           "    const char* name;",
           "    std::vector<size_t> shape;",
           "    uint32_t dtype;",
           "    std::vector<uint8_t> bytes;",
           "};",
           "",
           "struct Output {",
           "    const char* name;  // nullptr: look up by id",
           "    uint64_t id;",
           "    uint32_t dtype;",
           "    float scale;  // quantized dtypes",
           "    int zero_point;  // -1: none",
           "    std::vector<size_t> shape;",
           "    std::vector<uint8_t> bytes;",
           "    const char* comp_node;  // nullptr: not checked",
           "    const char* opr_name;  // nullptr: not checked",
           "    bool check_priority;",
           "    int32_t priority;",
           "};",
           "",
           "struct Fixture {",
           "    const char* name;",
           "    const char* what;",
           "    std::vector<uint8_t> file;",
           "    std::vector<Input> inputs;",
           "    std::vector<Output> outputs;",
           "    std::vector<std::string> output_list;  // var names in order, when checked",
           "    const char* log;  // a log line must hold it",
           "    const char* no_log;  // no log line may hold it",
           "    const char* error;  // nullptr: loads",
           "};",
           "",
           "inline const std::vector<Fixture>& fixtures() {",
           "    static const std::vector<Fixture> all = {"]
    for f in fixtures:
        out.append("    {%s, %s," % (c_str(f.name), c_str(f.what)))
        out.append("     " + c_bytes(f.data) + ",")
        ins = []
        for name, arr in f.inputs:
            arr = np.ascontiguousarray(arr)
            ins.append("      {%s, %s, %d, %s}" % (c_str(name), c_shape(arr.shape),
                                                  E.dtype_of(arr.dtype).enum,
                                                  c_bytes(arr.tobytes(), "          ")))
        out.append("     {\n" + ",\n".join(ins) + "},")
        outs = []
        for o in f.outputs:
            by_name = isinstance(o.key, str)
            outs.append("      {%s, %du, %d, %s, %d, %s, %s, %s, %s, %s, %d}" % (
                c_str(o.key) if by_name else "nullptr", 0 if by_name else o.key,
                o.dtype.enum, c_float(o.dtype.scale or 0.0),
                -1 if o.dtype.zero_point is None else o.dtype.zero_point,
                c_shape(o.shape), c_bytes(o.bytes, "          "), c_str(o.comp_node),
                c_str(o.opr_name), "true" if o.priority is not None else "false",
                o.priority or 0))
        out.append("     {\n" + ",\n".join(outs) + "},")
        out.append("     {%s}," % ", ".join(c_str(n) for n in (f.output_list or [])))
        out.append("     %s, %s, %s}," % (c_str(f.log), c_str(f.no_log), c_str(f.error)))
    out += ["    };", "    return all;", "}", "", "}  // namespace python_written", ""]
    return "\n".join(out)


def main():
    os.makedirs(OUT_DIR, exist_ok=True)
    fixtures = [fn() for fn in FIXTURES]
    names = set()
    for f in fixtures:
        assert f.name not in names, f.name
        names.add(f.name)
        if f.error is None:
            m = read(f.data)
            assert m.hash_ok, f.name
        with open(os.path.join(OUT_DIR, f.name + ".bin"), "wb") as fh:
            fh.write(f.data)
    with open(os.path.join(OUT_DIR, "python_written_fixtures.h"), "w") as fh:
        fh.write(emit(fixtures))
    print("%d fixtures in %s" % (len(fixtures), os.path.relpath(OUT_DIR)))


if __name__ == "__main__":
    main()
