#pragma once
// The AArch64 level of the matrix multiply: its set of 21 algorithms ahead
// of the NEON and portable ones. Only AARCH64_F32K8X12X1 and the NEON
// float32 small-M algorithm have kernels in this build; the others keep
// their identity and specified tests but are never usable.
#include "arm_common/matrix_mul.h"

namespace dnn {
namespace aarch64 {

class MatrixMulImpl : public arm_common::MatrixMulImpl {
public:
    class AlgoF32K8x12x1;
    class AlgorithmSet;

    explicit MatrixMulImpl(Handle* handle) : arm_common::MatrixMulImpl(handle) {}

    // The 21 algorithms of this level, then the NEON list.
    AlgoSet list_algorithms() const override;
    static const AlgoSet& aarch64_algorithms();
    static Algorithm* find_algorithm_by_id(const AlgorithmId& desc);

protected:
    Algorithm* find_algorithm_of_level(const AlgorithmId& desc) override;
};

class MatrixMulImpl::AlgoF32K8x12x1 final : public fallback::MatrixMulImpl::AlgoBase {
public:
    AlgoF32K8x12x1() : AlgoBase(HandleType::AARCH64) {}
    AlgorithmAttribute attribute() const override { return AlgorithmAttribute::REPRODUCIBLE; }
    const char* name() const override { return "AARCH64_F32K8X12X1"; }
    uint32_t type() const override { return 0x10000; }
    bool usable(const KernSizeParam& param) const override;
    size_t get_workspace(const KernSizeParam& param) const override;
    kern_t kernel(const KernSizeParam& param) const override;
    kern_naked_t packed_kernel(const KernSizeParam& param) const override;
    PackMode packmode() const override { return PackMode::DEFAULT; }
    void pack_a(const KernParam& param, void* out, size_t index, size_t size) const override;
    void pack_b(const KernParam& param, void* out, size_t start, size_t end) const override;
    // Two chunks: packed A, packed B.
    WorkspaceLayout packed_workspace_layout(const KernSizeParam& param) const override;
    fallback::MatrixMulInnerBlockSize inner_block_size() const override { return {8, 12, 1}; }
    MatmulDescription description() const override {
        return {PackMode::DEFAULT, {8, 12, 1}, 1, param::MatrixMul::Format::DEFAULT, 4};
    }
};

// Makes the AArch64 matrix multiply the creator of MatrixMul.
void register_matrix_mul_creator();

}  // namespace aarch64
}  // namespace dnn
