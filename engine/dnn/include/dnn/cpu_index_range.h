#pragma once
// The extents of one multi-dimensional kernel dispatch, or one task's index
// tuple within them.
#include <cstddef>
#include <initializer_list>

#include "dnn/errors.h"
#include "dnn/tensor.h"

namespace dnn {

class CpuIndexRange {
public:
    CpuIndexRange() = default;

    CpuIndexRange(std::initializer_list<size_t> extents)
            : CpuIndexRange(extents.begin(), extents.size()) {}

    CpuIndexRange(const size_t* extents, size_t dimension) {
        dnn_assert(dimension <= MAX_NDIM, "index range of %zu axes", dimension);
        for (size_t i = 0; i < dimension; ++i) m_extents[i] = extents[i];
        m_dimension = dimension;
    }

    size_t dimension() const { return m_dimension; }

    size_t operator[](size_t idx) const {
        check_index(idx);
        return m_extents[idx];
    }
    size_t& operator[](size_t idx) {
        check_index(idx);
        return m_extents[idx];
    }

    // Number of index tuples the extents span (1 for no axes).
    size_t total_size() const {
        size_t total = 1;
        for (size_t i = 0; i < m_dimension; ++i) total *= m_extents[i];
        return total;
    }

    // The index tuple of the task numbered `task` in these extents, the last
    // axis varying fastest.
    CpuIndexRange position(size_t task) const {
        CpuIndexRange pos = *this;
        for (size_t i = m_dimension; i-- > 0;) {
            pos.m_extents[i] = task % m_extents[i];
            task /= m_extents[i];
        }
        return pos;
    }

private:
    void check_index(size_t idx) const {
        dnn_assert(idx < m_dimension, "invalid index: %zu expected < %zu", idx, m_dimension);
    }

    size_t m_extents[MAX_NDIM] = {};
    size_t m_dimension = 0;
};

}  // namespace dnn
