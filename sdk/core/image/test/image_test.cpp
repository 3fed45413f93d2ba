// The image object: descriptors through VYN_make_image, the lazy conversion
// chains, the resize and region paths, the warp, clones and matrices, with
// OpenCV (one thread) as the oracle.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/error.h"
#include "image_test_util.h"
#include "sdk/image/image.h"
#include "sdk/image/ops.h"
#include "sdk/log.h"
#include "support/sdk_test_support.h"
#include "vynbase_fd.h"

namespace {

using namespace image_test;
using sdk::Image;
using sdk::ImageBuffer;
using Texts = std::vector<std::string>;

class ImageObject : public ::testing::Test {
protected:
    // The thread count is a setting of the whole process, so it is made again before each test
    // body; a test written without this fixture would take whatever count was left behind.
    void SetUp() override { cv::setNumThreads(1); }
};

// The table index is the plane's bit number, so the order of the slots must follow the plane ids
// of Image: the fourteen entries cover bits 0 to 13, and bit is not checked against them. Going
// through const void** lets one store serve pointers of every element type.
void set_plane(ImageDesc& d, int bit, const void* p) {
    const void** slots[] = {
            reinterpret_cast<const void**>(&d.bgr),   reinterpret_cast<const void**>(&d.gray),
            reinterpret_cast<const void**>(&d.yuv),   reinterpret_cast<const void**>(&d.yuv2),
            reinterpret_cast<const void**>(&d.rgb),   reinterpret_cast<const void**>(&d.rgba),
            reinterpret_cast<const void**>(&d.bgra),  reinterpret_cast<const void**>(&d.depth),
            reinterpret_cast<const void**>(&d.rggb),  reinterpret_cast<const void**>(&d.f32c1),
            reinterpret_cast<const void**>(&d.f32c3), reinterpret_cast<const void**>(&d.f32c4),
            reinterpret_cast<const void**>(&d.f32cn), reinterpret_cast<const void**>(&d.rggbcn)};
    *slots[bit] = p;
    // Or-ing keeps the planes flagged before, so one descriptor can carry several; the f32cn and
    // rggbcn rows of the bad descriptors add theirs to a gray plane that is already set.
    d.flags |= 1 << bit;
}

// A client picture of one plane, seeded, that outlives its images.
struct Client {
    // desc holds a raw pointer into bytes and the images wrap that same memory, so bytes must not
    // be resized once the constructor has run. Its contents may still be changed in place before
    // an image is made, as WarpWritesEveryPixel does.
    int bit;
    // The geometry of the stored plane, not of the picture: a 4:2:0 plane of a picture 20 high has
    // rows 30, while desc.height stays 20.
    uint64_t rows, cols, channels;
    std::vector<uint8_t> bytes;
    ImageDesc desc{};

    // Only the last two planes, bits 12 and 13, take channels_; for the others the table decides
    // and the argument can stay 0.
    Client(int bit_, uint64_t h, uint64_t w, uint32_t seed, uint64_t channels_ = 0) : bit(bit_) {
        static const uint64_t kChannels[] = {3, 1, 1, 1, 3, 4, 4, 1, 4, 1, 3, 4, 0, 0};
        // Bytes per element, indexed by plane bit like kChannels: 2 for the 16-bit planes and 4
        // for the float ones.
        static const size_t kElem[] = {1, 1, 1, 1, 1, 1, 1, 2, 2, 4, 4, 4, 4, 2};
        channels = kChannels[bit] ? kChannels[bit] : channels_;
        rows = bit == Image::kYuv || bit == Image::kYuv2 ? h * 3 / 2 : h;
        cols = w;
        // The rows lie packed without padding. A kRggbcn client of 3 x 5 with 6 channels takes 3 *
        // 5 * 6 * 2 = 180 bytes.
        bytes.resize(rows * cols * channels * kElem[bit]);
        // The standard fixes the output of mt19937, so a second Client with the same geometry and
        // seed holds the same bytes. RegionPaths and CopyToAndMatrices use this to rebuild a
        // picture. Float planes get arbitrary bit patterns, NaN included, so their values are not
        // fit for comparing.
        std::mt19937 rng(seed);
        for (auto& b : bytes) b = uint8_t(rng());
        desc.height = h;
        desc.width = w;
        // The argument is stored as given, not the resolved count: planes with a fixed channel
        // count are described with channels 0.
        desc.channels = channels_;
        set_plane(desc, bit, bytes.data());
    }
    std::unique_ptr<Image> image() const { return Image::create(desc); }
    // The plane as an OpenCV header (8-bit planes).
    cv::Mat mat() const {
        // A header over the client's bytes, valid only while the Client lives; take a clone when
        // the pixels must last longer. cv::Mat accepts no const pointer, hence the cast, and the
        // oracles only read through it.
        return cv::Mat(int(rows), int(cols), CV_8UC(int(channels)),
                       const_cast<uint8_t*>(bytes.data()));
    }
};

// Returns the empty string when fn does not throw. An exception of another standard type comes
// back with a prefix, so a search for an engine text fails and shows what was really thrown
// instead of ending the test.
std::string engine_failure(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const engine::EngineError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("not an engine error: ") + e.what();
    }
    return "";
}

// ---- VYN_make_image and bad descriptors ----

struct BadDesc {
    const char* name;
    // Applied to a valid 4 x 4 gray descriptor, so each row spoils that one and the status can be
    // traced to the edit.
    std::function<void(ImageDesc&)> edit;
    int status;
    const char* logged;
};

