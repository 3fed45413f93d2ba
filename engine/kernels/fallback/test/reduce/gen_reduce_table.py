#!/usr/bin/python3
# Writes reduce_table.h: sources and expected results of the reduce operator
# over several shapes, modes and dtypes. Single-precision reductions follow
# the four-lane order with exact rational rounding (and are checked against
# numpy's reductions within a tolerance here); integer ones come from numpy
# with the dtype's wrap-around; quantized ones from exact integers.
# Run: /usr/bin/python3 gen_reduce_table.py > reduce_table.h
from fractions import Fraction
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from exact_round import round_frac  # noqa: E402

SUM, SUM_SQR, PRODUCT, MIN, MAX, MEAN = range(6)
MODES = ["SUM", "SUM_SQR", "PRODUCT", "MIN", "MAX", "MEAN"]
FLT_MAX = float(np.finfo(np.float32).max)


def f32(fr):
    return float(round_frac(Fraction(fr), 24))


def add(a, b):
    return f32(Fraction(a) + Fraction(b))


def mul(a, b):
    return f32(Fraction(a) * Fraction(b))


def fma_sq(acc, x):
    return f32(Fraction(acc) + Fraction(x) * Fraction(x))


def start(m):
    return {PRODUCT: 1.0, MIN: FLT_MAX, MAX: -FLT_MAX}.get(m, 0.0)


def step(m, acc, x):
    if m == SUM_SQR:
        return fma_sq(acc, x)
    if m == PRODUCT:
        return mul(acc, x)
    if m == MIN:
        return min(acc, x)
    if m == MAX:
        return max(acc, x)
    return add(acc, x)


def mean_factor(b):
    return f32(Fraction(1, b))


def row(m, xs):
    B = len(xs)
    s, r = start(m), mean_factor(B)
    lanes = [s] * 4
    k = 0
    if m in (MIN, MAX):
        while k + 4 <= B:
            lanes = [step(m, lanes[i], xs[k + i]) for i in range(4)]
            k += 4
        while k < B:
            lanes = [step(m, l, xs[k]) for l in lanes]
            k += 1
        f = min if m == MIN else max
        m0, m1 = f(lanes[0], lanes[2]), f(lanes[1], lanes[3])
        return (m0 if m0 >= m1 else m1) if m == MAX else (m0 if m0 <= m1 else m1)
    if B <= 3:
        acc = s
        for x in xs:
            acc = step(m, acc, x)
        return mul(acc, r) if m == MEAN else acc
    while k + 4 <= B:
        lanes = [step(m, lanes[i], xs[k + i]) for i in range(4)]
        k += 4
    t = s
    while k < B:
        t = step(m, t, xs[k])
        k += 1
    l0, l1, l2, l3 = lanes
    if m == SUM:
        return add(add(add(l0, l2), add(l1, l3)), t)
    if m == SUM_SQR:
        return add(t, add(add(l0, l1), add(l2, l3)))
    if m == PRODUCT:
        return mul(mul(mul(l0, l2), mul(l1, l3)), t)
    return mul(add(t, add(add(l0, l1), add(l2, l3))), r)


def column(m, xs):
    # no NaN in the tables, so lanes and single columns step alike
    acc = start(m)
    for x in xs:
        acc = step(m, acc, x)
    return mul(acc, mean_factor(len(xs))) if m == MEAN else acc


def view(shape, axis):
    A = int(np.prod(shape[:axis])) if axis else 1
    B = shape[axis]
    C = int(np.prod(shape[axis + 1:])) if axis + 1 < len(shape) else 1
    return A, B, C


def float_model(m, vals, shape, axis):
    A, B, C = view(shape, axis)
    out = []
    for a in range(A):
        for c in range(C):
            xs = [vals[(a * B + b) * C + c] for b in range(B)]
            out.append(row(m, xs) if C == 1 else column(m, xs))
    return out


def numpy_float(m, x, axis):
    f = {SUM: np.sum, PRODUCT: np.prod, MIN: np.min, MAX: np.max, MEAN: np.mean}
    xd = x.astype(np.float64)
    if m == SUM_SQR:
        return np.sum(xd * xd, axis=axis).ravel()
    return f[m](xd, axis=axis).ravel()


def f32_bits(v):
    return int(np.array([v], dtype=np.float32).view(np.uint32)[0])


def f16_bits(v):
    # ties away from zero, as the engine narrows to half
    r = float(round_frac(Fraction(v), 11, ties_away=True)) if v != 0 else 0.0
    return int(np.array([r], dtype=np.float16).view(np.uint16)[0])


def bf16_bits(v):
    u = f32_bits(v)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16) & 0xFFFF


def half_away(fr):
    q = abs(fr)
    n = q.numerator // q.denominator
    if q - n >= Fraction(1, 2):
        n += 1
    return n if fr >= 0 else -n


rng = np.random.default_rng(20261219)
cases = []


def case(name, sdt, raw, ddt, mode, data_type, shape, axis, expect):
    cases.append((name, sdt, [int(v) for v in raw], ddt, mode, data_type, shape, axis,
                  [int(v) for v in expect]))


