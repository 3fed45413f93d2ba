/*
 * Checks how TensorFormat and its Image2DPack4TensorFormat implementation are created, shared,
 * validated, laid out, collapsed and serialized. Most tests walk a table: each row builds a layout
 * through image_layout, gets strides from with_strides or init_contiguous_stride, then compares
 * the result or the failure text. error_of turns a failure into a string, from which assert_expr
 * and extra_of take the failed condition and its detail, so changing an assertion's wording breaks
 * these tests. Formats are cached by axis, alignment and vendor, so object identity is part of
 * what is tested.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "dnn/dtype.h"
#include "dnn/tensor.h"
#include "dnn/tensor_format.h"
#include "support/basic_error_text.h"

using dnn::DefaultTensorFormat;
using dnn::Image2DPack4TensorFormat;
using dnn::TensorFormat;
using dnn::TensorLayout;
namespace dtype = dnn::dtype;
using basic_test::assert_expr;
using basic_test::error_of;
using basic_test::extra_of;
using basic_test::kNoError;

namespace {

// Fills in dtype, format and shape but computes no strides; callers must set those before using
// anything that depends on them.
TensorLayout image_layout(const std::vector<size_t>& shape, TensorFormat format,
                          dnn::DType dt = dtype::Float32()) {
    TensorLayout ly(dt);
    ly.format = format;
    ly.ndim = shape.size();
    for (size_t i = 0; i < shape.size(); ++i) ly.shape[i] = shape[i];
    return ly;
}

// Takes the layout by value, so one base layout can serve several table rows with different
// strides.
TensorLayout with_strides(TensorLayout ly, const std::vector<ptrdiff_t>& stride) {
    for (size_t i = 0; i < stride.size(); ++i) ly.stride[i] = stride[i];
    return ly;
}

std::string hex(const std::string& bytes) {
    std::string out;
    char buf[4];
    // Reading bytes as unsigned char matters from 0x80 up: a negative char would be sign-extended
    // and print as more than two digits.
    for (unsigned char c : bytes) {
        // Two digits, a space and the terminator fill the four bytes of buf exactly.
        snprintf(buf, sizeof(buf), "%02x ", c);
        out += buf;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

}  // namespace

/* ---------------- creation and identity ---------------- */

TEST(TensorFormat, DefaultFormat) {
    TensorFormat fmt;
    EXPECT_TRUE(fmt.is_default());
    EXPECT_EQ(fmt, DefaultTensorFormat::make());
    EXPECT_EQ(fmt.type(), TensorFormat::Type::DEFAULT);
    EXPECT_EQ(fmt.to_string(), "default{}");
    // A default format adds no "@ ..." part to the layout text, unlike the image formats further
    // down.
    EXPECT_EQ(TensorLayout({2}, dtype::Int8()).to_string(), "{2(1) Int8}");
}

TEST(TensorFormat, Image2DCacheIdentity) {
    // The base for the comparisons below: equal parameters must give the same pointer, and
    // changing any one of the three must give a different object.
    const Image2DPack4TensorFormat* a = Image2DPack4TensorFormat::make_raw(1, 4, 0);
    EXPECT_EQ(a, Image2DPack4TensorFormat::make_raw(1, 4, 0));
    EXPECT_NE(a, Image2DPack4TensorFormat::make_raw(1, 4, 1));
    EXPECT_NE(a, Image2DPack4TensorFormat::make_raw(2, 4, 0));
    EXPECT_NE(a, Image2DPack4TensorFormat::make_raw(1, 8, 0));
    EXPECT_EQ(Image2DPack4TensorFormat::make(1, 4, 0), TensorFormat(a));
    EXPECT_FALSE(TensorFormat(a).is_default());

    EXPECT_EQ(a->align_axis(), 1u);
    // The alignment is held as a base-2 logarithm: 4 is stored as 2.
    EXPECT_EQ(a->align_size_in_elements_log2(), 2u);
    EXPECT_EQ(a->vendor_type(), 0u);
    EXPECT_EQ(a->to_string(), "I2D{1,4}");

    const Image2DPack4TensorFormat* v1 = Image2DPack4TensorFormat::make_raw(1, 64, 1);
    // Changing the axis keeps alignment 64 and vendor 1; asking for the current axis gives back an
    // equal format.
    EXPECT_EQ(v1->change_axis(3), Image2DPack4TensorFormat::make(3, 64, 1));
    EXPECT_EQ(v1->change_axis(1), TensorFormat(v1));
}

