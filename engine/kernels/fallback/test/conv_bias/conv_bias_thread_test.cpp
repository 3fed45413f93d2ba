// The conv-bias operator and the strategy caches from several threads: one
// operator shared by callers on a multithread dispatcher, operators of
// several shapes made at once, and the caches' one strategy per key.
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "conv_bias/conv_test_util.h"

namespace {

using namespace conv_test;

// One filter size, padding and stride serve both axes, so the shapes differ in height and width
// through the input alone. A non-zero flip selects the flipped filter mode.
struct Shape {
    size_t n, ic, oc, ih, iw, f, pad, stride;
    uint32_t flip;
};

// Plain direct convolution in double.
std::vector<double> reference(const Shape& s, const std::vector<float>& src,
                              const std::vector<float>& flt, size_t oh, size_t ow) {
    std::vector<double> out(s.n * s.oc * oh * ow, 0.0);
    for (size_t b = 0; b < s.n; ++b)
        for (size_t o = 0; o < s.oc; ++o)
            for (size_t y = 0; y < oh; ++y)
                for (size_t x = 0; x < ow; ++x) {
                    double acc = 0;
                    for (size_t c = 0; c < s.ic; ++c)
                        for (size_t r = 0; r < s.f; ++r)
                            for (size_t q = 0; q < s.f; ++q) {
                                // The subtraction is signed, since a padded start lies before row
                                // 0: y = 0, r = 0 and pad = 1 give -1, which the test below skips
                                // as zero input.
                                long iy = long(y * s.stride + r) - long(s.pad);
                                long ix = long(x * s.stride + q) - long(s.pad);
                                if (iy < 0 || ix < 0 || iy >= long(s.ih) || ix >= long(s.iw)) continue;
                                // Flipping reads the filter backwards on both axes: with f = 3, r
                                // = 0 takes row 2.
                                size_t rr = s.flip ? s.f - 1 - r : r, qq = s.flip ? s.f - 1 - q : q;
                                acc += double(src[((b * s.ic + c) * s.ih + iy) * s.iw + ix]) *
                                       flt[((o * s.ic + c) * s.f + rr) * s.f + qq];
                            }
                    out[((b * s.oc + o) * oh + y) * ow + x] = acc;
                }
    return out;
}

// Runs shape s with data seeded by seed through opr and checks every value.
void run_and_check(ConvBiasImpl& opr, const Shape& s, size_t seed) {
    // Every tensor and the workspace are local to the call, so concurrent callers share nothing
    // but opr.
    TensorLayout src = L({s.n, s.ic, s.ih, s.iw}), flt = L({s.oc, s.ic, s.f, s.f}), dst;
    param::ConvBias p;
    p.pad_h = p.pad_w = static_cast<uint32_t>(s.pad);
    p.stride_h = p.stride_w = static_cast<uint32_t>(s.stride);
    p.mode = s.flip ? param::ConvMode::FLIPPED : param::ConvMode::CROSS_CORRELATION;
    // The parameters are compared, not set, because several threads may be using opr at this
    // moment. The caller has to assign param_of(s) beforehand. The comparison covers the bytes of
    // the whole struct.
    ASSERT_EQ(std::memcmp(&opr.param(), &p, sizeof(p)), 0);
    opr.deduce_layout(src, flt, TensorLayout(), TensorLayout(), dst);
    std::vector<float> a(src.total_nr_elems()), w(flt.total_nr_elems()),
            out(dst.total_nr_elems(), std::nanf(""));
    // The values are quarters from -2 to 2 and the weights below are eighths from -0.75 to 0.75,
    // so all are exact in float. The seed shifts both patterns, so a result computed from another
    // caller's data does not match.
    for (size_t i = 0; i < a.size(); ++i) a[i] = float(int((i + seed) * 31 % 17) - 8) / 4.f;
    for (size_t i = 0; i < w.size(); ++i) w[i] = float(int((i * 3 + seed) % 13) - 6) / 8.f;
    std::vector<unsigned char> ws(
            opr.get_workspace_in_bytes(src, flt, TensorLayout(), TensorLayout(), dst, nullptr));
    opr.exec(TensorRef(a.data(), src), TensorRef(w.data(), flt), TensorRef(nullptr, TensorLayout()),
             TensorRef(nullptr, TensorLayout()), TensorRef(out.data(), dst), nullptr,
             Workspace(ws.data(), ws.size()));
    std::vector<double> want = reference(s, a, w, dst[2], dst[3]);
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_NEAR(out[i], want[i], 1e-4 * (1 + std::fabs(want[i]))) << "seed " << seed << " at " << i;
}

// Must build the same struct as run_and_check does, or its byte comparison fails before anything
// is computed.
param::ConvBias param_of(const Shape& s) {
    param::ConvBias p;
    p.pad_h = p.pad_w = static_cast<uint32_t>(s.pad);
    p.stride_h = p.stride_w = static_cast<uint32_t>(s.stride);
    p.mode = s.flip ? param::ConvMode::FLIPPED : param::ConvMode::CROSS_CORRELATION;
    return p;
}

// Four callers use one operator at the same time while its dispatcher spreads each call over
// several threads, so both the stored choice and the kernels' scratch memory are under concurrent
// use.
TEST(ConvBiasThreads, OneOperatorFromSeveralCallersOnAMultithreadDispatcher) {
    register_all();
    CpuEnv env(std::make_shared<ThreadedDispatcher>(3));
    // position tiles, channel tiles and per-thread slices all in play
    const Shape shapes[] = {{2, 3, 20, 17, 15, 3, 1, 1, 0}, {1, 8, 5, 12, 12, 1, 0, 1, 0}};
    for (const Shape& s : shapes) {
        ConvBiasImpl opr(env.handle());
        // Set before any caller starts; from then on the threads just read the parameters.
        opr.param() = param_of(s);
        std::vector<std::thread> callers;
        for (size_t t = 0; t < 4; ++t) {
            // t is captured by value because the loop changes it. The seeds t * 10 + rep are all
            // different, for example 20, 21 and 22 for t = 2.
            callers.emplace_back([&, t] {
                for (size_t rep = 0; rep < 3; ++rep) run_and_check(opr, s, t * 10 + rep);
            });
        }
        // All callers have to finish before opr is destroyed at the end of this iteration.
        for (std::thread& c : callers) c.join();
    }
}

// The requantizing CONV1x1_GEMV worker accumulates in its thread's slice of
// the workspace; blocks of one call run at once on several threads.
std::vector<uint8_t> requantized_gemv(std::shared_ptr<CpuDispatcher> dispatcher) {
    CpuEnv env(std::move(dispatcher));
    ConvBiasImpl::AlgoConv1x1Gemv gemv;
    // The list of one makes sure that the GEMV worker does the computation.
    LimitedConvBias opr(env.handle(), {&gemv});
    opr.param().sparse = param::ConvSparse::GROUP;
    // Three batches, two groups and 72 channels per group give 432 output values, enough to be
    // divided into several blocks.
    const size_t n = 3, g = 2, icpg = 37, ocpg = 72;
    DType in = dtype::Quantized8Asymm(0.5f, 3);
    TensorLayout s = L({n, g * icpg, 1, 1}, in), f = L({g, ocpg, icpg, 1, 1}, in);
    // Inputs and filter both have scale 0.5, so accumulated sums count in units of 0.25, the scale
    // of the bias below. One output step of 2000 is then 8000 such units, which keeps most results
    // away from the ends of the 8-bit range.
    TensorLayout d = L({n, g * ocpg, 1, 1}, dtype::Quantized8Asymm(2000.f, 100));
    TensorLayout b = L({1, g * ocpg, 1, 1}, dtype::QuantizedS32(0.25f));
    std::vector<uint8_t> src(s.total_nr_elems()), flt(f.total_nr_elems()), out(d.total_nr_elems());
    std::vector<int32_t> bias(b.total_nr_elems());
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 53 % 256);
    for (size_t i = 0; i < flt.size(); ++i) flt[i] = uint8_t((i * 29 + 3) % 256);
    for (size_t i = 0; i < bias.size(); ++i) bias[i] = int32_t(i * 911) - 20000;
    std::vector<unsigned char> ws(opr.get_workspace_in_bytes(s, f, b, TensorLayout(), d, nullptr));
    opr.exec(TensorRef(src.data(), s), TensorRef(flt.data(), f), TensorRef(bias.data(), b),
             TensorRef(nullptr, TensorLayout()), TensorRef(out.data(), d), nullptr,
             Workspace(ws.data(), ws.size()));
    return out;
}

