#include "arm_common/rotate.h"

#include <memory>

#include "arm_common/neon.h"
#include "dnn/errors.h"
#include "dnn/handle.h"

namespace dnn {
namespace arm_common {

namespace {

// Byte order of a vector reversed.
inline uint8x16_t reverse_bytes(uint8x16_t v) {
    uint8x16_t r = vrev64q_u8(v);
    return vextq_u8(r, r, 8);
}

// The 16 x 16 tile at src, transposed: four rounds of a byte perfect
// shuffle (row i zipped with row i + 8).
inline void load_transposed(const uint8_t* src, ptrdiff_t step, uint8x16_t r[16]) {
    uint8x16_t t[16];
    for (ptrdiff_t i = 0; i < 16; ++i) r[i] = vld1q_u8(src + i * step);
    for (int round = 0; round < 4; ++round) {
        for (size_t i = 0; i < 8; ++i) {
            t[2 * i] = vzip1q_u8(r[i], r[i + 8]);
            t[2 * i + 1] = vzip2q_u8(r[i], r[i + 8]);
        }
        for (size_t i = 0; i < 16; ++i) r[i] = t[i];
    }
}

inline uint8_t at(const uint8_t* p, ptrdiff_t step, size_t r, size_t c) {
    return p[static_cast<ptrdiff_t>(r) * step + static_cast<ptrdiff_t>(c)];
}

}  // namespace

void rotate_plane_u8(const uint8_t* src, ptrdiff_t src_step, uint8_t* dst, ptrdiff_t dst_step,
                     size_t H, size_t W, bool clockwise) {
    size_t ht = H / 16 * 16, wt = W / 16 * 16;
    // transposed row i of the tile at (y, x) is source column x + i over
    // rows y .. y + 15
    for (size_t y = 0; y < ht; y += 16)
        for (size_t x = 0; x < wt; x += 16) {
            uint8x16_t r[16];
            load_transposed(src + static_cast<ptrdiff_t>(y) * src_step + static_cast<ptrdiff_t>(x),
                            src_step, r);
            for (size_t i = 0; i < 16; ++i) {
                if (clockwise) {
                    uint8_t* d = dst + static_cast<ptrdiff_t>(x + i) * dst_step +
                                 static_cast<ptrdiff_t>(H - 16 - y);
                    vst1q_u8(d, reverse_bytes(r[i]));
                } else {
                    uint8_t* d = dst + static_cast<ptrdiff_t>(W - 1 - x - i) * dst_step +
                                 static_cast<ptrdiff_t>(y);
                    vst1q_u8(d, r[i]);
                }
            }
        }
    // rows below the tiles, then columns right of them
    auto one = [&](size_t r, size_t c) {
        size_t dr = clockwise ? c : W - 1 - c;
        size_t dc = clockwise ? H - 1 - r : r;
        dst[static_cast<ptrdiff_t>(dr) * dst_step + static_cast<ptrdiff_t>(dc)] =
                at(src, src_step, r, c);
    };
    for (size_t r = ht; r < H; ++r)
        for (size_t c = 0; c < W; ++c) one(r, c);
    for (size_t r = 0; r < ht; ++r)
        for (size_t c = wt; c < W; ++c) one(r, c);
}

void RotateImpl::exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) {
    check_exec(src.layout, dst.layout);
    size_t workspace_in_bytes = workspace.size;
    size_t required_workspace_in_bytes = get_workspace_in_bytes(src.layout, dst.layout);
    dnn_assert(workspace_in_bytes >= required_workspace_in_bytes);
    const TensorLayout &sl = src.layout, &dl = dst.layout;
    // the tiles read whole rows of dense pixels; images are found by the
    // batch stride, so padded batches stay in place
    bool dense = sl.stride[2] == 1 && dl.stride[2] == 1;
    if (dl.dtype != dtype::Uint8() || sl[3] != 1 || !dense)
        return fallback::RotateImpl::exec(src, dst, workspace);
    // the direction travels by value: the task may run after the operator
    // is gone
    bool cw = param().clockwise;
    static_cast<CpuHandle*>(handle())->dispatcher()->dispatch([cw, src, dst] {
        for (size_t i = 0; i < src.layout[0]; ++i) {
            const uint8_t* s = src.ptr<uint8_t>();
            uint8_t* d = dst.ptr<uint8_t>();
            const TensorLayout &sl = src.layout, &dl = dst.layout;
            dnn_assert_expr("src.rows() == dst.cols()", sl[1] == dl[2]);
            dnn_assert_expr("src.cols() == dst.rows()", sl[2] == dl[1]);
            dnn_assert_expr("src.channels() == dst.channels()", sl[3] == dl[3]);
            dnn_assert_expr("src.channels() == 1_z", sl[3] == 1);
            ptrdiff_t n = static_cast<ptrdiff_t>(i);
            rotate_plane_u8(s + n * sl.stride[0], sl.stride[1], d + n * dl.stride[0], dl.stride[1],
                            sl[1], sl[2], cw);
        }
    });
}

void register_rotate_creator() {
    register_creator(OprKind::Rotate, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<RotateImpl>(handle);
    });
}

}  // namespace arm_common
}  // namespace dnn
