/*
 * Keeps a pointer to the client's pixels in an image object and turns that object into images for
 * the analysis library. An image is created with its size, given pixels in one of five formats,
 * converted as often as needed and then released. One conversion picks every factor-th pixel, the
 * other makes a gray image whose shorter side is about 480. Pixels are never copied when they are
 * set, so the client's buffer must stay valid through the last conversion. Both conversions take
 * the API lock because they share scratch buffers held in the image object.
 */
#include "fd_image.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "api_lock.h"
#include "fd_log.h"
#include "image_kernels.h"

namespace faced {

namespace {

// The plane a format sets, and its flag.
bool format_plane(int32_t format, int* flag) {
    // Indexed by the client's format number, so the order is part of the interface: 0 is gray, 1
    // BGR, 2 YUV, 3 RGBA and 4 RGB.
    static const int kFlags[] = {VYN_IMAGE_GRAY, VYN_IMAGE_BGR, VYN_IMAGE_YUV, VYN_IMAGE_RGBA,
                                 VYN_IMAGE_RGB};
    if (format < 0 || format > 4) return false;
    *flag = kFlags[format];
    return true;
}

// Matches the whole flags value: a descriptor with no flag, or with two combined, has no plane and
// gives null.
const uint8_t* plane_of(const ImageDesc& d) {
    switch (d.flags) {
    case VYN_IMAGE_BGR: return d.bgr;
    case VYN_IMAGE_GRAY: return d.gray;
    case VYN_IMAGE_YUV: return d.yuv;
    case VYN_IMAGE_RGB: return d.rgb;
    case VYN_IMAGE_RGBA: return d.rgba;
    default: return nullptr;
    }
}

// Other planes are left as they were, so callers start from a zeroed descriptor to have just one
// plane set.
void set_plane(ImageDesc& d, int flag, const uint8_t* p) {
    d.flags = flag;
    switch (flag) {
    case VYN_IMAGE_BGR: d.bgr = p; break;
    case VYN_IMAGE_GRAY: d.gray = p; break;
    case VYN_IMAGE_YUV: d.yuv = p; break;
    case VYN_IMAGE_RGB: d.rgb = p; break;
    case VYN_IMAGE_RGBA: d.rgba = p; break;
    default: break;
    }
}

Image* make_image(const ImageDesc& d) {
    Image* out = nullptr;
    if (VYN_make_image(&d, &out) != 0) return nullptr;
    return out;
}

// Grows but never shrinks, so a buffer may be larger than the present frame and its size() says
// nothing about it. Growing can move the storage: take data() afterwards.
void grow(std::vector<uint8_t>& buffer, size_t size) {
    if (buffer.size() < size) buffer.resize(size);
}

}  // namespace

// The descriptor has its size but no flag yet, so has_pixel_data is false until set_image_data
// runs.
int create_image(int32_t width, int32_t height, VYN_FD_IMAGE** out) {
    if (width < 1 || height < 1 || !out) return 1;
    auto* image = new VYN_FD_IMAGE;
    image->width = width;
    image->height = height;
    image->desc.height = uint64_t(height);
    image->desc.width = uint64_t(width);
    *out = image;
    return 0;
}

int set_image_data(VYN_FD_IMAGE* image, const uint8_t* pixels, int32_t format) {
    if (!image) return 2;
    if (!pixels) return 1;
    // Drops the previous frame's flag and plane, so a change of format cannot leave two planes
    // set.
    std::memset(&image->desc, 0, sizeof image->desc);
    image->desc.height = uint64_t(image->height);
    image->desc.width = uint64_t(image->width);
    int flag = 0;
    // An unknown format still returns 0 but leaves the image without pixel data.
    if (format_plane(format, &flag)) set_plane(image->desc, flag, pixels);
    return 0;
}

int release_image(VYN_FD_IMAGE** image) {
    if (!image) return 2;
    // Deleting null does nothing, and the caller's pointer is cleared below, so a repeated release
    // is harmless. The client's pixels are not freed.
    delete *image;
    *image = nullptr;
    return 0;
}

bool has_pixel_data(const VYN_FD_IMAGE& image) { return plane_of(image.desc) != nullptr; }

Image* to_vynimage(VYN_FD_IMAGE& image, int factor, int* out_width, int* out_height) {
    std::lock_guard<std::recursive_mutex> lock(api_lock());
    const uint64_t start = now_us();
    Image* result = nullptr;
    if (factor == 1) {
        *out_width = image.width;
        *out_height = image.height;
        result = make_image(image.desc);
    } else if (factor > 1 && has_pixel_data(image)) {
        // The remainder is dropped: 641 columns at factor 2 give 320, the last one read being
        // column 638.
        const int w = image.width / factor, h = image.height / factor;
        int flag = image.desc.flags;
        // YUV counts one byte per pixel, so just its first width * height bytes, the luma, are
        // read.
        const size_t ch = flag == VYN_IMAGE_BGR || flag == VYN_IMAGE_RGB ? 3
                          : flag == VYN_IMAGE_RGBA                     ? 4
                                                                       : 1;
        grow(image.subsampled, size_t(w) * size_t(h) * ch);
        const uint8_t* src = plane_of(image.desc);
        // Source rows are taken as tightly packed, without padding.
        const size_t step = size_t(image.width) * ch;
        // For BGR 640 wide at factor 2, output pixel x=3, y=1 is read from byte 1*2*1920 + 3*2*3 =
        // 3858 and written at byte (320+3)*3 = 969.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                std::memcpy(&image.subsampled[(size_t(y) * size_t(w) + size_t(x)) * ch],
                            src + size_t(y) * size_t(factor) * step +
                                    size_t(x) * size_t(factor) * ch,
                            ch);
        if (flag == VYN_IMAGE_YUV) flag = VYN_IMAGE_GRAY;  // the luma only
        ImageDesc d{};
        d.height = uint64_t(h);
        d.width = uint64_t(w);
        set_plane(d, flag, image.subsampled.data());
        *out_width = w;
        *out_height = h;
        result = make_image(d);
    }
    debug_line("to_vynimage time: %llu scale:%d", (unsigned long long)(now_us() - start), factor);
    return result;
}

