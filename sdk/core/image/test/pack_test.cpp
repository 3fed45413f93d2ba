// The tensor packers against numpy (pack_tables.h), into sentinel-filled
// batch items of Uint8 and Float32 tensors, and their refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/comp_node.h"
#include "engine/error.h"
#include "engine/tensor.h"
#include "image_test_util.h"
#include "pack_tables.h"
#include "sdk/image/image.h"
#include "sdk/image/ops.h"
#include "sdk/image/pack.h"
#include "support/sdk_test_support.h"

namespace {

using image_test::failure_of;
using sdk::ImageBuffer;

// The bytes go into the caller's vector because wrap gets only a raw pointer to them: storage has
// to outlive the returned buffer and must not be resized meanwhile.
ImageBuffer<uint8_t> view_of(const pack_tables::Picture& p, std::vector<uint8_t>& storage) {
    storage = p.bytes;
    ImageBuffer<uint8_t> whole =
            ImageBuffer<uint8_t>::wrap(storage.data(), p.whole_rows, p.whole_cols, p.channels);
    // The arguments are first row, row count, first column, column count. The view keeps the step
    // of the whole picture, so its rows are not contiguous.
    return p.margin ? whole.roi(p.margin, p.rows, p.margin, p.cols) : whole;
}

// A batch of two items of the case's shape, every byte 0xA5.
engine::HostTensor batch_of(const std::vector<uint64_t>& shape, dnn::DType dtype) {
    // shape must have three axes, in the order the packer under test writes; the leading 2 is the
    // batch.
    dnn::TensorShape s{2, size_t(shape[0]), size_t(shape[1]), size_t(shape[2])};
    engine::HostTensor t(engine::CompNode::default_cpu(), s, dtype);
    std::memset(t.raw_ptr(), 0xA5, s.total_nr_elems() * dtype.size());
    return t;
}

// Kinds 0, 1 and 2 are planar, zero-padded, mean-padded and merged from two pictures; any other
// kind is interleaved. b is read for kind 2 alone, and t is a single item, not the batch.
void pack(const pack_tables::Case& c, const ImageBuffer<uint8_t>& a, const ImageBuffer<uint8_t>& b,
          const engine::HostTensor& t) {
    switch (c.kind) {
        case 0:
            return sdk::image_to_chw_tensor(a, t, c.pad_h, c.pad_w);
        case 1:
            return sdk::image_to_chw_tensor_mean_pad(a, t, c.pad_h, c.pad_w);
        case 2:
            return sdk::merge_image_to_tensor(a, b, t, c.pad_h, c.pad_w);
        default:
            return sdk::image_to_hwc_tensor(a, t, c.pad_h, c.pad_w);
    }
}

TEST(Pack, MatchesNumpy) {
    for (const pack_tables::Case& c : pack_tables::cases()) {
        std::vector<uint8_t> sa, sb;
        // Only kind 2 has a second picture; for the others b merely repeats a and pack ignores it.
        ImageBuffer<uint8_t> a = view_of(c.a, sa), b = c.kind == 2 ? view_of(c.b, sb) : a;
        const size_t n = c.expected.size();
        {
            engine::HostTensor t = batch_of(c.shape, dnn::dtype::Uint8());
            // Item 1 is the target here, so a write before the slot shows up in item 0. The
            // Float32 pass below packs item 0 instead and looks behind it.
            pack(c, a, b, t.batch_view(1));
            const uint8_t* p = t.ptr<uint8_t>();
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], 0xA5) << c.name << " item 0 at " << i;
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(int(p[n + i]), int(c.expected[i])) << c.name << " at " << i;
        }
        {
            engine::HostTensor t = batch_of(c.shape, dnn::dtype::Float32());
            pack(c, a, b, t.batch_view(0));
            const float* p = t.ptr<float>();
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(p[i], float(c.expected[i])) << c.name << " float at " << i;
            // The first element behind the slot is compared as bits, since the sentinel is a byte
            // pattern and not a meaningful float.
            uint32_t after;
            std::memcpy(&after, p + n, 4);
            EXPECT_EQ(after, 0xA5A5A5A5u) << c.name;
        }
    }
}

