/*
 * Cuts tensors into parts and joins them again along an axis, or cuts a flat buffer into
 * parameters at given offsets. Shape inference works out where each part lies, memory planning
 * then tries to make outputs read-only views of the input, and execution copies what could not
 * become a view. Split keeps one record per output that all three stages share, so inference must
 * have filled the records before planning or execution reads them. Concat has no such state and
 * copies each input into its range. ParamPackSplit works through views alone, and ParamPackConcat
 * cannot be constructed.
 */
#include "opr/split_concat.h"

#include <cstring>
#include <limits>

#include "engine/dtype_value.h"
#include "engine/error.h"
#include "graph/impl/computing_graph_impl.h"
#include "graph/impl/seq_comp_node.h"
#include "opr/basic_arith.h"
#include "opr/internal/index_desc.h"

namespace engine {
namespace opr {

using static_infer::DepType;
using static_infer::InferInput;
using static_infer::SourceType;

namespace {

// The range [begin, begin + size) of layout on axis.
SubTensorView axis_range(const TensorLayout& layout, size_t axis, size_t begin, size_t size) {
    // Slice takes an end position and not a length: begin 2 with size 3 selects indices 2, 3 and
    // 4. The view keeps the strides of layout, so no data moves.
    return Slice(static_cast<ptrdiff_t>(begin), static_cast<ptrdiff_t>(begin + size))
            .apply(layout, static_cast<int>(axis));
}

// The offsets and shapes of a ParamPackSplit (kept by the operator, which
// outlives the key): packs of one buffer cut differently are not one node.
class PackLayoutKey final : public Hashable {
public:
    PackLayoutKey(const std::vector<int32_t>& offsets, const std::vector<TensorShape>& shapes)
            : m_offsets(offsets), m_shapes(shapes) {}

