#!/usr/bin/python3
"""Writes model files that store operators in their older parameter records
(and current records of types whose make fails in this system), with the
current record each loaded operator must dump, or the text its load error
must hold. The expected records are computed here from the conversion rules,
independently of the C++ loaders.

    /usr/bin/python3 tools/gen_legacy_fixtures.py

Outputs: engine/serialization/test/data/legacy/*.bin and
engine/serialization/test/data/legacy/legacy_fixtures.h (both committed).
"""
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from modelfile import FileOptions, Graph  # noqa: E402

OUT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine",
                       "serialization", "test", "data", "legacy")

NAME = "under_test"
WINOGRAD = "not support NCHW_WINOGRAD NCHW44_WINOGRAD NCHW88_WINOGRAD now"
BAD_POLICY = "This exection policy is not support."

INT8, INT16, INT32, FLOAT32 = 2, 3, 4, 0


def words(*ws):
    return struct.pack("<%dI" % len(ws), *[w & 0xffffffff for w in ws])


def old_policy(strategy, limit=1 << 20, padding=0):
    return struct.pack("<IIQ", strategy, padding, limit)


def policy(strategy, limit=1 << 20):
    return struct.pack("<IIQ", strategy, 0, limit)


def renumber(fmt):
    fmt &= 0xffffffff
    if fmt <= 8:
        return fmt
    if 12 <= fmt <= 18:
        return fmt - 3
    return None


STRATEGY = {0: 1, 1: 5, 2: 2, 3: 6, 4: 3}


class Fixture:
    def __init__(self, name, data, error=None, record=b"", output_dtype=-1):
        self.name = name
        self.data = data
        self.error = error
        self.record = record
        self.output_dtype = output_dtype


FIXTURES = []


def model(type_id, params, inputs, version=None, nr_outputs=1):
    """inputs: list of (shape, numpy dtype) host inputs or ("imm", array)."""
    g = Graph()
    vs = []
    for i, spec in enumerate(inputs):
        if spec[0] == "imm":
            vs.append(g.immutable(spec[1]))
        else:
            shape, dt = spec
            vs.append(g.host_input("i%d" % i, shape=shape, dtype=dt))
    out = g.raw_opr(type_id, vs, params, nr_outputs=nr_outputs, name=NAME)
    g.output(out[0])
    opts = FileOptions() if version is None else FileOptions(version=version)
    data = g.to_bytes(opts)
    return data


def add(name, type_id, params, inputs, error=None, record=b"", output_dtype=-1,
        version=None):
    FIXTURES.append(Fixture(name, model(type_id, params, inputs, version), error, record,
                            output_dtype))


F = np.float32
IMG = ((1, 2, 5, 5), F)
FLT = ((3, 2, 3, 3), F)
BIAS = ((1, 3, 1, 1), F)
ANY = ((1, 2, 4, 4), F)


def not_built(kind):
    return "%s is not built" % kind


# ------------------------------------------------------------ Reduce, TypeCvt

REDUCE_V1, REDUCE_V2 = 0x1039677b31b78c24, 0xcd196d64cbcb7ece
TYPECVT_V1, TYPECVT_V2 = 0x0100aebffc451691, 0x3977a112730c6844
X23 = ((2, 3), F)
TARGET = ("imm", np.array([2, 1], np.int32))

add("reduce_v1_axis_1", REDUCE_V1, words(4, 1), [X23], record=words(4, 1, 0))
add("reduce_v1_axis_minus1_one_input", REDUCE_V1, words(0, -1), [X23], error="DIM error")
add("reduce_v1_axis_minus1_target", REDUCE_V1, words(0, -1), [X23, TARGET],
    record=words(0, 7, 0))
add("reduce_v2_data_type_dropped", REDUCE_V2, words(5, 0, 3), [X23], record=words(5, 0, 0))
add("reduce_v2_axis_minus1_target", REDUCE_V2, words(1, -1, 2), [X23, TARGET],
    record=words(1, 7, 0))

