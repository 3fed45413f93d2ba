#!/usr/bin/python3
"""Writes the raw image planes the SDK's example client reads (a build step;
nothing is committed), derived from sample photographs that Debian's
python3-skimage ships in skimage/data/.

    make_client_planes.py --out DIR

Photographs used: astronaut.png, chelsea.png, coffee.png and the stereo pair
motorcycle_left.png / motorcycle_right.png. Debian's copyright file of
python3-skimage (/usr/share/doc/python3-skimage/copyright) gives them, with
the rest of the package ("Files: *"), as Copyright 2009-2018 the
scikit-image team, License BSD-3-Clause; the same text goes into
DIR/SOURCES.txt.

Every plane is a dense row-major file of the element type its kind names;
DIR/planes.txt lists one a line: name kind height width channels file.
Kinds are the image descriptor's planes: bgr, gray, yuv (NV21), yuv2 (NV12),
depth (uint16), rggb (uint16, 4 channels), f32c3 (float32).
"""
import argparse
import os
import sys

import cv2
import numpy as np
import skimage

DATA = os.path.join(os.path.dirname(skimage.__file__), "data")
COPYRIGHT = "/usr/share/doc/python3-skimage/copyright"
PHOTOS = ["astronaut.png", "chelsea.png", "coffee.png", "motorcycle_left.png",
          "motorcycle_right.png"]


def bgr_of(name, max_side=320):
    """The photograph as BGR, scaled so that its longer side is at most
    max_side, with even height and width (for the 4:2:0 planes)."""
    img = cv2.imread(os.path.join(DATA, name), cv2.IMREAD_COLOR)
    if img is None:
        raise SystemExit("cannot read " + name)
    h, w = img.shape[:2]
    s = min(1.0, max_side / max(h, w))
    size = (int(w * s) // 2 * 2, int(h * s) // 2 * 2)
    return cv2.resize(img, size, interpolation=cv2.INTER_AREA)


def semi_planar(bgr, v_first):
    """4:2:0 semi-planar: the luma rows, then interleaved chroma pairs."""
    h, w = bgr.shape[:2]
    i420 = cv2.cvtColor(bgr, cv2.COLOR_BGR2YUV_I420).reshape(-1)
    y = i420[:h * w]
    u = i420[h * w:h * w + h * w // 4]
    v = i420[h * w + h * w // 4:]
    pairs = np.stack([v, u] if v_first else [u, v], axis=1).reshape(-1)
    return np.concatenate([y, pairs])


def rggb(bgr):
    """A 10-bit Bayer picture from the colours, as 4 channels (R, Gr, Gb, B)
    per 2 x 2 cell: (h / 2, w / 2, 4) uint16."""
    x = bgr.astype(np.uint16) * 4
    r, g, b = x[0::2, 0::2, 2], x[0::2, 1::2, 1], x[1::2, 1::2, 0]
    g2 = x[1::2, 0::2, 1]
    return np.stack([r, g, g2, b], axis=2)


def depth(left, right):
    """A 16-bit plane from the stereo pair: the absolute difference of their
    grays, scaled; a stand-in for depth, not a disparity."""
    gl = cv2.cvtColor(left, cv2.COLOR_BGR2GRAY).astype(np.int32)
    gr = cv2.cvtColor(right, cv2.COLOR_BGR2GRAY).astype(np.int32)
    return (np.abs(gl - gr) * 256).astype(np.uint16)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    rows = []

    def put(name, kind, array, height, width, channels):
        file = "%s.%s" % (name, kind)
        np.ascontiguousarray(array).tofile(os.path.join(args.out, file))
        rows.append("%s %s %d %d %d %s" % (name, kind, height, width, channels, file))

    for photo in PHOTOS[:3]:
        name = photo.split(".")[0]
        bgr = bgr_of(photo)
        h, w = bgr.shape[:2]
        put(name, "bgr", bgr, h, w, 3)
        put(name, "gray", cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY), h, w, 1)
        put(name, "yuv", semi_planar(bgr, True), h, w, 1)
        put(name, "yuv2", semi_planar(bgr, False), h, w, 1)
        put(name, "f32c3", bgr.astype(np.float32) / 255.0, h, w, 3)
    left, right = bgr_of(PHOTOS[3]), bgr_of(PHOTOS[4])
    h, w = left.shape[:2]
    right = cv2.resize(right, (w, h), interpolation=cv2.INTER_AREA)
    put("motorcycle", "bgr", left, h, w, 3)
    put("motorcycle", "depth", depth(left, right), h, w, 1)
    put("motorcycle", "rggb", rggb(left), h // 2, w // 2, 4)
    put("motorcycle_right", "bgr", right, h, w, 3)
    with open(os.path.join(args.out, "planes.txt"), "w") as f:
        f.write("\n".join(rows) + "\n")
    licence = ""
    if os.path.exists(COPYRIGHT):
        with open(COPYRIGHT) as f:
            licence = f.read()
    with open(os.path.join(args.out, "SOURCES.txt"), "w") as f:
        f.write("Derived from python3-skimage's skimage/data/: %s\n\n%s" %
                (", ".join(PHOTOS), licence))
    return 0


if __name__ == "__main__":
    sys.exit(main())
