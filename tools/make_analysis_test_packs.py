#!/usr/bin/python3
"""Writes the model packs of the analysis families' tests (a build step):
the graphs analysis_model_gen dumped, as each family's model stream, in
file and memory packs with the family's key, another key, and two models.

    make_analysis_test_packs.py --graphs DIR --out DIR [--key-file FILE]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from modelpack import Constants, Model, Pack  # noqa: E402
from modelpack import analysis  # noqa: E402

QR_HEIGHT, QR_WIDTH = 24, 32
# as analysis_model_gen dumps them
DS_HEIGHT, DS_WIDTH = 20, 16
PERCLOS_HEIGHT, PERCLOS_WIDTH = 10, 12
SCENE_HEIGHT, SCENE_WIDTH = 12, 16
# the test plug-in's modes (sdk/test/plugin/analysis_c_opr.h)
ECHO, FIXED, UINT8, NO_DESC = 0, 1, 2, 3


def read(path):
    with open(path, "rb") as f:
        return f.read()


def models(graphs):
    """(pack name, model stream, context settings, family key)."""
    g = lambda name: read(os.path.join(graphs, name + ".graph"))  # noqa: E731
    qr = lambda name: analysis.qrcode_stream(g(name), QR_HEIGHT, QR_WIDTH)  # noqa: E731
    seg = analysis.scene_segment_stream
    return [
        ("beauty_bgr", analysis.beauty_stream(g("echo_pred_u8")),
         analysis.beauty_settings(0, -7), "default"),
        ("beauty_gray", analysis.beauty_stream(g("echo_pred_u8")),
         analysis.beauty_settings(1), "default"),
        ("beauty_bad_flag", analysis.beauty_stream(g("echo_pred_u8")),
         analysis.beauty_settings(5), "default"),
        ("beauty_f32", analysis.beauty_stream(g("echo_pred_f32")),
         analysis.beauty_settings(0), "default"),
        ("diffusor_echo", analysis.diffusor_stream(g("echo_prob_f32")), b"", "default"),
        ("diffusor_joined", analysis.diffusor_stream(g("joined")), b"", "default"),
        ("qr_echo", qr("qr_echo"), b"", "default"),
        ("qr_const8", qr("qr_const8"), b"", "default"),
        ("qr_const3", qr("qr_const3"), b"", "default"),
        ("qr_bad_size", analysis.qrcode_stream(g("qr_echo"), -24, QR_WIDTH), b"", "default"),
        ("seg_echo", seg(g("echo_prob_u8"), "scene segment"), b"", "default"),
        ("seg_short", seg(g("short_mask")), b"", "default"),
    ] + monitoring_models(g) + human_models(g) + letterboxed_human_models(g) + \
        liveness_models(g) + enhance_models(g)


def monitoring_models(g):
    """Driver status, PERCLOS, human attributes, optical flow, scenes."""
    a = analysis

    def ds(graph, cs=0, margins=(0.25, 0.5, 0.125), kind="drv/driver_status"):
        return a.driver_status_stream(g(graph), cs, DS_HEIGHT, DS_WIDTH, *margins, kind=kind)

    def flow(word, in_dims, out_dims, body):
        return a.optical_flow_stream(word, in_dims, out_dims, body)

    def c_opr(mode, shape=(), fill=0.0, nr_output=1):
        return a.extern_c_section(a.c_opr_param(mode, shape, nr_output, fill=fill))

    def scene(word, classes=b"cat,dog\0junk", shown=b"Cat;Dog"):
        return a.scene_settings(word, SCENE_HEIGHT, SCENE_WIDTH, classes, shown)

    def neuron(scale, zero_point):
        return a.neuron_aia_section(scale, zero_point, a.c_opr_param(UINT8, (1, 300)))

    def perclos(graph, kind="drv/perclos"):
        return a.perclos_stream(g(graph), PERCLOS_HEIGHT, PERCLOS_WIDTH, kind=kind)

    flow_net = a.network_section(g("flow_echo"))
    scene_net = a.network_section(g("scene_prob"))
    head = a.string("tqr") + a.i32(SCENE_HEIGHT) + a.i32(SCENE_WIDTH)
    thresholds = a.driver_status_settings
    return [
        # row 0 of "pred" is 0, 0.5, 0.3, 3 ... 12
        ("ds_bgr", ds("ds_pred13"), thresholds(0.5, 0.2), "default"),
        ("ds_both", ds("ds_pred13"), thresholds(0.4, 0.2), "default"),
        ("ds_none", ds("ds_pred13"), thresholds(0.5, 0.3), "default"),
        ("ds_zero_margins", ds("ds_pred13", margins=(0, 0, 0)), thresholds(0.5, 0.2), "default"),
        ("ds_gray", ds("ds_pred13", cs=1), thresholds(0.5, 0.2), "default"),
        ("ds_pred14", ds("ds_pred14"), thresholds(0.5, 0.2), "default"),
        ("ds_flat", ds("ds_pred_flat"), thresholds(0.5, 0.2), "default"),
        ("ds_wrong_kind", ds("ds_pred13", kind="drv/perclos"), thresholds(0.5, 0.2), "default"),
        ("perclos_echo", perclos("perclos_echo"), b"", "default"),
        ("perclos_deep", perclos("perclos_deep"), b"", "default"),
        ("perclos_wrong_kind", perclos("perclos_echo", kind="drv/driver_status"), b"",
         "default"),
        ("attr_rows", a.human_attr_stream(g("attr_rows")), b"", "default"),
        ("attr_short", a.human_attr_stream(g("attr_short")), b"", "default"),
        ("attr_fixed5", a.human_attr_stream(g("attr_fixed5")), b"", "default"),
        ("flow_tqr", flow("tqr", "4xx3x2", "4x3x2", flow_net), b"", "default"),
        ("flow_zero", flow("tqr", "0x3x2", "0x3x2", flow_net), b"", "default"),
        ("flow_snpe", flow("snpe", "4x3x2", "2x3x4", c_opr(ECHO)), b"", "default"),
        ("flow_short", flow("snpe", "4x3x2", "4x3x2", c_opr(FIXED, (1, 4))), b"", "default"),
        # an operator of two outputs writes two shape records
        ("flow_two_outputs", flow("snpe", "4x3x2", "4x3x2", c_opr(FIXED, (1, 24), nr_output=2)),
         b"", "default"),
        ("flow_zero_huge", flow("tqr", "0x4611686018427387904x8", "0x3x2", flow_net), b"",
         "default"),
        ("flow_nodesc", flow("snpe", "4x3x2", "4x3x2", c_opr(NO_DESC)), b"", "default"),
        ("flow_neuron", flow("neuron-aia", "4x3x2", "4x3x2", c_opr(ECHO)), b"", "default"),
        ("flow_dims4", flow("tqr", "1x2x3x4", "4x3x2", flow_net), b"", "default"),
        ("flow_negative", flow("tqr", "-4x3x2", "4x3x2", flow_net), b"", "default"),
        ("flow_huge", flow("tqr", "4294967296x4294967296x2", "4x3x2", flow_net), b"",
         "default"),
        # the stream ends after the name: reading the device word would fail
        ("flow_kind", a.string("seg/other") + a.string("flow"), b"", "default"),
        ("scene_tqr", scene_net, scene("tqr"), "default"),
        ("scene_snpe_graph", scene_net, scene("snpe"), "default"),
        ("scene_fixed", c_opr(FIXED, (1, 5), 0.5), scene("snpe"), "default"),
        ("scene_fixed5d", c_opr(FIXED, (1, 2, 3, 1, 1)), scene("snpe-aip"), "default"),
        ("scene_two_outputs", c_opr(FIXED, (1, 5), 0.5, nr_output=2), scene("snpe"), "default"),
        ("scene_echo", c_opr(ECHO), scene("snpe-dsp"), "default"),
        ("scene_neuron", neuron("1", "0"), scene("neuron-aia"), "default"),
        ("scene_neuron_scaled", neuron("0.5", "10"), scene("neuron-aia"), "default"),
        ("scene_neuron_bad", neuron("abc", "0"), scene("neuron-aia"), "default"),
        ("scene_neuron_nan", neuron("1", "nan"), scene("neuron-aia"), "default"),
        ("scene_neuron_inf", neuron("inf", "0"), scene("neuron-aia"), "default"),
        ("scene_unknown", scene_net, scene("mystery"), "default"),
        ("scene_nodesc", c_opr(NO_DESC), scene("neuropilot-apu"), "default"),
        ("scene_neglen", scene_net, head + a.i32(-1), "default"),
        ("scene_biglen", scene_net, head + a.i32(1 << 30) + b"cat", "default"),
    ]


def liveness_models(g):
    """The liveness and NNP packs; FMP ones by flag and its words."""
    live = analysis.liveness_stream
    fmp = analysis.fmp_stream
    mean = g("fmp_mean")
    return [
        ("live_depth", live("depth_v2", g("live_depth")), b"", "liveness"),
        ("live_depth_kind", live("depth", g("live_depth")), b"", "liveness"),
        ("live_idmix", live("idmix", g("live_idmix")), b"", "liveness"),
        ("live_ir", live("infrared", g("live_gray")), b"", "liveness"),
        ("live_rgb_ir", live("rgb_ir", g("live_rgb_ir")), b"", "liveness"),
        ("fmp_flag0", fmp(mean, 0, (0, 48, 64)), b"", "liveness"),
        ("fmp_flag0_crop", fmp(mean, 0, (1, 1.5, 1.25, 64, 48)), b"", "liveness"),
        ("fmp_flag1", fmp(mean, 1, (112, 112)), b"", "liveness"),
        ("fmp_flag2", fmp(mean, 2, (1.2, 1.1, 1.5, 4000.0, 64, 64)), b"", "liveness"),
        ("fmp_flag3", fmp(g("fmp_nhwc"), 3), b"", "liveness"),
        ("fmp_flag4", fmp(mean, 4), b"", "liveness"),
        ("fmp_flag5", fmp(mean, 5), b"", "liveness"),
        ("fmp_flag6", fmp(mean, 6), b"", "liveness"),
        ("fmp_typed", fmp(g("fmp_typed"), 0, (0, 16, 16)), b"", "liveness"),
        ("nnp_pred", analysis.nnp_stream(g("nnp_pred")), b"", "default"),
    ]


def human_models(g):
    """The human-body families' packs: graph drivers and extern-C sections
    over the fake plug-in's modes (0 echo, 1 fixed Float32, 2 Uint8 i & 0xFF,
    3 no descriptor)."""
    h = analysis.human_stream
    ext = analysis.extern_seg_stream
    param = analysis.seg_c_opr_param
    aia = dict(scale="0.5", zero_point="128")
    return [(name, stream, b"", key) for name, stream, key in [
        ("hum_seg", h("seg/human", g("hum_score")), "default"),
        ("hum_seg_planes", h("seg/human", g("hum_score_two")), "default"),
        ("hum_seg_class", h("seg/human", g("hum_score_class")), "default"),
        ("hum_seg_wrong_kind", h("seg/hair", g("hum_score")), "default"),
        ("hum_nml", h("nml/human", g("hum_nml_half")), "default"),
        ("hum_nml_short", h("nml/human", g("hum_nml_short")), "default"),
        ("hum_nml_narrow", h("nml/human", g("hum_nml_narrow")), "default"),
        ("hum_ctupper", h("ct_upper/human", g("hum_ctupper")), "default"),
        ("hum_ctupper_wrong_kind", h("nml/human", g("hum_ctupper")), "default"),
        ("hum_tarvo", analysis.tarvo_stream(g("hum_tarvo")), "fallback"),
        ("hum_inpaint", h("inpainting/human", g("hum_inpaint")), "default"),
        ("hum_v2_four", h("seg/human2", g("hum_v2_four")), "default"),
        ("hum_v2_three", h("seg/human2", g("hum_v2_three")), "default"),
        ("hum_v2_both", h("seg/human2", g("hum_v2_both")), "default"),
        ("hum_ext_echo", ext("snpe-dsp", param(0)), "default"),
        ("hum_ext_aia_echo", ext("neuron-aia", param(0), **aia), "default"),
        ("hum_ext_aia_u8", ext("neuron-aia", param(2, shape=(1, 16, 16, 1)), **aia), "default"),
        ("hum_ext_f32_2ch", ext("snpe", param(1, 1, (1, 96, 64, 2))), "default"),
        ("hum_ext_f32_0ch", ext("snpe", param(1, 1, (1, 96, 64, 0))), "default"),
        ("hum_ext_u8_2ch", ext("snpe-aip", param(2, shape=(1, 96, 64, 2))), "default"),
        ("hum_ext_u8_empty", ext("snpe-aip", param(2, shape=(0, 96, 64, 2))), "default"),
        ("hum_ext_u8_huge", ext("snpe-aip", param(2, shape=(0xFFFFFFFF,) * 4)), "default"),
        ("hum_ext_3d", ext("neuropilot-apu", param(1, 1, (1, 6, 5))), "default"),
        ("hum_ext_5d", ext("snpe", param(1, 1, (1, 2, 3, 4, 5))), "default"),
        ("hum_ext_no_desc", ext("snpe-dsp", param(3)), "default"),
        ("hum_ext_unknown", ext("gpu-x"), "default"),
        ("hum_ext_bad_scale", ext("neuron-aia", param(0), "0.5x", "128"), "default"),
        ("hum_ext_tqr", ext("tqr", graph=g("hum_score_hw")), "default"),
        ("hum_dla", analysis.dla_stream("neuron-aia", "2", "0.1,0.2", "0,10",
                                        param(2, 2, (1, 4, 8, 1))), "default"),
        ("hum_dla_count0", analysis.dla_stream("neuron-aia", "0", "", "", param(2)), "default"),
        ("hum_dla_short", analysis.dla_stream("neuron-aia", "2", "0.1", "0,1", param(2, 2)),
         "default"),
        ("hum_dla_snpe", analysis.dla_stream("snpe", "", "", "", b""), "default"),
        ("hum_aia_u8", ext("neuron-aia", param(2, shape=(1, 256, 192, 1)), **aia), "default"),
        ("hum_aia_snpe", ext("snpe"), "default"),
    ]]


def enhance_models(g):
    """The enhancement families' packs."""
    a = analysis
    general = [(name, stream, b"", "default") for name, stream in [
        ("gen_three", a.general_stream(g("gen_three"))),
        ("gen_no_pred", a.general_stream(g("gen_no_pred"))),
        ("gen_pred", a.general_stream(g("gen_pred"))),
        ("gen_float", a.general_stream(g("gen_float"))),
    ]]
    return general + raw_models(g) + burst_models(g) + multi_input_models(g)


