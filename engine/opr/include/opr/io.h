/*
 * Feeds tensors into a computing graph, mostly through operators without inputs. Sources share one
 * inference path: the base asks the subclass for its source type, the layout it holds and, where
 * there is one, a static value. Holders also offer the device tensor they keep as the memory of
 * their output, while host input goes through a device view kept by its operator. Shared tensors
 * are owned through shared pointers and constants are used by reference, so the owner of a
 * constant must outlive its operator. For replayed functions, the recording hooks hand over what
 * has to stay alive.
 */
#pragma once
// Where data enters a graph: host input, shared device tensors, constants,
// copies and holders of several device tensors.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/dtype_value.h"
#include "engine/tensor.h"
#include "opr/internal/scaffold.h"

namespace engine {
namespace opr {

// Whether graph is being loaded by a model loader told that every source
// shape is constant. The loader plugs the answer in; unset: never.
using ConstShapeLoadQuery = bool (*)(ComputingGraph& graph);
// The hook is a plain function pointer and carries no state of its own, so an implementation must
// find its answer from the graph argument or from data it keeps elsewhere.
void set_const_shape_load_query(ConstShapeLoadQuery query);

// Source of a graph: no inputs, one output with static inference.
class SourceOprBase : public SingleCNOperatorNodeBase {
protected:
    using SingleCNOperatorNodeBase::SingleCNOperatorNodeBase;
    void init_output_static_infer_desc() override;

    // Mutable is the default, so inference has to expect a different shape or value in a later
    // run. HostToDeviceCopy and VolatileSharedDeviceTensor keep it. An override that answers
    // CONSTANT_SRC promises that the held shape stays as it is.
    virtual static_infer::SourceType source_type() { return static_infer::SourceType::MUTABLE_SRC; }
    // The layout whose shape output 0 has.
    virtual const TensorLayout& held_layout() = 0;
    // Without dest: whether a static value exists; with dest: fill it.
    virtual bool fill_value(DeviceTensor* dest) = 0;
};

// A source whose output 0 is a device tensor held by the operator.
class DeviceTensorHolder : public SourceOprBase, public ExecDepRecorder {
public:
    virtual const DeviceTensor& held_tensor() = 0;
    void record_execute_deps(ExecDependencyArray& deps) override;
    // Built on record_execute_deps, so a dependency that a subclass records there is kept here
    // too. Only the objects travel this way; checks that must run before a replay are reached
    // through collect_replay_deps.
    void keep_alive_for_replay(std::vector<std::shared_ptr<void>>& out) override {
        keep_deps_alive(*this, out);
    }

    // The var's memory plan is the tensor itself (static phase only).
    static void plan_fixed_output(const DeviceTensor& tensor, OperatorNodeBase& opr, bool dynamic,
                                  size_t idx = 0);
    // Records "value changed in DeviceTensorHolder" for the graph when the
    // var no longer sits on the tensor.
    static void check_value_unchanged(const DeviceTensor& tensor, VarNode* var);

protected:
    using SourceOprBase::SourceOprBase;
    // Takes the dtype as an argument instead of asking held_tensor(), which makes it usable from a
    // constructor, where a virtual call does not reach a more derived class.
    void add_holder_output(dnn::DType dtype);
    void assign_output_formats() override;
    void plan_output_memory(bool dynamic) override;
    void scn_do_execute() override;
};

// Also the stored parameter record of HostToDeviceCopy.
struct HostToDeviceCopyParam {
    // All three flags default to 1, so a make call without a param gets every one of them switched
    // on. They are bytes rather than bools to fix the width of the stored record.
    uint8_t value_infer_enabled = 1;
    uint8_t default_value_dumped = 1;
    uint8_t host_memory_forwarding = 1;
};
// One-byte fields leave no padding. A fourth flag or a wider type would change the size of the
// record and stop the build here.
static_assert(sizeof(HostToDeviceCopyParam) == 3, "stored as three bytes");

class HostToDeviceCopy final : public SourceOprBase, public ExecDepRecorder {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = HostToDeviceCopyParam;

