#pragma once
// Indexing by integer tensors: one-hot gather and scatter along an axis,
// gather through a coordinate map, and vector or mesh indexing on several
// axes after the slices of an index descriptor. Only IndexingOneHot has a
// library operator here; the one-hot and remap kinds without one fail while
// they are inserted, the multi-axis kinds when a case needs their library
// operator (any index var), and their output shapes stay inferable.
#include <cstdint>
#include <memory>
#include <vector>

#include "dnn/oprs/indexing.h"
#include "opr/dnn_frame.h"
#include "opr/internal/index_desc.h"
#include "opr/internal/unprovided_kernel.h"

namespace engine {
namespace opr {

/* ---------------- one-hot and remap ---------------- */

class IndexingOneHot final : public LibraryBackedOpr<dnn::IndexingOneHot> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = dnn::param::AxisIndex;
    IndexingOneHot(VarNode* src, VarNode* index, const Param& param,
                   const OprPlacementConfig& config);
    // An index of another dtype is converted to Int32, with a warning.
    static VarNode* make(VarNode* src, VarNode* index, const Param& param,
                         const OprPlacementConfig& config = OprPlacementConfig());
    const Param& param() const { return m_param; }

private:
    std::unique_ptr<dnn::IndexingOneHot> create_kernel_opr() override;
    void get_output_var_shape(const std::vector<TensorShape>& inp,
                              std::vector<TensorShape>& out) override;
    size_t get_workspace_size(const dnn::TensorShapeArray& inp,
                              const dnn::TensorShapeArray& out) override;
    void execute_kernel() override;
    Param m_param;
};

class IndexingSetOneHot final : public LibraryBackedOpr<UnprovidedKernel> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = dnn::param::AxisIndex;
    IndexingSetOneHot(VarNode* data, VarNode* index, VarNode* sub, const Param& param,
                      const OprPlacementConfig& config);
    static VarNode* make(VarNode* data, VarNode* index, VarNode* sub, const Param& param,
                         const OprPlacementConfig& config = OprPlacementConfig());
    const Param& param() const { return m_param; }

private:
    std::unique_ptr<UnprovidedKernel> create_kernel_opr() override;
    void init_output_static_infer_desc() override;
    void plan_writable_forwarding() override;
    void execute_kernel() override;
    Param m_param;
};

struct IndexingRemapParam {
    uint8_t is_non_overlapping = 0;  // carried, not interpreted
};

class IndexingRemap final : public LibraryBackedOpr<UnprovidedKernel> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = IndexingRemapParam;
    IndexingRemap(VarNode* src, VarNode* map, const Param& param,
                  const OprPlacementConfig& config);
    static VarNode* make(VarNode* src, VarNode* map, const Param& param,
                         const OprPlacementConfig& config = OprPlacementConfig());
    const Param& param() const { return m_param; }

    // The rules of the node: the map's dtype, and the output shape (the
    // map's without its last dimension).
    static void check_map_dtype(dnn::DType map_dtype);
    static TensorShape output_shape(const TensorShape& map);

private:
    std::unique_ptr<UnprovidedKernel> create_kernel_opr() override;
    void assign_output_dtypes() override;
    void get_output_var_shape(const std::vector<TensorShape>& inp,
                              std::vector<TensorShape>& out) override;
    void execute_kernel() override;
    Param m_param;
};

class IndexingRemapBackward final : public UnprovidedGradOprBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = IndexingRemapParam;
    IndexingRemapBackward(VarNode* out_diff, VarNode* map, VarNode* src, const Param& param,
                          const OprPlacementConfig& config);
    static VarNode* make(VarNode* out_diff, VarNode* map, VarNode* src, const Param& param,
                         const OprPlacementConfig& config = OprPlacementConfig());
    const Param& param() const { return m_param; }

private:
    Param m_param;
};

/* ---------------- multi-axis vector and mesh indexing ---------------- */

class MultiAxisIndexingBase : public IndexDescOprBase, public ExecDepRecorder {
public:
    enum class Rule { MULTI_AXIS, MESH, BATCHED_MESH };
    enum class Action { GET, SET, INCR };

    void record_execute_deps(ExecDependencyArray& deps) override;

protected:
    MultiAxisIndexingBase(VarNode* data, VarNode* value, const IndexDesc& desc,
                          const OprPlacementConfig& config, const char* default_name,
                          const char* kernel_name, Rule rule, Action action,
                          Modifier modifier = {});

private:
    struct IndexEntry {
        size_t axis;
        const DeviceTensor* tensor;  // null in the shape-only form
        TensorLayout layout;
    };

    void build_node_prop(NodeProp& prop) override;
    void add_input_layout_checks() override;
    void init_output_static_infer_desc() override;
    void scn_do_execute() override;

    // Rebuilds list from the idx vars (device tensors when shapes is null,
    // else their shapes in input order), axes normalized against ndim and
    // increasing; true when some index is empty.
    bool build_index_list(size_t ndim, const std::vector<const TensorShape*>* shapes,
                          std::vector<IndexEntry>& list);
    void warn_without_vector_indexer();
    dnn::OperatorBase* kernel_opr();
    size_t workspace_size(const TensorShape& out_or_value);
    void execute_get();
    void execute_modify();

    const char* m_kernel_name;
    Rule m_rule;
    Action m_action;
    std::vector<IndexEntry> m_index_list;
    bool m_tested = false;
    std::unique_ptr<dnn::OperatorBase> m_kernel;
    CompNode m_kernel_comp_node;
    std::shared_ptr<dnn::OperatorBase> m_handed_over;
};

#define VYN_MULTI_AXIS_GET(cls)                                                        \
    class cls final : public MultiAxisIndexingBase {                                  \
        ENGINE_DYN_TYPE_OBJ_FINAL_DECL                                                \
    public:                                                                           \
        cls(VarNode* data, const IndexDesc& desc, const OprPlacementConfig& config);  \
        static VarNode* make(VarNode* data, const IndexDesc& desc,                    \
                             const OprPlacementConfig& config = OprPlacementConfig()); \
    };
#define VYN_MULTI_AXIS_MODIFY(cls)                                                        \
    class cls final : public MultiAxisIndexingBase {                                     \
        ENGINE_DYN_TYPE_OBJ_FINAL_DECL                                                   \
    public:                                                                              \
        cls(VarNode* data, VarNode* value, const IndexDesc& desc,                        \
            const OprPlacementConfig& config, Modifier modifier = {});                   \
        static VarNode* make(VarNode* data, VarNode* value, const IndexDesc& desc,       \
                             const OprPlacementConfig& config = OprPlacementConfig(),     \
                             Modifier modifier = {});                                    \
    };

VYN_MULTI_AXIS_GET(IndexingMultiAxisVec)
VYN_MULTI_AXIS_MODIFY(IndexingSetMultiAxisVec)
VYN_MULTI_AXIS_MODIFY(IndexingIncrMultiAxisVec)
VYN_MULTI_AXIS_GET(MeshIndexing)
VYN_MULTI_AXIS_MODIFY(SetMeshIndexing)
VYN_MULTI_AXIS_MODIFY(IncrMeshIndexing)
VYN_MULTI_AXIS_GET(BatchedMeshIndexing)
VYN_MULTI_AXIS_MODIFY(BatchedSetMeshIndexing)
VYN_MULTI_AXIS_MODIFY(BatchedIncrMeshIndexing)

#undef VYN_MULTI_AXIS_GET
#undef VYN_MULTI_AXIS_MODIFY

}  // namespace opr
}  // namespace engine
