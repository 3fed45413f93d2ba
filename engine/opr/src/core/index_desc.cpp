#include "opr/internal/index_desc.h"

#include "dnn/tensor.h"
#include "engine/error.h"

namespace engine {
namespace opr {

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
    engine_assert_expr("inp_begin == inp_end", next == vars.size());
    return desc;
}

size_t normalize_axis(int32_t axis, size_t ndim) {
    ptrdiff_t ret = axis < 0 ? static_cast<ptrdiff_t>(axis) + static_cast<ptrdiff_t>(ndim) : axis;
    engine_assert_expr("ret >= 0 && static_cast<size_t>(ret) < ndim",
                       ret >= 0 && static_cast<size_t>(ret) < ndim, "invalid axis %d for ndim %zu",
                       axis, ndim);
    return static_cast<size_t>(ret);
}

}  // namespace opr
}  // namespace engine