def multi_input_models(g):
    """Full-NR, YUV denoise, the adapter and deflare."""
    a = analysis
    net = lambda name: a.network_section(g(name))  # noqa: E731
    echo = a.c_opr_param(ECHO)
    nodesc = a.c_opr_param(NO_DESC)
    plug = lambda word, blob: a.string(word) + a.extern_c_section(blob)  # noqa: E731
    return [(name, stream, b"", "default") for name, stream in [
        ("fnr_c4", a.fullnr_stream(g("fnr_echo"), 4)),
        ("fnr_c3", a.fullnr_stream(g("fnr_echo"), 3)),
        ("fnr_c5", a.fullnr_stream(g("fnr_echo"), 5)),
        ("fnr_c0", a.fullnr_stream(g("fnr_echo"), 0)),
        ("yuv_three", a.yuv_denoise_stream(g("yuv_three"))),
        ("yuv_u8", a.yuv_denoise_stream(g("yuv_u8"))),
        ("yuv_kind", a.yuv_denoise_stream(g("yuv_u8"), kind="denoise/rgb")),
        ("ad_null", net("ad_graph")),
        ("ad_texts", a.adapter_stream(("adapter", "adapter net", "tqr"), body=net("ad_graph"))),
        ("ad_plugin", a.adapter_stream(("adapter", "plugin net"), body=plug("snpe", echo))),
        ("ad_nodesc", a.adapter_stream(("adapter", "x"), body=plug("snpe-dsp", nodesc))),
        ("ad_other", a.adapter_stream(("adapter", "x", "gpu"))),
        ("ad_aia", a.adapter_stream(("adapter", "x"), body=plug("neuron-aia", echo))),
        ("df_dsp", a.deflare_stream("snpe-dsp", echo)),
        ("df_aip_nodesc", a.deflare_stream("snpe-aip", nodesc)),
        ("df_snpe", a.deflare_stream("snpe")),
        ("dfa_echo", a.deflare_stream("neuron-aia", echo, "deflare/scene", "0.5", "128")),
        ("dfa_nodesc", a.deflare_stream("neuron-aia", nodesc, "deflare/scene", "1", "0")),
        ("dfa_tqr", a.deflare_stream("tqr", kind="deflare/scene")),
        ("dfa_kind", a.deflare_stream("tqr", kind="deflare/other")),
        ("dfa_bad_scale", a.deflare_stream("neuron-aia", echo, "deflare/scene", "abc", "0")),
    ]]


