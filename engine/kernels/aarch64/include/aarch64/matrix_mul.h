#pragma once
// The AArch64 level of the matrix multiply: its set of 21 algorithms ahead
// of the NEON and portable ones. AARCH64_F32K8X12X1, the NEON float32
// small-M algorithm and AARCH64_INT8X8X16_K4X4X16 have kernels in this
// build; the others keep their identity and specified tests but are never
// usable.
#include "arm_common/matrix_mul.h"

namespace dnn {
namespace aarch64 {

class MatrixMulImpl : public arm_common::MatrixMulImpl {
public:
    class AlgoF32K8x12x1;
    class AlgoInt8x8x16K4x4x16;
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

// Int8 x Int8 -> Int16 in 16-bit wrapping arithmetic on 4 x 4 tiles over K
// blocks of 16; the packers of the int8 im2col convolution (swapped for
// transposed operands).
class MatrixMulImpl::AlgoInt8x8x16K4x4x16 final : public fallback::MatrixMulImpl::AlgoBase {
public:
    AlgoInt8x8x16K4x4x16() : AlgoBase(HandleType::AARCH64) {}
    AlgorithmAttribute attribute() const override { return AlgorithmAttribute::REPRODUCIBLE; }
    const char* name() const override { return "AARCH64_INT8X8X16_K4X4X16"; }
    uint32_t type() const override { return 0x1000d; }
    // Int8, Int8 -> Int16 only: the kernel does not compute the quantized
    // dtypes that the specified test also admits.
    bool usable(const KernSizeParam& param) const override;
    // The packing layout's total: the kernel packs both operands itself.
    size_t get_workspace(const KernSizeParam& param) const override;
    kern_t kernel(const KernSizeParam& param) const override;
    kern_naked_t packed_kernel(const KernSizeParam& param) const override;
    PackMode packmode() const override { return PackMode::DEFAULT; }
    void pack_a(const KernParam& param, void* out, size_t index, size_t size) const override;
    void pack_b(const KernParam& param, void* out, size_t start, size_t end) const override;
    // Two chunks: packed A, packed B.
    WorkspaceLayout packed_workspace_layout(const KernSizeParam& param) const override;
    fallback::MatrixMulInnerBlockSize inner_block_size() const override { return {4, 4, 16}; }
    MatmulDescription description() const override {
        return {PackMode::DEFAULT, {4, 4, 16}, 16, param::MatrixMul::Format::DEFAULT, 1};
    }
};

// Makes the AArch64 matrix multiply the creator of MatrixMul.
void register_matrix_mul_creator();

}  // namespace aarch64
}  // namespace dnn
