#pragma once
// Index descriptors of slicing and indexing operators and their 36-byte
// stored form.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph/var_node.h"

namespace engine {
namespace opr {

// One axis of a descriptor: a slice (begin, end, step) or a single index.
struct AxisIndexer {
    int32_t axis = 0;
    VarNode *begin = nullptr, *end = nullptr, *step = nullptr, *idx = nullptr;

    static AxisIndexer make_index(int32_t axis, VarNode* idx) {
        AxisIndexer r;
        r.axis = axis;
        r.idx = idx;
        return r;
    }
    static AxisIndexer make_interval(int32_t axis, VarNode* begin, VarNode* end, VarNode* step) {
        AxisIndexer r;
        r.axis = axis;
        r.begin = begin;
        r.end = end;
        r.step = step;
        return r;
    }
};
using IndexDesc = std::vector<AxisIndexer>;

struct IndexDescMask {
    struct Item {
        int8_t axis;
        uint8_t has_begin, has_end, has_step, has_idx;
    };
    uint8_t nr_item = 0;
    Item items[7] = {};

    // At most 7 entries; slots past the count are zero.
    static IndexDescMask from_index_desc(const IndexDesc& desc);
    // Takes the vars in entry order, within an entry begin, end, step, idx;
    // every var must be used. A count above 7 is refused.
    static IndexDesc to_index_desc(const IndexDescMask& mask, const VarNodeArray& vars);
};
static_assert(sizeof(IndexDescMask) == 36, "stored as 36 bytes");

// axis + ndim for a negative axis; "invalid axis %d for ndim %zu" outside
// [0, ndim).
size_t normalize_axis(int32_t axis, size_t ndim);

}  // namespace opr
}  // namespace engine