// A refused descriptor must give its status, log exactly one line and leave the caller's out
// pointer alone. The last is checked with a marker address that is compared but never followed.
TEST_F(ImageObject, BadDescriptorsAreRefused) {
    static uint8_t pixels[64] = {};
    const BadDesc cases[] = {
            {"no flags", [](ImageDesc& d) { d.flags = 0; }, 10,
             "SDK[ERR] Error[10] Image no input image data"},
            {"flagged null", [](ImageDesc& d) { d.gray = nullptr; }, 10,
             "SDK[ERR] Error[10] Image no input image data"},
            {"bits above 13 only",
             [](ImageDesc& d) {
                 // Clears bits 0 to 13 and sets all those above, so flags is not zero and yet
                 // names no known plane; a plain test for flags being 0 would let this one
                 // through.
                 d.flags = ~0x3fff;
                 d.gray = nullptr;
             },
             10, "SDK[ERR] Error[10] Image no input image data"},
            {"zero height", [](ImageDesc& d) { d.height = 0; }, 10,
             "SDK[ERR] Error[10] Image height or width is zero"},
            {"zero width", [](ImageDesc& d) { d.width = 0; }, 10,
             "SDK[ERR] Error[10] Image height or width is zero"},
            {"f32cn without channels", [](ImageDesc& d) { set_plane(d, Image::kF32cn, pixels); },
             10, "SDK[ERR] Error[10] Image channels is zero"},
            {"rggbcn without channels", [](ImageDesc& d) { set_plane(d, Image::kRggbcn, pixels); },
             10, "SDK[ERR] Error[10] Image channels is zero"},
            {"height beyond 31 bits", [](ImageDesc& d) { d.height = 1ull << 31; }, 10,
             "SDK[ERR] Error[10] Image is too large"},
            {"huge width", [](ImageDesc& d) { d.width = ~0ull; }, 10,
             "SDK[ERR] Error[10] Image is too large"},
            {"area overflows",
             [](ImageDesc& d) {
                 // Each side is at its own limit and passes alone, so only the size of the whole
                 // plane, close to 2^62 bytes for gray, can refuse this one.
                 d.height = (1ull << 31) - 1;
                 d.width = (1ull << 31) - 1;
             },
             10, "SDK[ERR] Error[10] Image is too large"},
            {"huge channels",
             [](ImageDesc& d) {
                 set_plane(d, Image::kF32cn, pixels);
                 // A product taken in 64 bits would hide this size: 4 * 4 * 2^62 is 2^66, which
                 // wraps to 0 and looks small. The channel count has to be bounded before or
                 // during the multiplication.
                 d.channels = 1ull << 62;
             },
             10, "SDK[ERR] Error[10] Image is too large"},
    };
    for (const BadDesc& c : cases) {
        ImageDesc d{};
        d.height = 4;
        d.width = 4;
        set_plane(d, Image::kGray, pixels);
        c.edit(d);
        ::Image* out = reinterpret_cast<::Image*>(0x5a5a);
        int status = -1;
        Texts lines = sdk_test::sdk_texts_of([&] { status = VYN_make_image(&d, &out); });
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(out, reinterpret_cast<::Image*>(0x5a5a)) << c.name;
        EXPECT_EQ(lines, Texts{c.logged}) << c.name;
    }
    // A 4:2:0 plane has height x 3 / 2 rows: 2^31 - 1 of them at most (the
    // planes are wrapped, never read).
    for (int bit : {int(Image::kYuv), int(Image::kYuv2)}) {
        // 1431655766 * 3 / 2 is 2147483649, two above the limit of 2^31 - 1, although the height
        // itself is far below 2^31. The check must therefore look at the plane's rows and not at
        // the descriptor's height.
        for (uint64_t height : {1431655766ull, (1ull << 31) - 1}) {
            ImageDesc d{};
            d.height = height;
            d.width = 2;
            set_plane(d, bit, pixels);
            ::Image* out = reinterpret_cast<::Image*>(0x5a5a);
            int status = -1;
            Texts lines = sdk_test::sdk_texts_of([&] { status = VYN_make_image(&d, &out); });
            EXPECT_EQ(status, 10) << bit << " " << height;
            EXPECT_EQ(out, reinterpret_cast<::Image*>(0x5a5a));
            EXPECT_EQ(lines, Texts{"SDK[ERR] Error[10] Image is too large"});
        }
        ImageDesc d{};
        // The largest height that fits: 1431655765 * 3 is 4294967295, and half of it, rounded
        // down, is exactly 2^31 - 1.
        d.height = 1431655765;
        d.width = 2;
        set_plane(d, bit, pixels);
        ::Image* out = nullptr;
        // An ASSERT, because image_of and VYN_release below need a real handle.
        ASSERT_EQ(VYN_make_image(&d, &out), 0) << bit;
        EXPECT_EQ(sdk::image_of(out)->height(), 1431655765u);
        VYN_release(out);
    }
    ImageDesc d{};
    ::Image* out = nullptr;
    // Null arguments have a status of their own, 3. In the second call d is still all zero, which
    // would be refused as a picture, so the answer also shows that out is checked before the
    // contents of the descriptor.
    Texts lines = sdk_test::sdk_texts_of([&] {
        EXPECT_EQ(VYN_make_image(nullptr, &out), 3);
        EXPECT_EQ(VYN_make_image(&d, nullptr), 3);
    });
    EXPECT_EQ(lines, (Texts{"SDK[ERR] null pointer: desc", "SDK[ERR] null pointer: out"}));
}

// Every plane at the edges of its table geometry: 2^31 - 1 rows (the 4:2:0
// planes count height x 3 / 2 of them) and columns pass, one more of either
// fails with 10, and so does a plane whose bytes pass the address range.
TEST_F(ImageObject, EveryPlaneAtItsRowAndColumnLimits) {
    static const uint8_t pixels[16] = {};
    constexpr uint64_t kMax = (1ull << 31) - 1;
    for (int bit = 0; bit < Image::kNrPlanes; ++bit) {
        const bool yuv = bit == Image::kYuv || bit == Image::kYuv2;
        // the most rows h for which h x 3 / 2 is 2^31 - 1 at most
        const uint64_t max_height = yuv ? 1431655765 : kMax;
        struct Size {
            uint64_t height, width;
            bool made;
        };
        // The middle pair shows that a large plane is not refused by itself: 2^16 x 2^14 is 2^30
        // pixels, which for four float channels makes 2^34 bytes, well past 32 bits. In the last
        // pair the sides of the planes other than 4:2:0 each pass, and only their product is too
        // large.
        const Size sizes[] = {{max_height, 1, true},   {max_height + 1, 1, false},
                              {1, kMax, true},         {1, kMax + 1, false},
                              {1u << 16, 1u << 14, true}, {kMax, kMax, false}};
        for (const Size& z : sizes) {
            SCOPED_TRACE(::testing::Message() << "plane " << bit << ", " << z.height << " x "
                                              << z.width);
            ImageDesc d{};
            d.height = z.height;
            d.width = z.width;
            // Needed by the f32cn and rggbcn planes, which are refused with zero channels; the
            // planes with a fixed count must be made with it set as well.
            d.channels = 2;
            set_plane(d, bit, pixels);
            ::Image* out = reinterpret_cast<::Image*>(0x5a5a);
            int status = -1;
            const Texts lines = sdk_test::sdk_texts_of([&] { status = VYN_make_image(&d, &out); });
            if (z.made) {
                // Stops before image_of and VYN_release could be handed the marker address.
                ASSERT_EQ(status, 0);
                EXPECT_EQ(sdk::image_of(out)->height(), z.height);
                VYN_release(out);
                continue;
            }
            EXPECT_EQ(status, 10);
            EXPECT_EQ(out, reinterpret_cast<::Image*>(0x5a5a));
            EXPECT_EQ(lines, Texts{"SDK[ERR] Error[10] Image is too large"});
        }
    }
}

