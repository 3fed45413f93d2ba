#!/usr/bin/python3
# Writes relayout_table.h: numpy's copy (np.copyto between as_strided views)
# of random strided, transposed, broadcast and flipped views for 1, 2 and
# 4-byte elements, plus the 4-bit nibble rule by hand. Source bytes come
# from src_byte() (the test computes the same); destinations start filled
# with 0xA5, so unwritten and stray bytes show.
# Run: /usr/bin/python3 gen_relayout_table.py > relayout_table.h
import random

import numpy as np
from numpy.lib.stride_tricks import as_strided

SENTINEL = 0xA5
SLACK = 8  # bytes past the end of every buffer


def src_byte(case, i):
    return (((i + 1) * 2654435761 + case * 40503) & 0xFFFFFFFF) >> 24


def extent(shape, strides):
    lo = hi = 0
    for s, t in zip(shape, strides):
        e = (s - 1) * t
        if e < 0:
            lo += e
        else:
            hi += e
    return lo, hi


def contiguous(shape):
    st, acc = [0] * len(shape), 1
    for i in reversed(range(len(shape))):
        st[i] = acc
        acc *= shape[i]
    return st


def permuted(shape, perm):
    base = [0] * len(shape)
    for i, p in enumerate(perm):
        base[p] = shape[i]
    bs = contiguous(base)
    return [bs[p] for p in perm]


def view_strides(rng, shape, kind):
    if kind == "contig":
        return contiguous(shape)
    if kind == "permuted":
        perm = list(range(len(shape)))
        rng.shuffle(perm)
        return permuted(shape, perm)
    st, acc = [0] * len(shape), 1 + rng.randrange(3)
    for i in reversed(range(len(shape))):
        st[i] = acc
        acc = acc * shape[i] + rng.randrange(3)
    if kind == "broadcast":
        st[rng.randrange(len(shape))] = 0
    if kind == "flipped":
        for i in range(len(shape)):
            if rng.randrange(2):
                st[i] = -st[i]
        if all(t > 0 for t in st):
            st[0] = -st[0]
    return st


cases = []


def add(esize, shape, sst, dst, smis=0, dmis=0):
    idx = len(cases)
    slo, shi = extent(shape, sst)
    dlo, dhi = extent(shape, dst)
    sorg, dorg = -slo, -dlo
    sbytes = smis + (shi - slo + 1) * esize + SLACK
    dbytes = dmis + (dhi - dlo + 1) * esize + SLACK
    sbuf = bytearray(src_byte(idx, i) for i in range(sbytes))
    dbuf = bytearray([SENTINEL] * dbytes)
    dt = {1: np.uint8, 2: np.uint16, 4: np.uint32}[esize]
    sarr = np.frombuffer(sbuf, dtype=np.uint8)[smis:smis + (shi - slo + 1) * esize].view(dt)
    darr = np.frombuffer(dbuf, dtype=np.uint8)[dmis:dmis + (dhi - dlo + 1) * esize].view(dt)
    sv = as_strided(sarr[sorg:], shape=shape, strides=[t * esize for t in sst])
    dv = as_strided(darr[dorg:], shape=shape, strides=[t * esize for t in dst])
    np.copyto(dv, sv)
    cases.append(dict(bits=esize * 8, shape=shape, sst=sst, dst=dst, sorg=sorg, dorg=dorg,
                      smis=smis, dmis=dmis, sbytes=sbytes, dbytes=dbytes, want=bytes(dbuf)))