    HostToDeviceCopy(ComputingGraph& graph, std::shared_ptr<HostTensor> host, const Param& param,
                     const OprPlacementConfig& config);
    static VarNode* make(ComputingGraph& graph, std::shared_ptr<HostTensor> host,
                         const Param& param = {},
                         const OprPlacementConfig& config = OprPlacementConfig());

    const Param& param() const { return m_param; }
    // The tensor is shared with whoever passed it in, not copied at construction, so its owner can
    // refill it between runs.
    const std::shared_ptr<HostTensor>& host_data() const { return m_host_data; }
    bool fwd_host_mem() const { return m_fwd_host_mem; }

    void record_execute_deps(ExecDependencyArray& deps) override;
    void keep_alive_for_replay(std::vector<std::shared_ptr<void>>& out) override {
        keep_deps_alive(*this, out);
    }

private:
    // Deliberately empty: the comp node of the output is not derived in this hook and has to be
    // set elsewhere.
    void assign_output_comp_nodes() override {}
    void plan_output_memory(bool dynamic) override;
    void build_node_prop(NodeProp& prop) override;
    // Read from the host tensor at each call, so after the owner resizes it from {2, 3} to {4, 3}
    // the next call gives {4, 3}.
    const TensorLayout& held_layout() override { return m_host_data->layout(); }
    bool fill_value(DeviceTensor* dest) override;
    void scn_do_execute() override;
    const DeviceTensor& get_dev_view();

    // Separate from param().host_memory_forwarding: it starts false although that flag defaults to
    // 1. Ask fwd_host_mem(), not the param, whether forwarding is in effect.
    bool m_fwd_host_mem = false;
    Param m_param;
    // kept after recording too: this system also runs the operators of a
    // function that records its dependencies
    std::shared_ptr<HostTensor> m_host_data;
    bool m_host_copy_needed = false;
    DeviceTensor m_dev_proxy, m_dev_copy;
};

class SharedDeviceTensorBase : public DeviceTensorHolder {
public:
    const DeviceTensor& held_tensor() override { return *m_dev_data; }
    const std::shared_ptr<DeviceTensor>& dev_data() const { return m_dev_data; }
    bool const_value() const { return m_const_value; }

protected:
    SharedDeviceTensorBase(ComputingGraph& graph, std::shared_ptr<DeviceTensor> dev_data,
                           bool const_value, const OprPlacementConfig& config);

private:
    void assign_output_comp_nodes() override;
    const TensorLayout& held_layout() override { return m_dev_data->layout(); }
    // No static value exists, whatever const_value says. For a tensor of shape {2, 3} inference
    // can learn the shape, but not the six elements.
    bool fill_value(DeviceTensor*) override { return false; }

    std::shared_ptr<DeviceTensor> m_dev_data;
    bool m_const_value;
};

class SharedDeviceTensor final : public SharedDeviceTensorBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    SharedDeviceTensor(ComputingGraph& graph, std::shared_ptr<DeviceTensor> dev_data,
                       bool const_value, const OprPlacementConfig& config)
            : SharedDeviceTensorBase(graph, std::move(dev_data), const_value, config) {}
    static VarNode* make(ComputingGraph& graph, std::shared_ptr<DeviceTensor> dev_data,
                         bool const_value = false,
                         const OprPlacementConfig& config = OprPlacementConfig());

private:
    // Constant even when const_value is false. Since fill_value offers no value, this answer
    // concerns the shape alone: the contents may be updated in place, but the shape must not
    // change.
    static_infer::SourceType source_type() override {
        return static_infer::SourceType::CONSTANT_SRC;
    }
};

// Keeps the mutable source type and passes false for const_value, so neither shape nor contents
// are promised to last. The pointer itself is fixed, but the DeviceTensor behind it may be given
// another shape or storage between runs.
class VolatileSharedDeviceTensor final : public SharedDeviceTensorBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    VolatileSharedDeviceTensor(ComputingGraph& graph, std::shared_ptr<DeviceTensor> dev_data,
                               const OprPlacementConfig& config)
            : SharedDeviceTensorBase(graph, std::move(dev_data), false, config) {}
    static VarNode* make(ComputingGraph& graph, std::shared_ptr<DeviceTensor> dev_data,
                         const OprPlacementConfig& config = OprPlacementConfig());

private:
    void build_node_prop(NodeProp& prop) override;
};

