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
    ] + liveness_models(g)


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
