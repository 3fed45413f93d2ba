/*
 * Allocates, shares and slices strided pixel arrays. Owned buffers go through one path that checks
 * the size arithmetic before it allocates, so a failed check leaves nothing behind. Wrapped client
 * memory uses the same shared pointer type with a deleter that does nothing, which lets views and
 * copies treat both alike. Views change only the shape and offset, and the storage lives until its
 * last holder goes.
 */
#include "sdk/image/buffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "sdk/log.h"
#include "vynbase_fd.h"

namespace sdk {

namespace {

constexpr size_t kImageAlignment = 16;

// a * b without wrapping, or false.
bool mul_fits(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

}  // namespace

size_t checked_image_bytes(uint64_t rows, uint64_t step, size_t elem_size) {
    uint64_t elems = 0, bytes = 0;
    // Each product is checked before it is used: 2^32 rows of 2^32 elements would otherwise wrap
    // to 0 bytes and pass the limit.
    if (!mul_fits(rows, step, elems) || !mul_fits(elems, elem_size, bytes) ||
        bytes > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max()))
        sdk_fail("image buffer too large");
    return static_cast<size_t>(bytes);
}

void check_scaled_size(const char* driver, uint64_t rows, uint64_t cols, uint64_t scaled_rows,
                       uint64_t scaled_cols) {
    uint64_t pixels = 0;
    // A product that overflows 64 bits falls through to the error like one over the limit.
    if (mul_fits(scaled_rows, scaled_cols, pixels) && pixels <= VYN_MAX_SCALED_PIXELS) return;
    sdk_error(10, std::string(driver) + ": an image of " + std::to_string(rows) + " x " +
                          std::to_string(cols) + " scales to " + std::to_string(scaled_rows) +
                          " x " + std::to_string(scaled_cols) + ", more than " +
                          std::to_string(VYN_MAX_SCALED_PIXELS) + " pixels");
}

std::shared_ptr<void> allocate_image_storage(size_t bytes, bool zero) {
    if (bytes == 0) return {};
    void* p = ::operator new(bytes, std::align_val_t(kImageAlignment));
    if (zero) std::memset(p, 0, bytes);
    // The deleter must pass the same alignment as the allocation, since aligned operator new has
    // to be paired with aligned operator delete.
    return std::shared_ptr<void>(
            p, [](void* q) { ::operator delete(q, std::align_val_t(kImageAlignment)); });
}

namespace {

template <typename T>
std::shared_ptr<T> owned_elements(uint64_t rows, uint64_t cols, uint64_t channels, uint64_t step,
                                  bool zero) {
    uint64_t row = 0;
    // Checked before the step comparison, as a wrapped row length could look shorter than the
    // step.
    if (!mul_fits(cols, channels, row)) sdk_fail("image buffer too large");
    if (step < row) sdk_fail("image buffer step shorter than a row");
    std::shared_ptr<void> storage =
            allocate_image_storage(checked_image_bytes(rows, step, sizeof(T)), zero);
    // Shares ownership with the untyped storage but points at T, so the aligned deleter still
    // runs. With zero bytes the pointer is null.
    return std::shared_ptr<T>(storage, static_cast<T*>(storage.get()));
}

}  // namespace

template <typename T>
ImageBuffer<T>::ImageBuffer(uint64_t rows_, uint64_t cols_, uint64_t channels_, uint64_t step_)
        : rows(rows_),
          cols(cols_),
          channels(channels_),
          step(step_),
          data(owned_elements<T>(rows_, cols_, channels_, step_, true)) {}

template <typename T>
ImageBuffer<T> ImageBuffer<T>::unfilled(uint64_t rows, uint64_t cols, uint64_t channels,
                                        uint64_t step) {
    ImageBuffer b;
    b.data = owned_elements<T>(rows, cols, channels, step, false);
    b.rows = rows;
    b.cols = cols;
    b.channels = channels;
    b.step = step;
    return b;
}

template <typename T>
ImageBuffer<T> ImageBuffer<T>::wrap(T* pixels, uint64_t rows, uint64_t cols, uint64_t channels) {
    ImageBuffer b;
    b.rows = rows;
    b.cols = cols;
    b.channels = channels;
    b.step = cols * channels;
    // The caller must keep the pixels alive as long as any copy or view of this buffer is used.
    b.data = std::shared_ptr<T>(pixels, [](T*) {});
    return b;
}

template <typename T>
ImageBuffer<T> ImageBuffer<T>::clone() const {
    ImageBuffer b(rows, cols, channels, row_elems());
    if (!b.data) return b;
    // Goes row by row because the source step may be longer than a row, as in a view; the copy
    // comes out densely packed.
    for (uint64_t r = 0; r < rows; ++r) std::memcpy(b.ptr(r), ptr(r), row_elems() * sizeof(T));
    return b;
}

template <typename T>
ImageBuffer<T> ImageBuffer<T>::roi(uint64_t top, uint64_t height, uint64_t left,
                                   uint64_t width) const {
    // Testing top > rows first keeps rows - top from wrapping. With 10 rows and top 8, a height of
    // 3 exceeds the remaining 2 and is refused.
    if (height == 0 || width == 0 || top > rows || height > rows - top || left > cols ||
        width > cols - left)
        sdk_error(10, "Image region out of the image");
    ImageBuffer b = *this;
    b.rows = height;
    b.cols = width;
    // Adds to the existing offset, so a view of a view works; the step stays the parent's. With
    // step 30 and 3 channels, top 2 and left 4 add 60 + 12 = 72 elements.
    b.offset = offset + top * step + left * channels;
    return b;
}

// The member definitions are visible only here, so another element type needs a line here and an
// extern declaration in the header.
template struct ImageBuffer<uint8_t>;
template struct ImageBuffer<uint16_t>;
template struct ImageBuffer<float>;

VariantImageBuffer::VariantImageBuffer(uint64_t rows_, uint64_t cols_, uint64_t channels_,
                                       int format_)
        : rows(rows_), cols(cols_), channels(channels_), format(format_) {
    switch (format) {
        case kUint8:
            u8 = ImageBuffer<uint8_t>(rows, cols, channels, cols * channels);
            return;
        case kUint16:
            u16 = ImageBuffer<uint16_t>(rows, cols, channels, cols * channels);
            return;
        case kFloat32:
            f32 = ImageBuffer<float>(rows, cols, channels, cols * channels);
            return;
        default:
            sdk_fail("DataFormat error");
    }
}

const ImageBuffer<uint8_t>& CropBuffer::get(uint64_t rows, uint64_t cols, uint64_t channels) {
    // With an unchanged shape the previous run's pixels are still in the buffer. A new shape
    // replaces the member that earlier returned references point to, while copies keep the old
    // storage.
    if (m_buffer.rows != rows || m_buffer.cols != cols || m_buffer.channels != channels)
        m_buffer = ImageBuffer<uint8_t>(rows, cols, channels, cols * channels);
    return m_buffer;
}

}  // namespace sdk
