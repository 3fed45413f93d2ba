/*
 * Turns what a loop body yields in its iterations into the loop's outputs, and decides whether the
 * loop goes round again. A recorder is tied to a body variable and an output variable by
 * attach_vars, then install_static_infer settles whether the output shape is known before the run.
 * During a run take_value receives the iteration values between start_run and finish_run, and
 * per_iteration_grad gives the share of the output gradient that belongs to one iteration. The
 * condition half copies or infers a scalar inside the body graph, and CondManager reads it back as
 * a bool.
 */
#include <algorithm>
#include <cmath>

#include "graph/var_handle.h"
#include "opr/internal/scaffold.h"
#include "opr/io.h"
#include "opr/loop_impl.h"

namespace engine {
namespace opr {

using static_infer::DepType;
using static_infer::SourceType;
using Flag = VarNode::Flag;

namespace {

// ORs the new bits into the current flag word, so flags set earlier stay set.
void add_var_flags(VarNode* var, uint32_t flags) {
    var->modify_flag(flags, var->flag() | flags);
}

// Asks the graph's inference manager about the type of the shape alone; the value may still be
// unknown when this returns true.
bool shape_static(VarNode* var) {
    auto t = var->owner_graph()->static_infer_manager().get_infer_type(var).shape;
    return static_infer::is_static_infer_type(t);
}

// take_value runs in the body's output callback, on the node's own thread
// when it has one; the copy or add it issues is queued behind the rest of
// the run's kernels, so the value's memory must not be reused or written in
// place within the run.
void keep_for_queued_copy(VarNode* var_sub) {
    add_var_flags(var_sub, static_cast<uint32_t>(Flag::NO_MEM_RECLAIM));
}

// The common attach of LAST and SUM.
void attach_common(VarNode* var_sub, VarNode* var_out) {
    // Without a static shape the output cannot be sized ahead of the run, so it opts out of system
    // allocation. SumRecorder::take_value sees this flag and allocates once the first value shows
    // the shape.
    if (!shape_static(var_sub))
        add_var_flags(var_out, static_cast<uint32_t>(Flag::NO_SYS_MEM_ALLOC));
}

// Declares the output shape equal to the body variable's shape, which is dependency 0 of the
// descriptor. If the bridge refuses the registration, the output falls back to memory that is
// provided during the run.
void install_shape_forwarding(static_infer::SubgraphInferBridge& bridge, VarNode* var_sub,
                              VarNode* var_out) {
    bool ok = bridge.register_shape_infer_par(
            var_out,
            {SourceType::DEP, {{var_sub, DepType::SHAPE}}, static_infer::infer_shape_of_dep0});
    if (!ok && !var_out->contain_flag(Flag::NO_SYS_MEM_ALLOC))
        add_var_flags(var_out, static_cast<uint32_t>(Flag::NO_SYS_MEM_ALLOC));
}

// (rows, then the dimensions of shp)
dnn::TensorShape prepend_rows(size_t rows, const dnn::TensorShape& shp) {
    // With 5 rows and a shape of {3, 4} the result is {5, 3, 4}. Zero rows are refused, and the
    // input must leave room for one more dimension.
    engine_assert_expr("sz", rows);
    engine_assert_expr("shp.ndim < TensorShape::MAX_NDIM", shp.ndim < dnn::TensorShape::MAX_NDIM);
    dnn::TensorShape ret;
    ret.ndim = shp.ndim + 1;
    ret[0] = rows;
    for (size_t i = 0; i < shp.ndim; ++i)
        ret[i + 1] = shp[i];
    return ret;
}

void copy_into_row(const DeviceTensor& dest, size_t row, const DeviceTensor& value) {
    // The row is a view into dest, so the copy below must keep the view's layout for the data to
    // land in dest's own memory.
    DeviceTensor r = dest.batch_view(static_cast<int>(row));
    engine_assert_expr("layout.ndim && layout.dtype.valid()",
                       r.layout().ndim && r.layout().dtype.valid());
    r.copy_from_fixlayout(value);
}

// A recorder for places that need an object but record nothing. Starting and finishing a run do
// nothing and the tag and name can be read, while the methods that would need variables or a mode
// fail an assertion.
class InertRecorder final : public OutputRecorder {
public:
    const void* type_tag() const override {
        // Identity comes from the address of this static, not from its value; each recorder class
        // has its own, so comparing tags compares types.
        static const char tag = 0;
        return &tag;
    }
    LoopOutputMode output_mode() const override { fail(); }
    void attach_vars(VarNode*, VarNode*) override { fail(); }
    bool provides_static_shape() const override { fail(); }
    void install_static_infer(static_infer::SubgraphInferBridge&) override { fail(); }
    void start_run() override {}
    void take_value(DeviceTensor&) override { fail(); }
    void finish_run() override {}
    std::string kind_name() const override { return "dummy"; }
    VarNode* per_iteration_grad(VarNode*, VarNode*, VarNode*) override { fail(); }

private:
    // Being noreturn lets the overrides above that have a return type end without a return
    // statement.
    [[noreturn]] static void fail() { engine_assert_expr("0", false); __builtin_unreachable(); }
};

// Null until set_row_of_var_maker is called; make_row_of_var raises an error in that state instead
// of calling through it.
RowOfVarMaker g_row_of_var_maker = nullptr;

}  // namespace

void set_row_of_var_maker(RowOfVarMaker maker) {
    g_row_of_var_maker = maker;
}

// Builds the variable that selects row idx of var. Both the gradient of ALL outputs and
// MutableStateSaver::replay go through here, so the maker must be set before either is used.
VarNode* make_row_of_var(VarNode* var, VarNode* idx) {
    if (!g_row_of_var_maker)
        raise_opr_not_built("Subtensor");
    return g_row_of_var_maker(var, idx);
}

// Each call gives a fresh recorder owned by the caller, since recorders hold the state of one
// output. A mode outside the three cases fails the assertion.
std::unique_ptr<OutputRecorder> make_output_recorder(LoopOutputMode mode) {
    switch (mode) {
        case LoopOutputMode::LAST:
            return std::make_unique<LastValueRecorder>();
        case LoopOutputMode::ALL:
            return std::make_unique<AllValuesRecorder>();
        case LoopOutputMode::SUM:
            return std::make_unique<SumRecorder>();
    }
    engine_assert_expr("0", false, "unknown output mode");
    return {};
}

OutputRecorder& inert_recorder() {
    // One instance can be shared because it has no fields; it is built on the first call.
    static InertRecorder rec;
    return rec;
}

/* ---------------- LAST ---------------- */

const void* LastValueRecorder::type_tag() const {
    static const char tag = 0;
    return &tag;
}

void LastValueRecorder::attach_vars(VarNode* var_sub, VarNode* var_out) {
    m_var_sub = var_sub;
    m_var_out = var_out;
    attach_common(var_sub, var_out);
    // the body's memory must outlive the body run: the output is a view
    add_var_flags(var_sub, Flag::NO_SYS_STATIC_MEM_ALLOC | Flag::NO_MEM_RECLAIM);
    // finish_run supplies this output's memory by forwarding the body's tensor, so the system must
    // not allocate any. attach_common has already set the flag when the shape is dynamic.
    if (!var_out->contain_flag(Flag::NO_SYS_MEM_ALLOC))
        add_var_flags(var_out, static_cast<uint32_t>(Flag::NO_SYS_MEM_ALLOC));
}

void LastValueRecorder::install_static_infer(static_infer::SubgraphInferBridge& bridge) {
    // The output already carries NO_SYS_MEM_ALLOC from attach_vars, so a refused registration
    // changes no flag here.
    install_shape_forwarding(bridge, m_var_sub, m_var_out);
}

void LastValueRecorder::finish_run() {
    // Runs after the iterations, when the body variable holds the last value. The output takes
    // that tensor over without a copy, and there is no copying fallback: a refused forward fails
    // the assertion.
    bool succ = m_var_out->forward_tensor_from(m_var_sub);
    engine_assert(succ);
}

// Only one iteration produced the output, so the gradient must reach one iteration and be zero
// elsewhere. SWITCH_GT0 passes grad where its first operand is positive: counter_up 0 gives 1 - 0
// = 1 and grad passes, while counter_up 1 gives 0 and counter_up 3 gives -2, both yielding zero.
VarNode* LastValueRecorder::per_iteration_grad(VarNode*, VarNode* counter_up, VarNode* grad) {
    int32_t one_v = 1;
    VarHandle one = VarHandle::make_scalar(DTypeScalar(dnn::dtype::Int32(), &one_v),
                                           *counter_up->owner_graph(), counter_up->comp_node());
    VarHandle first = one - VarHandle(counter_up);
    // The difference is Int32, so it is converted to grad's dtype before both enter the same
    // elementwise operator.
    if (first->dtype() != grad->dtype())
        first = TypeCvt::make(first.node(), grad->dtype());
    Elemwise::Param p;
    p.mode = Elemwise::Mode::SWITCH_GT0;
    return Elemwise::make({first.node(), grad}, p);
}

/* ---------------- SUM ---------------- */

const void* SumRecorder::type_tag() const {
    static const char tag = 0;
    return &tag;
}

void SumRecorder::attach_vars(VarNode* var_sub, VarNode* var_out) {
    m_var_sub = var_sub;
    m_dest_var = var_out;
    attach_common(var_sub, var_out);
    keep_for_queued_copy(var_sub);
}

void SumRecorder::install_static_infer(static_infer::SubgraphInferBridge& bridge) {
    install_shape_forwarding(bridge, m_var_sub, m_dest_var);
}

void SumRecorder::start_run() {
    // A negative m_static_alloc means undecided. The choice is made on the first run, when the
    // output's flags can be read, and reused by later runs. A persistent device value counts as
    // static before the dynamic-memory flags are looked at.
    if (m_static_alloc < 0) {
        if (m_dest_var->contain_flag(Flag::PERSISTENT_DEVICE_VALUE))
            m_static_alloc = 1;
        else if (m_dest_var->contain_flag(Flag::NO_SYS_MEM_ALLOC | Flag::NO_SYS_STATIC_MEM_ALLOC |
                                          Flag::RT_FORCE_DYNAMIC_MEM_ALLOC))
            m_static_alloc = 0;
        else
            m_static_alloc = shape_static(m_dest_var) ? 1 : 0;
    }
    // Both are reset for each run; without m_first the new run would add onto the sum left by the
    // previous one.
    m_shape_set = false;
    m_first = true;
}

// The first value overwrites the output and later ones are added, so no zero fill is needed: 2, 3,
// 4 leaves 2, then 5, then 9.
void SumRecorder::take_value(DeviceTensor& value) {
    // With dynamic memory the first value of the run fixes the shape. Either the output is
    // allocated here, or its memory was already arranged and its shape must agree with the value.
    if (!m_static_alloc && !m_shape_set) {
        const dnn::TensorShape& tshape = value.shape();
        if (m_dest_var->contain_flag(Flag::NO_SYS_MEM_ALLOC))
            m_dest_var->shape_alloc(tshape);
        else
            engine_assert_expr("m_dest_var->shape().eq_shape(tshape)",
                               m_dest_var->shape().eq_shape(tshape));
        m_shape_set = true;
    }
    const DeviceTensor& d = m_dest_var->dev_tensor();
    if (m_first) {
        m_first = false;
        d.copy_from_fixlayout(value);
    } else {
        accumulate(d, value);
    }
}

void SumRecorder::accumulate(const DeviceTensor& dest, const DeviceTensor& value) {
    if (!dest.comp_node().valid())
        engine_throw("trying to acccess TensorStorage with invalid comp node");
    // The adder is kept between calls and is bound to a comp node, so it may only be reused for a
    // destination on that same node.
    if (m_adder_opr.first)
        engine_assert_expr("m_adder_opr.comp_node() == dest.comp_node()",
                           m_adder_opr.second == dest.comp_node());
    // perform takes its output by mutable reference and could give it other memory. Working on a
    // second handle and comparing pointers afterwards proves that the sum really went into dest.
    DeviceTensor d = dest;
    Elemwise::perform(Elemwise::Mode::ADD, d, {dest, value}, m_adder_opr);
    engine_assert(d.raw_ptr() == dest.raw_ptr());
}

VarNode* SumRecorder::per_iteration_grad(VarNode*, VarNode*, VarNode* grad) {
    // Every iteration's value enters the sum with factor one, so each receives the whole output
    // gradient.
    return grad;
}

/* ---------------- ALL ---------------- */

const void* AllValuesRecorder::type_tag() const {
    static const char tag = 0;
    return &tag;
}

void AllValuesRecorder::attach_vars(VarNode* var_sub, VarNode* var_out) {
    m_var_sub = var_sub;
    m_dest_var = var_out;
    // Allocation flags are left to install_static_infer, because this output's shape also depends
    // on how many iterations run.
    keep_for_queued_copy(var_sub);
}

// The output can be sized ahead only if the iteration count can. The loop's last output is taken
// as the counter; if its value is statically inferable, the shape is counter + 1 rows of the body
// variable's shape.
void AllValuesRecorder::install_static_infer(static_infer::SubgraphInferBridge& bridge) {
    OperatorNodeBase* loop = m_dest_var->owner_opr();
    VarNode* counter = loop->output().back();
    auto& mgr = m_dest_var->owner_graph()->static_infer_manager();
    bool ok = false;
    if (static_infer::is_static_infer_type(mgr.get_infer_type(counter).value)) {
        ok = bridge.register_shape_infer_par(
                m_dest_var, {SourceType::DEP,
                             {{m_var_sub, DepType::SHAPE}, {counter, DepType::VALUE}},
                             [](dnn::TensorShape& dest, const static_infer::InferInput& inp) {
                                 // Inputs come in the order of the dependency list: 0 is the body
                                 // shape, 1 the counter value. A counter of 4 gives 5 rows, and a
                                 // counter of 0 gives one row.
                                 const DeviceTensor& cv = inp.val.at(1).value();
                                 int32_t n = cv.ptr<int32_t>()[0];
                                 engine_assert_expr("loop_time > 0", n >= 0);
                                 dest = prepend_rows(static_cast<size_t>(n) + 1,
                                                     inp.val.at(0).shape());
                                 return true;
                             }});
    }
    // take_value and finish_run branch on this flag: either the rows exist beforehand, or the
    // output grows while values arrive.
    m_static_shape = ok;
    if (!ok && !m_dest_var->contain_flag(Flag::NO_SYS_MEM_ALLOC))
        add_var_flags(m_dest_var, static_cast<uint32_t>(Flag::NO_SYS_MEM_ALLOC));
}

void AllValuesRecorder::take_value(DeviceTensor& value) {
    const dnn::TensorShape& elem_shape = value.shape();
    if (!m_static_shape) {
        // Zero used rows marks the first value of a run, so the count must be back at zero when a
        // run begins.
        if (!m_used_size) {
            m_capacity = 5;
            m_element_shape = elem_shape;
            m_dest_var->shape_alloc(prepend_rows(m_capacity, m_element_shape));
            size_t nr = elem_shape.total_nr_elems();
            // Caps how many rows one growth step adds, with fewer for larger elements but at least
            // 5. One million elements give 67108864 / 1000000 = 67 rows; an element without
            // contents gets 5, which also avoids dividing by zero.
            m_increment = nr ? std::max<size_t>(5, 67108864 / nr) : 5;
        }
        engine_assert_expr("elem_shape.eq_shape(m_element_shape)",
                           elem_shape.eq_shape(m_element_shape),
                           "shape changed during recording output: expect=%s get=%s",
                           m_element_shape.to_string().c_str(), elem_shape.to_string().c_str());
        if (m_used_size == m_capacity) {
            // Doubles while small, then grows linearly. With an increment of 67 the capacity goes
            // 5, 10, 20, 40, 80 and then 147, since 80 + 67 is below 160.
            m_capacity = std::min(m_used_size + m_increment, 2 * m_used_size);
            // This handle must be taken before shape_alloc, which may give the variable other
            // storage; the rows recorded so far are copied out of it.
            DeviceTensor old = m_dest_var->dev_tensor();
            m_dest_var->shape_alloc(prepend_rows(m_capacity, m_element_shape));
            const DeviceTensor& now = m_dest_var->dev_tensor();
            if (now.raw_ptr() != old.raw_ptr()) {
                // Both views use the old layout cut to the used rows. Only the leading dimension
                // differs between old and new, so the same layout fits both storages, and growing
                // from 5 to 10 rows copies exactly 5.
                dnn::TensorLayout ly = old.layout();
                ly.shape[0] = m_used_size;
                DeviceTensor src, dst;
                src.reset(old.storage(), ly);
                dst.reset(now.storage(), ly);
                dst.copy_from_fixlayout(src);
            }
        }
    }
    copy_into_row(m_dest_var->dev_tensor(), m_used_size, value);
    ++m_used_size;
}

void AllValuesRecorder::finish_run() {
    if (m_static_shape) {
        // The inferred row count is a promise to readers of the output, so the number of values
        // taken must match it exactly.
        engine_assert_expr("m_used_size == m_dest_var->shape().shape[0]",
                           m_used_size == m_dest_var->shape()[0]);
        return;
    }
    engine_assert(m_used_size);
    dnn::TensorShape shp = m_dest_var->shape();
    // Cuts the spare capacity off: 7 values in a capacity of 10 leave 7 rows. This needs
    // shape_alloc to keep the stored rows when the shape shrinks. A run without any value fails
    // the assertion above.
    shp[0] = m_used_size;
    m_dest_var->shape_alloc(shp);
}

VarNode* AllValuesRecorder::per_iteration_grad(VarNode* counter, VarNode*, VarNode* grad) {
    // Row k of the output came from iteration k, so that iteration's gradient is row k of the
    // output gradient.
    return make_row_of_var(grad, counter);
}

/* ---------------- output specs ---------------- */

uint64_t LoopOutputSpec::hash() const {
    // Hashes the variable by address, so specs agree when they share the recorder hash and the
    // very same variable.
    return recorder->hash() + std::hash<const void*>()(m_var) * 20141203ULL;
}

void LoopOutputSpec::set_var_owner(VarNode* var) {
    // The owner variable can be set once and must not be null; MutableStateSaver::replay later
    // reads the stacked values through it.
    engine_assert_expr("!m_var_owner && var_owner", !m_var_owner && var);
    m_var_owner = var;
}

/* ---------------- condition ---------------- */

GetCondOpr::GetCondOpr(VarNode* cond, const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(cond->owner_graph(), config, "cond") {
    add_input({cond});
    VarNode* out = opr_add_output(*this, {});
    // The output has an empty shape and carries no data; it exists so that this operator can be
    // requested when the body is compiled.
    add_var_flags(out, Flag::ALLOW_EMPTY_SHAPE | Flag::VOLATILE_CONTENT);
    auto t = cond->owner_graph()->static_infer_manager().get_infer_type(cond).value;
    // Chooses the path for the operator's whole life: a statically inferable condition is read
    // from the inference manager, any other is copied from the device.
    m_static_value = static_infer::is_static_infer_type(t);
}

GetCondOpr::~GetCondOpr() {
    m_event.reset();
    m_host_value = HostTensor();
    m_dev_value = DeviceTensor();
}

void GetCondOpr::init_output_static_infer_desc() {
    owner_graph()->static_infer_manager().register_shape_infer(
            output(0), static_infer::ShapeInferDesc::make_const({}));
}

void GetCondOpr::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    // The inferred value is read on the host, so the operator asks for its input's host value in
    // place of the default dependency.
    if (m_static_value)
        prop.reset_dep_type({input(0)}, {static_cast<uint32_t>(NodeProp::DepType::HOST_VALUE)});
    prop.add_flag(NodeProp::Flag::KEEP_COMP_NODE);
}

void GetCondOpr::scn_do_execute() {
    if (m_static_value) {
        const DeviceTensor& v = owner_graph()->static_infer_manager().infer_value(input(0));
        // Points at the inferred tensor's storage instead of copying it, so no event is needed on
        // this path.
        m_dev_value.reset(v.storage(), v.layout());
        return;
    }
    if (!m_event)
        m_event = comp_node().create_event(0);
    m_host_value.copy_from(input(0)->dev_tensor());
    // Recorded after the copy is queued, so waiting for the event in value_host also waits for the
    // copy.
    m_event->record();
    ++m_nr_device_copy;
}

const HostTensor& GetCondOpr::value_host() {
    // The event exists only once the copying path has executed; with a static condition this
    // assertion fails, and value_dev is the one to use.
    engine_assert(m_event);
    m_event->host_wait();
    return m_host_value;
}

// Needs subgraph_outspec_item to have created the operator, and the body to have run so that a
// value is present. Fetching a non-static condition blocks the host until its copy has arrived.
bool CondManager::should_loop() {
    engine_assert(m_get_cond_opr);
    dnn::TensorLayout ly;
    const void* ptr;
    if (m_get_cond_opr->static_value()) {
        const DeviceTensor& t = m_get_cond_opr->value_dev();
        ly = t.layout();
        ptr = t.raw_ptr();
    } else {
        const HostTensor& t = m_get_cond_opr->value_host();
        ly = t.layout();
        ptr = t.raw_ptr();
    }
    engine_assert_expr("cond.layout.is_scalar()", ly.ndim == 1 && ly.shape[0] == 1);
    switch (ly.dtype.enumv()) {
        case dnn::DTypeEnum::Float32:
        case dnn::DTypeEnum::Float16:
        case dnn::DTypeEnum::BFloat16: {
            double v;
            static_cast_dtype<double>(&v, ly.dtype, ptr);
            // Floating conditions use a tolerance: -0.5 continues, 0.000001 stops, and NaN also
            // stops because the comparison is false. The integer cases continue on any nonzero
            // value, negative ones included.
            return std::fabs(v) > 1e-5;
        }
        case dnn::DTypeEnum::Uint8:
            return *static_cast<const uint8_t*>(ptr) != 0;
        case dnn::DTypeEnum::Int8:
            return *static_cast<const int8_t*>(ptr) != 0;
        case dnn::DTypeEnum::Int16:
            return *static_cast<const int16_t*>(ptr) != 0;
        case dnn::DTypeEnum::Int32:
            return *static_cast<const int32_t*>(ptr) != 0;
        default:
            engine_throw("unhandled dtype for loop condition: %s",
                         ly.dtype.valid() ? ly.dtype.name() : "invalid");
    }
}

ComputingGraph::OutputSpecItem CondManager::subgraph_outspec_item() {
    engine_assert_expr("m_var.node()", m_var);
    // The operator is kept between calls and rebuilt only when the condition variable has changed.
    // The callback stays empty because should_loop reads the value from the operator itself.
    if (!m_get_cond_opr || m_get_cond_opr->input(0) != m_var)
        m_get_cond_opr = insert_opr_cast<GetCondOpr>(m_var->owner_graph(), m_var,
                                                      OprPlacementConfig());
    return {m_get_cond_opr->output(0), {}};
}

}  // namespace opr
}  // namespace engine
