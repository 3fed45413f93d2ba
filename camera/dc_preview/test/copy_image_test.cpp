/*
 * Checks how the node copies image planes by sending whole requests in professional mode, so the
 * copy is reached the way a host reaches it. The input carries a pattern and the output a sentinel
 * value, which tells copied bytes from bytes the node left alone. The parameterised test covers
 * equal and differing strides and heights, while the fixed tests cover an output with fewer planes
 * and plane sizes that disagree with the layout.
 */
#include <algorithm>
#include <cstring>

#include "node_fixture.h"

namespace dcp_test {
namespace {

const uint8_t kSentinel = 0xA5;

struct Layout {
    uint32_t width, height, stride, slice;
};

// The text in what becomes the suffix of the test's name, so it must be unique in the list and
// hold nothing but letters, digits and underscores.
struct CopyCase {
    const char* what;
    uint32_t format;
    Layout in;
    Layout out;
};

class CopyImageTest : public NodeTest, public ::testing::WithParamInterface<CopyCase> {
protected:
    // Copies through a professional-mode request.
    void copy(Image& input, Image& output) {
        // The node's buffer size is taken from the input image, and each call makes a new node, so
        // request id 1 can be used again.
        CHIHANDLE node = make_node({wide_camera()}, 0, input.handle()->format.width, input.handle()->format.height);
        host->set_request(1, kProModeTag, i32_bytes({1}));
        ASSERT_EQ(CDKResultSuccess, host->process(node, 1, input, output));
    }
};

// Plane p of the output holds the input's bytes exactly in [0, rows) x
// [0, bytes) and the sentinel everywhere else.
void expect_rows(Image& input, Image& output, int p, uint32_t rows, uint32_t bytes, uint32_t inStride,
                 uint32_t outStride) {
    const std::vector<uint8_t>& o = output.plane(p);
    for (size_t i = 0; i < o.size(); ++i) {
        size_t r = i / outStride, x = i % outStride;
        bool copied = r < rows && x < bytes;
        // With an input stride of 32 and an output stride of 48, output byte 100 is row 2, byte 4,
        // and must equal input byte 2 * 32 + 4 = 68. Output byte 40 is row 0, byte 40, past the 32
        // copied bytes, and must still be the sentinel.
        uint8_t want = copied ? input.plane(p)[r * inStride + x] : kSentinel;
        ASSERT_EQ(want, o[i]) << "plane " << p << " row " << r << " byte " << x;
    }
}

TEST_P(CopyImageTest, CopiesRowsOfTheSmallerStrideAndHeight) {
    const CopyCase& c = GetParam();
    Image input(c.format, c.in.width, c.in.height, c.in.stride, c.in.slice);
    Image output(c.format, c.out.width, c.out.height, c.out.stride, c.out.slice);
    input.fill_pattern(9);
    output.fill(kSentinel);
    copy(input, output);
    const ChiImageFormatInfo& f = output.handle()->format;
    EXPECT_EQ(c.format, f.format);
    EXPECT_EQ(input.planes(), output.handle()->numberOfPlanes);
    // With the same stride and slice height the planes must match in full, padding included:
    // nv12_equal has rows of 40 bytes for a width of 32, and 10 rows for a height of 8.
    if (c.in.stride == c.out.stride && c.in.slice == c.out.slice) {
        for (uint32_t p = 0; p < input.planes(); ++p) EXPECT_EQ(input.plane(static_cast<int>(p)), output.plane(static_cast<int>(p)));
        return;
    }
    uint32_t rows = std::min(c.in.height, c.out.height);
    // The strides limit a row, not the widths, so padding travels too. In nv21_narrower_output the
    // strides are 48 and 40, and 40 bytes of each row move although the image is 32 wide.
    uint32_t bytes = std::min(c.in.stride, c.out.stride);
    expect_rows(input, output, 0, rows, bytes, c.in.stride, c.out.stride);
    // The output keeps its own plane-0 layout.
    EXPECT_EQ(c.out.stride, f.planes[0].planeStride);
    EXPECT_EQ(c.out.slice, f.planes[0].sliceHeight);
    EXPECT_EQ(c.out.height, f.planes[0].height);
    EXPECT_EQ(static_cast<uint64_t>(c.out.stride) * c.out.slice, f.planeSize[0]);
    if (c.format == ChiFormatY8) return;
    // Chroma has half the luma rows. For nv12_shorter_output the heights 10 and 6 give 6 luma rows
    // and 3 chroma rows.
    expect_rows(input, output, 1, rows / 2, bytes, c.in.stride, c.out.stride);
    EXPECT_EQ(c.out.height / 2, f.planes[1].height);
    EXPECT_EQ(c.out.stride, f.planes[1].planeStride);
    EXPECT_EQ(c.out.slice / 2, f.planes[1].sliceHeight);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Formats, CopyImageTest, ::testing::Values(
    CopyCase{"nv12_equal", ChiFormatYUV420NV12, {32, 8, 40, 10}, {32, 8, 40, 10}},
    CopyCase{"nv21_equal", ChiFormatYUV420NV21, {30, 6, 32, 6}, {30, 6, 32, 6}},
    CopyCase{"y8_equal", ChiFormatY8, {16, 5, 16, 5}, {16, 5, 16, 5}},
    CopyCase{"nv12_wider_output", ChiFormatYUV420NV12, {32, 8, 32, 8}, {32, 8, 48, 8}},
    CopyCase{"nv21_narrower_output", ChiFormatYUV420NV21, {32, 8, 48, 8}, {32, 8, 40, 8}},
    CopyCase{"nv12_shorter_output", ChiFormatYUV420NV12, {32, 10, 32, 10}, {32, 6, 32, 6}},
    CopyCase{"nv21_taller_output", ChiFormatYUV420NV21, {32, 4, 36, 4}, {32, 10, 32, 12}},
    CopyCase{"y8_different", ChiFormatY8, {20, 7, 24, 7}, {20, 9, 20, 9}},
    // Chroma planes with rows to spare: only half the copied luma rows move.
    CopyCase{"nv12_slices_beyond_height", ChiFormatYUV420NV12, {32, 6, 32, 10}, {32, 6, 40, 10}},
    CopyCase{"nv21_slices_beyond_height", ChiFormatYUV420NV21, {24, 4, 40, 12}, {24, 6, 32, 12}}),
    [](const ::testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.what); });
// clang-format on

using CopyImageLimits = CopyImageTest;

// The request itself still succeeds, as copy() asserts. The refusal shows in the log and in an
// output whose plane 0 is untouched, even though that plane alone would have fitted.
TEST_F(CopyImageLimits, OutputWithFewerPlanesIsRefused) {
    Image input(ChiFormatYUV420NV12, 16, 4, 16, 4);
    Image output(ChiFormatY8, 16, 4, 16, 4);
    input.fill_pattern(1);
    output.fill(kSentinel);
    auto texts = logged([&] { copy(input, output); });
    EXPECT_TRUE(has(texts, "Invalid argument: output numberOfPlanes is smaller than input"));
    EXPECT_TRUE(std::all_of(output.plane(0).begin(), output.plane(0).end(), [](uint8_t b) { return b == kSentinel; }));
    EXPECT_EQ(ChiFormatY8, output.handle()->format.format);
}

// Plane sizes that disagree with the layout: only what both planes hold moves.
TEST_F(CopyImageLimits, NeverCopiesMoreThanEitherPlaneHolds) {
    // The plane sizes are given apart from the layout, and the number of sizes sets how many
    // planes the image has.
    struct Case {
        const char* what;
        uint32_t format;
        Layout in, out;
        std::vector<uint64_t> inSizes, outSizes;
    };
    const Case cases[] = {
            {"equal layout, small output", ChiFormatYUV420NV12, {16, 8, 16, 8}, {16, 8, 16, 8}, {128, 64}, {100, 10}},
            {"equal layout, small input", ChiFormatYUV420NV12, {16, 8, 16, 8}, {16, 8, 16, 8}, {50, 3}, {128, 64}},
            {"rows beyond the input", ChiFormatYUV420NV21, {16, 8, 16, 8}, {16, 8, 24, 8}, {80, 20}, {192, 96}},
            {"rows beyond the output", ChiFormatY8, {16, 8, 24, 8}, {16, 8, 16, 8}, {192}, {70}},
            {"other format", 7, {16, 8, 16, 8}, {16, 8, 24, 8}, {128, 64}, {50, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> inStrides(c.inSizes.size(), c.in.stride), outStrides(c.outSizes.size(), c.out.stride);
        std::vector<uint32_t> inSlices{c.in.slice, c.in.slice / 2}, outSlices{c.out.slice, c.out.slice / 2};
        Image input(c.format, c.in.width, c.in.height, inStrides, inSlices, c.inSizes);
        Image output(c.format, c.out.width, c.out.height, outStrides, outSlices, c.outSizes);
        input.fill_pattern(4);
        output.fill(kSentinel);
        copy(input, output);
        for (uint32_t p = 0; p < input.planes(); ++p) {
            const std::vector<uint8_t>& src = input.plane(static_cast<int>(p));
            const std::vector<uint8_t>& dst = output.plane(static_cast<int>(p));
            // Every copied byte sits where the row rule puts it.
            uint32_t is = c.in.stride, os = c.out.stride;
            // Where this is true a byte keeps its offset. Otherwise it is placed by row: with
            // strides 16 and 24, output byte 50 is row 2, byte 2, and comes from input byte 34.
            // Format 7 keeps offsets even though its strides differ.
            bool whole = is == os || c.format == 7;
            for (size_t i = 0; i < dst.size(); ++i) {
                // A sentinel counts as not written, so the loop checks where copied bytes came
                // from, not how many there were.
                if (dst[i] == kSentinel) continue;
                size_t r = i / os, x = i % os;
                size_t from = whole ? i : r * is + x;
                // This has to come before the read of src[from], because the input plane can be
                // the shorter one, for example 50 bytes against 128.
                ASSERT_LT(from, src.size()) << "plane " << p << " byte " << i;
                ASSERT_EQ(src[from], dst[i]) << "plane " << p << " byte " << i;
            }
        }
        EXPECT_EQ(c.outSizes[0], output.handle()->format.planeSize[0]);
    }
}

}  // namespace
}  // namespace dcp_test
