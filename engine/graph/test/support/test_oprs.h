#pragma once
// A small kit of graph operators for the graph's own tests, written directly
// against the operator base classes so that graphs can be built, inferred and
// (once compilation exists) run before the operator library does.
// register_test_opr_functions() plugs the kit's stand-ins for the library's
// Broadcast, TypeCvt, Reshape, ShapeOf, ImmutableTensor and Elemwise into the
// graph's operator-function table.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/tensor.h"
#include "graph/graph.h"
#include "graph/graph_opr_functions.h"
#include "graph/operator_node.h"
#include "graph/static_infer.h"

namespace engine {
namespace test {

void register_test_opr_functions();

// Host tensor of Float32 (or dtype) values on the default CPU node.
HostTensor make_host(const dnn::TensorShape& shape, const std::vector<float>& values,
                     dnn::DType dtype = dnn::dtype::Float32());
HostTensor make_host_int(const std::vector<int32_t>& values);

// Stand-in for a host-to-device input: a mutable source.
class TestInput final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    TestInput(ComputingGraph& graph, std::shared_ptr<HostTensor> host, bool with_value,
              const OprPlacementConfig& config);
    static VarNode* make(ComputingGraph& graph, std::shared_ptr<HostTensor> host,
                         bool with_value = false,
                         const OprPlacementConfig& config = OprPlacementConfig());
    const std::shared_ptr<HostTensor>& host() const { return m_host; }
    // Calls of the shape function so far.
    size_t nr_shape_infer() const { return m_nr_shape_infer.load(); }

private:
    void assign_output_dtypes() override;
    void init_output_static_infer_desc() override;
    void scn_do_execute() override;

    std::shared_ptr<HostTensor> m_host;
    bool m_with_value;
    std::atomic<size_t> m_nr_shape_infer{0};
};

// Stand-in for an immutable tensor: constant shape and value.
class TestConst final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    TestConst(ComputingGraph& graph, const HostTensor& value, const OprPlacementConfig& config);
    static VarNode* make(ComputingGraph& graph, const HostTensor& value,
                         const OprPlacementConfig& config = OprPlacementConfig());
    const HostTensor& value() const { return m_value; }

private:
    void assign_output_dtypes() override;
    void init_output_static_infer_desc() override;
    void scn_do_execute() override;

    // a recording replays the copy from this host tensor
    void keep_alive_for_replay(std::vector<std::shared_ptr<void>>& out) override {
        out.push_back(m_keep);
    }

    HostTensor m_value;
    std::shared_ptr<HostTensor> m_keep;
};

// Element-wise arithmetic on inputs of one shape (Float32 or Int32). The
// value is inferred when every input's value is known.
class TestElemwise final : public SingleCNOperatorNodeBase,
                           private static_infer::OutputLayoutFromInputMixin {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    TestElemwise(const VarNodeArray& inputs, int32_t mode, const OprPlacementConfig& config);
    static VarNode* make(const VarNodeArray& inputs, int32_t mode,
                         const OprPlacementConfig& config = OprPlacementConfig());
    int32_t mode() const { return m_mode; }

private:
    void assign_output_dtypes() override;
    void init_output_static_infer_desc() override;
    void scn_do_execute() override;
    // contiguous inputs; output 0 may reuse input 0 in place
    void add_input_layout_checks() override;
    void plan_writable_forwarding() override;

    int32_t m_mode;
};

// Stand-ins with the folding-relevant shape and value rules.
class TestBroadcast final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    TestBroadcast(VarNode* inp, VarNode* tshp, const OprPlacementConfig& config);
    static VarNode* make(VarNode* inp, VarNode* tshp,
                         const OprPlacementConfig& config = OprPlacementConfig());

private:
    void build_node_prop(NodeProp& prop) override;
    void assign_output_dtypes() override;
    void init_output_static_infer_desc() override;
    void scn_do_execute() override {}
};

class TestTypeCvt final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    TestTypeCvt(VarNode* inp, dnn::DType dtype, const OprPlacementConfig& config);
    static VarNode* make(VarNode* inp, dnn::DType dtype,
                         const OprPlacementConfig& config = OprPlacementConfig());

private:
    void assign_output_dtypes() override;
    void init_output_static_infer_desc() override;
    void scn_do_execute() override {}

    dnn::DType m_dtype;
};

class TestReshape final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    TestReshape(VarNode* inp, VarNode* tshp, int unspec_axis, const OprPlacementConfig& config);
    static VarNode* make(VarNode* inp, VarNode* tshp, int unspec_axis,
                         const OprPlacementConfig& config = OprPlacementConfig());

private:
    void build_node_prop(NodeProp& prop) override;
    void assign_output_dtypes() override;
    void init_output_static_infer_desc() override;
    void scn_do_execute() override {}

    int m_unspec_axis;
};

class TestShapeOf final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    TestShapeOf(VarNode* inp, int axis, const OprPlacementConfig& config);
    static VarNode* make(VarNode* inp, int axis = 7,
                         const OprPlacementConfig& config = OprPlacementConfig());

private:
    void build_node_prop(NodeProp& prop) override;
    void assign_output_dtypes() override;
    void init_output_static_infer_desc() override;
    void scn_do_execute() override {}
};

