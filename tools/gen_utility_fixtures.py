#!/usr/bin/python3
"""Writes model files whose operators' parameter records come from the Python
writer, for the image, one-hot, remap, sorting and utility serializers: each
type whose make fails in this system (the file must load up to the make and
fail with the make's own text), the input counts the loaders refuse, and the
compatibility form of one multi-type elemwise mode (which loads).

    /usr/bin/python3 tools/gen_utility_fixtures.py

Outputs: engine/serialization/test/data/utility/*.bin and
engine/serialization/test/data/utility/utility_fixtures.h (both committed).
"""
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from modelfile import Graph  # noqa: E402

OUT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine",
                       "serialization", "test", "data", "utility")

WARP_PERSPECTIVE = 0xdf0af09d7156a836
WARP_PERSPECTIVE_BWD_DATA = 0xf9ce240493de4c1c
WARP_PERSPECTIVE_BWD_MAT = 0x6b5d4eda94a03330
GAUSSIAN_BLUR = 0x6bfc366c9104534f
RESIZE_BWD = 0x2c3edb2221a0f1d8
REMAP = 0xf07e0a067dc3566a
REMAP_BWD_DATA = 0x880b512ed168da4a
REMAP_BWD_MAT = 0x0324582788da45a5
DCT_CHANNEL_SELECT = 0xe4542c80f9f0c4b3
INDEXING_REMAP = 0x03f74b803f56b0e5
INDEXING_REMAP_BWD = 0x7a7d85c9c9fe0c1e
INDEXING_SET_ONE_HOT = 0x64df3855d66e8cef
CUMSUM_OLD = 0x04a8ec0378366419
ARGMIN = 0x3e87314f4f25baf3
ARGSORT = 0x2d0855a4f892fc9a
ARGSORT_BWD = 0xc5a266f3f671241f
COND_TAKE = 0x97edb07c379b365c
TOP_K = 0x04bfd849ba331b3f
CUMSUM = 0x3b0994d186dfb0f8
FUSE_MUL_ADD3_I8_COMPAT = 0xdc24c7c65fffa9bc
ASSERT_EQUAL = 0x11013543f90ccd9b

# WarpPerspective: imode CUBIC, bmode CONSTANT, format NCHW, border 2.5
WP_RECORD = struct.pack("<IIIf", 3, 4, 0, 2.5)
# Remap: imode NEAREST, border REFLECT, format NHWC, scalar 3
REMAP_RECORD = struct.pack("<IIIf", 0, 1, 1, 3.0)
# Resize: imode NEAREST, format NHWC
RESIZE_RECORD = struct.pack("<II", 0, 1)
# DctChannelSelect: format NCHW4, fast implementation 0, block size 4
DCT_RECORD = struct.pack("<IIi", 3, 0, 4)
EMPTY = b"\x00"


class Fixture:
    def __init__(self, name, what, data, error):
        self.name = name
        self.what = what
        self.data = data
        self.error = error  # None: loads


def not_built(kind):
    return "operator %s is not built for handle type" % kind


def one_opr(type_id, inputs, record, nr_outputs=1):
    """Host inputs (name, shape, dtype) or Int32 constants (list), then the
    operator under test, named "subject", as the only output."""
    g = Graph()
    vars_ = []
    for i, spec in enumerate(inputs):
        if isinstance(spec, list):
            vars_.append(g.immutable(np.array(spec, dtype=np.int32)))
        else:
            shape, dtype = spec
            vars_.append(g.host_input("in%d" % i, shape=shape, dtype=dtype))
    out = g.raw_opr(type_id, vars_, record, nr_outputs, name="subject")
    g.output(out[0])
    return g.to_bytes()


F32 = np.float32
I32 = np.int32

