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
from modelpack import Constants, Model, Pack, i32, model_hash, test_net  # noqa: E402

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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--graphs", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--key-file")
    args = ap.parse_args()
    c = Constants(args.key_file)
    os.makedirs(args.out, exist_ok=True)
    write_net_packs(c, args.graphs, args.out)
    write_round_trip_packs(c, os.path.join(args.out, "round_trip"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
