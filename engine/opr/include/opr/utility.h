#pragma once
// Operators that compute nothing new but control how the graph treats a
// value: dynamic storage, callbacks on values, pass-through marks, a
// tolerance check, storage that outlives an execution, and shape hints.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "opr/internal/input_forward.h"
#include "opr/internal/scaffold.h"

namespace engine {
namespace opr {

// Forces dynamic storage and shape on the value.
class MarkDynamic final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    MarkDynamic(VarNode* var, const OprPlacementConfig& config);
    static VarNode* make(VarNode* var, const OprPlacementConfig& config = OprPlacementConfig());

private:
    void init_output_static_infer_desc() override {}
    void build_node_prop(NodeProp& prop) override;
    void scn_do_execute() override;
};

// Shared steps of the operators built on InputForwardMixin.
class ForwardInputOprBase : public SingleCNOperatorNodeBase, public InputForwardMixin {
protected:
    ForwardInputOprBase(const VarNodeArray& inputs, const OprPlacementConfig& config,
                        const char* default_name);
    void assign_output_comp_nodes() override {
        SingleCNOperatorNodeBase::assign_output_comp_nodes();
        mixin_propagate_stream(*this);
    }
    void init_output_static_infer_desc() override { mixin_init_static_infer(*this); }
    void plan_readonly_forwarding() override { mixin_plan_readonly_fwd(*this); }
    void add_dynamic_alloc_chains() override { mixin_chain_dynamic_alloc(*this); }
    void scn_do_execute() override { mixin_execute(*this); }
};

struct CallbackInjectorParam {
    using Callback = std::function<void(const std::vector<DeviceTensor>&)>;
    // clear: the node's outputs may not be duplicated by the graph
    bool allow_auto_dup = true;
    bool ignore_side_effect = false;
    bool invoke_for_static_infer = true;
    Callback callback;

    CallbackInjectorParam() = default;
    explicit CallbackInjectorParam(Callback cb) : callback(std::move(cb)) {}
    CallbackInjectorParam(bool auto_dup, Callback cb)
            : allow_auto_dup(auto_dup), callback(std::move(cb)) {}
};

// Hands the values of its inputs to a user callback; output 0 is input 0.
class CallbackInjector final : public ForwardInputOprBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = CallbackInjectorParam;
    // The most static-inference warnings one node logs.
    static constexpr int kMaxWarnings = 10;

    CallbackInjector(const VarNodeArray& inputs, const Param& param,
                     const OprPlacementConfig& config);
    static VarNode* make(const VarNodeArray& inputs, const Param& param,
                         const OprPlacementConfig& config = OprPlacementConfig());
    static VarNode* make(VarNode* var, const Param& param,
                         const OprPlacementConfig& config = OprPlacementConfig()) {
        return make(VarNodeArray{var}, param, config);
    }
    const Param& param() const { return m_param; }
    int warn_count() const { return m_warn_count; }

private:
    void assign_output_dtypes() override;
    void build_node_prop(NodeProp& prop) override;
    static_infer::ValueInferDesc mixin_value_desc(OperatorNodeBase& opr) override;
    void after_execute(DeviceTensor&) override;
    static void invoke(const Param::Callback& cb, const char* name,
                       const std::vector<DeviceTensor>& values);

    Param m_param;
    int m_warn_count = 0;  // static-inference warnings logged
};

// Passes the value through as a distinct var that is never broadcast.
class MarkNoBroadcast final : public ForwardInputOprBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    MarkNoBroadcast(VarNode* var, const OprPlacementConfig& config);
    static VarNode* make(VarNode* var, const OprPlacementConfig& config = OprPlacementConfig());
};

class Identity final : public ForwardInputOprBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    Identity(VarNode* var, const OprPlacementConfig& config);
    // var itself when it is already an Identity's output.
    static VarNode* make(VarNode* var, const OprPlacementConfig& config = OprPlacementConfig());
};

