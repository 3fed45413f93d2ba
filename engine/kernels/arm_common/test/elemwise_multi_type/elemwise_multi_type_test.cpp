// NEON mixed-dtype paths against the portable operator: the same bits over
// lengths that cross the vector steps and their remainders, every shift,
// per-channel bias shapes, sentinel-filled outputs; the calls the NEON paths
// leave to the portable level, and their failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>

#include "arm_common/elemwise_multi_type.h"
#include "support/elemwise_tester.h"

namespace {

using namespace elemwise_test;
using dnn::TensorNDArray;
using MMode = dnn::ElemwiseMultiType::Mode;

// What one call leaves behind: the sources as they were filled, so a test can recompute the
// expected output from them, the destination, and the error text, which is empty when the call
// succeeded.
struct Result {
    std::vector<Tensor> src;
    Tensor dst;
    std::string err;
};

// Builds the sources from (shape, dtype) pairs, lets fill write their values, then executes a
// fresh Opr in the given mode. A failure is returned as text in err instead of ending the test, so
// callers can check successful and refused calls through the same path.
template <class Opr>
Result run(MMode mode, const std::vector<std::pair<TensorShape, DTypeEnum>>& srcs,
        const TensorShape& dshape, DTypeEnum ddt,
        const std::function<void(std::vector<Tensor>&)>& fill) {
    Result r;
    for (auto& s : srcs) r.src.emplace_back(s.first, dtype_of(s.second));
    fill(r.src);
    r.dst = Tensor(dshape, dtype_of(ddt));
    Opr opr(handle());
    opr.param().mode = mode;
    TensorNDArray refs;
    for (Tensor& t : r.src) refs.push_back(t.ref());
    r.err = error_of([&] { opr.exec(refs, r.dst.ref()); });
    // A refused call must leave the destination as it was created. The check is an EXPECT because
    // gtest's fatal assertions need a function returning void, and this one returns the Result.
    if (!r.err.empty()) {
        EXPECT_TRUE(untouched(r.dst)) << r.err;
    }
    return r;
}

using Neon = dnn::arm_common::ElemwiseMultiTypeImpl;
using Portable = dnn::fallback::ElemwiseMultiTypeImpl;

// Both operators on the same inputs: no error and the same bytes.
void expect_same(MMode mode, const std::vector<std::pair<TensorShape, DTypeEnum>>& srcs,
                 const TensorShape& dshape, const std::function<void(std::vector<Tensor>&)>& fill,
                 const std::string& what) {
    // fill runs once for each operator, so it must write the same values both times; the callers
    // get this by seeding their generators from the case. The destination is Int8 in both runs.
    Result n = run<Neon>(mode, srcs, dshape, DTypeEnum::Int8, fill);
    Result p = run<Portable>(mode, srcs, dshape, DTypeEnum::Int8, fill);
    // A fatal assertion here returns from expect_same, not from the test, so the caller's loops go
    // on to the next case.
    ASSERT_EQ(n.err, "") << what;
    ASSERT_EQ(p.err, "") << what;
    for (size_t i = 0; i < n.dst.elems(); ++i)
        ASSERT_EQ(int(n.dst.at<int8_t>(i)), int(p.dst.at<int8_t>(i))) << what << " at " << i;
}

// Values with many halves and the extremes of the type.
void fill_edges(Tensor& t, uint32_t seed) {
    // The generator is local and seeded by the caller, so equal seeds, shapes and dtypes give
    // equal contents.
    std::mt19937 rng(seed);
    size_t n = t.elems();
    DTypeEnum e = t.layout.dtype.enumv();
    // Any dtype other than Int8 and Int16 gets the Int32 range. The limits are kept in int64_t
    // because hi = -lo - 1 would overflow in 32 bits for INT32_MIN; for Int8 it gives 127.
    int64_t lo = e == DTypeEnum::Int8 ? -128 : e == DTypeEnum::Int16 ? -32768 : INT32_MIN;
    int64_t hi = -lo - 1;
    std::uniform_int_distribution<int64_t> wide(lo, hi), small(-70, 70);
    for (size_t i = 0; i < n; ++i) {
        // A third of the values span the whole type and mostly saturate after a small shift. The
        // rest stay within [-70, 70], which fits int8 even unshifted, so their rounding shows in
        // the output.
        int64_t v = (i % 3 == 0) ? wide(rng) : small(rng);
        // The extremes land at elements 5 and 6, then 22 and 23, and so on. A tensor of five
        // elements or fewer, such as a short bias, gets neither of them.
        if (i % 17 == 5) v = lo;
        if (i % 17 == 6) v = hi;
        set(t, i, double(v));
    }
}

// Runs in-range shifts through both operators for the three source types, with lengths on both
// sides of 8, 16 and 32. The bits field bounds the shift, so k stays below the width here;
// ShiftsOutsideTheWidth covers the rest.
TEST(NeonElemwiseMultiType, RoundShrSaturateMatchesPortable) {
    struct Src {
        DTypeEnum dt;
        int bits;
    };
    for (Src s : {Src{DTypeEnum::Int8, 8}, Src{DTypeEnum::Int16, 16}, Src{DTypeEnum::Int32, 32}}) {
        for (size_t n : {1, 7, 8, 15, 16, 17, 31, 32, 33, 64, 100}) {
            // Steps by 1 up to 9 and by 5 after that: Int32 sees 0 to 9, then 14, 19, 24 and 29,
            // while Int8 stops at 7.
            for (int k = 0; k < s.bits; k += (k < 9 ? 1 : 5)) {
                // the shift as one value of any shape
                for (bool two_axes : {false, true}) {
                    // The same data goes in as {n} with shift {1} and as {1, n} with shift {1, 1};
                    // the result must not depend on the number of axes.
                    TensorShape xs = two_axes ? TensorShape{1, n} : TensorShape{n};
                    TensorShape ks = two_axes ? TensorShape{1, 1} : TensorShape{1};
                    std::string what = std::string(dtype_of(s.dt).name()) + " n=" +
                                       std::to_string(n) + " k=" + std::to_string(k);
                    expect_same(MMode::ROUND_SHR_SATURATE_IXxI8xI8, {{xs, s.dt}, {ks, DTypeEnum::Int8}},
                                xs, [&](std::vector<Tensor>& t) {
                                    // The seed leaves out the number of axes, so both shape
                                    // variants of a case see the same values.
                                    fill_edges(t[0], uint32_t(n * 31 + k));
                                    set(t[1], 0, k);
                                }, what);
                }
            }
        }
    }
}

// Fixed expectations for the int32 kernel, called directly without the operator, so that a mistake
// shared by both operators would still show.
TEST(NeonElemwiseMultiType, RoundShrSaturateKnownValues) {
    struct Row {
        int32_t x;
        int k;
        int want;
    };
    // Halves round away from zero: 3 >> 1 is 1.5 and gives 2, -6 >> 2 is -1.5 and gives -2, while
    // -5 >> 2 is -1.25 and gives -1. With k = 0 nothing is rounded and the value is just
    // saturated.
    const Row rows[] = {{1000, 0, 127}, {-1000, 0, -128}, {-5, 0, -5}, {3, 1, 2},  {-3, 1, -2},
                        {1, 1, 1},      {-1, 1, -1},      {2, 1, 1},   {-6, 2, -2}, {-5, 2, -1}};
    // 9 copies: the vector step of 8 and the remainder see every row
    for (const Row& r : rows) {
        std::vector<int32_t> x(9, r.x);
        // 0x55 is 85, which no row expects, so an element the kernel skips fails the comparison.
        std::vector<int8_t> d(9, 0x55);
        dnn::arm_common::round_shr_saturate_int32_to_int8(x.data(), int8_t(r.k), x.size(), d.data());
        for (int8_t v : d) EXPECT_EQ(int(v), r.want) << r.x << " >> " << r.k;
    }
}

TEST(NeonElemwiseMultiType, RoundShrSaturateRouting) {
    // a shift operand with two different values goes to the portable level
    auto res = run<Neon>(MMode::ROUND_SHR_SATURATE_IXxI8xI8,
                         {{{20}, DTypeEnum::Int32}, {{20}, DTypeEnum::Int8}}, {20}, DTypeEnum::Int8,
                         [](std::vector<Tensor>& s) {
                             // Even elements compute 12 >> 1 = 6 and odd ones 12 >> 2 = 3. Using
                             // one shift for the whole tensor would get half of them wrong.
                             for (size_t i = 0; i < 20; ++i) {
                                 set(s[0], i, 12);
                                 set(s[1], i, i % 2 ? 2 : 1);
                             }
                         });
    ASSERT_EQ(res.err, "");
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(get(res.dst, i), i % 2 ? 3 : 6);
    // Uint8 has no NEON kernel: the task fails, nothing is written
    res = run<Neon>(MMode::ROUND_SHR_SATURATE_IXxI8xI8,
                    {{{20}, DTypeEnum::Uint8}, {{1}, DTypeEnum::Int8}}, {20}, DTypeEnum::Int8,
                    [](std::vector<Tensor>& s) { set(s[1], 0, 1); });
    EXPECT_EQ(res.err,
              "ElemwiseMultiType (mode=ROUND_SHR_SATURATE) only supports int8, int16 and int32 on ARM");
    // ... while the portable level computes it for other layouts
    res = run<Neon>(MMode::ROUND_SHR_SATURATE_IXxI8xI8,
                    {{{2, 3}, DTypeEnum::Uint8}, {{2, 1}, DTypeEnum::Int8}}, {2, 3}, DTypeEnum::Int8,
                    [](std::vector<Tensor>& s) {
                        // The shift of shape {2, 1} gives one value per row. Row 0 keeps 255, and
                        // row 1 gets 127.5, rounded to 128; both saturate to 127. Reading the
                        // source as signed would turn 255 into -1 and fail.
                        for (size_t i = 0; i < 6; ++i) set(s[0], i, 255);
                        set(s[1], 0, 0);
                        set(s[1], 1, 1);
                    });
    ASSERT_EQ(res.err, "");
    EXPECT_EQ(get(res.dst, 0), 127);
    EXPECT_EQ(get(res.dst, 5), 127);
    // a shift operand of the wrong dtype
    res = run<Neon>(MMode::ROUND_SHR_SATURATE_IXxI8xI8,
                    {{{20}, DTypeEnum::Int32}, {{1}, DTypeEnum::Int16}}, {20}, DTypeEnum::Int8,
                    [](std::vector<Tensor>&) {});
    EXPECT_NE(res.err.find("expected Int8, but got Int16"), std::string::npos) << res.err;
    // a float source (the layout check refuses it before any path)
    res = run<Neon>(MMode::ROUND_SHR_SATURATE_IXxI8xI8,
                    {{{20}, DTypeEnum::Float32}, {{1}, DTypeEnum::Int8}}, {20}, DTypeEnum::Int8,
                    [](std::vector<Tensor>&) {});
    // Any error text will do here, since the point is that the call is refused and, through run,
    // that the output stays untouched.
    EXPECT_NE(res.err, "");
}

// Fills the six sources in the order the mode takes them: x, bias, multiplier, shift, lower bound,
// upper bound. The last four are single values. The bias uses the next seed so that it does not
// repeat the start of x.
void fill_rmulh(std::vector<Tensor>& s, uint32_t seed, int64_t m, int k, int lo, int hi) {
    fill_edges(s[0], seed);
    fill_edges(s[1], seed + 1);
    set(s[2], 0, double(m));
    set(s[3], 0, k);
    set(s[4], 0, lo);
    set(s[5], 0, hi);
}

// Crosses multipliers, shapes, shifts and output bounds for the 16-bit and 32-bit modes and
// compares the two operators element by element.
TEST(NeonElemwiseMultiType, FuseAddRmulhMatchesPortable) {
    struct Case {
        MMode mode;
        DTypeEnum dt;
        int bits;
        int64_t m;
    };
    // The multiplier scales by m / 2^(bits - 1). The lowest value of the type is therefore a
    // factor of -1, which saturates when it meets the lowest sum; 21845 and 1431655765 are close
    // to 2/3 and give products that need rounding.
    const Case cases[] = {
            {MMode::FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT16x16x16x8, DTypeEnum::Int16, 16, -32768},
            {MMode::FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT16x16x16x8, DTypeEnum::Int16, 16, 21845},
            {MMode::FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT32x32x32x8, DTypeEnum::Int32, 32, INT32_MIN},
            {MMode::FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT32x32x32x8, DTypeEnum::Int32, 32,
             1431655765},
    };
    // (N, C, H, W) with a (1, C, 1, 1) bias: batch 1 collapses to (C, HW)
    const TensorShape shapes[] = {{1, 3, 1, 1}, {1, 2, 5, 5}, {2, 3, 1, 9}, {2, 2, 4, 6},
                                  {1, 1, 1, 41}, {3, 4, 2, 12}};
    for (const Case& c : cases) {
        for (const TensorShape& ds : shapes) {
            TensorShape bs{1, ds[1], 1, 1};
            for (int k : {0, 1, 2, 7, c.bits - 1}) {
                // The three pairs are the full int8 range, a narrower range that clips, and a
                // lower bound above the upper one, where the lower bound must win.
                for (auto bounds : {std::pair<int, int>{-128, 127}, {-20, 30}, {10, 5}}) {
                    std::string what = std::string(dtype_of(c.dt).name()) + " " + ds.to_string() +
                                       " k=" + std::to_string(k) + " m=" + std::to_string(c.m);
                    expect_same(c.mode,
                                {{ds, c.dt}, {bs, c.dt}, {{1}, c.dt}, {{1}, DTypeEnum::Int8},
                                 {{1}, DTypeEnum::Int8}, {{1}, DTypeEnum::Int8}},
                                ds, [&](std::vector<Tensor>& s) {
                                    // The seed depends on the element count and the shift but not
                                    // on the bounds, so the three pairs clip the same unclipped
                                    // results.
                                    fill_rmulh(s, uint32_t(ds.total_nr_elems() + k), c.m, k,
                                               bounds.first, bounds.second);
                                }, what);
                }
            }
        }
    }
}

TEST(NeonElemwiseMultiType, FuseAddRmulhKnownValuesAndRouting) {
    using MM = MMode;
    // The layouts of a valid 16-bit call on two channels of 20 elements, with just the bias shape
    // left open. Later cases change the bias shape or one dtype and keep the rest valid.
    auto srcs = [](TensorShape bias) {
        return std::vector<std::pair<TensorShape, DTypeEnum>>{
                {{1, 2, 1, 20}, DTypeEnum::Int16}, {bias, DTypeEnum::Int16},
                {{1}, DTypeEnum::Int16},           {{1}, DTypeEnum::Int8},
                {{1}, DTypeEnum::Int8},            {{1}, DTypeEnum::Int8}};
    };
    // 32767 + 1 wraps to -32768; times -32768 gives 32767, >> 8 rounds to 128,
    // saturated to 127
    auto res = run<Neon>(MM::FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT16x16x16x8, srcs({1, 2, 1, 1}),
                         {1, 2, 1, 20}, DTypeEnum::Int8, [](std::vector<Tensor>& s) {
                             // All 40 elements are 32767, so the two channels differ through their
                             // bias alone: 1 makes channel 0 wrap, 0 leaves channel 1 as it is. A
                             // bias applied to the wrong channel swaps the expected signs.
                             for (size_t i = 0; i < 40; ++i) set(s[0], i, 32767);
                             set(s[1], 0, 1);
                             set(s[1], 1, 0);
                             set(s[2], 0, -32768);
                             set(s[3], 0, 8);
                             set(s[4], 0, -128);
                             set(s[5], 0, 127);
                         });
    ASSERT_EQ(res.err, "");
    // The product -32768 * -32768 / 2^15 is 32768, one more than int16 holds, which is why 32767
    // is what enters the shift.
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(get(res.dst, i), 127) << i;
    // channel 1: 32767 * -32768 / 2^15 = -32767, >> 8 = -127.99 -> -128
    for (size_t i = 20; i < 40; ++i) EXPECT_EQ(get(res.dst, i), -128) << i;
    // lower 10 above upper 5: every output is 10
    res = run<Neon>(MM::FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT16x16x16x8, srcs({1, 2, 1, 1}),
                    {1, 2, 1, 20}, DTypeEnum::Int8, [](std::vector<Tensor>& s) {
                        fill_rmulh(s, 3, 12345, 3, 10, 5);
                    });
    ASSERT_EQ(res.err, "");
    for (size_t i = 0; i < 40; ++i) EXPECT_EQ(get(res.dst, i), 10);
    // a full bias tensor goes to the portable level, with its result
    auto full = [](std::vector<Tensor>& s) { fill_rmulh(s, 9, 20000, 2, -100, 100); };
    Result n = run<Neon>(MM::FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT16x16x16x8, srcs({1, 2, 1, 20}),
                      {1, 2, 1, 20}, DTypeEnum::Int8, full);
    Result p = run<Portable>(MM::FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT16x16x16x8, srcs({1, 2, 1, 20}),
                          {1, 2, 1, 20}, DTypeEnum::Int8, full);
    ASSERT_EQ(n.err, "");
    // Compares the raw destination bytes of the two runs, which needs both to have started from
    // equal sources; the fixed seed 9 provides that.
    EXPECT_EQ(n.dst.bytes, p.dst.bytes);
    // bounds of the wrong dtype fail before anything is written
    auto bad = srcs({1, 2, 1, 1});
    // Source 4 is the lower bound; the other five keep their valid dtypes, so the reported
    // mismatch can come from this one alone.
    bad[4].second = DTypeEnum::Int16;
    res = run<Neon>(MM::FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT16x16x16x8, bad, {1, 2, 1, 20},
                    DTypeEnum::Int8, [](std::vector<Tensor>&) {});
    EXPECT_NE(res.err.find("expected Int8, but got Int16"), std::string::npos) << res.err;
    // x of Int32 with an Int16 multiplier on the 32-bit mode
    res = run<Neon>(MM::FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT32x32x32x8,
                    {{{1, 2, 1, 20}, DTypeEnum::Int32},
                     {{1, 2, 1, 1}, DTypeEnum::Int32},
                     {{1}, DTypeEnum::Int16},
                     {{1}, DTypeEnum::Int8},
                     {{1}, DTypeEnum::Int8},
                     {{1}, DTypeEnum::Int8}},
                    {1, 2, 1, 20}, DTypeEnum::Int8, [](std::vector<Tensor>&) {});
    EXPECT_NE(res.err.find("expected Int32, but got Int16"), std::string::npos) << res.err;
}

// Independent models of the element formulas; shifts outside [0, width - 1]
// are clamped into it, as the portable level does.
int64_t model_shr(int64_t v, int k, int bits) {
    // The clamp keeps the shifts below defined: k = -9 becomes 0, and k = 40 becomes 31 for 32
    // bits.
    k = std::min(std::max(k, 0), bits - 1);
    int64_t mask = (int64_t(1) << k) - 1;
    // The arithmetic shift rounds down, then 1 is added if the dropped bits exceed the threshold.
    // Negative values have a threshold one higher, so halves go away from zero. For k = 2 the mask
    // is 3: 6 gives 1 with 2 dropped, above 1, so 2; -6 gives -2 with 2 dropped, not above 2, so
    // -2. For k = 0 nothing is dropped and v returns unchanged.
    return (v >> k) + ((v & mask) > ((mask >> 1) + (v < 0)) ? 1 : 0);
}
// Expected output for one element: wrapping sum, rounded high product, rounding shift, int8
// saturation, then the bounds. All steps run in int64_t, so the wrap of the narrow type has to be
// written out by hand.
int8_t model_fuse(int64_t x, int64_t b, int64_t m, int k, int lo, int hi, int bits) {
    int64_t w = int64_t(1) << bits;
    // Reduces the sum modulo 2^bits and maps the upper half back to negatives. For 16 bits, 32767
    // + 1 = 32768 is kept by the mask, reaches w / 2 and becomes -32768.
    int64_t s = (x + b) & (w - 1);
    if (s >= w / 2) s -= w;
    int64_t h = w / 2 - 1;  // the one product that saturates
    if (s != -w / 2 || m != -w / 2) {
        int64_t p = s * m;  // |p| <= 2^62
        // Adds the highest dropped bit, so halves go up here, unlike in model_shr. For 16 bits a
        // product of 16384 (0.5) gives 0 + 1 = 1, and -16384 (-0.5) gives -1 + 1 = 0.
        h = (p >> (bits - 1)) + ((p >> (bits - 2)) & 1);
    }
    int64_t r = model_shr(h, k, bits);
    r = std::min<int64_t>(127, std::max<int64_t>(-128, r));
    // The upper bound comes first and the lower bound last, so with lo = 10 and hi = 5 the result
    // is 10 whatever r was.
    r = std::min<int64_t>(r, hi);
    return int8_t(std::max<int64_t>(r, lo));
}

// Shifts outside the width have no fixed result, but both levels must give
// the same one and execute nothing undefined.
TEST(NeonElemwiseMultiType, ShiftsOutsideTheWidth) {
    struct Src {
        DTypeEnum dt;
        int bits;
    };
    for (Src s : {Src{DTypeEnum::Int8, 8}, Src{DTypeEnum::Int16, 16}, Src{DTypeEnum::Int32, 32}}) {
        for (size_t n : {1, 31, 32, 33, 65}) {
            // Takes the last shift inside the width, the two just past it, three negative ones
            // including the int8 minimum, and the int8 maximum.
            for (int k : {-128, -9, -1, s.bits - 1, s.bits, s.bits + 1, 127}) {
                TensorShape xs{n};
                std::string what = std::string(dtype_of(s.dt).name()) + " n=" + std::to_string(n) +
                                   " k=" + std::to_string(k);
                expect_same(MMode::ROUND_SHR_SATURATE_IXxI8xI8, {{xs, s.dt}, {{1}, DTypeEnum::Int8}},
                            xs, [&](std::vector<Tensor>& t) {
                                // The added 200 keeps the seed positive for k = -128: with n = 1
                                // it is 7 - 128 + 200 = 79.
                                fill_edges(t[0], uint32_t(n * 7 + k + 200));
                                set(t[1], 0, k);
                            }, what);
            }
        }
    }
    const MMode modes[] = {MMode::FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT16x16x16x8,
                           MMode::FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT32x32x32x8};
    for (MMode mode : modes) {
        bool w16 = mode == modes[0];
        DTypeEnum dt = w16 ? DTypeEnum::Int16 : DTypeEnum::Int32;
        int bits = w16 ? 16 : 32;
        for (int k : {-128, -1, bits - 1, bits, 127}) {
            // The first shape has one batch and a run of 33, which leaves one element after steps
            // of 8, 16 or 32; the second has two batches, so the bias must restart at the second
            // batch.
            for (TensorShape ds : {TensorShape{1, 2, 1, 33}, TensorShape{2, 3, 1, 8}}) {
                expect_same(mode,
                            {{ds, dt}, {{1, ds[1], 1, 1}, dt}, {{1}, dt}, {{1}, DTypeEnum::Int8},
                             {{1}, DTypeEnum::Int8}, {{1}, DTypeEnum::Int8}},
                            ds, [&](std::vector<Tensor>& s) {
                                // The largest multiplier is a factor just below 1, so the sums
                                // reach the shift almost unchanged.
                                fill_rmulh(s, uint32_t(k + 300), w16 ? 32767 : INT32_MAX, k, -128, 127);
                            }, "k=" + std::to_string(k));
            }
        }
    }
}

// Kernels on element-offset pointers write their count and nothing around it.
TEST(NeonElemwiseMultiType, OffsetPointersWriteOnlyTheirCount) {
    // Source and destination both start off elements into their buffers, so the pointers need not
    // be aligned to a vector. The lengths include 0, for which nothing may be written.
    for (size_t off = 0; off < 4; ++off) {
        for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 65, 1000}) {
            for (int k : {0, 1, 5, 7, 15, 31}) {
                // Eight spare elements follow the range and off elements precede it. In the
                // destination they hold a known value that must survive the call.
                std::vector<int32_t> x32(n + off + 8);
                std::vector<int16_t> x16(n + off + 8);
                std::vector<int8_t> x8(n + off + 8);
                std::mt19937 rng(uint32_t(n + k));
                for (size_t i = 0; i < x32.size(); ++i) {
                    x32[i] = int32_t(rng());
                    x16[i] = int16_t(rng());
                    x8[i] = int8_t(rng());
                }
                // Generic over the element type so that one body serves the three kernels; bits
                // tells the model at which width to clamp k. A shift of 31 thus acts as 7 for int8
                // and as 15 for int16.
                auto check = [&](auto* x, int bits, auto fn) {
                    std::vector<int8_t> d(n + off + 8, int8_t(0x5A));
                    fn(x + off, int8_t(k), n, d.data() + off);
                    for (size_t i = 0; i < d.size(); ++i) {
                        if (i < off || i >= off + n) {
                            ASSERT_EQ(d[i], int8_t(0x5A)) << i;
                            continue;
                        }
                        // x here is the start of the buffer, not the offset pointer; input and
                        // output are offset equally, so index i names the same element in both.
                        int64_t r = std::min<int64_t>(
                                127, std::max<int64_t>(-128, model_shr(x[i], k, bits)));
                        ASSERT_EQ(int(d[i]), int(r)) << bits << " n=" << n << " k=" << k << " i=" << i;
                    }
                };
                check(x32.data(), 32, dnn::arm_common::round_shr_saturate_int32_to_int8);
                check(x16.data(), 16, dnn::arm_common::round_shr_saturate_int16_to_int8);
                check(x8.data(), 8, dnn::arm_common::round_shr_saturate_int8_to_int8);
            }
        }
    }
}