class SharedDeviceTensorWithFormat final : public SharedDeviceTensorBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    SharedDeviceTensorWithFormat(ComputingGraph& graph, std::shared_ptr<DeviceTensor> dev_data,
                                 bool const_value, const OprPlacementConfig& config)
            : SharedDeviceTensorBase(graph, std::move(dev_data), const_value, config) {}
    static VarNode* make(ComputingGraph& graph, std::shared_ptr<DeviceTensor> dev_data,
                         bool const_value = false,
                         const OprPlacementConfig& config = OprPlacementConfig());

private:
    static_infer::SourceType source_type() override {
        return static_infer::SourceType::CONSTANT_SRC;
    }
    // This hook is where the class departs from SharedDeviceTensor; source type and value
    // inference are the same.
    void assign_output_formats() override;
};

/* ---------------- constants ---------------- */

class ImmutableTensor final : public DeviceTensorHolder {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    // A constant's device copy; set up once, then read-only.
    class Value {
    public:
        // Copies host to cn and waits for the copy.
        void setup(CompNode cn, const HostTensor& host);
        // A default tensor has ndim 0, which serves as the "not set up" mark. A single number
        // therefore needs a shape such as {1}, with ndim 1, to count as initialized.
        bool initialized() const { return m_dev.shape().ndim; }
        const DeviceTensor& dev() const { return m_dev; }
        // The host copy, made on first use.
        const HostTensor& host_value();
        const std::string& summary() const { return m_summary; }

    private:
        // It does not cover m_dev, so setup() has to finish before the value is shared between
        // threads. The mutex also makes Value neither copyable nor movable, which is why its
        // owners keep it behind a pointer.
        std::mutex m_mtx;  // guards m_host
        DeviceTensor m_dev;
        HostTensor m_host;
        std::string m_summary;
    };

    // Stores only a reference to value and takes no ownership, so the object must be kept alive by
    // the cache or by m_value_refkeep.
    ImmutableTensor(ComputingGraph& graph, const Value& value, const OprPlacementConfig& config);

    static VarNode* make(ComputingGraph& graph, const HostTensor& val,
                         const OprPlacementConfig& config = OprPlacementConfig());
    // The config must name a comp node.
    static VarNode* make(ComputingGraph& graph, const DTypeScalar& val,
                         const OprPlacementConfig& config);
    // For a value of the cache, value_refkeep is null because the cache owns the object. Otherwise
    // it must own the very object that value refers to, or the reference in the operator would
    // dangle.
    static VarNode* make_from_host_value(ComputingGraph& graph, const Value& value,
                                         std::shared_ptr<Value> value_refkeep,
                                         const OprPlacementConfig& config);

    const Value& value() const { return m_value; }
    // Set when this operator owns its value object (not a cached one).
    const std::shared_ptr<Value>& value_refkeep() const { return m_value_refkeep; }
    // host_value() is not const, since its first call fills the host copy, while the operator
    // holds a const reference. The cast is well defined only if the Value object itself was not
    // created const.
    Value& mutable_value() { return const_cast<Value&>(m_value); }
    const DeviceTensor& held_tensor() override { return m_value.dev(); }

private:
    void assign_output_comp_nodes() override;
    static_infer::SourceType source_type() override {
        return static_infer::SourceType::CONSTANT_SRC;
    }
    const TensorLayout& held_layout() override { return m_value.dev().layout(); }
    bool fill_value(DeviceTensor* dest) override;

    const Value& m_value;
    std::shared_ptr<Value> m_value_refkeep;
};

// The per-comp-node cache of small constants (fewer than 29 elements).
class ConstValueCache {
public:
    // The limit is inclusive: a constant of 28 elements is cached, one of 29 is not.
    static constexpr size_t kMaxCachedElems = 28;
    explicit ConstValueCache(CompNode cn) : m_comp_node(cn) {}
    // The cache of cn, made on first use.
    static ConstValueCache& of(CompNode cn);