TEST(TensorFormat, Image2DConcurrentFirstCreationGivesOneObject) {
    // Sized up front so that each thread writes its own slot and needs no lock; the slots are read
    // only after every join.
    std::vector<const Image2DPack4TensorFormat*> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&got, i] { got[i] = Image2DPack4TensorFormat::make_raw(5, 128, 7); });
    // No other test in this file uses the parameters (5, 128, 7), so the threads compete to create
    // the entry instead of finding one made here earlier.
    for (auto& t : threads) t.join();
    for (auto* p : got) EXPECT_EQ(p, got[0]);
}

TEST(TensorFormat, Image2DCreationFailures) {
    // The rows cover alignments that no shift of 1 can produce (6 lies between 4 and 8), a zero
    // axis or alignment, and 2^32, the first value that no longer fits uint32_t. A zero alignment
    // is reported by the non-zero check, not as a bad power of two.
    struct Case {
        size_t axis, align;
        const char* expr;
        const char* extra;
    } cases[] = {
            {1, 6, "(1u << m_align_size_in_elements_log2) == align_size_in_elements",
             "align size not power of 2: 6"},
            {1, 12, "(1u << m_align_size_in_elements_log2) == align_size_in_elements",
             "align size not power of 2: 12"},
            {0, 4, "align_size_in_elements && align_axis", ""},
            {1, 0, "align_size_in_elements && align_axis", ""},
            {size_t(1) << 32, 4,
             "std::max(align_axis, align_size_in_elements) <= std::numeric_limits<uint32_t>::max()",
             ""},
            {1, size_t(1) << 32,
             "std::max(align_axis, align_size_in_elements) <= std::numeric_limits<uint32_t>::max()",
             ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.axis) + "," + std::to_string(c.align));
        // twice: a failed creation must not leave a usable (or null) entry
        for (int round = 0; round < 2; ++round) {
            std::string msg = error_of([&] { Image2DPack4TensorFormat::make_raw(c.axis, c.align, 0); });
            EXPECT_EQ(assert_expr(msg), c.expr);
            EXPECT_EQ(extra_of(msg), c.extra);
        }
    }
}

TEST(TensorFormat, AsImpl) {
    TensorFormat def;
    TensorFormat img = Image2DPack4TensorFormat::make(1, 4, 0);
    // Comparing addresses shows that as_impl refers to the format's own implementation object, not
    // to a copy.
    EXPECT_EQ(&img.as_impl<Image2DPack4TensorFormat>(), img.impl());
    EXPECT_EQ(&def.as_impl<DefaultTensorFormat>(), def.impl());
    // The message ends in the number of the requested type: 1 for image2d, 0 for default.
    EXPECT_EQ(error_of([&] { def.as_impl<Image2DPack4TensorFormat>(); }),
              "can not convert tensor format default{} to 1");
    EXPECT_EQ(error_of([&] { img.as_impl<DefaultTensorFormat>(); }),
              "can not convert tensor format I2D{1,4} to 0");
}

/* ---------------- image2d strides and validity ---------------- */

