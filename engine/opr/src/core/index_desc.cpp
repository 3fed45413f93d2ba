/*
 * Turns a per-axis index description into graph inputs, and at run time into a view of the
 * selected part of a tensor. The constructor sorts the entries and adds one input per begin, end,
 * step or idx, in that order. Every later step relies on this order: the region builders fill
 * m_value_infer_result by walking the inputs, and region_spec consumes it by walking the sorted
 * entries. prepare_modify builds on that to give a destination view and a source value for nodes
 * that write into a region. The mask conversions store the same description without its nodes.
 */
#include "opr/internal/index_desc.h"

#include "dnn/tensor.h"
#include "engine/error.h"
#include <limits>

namespace engine {
namespace opr {

// Keeps only the axis and which of the four fields are set, not the nodes themselves, so
// to_index_desc needs the nodes supplied again. Entries stay in the order of desc.
IndexDescMask IndexDescMask::from_index_desc(const IndexDesc& desc) {
    engine_assert_expr("desc.size() <= TensorShape::MAX_NDIM", desc.size() <= dnn::MAX_NDIM);
    IndexDescMask mask;
    mask.nr_item = static_cast<uint8_t>(desc.size());
    for (size_t i = 0; i < desc.size(); ++i) {
        const AxisIndexer& ai = desc[i];
        mask.items[i] = {static_cast<int8_t>(ai.axis), uint8_t(ai.begin != nullptr),
                         uint8_t(ai.end != nullptr), uint8_t(ai.step != nullptr),
                         uint8_t(ai.idx != nullptr)};
    }
    return mask;
}

// Rebuilds the description by handing out vars one at a time: entry by entry and, within an entry,
// begin, end, step, idx. An entry with begin and end followed by one with idx needs exactly three
// vars; too few fails in take().
IndexDesc IndexDescMask::to_index_desc(const IndexDescMask& mask, const VarNodeArray& vars) {
    if (mask.nr_item > 7)
        engine_throw("bad IndexDescMask: %u entries, at most 7", unsigned(mask.nr_item));
    IndexDesc desc(mask.nr_item);
    size_t next = 0;
    auto take = [&]() -> VarNode* {
        engine_assert_expr("inp_begin == inp_end", next < vars.size());
        return vars[next++];
    };
    for (size_t i = 0; i < mask.nr_item; ++i) {
        const Item& it = mask.items[i];
        AxisIndexer& ai = desc[i];
        ai.axis = it.axis;
        if (it.has_begin)
            ai.begin = take();
        if (it.has_end)
            ai.end = take();
        if (it.has_step)
            ai.step = take();
        if (it.has_idx)
            ai.idx = take();
    }
    // Leftover vars mean that the mask and the node list do not belong together.
    engine_assert_expr("inp_begin == inp_end", next == vars.size());
    return desc;
}

// Maps a negative axis to its position counted from the back and rejects anything still out of
// range. With ndim 4, axis -1 gives 3, while -5 gives -1 and fails.
size_t normalize_axis(int32_t axis, size_t ndim) {
    ptrdiff_t ret = axis < 0 ? static_cast<ptrdiff_t>(axis) + static_cast<ptrdiff_t>(ndim) : axis;
    engine_assert_expr("ret >= 0 && static_cast<size_t>(ret) < ndim",
                       ret >= 0 && static_cast<size_t>(ret) < ndim, "invalid axis %d for ndim %zu",
                       axis, ndim);
    return static_cast<size_t>(ret);
}

}  // namespace opr
}  // namespace engine

#include <algorithm>
#include <mutex>

#include "engine/dtype_value.h"
#include "engine/tensor.h"
#include "graph/graph.h"