// Compares runs on four threads with a single-threaded run of the same data; two threads that
// wrote to one slice would spoil each other's sums.
TEST(ConvBiasThreads, RequantizingGemvKeepsToItsThreadsSlice) {
    register_all();
    // one thread, so no slice is shared: the values to compare with
    std::vector<uint8_t> want = requantized_gemv(std::make_shared<ShuffledDispatcher>(1));
    size_t distinct = 0;
    // Counts neighbouring outputs that differ. Results clamped to one end of the range would be
    // equal and would hide corrupted sums, so more than half have to change.
    for (size_t i = 1; i < want.size(); ++i) distinct += want[i] != want[i - 1];
    ASSERT_GT(distinct, want.size() / 2);  // not saturated
    // Overlap between threads depends on timing, so the run is repeated.
    for (size_t rep = 0; rep < 4; ++rep)
        ASSERT_EQ(requantized_gemv(std::make_shared<ThreadedDispatcher>(4)), want) << rep;
}

// Makes operators from six threads at once and counts how many strategies the caches gained, so
// that two threads racing for one key must end up with a single entry.
TEST(ConvBiasThreads, StrategyCachesKeepOneStrategyPerKey) {
    register_all();
    const Shape shapes[] = {
            // 2 x 2 filters are used by no other test of this binary
            {1, 2, 3, 9, 9, 2, 1, 1, 0},  {2, 4, 6, 11, 7, 2, 0, 1, 0},  // same key
            {1, 2, 3, 9, 9, 2, 1, 1, 1},                                 // flip
            {1, 2, 3, 9, 9, 2, 1, 2, 0},                                 // stride
            {1, 5, 7, 6, 6, 1, 0, 1, 0},  {2, 3, 9, 4, 5, 1, 0, 1, 0},   // CONV1x1, one key
    };
    // The caches belong to the process and may already hold entries from other tests, so the test
    // works with differences from these counts.
    size_t im2col_before = ConvBiasImpl::AlgoIm2colMatmul::nr_cached_strategies();
    size_t conv1x1_before = ConvBiasImpl::AlgoConv1x1Matmul::nr_cached_strategies();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own environment and operators; what they share is the caches.
            CpuEnv env(std::make_shared<ShuffledDispatcher>(2));
            for (size_t rep = 0; rep < 2; ++rep) {
                // Thread t runs shapes t and t + 1, wrapping at 6, so each shape is used by two
                // different threads.
                const Shape& s = shapes[(t + rep) % 6];
                ConvBiasImpl opr(env.handle());
                opr.param() = param_of(s);
                run_and_check(opr, s, t);
                // HasFailure covers the whole test, so one mismatch may be counted by several
                // threads; the check afterwards just asks for zero.
                if (::testing::Test::HasFailure()) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // three keys, each made once (a repeated run finds them all)
    static size_t round = 0;
    // The first two shapes share a key, while flip and stride each add one, which makes three.
    // When the test is repeated in the same process the entries are still there and nothing is
    // added.
    EXPECT_EQ(ConvBiasImpl::AlgoIm2colMatmul::nr_cached_strategies() - im2col_before,
              round++ == 0 ? 3u : 0u);
    // the Float32 CONV1x1 key depends on dtypes, format and pack mode only
    EXPECT_LE(ConvBiasImpl::AlgoConv1x1Matmul::nr_cached_strategies() - conv1x1_before, 1u);
    // At most one new entry is allowed above, since an earlier test may have made it already; this
    // line makes sure that it exists at all.
    EXPECT_GE(ConvBiasImpl::AlgoConv1x1Matmul::nr_cached_strategies(), 1u);
}

}  // namespace
