#!/usr/bin/python3
"""Writes the model packs of the SDK tests (a build step; nothing here is
committed): the synthetic models the test-tree generator dumped, packed as
test-driver streams, their numpy oracle, and the round-trip packs of every
key kind and method.

    make_sdk_test_packs.py --graphs DIR --out DIR [--key-file FILE]
"""
import argparse
import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from modelpack import Constants, Model, Pack, f32, i32, model_hash, model_stream  # noqa: E402
from modelpack import test_net  # noqa: E402
from modelpack import sdk_nets, streams  # noqa: E402
from sdk_context_packs import write_context_packs  # noqa: E402

# Plaintext sizes of the round-trip packs: around 0, a word, the limit of
# method 2, the 1 KiB and 2 KiB chunks of the deciphering passes, the 16 KiB
# hash chunk and one model above 1 MiB.
ROUND_TRIP_SIZES = [0, 1, 7, 8, 9, 80, 81, 88, 1023, 1024, 1025, 16383, 16384, 16385,
                    (1 << 20) + 3]
# (key name, pack kind); kind-1 "fallback" packs are read without a key.
KEYS = [("default", 1), ("fallback", 1), ("liveness", 1), ("kind2", 2)]
NET_TAIL = 0x5EED


def plaintext(n):
    """Bytes of a 32-bit LCG, a different stream per size."""
    x = (n * 2654435761 + 12345) & 0xFFFFFFFF
    out = bytearray(n)
    for k in range(n):
        x = (x * 1664525 + 1013904223) & 0xFFFFFFFF
        out[k] = x >> 24
    return bytes(out)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def conv_pool_oracle(graphs):
    """numpy's conv (cross-correlation, as the engine's default mode) and
    average pooling of the generator's input and filter."""
    with open(os.path.join(graphs, "conv_pool.json")) as f:
        p = json.load(f)
    x = np.load(os.path.join(graphs, "conv_pool.input.npy")).astype(np.float64)
    w = np.load(os.path.join(graphs, "conv_pool.filter.npy")).astype(np.float64)
    pad, stride = p["pad"], p["stride"]
    n, c, h, wd = x.shape
    oc, _, kh, kw = w.shape
    xp = np.pad(x, ((0, 0), (0, 0), (pad, pad), (pad, pad)))
    oh, ow = (h + 2 * pad - kh) // stride + 1, (wd + 2 * pad - kw) // stride + 1
    y = np.zeros((n, oc, oh, ow))
    for i in range(oh):
        for j in range(ow):
            patch = xp[:, :, i * stride:i * stride + kh, j * stride:j * stride + kw]
            y[:, :, i, j] = np.einsum("nckl,ockl->no", patch, w)
    win, ps = p["pool_window"], p["pool_stride"]
    ph, pw = (oh - win) // ps + 1, (ow - win) // ps + 1
    z = np.zeros((n, oc, ph, pw))
    for i in range(ph):
        for j in range(pw):
            z[:, :, i, j] = y[:, :, i * ps:i * ps + win, j * ps:j * ps + win].mean(axis=(2, 3))
    return z.astype(np.float32)


def net_models(graphs):
    """The test-driver streams: (name, plaintext)."""
    g = lambda name: read(os.path.join(graphs, name + ".graph"))  # noqa: E731
    return [
        ("conv_pool", test_net(g("conv_pool"), "conv and pool", quantized=0, channels=2,
                               height=8, width=8, tail=NET_TAIL)),
        ("quantized", test_net(g("quantized"), "quantized weight", quantized=1, channels=0,
                               height=0, width=0, tail=NET_TAIL)),
        ("conv_bias", test_net(g("conv_bias"), "conv bias", quantized=0, channels=0, height=0,
                               width=0, tail=NET_TAIL)),
    ]


def write_net_packs(c, graphs, out):
    np.save(os.path.join(out, "conv_pool.expected.npy"), conv_pool_oracle(graphs))
    for name, plain in net_models(graphs):
        write(os.path.join(out, name + ".model"), plain)
        for key, kind in KEYS:
            pack = Pack(c, kind, "ctx/test", settings=i32(7), key=key)
            pack.add(Model(plain, name=name + ".bin"))
            write(os.path.join(out, "%s_%s.mem" % (name, key)), pack.memory())
            pack.write_files(os.path.join(out, "%s_%s" % (name, key), "pack.cfg"))