namespace engine {
namespace opr {

using static_infer::InferInput;

IndexDescOprBase::IndexDescOprBase(ComputingGraph* graph, const OprPlacementConfig& config,
                                   const char* default_name, VarNode* data, VarNode* value,
                                   const IndexDesc& desc, bool require_scalar_index,
                                   Modifier modifier)
        : SingleCNOperatorNodeBase(graph, config, default_name),
          m_idx_inp_start(value ? 2 : 1),
          m_require_scalar_index(require_scalar_index),
          m_has_value(value != nullptr),
          m_modifier(std::move(modifier)) {
    add_input({data});
    if (value) {
        add_input({value});
        engine_assert_expr("data->dtype() == value->dtype()", data->dtype() == value->dtype(),
                           "subtensor modifier dest and value must have same dtype; got dest=%s "
                           "value=%s",
                           data->dtype().name(), value->dtype().name());
    }
    add_output(Maybe<std::string>())->dtype(data->dtype());
    if (!require_scalar_index)
        append_workspace_output();
    engine_assert(input().size() == m_idx_inp_start);
    engine_assert(m_index_desc.empty());
    // Gives the data and value inputs an entry of -1 too, so that the table can be indexed
    // directly by input number.
    m_input2idxonly_axis_indexer.assign(input().size(), -1);

    m_index_desc = desc;
    // stable insertion sort, axes as unsigned 32-bit numbers, decreasing
    auto key = [](const AxisIndexer& a) { return static_cast<uint32_t>(a.axis); };
    for (size_t i = 1; i < m_index_desc.size(); ++i)
        for (size_t j = i; j > 0 && key(m_index_desc[j - 1]) < key(m_index_desc[j]); --j)
            std::swap(m_index_desc[j - 1], m_index_desc[j]);

    int32_t prev_axis = std::numeric_limits<int32_t>::max();
    for (size_t k = 0; k < m_index_desc.size(); ++k) {
        const AxisIndexer& e = m_index_desc[k];
        if (e.axis == prev_axis)
            engine_throw("duplicated axes in IndexDesc");
        prev_axis = e.axis;
        bool has_range = e.begin || e.end;
        // Accepts begin and/or end with an optional step, step alone, or idx alone. An entry with
        // nothing set is refused, and so is idx combined with any slice field.
        if ((has_range && e.idx) || (!has_range && (e.idx != nullptr) == (e.step != nullptr)))
            engine_throw("AxisIndexer should contain either slice or index info");
        if (e.idx) {
            ++m_nr_axis_single_idx;
            if (!require_scalar_index && e.idx->dtype() != dnn::dtype::Int32())
                engine_throw("indexers must be int32; got %s for axis %d", e.idx->dtype().name(),
                             e.axis);
        }
        // This order must match the one in which region_spec reads the values back. Unset fields
        // add no input, so the number of inputs per entry varies.
        for (VarNode* v : {e.begin, e.end, e.step, e.idx}) {
            if (!v)
                continue;
            add_input({v});
            // Records which sorted entry an idx input belongs to; -1 marks a slice bound or step.
            // The later passes use the sign to tell the two kinds apart.
            m_input2idxonly_axis_indexer.push_back(v == e.idx ? static_cast<int>(k) : -1);
        }
        // Packs the axis and the four presence flags into one number. The flags stay below 16, so
        // different axes cannot collide: axis 2 with begin and step gives 32 + 8 + 2 = 42.
        int64_t code = int64_t(e.axis) * 16 + 8 * (e.begin != nullptr) + 4 * (e.end != nullptr) +
                       2 * (e.step != nullptr) + (e.idx != nullptr);
        if (!m_modifier)
            add_dedup_key<PODHash<int64_t>>(code);
    }
    engine_assert(input().size() == m_input2idxonly_axis_indexer.size());
    if (m_modifier) {
        engine_assert(value);
        output(0)->add_flag(VarNode::Flag::ALLOW_EMPTY_SHAPE);
        output(0)->add_flag(VarNode::Flag::VOLATILE_CONTENT);
        // Keyed by the node's own address, so two live nodes with a modifier never share this key,
        // even when their inputs and axes are equal.
        add_dedup_key<PODHash<const void*>>(static_cast<const void*>(this));
    }
}

// Slice bounds and steps are needed as host values because they determine the region's layout. An
// idx input is a host value only in scalar mode; otherwise it stays a device value. The test on
// index inputs must agree with the one in region_spec_from_values, which infers exactly those
// inputs.
void IndexDescOprBase::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    std::vector<uint32_t> types(input().size(), static_cast<uint32_t>(NodeProp::DepType::DEV_VALUE));
    uint32_t host_kind = m_require_scalar_index && !m_has_value
                                 ? NodeProp::DepType::HOST_VALUE |
                                           NodeProp::DepType::OUTPUT_SHAPE_VALUE
                                 : static_cast<uint32_t>(NodeProp::DepType::HOST_VALUE);
    for (size_t i = m_idx_inp_start; i < input().size(); ++i)
        if (m_require_scalar_index || m_input2idxonly_axis_indexer[i] < 0)
            types[i] = host_kind;
    // The modifier supplies the destination tensor, so only the shape of input 0 is read.
    if (m_modifier)
        types[0] = static_cast<uint32_t>(NodeProp::DepType::SHAPE);
    prop.reset_dep_type(input(), types);
}

// When forwarding succeeds, output 0 shares memory with input 0 and prepare_modify skips its copy.
// With a modifier the destination comes from elsewhere, so there is nothing to forward.
void IndexDescOprBase::plan_writable_forwarding() {
    if (m_idx_inp_start == 2) {
        if (!m_modifier)
            try_fwd_in2out_writable(this, 0, 0);
        return;
    }
    engine_assert(m_idx_inp_start == 1);
}

namespace {
// Advances the caller's iterator by one, so the order of calls decides which value goes to which
// field. The element may have another dtype; it is converted to ptrdiff_t.
ptrdiff_t read_index(std::vector<const DeviceTensor*>::const_iterator& it,
                     std::vector<const DeviceTensor*>::const_iterator end) {
    engine_assert_expr("iv_iter != m_value_infer_result.end()", it != end);
    const DeviceTensor* tp = *it++;
    engine_assert_expr("tp->shape().is_scalar()", tp->shape().is_scalar(),
                       "Indices must be scalar; got shape: %s.\nPlease Try .ai[] If You Need "
                       "Numpy-like Advanced Index!!!",
                       tp->shape().to_string().c_str());
    ptrdiff_t v;
    static_cast_dtype(&v, tp->dtype(), tp->raw_ptr(), 1);
    return v;
}
}  // namespace

// Narrows the full layout one entry at a time, merging each slice into the accumulated offset and
// layout. m_value_infer_result must have been filled just before, with one scalar per index input
// that takes part. Indexed axes are kept with extent 1 during the loop, so axis numbers stay valid
// until the removal at the end.
SubTensorView IndexDescOprBase::region_spec(const dnn::TensorLayout& layout) {
    SubTensorView spec = SubTensorView::from_element_offset(layout, 0);
    auto it = m_value_infer_result.cbegin();
    auto end = m_value_infer_result.cend();
    size_t prev = dnn::MAX_NDIM;
    std::vector<size_t> axis_to_remove;
    for (const AxisIndexer& e : m_index_desc) {
        size_t a = normalize_axis(e.axis, layout.ndim);
        if (a == prev)
            engine_throw("duplicated axis in subtensor: desc=%d axis=%zu", e.axis, a);
        prev = a;
        Slice slice;
        if (e.idx) {
            // Outside scalar mode idx inputs have no entry in the value list, so nothing may be
            // read here; the axis keeps its extent.
            if (!m_require_scalar_index)
                continue;
            axis_to_remove.push_back(a);
            ptrdiff_t i = read_index(it, end);
            // Index 2 becomes the range 2 to 3, but for -1 the end would be 0, which means the
            // front of the axis and not its back. The end is therefore left open.
            if (i == -1)
                slice = Slice(ptrdiff_t(-1));
            else
                slice = Slice(i, i + 1);
        } else {
            if (e.begin)
                slice.begin = read_index(it, end);
            if (e.end)
                slice.end = read_index(it, end);
            if (e.step)
                slice.step = read_index(it, end);
        }
        spec.merge_with(slice.apply(spec.layout(), static_cast<int>(a)));
    }
    engine_assert_expr("iv_iter == m_value_infer_result.end()", it == end);
    if (axis_to_remove.empty())
        return spec;
    // mixed signs can leave the collected axes out of order; removing the
    // larger axes first keeps the smaller ones in place
    std::sort(axis_to_remove.rbegin(), axis_to_remove.rend());
    dnn::TensorLayout ly = spec.layout();
    for (size_t am : axis_to_remove) {
        // A layout must keep at least one dimension. Indexing both axes of a {4, 5} tensor removes
        // axis 1, then stops at axis 0 and yields shape {1}.
        if (ly.ndim == 1) {
            engine_assert(am == 0 && axis_to_remove.back() == 0);
            break;
        }
        ly.erase_axis(am);
    }
    engine_assert(ly.ndim && ly.dtype.valid());
    return SubTensorView::from_element_offset(ly, spec.offset_elem());
}

SubTensorView IndexDescOprBase::region_spec_from_values(const dnn::TensorLayout& layout) {
    auto& mgr = owner_graph()->static_infer_manager();
    m_value_infer_result.clear();
    for (size_t i = m_idx_inp_start; i < input().size(); ++i)
        if (m_require_scalar_index || m_input2idxonly_axis_indexer[i] < 0)
            m_value_infer_result.push_back(&mgr.infer_value(input(i)));
    return region_spec(layout);
}

namespace {
// Placeholder index for shape inference: a one-element tensor that passes the scalar check in
// read_index. It is created once and never replaced, so the returned reference stays valid after
// the lock is released.
const DeviceTensor& int32_zero() {
    static std::mutex mtx;  // guards the one-time creation
    static std::unique_ptr<DeviceTensor> zero;
    std::lock_guard<std::mutex> lk(mtx);
    if (!zero) {
        zero = std::make_unique<DeviceTensor>(CompNode::default_cpu(), dnn::TensorShape{1},
                                              dnn::dtype::Int32());
        zero->ptr<int32_t>()[0] = 0;
    }
    return *zero;
}
}  // namespace

SubTensorView IndexDescOprBase::region_spec_for_infer(const dnn::TensorLayout& layout,
                                                      const InferInput& inp, size_t first,
                                                      bool fake_single_idx) {
    engine_assert(m_require_scalar_index || !fake_single_idx);
    size_t tsize = inp.val.size() - first;
    size_t nr_index = input().size() - m_idx_inp_start;
    if (m_require_scalar_index)
        engine_assert_expr("tsize == input().size() - m_idx_inp_start",
                           tsize + (fake_single_idx ? m_nr_axis_single_idx : 0) == nr_index);
    else
        engine_assert(tsize + m_nr_axis_single_idx == input().size() - m_idx_inp_start);
    m_value_infer_result.clear();
    size_t next = first;
    for (size_t i = m_idx_inp_start; i < input().size(); ++i) {
        bool is_idx = m_input2idxonly_axis_indexer[i] >= 0;
        if (is_idx && fake_single_idx) {
            m_value_infer_result.push_back(&int32_zero());
            continue;
        }
        if (is_idx && !m_require_scalar_index)
            continue;
        engine_assert_expr("m_value", next < inp.val.size(), "value not available");
        m_value_infer_result.push_back(&inp.val[next++].value());
    }
    engine_assert_expr("infer_inp_iter == infer_inp.val.end()", next == inp.val.size());
    return region_spec(layout);
}

// Returns a view into the destination and the value to write there; the caller does the actual
// write. The destination holds the full original content before the view is taken, except with a
// modifier, which provides its own tensor of the same shape.
std::pair<DeviceTensor, DeviceTensor> IndexDescOprBase::prepare_modify() {
    engine_assert(input().size() >= 2);
    DeviceTensor value = input(1)->dev_tensor();
    DeviceTensor dest;
    if (m_modifier) {
        // input 0 is a shape-only dependency here: it may have no device value
        const dnn::TensorShape& ishp = input(0)->shape();
        dest = m_modifier(ishp);
        engine_assert_expr("dest.shape().eq_shape(ishp)", dest.shape().eq_shape(ishp));
    } else {
        const DeviceTensor& inp = input(0)->dev_tensor();
        dest = output(0)->dev_tensor();
        // Different pointers mean the output was not forwarded from the input, so the untouched
        // elements have to be copied over first.
        if (dest.raw_ptr() != inp.raw_ptr())
            dest.copy_from_fixlayout(inp);
        else
            engine_assert(dest.layout().eq_layout(inp.layout()));
    }
    DeviceTensor region = dest.sub(region_spec_from_values(dest.layout()));
    // Byte range covered by a tensor, end exclusive. low_byte matters for negative strides, where
    // elements lie before the start pointer.
    auto span_of = [](const DeviceTensor& t) {
        auto sp = t.layout().span();
        const uint8_t* p = t.raw_ptr();
        return std::make_pair(p + sp.low_byte, p + sp.high_byte);
    };
    auto r = span_of(region), v = span_of(value);
    // Writing the region could overwrite value elements not yet read, so an overlapping value is
    // copied first. Ranges 0-16 and 8-24 overlap; 0-16 and 16-32 only touch and need no copy.
    if (r.first < v.second && v.first < r.second) {
        DeviceTensor copy;
        copy.copy_from(value);
        value = copy;
    }
    return {region, value};
}

}  // namespace opr
}  // namespace engine