FIXTURES = [
    ("warp_perspective_bwd_data_3", "WarpPerspectiveBackwardData (mat, diff, src)",
     WARP_PERSPECTIVE_BWD_DATA, [((1, 3, 3), F32), ((1, 3, 4, 4), F32), ((1, 3, 5, 6), F32)],
     WP_RECORD, not_built("WarpPerspectiveBackwardData")),
    ("warp_perspective_bwd_data_4", "WarpPerspectiveBackwardData with mat_idx",
     WARP_PERSPECTIVE_BWD_DATA,
     [((2, 3, 3), F32), [0, 0], ((2, 3, 4, 4), F32), ((1, 3, 5, 6), F32)],
     WP_RECORD, not_built("WarpPerspectiveBackwardData")),
    ("warp_perspective_bwd_mat_3", "WarpPerspectiveBackwardMat (src, mat, diff)",
     WARP_PERSPECTIVE_BWD_MAT, [((1, 3, 5, 6), F32), ((1, 3, 3), F32), ((1, 3, 4, 4), F32)],
     WP_RECORD, not_built("WarpPerspectiveBackwardMat")),
    ("warp_perspective_bwd_mat_4", "WarpPerspectiveBackwardMat with mat_idx",
     WARP_PERSPECTIVE_BWD_MAT,
     [((1, 3, 5, 6), F32), ((2, 3, 3), F32), [0, 0], ((2, 3, 4, 4), F32)],
     WP_RECORD, not_built("WarpPerspectiveBackwardMat")),
    ("gaussian_blur", "GaussianBlur, 20 record bytes", GAUSSIAN_BLUR, [((1, 5, 6, 3), F32)],
     bytes(range(1, 21)), not_built("GaussianBlur")),
    ("resize_bwd", "ResizeBackward (diff, src)", RESIZE_BWD,
     [((1, 4, 4, 3), F32), ((1, 5, 6, 3), F32)], RESIZE_RECORD, not_built("ResizeBackward")),
    ("remap", "Remap (src, map)", REMAP, [((1, 5, 6, 3), F32), ((1, 4, 4, 2), F32)],
     REMAP_RECORD, not_built("Remap")),
    ("remap_bwd_data", "RemapBackwardData (map, diff, src)", REMAP_BWD_DATA,
     [((1, 4, 4, 2), F32), ((1, 4, 4, 3), F32), ((1, 5, 6, 3), F32)], REMAP_RECORD,
     not_built("RemapBackwardData")),
    ("remap_bwd_mat", "RemapBackwardMat (src, map, diff)", REMAP_BWD_MAT,
     [((1, 5, 6, 3), F32), ((1, 4, 4, 2), F32), ((1, 4, 4, 3), F32)], REMAP_RECORD,
     not_built("RemapBackwardMat")),
    ("dct_channel_select_1", "DctChannelSelect (src)", DCT_CHANNEL_SELECT,
     [((1, 4, 8, 8), np.uint8)], DCT_RECORD, not_built("DctChannelSelect")),
    ("dct_channel_select_3", "DctChannelSelect with constant masks", DCT_CHANNEL_SELECT,
     [((1, 1, 8, 8), np.uint8), [0, 4], [0, 1, 2, 15]], DCT_RECORD,
     not_built("DctChannelSelect")),
    ("indexing_set_one_hot", "IndexingSetOneHot axis 1", INDEXING_SET_ONE_HOT,
     [((2, 3), F32), ((2,), I32), ((2, 1), F32)], struct.pack("<i", 1),
     not_built("IndexingSetOneHot")),
    ("indexing_remap", "IndexingRemap", INDEXING_REMAP, [((3, 4), F32), ((2, 2), I32)],
     b"\x01", not_built("IndexingRemap")),
    ("indexing_remap_bwd", "IndexingRemapBackward", INDEXING_REMAP_BWD,
     [((2,), F32), ((2, 2), I32), ((3, 4), F32)], b"\x01", not_built("IndexingRemapBackward")),
    ("argmin", "Argmin axis 1", ARGMIN, [((2, 3), F32)], struct.pack("<i", 1),
     not_built("Argmin")),
    ("argsort", "Argsort order 1", ARGSORT, [((2, 3), F32)], struct.pack("<i", 1),
     not_built("Argsort")),
    ("argsort_bwd", "ArgsortBackward (out_diff, indices, src)", ARGSORT_BWD,
     [((2, 3), F32), ((2, 3), I32), ((2, 3), F32)], EMPTY, not_built("ArgsortBackward")),
    ("cond_take", "CondTake mode 2", COND_TAKE, [((2, 3), F32), ((2, 3), F32)],
     struct.pack("<iff", 2, 1.5, 0.5), not_built("CondTake")),
    ("top_k", "TopK sorted values and indices", TOP_K, [((2, 3), F32), [2]],
     struct.pack("<I", 2), not_built("TopK")),
    ("cumsum", "Cumsum axis 1, reverse", CUMSUM, [((2, 3), F32)],
     struct.pack("<iBBBB", 1, 0, 1, 0, 0), not_built("Cumsum")),
    ("cumsum_old", "older Cumsum record: axis -1, flag bytes 3 and 2", CUMSUM_OLD,
     [((2, 3), F32)], struct.pack("<iBBBB", -1, 3, 2, 9, 9), not_built("Cumsum")),
    # input counts
    ("warp_perspective_5_inputs", "WarpPerspective with five inputs", WARP_PERSPECTIVE,
     [((1, 3, 5, 6), F32), ((1, 3, 3), F32), [0], [4, 4], [4, 4]], WP_RECORD,
     "assertion `inputs.size() == 4' failed"),
    ("dct_channel_select_2_inputs", "DctChannelSelect with two inputs", DCT_CHANNEL_SELECT,
     [((1, 4, 8, 8), np.uint8), [0, 4]], DCT_RECORD, "assertion `inputs.size() == 1' failed"),
    ("assert_equal_4_inputs", "AssertEqual with four inputs", ASSERT_EQUAL,
     [((2, 3), F32), ((2, 3), F32), ((1,), F32), ((1,), F32)],
     struct.pack("<fBBBB", 0.25, 1, 0, 0, 0), "assertion `inputs.size() == 3' failed"),
    ("fuse_mul_add3_i8_compat_2_inputs", "FuseMulAdd3I8Compat with two inputs",
     FUSE_MUL_ADD3_I8_COMPAT, [((4,), np.int16), ((4,), F32)], EMPTY,
     "assertion `inputs.size() == arity' failed"),
    # loads
    ("fuse_mul_add3_i8_compat", "FuseMulAdd3I8Compat builds an ElemwiseMultiType",
     FUSE_MUL_ADD3_I8_COMPAT, [((4,), np.int16), ((4,), F32), ((4,), F32)], EMPTY, None),
]


