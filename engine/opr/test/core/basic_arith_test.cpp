// Elemwise, TypeCvt, AddUpdate and PowC graph operators.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/basic_arith_table.h"
#include "dnn/dtype.h"
#include "engine/log.h"
#include "graph/var_handle.h"
#include "opr/basic_arith.h"
#include "opr/io.h"
#include "opr/registration.h"
#include "opr/subtensor.h"
#include "opr/tensor_manip.h"
#include "opr/utility.h"
#include "platform/log_capture.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;
using Mode = Elemwise::Mode;
using static_infer::InferType;

Elemwise::Param mode(Mode m) {
    Elemwise::Param p;
    p.mode = m;
    return p;
}

VarNode* ew(const VarNodeArray& inputs, Mode m) {
    return Elemwise::make(inputs, mode(m));
}

// What a compiled function hands its callback, copied to the host (a dense
// copy: outputs may be broadcast views); a recorded callback runs while the
// recording is made and each replay repeats its copy. Read after wait.
struct Collected {
    std::mutex mtx;  // guards the fields
    HostTensor host;
    TensorShape shape;
    int calls = 0;
    template <typename T>
    std::vector<T> as() {
        std::lock_guard<std::mutex> lk(mtx);
        size_t n = host.empty() ? 0 : host.layout().span().dist_byte();
        std::vector<T> v(n / sizeof(T));
        if (!v.empty())
            std::memcpy(v.data(), host.raw_ptr(), v.size() * sizeof(T));
        return v;
    }
};

ComputingGraph::Callback collect(std::shared_ptr<Collected> out) {
    return [out](DeviceTensor& t) {
        std::lock_guard<std::mutex> lk(out->mtx);
        out->host.copy_from(t);
        out->shape = t.shape();
        ++out->calls;
    };
}

std::shared_ptr<HostTensor> host_on(CompNode cn, const TensorShape& shape, const float* vals,
                                    dnn::DType dt = dnn::dtype::Float32()) {
    auto t = std::make_shared<HostTensor>(cn, shape, dt);
    if (vals)
        std::memcpy(t->raw_ptr(), vals, shape.total_nr_elems() * sizeof(float));
    return t;
}

// Lines logged at debug level while fn runs; the level and the capture are
// restored when fn throws too.
template <typename F>
std::vector<std::string> logged(F&& fn) {
    struct Capture {
        int old;
        bool stopped = false;
        std::vector<std::string> stop() {
            stopped = true;
            set_log_level(old);
            std::vector<std::string> ret;
            for (auto& r : platform::log_capture_stop())
                ret.push_back(r.text);
            return ret;
        }
        ~Capture() {
            if (!stopped)
                stop();
        }
    };
    platform::log_capture_start();
    Capture cap{set_log_level(0)};
    fn();
    return cap.stop();
}

class BasicArithTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_graph_operators();
        graph = ComputingGraph::make();
        cpu0 = CompNode::load("cpu0");
    }
    VarNode* input(const TensorShape& shape, const float* vals = nullptr,
                   dnn::DType dt = dnn::dtype::Float32()) {
        return HostToDeviceCopy::make(*graph, host_on(cpu0, shape, vals, dt));
    }
    VarNode* constant(const TensorShape& shape, const std::vector<float>& vals) {
        return ImmutableTensor::make(*graph, host_f32(shape, vals),
                                     OprPlacementConfig().comp_node(cpu0));
    }
    std::shared_ptr<ComputingGraph> graph;
    CompNode cpu0;
};

