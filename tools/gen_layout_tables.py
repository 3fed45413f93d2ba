#!/usr/bin/python3
"""Writes engine/dnn/test/basic/data/layout_oracle_tables.h: expected strides
of broadcasting and no-copy reshaping, and the row-major element offsets of
strided layouts, all computed by numpy on random strided int8 arrays (so byte
strides are element strides).

Run with Debian's python3-numpy: /usr/bin/python3 tools/gen_layout_tables.py
"""
import os
import sys

import numpy as np
from numpy.lib.stride_tricks import as_strided

SEED = 20260101
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine", "dnn", "test",
                   "basic", "data", "layout_oracle_tables.h")
rng = np.random.default_rng(SEED)
BASE = np.zeros(1 << 16, dtype=np.int8)
MID = 1 << 15


def strided(shape, strides):
    """A view of BASE with the given element strides; element 0 sits in the
    middle so negative strides stay inside the buffer."""
    return as_strided(BASE[MID:], shape=tuple(shape), strides=tuple(strides))


def random_layout(max_ndim, max_size, allow_zero_stride=True):
    ndim = int(rng.integers(1, max_ndim + 1))
    shape = [int(rng.integers(1, max_size + 1)) for _ in range(ndim)]
    lo = -6 if allow_zero_stride else 1
    strides = []
    for _ in range(ndim):
        s = int(rng.integers(-6, 7))
        if not allow_zero_stride and s == 0:
            s = lo
        strides.append(s)
    return shape, strides


def viewable_layout():
    """Layouts that commonly occur: permuted, sliced (with negative steps),
    with size-1 and broadcast axes inserted."""
    ndim = int(rng.integers(1, 5))
    shape = [int(rng.integers(1, 5)) for _ in range(ndim)]
    a = strided(shape, [0] * ndim)
    # contiguous strides first
    st = []
    acc = 1
    for s in reversed(shape):
        st.append(acc)
        acc *= s
    st = list(reversed(st))
    a = strided(shape, st)
    if rng.random() < 0.5:
        perm = rng.permutation(ndim)
        a = a.transpose(perm)
    if rng.random() < 0.4:
        ax = int(rng.integers(0, a.ndim))
        step = int(rng.choice([-2, -1, 2]))
        sl = [slice(None)] * a.ndim
        sl[ax] = slice(None, None, step)
        a = a[tuple(sl)]
    if rng.random() < 0.3 and a.ndim < 6:
        ax = int(rng.integers(0, a.ndim + 1))
        a = np.expand_dims(a, ax)
    if rng.random() < 0.3 and a.ndim < 6:
        ax = int(rng.integers(0, a.ndim + 1))
        shp = list(a.shape)
        std = list(a.strides)
        shp.insert(ax, int(rng.integers(2, 4)))
        std.insert(ax, 0)
        a = as_strided(a, shape=shp, strides=std)
    return list(a.shape), list(a.strides)


def random_factorization(n, max_ndim):
    """Random shape with product n, with some 1s sprinkled in."""
    dims = []
    rest = n
    while rest > 1 and len(dims) < max_ndim - 1:
        divs = [d for d in range(2, rest + 1) if rest % d == 0]
        d = int(rng.choice(divs))
        dims.append(d)
        rest //= d
    if rest > 1 or not dims:
        dims.append(rest)
    rng.shuffle(dims)
    dims = [int(d) for d in dims]
    while len(dims) < max_ndim and rng.random() < 0.3:
        dims.insert(int(rng.integers(0, len(dims) + 1)), 1)
    return dims


