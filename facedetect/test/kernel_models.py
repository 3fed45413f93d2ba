"""numpy models of the face-detect library's image kernels (resize modes 0-4,
gray conversions) and landmark geometry (pose, the 101- and 106-point layouts,
the rectangle adjustment by roll), each written from the rules alone, run
against the library's code through kernel_tool.

    kernel_models.py KERNEL_TOOL
"""
import math
import subprocess
import sys

import numpy as np

TOOL = sys.argv[1]
F32 = np.float32
failures = []
checks = [0]


def run(args, data):
    r = subprocess.run([TOOL] + [str(a) for a in args], input=data, capture_output=True)
    return r.returncode, r.stdout


def check(ok, what):
    checks[0] += 1
    if not ok:
        failures.append(what)
        print("FAILED:", what)


# --- gray

def gray_model(px, order):
    p = px.astype(np.uint32)
    r, g, b = {"bgr": (p[..., 2], p[..., 1], p[..., 0]), "rgb": (p[..., 0], p[..., 1], p[..., 2]),
               "rgba": (p[..., 0], p[..., 1], p[..., 2])}[order]
    return ((4899 * r + 9617 * g + 1868 * b + 8192) >> 14).astype(np.uint8)


# --- resize

def nearest_model(src, dr, dc):
    sr, sc = src.shape[:2]
    ys = [min(int(math.floor(y * (sr / dr))), sr - 1) for y in range(dr)]
    xs = [min(int(math.floor(x * (sc / dc))), sc - 1) for x in range(dc)]
    return src[np.ix_(ys, xs)]


def bilinear_taps(n_src, n_dst):
    scale = F32(n_src) / F32(n_dst)
    out = []
    for d in range(n_dst):
        f = F32(np.float64(d + 0.5) * np.float64(scale) - 0.5)  # one rounding: the fused multiply-add
        s = math.floor(f)
        if s < 0:
            s, frac = 0, F32(0)
        elif s + 1 < n_src:
            frac = F32(f - F32(s))
        else:
            s, frac = n_src - 2, F32(1)
        out.append((s, int(F32(frac) * F32(2048))))
    return out


def bilinear_model(src, dr, dc):
    src = src.astype(np.int64)
    xs = bilinear_taps(src.shape[1], dc)
    ys = bilinear_taps(src.shape[0], dr)
    xi = np.array([s for s, _ in xs])
    ax = np.array([a for _, a in xs]).reshape((1, dc) + (1,) * (src.ndim - 2))
    h = ax * src[:, xi + 1] + (2048 - ax) * src[:, xi]
    yi = np.array([s for s, _ in ys])
    ay = np.array([a for _, a in ys]).reshape((dr, 1) + (1,) * (src.ndim - 2))
    return ((ay * h[yi + 1] + (2048 - ay) * h[yi]) >> 22).astype(np.uint8)


def area_weights(n_src, n_dst):
    scale = n_src / n_dst
    table = []
    for j in range(n_dst):
        f1 = j * scale
        f2 = f1 + scale
        w = min(scale, n_src - f1)
        s1 = math.ceil(f1)
        s2 = min(math.floor(f2), n_src)
        row = []
        if s1 - f1 > 1e-3:
            row.append((s1 - 1, F32((s1 - f1) / w)))
        for s in range(s1, s2):
            row.append((s, F32(1.0 / w)))
        if s2 < n_src and f2 - s2 > 1e-3:
            row.append((s2, F32(min(f2 - s2, 1.0) / w)))
        table.append(row)
    return table


def area_model(src, dr, dc):
    sr, sc = src.shape[:2]
    bx, by = sc / dc, sr / dr
    ch = 1 if src.ndim == 2 else src.shape[2]
    s3 = src.reshape(sr, sc, ch)
    out = np.zeros((dr, dc, ch), np.uint8)
    if bx == int(bx) and by == int(by):
        bx, by = int(bx), int(by)
        for y in range(dr):
            for x in range(dc):
                blk = s3[y * by:min(y * by + by, sr), x * bx:min(x * bx + bx, sc)].astype(np.int64)
                n = blk.shape[0] * blk.shape[1]
                for c in range(ch):
                    t = int(blk[..., c].sum())
                    if bx == 2 and by == 2 and n == 4:
                        out[y, x, c] = (t + 2) >> 2
                    else:
                        out[y, x, c] = int(min(F32(255), F32(t) * (F32(1) / F32(n))))
        return out.reshape(src.shape[:0] + out.shape if src.ndim == 3 else out.shape[:2])
    xs, ys = area_weights(sc, dc), area_weights(sr, dr)
    for y in range(dr):
        for x in range(dc):
            for c in range(ch):
                total = F32(0)
                for syi, wy in ys[y]:
                    row = F32(0)
                    for sxi, wx in xs[x]:
                        row = F32(row + F32(wx * F32(s3[syi, sxi, c])))
                    total = F32(total + F32(wy * row))
                out[y, x, c] = int(min(max(total, F32(0)), F32(255)))
    return out if src.ndim == 3 else out[..., 0]


