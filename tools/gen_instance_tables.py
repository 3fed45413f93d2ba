#!/usr/bin/python3
"""Writes sdk/hand_body/human/test/instance_table.h: inputs and results of a
numpy float32 model of the instance box decoders (grid, rows, merge) and of
the video segmentation post-process, whose cached instances restart at each
row.

    gen_instance_tables.py OUT.h
"""
import sys

import numpy as np

F = np.float32
ROWS, GRID, MERGE = 0, 1, 2


def overlaps(a, b, t):
    iw = max(F(0), F(F(min(a[3], b[3]) - max(a[1], b[1])) + F(1)))
    ih = max(F(0), F(F(min(a[4], b[4]) - max(a[2], b[2])) + F(1)))
    inter = F(iw * ih)
    uni = F(F(F(F(b[3] - b[1]) * F(b[4] - b[2])) + F(F(a[3] - a[1]) * F(a[4] - a[2]))) - inter)
    with np.errstate(divide="ignore", invalid="ignore"):
        return F(inter / uni) >= t


def suppress(boxes, t, max_x, max_y):
    boxes = sorted(boxes, key=lambda b: -b[0])
    keep = [True] * len(boxes)
    for i in range(len(boxes)):
        if keep[i]:
            for k in range(i + 1, len(boxes)):
                if keep[k] and overlaps(boxes[i], boxes[k], t):
                    keep[k] = False
    out = []
    for b, kept in zip(boxes, keep):
        if kept:
            b = list(b)
            b[1], b[2] = max(b[1], F(0)), max(b[2], F(0))
            b[3], b[4] = min(b[3], max_x), min(b[4], max_y)
            out.append(b)
    return out


def decode_rows(rows, step, thr, width, height, t):
    boxes = [[F(v) for v in r[:5]] + [F(np.arctan2(F(r[6]), F(r[5]))) if step == 7 else F(0)]
             for r in rows if r[0] > thr]
    return suppress(boxes, t, F(width - 1), F(height - 1))


def decode_grid(offsets, scores, w, h, t, thr):
    boxes = []
    for i in range(h):
        for j in range(w):
            s = scores[i, j]
            if s > thr:
                boxes.append([s, F(offsets[0, i, j] + F(j)), F(offsets[1, i, j] + F(i)),
                              F(offsets[2, i, j] + F(j)), F(offsets[3, i, j] + F(i)), F(0)])
    return suppress(boxes, t, F(w - 1), F(h - 1))


def merge_rows(rows, thr):
    kept = []
    for r in rows:
        if not r[0] > thr:
            continue
        c = [F(v) for v in r[:5]] + [F(0)]
        area_c = F(F(c[3] - c[1]) * F(c[4] - c[2]))
        for k in kept:
            x1, x2 = max(c[1], k[1]), min(c[3], k[3])
            y1, y2 = max(c[2], k[2]), min(c[4], k[4])
            if not (x1 < x2 and y1 < y2):
                continue
            inter = F(F(x2 - x1) * F(y2 - y1))
            ratio = F(inter / F(F(area_c + F(F(k[3] - k[1]) * F(k[4] - k[2]))) - inter))
            if not ratio > F(0.5):
                continue
            if c[0] > k[0]:
                k[:] = c
            break
        else:
            kept.append(c)
    return kept


def ratio_of(a, b):
    iw = F(F(min(a[3], b[3]) - max(a[1], b[1])) + F(1))
    ih = F(F(min(a[4], b[4]) - max(a[2], b[2])) + F(1))
    inter = F(iw * ih)
    uni = F(F(F(F(b[3] - b[1]) * F(b[4] - b[2])) + F(F(a[3] - a[1]) * F(a[4] - a[2]))) - inter)
    return F(inter / uni)