    // The returned reference stays owned by the cache. Entries hold their values by unique_ptr, so
    // a rehash of the table does not move them and earlier references remain valid.
    ImmutableTensor::Value& get(const HostTensor& tensor);
    ImmutableTensor::Value& get(const DTypeScalar& scalar);

private:
    // Different constants may share a hash, hence the multimap, and a match must be confirmed on
    // layout and bytes. Bytes alone are not enough: the same six elements can be a {2, 3} or a {3,
    // 2} tensor.
    struct TensorEntry {
        uint64_t hash;
        dnn::TensorLayout layout;
        std::vector<uint8_t> bytes;
        std::unique_ptr<ImmutableTensor::Value> value;
    };
    // Scalars have their own table and keep the DTypeScalar for comparison, so a lookup does not
    // need a host tensor.
    struct ScalarEntry {
        DTypeScalar scalar;
        std::unique_ptr<ImmutableTensor::Value> value;
    };

    CompNode m_comp_node;
    std::mutex m_mtx;  // guards both tables
    std::unordered_multimap<uint64_t, TensorEntry> m_tensors;
    std::unordered_multimap<uint64_t, ScalarEntry> m_scalars;
};

/* ---------------- copy and holders ---------------- */

class Copy final : public OutputShapeFromInputOprBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    Copy(VarNode* inp, const OprPlacementConfig& config);
    static VarNode* make(VarNode* inp, const OprPlacementConfig& config = OprPlacementConfig());
    bool mem_fwd_success() const { return m_mem_fwd_success; }

private:
    void assign_output_comp_nodes() override;
    void add_input_layout_checks() override;
    void plan_readonly_forwarding() override;
    void add_dynamic_alloc_chains() override;
    // Overrides the inference of the base, which covers the shape of the output only as taken from
    // input 0.
    void init_output_static_infer_desc() override;
    void build_node_prop(NodeProp& prop) override;
    void scn_do_execute() override;

    bool m_mem_fwd_success = false;
};

// Derives from OperatorNodeBase directly, not from the single-comp-node base, because its tensors
// may sit on different comp nodes. It therefore supplies its own comp node hooks and do_execute.
class MultipleDeviceTensorHolderBase : public OperatorNodeBase, public ExecDepRecorder {
public:
    using ValueArray = std::vector<std::shared_ptr<DeviceTensor>>;
    const ValueArray& values() const { return m_values; }

    void record_execute_deps(ExecDependencyArray& deps) override;
    void keep_alive_for_replay(std::vector<std::shared_ptr<void>>& out) override {
        keep_deps_alive(*this, out);
    }

protected:
    // The array is taken by value and can be moved in; the tensors themselves stay shared with the
    // caller.
    MultipleDeviceTensorHolderBase(ComputingGraph& graph, ValueArray values,
                                   const OprPlacementConfig& config);

private:
    void on_output_comp_node_changed() override;
    void assign_output_comp_nodes() override;
    void init_output_static_infer_desc() override;
    void plan_output_memory(bool dynamic) override;
    void build_node_prop(NodeProp& prop) override;
    void do_execute(ExecEnv& env) override;

    ValueArray m_values;
};

class MultipleDeviceTensorHolder final : public MultipleDeviceTensorHolderBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    MultipleDeviceTensorHolder(ComputingGraph& graph, ValueArray values,
                               const OprPlacementConfig& config)
            : MultipleDeviceTensorHolderBase(graph, std::move(values), config) {}
    static VarNodeArray make(ComputingGraph& graph, ValueArray values,
                             const OprPlacementConfig& config = OprPlacementConfig());
};

class MultipleDeviceTensorWithFormatHolder final : public MultipleDeviceTensorHolderBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    MultipleDeviceTensorWithFormatHolder(ComputingGraph& graph, ValueArray values,
                                         const OprPlacementConfig& config)
            : MultipleDeviceTensorHolderBase(graph, std::move(values), config) {}
    static VarNodeArray make(ComputingGraph& graph, ValueArray values,
                             const OprPlacementConfig& config = OprPlacementConfig());

private:
    // The one hook that sets this class apart from MultipleDeviceTensorHolder; storage, planning
    // and execution come from the common base.
    void assign_output_formats() override;
};

}  // namespace opr
}  // namespace engine