// input -> ADD, MUL, RELU, SIGMOID, FUSE_MUL_ADD3 -> TypeCvt -> output,
// against the committed numpy table, on a worker comp node.
TEST_F(BasicArithTest, ChainMatchesNumpy) {
    namespace tb = basic_arith_table;
    VarNode* x = input({3, 5}, tb::x);
    VarNode* y = input({5}, tb::y);
    VarNode* c = input({3, 1}, tb::c);
    auto hk = std::make_shared<HostTensor>(cpu0, TensorShape{5}, dnn::dtype::Int32());
    std::memcpy(hk->raw_ptr(), tb::k, sizeof(tb::k));
    VarNode* k = HostToDeviceCopy::make(*graph, hk);
    VarNode* a = ew({x, y}, Mode::ADD);
    VarNode* b = ew({a, x}, Mode::MUL);
    VarNode* r = ew({b}, Mode::RELU);
    VarNode* s = ew({b}, Mode::SIGMOID);
    // c's layout matches neither factor: MUL then ADD
    VarNode* f = ew({r, x, c}, Mode::FUSE_MUL_ADD3);
    VarNode* f8 = TypeCvt::make(f, dnn::dtype::Int8());
    // integer ADD, then to Float32 for the float product
    VarNode* kf = ew({TypeCvt::make(ew({k, k}, Mode::ADD), dnn::dtype::Float32()), y}, Mode::MUL);
    auto out_s = std::make_shared<Collected>(), out_f = std::make_shared<Collected>(),
         out_f8 = std::make_shared<Collected>(), out_kf = std::make_shared<Collected>();
    auto exec = graph->compile({{s, collect(out_s)},
                                {f, collect(out_f)},
                                {f8, collect(out_f8)},
                                {kf, collect(out_kf)}});
    EXPECT_EQ(cpu0, f8->comp_node());
    EXPECT_EQ(dnn::dtype::Int8(), f8->dtype());
    std::vector<std::string> lines;
    for (int run = 0; run < 2; ++run)
        for (auto& l : logged([&] { exec->execute().wait(); }))
            lines.push_back(l);
    size_t nr_fallback = 0;
    for (auto& l : lines)
        nr_fallback += l.find("FUSE_MUL_ADD3 input layouts mismatch") != std::string::npos;
    EXPECT_EQ(1u, nr_fallback) << "logged once per node, however often it runs";
    EXPECT_TRUE(f->owner_opr()->cast_final_safe<Elemwise>().fuse_fallback_logged());

    std::vector<float> got_s = out_s->as<float>(), got_f = out_f->as<float>(),
                       got_kf = out_kf->as<float>();
    std::vector<int8_t> got_f8 = out_f8->as<int8_t>();
    ASSERT_EQ(15u, got_s.size());
    ASSERT_EQ(15u, got_f.size());
    ASSERT_EQ(15u, got_f8.size());
    for (size_t i = 0; i < 15; ++i) {
        // the NEON sigmoid's exp is approximate
        EXPECT_NEAR(tb::sigmoid[i], got_s[i], 1e-5f) << i;
        EXPECT_FLOAT_EQ(tb::fma_f32[i], got_f[i]) << i;
        EXPECT_EQ(tb::fma_i8[i], got_f8[i]) << i;
    }
    EXPECT_EQ(std::vector<float>(tb::kf, tb::kf + 5), got_kf);
    EXPECT_TRUE(out_f8->shape.eq_shape({3, 5}));
}

// c of shape {1} or of a factor's layout runs fused: nothing logged.
TEST_F(BasicArithTest, FusedFormsRunFusedWhenLayoutsAllow) {
    const float av[] = {1, 2, 3, 4, 5, 6}, bv[] = {-1, 0.5f, 2, 3, -2, 1}, cv[] = {10};
    VarNode* a = input({2, 3}, av);
    VarNode* b = input({2, 3}, bv);
    VarNode* c1 = input({1}, cv);
    struct Case {
        const char* what;
        VarNode* out;
        std::vector<float> want;
    } cases[] = {
            {"fma3 scalar c", ew({a, b, c1}, Mode::FUSE_MUL_ADD3), {9, 11, 16, 22, 0, 16}},
            {"fma3 c like a", ew({a, b, a}, Mode::FUSE_MUL_ADD3), {0, 3, 9, 16, -5, 12}},
            {"fma4 pairs", ew({a, b, b, a}, Mode::FUSE_MUL_ADD4), {-2, 2, 12, 24, -20, 12}},
            // layouts differ: MUL, MUL, ADD
            {"fma4 fallback", ew({a, b, c1, c1}, Mode::FUSE_MUL_ADD4),
             {99, 101, 106, 112, 90, 106}},
    };
    ComputingGraph::OutputSpec spec;
    std::vector<std::shared_ptr<Collected>> outs;
    for (auto& cs : cases) {
        outs.push_back(std::make_shared<Collected>());
        spec.push_back({cs.out, collect(outs.back())});
    }
    auto exec = graph->compile(spec);
    std::vector<std::string> lines = logged([&] { exec->execute().wait(); });
    for (size_t i = 0; i < outs.size(); ++i)
        EXPECT_EQ(cases[i].want, outs[i]->as<float>()) << cases[i].what;
    size_t nr = 0;
    for (auto& l : lines)
        nr += l.find("input layouts mismatch") != std::string::npos;
    EXPECT_EQ(1u, nr);
}

// Recorded kernels replay after the graph is gone: the library operators
// and the fused-mode scratch memory must outlive it.
TEST_F(BasicArithTest, ReplayOutlivesTheGraph) {
    // big enough that freed scratch memory goes back to the system at once
    constexpr size_t kRows = 512, kCols = 256, kN = kRows * kCols;
    std::vector<float> cv(kRows);
    for (size_t i = 0; i < kRows; ++i)
        cv[i] = i % 2 ? -1.f : 1.f;
    auto hx = host_on(cpu0, {kRows, kCols}, nullptr);
    VarNode* x = HostToDeviceCopy::make(*graph, hx);
    VarNode* c = input({kRows, 1}, cv.data());
    VarNode* f = ew({x, x, c}, Mode::FUSE_MUL_ADD3);
    VarNode* out8 = TypeCvt::make(ew({f, x}, Mode::SUB), dnn::dtype::Int8());
    graph->options().comp_node_seq_record_level = 2;
    graph->options().var_sanity_check_first_run = false;
    auto got = std::make_shared<Collected>();
    std::unique_ptr<AsyncExecutable> exec;
    logged([&] { exec = graph->compile({{out8, collect(got)}}); });
    std::weak_ptr<ComputingGraph> weak = graph;
    release_unique_graph(std::move(graph));
    EXPECT_TRUE(weak.expired());
    for (int run = 0; run < 3; ++run) {
        std::vector<int8_t> want(kN);
        for (size_t i = 0; i < kN; ++i) {
            float v = static_cast<float>((run * 7 + i) % 50);
            hx->ptr<float>()[i] = v;
            want[i] = static_cast<int8_t>(static_cast<int32_t>(v * v + cv[i / kCols] - v));
        }
        exec->execute().wait();
        EXPECT_EQ(want, got->as<int8_t>()) << run;
    }
}

