#pragma once
// The SDK's pixel container: a strided, interleaved 2-D array whose element
// storage is shared by copies, and the run-time choice of its element type.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace sdk {

// Bytes of rows x step elements of elem_size bytes; fails (un-numbered) when
// the product does not fit a signed byte offset.
size_t checked_image_bytes(uint64_t rows, uint64_t step, size_t elem_size);
// 16-byte aligned, zero-filled storage of that many bytes (none for 0);
// left unfilled with zero = false, for a caller that writes all of it.
std::shared_ptr<void> allocate_image_storage(size_t bytes, bool zero = true);

// An image of rows x cols that a driver scales to a fixed length of one side
// is refused (Error[10], the line naming the driver and both sizes) when
// the scaled rows x cols pass VYN_MAX_SCALED_PIXELS; drivers call it before
// they make any buffer of the scaled size.
void check_scaled_size(const char* driver, uint64_t rows, uint64_t cols, uint64_t scaled_rows,
                       uint64_t scaled_cols);

// Element (r, c, k) lies at data + offset + r * step + c * channels + k. A
// default buffer is empty. Copies share the array; views are copies with
// other rows, cols and offset.
template <typename T>
struct ImageBuffer {
    uint64_t rows = 0;
    uint64_t cols = 0;
    uint64_t channels = 0;
    uint64_t step = 0;  // elements, >= cols * channels
    std::shared_ptr<T> data;
    uint64_t offset = 0;

    ImageBuffer() = default;
    // Owned, zero-filled rows x step elements; step must hold a row.
    ImageBuffer(uint64_t rows, uint64_t cols, uint64_t channels, uint64_t step);
    // The same storage unfilled, for a buffer whose every element is written
    // before it is read.
    static ImageBuffer unfilled(uint64_t rows, uint64_t cols, uint64_t channels, uint64_t step);

    // Client memory, densely packed; shared, never freed by the SDK.
    static ImageBuffer wrap(T* pixels, uint64_t rows, uint64_t cols, uint64_t channels);

    // A new owned buffer with step cols * channels holding the same pixels.
    ImageBuffer clone() const;
    // Rows [top, top + height) and columns [left, left + width), which must
    // lie inside the buffer and not be empty (else Error[10]).
    ImageBuffer roi(uint64_t top, uint64_t height, uint64_t left, uint64_t width) const;

    bool empty() const { return rows == 0 || cols == 0 || channels == 0; }
    uint64_t row_elems() const { return cols * channels; }
    T* pixels() const { return data.get() + offset; }
    T* ptr(uint64_t r) const { return pixels() + r * step; }
};

extern template struct ImageBuffer<uint8_t>;
extern template struct ImageBuffer<uint16_t>;
extern template struct ImageBuffer<float>;

// A crop buffer a driver keeps across its runs (runs of one driver never
// overlap: they share its input tensors too). A warp with the replicated
// border writes every pixel, so a kept buffer crops as a fresh one would.
class CropBuffer {
public:
    // rows x cols x channels, row step cols x channels; zero-filled when new.
    const ImageBuffer<uint8_t>& get(uint64_t rows, uint64_t cols, uint64_t channels);

private:
    ImageBuffer<uint8_t> m_buffer;
};

enum DataFormat : int { kUint8 = 0, kUint16 = 1, kFloat32 = 2 };

// One buffer of the chosen element type (step cols * channels); the other two
// stay empty. An unknown format fails with "DataFormat error".
struct VariantImageBuffer {
    uint64_t rows = 0;
    uint64_t cols = 0;
    uint64_t channels = 0;
    int32_t format = kUint8;
    ImageBuffer<uint8_t> u8;
    ImageBuffer<uint16_t> u16;
    ImageBuffer<float> f32;

    VariantImageBuffer(uint64_t rows, uint64_t cols, uint64_t channels, int format);
};

}  // namespace sdk
