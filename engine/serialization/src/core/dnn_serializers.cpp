// Serializers of the convolution, pooling, normalisation and other dnn
// operators. Types without a graph class of their own (their make fails
// before a node exists) are registered under a type record that no operator
// carries, so that their stored form still loads up to the make.
#include <cstring>
#include <type_traits>

#include "dnn/param/elemwise.h"
#include "dnn/param/indexing.h"
#include "opr/dnn_conv.h"
#include "opr/pooling.h"
#include "param_serializers.h"
#include "registration.h"
#include "serialization/param_records.h"

namespace engine {
namespace serialization {

namespace detail {
namespace makers {

using namespace opr;
namespace cu = conv_unbuilt;

// Lets a maker pass on a trailing input that may be absent: past the end of the list the result is
// null instead of an access out of range.
VarNode* at_or_null(const VarNodeArray& inputs, size_t i) {
    return i < inputs.size() ? inputs[i] : nullptr;
}

// This and the makers below turn a flat input list into the arguments of one make call. They have
// a common shape (inputs, parameters, policy, config) so that load_with_policy can take them as
// template arguments. Each checks the input count before indexing.
OperatorNodeBase* convolution(const VarNodeArray& in, const Conv& p, const ExecutionPolicy& pol,
                              const OprPlacementConfig& config) {
    if (in.size() != 2)
        fail_no_form();
    return Convolution::make(in[0], in[1], p, pol, config)->owner_opr();
}

OperatorNodeBase* conv_bwd_data(const VarNodeArray& in, const Conv& p,
                                const ExecutionPolicy& pol, const OprPlacementConfig& config) {
    // The third input is optional. With two inputs at_or_null(in, 2) passes null, so one call
    // serves both counts.
    if (in.size() != 2 && in.size() != 3)
        fail_no_form();
    return cu::conv_bwd_data(in[0], in[1], at_or_null(in, 2), p, pol, config)->owner_opr();
}

OperatorNodeBase* conv_bwd_filter(const VarNodeArray& in, const Conv& p,
                                  const ExecutionPolicy& pol, const OprPlacementConfig& config) {
    // Here all three inputs are required, in contrast to conv_bwd_data, where the third may be
    // missing.
    if (in.size() != 3)
        fail_no_form();
    return cu::conv_bwd_filter(in[0], in[1], in[2], p, pol, config)->owner_opr();
}

OperatorNodeBase* conv3d(const VarNodeArray& in, const dnn::param::Convolution3D& p,
                         const ExecutionPolicy& pol, const OprPlacementConfig& config) {
    if (in.size() != 2)
        fail_no_form();
    return cu::conv3d(in[0], in[1], p, pol, config)->owner_opr();
}

OperatorNodeBase* conv3d_bwd_data(const VarNodeArray& in, const dnn::param::Convolution3D& p,
                                  const ExecutionPolicy& pol, const OprPlacementConfig& config) {
    // The same rule as in conv_bwd_data: two inputs, or three with the last one optional.
    if (in.size() != 2 && in.size() != 3)
        fail_no_form();
    return cu::conv3d_bwd_data(in[0], in[1], at_or_null(in, 2), p, pol, config)->owner_opr();
}

OperatorNodeBase* conv3d_bwd_filter(const VarNodeArray& in, const dnn::param::Convolution3D& p,
                                    const ExecutionPolicy& pol,
                                    const OprPlacementConfig& config) {
    if (in.size() != 3)
        fail_no_form();
    return cu::conv3d_bwd_filter(in[0], in[1], in[2], p, pol, config)->owner_opr();
}

OperatorNodeBase* conv_bias(const VarNodeArray& in, const dnn::param::ConvBias& p,
                            const ExecutionPolicy& pol, const OprPlacementConfig& config) {
    // The count picks the overload of ConvBias::make. The default branch relies on fail_no_form
    // not returning, as no return statement follows it.
    switch (in.size()) {
        case 2: return ConvBias::make(in[0], in[1], p, pol, config)->owner_opr();
        case 3: return ConvBias::make(in[0], in[1], in[2], p, pol, config)->owner_opr();
        case 4: return ConvBias::make(in[0], in[1], in[2], in[3], p, pol, config)->owner_opr();
        default: fail_no_form();
    }
}

OperatorNodeBase* local_share(const VarNodeArray& in, const dnn::param::LocalShare& p,
                              const ExecutionPolicy& pol, const OprPlacementConfig& config) {
    if (in.size() != 2)
        fail_no_form();
    return cu::local_share(in[0], in[1], p, pol, config)->owner_opr();
}

OperatorNodeBase* local_share_bwd_data(const VarNodeArray& in, const dnn::param::LocalShare& p,
                                       const ExecutionPolicy& pol,
                                       const OprPlacementConfig& config) {
    // The backward forms need one input more than local_share: three instead of two, with none
    // optional.
    if (in.size() != 3)
        fail_no_form();
    return cu::local_share_bwd_data(in[0], in[1], in[2], p, pol, config)->owner_opr();
}

OperatorNodeBase* local_share_bwd_filter(const VarNodeArray& in, const dnn::param::LocalShare& p,
                                         const ExecutionPolicy& pol,
                                         const OprPlacementConfig& config) {
    if (in.size() != 3)
        fail_no_form();
    return cu::local_share_bwd_filter(in[0], in[1], in[2], p, pol, config)->owner_opr();
}

OperatorNodeBase* deformable_conv(const VarNodeArray& in, const Conv& p,
                                  const ExecutionPolicy& pol, const OprPlacementConfig& config) {
    if (in.size() != 4)
        fail_no_form();
    return cu::deformable_conv(in[0], in[1], in[2], in[3], p, pol, config)->owner_opr();
}

OperatorNodeBase* deformable_conv_bwd_data(const VarNodeArray& in, const Conv& p,
                                           const ExecutionPolicy& pol,
                                           const OprPlacementConfig& config) {
    if (in.size() != 5)
        fail_no_form();
    // This make returns a list of outputs, so the operator is reached through the first; the
    // filter form below returns a single node and needs no index.
    return cu::deformable_conv_bwd_data(in[0], in[1], in[2], in[3], in[4], p, pol, config)
            .at(0)
            ->owner_opr();
}

OperatorNodeBase* deformable_conv_bwd_filter(const VarNodeArray& in, const Conv& p,
                                             const ExecutionPolicy& pol,
                                             const OprPlacementConfig& config) {
    if (in.size() != 5)
        fail_no_form();
    return cu::deformable_conv_bwd_filter(in[0], in[1], in[2], in[3], in[4], p, pol, config)
            ->owner_opr();
}

OperatorNodeBase* batch_conv_bias(const VarNodeArray& in, const dnn::param::BatchConvBias& p,
                                  const ExecutionPolicy& pol, const OprPlacementConfig& config) {
    // The last two inputs are optional. Two inputs give null for both, three give null for the
    // fourth only. Unlike conv_bias, a single make takes the nulls, so no switch is needed.
    if (in.size() < 2 || in.size() > 4)
        fail_no_form();
    return cu::batch_conv_bias(in[0], in[1], at_or_null(in, 2), at_or_null(in, 3), p, pol,
                               config)
            ->owner_opr();
}

}  // namespace makers
}  // namespace detail

namespace {

using namespace opr;
using detail::check_arity;
using detail::fail_no_form;
using detail::PolicyMaker;
using detail::stand_in_dumper;
using detail::stand_in_type;
namespace mk = detail::makers;

/* ---------------- types with a graph class ---------------- */

template <class Opr>
void dump_with_policy(OprDumpContext& ctx, OperatorNodeBase& opr_) {
    auto& opr = opr_.checked_downcast<Opr>();
    write_param_record(ctx, opr.param());
    // The policy follows the parameters as a second record, with a tag of its own when tags are
    // on. load_with_policy reads them in this order, so the two functions have to change together.
    write_param_record(ctx, ExecutionPolicyParam::from(opr.execution_policy()));
}

// Make is a template argument rather than a function argument, so each maker yields a plain
// function that fits OprRegistry::Loader.
template <class P, PolicyMaker<P> Make>
OperatorNodeBase* load_with_policy(OprLoadContext& ctx, const VarNodeArray& inputs,
                                   const OprPlacementConfig& config) {
    auto param = read_param_record<P>(ctx);
    // The two reads are separate statements on purpose of order: as arguments of one call they
    // could be evaluated in either order, and the policy might be read from the parameter bytes.
    auto policy = read_param_record<ExecutionPolicyParam>(ctx).policy();
    return Make(inputs, param, policy, config);
}

void dump_pooling(OprDumpContext& ctx, OperatorNodeBase& opr) {
    // Pooling stores its parameters only. Adding a policy record here without a matching read in
    // load_pooling would shift the reading of what follows.
    write_param_record(ctx, opr.checked_downcast<Pooling>().param());
}

OperatorNodeBase* load_pooling(OprLoadContext& ctx, const VarNodeArray& inputs,
                               const OprPlacementConfig& config) {
    check_arity(inputs, 1);
    auto p = read_param_record<Pooling::Param>(ctx);
    return Pooling::make(inputs[0], p, config)->owner_opr();
}

/* ---------------- types without one ---------------- */

template <class P, PolicyMaker<P> Make>
struct PolicyKey;

// The type record is keyed by the parameter type and the maker together. The parameter type alone
// would not do: conv_bwd_data, conv_bwd_filter and the deformable convolutions share ConvP and
// would end up under one type.
template <class P, PolicyMaker<P> Make>
void add_policy_stand_in(uint64_t persist_id, uint64_t unversioned_id) {
    const TypeInfo* type = stand_in_type<PolicyKey<P, Make>>();
    add_typed(type, persist_id, unversioned_id, stand_in_dumper(type),
              load_with_policy<P, Make>);
}

// The classes of opr/pooling.h that store their record as plain bytes; the
// record is read as the stored type (Stored) and handed on byte for byte.
template <class Cls, class Stored, uint32_t Tag, size_t Arity>
OperatorNodeBase* load_nn(OprLoadContext& ctx, const VarNodeArray& inputs,
                          const OprPlacementConfig& config) {
    using Param = typename Cls::Param;
    // The copy below moves sizeof(p) bytes out of stored, so unequal sizes would read past its end
    // or lose a part of it. A size change on either side stops the build instead.
    static_assert(sizeof(Stored) == sizeof(Param), "stored record");
    // Arity is fixed for each registration, so a wrong count is caught before the record is read
    // and make gets the whole list.
    check_arity(inputs, Arity);
    Stored stored = read_param_record<Stored, Tag>(ctx);
    Param p;
    // The bytes are copied rather than reached through a cast pointer, since Stored and Param may
    // be unrelated types and such an access would break the aliasing rules.
    std::memcpy(static_cast<void*>(&p), &stored, sizeof(p));
    return Cls::make(inputs, p, config)->owner_opr();
}

// The defaults cover the plain case: the tag of the stored type and one input. To give another
// arity the tag has to be spelled out first, which is why many calls below name a TAG that the
// default would supply anyway.
template <class Cls, class Stored, uint32_t Tag = Stored::TAG, size_t Arity = 1>
void add_nn(uint64_t persist_id, uint64_t unversioned_id) {
    const TypeInfo* type = stand_in_type<Cls>();
    add_typed(type, persist_id, unversioned_id, stand_in_dumper(type),
              load_nn<Cls, Stored, Tag, Arity>);
}

template <size_t N>
using Raw = OpaqueRecord<N>;
// Tags for records whose registrations and loaders below name them explicitly. A forward operator
// and its backward form use the same tag, as they store the same record. The values are part of
// the stored form when tags are on.
constexpr uint32_t kLrnTag = 0x8e59499bu, kRoiPoolingTag = 0x6a6758du, kTqtTag = 0x2f14997du,
                   kAdaptivePoolingTag = 0x999ebc2au, kBatchNormTag = 0xe07862edu;

using ConvP = dnn::param::Convolution;
using Conv3DP = dnn::param::Convolution3D;

// Declared only, as keys for stand_in_type; no object of these types is made.
struct AdaptivePoolingKey;
struct MaskConvKey;
struct MaskPropagateKey;
struct BatchNormKey;
struct BatchNormBwdKey;

OperatorNodeBase* load_adaptive_pooling(OprLoadContext& ctx, const VarNodeArray& inputs,
                                        const OprPlacementConfig& config) {
    check_arity(inputs, 2);
    // The tag is given by name instead of being taken from AdaptivePoolingParam. The backward
    // loader below does the same with the same record and differs only in needing four inputs.
    auto p = read_param_record<AdaptivePoolingParam, kAdaptivePoolingTag>(ctx);
    return AdaptivePooling::make(inputs[0], inputs[1], p, config)->owner_opr();
}

OperatorNodeBase* load_adaptive_pooling_bwd(OprLoadContext& ctx, const VarNodeArray& inputs,
                                            const OprPlacementConfig& config) {
    check_arity(inputs, 4);
    auto p = read_param_record<AdaptivePoolingParam, kAdaptivePoolingTag>(ctx);
    return AdaptivePoolingBackward::make(inputs[0], inputs[1], inputs[2], inputs[3], p, config)
            ->owner_opr();
}

OperatorNodeBase* load_mask_conv(OprLoadContext& ctx, const VarNodeArray& inputs,
                                 const OprPlacementConfig& config) {
    check_arity(inputs, 3);
    // The record is that of a plain convolution, but no execution policy follows it, so
    // load_with_policy would read too far here.
    auto p = read_param_record<ConvP>(ctx);
    return conv_unbuilt::mask_conv(inputs[0], inputs[1], inputs[2], p, config)->owner_opr();
}

OperatorNodeBase* load_mask_propagate(OprLoadContext& ctx, const VarNodeArray& inputs,
                                      const OprPlacementConfig& config) {
    check_arity(inputs, 1);
    auto p = read_param_record<dnn::param::MaskPropagate>(ctx);
    return conv_unbuilt::mask_propagate(inputs[0], p, config)->owner_opr();
}

OperatorNodeBase* load_batch_norm(OprLoadContext& ctx, const VarNodeArray& inputs,
                                  const OprPlacementConfig& config) {
    auto p = read_param_record<BatchNormParam, kBatchNormTag>(ctx);
    // Three or five inputs are accepted. The outer test lets three through; any other count has to
    // pass the assertion, so four inputs fail with the text "i.size() == 5".
    if (inputs.size() != 3)
        engine_assert_expr("i.size() == 5", inputs.size() == 5);
    // make returns several outputs; the operator the loader must return is reached through the
    // first.
    return BatchNorm::make(inputs, p, config).at(0)->owner_opr();
}

OperatorNodeBase* load_batch_norm_bwd(OprLoadContext& ctx, const VarNodeArray& inputs,
                                      const OprPlacementConfig& config) {
    // The backward form has no short variant: exactly five inputs, checked before the record is
    // read.
    check_arity(inputs, 5);
    auto p = read_param_record<BatchNormParam, kBatchNormTag>(ctx);
    return BatchNormBackward::make(inputs, p, config).at(0)->owner_opr();
}

// For loaders that fit neither the policy pattern nor load_nn. The key gives the operator its type
// record, which is used both for the registration and for the dumper, so the two always agree.
template <class Key>
void add_stand_in(uint64_t persist_id, uint64_t unversioned_id, OprRegistry::Loader loader) {
    const TypeInfo* type = stand_in_type<Key>();
    add_typed(type, persist_id, unversioned_id, stand_in_dumper(type), std::move(loader));
}

}  // namespace

void register_steps_22_102() {
    add_typed(Convolution::typeinfo(), 0x0589235f97273d9fULL, 0x0df58829a4c725cdULL,
              dump_with_policy<Convolution>, load_with_policy<ConvP, mk::convolution>);
    add_policy_stand_in<ConvP, mk::conv_bwd_data>(0x8ab88603cd248745ULL, 0xe2b0863a3001c469ULL);
    add_policy_stand_in<ConvP, mk::conv_bwd_filter>(0x793d102de58b0ef8ULL,
                                                    0xaa1f9f08bae07230ULL);
    // With the defaults this expects one input and the tag of Images2Neibs; the backward form next
    // to it uses the same record but asks for two.
    add_nn<Images2Neibs, dnn::param::Images2Neibs>(0x1fd3bdfbc60c1609ULL, 0xbe75206a8b3889eaULL);
    add_nn<Images2NeibsBackward, dnn::param::Images2Neibs, dnn::param::Images2Neibs::TAG, 2>(
            0x8383d7076a08cfdcULL, 0x4e13bae658b2c8b7ULL);
    // The Local and GLocal classes reuse the convolution record without a policy: two inputs
    // forward, three for either backward form. The local_share operators further down have their
    // own record and do store a policy.
    add_nn<Local, ConvP, ConvP::TAG, 2>(0x6e4750844e1c3303ULL, 0x21d8161fd4161d21ULL);
    add_nn<LocalBackwardData, ConvP, ConvP::TAG, 3>(0x9bf1b067fd648096ULL,
                                                    0x8a66e6dced664ad6ULL);
    add_nn<LocalBackwardFilter, ConvP, ConvP::TAG, 3>(0xd545acfab2531a7eULL,
                                                      0x81e4e19f2df9e5bbULL);
    add_nn<GLocal, ConvP, ConvP::TAG, 2>(0x8f58d38c3c19489bULL, 0xd37cf6b74061a3e3ULL);
    add_nn<GLocalBackwardData, ConvP, ConvP::TAG, 3>(0xbc573f0a0b3cacfbULL,
                                                     0x4a75002060ec0e98ULL);
    add_nn<GLocalBackwardFilter, ConvP, ConvP::TAG, 3>(0xe16c3a0bec17c314ULL,
                                                       0x3bc5cb0ede640c4bULL);
    // The 16 stored bytes go unread into LRN::Param, whose size load_nn checks while compiling.
    // The backward form takes three inputs and the same tag.
    add_nn<LRN, Raw<16>, kLrnTag, 1>(0x0eb5c6ab46dca7acULL, 0xeb64b9e977759c56ULL);
    add_nn<LRNBackward, Raw<16>, kLrnTag, 3>(0xf7166fa105bfd2ecULL, 0x95f19e2ba8ed404fULL);
    add_typed(Pooling::typeinfo(), 0xc1e5f04e0d4ddc88ULL, 0x47872bbdca5f8c6bULL, dump_pooling,
              load_pooling);
    add_nn<PoolingBackward, dnn::param::Pooling, dnn::param::Pooling::TAG, 3>(
            0xfe6c6ac8c314392fULL, 0x622da6c947ed2c7cULL);
    add_stand_in<AdaptivePoolingKey>(0x7ef77f2f9a4f0299ULL, 0xc81fce4580d69b96ULL,
                                     load_adaptive_pooling);
    // The class itself serves as the key here, while the forward form uses AdaptivePoolingKey;
    // either way the two get different type records.
    add_stand_in<AdaptivePoolingBackward>(0x5cad0a1d85090293ULL, 0xe8b0862c172321b7ULL,
                                          load_adaptive_pooling_bwd);
    // An 8-byte record shared by both directions, with three inputs forward and four backward.
    add_nn<ROIPooling, Raw<8>, kRoiPoolingTag, 3>(0x780c2abbf359d096ULL, 0x9f96b319f7727151ULL);
    add_nn<ROIPoolingBackward, Raw<8>, kRoiPoolingTag, 4>(0x9ee4378c69376aeaULL,
                                                          0x6d9bfcedfea1715bULL);
    add_stand_in<MaskConvKey>(0xe3633d2a5c212d9fULL, 0xa179d25db51728faULL, load_mask_conv);
    add_stand_in<MaskPropagateKey>(0x18b1e0951c8cb059ULL, 0x0b98be49820bbc04ULL,
                                   load_mask_propagate);
    // The three 3D forms share one parameter type and are told apart by their makers, just like
    // the 2D ones above.
    add_policy_stand_in<Conv3DP, mk::conv3d>(0x36eef72ba63bd7e6ULL, 0xffa79cc85d5befb8ULL);
    add_policy_stand_in<Conv3DP, mk::conv3d_bwd_data>(0xb79ee11e62876d2eULL,
                                                      0x3c5cd24381018caeULL);
    add_policy_stand_in<Conv3DP, mk::conv3d_bwd_filter>(0x1391dfb0a26ea51cULL,
                                                        0x9d0320cde61e9f1cULL);
    // ConvBias is a real graph class like Convolution, so its dumper writes both records, and
    // mk::conv_bias chooses the overload from the number of inputs when loading.
    add_typed(ConvBias::typeinfo(), 0x327bf927970e4459ULL, 0xf34e306699f98081ULL,
              dump_with_policy<ConvBias>, load_with_policy<dnn::param::ConvBias, mk::conv_bias>);
    // Both directions store the same BatchNormParam, so it takes two separate keys to keep their
    // type records apart.
    add_stand_in<BatchNormKey>(0xf765d8904f9e45bbULL, 0x53b8bba02175dc4fULL, load_batch_norm);
    add_stand_in<BatchNormBwdKey>(0x452800d7a9635d9fULL, 0xc5ba6aa74bd5386eULL,
                                  load_batch_norm_bwd);
    using LS = dnn::param::LocalShare;
    add_policy_stand_in<LS, mk::local_share>(0x8f9923aecca80e7cULL, 0x20e82e26beb24394ULL);
    add_policy_stand_in<LS, mk::local_share_bwd_data>(0x52051253f0b0d0bdULL,
                                                      0x2073890e04d5a778ULL);
    add_policy_stand_in<LS, mk::local_share_bwd_filter>(0xbabfbda555f3ca21ULL,
                                                        0x41ad01dd1e77d2b4ULL);
    // The forward form takes two inputs and the backward one four; a wrong arity here would refuse
    // valid models at check_arity.
    add_nn<ROIAlign, dnn::param::ROIAlign, dnn::param::ROIAlign::TAG, 2>(0x760a60f175e86071ULL,
                                                                         0x8748a6e1a9afadc3ULL);
    add_nn<ROIAlignBackward, dnn::param::ROIAlign, dnn::param::ROIAlign::TAG, 4>(
            0x4f78c12b198ce147ULL, 0x95079495960666a2ULL);
    // These read exactly the same two records as conv_bwd_data. Only the persistent id tells the
    // loader which operator is meant, so the ids must not be swapped.
    add_policy_stand_in<ConvP, mk::deformable_conv>(0x789d17155a4499c9ULL,
                                                    0x98e505bf26e7463bULL);
    add_policy_stand_in<ConvP, mk::deformable_conv_bwd_data>(0x402c19e05a172640ULL,
                                                             0x308f348157801ea0ULL);
    add_policy_stand_in<ConvP, mk::deformable_conv_bwd_filter>(0x93817b74da1c3b4cULL,
                                                               0xe73b84ddb88c79beULL);
    using CorrP = dnn::param::Correlation;
    add_nn<Correlation, CorrP, CorrP::TAG, 2>(0x00bb7387e5bf6a48ULL, 0xc4d9f92e3d78e324ULL);
    // The two backward forms match in record and arity and differ only in class and id, so
    // exchanging their ids would build the wrong one without an error from load_nn.
    add_nn<CorrelationBackwardData1, CorrP, CorrP::TAG, 3>(0x403a18094d5e1783ULL,
                                                           0x88ad52c6b6d1aafaULL);
    add_nn<CorrelationBackwardData2, CorrP, CorrP::TAG, 3>(0x5d00378210571db9ULL,
                                                           0x04fb0f5762393300ULL);
    using PsP = dnn::param::DeformablePSROIPooling;
    add_nn<DeformablePSROIPooling, PsP, PsP::TAG, 3>(0xdb7c47b13e49f3c0ULL,
                                                     0x30183104aa24b57cULL);
    // Five inputs, two more than the forward form, with the same record.
    add_nn<DeformablePSROIPoolingBackward, PsP, PsP::TAG, 5>(0xc87b39b059394869ULL,
                                                             0xe0bacfb0bf2db909ULL);
    add_policy_stand_in<dnn::param::BatchConvBias, mk::batch_conv_bias>(0xfc0661c52d1cd43eULL,
                                                                        0x6a0f6be7e32e2b1cULL);
    using FqP = dnn::param::FakeQuant;
    add_nn<FakeQuant, FqP, FqP::TAG, 3>(0x020c77b0f189c617ULL, 0xc02a7342255b75b3ULL);
    // FakeQuant and TQT follow one pattern: the backward form stores the record of the forward one
    // and takes one input more, four after three and three after two.
    add_nn<FakeQuantBackward, FqP, FqP::TAG, 4>(0xb164e5af871d02daULL, 0x98fb86b0333383faULL);
    add_nn<TQT, Raw<8>, kTqtTag, 2>(0xf9070744075f7aa7ULL, 0xf9fd6071525c5040ULL);
    add_nn<TQTBackward, Raw<8>, kTqtTag, 3>(0x6440b6c1272d1d74ULL, 0xcf1602ea83ce490cULL);
    // The rest of the sequence is registered elsewhere; calling it last keeps its entries behind
    // the ones above.
    detail::register_steps_67_102();
}

}  // namespace serialization
}  // namespace engine