// Fallback nodes of different sizes share the graph's scratch memory; a
// node must not let go of the storage it ran on while the run is recorded.
TEST_F(BasicArithTest, RecordingFreesNoScratch) {
    constexpr size_t kSmall = 16, kBig = 256;
    auto hs = host_on(cpu0, {kSmall, kSmall}, nullptr);
    auto hb = host_on(cpu0, {kBig, kBig}, nullptr);
    std::vector<float> ones_s(kSmall, 1.f), ones_b(kBig, 1.f);
    VarNode* s = HostToDeviceCopy::make(*graph, hs);
    VarNode* b = HostToDeviceCopy::make(*graph, hb);
    // c of shape {1, n}: neither factor's layout, so MUL then ADD
    VarNode* fs = ew({s, s, constant({1, kSmall}, ones_s)}, Mode::FUSE_MUL_ADD3);
    VarNode* fb = ew({b, b, constant({1, kBig}, ones_b)}, Mode::FUSE_MUL_ADD3);
    graph->options().comp_node_seq_record_level = 1;
    graph->options().var_sanity_check_first_run = false;
    auto got_s = std::make_shared<Collected>(), got_b = std::make_shared<Collected>();
    auto exec = graph->compile({{fs, collect(got_s)}, {fb, collect(got_b)}});
    std::vector<std::string> lines;
    for (int run = 0; run < 4; ++run) {
        float v = static_cast<float>(run + 2);
        std::fill_n(hs->ptr<float>(), kSmall * kSmall, v);
        std::fill_n(hb->ptr<float>(), kBig * kBig, v);
        for (auto& l : logged([&] { exec->execute().wait(); }))
            lines.push_back(l);
        EXPECT_EQ(std::vector<float>(kSmall * kSmall, v * v + 1), got_s->as<float>()) << run;
        EXPECT_EQ(std::vector<float>(kBig * kBig, v * v + 1), got_b->as<float>()) << run;
    }
    for (auto& l : lines)
        EXPECT_EQ(std::string::npos, l.find("free is disallowed")) << l;
}

// One compiled function over inputs whose shape changes: the fallback's
// scratch memory grows, is reused when smaller, and empty runs compute nothing.
TEST_F(BasicArithTest, ShapeChangesBetweenRuns) {
    auto hx = host_on(cpu0, {2, 3}, nullptr);
    VarNode* x = HostToDeviceCopy::make(*graph, hx);
    VarNode* c = constant({1, 3}, {1, 2, 3});
    VarNode* f3 = ew({x, x, c}, Mode::FUSE_MUL_ADD3);
    VarNode* f4 = ew({x, c, c, x}, Mode::FUSE_MUL_ADD4);
    VarNode* i8 = TypeCvt::make(f3, dnn::dtype::Int8());
    auto o3 = std::make_shared<Collected>(), o4 = std::make_shared<Collected>(),
         o8 = std::make_shared<Collected>();
    auto exec = graph->compile({{f3, collect(o3)}, {f4, collect(o4)}, {i8, collect(o8)}});
    for (size_t rows : {2u, 5u, 1u, 3u, 0u, 4u}) {
        *hx = HostTensor(cpu0, TensorShape{rows, 3}, dnn::dtype::Float32());
        std::vector<float> want3, want4;
        std::vector<int8_t> want8;
        for (size_t i = 0; i < rows * 3; ++i) {
            float v = static_cast<float>(i) - 4, ci = static_cast<float>(i % 3 + 1);
            hx->ptr<float>()[i] = v;
            want3.push_back(v * v + ci);
            want4.push_back(2 * v * ci);
            want8.push_back(static_cast<int8_t>(static_cast<int32_t>(v * v + ci)));
        }
        exec->execute().wait();
        EXPECT_TRUE(o3->shape.eq_shape({rows, 3})) << rows;
        EXPECT_EQ(want3, o3->as<float>()) << rows;
        EXPECT_EQ(want4, o4->as<float>()) << rows;
        EXPECT_EQ(want8, o8->as<int8_t>()) << rows;
    }
}