def burst_models(g):
    """HDR, SR and YUV SR; the fifth field is the pack kind."""
    a = analysis
    net = lambda name: a.network_section(g(name))  # noqa: E731
    pair = a.pair_settings
    return [(name, stream, settings, "default", kind) for name, stream, settings, kind in [
        ("hdr_echo", net("hdr_echo"), pair(4, 6), "hdr/burst"),
        ("hdr_one", net("hdr_one"), pair(4, 6), "hdr/burst"),
        ("hdr_1080p", net("hdr_echo"), pair(1080, 1920), "hdr/burst"),
        ("sr_img", net("sr_img"), pair(0, 7), "sr/pair"),
        ("sr_img_gray", net("sr_img"), pair(1, 7), "sr/pair"),
        ("sr_planar", net("sr_planar"), pair(0, 7), "sr/pair"),
        ("sr_gray", net("sr_planar"), pair(1, 7), "sr/gray"),
        ("sr_disp", net("sr_disp"), pair(0, 0), "sr/disparity"),
        ("yuvsr_echo", a.yuv_sr_stream(g("yuvsr_echo")), b"", "yuv/sr"),
        ("yuvsr_kind", a.yuv_sr_stream(g("yuvsr_echo"), kind="yuv/hr"), b"", "yuv/sr"),
    ]]