add("typecvt_v1_int32", TYPECVT_V1, words(INT32), [X23], record=struct.pack("<i", INT32))
add("typecvt_v1_quantized_refused", TYPECVT_V1, words(100002), [X23],
    error="cannot construct parameterized DType via DType::from_enum")
add("typecvt_v1_bad_enum", TYPECVT_V1, words(99), [X23], error="bad DTypeEnum value")
add("typecvt_v2_int8", TYPECVT_V2, struct.pack("<ifB3x", INT8, 0.0, 0), [X23],
    record=struct.pack("<i", INT8))
add("typecvt_v2_qs8", TYPECVT_V2, struct.pack("<ifB3x", 100002, 0.5, 0), [X23],
    record=struct.pack("<if", 100002, 0.5))
add("typecvt_v2_q8asymm", TYPECVT_V2, struct.pack("<ifB3x", 100000, 0.25, 7), [X23],
    record=struct.pack("<ifB3x", 100000, 0.25, 7))
add("typecvt_v2_qs32", TYPECVT_V2, struct.pack("<ifB3x", 100001, 0.125, 0), [X23],
    record=struct.pack("<if", 100001, 0.125))
add("typecvt_v2_q4asymm_refused", TYPECVT_V2, struct.pack("<ifB3x", 100003, 0.5, 1), [X23],
    error="unexpected old serialized dtype: invalid enumv 100003")
add("typecvt_v2_gap_refused", TYPECVT_V2, struct.pack("<ifB3x", 14, 0.5, 1), [X23],
    error="unexpected old serialized dtype: invalid enumv 14")

# ------------------------------------------------------------ MatrixMul

MM_V0, BMM_V0 = 0x59507e5620a94e88, 0x99309f37432041d3
MM_V1, BMM_V1 = 0xa33f283ea05f264c, 0xd2ccd815cee176c7


def mm_record(ta, tb, compute_mode):
    return struct.pack("<BBxxII", ta, tb, compute_mode, 0)


# transposition bytes count by their low bits only
add("matmul_v0_low_bits", MM_V0, struct.pack("<BBxxI", 3, 2, 0), [((3, 2), F), ((3, 4), F)],
    record=mm_record(1, 0, 0))
add("matmul_v0_int16", MM_V0, struct.pack("<BBxxI", 0, 0, 1),
    [((2, 3), np.int8), ((3, 4), np.int8)], record=mm_record(0, 0, 0), output_dtype=INT16)
add("matmul_v0_data_type_3", MM_V0, struct.pack("<BBxxI", 0, 0xfe, 3),
    [((2, 3), np.float16), ((3, 4), np.float16)], record=mm_record(0, 0, 1))
add("matmul_v1", MM_V1, struct.pack("<BBxxI", 0xff, 0x11, 0), [((3, 2), F), ((4, 3), F)],
    record=mm_record(1, 1, 0))
add("matmul_v1_three_inputs", MM_V1, struct.pack("<BBxxI", 0, 0, 0),
    [((2, 3), F), ((3, 4), F), ((1,), F)], error="ret")
add("batched_matmul_v0_low_bits", BMM_V0, struct.pack("<BBxxI", 2, 5, 0),
    [((2, 2, 3), F), ((2, 4, 3), F)], record=mm_record(0, 1, 0))
add("batched_matmul_v1", BMM_V1, struct.pack("<BBxxI", 1, 0, 0),
    [((2, 3, 2), F), ((2, 3, 4), F)], record=mm_record(1, 0, 0))

# ------------------------------------------------------------ convolution family

CONV_V0, CONV_V1 = 0xbc193eef48c27b7e, 0xd60b7d998d3d0dff


def conv_v0(fmt=0, data_type=0, sparse=0):
    # words 0-6, data type, sparse, format
    return words(0, 1, 1, 1, 1, 1, 1, data_type, sparse, fmt)


def conv_v1(fmt=0, sparse=0):
    return words(0, 1, 1, 1, 1, 1, 1, sparse, fmt, 0xabcdef)