TEST_F(ImageObject, MakeWrapsWithoutCopying) {
    Client c(Image::kBgr, 6, 8, 1);
    // a clear bit's pointer is never read (ASan would see this one)
    c.desc.gray = reinterpret_cast<const uint8_t*>(16);
    ::Image* handle = nullptr;
    ASSERT_EQ(VYN_make_image(&c.desc, &handle), 0);
    const Image* image = sdk::image_of(handle);
    EXPECT_EQ(image->height(), 6u);
    EXPECT_EQ(image->width(), 8u);
    // The same address as the client's buffer is the proof that nothing was copied, and the reason
    // the client must keep its memory until the release.
    EXPECT_EQ(image->plane(Image::BGR).pixels(), c.bytes.data());
    EXPECT_FALSE(image->has_gray());
    // Asking for gray creates it, even through a pointer to const: has_gray is false just before
    // and true right after. The reference stays tied to the image, so it must not be used once the
    // handle is released.
    const ImageBuffer<uint8_t>& gray = image->plane(Image::GRAY);
    EXPECT_TRUE(image->has_gray());
    EXPECT_EQ(gray.step, 8u);
    VYN_release(handle);
}

// ---- conversion chains ----

// What asking a fresh single-plane image for one space gives: the planes
// present afterwards, and the OpenCV form of the result. Rows that need a
// colour conversion fail until those kernels are built.
struct Chain {
    // source is a plane id such as kGray, while space is a colour space such as GRAY. They are two
    // separate numberings and must not be swapped.
    int source;
    int space;
    bool colour;  // needs kColourConversionsBuilt
    // Holds the source and each plane made on the way, in the order of the conversion; the test
    // sorts a copy before comparing.
    std::vector<int> present_after;
    // Receives the whole stored plane, which for 4:2:0 data means the chroma rows too.
    std::function<cv::Mat(const cv::Mat&)> oracle;
};

cv::Mat cvt(const cv::Mat& m, int code) {
    cv::Mat out;
    cv::cvtColor(m, out, code);
    return out;
}

// A plane of h * 3 / 2 rows gives back its h luma rows: 9 rows yield 6, and 30 yield 20. The clone
// cuts the tie to the client's memory.
cv::Mat luma_rows(const cv::Mat& m) { return m.rowRange(0, m.rows * 2 / 3).clone(); }

// Gray is (4899 R + 9617 G + 1868 B + 8192) >> 14. OpenCV 4.6 states the
// same weights but rounds differently: on this build 43864 of the 2^24
// colours (0.26 %) come out one higher or lower. So gray is held exactly to
// the rule and to within one of cv::cvtColor.
cv::Mat q14_gray(const cv::Mat& m, int r_at, int b_at) {
    // The three weights add up to 16384, which is 2^14, so white gives (255 * 16384 + 8192) >> 14
    // = 255 and the cast cannot overflow. Pure red gives (4899 * 255 + 8192) >> 14 = 76. Green
    // sits at byte 1 in every order used here, so only red and blue need an index.
    cv::Mat out(m.rows, m.cols, CV_8UC1);
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x) {
            // Steps by the matrix's own channel count, so four-channel pixels work too and their
            // last byte is skipped.
            const uint8_t* p = m.ptr<uint8_t>(y) + x * m.channels();
            out.at<uint8_t>(y, x) =
                    uint8_t((4899 * p[r_at] + 9617 * p[1] + 1868 * p[b_at] + 8192) >> 14);
        }
    return out;
}
cv::Mat bgr_gray(const cv::Mat& m) { return q14_gray(m, 2, 0); }
// Also serves RGBA. Given BGRA bytes it weighs blue as red, which is what the BGRA rows of the
// resize tests expect.
cv::Mat rgb_gray(const cv::Mat& m) { return q14_gray(m, 0, 2); }

const std::vector<Chain>& chains() {
    using I = Image;
    // Two rows go through an intermediate plane that stays in the image: BGRA to gray by way of
    // bgr, and gray to BGR by way of rgb. The first thus needs the colour kernels although its
    // result is gray. Rows whose source already is the wanted space must add no plane.
    static const std::vector<Chain> table = {
            {I::kYuv, I::GRAY, false, {I::kYuv, I::kGray}, luma_rows},
            {I::kYuv2, I::GRAY, false, {I::kYuv2, I::kGray}, luma_rows},
            {I::kBgr, I::GRAY, false, {I::kBgr, I::kGray}, bgr_gray},
            {I::kRgb, I::GRAY, false, {I::kRgb, I::kGray}, rgb_gray},
            {I::kRgba, I::GRAY, false, {I::kRgba, I::kGray}, rgb_gray},
            {I::kBgra,
             I::GRAY,
             true,
             {I::kBgra, I::kBgr, I::kGray},
             [](const cv::Mat& m) { return bgr_gray(cvt(m, cv::COLOR_BGRA2BGR)); }},
            {I::kGray, I::GRAY, false, {I::kGray}, [](const cv::Mat& m) { return m.clone(); }},
            {I::kBgr, I::BGR, false, {I::kBgr}, [](const cv::Mat& m) { return m.clone(); }},
            {I::kYuv,
             I::BGR,
             true,
             {I::kYuv, I::kBgr},
             [](const cv::Mat& m) { return cvt(m, cv::COLOR_YUV2BGR_NV21); }},
            {I::kYuv2,
             I::BGR,
             true,
             {I::kYuv2, I::kBgr},
             [](const cv::Mat& m) { return cvt(m, cv::COLOR_YUV2BGR_NV12); }},
            {I::kBgra,
             I::BGR,
             true,
             {I::kBgra, I::kBgr},
             [](const cv::Mat& m) { return cvt(m, cv::COLOR_BGRA2BGR); }},
            {I::kRgba,
             I::BGR,
             true,
             {I::kRgba, I::kBgr},
             [](const cv::Mat& m) { return cvt(m, cv::COLOR_RGBA2BGR); }},
            {I::kRgb,
             I::BGR,
             true,
             {I::kRgb, I::kBgr},
             [](const cv::Mat& m) { return cvt(m, cv::COLOR_RGB2BGR); }},
            {I::kGray,
             I::BGR,
             true,
             {I::kGray, I::kRgb, I::kBgr},
             [](const cv::Mat& m) { return cvt(cvt(m, cv::COLOR_GRAY2RGB), cv::COLOR_RGB2BGR); }},
    };
    return table;
}