def raw_models(g):
    """Denoise and flare, on the graph and on the fake Hexagon NN library;
    the fifth field is the pack kind."""
    a = analysis
    net = lambda name: a.network_section(g(name))  # noqa: E731
    six = a.raw_settings(4, 6, (11, -22, 33, 44))
    two = a.raw_settings(4, 6)
    hx = a.hexagon_stream
    body = a.hexagon_body
    p = (0.0, 1.0, 100.0, 0.5, 200.0)
    return [(name, stream, settings, "default", kind) for name, stream, settings, kind in [
        ("dn_v3", net("dn_echo"), six, "denoise.raw_v3"),
        ("dn_v3b", net("dn_echo"), two, "denoise_v3b"),
        ("dn_plain", net("dn_echo"), two, "denoise"),
        ("dn_smask", net("dn_smask"), two, "denoise_x"),
        ("dn_noiso", net("fl_echo"), two, "denoise"),
        ("fl_echo", net("fl_echo"), six, "flare/raw"),
        ("fl_first", net("fl_first"), six, "flare/raw"),
        ("hx_v3", hx(1, body=body()), six, "denoise.raw-hx_v3"),
        ("hx_plain", hx(1, p, body()), two, "denoise-hx"),
        ("hx_word0", hx(0, p, body(), tail=(0.0, 2.0)), two, "denoise_hx"),
        ("hx_invert", hx(1, p, body(1)), two, "flare.hx"),
        ("hx_big_bytes", hx(1, p, body(0, 0xFFFFFFFF)), two, "denoise"),
        ("hx_null_desc", hx(1, p, body(2)), two, "denoise"),
        ("hx_short", hx(1, p, size=1023), two, "denoise"),
        ("hx_word0_short", hx(0, p, size=1031), two, "denoise"),
    ]]


