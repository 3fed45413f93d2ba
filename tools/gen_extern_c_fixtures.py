#!/usr/bin/python3
"""Writes the model files of the extern-C runner tests: graphs of host inputs
and runner records for the test plug-in (engine/serialization/test/extern_c),
with numpy's expected outputs or the error text the load or the run must give.

    /usr/bin/python3 tools/gen_extern_c_fixtures.py

Outputs: engine/serialization/test/data/extern_c/*.bin and
engine/serialization/test/data/extern_c/extern_c_fixtures.h (both committed).
"""
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from modelfile import FileOptions, Graph  # noqa: E402

OUT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine",
                       "serialization", "test", "data", "extern_c")
TYPE_EXTERN_C_OPR_RUNNER = 0xfac09d9959017eb1

# the plug-in's parameter record (test/extern_c/fake_c_opr.h)
MAGIC = 0x454b4146
NO_RELEASE, NO_HASH, NO_IS_SAME, NO_EXECUTE, NO_INFER_SHAPE = 1, 2, 4, 8, 16
INFER_DTYPE, INFER_DTYPE_UNTOUCHED, FORCE_NDIM, GATE, NULL_DESC = 32, 64, 128, 256, 512
OWN_PLACEHOLDER = 1024

X = (np.arange(6, dtype=np.float32).reshape(2, 3) - 2)
Y = np.array([[4, -1, 3], [0, 5, -7]], dtype=np.float32)


def fake_param(desc_size=80, nr_output=1, flags=0, scale=2.0, out_code=0, out_ndim=0, tag=0):
    return struct.pack("<IIIIfiII", MAGIC, desc_size, nr_output, flags, scale, out_code,
                       out_ndim, tag)


def sized(data):
    if isinstance(data, str):
        data = data.encode()
    return struct.pack("<I", len(data)) + data


class Fixture:
    def __init__(self, name, what, data, outputs=(), out_dtype="f32", error=None,
                 phase=None, nr_runners=1):
        self.name = name
        self.what = what
        self.data = data
        self.outputs = list(outputs)  # arrays, in output-list order
        self.out_dtype = out_dtype
        self.error = error            # list of texts the error must hold
        self.phase = phase            # "load" or "run"
        self.nr_runners = nr_runners  # runner operators after the load


FIXTURES = []


def model(name_text, params, nr_output=1, dtype=np.float32, inputs=None, twins=1,
          opr_name="runner"):
    """Host inputs (x and y by default) into `twins` runner records with
    the same name and parameters; every runner output is a graph output."""
    g = Graph()
    vals = inputs if inputs is not None else [X, Y]
    vs = [g.host_input("in%d" % i, value=np.asarray(v).astype(dtype))
          for i, v in enumerate(vals)]
    for _ in range(twins):
        params_list = [sized(name_text), sized(params)]
        outs = g.raw_opr(TYPE_EXTERN_C_OPR_RUNNER, vs, params_list, nr_outputs=nr_output,
                         name=opr_name)
        for v in outs:
            g.output(v)
    return g.to_bytes(FileOptions())


def expect(nr_output=1, scale=2.0, inputs=None):
    vals = inputs if inputs is not None else [X, Y]
    s = sum(np.asarray(v, dtype=np.float32) for v in vals)
    return [np.float32(scale) * s + np.float32(o) for o in range(nr_output)]


def ok(name, what, text, params, nr_output=1, **kw):
    ins = kw.pop("inputs", None)
    dtype = kw.pop("dtype", np.float32)
    out_dtype = kw.pop("out_dtype", "f32")
    FIXTURES.append(Fixture(name, what, model(text, params, nr_output, dtype, ins),
                            expect(nr_output, inputs=ins), out_dtype=out_dtype, **kw))


def bad(name, what, text, params, error, phase="load", nr_output=1, dtype=np.float32):
    FIXTURES.append(Fixture(name, what, model(text, params, nr_output, dtype), error=error,
                            phase=phase))