TEST_F(BasicArithTest, CanonicalInputOrderMerges) {
    VarNode* a = input({4});
    VarNode* b = input({4});
    VarNode* c = input({4});
    VarNode* d = input({4});
    ASSERT_LT(a->id(), b->id());
    EXPECT_EQ(ew({a, b}, Mode::ADD), ew({b, a}, Mode::ADD));
    EXPECT_NE(ew({a, b}, Mode::SUB), ew({b, a}, Mode::SUB));
    EXPECT_EQ(ew({a, b, c}, Mode::FUSE_MUL_ADD3), ew({b, a, c}, Mode::FUSE_MUL_ADD3));
    EXPECT_NE(ew({a, b, c}, Mode::FUSE_MUL_ADD3), ew({a, c, b}, Mode::FUSE_MUL_ADD3));
    VarNode* f4 = ew({a, b, c, d}, Mode::FUSE_MUL_ADD4);
    EXPECT_EQ(f4, ew({c, d, a, b}, Mode::FUSE_MUL_ADD4));
    EXPECT_EQ(f4, ew({b, a, d, c}, Mode::FUSE_MUL_ADD4));
    EXPECT_EQ(a, f4->owner_opr()->input(0));
    VarNode* add = ew({b, a}, Mode::ADD);
    EXPECT_EQ(a, add->owner_opr()->input(0));
    EXPECT_EQ("ADD[" + std::to_string(add->owner_opr()->id()) + "]", add->owner_opr()->name());
    EXPECT_EQ("sum", Elemwise::make({c, d}, mode(Mode::ADD), OprPlacementConfig("sum"))
                             ->owner_opr()
                             ->name());
    // VarHandle arithmetic goes through the registered maker
    VarNode* viah = (VarHandle(a) + VarHandle(b)).node();
    EXPECT_EQ(ew({a, b}, Mode::ADD), viah);
}

TEST_F(BasicArithTest, DTypePromotion) {
    VarNode* f32 = input({3});
    VarNode* f16 = input({3}, nullptr, dnn::dtype::Float16());
    VarNode* i32 = input({3}, nullptr, dnn::dtype::Int32());
    auto owner_kind = [](VarNode* v, size_t i) { return v->owner_opr()->input(i)->owner_opr(); };
    // an integer input to a float-only mode goes through TypeCvt first
    VarNode* sig = ew({i32}, Mode::SIGMOID);
    EXPECT_EQ(dnn::dtype::Float32(), sig->dtype());
    EXPECT_TRUE(owner_kind(sig, 0)->same_type<TypeCvt>());
    // mixed floats meet at the promoted dtype
    VarNode* sum = ew({f16, f32}, Mode::ADD);
    EXPECT_EQ(dtype_promotion(dnn::dtype::Float16(), dnn::dtype::Float32()), sum->dtype());
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(sum->dtype(), sum->owner_opr()->input(i)->dtype());
    // integers stay integers where the mode allows them
    VarNode* isum = ew({i32, i32}, Mode::ADD);
    EXPECT_EQ(dnn::dtype::Int32(), isum->dtype());
    EXPECT_EQ(i32, isum->owner_opr()->input(0));

    std::string err = error_of([&] { ew({f32, f32}, Mode::SHL); });
    EXPECT_EQ(0u, err.find("elemwise mode SHL does not allow float input; got inputs: ")) << err;
    EXPECT_TRUE(is_assertion(error_of([&] { ew({f32}, Mode::ADD); }),
                             "inputs.size() == trait.arity",
                             "ADD expects 2 inputs; got 1 actually"));
    DTypePromotion p({f32});
    p.get_vars();
    EXPECT_TRUE(is_assertion(error_of([&] { p.set_dtype(dnn::dtype::Int32()); }), "!m_finalized"));
}

TEST_F(BasicArithTest, ConstantsFoldAtInference) {
    auto& mgr = graph->static_infer_manager();
    VarNode* a = constant({3}, {1, -2, 3});
    VarNode* b = constant({3}, {4, 5, -6});
    VarNode* prod = ew({a, b}, Mode::MUL);
    EXPECT_EQ(InferType::CONST, mgr.get_infer_type(prod).value);
    EXPECT_EQ((std::vector<float>{4, -10, -18}), values_f32([&] {
                  HostTensor h;
                  h.copy_from(mgr.infer_value(prod));
                  return h;
              }()));
    // fma3 with a c of a third layout folds through the plain modes too
    VarNode* c = constant({1, 3}, {1, 1, 1});
    VarNode* f = ew({a, b, c}, Mode::FUSE_MUL_ADD3);
    HostTensor fh;
    fh.copy_from(mgr.infer_value(f));
    EXPECT_EQ((std::vector<float>{5, -9, -17}), values_f32(fh));
    VarNode* i = TypeCvt::make(prod, dnn::dtype::Int8());
    EXPECT_EQ(InferType::CONST, mgr.get_infer_type(i).value);
    EXPECT_EQ(-18, mgr.infer_value(i).ptr<int8_t>()[2]);
    // constants of another comp node fold too, before and after cpu0's
    CompNode cpu1 = CompNode::load("cpu1");
    auto on1 = [&](std::vector<float> v) {
        return ImmutableTensor::make(*graph, host_f32({3}, v), OprPlacementConfig().comp_node(cpu1));
    };
    VarNode* p1 = ew({on1({1, 2, 3}), on1({2, 2, 2})}, Mode::MUL);
    HostTensor ph;
    ph.copy_from(mgr.infer_value(p1));
    EXPECT_EQ((std::vector<float>{2, 4, 6}), values_f32(ph));
    VarNode* i1 = TypeCvt::make(p1, dnn::dtype::Int8());
    EXPECT_EQ(6, mgr.infer_value(i1).ptr<int8_t>()[2]);
    // a runtime input has no constant value
    VarNode* x = input({3});
    EXPECT_NE(InferType::CONST, mgr.get_infer_type(ew({a, x}, Mode::ADD)).value);
}