def letterboxed_human_models(g):
    """Hair, human detect, fine and video segmentation, and the skeleton
    detect context's keypoint model alone."""
    h = analysis.human_stream
    sk = analysis.skeleton_stream
    return [(name, stream, b"", key) for name, stream, key in [
        ("hum_hair", h("seg/human2", g("hum_hair_img")), "default"),
        ("hum_hair_inputs", h("seg/human2", g("hum_hair_inputs")), "default"),
        ("hum_hair_nhwc", h("seg/human2", g("hum_hair_nhwc")), "default"),
        ("hum_hair_3d", h("seg/human2", g("hum_hair_3d")), "default"),
        ("hum_hair_short_mask", h("seg/human2", g("hum_hair_short_mask")), "default"),
        ("hum_hair_short_homo", h("seg/human2", g("hum_hair_short_homo")), "default"),
        ("hum_hair_wrong_kind", h("seg/human", g("hum_hair_img")), "default"),
        ("hum_detect", h("detect/human", g("hum_detect")), "default"),
        ("hum_detect_short", h("detect/human", g("hum_detect_short")), "default"),
        ("hum_fine", h("humanfineseg", g("hum_fine")), "default"),
        ("hum_fine_wrong_kind", h("seg/human", g("hum_fine")), "default"),
        ("hum_video", h("seg/video", g("hum_video")), "default"),
        ("hum_skeleton_only", sk(g("hum_skeleton")), "fallback"),
        ("hum_skeleton_depth_only", sk(g("hum_skeleton_depth")), "fallback"),
        ("hum_skeleton_wide_only", sk(g("hum_skeleton_wide")), "fallback"),
        ("hum_skeleton_extra_only", sk(g("hum_skeleton"), extra=1), "fallback"),
        ("hum_skeleton_gray_only", sk(g("hum_skeleton"), gray=1), "fallback"),
    ]]