def conv_current(fmt=0, compute_mode=0, sparse=0):
    return words(0, 1, 1, 1, 1, 1, 1, sparse, fmt, compute_mode)


add("conv_v0_plain", CONV_V0, conv_v0() + old_policy(0), [IMG, FLT],
    record=conv_current() + policy(1))
add("conv_v0_int16", CONV_V0, conv_v0(data_type=1) + old_policy(0),
    [((1, 2, 5, 5), np.int8), ((3, 2, 3, 3), np.int8)], record=conv_current() + policy(1),
    output_dtype=INT16)
add("conv_v0_data_type_3", CONV_V0, conv_v0(data_type=3) + old_policy(0),
    [((1, 2, 5, 5), np.float16), ((3, 2, 3, 3), np.float16)],
    record=conv_current(compute_mode=1) + policy(1))
for s in range(5):
    add("conv_v1_strategy_%d" % s, CONV_V1, conv_v1() + old_policy(s, 4096 + s, 0xffffffff),
        [IMG, FLT], record=conv_current() + policy(STRATEGY[s], 4096 + s))
add("conv_v1_strategy_5", CONV_V1, conv_v1() + old_policy(5), [IMG, FLT], error=BAD_POLICY)
# strategy is checked before the format
add("conv_v1_strategy_7_format_10", CONV_V1, conv_v1(fmt=10) + old_policy(7), [IMG, FLT],
    error=BAD_POLICY)
for fmt in (-1, 9, 10, 11, 19, 20):
    add("conv_v1_format_%d" % fmt, CONV_V1, conv_v1(fmt=fmt) + old_policy(0), [IMG, FLT],
        error=WINOGRAD)
add("conv_v0_format_11", CONV_V0, conv_v0(fmt=11) + old_policy(0), [IMG, FLT], error=WINOGRAD)
add("conv_v1_nhwc", CONV_V1, conv_v1(fmt=1) + old_policy(0),
    [((1, 5, 5, 2), F), ((3, 3, 3, 2), F)], record=conv_current(fmt=1) + policy(1))
add("conv_v1_three_inputs", CONV_V1, conv_v1() + old_policy(0), [IMG, FLT, FLT], error="ret")

CONV_BWD = [  # id, kind, older version, inputs
    (0xb9c1f1df5155061e, "ConvolutionBackwardData", 0, 2),
    (0xb1b87e381228d93a, "ConvolutionBackwardFilter", 0, 3),
    (0xd183a56ce5409df6, "ConvolutionBackwardData", 1, 3),
    (0x4d0bcbca7afba6cc, "ConvolutionBackwardFilter", 1, 3),
    (0x94471fb781fb1949, "DeformableConv", 1, 4),
    (0x9d0b58b8858b3195, "DeformableConvBackwardData", 1, 5),
    (0x46abae23f4950457, "DeformableConvBackwardFilter", 1, 5),
]
for tid, kind, ver, n in CONV_BWD:
    rec = (conv_v0() if ver == 0 else conv_v1()) + old_policy(1)
    add("%s_v%d" % (kind.lower(), ver), tid, rec, [ANY] * n, error=not_built(kind))
add("deformable_conv_v1_three_inputs", 0x94471fb781fb1949, conv_v1() + old_policy(1),
    [ANY] * 3, error="ret")
add("conv_bwd_filter_v0_format_19", 0xb1b87e381228d93a,
    conv_v0(fmt=19) + old_policy(1), [ANY] * 3, error=WINOGRAD)

