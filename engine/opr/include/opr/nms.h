#pragma once
// Greedy non-maximum suppression over batches of boxes that the caller has
// sorted by score: per item, the indices of the kept boxes and their count.
// A model-file operator: its loader builds the node directly; it runs on
// CPU comp nodes only, with its own kernel.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "opr/internal/scaffold.h"

namespace engine {
namespace opr {

class NMSKeep final : public SingleCNOperatorNodeBase,
                      protected static_infer::OutputLayoutFromInputMixin {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    struct Param {
        static constexpr uint32_t TAG = 0x988a7630u;
        float iou_thresh = 0.f;
        uint32_t max_output = 0;  // index slots per batch item; 0 is refused
    };

    // The per-device kernel; only the CPU one exists.
    class Kern {
    public:
        virtual ~Kern() = default;
        virtual size_t get_workspace_size(const NMSKeep* opr, const TensorShape& boxes) = 0;
        virtual void exec(const NMSKeep* opr, const DeviceTensor& boxes,
                          const DeviceTensor& indices, const DeviceTensor& sizes,
                          const DeviceTensor& workspace) = 0;
    };

    NMSKeep(VarNode* boxes, const Param& param, const OprPlacementConfig& config);

    // What the registered loader does with its inputs and record: exactly
    // one input, the node built and inserted; returns "indices".
    static VarNode* load(const VarNodeArray& inputs, const Param& param,
                         const OprPlacementConfig& config);

    // (m + 7) with the low three bits cleared: one kept flag per box, boxes
    // 8q .. 8q + 7 in bits 0 .. 7 of the little-endian word at byte 8q.
    static size_t workspace_bytes(size_t m);
    // One batch item: boxes are m rows of (x0, y0, x1, y1); indices holds
    // max_output (> 0) slots.
    static void cpu_kern(size_t m, size_t max_output, const float* boxes, int32_t* indices,
                         int32_t* sizes, void* workspace, float iou_thresh);

    const Param& param() const { return m_param; }

private:
    void add_input_layout_checks() override;
    void build_node_prop(NodeProp& prop) override;
    void init_output_static_infer_desc() override;
    void get_output_var_shape(const std::vector<TensorShape>& inp,
                              std::vector<TensorShape>& out) override;
    void scn_do_execute() override;

    Param m_param;
    std::unique_ptr<Kern> m_kern;
};
static_assert(sizeof(NMSKeep::Param) == 8, "stored record");

}  // namespace opr
}  // namespace engine