TEST(TensorFormat, Image2DInitStrides) {
    // Strides are counted in elements, and the row pitch is rounded up to A elements. With vendor
    // 0 the rows fit A = align / dtype size: 32 / 4 = 8 raises a row of 5 * 4 = 20 to 24. With
    // vendor 1 they fit A = align * 4: 16 * 4 = 64 raises 24 to 64. The axes from align_axis on
    // form one row.
    struct Case {
        size_t axis, align;
        uint32_t vendor;
        dnn::DType dt;
        std::vector<size_t> shape;
        const char* strides;  // layout text
        // Padding is included: three rows with pitch 64 give 192, although the shape holds 72
        // elements.
        size_t nr_elems;
    } cases[] = {
            {1, 16, 0, dtype::Float32(), {3, 6, 4}, "{3(24),6(4),4(1)", 72},
            {1, 16, 1, dtype::Float32(), {3, 6, 4}, "{3(64),6(4),4(1)", 192},
            {1, 32, 0, dtype::Float32(), {2, 5, 4}, "{2(24),5(4),4(1)", 48},
            {2, 16, 0, dtype::Float16(), {2, 3, 4}, "{2(24),3(8),4(1)", 48},
            {1, 4, 0, dtype::Int8(), {2, 3, 4}, "{2(12),3(4),4(1)", 24},
            {1, 4, 1, dtype::Int8(), {2, 3, 4}, "{2(16),3(4),4(1)", 32},
            {1, 4, 0, dtype::Float32(), {2, 3, 4}, "{2(12),3(4),4(1)", 24},  // A < 1 element
            {2, 8, 0, dtype::Int16(), {5, 2, 1, 4}, "{5(8),2(4),1(4),4(1)", 40},
    };
    for (const Case& c : cases) {
        TensorFormat fmt = Image2DPack4TensorFormat::make(c.axis, c.align, c.vendor);
        TensorLayout ly = image_layout(c.shape, fmt, c.dt);
        SCOPED_TRACE(ly.to_string());
        EXPECT_EQ(ly.init_contiguous_stride(), c.nr_elems);
        std::string text = ly.to_string();
        // Cuts the text at the first space, dropping format and dtype, which is why the expected
        // strings have no closing brace.
        EXPECT_EQ(text.substr(0, text.find(' ')), c.strides);
        EXPECT_TRUE(ly.is_contiguous());
    }
    // A layout with no axes returns 0 instead of failing the check that ndim exceeds the align
    // axis.
    TensorLayout none{dtype::Float32()};
    none.format = Image2DPack4TensorFormat::make(1, 16, 0);
    EXPECT_EQ(none.init_contiguous_stride(), 0u);
}

TEST(TensorFormat, Image2DInitStridesFailures) {
    TensorFormat fmt = Image2DPack4TensorFormat::make(1, 16, 0);
    // Each row breaks one condition: an invalid dtype, too few axes for align axis 1, a last axis
    // that is not a multiple of PIXEL_SIZE, and a zero-sized axis.
    struct Case {
        TensorLayout layout;
        const char* expr;
        const char* extra;
    } cases[] = {
            {image_layout({2, 4}, fmt, dnn::DType()),
             "layout.dtype.valid() && layout.ndim > m_align_axis", "dtype=invalid ndim=2 align=1"},
            {image_layout({4}, fmt), "layout.dtype.valid() && layout.ndim > m_align_axis",
             "dtype=Float32 ndim=1 align=1"},
            {image_layout({3, 6}, fmt), "!(layout.shape[layout.ndim - 1] % PIXEL_SIZE)",
             "bad shape: 6"},
            {image_layout({3, 0, 4}, fmt), "layout.shape[i] && layout.stride[i] >= 0", ""},
    };
    for (const Case& c : cases) {
        // Works on a copy because the table rows are const here and init_contiguous_stride writes
        // to the layout.
        TensorLayout ly = c.layout;
        SCOPED_TRACE(ly.to_string());
        std::string msg = error_of([&] { ly.init_contiguous_stride(); });
        EXPECT_EQ(assert_expr(msg), c.expr);
        EXPECT_EQ(extra_of(msg), c.extra);
    }
    // The shape is acceptable, so the dtype alone causes the failure. This message isn't an
    // assertion text, so it is compared whole.
    TensorLayout low_bit = image_layout({2, 4}, fmt, dtype::IntB4());
    EXPECT_EQ(error_of([&] { low_bit.init_contiguous_stride(); }),
              "attempt to get size of lowbit dtype IntB4");
}

