#pragma once
// The image object behind VYN_make_image: the client's planes, wrapped
// without copying, and the representations drivers ask for, made lazily
// from whichever plane was given and kept.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "sdk/context.h"
#include "sdk/image/buffer.h"
#include "vynbase_fd.h"

namespace cv {
class Mat;
}

namespace sdk {

struct PlaneSource;
struct ResizeSource;

// A region of a picture: rows [top, top + height), columns [left, left +
// width).
struct Region {
    uint64_t top, height, left, width;
};

class Image : public Releasable {
public:
    enum ColorSpace : int {
        BGR = 0,
        GRAY = 1,
        DEPTH = 2,
        RGGB = 3,
        F32C1 = 4,
        F32C3 = 5,
        F32C4 = 6,
        F32CN = 7,
        RGGBCN = 8,
        RGBA = 9
    };
    // The planes, numbered as their bits of ImageDesc::flags.
    enum PlaneId : int {
        kBgr = 0,
        kGray,
        kYuv,
        kYuv2,
        kRgb,
        kRgba,
        kBgra,
        kDepth,
        kRggb,
        kF32c1,
        kF32c3,
        kF32c4,
        kF32cn,
        kRggbcn,
        kNrPlanes
    };

    // Wraps every plane whose bit is set and whose pointer is not null.
    // Error[10] for no such plane, zero sizes, zero channels with f32cn or
    // rggbcn, and sizes that do not fit.
    static std::unique_ptr<Image> create(const ImageDesc& desc);
    ~Image() override;

    // Deep copies of the present planes; no reference to client memory.
    virtual std::unique_ptr<Image> clone() const;
    // plane(color_space) into out (height x width, the space's channels).
    virtual void copy_to(int color_space, const ImageBuffer<uint8_t>& out) const;
    // plane(color_space) copied into a matrix that owns its pixels.
    virtual void to_mat(int color_space, cv::Mat& out) const;
    // Bilinear scaling to out's size, converting after scaling. A source
    // none of the forms knows leaves out unchanged.
    virtual void resize_to(const ImageBuffer<uint8_t>& out, int color_space) const;
    virtual void resize_roi_to(const ImageBuffer<uint8_t>& out, uint64_t top, uint64_t height,
                               uint64_t left, uint64_t width, int color_space) const;
    virtual void resize_to_bgr(const ImageBuffer<uint8_t>& out) const;
    virtual void resize_roi_to_bgr(const ImageBuffer<uint8_t>& out, uint64_t top, uint64_t height,
                                   uint64_t left, uint64_t width) const;
    virtual void resize_to_gray(const ImageBuffer<uint8_t>& out) const;
    virtual void resize_roi_to_gray(const ImageBuffer<uint8_t>& out, uint64_t top, uint64_t height,
                                    uint64_t left, uint64_t width) const;
    // BGR and GRAY are made on first request under the image mutex (from
    // nothing: a zero plane) and kept; RGBA is the client's plane as is.
    virtual const ImageBuffer<uint8_t>& plane(int color_space) const;
    virtual const ImageBuffer<uint8_t>& yuv_plane() const;
    virtual const ImageBuffer<uint16_t>& plane16(int color_space) const;
    virtual const ImageBuffer<float>& plane_f32(int color_space) const;
    // m maps source pixels to out's pixels; inverted in double (all zero
    // when singular), replicated border, border value 0.
    virtual void warp_affine_to(const float m[6], int color_space, const ImageBuffer<uint8_t>& out,
                                int interpolation) const;
    virtual uint64_t height() const { return m_height; }
    virtual uint64_t width() const { return m_width; }
    virtual uint64_t channels() const { return m_channels; }
    virtual bool has_rggb() const { return has_plane(kRggb); }
    virtual bool has_f32c1() const { return has_plane(kF32c1); }
    virtual bool has_f32c3() const { return has_plane(kF32c3); }
    virtual bool has_f32c4() const { return has_plane(kF32c4); }
    virtual bool has_gray() const { return has_plane(kGray); }
    virtual bool has_bgr() const { return has_plane(kBgr); }
    virtual bool has_f32cn() const { return has_plane(kF32cn); }
    virtual bool has_rggbcn() const { return has_plane(kRggbcn); }

    // Whether the plane is present now (given, or made by the image).
    bool has_plane(PlaneId id) const;

private:
    template <typename T>
    struct Plane {
        // Set (release) once the buffer holds the plane; never cleared.
        std::atomic<bool> present{false};
        ImageBuffer<T> buffer;

        const ImageBuffer<T>* get() const {
            return present.load(std::memory_order_acquire) ? &buffer : nullptr;
        }
        void set(ImageBuffer<T> b) {
            buffer = std::move(b);
            present.store(true, std::memory_order_release);
        }
    };

    Image(uint64_t height, uint64_t width, uint64_t channels);

    const ImageBuffer<uint8_t>& made_plane(PlaneId target, const PlaneSource* sources,
                                           size_t count) const;
    const ImageBuffer<uint8_t>* u8(PlaneId id) const;
    // zero = false leaves it unfilled, for a conversion that writes it whole
    ImageBuffer<uint8_t> new_plane(uint64_t channels, bool zero = true) const;
    void check_region(const Region& region) const;
    // The first present source of the list, scaled (its region, when given)
    // into out and converted.
    void resize_from(const ResizeSource* sources, size_t count, const ImageBuffer<uint8_t>& out,
                     const Region* region) const;

    // Serialises the planes made by the image (bgr, gray, rgb) and clone.
    mutable std::mutex m_mutex;
    uint64_t m_height, m_width, m_channels;
    // Indexed by PlaneId; only the element type's own entries are used.
    mutable Plane<uint8_t> m_u8[kNrPlanes];
    Plane<uint16_t> m_u16[kNrPlanes];
    Plane<float> m_f32[kNrPlanes];
};

// Semi-planar 4:2:0 in a 1-channel buffer (luma rows x 3 / 2 rows): the luma
// view and the chroma view (2 channels, half the columns, an even step)
// scaled separately, bilinear.
void resize_yuv(const ImageBuffer<uint8_t>& src, const ImageBuffer<uint8_t>& dst);
// The luma rows [top, top + height) x columns [left, left + width) and
// their chroma (from row top / 2, column pair left / 2) into a new 4:2:0
// buffer, then resize_yuv into dst. Error[10] for a region outside src.
void crop_resize_yuv(const ImageBuffer<uint8_t>& src, const ImageBuffer<uint8_t>& dst, uint64_t top,
                     uint64_t height, uint64_t left, uint64_t width);

// GRAY 1, BGR 3; any other space fails with "unknown Image::ColorSpace".
uint64_t color_space_channels(int color_space);

// The handle the exported interface hands out, and back. A handle that is
// not an image (a context handed in its place) fails with
// VYN_STATUS_WRONG_CONTEXT, nothing logged; null stays null.
::Image* to_handle(Image* image);
const Image* image_of(const ::Image* handle);

}  // namespace sdk
