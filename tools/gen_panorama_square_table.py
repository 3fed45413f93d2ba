#!/usr/bin/python3
"""Writes sdk/liveness/test/panorama_square_table.h: the destination square
of the panorama liveness picture for a few input sizes, in numpy float32
operation by operation (centre, the 35-pixel half eye line widened 1.1
times, the top from the centre over 1.1228070 widened 1.1 times).

    gen_panorama_square_table.py OUT.h
"""
import sys

import numpy as np

F = np.float32
# narrow ones keep every bit of the 35-pixel half line in the sums
SIZES = [(112, 112), (128, 96), (255, 200), (64, 300), (50, 1), (33, 2)]


def square(h, w):
    cx = F(F(w - 1) * F(0.5))
    cy = F(F(h - 1) * F(0.5))
    xl = F(cx + F(F(F(cx - F(35)) - cx) * F(1.1)))
    xr = F(cx + F(F(F(cx + F(35)) - cx) * F(1.1)))
    yt = F(cy + F(F(F(cy / F(1.1228070)) - cy) * F(1.1)))
    s = F(xr - xl)
    return [(xl, yt), (xr, yt), (xl, F(yt + s)), (xr, F(yt + s))]


def hexf(v):
    mantissa, exponent = float(v).hex().split("p")
    return mantissa.rstrip("0").rstrip(".") + "p" + exponent + "f"


def main(out):
    lines = ["// Written by tools/gen_panorama_square_table.py; do not edit.", "#pragma once", "",
             "namespace panorama_square_table {", "",
             "struct Case {", "    int height, width;", "    float corners[4][2];", "};", "",
             "constexpr Case kCases[] = {"]
    for h, w in SIZES:
        corners = ["{%s, %s}" % (hexf(x), hexf(y)) for x, y in square(h, w)]
        lines.append("        {%d, %d, {%s, %s,\n                  %s, %s}}," % (h, w, *corners))
    lines += ["};", "", "}  // namespace panorama_square_table", ""]
    with open(out, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main(sys.argv[1])
