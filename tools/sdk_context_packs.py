"""The context packs of the SDK tests: configuration kinds and settings over
the driver models that make_sdk_test_packs.py wrote to OUT/drivers. Each
pack is written as a memory pack OUT/contexts/NAME.mem and as a file pack
OUT/contexts/NAME/pack.cfg."""
import os

from modelpack import Model, Pack, f32, i32

# name: (configuration kind, settings, driver models in pack order)
DETECTOR = "det_cell32"
# the tracking landmark model of the tracker packs
TRACKING = "sl_shape"
RECT_SCORE = "rs_shape"
CONTEXT_PACKS = {
    # "ctx/detector": i32 flags, f32 nms threshold
    "det_flags0": ("ctx/detector", i32(0) + f32(0.5), [DETECTOR, "rect_centroid"]),
    "det_flags1": ("ctx/detector", i32(1) + f32(0.5), [DETECTOR, "rs_both"]),
    "det_flags7": ("ctx/detector", i32(7) + f32(0.5), [DETECTOR, "rs_both", "sl_centroid"]),
    "det_flags6": ("ctx/detector", i32(6) + f32(0.5), [DETECTOR, "rect_centroid", "sl_centroid"]),
    "det_flags3": ("ctx/detector", i32(3) + f32(0.5), [DETECTOR, "rs_both", "sl_centroid"]),
    "det_flags1f": ("ctx/detector", i32(0x1F) + f32(0.5),
                    [DETECTOR, "rs_both", "sl_centroid", "sl_centroid", "sl_centroid"]),
    "det_flags10": ("ctx/detector", i32(0x10) + f32(0.5), [DETECTOR, "rect_centroid", "sl_centroid"]),
    "det_2pi": ("ctx/detector", i32(1) + f32(0.5), ["det_2pi", "rs_both"]),
    "det_bgr": ("ctx/detector", i32(1) + f32(0.5), ["det_bgr16", "rs_both"]),
    "det_cost": ("ctx/detector", i32(1) + f32(0.5), ["det_cost", "rs_both"]),
    "det_one_model": ("ctx/detector", i32(1) + f32(0.5), [DETECTOR]),
    "det_wrong_kind": ("ctx/detector", i32(1) + f32(0.5), [DETECTOR, "rect_centroid"]),
    "det_no_landmarks": ("ctx/detector", i32(1) + f32(0.5), [DETECTOR, "rs_score"]),
    "det_short_config": ("ctx/detector", i32(1), [DETECTOR, "rs_both"]),
    "det_unknown": ("ctx/detector/v3", i32(1) + f32(0.5), [DETECTOR, "rs_both"]),
    # "ctx/detector/v2": i32 code, f32 nms threshold
    "v2_code0": ("ctx/detector/v2", i32(0) + f32(0.5), [DETECTOR, "rs_both", "sl_centroid"]),
    "v2_code1": ("ctx/detector/v2", i32(1) + f32(0.5), [DETECTOR, "rs_both", "sl_centroid"]),
    "v2_code2": ("ctx/detector/v2", i32(2) + f32(0.5), [DETECTOR, "rs_both", "sl_centroid"]),
    "v2_code3": ("ctx/detector/v2", i32(3) + f32(0.5), [DETECTOR, "rs_both", "sl_centroid"]),
    "v2_code10": ("ctx/detector/v2", i32(10) + f32(0.5), [DETECTOR, "rs_both", "sl_centroid"]),
    "v2_code_neg": ("ctx/detector/v2", i32(-5) + f32(0.5), [DETECTOR, "rs_both"]),
    # "ctx/detector_rect": f32 nms threshold
    "rect": ("ctx/detector_rect", f32(0.5), [DETECTOR]),
    "rect_2pi": ("ctx/detector_rect", f32(0.5), ["det_2pi"]),
    "rect_wrong_kind": ("ctx/detector", f32(0.5), [DETECTOR]),
    # "ctx/twpdetector": f32 box expansion, f32 (unused); model 2 stands in
    # for the extend refiner
    "twp": ("ctx/twpdetector", f32(0.2) + f32(0.9),
            [DETECTOR, "rs_both", "rs_both", "rs_both", "rs_both", "sl_centroid"]),
    # the same contexts over the real refining stages
    "det_flags3_fine": ("ctx/detector", i32(3) + f32(0.5), [DETECTOR, "rs_both", "fine_centroid"]),
    "det_flags1f_real": ("ctx/detector", i32(0x1F) + f32(0.5),
                         [DETECTOR, "rs_both", "sl_centroid", "fine_centroid", "score"]),
    "det_flags10_score": ("ctx/detector", i32(0x10) + f32(0.5), [DETECTOR, "rect_centroid", "score"]),
    "v2_code1_ext": ("ctx/detector/v2", i32(1) + f32(0.5), [DETECTOR, "rs_both", "ext_centroid"]),
    "v2_code2_dense": ("ctx/detector/v2", i32(2) + f32(0.5), [DETECTOR, "rs_both", "dense266"]),
    "twp_ext": ("ctx/twpdetector", f32(0.2) + f32(0.9),
                [DETECTOR, "rs_both", "ext_centroid", "rs_both", "rs_both", "sl_centroid"]),
    # the landmark contexts
    "lmk": ("ctx/landmark", b"", ["rect_centroid", "fine_centroid", "fine_centroid"]),
    "lmk_two": ("ctx/landmark", b"", ["rect_centroid", "fine_centroid"]),
    "lmk_four": ("ctx/landmark", b"", ["rect_centroid"] + ["fine_centroid"] * 3),
    "lmk_wrong_kind": ("ctx/landmark", b"", ["rect_centroid", "sl_centroid", "fine_centroid"]),
    "lmk2_flags0": ("ctx/landmark/2", i32(0), ["rect_centroid"]),
    "lmk2_flags1": ("ctx/landmark/2", i32(1), ["rs_both"]),
    "lmk2_flags2": ("ctx/landmark/2", i32(2), ["rect_centroid"]),
    "lmk2_three": ("ctx/landmark/2", i32(1), ["rs_both"] * 3),
    "lmk2_short_config": ("ctx/landmark/2", b"", ["rs_both"]),
    "lmk_unknown": ("ctx/landmark/9", b"", ["rect_centroid"]),
    "rc": ("ctx/rc_lmk", b"", ["rc", "rc_bgr"]),
    "rc_wrong_kind": ("ctx/landmark", b"", ["rc"]),
    "refiner_fine": ("ctx/landmark_refiner", i32(0), ["fine_centroid"]),
    "refiner_score": ("ctx/landmark_refiner", i32(1), ["sl_centroid"]),
    "refiner_two": ("ctx/landmark_refiner", i32(0), ["fine_centroid", "fine_centroid"]),
    "refiner_v2": ("ctx/landmark_refiner/v2", b"", ["fine_centroid", "score"]),
    "refiner_v2_one": ("ctx/landmark_refiner/v2", b"", ["fine_centroid"]),
    "refiner_unknown": ("ctx/landmark_refiner/v9", b"", ["fine_centroid"]),
    "attribute": ("ctx/landmark_attribute", b"", ["ext_centroid"]),
    "attribute_plain": ("ctx/landmark_attribute", b"", ["ext_plain"]),
    # face detail: the kind is not read; bits 0, 3 and 8
    "face_detail": ("ctx/face_detail", i32(0x109), ["fd_points", "fd_eye257", "fd_contour"]),
    "face_detail_two": ("ctx/face_detail", i32(0x109), ["fd_points", "fd_eye257"]),
    "face_detail_wrong_kind": ("ctx/face_detail", i32(0x1), ["fd_wrong_kind"]),
    "twp_wrong_kind": ("ctx/detector", f32(0.2) + f32(0.9),
                       [DETECTOR, "rs_both", "rs_both", "rs_both", "rs_both", "sl_centroid"]),
    # "ctx/tracker/multidet": i32 flags, f32 nms threshold, f32 track
    # threshold, f32 detection threshold with bit 1
    "trk_flags3": ("ctx/tracker/multidet", i32(3) + f32(0.5) + f32(0.3) + f32(0.5),
                   [DETECTOR, RECT_SCORE, TRACKING]),
    "trk_flags1": ("ctx/tracker/multidet", i32(1) + f32(0.5) + f32(0.3),
                   [DETECTOR, "rect_shape", TRACKING]),
    "trk_flags0": ("ctx/tracker/multidet", i32(0) + f32(0.5) + f32(0.3),
                   [DETECTOR, "rect_shape", "fine_shape", "score_bright"]),
    "trk_flags0_wrong_kind": ("ctx/tracker/multidet", i32(0) + f32(0.5) + f32(0.5),
                              [DETECTOR, "rect_shape", TRACKING, TRACKING]),
    "trk_flags4": ("ctx/tracker/multidet", i32(4) + f32(0.5) + f32(0.5),
                   [DETECTOR, "rect_shape", TRACKING]),
    "trk_flags5": ("ctx/tracker/multidet", i32(5) + f32(0.5) + f32(0.3),
                   [DETECTOR, "rect_shape", "pose_shape"]),
    "trk_flags5_wrong_kind": ("ctx/tracker/multidet", i32(5) + f32(0.5) + f32(0.5),
                              [DETECTOR, "rect_shape", TRACKING]),
    "trk_flags3_fails": ("ctx/tracker/multidet", i32(3) + f32(0.5) + f32(0.3) + f32(0.5),
                         [DETECTOR, RECT_SCORE, "sl_fails"]),
    "trk_flags3_rect_fails": ("ctx/tracker/multidet", i32(3) + f32(0.5) + f32(0.3) + f32(0.5),
                              [DETECTOR, "rs_fails", TRACKING]),
    "trk_blank": ("ctx/tracker/multidet ", i32(3) + f32(0.5) + f32(0.3) + f32(0.5),
                  [DETECTOR, RECT_SCORE, TRACKING]),
    "trk_wrong_kind": ("ctx/tracker/multidet", i32(3) + f32(0.5) + f32(0.3) + f32(0.5),
                       [DETECTOR, "rect_centroid", TRACKING]),
    # "ctx/tracker/multidet/v2": i32 code, f32 nms, f32 track, f32 detection
    "trk_v2_code0": ("ctx/tracker/multidet/v2", i32(0) + f32(0.5) + f32(0.3) + f32(0.5),
                     [DETECTOR, RECT_SCORE, TRACKING]),
    "trk_v2_code101": ("ctx/tracker/multidet/v2", i32(101) + f32(0.5) + f32(0.3) + f32(0.5),
                       [DETECTOR, RECT_SCORE, "ext_shape"]),
    "trk_v2_code101_wrong_kind": ("ctx/tracker/multidet/v2",
                                  i32(101) + f32(0.5) + f32(0.3) + f32(0.5),
                                  [DETECTOR, RECT_SCORE, TRACKING]),
    "trk_v2_code2": ("ctx/tracker/multidet/v2", i32(2) + f32(0.5) + f32(0.3) + f32(0.5),
                     [DETECTOR, RECT_SCORE, "dense_shape"]),
    "trk_v2_code12": ("ctx/tracker/multidet/v2", i32(12) + f32(0.5) + f32(0.3) + f32(0.5),
                      [DETECTOR, RECT_SCORE, TRACKING]),
    "trk_v2_code3": ("ctx/tracker/multidet/v2", i32(3) + f32(0.5) + f32(0.3) + f32(0.5),
                     [DETECTOR, RECT_SCORE, TRACKING]),
    "trk_v2_code_neg": ("ctx/tracker/multidet/v2", i32(-5) + f32(0.5) + f32(0.3) + f32(0.5),
                        [DETECTOR, RECT_SCORE, TRACKING]),
    # "ctx/iou_tracker": f32 nms threshold, f32 detection threshold
    "trk_iou": ("ctx/iou_tracker", f32(0.5) + f32(0.5), [DETECTOR, RECT_SCORE, TRACKING]),
    "trk_iou_rect_fails": ("ctx/iou_tracker", f32(0.5) + f32(0.5), [DETECTOR, "rs_fails", TRACKING]),
    # the benchmarks' trackers: detector and tracking model of realistic cost
    "trk_cost": ("ctx/tracker/multidet", i32(3) + f32(0.5) + f32(0.3) + f32(0.5),
                 ["det_cost", RECT_SCORE, "sl_cost"]),
    "trk_iou_cost": ("ctx/iou_tracker", f32(0.5) + f32(0.5), ["det_cost", RECT_SCORE, "sl_cost"]),
}


def write_context_packs(c, out):
    drivers = os.path.join(out, "drivers")
    dest = os.path.join(out, "contexts")
    os.makedirs(dest, exist_ok=True)
    for name, (kind, settings, models) in sorted(CONTEXT_PACKS.items()):
        pack = Pack(c, 1, kind, settings=settings)
        for i, model in enumerate(models):
            with open(os.path.join(drivers, model + ".model"), "rb") as f:
                pack.add(Model(f.read(), name="m%d_%s.bin" % (i, model)))
        with open(os.path.join(dest, name + ".mem"), "wb") as f:
            f.write(pack.memory())
        pack.write_files(os.path.join(dest, name, "pack.cfg"))