def broadcast_cases(count):
    cases = []
    while len(cases) < count:
        shape, strides = random_layout(4, 4)
        # target: expand size-1 axes, maybe prepend axes
        target = [s if s != 1 or rng.random() < 0.4 else int(rng.integers(2, 5)) for s in shape]
        ok = True
        if rng.random() < 0.25:
            # a mismatch on a non-broadcast axis of size > 1 must fail
            cand = [i for i in range(len(shape)) if shape[i] > 1 and strides[i] != 0]
            if cand:
                i = int(rng.choice(cand))
                target[i] = shape[i] + 1
                ok = False
        extra = int(rng.integers(0, 3))
        target = [int(rng.integers(1, 4)) for _ in range(extra)] + target
        if len(target) > 7:
            continue
        if ok:
            b = np.broadcast_to(strided(shape, strides), tuple(target))
            exp = list(b.strides)
        else:
            try:
                np.broadcast_to(strided(shape, strides), tuple(target))
                sys.exit("numpy accepted a broadcast expected to fail")
            except ValueError:
                pass
            exp = [0] * len(target)
        cases.append((shape, strides, target, ok, exp))
    return cases


def reshape_cases(count):
    cases = []
    while len(cases) < count:
        if rng.random() < 0.7:
            shape, strides = viewable_layout()
        else:
            shape, strides = random_layout(4, 4)
        n = int(np.prod(shape))
        target = random_factorization(n, 5)
        if len(shape) > 7 or len(target) > 7:
            continue
        b = strided(shape, strides).view()
        try:
            b.shape = tuple(target)
            ok = True
            exp = list(b.strides)
        except AttributeError:
            ok = False
            exp = [0] * len(target)
        cases.append((shape, strides, target, ok, exp))
    return cases


def iter_cases(count):
    cases = []
    for _ in range(count):
        shape, strides = random_layout(4, 4)
        idx = np.indices(shape).reshape(len(shape), -1)
        offs = (np.array(strides).reshape(-1, 1) * idx).sum(axis=0)
        cases.append((shape, strides, [int(x) for x in offs]))
    return cases


def arr(v):
    return "{" + ", ".join(str(int(x)) for x in v) + "}"


def main():
    bc = broadcast_cases(120)
    rc = reshape_cases(200)
    ic = iter_cases(60)
    out = []
    out.append("#pragma once")
    out.append("// Generated by tools/gen_layout_tables.py (numpy %s, seed %d); do not edit."
               % (np.__version__, SEED))
    out.append("// Strides are in elements.")
    out.append("#include <cstddef>")
    out.append("#include <vector>")
    out.append("")
    out.append("namespace layout_oracle {")
    out.append("")
    out.append("struct ShapeOpCase {")
    out.append("    std::vector<size_t> shape;")
    out.append("    std::vector<ptrdiff_t> stride;")
    out.append("    std::vector<size_t> target;")
    out.append("    bool ok;")
    out.append("    std::vector<ptrdiff_t> expected_stride;  // of the result; empty when !ok")
    out.append("};")
    out.append("")
    out.append("struct IterCase {")
    out.append("    std::vector<size_t> shape;")
    out.append("    std::vector<ptrdiff_t> stride;")
    out.append("    std::vector<ptrdiff_t> offsets;  // row-major element offsets")
    out.append("};")
    out.append("")
    for name, cases in (("kBroadcastCases", bc), ("kReshapeCases", rc)):
        out.append("inline const std::vector<ShapeOpCase> %s = {" % name)
        for shape, strides, target, ok, exp in cases:
            out.append("    {%s, %s, %s, %s, %s}," % (arr(shape), arr(strides), arr(target),
                                                  "true" if ok else "false",
                                                  arr(exp) if ok else "{}"))
        out.append("};")
        out.append("")
    out.append("inline const std::vector<IterCase> kIterCases = {")
    for shape, strides, offs in ic:
        out.append("    {%s, %s, %s}," % (arr(shape), arr(strides), arr(offs)))
    out.append("};")
    out.append("")
    out.append("}  // namespace layout_oracle")
    with open(OUT, "w") as f:
        f.write("\n".join(out) + "\n")
    nok = sum(1 for c in rc if c[3])
    print("wrote %s: %d broadcast, %d reshape (%d viewable), %d iter" %
          (OUT, len(bc), len(rc), nok, len(ic)))


if __name__ == "__main__":
    main()
