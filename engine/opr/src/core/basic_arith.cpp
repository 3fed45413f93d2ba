/*
 * Builds and runs elementwise arithmetic, dtype conversion, in-place update and constant-power
 * nodes of the graph. The static make functions settle dtypes, operand order and trivial cases
 * before inserting a node. Elemwise nodes and the graph-free perform meet in one exec helper,
 * which splits fused multiply-add modes into MUL and ADD steps when the operand layouts do not
 * match. Results whose inputs are inferable are folded by process-wide CPU operators, which are
 * used under a mutex and synced before it is released.
 */
#include "opr/basic_arith.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

#include "engine/log.h"
#include "opr/elemwise_multi_type.h"
#include "opr/io.h"
#include "opr/tensor_manip.h"
#include "opr/utility.h"

namespace engine {
namespace opr {

using static_infer::DepType;
using static_infer::InferInput;
using static_infer::InferType;
using static_infer::SourceType;

namespace {

// The process-wide folding operators live with the default CPU comp node.
template <class Opr>
struct FoldingOpr {
    std::mutex mtx;  // guards opr and every use of it
    // Starts out empty; the folding code creates the library operator on first use, with mtx held.
    Opr opr;
};

template <class Opr>
FoldingOpr<Opr>& folding_opr() {
    // Only the address matters: each instantiation has its own static, so each Opr type gets its
    // own entry on the comp node.
    static const char key = 0;
    auto obj = get_comp_node_object(CompNode::default_cpu(), &key, [] {
        return std::static_pointer_cast<void>(std::make_shared<FoldingOpr<Opr>>());
    });
    // the comp node keeps the object until its finalisation
    return *static_cast<FoldingOpr<Opr>*>(obj.get());
}

bool all_have_value_infer(const VarNodeArray& vars) {
    for (VarNode* v : vars)
        if (!has_value_infer(v))
            return false;
    return true;
}

// The reference borrows the tensor's memory, so the storage has to outlive the exec that uses it.
dnn::TensorRef tensor_ref(const DeviceTensor& t) {
    return {t.raw_ptr(), t.layout()};
}

using Mode = Elemwise::Mode;

// Validity is tested first, so an unset dtype counts as not quantized instead of being asked for
// its category.
bool is_quantized(dnn::DType dt) {
    return dt.valid() && dt.category() == dnn::DTypeCategory::QUANTIZED;
}

// The quantized kernels requantize each operand from its own scale, so
// operands of one quantized kind may differ in the scales the dtype
// promotion lets pass.
bool same_quantized_kind(dnn::DType a, dnn::DType b) {
    // Scales are left out of the comparison: two QuantizedS8 dtypes with scales 0.1 and 0.2 match,
    // QuantizedS8 and QuantizedS32 do not.
    return is_quantized(a) && is_quantized(b) && a.enumv() == b.enumv();
}

// The library's quantized counterpart of mode ("Q" and its name) on cn, for
// QuantizedS8 and QuantizedS32; null otherwise (the other kinds are refused
// when run). Integer addition would wrap the codes; this one saturates them.
std::unique_ptr<dnn::ElemwiseMultiType> make_quantized_opr(CompNode cn, Mode mode, dnn::DType dt) {
    if (!dt.valid() ||
        (dt.enumv() != dnn::DTypeEnum::QuantizedS8 && dt.enumv() != dnn::DTypeEnum::QuantizedS32))
        return nullptr;
    using QMode = dnn::param::ElemwiseMultiType::Mode;
    // The counterpart is found by name, so a mode called ADD looks for QADD. If no name matches,
    // the result is null and elemwise_exec raises the error when the operands get there.
    std::string want = std::string("Q") + dnn::Elemwise::ModeTrait::from_mode(mode).name;
    for (uint32_t m = 0; m < dnn::param::ElemwiseMultiType::NR_MODES; ++m) {
        auto qmode = static_cast<QMode>(m);
        if (want != dnn::ElemwiseMultiType::ModeTrait::from_mode(qmode).name)
            continue;
        auto opr = get_dnn_handle(cn)->create_operator<dnn::ElemwiseMultiType>();
        opr->param().mode = qmode;
        return opr;
    }
    return nullptr;
}

// The exec shared by nodes and perform; node is null for perform. qopr is
// the quantized counterpart of the mode, or null. The node's scratch
// storage, when used, goes to *scratch.
void elemwise_exec(CompNode cn, dnn::TensorNDArray& inp, const dnn::TensorRef& out,
                   dnn::Elemwise& dnn_opr, dnn::ElemwiseMultiType* qopr, Elemwise* node,
                   bool* fallback_logged, DeviceTensorStorage* scratch) {
    Mode mode = dnn_opr.param().mode;
    // Gives a contiguous tensor with the shape and dtype of layout, dropping its strides. Without
    // a node it is a fresh allocation that must live until the queued work is done; a node reuses
    // the storage in *scratch.
    auto temporary = [&](const TensorLayout& layout) {
        TensorLayout dense(static_cast<const TensorShape&>(layout), layout.dtype);
        if (!node)
            return DeviceTensor(cn, dense);
        DeviceTensor t;
        // the storage the node holds is kept while it is big enough: letting
        // it go in a recorded run would free memory while recording
        if (!scratch->empty() && scratch->comp_node() == cn &&
            scratch->size() >= dense.span().dist_byte()) {
            t.reset(*scratch, dense);
            return t;
        }
        // The held storage is absent, too small or on another comp node, so new storage is taken
        // and remembered for the next run.
        t = alloc_shared_scratch_tensor(node->owner_graph(), cn, dense);
        *scratch = t.storage();
        return t;
    };
    // Logs a node's first fallback only. The null test on node comes first because perform passes
    // no flag to dereference.
    auto log_fallback = [&](const char* what) {
        if (!node || *fallback_logged)
            return;
        std::string lys;
        for (size_t i = 0; i < inp.size(); ++i)
            lys += (i ? " " : "") + inp[i].layout.to_string();
        engine_log_debug("%s: %s input layouts mismatch: %s; fallback to normal computing",
                         node->cname(), what, lys.c_str());
        *fallback_logged = true;
    };
    // Leaves m in the operator's param, so a branch that calls run has to restore the original
    // mode at its end.
    auto run = [&](Mode m, dnn::TensorNDArray src, const dnn::TensorRef& dst) {
        dnn_opr.param().mode = m;
        dnn_opr.exec(src, dst);
    };
    if (mode == Mode::FUSE_MUL_ADD3) {
        const TensorLayout &a = inp[0].layout, &b = inp[1].layout, &c = inp[2].layout;
        // The single fused call is used when the addend has the layout of one factor or the shape
        // {1}. With contiguous a and b of {2,3}, a c of {2,3} or {1} goes direct, while {1,3}
        // takes the fallback.
        if (c.eq_layout(a) || c.eq_layout(b) || (c.ndim == 1 && c.shape[0] == 1)) {
            dnn_opr.exec(inp, out);
            return;
        }
        log_fallback("FUSE_MUL_ADD3");
        // Every operand is viewed at the output shape first: an addend of {1,3} against {2,3} gets
        // stride 0 on axis 0, so its row is read twice without a copy.
        for (auto& t : inp)
            t.layout = t.layout.broadcast(out.layout);
        // The product goes to a temporary because out may share memory with an input after
        // plan_writable_forwarding; writing a*b straight to out could destroy c before the ADD
        // reads it.
        DeviceTensor tmp = temporary(out.layout);
        run(Mode::MUL, {inp[0], inp[1]}, tensor_ref(tmp));
        run(Mode::ADD, {inp[2], tensor_ref(tmp)}, out);
        dnn_opr.param().mode = mode;
        if (!node)
            cn.sync();  // tmp dies here
        return;
    }
    if (mode == Mode::FUSE_MUL_ADD4) {
        const TensorLayout &a = inp[0].layout, &b = inp[1].layout, &c = inp[2].layout,
                           &d = inp[3].layout;
        // The direct call is used when the two products have pairwise equal layouts, in either
        // pairing of their factors.
        if ((a.eq_layout(c) && b.eq_layout(d)) || (a.eq_layout(d) && b.eq_layout(c))) {
            dnn_opr.exec(inp, out);
            return;
        }
        log_fallback("FUSE_MUL_ADD4");
        for (auto& t : inp)
            t.layout = t.layout.broadcast(out.layout);
        // a*b has to be computed into the temporary before c*d is written to out, since out may be
        // the memory of a or b.
        DeviceTensor tmp = temporary(out.layout);
        run(Mode::MUL, {inp[0], inp[1]}, tensor_ref(tmp));
        run(Mode::MUL, {inp[2], inp[3]}, out);
        run(Mode::ADD, {out, tensor_ref(tmp)}, out);
        dnn_opr.param().mode = mode;
        if (!node)
            cn.sync();
        return;
    }
    // Quantized operands either run on qopr or fail here; they do not fall through to the plain
    // operator below.
    if (is_quantized(inp[0].layout.dtype)) {
        if (!qopr)
            engine_throw("Unsupported Quantized Elemwise Mode %s: %d on %s",
                         inp[0].layout.dtype.name(), static_cast<int>(mode),
                         cn.to_string().c_str());
        qopr->exec(inp, out);
        return;
    }
    dnn_opr.exec(inp, out);
}

}  // namespace

/* ---------------- DTypePromotion ---------------- */

DTypePromotion::DTypePromotion(const VarNodeArray& vars) : m_vars(vars) {
    engine_assert_expr("!vars.empty()", !vars.empty());
    m_dtype = vars[0]->dtype();
    for (size_t i = 1; i < vars.size(); ++i) {
        dnn::DType dt = vars[i]->dtype();
        // The comparison is with the running result, and the flag stays set once raised. For
        // Int32, Float32, Float32 the second var raises it and moves m_dtype to Float32; the third
        // matches, but the first still needs converting.
        if (dt != m_dtype)
            m_changed = true;
        m_dtype = dtype_promotion(m_dtype, dt);
    }
}

// Has to come before get_vars: afterwards the vars are already converted to the earlier dtype, so
// a change is refused.
void DTypePromotion::set_dtype(dnn::DType dtype) {
    engine_assert_expr("!m_finalized", !m_finalized);
    if (dtype != m_dtype) {
        m_dtype = dtype;
        m_changed = true;
    }
}

// Converts on the first call only and returns the same array from then on. TypeCvt::make hands
// back vars that already have the target dtype, so conversion nodes appear just where they are
// needed.
const VarNodeArray& DTypePromotion::get_vars() {
    if (!m_finalized) {
        m_finalized = true;
        if (m_changed)
            for (auto& v : m_vars)
                v = TypeCvt::make(v, m_dtype);
    }
    return m_vars;
}

/* ---------------- Elemwise ---------------- */


Elemwise::Elemwise(const VarNodeArray& inputs, const Param& param,
                   const OprPlacementConfig& config)
        : LibraryBackedOpr(inputs[0]->owner_graph(), config,
                           dnn::Elemwise::ModeTrait::from_mode(param.mode).name, false),
          m_param(param) {
    add_output_vars(*this, 1, false);
    output(0)->add_flag(VarNode::Flag::ALLOW_EMPTY_SHAPE);
    add_dedup_key<PODHash<Param>>(m_param);
    add_input(inputs);
    engine_assert_expr("m_input_broadcastable.size() >= inputs.size()",
                       m_input_broadcastable.size() >= inputs.size());
    // A flag that ends up false means the input must already have the output shape;
    // get_output_var_shape enforces this.
    m_input_broadcastable.reset();
    for (size_t i = 0; i < inputs.size(); ++i)
        m_input_broadcastable[i] = !inputs[i]->owner_opr()->same_type<MarkNoBroadcast>();
    // A single input defines the output shape, so nothing can broadcast it.
    if (inputs.size() == 1) {
        m_input_broadcastable[0] = false;
    } else {
        auto& mgr = owner_graph()->static_infer_manager();
        size_t nr_non_scalar = 0, non_scalar = 0;
        for (size_t i = 0; i < inputs.size(); ++i) {
            bool scalar = false;
            // A shape that is not constant at build time counts as non-scalar, since it may turn
            // out to be anything.
            if (mgr.get_infer_type(inputs[i]).shape == InferType::CONST) {
                const TensorShape& s = mgr.infer_shape(inputs[i]);
                scalar = s.ndim == 1 && s.shape[0] == 1;
            }
            if (!scalar) {
                ++nr_non_scalar;
                non_scalar = i;
            }
        }
        // When all other inputs have the constant shape {1}, the remaining one decides the output
        // shape. Inputs {1} and {4,5} mark the second; {4,5} and {1,5} are two non-scalars and
        // mark neither.
        if (nr_non_scalar == 1)
            m_input_broadcastable[non_scalar] = false;
    }
    dnn::DType dt0 = inputs[0]->dtype();
    if (dt0.valid() && dt0.category() == dnn::DTypeCategory::QUANTIZED) {
        Mode m = param.mode;
        engine_assert_expr(
                "param.mode == Param::Mode::ADD || param.mode == Param::Mode::SUB || "
                "param.mode == Param::Mode::NEGATE || param.mode == Param::Mode::RELU || "
                "param.mode == Param::Mode::MAX || param.mode == Param::Mode::MIN",
                m == Mode::ADD || m == Mode::SUB || m == Mode::NEGATE || m == Mode::RELU ||
                        m == Mode::MAX || m == Mode::MIN,
                "Only ADD, SUB, NEGATE, RELU, MAX and MIN is guaranteed to be supported on "
                "Elemwise for quantized DType, no support %d",
                static_cast<int>(m));
    }
}

VarNode* Elemwise::make(const VarNodeArray& inputs, Param param,
                        const OprPlacementConfig& config) {
    const auto& trait = dnn::Elemwise::ModeTrait::from_mode(param.mode);
    engine_assert_expr("inputs.size() == trait.arity", inputs.size() == trait.arity,
                       "%s expects %u inputs; got %zu actually", trait.name, trait.arity,
                       inputs.size());
    DTypePromotion promotion(inputs);
    // Integer operands of a mode without integer support are computed in Float32. This precedes
    // the float test, so a mode that takes neither kind ends in the throw below.
    if (promotion.get_dtype().category() == dnn::DTypeCategory::INT && !trait.allow_int)
        promotion.set_dtype(dnn::dtype::Float32());
    if (promotion.get_dtype().category() == dnn::DTypeCategory::FLOAT && !trait.allow_float)
        engine_throw("elemwise mode %s does not allow float input; got inputs: %s", trait.name,
                     dump_var_info(inputs).c_str());
    // The quantized branch starts from the original inputs instead of promotion.get_vars(), so
    // operands of the common kind keep their own scales and only the others are converted.
    VarNodeArray vars = inputs;
    dnn::DType common = promotion.get_dtype();
    if (is_quantized(common)) {
        // requantizing to the common scale is the quantized kernels' work
        for (VarNode*& v : vars)
            if (!same_quantized_kind(v->dtype(), common))
                v = TypeCvt::make(v, common);
    } else {
        vars = promotion.get_vars();
    }
    auto by_id = [](VarNode*& a, VarNode*& b) {
        if (b->id() < a->id())
            std::swap(a, b);
    };
    // Operands that may trade places are ordered by var id, so a+b and b+a produce the same input
    // list and can share one node through the dedup key.
    if (trait.commutable) {
        engine_assert_expr("inputs.size() == 2", vars.size() == 2);
        by_id(vars[0], vars[1]);
    } else if (param.mode == Mode::FUSE_MUL_ADD3) {
        // Only the two factors may trade places; the addend stays at index 2.
        by_id(vars[0], vars[1]);
    } else if (param.mode == Mode::FUSE_MUL_ADD4) {
        by_id(vars[0], vars[1]);
        by_id(vars[2], vars[3]);
        // Each product is sorted by now, so comparing their first factors orders the products
        // themselves. Ids (7,3,5,2) become (3,7,2,5) and then (2,5,3,7).
        if (vars[2]->id() < vars[0]->id()) {
            std::swap(vars[0], vars[2]);
            std::swap(vars[1], vars[3]);
        }
    }
    return insert_opr_of<Elemwise>(vars[0]->owner_graph(), vars, param, config)->output(0);
}

std::unique_ptr<dnn::Elemwise> Elemwise::create_kernel_opr() {
    auto opr = LibraryBackedOpr::create_kernel_opr();
    opr->param() = m_param;
    // Made along with the kernel operator for the same comp node. It is null for dtypes or modes
    // without a counterpart, which elemwise_exec accepts as long as the operands are not
    // quantized.
    m_quantized_opr = make_quantized_opr(comp_node(), m_param.mode, input(0)->dtype());
    return opr;
}

void Elemwise::assign_output_dtypes() {
    dnn::DType dt = input(0)->dtype();
    // An output dtype that was set beforehand is left to the base class, as are inputs that are
    // not all of input 0's quantized kind.
    bool one_kind = is_quantized(dt) && !output(0)->dtype().valid();
    for (VarNode* v : input())
        one_kind &= same_quantized_kind(v->dtype(), dt);
    if (!one_kind)
        return LibraryBackedOpr::assign_output_dtypes();
    // input 0's scale, once the promotion accepted the others
    for (VarNode* v : input())
        dtype_promotion(dt, v->dtype());
    output(0)->dtype(dt);
}

void Elemwise::get_output_var_shape(const std::vector<TensorShape>& inp_shape,
                                    std::vector<TensorShape>& out_shape) {
    engine_assert_expr("input_shapes.size() == ModeTrait::from_mode(mode).arity",
                       inp_shape.size() ==
                               dnn::Elemwise::ModeTrait::from_mode(m_param.mode).arity);
    dnn::TensorShapeArray shapes;
    for (const auto& s : inp_shape)
        shapes.push_back(s);
    out_shape.assign(1, dnn::Elemwise::deduce_shape(shapes));
    // Applies the constructor's flags to the actual shapes: a flagged {1,5} beside {4,5} gives the
    // output shape {4,5} and fails here.
    for (size_t i = 0; i < inp_shape.size(); ++i)
        if (!m_input_broadcastable[i] && !inp_shape[i].eq_shape(out_shape[0]))
            engine_throw("input %zu declared to be non-broadcastable but broacast actually "
                         "happened",
                         i);
}

void Elemwise::init_output_static_infer_desc() {
    LibraryBackedOpr::init_output_static_infer_desc();
    // Folding needs the value of every operand; one that cannot be inferred leaves the output with
    // just what the base class registered.
    if (!all_have_value_infer(input()))
        return;
    static_infer::DepVal deps;
    for (VarNode* v : input())
        deps.push_back({v, DepType::VALUE});
    Mode mode = m_param.mode;
    owner_graph()->static_infer_manager().register_value_infer(
            output(0), {SourceType::DEP, deps,
                        [mode](DeviceTensor& dest, const InferInput& inp) {
                            std::vector<DeviceTensor> vals;
                            vals.reserve(inp.val.size());
                            for (const auto& v : inp.val)
                                vals.push_back(v.value());
                            // The lock spans both the exec and the sync, because each folding
                            // rewrites the operator's mode and must have no queued work left when
                            // the next caller takes over.
                            auto& f = folding_opr<OprHolder>();
                            std::lock_guard<std::mutex> lk(f.mtx);
                            perform(mode, dest, vals, f.opr);
                            // Works for empty results too, since perform stores the comp node in
                            // the holder before its early return.
                            f.opr.second.sync();
                            return true;
                        }});
}

void Elemwise::record_execute_deps(ExecDependencyArray& deps) {
    LibraryBackedOpr::record_execute_deps(deps);
    // Recorded tasks go on using the quantized operator and the scratch storage, so the record
    // holds its own references to both.
    if (m_quantized_opr)
        deps.push_back(std::make_unique<KeepAliveDep>(m_quantized_opr));
    if (!m_scratch.empty())
        deps.push_back(
                std::make_unique<KeepAliveDep>(std::make_shared<DeviceTensorStorage>(m_scratch)));
}

void Elemwise::add_input_layout_checks() {
    for (VarNode* v : input())
        v->require_monotone_layout();
}

void Elemwise::plan_writable_forwarding() {
    // inputs over overlapping bytes are compared by their memory plans, not
    // by var identity: two views of one var may overlap
    reuse_input_inplace(*this);
}

void Elemwise::build_node_prop(NodeProp& prop) {
    LibraryBackedOpr::build_node_prop(prop);
    // Empty inputs are let through because execute_kernel deals with them itself.
    for (VarNode* v : input())
        prop.add_dep_type(v, NodeProp::DepType::ALLOW_EMPTY_VALUE);
}

void Elemwise::execute_kernel() {
    dnn::TensorNDArray inp;
    // All operands have to fit the array's existing capacity, so that push_back does not allocate
    // during execution.
    engine_assert_expr("dnn_inp.capacity() >= inp.size()", inp.capacity() >= input().size(),
                       "heap allocation in elemwise exec");
    for (VarNode* v : input()) {
        const DeviceTensor& t = v->dev_tensor();
        // One empty input is enough to skip the library, provided the output is empty too; an
        // empty output without an empty input is caught after the loop.
        if (t.empty()) {
            engine_assert_expr("output(0)->dev_tensor().empty()",
                               output(0)->dev_tensor().empty());
            return;
        }
        inp.push_back(tensor_ref(t));
    }
    engine_assert_expr("!output(0)->dev_tensor().empty()", !output(0)->dev_tensor().empty());
    dnn::Elemwise& opr = *kernel_opr();
    // Set again on each run: an exception inside a fused fallback leaves MUL or ADD in the param,
    // and elemwise_exec reads the mode from there.
    opr.param().mode = m_param.mode;
    elemwise_exec(comp_node(), inp, tensor_ref(output(0)->dev_tensor()), opr,
                  m_quantized_opr.get(), this, &m_fuse_fallback_logged, &m_scratch);
}

// Runs one mode without a graph node. The inputs must share a comp node and a dtype, or be of one
// quantized kind whose promotion yields input 0's dtype, which dest takes. Plain work may still be
// queued on return, so callers sync before they read dest or let go of the inputs or the holder.
void Elemwise::perform(Mode mode, DeviceTensor& dest, const std::vector<DeviceTensor>& inputs,
                       OprHolder& holder) {
    engine_assert(!inputs.empty());
    // the shared exec reads as many inputs as the mode takes
    const auto& trait = dnn::Elemwise::ModeTrait::from_mode(mode);
    engine_assert_expr("inputs.size() == trait.arity", inputs.size() == trait.arity,
                       "%s expects %u inputs; got %zu actually", trait.name, trait.arity,
                       inputs.size());
    CompNode out_cn = inputs[0].comp_node();
    dnn::DType out_dt = inputs[0].dtype();
    dnn::TensorShapeArray shapes;
    dnn::TensorNDArray inp;
    for (const auto& t : inputs) {
        engine_assert_expr("t.comp_node() == out_cn", t.comp_node() == out_cn);
        engine_assert_expr("t.dtype() == out_dt",
                           t.dtype() == out_dt || (same_quantized_kind(t.dtype(), out_dt) &&
                                                   dtype_promotion(out_dt, t.dtype()) == out_dt));
        engine_assert_expr("dnn_inp.capacity() >= inp.size()", inp.size() < inp.capacity(),
                           "heap allocation in elemwise exec");
        shapes.push_back(t.shape());
        inp.push_back(tensor_ref(t));
    }
    // The operator is created on first use and tied to that call's comp node; the holder cannot
    // serve another one later.
    if (!holder.first) {
        holder.first = get_dnn_handle(out_cn)->create_operator<dnn::Elemwise>();
        holder.second = out_cn;
    } else {
        engine_assert_expr("out_cn == opr.comp_node()", out_cn == holder.second);
    }
    TensorShape oshp = dnn::Elemwise::deduce_shape(shapes);
    if (dest.empty() || dest.comp_node() != out_cn || dest.dtype() != out_dt)
        dest = DeviceTensor(out_cn, oshp, out_dt);
    else
        dest.resize(oshp);
    holder.first->param().mode = mode;
    // dest already has its shape, so an empty result needs no library call.
    if (oshp.is_empty())
        return;
    auto qopr = make_quantized_opr(out_cn, mode, out_dt);
    elemwise_exec(out_cn, inp, tensor_ref(dest), *holder.first, qopr.get(), nullptr, nullptr,
                  nullptr);
    if (qopr)
        out_cn.sync();  // its task may still be queued when it goes
}

/* ---------------- TypeCvt ---------------- */


TypeCvt::TypeCvt(VarNode* inp, dnn::DType dest_type, const OprPlacementConfig& config)
        : LibraryBackedOpr(inp->owner_graph(), config, std::string("as") + dest_type.name(),
                           false),
          m_dest_type(dest_type) {
    add_output_vars(*this, 1, false);
    engine_assert_expr("dest_type.valid()", dest_type.valid());
    add_input({inp});
    // The key is the address of the dtype's trait, so conversions of one input share a node only
    // when their targets have the same trait object.
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(dest_type.trait()));
    output(0)->dtype(dest_type).add_flag(VarNode::Flag::ALLOW_EMPTY_SHAPE);
}

// Can be called unconditionally: a var that already has the dtype comes back as it is and no node
// is inserted.
VarNode* TypeCvt::make(VarNode* inp, dnn::DType dest_type, const OprPlacementConfig& config) {
    if (inp->dtype() == dest_type)
        return inp;
    return insert_opr_of<TypeCvt>(inp->owner_graph(), inp, dest_type, config)->output(0);
}

void TypeCvt::init_output_static_infer_desc() {
    LibraryBackedOpr::init_output_static_infer_desc();
    if (!has_value_infer(input(0)))
        return;
    // Copied to a local so that the lambda captures the dtype and not the node.
    dnn::DType dest_type = m_dest_type;
    owner_graph()->static_infer_manager().register_value_infer(
            output(0),
            {SourceType::DEP,
             {{input(0), DepType::VALUE}},
             [dest_type](DeviceTensor& dest, const InferInput& inp) {
                 const DeviceTensor& src = inp.val[0].value();
                 engine_assert_expr("dest_type.valid()", dest_type.valid());
                 CompNode cn = CompNode::default_cpu();
                 engine_assert_expr("src.comp_node() == opr.comp_node()", src.comp_node() == cn);
                 // make does not build such a node, but the constructor accepts one.
                 if (src.dtype() == dest_type) {
                     dest.copy_from(src);
                     return true;
                 }
                 if (dest.empty() || dest.dtype() != dest_type || dest.comp_node() != cn)
                     dest = DeviceTensor(cn, src.shape(), dest_type);
                 else
                     dest.resize(src.shape());
                 if (src.shape().is_empty())
                     return true;
                 auto& f = folding_opr<std::unique_ptr<dnn::TypeCvt>>();
                 std::lock_guard<std::mutex> lk(f.mtx);
                 // The lock taken above makes this test and the creation one step.
                 if (!f.opr)
                     f.opr = get_dnn_handle(cn)->create_operator<dnn::TypeCvt>();
                 f.opr->exec(tensor_ref(src), tensor_ref(dest));
                 // Waits with the lock held, so the shared operator and the borrowed pointers are
                 // out of use before the next folding starts.
                 cn.sync();
                 return true;
             }});
}

void TypeCvt::plan_writable_forwarding() {
    // Reusing the input's memory needs equal element sizes: Float32 to Int32 is 4 bytes on both
    // sides and qualifies, Float32 to Int8 does not.
    if (input(0)->dtype().size() == m_dest_type.size())
        output(0)->set_fwd_in2out_writable(input(0));
}

void TypeCvt::build_node_prop(NodeProp& prop) {
    LibraryBackedOpr::build_node_prop(prop);
    prop.add_dep_type(input(0), NodeProp::DepType::ALLOW_EMPTY_VALUE);
}

void TypeCvt::execute_kernel() {
    const DeviceTensor& o = output(0)->dev_tensor();
    // build_node_prop permits empty inputs, so that case has to end here, before the library is
    // called.
    if (o.shape().is_empty())
        return;
    kernel_opr()->exec(tensor_ref(input(0)->dev_tensor()), tensor_ref(o));
}

/* ---------------- AddUpdate ---------------- */


namespace {
std::shared_ptr<DTypeScalar> float_scalar(float v) {
    auto s = std::make_shared<DTypeScalar>();
    s->set_raw(dnn::dtype::Float32(), &v);
    return s;
}
}  // namespace

AddUpdateParam::AddUpdateParam()
        : alpha(float_scalar(1)), beta(float_scalar(1)), bias(float_scalar(0)) {
    int32_t zero = 0;
    // Int32 because the AddUpdate constructor accepts no other dtype for this flag.
    disable = std::make_shared<DTypeScalar>(dnn::dtype::Int32(), &zero);
}

AddUpdate::AddUpdate(VarNode* dest, VarNode* delta, const AddUpdateParam& param,
                     const OprPlacementConfig& config)
        : LibraryBackedOpr(dest->owner_graph(), config, "inplace_add", false), m_param(param) {
    // The output is forced onto dest's memory below, which would overwrite a constant.
    if (dest->owner_opr()->same_type<ImmutableTensor>())
        engine_throw("AddUpdate cannot be applied on ImmutableTensor; ");
    add_input({dest, delta});
    add_output_vars(*this, 1, false);
    output(0)->set_fwd_in2out_writable_force(input(0)).add_flag(VarNode::Flag::NO_MEM_RECLAIM);
    engine_assert_expr("m_param.disable->dtype() == dtype::Int32{}",
                       m_param.disable->dtype() == dnn::dtype::Int32(),
                       "dtype of disable flag on AddUpdate must be Int32, got %s actually.",
                       m_param.disable->dtype().name());
    // The keys hold the scalars' addresses, not their values: two default-built params differ here
    // although their numbers are equal.
    for (const auto* s : {&m_param.alpha, &m_param.beta, &m_param.bias, &m_param.disable})
        add_dedup_key<PODHash<const void*>>(static_cast<const void*>(s->get()));
}

VarNode* AddUpdate::make(VarNode* dest, VarNode* delta, const AddUpdateParam& param,
                         const OprPlacementConfig& config) {
    // delta is brought to dest's dtype and not the reverse, because the result lands in dest's
    // storage.
    delta = TypeCvt::make(delta, dest->dtype());
    return insert_opr_of<AddUpdate>(dest->owner_graph(), dest, delta, param, config)->output(0);
}

std::unique_ptr<AddUpdateKernel> AddUpdate::create_kernel_opr() {
    get_comp_node_add_update_opr(comp_node());  // raises: not built
    return nullptr;
}

void AddUpdate::init_output_static_infer_desc() {
    owner_graph()->static_infer_manager().register_shape_infer(
            output(0), static_infer::ShapeInferDesc::make_identity(input(0)));
}

void AddUpdate::build_node_prop(NodeProp& prop) {
    LibraryBackedOpr::build_node_prop(prop);
    prop.add_flag(NodeProp::Flag::FORCE_UPDATE_INPUT_VAR);
}

void AddUpdate::execute_kernel() {
    // unreachable: inserting the node already failed for want of a library
    // operator
    engine_throw("operator kind AddUpdate is not built in this system");
}

/* ---------------- PowC ---------------- */


namespace {
std::string powc_name(float exp) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "powc_%g", static_cast<double>(exp));
    return buf;
}
}  // namespace

