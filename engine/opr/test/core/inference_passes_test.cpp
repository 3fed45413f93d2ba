// The inference passes on graphs of the real operators: the pre-processing
// fusion's two patterns and the conditions that keep them apart, fused
// graphs computing what the unfused ones compute, compilation with the
// inference switches, and the execution-strategy setting. Concatenation and
// the relayout operator are not in the operator library yet, so two small
// stand-ins take their place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

#include "engine/comp_node_env.h"
#include "graph/graph_opr_functions.h"
#include "graph/optimizer.h"
#include "graph/var_handle.h"
#include "opr/basic_arith.h"
#include "opr/blas.h"
#include "opr/imgproc.h"
#include "opr/inference_passes.h"
#include "opr/io.h"
#include "opr/registration.h"
#include "opr/tensor_gen.h"
#include "opr/tensor_manip.h"
#include "platform/log_capture.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;
using dnn::TensorShape;
using static_infer::DepType;
using static_infer::InferInput;
using static_infer::SourceType;

// Concatenation of contiguous inputs along one axis.
class StubConcat final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    // The base class takes the graph from inp[0], so the input list must hold at least one var.
    // The output's name is left unset.
    StubConcat(const VarNodeArray& inp, int32_t axis, const OprPlacementConfig& config)
            : SingleCNOperatorNodeBase(inp[0]->owner_graph(), config, "concat"), m_axis(axis) {
        add_input(inp);
        add_output(Maybe<std::string>());
        // The axis becomes part of the dedup key, so two concatenations of the same inputs along
        // different axes are not taken for one operator.
        add_dedup_key<PODHash<int32_t>>(axis);
    }
    static VarNode* make(const VarNodeArray& inp, int32_t axis,
                         const OprPlacementConfig& config = {}) {
        return insert_and_get_output0(std::make_unique<StubConcat>(inp, axis, config));
    }
    int32_t axis() const { return m_axis; }

private:
    void assign_output_dtypes() override { output(0)->dtype(input(0)->dtype()); }
    // The kernel copies whole rows by element count and ignores strides, so each input has to be
    // contiguous before it runs.
    void add_input_layout_checks() override {
        for (VarNode* i : input())
            i->require_contiguous_layout();
    }
    // Only the inputs' shapes are needed, so the output shape is known without running anything.
    // It is the first input's shape with the extents along the axis summed: {1, 3, 4, 5} and {1,
    // 1, 4, 5} on axis 1 give {1, 4, 4, 5}. The other extents are taken from the first input
    // without comparing them.
    void init_output_static_infer_desc() override {
        static_infer::DepVal deps;
        for (VarNode* i : input())
            deps.push_back({i, DepType::SHAPE});
        size_t axis = static_cast<size_t>(m_axis);
        owner_graph()->static_infer_manager().register_shape_infer(
                output(0), {SourceType::DEP, deps, [axis](TensorShape& dest, const InferInput& in) {
                                dest = in.val[0].shape();
                                for (size_t i = 1; i < in.val.size(); ++i)
                                    dest.shape[axis] += in.val[i].shape().shape[axis];
                                return true;
                            }});
    }
    // kernels run on the comp node, after the producers' kernels
    void scn_do_execute() override {
        DeviceTensor dest = output(0)->dev_tensor();
        // The tensors are gathered into locals here and captured by value below, because the
        // dispatched kernel may run after this method has returned.
        std::vector<DeviceTensor> srcs;
        for (VarNode* i : input())
            srcs.push_back(i->dev_tensor());
        // Number of separate blocks in front of the axis, the product of the extents before it.
        // Axis 1 of {1, 4, 4, 5} gives 1, and axis 0 always gives 1 because the loop body is
        // skipped.
        size_t outer = 1;
        for (size_t i = 0; i < static_cast<size_t>(m_axis); ++i)
            outer *= dest.shape().shape[i];
        comp_node().env().dispatcher()->dispatch([dest, srcs, outer]() {
            size_t esize = dest.dtype().size();
            // Bytes of the output in one outer block. For Float32 {1, 4, 4, 5} that is 80 / 1 * 4
            // = 320, filled by 240 bytes of the three-channel input and 80 of the one-channel
            // input.
            size_t out_row = dest.shape().total_nr_elems() / outer * esize;
            // Byte position inside each output block where the current source begins. It grows by
            // one source row per input, so the inputs land in their order: 0, then 240 in the
            // example above.
            size_t off = 0;
            for (const DeviceTensor& src : srcs) {
                size_t row = src.shape().total_nr_elems() / outer * esize;
                for (size_t o = 0; o < outer; ++o)
                    std::memcpy(dest.raw_ptr() + o * out_row + off, src.raw_ptr() + o * row, row);
                off += row;
            }
        });
    }

    int32_t m_axis;
};

// NCHW of 8-bit image data to NCHW4 of the configured quantized dtype: Uint8
// is centred by -128, Quantized8Asymm dequantized; padded channels are 0.
class StubRelayout final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    StubRelayout(VarNode* src, const OprPlacementConfig& config)
            : SingleCNOperatorNodeBase(src->owner_graph(), config, "relayout") {
        add_input({src});
        add_output(Maybe<std::string>());
    }
    // The signature, a source var and a config, is what the fusion pass calls through
    // relayout_format_nchw_nchw4; the fixture registers this function's address there.
    static VarNode* make(VarNode* src, const OprPlacementConfig& config) {
        return insert_and_get_output0(std::make_unique<StubRelayout>(src, config));
    }

