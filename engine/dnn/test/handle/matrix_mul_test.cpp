/*
 * Checks how matrix multiply, batched multiply, matrix inverse and SVD derive output layouts and
 * refuse bad operands, without running any kernel. Small helpers build parameters and layouts,
 * call the static deduction or exec checks through check_error, and hand back either the failure
 * text or the resulting layout as text. The tables compare that text, mostly word for word, so a
 * reworded condition or a reordered check shows up as a failing row. A layout prints as
 * size(stride) per dimension, outermost first, followed by its dtype. Only the inverse's workspace
 * size needs an operator object, and so a CPU handle.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dnn/oprs/matrix_mul.h"
#include "support/error_text.h"
#include "support/fake_handle.h"

using namespace dnn;
using dnn_test::check_error;
using dnn_test::error_text;
using dnn_test::kNoError;
using Format = param::MatrixMul::Format;

namespace {

// Leaves compute_mode at its default; a test that needs another mode sets it on the returned
// record.
param::MatrixMul mm_param(bool ta, bool tb, Format format = Format::DEFAULT) {
    param::MatrixMul p;
    p.transposeA = ta;
    p.transposeB = tb;
    p.format = format;
    return p;
}

// Gives no strides, so the layout comes out contiguous: {4, 3} prints as {4(3),3(1) Float32}. Use
// strided() for padding or broadcast.
TensorLayout f32(std::initializer_list<size_t> shape) {
    return TensorLayout(TensorShape(shape), dtype::Float32());
}

// Contiguous like f32(), for rows where the dtype is what varies. An unset DType() may be passed
// too, to see how a check treats it.
TensorLayout with_dtype(std::initializer_list<size_t> shape, DType dtype) {
    return TensorLayout(TensorShape(shape), dtype);
}

// The checked expression of a failure text, without its extra message.
std::string expr_of(const std::string& text) { return text.substr(0, text.find(" | ")); }

// Folds both outcomes into one string, the failure text or C's layout, so that a table needs a
// single expected column. C starts without shape or dtype, so both come from the deduction. C_out
// is written only on success.
std::string deduce_mm(const param::MatrixMul& p, const TensorLayout& A, const TensorLayout& B,
                      TensorLayout* C_out = nullptr) {
    TensorLayout C;
    std::string err = check_error([&] { MatrixMul::deduce_layout(p, A, B, C); });
    if (err != kNoError) return err;
    if (C_out) *C_out = C;
    return C.to_string();
}

}  // namespace

// Pins the parameter records themselves: their tags, their sizes and the values a
// default-constructed record holds.
TEST(MatrixMulRecord, LayoutAndDefaults) {
    param::MatrixMul p;
    EXPECT_EQ(param::MatrixMul::TAG, 0xa6d9017cu);
    EXPECT_FALSE(p.transposeA);
    EXPECT_FALSE(p.transposeB);
    EXPECT_EQ(p.compute_mode, param::MatrixMul::ComputeMode::DEFAULT);
    EXPECT_EQ(p.format, Format::DEFAULT);
    const unsigned char zero[12] = {};
    // The default record must be zero in each of its bytes, so the default enumerators are zero
    // and no byte between fields is left unset. The comparison runs over sizeof(p) bytes, so the
    // zero array has to grow along with the record.
    EXPECT_EQ(std::memcmp(&p, zero, sizeof(p)), 0);
    EXPECT_EQ(sizeof(param::SVD), 2u);
    EXPECT_EQ(param::SVD::TAG, 0xb441905fu);
    EXPECT_EQ(param::MatrixInverse::TAG, 0xc6c094bcu);
}

// After transposition A is M x K and B is K x N, and C comes out contiguous as M x N: (4,3) by
// (3,5) gives sizes 4 and 5 with strides 5 and 1. In the MK formats the block stays innermost:
// {2,3,4,4} by {3,5,4} gives {2,5,4}, whose outer stride is 5 * 4 = 20.
TEST(MatrixMulDeduce, TransposesAndFormats) {
    struct Case {
        bool ta, tb;
        // One row casts 4 to Format to reach the refusal of a format the deduction doesn't know.
        Format format;
        // Shapes as the caller passes them, before transposition. The mismatch messages print them
        // after it, so A = {4,3} with ta set is reported as (3,4). In the MK formats a transpose
        // swaps just the two block counts and leaves the block dimensions in place.
        TensorLayout A, B;
        const char* expected;  // C's text or the failure
    } cases[] = {
            {false, false, Format::DEFAULT, f32({4, 3}), f32({3, 5}), "{4(5),5(1) Float32}"},
            {true, false, Format::DEFAULT, f32({3, 4}), f32({3, 5}), "{4(5),5(1) Float32}"},
            {false, true, Format::DEFAULT, f32({4, 3}), f32({5, 3}), "{4(5),5(1) Float32}"},
            {true, true, Format::DEFAULT, f32({3, 4}), f32({5, 3}), "{4(5),5(1) Float32}"},
            {true, false, Format::DEFAULT, f32({4, 3}), f32({3, 5}),
             "A1 == B0 | shape mismatch in matmal: (transposed) A is (3,4), (transposed) B is "
             "(3,5)"},
            {false, true, Format::DEFAULT, f32({4, 3}), f32({3, 5}),
             "A1 == B0 | shape mismatch in matmal: (transposed) A is (4,3), (transposed) B is "
             "(5,3)"},
            {false, false, Format::DEFAULT, f32({2, 4, 3}), f32({3, 5}),
             "A.ndim == 2 && B.ndim == 2 | matmul requires input to be 2-dimensional; get: "
             "{2,4,3} {3,5}"},
            // MK formats: (blocks of M, blocks of K, block, block) x (K blocks, N, block)
            {false, false, Format::MK4, f32({2, 3, 4, 4}), f32({3, 5, 4}),
             "{2(20),5(4),4(1) Float32}"},
            {true, false, Format::MK4, f32({3, 2, 4, 4}), f32({3, 5, 4}),
             "{2(20),5(4),4(1) Float32}"},
            {false, true, Format::MK4_DOT, f32({2, 3, 4, 4}), f32({5, 3, 4}),
             "{2(20),5(4),4(1) Float32}"},
            {true, true, Format::MK8, f32({3, 2, 8, 8}), f32({5, 3, 8}),
             "{2(40),5(8),8(1) Float32}"},
            {false, false, Format::MK4, f32({2, 3, 4, 4}), f32({4, 5, 4}),
             "A1 == B0 | shape mismatch in matmal: (transposed) A is (2,3,4,4), (transposed) B "
             "is (4,5,4)"},
            {false, false, Format::MK8, f32({2, 3, 8, 8}), f32({4, 5, 8}),
             "A1 == B0 | shape mismatch in matmal: (transposed) A is (2,3,8,8), (transposed) B "
             "is (4,5,8)"},
            {false, false, Format::MK4, f32({2, 3, 4}), f32({3, 5, 4}),
             "A.ndim == 4 && B.ndim == 3 | matmul requires input dimension to be A(4), B(3); "
             "get: {2,3,4} {3,5,4}"},
            {false, false, static_cast<Format>(4), f32({4, 3}), f32({3, 5}),
             "Unknown matmul format."},
            {false, false, Format::DEFAULT, f32({4, 3}), with_dtype({3, 5}, dtype::Int8()),
             "A.dtype.enumv() == B.dtype.enumv() | matmul input should be of same dtype, got "
             "Float32 and Int8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ta=" << c.ta << " tb=" << c.tb << " format="
                                        << static_cast<uint32_t>(c.format) << " A="
                                        << c.A.to_string() << " B=" << c.B.to_string());
        EXPECT_EQ(deduce_mm(mm_param(c.ta, c.tb, c.format), c.A, c.B), c.expected);
    }
}

// C's dtype is both input and output. Unset, it is filled with the first candidate for the
// operands' kind; preset, it has to equal one of the candidates. Int8 operands therefore give
// Int32 by default but also accept Int16, while Float32 is refused.
TEST(MatrixMulDeduce, OutputDtype) {
    struct Case {
        // Selects the operator class, because their supported kinds differ: Int16 operands give
        // Int32 in the plain multiply and are refused in the batched one.
        bool batched;
        // DType() in the C column means that the caller leaves the choice to the deduction. It
        // prints as "invalid" in the failure text.
        DType A, B, C;
        const char* expected;  // deduced dtype name or the failure's extra message
    } cases[] = {
            {false, dtype::Float32(), dtype::Float32(), DType(), "Float32"},
            {false, dtype::Float16(), dtype::Float16(), DType(), "Float16"},
            {false, dtype::BFloat16(), dtype::BFloat16(), DType(), "BFloat16"},
            {false, dtype::Int8(), dtype::Int8(), DType(), "Int32"},
            {false, dtype::Int8(), dtype::Int8(), dtype::Int16(), "Int16"},
            {false, dtype::Int8(), dtype::Int8(), dtype::Int32(), "Int32"},
            {false, dtype::Int8(), dtype::Int8(), dtype::Float32(),
             "unsupported MatMul(Int8, Int8) -> Float32"},
            {false, dtype::Int16(), dtype::Int16(), DType(), "Int32"},
            {false, dtype::Int16(), dtype::Int16(), dtype::Int16(),
             "unsupported MatMul(Int16, Int16) -> Int16"},
            {false, dtype::Float32(), dtype::Float32(), dtype::Float16(),
             "unsupported MatMul(Float32, Float32) -> Float16"},
            {false, dtype::Uint8(), dtype::Uint8(), DType(),
             "unsupported MatMul(Uint8, Uint8) -> invalid"},
            {true, dtype::Int8(), dtype::Int8(), DType(), "Int32"},
            {true, dtype::Int8(), dtype::Int8(), dtype::Int16(), "Int16"},
            {true, dtype::Int16(), dtype::Int16(), DType(),
             "unsupported BatchedMatMul(Int16, Int16) -> invalid"},
            {true, dtype::QuantizedS4(0.5f), dtype::QuantizedS4(0.5f), DType(),
             "unsupported BatchedMatMul(QuantizedS4, QuantizedS4) -> invalid"},
    };
    param::MatrixMul p;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.batched << " " << c.A.name() << " " << c.C.name());
        // The deduction writes to its C argument, so it gets a copy and the const row stays as it
        // is.
        DType C = c.C;
        std::string err = check_error([&] {
            if (c.batched)
                BatchedMatrixMul::deduce_dtype(p, c.A, c.B, C);
            else
                MatrixMul::deduce_dtype(p, c.A, c.B, C);
        });
        if (err == kNoError) {
            EXPECT_STREQ(C.name(), c.expected);
            continue;
        }
        // Both classes fail with the same checked expression, so the table holds just the message
        // after the separator and the common part is put in front here.
        EXPECT_EQ(err, std::string("C.valid() && (C == C_candi || C == C_candi2) | ") +
                               c.expected);
    }
}

// The result's scale is the product of the operands' scales, 0.5 * 0.25 = 0.125 in the first row,
// and the zero points (3 and 7 in the second) don't enter into it. The scales are powers of two,
// so the float products are exact and can be compared for equality. QuantizedS4 operands give
// QuantizedS16, the other kinds here QuantizedS32.
TEST(MatrixMulDeduce, QuantizedScaleProduct) {
    param::MatrixMul p;
    struct Case {
        DType A, B;
        DType expected;
    } cases[] = {
            {dtype::QuantizedS8(0.5f), dtype::QuantizedS8(0.25f), dtype::QuantizedS32(0.125f)},
            {dtype::Quantized8Asymm(2.f, 3), dtype::Quantized8Asymm(0.5f, 7),
             dtype::QuantizedS32(1.f)},
            {dtype::Quantized4Asymm(0.5f, 1), dtype::Quantized4Asymm(0.5f, 2),
             dtype::QuantizedS32(0.25f)},
            {dtype::QuantizedS4(0.5f), dtype::QuantizedS4(4.f), dtype::QuantizedS16(2.f)},
    };
    for (const Case& c : cases) {
        DType C;
        MatrixMul::deduce_dtype(p, c.A, c.B, C);
        EXPECT_EQ(C, c.expected) << c.A.name();
        // a preset C must carry the product scale
        DType wrong = dtype::QuantizedS32(3.f);
        // A scale of 3 matches none of the products in the table (0.125, 1, 0.25 and 2), so each
        // row has to be refused. In the QuantizedS4 row the kind is wrong as well.
        EXPECT_NE(check_error([&] { MatrixMul::deduce_dtype(p, c.A, c.B, wrong); }), kNoError);
    }
}

namespace {

// Takes the workspace offered and the workspace required, in that order. With both left at zero
// the size check holds, so a failure comes from the layouts, dtypes or parameters.
std::string mm_check(const param::MatrixMul& p, const TensorLayout& A, const TensorLayout& B,
                     const TensorLayout& C, size_t ws = 0, size_t required = 0) {
    return check_error([&] { MatrixMul::check_exec(p, A, B, C, ws, required); });
}

// Strides count elements, not bytes, and are given outermost first: {4, 3} with {8, 1} has rows of
// 3 elements that start 8 apart.
TensorLayout strided(std::initializer_list<size_t> shape, std::initializer_list<ptrdiff_t> stride,
                     DType dtype = dtype::Float32()) {
    return TensorLayout(TensorShape(shape), stride, dtype);
}

}  // namespace

// Each row expects the first check that fails. A = {1,4,3} also has a stride[1] of 3, yet the
// dimension count is what gets reported, so that count must be checked before the strides are
// read. A row stride equal to the row length is enough; one below it, such as 2 for rows of 3,
// would make rows overlap and is refused.
TEST(MatrixMulCheckExec, DefaultFormatChecksInOrder) {
    const auto p = mm_param(false, false);
    const TensorLayout A = f32({4, 3}), B = f32({3, 5}), C = f32({4, 5});
    struct Case {
        // Within the rows, A, B and C name the good layouts declared above, so a failing row shows
        // which single operand it replaces.
        TensorLayout A, B, C;
        const char* expected;
    } cases[] = {
            {A, B, C, kNoError},
            // padded rows are fine
            {strided({4, 3}, {8, 1}), strided({3, 5}, {6, 1}), strided({4, 5}, {7, 1}), kNoError},
            {f32({1, 4, 3}), B, C, "lhs == rhs | A.ndim is 3, 2_z is 2."},
            {A, f32({3}), C, "lhs == rhs | B.ndim is 1, 2_z is 2."},
            {A, B, f32({4, 5, 1}), "lhs == rhs | C.ndim is 3, 2_z is 2."},
            {strided({4, 3}, {6, 2}), B, C, "A.stride[1] == 1"},
            {strided({4, 3}, {2, 1}), B, C, "A.stride[0] >= static_cast<ptrdiff_t>(A.shape[1])"},
            {A, strided({3, 5}, {10, 2}), C, "B.stride[1] == 1"},
            {A, strided({3, 5}, {4, 1}), C, "B.stride[0] >= static_cast<ptrdiff_t>(B.shape[1])"},
            {A, B, strided({4, 5}, {5, 0}), "C.stride[1] == 1"},
            {A, B, strided({4, 5}, {1, 1}), "C.stride[0] >= static_cast<ptrdiff_t>(C.shape[1])"},
            {A, B, f32({3, 5}),
             "A0 == C0 | A={4(3),3(1) Float32}, B={3(5),5(1) Float32}, C={3(5),5(1) Float32}, "
             "transposeA=0, transposeB=0"},
            {A, B, f32({4, 6}),
             "B1 == C1 | A={4(3),3(1) Float32}, B={3(5),5(1) Float32}, C={4(6),6(1) Float32}, "
             "transposeA=0, transposeB=0"},
            {A, f32({2, 5}), C,
             "A1 == B0 | A={4(3),3(1) Float32}, B={2(5),5(1) Float32}, C={4(5),5(1) Float32}, "
             "transposeA=0, transposeB=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(mm_check(p, c.A, c.B, c.C), c.expected);
    }
    // The flags are printed as numbers.
    EXPECT_EQ(mm_check(mm_param(true, true), f32({3, 4}), f32({5, 3}), f32({4, 6})),
              "B1 == C1 | A={3(4),4(1) Float32}, B={5(3),3(1) Float32}, C={4(6),6(1) Float32}, "
              "transposeA=1, transposeB=1");
    // The operands of the failing call above with C's 6 columns put back to 5: A becomes 4 x 3 and
    // B becomes 3 x 5. The messages of check_exec print the layouts as passed, unlike those of the
    // deduction.
    EXPECT_EQ(mm_check(mm_param(true, true), f32({3, 4}), f32({5, 3}), f32({4, 5})), kNoError);
}

// The blocked formats take A with four dimensions and B and C with three, and accept contiguous
// layouts only, where the default format allows padded rows.
TEST(MatrixMulCheckExec, MkFormats) {
    for (Format format : {Format::MK4, Format::MK4_DOT, Format::MK8}) {
        SCOPED_TRACE(static_cast<uint32_t>(format));
        // MK4 and MK4_DOT have the same block size, so they share shapes and expected results
        // here.
        size_t blk = format == Format::MK8 ? 8 : 4;
        auto p = mm_param(false, false, format);
        TensorLayout A = f32({2, 3, blk, blk}), B = f32({3, 5, blk}), C = f32({2, 5, blk});
        EXPECT_EQ(mm_check(p, A, B, C), kNoError);
        EXPECT_EQ(mm_check(p, f32({2, 3, blk}), B, C), "lhs == rhs | A.ndim is 3, 4_z is 4.");
        EXPECT_EQ(mm_check(p, A, f32({3, 5}), C), "lhs == rhs | B.ndim is 2, 3_z is 3.");
        EXPECT_EQ(mm_check(p, A, B, f32({2, 5, blk, 1})), "lhs == rhs | C.ndim is 4, 3_z is 3.");
        TensorLayout gap = B;
        // One extra element on the outermost stride, 20 to 21 for blocks of 4, leaves the shape
        // valid and breaks contiguity alone. A and C get the same treatment below.
        gap.stride[0] += 1;
        EXPECT_EQ(mm_check(p, A, gap, C), "(B).is_contiguous() | B is " + gap.to_string() + ".");
        TensorLayout gapA = A;
        gapA.stride[0] += 1;
        EXPECT_EQ(mm_check(p, gapA, B, C), "(A).is_contiguous() | A is " + gapA.to_string() + ".");
        TensorLayout gapC = C;
        gapC.stride[0] += 1;
        EXPECT_EQ(mm_check(p, A, B, gapC), "(C).is_contiguous() | C is " + gapC.to_string() + ".");
        // Only the expression is compared, because the layouts printed after it change with the
        // block size.
        EXPECT_EQ(expr_of(mm_check(p, A, B, f32({2, 6, blk}))), "B1 == C1");
        // transposition swaps the two block counts of each operand
        auto pt = mm_param(true, true, format);
        EXPECT_EQ(mm_check(pt, f32({3, 2, blk, blk}), f32({5, 3, blk}), C), kNoError);
        // Transposed, this A has 3 blocks of rows against C's 2, and 2 blocks of columns against
        // B's 3. Both are wrong, and the row count is reported because it is checked first.
        EXPECT_EQ(expr_of(mm_check(pt, f32({2, 3, blk, blk}), f32({5, 3, blk}), C)), "A0 == C0");
    }
}

// A's kind decides which rule C's dtype is held to, after A and B have been found to agree. For
// quantized operands exec looks at the kind of C and not at its scale: two QuantizedS8 with scale
// 1 accept a QuantizedS32 with scale 7, which the dtype deduction would refuse.
TEST(MatrixMulCheckExec, DtypesComputeModeAndWorkspace) {
    const auto p = mm_param(false, false);
    auto lay = [](std::initializer_list<size_t> shape, DType dt) { return with_dtype(shape, dt); };
    struct Case {
        DType A, B, C;
        const char* expected;
    } cases[] = {
            {dtype::Float32(), dtype::Float32(), dtype::Float32(), kNoError},
            {dtype::Float32(), dtype::Int8(), dtype::Float32(), "A.dtype.enumv() == B.dtype.enumv()"},
            {dtype::Float32(), dtype::Float32(), dtype::Float16(), "A.dtype == C.dtype"},
            {dtype::Int8(), dtype::Int8(), dtype::Int16(), kNoError},
            {dtype::Int8(), dtype::Int8(), dtype::Int32(), kNoError},
            {dtype::Int8(), dtype::Int8(), dtype::Int8(),
             "C.dtype == dtype::Int16() || C.dtype == dtype::Int32()"},
            {dtype::QuantizedS8(1.f), dtype::QuantizedS8(1.f), dtype::QuantizedS32(7.f), kNoError},
            {dtype::Quantized8Asymm(1.f, 2), dtype::Quantized8Asymm(1.f, 2), dtype::Int32(),
             "C.dtype.enumv() == DTypeEnum::QuantizedS32"},
            {dtype::QuantizedS4(1.f), dtype::QuantizedS4(1.f), dtype::QuantizedS32(1.f),
             "C.dtype.enumv() == DTypeEnum::QuantizedS16"},
            {dtype::Int16(), dtype::Int16(), dtype::Int32(), kNoError},
            {dtype::Int16(), dtype::Int16(), dtype::Int16(), "C.dtype == dtype::Int32()"},
            {dtype::Int16(), dtype::Int16(), dtype::Int8(), "C.dtype == dtype::Int32()"},
            // an unset C fails the check of A's kind
            {dtype::Float32(), dtype::Float32(), DType(), "A.dtype == C.dtype"},
            {dtype::Int8(), dtype::Int8(), DType(),
             "C.dtype == dtype::Int16() || C.dtype == dtype::Int32()"},
            {dtype::QuantizedS8(1.f), dtype::QuantizedS8(1.f), DType(),
             "C.dtype.enumv() == DTypeEnum::QuantizedS32"},
            {dtype::QuantizedS4(1.f), dtype::QuantizedS4(1.f), DType(),
             "C.dtype.enumv() == DTypeEnum::QuantizedS16"},
            {dtype::Int16(), dtype::Int16(), DType(), "C.dtype == dtype::Int32()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.A.name() << " " << c.B.name() << " " << c.C.name());
        // Shapes are valid and contiguous in each row, so the dtypes alone decide the outcome.
        EXPECT_EQ(mm_check(p, lay({4, 3}, c.A), lay({3, 5}, c.B), lay({4, 5}, c.C)), c.expected);
    }

    auto f32_mode = p;
    // FLOAT32 mode is refused even for operands that are Float32 already; it goes with
    // half-precision operands, as the loop below shows.
    f32_mode.compute_mode = param::MatrixMul::ComputeMode::FLOAT32;
    EXPECT_EQ(mm_check(f32_mode, f32({4, 3}), f32({3, 5}), f32({4, 5})),
              "ComputeMode::FLOAT32 is only available for Float16/BFloat16 input / output.");
    // The explicit DType gives the braced list one element type, which the range-for needs to
    // deduce it.
    for (DType half : {DType(dtype::Float16()), DType(dtype::BFloat16())}) {
        EXPECT_EQ(mm_check(f32_mode, lay({4, 3}, half), lay({3, 5}, half), lay({4, 5}, half)),
                  kNoError);
    }

    // One byte short of the requirement. The next call offers exactly the 64 bytes required, which
    // is enough.
    EXPECT_EQ(mm_check(p, f32({4, 3}), f32({3, 5}), f32({4, 5}), 63, 64),
              "workspace_in_bytes >= required_workspace_in_bytes");
    // Starts at zero so that the final comparison shows check_exec really returned a size.
    size_t got = 0;
    EXPECT_EQ(check_error([&] {
                  got = MatrixMul::check_exec(p, f32({4, 3}), f32({3, 5}), f32({4, 5}), 64, 64);
              }),
              kNoError);
    EXPECT_EQ(got, 64u);
}

namespace {

// C_dtype presets the output's dtype and leaves its shape empty; when it is left out, the
// deduction chooses the dtype too. Returns the failure text or C's layout, as deduce_mm does.
std::string deduce_bmm(const param::MatrixMul& p, const TensorLayout& A, const TensorLayout& B,
                       DType C_dtype = DType()) {
    TensorLayout C(C_dtype);
    std::string err = check_error([&] { BatchedMatrixMul::deduce_layout(p, A, B, C); });
    return err == kNoError ? C.to_string() : err;
}

// The operand rules sit in one condition, so any broken one yields this same prefix, and only the
// layouts printed after it tell which. It has to match the condition's source text exactly.
constexpr const char* kBadInput =
        "good_layout(A) && good_layout(B) && A1 == B0 && A[0] == B[0] && "
        "A.dtype.enumv() == B.dtype.enumv() | bad input layouts: ";

}  // namespace

// A batch is shared by giving it stride 0, not size 1: 4 against 1 is refused. For A = {4,2,3} the
// strides {16,8,1} are fine, whereas {6,2,1} overlaps rows of 3, and {5,3,1} puts batches closer
// than the 2 * 3 = 6 elements they take. C is contiguous even when an operand is padded or
// broadcast.
TEST(BatchedMatrixMulDeduce, OperandsAndBatches) {
    struct Case {
        bool ta, tb;
        TensorLayout A, B;
        // Holds a std::string because one row joins kBadInput with its layouts at run time.
        // "<bad>" marks rows that are checked for the prefix alone.
        std::string expected;
    } cases[] = {
            {false, false, f32({4, 2, 3}), f32({4, 3, 5}), "{4(10),2(5),5(1) Float32}"},
            {true, false, f32({4, 3, 2}), f32({4, 3, 5}), "{4(10),2(5),5(1) Float32}"},
            {false, true, f32({4, 2, 3}), f32({4, 5, 3}), "{4(10),2(5),5(1) Float32}"},
            {true, true, f32({4, 3, 2}), f32({4, 5, 3}), "{4(10),2(5),5(1) Float32}"},
            {false, false, f32({1, 2, 3}), f32({1, 3, 5}), "{1(10),2(5),5(1) Float32}"},
            // broadcast batch and padded rows are good operands
            {false, false, strided({4, 2, 3}, {0, 3, 1}), f32({4, 3, 5}),
             "{4(10),2(5),5(1) Float32}"},
            {false, false, strided({4, 2, 3}, {16, 8, 1}), f32({4, 3, 5}),
             "{4(10),2(5),5(1) Float32}"},
            {false, false, f32({4, 2, 3}), strided({4, 3, 5}, {0, 5, 1}),
             "{4(10),2(5),5(1) Float32}"},
            // the operands' dtype kinds must agree even when C's dtype is settled by A
            {false, false, f32({4, 2, 3}), with_dtype({4, 3, 5}, dtype::Int8()), "<bad>"},
            {false, false, f32({4, 2, 3}), f32({1, 3, 5}),
             std::string(kBadInput) + "A={4(6),2(3),3(1) Float32}, B={1(15),3(5),5(1) Float32}, "
                                      "C={ invalid}, transposeA=0, transposeB=0"},
            {false, false, f32({4, 2, 3}), f32({4, 4, 5}), "<bad>"},
            {false, false, f32({2, 3}), f32({3, 5}), "<bad>"},
            {false, false, strided({4, 2, 3}, {6, 3, 2}), f32({4, 3, 5}), "<bad>"},
            {false, false, strided({4, 2, 3}, {6, 2, 1}), f32({4, 3, 5}), "<bad>"},
            {false, false, strided({4, 2, 3}, {5, 3, 1}), f32({4, 3, 5}), "<bad>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.A.to_string() + " x " + c.B.to_string());
        std::string got = deduce_bmm(mm_param(c.ta, c.tb), c.A, c.B);
        if (c.expected == "<bad>") {
            // rfind with position 0 can match only at the start, so this tests for a prefix; a
            // text without it gives npos and fails.
            EXPECT_EQ(got.rfind(kBadInput, 0), 0u) << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

// The batched check deduces the output it expects from A and B and requires C to equal it, strides
// included. The plain multiply is looser, as it takes a padded C and an Int16 result for Int8
// operands.
TEST(BatchedMatrixMulCheckExec, ExpectedOutputAndWorkspace) {
    const auto p = mm_param(false, false);
    const TensorLayout A8 = with_dtype({2, 3, 4}, dtype::Int8()),
                       B8 = with_dtype({2, 4, 5}, dtype::Int8());
    // Int16 passes the deduction but exec accepts only the first candidate.
    EXPECT_EQ(deduce_bmm(p, A8, B8, dtype::Int16()), "{2(15),3(5),5(1) Int16}");
    auto check = [&](const TensorLayout& A, const TensorLayout& B, const TensorLayout& C,
                     size_t ws, size_t req) {
        return check_error([&] { BatchedMatrixMul::check_exec(p, A, B, C, ws, req); });
    };
    EXPECT_EQ(check(A8, B8, with_dtype({2, 3, 5}, dtype::Int16()), 0, 0),
              "dtype == rhs.dtype | could not compare layout on different dtypes: Int32 vs Int16");
    // the dtypes are compared before the shapes
    EXPECT_EQ(check(A8, B8, with_dtype({2, 3, 6}, dtype::Int16()), 0, 0),
              "dtype == rhs.dtype | could not compare layout on different dtypes: Int32 vs Int16");
    EXPECT_EQ(check(A8, B8, with_dtype({2, 3, 5}, dtype::Int32()), 0, 0), kNoError);
    // Shape and dtype are right, but the batches lie 20 elements apart instead of 3 * 5 = 15,
    // which is enough to refuse C.
    EXPECT_EQ(check(f32({2, 3, 4}), f32({2, 4, 5}), strided({2, 3, 5}, {20, 5, 1}), 0, 0),
              "C_expect.eq_layout(C) | bad layout for C: expect={2(15),3(5),5(1) Float32} "
              "got={2(20),3(5),5(1) Float32}");
    EXPECT_EQ(check(f32({2, 3, 4}), f32({2, 4, 5}), f32({2, 3, 5}), 10, 11),
              "workspace_in_bytes >= required_workspace_in_bytes | needed workspace: 11; got: 10");
}

// The last two dimensions must be equal and give n; the dimensions before them are multiplied into
// the batch. {2,5,4,4} becomes batch 10 with n = 4, and a bare {3,3} becomes batch 1.
TEST(MatrixInverse, CanonizeAndWorkspace) {
    struct Case {
        TensorLayout layout;
        const char* expected;  // "batch,n" or the failure
    } cases[] = {
            {f32({2, 3, 3}), "2,3"},
            {f32({3, 3}), "1,3"},
            {f32({2, 5, 4, 4}), "10,4"},
            {with_dtype({4, 4}, dtype::Float16()), "1,4"},
            {f32({3, 4}),
             "layout.is_contiguous() && layout.ndim >= 2 && layout[layout.ndim - 2] == "
             "layout[layout.ndim - 1] | invalid MatrixInverse layout: {3(4),4(1) Float32}"},
            {f32({3}), "<invalid>"},
            {strided({3, 3}, {4, 1}), "<invalid>"},
            {with_dtype({3, 3}, dtype::Int32()), "MatrixInverse only supports f16 & f32"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout.to_string());
        size_t batch = 0, n = 0;
        std::string err =
                check_error([&] { MatrixInverse::canonize_params(c.layout, &batch, &n); });
        if (std::string(c.expected) == "<invalid>") {
            // The message has to start right behind the three-character separator. If neither text
            // is found, npos + 3 wraps to 2 and differs from npos, so a call that unexpectedly
            // succeeds still fails the row.
            EXPECT_EQ(err.find("invalid MatrixInverse layout: "), err.find(" | ") + 3) << err;
        } else if (err == kNoError) {
            EXPECT_EQ(std::to_string(batch) + "," + std::to_string(n), c.expected);
        } else {
            EXPECT_EQ(err, c.expected);
        }
    }
    TensorLayout dst;
    MatrixInverse::deduce_layout(f32({2, 3, 3}), dst);
    EXPECT_EQ(dst.to_string(), "{2(9),3(3),3(1) Float32}");

    // The implementation's rule sees the canonized sizes.
    class Inverse final : public MatrixInverse {
    public:
        explicit Inverse(Handle* h) : MatrixInverse(h) {}
        // Does nothing, since the test asks only for workspace sizes.
        void exec(const TensorRef&, const TensorRef&, const Workspace&) override {}
        // Puts each argument in its own decimal digits, so one number reveals whether the caller
        // passed them correctly and in order.
        size_t workspace_rule(size_t batch, size_t n, size_t dtype_size) override {
            return batch * 1000 + n * 10 + dtype_size;
        }
    };
    // Declared before the operator built on its handle, so that it is destroyed after it.
    dnn_test::CpuEnv env(0);
    Inverse inv(env.handle());
    // Batch 2, n 3 and the 4 bytes of a Float32 give 2 * 1000 + 3 * 10 + 4.
    EXPECT_EQ(inv.get_workspace_in_bytes(f32({2, 3, 3}), f32({2, 3, 3})), 2034u);
    EXPECT_EQ(check_error([&] { inv.get_workspace_in_bytes(f32({2, 3, 3}), f32({3, 3, 3})); }),
              "src.eq_layout(dst) | src and dst unequal: {2(9),3(3),3(1) Float32} vs "
              "{3(9),3(3),3(1) Float32}");
}

// With r the smaller of m and n, the factors are u = m x r and vt = r x n, or m x m and n x n when
// square factors are asked for; s has r values per batch. A 3 x 5 source gives a 3 x 5 vt, or a 5
// x 5 one when square.
TEST(SVD, DeduceLayouts) {
    struct Case {
        bool square, with_factors;
        TensorLayout src;
        const char* u;
        const char* s;
        const char* vt;
    } cases[] = {
            {false, true, f32({2, 3, 5}), "{2(9),3(3),3(1) Float32}", "{2(3),3(1) Float32}",
             "{2(15),3(5),5(1) Float32}"},
            {true, true, f32({2, 3, 5}), "{2(9),3(3),3(1) Float32}", "{2(3),3(1) Float32}",
             "{2(25),5(5),5(1) Float32}"},
            {true, true, f32({5, 3}), "{5(5),5(1) Float32}", "{3(1) Float32}",
             "{3(3),3(1) Float32}"},
            {false, true, f32({5, 3}), "{5(3),3(1) Float32}", "{3(1) Float32}",
             "{3(3),3(1) Float32}"},
            {false, false, f32({4, 2, 6}), "{7(1) Float32}", "{4(2),2(1) Float32}",
             "{7(1) Float32}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.src.to_string());
        param::SVD p;
        p.square_factors = c.square;
        p.with_factors = c.with_factors;
        // u and vt are left alone without factors
        TensorLayout u = f32({7}), s, vt = f32({7});
        SVD::deduce_layout(p, c.src, u, s, vt);
        EXPECT_EQ(u.to_string(), c.u);
        EXPECT_EQ(s.to_string(), c.s);
        EXPECT_EQ(vt.to_string(), c.vt);
    }
    size_t batch, m, n;
    // Leading dimensions fold into the batch, 2 * 2 = 4, while m and n stay apart because the
    // matrix needn't be square.
    SVD::canonize_params(f32({2, 2, 3, 5}), &batch, &m, &n);
    EXPECT_EQ(batch, 4u);
    EXPECT_EQ(m, 3u);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(check_error([] { SVD::canonize_params(f32({3}), nullptr, nullptr, nullptr); }),
              "layout.is_contiguous() && layout.ndim >= 2 | invalid SVD layout: {3(1) Float32}");
    // Float16 is refused here although MatrixInverse takes it.
    EXPECT_EQ(check_error([] {
                  SVD::canonize_params(with_dtype({3, 3}, dtype::Float16()), nullptr, nullptr,
                                       nullptr);
              }),
              "SVD only supports f32");
}

// Both the plain and the batched deduction must refuse the mode. Shapes and dtypes are valid in
// both calls, so nothing else can cause the failure.
TEST(MatrixMulDeduce, ComputeModeOutsideItsEnumIsRefused) {
    // a stored record can carry any word
    for (uint32_t mode : {2u, 0xffffffffu}) {
        auto p = mm_param(false, false);
        p.compute_mode = static_cast<param::MatrixMul::ComputeMode>(mode);
        // The mode is expected in decimal, so 0xffffffff appears as 4294967295. The text is
        // searched for rather than compared whole, which leaves room for a checked expression
        // around it.
        const std::string want = "invalid matrix multiply compute_mode: " + std::to_string(mode);
        EXPECT_NE(deduce_mm(p, f32({4, 3}), f32({3, 5})).find(want), std::string::npos);
        TensorLayout C;
        EXPECT_NE(check_error([&] {
                      BatchedMatrixMul::deduce_layout(p, f32({2, 4, 3}), f32({2, 3, 5}), C);
                  }).find(want),
                  std::string::npos);
    }
}
