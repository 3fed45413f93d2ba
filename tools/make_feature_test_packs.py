#!/usr/bin/python3
"""Writes the model packs of the feature tests (a build step): the graphs
feature_model_gen dumped, as feature model streams, in file and memory packs;
the four-model packs take their landmark models from the SDK test packs.

    make_feature_test_packs.py --graphs DIR --drivers DIR --out DIR [--key-file FILE]
"""
import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from modelpack import Constants, Model, Pack, f32, i32, string, u32  # noqa: E402

# as feature_nets.h has them
SIDE, ROWS2, COLS2, LMK_SIDE = 16, 12, 16, 8
SLOPE, BIAS = 0.01, -2.0
THRESHOLDS = struct.pack("<5f", 0.5, 0.6, 0.7, 0.8, 0.9)
# tags of the test faces: 66 is a contour point, 80 and 81 the nostrils
CENTER = 66


def read(path):
    with open(path, "rb") as f:
        return f.read()


def spec(name, color_space=1, alignment=0, tag0=CENTER, tag1=CENTER, crop=1.5, mirror=0,
         height=SIDE, width=SIDE, kind3=False):
    """One input spec; tag1 and width only in kind 3."""
    out = string(name) + i32(color_space) + i32(alignment) + i32(tag0)
    if kind3:
        out += i32(tag1)
    out += f32(crop) + i32(mirror) + i32(height)
    if kind3:
        out += i32(width)
    return out


def feature(graph, specs, kind="feat/feature/2", description="feature", model_param=7,
            count=None, quantized=0):
    """kind 1-3: description, slope, bias, model_param (not kind 1),
    thresholds, the input count and specs, use_quantized_values, network."""
    out = string(kind) + string(description) + f32(SLOPE) + f32(BIAS)
    if kind != "feat/feature":
        out += i32(model_param)
    out += THRESHOLDS + i32(len(specs) if count is None else count)
    for s in specs:
        out += s
    return out + i32(quantized) + u32(0) + graph


def landmark_feature(graph, skip=0, color_space=1, alignment=1, size=LMK_SIDE,
                     landmark_input="lmk", image_input="img"):
    """kind 4: description, slope, bias, model_param, thresholds, landmark
    input, skip check, image input, colour space, alignment, side,
    use_quantized_values, network."""
    return (string("feat/feature/4") + string("landmark feature") + f32(SLOPE) + f32(BIAS) +
            i32(-3) + THRESHOLDS + string(landmark_input) + i32(skip) + string(image_input) +
            i32(color_space) + i32(alignment) + i32(size) + i32(0) + u32(0) + graph)


def packs(graphs, drivers):
    """(pack name, model streams)."""
    g = lambda name: read(os.path.join(graphs, name + ".graph"))  # noqa: E731
    d = lambda name: read(os.path.join(drivers, name + ".model"))  # noqa: E731
    gray = feature(g("feat_gray"), [spec("data")])
    k3 = lambda **kw: spec(kind3=True, **kw)  # noqa: E731
    landmarks = [d("rect_centroid"), d("fine_centroid"), d("fine_centroid")]
    return [
        ("feat_gray", [gray]),
        ("feat_quantized", [feature(g("feat_gray_q"), [spec("data")], quantized=1)]),
        ("feat_kind1", [feature(g("feat_gray"), [spec("data")], kind="feat/feature")]),
        ("feat_bgr", [feature(g("feat_bgr"), [spec("data", color_space=0)])]),
        ("feat_five", [feature(g("feat_gray"), [spec("data", alignment=1)])]),
        ("feat_two", [feature(g("feat_two"), [
            k3(name="data", alignment=1, tag0=80, tag1=81, crop=2.0),
            k3(name="data2", alignment=0, tag0=80, tag1=81, mirror=1, height=ROWS2,
               width=COLS2)], kind="feat/feature/3")]),
        ("feat_capture", [feature(g("feat_capture"), [spec("data")])]),
        ("feat_capture_mirror", [feature(g("feat_capture"), [spec("data", mirror=1)])]),
        ("feat_capture_five", [feature(g("feat_capture"), [spec("data", alignment=1)])]),
        # a 16 x 16 input holding a 12-wide face square, 2 rows down
        ("feat_capture_tall", [feature(g("feat_capture_tall"), [
            k3(name="data", height=SIDE, width=12)], kind="feat/feature/3")]),
        ("feat_lmk", [landmark_feature(g("feat_lmk"))]),
        ("feat_lmk_skip", [landmark_feature(g("feat_lmk"), skip=1)]),
        ("feat_flat", [feature(g("feat_flat"), [spec("data")])]),
        ("feat_four", [gray] + landmarks),
        ("feat_two_models", [gray, gray]),
        ("feat_three_models", [gray] * 3),
        # refused at load
        ("feat_kind5", [feature(g("feat_gray"), [spec("data")], kind="feat/feature/5")]),
        ("feat_bad_alignment", [feature(g("feat_gray"), [spec("data", alignment=2)])]),
        ("feat_bad_color_space", [feature(g("feat_gray"), [spec("data", color_space=2)])]),
        ("feat_negative_count", [feature(g("feat_gray"), [], count=-1)]),
        ("feat_missing_input", [feature(g("feat_gray"), [spec("nope")])]),
        ("feat_lmk_alignment0", [landmark_feature(g("feat_lmk"), alignment=0)]),
        ("feat_lmk_missing_input", [landmark_feature(g("feat_lmk"), landmark_input="nope")]),
        ("feat_no_feat", [feature(g("feat_pred"), [spec("data")])]),
    ]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--graphs", required=True)
    ap.add_argument("--drivers", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--key-file")
    args = ap.parse_args()
    c = Constants(args.key_file)
    os.makedirs(args.out, exist_ok=True)
    for name, streams in packs(args.graphs, args.drivers):
        pack = Pack(c, 1, "ctx/feature", settings=b"")
        for i, plain in enumerate(streams):
            pack.add(Model(plain, name="%s%d.bin" % (name, i)))
        with open(os.path.join(args.out, name + ".mem"), "wb") as f:
            f.write(pack.memory())
        pack.write_files(os.path.join(args.out, name, "pack.cfg"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