def write_round_trip_packs(c, out):
    plains = [plaintext(n) for n in ROUND_TRIP_SIZES]
    for n, p in zip(ROUND_TRIP_SIZES, plains):
        write(os.path.join(out, "plain", "%d.bin" % n), p)
    for key, kind in KEYS:
        pack = Pack(c, kind, "ctx/round_trip", settings=struct.pack("<If", 42, 0.5), key=key)
        for n, p in zip(ROUND_TRIP_SIZES, plains):
            pack.add(Model(p, name="m%d.bin" % n))
        # the other magic of each kind reads the same
        pack.magic_index = 1 if key == "liveness" else 0
        # enciphered once, for both forms
        stored = [pack.stored(m) for m in pack.models]
        for m, s in zip(pack.models, stored):
            m.stored_override = s
            m.hash_override = model_hash(c, s)
        write(os.path.join(out, key + ".mem"), pack.memory())
        pack.write_files(os.path.join(out, key, "pack.cfg"))
        if key == "default":
            # regions in reverse order, with bytes between them
            order = list(reversed(range(len(pack.models))))
            write(os.path.join(out, "default_shuffled.mem"), pack.memory(order, gap=b"\xAA" * 3))


def driver_models(graphs):
    """The detector and landmark driver streams (plaintext): (name, bytes)."""
    g = lambda name: read(os.path.join(graphs, name + ".graph"))  # noqa: E731
    d, r = streams.densebox, streams.retina
    rs, sl = streams.rect_score_landmark, streams.score_landmark
    models = [
        ("det_cell32", d(g("det_cell32"))),
        ("det_cell32_adjust1", d(g("det_cell32"), box_adjust=1)),
        ("det_cell32_adjust2", d(g("det_cell32"), box_adjust=2)),
        ("det_cell32_v2", d(g("det_cell32"), kind="det/densebox/2", stride=32)),
        ("det_merge24", d(g("det_merge24"), kind="det/densebox/2", stride=24)),
        ("det_bgr16", d(g("det_bgr16"), kind="det/densebox/2", stride=16, color_space=0)),
        ("det_2pi", d(g("det_2pi"), kind="det/densebox/2pi/v1.0", stride=32)),
        ("det_big32", d(g("det_big32"), kind="det/densebox/2", stride=32)),
        ("det_cost", d(g("det_cost"))),
        ("det_stride0", d(g("det_cell32"), kind="det/densebox/2", stride=0)),
        ("det_stride_big", d(g("det_cell32"), kind="det/densebox/2", stride=1 << 20)),
        ("det_no_pred", d(g("rs_none"))),
        ("det_unknown", model_stream("det/unknown", "x")),
        ("ret_rows", r(g("ret_rows"), stride=32, angle=1, threshold=0.0)),
        ("ret_rows5", r(g("ret_rows5"), stride=32, angle=0, threshold=0.0)),
        ("ret_narrow", r(g("ret_rows5"), stride=32, angle=1, threshold=0.0)),
        ("ret_wrong_input", r(g("ret_rows"), input_name="data", stride=32)),
        ("legacy", streams.legacy(g("legacy"))),
        ("rect_grid", streams.rect_landmark(g("rect_grid"))),
        ("rect_centroid", streams.rect_landmark(g("rect_centroid"))),
        ("rect_no_pred", streams.rect_landmark(g("rs_score"))),
        ("rs_both", rs(g("rs_both"))),
        ("rs_score", rs(g("rs_score"))),
        ("rs_landmark", rs(g("rs_landmark"))),
        ("rs_none", rs(g("rs_none"))),
        ("rs_bgr", rs(g("rs_bgr"), color_space=0)),
        ("rs_side0", rs(g("rs_both"), input_size=0)),
        ("rs_side_big", rs(g("rs_both"), input_size=10 ** 6)),
        ("sl_centroid", sl(g("sl_centroid"))),
        ("rs_shape", rs(g("rs_shape"))),
        ("rect_shape", streams.rect_landmark(g("rect_shape"))),
        ("sl_shape", sl(g("sl_shape"), input_size=64)),
        ("sl_grid", sl(g("sl_grid"))),
        ("sl_grid3", sl(g("sl_grid"), kind="lmk/score_landmark/3")),
        ("sl_bgr", sl(g("sl_bgr"), kind="lmk/score_landmark/2", color_space=0)),
        ("sl_no_prob", sl(g("sl_no_prob"))),
        ("sl_narrow", sl(g("sl_narrow"))),
        ("sl_side0", sl(g("sl_grid"), input_size=0)),
    ]
    return models + refining_models(g) + tracker_models(g)


