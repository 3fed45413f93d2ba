// Portable elementwise operator: operand records, the fast and generic
// kernels against numpy and a scalar reference, and which combinations
// compute and which fail.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "dnn/tensor_format.h"
#include "fallback/elemwise.h"
#include "support/elemwise_table.h"
#include "support/elemwise_tester.h"

namespace {

using namespace elemwise_test;
using dnn::ChannelBroadcastExtents;
using dnn::ElemwiseKernelArgs;
using dnn::TensorNDArray;
using dnn::fallback::ElemwiseImpl;
namespace tbl = elemwise_table;

// The table stores bit patterns; copying the bytes reinterprets them without conversion, so
// 0x3f800000 becomes 1.0f.
float f32(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Takes the strides as given, in elements, so tests can describe broadcast or gapped layouts that
// no dense tensor has.
TensorLayout layout(std::initializer_list<size_t> shape, std::initializer_list<ptrdiff_t> stride) {
    return TensorLayout(TensorShape(shape), stride, dnn::dtype::Float32());
}

TEST(ElemwiseKernelArgs, BroadcastAndCollapse) {
    ElemwiseImpl opr(handle());
    opr.param().mode = Mode::ADD;
    Tensor a({1, 1}, dnn::dtype::Float32()), b({2, 3}, dnn::dtype::Float32()),
            d({2, 3}, dnn::dtype::Float32());
    // Two neighbouring axes merge when the outer stride equals the inner stride times the inner
    // size. Broadcast to (2, 3), a has strides (0, 0) and 0 = 0 * 3; b has (3, 1) and 3 = 1 * 3.
    // Both become one axis of 6, with strides 0 and 1.
    auto args = dnn::make_elemwise_op_param_binary(&opr, dnn::elemwise_layout_check,
                                                   TensorNDArray{a.ref(), b.ref()}, d.ref());
    EXPECT_EQ(args.size, 6u);
    EXPECT_EQ(args.max_ndim, 1);
    EXPECT_EQ(args.param[0].layout.ndim, 1u);
    EXPECT_EQ(args.param[0].layout.stride[0], 0);
    EXPECT_EQ(args.param[1].layout.ndim, 1u);
    EXPECT_EQ(args.param[1].layout.stride[0], 1);

    // Broadcast to (2, 3), this operand has strides (1, 0). Since 1 is not 0 * 3 the axes cannot
    // merge, so the record keeps two dimensions although b still collapses to one.
    Tensor c({2, 1}, dnn::dtype::Float32());
    args = dnn::make_elemwise_op_param_binary(&opr, dnn::elemwise_layout_check,
                                              TensorNDArray{b.ref(), c.ref()}, d.ref());
    EXPECT_EQ(args.max_ndim, 2);
    EXPECT_EQ(args.param[1].layout.stride[0], 1);
    EXPECT_EQ(args.param[1].layout.stride[1], 0);

    Tensor e({0, 3}, dnn::dtype::Float32()), de({0, 3}, dnn::dtype::Float32());
    std::string empty_err = error_of([&] {
        dnn::make_elemwise_op_param_binary(&opr, dnn::elemwise_layout_check,
                                           TensorNDArray{e.ref(), e.ref()}, de.ref());
    });
    // an empty destination is not contiguous: the layout check refuses it
    EXPECT_NE(empty_err.find("dst.is_contiguous()"), std::string::npos) << empty_err;
    // Filling the record by hand skips the layout check above and reaches the record's own refusal
    // of an empty operand.
    ElemwiseKernelArgs<1> raw;
    raw.param[0] = e.ref();
    EXPECT_NE(error_of([&] { raw.init(); }).find("size > 0 && max_ndim > 0"), std::string::npos);
    // init works once per record: it expects size and max_ndim still unset, and the first call
    // sets both.
    ElemwiseKernelArgs<1> twice;
    twice.param[0] = b.ref();
    twice.init();
    EXPECT_NE(error_of([&] { twice.init(); }).find("!size && max_ndim == -1"), std::string::npos);
    // The helper compares the number of sources with its arity, so two sources for the unary form
    // fail.
    EXPECT_NE(error_of([&] {
                  dnn::make_elemwise_op_param_unary(&opr, dnn::elemwise_layout_check,
                                                    TensorNDArray{b.ref(), b.ref()}, d.ref());
              }).find("src.size() == static_cast<size_t>(arity)"),
              std::string::npos);
}

// The collapse merges axes by multiplying their sizes; a shape whose element
// count overflows must fail, not become a smaller count, and no kernel runs.
TEST(ElemwiseKernelArgs, ElementCountOverflowFails) {
    size_t big = size_t(1) << 62;
    // strides of a dense (2^62, 5) layout; 5 * 2^62 wraps to 2^62
    TensorLayout huge(TensorShape{big, 5}, {5, 1}, dnn::dtype::Float32());
    // One real float stands behind a layout that claims 5 * 2^62 elements, so the failure has to
    // come before any kernel walks the operand.
    float x = 0;
    ElemwiseKernelArgs<1> raw;
    raw.param[0] = TensorRef(&x, huge);
    std::string err = error_of([&] { raw.init(); });
    EXPECT_NE(err.find("multiply overflow"), std::string::npos) << err << " size " << raw.size;

    ElemwiseImpl opr(handle());
    for (Mode m : {Mode::MUL, Mode::ADD, Mode::FUSE_MUL_ADD3}) {
        opr.param().mode = m;
        // The parentheses select the count constructor: the same reference repeated once per
        // operand of the mode.
        TensorNDArray src(dnn::Elemwise::ModeTrait::from_mode(m).arity, TensorRef(&x, huge));
        // such a layout is not contiguous either, so exec refuses it before the records
        err = error_of([&] { opr.exec(src, TensorRef(&x, huge)); });
        EXPECT_NE(err.find("is_contiguous()"), std::string::npos) << err;
        EXPECT_EQ(x, 0.0f);
    }
}

TEST(ElemwiseKernelArgs, DetectChannelBroadcast) {
    struct Row {
        TensorLayout l;
        bool ok;
        size_t x, y, z;
    };
    // x is the leading repeat, y the channels and z the elements per channel; a two-axis layout
    // reports x = 1. The channel axis must have stride 1 and its neighbours stride 0. So (0, 2, 0)
    // is refused for skipping elements, and (0, 1) over (5, 12) because the operand varies along
    // the last axis.
    const Row rows[] = {
            {layout({5, 12}, {1, 0}), true, 1, 5, 12},
            {layout({4, 5, 12}, {0, 1, 0}), true, 4, 5, 12},
            {layout({60}, {1}), false, 0, 0, 0},
            {layout({4, 5, 12}, {0, 2, 0}), false, 0, 0, 0},
            {layout({5, 12}, {0, 1}), false, 0, 0, 0},
    };
    for (const Row& r : rows) {
        ChannelBroadcastExtents e;
        ASSERT_EQ(dnn::detect_channel_broadcast(r.l, e), r.ok) << r.l.to_string();
        // The extents are compared only after a match; a refusal makes no promise about e.
        if (!r.ok) continue;
        EXPECT_EQ(e.x, r.x);
        EXPECT_EQ(e.y, r.y);
        EXPECT_EQ(e.z, r.z);
    }
}

TEST(ElemwiseKernelArgs, DetectChannelBroadcastImage2D) {
    // The two formats differ only in the first argument, the align axis, so the last refusal with
    // the second one can be put down to that axis.
    dnn::TensorFormat fmt = dnn::Image2DPack4TensorFormat::make(1, 4, 0);
    dnn::TensorFormat other = dnn::Image2DPack4TensorFormat::make(2, 4, 0);
    auto img = [](dnn::TensorFormat f, std::initializer_list<size_t> shape,
                  std::initializer_list<ptrdiff_t> stride) {
        TensorLayout l(TensorShape(shape), stride, dnn::dtype::Float32());
        // The format is assigned after construction, so the hand-written strides stay exactly as
        // given.
        l.format = f;
        return l;
    };
    ChannelBroadcastExtents e;
    // four axes: (stride 0 or size 1), 4, 0, 1
    ASSERT_TRUE(dnn::detect_channel_broadcast(img(fmt, {3, 2, 5, 4}, {0, 4, 0, 1}), e));
    // x and y are reported as 1 although the leading sizes are 3 and 2; only the repeated third
    // axis, 5, shows up, as z.
    EXPECT_EQ(e.x, 1u);
    EXPECT_EQ(e.y, 1u);
    EXPECT_EQ(e.z, 5u);
    // A leading axis of size 1 is never stepped along, so its stride of 32 does not prevent the
    // match.
    ASSERT_TRUE(dnn::detect_channel_broadcast(img(fmt, {1, 2, 5, 4}, {32, 4, 0, 1}), e));
    EXPECT_EQ(e.z, 5u);
    // three axes: (stride 0 or size 1), 0, then 4 with stride 1
    ASSERT_TRUE(dnn::detect_channel_broadcast(img(fmt, {3, 6, 4}, {0, 0, 1}), e));
    EXPECT_EQ(e.z, 6u);
    // Stride 4 on the middle axis means the operand moves along it, so nothing is broadcast there.
    EXPECT_FALSE(dnn::detect_channel_broadcast(img(fmt, {3, 6, 4}, {24, 4, 1}), e));
    // another align axis never matches
    EXPECT_FALSE(dnn::detect_channel_broadcast(img(other, {3, 2, 5, 4}, {0, 4, 0, 1}), e));
    // an invalid image layout fails its format's check
    EXPECT_NE(error_of([&] { dnn::detect_channel_broadcast(img(fmt, {3, 6, 3}, {0, 0, 1}), e); }),
              "");
}

// ---- against the committed numpy table ----

template <typename Fill>
std::vector<uint32_t> run_table(Mode mode, size_t arity, DTypeEnum dt, Fill fill, bool generic) {
    // Runs one mode over one-axis operands of kN elements and returns the raw bits of each result,
    // so callers can compare exactly.
    ElemwiseImpl opr(handle());
    opr.param().mode = mode;
    DType dtype = dtype_of(dt);
    std::vector<Tensor> src;
    for (size_t k = 0; k < arity; ++k) {
        src.emplace_back(TensorShape{tbl::kN}, dtype);
        for (size_t i = 0; i < tbl::kN; ++i) set(src.back(), i, fill(k, i));
    }
    Tensor d({tbl::kN}, dtype);
    TensorNDArray refs;
    // References are taken only once src has stopped growing, because growth moves the Tensors and
    // an earlier reference could be left dangling.
    for (Tensor& t : src) refs.push_back(t.ref());
    // exec_generic goes straight to the generic kernels; exec first looks for a fast one. The flag
    // lets the same inputs test both routes.
    if (generic) {
        opr.exec_generic(refs, d.ref());
    } else {
        opr.exec(refs, d.ref());
    }
    std::vector<uint32_t> out;
    for (size_t i = 0; i < tbl::kN; ++i) {
        // Cleared first because a 16-bit type fills only two of the four bytes. On a little-endian
        // host these are the low ones, so a half 1.0 reads as 0x3c00.
        uint32_t u = 0;
        std::memcpy(&u, d.bytes.data() + i * dtype.size(), dtype.size());
        out.push_back(u);
    }
    return out;
}

// Widening a float to double is exact, so no rounding happens before the value is stored in the
// tensor's own type.
double table_input(const uint32_t* col, size_t i) { return f32(col[i]); }

TEST(FallbackElemwise, Float32AgainstNumpy) {
    const uint32_t* in[4] = {tbl::kA, tbl::kB, tbl::kC, tbl::kD};
    auto fill = [&](size_t k, size_t i) { return table_input(in[k], i); };
    struct Row {
        Mode mode;
        size_t arity;
        bool generic;
        const uint32_t* want;
    };
    // MUL appears twice because both routes must give the same bits. ADD goes through exec_generic
    // because exec refuses dense operands of equal shape for it, as
    // SpecifiedNotBuiltAndBadModeCases checks.
    const Row rows[] = {
            {Mode::ADD, 2, true, tbl::kAdd},       {Mode::SUB, 2, true, tbl::kSub},
            {Mode::MUL, 2, true, tbl::kMul},       {Mode::MUL, 2, false, tbl::kMul},
            {Mode::TRUE_DIV, 2, true, tbl::kDiv},  {Mode::FUSE_MUL_ADD3, 3, false, tbl::kFma3},
            {Mode::FUSE_MUL_ADD4, 4, false, tbl::kFma4},
    };
    for (const Row& r : rows) {
        // The comparison is on bit patterns, so a zero of the wrong sign or an error in the last
        // place fails.
        auto got = run_table(r.mode, r.arity, DTypeEnum::Float32, fill, r.generic);
        for (size_t i = 0; i < tbl::kN; ++i)
            ASSERT_EQ(got[i], r.want[i]) << dnn::Elemwise::ModeTrait::from_mode(r.mode).name
                                         << " element " << i;
    }
}

TEST(FallbackElemwise, HalfAndBFloat16AgainstExactRounding) {
    // These are the same float32 columns as above, narrowed when stored, so the expected half
    // results depend on that narrowing as well as on the arithmetic.
    const uint32_t* in[3] = {tbl::kA, tbl::kB, tbl::kC};
    auto fill = [&](size_t k, size_t i) { return table_input(in[k], i); };
    auto add = run_table(Mode::ADD, 2, DTypeEnum::Float16, fill, true);
    auto mul = run_table(Mode::MUL, 2, DTypeEnum::Float16, fill, true);
    auto fma = run_table(Mode::FUSE_MUL_ADD3, 3, DTypeEnum::Float16, fill, false);
    // BFloat16 has input columns of its own, and its expected tables belong to those.
    const uint32_t* bin[2] = {tbl::kS, tbl::kT};
    auto bfill = [&](size_t k, size_t i) { return table_input(bin[k], i); };
    auto badd = run_table(Mode::ADD, 2, DTypeEnum::BFloat16, bfill, true);
    auto bmul = run_table(Mode::MUL, 2, DTypeEnum::BFloat16, bfill, true);
    for (size_t i = 0; i < tbl::kN; ++i) {
        EXPECT_EQ(add[i], tbl::kHalfAdd[i]) << i;
        EXPECT_EQ(mul[i], tbl::kHalfMul[i]) << i;
        EXPECT_EQ(fma[i], tbl::kHalfFma3[i]) << i;
        EXPECT_EQ(badd[i], tbl::kBf16Add[i]) << i;
        EXPECT_EQ(bmul[i], tbl::kBf16Mul[i]) << i;
    }
}

// ---- the fast and generic kernels over shapes crossing every tail ----

const size_t kLengths[] = {1, 7, 8, 9, 16, 31, 32, 33, 45, 64, 77};

TEST(FallbackElemwise, Float32FastPaths) {
    ElemwiseImpl opr(handle());
    // The lengths sit on and beside 8 and 32, and some mix remainders: 45 = 32 + 8 + 5, so a loop
    // stepping by 32 and then by 8 would still have 5 elements over.
    for (size_t c : kLengths) {
        for (size_t r : {size_t(1), size_t(3)}) {
            // The row and vector forms need both axes longer than 1. With c = 1 the shapes (3, 1)
            // and (3, 1) are simply equal, and dense ADD of equal shapes is not built.
            bool two_axes = r > 1 && c > 1;
            // one axis each
            EXPECT_EQ(run_checked(opr, Mode::MUL, DTypeEnum::Float32, {{r, c}, {r, c}}), "");
            EXPECT_EQ(run_checked(opr, Mode::MUL, DTypeEnum::Float32, {{r, c}, {1}}), "");
            EXPECT_EQ(run_checked(opr, Mode::FUSE_ADD_SIGMOID, DTypeEnum::Float32,
                                  {{r, c}, {r, c}}),
                      "");
            EXPECT_EQ(run_checked(opr, Mode::CEIL, DTypeEnum::Float32, {{r, c}}), "");
            EXPECT_EQ(run_checked(opr, Mode::NEGATE, DTypeEnum::Float32, {{r, c}}), "");
            if (!two_axes) continue;
            // vector with matrix: the per-row operand second collapses to
            // (r, c) strides (1, 0), the dense one to one axis
            for (Mode m : {Mode::ADD, Mode::MUL, Mode::SUB}) {
                EXPECT_EQ(run_checked(opr, m, DTypeEnum::Float32, {{r, c}, {r, 1}}), "");
                EXPECT_EQ(run_checked(opr, m, DTypeEnum::Float32, {{r, c}, {1, c}}), "");
            }
            // Here the per-row operand comes first. FUSE_ADD_RELU is tried in this order only,
            // because with the dense operand first it is not built.
            for (Mode m : {Mode::ADD, Mode::MUL, Mode::FUSE_ADD_RELU})
                EXPECT_EQ(run_checked(opr, m, DTypeEnum::Float32, {{r, 1}, {r, c}}), "");
        }
    }
    // generic fall-through: both operands two-dimensional
    EXPECT_EQ(run_checked(opr, Mode::ADD, DTypeEnum::Float32, {{3, 1, 5}, {1, 4, 5}}), "");
    // Neither operand reduces to one axis: over the (3, 4, 5) result their strides are (5, 0, 1)
    // and (0, 5, 1), and only the last two axes of the second merge.
    EXPECT_EQ(run_checked(opr, Mode::TRUE_DIV, DTypeEnum::Float32, {{3, 1, 5}, {1, 4, 5}}), "");
}

TEST(FallbackElemwise, FusedMultiplyAddForms) {
    ElemwiseImpl opr(handle());
    // Unlike a plain integer ADD or MUL, which exec refuses for a contiguous destination, the
    // fused modes must compute through exec for the integer types too.
    for (DTypeEnum dt : {DTypeEnum::Float32, DTypeEnum::Float16, DTypeEnum::BFloat16,
                         DTypeEnum::Int32, DTypeEnum::Int16, DTypeEnum::Int8, DTypeEnum::Uint8}) {
        for (size_t n : kLengths) {
            // full addend, single-value addend, addend shaped like the second factor
            EXPECT_EQ(run_checked(opr, Mode::FUSE_MUL_ADD3, dt, {{2, n}, {2, n}, {2, n}}), "");
            EXPECT_EQ(run_checked(opr, Mode::FUSE_MUL_ADD3, dt, {{2, n}, {1, n}, {1}}), "");
            EXPECT_EQ(run_checked(opr, Mode::FUSE_MUL_ADD3, dt, {{2, n}, {2, 1}, {2, 1}}), "");
            // The mode computes p0 * p1 + p2 * p3. In this pairing operands 0 and 2 share a
            // layout, and so do 1 and 3.
            EXPECT_EQ(run_checked(opr, Mode::FUSE_MUL_ADD4, dt,
                                  {{2, n}, {2, 1}, {2, n}, {2, 1}}),
                      "");
            // The crossed pairing: operand 0 is laid out like operand 3, and operand 1 like
            // operand 2.
            EXPECT_EQ(run_checked(opr, Mode::FUSE_MUL_ADD4, dt,
                                  {{2, 1}, {2, n}, {2, n}, {2, 1}}),
                      "");
        }
    }
    // a full addend that matches neither factor
    std::string err = run_checked(opr, Mode::FUSE_MUL_ADD3, DTypeEnum::Float32,
                                  {{2, 3}, {2, 1}, {1, 3}});
    // The addend (1, 3) repeats over rows, while the factors are dense and per-row. The error must
    // quote the failed condition and also print the offending layout.
    EXPECT_NE(err.find("param[2].layout.eq_layout(param[1].layout)"), std::string::npos) << err;
    EXPECT_NE(err.find("param[2].layout is "), std::string::npos) << err;
    err = run_checked(opr, Mode::FUSE_MUL_ADD4, DTypeEnum::Float32,
                      {{2, 3}, {2, 1}, {1, 3}, {2, 1}});
    // Operand 0, (2, 3), is laid out like neither operand 2, (1, 3), nor operand 3, (2, 1), so
    // neither pairing applies.
    EXPECT_NE(err.find("param[0].layout.eq_layout(param[2].layout)"), std::string::npos) << err;
}

TEST(FallbackElemwise, IntegerGenericKernelsWrap) {
    ElemwiseImpl opr(handle());
    struct Row {
        Mode mode;
        DTypeEnum dt;
        double a, b, want;
    };
    // Results are reduced modulo 2^bits: 100 + 100 = 200 - 256 = -56, 0 - 1 = 255 in eight
    // unsigned bits, 300 * 300 = 90000 - 65536 = 24464, and 65536 * 65536 = 2^32 leaves 0. Doubles
    // hold all of these exactly.
    const Row rows[] = {
            {Mode::ADD, DTypeEnum::Int8, 100, 100, -56},
            {Mode::SUB, DTypeEnum::Uint8, 0, 1, 255},
            {Mode::MUL, DTypeEnum::Int16, 300, 300, 24464},
            {Mode::MUL, DTypeEnum::Int32, 65536, 65536, 0},
            {Mode::ADD, DTypeEnum::Int32, 2147483647, 1, -2147483648.0},
    };
    for (const Row& r : rows) {
        Tensor a({1}, dtype_of(r.dt)), b({1}, dtype_of(r.dt)), d({1}, dtype_of(r.dt));
        set(a, 0, r.a);
        set(b, 0, r.b);
        opr.param().mode = r.mode;
        // Called directly because exec never reaches the integer kernels for these operands, as
        // the check below shows.
        opr.exec_generic({a.ref(), b.ref()}, d.ref());
        EXPECT_EQ(get(d, 0), r.want) << dtype_of(r.dt).name();
        // through exec the contiguous integer destination is decided first
        Tensor d2({1}, dtype_of(r.dt));
        // Uses the fresh d2, since d already holds a result and could not show that nothing was
        // written.
        EXPECT_TRUE(is_not_built(error_of([&] { opr.exec({a.ref(), b.ref()}, d2.ref()); })));
        EXPECT_TRUE(untouched(d2));
    }
    // a non-contiguous destination takes the generic path, whose layout
    // check refuses it before anything is written
    for (DTypeEnum dt : {DTypeEnum::Int32, DTypeEnum::Float16}) {
        // Rows of 5 elements at stride 8 leave gaps of 3, which makes the destination
        // non-contiguous.
        Tensor a({3, 5}, dtype_of(dt)), d({3, 5}, {8, 1}, dtype_of(dt));
        opr.param().mode = Mode::MUL;
        std::string err = error_of([&] { opr.exec({a.ref(), a.ref()}, d.ref()); });
        EXPECT_NE(err.find("dtype == dst.dtype && dst.is_contiguous()"), std::string::npos) << err;
        EXPECT_TRUE(untouched(d));
    }
}

TEST(FallbackElemwise, EdgeValues) {
    ElemwiseImpl opr(handle());
    // Evaluates one mode on single-element operands through the generic kernels and returns the
    // result as a double.
    auto one = [&](Mode m, DTypeEnum dt, std::vector<double> in) {
        std::vector<Tensor> src;
        TensorNDArray refs;
        for (double v : in) {
            src.emplace_back(TensorShape{1}, dtype_of(dt));
            set(src.back(), 0, v);
        }
        for (Tensor& t : src) refs.push_back(t.ref());
        Tensor d({1}, dtype_of(dt));
        opr.param().mode = m;
        opr.exec_generic(refs, d.ref());
        return get(d, 0);
    };
    // Half precision has steps of 2^-10 above 1, so 1 + 2^-11 is an exact tie. The expected result
    // is the upper neighbour, not the even one, which would be 1.
    EXPECT_EQ(one(Mode::ADD, DTypeEnum::Float16, {1, std::ldexp(1.0, -11)}), 1 + std::ldexp(1.0, -10));
    // 65504 is the largest finite half and the spacing there is 32, so 65520 is the tie with 65536
    // and goes up to infinity.
    EXPECT_TRUE(std::isinf(one(Mode::ADD, DTypeEnum::Float16, {65504, 16})));
    // BFloat16 has steps of 2^-7 above 1, and its ties go to the even neighbour: 1 + 2^-8 falls
    // back to 1, while 1 + 3 * 2^-8 rises to 1 + 2^-6.
    EXPECT_EQ(one(Mode::ADD, DTypeEnum::BFloat16, {1, std::ldexp(1.0, -8)}), 1.0);
    EXPECT_EQ(one(Mode::ADD, DTypeEnum::BFloat16, {1, 3 * std::ldexp(1.0, -8)}),
              1 + std::ldexp(1.0, -6));
    // 2 * 3 + 4 * 5 = 26, which fixes how the four operands pair up.
    EXPECT_EQ(one(Mode::FUSE_MUL_ADD4, DTypeEnum::Float32, {2, 3, 4, 5}), 26);
    // subnormal binary16 edge: [2^-25, 2^-24) narrows to 2^-24
    EXPECT_EQ(dnn::fallback::narrow_half(std::ldexp(1.0f, -25)).bits, 1);
    // 2^-26 is a quarter of the smallest subnormal, 2^-24, and rounds to zero, whereas the tie at
    // 2^-25 above rounds up as half ties do elsewhere in this test.
    EXPECT_EQ(dnn::fallback::narrow_half(std::ldexp(1.0f, -26)).bits, 0);
    EXPECT_EQ(dnn::fallback::narrow_half(std::nanf("")).bits & 0x7c00, 0x7c00);
    EXPECT_EQ(dnn::fallback::narrow_bfloat16(std::nanf("")).bits & 0x7f80, 0x7f80);
    // With the exponent all ones, a zero mantissa would mean infinity, so a NaN has to keep at
    // least one mantissa bit.
    EXPECT_NE(dnn::fallback::narrow_bfloat16(std::nanf("")).bits & 0x7f, 0);

    // fast kernels: -0 results and the NaN sum
    Tensor a({3}, dnn::dtype::Float32()), b({3}, dnn::dtype::Float32()),
            d({3}, dnn::dtype::Float32());
    a.at<float>(0) = 0.0f;
    a.at<float>(1) = -0.5f;
    a.at<float>(2) = 2.0f;
    opr.param().mode = Mode::NEGATE;
    opr.exec({a.ref()}, d.ref());
    // Needs signbit, because -0.0f == 0.0f is true. A negation done as 0 - x would return +0 and
    // fail here.
    EXPECT_TRUE(std::signbit(d.at<float>(0)));
    opr.param().mode = Mode::CEIL;
    opr.exec({a.ref()}, d.ref());
    // The ceiling of -0.5 is zero with the sign of its input, so both the value and the sign are
    // checked.
    EXPECT_TRUE(std::signbit(d.at<float>(1)) && d.at<float>(1) == 0.0f);
    // FUSE_ADD_RELU matrix with vector: NaN + 1 -> 0, -2 + 1 -> 0, 2 + 1 -> 3
    Tensor m({3, 1}, dnn::dtype::Float32()), v({3, 2}, dnn::dtype::Float32()),
            o({3, 2}, dnn::dtype::Float32());
    const float mv[3] = {std::nanf(""), -2.0f, 2.0f};
    for (size_t i = 0; i < 3; ++i) {
        m.at<float>(i) = mv[i];
        // Both columns of each row get 1, so the sum depends on the per-row operand m alone.
        v.at<float>(2 * i) = v.at<float>(2 * i + 1) = 1.0f;
    }
    opr.param().mode = Mode::FUSE_ADD_RELU;
    opr.exec({m.ref(), v.ref()}, o.ref());
    // Index 2 * i is the first element of row i, so 0, 2 and 4 cover the three per-row inputs. The
    // NaN row must give 0, which a relu that passes NaN through would not.
    EXPECT_EQ(o.at<float>(0), 0.0f);
    EXPECT_EQ(o.at<float>(2), 0.0f);
    EXPECT_EQ(o.at<float>(4), 3.0f);
}

// Every mode, dtype and operand form: it computes what the reference says,
// or fails with one of the specified errors before writing anything.
TEST(FallbackElemwise, EveryCombinationComputesOrFailsCleanly) {
    ElemwiseImpl opr(handle());
    const DTypeEnum dts[] = {DTypeEnum::Float32, DTypeEnum::Float16, DTypeEnum::BFloat16,
                             DTypeEnum::Int32,   DTypeEnum::Int16,   DTypeEnum::Int8,
                             DTypeEnum::Uint8,   DTypeEnum::Bool};
    // dense, single value second, per-channel (batch 1 and 2), row vector
    const std::vector<std::vector<TensorShape>> forms2 = {
            {{2, 3, 5}, {2, 3, 5}}, {{2, 3, 5}, {1}},       {{1, 3, 5}, {1, 3, 1}},
            {{2, 3, 5}, {1, 3, 1}}, {{1, 3, 1}, {1, 3, 5}}, {{2, 3, 5}, {5}}};
    std::map<std::string, int> outcomes;
    // Runs up to NR_MODES, so a mode added to the enum is covered without touching this test.
    for (uint32_t mv = 0; mv < dnn::param::Elemwise::NR_MODES; ++mv) {
        Mode m = static_cast<Mode>(mv);
        uint32_t arity = dnn::Elemwise::ModeTrait::from_mode(m).arity;
        for (DTypeEnum dt : dts) {
            std::vector<std::vector<TensorShape>> forms;
            if (arity == 2) {
                forms = forms2;
            } else {
                // Other arities get one dense form. Three-operand modes also get a single-value
                // last operand, which for FUSE_MUL_ADD3 is the addend.
                forms = {std::vector<TensorShape>(arity, TensorShape{2, 3, 5})};
                if (arity == 3) {
                    auto f = forms[0];
                    f[arity - 1] = {1};
                    forms.push_back(f);
                }
            }
            for (const auto& shapes : forms) {
                std::string err = run_checked(opr, m, dt, shapes);
                // The first matching test names the outcome. Any text outside the known errors
                // becomes "other" and fails below with the mode and dtype.
                std::string kind = err.empty()             ? "computes"
                                   : is_not_built(err)     ? "not built"
                                   : err == "bad mode"     ? "bad mode"
                                   : err == "bad dtype"    ? "bad dtype"
                                   : err.find("unsupport mode") != std::string::npos
                                           ? "mode refuses dtype"
                                           : "other: " + err;
                // rfind with position 0 looks at the start of the string only, so it finds "other"
                // only as a prefix.
                EXPECT_EQ(kind.rfind("other", 0), std::string::npos)
                        << dnn::Elemwise::ModeTrait::from_mode(m).name << " "
                        << dtype_of(dt).name() << ": " << err;
                ++outcomes[kind];
            }
        }
    }
    // Without these two counts the test would also pass if every combination were refused, or if
    // none were reported as not built.
    EXPECT_GT(outcomes["computes"], 0);
    EXPECT_GT(outcomes["not built"], 0);
}

TEST(FallbackElemwise, SpecifiedNotBuiltAndBadModeCases) {
    ElemwiseImpl opr(handle());
    // dense equal-shape ADD has no portable one-axis kernel, MUL has
    EXPECT_TRUE(is_not_built(run_checked(opr, Mode::ADD, DTypeEnum::Float32, {{6}, {6}})));
    EXPECT_EQ(run_checked(opr, Mode::MUL, DTypeEnum::Float32, {{6}, {6}}), "");
    // FUSE_ADD_RELU with the vector first is not built
    EXPECT_TRUE(is_not_built(
            run_checked(opr, Mode::FUSE_ADD_RELU, DTypeEnum::Float32, {{2, 3}, {2, 1}})));
    // per-channel with batches above 1 (Bcast101) is not built
    EXPECT_TRUE(is_not_built(
            run_checked(opr, Mode::ADD, DTypeEnum::Float32, {{2, 3, 5}, {1, 3, 1}})));
    // A mode that does not exist for the operand's type is reported as a bad mode, which is kept
    // distinct from a valid combination without a kernel.
    EXPECT_EQ(run_checked(opr, Mode::SHL, DTypeEnum::Float32, {{6}, {6}}), "bad mode");
    EXPECT_EQ(run_checked(opr, Mode::NOT, DTypeEnum::Int8, {{6}}), "bad mode");
    EXPECT_TRUE(is_not_built(run_checked(opr, Mode::RELU, DTypeEnum::Float32, {{6}})));
    EXPECT_TRUE(is_not_built(run_checked(opr, Mode::CEIL, DTypeEnum::Float16, {{6}})));
    EXPECT_TRUE(is_not_built(run_checked(opr, Mode::COND_LEQ_MOV, DTypeEnum::Int8,
                                         {{6}, {6}, {6}})));
    // CEIL on a source that does not collapse to one axis: generic, not built
    Tensor s({2, 3}, {4, 1}, dnn::dtype::Float32()), sd({2, 3}, dnn::dtype::Float32());
    // Strides (4, 1) over (2, 3) cannot merge, since 4 is not 3 * 1, so the source stays
    // two-dimensional and misses the one-axis CEIL kernel.
    opr.param().mode = Mode::CEIL;
    EXPECT_TRUE(is_not_built(error_of([&] { opr.exec({s.ref()}, sd.ref()); })));
    EXPECT_TRUE(untouched(sd));
    // four sources for a two-source mode
    Tensor a({2}, dnn::dtype::Float32()), d({2}, dnn::dtype::Float32());
    opr.param().mode = Mode::ADD;
    // exec_generic is called directly so that its own check of the operand count answers, with
    // four sources where ADD takes two.
    EXPECT_EQ(error_of([&] {
                  opr.exec_generic({a.ref(), a.ref(), a.ref(), a.ref()}, d.ref());
              }),
              "bad size of input tensors");
}

// An image2d destination whose rows are padded to the row pitch is
// contiguous for its format but not dense: it is computed at the right
// places or refused, never written densely.
TEST(FallbackElemwise, PaddedImage2DDestinationIsNeverWrittenDensely) {
    dnn::TensorFormat fmt = dnn::Image2DPack4TensorFormat::make(1, 64, 0);
    TensorLayout l(TensorShape{2, 2, 1, 4}, dnn::dtype::Float32());
    l.format = fmt;
    // Has to follow the format assignment, because the format decides the row padding that goes
    // into the strides.
    l.init_contiguous_stride();
    ASSERT_TRUE(l.is_contiguous());
    // A row holds 2 * 1 * 4 = 8 floats, or 32 bytes, and is padded to 64 bytes, which is 16
    // floats. The two rows therefore need the 32-element buffers used below.
    ASSERT_EQ(l.stride[0], 16);  // 8 elements per row, pitch 16
    struct Row {
        Mode mode;
        size_t arity;
    };
    for (const Row& r : {Row{Mode::ADD, 2}, Row{Mode::MUL, 2}, Row{Mode::FUSE_MUL_ADD3, 3},
                         Row{Mode::FUSE_MUL_ADD4, 4}}) {
        std::vector<std::vector<float>> in(r.arity, std::vector<float>(32, 2.0f));
        // The first operand holds its own buffer index, padding included, so a result computed
        // from the wrong position shows up as a wrong value.
        for (size_t i = 0; i < 32; ++i) in[0][i] = float(i);
        std::vector<float> out(32, -1.0f);
        ElemwiseImpl opr(handle());
        opr.param().mode = r.mode;
        TensorNDArray refs;
        for (auto& v : in) refs.push_back(TensorRef(v.data(), l));
        const char* name = dnn::Elemwise::ModeTrait::from_mode(r.mode).name;
        for (bool generic : {false, true}) {
            // Reset for each route so that results from exec cannot pass for those of
            // exec_generic. The correct results here are all 0 or more, so -1 marks an unwritten
            // slot.
            std::fill(out.begin(), out.end(), -1.0f);
            std::string err = error_of([&] {
                if (generic) opr.exec_generic(refs, TensorRef(out.data(), l));
                else opr.exec(refs, TensorRef(out.data(), l));
            });
            // A refusal is accepted only as "not built" and with the whole buffer left alone,
            // padding included.
            if (!err.empty()) {
                EXPECT_TRUE(is_not_built(err)) << name << ": " << err;
                for (float v : out) EXPECT_EQ(v, -1.0f) << name;
                continue;
            }
            for (size_t e = 0; e < 16; ++e) {
                // Maps a logical element to its buffer slot: e = 9 is element 1 of row 1, so 9 / 8
                // * 16 + 1 = 17.
                size_t off = e / 8 * 16 + e % 8;
                float x = float(off);
                // The other operands are all 2. At slot 17 ADD gives 19, MUL 34, FUSE_MUL_ADD3 36
                // and FUSE_MUL_ADD4 17 * 2 + 2 * 2 = 38.
                float want = r.mode == Mode::ADD ? x + 2 : r.mode == Mode::MUL ? x * 2 : x * 2 + 2;
                if (r.mode == Mode::FUSE_MUL_ADD4) want = x * 2 + 4;
                EXPECT_EQ(out[off], want) << name << " element " << e;
                // Slots off + 8 run over 8 to 15 and 24 to 31, which is all the padding of both
                // rows. A dense write of 16 elements would overwrite the first of these ranges.
                EXPECT_EQ(out[off + 8], -1.0f) << name << " padding after element " << e;
            }
        }
    }
}

}  // namespace
