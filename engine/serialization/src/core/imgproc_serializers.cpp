// Serializers of the image operators and the one-hot and remap indexing
// operators.
#include <cstdint>

#include "engine/error.h"
#include "opr/imgproc.h"
#include "opr/indexing.h"
#include "param_serializers.h"
#include "registration.h"
#include "serialization/opr_context.h"

namespace engine {
namespace serialization {

namespace {

using namespace opr;

// These params are stored as fixed-size records, so a struct that grows or shrinks must stop the
// build instead of silently changing the file layout. The check covers size only: swapping two
// fields of equal width, or giving a value a new meaning, still compiles.
static_assert(sizeof(IndexingRemapParam) == 1, "stored record");
static_assert(sizeof(dnn::param::AxisIndex) == 4, "stored record");

using detail::check_arity;

// The image classes without a library operator have no graph class either:
// their make always fails, so no operator of these types exists. Each still
// needs a type of its own in the registry (a stand-in per key); the dumper's
// type test then refuses every operator handed to it.
template <int N>
struct ClasslessKey {};

// The values serve only as template arguments that make each ClasslessKey<N> a distinct type. They
// are not the ids passed to the registry, so reordering them is harmless, but two equal values
// would give two registrations the same type.
enum ClasslessImage {
    kWarpPerspectiveBackwardData,
    kWarpPerspectiveBackwardMat,
    kGaussianBlur,
    kResizeBackward,
    kRemap,
    kRemapBackwardData,
    kRemapBackwardMat,
    kDctChannelSelect,
};

// Only the loaders use these two tags, naming them explicitly in read_param, while the other
// classless loaders rely on the tag that read_param picks for their Param type.
constexpr uint32_t kGaussianBlurTag = 0xbf84c666u;
constexpr uint32_t kDctChannelSelectTag = 0x0e370034u;

/* ---------------- the warps and resize ---------------- */

void dump_warp_perspective(OprDumpContext& ctx, OperatorNodeBase& opr) {
    // Only the param is written here. The loader gets its inputs as a ready array, so the optional
    // mat_idx leaves no mark in this record and shows only in the input count.
    ctx.write_param(opr.checked_downcast<WarpPerspective>().param());
}

// (src, mat, out_shape) or (src, mat, mat_idx, out_shape)
OperatorNodeBase* load_warp_perspective(OprLoadContext& ctx, const VarNodeArray& inputs,
                                        const OprPlacementConfig& config) {
    // The param is read before the count is examined because both input forms carry the same
    // record.
    auto param = ctx.read_param<WarpPerspective::Param>();
    // The count alone selects the form. With 3 inputs, inputs[2] is out_shape; with 4, inputs[2]
    // is mat_idx and out_shape moves to inputs[3].
    if (inputs.size() == 3)
        return WarpPerspective::make(inputs[0], inputs[1], inputs[2], param, config)
                ->owner_opr();
    // Any count other than 3 or 4 ends here, before inputs[3] is touched; with 2 inputs that index
    // would lie past the end of the array.
    engine_assert_expr("inputs.size() == 4", inputs.size() == 4);
    return WarpPerspective::make(inputs[0], inputs[1], inputs[2], inputs[3], param, config)
            ->owner_opr();
}

// (mat, diff, src) or (mat, mat_idx, diff, src)
OperatorNodeBase* load_warp_perspective_bwd_data(OprLoadContext& ctx, const VarNodeArray& inputs,
                                                 const OprPlacementConfig& config) {
    auto param = ctx.read_param<WarpPerspectiveBackwardData::Param>();
    // The optional mat_idx sits second, so it shifts everything after mat: diff is inputs[1] in
    // the short form and inputs[2] in the long one, and src is always last.
    if (inputs.size() == 3)
        return WarpPerspectiveBackwardData::make(inputs[0], inputs[1], inputs[2], param, config)
                ->owner_opr();
    engine_assert_expr("inputs.size() == 4", inputs.size() == 4);
    return WarpPerspectiveBackwardData::make(inputs[0], inputs[1], inputs[2], inputs[3], param,
                                             config)
            ->owner_opr();
}

// (src, mat, diff) or (src, mat, mat_idx, diff)
OperatorNodeBase* load_warp_perspective_bwd_mat(OprLoadContext& ctx, const VarNodeArray& inputs,
                                                const OprPlacementConfig& config) {
    auto param = ctx.read_param<WarpPerspectiveBackwardMat::Param>();
    // The short form fills the mat_idx position with nullptr, so that inputs[2] lands in the diff
    // position. The data gradient above instead calls make with one argument fewer.
    if (inputs.size() == 3)
        return WarpPerspectiveBackwardMat::make(inputs[0], inputs[1], nullptr, inputs[2], param,
                                                config)
                ->owner_opr();
    engine_assert_expr("inputs.size() == 4", inputs.size() == 4);
    return WarpPerspectiveBackwardMat::make(inputs[0], inputs[1], inputs[2], inputs[3], param,
                                            config)
            ->owner_opr();
}

// The one stored byte is a bool: any non-zero byte is true, so that no
// file byte becomes an invalid bool.
dnn::param::Rotate read_rotate_param(OprLoadContext& ctx) {
    // Raw must stay one byte wide to match the stored record. A uint8_t can hold every value from
    // 0 to 255, which a bool cannot.
    struct Raw {
        uint8_t clockwise;
    };
    // Raw has no tag of its own, so the tag of the real param type is named here.
    Raw raw = ctx.read_param<Raw, dnn::param::Rotate::TAG>();
    dnn::param::Rotate p;
    // A stored 0 gives false; 1, 2 and 255 all give true.
    p.clockwise = raw.clockwise != 0;
    return p;
}

void dump_rotate(OprDumpContext& ctx, OperatorNodeBase& opr) {
    // The param is written directly, without the Raw detour of read_rotate_param. A field added to
    // the param therefore has to be added to Raw and copied there as well.
    ctx.write_param(opr.checked_downcast<Rotate>().param());
}

OperatorNodeBase* load_rotate(OprLoadContext& ctx, const VarNodeArray& inputs,
                              const OprPlacementConfig& config) {
    // The count is checked first, so a wrong number of inputs fails before inputs[0] is used and
    // before the param is read.
    check_arity(inputs, 1);
    return Rotate::make(inputs[0], read_rotate_param(ctx), config)->owner_opr();
}

void dump_cvt_color(OprDumpContext& ctx, OperatorNodeBase& opr) {
    ctx.write_param(opr.checked_downcast<CvtColor>().param());
}

OperatorNodeBase* load_cvt_color(OprLoadContext& ctx, const VarNodeArray& inputs,
                                 const OprPlacementConfig& config) {
    check_arity(inputs, 1);
    auto param = ctx.read_param<CvtColor::Param>();
    return CvtColor::make(inputs[0], param, config)->owner_opr();
}

OperatorNodeBase* load_gaussian_blur(OprLoadContext& ctx, const VarNodeArray& inputs,
                                     const OprPlacementConfig& config) {
    check_arity(inputs, 1);
    auto param = ctx.read_param<GaussianBlur::Param, kGaussianBlurTag>();
    return GaussianBlur::make(inputs[0], param, config)->owner_opr();
}

// (diff, src)
OperatorNodeBase* load_resize_bwd(OprLoadContext& ctx, const VarNodeArray& inputs,
                                  const OprPlacementConfig& config) {
    // Both inputs are required; unlike the warp gradients, this operator has no optional input to
    // tell apart by count.
    check_arity(inputs, 2);
    auto param = ctx.read_param<ResizeBackward::Param>();
    return ResizeBackward::make(inputs[0], inputs[1], param, config)->owner_opr();
}

OperatorNodeBase* load_remap(OprLoadContext& ctx, const VarNodeArray& inputs,
                             const OprPlacementConfig& config) {
    check_arity(inputs, 2);
    auto param = ctx.read_param<Remap::Param>();
    return Remap::make(inputs[0], inputs[1], param, config)->owner_opr();
}

// (map, diff, src)
OperatorNodeBase* load_remap_bwd_data(OprLoadContext& ctx, const VarNodeArray& inputs,
                                      const OprPlacementConfig& config) {
    // Both remap gradients take three inputs, so the count cannot reveal a mix-up between them.
    // Only the order differs: src comes last here and first in load_remap_bwd_mat.
    check_arity(inputs, 3);
    auto param = ctx.read_param<RemapBackwardData::Param>();
    return RemapBackwardData::make(inputs[0], inputs[1], inputs[2], param, config)->owner_opr();
}

// (src, map, diff)
OperatorNodeBase* load_remap_bwd_mat(OprLoadContext& ctx, const VarNodeArray& inputs,
                                     const OprPlacementConfig& config) {
    check_arity(inputs, 3);
    auto param = ctx.read_param<RemapBackwardMat::Param>();
    return RemapBackwardMat::make(inputs[0], inputs[1], inputs[2], param, config)->owner_opr();
}

void dump_warp_affine(OprDumpContext& ctx, OperatorNodeBase& opr) {
    ctx.write_param(opr.checked_downcast<WarpAffine>().param());
}

OperatorNodeBase* load_warp_affine(OprLoadContext& ctx, const VarNodeArray& inputs,
                                   const OprPlacementConfig& config) {
    // Exactly three inputs are accepted. There is no four-input form with a matrix index as in
    // load_warp_perspective, so this loader needs no branch.
    check_arity(inputs, 3);
    auto param = ctx.read_param<WarpAffine::Param>();
    return WarpAffine::make(inputs[0], inputs[1], inputs[2], param, config)->owner_opr();
}

void dump_resize(OprDumpContext& ctx, OperatorNodeBase& opr) {
    ctx.write_param(opr.checked_downcast<Resize>().param());
}

OperatorNodeBase* load_resize(OprLoadContext& ctx, const VarNodeArray& inputs,
                              const OprPlacementConfig& config) {
    check_arity(inputs, 2);
    auto param = ctx.read_param<Resize::Param>();
    return Resize::make(inputs[0], inputs[1], param, config)->owner_opr();
}

// (src) or (src, mask_offset, mask_val)
OperatorNodeBase* load_dct_channel_select(OprLoadContext& ctx, const VarNodeArray& inputs,
                                          const OprPlacementConfig& config) {
    auto param = ctx.read_param<DctChannelSelect::Param, kDctChannelSelectTag>();
    // The mask inputs come as a pair or not at all. A count of 2, an offset without its values,
    // matches neither form and fails at the assertion below.
    if (inputs.size() == 3)
        return DctChannelSelect::make(inputs[0], inputs[1], inputs[2], param, config)
                ->owner_opr();
    engine_assert_expr("inputs.size() == 1", inputs.size() == 1);
    return DctChannelSelect::make(inputs[0], param, config)->owner_opr();
}

/* ---------------- one-hot and remap indexing ---------------- */

void dump_one_hot(OprDumpContext& ctx, OperatorNodeBase& opr) {
    ctx.write_param(opr.checked_downcast<IndexingOneHot>().param());
}

OperatorNodeBase* load_one_hot(OprLoadContext& ctx, const VarNodeArray& inputs,
                               const OprPlacementConfig& config) {
    check_arity(inputs, 2);
    auto param = ctx.read_param<IndexingOneHot::Param>();
    return IndexingOneHot::make(inputs[0], inputs[1], param, config)->owner_opr();
}

void dump_set_one_hot(OprDumpContext& ctx, OperatorNodeBase& opr) {
    ctx.write_param(opr.checked_downcast<IndexingSetOneHot>().param());
}

// (data, index, sub)
OperatorNodeBase* load_set_one_hot(OprLoadContext& ctx, const VarNodeArray& inputs,
                                   const OprPlacementConfig& config) {
    // One input more than load_one_hot takes: sub holds the values to be written at the indexed
    // places.
    check_arity(inputs, 3);
    auto param = ctx.read_param<IndexingSetOneHot::Param>();
    return IndexingSetOneHot::make(inputs[0], inputs[1], inputs[2], param, config)->owner_opr();
}

// The forward and backward remap share this tag, and both their dumpers and their loaders name it.
// A change to it affects all four functions and the records already stored with it.
constexpr uint32_t kIndexingRemapTag = 0xbb03d2a1u;

void dump_indexing_remap(OprDumpContext& ctx, OperatorNodeBase& opr) {
    // The template arguments are spelled out to put the shared tag on the record;
    // load_indexing_remap must name the same pair of param type and tag.
    ctx.write_param<IndexingRemap::Param, kIndexingRemapTag>(
            opr.checked_downcast<IndexingRemap>().param());
}

OperatorNodeBase* load_indexing_remap(OprLoadContext& ctx, const VarNodeArray& inputs,
                                      const OprPlacementConfig& config) {
    check_arity(inputs, 2);
    auto param = ctx.read_param<IndexingRemap::Param, kIndexingRemapTag>();
    return IndexingRemap::make(inputs[0], inputs[1], param, config)->owner_opr();
}

void dump_indexing_remap_bwd(OprDumpContext& ctx, OperatorNodeBase& opr) {
    ctx.write_param<IndexingRemapBackward::Param, kIndexingRemapTag>(
            opr.checked_downcast<IndexingRemapBackward>().param());
}

// (out_diff, map, src)
OperatorNodeBase* load_indexing_remap_bwd(OprLoadContext& ctx, const VarNodeArray& inputs,
                                          const OprPlacementConfig& config) {
    // The backward form needs three inputs where the forward one needs two, although both use the
    // same record tag.
    check_arity(inputs, 3);
    auto param = ctx.read_param<IndexingRemapBackward::Param, kIndexingRemapTag>();
    return IndexingRemapBackward::make(inputs[0], inputs[1], inputs[2], param, config)
            ->owner_opr();
}

template <int N>
void add_classless(uint64_t persist_id, uint64_t unversioned_id, OprRegistry::Loader loader) {
    const TypeInfo* type = detail::stand_in_type<ClasslessKey<N>>();
    add_typed(type, persist_id, unversioned_id, detail::stand_in_dumper(type), std::move(loader));
}

}  // namespace

// Thirteen registrations, matching 105 to 117 inclusive: five operators with a real class and
// dumper, and eight classless ones that bring only a loader. The ids are literals, not derived
// from the C++ names, so a class can be renamed freely, whereas a changed id no longer matches
// files that carry the old one.
void register_steps_105_117() {
    add_typed(WarpPerspective::typeinfo(), 0xdf0af09d7156a836ULL, 0x6b878608efa4c57dULL,
              dump_warp_perspective, load_warp_perspective);
    // The first id is the persist id and the second the unversioned one. Both are uint64_t, so
    // swapping them would compile without complaint.
    add_classless<kWarpPerspectiveBackwardData>(0xf9ce240493de4c1cULL, 0xbfbd73a718a7c732ULL,
                                                load_warp_perspective_bwd_data);
    add_classless<kWarpPerspectiveBackwardMat>(0x6b5d4eda94a03330ULL, 0x2baa40b835b294aeULL,
                                               load_warp_perspective_bwd_mat);
    add_typed(Rotate::typeinfo(), 0x00ae601c1a17e232ULL, 0x77fad409b62b8c76ULL, dump_rotate,
              load_rotate);
    add_typed(CvtColor::typeinfo(), 0x42cb97def3264bccULL, 0xf91932a2ab2340e1ULL,
              dump_cvt_color, load_cvt_color);
    add_classless<kGaussianBlur>(0x6bfc366c9104534fULL, 0x668236ca0a3c6fd6ULL,
                                 load_gaussian_blur);
    add_classless<kResizeBackward>(0x2c3edb2221a0f1d8ULL, 0x35dc083f4fca7d7aULL,
                                   load_resize_bwd);
    add_classless<kRemap>(0xf07e0a067dc3566aULL, 0x6ee8e99126b0dca3ULL, load_remap);
    add_classless<kRemapBackwardData>(0x880b512ed168da4aULL, 0xd41e6cf33dc303d2ULL,
                                      load_remap_bwd_data);
    add_classless<kRemapBackwardMat>(0x0324582788da45a5ULL, 0xadaf2d5571cddb08ULL,
                                     load_remap_bwd_mat);
    add_typed(WarpAffine::typeinfo(), 0x3ab2f06ecc1e6bb0ULL, 0x3d9ae1ec9eab3b70ULL,
              dump_warp_affine, load_warp_affine);
    add_typed(Resize::typeinfo(), 0x3b163f5f973af069ULL, 0x2918b915afc1a872ULL, dump_resize,
              load_resize);
    add_classless<kDctChannelSelect>(0xe4542c80f9f0c4b3ULL, 0xe092ea591d9bbdefULL,
                                     load_dct_channel_select);
}

// Four registrations, matching 144 to 147 inclusive, each with a real class, so each has both a
// dumper and a loader. The function sits outside the unnamed namespace to be callable from other
// files, while the handlers it passes on stay local to this one.
void register_steps_144_147() {
    add_typed(IndexingOneHot::typeinfo(), 0x16738e745961099dULL, 0x7e2d422fea7d972dULL,
              dump_one_hot, load_one_hot);
    add_typed(IndexingRemap::typeinfo(), 0x03f74b803f56b0e5ULL, 0x1d7362218d690a1dULL,
              dump_indexing_remap, load_indexing_remap);
    add_typed(IndexingRemapBackward::typeinfo(), 0x7a7d85c9c9fe0c1eULL, 0xcbc0b30990ecf398ULL,
              dump_indexing_remap_bwd, load_indexing_remap_bwd);
    add_typed(IndexingSetOneHot::typeinfo(), 0x64df3855d66e8cefULL, 0xbdb0bed2fcccde3eULL,
              dump_set_one_hot, load_set_one_hot);
}

}  // namespace serialization
}  // namespace engine