PowC::PowC(VarNode* x, float exp, const OprPlacementConfig& config)
        : LibraryBackedOpr(x->owner_graph(), config, powc_name(exp), true), m_exp(exp) {
    add_output_vars(*this, 1, true);
    // The name alone cannot tell close exponents apart, as %g prints six significant digits; the
    // key carries the exact float.
    add_dedup_key<PODHash<float>>(m_exp);
    add_input({x});
}

VarNode* PowC::make(VarNode* x, float exp, const OprPlacementConfig& config) {
    // Exponents equal or very close to 1 return x itself. The second test is relative: for
    // 1.0000001 as a float, d1 is about 1.19e-7 and the bound about 2.38e-7, so it counts as 1.
    float d1 = std::fabs(exp - 1.f);
    if (d1 < FLT_MIN || d1 < std::fabs(exp + 1.f) * std::ldexp(1.f, -23))
        return x;
    // A zero exponent gives a 1 of x's dtype broadcast to x's shape, so the result depends on the
    // shape of x but not on its values.
    if (std::fabs(exp) < FLT_MIN) {
        DTypeScalar one;
        uint64_t zero = 0;
        // This call is needed for the dtype; assign_int then replaces the zero value.
        one.set_raw(x->dtype(), &zero);
        one.assign_int(1);
        VarNode* c = ImmutableTensor::make(*x->owner_graph(), one,
                                           OprPlacementConfig().comp_node(x->comp_node()));
        return Broadcast::make(c, ShapeOf::make({x}));
    }
    return insert_opr_of<PowC>(x->owner_graph(), x, exp, config)->output(0);
}

}  // namespace opr
}  // namespace engine