// An element type other than the mode's fails on both levels alike, before
// the NEON path could pick a kernel by the source dtype.
TEST(NeonElemwiseMultiType, ModeAndElementTypeDisagree) {
    // Swaps the element types of the two modes. The first three sources agree with each other, so
    // the mode is the one thing they contradict.
    for (auto pr : {std::pair<MMode, DTypeEnum>{MMode::FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT16x16x16x8, DTypeEnum::Int32},
                    {MMode::FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT32x32x32x8, DTypeEnum::Int16}}) {
        auto fill = [](std::vector<Tensor>& s) { fill_rmulh(s, 5, 1000, 2, -128, 127); };
        std::vector<std::pair<TensorShape, DTypeEnum>> srcs{
                {{1, 2, 1, 20}, pr.second}, {{1, 2, 1, 1}, pr.second}, {{1}, pr.second},
                {{1}, DTypeEnum::Int8},     {{1}, DTypeEnum::Int8},    {{1}, DTypeEnum::Int8}};
        Result n = run<Neon>(pr.first, srcs, {1, 2, 1, 20}, DTypeEnum::Int8, fill);
        Result p = run<Portable>(pr.first, srcs, {1, 2, 1, 20}, DTypeEnum::Int8, fill);
        // The texts must be equal, so a caller sees the same message whichever level refuses the
        // call; run has checked the destination of each failed call.
        EXPECT_EQ(n.err, p.err);
    }
}

