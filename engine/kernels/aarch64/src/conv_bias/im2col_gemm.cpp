// The kernel task of the quantized im2col algorithms: per batch image of a
// group, the padded source, its im2col matrix B and one blocked product of
// the group's filter (A) by B, which the GEMM entry writes as finished
// 8-bit values. Every buffer lies in the operator's workspace.
#include "im2col_gemm.h"

#include <cstring>

#include "aarch64/conv_bias.h"
#include "aarch64/gemm_common.h"
#include "aarch64/int8_gemm.h"
#include "aarch64/quint8_gemm.h"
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

// A packer over bytes: (strategy, out, in, ldin, first, end, k0, kmax).
using BytePack = void (*)(const GemmStrategy*, uint8_t*, const uint8_t*, int, int, int, int, int);

template <void (*F)(int8_t*, const int8_t*, int, int, int, int, int)>
void signed_pack(const GemmStrategy*, uint8_t* out, const uint8_t* in, int ldin, int first,
                 int end, int k0, int kmax) {
    F(reinterpret_cast<int8_t*>(out), reinterpret_cast<const int8_t*>(in), ldin, first, end, k0,
      kmax);
}

template <void (*F)(uint8_t*, const uint8_t*, int, int, int, int, int)>
void plain_pack(const GemmStrategy*, uint8_t* out, const uint8_t* in, int ldin, int first, int end,
                int k0, int kmax) {
    F(out, in, ldin, first, end, k0, kmax);
}

// the operands as stored
template <void (*F)(const GemmStrategy*, uint8_t*, const uint8_t*, int, int, int, int, int, bool)>
void zero_point_pack(const GemmStrategy* s, uint8_t* out, const uint8_t* in, int ldin, int first,
                     int end, int k0, int kmax) {
    F(s, out, in, ldin, first, end, k0, kmax, false);
}

// One product C (M x N, row stride N) = A (M x K) x B (K x N), requantized by
// the entry of the family (int8 or quint8): packed A, packed B and the tile
// buffer in the GEMM chunk W.
struct Product {
    GemmStrategy strategy;
    WorkspaceLayout inner;
    BytePack pack_a, pack_b;
    Int8KernEntry s8 = nullptr;
    Quint8KernEntry qu8 = nullptr;

    void run(void* W, const uint8_t* A, const uint8_t* B, void* C, size_t M, size_t N, size_t K,
             const int32_t* bias) const {
        dnn_assert_expr("workspace", W != nullptr);
        auto* packed_a = gemm_common::align16<uint8_t>(W);
        uint8_t* packed_b = packed_a + inner.sizes()[0];
        auto* tile = reinterpret_cast<int32_t*>(packed_b + inner.sizes()[1]);
        pack_a(&strategy, packed_a, A, as_int(K), 0, as_int(M), 0, as_int(K));
        pack_b(&strategy, packed_b, B, as_int(N), 0, as_int(N), 0, as_int(K));
        if (qu8) {
            qu8(&strategy, packed_a, packed_b, M, N, K, static_cast<uint8_t*>(C), N, true, bias,
                tile);
            return;
        }
        s8(&strategy, reinterpret_cast<const int8_t*>(packed_a),
           reinterpret_cast<const int8_t*>(packed_b), M, N, K, static_cast<int8_t*>(C), N, true,
           bias, tile);
    }
};

// The packers and the entry of the family, by bias mode and nonlinearity.
void choose_kernels(Product& product, bool qu8, bool dot, bool per_channel, uint32_t nonline) {
    if (qu8) {
        product.pack_a = dot ? plain_pack<quint8_dot_pack_a> : zero_point_pack<quint8_pack_a>;
        product.pack_b = dot ? plain_pack<quint8_dot_pack_b> : zero_point_pack<quint8_pack_b>;
        product.qu8 = quint8_kern_entry(dot, per_channel, nonline);
        dnn_assert_expr("0", product.qu8 != nullptr);
        return;
    }
    product.pack_a = dot ? signed_pack<int8_dot_pack_a_8x4> : signed_pack<int8_pack_a_4x16>;
    product.pack_b = dot ? signed_pack<int8_dot_pack_b_12x4> : signed_pack<int8_pack_b_4x16>;
    product.s8 = int8_kern_entry(dot, per_channel, nonline);
    dnn_assert_expr("0", product.s8 != nullptr);
}

}  // namespace

void ConvBiasImpl::AlgoIm2colGemm::run_group(const ConvBiasKernParam& p,
                                             const fallback::ConvKernIndex& index) const {
    size_t g = index.ndrange_id[0];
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
    // the quint8 source pads with its zero point, which the kernels subtract;
    // the int8 one with the code 0
    uint8_t pad_value = m_qu8 ? p.src_type.param<dtype::Quantized8Asymm>().zero_point : 0;

    size_t M = fm.ocpg, N = geo.n(), K = geo.k();
    im2col_gemm::Family f = im2col_gemm::family_of(m_qu8, dot);
    using fallback::size_math::round_up;
    Product product;
    product.strategy = {round_up(M, f.kernel_h), round_up(N, f.kernel_w),
                        round_up(K, f.unroll_k), p.filter_type, p.src_type, p.dst_type};
    product.inner = im2col_gemm::gemm_layout(product.strategy.block_m, product.strategy.block_n,
                                             product.strategy.block_k, f.tile_bytes);
    bool per_channel = p.bias_mode == BiasMode::BROADCAST_CHANNEL;
    dnn_assert_expr("0", p.bias_mode == BiasMode::NO_BIAS || per_channel);
    choose_kernels(product, m_qu8, dot, per_channel, fallback::nonline_of(p));

    const auto* A = static_cast<const uint8_t*>(fallback::conv_filter_ptr(p, g));
    const auto* bias = static_cast<const int32_t*>(p.bias_ptr);
    if (per_channel) bias += g * M;
    auto* padded = static_cast<uint8_t*>(layout.get(0));
    auto* unfolded = static_cast<uint8_t*>(layout.get(1));
    for (size_t b = 0; b < p.n; ++b) {
        const auto* src = static_cast<const uint8_t*>(fallback::conv_src_ptr(p, b, g));
        const uint8_t* B = src;
        if (!geo.direct()) {
            im2col_gemm::pad_planes(geo, src, pad_value, padded);
            im2col_gemm::unfold(geo, padded, unfolded);
            B = unfolded;
        }
        product.run(layout.get(2), A, B, fallback::conv_dst_ptr(p, b, g), M, N, K, bias);
    }
}

}  // namespace aarch64
}  // namespace dnn
