"""The attribute and gaze streams and packs of the SDK tests, over the graphs
sdk_model_gen wrote: driver models to OUT/drivers/NAME.model, packs to
OUT/contexts/NAME.mem and OUT/contexts/NAME/pack.cfg."""
import os

from modelpack import Model, Pack, f32, i32, model_stream, u32


def age_gender(graph, kind="attr/age_gender"):
    return model_stream(kind, "age gender", b"", graph)


def blurness(graph, kind="attr/blurness", input_size=56, alignment=0, color_space=0):
    """"/2" reads its side after the network, "/3" and "/4" also the
    alignment and colour space."""
    trailing = b""
    if kind != "attr/blurness":
        trailing = i32(input_size)
    if kind in ("attr/blurness/3", "attr/blurness/4"):
        trailing += i32(alignment) + i32(color_space)
    return model_stream(kind, "blurness", b"", graph, trailing)


def minority(graph, input_size=64, crop_mode=0):
    return model_stream("attr/minority", "minority", i32(input_size) + i32(crop_mode), graph)


def quality(graph, input_size=48, alignment=0):
    return model_stream("attr/quality", "quality", i32(input_size) + i32(alignment), graph)


def pose(graph, kind="attr/pose", color_space=1, alignment=0, crop_scale=1.1, input_size=65):
    trailing = b""
    if kind == "attr/pose/2":
        trailing = i32(color_space) + i32(alignment) + f32(crop_scale) + i32(input_size)
    return model_stream(kind, "pose", b"", graph, trailing)


def attribute_models(g):
    """(name, plaintext) of the attribute driver streams."""
    return [
        ("ag1", age_gender(g("attr_ag"))),
        ("ag2", age_gender(g("attr_ag"), kind="attr/age_gender/2")),
        ("ag_tie", age_gender(g("attr_ag_tie"))),
        ("ag3", age_gender(g("attr_ag"), kind="attr/age_gender/3")),
        ("ag_no_gender", age_gender(g("attr_ag_no_gender"))),
        ("ag_cost", age_gender(g("attr_ag_cost"))),
        ("blur1", blurness(g("attr_mean"))),
        ("blur2", blurness(g("attr_mean"), kind="attr/blurness/2", input_size=40)),
        ("blur3_a1", blurness(g("attr_mean"), kind="attr/blurness/3", input_size=48, alignment=1)),
        ("blur4_a2_gray", blurness(g("attr_mean"), kind="attr/blurness/4", input_size=32,
                                   alignment=2, color_space=1)),
        ("blur3_a3", blurness(g("attr_mean"), kind="attr/blurness/3", input_size=48, alignment=3)),
        ("blur5", blurness(g("attr_mean"), kind="attr/blurness/5")),
        ("blur_no_pred", blurness(g("attr_ag"))),
        ("eye", model_stream("attr/eye_status", "eye status", b"", g("attr_eye"))),
        ("eye_tie", model_stream("attr/eye_status", "eye tie", b"", g("attr_eye_tie"))),
        ("minority0", minority(g("attr_pred2"), crop_mode=0)),
        ("minority1", minority(g("attr_pred2"), input_size=40, crop_mode=1)),
        ("minority_small", minority(g("attr_pred2"), input_size=16)),
        ("mouth", model_stream("attr/mouth_status", "mouth status", b"", g("attr_mouth"))),
        ("pose1", pose(g("attr_pose"))),
        ("pose2_bgr", pose(g("attr_pose"), kind="attr/pose/2", color_space=0, alignment=1,
                           crop_scale=1.25, input_size=48)),
        ("pose2_a2", pose(g("attr_pose"), kind="attr/pose/2", alignment=2)),
        ("quality", quality(g("attr_pred2_img"))),
        ("quality_a1", quality(g("attr_pred2_img"), alignment=1)),
        ("quality_no_img", quality(g("attr_pred2"))),
        # gaze streams: the network section only
        ("gaze_gray", u32(0) + g("gaze_gray")),
        ("gaze_bgr", u32(0) + g("gaze_bgr")),
        ("gaze_no_headpose", u32(0) + g("gaze_no_headpose")),
    ]


