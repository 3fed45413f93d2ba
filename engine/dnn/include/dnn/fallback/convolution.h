#pragma once
// The portable Convolution operator of the CPU handle. It computes nothing of
// its own: each convolution becomes a conv-bias problem without bias and runs
// a conv-bias algorithm through a thin wrapper. This header also holds the
// kernel-level contracts of the conv-bias family that the wrappers call (size
// and kernel parameters, the algorithm base, the conv-bias operator's
// algorithm list and category order).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "dnn/algorithm.h"
#include "dnn/basic_types.h"
#include "dnn/cpu_index_range.h"
#include "dnn/oprs/convolution.h"

namespace dnn {
namespace fallback {

// Why an algorithm is asked whether it is usable: 0 by the heuristic, 2 when
// all usable algorithms are listed.
enum class AlgoSelectionStrategy : uint32_t {
    HEURISTIC = 0,
    FAST_RUN = 1,
    FULL_RUN = 2,
};

// The data-type combinations an algorithm serves (bits: 1 float32, 2
// float16, 4 int8 to int32 / qint8, 8 quint8, 16 int8 to int16) and its
// category (3 holds the naive algorithms).
struct AlgoDataTypeCategory {
    uint32_t data_type = 0;
    uint32_t algo_category = 0;
};

// Per-call problem description. Compared byte for byte by the choice cache,
// so every byte is a named field (the reserved words fill what would be
// padding) and make_size_param starts from a zeroed record.
struct ConvKernSizeParam {
    uint32_t n, ih, iw, oh, ow;
    uint32_t reserved0;
    ConvFilterMeta filter_meta;
    DType src_type, filter_type, dst_type;
    ptrdiff_t inp_s[4], out_s[4];  // first four strides, in elements
    size_t nr_threads;
    const PreprocessedFilter* preprocessed_filter;
    param::ConvComputeMode compute_mode;
    uint32_t reserved1;
};
static_assert(sizeof(ConvKernSizeParam) ==
                      6 * 4 + sizeof(ConvFilterMeta) + 3 * sizeof(DType) + 8 * sizeof(ptrdiff_t) +
                              sizeof(size_t) + sizeof(void*) + 2 * 4,
              "ConvKernSizeParam has no padding");

struct ConvKernParam : ConvKernSizeParam {
    const void* src_ptr = nullptr;
    const void* filter_ptr = nullptr;
    void* dst_ptr = nullptr;
    Workspace workspace;
};

// One task of a kernel dispatch: the worker's thread id and the task's index
// on every axis of the kernel's range.
struct ConvKernIndex {
    size_t thread_id = 0;
    CpuIndexRange ndrange_id;
};

// ---- conv-bias family ----

enum class ConvBiasMode : uint32_t {
    NO_BIAS = 0,            // bias has ndim 0
    BROADCAST_CHANNEL = 1,  // dst's ndim, another shape
    FULL = 2,               // dst's shape
};

struct ConvBiasSizeParam : ConvKernSizeParam {
    DType bias_type;
    ConvBiasMode bias_mode;
    param::ConvNonlineMode nonlineMode;
    ptrdiff_t bias_batch_stride;  // elements
};
static_assert(sizeof(ConvBiasSizeParam) == sizeof(ConvKernSizeParam) + sizeof(DType) + 2 * 4 +
                                                   sizeof(ptrdiff_t),
              "ConvBiasSizeParam has no padding (the conv-bias choice cache compares bytes)");

struct ConvBiasKernParam : ConvBiasSizeParam {
    const void* src_ptr = nullptr;
    const void* filter_ptr = nullptr;
    const void* bias_ptr = nullptr;
    const void* z_ptr = nullptr;
    void* dst_ptr = nullptr;
    Workspace workspace;
};

using ConvBiasKern = std::function<void(const ConvBiasKernParam&, const ConvKernIndex&,
                                        const CpuIndexRange&)>;

struct ConvBiasKernRecord {
    ConvBiasKern kern;
    CpuIndexRange range;  // up to seven extents; no axes means one task
};

// Algorithm base of the conv-bias family.
class ConvBiasAlgoBase : public Algorithm {
public:
    using Algorithm::Algorithm;

    virtual bool usable(const ConvBiasSizeParam& param, AlgoSelectionStrategy kind) const = 0;
    virtual size_t get_workspace(const ConvBiasSizeParam& param) const = 0;
    virtual std::vector<ConvBiasKernRecord> dispatch_kerns(
            const ConvBiasSizeParam& param) const = 0;
    virtual std::vector<ConvBiasKernRecord> dispatch_preprocess_kerns(
            const ConvBiasSizeParam& param) const {
        (void)param;
        return {};
    }
    virtual std::vector<TensorLayout> deduce_preprocessed_filter_layout(
            const ConvBiasSizeParam& param) const {
        (void)param;
        return {};
    }
    virtual size_t get_preprocess_workspace(const ConvBiasSizeParam& param) const {
        (void)param;
        return 0;
    }
    virtual bool is_preferred(const ConvBiasSizeParam& param) const {
        (void)param;
        return false;
    }
    virtual AlgoDataTypeCategory get_algo_type() const = 0;
};

// What the portable convolution needs of the conv-bias operator it holds.
// The conv-bias operators of the kernel libraries implement it beside the
// ConvBias kind.
class ConvBiasAlgoSource {
public:
    // The algorithm list, in the operator's order.
    virtual std::vector<ConvBiasAlgoBase*> get_all_packed_algo() = 0;
    // Category numbers in the order the heuristic tries them.
    virtual std::vector<uint32_t> get_algo_category_order(
            const ConvBiasSizeParam& param) const = 0;

protected:
    ~ConvBiasAlgoSource() = default;
};

// ---- the convolution operator ----

class ConvolutionImpl : public Convolution, public MultiAlgoOpr<3> {
public:
    using ConvKern =
            std::function<void(const ConvKernParam&, const ConvKernIndex&, const CpuIndexRange&)>;
    struct ConvKernRecord {
        ConvKern kern;
        CpuIndexRange range;
    };

