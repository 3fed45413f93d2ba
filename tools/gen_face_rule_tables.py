#!/usr/bin/python3
"""Writes sdk/detect/test/detector_rule_tables.h and
sdk/detect/track/test/track_rule_tables.h: numpy's answers, in the single and
double precision the rules name, for the legacy detector's pyramid windows
and its clustering, the densebox passes over a constant output grid, and
the tracker's box blending and line fit, so the tests need no python and no
answer comes from the code they test.

Run: /usr/bin/python3 tools/gen_face_rule_tables.py   (needs python3-numpy)
"""
import os

import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
DETECT_TEST = os.path.join(ROOT, "sdk", "detect", "test")
TRACK_TEST = os.path.join(ROOT, "sdk", "detect", "track", "test")
f32 = np.float32
f64 = np.float64


def trunc_div(a, b):
    """Integer division truncating toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def trunc(x):
    return int(np.trunc(f64(x)))


def round_half_away(x):
    x = f64(x)
    return int(np.floor(abs(x) + 0.5)) * (1 if x >= 0 else -1)


# ---- legacy windows: 33 x 33 at a step of 4, the pyramid shrinking by 1.25 ----

def legacy_levels(rows, cols):
    """(rows, cols) of every pyramid level that runs."""
    out = []
    while min(rows, cols) >= 33:
        out.append((rows, cols))
        rows = int(f32(rows) / f32(1.25))
        cols = int(f32(cols) / f32(1.25))
    return out


# The windows' half sides are widened by this (f32).
WIDEN = f32(1.12)


def legacy_window(s, i, j, precise=False, widen=WIDEN):
    """The rectangle of cell (i, j) at scale s (f32 steps; precise: double)."""
    t = f64 if precise else f32
    s = t(s)
    y0 = s * t(4 * i) + t(0.5)
    y1 = y0 + s * t(33)
    x0 = s * t(4 * j) + t(0.5)
    x1 = x0 + s * t(33)
    cy, hy = (y0 + y1) / t(2), (y1 - y0) / t(2) * t(widen)
    cx, hx = (x0 + x1) / t(2), (x1 - x0) / t(2) * t(widen)
    return (trunc(cx - hx), trunc(cy - hy), trunc(cx + hx), trunc(cy + hy))


def legacy_candidates(rows, cols, cells, threshold, precise=False, widen=WIDEN):
    """cells: {(i, j): value} of the face map, the same at every level."""
    out = []
    for r, _ in legacy_levels(rows, cols):
        s = f32(rows) / f32(r)
        for (i, j) in sorted(cells):
            v = f32(cells[(i, j)])
            if v > f32(threshold):
                out.append((float(v),) + legacy_window(s, i, j, precise, widen))
    return out


# ---- clustering of legacy candidates ----

def centre(l, r):
    return trunc_div(l + r, 2)


def distance(a, b):
    w = max(a[3] - a[1], b[3] - b[1])
    h = max(a[4] - a[2], b[4] - b[2])
    if w <= 0 or h <= 0:
        return f32(np.inf)
    dx = f32(abs(centre(a[1], a[3]) - centre(b[1], b[3]))) / f32(w)
    dy = f32(abs(centre(a[2], a[4]) - centre(b[2], b[4]))) / f32(h)
    return f32(dx + dy)


def overlap_ratio(a, b):
    iw = max(0, min(a[3], b[3]) - max(a[1], b[1]))
    ih = max(0, min(a[4], b[4]) - max(a[2], b[2]))
    area = lambda r: (r[3] - r[1]) * (r[4] - r[2])  # noqa: E731
    smaller = min(area(a), area(b))
    if smaller <= 0:
        return f32(0)
    return f32(iw * ih) / f32(smaller)


def cluster(rects):
    """rects: (score, l, t, r, b); the clustered and kept (score, l, t, r, b)."""
    n = len(rects)
    with np.errstate(divide="ignore"):
        weight = [f32(0)] * n
        for i in range(n):
            for j in range(i + 1, n):
                d = distance(rects[i], rects[j])
                add = f32(1) / (d * d)
                weight[i] = f32(weight[i] + add)
                weight[j] = f32(weight[j] + add)
    queue = sorted(range(n), key=lambda k: -weight[k])  # stable
    clusters = []
    while queue:
        members = [queue.pop(0)]
        total, sums = f32(0), [f32(0)] * 4

        def add(k):
            nonlocal total
            w = f64(f32(rects[k][0])) + 0.001
            total = f32(f64(total) + w)
            for c in range(4):
                sums[c] = f32(f64(sums[c]) + f64(rects[k][1 + c]) * w)

        add(members[0])
        k = 0
        while k < len(members):
            m = rects[members[k]]
            rest = []
            for q in queue:
                x = rects[q]
                if distance(m, x) < f32(0.25) and all(distance(x, rects[y]) <= f32(0.4)
                                                       for y in members):
                    members.append(q)
                    add(q)
                else:
                    rest.append(q)
            queue = rest
            k += 1
        inv = f32(1) / total
        clusters.append((float(total),) + tuple(round_half_away(f32(v * inv)) for v in sums))
    clusters.sort(key=lambda c: -c[0])
    # clusters of one score come in no set order: none may decide another's fate
    for a in range(len(clusters)):
        for b in range(a + 1, len(clusters)):
            if clusters[a][0] == clusters[b][0]:
                ratio = overlap_ratio(clusters[a], clusters[b])
                score = f32(clusters[a][0])
                assert ratio < f32(0.4) and not score * score < ratio, rects
    kept = []
    for c in clusters:
        dropped = False
        for k in kept:
            ratio = overlap_ratio(k, c)
            if ratio >= f32(0.4) or f32(c[0]) * f32(c[0]) < ratio:
                dropped = True
        if not dropped:
            kept.append(c)
    return kept


# The driver cases: picture rows x cols, the face map (channel 1) of a
# constant network output, the threshold.
LEGACY_CASES = [
    ("three levels, rows shrink unlike columns", 57, 90, (31, 41),
     {(20, 40): 0.9, (5, 30): 0.7, (30, 3): 0.6, (0, 1): 0.5, (30, 40): 0.25}, 0.5),
    ("a level of exactly 33 rows runs", 42, 70, (31, 41), {(20, 30): 0.8}, 0.5),
    ("a level of 32 rows does not", 41, 70, (31, 41), {(20, 30): 0.8}, 0.5),
    ("a lower threshold takes the window at 0.25", 57, 90, (31, 41),
     {(20, 40): 0.9, (30, 40): 0.25}, 0.2),
    # a window edge of the level of 38 rows within a float step of 1.12 of
    # an integer, above and below
    ("150 x 190: one float step more of 1.12 moves an edge", 150, 190, (31, 41),
     {(17, 17): 0.9}, 0.5),
    ("225 x 265: one float step less of 1.12 moves an edge", 225, 265, (31, 41),
     {(14, 17): 0.9}, 0.5),
]

# Cases whose answer a float step of the widening, up or down, changes.
LEGACY_WIDEN_STEPS = {
    "150 x 190: one float step more of 1.12 moves an edge": np.inf,
    "225 x 265: one float step less of 1.12 moves an edge": -np.inf,
}

# ---- densebox passes over a constant output grid ----

# (row, col): score, dl, dt, dr, db of a grid of 3 x 2 cells; every other
# row scores 0.
DENSE_GRID = (3, 2)
DENSE_ROWS = {(0, 0): (0.999, 2.5, 1.5, 10.0, 10.0), (1, 1): (0.995, 1.0, 1.0, 5.0, 5.0),
              (2, 1): (0.996, 3.5, 2.25, 10.0, 12.0)}
DENSE_THRESHOLD = 0.995
DENSE_CASES = [
    ("64 x 96: the step is the padded rows over the grid rows", 64, 96),
    ("699 rows: one pass", 699, 1000),
    ("700 x 700: the coarse pass runs, scaled by 14", 700, 700),
    ("1000 x 1400: the coarse pass on 71 x 100, scaled by 1000 / 71", 1000, 1400),
]


def boxes_overlap(a, b):
    ix = max(f32(0), min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1]))
    iy = max(f32(0), min(a[2] + a[4], b[2] + b[4]) - max(a[2], b[2]))
    ratio = f32(ix * iy) / min(f32(a[3] * a[4]), f32(b[3] * b[4]))
    return ratio >= f32(0.4) or f32(a[0] * b[0]) < ratio


def densebox_pass(rows, stride):
    rp = -(-rows // stride) * stride
    step = f32(rp // DENSE_GRID[0])
    boxes = []
    for (i, j) in sorted(DENSE_ROWS):
        score, dl, dt, dr, db = (f32(v) for v in DENSE_ROWS[(i, j)])
        if not score > f32(DENSE_THRESHOLD):
            continue
        boxes.append((score, step * f32(j) - dl, step * f32(i) - dt, dl + dr, dt + db))
    for a in range(len(boxes)):
        for b in range(a + 1, len(boxes)):
            assert not boxes_overlap(boxes[a], boxes[b])
    return sorted(boxes, key=lambda b: b[1])


def densebox_run(rows, cols, stride=32):
    s, result = f32(1), []
    while True:
        boxes = [(b[0], b[1] * s, b[2] * s, b[3] * s, b[4] * s) for b in densebox_pass(rows, stride)]
        result = boxes + result
        if min(rows, cols) < 700:
            break
        s = s * (f32(rows) / f32(rows // 14))
        rows, cols = rows // 14, cols // 14
    return [(float(b[0]), trunc(b[1]), trunc(b[2]), trunc(b[1] + b[3]), trunc(b[2] + b[4]))
            for b in result]


# Direct clustering cases: (name, [(score, l, t, r, b)]).
CLUSTER_CASES = [
    ("centre distance 0.25 exactly does not join", [(0.9, 0, 0, 40, 40), (0.6, 10, 0, 50, 40)]),
    ("centre distance 0.225 joins", [(0.9, 0, 0, 40, 40), (0.6, 9, 0, 49, 40)]),
    ("centre distance 0.275 does not join", [(0.9, 0, 0, 40, 40), (0.6, 11, 0, 51, 40)]),
    ("membership distance 0.4 exactly joins",
     [(0.9, 0, 0, 40, 40), (0.9, 9, 0, 49, 40), (0.9, 16, 0, 56, 40)]),
    ("membership distance 0.425 does not",
     [(0.9, 0, 0, 40, 40), (0.9, 9, 0, 49, 40), (0.9, 17, 0, 57, 40)]),
    ("centres truncate toward zero", [(0.9, -40, 0, -1, 40), (0.6, -31, 0, 9, 40)]),
    ("average half-way rounds up", [(0.499, 0, 0, 40, 40), (0.499, 1, 1, 41, 41)]),
    ("average half-way below zero rounds down", [(0.499, -1, -1, 40, 40), (0.499, 0, 0, 41, 41)]),
    ("overlap 0.4 of the smaller drops", [(0.9, 0, 0, 40, 40), (0.8, 24, 0, 64, 40)]),
    ("overlap 0.375 keeps", [(0.9, 0, 0, 40, 40), (0.8, 25, 0, 65, 40)]),
    ("overlap 0.3, score squared below it drops", [(0.9, 0, 0, 40, 40), (0.4, 28, 0, 68, 40)]),
    ("overlap 0.3, score squared above it keeps", [(0.9, 0, 0, 40, 40), (0.6, 28, 0, 68, 40)]),
    # 0.499 + 0.001 is 0.5 in single precision: score squared 0.25, not below
    ("overlap 0.25, score squared 0.25 keeps", [(0.9, 0, 0, 40, 40), (0.499, 30, 0, 70, 40)]),
    ("overlap over the smaller area, not the union",
     [(0.9, 0, 0, 100, 100), (0.8, 90, 0, 110, 20)]),
]


def c_float(v):
    text = "%.9g" % f32(v)
    return text + ("f" if any(c in text for c in ".e") else ".f")


def c_rect(r):
    return "{%s, %d, %d, %d, %d}" % (c_float(r[0]), r[1], r[2], r[3], r[4])


def c_string(text):
    return '"' + text.replace('"', '\\"') + '"'


def detector_header():
    out = ["// Generated by tools/gen_face_rule_tables.py; do not edit.",
           "#pragma once", "#include <cstdint>", "#include <vector>", "",
           "namespace detector_rules {", "",
           "struct Rect {", "    float score;", "    int32_t left, top, right, bottom;", "};", "",
           "struct Cell {", "    uint64_t row, col;", "    float value;", "};", "",
           "// A constant face map (channel 1; channel 0 holds 0.99 everywhere) over a",
           "// picture: every level's windows above the threshold, then clustered.",
           "struct LegacyCase {", "    const char* name;", "    uint64_t rows, cols;",
           "    uint64_t map_rows, map_cols;", "    std::vector<Cell> cells;  // the rest 0",
           "    float threshold;", "    std::vector<Rect> windows;  // before clustering",
           "    std::vector<Rect> want;     // sorted by left, top, right, bottom", "};", "",
           "inline const std::vector<LegacyCase>& legacy_cases() {",
           "    static const std::vector<LegacyCase> all = {"]
    for name, rows, cols, (mr, mc), cells, threshold in LEGACY_CASES:
        cand = legacy_candidates(rows, cols, cells, threshold)
        # the answer must not hang on the precision of the window steps
        precise = legacy_candidates(rows, cols, cells, threshold, precise=True)
        assert [c[1:] for c in cand] == [c[1:] for c in precise], name
        want = sorted(cluster(cand), key=lambda r: r[1:])
        if name in LEGACY_WIDEN_STEPS:
            step = np.nextafter(WIDEN, f32(LEGACY_WIDEN_STEPS[name]))
            other = legacy_candidates(rows, cols, cells, threshold, widen=step)
            assert sorted(cluster(other), key=lambda r: r[1:]) != want, name
        out.append("            {%s, %d, %d, %d, %d," % (c_string(name), rows, cols, mr, mc))
        out.append("             {%s}," % ", ".join("{%d, %d, %s}" % (i, j, c_float(v))
                                                    for (i, j), v in sorted(cells.items())))
        out.append("             %s," % c_float(threshold))
        out.append("             {%s}," % ", ".join(c_rect(c) for c in cand))
        out.append("             {%s}}," % ", ".join(c_rect(c) for c in want))
    out += ["    };", "    return all;", "}", "",
            "struct ClusterCase {", "    const char* name;", "    std::vector<Rect> in, want;",
            "};", "",
            "inline const std::vector<ClusterCase>& cluster_cases() {",
            "    static const std::vector<ClusterCase> all = {"]
    for name, rects in CLUSTER_CASES:
        want = cluster(rects)
        out.append("            {%s," % c_string(name))
        out.append("             {%s}," % ", ".join(c_rect(r) for r in rects))
        out.append("             {%s}}," % ", ".join(c_rect(r) for r in want))
    out += ["    };", "    return all;", "}", "",
            "// A densebox network (stride 32) whose output is this grid whatever the",
            "// picture: rows of score, dl, dt, dr, db; the rest score 0.",
            "struct DenseRow {", "    uint64_t row, col;", "    float values[5];", "};",
            "constexpr uint64_t kDenseGridRows = %d, kDenseGridCols = %d;" % DENSE_GRID,
            "inline const std::vector<DenseRow>& dense_rows() {",
            "    static const std::vector<DenseRow> all = {"]
    for (i, j), v in sorted(DENSE_ROWS.items()):
        out.append("            {%d, %d, {%s}}," % (i, j, ", ".join(c_float(x) for x in v)))
    out += ["    };", "    return all;", "}", "",
            "// The rectangles of a picture, in the driver's order (the coarse pass first).",
            "struct DenseCase {", "    const char* name;", "    uint64_t rows, cols;",
            "    std::vector<Rect> want;", "};", "",
            "inline const std::vector<DenseCase>& dense_cases() {",
            "    static const std::vector<DenseCase> all = {"]
    for name, rows, cols in DENSE_CASES:
        out.append("            {%s, %d, %d," % (c_string(name), rows, cols))
        out.append("             {%s}}," % ", ".join(c_rect(r) for r in densebox_run(rows, cols)))
    out += ["    };", "    return all;", "}", "", "}  // namespace detector_rules", ""]
    return "\n".join(out)


# ---- box smoothing of the multi-detector tracker ----

WEIGHTS = [(0.01, 0.0, 1.0), (0.02, 0.3, 0.7), (0.03, 0.5, 0.5), (0.035, 0.7, 0.3),
           (0.04, 0.9, 0.1)]


def weights(d, w, table=WEIGHTS):
    for bound, a, b in table:
        if d < bound * w:
            return a, b
    return 1.0, 0.0


def blend(cur, old, table=WEIGHTS):
    dx, dy = cur[0] - old[0], cur[3] - old[3]
    d = np.sqrt(f64(dx * dx + dy * dy))
    w = abs(cur[2] - cur[0])
    a, b = weights(d, w, table)
    # the answer must not hang on the precision of the band edges
    for bound, _, _ in WEIGHTS:
        assert (d < f64(bound) * w) == (f32(d) < f32(bound) * f32(w)), (cur, old, bound)
    return tuple(trunc(f32(p) * f32(a) + f32(q) * f32(b)) for p, q in zip(cur, old))


def smooth(box, history, keep, table=WEIGHTS):
    """One step: the box and its history (newest first) -> (box, history)."""
    history = list(history)
    if history:
        cx, cy = centre(box[0], box[2]), centre(box[1], box[3])
        xs = [centre(h[0], h[2]) for h in history]
        ys = [centre(h[1], h[3]) for h in history]
        out_x = cx < min(xs) - 5 or cx > max(xs) + 5
        out_y = cy < min(ys) - 5 or cy > max(ys) + 5
        if out_x and out_y:
            history = []
    if len(history) > keep:
        history.pop()
    cur = box
    for h in history[:keep]:
        cur = blend(cur, h, table)
    return cur, [cur] + history


# (name, smooth_history, first box, then the model's edge moves (left, top,
# right, bottom) a frame)
SMOOTH_CASES = []
for bound, _, _ in WEIGHTS:
    d = int(round(bound * 1000))
    SMOOTH_CASES.append(("%d of 1000 below %.3g" % (d - 1, bound), 2, (0, 0, 1000, 1000),
                         [(d - 1, 0, d - 1, 0)]))
    SMOOTH_CASES.append(("%d of 1000 at %.3g" % (d, bound), 2, (0, 0, 1000, 1000),
                         [(d, 0, d, 0)]))
SMOOTH_CASES += [
    ("the distance is the left-bottom corner's: bottom moves", 2, (0, 0, 1000, 1000),
     [(0, 0, 0, 15)]),
    ("the distance is the left-bottom corner's: right moves", 2, (0, 0, 1000, 1000),
     [(0, 0, 15, 0)]),
    ("the width is the current box's", 2, (0, 0, 1000, 1000), [(10, 0, 20, 0)]),
    ("negative blends truncate toward zero", 2, (-1001, -1001, -1, -1), [(-15, 0, -15, 0)]),
    ("the centre 5 past the history on both axes blends", 2, (0, 0, 1000, 1000),
     [(5, 5, 5, 5)]),
    ("the centre 6 past on both axes jumps", 2, (0, 0, 1000, 1000),
     [(6, 6, 6, 6), (6, 6, 6, 6)]),
    ("x 6 past, y 5 past: no jump", 2, (0, 0, 1000, 1000), [(6, 5, 6, 5)]),
    ("x 5 past, y 6 past: no jump", 2, (0, 0, 1000, 1000), [(5, 6, 5, 6)]),
    ("x 5 below, y 6 below: no jump", 2, (0, 0, 1000, 1000), [(-5, -6, -5, -6)]),
    ("x 6 below, y 5 below: no jump", 2, (0, 0, 1000, 1000), [(-6, -5, -6, -5)]),
    ("only x leaves the band: no jump", 2, (0, 0, 1000, 1000), [(6, 0, 6, 0)]),
    ("only y leaves the band: no jump", 2, (0, 0, 1000, 1000), [(0, 6, 0, 6)]),
    ("centres truncate toward zero", 2, (-1001, -1001, 1000, 1000), [(6, 6, 6, 6)]),
    ("newest stored box first, at most smooth_history", 2, (0, 0, 1000, 1000),
     [(12, 0, 12, 0)] * 3),
    ("three stored boxes", 3, (0, 0, 1000, 1000), [(12, 0, 12, 0)] * 4),
]

# Each band's two weights in their last digit: edges whose blend lies on or
# just below an integer, so that a float step of either weight, up or down,
# moves one of them (the distance from the left and bottom moves, well
# inside the band).
WEIGHT_DIGIT_CASES = [
    ("the weights 0.3 and 0.7 bit for bit", 1, (0, 13, 1002, 1000), (-4, -10, 0, 15)),
    ("the weights 0.5 and 0.5 bit for bit", 2, (1, 3, 1000, 1000), (-4, -4, -4, 25)),
    ("the weights 0.7 and 0.3 bit for bit", 3, (0, 3, 1002, 1000), (-4, 10, 0, 32)),
    ("the weights 0.9 and 0.1 bit for bit", 4, (0, 17, 1001, 1000), (-4, -10, 0, 37)),
]
SMOOTH_CASES += [(name, 2, first, [move]) for name, _, first, move in WEIGHT_DIGIT_CASES]


def one_track(keep, first, moves, table=WEIGHTS):
    box, history = first, [first]
    landmarks = first  # the model moves the landmarks, not the blended box
    outs = []
    for move in moves:
        landmarks = tuple(e + m for e, m in zip(landmarks, move))
        box, history = smooth(landmarks, history, keep, table)
        outs.append(box)
    return outs


def check_weight_digits():
    """Every float step of a band's weights changes its case's answer."""
    for name, band, first, move in WEIGHT_DIGIT_CASES:
        want = one_track(2, first, [move])
        bound, a, b = WEIGHTS[band]
        for k in (1, 2):
            for to in (np.inf, -np.inf):
                row = [bound, f32(a), f32(b)]
                row[k] = np.nextafter(row[k], f32(to))
                table = list(WEIGHTS)
                table[band] = tuple(row)
                assert one_track(2, first, [move], table) != want, (name, k, to)


def track_smoothing():
    rows = []
    check_weight_digits()
    for name, keep, first, moves in SMOOTH_CASES:
        rows.append((name, keep, first, moves, one_track(keep, first, moves)))
    return rows


# ---- the associator's line fit ----

FITS = [
    ("frames 0 1 3", [0, 1, 3], [10.0, 12.5, 17.25]),
    ("frames 0 2 3 5", [0, 2, 3, 5], [100.1, 103.3, 104.2, 109.9]),
    ("six frames", [0, 1, 2, 4, 5, 7], [-3.3, -1.1, 0.7, 5.5, 8.25, 13.0]),
    # squares past 2^24: single and double sums of squares part
    ("frames far apart", [0, 3, 4099, 4101], [1.0, 1.37, 2.48, 4.33]),
]


def fit(ts, vs):
    n = len(ts)
    ts = [f32(t) for t in ts]
    vs = [f32(v) for v in vs]
    st, sv, stv, stt = f32(0), f32(0), f32(0), f32(0)
    for t, v in zip(ts, vs):
        st = f32(st + t)
        sv = f32(sv + v)
        stv = f32(stv + f32(t * v))
        stt = f32(f64(stt) + f64(t) * f64(t))
    fn = f32(n)
    mt, mv = f32(st / fn), f32(sv / fn)
    den = f32(f64(stt) - f64(mt) * f64(mt) * f64(fn))
    slope = f32(f32(stv - f32(mv * f32(mt * fn))) / den)
    intercept = f32(mv - f32(mt * slope))
    return slope, intercept


def c_box(b):
    return "{%d, %d, %d, %d}" % tuple(b)


def track_header():
    out = ["// Generated by tools/gen_face_rule_tables.py; do not edit.",
           "#pragma once", "#include <array>", "#include <cstdint>", "#include <vector>", "",
           "namespace track_rules {", "",
           "using Box = std::array<int32_t, 4>;  // left, top, right, bottom", "",
           "// A face found in frame 1 at first, its edges then moved by each move",
           "// (left, top, right, bottom): the reported box after each move.",
           "struct SmoothCase {", "    const char* name;", "    uint64_t smooth_history;",
           "    Box first;", "    std::vector<Box> moves;",
           "    std::vector<Box> want;", "};", "",
           "inline const std::vector<SmoothCase>& smooth_cases() {",
           "    static const std::vector<SmoothCase> all = {"]
    for name, keep, first, moves, outs in track_smoothing():
        out.append("            {%s, %d, %s," % (c_string(name), keep, c_box(first)))
        out.append("             {%s}," % ", ".join(c_box(m) for m in moves))
        out.append("             {%s}}," % ", ".join(c_box(b) for b in outs))
    out += ["    };", "    return all;", "}", "",
            "struct FitCase {", "    const char* name;", "    std::vector<float> ts, vs;",
            "    float slope, intercept;", "};", "",
            "inline const std::vector<FitCase>& fit_cases() {",
            "    static const std::vector<FitCase> all = {"]
    for name, ts, vs in FITS:
        slope, intercept = fit(ts, vs)
        out.append("            {%s, {%s}, {%s}, %s, %s}," % (
            c_string(name), ", ".join(c_float(t) for t in ts),
            ", ".join(c_float(v) for v in vs), c_float(slope), c_float(intercept)))
    out += ["    };", "    return all;", "}", "", "}  // namespace track_rules", ""]
    return "\n".join(out)


def main():
    with open(os.path.join(DETECT_TEST, "detector_rule_tables.h"), "w") as f:
        f.write(detector_header())
    with open(os.path.join(TRACK_TEST, "track_rule_tables.h"), "w") as f:
        f.write(track_header())


if __name__ == "__main__":
    main()
