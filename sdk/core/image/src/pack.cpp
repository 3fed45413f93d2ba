#include "sdk/image/pack.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "engine/tensor.h"
#include "rows/deinterleave.h"
#include "sdk/image/image.h"
#include "sdk/image/ops.h"
#include "sdk/log.h"

namespace sdk {

namespace {

[[noreturn]] void shape_mismatch() { sdk_fail("the images are not in the same shape"); }

uint64_t padded(uint64_t n, uint64_t pad) {
    uint64_t out = 0;
    if (__builtin_add_overflow(n, pad, &out)) shape_mismatch();
    return out;
}

// The first three sizes of t must be (d0, d1, d2); its rows are written as
// contiguous runs, so the last of those axes must be dense.
void check_shape(const engine::HostTensor& t, uint64_t d0, uint64_t d1, uint64_t d2) {
    if (t.shape(0) != d0 || t.shape(1) != d1 || t.shape(2) != d2) shape_mismatch();
    const ptrdiff_t* s = t.layout().stride;
    if (s[2] != 1 || s[1] < 0 || s[0] < 0) shape_mismatch();
}

template <typename E>
void fill(E* p, uint64_t n, E value) {
    std::fill(p, p + n, value);
}

// Element (k, r, 0) of a tensor check_shape passed, found from its strides
// once rather than through the checked index lookup on every row.
template <typename E>
class Planes {
public:
    explicit Planes(const engine::HostTensor& t)
        : m_base(t.ptr<E>()), m_plane(t.layout().stride[0]), m_row(t.layout().stride[1]) {}
    E* row(uint64_t k, uint64_t r) const {
        return m_base + ptrdiff_t(k) * m_plane + ptrdiff_t(r) * m_row;
    }
    ptrdiff_t row_stride() const { return m_row; }

private:
    E* m_base;
    ptrdiff_t m_plane, m_row;
};

// Rows [from, from + n) of plane k, each of cols elements: one run when the
// rows are adjacent.
template <typename E>
void fill_rows(const Planes<E>& t, uint64_t k, uint64_t from, uint64_t n, uint64_t cols,
               E value) {
    if (n == 0) return;
    if (uint64_t(t.row_stride()) == cols) {
        fill(t.row(k, from), n * cols, value);
        return;
    }
    for (uint64_t r = from; r < from + n; ++r) fill(t.row(k, r), cols, value);
}

// cols pixels of one channel, n elements apart; a dense run converts in a
// loop the compiler vectorises.
template <typename E>
void convert_run(const uint8_t* s, uint64_t n, E* d, uint64_t cols) {
    if (n == 1 && std::is_same<E, uint8_t>::value) {
        std::memcpy(d, s, cols);
    } else if (n == 1) {
        for (uint64_t c = 0; c < cols; ++c) d[c] = static_cast<E>(s[c]);
    } else {
        for (uint64_t c = 0; c < cols; ++c) d[c] = static_cast<E>(s[c * n]);
    }
}

// Channel ch of img into plane k, then its right and bottom padding.
template <typename E>
void pack_plane(const ImageBuffer<uint8_t>& img, uint64_t ch, uint64_t rows, uint64_t cols,
                const Planes<E>& t, uint64_t k, uint64_t pad_h, uint64_t pad_w, E pad) {
    for (uint64_t r = 0; r < rows; ++r) {
        E* d = t.row(k, r);
        convert_run(img.ptr(r) + ch, img.channels, d, cols);
        fill(d + cols, pad_w, pad);
    }
    fill_rows(t, k, rows, pad_h, cols + pad_w, pad);
}

// Plane k's padding: pads[k], or 0 without pads.
template <typename E>
E pad_of(const uint64_t* pads, uint64_t k) {
    return pads ? static_cast<E>(pads[k]) : E(0);
}

// Three channels in one pass over each row, then each plane's padding.
template <typename E>
void chw3(const ImageBuffer<uint8_t>& img, const Planes<E>& t, uint64_t pad_h, uint64_t pad_w,
          const uint64_t* pads) {
    for (uint64_t r = 0; r < img.rows; ++r) {
        E* d[3];
        for (size_t k = 0; k < 3; ++k) d[k] = t.row(k, r);
        deinterleave3_row(img.ptr(r), d[0], d[1], d[2], img.cols);
        for (size_t k = 0; k < 3; ++k) fill(d[k] + img.cols, pad_w, pad_of<E>(pads, k));
    }
    for (uint64_t k = 0; k < 3; ++k)
        fill_rows(t, k, img.rows, pad_h, img.cols + pad_w, pad_of<E>(pads, k));
}

// pads: one value per channel, or null for zeros.
template <typename E>
void chw(const ImageBuffer<uint8_t>& img, const engine::HostTensor& tensor, uint64_t pad_h,
         uint64_t pad_w, const uint64_t* pads) {
    const Planes<E> t(tensor);
    if (img.channels == 3) return chw3(img, t, pad_h, pad_w, pads);
    for (uint64_t k = 0; k < img.channels; ++k)
        pack_plane(img, k, img.rows, img.cols, t, k, pad_h, pad_w, pad_of<E>(pads, k));
}

// Integer means of each channel over the picture's pixels (row by row, so
// that a view packs as its pixels would).
std::vector<uint64_t> channel_means(const ImageBuffer<uint8_t>& img) {
    std::vector<uint64_t> sums(img.channels, 0);
    for (uint64_t r = 0; r < img.rows; ++r) {
        const uint8_t* p = img.ptr(r);
        for (uint64_t c = 0; c < img.cols; ++c)
            for (uint64_t k = 0; k < img.channels; ++k) sums[k] += p[c * img.channels + k];
    }
    const uint64_t count = img.rows * img.cols;
    for (uint64_t& s : sums) s = count ? s / count : 0;
    return sums;
}

bool is_u8(const engine::HostTensor& t) { return t.dtype() == dnn::dtype::Uint8(); }

}  // namespace

void image_to_chw_tensor(const ImageBuffer<uint8_t>& img, const engine::HostTensor& t,
                         uint64_t pad_h, uint64_t pad_w) {
    check_shape(t, img.channels, padded(img.rows, pad_h), padded(img.cols, pad_w));
    if (is_u8(t)) return chw<uint8_t>(img, t, pad_h, pad_w, nullptr);
    chw<float>(img, t, pad_h, pad_w, nullptr);
}

void image_to_chw_tensor_mean_pad(const ImageBuffer<uint8_t>& img, const engine::HostTensor& t,
                                  uint64_t pad_h, uint64_t pad_w) {
    check_shape(t, img.channels, padded(img.rows, pad_h), padded(img.cols, pad_w));
    std::vector<uint64_t> means = channel_means(img);
    if (is_u8(t)) return chw<uint8_t>(img, t, pad_h, pad_w, means.data());
    chw<float>(img, t, pad_h, pad_w, means.data());
}

void merge_image_to_tensor(const ImageBuffer<uint8_t>& a, const ImageBuffer<uint8_t>& b,
                           const engine::HostTensor& t, uint64_t pad_h, uint64_t pad_w) {
    const bool u8 = is_u8(t);
    if (!u8 && t.dtype() != dnn::dtype::Float32())
        sdk_fail("DataFormat error in merge_image_to_tensor");
    check_shape(t, padded(a.channels, b.channels), padded(a.rows, pad_h), padded(a.cols, pad_w));
    if (b.rows < a.rows || b.cols < a.cols) shape_mismatch();
    for (uint64_t k = 0; k < a.channels + b.channels; ++k) {
        const bool first = k < a.channels;
        const ImageBuffer<uint8_t>& img = first ? a : b;
        const uint64_t ch = first ? k : k - a.channels;
        if (u8) {
            pack_plane<uint8_t>(img, ch, a.rows, a.cols, Planes<uint8_t>(t), k, pad_h, pad_w, 0);
        } else {
            pack_plane<float>(img, ch, a.rows, a.cols, Planes<float>(t), k, pad_h, pad_w, 0.f);
        }
    }
}

namespace {

template <typename E>
void hwc(const ImageBuffer<uint8_t>& img, const engine::HostTensor& t, uint64_t pad_h,
         uint64_t pad_w) {
    const uint64_t run = img.row_elems(), row = (img.cols + pad_w) * img.channels;
    for (uint64_t r = 0; r < img.rows; ++r) {
        E* d = t.ptr<E>({size_t(r)});
        convert_run(img.ptr(r), 1, d, run);
        fill(d + run, pad_w * img.channels, E(0));
    }
    if (pad_h == 0) return;
    if (uint64_t(t.layout().stride[0]) == row) {
        fill(t.ptr<E>({size_t(img.rows)}), pad_h * row, E(0));
        return;
    }
    for (uint64_t r = img.rows; r < img.rows + pad_h; ++r) fill(t.ptr<E>({size_t(r)}), row, E(0));
}

}  // namespace

void image_to_hwc_tensor(const ImageBuffer<uint8_t>& img, const engine::HostTensor& t,
                         uint64_t pad_h, uint64_t pad_w) {
    check_shape(t, padded(img.rows, pad_h), padded(img.cols, pad_w), img.channels);
    // each tensor row is one run of (cols + pad_w) x channels elements
    if (uint64_t(t.layout().stride[1]) != img.channels) shape_mismatch();
    if (is_u8(t)) return hwc<uint8_t>(img, t, pad_h, pad_w);
    hwc<float>(img, t, pad_h, pad_w);
}

void crop_into_chw_tensor(const Image& image, const float m[6], int color_space,
                          const ImageBuffer<uint8_t>& buffer, const engine::HostTensor& slot) {
    // The slot was last read by the network on its own thread: asking for
    // its lines for writing now lets their hand-over overlap the warp. A slot
    // without bytes is left to the packer, which refuses it after the warp's
    // own refusals; a span may start below the slot's first element.
    constexpr size_t kMaxBytes = 256 * 1024, kLine = 64;
    if (!slot.empty()) {
        const dnn::TensorLayout::Span span = slot.layout().span();
        const auto* p = reinterpret_cast<const char*>(slot.raw_ptr()) + span.low_byte;
        if (span.dist_byte() <= kMaxBytes)
            for (size_t b = 0; b < span.dist_byte(); b += kLine) __builtin_prefetch(p + b, 1, 3);
    }
    image.warp_affine_to(m, color_space, buffer, kLinear);
    image_to_chw_tensor(buffer, slot, 0, 0);
}

}  // namespace sdk
