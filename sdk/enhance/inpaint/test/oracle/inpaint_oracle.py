#!/usr/bin/python3
"""Writes the glare pipeline's test fixtures and what python3-opencv (the
same OpenCV build) and numpy compute from them: face patch geometry, glare
blob screening, the SOR refinement and the region task. Arrays are .npy.

    inpaint_oracle.py OUTPUT_DIR
"""
import math
import os
import sys

import cv2
import numpy as np

f32 = np.float32
u8 = np.uint8
OUT = None


def save(name, arr):
    np.save(os.path.join(OUT, name + ".npy"), np.ascontiguousarray(arr))


def to_unit(m):
    """convertTo(CV_32F, 1 / 255)."""
    return m.astype(f32) * f32(1.0 / 255)


def to_u8(m):
    """convertTo(CV_8U): round half to even, saturate."""
    return np.clip(np.rint(m), 0, 255).astype(u8)


# ---- face patch geometry

# roll pair 1, roll pair 2, A, B, M1 pair, M2 pair, centre x, centre y pair
LAYOUTS = {
    106: (52, 55, 58, 61, 1, 31, 34, 41, 80, 81, 46, 78, 79),
    81: (20, 24, 65, 69, 1, 10, 33, 80, 55, 59, 63, 54, 58),
    71: (15, 12, 18, 21, 61, 47, 4, 8, 63, 66, 24, None, None),
}


def pair_angle(p, q):
    dx = f32(p[0] - q[0])
    dy = f32(p[1] - q[1])
    a = f32(cv2.fastAtan2(float(-dy), float(-dx)))
    if dy > 0:
        a = f32(a - f32(360))
    return a


def norm(a, b):
    d = (a - b).astype(f32)
    return f32(math.sqrt(float(d[0]) * float(d[0]) + float(d[1]) * float(d[1])))


