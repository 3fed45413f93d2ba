/*
 * Checks that an image2d pack4 tensor format read back from bytes combines two sources: the bytes
 * pick the format and its align axis, while pitch alignment and vendor come from the handle given
 * to deserialize. The fake handles supply or withhold those device answers, and the tests feed
 * them handwritten or serialized bytes. Failures are caught as text by error_of and compared by
 * expression or message.
 */
#include <gtest/gtest.h>

#include <string>

#include "dnn/handle.h"
#include "dnn/tensor.h"
#include "dnn/tensor_format.h"
#include "support/basic_error_text.h"

using dnn::Image2DPack4TensorFormat;
using dnn::TensorFormat;
using basic_test::assert_expr;
using basic_test::error_of;

namespace {

// A device handle that answers the image2d questions with set values.
class FakeImageHandle final : public dnn::Handle {
public:
    FakeImageHandle(size_t pitch_alignment, uint32_t vendor)
            : Handle(nullptr, HandleType::OPENCL), m_alignment(pitch_alignment), m_vendor(vendor) {}
    size_t alignment_requirement() const override { return 64; }
    size_t image2d_pitch_alignment() const override { return m_alignment; }
    uint32_t image2d_vendor_type() const override { return m_vendor; }

private:
    // Ends up as the format's align size in elements; stored unchecked so that a test can pass an
    // invalid value such as 24.
    size_t m_alignment;
    uint32_t m_vendor;
};

// Keeps the base class answers: no image2d support.
class PlainHandle final : public dnn::Handle {
public:
    PlainHandle() : Handle(nullptr, HandleType::OPENCL) {}
    size_t alignment_requirement() const override { return 64; }
};

}  // namespace

TEST(TensorFormatHandle, DeserializeTakesAlignmentAndVendorFromHandle) {
    FakeImageHandle handle(32, 1);
    // The explicit length 5 keeps the embedded zero bytes, which would otherwise end the string
    // after "\1"; the fifth byte is the axis, 2.
    TensorFormat fmt = TensorFormat::deserialize(std::string("\1\0\0\0\2", 5), &handle);
    EXPECT_EQ(fmt, Image2DPack4TensorFormat::make(2, 32, 1));
    const auto& impl = fmt.as_impl<Image2DPack4TensorFormat>();
    EXPECT_EQ(impl.align_axis(), 2u);
    EXPECT_EQ(impl.align_size_in_elements(), 32u);
    EXPECT_EQ(impl.vendor_type(), 1u);

    EXPECT_EQ(TensorFormat::deserialize(std::string(4, '\0'), &handle), TensorFormat());
}

TEST(TensorFormatHandle, RoundTripKeepsOnlyTheAxis) {
    FakeImageHandle same(64, 0), other(16, 1);
    // 255 is the largest value one unsigned byte can hold, so a sign-extended read would show up
    // here.
    for (size_t axis : {1, 3, 255}) {
        TensorFormat fmt = Image2DPack4TensorFormat::make(axis, 64, 0);
        std::string bytes = fmt.serialize();
        EXPECT_EQ(TensorFormat::deserialize(bytes, &same), fmt);
        // alignment and vendor are the reading device's, not the writer's
        EXPECT_EQ(TensorFormat::deserialize(bytes, &other),
                  Image2DPack4TensorFormat::make(axis, 16, 1));
    }
}

TEST(TensorFormatHandle, DeserializeFailures) {
    // 24 lies between 1u << 4 = 16 and 1u << 5 = 32, so no shift reproduces it; 16 passes, leaving
    // the zero axis as the only cause of failure.
    FakeImageHandle odd(24, 0), good(16, 0);
    PlainHandle plain;
    std::string axis2("\1\0\0\0\2", 5);
    std::string msg = error_of([&] { TensorFormat::deserialize(axis2, &odd); });
    EXPECT_EQ(assert_expr(msg), "(1u << m_align_size_in_elements_log2) == align_size_in_elements");
    EXPECT_NE(msg.find("\nextra message: align size not power of 2: 24"), std::string::npos);

    // an align axis of 0 read from a file is refused at creation
    EXPECT_EQ(assert_expr(error_of(
                      [&] { TensorFormat::deserialize(std::string("\1\0\0\0\0", 5), &good); })),
              "align_size_in_elements && align_axis");

    // Compared whole because this failure has no assertion wrapper to strip.
    EXPECT_EQ(error_of([&] { TensorFormat::deserialize(axis2, &plain); }),
              "image2d tensor format not supported on this handle");
}
