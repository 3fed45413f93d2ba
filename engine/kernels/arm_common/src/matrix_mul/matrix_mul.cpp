// The NEON matrix-multiply pack: six algorithms without kernels, the
// float32 small-M algorithm and the level's list and lookup.
#include "arm_common/matrix_mul.h"

#include <unordered_map>

#include "arm_common/cpu_features.h"
#include "dnn/errors.h"
#include "fallback/algo_index.h"

namespace dnn {
namespace arm_common {

namespace {

using KernSizeParam = fallback::MatrixMulKernelSizeArgs;
using KernParam = fallback::MatrixMulKernelArgs;
using Format = param::MatrixMul::Format;
using PackMode = fallback::MatrixMulImpl::AlgoBase::PackMode;
using Attr = AlgorithmAttribute;

// Validity is tested first, so an unset dtype matches nothing and its enumv() is not read.
bool is(DType dt, DTypeEnum e) { return dt.valid() && dt.enumv() == e; }

bool plain(const KernSizeParam& p) {
    return p.compute_mode == param::MatrixMul::ComputeMode::DEFAULT;
}
bool not_transposed(const KernSizeParam& p) { return !p.transposeA && !p.transposeB; }

bool f32(const KernSizeParam& p) {
    return is(p.A_type, DTypeEnum::Float32) && is(p.B_type, DTypeEnum::Float32) &&
           is(p.C_type, DTypeEnum::Float32);
}

// A and B must share one form: Int8 with QuantizedS8 fails. C is not tied to that form, so Int8
// inputs with a QuantizedS32 output pass.
bool int8x8x32(const KernSizeParam& p) {
    bool s8 = (is(p.A_type, DTypeEnum::Int8) && is(p.B_type, DTypeEnum::Int8)) ||
              (is(p.A_type, DTypeEnum::QuantizedS8) && is(p.B_type, DTypeEnum::QuantizedS8));
    return s8 && (is(p.C_type, DTypeEnum::Int32) || is(p.C_type, DTypeEnum::QuantizedS32));
}

// These are the shapes gemv_f32_small asserts on, so the two must change together. M = 8, K = 2
// passes for any N; M = 8, K = 3 passes only with N = 1 and LDB = 1.
bool gemv_preferred(const KernSizeParam& p) {
    return p.M < 8 || (p.M == 8 && p.K <= 2) || (p.N == 1 && p.LDB == 1);
}

bool always(const KernSizeParam&) { return true; }

bool int8x8x16_usable(const KernSizeParam& p) {
    return plain(p) && is(p.A_type, DTypeEnum::Int8) && is(p.B_type, DTypeEnum::Int8) &&
           is(p.C_type, DTypeEnum::Int16) && p.format == Format::DEFAULT && not_transposed(p);
}
bool s8_gemv_usable(const KernSizeParam& p) {
    return plain(p) && int8x8x32(p) && p.format == Format::DEFAULT && not_transposed(p) &&
           p.N == 1 && p.LDB == 1;
}
bool s8_gemv_preferred(const KernSizeParam& p) { return p.N == 1 && p.LDB == 1; }
// The packed forms ask for LDB == 4 where the DEFAULT-format vector tests ask for 1. M and K must
// be whole multiples of four: K = 6 fails.
bool mk4_gemv_shape(const KernSizeParam& p) {
    return not_transposed(p) && p.M % 4 == 0 && p.K % 4 == 0 && p.N == 1 && p.LDB == 4;
}
bool s8_gemv_mk4_usable(const KernSizeParam& p) {
    return plain(p) && int8x8x32(p) && p.format == Format::MK4 && mk4_gemv_shape(p);
}
// The processor is asked on each call, so a change made through override_dot_product shows in the
// next query.
bool s8_gemv_mk4_dot_usable(const KernSizeParam& p) {
    return has_dot_product() && plain(p) && int8x8x32(p) && p.format == Format::MK4_DOT &&
           mk4_gemv_shape(p);
}
bool f32_gemv_mk4_usable(const KernSizeParam& p) {
    return plain(p) && f32(p) && p.format == Format::MK4 && mk4_gemv_shape(p);
}
// gevm_usable includes this test, so wherever that algorithm is usable it is also preferred.
bool gevm_preferred(const KernSizeParam& p) { return p.transposeB && p.M == 1; }
bool gevm_usable(const KernSizeParam& p) {
    return plain(p) && (f32(p) || int8x8x32(p)) && p.format == Format::DEFAULT &&
           gevm_preferred(p);
}

constexpr Attr kRep = Attr::REPRODUCIBLE;
constexpr Attr kRepShape = Attr::REPRODUCIBLE | Attr::USABLE_DEPEND_ON_SHAPE;

// The index is not checked: i must stay below AlgoPack::kCount, which has to equal the number of
// rows. Row order becomes the order of the pack's list, and the numeric ids do not follow it, so a
// row cannot be found from its id by position.
MatrixMulImpl::AlgoInert::Identity neon_identity(size_t i) {
    using D = fallback::MatrixMulDesc;
    const MatrixMulImpl::AlgoInert::Identity table[] = {
            {"ARM_COMMON_INT8X8X16", 256, kRep, false,
             D{PackMode::NO_PACK, {8, 16, 1}, 16, Format::DEFAULT, 4}, int8x8x16_usable, always,
             false},
            {"ARM_COMMON_INT8X8X32_GEMV_MK4_DOT", 259, kRepShape, true,
             D{PackMode::NO_PACK, {8, 16, 1}, 4, Format::MK4_DOT, 2}, s8_gemv_mk4_dot_usable,
             always, true},
            {"ARM_COMMON_INT8X8X32_GEMV", 257, kRepShape, true,
             D{PackMode::NO_PACK, {8, 16, 1}, 4, Format::DEFAULT, 2}, s8_gemv_usable,
             s8_gemv_preferred, true},
            {"ARM_COMMON_INT8X8X32_GEMV_MK4", 258, kRepShape, true,
             D{PackMode::NO_PACK, {8, 16, 1}, 4, Format::MK4, 2}, s8_gemv_mk4_usable, always,
             true},
            {"ARM_COMMON_F32_GEMV_MK4", 260, kRepShape, true,
             D{PackMode::NO_PACK, {4, 1, 1}, 1, Format::MK4, 4}, f32_gemv_mk4_usable, always,
             true},
            {"ARM_COMMON_GEVM", 262, kRep, true,
             D{PackMode::NO_PACK, {1, 1, 1}, 7, Format::DEFAULT, 4}, gevm_usable, gevm_preferred,
             true},
    };
    return table[i];
}

// Adapts the generic argument block to the plain kernel; the leading dimensions are passed on as
// strides counted in floats, not bytes.
void gemv_kern(const KernParam& p) {
    gemv_f32_small(p.A<float>(), p.B<float>(), p.C<float>(), p.M, p.N, p.K, p.LDA, p.LDB, p.LDC);
}

}  // namespace

// ---- ARM_COMMON_F32_GEMV ----

// A single column of B must be contiguous: the kernel has no strided
// column form and would fail on it.
bool MatrixMulImpl::AlgoF32Gemv::usable(const KernSizeParam& p) const {
    // The last term matters for small M: with M = 4, N = 1, LDB = 3, gemv_preferred already holds
    // through M < 8, yet gemv_f32_small would stop at its N == 1 && Bstride == 1 assertion.
    return plain(p) && p.format == Format::DEFAULT && f32(p) && not_transposed(p) &&
           gemv_preferred(p) && (p.N != 1 || p.LDB == 1);
}

// This is wider than usable(): M = 4, N = 1, LDB = 3 is preferred but not usable, so a true answer
// here does not replace the other test.
bool MatrixMulImpl::AlgoF32Gemv::preferred(const KernSizeParam& p) const {
    return gemv_preferred(p);
}

MatrixMulImpl::AlgoBase::kern_t MatrixMulImpl::AlgoF32Gemv::kernel(const KernSizeParam&) const {
    return gemv_kern;
}

// ---- algorithms without kernels ----

size_t MatrixMulImpl::AlgoInert::get_workspace(const KernSizeParam&) const {
    // A size query can succeed for an entry whose kernel() still throws, so a zero here does not
    // show that the algorithm can run.
    if (m_id.zero_workspace) return 0;
    dnn_throw(ssprintf("MatrixMul: the workspace of %s is not built in this system", name()));
}

MatrixMulImpl::AlgoBase::kern_t MatrixMulImpl::AlgoInert::kernel(const KernSizeParam&) const {
    dnn_throw(ssprintf("MatrixMul: the kernel of %s is not built in this system", name()));
}

// ---- the pack ----

class MatrixMulImpl::AlgoPack {
public:
    // The map is indexed after the loop because it is built from the finished m_all; an entry
    // added later would be listed but not found by its descriptor.
    AlgoPack() {
        for (size_t i = 0; i < kCount; ++i) {
            m_owned[i] = std::make_unique<AlgoInert>(HandleType::ARM_COMMON, neon_identity(i));
            m_all.push_back(m_owned[i].get());
        }
        fallback::index_by_desc(m_map, m_all);
    }
    const AlgoSet& all() const { return m_all; }
    const fallback::AlgoIndex<AlgoBase>& all_algos_map() const {
        return m_map;
    }

private:
    static constexpr size_t kCount = 6;
    // Owns the algorithms that m_all points to. Members are destroyed in reverse order, so the
    // list and the map go before the objects.
    std::unique_ptr<AlgoInert> m_owned[kCount];
    AlgoSet m_all;
    fallback::AlgoIndex<AlgoBase> m_map;
};

namespace {
// A function-local static is built once, on first use, even with several threads calling, and the
// algorithm pointers handed out stay valid until the program ends.
MatrixMulImpl::AlgoPack& algo_pack() {
    static MatrixMulImpl::AlgoPack pack;
    return pack;
}
}  // namespace

const MatrixMulImpl::AlgoSet& MatrixMulImpl::neon_algorithms() { return algo_pack().all(); }

// Returns a fresh vector with this level's entries ahead of the portable ones, so a search that
// takes the first match meets the NEON entries first. The shared lists are not changed.
MatrixMulImpl::AlgoSet MatrixMulImpl::list_algorithms() const {
    AlgoSet ret = algo_pack().all();
    const AlgoSet& portable = portable_algorithms();
    ret.insert(ret.end(), portable.begin(), portable.end());
    return ret;
}

// Looks in this level's map alone; descriptors of other levels go through find_algorithm_of_level.
Algorithm* MatrixMulImpl::find_algorithm_by_id(const AlgorithmId& desc) {
    return fallback::algo_of_desc(algo_pack().all_algos_map(), desc);
}

// The handle type stored in the descriptor decides which map is searched, because the map here
// holds just the ARM_COMMON entries.
Algorithm* MatrixMulImpl::find_algorithm_of_level(const AlgorithmId& desc) {
    if (static_cast<HandleType>(desc.handle_type) == HandleType::ARM_COMMON)
        return find_algorithm_by_id(desc);
    return fallback::MatrixMulImpl::find_algorithm_of_level(desc);
}

}  // namespace arm_common
}  // namespace dnn