def box_cases():
    """(name, mode, values, a, b, thresholds) with a, b = (step, count) for
    rows and merges, (W, H) for grids; the result from the model."""
    cases = []
    # rows: a score equal to the threshold is no candidate
    rows = [[0.5, 0, 0, 10, 10], [0.6, 20, 20, 30, 30], [0.7, 40, 1, 45, 9]]
    cases.append(("kThresholdIsNoCandidate", ROWS, rows, 5, 3, (0.4, 0.5), (64, 48)))
    # a ratio equal to the overlap threshold suppresses, the next float up does not
    a, b = [0.9, 0, 0, 20, 10], [0.8, 5, 0, 25, 10]
    t = ratio_of(a, b)
    cases.append(("kEqualRatioSuppresses", ROWS, [a, b], 5, 2, (t, 0.1), (64, 48)))
    cases.append(("kAboveRatioKeeps", ROWS, [a, b], 5, 2,
                  (np.nextafter(t, F(2)), 0.1), (64, 48)))
    # identical 10 x 10 boxes: 121 / 79, above 1
    ten = [[0.9, 0, 0, 10, 10], [0.8, 0, 0, 10, 10]]
    cases.append(("kIdenticalTenSuppressed", ROWS, ten, 5, 2, (1.5, 0.1), (64, 48)))
    cases.append(("kIdenticalTenAbove", ROWS, ten, 5, 2, (1.54, 0.1), (64, 48)))
    # identical 2 x 2 boxes: a negative ratio, never suppressed
    two = [[0.9, 3, 3, 5, 5], [0.8, 3, 3, 5, 5]]
    cases.append(("kIdenticalTwoKept", ROWS, two, 5, 2, (0.0, 0.1), (64, 48)))
    # clamps to width - 1, height - 1 and 0; sorted by score
    wide = [[0.3, -3, -2, 50, 60], [0.95, 10, 10, 12, 12], [0.5, 30, 5, 45, 40]]
    cases.append(("kClamps", ROWS, wide, 5, 3, (0.5, 0.1), (40, 30)))
    # rows of seven: the angle is not read by these decoders' suppression
    seven = [[0.9, 1, 1, 8, 8, 0, 1], [0.2, 1, 1, 8, 8, 0, 1]]
    cases.append(("kSevenWide", ROWS, seven, 7, 2, (0.5, 0.1), (40, 30)))
    cases.append(("kNoCandidate", ROWS, wide, 5, 3, (0.5, 0.99), (40, 30)))
    # merges: exactly 0.5 does not merge, more does
    half = [[0.5, 0, 0, 10, 10], [0.9, 0, 0, 10, 5]]
    cases.append(("kHalfDoesNotMerge", MERGE, half, 5, 2, (0.4,), None))
    more = [[0.5, 0, 0, 10, 10], [0.9, 0, 0, 10, 6], [0.5, 0, 0, 10, 7]]
    cases.append(("kHigherOverwrites", MERGE, more, 5, 3, (0.4,), None))
    # equal score leaves the kept box; a candidate over two kept boxes
    # changes only the first
    pair = [[0.6, 0, 0, 10, 10], [0.6, 0, 0, 10, 9], [0.7, 20, 0, 30, 10],
            [0.95, 5, 0, 25, 10], [0.3, 0, 0, 1, 1], [0.41, 100, 100, 90, 90]]
    cases.append(("kFirstOfTwo", MERGE, pair, 5, 6, (0.4,), None))
    cases.append(("kMergeNone", MERGE, pair, 5, 6, (0.96,), None))
    # grids: offsets around each cell, distinct scores
    rng = np.random.default_rng(11)
    w, h = 7, 5
    scores = rng.permutation(w * h).astype(F).reshape(h, w) / F(w * h)
    off = np.stack([rng.uniform(-4, -1, (h, w)), rng.uniform(-3, -1, (h, w)),
                    rng.uniform(1, 4, (h, w)), rng.uniform(1, 3, (h, w))]).astype(F)
    values = list(off.reshape(-1)) + list(scores.reshape(-1))
    cases.append(("kGrid", GRID, values, w, h, (0.3, 0.5), None))
    cases.append(("kGridLoose", GRID, values, w, h, (0.9, 0.0), None))
    out = []
    for name, mode, vals, p, q, thr, size in cases:
        if mode == ROWS:
            flat = [F(v) for r in vals for v in r]
            res = decode_rows([[F(v) for v in r] for r in vals], p, F(thr[1]), size[0],
                              size[1], F(thr[0]))
            out.append((name, mode, flat, p, q, size, (F(thr[0]), F(thr[1])), res))
        elif mode == MERGE:
            flat = [F(v) for r in vals for v in r]
            res = merge_rows([[F(v) for v in r] for r in vals], F(thr[0]))
            out.append((name, mode, flat, p, q, (0, 0), (F(0), F(thr[0])), res))
        else:
            res = decode_grid(off, scores, w, h, F(thr[0]), F(thr[1]))
            out.append((name, mode, [F(v) for v in vals], p, q, (0, 0),
                        (F(thr[0]), F(thr[1])), res))
    return out