def tracker_models(g):
    """The trackers' refining streams over the moving-shape graphs."""
    st = streams
    return [
        ("fine_shape", st.fine_whole_face(g("fine_shape"), alignment=1)),
        ("score_bright", st.score(g("score_bright"), kind="attr/score/2", crop_scale=1.0,
                                  alignment=1, input_size=64, score_mode=1)),
        ("pose_shape", st.pose_landmark(g("pose_shape"))),
        ("dense_shape", st.dense_landmark(g("dense_shape"), tag_count=81)),
        ("ext_shape", st.extend_landmark(g("ext_shape"), head_mask=0xFFFFF & ~0x80000)),
        ("sl_fails", st.score_landmark(g("sl_fails"), input_size=64)),
        ("rs_fails", st.rect_score_landmark(g("rs_fails"))),
        ("sl_cost", st.score_landmark(g("sl_cost"), input_size=112)),
    ]


def refining_models(g):
    """The extend, dense, fine, pose, rc, face-detail and score streams."""
    ext, st = streams.extend_landmark, streams
    all_heads = 0xFFFFF
    pc = streams.patch_cropper
    return [
        ("ext_all", ext(g("ext_heads"), head_mask=all_heads)),
        ("ext_centroid", ext(g("ext_centroid"), head_mask=all_heads)),
        ("ext_all_single", ext(g("ext_heads"), head_mask=all_heads)),
        ("ext_no_seg", ext(g("ext_heads"), head_mask=all_heads & ~0x80000)),
        ("ext_plain", ext(g("ext_heads"), head_mask=0)),
        ("ext_score_only", ext(g("ext_heads"), description="x lmk.all_attr_configurable y",
                               head_mask=0x800)),
        ("ext_occ_no_pred", ext(g("ext_heads"), description="lmk.all_attr_configurable",
                                head_mask=0x801)),
        ("ext_pose2", ext(g("ext_pose2"), head_mask=0x4)),
        ("ext_inputs", ext(g("ext_inputs"), head_mask=0x20)),
        ("ext_missing_head", ext(g("ext_pose2"), head_mask=0x8)),
        ("ext_cost", ext(g("ext_cost"), input_size=112)),
        ("dense81", st.dense_landmark(g("dense_wide"), tag_count=81)),
        ("dense92", st.dense_landmark(g("dense_wide"), tag_count=92)),
        ("dense266", st.dense_landmark(g("dense_wide"), tag_count=266)),
        ("dense100", st.dense_landmark(g("dense_wide"), tag_count=100)),
        ("dense_narrow", st.dense_landmark(g("dense_184"), tag_count=266)),
        ("fine_whole1", st.fine_whole_face(g("fine_whole"), alignment=1)),
        ("fine_centroid", st.fine_whole_face(g("fine_centroid"), alignment=1)),
        ("fine_whole0", st.fine_whole_face(g("fine_whole"), alignment=0)),
        ("fine_whole0_wide", st.fine_whole_face(g("fine_whole"), alignment=0, crop_scale=1.5)),
        ("fine_whole2", st.fine_whole_face(g("fine_whole"), alignment=2)),
        ("fine_component", st.fine_component(g("fine_component"))),
        ("fine_component_as_whole", model_stream("lmk/fine_landmark/whole_face", "c", b"",
                                                 g("fine_component"), i32(1) + i32(64) + f32(1))),
        ("pose", st.pose_landmark(g("pose_grid"))),
        ("pose_narrow", st.pose_landmark(g("pose_narrow"))),
        ("pose_missing", st.pose_landmark(g("sl_grid"))),
        ("rc", st.rc_landmark(g("rc_heads"), pc())),
        ("rc_sstar", st.rc_landmark(g("rc_heads"), pc(), kind="lmk/rc_sstar_lmk")),
        ("rc_bgr", st.rc_landmark(g("rc_bgr"), pc(color_space=0))),
        ("rc_narrow", st.rc_landmark(g("rc_narrow"), pc())),
        ("rc_no_input", st.rc_landmark(g("rc_heads"), pc(input_name="data"))),
        ("rc_magic_pd", st.rc_landmark(g("rc_heads"), pc(magic="PD"))),
        ("rc_magic_empty", st.rc_landmark(g("rc_heads"), pc(magic=""))),
        ("rc_cs2", st.rc_landmark(g("rc_heads"), pc(color_space=2))),
        ("rc_method7", st.rc_landmark(g("rc_heads"), pc(alignment=7))),
        ("rc_method_m4", st.rc_landmark(g("rc_heads"), pc(alignment=-4))),
        ("rc_method_m1", st.rc_landmark(g("rc_heads"), pc(alignment=-1))),
        ("fd_points", st.face_detail(g("fd_points"))),
        ("fd_bgr", st.face_detail(g("fd_bgr"), color_space=0)),
        ("fd_eye256", st.face_detail(g("fd_eye256"))),
        ("fd_eye257", st.face_detail(g("fd_eye257"))),
        ("fd_odd", st.face_detail(g("fd_odd"))),
        ("fd_contour", st.face_detail(g("fd_contour"), kind="lmk/contour")),
        ("fd_cost", st.face_detail(g("fd_cost"), kind="lmk/contour", crop_height=128,
                                   crop_width=128)),
        ("fd_fails", st.face_detail(g("fd_fails"), kind="lmk/contour")),
        ("fd_wrong_kind", st.face_detail(g("fd_points"), kind="lmk/ear")),
        ("fd_batch0", st.face_detail(g("fd_points"), batch=0)),
        ("score", st.score(g("score_row"))),
        ("score2_mode0", st.score(g("score_row"), kind="attr/score/2", crop_scale=1.0,
                                  alignment=1, input_size=45, score_mode=0)),
        ("score2_mode1", st.score(g("score_row"), kind="attr/score/2", alignment=2,
                                  score_mode=1)),
        ("score2_mode7", st.score(g("score_row"), kind="attr/score/2", score_mode=7)),
        ("score2_align3", st.score(g("score_row"), kind="attr/score/2", alignment=3)),
        ("score3", st.score(g("score_row"), kind="attr/score/3")),
        ("score_narrow", st.score(g("score_narrow"))),
        ("score_narrow1", st.score(g("score_narrow"), kind="attr/score/2", score_mode=1)),
    ]


