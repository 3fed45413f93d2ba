/*
 * Creates tensors whose shape comes from the values of small input vars, such as a shape or an
 * element count. These values are needed on the host before the output can be allocated, so the
 * operators declare host value dependencies and register shape inference from them. Linspace also
 * reads its end points through the inference manager when it runs, then passes them to a library
 * kernel that it creates on first use and keeps. Settings that are not inputs, such as the dtype,
 * go into the dedup keys.
 */
#include "opr/tensor_gen.h"

#include "dnn/handle.h"
#include "engine/dtype_value.h"
#include "engine/error.h"
#include "opr/dnn_frame.h"

namespace engine {
namespace opr {

using static_infer::DepType;
using static_infer::InferInput;
using static_infer::SourceType;

namespace {
// Replaces the dependency type of each input, one entry per input, so it has to run after the base
// class has filled prop.
void set_all_host_value_deps(OperatorNodeBase& opr, NodeProp& prop) {
    prop.reset_dep_type(opr.input(),
                        std::vector<uint32_t>(opr.input().size(),
                                              static_cast<uint32_t>(NodeProp::DepType::HOST_VALUE)));
}
}  // namespace

/* ---------------- Alloc ---------------- */

Alloc::Alloc(VarNode* shape, dnn::DType dtype, const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(shape->owner_graph(), config, "alloc") {
    add_input({shape});
    opr_add_output(*this, {})->dtype(dtype);
    // No input contributes its shape, and the host values start at input 0. That is why
    // output_shape ignores its shapes argument and reads values.at(0).
    enable_shape_from_var(*this, 0, 0);
    // The dtype is not an input, so without this key two operators on the same shape var but with
    // different dtypes would look alike.
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(dtype.trait()));
}

VarNode* Alloc::make(VarNode* shape, dnn::DType dtype, const OprPlacementConfig& config) {
    return insert_opr_of<Alloc>(shape->owner_graph(), shape, dtype, config)->output(0);
}

void Alloc::output_shape(TensorShape& dest, const dnn::TensorShapeArray&,
                         const HostValueArray& values) {
    shape_from_tensor_value(dest, *values.at(0));
}

void Alloc::init_output_static_infer_desc() {
    register_shape_from_var_infer(*this);
}

void Alloc::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    shape_from_var_node_prop(*this, prop);
}

/* ---------------- Linspace ---------------- */

Linspace::Linspace(VarNode* start, VarNode* stop, VarNode* num, const Param& param,
                   const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(start->owner_graph(), config, "linspce"), m_param(param) {
    add_input({start, stop, num});
    // The output is Float32 whatever dtypes the three inputs have.
    opr_add_output(*this, {})->dtype(dnn::dtype::Float32());
    add_dedup_key<PODHash<bool>>(m_param.endpoint);
}

VarNode* Linspace::make(VarNode* start, VarNode* stop, VarNode* num, const Param& param,
                        const OprPlacementConfig& config) {
    return insert_opr_of<Linspace>(start->owner_graph(), start, stop, num, param, config)
            ->output(0);
}

// The shape depends on the value of num alone; start and stop are not looked at until execution.
void Linspace::init_output_static_infer_desc() {
    owner_graph()->static_infer_manager().register_shape_infer(
            output(0), {SourceType::DEP,
                        {{input(2), DepType::VALUE}},
                        [](TensorShape& dest, const InferInput& inp) {
                            TensorShape num;
                            // The values of num are read as a shape: a num holding 5 gives the
                            // shape (5), while one holding 2 and 3 gives two axes and throws
                            // below.
                            shape_from_tensor_value(num, inp.val[0].value());
                            // a num of several values would make a multi-axis
                            // output the library operator cannot fill
                            if (num.ndim != 1)
                                engine_throw("Linspace num should contain a scalar; got %s "
                                             "instead",
                                             num.to_string().c_str());
                            dest = num;
                            return true;
                        }});
}

void Linspace::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    set_all_host_value_deps(*this, prop);
}

void Linspace::scn_do_execute() {
    auto& mgr = owner_graph()->static_infer_manager();
    // Taken from the inference manager and not from device memory, in line with the HOST_VALUE
    // dependencies set in build_node_prop.
    const DeviceTensor& start = mgr.infer_value(input(0));
    const DeviceTensor& stop = mgr.infer_value(input(1));
    if (!start.shape().is_scalar() || !stop.shape().is_scalar())
        engine_throw("start/stop shape for Linspace must be scalar; get %s %s",
                     start.shape().to_string().c_str(), stop.shape().to_string().c_str());
    double vstart, vstop;
    // Any input dtype is converted to double. The count of 1 relies on the scalar check just
    // above.
    static_cast_dtype(&vstart, start.dtype(), start.raw_ptr(), 1);
    static_cast_dtype(&vstop, stop.dtype(), stop.raw_ptr(), 1);
    // The kernel is created from the handle of one computing node, so a change of node calls for a
    // new one; otherwise it is reused.
    if (!m_dnn_opr || m_dnn_opr_cn != comp_node()) {
        m_dnn_opr = get_dnn_handle(comp_node())->create_operator<dnn::Linspace>();
        m_dnn_opr_cn = comp_node();
    }
    // Set on each run, as the kernel is kept between runs while the values of start and stop may
    // differ.
    m_dnn_opr->param().start = vstart;
    m_dnn_opr->param().stop = vstop;
    m_dnn_opr->param().include_stop = m_param.endpoint;
    const DeviceTensor& ov = output(0)->dev_tensor();
    // The exec call below passes an empty workspace, so a kernel that asks for one must be stopped
    // here.
    engine_assert_expr("!opr->get_workspace_in_bytes(ov.layout)",
                       !m_dnn_opr->get_workspace_in_bytes(ov.layout()));
    m_dnn_opr->exec({ov.raw_ptr(), ov.layout()}, {});
}

void Linspace::record_execute_deps(ExecDependencyArray& deps) {
    // The kernel does not exist before the first execution; in that case nothing is recorded.
    if (m_dnn_opr)
        deps.push_back(std::make_unique<KernelOprExecDep>(m_dnn_opr));
}

/* ---------------- Eye ---------------- */

Eye::Eye(VarNode* shape, const Param& param, const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(shape->owner_graph(), config, "eye"), m_param(param) {
    add_input({shape});
    // The parameter stores the dtype as an enum number, which has to be turned back into a DType
    // for the output var.
    opr_add_output(*this, {})->dtype(
            dnn::DType::from_enum(static_cast<dnn::DTypeEnum>(m_param.dtype)));
    add_dedup_key<PODHash<Param>>(m_param);
}

VarNode* Eye::make(VarNode* shape, const Param& param, const OprPlacementConfig& config) {
    return insert_opr_of<Eye>(shape->owner_graph(), shape, param, config)->output(0);
}

void Eye::init_output_static_infer_desc() {
    owner_graph()->static_infer_manager().register_shape_infer(
            output(0), {SourceType::DEP,
                        {{input(0), DepType::VALUE}},
                        [](TensorShape& dest, const InferInput& inp) {
                            shape_from_tensor_value(dest, inp.val[0].value());
                            if (dest.ndim != 1 && dest.ndim != 2)
                                engine_throw("ndim of Eye shape can not exceed 2");
                            // A single value means a square matrix: 3 gives (3, 3), while the two
                            // values 2 and 4 stay (2, 4). Three or more have thrown above.
                            if (dest.ndim == 1)
                                dest = TensorShape{dest[0], dest[0]};
                            return true;
                        }});
}

void Eye::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    set_all_host_value_deps(*this, prop);
}

void Eye::scn_do_execute() {
    // the library has no eye operator to create
    get_dnn_handle(comp_node());
    engine_throw("operator kind Eye is not built in this system");
}

}  // namespace opr
}  // namespace engine