ok("v36_one_output", "v36 runner, 80-byte descriptor", "fake36", fake_param())
ok("v36_size_72", "descriptor built without dynamic_param", "fake36", fake_param(desc_size=72))
bad("v36_size_76", "size neither 80 nor 72", "fake36", fake_param(desc_size=76),
    ["0 == size_diff || sizeof(ExternCOprParam*) == size_diff",
     "invalid OprDesc size: expect=80 got=76, may caused by extern_c_opr mismatch"])
for fn, flags in (("release", NO_RELEASE | NO_HASH | NO_EXECUTE),
                  ("hash", NO_HASH | NO_IS_SAME | NO_INFER_SHAPE),
                  ("is_same", NO_IS_SAME | NO_EXECUTE),
                  ("execute", NO_EXECUTE | NO_INFER_SHAPE),
                  ("infer_shape", NO_INFER_SHAPE)):
    bad("v36_no_" + fn, "first missing function: " + fn, "fake36", fake_param(flags=flags),
        ["desc->" + fn, fn + " is not given"])
    bad("v35_no_" + fn, "v35 descriptor, first missing function: " + fn, "fake35",
        fake_param(flags=flags), ["desc->" + fn, fn + " is not given"])
ok("v36_three_outputs", "nr_output 3: o0, o1, o2", "fake36", fake_param(nr_output=3), 3)
ok("v36_four_by_four", "four inputs, four outputs", "fake36", fake_param(nr_output=4), 4,
   inputs=[X, Y, X * 2, Y - 1])
ok("v36_codes_untouched", "Int32 inputs, output codes left at 0: Float32 outputs", "fake36",
   fake_param(flags=INFER_DTYPE_UNTOUCHED, nr_output=2), 2, dtype=np.int32)
ok("v36_code_int32", "infer_dtype gives code 1: Int32 outputs", "fake36",
   fake_param(flags=INFER_DTYPE, out_code=1), 1, out_dtype="i32")
bad("v36_code_5", "output code 5", "fake36", fake_param(flags=INFER_DTYPE, out_code=5),
    ["bad dtype value: 5"])
bad("v36_ndim_8", "output ndim 8", "fake36", fake_param(flags=FORCE_NDIM, out_ndim=8),
    ["shape.ndim <= TensorShape::MAX_NDIM", "shape ndim too large: 8"], phase="any")
bad("v36_int8_infer_dtype", "Int8 inputs reach infer_dtype", "fake36",
    fake_param(flags=INFER_DTYPE), ["unsupported dtype for extern C API: Int8"], dtype=np.int8)
bad("v36_int8_execute", "Int8 inputs, default dtype rule: refused at execution", "fake36",
    fake_param(), ["unsupported dtype for extern C API: Int8"], phase="run", dtype=np.int8)
ok("name_with_suffix", "loader name before the first ':'", "fake36:conv:1", fake_param())
ok("name_with_final_colon", "loader name followed by a final ':'", "fake36:", fake_param())
bad("name_leading_colon", "a text beginning with ':' is the whole loader name", ":fake36",
    fake_param(), ["iter != map.end()", "can not find loader for ExternCOprRunner `:fake36'"])
bad("name_unknown", "unregistered loader name", "nosuch:fake36", fake_param(),
    ["can not find loader for ExternCOprRunner `nosuch'"])
bad("v36_null_desc", "create_desc returns null", "fake36", fake_param(flags=NULL_DESC),
    ["desc create failed!"])
bad("v35_null_desc", "v35 create_desc returns null", "fake35", fake_param(flags=NULL_DESC),
    ["desc create failed!"])
bad("v36_bad_bytes", "parameter bytes the plug-in refuses", "fake36", fake_param()[:-4],
    ["desc create failed!"])
ok("v35_two_outputs", "v35 runner through the wrapper", "fake35", fake_param(nr_output=2), 2)
ok("v36_own_placeholder", "the plug-in's own \"placeholder\" type name", "fake36",
   fake_param(flags=OWN_PLACEHOLDER))

# dedup: equal records on equal inputs become one operator
FIXTURES.append(Fixture("v36_twins", "two equal v36 records", model("fake36", fake_param(),
                                                                     twins=2),
                        expect() * 2, nr_runners=1))