// Plane ids in increasing order.
std::vector<int> present_planes(const Image& image) {
    std::vector<int> out;
    // has_plane only reports and converts nothing, so the list can be taken before and after a
    // call without changing the image.
    for (int id = 0; id < Image::kNrPlanes; ++id)
        if (image.has_plane(Image::PlaneId(id))) out.push_back(id);
    return out;
}

// Each row runs on a fresh image, because planes left by an earlier request would change both the
// path taken and the list of planes. The pictures are 6 x 8 and 40 x 42: even, as 4:2:0 data
// needs, and not square, so swapped sides show up.
TEST_F(ImageObject, ConversionChains) {
    for (const Chain& c : chains())
        for (uint64_t size : {6, 40}) {
            Client client(c.source, size, size + 2, uint32_t(c.source * 10 + c.space));
            std::unique_ptr<Image> image = client.image();
            const std::string what = "source " + std::to_string(c.source) + " space " +
                                     std::to_string(c.space) + " size " + std::to_string(size);
            if (c.colour && !kColourConversionsBuilt) {
                const std::vector<int> before = present_planes(*image);
                // The second attempt must fail like the first. If the first had left a half-made
                // plane behind, the second would find it and return without an error.
                for (int attempt = 0; attempt < 2; ++attempt) {
                    std::string text = engine_failure([&] { image->plane(c.space); });
                    EXPECT_TRUE(contains(text, kNotBuilt)) << what << ": " << text;
                    EXPECT_EQ(present_planes(*image), before) << what;
                }
                continue;
            }
            const ImageBuffer<uint8_t>& plane = image->plane(c.space);
            std::vector<int> want = c.present_after;
            // The table lists bgra, bgr, gray in chain order, whereas present_planes counts
            // upwards by id.
            std::sort(want.begin(), want.end());
            EXPECT_EQ(present_planes(*image), want) << what;
            EXPECT_TRUE(same_pixels(mat_of(plane), c.oracle(client.mat()))) << what;
            // asked again: the same buffer, not converted again
            const ImageBuffer<uint8_t>& again = image->plane(c.space);
            // The address of the buffer object and the address of its pixels are compared
            // separately, since a second conversion could put new pixels into the same object.
            EXPECT_EQ(&again, &plane) << what;
            EXPECT_EQ(again.data.get(), plane.data.get()) << what;
        }
}

// A conversion the library refuses (4:2:0 data of an odd width) leaves the
// image as it was: asked again, it fails again instead of handing out the
// zero plane.
TEST_F(ImageObject, FailedConversionLeavesImageAsItWas) {
    for (int bit : {int(Image::kYuv), int(Image::kYuv2)})
        for (int space : {int(Image::GRAY), int(Image::BGR)}) {
            // 4 x 5 makes a plane of 6 rows and 5 columns, which cannot hold whole chroma pairs.
            // GRAY is refused as well, although it needs the luma rows alone.
            Client client(bit, 4, 5, 1);
            std::unique_ptr<Image> image = client.image();
            for (int attempt = 0; attempt < 2; ++attempt) {
                // Any error text will do here; what counts is that both attempts fail and that the
                // source stays the only plane.
                EXPECT_NE(engine_failure([&] { image->plane(space); }), "") << bit << space;
                EXPECT_EQ(present_planes(*image), std::vector<int>{bit});
            }
        }
}

// A BGRA picture: plane(GRAY) goes through bgr (conversions 4 and 8), the
// gray resize converts the scaled bytes with 6, which reads them as RGBA.
TEST_F(ImageObject, BgraGrayThroughBgrOrConversion6) {
    Client client(Image::kBgra, 20, 24, 7);
    // As large as the source, so the scaling changes no pixel and the gray can be compared
    // exactly. The arguments are rows, columns, channels and row step.
    ImageBuffer<uint8_t> out(20, 24, 1, 24);
    client.image()->resize_to_gray(out);
    EXPECT_TRUE(same_pixels(mat_of(out), rgb_gray(client.mat())));
    // Shows that the two rules really differ on this picture. For a pixel of pure blue, reading
    // byte 0 as red gives 76, while the right order gives (1868 * 255 + 8192) >> 14 = 29.
    EXPECT_FALSE(same_pixels(mat_of(out), bgr_gray(client.mat())));
}

// With no 8-bit source to convert, plane() does not fail: it makes a black plane with the channel
// count of the requested space and keeps it, so has_bgr or has_gray is true from then on. A caller
// cannot tell such a plane from a converted one by asking for its presence.
TEST_F(ImageObject, DepthOrFloatOnlyGiveZeroPlanes) {
    for (int bit : {int(Image::kDepth), int(Image::kF32c1), int(Image::kF32c3)})
        for (int space : {int(Image::BGR), int(Image::GRAY)}) {
            Client client(bit, 4, 6, 3);
            std::unique_ptr<Image> image = client.image();
            const ImageBuffer<uint8_t>& p = image->plane(space);
            EXPECT_EQ(p.channels, sdk::color_space_channels(space));
            // countNonZero takes single-channel matrices only, hence the reshape.
            EXPECT_EQ(cv::countNonZero(mat_of(p).reshape(1)), 0) << bit << " " << space;
            EXPECT_TRUE(space == Image::BGR ? image->has_bgr() : image->has_gray());
        }
}

bool converted(const ImageBuffer<uint8_t>& src, const ImageBuffer<uint8_t>& dst, int conversion,
               bool view) {
    // The result tells whether there are pixels to compare; on false the callers skip the
    // comparison. The second argument allows for a missing kernel only when the buffers are views
    // and kConversionViewsBuilt is off, so packed buffers always have to convert.
    return ran_on_view([&] { sdk::cvt_color_image(src, dst, conversion); },
                       view && !kConversionViewsBuilt);
}

