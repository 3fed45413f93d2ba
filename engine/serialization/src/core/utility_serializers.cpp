// Serializers of Copy, the sorting, random, generator and utility operators
// and their older stored forms.
#include "utility_serializers.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "dnn/param/matrix_mul.h"
#include "engine/error.h"
#include "opr/elemwise_multi_type.h"
#include "opr/io.h"
#include "opr/rand.h"
#include "opr/sorting.h"
#include "opr/tensor_gen.h"
#include "opr/utility.h"
#include "param_serializers.h"
#include "registration.h"
#include "serialization/opr_context.h"

namespace engine {
namespace serialization {

namespace {

using namespace opr;

// The empty record: one byte, written as 0 and not interpreted when read.
using EmptyParam = dnn::param::MatrixInverse;

// Writes the parameters of sorting, random, generator and utility operators as stored records and
// builds the operators again from them. A dumper writes the param, or the one-byte empty record;
// the matching loader reads that record and passes it with the input variables to the class's
// make, in most cases after checking the input count. Both sides must name the same record type
// and tag. The register functions at the end bind each pair to an operator type and two 64-bit
// ids. Two older forms have loaders that build the current classes.
constexpr uint32_t kArgsortTag = 0xb26f4f30u;
constexpr uint32_t kCondTakeTag = 0x2bc09e48u;
constexpr uint32_t kCumsumTag = 0x2e237fc8u;
constexpr uint32_t kCumsumOldTag = 0x707a6d02u;
constexpr uint32_t kUniformRNGTag = 0x169de47eu;
constexpr uint32_t kGaussianRNGTag = 0x3db9fd9cu;
constexpr uint32_t kDTypeEnumTag = 0xc9be54ffu;
constexpr uint32_t kLinspaceTag = 0x24b7caf4u;
constexpr uint32_t kEyeTag = 0xcee37055u;
constexpr uint32_t kAssertEqualTag = 0xa259da47u;
constexpr uint32_t kPersistentOutputStorageTag = 0xa109af17u;

// The param structs double as the stored layout, so a field added or widened in one of them would
// no longer match the models already written. These asserts stop the build in that case.
static_assert(sizeof(Argsort::Param) == 4, "stored record");
static_assert(sizeof(LinspaceParam) == 1, "stored record");
static_assert(sizeof(EyeParam) == 8, "stored record");

using detail::check_arity;

// A plain byte array has no padding and accepts every bit pattern, so file bytes can be held in it
// before they are known to be valid values of the real param type.
template <size_t N>
struct RawRecord {
    uint8_t bytes[N];
};

// A record that holds bools, read as bytes: any non-zero stored byte at a
// bool's offset becomes true, so that no file byte makes an invalid bool.
template <class P, uint32_t Tag, size_t... BoolOffsets>
P read_with_bools(OprLoadContext& ctx) {
    // The memcpy below fills P without running a constructor, which the language allows only for
    // trivially copyable types.
    static_assert(std::is_trivially_copyable<P>::value, "stored record");
    auto raw = ctx.read_param<RawRecord<sizeof(P)>, Tag>();
    // The bytes are changed before they are copied into P, because testing a bool that already
    // holds 0x02 would read an invalid value. Here 0x02 becomes 0x01 and 0x00 stays. At least one
    // offset must be given, since an empty brace list gives this loop no type to deduce.
    for (size_t off : {BoolOffsets...})
        raw.bytes[off] = raw.bytes[off] != 0;
    P p;
    std::memcpy(&p, raw.bytes, sizeof(P));
    return p;
}

// An operator without parameters still stores a record, so its loader has to consume it with
// read_empty; otherwise the next read would start at this record instead of after it.
void write_empty(OprDumpContext& ctx) {
    ctx.write_param(EmptyParam{});
}

// The value is dropped on purpose. The call matters because it moves the reader past the record
// that write_empty produced.
void read_empty(OprLoadContext& ctx) {
    ctx.read_param<EmptyParam>();
}

/* ---------------- Copy and the one-input marks ---------------- */

template <class T>
void dump_empty_record(OprDumpContext& ctx, OperatorNodeBase& opr) {
    // The result of the cast is unused: the call stands here for its type check, made before
    // anything is written.
    opr.checked_downcast<T>();
    write_empty(ctx);
}

// Shared by Copy and the mark operators. It fits any class whose make takes one variable and a
// config and returns a variable, from which the owning operator is fetched.
template <class T>
OperatorNodeBase* load_one_input_no_param(OprLoadContext& ctx, const VarNodeArray& inputs,
                                          const OprPlacementConfig& config) {
    // Checked before anything else because inputs[0] is indexed below without a test of its own.
    check_arity(inputs, 1);
    read_empty(ctx);
    return T::make(inputs[0], config)->owner_opr();
}

/* ---------------- sorting and selection ---------------- */

template <class T>
void dump_axis(OprDumpContext& ctx, OperatorNodeBase& opr) {
    // No tag is given, so write_param falls back to its default for the param type. load_axis
    // leaves it out as well, and the two must stay alike.
    ctx.write_param(opr.checked_downcast<T>().param());
}

// Loads both Argmax and Argmin: the axis is part of the param record, so one input variable is
// enough.
template <class T>
OperatorNodeBase* load_axis(OprLoadContext& ctx, const VarNodeArray& inputs,
                            const OprPlacementConfig& config) {
    check_arity(inputs, 1);
    auto param = ctx.read_param<typename T::Param>();
    return T::make(inputs[0], param, config)->owner_opr();
}

void dump_argsort(OprDumpContext& ctx, OperatorNodeBase& opr) {
    // The tag is spelled out here, unlike in dump_axis, and load_argsort has to name the same
    // constant.
    ctx.write_param<Argsort::Param, kArgsortTag>(opr.checked_downcast<Argsort>().param());
}

OperatorNodeBase* load_argsort(OprLoadContext& ctx, const VarNodeArray& inputs,
                               const OprPlacementConfig& config) {
    check_arity(inputs, 1);
    auto param = ctx.read_param<Argsort::Param, kArgsortTag>();
    // make returns a pair of output variables. The registry wants the operator, which is reached
    // through the first of them.
    return Argsort::make(inputs[0], param, config).first->owner_opr();
}

// (out_diff, indices, src)
OperatorNodeBase* load_argsort_bwd(OprLoadContext& ctx, const VarNodeArray& inputs,
                                   const OprPlacementConfig& config) {
    check_arity(inputs, 3);
    read_empty(ctx);
    return ArgsortBackward::make(inputs[0], inputs[1], inputs[2], config)->owner_opr();
}

void dump_cond_take(OprDumpContext& ctx, OperatorNodeBase& opr) {
    ctx.write_param<CondTake::Param, kCondTakeTag>(opr.checked_downcast<CondTake>().param());
}

// (data, mask)
OperatorNodeBase* load_cond_take(OprLoadContext& ctx, const VarNodeArray& inputs,
                                 const OprPlacementConfig& config) {
    check_arity(inputs, 2);
    auto param = ctx.read_param<CondTake::Param, kCondTakeTag>();
    return CondTake::make(inputs[0], inputs[1], param, config).first->owner_opr();
}

void dump_top_k(OprDumpContext& ctx, OperatorNodeBase& opr) {
    ctx.write_param(opr.checked_downcast<TopK>().param());
}

// (data, k)
OperatorNodeBase* load_top_k(OprLoadContext& ctx, const VarNodeArray& inputs,
                             const OprPlacementConfig& config) {
    // k is a variable of the graph and not a field of the param, hence two inputs although the
    // operator sorts only one.
    check_arity(inputs, 2);
    auto param = ctx.read_param<TopK::Param>();
    return TopK::make(inputs[0], inputs[1], param, config).first->owner_opr();
}

void dump_cumsum(OprDumpContext& ctx, OperatorNodeBase& opr) {
    ctx.write_param<Cumsum::Param, kCumsumTag>(opr.checked_downcast<Cumsum>().param());
}

OperatorNodeBase* load_cumsum(OprLoadContext& ctx, const VarNodeArray& inputs,
                              const OprPlacementConfig& config) {
    check_arity(inputs, 1);
    auto param = ctx.read_param<Cumsum::Param, kCumsumTag>();
    return Cumsum::make(inputs[0], param, config)->owner_opr();
}

// Takes the record as raw bytes because its axis and flags need converting before they form a
// current param. What it builds is an ordinary Cumsum, so dumping the loaded graph goes through
// dump_cumsum and writes the current form.
OperatorNodeBase* load_cumsum_old(OprLoadContext& ctx, const VarNodeArray& inputs,
                                  const OprPlacementConfig& config) {
    check_arity(inputs, 1);
    auto raw = ctx.read_param<RawRecord<8>, kCumsumOldTag>();
    return Cumsum::make(inputs[0], upgrade_cumsum_param(raw.bytes), config)->owner_opr();
}

/* ---------------- multi-type elemwise and random numbers ---------------- */

void dump_elemwise_multi_type(OprDumpContext& ctx, OperatorNodeBase& opr) {
    ctx.write_param(opr.checked_downcast<ElemwiseMultiType>().param());
}

// The inputs go to make as one array and none is indexed here, so there is no fixed count to check
// as in the neighbouring loaders.
OperatorNodeBase* load_elemwise_multi_type(OprLoadContext& ctx, const VarNodeArray& inputs,
                                           const OprPlacementConfig& config) {
    auto param = ctx.read_param<ElemwiseMultiType::Param>();
    return ElemwiseMultiType::make(inputs, param, config)->owner_opr();
}

// No graph operator has this type: it only names the older stored form of
// one mode of ElemwiseMultiType, which its loader builds.
struct FuseMulAdd3I8CompatKey {};

OperatorNodeBase* load_fuse_mul_add3_i8_compat(OprLoadContext& ctx, const VarNodeArray& inputs,
                                               const OprPlacementConfig& config) {
    check_arity(inputs, 3);
    read_empty(ctx);
    // The older record is empty and carries no mode: the stored type id alone implies it. The mode
    // is therefore set here before the common make is called with all three inputs.
    ElemwiseMultiType::Param param;
    param.mode = ElemwiseMultiType::Mode::FUSE_MUL_ADD3_IXxF32xF32xI8;
    return ElemwiseMultiType::make(inputs, param, config)->owner_opr();
}

// The class and the tag are passed once for this template and again for load_rng in
// register_steps_163_177. Both places must agree, or the loader would look for a different record
// from the one written.
template <class T, uint32_t Tag>
void dump_rng(OprDumpContext& ctx, OperatorNodeBase& opr) {
    ctx.write_param<typename T::Param, Tag>(opr.checked_downcast<T>().param());
}

// (shape)
template <class T, uint32_t Tag>
OperatorNodeBase* load_rng(OprLoadContext& ctx, const VarNodeArray& inputs,
                           const OprPlacementConfig& config) {
    check_arity(inputs, 1);
    auto param = ctx.read_param<typename T::Param, Tag>();
    return T::make(inputs[0], param, config)->owner_opr();
}

/* ---------------- generators ---------------- */

void dump_alloc(OprDumpContext& ctx, OperatorNodeBase& opr) {
    // The stored record is the dtype enum of output 0, copied as four bytes. load_alloc turns that
    // number back into a DType; the shape comes from the input variable and is not stored here.
    auto& alloc = opr.checked_downcast<Alloc>();
    RawRecord<4> rec;
    int32_t v = static_cast<int32_t>(alloc.output().at(0)->dtype().enumv());
    std::memcpy(rec.bytes, &v, sizeof(v));
    ctx.write_param<RawRecord<4>, kDTypeEnumTag>(rec);
}

// (shape)
OperatorNodeBase* load_alloc(OprLoadContext& ctx, const VarNodeArray& inputs,
                             const OprPlacementConfig& config) {
    check_arity(inputs, 1);
    auto rec = ctx.read_param<RawRecord<4>, kDTypeEnumTag>();
    // memcpy moves the four bytes into an integer without assuming that the byte array is aligned
    // for one.
    uint32_t v;
    std::memcpy(&v, rec.bytes, sizeof(v));
    dnn::DType dtype = dnn::DType::from_enum(static_cast<dnn::DTypeEnum>(v));
    return Alloc::make(inputs[0], dtype, config)->owner_opr();
}

void dump_linspace(OprDumpContext& ctx, OperatorNodeBase& opr) {
    ctx.write_param<Linspace::Param, kLinspaceTag>(opr.checked_downcast<Linspace>().param());
}

// (start, stop, num)
OperatorNodeBase* load_linspace(OprLoadContext& ctx, const VarNodeArray& inputs,
                                const OprPlacementConfig& config) {
    check_arity(inputs, 3);
    // The offset comes from LinspaceParam while the record is read as Linspace::Param, so both
    // names must stand for the same layout. endpoint is the bool byte to normalise.
    auto param = read_with_bools<Linspace::Param, kLinspaceTag, offsetof(LinspaceParam, endpoint)>(
            ctx);
    return Linspace::make(inputs[0], inputs[1], inputs[2], param, config)->owner_opr();
}

void dump_eye(OprDumpContext& ctx, OperatorNodeBase& opr) {
    ctx.write_param<Eye::Param, kEyeTag>(opr.checked_downcast<Eye>().param());
}

// (shape)
OperatorNodeBase* load_eye(OprLoadContext& ctx, const VarNodeArray& inputs,
                           const OprPlacementConfig& config) {
    check_arity(inputs, 1);
    auto param = ctx.read_param<Eye::Param, kEyeTag>();
    return Eye::make(inputs[0], param, config)->owner_opr();
}

/* ---------------- utility operators ---------------- */

void dump_assert_equal(OprDumpContext& ctx, OperatorNodeBase& opr) {
    ctx.write_param<AssertEqual::Param, kAssertEqualTag>(
            opr.checked_downcast<AssertEqual>().param());
}

// (expect, get) or (expect, get, err)
OperatorNodeBase* load_assert_equal(OprLoadContext& ctx, const VarNodeArray& inputs,
                                    const OprPlacementConfig& config) {
    // Two inputs pass at once, and any other count must be 3. One or four inputs therefore fail
    // with the text "inputs.size() == 3", before the record is read.
    if (inputs.size() != 2)
        engine_assert_expr("inputs.size() == 3", inputs.size() == 3);
    auto param = read_with_bools<AssertEqual::Param, kAssertEqualTag,
                                 offsetof(AssertEqualParam, verbose)>(ctx);
    // The input count, not a field of the record, selects the make overload, so the optional err
    // variable needs no flag in the file.
    if (inputs.size() == 2)
        return AssertEqual::make(inputs[0], inputs[1], param, config)->owner_opr();
    return AssertEqual::make(inputs[0], inputs[1], inputs[2], param, config)->owner_opr();
}

void dump_persistent_output_storage(OprDumpContext& ctx, OperatorNodeBase& opr) {
    ctx.write_param<PersistentOutputStorage::Param, kPersistentOutputStorageTag>(
            opr.checked_downcast<PersistentOutputStorage>().param());
}

OperatorNodeBase* load_persistent_output_storage(OprLoadContext& ctx, const VarNodeArray& inputs,
                                                 const OprPlacementConfig& config) {
    check_arity(inputs, 1);
    auto param = ctx.read_param<PersistentOutputStorage::Param, kPersistentOutputStorageTag>();
    return PersistentOutputStorage::make(inputs[0], param, config)->owner_opr();
}

}  // namespace

// Converts one stored record field by field. The bytes ff ff ff ff 01 00 give axis -1, which
// becomes 7, exclusive true and reverse false. Other axis values, negative ones included, pass
// through unchanged.
Cumsum::Param upgrade_cumsum_param(const uint8_t (&stored)[8]) {
    Cumsum::Param p;
    // The array has no alignment guarantee for an integer, so the axis is copied out, in the byte
    // order of the host. It takes the bytes before offset 4, where the flags begin.
    std::memcpy(&p.axis, stored, sizeof(p.axis));
    if (p.axis == -1)
        p.axis = 7;
    // Only the lowest bit counts, so a stored 0x02 reads as false here, whereas read_with_bools
    // would make it true. Masking also ensures that the bool receives 0 or 1.
    p.exclusive = stored[4] & 1;
    p.reverse = stored[5] & 1;
    // Bytes 6 and 7 of the stored record are not looked at, so two records that differ only there
    // give the same param.
    p.reserved[0] = p.reserved[1] = 0;
    return p;
}

// The two 64-bit numbers identify the operator in stored models and must not change once models
// carry them; the functions bound to them may.
void register_step_157() {
    add_typed(Copy::typeinfo(), 0x8e1c47fb74ca3905ULL, 0x3024dda4165e0d46ULL,
              dump_empty_record<Copy>, load_one_input_no_param<Copy>);
}

void register_steps_163_177() {
    // Only an id and a loader are given: new models are not written in this form. The Cumsum type
    // itself is registered further down with its own ids and dumper.
    add_legacy(0x04a8ec0378366419ULL, load_cumsum_old);
    add_typed(Argmax::typeinfo(), 0xa001d36fb062bb67ULL, 0xb537e2e87dab6259ULL,
              dump_axis<Argmax>, load_axis<Argmax>);
    add_typed(Argmin::typeinfo(), 0x3e87314f4f25baf3ULL, 0x628c14777edbd5d8ULL,
              dump_axis<Argmin>, load_axis<Argmin>);
    add_typed(Argsort::typeinfo(), 0x2d0855a4f892fc9aULL, 0x370cb280cd9e197fULL, dump_argsort,
              load_argsort);
    add_typed(ArgsortBackward::typeinfo(), 0xc5a266f3f671241fULL, 0xe4362f33746f9729ULL,
              dump_empty_record<ArgsortBackward>, load_argsort_bwd);
    add_typed(CondTake::typeinfo(), 0x97edb07c379b365cULL, 0xb0789d5d2bc9397eULL,
              dump_cond_take, load_cond_take);
    add_typed(TopK::typeinfo(), 0x04bfd849ba331b3fULL, 0x307924e7eb8314afULL, dump_top_k,
              load_top_k);
    add_typed(Cumsum::typeinfo(), 0x3b0994d186dfb0f8ULL, 0x43beaa64b71ce242ULL, dump_cumsum,
              load_cumsum);
    add_typed(ElemwiseMultiType::typeinfo(), 0x4bc31f74af14dcb1ULL, 0x6827faf790d6934aULL,
              dump_elemwise_multi_type, load_elemwise_multi_type);
    {
        // Models that use this id load: the record keeps its own type (so
        // the registry's counts stay), and names ElemwiseMultiType as the
        // class its loader builds, which the graph loader accepts.
        OprRegistry r;
        // ElemwiseMultiType was registered just above with its own ids and dumper, so this record
        // needs another type as its key.
        r.type = detail::stand_in_type<FuseMulAdd3I8CompatKey>();
        r.loaded_type = ElemwiseMultiType::typeinfo();
        r.persist_type_id = 0xdc24c7c65fffa9bcULL;
        r.unversioned_type_id = 0x581805d038eb46fcULL;
        // Built from r.type, which must therefore be set first.
        r.dumper = detail::stand_in_dumper(r.type);
        r.loader = load_fuse_mul_add3_i8_compat;
        OprRegistry::add(r);
    }
    add_typed(UniformRNG::typeinfo(), 0xfcdbdacbcbcb3b3fULL, 0x1c0cfd4d3bacd8afULL,
              dump_rng<UniformRNG, kUniformRNGTag>, load_rng<UniformRNG, kUniformRNGTag>);
    add_typed(GaussianRNG::typeinfo(), 0xe143cc4a3c7f4198ULL, 0xb06f6b763fdf19d0ULL,
              dump_rng<GaussianRNG, kGaussianRNGTag>, load_rng<GaussianRNG, kGaussianRNGTag>);
    add_typed(Alloc::typeinfo(), 0x14980c1587cb2341ULL, 0xfab9e6efef18d717ULL, dump_alloc,
              load_alloc);
    add_typed(Linspace::typeinfo(), 0xe5045fab0fbe8cadULL, 0x505b06cf7a00f1a6ULL, dump_linspace,
              load_linspace);
    add_typed(Eye::typeinfo(), 0x4c06d843e5ec7926ULL, 0x6a20ad1e604603beULL, dump_eye, load_eye);
}

// The three one-input classes share one record format and one pair of templates and differ only in
// type and ids. A swapped id would still read its record without error but build the wrong
// operator.
void register_steps_197_200() {
    add_typed(MarkDynamic::typeinfo(), 0xc7c3c0890778d858ULL, 0xc638a2f7427d8899ULL,
              dump_empty_record<MarkDynamic>, load_one_input_no_param<MarkDynamic>);
    add_typed(MarkNoBroadcast::typeinfo(), 0xadc1ed1627e96eb4ULL, 0xe1b3a2d819028528ULL,
              dump_empty_record<MarkNoBroadcast>, load_one_input_no_param<MarkNoBroadcast>);
    add_typed(Identity::typeinfo(), 0x2fa1135e38a4c2a0ULL, 0xffd47c23333dd94dULL,
              dump_empty_record<Identity>, load_one_input_no_param<Identity>);
    add_typed(AssertEqual::typeinfo(), 0x11013543f90ccd9bULL, 0x6307dc290e12fc9cULL,
              dump_assert_equal, load_assert_equal);
}

void register_step_203() {
    add_typed(PersistentOutputStorage::typeinfo(), 0xd348f250297322eaULL, 0x2ab01f06fb8c4622ULL,
              dump_persistent_output_storage, load_persistent_output_storage);
}

}  // namespace serialization
}  // namespace engine