// Read-only view of its input (same shape and value).
class TestView final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    TestView(VarNode* inp, const OprPlacementConfig& config);
    static VarNode* make(VarNode* inp, const OprPlacementConfig& config = OprPlacementConfig());

private:
    void init_output_static_infer_desc() override;
    // a read-only view of the whole input
    void plan_readonly_forwarding() override;
    // copies when the view was refused
    void scn_do_execute() override;
};

// Read-only view of a contiguous block of its input: the given shape from
// element offset on.
class TestSubView final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL

public:
    TestSubView(VarNode* inp, ptrdiff_t offset_elem, const dnn::TensorShape& shape,
                const OprPlacementConfig& config);
    static VarNode* make(VarNode* inp, ptrdiff_t offset_elem, const dnn::TensorShape& shape,
                         const OprPlacementConfig& config = OprPlacementConfig());
    // The view this operator asks for.
    SubTensorView sub() const;

private:
    void init_output_static_infer_desc() override;
    void plan_readonly_forwarding() override;
    void scn_do_execute() override {}
    ptrdiff_t m_offset_elem;
    dnn::TensorShape m_shape;
};

// Output shape read from the input's value (a 1-dim shape tensor); the
// kernel fills element i with i.
class TestDynShape final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    TestDynShape(VarNode* shape_src, const OprPlacementConfig& config);
    static VarNode* make(VarNode* shape_src,
                         const OprPlacementConfig& config = OprPlacementConfig());

private:
    void build_node_prop(NodeProp& prop) override;
    void assign_output_dtypes() override;
    void init_output_static_infer_desc() override;
    void scn_do_execute() override;
};

// Raises from its kernel (while nr_fail, when given, is above zero; each
// failure counts it down); otherwise copies its input.
class TestFail final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    TestFail(VarNode* inp, std::shared_ptr<std::atomic<int>> nr_fail,
             const OprPlacementConfig& config);
    static VarNode* make(VarNode* inp, std::shared_ptr<std::atomic<int>> nr_fail = nullptr,
                         const OprPlacementConfig& config = OprPlacementConfig());

private:
    void init_output_static_infer_desc() override;
    void scn_do_execute() override;

    std::shared_ptr<std::atomic<int>> m_nr_fail;
};

// A faulty kernel: writes its input plus one to its output and also
// overwrites element 0 of its input with -1.
class TestOverwriteInput final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    TestOverwriteInput(VarNode* inp, const OprPlacementConfig& config);
    static VarNode* make(VarNode* inp, const OprPlacementConfig& config = OprPlacementConfig());

private:
    void init_output_static_infer_desc() override;
    void scn_do_execute() override;
};

// Records the thread and the order of its kernel runs.
class TestProbe final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    struct Record {
        std::mutex mtx;  // guards the fields
        std::vector<std::pair<std::string, std::thread::id>> runs;
    };
    TestProbe(VarNode* inp, std::shared_ptr<Record> rec, const OprPlacementConfig& config);
    static VarNode* make(VarNode* inp, std::shared_ptr<Record> rec,
                         const OprPlacementConfig& config = OprPlacementConfig());

private:
    void init_output_static_infer_desc() override;
    void scn_do_execute() override;

    std::shared_ptr<Record> m_rec;
};

// Two usable outputs of its input's shape.
class TestSplit final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    TestSplit(VarNode* inp, const OprPlacementConfig& config);
    static OperatorNodeBase* make(VarNode* inp,
                                  const OprPlacementConfig& config = OprPlacementConfig());

private:
    void init_output_static_infer_desc() override;
    void scn_do_execute() override {}
};

// Updates its input 0 in place (forced update) with input 1's value.
class TestForceUpdate final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL

public:
    TestForceUpdate(VarNode* dest, VarNode* value, const OprPlacementConfig& config);
    static VarNode* make(VarNode* dest, VarNode* value,
                         const OprPlacementConfig& config = OprPlacementConfig());

private:
    void build_node_prop(NodeProp& prop) override;
    void init_output_static_infer_desc() override;
    void scn_do_execute() override {}
};

// Registers whatever descriptors a test gives; never de-duplicated.
class TestCustom final : public SingleCNOperatorNodeBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Setup = std::function<void(TestCustom& opr)>;
    TestCustom(ComputingGraph& graph, const VarNodeArray& inputs, size_t nr_outputs, Setup setup,
               uint32_t out_flags, const OprPlacementConfig& config);
    // Inserted node; outputs are Float32 (or input 0's dtype) on input 0's
    // comp node or the default CPU node.
    static OperatorNodeBase* make(ComputingGraph& graph, const VarNodeArray& inputs,
                                  size_t nr_outputs, Setup setup, uint32_t out_flags = 0,
                                  const OprPlacementConfig& config = OprPlacementConfig());

    // Forwarding hooks a test installs after insertion; empty: nothing.
    Setup on_readonly_forwarding, on_writable_forwarding;

private:
    void assign_output_dtypes() override;
    void init_output_static_infer_desc() override;
    void plan_readonly_forwarding() override {
        if (on_readonly_forwarding)
            on_readonly_forwarding(*this);
    }
    void plan_writable_forwarding() override {
        if (on_writable_forwarding)
            on_writable_forwarding(*this);
    }
    void scn_do_execute() override {}

    Setup m_setup;
};

}  // namespace test
}  // namespace engine