TEST(TensorFormat, Image2DAssertValid) {
    const Image2DPack4TensorFormat* f1 = Image2DPack4TensorFormat::make_raw(1, 16, 0);
    const Image2DPack4TensorFormat* f2 = Image2DPack4TensorFormat::make_raw(2, 16, 0);
    // For Float32 an alignment of 16 is 4 elements, giving a mask of 3: 24 and 28 have no bits in
    // common with it, while 26 & 3 = 2 is refused. The check looks at the first non-zero stride
    // going outward from the axis above the row, so f2 with strides {26, 8, 1} stops at 8 and
    // never tests 26.
    struct Case {
        const Image2DPack4TensorFormat* fmt;
        std::vector<size_t> shape;
        std::vector<ptrdiff_t> stride;
        const char* expr;  // empty: valid
        const char* extra;
    } cases[] = {
            {f1, {3, 6, 4}, {24, 4, 1}, "", ""},
            {f1, {3, 6, 4}, {0, 4, 1}, "", ""},    // broadcast rows
            {f1, {3, 6, 4}, {28, 4, 1}, "", ""},  // wider, still aligned
            {f1, {3, 6, 4}, {26, 4, 1}, "!(first_non_zero_stride & mask)",
             "first stride is 26, but alignment is 4"},
            // the first non-zero stride below the row is the one checked
            {f2, {2, 3, 4}, {26, 0, 1}, "!(first_non_zero_stride & mask)",
             "first stride is 26, but alignment is 4"},
            {f2, {2, 3, 4}, {26, 8, 1}, "", ""},
            {f1, {3, 6, 4}, {24, -4, 1}, "layout.shape[i] && layout.stride[i] >= 0", ""},
            {f1, {3, 6, 5}, {24, 4, 1}, "!(layout.shape[layout.ndim - 1] % PIXEL_SIZE)",
             "bad shape: 5"},
    };
    for (const Case& c : cases) {
        TensorLayout ly = with_strides(image_layout(c.shape, TensorFormat(c.fmt)), c.stride);
        SCOPED_TRACE(ly.to_string());
        std::string msg = error_of([&] { c.fmt->assert_valid(ly); });
        // An empty expr marks a valid layout, for which error_of must report that nothing failed.
        if (!*c.expr) {
            EXPECT_EQ(msg, kNoError);
            continue;
        }
        EXPECT_EQ(assert_expr(msg), c.expr);
        EXPECT_EQ(extra_of(msg), c.extra);
    }
}

