#!/usr/bin/python3
"""Writes sdk/hand_body/human/test/tarvo_table.h: depth pictures and the
bytes the tarvo driver must feed for them, from a numpy float32 model of the
normalisation (sums in row order, as the driver adds them).

    gen_tarvo_table.py OUT.h
"""
import sys

import numpy as np

F = np.float32


def normalised(depth):
    v = depth.reshape(-1)
    total = F(0)
    for x in v:
        total = F(total + F(x))
    mean = F(total / F(v.size))
    squares = F(0)
    for x in v:
        d = F(F(x) - mean)
        squares = F(squares + F(d * d))
    rows, cols = depth.shape
    dev = F(np.sqrt(F(F(squares / F(rows)) / F(cols))))
    out = []
    with np.errstate(divide="ignore", invalid="ignore"):
        for x in v:
            first = F(F(F(int(x) & 0xFFF) * F(1.0 / 4096)) * F(0.6))
            second = F(F(F(F(F(x) - mean) / dev) + F(2)) * F(0.25)) * F(0.4)
            y = F(first + F(second))
            if np.isnan(y) or y < 0:
                out.append(0)
            elif y > 1:
                out.append(255)
            else:
                out.append(int(F(y * F(255))))
    return out


def pictures():
    rng = np.random.default_rng(7)
    mixed = rng.integers(0, 4096, size=(5, 6)).astype(np.uint16)
    mixed[0, 0], mixed[0, 1], mixed[4, 5] = 0x1000, 0xFFFF, 0
    return [("kMixed", mixed), ("kFlat", np.full((4, 4), 1000, np.uint16)),
            ("kHigh", np.array([[0x1000, 0x1FFF], [0x0FFF, 0x2000]], np.uint16))]


def main():
    lines = ["// Written by tools/gen_tarvo_table.py (numpy float32); do not edit.",
             "#pragma once", "#include <cstdint>", "", "namespace tarvo_table {", "",
             "struct Picture {", "    uint64_t rows, cols;", "    const uint16_t* depth;",
             "    const uint8_t* bytes;", "};", ""]
    names = []
    for name, depth in pictures():
        rows, cols = depth.shape
        lines.append("const uint16_t %sDepth[] = {%s};" % (
            name, ", ".join(str(int(x)) for x in depth.reshape(-1))))
        lines.append("const uint8_t %sBytes[] = {%s};" % (
            name, ", ".join(str(b) for b in normalised(depth))))
        names.append("    {%d, %d, %sDepth, %sBytes}," % (rows, cols, name, name))
    lines += ["", "const Picture kPictures[] = {"] + names + ["};", "", "}  // namespace tarvo_table", ""]
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