    // Algorithm base of the convolution family.
    class AlgoBase : public Algorithm {
    public:
        using Algorithm::Algorithm;

        virtual bool usable(const ConvKernSizeParam& param, AlgoSelectionStrategy kind) const = 0;
        virtual size_t get_workspace(const ConvKernSizeParam& param) const = 0;
        virtual std::vector<ConvKernRecord> dispatch_kern(const ConvKernSizeParam& param) const = 0;
        virtual std::vector<ConvKernRecord> dispatch_preprocess_kern(
                const ConvKernSizeParam& param) const = 0;
        virtual std::vector<TensorLayout> deduce_preprocessed_filter_layout(
                const ConvKernSizeParam& param) const = 0;
        virtual size_t get_preprocess_workspace(const ConvKernSizeParam& param) const = 0;
        virtual bool is_preferred(const ConvKernSizeParam& param) const = 0;
        virtual AlgoDataTypeCategory get_algo_type() const = 0;
    };

    class AlgoConvDefault;
    class AlgoFallback;
    class AlgoNaive;
    class AlgoPack;

    explicit ConvolutionImpl(Handle* handle);
    ~ConvolutionImpl() override;

    void exec(const TensorRef& src, const TensorRef& filter, const TensorRef& dst,
              const PreprocessedFilter* preprocessed_filter, const Workspace& workspace) override;
    void exec_preprocess(const TensorLayout& src_layout, const TensorRef& filter,
                         const TensorLayout& dst_layout, PreprocessedFilter* preprocessed_filter,
                         const Workspace& workspace) override;
    size_t get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& filter,
                                  const TensorLayout& dst,
                                  const PreprocessedFilter* preprocessed_filter) override;
    std::vector<TensorLayout> deduce_preprocessed_filter_layout(
            const TensorLayout& src, const TensorLayout& filter,
            const TensorLayout& dst) override;
    size_t get_preprocess_workspace_in_bytes(const TensorLayout& src, const TensorLayout& filter,
                                             const TensorLayout& dst) override;

    const char* get_algorithm_set_name() const override { return "F0"; }
    Algorithm* get_algorithm_from_desc(const AlgorithmId& desc) override;
    std::vector<Algorithm*> get_all_algorithms(const Layouts& layouts) override;
    Algorithm* get_algorithm_heuristic(const Layouts& layouts, size_t workspace_limit_in_bytes,
                                       AlgorithmAttribute positive,
                                       AlgorithmAttribute negative) override;

    // The set's list: the conv-bias wrappers in conv-bias order, then
    // FALLBACK_ALGO and NAIVE_ALGO.
    virtual const std::vector<AlgoBase*>& algo_list();
    virtual void exec_with_kerns(const ConvKernParam& param, AlgoBase* algo);
    virtual void exec_preprocess_with_kerns(const ConvKernParam& param, AlgoBase* algo);
    virtual std::vector<AlgoBase*> get_all_algorithms_with_size_param(
            const ConvKernSizeParam& param);
    virtual AlgoBase* get_algorithm_heuristic_with_size_param(const ConvKernSizeParam& param,
                                                              size_t workspace_limit_in_bytes,
                                                              AlgorithmAttribute positive,
                                                              AlgorithmAttribute negative);

    // Runs the forward layout check and describes the problem.
    ConvKernSizeParam make_size_param(const TensorLayout& src, const TensorLayout& filter,
                                      const TensorLayout& dst,
                                      const PreprocessedFilter* preprocessed_filter);

    // Reported when nothing of the set is usable; never run.
    static Algorithm* naive_default_algo();

    // The conv-bias problem that the wrappers hand to their algorithm: no
    // bias, identity nonlinearity, bias dtype from dst (QuantizedS32 with the
    // scale product for a quantized dst).
    static ConvBiasSizeParam make_conv_bias_size_param(const ConvKernSizeParam& param);

private:
    static AlgoPack& algo_pack();
    Algorithm* get_algorithm(const ConvKernSizeParam& param, size_t workspace_limit);
    // The chosen algorithm as a member of the set, or null for none and for
    // naive_default_algo.
    AlgoBase* get_runnable_algorithm(const ConvKernSizeParam& param, size_t workspace_limit);
    ConvKernParam make_kern_param(const TensorRef& src, const TensorRef& filter,
                                  const TensorRef& dst,
                                  const PreprocessedFilter* preprocessed_filter,
                                  const Workspace& workspace);
    void dispatch_kerns(const ConvKernParam& param, const std::vector<ConvKernRecord>& kerns);

    // One-entry choice cache; written without a lock (the operator is not
    // thread-safe).
    ConvKernSizeParam m_prev_selected_algo_sizep;
    Algorithm* m_prev_selected_algo = nullptr;
};

// Makes ConvolutionImpl the creator of Convolution on the CPU handle that
// creates operators. Called from the library's initialisation point, never
// from a static initialiser.
void register_convolution_creator();

}  // namespace fallback
}  // namespace dnn
