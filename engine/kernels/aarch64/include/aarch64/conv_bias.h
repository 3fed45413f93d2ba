#pragma once
// The AArch64 level of conv-bias: the float32 stride-2 direct convolution
// and the two quantized im2col algorithms ahead of the NEON list. S8MATMUL
// runs on the int8 GEMM kernels; the quint8 kernels are not built, so
// QU8MATMUL keeps its usable test (`shape_usable`) and workspace layout but
// answers usable false.
#include "arm_common/conv_bias.h"
#include "dnn/workspace_layout.h"

namespace dnn {
namespace aarch64 {

void f32_stride2_conv_2x2(const float* src, const float* filter, float* dst, size_t IH2,
                          size_t IW2, size_t OH, size_t OW, size_t IC);
void f32_stride2_conv_3x3(const float* src, const float* filter, float* dst, size_t IH2,
                          size_t IW2, size_t OH, size_t OW, size_t IC);
void f32_stride2_conv_5x5(const float* src, const float* filter, float* dst, size_t IH2,
                          size_t IW2, size_t OH, size_t OW, size_t IC);
void f32_stride2_conv_7x7(const float* src, const float* filter, float* dst, size_t IH2,
                          size_t IW2, size_t OH, size_t OW, size_t IC);

class ConvBiasImpl : public arm_common::ConvBiasImpl {
public:
    class AlgoArmv8F32DirectStride2;
    class AlgoIm2colGemm;
    class AlgorithmSet;

    explicit ConvBiasImpl(Handle* handle) : arm_common::ConvBiasImpl(handle) {}

    const char* get_algorithm_set_name() const override { return "AARCH64"; }
    AlgoSet list_algorithms() const override;
    static Algorithm* find_algorithm_by_id(const AlgorithmId& desc);
    // QU8MATMUL, S8MATMUL, ARMV8F32STRD2.
    static const AlgoSet& aarch64_algorithms();

protected:
    Algorithm* find_algorithm_of_level(const AlgorithmId& desc) override;
};

class ConvBiasImpl::AlgoArmv8F32DirectStride2 final : public fallback::ConvBiasAlgoBase {
public:
    AlgoArmv8F32DirectStride2() : ConvBiasAlgoBase(HandleType::AARCH64) {}
    AlgorithmAttribute attribute() const override { return AlgorithmAttribute::REPRODUCIBLE; }
    const char* name() const override { return "ARMV8F32STRD2"; }
    uint32_t type() const override { return 300; }
    bool usable(const fallback::ConvBiasSizeParam& param,
                fallback::AlgoSelectionStrategy) const override;
    size_t get_workspace(const fallback::ConvBiasSizeParam& param) const override;
    std::vector<fallback::ConvBiasKernRecord> dispatch_kerns(
            const fallback::ConvBiasSizeParam& param) const override;
    fallback::AlgoDataTypeCategory get_algo_type() const override { return {1, 0}; }
};

// S8MATMUL (QuantizedS8) and QU8MATMUL (Quantized8Asymm).
class ConvBiasImpl::AlgoIm2colGemm final : public fallback::ConvBiasAlgoBase {
public:
    explicit AlgoIm2colGemm(bool quint8) : ConvBiasAlgoBase(HandleType::AARCH64), m_qu8(quint8) {}
    AlgorithmAttribute attribute() const override { return AlgorithmAttribute::REPRODUCIBLE; }
    const char* name() const override { return m_qu8 ? "QU8MATMUL" : "S8MATMUL"; }
    uint32_t type() const override { return m_qu8 ? 302 : 301; }
    // shape_usable, a bias the kernels can read (QuantizedS32, or none) and
    // K * 128^2 within int32.
    bool usable(const fallback::ConvBiasSizeParam& param,
                fallback::AlgoSelectionStrategy) const override;
    size_t get_workspace(const fallback::ConvBiasSizeParam& param) const override;
    std::vector<fallback::ConvBiasKernRecord> dispatch_kerns(
            const fallback::ConvBiasSizeParam& param) const override;
    bool is_preferred(const fallback::ConvBiasSizeParam& param) const override;
    fallback::AlgoDataTypeCategory get_algo_type() const override { return {m_qu8 ? 8u : 4u, 1}; }

    bool shape_usable(const fallback::ConvBiasSizeParam& param) const;
    // Padded source, im2col matrix, GEMM workspace (packed A, packed B,
    // tile buffer), for the kernel family the dot-product flag selects.
    WorkspaceLayout get_workspace_layout(const fallback::ConvBiasSizeParam& param) const;
    WorkspaceLayout get_workspace_layout(const fallback::ConvBiasSizeParam& param,
                                         bool dot) const;
    // Every batch image of the group of range index 0.
    void run_group(const fallback::ConvBiasKernParam& args,
                   const fallback::ConvKernIndex& index) const;

private:
    bool m_qu8;
};

// Makes the AArch64 conv-bias the creator of ConvBias.
void register_conv_bias_creator();

}  // namespace aarch64
}  // namespace dnn