// Multipliers at the extremes, every third shift, sums that wrap.
TEST(NeonElemwiseMultiType, FuseAgainstModel) {
    // Checks the NEON operator against model_fuse instead of the portable operator, so an error
    // common to both operators does not go unnoticed.
    const MMode modes[] = {MMode::FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT16x16x16x8,
                           MMode::FUSE_ADD_RMULH_ROUND_SHR_SATURATE_INT32x32x32x8};
    for (MMode mode : modes) {
        bool w16 = mode == modes[0];
        DTypeEnum dt = w16 ? DTypeEnum::Int16 : DTypeEnum::Int32;
        int bits = w16 ? 16 : 32;
        int64_t mn = -(int64_t(1) << (bits - 1)), mx = -mn - 1;
        // Runs of 29 elements leave a remainder for any vector step from 2 to 16, and two batches
        // of three channels make the bias repeat.
        TensorShape ds{2, 3, 1, 29};
        for (int64_t m : {mn, mn + 1, int64_t(-1), int64_t(0), int64_t(1), mx, mx / 3}) {
            // The values are -128, -125 and so on up to 127, so both ends of int8 are hit. Inside
            // the width they are 1, 4, 7 and so on; shift 0 is reached through the negative ones,
            // which clamp to it.
            for (int k = -128; k < 128; k += 3) {
                auto fill = [&](std::vector<Tensor>& s) { fill_rmulh(s, uint32_t(k + 1000), m, k, -128, 127); };
                std::vector<std::pair<TensorShape, DTypeEnum>> srcs{
                        {ds, dt}, {{1, 3, 1, 1}, dt}, {{1}, dt},
                        {{1}, DTypeEnum::Int8}, {{1}, DTypeEnum::Int8}, {{1}, DTypeEnum::Int8}};
                Result n = run<Neon>(mode, srcs, ds, DTypeEnum::Int8, fill);
                ASSERT_EQ(n.err, "");
                for (size_t i = 0; i < n.dst.elems(); ++i) {
                    // Elements lie as batch, channel, then 29 positions, and the bias has one
                    // value per channel. Element 100 is in run 100 / 29 = 3, which is channel 0 of
                    // the second batch.
                    size_t c = (i / 29) % 3;
                    int8_t want = model_fuse(int64_t(get(n.src[0], i)), int64_t(get(n.src[1], c)), m, k,
                                             -128, 127, bits);
                    ASSERT_EQ(int(n.dst.at<int8_t>(i)), int(want)) << bits << " m=" << m << " k=" << k << " i=" << i;
                }
            }
        }
    }
}