    // The address of the static tag identifies the key type. is_same casts without a check, so it
    // must be given only a key that returns the same tag.
    const void* dyn_typeinfo() const override {
        static const char tag = 0;
        return &tag;
    }
    // Hashes the offsets followed by each shape with its ndim in front. The ndim keeps shape lists
    // apart that hold the same numbers: {2, 3}, {4} gives 2, 2, 3, 1, 4, while {2}, {3, 4} gives
    // 1, 2, 2, 3, 4.
    uint64_t hash() const override {
        std::vector<uint64_t> words(m_offsets.begin(), m_offsets.end());
        for (const TensorShape& s : m_shapes) {
            words.push_back(s.ndim);
            words.insert(words.end(), s.shape, s.shape + s.ndim);
        }
        uint64_t h = hash_pod_bytes(words.data(), words.size() * sizeof(uint64_t));
        // A result of 0 is replaced by 1, so this method never returns 0.
        return h ? h : 1;
    }
    bool is_same(const Hashable& rhs) const override {
        auto& r = static_cast<const PackLayoutKey&>(rhs);
        // The counts are compared first, so that the loop can index both shape lists with one i.
        if (m_offsets != r.m_offsets || m_shapes.size() != r.m_shapes.size())
            return false;
        for (size_t i = 0; i < m_shapes.size(); ++i)
            if (!m_shapes[i].eq_shape(r.m_shapes[i]))
                return false;
        return true;
    }

private:
    const std::vector<int32_t>& m_offsets;
    const std::vector<TensorShape>& m_shapes;
};

// Requests the copy stream for a var whose data has to cross between memory nodes. Split and
// Concat call it only after comp nodes are assigned, because the decision compares the memory
// nodes of input and output.
void register_copy_stream(VarNode* var) {
    ComputingGraphImpl::downcast(var->owner_graph())
            ->seq_comp_node_optimizer()
            .register_stream_var(var, CompNode::Stream::COPY,
                                 SeqCompNodeAssigner::StreamPropType::WEAK);
}

}  // namespace

/* ---------------- Split ---------------- */

Split::Options Split::Options::make_partition(int32_t axis, const VarNodeArray& partition) {
    // nr_part is not set here; the Split constructor derives it from the number of partition vars.
    Options opt;
    opt.method = Method::SPECIFY;
    opt.axis = axis;
    opt.partition = partition;
    return opt;
}

// The number of parts must be given up front: the constructor creates the outputs long before the
// callback sees an axis length. update_records later checks that the callback returns exactly this
// many sizes.
Split::Options Split::Options::make_callback(int32_t axis, size_t nr_part, Callback callback) {
    Options opt;
    opt.method = Method::CALLBACK;
    opt.axis = axis;
    opt.nr_part = nr_part;
    opt.callback = std::move(callback);
    return opt;
}

Split::Split(VarNode* inp, const Options& opt, const OprPlacementConfig& config)
        : OperatorNodeBase(inp->owner_graph(), config, "split"), m_opt(opt) {
    add_input({inp});
    // The axis enters the key as written, so -1 and the equal positive axis are not merged.
    add_dedup_key<PODHash<int32_t>>(m_opt.axis);
    if (m_opt.method != Options::Method::SPECIFY) {
        // a callback cannot be compared: such a split is never merged
        add_dedup_key<PODHash<const void*>>(static_cast<const void*>(this));
        engine_assert_expr("m_opt.method == Options::Method::CALLBACK",
                           m_opt.method == Options::Method::CALLBACK);
        engine_assert_expr("m_opt.nr_part", m_opt.nr_part);
        engine_assert_expr("m_opt.callback", static_cast<bool>(m_opt.callback));
    } else {
        engine_assert_expr("!m_opt.partition.empty()", !m_opt.partition.empty());
        // The size vars follow the tensor, so the size of part i is input i + 1. update_records
        // relies on this shift.
        add_input(m_opt.partition);
        enable_shape_from_var(*this, 0, 1);
        m_opt.nr_part = m_opt.partition.size();
    }
    for (size_t i = 0; i < m_opt.nr_part; ++i)
        opr_add_output(*this, ssprintf("o%zd", static_cast<ptrdiff_t>(i)))->dtype(inp->dtype());
    // One record per output. The count stays fixed from here on, so the index captured by the
    // inference functions remains in range.
    m_records.resize(m_opt.nr_part);
}

VarNodeArray Split::make(VarNode* inp, const Options& opt, const OprPlacementConfig& config) {
    OperatorNodeBase* opr = insert_opr_of<Split>(inp->owner_graph(), inp, opt, config);
    return opr->output();
}

// Resolves the axis against ndim at each use, because the rank may be unknown at construction.
// With ndim 4, axis -1 gives 3, while 4 and -5 both throw. The sum is done in a signed type so
// that an axis too far below zero shows up as negative.
size_t Split::axis_of(size_t ndim) const {
    int32_t axis = m_opt.axis;
    ptrdiff_t a = axis < 0 ? axis + static_cast<ptrdiff_t>(ndim) : axis;
    if (a < 0 || static_cast<size_t>(a) >= ndim)
        engine_throw("Split axis out of bound: input_ndim=%zu axis=%d", ndim, axis);
    return static_cast<size_t>(a);
}

// Adds up the lengths of the parts before i: with sizes 2, 3 and 4, part 2 starts at 5. It reads
// the records, so update_records must have run. The sum cannot wrap, because the total was checked
// there.
size_t Split::part_start(size_t i) const {
    size_t axis = axis_of(m_records[i].shape.ndim);
    size_t start = 0;
    for (size_t j = 0; j < i; ++j)
        start += m_records[j].shape[axis];
    return start;
}

// Sizes come from the records and strides from the given layout, so the same call serves the
// inferred value, the planned memory and the tensor seen at execution.
SubTensorView Split::part_spec(const TensorLayout& layout, size_t i) const {
    size_t axis = axis_of(m_records[i].shape.ndim);
    return axis_range(layout, axis, part_start(i), m_records[i].shape[axis]);
}

// Computes all parts at once and remembers the run id. The shape function of each output calls
// this, so without the early return the user's callback would run once per output instead of once
// per inference run.
void Split::update_records(const TensorShape& ishp, const InferInput& inp) {
    if (m_records_valid && inp.run_id == m_records_run_id)
        return;
    size_t axis = axis_of(ishp.ndim);
    std::vector<size_t> sizes;
    if (m_opt.method == Options::Method::CALLBACK) {
        sizes = m_opt.callback(ishp[axis]);
        engine_assert_expr("partition.size() == m_opt.nr_part", sizes.size() == m_opt.nr_part,
                           "nr_part=%zu but split callback returned %zu parts", m_opt.nr_part,
                           sizes.size());
    } else {
        // Entry 0 is the input's shape, so sizes start at entry 1 and the message subtracts one to
        // name the part.
        for (size_t i = 1; i < inp.val.size(); ++i) {
            const DeviceTensor& val = inp.val[i].value();
            engine_assert_expr("val.shape().is_scalar()", val.shape().is_scalar(),
                               "shapes for Split must be scalars");
            ptrdiff_t v;
            // The size may have any dtype the conversion accepts. It goes to a signed type first,
            // so that a negative size is seen before the cast to size_t would turn it into a huge
            // one.
            static_cast_dtype(&v, val.dtype(), val.raw_ptr(), 1);
            if (v < 0)
                engine_throw("negative partition size %td at part %zu", v, i - 1);
            sizes.push_back(static_cast<size_t>(v));
        }
    }
    size_t sum = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        engine_assert_expr("p", sizes[i], "got zero partition size at part %zu, tot_size=%zu", i,
                           ishp[axis]);
        // A part has the input's shape except on the split axis: {4, 10} split on axis 1 into 3
        // and 7 gives {4, 3} and {4, 7}.
        m_records[i].shape = ishp;
        m_records[i].shape[axis] = sizes[i];
        // a sum that wraps around could match the axis with parts far past it
        engine_assert_expr("size == ishp.shape[axis]", !__builtin_add_overflow(sum, sizes[i], &sum),
                           "split size sums to more than %zu, but shape at the axis is %zd",
                           std::numeric_limits<size_t>::max(), static_cast<ptrdiff_t>(ishp[axis]));
    }
    // The parts must cover the axis exactly. For length 10, sizes 3, 3, 4 pass and 3, 3, 3 throw
    // with a sum of 9.
    engine_assert_expr("size == ishp.shape[axis]", sum == ishp[axis],
                       "split size sums to %zd, but shape at the axis is %zd",
                       static_cast<ptrdiff_t>(sum), static_cast<ptrdiff_t>(ishp[axis]));
    // Stored last on purpose: if a check above throws, the records are not marked as belonging to
    // this run, and the next call computes them again.
    m_records_run_id = inp.run_id;
    m_records_valid = true;
}

void Split::output_shape(TensorShape&, const dnn::TensorShapeArray&, const HostValueArray&) {
    // the parts' shapes are registered per output below
    engine_assert_expr("0", false);
}

void Split::init_output_static_infer_desc() {
    auto& mgr = owner_graph()->static_infer_manager();
    // Each part depends on all the sizes and not just its own, since update_records checks the
    // total and fills every record.
    static_infer::DepVal deps{{input(0), DepType::SHAPE}};
    for (size_t i = 1; i < input().size(); ++i)
        deps.push_back({input(i), DepType::VALUE});
    for (size_t i = 0; i < output().size(); ++i) {
        mgr.register_shape_infer(
                output(i), {SourceType::DEP, deps, [this, i](TensorShape& dest, const InferInput& inp) {
                                update_records(inp.val[0].shape(), inp);
                                dest = m_records[i].shape;
                                return true;
                            }});
    }
    // The contents of the parts can be inferred only when those of the input can; the shapes
    // registered above do not need this.
    if (!has_value_infer(input(0)))
        return;
    for (size_t i = 0; i < output().size(); ++i) {
        mgr.register_value_infer(
                output(i),
                {SourceType::DEP,
                 {{input(0), DepType::VALUE}, {output(i), DepType::SHAPE}},
                 [this, i](DeviceTensor& dest, const InferInput& inp) {
                     // The record is read without calling update_records. The dependency on the
                     // shape of output i has the shape function evaluated first, and the assert
                     // confirms that the record still agrees with it.
                     const TensorShape& cur_shp = m_records[i].shape;
                     engine_assert_expr("cur_shp.eq_shape(inp.val[1].shape())",
                                        cur_shp.eq_shape(inp.val[1].shape()));
                     const DeviceTensor& src = inp.val[0].value();
                     dest.copy_from(src.sub(part_spec(src.layout(), i)));
                     return true;
                 }});
    }
}

// With no configured comp node the outputs follow the input, with one they all use it, and with
// several the count must match so that output i gets entry i.
void Split::assign_output_comp_nodes() {
    const auto& conf = config().comp_node();
    if (conf.size() <= 1) {
        CompNode cn = conf.empty() ? input(0)->comp_node() : conf[0];
        for (VarNode* o : output())
            o->comp_node(cn);
    } else {
        engine_assert_expr("conf_node.size() == output().size()", conf.size() == output().size(),
                           "number of CompNodes specified in config should equal to number of "
                           "output, but got %zd configured CompNodes while there are %zd output "
                           "(node_name=%s node_type=%s)",
                           static_cast<ptrdiff_t>(conf.size()),
                           static_cast<ptrdiff_t>(output().size()), cname(), dyn_typeinfo()->name);
        for (size_t i = 0; i < output().size(); ++i)
            output(i)->comp_node(conf[i]);
    }
    // Runs after every output has its comp node, since it compares memory nodes. Parts that stay
    // on the input's memory node need no transfer and keep their stream.
    for (VarNode* o : output())
        if (o->comp_node().mem_node() != input(0)->comp_node().mem_node())
            register_copy_stream(o);
}

void Split::build_node_prop(NodeProp& prop) {
    OperatorNodeBase::build_node_prop(prop);
    // Outputs may be placed on memory nodes other than the input's, as assign_output_comp_nodes
    // allows.
    prop.add_flag(NodeProp::Flag::CROSS_MEMORY_NODE);
    // Only this method has size vars among its inputs; a callback split has the tensor as its sole
    // input.
    if (m_opt.method == Options::Method::SPECIFY)
        shape_from_var_node_prop(*this, prop);
}

void Split::add_input_layout_checks() {
    // Drops the forwarding results of an earlier plan. execute_part skips the copy when
    // mem_fwd_success is set, so a stale true would leave an output without its data.
    m_readonly_fwd_called = false;
    for (PartRecord& r : m_records)
        r.mem_fwd_success = false;
    // A part on another comp node has to be copied there, and for that the input must be
    // contiguous. One such output is enough, hence the break.
    for (VarNode* o : output())
        if (o->comp_node() != input(0)->comp_node()) {
            input(0)->require_contiguous_layout();
            break;
        }
}

// Tries to turn each part into a view of the input. This is an optimisation and not a must: on a
// proxy graph, on a different comp node or when the var refuses, the flag stays false and
// execute_part copies the part instead.
void Split::plan_readonly_forwarding() {
    m_readonly_fwd_called = true;
    const TensorLayout& ily = input(0)->raw_mem_plan().layout();
    bool proxy = owner_graph()->options().imperative_proxy_graph;
    for (size_t i = 0; i < output().size(); ++i) {
        VarNode* out = output(i);
        PartRecord& rec = m_records[i];
        engine_assert_expr("out->shape().eq_shape(spec.shape)", out->shape().eq_shape(rec.shape));
        // Uses the planned layout of the input, because strides can differ from those of a plain
        // contiguous tensor. The view is kept so that execute_part can verify the address.
        rec.subspec = part_spec(ily, i);
        rec.mem_fwd_success = false;
        if (!proxy && out->comp_node() == input(0)->comp_node())
            rec.mem_fwd_success = out->set_fwd_in2out_readonly(input(0), rec.subspec);
    }
}

// Links the input with the outputs that plan_readonly_forwarding may make views of it, in both
// directions, since either side can then hold the same storage. Outputs on other comp nodes always
// get their own memory and are left out.
void Split::add_dynamic_alloc_chains() {
    for (VarNode* o : output())
        if (o->comp_node() == input(0)->comp_node()) {
            input(0)->add_dynamic_alloc_chain(o);
            o->add_dynamic_alloc_chain(input(0));
        }
}

void Split::execute_part(size_t i) {
    const DeviceTensor& in = input(0)->dev_tensor();
    const DeviceTensor& out = output(i)->dev_tensor();
    const PartRecord& rec = m_records[i];
    // A forwarded part already shows the right data, so only its address is checked: input start
    // plus the view's byte offset.
    if (rec.mem_fwd_success) {
        engine_assert_expr("out.raw_ptr() == in.raw_ptr() + spec.subspec.offset_byte()",
                           out.raw_ptr() == in.raw_ptr() + rec.subspec.offset_byte());
        return;
    }
    // the region of the input as it is now, whether or not the planner saw it
    out.copy_from_fixlayout(in.sub(part_spec(in.layout(), i)));
}

void Split::do_execute(ExecEnv& env) {
    ComputingGraph* graph = owner_graph();
    for (size_t i = 0; i < output().size(); ++i) {
        VarNode* out = output(i);
        const VarReceiverInfo& info = graph->var_receiver_info(out);
        if (!info.dev_value && !info.host_value && !info.shape)
            continue;  // nobody reads this part
        CompNode cn = out->comp_node();
        // Each part is dispatched on its own comp node. The lambda captures cn and i by value,
        // because the loop moves on and the work may run later. The start and end events enclose
        // the work of a single part.
        env.dispatch_on_comp_node(cn, [this, graph, cn, i]() {
            graph->event().signal(KernelStartOnCompNodeEvent{this, cn});
            execute_part(i);
            graph->event().signal(KernelEndOnCompNodeEvent{this, cn});
        });
    }
}

/* ---------------- Concat ---------------- */

Concat::Concat(const VarNodeArray& inp, int32_t axis, const OprPlacementConfig& config)
        : OutputShapeFromInputOprBase(inp.at(0)->owner_graph(), config, "concat"), m_axis(axis) {
    add_input(inp);
    add_dedup_key<PODHash<int32_t>>(m_axis);
    // The output may be empty, which happens when all inputs have length 0 on the axis.
    opr_add_output(*this, {})->add_flag(VarNode::Flag::ALLOW_EMPTY_SHAPE);
}

VarNode* Concat::make(const VarNodeArray& inp, int32_t axis, const OprPlacementConfig& config) {
    engine_assert_expr("!inp.empty()", !inp.empty());
    // A single input is returned unchanged and no node is inserted, so axis and config have no
    // effect in that case.
    if (inp.size() == 1)
        return inp[0];
    // The operator is built on the promoted vars and not on inp, so all its inputs share one dtype
    // and can be copied into one output.
    DTypePromotion promotion(inp);
    const VarNodeArray& vars = promotion.get_vars();
    return insert_opr_of<Concat>(vars[0]->owner_graph(), vars, axis, config)->output(0);
}

// Starts from the first shape and adds the axis length of each further one; all other dimensions
// must be equal. On axis 1, {2, 3} and {2, 5} give {2, 8}, while {2, 3} and {4, 5} throw with
// mismatch axis 0.
void Concat::get_output_var_shape(const std::vector<TensorShape>& inp_shape,
                                  std::vector<TensorShape>& out_shape) {
    TensorShape out = inp_shape[0];
    // ndim is made signed because negating the unsigned value would wrap. For ndim 2 the valid
    // axes are -2 to 1.
    int32_t ndim = static_cast<int32_t>(out.ndim);
    if (m_axis < -ndim || m_axis >= ndim)
        engine_throw("concat axis out of bound: input_ndim=%zu axis=%d", out.ndim, m_axis);
    size_t axis = static_cast<size_t>(m_axis < 0 ? m_axis + ndim : m_axis);
    for (size_t i = 1; i < inp_shape.size(); ++i) {
        const TensorShape& cur = inp_shape[i];
        if (cur.ndim != out.ndim)
            engine_throw("ndim mismatch: shape=%s inp[%zd]=%s", out.to_string().c_str(),
                         static_cast<ptrdiff_t>(i), cur.to_string().c_str());
        for (size_t j = 0; j < out.ndim; ++j) {
            if (j == axis)
                continue;
            if (cur[j] != out[j])
                engine_throw("Concat input shapes mismatch: accum_out_shape=%s cur_inp_shape=%s "
                             "inp_idx=%zu axis_concat=%d axis_mismatch=%d",
                             out.to_string().c_str(), cur.to_string().c_str(), i,
                             static_cast<int>(axis), static_cast<int>(j));
        }
        // hinted shapes can be arbitrarily large: a wrapped sum would pass
        // for a small output
        size_t sum;
        if (__builtin_add_overflow(out[axis], cur[axis], &sum))
            engine_throw("Concat output size overflows at axis %d: accum_out_shape=%s "
                         "cur_inp_shape=%s inp_idx=%zu",
                         static_cast<int>(axis), out.to_string().c_str(),
                         cur.to_string().c_str(), i);
        out[axis] = sum;
    }
    out_shape.assign(1, out);
}

void Concat::init_output_static_infer_desc() {
    OutputShapeFromInputOprBase::init_output_static_infer_desc();
    static_infer::DepVal deps;
    for (VarNode* i : input()) {
        // One input without an inferable value is enough to give up value inference; the shape
        // inference registered by the base call above stays in place.
        if (!has_value_infer(i))
            return;
        deps.push_back({i, DepType::VALUE});
    }
    owner_graph()->static_infer_manager().register_value_infer(
            output(0), {SourceType::DEP, deps, [this](DeviceTensor& dest, const InferInput& inp) {
                            const DeviceTensor& v0 = inp.val[0].value();
                            size_t axis = normalize_axis(m_axis, v0.layout().ndim);
                            // Only the axis length is added up here, because get_output_var_shape
                            // is where mismatched dimensions and overflow are refused.
                            TensorShape oshp = v0.shape();
                            for (size_t i = 1; i < inp.val.size(); ++i)
                                oshp[axis] += inp.val[i].value().shape(axis);
                            DeviceTensor out(v0.comp_node(), oshp, v0.dtype());
                            size_t start = 0;
                            // start is the running position on the axis. With lengths 3 and 5 the
                            // first value fills [0, 3) and the second [3, 8), so the ranges touch
                            // without gaps or overlap.
                            for (auto& e : inp.val) {
                                const DeviceTensor& v = e.value();
                                size_t s = v.shape(axis);
                                out.sub(axis_range(out.layout(), axis, start, s))
                                        .copy_from_fixlayout(v);
                                start += s;
                            }
                            dest = out;
                            return true;
                        }});
}

void Concat::build_node_prop(NodeProp& prop) {
    OutputShapeFromInputOprBase::build_node_prop(prop);
    prop.add_flag(NodeProp::Flag::CROSS_MEMORY_NODE);
    // Comes after the base call because it resets the dependency types of the inputs. Adding
    // ALLOW_EMPTY_VALUE lets an input of length 0 take part, and the vector needs one entry per
    // input.
    prop.reset_dep_type(input(), std::vector<uint32_t>(input().size(),
                                                       NodeProp::DepType::DEV_VALUE |
                                                               NodeProp::DepType::ALLOW_EMPTY_VALUE));
}

// Only inputs that come from another comp node must be contiguous. Those on the output's comp node
// may keep their strides, since the copy works through their layout.
void Concat::add_input_layout_checks() {
    for (VarNode* i : input())
        if (i->comp_node() != output(0)->comp_node())
            i->require_contiguous_layout();
}

void Concat::assign_output_comp_nodes() {
    // The base call assigns the output's comp node, which the loop then compares with each input,
    // so it has to come first. The first input on another memory node settles the matter, as there
    // is just one output to register.
    OutputShapeFromInputOprBase::assign_output_comp_nodes();
    for (VarNode* i : input())
        if (i->comp_node().mem_node() != output(0)->comp_node().mem_node()) {
            register_copy_stream(output(0));
            return;
        }
}

// Copies the inputs side by side in input order, the same order in which inference summed their
// lengths, so start ends at the output's length on the axis. An empty input leaves start where it
// was.
void Concat::scn_do_execute() {
    const DeviceTensor& out = output(0)->dev_tensor();
    size_t start = 0;
    for (VarNode* i : input()) {
        const DeviceTensor& v = i->dev_tensor();
        size_t axis = normalize_axis(m_axis, v.layout().ndim);
        size_t s = v.shape(axis);
        out.sub(axis_range(out.layout(), axis, start, s)).copy_from_fixlayout(v);
        start += s;
    }
}

/* ---------------- ParamPackSplit ---------------- */

ParamPackSplit::ParamPackSplit(VarNode* src, const std::vector<int32_t>& offsets,
                               const std::vector<TensorShape>& shapes,
                               const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(src->owner_graph(), config, "ParamPackSplit"),
          m_shapes(shapes),
          m_offsets(offsets) {
    add_input({src});
    // The members are passed and not the constructor's arguments, because the key keeps references
    // and the arguments may be gone once construction ends.
    add_dedup_key<PackLayoutKey>(m_offsets, m_shapes);
    for (size_t i = 0; i < shapes.size(); ++i) {
        // Each shape must hold at least one element. The offsets are not compared with the shapes
        // here; that happens in plan_readonly_forwarding.
        engine_assert_expr("shapes[i].total_nr_elems()", shapes[i].total_nr_elems(),
                           "empty param is not allowed!");
        opr_add_output(*this, ssprintf("param_pack_o%zu", i))->dtype(src->dtype());
    }
}

VarNodeArray ParamPackSplit::make(VarNode* src, const std::vector<int32_t>& offsets,
                                  const std::vector<TensorShape>& shapes,
                                  const OprPlacementConfig& config) {
    return insert_opr_of<ParamPackSplit>(src->owner_graph(), src, offsets, shapes, config)
            ->output();
}

// Output shapes are constants taken from the constructor and do not depend on the input. Whether
// the input fits them is checked only during planning and execution.
void ParamPackSplit::init_output_static_infer_desc() {
    auto& mgr = owner_graph()->static_infer_manager();
    for (size_t i = 0; i < output().size(); ++i)
        mgr.register_shape_infer(output(i), static_infer::ShapeInferDesc::make_const(m_shapes[i]));
}

void ParamPackSplit::add_input_layout_checks() {
    // Offsets count elements from the start of the buffer, which gives the right memory position
    // only if the input has no gaps.
    input(0)->require_contiguous_layout();
}

// The last offset doubles as the size of the whole buffer. The list is tested for being empty
// before back() is called, and the sign before the cast, where a negative value would become huge.
void ParamPackSplit::check_input_size(size_t inp_size) const {
    engine_assert_expr("inp_size == m_offsets.back()",
                       !m_offsets.empty() && m_offsets.back() >= 0 &&
                               inp_size == static_cast<size_t>(m_offsets.back()),
                       "input shape should match offsets");
}

void ParamPackSplit::plan_readonly_forwarding() {
    // The list holds two numbers per part, and the loop reads the first as the start. For shapes
    // {2, 3} and {4}, offsets {0, 6, 8, 12} put the parts at elements 0 and 8 of a buffer of 12.
    engine_assert_expr("m_offsets.size() == output().size() * 2",
                       m_offsets.size() == output().size() * 2);
    // every view must lie inside the buffer, whose size is the last offset
    check_input_size(input(0)->shape().total_nr_elems());
    size_t total = static_cast<size_t>(m_offsets.back());
    bool proxy = owner_graph()->options().imperative_proxy_graph;
    for (size_t i = 0; i < output().size(); ++i) {
        int32_t begin = m_offsets[2 * i];
        size_t nr = m_shapes[i].total_nr_elems();
        // The start is compared with total first, so that total - begin cannot wrap. Testing nr
        // against the remainder also avoids an overflow in begin + nr. With total 12 and begin 8,
        // up to 4 elements fit.
        if (begin < 0 || static_cast<size_t>(begin) > total || nr > total - begin)
            engine_throw("param pack part %zu at offset %d with %zu elements exceeds %zu", i,
                         begin, nr, total);
        TensorLayout layout(m_shapes[i], input(0)->dtype());
        engine_assert_expr("layout.ndim && layout.dtype.valid()",
                           layout.ndim && layout.dtype.valid());
        SubTensorView spec = SubTensorView::from_element_offset(layout, begin);
        // Unlike Split there is no copy to fall back on, so a view that is refused is an error,
        // and so is a proxy graph, where forwarding is not attempted.
        engine_assert_expr("output(i)->set_fwd_in2out_readonly(input(0), spec)",
                           !proxy && output(i)->set_fwd_in2out_readonly(input(0), spec));
    }
}

// Every output is a view of the input, so all of them are linked with it in both directions
// without comparing comp nodes.
void ParamPackSplit::add_dynamic_alloc_chains() {
    for (VarNode* o : output()) {
        input(0)->add_dynamic_alloc_chain(o);
        o->add_dynamic_alloc_chain(input(0));
    }
}

// The outputs already share the input's memory, so nothing is copied; the size is checked again
// against the input present at execution.
void ParamPackSplit::scn_do_execute() {
    check_input_size(input(0)->shape().total_nr_elems());
}

/* ---------------- ParamPackConcat ---------------- */

ParamPackConcat::ParamPackConcat(const VarNodeArray& params, VarNode* offsets_var,
                                 const std::vector<int32_t>& offsets,
                                 const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(params.at(0)->owner_graph(), config, "ParamPackConcat"),
          m_offsets(offsets) {
    // These checks run before the final throw, so params on different comp nodes are reported as
    // such and not as an operator kind that is not built.
    CompNode cn = params[0]->comp_node();
    for (size_t i = 1; i < params.size(); ++i)
        engine_assert_expr("cn == inp[i]->comp_node()", cn == params[i]->comp_node(),
                           "input var for param pack must in same comp node");
    add_input(params);
    add_input({offsets_var});
    add_output_vars(*this, 1, true);
    output(0)->dtype(params[0]->dtype());
    get_dnn_handle(cn);
    engine_throw("operator kind ParamPackConcat is not built in this system");
}

// Inserting the node runs the constructor, which throws, so callers get an exception and never a
// var.
VarNode* ParamPackConcat::make(const VarNodeArray& params, VarNode* offsets_var,
                               const std::vector<int32_t>& offsets,
                               const OprPlacementConfig& config) {
    return insert_opr_of<ParamPackConcat>(params.at(0)->owner_graph(), params, offsets_var,
                                          offsets, config)
            ->output(0);
}

void ParamPackConcat::init_output_static_infer_desc() {
    // never inserted: construction fails
    engine_assert_expr("0", false);
}

// No object outlives its constructor, so reaching this call would mean that the throw there had
// been removed without adding a kernel.
void ParamPackConcat::scn_do_execute() {
    engine_assert_expr("0", false);
}

}  // namespace opr
}  // namespace engine
