#pragma once
// Memory plans of vars: where in which chunk a var's bytes live. A chunk is
// a block that one or more plans share; a plan that owns its memory uses the
// chunk embedded in it. Read-only views of a plan are linked after it under
// the process-wide chunk_list_mutex.
#include <atomic>
#include <cstddef>
#include <mutex>

#include "dnn/tensor.h"

namespace engine {

class VarNode;
class SubTensorView;

// 0 not allocated; 1 the owner var's own device storage; 2 + k byte offset k
// of the comp node's static storage.
class ChunkAllocStatus {
public:
    static constexpr size_t NONE = 0;
    static constexpr size_t FROM_OWNER_VAR = 1;
    static constexpr size_t STATIC_OFFSET = 2;

    size_t value() const { return m_value; }
    bool is_from_owner_var() const { return m_value == FROM_OWNER_VAR; }
    bool is_static_offset() const { return m_value >= STATIC_OFFSET; }
    size_t static_offset() const { return m_value - STATIC_OFFSET; }

    void set_none() { m_value = NONE; }
    void set_from_owner_var() { m_value = FROM_OWNER_VAR; }
    void set_static_offset(size_t offset) { m_value = offset + STATIC_OFFSET; }

private:
    size_t m_value = NONE;
};

class MemChunk {
public:
    // Number of plans pointing at the chunk; releases run on worker threads.
    std::atomic<size_t> refcnt{0};
    VarNode* owner_var = nullptr;
    ChunkAllocStatus mem_alloc_status;

    size_t size() const { return m_size; }
    void size(size_t size) { m_size = size; }

private:
    size_t m_size = 0;
};

// Guards m_prev/m_next of every plan; taken for the link update alone.
std::mutex& chunk_list_mutex();

class MemPlan {
public:
    explicit MemPlan(VarNode* owner_var);
    MemPlan(const MemPlan&) = delete;
    MemPlan& operator=(const MemPlan&) = delete;

    bool valid() const { return m_chunk != nullptr; }
    const dnn::TensorLayout& layout() const { return m_layout; }
    MemChunk& chunk() const { return *m_chunk; }
    size_t offset_in_chunk_byte() const { return m_offset_byte; }
    VarNode* owner_var() const { return m_chunk_owned.owner_var; }
    MemChunk& own_chunk() { return m_chunk_owned; }
    // Read under chunk_list_mutex when views may change concurrently.
    MemPlan* prev() const { return m_prev; }
    MemPlan* next() const { return m_next; }

    // Fresh contiguous memory of the owner var's shape in the own chunk.
    MemPlan& reset_own_chunk();
    // Same bytes as src; not linked as a view.
    MemPlan& share_from(const MemPlan& src);
    // A read-only view of src, linked right after it.
    MemPlan& forward_from(MemPlan& src, const SubTensorView& sub);
    // Drops this plan's reference; the last one frees the owner's bytes.
    void drop_chunk();
    MemPlan& set_layout(const dnn::TensorLayout& dest, bool allow_shape_change);
    // Back to "not planned" for a new plan of the sequence.
    void invalidate();

private:
    dnn::TensorLayout m_layout;
    size_t m_offset_byte = 0;
    MemChunk* m_chunk = nullptr;
    MemChunk m_chunk_owned;
    MemPlan* m_prev = nullptr;
    MemPlan* m_next = nullptr;
};

}  // namespace engine
