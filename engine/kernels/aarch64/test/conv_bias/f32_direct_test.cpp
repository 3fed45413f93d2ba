// F32DIRECT, the NEON F32STRD2, F32_CONV_NCHW44_DIRECT and
// F32_CHANNEL_WISE_NCHW44 against the
// portable naive loop, which keeps their order of fused multiply-adds: equal
// bits over a grid of filter sizes (non-square, 1 to 7 rows), paddings,
// flipped filters, groups, bias modes and nonlinearities, on one thread
// (per-thread slots) and on four (one task list entry per step); sentinels
// around the destination. NCHW44 problems are the NCHW ones with their
// tensors regrouped in blocks of four channels.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "arm_common/conv_bias.h"
#include "dnn/handle.h"
#include "engine/operator_registration.h"
#include "kernels/fallback/conv_bias.h"
#include "support/conv_reference.h"
#include "support/cpu_op_env.h"
#include "support/threaded_dispatcher.h"

namespace {

using namespace dnn;

constexpr float kSentinel = -7777.25f;

class Env {
public:
    explicit Env(size_t threads)
            : m_device(create_cpu_device_handle()),
              m_computing(create_computing_handle_with_dispatcher(
                      m_device, std::make_shared<fallback_test::ThreadedDispatcher>(threads), 0)),
              m_handle(Handle::make(m_computing, 0)) {}
    ~Env() {
        m_handle.reset();
        destroy_computing_handle(m_computing);
        destroy_device_handle(m_device);
    }
    Handle* handle() const { return m_handle.get(); }

private:
    DeviceHandle* m_device;
    ComputingHandle* m_computing;
    std::unique_ptr<Handle> m_handle;
};

struct Conv {
    size_t n, group, ic, oc, ih, iw, fh, fw, ph, pw, stride;
    bool flip = false;
    uint32_t bias = 0;  // 0 none, 1 per channel, 2 full
    uint32_t nonline = 0;
    size_t oh() const { return (ih + 2 * ph - fh) / stride + 1; }
    size_t ow() const { return (iw + 2 * pw - fw) / stride + 1; }
    std::string text() const {
        return "n=" + std::to_string(n) + " g=" + std::to_string(group) + " ic=" +
               std::to_string(ic) + " oc=" + std::to_string(oc) + " in=" + std::to_string(ih) +
               "x" + std::to_string(iw) + " f=" + std::to_string(fh) + "x" + std::to_string(fw) +
               " pad=" + std::to_string(ph) + "," + std::to_string(pw) + " s=" +
               std::to_string(stride) + " flip=" + std::to_string(flip) + " bias=" +
               std::to_string(bias) + " nl=" + std::to_string(nonline);
    }
};

struct Tensors {
    TensorLayout src, filter, bias, dst;
    std::vector<float> s, w, b;
    Tensors(const Conv& c, uint32_t seed) {
        src = TensorLayout({c.n, c.group * c.ic, c.ih, c.iw}, dtype::Float32());
        filter = c.group > 1 ? TensorLayout({c.group, c.oc, c.ic, c.fh, c.fw}, dtype::Float32())
                             : TensorLayout({c.oc, c.ic, c.fh, c.fw}, dtype::Float32());
        dst = TensorLayout({c.n, c.group * c.oc, c.oh(), c.ow()}, dtype::Float32());
        if (c.bias == 1) bias = TensorLayout({1, c.group * c.oc, 1, 1}, dtype::Float32());
        if (c.bias == 2) bias = dst;
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> d(-1.f, 1.f);
        s.resize(src.total_nr_elems());
        w.resize(filter.total_nr_elems());
        b.resize(bias.ndim ? bias.total_nr_elems() : 1);
        for (float& v : s) v = d(rng);
        for (float& v : w) v = d(rng);
        for (float& v : b) v = 3.f * d(rng);  // moves outputs across the nonlinearities' bends
    }
};

// Runs the named algorithm; checks the sentinels and returns dst.
std::vector<float> run(Handle* h, const Conv& c, const Tensors& t, const char* algo,
                       param::ConvFormat format = param::ConvFormat::NCHW) {
    auto opr = h->create_operator<ConvBias>();
    opr->param().format = format;
    auto& prm = opr->param();
    prm.pad_h = uint32_t(c.ph);
    prm.pad_w = uint32_t(c.pw);
    prm.stride_h = prm.stride_w = uint32_t(c.stride);
    prm.sparse = c.group > 1 ? param::ConvSparse::GROUP : param::ConvSparse::DENSE;
    prm.mode = c.flip ? param::ConvMode::FLIPPED : param::ConvMode::CROSS_CORRELATION;
    prm.nonlineMode = static_cast<param::ConvNonlineMode>(c.nonline);
    auto* impl = dynamic_cast<fallback::ConvBiasImpl*>(opr.get());
    EXPECT_TRUE(fallback_test::use_algorithm(impl, algo)) << algo;
    TensorLayout z;
    std::vector<unsigned char> ws(
            opr->get_workspace_in_bytes(t.src, t.filter, t.bias, z, t.dst, nullptr));
    auto exec = [&](float* dst) {
        opr->exec(TensorRef(const_cast<float*>(t.s.data()), t.src),
                  TensorRef(const_cast<float*>(t.w.data()), t.filter),
                  TensorRef(const_cast<float*>(t.b.data()), t.bias), TensorRef(nullptr, z),
                  TensorRef(dst, t.dst), nullptr, Workspace(ws.data(), ws.size()));
    };
    return fallback_test::run_guarded(t.dst.total_nr_elems(), 4, kSentinel, exec,
                                      std::string(algo) + " " + c.text());
}

void expect_same_bits(Handle* h, const Conv& c, uint32_t seed, const char* algo) {
    Tensors t(c, seed);
    std::vector<float> got = run(h, c, t, algo), want = run(h, c, t, "FALLBACK_NAIVE");
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(std::memcmp(&got[i], &want[i], 4), 0)
                << algo << " " << c.text() << " at " << i << ": " << got[i] << " vs " << want[i];
}

class F32Direct : public ::testing::Test {
protected:
    void SetUp() override { engine::register_dnn_operators(); }
};

TEST_F(F32Direct, EqualsTheNaiveLoop) {
    std::vector<Conv> grid;
    // filter rows 1-7 against widths around the vector of four
    for (size_t fh : {1, 2, 3, 4, 5, 6, 7})
        for (size_t fw : {1, 3, 4, 6, 9})
            grid.push_back({1, 1, 2, 3, fh + 4, fw + 6, fh, fw, fh % 3, fw % 2, 1, (fh + fw) % 2 == 1});
    grid.push_back({2, 3, 2, 2, 7, 9, 3, 3, 0, 0, 1, false, 1, 1});  // in place, channel bias, relu
    grid.push_back({2, 2, 3, 2, 6, 5, 2, 4, 1, 2, 1, true, 2, 2});   // full bias, sigmoid
    grid.push_back({1, 5, 1, 3, 5, 8, 5, 2, 2, 0, 1, true, 1, 3});   // groups >= 4 threads, h_swish
    grid.push_back({3, 1, 4, 5, 2, 9, 1, 3, 0, 0, 1, false, 0, 0});  // no padding, IH x IW small
    uint32_t seed = 1;
    for (size_t threads : {1, 4}) {
        Env env(threads);
        for (const Conv& c : grid) {
            expect_same_bits(env.handle(), c, seed++, "F32DIRECT");
            if (HasFatalFailure()) return;
        }
    }
}

TEST_F(F32Direct, NeonStride2EqualsTheNaiveLoop) {
    std::vector<Conv> grid;
    for (size_t f : {2, 3, 5, 7})
        for (size_t pad : {0, 1, 3})
            for (size_t iw : {8, 9, 14})
                grid.push_back({1, 1, 3, 2, iw - 1, iw, f, f, pad, pad, 2, false, uint32_t(pad % 3),
                                uint32_t(f % 4)});
    grid.push_back({2, 5, 2, 3, 11, 12, 3, 3, 1, 0, 2, false, 2, 2});  // groups, unequal padding
    uint32_t seed = 100;
    for (size_t threads : {1, 4}) {
        Env env(threads);
        for (const Conv& c : grid) {
            if (c.iw + 2 * c.pw < c.fw || c.ih + 2 * c.ph < c.fh) continue;
            expect_same_bits(env.handle(), c, seed++, "F32STRD2");
            if (HasFatalFailure()) return;
        }
    }
}

// What F32DIRECT takes: stride 1, up to 7 rows, any width, flips; the
// heuristic reaches it for filters the square kernels do not have.
TEST_F(F32Direct, UsableAndChosen) {
    fallback::ConvBiasAlgoBase* direct = nullptr;
    for (auto* a : arm_common::ConvBiasImpl::direct_algorithms())
        if (std::string(a->name()) == "F32DIRECT") direct = a;
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(direct->type(), 270u);
    Env env(1);
    struct Row {
        Conv c;
        bool usable;
    } rows[] = {
            {{1, 1, 2, 2, 9, 9, 4, 4, 1, 1, 1}, true},
            {{1, 1, 2, 2, 9, 20, 7, 12, 0, 0, 1}, true},
            {{1, 1, 2, 2, 12, 9, 8, 3, 0, 0, 1}, false},  // eight rows
            {{1, 1, 2, 2, 9, 9, 3, 3, 1, 1, 2}, false},   // stride 2
            {{1, 1, 2, 2, 1, 3, 1, 1, 0, 0, 1}, false},   // IH x IW below 4
            {{1, 1, 2, 2, 2, 2, 1, 1, 0, 0, 1}, true},
            {{1, 1, 2, 2, 2, 2, 2, 2, 0, 0, 1}, false},  // one output
    };
    for (const Row& r : rows) {
        Tensors t(r.c, 1);
        auto opr = env.handle()->create_operator<ConvBias>();
        opr->param().pad_h = uint32_t(r.c.ph);
        opr->param().pad_w = uint32_t(r.c.pw);
        opr->param().stride_h = opr->param().stride_w = uint32_t(r.c.stride);
        auto* impl = dynamic_cast<fallback::ConvBiasImpl*>(opr.get());
        fallback::ConvBiasSizeParam p =
                impl->make_kernel_size_args(t.src, t.filter, t.bias, t.dst, nullptr);
        EXPECT_EQ(direct->usable(p, fallback::AlgoSelectionStrategy::HEURISTIC), r.usable)
                << r.c.text();
    }
    Conv c{1, 1, 3, 4, 10, 11, 4, 4, 1, 2, 1};
    Tensors t(c, 2);
    auto opr = env.handle()->create_operator<ConvBias>();
    opr->param().pad_h = 1;
    opr->param().pad_w = 2;
    TensorLayout z;
    EXPECT_STREQ(dynamic_cast<fallback::ConvBiasImpl*>(opr.get())
                         ->get_algorithm_heuristic({t.src, t.filter, t.bias, z, t.dst},
                                                   SIZE_MAX, AlgorithmAttribute::DEFAULT,
                                                   AlgorithmAttribute::DEFAULT)
                         ->name(),
                 "F32DIRECT");
}

// The workspace bundle: padded planes per (batch, group) or per thread, plus
// 16 bytes; flipped filters per group or per thread.
TEST_F(F32Direct, Workspace) {
    fallback::ConvBiasSizeParam p;
    std::memset(static_cast<void*>(&p), 0, sizeof(p));
    p.n = 2;
    p.ih = 6;
    p.iw = 7;
    p.filter_meta.group = 3;
    p.filter_meta.icpg = 2;
    p.filter_meta.ocpg = 5;
    p.filter_meta.spatial_ndim = 2;
    p.filter_meta.window[0] = 3;
    p.filter_meta.window[1] = 2;
    p.filter_meta.pad[0] = 1;
    p.filter_meta.pad[1] = 2;
    p.nr_threads = 4;
    // (8 x 11 x 2 floats) x 6 slots + 16 = 4240 -> 4608; no flip
    EXPECT_EQ(arm_common::ConvBiasImpl::AlgoF32Direct::bundle(p).total_size_in_bytes(),
              4608u + 512);
    p.filter_meta.flip = 1;
    // + 3 x 2 x 5 x 2 floats x 3 groups = 720 -> 1024
    EXPECT_EQ(arm_common::ConvBiasImpl::AlgoF32Direct::bundle(p).total_size_in_bytes(),
              4608u + 1024 + 512);
    p.nr_threads = 2;  // group >= threads: per-thread slots
    // 8 x 11 x 2 floats x 2 threads + 16 = 1424 -> 1536; 60 floats x 2 threads = 480 -> 512
    EXPECT_EQ(arm_common::ConvBiasImpl::AlgoF32Direct::bundle(p).total_size_in_bytes(),
              1536u + 512 + 512);
    p.filter_meta.flip = 0;
    p.filter_meta.pad[0] = p.filter_meta.pad[1] = 0;
    // one plane: 6 x 7 x 4 + 16 = 184 -> 512
    EXPECT_EQ(arm_common::ConvBiasImpl::AlgoF32Direct::bundle(p).total_size_in_bytes(), 1024u);
}

// NCHW {N, C, H, W} to NCHW44 {N, C/4, H, W, 4} and back.
std::vector<float> to_nchw44(const std::vector<float>& v, size_t n, size_t c, size_t hw) {
    std::vector<float> out(v.size());
    for (size_t b = 0; b < n; ++b)
        for (size_t ch = 0; ch < c; ++ch)
            for (size_t i = 0; i < hw; ++i)
                out[((b * (c / 4) + ch / 4) * hw + i) * 4 + ch % 4] = v[(b * c + ch) * hw + i];
    return out;
}
std::vector<float> from_nchw44(const std::vector<float>& v, size_t n, size_t c, size_t hw) {
    std::vector<float> out(v.size());
    for (size_t b = 0; b < n; ++b)
        for (size_t ch = 0; ch < c; ++ch)
            for (size_t i = 0; i < hw; ++i)
                out[(b * c + ch) * hw + i] = v[((b * (c / 4) + ch / 4) * hw + i) * 4 + ch % 4];
    return out;
}

// The NCHW44 twin of an NCHW problem: filter blocks {OC/4, IC/4, FH, FW,
// 4 input channels, 4 output channels} per group; channel-wise
// {G/4, 1, 1, FH, FW, 4}; first layer (under 4 input channels) an NCHW
// source and {OC/4, FH, FW, IC, 4}.
Tensors nchw44_of(const Conv& c, const Tensors& t) {
    Tensors q = t;
    size_t C = c.group * c.ic, OC = c.group * c.oc, ff = c.fh * c.fw;
    if (c.ic >= 4 || c.oc == 1) {
        q.src = TensorLayout({c.n, C / 4, c.ih, c.iw, 4}, dtype::Float32());
        q.s = to_nchw44(t.s, c.n, C, c.ih * c.iw);
    }
    if (c.ic < 4 && c.oc > 1) {  // first layer: NCHW source, {OC/4, FH, FW, IC, 4}
        q.filter = TensorLayout({c.oc / 4, c.fh, c.fw, c.ic, 4}, dtype::Float32());
        for (size_t o = 0; o < c.oc; ++o)
            for (size_t i = 0; i < c.ic; ++i)
                for (size_t k = 0; k < ff; ++k)
                    q.w[(((o / 4) * ff + k) * c.ic + i) * 4 + o % 4] = t.w[(o * c.ic + i) * ff + k];
    } else if (c.oc == 1) {  // channel-wise: {G/4, 1, 1, FH, FW, 4}
        q.filter = TensorLayout({c.group / 4, 1, 1, c.fh, c.fw, 4}, dtype::Float32());
        for (size_t g = 0; g < c.group; ++g)
            for (size_t k = 0; k < ff; ++k) q.w[((g / 4) * ff + k) * 4 + g % 4] = t.w[g * ff + k];
    } else {
        q.filter = c.group > 1 ? TensorLayout({c.group, c.oc / 4, c.ic / 4, c.fh, c.fw, 4, 4},
                                              dtype::Float32())
                               : TensorLayout({c.oc / 4, c.ic / 4, c.fh, c.fw, 4, 4},
                                              dtype::Float32());
        for (size_t g = 0; g < c.group; ++g)
            for (size_t o = 0; o < c.oc; ++o)
                for (size_t i = 0; i < c.ic; ++i)
                    for (size_t k = 0; k < ff; ++k)
                        q.w[g * c.oc * c.ic * ff +
                            ((((o / 4) * (c.ic / 4) + i / 4) * ff + k) * 4 + i % 4) * 4 + o % 4] =
                                t.w[((g * c.oc + o) * c.ic + i) * ff + k];
    }
    q.dst = TensorLayout({c.n, OC / 4, c.oh(), c.ow(), 4}, dtype::Float32());
    if (c.bias == 1) q.bias = TensorLayout({1, OC / 4, 1, 1, 4}, dtype::Float32());
    if (c.bias == 2) {
        q.bias = q.dst;
        q.b = to_nchw44(t.b, c.n, OC, c.oh() * c.ow());
    }
    return q;
}

TEST_F(F32Direct, Nchw44EqualsTheNaiveLoop) {
    std::vector<Conv> grid;
    // first layer: 1 to 3 input channels, channel bias or none, no sigmoid
    for (size_t stride : {1, 2})
        for (size_t f : {2, 3, 5, 7})
            for (size_t ic : {1, 3})
                grid.push_back({2, 1, ic, 8, 9 + f, 12, f, f, f / 2, f % 2, stride, false,
                                uint32_t((f + ic) % 2), uint32_t(stride == 1 ? 1 : 3)});
    grid.push_back({1, 1, 2, 4, 40, 9, 3, 3, 1, 1, 1, false, 0, 0});  // several row blocks
    // channel-wise: groups of one channel, four a block
    for (size_t stride : {1, 2})
        for (size_t f : {2, 3, 5})
            for (size_t pad : {0, 1, 2})
                grid.push_back({2, 4 * (1 + pad % 2), 1, 1, 8 + pad, 9, f, f, pad, (pad + 1) % 3,
                                stride, false, uint32_t((f + pad) % 3), uint32_t((f + stride) % 4)});
    for (size_t stride : {1, 2})
        for (size_t f : {2, 3, 5, 7})
            for (size_t pad : {0, 1, 3})
                grid.push_back({1, 1, 4, 8, 9 + pad, 11 - pad, f, f, pad, pad % 2, stride, false,
                                uint32_t(pad % 3), uint32_t((f + stride) % 4)});
    grid.push_back({2, 2, 8, 4, 12, 7, 3, 3, 1, 1, 1, false, 2, 2});  // groups, full bias
    grid.push_back({1, 1, 12, 4, 6, 30, 5, 5, 2, 2, 2, false, 1, 3});  // three input blocks
    grid.push_back({3, 1, 4, 4, 40, 5, 2, 2, 0, 1, 1, false, 0, 1});   // several row blocks
    uint32_t seed = 500;
    for (size_t threads : {1, 4}) {
        Env env(threads);
        for (const Conv& c : grid) {
            Tensors t(c, seed++);
            Tensors q = nchw44_of(c, t);
            const char* algo = c.oc == 1  ? "F32_CHANNEL_WISE_NCHW44"
                               : c.ic < 4 ? "F32_CONV_NCHW_NCHW44"
                                          : "F32_CONV_NCHW44_DIRECT";
            std::vector<float> got = from_nchw44(
                    run(env.handle(), c, q, algo, param::ConvFormat::NCHW44),
                    c.n, c.group * c.oc, c.oh() * c.ow());
            std::vector<float> want = run(env.handle(), c, t, "FALLBACK_NAIVE");
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(std::memcmp(&got[i], &want[i], 4), 0)
                        << algo << " " << c.text() << " threads " << threads << " at " << i << ": " << got[i]
                        << " vs " << want[i];
        }
    }
}

TEST_F(F32Direct, Nchw44WorkspaceRowBlockAndChoice) {
    // rows that fit: (W / 2 + 262144) / W, capped at OH
    EXPECT_EQ(arm_common::f32_nchw44_oh_block(100000, 20, 1), 3u);
    EXPECT_EQ(arm_common::f32_nchw44_oh_block(64, 8, 1), 8u);
    EXPECT_EQ(arm_common::f32_nchw44_oh_block(64, 13, 4), 4u);
    EXPECT_EQ(arm_common::f32_nchw44_oh_block(200000, 1, 8), 1u);
    Env env(2);
    Conv c{1, 1, 8, 4, 10, 13, 3, 3, 1, 2, 2};
    Tensors q = nchw44_of(c, Tensors(c, 3));
    auto opr = env.handle()->create_operator<ConvBias>();
    opr->param().format = param::ConvFormat::NCHW44;
    opr->param().pad_h = 1;
    opr->param().pad_w = 2;
    opr->param().stride_h = opr->param().stride_w = 2;
    auto* impl = dynamic_cast<fallback::ConvBiasImpl*>(opr.get());
    TensorLayout z;
    EXPECT_STREQ(impl->get_algorithm_heuristic({q.src, q.filter, q.bias, z, q.dst}, SIZE_MAX,
                                               AlgorithmAttribute::DEFAULT,
                                               AlgorithmAttribute::DEFAULT)
                         ->name(),
                 "F32_CONV_NCHW44_DIRECT");
    // OH 5 over 2 threads: 3 rows a block; slab 8 x 32 x (3 + 2 x 2) x 4 + 128
    // = 7296 bytes a thread, 14592 -> 14848, plus 512
    EXPECT_EQ(opr->get_workspace_in_bytes(q.src, q.filter, q.bias, z, q.dst, nullptr), 15360u);

    // first layer, 3 channels, OH 40 over 2 threads: R 20, 2 blocks of 16
    // rows -> 10 rows; slab 2 x 64 x 3 x (3 + 9) + 128 = 4736 a thread, 9472
    // -> 9728; filter 3 x 8 x 9 floats = 864 -> 1024; plus 512
    Conv first{1, 1, 3, 8, 40, 30, 3, 3, 1, 1, 1};
    Tensors f = nchw44_of(first, Tensors(first, 4));
    auto opr1 = env.handle()->create_operator<ConvBias>();
    opr1->param().format = param::ConvFormat::NCHW44;
    opr1->param().pad_h = opr1->param().pad_w = 1;
    auto* impl1 = dynamic_cast<fallback::ConvBiasImpl*>(opr1.get());
    EXPECT_STREQ(impl1->get_algorithm_heuristic({f.src, f.filter, f.bias, z, f.dst}, SIZE_MAX,
                                                AlgorithmAttribute::DEFAULT,
                                                AlgorithmAttribute::DEFAULT)
                         ->name(),
                 "F32_CONV_NCHW_NCHW44");
    EXPECT_EQ(opr1->get_workspace_in_bytes(f.src, f.filter, f.bias, z, f.dst, nullptr),
              9728u + 1024 + 512);
}

// Shapes at the edges of the direct kernels: 1 x 1 images, padding as large
// as the filter or larger, odd widths, stride 2 with odd sizes.
TEST_F(F32Direct, EdgeShapesEqualTheNaiveLoop) {
    struct Row {
        const char* algo;
        Conv c;
    } rows[] = {
            {"F32STRD2", {1, 1, 2, 3, 1, 1, 3, 3, 1, 1, 2}},            // 1 x 1 image
            {"F32STRD2", {1, 1, 1, 2, 1, 1, 2, 2, 3, 3, 2, false, 1, 1}},  // padding > filter
            {"F32STRD2", {2, 3, 1, 1, 5, 3, 5, 5, 5, 5, 2, false, 2, 3}},  // padding = filter
            {"F32STRD2", {1, 1, 3, 1, 7, 13, 7, 7, 0, 0, 2}},           // one output column
            {"F32DIRECT", {1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 1, true, 2, 1}},  // padding = filter
            {"F32DIRECT", {1, 2, 1, 3, 4, 1, 1, 6, 0, 4, 1, true, 1, 2}},  // 1-wide image
            {"F32DIRECT", {1, 1, 1, 1, 13, 1, 7, 1, 0, 0, 1}},         // one column
            {"F32DIRECT", {1, 1, 3, 1, 2, 2, 1, 1, 0, 0, 1}},          // 2 x 2, no padding
    };
    uint32_t seed = 900;
    for (size_t threads : {1, 4}) {
        Env env(threads);
        for (const Row& r : rows) {
            expect_same_bits(env.handle(), r.c, seed, r.algo);
            // the AArch64 twin shares the stride-2 kernel and bundle
            if (std::string(r.algo) == "F32STRD2")
                expect_same_bits(env.handle(), r.c, seed, "ARMV8F32STRD2");
            ++seed;
            if (HasFatalFailure()) return;
        }
    }
}

TEST_F(F32Direct, Nchw44EdgeShapesEqualTheNaiveLoop) {
    std::vector<Conv> grid = {
            {1, 1, 4, 4, 1, 1, 3, 3, 1, 1, 1},                  // 1 x 1 image
            {2, 1, 4, 8, 1, 1, 2, 2, 3, 3, 2, false, 2, 1},     // padding > filter
            {1, 1, 8, 4, 3, 5, 7, 7, 7, 7, 2, false, 1, 2},     // padding = filter
            {1, 8, 1, 1, 1, 1, 5, 5, 2, 2, 2, false, 2, 3},     // channel-wise 1 x 1
            {1, 4, 1, 1, 2, 3, 3, 3, 3, 3, 1, false, 1, 1},     // channel-wise, pad = filter
            {1, 1, 3, 4, 1, 1, 7, 7, 3, 3, 2, false, 0, 3},     // first layer 1 x 1
            {1, 1, 2, 8, 3, 11, 5, 5, 5, 5, 2, false, 0, 1},    // first layer, pad = filter
    };
    uint32_t seed = 950;
    for (size_t threads : {1, 4}) {
        Env env(threads);
        for (const Conv& c : grid) {
            Tensors t(c, seed++);
            Tensors q = nchw44_of(c, t);
            const char* algo = c.oc == 1  ? "F32_CHANNEL_WISE_NCHW44"
                               : c.ic < 4 ? "F32_CONV_NCHW_NCHW44"
                                          : "F32_CONV_NCHW44_DIRECT";
            std::vector<float> got = from_nchw44(
                    run(env.handle(), c, q, algo, param::ConvFormat::NCHW44), c.n,
                    c.group * c.oc, c.oh() * c.ow());
            std::vector<float> want = run(env.handle(), c, t, "FALLBACK_NAIVE");
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(std::memcmp(&got[i], &want[i], 4), 0)
                        << algo << " " << c.text() << " threads " << threads << " at " << i
                        << ": " << got[i] << " vs " << want[i];
        }
    }
}

// The NCHW44 algorithms refuse channel counts their blocks of four do not
// cover, and the first-layer form refuses groups.
TEST_F(F32Direct, Nchw44RefusesUncoveredChannels) {
    auto find = [](const char* name) {
        for (auto* a : arm_common::ConvBiasImpl::direct_algorithms())
            if (std::string(a->name()) == name) return a;
        return static_cast<fallback::ConvBiasAlgoBase*>(nullptr);
    };
    auto* direct = find("F32_CONV_NCHW44_DIRECT");
    auto* wise = find("F32_CHANNEL_WISE_NCHW44");
    auto* first = find("F32_CONV_NCHW_NCHW44");
    ASSERT_TRUE(direct && wise && first);
    struct Row {
        size_t group, icpg, ocpg;
        bool direct, wise, first;
    } rows[] = {
            {1, 4, 4, true, false, false},   {1, 6, 4, false, false, false},
            {1, 4, 6, false, false, false},  {2, 2, 4, false, false, false},
            {1, 3, 4, false, false, true},   {1, 3, 6, false, false, false},
            {2, 3, 4, false, false, false},  {6, 1, 1, false, false, false},
            {8, 1, 1, false, true, false},   {4, 1, 4, false, false, false},
    };
    for (const Row& r : rows) {
        // 8 x 8, 3 x 3 filters, stride 1, padding 1
        fallback::ConvBiasSizeParam p = fallback_test::size_param_of(
                {1, r.group, r.icpg, r.ocpg, 8, 8, 3, 3, 1, 1, 1, 1}, dtype::Float32(),
                dtype::Float32(), dtype::Float32(), 1);
        p.filter_meta.format = param::ConvFormat::NCHW44;
        auto h = fallback::AlgoSelectionStrategy::HEURISTIC;
        EXPECT_EQ(direct->usable(p, h), r.direct) << r.group << " " << r.icpg << " " << r.ocpg;
        EXPECT_EQ(wise->usable(p, h), r.wise) << r.group << " " << r.icpg << " " << r.ocpg;
        EXPECT_EQ(first->usable(p, h), r.first) << r.group << " " << r.icpg << " " << r.ocpg;
    }
}

// Six callers share one four-worker handle, each with its own algorithm and
// problem; every result keeps the naive loop's bits.
TEST_F(F32Direct, SeveralCallersOnOneHandleAtOnce) {
    struct Job {
        const char* algo;
        Conv c;
        bool nchw44;
    } jobs[] = {
            {"F32DIRECT", {2, 6, 2, 3, 9, 10, 3, 4, 1, 2, 1, true, 1, 1}, false},  // per-thread slots
            {"F32DIRECT", {2, 2, 3, 4, 8, 11, 5, 2, 2, 1, 1, true, 2, 3}, false},  // three records
            {"F32STRD2", {2, 1, 3, 5, 13, 11, 3, 3, 1, 1, 2, false, 1, 2}, false},
            {"F32_CONV_NCHW44_DIRECT", {1, 2, 4, 8, 11, 9, 3, 3, 1, 1, 1, false, 2, 1}, true},
            {"F32_CHANNEL_WISE_NCHW44", {2, 8, 1, 1, 10, 7, 5, 5, 2, 2, 2, false, 1, 3}, true},
            {"F32_CONV_NCHW_NCHW44", {1, 1, 3, 8, 20, 9, 7, 7, 3, 3, 2, false, 1, 1}, true},
    };
    Env env(4);
    std::vector<Tensors> ins, nchw44;
    std::vector<std::vector<float>> want;
    uint32_t seed = 1200;
    for (const Job& j : jobs) {
        ins.emplace_back(j.c, seed++);
        nchw44.push_back(j.nchw44 ? nchw44_of(j.c, ins.back()) : ins.back());
        want.push_back(run(env.handle(), j.c, ins.back(), "FALLBACK_NAIVE"));
    }
    std::atomic<int> matches{0};
    std::vector<std::thread> callers;
    for (size_t i = 0; i < std::size(jobs); ++i)
        callers.emplace_back([&, i] {
            const Job& j = jobs[i];
            for (int rep = 0; rep < 3; ++rep) {
                std::vector<float> got =
                        j.nchw44 ? from_nchw44(run(env.handle(), j.c, nchw44[i], j.algo,
                                                   param::ConvFormat::NCHW44),
                                               j.c.n, j.c.group * j.c.oc, j.c.oh() * j.c.ow())
                                 : run(env.handle(), j.c, ins[i], j.algo);
                if (got.size() == want[i].size() &&
                    std::memcmp(got.data(), want[i].data(), got.size() * 4) == 0)
                    ++matches;
            }
        });
    for (std::thread& th : callers) th.join();
    EXPECT_EQ(matches.load(), int(3 * std::size(jobs)));
}

}  // namespace