TEST_F(BasicArithTest, Broadcastable) {
    VarNode* x = input({2, 3});
    VarNode* one = constant({1}, {2});
    auto& e = ew({x, one}, Mode::MUL)->owner_opr()->cast_final_safe<Elemwise>();
    // the only non-scalar input must keep its shape; scalars broadcast
    EXPECT_FALSE(e.input_broadcastable(e.input(0) == x ? 0 : 1));
    EXPECT_TRUE(e.input_broadcastable(e.input(0) == x ? 1 : 0));
    auto& u = ew({x}, Mode::NEGATE)->owner_opr()->cast_final_safe<Elemwise>();
    EXPECT_FALSE(u.input_broadcastable(0));
    VarNode* row = input({1, 3});
    auto& two = ew({x, row}, Mode::SUB)->owner_opr()->cast_final_safe<Elemwise>();
    EXPECT_TRUE(two.input_broadcastable(0) && two.input_broadcastable(1));
    EXPECT_TRUE(graph->static_infer_manager().infer_shape(two.output(0)).eq_shape({2, 3}));

    // a marked input must not be broadcast, whatever the other inputs are:
    // the node's shape inference at insertion refuses it
    VarNode* marked = MarkNoBroadcast::make(row);
    size_t mi = marked->id() < x->id() ? 0 : 1;
    EXPECT_EQ("input " + std::to_string(mi) +
                      " declared to be non-broadcastable but broacast actually happened",
              error_of([&] { ew({x, marked}, Mode::SUB); }));
    // a marked input of the output's shape is fine
    VarNode* mx = MarkNoBroadcast::make(x);
    auto& ok = ew({mx, row}, Mode::SUB)->owner_opr()->cast_final_safe<Elemwise>();
    EXPECT_FALSE(ok.input_broadcastable(ok.input(0) == mx ? 0 : 1));
    EXPECT_TRUE(ok.input_broadcastable(ok.input(0) == mx ? 1 : 0));
    EXPECT_TRUE(graph->static_infer_manager().infer_shape(ok.output(0)).eq_shape({2, 3}));
}

// Codes of one dtype on cpu0: a host input, or a constant.
template <typename T>
VarNode* codes(ComputingGraph& g, CompNode cn, dnn::DType dt, const TensorShape& shape,
               const std::vector<T>& v, bool constant = false) {
    auto h = std::make_shared<HostTensor>(cn, shape, dt);
    std::memcpy(h->raw_ptr(), v.data(), v.size() * sizeof(T));
    return constant ? ImmutableTensor::make(g, *h) : HostToDeviceCopy::make(g, h);
}

// Every pair of QuantizedS8 codes at one scale: the codes saturate, they
// never wrap (100 + 100 is 127, not -56), whatever the scale.
TEST_F(BasicArithTest, QuantizedS8CodesSaturate) {
    std::vector<int8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<int8_t>(i - 128);
    auto sat = [](int v) { return std::min(127, std::max(-128, v)); };
    struct Case {
        Mode mode;
        int (*want)(int a, int b);
    };
    const Case binary[] = {{Mode::ADD, [](int a, int b) { return a + b; }},
                           {Mode::SUB, [](int a, int b) { return a - b; }},
                           {Mode::MAX, [](int a, int b) { return std::max(a, b); }},
                           {Mode::MIN, [](int a, int b) { return std::min(a, b); }}};
    const Case unary[] = {{Mode::NEGATE, [](int a, int) { return -a; }},
                          {Mode::RELU, [](int a, int) { return std::max(a, 0); }}};
    for (float scale : {0.5f, 0.0037f, 3.f}) {
        SCOPED_TRACE(scale);
        dnn::DType q8 = dnn::dtype::QuantizedS8(scale);
        VarNode* a = codes(*graph, cpu0, q8, {256, 1}, all);
        VarNode* b = codes(*graph, cpu0, q8, {1, 256}, all);
        for (const Case& c : binary) {
            VarNode* y = ew({a, b}, c.mode);
            EXPECT_EQ(q8, y->dtype());
            auto out = std::make_shared<Collected>();
            graph->compile({{y, collect(out)}})->execute().wait();
            std::vector<int8_t> got = out->as<int8_t>(), want;
            // ADD and the other commutable modes order their inputs by var id
            for (int i = 0; i < 256; ++i)
                for (int j = 0; j < 256; ++j)
                    want.push_back(static_cast<int8_t>(sat(c.want(i - 128, j - 128))));
            EXPECT_EQ(want, got) << dnn::Elemwise::ModeTrait::from_mode(c.mode).name;
        }
        for (const Case& c : unary) {
            VarNode* y = ew({codes(*graph, cpu0, q8, {256}, all)}, c.mode);
            auto out = std::make_shared<Collected>();
            graph->compile({{y, collect(out)}})->execute().wait();
            std::vector<int8_t> want;
            for (int i = 0; i < 256; ++i)
                want.push_back(static_cast<int8_t>(sat(c.want(i - 128, 0))));
            EXPECT_EQ(want, out->as<int8_t>()) << dnn::Elemwise::ModeTrait::from_mode(c.mode).name;
        }
    }
}

