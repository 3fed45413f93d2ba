// Serializers of the operators that bring data into graphs or hold tensors,
// AddUpdate, the Nnlib operators, the indexing family and the
// shallow-copy-only types.
#include <cstring>

#include "engine/error.h"
#include "opr/io.h"
#include "serialization/opr_context.h"
#include "registration.h"
#include "serialization/opr_registry.h"

namespace engine {
namespace serialization {

namespace {

using namespace opr;

// The stored TAG of HostToDeviceCopy's record.
constexpr uint32_t kH2DParamTag = 4;

void check_no_input(const VarNodeArray& inputs) {
    engine_assert(inputs.empty());
}

// The plain host copy every holder writes; the copy is awaited.
HostTensor host_copy(const DeviceTensor& dev) {
    HostTensor host;
    host.copy_from(dev);
    dev.comp_node().sync();
    return host;
}

void dump_h2d(OprDumpContext& ctx, OperatorNodeBase& opr_) {
    auto& opr = opr_.cast_final_safe<HostToDeviceCopy>();
    const HostToDeviceCopy::Param& param = opr.param();
    ctx.write_param<HostToDeviceCopy::Param, kH2DParamTag>(param);
    ctx.dump_tensor(opr.name(), *opr.host_data(),
                    param.default_value_dumped ? TensorDumpMethod::INPUT_WITH_VALUE
                                               : TensorDumpMethod::INPUT_NO_VALUE);
}

OperatorNodeBase* load_h2d(OprLoadContext& ctx, const VarNodeArray& inputs,
                           const OprPlacementConfig& config) {
    check_no_input(inputs);
    auto param = ctx.read_param<HostToDeviceCopy::Param, kH2DParamTag>();
    auto tensor = ctx.load_tensor();
    return HostToDeviceCopy::make(ctx.graph(), tensor, param, config)->owner_opr();
}

void dump_shared(OprDumpContext& ctx, OperatorNodeBase& opr_) {
    auto& opr = opr_.cast_final_safe<SharedDeviceTensor>();
    ctx.dump_tensor(opr.name(), host_copy(*opr.dev_data()), TensorDumpMethod::VALUE_SHARED);
}

OperatorNodeBase* load_shared(OprLoadContext& ctx, const VarNodeArray& inputs,
                              const OprPlacementConfig& config) {
    check_no_input(inputs);
    auto dev = ctx.load_shared_tensor();
    return SharedDeviceTensor::make(ctx.graph(), dev, false, config)->owner_opr();
}

void dump_immutable(OprDumpContext& ctx, OperatorNodeBase& opr_) {
    auto& opr = opr_.cast_final_safe<ImmutableTensor>();
    ctx.dump_tensor({}, host_copy(opr.value().dev()), TensorDumpMethod::ANONYMOUS_VALUE);
}

OperatorNodeBase* load_immutable(OprLoadContext& ctx, const VarNodeArray& inputs,
                                 const OprPlacementConfig& config) {
    check_no_input(inputs);
    auto host = ctx.load_tensor();
    // a record without value would have the constant read memory it never
    // got, sized by the record's shape
    if (host->storage().size() < host->layout().span().dist_byte())
        engine_throw("ImmutableTensor in model file has no value");
    return ImmutableTensor::make(ctx.graph(), *host, config)->owner_opr();
}

void dump_multiple(OprDumpContext& ctx, OperatorNodeBase& opr_) {
    auto& opr = opr_.cast_final_safe<MultipleDeviceTensorHolder>();
    uint32_t nr = static_cast<uint32_t>(opr.values().size());
    ctx.write_sized_buffer(&nr, sizeof(nr));
    for (size_t i = 0; i < opr.values().size(); ++i)
        ctx.dump_tensor(opr.output(i)->cname(), host_copy(*opr.values()[i]),
                        TensorDumpMethod::VALUE_SHARED);
}

OperatorNodeBase* load_multiple(OprLoadContext& ctx, const VarNodeArray& inputs,
                                const OprPlacementConfig& config) {
    check_no_input(inputs);
    std::string t = ctx.read_sized_buffer();
    uint32_t nr;
    engine_assert(t.size() == sizeof(nr));
    std::memcpy(&nr, t.data(), sizeof(nr));
    // no output would own the operator
    if (!nr)
        engine_throw("MultipleDeviceTensorHolder in model file holds no tensor");
    MultipleDeviceTensorHolder::ValueArray values;
    // grown per record read: the count comes from the file
    for (uint32_t i = 0; i < nr; ++i)
        values.push_back(ctx.load_shared_tensor());
    return MultipleDeviceTensorHolder::make(ctx.graph(), std::move(values), config)
            .at(0)
            ->owner_opr();
}

}  // namespace

void register_steps_5_6() {}

void register_steps_103_104() {}

void register_steps_129_143() {}

void register_steps_148_156() {
    add_typed(HostToDeviceCopy::typeinfo(), 0x21d09889fd709229ULL, 0x9f9db55d661d5f11ULL,
              dump_h2d, load_h2d);
    add_typed(SharedDeviceTensor::typeinfo(), 0x4bb6b1881c563cf2ULL, 0x546f1693eb92309fULL,
              dump_shared, load_shared);
    add_typed(ImmutableTensor::typeinfo(), 0x60d52856bbd5a2b1ULL, 0x71fef6bc913ac154ULL,
              dump_immutable, load_immutable);
}

void register_steps_158_159() {
    add_typed(MultipleDeviceTensorHolder::typeinfo(), 0x13267eddd4493d87ULL,
              0x55614b5b9d6423aeULL, dump_multiple, load_multiple);
}

void register_steps_194_195() {}

void register_steps_201_202() {}

void register_step_204() {}

}  // namespace serialization
}  // namespace engine