// Gray exactly by the rule and within one of cv::cvtColor, on larger
// pictures and on views; the Y plane of both 4:2:0 forms is its luma.
TEST_F(ImageObject, GrayMatchesRuleAndOpenCV) {
    struct Mode {
        int conversion;
        uint64_t channels;
        int code;
        int r_at, b_at;
    };
    // A row is a conversion number of the library, its source channels, the matching OpenCV code,
    // and where red and blue lie in a pixel.
    for (Mode m : {Mode{8, 3, cv::COLOR_BGR2GRAY, 2, 0}, Mode{0, 3, cv::COLOR_RGB2GRAY, 0, 2},
                   Mode{6, 4, cv::COLOR_RGBA2GRAY, 0, 2}})
        for (uint64_t margin : {0, 3}) {
            // A row of 97 pixels leaves one over after blocks of 8, 16 or 32, so the end of a row
            // is tested too. A margin above 0 makes the buffer a view into a larger one, whose
            // rows are not packed.
            ImageBuffer<uint8_t> src = random_image<uint8_t>(61, 97, m.channels, 5, margin);
            // Filled with other random bytes beforehand, so a pixel the conversion leaves out
            // shows as a difference.
            ImageBuffer<uint8_t> dst = random_image<uint8_t>(61, 97, 1, 6, margin);
            if (!converted(src, dst, m.conversion, margin)) continue;
            EXPECT_TRUE(same_pixels(mat_of(dst), q14_gray(mat_of(src), m.r_at, m.b_at)))
                    << m.conversion << " " << margin;
            EXPECT_LE(max_diff(mat_of(dst), cvt(mat_of(src), m.code)), 1) << m.conversion;
        }
    for (int conversion : {21, 22})
        for (uint64_t margin : {0, 2}) {
            // 90 rows are the 4:2:0 form of a picture 60 high, so the result must equal rows 0 to
            // 59 byte for byte, with no rounding allowed.
            ImageBuffer<uint8_t> src = random_image<uint8_t>(90, 64, 1, 7, margin);
            ImageBuffer<uint8_t> dst = random_image<uint8_t>(60, 64, 1, 8, margin);
            if (!converted(src, dst, conversion, margin)) continue;
            EXPECT_TRUE(same_pixels(mat_of(dst), mat_of(src).rowRange(0, 60))) << conversion;
        }
}

// ---- plane accessors ----

TEST_F(ImageObject, OtherPlanes) {
    Client rggbcn(Image::kRggbcn, 3, 5, 1, 6);
    std::unique_ptr<Image> a = rggbcn.image();
    EXPECT_EQ(a->plane16(Image::RGGB).pixels(),
              reinterpret_cast<const uint16_t*>(rggbcn.bytes.data()));
    // Both names lead to the same buffer when only the n-channel plane is present, while has_rggb
    // still says false: the accessor falls back, the query does not.
    EXPECT_EQ(&a->plane16(Image::RGGBCN), &a->plane16(Image::RGGB));
    EXPECT_EQ(a->plane16(Image::RGGB).channels, 6u);
    EXPECT_TRUE(a->has_rggbcn());
    EXPECT_FALSE(a->has_rggb());
    EXPECT_EQ(a->channels(), 6u);
    Client yuv(Image::kYuv, 4, 6, 2);
    std::unique_ptr<Image> b = yuv.image();
    // The whole stored plane, luma and chroma together: 4 * 3 / 2 = 6 rows.
    EXPECT_EQ(b->yuv_plane().rows, 6u);
    Client f32(Image::kF32cn, 3, 5, 3, 2);
    std::unique_ptr<Image> c = f32.image();
    EXPECT_EQ(c->plane_f32(Image::F32CN).channels, 2u);
    EXPECT_TRUE(c->has_f32cn());
    struct Failure {
        std::function<void()> call;
        const char* text;
    };
    // a holds only rggbcn, b only 4:2:0 data and c only f32cn, so each call asks for something its
    // image lacks or for a space that accessor does not serve. The lambdas capture by reference
    // and must run while the three images live.
    const Failure failures[] = {
            {[&] { a->plane16(Image::DEPTH); }, "no depth data"},
            {[&] { b->plane16(Image::RGGB); }, "no rggb data"},
            {[&] { b->plane16(Image::RGGBCN); }, "no rggb data"},
            {[&] { b->plane16(Image::GRAY); }, "unsupported Image::ColorSpace"},
            {[&] { a->yuv_plane(); }, "no yuv data"},
            {[&] { c->yuv_plane(); }, "no yuv data"},
            {[&] { b->plane_f32(Image::F32C1); }, "no f32c1 data"},
            {[&] { b->plane_f32(Image::F32C3); }, "no f32c3 data"},
            {[&] { b->plane_f32(Image::F32C4); }, "no f32c4 data"},
            {[&] { b->plane_f32(Image::F32CN); }, "no f32cn data"},
            {[&] { c->plane_f32(Image::RGGB); }, "unsupported Image::ColorSpace"},
            {[&] { b->plane(Image::DEPTH); }, "unexpected desired mat"},
            {[&] { sdk::color_space_channels(Image::RGBA); }, "unknown Image::ColorSpace"},
    };
    for (const Failure& f : failures) {
        std::string text;
        Texts lines = sdk_test::sdk_texts_of([&] { text = failure_of(f.call); });
        EXPECT_EQ(text, f.text);
        // The thrown text and the logged line must agree, and each failure may log only once.
        EXPECT_EQ(lines, Texts{std::string("SDK[ERR] ") + f.text});
    }
    // RGBA is the client's plane as it is; absent, an empty buffer
    EXPECT_TRUE(b->plane(Image::RGBA).empty());
}

TEST_F(ImageObject, CopyToAndMatrices) {
    Client client(Image::kBgr, 9, 14, 4);
    std::unique_ptr<Image> image = client.image();
    ImageBuffer<uint8_t> out(9, 14, 1, 14);
    image->copy_to(Image::GRAY, out);
    EXPECT_TRUE(same_pixels(mat_of(out), bgr_gray(client.mat())));
    EXPECT_EQ(failure_of([&] { image->copy_to(Image::BGR, out); }),
              "number of channels not correct");
    // The right channel count but 8 rows instead of 9: copy_to does not scale, so a size that
    // differs is an error.
    ImageBuffer<uint8_t> small(8, 14, 3, 42);
    EXPECT_NE(engine_failure([&] { image->copy_to(Image::BGR, small); }), "");
    cv::Mat bgr, gray;
    {
        // Built with the geometry and seed of client above, so once this one is gone client still
        // holds the expected pixels. own is declared after own_client and is therefore destroyed
        // first, before the memory it wraps.
        auto own_client = std::make_unique<Client>(Image::kBgr, 9, 14, 4);
        std::unique_ptr<Image> own = own_client->image();
        own->to_mat(Image::BGR, bgr);
        own->to_mat(Image::GRAY, gray);
    }
    // the client memory and the image are gone; the matrices own their pixels
    EXPECT_TRUE(same_pixels(bgr, client.mat()));
    EXPECT_EQ(gray.type(), CV_8UC1);
    Client rgba(Image::kRgba, 2, 2, 1);
    std::unique_ptr<Image> four = rgba.image();
    cv::Mat m;
    // RGBA passes as a space for plane(), yet its four channels are refused here; a space outside
    // the 8-bit ones fails earlier, with another text.
    EXPECT_EQ(failure_of([&] { four->to_mat(Image::RGBA, m); }),
              "number of of channels not correct");
    EXPECT_EQ(failure_of([&] { four->to_mat(Image::F32C1, m); }), "unexpected desired mat");
}