// Every int8 shift value, the type extremes among the sources.
TEST(NeonElemwiseMultiType, RoundShrEveryShiftAgainstModel) {
    // 67 is 64 + 3, so the vector steps and the remainder both take part.
    const size_t n = 67;
    std::vector<int32_t> x32(n);
    std::vector<int16_t> x16(n);
    std::vector<int8_t> x8(n);
    std::mt19937 rng(7);
    for (size_t i = 0; i < n; ++i) {
        // Two of every five elements are extremes. Since 5 shares no factor with the vector
        // widths, they fall into changing lanes from one step to the next.
        x32[i] = i % 5 == 0 ? INT32_MIN : i % 5 == 1 ? INT32_MAX : int32_t(rng());
        x16[i] = i % 5 == 0 ? INT16_MIN : i % 5 == 1 ? INT16_MAX : int16_t(rng());
        x8[i] = i % 5 == 0 ? INT8_MIN : i % 5 == 1 ? INT8_MAX : int8_t(rng());
    }
    // The counter is an int because an int8_t never reaches 128 and the loop would not end.
    for (int k = -128; k < 128; ++k) {
        std::vector<int8_t> d(n);
        // Compares d, which the three kernels share, so each check has to follow its own kernel
        // before the next one overwrites the results.
        auto check = [&](auto& x, int bits) {
            for (size_t i = 0; i < n; ++i) {
                int64_t r = std::min<int64_t>(127, std::max<int64_t>(-128, model_shr(x[i], k, bits)));
                ASSERT_EQ(int(d[i]), int(r)) << bits << " k=" << k << " i=" << i;
            }
        };
        dnn::arm_common::round_shr_saturate_int32_to_int8(x32.data(), int8_t(k), n, d.data());
        check(x32, 32);
        dnn::arm_common::round_shr_saturate_int16_to_int8(x16.data(), int8_t(k), n, d.data());
        check(x16, 16);
        dnn::arm_common::round_shr_saturate_int8_to_int8(x8.data(), int8_t(k), n, d.data());
        check(x8, 8);
    }
}

}  // namespace
