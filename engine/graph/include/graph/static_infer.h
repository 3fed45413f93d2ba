#pragma once
// Static shape and value inference. Operators register, while they are
// inserted, one shape descriptor and optionally one value descriptor per
// output; the graph's manager turns them into a network of traits, types
// every trait by what it ultimately depends on, computes lazily, caches and
// invalidates downstream of a change.
//
// Locking: the four inference queries, the updater and sync_from_var hold
// the manager's mutex (shared by a graph and its sub-graphs, so that the
// sub-graph bridge can cross between them without a lock-order cycle).
// Registration and get_infer_type take no lock: they run on the thread that
// builds the graph.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "dnn/tensor.h"
#include "engine/tensor.h"
#include "engine/utils/maybe.h"
#include "engine/utils/object_pool.h"
#include "graph/var_node.h"

namespace engine {

class ComputingGraph;
class OperatorNodeBase;

namespace static_infer {

enum class InferType : uint8_t {
    NO_DESC = 1,
    CONST = 2,
    RUNTIME_STATIC = 4,
    MISSING_INP = 8,
};
inline bool is_static_infer_type(InferType t) {
    return static_cast<uint8_t>(t) &
           (static_cast<uint8_t>(InferType::CONST) | static_cast<uint8_t>(InferType::RUNTIME_STATIC));
}

enum class SourceType : uint32_t { DEP = 0, CONSTANT_SRC = 1, MUTABLE_SRC = 2 };
enum class DepType : uint32_t { SHAPE = 0, VALUE = 1 };
enum class TagHandlerType : uint32_t { SHAPE = 0, VALUE = 1 };
enum class InferResult : uint32_t { SAME = 0, MODIFIED = 1, FAILED = 2 };

struct InferDep {
    VarNode* dest;
    DepType type;
};
using DepVal = std::vector<InferDep>;

class InferInputElem {
public:
    InferInputElem(const dnn::TensorShape* shape, const DeviceTensor* value)
            : m_shape(shape), m_value(value) {}
    // The shape of a SHAPE dependency ("shape not available" otherwise).
    const dnn::TensorShape& shape() const;
    // The value of a VALUE dependency ("value not available" otherwise).
    const DeviceTensor& value() const;
    bool has_shape() const { return m_shape; }
    bool has_value() const { return m_value; }

private:
    const dnn::TensorShape* m_shape;
    const DeviceTensor* m_value;
};

struct InferInput {
    uint64_t run_id = 0;
    std::vector<InferInputElem> val;
};

using ShapeInferFunc = std::function<bool(dnn::TensorShape& dest, const InferInput& inp)>;
// dest lives on the default CPU comp node and has the var's dtype.
using ValueInferFunc = std::function<bool(DeviceTensor& dest, const InferInput& inp)>;

struct ShapeInferDesc {
    SourceType src_type;
    DepVal deps;
    ShapeInferFunc infer_func;

    // The shape of src (or the shape of src's value when only that is given).
    static ShapeInferDesc make_identity(VarNode* src);
    static ShapeInferDesc make_const(const dnn::TensorShape& shp);
};

struct ValueInferDesc {
    SourceType src_type;
    DepVal deps;
    ValueInferFunc infer_func;

    static ValueInferDesc make_identity(VarNode* src);
};

// Shared callbacks of operators.
bool infer_shape_of_dep0(dnn::TensorShape& dest, const InferInput& inp);
bool infer_value_of_dep0(DeviceTensor& dest, const InferInput& inp);

struct InferTypePair {
    InferType shape;
    InferType value;
};

class TagTraitBase;
class SubgraphInferBridge;

class InferManager {
public:
    explicit InferManager(ComputingGraph* owner);
    InferManager(const InferManager&) = delete;
    InferManager& operator=(const InferManager&) = delete;
    virtual ~InferManager();

    virtual void register_shape_infer(VarNode* dest, const ShapeInferDesc& desc);
    virtual void register_value_infer(VarNode* dest, const ValueInferDesc& desc);
    virtual InferTypePair get_infer_type(VarNode* var);
    virtual dnn::TensorShape infer_shape(VarNode* var);
    virtual Maybe<dnn::TensorShape> infer_shape_fallible(VarNode* var);
    virtual const DeviceTensor& infer_value(VarNode* var);
    virtual const DeviceTensor* infer_value_fallible(VarNode* var);
    virtual DepVal get_rt_static_source_deps(const InferDep& dep);

    ComputingGraph* owner_graph() const { return m_owner_graph; }

    OperatorNodeBase* register_allowed_opr() const { return m_register_allowed_opr; }
    // Returns the previous operator.
    OperatorNodeBase* set_register_allowed_opr(OperatorNodeBase* opr) {
        auto prev = m_register_allowed_opr;
        m_register_allowed_opr = opr;
        return prev;
    }

    // Drops a var's traits (the operator turned out to be a duplicate).
    void release_var_traits(VarNode* var);

    // Run time: a var without descriptor takes its shape or value from the
    // executed var.
    void sync_from_var(VarNode* var, TagHandlerType type);

    // The traits of the missing inputs of a NO_DESC or MISSING_INP trait.
    std::vector<TagTraitBase*> get_missing_inp(TagTraitBase* trait);

    // The bridge between this graph (the parent) and sub; made on first use.
    SubgraphInferBridge& subgraph_bridge(ComputingGraph* sub);
    // Called by a sub-graph that clears before its parent: its traits stop
    // receiving invalidations from this graph.
    void detach_subgraph(ComputingGraph* sub);
    // A bridged trait of sub that is being destroyed leaves the receivers of
    // this graph's traits.
    void forget_subgraph_trait(ComputingGraph* sub, TagTraitBase* trait);