private:
    // The target type comes only from the config, so a caller has to set output_dtype on it before
    // calling make.
    void assign_output_dtypes() override { output(0)->dtype(config().output_dtype()); }
    void add_input_layout_checks() override { input(0)->require_contiguous_layout(); }
    void init_output_static_infer_desc() override {
        owner_graph()->static_infer_manager().register_shape_infer(
                output(0), {SourceType::DEP,
                            {{input(0), DepType::SHAPE}},
                            [](TensorShape& dest, const InferInput& in) {
                                const TensorShape& s = in.val[0].shape();
                                // Channels are rounded up to groups of four and the group members
                                // become the last axis. Three channels give (3 + 3) / 4 = 1 group,
                                // so {1, 3, 4, 5} becomes {1, 1, 4, 5, 4}; five channels would
                                // give 2 groups.
                                dest = TensorShape{s.shape[0], (s.shape[1] + 3) / 4, s.shape[2],
                                                   s.shape[3], 4};
                                return true;
                            }});
    }
    void scn_do_execute() override {
        DeviceTensor src = input(0)->dev_tensor();
        DeviceTensor dest = output(0)->dev_tensor();
        // The lambda is mutable because relayout takes dest by non-const reference, and a captured
        // copy is const otherwise.
        comp_node().env().dispatcher()->dispatch([src, dest]() mutable { relayout(src, dest); });
    }

    // Walks the output in its own order: batch, channel group, pixel, then the four members of the
    // group. Both spatial axes are treated as one run of hw pixels, since their order is the same
    // on both sides.
    static void relayout(const DeviceTensor& src, DeviceTensor& dest) {
        const TensorShape& s = src.shape();
        size_t n = s.shape[0], c = s.shape[1], hw = s.shape[2] * s.shape[3];
        size_t c4 = (c + 3) / 4;
        // These defaults serve plain Uint8: scale 1 and zero point 128 turn a byte of 200 into 72.
        // Quantized8Asymm replaces both with its own parameters, so one formula covers both source
        // types.
        float in_scale = 1.f, zp = 128.f;
        if (src.dtype().enumv() == dnn::DTypeEnum::Quantized8Asymm) {
            auto& p = src.dtype().param<dnn::dtype::Quantized8Asymm>();
            in_scale = p.scale;
            zp = p.zero_point;
        }
        const uint8_t* sp = src.raw_ptr();
        for (size_t b = 0; b < n; ++b)
            for (size_t g = 0; g < c4; ++g)
                for (size_t x = 0; x < hw; ++x)
                    for (size_t k = 0; k < 4; ++k) {
                        // Source channel for member k of group g. With c = 3 the last member of
                        // group 0 is channel 3, which does not exist, so it keeps the value 0 and
                        // the source is not read past its end.
                        size_t ch = g * 4 + k;
                        float v = 0;
                        if (ch < c)
                            v = in_scale * (static_cast<float>(sp[(b * c + ch) * hw + x]) - zp);
                        // Output position in contiguous NCHW4. With one group and hw = 20, channel
                        // 1 of pixel 2 in batch 0 goes to 2 * 4 + 1 = 9.
                        write_value(dest, ((b * c4 + g) * hw + x) * 4 + k, v);
                    }
    }

    static void write_value(DeviceTensor& dest, size_t i, float v) {
        switch (dest.dtype().enumv()) {
            case dnn::DTypeEnum::Float32:
                dest.ptr<float>()[i] = v;
                return;
            case dnn::DTypeEnum::Int8:
                // There is no clamping here, so v must fit in -128..127 after rounding, as a byte
                // centred by 128 does.
                reinterpret_cast<int8_t*>(dest.raw_ptr())[i] = static_cast<int8_t>(std::lround(v));
                return;
            case dnn::DTypeEnum::QuantizedS8: {
                float scale = dest.dtype().param<dnn::dtype::QuantizedS8>().scale;
                // Divides by the scale, rounds halves away from zero, then clamps to the 8-bit
                // range. With scale 0.5 a value of 100 gives 200 and is stored as 127.
                long q = std::lround(v / scale);
                reinterpret_cast<int8_t*>(dest.raw_ptr())[i] =
                        static_cast<int8_t>(std::min(127L, std::max(-128L, q)));
                return;
            }
            default:
                engine_throw("relayout stand-in writes Float32, Int8 and QuantizedS8");
        }
    }
};

// The shallow-copy hook that SetUp installs. It rebuilds an operator of the same type and
// parameters on the new inputs and returns the operator behind the new output. It covers just the
// types listed below, so a test graph that needs another type copied needs a branch here too.
OperatorNodeBase* copy_opr(OperatorNodeBase& opr, const VarNodeArray& inp,
                           const OprPlacementConfig& config) {
    if (opr.same_type<Elemwise>())
        return Elemwise::make(inp, opr.cast_final_safe<Elemwise>().param(), config)->owner_opr();
    if (opr.same_type<TypeCvt>())
        return TypeCvt::make(inp[0], opr.cast_final_safe<TypeCvt>().param(), config)->owner_opr();
    // Dimshuffle also wants the number of input axes, which is read from the old operator's input
    // because the pattern alone does not carry it here.
    if (opr.same_type<Dimshuffle>())
        return Dimshuffle::make(inp[0], opr.cast_final_safe<Dimshuffle>().pattern(),
                                opr.input(0)->shape().ndim, config)
                ->owner_opr();
    // The second input is the var holding the target shape, so it has to be passed on along with
    // the data.
    if (opr.same_type<Reshape>())
        return Reshape::make(inp[0], inp[1], opr.cast_final_safe<Reshape>().param(), config)
                ->owner_opr();
    if (opr.same_type<Broadcast>())
        return Broadcast::make(inp[0], inp[1], config)->owner_opr();
    if (opr.same_type<StubConcat>())
        return StubConcat::make(inp, opr.cast_final_safe<StubConcat>().axis(), config)->owner_opr();
    if (opr.same_type<StubRelayout>())
        return StubRelayout::make(inp[0], config)->owner_opr();
    engine_throw("no test copy of %s", opr.cname());
}

// Values of a callback's tensor (Float32 or Int8), strided or not.
struct Seen {
    std::mutex mtx;  // guards the fields
    std::vector<double> values;
    TensorShape shape;
};

// Builds a callback that stores what it sees in the shared record. The lambda holds its own
// shared_ptr, so the record lives as long as the callback does, even if the test has dropped its
// own reference.
ComputingGraph::Callback collect(std::shared_ptr<Seen> seen) {
    return [seen](DeviceTensor& t) {
        std::lock_guard<std::mutex> lk(seen->mtx);
        const dnn::TensorLayout& ly = t.layout();
        seen->shape = t.shape();
        // Each call replaces the previous values, so after several executions the record holds the
        // last one instead of all of them in a row.
        seen->values.clear();
        // Anything that is not Float32 is read below as Int8, so vars of other types must not be
        // collected with this callback.
        bool f32 = t.dtype().enumv() == dnn::DTypeEnum::Float32;
        for (size_t i = 0, n = ly.total_nr_elems(); i < n; ++i) {
            size_t rest = i;
            ptrdiff_t off = 0;
            // Splits the row-major index i into coordinates from the last axis up and sums them
            // with the strides, which count elements. For the packed view of shape {1, 1, 4, 5, 4}
            // with strides {80, 80, 5, 1, 20}, i = 7 gives 3 * 20 + 1 * 1 = 61. This puts values
            // of a shuffled view in logical order, comparable with a contiguous tensor.
            for (size_t d = ly.ndim; d-- > 0;) {
                off += static_cast<ptrdiff_t>(rest % ly.shape[d]) * ly.stride[d];
                rest /= ly.shape[d];
            }
            seen->values.push_back(f32 ? t.ptr<float>()[off]
                                       : reinterpret_cast<const int8_t*>(t.raw_ptr())[off]);
        }
    };
}

