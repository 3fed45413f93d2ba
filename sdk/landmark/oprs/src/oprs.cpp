/*
 * Builds graph nodes from model records and queues their kernels. Each operator is a traits struct
 * holding its name, output dtype, parameter layout, shape rule and kernel task, and one class
 * template turns such a struct into a node. Loading parses the parameter buffer once, in the
 * constructor; shape inference checks the input against those parameters, and execution hands a
 * task to the dispatcher. The kernels check nothing, so the shape rules keep them inside their
 * arrays. A mutex-guarded table maps names to load functions and has to be filled before lookups
 * succeed.
 */
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "engine/error.h"
#include "sdk/oprs/kernels.h"
#include "sdk/oprs/sdk_oprs.h"
#include "serialization/opr_context.h"

namespace sdk {
namespace oprs {

using dnn::TensorShape;
using engine::DeviceTensor;
using engine::OprPlacementConfig;
using engine::VarNode;
using engine::serialization::OprLoadContext;
using Loader = engine::serialization::OprRegistry::Loader;

namespace {

// Reads the little-endian fields of one parameter buffer; nothing is read
// past its end.
class ParamReader {
public:
    // Keeps a reference to the bytes, so the string has to outlive the reader. Fields are read in
    // stored order, each call moving the position on.
    ParamReader(const std::string& bytes, const char* opr) : m_bytes(bytes), m_opr(opr) {}

    template <typename T>
    T value(const char* field) {
        T v;
        // Copied, not read through a typed pointer, since fields may be unaligned: after an i32
        // count of 3 and three i16 scales, the i32 biases start at offset 10. Byte order is kept,
        // so the host must be little-endian too.
        take(&v, sizeof(T), field);
        return v;
    }
    // An i32 count, then that many values.
    template <typename T>
    std::vector<T> array(int32_t n, const char* field) {
        // The caller has already read n, which lets one count serve two arrays. A negative n would
        // turn huge when cast to unsigned, so it is refused first.
        if (n < 0) engine_throw("%s: invalid vector length %d for %s", m_opr, n, field);
        // The size is checked before the vector is allocated, so an oversized count in a short
        // buffer throws without claiming memory.
        std::vector<T> v(check(uint64_t(n) * sizeof(T), field) / sizeof(T));
        // An empty vector's data() may be null, which memcpy must not be given.
        if (n) take(v.data(), v.size() * sizeof(T), field);
        return v;
    }

private:
    size_t check(uint64_t n, const char* field) const {
        // Compared with the bytes left, not as m_pos + n, which could wrap. m_pos moves by checked
        // amounts, so it never passes the size and the subtraction cannot underflow.
        if (n > m_bytes.size() - m_pos)
            engine_throw("%s: parameter buffer of %zu bytes ends before its %s", m_opr,
                         m_bytes.size(), field);
        return size_t(n);
    }
    void take(void* dst, size_t n, const char* field) {
        std::memcpy(dst, m_bytes.data() + m_pos, check(n, field));
        m_pos += n;
    }

