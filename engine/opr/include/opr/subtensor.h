#pragma once
// Slicing operators over an index descriptor: Subtensor reads a region of a
// tensor (a view wherever the planner allows), SetSubtensor writes a value
// into it and IncrSubtensor adds a value to it.
#include <cstdint>
#include <utility>
#include <vector>

#include "opr/internal/index_desc.h"
#include "opr/internal/scaffold.h"

namespace engine {
namespace opr {

class Subtensor final : public IndexDescOprBase, protected ReadonlyFwdHelper {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    Subtensor(VarNode* inp, const IndexDesc& desc, const OprPlacementConfig& config);
    static VarNode* make(VarNode* inp, const IndexDesc& desc,
                         const OprPlacementConfig& config = OprPlacementConfig());
    // One single-index entry per (axis, index var), in the given order.
    static VarNode* make_from_indices(VarNode* inp,
                                      const std::vector<std::pair<int32_t, VarNode*>>& indices,
                                      const OprPlacementConfig& config = OprPlacementConfig());
    bool mem_fwd_success() const { return m_mem_fwd_success; }

private:
    void init_output_static_infer_desc() override;
    void plan_readonly_forwarding() override;
    void add_dynamic_alloc_chains() override;
    void scn_do_execute() override;
};

// Output 0 is input 0 with the region modified; with a modifier the region
// of the modifier's tensor is modified and output 0 is an empty placeholder.
class ModifySubtensorBase : public IndexDescOprBase {
protected:
    ModifySubtensorBase(VarNode* inp, VarNode* value, const IndexDesc& desc,
                        const OprPlacementConfig& config, const char* default_name,
                        Modifier modifier);
    // Writes value into region; the shapes are equal.
    virtual void modify(DeviceTensor& region, const DeviceTensor& value) = 0;

private:
    void init_output_static_infer_desc() override;
    void scn_do_execute() override;
    // Whether the region's shape can be checked at inference: static shapes
    // of data and value and index values known now.
    bool shape_checkable();
};

class SetSubtensor final : public ModifySubtensorBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    SetSubtensor(VarNode* inp, VarNode* value, const IndexDesc& desc,
                 const OprPlacementConfig& config, Modifier modifier);
    static VarNode* make(VarNode* inp, VarNode* value, const IndexDesc& desc,
                         const OprPlacementConfig& config = OprPlacementConfig(),
                         Modifier modifier = {});

private:
    void modify(DeviceTensor& region, const DeviceTensor& value) override;
};

// Adds through the comp node's add-update operator, which this system's
// operator library does not build: execution and value inference fail there.
class IncrSubtensor final : public ModifySubtensorBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    IncrSubtensor(VarNode* inp, VarNode* value, const IndexDesc& desc,
                  const OprPlacementConfig& config, Modifier modifier);
    static VarNode* make(VarNode* inp, VarNode* value, const IndexDesc& desc,
                         const OprPlacementConfig& config = OprPlacementConfig(),
                         Modifier modifier = {});

private:
    void modify(DeviceTensor& region, const DeviceTensor& value) override;
};

}  // namespace opr
}  // namespace engine
