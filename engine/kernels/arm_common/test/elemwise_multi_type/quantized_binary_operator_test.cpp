// NEON quantized binary modes through the operator: every form, mode and
// dtype combination against the models (with the dispatcher's exchange of
// the commutative operands) and within one code of the portable kernels;
// both orders of the commutative modes; the worked values; the QuantizedS32
// NCHW44 ADD as the portable kernel computes it; the single value read when
// the task runs; the checks of the dispatcher.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dnn/dispatcher.h"
#include "elemwise_multi_type/binary_cases.h"
#include "fallback/nchw44_quantized_add.h"
#include "support/elemwise_tester.h"

namespace {

using namespace qbin;
using dnn::TensorShape;
using elemwise_test::error_of;
using elemwise_test::handle;
using elemwise_test::Tensor;
using elemwise_test::untouched;
using Neon = dnn::arm_common::ElemwiseMultiTypeImpl;
using Portable = dnn::fallback::ElemwiseMultiTypeImpl;

// The operands of one operator call with their codes.
struct Call {
    Addressing ad;
    // Entries 0 and 1 of t.q type the two operands, entry 2 the destination.
    Types t;
    std::vector<Tensor> src;
    // The codes written at construction, widened to int64_t. model() and zero_by_zero() read these
    // and not the tensors, so a test that swaps or rewrites src can no longer use those two.
    std::vector<int64_t> code[2];

    // Draws seeded codes for both operands and writes them into tensors shaped for the form. The
    // second operand's seed is one higher, so equal dtypes still get different data. The span of
    // 500 narrows only QuantizedS32 draws to [-500, 500]; codes() still mixes in the int32
    // extremes and the zero point.
    Call(BF f, const Ext& e, const Types& types, uint32_t seed) : ad{f, e}, t(types) {
        Shapes s = shapes_of(ad);
        for (int k = 0; k < 2; ++k) {
            src.emplace_back(s.src[k], t.q[k].dtype());
            code[k] = codes(t.q[k], src[size_t(k)].elems(), seed + uint32_t(k), 500);
            for (size_t i = 0; i < code[k].size(); ++i)
                qref::write_code(t.q[k].e, src[size_t(k)].bytes.data(), i, code[k][i]);
        }
    }
    // Built from src at the time of the call, so swapping the two tensors reverses the operand
    // order of the next run, dtypes included.
    dnn::TensorNDArray refs() { return {src[0].ref(), src[1].ref()}; }
    Tensor dst() const { return Tensor(shapes_of(ad).dst, t.q[2].dtype()); }

