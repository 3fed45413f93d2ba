/*
 * Reads a region of a tensor picked out by index descriptors, or writes a value into that region.
 * Index inputs follow the data inputs and start at m_idx_inp_start; static inference and memory
 * planning turn them into a SubTensorView. Subtensor forwards that view of its input, while the
 * modifying operators get region and value from prepare_modify and leave the write itself to the
 * virtual modify. Static value inference calls the same modify, but on a copy of the input.
 */
#include "opr/subtensor.h"

#include "engine/error.h"

namespace engine {
namespace opr {

using static_infer::DepType;
using static_infer::InferInput;
using static_infer::SourceType;

namespace {

// Value inference callbacks read each input by position, so a single input without an inferable
// value rules out registering one.
bool all_have_value_infer(const VarNodeArray& vars) {
    for (VarNode* v : vars)
        if (!has_value_infer(v))
            return false;
    return true;
}

// Drops strides and dtype, so that assigning or printing the result deals with the shape alone.
// The reference lives no longer than the argument: a temporary layout has to be used up within the
// same expression.
const TensorShape& shape_of(const TensorLayout& ly) {
    return ly;
}

}  // namespace

/* ---------------- Subtensor ---------------- */

Subtensor::Subtensor(VarNode* inp, const IndexDesc& desc, const OprPlacementConfig& config)
        : IndexDescOprBase(inp->owner_graph(), config, "subtensor", inp, nullptr, desc, true) {}

VarNode* Subtensor::make(VarNode* inp, const IndexDesc& desc, const OprPlacementConfig& config) {
    return insert_opr_of<Subtensor>(inp->owner_graph(), inp, desc, config)->output(0);
}

VarNode* Subtensor::make_from_indices(VarNode* inp,
                                      const std::vector<std::pair<int32_t, VarNode*>>& indices,
                                      const OprPlacementConfig& config) {
    IndexDesc desc;
    // Each pair is an axis and the var that indexes it; the descriptors keep the order of the
    // list.
    for (auto& ai : indices)
        desc.push_back(AxisIndexer::make_index(ai.first, ai.second));
    return make(inp, desc, config);
}

void Subtensor::init_output_static_infer_desc() {
    auto& mgr = owner_graph()->static_infer_manager();
    // a single index does not change the region's size, so its value is no
    // dependency of the shape
    static_infer::DepVal shape_deps{{input(0), DepType::SHAPE}};
    // The inputs listed here are appended in input order after the shape of input 0, so inp.val[1]
    // is the first one that can change the region's size, which need not be the first index input.
    for (size_t i = m_idx_inp_start; i < input().size(); ++i)
        if (m_input2idxonly_axis_indexer[i] < 0)
            shape_deps.push_back({input(i), DepType::VALUE});
    mgr.register_shape_infer(
            output(0), {SourceType::DEP, shape_deps, [this](TensorShape& dest, const InferInput& inp) {
                            // No memory exists yet at this point; a layout made from shape and
                            // dtype is enough because only the region's shape is kept.
                            TensorLayout ly(inp.val[0].shape(), input(0)->dtype());
                            // The 1 is where index values begin in inp.val, and true goes with the
                            // dependency list above, which leaves out the index-only inputs. The
                            // value callback below lists all inputs and so passes false. Flag and
                            // list must change together.
                            dest = shape_of(region_spec_for_infer(ly, inp, 1, true).layout());
                            return true;
                        }});
    if (!all_have_value_infer(input()))
        return;
    static_infer::DepVal value_deps;
    for (VarNode* i : input())
        value_deps.push_back({i, DepType::VALUE});
    mgr.register_value_infer(
            output(0), {SourceType::DEP, value_deps, [this](DeviceTensor& dest, const InferInput& inp) {
                            const DeviceTensor& src = inp.val[0].value();
                            dest = src.sub(region_spec_for_infer(src.layout(), inp, 1, false));
                            return true;
                        }});
}

void Subtensor::plan_readonly_forwarding() {
    // Uses the planned layout of the input, strides included, since the output is a view on that
    // memory. The subspec must be set before plan_readonly_fwd is called.
    set_rofwd_subspec(region_spec_from_values(input(0)->raw_mem_plan().layout()));
    plan_readonly_fwd(*this);
}

void Subtensor::add_dynamic_alloc_chains() {
    // Linked in both directions, because the output may share the input's memory and neither can
    // then be allocated without regard to the other.
    input(0)->add_dynamic_alloc_chain(output(0));
    output(0)->add_dynamic_alloc_chain(input(0));
}

void Subtensor::scn_do_execute() {
    readonly_fwd_execute(*this);
}

/* ---------------- SetSubtensor and IncrSubtensor ---------------- */

ModifySubtensorBase::ModifySubtensorBase(VarNode* inp, VarNode* value, const IndexDesc& desc,
                                         const OprPlacementConfig& config,
                                         const char* default_name, Modifier modifier)
        : IndexDescOprBase(inp->owner_graph(), config, default_name, inp, value, desc, true,
                           std::move(modifier)) {}

// Tells whether the region and value shapes can be compared during inference: both data shapes and
// the index values must be statically known.
bool ModifySubtensorBase::shape_checkable() {
    auto& mgr = owner_graph()->static_infer_manager();
    for (size_t i = 0; i < 2; ++i)
        if (!static_infer::is_static_infer_type(mgr.get_infer_type(input(i)).shape))
            return false;
    for (size_t i = m_idx_inp_start; i < input().size(); ++i) {
        if (!static_infer::is_static_infer_type(mgr.get_infer_type(input(i)).value))
            return false;
        // An index may have a static infer type and still yield no value; the operator then falls
        // back to the unchecked identity shape.
        if (!mgr.infer_value_fallible(input(i)))
            return false;
    }
    return true;
}

void ModifySubtensorBase::init_output_static_infer_desc() {
    auto& mgr = owner_graph()->static_infer_manager();
    // The three cases exclude each other and are picked once, at registration. With a modifier the
    // output gets a constant empty shape, and value inference is skipped further down.
    if (m_modifier) {
        mgr.register_shape_infer(output(0), static_infer::ShapeInferDesc::make_const({}));
    } else if (shape_checkable()) {
        static_infer::DepVal deps{{input(0), DepType::SHAPE}, {input(1), DepType::SHAPE}};
        // All index inputs are listed, index-only ones too, and they follow two shapes; hence the
        // arguments 2 and false in the callback.
        for (size_t i = m_idx_inp_start; i < input().size(); ++i)
            deps.push_back({input(i), DepType::VALUE});
        mgr.register_shape_infer(
                output(0), {SourceType::DEP, deps, [this](TensorShape& dest, const InferInput& inp) {
                                const TensorShape& ishp = inp.val[0].shape();
                                const TensorShape& vshp = inp.val[1].shape();
                                TensorLayout ly(ishp, input(0)->dtype());
                                SubTensorView spec = region_spec_for_infer(ly, inp, 2, false);
                                // The shapes must be equal, with no broadcasting. For an input of
                                // (4, 5) and a region of two rows the subspec is (2, 5), so a
                                // value of (1, 5) throws.
                                if (!spec.layout().eq_shape(vshp))
                                    engine_throw("SetSubtensor shape mismatch: subspec=%s "
                                                 "value_shape=%s",
                                                 shape_of(spec.layout()).to_string().c_str(),
                                                 vshp.to_string().c_str());
                                // The region serves the check alone; the output always has the
                                // full shape of input 0.
                                dest = ishp;
                                return true;
                            }});
    } else {
        mgr.register_shape_infer(output(0), static_infer::ShapeInferDesc::make_identity(input(0)));
    }
    if (m_modifier || !all_have_value_infer(input()))
        return;
    static_infer::DepVal value_deps;
    for (VarNode* i : input())
        value_deps.push_back({i, DepType::VALUE});
    mgr.register_value_infer(
            output(0), {SourceType::DEP, value_deps, [this](DeviceTensor& dest, const InferInput& inp) {
                            // The inferred value of input 0 belongs to the inference manager and
                            // may have other readers, so the write goes to a copy. The region is a
                            // view on that copy, which is why dest takes copy and not region.
                            DeviceTensor copy;
                            copy.copy_from(inp.val[0].value());
                            DeviceTensor region =
                                    copy.sub(region_spec_for_infer(copy.layout(), inp, 2, false));
                            modify(region, inp.val[1].value());
                            dest = copy;
                            return true;
                        }});
}

void ModifySubtensorBase::scn_do_execute() {
    // The pair holds the region to write into, then the value: the order modify expects, at run
    // time as in inference.
    auto rv = prepare_modify();
    modify(rv.first, rv.second);
}

SetSubtensor::SetSubtensor(VarNode* inp, VarNode* value, const IndexDesc& desc,
                           const OprPlacementConfig& config, Modifier modifier)
        : ModifySubtensorBase(inp, value, desc, config, "set_subtensor", std::move(modifier)) {}

VarNode* SetSubtensor::make(VarNode* inp, VarNode* value, const IndexDesc& desc,
                            const OprPlacementConfig& config, Modifier modifier) {
    return insert_opr_of<SetSubtensor>(inp->owner_graph(), inp, value, desc, config,
                                       std::move(modifier))
            ->output(0);
}

void SetSubtensor::modify(DeviceTensor& region, const DeviceTensor& value) {
    // Keeps the region's own layout, as the write has to land in the tensor that region views and
    // not in fresh memory.
    region.copy_from_fixlayout(value);
}

IncrSubtensor::IncrSubtensor(VarNode* inp, VarNode* value, const IndexDesc& desc,
                             const OprPlacementConfig& config, Modifier modifier)
        : ModifySubtensorBase(inp, value, desc, config, "incr_subtensor", std::move(modifier)) {}

VarNode* IncrSubtensor::make(VarNode* inp, VarNode* value, const IndexDesc& desc,
                             const OprPlacementConfig& config, Modifier modifier) {
    return insert_opr_of<IncrSubtensor>(inp->owner_graph(), inp, value, desc, config,
                                        std::move(modifier))
            ->output(0);
}

void IncrSubtensor::modify(DeviceTensor& region, const DeviceTensor&) {
    // value inference works on the default CPU node's memory
    CompNode cn = region.comp_node() == CompNode::default_cpu() ? CompNode::default_cpu()
                                                                : comp_node();
    get_comp_node_add_update_opr(cn);  // raises: not built
}

}  // namespace opr
}  // namespace engine