LOCAL = [  # id, kind, version, inputs used
    (0x9edd650ec3be561c, "Local", 0, 2), (0xa2f0c1ec34498d62, "LocalBackwardData", 0, 3),
    (0xf55948a65984977c, "LocalBackwardFilter", 0, 3), (0xca129bf55b596b2a, "Local", 1, 2),
    (0x451c35081323f63d, "LocalBackwardData", 1, 3),
    (0x3a8fe0f16071d68a, "LocalBackwardFilter", 1, 3),
    (0xa96490c473be6219, "GLocal", 0, 2), (0x9109fc366e00475b, "GLocalBackwardData", 0, 3),
    (0xed3eb39bf898cd54, "GLocalBackwardFilter", 0, 3), (0x25a5b2cfdfa8f9fa, "GLocal", 1, 2),
    (0x84046d7c34a29670, "GLocalBackwardData", 1, 3),
    (0xce0f4bab87841d89, "GLocalBackwardFilter", 1, 3),
    (0x2e983067975c0ac3, "MaskConvolution", 0, 3), (0x1e37e1c3914723e3, "MaskConvolution", 1, 3),
]
for tid, kind, ver, n in LOCAL:
    rec = conv_v0() if ver == 0 else conv_v1()
    # the loaders use the first n inputs and ignore the rest
    add("%s_v%d_extra_input" % (kind.lower(), ver), tid, rec, [ANY] * (n + 1),
        error=not_built(kind))
    add("%s_v%d_too_few" % (kind.lower(), ver), tid, rec, [ANY] * (n - 1),
        error="inputs.size() == arity")
add("local_v1_format_9", 0xca129bf55b596b2a, conv_v1(fmt=9), [ANY] * 2, error=WINOGRAD)

# ConvBias: v0 moves words, v2 drops word 10 and takes compute_mode from word 11
CB_V0, CB_V1, CB_V2 = 0xc2910e49be9f970a, 0x72fcd1b0e79a1c40, 0xeb0f748da3ccf259
CB_IN = [IMG, FLT, BIAS]


def cb_current(fmt=0, compute_mode=0, nonline=0):
    return words(nonline, 0, 0, fmt, 1, 1, 1, 1, 1, 1, compute_mode)


add("conv_bias_v0", CB_V0, words(0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1) + old_policy(0), CB_IN,
    record=cb_current() + policy(1))
add("conv_bias_v0_int16", CB_V0, words(0, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1) + old_policy(0),
    [((1, 2, 5, 5), np.int8), ((3, 2, 3, 3), np.int8), ((1, 3, 1, 1), np.int16)],
    record=cb_current() + policy(1), output_dtype=INT16)
add("conv_bias_v0_data_type_3", CB_V0,
    words(0, 0, 3, 0, 0, 1, 1, 1, 1, 1, 1) + old_policy(1),
    [((1, 2, 5, 5), np.float16), ((3, 2, 3, 3), np.float16), ((1, 3, 1, 1), np.float16)],
    record=cb_current(compute_mode=1) + policy(5))
add("conv_bias_v1", CB_V1, words(0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0) + old_policy(2),
    [((1, 2, 5, 5), F), ((3, 2, 3, 3), F)], record=cb_current() + policy(2))
# 12 becomes NCHW4_NCHW32 (9), which the make refuses for these shapes
add("conv_bias_v1_format_12", CB_V1, words(0, 0, 0, 12, 1, 1, 1, 1, 1, 1, 0) + old_policy(2),
    [((1, 2, 5, 5), F), ((3, 2, 3, 3), F)], error="NCHW4/NCHW4_NCHW/NCHW4_NCHW32 require")
add("conv_bias_v2", CB_V2, words(0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0xdead, 0) + old_policy(4),
    CB_IN, record=cb_current() + policy(3))
add("conv_bias_v2_compute_mode", CB_V2,
    words(0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 1) + old_policy(4),
    [((1, 2, 5, 5), np.float16), ((3, 2, 3, 3), np.float16), ((1, 3, 1, 1), np.float16)],
    record=cb_current(compute_mode=1) + policy(3))
add("conv_bias_v1_five_inputs", CB_V1, words(0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0) + old_policy(0),
    CB_IN + [IMG, IMG], error="ret")

LS_WORDS = words(0, 0, 0, 1, 1, 1, 1, 3, 3, 0, 0, 0)
for tid, kind, n in [(0x9ebd41362e7886e1, "LocalShare", 2),
                     (0xe728f569480884ce, "LocalShareBackwardData", 3),
                     (0x3a69accccc629473, "LocalShareBackwardFilter", 3)]:
    add("%s_older" % kind.lower(), tid, LS_WORDS + old_policy(0), [ANY] * n,
        error=not_built(kind))
