/*
 * Pins down how elementwise operators validate and adjust their arguments before execution: shape
 * broadcasting, dtype admission, the rewriting of input layouts, and the output layout of fake
 * quantization. Expected failures are compared as message text through error_text or by the text
 * of the failed expression through expect_check, so renaming a checked variable in the operators
 * is enough to break a test. check_layouts_for_exec receives pointers to the inputs and rewrites
 * them to the output's shape, which is why the success cases inspect the same layout objects after
 * the call. No kernel runs here; where a member form is needed, a small subclass is built on the
 * CPU handle.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dnn/handle.h"
#include "dnn/oprs/elemwise.h"
#include "dnn/oprs/elemwise_multi_type.h"
#include "support/expect_check.h"
#include "dnn/oprs/fake_quant.h"
#include "dnn/tensor_format.h"
#include "elemwise/broadcast_table.h"

namespace {

using dnn::DType;
using dnn::Elemwise;
using dnn::ElemwiseMultiType;
using dnn::TensorLayout;
using dnn::TensorShape;
namespace dtype = dnn::dtype;
using Mode = Elemwise::Mode;
using MMode = ElemwiseMultiType::Mode;

using dnn_test::expect_check;
using dnn_test::error_text;
using dnn_test::kNoError;

// Sets ndim from the list length and copies the sizes in order, outermost axis first. An empty
// list gives ndim 0, which the failure cases below use as an input that cannot be broadcast.
TensorShape shape_of(const std::vector<size_t>& sizes) {
    TensorShape s;
    s.ndim = sizes.size();
    for (size_t i = 0; i < sizes.size(); ++i) s.shape[i] = sizes[i];
    return s;
}

dnn::TensorShapeArray shapes_of(const std::vector<std::vector<size_t>>& list) {
    dnn::TensorShapeArray arr;
    for (const auto& s : list) arr.push_back(shape_of(s));
    return arr;
}

// ---- deduce_shape

TEST(ElemwiseDeduceShape, AgreesWithNumpyForNonZeroSizes) {
    // Counts the rejected table rows, so that a table that has lost its failing cases cannot pass
    // unnoticed.
    size_t failures = 0;
    for (const BroadcastCase& c : broadcast_cases()) {
        dnn::TensorShapeArray in = shapes_of(c.inputs);
        std::string text;
        // The joined text serves twice, as the trace label and as the tail of the expected error,
        // so its ", " separator has to match the operator's own message.
        for (size_t i = 0; i < in.size(); ++i) text += (i ? ", " : "") + in[i].to_string();
        SCOPED_TRACE(text);
        if (!c.ok) {
            ++failures;
            EXPECT_EQ(error_text([&] { Elemwise::deduce_shape(in); }),
                      "bad input shape for polyadic operator: " + text);
            continue;
        }
        TensorShape out;
        // A failure here must stop the test, because out would still hold its default value and
        // the comparison after it would mean nothing.
        ASSERT_EQ(error_text([&] { out = Elemwise::deduce_shape(in); }), kNoError);
        EXPECT_EQ(out.to_string(), shape_of(c.out).to_string());
    }
    EXPECT_GT(failures, 10u) << "the table should exercise the failure path";
}

struct ShapeCase {
    std::vector<std::vector<size_t>> inputs;
    const char* expected;  // shape text, or nullptr for the failure
};

TEST(ElemwiseDeduceShape, ZeroSizesAndSpecialInputs) {
    // Axes are aligned from the right. For {2,0} and {5,1,7}, 0 against 7 gives 0, 2 against 1
    // gives 2, and the unmatched 5 is kept, so the result is {5,2,0}. A zero does not excuse a
    // mismatch elsewhere: {2,0} with {3,1} still fails on 2 against 3. A shape without axes is
    // rejected in either position.
    const ShapeCase cases[] = {
            {{{0, 3}, {1, 3}}, "{0,3}"},
            {{{1, 3}, {0, 3}}, "{0,3}"},
            // a 0 wins over any size, unlike numpy
            {{{0}, {4}}, "{0}"},
            {{{4}, {0}}, "{0}"},
            {{{2, 0}, {5, 1, 7}}, "{5,2,0}"},
            {{{1}, {0}}, "{0}"},
            {{{0}, {1}}, "{0}"},
            {{{0}, {0}}, "{0}"},
            {{{1}, {5}}, "{5}"},
            {{{5}, {1}}, "{5}"},
            {{{1}, {1}, {2, 1}}, "{2,1}"},
            {{{3}}, "{3}"},
            {{{2, 3, 1}, {4}}, "{2,3,4}"},
            {{{2, 0}, {3, 1}}, nullptr},
            {{{2, 3}, {4, 3}}, nullptr},
            {{{2, 3}, {}}, nullptr},
            {{{}, {2, 3}}, nullptr},
    };
    for (const ShapeCase& c : cases) {
        dnn::TensorShapeArray in = shapes_of(c.inputs);
        std::string text;
        for (size_t i = 0; i < in.size(); ++i) text += (i ? ", " : "") + in[i].to_string();
        SCOPED_TRACE(text);
        if (!c.expected) {
            EXPECT_EQ(error_text([&] { Elemwise::deduce_shape(in); }),
                      "bad input shape for polyadic operator: " + text);
            continue;
        }
        TensorShape out;
        ASSERT_EQ(error_text([&] { out = Elemwise::deduce_shape(in); }), kNoError);
        EXPECT_EQ(out.to_string(), c.expected);
    }
}

TEST(ElemwiseDeduceShape, MessageListsEveryInput) {
    // The conflict is between the leading 2 and 4. {3} and {1} would broadcast with either of
    // them, yet they still appear in the message, in argument order.
    auto in = shapes_of({{2, 3}, {3}, {4, 3}, {1}});
    EXPECT_EQ(error_text([&] { Elemwise::deduce_shape(in); }),
              "bad input shape for polyadic operator: {2,3}, {3}, {4,3}, {1}");
}

// ---- check_dtype

struct DTypeCase {
    Mode mode;
    DType dtype;
    const char* expr;   // nullptr: accepted
    const char* extra;  // message after the check, if any
};

TEST(ElemwiseCheckDType, CategoriesAgainstModeFlags) {
    // The category of the dtype selects which flag of the mode is consulted: Int32 with POW reads
    // allow_int, BFloat16 with SHR reads allow_float. The invalid DType belongs to no category and
    // fails on the validity check, which carries no extra message.
    const DTypeCase cases[] = {
            {Mode::ADD, dtype::Int32(), nullptr, nullptr},
            {Mode::ADD, dtype::Float16(), nullptr, nullptr},
            {Mode::SHL, dtype::Uint8(), nullptr, nullptr},
            {Mode::LT, dtype::Bool(), nullptr, nullptr},
            {Mode::FUSE_MUL_ADD4, dtype::Bool(), nullptr, nullptr},
            {Mode::XOR, dtype::Bool(), nullptr, nullptr},
            {Mode::POW, dtype::Int32(), "trait.allow_int", "unsupport mode POW for int\n"},
            {Mode::NOT, dtype::Float32(), "trait.allow_float", "unsupport mode NOT for float\n"},
            {Mode::SHR, dtype::BFloat16(), "trait.allow_float", "unsupport mode SHR for float\n"},
            {Mode::ADD, dtype::Bool(), "trait.allow_bool", "unsupport mode ADD for bool\n"},
            {Mode::AND, dtype::Int8(), "trait.allow_int", "unsupport mode AND for int\n"},
            {Mode::RELU, DType(), "dtype.valid()", nullptr},
    };
    for (const DTypeCase& c : cases) {
        SCOPED_TRACE(std::string(Elemwise::ModeTrait::from_mode(c.mode).name) + " " +
                     c.dtype.name());
        auto fn = [&] { Elemwise::check_dtype(c.mode, c.dtype); };
        if (!c.expr)
            EXPECT_EQ(error_text(fn), kNoError);
        else
            expect_check(fn, c.expr, c.extra ? c.extra : "");
    }
}

TEST(ElemwiseCheckDType, OtherCategoriesAreBadDType) {
    // Quantized, 4-bit and byte dtypes match none of the int, float and bool flags, so the error
    // is the same whichever mode is asked for. The DType wrappers give the braced list a single
    // element type, which the range-for needs to deduce it.
    for (DType d : {DType(dtype::QuantizedS8(0.5f)), DType(dtype::Quantized8Asymm(1.f, 2)),
                    DType(dtype::IntB4()), DType(dtype::Byte())}) {
        for (Mode m : {Mode::ADD, Mode::RELU, Mode::EQ})
            EXPECT_EQ(error_text([&] { Elemwise::check_dtype(m, d); }), "bad dtype") << d.name();
    }
}

// ---- Elemwise::check_layouts_for_exec

// Operators need a live handle; the member forms read the operator's mode.
dnn::Handle* cpu_handle() { return dnn::inplace_cpu_handle(1).get(); }

// Adds nothing but a constructor, so that a test can create an Elemwise, set param().mode and call
// the member form of the layout check. The handle is passed as a raw pointer and is not owned
// here.
struct FakeElemwise final : Elemwise {
    FakeElemwise() : Elemwise(cpu_handle()) {}
};

TEST(ElemwiseCheckLayouts, InputsAreBroadcastToTheOutput) {
    TensorLayout a({3}, {1}, dtype::Float32());
    TensorLayout b({2, 3}, {3, 1}, dtype::Float32());
    TensorLayout dst({2, 3}, dtype::Float32());
    FakeElemwise opr;
    opr.param().mode = Mode::ADD;
    // The member form takes its mode from param(), so the mode has to be set first. a gains a
    // leading axis of size 2 with stride 0, which repeats its three elements for both rows, while
    // b already has the output's shape and keeps its strides.
    ASSERT_EQ(error_text([&] { opr.check_layouts_for_exec({&a, &b}, dst); }), kNoError);
    EXPECT_EQ(a.to_string(), "{2(0),3(1) Float32}");
    EXPECT_EQ(b.to_string(), "{2(3),3(1) Float32}");

    // a one-element input broadcasts with stride 0 on every axis above 1
    TensorLayout c({1}, {1}, dtype::Int16());
    TensorLayout d({4, 1, 5}, dtype::Int16());
    TensorLayout e({1}, {1}, dtype::Int16());
    TensorLayout out({4, 1, 5}, dtype::Int16());
    ASSERT_EQ(error_text([&] {
                  Elemwise::check_layouts_for_exec(Mode::FUSE_MUL_ADD3, {&c, &d, &e}, out);
              }),
              kNoError);
    // The middle axis has size 1 in the output as well, so nothing is repeated along it and its
    // stride is 1 rather than 0. Code that compares layouts as text depends on this distinction.
    EXPECT_EQ(c.to_string(), "{4(0),1(1),5(0) Int16}");
    EXPECT_EQ(e.to_string(), "{4(0),1(1),5(0) Int16}");
}

TEST(ElemwiseCheckLayouts, Failures) {
    const auto f32 = dtype::Float32();
    TensorLayout dst({2, 3}, f32);
    // a and b already have the shape of dst, so broadcasting leaves them unchanged and they can be
    // reused across the calls below.
    TensorLayout a({2, 3}, f32), b({2, 3}, f32);
    TensorLayout i32({2, 3}, dtype::Int32());
    TensorLayout q8({2, 3}, dtype::QuantizedS8(1.f));

    expect_check([&] { Elemwise::check_layouts_for_exec(Mode::ADD, {&a}, dst); },
                 "src.size() == mode_trait().arity");
    expect_check([&] { Elemwise::check_layouts_for_exec(Mode::RELU, {&a, &b}, dst); },
                 "src.size() == mode_trait().arity");
    expect_check([&] { Elemwise::check_layouts_for_exec(Mode::ADD, {&a, &i32}, dst); },
                 "dtype == i->dtype");
    // All three layouts are Int32, so the dtypes agree with one another and the failure comes from
    // the mode's own flag.
    expect_check([&] { Elemwise::check_layouts_for_exec(Mode::TRUE_DIV, {&i32, &i32}, i32); },
                 "trait.allow_int", "unsupport mode TRUE_DIV for int\n");
    EXPECT_EQ(error_text([&] { Elemwise::check_layouts_for_exec(Mode::ADD, {&q8, &q8}, q8); }),
              "bad dtype");

    TensorLayout dst_i32({2, 3}, dtype::Int32());
    expect_check([&] { Elemwise::check_layouts_for_exec(Mode::ADD, {&a, &b}, dst_i32); },
                 "dtype == dst.dtype && dst.is_contiguous()");
    // Dense strides for {2,3} are {3,1}. With an outer stride of 4 there is one unused element
    // between the rows, so the output is not contiguous although its shape and dtype fit.
    TensorLayout dst_strided({2, 3}, {4, 1}, f32);
    expect_check([&] { Elemwise::check_layouts_for_exec(Mode::ADD, {&a, &b}, dst_strided); },
                 "dtype == dst.dtype && dst.is_contiguous()");

    // an input that does not broadcast to dst fails in the layout's own words
    TensorLayout wide({4, 3}, f32);
    // The leading 4 is neither 1 nor equal to the output's 2, so it cannot be stretched. The
    // message shows the source with its strides but the target as a bare shape.
    EXPECT_EQ(error_text([&] { Elemwise::check_layouts_for_exec(Mode::MUL, {&a, &wide}, dst); }),
              "broadcast on dim with shape not equal to 1: src_shape={4(3),3(1) Float32} "
              "dst_shape={2,3}");
}

// ---- ElemwiseMultiType::check_layouts_for_exec

TEST(ElemwiseMultiTypeCheckLayouts, MixedIntegerModeDeducesAndChecks) {
    TensorLayout x({2, 4}, dtype::Int16());
    TensorLayout scale({4}, {1}, dtype::Float32());
    TensorLayout bias({1}, {1}, dtype::Float32());
    const auto& trait = ElemwiseMultiType::ModeTrait::from_mode(MMode::FUSE_MUL_ADD3_IXxF32xF32xI8);

    // a caller without an output dtype deduces it first
    TensorLayout dst({2, 4}, DType());
    // With false as the second argument, check_out writes the mode's fixed output dtype into
    // dst.dtype instead of comparing against it.
    trait.check_out(dst.dtype, false);
    ASSERT_EQ(dst.dtype, dtype::Int8());
    // The layout was created with an invalid dtype, so its strides are set once the dtype is known
    // and before the layout check, which requires a contiguous output.
    dst.init_contiguous_stride();
    ASSERT_EQ(error_text([&] {
                  ElemwiseMultiType::check_layouts_for_exec(MMode::FUSE_MUL_ADD3_IXxF32xF32xI8,
                                                            {&x, &scale, &bias}, dst);
              }),
              kNoError);
    // scale matches the inner axis and is repeated over the two rows, hence strides 0 and 1. The
    // single element of bias is repeated over both axes, hence 0 and 0.
    EXPECT_EQ(scale.to_string(), "{2(0),4(1) Float32}");
    EXPECT_EQ(bias.to_string(), "{2(0),4(0) Float32}");

    // g and h satisfy the two Float32 positions, which leaves f as the offender: the first
    // position accepts any integer dtype but no float.
    TensorLayout f({2, 4}, dtype::Float32()), g({4}, dtype::Float32()), h({4}, dtype::Float32());
    expect_check([&] {
        ElemwiseMultiType::check_layouts_for_exec(MMode::FUSE_MUL_ADD3_IXxF32xF32xI8, {&f, &g, &h},
                                                  dst);
    },
                 "expected == dtype.category()");

    // These inputs are valid for the mode, so the failure can come only from the output. A given
    // output dtype is compared with the fixed one and not replaced by it.
    TensorLayout x2({2, 4}, dtype::Int16()), s2({4}, dtype::Float32()), b2({4}, dtype::Float32());
    TensorLayout dst_i16({2, 4}, dtype::Int16());
    expect_check([&] {
        ElemwiseMultiType::check_layouts_for_exec(MMode::FUSE_MUL_ADD3_IXxF32xF32xI8,
                                                  {&x2, &s2, &b2}, dst_i16);
    },
                 "expected.enumv() == dtype.enumv()", "expected Int8, but got Int16");
}

TEST(ElemwiseMultiTypeCheckLayouts, QuantizedModeFailures) {
    const auto q = dtype::QuantizedS8(0.5f);
    TensorLayout a({3, 5}, q), b({5}, q), dst({3, 5}, dtype::QuantizedS8(0.25f));
    struct FakeMultiType final : ElemwiseMultiType {
        FakeMultiType() : ElemwiseMultiType(cpu_handle()) {}
    } opr;
    opr.param().mode = MMode::QADD;
    // The inputs have scale 0.5 and the output 0.25, and the call succeeds: the dtype checks look
    // at the quantized category, not at equal scales.
    ASSERT_EQ(error_text([&] { opr.check_layouts_for_exec({&a, &b}, dst); }), kNoError);
    EXPECT_EQ(b.to_string(), "{3(0),5(1) QuantizedS8}");

    TensorLayout i8({3, 5}, dtype::Int8()), c({3, 5}, q);
    expect_check([&] { opr.check_layouts_for_exec({&c, &i8}, dst); },
                 "expected == dtype.category()");
    expect_check([&] { opr.check_layouts_for_exec({&c}, dst); }, "src.size() == trait.arity");
    TensorLayout c2({3, 5}, q), d2({3, 5}, q);
    TensorLayout dst_i8({3, 5}, dtype::Int8());
    // Int8 has the same width as QuantizedS8 but a different category, so it is refused as the
    // output of a quantized mode.
    expect_check([&] { opr.check_layouts_for_exec({&c2, &d2}, dst_i8); },
                 "expected == dtype.category()");
    // Rows of 5 elements start 8 apart, leaving gaps of 3. The dtype is acceptable here, so
    // contiguity is the condition that fails.
    TensorLayout dst_gap({3, 5}, {8, 1}, dtype::QuantizedS8(0.25f));
    expect_check([&] { opr.check_layouts_for_exec({&c2, &d2}, dst_gap); }, "dst.is_contiguous()");
}

// ---- FakeQuant

TEST(FakeQuantDeduceLayout, ShapeAndDTypeOfInputWithDenseStrides) {
    // The input strides are permuted and padded, and out starts with an unrelated shape and dtype.
    // The result must take shape and dtype from input and compute dense strides: 3*4=12, then 4,
    // then 1.
    TensorLayout input({2, 3, 4}, {40, 1, 3}, dtype::Float32());
    TensorLayout scale({1}, dtype::Float32()), zero_point({1}, dtype::Float32());
    TensorLayout out({9}, dtype::Int8());
    dnn::FakeQuant::deduce_layout(input, scale, zero_point, out);
    EXPECT_EQ(out.to_string(), "{2(12),3(4),4(1) Float32}");
    EXPECT_TRUE(out.format.is_default());

    // The one-argument form returns the layout. The input's outer stride of 0 marks a repeated
    // row, and it must become 3 in the output, which needs room for both rows.
    TensorLayout broadcast_in({2, 3}, {0, 1}, dtype::Float16());
    EXPECT_EQ(dnn::FakeQuant::deduce_layout(broadcast_in).to_string(), "{2(3),3(1) Float16}");

    // an image2d input still gives a plain dense output
    TensorLayout image({3, 6, 4}, dtype::Float32());
    image.format = dnn::Image2DPack4TensorFormat::make(1, 64, 0);
    // Strides depend on the format, so they are recomputed after the format is assigned.
    image.init_contiguous_stride();
    // A dense layout would have an outer stride of 6*4=24. Asserting 32 first proves that the
    // input really is padded, so the 24 expected below shows that the padding was dropped.
    ASSERT_EQ(image.stride[0], 32);
    TensorLayout dense = dnn::FakeQuant::deduce_layout(image);
    EXPECT_TRUE(dense.format.is_default());
    EXPECT_EQ(dense.to_string(), "{3(24),6(4),4(1) Float32}");
}

}  // namespace
