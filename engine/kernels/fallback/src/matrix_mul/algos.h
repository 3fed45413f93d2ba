/*
 * Declares the portable matrix-multiply algorithms that the operator chooses between. One packs A
 * and B into zero-padded panels in the workspace and multiplies them tile by tile; the other two
 * run the plain triple loop directly on the operands. The operator first filters by description(),
 * then asks usable(), get_workspace() and preferred(), and finally takes a function pointer from
 * kernel(). The classes add no data members, so one object of each can serve every call.
 */
#pragma once
// The three portable matrix-multiply algorithms.
#include "kernels/fallback/matrix_mul.h"

namespace dnn {
namespace fallback {

class MatrixMulImpl::AlgoF32K8x12x1 final : public AlgoBase {
public:
    // The packers, the workspace layout and the packed kernel all take their tile shape from here.
    // Raising kUnrollK needs more than this line: packed_workspace_layout() asserts that the
    // unrounded K is a multiple of it.
    static constexpr size_t kBlockM = 8, kBlockN = 12, kUnrollK = 1;

    AlgorithmAttribute attribute() const override {
        return AlgorithmAttribute::REPRODUCIBLE | AlgorithmAttribute::NAIVE;
    }
    const char* name() const override { return "FB_F32_K8X12X1"; }
    uint32_t type() const override { return 1; }
    bool usable(const KernSizeParam& param) const override;
    size_t get_workspace(const KernSizeParam& param) const override;
    kern_t kernel(const KernSizeParam& param) const override;
    kern_naked_t packed_kernel(const KernSizeParam& param) const override;
    PackMode packmode() const override { return PackMode::DEFAULT; }
    void pack_a(const KernParam& param, void* out, size_t index, size_t size) const override;
    void pack_b(const KernParam& param, void* out, size_t start, size_t end) const override;
    WorkspaceLayout packed_workspace_layout(const KernSizeParam& param) const override;
    MatrixMulInnerBlockSize inner_block_size() const override {
        return {kBlockM, kBlockN, kUnrollK};
    }
    MatmulDescription description() const override {
        // choose_algo_kind() matches the data-type bits and the format, so this algorithm is
        // considered for Float32 problems alone.
        return {PackMode::DEFAULT, {kBlockM, kBlockN, kUnrollK}, bits(AlgoDataType::FLOAT32),
                param::MatrixMul::Format::DEFAULT, 4};
    }
};

class MatrixMulImpl::AlgoGemv final : public AlgoBase {
public:
    AlgorithmAttribute attribute() const override {
        return AlgorithmAttribute::REPRODUCIBLE | AlgorithmAttribute::NAIVE;
    }
    const char* name() const override { return "FB_GEMV"; }
    uint32_t type() const override { return 2; }
    bool usable(const KernSizeParam& param) const override;
    bool preferred(const KernSizeParam& param) const override;
    size_t get_workspace(const KernSizeParam&) const override { return 0; }
    kern_t kernel(const KernSizeParam& param) const override;
    // Makes choose() return this algorithm at once when it is preferred, and get_all_algorithms()
    // list it ahead of the others.
    bool is_gemv_like() const override { return true; }
    MatmulDescription description() const override {
        return {PackMode::NO_PACK, {8, 16, 1}, 31, param::MatrixMul::Format::DEFAULT, 4};
    }
};

class MatrixMulImpl::AlgoNaive final : public AlgoBase {
public:
    AlgorithmAttribute attribute() const override {
        return AlgorithmAttribute::REPRODUCIBLE | AlgorithmAttribute::NAIVE;
    }
    const char* name() const override { return "FB_NAIVE"; }
    uint32_t type() const override { return 3; }
    bool usable(const KernSizeParam& param) const override;
    // Leaves this algorithm as a fallback: choose() takes it only if no other one was preferred or
    // filled the fallback slot earlier.
    bool preferred(const KernSizeParam&) const override { return false; }
    size_t get_workspace(const KernSizeParam& param) const override;
    kern_t kernel(const KernSizeParam& param) const override;
    MatmulDescription description() const override {
        return {PackMode::NO_PACK, {8, 16, 1}, 31, param::MatrixMul::Format::DEFAULT, 4};
    }
};

// The portable kernel of a plain (format DEFAULT) problem, or null when this
// build has none for its dtypes.
MatrixMulImpl::AlgoBase::kern_t naive_kernel_for(const MatrixMulKernelSizeArgs& param);

}  // namespace fallback
}  // namespace dnn