TEST_F(ImageObject, ClonesOwnTheirPlanes) {
    std::unique_ptr<Image> copy;
    cv::Mat want_bgr, want_gray;
    {
        Client client(Image::kBgr, 7, 9, 8);
        std::unique_ptr<Image> image = client.image();
        image->plane(Image::GRAY);
        copy = image->clone();
        // mat() is only a header over the client's bytes, which end with this block, so the
        // expected pixels need a copy of their own.
        want_bgr = client.mat().clone();
        want_gray = bgr_gray(want_bgr);
        EXPECT_NE(copy->plane(Image::BGR).pixels(), client.bytes.data());
    }
    // Has to come before the plane(GRAY) call below, which would create the gray plane if clone()
    // had not carried it over.
    EXPECT_EQ(present_planes(*copy), (std::vector<int>{Image::kBgr, Image::kGray}));
    EXPECT_TRUE(same_pixels(mat_of(copy->plane(Image::BGR)), want_bgr));
    EXPECT_TRUE(same_pixels(mat_of(copy->plane(Image::GRAY)), want_gray));
    EXPECT_EQ(copy->height(), 7u);
}

// ---- resizing ----

cv::Mat cv_resize(const cv::Mat& m, uint64_t rows, uint64_t cols) {
    cv::Mat out;
    // cv::Size takes the width first, the reverse of this function's rows and cols.
    cv::resize(m, out, cv::Size(int(cols), int(rows)), 0, 0, cv::INTER_LINEAR);
    return out;
}

// Each source against OpenCV's resize (then its conversion): bytes within
// one of it (the library's bilinear rounding).
TEST_F(ImageObject, ResizePaths) {
    struct Path {
        int source;
        int space;
        bool colour;
        std::function<cv::Mat(const cv::Mat&, uint64_t, uint64_t)> oracle;
    };
    auto luma = [](const cv::Mat& m, uint64_t r, uint64_t c) {
        return cv_resize(luma_rows(m), r, c);
    };
    // Scales first and converts afterwards, as the library does. The other order rounds at
    // different points and could move bytes beyond the allowed one.
    auto then = [](int code) {
        return [code](const cv::Mat& m, uint64_t r, uint64_t c) {
            return cvt(cv_resize(m, r, c), code);
        };
    };
    auto gray_of = [](cv::Mat (*gray)(const cv::Mat&)) {
        return [gray](const cv::Mat& m, uint64_t r, uint64_t c) {
            return gray(cv_resize(m, r, c));
        };
    };
    auto plain = [](const cv::Mat& m, uint64_t r, uint64_t c) { return cv_resize(m, r, c); };
    // luma and chroma scaled apart, then OpenCV's semi-planar conversion
    auto yuv_then = [](int code) {
        return [code](const cv::Mat& m, uint64_t r, uint64_t c) {
            // For the source of 30 x 26 bytes and r = 8, c = 18: small has 12 rows, and luma rows
            // 0 to 19 shrink to 8 x 18. Source rows 20 to 29 are viewed as 10 x 13 chroma pairs
            // and shrink to 4 x 9, which reshaped to one channel are 4 rows of 18 bytes for rows 8
            // to 11.
            cv::Mat small(int(r * 3 / 2), int(c), CV_8UC1);
            cv_resize(luma_rows(m), r, c).copyTo(small.rowRange(0, int(r)));
            // The two chroma bytes of a pair must be scaled as one pixel; as single bytes,
            // interpolation would mix one component with the other.
            cv::Mat chroma = m.rowRange(m.rows * 2 / 3, m.rows).reshape(2, m.rows / 3);
            cv_resize(chroma, r / 2, c / 2)
                    .reshape(1, int(r / 2))
                    .copyTo(small.rowRange(int(r), int(r * 3 / 2)));
            return cvt(small, code);
        };
    };
    using I = Image;
    const Path paths[] = {
            {I::kGray, I::GRAY, false, plain},
            {I::kYuv, I::GRAY, false, luma},
            {I::kYuv2, I::GRAY, false, luma},
            {I::kBgra, I::GRAY, false, gray_of(rgb_gray)},
            {I::kRgba, I::GRAY, false, gray_of(rgb_gray)},
            {I::kBgr, I::GRAY, false, gray_of(bgr_gray)},
            {I::kRgb, I::GRAY, false, gray_of(rgb_gray)},
            {I::kBgr, I::BGR, false, plain},
            {I::kBgra, I::BGR, true, then(cv::COLOR_BGRA2BGR)},
            {I::kRgba, I::BGR, true, then(cv::COLOR_RGBA2BGR)},
            {I::kRgb, I::BGR, true, then(cv::COLOR_RGB2BGR)},
            {I::kYuv, I::BGR, true, yuv_then(cv::COLOR_YUV2BGR_NV21)},
            {I::kYuv2, I::BGR, true, yuv_then(cv::COLOR_YUV2BGR_NV12)},
    };
    for (const Path& p : paths)
        for (uint64_t rows : {8, 30}) {
            Client client(p.source, 20, 26, uint32_t(p.source + rows));
            std::unique_ptr<Image> image = client.image();
            const uint64_t ch = sdk::color_space_channels(p.space);
            ImageBuffer<uint8_t> out(rows, 18, ch, 18 * ch);
            // A known filling makes pixels the resize did not write stand out from the oracle's.
            fill_value<uint8_t>(out, 0xA5);
            std::string text = failure_of([&] { image->resize_to(out, p.space); });
            const std::string what =
                    "source " + std::to_string(p.source) + " rows " + std::to_string(rows);
            if (p.colour && !kColourConversionsBuilt) {
                EXPECT_TRUE(contains(text, kNotBuilt)) << what << ": " << text;
                continue;
            }
            ASSERT_EQ(text, "") << what;
            // a chroma byte one off moves B or R by up to 2 (2.03 x) plus luma's
            // 1 (seen: 3)
            const bool yuv_bgr = p.space == I::BGR && (p.source == I::kYuv || p.source == I::kYuv2);
            EXPECT_LE(max_diff(mat_of(out), p.oracle(client.mat(), rows, 18)), yuv_bgr ? 4 : 1)
                    << what;
            // scaled, not converted: no plane was made
            EXPECT_EQ(present_planes(*image), std::vector<int>{p.source}) << what;
        }
}

