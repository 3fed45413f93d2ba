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
    ] + human_models(g)


def human_models(g):
    """The human-body families' packs: graph drivers and extern-C sections
    over the fake plug-in's modes (0 echo, 1 fixed Float32, 2 Uint8 i & 0xFF,
    3 no descriptor)."""
    h = analysis.human_stream
    ext = analysis.extern_seg_stream
    param = analysis.c_opr_param
    aia = dict(scale="0.5", zero_point="128")
    return [(name, stream, b"", key) for name, stream, key in [
        ("hum_seg", h("seg/human", g("hum_score")), "default"),
        ("hum_seg_planes", h("seg/human", g("hum_score_two")), "default"),
        ("hum_seg_class", h("seg/human", g("hum_score_class")), "default"),
        ("hum_seg_wrong_kind", h("seg/hair", g("hum_score")), "default"),
        ("hum_nml", h("nml/human", g("hum_nml_half")), "default"),
        ("hum_nml_short", h("nml/human", g("hum_nml_short")), "default"),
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
        ("hum_ext_u8_2ch", ext("snpe-aip", param(2, shape=(1, 96, 64, 2))), "default"),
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


def write_pack(c, out, name, plain, settings, key, copies=1):
    pack = Pack(c, 1, "ctx/analysis", settings=settings, key=key)
    for i in range(copies):
        pack.add(Model(plain, name="%s%d.bin" % (name, i)))
    with open(os.path.join(out, name + ".mem"), "wb") as f:
        f.write(pack.memory())
    pack.write_files(os.path.join(out, name, "pack.cfg"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--graphs", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--key-file")
    args = ap.parse_args()
    c = Constants(args.key_file)
    os.makedirs(args.out, exist_ok=True)
    for name, plain, settings, key in models(args.graphs):
        write_pack(c, args.out, name, plain, settings, key)
        other = "liveness" if key == "default" else "default"
        write_pack(c, args.out, name + "_" + other, plain, settings, other)
        write_pack(c, args.out, name + "_two", plain, settings, key, copies=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
