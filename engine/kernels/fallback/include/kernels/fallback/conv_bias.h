#pragma once
// The portable conv-bias operator of the CPU handle: the frame on which every
// CPU level's conv-bias algorithms stand. It turns the layouts into one size
// record, chooses an algorithm (policy, cached choice or heuristic across the
// categories) and runs the algorithm's kernels as multi-index tasks on the
// handle's dispatcher.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "dnn/algorithm.h"
#include "dnn/fallback/convolution.h"
#include "dnn/oprs/convolution.h"

namespace dnn {
namespace fallback {

// The conv-bias records are the family's contracts of dnn/fallback/convolution.h.
using ConvBiasKernelSizeArgs = ConvBiasSizeParam;
using ConvBiasKernelArgs = ConvBiasKernParam;
using ConvBiasKernelIndex = ConvKernIndex;
using ConvBiasKernel = ConvBiasKernRecord;
using BiasMode = ConvBiasMode;

enum class ConvAlgoCategory : uint32_t { DIRECT = 0, IM2COL = 1, WINOGRAD = 2, NAIVE = 3 };

// Nonlinearity values of the conv-bias record.
enum class ConvNonline : uint32_t { IDENTITY = 0, RELU = 1, SIGMOID = 2, H_SWISH = 3 };
inline uint32_t nonline_of(const ConvBiasSizeParam& p) {
    return static_cast<uint32_t>(p.nonlineMode);
}

// Data pointers of the tensors of a kernel call, in bytes of their dtypes
// (sub-byte dtypes fail the dtype size check).
const void* conv_src_ptr(const ConvBiasKernParam& p, size_t batch, size_t group_pack,
                         size_t channel_pack = 0, size_t group_pack_size = 1,
                         size_t channel_pack_size = 1);
void* conv_dst_ptr(const ConvBiasKernParam& p, size_t batch, size_t group_pack,
                   size_t channel_pack = 0, size_t group_pack_size = 1,
                   size_t channel_pack_size = 1);
// The filter of group pack group_pack; checks the packed-format shape rules.
const void* conv_filter_ptr(const ConvBiasKernParam& p, size_t group_pack,
                            size_t pack_group_size = 1);

class ConvBiasImpl : public ConvBias, public MultiAlgoOpr<5>, public ConvBiasAlgoSource {
public:
    using AlgoBase = ConvBiasAlgoBase;
    using AlgoSet = std::vector<AlgoBase*>;

    class AlgoNaive;
    class AlgoConv1x1Gemv;
    class AlgoIm2colMatmul;
    class AlgoConv1x1Matmul;
    class AlgorithmSet;

    explicit ConvBiasImpl(Handle* handle);
    ~ConvBiasImpl() override;

    bool is_thread_safe() const override { return true; }

    void exec(const TensorRef& src, const TensorRef& filter, const TensorRef& bias,
              const TensorRef& z, const TensorRef& dst,
              const PreprocessedFilter* preprocessed_filter, const Workspace& workspace) override;
    // Fills preprocessed_filter from filter (and bias); src and dst are
    // layouts only.
    void exec_preprocess(const TensorLayout& src_layout, const TensorRef& filter,
                         const TensorRef& bias, const TensorLayout& z_layout,
                         const TensorLayout& dst_layout, PreprocessedFilter* preprocessed_filter,
                         const Workspace& workspace);
    size_t get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& filter,
                                  const TensorLayout& bias, const TensorLayout& z,
                                  const TensorLayout& dst,
                                  const PreprocessedFilter* preprocessed_filter) override;
    size_t get_preprocess_workspace_in_bytes(const TensorLayout& src, const TensorLayout& filter,
                                             const TensorLayout& bias, const TensorLayout& z,
                                             const TensorLayout& dst);
    std::vector<TensorLayout> deduce_preprocessed_filter_layout(const TensorLayout& src,
                                                                const TensorLayout& filter,
                                                                const TensorLayout& bias,
                                                                const TensorLayout& z,
                                                                const TensorLayout& dst);

