// The AArch64 matrix-multiply set and the float32 8x12 algorithm's blocking,
// packing entries and workspace.
#include "aarch64/matrix_mul.h"

#include <limits>
#include <unordered_map>

#include "aarch64/f32_8x12.h"
#include "aarch64/gemm_common.h"
#include "arm_common/cpu_features.h"
#include "dnn/errors.h"
#include "fallback/algo_index.h"
#include "fallback/size_math.h"
#include "dnn/handle.h"

namespace dnn {
namespace aarch64 {

namespace {

using KernSizeParam = fallback::MatrixMulKernelSizeArgs;
using KernParam = fallback::MatrixMulKernelArgs;
using Format = param::MatrixMul::Format;
using PackMode = fallback::MatrixMulImpl::AlgoBase::PackMode;
using Attr = AlgorithmAttribute;
using Inert = arm_common::MatrixMulImpl::AlgoInert;
using Desc = fallback::MatrixMulDesc;
using gemm_common::align16;
using gemm_common::as_int;

// Decides which matrix products each algorithm accepts, builds the ordered algorithm set, and runs
// the float32 8x12 product. The predicates feed a table of entries without kernels; AlgorithmSet
// joins those entries with three algorithm objects, sorts them by the trial-order names and
// indexes them by descriptor. That set is built once and shared by listing and lookup, and lookups
// for other levels pass down to the NEON class. The float32 path rounds the sizes to one block,
// packs A and B into the workspace and calls the kernel, or takes buffers packed beforehand.
bool is(DType dt, DTypeEnum e) { return dt.valid() && dt.enumv() == e; }

using fallback::size_math::mul;
using fallback::size_math::round_up;

bool plain(const KernSizeParam& p) {
    return p.compute_mode == param::MatrixMul::ComputeMode::DEFAULT;
}
bool not_transposed(const KernSizeParam& p) { return !p.transposeA && !p.transposeB; }
bool f32(const KernSizeParam& p) {
    return is(p.A_type, DTypeEnum::Float32) && is(p.B_type, DTypeEnum::Float32) &&
           is(p.C_type, DTypeEnum::Float32);
}
// Both operands must have the same kind: Int8 with QuantizedS8 matches neither branch.
bool s8_operands(const KernSizeParam& p) {
    return (is(p.A_type, DTypeEnum::Int8) && is(p.B_type, DTypeEnum::Int8)) ||
           (is(p.A_type, DTypeEnum::QuantizedS8) && is(p.B_type, DTypeEnum::QuantizedS8));
}
bool s32_result(const KernSizeParam& p) {
    return is(p.C_type, DTypeEnum::Int32) || is(p.C_type, DTypeEnum::QuantizedS32);
}
bool s16_result(const KernSizeParam& p) {
    return is(p.C_type, DTypeEnum::Int16) || is(p.C_type, DTypeEnum::QuantizedS16);
}
bool qu8(const KernSizeParam& p) {
    return is(p.A_type, DTypeEnum::Quantized8Asymm) && is(p.B_type, DTypeEnum::Quantized8Asymm) &&
           is(p.C_type, DTypeEnum::QuantizedS32);
}
// Asks for the core at each call instead of caching it, so the answer follows whatever
// current_core_uarch reports at that moment.
bool a53_or_a55() {
    uint32_t u = arm_common::current_core_uarch();
    return u == arm_common::kUarchCortexA53 || u == arm_common::kUarchCortexA55;
}

bool always(const KernSizeParam&) { return true; }
// The MK4 format works in groups of four, so M = 10 or K = 6 is refused, and so is a transposed
// operand.
bool f32_mk4_k8x12(const KernSizeParam& p) {
    return plain(p) && f32(p) && p.format == Format::MK4 && not_transposed(p) && p.M % 4 == 0 &&
           p.K % 4 == 0;
}
bool f32_default(const KernSizeParam& p) { return plain(p) && f32(p) && p.format == Format::DEFAULT; }
bool f32_mk4_4x16(const KernSizeParam& p) {
    return plain(p) && f32(p) && p.format == Format::MK4 && not_transposed(p);
}
// Shared core of the int8 to 32-bit predicates; callers add the format, and where needed the CPU
// feature and the shape limits.
bool s8s32(const KernSizeParam& p, Format f) {
    return plain(p) && s8_operands(p) && s32_result(p) && p.format == f;
}
// The CPU test comes first. Without dot-product support this entry is refused, while s8_default
// still accepts the same product.
bool s8_dot(const KernSizeParam& p) {
    return arm_common::has_dot_product() && s8s32(p, Format::DEFAULT);
}
bool s8_mk4_dot(const KernSizeParam& p) {
    return arm_common::has_dot_product() && s8s32(p, Format::MK4_DOT) && not_transposed(p);
}
// Every product s8_dot takes passes here too, so kTrialOrder has to name the dot-product entry
// earlier for it to be tried first.
bool s8_default(const KernSizeParam& p) { return s8s32(p, Format::DEFAULT); }
bool s8_mk4(const KernSizeParam& p) {
    return s8s32(p, Format::MK4) && not_transposed(p) && p.M % 4 == 0 && p.K % 4 == 0;
}
// Complement of k_upto_16: K = 16 falls to the other predicate and K = 17 to this one, so exactly
// one of them holds for a given K.
bool k_above_16(const KernSizeParam& p) { return p.K > 16; }
bool k_upto_16(const KernSizeParam& p) { return p.K <= 16; }
bool s8s16_default(const KernSizeParam& p) {
    return plain(p) && s8_operands(p) && s16_result(p) && p.format == Format::DEFAULT;
}
bool s8s16_mk4(const KernSizeParam& p) {
    return plain(p) && s8_operands(p) && s16_result(p) && p.format == Format::MK4 &&
           not_transposed(p) && p.M % 4 == 0 && p.K % 4 == 0;
}
// With is_a53_a55 this splits the MK4 int8 to int16 entries by core: the 16x12x4 row carries one
// test and the 4x4x8 row the other.
bool not_a53_a55(const KernSizeParam&) { return !a53_or_a55(); }
bool is_a53_a55(const KernSizeParam&) { return a53_or_a55(); }
// The result must be plain Int32; the quantized 32-bit type, which the int8 predicates allow, is
// refused here.
bool s16_operands(const KernSizeParam& p) {
    return plain(p) && is(p.A_type, DTypeEnum::Int16) && is(p.B_type, DTypeEnum::Int16) &&
           is(p.C_type, DTypeEnum::Int32);
}
bool s16_default(const KernSizeParam& p) { return s16_operands(p) && p.format == Format::DEFAULT; }
bool s16_mk8(const KernSizeParam& p) {
    return s16_operands(p) && p.format == Format::MK8 && not_transposed(p);
}
// One column with a stride of 1 means that B's elements lie next to each other in memory, so it
// can be read as a plain vector.
bool vector_b(const KernSizeParam& p) { return p.N == 1 && p.LDB == 1; }
// A product accepted here also satisfies qu8_dot and qu8_default. Its place ahead of both in
// kTrialOrder is what gives the vector form its turn.
bool qu8_gemv_dot(const KernSizeParam& p) {
    return arm_common::has_dot_product() && plain(p) && qu8(p) && p.format == Format::DEFAULT &&
           not_transposed(p) && vector_b(p);
}
bool qu8_dot(const KernSizeParam& p) {
    return arm_common::has_dot_product() && plain(p) && qu8(p) && p.format == Format::DEFAULT;
}
bool qu8_default(const KernSizeParam& p) { return plain(p) && qu8(p) && p.format == Format::DEFAULT; }
// K and N must both be even: K = 7 or N = 5 is refused. Transposed operands are not excluded.
bool s4(const KernSizeParam& p) {
    return plain(p) && is(p.A_type, DTypeEnum::QuantizedS4) &&
           is(p.B_type, DTypeEnum::QuantizedS4) && is(p.C_type, DTypeEnum::QuantizedS16) &&
           p.format == Format::DEFAULT && p.K % 2 == 0 && p.N % 2 == 0;
}

constexpr Attr kRep = Attr::REPRODUCIBLE;
constexpr Attr kRepShape = Attr::REPRODUCIBLE | Attr::USABLE_DEPEND_ON_SHAPE;
constexpr PackMode kPack = PackMode::DEFAULT;
constexpr PackMode kNoPack = PackMode::NO_PACK;

// The 18 algorithms of the set without kernels, in set order after the
// first four float32 entries (which hold two of the three that have
// kernels).
const Inert::Identity kInert[] = {
        {"AARCH64_F32_MK4_K8X12X1", 0x10001, kRepShape, false,
         Desc{kPack, {8, 12, 1}, 1, Format::MK4, 4}, f32_mk4_k8x12, always, false},
        {"AARCH64_F32K4X16X1", 0x10002, kRep, false, Desc{kPack, {4, 16, 1}, 1, Format::MK4, 4},
         f32_default, always, false},
        {"AARCH64_F32_MK4_4x16", 0x10003, kRep, false,
         Desc{kNoPack, {4, 16, 4}, 1, Format::MK4, 4}, f32_mk4_4x16, always, false},
        {"AARCH64_INT8X8X32_K8X12X4_DOTPROD", 0x10007, kRep, false,
         Desc{kPack, {8, 12, 4}, 4, Format::DEFAULT, 1}, s8_dot, always, false},
        {"AARCH64_INT8X8X32_MK4_8X12X4_DOTPROD", 0x10008, kRep, false,
         Desc{kPack, {8, 12, 4}, 4, Format::MK4_DOT, 1}, s8_mk4_dot, always, false},
        {"AARCH64_INT8X8X32_MK4_4X4X16", 0x10009, kRepShape, false,
         Desc{kPack, {4, 4, 16}, 4, Format::MK4, 1}, s8_mk4, k_above_16, false},
        {"AARCH64_INT8X8X32_K4X4X16", 0x1000a, kRep, false,
         Desc{kPack, {4, 4, 16}, 4, Format::DEFAULT, 1}, s8_default, k_above_16, false},
        {"AARCH64_INT8X8X32_K8X8X8", 0x1000b, kRep, false,
         Desc{kPack, {8, 8, 8}, 4, Format::DEFAULT, 1}, s8_default, k_upto_16, false},
        {"AARCH64_INT8X8X16_K8X8X8", 0x1000c, kRep, false,
         Desc{kPack, {8, 8, 8}, 16, Format::DEFAULT, 1}, s8s16_default, k_upto_16, false},
        {"AARCH64_INT8X8X16_MK4_16X12X4", 0x1000e, kRepShape, false,
         Desc{kPack, {16, 12, 4}, 16, Format::MK4, 2}, s8s16_mk4, is_a53_a55, false},
        {"AARCH64_INT8X8X16_MK4_4X4X8", 0x10010, kRepShape, false,
         Desc{kPack, {4, 4, 8}, 16, Format::MK4, 1}, s8s16_mk4, not_a53_a55, false},
        {"AARCH64_INT8X8X16_MK4_K8X8X8", 0x1000f, kRepShape, false,
         Desc{kPack, {8, 8, 8}, 16, Format::MK4, 1}, s8s16_mk4, always, false},
        {"AARCH64_INT16X16X32_K12X8X1", 0x10011, kRep, false,
         Desc{kPack, {12, 8, 1}, 32, Format::DEFAULT, 2}, s16_default, always, false},
        {"AARCH64_INT16X16X32_MK8_8X8", 0x10012, kRep, false,
         Desc{kNoPack, {8, 8, 8}, 32, Format::MK8, 2}, s16_mk8, always, false},
        {"AARCH64_QUINT8_K8X8X4_DOTPROD", 0x10013, kRep, false,
         Desc{kPack, {8, 8, 4}, 8, Format::DEFAULT, 1}, qu8_dot, always, false},
        {"AARCH64_QUINT8_GEMV_DOTPROD", 0x10014, kRepShape, true,
         Desc{kNoPack, {8, 16, 1}, 8, Format::DEFAULT, 2}, qu8_gemv_dot, vector_b, true},
        {"AARCH64_QUINT8_K8X8X8", 0x10015, kRep, false,
         Desc{kPack, {8, 8, 8}, 8, Format::DEFAULT, 1}, qu8_default, always, false},
        {"AARCH64_INT4X4X16_K8X8X8", 0x10016, kRepShape, false,
         Desc{kPack, {8, 8, 8}, 64, Format::DEFAULT, 1}, s4, always, false},
};

// Trial order, by name.
const char* const kTrialOrder[] = {
        "ARM_COMMON_F32_GEMV",
        "AARCH64_F32K8X12X1",
        "AARCH64_F32_MK4_K8X12X1",
        "AARCH64_F32K4X16X1",
        "AARCH64_F32_MK4_4x16",
        "AARCH64_INT8X8X32_K8X12X4_DOTPROD",
        "AARCH64_INT8X8X32_MK4_8X12X4_DOTPROD",
        "AARCH64_INT8X8X32_K4X4X16",
        "AARCH64_INT8X8X32_K8X8X8",
        "AARCH64_INT8X8X32_MK4_4X4X16",
        "AARCH64_INT8X8X16_K4X4X16",
        "AARCH64_INT8X8X16_K8X8X8",
        "AARCH64_INT8X8X16_MK4_K8X8X8",
        "AARCH64_INT8X8X16_MK4_4X4X8",
        "AARCH64_INT8X8X16_MK4_16X12X4",
        "AARCH64_INT16X16X32_K12X8X1",
        "AARCH64_INT16X16X32_MK8_8X8",
        "AARCH64_QUINT8_GEMV_DOTPROD",
        "AARCH64_QUINT8_K8X8X4_DOTPROD",
        "AARCH64_QUINT8_K8X8X8",
        "AARCH64_INT4X4X16_K8X8X8",
};

// ---- AARCH64_F32K8X12X1 ----

F32GemmStrategy strategy_of(const KernSizeParam& p) {
    // The depth is left unrounded because this kernel steps through K one at a time: M = 10, N =
    // 13, K = 5 gives blocks of 16, 24 and 5.
    F32GemmStrategy s;
    s.block_m = round_up(p.M, 8);
    s.block_n = round_up(p.N, 12);
    s.block_k = p.K;
    s.A_dtype = p.A_type;
    s.B_dtype = p.B_type;
    s.C_dtype = p.C_type;
    // Holds by construction after the two round_up calls. It guards the panel sizes if the
    // blocking is ever chosen differently; the depth needs no test, as its unroll is 1.
    dnn_assert_expr("block_m % KERNEL_H == 0 && block_n % KERNEL_W == 0 && block_k % UNROLL_K == 0",
                    s.block_m % 8 == 0 && s.block_n % 12 == 0,
                    "L2 blocking size(%zu, %zu, %zu) should be multiply of L1 blocking(%zu, %zu, "
                    "%zu)",
                    s.block_m, s.block_n, s.block_k, size_t(8), size_t(12), size_t(1));
    return s;
}

// Works in bytes, hence the factor 4 for a float. Blocks of 16 and 24 with K = 5 need 320 and 480
// bytes, which become 320 + 16 = 336 and 512 + 16 = 528.
WorkspaceLayout packing_layout(const F32GemmStrategy& s, size_t K) {
    size_t a = mul(mul(s.block_m, K), 4);
    size_t b = mul(mul(s.block_n, K), 4);
    return WorkspaceLayout(nullptr, {round_up(a, 64) + 16, round_up(b, 64) + 16}, 512);
}

// Takes a depth range besides the row range, so that a caller can pack one K block at a time.
// Transposition picks the packer; the range keeps meaning rows of op(A).
void pack_a_rows(const KernParam& p, float* out, size_t y0, size_t ymax, size_t k0, size_t kmax) {
    auto pack = p.transposeA ? f32_8x12_pack_a_transposed : f32_8x12_pack_a;
    pack(out, p.A<float>(), as_int(p.LDA), as_int(y0), as_int(ymax), as_int(k0), as_int(kmax));
}

// The range counts columns of op(B), whichever way B is stored.
void pack_b_cols(const KernParam& p, float* out, size_t x0, size_t xmax, size_t k0, size_t kmax) {
    auto pack = p.transposeB ? f32_8x12_pack_b_transposed : f32_8x12_pack_b;
    pack(out, p.B<float>(), as_int(p.LDB), as_int(x0), as_int(xmax), as_int(k0), as_int(kmax));
}

// Packs and multiplies block by block. strategy_of makes a block at least as large as the product,
// so each loop runs at most once, but the body is written for smaller blocks as well.
void f32_8x12_matmul(const KernParam& p) {
    F32GemmStrategy s = strategy_of(p);
    dnn_assert_expr("workspace", p.workspace_ptr != nullptr);
    // An empty depth leaves C untouched, as the pre-packed form does.
    if (p.K == 0) return;
    WorkspaceLayout layout = packing_layout(s, p.K);
    float* packed_a = align16<float>(p.workspace_ptr);
    // The chunk size is in bytes, so the offset is added through a byte pointer; adding it to a
    // float pointer would land four times too far. The size is a multiple of 64 plus 16, which
    // keeps B 16-byte aligned.
    float* packed_b = reinterpret_cast<float*>(reinterpret_cast<unsigned char*>(packed_a) +
                                               layout.sizes()[0]);
    float* C = p.C<float>();
    for (size_t k0 = 0; k0 < p.K; k0 += s.block_k) {
        size_t kmax = std::min(p.K, k0 + s.block_k);
        for (size_t y0 = 0; y0 < p.M; y0 += s.block_m) {
            size_t ymax = std::min(p.M, y0 + s.block_m);
            // A is packed once per row block and reused for all column blocks, so this call has to
            // stay outside the x0 loop.
            pack_a_rows(p, packed_a, y0, ymax, k0, kmax);
            for (size_t x0 = 0; x0 < p.N; x0 += s.block_n) {
                size_t xmax = std::min(p.N, x0 + s.block_n);
                pack_b_cols(p, packed_b, x0, xmax, k0, kmax);
                // Extents are passed as differences because the last block may be short. The flag
                // k0 == 0 marks the first depth block; later ones would have to add to C instead
                // of replacing it. The last argument is the address just behind B's chunk.
                f32_8x12_kern(s, packed_a, packed_b, ymax - y0, xmax - x0, kmax - k0,
                              C + y0 * p.LDC + x0, p.LDC, k0 == 0, nullptr,
                              reinterpret_cast<unsigned char*>(packed_b) + layout.sizes()[1]);
            }
        }
    }
}

// The packing entries pass with_k as false, which hands over a depth of 0 in place of K; the
// multiplying entry has its depth tested too.
void check_one_block(const KernSizeParam& p, const F32GemmStrategy& s, bool with_k) {
    gemm_common::check_one_block(p.M, p.N, with_k ? p.K : 0, s.block_m, s.block_n, s.block_k);
}

// Both buffers must hold the whole product, packed with the same sizes and flags, since a single
// kernel call covers all of M, N and K.
void f32_8x12_matmul_prepacked(const KernParam& p, const void* packed_a, const void* packed_b) {
    F32GemmStrategy s = strategy_of(p);
    dnn_assert_expr("packed_a", packed_a != nullptr);
    dnn_assert_expr("packed_b", packed_b != nullptr);
    check_one_block(p, s, true);
    // Tested after the pointer asserts, so null buffers are rejected even for an empty product.
    if (p.K == 0 || p.M == 0 || p.N == 0) return;
    f32_8x12_kern(s, static_cast<const float*>(packed_a), static_cast<const float*>(packed_b), p.M,
                  p.N, p.K, p.C<float>(), p.LDC, true, nullptr, nullptr);
}

}  // namespace

bool MatrixMulImpl::AlgoF32K8x12x1::usable(const KernSizeParam& p) const { return f32_default(p); }

// Uses the same strategy and layout functions as the kernel, so the sizes reported to a caller
// match the offsets f32_8x12_matmul later computes.
WorkspaceLayout MatrixMulImpl::AlgoF32K8x12x1::packed_workspace_layout(
        const KernSizeParam& p) const {
    return packing_layout(strategy_of(p), p.K);
}

size_t MatrixMulImpl::AlgoF32K8x12x1::get_workspace(const KernSizeParam& p) const {
    return packed_workspace_layout(p).total_size_in_bytes();
}

MatrixMulImpl::AlgoBase::kern_t MatrixMulImpl::AlgoF32K8x12x1::kernel(const KernSizeParam&) const {
    return f32_8x12_matmul;
}

MatrixMulImpl::AlgoBase::kern_naked_t MatrixMulImpl::AlgoF32K8x12x1::packed_kernel(
        const KernSizeParam&) const {
    return f32_8x12_matmul_prepacked;
}

// Rows index * size up to the next slice, cut at M: M = 20, size = 8, index = 2 gives rows 16 to
// 19. Output starts at out itself, so the caller places each slice, and size should be a multiple
// of 8 to keep the panels whole.
void MatrixMulImpl::AlgoF32K8x12x1::pack_a(const KernParam& p, void* out, size_t index,
                                           size_t size) const {
    F32GemmStrategy s = strategy_of(p);
    dnn_assert_expr("out", out != nullptr);
    check_one_block(p, s, false);
    size_t y0 = index * size;
    pack_a_rows(p, static_cast<float*>(out), y0, std::min(p.M, y0 + size), 0, p.K);
}

// Takes column bounds directly and packs the full depth; start should fall on a multiple of 12,
// the panel width.
void MatrixMulImpl::AlgoF32K8x12x1::pack_b(const KernParam& p, void* out, size_t start,
                                           size_t end) const {
    F32GemmStrategy s = strategy_of(p);
    dnn_assert_expr("out", out != nullptr);
    check_one_block(p, s, false);
    pack_b_cols(p, static_cast<float*>(out), start, end, 0, p.K);
}

// ---- the set ----

class MatrixMulImpl::AlgorithmSet {
public:
    // The gemv algorithm comes from the NEON class but is constructed with the AARCH64 handle
    // type, so it belongs to this level.
    AlgorithmSet() : m_gemv(HandleType::AARCH64) {
        std::vector<AlgoBase*> by_name = {&m_f32, &m_gemv, &m_int8x8x16};
        for (const Inert::Identity& id : kInert) {
            // Each entry is allocated on its own. The raw pointers kept in by_name and m_all
            // therefore stay valid when m_inert grows.
            m_inert.push_back(std::make_unique<Inert>(HandleType::AARCH64, id));
            by_name.push_back(m_inert.back().get());
        }
        // The outer loop runs over the names, which makes kTrialOrder decide the sequence in m_all
        // and not the order of construction.
        for (const char* name : kTrialOrder) {
            for (AlgoBase* algo : by_name)
                if (std::string(algo->name()) == name) m_all.push_back(algo);
        }
        // 3 objects plus 18 table rows give 21. A name misspelled in either place would match
        // nothing and be dropped silently by the loop above, and this count catches it.
        dnn_assert(m_all.size() == 21);
        // Has to follow the fill of m_all, which is the list it indexes.
        fallback::index_by_desc(m_map, m_all);
    }
    const AlgoSet& all() const { return m_all; }
    const fallback::AlgoIndex<AlgoBase>& all_algos_map() const {
        return m_map;
    }

private:
    AlgoF32K8x12x1 m_f32;
    arm_common::MatrixMulImpl::AlgoF32Gemv m_gemv;
    AlgoInt8x8x16K4x4x16 m_int8x8x16;
    std::vector<std::unique_ptr<Inert>> m_inert;
    AlgoSet m_all;
    fallback::AlgoIndex<AlgoBase> m_map;
};

namespace {
MatrixMulImpl::AlgorithmSet& algo_pack() {
    // Built on the first call and kept until the program ends; C++ runs this initialization once
    // even when threads race. The algorithm pointers handed out point into this object or its heap
    // entries, so it must not be copied or replaced.
    static MatrixMulImpl::AlgorithmSet pack;
    return pack;
}
}  // namespace

const MatrixMulImpl::AlgoSet& MatrixMulImpl::aarch64_algorithms() { return algo_pack().all(); }

// Starts from a copy, so the shared set is not altered by the append. This level's algorithms come
// before the NEON ones.
MatrixMulImpl::AlgoSet MatrixMulImpl::list_algorithms() const {
    AlgoSet ret = algo_pack().all();
    AlgoSet neon = arm_common::MatrixMulImpl::list_algorithms();
    ret.insert(ret.end(), neon.begin(), neon.end());
    return ret;
}

// Searches this level's 21 entries and does not look at the NEON list.
Algorithm* MatrixMulImpl::find_algorithm_by_id(const AlgorithmId& desc) {
    return fallback::algo_of_desc(algo_pack().all_algos_map(), desc);
}

Algorithm* MatrixMulImpl::find_algorithm_of_level(const AlgorithmId& desc) {
    // The handle type inside the descriptor names the level that owns the algorithm. Anything not
    // marked AARCH64 goes to the NEON class, which does its own resolving.
    if (static_cast<HandleType>(desc.handle_type) == HandleType::AARCH64)
        return find_algorithm_by_id(desc);
    return arm_common::MatrixMulImpl::find_algorithm_of_level(desc);
}

void register_matrix_mul_creator() {
    // The creator makes a new operator on every call; the algorithm set behind these operators is
    // shared.
    register_creator(OprKind::MatrixMul, [](Handle* handle) -> std::unique_ptr<OperatorBase> {
        return std::make_unique<MatrixMulImpl>(handle);
    });
}

}  // namespace aarch64
}  // namespace dnn