def c_str(s):
    if s is None:
        return "nullptr"
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def c_bytes(data, indent="        "):
    rows = []
    for i in range(0, len(data), 16):
        rows.append(indent + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
    return "{\n" + "\n".join(rows) + "\n" + indent[:-4] + "}"


def emit(fixtures):
    out = ["// Generated by tools/gen_utility_fixtures.py; do not edit.",
           "// Model files with one operator under test (named \"subject\") whose",
           "// records the Python writer wrote, and the text the load error must",
           "// contain (nullptr: the file loads).",
           "#pragma once",
           "#include <cstdint>",
           "#include <vector>",
           "",
           "namespace utility_fixtures {",
           "",
           "struct Fixture {",
           "    const char* name;",
           "    const char* what;",
           "    std::vector<uint8_t> file;",
           "    const char* error;",
           "};",
           "",
           "inline const std::vector<Fixture>& fixtures() {",
           "    static const std::vector<Fixture> all = {"]
    for f in fixtures:
        out.append("    {%s, %s," % (c_str(f.name), c_str(f.what)))
        out.append("     " + c_bytes(f.data) + ",")
        out.append("     %s}," % c_str(f.error))
    out += ["    };", "    return all;", "}", "", "}  // namespace utility_fixtures", ""]
    return "\n".join(out)


def main():
    os.makedirs(OUT_DIR, exist_ok=True)
    fixtures = []
    for name, what, type_id, inputs, record, error in FIXTURES:
        data = one_opr(type_id, inputs, record)
        fixtures.append(Fixture(name, what, data, error))
        with open(os.path.join(OUT_DIR, name + ".bin"), "wb") as fh:
            fh.write(data)
    with open(os.path.join(OUT_DIR, "utility_fixtures.h"), "w") as fh:
        fh.write(emit(fixtures))
    print("%d fixtures in %s" % (len(fixtures), os.path.relpath(OUT_DIR)))


if __name__ == "__main__":
    main()
