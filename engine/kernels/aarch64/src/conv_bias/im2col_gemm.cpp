// The kernel task of the quantized im2col algorithms: per batch image of a
// group, the padded source, its im2col matrix B and one blocked product of
// the group's filter (A) by B, which the GEMM entry writes as finished
// 8-bit values. Every buffer lies in the operator's workspace.
#include "im2col_gemm.h"

#include <cstring>

#include "aarch64/conv_bias.h"
#include "aarch64/gemm_common.h"
#include "aarch64/int8_gemm.h"
#include "arm_common/cpu_features.h"
#include "dnn/errors.h"
#include "fallback/size_math.h"

namespace dnn {
namespace aarch64 {

namespace im2col_gemm {

Family family_of(bool qu8, bool dot) {
    if (qu8) return dot ? Family{8, 8, 4, 256} : Family{8, 8, 8, 256};
    return dot ? Family{8, 12, 4, 384} : Family{4, 4, 16, 64};
}

WorkspaceLayout gemm_layout(size_t Mp, size_t Np, size_t Kp, size_t tile_bytes) {
    using fallback::size_math::add;
    using fallback::size_math::mul;
    using fallback::size_math::round_up;
    return WorkspaceLayout(nullptr,
                           {add(round_up(mul(Mp, Kp), 64), 16), add(round_up(mul(Np, Kp), 64), 16),
                            tile_bytes},
                           512);
}

void pad_planes(const Geometry& g, const uint8_t* src, uint8_t value, uint8_t* out) {
    size_t iwp = g.iwp();
    for (size_t c = 0; c < g.ic; ++c) {
        std::memset(out, value, g.ph * iwp);
        out += g.ph * iwp;
        for (size_t r = 0; r < g.ih; ++r, src += g.iw, out += iwp) {
            std::memset(out, value, g.pw);
            std::memcpy(out + g.pw, src, g.iw);
            std::memset(out + g.pw + g.iw, value, g.pw);
        }
        std::memset(out, value, g.ph * iwp);
        out += g.ph * iwp;
    }
}

void unfold(const Geometry& g, const uint8_t* padded, uint8_t* out) {
    size_t ihp = g.ihp(), iwp = g.iwp();
    for (size_t c = 0; c < g.ic; ++c)
        for (size_t fh = 0; fh < g.fh; ++fh)
            for (size_t fw = 0; fw < g.fw; ++fw) {
                size_t y0 = g.flip ? g.fh - 1 - fh : fh, x0 = g.flip ? g.fw - 1 - fw : fw;
                const uint8_t* plane = padded + c * ihp * iwp + y0 * iwp + x0;
                for (size_t oh = 0; oh < g.oh; ++oh, out += g.ow) {
                    const uint8_t* row = plane + oh * g.sh * iwp;
                    // unit column stride: the segment is one run of P
                    if (g.sw == 1) {
                        std::memcpy(out, row, g.ow);
                        continue;
                    }
                    for (size_t ow = 0; ow < g.ow; ++ow) out[ow] = row[ow * g.sw];
                }
            }
}

}  // namespace im2col_gemm

namespace {

using fallback::BiasMode;
using fallback::ConvBiasKernParam;
using im2col_gemm::Geometry;

using gemm_common::as_int;

using Int8Pack = void (*)(int8_t*, const int8_t*, int, int, int, int, int);

// One product C (M x N, row stride N) = A (M x K) x B (K x N), requantized by
// the entry: packed A, packed B and the tile buffer in the GEMM chunk W.
struct Int8Product {
    GemmStrategy strategy;
    WorkspaceLayout inner;
    Int8Pack pack_a, pack_b;
    Int8KernEntry entry;

    void run(void* W, const int8_t* A, const int8_t* B, int8_t* C, size_t M, size_t N, size_t K,
             const int32_t* bias) const {
        dnn_assert_expr("workspace", W != nullptr);
        auto* packed_a = gemm_common::align16<int8_t>(W);
        int8_t* packed_b = packed_a + inner.sizes()[0];
        auto* tile = reinterpret_cast<int32_t*>(packed_b + inner.sizes()[1]);
        pack_a(packed_a, A, as_int(K), 0, as_int(M), 0, as_int(K));
        pack_b(packed_b, B, as_int(N), 0, as_int(N), 0, as_int(K));
        entry(&strategy, packed_a, packed_b, M, N, K, C, N, true, bias, tile);
    }
};

}  // namespace

void ConvBiasImpl::AlgoIm2colGemm::run_group(const ConvBiasKernParam& p,
                                             const fallback::ConvKernIndex& index) const {
    size_t g = index.ndrange_id[0];
    dnn_assert(!m_qu8, "the quint8 GEMM kernels are not built");
    const ConvFilterMeta& fm = p.filter_meta;
    Geometry geo{fm.icpg,      p.ih,          p.iw,          fm.pad[0],     fm.pad[1], fm.window[0],
                 fm.window[1], fm.stride[0], fm.stride[1], p.oh,          p.ow,      fm.flip != 0};
    // one reading of the flag for the layout and the family: the packed
    // blocks are meaningful only to the kernels of the family that packed them
    bool dot = arm_common::has_dot_product();
    WorkspaceLayout layout = get_workspace_layout(p, dot);
    dnn_assert(layout.total_size_in_bytes() <= p.workspace.size,
               "workspace of %zu bytes, %zu needed", p.workspace.size,
               layout.total_size_in_bytes());
    layout.set_base(p.workspace.raw_ptr);

    size_t M = fm.ocpg, N = geo.n(), K = geo.k();
    im2col_gemm::Family f = im2col_gemm::family_of(false, dot);
    using fallback::size_math::round_up;
    Int8Product product;
    product.strategy = {round_up(M, f.kernel_h), round_up(N, f.kernel_w),
                        round_up(K, f.unroll_k), p.filter_type, p.src_type, p.dst_type};
    product.inner = im2col_gemm::gemm_layout(product.strategy.block_m, product.strategy.block_n,
                                             product.strategy.block_k, f.tile_bytes);
    product.pack_a = dot ? int8_dot_pack_a_8x4 : int8_pack_a_4x16;
    product.pack_b = dot ? int8_dot_pack_b_12x4 : int8_pack_b_4x16;
    bool per_channel = p.bias_mode == BiasMode::BROADCAST_CHANNEL;
    dnn_assert_expr("0", p.bias_mode == BiasMode::NO_BIAS || per_channel);
    product.entry = int8_kern_entry(dot, per_channel, fallback::nonline_of(p));
    dnn_assert_expr("0", product.entry != nullptr);

    const auto* A = static_cast<const int8_t*>(fallback::conv_filter_ptr(p, g));
    const auto* bias = static_cast<const int32_t*>(p.bias_ptr);
    if (per_channel) bias += g * M;
    auto* padded = static_cast<uint8_t*>(layout.get(0));
    auto* unfolded = static_cast<uint8_t*>(layout.get(1));
    for (size_t b = 0; b < p.n; ++b) {
        const auto* src = static_cast<const uint8_t*>(fallback::conv_src_ptr(p, b, g));
        const uint8_t* B = src;
        if (!geo.direct()) {
            // the signed source pads with the code 0
            im2col_gemm::pad_planes(geo, src, 0, padded);
            im2col_gemm::unfold(geo, padded, unfolded);
            B = unfolded;
        }
        auto* C = static_cast<int8_t*>(fallback::conv_dst_ptr(p, b, g));
        product.run(layout.get(2), A, reinterpret_cast<const int8_t*>(B), C, M, N, K, bias);
    }
}

}  // namespace aarch64
}  // namespace dnn