    const std::string& m_bytes;
    const char* m_opr;
    size_t m_pos = 0;
};

[[noreturn]] void refuse_shape(const char* opr, const TensorShape& shape, const char* why) {
    engine_throw("%s: input %s %s", opr, shape.to_string().c_str(), why);
}

size_t count_of(const DeviceTensor& t) { return t.shape().total_nr_elems(); }

void require_4d(const char* opr, const TensorShape& in) {
    if (in.ndim != 4) refuse_shape(opr, in, "is not NCHW");
}

TensorShape halved(const TensorShape& in) { return {in[0], in[1], in[2] / 2, in[3] / 2}; }

using ParamsPtr = std::shared_ptr<const void>;
// Tasks carry their parameters type-erased. Nothing checks the cast, so P has to be the Params of
// the traits that made the task.
template <class P>
const P& as(const ParamsPtr& p) {
    return *static_cast<const P*>(p.get());
}

/* ---------------- the nine operators ---------------- */
// Each: its name, whether it reads a parameter buffer, the output dtype, the
// parameters, the shape rule and the kernel task.

struct XorTraits {
    static constexpr const char* kName = "Xor";
    static constexpr bool kHasParams = true;
    static dnn::DType out_dtype() { return dnn::dtype::Int8(); }
    struct Params {
        uint8_t operand;
    };
    static Params parse(ParamReader& r) { return {r.value<uint8_t>("operand")}; }
    static TensorShape output_shape(const TensorShape& in, const Params&) { return in; }
    static dnn::CpuDispatcher::Task task(const DeviceTensor& in, const DeviceTensor& out,
                                         ParamsPtr p) {
        // The task can outlive this call, so it holds copies: raw tensor pointers, which own
        // nothing, and p, whose shared ownership keeps the parameters alive as long as the task.
        return [src = in.ptr<uint8_t>(), dst = out.ptr<int8_t>(), n = count_of(in), p] {
            xor_kernel(src, dst, n, as<Params>(p).operand);
        };
    }
};

struct Div2Traits {
    static constexpr const char* kName = "div2";
    static constexpr bool kHasParams = false;
    static dnn::DType out_dtype() { return dnn::dtype::Int8(); }
    struct Params {};
    static Params parse(ParamReader&) { return {}; }
    static TensorShape output_shape(const TensorShape& in, const Params&) { return in; }
    static dnn::CpuDispatcher::Task task(const DeviceTensor& in, const DeviceTensor& out,
                                         ParamsPtr) {
        return [src = in.ptr<uint8_t>(), dst = out.ptr<int8_t>(), n = count_of(in)] {
            div2_kernel(src, dst, n);
        };
    }
};

struct ConvAffineTraits {
    static constexpr const char* kName = "conv_affine";
    static constexpr bool kHasParams = true;
    static dnn::DType out_dtype() { return dnn::dtype::Int32(); }
    struct Params {
        std::vector<int16_t> scale;
        std::vector<int32_t> bias;
    };
    static Params parse(ParamReader& r) {
        // A count of 3 means 4 + 6 + 12 = 22 bytes. Scale and bias end up equally long, so the
        // shape rule can test scale alone.
        const int32_t n = r.value<int32_t>("count");
        Params p;
        p.scale = r.array<int16_t>(n, "scale");
        p.bias = r.array<int32_t>(n, "bias");
        return p;
    }
    static TensorShape output_shape(const TensorShape& in, const Params& p) {
        require_4d(kName, in);
        // Fewer channels than scales is accepted and the spare entries go unread; more would index
        // past both arrays.
        if (in[1] > p.scale.size()) refuse_shape(kName, in, "has more channels than scales");
        return in;
    }
    static dnn::CpuDispatcher::Task task(const DeviceTensor& in, const DeviceTensor& out,
                                         ParamsPtr p) {
        const TensorShape& s = in.shape();
        return [src = in.ptr<int16_t>(), dst = out.ptr<int32_t>(), n = s[0], c = s[1],
                hw = s[2] * s[3], p] {
            const Params& q = as<Params>(p);
            conv_affine_kernel(src, dst, n, c, hw, q.scale.data(), q.bias.data());
        };
    }
};

struct ShrTraits {
    static constexpr const char* kName = "shr";
    static constexpr bool kHasParams = true;
    static dnn::DType out_dtype() { return dnn::dtype::Int8(); }
    struct Params {
        int32_t shift;
    };
    static Params parse(ParamReader& r) { return {r.value<int32_t>("shift")}; }
    static TensorShape output_shape(const TensorShape& in, const Params& p) {
        // parse accepts any value; the range is enforced here. The vector path negates the shift,
        // so a negative one would shift left.
        if (p.shift < 1 || p.shift > 16)
            engine_throw("shr: shift %d is outside 1..16", p.shift);
        return in;
    }
    static dnn::CpuDispatcher::Task task(const DeviceTensor& in, const DeviceTensor& out,
                                         ParamsPtr p) {
        return [src = in.ptr<int32_t>(), dst = out.ptr<int8_t>(), n = count_of(in), p] {
            shr_kernel(src, dst, n, as<Params>(p).shift);
        };
    }
};

struct HardtanhTraits {
    static constexpr const char* kName = "hardtanh";
    static constexpr bool kHasParams = true;
    static dnn::DType out_dtype() { return dnn::dtype::Int8(); }
    struct Params {
        int8_t lower, upper;
    };
    static Params parse(ParamReader& r) {
        Params p;
        p.lower = r.value<int8_t>("lower");
        p.upper = r.value<int8_t>("upper");
        return p;
    }
    static TensorShape output_shape(const TensorShape& in, const Params&) { return in; }
    static dnn::CpuDispatcher::Task task(const DeviceTensor& in, const DeviceTensor& out,
                                         ParamsPtr p) {
        return [src = in.ptr<int8_t>(), dst = out.ptr<int8_t>(), n = count_of(in), p] {
            hardtanh_kernel(src, dst, n, as<Params>(p).lower, as<Params>(p).upper);
        };
    }
};

template <bool kMax>
struct Pool2x2Traits {
    static constexpr const char* kName = kMax ? "pooling" : "pool2x2_avg";
    static constexpr bool kHasParams = false;
    static dnn::DType out_dtype() { return dnn::dtype::Int8(); }
    struct Params {};
    static Params parse(ParamReader&) { return {}; }
    static TensorShape output_shape(const TensorShape& in, const Params&) {
        require_4d(kName, in);
        // the average drops an odd last row or column; the maximum is not
        // defined for it
        if (kMax && (in[2] % 2 || in[3] % 2)) refuse_shape(kName, in, "has an odd H or W");
        return halved(in);
    }
    static dnn::CpuDispatcher::Task task(const DeviceTensor& in, const DeviceTensor& out,
                                         ParamsPtr) {
        const TensorShape& s = in.shape();
        // N and C merge into a plane count because each plane is pooled by itself: {2, 8, 6, 4} is
        // 16 planes of 6 x 4.
        return [src = in.ptr<int8_t>(), dst = out.ptr<int8_t>(), planes = s[0] * s[1], h = s[2],
                w = s[3]] {
            if (kMax) {
                max_pool2x2_kernel(src, dst, planes, h, w);
            } else {
                avg_pool2x2_kernel(src, dst, planes, h, w);
            }
        };
    }
};

struct FcTraits {
    static constexpr const char* kName = "FC";
    static constexpr bool kHasParams = true;
    static dnn::DType out_dtype() { return dnn::dtype::Int32(); }
    struct Params {
        int32_t in_features, out_features;
        std::vector<int8_t> weights;
    };
    static Params parse(ParamReader& r) {
        Params p;
        p.in_features = r.value<int32_t>("in_features");
        p.out_features = r.value<int32_t>("out_features");
        if (p.in_features < 0 || p.out_features < 0)
            engine_throw("FC: invalid feature counts %d x %d", p.in_features, p.out_features);
        // The weight count is derived, not stored: 512 inputs and 128 outputs need 65536 bytes
        // after the two counts. The 64-bit product of two non-negative i32 values is exact, and
        // the limit below keeps the cast back to i32 lossless.
        const uint64_t n = uint64_t(p.in_features) * uint64_t(p.out_features);
        if (n > uint64_t(std::numeric_limits<int32_t>::max()))
            engine_throw("FC: %d x %d weights are too many", p.in_features, p.out_features);
        p.weights = r.array<int8_t>(int32_t(n), "weights");
        return p;
    }
    static TensorShape output_shape(const TensorShape& in, const Params& p) {
        if (in.ndim < 1) refuse_shape(kName, in, "has no batch axis");
        // Axes after the first are flattened by count alone: {2, 8, 4, 4} holds 256 = 2 * 128
        // elements, suits in_features 128 and gives {2, out_features}.
        if (in.total_nr_elems() != in[0] * size_t(p.in_features))
            refuse_shape(kName, in, "does not hold N x in_features elements");
        return {in[0], size_t(p.out_features)};
    }
    static dnn::CpuDispatcher::Task task(const DeviceTensor& in, const DeviceTensor& out,
                                         ParamsPtr p) {
        return [src = in.ptr<int8_t>(), dst = out.ptr<int32_t>(), n = in.shape()[0], p] {
            const Params& q = as<Params>(p);
            fc_kernel(src, dst, n, size_t(q.in_features), size_t(q.out_features),
                      q.weights.data());
        };
    }
};

struct FcAffineTraits {
    static constexpr const char* kName = "fc_affine";
    static constexpr bool kHasParams = true;
    static dnn::DType out_dtype() { return dnn::dtype::Int32(); }
    struct Params {
        std::vector<int32_t> scale, bias;
    };
    static Params parse(ParamReader& r) {
        const int32_t n = r.value<int32_t>("count");
        Params p;
        p.scale = r.array<int32_t>(n, "scale");
        p.bias = r.array<int32_t>(n, "bias");
        return p;
    }
    static TensorShape output_shape(const TensorShape& in, const Params& p) {
        if (in.ndim < 2) refuse_shape(kName, in, "is not (N, F)");
        if (in[1] > p.scale.size()) refuse_shape(kName, in, "has more features than scales");
        // Trailing axes of 1 pass, as in {2, 10, 1, 1}. The kernel handles N x F values, so with
        // more per row part of the output would stay unwritten.
        if (in.total_nr_elems() != in[0] * in[1])
            refuse_shape(kName, in, "has values beyond its first two axes");
        return in;
    }
    static dnn::CpuDispatcher::Task task(const DeviceTensor& in, const DeviceTensor& out,
                                         ParamsPtr p) {
        return [src = in.ptr<int32_t>(), dst = out.ptr<int32_t>(), n = in.shape()[0],
                f = in.shape()[1], p] {
            const Params& q = as<Params>(p);
            fc_affine_kernel(src, dst, n, f, q.scale.data(), q.bias.data());
        };
    }
};

// Graph calls reach the base's virtual functions and go from here to the static functions of
// Traits, with the parameters parsed at construction.
template <class Traits>
class SdkOpr final : public SdkOprBase {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL

public:
    using Params = typename Traits::Params;