def post_process(w, h, mask, cls, off, p):
    boxes = decode_grid(off, cls, w, h, F(p["nms"]), F(p["score"]))
    n = len(boxes)
    area = [int(F(F(b[3] - b[1]) * F(b[4] - b[2]))) for b in boxes]
    rects = [(int(b[1]), int(b[2]), int(F(b[3] - b[1])), int(F(b[4] - b[2]))) for b in boxes]
    labels = np.zeros((h, w), np.uint8)
    count = [0] * n

    def ov(k, pb):
        if k >= n:
            return F(0)
        b = boxes[k]
        iw = max(F(0), F(min(pb[2], b[3]) - max(pb[0], b[1])))
        ih = max(F(0), F(min(pb[3], b[4]) - max(pb[1], b[2])))
        inter = F(iw * ih)
        parea = F(F(pb[2] - pb[0]) * F(pb[3] - pb[1]))
        with np.errstate(divide="ignore", invalid="ignore"):
            return F(inter / F(F(parea + F(area[k])) - inter))

    def assign(r, col, k):
        if k < 255:
            labels[r, col] = k + 1
        count[k] += 1

    if n:
        for r in range(h):
            c, b = 0, 1
            for col in range(w):
                if not mask[r, col] > F(p["mask"]):
                    continue
                pb = (F(off[0, r, col] + F(col)), F(off[1, r, col] + F(r)),
                      F(off[2, r, col] + F(col)), F(off[3, r, col] + F(r)))
                oc = ov(c, pb)
                if oc > F(p["match"]):
                    assign(r, col, c)
                    continue
                ob = ov(b, pb)
                if ob > F(p["match"]):
                    assign(r, col, b)
                    c, b = b, c
                    continue
                best, best_k = oc, c
                for j in range(n):
                    if j == c:
                        continue
                    v = ob if j == b else ov(j, pb)
                    if v > best:
                        b = best_k
                        best, best_k = v, j
                if best >= F(p["min_match"]):
                    assign(r, col, best_k)
                c = best_k
    with np.errstate(divide="ignore", invalid="ignore"):
        drop = [F(F(count[k]) / F(area[k])) < F(p["fill"]) or count[k] < p["pixels"]
                for k in range(n)]
    for r in range(h):
        for col in range(w):
            v = int(labels[r, col])
            if v >= 1 and drop[v - 1]:
                labels[r, col] = 0
    return rects, labels, count


def scene(seed, jitter):
    """Three people and noise on a 40 x 24 frame."""
    rng = np.random.default_rng(seed)
    w, h = 40, 24
    people = [(2, 2, 15, 21, 0.95), (12, 4, 31, 22, 0.9), (33, 1, 38, 6, 0.85)]
    mask = np.zeros((h, w), F)
    cls = rng.uniform(0, 0.5, (h, w)).astype(F)
    off = np.stack([rng.uniform(-6, 0, (h, w)), rng.uniform(-6, 0, (h, w)),
                    rng.uniform(0, 6, (h, w)), rng.uniform(0, 6, (h, w))]).astype(F)
    for x1, y1, x2, y2, s in people:
        cy, cx = (y1 + y2) // 2, (x1 + x2) // 2
        for r in range(y1, y2):
            for col in range(x1, x2):
                if rng.uniform() < 0.85:
                    mask[r, col] = F(0.9)
                    jit = rng.uniform(-jitter, jitter, 4)
                    off[:, r, col] = [x1 - col + jit[0], y1 - r + jit[1],
                                      x2 - col + jit[2], y2 - r + jit[3]]
        cls[cy, cx] = F(s)
        cls[cy, cx + 1] = F(s - 0.2)
        off[:, cy, cx] = [x1 - cx, y1 - cy, x2 - cx, y2 - cy]
        off[:, cy, cx + 1] = [x1 - cx - 1, y1 - cy, x2 - cx - 1, y2 - cy]
    # scattered foreground of no person
    for _ in range(30):
        mask[rng.integers(0, h), rng.integers(0, w)] = F(0.7)
    mask[0, 0] = F(0.5)  # exactly the threshold: background
    return w, h, mask, cls, off