CompNode cpu() {
    return CompNode::load("cpu0");
}

OprPlacementConfig on_cpu() {
    return OprPlacementConfig().comp_node(cpu());
}

// A one-axis Int32 constant holding the dimensions. Since the value is fixed when the graph is
// built, the reshapes, broadcasts and warps that use it can have their output shapes checked
// without running the graph.
VarNode* shape_var(ComputingGraph& g, const std::vector<int32_t>& dims) {
    HostTensor t(cpu(), TensorShape{dims.size()}, dnn::dtype::Int32());
    std::copy(dims.begin(), dims.end(), t.ptr<int32_t>());
    return ImmutableTensor::make(g, t, on_cpu());
}

// The image the tests feed: N=1, C channels, 4x5, seeded random bytes.
std::shared_ptr<HostTensor> image(dnn::DType dtype, size_t c, uint32_t seed) {
    // One byte is written per element below, so dtype has to be an 8-bit type.
    auto h = std::make_shared<HostTensor>(cpu(), TensorShape{1, c, 4, 5}, dtype);
    // std::mt19937 yields the same sequence for a seed on every platform, so a test sees the same
    // image on each run. The cast keeps the low 8 bits of each number.
    std::mt19937 rng(seed);
    for (size_t i = 0; i < h->shape().total_nr_elems(); ++i)
        h->raw_ptr()[i] = static_cast<uint8_t>(rng());
    return h;
}

// Concat(sub, zeros) on axis 1, reshaped to 5 axes and shuffled to NCHW4.
VarNode* pack_nchw4(VarNode* sub, VarNode* zeros) {
    ComputingGraph& g = *sub->owner_graph();
    VarNode* cat = StubConcat::make({sub, zeros}, 1);
    // The target shape is fixed, so sub must have three channels and zeros one: together {1, 4, 4,
    // 5}, 80 elements, split into one group of four channels.
    VarNode* r = Reshape::make(cat, shape_var(g, {1, 1, 4, 4, 5}));
    // Moves axis 2, the four channels of the group, to the end: {1, 1, 4, 4, 5} becomes {1, 1, 4,
    // 5, 4}, the same shape StubRelayout infers for a three-channel image.
    return Dimshuffle::make(r, {0, 1, 3, 4, 2});
}

// The padding channel in the two forms a graph can have it: one element broadcast to {1, 1, 4, 5},
// or a full constant of that shape. Clearing the bytes gives the value 0 for Float32 and
// QuantizedS8, the types used here.
VarNode* zeros_of(ComputingGraph& g, dnn::DType dtype, bool broadcast) {
    if (broadcast) {
        HostTensor one(cpu(), TensorShape{1}, dtype);
        std::memset(one.raw_ptr(), 0, dtype.size());
        VarNode* s = ImmutableTensor::make(g, one, on_cpu());
        return Broadcast::make(s, shape_var(g, {1, 1, 4, 5}));
    }
    HostTensor z(cpu(), TensorShape{1, 1, 4, 5}, dtype);
    std::memset(z.raw_ptr(), 0, z.layout().span().dist_byte());
    return ImmutableTensor::make(g, z, on_cpu());
}

// Uint8 image -> Float32 - 128 -> packed -> Int8 (the library converts no
// Float32 to QuantizedS8 yet; the pattern takes any target).
struct U8Graph {
    std::shared_ptr<ComputingGraph> graph = ComputingGraph::make();
    VarNode* src;
    VarNode* out;
    // The defaulted offset and the free choice of zero_dtype let a test build a graph that misses
    // the pattern in exactly one point while the rest stays the same.
    U8Graph(std::shared_ptr<HostTensor> host, dnn::DType zero_dtype, float offset = -128.f) {
        src = HostToDeviceCopy::make(*graph, host);
        VarNode* f = TypeCvt::make(src, dnn::dtype::Float32());
        HostTensor k(cpu(), TensorShape{1}, dnn::dtype::Float32());
        k.ptr<float>()[0] = offset;
        // The offset is an immutable tensor, so its value is fixed in the graph when the pass
        // looks at it.
        VarNode* kv = ImmutableTensor::make(*graph, k, on_cpu());
        Elemwise::Param add;
        add.mode = Elemwise::Mode::ADD;
        VarNode* a = Elemwise::make({f, kv}, add);
        out = TypeCvt::make(pack_nchw4(a, zeros_of(*graph, zero_dtype, true)),
                            dnn::dtype::Int8());
    }
};

// Quantized8Asymm image -> converted -> packed; the zeros have the
// converted dtype.
struct Q8Graph {
    std::shared_ptr<ComputingGraph> graph = ComputingGraph::make();
    VarNode* src;
    VarNode* out;
    // Unlike the Uint8 graph there is no offset and no final conversion: TypeCvt goes straight to
    // the target type, and the packed view is itself the endpoint.
    Q8Graph(std::shared_ptr<HostTensor> host, dnn::DType to, bool broadcast_zeros) {
        src = HostToDeviceCopy::make(*graph, host);
        VarNode* t = TypeCvt::make(src, to);
        out = pack_nchw4(t, zeros_of(*graph, to, broadcast_zeros));
    }
};

// Rounds and narrows as the Int8 conversion would, then returns a double so that the result
// compares directly with the collected values. The input must already fit in an int8_t.
double to_int8(double v) {
    return static_cast<int8_t>(std::lround(v));
}

class InferencePassTest : public ::testing::Test {
protected:
    void SetUp() override {
        init_engine();
        // Starts from the current table and changes one entry, so the other functions registered
        // by the operator library stay in place.
        GraphOprFunctions f = graph_opr_functions();
        f.shallow_copy = &copy_opr;
        register_graph_opr_functions(f);
        gopt::PreProcessFuseOprs p;
        p.concat_type = StubConcat::typeinfo();
        p.concat_axis = [](OperatorNodeBase* o) { return o->cast_final_safe<StubConcat>().axis(); };
        p.relayout_format_type = StubRelayout::typeinfo();
        p.relayout_format_nchw_nchw4 = &StubRelayout::make;
        gopt::register_pre_process_fuse_oprs(p);
    }

