#pragma once
// Index descriptors of slicing and indexing operators and their 36-byte
// stored form.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "graph/operator_node.h"
#include "graph/static_infer.h"
#include "graph/var_node.h"

namespace engine {
namespace opr {

// One axis of a descriptor: a slice (begin, end, step) or a single index.
struct AxisIndexer {
    int32_t axis = 0;
    VarNode *begin = nullptr, *end = nullptr, *step = nullptr, *idx = nullptr;

    static AxisIndexer make_index(int32_t axis, VarNode* idx) {
        AxisIndexer r;
        r.axis = axis;
        r.idx = idx;
        return r;
    }
    static AxisIndexer make_interval(int32_t axis, VarNode* begin, VarNode* end, VarNode* step) {
        AxisIndexer r;
        r.axis = axis;
        r.begin = begin;
        r.end = end;
        r.step = step;
        return r;
    }
};
using IndexDesc = std::vector<AxisIndexer>;

struct IndexDescMask {
    struct Item {
        int8_t axis;
        uint8_t has_begin, has_end, has_step, has_idx;
    };
    uint8_t nr_item = 0;
    Item items[7] = {};

    // At most 7 entries; slots past the count are zero.
    static IndexDescMask from_index_desc(const IndexDesc& desc);
    // Takes the vars in entry order, within an entry begin, end, step, idx;
    // every var must be used. A count above 7 is refused.
    static IndexDesc to_index_desc(const IndexDescMask& mask, const VarNodeArray& vars);
};
static_assert(sizeof(IndexDescMask) == 36, "stored as 36 bytes");

// Base of the slicing and indexing operators: input 0 the data, input 1 the
// value of the modify operators, then the index vars of the descriptor,
// which is kept sorted by axis read as unsigned, decreasing.
class IndexDescOprBase : public SingleCNOperatorNodeBase {
public:
    // The destination of a modify operator for input 0's shape.
    using Modifier = std::function<DeviceTensor(const dnn::TensorShape&)>;

    const IndexDesc& index_desc() const { return m_index_desc; }
    // The modifier given at construction (empty for most operators).
    const Modifier& input_tensor_replacer() const { return m_modifier; }

protected:
    IndexDescOprBase(ComputingGraph* graph, const OprPlacementConfig& config,
                     const char* default_name, VarNode* data, VarNode* value,
                     const IndexDesc& desc, bool require_scalar_index, Modifier modifier = {});

    void build_node_prop(NodeProp& prop) override;
    void plan_writable_forwarding() override;

    // The region of a layout for the values in m_value_infer_result.
    SubTensorView region_spec(const dnn::TensorLayout& layout);
    SubTensorView region_spec_from_values(const dnn::TensorLayout& layout);
    // Inside an inference callback: the index values start at inp.val[first].
    SubTensorView region_spec_for_infer(const dnn::TensorLayout& layout,
                                        const static_infer::InferInput& inp, size_t first,
                                        bool fake_single_idx);
    // (destination region, value) of a modify operator.
    std::pair<DeviceTensor, DeviceTensor> prepare_modify();

    // per input: the entry whose idx var it is, or -1
    std::vector<int> m_input2idxonly_axis_indexer;
    size_t m_idx_inp_start;
    bool m_require_scalar_index;
    bool m_has_value;
    IndexDesc m_index_desc;
    size_t m_nr_axis_single_idx = 0;
    std::vector<const DeviceTensor*> m_value_infer_result;
    Modifier m_modifier;
};

// axis + ndim for a negative axis; "invalid axis %d for ndim %zu" outside
// [0, ndim).
size_t normalize_axis(int32_t axis, size_t ndim);

}  // namespace opr
}  // namespace engine