Image* to_vynimage_detect(VYN_FD_IMAGE& image, int* out_width, int* out_height,
                          float* back_scale) {
    std::lock_guard<std::recursive_mutex> lock(api_lock());
    const uint64_t start = now_us();
    const int width = image.width, height = image.height;
    const int flag = image.desc.flags;
    debug_line("src width = %d height = %d", width, height);
    const int shorter = std::min(width, height);
    debug_line("short_line = %d", shorter);
    // A 1280 x 720 frame gives about 0.667, a target of 853 x 480 and a back_scale of about 1.5.
    const float x = 480.f / float(shorter);
    debug_line("ratio = %f", double(x));
    // Kept as doubles until the pixel bound has passed, since casting an out-of-range value to int
    // is undefined.
    const double sw = std::trunc(double(x * float(width)));
    const double sh = std::trunc(double(x * float(height)));
    // A frame far longer than wide would size gigabytes from its long side.
    // The shorter side comes out at 479 or 480, so a bounded product keeps
    // the longer one far inside the i32 range too.
    if (!(sw * sh <= double(VYN_MAX_SCALED_PIXELS))) {
        debug_line("detection form of %d x %d scales to %.0f x %.0f, more than %d pixels", width,
                   height, sw, sh, VYN_MAX_SCALED_PIXELS);
        return nullptr;
    }
    const int dw = int(sw), dh = int(sh);
    debug_line("resize dst_width = %d dst_height = %d mode= %d", dw, dh, flag);

    const uint8_t* plane = plane_of(image.desc);
    if (!plane) return nullptr;
    // mode 1 needs two rows and columns on both sides
    if (width < 2 || height < 2 || dw < 2 || dh < 2) {
        debug_line("detection form of %d x %d scales to %d x %d: the resize needs two rows and "
                   "columns on both sides",
                   width, height, dw, dh);
        return nullptr;
    }
    grow(image.resized, size_t(dw) * size_t(dh));
    const ImageView out = make_view(uint64_t(dh), uint64_t(dw), 1, image.resized.data());
    // gray frames and the luma of YUV ones are resized as they are (the
    // resize only reads its source), colour ones converted first
    const auto source = [&](uint64_t channels) {
        return make_view(uint64_t(height), uint64_t(width), channels, const_cast<uint8_t*>(plane));
    };
    // Starts as a view straight onto the client's plane; colour frames redirect it to the scratch
    // buffer below.
    ImageView gray = source(1);
    bool ok = true;
    if (flag == VYN_IMAGE_BGR || flag == VYN_IMAGE_RGB || flag == VYN_IMAGE_RGBA) {
        grow(image.gray, size_t(width) * size_t(height));
        gray.data = image.gray.data();
        ok = flag == VYN_IMAGE_BGR   ? bgr_to_gray(source(3), gray)
             : flag == VYN_IMAGE_RGB ? rgb_to_gray(source(3), gray)
                                     : rgba_to_gray(source(4), gray);
    }
    // A failed conversion skips the resize, and the out values are then left unwritten.
    ok = ok && resize_image(gray, out, 1);
    if (!ok) return nullptr;
    ImageDesc d{};
    d.flags = VYN_IMAGE_GRAY;
    d.height = uint64_t(dh);
    d.width = uint64_t(dw);
    d.gray = image.resized.data();
    Image* result = make_image(d);
    *out_width = dw;
    *out_height = dh;
    *back_scale = 1.f / x;
    debug_line("to_vynimage time: %llu ratio:%d", (unsigned long long)(now_us() - start), 1);
    return result;
}

}  // namespace faced
