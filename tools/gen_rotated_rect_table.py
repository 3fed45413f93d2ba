#!/usr/bin/python3
"""Writes sdk/landmark/test/rotated_rect_table.h: the crop transform of the
rect-score landmark driver for a box turned by a snapped angle, modelled in
numpy float32 operation by operation (centre, corner minima, truncated
turned box, the box's unit-square map composed after the turn). cos and sin
are the nearest floats of the double values.

    gen_rotated_rect_table.py OUT.h
"""
import sys

import numpy as np

F = np.float32


def inv(t):
    a, b, tx, c, d, ty = t
    g = F(F(1) / F(F(a * d) - F(b * c)))
    return (F(d * g), F(-b * g), F(F(F(b * ty) - F(d * tx)) * g), F(-c * g), F(a * g),
            F(F(F(c * tx) - F(a * ty)) * g))


def compose(m, n):
    return (F(F(m[0] * n[0]) + F(m[1] * n[3])), F(F(m[0] * n[1]) + F(m[1] * n[4])),
            F(F(F(m[0] * n[2]) + F(m[1] * n[5])) + m[2]),
            F(F(m[3] * n[0]) + F(m[4] * n[3])), F(F(m[3] * n[1]) + F(m[4] * n[4])),
            F(F(F(m[3] * n[2]) + F(m[4] * n[5])) + m[5]))


def box_transform(x0, y0, x1, y1, o):
    x0, y0, x1, y1 = F(x0), F(y0), F(x1), F(y1)
    z = F(0)
    b = {0: (x1 - x0, z, x0, z, y1 - y0, y0), 1: (z, x0 - x1, x1, y1 - y0, z, y0),
         2: (x0 - x1, z, x1, z, y0 - y1, y1), 3: (z, x1 - x0, x0, y0 - y1, z, y1)}[o]
    return inv(b)


def trunc(v):
    return int(np.trunc(v))


def rotated(left, top, right, bottom, o, q):
    cx = F(F(left + right) * F(0.5))
    cy = F(F(top + bottom) * F(0.5))
    c, s = F(np.cos(np.float64(q))), F(np.sin(np.float64(q)))
    mx = my = None
    for x in (left, right):
        for y in (top, bottom):
            dx, dy = F(F(x) - cx), F(F(y) - cy)
            rx = F(F(c * dx) + F(s * dy))
            ry = F(F(c * dy) - F(s * dx))
            mx = rx if mx is None else min(mx, rx)
            my = ry if my is None else min(my, ry)
    turned = (trunc(F(cx + mx)), trunc(F(cy + my)), trunc(F(cx - mx)), trunc(F(cy - my)))
    one = F(1)
    r = (c, s, F(F(cx * F(one - c)) - F(s * cy)), F(-s), c, F(F(s * cx) + F(F(one - c) * cy)))
    return turned, compose(box_transform(*turned, o), r)


# (left, top, right, bottom, orientation, snapped angle): odd sums put the
# centre on halves; the turned corners fall on x.5, just below integers and
# below 0, where truncation, flooring and rounding differ.
CASES = [
    (10, 20, 51, 41, 0, 1.5707964),
    (-30, -7, 13, 30, 0, 1.5707964),
    (-25, -40, 8, -3, 1, 3.1415927),
    (3, 5, 60, 28, 2, 4.712389),
    (-9, 11, 30, 62, 3, 4.712389),
    (17, -13, 90, 44, 0, 3.1415927),
    # wholly left of 0: the turned right edge -20.5 less a little
    (-60, 10, -21, 50, 0, 1.5707964),
]


def hexf(v):
    mantissa, exponent = float(v).hex().split("p")
    return mantissa.rstrip("0").rstrip(".") + "p" + exponent + "f"


def main(out):
    lines = ["// Written by tools/gen_rotated_rect_table.py; do not edit.",
             "#pragma once", "", "namespace rotated_rect_table {", "",
             "struct Case {", "    int left, top, right, bottom, orientation;",
             "    float angle;", "    float t[6];", "};", "",
             "constexpr Case kCases[] = {"]
    for left, top, right, bottom, o, q in CASES:
        _, t = rotated(left, top, right, bottom, o, F(q))
        lines.append("        {%d, %d, %d, %d, %d, %s," % (left, top, right, bottom, o, hexf(F(q))))
        lines.append("         {%s,\n          %s}}," % (", ".join(hexf(v) for v in t[:3]),
                                                 ", ".join(hexf(v) for v in t[3:])))
    lines += ["};", "", "}  // namespace rotated_rect_table", ""]
    with open(out, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main(sys.argv[1])