# Single precision over shapes that reach every path: B at most 3, whole
# blocks with and without a tail, C at most 3, groups of 4 with leftovers,
# more than four groups.
F32_SHAPES = [((2, 6), 1), ((3, 13), 1), ((2, 3), 1), ((4, 2), 0), ((3, 7), 0),
              ((2, 5, 9), 1), ((1, 33), 1), ((17, 1), 0), ((3, 4, 18), 1), ((2, 1, 5), 2)]
for shape, axis in F32_SHAPES:
    n = int(np.prod(shape))
    x = (rng.uniform(0.5, 1.5, n) * rng.choice([-1, 1], n)).astype(np.float32)
    vals = [float(v) for v in x]
    for m in range(6):
        got = float_model(m, vals, shape, axis)
        ref = numpy_float(m, x.reshape(shape), axis)
        assert np.allclose(got, ref, rtol=1e-5, atol=1e-6), (shape, axis, MODES[m])
        case("f32 %s %s axis %d" % (MODES[m], shape, axis), ("Float32",),
             [f32_bits(v) for v in vals], ("Float32",), m, 0, shape, axis,
             [f32_bits(v) for v in got])

# Float16 and BFloat16 reduce in single precision and narrow once.
for shape, axis in [((3, 7), 1), ((4, 5, 6), 1)]:
    n = int(np.prod(shape))
    h = rng.uniform(-2, 2, n).astype(np.float16)
    hv = [float(v) for v in h]
    bv = [float(np.array([bf16_bits(v) << 16], dtype=np.uint32).view(np.float32)[0])
          for v in rng.uniform(-2, 2, n).astype(np.float32)]
    for m in range(6):
        got = float_model(m, hv, shape, axis)
        case("f16 %s %s" % (MODES[m], shape), ("Float16",), h.view(np.uint16),
             ("Float16",), m, 0, shape, axis, [f16_bits(v) for v in got])
        got = float_model(m, bv, shape, axis)
        case("bf16 %s %s" % (MODES[m], shape), ("BFloat16",), [bf16_bits(v) for v in bv],
             ("BFloat16",), m, 0, shape, axis, [bf16_bits(v) for v in got])
    # Float32 into Float16 (data type 3)
    xf = rng.uniform(-2, 2, n).astype(np.float32)
    got = float_model(SUM, [float(v) for v in xf], shape, axis)
    case("f32 to f16 SUM %s" % (shape,), ("Float32",), xf.view(np.uint32), ("Float16",),
         SUM, 3, shape, axis, [f16_bits(v) for v in got])

