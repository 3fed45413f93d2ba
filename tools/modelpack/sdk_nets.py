"""Integer networks with the SDK's own graph operators, written by the model
graph writer (tools/modelfile): the engine's dumper cannot write them, since
they have no registry record of their own. Each operator is a
dynamic-registry record: its name, then one sized parameter buffer for the
operators that have parameters. numpy models of the operators give the
oracles."""
import struct

import numpy as np

from modelfile import FileOptions, Graph
from modelfile.encoding import dtype_of

# Persistent ids of the engine's records used here; the C++ tests check each
# against the engine's registry (the file OPR_IDS_FILE lists them).
OPR_IDS = {
    "dynamic_registry": 0x1844D7E32FC15038,
    "TypeCvt": 0x72826b476173bf91,
    "ImmutableTensor": 0x60d52856bbd5a2b1,
    "Elemwise": 0xebb39bdd9278b6da,
}
OPR_IDS_FILE = "opr_ids.txt"
MUL = 2


def sized(data):
    if isinstance(data, str):
        data = data.encode()
    return struct.pack("<I", len(data)) + data


class IntNet:
    """A graph of SDK operators over one integer input."""

    def __init__(self, input_name, shape, dtype):
        self.g = Graph()
        self.x = self.g.host_input(input_name, shape=shape, dtype=dtype)

    def sdk(self, name, v, params=None):
        parts = [sized(name)] + ([sized(params)] if params is not None else [])
        return self.g.raw_opr(OPR_IDS["dynamic_registry"], [v], parts, name=name)[0]

    def to_float(self, v, scale):
        # TypeCvt's parameter: the target dtype as an i32 enum
        f = self.g.raw_opr(OPR_IDS["TypeCvt"], [v], [struct.pack("<i", dtype_of(np.float32).enum)],
                           name="typecvt")[0]
        k = self.g.immutable(np.full((1, 1), scale, dtype=np.float32))
        return self.g.elemwise("MUL", [f, k])

    def output(self, name, v):
        self.g.output_name(name, self.g.output(v))

    def dump(self):
        return self.g.to_bytes(FileOptions())


def xor_params(operand):
    return bytes([operand])


def hardtanh_params(lower, upper):
    return struct.pack("<bb", lower, upper)


def fc_params(weights):
    """weights: (in_features, out_features) int8."""
    k, j = weights.shape
    return struct.pack("<ii", k, j) + weights.astype(np.int8).tobytes()


def affine_params(scale, bias, scale_dtype):
    return (struct.pack("<i", len(scale)) + np.asarray(scale, scale_dtype).tobytes() +
            np.asarray(bias, np.int32).tobytes())


# numpy models of the operators (the Part's rules, int64 then wrapped)

def wrap32(v):
    return ((np.asarray(v, np.int64) + (1 << 31)) % (1 << 32) - (1 << 31)).astype(np.int64)


def np_xor(x, operand):
    return (x.astype(np.uint8) ^ np.uint8(operand)).view(np.int8).astype(np.int64)


def np_hardtanh(x, lower, upper):
    return np.minimum(upper, np.maximum(lower, x))


def np_pool2x2_avg(x):
    n, c, h, w = x.shape
    x = x[:, :, :h // 2 * 2, :w // 2 * 2].astype(np.int64)
    s = x[:, :, 0::2, 0::2] + x[:, :, 0::2, 1::2] + x[:, :, 1::2, 0::2] + x[:, :, 1::2, 1::2]
    return (s + 2) >> 2


def np_fc(x, weights):
    """The 16-bit wrapped sums of four products in the eight-column blocks."""
    n = x.shape[0]
    k, j = weights.shape
    x = x.reshape(n, k).astype(np.int64)
    w = weights.astype(np.int64)
    out = np.zeros((n, j), np.int64)
    blocks, groups = j // 8 * 8, k // 4 * 4
    for g in range(0, groups, 4):
        s = x[:, g:g + 4] @ w[g:g + 4, :]
        s16 = (s + (1 << 15)) % (1 << 16) - (1 << 15)
        out[:, :blocks] += s16[:, :blocks]
        out[:, blocks:] += s[:, blocks:]
    out += x[:, groups:] @ w[groups:, :]
    return wrap32(out)


def np_affine(x, scale, bias):
    return wrap32(np.asarray(bias, np.int64) + x * np.asarray(scale, np.int64))


def int_chain(input_name, shape, fc_weights, scale, bias, out_scale, second=None):
    """input Uint8 -> Xor 0x80 -> hardtanh -64..63 -> pool2x2_avg -> FC ->
    fc_affine -> TypeCvt -> MUL out_scale -> "pred"; second: (name, weights,
    scale, bias) of a second FC head from the pooled map. Returns (graph
    bytes, oracle(x))."""
    net = IntNet(input_name, shape, np.uint8)
    v = net.sdk("hardtanh", net.sdk("Xor", net.x, xor_params(0x80)), hardtanh_params(-64, 63))
    pooled = net.sdk("pool2x2_avg", v)
    heads = [("pred", fc_weights, scale, bias)] + ([second] if second else [])
    for name, w, s, b in heads:
        y = net.sdk("fc_affine", net.sdk("FC", pooled, fc_params(w)),
                    affine_params(s, b, np.int32))
        net.output(name, net.to_float(y, out_scale))

    def oracle(x):
        p = np_pool2x2_avg(np_hardtanh(np_xor(x, 0x80), -64, 63))
        return {name: (np_affine(np_fc(p, w), s, b).astype(np.float64) *
                       np.float32(out_scale)).astype(np.float32)
                for name, w, s, b in heads}

    return net.dump(), oracle


def conv_affine_net(shape, scale, bias):
    """Int16 input "x" -> conv_affine -> TypeCvt -> "pred"."""
    net = IntNet("x", shape, np.int16)
    net.output("pred", net.to_float(net.sdk("conv_affine", net.x,
                                            affine_params(scale, bias, np.int16)), 1.0))

    def oracle(x):
        c = np.asarray(scale, np.int64).reshape(1, -1, 1, 1)
        b = np.asarray(bias, np.int64).reshape(1, -1, 1, 1)
        return wrap32(b + x.astype(np.int64) * c).astype(np.float32)

    return net.dump(), oracle


def named_opr_net(name, params=None):
    """Uint8 "img" into one dynamic-registry record called name."""
    net = IntNet("img", (1, 1, 4, 4), np.uint8)
    net.output("pred", net.to_float(net.sdk(name, net.x, params), 1.0))
    return net.dump()