    SdkOpr(VarNode* input, const OprPlacementConfig& config, std::string param_bytes)
            : SdkOprBase(input, config, Traits::kName, Traits::out_dtype(), param_bytes) {
        // this-> picks the base's accessor, as the bare name is the constructor's argument; the
        // reader thus refers to the node's stored copy. A parse failure throws, so no node is left
        // with half-read parameters.
        ParamReader reader(this->param_bytes(), Traits::kName);
        m_params = std::make_shared<const Params>(Traits::parse(reader));
    }

    static engine::OperatorNodeBase* load(OprLoadContext& ctx, const engine::VarNodeArray& inputs,
                                          const OprPlacementConfig& config) {
        engine_assert_expr("inputs.size() == 1", inputs.size() == 1);
        // kHasParams has to match what the model stores, since a buffer is read from the record
        // just when it is true.
        std::string bytes = Traits::kHasParams ? ctx.read_sized_buffer() : std::string();
        return engine::opr::insert_opr_of<SdkOpr>(&ctx.graph(), inputs[0], config,
                                                  std::move(bytes));
    }

private:
    TensorShape output_shape(const TensorShape& in) const override {
        return Traits::output_shape(in, *m_params);
    }
    void dispatch(engine::CompNodeCpuDispatcher& dispatcher, const DeviceTensor& in,
                  const DeviceTensor& out) override {
        dispatcher.dispatch(Traits::task(in, out, m_params));
    }

