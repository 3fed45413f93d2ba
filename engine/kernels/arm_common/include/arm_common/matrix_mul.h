#pragma once
// The NEON level of the matrix multiply: its pack of six algorithms (which
// have no kernels in this build and are never usable), the float32 small-M
// product and its algorithm, whose object the AArch64 set holds.
#include <cstddef>

#include "kernels/fallback/matrix_mul.h"

namespace dnn {
namespace arm_common {

// C = A x B of row-major float32 matrices for the shapes the preference test
// of ARM_COMMON_F32_GEMV admits (M < 8, or M = 8 and K <= 2, or N = 1 and
// Bstride = 1); other shapes fail.
void gemv_f32_small(const float* A, const float* B, float* C, size_t M, size_t N, size_t K,
                    size_t Astride, size_t Bstride, size_t Cstride);

class MatrixMulImpl : public fallback::MatrixMulImpl {
public:
    class AlgoF32Gemv;
    class AlgoInert;
    class AlgoPack;

    explicit MatrixMulImpl(Handle* handle) : fallback::MatrixMulImpl(handle) {}

    // The NEON pack, then the portable algorithms.
    AlgoSet list_algorithms() const override;
    static const AlgoSet& neon_algorithms();
    static Algorithm* find_algorithm_by_id(const AlgorithmId& desc);

protected:
    Algorithm* find_algorithm_of_level(const AlgorithmId& desc) override;
};

class MatrixMulImpl::AlgoF32Gemv final : public fallback::MatrixMulImpl::AlgoBase {
public:
    explicit AlgoF32Gemv(HandleType type) : AlgoBase(type) {}
    AlgorithmAttribute attribute() const override { return AlgorithmAttribute::REPRODUCIBLE; }
    const char* name() const override { return "ARM_COMMON_F32_GEMV"; }
    uint32_t type() const override { return 0x10004; }
    bool usable(const KernSizeParam& param) const override;
    bool preferred(const KernSizeParam& param) const override;
    size_t get_workspace(const KernSizeParam&) const override { return 0; }
    kern_t kernel(const KernSizeParam& param) const override;
    bool is_gemv_like() const override { return true; }
    MatmulDescription description() const override {
        return {PackMode::NO_PACK, {8, 16, 1}, 1, param::MatrixMul::Format::DEFAULT, 4};
    }
};

// An algorithm that keeps its identity, description and its usable and
// preference tests but has no kernel in this build: `usable` answers false,
// so nothing selects it, and its kernel, workspace and packing operations
// fail naming it. Its shape tests stay reachable through `shape_usable` for
// the day the kernel lands.
class MatrixMulImpl::AlgoInert final : public fallback::MatrixMulImpl::AlgoBase {
public:
    using Test = bool (*)(const KernSizeParam&);
    struct Identity {
        const char* name;
        uint32_t type_id;
        AlgorithmAttribute attribute;
        bool gemv;
        MatmulDescription desc;
        Test usable;
        Test preferred;
        // the one query with an answer when the kernel is missing
        bool zero_workspace;
    };

    AlgoInert(HandleType type, const Identity& id) : AlgoBase(type), m_id(id) {}
    AlgorithmAttribute attribute() const override { return m_id.attribute; }
    const char* name() const override { return m_id.name; }
    uint32_t type() const override { return m_id.type_id; }
    bool usable(const KernSizeParam&) const override { return false; }
    bool preferred(const KernSizeParam& param) const override { return m_id.preferred(param); }
    size_t get_workspace(const KernSizeParam& param) const override;
    kern_t kernel(const KernSizeParam& param) const override;
    bool is_gemv_like() const override { return m_id.gemv; }
    PackMode packmode() const override { return m_id.desc.packmode; }
    MatmulDescription description() const override { return m_id.desc; }

    bool shape_usable(const KernSizeParam& param) const { return m_id.usable(param); }

private:
    Identity m_id;
};

}  // namespace arm_common
}  // namespace dnn
