#!/usr/bin/python3
"""Writes the model packs of the hand tests (a build step): the graphs
hand_model_gen dumped, as each hand driver's model stream, in file and
memory packs of the hand contexts' kinds.

    make_hand_test_packs.py --graphs DIR --out DIR [--key-file FILE]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from modelpack import Constants, Model, Pack  # noqa: E402
from modelpack import hand  # noqa: E402

GRID_ALIGN, GRID_ROW = 16, 6
RETINA_W, RETINA_H = 96, 64
GESTURE_SIDE, GESTURE_CLASSES = 16, 4
KP_SIDE, KP_MAP = 32, 8


def read(path):
    with open(path, "rb") as f:
        return f.read()


def packs(graphs):
    """(pack name, context kind, settings, model streams)."""
    g = lambda name: read(os.path.join(graphs, name + ".graph"))  # noqa: E731
    det = hand.detector_settings(0.3, 0.5)
    grid = lambda cs, adjust, graph="hand_grid_gray": hand.detmode_stream(  # noqa: E731
        g(graph), cs, adjust, GRID_ALIGN, GRID_ROW)
    kp = lambda graph: hand.keypoint_stream(g(graph), 1, KP_SIDE, KP_MAP)  # noqa: E731
    skele = lambda graph: hand.skele_stream(g(graph), 0, KP_SIDE, KP_MAP)  # noqa: E731
    return [
        ("hand_grid", "ctx/hand_detector", det, [grid(1, 0)]),
        ("hand_grid_cost", "ctx/hand_detector", det, [grid(1, 0, "hand_grid_cost")]),
        ("hand_grid_wide", "ctx/hand_detector", hand.detector_settings(3.0e38, -3.0e38),
         [grid(1, 0)]),
        ("hand_grid_adjust1", "ctx/hand_detector", det, [grid(1, 1)]),
        ("hand_grid_adjust2", "ctx/hand_detector", det, [grid(1, 2)]),
        ("hand_grid_bgr", "ctx/hand_detector", det, [grid(0, 0, "hand_grid_bgr")]),
        ("hand_grid_bad_align", "ctx/hand_detector", det,
         [hand.detmode_stream(g("hand_grid_gray"), 1, 0, 0, GRID_ROW)]),
        ("hand_grid_bad_row", "ctx/hand_detector", det,
         [hand.detmode_stream(g("hand_grid_gray"), 1, 0, GRID_ALIGN, 4)]),
        ("hand_grid_kind", "ctx/hand_detectorx", det, [grid(1, 0)]),
        ("hand_grid_model_kind", "ctx/hand_detector", det,
         [hand.keypoint_stream(g("hand_kp21"), 1, KP_SIDE, KP_MAP)]),
        ("hand_retina", "ctx/hand_detector", det,
         [hand.retina_stream(g("hand_retina"), 0, RETINA_W, RETINA_H)]),
        ("hand_gesture", "ctx/hand_gesture", b"",
         [hand.gesture_stream(g("hand_gesture"), 0, GESTURE_CLASSES, GESTURE_SIDE)]),
        ("hand_gesture_kind", "ctx/hand_keypoint", b"",
         [hand.gesture_stream(g("hand_gesture"), 0, GESTURE_CLASSES, GESTURE_SIDE)]),
        ("hand_kp21", "ctx/hand_keypoint", b"", [kp("hand_kp21")]),
        ("hand_kp6", "ctx/hand_keypoint", b"", [kp("hand_kp6")]),
        ("hand_kp5", "ctx/hand_keypoint", b"", [kp("hand_kp5")]),
        ("hand_kp_bad_map", "ctx/hand_keypoint", b"",
         [hand.keypoint_stream(g("hand_kp21"), 1, KP_SIDE, KP_SIDE + 1)]),
        ("hand_skele", "ctx/hand_keypoint/gesture", b"",
         [skele("hand_skele_right"), skele("hand_skele_left")]),
        ("hand_skele_one", "ctx/hand_keypoint/gesture", b"", [skele("hand_skele_right")]),
    ]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--graphs", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--key-file")
    args = ap.parse_args()
    c = Constants(args.key_file)
    os.makedirs(args.out, exist_ok=True)
    for name, kind, settings, streams in packs(args.graphs):
        pack = Pack(c, 1, kind, settings=settings)
        for i, plain in enumerate(streams):
            pack.add(Model(plain, name="%s%d.bin" % (name, i)))
        with open(os.path.join(args.out, name + ".mem"), "wb") as f:
            f.write(pack.memory())
        pack.write_files(os.path.join(args.out, name, "pack.cfg"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