TEST(TensorFormat, Image2DIsContiguous) {
    TensorFormat fmt = Image2DPack4TensorFormat::make(1, 32, 0);  // A = 8 for Float32
    TensorLayout base = image_layout({2, 5, 4}, fmt);
    // The row holds 5 * 4 = 20 elements, so the smallest aligned pitch is 24, and 32 counts as
    // contiguous too. A pitch of 28 covers the row but fails 28 & 7, while 16 is aligned but
    // shorter than the row; both raise an error instead of returning false. A zero pitch just
    // gives false, and the stride of a size-1 axis is ignored, even at 999.
    struct Case {
        TensorLayout layout;
        const char* result;  // "true", "false" or the row-pitch message
    } cases[] = {
            {with_strides(base, {24, 4, 1}), "true"},
            {with_strides(base, {32, 4, 1}), "true"},
            {with_strides(base, {24, 0, 1}), "false"},
            {with_strides(base, {24, 4, 2}), "false"},
            {with_strides(base, {0, 4, 1}), "false"},
            {with_strides(image_layout({1, 5, 4}, fmt), {999, 4, 1}), "true"},
            {with_strides(base, {28, 4, 1}),
             "invalid row pitch: 28; layout: {2(28),5(4),4(1) @ I2D{1,32} Float32}"},
            {with_strides(base, {16, 4, 1}),
             "invalid row pitch: 16; layout: {2(16),5(4),4(1) @ I2D{1,32} Float32}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout.to_string());
        // Folds the three possible outcomes, true, false and an error, into one string that a
        // single table column can describe.
        bool contiguous = false;
        std::string got = error_of([&] { contiguous = c.layout.is_contiguous(); });
        if (got == kNoError) got = contiguous ? "true" : "false";
        if (got == "true" || got == "false") {
            EXPECT_EQ(got, c.result);
            continue;
        }
        EXPECT_EQ(assert_expr(got), "s > expected && !(s & mask)");
        EXPECT_EQ(extra_of(got), c.result);
    }
    EXPECT_EQ(assert_expr(error_of([&] { image_layout({2, 4}, fmt, dnn::DType()).is_contiguous(); })),
              "layout.dtype.valid()");
}

TEST(TensorFormat, Image2DRowPitchAndSpan) {
    // The span counts whole padded rows. In the last row the pitch is 16 elements or 64 bytes, and
    // two rows give a high end of 32 although each row uses only 4. Where all strides above the
    // row are zero, the pitch has to come from the aligned row width instead: 20 elements are 80
    // bytes, which alignment 64 rounds up to 128, or 32 elements.
    struct Case {
        size_t axis, align;
        uint32_t vendor;
        std::vector<size_t> shape;
        std::vector<ptrdiff_t> stride;  // empty: contiguous for the format
        size_t pitch_bytes, high_elem;
    } cases[] = {
            {1, 16, 0, {3, 6, 4}, {}, 96, 72},
            {1, 16, 1, {3, 6, 4}, {}, 256, 192},
            {1, 16, 0, {3, 6, 4}, {0, 4, 1}, 96, 24},  // broadcast rows count once
            {1, 64, 0, {3, 5, 4}, {0, 4, 1}, 128, 32},  // 80 bytes raised to 64
            {1, 64, 1, {3, 5, 4}, {0, 4, 1}, 1024, 256},
            {2, 16, 0, {2, 3, 4}, {0, 0, 1}, 16, 4},
            {2, 16, 0, {2, 3, 4}, {16, 0, 1}, 64, 32},  // pitch from the outer axis
    };
    for (const Case& c : cases) {
        const Image2DPack4TensorFormat* fmt =
                Image2DPack4TensorFormat::make_raw(c.axis, c.align, c.vendor);
        TensorLayout ly = image_layout(c.shape, TensorFormat(fmt));
        if (c.stride.empty())
            ly.init_contiguous_stride();
        else
            ly = with_strides(ly, c.stride);
        SCOPED_TRACE(ly.to_string());
        EXPECT_EQ(fmt->image_row_pitch(ly), c.pitch_bytes);
        TensorLayout::Span s = ly.span();
        EXPECT_EQ(s.low_elem, 0);
        EXPECT_EQ(s.low_byte, 0);
        EXPECT_EQ(s.high_elem, c.high_elem);
        // The factor 4 is the size of Float32, the default dtype of image_layout.
        EXPECT_EQ(s.high_byte, c.high_elem * 4);
    }
    // an align axis beyond the layout is refused, never read past the axes
    const Image2DPack4TensorFormat* far = Image2DPack4TensorFormat::make_raw(100, 4, 0);
    TensorLayout ly = image_layout({2, 4}, TensorFormat(far));
    EXPECT_EQ(assert_expr(error_of([&] { far->image_row_pitch(ly); })),
              "layout.dtype.valid() && layout.ndim > m_align_axis");
}

TEST(TensorFormat, Image2DCollapse) {
    // Axes on either side of the row boundary are merged separately, so each result has two axes
    // and its format is rewritten to align axis 1 with the same alignment. For {2, 3, 5, 4} with
    // axis 2, the outer axes become 2 * 3 = 6 and the row 5 * 4 = 20.
    struct Case {
        size_t axis, align;
        std::vector<size_t> shape;
        const char* result;
    } cases[] = {
            {1, 16, {3, 6, 4}, "{3(24),24(1) @ I2D{1,16} Float32}"},
            {2, 16, {2, 3, 5, 4}, "{6(20),20(1) @ I2D{1,16} Float32}"},
            {2, 4, {2, 1, 3, 8}, "{2(24),24(1) @ I2D{1,4} Float32}"},
            {1, 4, {1, 1, 4}, "{1(4),4(1) @ I2D{1,4} Float32}"},
            // axis 0 is the only row axis: kept even with size 1
            {1, 4, {1, 3, 4}, "{1(12),12(1) @ I2D{1,4} Float32}"},
            // padded pitch: the row boundary is never merged across
            {1, 64, {2, 3, 4}, "{2(16),12(1) @ I2D{1,64} Float32}"},
            // the pitch axis merges with the axes above it
            {3, 4, {2, 2, 3, 4}, "{12(4),4(1) @ I2D{1,4} Float32}"},
    };
    for (const Case& c : cases) {
        TensorLayout ly = image_layout(c.shape, Image2DPack4TensorFormat::make(c.axis, c.align, 0));
        ly.init_contiguous_stride();
        SCOPED_TRACE(ly.to_string());
        EXPECT_EQ(ly.collapse_contiguous().to_string(), c.result);
    }
}

/* ---------------- serialization ---------------- */

TEST(TensorFormat, Serialize) {
    // The first four bytes hold the type, low byte first, and an image format adds one byte for
    // its axis. Alignment and vendor are not written: alignment 4 appears nowhere, and vendor 1
    // leaves no trace in the second image example.
    EXPECT_EQ(hex(TensorFormat().serialize()), "00 00 00 00");
    EXPECT_EQ(hex(Image2DPack4TensorFormat::make(2, 4, 0).serialize()), "01 00 00 00 02");
    EXPECT_EQ(hex(Image2DPack4TensorFormat::make(255, 4, 1).serialize()), "01 00 00 00 ff");
    // Axis 255 is the largest that one byte can hold; 256 would be stored as 0, so the comparison
    // with the original axis fails.
    EXPECT_EQ(assert_expr(error_of([] { Image2DPack4TensorFormat::make(256, 4, 0).serialize(); })),
              "pack.align_axis == m_align_axis");
}

TEST(TensorFormat, DeserializeWithoutHandle) {
    EXPECT_EQ(TensorFormat::deserialize(std::string(4, '\0'), nullptr), TensorFormat());
    struct Case {
        // Built with explicit lengths because the data contains zero bytes, at which a plain C
        // string would end.
        std::string bytes;
        const char* msg;
    } cases[] = {
            {std::string("\0\0\0\0\0", 5), "!size"},
            {std::string("\1\0\0\0", 4), "size == sizeof(SerializePack)"},
            {std::string("\1\0\0\0\2\0", 6), "size == sizeof(SerializePack)"},
            {std::string("\2\0\0\0", 4), "invalid tensor format type in deserialize"},
            {std::string("\0\0\0\1", 4), "invalid tensor format type in deserialize"},
            // truncated input is refused, never read past
            {std::string("\0\0", 2), "size >= sizeof(uint32_t)"},
            {std::string(), "size >= sizeof(uint32_t)"},
            // an image2d format needs a handle for its alignment
            {std::string("\1\0\0\0\2", 5), "handle"},
    };
    // The type takes four bytes and the size checks apply to what is left: none may remain for the
    // default type, exactly one pack for image2d. The input ending in \1 has a zero low byte and
    // is still refused, so all four bytes count towards the type.
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.bytes));
        EXPECT_EQ(assert_expr(error_of([&] { TensorFormat::deserialize(c.bytes, nullptr); })),
                  c.msg);
    }
}