def face_detail_oracles(out):
    """numpy's solve of three point pairs, and the contour merge of four
    pieces of 48 points whose point k of piece j is (100 j + k, k)."""
    rng = np.random.RandomState(53)
    src = rng.uniform(0, 200, size=(8, 3, 2)).astype(np.float32)
    dst = rng.uniform(0, 64, size=(8, 3, 2)).astype(np.float32)
    sol = np.zeros((8, 6), np.float32)
    for i in range(8):
        a = np.hstack([src[i].astype(np.float64), np.ones((3, 1))])
        sol[i, 0:3] = np.linalg.solve(a, dst[i, :, 0].astype(np.float64))
        sol[i, 3:6] = np.linalg.solve(a, dst[i, :, 1].astype(np.float64))
    np.save(os.path.join(out, "three_point.src.npy"), src.reshape(8, 6))
    np.save(os.path.join(out, "three_point.dst.npy"), dst.reshape(8, 6))
    np.save(os.path.join(out, "three_point.expected.npy"), sol)
    n = 48
    pieces = [np.stack([100.0 * j + np.arange(n), np.arange(n, dtype=np.float64)], 1)
              for j in range(4)]
    w = np.arange(16) / 15.0
    merged = [pieces[0][8:n - 16]]
    for i in range(3):
        merged.append(pieces[i][n - 16:] * (1 - w)[:, None] + pieces[i + 1][:16] * w[:, None])
        if i < 2:
            merged.append(pieces[i + 1][16:n - 16])
    merged.append(pieces[3][16:n - 8])
    m = np.concatenate(merged)
    h = len(m) // 2
    m = np.concatenate([m[h:], m[:h], pieces[0][:8], pieces[3][40:]])
    np.save(os.path.join(out, "contour_merge.expected.npy"), m.astype(np.float32))