FIXTURES.append(Fixture("v35_twins", "two equal v35 records", model("fake35", fake_param(),
                                                                     twins=2),
                        expect() * 2, nr_runners=1))


def mixed_twins():
    # equal hashes, v36 then v35: never the same operator
    g = Graph()
    vs = [g.host_input("in%d" % i, value=v) for i, v in enumerate([X, Y])]
    for text in ("fake36", "fake35"):
        for v in g.raw_opr(TYPE_EXTERN_C_OPR_RUNNER, vs, [sized(text), sized(fake_param())],
                           nr_outputs=1, name="runner"):
            g.output(v)
    return g.to_bytes(FileOptions())


def mixed_dtypes():
    g = Graph()
    vs = [g.host_input("in0", value=X), g.host_input("in1", value=Y.astype(np.int32))]
    g.output(g.raw_opr(TYPE_EXTERN_C_OPR_RUNNER, vs, [sized("fake36"), sized(fake_param())],
                       nr_outputs=1, name="runner")[0])
    return g.to_bytes(FileOptions())


FIXTURES.append(Fixture("v36_mixed_dtypes", "no infer_dtype, inputs of two dtypes: the default "
                        "rule refuses", mixed_dtypes(),
                        error=["get different dtypes for input: Float32 vs Int32"],
                        phase="load"))
FIXTURES.append(Fixture("mixed_twins", "v36 and v35 records, equal parameter bytes",
                        mixed_twins(), expect() * 2, nr_runners=2))
FIXTURES.append(Fixture("v36_gated", "execute waits for the test's gate", model(
    "fake36", fake_param(flags=GATE)), expect()))


# ---------------------------------------------------------------- output


def c_bytes(data, indent="        "):
    lines = []
    for i in range(0, len(data), 16):
        lines.append(indent + ", ".join("0x%02x" % b for b in data[i:i + 16]) + ",")
    return "\n".join(lines)


def c_str(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    os.makedirs(OUT_DIR, exist_ok=True)
    out = ["// Generated by tools/gen_extern_c_fixtures.py; do not edit.",
           "// Model files with runner records for the test plug-in, with the",
           "// expected outputs (float values, in output-list order) or the texts",
           "// the error of the load or run must hold.",
           "#pragma once",
           "#include <cstdint>",
           "#include <string>",
           "#include <vector>",
           "",
           "namespace extern_c_fixtures {",
           "",
           "struct Fixture {",
           "    const char* name;",
           "    const char* what;",
           "    std::vector<uint8_t> file;",
           "    bool int32_outputs;",
           "    std::vector<std::vector<float>> outputs;",
           "    std::vector<size_t> shape;",
           "    std::vector<std::string> error;  // empty: loads and runs",
           "    const char* phase;  // load, run or any",
           "    size_t nr_runners;",
           "};",
           "",
           "inline const std::vector<Fixture>& fixtures() {",
           "    static const std::vector<Fixture> all = {"]
    for f in FIXTURES:
        with open(os.path.join(OUT_DIR, f.name + ".bin"), "wb") as fp:
            fp.write(f.data)
        outs = ", ".join("{" + ", ".join(repr(float(v)) + "f" for v in np.ravel(o)) + "}"
                         for o in f.outputs)
        shape = ", ".join(str(d) for d in X.shape)
        err = ", ".join(c_str(e) for e in (f.error or []))
        out.append("    {%s, %s,\n     {\n%s\n     },\n     %s, {%s}, {%s}, {%s}, %s, %d},"
                   % (c_str(f.name), c_str(f.what), c_bytes(f.data),
                      "true" if f.out_dtype == "i32" else "false", outs, shape, err,
                      c_str(f.phase or ""), f.nr_runners))
    out += ["    };", "    return all;", "}", "", "}  // namespace extern_c_fixtures", ""]
    with open(os.path.join(OUT_DIR, "extern_c_fixtures.h"), "w") as fp:
        fp.write("\n".join(out))


if __name__ == "__main__":
    main()