// The row alignment is counted in whole elements, which sub-byte dtypes do
// not have: every image2d operation refuses them by name.
TEST(TensorFormat, Image2DRefusesLowBitDTypes) {
    const Image2DPack4TensorFormat* fmt = Image2DPack4TensorFormat::make_raw(1, 16, 0);
    // Wrapping each value in DType gives the braced list a single element type to loop over.
    for (dnn::DType dt : {dnn::DType(dtype::IntB4()), dnn::DType(dtype::Quantized4Asymm(0.5f, 1)),
                          dnn::DType(dtype::QuantizedS4(0.5f))}) {
        SCOPED_TRACE(dt.name());
        // Strides are written by hand because init_contiguous_stride would itself fail for these
        // dtypes, before the calls under test are reached.
        TensorLayout ly = with_strides(image_layout({2, 8}, TensorFormat(fmt), dt), {8, 1});
        const std::string msg = std::string("attempt to get size of lowbit dtype ") + dt.name();
        EXPECT_EQ(error_of([&] { ly.is_contiguous(); }), msg);
        EXPECT_EQ(error_of([&] { ly.span(); }), msg);
        EXPECT_EQ(error_of([&] { fmt->assert_valid(ly); }), msg);
        EXPECT_EQ(error_of([&] { ly.collapse_contiguous(); }), msg);
    }
}