    // The algorithm-provider interface. Layouts: src, filter, bias, z, dst.
    const char* get_algorithm_set_name() const override { return "FALLBACK"; }
    Algorithm* get_algorithm_from_desc(const AlgorithmId& desc) override;
    // Usable ones, preferred first; the reference algorithm when none is.
    std::vector<Algorithm*> get_all_algorithms(const Layouts& layouts) override;
    // The reference algorithm when nothing qualifies.
    Algorithm* get_algorithm_heuristic(const Layouts& layouts, size_t workspace_limit_in_bytes,
                                       AlgorithmAttribute positive,
                                       AlgorithmAttribute negative) override;

    // For the portable convolution.
    std::vector<ConvBiasAlgoBase*> get_all_packed_algo() override { return list_algorithms(); }
    std::vector<uint32_t> get_algo_category_order(const ConvBiasSizeParam& param) const override;

    // Every algorithm of this level and the levels above, in choice order.
    virtual AlgoSet list_algorithms() const;
    // The categories the heuristic walks, in order.
    virtual std::vector<ConvAlgoCategory> algo_category_order(const ConvBiasSizeParam& param) const;
    virtual bool prefers_quantized_matmul(const ConvBiasSizeParam& param) const {
        (void)param;
        return false;
    }
    virtual void run_kernels(const ConvBiasKernParam& args, AlgoBase* algo);
    virtual void run_preprocess_kernels(const ConvBiasKernParam& args, AlgoBase* algo);
    // Usable (LISTING) ones, preferred first.
    virtual AlgoSet list_usable_algorithms(const ConvBiasSizeParam& param);
    // Null when nothing qualifies.
    virtual AlgoBase* choose_algorithm_for(const ConvBiasSizeParam& param,
                                           size_t workspace_limit, AlgorithmAttribute positive,
                                           AlgorithmAttribute negative);

    ConvBiasSizeParam make_kernel_size_args(const TensorLayout& src, const TensorLayout& filter,
                                            const TensorLayout& bias, const TensorLayout& dst,
                                            const PreprocessedFilter* preprocessed_filter);

    // The reference level's "DEFAULT": reported, never run in this build.
    static Algorithm* reference_algo();
    // What the reference computation would need.
    static size_t reference_workspace(const TensorLayout& src, const TensorLayout& filter,
                                      const TensorLayout& bias, const TensorLayout& z,
                                      const TensorLayout& dst);
    // This level's all-algorithms list (built on first use).
    static const AlgoSet& portable_algorithms();

protected:
    // Descriptors of handle types 3 and 5 belong to the levels above.
    virtual Algorithm* find_algorithm_of_level(const AlgorithmId& desc);

private:
    // The policy's algorithm, else the cached or a new automatic choice.
    Algorithm* resolve(const ConvBiasSizeParam& param, size_t workspace_limit);
    ConvBiasKernParam make_kernel_args(const TensorRef& src, const TensorRef& filter,
                                       const TensorRef& bias, const TensorRef& dst,
                                       const PreprocessedFilter* preprocessed_filter,
                                       const Workspace& workspace);
    void dispatch(const ConvBiasKernParam& args, const std::vector<ConvBiasKernRecord>& kerns);

    // Guards the choice cache: the operator is used from several threads.
    std::mutex m_cache_mutex;
    ConvBiasSizeParam m_cached_args;
    Algorithm* m_cached_algo = nullptr;
};

// Makes ConvBiasImpl the creator of ConvBias on the CPU handle.
void register_conv_bias_creator();

// The float32 nonlinearity of a conv-bias post step (0 identity, 1 relu,
// 2 sigmoid, 3 h-swish); one definition, so every level rounds alike.
float f32_nonline(uint32_t mode, float x);

}  // namespace fallback
}  // namespace dnn
