/*
 * Wraps pixel planes described by a client descriptor and serves them converted, copied, scaled or
 * warped. Image::create checks the sizes and fills the plane slots; plane() then returns a gray or
 * BGR plane, making it from another plane on the first request and keeping it in the image. The
 * resize calls take another path: they scale the first present source in its own format and
 * convert the result into the caller's buffer, storing nothing in the image. Since const calls can
 * thus add planes, made_plane and clone share a mutex.
 */
#include "sdk/image/image.h"

#include <opencv2/core/mat.hpp>

#include <climits>
#include <cstring>
#include <iterator>

#include "sdk/entry.h"
#include "sdk/image/ops.h"
#include "sdk/log.h"

namespace sdk {

namespace {

enum ElementType { kU8, kU16, kF32 };

// What the plane of each bit holds; channels 0 means the descriptor's.
struct PlaneKind {
    ElementType type;
    uint64_t channels;
    bool yuv_rows;  // height x 3 / 2 rows
};

// Indexed by PlaneId, like the pointer list in plane_pointer, so both lists must keep the enum's
// order. A misplaced entry would make create and has_plane use the wrong slot array or check the
// wrong size.
constexpr PlaneKind kPlaneKinds[Image::kNrPlanes] = {
        {kU8, 3, false},  {kU8, 1, false},  {kU8, 1, true},   {kU8, 1, true},   {kU8, 3, false},
        {kU8, 4, false},  {kU8, 4, false},  {kU16, 1, false}, {kU16, 4, false}, {kF32, 1, false},
        {kF32, 3, false}, {kF32, 4, false}, {kF32, 0, false}, {kU16, 0, false}};

const void* plane_pointer(const ImageDesc& d, int id) {
    const void* const ptrs[Image::kNrPlanes] = {d.bgr,   d.gray,  d.yuv,   d.yuv2,  d.rgb,
                                                d.rgba,  d.bgra,  d.depth, d.rggb,  d.f32c1,
                                                d.f32c3, d.f32c4, d.f32cn, d.rggbcn};
    return ptrs[id];
}

size_t element_size(ElementType t) { return t == kU8 ? 1 : t == kU16 ? 2 : 4; }

// A plane's rows and columns also reach the library's 32-bit fields and
// OpenCV, and its bytes must be addressable.
bool fits(uint64_t rows, uint64_t cols, uint64_t channels, size_t elem) {
    // Multiplies step by step so that an overflow is caught instead of wrapping to a small number.
    // Rows and columns of INT_MAX pass the first two tests, and with 4 channels of 4-byte elements
    // the last multiplication is the one that overflows.
    uint64_t n = 0;
    return rows <= uint64_t(INT_MAX) && cols <= uint64_t(INT_MAX) &&
           !__builtin_mul_overflow(rows, cols, &n) && !__builtin_mul_overflow(n, channels, &n) &&
           !__builtin_mul_overflow(n, uint64_t(elem), &n) && n <= uint64_t(PTRDIFF_MAX);
}

// Semi-planar 4:2:0 in one 1-channel buffer: the luma rows, then the
// interleaved chroma pairs with an even row step.
ImageBuffer<uint8_t> luma_view(const ImageBuffer<uint8_t>& b) {
    // The copy has to share its pixels with b, because resize_yuv writes its output through such
    // views. A 4 x 4 picture is stored as 6 rows, and 6 x 2 / 3 gives back its 4 luma rows.
    ImageBuffer<uint8_t> v = b;
    v.rows = b.rows * 2 / 3;
    return v;
}

ImageBuffer<uint8_t> chroma_view(const ImageBuffer<uint8_t>& b) {
    ImageBuffer<uint8_t> v = b;
    // For a 4 x 4 picture with step 4 the chroma starts 4 x 4 = 16 bytes after the offset and has
    // 2 rows of 2 pairs.
    v.offset = b.offset + (b.rows * 2 / 3) * b.step;
    v.rows = b.rows / 3;
    v.cols = b.cols / 2;
    v.channels = 2;
    // The start above uses the full step, since the luma rows are stored with it; the rows of
    // pairs then advance by the evened step, 6 for a step of 7.
    v.step = b.step & ~uint64_t(1);
    return v;
}

[[noreturn]] void region_outside() { sdk_error(10, "Image region out of the image"); }

// Compares n with size - from, since from + n could wrap for huge values; from <= size has to be
// tested first or the subtraction would wrap instead. With size 10 and from 8, n may be 1 or 2; n
// of 0 is refused.
bool inside(uint64_t from, uint64_t n, uint64_t size) {
    return n > 0 && from <= size && n <= size - from;
}

// The 4:2:0 temporary of a 1- or 3-channel output.
ImageBuffer<uint8_t> yuv_temp(const ImageBuffer<uint8_t>& out) {
    // Rows are packed, the step being the column count. An output of 4 rows gets 4 x 3 / 2 = 6
    // rows here.
    return ImageBuffer<uint8_t>(out.rows * 3 / 2, out.cols, 1, out.cols);
}

ImageBuffer<uint8_t> temp_like(const ImageBuffer<uint8_t>& out, uint64_t channels) {
    return ImageBuffer<uint8_t>(out.rows, out.cols, channels, out.cols * channels);
}

// Scales src to out's size in src's format, then converts into out.
void resize_then_convert(const ImageBuffer<uint8_t>& src, const ImageBuffer<uint8_t>& out,
                         int conversion) {
    // The temporary takes src's channel count, not out's: a 4-channel source of a 3-channel output
    // is scaled with all 4 channels and loses one in the conversion.
    ImageBuffer<uint8_t> tmp = temp_like(out, src.channels);
    resize_image(src, tmp, kLinear);
    cvt_color_image(tmp, out, conversion);
}

void check_channels(const ImageBuffer<uint8_t>& out, uint64_t channels) {
    if (out.channels != channels) sdk_fail("number of channels not correct");
}

}  // namespace

void resize_yuv(const ImageBuffer<uint8_t>& src, const ImageBuffer<uint8_t>& dst) {
    // The two parts differ in resolution and pixel layout. Scaled together as one 1-channel image,
    // chroma rows would blend into luma rows and the two values of a pair into each other.
    resize_image(luma_view(src), luma_view(dst), kLinear);
    resize_image(chroma_view(src), chroma_view(dst), kLinear);
}

// Copies the region into a packed 4:2:0 temporary first, so that resize_yuv can scale it like a
// whole picture. The region is given in luma pixels.
void crop_resize_yuv(const ImageBuffer<uint8_t>& src, const ImageBuffer<uint8_t>& dst, uint64_t top,
                     uint64_t height, uint64_t left, uint64_t width) {
    const ImageBuffer<uint8_t> sl = luma_view(src), sc = chroma_view(src);
    if (!inside(top, height, sl.rows) || !inside(left, width, sl.cols)) region_outside();
    ImageBuffer<uint8_t> tmp(height * 3 / 2, width, 1, width);
    const ImageBuffer<uint8_t> tl = luma_view(tmp), tc = chroma_view(tmp);
    // A chroma pair is two bytes that serve two luma columns, so an odd left moves down to the
    // start of its pair: left 5 and width 6 copy luma bytes 5 to 10 but chroma bytes 4 to 9.
    const uint64_t chroma_left = left & ~uint64_t(1), chroma_bytes = tc.cols * 2;
    // The chroma rows and bytes are rounded on their own, so the luma check above does not cover
    // them; they have to be checked before the copies read them.
    if (top / 2 + tc.rows > sc.rows || chroma_left + chroma_bytes > sc.cols * 2) region_outside();
    for (uint64_t r = 0; r < tl.rows; ++r) std::memcpy(tl.ptr(r), sl.ptr(top + r) + left, width);
    // One chroma row serves two luma rows, hence top / 2 as the first one.
    for (uint64_t r = 0; r < tc.rows; ++r)
        std::memcpy(tc.ptr(r), sc.ptr(top / 2 + r) + chroma_left, chroma_bytes);
    resize_yuv(tmp, dst);
}

// Serves the calls that write into a caller's buffer. RGBA, which plane() accepts, fails here.
uint64_t color_space_channels(int color_space) {
    switch (color_space) {
        case Image::BGR:
            return 3;
        case Image::GRAY:
            return 1;
        default:
            sdk_fail("unknown Image::ColorSpace");
    }
}

Image::Image(uint64_t height, uint64_t width, uint64_t channels)
        : m_height(height), m_width(width), m_channels(channels) {}

Image::~Image() = default;

std::unique_ptr<Image> Image::create(const ImageDesc& desc) {
    bool given[kNrPlanes] = {};
    bool any = false;
    for (int id = 0; id < kNrPlanes; ++id) {
        // A plane counts as given when its flag bit is set and its pointer is not null; a pointer
        // without its bit is ignored.
        given[id] = (desc.flags >> id & 1) && plane_pointer(desc, id);
        any = any || given[id];
    }
    if (!any) sdk_error(10, "Image no input image data");
    const uint64_t h = desc.height, w = desc.width, ch = desc.channels;
    if (h == 0 || w == 0) sdk_error(10, "Image height or width is zero");
    // These two planes have 0 channels in kPlaneKinds and take the descriptor's count; for the
    // others desc.channels may be zero.
    if ((given[kF32cn] || given[kRggbcn]) && ch == 0) sdk_error(10, "Image channels is zero");
    // the widest plane the image makes itself: 4-channel bytes of h rows
    if (!fits(h, w, 4, 1)) sdk_error(10, "Image is too large");
    // Owned from here on, so an exception in the loop below frees the partly filled image.
    std::unique_ptr<Image> image(new Image(h, w, ch));
    for (int id = 0; id < kNrPlanes; ++id) {
        if (!given[id]) continue;
        const PlaneKind& k = kPlaneKinds[id];
        // h fits 31 bits here, so h x 3 does not overflow
        const uint64_t rows = k.yuv_rows ? h * 3 / 2 : h, c = k.channels ? k.channels : ch;
        // Repeated with the plane's real shape, because the extra 4:2:0 rows, the descriptor's
        // channel count or wider elements can exceed a limit that the first check met. A 4:2:0
        // plane of height 1080 is checked with 1620 rows.
        if (!fits(rows, w, c, element_size(k.type))) sdk_error(10, "Image is too large");
        // Client planes are only read: the image writes nothing but its own.
        void* p = const_cast<void*>(plane_pointer(desc, id));
        switch (k.type) {
            case kU8:
                image->m_u8[id].set(
                        ImageBuffer<uint8_t>::wrap(static_cast<uint8_t*>(p), rows, w, c));
                break;
            case kU16:
                image->m_u16[id].set(
                        ImageBuffer<uint16_t>::wrap(static_cast<uint16_t*>(p), rows, w, c));
                break;
            case kF32:
                image->m_f32[id].set(ImageBuffer<float>::wrap(static_cast<float*>(p), rows, w, c));
                break;
        }
    }
    return image;
}

bool Image::has_plane(PlaneId id) const {
    // The element type picks the one array that can hold this id; the same index in the other two
    // arrays stays empty.
    switch (kPlaneKinds[id].type) {
        case kU8:
            return m_u8[id].get() != nullptr;
        case kU16:
            return m_u16[id].get() != nullptr;
        case kF32:
            return m_f32[id].get() != nullptr;
    }
    return false;
}

const ImageBuffer<uint8_t>* Image::u8(PlaneId id) const { return m_u8[id].get(); }

ImageBuffer<uint8_t> Image::new_plane(uint64_t channels, bool zero) const {
    const uint64_t step = m_width * channels;
    // Unfilled memory is acceptable where the caller goes on to write every pixel, as the
    // conversions in made_plane do.
    return zero ? ImageBuffer<uint8_t>(m_height, m_width, channels, step)
                : ImageBuffer<uint8_t>::unfilled(m_height, m_width, channels, step);
}

// One source of a plane the image makes: its conversion, or two through an
// intermediate plane that the image keeps too.
struct PlaneSource {
    Image::PlaneId plane;
    int conversion;
    // kNrPlanes marks a direct conversion, in which case the field below is not read.
    Image::PlaneId via = Image::kNrPlanes;
    int then = -1;
};

namespace {

// The order is the priority, as made_plane takes the first present source. BGRA passes through BGR
// and is listed after it, so the BGR slot is known to be empty when that intermediate plane is
// stored.
constexpr PlaneSource kGraySources[] = {{Image::kYuv, 21}, {Image::kYuv2, 22},
                                        {Image::kBgr, 8},  {Image::kRgb, 0},
                                        {Image::kRgba, 6}, {Image::kBgra, 4, Image::kBgr, 8}};
// Gray comes last, as it carries no colour. RGB stands before it, so a present RGB plane is used
// directly and never replaced by the intermediate one.
constexpr PlaneSource kBgrSources[] = {{Image::kYuv, 13}, {Image::kYuv2, 15},
                                       {Image::kBgra, 4}, {Image::kRgba, 5},
                                       {Image::kRgb, 7},  {Image::kGray, 3, Image::kRgb, 7}};

}  // namespace

// From the first present source, or a zero plane without one. A plane is
// marked present only once its conversions succeeded, so a failed conversion
// leaves the image as it was and a later call fails alike.
const ImageBuffer<uint8_t>& Image::made_plane(PlaneId target, const PlaneSource* sources,
                                              size_t count) const {
    // Looked up without the lock first, so that a present plane costs no locking, and again under
    // it, since another thread may have made the plane while this one waited.
    if (const auto* p = u8(target)) return *p;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (const auto* p = u8(target)) return *p;
    const PlaneSource* used = nullptr;
    for (size_t i = 0; i < count && !used; ++i)
        if (u8(sources[i].plane)) used = &sources[i];
    // a conversion writes every pixel; only the zero plane needs filling
    ImageBuffer<uint8_t> out = new_plane(kPlaneKinds[target].channels, !used), between;
    if (used) {
        const ImageBuffer<uint8_t>& src = *u8(used->plane);
        if (used->via == kNrPlanes) {
            cvt_color_image(src, out, used->conversion);
        } else {
            between = new_plane(kPlaneKinds[used->via].channels, false);
            cvt_color_image(src, between, used->conversion);
            cvt_color_image(between, out, used->then);
        }
    }
    // Both slots are filled after the last conversion. Gray from a BGRA image runs 4 into between
    // and 8 into out, and leaves a BGR plane behind too. Neither slot held a plane before, so
    // references returned earlier stay valid.
    if (between.data) m_u8[used->via].set(between);
    // The zero plane is kept as well: on an image with depth data alone, plane(GRAY) stores zeros
    // and a later plane(BGR) is converted from them.
    m_u8[target].set(out);
    return m_u8[target].buffer;
}

const ImageBuffer<uint8_t>& Image::plane(int color_space) const {
    switch (color_space) {
        case RGBA:
            return m_u8[kRgba].buffer;
        case GRAY:
            return made_plane(kGray, kGraySources, std::size(kGraySources));
        case BGR:
            return made_plane(kBgr, kBgrSources, std::size(kBgrSources));
        default:
            sdk_fail("unexpected desired mat");
    }
}

const ImageBuffer<uint8_t>& Image::yuv_plane() const {
    // An image that has kYuv2 but not kYuv fails here, although plane() converts from both.
    if (const auto* p = u8(kYuv)) return *p;
    sdk_fail("no yuv data");
}

const ImageBuffer<uint16_t>& Image::plane16(int color_space) const {
    const ImageBuffer<uint16_t>* p = nullptr;
    switch (color_space) {
        case DEPTH:
            if ((p = m_u16[kDepth].get())) return *p;
            sdk_fail("no depth data");
        case RGGB:
            // RGGB accepts either slot, so the returned buffer may have a channel count other than
            // 4. RGGBCN does not fall back the other way.
            if ((p = m_u16[kRggb].get()) || (p = m_u16[kRggbcn].get())) return *p;
            sdk_fail("no rggb data");
        case RGGBCN:
            if ((p = m_u16[kRggbcn].get())) return *p;
            sdk_fail("no rggb data");
        default:
            sdk_fail("unsupported Image::ColorSpace");
    }
}

// Float planes are handed out as given, without any conversion, so a missing one fails with a
// message of its own.
const ImageBuffer<float>& Image::plane_f32(int color_space) const {
    struct Entry {
        PlaneId id;
        const char* missing;
    };
    Entry e;
    switch (color_space) {
        case F32C1:
            e = {kF32c1, "no f32c1 data"};
            break;
        case F32C3:
            e = {kF32c3, "no f32c3 data"};
            break;
        case F32C4:
            e = {kF32c4, "no f32c4 data"};
            break;
        case F32CN:
            e = {kF32cn, "no f32cn data"};
            break;
        default:
            sdk_fail("unsupported Image::ColorSpace");
    }
    if (const auto* p = m_f32[e.id].get()) return *p;
    sdk_fail(e.missing);
}

void Image::copy_to(int color_space, const ImageBuffer<uint8_t>& out) const {
    check_channels(out, color_space_channels(color_space));
    // A crop of the full size serves as the copy. The 32-bit casts lose nothing, as create refuses
    // sides above INT_MAX.
    crop_image(plane(color_space), out, 0, uint32_t(m_height), 0, uint32_t(m_width));
}

void Image::to_mat(int color_space, cv::Mat& out) const {
    const ImageBuffer<uint8_t>& p = plane(color_space);
    int type = 0;
    if (p.channels == 1) {
        type = CV_8UC1;
    } else if (p.channels == 3) {
        type = CV_8UC3;
    } else {
        sdk_fail("number of of channels not correct");
    }
    // The header points at the plane's own pixels and row step; copyTo then copies them, so out
    // does not depend on the image afterwards.
    cv::Mat header(int(m_height), int(m_width), type, p.pixels(), size_t(p.step));
    header.copyTo(out);
}

void Image::resize_to(const ImageBuffer<uint8_t>& out, int color_space) const {
    check_channels(out, color_space_channels(color_space));
    switch (color_space) {
        case BGR:
            return resize_to_bgr(out);
        case GRAY:
            return resize_to_gray(out);
        default:
            sdk_fail("unexpected resize mat");
    }
}

void Image::resize_roi_to(const ImageBuffer<uint8_t>& out, uint64_t top, uint64_t height,
                          uint64_t left, uint64_t width, int color_space) const {
    check_channels(out, color_space_channels(color_space));
    switch (color_space) {
        case BGR:
            return resize_roi_to_bgr(out, top, height, left, width);
        case GRAY:
            return resize_roi_to_gray(out, top, height, left, width);
        default:
            sdk_fail("unexpected resize mat");
    }
}

// One source of a resize form: its plane and the conversion of the scaled
// pixels (-1: none).
struct ResizeSource {
    Image::PlaneId plane;
    int conversion;
};

namespace {

// The 4:2:0 planes are scaled plane by plane in their own format.
constexpr ResizeSource kToBgr[] = {{Image::kBgr, -1}, {Image::kYuv, 13}, {Image::kYuv2, 15},
                                   {Image::kBgra, 4}, {Image::kRgba, 5}, {Image::kRgb, 7}};
// Shorter than the whole-image list: BGRA, RGBA and RGB are not sources for a region. An earlier
// plane(BGR) call stores a BGR plane, which these calls then find.
constexpr ResizeSource kRegionToBgr[] = {{Image::kBgr, -1}, {Image::kYuv, 13}, {Image::kYuv2, 15}};
// bgra as the RGBA data: conversion 6 reads the bytes in R, G, B, A order.
// yuv2 is scaled like yuv and converted with 22, so that an NV12 picture
// gives its gray image here as plane(GRAY) does.
constexpr ResizeSource kToGray[] = {{Image::kGray, -1}, {Image::kYuv, 21}, {Image::kYuv2, 22},
                                    {Image::kBgra, 6},  {Image::kRgba, 6}, {Image::kBgr, 8},
                                    {Image::kRgb, 0}};
constexpr ResizeSource kRegionToGray[] = {
        {Image::kGray, -1}, {Image::kYuv, 21}, {Image::kYuv2, 22}, {Image::kBgr, 8}};

// Scales src (or its region) to out's size, then converts into out.
void scale_and_convert(const ImageBuffer<uint8_t>& src, Image::PlaneId plane, int conversion,
                       const ImageBuffer<uint8_t>& out, const Region* region) {
    // The general path below treats a buffer as one grid of pixels, which does not hold for 4:2:0
    // data, so this is scaled into a 4:2:0 temporary of out's size and converted from there.
    if (plane == Image::kYuv || plane == Image::kYuv2) {
        ImageBuffer<uint8_t> tmp = yuv_temp(out);
        if (region) {
            crop_resize_yuv(src, tmp, region->top, region->height, region->left, region->width);
        } else {
            resize_yuv(src, tmp);
        }
        cvt_color_image(tmp, out, conversion);
        return;
    }
    const ImageBuffer<uint8_t> view =
            region ? src.roi(region->top, region->height, region->left, region->width) : src;
    // A negative conversion means that the source already has out's format and needs no temporary.
    if (conversion < 0) return resize_image(view, out, kLinear);
    resize_then_convert(view, out, conversion);
}

}  // namespace

// None present leaves out unchanged.
void Image::resize_from(const ResizeSource* sources, size_t count, const ImageBuffer<uint8_t>& out,
                        const Region* region) const {
    // Checked before the sources, so a bad region fails even when no source is present.
    if (region) check_region(*region);
    // The first present source ends the search. Nothing is stored, so a repeated call scales and
    // converts anew.
    for (size_t i = 0; i < count; ++i)
        if (const auto* p = u8(sources[i].plane))
            return scale_and_convert(*p, sources[i].plane, sources[i].conversion, out, region);
}

void Image::check_region(const Region& r) const {
    // Compares with the image's height, not the plane's rows, which for 4:2:0 are half as many
    // again.
    if (!inside(r.top, r.height, m_height) || !inside(r.left, r.width, m_width)) region_outside();
}

void Image::resize_to_bgr(const ImageBuffer<uint8_t>& out) const {
    check_channels(out, 3);
    resize_from(kToBgr, std::size(kToBgr), out, nullptr);
}

void Image::resize_roi_to_bgr(const ImageBuffer<uint8_t>& out, uint64_t top, uint64_t height,
                              uint64_t left, uint64_t width) const {
    check_channels(out, 3);
    const Region region{top, height, left, width};
    resize_from(kRegionToBgr, std::size(kRegionToBgr), out, &region);
}

void Image::resize_to_gray(const ImageBuffer<uint8_t>& out) const {
    check_channels(out, 1);
    resize_from(kToGray, std::size(kToGray), out, nullptr);
}

void Image::resize_roi_to_gray(const ImageBuffer<uint8_t>& out, uint64_t top, uint64_t height,
                               uint64_t left, uint64_t width) const {
    check_channels(out, 1);
    const Region region{top, height, left, width};
    resize_from(kRegionToGray, std::size(kRegionToGray), out, &region);
}

void Image::warp_affine_to(const float m[6], int color_space, const ImageBuffer<uint8_t>& out,
                           int interpolation) const {
    if (out.channels != color_space_channels(color_space))
        sdk_fail("Image requires output to be BGR");
    // m sends (x, y) to (a x + b y + c, d x + e y + f), and the warp is given the inverse, worked
    // out in double. For m = {2, 0, 10, 0, 2, 20} det is 4, r is 0.25 and the inverse is {0.5, 0,
    // -5, 0, 0.5, -10}.
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5];
    const double det = a * e - b * d;
    // A singular m yields an all-zero inverse instead of a division by zero.
    const double r = det == 0 ? 0 : 1 / det;
    const double A = e * r, B = -b * r, D = -d * r, E = a * r;
    const double inverse[6] = {A, B, -A * c - B * f, D, E, -D * c - E * f};
    warp_affine_image<uint8_t>(plane(color_space), out, inverse, kReplicate, interpolation, 0);
}