def gaze_config(height=6, width=8, color_space=1, output_index=48):
    return i32(height) + i32(width) + i32(color_space) + i32(output_index)


# name: (configuration kind, settings, driver models in pack order)
ATTRIBUTE_PACKS = {
    "age_gender": ("ctx/age_gender", b"", ["ag1"]),
    "age_gender2": ("ctx/age_gender", b"", ["ag2"]),
    "age_gender_cost": ("ctx/age_gender", b"", ["ag_cost"]),
    "age_gender_two": ("ctx/age_gender", b"", ["ag1", "ag1"]),
    "blurness": ("ctx/blurness", b"", ["blur1"]),
    "blurness_two": ("ctx/blurness", b"", ["blur1", "blur1"]),
    "blurness_gray": ("ctx/blurness", b"", ["blur4_a2_gray"]),
    "eye_status": ("ctx/eye_status", b"", ["eye"]),
    "eye_status_two": ("ctx/eye_status", b"", ["eye", "eye"]),
    "minority": ("ctx/minority", b"", ["minority0"]),
    "minority_two": ("ctx/minority", b"", ["minority0", "minority0"]),
    # cheap enough for many calls from many threads
    "minority_small": ("ctx/minority", b"", ["minority_small"]),
    "mouth_status": ("ctx/mouth_status", b"", ["mouth"]),
    "mouth_status_two": ("ctx/mouth_status", b"", ["mouth", "mouth"]),
    "pose": ("ctx/pose", b"", ["pose1"]),
    "pose_two": ("ctx/pose", b"", ["pose1", "pose1"]),
    "quality": ("ctx/quality", b"", ["quality"]),
    "quality_two": ("ctx/quality", b"", ["quality", "quality"]),
    # the age/gender pack kind made through the others' makers
    "age_gender_kind_eye": ("ctx/age_gender", b"", ["eye"]),
    "gaze_gray": ("ctx/gaze", gaze_config(), ["gaze_gray"]),
    "gaze_bgr": ("ctx/gaze/bgr", gaze_config(color_space=0, output_index=144), ["gaze_bgr"]),
    "gaze_no_headpose": ("ctx/gaze", gaze_config(output_index=0), ["gaze_no_headpose"]),
    "gaze_index_out": ("ctx/gaze", gaze_config(output_index=49), ["gaze_gray"]),
    "gaze_index_neg": ("ctx/gaze", gaze_config(output_index=-1), ["gaze_gray"]),
    "gaze_cs2": ("ctx/gaze", gaze_config(color_space=2), ["gaze_gray"]),
    "gaze_height0": ("ctx/gaze", gaze_config(height=0), ["gaze_gray"]),
    "gaze_short_config": ("ctx/gaze", i32(6) + i32(8) + i32(1), ["gaze_gray"]),
    "gaze_two": ("ctx/gaze", gaze_config(), ["gaze_gray", "gaze_gray"]),
}


def write_attribute_packs(c, graphs, out):
    def g(name):
        with open(os.path.join(graphs, name + ".graph"), "rb") as f:
            return f.read()
    drivers = os.path.join(out, "drivers")
    os.makedirs(drivers, exist_ok=True)
    plain = dict(attribute_models(g))
    for name, data in plain.items():
        with open(os.path.join(drivers, name + ".model"), "wb") as f:
            f.write(data)
    dest = os.path.join(out, "contexts")
    os.makedirs(dest, exist_ok=True)
    for name, (kind, settings, models) in sorted(ATTRIBUTE_PACKS.items()):
        pack = Pack(c, 1, kind, settings=settings)
        for i, model in enumerate(models):
            pack.add(Model(plain[model], name="m%d_%s.bin" % (i, model)))
        with open(os.path.join(dest, name + ".mem"), "wb") as f:
            f.write(pack.memory())
        pack.write_files(os.path.join(dest, name, "pack.cfg"))
