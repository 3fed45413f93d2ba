// Portable type conversion: the conversion table, the checks in order and
// the pairs this build leaves out.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "dnn/tensor_format.h"
#include "fallback/type_cvt.h"
#include "support/elemwise_tester.h"

namespace {

using namespace elemwise_test;
using dnn::fallback::TypeCvtImpl;

// Runs one conversion through a fresh operator and hands back its error text, empty on success, so
// three of the four tests state their expectation on that string alone. Whenever a call is
// refused, the helper also checks that the destination was left unwritten, so those tests need not
// repeat it. The image2d test goes to the operator directly because it works on hand-made layouts
// over plain vectors.
std::string convert(Tensor& src, Tensor& dst) {
    TypeCvtImpl opr(handle());
    std::string err = error_of([&] { opr.exec(src.ref(), dst.ref()); });
    if (!err.empty()) {
        EXPECT_TRUE(untouched(dst)) << err;
    }
    return err;
}

TEST(FallbackTypeCvt, ConversionTable) {
    struct Row {
        DTypeEnum from, to;
        double in, want;
    };
    // A float goes to Int8 in two steps: truncation toward zero into int32, then the low byte read
    // as signed. So 300 gives 300 - 256 = 44, and INT32_MAX, whose low byte is 0xff, gives -1.
    // Integer sources take just the second step: 200 becomes 200 - 256 = -56. Int32 to Float32
    // rounds ties to even above 2^24, which is why 16777217 goes down and 16777219 goes up.
    const Row rows[] = {
            {DTypeEnum::Float32, DTypeEnum::Int8, 127.9, 127},
            {DTypeEnum::Float32, DTypeEnum::Int8, -128.5, -128},
            {DTypeEnum::Float32, DTypeEnum::Int8, 300.0, 44},
            {DTypeEnum::Float32, DTypeEnum::Int8, -300.0, -44},
            {DTypeEnum::Float32, DTypeEnum::Int8, 3e9, -1},    // saturates to INT32_MAX
            {DTypeEnum::Float32, DTypeEnum::Int8, -3e9, 0},    // INT32_MIN
            {DTypeEnum::Float32, DTypeEnum::Int8, NAN, 0},
            {DTypeEnum::Uint8, DTypeEnum::Int8, 200, -56},
            {DTypeEnum::Int8, DTypeEnum::Int8, -7, -7},
            {DTypeEnum::Int32, DTypeEnum::Int8, 257, 1},
            {DTypeEnum::Int32, DTypeEnum::Float32, 16777217, 16777216},
            {DTypeEnum::Int32, DTypeEnum::Float32, 16777219, 16777220},
            {DTypeEnum::Uint8, DTypeEnum::Float32, 255, 255},
            {DTypeEnum::Int8, DTypeEnum::Float32, -128, -128},
            {DTypeEnum::Float32, DTypeEnum::Float32, -0.375, -0.375},
    };
    for (const Row& r : rows) {
        // The lengths cover a lone element, a multiple of 16, and two lengths that leave a tail
        // after blocks of 16 (17 = 16 + 1, 77 = 4 * 16 + 13). The values must not depend on which
        // part of a loop handles them.
        for (size_t n : {size_t(1), size_t(17), size_t(64), size_t(77)}) {
            Tensor src({n}, dtype_of(r.from)), dst({n}, dtype_of(r.to));
            for (size_t i = 0; i < n; ++i) {
                if (r.from == DTypeEnum::Float32) {
                    src.at<float>(i) = float(r.in);
                } else {
                    set(src, i, r.in);
                }
            }
            ASSERT_EQ(convert(src, dst), "");
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(get(dst, i), r.want) << dtype_of(r.from).name() << " " << r.in;
        }
    }
}

// Each destination breaks one condition and meets the other two, so the text found in the error
// tells which check refused it.
TEST(FallbackTypeCvt, ChecksInOrder) {
    Tensor s({2, 3}, dnn::dtype::Float32());
    // Rows of 3 elements lie 4 apart, which leaves a gap of one; the message prints each dimension
    // with its stride in brackets.
    Tensor nc({2, 3}, {4, 1}, dnn::dtype::Int8());
    std::string err = convert(s, nc);
    EXPECT_NE(err.find("(dst).is_contiguous()"), std::string::npos) << err;
    EXPECT_NE(err.find("dst is {2(4),3(1) Int8}."), std::string::npos) << err;
    // It has six elements like the source, so comparing element counts would let it through; the
    // shapes themselves have to be equal.
    Tensor t({3, 2}, dnn::dtype::Int8());
    err = convert(s, t);
    EXPECT_NE(err.find("src.eq_shape(dst)"), std::string::npos) << err;
    Tensor b({2, 3}, dnn::dtype::Byte());
    err = convert(s, b);
    EXPECT_NE(err.find("cat == DTypeCategory::FLOAT"), std::string::npos) << err;
}

TEST(FallbackTypeCvt, PairsOutsideTheTable) {
    struct Row {
        dnn::DType from, to;
        // The two refusals differ in kind: one names a conversion left out of the build, the other
        // rejects the type itself.
        bool not_supported;  // else "bad dtype"
    };
    const Row rows[] = {
            {dnn::dtype::Float32(), dnn::dtype::Uint8(), true},
            {dnn::dtype::Float32(), dnn::dtype::Int32(), true},
            {dnn::dtype::Float16(), dnn::dtype::Float32(), true},
            {dnn::dtype::Int16(), dnn::dtype::Int8(), true},
            {dnn::dtype::QuantizedS8(0.5f), dnn::dtype::Float32(), true},
            {dnn::dtype::Float32(), dnn::dtype::QuantizedS8(0.5f), true},
            {dnn::dtype::Float32(), dnn::dtype::Quantized4Asymm(0.5f, 1), true},
            {dnn::dtype::Uint16(), dnn::dtype::Float32(), false},
            {dnn::dtype::Float32(), dnn::dtype::QuantizedS16(0.5f), false},
    };
    for (const Row& r : rows) {
        Tensor s({4}, r.from), d({4}, r.to);
        std::string err = convert(s, d);
        if (r.not_supported) {
            EXPECT_NE(err.find("not supported in this build"), std::string::npos) << err;
        } else {
            // Here the whole message is compared, while the other refusal is only searched for its
            // fixed part.
            EXPECT_EQ(err, "bad dtype");
        }
    }
    // a non-contiguous source of a supported pair takes the general path
    Tensor s({2, 3}, {4, 1}, dnn::dtype::Float32()), d({2, 3}, dnn::dtype::Int8());
    // Float32 to Int8 is in the table, so the gap in the source rows alone causes this refusal.
    // The destination is packed, since a gap there would fail the contiguity check first.
    EXPECT_NE(convert(s, d).find("not supported in this build"), std::string::npos);
}

// An image2d layout whose rows are padded to the row pitch is contiguous for
// its format but not dense: it is converted at the right places or refused,
// never walked densely.
TEST(FallbackTypeCvt, PaddedImage2DIsNeverWalkedDensely) {
    dnn::TensorFormat fmt = dnn::Image2DPack4TensorFormat::make(1, 64, 0);
    TensorLayout img(TensorShape{2, 2, 1, 4}, dnn::dtype::Float32());
    img.format = fmt;
    // The format must be set before this call, because the strides come from it: a dense layout
    // would get 2 * 1 * 4 = 8 for the outer stride instead of the 16 asserted below.
    img.init_contiguous_stride();
    ASSERT_TRUE(img.is_contiguous());
    ASSERT_EQ(img.stride[0], 16);  // 8 elements per row, pitch 16
    TensorLayout dense(TensorShape{2, 2, 1, 4}, dnn::dtype::Float32());
    struct Row {
        const char* name;
        bool image_src, image_dst;
    };
    for (const Row& r : {Row{"image to image", true, true}, Row{"image to dense", true, false},
                         Row{"dense to image", false, true}}) {
        // Both buffers hold two rows of 16, enough for the padded layout; a dense layout uses the
        // first 16 elements only. No source value is -1, so a -1 in the output means that the
        // element was not written.
        std::vector<float> x(32), out(32, -1.0f);
        for (size_t i = 0; i < 32; ++i) x[i] = float(i);
        TypeCvtImpl opr(handle());
        TensorLayout sl = r.image_src ? img : dense, dl = r.image_dst ? img : dense;
        std::string err = error_of([&] {
            opr.exec(TensorRef(x.data(), sl), TensorRef(out.data(), dl));
        });
        // Refusing the layout is an accepted outcome, but then nothing may have been written, not
        // even the elements that a dense walk would have placed correctly.
        if (!err.empty()) {
            EXPECT_NE(err.find("not supported in this build"), std::string::npos) << r.name << err;
            for (float v : out) EXPECT_EQ(v, -1.0f) << r.name;
            continue;
        }
        for (size_t e = 0; e < 16; ++e) {
            // Maps the logical element to its place in the padded rows: e = 10 is element 2 of row
            // 1, so 10 / 8 * 16 + 10 % 8 = 18. A dense walk would use 10 and read or write
            // padding.
            size_t off = e / 8 * 16 + e % 8;
            EXPECT_EQ(out[r.image_dst ? off : e], x[r.image_src ? off : e]) << r.name << " " << e;
        }
        if (r.image_dst) {
            // Index 8 is the first padding element after row 0. A dense walk over 16 elements
            // would overwrite it.
            EXPECT_EQ(out[8], -1.0f) << r.name << " padding";
        }
    }
}

}  // namespace