// QuantizedS32 codes saturate at the range that the single-precision
// requantization reaches (within 2^-24 of it); smaller sums stay exact.
TEST_F(BasicArithTest, QuantizedS32CodesSaturate) {
    dnn::DType q32 = dnn::dtype::QuantizedS32(0.25f);
    const std::vector<int32_t> av = {2000000000, -2000000000, 1000000, -7},
                               bv = {2000000000, -2000000000, 234567, 3};
    VarNode* a = codes(*graph, cpu0, q32, {4}, av);
    VarNode* b = codes(*graph, cpu0, q32, {4}, bv);
    auto out = std::make_shared<Collected>();
    graph->compile({{ew({a, b}, Mode::ADD), collect(out)}})->execute().wait();
    std::vector<int32_t> got = out->as<int32_t>();
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(INT32_MAX, got[0]);
    EXPECT_EQ(INT32_MIN, got[1]);
    EXPECT_EQ(1234567, got[2]);
    EXPECT_EQ(-4, got[3]);
}

// Scales the dtype promotion lets pass (1e-6 apart at most) are not
// converted first: the quantized kernels requantize each operand, at run
// time and when folding constants; the output takes input 0's scale.
TEST_F(BasicArithTest, QuantizedScalesThePromotionAcceptsAreRequantized) {
    dnn::DType q = dnn::dtype::QuantizedS8(0.5f), r = dnn::dtype::QuantizedS8(0.5000002f);
    ASSERT_NE(q, r);
    const std::vector<int8_t> av = {100, 10, -100, -128}, bv = {100, 20, -100, 127};
    const std::vector<int8_t> want = {127, 30, -128, -1};
    for (bool constant : {false, true}) {
        SCOPED_TRACE(constant);
        VarNode* a = codes(*graph, cpu0, q, {4}, av, constant);
        VarNode* b = codes(*graph, cpu0, r, {4}, bv, constant);
        VarNode* y = ew({a, b}, Mode::ADD);
        EXPECT_EQ(q, y->dtype());
        // constants fold into a constant when inserted
        EXPECT_EQ(constant, y->owner_opr()->same_type<ImmutableTensor>());
        if (!constant) {
            EXPECT_EQ(a, y->owner_opr()->input(0));
            EXPECT_EQ(b, y->owner_opr()->input(1));
        }
        auto out = std::make_shared<Collected>();
        graph->compile({{y, collect(out)}})->execute().wait();
        EXPECT_EQ(want, out->as<int8_t>());
    }
    // scales further apart stay refused by the promotion
    VarNode* far = codes(*graph, cpu0, dnn::dtype::QuantizedS8(0.25f), {4}, bv);
    EXPECT_TRUE(is_assertion(error_of([&] { ew({codes(*graph, cpu0, q, {4}, av), far}, Mode::ADD); }),
                             "fabs(param0.scale - param1.scale) < 1e-6"));
}

TEST_F(BasicArithTest, QuantizedModesAndKindsOutsideTheListAreRefused) {
    dnn::DType q8 = dnn::dtype::QuantizedS8(0.5f);
    VarNode* a = codes(*graph, cpu0, q8, {4}, std::vector<int8_t>{1, 2, 3, 4});
    EXPECT_TRUE(is_assertion(error_of([&] { ew({a, a}, Mode::MUL); }),
                             "param.mode == Param::Mode::ADD || param.mode == Param::Mode::SUB || "
                             "param.mode == Param::Mode::NEGATE || param.mode == "
                             "Param::Mode::RELU || param.mode == Param::Mode::MAX || "
                             "param.mode == Param::Mode::MIN",
                             "Only ADD, SUB, NEGATE, RELU, MAX and MIN is guaranteed to be "
                             "supported on Elemwise for quantized DType, no support 21"));
    // other quantized dtypes have no counterpart here: refused when run
    auto hq = std::make_shared<HostTensor>(cpu0, TensorShape{4},
                                           dnn::dtype::Quantized8Asymm(0.5f, 128));
    VarNode* q = HostToDeviceCopy::make(*graph, hq);
    VarNode* qsum = ew({q, q}, Mode::ADD);
    auto exec = graph->compile({{qsum, collect(std::make_shared<Collected>())}});
    EXPECT_EQ("Unsupported Quantized Elemwise Mode Quantized8Asymm: 16 on " + cpu0.to_string(),
              error_of([&] { exec->execute().wait(); }));
}

