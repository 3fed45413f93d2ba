#pragma once
// Convolution-family graph operators. Convolution chooses its library
// algorithm by the node's execution policy when its workspace is inferred;
// with the graph option weight_preprocess a constant filter is
// preprocessed once for that algorithm and the result kept for every later
// run. ConvBias is made and infers its shape, but its algorithm selection
// is not built, so its workspace inference fails. The other classes of the
// family have no library operator in this system: their make fails.
#include <memory>
#include <vector>

#include "dnn/oprs/convolution.h"
#include "dnn/param/conv_like.h"
#include "graph/algo_selector.h"
#include "opr/blas.h"
#include "opr/dnn_frame.h"

namespace engine {
namespace opr {

// One-time preprocessing of a constant filter (input 1).
class WeightPreprocessMixin {
public:
    // Null while nothing was preprocessed.
    const dnn::PreprocessedFilter* preprocessed_filter() const { return m_preprocessed_filter.get(); }
    // How often the library's preprocessing ran.
    size_t nr_preprocess_runs() const { return m_nr_runs; }

protected:
    virtual ~WeightPreprocessMixin() = default;

    // Graph option set, filter persistent and constant.
    bool can_preprocess_filter(const OperatorNodeBase& opr) const;
    // Decided on the graph's thread when the workspace is inferred (which
    // precedes every execution); the workers only read the answer.
    bool decide_preprocess(const OperatorNodeBase& opr) {
        return m_applies = can_preprocess_filter(opr);
    }
    // At the start of every execution: prepares on the first, then checks
    // that the layouts stayed the same.
    void update_preprocessed_filter(OperatorNodeBase& opr);
    // The compiled function gets a share of the result. The node keeps
    // one: a function that runs the nodes again (a dropped recording)
    // must still compare against what was prepared, not prepare anew
    // from a filter whose memory may already be freed.
    void record_preprocessed_filter(ExecDependencyArray& deps);
    // Adds MEMORY_NO_NEED to var when this node is its only reader.
    static void release_unprocessed(VarNode* var);

    virtual std::vector<dnn::TensorLayout> deduce_preprocessed_filter_layout() = 0;
    virtual void run_weight_preprocess() = 0;

