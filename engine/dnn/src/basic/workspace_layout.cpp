/*
 * Splits one workspace buffer into consecutive aligned chunks. The constructor rounds each size up
 * and checks the total, get returns a chunk's address and total_size_in_bytes says how much to
 * allocate.
 */
#include "dnn/workspace_layout.h"

#include <cstdint>
#include <limits>

#include "dnn/errors.h"

namespace dnn {

namespace {

constexpr size_t kSizeMax = std::numeric_limits<size_t>::max();

size_t align_up(size_t size, size_t alignment) {
    size_t rem = size % alignment;
    if (rem == 0) return size;
    // sizes can come from shapes of a model file
    dnn_assert(size <= kSizeMax - (alignment - rem), "workspace chunk of %zu bytes", size);
    return size + (alignment - rem);
}

size_t add_checked(size_t a, size_t b) {
    dnn_assert(a <= kSizeMax - b, "workspace of more than %zu bytes", kSizeMax);
    return a + b;
}

}  // namespace

WorkspaceLayout::WorkspaceLayout(void* base, const SizeList& sizes, size_t alignment)
        : m_base(static_cast<unsigned char*>(base)), m_sizes(sizes), m_alignment(alignment) {
    dnn_assert(alignment != 0);
    m_aligned_sizes.reserve(sizes.size());
    // Starts at alignment, not 0, so the check also covers the slack added in total_size_in_bytes
    // and the later sums cannot overflow.
    size_t total = alignment;
    for (size_t size : sizes) {
        size_t aligned = align_up(size, alignment);
        total = add_checked(total, aligned);
        m_aligned_sizes.push_back(aligned);
    }
}

void* WorkspaceLayout::get(size_t i) const {
    dnn_assert(i < m_sizes.size(), "workspace chunk %zu of %zu", i, m_sizes.size());
    // integer arithmetic: the base is null when only sizes are wanted
    uintptr_t addr = align_up(reinterpret_cast<uintptr_t>(m_base), m_alignment);
    for (size_t j = 0; j < i; ++j) addr += m_aligned_sizes[j];
    return reinterpret_cast<void*>(addr);
}

// The extra alignment lets get move an unaligned base forward. Sizes {10,20} with alignment 16
// take 16 + 32 + 16 = 64 bytes. If all chunks are empty, the result is 0.
size_t WorkspaceLayout::total_size_in_bytes() const {
    size_t sum = 0;
    for (size_t size : m_aligned_sizes) sum += size;
    return sum == 0 ? 0 : sum + m_alignment;
}

}  // namespace dnn