    // Takes the endpoints by value and rewrites that copy, so the caller still holds the original
    // vars to compare with the returned ones.
    static VarNodeArray fused(VarNodeArray vars) {
        gopt::GraphOptimizer opt;
        opt.add_pass(gopt::FusePreProcessPass::make());
        opt.apply_inplace(vars);
        return vars;
    }

    // The library's TypeCvt converts dense tensors only, so the unfused
    // graph runs up to the packed Float32 view and its last conversion
    // (in range, exact) is applied here.
    static std::vector<double> unfused_values(U8Graph& g, TensorShape* shape = nullptr) {
        // Input 0 of the last conversion is the Dimshuffle output, a strided view, which collect
        // reads in logical order.
        std::vector<double> v = run(*g.graph, g.out->owner_opr()->input(0), shape);
        std::transform(v.begin(), v.end(), v.begin(), to_int8);
        return v;
    }

    static std::vector<double> run(ComputingGraph& g, VarNode* out,
                                   TensorShape* shape = nullptr) {
        auto seen = std::make_shared<Seen>();
        auto exec = g.compile({{out, collect(seen)}});
        // The wait comes before the record is read, since the kernels and the callback may still
        // be running when execute returns.
        exec->execute().wait();
        std::lock_guard<std::mutex> lk(seen->mtx);
        if (shape)
            *shape = seen->shape;
        return seen->values;
    }
};

TEST_F(InferencePassTest, Uint8PreprocessBecomesOneRelayoutOfTheImage) {
    auto host = image(dnn::dtype::Uint8(), 3, 7);
    U8Graph plain(host, dnn::dtype::Float32());
    // Two separate graphs over the same host image: one is rewritten, the other stays as built and
    // supplies the reference values.
    U8Graph opt(host, dnn::dtype::Float32());
    VarNodeArray out = fused({opt.out});
    OperatorNodeBase* r = out[0]->owner_opr();
    ASSERT_TRUE(r->same_type<StubRelayout>());
    // The relayout reads the image itself, so the conversion to Float32 and the offset have been
    // absorbed along with the packing.
    EXPECT_EQ(r->input(0), opt.src);
    EXPECT_EQ(out[0]->dtype(), opt.out->dtype());

    TensorShape s0, s1;
    std::vector<double> want = unfused_values(plain, &s0);
    std::vector<double> got = run(*opt.graph, out[0], &s1);
    // 1 * 1 * 4 * 5 * 4 = 80 values. Checking the count first keeps the later comparison from
    // passing on two empty results.
    ASSERT_EQ(want.size(), 80u);
    EXPECT_TRUE(s0.eq_shape(s1));
    EXPECT_EQ(want, got);
    // the padded channel is zero and the others are centred bytes
    EXPECT_EQ(got[3], 0);
    // Element 0 is channel 0 of the first pixel and element 3 is the fourth, padded member of that
    // same pixel.
    EXPECT_EQ(got[0], static_cast<int>(host->raw_ptr()[0]) - 128);
}

// Runs the same check with the zeros as a full constant and as a broadcast, because the pattern
// has to accept both forms.
TEST_F(InferencePassTest, Quantized8AsymmPackBecomesOneRelayout) {
    // the library converts no Quantized8Asymm yet, so these graphs are
    // rewritten but not run
    for (bool broadcast : {false, true}) {
        SCOPED_TRACE(broadcast);
        auto host = image(dnn::dtype::Quantized8Asymm(1.f, 128), 3, 11);
        Q8Graph g(host, dnn::dtype::QuantizedS8(1.f), broadcast);
        VarNodeArray out = fused({g.out});
        ASSERT_TRUE(out[0]->owner_opr()->same_type<StubRelayout>());
        EXPECT_EQ(out[0]->owner_opr()->input(0), g.src);
        EXPECT_EQ(out[0]->dtype(), g.out->dtype());
        // Shapes come from static inference, so they can be compared although neither graph is
        // executed.
        EXPECT_TRUE(out[0]->shape().eq_shape(g.out->shape()));
    }
}

// Each case breaks one condition of a pattern and expects the last endpoint to come back as the
// very same var, not as an equal copy.
TEST_F(InferencePassTest, PatternsThatMustNotFuse) {
    struct Case {
        const char* name;
        std::function<VarNodeArray()> build;  // endpoints; the last one must stay
    };
    // The builders return bare VarNode pointers that are used after they return, so the graphs are
    // kept alive here until the test ends.
    std::vector<std::unique_ptr<U8Graph>> u8;
    std::vector<std::unique_ptr<Q8Graph>> q8;
    std::vector<Case> cases = {
            {"quantized source read elsewhere",
             [&] {
                 q8.push_back(std::make_unique<Q8Graph>(
                         image(dnn::dtype::Quantized8Asymm(1.f, 128), 3, 1),
                         dnn::dtype::QuantizedS8(1.f), false));
                 // This second reader is returned as an endpoint as well; the optimizer starts
                 // from the endpoints and would otherwise not meet it.
                 VarNode* other = TypeCvt::make(q8.back()->src, dnn::dtype::Float32());
                 return VarNodeArray{other, q8.back()->out};
             }},
            {"QuantizedS8 zeros in the Uint8 pattern",
             [&] {
                 // The zeros are QuantizedS8 while the image part is Float32. Such a concatenation
                 // has no meaningful result, which does not matter here because the graph is only
                 // rewritten.
                 u8.push_back(std::make_unique<U8Graph>(image(dnn::dtype::Uint8(), 3, 2),
                                                        dnn::dtype::QuantizedS8(1.f)));
                 return VarNodeArray{u8.back()->out};
             }},
            {"offset other than -128",
             [&] {
                 // Everything else matches the pattern, so this shows that the constant's value is
                 // examined and not just the presence of an addition.
                 u8.push_back(std::make_unique<U8Graph>(image(dnn::dtype::Uint8(), 3, 3),
                                                        dnn::dtype::Float32(), -127.f));
                 return VarNodeArray{u8.back()->out};
             }},
            {"uint8 centred value read elsewhere",
             [&] {
                 u8.push_back(std::make_unique<U8Graph>(image(dnn::dtype::Uint8(), 3, 4),
                                                        dnn::dtype::Float32()));
                 // Steps back from the Int8 conversion through the Dimshuffle and the Reshape to
                 // the output of the concatenation.
                 VarNode* cat = u8.back()->out->owner_opr()->input(0)->owner_opr()->input(0)
                                        ->owner_opr()->input(0);
                 VarNode* centred = cat->owner_opr()->input(0);
                 // Squaring gives the centred value a reader outside the pattern. Fusing would
                 // then not remove the conversion and the addition, as they would still be needed
                 // for this endpoint.
                 VarNode* sq = Elemwise::make({centred, centred}, {Elemwise::Mode::MUL});
                 return VarNodeArray{sq, u8.back()->out};
             }},
    };
    for (auto& cs : cases) {
        VarNodeArray vars = cs.build();
        VarNodeArray out = fused(vars);
        EXPECT_EQ(out.back(), vars.back()) << cs.name;
        EXPECT_FALSE(out.back()->owner_opr()->same_type<StubRelayout>()) << cs.name;
    }
}