    std::shared_ptr<dnn::PreprocessedFilter> m_preprocessed_filter;
    std::vector<DeviceTensor> m_filter_storage;

private:
    bool m_applies = false;
    size_t m_nr_runs = 0;
};

class Convolution final : public LibraryBackedOpr<dnn::Convolution>,
                          public WeightPreprocessMixin,
                          public ExecutionPolicyState {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = dnn::param::Convolution;
    Convolution(VarNode* src, VarNode* filter, const Param& param,
                const GraphExecutionPolicy& policy, const OprPlacementConfig& config);
    static VarNode* make(VarNode* src, VarNode* filter, const Param& param = {},
                         const GraphExecutionPolicy& policy = {},
                         const OprPlacementConfig& config = {});
    const Param& param() const { return m_param; }

private:
    std::unique_ptr<dnn::Convolution> create_kernel_opr() override;
    void assign_output_dtypes() override;
    void assign_output_formats() override;
    void get_output_var_shape(const std::vector<dnn::TensorShape>& inp,
                              std::vector<dnn::TensorShape>& out) override;
    size_t get_workspace_size(const dnn::TensorShapeArray& inp,
                              const dnn::TensorShapeArray& out) override;
    void execute_kernel() override;
    void record_execute_deps(ExecDependencyArray& deps) override;
    std::vector<dnn::TensorLayout> deduce_preprocessed_filter_layout() override;
    void run_weight_preprocess() override;

    Param m_param;
};

class ConvBias final : public LibraryBackedOpr<dnn::ConvBias>,
                       public WeightPreprocessMixin,
                       public ExecutionPolicyState {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = dnn::param::ConvBias;
    // inputs: src, filter, then optionally bias and z (z only with bias).
    ConvBias(const VarNodeArray& inputs, const Param& param, const GraphExecutionPolicy& policy,
             const OprPlacementConfig& config);
    static VarNode* make(VarNode* src, VarNode* filter, const Param& param = {},
                         const GraphExecutionPolicy& policy = {},
                         const OprPlacementConfig& config = {});
    static VarNode* make(VarNode* src, VarNode* filter, VarNode* bias, const Param& param,
                         const GraphExecutionPolicy& policy = {},
                         const OprPlacementConfig& config = {});
    static VarNode* make(VarNode* src, VarNode* filter, VarNode* bias, VarNode* z,
                         const Param& param, const GraphExecutionPolicy& policy = {},
                         const OprPlacementConfig& config = {});
    const Param& param() const { return m_param; }

private:
    std::unique_ptr<dnn::ConvBias> create_kernel_opr() override;
    void assign_output_dtypes() override;
    void assign_output_formats() override;
    void get_output_var_shape(const std::vector<dnn::TensorShape>& inp,
                              std::vector<dnn::TensorShape>& out) override;
    size_t get_workspace_size(const dnn::TensorShapeArray& inp,
                              const dnn::TensorShapeArray& out) override;
    void execute_kernel() override;
    void record_execute_deps(ExecDependencyArray& deps) override;
    std::vector<dnn::TensorLayout> deduce_preprocessed_filter_layout() override;
    void run_weight_preprocess() override;

    Param m_param;
};

// The rest of the family. Every make fails in this system (the library
// operator is not built); the checks the classes run before insertion come
// first. A null src of the backward-data forms means none.
namespace conv_unbuilt {
VarNode* conv_bwd_data(VarNode* filter, VarNode* diff, VarNode* src,
                       const dnn::param::Convolution& param,
                       const GraphExecutionPolicy& policy = {},
                       const OprPlacementConfig& config = {});
VarNode* conv_bwd_filter(VarNode* src, VarNode* diff, VarNode* filter,
                         const dnn::param::Convolution& param,
                         const GraphExecutionPolicy& policy = {},
                         const OprPlacementConfig& config = {});
VarNode* conv3d(VarNode* src, VarNode* filter, const dnn::param::Convolution3D& param,
                const GraphExecutionPolicy& policy = {}, const OprPlacementConfig& config = {});
VarNode* conv3d_bwd_data(VarNode* filter, VarNode* diff, VarNode* src,
                         const dnn::param::Convolution3D& param,
                         const GraphExecutionPolicy& policy = {},
                         const OprPlacementConfig& config = {});
VarNode* conv3d_bwd_filter(VarNode* src, VarNode* diff, VarNode* filter,
                           const dnn::param::Convolution3D& param,
                           const GraphExecutionPolicy& policy = {},
                           const OprPlacementConfig& config = {});
VarNode* mask_conv(VarNode* src, VarNode* filter, VarNode* mask,
                   const dnn::param::Convolution& param, const OprPlacementConfig& config = {});
VarNode* mask_propagate(VarNode* src, const dnn::param::MaskPropagate& param,
                        const OprPlacementConfig& config = {});
VarNode* local_share(VarNode* src, VarNode* filter, const dnn::param::LocalShare& param,
                     const GraphExecutionPolicy& policy = {},
                     const OprPlacementConfig& config = {});
VarNode* local_share_bwd_data(VarNode* filter, VarNode* diff, VarNode* src,
                              const dnn::param::LocalShare& param,
                              const GraphExecutionPolicy& policy = {},
                              const OprPlacementConfig& config = {});
VarNode* local_share_bwd_filter(VarNode* src, VarNode* diff, VarNode* filter,
                                const dnn::param::LocalShare& param,
                                const GraphExecutionPolicy& policy = {},
                                const OprPlacementConfig& config = {});
// Fails "input should be float32, got %s, %s, %s, %s" for another dtype.
VarNode* deformable_conv(VarNode* src, VarNode* filter, VarNode* offset, VarNode* mask,
                         const dnn::param::Convolution& param,
                         const GraphExecutionPolicy& policy = {},
                         const OprPlacementConfig& config = {});
VarNodeArray deformable_conv_bwd_data(VarNode* src, VarNode* filter, VarNode* offset,
                                      VarNode* mask, VarNode* diff,
                                      const dnn::param::Convolution& param,
                                      const GraphExecutionPolicy& policy = {},
                                      const OprPlacementConfig& config = {});
VarNode* deformable_conv_bwd_filter(VarNode* src, VarNode* filter, VarNode* offset,
                                    VarNode* mask, VarNode* diff,
                                    const dnn::param::Convolution& param,
                                    const GraphExecutionPolicy& policy = {},
                                    const OprPlacementConfig& config = {});
// bias and z may be null (z only with bias).
VarNode* batch_conv_bias(VarNode* src, VarNode* filter, VarNode* bias, VarNode* z,
                         const dnn::param::BatchConvBias& param,
                         const GraphExecutionPolicy& policy = {},
                         const OprPlacementConfig& config = {});
}  // namespace conv_unbuilt

}  // namespace opr
}  // namespace engine