TEST_F(BasicArithTest, EmptyInputsComputeNothing) {
    VarNode* x = input({0, 3});
    VarNode* y = input({3});
    VarNode* sum = ew({x, y}, Mode::ADD);
    VarNode* cvt = TypeCvt::make(sum, dnn::dtype::Int8());
    auto o1 = std::make_shared<Collected>(), o2 = std::make_shared<Collected>();
    auto exec = graph->compile({{sum, collect(o1)}, {cvt, collect(o2)}});
    EXPECT_EQ("<no error>", error_of([&] { exec->execute().wait(); }));
    EXPECT_TRUE(o1->shape.eq_shape({0, 3}));
    EXPECT_TRUE(o2->shape.eq_shape({0, 3}));
}

TEST_F(BasicArithTest, InplaceReusesInputMemory) {
    const float v[] = {-1, 2, -3, 4};
    VarNode* x = input({4}, v);
    VarNode* a = ew({x, x}, Mode::ADD);
    VarNode* r = ew({a}, Mode::RELU);
    auto out = std::make_shared<Collected>();
    graph->compile({{r, collect(out)}})->execute().wait();
    EXPECT_EQ((std::vector<float>{0, 4, 0, 8}), out->as<float>());
    EXPECT_EQ(a->dev_tensor().raw_ptr(), r->dev_tensor().raw_ptr());

    // TypeCvt between dtypes of one element size writes over its input
    auto hk = std::make_shared<HostTensor>(cpu0, TensorShape{3}, dnn::dtype::Int32());
    const int32_t kv[] = {7, -8, 16777217};
    std::memcpy(hk->raw_ptr(), kv, sizeof(kv));
    auto hz = std::make_shared<HostTensor>(cpu0, TensorShape{3}, dnn::dtype::Int32());
    std::memset(hz->raw_ptr(), 0, sizeof(kv));
    VarNode* k = ew({HostToDeviceCopy::make(*graph, hk), HostToDeviceCopy::make(*graph, hz)},
                    Mode::ADD);
    VarNode* kf = TypeCvt::make(k, dnn::dtype::Float32());
    VarNode* k8 = TypeCvt::make(ew({k, k}, Mode::ADD), dnn::dtype::Int8());
    auto o1 = std::make_shared<Collected>(), o2 = std::make_shared<Collected>();
    graph->compile({{kf, collect(o1)}})->execute().wait();
    // ties to even: 2^24 + 1 becomes 2^24
    EXPECT_EQ((std::vector<float>{7, -8, 16777216.f}), o1->as<float>());
    EXPECT_EQ(k->dev_tensor().raw_ptr(), kf->dev_tensor().raw_ptr());
    graph->compile({{k8, collect(o2)}})->execute().wait();
    // 2^25 + 2 wraps to its low 8 bits
    EXPECT_EQ((std::vector<int8_t>{14, -16, 2}), o2->as<int8_t>());
}