TEST_F(InferencePassTest, WithoutTheShapeOperatorsThePassOnlyCopies) {
    // An empty set replaces the one from SetUp, so the pass has no types to match and no way to
    // create a relayout. The endpoint must then be returned unchanged.
    gopt::register_pre_process_fuse_oprs({});
    auto host = image(dnn::dtype::Uint8(), 3, 5);
    U8Graph g(host, dnn::dtype::Float32());
    VarNodeArray out = fused({g.out});
    EXPECT_EQ(out[0], g.out);
}

TEST_F(InferencePassTest, CompileWithThePreprocessSwitchFusesAndRuns) {
    auto host = image(dnn::dtype::Uint8(), 3, 9);
    U8Graph plain(host, dnn::dtype::Float32());
    U8Graph opt(host, dnn::dtype::Float32());
    // Here the fusion is requested through the graph's options, and compile applies it instead of
    // an explicit optimizer call.
    opt.graph->options().inference_opt.fuse_input_preprocess = true;
    std::vector<double> got = run(*opt.graph, opt.out);
    // Compiling clears the switch on the graph's own options, which is why the second compile
    // below gives the unfused sequence.
    EXPECT_FALSE(opt.graph->options().inference_opt.fuse_input_preprocess);
    EXPECT_EQ(unfused_values(plain), got);
    // the compiled sequence ran the relayout in place of the arithmetic
    bool has_relayout = false, has_concat = false;
    auto exec = opt.graph->compile({{opt.out, {}}});
    // The callback returns true to go on to the next operator, so the flags cover the whole
    // sequence.
    exec->iter_opr_seq([&](OperatorNodeBase* o) {
        has_relayout |= o->same_type<StubRelayout>();
        has_concat |= o->same_type<StubConcat>();
        return true;
    });
    // the switch was used up by the first compile: this one is plain
    EXPECT_TRUE(has_concat);
    EXPECT_FALSE(has_relayout);
}

TEST_F(InferencePassTest, CompileSequenceHoldsTheFusedOperator) {
    auto host = image(dnn::dtype::Uint8(), 3, 9);
    U8Graph g(host, dnn::dtype::Float32());
    g.graph->options().inference_opt.fuse_input_preprocess = true;
    // This looks at the first compile after setting the switch, the one that consumes it; the
    // sequence must hold the relayout and no concatenation.
    auto exec = g.graph->compile({{g.out, {}}});
    bool has_relayout = false, has_concat = false;
    exec->iter_opr_seq([&](OperatorNodeBase* o) {
        has_relayout |= o->same_type<StubRelayout>();
        has_concat |= o->same_type<StubConcat>();
        return true;
    });
    EXPECT_TRUE(has_relayout);
    EXPECT_FALSE(has_concat);
}

TEST_F(InferencePassTest, HalfFloatSwitchFailsTheCompile) {
    auto host = image(dnn::dtype::Uint8(), 3, 9);
    U8Graph g(host, dnn::dtype::Float32());
    // The switch adds the Float16 conversion pass, and compile has to report that it cannot be
    // applied instead of running in Float32 without notice. The message is compared in full.
    g.graph->options().inference_opt.half_io_float_compute = true;
    EXPECT_EQ(error_of([&] { g.graph->compile({{g.out, {}}}); }),
              "optimization pass convert_f32_to_f16 is not built in this system");
    gopt::GraphOptimizer opt;
    InferenceOptions o;
    // With both switches on, each adds its own conversion pass. The assertion order fixes that the
    // pass computing in Float16 comes before the one computing in Float32; the third pass is not
    // inspected.
    o.half_io_half_compute = o.half_io_float_compute = true;
    opt.add_passes_for_options(o, true);
    ASSERT_EQ(opt.passes().size(), 3u);
    auto* first = dynamic_cast<const gopt::ConvertF32ToF16Pass*>(opt.passes()[0].get());
    auto* second = dynamic_cast<const gopt::ConvertF32ToF16Pass*>(opt.passes()[1].get());
    // dynamic_cast gives null for another pass type, so both pointers are checked before they are
    // used.
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->float32_compute());
    EXPECT_TRUE(second->float32_compute());
}

TEST_F(InferencePassTest, ExecutionStrategyOfAlgorithmOperators) {
    auto graph = ComputingGraph::make();
    auto host = std::make_shared<HostTensor>(cpu(), TensorShape{2, 2});
    for (size_t i = 0; i < 4; ++i)
        host->ptr<float>()[i] = float(i);
    VarNode* x = HostToDeviceCopy::make(*graph, host);
    ExecutionPolicy policy;
    // An arbitrary limit that must survive the call below, showing that only the strategy field is
    // replaced and not the whole policy.
    policy.workspace_limit = 12345;
    VarNode* m = MatrixMul::make(x, x, {}, policy);
    VarNode* y = Elemwise::make({m, x}, {Elemwise::Mode::ADD});
    uint32_t want = ExecutionPolicy::STRATEGY_HEURISTIC | ExecutionPolicy::STRATEGY_REPRODUCIBLE;
    // Only y is passed. The matrix product is reached as an input of y, so the call has to visit
    // the operators the endpoints depend on.
    gopt::set_oprs_execution_strategy({y}, want);
    auto& mm = m->owner_opr()->cast_final_safe<MatrixMul>();
    EXPECT_EQ(mm.execution_policy().strategy, want);
    EXPECT_EQ(mm.execution_policy().workspace_limit, 12345u);
    // once the operator chose its algorithm the policy is frozen
    auto out = graph->compile({{y, {}}});
    out->execute().wait();
    // Executing made the operator read its policy, so a later change could no longer take effect
    // and is refused with an error.
    EXPECT_EQ(error_of([&] {
                  gopt::set_oprs_execution_strategy({y}, ExecutionPolicy::STRATEGY_HEURISTIC);
              }),
              "attempt to modify ExecutionPolicy after it has been accessed");
}