def cubic_coeffs(f):
    A = F32(-0.75)
    f1 = F32(f + F32(1))
    c0 = F32(F32(F32(F32(F32(A * f1) - F32(5 * A)) * f1) + F32(8 * A)) * f1) - F32(4 * A)
    c0 = F32(c0)
    c1 = F32(F32(F32(F32(F32(A + 2) * f) - F32(A + 3)) * f) * f) + F32(1)
    g = F32(F32(1) - f)
    c2 = F32(F32(F32(F32(F32(A + 2) * g) - F32(A + 3)) * g) * g) + F32(1)
    c3 = F32(F32(F32(F32(1) - c0) - c1) - c2)
    return [F32(c0), F32(c1), F32(c2), c3]


def lanczos_coeffs(f):
    if f < F32(2.0 ** -23):
        return [F32(1) if k == 3 else F32(0) for k in range(8)]
    v = []
    for k in range(8):
        d = float(f) + 3 - k
        v.append(1.0 if d == 0 else 4 * math.sin(math.pi * d) * math.sin(math.pi * d / 4) /
                 (math.pi * math.pi * d * d))
    s = sum(v)
    return [F32(x / s) for x in v]


def fixed(c):
    return int(np.clip(np.rint(np.float64(c) * 2048.0), -32768, 32767))


def general_taps(n_src, n_dst, mode):
    scale = n_src / n_dst
    out = []
    for d in range(n_dst):
        if mode == 2:
            s = math.floor(d * scale)
            f = F32((d + 1) - (s + 1) / scale)
            f = F32(0) if f <= 0 else F32(f - F32(math.floor(f)))
            out.append((s, [fixed(F32(1) - f), fixed(f)]))
        else:
            fx = F32((d + 0.5) * scale - 0.5)
            s = math.floor(fx)
            f = F32(fx - F32(s))
            if mode == 3:
                out.append((s - 1, [fixed(c) for c in cubic_coeffs(f)]))
            else:
                out.append((s - 3, [fixed(c) for c in lanczos_coeffs(f)]))
    return out


def general_model(src, dr, dc, mode):
    sr, sc = src.shape[:2]
    s = src.astype(np.int64)
    xs, ys = general_taps(sc, dc, mode), general_taps(sr, dr, mode)
    h = np.zeros((sr, dc) + src.shape[2:], np.int64)
    for x, (first, cs) in enumerate(xs):
        for k, c in enumerate(cs):
            h[:, x] += c * s[:, min(max(first + k, 0), sc - 1)]
    out = np.zeros((dr, dc) + src.shape[2:], np.int64)
    for y, (first, cs) in enumerate(ys):
        rows = [h[min(max(first + k, 0), sr - 1)] for k in range(len(cs))]
        if mode == 2:
            v = ((cs[0] * (rows[0] >> 4)) >> 16) + ((cs[1] * (rows[1] >> 4)) >> 16)
            out[y] = np.clip((v + 2) >> 2, 0, 255)
        else:
            acc = sum(c * r for c, r in zip(cs, rows))
            out[y] = np.clip((acc + (1 << 21)) >> 22, 0, 255)
    return out.astype(np.uint8)


def resize_model(src, dr, dc, mode):
    sr, sc = src.shape[:2]
    if mode == 0:
        return nearest_model(src, dr, dc)
    if mode == 1:
        return bilinear_model(src, dr, dc)
    if mode == 2 and sc / dc >= 1 and sr / dr >= 1:
        return area_model(src, dr, dc)
    return general_model(src, dr, dc, mode)


rng = np.random.default_rng(20261227)
SHAPES = [(4, 4, 2, 2), (2, 2, 4, 4), (720, 1280, 480, 853), (17, 33, 9, 16), (5, 7, 11, 35),
          (64, 48, 23, 17), (9, 9, 30, 30), (40, 64, 20, 32), (30, 20, 7, 3), (21, 13, 21, 13)]
