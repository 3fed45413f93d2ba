// I8816DIRECT and I8816STRD2: the twelve per-plane kernels (borders, tails,
// first and accumulating forms) and the operator's results against the
// int64 convolution reduced modulo 2^16, the specified wrap value, the
// workspace bundles, the usable tests and their hold on a named algorithm.
#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arm_common/conv_bias.h"
#include "dnn/handle.h"
#include "engine/operator_registration.h"
#include "support/cpu_op_env.h"
#include "support/i8816_conv.h"

namespace {

using namespace dnn;
using namespace i8816_test;
using fallback::ConvBiasSizeParam;
using arm_common::i8816_plane_kernel;

class I8816 : public ::testing::Test {
protected:
    void SetUp() override {
        engine::register_dnn_operators();
        handle = inplace_cpu_handle(0);
    }
    std::shared_ptr<Handle> handle;
};

int16_t wrap16(int64_t v) { return int16_t(uint16_t(uint64_t(v) & 0xffff)); }

// Every plane kernel with its own borders (padding, column tails, row
// tails), into a destination framed by sentinels; the accumulating form adds
// to what is there.
TEST_F(I8816, PlaneKernelsMatchTheWrappedSum) {
    struct Shape {
        size_t ih, iw, ph, pw;
    } shapes[] = {{9, 12, 0, 0}, {7, 20, 1, 1}, {13, 9, 2, 0}, {5, 30, 0, 3}, {6, 6, 2, 2}};
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> d(-128, 127);
    for (uint32_t s : {1u, 2u})
        for (uint32_t f : {2u, 3u, 5u})
            for (const Shape& sh : shapes)
                for (bool first : {true, false}) {
                    if (sh.ih + 2 * sh.ph < f || sh.iw + 2 * sh.pw < f) continue;
                    size_t oh = (sh.ih + 2 * sh.ph - f) / s + 1, ow = (sh.iw + 2 * sh.pw - f) / s + 1;
                    std::vector<int8_t> src(sh.ih * sh.iw), flt(f * f);
                    for (int8_t& v : src) v = int8_t(d(rng));
                    for (int8_t& v : flt) v = int8_t(d(rng));
                    std::vector<int16_t> start(oh * ow), buf(oh * ow + 16, kSentinel16);
                    for (size_t i = 0; i < start.size(); ++i) buf[8 + i] = start[i] = int16_t(d(rng) * 200);
                    i8816_plane_kernel(s, f, first)(src.data(), flt.data(), buf.data() + 8, sh.ih,
                                                    sh.iw, oh, ow, sh.ph, sh.pw);
                    for (size_t i = 0; i < 8; ++i) {
                        ASSERT_EQ(buf[i], kSentinel16);
                        ASSERT_EQ(buf[8 + oh * ow + i], kSentinel16);
                    }
                    for (size_t y = 0; y < oh; ++y)
                        for (size_t x = 0; x < ow; ++x) {
                            int64_t acc = first ? 0 : start[y * ow + x];
                            for (size_t kh = 0; kh < f; ++kh)
                                for (size_t kw = 0; kw < f; ++kw) {
                                    long r = long(y * s + kh) - long(sh.ph), c = long(x * s + kw) - long(sh.pw);
                                    if (r < 0 || c < 0 || r >= long(sh.ih) || c >= long(sh.iw)) continue;
                                    acc += int64_t(src[size_t(r) * sh.iw + size_t(c)]) * flt[kh * f + kw];
                                }
                            ASSERT_EQ(buf[8 + y * ow + x], wrap16(acc))
                                    << "stride " << s << " f " << f << " first " << first << " in "
                                    << sh.ih << "x" << sh.iw << " pad " << sh.ph << "," << sh.pw
                                    << " at " << y << "," << x;
                        }
                }
    EXPECT_EQ(i8816_plane_kernel(1, 7, true), nullptr);
    EXPECT_EQ(i8816_plane_kernel(3, 3, true), nullptr);
}

TEST_F(I8816, OperatorEqualsTheWrappedConvolution) {
    const I8816Conv grid[] = {
            // n, group, ic, oc, ih, iw, f, stride, pad
            {1, 1, 3, 4, 7, 7, 3, 1, 1},     // OW 7: scratch destination
            {2, 2, 2, 3, 9, 17, 2, 1, 0},    // OW 16, no copy
            {1, 1, 1, 2, 12, 14, 5, 1, 2},   // OW 14
            {1, 3, 4, 2, 10, 12, 3, 1, 0},   // OW 10: six extra columns
            {1, 1, 3, 2, 9, 9, 3, 2, 0},     // OH = OW = 4 from 8 x 8 blocks
            {2, 1, 2, 3, 21, 21, 5, 2, 2},   // OH 11
            {1, 2, 1, 2, 16, 18, 2, 2, 0},   // OH 8, OW 9
            {1, 1, 2, 2, 33, 33, 3, 2, 0},   // OH = OW = 16: no copy, no scratch
    };
    uint32_t seed = 1;
    for (const I8816Conv& c : grid) {
        I8816Tensors t = make(c, seed++);
        std::vector<int16_t> want = model(c, t);
        const char* name = c.stride == 1 ? "I8816DIRECT" : "I8816STRD2";
        std::string chosen;
        std::vector<int16_t> got = run(handle.get(), c, t, name);
        ASSERT_EQ(got, want) << describe(c);
        run(handle.get(), c, t, nullptr, &chosen);
        EXPECT_EQ(chosen, name) << describe(c);
    }
}

// A 2x2 filter of 127 on a source of 127: 4 x 16129 = 64516 is stored as
// -1020.
TEST_F(I8816, AccumulationWraps) {
    I8816Conv c{1, 1, 1, 1, 8, 9, 2, 1, 0};
    I8816Tensors t = make(c, 1);
    std::fill(t.s.begin(), t.s.end(), int8_t(127));
    std::fill(t.w.begin(), t.w.end(), int8_t(127));
    for (int16_t v : run(handle.get(), c, t, "I8816DIRECT")) ASSERT_EQ(v, -1020);
}

// Named by the execution policy, the algorithms skip usable; what they do
// not compute (a bias, a nonlinearity, the flipped filter, another stride)
// fails before anything is written instead of being left out.
TEST_F(I8816, NamedOutsideTheUsableTestFailsBeforeWriting) {
    struct Case {
        const char* what;
        const char* algo;
        size_t stride;
        std::function<void(param::ConvBias&)> change;
        bool bias;
    } cases[] = {
            {"bias", "I8816DIRECT", 1, [](param::ConvBias&) {}, true},
            {"relu", "I8816STRD2", 2,
             [](param::ConvBias& p) { p.nonlineMode = static_cast<param::ConvBias::NonlineMode>(1); }, false},
            {"flip", "I8816DIRECT", 1,
             [](param::ConvBias& p) { p.mode = param::ConvBias::Mode::FLIPPED; }, false},
            {"stride 2", "I8816DIRECT", 2, [](param::ConvBias&) {}, false},
    };
    for (const Case& k : cases) {
        I8816Conv c{1, 1, 2, 3, 9, 9, 3, k.stride, 1};
        I8816Tensors t = make(c, 4);
        auto opr = handle->create_operator<ConvBias>();
        opr->param().pad_h = opr->param().pad_w = 1;
        opr->param().stride_h = opr->param().stride_w = uint32_t(k.stride);
        k.change(opr->param());
        auto* impl = dynamic_cast<fallback::ConvBiasImpl*>(opr.get());
        for (auto* a : impl->list_algorithms())
            if (std::strcmp(a->name(), k.algo) == 0) impl->execution_policy().algo = a->info().desc;
        TensorLayout none, bias;
        std::vector<int16_t> bias_values(3, 1000), dst(t.dst.total_nr_elems(), kSentinel16);
        if (k.bias) bias = TensorLayout({1, 3, 1, 1}, dtype::Int16());
        std::string err = fallback_test::error_of([&] {
            std::vector<unsigned char> ws(
                    opr->get_workspace_in_bytes(t.src, t.filter, bias, none, t.dst, nullptr));
            opr->exec(TensorRef(t.s.data(), t.src), TensorRef(t.w.data(), t.filter),
                      TensorRef(bias_values.data(), bias), TensorRef(nullptr, none),
                      TensorRef(dst.data(), t.dst), nullptr, Workspace(ws.data(), ws.size()));
        });
        EXPECT_NE(err.find(std::string(k.algo) + " does not compute this convolution"),
                  std::string::npos)
                << k.what << ": " << err;
        EXPECT_EQ(std::count(dst.begin(), dst.end(), kSentinel16), long(dst.size())) << k.what;
    }
}

fallback::ConvBiasAlgoBase* algo(const char* name) {
    for (auto* a : arm_common::ConvBiasImpl::direct_algorithms())
        if (std::strcmp(a->name(), name) == 0) return a;
    return nullptr;
}

TEST_F(I8816, WorkspaceBundles) {
    auto* strd1 = dynamic_cast<arm_common::ConvBiasImpl::AlgoI8x8x16Direct*>(algo("I8816DIRECT"));
    auto* strd2 = dynamic_cast<arm_common::ConvBiasImpl::AlgoI8x8x16Direct*>(algo("I8816STRD2"));
    ASSERT_TRUE(strd1 && strd2);
    // N 1, group 1, ICPG 3, 7x7, pad 1, 3x3, 4 threads: IH2 9, IW2 10
    ConvBiasSizeParam p = size_param({1, 1, 3, 2, 7, 7, 3, 1, 1}, 4);
    WorkspaceLayout b = strd1->bundle(p);
    EXPECT_EQ(b.sizes()[0], 270u);
    EXPECT_EQ(b.sizes()[1], 4u * 7 * 8 * 2 + 16);
    EXPECT_EQ(strd1->get_workspace(p), 1536u);
    // OW 16 without padding: nothing
    EXPECT_EQ(strd1->get_workspace(size_param({1, 1, 3, 2, 8, 17, 2, 1, 0}, 1)), 0u);
    // OW 10: OW8 16, six more columns; fewer groups than threads: a slot per
    // (batch, group)
    b = strd1->bundle(size_param({2, 1, 2, 2, 5, 12, 3, 1, 0}, 2));
    EXPECT_EQ(b.sizes()[0], 2u * 2 * 5 * (12 + 6));
    EXPECT_EQ(b.sizes()[1], 2u * 3 * 16 * 2 + 16);
    // stride 2, OH = OW = 4, 3x3: IH2 = IW2 = 17, 8 x 8 scratch
    b = strd2->bundle(size_param({1, 1, 1, 1, 9, 9, 3, 2, 0}, 1));
    EXPECT_EQ(b.sizes()[0], 17u * 17);
    EXPECT_EQ(b.sizes()[1], 8u * 8 * 2 + 16);
    // as many groups as threads: one padded slot a thread
    b = strd1->bundle(size_param({3, 4, 2, 2, 7, 7, 3, 1, 1}, 4));
    EXPECT_EQ(b.sizes()[0], 4u * 2 * 9 * 10);
}

TEST_F(I8816, UsableTests) {
    using P = ConvBiasSizeParam&;
    struct Row {
        const char* what;
        std::function<void(P)> change;
        bool strd1, strd2;  // usable with the stride of each
    } rows[] = {
            {"plain", [](P) {}, true, true},
            {"7x7", [](P p) { p.filter_meta.window[0] = p.filter_meta.window[1] = 7; }, false, false},
            {"3x2", [](P p) { p.filter_meta.window[1] = 2; }, false, false},
            {"bias", [](P p) { p.bias_mode = fallback::BiasMode::BROADCAST_CHANNEL; }, false, false},
            {"relu", [](P p) { p.nonlineMode = static_cast<param::ConvNonlineMode>(1); }, false, false},
            {"flip", [](P p) { p.filter_meta.flip = 1; }, false, false},
            {"dilation", [](P p) { p.filter_meta.dilation[0] = 2; }, false, false},
            {"int32 dst", [](P p) { p.dst_type = dtype::Int32(); }, false, false},
            {"NCHW44", [](P p) { p.filter_meta.format = param::ConvFormat::NCHW44; }, false, false},
            // the stride-2 test does not look at spatial_ndim
            {"spatial 3", [](P p) { p.filter_meta.spatial_ndim = 3; }, false, true},
            {"many threads, groups", [](P p) {
                 p.nr_threads = 8;
                 p.filter_meta.group = 3;
             }, true, true},
    };
    for (const Row& r : rows)
        for (uint32_t stride : {1u, 2u}) {
            ConvBiasSizeParam p = size_param({1, 1, 3, 2, 11, 11, 3, stride, 1}, 1);
            r.change(p);
            auto* a = algo(stride == 1 ? "I8816DIRECT" : "I8816STRD2");
            EXPECT_EQ(a->usable(p, fallback::AlgoSelectionStrategy::HEURISTIC),
                      stride == 1 ? r.strd1 : r.strd2)
                    << r.what << " stride " << stride;
            // never the other stride's
            p.filter_meta.stride[0] = p.filter_meta.stride[1] = 3 - stride;
            EXPECT_FALSE(a->usable(p, fallback::AlgoSelectionStrategy::HEURISTIC)) << r.what;
        }
}

}  // namespace
