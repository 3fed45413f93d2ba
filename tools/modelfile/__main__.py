"""Command line: check the graph hash of model files, or list them.

    /usr/bin/python3 tools/modelfile check FILE...   # exit 1 on a mismatch
    /usr/bin/python3 tools/modelfile dump FILE
"""
import os
import sys

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    __package__ = "modelfile"

from modelfile import FormatError, read_file  # noqa: E402


def check(paths):
    bad = 0
    for p in paths:
        try:
            m = read_file(p)
        except (FormatError, OSError) as e:
            print("%s: unreadable: %s" % (p, e))
            bad += 1
            continue
        ok = m.hash_ok
        bad += not ok
        print("%s: stored %016x computed %016x %s" % (
            p, m.graph_hash, m.computed_hash, "ok" if ok else "MISMATCH"))
    return 1 if bad else 0


def dump(path):
    try:
        m = read_file(path)
    except (FormatError, OSError) as e:
        print("%s: unreadable: %s" % (path, e))
        return 1
    print("legacy=%d feature=%02x version=%s hash=%016x (computed %016x) shared=%d" % (
        m.legacy, m.feature, m.version, m.graph_hash, m.computed_hash, m.shared_count))
    print("dictionary:", " ".join("%016x" % t for t in m.dictionary))
    print("dtype map:", m.dtype_map)
    for i, o in enumerate(m.oprs):
        print("opr %d %s code=%d inputs=%s cn=%s name=%r prio=%d outputs=%s dtype=%r" % (
            i, o.type_name, o.type_code, o.inputs, o.comp_nodes, o.name, o.priority,
            o.outputs, o.output_dtype))
        if o.var_names is not None:
            print("  var names:", o.var_names)
        for t in o.tensors:
            print("  tensor name=%r %s %r cn=%s value=%s pad=%d" % (
                t.name, t.dtype, t.shape, t.comp_node,
                None if t.value is None else len(t.value), t.padding))
    print("outputs:", m.outputs)
    if m.output_names is not None:
        print("output names:", m.output_names)
    return 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "check":
        return check(argv[1:])
    if len(argv) == 2 and argv[0] == "dump":
        return dump(argv[1])
    print(__doc__.strip())
    return 2


sys.exit(main(sys.argv[1:]))
