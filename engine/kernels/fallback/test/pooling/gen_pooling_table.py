#!/usr/bin/python3
# Writes pooling_table.h: NCHW sources and the expected MAX and AVERAGE
# pooling of every dtype the reference pooling computes, with padding, from
# numpy arithmetic in the dtype's own rules (NaN ignored by Float32 MAX,
# half-precision sums rounded after every addition with ties away from zero,
# bfloat16 with ties to even, Int8 truncation, quantized rounding half away
# from zero, Quantized8Asymm padding counted as the zero point).
# Run: /usr/bin/python3 gen_pooling_table.py > pooling_table.h
from fractions import Fraction
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from exact_round import round_frac  # noqa: E402

MAX, AVERAGE = 0, 1
FLT_MAX = float(np.finfo(np.float32).max)


def f32(v):
    return np.float32(v)


def f16_bits(v):
    if math.isnan(v):
        return 0x7E00
    r = float(round_frac(Fraction(float(v)), 11, ties_away=True, emin=-14))
    return int(np.array([r], dtype=np.float16).view(np.uint16)[0])


def f16_val(b):
    return float(np.array([b], dtype=np.uint16).view(np.float16)[0])


def bf16_bits(v):
    r = float(round_frac(Fraction(float(v)), 8, emin=-126))
    return int(np.array([r], dtype=np.float32).view(np.uint32)[0]) >> 16


def bf16_val(b):
    return float(np.array([b << 16], dtype=np.uint32).view(np.float32)[0])


def half_away(v):
    return int(math.floor(abs(v) + 0.5)) * (1 if v >= 0 else -1)


def window_positions(ih, iw, oh, ow, p):
    wh, ww, sh, sw, ph, pw = p
    inside = []
    for fh in range(wh):
        y = oh * sh + fh - ph
        if y < 0 or y >= ih:
            continue
        for fw in range(ww):
            x = ow * sw + fw - pw
            if 0 <= x < iw:
                inside.append((y, x))
    return inside


def pool(dt, mode, plane, ih, iw, p, zp):
    wh, ww, sh, sw, ph, pw = p
    OH = (ih + 2 * ph - wh) // sh + 1
    OW = (iw + 2 * pw - ww) // sw + 1
    area = wh * ww
    out = []
    for oh in range(OH):
        for ow in range(OW):
            pos = window_positions(ih, iw, oh, ow, p)
            xs = [plane[y * iw + x] for y, x in pos]
            out.append(pool_one(dt, mode, xs, area, zp))
    return OH, OW, out


def pool_one(dt, mode, xs, area, zp):
    if mode == MAX:
        assert xs
        if dt == "Float32":
            nums = [v for v in xs if not math.isnan(v)]
            return max([-FLT_MAX] + nums)
        if dt == "Float16":
            cur = 0xFBFF
            for b in xs:  # the element comes in unless it compares less
                if not (f16_val(b) < f16_val(cur)):
                    cur = b
            return cur
        if dt == "BFloat16":
            cur = 0xFF7F
            for b in xs:
                if not (bf16_val(cur) > bf16_val(b)):
                    cur = b
            return cur
        start = {"Int8": -128, "QuantizedS8": -128, "QuantizedS32": -2 ** 31,
                 "Quantized8Asymm": 0}[dt]
        return max([start] + xs)
    if dt == "Float32":
        s = f32(0)
        for v in xs:
            s = f32(s + f32(v))
        return float(f32(s / f32(area)))
    if dt == "Float16":
        s = 0
        for b in xs:
            s = f16_bits(f32(f16_val(s)) + f32(f16_val(b)))
        a = f16_val(f16_bits(area))
        return f16_bits(f32(f16_val(s)) / f32(a))
    if dt == "BFloat16":
        s = 0
        for b in xs:
            s = bf16_bits(f32(bf16_val(s)) + f32(bf16_val(b)))
        a = bf16_val(bf16_bits(area))
        return bf16_bits(f32(bf16_val(s)) / f32(a))
    s = sum(xs)
    if dt == "Int8":
        q = abs(s) // area * (1 if s >= 0 else -1)
        return max(-128, min(127, q))
    if dt == "Quantized8Asymm":
        s += zp * (area - len(xs))
    v = half_away(float(f32(s) / f32(area)))
    lo, hi = {"QuantizedS8": (-128, 127), "QuantizedS32": (-2 ** 31, 2 ** 31 - 1),
              "Quantized8Asymm": (0, 255)}[dt]
    return max(lo, min(hi, v))


def f32_bits(v):
    return int(np.array([v], dtype=np.float32).view(np.uint32)[0])