def sdk_net_models(out):
    """Integer networks of the SDK operators: graphs, driver streams and
    numpy's results for their test inputs."""
    rng = np.random.RandomState(52)
    gdir = os.path.join(out, "graphs")
    with open(os.path.join(gdir, sdk_nets.OPR_IDS_FILE), "w") as f:
        for name, pid in sorted(sdk_nets.OPR_IDS.items()):
            f.write("%s %d\n" % (name, pid))
    # the chain on (2, 1, 6, 9): pooled (2, 1, 3, 4), FC 12 -> 10 (one block
    # of eight, two plain columns), wide enough to wrap
    w = rng.randint(-128, 128, size=(12, 10)).astype(np.int8)
    scale, bias = rng.randint(-3, 4, size=10), rng.randint(-1000, 1000, size=10)
    graph, oracle = sdk_nets.int_chain("img", (2, 1, 6, 9), w, scale, bias, 0.25)
    write(os.path.join(gdir, "int_chain.graph"), graph)
    x = rng.randint(0, 256, size=(2, 1, 6, 9)).astype(np.uint8)
    np.save(os.path.join(out, "int_chain.input.npy"), x.astype(np.float32))
    np.save(os.path.join(out, "int_chain.expected.npy"), oracle(x)["pred"])
    cs, cb = [300, -7, 32767], [-5, 1 << 30, 9]
    graph, oracle = sdk_nets.conv_affine_net((1, 3, 2, 5), cs, cb)
    write(os.path.join(gdir, "conv_affine.graph"), graph)
    xi = rng.randint(-32768, 32768, size=(1, 3, 2, 5)).astype(np.int16)
    np.save(os.path.join(out, "conv_affine.input.npy"), xi.astype(np.float32))
    np.save(os.path.join(out, "conv_affine.expected.npy"), oracle(xi))
    for name in ("fc", "Pooling"):
        write(os.path.join(gdir, "named_%s.graph" % name), sdk_nets.named_opr_net(name))
    write(os.path.join(gdir, "short_fc.graph"),
          sdk_nets.named_opr_net("FC", struct.pack("<ii", 16, 4) + b"\1" * 10))
    # a score-landmark network of SDK operators on 8 x 8 crops: FC weights 0,
    # so "pred" is bias / 1024 and "prob" 512 / 1024
    j = np.arange(81)
    pred_bias = np.zeros(162, np.int64)
    pred_bias[0::2] = np.round((0.25 + 0.0625 * (j % 9)) * 1024)
    pred_bias[1::2] = np.round((0.25 + 0.0625 * (j // 9)) * 1024)
    graph, _ = sdk_nets.int_chain("img", (1, 1, 8, 8), np.zeros((16, 162), np.int8),
                                  np.ones(162, np.int64), pred_bias, 1.0 / 1024,
                                  ("prob", np.zeros((16, 1), np.int8), [1], [512]))
    np.save(os.path.join(out, "sl_sdk.expected.npy"),
            (pred_bias.astype(np.float32) / np.float32(1024)).reshape(1, 162))
    return [("sl_sdk", streams.score_landmark(graph, use_sdk_operators=1, input_size=8)),
            ("sl_sdk_off", streams.score_landmark(graph, use_sdk_operators=0, input_size=8))]


def write_driver_models(graphs, out):
    dirs = os.path.join(out, "drivers")
    for name, plain in driver_models(graphs) + sdk_net_models(out):
        write(os.path.join(dirs, name + ".model"), plain)
    face_detail_oracles(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--graphs", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--key-file")
    args = ap.parse_args()
    c = Constants(args.key_file)
    os.makedirs(args.out, exist_ok=True)
    write_net_packs(c, args.graphs, args.out)
    write_driver_models(args.graphs, args.out)
    write_context_packs(c, args.out)
    write_round_trip_packs(c, os.path.join(args.out, "round_trip"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
