/*
 * Manages how a var's memory plan refers to a chunk of device memory: its own, or one shared with
 * or forwarded from another plan. reset_own_chunk starts a plan on its own chunk; share_from and
 * forward_from add a reference to another's, and drop_chunk gives it back, with the last holder
 * freeing the storage. Forwarded plans also form a linked list guarded by one global mutex.
 */
#include "graph/mem_plan.h"

#include <cstdint>
#include <limits>

#include "engine/error.h"
#include "engine/tensor.h"
#include "graph/var_node.h"

namespace engine {

std::mutex& chunk_list_mutex() {
    static std::mutex mtx;
    return mtx;
}

MemPlan::MemPlan(VarNode* owner_var) {
    m_chunk_owned.owner_var = owner_var;
}

MemPlan& MemPlan::reset_own_chunk() {
    VarNode* var = m_chunk_owned.owner_var;
    m_layout = dnn::TensorLayout(var->dtype());
    m_layout.format = var->format();
    static_cast<dnn::TensorShape&>(m_layout) = var->shape();
    dnn::DType dtype = m_layout.dtype;
    if (!dtype.is_low_bit()) {
        // the byte count must fit in size_t; checked before any stride or
        // span arithmetic can wrap
        size_t max_elems = std::numeric_limits<size_t>::max() >> dtype.trait()->size_log;
        size_t nr = 1;
        bool too_large = false;
        for (size_t i = 0; i < m_layout.ndim && !too_large; ++i) {
            size_t d = m_layout.shape[i];
            too_large = d && nr > max_elems / d;
            nr *= d;
        }
        if (too_large || (m_layout.ndim && nr > max_elems))
            engine_throw("var too large: %s", dump_var_info(var).c_str());
    }
    m_layout.init_contiguous_stride();
    m_offset_byte = 0;
    m_chunk = &m_chunk_owned;
    // The plan itself is the first holder, which drop_chunk counts on.
    m_chunk_owned.refcnt.store(1);
    auto span = m_layout.span();
    m_chunk_owned.size(span.high_byte - span.low_byte);
    m_chunk_owned.mem_alloc_status.set_none();
    return *this;
}

MemPlan& MemPlan::share_from(const MemPlan& src) {
    engine_assert(src.valid());
    m_layout = src.m_layout;
    m_layout.dtype = owner_var()->dtype();
    m_offset_byte = src.m_offset_byte;
    m_chunk = src.m_chunk;
    // Only the count ties the two plans together; the plan is not linked into the forwarding list.
    m_chunk->refcnt.fetch_add(1);
    return *this;
}

MemPlan& MemPlan::forward_from(MemPlan& src, const SubTensorView& sub) {
    engine_assert(valid() && src.valid() && m_layout.eq_shape(sub.layout()));
    m_chunk = src.m_chunk;
    m_chunk->refcnt.fetch_add(1);

    m_layout = sub.layout();
    // size-1 axes get their contiguous stride, so that equal views compare
    // equal whatever stride the view gave them
    ptrdiff_t next_stride = 1;
    // For shape (2,1,3) with strides (3,7,1), the middle stride becomes 3, the span of the axes
    // after it.
    for (size_t i = m_layout.ndim; i-- > 0;) {
        if (m_layout.shape[i] == 1)
            m_layout.stride[i] = next_stride;
        next_stride = m_layout.stride[i] * static_cast<ptrdiff_t>(m_layout.shape[i]);
    }
    m_layout.dtype = owner_var()->dtype();

    ptrdiff_t offset = static_cast<ptrdiff_t>(src.m_offset_byte) + sub.offset_byte();
    auto span = sub.layout().span();
    // Signed arithmetic, as a view with negative strides has a negative low_byte. With offset 24
    // and a span of 0 to 32, a chunk of 64 bytes fits and one of 48 does not.
    bool fits = offset + span.low_byte >= 0 &&
                offset + static_cast<ptrdiff_t>(span.high_byte) <=
                        static_cast<ptrdiff_t>(m_chunk->size());
    engine_assert_expr("m_offset_byte + span.high_byte <= m_chunk->size() && "
                       "static_cast<ptrdiff_t>(m_offset_byte) + span.low_byte >= 0",
                       fits);
    m_offset_byte = static_cast<size_t>(offset);

    std::lock_guard<std::mutex> lock(chunk_list_mutex());
    engine_assert(!m_prev && !m_next);
    // Inserts this plan directly after src, ahead of earlier forwards.
    m_prev = &src;
    m_next = src.m_next;
    if (m_next)
        m_next->m_prev = this;
    src.m_next = this;
    return *this;
}

void MemPlan::drop_chunk() {
    engine_assert(valid());
    {
        std::lock_guard<std::mutex> lock(chunk_list_mutex());
        if (m_prev) {
            m_prev->m_next = m_next;
            if (m_next)
                m_next->m_prev = m_prev;
            m_prev = m_next = nullptr;
        }
    }
    MemChunk* chk = m_chunk;
    m_chunk = nullptr;
    // fetch_sub returns the old count, so 1 means the last holder. The storage freed is that of
    // the chunk's owner var, which may differ from this plan's var.
    if (chk->refcnt.fetch_sub(1) == 1) {
        DeviceTensor& dv = chk->owner_var->mutable_dev_tensor();
        engine_assert_expr("dv.storage().comp_node_valid()", dv.storage().comp_node().valid());
        if (chk->size()) {
            engine_assert_expr("chk->mem_alloc_status.is_from_owner_var()",
                               chk->mem_alloc_status.is_from_owner_var());
            chk->size(0);
        }
        chk->mem_alloc_status.set_none();
        dv.storage(DeviceTensorStorage(dv.comp_node()));
    }
}

MemPlan& MemPlan::set_layout(const dnn::TensorLayout& dest, bool allow_shape_change) {
    if (!allow_shape_change && !m_layout.eq_shape(dest))
        engine_throw("disallowed shape change: %s vs %s", m_layout.to_string().c_str(),
                     dest.to_string().c_str());
    m_layout = dest;
    // The var's own dtype wins over the one in the given layout.
    m_layout.dtype = owner_var()->dtype();
    return *this;
}

void MemPlan::invalidate() {
    m_layout.ndim = 0;
    m_chunk = nullptr;
    std::lock_guard<std::mutex> lock(chunk_list_mutex());
    m_prev = m_next = nullptr;
}

}  // namespace engine
