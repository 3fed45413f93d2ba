#!/usr/bin/python3
"""Writes the expected exposure results of the three sensor libraries over a
sweep of real gains (0 to 20 in steps of 1/64, then seeded random floats),
from the gain tables written out by hand here in float32 (numpy).

One file per sensor in camera/modules/sensor/test/data/, one line per gain:
  gain analog_code real_analog digital_code real_digital remaining
with every float as the hex of its float32 bits.

Run: /usr/bin/python3 tools/gen_sensor_gain_tables.py
"""
import os
import random
import struct

import numpy as np

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "camera", "modules", "sensor", "test", "data")
F = np.float32


def clamp(g, lo, hi):
    return F(lo) if not g >= lo else (F(hi) if g > hi else g)


def hi1634q(g):
    code = int(np.trunc((clamp(g, 1, 16) - F(1)) * F(16)))
    a = F(min(code, 240)) * F(0.0625) + F(1)
    return code, a, 0x200, F(1)


def ov02b10_analog(code):
    if code < 32:
        return F(code) / F(16)
    if code < 64:
        return F(((code >> 1) - 16) * 0.125 + 2)
    if code < 128:
        return F(((code >> 2) - 16) * 0.25 + 4)
    if code <= 248:
        return F(((code >> 3) - 16) * 0.5 + 8)
    return F(15.5)


def digital(g, a):
    d = int(np.trunc(min(g / a if g > F(15.5) else 1.0, 1.0) * 64))
    return d


def ov02b10(g):
    code = int(np.trunc(clamp(g, 1, 15.5) * F(16)))
    a = ov02b10_analog(code)
    d = digital(g, a)
    return code, a, d, F(d >> 6)


def ov02d10(g):
    x = F(1) if not g >= 1 else g
    if x <= 2:
        q = F(np.trunc(x * F(16))) / F(16)
    elif x <= 4:
        q = F(np.trunc(x * F(8))) / F(8)
    elif x <= 8:
        q = F(np.trunc(x * F(4))) / F(4)
    else:
        q = F(np.trunc(x * F(2))) / F(2)
    q = clamp(q, 1, 15.5)
    whole = int(q)
    code = whole << 4 | int(np.trunc((q - F(whole)) * F(16)))
    a = F(min(max(code, 16), 248)) / F(16)
    d = digital(g, a)
    return code, a, d, F(d) * F(1.0 / 64)


def bits(v):
    return "%08x" % struct.unpack("<I", struct.pack("<f", F(v)))[0]


def gains():
    out = [F(i) / F(64) for i in range(0, 20 * 64 + 1)]
    rng = random.Random(106)
    for _ in range(3000):
        out.append(F(rng.uniform(-2.0, 40.0)))
    for _ in range(500):
        out.append(F(struct.unpack("<f", struct.pack("<I", rng.randrange(0, 0x4B000000)))[0]))
    return out


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, rule in (("hi1634q", hi1634q), ("ov02b10", ov02b10), ("ov02d10", ov02d10)):
        with np.errstate(over="ignore"):
            lines = []
            for g in gains():
                code, a, d, dreal = rule(g)
                remaining = g / (a * dreal)
                lines.append(" ".join([bits(g), str(code), bits(a), str(d), bits(dreal), bits(remaining)]))
        with open(os.path.join(OUT, "gain_%s.txt" % name), "w") as f:
            f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