def geometry(pts, rows, cols):
    n = len(pts)
    lay = LAYOUTS.get(n, LAYOUTS[81])
    roll = f32(0)
    if n in LAYOUTS:
        roll = f32((pair_angle(pts[lay[0]], pts[lay[1]]) +
                    pair_angle(pts[lay[2]], pts[lay[3]])) * f32(0.5))
        if abs(roll) < 10:
            roll = f32(0)
    if lay[11] is None:
        c = pts[lay[10]].copy()
    else:
        c = np.array([pts[lay[10]][0], f32(f32(pts[lay[11]][1] + pts[lay[12]][1]) / f32(2))], f32)
    a, b = pts[lay[4]], pts[lay[5]]
    m1 = ((pts[lay[6]] + pts[lay[7]]) * f32(0.5)).astype(f32)
    m2 = ((pts[lay[8]] + pts[lay[9]]) * f32(0.5)).astype(f32)
    W, H, dA, dB = norm(a, b), norm(m1, m2), norm(a, c), norm(b, c)
    shift = 0.1 * (1.4 * float(W))
    alpha = f32(f32(roll / f32(180)) * f32(math.pi))
    ux, uy = math.cos(float(alpha)), math.sin(float(alpha))
    if float(dA) > 1.3 * float(dB):
        c = np.array([float(c[0]) - shift * ux, float(c[1]) - shift * uy], f32)
    elif float(dB) > 1.3 * float(dA):
        c = np.array([float(c[0]) + shift * ux, float(c[1]) + shift * uy], f32)
    cw, ch = int(1.4 * float(W)), int(1.5 * float(H))
    r1 = cv2.getRotationMatrix2D((float(cw // 2), float(ch // 2)), float(-roll), 1.0)
    cs, sn = abs(r1[0, 0]), abs(r1[0, 1])
    hh, ww = int(ch * cs + cw * sn), int(cw * cs + ch * sn)
    y0, y1 = int(f32(c[1] - f32(hh // 2))), int(f32(c[1] + f32(hh // 2)))
    x0, x1 = int(f32(c[0] - f32(ww // 2))), int(f32(c[0] + f32(ww // 2)))
    h, w = y1 - y0, x1 - x0
    sx, sy = max(x0, 0), max(y0, 0)
    src = (sx, sy, min(cols, x1) - sx, min(rows, y1) - sy)
    dx, dy = (-x0 if x0 <= 0 else 0), (-y0 if y0 <= 0 else 0)
    dst = (dx, dy, w - dx - max(x1 - cols, 0), h - dy - max(y1 - rows, 0))
    return dict(roll=roll, c=c, cw=cw, ch=ch, x0=x0, y0=y0, w=w, h=h, src=src, dst=dst)


def roi(m, r):
    x, y, w, h = r
    return m[y:y + h, x:x + w]


def warp_pair(picture, mask, src, dst, angle):
    """picture (cubic) and mask (nearest) rotated by angle about the centre
    of src (w, h) and moved onto the centre of dst."""
    r = cv2.getRotationMatrix2D((float(src[0] // 2), float(src[1] // 2)), float(angle), 1.0)
    r[0, 2] += float(f32(dst[0] // 2) - f32(src[0] // 2))
    r[1, 2] += float(f32(dst[1] // 2) - f32(src[1] // 2))
    out = [cv2.warpAffine(m, r, dst, flags=f, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
           for m, f in ((picture, cv2.INTER_CUBIC), (mask, cv2.INTER_NEAREST))]
    return out[0], out[1]


def cut_patch(image, g):
    box = np.zeros((g["h"], g["w"], 3), u8)
    validity = np.zeros_like(box)
    roi(box, g["dst"])[...] = roi(image, g["src"])
    roi(validity, g["dst"])[...] = 255
    patch, warped = warp_pair(box, validity, (g["w"], g["h"]), (g["cw"], g["ch"]), g["roll"])
    eroded = cv2.erode(warped, cv2.getStructuringElement(cv2.MORPH_RECT, (21, 21)),
                       anchor=(-1, -1), iterations=1, borderType=cv2.BORDER_CONSTANT,
                       borderValue=0)
    return box, validity, patch, warped, eroded


def back_into_box(g, patch, eroded):
    return warp_pair(patch, eroded, (g["cw"], g["ch"]), (g["w"], g["h"]), -g["roll"])


def face_points(n, rng, cx, cy, angles, c_shift=0.0):
    """n points around (cx, cy) with the layout's points placed: A and B 160
    apart, M1 and M2 100 apart, the roll pairs at the two angles."""
    lay = LAYOUTS.get(n, LAYOUTS[81])
    pts = (rng.uniform(-60, 60, (n, 2)) + (cx, cy)).astype(f32)
    pts[lay[4]] = (cx - 80, cy)
    pts[lay[5]] = (cx + 80, cy)
    pts[lay[6]] = pts[lay[7]] = (cx + 0.25, cy - 50)
    pts[lay[8]] = pts[lay[9]] = (cx + 0.25, cy + 50)
    pts[lay[10]] = (cx + c_shift, cy)
    if lay[11] is not None:
        pts[lay[11]][1] = cy
        pts[lay[12]][1] = cy
    for k, theta in enumerate(angles):
        p = np.array([cx - 30 + 7 * k, cy - 20 - 3 * k], f32)
        t = math.radians(theta)
        pts[lay[2 * k]] = p
        pts[lay[2 * k + 1]] = p + f32(20) * np.array([math.cos(t), math.sin(t)], f32)
    return pts


def geometry_cases():
    rng = np.random.default_rng(63)
    image = cv2.GaussianBlur(rng.integers(0, 256, (360, 480, 3), dtype=u8), (5, 5), 0)
    save("geo_image", image)
    cases = [
        ("geo106", 106, 240, 180, (5, 8), 0.0),
        ("geo81", 81, 250, 170, (20, 30), 0.0),
        ("geo71", 71, 230, 190, (-15, -25), 0.0),
        ("geo81_left", 81, 40, 180, (0, 0), 0.0),
        ("geo90", 90, 240, 180, (40, 50), 0.0),
        ("geo81_shift", 81, 240, 180, (0, 0), 40.0),
    ]
    for name, n, cx, cy, angles, c_shift in cases:
        pts = face_points(n, rng, cx, cy, angles, c_shift)
        g = geometry(pts, image.shape[0], image.shape[1])
        box, validity, patch, warped, eroded = cut_patch(image, g)
        bp, bm = back_into_box(g, patch, eroded)
        save(name + "_points", pts)
        save(name + "_geom", np.array([g["roll"], g["c"][0], g["c"][1], g["cw"], g["ch"], g["x0"],
                                       g["y0"], g["w"], g["h"]] + list(g["src"]) + list(g["dst"]),
                                      np.float64))
        for k, v in (("box", box), ("validity", validity), ("patch", patch), ("warped", warped),
                     ("eroded", eroded), ("back_patch", bp), ("back_mask", bm)):
            save(name + "_" + k, v)


# ---- SOR refinement

def refinement_box(mask):
    rows, cols = mask.shape
    ys, xs = np.nonzero(mask == 255)
    r0, r1 = (ys.min(), ys.max()) if len(ys) else (rows, 0)
    c0, c1 = (xs.min(), xs.max()) if len(xs) else (cols, 0)

    def side(lo, hi, n):
        pad = max(int((hi - lo + 1) / 4), 10)
        return max(lo - pad, 0), min(hi + 1 + pad, n)
    x0, x1 = side(int(c0), int(c1), cols)
    y0, y1 = side(int(r0), int(r1), rows)
    if x1 - x0 < 1 or y1 - y0 < 1:
        return (0, 0, 0, 0)
    return (x0, y0, x1 - x0, y1 - y0)


def omega(rows, cols):
    return f32(1.93) / (f32(math.pi) / np.sqrt(f32(rows) * f32(cols)) + f32(1))


def refine(pred, mask):
    """pred edited in place; the box."""
    box = refinement_box(mask)
    x, y, w, h = box
    if w == 0:
        return box
    rows, cols = mask.shape
    pr = pred[y:y + h, x:x + w]
    mr = mask[y:y + h, x:x + w]
    p = pr.astype(f32)
    gx = np.zeros_like(p)
    gy = np.zeros_like(p)
    gx[:, :-1] = p[:, 1:] - p[:, :-1]
    gy[:-1] = p[1:] - p[:-1]
    k = min(rows, cols)
    k = k // 50 if k < 300 else 6
    k = max(k, 3)
    el = cv2.getStructuringElement(cv2.MORPH_RECT, (2 * k + 1, 2 * k + 1), (k, k))
    # the morphology of a region of interest sees the pixels around it
    er = cv2.erode(mask, el, anchor=(-1, -1), iterations=1,
                   borderType=cv2.BORDER_CONSTANT)[y:y + h, x:x + w]
    di = cv2.dilate(mask, el, anchor=(-1, -1), iterations=1,
                    borderType=cv2.BORDER_CONSTANT)[y:y + h, x:x + w]
    band = cv2.add(cv2.subtract(mr, er), cv2.subtract(di, mr))
    ks = 2 * int(1.5 * k) + 1
    band = to_unit(cv2.GaussianBlur(band, (ks, ks), 0, borderType=cv2.BORDER_REFLECT_101))
    rest = f32(1) - band
    out = []
    for g in (gx, gy):
        raw = g.copy()
        bil = cv2.bilateralFilter(raw, 7, 18, 12, borderType=cv2.BORDER_REFLECT_101)
        out.append(cv2.blendLinear(bil, raw, band, rest))
    gx, gy = out
    gy[-1] = 0
    gx[:, -1] = 0
    up = np.zeros_like(gy)
    up[1:] = gy[:-1]
    left = np.zeros_like(gx)
    left[:, 1:] = gx[:, :-1]
    m = mr == 255
    div = np.where(m[..., None], ((up + left) - gx) - gy, f32(0)).astype(f32)
    u = pr.astype(f32)
    om = omega(h, w)
    keep, step = f32(1) - om, om / f32(4)
    rr, cc = np.indices((h, w))
    for _ in range(12):
        for parity in (0, 1):
            sel = (m & (((rr + cc) & 1) == parity))[..., None]
            lf = np.concatenate([u[:, :1], u[:, :-1]], 1)
            rt = np.concatenate([u[:, 1:], u[:, -1:]], 1)
            ab = np.concatenate([u[:1], u[:-1]], 0)
            be = np.concatenate([u[1:], u[-1:]], 0)
            new = keep * u + step * ((((lf + ab) + be) + rt) + div)
            u = np.where(sel, new, u).astype(f32)
    pr[...] = np.clip(u, 0, 255).astype(u8)
    return box


def smooth_picture(rng, rows, cols, k=9):
    return cv2.GaussianBlur(rng.integers(0, 256, (rows, cols, 3), dtype=u8), (k, k), 0)


def sor_cases():
    rng = np.random.default_rng(113)
    pred = smooth_picture(rng, 256, 256, 5)
    masks = {}
    m = np.zeros((256, 256), u8)
    m[128, 128] = 255
    masks["sor_pixel"] = m
    m = np.zeros((256, 256), u8)
    cv2.ellipse(m, (5, 100), (20, 30), 0, 0, 360, 255, -1)
    masks["sor_left"] = m
    m = np.zeros((256, 256), u8)
    cv2.ellipse(m, (140, 120), (40, 25), 20, 0, 360, 255, -1)
    masks["sor_blob"] = m
    save("sor_pred", pred)
    for name, mask in masks.items():
        out = pred.copy()
        box = refine(out, mask)
        save(name + "_mask", mask)
        save(name + "_out", out)
        save(name + "_box", np.array(list(box) + [omega(box[3], box[2])], np.float64))


# ---- glass regions and glare blobs

def filter_regions(mask, cleaned, min_area):
    contours, _ = cv2.findContours(mask, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_NONE)
    regions = []
    for c in contours:
        x, y, w, h = cv2.boundingRect(c)
        if cv2.contourArea(c) < min_area:
            cleaned[y:y + h, x:x + w] = 0
            continue
        xx, yy = max(x, 0), max(y, 0)
        regions.append((xx, yy, min(mask.shape[1], x + w) - xx, min(mask.shape[0], y + h) - yy))
    return regions


def fails_transparency(blob, tr):
    vals = sorted(tr[blob != 0].tolist(), reverse=True)
    k = int(f32(len(vals)) * f32(0.3))
    if k < 1:
        return False
    s = f32(0)
    for v in vals[:k]:
        s = f32(s + f32(v))
    mean = f32(s / f32(k))
    return bool(mean > f32(175.95) or mean < f32(2.55))


def fails_saturation(blob, patch):
    ch = [cv2.threshold(c, 245, 255, cv2.THRESH_BINARY)[1] for c in cv2.split(patch)]
    bright = cv2.bitwise_and(cv2.bitwise_and(ch[0], ch[1]), ch[2])
    bright = cv2.multiply(bright, to_u8(blob.astype(np.float64) / 255))
    return float(bright.sum(dtype=np.float64)) > 0.6 * float(blob.sum(dtype=np.float64))


def screen(patch, rect, glare, tr):
    pr, gr, trr = roi(patch, rect), roi(glare, rect), roi(tr, rect)
    cand = gr.copy()
    blobs = filter_regions(gr, cand, 100)
    excl = np.zeros_like(cand)
    kept = False
    for b in blobs:
        blob = np.zeros_like(cand)
        roi(blob, b)[...] = roi(cand, b)
        if fails_transparency(blob, trr) or fails_saturation(blob, pr):
            roi(excl, b)[...] = roi(cand, b)
            roi(cand, b)[...] = 0
        else:
            kept = True
    return (cand, excl) if kept else None


def screening_case():
    rng = np.random.default_rng(111)
    patch = smooth_picture(rng, 200, 300)
    glass = np.zeros((200, 300), u8)
    cv2.ellipse(glass, (80, 100), (60, 45), 0, 0, 360, 255, -1)
    cv2.ellipse(glass, (220, 100), (55, 45), 0, 0, 360, 255, -1)
    cv2.circle(glass, (150, 180), 10, 255, -1)
    glare = np.zeros_like(glass)
    tr = np.full_like(glass, 100)
    cv2.circle(glare, (100, 125), 8, 255, -1)   # kept
    cv2.circle(glare, (110, 85), 8, 255, -1)    # opaque lens: excluded
    cv2.circle(tr, (110, 85), 10, 200, -1)
    cv2.circle(glare, (80, 140), 3, 255, -1)    # below area 100
    cv2.line(glare, (40, 70), (70, 120), 255, 5)  # excluded, its box holds the next
    cv2.line(tr, (40, 70), (70, 120), 200, 9)
    cv2.circle(glare, (62, 78), 6, 255, -1)
    cv2.circle(glare, (220, 100), 9, 255, -1)   # saturated: excluded
    cv2.circle(patch, (220, 100), 9, (250, 250, 250), -1)
    cv2.circle(glare, (245, 75), 8, 255, -1)    # clear lens: excluded
    cv2.circle(tr, (245, 75), 10, 1, -1)
    cleaned = glass.copy()
    regions = filter_regions(glass, cleaned, 2500)
    for name, v in (("patch", patch), ("glass", glass), ("glare", glare), ("tr", tr),
                    ("cleaned", cleaned)):
        save("scr_" + name, v)
    save("scr_regions", np.array(regions, np.int32).reshape(-1, 4))
    for i, r in enumerate(regions):
        got = screen(patch, r, glare, tr)
        save("scr_%d_kept" % i, np.array([got is not None], np.int32))
        if got is not None:
            save("scr_%d_cand" % i, got[0])
            save("scr_%d_excl" % i, got[1])


# ---- the region task

def contour_polygon(points):
    canvas = np.zeros((256, 256), u8)
    n = len(points)
    for k in range(n):
        a, b = points[k], points[(k + 1) % n]
        cv2.line(canvas, (int(a[0]), int(a[1])), (int(b[0]), int(b[1])), 255, 1, cv2.LINE_8, 0)
    for r in range(256):
        nz = np.nonzero(canvas[r])[0]
        if len(nz):
            canvas[r, nz[0]:nz[-1]] = 255
    return canvas


def sharpen(p):
    h, w = p.shape[:2]
    blur = cv2.resize(p, (int(w * 0.5), int(h * 0.5)), interpolation=cv2.INTER_LINEAR)
    blur = cv2.GaussianBlur(blur, (25, 25), 0, borderType=cv2.BORDER_REFLECT_101)
    blur = cv2.resize(blur, (w, h), interpolation=cv2.INTER_LINEAR)
    v = p.astype(f32)
    r = (v + f32(0.2) * (v - blur.astype(f32))) + f32(0.5)
    return np.clip(r.astype(np.int32), 0, 255).astype(u8)


def blur13(m):
    return cv2.GaussianBlur(m, (13, 13), 0, borderType=cv2.BORDER_REFLECT_101)


def inpaint_region(patch, cand, glass, excl, pred, contour, score):
    """(output, discriminator asked)."""
    h, w = patch.shape[:2]
    b = cv2.resize(cand, (256, 256), interpolation=cv2.INTER_NEAREST)
    bc = b.copy()
    d = cv2.resize(b, (w, h), interpolation=cv2.INTER_LINEAR)
    d = cv2.dilate(d, cv2.getStructuringElement(cv2.MORPH_RECT, (21, 21)), anchor=(-1, -1),
                   iterations=1, borderType=cv2.BORDER_CONSTANT)
    e = to_unit(blur13(d))
    fw = to_unit(blur13(glass))
    hw = to_unit(cv2.cvtColor(excl, cv2.COLOR_GRAY2BGR))
    hbar = f32(1) - hw
    p256 = to_u8(pred * f32(255))
    if cv2.countNonZero(bc):
        refine(p256, bc)
    pts = contour[:254].reshape(127, 2) * f32(256)
    pts = np.where(pts > 0, pts, f32(0))
    pts = np.rint(pts).astype(np.int32)
    polygon = contour_polygon(pts)
    overlap = cv2.bitwise_and(bc, polygon)
    asked = False
    if float(overlap.sum(dtype=np.float64)) < 0.2 * float(polygon.sum(dtype=np.float64)):
        accepted = True
    else:
        asked = True
        accepted = f32(score) >= f32(0.3)
    if not accepted:
        return patch.copy(), asked
    p = cv2.resize(p256, (w, h), interpolation=cv2.INTER_LANCZOS4)
    o = patch.astype(f32)
    p = p.astype(f32)
    wc = cv2.merge([e, e, e])
    g3 = cv2.merge([fw, fw, fw])
    s = np.sqrt(f32(h) * f32(w) / f32(65536))
    if s > 2:
        p = p * wc + o * (f32(1) - wc)
    else:
        p = sharpen(to_u8(p)).astype(f32)
        p = p * hbar + o * hw
    p = p * g3 + o * (f32(1) - g3)
    return to_u8(p), asked


def square_contour(x0, y0, x1, y1):
    """127 points around the square, in 256 x 256 units / 256, and two more."""
    pts = []
    per = 127
    for k in range(per):
        t = 4.0 * k / per
        side, f = int(t), t - int(t)
        if side == 0:
            pts.append((x0 + f * (x1 - x0), y0))
        elif side == 1:
            pts.append((x1, y0 + f * (y1 - y0)))
        elif side == 2:
            pts.append((x1 - f * (x1 - x0), y1))
        else:
            pts.append((x0, y1 - f * (y1 - y0)))
    pts += [(0.5, 0.5), (0.25, 0.75)]
    return (np.array(pts, np.float64) / 256).astype(f32).reshape(-1)


def region_cases():
    rng = np.random.default_rng(112)
    pred = np.empty((256, 256, 3), f32)
    pred[...] = (0.25, 0.5, 0.75)
    save("reg_pred", pred)
    contour = square_contour(100, 100, 160, 160)
    save("reg_contour", contour)
    # (name, side, candidate rows in 256 units, discriminator score)
    cases = [("reg400_10", 400, 6, 0.0), ("reg400_30_low", 400, 18, 0.29),
             ("reg400_30", 400, 18, 0.3), ("reg600_10", 600, 6, 0.0)]
    for name, side, cand_rows, score in cases:
        sc = side / 256.0
        patch = smooth_picture(rng, side, side)
        cand = np.zeros((side, side), u8)
        cand[int(100 * sc):int((100 + cand_rows) * sc), int(100 * sc):int(160 * sc)] = 255
        glass = np.zeros((side, side), u8)
        cv2.ellipse(glass, (side // 2, side // 2), (side // 3, side // 4), 0, 0, 360, 255, -1)
        excl = np.zeros((side, side), u8)
        cv2.circle(excl, (side // 3, side // 3), side // 20, 255, -1)
        out, asked = inpaint_region(patch, cand, glass, excl, pred, contour, score)
        for k, v in (("patch", patch), ("cand", cand), ("glass", glass), ("excl", excl),
                     ("out", out)):
            save(name + "_" + k, v)
        save(name + "_meta", np.array([score, float(asked)], np.float64))


def main():
    global OUT
    OUT = sys.argv[1]
    os.makedirs(OUT, exist_ok=True)
    geometry_cases()
    sor_cases()
    screening_case()
    region_cases()
    return 0


if __name__ == "__main__":
    sys.exit(main())