    // Never changed after construction, so queued tasks can share it with the node without a lock.
    std::shared_ptr<const Params> m_params;
};

struct LoaderTable {
    std::mutex mutex;  // guards loaders
    std::map<std::string, Loader> loaders;
};

// The local static is built on first use, once even with several threads calling, so the
// initialisation order of other units does not matter.
LoaderTable& loader_table() {
    static LoaderTable table;
    return table;
}

// Call with table.mutex held. emplace leaves an existing entry alone, so the first loader under a
// name stays.
template <class Traits>
void add_loader(LoaderTable& table) {
    table.loaders.emplace(Traits::kName, &SdkOpr<Traits>::load);
}

}  // namespace

SdkOprBase::SdkOprBase(VarNode* input, const OprPlacementConfig& config, const char* name,
                       dnn::DType out_dtype, std::string param_bytes)
        : OutputShapeFromInputOprBase(input->owner_graph(), config, name),
          m_param_bytes(std::move(param_bytes)) {
    add_input({input});
    add_output({});
    output(0)->dtype(out_dtype);
    // parameters differ between nodes of one input: never merged
    add_dedup_key<engine::PODHash<const void*>>(static_cast<const void*>(this));
}

// The kernels step through bare pointers without strides, so a layout with gaps would be misread.
void SdkOprBase::add_input_layout_checks() { input(0)->require_contiguous_layout(); }

void SdkOprBase::get_output_var_shape(const std::vector<TensorShape>& inp_shape,
                                      std::vector<TensorShape>& out_shape) {
    out_shape.assign(1, output_shape(inp_shape.at(0)));
}

// The task is built anew at each execution, so it takes the tensors' current pointers and shapes.
// The kernel is queued here, not called.
void SdkOprBase::scn_do_execute() {
    engine::CompNodeCpuDispatcher& dispatcher = *comp_node().env().dispatcher();
    dispatch(dispatcher, input(0)->dev_tensor(), output(0)->dev_tensor());
}

// Registration does not read this list, so a change to the operators has to be made in both.
const char* const kSdkOperatorNames[9] = {"Xor",     "div2", "conv_affine",
                                          "shr",     "hardtanh", "pooling",
                                          "FC",      "fc_affine", "pool2x2_avg"};

void register_sdk_operators() {
    LoaderTable& table = loader_table();
    std::lock_guard<std::mutex> lock(table.mutex);
    // A filled table makes a repeat call return at once. The lock covers the whole fill, so a
    // concurrent lookup waits until it is done.
    if (!table.loaders.empty()) return;
    add_loader<XorTraits>(table);
    add_loader<Div2Traits>(table);
    add_loader<ConvAffineTraits>(table);
    add_loader<ShrTraits>(table);
    add_loader<HardtanhTraits>(table);
    add_loader<Pool2x2Traits<true>>(table);
    add_loader<FcTraits>(table);
    add_loader<FcAffineTraits>(table);
    add_loader<Pool2x2Traits<false>>(table);
}

// Returns a copy, so the caller needs no lock to use the loader. Before registration every name
// gives an empty one.
Loader find_sdk_opr_loader(const std::string& name) {
    LoaderTable& table = loader_table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.loaders.find(name);
    return it == table.loaders.end() ? Loader() : it->second;
}

}  // namespace oprs
}  // namespace sdk
