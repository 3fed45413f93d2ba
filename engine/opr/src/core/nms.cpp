/*
 * Selects boxes by greedy non-maximum suppression, separately for each batch, on the CPU. Boxes
 * are visited in input order and no scores are read, so a caller that wants the best boxes kept
 * must sort them first. The node infers its output shapes, including a scratch buffer for the kept
 * flags, and at execution passes the tensors to its kernel, which dispatches cpu_kern once per
 * batch. Each batch yields a full row of indices plus the number of them that count.
 */
#include "opr/nms.h"

#include <algorithm>
#include <cstring>

#include "engine/comp_node_env.h"
#include "engine/error.h"
#include "opr/internal/param_key.h"

namespace engine {
namespace opr {

namespace {

class CpuKern final : public NMSKeep::Kern {
public:
    size_t get_workspace_size(const NMSKeep*, const TensorShape& boxes) override {
        return NMSKeep::workspace_bytes(boxes.shape[1]);
    }

    void exec(const NMSKeep* opr, const DeviceTensor& boxes, const DeviceTensor& indices,
              const DeviceTensor& sizes, const DeviceTensor& workspace) override {
        const TensorLayout& ly = boxes.layout();
        engine_assert_expr("dim < m_layout.ndim", ly.ndim >= 2);
        size_t batch = ly.shape[0], m = ly.shape[1];
        size_t max_output = opr->param().max_output;
        float iou_thresh = opr->param().iou_thresh;
        // no boxes: an empty input holds no memory to point at
        const float* bp = batch && m ? boxes.ptr<float>() : nullptr;
        int32_t* ip = indices.ptr<int32_t>();
        int32_t* sp = sizes.ptr<int32_t>();
        void* wp = workspace.empty() ? nullptr : workspace.raw_ptr();
        // fails "bad device type" off the CPU
        auto& dispatcher = indices.comp_node().env().dispatcher();
        // Captures pointers and numbers by value, so the task does not refer to exec's locals. The
        // batches share one workspace, which works because they run one after another and cpu_kern
        // clears it each time. With m = 10 and max_output = 4, batch 2 starts at float 80 and
        // index slot 8.
        dispatcher->dispatch([=] {
            for (size_t b = 0; b < batch; ++b)
                NMSKeep::cpu_kern(m, max_output, bp + b * m * 4, ip + b * max_output, sp + b,
                                  wp, iou_thresh);
        });
    }
};

// Boxes 8q .. 8q + 7 own bits 0 .. 7 of the little-endian word at byte 8q,
// that is the low byte of that word.
size_t flag_byte(size_t i) { return i / 8 * 8; }

// Box 13, for example, is bit 5 of byte 8.
bool box_flag(const uint8_t* ws, size_t i) { return (ws[flag_byte(i)] >> (i % 8)) & 1; }

}  // namespace

NMSKeep::NMSKeep(VarNode* boxes, const Param& param, const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(boxes->owner_graph(), config, "nms_keep"), m_param(param) {
    engine_assert_expr("boxes->dtype() == dtype::Float32()",
                       boxes->dtype() == dnn::dtype::Float32(), "input should be float32; got %s",
                       boxes->dtype().valid() ? boxes->dtype().name() : "invalid");
    // no slot would hold the first kept index
    if (!m_param.max_output)
        engine_throw("NMSKeep: max_output must be positive");
    // The only kernel runs on the CPU, so another device is refused when the node is built and not
    // at execution.
    CompNode cn = boxes->comp_node();
    if (cn.device_type() != CompNode::DeviceType::CPU)
        engine_throw("NMSKeep: unsupported device type: %s", cn.to_string().c_str());
    m_kern = std::make_unique<CpuKern>();
    // The order is relied on elsewhere: output 0 is indices, 1 is sizes and 2 is the workspace.
    add_input({boxes});
    add_output(std::string("indices"))->dtype(dnn::dtype::Int32());
    add_output(std::string("sizes"))->dtype(dnn::dtype::Int32());
    append_workspace_output();
    add_dedup_key<ParamBytesKey>(m_param);
}

VarNode* NMSKeep::load(const VarNodeArray& inputs, const Param& param,
                       const OprPlacementConfig& config) {
    engine_assert_expr("inputs.size() == arity", inputs.size() == 1);
    return insert_opr_of<NMSKeep>(inputs[0]->owner_graph(), inputs[0], param, config)
            ->output(0);
}

// Rounds up to a multiple of 8, giving one 8-byte word per 8 boxes: 10 boxes take 16 bytes and 0
// boxes take none.
size_t NMSKeep::workspace_bytes(size_t m) { return (m + 7) & ~size_t(7); }

void NMSKeep::cpu_kern(size_t m, size_t max_output, const float* boxes, int32_t* indices,
                       int32_t* sizes, void* workspace, float iou_thresh) {
    auto* ws = static_cast<uint8_t*>(workspace);
    size_t nr_bytes = workspace_bytes(m);
    // With no boxes the workspace may be null, so memset is skipped.
    if (nr_bytes)
        std::memset(ws, 0, nr_bytes);
    size_t count = 0;
    int32_t last = 0;
    for (size_t j = 0; j < m; ++j) {
        const float* bj = boxes + j * 4;
        float area_j = (bj[2] - bj[0]) * (bj[3] - bj[1]);
        bool suppressed = false;
        // Only kept boxes can suppress. A box that was itself dropped has no flag and is passed
        // over, even if it overlaps box j heavily.
        for (size_t k = 0; k < j && !suppressed; ++k) {
            if (!box_flag(ws, k))
                continue;
            const float* bk = boxes + k * 4;
            float area_k = (bk[2] - bk[0]) * (bk[3] - bk[1]);
            // Clamping at zero matters for disjoint boxes: two negative sides would otherwise
            // multiply to a positive overlap.
            float w = std::max(std::min(bj[2], bk[2]) - std::max(bj[0], bk[0]), 0.f);
            float h = std::max(std::min(bj[3], bk[3]) - std::max(bj[1], bk[1]), 0.f);
            float inter = w * h;
            float lhs = area_j + area_k;
            lhs = lhs - inter;
            // Multiplying by the union avoids dividing by zero for empty boxes. For (0,0,2,2) and
            // (1,0,3,2) the overlap is 2 and the union 4 + 4 - 2 = 6, so a threshold of 0.3
            // suppresses (2 > 1.8) and 0.5 does not.
            suppressed = inter > lhs * iou_thresh;
        }
        if (suppressed)
            continue;
        ws[flag_byte(j)] |= static_cast<uint8_t>(1u << (j % 8));
        indices[count++] = static_cast<int32_t>(j);
        last = static_cast<int32_t>(j);
        // The row is full, so no padding is needed and later boxes are not examined.
        if (count == max_output) {
            *sizes = static_cast<int32_t>(max_output);
            return;
        }
    }
    *sizes = static_cast<int32_t>(count);
    // Fills the unused slots with the last kept index, or 0 if there was no box. Keeping 0 and 3
    // with max_output = 5 gives 0 3 3 3 3 and a size of 2, so readers need sizes to tell results
    // from padding.
    std::fill(indices + count, indices + max_output, last);
}

// cpu_kern steps through memory at four floats per box with no strides, so gaps in the layout
// would make it read wrong values.
void NMSKeep::add_input_layout_checks() { input(0)->require_contiguous_layout(); }

void NMSKeep::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    // zero boxes still give sizes and index rows
    prop.add_dep_type(input(0), NodeProp::DepType::ALLOW_EMPTY_VALUE);
}

void NMSKeep::init_output_static_infer_desc() {
    set_managed_output_count(*this, output().size());
    register_output_shape_infer(*this);
}

void NMSKeep::get_output_var_shape(const std::vector<TensorShape>& inp,
                                   std::vector<TensorShape>& out) {
    const TensorShape& boxes = inp.at(0);
    engine_assert_expr("boxes.ndim == 3 && boxes.shape[2] == 4",
                       boxes.ndim == 3 && boxes.shape[2] == 4, "invalid box shape: %s",
                       boxes.to_string().c_str());
    engine_assert_expr("out_shape.size() == 3", output().size() == 3);
    // The workspace depends on the boxes per batch and not on the batch count, since the batches
    // reuse it.
    out = {TensorShape{boxes.shape[0], m_param.max_output}, TensorShape{boxes.shape[0]},
           TensorShape{m_kern->get_workspace_size(this, boxes)}};
}

void NMSKeep::scn_do_execute() {
    VarNode* wk = output(2);
    // Stays empty when there are no boxes; the kernel then passes a null workspace.
    DeviceTensor workspace;
    if (wk->shape().ndim && wk->shape()[0])
        workspace = wk->dev_tensor();
    m_kern->exec(this, input(0)->dev_tensor(), output(0)->dev_tensor(), output(1)->dev_tensor(),
                 workspace);
}

}  // namespace opr
}  // namespace engine
