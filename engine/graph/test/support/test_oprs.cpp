/*
 * Implements small graph operators for tests and registers factories through which graph code can
 * build them. A make function settles the placement where needed, constructs the operator and
 * inserts it into the graph; the constructor adds inputs, outputs and deduplication keys, and the
 * overrides supply dtypes, shape and value inference, memory forwarding and kernels. Inference
 * works on host values element by element through doubles, while most kernels are queued on the
 * node's dispatcher and therefore hold their tensors by value. Value inference passes from
 * operator to operator only as far as the inputs can provide values. register_test_opr_functions
 * has to run before graph code asks for one of the registered factories.
 */
#include "support/test_oprs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/comp_node_env.h"
#include "engine/dtype_value.h"
#include "engine/error.h"
#include "engine/comp_node_env.h"

namespace engine {
namespace test {

using static_infer::DepType;
using static_infer::InferInput;
using static_infer::InferType;
using static_infer::ShapeInferDesc;
using static_infer::SourceType;
using static_infer::ValueInferDesc;

namespace {

// Hands ownership of the new operator to its graph and returns the first output, so it suits
// operators whose callers need just that var; TestSplit and TestCustom insert themselves and
// return the operator instead.
template <class Opr, class... Args>
VarNode* insert(Args&&... args) {
    return insert_and_get_output0(std::make_unique<Opr>(std::forward<Args>(args)...));
}

// Values of the kit are read and written as doubles.
double read_elem(const DeviceTensor& t, size_t i) {
    double v;
    const uint8_t* base = t.raw_ptr();
    // The index counts elements in memory from the start of the tensor and ignores strides, so
    // callers either pass dense tensors or work out the offset themselves, as the broadcast does.
    static_cast_dtype(&v, t.dtype(), base + i * t.dtype().size(), 1);
    return v;
}

// Stores into Float32 or Int32 and throws for other dtypes. The integer cast drops the fraction
// towards zero, so 2.7 becomes 2 and -2.7 becomes -2; the truncated value has to fit in int32_t.
void write_elem(DeviceTensor& t, size_t i, double v) {
    uint8_t* base = t.raw_ptr();
    if (t.dtype() == dnn::dtype::Float32()) {
        float f = static_cast<float>(v);
        std::memcpy(base + i * 4, &f, 4);
    } else if (t.dtype() == dnn::dtype::Int32()) {
        int32_t x = static_cast<int32_t>(v);
        std::memcpy(base + i * 4, &x, 4);
    } else {
        engine_throw("test operators compute Float32 and Int32 only");
    }
}

// Operands arrive as doubles even for integer tensors, so the division modes differ only in
// rounding: -7 and 2 give -3.5 for TRUE_DIV, which an Int32 output stores as -3, and -4 for
// FLOOR_DIV. LT yields 1 or 0.
double apply_mode(int32_t mode, double a, double b) {
    switch (mode) {
        case elemwise_mode::ADD:
            return a + b;
        case elemwise_mode::SUB:
            return a - b;
        case elemwise_mode::MUL:
            return a * b;
        case elemwise_mode::TRUE_DIV:
            return a / b;
        case elemwise_mode::FLOOR_DIV:
            return std::floor(a / b);
        case elemwise_mode::LT:
            return a < b;
        default:
            engine_throw("test elemwise mode %d not supported", mode);
    }
}

// A part of an elementwise kernel over pointers of one type, taken when it
// is dispatched; the same arithmetic as the generic element access, whose
// per-element conversions cost more than the graph around a small
// operator, which the graph benchmarks measure.
template <class T>
struct TypedElemwiseKernel {
    // These pointers do not own their memory; the storage handles in keep do, and both are taken
    // from the same tensors in typed_elemwise.
    const T* a;
    const T* b;
    T* dest;
    size_t n, parts;
    int32_t mode;
    DeviceTensorStorage keep[3];  // the memory stays until the kernel has run