// The planar packers (three channels in one pass a row, vector blocks of
// 16 pixels and a scalar tail; one channel in a vectorised conversion)
// against a plain loop over widths around the blocks, on views with
// unaligned rows, into item 1 of a sentinel-filled batch.
template <typename E>
void check_channel_grid(dnn::DType dtype, uint64_t channels) {
    std::mt19937 rng(7);
    for (uint64_t cols : {1, 2, 15, 16, 17, 31, 32, 33, 47, 48, 49, 95})
        for (uint64_t pad_w : {0, 3})
            for (uint64_t pad_h : {0, 1})
                for (bool mean : {false, true}) {
                    const uint64_t rows = 3;
                    // One spare row above and below, one spare column on the left and two on the
                    // right. With 16 columns and 3 channels the step is 57 bytes and the view's
                    // rows start at bytes 60, 117 and 174, so their alignment varies.
                    std::vector<uint8_t> bytes((rows + 2) * (cols + 3) * channels);
                    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
                    const ImageBuffer<uint8_t> img =
                            ImageBuffer<uint8_t>::wrap(bytes.data(), rows + 2, cols + 3, channels)
                                    .roi(1, rows, 1, cols);
                    // The means stay 0 without mean padding, so the same expectation below serves
                    // zero padding too.
                    std::vector<uint64_t> means(channels, 0);
                    for (uint64_t k = 0; k < channels && mean; ++k) {
                        for (uint64_t r = 0; r < rows; ++r)
                            for (uint64_t c = 0; c < cols; ++c)
                                means[k] += img.ptr(r)[c * channels + k];
                        // Integer division drops the fraction, and the packer must do the same: a
                        // sum of 1000 over 3 x 2 pixels gives 166, not 167. The spare pixels
                        // around the view do not count.
                        means[k] /= rows * cols;
                    }
                    // Padding enlarges each plane: 3 channels, 17 columns and a pad of 1x3 give h
                    // = 4, w = 20 and n = 240 elements an item.
                    const uint64_t h = rows + pad_h, w = cols + pad_w, n = channels * h * w;
                    engine::HostTensor t = batch_of({channels, h, w}, dtype);
                    if (mean) {
                        sdk::image_to_chw_tensor_mean_pad(img, t.batch_view(1), pad_h, pad_w);
                    } else {
                        sdk::image_to_chw_tensor(img, t.batch_view(1), pad_h, pad_w);
                    }
                    const E* p = t.ptr<E>();
                    const std::string at = std::to_string(channels) + " channels, cols " +
                                           std::to_string(cols) + " pad " +
                                           std::to_string(pad_h) + "x" + std::to_string(pad_w) +
                                           (mean ? " mean" : "");
                    // Item 0 must still be all sentinel, which catches writes ahead of the slot.
                    std::vector<uint8_t> item0(n * sizeof(E), 0xA5);
                    ASSERT_EQ(std::memcmp(p, item0.data(), item0.size()), 0) << at;
                    for (uint64_t k = 0; k < channels; ++k)
                        for (uint64_t r = 0; r < h; ++r)
                            for (uint64_t c = 0; c < w; ++c) {
                                // Padding lies below and to the right of the picture; each channel
                                // is padded with its own mean.
                                const uint64_t v = r < rows && c < cols
                                                           ? img.ptr(r)[c * channels + k]
                                                           : means[k];
                                // Planes follow one another, each h rows of w elements. With h =
                                // 4, w = 20 and n = 240, channel 1, row 2, column 5 is element 240
                                // + (4 + 2) * 20 + 5 = 365.
                                ASSERT_EQ(p[n + (k * h + r) * w + c], static_cast<E>(v))
                                        << at << " at " << k << "," << r << "," << c;
                            }
                }
}

TEST(Pack, ChannelsMatchPlainLoop) {
    for (uint64_t channels : {1, 2, 3, 4}) {
        check_channel_grid<uint8_t>(dnn::dtype::Uint8(), channels);
        check_channel_grid<float>(dnn::dtype::Float32(), channels);
    }
}

TEST(Pack, RefusesWhatDoesNotFit) {
    ImageBuffer<uint8_t> a(3, 4, 3, 12), gray(3, 4, 1, 4), small(2, 4, 1, 4);
    auto cpu = engine::CompNode::default_cpu();
    // Picture a is 3 x 4, so this tensor would fit it only with a pad of 1 row and 2 columns.
    engine::HostTensor chw(cpu, dnn::TensorShape{3, 4, 6}, dnn::dtype::Uint8());
    engine::HostTensor four(cpu, dnn::TensorShape{4, 3, 4}, dnn::dtype::Float32());
    engine::HostTensor ints(cpu, dnn::TensorShape{4, 3, 4}, dnn::dtype::Int32());
    engine::HostTensor flat(cpu, dnn::TensorShape{1, 3}, dnn::dtype::Uint8());
    engine::HostTensor ints3(cpu, dnn::TensorShape{3, 3, 4}, dnn::dtype::Int32());
    std::memset(chw.raw_ptr(), 0xA5, 3 * 4 * 6);
    const std::string shape = "the images are not in the same shape";
    struct Refusal {
        std::function<void()> call;
        std::string text;
    };
    // Each call breaks one packer's demand. Pads 1, 1 give a width of 5 against 6; the huge pad
    // wraps 4 columns round to 3 in 64 bits and must not pass as a fit; the interleaved packer
    // finds 6 channels instead of 3; small has a row too few. In the last call the shapes agree,
    // so the dtype is what gets refused.
    const Refusal refusals[] = {
            {[&] { sdk::image_to_chw_tensor(a, chw, 1, 1); }, shape},
            {[&] { sdk::image_to_chw_tensor(a, chw, 0, ~0ull); }, shape},
            {[&] { sdk::image_to_chw_tensor_mean_pad(a, chw, 0, 1); }, shape},
            {[&] { sdk::image_to_hwc_tensor(a, chw, 0, 0); }, shape},
            {[&] { sdk::merge_image_to_tensor(a, small, four, 0, 0); }, shape},
            {[&] { sdk::merge_image_to_tensor(a, gray, ints, 0, 0); },
             "DataFormat error in merge_image_to_tensor"},
    };
    for (const Refusal& r : refusals) {
        std::vector<std::string> lines;
        std::string text;
        // A refusal has two visible effects, the thrown text and exactly one log line with the
        // same text behind a prefix; both are held to it.
        lines = sdk_test::sdk_texts_of([&] { text = failure_of(r.call); });
        EXPECT_EQ(text, r.text);
        EXPECT_EQ(lines, std::vector<std::string>{"SDK[ERR] " + r.text});
    }
    // The refusals above shared this tensor, so one pass at the end shows that none of them wrote
    // to it.
    for (size_t i = 0; i < 3 * 4 * 6; ++i) ASSERT_EQ(chw.ptr<uint8_t>()[i], 0xA5) << i;
    // the engine's own checks: a tensor of two axes, a dtype that is neither
    EXPECT_THROW(sdk::image_to_chw_tensor(gray, flat, 0, 0), engine::EngineError);
    // The shape fits a exactly, which leaves the dtype as the only reason to fail.
    EXPECT_THROW(sdk::image_to_chw_tensor(a, ints3, 0, 0), engine::EngineError);
    // the second picture may be larger: its top-left part is read
    ImageBuffer<uint8_t> larger(5, 6, 1, 6);
    larger.ptr(0)[0] = 9;
    sdk::merge_image_to_tensor(a, larger, four, 0, 0);
    // The second picture's channel comes behind the three of a, so its first pixel is at channel
    // 3, row 0. Only that pixel of larger was set, hence the single check.
    EXPECT_EQ(four.ptr<float>({3, 0})[0], 9.f);
}

