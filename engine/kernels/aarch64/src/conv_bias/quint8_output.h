#pragma once
// The output stage that both quint8 GEMM families share, and their common
// tile loops. The stage is built once (quint8_output.cpp, for the base
// architecture): the dot-product family is compiled for a later level and
// only calls it.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "aarch64/quint8_gemm.h"
#include "quant_output.h"

namespace dnn {
namespace aarch64 {

struct Quint8OutputParams {
    float scale;  // (sA x sB) / sC
    float32x4_t scale_v;
    float acc_scale;      // sA x sB
    float inv_dst_scale;  // 1 / sC
    float32x4_t acc_scale_v;
    float32x4_t inv_dst_scale_v;
    uint8_t dst_zero_point;
    int32x4_t dst_zero_point_v;
};

struct Quint8BiasOutputParams {
    float scale_acc, scale_bias;
    float32x4_t scale_acc_v, scale_bias_v;
    uint8_t dst_zero_point;
    int32x4_t dst_zero_point_v;
    float acc_scale_acc, acc_scale_bias;
    float inv_dst_scale;
    float32x4_t acc_scale_acc_v, acc_scale_bias_v, inv_dst_scale_v;
};

template <bool kBias>
using Quint8Params = std::conditional_t<kBias, Quint8BiasOutputParams, Quint8OutputParams>;

// What an entry reads of its strategy: the record of its bias mode and the
// zero points of A and B.
template <bool kBias>
struct Quint8Setup {
    Quint8Params<kBias> params;
    uint8_t za, zb;
};

// Checks the dtypes of A, B and C in that order (each must be
// Quantized8Asymm) and builds the record.
template <bool kBias>
Quint8Setup<kBias> quint8_setup(const GemmStrategy& s);

// Rows [0, rows) and columns [0, cols) of an int32 tile of row pitch 8
// (8-column tiles) or 4 into C; bias holds the value of each of those rows
// (read only with bias). Reads no further tile row or bias value.
template <bool kBias, QuantNonline kMode>
void quint8_store_tile(const Quint8Params<kBias>& p, const int32_t* bias, const int32_t* tile,
                       size_t pitch, size_t rows, size_t cols, uint8_t* C, size_t LDC);

// The routines of their own, instances of the one output stage (tile read
// x bytes written per row: the 8x3, 8x2 and 8x1 ones read 8 x 4 tiles).
void quint8_store_relu_8x8(const int32_t* tile, uint8_t* C, size_t LDC,
                           const Quint8OutputParams* p);
void quint8_store_hswish_8x8(const int32_t* tile, uint8_t* C, size_t LDC,
                             const Quint8OutputParams* p);
void quint8_store_hswish_8x3(const int32_t* tile, uint8_t* C, size_t LDC,
                             const Quint8OutputParams* p);
#define VYN_QUINT8_BIAS_STORE(name)                                            \
    void name(const int32_t* bias, const int32_t* tile, uint8_t* C, size_t LDC, \
              const Quint8BiasOutputParams* p)
VYN_QUINT8_BIAS_STORE(quint8_store_bias_identity_8x8);
VYN_QUINT8_BIAS_STORE(quint8_store_bias_identity_8x3);
VYN_QUINT8_BIAS_STORE(quint8_store_bias_relu_8x8);
VYN_QUINT8_BIAS_STORE(quint8_store_bias_relu_8x3);
VYN_QUINT8_BIAS_STORE(quint8_store_bias_relu_8x2);
VYN_QUINT8_BIAS_STORE(quint8_store_bias_hswish_8x8);
VYN_QUINT8_BIAS_STORE(quint8_store_bias_hswish_8x4);
VYN_QUINT8_BIAS_STORE(quint8_store_bias_hswish_8x3);
VYN_QUINT8_BIAS_STORE(quint8_store_bias_hswish_8x2);
VYN_QUINT8_BIAS_STORE(quint8_store_bias_hswish_8x1);
#undef VYN_QUINT8_BIAS_STORE

namespace {

// The tile loops of both families: 8-row blocks while 8 rows remain, then
// blocks of up to 4 rows; in each, 8-column tiles while 8 columns remain,
// then tiles of up to 4. A panel of h lines spans h x depth bytes (depth:
// K rounded up to the family's unit). micro<R, W>(a, b, tile, rows, cols)
// fills the R x W tile (row pitch W) of an A panel of R rows and a B panel
// of W columns, storing at least the given rows and columns.
template <bool kBias, QuantNonline kMode, class Micro>
void quint8_tiles(const Quint8Params<kBias>& params, const uint8_t* packed_a,
                  const uint8_t* packed_b, size_t M, size_t N, size_t depth, uint8_t* C,
                  size_t ldc, const int32_t* bias, int32_t* tile, Micro micro) {
    const uint8_t* a = packed_a;
    auto row_block = [&](size_t m, size_t rows, auto eight) {
        constexpr int R = decltype(eight)::value ? 8 : 4;
        const int32_t* row_bias = kBias ? bias + m : nullptr;
        const uint8_t* b = packed_b;
        uint8_t* c = C + m * ldc;
        size_t n = 0;
        for (; n + 8 <= N; n += 8, b += 8 * depth) {
            micro.template run<R, 8>(a, b, tile, rows, 8);
            quint8_store_tile<kBias, kMode>(params, row_bias, tile, 8, rows, 8, c + n, ldc);
        }
        for (; n < N; n += 4, b += 4 * depth) {
            size_t cols = N - n < 4 ? N - n : 4;
            micro.template run<R, 4>(a, b, tile, rows, cols);
            quint8_store_tile<kBias, kMode>(params, row_bias, tile, 4, rows, cols, c + n, ldc);
        }
    };
    size_t m = 0;
    for (; m + 8 <= M; m += 8, a += 8 * depth) row_block(m, 8, std::true_type{});
    for (; m < M; m += 4, a += 4 * depth) row_block(m, M - m < 4 ? M - m : 4, std::false_type{});
}

// The body of an entry of either family: the dtypes and the record, the
// checks of a whole reduction, then the tiles over panels of depth K
// rounded up to `unit`; micro_of(setup, depth) makes the family's
// micro-kernel.
template <bool kBias, QuantNonline kMode, class MicroOf>
void quint8_body(const GemmStrategy& s, const uint8_t* packed_a, const uint8_t* packed_b,
                 size_t M, size_t N, size_t K, uint8_t* C, size_t ldc, bool is_first_k,
                 const int32_t* bias, int32_t* tile, size_t unit, MicroOf micro_of) {
    Quint8Setup<kBias> setup = quint8_setup<kBias>(s);
    check_whole_reduction(is_first_k, K);
    size_t depth = (K + unit - 1) / unit * unit;
    quint8_tiles<kBias, kMode>(setup.params, packed_a, packed_b, M, N, depth, C, ldc, bias, tile,
                               micro_of(setup, depth));
}

}  // namespace
}  // namespace aarch64
}  // namespace dnn