add("local_share_older_format_10", 0x9ebd41362e7886e1,
    words(0, 0, 0, 1, 1, 1, 1, 3, 3, 0, 10, 0) + old_policy(0), [ANY] * 2, error=WINOGRAD)
add("local_share_older_one_input", 0x9ebd41362e7886e1, LS_WORDS + old_policy(0), [ANY],
    error="ret")
add("batch_conv_bias_older", 0x3884d15b4f1d8239,
    words(0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0) + old_policy(0), [ANY] * 3,
    error=not_built("BatchConvBias"))
add("batch_conv_bias_older_format_11", 0x3884d15b4f1d8239,
    words(0, 0, 0, 0, 1, 1, 1, 1, 0, 11, 0) + old_policy(0), [ANY] * 3, error=WINOGRAD)

# ------------------------------------------------------------ pooling and ROI

POOL_OLD, POOL_BWD_OLD = 0x498add8cddd348fe, 0x99f3dfbdc3b10b7d


def pool_words(fmt, mode=1):
    return words(mode, 0, 0, 1, 1, 2, 2, fmt)


add("pooling_older_nchw", POOL_OLD, pool_words(0), [IMG], record=pool_words(0))
add("pooling_older_nhwc", POOL_OLD, pool_words(1), [((1, 5, 5, 2), F)], record=pool_words(1))
add("pooling_older_format_minus1", POOL_OLD, pool_words(-1), [IMG], error=WINOGRAD)
add("pooling_older_two_inputs", POOL_OLD, pool_words(0), [IMG, IMG], error="ret")
add("pooling_bwd_older", POOL_BWD_OLD, pool_words(0), [ANY] * 3,
    error=not_built("PoolingBackward"))
add("adaptive_pooling_older", 0x12f2a9785c578e97, words(0, 14), [ANY, ("imm",
    np.array([2, 2], np.int32))], error=not_built("AdaptivePooling"))
add("adaptive_pooling_older_format_10", 0x12f2a9785c578e97, words(0, 10), [ANY] * 2,
    error=WINOGRAD)
add("adaptive_pooling_bwd_older", 0xe390984faec0733b, words(0, 0), [ANY] * 4,
    error=not_built("AdaptivePoolingBackward"))
add("adaptive_pooling_bwd_older_three", 0xe390984faec0733b, words(0, 0), [ANY] * 3,
    error="ret")
ROI = words(0, 0) + struct.pack("<ff", 1.0, 0.0) + words(1, 1, 2, 2)
for tid in (0x3eb8c55d036c1a33, 0xd7746bb8318da933):
    add("roi_align_older_%x" % (tid >> 48), tid, ROI, [ANY] * 2, error=not_built("ROIAlign"))
    add("roi_align_older_%x_three" % (tid >> 48), tid, ROI, [ANY] * 3, error="ret")

# ------------------------------------------------------------ image operators

WA_V0, WA_V1 = 0xd15bcf46293e429e, 0x583ff4cb5287fa47
RS_V0, RS_V1 = 0xc634d0ea0b9e64ee, 0xc36034e42c7cf1f1
SRC_NHWC = ((1, 4, 4, 1), F)
MAT23 = ((1, 2, 3), F)
OSHP = ("imm", np.array([3, 3], np.int32))


def wa_words(fmt):
    return words(1, 0) + struct.pack("<f", 0.5) + words(fmt)


add("warp_affine_v0", WA_V0, words(1, 0) + struct.pack("<f", 0.5), [SRC_NHWC, MAT23, OSHP],
    record=wa_words(1))
add("warp_affine_v0_extra_input", WA_V0, words(1, 0) + struct.pack("<f", 0.5),
    [SRC_NHWC, MAT23, OSHP, MAT23], record=wa_words(1))
