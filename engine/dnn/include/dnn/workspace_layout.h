#pragma once
// Carves one scratch buffer into chunks, each starting on an alignment
// boundary. Built with a null base to compute the size an operator needs,
// then with (or rebound to) the real workspace pointer.
#include <cstddef>

#include "dnn/inline_vector.h"

namespace dnn {

class WorkspaceLayout {
public:
    using SizeList = InlineVector<size_t, 4>;

    WorkspaceLayout() = default;
    // alignment must not be 0; operators pass 512.
    WorkspaceLayout(void* base, const SizeList& sizes, size_t alignment);

    // Address of chunk i: the base raised to the alignment, plus the aligned
    // sizes of the chunks before it.
    void* get(size_t i) const;

    size_t nr_chunks() const { return m_sizes.size(); }
    // The chunk sizes as passed in.
    const SizeList& sizes() const { return m_sizes; }
    size_t alignment() const { return m_alignment; }

    // Sum of the aligned sizes plus one alignment (room to align an unaligned
    // base); 0 when there is nothing to lay out.
    size_t total_size_in_bytes() const;

    void* base() const { return m_base; }
    // Lay the same chunks out over another buffer.
    void set_base(void* base) { m_base = static_cast<unsigned char*>(base); }

private:
    unsigned char* m_base = nullptr;
    SizeList m_sizes;
    SizeList m_aligned_sizes;
    size_t m_alignment = 1;
};

}  // namespace dnn