    // The code of element i as the kernel that serves the form stores it:
    // after an exchange the vector operand is the kernel's first.
    int64_t model(EMode m, size_t i) const {
        // 8 elements for a QuantizedS32 operand, 32 for the 8-bit dtypes.
        const size_t step = binary_step(t.q[0]);
        // index() maps output element i to the operand element it reads, which for a broadcast
        // operand is shared by many i.
        int64_t a = code[0][ad.index(0, i)], b = code[1][ad.index(1, i)];
        bool in_step = ad.in_step(i, step);
        // After an exchange the types and the codes swap together and first is false. The order
        // matters even for a sum: the tail rounds its second product and fuses the first onto it,
        // so a * ra + b * rb and b * rb + a * ra can differ in the last bit and, near a half, in
        // the stored code.
        if (exchanged(ad.f, m)) return binary_code(m, t.q[1], t.q[0], t.q[2], b, a, in_step, false);
        return binary_code(m, t.q[0], t.q[1], t.q[2], a, b, in_step, ad.first());
    }
    // True where both operands hold their zero point, so that a TRUE_DIV is 0 / 0.
    bool zero_by_zero(size_t i) const {
        return code[0][ad.index(0, i)] == t.q[0].zp && code[1][ad.index(1, i)] == t.q[1].zp;
    }
};

// Runs one mode through the NEON or the portable operator on the shared handle and returns the
// error text, which is empty on success.
std::string run(MMode mode, Call& c, Tensor& out, bool neon) {
    // Generic because the two operators are unrelated types here; the mode has to be set before
    // exec.
    auto go = [&](auto& opr) {
        opr.param().mode = mode;
        return error_of([&] { opr.exec(c.refs(), out.ref()); });
    };
    if (neon) {
        Neon opr(handle());
        return go(opr);
    }
    Portable opr(handle());
    return go(opr);
}

// Two extents per form: a long one with vector steps and a tail, and a short one. For 8-bit
// operands 45 is one step of 32 and 13 left over, while 3 is tail alone. The NCHW44 extents count
// blocks of four, so 13 is 52 lanes, one step and 20 left over.
std::vector<Ext> operator_extents(BF f) {
    // Empty extents are enough here, since only the class of the form is asked for.
    Addressing ad{f, {}};
    if (ad.flat()) return {{45, 0, 0}, {3, 0, 0}};
    if (ad.nchw44()) return {{2, 3, 13}, {1, 2, 2}};
    return {{2, 3, 45}, {1, 4, 9}};
}

TEST(NeonQuantizedBinaryOperator, EveryFormModeAndDtypeCombination) {
    std::mt19937 rng(4);
    // Pairs expected to have no NEON kernel; for these the operator must give the portable result
    // byte for byte.
    const Combo others[] = {{DTypeEnum::QuantizedS8, DTypeEnum::Quantized8Asymm},
                            {DTypeEnum::Quantized8Asymm, DTypeEnum::QuantizedS8},
                            {DTypeEnum::QuantizedS32, DTypeEnum::QuantizedS32}};
    std::vector<Combo> combos(std::begin(kCombos), std::end(kCombos));
    combos.insert(combos.end(), std::begin(others), std::end(others));
    for (const Combo& co : combos) {
        const bool tabled = co.s == co.d || co.s == DTypeEnum::QuantizedS32;
        for (BF f : kForms) {
            for (EMode m : kModes) {
                // The kernel is looked up under the form that serves the call after a possible
                // exchange. The conditions in front short-circuit, so raw_kernel is not asked
                // about the pairs in others.
                const bool neon = tabled && co.d != DTypeEnum::QuantizedS32 &&
                                  bool(raw_kernel(co, served_form(f, m), m));
                for (const Ext& e : operator_extents(f)) {
                    Call c(f, e, random_types(co, m, rng), uint32_t(rng()));
                    Tensor a = c.dst(), b = c.dst();
                    ASSERT_EQ(run(multi_mode(m), c, a, true), "");
                    ASSERT_EQ(run(multi_mode(m), c, b, false), "");
                    const std::string what = std::string(form_name(f)) + " " + mode_name(m) + " " +
                                             c.t.q[0].name() + "->" + c.t.q[2].name();
                    // Without a NEON kernel both operators must agree exactly; a tolerance of one
                    // code would hide a wrongly chosen kernel.
                    if (!neon) {
                        ASSERT_EQ(a.bytes, b.bytes) << what;
                        continue;
                    }
                    for (size_t i = 0; i < c.ad.total(); ++i) {
                        int64_t got = qref::read_code(co.d, a.bytes.data(), i);
                        // The model reproduces the vector and tail arithmetic separately, so this
                        // comparison is exact.
                        ASSERT_EQ(got, c.model(m, i)) << what << " i=" << i;
                        // 0 / 0 gives a NaN, which a vector step stores as the zero point and the
                        // tail as the lower bound: 0 against -128 for QuantizedS8. That is no
                        // rounding difference, so only the model check above applies.
                        if (m == EMode::TRUE_DIV && c.zero_by_zero(i)) continue;
                        // One code of slack covers the estimated reciprocal, the polynomial
                        // exponential and the different fusing of products.
                        ASSERT_LE(std::llabs(got - qref::read_code(co.d, b.bytes.data(), i)), 1)
                                << what << " i=" << i;
                    }
                }
            }
        }
    }
}

// The exchange serves both orders with one kernel: the same codes.
TEST(NeonQuantizedBinaryOperator, CommutativeModesInBothOrders) {
    std::mt19937 rng(8);
    for (const Combo& co : kCombos) {
        for (EMode m : kModes) {
            // Swapping the operands of these two changes the result itself.
            if (m == EMode::SUB || m == EMode::TRUE_DIV) continue;
            for (BF f : {BF::VecScalar, BF::VecBcast101}) {
                if (!raw_kernel(co, f, m)) continue;
                // The first extent is the long one, so both vector steps and tail are compared.
                Call c(f, operator_extents(f)[0], random_types(co, m, rng), uint32_t(rng()));
                Tensor one = c.dst(), other = c.dst();
                ASSERT_EQ(run(multi_mode(m), c, one, true), "");
                // Swaps the tensors only. The second run then sees the broadcast operand first,
                // while dst() still depends just on the form and the destination type.
                std::swap(c.src[0], c.src[1]);
                ASSERT_EQ(run(multi_mode(m), c, other, true), "");
                EXPECT_EQ(one.bytes, other.bytes) << form_name(f) << " " << mode_name(m);
            }
        }
    }
}

// One value in every element of each operand, in a run with vector steps
// and a tail: the codes each Part fixes.
TEST(NeonQuantizedBinaryOperator, WorkedValues) {
    using qref::a8;
    using qref::s32;
    using qref::s8;
    // a and b are stored codes, not real values. step is the code expected in the vector steps and
    // tail the one expected in the remainder, kept apart because the two paths may round
    // differently.
    struct Row {
        const char* what;
        EMode mode;
        BF form;
        QType q0, q1, d;
        int64_t a, b, step, tail;
    };
    // A destination scale that puts sigmoid(0) on a half: 0.5 * 127 = 63.5. The tail rounds this
    // away from zero to 64, while the estimated reciprocal falls just short of 0.5 and the vector
    // step stores 63.
    const float r127 = 1 / 127.f;
    // The A8 relu row, traced: (20 - 100) * 0.1 = -8 and (40 - 50) * 0.2 = -2 sum to -10, relu
    // makes that 0, and 0 is stored as the zero point 33. For tanh of -88 the exponent field of
    // the vector exponential becomes 0, so the power of two is 0 and the block returns -1, stored
    // as -127.
    const Row rows[] = {
            {"sigmoid of 0, rd 127", EMode::FUSE_ADD_SIGMOID, BF::VecVec, s8(0.1f), s8(0.1f), s8(r127), 0, 0, 63, 64},
            {"sigmoid of 0, sd 0.01", EMode::FUSE_ADD_SIGMOID, BF::VecScalar, s8(0.1f), s8(0.1f), s8(0.01f), 0, 0, 50,
             50},
            {"sigmoid of 0, A8", EMode::FUSE_ADD_SIGMOID, BF::VecBcast101, a8(0.1f, 7), a8(0.2f, 9), a8(0.01f, 100), 7,
             9, 150, 150},
            {"sigmoid of 0, A8 saturated", EMode::FUSE_ADD_SIGMOID, BF::VecVec, a8(0.1f, 7), a8(0.2f, 9),
             a8(0.01f, 230), 7, 9, 255, 255},
            {"tanh of 100", EMode::FUSE_ADD_TANH, BF::VecVec, s8(1.0f), s8(1.0f), s8(r127), 50, 50, 127, 127},
            {"tanh of -100", EMode::FUSE_ADD_TANH, BF::VecBcast101x4, s8(1.0f), s8(1.0f), s8(r127), -50, -50, -127,
             -127},
            {"tanh of -88", EMode::FUSE_ADD_TANH, BF::Bcast101x4Vec, s8(1.0f), s8(1.0f), s8(r127), -44, -44, -127,
             -127},
            {"100 + 100", EMode::ADD, BF::VecVec, s8(0.5f), s8(0.5f), s8(0.5f), 100, 100, 127, 127},
            {"-100 - 100", EMode::ADD, BF::VecScalar, s8(0.5f), s8(0.5f), s8(0.5f), -100, -100, -128, -128},
            {"max of 5 and 2", EMode::MAX, BF::VecBcast101, s8(0.5f), s8(0.1f), s8(1.0f), 10, 20, 5, 5},
            {"min of 5 and 2", EMode::MIN, BF::Bcast101x4Vec, s8(0.5f), s8(0.1f), s8(1.0f), 10, 20, 2, 2},
            {"10 / 0", EMode::TRUE_DIV, BF::VecVec, s8(1.0f), s8(1.0f), s8(1.0f), 10, 0, 127, 127},
            {"-10 / 0", EMode::TRUE_DIV, BF::VecBcast101x4, s8(1.0f), s8(1.0f), s8(1.0f), -10, 0, -128, -128},
            // a zero point whose product with the scale is not exact
            {"A8 1 / 0", EMode::TRUE_DIV, BF::VecVec, a8(0.1f, 0), a8(0.1f, 3), a8(0.5f, 40), 10, 3, 255, 255},
            {"A8 -1 / 0", EMode::TRUE_DIV, BF::Bcast101Vec, a8(0.1f, 20), a8(0.1f, 3), a8(0.5f, 40), 10, 3, 0, 0},
            {"A8 1 / 0 scalar", EMode::TRUE_DIV, BF::VecScalar, a8(0.1f, 0), a8(0.1f, 3), a8(0.5f, 40), 10, 3, 255,
             255},
            {"0 / 0", EMode::TRUE_DIV, BF::VecVec, s8(1.0f), s8(1.0f), s8(1.0f), 0, 0, 0, -128},
            {"A8 0 / 0", EMode::TRUE_DIV, BF::VecBcast101, a8(0.1f, 9), a8(0.1f, 3), a8(0.5f, 77), 9, 3, 77, 0},
            {"scalar 10 - 3", EMode::SUB, BF::ScalarVec, s8(1.0f), s8(1.0f), s8(1.0f), 10, 3, 7, 7},
            {"scalar 10 / 0", EMode::TRUE_DIV, BF::ScalarVec, s8(1.0f), s8(1.0f), s8(1.0f), 10, 0, 127, 127},
            {"channel 10 - 3", EMode::SUB, BF::Bcast101Vec, s8(1.0f), s8(1.0f), s8(1.0f), 10, 3, 7, 7},
            {"channel 10 / 4", EMode::TRUE_DIV, BF::Bcast101Vec, s8(1.0f), s8(1.0f), s8(1.0f), 10, 4, 3, 3},
            {"block 10 - 4", EMode::SUB, BF::VecBcast101x4, a8(1.0f, 0), a8(1.0f, 0), a8(1.0f, 0), 10, 4, 6, 6},
            {"block first 10 - 4", EMode::SUB, BF::Bcast101x4Vec, s8(1.0f), s8(1.0f), s8(1.0f), 10, 4, 6, 6},
            {"block first 10 / 4", EMode::TRUE_DIV, BF::Bcast101x4Vec, a8(1.0f, 0), a8(1.0f, 0), a8(1.0f, 0), 10, 4, 3,
             3},
            {"A8 times its zero point", EMode::MUL, BF::VecScalar, a8(0.3f, 17), a8(0.7f, 201), a8(0.05f, 99), 250,
             201, 99, 99},
            {"A8 128 + 128", EMode::ADD, BF::VecVec, a8(0.5f, 128), a8(0.5f, 128), a8(0.5f, 128), 128, 128, 128, 128},
            {"A8 255 + 255", EMode::ADD, BF::VecVec, a8(0.5f, 128), a8(0.5f, 128), a8(0.5f, 128), 255, 255, 255, 255},
            {"A8 0 + 0", EMode::ADD, BF::VecVec, a8(0.5f, 128), a8(0.5f, 128), a8(0.5f, 128), 0, 0, 0, 0},
            {"1 + 0 at 1000 sd", EMode::ADD, BF::VecVec, s8(1.0f), s8(1.0f), s8(0.001f), 1, 0, 127, 127},
            {"-1 + 0 at 1000 sd", EMode::ADD, BF::VecVec, s8(1.0f), s8(1.0f), s8(0.001f), -1, 0, -128, -128},
            {"A8 relu of a negative sum", EMode::FUSE_ADD_RELU, BF::VecBcast101, a8(0.1f, 100), a8(0.2f, 50),
             a8(0.05f, 33), 20, 40, 33, 33},
            {"S32 1000 - 1000 into A8", EMode::ADD, BF::VecVec, s32(0.5f), s32(0.5f), a8(0.5f, 61), 1000, -1000, 61,
             61},
            {"h_swish of -3", EMode::FUSE_ADD_H_SWISH, BF::VecVec, s8(0.1f), s8(0.1f), s8(0.1f), -15, -15, 0, 0},
            {"h_swish of 4", EMode::FUSE_ADD_H_SWISH, BF::VecScalar, s8(0.1f), s8(0.1f), s8(0.1f), 20, 20, 40, 40},
            {"A8 h_swish of -3", EMode::FUSE_ADD_H_SWISH, BF::VecVec, a8(0.05f, 100), a8(0.05f, 100), a8(0.1f, 60), 40,
             40, 60, 60},
            {"2.5", EMode::ADD, BF::VecVec, s8(1.0f), s8(1.0f), s8(2.0f), 5, 0, 3, 3},
            {"-2.5", EMode::ADD, BF::VecVec, s8(1.0f), s8(1.0f), s8(2.0f), -5, 0, -3, -3},
            {"-0.5", EMode::ADD, BF::VecVec, s8(1.0f), s8(1.0f), s8(2.0f), -1, 0, -1, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Addressing shape{r.form, {}};
        // one vector step and some tail in every run
        const bool s32 = r.q0.e == DTypeEnum::QuantizedS32;
        // Flat and per-channel runs get 33 elements, 32 + 1, or 9 for QuantizedS32, 8 + 1. NCHW44
        // runs get 9 blocks, 36 = 32 + 4 lanes, or 3 blocks, 12 = 8 + 4.
        const Ext e = shape.flat() ? Ext{s32 ? 9u : 33u, 0, 0}
                                   : shape.nchw44() ? Ext{2, 3, s32 ? 3u : 9u} : Ext{2, 3, s32 ? 9u : 33u};
        // The seeded codes are overwritten just below, so the expectation comes from the row and
        // not from model().
        Call c(r.form, e, Types{{r.q0, r.q1, r.d}}, 1);
        for (int k = 0; k < 2; ++k) {
            // The dtype of q0 serves both operands, as the two share one dtype in each row; scale
            // and zero point do not affect how a code is written.
            for (size_t i = 0; i < c.src[size_t(k)].elems(); ++i)
                qref::write_code(r.q0.e, c.src[size_t(k)].bytes.data(), i, k == 0 ? r.a : r.b);
        }
        Tensor out = c.dst();
        ASSERT_EQ(run(multi_mode(r.mode), c, out, true), "");
        for (size_t i = 0; i < c.ad.total(); ++i) {
            bool step = c.ad.in_step(i, binary_step(r.q0));
            ASSERT_EQ(qref::read_code(r.d.e, out.bytes.data(), i), step ? r.step : r.tail)
                    << "i=" << i << (step ? " (vector step)" : " (tail)");
        }
    }
}

// Calls the portable NCHW44 function directly and demands identical bytes, stricter than the
// one-code tolerance of the test over all forms.
TEST(NeonQuantizedBinaryOperator, S32BlockAddAsThePortableKernel) {
    std::mt19937 rng(12);
    for (DTypeEnum d : {DTypeEnum::QuantizedS8, DTypeEnum::Quantized8Asymm}) {
        for (Ext e : {Ext{2, 3, 13}, Ext{1, 2, 2}}) {
            Call c(BF::VecBcast101x4, e, random_types({DTypeEnum::QuantizedS32, d}, EMode::ADD, rng), 5);
            Tensor neon = c.dst(), portable = c.dst();
            ASSERT_EQ(run(MMode::QADD, c, neon, true), "");
            const dnn::DType dt[3] = {c.t.q[0].dtype(), c.t.q[1].dtype(), c.t.q[2].dtype()};
            auto* a = reinterpret_cast<const int32_t*>(c.src[0].bytes.data());
            auto* b = reinterpret_cast<const int32_t*>(c.src[1].bytes.data());
            // The destination dtype is a template argument, so each one needs its own call. The
            // extents are passed in the order a, b, c, followed by the block width 4.
            if (d == DTypeEnum::QuantizedS8) {
                dnn::fallback::nchw44_bcast_quantized_add<dnn::dtype::QuantizedS32, dnn::dtype::QuantizedS8>(
                        a, b, portable.bytes.data(), dt[0], dt[1], dt[2], e.a, e.b, e.c, 4);
            } else {
                dnn::fallback::nchw44_bcast_quantized_add<dnn::dtype::QuantizedS32, dnn::dtype::Quantized8Asymm>(
                        a, b, portable.bytes.data(), dt[0], dt[1], dt[2], e.a, e.b, e.c, 4);
            }
            EXPECT_EQ(neon.bytes, portable.bytes);
        }
    }
}

// Keeps every task to run it later.
class DeferringDispatcher final : public dnn::CpuDispatcher {
public:
    void dispatch(Task&& task) override { kept.push_back(std::move(task)); }
    // Only single tasks are deferred; a multithreaded one runs at once on the caller, with thread
    // id 0 to match nr_threads().
    void dispatch(MultiThreadingTask&& task, size_t parallelism) override {
        for (size_t i = 0; i < parallelism; ++i) task(i, 0);
    }
    // Does nothing, so a kept task runs only when the test calls it.
    void sync() override {}
    size_t nr_threads() override { return 1; }
    std::vector<Task> kept;
};

// The scalar is changed between exec and the run of the task. A kernel call that captured the
// value at exec would compute with 1 instead of 5.
TEST(NeonQuantizedBinaryOperator, SingleValueReadWhenTheTaskRuns) {
    auto dispatcher = std::make_shared<DeferringDispatcher>();
    dnn::DeviceHandle* device = dnn::create_cpu_device_handle();
    dnn::ComputingHandle* computing = dnn::create_computing_handle_with_dispatcher(device, dispatcher, 0);
    {
        // The inner scope destroys this handle, and the operators made on it, before the computing
        // handle underneath is destroyed.
        std::unique_ptr<dnn::Handle> h = dnn::Handle::make(computing, 0);
        Tensor x({40}, dnn::dtype::QuantizedS8(1.0f)), s({1}, dnn::dtype::QuantizedS8(1.0f)),
                d({40}, dnn::dtype::QuantizedS8(1.0f));
        for (size_t i = 0; i < 40; ++i) x.at<int8_t>(i) = int8_t(i);
        s.at<int8_t>(0) = 1;
        for (bool first : {false, true}) {
            // The second pass would otherwise find the results of the first, and the untouched
            // check below would fail.
            std::fill(d.bytes.begin(), d.bytes.end(), elemwise_test::kSentinel);
            Neon opr(h.get());
            // Subtraction shows the operand order as well: element 39 is 34 with the scalar second
            // and -34 with it first.
            opr.param().mode = MMode::QSUB;
            dnn::TensorNDArray src = first ? dnn::TensorNDArray{s.ref(), x.ref()} : dnn::TensorNDArray{x.ref(), s.ref()};
            ASSERT_EQ(error_of([&] { opr.exec(src, d.ref()); }), "");
            EXPECT_TRUE(untouched(d));
            // Written after exec has returned and before the kept task runs.
            s.at<int8_t>(0) = 5;
            ASSERT_EQ(dispatcher->kept.size(), 1u);
            dispatcher->kept[0]();
            // Emptied so that the next pass again finds exactly one task.
            dispatcher->kept.clear();
            for (size_t i = 0; i < 40; ++i)
                ASSERT_EQ(d.at<int8_t>(i), first ? 5 - int(i) : int(i) - 5) << i;
            // Back to 1, so the second pass also starts from a value other than the one it expects
            // to be read.
            s.at<int8_t>(0) = 1;
        }
    }
    // The computing handle was created on the device handle, so it goes first.
    dnn::destroy_computing_handle(computing);
    dnn::destroy_device_handle(device);
}

TEST(NeonQuantizedBinaryOperator, DispatcherChecks) {
    // Fragments of the assertion messages, which quote the checked conditions; rewording a
    // condition in the dispatcher means changing these strings too.
    const std::string sources =
            "param[0].layout.dtype.enumv() == param[1].layout.dtype.enumv() && "
            "param[0].layout.dtype.category() == DTypeCategory::QUANTIZED";
    const std::string dst_text = "dst.layout.dtype.category() == DTypeCategory::QUANTIZED";
    // Derives from the operator to call on_quantized_binary_mode directly, without going through
    // exec, so the errors come from the dispatcher's own checks.
    struct Entry : Neon {
        using Neon::Neon;
        std::string call(Tensor& a, Tensor& b, Tensor& d) {
            // Filled by hand, as exec is bypassed: one dimension and the element count of the
            // destination.
            dnn::ElemwiseKernelArgs<2> args;
            args.max_ndim = 1;
            args.size = d.elems();
            args.param[0] = a.ref();
            args.param[1] = b.ref();
            return error_of([&] { on_quantized_binary_mode(args, d.ref(), EMode::ADD); });
        }
    };
    Entry opr(handle());
    auto t = [](dnn::DType dt) { return Tensor(TensorShape{40}, dt); };
    Tensor s8 = t(dnn::dtype::QuantizedS8(0.1f)), a8 = t(dnn::dtype::Quantized8Asymm(0.1f, 3)),
           i8 = t(dnn::dtype::Int8()), d = t(dnn::dtype::QuantizedS8(0.1f)), plain = t(dnn::dtype::Int8());
    // Both sources are quantized but of different dtypes, which fails the first half of the
    // condition. The Int8 pair after it matches and fails the second half.
    EXPECT_NE(opr.call(s8, a8, d).find(sources), std::string::npos);
    EXPECT_NE(opr.call(i8, i8, d).find(sources), std::string::npos);
    // The sources pass here, so it is the unquantized destination that is reported.
    EXPECT_NE(opr.call(s8, s8, plain).find(dst_text), std::string::npos);
    EXPECT_TRUE(untouched(d));
    EXPECT_TRUE(untouched(plain));
}

}  // namespace
