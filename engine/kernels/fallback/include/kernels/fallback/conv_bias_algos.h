#pragma once
// The portable conv-bias algorithms: FALLBACK_NAIVE, CONV1x1_GEMV, and
// IM2COLMATMUL and CONV1x1 over a packing matrix-multiply algorithm.
#include <cstddef>
#include <string>
#include <vector>

#include "dnn/workspace_layout.h"
#include "kernels/fallback/conv_bias.h"
#include "kernels/fallback/matrix_mul.h"

namespace dnn {
namespace fallback {

// The last algorithm of the pack: a direct loop over every output, the one
// that computes what no other algorithm takes (dilation, odd strides).
// Float32 NCHW only; one task per output plane, no workspace.
class ConvBiasImpl::AlgoNaive final : public AlgoBase {
public:
    AlgoNaive() : AlgoBase(HandleType::FALLBACK) {}
    AlgorithmAttribute attribute() const override {
        return AlgorithmAttribute::REPRODUCIBLE | AlgorithmAttribute::NAIVE;
    }
    const char* name() const override { return "FALLBACK_NAIVE"; }
    uint32_t type() const override { return 1; }
    bool usable(const ConvBiasSizeParam& param, AlgoSelectionStrategy) const override;
    size_t get_workspace(const ConvBiasSizeParam&) const override { return 0; }
    std::vector<ConvBiasKernRecord> dispatch_kerns(const ConvBiasSizeParam& param) const override;
    AlgoDataTypeCategory get_algo_type() const override {
        return {31, static_cast<uint32_t>(ConvAlgoCategory::NAIVE)};
    }
};

// A 1 x 1 convolution with a 1 x 1 output: a matrix-vector product per group.
class ConvBiasImpl::AlgoConv1x1Gemv final : public AlgoBase {
public:
    AlgoConv1x1Gemv() : AlgoBase(HandleType::FALLBACK) {}
    AlgorithmAttribute attribute() const override { return AlgorithmAttribute::REPRODUCIBLE; }
    const char* name() const override { return "CONV1x1_GEMV"; }
    uint32_t type() const override { return 7; }
    bool usable(const ConvBiasSizeParam& param, AlgoSelectionStrategy) const override;
    size_t get_workspace(const ConvBiasSizeParam& param) const override;
    std::vector<ConvBiasKernRecord> dispatch_kerns(const ConvBiasSizeParam& param) const override;
    bool is_preferred(const ConvBiasSizeParam& param) const override;
    AlgoDataTypeCategory get_algo_type() const override {
        return {31, static_cast<uint32_t>(ConvAlgoCategory::IM2COL)};
    }

    // Output channels per kernel call: ceil(ocpg / threads) rounded up to 16.
    static size_t block_size(const ConvBiasSizeParam& param);
};

// Pack size of a filter format: 4 for NCHW4, NCHW44 and NCHW44_DOT, 8 for
// NCHW88, else 1.
size_t format_pack_size(param::ConvFormat format);

class ConvBiasImpl::AlgoIm2colMatmul final : public AlgoBase {
public:
    struct Tiles {
        size_t oc = 0;   // output channels per tile (m_t)
        size_t ohw = 0;  // output positions per tile (n_t)
    };

    AlgoIm2colMatmul(MatrixMulImpl::AlgoBase* matmul, size_t block_size);

    AlgorithmAttribute attribute() const override { return m_matmul->attribute(); }
    const char* name() const override { return m_name.c_str(); }
    // The block size's eight bytes, least significant first.
    std::string param() const override;
    uint32_t type() const override { return 8; }
    bool usable(const ConvBiasSizeParam& param, AlgoSelectionStrategy) const override;
    size_t get_workspace(const ConvBiasSizeParam& param) const override;
    std::vector<ConvBiasKernRecord> dispatch_kerns(const ConvBiasSizeParam& param) const override;
    std::vector<ConvBiasKernRecord> dispatch_preprocess_kerns(
            const ConvBiasSizeParam& param) const override;
    std::vector<TensorLayout> deduce_preprocessed_filter_layout(
            const ConvBiasSizeParam& param) const override;
    bool is_preferred(const ConvBiasSizeParam& param) const override;
    AlgoDataTypeCategory get_algo_type() const override;

    MatrixMulImpl::AlgoBase* matmul() const { return m_matmul; }
    size_t block_size() const { return m_block_size; }
    Tiles tiles(const ConvBiasSizeParam& param) const;
    // Padded input, packed filter, per-thread buffers.
    WorkspaceLayout main_layout(const ConvBiasSizeParam& param) const;
    // Packed B, unfolded matrix and product, bias tile.
    WorkspaceLayout thread_layout(const ConvBiasSizeParam& param) const;
    // The matrix-multiply size args for M rows and N output positions.
    MatrixMulKernelSizeArgs matmul_args(const ConvBiasSizeParam& param, size_t M, size_t N) const;
    // Number of strategies in the process-wide cache.
    static size_t nr_cached_strategies();

private:
    MatrixMulImpl::AlgoBase* m_matmul;
    std::string m_name;
    size_t m_block_size;
};

class ConvBiasImpl::AlgoConv1x1Matmul final : public AlgoBase {
public:
    AlgoConv1x1Matmul(MatrixMulImpl::AlgoBase* matmul, size_t block_size);

    AlgorithmAttribute attribute() const override { return m_matmul->attribute(); }
    const char* name() const override { return m_name.c_str(); }
    std::string param() const override;
    uint32_t type() const override { return 6; }
    bool usable(const ConvBiasSizeParam& param, AlgoSelectionStrategy) const override;
    size_t get_workspace(const ConvBiasSizeParam& param) const override;
    std::vector<ConvBiasKernRecord> dispatch_kerns(const ConvBiasSizeParam& param) const override;
    std::vector<ConvBiasKernRecord> dispatch_preprocess_kerns(
            const ConvBiasSizeParam& param) const override;
    std::vector<TensorLayout> deduce_preprocessed_filter_layout(
            const ConvBiasSizeParam& param) const override;
    bool is_preferred(const ConvBiasSizeParam& param) const override;
    AlgoDataTypeCategory get_algo_type() const override;

    MatrixMulImpl::AlgoBase* matmul() const { return m_matmul; }
    size_t block_size() const { return m_block_size; }
    // Output channels per tile.
    size_t tile_size(const ConvBiasSizeParam& param) const;
    size_t nr_tiles(const ConvBiasSizeParam& param) const;
    // Packed filter, packed source, per-thread buffers.
    WorkspaceLayout main_layout(const ConvBiasSizeParam& param) const;
    // Product buffer, 8-bit output tile.
    WorkspaceLayout thread_layout(const ConvBiasSizeParam& param) const;
    MatrixMulKernelSizeArgs matmul_args(const ConvBiasSizeParam& param, size_t M) const;
    static size_t nr_cached_strategies();

private:
    std::vector<ConvBiasKernRecord> kernels(const ConvBiasSizeParam& param, bool preprocess) const;

    MatrixMulImpl::AlgoBase* m_matmul;
    std::string m_name;
    size_t m_block_size;
};

}  // namespace fallback
}  // namespace dnn