def add_nibbles(shape, sst, dst):
    # element e at byte e / 2, low nibble for even e; a write keeps the other
    idx = len(cases)
    _, shi = extent(shape, sst)
    _, dhi = extent(shape, dst)
    sbytes = (shi + 2) // 2 + SLACK
    dbytes = (dhi + 2) // 2 + SLACK
    sbuf = [src_byte(idx, i) for i in range(sbytes)]
    dbuf = [SENTINEL] * dbytes
    for flat in np.ndindex(*shape):
        so = sum(i * t for i, t in zip(flat, sst))
        do = sum(i * t for i, t in zip(flat, dst))
        v = (sbuf[so // 2] >> (4 * (so % 2))) & 0xF
        sh = 4 * (do % 2)
        dbuf[do // 2] = (dbuf[do // 2] & ~(0xF << sh) & 0xFF) | (v << sh)
    cases.append(dict(bits=4, shape=shape, sst=sst, dst=dst, sorg=0, dorg=0, smis=0, dmis=0,
                      sbytes=sbytes, dbytes=dbytes, want=bytes(dbuf)))


rng = random.Random(160)
SRC_KINDS = ["contig", "permuted", "strided", "broadcast", "flipped"]
DST_KINDS = ["contig", "permuted", "strided", "flipped"]
for esize in (1, 2, 4):
    for sk in SRC_KINDS:
        for dk in DST_KINDS:
            for _ in range(2):
                while True:
                    shape = [1 + rng.randrange(6) for _ in range(1 + rng.randrange(4))]
                    if int(np.prod(shape)) <= 150:
                        break
                mis = rng.randrange(esize) if esize > 1 else 0
                add(esize, shape, view_strides(rng, shape, sk), view_strides(rng, shape, dk),
                    mis, rng.randrange(esize) if esize > 1 else 0)

# transpositions across and inside the blocks, both directions, odd addresses
TRANSPOSES = [
    (1, [33, 40], [1, 0], 0), (1, [5, 3], [1, 0], 0), (1, [2, 17, 33], [0, 2, 1], 0),
    (1, [20, 17, 3], [1, 0, 2], 0), (1, [18, 17, 5], [1, 0, 2], 0), (1, [7, 9, 12], [1, 0, 2], 0),
    (2, [17, 18], [1, 0], 0), (2, [17, 18], [1, 0], 1), (2, [3, 9, 17], [0, 2, 1], 0),
    (2, [11, 13, 3], [1, 0, 2], 0), (2, [9, 10, 16], [1, 0, 2], 0),
    (4, [9, 17], [1, 0], 0), (4, [9, 17], [1, 0], 2), (4, [5, 6, 3], [1, 0, 2], 0),
    (4, [5, 6, 3], [1, 0, 2], 2), (4, [9, 10, 8], [1, 0, 2], 0), (4, [4, 5, 9], [1, 0, 2], 0),
    (4, [2, 7, 9, 2], [0, 2, 1, 3], 0), (4, [3, 4, 5, 6], [3, 1, 0, 2], 0),
]
for esize, shape, perm, mis in TRANSPOSES:
    add(esize, shape, permuted(shape, perm), contiguous(shape), mis, mis)
    add(esize, shape, contiguous(shape), permuted(shape, perm), mis, mis)

# 4-bit: odd counts, strided, transposed, broadcast
for shape, sst, dst in [
    ([5], [1], [1]), ([7], [2], [1]), ([3, 5], [1, 3], [5, 1]), ([3, 5], [0, 1], [5, 1]),
    ([2, 3, 3], [9, 1, 3], [9, 3, 1]), ([3, 3], [3, 1], [7, 2]), ([4, 3], [3, 1], [1, 4]),
]:
    add_nibbles(shape, sst, dst)


def arr(xs):
    return "{" + ", ".join(str(x) for x in xs) + "}"


def hexstr(bs):
    out, line = [], ""
    for b in bs:
        line += "\\x%02x" % b
        if len(line) >= 88:
            out.append('"%s"' % line)
            line = ""
    if line:
        out.append('"%s"' % line)
    return "\n        ".join(out)


print("// Generated by gen_relayout_table.py; do not edit.")
print("#pragma once")
print("#include <cstddef>")
print("#include <cstdint>")
print()
print("namespace relayout_table {")
print()
print("constexpr uint8_t kSentinel = 0x%02X;" % SENTINEL)
print()
print("// Source byte i of case c.")
print("inline uint8_t src_byte(size_t c, size_t i) {")
print("    return static_cast<uint8_t>(")
print("            (static_cast<uint32_t>((i + 1) * 2654435761u) + static_cast<uint32_t>(c * 40503u)) >> 24);")
print("}")
print()
print("struct Case {")
print("    unsigned bits;  // element width: 8, 16, 32 or 4")
print("    size_t ndim;")
print("    size_t shape[4];")
print("    ptrdiff_t src_stride[4], dst_stride[4];")
print("    size_t src_origin, dst_origin;  // element offset of the data pointer")
print("    size_t src_misalign, dst_misalign;  // bytes before element 0")
print("    size_t src_bytes, dst_bytes;")
print("    const char* want;  // dst_bytes bytes")
print("};")
print()
print("const Case kCases[] = {")
for c in cases:
    pad = lambda xs: xs + [0] * (4 - len(xs))
    print("    {%d, %d, %s, %s, %s, %d, %d, %d, %d, %d, %d,\n        %s}," % (
        c["bits"], len(c["shape"]), arr(pad(c["shape"])), arr(pad(c["sst"])),
        arr(pad(c["dst"])), c["sorg"], c["dorg"], c["smis"], c["dmis"], c["sbytes"],
        c["dbytes"], hexstr(c["want"])))
print("};")
print()
print("}  // namespace relayout_table")
