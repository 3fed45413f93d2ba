#!/usr/bin/python3
"""Writes sdk/liveness/test/liveness_bound_tables.h, in numpy float32
operation by operation:
- IDMix pairs: the test network scores an 8 x 8 gray face by its mean
  over 255, (sum / 64) x (1 / 255); the second value is 1 - s. Rows where
  1 - s is exact, where it rounds either way, and where it is a tie
  (rounded to even, up and down), and sum 4896, whose score is 0.3f.
  (For every finite float s, 1 - s rounded once to float equals 1 - s in
  double rounded to float: the exact difference fits a double.)
- Flag 5's left half: the stretch letterbox into 256 x 160 (ratio
  0.78794646, row scale 203.05949, column scale 201.71429) of an r x c
  plane: sizes at the ratio's nearest reachable neighbours and sizes where
  one float step of either scale moves an edge.
- The five-point targets: the template times 0.8, then (x 1.0213711 +
  0.5) 224 and ((y 1.0213711 + 0.5) 224) / ((y0 1.0213711 + 0.5) 2.42).
The script fails unless one float step of each of these constants, either
way, changes some row.

    gen_liveness_bound_tables.py OUT.h
"""
import sys

import numpy as np

F = np.float32
INF = F(np.inf)


def up(x):
    return np.nextafter(F(x), INF)


def down(x):
    return np.nextafter(F(x), -INF)


def hexf(v):
    v = float(v)
    if v == 0:
        return "0.f"
    mantissa, exponent = v.hex().split("p")
    return mantissa.rstrip("0").rstrip(".") + "p" + exponent + "f"


# IDMix: (what, sum of the 64 pixels)
IDMIX = [
    ("0.3f, whose 1 - s is exactly 0.7f", 4896),
    ("above half: 1 - s exact", 12000),
    ("a tie rounded up to even", 4081),
    ("a tie rounded down to even", 4144),
    ("below a quarter, rounded up", 1),
    ("below a quarter, rounded down", 32),
    ("zero: 1", 0),
]


def idmix_score(total):
    return F(F(F(total) / F(64)) * F(F(1) / F(255)))


def idmix_rows():
    rows = []
    for what, total in IDMIX:
        s = idmix_score(total)
        rows.append((what, total, s, F(F(1) - s), 1.0 - float(s)))
    return rows


RATIO, ROW_SCALE, COL_SCALE = F(0.78794646), F(203.05949), F(201.71429)
# (what, rows, cols) of the source
STRETCH = [
    ("c / r 17 steps below the ratio: 159 columns", 2273, 1791),
    ("c / r 16 steps above the ratio: 255 rows", 2207, 1739),
    ("one step lower row scale loses a column", 512, 353),
    ("one step higher row scale gains a column", 1068, 689),
    ("one step lower column scale loses a row", 21, 353),
    ("one step higher column scale gains a row", 3721, 3167),
]


def stretch(r, c, ratio=RATIO, row_scale=ROW_SCALE, col_scale=COL_SCALE):
    rf, cf = F(r), F(c)
    if F(cf / rf) <= ratio:
        return 256, min(160, int(max(F(1), np.floor(F(F(row_scale / rf) * cf)))))
    return min(256, int(max(F(1), np.floor(F(F(col_scale / cf) * rf))))), 160


def ratio_steps(r, c):
    return int(F(F(c) / F(r)).view(np.int32)) - int(RATIO.view(np.int32))


TEMPLATE = [(-0.17607, -0.172844), (0.1736, -0.17356), (-0.00182, 0.0357164),
            (-0.14617, 0.20185), (0.14496, 0.19943)]


def targets(shrink=F(0.8), k=F(1.0213711), ratio=F(2.42)):
    y0 = F(F(TEMPLATE[0][1]) * shrink)
    den = F(F(F(y0 * k) + F(0.5)) * ratio)
    out = []
    for x, y in TEMPLATE:
        x, y = F(F(x) * shrink), F(F(y) * shrink)
        out.append((F(F(F(x * k) + F(0.5)) * F(224)), F(F(F(F(y * k) + F(0.5)) * F(224)) / den)))
    return out


def ratio_told():
    """The fewest float steps of the ratio, up and down, that move a row:
    c / r meets 0.78794646 exactly only from r = 35359 (a 3 GB plane), so
    the rows hold the nearest sizes (under 2600 rows) where the two
    branches give different pictures."""
    base = [stretch(r, c) for _, r, c in STRETCH]
    told = []
    for direction in (up, down):
        moved, k = RATIO, 0
        while True:
            moved, k = direction(moved), k + 1
            if any(stretch(r, c, ratio=moved) != b for (_, r, c), b in zip(STRETCH, base)):
                break
        told.append(k)
    return told


def check():
    missing = []
    base = [stretch(r, c) for _, r, c in STRETCH]
    for name, kw in (("203.05949", "row_scale"), ("201.71429", "col_scale")):
        value = {"ratio": RATIO, "row_scale": ROW_SCALE, "col_scale": COL_SCALE}[kw]
        for step, moved in (("up", up(value)), ("down", down(value))):
            if all(stretch(r, c, **{kw: moved}) == b for (_, r, c), b in zip(STRETCH, base)):
                missing.append("%s %s" % (name, step))
    t = targets()
    for name, kw, value in (("0.8", "shrink", F(0.8)), ("1.0213711", "k", F(1.0213711)),
                            ("2.42", "ratio", F(2.42))):
        for step, moved in (("up", up(value)), ("down", down(value))):
            if targets(**{kw: moved}) == t:
                missing.append("%s %s" % (name, step))
    return missing


def main(out):
    lines = ["// Written by tools/gen_liveness_bound_tables.py; do not edit.", "#pragma once", "",
             "#include <cstdint>", "", "namespace liveness_bound_tables {", "",
             "struct IdMixRow {", "    const char* what;", "    uint32_t sum;  // of the 64 pixels",
             "    float score, second;", "};", "", "constexpr IdMixRow kIdMix[] = {"]
    for what, total, s, second, exact in idmix_rows():
        lines.append('        {"%s", %d, %s, %s},  // 1 - s = %r' % (what, total, hexf(s), hexf(second),
                                                                  exact))
    steps_up, steps_down = ratio_told()
    lines += ["};", "", "// The ratio moved %d float steps up or %d down moves a row." % (steps_up, steps_down),
              "struct StretchRow {", "    const char* what;", "    uint64_t rows, cols;",
              "    uint64_t filled_rows, filled_cols;", "};", "", "constexpr StretchRow kStretch[] = {"]
    for what, r, c in STRETCH:
        fr, fc = stretch(r, c)
        lines.append('        {"%s", %d, %d, %d, %d},  // ratio %+d steps' % (what, r, c, fr, fc,
                                                                            ratio_steps(r, c)))
    lines += ["};", "", "constexpr float kFivePointTargets[5][2] = {"]
    for x, y in targets():
        lines.append("        {%s, %s}," % (hexf(x), hexf(y)))
    lines += ["};", "", "}  // namespace liveness_bound_tables", ""]
    missing = check()
    if missing:
        sys.exit("no row tells: " + ", ".join(missing))
    with open(out, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main(sys.argv[1])