std::unique_ptr<Image> Image::clone() const {
    // Keeps made_plane from filling slots while they are copied. The new image needs no lock, as
    // no other thread has it yet.
    std::lock_guard<std::mutex> lock(m_mutex);
    std::unique_ptr<Image> copy(new Image(m_height, m_width, m_channels));
    // Planes the image made itself are cloned along with the client's, so the copy need not
    // convert them again.
    for (int id = 0; id < kNrPlanes; ++id) {
        if (const auto* p = m_u8[id].get()) copy->m_u8[id].set(p->clone());
        if (const auto* p = m_u16[id].get()) copy->m_u16[id].set(p->clone());
        if (const auto* p = m_f32[id].get()) copy->m_f32[id].set(p->clone());
    }
    return copy;
}

::Image* to_handle(Image* image) {
    // Goes through Releasable because image_of casts the handle back to that type.
    // reinterpret_cast adjusts no address, so both sides have to name the same base.
    return reinterpret_cast<::Image*>(static_cast<Releasable*>(image));
}

const Image* image_of(const ::Image* handle) {
    // Null passes through as null, so callers that need an image have to test for it.
    if (!handle) return nullptr;
    // The cast reads the object's type information, so the handle must point to a live Releasable;
    // one of another class is refused below.
    const auto* image = dynamic_cast<const Image*>(reinterpret_cast<const Releasable*>(handle));
    if (!image) throw SdkError(VYN_STATUS_WRONG_CONTEXT, "not an image");
    return image;
}

}  // namespace sdk

int VYN_make_image(const ImageDesc* desc, Image** out) {
    return sdk::run_entry([&] {
        // Both pointers are checked before create runs. *out is written last and keeps its value
        // if create throws; on success the caller owns the image, as release() gives it up here.
        if (!desc) return sdk::null_argument("desc");
        if (!out) return sdk::null_argument("out");
        *out = sdk::to_handle(sdk::Image::create(*desc).release());
        return int(VYN_STATUS_OK);
    });
}