add("warp_affine_v0_two_inputs", WA_V0, words(1, 0) + struct.pack("<f", 0.5),
    [SRC_NHWC, MAT23], error="inputs.size() == arity")
add("warp_affine_v1", WA_V1, wa_words(1), [SRC_NHWC, MAT23, OSHP], record=wa_words(1))
add("warp_affine_v1_format_19", WA_V1, wa_words(19), [SRC_NHWC, MAT23, OSHP], error=WINOGRAD)

RS_OSHP = ("imm", np.array([2, 2], np.int32))
add("resize_v0", RS_V0, words(1), [SRC_NHWC, RS_OSHP], record=words(1, 1))
add("resize_v0_702100_format_1", RS_V0, words(1, 1), [SRC_NHWC, RS_OSHP],
    record=words(1, 1), version=702100)
add("resize_v0_702100_format_0", RS_V0, words(1, 0), [((1, 1, 4, 4), F), RS_OSHP],
    record=words(1, 0), version=702100)
add("resize_v0_702100_format_2", RS_V0, words(1, 2), [SRC_NHWC, RS_OSHP],
    error="corrupted model (resize compat hack)", version=702100)
# any other version reads the 4-byte record
add("resize_v0_other_version_reads_4", RS_V0, words(1), [SRC_NHWC, RS_OSHP],
    record=words(1, 1), version=702101)
add("resize_v1", RS_V1, words(1, 0), [((1, 1, 4, 4), F), RS_OSHP], record=words(1, 0))
# the make takes the renumbered word as it stands
add("resize_v1_format_12", RS_V1, words(1, 12), [((1, 1, 4, 4), F), RS_OSHP],
    record=words(1, 9))
add("resize_v1_format_11", RS_V1, words(1, 11), [SRC_NHWC, RS_OSHP], error=WINOGRAD)

WP_OLD = 0x1ae9ebf552e8d977
WP = words(1, 0, 0) + struct.pack("<f", 0.0)
MAT33 = ((1, 3, 3), F)
add("warp_perspective_older", WP_OLD, WP, [((1, 1, 4, 4), F), MAT33, OSHP], record=WP)
add("warp_perspective_older_five", WP_OLD, WP, [((1, 1, 4, 4), F), MAT33, OSHP, OSHP, OSHP],
    error="inputs.size() == 4")
add("warp_perspective_older_format_18", WP_OLD, words(1, 0, 18) + struct.pack("<f", 0.0),
    [((1, 1, 4, 4), F), MAT33, OSHP], record=words(1, 0, 15) + struct.pack("<f", 0.0))
add("warp_perspective_bwd_data_older", 0x36479744a43898eb, WP, [ANY] * 3,
    error=not_built("WarpPerspectiveBackwardData"))
add("warp_perspective_bwd_mat_older", 0x116c5fe73157ec02, WP, [ANY] * 4,
    error=not_built("WarpPerspectiveBackwardMat"))
add("warp_perspective_bwd_mat_older_two", 0x116c5fe73157ec02, WP, [ANY] * 2,
    error="inputs.size() == 4")
DCT = words(0, 0, 8)
add("dct_older", 0x94b2cad9b16bd36c, DCT, [ANY], error=not_built("DctChannelSelect"))
add("dct_older_two_inputs", 0x94b2cad9b16bd36c, DCT, [ANY] * 2, error="inputs.size() == 1")
add("dct_older_format_9", 0x94b2cad9b16bd36c, words(9, 0, 8), [ANY], error=WINOGRAD)
REMAP = words(1, 0, 0) + struct.pack("<f", 0.0)
for tid, kind, n in [(0x20f510b863029c07, "Remap", 2),
                     (0x36f9a374378ac476, "RemapBackwardMat", 3),
                     (0x3a6311e85f4583a1, "RemapBackwardData", 3)]:
    add("%s_older" % kind.lower(), tid, REMAP, [ANY] * n, error=not_built(kind))
    add("%s_older_wrong_count" % kind.lower(), tid, REMAP, [ANY] * (5 - n),
        error="legacy Remap record needs %d inputs, got %d" % (n, 5 - n))

