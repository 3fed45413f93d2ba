// AARCH64_INT8X8X16_K4X4X16: the 4x4x16 kernel in 16-bit wrapping
// arithmetic, its packing entries, blocking and workspace. Every product of
// two int8 values is exact in 16 bits; every addition wraps modulo 2^16.
#include <algorithm>

#include "aarch64/gemm_common.h"
#include "aarch64/int8_gemm.h"
#include "aarch64/matrix_mul.h"
#include "arm_common/neon.h"
#include "dnn/errors.h"
#include "fallback/size_math.h"

namespace dnn {
namespace aarch64 {

namespace {

using KernSizeParam = fallback::MatrixMulKernelSizeArgs;
using KernParam = fallback::MatrixMulKernelArgs;
using gemm_common::as_int;
using fallback::size_math::mul;
using fallback::size_math::round_up;

// Multiplies int8 matrices into an int16 result by packing both operands into panels of four rows
// or columns, padded in depth to a multiple of 16, and summing 4 x 4 tiles. strategy_of makes one
// block cover the whole product; the layout, the packers and the kernel all depend on that
// rounding agreeing. Control enters through kernel(), which packs into the workspace and then runs
// the pre-packed form, or through pack_a and pack_b followed by packed_kernel(). No state is kept
// between calls, so the packed buffers must come from the same sizes and transposition flags.
bool is(DType dt, DTypeEnum e) { return dt.valid() && dt.enumv() == e; }

// s(r, c) for the 4 x 4 tile of one A panel and one B panel over `blocks`
// K blocks: 8 lanes a pair, all wrapping in 16 bits; row r's four sums in
// lanes 0-3 of out[r].
void tile_4x4x16(const int8_t* a, const int8_t* b, size_t blocks, int16x4_t* out) {
    // One accumulator for each row and column pair, so no horizontal add is needed inside the
    // depth loop.
    int16x8_t acc[4][4];
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r)
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) acc[r][c] = vdupq_n_s16(0);
    // A block takes 64 bytes from each panel: 16 consecutive depth values for each of four rows or
    // columns. The packers must have filled the last block up to 16.
    for (size_t i = 0; i < blocks; ++i, a += 64, b += 64) {
        int8x16_t ar[4], bc[4];
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            ar[j] = vld1q_s8(a + 16 * j);
            bc[j] = vld1q_s8(b + 16 * j);
        }
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r)
#pragma GCC unroll 4
            for (int c = 0; c < 4; ++c) {
                // The low and high halves land in the same eight lanes, so a lane gains two
                // products per block. With every input -128, one block sums 16 * 16384 = 262144,
                // which is 0 modulo 2^16; wrapping part way does not change the final residue.
                acc[r][c] = vmlal_s8(acc[r][c], vget_low_s8(ar[r]), vget_low_s8(bc[c]));
                acc[r][c] = vmlal_high_s8(acc[r][c], ar[r], bc[c]);
            }
    }
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
        // The pairwise adds shrink eight lanes per column to two, in column order c0, c0, c1, c1,
        // c2, c2, c3, c3. The next one joins each pair, leaving the four column sums in the low
        // half.
        int16x8_t s = vpaddq_s16(vpaddq_s16(acc[r][0], acc[r][1]), vpaddq_s16(acc[r][2], acc[r][3]));
        out[r] = vget_low_s16(vpaddq_s16(s, s));
    }
}

// Rounds each extent up to the tile, so M = 5, N = 9, K = 17 gives blocks of 8, 12 and 32. The
// dtypes travel along because the kernel checks them there.
GemmStrategy strategy_of(const KernSizeParam& p) {
    GemmStrategy s;
    s.block_m = round_up(p.M, 4);
    s.block_n = round_up(p.N, 4);
    s.block_k = round_up(p.K, 16);
    s.A_dtype = p.A_type;
    s.B_dtype = p.B_type;
    s.C_dtype = p.C_type;
    return s;
}

void check_one_block(const KernSizeParam& p, const GemmStrategy& s) {
    gemm_common::check_one_block(p.M, p.N, p.K, s.block_m, s.block_n, s.block_k);
}

