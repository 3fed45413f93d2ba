// Serializers of the Subtensor family, the shape and layout operators and
// their older stored forms.
#include <cstring>

#include "engine/error.h"
#include "opr/relayout_format.h"
#include "opr/split_concat.h"
#include "opr/subtensor.h"
#include "opr/tensor_manip.h"
#include "registration.h"
#include "serialization/opr_context.h"
#include "serialization/shallow_copy.h"

namespace engine {
namespace serialization {

namespace {

using namespace opr;

/* ---------------- stored records ---------------- */

constexpr uint32_t kIndexDescMaskTag = 5;
// Both tags go with the same 4-byte OptionalAxisParam; they keep apart two ways of saying "no
// axis". The older one is read through read_older_axis and is not written by the dumpers here.
constexpr uint32_t kOptionalAxisTag = 0xac607481u;
constexpr uint32_t kOlderAxisTag = 0x26e8884eu;

// Fixed layout: 4 bytes of length, 7 * 4 of pattern and 4 of ndim make 36. Changing the order or
// size of a field would make existing records unreadable.
struct DimshuffleRecord {
    static constexpr uint32_t TAG = 2;
    static constexpr uint32_t MAX_NDIM = 7;
    uint32_t pattern_len;
    int32_t pattern[MAX_NDIM];
    uint32_t ndim;
};
static_assert(sizeof(DimshuffleRecord) == 36, "stored record");

// The layout is 4 bytes of count plus 14 entries of 8 bytes, 116 in all. The full array is stored
// whatever nr_desc says.
struct AxisAddRemoveRecord {
    static constexpr uint32_t TAG = 3;
    static constexpr uint32_t MAX_DESC_SIZE = 14;
    struct Entry {
        int32_t kind;
        int32_t axis;
    };
    uint32_t nr_desc;
    Entry desc[MAX_DESC_SIZE];
};
static_assert(sizeof(AxisAddRemoveRecord) == 116, "stored record");

struct AxisRecord {
    static constexpr uint32_t TAG = 0x32b73caeu;
    int32_t axis;
};
static_assert(sizeof(AxisRecord) == 4, "stored record");

// Stands for an operator without parameters. The named byte gives the dumper something definite to
// zero.
struct EmptyRecord {
    static constexpr uint32_t TAG = 0xc6c094bcu;
    uint8_t unused;
};
static_assert(sizeof(EmptyRecord) == 1, "stored record");

// Holds the mode alone; load_relayout_format_older supplies the other fields of the present Param.
struct OlderRelayoutFormatRecord {
    static constexpr uint32_t TAG = 0x1abd8749u;
    uint32_t mode;
};
static_assert(sizeof(OlderRelayoutFormatRecord) == 4, "stored record");

// These two structs are declared elsewhere but written as they are, so a change of their size must
// stop the build here.
static_assert(sizeof(OptionalAxisParam) == 4, "stored record");
static_assert(sizeof(RelayoutFormat::Param) == 12, "stored record");

// Records start zeroed, so bytes beyond a count are written as zeros.
template <class T>
T zeroed() {
    T r;
    std::memset(static_cast<void*>(&r), 0, sizeof(r));
    return r;
}

void check_arity(const VarNodeArray& inputs, size_t arity) {
    engine_assert_expr("inputs.size() == arity", inputs.size() == arity);
}

/* ---------------- Subtensor family ---------------- */

// The mask must ask for exactly the vars given, checked before any is taken.
IndexDesc index_desc_of(const IndexDescMask& mask, const VarNodeArray& inputs, size_t first) {
    // nr_item may come from stored bytes and bounds the loop over items, so it is checked before
    // the loop.
    if (mask.nr_item > 7)
        engine_throw("bad IndexDescMask: %u entries, at most 7", unsigned(mask.nr_item));
    size_t need = 0;
    for (size_t i = 0; i < mask.nr_item; ++i) {
        const IndexDescMask::Item& it = mask.items[i];
        // The !! makes any nonzero flag count as one. For one item with begin and end and another
        // with idx, need is 2 + 1 = 3.
        need += !!it.has_begin + !!it.has_end + !!it.has_step + !!it.has_idx;
    }
    // Callers must have checked that inputs holds at least first entries, otherwise this
    // subtraction wraps. With first = 1 and four inputs, three index vars are given.
    size_t given = inputs.size() - first;
    engine_assert_expr("inp_begin == inp_end", need == given,
                       "IndexDescMask asks for %zu index vars, %zu given", need, given);
    VarNodeArray vars(inputs.begin() + first, inputs.end());
    return IndexDescMask::to_index_desc(mask, vars);
}

// The record says which parts of each index are present, not their values. Those are vars among
// the operator's inputs, and the loader gets them from there.
void dump_subtensor(OprDumpContext& ctx, OperatorNodeBase& opr) {
    auto& o = opr.cast_final_safe<Subtensor>();
    ctx.write_param<IndexDescMask, kIndexDescMaskTag>(
            IndexDescMask::from_index_desc(o.index_desc()));
}

// inputs[0] is the tensor being indexed and the rest are index vars in mask order. The size check
// comes first, as index_desc_of subtracts 1 from the count.
OperatorNodeBase* load_subtensor(OprLoadContext& ctx, const VarNodeArray& inputs,
                                 const OprPlacementConfig& config) {
    engine_assert_expr("inputs.size() >= 1", inputs.size() >= 1);
    auto mask = ctx.read_param<IndexDescMask, kIndexDescMaskTag>();
    return Subtensor::make(inputs[0], index_desc_of(mask, inputs, 1), config)->owner_opr();
}

template <class Opr>
void dump_modify_subtensor(OprDumpContext& ctx, OperatorNodeBase& opr) {
    auto& o = opr.cast_final_safe<Opr>();
    // A replacer cannot be expressed in the mask record. Dumping without it would load as a
    // different operator, so the dump fails instead.
    engine_assert_expr("!opr.input_tensor_replacer()", !o.input_tensor_replacer(),
                       "can not dump opr with non-empty input_tensor_replacer()");
    ctx.write_param<IndexDescMask, kIndexDescMaskTag>(
            IndexDescMask::from_index_desc(o.index_desc()));
}

// Inputs are the tensor, the value and then the index vars, hence first = 2. The empty braces give
// no replacer, which matches what the dumper lets through.
template <class Opr>
OperatorNodeBase* load_modify_subtensor(OprLoadContext& ctx, const VarNodeArray& inputs,
                                        const OprPlacementConfig& config) {
    engine_assert_expr("inputs.size() >= 2", inputs.size() >= 2);
    auto mask = ctx.read_param<IndexDescMask, kIndexDescMaskTag>();
    return Opr::make(inputs[0], inputs[1], index_desc_of(mask, inputs, 2), config, {})
            ->owner_opr();
}

// Keeps the replacer, which the dumper refuses.
template <class Opr>
OperatorNodeBase* copy_modify_subtensor(const ShallowCopyEnv& env, const OperatorNodeBase& opr_,
                                        const VarNodeArray& inputs,
                                        const OprPlacementConfig& config) {
    auto& opr = const_cast<OperatorNodeBase&>(opr_).cast_final_safe<Opr>();
    // Called for its check alone, that the inputs belong to the graph named by env; the returned
    // graph is not needed because make takes it from the inputs.
    copy_target_graph(env, opr, inputs);
    engine_assert_expr("inputs.size() >= 2", inputs.size() >= 2);
    // The old descriptor refers to the old index vars. Reducing it to a mask and rebuilding it
    // from inputs attaches the same index shape to the new vars.
    IndexDescMask mask = IndexDescMask::from_index_desc(opr.index_desc());
    return Opr::make(inputs[0], inputs[1], index_desc_of(mask, inputs, 2), config,
                     opr.input_tensor_replacer())
            ->owner_opr();
}

/* ---------------- Dimshuffle, AxisAddRemove ---------------- */

void dump_dimshuffle(OprDumpContext& ctx, OperatorNodeBase& opr) {
    auto& o = opr.cast_final_safe<Dimshuffle>();
    const std::vector<int32_t>& pattern = o.pattern();
    // Must come before the loop, which writes into a fixed array of 7.
    engine_assert(pattern.size() <= DimshuffleRecord::MAX_NDIM);
    auto rec = zeroed<DimshuffleRecord>();
    rec.pattern_len = static_cast<uint32_t>(pattern.size());
    for (size_t i = 0; i < pattern.size(); ++i)
        rec.pattern[i] = pattern[i];
    // Stored on its own, as the loader does not derive the input's ndim from the pattern length.
    // Pattern {1, 0} with ndim 2 is written as length 2, pattern {1, 0, 0, 0, 0, 0, 0}, ndim 2.
    rec.ndim = static_cast<uint32_t>(o.inp_ndim());
    ctx.write_param(rec);
}

OperatorNodeBase* load_dimshuffle(OprLoadContext& ctx, const VarNodeArray& inputs,
                                  const OprPlacementConfig& config) {
    check_arity(inputs, 1);
    auto rec = ctx.read_param<DimshuffleRecord>();
    // The length comes from stored bytes, and a value above 7 would make the range below run past
    // the array.
    if (rec.pattern_len > DimshuffleRecord::MAX_NDIM)
        engine_throw("Dimshuffle pattern exceeds max length of %zd",
                     static_cast<ptrdiff_t>(DimshuffleRecord::MAX_NDIM));
    std::vector<int32_t> pattern(rec.pattern, rec.pattern + rec.pattern_len);
    return Dimshuffle::make(inputs[0], pattern, rec.ndim, config)->owner_opr();
}

// The edits are stored in their given order, and the loader rebuilds the list in that order. More
// than 14 fail here rather than being cut off.
void dump_axis_add_remove(OprDumpContext& ctx, OperatorNodeBase& opr) {
    auto& o = opr.cast_final_safe<AxisAddRemove>();
    const auto& m_desc = o.desc();
    engine_assert_expr("m_desc.size() <= Param::MAX_DESC_SIZE",
                       m_desc.size() <= AxisAddRemoveRecord::MAX_DESC_SIZE);
    auto rec = zeroed<AxisAddRemoveRecord>();
    rec.nr_desc = static_cast<uint32_t>(m_desc.size());
    for (size_t i = 0; i < m_desc.size(); ++i)
        rec.desc[i] = {m_desc[i].kind, m_desc[i].axis};
    ctx.write_param(rec);
}

OperatorNodeBase* load_axis_add_remove(OprLoadContext& ctx, const VarNodeArray& inputs,
                                       const OprPlacementConfig& config) {
    check_arity(inputs, 1);
    auto rec = ctx.read_param<AxisAddRemoveRecord>();
    // Bounds the loop below. With nr_desc = 2 entries 0 and 1 are read and the other twelve are
    // ignored.
    engine_assert_expr("m_desc.size() <= Param::MAX_DESC_SIZE",
                       rec.nr_desc <= AxisAddRemoveRecord::MAX_DESC_SIZE);
    std::vector<AxisAddRemove::AxisEdit> desc;
    for (uint32_t i = 0; i < rec.nr_desc; ++i) {
        const AxisAddRemoveRecord::Entry& e = rec.desc[i];
        // the operator would pass over any other kind without a word
        if (e.kind != AxisAddRemove::AxisEdit::ADD && e.kind != AxisAddRemove::AxisEdit::REMOVE)
            engine_throw("bad AxisAddRemove edit kind %d at entry %u", e.kind, i);
        desc.push_back({e.kind, e.axis});
    }
    return AxisAddRemove::make(inputs[0], desc, config)->owner_opr();
}

/* ---------------- ShapeOf, Reshape, Broadcast ---------------- */

void dump_shape_of(OprDumpContext& ctx, OperatorNodeBase& opr) {
    ctx.write_param<OptionalAxisParam, kOptionalAxisTag>(opr.cast_final_safe<ShapeOf>().param());
}

// Shared by the current and the older loader, which differ just in how they read the axis. The
// inputs are passed on whole, with no count check at this level.
OperatorNodeBase* make_shape_of(const VarNodeArray& inputs, OptionalAxisParam axis,
                                const OprPlacementConfig& config) {
    return ShapeOf::make(inputs, axis, config)->owner_opr();
}

OperatorNodeBase* load_shape_of(OprLoadContext& ctx, const VarNodeArray& inputs,
                                const OprPlacementConfig& config) {
    return make_shape_of(inputs, ctx.read_param<OptionalAxisParam, kOptionalAxisTag>(), config);
}

// The older axis record: -1 meant no axis.
OptionalAxisParam read_older_axis(OprLoadContext& ctx) {
    auto old = ctx.read_param<OptionalAxisParam, kOlderAxisTag>();
    // The present form marks "no axis" with MAX_NDIM, so -1 is translated and other values pass
    // unchanged: an old 2 stays 2. Without this step -1 would reach make as if it were an axis.
    if (old.axis == -1)
        old.axis = OptionalAxisParam::MAX_NDIM;
    return old;
}

OperatorNodeBase* load_shape_of_older(OprLoadContext& ctx, const VarNodeArray& inputs,
                                      const OprPlacementConfig& config) {
    return make_shape_of(inputs, read_older_axis(ctx), config);
}

void dump_reshape(OprDumpContext& ctx, OperatorNodeBase& opr) {
    ctx.write_param<OptionalAxisParam, kOptionalAxisTag>(opr.cast_final_safe<Reshape>().param());
}

// inputs[0] is the tensor and inputs[1] the target shape. Both loaders come through here once they
// have the axis in its present form.
OperatorNodeBase* make_reshape(const VarNodeArray& inputs, OptionalAxisParam axis,
                               const OprPlacementConfig& config) {
    check_arity(inputs, 2);
    return Reshape::make(inputs[0], inputs[1], axis, config)->owner_opr();
}

OperatorNodeBase* load_reshape(OprLoadContext& ctx, const VarNodeArray& inputs,
                               const OprPlacementConfig& config) {
    // Checked before the read as well, so a wrong input count is reported before the record is
    // touched.
    check_arity(inputs, 2);
    return make_reshape(inputs, ctx.read_param<OptionalAxisParam, kOptionalAxisTag>(), config);
}

OperatorNodeBase* load_reshape_older(OprLoadContext& ctx, const VarNodeArray& inputs,
                                     const OprPlacementConfig& config) {
    check_arity(inputs, 2);
    return make_reshape(inputs, read_older_axis(ctx), config);
}

void dump_broadcast(OprDumpContext& ctx, OperatorNodeBase& opr) {
    // The cast is kept for its type check; its result is not used because Broadcast has no
    // parameters to store.
    opr.cast_final_safe<Broadcast>();
    ctx.write_param(zeroed<EmptyRecord>());
}

OperatorNodeBase* load_broadcast(OprLoadContext& ctx, const VarNodeArray& inputs,
                                 const OprPlacementConfig& config) {
    check_arity(inputs, 2);
    // The value is dropped, but the byte must still be consumed: copy_via_memory fails when a
    // loader leaves bytes unread.
    ctx.read_param<EmptyRecord>();
    return Broadcast::make(inputs[0], inputs[1], config)->owner_opr();
}

/* ---------------- Concat, Split ---------------- */

void dump_concat(OprDumpContext& ctx, OperatorNodeBase& opr) {
    AxisRecord rec{opr.cast_final_safe<Concat>().axis()};
    ctx.write_param(rec);
}

// The record has the axis but no input count, so the operator joins however many inputs the caller
// passes.
OperatorNodeBase* load_concat(OprLoadContext& ctx, const VarNodeArray& inputs,
                              const OprPlacementConfig& config) {
    auto rec = ctx.read_param<AxisRecord>();
    // a single input comes back itself, and so does its operator
    return Concat::make(inputs, rec.axis, config)->owner_opr();
}

void dump_split(OprDumpContext& ctx, OperatorNodeBase& opr) {
    auto& o = opr.cast_final_safe<Split>();
    using Method = Split::Options::Method;
    const Split::Options& opt = o.options();
    // The record holds the axis alone. With SPECIFY the part sizes are inputs and can be recovered
    // from them; options of other methods would be lost.
    engine_assert_expr("opt.method == Method::SPECIFY", opt.method == Method::SPECIFY,
                       "only Spllit with SPECIFY output shapes can be serialized");
    AxisRecord rec{opt.axis};
    ctx.write_param(rec);
}

// The first input is split and each further one gives the size of a part, so four inputs mean
// nr_part = 3 with inputs 1 to 3 as the partition. Requiring more than one input guarantees at
// least one part.
OperatorNodeBase* load_split(OprLoadContext& ctx, const VarNodeArray& inputs,
                             const OprPlacementConfig& config) {
    engine_assert_expr("inputs.size() > 1", inputs.size() > 1);
    auto rec = ctx.read_param<AxisRecord>();
    Split::Options opt;
    opt.method = Split::Options::Method::SPECIFY;
    opt.nr_part = inputs.size() - 1;
    opt.axis = rec.axis;
    opt.partition.assign(inputs.begin() + 1, inputs.end());
    // The outputs of a split share one operator, so the first is enough to reach it.
    return Split::make(inputs[0], opt, config).at(0)->owner_opr();
}

// Also copies splits that dump_split refuses, since it takes the options from the live operator
// and not from a record.
OperatorNodeBase* copy_split(const ShallowCopyEnv& env, const OperatorNodeBase& opr_,
                             const VarNodeArray& inputs, const OprPlacementConfig& config) {
    auto& opr = const_cast<OperatorNodeBase&>(opr_).cast_final_safe<Split>();
    copy_target_graph(env, opr, inputs);
    // Works on its own copy of the options, so replacing the partition below leaves the source
    // operator as it was.
    Split::Options option = opr.options();
    // With SPECIFY the stored partition still names the old size vars, so it is replaced by the
    // new inputs after the first. Other methods take the tensor as their sole input, and their
    // options carry over unchanged.
    if (option.method == Split::Options::Method::SPECIFY) {
        engine_assert_expr("inputs.size() == 1 + option.partition.size()",
                           inputs.size() == 1 + option.partition.size());
        option.partition.assign(inputs.begin() + 1, inputs.end());
    } else {
        engine_assert_expr("inputs.size() == 1", inputs.size() == 1);
    }
    return Split::make(inputs[0], option, config).at(0)->owner_opr();
}

/* ---------------- RelayoutFormat ---------------- */

void dump_relayout_format(OprDumpContext& ctx, OperatorNodeBase& opr) {
    // The whole Param is written, 12 bytes, as the static_assert above fixes.
    ctx.write_param(opr.cast_final_safe<RelayoutFormat>().param());
}

OperatorNodeBase* load_relayout_format(OprLoadContext& ctx, const VarNodeArray& inputs,
                                       const OprPlacementConfig& config) {
    check_arity(inputs, 1);
    auto param = ctx.read_param<RelayoutFormat::Param>();
    return RelayoutFormat::make(inputs[0], param, config)->owner_opr();
}

// Turns a 4-byte record into the present Param: the mode is taken over, and oc = 0 and group = 1
// stand in for the fields that it lacks.
OperatorNodeBase* load_relayout_format_older(OprLoadContext& ctx, const VarNodeArray& inputs,
                                             const OprPlacementConfig& config) {
    check_arity(inputs, 1);
    auto old = ctx.read_param<OlderRelayoutFormatRecord>();
    RelayoutFormat::Param param;
    param.mode = static_cast<RelayoutFormat::Param::Mode>(old.mode);
    param.oc = 0;
    param.group = 1;
    return RelayoutFormat::make(inputs[0], param, config)->owner_opr();
}

}  // namespace

// Each register_shallow_copy follows the add_typed of the same type, because it looks that record
// up and changes it. SetSubtensor, IncrSubtensor and Split get copies of their own since their
// dumpers refuse some operators that can still be copied. The three legacy ids keep older records
// readable beside the current forms. The persist ids identify stored operators, so changing one
// would cut off the data written under it.
void register_steps_178_193() {
    add_typed(Subtensor::typeinfo(), 0x3a2abc8e88a7bc4dULL, 0x52cb7ce0df4c8825ULL,
              dump_subtensor, load_subtensor);
    add_typed(SetSubtensor::typeinfo(), 0xed3af9d55d55a3a7ULL, 0x4f52cdcf23a4efa8ULL,
              dump_modify_subtensor<SetSubtensor>, load_modify_subtensor<SetSubtensor>);
    register_shallow_copy(SetSubtensor::typeinfo(), 0xed3af9d55d55a3a7ULL,
                          copy_modify_subtensor<SetSubtensor>);
    add_typed(IncrSubtensor::typeinfo(), 0x07a3dcb93d571f0fULL, 0xaf076e5613b0e42eULL,
              dump_modify_subtensor<IncrSubtensor>, load_modify_subtensor<IncrSubtensor>);
    register_shallow_copy(IncrSubtensor::typeinfo(), 0x07a3dcb93d571f0fULL,
                          copy_modify_subtensor<IncrSubtensor>);
    add_legacy(0xcf6b22f53dd1ac95ULL, load_shape_of_older);
    add_legacy(0x82a946faed669751ULL, load_reshape_older);
    add_legacy(0x656ebbac2bf40e02ULL, load_relayout_format_older);
    add_typed(Broadcast::typeinfo(), 0x3c73ab106bad1ac1ULL, 0x6e25cbb31abdb0faULL,
              dump_broadcast, load_broadcast);
    add_typed(Dimshuffle::typeinfo(), 0xe2c8823996052a93ULL, 0xafb80bbec293ea6cULL,
              dump_dimshuffle, load_dimshuffle);
    add_typed(AxisAddRemove::typeinfo(), 0x3ee25d678b07fdd6ULL, 0xe6dd0c8b5670e6c2ULL,
              dump_axis_add_remove, load_axis_add_remove);
    add_typed(Concat::typeinfo(), 0x0fecc481dc4fe12fULL, 0x806e9167b0ba086bULL, dump_concat,
              load_concat);
    add_typed(ShapeOf::typeinfo(), 0x05d572d5a603a65aULL, 0x108a555a9ec4f635ULL, dump_shape_of,
              load_shape_of);
    add_typed(Reshape::typeinfo(), 0xa8065dd154f6da37ULL, 0xba3296a9aa9b5098ULL, dump_reshape,
              load_reshape);
    add_typed(Split::typeinfo(), 0xed6f2eb5617e173fULL, 0x35f82c090692b5c7ULL, dump_split,
              load_split);
    register_shallow_copy(Split::typeinfo(), 0xed6f2eb5617e173fULL, copy_split);
}

// The older form of this operator is registered earlier, in register_steps_178_193, under a
// different id.
void register_step_196() {
    add_typed(RelayoutFormat::typeinfo(), 0x3e53d5188533250cULL, 0x2a4226fbfa1f1ffdULL,
              dump_relayout_format, load_relayout_format);
}

}  // namespace serialization
}  // namespace engine