struct AssertEqualParam {
    float maxerr = 1e-4f;
    bool verbose = false;
    uint8_t reserved[3] = {0, 0, 0};
};
static_assert(sizeof(AssertEqualParam) == 8, "stored record");

// Names the operator whose check produced an engine error.
struct OprErrorInfo final : EngineError::ExtraInfo {
    explicit OprErrorInfo(OperatorNodeBase* o) : opr(o) {}
    OperatorNodeBase* opr;
};

// Output 0 is expect; after every execution the error var err (the
// largest relative difference) must lie within [0, maxerr], else the
// graph records an asynchronous error.
class AssertEqual final : public ForwardInputOprBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = AssertEqualParam;

    AssertEqual(VarNode* expect, VarNode* get, VarNode* err, const Param& param,
                const OprPlacementConfig& config);
    // err = max(|expect - get| / max(min(|expect|, |get|), 1))
    static VarNode* make(VarNode* expect, VarNode* get, const Param& param = {},
                         const OprPlacementConfig& config = OprPlacementConfig());
    static VarNode* make(VarNode* expect, VarNode* get, VarNode* err, const Param& param,
                         const OprPlacementConfig& config = OprPlacementConfig());
    const Param& param() const { return m_param; }

private:
    void assign_output_dtypes() override;
    void after_execute(DeviceTensor&) override;
    // Runs on the comp node after the kernels that wrote the three values.
    void check(const DeviceTensor& expect, const DeviceTensor& get, const DeviceTensor& err);

    Param m_param;
};

struct PersistentOutputStorageParam {
    // -1: the node's own storage; else shared per (comp node, key)
    int32_t share_key = -1;
};
static_assert(sizeof(PersistentOutputStorageParam) == 4, "stored record");

// Output 0 is a copy of input 0 in storage that survives between
// executions; nodes with one share key on one comp node share it.
class PersistentOutputStorage final : public SingleCNOperatorNodeBase,
                                      protected static_infer::OutputLayoutFromInputMixin,
                                      public ExecDepRecorder {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = PersistentOutputStorageParam;

    PersistentOutputStorage(VarNode* var, const Param& param, const OprPlacementConfig& config);
    static VarNode* make(VarNode* var, const Param& param = {},
                         const OprPlacementConfig& config = OprPlacementConfig());
    const Param& param() const { return m_param; }
    const DeviceTensor& held_tensor() const { return m_dev_tensor; }

    void record_execute_deps(ExecDependencyArray& deps) override;
    void keep_alive_for_replay(std::vector<std::shared_ptr<void>>& out) override {
        keep_deps_alive(*this, out);
    }

    // The grown size of a storage of cur bytes asked for need bytes:
    // exactly need from empty, else one and a half times need.
    static size_t grown_size(size_t cur, size_t need);

private:
    void init_output_static_infer_desc() override;
    void plan_output_memory(bool dynamic) override;
    void scn_do_execute() override;

    Param m_param;
    DeviceTensor m_dev_tensor;
};

// Forces dynamic storage on the input; output 0 is input 0.
class RequireInputDynamicStorage final : public ForwardInputOprBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    RequireInputDynamicStorage(VarNode* var, const OprPlacementConfig& config);
    static VarNode* make(VarNode* var, const OprPlacementConfig& config = OprPlacementConfig());
};

// Gives a var a shape that static inference cannot know. Never executed.
class ShapeHint final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    ShapeHint(VarNode* var, const TensorShape& shape, bool is_const,
              const OprPlacementConfig& config);
    static VarNode* make(VarNode* var, const TensorShape& shape, bool is_const = false,
                         const OprPlacementConfig& config = OprPlacementConfig());
    const TensorShape& shape() const { return m_shape; }
    bool is_const() const { return m_is_const; }

private:
    void init_output_static_infer_desc() override;
    void scn_do_execute() override;

    TensorShape m_shape;
    bool m_is_const;
};

}  // namespace opr
}  // namespace engine