// Sizes are in bytes, one per int8 element, with 16 spare in each chunk. Blocks of 8, 12 and 32
// give 8 * 32 + 16 = 272 for A and 12 * 32 + 16 = 400 for B.
WorkspaceLayout packing_layout(const GemmStrategy& s) {
    return WorkspaceLayout(nullptr, {mul(s.block_m, s.block_k) + 16, mul(s.block_n, s.block_k) + 16},
                           512);
}

// Rows [y0, ymax) of op(A), depth [0, K): a transposed A is a K x M array
// whose columns are the rows.
void pack_a_rows(const KernParam& p, int8_t* out, size_t y0, size_t ymax) {
    auto pack = p.transposeA ? int8_pack_b_4x16_prefetched : int8_pack_a_4x16;
    pack(out, p.A<int8_t>(), as_int(p.LDA), as_int(y0), as_int(ymax), 0, as_int(p.K));
}

// Mirror of pack_a_rows: the columns of op(B) are the rows of a transposed B, so that case borrows
// the row packer.
void pack_b_cols(const KernParam& p, int8_t* out, size_t x0, size_t xmax) {
    auto pack = p.transposeB ? int8_pack_a_4x16 : int8_pack_b_4x16_prefetched;
    pack(out, p.B<int8_t>(), as_int(p.LDB), as_int(x0), as_int(xmax), 0, as_int(p.K));
}

// Expects panels laid out by pack_a_rows and pack_b_cols for these same sizes. An empty extent
// returns early and leaves C as it was, also for K = 0, where no zeros are written.
void int8x8x16_4x4x16_matmul_prepacked(const KernParam& p, const void* packed_a,
                                       const void* packed_b) {
    GemmStrategy s = strategy_of(p);
    dnn_assert_expr("packed_a", packed_a != nullptr);
    dnn_assert_expr("packed_b", packed_b != nullptr);
    check_one_block(p, s);
    // one block in each dimension: one kernel call with is_first_k
    if (p.K == 0 || p.M == 0 || p.N == 0) return;
    int8x8x16_4x4x16_kern(s, static_cast<const int8_t*>(packed_a),
                          static_cast<const int8_t*>(packed_b), p.M, p.N, p.K, p.C<int16_t>(),
                          p.LDC, true);
}

// The self-packing form: both operands into the workspace, then the
// pre-packed product.
void int8x8x16_4x4x16_matmul(const KernParam& p) {
    GemmStrategy s = strategy_of(p);
    dnn_assert_expr("workspace", p.workspace_ptr != nullptr);
    WorkspaceLayout layout = packing_layout(s);
    auto* packed_a = gemm_common::align16<int8_t>(p.workspace_ptr);
    // B starts directly after A's chunk. That chunk is a multiple of 64 plus 16, so B keeps the
    // 16-byte alignment of A.
    int8_t* packed_b = packed_a + layout.sizes()[0];
    pack_a_rows(p, packed_a, 0, p.M);
    pack_b_cols(p, packed_b, 0, p.N);
    int8x8x16_4x4x16_matmul_prepacked(p, packed_a, packed_b);
}

}  // namespace