# ------------------------------------------------------------ current records, make fails

UNBUILT = [  # kind, id, record bytes, inputs
    ("PowC", 0xc7e3b970a7ea9f51, struct.pack("<f", 2.5), 1),
    ("Dot", 0x2b02295a8c69e15c, b"\0", 2),
    ("MatrixInverse", 0xc5fc51762933a3e9, b"\0", 1),
    ("SVD", 0xe1aa3a2851c4c794, b"\1\1", 1),
    ("ConvolutionBackwardData", 0x8ab88603cd248745, conv_current() + policy(1), 2),
    ("ConvolutionBackwardFilter", 0x793d102de58b0ef8, conv_current() + policy(1), 3),
    ("Images2Neibs", 0x1fd3bdfbc60c1609, words(0, 0, 1, 1, 1, 1, 3, 3), 1),
    ("Images2NeibsBackward", 0x8383d7076a08cfdc, words(0, 0, 1, 1, 1, 1, 3, 3), 2),
    ("Local", 0x6e4750844e1c3303, conv_current(), 2),
    ("LocalBackwardData", 0x9bf1b067fd648096, conv_current(), 3),
    ("LocalBackwardFilter", 0xd545acfab2531a7e, conv_current(), 3),
    ("GLocal", 0x8f58d38c3c19489b, conv_current(), 2),
    ("GLocalBackwardData", 0xbc573f0a0b3cacfb, conv_current(), 3),
    ("GLocalBackwardFilter", 0xe16c3a0bec17c314, conv_current(), 3),
    ("LRN", 0x0eb5c6ab46dca7ac, words(5) + struct.pack("<fff", 2.0, 1e-4, 0.75), 1),
    ("LRNBackward", 0xf7166fa105bfd2ec, words(5) + struct.pack("<fff", 2.0, 1e-4, 0.75), 3),
    ("PoolingBackward", 0xfe6c6ac8c314392f, pool_words(0), 3),
    ("AdaptivePooling", 0x7ef77f2f9a4f0299, words(0, 0), 2),
    ("AdaptivePoolingBackward", 0x5cad0a1d85090293, words(0, 0), 4),
    ("ROIPooling", 0x780c2abbf359d096, words(0) + struct.pack("<f", 1.0), 3),
    ("ROIPoolingBackward", 0x9ee4378c69376aea, words(0) + struct.pack("<f", 1.0), 4),
    ("MaskConvolution", 0xe3633d2a5c212d9f, conv_current(), 3),
    ("MaskPropagate", 0x18b1e0951c8cb059, words(0, 0, 1, 1, 1, 1, 1, 1), 1),
    ("Convolution3D", 0x36eef72ba63bd7e6, words(0, *([0] * 3), *([1] * 6), 0, 0, 0) + policy(1), 2),
    ("Convolution3DBackwardData", 0xb79ee11e62876d2e,
     words(0, *([0] * 3), *([1] * 6), 0, 0, 0) + policy(1), 3),
    ("Convolution3DBackwardFilter", 0x1391dfb0a26ea51c,
     words(0, *([0] * 3), *([1] * 6), 0, 0, 0) + policy(1), 3),
    ("BatchNorm", 0xf765d8904f9e45bb, words(0, 1) + struct.pack("<ddff", 1e-4, 1.0, 1.0, 0.0), 3),
    ("BatchNormBackward", 0x452800d7a9635d9f,
     words(0, 1) + struct.pack("<ddff", 1e-4, 1.0, 1.0, 0.0), 5),
    ("LocalShare", 0x8f9923aecca80e7c, LS_WORDS + policy(1), 2),
    ("LocalShareBackwardData", 0x52051253f0b0d0bd, LS_WORDS + policy(1), 3),
    ("LocalShareBackwardFilter", 0xbabfbda555f3ca21, LS_WORDS + policy(1), 3),
    ("ROIAlign", 0x760a60f175e86071, ROI, 2),
    ("ROIAlignBackward", 0x4f78c12b198ce147, ROI, 4),
    ("DeformableConv", 0x789d17155a4499c9, conv_current() + policy(1), 4),
    ("DeformableConvBackwardData", 0x402c19e05a172640, conv_current() + policy(1), 5),
    ("DeformableConvBackwardFilter", 0x93817b74da1c3b4c, conv_current() + policy(1), 5),
    ("Correlation", 0x00bb7387e5bf6a48, words(0, 1, 1, 1, 1, 0, 1), 2),
    ("CorrelationBackwardData1", 0x403a18094d5e1783, words(0, 1, 1, 1, 1, 0, 1), 3),
    ("CorrelationBackwardData2", 0x5d00378210571db9, words(0, 1, 1, 1, 1, 0, 1), 3),
    ("DeformablePSROIPooling", 0xdb7c47b13e49f3c0,
     words(0) + struct.pack("<ff", 1.0, 1.0) + words(1, 1, 1, 1), 3),
    ("DeformablePSROIPoolingBackward", 0xc87b39b059394869,
     words(0) + struct.pack("<ff", 1.0, 1.0) + words(1, 1, 1, 1), 5),
    ("BatchConvBias", 0xfc0661c52d1cd43e, words(0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0) + policy(1), 3),
    ("FakeQuant", 0x020c77b0f189c617, struct.pack("<ii", -128, 127), 3),
    ("FakeQuantBackward", 0xb164e5af871d02da, struct.pack("<ii", -128, 127), 4),
    ("TQT", 0xf9070744075f7aa7, struct.pack("<ii", -128, 127), 2),
    ("TQTBackward", 0x6440b6c1272d1d74, struct.pack("<ii", -128, 127), 3),
]
for kind, tid, rec, n in UNBUILT:
    add("unbuilt_%s" % kind.lower(), tid, rec, [ANY] * n, error=not_built(kind))