for mode in range(5):
    for sr, sc, dr, dc in SHAPES:
        if mode != 1 and sr * sc > 5000:
            continue  # the slow models run on small frames
        for ch in (1, 3):
            src = rng.integers(0, 256, (sr, sc, ch), dtype=np.uint8)
            rc, out = run(["resize", mode, sr, sc, ch, dr, dc], src.tobytes())
            want = resize_model(src if ch == 3 else src[..., 0], dr, dc, mode)
            got = np.frombuffer(out, np.uint8).reshape(want.shape) if rc == 0 else None
            ok = got is not None and np.array_equal(got, want)
            if not ok and got is not None:
                bad = np.argwhere(got != want)[0]
                print("  first difference at", bad, "got", got[tuple(bad)], "want", want[tuple(bad)])
            check(ok, f"resize mode {mode} {sr}x{sc}x{ch} -> {dr}x{dc}")

for order, ch in (("bgr", 3), ("rgb", 3), ("rgba", 4)):
    for rows, cols in ((1, 1), (3, 17), (2, 33), (5, 100)):
        src = rng.integers(0, 256, (rows, cols, ch), dtype=np.uint8)
        rc, out = run(["gray", order, rows, cols], src.tobytes())
        check(rc == 0 and np.array_equal(np.frombuffer(out, np.uint8).reshape(rows, cols),
                                         gray_model(src, order)), f"gray {order} {rows}x{cols}")


# --- geometry

def clamp1(v):
    return max(-1.0, min(1.0, v))


def pose_model(p):
    A, B, C, D = p[0], p[9], p[35], p[64]
    roll = math.atan2(A[1] - B[1], B[0] - A[0])
    if roll < -math.pi:
        roll += 2 * math.pi
    v = B - A
    n = math.sqrt(v[0] ** 2 + v[1] ** 2 + 1e-7)
    a = float(v @ (C - A)) / n
    b = -float(v @ (C - B)) / n
    s = a + b + 1e-9
    yaw = math.asin(clamp1((a / s - 0.5) * 2 / 1.1)) if b <= a else -math.asin(clamp1((b / s - 0.5) * 2 / 1.1))
    M = (A + B) / 2
    d1 = float(np.linalg.norm(C - M))
    d2 = float(np.linalg.norm(D - C))
    s = d1 + d2 + 1e-9
    pp = math.asin(clamp1((d1 / s - 0.5) * 2 / 1.1)) if d2 <= d1 else -math.asin(clamp1((d2 / s - 0.5) * 2 / 1.1))
    return pp + 0.15707964, yaw, roll


def curve_c(a, b, c, d, t):
    c1 = (1.5 * (2 * b - c - 5 / 9 * a + 2 / 9 * d)).astype(F32).astype(np.float64)
    c2 = (1.5 * (2 * c - b - 5 / 9 * d + 2 / 9 * a)).astype(F32).astype(np.float64)
    u = 1 - t
    return u ** 3 * a + 3 * u * u * t * c1 + 3 * u * t * t * c2 + t ** 3 * d


def curve_q(a, m, b, t):
    c = (2 * m - (a + b) / 2).astype(F32).astype(np.float64)
    u = 1 - t
    return u * u * a + 2 * u * t * c + t * t * b


def model_106(p):
    C = lambda a, b, c, d, t: curve_c(p[a], p[b], p[c], p[d], t)
    o = [None] * 106
    o[0] = C(62, 65, 66, 67, -0.2)
    o[1] = p[62]
    for k, t in enumerate((0.2, 0.4, 0.6, 0.8)):
        o[2 + k] = C(62, 65, 66, 67, t)
        o[7 + k] = C(67, 68, 69, 70, t)
        o[12 + k] = C(70, 71, 72, 64, t)
    for k, t in enumerate((0.8, 0.6, 0.4, 0.2)):
        o[17 + k] = C(78, 79, 80, 64, t)
        o[22 + k] = C(75, 76, 77, 78, t)
        o[27 + k] = C(63, 73, 74, 75, t)
    o[6], o[11], o[16], o[21], o[26], o[31] = p[67], p[70], p[64], p[78], p[75], p[63]
    o[32] = C(63, 73, 74, 75, -0.2)
    o[33:37] = [p[18], p[22], p[20], p[24]]
    o[37] = p[19] + 0.4 * (p[24] - p[25])
    o[38] = p[26] + 0.4 * (p[30] - p[31])
    o[39:43] = [p[30], p[28], p[32], p[27]]
    E = (p[36] + p[37]) / 2 + 0.4 * (p[34] - p[35])
    o[43] = E
    o[44] = p[34] + 2 / 3 * (E - p[34])
    o[45] = p[34] + 1 / 3 * (E - p[34])
    o[46] = p[34]
    k1, k2 = np.array([1 / 6, 0.1]), np.array([1 / 6, 0.1])
    o[47] = p[42] + (p[40] - p[35]) * k1
    o[48] = p[42] + (p[35] - p[40]) * k1
    o[49] = p[35]
    o[50] = p[43] + (p[35] - p[41]) * k2
    o[51] = p[43] + (p[41] - p[35]) * k2
    o[52:67] = [p[i] for i in (1, 5, 7, 2, 8, 6, 10, 14, 16, 11, 17, 15, 23, 21, 25)]
    o[67] = p[19] + 0.4 * (p[25] - p[24])
    o[68] = p[26] + 0.4 * (p[31] - p[30])
    o[69:96] = [p[i] for i in (31, 29, 33, 3, 4, 0, 12, 13, 9, 36, 37, 38, 39, 40, 41,
                               44, 50, 48, 46, 49, 51, 45, 61, 60, 55, 59, 58)]
    M = (p[47] + p[54]) / 2
    o[96] = p[44] + 0.15 * (M - p[44])
    o[97:100] = [p[52], p[47], p[53]]
    o[100] = p[45] + 0.15 * (M - p[45])
    o[101:104] = [p[57], p[54], p[56]]
    o[104], o[105] = p[0], p[9]
    return np.array(o)