    void operator()(size_t index, size_t) const {
        size_t begin = 0, end = n;
        // Neighbouring parts compute the same boundary, so the parts cover the range without gap
        // or overlap even when n is not a multiple of parts: 5 elements in 4 parts give [0,1),
        // [1,2), [2,3) and [3,5).
        if (parts > 1) {
            begin = n * index / parts;
            end = n * (index + 1) / parts;
        }
        for (size_t i = begin; i < end; ++i)
            dest[i] = static_cast<T>(apply_mode(mode, a[i], b[i]));
    }
};

// T must already match the dtype of all three tensors; the caller checks that before choosing the
// instantiation.
template <class T>
dnn::CpuDispatcher::MultiThreadingTask typed_elemwise(const DeviceTensor& a, const DeviceTensor& b,
                                                      DeviceTensor& dest, size_t n, size_t parts,
                                                      int32_t mode) {
    // Aggregate initialization, so the order here has to follow the order of the fields in the
    // struct.
    return TypedElemwiseKernel<T>{a.ptr<T>(),  b.ptr<T>(),  dest.ptr<T>(),
                                  n,           parts,       mode,
                                  {a.storage(), b.storage(), dest.storage()}};
}

// Tells whether a value can be inferred for the var at all, without computing it. Operators ask
// this about their inputs before they register a value inference of their own.
bool has_value_desc(VarNode* var) {
    return var->owner_graph()->static_infer_manager().get_infer_type(var).value !=
           InferType::NO_DESC;
}

// For operators with one shape-preserving output: the shape of output 0 is that of input 0.
void register_identity_shape(OperatorNodeBase& opr) {
    opr.owner_graph()->static_infer_manager().register_shape_infer(
            opr.output(0), ShapeInferDesc::make_identity(opr.input(0)));
}

// Without the check the output would promise a value that its input has no means to supply.
void register_identity_value_if_known(OperatorNodeBase& opr) {
    if (has_value_desc(opr.input(0)))
        opr.owner_graph()->static_infer_manager().register_value_infer(
                opr.output(0), ValueInferDesc::make_identity(opr.input(0)));
}

// Constants are equal when dtype, shape and bytes are.
class ValueKey final : public Hashable {
public:
    // Keeps only a pointer, so the tensor must outlive the key; TestConst passes its own member,
    // which lives as long as the operator.
    explicit ValueKey(const HostTensor* value) : m_value(value) {}
    const void* dyn_typeinfo() const override {
        // The address of this static identifies the key type. The cast in is_same relies on the
        // other key carrying the same tag.
        static const char tag = 0;
        return &tag;
    }
    // Covers the bytes and the element count but neither dtype nor the individual dimensions.
    // Constants such as shapes {2, 3} and {3, 2} with equal bytes therefore collide, and is_same
    // tells them apart.
    uint64_t hash() const override {
        return hash_pod_bytes(m_value->raw_ptr(), m_value->layout().span().dist_byte()) ^
               m_value->shape().total_nr_elems();
    }
    bool is_same(const Hashable& rhs_) const override {
        const HostTensor& rhs = *static_cast<const ValueKey&>(rhs_).m_value;
        const HostTensor& lhs = *m_value;
        // Dtype and shape have to match before the bytes are compared, because the length for
        // memcmp is taken from the left side alone.
        if (lhs.dtype() != rhs.dtype() || !lhs.shape().eq_shape(rhs.shape()) ||
            lhs.shape().ndim != rhs.shape().ndim)
            return false;
        // Equality is bitwise: 0.0 and -0.0 are different constants, while two NaNs with the same
        // bits are equal.
        return !std::memcmp(lhs.raw_ptr(), rhs.raw_ptr(), lhs.layout().span().dist_byte());
    }

private:
    const HostTensor* m_value;
};

}  // namespace

// Writes as many elements as both the list and the shape allow. Surplus values are ignored, and
// elements without a value are not written, so shape {4} with two values sets the first two only.
// A dtype other than Float32 takes the int32_t path, so only Float32 and Int32 should be passed.
HostTensor make_host(const dnn::TensorShape& shape, const std::vector<float>& values,
                     dnn::DType dtype) {
    HostTensor t(CompNode::default_cpu(), shape, dtype);
    for (size_t i = 0; i < values.size() && i < shape.total_nr_elems(); ++i) {
        if (dtype == dnn::dtype::Float32())
            t.ptr<float>()[i] = values[i];
        else
            t.ptr<int32_t>()[i] = static_cast<int32_t>(values[i]);
    }
    return t;
}

// The result has one dimension with one element per value, the form in which target shapes are
// passed to broadcast and reshape: {2, 3} becomes a tensor of shape {2}.
HostTensor make_host_int(const std::vector<int32_t>& values) {
    HostTensor t(CompNode::default_cpu(), dnn::TensorShape{values.size()}, dnn::dtype::Int32());
    for (size_t i = 0; i < values.size(); ++i)
        t.ptr<int32_t>()[i] = values[i];
    return t;
}

/* ---------------- TestInput ---------------- */

TestInput::TestInput(ComputingGraph& graph, std::shared_ptr<HostTensor> host, bool with_value,
                     const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(&graph, config, "input"),
          m_host(std::move(host)),
          m_with_value(with_value) {
    add_output(Maybe<std::string>());
    // The key is the address of the host tensor, not its content, since the content may change
    // between runs. The operator shares ownership, so the address cannot pass to another tensor
    // while the operator exists.
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(m_host.get()));
}

VarNode* TestInput::make(ComputingGraph& graph, std::shared_ptr<HostTensor> host, bool with_value,
                         const OprPlacementConfig& config) {
    // A node named in the config wins; otherwise the input is placed where its host tensor lives.
    // The node has to be read before host is moved into the operator below.
    OprPlacementConfig cfg = config;
    if (!cfg.get_single_comp_node().valid())
        cfg.comp_node(host->comp_node());
    return insert<TestInput>(graph, std::move(host), with_value, cfg);
}

void TestInput::assign_output_dtypes() {
    output(0)->dtype(m_host->dtype());
}

void TestInput::init_output_static_infer_desc() {
    auto& mgr = owner_graph()->static_infer_manager();
    // A mutable source: the shape is read from the host tensor whenever inference calls the
    // function, so a test may change it between runs. The counter shows how often that happened.
    mgr.register_shape_infer(output(0), {SourceType::MUTABLE_SRC, {},
                                         [this](dnn::TensorShape& dest, const InferInput&) {
                                             ++m_nr_shape_infer;
                                             dest = m_host->shape();
                                             return true;
                                         }});
    // Without a value description here, has_value_desc is false for this output, and operators
    // that check it register no value inference either.
    if (!m_with_value)
        return;
    mgr.register_value_infer(output(0), {SourceType::MUTABLE_SRC, {},
                                         [this](DeviceTensor& dest, const InferInput&) {
                                             // The resize comes first because it provides the
                                             // memory the copy writes to. The copy takes the whole
                                             // span of the host layout as one block, so the host
                                             // tensor has to be dense.
                                             dest.resize(m_host->shape());
                                             std::memcpy(dest.raw_ptr(), m_host->raw_ptr(),
                                                         m_host->layout().span().dist_byte());
                                             return true;
                                         }});
}

void TestInput::scn_do_execute() {
    // The host content is taken at execution and the copy may still be queued when this returns,
    // so the host tensor should stay unchanged until the node has been waited for.
    output(0)->mutable_dev_tensor().copy_from_fixlayout(*m_host);
}

/* ---------------- TestConst ---------------- */

TestConst::TestConst(ComputingGraph& graph, const HostTensor& value,
                     const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(&graph, config, "const") {
    // a dense copy (the runtime instantiates host-to-host copies only for
    // fixed layouts)
    m_value = HostTensor(CompNode::default_cpu(), value.shape(), value.dtype());
    m_value.copy_from_fixlayout(value);
    m_keep = std::make_shared<HostTensor>(m_value);
    add_output(Maybe<std::string>())
            ->add_flag(VarNode::Flag::PERSISTENT_DEVICE_VALUE);
    // Added only after m_value has been filled, because hashing and comparing read its bytes. The
    // pointer stays valid since the operator is built on the heap and does not move.
    add_dedup_key<ValueKey>(&m_value);
}

VarNode* TestConst::make(ComputingGraph& graph, const HostTensor& value,
                         const OprPlacementConfig& config) {
    OprPlacementConfig cfg = config;
    // A constant without a requested node goes to the default CPU, whatever node the given host
    // tensor is on.
    if (!cfg.get_single_comp_node().valid())
        cfg.comp_node(CompNode::default_cpu());
    return insert<TestConst>(graph, value, cfg);
}

void TestConst::assign_output_dtypes() {
    output(0)->dtype(m_value.dtype());
}

// Both shape and value are constant, so operators computed from constants alone can have their
// values inferred without running the graph.
void TestConst::init_output_static_infer_desc() {
    auto& mgr = owner_graph()->static_infer_manager();
    mgr.register_shape_infer(output(0), ShapeInferDesc::make_const(m_value.shape()));
    mgr.register_value_infer(output(0), {SourceType::CONSTANT_SRC, {},
                                         [this](DeviceTensor& dest, const InferInput&) {
                                             dest.copy_from(m_value);
                                             return true;
                                         }});
}

void TestConst::scn_do_execute() {
    output(0)->mutable_dev_tensor().copy_from_fixlayout(m_value);
}

/* ---------------- TestElemwise ---------------- */

TestElemwise::TestElemwise(const VarNodeArray& inputs, int32_t mode,
                           const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(inputs.at(0)->owner_graph(), config, "elemwise"),
          m_mode(mode) {
    // An empty list does not get this far, because at(0) in the initializer above already throws;
    // this check catches one input or more than two.
    if (inputs.size() != 2)
        engine_throw("test elemwise needs 2 inputs, got %zu", inputs.size());
    add_input(inputs);
    add_output(Maybe<std::string>());
    // The mode is part of the identity, so a sum and a product of the same two inputs stay
    // separate operators.
    add_dedup_key<PODHash<int32_t>>(mode);
}

VarNode* TestElemwise::make(const VarNodeArray& inputs, int32_t mode,
                            const OprPlacementConfig& config) {
    return insert<TestElemwise>(inputs, mode, config);
}

void TestElemwise::assign_output_dtypes() {
    OperatorNodeBase::assign_output_dtypes();
}

void TestElemwise::init_output_static_infer_desc() {
    register_output_shape_infer(*this);
    // A single input without a value description is enough to leave the output with shape
    // inference only.
    for (VarNode* i : input())
        if (!has_value_desc(i))
            return;
    static_infer::DepVal deps;
    for (VarNode* i : input())
        deps.push_back({i, DepType::VALUE});
    owner_graph()->static_infer_manager().register_value_infer(
            output(0), {SourceType::DEP, deps, [this](DeviceTensor& dest, const InferInput& inp) {
                            const DeviceTensor& a = inp.val[0].value();
                            const DeviceTensor& b = inp.val[1].value();
                            // The operands are not broadcast: the result takes the shape of the
                            // first one and the second is read at the same indices, so both need
                            // the same number of elements.
                            dest.resize(a.shape());
                            size_t n = a.shape().total_nr_elems();
                            for (size_t i = 0; i < n; ++i)
                                write_elem(dest, i,
                                           apply_mode(m_mode, read_elem(a, i), read_elem(b, i)));
                            return true;
                        }});
}

void TestElemwise::scn_do_execute() {
    // split over the node's threads, as library kernels do
    DeviceTensor a = input(0)->dev_tensor();
    DeviceTensor b = input(1)->dev_tensor();
    DeviceTensor dest = output(0)->mutable_dev_tensor();
    size_t n = a.shape().total_nr_elems();
    auto& disp = *comp_node().env().dispatcher();
    // No more parts than elements, and at least one: 3 elements on 4 threads make 3 parts, while
    // an empty tensor makes one part with an empty range. The kernels divide by parts, so it must
    // not be zero.
    size_t parts = std::max<size_t>(1, std::min(disp.nr_threads(), n));
    // Copied to a local so that the queued kernel captures the number instead of the operator.
    int32_t mode = m_mode;
    auto all_of = [&](dnn::DType t) {
        return a.dtype() == t && b.dtype() == t && dest.dtype() == t;
    };
    // The typed kernel reads raw pointers of one type, so all three dtypes must agree. Mixed
    // cases, such as an Int32 and a Float32 operand, fall through to the generic kernel below.
    if (all_of(dnn::dtype::Float32()))
        return disp.dispatch(typed_elemwise<float>(a, b, dest, n, parts, mode), parts);
    if (all_of(dnn::dtype::Int32()))
        return disp.dispatch(typed_elemwise<int32_t>(a, b, dest, n, parts, mode), parts);
    // Captures the tensors by value, which keeps their memory until the task has run, and converts
    // each element through double. The lambda is mutable because write_elem needs a non-const
    // destination. The split is the same as in the typed kernel.
    disp.dispatch(dnn::CpuDispatcher::MultiThreadingTask(
                          [a, b, dest, n, parts, mode](size_t index, size_t) mutable {
                              size_t begin = n * index / parts, end = n * (index + 1) / parts;
                              for (size_t i = begin; i < end; ++i)
                                  write_elem(dest, i,
                                             apply_mode(mode, read_elem(a, i), read_elem(b, i)));
                          }),
                  parts);
}

/* ---------------- TestBroadcast ---------------- */

TestBroadcast::TestBroadcast(VarNode* inp, VarNode* tshp, const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(inp->owner_graph(), config, "broadcast") {
    add_input({inp, tshp});
    add_output(Maybe<std::string>());
}

VarNode* TestBroadcast::make(VarNode* inp, VarNode* tshp, const OprPlacementConfig& config) {
    return insert<TestBroadcast>(inp, tshp, config);
}

void TestBroadcast::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    // The base fills in default dependencies first and this replaces them, one entry per input in
    // order: the data is needed on the device, while the target shape has to be readable on the
    // host.
    prop.reset_dep_type(input(), {static_cast<uint32_t>(NodeProp::DepType::DEV_VALUE),
                                  static_cast<uint32_t>(NodeProp::DepType::HOST_VALUE)});
}

void TestBroadcast::assign_output_dtypes() {
    output(0)->dtype(input(0)->dtype());
}

void TestBroadcast::init_output_static_infer_desc() {
    auto& mgr = owner_graph()->static_infer_manager();
    // The output shape is the content of the second input; the shape of the data plays no part at
    // this point.
    mgr.register_shape_infer(output(0),
                             {SourceType::DEP, {{input(1), DepType::VALUE}},
                              [](dnn::TensorShape& dest, const InferInput& inp) {
                                  shape_from_tensor_value(dest, inp.val[0].value());
                                  return true;
                              }});
    // Only the data input is asked, because the shape inference above already depends on the value
    // of the second one.
    if (!has_value_desc(input(0)))
        return;
    mgr.register_value_infer(
            output(0),
            {SourceType::DEP,
             {{input(0), DepType::VALUE}, {input(1), DepType::VALUE}},
             [](DeviceTensor& dest, const InferInput& inp) {
                 const DeviceTensor& src = inp.val[0].value();
                 dnn::TensorShape tshp;
                 shape_from_tensor_value(tshp, inp.val[1].value());
                 // The broadcast layout has stride 0 along each expanded axis, so different output
                 // positions map to the same source element.
                 dnn::TensorLayout bl = src.layout().broadcast(tshp);
                 dest.resize(tshp);
                 size_t n = tshp.total_nr_elems();
                 for (size_t i = 0; i < n; ++i) {
                     size_t rem = i;
                     ptrdiff_t off = 0;
                     // Splits the output index into coordinates from the last axis to the first
                     // and adds up the strides. For a source of shape {3} and target {2, 3} the
                     // strides are {0, 1}: index 4 gives column 1 and row 1, so the offset is 1 *
                     // 1 + 1 * 0 = 1.
                     for (size_t d = tshp.ndim; d-- > 0;) {
                         off += static_cast<ptrdiff_t>(rem % tshp[d]) * bl.stride[d];
                         rem /= tshp[d];
                     }
                     write_elem(dest, i, read_elem(src, static_cast<size_t>(off)));
                 }
                 return true;
             }});
}

/* ---------------- TestTypeCvt ---------------- */

TestTypeCvt::TestTypeCvt(VarNode* inp, dnn::DType dtype, const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(inp->owner_graph(), config, "typecvt"), m_dtype(dtype) {
    add_input({inp});
    add_output(Maybe<std::string>());
    // The trait pointer stands for the dtype, so conversions of one input to different dtypes are
    // not merged.
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(dtype.trait()));
}

VarNode* TestTypeCvt::make(VarNode* inp, dnn::DType dtype, const OprPlacementConfig& config) {
    // Nothing to convert: the input itself is returned and no operator is created, so a caller
    // cannot count on the result having a type conversion as its owner.
    if (inp->dtype() == dtype)
        return inp;
    return insert<TestTypeCvt>(inp, dtype, config);
}

void TestTypeCvt::assign_output_dtypes() {
    output(0)->dtype(m_dtype);
}

void TestTypeCvt::init_output_static_infer_desc() {
    register_identity_shape(*this);
    if (!has_value_desc(input(0)))
        return;
    // The conversion happens in the read and write helpers: reading turns the source into a double
    // and writing turns that into the output dtype. A Float32 value of 2.7 is thus inferred as 2
    // for Int32.
    owner_graph()->static_infer_manager().register_value_infer(
            output(0), {SourceType::DEP, {{input(0), DepType::VALUE}},
                        [](DeviceTensor& dest, const InferInput& inp) {
                            const DeviceTensor& src = inp.val[0].value();
                            dest.resize(src.shape());
                            for (size_t i = 0; i < src.shape().total_nr_elems(); ++i)
                                write_elem(dest, i, read_elem(src, i));
                            return true;
                        }});
}

/* ---------------- TestReshape ---------------- */

namespace {
dnn::TensorShape reshape_target(const DeviceTensor& tshp_val, int unspec_axis,
                                size_t total) {
    dnn::TensorShape tshp;
    shape_from_tensor_value(tshp, tshp_val);
    // The entry at the unspecified axis is ignored and computed from the others: 12 elements with
    // target {3, 1} and axis 1 give {3, 4}. A negative axis, or one beyond the last dimension,
    // leaves the target as it was read.
    if (unspec_axis >= 0 && static_cast<size_t>(unspec_axis) < tshp.ndim) {
        size_t rest = 1;
        for (size_t i = 0; i < tshp.ndim; ++i)
            if (i != static_cast<size_t>(unspec_axis))
                rest *= tshp[i];
        // If another dimension is 0 there is nothing to divide by; the axis becomes 0, and the
        // check below then accepts the target only for an empty input.
        tshp[unspec_axis] = rest ? total / rest : 0;
    }
    // Also catches a division with a remainder: 10 elements with the other dimensions at 3 give 3,
    // and 3 * 3 = 9 does not match 10.
    if (tshp.total_nr_elems() != total)
        engine_throw("bad reshape target %s for %zu elements", tshp.to_string().c_str(), total);
    return tshp;
}
}  // namespace

TestReshape::TestReshape(VarNode* inp, VarNode* tshp, int unspec_axis,
                         const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(inp->owner_graph(), config, "reshape"),
          m_unspec_axis(unspec_axis) {
    add_input({inp, tshp});
    add_output(Maybe<std::string>());
    // Two reshapes with the same inputs but a different free axis can produce different shapes, so
    // the axis belongs to the key.
    add_dedup_key<PODHash<int>>(unspec_axis);
}

VarNode* TestReshape::make(VarNode* inp, VarNode* tshp, int unspec_axis,
                           const OprPlacementConfig& config) {
    return insert<TestReshape>(inp, tshp, unspec_axis, config);
}

void TestReshape::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    // The target must be known on the host before the output can be given a shape, whereas the
    // data is read on the device.
    prop.reset_dep_type(input(), {static_cast<uint32_t>(NodeProp::DepType::DEV_VALUE),
                                  static_cast<uint32_t>(NodeProp::DepType::HOST_VALUE)});
}

void TestReshape::assign_output_dtypes() {
    output(0)->dtype(input(0)->dtype());
}

void TestReshape::init_output_static_infer_desc() {
    auto& mgr = owner_graph()->static_infer_manager();
    // A local copy for the lambdas below, which then do not need the operator.
    int axis = m_unspec_axis;
    // Of the data only the shape is needed, for its element count, so the output shape can be
    // inferred even when the data has no inferable value.
    mgr.register_shape_infer(
            output(0), {SourceType::DEP,
                        {{input(0), DepType::SHAPE}, {input(1), DepType::VALUE}},
                        [axis](dnn::TensorShape& dest, const InferInput& inp) {
                            dest = reshape_target(inp.val[1].value(), axis,
                                                  inp.val[0].shape().total_nr_elems());
                            return true;
                        }});
    if (!has_value_desc(input(0)))
        return;
    mgr.register_value_infer(
            output(0), {SourceType::DEP,
                        {{input(0), DepType::VALUE}, {input(1), DepType::VALUE}},
                        [axis](DeviceTensor& dest, const InferInput& inp) {
                            const DeviceTensor& src = inp.val[0].value();
                            size_t n = src.shape().total_nr_elems();
                            // reshape_target throws on a count mismatch, so past this line source
                            // and destination both hold n elements. A linear copy is enough since
                            // a reshape keeps the element order.
                            dest.resize(reshape_target(inp.val[1].value(), axis, n));
                            for (size_t i = 0; i < n; ++i)
                                write_elem(dest, i, read_elem(src, i));
                            return true;
                        }});
}

/* ---------------- TestShapeOf ---------------- */

TestShapeOf::TestShapeOf(VarNode* inp, int axis, const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(inp->owner_graph(), config, "shape_of") {
    // Any axis but 7 is refused, so an operator that exists returns the complete shape.
    if (axis != 7)
        engine_throw("test shape_of supports all axes only");
    add_input({inp});
    add_output(Maybe<std::string>());
}

VarNode* TestShapeOf::make(VarNode* inp, int axis, const OprPlacementConfig& config) {
    return insert<TestShapeOf>(inp, axis, config);
}

void TestShapeOf::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    // Depending on the shape alone means that the content of the input is not needed to run this
    // operator.
    prop.reset_dep_type(input(), {static_cast<uint32_t>(NodeProp::DepType::SHAPE)});
}

void TestShapeOf::assign_output_dtypes() {
    output(0)->dtype(dnn::dtype::Int32());
}

void TestShapeOf::init_output_static_infer_desc() {
    auto& mgr = owner_graph()->static_infer_manager();
    mgr.register_shape_infer(output(0), {SourceType::DEP, {{input(0), DepType::SHAPE}},
                                         [](dnn::TensorShape& dest, const InferInput& inp) {
                                             // One element per dimension, so an input of shape {2,
                                             // 3, 4} gives {3}. The lower bound of 1 keeps the
                                             // output from being empty when the input has no
                                             // dimensions.
                                             dest = dnn::TensorShape{
                                                     std::max<size_t>(inp.val[0].shape().ndim, 1)};
                                             return true;
                                         }});
    // Registered without asking has_value_desc, because the value follows from the input's shape.
    // An input whose content is unknown can therefore still feed an inferable target shape to
    // broadcast or reshape.
    mgr.register_value_infer(output(0), {SourceType::DEP, {{input(0), DepType::SHAPE}},
                                         [](DeviceTensor& dest, const InferInput& inp) {
                                             HostTensor h;
                                             host_tensor_from_shape(h, inp.val[0].shape());
                                             dest.copy_from(h);
                                             return true;
                                         }});
}

// The kernels walk both inputs by linear memory index, so with a strided input they would read the
// wrong elements.
void TestElemwise::add_input_layout_checks() {
    for (VarNode* i : input())
        i->require_contiguous_layout();
}

void TestElemwise::plan_writable_forwarding() {
    // Lets output 0 take over the memory of input 0 where that is possible. The kernel tolerates
    // it because each part reads element i of both inputs before writing element i, and does not
    // read that element again.
    try_fwd_in2out_writable(this, 0, 0);
}

/* ---------------- TestView ---------------- */

TestView::TestView(VarNode* inp, const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(inp->owner_graph(), config, "view") {
    add_input({inp});
    add_output(Maybe<std::string>());
}

VarNode* TestView::make(VarNode* inp, const OprPlacementConfig& config) {
    return insert<TestView>(inp, config);
}

void TestView::init_output_static_infer_desc() {
    register_identity_shape(*this);
    // The view passes on the content unchanged, so a known input value is a known output value
    // too.
    register_identity_value_if_known(*this);
}

void TestView::plan_readonly_forwarding() {
    const MemPlan& src = input(0)->raw_mem_plan();
    // Forwards the complete input layout from offset 0. When the input has no valid plan nothing
    // is forwarded, and the output needs memory of its own.
    if (src.valid())
        output(0)->set_fwd_in2out_readonly(input(0),
                                           SubTensorView::from_element_offset(src.layout(), 0));
}

void TestView::scn_do_execute() {
    DeviceTensor src = input(0)->dev_tensor();
    DeviceTensor dest = output(0)->dev_tensor();
    // Equal pointers mean that the forwarding took effect and the data is already in place;
    // otherwise the content has to be copied.
    if (src.raw_ptr() != dest.raw_ptr())
        dest.copy_from_fixlayout(src);
}

/* ---------------- TestSubView ---------------- */

TestSubView::TestSubView(VarNode* inp, ptrdiff_t offset_elem, const dnn::TensorShape& shape,
                         const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(inp->owner_graph(), config, "sub_view"),
          m_offset_elem(offset_elem),
          m_shape(shape) {
    add_input({inp});
    add_output(Maybe<std::string>());
    // never a duplicate: tests tell views apart by node
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(this));
}

VarNode* TestSubView::make(VarNode* inp, ptrdiff_t offset_elem, const dnn::TensorShape& shape,
                           const OprPlacementConfig& config) {
    return insert<TestSubView>(inp, offset_elem, shape, config);
}

SubTensorView TestSubView::sub() const {
    // A dense layout of the requested shape in the input's dtype, starting at an offset counted in
    // elements, not bytes: offset 3 on Float32 starts 12 bytes in. Offset and shape together must
    // stay inside the input.
    return SubTensorView::from_element_offset(dnn::TensorLayout(m_shape, input(0)->dtype()),
                                              m_offset_elem);
}

void TestSubView::init_output_static_infer_desc() {
    // The shape is fixed at construction, so it is known without looking at the input.
    owner_graph()->static_infer_manager().register_shape_infer(output(0),
                                                               ShapeInferDesc::make_const(m_shape));
}

void TestSubView::plan_readonly_forwarding() {
    output(0)->set_fwd_in2out_readonly(input(0), sub());
}

/* ---------------- TestForceUpdate ---------------- */

TestForceUpdate::TestForceUpdate(VarNode* dest, VarNode* value, const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(dest->owner_graph(), config, "force_update") {
    add_input({dest, value});
    add_output(Maybe<std::string>());
    // Keyed by its own address, so two updates of the same variable with the same value remain two
    // operators and neither is dropped as a duplicate.
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(this));
}

VarNode* TestForceUpdate::make(VarNode* dest, VarNode* value, const OprPlacementConfig& config) {
    return insert<TestForceUpdate>(dest, value, config);
}

void TestForceUpdate::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    // Declares that running this operator changes the memory of an input, which the dependencies
    // alone do not show.
    prop.add_flag(NodeProp::Flag::FORCE_UPDATE_INPUT_VAR);
}

void TestForceUpdate::init_output_static_infer_desc() {
    register_identity_shape(*this);
    // Forced, unlike the attempt in the elementwise operator: the update reaches the destination
    // variable only if the output is written in that variable's own memory.
    output(0)->set_fwd_in2out_writable_force(input(0));
}

/* ---------------- TestDynShape ---------------- */

TestDynShape::TestDynShape(VarNode* shape_src, const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(shape_src->owner_graph(), config, "dyn_shape") {
    add_input({shape_src});
    add_output(Maybe<std::string>());
}

VarNode* TestDynShape::make(VarNode* shape_src, const OprPlacementConfig& config) {
    return insert<TestDynShape>(shape_src, config);
}

void TestDynShape::build_node_prop(NodeProp& prop) {
    SingleCNOperatorNodeBase::build_node_prop(prop);
    // The single input carries two dependency kinds at once, combined as bits: its value is read
    // on the host, and that value determines the output shape.
    prop.reset_dep_type(input(), {NodeProp::DepType::HOST_VALUE |
                                  NodeProp::DepType::OUTPUT_SHAPE_VALUE});
}

void TestDynShape::assign_output_dtypes() {
    output(0)->dtype(dnn::dtype::Float32());
}

// Fills the output with its own element indices, so a test knows the expected content from the
// shape alone: an input holding {2, 3} gives a 2 by 3 output with 0 to 5. The task holds the
// tensor by value to keep the memory until it runs.
void TestDynShape::scn_do_execute() {
    DeviceTensor dest = output(0)->mutable_dev_tensor();
    size_t n = dest.shape().total_nr_elems();
    comp_node().env().dispatcher()->dispatch([dest, n]() mutable {
        for (size_t i = 0; i < n; ++i)
            write_elem(dest, i, static_cast<double>(i));
    });
}

void TestDynShape::init_output_static_infer_desc() {
    owner_graph()->static_infer_manager().register_shape_infer(
            output(0), {SourceType::DEP, {{input(0), DepType::VALUE}},
                        [](dnn::TensorShape& dest, const InferInput& inp) {
                            shape_from_tensor_value(dest, inp.val[0].value());
                            return true;
                        }});
}

/* ---------------- TestFail, TestProbe, TestSplit ---------------- */

TestFail::TestFail(VarNode* inp, std::shared_ptr<std::atomic<int>> nr_fail,
                   const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(inp->owner_graph(), config, "fail"),
          m_nr_fail(std::move(nr_fail)) {
    add_input({inp});
    add_output(Maybe<std::string>());
    // Each instance is unique, so two failing operators on the same input are not merged, even
    // when they share one counter.
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(this));
}

VarNode* TestFail::make(VarNode* inp, std::shared_ptr<std::atomic<int>> nr_fail,
                        const OprPlacementConfig& config) {
    return insert<TestFail>(inp, std::move(nr_fail), config);
}

void TestFail::init_output_static_infer_desc() {
    register_identity_shape(*this);
}

void TestFail::scn_do_execute() {
    DeviceTensor src = input(0)->dev_tensor();
    DeviceTensor dest = output(0)->mutable_dev_tensor();
    // Name and counter are copied into the task, which may run after this method has returned.
    std::string name = cname();
    auto nr_fail = m_nr_fail;
    // on the node, as a kernel fails: the error belongs to the next wait
    comp_node().env().dispatcher()->dispatch([src, dest, name, nr_fail]() mutable {
        // A null counter fails on every run. Otherwise the counter holds the number of failures to
        // come: starting at 2, fetch_sub returns 2 and 1 for two failing runs, then 0, and the
        // third run copies the input. The atomic decrement lets several operators share the
        // counter.
        if (!nr_fail || nr_fail->fetch_sub(1) > 0)
            engine_throw("test operator %s failed", name.c_str());
        // on the node's thread: a copy task would queue behind later kernels
        std::memcpy(dest.raw_ptr(), src.raw_ptr(), src.layout().span().dist_byte());
    });
}

/* ---------------- TestOverwriteInput ---------------- */

TestOverwriteInput::TestOverwriteInput(VarNode* inp, const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(inp->owner_graph(), config, "overwrite") {
    add_input({inp});
    add_output(Maybe<std::string>());
}

VarNode* TestOverwriteInput::make(VarNode* inp, const OprPlacementConfig& config) {
    return insert<TestOverwriteInput>(inp, config);
}

void TestOverwriteInput::init_output_static_infer_desc() {
    register_identity_shape(*this);
}

void TestOverwriteInput::scn_do_execute() {
    DeviceTensor src = input(0)->dev_tensor();
    DeviceTensor dest = output(0)->mutable_dev_tensor();
    comp_node().env().dispatcher()->dispatch([src, dest]() mutable {
        // The order matters: the output is computed from the intact input before the first input
        // element is overwritten. The other way round, output element 0 would be 0 rather than the
        // old value plus 1. The input needs at least one element.
        size_t n = src.shape().total_nr_elems();
        for (size_t i = 0; i < n; ++i)
            write_elem(dest, i, read_elem(src, i) + 1);
        write_elem(src, 0, -1);
    });
}

TestProbe::TestProbe(VarNode* inp, std::shared_ptr<Record> rec, const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(inp->owner_graph(), config, "probe"), m_rec(std::move(rec)) {
    add_input({inp});
    add_output(Maybe<std::string>());
    // Probes on one input are kept apart by their record; those sharing input and record count as
    // equal. The record must not be null, since execution locks it.
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(m_rec.get()));
}

VarNode* TestProbe::make(VarNode* inp, std::shared_ptr<Record> rec,
                         const OprPlacementConfig& config) {
    return insert<TestProbe>(inp, std::move(rec), config);
}

void TestProbe::init_output_static_infer_desc() {
    register_identity_shape(*this);
}

void TestProbe::scn_do_execute() {
    // Probes on different nodes may share a record and run at the same time, hence the lock. The
    // entry is made directly and not through the dispatcher, so the thread id is that of the
    // thread executing the operator, and the output content is left unwritten.
    std::lock_guard<std::mutex> lk(m_rec->mtx);
    m_rec->runs.emplace_back(name(), std::this_thread::get_id());
}

TestSplit::TestSplit(VarNode* inp, const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(inp->owner_graph(), config, "split") {
    add_input({inp});
    add_output(std::string("a"));
    add_output(std::string("b"));
}

// Returns the operator because there are two outputs to reach; the caller picks them by index.
OperatorNodeBase* TestSplit::make(VarNode* inp, const OprPlacementConfig& config) {
    auto opr = std::make_unique<TestSplit>(inp, config);
    return inp->owner_graph()->insert_opr(std::move(opr));
}

void TestSplit::init_output_static_infer_desc() {
    auto& mgr = owner_graph()->static_infer_manager();
    // Both outputs mirror the input in full: each gets its shape and, if known, its value, not a
    // half of it.
    for (VarNode* o : output()) {
        mgr.register_shape_infer(o, ShapeInferDesc::make_identity(input(0)));
        if (has_value_desc(input(0)))
            mgr.register_value_infer(o, ValueInferDesc::make_identity(input(0)));
    }
}

/* ---------------- TestCustom ---------------- */

TestCustom::TestCustom(ComputingGraph& graph, const VarNodeArray& inputs, size_t nr_outputs,
                       Setup setup, uint32_t out_flags, const OprPlacementConfig& config)
        : SingleCNOperatorNodeBase(&graph, config, "custom"), m_setup(std::move(setup)) {
    add_input(inputs);
    for (size_t i = 0; i < nr_outputs; ++i) {
        VarNode* o = add_output(Maybe<std::string>());
        // The flags serve as both mask and value, so the given bits are set and the others keep
        // their state.
        if (out_flags)
            o->modify_flag(out_flags, out_flags);
    }
    // never a duplicate of another custom operator
    add_dedup_key<PODHash<const void*>>(static_cast<const void*>(this));
}

OperatorNodeBase* TestCustom::make(ComputingGraph& graph, const VarNodeArray& inputs,
                                   size_t nr_outputs, Setup setup, uint32_t out_flags,
                                   const OprPlacementConfig& config) {
    OprPlacementConfig cfg = config;
    // Without inputs there is no var to take a node from, so the default CPU is used. With inputs
    // the config is passed on as given.
    if (!cfg.get_single_comp_node().valid() && inputs.empty())
        cfg.comp_node(CompNode::default_cpu());
    auto opr = std::make_unique<TestCustom>(graph, inputs, nr_outputs, std::move(setup), out_flags,
                                             cfg);
    return graph.insert_opr(std::move(opr));
}

void TestCustom::assign_output_dtypes() {
    // A dtype that is already set is kept. The rest follow the first input, or Float32 when there
    // are no inputs.
    for (VarNode* o : output())
        if (!o->dtype().valid())
            o->dtype(input().empty() ? dnn::dtype::Float32() : input(0)->dtype());
}

void TestCustom::init_output_static_infer_desc() {
    // The test supplies its inference descriptions through this callback. With an empty one,
    // nothing is registered for the outputs.
    if (m_setup)
        m_setup(*this);
}

/* ---------------- registration ---------------- */

void register_test_opr_functions() {
    GraphOprFunctions f;
    f.elemwise_make = [](const VarNodeArray& inputs, int32_t mode,
                         const OprPlacementConfig& config) {
        return TestElemwise::make(inputs, mode, config);
    };
    f.typecvt_make = [](VarNode* var, dnn::DType dtype, const OprPlacementConfig& config) {
        return TestTypeCvt::make(var, dtype, config);
    };
    f.broadcast_make = [](VarNode* var, VarNode* tshp, const OprPlacementConfig& config) {
        return TestBroadcast::make(var, tshp, config);
    };
    f.reshape_make = [](VarNode* var, VarNode* tshp, int axis, const OprPlacementConfig& config) {
        return TestReshape::make(var, tshp, axis, config);
    };
    // The factory takes a list but uses its first var only; an empty list makes at(0) throw.
    f.shape_of_make = [](const VarNodeArray& inputs, int axis, const OprPlacementConfig& config) {
        return TestShapeOf::make(inputs.at(0), axis, config);
    };
    f.immutable_tensor_make = [](ComputingGraph& graph, const HostTensor& value,
                                 const OprPlacementConfig& config) {
        return TestConst::make(graph, value, config);
    };
    f.immutable_scalar_make = [](ComputingGraph& graph, const DTypeScalar& value,
                                 const OprPlacementConfig& config) {
        // Stricter than TestConst::make, which would fall back to the default CPU: a scalar brings
        // no tensor and hence no placement, so the caller has to name one.
        if (!config.get_single_comp_node().valid())
            engine_throw("comp node must be set for constructing ImmutableTensor from "
                         "DTypeScalar");
        // The scalar becomes a tensor of shape {1}, and exactly one element of its dtype is copied
        // from the raw storage.
        HostTensor h(CompNode::default_cpu(), dnn::TensorShape{1}, value.dtype());
        std::memcpy(h.raw_ptr(), value.storage(), value.dtype().size());
        return TestConst::make(graph, h, config);
    };
    // Each type has to belong to the operator that the matching factory above creates, so that
    // graph code can recognise the nodes it built through the table.
    f.elemwise_type = TestElemwise::typeinfo();
    f.typecvt_type = TestTypeCvt::typeinfo();
    f.broadcast_type = TestBroadcast::typeinfo();
    f.reshape_type = TestReshape::typeinfo();
    f.shape_of_type = TestShapeOf::typeinfo();
    f.immutable_tensor_type = TestConst::typeinfo();
    register_graph_opr_functions(f);
}

}  // namespace test
}  // namespace engine
