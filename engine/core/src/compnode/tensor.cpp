// Tensor storage, tensors, views and the copies between host and device.
#include "engine/tensor.h"

#include <cinttypes>
#include <cmath>
#include <algorithm>
#include <cstring>

#include "dnn/tensor_format.h"
#include "engine/comp_node_env.h"
#include "engine/error.h"
#include "dnn/handle.h"
#include "fallback/relayout.h"
#include "half_convert.h"

namespace engine {

using dnn::DType;
using dnn::TensorLayout;
using dnn::TensorShape;

namespace {

[[noreturn]] void invalid_comp_node() {
    engine_throw("trying to acccess TensorStorage with invalid comp node");
}

// Dense strides for the layout's shape; returns its byte size.
size_t init_dense_layout(TensorLayout& layout) {
    size_t n = layout.init_contiguous_stride();
    return layout.dtype.size(n);
}

// The ranges are half-open, so buffers that merely touch do not overlap: for [0,16) and [16,32)
// the second test, 16 < 16, fails.
bool ranges_overlap(const uint8_t* a_begin, const uint8_t* a_end, const uint8_t* b_begin,
                    const uint8_t* b_end) {
    return a_begin < b_end && b_begin < a_end;
}

void check_no_overlap(const uint8_t* a_begin, const uint8_t* a_end, const uint8_t* b_begin,
                      const uint8_t* b_end) {
    if (ranges_overlap(a_begin, a_end, b_begin, b_end))
        engine_throw("cound not perform copy between overlapped tensors");
}

bool has_overlap_flag(CompNode cn) {
    return CompNode::contain_flag(cn.device_type(), 64);
}

// Recovers the trait from a storage class, because BasicTensor is parameterized on the storage
// while the host/device choice hangs on the trait. The primary template has no definition, so
// another storage type fails to compile.
template <class S>
struct StorageTraitOf;
template <class T>
struct StorageTraitOf<TensorStorage<T>> {
    using type = T;
};

// Decides whether the two addresses can be compared at all. Two host buffers are tested without
// condition; in a mixed copy the device side's type must carry the flag; two device buffers are
// tested when they share a memory node or both types carry the flag.
template <class DT, class ST>
bool need_overlap_test(CompNode dst, CompNode src) {
    constexpr bool dst_host = std::is_same<DT, HostTensorStorageTrait>::value;
    constexpr bool src_host = std::is_same<ST, HostTensorStorageTrait>::value;
    if (dst_host && src_host)
        return true;
    if (dst_host)
        return has_overlap_flag(src);
    if (src_host)
        return has_overlap_flag(dst);
    return dst.mem_node() == src.mem_node() ||
           (has_overlap_flag(dst) && has_overlap_flag(src));
}

// The node's relayout operator copies src into dst on the node's dispatcher.
void exec_relayout(CompNode cn, uint8_t* dst, const TensorLayout& dl, const uint8_t* src,
                   const TensorLayout& sl, dnn::Handle* src_handle) {
    // The handle yields a general operator pointer, so the cast checks that it really is a
    // relayout before it is used.
    auto* opr = dynamic_cast<dnn::RelayoutForward*>(cn.env().dnn_handle()->relayout_opr());
    engine_assert(opr);
    opr->exec({const_cast<uint8_t*>(src), sl}, {dst, dl}, src_handle);
}

// The relayout of a CPU node, queued on the node; both buffers are kept
// alive by a task queued after the copy.
void dispatch_relayout(CompNode cn, const DeviceTensorStorage& dst, const TensorLayout& dl,
                       CompNode src_cn, const DeviceTensorStorage& src, const TensorLayout& sl) {
    // an OpenCL queue keeps the buffers of the work it holds
    if (cn.device_type() == CompNode::DeviceType::OPENCL)
        return exec_relayout(cn, dst.ptr(), dl, src.ptr(), sl, src_cn.env().dnn_handle());
    // Relayout is available here for OpenCL and CPU nodes; other device types are refused before
    // anything is queued.
    if (cn.device_type() != CompNode::DeviceType::CPU)
        engine_throw("relayout on comp node %s is not built", cn.to_string().c_str());
    exec_relayout(cn, dst.ptr(), dl, src.ptr(), sl, src_cn.env().dnn_handle());
    // The copied references keep both buffers alive until the empty task has run. Callers such as
    // copy_from_fixlayout pass temporaries that go out of scope right after this returns, while
    // the relayout may still be waiting in the queue.
    auto keep_dst = dst.raw_storage();
    auto keep_src = src.raw_storage();
    cn.env().dispatcher()->dispatch([keep_dst, keep_src] {});
}

}  // namespace

/* ---------------- SubTensorView and Slice ---------------- */

SubTensorView SubTensorView::from_element_offset(const TensorLayout& layout,
                                                 ptrdiff_t offset_elem) {
    // A dtype is required because offset_byte() scales by its size. As operator[] starts from
    // here, a tensor without dimensions is refused even when the slice list is empty.
    engine_assert(layout.ndim && layout.dtype.valid());
    return {layout, offset_elem};
}

ptrdiff_t SubTensorView::offset_byte() const {
    // The cast keeps the product signed; multiplying by an unsigned size would turn a negative
    // offset into a huge positive one.
    return m_offset_elem * static_cast<ptrdiff_t>(m_layout.dtype.size());
}

// Chains two views: rhs must have been computed on this view's layout. Its offset is therefore
// relative to ours and is added, while its layout already includes our slicing and replaces it.
SubTensorView& SubTensorView::merge_with(const SubTensorView& rhs) {
    engine_assert(m_layout.dtype.valid() && m_layout.dtype == rhs.m_layout.dtype &&
                  rhs.m_layout.ndim);
    m_offset_elem += rhs.m_offset_elem;
    m_layout = rhs.m_layout;
    return *this;
}

namespace {
std::string maybe_text(const Maybe<ptrdiff_t>& v) {
    return v.valid() ? std::to_string(v.val()) : std::string("None");
}
}  // namespace

// Works on its own copy of the layout: resolves begin and end to absolute indices, rewrites the
// axis's shape and stride, and returns the result with the element offset of the first selected
// item. No tensor data is touched.
SubTensorView Slice::apply(TensorLayout layout, int axis) const {
    engine_assert(layout.ndim > 0 && layout.dtype.valid());
    if (axis == INVALID_AXIS) {
        // Without an axis the slice runs over the flattened elements, which works only if the
        // layout collapses to one dimension.
        layout = layout.collapse_contiguous();
        engine_assert(layout.ndim == 1, "apply Slice with axis==INVALID_AXIS on non-contig layout");
        axis = 0;
    }
    // Negative axes count from the back: -1 with three dimensions becomes 2. One that is still
    // negative fails the check below.
    if (axis < 0)
        axis += static_cast<int>(layout.ndim);
    engine_assert(axis >= 0 && static_cast<size_t>(axis) < layout.ndim,
                  "invalid axis: %d; ndim=%zu", axis, layout.ndim);

    ptrdiff_t size_ax = static_cast<ptrdiff_t>(layout.shape[axis]);
    ptrdiff_t step = this->step.valid() ? this->step.val() : 1;
    engine_assert(step, "Slice step can not be zero");
    // Wraps a negative index once and does not clamp: with size 5, -2 becomes 3, but -7 becomes -2
    // and is rejected by the bound checks.
    auto mod_size = [size_ax](ptrdiff_t v) { return v < 0 ? v + size_ax : v; };
    std::string layout_text = layout.to_string();
    // The request is put into text here because the branches below declare locals named begin and
    // end that hide the members.
    std::string b_text = maybe_text(begin), e_text = maybe_text(end), s_text = maybe_text(this->step);
    const char* bound_fmt =
            "index out of bound: layout=%s; request begin=%s end=%s step=%s axis=%d";

    ptrdiff_t b, e;
    if (step > 0) {
        b = begin.valid() ? mod_size(begin.val()) : 0;
        e = end.valid() ? mod_size(end.val()) : size_ax;
        // An end past the axis is an error, not a cut. Equal begin and end are accepted and select
        // nothing.
        ptrdiff_t begin = b, end = e;
        engine_assert(begin >= 0 && end >= begin && end <= size_ax, bound_fmt,
                      layout_text.c_str(), b_text.c_str(), e_text.c_str(), s_text.c_str(), axis);
    } else {
        b = begin.valid() ? mod_size(begin.val()) : size_ax - 1;
        // An omitted end becomes -1, one before the first element, so that index 0 is included. An
        // explicit -1 is wrapped like other negative indices: with size 5 it means 4.
        e = end.valid() ? mod_size(end.val()) : -1;
        ptrdiff_t begin = b, end = e;
        engine_assert(step < 0 && begin >= 0 && end <= begin && begin < size_ax && end >= -1,
                      bound_fmt, layout_text.c_str(), b_text.c_str(), e_text.c_str(),
                      s_text.c_str(), axis);
    }

    ptrdiff_t abs_step = std::abs(step);
    // Number of steps, rounded up. With size 5, begin 1 and step 2, e - b is 4 and (2 + 4 - 1) / 2
    // gives 2 items, 1 and 3. With step -2 and no bounds, b is 4 and e is -1, so (2 + 5 - 1) / 2
    // gives 3 items: 4, 2 and 0.
    size_t new_size = static_cast<size_t>((abs_step + std::abs(e - b) - 1) / abs_step);
    // Saved before the stride is multiplied by step, because begin counts original elements: begin
    // 4 on stride 3 starts at offset 12, whatever the step.
    ptrdiff_t orig_stride = layout.stride[axis];
    layout.stride[axis] *= step;
    layout.shape[axis] = new_size;

    // size-1 axes get strides that keep contiguity checks working
    size_t i = (new_size == 1 || axis == 0) ? static_cast<size_t>(axis)
                                            : static_cast<size_t>(axis) - 1;
    // Gives a size-1 axis the stride a dense layout would have, and passes it on to the size-1
    // axes before it. Example: shape (1,4) with strides (4,1), axis 1 cut to 2 items. The stride
    // of axis 0 becomes 2 * 1 = 2, which is dense for (1,2); the old 4 would look like a gap.
    if (layout.shape[i] == 1) {
        ptrdiff_t s = i + 1 < layout.ndim
                              ? static_cast<ptrdiff_t>(layout.shape[i + 1]) * layout.stride[i + 1]
                              : 1;
        layout.stride[i] = s;
        for (size_t j = i; j > 0 && layout.shape[j - 1] == 1; --j)
            layout.stride[j - 1] = s;
    }

    ptrdiff_t offset = b * orig_stride;
    // An empty result selects no element, so its offset is dropped; begin may equal the axis size
    // here and would point past the data.
    for (size_t ax = 0; ax < layout.ndim; ++ax)
        if (!layout.shape[ax])
            offset = 0;
    return SubTensorView::from_element_offset(layout, offset);
}

/* ---------------- TensorStorage ---------------- */

template <class Trait>
TensorStorage<Trait>& TensorStorage<Trait>::operator=(const TensorStorage& rhs) {
    if (this == &rhs)
        return *this;
    // A storage whose capacity is below its size has not been allocated yet. Allocating before the
    // copy makes both objects share one buffer; otherwise each would allocate its own at its first
    // ptr().
    if (rhs.m_capacity < rhs.m_size)
        rhs.ptr();
    m_allow_realloc = rhs.m_allow_realloc;
    m_comp_node = rhs.m_comp_node;
    m_size = rhs.m_size;
    m_capacity = rhs.m_capacity;
    m_offset = rhs.m_offset;
    m_data = rhs.m_data;
    return *this;
}

template <class Trait>
TensorStorage<Trait>& TensorStorage<Trait>::operator=(TensorStorage&& rhs) noexcept {
    // Unlike the copy, a move does not force a pending allocation: the new owner inherits the
    // sizes and allocates in its own ptr(). This leaves nothing here that has to throw.
    if (this == &rhs)
        return *this;
    m_allow_realloc = rhs.m_allow_realloc;
    m_comp_node = rhs.m_comp_node;
    m_size = rhs.m_size;
    m_capacity = rhs.m_capacity;
    m_offset = rhs.m_offset;
    m_data = std::move(rhs.m_data);
    rhs.m_data.reset();
    return *this;
}

template <class Trait>
void TensorStorage<Trait>::check_comp_node_valid() const {
    if (!m_comp_node.valid())
        invalid_comp_node();
}

// Allocates lazily. ensure_size() only records the wanted size, and the first ptr() call that
// finds the capacity too small gets the memory. It is const but may replace the buffer, so
// pointers obtained before a growth must be fetched again.
template <class Trait>
uint8_t* TensorStorage<Trait>::ptr() const {
    check_comp_node_valid();
    if (m_capacity < m_size) {
        engine_assert(m_allow_realloc && !m_offset);
        // The old reference is dropped before allocating, so old and new buffer need not exist
        // together; growing past the capacity therefore loses the contents. Capacity is zeroed as
        // well, so that after a failed allocation the next call tries again.
        m_data.reset();
        m_capacity = 0;
        void* mem = Trait::alloc(m_comp_node, m_size);
        if (!mem)
            engine_throw("failed to allocate memory");
        // The deleter captures the node by value, so the memory goes back to the node it came from
        // even if this storage has since been moved to another one.
        CompNode cn = m_comp_node;
        m_data = RawStorage(static_cast<uint8_t*>(mem), [cn](uint8_t* p) {
            try {
                Trait::free(cn, p);
            } catch (...) {
                // a deleter must not throw
            }
        });
        m_capacity = m_size;
    }
    // A storage of size zero that was never given a buffer yields null, without the offset added.
    return m_data ? m_data.get() + m_offset : nullptr;
}

template <class Trait>
bool TensorStorage<Trait>::valid_span(const TensorLayout::Span& span) const {
    // The span is relative to the view's start, and m_size counts the bytes from there on. Five
    // 4-byte elements viewed in reverse start at offset 16 with m_size 4 and span -16 to 4: 16 -
    // 16 >= 0 and 4 <= 4, so the view fits.
    return m_comp_node.valid() && m_offset + span.low_byte >= 0 && span.high_byte <= m_size;
}

template <class Trait>
TensorStorage<Trait>& TensorStorage<Trait>::ensure_size(size_t sz) {
    // Growing needs permission and a zero offset, even if the capacity would suffice. Shrinking
    // changes just the size: with capacity 100, going to 40 and back to 80 keeps the buffer,
    // because ptr() compares against 100.
    if (m_size < sz) {
        if (!m_allow_realloc || m_offset)
            engine_throw("can not grow a tensor that does not allow realloc");
        check_comp_node_valid();
    }
    m_size = sz;
    return *this;
}

template <class Trait>
TensorStorage<Trait> TensorStorage<Trait>::sub(ptrdiff_t offset) const {
    // Allocates now if that is pending, so that the view and this storage refer to the same
    // buffer.
    ptr();
    TensorStorage ret;
    // A view that could reallocate would silently part from its parent's memory.
    ret.m_allow_realloc = false;
    ret.m_comp_node = m_comp_node;
    // No bytes remain at the very end, so the result shares no buffer. This also lets sub(0) work
    // on an empty storage, which the range check below would refuse.
    if (offset == static_cast<ptrdiff_t>(m_size))
        return ret;
    // The offset may be negative if this is itself a view, as long as the sum stays inside the
    // underlying buffer.
    ptrdiff_t toff = offset + m_offset;
    engine_assert(toff >= 0 && offset < static_cast<ptrdiff_t>(m_size),
                  "bad subtensor: offset=%td m_offset=%zu m_size=%zu", offset,
                  static_cast<size_t>(m_offset), m_size);
    ret.m_size = m_size - offset;
    ret.m_capacity = m_capacity - offset;
    ret.m_offset = toff;
    ret.m_data = m_data;
    return ret;
}

template <class Trait>
TensorStorage<Trait>& TensorStorage<Trait>::comp_node(CompNode node,
                                                      bool allow_mem_node_change) {
    engine_assert(node.valid());
    // Nodes on the same memory node can use the same buffer, so there just the node changes.
    // Otherwise the buffer is let go and the storage starts afresh, growable again even if it was
    // a view.
    if (m_comp_node.valid() && m_comp_node.mem_node() != node.mem_node()) {
        engine_assert(allow_mem_node_change);
        m_allow_realloc = true;
        m_size = m_capacity = 0;
        m_offset = 0;
        m_data.reset();
    }
    m_comp_node = node;
    return *this;
}

template <class Trait>
void TensorStorage<Trait>::reset(CompNode node, size_t size, RawStorage data) {
    // Views refuse a foreign buffer. Capacity is set equal to size, so ptr() returns the given
    // memory instead of allocating.
    engine_assert(m_allow_realloc);
    m_comp_node = node;
    m_size = m_capacity = size;
    m_offset = 0;
    m_data = std::move(data);
}

// Const concerns the storage object, not the bytes, which are overwritten. Both ptr() calls come
// before the empty check, so an invalid node is reported even for a zero-byte copy.
template <class Trait>
template <class RTrait>
void TensorStorage<Trait>::copy_from(const TensorStorage<RTrait>& src, size_t size) const {
    engine_assert(size <= this->size() && size <= src.size());
    uint8_t* dst_ptr = ptr();
    const uint8_t* src_ptr = src.ptr();
    if (!size)
        return;  // empty storages have no buffer to hand to the copy
    constexpr bool dst_host = std::is_same<Trait, HostTensorStorageTrait>::value;
    constexpr bool src_host = std::is_same<RTrait, HostTensorStorageTrait>::value;
    if (dst_host && src_host) {
        std::memcpy(dst_ptr, src_ptr, size);
        return;
    }
    if (dst_host) {
        CompNode src_cn = src.comp_node(), default_cpu = CompNode::default_cpu();
        // Nothing is awaited in this case: a caller that reads the bytes on its own thread must
        // first sync the source node, as copy_from_fixlayout does.
        if (m_comp_node == src_cn || src_cn == default_cpu) {
            src_cn.copy_to_host(dst_ptr, src_ptr, size);
            return;
        }
        engine_assert(m_comp_node == default_cpu,
                      "inconsistent D2H copy: copy from device to host using different comp "
                      "nodes: device_node=%s host_node=%s",
                      src_cn.to_string().c_str(), m_comp_node.to_string().c_str());
        src_cn.copy_to_host(dst_ptr, src_ptr, size);
        // The host tensor sits on the default CPU node and the source on another, so the copy is
        // completed before returning.
        src_cn.sync();
        return;
    }
    if (src_host) {
        m_comp_node.copy_to_device(dst_ptr, src_ptr, size);
        return;
    }
    CompNode src_cn = src.comp_node();
    if (src_cn.device_type() == CompNode::DeviceType::CPU &&
        m_comp_node.device_type() == CompNode::DeviceType::CUDA) {
        // The CUDA node reads the CPU node's memory directly, so work queued on the CPU node that
        // may still write the source has to finish first.
        src_cn.sync();
        m_comp_node.copy_to_device(dst_ptr, src_ptr, size);
        return;
    }
    src_cn.peer_copy_to(m_comp_node, dst_ptr, src_ptr, size);
}

// Shares a host buffer with a device storage without copying. Unlike a sub() view, the proxy may
// be resized if its offset is zero; growing past the capacity then gives it its own buffer and
// leaves the source's alone.
template <class Trait>
template <class RTrait, typename>
TensorStorage<Trait> TensorStorage<Trait>::make_proxy(const TensorStorage<RTrait>& src) {
    src.check_comp_node_valid();
    engine_assert(src.comp_node().mem_node() == CompNode::default_cpu().mem_node(),
                  "proxy source should be on CPU; got %s", src.comp_node().to_string().c_str());
    src.ptr();
    TensorStorage ret;
    ret.m_allow_realloc = true;
    ret.m_comp_node = src.m_comp_node;
    ret.m_size = src.m_size;
    ret.m_capacity = src.m_capacity;
    ret.m_offset = src.m_offset;
    ret.m_data = src.m_data;
    return ret;
}

// The members are defined in this source file, so other translation units link against these
// instantiations. Instantiating the class does not cover its member templates, which is why
// copy_from and make_proxy are listed one by one.
template class TensorStorage<HostTensorStorageTrait>;
template class TensorStorage<DeviceTensorStorageTrait>;
template void HostTensorStorage::copy_from(const HostTensorStorage&, size_t) const;
template void HostTensorStorage::copy_from(const DeviceTensorStorage&, size_t) const;
template void DeviceTensorStorage::copy_from(const HostTensorStorage&, size_t) const;
template void DeviceTensorStorage::copy_from(const DeviceTensorStorage&, size_t) const;
template DeviceTensorStorage DeviceTensorStorage::make_proxy(const HostTensorStorage&);

/* ---------------- BasicTensor ---------------- */

template <class Storage>
BasicTensor<Storage>::BasicTensor(CompNode node, const TensorLayout& layout)
        : m_storage(node) {
    // Set before resize(), which refuses an invalid dtype and takes over nothing but the shape.
    m_layout.dtype = layout.dtype;
    m_layout.format = layout.format;
    resize(layout);
    // resize() has built dense strides, so a layout with other strides is refused instead of
    // silently losing them.
    engine_assert(layout.is_contiguous(), "non-contiguous layout used for initializing a tensor: %s",
                  layout.to_string().c_str());
}

template <class Storage>
BasicTensor<Storage>::BasicTensor(CompNode node, const TensorShape& shape, DType dtype,
                                  dnn::TensorFormat format)
        : m_storage(node) {
    m_layout.dtype = dtype;
    m_layout.format = format;
    resize(shape);
}

template <class Storage>
size_t BasicTensor<Storage>::shape(size_t dim) const {
    engine_assert(dim < m_layout.ndim);
    return m_layout.shape[dim];
}

template <class Storage>
BasicTensor<Storage>& BasicTensor<Storage>::resize(const TensorShape& shape) {
    engine_assert(m_layout.dtype.valid());
    // sized on a copy: a refused shape leaves the tensor as it was
    TensorLayout layout = m_layout;
    layout.ndim = shape.ndim;
    for (size_t i = 0; i < shape.ndim; ++i)
        layout.shape[i] = shape.shape[i];
    // Strides are recomputed as dense, whatever they were before. Memory is not obtained here but
    // at the next ptr().
    m_storage.ensure_size(init_dense_layout(layout));
    m_layout = layout;
    return *this;
}

template <class Storage>
BasicTensor<Storage>& BasicTensor<Storage>::reset(Storage storage, const TensorLayout& layout) {
    // An empty storage is accepted under a non-empty layout; storage_for_layout() can provide the
    // bytes later.
    engine_assert(!layout.ndim || storage.valid_span(layout.span()) || storage.empty());
    m_storage = std::move(storage);
    m_layout = layout;
    return *this;
}

template <class Storage>
uint8_t* BasicTensor<Storage>::storage_for_layout() const {
    auto span = m_layout.span();
    if (!span.high_byte || !m_storage.comp_node().valid())
        return m_storage.ptr();  // nothing to hold, or the invalid-node error
    // Growing adds bytes behind the start only, so it can't serve a view or a layout that reaches
    // below its first element.
    if (!m_storage.allow_realloc() || m_storage.offset() || span.low_byte < 0)
        engine_throw("tensor of layout %s has no storage, and its storage can not grow",
                     m_layout.to_string().c_str());
    m_storage.ensure_size(span.high_byte);
    return m_storage.ptr();
}

template <class Storage>
BasicTensor<Storage>& BasicTensor<Storage>::storage(const Storage& storage) {
    // Setting a storage that starts at the same address keeps the shape. A different one clears
    // the dimensions, because the old shape says nothing about the new bytes; the dtype stays.
    if (!m_storage.empty() && !storage.empty() && m_storage.ptr() == storage.ptr())
        return *this;
    m_storage = storage;
    m_layout.ndim = 0;
    return *this;
}

template <class Storage>
BasicTensor<Storage>& BasicTensor<Storage>::comp_node(CompNode node, bool allow_mem_node_change) {
    // Read before the change, to detect the case in which the storage drops its buffer; the shape
    // then goes with it.
    CompNode old = m_storage.comp_node();
    m_storage.comp_node(node, allow_mem_node_change);
    if (old.valid() && old.mem_node() != node.mem_node())
        m_layout.ndim = 0;
    return *this;
}

template <class Storage>
template <typename T>
T* BasicTensor<Storage>::ptr(std::initializer_list<size_t> indices) const {
    T* p = ptr<T>();
    size_t nidx = 0;
    for (size_t idx : indices) {
        engine_assert(nidx < m_layout.ndim);
        engine_assert(idx < m_layout.shape[nidx]);
        // Strides count elements of T. For shape (2,3) with strides (3,1), the indices {1,2} give
        // 3 + 2 = 5. Missing trailing indices count as zero, so {1} points at the start of the
        // second row.
        p += static_cast<ptrdiff_t>(idx) * m_layout.stride[nidx];
        ++nidx;
    }
    return p;
}

template <class Storage>
BasicTensor<Storage> BasicTensor<Storage>::operator[](const std::vector<Slice>& slices) const {
    auto spec = SubTensorView::from_element_offset(m_layout, 0);
    int axis = 0;
    // The n-th slice works on axis n of the layout left by the earlier ones; the axis count does
    // not change, so the numbering holds. Unsliced axes stay whole, and a surplus slice fails the
    // axis check in apply().
    for (const Slice& s : slices)
        spec.merge_with(s.apply(spec.layout(), axis++));
    return sub(spec);
}

template <class Storage>
BasicTensor<Storage> BasicTensor<Storage>::sub(const SubTensorView& spec) const {
    engine_assert(spec.layout().dtype == dtype() && spec.layout().format == format(),
                  "invalid subtensor spec: sub_layout=%s self=%s",
                  spec.layout().to_string().c_str(), m_layout.to_string().c_str());
    ptrdiff_t offset = spec.offset_byte();
    BasicTensor ret;
    ret.reset(m_storage.sub(offset), spec.layout());
    return ret;
}

template <class Storage>
BasicTensor<Storage> BasicTensor<Storage>::batch_view(int i) const {
    ptrdiff_t elem = static_cast<ptrdiff_t>(m_layout.dtype.size());
    // Byte offset of entry i on axis 0: for 4-byte elements in shape (4,3) with stride 3, i = 2
    // gives 2 * 3 * 4 = 24. The view shares this tensor's buffer.
    auto view = m_storage.sub(static_cast<ptrdiff_t>(i) * m_layout.stride[0] * elem);
    BasicTensor ret;
    ret.reset(std::move(view), m_layout.remove_axis(0));
    return ret;
}

template <class Storage>
template <class RStorage>
BasicTensor<Storage>& BasicTensor<Storage>::copy_from(const BasicTensor<RStorage>& src) {
    // A destination without a node takes the source's, and one without a dtype takes that too. A
    // dtype already set is not converted to: a mismatch raises an error.
    if (!m_storage.comp_node().valid()) {
        if (!src.comp_node().valid())
            invalid_comp_node();
        m_storage.comp_node(src.comp_node());
    }
    if (!m_layout.dtype.valid())
        m_layout.dtype = src.dtype();
    else if (m_layout.dtype != src.dtype())
        DType::raise_access_error(m_layout.dtype, src.dtype().name());
    // The destination ends up dense and in default format, whatever layout it had; use
    // copy_from_fixlayout to write into an existing layout.
    m_layout.format = dnn::TensorFormat();
    m_layout.ndim = src.layout().ndim;
    for (size_t i = 0; i < m_layout.ndim; ++i)
        m_layout.shape[i] = src.layout().shape[i];
    size_t bytes = init_dense_layout(m_layout);
    m_storage.ensure_size(bytes);
    if (!bytes)
        return *this;
    if (!src.layout().is_contiguous()) {
        copy_from_fixlayout(src);
        return *this;
    }
    if (need_overlap_test<typename StorageTraitOf<Storage>::type,
                          typename StorageTraitOf<RStorage>::type>(comp_node(), src.comp_node())) {
        // ptr() performs a pending allocation, so the addresses compared are the ones the copy
        // will use.
        const uint8_t* d = m_storage.ptr();
        const uint8_t* s = src.m_storage.ptr();
        check_no_overlap(d, d + bytes, s, s + bytes);
    }
    m_storage.copy_from(src.m_storage, bytes);
    return *this;
}

// Writes into the layout the destination already has. Two contiguous sides become one byte copy;
// two sides a single relayout can serve are handled directly; the rest goes through a dense
// temporary and calls this method again with it, so the second call has a contiguous source.
template <class Storage>
template <class RStorage>
const BasicTensor<Storage>& BasicTensor<Storage>::copy_from_fixlayout(
        const BasicTensor<RStorage>& src) const {
    using DT = typename StorageTraitOf<Storage>::type;
    using ST = typename StorageTraitOf<RStorage>::type;
    constexpr bool dst_host = std::is_same<DT, HostTensorStorageTrait>::value;
    constexpr bool src_host = std::is_same<ST, HostTensorStorageTrait>::value;

    if (m_layout.dtype != src.dtype())
        DType::raise_access_error(m_layout.dtype, src.dtype().name());
    engine_assert(m_layout.eq_shape(src.layout()), "shape differs in copy_from_fixlayout: %s vs %s",
                  m_layout.TensorShape::to_string().c_str(),
                  src.layout().TensorShape::to_string().c_str());
    if (src.m_storage.empty())
        return *this;
    // If two indices shared an address, as with a zero stride, the result would depend on the
    // order of the writes.
    engine_assert(m_layout.is_non_overlapping_strong(), "copy dest must have non-overlapping layout");
    if (kGrowsToLayout && m_storage.empty())
        storage_for_layout();  // a host destination laid out over nothing takes its bytes

    auto src_span = src.layout().span(), dst_span = m_layout.span();
    // Compares whole spans, not single elements. Items 0 and 2 of a 4-byte buffer cover bytes 0 to
    // 12 and items 1 and 3 cover 4 to 16, so this copy is refused although no element is shared.
    if (need_overlap_test<DT, ST>(comp_node(), src.comp_node())) {
        const uint8_t* d = m_storage.ptr();
        const uint8_t* s = src.m_storage.ptr();
        check_no_overlap(d + dst_span.low_byte, d + dst_span.high_byte, s + src_span.low_byte,
                         s + src_span.high_byte);
    }

    bool contig_src = src.layout().is_contiguous(), contig_dest = m_layout.is_contiguous();
    if (contig_src && contig_dest) {
        if (src.format().is_default() && format().is_default()) {
            engine_assert(src_span.low_byte == 0 && dst_span.low_byte == 0 &&
                          src_span.high_byte == dst_span.high_byte);
            m_storage.copy_from(src.m_storage, dst_span.high_byte);
        } else {
            engine_assert(src_span.low_byte == 0 && dst_span.low_byte == 0);
            // With a non-default format the two spans may differ in length, so the copy stops at
            // the shorter one.
            m_storage.copy_from(src.m_storage, std::min(src_span.high_byte, dst_span.high_byte));
        }
        return *this;
    }

    if constexpr (dst_host && src_host) {
        // the default CPU node's relayout: at once, on the calling thread
        exec_relayout(CompNode::default_cpu(), m_storage.ptr(), m_layout, src.m_storage.ptr(),
                      src.layout(), nullptr);
    } else if constexpr (dst_host) {
        if (contig_src) {
            engine_assert(!contig_dest);
            HostTensor tmp;
            tmp.copy_from(src);
            // The temporary has taken the source's node, and such a copy to host is not awaited by
            // the storage. The bytes must have arrived before the host relayout reads them.
            src.comp_node().sync();
            copy_from_fixlayout(tmp);
        } else {
            // Packs the strided source on its own node first, so that one contiguous block crosses
            // to the host.
            DeviceTensor tmp;
            tmp.copy_from(src);
            copy_from_fixlayout(tmp);
        }
    } else if constexpr (src_host) {
        if (contig_src) {
            engine_assert(!contig_dest);
            DeviceTensor tmp;
            tmp.copy_from(src);
            // The temporary is filled on the source's node and read on ours:
            // it must be complete before the relayout reads it, and the
            // relayout must be done before the temporary is freed.
            bool other_node = tmp.comp_node() != comp_node();
            if (other_node)
                tmp.comp_node().sync();
            copy_from_fixlayout(tmp);
            if (other_node)
                comp_node().sync();
        } else {
            // Just the shape of the layout is used here, so the temporary is dense and the host
            // relayout does the packing.
            HostTensor tmp{src.comp_node(), src.layout(), src.dtype()};
            tmp.copy_from_fixlayout(src);
            copy_from_fixlayout(tmp);
            // The temporary is freed at the closing brace, and the queued upload may still be
            // reading it until this sync returns.
            comp_node().sync();
        }
    } else {
        if (comp_node().device_type() == src.comp_node().device_type()) {
            dispatch_relayout(comp_node(), m_storage, m_layout, src.comp_node(), src.m_storage,
                              src.layout());
        } else if (contig_src) {
            engine_assert(!contig_dest);
            DeviceTensor tmp;
            // Set first, since copy_from would otherwise adopt the source's node and the bytes
            // would not cross to the destination's device.
            tmp.comp_node(comp_node());
            tmp.copy_from(src);
            copy_from_fixlayout(tmp);
        } else {
            DeviceTensor tmp;
            tmp.copy_from(src);
            copy_from_fixlayout(tmp);
        }
    }
    return *this;
}

// Keeps the source's layout, strides included. Being a template, it is compiled only where
// requested, which is for the device storage below.
template <class Storage>
template <class S>
BasicTensor<Storage> BasicTensor<Storage>::make_proxy(const BasicTensor<HostTensorStorage>& src) {
    BasicTensor ret;
    ret.reset(S::make_proxy(src.storage()), src.layout());
    return ret;
}

// Indexed ptr() is instantiated for uint8_t, float and int32_t; use with another element type from
// a different source file needs a line added here.
template DeviceTensor DeviceTensor::make_proxy<DeviceTensorStorage>(const HostTensor&);
template class BasicTensor<HostTensorStorage>;
template class BasicTensor<DeviceTensorStorage>;
template HostTensor& HostTensor::copy_from(const HostTensor&);
template HostTensor& HostTensor::copy_from(const DeviceTensor&);
template DeviceTensor& DeviceTensor::copy_from(const HostTensor&);
template DeviceTensor& DeviceTensor::copy_from(const DeviceTensor&);
template const HostTensor& HostTensor::copy_from_fixlayout(const HostTensor&) const;
template const HostTensor& HostTensor::copy_from_fixlayout(const DeviceTensor&) const;
template const DeviceTensor& DeviceTensor::copy_from_fixlayout(const HostTensor&) const;
template const DeviceTensor& DeviceTensor::copy_from_fixlayout(const DeviceTensor&) const;
template uint8_t* HostTensor::ptr<uint8_t>(std::initializer_list<size_t>) const;
template float* HostTensor::ptr<float>(std::initializer_list<size_t>) const;
template int32_t* HostTensor::ptr<int32_t>(std::initializer_list<size_t>) const;

// Queues the fill on the node's dispatcher, so sync the node before relying on the bytes from
// another thread. Just the low byte of value is used: 256 fills with 0.
void dev_tensor_memset(const DeviceTensor& tensor, int value) {
    CompNode cn = tensor.comp_node();
    if (!cn.valid())
        invalid_comp_node();
    uint8_t* ptr = tensor.raw_ptr();
    auto span = tensor.layout().span();
    if (cn.device_type() != CompNode::DeviceType::CPU)
        engine_throw("unhandled comp node in dev_tensor_memset: %s", cn.to_string().c_str());
    // from the span's first byte, so that negative strides stay in bounds
    uint8_t* begin = ptr + span.low_byte;
    size_t n = span.high_byte - span.low_byte;
    if (!n)
        return;  // an empty tensor has no buffer
    // Captured by the task so that the buffer outlives the tensor until the fill has run.
    auto keep = tensor.storage().raw_storage();
    cn.env().dispatcher()->dispatch([begin, n, value, keep] {
        std::memset(begin, static_cast<uint8_t>(value), n);
    });
}

/* ---------------- compare_tensor_value ---------------- */

namespace {

// A double represents every int32_t exactly, so integers and floats can go through the same error
// formula.
struct ElemValue {
    bool is_float;
    double v;
    float f;  // the float read, for the bit pattern of non-finite Float32
};

ElemValue read_elem(DType dtype, const uint8_t* p) {
    // The argument serves only to pick the type and thereby the number of bytes read; memcpy
    // removes any alignment demand on p.
    auto ld = [p](auto x) {
        std::memcpy(&x, p, sizeof(x));
        return x;
    };
    switch (dtype.enumv()) {
        case dnn::DTypeEnum::Float32: {
            float f = ld(float());
            return {true, f, f};
        }
        case dnn::DTypeEnum::Float16: {
            float f = half_to_float(ld(uint16_t()));
            return {true, f, f};
        }
        case dnn::DTypeEnum::BFloat16: {
            float f = bf16_to_float(ld(uint16_t()));
            return {true, f, f};
        }
        case dnn::DTypeEnum::Int32: return {false, static_cast<double>(ld(int32_t())), 0};
        case dnn::DTypeEnum::Int16: return {false, static_cast<double>(ld(int16_t())), 0};
        case dnn::DTypeEnum::Int8:
        // Compares the stored integer; no quantization scale is applied.
        case dnn::DTypeEnum::QuantizedS8: return {false, static_cast<double>(ld(int8_t())), 0};
        case dnn::DTypeEnum::Uint8: return {false, static_cast<double>(ld(uint8_t())), 0};
        case dnn::DTypeEnum::Bool: return {false, ld(uint8_t()) ? 1.0 : 0.0, 0};
        default: engine_throw("unhandled dtype: %s", dtype.name());
    }
}

// Must list the same dtypes as read_elem(), which throws on others in the middle of a comparison.
bool is_supported(DType dtype) {
    switch (dtype.enumv()) {
        case dnn::DTypeEnum::Float32:
        case dnn::DTypeEnum::Float16:
        case dnn::DTypeEnum::BFloat16:
        case dnn::DTypeEnum::Int32:
        case dnn::DTypeEnum::Int16:
        case dnn::DTypeEnum::Int8:
        case dnn::DTypeEnum::QuantizedS8:
        case dnn::DTypeEnum::Uint8:
        case dnn::DTypeEnum::Bool:
            return true;
        default:
            return false;
    }
}

std::string value_text(DType dtype, const ElemValue& e) {
    if (!e.is_float)
        return ssprintf("%lld", static_cast<long long>(e.v));
    std::string ret = ssprintf("%f", e.v);
    // Adds the bit pattern because NaNs print alike in decimal; positive infinity shows
    // 0x7f800000.
    if (dtype.enumv() == dnn::DTypeEnum::Float32 && !std::isfinite(e.f))
        ret += ssprintf(" (0x%x)", float_to_bits(e.f));
    return ret;
}

}  // namespace

// Returns an empty Maybe on a match, otherwise a message about the first differing element in
// row-major order. Strides are not compared, so a strided view can match a dense tensor.
Maybe<std::string> compare_tensor_value(const HostTensor& expected, const char* expected_expr,
                                        const HostTensor& actual, const char* actual_expr,
                                        float maxerr) {
    if (!expected.shape().eq_shape(actual.shape()))
        return ssprintf("Shape mismatch\nValue of: %s\n  Actual: %s\nExpected: %s\nWhich is: %s",
                        actual_expr, actual.shape().to_string().c_str(), expected_expr,
                        expected.shape().to_string().c_str());
    DType dtype = expected.dtype();
    if (dtype != actual.dtype())
        return ssprintf(
                "Data type mismatch\nValue of: %s\n  Actual: %s\nExpected: %s\nWhich is: %s",
                actual_expr, actual.dtype().name(), expected_expr, dtype.name());
    // Checked before the empty case, so an unsupported dtype is reported even with no elements.
    if (!dtype.valid() || !is_supported(dtype))
        engine_throw("unhandled dtype: %s", dtype.name());

    const TensorLayout& el = expected.layout();
    const TensorLayout& al = actual.layout();
    size_t total = el.total_nr_elems();
    if (!total)
        return {};
    ptrdiff_t elem = static_cast<ptrdiff_t>(dtype.size());
    const uint8_t* ep = expected.raw_ptr();
    const uint8_t* ap = actual.raw_ptr();
    size_t idx[dnn::MAX_NDIM] = {};
    for (size_t n = 0; n < total; ++n) {
        ptrdiff_t eoff = 0, aoff = 0;
        for (size_t ax = 0; ax < el.ndim; ++ax) {
            eoff += static_cast<ptrdiff_t>(idx[ax]) * el.stride[ax];
            aoff += static_cast<ptrdiff_t>(idx[ax]) * al.stride[ax];
        }
        ElemValue e = read_elem(dtype, ep + eoff * elem), a = read_elem(dtype, ap + aoff * elem);
        // Relative to the smaller magnitude, but divided by at least 1: 100 against 101 gives 1 /
        // 100 = 0.01, while 0.25 against 0.5 gives the plain difference 0.25.
        double err = std::fabs(e.v - a.v) /
                     std::max(std::min(std::fabs(e.v), std::fabs(a.v)), 1.0);
        bool fail = err >= maxerr;
        // Needed separately because a NaN error compares false with maxerr. Two equal infinities
        // are reported as unequal too.
        if (e.is_float && (!std::isfinite(e.v) || !std::isfinite(a.v)))
            fail = true;
        if (fail) {
            TensorShape at;
            at.ndim = el.ndim;
            for (size_t ax = 0; ax < el.ndim; ++ax)
                at.shape[ax] = idx[ax];
            return ssprintf(
                    "Unequal value\nValue of: %s\n  Actual: %s\nExpected: %s\nWhich is: %s\n"
                    "At index: %s/%s\n   error: %.6g",
                    actual_expr, value_text(dtype, a).c_str(), expected_expr,
                    value_text(dtype, e).c_str(), at.to_string().c_str(),
                    el.TensorShape::to_string().c_str(), err);
        }
        // Advances the index like an odometer, last axis first: in shape (2,3), (0,2) wraps to 0
        // and carries to (1,0).
        for (size_t ax = el.ndim; ax-- > 0;) {
            if (++idx[ax] < el.shape[ax])
                break;
            idx[ax] = 0;
        }
    }
    return {};
}

}  // namespace engine