def model_101(p):
    C = lambda a, b, c, d, t: curve_c(p[a], p[b], p[c], p[d], t)
    Q = lambda a, m, b, t: curve_q(p[a], p[m], p[b], t)
    o = [None] * 101
    o[0] = p[62]
    o[1:19] = [p[i] for i in (65, 66, 67, 68, 69, 70, 71, 72, 64, 80, 79, 78, 77, 76, 75, 74, 73, 63)]
    o[19] = p[18]
    for k, t in enumerate((0.25, 0.5, 0.75)):
        o[20 + k] = C(18, 22, 20, 24, t)
        o[31 + k] = C(30, 28, 32, 27, t)
    for k, t in enumerate((0.75, 0.5, 0.25)):
        o[26 + k] = C(18, 23, 21, 25, t)
        o[35 + k] = C(31, 29, 33, 27, t)
    o[23:26] = [p[24], p[19], p[25]]
    o[29], o[30], o[34] = p[26], p[30], p[27]
    o[38], o[39] = p[31], p[1]
    o[40], o[41], o[42] = Q(1, 5, 3, 0.33), Q(1, 5, 3, 0.66), p[3]
    o[43], o[44], o[45] = Q(3, 7, 2, 0.33), Q(3, 7, 2, 0.66), p[2]
    o[46], o[47], o[48] = Q(2, 8, 4, 0.33), Q(2, 8, 4, 0.66), p[4]
    o[49], o[50], o[51] = Q(4, 6, 1, 0.33), Q(4, 6, 1, 0.66), p[10]
    o[52], o[53], o[54] = Q(10, 14, 12, 0.33), Q(10, 14, 12, 0.66), p[12]
    o[55], o[56], o[57] = Q(12, 16, 11, 0.33), Q(12, 16, 11, 0.66), p[11]
    o[58], o[59], o[60] = Q(11, 17, 13, 0.33), Q(11, 17, 13, 0.66), p[13]
    o[61], o[62] = Q(13, 15, 10, 0.33), Q(13, 15, 10, 0.66)
    o[63] = p[36]
    o[64] = (p[38] + p[36]) / 2 + 0.1 * (p[39] - p[38])
    o[65], o[66] = p[38], p[40]
    o[67] = p[42] + (p[40] - p[35]) * np.array([1 / 6, 0.1])
    o[68] = p[42] + (p[35] - p[40]) * np.array([1 / 3, 0.2])
    o[69] = p[43] + (p[35] - p[41]) * np.array([1 / 3, 0.2])
    o[70] = p[43] + (p[41] - p[35]) * np.array([1 / 6, 0.1])
    o[71], o[72] = p[41], p[39]
    o[73] = (p[39] + p[37]) / 2 + 0.1 * (p[38] - p[39])
    o[74] = p[37]
    o[75:87] = [p[i] for i in (44, 50, 48, 46, 49, 51, 45, 61, 60, 55, 59, 58)]
    M = (p[47] + p[54]) / 2
    o[87] = p[44] + 0.15 * (M - p[44])
    o[88:91] = [p[52], p[47], p[53]]
    o[91] = p[45] + 0.15 * (M - p[45])
    o[92:95] = [p[57], p[54], p[56]]
    o[95], o[96] = p[0], p[9]
    A = (p[36] + p[37]) / 2
    o[97] = A
    o[98] = (A + p[35]) / 2
    o[99], o[100] = p[34], p[35]
    return np.array(o)