// The 4:2:0 resizes scale luma and the 2-channel chroma plane apart.
TEST_F(ImageObject, YuvResizeScalesBothPlanes) {
    // The source is 20 luma rows of 40 bytes and 10 rows of 20 chroma pairs; the target is 12 rows
    // of 26 and 6 rows of 13 pairs.
    ImageBuffer<uint8_t> src = random_image<uint8_t>(30, 40, 1, 9), dst(18, 26, 1, 26);
    sdk::resize_yuv(src, dst);
    cv::Mat s = mat_of(src), d = mat_of(dst);
    EXPECT_LE(max_diff(d.rowRange(0, 12), cv_resize(s.rowRange(0, 20), 12, 26)), 1);
    cv::Mat chroma = s.rowRange(20, 30).reshape(2, 10);
    EXPECT_LE(max_diff(d.rowRange(12, 18).reshape(2, 6), cv_resize(chroma, 6, 13)), 1);
    // a region: luma rows 4..16, columns 5..25; chroma from row 2, pair 2
    ImageBuffer<uint8_t> crop(18, 26, 1, 26);
    // The arguments are top, height, left and width in luma pixels. The odd left edge 5 is halved
    // down to pair 2, so chroma starts at luma column 4 while luma itself starts at 5.
    sdk::crop_resize_yuv(src, crop, 4, 12, 5, 20);
    cv::Mat c = mat_of(crop);
    EXPECT_LE(max_diff(c.rowRange(0, 12), cv_resize(s(cv::Rect(5, 4, 20, 12)), 12, 26)), 1);
    cv::Mat region = chroma(cv::Rect(2, 2, 10, 6)).clone();
    EXPECT_LE(max_diff(c.rowRange(12, 18).reshape(2, 6), cv_resize(region, 6, 13)), 1);
    // Rows 10 to 21 would fit the 30 stored rows but not the 20 luma rows, and it is the luma
    // height that bounds a region.
    EXPECT_EQ(failure_of([&] { sdk::crop_resize_yuv(src, crop, 10, 12, 0, 4); }),
              "Image region out of the image");
}

TEST_F(ImageObject, RegionPaths) {
    struct Path {
        int source;
        int space;
        bool colour;
        // False for the pairs where resize_roi_to returns without an error and leaves the output
        // as it was. A caller gets no sign of this, so the test holds those outputs to their
        // earlier contents.
        bool writes;
    };
    using I = Image;
    const Path paths[] = {{I::kGray, I::GRAY, false, true}, {I::kYuv, I::GRAY, false, true},
                          {I::kYuv2, I::GRAY, false, true}, {I::kBgr, I::GRAY, false, true},
                          {I::kBgr, I::BGR, false, true},   {I::kYuv, I::BGR, true, true},
                          {I::kYuv2, I::BGR, true, true},   {I::kRgb, I::BGR, false, false},
                          {I::kRgb, I::GRAY, false, false}, {I::kBgra, I::GRAY, false, false}};
    // Inside the 20 x 26 picture, ending at row 16 and column 22, and even throughout, so luma and
    // chroma cover the same area.
    const uint64_t top = 4, height = 12, left = 6, width = 16;
    for (const Path& p : paths) {
        Client client(p.source, 20, 26, uint32_t(p.source * 3 + p.space));
        std::unique_ptr<Image> image = client.image();
        const uint64_t ch = sdk::color_space_channels(p.space);
        ImageBuffer<uint8_t> out(10, 14, ch, 14 * ch);
        fill_value<uint8_t>(out, 0xA5);
        const ImageBuffer<uint8_t> before = out.clone();
        const std::string what =
                "source " + std::to_string(p.source) + " space " + std::to_string(p.space);
        std::string text =
                failure_of([&] { image->resize_roi_to(out, top, height, left, width, p.space); });
        if (p.colour && !kColourConversionsBuilt) {
            EXPECT_TRUE(contains(text, kNotBuilt)) << what << ": " << text;
            continue;
        }
        ASSERT_EQ(text, "") << what;
        if (!p.writes) {
            EXPECT_TRUE(same_pixels(mat_of(out), mat_of(before))) << what;
            continue;
        }
        cv::Mat src = client.mat();
        if (p.source == I::kYuv || p.source == I::kYuv2) {
            cv::Mat y = luma_rows(src)(cv::Rect(int(left), int(top), int(width), int(height)));
            if (p.space == I::GRAY) {
                EXPECT_LE(max_diff(mat_of(out), cv_resize(y, 10, 14)), 1) << what;
            } else {
                // the region's 4:2:0 data scaled plane by plane, then converted
                ImageBuffer<uint8_t> tmp(15, 14, 1, 14);
                // The same seed as client, hence the same bytes.
                Client only(p.source, 20, 26, uint32_t(p.source * 3 + p.space));
                sdk::crop_resize_yuv(ImageBuffer<uint8_t>::wrap(only.bytes.data(), 30, 26, 1), tmp,
                                     top, height, left, width);
                EXPECT_TRUE(
                        same_pixels(mat_of(out),
                                    cvt(mat_of(tmp), p.source == I::kYuv ? cv::COLOR_YUV2BGR_NV21
                                                                         : cv::COLOR_YUV2BGR_NV12)))
                        << what;
            }
            continue;
        }
        cv::Mat roi = src(cv::Rect(int(left), int(top), int(width), int(height)));
        cv::Mat want = cv_resize(roi, 10, 14);
        if (p.space == I::GRAY && p.source == I::kBgr) want = bgr_gray(want);
        EXPECT_LE(max_diff(mat_of(out), want), 1) << what;
    }
}

TEST_F(ImageObject, RegionsOutsideAndBadOutputs) {
    Client client(Image::kGray, 20, 26, 3);
    std::unique_ptr<Image> image = client.image();
    ImageBuffer<uint8_t> gray(10, 14, 1, 14), bgr(10, 14, 3, 42);
    fill_value<uint8_t>(gray, 0xA5);
    struct R {
        uint64_t top, height, left, width;
    };
    // The first two regions end one past the edge: 10 + 11 = 21 of 20 rows, 20 + 7 = 27 of 26
    // columns. The third is empty. In the last two the sum wraps in 64 bits, to 1 and to 0, so a
    // check of start plus length against the size would accept them.
    for (R r : {R{10, 11, 0, 4}, R{0, 4, 20, 7}, R{0, 0, 0, 4}, R{~0ull - 2, 4, 0, 4},
                R{0, 4, 1, ~0ull}}) {
        Texts lines = sdk_test::sdk_texts_of([&] {
            EXPECT_EQ(failure_of([&] {
                          image->resize_roi_to_gray(gray, r.top, r.height, r.left, r.width);
                      }),
                      "Image region out of the image");
        });
        EXPECT_EQ(lines, Texts{"SDK[ERR] Error[10] Image region out of the image"});
    }
    // The comparison gives a mask that is non-zero where a byte changed, so a count of 0 means
    // that none of the refused calls wrote to the output.
    EXPECT_EQ(cv::countNonZero(mat_of(gray) != 0xA5), 0);
    EXPECT_EQ(failure_of([&] { image->resize_to(bgr, Image::GRAY); }),
              "number of channels not correct");
    EXPECT_EQ(failure_of([&] { image->resize_to_bgr(gray); }), "number of channels not correct");
    EXPECT_EQ(failure_of([&] { image->resize_roi_to(gray, 0, 4, 0, 4, Image::BGR); }),
              "number of channels not correct");
    EXPECT_EQ(failure_of([&] { image->resize_to(gray, Image::DEPTH); }),
              "unknown Image::ColorSpace");
}