    // Internal interface of the traits, the updater and the bridge.
    static TagTraitBase* shape_trait(VarNode* var) { return var->m_shape_trait; }
    static TagTraitBase* value_trait(VarNode* var) { return var->m_value_trait; }
    static TagTraitBase* trait_of(const InferDep& dep);
    TagTraitBase* get_or_create_trait(VarNode* var, DepType type);
    std::recursive_mutex& mutex() { return *m_mtx; }
    void share_mutex_with(InferManager& parent) { m_mtx = parent.m_mtx; }
    // Infers one trait and raises with the texts of infer_shape on failure.
    const void* infer_trait_checked(TagTraitBase* trait, bool recomp);
    // Like register_*_infer, but the caller fills extra deps afterwards.
    TagTraitBase* register_shape_trait(VarNode* dest, const ShapeInferDesc& desc);
    TagTraitBase* register_value_trait(VarNode* dest, const ValueInferDesc& desc);

private:
    void check_register(VarNode* dest, const DepVal& deps);
    [[noreturn]] void raise_infer_failure(VarNode* var, TagTraitBase* failed);
    void destroy_trait(TagTraitBase* trait);

    ComputingGraph* const m_owner_graph;
    std::shared_ptr<std::recursive_mutex> m_mtx;
    OperatorNodeBase* m_register_allowed_opr = nullptr;
    ObjectPool m_const_shape_pool, m_shape_pool, m_value_pool;
    std::vector<std::unique_ptr<SubgraphInferBridge>> m_bridges;
};

// Run-time inference of one compiled sequence.
class InferUpdater {
public:
    // needed: the shape and value traits the sequence reads.
    InferUpdater(ComputingGraph* graph, const DepVal& needed);

    // Before every execution; true when a shape changed.
    bool update();

    const DepVal& rt_static_sources() const { return m_rt_static_sources; }
    const std::vector<VarNode*>& shape_sync_vars() const { return m_shape_sync; }
    const std::vector<VarNode*>& value_sync_vars() const { return m_value_sync; }
    // After an operator's kernels: sync every output that has no descriptor.
    void sync_outputs(OperatorNodeBase* opr);

private:
    struct Entry {
        TagTraitBase* trait;
        uint64_t version_seen;
    };
    // Returns (changed, shape changed).
    std::pair<bool, bool> update_entry(Entry& entry, bool recomp);

    ComputingGraph* const m_owner_graph;
    InferManager& m_mgr;
    std::vector<Entry> m_const, m_source, m_dependent;
    bool m_first_run = true;
    std::vector<VarNode*> m_shape_sync, m_value_sync;
    DepVal m_rt_static_sources;
};

// Registers descriptors across a graph and its parent graph.
class SubgraphInferBridge {
public:
    SubgraphInferBridge(ComputingGraph* par, ComputingGraph* sub);
    virtual ~SubgraphInferBridge();

    // A sub-graph var whose dependencies lie in the parent graph.
    virtual void register_shape_infer_sub(VarNode* dest, const ShapeInferDesc& desc);
    virtual void register_value_infer_sub(VarNode* dest, const ValueInferDesc& desc);
    // A parent var whose dependencies may lie in the sub-graph; false when
    // some sub-graph trait is not static.
    virtual bool register_shape_infer_par(VarNode* dest, const ShapeInferDesc& desc);
    virtual bool register_value_infer_par(VarNode* dest, const ValueInferDesc& desc);

    ComputingGraph* par_graph() const { return m_par_graph; }
    ComputingGraph* sub_graph() const { return m_sub_graph; }
    // Removes the sub-graph traits from the receivers of parent traits.
    void detach();
    void forget(TagTraitBase* trait);

private:
    struct SubTraitInfo {
        bool all_static;
        std::vector<TagTraitBase*> par_traits;
    };
    template <class Desc>
    void register_sub(VarNode* dest, const Desc& desc, DepType type);
    template <class Desc>
    bool register_par(VarNode* dest, const Desc& desc, DepType type);
    // Parent traits a sub-graph trait derives from; false when not static.
    bool collect_par_traits(TagTraitBase* trait, std::vector<TagTraitBase*>& out);
    // Infers every dependency and builds the operator's input.
    static bool collect_input(const DepVal& deps, InferInput& inp);

    ComputingGraph* const m_par_graph;
    ComputingGraph* const m_sub_graph;
    std::unordered_map<TagTraitBase*, SubTraitInfo> m_sub_traits;
    // cleared when the pair is parted; the registered functions check it
    // before they read vars of the other graph
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Shape rule of operators whose outputs take their shape from the inputs.
class OutputLayoutFromInputMixin {
public:
    // Once, before registration: 0 < nr <= number of outputs.
    void set_managed_output_count(OperatorNodeBase& opr, size_t nr);

protected:
    // Registers one DEP shape descriptor per managed output.
    void register_output_shape_infer(OperatorNodeBase& opr);
    // All input shapes equal; every output gets input 0's.
    virtual void get_output_var_shape(const std::vector<dnn::TensorShape>& inp_shape,
                                      std::vector<dnn::TensorShape>& out_shape);
    virtual ~OutputLayoutFromInputMixin() = default;

private:
    size_t m_nr_managed_outputs = 0;
    uint64_t m_cached_run_id = 0;
    bool m_cache_valid = false;
    std::vector<dnn::TensorShape> m_inp_shp, m_out_shp;
};

}  // namespace static_infer
}  // namespace engine
