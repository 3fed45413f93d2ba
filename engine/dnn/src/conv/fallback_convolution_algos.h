/*
 * Declares the algorithms that the convolution operator chooses between. A wrapper answers
 * usability, workspace and preference by passing the problem to one conv-bias algorithm, and turns
 * its kernels into convolution kernels. The other two share a base that answers the size queries
 * with nothing and throws when kernels are requested, so they can be listed and selected but not
 * run. Selection first matches get_algo_type, then asks usable and get_workspace, and finally
 * dispatch_kern.
 */
#pragma once
// The algorithms of the portable convolution's set.
#include <string>
#include <vector>

#include "dnn/fallback/convolution.h"

namespace dnn {
namespace fallback {

// Runs one conv-bias algorithm for a convolution: same problem, no bias.
class ConvolutionImpl::AlgoConvDefault final : public AlgoBase {
public:
    // The pointer must not be null; the constructor asserts it and then reads the name through it.
    explicit AlgoConvDefault(ConvBiasAlgoBase* algorithm);

    AlgorithmAttribute attribute() const override { return m_algorithm->attribute(); }
    const char* name() const override { return m_name.c_str(); }
    // The three concrete algorithms return different values here, 3, 1 and 2.
    uint32_t type() const override { return 3; }

    bool usable(const ConvKernSizeParam& param, AlgoSelectionStrategy kind) const override;
    size_t get_workspace(const ConvKernSizeParam& param) const override;
    std::vector<ConvKernRecord> dispatch_kern(const ConvKernSizeParam& param) const override;
    std::vector<ConvKernRecord> dispatch_preprocess_kern(
            const ConvKernSizeParam& param) const override;
    std::vector<TensorLayout> deduce_preprocessed_filter_layout(
            const ConvKernSizeParam& param) const override;
    size_t get_preprocess_workspace(const ConvKernSizeParam& param) const override;
    bool is_preferred(const ConvKernSizeParam& param) const override;
    // Taken from the inner algorithm, so a wrapper competes in the same category and for the same
    // data types as what it wraps.
    AlgoDataTypeCategory get_algo_type() const override { return m_algorithm->get_algo_type(); }

    ConvBiasAlgoBase* inner() const { return m_algorithm; }

private:
    // Not owned. It comes from the conv-bias operator's algorithm list and has to stay valid for
    // the wrapper's lifetime.
    ConvBiasAlgoBase* m_algorithm;
    std::string m_name;
};

// Base of the two algorithms whose kernels are not built in this system.
class UnbuiltConvAlgo : public ConvolutionImpl::AlgoBase {
public:
    UnbuiltConvAlgo() : AlgoBase(HandleType::FALLBACK) {}

    AlgorithmAttribute attribute() const override { return AlgorithmAttribute::REPRODUCIBLE; }
    // Zero passes any workspace limit, so the limit does not exclude these algorithms from the
    // heuristic.
    size_t get_workspace(const ConvKernSizeParam&) const override { return 0; }
    std::vector<ConvolutionImpl::ConvKernRecord> dispatch_kern(
            const ConvKernSizeParam& param) const override;
    std::vector<ConvolutionImpl::ConvKernRecord> dispatch_preprocess_kern(
            const ConvKernSizeParam& param) const override;
    std::vector<TensorLayout> deduce_preprocessed_filter_layout(
            const ConvKernSizeParam&) const override {
        return {};
    }
    size_t get_preprocess_workspace(const ConvKernSizeParam&) const override { return 0; }
    // Within a category, a preferred wrapper wins over these even if it came later in the list.
    bool is_preferred(const ConvKernSizeParam&) const override { return false; }
};

class ConvolutionImpl::AlgoFallback final : public UnbuiltConvAlgo {
public:
    const char* name() const override { return "FALLBACK_ALGO"; }
    uint32_t type() const override { return 1; }
    bool usable(const ConvKernSizeParam& param, AlgoSelectionStrategy kind) const override;
    // Data-type mask 1 is the Float32 bit, in line with usable, which accepts Float32 alone.
    AlgoDataTypeCategory get_algo_type() const override { return {1, 3}; }
};

class ConvolutionImpl::AlgoNaive final : public UnbuiltConvAlgo {
public:
    const char* name() const override { return "NAIVE_ALGO"; }
    uint32_t type() const override { return 2; }
    bool usable(const ConvKernSizeParam& param, AlgoSelectionStrategy kind) const override;
    // Overrides the base to check the dtypes before reporting the unbuilt kernels.
    std::vector<ConvKernRecord> dispatch_kern(const ConvKernSizeParam& param) const override;
    // 0x1c is 16 + 8 + 4: Int8 into Int16, Quantized8Asymm, and the remaining Int8 and QuantizedS8
    // problems.
    AlgoDataTypeCategory get_algo_type() const override { return {0x1c, 3}; }
};

}  // namespace fallback
}  // namespace dnn
