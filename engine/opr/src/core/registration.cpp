

/*
 * Fills the table of maker functions and type identifiers through which graph code can build and
 * recognise operators such as Broadcast or Elemwise without including their classes. The same pass
 * registers the inference passes, the hooks for the pre-process fusion, and two smaller hooks for
 * loops and Reduce. init_engine is the entry point: it runs this registration once per process,
 * after the dnn operators and the OpenCL backend and before the algorithm profiling calls.
 */
#include "engine/operator_registration.h"
#include "graph/algo_selector.h"
#include "graph/graph_opr_functions.h"
#include "opencl/comp_node.h"
#include "opr/basic_arith.h"
#include "opr/inference_passes.h"
#include "opr/io.h"
#include "opr/loop_impl.h"
#include "opr/reduce.h"
#include "opr/registration.h"
#include "opr/relayout_format.h"
#include "opr/split_concat.h"
#include "opr/subtensor.h"
#include "opr/tensor_manip.h"
#include "opr/utility.h"
#include <mutex>

namespace engine {
namespace opr {

// Works on a local copy of the current table, so entries not assigned here keep their earlier
// values, and nothing set on f takes effect until register_graph_opr_functions(f) stores it.
void register_graph_operators() {
    GraphOprFunctions f = graph_opr_functions();
    f.broadcast_make = [](VarNode* var, VarNode* tshp, const OprPlacementConfig& config) {
        return Broadcast::make(var, tshp, config);
    };
    f.reshape_make = [](VarNode* var, VarNode* tshp, int axis, const OprPlacementConfig& config) {
        OptionalAxisParam p;
        p.axis = axis;
        return Reshape::make(var, tshp, p, config);
    };
    f.shape_of_make = [](const VarNodeArray& inputs, int axis, const OprPlacementConfig& config) {
        OptionalAxisParam p;
        p.axis = axis;
        return ShapeOf::make(inputs, p, config);
    };
    f.immutable_tensor_make = [](ComputingGraph& graph, const HostTensor& value,
                                 const OprPlacementConfig& config) {
        return ImmutableTensor::make(graph, value, config);
    };
    f.immutable_scalar_make = [](ComputingGraph& graph, const DTypeScalar& value,
                                 const OprPlacementConfig& config) {
        return ImmutableTensor::make(graph, value, config);
    };
    f.collect_replay_deps = &collect_replay_deps;
    f.broadcast_type = Broadcast::typeinfo();
    f.reshape_type = Reshape::typeinfo();
    f.shape_of_type = ShapeOf::typeinfo();
    f.immutable_tensor_type = ImmutableTensor::typeinfo();
    f.shared_device_tensor_type = SharedDeviceTensor::typeinfo();
    f.shared_device_tensor_with_format_type = SharedDeviceTensorWithFormat::typeinfo();
    f.multiple_device_tensor_holder_type = MultipleDeviceTensorHolder::typeinfo();
    f.multiple_device_tensor_with_format_holder_type =
            MultipleDeviceTensorWithFormatHolder::typeinfo();
    // The mode crosses the table as a plain integer and is cast back here, so callers must pass
    // the numeric value of an Elemwise::Mode member.
    f.elemwise_make = [](const VarNodeArray& inputs, int32_t mode,
                         const OprPlacementConfig& config) {
        Elemwise::Param p;
        p.mode = static_cast<Elemwise::Mode>(mode);
        return Elemwise::make(inputs, p, config);
    };
    f.typecvt_make = [](VarNode* var, dnn::DType dtype, const OprPlacementConfig& config) {
        return TypeCvt::make(var, dtype, config);
    };
    f.elemwise_type = Elemwise::typeinfo();
    f.typecvt_type = TypeCvt::typeinfo();
    f.volatile_shared_device_tensor_type = VolatileSharedDeviceTensor::typeinfo();
    // Returns a pointer to the shared_ptr held inside the operator, not a new reference, so it
    // must not be used after the operator is gone. Null means there is no weight at index i: a
    // single-tensor holder answers only i == 0, and a holder with 3 values answers 0 to 2 and
    // gives null for 3.
    f.held_weight = [](OperatorNodeBase* opr, size_t i) -> const std::shared_ptr<DeviceTensor>* {
        if (auto* s = dynamic_cast<SharedDeviceTensorBase*>(opr))
            return i == 0 ? &s->dev_data() : nullptr;
        if (auto* m = dynamic_cast<MultipleDeviceTensorHolderBase*>(opr))
            return i < m->values().size() ? &m->values()[i] : nullptr;
        return nullptr;
    };
    f.shape_hint_type = ShapeHint::typeinfo();
    register_graph_opr_functions(f);
    gopt::register_inference_passes();
    gopt::PreProcessFuseOprs pre;
    pre.concat_type = Concat::typeinfo();
    // Call this only on nodes whose type matches concat_type, since the cast expects exactly a
    // Concat.
    pre.concat_axis = [](OperatorNodeBase* concat) {
        return concat->cast_final_safe<Concat>().axis();
    };
    pre.relayout_format_type = RelayoutFormat::typeinfo();
    pre.relayout_format_mode = [](OperatorNodeBase* relayout) {
        return static_cast<int32_t>(relayout->cast_final_safe<RelayoutFormat>().param().mode);
    };
    pre.relayout_format_nchw_nchw4 = [](VarNode* src, const OprPlacementConfig& config) {
        RelayoutFormat::Param p;
        p.mode = RelayoutFormat::Param::Mode::NCHW_NCHW4;
        return RelayoutFormat::make(src, p, config);
    };
    gopt::register_pre_process_fuse_oprs(pre);
    // a loop's ALL recorder reads its rows back through a subtensor
    set_row_of_var_maker([](VarNode* var, VarNode* idx) {
        return Subtensor::make(var, {AxisIndexer::make_index(0, idx)});
    });
    // lets Reduce see SUM over POW(x, 2) as SUM_SQR of x
    Reduce::set_elemwise_mode_reader([](OperatorNodeBase* opr, int32_t* mode) {
        // Exact type comparison; for other operators *mode is left unwritten, so the caller must
        // test the result before reading it.
        if (opr->dyn_typeinfo() != Elemwise::typeinfo())
            return false;
        *mode = static_cast<int32_t>(opr->cast_final_safe<Elemwise>().param().mode);
        return true;
    });
}

}  // namespace opr

// Concurrent callers block until the first one finishes, and later calls return at once. If a step
// throws, the flag stays unset and the next call runs the whole sequence again, so the steps may
// be repeated.
void init_engine() {
    static std::once_flag once;
    std::call_once(once, [] {
        register_dnn_operators();
        register_opencl_backend();
        opr::register_graph_operators();
        register_algo_profiling_calls();
    });
}

}  // namespace engine