# the curves' identities
a, b, c, d = (np.array(v, np.float64) for v in ((0, 0), (3, 5), (7, -2), (10, 1)))
check(np.allclose(curve_c(a, b, c, d, 1 / 3), b, atol=1e-5), "C at 1/3 is b")
check(np.allclose(curve_c(a, b, c, d, 2 / 3), c, atol=1e-5), "C at 2/3 is c")
check(np.allclose(curve_q(a, b, d, 0.5), b, atol=1e-5), "Q at 0.5 is m")
cq = 2 * b - (a + d) / 2
check(np.allclose(curve_q(a, b, d, 0.33), 0.4489 * a + 0.4422 * cq + 0.1089 * d, atol=1e-5), "Q at 0.33")
check(np.allclose(curve_q(a, b, d, 0.66), 0.1156 * a + 0.4488 * cq + 0.4356 * d, atol=1e-5), "Q at 0.66")

for trial in range(40):
    # a face-like spread: points about a centre, with a random head turn
    p = (rng.normal(0, 40, (81, 2)) + rng.uniform(100, 500, 2)).astype(F32)
    if trial % 4 == 0:
        p[9] = p[0] + (rng.uniform(-80, 80), rng.uniform(-80, 80))
    rc, out = run(["geometry"], p.tobytes())
    vals = np.frombuffer(out, F32)
    p64 = p.astype(np.float64)
    check(rc == 0 and np.allclose(vals[:3], pose_model(p64), rtol=1e-5, atol=1e-5),
          f"landmark_pose trial {trial}: {vals[:3]} vs {pose_model(p64)}")
    check(np.allclose(vals[3:205].reshape(101, 2), model_101(p64), rtol=1e-5, atol=1e-5),
          f"expand_to_101 trial {trial}")
    check(np.allclose(vals[205:].reshape(106, 2), model_106(p64), rtol=1e-5, atol=1e-5),
          f"expand_to_106 trial {trial}")


def roll_model(rect, a):
    a = F32(a)
    l, t, r, b = rect
    area = (r - l) * (b - t)
    L = F32(1.2) if area > 30000 else F32(1.08) if area < 7000 else F32(1.15)
    S = F32(0.7) if area > 30000 else F32(0.95) if area < 7000 else F32(0.85)
    one = F32(1)
    f = [one, one, one, one]
    if a < F32(-2.8):
        f[3] = L
    elif a < F32(-1.75):
        x = F32(F32(-a - F32(1.75)) / F32(11))
        f[2], f[3] = F32(L - x), F32(one + x)
    elif a == F32(-1.75):
        pass
    elif a < F32(-1.3):
        f[2] = L
    elif a == F32(-1.3):
        pass
    elif a <= F32(1.1):
        w = F32(F32(F32(1.1) - a) / F32(24))
        f[1], f[2] = F32(S + w), F32(one + w)
    elif a <= F32(1.5):
        v = F32(F32(a - F32(1.1)) / F32(4))
        f[0], f[1] = F32(S + v), F32(one - v)
    elif a <= F32(2.1):
        f[0] = S
    elif a < F32(2.8):
        u = F32(F32(a - F32(2.1)) / F32(8))
        f[0], f[3] = F32(one - u), F32(L - u)
    else:
        f[3] = L
    return [int(F32(k * F32(e))) for k, e in zip(f, rect)]


for rect in ((100, 200, 200, 300), (10, 10, 60, 60), (0, 0, 300, 300)):
    for a in (-3.0, -2.8, -2.0, -1.75, -1.5, -1.3, -1.0, 0.0, 1.1, 1.3, 1.5, 1.8, 2.1, 2.5, 2.8, 3.1):
        rc, out = run(["roll"] + list(rect) + [repr(a)], b"")
        got = [int(v) for v in out.split()]
        check(rc == 0 and got == roll_model(rect, a), f"roll {a} rect {rect}: {got} vs {roll_model(rect, a)}")
r0 = roll_model((100, 200, 200, 300), 0.0)
check(r0 == [100, int(F32(200) * F32(F32(0.85) + F32(1.1) / F32(24))), int(F32(200) * F32(1 + F32(1.1) / F32(24))), 300],
      "roll 0 at area 10000")

print(f"{checks[0]} checks, {len(failures)} failed")
sys.exit(1 if failures else 0)