// ---- warping ----

TEST_F(ImageObject, GrayWarpMatchesOpenCV) {
    Client client(Image::kBgr, 48, 64, 10);
    std::unique_ptr<Image> image = client.image();
    // Each map is two rows of three, from source to output coordinates: the identity, a reduction
    // to about half with a slight turn, an enlargement with a turn, and unequal scales with
    // fractional shifts.
    const float maps[][6] = {{1, 0, 0, 0, 1, 0},
                             {0.5f, 0.1f, 3, -0.1f, 0.5f, 7},
                             {2.5f, -0.8f, -30, 0.8f, 2.5f, -60},
                             {1.1f, 0, -4.5f, 0, 0.9f, 2.25f}};
    const cv::Mat gray = bgr_gray(client.mat());
    for (const auto& m : maps) {
        ImageBuffer<uint8_t> out(40, 36, 1, 36);
        image->warp_affine_to(m, Image::GRAY, out, sdk::kLinear);
        // warpAffine inverts the matrix itself unless told otherwise, so it gets the same forward
        // map as the library.
        cv::Mat want, fwd = (cv::Mat_<double>(2, 3) << m[0], m[1], m[2], m[3], m[4], m[5]);
        cv::warpAffine(gray, want, fwd, cv::Size(36, 40), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        EXPECT_LE(max_diff(mat_of(out), want), 1) << m[0] << " " << m[2];
    }
    // singular: the all-zero inverse samples pixel (0, 0) everywhere
    const float singular[6] = {1, 2, 3, 2, 4, 6};
    ImageBuffer<uint8_t> out(5, 7, 1, 7);
    image->warp_affine_to(singular, Image::GRAY, out, sdk::kLinear);
    EXPECT_EQ(cv::countNonZero(mat_of(out) != gray.at<uint8_t>(0, 0)), 0);
    ImageBuffer<uint8_t> bgr(5, 7, 3, 21);
    EXPECT_EQ(failure_of([&] { image->warp_affine_to(singular, Image::GRAY, bgr, 1); }),
              "Image requires output to be BGR");
}

// Crops are left unfilled before the warp: with the replicated border it
// must write every pixel, for maps far outside the picture too.
TEST_F(ImageObject, WarpWritesEveryPixel) {
    Client client(Image::kBgr, 30, 40, 11);
    // With one value everywhere and a replicated border, each sample is 7 wherever the map points,
    // and gray is 7 too, since the weights add up to one. Any other byte in the output was not
    // written or came from outside the picture.
    std::fill(client.bytes.begin(), client.bytes.end(), uint8_t(7));
    std::unique_ptr<Image> image = client.image();
    // These strain the arithmetic: determinants of 1e-60 and 1e60 lie outside the range of float,
    // and shifts of 3e9 do not fit a 32-bit integer. The last two swap the axes and mirror both of
    // them.
    const float maps[][6] = {{1, 0, 0, 0, 1, 0},       {1e-30f, 0, 0, 0, 1e-30f, 0},
                             {1e30f, 0, 0, 0, 1e30f, 0}, {1, 0, 1e30f, 0, 1, -1e30f},
                             {1, 0, -3e9f, 0, 1, 3e9f}, {1e-3f, 2e-3f, 5e4f, -2e-3f, 1e-3f, -7e4f},
                             {0, 1, 0, 1, 0, 0},       {-1, 0, 0, 0, -1, 0}};
    int written = 0;
    for (const auto& m : maps)
        for (int space : {Image::GRAY, Image::BGR})
            for (int interpolation : {int(sdk::kLinear), 0}) {
                const uint64_t ch = space == Image::GRAY ? 1 : 3;
                ImageBuffer<uint8_t> out(19, 21, ch, 21 * ch);
                std::fill(out.pixels(), out.pixels() + 19 * 21 * ch, uint8_t(0xA5));
                const std::string text = failure_of(
                        [&] { image->warp_affine_to(m, space, out, interpolation); });
                if (!text.empty()) continue;  // refused (not built, or not finite)
                written += 1;
                for (uint64_t i = 0; i < 19 * 21 * ch; ++i)
                    ASSERT_EQ(7, out.pixels()[i]) << m[0] << " " << m[2] << " space " << space
                                                  << " interpolation " << interpolation;
            }
    // Refused calls are skipped, so this keeps the test from passing with nothing checked. There
    // are 8 maps * 2 spaces * 2 interpolations = 32 runs; if one space is refused throughout, all
    // 16 of the other must have been written.
    EXPECT_GE(written, 16);
}

// The colour crop: constant and replicated borders as OpenCV's (D8).
TEST_F(ImageObject, BgrWarp) {
    Client client(Image::kBgr, 30, 40, 11);
    std::unique_ptr<Image> image = client.image();
    const float m[6] = {0.9f, 0.2f, -5, -0.2f, 0.9f, 4};
    ImageBuffer<uint8_t> out(24, 28, 3, 84);
    std::string text = failure_of([&] { image->warp_affine_to(m, Image::BGR, out, sdk::kLinear); });
    // Without the colour warp the call must fail with the not-built text; any other error, or
    // none, fails the test.
    if (!kWarpsBuilt) {
        EXPECT_TRUE(contains(text, kNotBuilt)) << text;
        return;
    }
    ASSERT_EQ(text, "");
    // A forward map again, with the output size given as width 28 and height 24 to match the 24 x
    // 28 buffer.
    cv::Mat want, fwd = (cv::Mat_<double>(2, 3) << m[0], m[1], m[2], m[3], m[4], m[5]);
    cv::warpAffine(client.mat(), want, fwd, cv::Size(28, 24), cv::INTER_LINEAR,
                   cv::BORDER_REPLICATE);
    EXPECT_LE(max_diff(mat_of(out), want), 1);
}

}  // namespace