TEST_F(InferencePassTest, VarTimesConstant) {
    auto graph = ComputingGraph::make();
    auto host = std::make_shared<HostTensor>(cpu(), TensorShape{2, 3});
    // Values run from -2.5 to 2.5, so both signs are covered.
    for (size_t i = 0; i < 6; ++i)
        host->ptr<float>()[i] = float(i) - 2.5f;
    VarNode* x = HostToDeviceCopy::make(*graph, host);
    VarNode* y = (VarHandle(x) * 1.5f).node();
    GraphRunner runner(*graph, {y});
    runner.run();
    HostTensor v = GraphRunner::value(y);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_FLOAT_EQ(v.ptr<float>()[i], 1.5f * (float(i) - 2.5f));
    // The number is given as an integer, yet the constant takes the type of x, Float32.
    VarNode* k = gopt::scalar_like(x, -2);
    EXPECT_EQ(k->dtype(), dnn::dtype::Float32());
}

}  // namespace
}  // namespace test
}  // namespace engine

namespace engine {
namespace test {
namespace {

// An 8-bit image warped by one matrix to 4x5, then converted or relaid.
// The 8-bit and type-converting warp kernels are not built in this system,
// so these graphs are rewritten and checked, not run.
struct WarpGraph {
    std::shared_ptr<ComputingGraph> graph = ComputingGraph::make();
    std::shared_ptr<HostTensor> img;
    VarNode* src;
    VarNode* warp;
    // Each test sets this to the last var of the chain it builds on top of warp.
    VarNode* out = nullptr;

    // The shape must list its axes in the order of the format: {1, 3, 6, 7} for NCHW and {1, 6, 7,
    // 3} for NHWC are the same 6x7 image with three channels.
    WarpGraph(const TensorShape& shape, WarpPerspective::Param::Format format, uint32_t seed) {
        img = image_of(shape, seed);
        src = HostToDeviceCopy::make(*graph, img);
        auto mat = std::make_shared<HostTensor>(cpu(), TensorShape{1, 3, 3});
        // A 3x3 matrix in row-major order. Its last row is 0, 0, 1, so the divisor is 1 for each
        // pixel and the mapping is affine.
        const float m[9] = {1.1f, 0.1f, 0.3f, -0.05f, 0.9f, 0.6f, 0.f, 0.f, 1.f};
        std::copy(m, m + 9, mat->ptr<float>());
        WarpPerspective::Param p;
        p.format = format;
        warp = WarpPerspective::make(src, HostToDeviceCopy::make(*graph, mat),
                                     shape_var(*graph, {4, 5}), p);
    }

    // Like image(), but for any shape and always Uint8.
    static std::shared_ptr<HostTensor> image_of(const TensorShape& shape, uint32_t seed) {
        auto h = std::make_shared<HostTensor>(cpu(), shape, dnn::dtype::Uint8());
        std::mt19937 rng(seed);
        for (size_t i = 0; i < shape.total_nr_elems(); ++i)
            h->raw_ptr()[i] = static_cast<uint8_t>(rng());
        return h;
    }
};

class WarpFuseTest : public InferencePassTest {
protected:
    void SetUp() override {
        // The base SetUp runs first for the engine and the copy hook. The set registered after it
        // replaces the base's one and holds only what the warp rules ask for, so the concatenation
        // entries are empty in these tests.
        InferencePassTest::SetUp();
        gopt::PreProcessFuseOprs p;
        p.relayout_format_type = StubRelayout::typeinfo();
        // Gives one fixed mode whatever the operator is, so each StubRelayout looks the same to
        // the pass.
        p.relayout_format_mode = [](OperatorNodeBase*) { return 24; };
        gopt::register_pre_process_fuse_oprs(p);
    }

    static VarNodeArray warp_fused(VarNodeArray vars) {
        gopt::GraphOptimizer opt;
        opt.add_pass<gopt::WarpDimshuffleFusePass>();
        opt.apply_inplace(vars);
        return vars;
    }