rng = np.random.default_rng(1219)
N, C, IH, IW = 2, 2, 5, 7
# (window h, w, stride h, w, pad h, w), whether MAX has an input in every window
PARAMS = [((2, 2, 2, 2, 1, 1), True), ((3, 3, 1, 1, 1, 1), True), ((3, 2, 2, 1, 2, 0), True),
          ((2, 2, 2, 2, 0, 0), True), ((5, 5, 2, 2, 2, 2), True), ((2, 3, 1, 2, 0, 2), True),
          ((2, 2, 2, 2, 2, 2), False)]
DTYPES = [("Float32", 0.0, 0), ("Float16", 0.0, 0), ("BFloat16", 0.0, 0),
          ("Int8", 0.0, 0), ("QuantizedS8", 0.25, 0), ("QuantizedS32", 0.125, 0),
          ("Quantized8Asymm", 0.5, 128)]


def source(dt, mode):
    n = N * C * IH * IW
    if dt in ("Float32", "Float16", "BFloat16"):
        mag = rng.uniform(0.25, 4.0, n) * rng.choice([-1, 1], n)
        if dt == "Float32":
            vals = [float(f32(v)) for v in mag]
            if mode == MAX:
                for i in (3, 17, 40):
                    vals[i] = float("nan")
                # a 2 x 2 block of NaN: one window of the stride-2 cases
                for y, x in ((2, 2), (2, 3), (3, 2), (3, 3)):
                    vals[IH * IW + y * IW + x] = float("nan")
            return vals, [f32_bits(v) if not math.isnan(v) else 0x7FC00000 for v in vals]
        if dt == "Float16":
            raw = [f16_bits(v) for v in mag]
            if mode == MAX:
                raw[5] = 0x7E00
            return raw, raw
        raw = [bf16_bits(v) for v in mag]
        if mode == MAX:
            raw[9] = 0x7FC0
        return raw, raw
    lo, hi = {"Int8": (-128, 127), "QuantizedS8": (-128, 127), "QuantizedS32": (-5000, 5000),
              "Quantized8Asymm": (0, 255)}[dt]
    v = [int(x) for x in rng.integers(lo, hi, n, endpoint=True)]
    if dt != "QuantizedS32":  # the extremes
        v[0], v[1] = lo, hi
    return v, v


cases = []
for dt, scale, zp in DTYPES:
    for p, max_ok in PARAMS:
        for mode in (MAX, AVERAGE):
            if mode == MAX and not max_ok:
                continue
            vals, raw = source(dt, mode)
            out = []
            for plane in range(N * C):
                pv = vals[plane * IH * IW:(plane + 1) * IH * IW]
                OH, OW, o = pool(dt, mode, pv, IH, IW, p, zp)
                out += o
            if dt == "Float32":
                out = [f32_bits(v) for v in out]
            cases.append((dt, scale, zp, mode, p, OH, OW, raw, out))

print("#pragma once")
print("// Generated by gen_pooling_table.py from numpy arithmetic in each dtype's")
print("// pooling rules; do not edit.")
print("#include <cstddef>")
print("#include <cstdint>")
print()
print("namespace pooling_table {")
print()
print("enum class DT { Float32, Float16, BFloat16, Int8, QuantizedS8, QuantizedS32,")
print("                Quantized8Asymm };")
print()
print("constexpr size_t kN = %d, kC = %d, kIH = %d, kIW = %d;" % (N, C, IH, IW))
print()
print("// Elements as stored: float bits, or integer values.")
print("struct Case {")
print("    DT dt;")
print("    float scale;")
print("    int zero_point;")
print("    uint32_t mode;")
print("    uint32_t window_h, window_w, stride_h, stride_w, pad_h, pad_w;")
print("    size_t oh, ow;")
print("    const int64_t* src;")
print("    const int64_t* dst;")
print("};")
print()
for i, c in enumerate(cases):
    print("const int64_t kSrc%d[] = {%s};" % (i, ", ".join("%dLL" % v for v in c[7])))
    print("const int64_t kDst%d[] = {%s};" % (i, ", ".join("%dLL" % v for v in c[8])))
print()
print("const Case kCases[] = {")
for i, (dt, scale, zp, mode, p, OH, OW, raw, out) in enumerate(cases):
    print("    {DT::%s, %sf, %d, %d, %s, %d, %d, kSrc%d, kDst%d}," % (
        dt, repr(float(scale)), zp, mode, ", ".join(str(v) for v in p), OH, OW, i, i))
print("};")
print()
print("}  // namespace pooling_table")
