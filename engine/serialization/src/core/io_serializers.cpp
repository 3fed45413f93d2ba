// Serializers of the operators that bring data into graphs or hold tensors,
// AddUpdate, the Nnlib operators and the shallow copies of the types whose
// records hold only a copy.
#include <cstring>

#include "dnn/tensor_format.h"
#include "engine/error.h"
#include "io_serializers.h"
#include "opr/basic_arith.h"
#include "opr/io.h"
#include "opr/nnlib.h"
#include "opr/split_concat.h"
#include "opr/utility.h"
#include "registration.h"
#include "serialization/opr_context.h"
#include "serialization/opr_registry.h"
#include "serialization/shallow_copy.h"

namespace engine {
namespace serialization {

// Finds the graph for copies of operators that have no inputs, where no input var can tell which
// graph to build in. The result of copy_target_graph is dereferenced at once, so it must not be
// null.
ComputingGraph& copy_graph(const ShallowCopyEnv& env, const OperatorNodeBase& opr,
                           const VarNodeArray& inputs) {
    return *copy_target_graph(env, opr, inputs);
}

// Reduces the output vars of one make call to the operator behind them. The vars share their
// owner, so the first is enough. An empty list throws, with type in the message, before vars[0] is
// touched.
OperatorNodeBase* owner_of_first(const VarNodeArray& vars, const char* type) {
    if (vars.empty())
        engine_throw("%s made no output var", type);
    return vars[0]->owner_opr();
}

namespace {

using namespace opr;

// Stored TAGs of the records of this file.
constexpr uint32_t kAddUpdateTag = 1;
constexpr uint32_t kH2DParamTag = 4;
constexpr uint32_t kNnlibEmptyConstTag = 9;

// Casts after a run-time check of the type, which static_cast alone would not do. The result is a
// const reference to the same operator, so it is valid only as long as opr is.
template <class T>
const T& downcast(const OperatorNodeBase& opr) {
    opr.check_downcast(T::typeinfo());
    return static_cast<const T&>(opr);
}

// For operators made from a graph and a tensor. Their make calls below take no vars, so without
// this check inputs that do not belong would be dropped without notice.
void check_no_input(const VarNodeArray& inputs) {
    engine_assert(inputs.empty());
}

// The plain host copy every holder writes; the copy is awaited.
HostTensor host_copy(const DeviceTensor& dev) {
    HostTensor host;
    host.copy_from(dev);
    // On an asynchronous comp node copy_from can return before the bytes have arrived. The wait
    // comes before the return because callers pass the result straight to dump_tensor.
    host.comp_node().sync();
    return host;
}

/* ---------------- AddUpdate ---------------- */

// Per scalar: its first four value bytes, then its i32 dtype enum.
struct AddUpdateRecord {
    struct Scalar {
        // Raw bytes in the machine's byte order, to be read only together with dtype. On a little
        // endian machine a float32 of 1.5 is stored as 00 00 c0 3f.
        uint8_t bits[4];
        int32_t dtype;
    };
    // Held in the order alpha, beta, bias. The dump and the load each build a pointer array in
    // that order, so a change in one must be made in the other.
    Scalar s[3];
};
// Three scalars of 4 + 4 bytes without padding give 24. The struct is written as one block, so a
// new or wider field would change the stored layout; this stops the build instead.
static_assert(sizeof(AddUpdateRecord) == 24, "stored as 24 bytes");

void dump_add_update(OprDumpContext& ctx, OperatorNodeBase& opr_) {
    const AddUpdateParam& p = downcast<AddUpdate>(opr_).param();
    AddUpdateRecord rec{};
    const std::shared_ptr<DTypeScalar>* scalars[3] = {&p.alpha, &p.beta, &p.bias};
    for (size_t i = 0; i < 3; ++i) {
        // Four bytes are taken whatever the dtype, which keeps the record's size fixed. For an
        // int8 scalar only the first of them is the value.
        std::memcpy(rec.s[i].bits, (*scalars[i])->storage(), 4);
        rec.s[i].dtype = static_cast<int32_t>((*scalars[i])->dtype().enumv());
    }
    ctx.write_param<AddUpdateRecord, kAddUpdateTag>(rec);
}

OperatorNodeBase* load_add_update(OprLoadContext& ctx, const VarNodeArray& inputs,
                                  const OprPlacementConfig& config) {
    const size_t arity = 2;
    // AddUpdate takes exactly two vars, which are read by position in the make call at the end.
    engine_assert_expr("inputs.size() == arity", inputs.size() == arity);
    auto rec = ctx.read_param<AddUpdateRecord, kAddUpdateTag>();
    AddUpdateParam p;
    // Points at the empty members of p, so that the loop below can fill them in record order.
    std::shared_ptr<DTypeScalar>* scalars[3] = {&p.alpha, &p.beta, &p.bias};
    for (size_t i = 0; i < 3; ++i) {
        // The dtype is rebuilt from its enum alone, since the record has no room for dtype
        // parameters such as a quantization scale.
        dnn::DType dtype = dnn::DType::from_enum(static_cast<dnn::DTypeEnum>(rec.s[i].dtype));
        // the scalar reads its dtype's size; the stored four bytes, zero after
        uint8_t storage[8] = {};
        // A float32 of 2.0, stored as 00 00 00 40 on a little endian machine, fills storage[0] to
        // storage[3], while storage[4] to storage[7] stay zero.
        std::memcpy(storage, rec.s[i].bits, 4);
        *scalars[i] = std::make_shared<DTypeScalar>(dtype, storage);
    }
    return AddUpdate::make(inputs[0], inputs[1], p, config)->owner_opr();
}

OperatorNodeBase* copy_add_update(const ShallowCopyEnv&, const OperatorNodeBase& opr,
                                  const VarNodeArray& inputs, const OprPlacementConfig& config) {
    engine_assert_expr("inputs.size() == 2", inputs.size() == 2);
    // The source's param is passed on as it is, so the scalars do not go through the four-byte
    // form of the record.
    return AddUpdate::make(inputs[0], inputs[1], downcast<AddUpdate>(opr).param(), config)
            ->owner_opr();
}

/* ---------------- Nnlib ---------------- */

void dump_nnlib(OprDumpContext& ctx, OperatorNodeBase& opr_) {
    // The operator turns its param into bytes itself, and their number can vary, so they go out as
    // one sized buffer rather than as a fixed record. load_nnlib gives the same bytes to
    // load_param.
    std::string bytes = NnlibOperator::dump_param(downcast<NnlibOperator>(opr_).param());
    ctx.write_sized_buffer(bytes.data(), bytes.size());
}

OperatorNodeBase* load_nnlib(OprLoadContext& ctx, const VarNodeArray& inputs,
                             const OprPlacementConfig& config) {
    NnlibOperator::Param param = NnlibOperator::load_param(ctx.read_sized_buffer());
    // make returns a list of outputs here, so the operator is taken from the first of them.
    return owner_of_first(NnlibOperator::make(inputs, std::move(param), config), "NnlibOperator");
}

void dump_nnlib_empty_const(OprDumpContext& ctx, OperatorNodeBase& opr_) {
    ctx.write_param<NnlibEmptyConst::Param, kNnlibEmptyConstTag>(
            downcast<NnlibEmptyConst>(opr_).param());
}

// The constant is made directly in the loader's graph from its param; the inputs are left unnamed
// because nothing reads them.
OperatorNodeBase* load_nnlib_empty_const(OprLoadContext& ctx, const VarNodeArray&,
                                         const OprPlacementConfig& config) {
    auto param = ctx.read_param<NnlibEmptyConst::Param, kNnlibEmptyConstTag>();
    return NnlibEmptyConst::make(ctx.graph(), param, config)->owner_opr();
}

/* ---------------- host input and shared tensors ---------------- */

void dump_h2d(OprDumpContext& ctx, OperatorNodeBase& opr_) {
    auto& opr = downcast<HostToDeviceCopy>(opr_);
    const HostToDeviceCopy::Param& param = opr.param();
    // nothing when the format is not 0; the tensor goes out in every format
    ctx.write_param<HostToDeviceCopy::Param, kH2DParamTag>(param);
    // The tensor is already in host memory, so it needs no host_copy, unlike the device tensors
    // below. default_value_dumped decides whether its values are written along with it.
    ctx.dump_tensor(opr.name(), *opr.host_data(),
                    param.default_value_dumped ? TensorDumpMethod::INPUT_WITH_VALUE
                                               : TensorDumpMethod::INPUT_NO_VALUE);
}

OperatorNodeBase* load_h2d(OprLoadContext& ctx, const VarNodeArray& inputs,
                           const OprPlacementConfig& config) {
    check_no_input(inputs);
    // The reads must keep the order of the writes in dump_h2d, the param first and then the
    // tensor, since both come from the same stream.
    auto param = ctx.read_param<HostToDeviceCopy::Param, kH2DParamTag>();
    auto tensor = ctx.load_tensor();
    return HostToDeviceCopy::make(ctx.graph(), tensor, param, config)->owner_opr();
}

OperatorNodeBase* copy_h2d(const ShallowCopyEnv& env, const OperatorNodeBase& opr_,
                           const VarNodeArray& inputs, const OprPlacementConfig& config) {
    check_no_input(inputs);
    auto& opr = downcast<HostToDeviceCopy>(opr_);
    // The source's host_data() is handed over directly; no new host tensor is made here.
    return HostToDeviceCopy::make(copy_graph(env, opr, inputs), opr.host_data(), opr.param(),
                                  config)
            ->owner_opr();
}

void dump_shared(OprDumpContext& ctx, OperatorNodeBase& opr_) {
    auto& opr = downcast<SharedDeviceTensor>(opr_);
    // VALUE_SHARED on this side goes with load_shared_tensor in load_shared. The values are in
    // device memory, so they pass through a host copy first.
    ctx.dump_tensor(opr.name(), host_copy(*opr.dev_data()), TensorDumpMethod::VALUE_SHARED);
}

OperatorNodeBase* load_shared(OprLoadContext& ctx, const VarNodeArray& inputs,
                              const OprPlacementConfig& config) {
    check_no_input(inputs);
    auto dev = ctx.load_shared_tensor();
    // The false is the const_value argument. The record does not hold that flag, so a loaded
    // tensor is never const, whereas copy_shared takes the flag over from its source.
    return SharedDeviceTensor::make(ctx.graph(), dev, false, config)->owner_opr();
}

OperatorNodeBase* copy_shared(const ShallowCopyEnv& env, const OperatorNodeBase& opr_,
                              const VarNodeArray& inputs, const OprPlacementConfig& config) {
    check_no_input(inputs);
    auto& opr = downcast<SharedDeviceTensor>(opr_);
    // Hands on the source's dev_data() and its const flag, neither of which can be derived from
    // the empty inputs.
    return SharedDeviceTensor::make(copy_graph(env, opr, inputs), opr.dev_data(),
                                    opr.const_value(), config)
            ->owner_opr();
}

// The handle only image2d needs: the default format rebuilds without one,
// so placeholder comp nodes that have no handle still load it.
const dnn::Handle* format_handle(const std::string& bin, CompNode cn) {
    // Stays 0 when bin is too short to hold a word. The size is therefore tested a second time
    // below, so that such a buffer is not taken for a format type it never named.
    uint32_t type_word = 0;
    // memcpy rather than a pointer cast, because the bytes of a string need not be aligned for a
    // uint32_t.
    if (bin.size() >= sizeof(type_word))
        std::memcpy(&type_word, bin.data(), sizeof(type_word));
    if (bin.size() >= sizeof(type_word) &&
        type_word == static_cast<uint32_t>(dnn::TensorFormat::Type::DEFAULT))
        return nullptr;
    // Reached for every buffer that does not begin with the default type, too short ones included;
    // deserialize then judges the content with a real handle.
    return get_dnn_handle(cn);
}

// The layout of shape and dtype of plain in the stored format.
dnn::TensorLayout read_target_layout(OprLoadContext& ctx, const dnn::TensorLayout& plain,
                                     CompNode cn) {
    // This buffer follows its tensor in the stream, so the caller must have loaded that tensor
    // first. Without the read, the next record item would start at the format bytes.
    std::string bin = ctx.read_sized_buffer();
    dnn::TensorLayout layout = plain;
    layout.format = dnn::TensorFormat::deserialize(bin, format_handle(bin, cn));
    // Must come after the format is set: the strides copied from plain fit the plain format, and
    // each format computes its own.
    layout.format.impl()->init_strides(layout);
    return layout;
}

// Counterpart of read_target_layout. Only the format is stored, because shape and dtype are
// already in the tensor written just before.
void write_format(OprDumpContext& ctx, const dnn::TensorLayout& layout) {
    std::string bin = layout.format.serialize();
    ctx.write_sized_buffer(bin.data(), bin.size());
}

void dump_shared_with_format(OprDumpContext& ctx, OperatorNodeBase& opr_) {
    auto& opr = downcast<SharedDeviceTensorWithFormat>(opr_);
    // host_copy gives up the device format, so this part of the record holds plain values, and the
    // format has to be written separately for the load to restore it.
    ctx.dump_tensor({}, host_copy(*opr.dev_data()), TensorDumpMethod::ANONYMOUS_VALUE);
    write_format(ctx, opr.dev_data()->layout());
}

OperatorNodeBase* load_shared_with_format(OprLoadContext& ctx, const VarNodeArray& inputs,
                                          const OprPlacementConfig& config) {
    check_no_input(inputs);
    // The tensor may come back with a layout but without values, which is why its storage is
    // measured below. A float32 shape of {2, 3} spans 24 bytes, so a storage of 0 bytes throws.
    auto host = ctx.load_tensor();
    // else the weights would be whatever the new device memory held
    if (host->storage().size() < host->layout().span().dist_byte())
        engine_throw("SharedDeviceTensorWithFormat in model file has no value");
    CompNode cn = host->comp_node();
    dnn::TensorLayout layout = read_target_layout(ctx, host->layout(), cn);
    // The device memory is allocated in the target layout first. copy_from_fixlayout then
    // rearranges the plain host values into it and leaves the layout of dev as it is.
    auto dev = std::make_shared<DeviceTensor>(cn, layout);
    dev->copy_from_fixlayout(*host);
    auto* opr = SharedDeviceTensorWithFormat::make(ctx.graph(), dev, false, config)->owner_opr();
    // The copy may still be reading the host tensor, and the pointer held here may be the last one
    // to it, so the wait has to come before the return.
    cn.sync();
    return opr;
}

void dump_volatile(OprDumpContext& ctx, OperatorNodeBase& opr_) {
    auto& opr = downcast<VolatileSharedDeviceTensor>(opr_);
    // Written the same way as a SharedDeviceTensor, with a name and as a shared value, so
    // load_volatile can take it with load_shared_tensor.
    ctx.dump_tensor(opr.name(), host_copy(*opr.dev_data()), TensorDumpMethod::VALUE_SHARED);
}

OperatorNodeBase* load_volatile(OprLoadContext& ctx, const VarNodeArray& inputs,
                                const OprPlacementConfig& config) {
    check_no_input(inputs);
    auto dev = ctx.load_shared_tensor();
    // Unlike SharedDeviceTensor::make, this call is given no const flag.
    return VolatileSharedDeviceTensor::make(ctx.graph(), dev, config)->owner_opr();
}

OperatorNodeBase* copy_volatile(const ShallowCopyEnv& env, const OperatorNodeBase& opr_,
                                const VarNodeArray& inputs, const OprPlacementConfig& config) {
    check_no_input(inputs);
    auto& opr = downcast<VolatileSharedDeviceTensor>(opr_);
    // The make call below is given no const flag, so a source that had it set would lose it in the
    // copy. The assertion fails instead.
    engine_assert_expr("!const_value", !opr.const_value());
    return VolatileSharedDeviceTensor::make(copy_graph(env, opr, inputs), opr.dev_data(), config)
            ->owner_opr();
}

/* ---------------- constants ---------------- */

void dump_immutable(OprDumpContext& ctx, OperatorNodeBase& opr_) {
    auto& opr = downcast<ImmutableTensor>(opr_);
    // Written without a name and not as a shared value; load_immutable accordingly reads it with
    // load_tensor and owns the result.
    ctx.dump_tensor({}, host_copy(opr.value().dev()), TensorDumpMethod::ANONYMOUS_VALUE);
}

OperatorNodeBase* load_immutable(OprLoadContext& ctx, const VarNodeArray& inputs,
                                 const OprPlacementConfig& config) {
    check_no_input(inputs);
    // The byte check below compares real storage with the span of the layout. A shape with a zero
    // dimension spans 0 bytes, so an empty constant passes even without storage.
    auto host = ctx.load_tensor();
    // a record without value would have the constant read memory it never
    // got, sized by the record's shape
    if (host->storage().size() < host->layout().span().dist_byte())
        engine_throw("ImmutableTensor in model file has no value");
    return ImmutableTensor::make(ctx.graph(), *host, config)->owner_opr();
}

OperatorNodeBase* copy_immutable(const ShallowCopyEnv& env, const OperatorNodeBase& opr_,
                                 const VarNodeArray& inputs, const OprPlacementConfig& config) {
    check_no_input(inputs);
    auto& opr = downcast<ImmutableTensor>(opr_);
    // the owning reference goes along: a copy in another graph may outlive
    // the source
    return ImmutableTensor::make_from_host_value(copy_graph(env, opr, inputs), opr.value(),
                                                 opr.value_refkeep(), config)
            ->owner_opr();
}

/* ---------------- multiple-tensor holders ---------------- */

void write_count(OprDumpContext& ctx, size_t n) {
    // Tested before the cast, which would wrap: with a 64-bit size_t, 2^32 + 1 tensors would be
    // stored as a count of 1.
    engine_assert_expr("n <= UINT32_MAX", n <= UINT32_MAX);
    uint32_t nr = static_cast<uint32_t>(n);
    // The count precedes the tensors, as a sized buffer of exactly 4 bytes; read_count refuses any
    // other length.
    ctx.write_sized_buffer(&nr, sizeof(nr));
}

// Reads what write_count wrote and returns at least 1. The type name serves only the error
// message.
uint32_t read_count(OprLoadContext& ctx, const char* type) {
    std::string t = ctx.read_sized_buffer();
    uint32_t nr;
    // Has to come before the memcpy, which would read past the end of a shorter buffer.
    engine_assert(t.size() == sizeof(nr));
    std::memcpy(&nr, t.data(), sizeof(nr));
    // no output would own the operator
    if (!nr)
        engine_throw("%s in model file holds no tensor", type);
    return nr;
}

void dump_multiple(OprDumpContext& ctx, OperatorNodeBase& opr_) {
    auto& opr = downcast<MultipleDeviceTensorHolder>(opr_);
    write_count(ctx, opr.values().size());
    // Value i is stored under the name of output i, and the load pushes values in record order, so
    // each tensor returns to the same output position.
    for (size_t i = 0; i < opr.values().size(); ++i)
        ctx.dump_tensor(opr.output(i)->cname(), host_copy(*opr.values()[i]),
                        TensorDumpMethod::VALUE_SHARED);
}

OperatorNodeBase* load_multiple(OprLoadContext& ctx, const VarNodeArray& inputs,
                                const OprPlacementConfig& config) {
    check_no_input(inputs);
    uint32_t nr = read_count(ctx, "MultipleDeviceTensorHolder");
    MultipleDeviceTensorHolder::ValueArray values;
    // grown per record read: the count comes from the file
    for (uint32_t i = 0; i < nr; ++i)
        values.push_back(ctx.load_shared_tensor());
    // The loop ran at least once because read_count refuses 0, so make gets a list that is not
    // empty.
    return owner_of_first(MultipleDeviceTensorHolder::make(ctx.graph(), std::move(values), config),
                          "MultipleDeviceTensorHolder");
}

void dump_multiple_with_format(OprDumpContext& ctx, OperatorNodeBase& opr_) {
    auto& opr = downcast<MultipleDeviceTensorWithFormatHolder>(opr_);
    write_count(ctx, opr.values().size());
    // Each round writes a tensor and then its format. load_multiple_with_format reads in the same
    // alternation, so the two writes must stay together and in this order.
    for (size_t i = 0; i < opr.values().size(); ++i) {
        const DeviceTensor& held = *opr.values()[i];
        DeviceTensor value;
        // value is a second tensor over the same storage and layout as held; no element is copied
        // until host_copy reads it.
        value.reset(held.storage(), held.layout());
        ctx.dump_tensor(opr.output(i)->cname(), host_copy(value), TensorDumpMethod::VALUE_SHARED);
        write_format(ctx, held.layout());
    }
}

// Lays a loaded shared tensor out in layout. A tensor that an earlier load
// through the same loader already converted comes back in that layout: it
// is taken as it is, since on the CPU a new storage would swap the memory
// under the earlier graph and elsewhere nothing would fill it.
void convert_shared(DeviceTensor& t, const dnn::TensorLayout& layout) {
    CompNode cn = t.comp_node();
    // Compares memory nodes rather than comp nodes, so it holds for any comp node whose memory is
    // that of the default CPU, not just for that one.
    bool on_cpu = cn.mem_node() == CompNode::default_cpu().mem_node();
    if (on_cpu)
        engine_assert(t.storage().ptr(), "storage should not be nullptr if mem_node is default_cpu");
    // Also the way out for a record in the default format whose strides already match: there is
    // nothing to rearrange, and t keeps its storage.
    if (t.layout().format == layout.format && t.layout().eq_layout(layout))
        return;
    if (on_cpu) {
        // On the CPU the values are already in t, so they are rearranged into fresh host memory of
        // the target layout. Writing in place would overwrite elements not yet read.
        HostTensor host(cn, layout);
        host.copy_from_fixlayout(t);
        // The assignment that follows can release t's old storage, which the copy may still be
        // reading, so the copy has to be finished first.
        cn.sync();
        // The proxy uses the memory of host instead of copying it, and its reference to the
        // storage keeps that memory alive after host is gone.
        t = DeviceTensor::make_proxy(host);
        return;
    }
    DeviceTensorStorage storage(cn);
    // The size comes from the format's own span rather than from shape times element size, since a
    // format that pads its rows takes more room.
    storage.ensure_size(layout.format.impl()->layout_span(layout).dist_byte());
    // the deferred upload at the end of the load fills it in this layout
    t.reset(storage, layout);
}

OperatorNodeBase* load_multiple_with_format(OprLoadContext& ctx, const VarNodeArray& inputs,
                                            const OprPlacementConfig& config) {
    check_no_input(inputs);
    uint32_t nr = read_count(ctx, "MultipleDeviceTensorWithFormatHolder");
    MultipleDeviceTensorWithFormatHolder::ValueArray values;
    for (uint32_t i = 0; i < nr; ++i) {
        std::shared_ptr<DeviceTensor> t = ctx.load_shared_tensor();
        // Read even if the tensor was converted by an earlier load: the format bytes are in the
        // stream either way, and the next round must start at the next tensor.
        dnn::TensorLayout layout = read_target_layout(ctx, t->layout(), t->comp_node());
        // Changes the tensor behind the pointer, not a private copy, so everything else that holds
        // this pointer sees the new layout too.
        convert_shared(*t, layout);
        values.push_back(std::move(t));
    }
    return owner_of_first(
            MultipleDeviceTensorWithFormatHolder::make(ctx.graph(), std::move(values), config),
            "MultipleDeviceTensorWithFormatHolder");
}

/* ---------------- types whose records hold only a copy ---------------- */

OperatorNodeBase* copy_param_pack_split(const ShallowCopyEnv&, const OperatorNodeBase& opr_,
                                        const VarNodeArray& inputs,
                                        const OprPlacementConfig& config) {
    // Only the first input is used below; the assertion keeps inputs[0] from being read on an
    // empty array.
    engine_assert_expr("!inputs.empty()", !inputs.empty());
    auto& opr = downcast<ParamPackSplit>(opr_);
    // The offsets and shapes are stored in the operator, not in its inputs, so they come from the
    // source.
    return owner_of_first(ParamPackSplit::make(inputs[0], opr.offsets(), opr.shapes(), config),
                          "ParamPackSplit");
}

OperatorNodeBase* copy_param_pack_concat(const ShallowCopyEnv&, const OperatorNodeBase& opr_,
                                         const VarNodeArray& inputs,
                                         const OprPlacementConfig& config) {
    // Guards end() - 1 and back(), which are undefined on an empty array. A single input passes
    // and leaves params empty.
    engine_assert_expr("!inputs.empty()", !inputs.empty());
    auto& opr = downcast<ParamPackConcat>(opr_);
    // The last input has a role of its own and is passed separately. Inputs {a, b, t} become
    // params {a, b}, with t as the second argument.
    VarNodeArray params(inputs.begin(), inputs.end() - 1);
    return ParamPackConcat::make(params, inputs.back(), opr.offsets(), config)->owner_opr();
}

OperatorNodeBase* copy_callback_injector(const ShallowCopyEnv&, const OperatorNodeBase& opr,
                                         const VarNodeArray& inputs,
                                         const OprPlacementConfig& config) {
    // Accepts any number of inputs and passes them on unchanged; what the operator does with them
    // is in the param taken from the source.
    return CallbackInjector::make(inputs, downcast<CallbackInjector>(opr).param(), config)
            ->owner_opr();
}

OperatorNodeBase* copy_require_dynamic_storage(const ShallowCopyEnv&, const OperatorNodeBase& opr,
                                               const VarNodeArray& inputs,
                                               const OprPlacementConfig& config) {
    // Called for its type check alone, and the result is dropped: this operator has nothing to
    // carry over besides its input.
    downcast<RequireInputDynamicStorage>(opr);
    engine_assert_expr("inputs.size() == 1", inputs.size() == 1);
    return RequireInputDynamicStorage::make(inputs[0], config)->owner_opr();
}

OperatorNodeBase* copy_shape_hint(const ShallowCopyEnv&, const OperatorNodeBase& opr_,
                                  const VarNodeArray& inputs, const OprPlacementConfig& config) {
    auto& opr = downcast<ShapeHint>(opr_);
    engine_assert_expr("inputs.size() == 1", inputs.size() == 1);
    // The hinted shape and its const flag exist only in the source operator, so both are handed on
    // explicitly.
    return ShapeHint::make(inputs[0], opr.shape(), opr.is_const(), config)->owner_opr();
}

}  // namespace

void register_steps_5_6() {
    add_typed(AddUpdate::typeinfo(), 0xf11aa711766d98e8ULL, 0xc5f9b31e81485f85ULL,
              dump_add_update, load_add_update);
    // Repeats the persist id given to add_typed above. The two literals are separate, so they have
    // to be changed together.
    register_shallow_copy(AddUpdate::typeinfo(), 0xf11aa711766d98e8ULL, copy_add_update);
}

// Both types get a dump and a load but no shallow copy here.
void register_steps_103_104() {
    add_typed(NnlibOperator::typeinfo(), 0x2c01491139ff113eULL, 0x0bf3f9998f804c14ULL, dump_nnlib,
              load_nnlib);
    add_typed(NnlibEmptyConst::typeinfo(), 0x8ae33c917f30787aULL, 0x740c420c496155cdULL,
              dump_nnlib_empty_const, load_nnlib_empty_const);
}

// Four of these five types also register a copy function; SharedDeviceTensorWithFormat has only
// its dump and load. Where there is a copy, its id repeats the first id of the add_typed call
// before it.
void register_steps_148_156() {
    add_typed(HostToDeviceCopy::typeinfo(), 0x21d09889fd709229ULL, 0x9f9db55d661d5f11ULL,
              dump_h2d, load_h2d);
    register_shallow_copy(HostToDeviceCopy::typeinfo(), 0x21d09889fd709229ULL, copy_h2d);
    add_typed(SharedDeviceTensor::typeinfo(), 0x4bb6b1881c563cf2ULL, 0x546f1693eb92309fULL,
              dump_shared, load_shared);
    register_shallow_copy(SharedDeviceTensor::typeinfo(), 0x4bb6b1881c563cf2ULL, copy_shared);
    add_typed(SharedDeviceTensorWithFormat::typeinfo(), 0x87c714eb24feeedcULL,
              0xf3995e9f9fc2de09ULL, dump_shared_with_format, load_shared_with_format);
    add_typed(VolatileSharedDeviceTensor::typeinfo(), 0x6752bcb3d59fa18fULL,
              0x782afebef856a1b8ULL, dump_volatile, load_volatile);
    register_shallow_copy(VolatileSharedDeviceTensor::typeinfo(), 0x6752bcb3d59fa18fULL,
                          copy_volatile);
    add_typed(ImmutableTensor::typeinfo(), 0x60d52856bbd5a2b1ULL, 0x71fef6bc913ac154ULL,
              dump_immutable, load_immutable);
    register_shallow_copy(ImmutableTensor::typeinfo(), 0x60d52856bbd5a2b1ULL, copy_immutable);
}

// The two holders differ in their records: the second stores a format after each tensor, so a
// record of one cannot be read by the loader of the other.
void register_steps_158_159() {
    add_typed(MultipleDeviceTensorHolder::typeinfo(), 0x13267eddd4493d87ULL,
              0x55614b5b9d6423aeULL, dump_multiple, load_multiple);
    add_typed(MultipleDeviceTensorWithFormatHolder::typeinfo(), 0xbe4b82d4436017aeULL,
              0x00d80125618f5ca1ULL, dump_multiple_with_format, load_multiple_with_format);
}

// No add_typed call here: these types get a copy function and neither a dump nor a load, so only a
// persist id is given.
void register_steps_194_195() {
    register_shallow_copy(ParamPackSplit::typeinfo(), 0x72d3d4bbef243269ULL,
                          copy_param_pack_split);
    register_shallow_copy(ParamPackConcat::typeinfo(), 0x466ab7adfa744135ULL,
                          copy_param_pack_concat);
}

// Copy functions only, as for the parameter pack types above.
void register_steps_201_202() {
    register_shallow_copy(CallbackInjector::typeinfo(), 0x0730676d10738e25ULL,
                          copy_callback_injector);
    register_shallow_copy(RequireInputDynamicStorage::typeinfo(), 0xfcc5c82d1020915aULL,
                          copy_require_dynamic_storage);
}

void register_step_204() {
    register_shallow_copy(ShapeHint::typeinfo(), 0xc75e6ff386fe460dULL, copy_shape_hint);
}

}  // namespace serialization
}  // namespace engine