void int8x8x16_4x4x16_kern(const GemmStrategy& s, const int8_t* packed_a, const int8_t* packed_b,
                           size_t M, size_t N, size_t K, int16_t* C, size_t ldC,
                           bool is_first_k) {
    DType A = s.A_dtype, B = s.B_dtype, Cd = s.C_dtype;
    dnn_assert_expr("A_dtype.enumv() == B_dtype.enumv() && (A_dtype.enumv() == DTypeEnum::Int8 && "
                    "C_dtype.enumv() == DTypeEnum::Int16)",
                    is(A, DTypeEnum::Int8) && is(B, DTypeEnum::Int8) && is(Cd, DTypeEnum::Int16),
                    "A: %s B: %s C: %s", A.name(), B.name(), Cd.name());
    // Must match the depth the packers padded to, since panel offsets are computed from it: the
    // panel for row 4 with K = 17 begins at 4 * 32 = 128 bytes.
    size_t k16 = (K + 15) / 16 * 16;
    for (size_t m = 0; m < M; m += 4) {
        // The tile is computed in full even at the lower and right edges; h and w limit what
        // reaches C.
        size_t h = M - m < 4 ? M - m : 4;
        for (size_t n = 0; n < N; n += 4) {
            size_t w = N - n < 4 ? N - n : 4;
            int16x4_t sums[4];
            tile_4x4x16(packed_a + m * k16, packed_b + n * k16, k16 / 16, sums);
            for (size_t r = 0; r < h; ++r) {
                int16_t* c = C + (m + r) * ldC + n;
                int16x4_t v = sums[r];
                if (w == 4) {
                    // in unsigned lanes: the sum wraps, as the instruction's does
                    if (!is_first_k)
                        v = vreinterpret_s16_u16(vadd_u16(vreinterpret_u16_s16(v),
                                                          vreinterpret_u16_s16(vld1_s16(c))));
                    vst1_s16(c, v);
                    continue;
                }
                // A narrow tile goes through a local array, because a four-lane load or store on C
                // would touch elements beyond column N. The scalar sum is also taken unsigned:
                // 30000 + 10000 becomes -25536.
                int16_t lane[4];
                vst1_s16(lane, v);
                for (size_t i = 0; i < w; ++i)
                    c[i] = is_first_k ? lane[i] : int16_t(uint16_t(c[i]) + uint16_t(lane[i]));
            }
        }
    }
}

// Quantized types are refused here, and K has no upper limit because overflow wraps by definition.
bool MatrixMulImpl::AlgoInt8x8x16K4x4x16::usable(const KernSizeParam& p) const {
    return p.compute_mode == param::MatrixMul::ComputeMode::DEFAULT &&
           p.format == param::MatrixMul::Format::DEFAULT && is(p.A_type, DTypeEnum::Int8) &&
           is(p.B_type, DTypeEnum::Int8) && is(p.C_type, DTypeEnum::Int16);
}

WorkspaceLayout MatrixMulImpl::AlgoInt8x8x16K4x4x16::packed_workspace_layout(
        const KernSizeParam& p) const {
    return packing_layout(strategy_of(p));
}

size_t MatrixMulImpl::AlgoInt8x8x16K4x4x16::get_workspace(const KernSizeParam& p) const {
    return packed_workspace_layout(p).total_size_in_bytes();
}

MatrixMulImpl::AlgoBase::kern_t MatrixMulImpl::AlgoInt8x8x16K4x4x16::kernel(
        const KernSizeParam&) const {
    return int8x8x16_4x4x16_matmul;
}

MatrixMulImpl::AlgoBase::kern_naked_t MatrixMulImpl::AlgoInt8x8x16K4x4x16::packed_kernel(
        const KernSizeParam&) const {
    return int8x8x16_4x4x16_matmul_prepacked;
}

// Packs rows index * size up to the next slice or M: with M = 10, size = 4 and index = 2, rows 8
// and 9. The slice is written from the start of out, with no offset added, and size should be a
// multiple of 4 so that its panels fall where the kernel looks for them.
void MatrixMulImpl::AlgoInt8x8x16K4x4x16::pack_a(const KernParam& p, void* out, size_t index,
                                                 size_t size) const {
    GemmStrategy s = strategy_of(p);
    dnn_assert_expr("out", out != nullptr);
    check_one_block(p, s);
    size_t y0 = mul(index, size);
    pack_a_rows(p, static_cast<int8_t*>(out), y0, std::min(p.M, y0 + size));
}

// Unlike pack_a, the range arrives as column numbers, not as a slice index, and is passed on
// unclipped.
void MatrixMulImpl::AlgoInt8x8x16K4x4x16::pack_b(const KernParam& p, void* out, size_t start,
                                                 size_t end) const {
    GemmStrategy s = strategy_of(p);
    dnn_assert_expr("out", out != nullptr);
    check_one_block(p, s);
    pack_b_cols(p, static_cast<int8_t*>(out), start, end);
}

}  // namespace aarch64
}  // namespace dnn