    // Valid only for the output of a warp, so callers check the operator type or know it
    // beforehand.
    static WarpPerspective::Param::Format format_of(VarNode* v) {
        return v->owner_opr()->cast_final_safe<WarpPerspective>().param().format;
    }
};

using WF = WarpPerspective::Param::Format;

TEST_F(WarpFuseTest, TypeCvtAfterNchwWarpJoinsTheWarp) {
    WarpGraph plain({1, 3, 6, 7}, WF::NCHW, 3);
    WarpGraph opt({1, 3, 6, 7}, WF::NCHW, 3);
    // The plain graph is never rewritten or run; it only supplies the expected output shape.
    plain.out = TypeCvt::make(plain.warp, dnn::dtype::Float32());
    opt.out = TypeCvt::make(opt.warp, dnn::dtype::Float32());
    VarNodeArray out = warp_fused({opt.out});
    ASSERT_TRUE(out[0]->owner_opr()->same_type<WarpPerspective>());
    EXPECT_EQ(format_of(out[0]), WF::NCHW);
    // The new warp reads the original image var, so nothing is left between the source and the
    // fused operator.
    EXPECT_EQ(out[0]->owner_opr()->input(0), opt.src);
    EXPECT_EQ(out[0]->dtype(), dnn::dtype::Float32());
    EXPECT_TRUE(out[0]->shape().eq_shape(plain.out->shape()));
}

TEST_F(WarpFuseTest, DimshuffleAndTypeCvtAfterNhwcWarpJoinTheWarp) {
    WarpGraph plain({1, 6, 7, 3}, WF::NHWC, 5);
    WarpGraph opt({1, 6, 7, 3}, WF::NHWC, 5);
    // Builds the same tail on both graphs. The pattern {0, 3, 1, 2} takes the warp's {1, 4, 5, 3}
    // to {1, 3, 4, 5}.
    for (WarpGraph* g : {&plain, &opt})
        g->out = TypeCvt::make(Dimshuffle::make(g->warp, {0, 3, 1, 2}), dnn::dtype::Float32());
    VarNodeArray out = warp_fused({opt.out});
    ASSERT_TRUE(out[0]->owner_opr()->same_type<WarpPerspective>());
    // One format now names both the input and the output order, which lets the warp absorb the
    // shuffle as well as the conversion.
    EXPECT_EQ(format_of(out[0]), WF::NHWC_NCHW);
    EXPECT_TRUE(out[0]->shape().eq_shape(TensorShape{1, 3, 4, 5}));
    EXPECT_EQ(out[0]->dtype(), plain.out->dtype());
}

// A table over both layouts with three and four channels. Only the three-channel rows fuse, so the
// channel count is one of the conditions of the rule.
TEST_F(WarpFuseTest, RelayoutAfterSmallWarpsJoinsTheWarp) {
    struct Case {
        const char* name;
        TensorShape shape;
        WF format;
        bool shuffle;
        bool fuses;
        // Read only in rows that fuse; in the other rows it just repeats the input format.
        WF fused_format;
    };
    std::vector<Case> cases = {
            {"nhwc 3 channels", {1, 6, 7, 3}, WF::NHWC, true, true, WF::NHWC_NCHW4_IC_SMALL},
            {"nhwc 4 channels", {1, 6, 7, 4}, WF::NHWC, true, false, WF::NHWC},
            {"nchw 3 channels", {1, 3, 6, 7}, WF::NCHW, false, true, WF::NCHW_NCHW4_IC_SMALL},
            {"nchw 4 channels", {1, 4, 6, 7}, WF::NCHW, false, false, WF::NCHW},
    };
    for (auto& cs : cases) {
        WarpGraph g(cs.shape, cs.format, 8);
        // NHWC warps are shuffled first because the relayout takes NCHW input. NCHW warps feed it
        // directly.
        VarNode* x = cs.shuffle ? Dimshuffle::make(g.warp, {0, 3, 1, 2}) : g.warp;
        OprPlacementConfig qs8;
        // The relayout takes its output type from this config, and the fused warp has to end up
        // with the same type.
        qs8.output_dtype(dnn::dtype::QuantizedS8(1.f));
        g.out = StubRelayout::make(x, qs8);
        VarNodeArray out = warp_fused({g.out});
        if (!cs.fuses) {
            // An unfused row must give back the identical var. The remaining checks apply to a
            // warp and are skipped.
            EXPECT_EQ(out[0], g.out) << cs.name;
            continue;
        }
        ASSERT_TRUE(out[0]->owner_opr()->same_type<WarpPerspective>()) << cs.name;
        EXPECT_EQ(format_of(out[0]), cs.fused_format) << cs.name;
        EXPECT_EQ(out[0]->dtype(), g.out->dtype()) << cs.name;
        EXPECT_TRUE(out[0]->shape().eq_shape(g.out->shape())) << cs.name;
    }
}

TEST_F(WarpFuseTest, SharedValuesStayUnfused) {
    // the warp's source read twice; the warp's output read twice
    WarpGraph a({1, 3, 6, 7}, WF::NCHW, 1);
    // A second reader of the source besides the warp. It is passed as an endpoint so that the
    // optimizer sees it.
    VarNode* other = TypeCvt::make(a.src, dnn::dtype::Float32());
    a.out = TypeCvt::make(a.warp, dnn::dtype::Float32());
    VarNodeArray out = warp_fused({other, a.out});
    EXPECT_EQ(out[1], a.out);

    WarpGraph b({1, 6, 7, 3}, WF::NHWC, 2);
    VarNode* d = Dimshuffle::make(b.warp, {0, 3, 1, 2});
    b.out = TypeCvt::make(d, dnn::dtype::Float32());
    // An identity shuffle whose only purpose is to be a second reader of d, next to the
    // conversion.
    VarNode* again = Dimshuffle::make(d, {0, 1, 2, 3});
    out = warp_fused({again, b.out});
    EXPECT_EQ(out[1], b.out);
}

TEST_F(WarpFuseTest, VerboseLogNamesTheRule) {
    WarpGraph g({1, 3, 6, 7}, WF::NCHW, 3);
    g.out = TypeCvt::make(g.warp, dnn::dtype::Float32());
    VarNodeArray vars{g.out};
    gopt::GraphOptimizer opt;
    // At this verbosity the optimizer logs its replacements, which the captured text is searched
    // for.
    opt.verbosity(2);
    opt.add_pass<gopt::WarpDimshuffleFusePass>();
    // The level is changed for this test only and put back after the capture, so that later tests
    // log as before.
    int old = set_log_level(1);
    platform::log_capture_start();
    opt.apply_inplace(vars);
    auto lines = platform::log_capture_stop();
    set_log_level(old);
    bool seen = false;
    // Both pieces must occur in the same log entry. The text is matched literally, including the
    // line break after the pass name, so rewording the message or the rule's name means changing
    // it here.
    for (auto& l : lines)
        seen |= l.text.find("apply optimization pass Fuse warp perspective dimshuffle pass:\n 0: ") !=
                        std::string::npos &&
                l.text.find("(replace warp + typecvtfuse warp_dimshuffle(NCHW))") != std::string::npos;
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace test
}  // namespace engine

namespace engine {
namespace test {
namespace {

// Calls the conversion pass's replacement function directly on single operators, with the new
// inputs made by hand, so each rule is checked alone and no graph is optimized or run.
class Float16TableTest : public InferencePassTest {
protected:
    std::shared_ptr<ComputingGraph> graph = ComputingGraph::make();

