#pragma once
// Walk over every element of an arbitrarily strided layout in row-major
// order. Stepping costs one add unless an axis wraps.
#include <cstddef>

#include "dnn/tensor.h"

namespace dnn {

// Position state of a walk, independent of the element type.
class TensorIterState {
public:
    // Positioned at row-major position offset (offset == element count is
    // the end). ndim must be at least 1; a layout with a size 0 gives the
    // empty state (all fields 0, default layout).
    static TensorIterState make(const TensorLayout& layout, size_t offset);

    void advance() {
        if (++m_logical_offset >= m_tot_nr_elems) return;
        size_t axis = m_layout.ndim - 1;
        while (++m_axis_offset[axis] == m_layout.shape[axis]) {
            m_axis_offset[axis] = 0;
            m_offset_elem -= m_axis_reset_stride[axis];
            --axis;
        }
        m_offset_elem += m_layout.stride[axis];
    }

    const TensorLayout& layout() const { return m_layout; }
    // Element offset of the current element from element 0.
    ptrdiff_t offset_elem() const { return m_offset_elem; }
    size_t axis_offset(size_t axis) const { return m_axis_offset[axis]; }
    // Elements visited so far.
    size_t logical_offset() const { return m_logical_offset; }
    size_t tot_nr_elems() const { return m_tot_nr_elems; }

private:
    TensorLayout m_layout;
    // stride * (size - 1): the jump back when an axis wraps.
    ptrdiff_t m_axis_reset_stride[MAX_NDIM] = {};
    ptrdiff_t m_offset_elem = 0;
    size_t m_axis_offset[MAX_NDIM] = {};
    size_t m_logical_offset = 0;
    size_t m_tot_nr_elems = 0;
};

template <typename T>
class TensorIterator {
public:
    static TensorIterator make_iter(T* ptr, const TensorLayout& layout, size_t offset) {
        TensorIterator rst;
        rst.m_state = TensorIterState::make(layout, offset);
        rst.m_ptr = rst.m_state.tot_nr_elems() ? ptr : nullptr;
        return rst;
    }

    T& operator*() const { return m_ptr[m_state.offset_elem()]; }
    T* operator->() const { return m_ptr + m_state.offset_elem(); }

    TensorIterator& operator++() {
        m_state.advance();
        return *this;
    }

    // Iterators compare by how many elements they have visited.
    bool operator==(const TensorIterator& rhs) const {
        return m_state.logical_offset() == rhs.m_state.logical_offset();
    }
    bool operator!=(const TensorIterator& rhs) const { return !(*this == rhs); }

    T* ptr() const { return m_ptr; }
    const TensorIterState& state() const { return m_state; }
    ptrdiff_t offset_elem() const { return m_state.offset_elem(); }
    size_t axis_offset(size_t axis) const { return m_state.axis_offset(axis); }
    size_t logical_offset() const { return m_state.logical_offset(); }

private:
    T* m_ptr = nullptr;
    TensorIterState m_state;
};

}  // namespace dnn