# Integers wrap to their width (numpy with the source dtype as accumulator);
# means truncate toward zero.
INT_TYPES = [("Int8", np.int8), ("Uint8", np.uint8), ("Int16", np.int16), ("Int32", np.int32)]
for name, t in INT_TYPES:
    shape, axis = (3, 9, 5), 1
    info = np.iinfo(t)
    x = rng.integers(max(info.min, -100000), min(info.max, 100000), size=shape, dtype=np.int64,
                     endpoint=True).astype(t)
    for m in range(6):
        with np.errstate(over="ignore"):
            if m == SUM:
                r = np.sum(x, axis=axis, dtype=t)
            elif m == SUM_SQR:
                r = np.sum(x * x, axis=axis, dtype=t)
            elif m == PRODUCT:
                r = np.prod(x, axis=axis, dtype=t)
            elif m == MIN:
                r = np.min(x, axis=axis)
            elif m == MAX:
                r = np.max(x, axis=axis)
            else:
                s = np.sum(x.astype(np.int64), axis=axis)
                r = (np.sign(s) * (np.abs(s) // shape[axis])).astype(t)
        case("%s %s" % (name, MODES[m]), (name,), x.ravel(), (name,), m, 0, shape, axis,
             r.ravel())
    # into Float32 (data type 2)
    got = float_model(SUM, [float(v) for v in x.ravel()], shape, axis)
    case("%s to f32 SUM" % name, (name,), x.ravel(), ("Float32",), SUM, 2, shape, axis,
         [f32_bits(v) for v in got])

# 8-bit quantized: sums, means, minima and maxima exact on q - zero point.
for shape, axis in [((2, 7, 3), 1), ((5, 6), 1)]:
    zp, scale = 131, 0.25
    q = rng.integers(0, 255, size=shape, endpoint=True)
    d = q - zp
    B = shape[axis]
    sums = np.sum(d, axis=axis)
    for m, r in [(SUM, sums), (MIN, np.min(d, axis=axis)), (MAX, np.max(d, axis=axis)),
                 (MEAN, np.array([half_away(Fraction(int(s), B)) for s in sums.ravel()]))]:
        case("q8a %s %s" % (MODES[m], shape), ("Quantized8Asymm", scale, zp), q.ravel(),
             ("Quantized8Asymm", scale, zp), m, 0, shape, axis,
             np.clip(np.ravel(r) + zp, 0, 255))
        case("q8a %s %s into qs32" % (MODES[m], shape), ("Quantized8Asymm", scale, zp),
             q.ravel(), ("QuantizedS32", scale), m, 4, shape, axis, np.ravel(r))
    s8 = rng.integers(-128, 127, size=shape, endpoint=True)
    sums = np.sum(s8, axis=axis)
    for m, r in [(SUM, sums), (MEAN, np.array([half_away(Fraction(int(s), B))
                                               for s in sums.ravel()]))]:
        case("qs8 %s %s" % (MODES[m], shape), ("QuantizedS8", 0.5), s8.ravel(),
             ("QuantizedS8", 0.5), m, 0, shape, axis, np.clip(np.ravel(r), -128, 127))
        case("qs8 %s %s into qs32" % (MODES[m], shape), ("QuantizedS8", 0.5), s8.ravel(),
             ("QuantizedS32", 0.5), m, 5, shape, axis, np.ravel(r))

# Argmax against numpy (no NaN here; numpy and the kernels agree then, Int32
# kept below 2^24 where every value is exact in single precision).
arg_cases = []
for name, shape, axis in [("Float32", (3, 9, 4), 1), ("Float16", (5, 11), 1),
                          ("BFloat16", (4, 6), 0), ("Int32", (2, 7, 3), 2),
                          ("Int16", (6, 5), 1), ("Int8", (3, 17), 1), ("Uint8", (9, 4), 0)]:
    n = int(np.prod(shape))
    v = rng.integers(-20, 20, size=n)  # small range: many ties
    if name == "Float32":
        x = (v / 4.0).astype(np.float32)
        raw = x.view(np.uint32)
    elif name == "Float16":
        x = (v / 4.0).astype(np.float16)
        raw = x.view(np.uint16)
    elif name == "BFloat16":
        x = (v / 4.0).astype(np.float32)
        raw = [bf16_bits(float(e)) for e in x]
    elif name == "Uint8":
        x = (v + 20).astype(np.uint8)
        raw = x
    else:
        x = (v * (1 << 18) if name == "Int32" else v).astype(np.int64)
        raw = x
    idx = np.argmax(np.asarray(x).reshape(shape), axis=axis).ravel()
    arg_cases.append(("argmax %s %s axis %d" % (name, shape, axis), (name,), [int(e) for e in raw],
                      ("Int32",), 0, 0, shape, axis, [int(e) for e in idx]))


def dtype_text(d):
    if len(d) == 1:
        return "{DT::%s, 0.f, 0}" % d[0]
    return "{DT::%s, %sf, %d}" % (d[0], repr(float(d[1])), d[2] if len(d) > 2 else 0)


print("#pragma once")
print("// Generated by gen_reduce_table.py from exact rational arithmetic in the")
print("// four-lane order and numpy integer reductions; do not edit.")
print("#include <cstddef>")
print("#include <cstdint>")
print()
print("namespace reduce_table {")
print()
print("enum class DT { Float32, Float16, BFloat16, Int8, Uint8, Int16, Int32, Quantized8Asymm,")
print("                QuantizedS8, QuantizedS32 };")
print()
print("struct DTypeSpec {")
print("    DT dt;")
print("    float scale;")
print("    int zero_point;")
print("};")
print()
print("// Elements as stored: float bits, or integer values.")
print("struct Case {")
print("    const char* name;")
print("    DTypeSpec src_type, dst_type;")
print("    uint32_t mode, data_type;")
print("    size_t ndim, shape[3];")
print("    int32_t axis;")
print("    size_t nr_src, nr_dst;")
print("    const int64_t* src;")
print("    const int64_t* dst;")
print("};")
print()
for i, c in enumerate(cases):
    print("const int64_t kSrc%d[] = {%s};" % (i, ", ".join("%dLL" % v for v in c[2])))
    print("const int64_t kDst%d[] = {%s};" % (i, ", ".join("%dLL" % v for v in c[8])))
for i, c in enumerate(arg_cases):
    print("const int64_t kArgSrc%d[] = {%s};" % (i, ", ".join("%dLL" % v for v in c[2])))
    print("const int64_t kArgDst%d[] = {%s};" % (i, ", ".join("%dLL" % v for v in c[8])))
print()
print("const Case kArgCases[] = {")
for i, (name, sdt, raw, ddt, mode, dt, shape, axis, exp) in enumerate(arg_cases):
    sh = list(shape) + [0] * (3 - len(shape))
    print('    {"%s", %s, %s, %d, %d, %d, {%s}, %d, %d, %d, kArgSrc%d, kArgDst%d},' % (
        name, dtype_text(sdt), dtype_text(ddt), mode, dt, len(shape),
        ", ".join(str(v) for v in sh), axis, len(raw), len(exp), i, i))
print("};")
print()
print("const Case kCases[] = {")
for i, (name, sdt, raw, ddt, mode, dt, shape, axis, exp) in enumerate(cases):
    sh = list(shape) + [0] * (3 - len(shape))
    print('    {"%s", %s, %s, %d, %d, %d, {%s}, %d, %d, %d, kSrc%d, kDst%d},' % (
        name, dtype_text(sdt), dtype_text(ddt), mode, dt, len(shape),
        ", ".join(str(v) for v in sh), axis, len(raw), len(exp), i, i))
print("};")
print()
print("}  // namespace reduce_table")