def multi_model_packs(g):
    """(pack name, model streams, key): packs of several different models."""
    h = analysis.human_stream
    box = h("detect/box", g("hum_boxes"))
    none = h("detect/box", g("hum_boxes_none"))
    seg = h("seg/human", g("hum_score_half"))
    detect = h("detect/human", g("hum_detect"))
    skeleton = analysis.skeleton_stream(g("hum_skeleton"))
    return [
        ("hum_mutil", [box, seg, seg, seg], "fallback"),
        ("hum_mutil_none", [none, seg, seg, seg], "fallback"),
        ("hum_mutil_three", [box, seg, seg], "fallback"),
        ("hum_skeleton", [detect, skeleton], "fallback"),
        ("hum_skeleton_depth", [detect, analysis.skeleton_stream(g("hum_skeleton_depth"))],
         "fallback"),
        ("hum_skeleton_three", [detect, skeleton, skeleton], "fallback"),
    ]


def inpaint_packs(c, graphs, out):
    """The glare pipeline's seven-model packs (slots 0 to 6 in order) and
    broken variants: no glass, six models, a short transparency output, a
    discriminator model of another kind, models that fail off the calling
    thread."""
    a = analysis
    g = lambda name: read(os.path.join(graphs, name + ".graph"))  # noqa: E731
    drv = a.inpaint_driver_stream

    def slots(seg="inp_seg", transp="inp_transp", dis_kind="deglare_dis", contour="inp_contour"):
        return [a.general_stream(g("inp_inpaint")), a.general_stream(g(seg)),
                a.general_stream(g("gen_three")), drv("detect_occ", g("inp_occ")),
                a.general_stream(g(contour)), drv("detect_transparency", g(transp)),
                drv(dis_kind, g("inp_dis"))]

    for name, streams, with_files in [
            ("inpaint7", slots(), True),
            ("inpaint_noglass", slots(seg="inp_seg_none"), False),
            ("inpaint6", slots()[:6], False),
            ("inpaint_short", slots(transp="inp_transp_short"), False),
            ("inpaint_wrong_kind", slots(dis_kind="deglare"), False),
            # failures on the segmentation thread (no "glass") and in a pool
            # task (a Uint8 "img" given floats)
            ("inpaint_no_glass_output", slots(seg="gen_pred"), False),
            ("inpaint_bad_contour", slots(contour="gen_pred"), False)]:
        pack = Pack(c, 1, "ctx/inpaint_ppl", key="default")
        for i, stream in enumerate(streams):
            pack.add(Model(stream, name="%s%d.bin" % (name, i)))
        with open(os.path.join(out, name + ".mem"), "wb") as f:
            f.write(pack.memory())
        if with_files:
            pack.write_files(os.path.join(out, name, "pack.cfg"))


def write_models(c, out, name, plains, settings, key, kind="ctx/analysis"):
    pack = Pack(c, 1, kind, settings=settings, key=key)
    for i, plain in enumerate(plains):
        pack.add(Model(plain, name="%s%d.bin" % (name, i)))
    with open(os.path.join(out, name + ".mem"), "wb") as f:
        f.write(pack.memory())
    pack.write_files(os.path.join(out, name, "pack.cfg"))


def write_pack(c, out, name, plain, settings, key, copies=1, kind="ctx/analysis"):
    write_models(c, out, name, [plain] * copies, settings, key, kind)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--graphs", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--key-file")
    args = ap.parse_args()
    c = Constants(args.key_file)
    os.makedirs(args.out, exist_ok=True)
    for name, plain, settings, key, *kind in models(args.graphs):
        kind = kind[0] if kind else "ctx/analysis"
        write_pack(c, args.out, name, plain, settings, key, kind=kind)
        other = "liveness" if key == "default" else "default"
        write_pack(c, args.out, name + "_" + other, plain, settings, other, kind=kind)
        write_pack(c, args.out, name + "_two", plain, settings, key, copies=2, kind=kind)
    graph = lambda n: read(os.path.join(args.graphs, n + ".graph"))  # noqa: E731
    for name, plains, key in multi_model_packs(graph):
        write_models(c, args.out, name, plains, b"", key)
    inpaint_packs(c, args.graphs, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
