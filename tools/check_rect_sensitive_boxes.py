#!/usr/bin/python3
"""Checks the boxes of the rect landmark driver's bit-exact test
(sdk/landmark/test/landmark_driver_test.cpp): for each box, which one-step
changes of the crop's constants 0.8333333 (x and y scale) and 0.08333335
(x and y offset) move a decoded grid point or a crop pixel, in a numpy
float32 model of the crop and decode arithmetic with OpenCV's warp over the
float inverse. Prints one line per box and the changes no box shows.

    check_rect_sensitive_boxes.py
"""
import cv2
import numpy as np

from gen_rotated_rect_table import F, box_transform, compose, inv
H, W = 180, 240
BOXES = [(40, 30, 140, 130, 0), (13, 27, 118, 101, 1), (55, 9, 170, 131, 2),
         (7, 44, 92, 150, 3), (101, 61, 187, 139, 0), (-20, -15, 61, 70, 0),
         (121, 3, 208, 120, 1), (140, -29, 236, 48, 1)]


def picture():
    img, s = np.zeros(H * W, np.uint8), 12345
    for i in range(H * W):
        s = (s * 1664525 + 1013904223) & 0xffffffff
        img[i] = s >> 24
    return img.reshape(H, W)


def outputs(img, e, box):
    t = tuple(F(F(112) * v) for v in compose(e, box_transform(*box)))
    a, b, c, d, ee, f = (float(v) for v in t)
    r = 1 / (a * ee - b * d)
    A, B, D, E = ee * r, -b * r, -d * r, a * r
    m = np.array([[F(A), F(B), F(-A * c - B * f)], [F(D), F(E), F(-D * c - E * f)]], np.float64)
    crop = cv2.warpAffine(img, m, (112, 112), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                          borderMode=cv2.BORDER_REPLICATE)
    M = inv(t)
    points = []
    for j in range(81):
        x = F(F(112) * F(F(0.25) + F(0.0625) * F(j % 9)))
        y = F(F(112) * F(F(0.25) + F(0.0625) * F(j // 9)))
        points.append((F(M[2] + F(F(M[0] * x) + F(M[1] * y))),
                       F(M[5] + F(F(M[3] * x) + F(M[4] * y)))))
    return crop, points


def main():
    img = picture()
    s, t = F(0.8333333), F(0.0833333507)
    up, down = (lambda v: np.nextafter(v, F(1))), (lambda v: np.nextafter(v, F(0)))
    base = (s, F(0), t, F(0), s, t)
    changes = {}
    for name, k, step in [("x scale", 0, up), ("x scale", 0, down), ("x offset", 2, up),
                          ("x offset", 2, down), ("y scale", 4, up), ("y scale", 4, down),
                          ("y offset", 5, up), ("y offset", 5, down)]:
        e = list(base)
        e[k] = step(e[k])
        changes["%s %s" % (name, "up" if step is up else "down")] = tuple(e)
    seen = set()
    for box in BOXES:
        crop0, points0 = outputs(img, base, box)
        shown = []
        for name, e in changes.items():
            crop, points = outputs(img, e, box)
            if points != points0 or (crop != crop0).any():
                shown.append(name + (" (pixels)" if (crop != crop0).any() else ""))
                seen.add(name)
        print(box, ", ".join(shown))
    print("not shown:", sorted(set(changes) - seen) or "none")


if __name__ == "__main__":
    main()
