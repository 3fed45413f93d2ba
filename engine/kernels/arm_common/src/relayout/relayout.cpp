/*
 * Copies a tensor between two layouts, with a fast path for transposes of single bytes. exec
 * checks the target handle, canonizes copies of both layouts and looks for a transpose on either
 * side. When the elements are one byte and c is 1, a dispatched task runs transpose_bytes, which
 * works in 16 x 16 tiles plus borders; other cases go to the fallback operator.
 */
#include "arm_common/relayout.h"

#include <memory>

#include "dnn/errors.h"
#include "dnn/handle.h"
#include "arm_common/neon.h"

namespace dnn {
namespace arm_common {

namespace {

constexpr int32_t kCadenceHandleType = 9;

bool is_cpu_handle(Handle* handle) {
    ComputingHandle* comp = handle->computing_handle();
    dnn_assert_expr("compHandle", comp != nullptr);
    // A missing context leaves dev null, so the next assertion covers that case too.
    DeviceHandle* dev = comp->context ? comp->context->device_handle() : nullptr;
    dnn_assert_expr("handle", dev != nullptr && dev->context != nullptr);
    return dev->context->platform() == static_cast<uint32_t>(Platform::CPU);
}

bool is_dense_1d(const TensorLayout& l) { return l.ndim == 1 && l.stride[0] == 1; }

// Four rounds of a byte perfect shuffle (row i zipped with row i + 8) turn
// the 16 x 16 tile into its transpose.
void transpose_tile(const uint8_t* src, size_t src_step, uint8_t* dst, size_t dst_step) {
    uint8x16_t r[16], t[16];
    for (size_t i = 0; i < 16; ++i) r[i] = vld1q_u8(src + i * src_step);
    // Each round rotates a byte's 8-bit position (row, then column) left by one, so four rounds
    // swap the halves: 0x12 goes to 0x24, 0x48, 0x90 and 0x21, from row 1, column 2 to row 2,
    // column 1.
    for (int round = 0; round < 4; ++round) {
        for (size_t i = 0; i < 8; ++i) {
            t[2 * i] = vzip1q_u8(r[i], r[i + 8]);
            t[2 * i + 1] = vzip2q_u8(r[i], r[i + 8]);
        }
        for (size_t i = 0; i < 16; ++i) r[i] = t[i];
    }
    for (size_t i = 0; i < 16; ++i) vst1q_u8(dst + i * dst_step, r[i]);
}

}  // namespace

void transpose_bytes(size_t batch, size_t m, size_t n, const uint8_t* src, uint8_t* dst) {
    for (size_t b = 0; b < batch; ++b) {
        // With either side below 16 both bounds are 0 and the first border loop copies everything.
        // For m = 20, n = 35 they are 16 and 32: two tiles, then rows 16 to 19, then columns 32 to
        // 34.
        size_t mt = m >= 16 && n >= 16 ? m / 16 * 16 : 0;
        size_t nt = m >= 16 && n >= 16 ? n / 16 * 16 : 0;
        for (size_t i = 0; i < mt; i += 16)
            for (size_t j = 0; j < nt; j += 16) transpose_tile(src + i * n + j, n, dst + j * m + i, m);
        // borders: rows below the tiles, then columns right of them
        for (size_t i = mt; i < m; ++i)
            for (size_t j = 0; j < n; ++j) dst[j * m + i] = src[i * n + j];
        for (size_t i = 0; i < mt; ++i)
            for (size_t j = nt; j < n; ++j) dst[j * m + i] = src[i * n + j];
        src += m * n;
        dst += m * n;
    }
}

void RelayoutForwardImpl::exec(const TensorRef& src0, const TensorRef& dst0, Handle* handle) {
    // The null test must come first, because is_cpu_handle dereferences the handle.
    dnn_assert_expr(
            "!handle || handle == this->handle() || handle->type() == "
            "Handle::HandleType::CADENCE || is_cpu_handle(handle)",
            !handle || handle == this->handle() ||
                    static_cast<int32_t>(handle->type()) == kCadenceHandleType ||
                    is_cpu_handle(handle),
            "relayout from non-CPU to CPU not supported");
    // Canonizing works on copies, as the first fallback call below still passes the caller's
    // layouts.
    TensorRef src = src0, dst = dst0;
    canonize_layouts(src.layout, dst.layout);
    bool negative = false;
    for (size_t i = 0; i < src.layout.ndim; ++i) negative |= src.layout.stride[i] < 0;
    for (size_t i = 0; i < dst.layout.ndim; ++i) negative |= dst.layout.stride[i] < 0;
    TransposeExtents p;
    bool found = false;
    // negative strides and sub-byte data never transpose (see the portable exec)
    if (!negative && !src.layout.dtype.is_low_bit()) {
        if (is_dense_1d(dst.layout) && is_transpose(src.layout, p)) {
            found = true;
        } else if (is_dense_1d(src.layout) && is_transpose(dst.layout, p)) {
            // The extents were found on dst, while the kernels take m and n as the source's, so
            // they trade places.
            std::swap(p.m, p.n);
            found = true;
        }
    }
    if (!found) return fallback::RelayoutForwardImpl::exec(src0, dst0, handle);
    if (p.c == 1 && src.layout.dtype.size() == 1) {
        const uint8_t* s = static_cast<const uint8_t*>(src.raw_ptr);
        uint8_t* d = static_cast<uint8_t*>(dst.raw_ptr);
        // The task captures pointers and extents by value and so needs none of exec's locals, but
        // the buffers must outlive it.
        return static_cast<CpuHandle*>(this->handle())
                ->dispatcher()
                ->dispatch([p, s, d] { transpose_bytes(p.batch, p.m, p.n, s, d); });
    }
    fallback::RelayoutForwardImpl::exec(src, dst, &p);
}

void register_relayout_creator() {
    register_creator(OprKind::Relayout, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<RelayoutForwardImpl>(handle);
    });
}

}  // namespace arm_common
}  // namespace dnn