// The same var twice is one contiguous byte range: the output may take it
// over. Views that partly overlap must not be written while read.
TEST_F(BasicArithTest, InplaceRespectsSharedInputMemory) {
    const float v[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    VarNode* t = ew({input({9}, v)}, Mode::NEGATE);
    VarNode* twice = ew({t, t}, Mode::ADD);
    auto out = std::make_shared<Collected>();
    graph->compile({{twice, collect(out)}})->execute().wait();
    EXPECT_EQ((std::vector<float>{-2, -4, -6, -8, -10, -12, -14, -16, -18}), out->as<float>());
    EXPECT_EQ(t->dev_tensor().raw_ptr(), twice->dev_tensor().raw_ptr());

    auto idx = [&](int32_t i) {
        HostTensor h(cpu0, TensorShape{1}, dnn::dtype::Int32());
        h.ptr<int32_t>()[0] = i;
        return ImmutableTensor::make(*graph, h);
    };
    VarNode* u = ew({input({9}, v)}, Mode::NEGATE);
    VarNode* lo = Subtensor::make(u, {AxisIndexer::make_interval(0, idx(0), idx(8), nullptr)});
    VarNode* hi = Subtensor::make(u, {AxisIndexer::make_interval(0, idx(1), idx(9), nullptr)});
    VarNode* sum = ew({lo, hi}, Mode::SUB);
    auto o2 = std::make_shared<Collected>();
    graph->compile({{sum, collect(o2)}})->execute().wait();
    EXPECT_EQ(std::vector<float>(8, 1.f), o2->as<float>());
    EXPECT_NE(u->dev_tensor().raw_ptr(), sum->dev_tensor().raw_ptr());
}

TEST_F(BasicArithTest, Perform) {
    CompNode cn = CompNode::default_cpu();
    DeviceTensor a, b, dest;
    a.copy_from(host_f32({2, 2}, {1, 2, 3, 4}));
    b.copy_from(host_f32({2}, {10, 20}));
    Elemwise::OprHolder holder;
    Elemwise::perform(Mode::ADD, dest, {a, b}, holder);
    dnn::Elemwise* opr = holder.first.get();
    ASSERT_NE(nullptr, opr);
    Elemwise::perform(Mode::FUSE_MUL_ADD3, dest, {a, a, b}, holder);
    EXPECT_EQ(opr, holder.first.get());
    HostTensor h;
    h.copy_from(dest);
    cn.sync();
    EXPECT_EQ((std::vector<float>{11, 24, 19, 36}), values_f32(h));
    DeviceTensor other(cpu0, TensorShape{2}, dnn::dtype::Float32());
    dev_tensor_memset(other, 0);
    auto perform = [&](Mode m, std::vector<DeviceTensor> in, Elemwise::OprHolder& oh) {
        return error_of([&] { Elemwise::perform(m, dest, in, oh); });
    };
    EXPECT_TRUE(is_assertion(perform(Mode::ADD, {a, other}, holder),
                             "t.comp_node() == out_cn"));
    Elemwise::OprHolder mine;
    Elemwise::perform(Mode::NEGATE, dest, {other}, mine);
    cpu0.sync();
    EXPECT_TRUE(is_assertion(perform(Mode::NEGATE, {a}, mine),
                             "out_cn == opr.comp_node()"));
    DeviceTensor i32;
    i32.copy_from(host_i32({1, 2}));
    EXPECT_TRUE(is_assertion(perform(Mode::ADD, {a, i32}, holder),
                             "t.dtype() == out_dt"));
    // the fused forms read their third and fourth inputs
    EXPECT_TRUE(is_assertion(perform(Mode::FUSE_MUL_ADD3, {a, a}, holder),
                             "inputs.size() == trait.arity",
                             "FUSE_MUL_ADD3 expects 3 inputs; got 2 actually"));
    EXPECT_TRUE(is_assertion(perform(Mode::FUSE_MUL_ADD4, {a, a, a}, holder),
                             "inputs.size() == trait.arity",
                             "FUSE_MUL_ADD4 expects 4 inputs; got 3 actually"));
}

TEST_F(BasicArithTest, TypeCvt) {
    VarNode* x = input({3});
    EXPECT_EQ(x, TypeCvt::make(x, dnn::dtype::Float32()));
    VarNode* h = TypeCvt::make(x, dnn::dtype::Float16());
    EXPECT_EQ(h, TypeCvt::make(x, dnn::dtype::Float16()));
    EXPECT_NE(h, TypeCvt::make(x, dnn::dtype::BFloat16()));
    EXPECT_EQ("asFloat16[" + std::to_string(h->owner_opr()->id()) + "]", h->owner_opr()->name());
    EXPECT_TRUE(h->contain_flag(VarNode::Flag::ALLOW_EMPTY_SHAPE));
    EXPECT_TRUE(is_assertion(error_of([&] { TypeCvt::make(x, dnn::DType()); }),
                             "dest_type.valid()"));
    // the graph's folding rule sees the real operator: a conversion of a
    // broadcast constant moves below the broadcast
    VarNode* two = ImmutableTensor::make(*graph, host_i32({2}));
    VarNode* wide = Broadcast::make(two, ImmutableTensor::make(*graph, host_i32({32, 32})));
    VarNode* out = TypeCvt::make(wide, dnn::dtype::Float32());
    EXPECT_TRUE(out->owner_opr()->same_type<Broadcast>());
    HostTensor val;
    val.copy_from(graph->static_infer_manager().infer_value(out));
    EXPECT_EQ(std::vector<float>(32 * 32, 2.f), values_f32(val));
}

TEST_F(BasicArithTest, PowCAndAddUpdate) {
    auto& mgr = graph->static_infer_manager();
    VarNode* x = input({2, 3});
    EXPECT_EQ(x, PowC::make(x, 1.f));
    EXPECT_EQ(x, PowC::make(x, std::nextafter(1.f, 2.f)));
    VarNode* ones = PowC::make(x, 0.f);
    EXPECT_TRUE(mgr.infer_shape(ones).eq_shape({2, 3}));
    auto out = std::make_shared<Collected>();
    graph->compile({{ones, collect(out)}})->execute().wait();
    EXPECT_EQ(std::vector<float>(6, 1.f), out->as<float>());
    std::string err = error_of([&] { PowC::make(x, 2.f); }, 3);
    EXPECT_NE(std::string::npos, err.find("PowC is not built")) << err;

    VarNode* delta = input({3}, nullptr, dnn::dtype::Int32());
    err = error_of([&] { AddUpdate::make(x, delta); }, 3);
    EXPECT_NE(std::string::npos, err.find("AddUpdate is not built")) << err;
    EXPECT_EQ("AddUpdate cannot be applied on ImmutableTensor; ",
              error_of([&] { AddUpdate::make(constant({3}, {}), delta); }));
    AddUpdateParam bad;
    int16_t one = 1;
    bad.disable = std::make_shared<DTypeScalar>(dnn::dtype::Int16(), &one);
    EXPECT_TRUE(is_assertion(error_of([&] { AddUpdate::make(x, x, bad); }),
                             "m_param.disable->dtype() == dtype::Int32{}",
                             "dtype of disable flag on AddUpdate must be Int32, got Int16 "
                             "actually."));
}

}  // namespace
}  // namespace test
}  // namespace engine
