// Serializers of the multi-axis vector and mesh indexing operators: the
// parameter is the index descriptor's mask, its vars are the inputs after
// the data (and value) input.
#include <algorithm>

#include "engine/error.h"
#include "io_serializers.h"
#include "opr/indexing.h"
#include "registration.h"
#include "serialization/opr_context.h"

namespace engine {
namespace serialization {

namespace {

using namespace opr;

// Named by the dump and the load templates alike: both sides have to use the same tag, and a new
// value would apply to every operator registered below.
constexpr uint32_t kIndexDescMaskTag = 5;

// The vars the mask's flags ask for must be exactly those given; checked
// before any is taken.
IndexDesc index_desc_of(const IndexDescMask& mask, const VarNodeArray& inputs, size_t first) {
    // Drops the leading inputs: first is 1 for the get types, which have only data there, and 2
    // for the modify types, which also have a value. Callers assert the size beforehand, as a
    // start beyond end() would be undefined.
    VarNodeArray vars(inputs.begin() + static_cast<ptrdiff_t>(first), inputs.end());
    if (mask.nr_item <= 7) {
        size_t wanted = 0;
        for (size_t i = 0; i < mask.nr_item; ++i) {
            const IndexDescMask::Item& it = mask.items[i];
            // Each nonzero flag asks for one var. With one item that has begin and end and a
            // second that has idx, wanted is 3, so both 2 and 4 vars fail the equality below.
            wanted += (it.has_begin != 0) + (it.has_end != 0) + (it.has_step != 0) +
                      (it.has_idx != 0);
        }
        engine_assert_expr("inp_begin == inp_end", wanted == vars.size());
    }
    return IndexDescMask::to_index_desc(mask, vars);
}

template <class T>
void dump_get(OprDumpContext& ctx, OperatorNodeBase& opr_) {
    opr_.check_downcast(T::typeinfo());
    auto& opr = static_cast<T&>(opr_);
    // Only the mask is written. The index vars are inputs of the operator, and load_get is handed
    // them again in inputs.
    ctx.write_param<IndexDescMask, kIndexDescMaskTag>(
            IndexDescMask::from_index_desc(opr.index_desc()));
}

template <class T>
OperatorNodeBase* load_get(OprLoadContext& ctx, const VarNodeArray& inputs,
                           const OprPlacementConfig& config) {
    engine_assert_expr("inputs.size() >= 1", inputs.size() >= 1);
    auto mask = ctx.read_param<IndexDescMask, kIndexDescMaskTag>();
    return T::make(inputs[0], index_desc_of(mask, inputs, 1), config)->owner_opr();
}

template <class T>
void dump_modify(OprDumpContext& ctx, OperatorNodeBase& opr_) {
    opr_.check_downcast(T::typeinfo());
    auto& opr = static_cast<T&>(opr_);
    // load_modify rebuilds with an empty replacer, so an operator dumped with one would come back
    // as a different operator.
    engine_assert(!opr.input_tensor_replacer(),
                  "can not dump opr with non-empty input_tensor_replacer()");
    ctx.write_param<IndexDescMask, kIndexDescMaskTag>(
            IndexDescMask::from_index_desc(opr.index_desc()));
}

template <class T>
OperatorNodeBase* load_modify(OprLoadContext& ctx, const VarNodeArray& inputs,
                              const OprPlacementConfig& config) {
    // Data and value are both read by position below, and the index vars start at position 2, even
    // if there are none.
    engine_assert_expr("inputs.size() >= 2", inputs.size() >= 2);
    auto mask = ctx.read_param<IndexDescMask, kIndexDescMaskTag>();
    return T::make(inputs[0], inputs[1], index_desc_of(mask, inputs, 2), config, {})
            ->owner_opr();
}

// Goes through the mask on the new inputs, not through a file: the
// replacer, which no file can hold, comes along.
template <class T>
OperatorNodeBase* copy_modify(const ShallowCopyEnv&, const OperatorNodeBase& opr_,
                              const VarNodeArray& inputs, const OprPlacementConfig& config) {
    opr_.check_downcast(T::typeinfo());
    auto& opr = static_cast<const T&>(opr_);
    engine_assert_expr("inputs.size() >= 2", inputs.size() >= 2);
    // The source's descriptor refers to the source's own index vars. Reducing it to a mask drops
    // them, and index_desc_of then binds the new inputs in their place.
    IndexDescMask mask = IndexDescMask::from_index_desc(opr.index_desc());
    return T::make(inputs[0], inputs[1], index_desc_of(mask, inputs, 2), config,
                   opr.input_tensor_replacer())
            ->owner_opr();
}

template <class T>
void add_get(uint64_t persist_id, uint64_t unversioned_id) {
    // Registers no shallow copy, unlike add_modify. One T instantiates both functions, so the
    // writer and the reader of a type cannot be mismatched.
    add_typed(T::typeinfo(), persist_id, unversioned_id, dump_get<T>, load_get<T>);
}

template <class T>
void add_modify(uint64_t persist_id, uint64_t unversioned_id) {
    add_typed(T::typeinfo(), persist_id, unversioned_id, dump_modify<T>, load_modify<T>);
    // The copy is registered under the persist id alone; the unversioned id goes only to
    // add_typed.
    register_shallow_copy(T::typeinfo(), persist_id, copy_modify<T>);
}

}  // namespace

void register_steps_129_143() {
    // Both ids are plain 64-bit integers, so the compiler will not notice if they are swapped: the
    // persist id comes first, then the unversioned one.
    add_get<IndexingMultiAxisVec>(0xe28cb86cb8fa0857ULL, 0xe7fcdd9c15385967ULL);
    add_modify<IndexingSetMultiAxisVec>(0x70e43b5c35d2b296ULL, 0x198935b0eb621ac3ULL);
    add_modify<IndexingIncrMultiAxisVec>(0xe115fd589c153faaULL, 0x993de3ac58017686ULL);
    add_get<MeshIndexing>(0xf0f2a5dbe523e69cULL, 0xa59adfa163cdfabbULL);
    add_get<BatchedMeshIndexing>(0xb46262b6495a638aULL, 0x9cfc8a5ce18af53fULL);
    add_modify<IncrMeshIndexing>(0xe917ca5fca445231ULL, 0xec6fea1cddfe9706ULL);
    add_modify<BatchedIncrMeshIndexing>(0xdf040baf9610c785ULL, 0x28297ac4225c8140ULL);
    add_modify<SetMeshIndexing>(0x8120596f333573a1ULL, 0xb4c24765942db71eULL);
    add_modify<BatchedSetMeshIndexing>(0xaeb54ac9c5679f9fULL, 0x06c8141d0ebf5cc8ULL);
}

}  // namespace serialization
}  // namespace engine
