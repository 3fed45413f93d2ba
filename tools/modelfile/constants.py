"""Constants of the model graph file, parsed from the C++ header that the
loader and dumper use, so the tools cannot drift from them."""
import os
import re

HEADER = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "engine",
    "serialization", "include", "serialization", "file_format.h")


def _parse(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    arrays = {}
    for m in re.finditer(r"constexpr\s+unsigned\s+char\s+(k\w+)\[(\d+)\]\s*=\s*\{([^}]*)\}", text):
        vals = bytes(int(v, 0) for v in m.group(3).split(","))
        if len(vals) != int(m.group(2)):
            raise ValueError("bad array %s in %s" % (m.group(1), path))
        arrays[m.group(1)] = vals
    ints = {}
    for m in re.finditer(r"constexpr\s+u?int\d+_t\s+(k\w+)\s*=\s*(0x[0-9A-Fa-f]+|\d+)(?:ULL|UL|U|LL)?\s*;", text):
        ints[m.group(1)] = int(m.group(2), 0)
    return arrays, ints


_arrays, _ints = _parse(HEADER)

MODEL_MAGIC = _arrays["kModelMagic"]
LEGACY_MAGIC = _arrays["kLegacyMagic"]
FEATURE_ALIGNED = _ints["kFeatureAligned"]
FEATURE_HAS_DTYPE_MAP = _ints["kFeatureHasDtypeMap"]
FEATURE_HAS_OPR_PRIORITY = _ints["kFeatureHasOprPriority"]
FEATURE_HAS_MODEL_VERSION = _ints["kFeatureHasModelVersion"]
FEATURE_HAS_OUTPUT_DTYPE = _ints["kFeatureHasOutputDtype"]
FEATURE_HAS_OUTPUT_NAMES = _ints["kFeatureHasOutputNames"]
FEATURE_HAS_OPR_NAMES = _ints["kFeatureHasOprNames"]
FEATURE_REV0 = _ints["kFeatureRev0"]
OPR_END_BYTE = _ints["kOprEndByte"]
MODEL_VERSION = _ints["kModelVersion"]
GRAPH_HASH_SEED = _ints["kGraphHashSeed"]
MAX_STRING_LENGTH = _ints["kMaxStringLength"]

# Persistent type ids of the operator types the tools know.
TYPE_ELEMWISE = 0xebb39bdd9278b6da
TYPE_HOST_TO_DEVICE_COPY = 0x21d09889fd709229
TYPE_SHARED_DEVICE_TENSOR = 0x4bb6b1881c563cf2
TYPE_IMMUTABLE_TENSOR = 0x60d52856bbd5a2b1
TYPE_MULTIPLE_DEVICE_TENSOR_HOLDER = 0x13267eddd4493d87
# A registered type the tools never build, to fill dictionary slots.
TYPE_POWC = 0xc7e3b970a7ea9f51

TYPE_NAMES = {
    TYPE_ELEMWISE: "Elemwise",
    TYPE_HOST_TO_DEVICE_COPY: "HostToDeviceCopy",
    TYPE_SHARED_DEVICE_TENSOR: "SharedDeviceTensor",
    TYPE_IMMUTABLE_TENSOR: "ImmutableTensor",
    TYPE_MULTIPLE_DEVICE_TENSOR_HOLDER: "MultipleDeviceTensorHolder",
    TYPE_POWC: "PowC",
}

# Elemwise modes by name, as stored in the 4-byte record.
ELEMWISE_MODES = {
    "RELU": 0, "ABS": 1, "ACOS": 2, "ASIN": 3, "CEIL": 4, "COS": 5, "EXP": 6,
    "EXPM1": 7, "FLOOR": 8, "LOG": 9, "LOG1P": 10, "NEGATE": 11, "SIGMOID": 12,
    "SIN": 13, "TANH": 14, "ABS_GRAD": 15, "ADD": 16, "FLOOR_DIV": 17, "MAX": 18,
    "MIN": 19, "MOD": 20, "MUL": 21, "POW": 22, "SIGMOID_GRAD": 23, "SUB": 24,
    "SWITCH_GT0": 25, "TANH_GRAD": 26, "TRUE_DIV": 27, "LOG_SUM_EXP": 28,
    "LT": 29, "LEQ": 30, "EQ": 31, "SHL": 32, "SHR": 33, "COND_LEQ_MOV": 34,
    "FUSE_MUL_ADD3": 35, "FUSE_MUL_ADD4": 36, "FUSE_ADD_RELU": 37,
    "FUSE_ADD_SIGMOID": 38, "FUSE_ADD_TANH": 39, "FAST_TANH": 40,
    "FAST_TANH_GRAD": 41, "ROUND": 42, "RMULH": 43, "ATAN2": 44, "ERF": 45,
    "ERFINV": 46, "ERFC": 47, "ERFCINV": 48, "H_SWISH": 49, "H_SWISH_GRAD": 50,
    "FUSE_ADD_H_SWISH": 51, "NOT": 52, "AND": 53, "OR": 54, "XOR": 55,
}
