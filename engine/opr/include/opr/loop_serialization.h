#pragma once
// What the loop family needs of model serialization, as an interface the
// model reader and writer implement: the operator dump and load contexts
// (raw and length-prefixed bytes, the options and their user-data store,
// and the nested dump and load of a body graph), the registry records of
// the loop family, and the shallow copy of ordinary body operators.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/utils/user_data_slots.h"
#include "graph/graph.h"
#include "opr/loop.h"

namespace engine {
namespace opr {

class LoopDescImpl;

// The options of a graph dump that a loop reads, copies and passes on to the
// dump of its body; rest carries the writer's other options unchanged.
struct LoopDumpOptions {
    int var_name_level = 0;
    std::shared_ptr<UserDataSlots> user_data_store;
    std::shared_ptr<const void> rest;
};

// The options of a graph load: the graph being filled and the user data.
struct LoopLoadConfig {
    ComputingGraph* target_graph = nullptr;
    std::shared_ptr<UserDataSlots> user_data_store;
    std::shared_ptr<const void> rest;
};

class LoopDumpContext {
public:
    virtual ~LoopDumpContext() = default;
    virtual int format() const = 0;
    virtual bool param_tag_enabled() const = 0;
    virtual LoopDumpOptions& config() = 0;
    virtual void write(const void* data, size_t size) = 0;
    // u32 little-endian length, then the bytes.
    virtual void write_sized_buffer(const std::string& bytes) = 0;
    // A complete model file (format 0) of vars, written by a second dumper
    // into a byte vector with the given options.
    virtual std::string dump_nested(const VarNodeArray& vars, const LoopDumpOptions& options) = 0;
};

// The result of a nested load: the output vars by their id in the file.
struct LoopNestedLoadResult {
    std::unordered_map<size_t, VarNode*> output_var_map_id;
    std::shared_ptr<void> keep;
};

class LoopLoadContext {
public:
    virtual ~LoopLoadContext() = default;
    virtual int format() const = 0;
    virtual bool param_tag_enabled() const = 0;
    virtual LoopLoadConfig& config() = 0;
    // Exactly size bytes, else the load fails.
    virtual void read(void* dest, size_t size) = 0;
    virtual std::string read_sized_buffer() = 0;
    virtual std::shared_ptr<std::string> read_sized_shared_buffer() = 0;
    // Loads a complete model from bytes (a new loader over a memory file)
    // into config.target_graph.
    virtual LoopNestedLoadResult load_nested(std::shared_ptr<std::string> bytes,
                                             const LoopLoadConfig& config) = 0;
};

// The user-data entry of one Loop being dumped: its inputs by index.
struct LoopDumpUserData {
    std::unordered_map<VarNode*, size_t> input2idx;
};
// The user-data entry of one Loop being loaded.
struct LoopLoadUserData {
    VarNodeArray inputs;
    LoopDescImpl* desc = nullptr;
};

/* ---------------- registry records ---------------- */

using LoopOprDumper = void (*)(LoopDumpContext& ctx, const OperatorNodeBase& opr);
using LoopOprLoader = OperatorNodeBase* (*)(LoopLoadContext& ctx, const VarNodeArray& inputs,
                                            const OprPlacementConfig& config);
using LoopOprShallowCopy = OperatorNodeBase* (*)(const OperatorNodeBase& opr,
                                                 const VarNodeArray& inputs,
                                                 const OprPlacementConfig& config);

struct LoopOprRecord {
    const TypeInfo* type = nullptr;
    uint64_t persist_type_id = 0;
    uint64_t unversioned_type_id = 0;
    LoopOprDumper dumper = nullptr;
    LoopOprLoader loader = nullptr;
    // null: the registry's default copy
    LoopOprShallowCopy shallow_copy = nullptr;
};

// The operator registry as the loop family fills it.
class LoopRegistrySink {
public:
    virtual ~LoopRegistrySink() = default;
    // The record of a type, or null.
    virtual LoopOprRecord* find(const TypeInfo* type) = 0;
    virtual void add(const LoopOprRecord& record) = 0;
};

// The Loop, InputMaker and CounterProvider records.
void register_loop_serialization(LoopRegistrySink& registry);
// The shallow copies of the gradient-side operators.
void register_loop_shallow_copy(LoopRegistrySink& registry);

namespace loop_type_id {
constexpr uint64_t kLoop = 0x98a77d2bb67b03f5ULL;
constexpr uint64_t kLoopUnversioned = 0x352daf1cac965740ULL;
constexpr uint64_t kInputMaker = 0xb55f93f9c137c06bULL;
constexpr uint64_t kInputMakerUnversioned = 0x570b7624b4bf9247ULL;
constexpr uint64_t kCounterProvider = 0xb9725168b5b479bdULL;
constexpr uint64_t kCounterProviderUnversioned = 0xb41ec1dc2a0edd58ULL;
constexpr uint64_t kLoopGrad = 0x8c9411c498675bddULL;
constexpr uint64_t kAssignorGrad = 0x9bde336da8953f36ULL;
constexpr uint64_t kDevTensorUpdate = 0x6b880a06eba5f6feULL;
}  // namespace loop_type_id

void dump_input_maker(LoopDumpContext& ctx, const OperatorNodeBase& opr);
OperatorNodeBase* load_input_maker(LoopLoadContext& ctx, const VarNodeArray& inputs,
                                   const OprPlacementConfig& config);
void dump_counter_provider(LoopDumpContext& ctx, const OperatorNodeBase& opr);
OperatorNodeBase* load_counter_provider(LoopLoadContext& ctx, const VarNodeArray& inputs,
                                        const OprPlacementConfig& config);

/* ---------------- shallow copy of body operators ---------------- */

// The general operator copy (the serialization library's): a new operator
// like opr on inputs, with config, in graph (the graph of the inputs, or
// graph itself for an operator without inputs).
using BodyOprShallowCopy = OperatorNodeBase* (*)(const OperatorNodeBase& opr,
                                                 const VarNodeArray& inputs,
                                                 const OprPlacementConfig& config,
                                                 ComputingGraph& graph);
// Installed once by the serialization library; null: "not built".
void set_body_opr_shallow_copy(BodyOprShallowCopy copy);
OperatorNodeBase* shallow_copy_body_opr(const OperatorNodeBase& opr, const VarNodeArray& inputs,
                                        const OprPlacementConfig& config, ComputingGraph& graph);

}  // namespace opr
}  // namespace engine