    // A zero-filled input of the graph. The values do not matter because these tests look only at
    // types, inputs and parameters.
    VarNode* input(const TensorShape& shape, dnn::DType dtype = dnn::dtype::Float32()) {
        auto h = std::make_shared<HostTensor>(cpu(), shape, dtype);
        std::memset(h->raw_ptr(), 0, h->layout().span().dist_byte());
        return HostToDeviceCopy::make(*graph, h);
    }
    static VarNode* f16(VarNode* v) { return TypeCvt::make(v, dnn::dtype::Float16()); }
};

TEST_F(Float16TableTest, SourcesAndConversions) {
    gopt::ConvertF32ToF16Pass pass(false);
    VarNode* x = input({2, 2});
    VarNode* i = input({2, 2}, dnn::dtype::Int32());
    // A source has no inputs to replace. Its Float32 output stays as it is and a conversion to
    // Float16 is put behind it, whereas the Int32 source below comes back unchanged.
    OperatorNodeBase* fx = pass.replace_opr(x->owner_opr(), {});
    ASSERT_TRUE(fx->same_type<TypeCvt>());
    EXPECT_EQ(fx->input(0), x);
    EXPECT_EQ(fx->output(0)->dtype(), dnn::dtype::Float16());
    EXPECT_EQ(pass.replace_opr(i->owner_opr(), {}), i->owner_opr());

    // A conversion whose target is Float32 now targets Float16, while one to Int32 keeps its
    // target even though its input has become Float16.
    VarNode* to_f32 = TypeCvt::make(i, dnn::dtype::Float32());
    OperatorNodeBase* c = pass.replace_opr(to_f32->owner_opr(), {i});
    EXPECT_EQ(c->output(0)->dtype(), dnn::dtype::Float16());
    VarNode* to_i32 = TypeCvt::make(x, dnn::dtype::Int32());
    EXPECT_EQ(pass.replace_opr(to_i32->owner_opr(), {fx->output(0)})->output(0)->dtype(),
              dnn::dtype::Int32());
    // a Linspace is a Float32 source too
    VarNode* lin = Linspace::make(input({1}), input({1}), input({1}, dnn::dtype::Int32()));
    // The operator's own inputs are passed back, so the operator is kept and only its output gains
    // a conversion.
    OperatorNodeBase* fl = pass.replace_opr(lin->owner_opr(), lin->owner_opr()->input());
    ASSERT_NE(fl, nullptr);
    ASSERT_TRUE(fl->same_type<TypeCvt>());
    EXPECT_EQ(fl->input(0), lin);
    EXPECT_EQ(fl->output(0)->dtype(), dnn::dtype::Float16());
    // a type without a rule
    VarNode* e = Elemwise::make({x, x}, {Elemwise::Mode::ADD});
    // Null is the answer for an operator type that has no entry in the table; it is not an error.
    EXPECT_EQ(pass.replace_opr(e->owner_opr(), {x, x}), nullptr);
    // The mask is compared as a whole, so a change to any of its bits shows up here.
    EXPECT_EQ(pass.var_replace_checks_mask(), 253);
}

TEST_F(Float16TableTest, BothHalfSwitchesAddTheFloat16ComputationPassFirst) {
    InferenceOptions o;
    o.half_io_float_compute = o.half_io_half_compute = true;
    gopt::GraphOptimizer opt;
    opt.add_passes_for_options(o, true);
    ASSERT_EQ(opt.passes().size(), 3u);
    std::vector<bool> f32;
    for (size_t i = 0; i < 2; ++i) {
        auto* p = dynamic_cast<gopt::ConvertF32ToF16Pass*>(opt.passes()[i].get());
        ASSERT_NE(p, nullptr) << i;
        f32.push_back(p->float32_compute());
    }
    // False comes first: the pass that computes in Float16 precedes the one that keeps computing
    // in Float32.
    EXPECT_EQ(f32, (std::vector<bool>{false, true}));
}

// Runs the rule for both kinds of pass. The compute mode must be FLOAT32 exactly when the pass was
// created with true, and the workspace limit of 77 must reach the new operator.
TEST_F(Float16TableTest, MatrixMulTakesComputeModeAndFreezesTheOldPolicy) {
    for (bool f32 : {false, true}) {
        gopt::ConvertF32ToF16Pass pass(f32);
        VarNode* a = input({2, 3});
        VarNode* b = input({3, f32 ? 4u : 5u});
        ExecutionPolicy policy;
        policy.workspace_limit = 77;
        VarNode* m = MatrixMul::make(a, b, {}, policy);
        OperatorNodeBase* r = pass.replace_opr(m->owner_opr(), {f16(a), f16(b)});
        auto& mm = r->cast_final_safe<MatrixMul>();
        EXPECT_EQ(mm.param().compute_mode == MatrixMul::Param::ComputeMode::FLOAT32, f32);
        EXPECT_EQ(mm.execution_policy().workspace_limit, 77u);
        // Taking over the policy counts as reading it, so the old operator's policy is frozen
        // although that operator never ran.
        EXPECT_EQ(error_of([&] {
                      m->owner_opr()->cast_final_safe<MatrixMul>().set_execution_policy({});
                  }),
                  "attempt to modify ExecutionPolicy after it has been accessed");
    }
}

TEST_F(Float16TableTest, BatchedMatrixMulWantsFloat16Inputs) {
    gopt::ConvertF32ToF16Pass pass(true);
    VarNode* a = input({2, 2, 3});
    VarNode* b = input({2, 3, 4});
    VarNode* m = BatchedMatrixMul::make(a, b);
    // The first input is left in Float32 on purpose, while the second is converted as the rule
    // expects.
    std::string err = error_of([&] { pass.replace_opr(m->owner_opr(), {a, f16(b)}); });
    // rfind with position 0 matches only at the start, so this checks the beginning of the message
    // and leaves the rest open.
    EXPECT_EQ(err.rfind("assertion `new_inp[0]->dtype() == dtype::Float16()' failed", 0), 0u) << err;
    EXPECT_NE(err.find(ssprintf("inp Float32:%s, owner_opr:%s", a->cname(),
                                a->owner_opr()->cname())),
              std::string::npos)
            << err;
    // One new input for an operator with two: the count is checked and reported by its own
    // assertion.
    err = error_of([&] { pass.replace_opr(m->owner_opr(), {f16(a)}); });
    EXPECT_EQ(err.rfind("assertion `opr->input().size() == new_inp.size()' failed", 0), 0u) << err;
}

TEST_F(Float16TableTest, WarpMatrixStaysFloat32) {
    gopt::ConvertF32ToF16Pass pass(false);
    VarNode* img = input({1, 1, 6, 7});
    VarNode* mat = input({1, 3, 3});
    VarNode* w = WarpPerspective::make(img, mat, shape_var(*graph, {4, 5}));
    // a conversion of the Float32 matrix is looked through
    OperatorNodeBase* r = pass.replace_opr(w->owner_opr(), {f16(img), f16(mat), w->owner_opr()->input(2)});
    // The new warp gets the original matrix var, not a conversion to Float16 and back, so the
    // matrix loses no precision. Only the image becomes Float16.
    EXPECT_EQ(r->input(1), mat);
    EXPECT_EQ(r->input(0)->dtype(), dnn::dtype::Float16());
    // any other matrix gets a conversion to Float32
    VarNode* imat = input({1, 3, 3}, dnn::dtype::Int32());
    r = pass.replace_opr(w->owner_opr(), {f16(img), imat, w->owner_opr()->input(2)});
    ASSERT_TRUE(r->input(1)->owner_opr()->same_type<TypeCvt>());
    // The conversion is put directly on the matrix that was passed in, here Int32, so there is a
    // single step to Float32.
    EXPECT_EQ(r->input(1)->owner_opr()->input(0), imat);
    EXPECT_EQ(r->input(1)->dtype(), dnn::dtype::Float32());
}

}  // namespace
}  // namespace test
}  // namespace engine