def post_cases():
    d = dict(score=0.6, nms=0.6, mask=0.5, fill=0.1, pixels=500, min_match=0.25, threads=4,
             match=0.75)
    small = dict(d, pixels=20)
    strict = dict(small, min_match=0.6, match=0.9)
    return [("kPostDefaults", 3, 0.6, d), ("kPostSmall", 3, 0.6, small),
            ("kPostJitter", 4, 2.5, small), ("kPostStrict", 4, 2.5, strict),
            ("kPostFill", 5, 0.6, dict(small, fill=0.6))]


def floats(vals):
    return ", ".join(("%.9gf" % float(F(v))).replace("inf", "0") if "." in "%.9g" % float(F(v))
                     or "e" in "%.9g" % float(F(v)) else "%.9g.f" % float(F(v)) for v in vals)


def main():
    lines = ["// Written by tools/gen_instance_tables.py (numpy float32); do not edit.",
             "#pragma once", "#include <cstdint>", "", "namespace instance_table {", "",
             "enum Mode { kRows = 0, kGrid = 1, kMerge = 2 };", "",
             "struct BoxCase {", "    const char* name;", "    int mode;",
             "    const float* values;",
             "    uint64_t a, b;  // step and count; W and H for a grid",
             "    float width, height;", "    float overlap, score;",
             "    const float* boxes;  // six floats each", "    uint64_t count;", "};", ""]
    entries = []
    for name, mode, vals, p, q, size, thr, res in box_cases():
        lines.append("const float %sIn[] = {%s};" % (name, floats(vals)))
        lines.append("const float %sOut[] = {%s};" % (
            name, floats([v for b in res for v in b]) if res else "0.f"))
        entries.append("    {\"%s\", %d, %sIn, %d, %d, %d.f, %d.f, %sf, %sf, %sOut, %d}," % (
            name, mode, name, p, q, size[0], size[1], repr(float(thr[0])), repr(float(thr[1])),
            name, len(res)))
    lines += ["", "const BoxCase kBoxCases[] = {"] + entries + ["};", ""]
    lines += ["struct PostCase {", "    const char* name;", "    int32_t W, H;",
              "    const float* mask;", "    const float* cls;", "    const float* offsets;",
              "    float params[8];  // as VideoSegPostParams, the integers as floats",
              "    const int32_t* rects;  // x, y, width, height each", "    uint64_t count;",
              "    const uint8_t* labels;", "};", ""]
    entries = []
    written = set()
    for name, seed, jitter, p in post_cases():
        w, h, mask, cls, off = scene(seed, jitter)
        rects, labels, count = post_process(w, h, mask, cls, off, p)
        frame = "kScene%d" % seed
        if frame not in written:
            written.add(frame)
            lines.append("const float %sMask[] = {%s};" % (frame, floats(mask.reshape(-1))))
            lines.append("const float %sCls[] = {%s};" % (frame, floats(cls.reshape(-1))))
            lines.append("const float %sOff[] = {%s};" % (frame, floats(off.reshape(-1))))
        lines.append("const int32_t %sRects[] = {%s};" % (
            name, ", ".join(str(v) for r in rects for v in r) if rects else "0"))
        lines.append("const uint8_t %sLabels[] = {%s};" % (
            name, ", ".join(str(int(v)) for v in labels.reshape(-1))))
        lines.append("// pixels per instance: %s" % count)
        params = [p["score"], p["nms"], p["mask"], p["fill"], p["pixels"], p["min_match"],
                  p["threads"], p["match"]]
        entries.append("    {\"%s\", %d, %d, %sMask, %sCls, %sOff, {%s}, %sRects, %d, %sLabels}," % (
            name, w, h, frame, frame, frame, floats(params), name, len(rects), name))
    lines += ["", "const PostCase kPostCases[] = {"] + entries + ["};", "",
              "}  // namespace instance_table", ""]
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
