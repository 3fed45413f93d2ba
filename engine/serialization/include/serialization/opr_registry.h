#pragma once
// The process-wide table of operator types that model graph files can hold,
// keyed by persistent type id and by operator class.
#include <cstdint>
#include <functional>
#include <string>

#include "dnn/dtype.h"
#include "graph/operator_node.h"
#include "graph/var_node.h"

namespace engine {
namespace serialization {

class OprLoadContext;
class OprDumpContext;
class ShallowCopyEnv;

struct OprRegistry {
    using Dumper = std::function<void(OprDumpContext& ctx, OperatorNodeBase& opr)>;
    using Loader = std::function<OperatorNodeBase*(OprLoadContext& ctx, const VarNodeArray& inputs,
                                                   const OprPlacementConfig& config)>;
    using ShallowCopy = std::function<OperatorNodeBase*(
            const ShallowCopyEnv& env, const OperatorNodeBase& opr, const VarNodeArray& inputs,
            const OprPlacementConfig& config)>;

    const TypeInfo* type = nullptr;
    uint64_t persist_type_id = 0;
    std::string name;
    Dumper dumper;
    Loader loader;
    ShallowCopy shallow_copy;
    uint64_t unversioned_type_id = 0;
    // The class the loader builds when it is not type (a compatibility type
    // that no operator has); the graph loader accepts either.
    const TypeInfo* loaded_type = nullptr;

    static void add(const OprRegistry& record);
    // Null when none; the dynamic registry's id gives the dynamic record.
    static const OprRegistry* find_by_id(uint64_t persist_id);
    static const OprRegistry* find_by_type(const TypeInfo* type);
};

constexpr uint64_t kDynamicRegistryId = 0x1844D7E32FC15038ULL;

// The record of operators whose loaders come from LoadConfig::opr_loader_maker.
const OprRegistry* dynamic_registry();
OperatorNodeBase* load_dynamic_opr(OprLoadContext& ctx, const VarNodeArray& inputs,
                                   const OprPlacementConfig& config);

// The default shallow copy of typed records: the type's dumper writes into
// memory and its loader reads the bytes back (shallow_copy.cpp).
OperatorNodeBase* copy_via_memory(const ShallowCopyEnv& env, const OperatorNodeBase& opr,
                                  const VarNodeArray& inputs, const OprPlacementConfig& config);

// Dtype inside parameters: i32 enum, then the quantisation parameter.
using RawWriter = std::function<void(const void* data, size_t n)>;
using RawReader = std::function<void(void* data, size_t n)>;
void serialize_dtype(dnn::DType dtype, const RawWriter& write);
dnn::DType deserialize_dtype(const RawReader& read);

// NMSKeep's record, registered before the dynamic record.
void register_nms_keep_serialization();

// The serializers of the operator types, in their fixed order.
void register_opr_serialization();

// The registry's one initialisation point (after init_engine): NMSKeep, the dynamic
// registry, the main sequence, then the optimizer's shallow copy slot.
// Idempotent and thread-safe.
void init_serialization();

}  // namespace serialization
}  // namespace engine
