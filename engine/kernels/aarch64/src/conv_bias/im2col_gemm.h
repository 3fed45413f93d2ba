#pragma once
// What the quantized im2col algorithms share: the register tiles of their
// GEMM families, the GEMM workspace of one product, and the padding and
// im2col steps that turn a group's source into the matrix B.
#include <cstddef>
#include <cstdint>

#include "dnn/workspace_layout.h"

namespace dnn {
namespace aarch64 {
namespace im2col_gemm {

// KERNEL_H x KERNEL_W x UNROLL_K and the bytes of the int32 tile buffer.
struct Family {
    size_t kernel_h, kernel_w, unroll_k, tile_bytes;
};
Family family_of(bool qu8, bool dot);

// Packed A (Mp x Kp), packed B (Np x Kp), each rounded up to 64 plus 16 bytes
// for the rounding of its start, and the tile buffer; alignment 512.
WorkspaceLayout gemm_layout(size_t Mp, size_t Np, size_t Kp, size_t tile_bytes);

// The extents of one group's product and of its padded source.
struct Geometry {
    size_t ic, ih, iw, ph, pw, fh, fw, sh, sw, oh, ow;
    bool flip;
    size_t ihp() const { return ih + 2 * ph; }
    size_t iwp() const { return iw + 2 * pw; }
    // K rows of B, N columns
    size_t k() const { return ic * fh * fw; }
    size_t n() const { return oh * ow; }
    // 1 x 1, unit stride, no padding: the source is B
    bool direct() const {
        return fh == 1 && fw == 1 && sh == 1 && sw == 1 && ph == 0 && pw == 0;
    }
};

// The ic planes of IH x IW bytes at src, each bordered by PH rows and PW
// columns of `value`, plane after plane (IHp x IWp bytes each) into out.
void pad_planes(const Geometry& g, const uint8_t* src, uint8_t value, uint8_t* out);

// B (K rows of N bytes) of the padded planes: row (c, fh, fw), column
// (oh, ow) holds P[c][oh SH + fh'][ow SW + fw'], with (fh', fw') mirrored
// when the filter is flipped.
void unfold(const Geometry& g, const uint8_t* padded, uint8_t* out);

}  // namespace im2col_gemm
}  // namespace aarch64
}  // namespace dnn