# ------------------------------------------------------------ output


def c_bytes(data, indent="        "):
    lines = []
    for i in range(0, len(data), 16):
        lines.append(indent + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
    return "\n".join(lines)


def c_str(s):
    return "nullptr" if s is None else '"%s"' % s.replace("\\", "\\\\").replace('"', '\\"')


def main():
    os.makedirs(OUT_DIR, exist_ok=True)
    names = set()
    out = ["// Generated by tools/gen_legacy_fixtures.py; do not edit.",
           "// Model files with older parameter records (and current records of types",
           "// whose make fails here): the current records the loaded operator named",
           "// \"%s\" dumps, or the text the load error must hold." % NAME,
           "#pragma once",
           "#include <cstdint>",
           "#include <vector>",
           "",
           "namespace legacy_fixtures {",
           "",
           "struct Fixture {",
           "    const char* name;",
           "    std::vector<uint8_t> file;",
           "    const char* error;  // nullptr: loads",
           "    std::vector<uint8_t> record;",
           "    int32_t output_dtype;  // DTypeEnum of output 0; -1: not checked",
           "};",
           "",
           "inline const std::vector<Fixture>& fixtures() {",
           "    static const std::vector<Fixture> all = {"]
    for f in FIXTURES:
        if f.name in names:
            raise ValueError("duplicate fixture %s" % f.name)
        names.add(f.name)
        with open(os.path.join(OUT_DIR, f.name + ".bin"), "wb") as fh:
            fh.write(f.data)
        out.append("    {%s,\n     {\n%s\n     },\n     %s,\n     {%s},\n     %d}," % (
            c_str(f.name), c_bytes(f.data), c_str(f.error),
            ", ".join("0x%02x" % b for b in f.record), f.output_dtype))
    out += ["    };", "    return all;", "}", "", "}  // namespace legacy_fixtures", ""]
    with open(os.path.join(OUT_DIR, "legacy_fixtures.h"), "w") as fh:
        fh.write("\n".join(out))
    print("%d fixtures" % len(FIXTURES))


if __name__ == "__main__":
    main()