// A model's crop packs exactly what the warp and the packer give one after
// the other, into Uint8 and Float32 slots, and a crop that fails fails as the
// warp does, before the slot is touched.
TEST(Pack, CropIntoSlotIsWarpThenPack) {
    std::vector<uint8_t> bytes(23 * 19);
    std::mt19937 rng(5);
    for (auto& b : bytes) b = uint8_t(rng());
    ImageDesc desc{};
    desc.height = 23;
    desc.width = 19;
    desc.gray = bytes.data();
    desc.flags = 1 << sdk::Image::kGray;
    std::unique_ptr<sdk::Image> image = sdk::Image::create(desc);
    const float m[6] = {0.8f, 0.3f, -2.f, -0.25f, 0.9f, 4.5f};
    for (dnn::DType dtype : {dnn::DType(dnn::dtype::Uint8()), dnn::DType(dnn::dtype::Float32())}) {
        // Both batches start with the same sentinel bytes, so comparing them whole also shows that
        // item 0 was left alone.
        engine::HostTensor got = batch_of({1, 11, 13}, dtype), want = batch_of({1, 11, 13}, dtype);
        ImageBuffer<uint8_t> buffer(11, 13, 1, 13), expected(11, 13, 1, 13);
        // The crop leaves the warped picture in buffer as well as in the slot, and both are
        // compared with the two separate steps.
        sdk::crop_into_chw_tensor(*image, m, sdk::Image::GRAY, buffer, got.batch_view(1));
        image->warp_affine_to(m, sdk::Image::GRAY, expected, sdk::kLinear);
        sdk::image_to_chw_tensor(expected, want.batch_view(1), 0, 0);
        const size_t n = 2 * 11 * 13 * dtype.size();
        EXPECT_EQ(std::memcmp(got.raw_ptr(), want.raw_ptr(), n), 0);
        EXPECT_EQ(std::memcmp(buffer.ptr(0), expected.ptr(0), 11 * 13), 0);
    }
    // a one-channel buffer for BGR, into a slot with no bytes (one past the
    // batch) and into one of negative strides: the warp's refusal comes first
    engine::HostTensor batch = batch_of({3, 11, 13}, dnn::dtype::Uint8());
    engine::HostTensor past = batch.batch_view(2), backwards;
    // Dropping the batch axis leaves the layout of one item, with strides 143, 13 and 1.
    dnn::TensorLayout reversed = batch.layout().remove_axis(0);
    reversed.stride[0] = -reversed.stride[0];
    // With the channel stride negated the slot has to start at its last plane: 858 - 143 = 715,
    // from where channels 0, 1 and 2 lie at 715, 572 and 429. That stays inside item 1.
    backwards.reset(batch.storage().sub(2 * 3 * 11 * 13 - 11 * 13), reversed);
    ImageBuffer<uint8_t> gray(11, 13, 1, 13);
    for (const engine::HostTensor* slot : {&past, &backwards}) {
        std::string text;
        // The collected log lines are dropped here; only the thrown text is compared.
        sdk_test::sdk_texts_of([&] {
            text = failure_of(
                    [&] { sdk::crop_into_chw_tensor(*image, m, sdk::Image::BGR, gray, *slot); });
        });
        EXPECT_EQ(text, "Image requires output to be BGR");
    }
}

}  // namespace
