#!/usr/bin/python3
"""Prints the rows of SkeletonTest.TrackingBonusAndItsConstants
(sdk/hand_body/human/test/skeleton_test.cpp): the skeleton cell search of
one 84 x 12 heat map, in double precision, for a person matched with the
last call whose peak was cell (2, 1). Cells visited row by row; a cell
above half the best so far gains 20 tanh(4 - 0.05 d), d its distance in
cells to the last peak; a value strictly above the best takes it (the old
best becomes the second), else one strictly above the second takes that.

For each row it also lists the last-digit steps of the bonus constants
(20, 0.05, 4, 0.5) and >= for > that change the row's winner or runner-up,
and fails unless every step is told by some row's winner.

    gen_skeleton_bonus_table.py
"""
import math
import sys

ROWS, COLS = 12, 84
LAST = (2, 1)

# (name, cells (x, y, value)); values are multiples of 1/8 (B / 8 of a
# picture's cell). (82, 1) at d = 80 has bonus 0; the other cell of a row
# is met after it.
CASES = [
    ("a far cell wins by its bonus, the last as runner-up",
     [(82, 1, 30), (2, 2, 15), (61, 2, 15.125), (65, 11, 16.5)]),
    ("a far cell loses by less than a twentieth of its bonus", [(82, 1, 30), (71, 2, 19.5)]),
    ("a cell just over half gets a bonus too small to win", [(82, 1, 30), (56, 2, 8.375)]),
    ("a near cell wins: the cell at d = 80 has no bonus", [(82, 1, 30), (0, 2, 18.125)]),
    ("a near cell wins by less than 20 tanh 1", [(82, 1, 30), (0, 2, 23.375)]),
    ("a near cell at a quarter gets no bonus", [(82, 1, 30), (0, 2, 7.5)]),
    ("a near cell one code above half gets the bonus", [(82, 1, 30), (0, 2, 15.125)]),
    ("a near cell at exactly half gets none", [(82, 1, 30), (0, 2, 15)]),
    ("a near cell above 0.4 of the best but below half gets none", [(82, 1, 30), (0, 2, 12.125)]),
]

STEPS = {
    "20 up": dict(c20=21.0), "20 down": dict(c20=19.0),
    "0.05 up": dict(c005=0.06), "0.05 down": dict(c005=0.04),
    "4 up": dict(c4=5.0), "4 down": dict(c4=3.0),
    "0.5 up": dict(chalf=0.6), "0.5 down": dict(chalf=0.4),
    ">= for >": dict(ge=True),
}


def search(cells, c20=20.0, c005=0.05, c4=4.0, chalf=0.5, ge=False):
    grid = {(x, y): float(v) for x, y, v in cells}
    best = second = 0.0
    bx = by = sx = sy = 0
    score = 0.0
    for y in range(ROWS):
        for x in range(COLS):
            raw = grid.get((x, y), 0.0)
            v = raw
            if (v >= chalf * best) if ge else (v > chalf * best):
                dx, dy = x - LAST[0], y - LAST[1]
                v += c20 * math.tanh(c4 - c005 * math.sqrt(dx * dx + dy * dy))
            if v > best:
                second, sx, sy = best, bx, by
                best, bx, by = v, x, y
                score = raw
            elif v > second:
                second, sx, sy = v, x, y
    return score, (bx, by), (sx, sy)


def cfloat(v):
    text = repr(float(v))
    return (text[:-1] if text.endswith(".0") else text) + "f"


def main():
    told = set()
    for name, cells in CASES:
        score, win, run = search(cells)
        by_winner = [s for s, kw in STEPS.items() if search(cells, **kw)[0] != score]
        by_runner = [s for s, kw in STEPS.items()
                     if search(cells, **kw) != (score, win, run) and s not in by_winner]
        told.update(by_winner)
        cells_text = ", ".join("{{%d, %d}, %s}" % (x, y, cfloat(v)) for x, y, v in cells)
        print('        {"%s",\n         {%s},\n         %s, {%d, %d}, {%d, %d}},'
              % (name, cells_text, cfloat(score), *win, *run))
        print("        // winner: %s; runner-up only: %s"
              % (", ".join(by_winner) or "-", ", ".join(by_runner) or "-"))
    missing = [s for s in STEPS if s not in told]
    if missing:
        sys.exit("no row's winner tells: " + ", ".join(missing))


if __name__ == "__main__":
    main()
