// The portable matrix-multiply algorithms and the packed format of
// FB_F32_K8X12X1.
#include "algos.h"

#include <algorithm>

#include "dnn/errors.h"
#include "naive_kernel.h"

namespace dnn {
namespace fallback {

namespace {

using matmul_detail::naive_gemm;
using Format = param::MatrixMul::Format;
using ComputeMode = param::MatrixMul::ComputeMode;

// An unset dtype compares as false; valid() has to be tested before enumv() is asked.
bool is(DType dt, DTypeEnum e) { return dt.valid() && dt.enumv() == e; }

// Works for an align that is no power of two, as the block width 12 needs: round_up(13, 12) is 24.
// Zero stays zero.
size_t round_up(size_t v, size_t align) { return (v + align - 1) / align * align; }
size_t div_ceil(size_t v, size_t d) { return (v + d - 1) / d; }

void kern_f32(const MatrixMulKernelArgs& a) { naive_gemm<float, float, float>(a); }
// uint16_t here is binary16 storage: Widen turns each input into float, the sum is kept in float,
// and Narrow rounds to half once per output element.
void kern_f16(const MatrixMulKernelArgs& a) { naive_gemm<uint16_t, uint16_t, float>(a); }
void kern_i8_i16(const MatrixMulKernelArgs& a) { naive_gemm<int8_t, int16_t, int32_t>(a); }
void kern_i8_i32(const MatrixMulKernelArgs& a) { naive_gemm<int8_t, int32_t, int32_t>(a); }
void kern_i16_i32(const MatrixMulKernelArgs& a) { naive_gemm<int16_t, int32_t, int32_t>(a); }
// Reads the zero points from the dtypes, so A and B must both be Quantized8Asymm;
// naive_kernel_for() hands this kernel out under that condition only.
void kern_u8_i32(const MatrixMulKernelArgs& a) {
    naive_gemm<uint8_t, int32_t, int32_t>(a, a.A_type.param<dtype::Quantized8Asymm>().zero_point,
                                          a.B_type.param<dtype::Quantized8Asymm>().zero_point);
}

bool int32_like(DType dt) { return is(dt, DTypeEnum::Int32) || is(dt, DTypeEnum::QuantizedS32); }

// The combinations FB_GEMV serves (Int16 x Int16 -> Int32 is FB_NAIVE's only).
bool gemv_dtypes(const MatrixMulKernelSizeArgs& p) {
    if (!p.A_type.valid() || !p.B_type.valid() || p.A_type.enumv() != p.B_type.enumv())
        return false;
    switch (p.A_type.enumv()) {
        case DTypeEnum::Float32:
            return is(p.C_type, DTypeEnum::Float32);
        case DTypeEnum::Float16:
            return is(p.C_type, DTypeEnum::Float16);
        case DTypeEnum::Int8:
            return is(p.C_type, DTypeEnum::Int16) || int32_like(p.C_type);
        case DTypeEnum::QuantizedS8:
        case DTypeEnum::Quantized8Asymm:
            // QuantizedS8 may produce Int32 or QuantizedS32, but Quantized8Asymm only
            // QuantizedS32. This matches what naive_kernel_for() has kernels for.
            return int32_like(p.C_type) &&
                   (p.A_type.enumv() == DTypeEnum::QuantizedS8 ||
                    is(p.C_type, DTypeEnum::QuantizedS32));
        default:
            return false;
    }
}

// Multiplies panels laid out by pack_a_f32() and pack_b_f32(). Each pair of panels yields one 8x12
// tile, computed in full because short panels are padded with zeros, and then clipped when
// written. C is overwritten, not added to, so K = 0 stores zeros.
void f32_packed_kern(const MatrixMulKernelArgs& a, const void* packed_a, const void* packed_b) {
    constexpr size_t BM = MatrixMulImpl::AlgoF32K8x12x1::kBlockM;
    constexpr size_t BN = MatrixMulImpl::AlgoF32K8x12x1::kBlockN;
    const float* pa = static_cast<const float*>(packed_a);
    const float* pb = static_cast<const float*>(packed_b);
    float* C = a.C<float>();
    for (size_t r0 = 0; r0 < a.M; r0 += BM) {
        // A panel holds K groups of BM floats, so the one for row 8 starts at 8 * K. This offset
        // uses K as it is, which agrees with the packers as long as kUnrollK is 1.
        const float* ablk = pa + (r0 / BM) * a.K * BM;
        for (size_t c0 = 0; c0 < a.N; c0 += BN) {
            const float* bblk = pb + (c0 / BN) * a.K * BN;
            float acc[BM][BN] = {};
            for (size_t k = 0; k < a.K; ++k) {
                for (size_t i = 0; i < BM; ++i) {
                    for (size_t j = 0; j < BN; ++j) acc[i][j] += ablk[k * BM + i] * bblk[k * BN + j];
                }
            }
            // Drops the padded part of an edge tile: with M = 10 the second tile writes 2 rows,
            // and with N = 14 the second one writes 2 columns.
            size_t rows = std::min(BM, a.M - r0), cols = std::min(BN, a.N - c0);
            for (size_t i = 0; i < rows; ++i) {
                for (size_t j = 0; j < cols; ++j) C[(r0 + i) * a.LDC + c0 + j] = acc[i][j];
            }
        }
    }
}

void f32_kern(const MatrixMulKernelArgs& a) {
    static const MatrixMulImpl::AlgoF32K8x12x1 algo;
    // Rebuilds the same layout that get_workspace() measured, now based at the caller's buffer, so
    // both must keep using packed_workspace_layout().
    WorkspaceLayout layout = algo.packed_workspace_layout(a);
    layout.set_base(a.workspace_ptr);
    // Index 0 with a size of at least M packs all rows in one go; pack_a() clips the range to M.
    algo.pack_a(a, layout.get(0), 0, round_up(a.M, 8));
    algo.pack_b(a, layout.get(1), 0, a.N);
    f32_packed_kern(a, layout.get(0), layout.get(1));
}

}  // namespace

// Writes rows row0 to row_end as panels of `block` rows: for each k, the `block` values of that
// column stand side by side. With 10 rows and block 8, the second panel holds rows 8 and 9
// followed by six zeros for each k. The output therefore needs room for whole panels, and an empty
// range writes nothing.
void pack_a_f32(const MatrixMulKernelArgs& a, float* out, size_t row0, size_t row_end,
                size_t block, size_t unroll_k) {
    const float* A = a.A<float>();
    size_t kp = round_up(a.K, unroll_k);
    for (size_t r = row0; r < row_end; r += block) {
        for (size_t k = 0; k < kp; ++k) {
            for (size_t i = 0; i < block; ++i) {
                size_t row = r + i;
                // Tested before any read, so padding positions never touch A. The transpose is
                // resolved here too, which is why the packed kernel does not look at the flag.
                bool inside = row < row_end && row < a.M && k < a.K;
                *out++ = inside ? (a.transposeA ? A[k * a.LDA + row] : A[row * a.LDA + k]) : 0.f;
            }
        }
    }
}

// The counterpart for B: panels of `block` columns, with one row's values side by side for each k.
// With N = 14 and block 12, the second panel has columns 12 and 13 and then ten zeros per row.
void pack_b_f32(const MatrixMulKernelArgs& a, float* out, size_t col0, size_t col_end,
                size_t block, size_t unroll_k) {
    const float* B = a.B<float>();
    size_t kp = round_up(a.K, unroll_k);
    for (size_t c = col0; c < col_end; c += block) {
        for (size_t k = 0; k < kp; ++k) {
            for (size_t j = 0; j < block; ++j) {
                size_t col = c + j;
                bool inside = col < col_end && col < a.N && k < a.K;
                *out++ = inside ? (a.transposeB ? B[col * a.LDB + k] : B[k * a.LDB + col]) : 0.f;
            }
        }
    }
}

// Null is the normal answer for an unserved combination, and AlgoNaive::usable() relies on it. The
// compute mode is not looked at here; callers that care test it themselves.
MatrixMulImpl::AlgoBase::kern_t naive_kernel_for(const MatrixMulKernelSizeArgs& p) {
    if (p.format != Format::DEFAULT || !p.A_type.valid() || !p.B_type.valid() || !p.C_type.valid() ||
        p.A_type.enumv() != p.B_type.enumv())
        return nullptr;
    switch (p.A_type.enumv()) {
        case DTypeEnum::Float32:
            return is(p.C_type, DTypeEnum::Float32) ? kern_f32 : nullptr;
        case DTypeEnum::Float16:
            return is(p.C_type, DTypeEnum::Float16) ? kern_f16 : nullptr;
        case DTypeEnum::Int8:
        case DTypeEnum::QuantizedS8:
            // Only plain Int8 may produce Int16; QuantizedS8 with an Int16 result falls through to
            // the next line and gets null.
            if (is(p.C_type, DTypeEnum::Int16) && is(p.A_type, DTypeEnum::Int8)) return kern_i8_i16;
            return int32_like(p.C_type) ? kern_i8_i32 : nullptr;
        case DTypeEnum::Quantized8Asymm:
            return is(p.C_type, DTypeEnum::QuantizedS32) ? kern_u8_i32 : nullptr;
        case DTypeEnum::Int16:
            return is(p.C_type, DTypeEnum::Int32) ? kern_i16_i32 : nullptr;
        default:
            return nullptr;
    }
}

// ---- FB_F32_K8X12X1 ----

bool MatrixMulImpl::AlgoF32K8x12x1::usable(const KernSizeParam& p) const {
    return p.compute_mode == ComputeMode::DEFAULT && p.format == Format::DEFAULT &&
           is(p.A_type, DTypeEnum::Float32) && is(p.B_type, DTypeEnum::Float32) &&
           is(p.C_type, DTypeEnum::Float32);
}

WorkspaceLayout MatrixMulImpl::AlgoF32K8x12x1::packed_workspace_layout(
        const KernSizeParam& p) const {
    // one second-level block covers the whole product
    size_t block_m = round_up(p.M, kBlockM), block_n = round_up(p.N, kBlockN), block_k = p.K;
    dnn_assert_expr("block_m % KERNEL_H == 0 && block_n % KERNEL_W == 0 && block_k % UNROLL_K == 0",
                    block_m % kBlockM == 0 && block_n % kBlockN == 0 && block_k % kUnrollK == 0,
                    "L2 blocking size(%zu, %zu, %zu) should be multiply of L1 blocking(%zu, %zu, "
                    "%zu)",
                    block_m, block_n, block_k, kBlockM, kBlockN, kUnrollK);
    // With M = 10, N = 14 and K = 5, A takes 16 * 5 * 4 = 320 bytes, already a multiple of 64,
    // plus 16. B takes 2 * 5 * 12 * 4 = 480, rounded to 512, plus 16.
    size_t a_bytes = round_up(block_m * p.K * 4, 64) + 16;
    size_t b_bytes = round_up(div_ceil(p.N, kBlockN) * p.K * kBlockN * 4, 64) + 16;
    return WorkspaceLayout(nullptr, {a_bytes, b_bytes, 0}, 512);
}

size_t MatrixMulImpl::AlgoF32K8x12x1::get_workspace(const KernSizeParam& p) const {
    return packed_workspace_layout(p).total_size_in_bytes();
}

MatrixMulImpl::AlgoBase::kern_t MatrixMulImpl::AlgoF32K8x12x1::kernel(const KernSizeParam&) const {
    return f32_kern;
}

MatrixMulImpl::AlgoBase::kern_naked_t MatrixMulImpl::AlgoF32K8x12x1::packed_kernel(
        const KernSizeParam&) const {
    // Expects both operands packed already by pack_a() and pack_b(), unlike f32_kern, which packs
    // them itself.
    return f32_packed_kern;
}

void MatrixMulImpl::AlgoF32K8x12x1::pack_a(const KernParam& p, void* out, size_t index,
                                           size_t size) const {
    // The index counts chunks of `size` rows: index 1 with size 8 and M = 10 packs rows 8 and 9.
    // The size should be a multiple of kBlockM, or the chunks will not line up with the panels
    // f32_packed_kern() reads.
    size_t row0 = index * size;
    pack_a_f32(p, static_cast<float*>(out), row0, std::min(p.M, row0 + size), kBlockM, kUnrollK);
}

void MatrixMulImpl::AlgoF32K8x12x1::pack_b(const KernParam& p, void* out, size_t start,
                                           size_t end) const {
    // Takes a column range rather than an index. The start should be a multiple of kBlockN;
    // columns at or past N come out as zeros.
    pack_b_f32(p, static_cast<float*>(out), start, end, kBlockN, kUnrollK);
}

// ---- FB_GEMV ----

bool MatrixMulImpl::AlgoGemv::usable(const KernSizeParam& p) const {
    return !p.transposeA && !p.transposeB && p.compute_mode == ComputeMode::DEFAULT &&
           p.format == Format::DEFAULT && gemv_dtypes(p);
}

bool MatrixMulImpl::AlgoGemv::preferred(const KernSizeParam& p) const {
    // Says when this algorithm should win, not when it can run: an Int8 product with M = 2 prefers
    // it, while M = 3 or any float product merely leaves it usable.
    return p.M <= 2 && p.A_type.category() != DTypeCategory::FLOAT;
}

MatrixMulImpl::AlgoBase::kern_t MatrixMulImpl::AlgoGemv::kernel(const KernSizeParam& p) const {
    // The dtype test comes first because naive_kernel_for() also serves Int16 inputs, which this
    // algorithm does not take.
    kern_t kern = gemv_dtypes(p) ? naive_kernel_for(p) : nullptr;
    dnn_assert_expr("0", kern != nullptr);
    return kern;
}

// ---- FB_NAIVE ----

bool MatrixMulImpl::AlgoNaive::usable(const KernSizeParam& p) const {
    // Asks the same lookup as kernel(), so a problem reported usable gets a kernel without
    // throwing.
    return naive_kernel_for(p) != nullptr;
}

size_t MatrixMulImpl::AlgoNaive::get_workspace(const KernSizeParam& p) const {
    if (is(p.A_type, DTypeEnum::Quantized4Asymm) || is(p.A_type, DTypeEnum::QuantizedS4))
        return p.LDA * (p.transposeA ? p.K : p.M) + p.LDB * (p.transposeB ? p.N : p.K);
    return 0;
}

MatrixMulImpl::AlgoBase::kern_t MatrixMulImpl::AlgoNaive::kernel(const KernSizeParam& p) const {
    kern_t kern = naive_kernel_for(p);
    // Can be reached when the execution policy names this algorithm, since choose() does not ask
    // usable() on that path.
    if (!kern)
        dnn_throw(ssprintf("FB_NAIVE: matrix multiply %s x %s -> %s is not built in this system",
                           p.A_type.name(), p.B_type.name(), p.C_type.name()));
    return kern;
}

}  // namespace fallback
}  // namespace dnn
