/*
 * Reduces a tensor along one axis or down to a target shape. Reduce is the graph node, while
 * ReducePlan turns a pair of shapes into steps that each reduce one axis with the library
 * operator, or into a square and a type conversion when no axis shrinks. The plan is built while
 * workspace size or memory forwarding is worked out, and execution requires it to match the actual
 * shapes. When it has no work, the output shares the input's memory or receives a copy. Constant
 * folding uses a plan of its own on the default CPU.
 */
#include "opr/reduce.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "engine/log.h"
#include "graph/var_handle.h"

namespace engine {
namespace opr {

using Param = dnn::param::Reduce;
using Mode = Param::Mode;
using DataType = Param::DataType;

namespace {

// Compared in Reduce::make with the mode number that the registered reader reports.
constexpr int32_t kElemwisePow = 22;
// Cast to the library's Elemwise mode, to square a tensor by multiplying it with itself.
constexpr int32_t kElemwiseMul = 21;

// Stays null until set_elemwise_mode_reader is called, and until then make leaves sums as they
// are. The atomic lets one thread set it while another builds a graph.
std::atomic<Reduce::ElemwiseModeReader> g_elemwise_mode_reader{nullptr};

// Tests before adding, because an unsigned sum that wraps would look like a small valid size.
size_t add_checked(size_t a, size_t b) {
    engine_assert_expr("!overflow", a <= SIZE_MAX - b, "workspace size overflows");
    return a + b;
}

// An alignment of 0 or 1 leaves v alone, which also keeps zero out of the modulo. With v = 10 and
// align = 8 the remainder is 2, so 6 is added and the result is 16.
size_t align_up(size_t v, size_t align) {
    if (align <= 1)
        return v;
    size_t r = v % align;
    return r ? add_checked(v, align - r) : v;
}

// An axis outside [-MAX_NDIM, MAX_NDIM) means that none was chosen and a target shape has to be
// given. Whether a chosen axis fits the actual ndim is checked later, in axis_output_shape.
bool axis_given(int32_t axis) {
    return axis >= -static_cast<int32_t>(dnn::MAX_NDIM) &&
           axis < static_cast<int32_t>(dnn::MAX_NDIM);
}

dnn::DType output_dtype(const Param& param, dnn::DType src) {
    switch (param.data_type) {
        case DataType::DEFAULT:
            return src;
        case DataType::FLOAT_O32xC32:
            return dnn::dtype::Float32();
        case DataType::FLOAT_O16xC32:
            return dnn::dtype::Float16();
        case DataType::QUINT_I8xO32:
            // Both quantized forms widen to QuantizedS32 with the scale of the source; the zero
            // point of the asymmetric type is not carried over.
            return dnn::dtype::QuantizedS32(src.param<dnn::dtype::Quantized8Asymm>().scale);
        case DataType::QINT_I8xO32:
            return dnn::dtype::QuantizedS32(src.param<dnn::dtype::QuantizedS8>().scale);
        // FLOAT_IO16xC32 ends here too, so Reduce::make has to rewrite it before a node is built.
        default:
            engine_throw("invalid param data_type: %d", static_cast<int>(param.data_type));
    }
}

// The dst shape of an axis reduction.
TensorShape axis_output_shape(const TensorShape& ishp, int32_t axis) {
    TensorShape dest = ishp;
    // The range check must precede the write to dest.shape. For shape {2, 3, 4} and axis -1 the
    // axis becomes 2 and the result is {2, 3, 1}: the reduced axis stays with extent 1, so ndim
    // does not change.
    engine_assert_expr(
            "m_param.axis < static_cast<int>(dest.ndim) && m_param.axis >= "
            "-static_cast<int>(dest.ndim)",
            axis < static_cast<int>(dest.ndim) && axis >= -static_cast<int>(dest.ndim),
            "invalid axis for reduction: shape=%s axis=%d", dest.to_string().c_str(), axis);
    if (axis < 0)
        axis += static_cast<int32_t>(dest.ndim);
    dest.shape[axis] = 1;
    return dest;
}

TensorLayout contiguous(const TensorShape& shape, dnn::DType dtype) {
    return TensorLayout(shape, dtype);
}

dnn::TensorRef ref_of(const DeviceTensor& t) {
    return {t.raw_ptr(), t.layout()};
}

// The process-wide library reduce of constant folding on the default CPU
// comp node.
struct FoldingReduce {
    // Held across both planning and execution, because each of them changes param() on the shared
    // operator.
    std::mutex mtx;
    // Created on first use, with the lock held.
    std::unique_ptr<dnn::Reduce> opr;
};
FoldingReduce& folding_reduce() {
    static FoldingReduce inst;
    return inst;
}

}  // namespace

/* ---------------- ReducePlan ---------------- */

TensorShape ReducePlan::align_oshp(const TensorShape& ishp, const TensorShape& oshp) {
    engine_assert_expr("oshp.ndim <= ishp.ndim", oshp.ndim <= ishp.ndim,
                       "output ndim should be less and equal than input ndim for reduction: "
                       "ishp=%s oshp=%s",
                       ishp.to_string().c_str(), oshp.to_string().c_str());
    if (oshp.ndim == ishp.ndim)
        return oshp;
    // A one-element output {1} is not padded, so that update can recognise it and flatten the
    // input.
    if (oshp.ndim == 1 && (ishp.ndim == 1 || oshp.shape[0] == 1))
        return oshp;
    // Aligns the output to the right, as broadcasting does: ishp {2, 3, 4} with oshp {3, 1} has
    // lead = 1 and gives {1, 3, 1}.
    TensorShape ret;
    ret.ndim = ishp.ndim;
    size_t lead = ishp.ndim - oshp.ndim;
    for (size_t i = 0; i < ishp.ndim; ++i)
        ret.shape[i] = i < lead ? 1 : oshp.shape[i - lead];
    return ret;
}

// Builds the work for one pair of shapes. The cache test sees only shapes, so a plan object has to
// be used with the same dtypes, mode, data type and alignment throughout. The param of opr is
// overwritten on the way; exec sets it again for each step.
void ReducePlan::update(dnn::Reduce* opr, dnn::Handle* handle, size_t alignment,
                        const TensorShape& ishp_in, const TensorShape& oshp_in,
                        dnn::DType src_dtype, dnn::DType dst_dtype, Mode mode,
                        DataType data_type) {
    TensorShape oshp = align_oshp(ishp_in, oshp_in);
    if (made_for(ishp_in, oshp))
        return;
    // Turns true again only at the very end, so an assertion that throws halfway leaves it false.
    m_computed = false;
    m_steps.clear();
    m_square.reset();
    m_typecvt.reset();
    m_f32_tmp.reset();
    for (size_t i = 0; i < 3; ++i)
        m_offset[i] = m_size[i] = 0;
    m_total = 0;

    TensorShape ishp = ishp_in;
    // Reducing to {1} covers all elements, so the axes no longer matter: {2, 3, 4} is flattened to
    // {24} and needs at most one step.
    if (oshp.ndim == 1 && oshp.shape[0] == 1 && ishp.ndim) {
        size_t n = ishp.total_nr_elems();
        ishp = TensorShape{n};
    }
    engine_assert_expr("ishp.ndim && oshp.ndim", ishp.ndim && oshp.ndim);
    engine_assert_expr("oshp.ndim == ishp.ndim", oshp.ndim == ishp.ndim,
                       "input and output ndim mismatch for reduction: ishp=%s oshp=%s",
                       ishp.to_string().c_str(), oshp.to_string().c_str());
    for (size_t i = 0; i < ishp.ndim; ++i) {
        if (oshp.shape[i] != ishp.shape[i])
            engine_assert_expr("oshp.shape[i] == 1", oshp.shape[i] == 1,
                               "input and output shape mismatch for reduction: ishp=%s oshp=%s",
                               ishp.to_string().c_str(), oshp.to_string().c_str());
    }

    // merge each run of reduced axes into one axis
    TensorShape cur;
    std::vector<bool> reduced;
    // With ishp {2, 3, 4, 5} and oshp {2, 1, 1, 5}, cur becomes {2, 12, 5} and one step does the
    // work of two. An axis of extent 1 on both sides does not count as reduced and splits a run,
    // so {3, 1, 4} to {1, 1, 1} keeps two steps.
    for (size_t i = 0; i < ishp.ndim; ++i) {
        bool red = oshp.shape[i] != ishp.shape[i];
        if (red && !reduced.empty() && reduced.back()) {
            engine_assert_expr("shp.ndim > 1", cur.ndim >= 1);
            cur.shape[cur.ndim - 1] = dnn::mul_overflow_checked(cur.shape[cur.ndim - 1],
                                                                ishp.shape[i]);
            continue;
        }
        cur.shape[cur.ndim++] = ishp.shape[i];
        reduced.push_back(red);
    }
    // largest extent first, stable among equal extents
    std::vector<size_t> axes;
    for (size_t i = 0; i < cur.ndim; ++i)
        if (reduced[i])
            axes.push_back(i);
    // Starting with the largest extent keeps the intermediates small. With cur {4, 7, 100} and
    // axes 0 and 2 reduced, axis 2 goes first and leaves 28 elements, where axis 0 would leave
    // 700.
    std::stable_sort(axes.begin(), axes.end(),
                     [&cur](size_t a, size_t b) { return cur.shape[a] > cur.shape[b]; });

    dnn::DType dtype = src_dtype;
    // A reduced axis gets extent 1 but is not removed, so the axis indices collected above stay
    // valid for the later steps.
    for (size_t idx = 0; idx < axes.size(); ++idx) {
        Step step;
        step.param.mode = mode;
        step.param.axis = static_cast<int32_t>(axes[idx]);
        bool last = idx + 1 == axes.size();
        dnn::DType odt = dtype;
        switch (data_type) {
            case DataType::DEFAULT:
                step.param.data_type = DataType::DEFAULT;
                break;
            case DataType::FLOAT_O32xC32:
                // Only the first step has to convert; its Float32 output makes the later ones
                // plain Float32 reductions.
                step.param.data_type = idx ? DataType::DEFAULT : DataType::FLOAT_O32xC32;
                odt = dnn::dtype::Float32();
                break;
            case DataType::FLOAT_O16xC32:
                // Intermediates stay in Float32 and the last step alone narrows, so rounding to
                // half precision happens once. A single step is also the last one and converts
                // directly.
                step.param.data_type = last ? DataType::FLOAT_O16xC32 : DataType::FLOAT_O32xC32;
                odt = last ? dnn::DType(dnn::dtype::Float16()) : dnn::DType(dnn::dtype::Float32());
                break;
            default:
                engine_assert_expr(
                        "data_type == Param::DataType::DEFAULT || ( data_type == "
                        "Param::DataType::FLOAT_O32xC32 && idx)",
                        false);
        }
        // Squares are taken once. For 1, 2, 3, 4 the partial results are 5 and 25, which must be
        // added to 30; squaring them again would give 650.
        if (mode == Mode::SUM_SQR && idx)
            step.param.mode = Mode::SUM;
        TensorShape oc = cur;
        oc.shape[axes[idx]] = 1;
        step.input = contiguous(cur, dtype);
        step.output = contiguous(oc, odt);
        opr->param() = step.param;
        // The query takes no param argument, hence the assignment just before it.
        step.workspace = opr->get_workspace_in_bytes(step.input, step.output);
        m_steps.push_back(step);
        cur = oc;
        dtype = odt;
    }

    if (!m_steps.empty()) {
        // The steps run one after another, so one scratch area sized for the most demanding step
        // serves them all.
        for (auto& s : m_steps)
            m_size[2] = std::max(m_size[2], s.workspace);
        // Region 0 takes the output of even steps and region 1 that of odd steps, except for the
        // last step. Sizing each by its first use is enough, because later intermediates have one
        // more axis shrunk to 1 and share the same dtype.
        if (m_steps.size() >= 2)
            m_size[0] = m_steps[1].input.span().dist_byte();
        if (m_steps.size() >= 3)
            m_size[1] = m_steps[2].input.span().dist_byte();
        m_offset[0] = 0;
        // With an alignment of 64 and sizes 100, 20 and 30, the offsets are 0, 128 and 192 and the
        // total is 222.
        m_offset[1] = align_up(m_size[0], alignment);
        m_offset[2] = align_up(add_checked(m_offset[1], m_size[1]), alignment);
        m_total = add_checked(m_offset[2], m_size[2]);
    } else {
        // No axis shrinks, but a sum of squares still has to square each element and the data type
        // may still ask for a conversion. With neither, no operator is created and the caller
        // forwards or copies the input.
        bool sqr = mode == Mode::SUM_SQR;
        bool cvt = data_type != DataType::DEFAULT;
        if (sqr) {
            m_square = std::shared_ptr<dnn::Elemwise>(handle->create_operator<dnn::Elemwise>());
            m_square->param().mode = static_cast<dnn::Elemwise::Mode>(kElemwiseMul);
        }
        if (cvt)
            m_typecvt = std::shared_ptr<dnn::TypeCvt>(handle->create_operator<dnn::TypeCvt>());
        if (sqr && cvt)
            m_f32_tmp = std::make_shared<DeviceTensor>();
        (void)dst_dtype;
    }
    // Stores the input shape as it was before flattening and the output shape after alignment, the
    // same pair that Reduce::execute_kernel passes to made_for.
    m_prev_ishp = ishp_in;
    m_prev_oshp = oshp;
    m_computed = true;
}

// Runs the steps, or the square and conversion if there are none. update must have been called for
// the shapes of these tensors, and a plan without any work must not get here: the m_typecvt
// assertion would stop it.
void ReducePlan::exec(dnn::Reduce* opr, const DeviceTensor& input, const DeviceTensor& dest,
                      const dnn::Workspace& workspace) {
    if (!m_steps.empty()) {
        if (m_total)
            engine_assert_expr(
                    "workspace.layout().dtype == dtype::Byte() && workspace.layout().ndim == 1 "
                    "&& workspace.shape()[0] >= workspace_size()",
                    workspace.raw_ptr && workspace.size >= m_total);
        // Element counts are compared instead of shapes, because the steps describe the same data
        // with flattened or merged axes.
        engine_assert_expr("input.layout().total_nr_elems() == "
                           "m_kern_param[0].input.layout.total_nr_elems()",
                           input.layout().total_nr_elems() ==
                                   m_steps[0].input.total_nr_elems());
        engine_assert_expr("dest.shape().total_nr_elems() == "
                           "m_kern_param.back().output.layout.total_nr_elems()",
                           dest.shape().total_nr_elems() ==
                                   m_steps.back().output.total_nr_elems());
        // The steps put their own contiguous layouts on the raw pointers, so a strided tensor
        // would be read or written at the wrong elements.
        engine_assert_expr(
                "input.layout().is_contiguous() && input.raw_ptr() == "
                "m_kern_param[0].input.raw_ptr && dest.raw_ptr() == "
                "m_kern_param.back().output.raw_ptr",
                input.layout().is_contiguous() && dest.layout().is_contiguous());
        uint8_t* base = static_cast<uint8_t*>(workspace.raw_ptr);
        dnn::Workspace lib_ws;
        if (m_size[2])
            lib_ws = {base + m_offset[2], m_size[2]};
        void* src_ptr = input.raw_ptr();
        for (size_t i = 0; i < m_steps.size(); ++i) {
            const Step& s = m_steps[i];
            bool last = i + 1 == m_steps.size();
            // Alternating between the two regions keeps a step from overwriting the intermediate
            // it is reading.
            void* dst_ptr = last ? dest.raw_ptr() : base + m_offset[i % 2];
            opr->param() = s.param;
            opr->exec({src_ptr, s.input}, {dst_ptr, s.output}, lib_ws);
            src_ptr = dst_ptr;
        }
        return;
    }
    // identity: square and/or convert
    DeviceTensor out = dest;
    TensorShape wshp = input.shape();
    // Differing shapes mean a one-element tensor, such as input {1, 1, 1} with dest {1}. The
    // output is viewed with the input's shape over the same memory, so both sides of the operators
    // below agree.
    if (!wshp.eq_shape(dest.shape())) {
        engine_assert_expr("wshp.total_nr_elems() == 1 && out.layout().ndim == 1",
                           wshp.total_nr_elems() == 1 && dest.layout().ndim == 1);
        TensorLayout ly = dest.layout();
        ly = TensorLayout(wshp, ly.dtype);
        out.reset(dest.storage(), ly);
    }
    if (m_square && !m_typecvt) {
        m_square->exec({ref_of(input), ref_of(input)}, ref_of(out));
        return;
    }
    engine_assert_expr("m_typecvt", static_cast<bool>(m_typecvt));
    if (!m_square) {
        m_typecvt->exec(ref_of(input), ref_of(out));
        return;
    }
    // compute the square in Float32
    if (out.dtype() == dnn::dtype::Float32()) {
        m_typecvt->exec(ref_of(input), ref_of(out));
        m_square->exec({ref_of(out), ref_of(out)}, ref_of(out));
        return;
    }
    // The temporary is kept between runs and allocated anew only when the shape or comp node
    // changes.
    if (!m_f32_tmp->shape().eq_shape(wshp) || m_f32_tmp->comp_node() != input.comp_node())
        *m_f32_tmp = DeviceTensor(input.comp_node(), wshp, dnn::dtype::Float32());
    m_typecvt->exec(ref_of(input), ref_of(*m_f32_tmp));
    m_square->exec({ref_of(*m_f32_tmp), ref_of(*m_f32_tmp)}, ref_of(*m_f32_tmp));
    m_typecvt->exec(ref_of(*m_f32_tmp), ref_of(out));
}

// Shares ownership of what the identity path uses, because a later update for other shapes resets
// the plan's own pointers.
void ReducePlan::keep_alive(std::vector<std::shared_ptr<void>>& out) const {
    if (m_square)
        out.push_back(m_square);
    if (m_typecvt)
        out.push_back(m_typecvt);
    if (m_f32_tmp)
        out.push_back(m_f32_tmp);
}

/* ---------------- Reduce ---------------- */

void Reduce::set_elemwise_mode_reader(ElemwiseModeReader reader) {
    g_elemwise_mode_reader.store(reader);
}

Reduce::Reduce(VarNode* inp, VarNode* target_shape, const Param& param,
               const OprPlacementConfig& config)
        : LibraryBackedOpr(inp->owner_graph(), config,
                           ssprintf("reduce%d", static_cast<int>(param.mode)), true),
          m_param(param),
          m_has_target_shape(target_shape != nullptr),
          m_plan(std::make_unique<ReducePlan>()) {
    add_input({inp});
    if (inp->dtype().enumv() == dnn::DTypeEnum::Quantized8Asymm) {
        engine_assert_expr("param.mode != Param::Mode::SUM", param.mode != Mode::SUM,
                           "Reduce does not support SUM mode on quantized input");
        engine_assert_expr("param.mode != Param::Mode::SUM_SQR", param.mode != Mode::SUM_SQR,
                           "Reduce does not support SUM_SQR mode on quantized input");
        engine_assert_expr("param.mode != Param::Mode::PRODUCT", param.mode != Mode::PRODUCT,
                           "Reduce does not support PRODUCT mode on quantized input");
    }
    if (static_cast<uint32_t>(param.data_type) > 5)
        engine_throw("invalid param data_type: %d", static_cast<int>(param.data_type));
    dnn::DType odtype = output_dtype(param, inp->dtype());
    add_output_vars(*this, 1, true);
    output(0)->dtype(odtype);
    add_dedup_key<PODHash<Param>>(m_param);
    // Exactly one of axis and target shape has to be given. A target shape becomes input 1, the
    // place where value inference looks for it.
    if (axis_given(param.axis)) {
        if (target_shape)
            engine_throw("could not specify both axis and target shape");
    } else {
        if (!target_shape)
            engine_throw("neither axis or target_shape specified");
        add_input({target_shape});
        enable_shape_from_var(*this, 0, 1);
    }
}

// Normalises the request before a node is inserted: the deprecated data type is replaced, and a
// sum over x to the power of 2 becomes SUM_SQR over x, which spares the separate power operator.
VarNode* Reduce::make(VarNode* src, Param param, VarNode* target_shape,
                      const OprPlacementConfig& config) {
    if (param.data_type == DataType::FLOAT_IO16xC32) {
        engine_log_warn("DataType FLOAT_IO16xC32 has been deprecated use FLOAT_O16xC32 instead");
        param.data_type = DataType::FLOAT_O16xC32;
    }
    auto reader = g_elemwise_mode_reader.load();
    int32_t emode = -1;
    if (param.mode == Mode::SUM && reader && src->owner_opr() &&
        reader(src->owner_opr(), &emode) && emode == kElemwisePow) {
        OperatorNodeBase* pow = src->owner_opr();
        engine_assert_expr("opr.input().size() == 2", pow->input().size() == 2);
        // Only an exponent fixed in the graph qualifies, since one that could change between runs
        // would make the rewrite wrong.
        Maybe<DTypeScalar> exp = try_get_immutable_value(pow->input(1));
        if (exp.valid()) {
            float v = 0;
            // Brings the exponent to float whatever its dtype, so an integer 2 matches as well,
            // while 2.5 does not.
            static_cast_dtype(&v, exp.val().dtype(), exp.val().storage());
            if (v == 2.f) {
                src = pow->input(0);
                param.mode = Mode::SUM_SQR;
            }
        }
    }
    return insert_opr_of<Reduce>(src->owner_graph(), src, target_shape, param, config)
            ->output(0);
}

std::unique_ptr<dnn::Reduce> Reduce::create_kernel_opr() {
    // the plan sets the parameter of every step
    return get_dnn_handle(comp_node())->create_operator<dnn::Reduce>();
}

void Reduce::output_shape(TensorShape& dest, const dnn::TensorShapeArray&,
                          const HostValueArray& values) {
    shape_from_tensor_value(dest, *values.at(0));
}

// All arguments but the two shapes come from the node itself, as the shape-only cache of
// ReducePlan::update requires.
void Reduce::update_plan(const TensorShape& ishp, const TensorShape& oshp) {
    m_plan->update(kernel_opr(), get_dnn_handle(comp_node()),
                   comp_node().get_mem_addr_alignment(), ishp, oshp, input(0)->dtype(),
                   output(0)->dtype(), m_param.mode, m_param.data_type);
}

size_t Reduce::get_workspace_size(const dnn::TensorShapeArray& inp,
                                  const dnn::TensorShapeArray& out) {
    // Asking for the size builds the plan as a side effect, and execute_kernel later asserts that
    // it was made for the shapes it sees.
    update_plan(inp.at(0), out.at(0));
    return m_plan->workspace_size();
}

void Reduce::init_output_static_infer_desc() {
    auto& mgr = owner_graph()->static_infer_manager();
    if (m_has_target_shape) {
        register_shape_from_var_infer(*this);
    } else {
        int32_t axis = m_param.axis;
        mgr.register_shape_infer(
                output(0), {static_infer::SourceType::DEP,
                            {{input(0), static_infer::DepType::SHAPE}},
                            [axis](TensorShape& dest, const static_infer::InferInput& inp) {
                                dest = axis_output_shape(inp.val[0].shape(), axis);
                                return true;
                            }});
    }
    init_output_static_infer_desc_workspace(
            *this, [this](const dnn::TensorShapeArray& i, const dnn::TensorShapeArray& o) {
                return get_workspace_size(i, o);
            });

    // constant folding
    if (!has_value_infer(input(0)))
        return;
    static_infer::DepVal deps{{input(0), static_infer::DepType::VALUE}};
    if (m_has_target_shape) {
        if (!has_value_infer(input(1)))
            return;
        deps.push_back({input(1), static_infer::DepType::VALUE});
    }
    // The folding closure captures these copies and not the node.
    Param param = m_param;
    bool has_tshp = m_has_target_shape;
    dnn::DType odtype = output(0)->dtype();
    auto infer_value = [param, has_tshp, odtype](DeviceTensor& dest,
                                                 const static_infer::InferInput& inp) {
        const DeviceTensor& ival = inp.val.at(0).value();
        TensorShape oshp;
        if (has_tshp)
            shape_from_tensor_value(oshp, inp.val.at(1).value());
        else
            oshp = axis_output_shape(ival.shape(), param.axis);
        CompNode cpu = CompNode::default_cpu();
        engine_assert_expr("!dest.storage().comp_node_valid() || opr.comp_node() == "
                           "dest.comp_node()",
                           dest.empty() || dest.comp_node() == cpu);
        DeviceTensor src;
        src.copy_from(ival);
        dest = DeviceTensor(cpu, oshp, odtype);
        auto& fold = folding_reduce();
        std::lock_guard<std::mutex> lk(fold.mtx);
        dnn::Handle* handle = get_dnn_handle(cpu);
        if (!fold.opr)
            fold.opr = handle->create_operator<dnn::Reduce>();
        ReducePlan plan;
        plan.update(fold.opr.get(), handle, cpu.get_mem_addr_alignment(), src.shape(), oshp,
                    src.dtype(), odtype, param.mode, param.data_type);
        if (!plan.has_work()) {
            engine_assert_expr(
                    "target_shape.total_nr_elems() == input.layout().total_nr_elems()",
                    oshp.total_nr_elems() == src.layout().total_nr_elems());
            // The copy works on equal shapes, so dest is viewed with the shape of src first and
            // with the requested one afterwards, for example {1, 1, 3} and then {3}, over the same
            // storage.
            dest.reset(dest.storage(), TensorLayout(src.shape(), odtype));
            dest.copy_from_fixlayout(src);
            dest.reset(dest.storage(), TensorLayout(oshp, odtype));
            return true;
        }
        DeviceTensor ws;
        dnn::Workspace w;
        if (plan.workspace_size()) {
            ws = DeviceTensor(cpu, TensorShape{plan.workspace_size()}, dnn::dtype::Byte());
            w = {ws.raw_ptr(), plan.workspace_size()};
        }
        DeviceTensor dview = dest;
        TensorShape aligned = ReducePlan::align_oshp(src.shape(), oshp);
        // The identity path of exec compares shapes, so dest is viewed with its leading ones
        // restored: src {1, 3} and target {3} give the view {1, 3}.
        if (aligned.ndim != oshp.ndim)
            dview.reset(dest.storage(), TensorLayout(aligned, odtype));
        plan.exec(fold.opr.get(), src, dview, w);
        // Waits while src, ws and plan still exist and the lock is still held, so that no kernel
        // uses them after the return.
        cpu.sync();
        return true;
    };
    mgr.register_value_infer(output(0), {static_infer::SourceType::DEP, deps, infer_value});
}

void Reduce::build_node_prop(NodeProp& prop) {
    LibraryBackedOpr::build_node_prop(prop);
    if (m_has_target_shape)
        shape_from_var_node_prop(*this, prop);
}

void Reduce::add_input_layout_checks() {
    auto& mgr = owner_graph()->static_infer_manager();
    // Without a static output shape no plan can be worked out at this point, so contiguous input
    // is demanded outright.
    if (!static_infer::is_static_infer_type(mgr.get_infer_type(output(0)).shape)) {
        input(0)->require_contiguous_layout();
        return;
    }
    input(0)->require_layout([this](const TensorLayout& layout) {
        // A separate plan answers the question without replacing m_plan. Strided input is accepted
        // only where nothing is computed, because forwarding and copying work from the layout,
        // while the steps assume contiguous memory.
        ReducePlan fresh;
        TensorShape oshp = owner_graph()->static_infer_manager().infer_shape(output(0));
        fresh.update(kernel_opr(), get_dnn_handle(comp_node()),
                     comp_node().get_mem_addr_alignment(), layout, oshp, input(0)->dtype(),
                     output(0)->dtype(), m_param.mode, m_param.data_type);
        return !fresh.has_work() || layout.is_contiguous();
    });
}

void Reduce::plan_readonly_forwarding() {
    // Cleared first, so that an early return does not leave the result of an earlier planning in
    // place.
    m_mem_fwd_success = false;
    const TensorLayout& ily = input(0)->raw_mem_plan().layout();
    TensorShape oshp = ReducePlan::align_oshp(ily, output(0)->shape());
    update_plan(ily, output(0)->shape());
    if (m_plan->has_work())
        return;
    TensorLayout layout = ily;
    // With no work to do, shapes differ only for the output {1}, which align_oshp does not pad.
    // Input {1, 1, 1} has extra = 2, so two leading axes are erased and {1} remains.
    if (!layout.eq_shape(oshp)) {
        engine_assert_expr("ily.ndim > oly.ndim", layout.ndim > oshp.ndim);
        size_t extra = layout.ndim - oshp.ndim;
        for (size_t i = 0; i < extra; ++i)
            engine_assert_expr("ily.shape[i] == 1", layout.shape[i] == 1);
        for (size_t i = 0; i < extra; ++i)
            layout.erase_axis(0);
    }
    engine_assert_expr("layout.ndim && layout.dtype.valid()",
                       layout.ndim && layout.dtype.valid());
    // The flag is still false at this return, so execute_kernel will copy.
    if (owner_graph()->options().imperative_proxy_graph)
        return;
    // A false result is not an error; execute_kernel then falls back to copying.
    m_mem_fwd_success = output(0)->set_fwd_in2out_readonly(
            input(0), SubTensorView::from_element_offset(layout, 0));
}

void Reduce::execute_kernel() {
    const DeviceTensor& inp = input(0)->dev_tensor();
    const DeviceTensor& out = output(0)->dev_tensor();
    TensorShape ishp = inp.shape();
    TensorShape oshp = ReducePlan::align_oshp(ishp, out.shape());
    DeviceTensor dst = out;
    // Only the view in dst changes; out keeps the var's own shape for the checks further down.
    if (oshp.ndim != out.layout().ndim)
        dst.reset(out.storage(), TensorLayout(oshp, out.dtype()));
    // Stops a plan left over from other shapes, whose steps and workspace offsets would not fit
    // these tensors.
    engine_assert_expr("m_prev_ishp.eq_shape(ishp) && m_prev_oshp.eq_shape(oshp)",
                       m_plan->made_for(ishp, oshp));
    if (m_plan->has_work()) {
        m_plan->exec(kernel_opr(), inp, dst, kernel_workspace_of(output().back()));
        return;
    }
    // The output already lies on the input's memory, so nothing is copied and the assertion only
    // confirms the sharing.
    if (m_mem_fwd_success) {
        engine_assert_expr(
                "inp.raw_ptr() == out_ptr->raw_ptr() && out_ptr->layout().total_nr_elems() == "
                "inp.layout().total_nr_elems()",
                inp.raw_ptr() == out.raw_ptr() &&
                        out.layout().total_nr_elems() == inp.layout().total_nr_elems());
        return;
    }
    if (ishp.eq_shape(oshp)) {
        dst.copy_from_fixlayout(inp);
        return;
    }
    // What remains is a one-element input with more axes than the output, such as {1, 1, 1} for
    // {1}. It is viewed with the output's shape, so the copy sees equal shapes.
    engine_assert_expr(
            "out_ptr->shape().is_scalar() && inp.shape().total_nr_elems() == 1",
            out.shape().is_scalar() && inp.shape().total_nr_elems() == 1);
    DeviceTensor one;
    one.reset(inp.storage(), inp.layout().reshape(out.shape()));
    out.copy_from_fixlayout(one);
}

// Adds the plan's helper operators and temporary to the recorded dependencies, so they live on
// even if a later update drops them from the plan.
void Reduce::record_execute_deps(ExecDependencyArray& deps) {
    LibraryBackedOpr::record_execute_deps(deps);
    std::vector<std::shared_ptr<void>> keep;
    m_plan->keep_alive(keep);
    for (auto& k : keep)
        deps.push_back(std::make_unique<KeepAliveDep>(std::move(k)));
}

}  // namespace opr
}  // namespace engine
