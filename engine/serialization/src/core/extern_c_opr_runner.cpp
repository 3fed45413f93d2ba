/*
 * Runs operators implemented by C plug-ins as nodes of the engine's graph. A plug-in registers a
 * creator under a name through the table from get_extern_c_opr_api; load finds that creator, turns
 * the stored bytes into a descriptor and hands it to make, which checks it and inserts the node.
 * From then on the node calls the descriptor's function pointers for dtypes, shapes and execution,
 * passing tensors converted to plain C structs. Version-35 descriptors are wrapped first, so the
 * node code deals with one descriptor type. The descriptor is reference counted, and its release
 * function runs when the last holder lets go.
 */
#include "serialization/extern_c_opr_runner.h"

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dnn/inline_vector.h"
#include "engine/comp_node_env.h"
#include "engine/error.h"
#include "engine/log.h"
#include "serialization/opr_context.h"

namespace engine {
namespace serialization {

// Serves as an identity as well as a text: dump compares type_name with the address of this array,
// so a descriptor with an equal string stored elsewhere does not count as a placeholder.
const char PLACEHOLDER_TYPE_NAME[] = "placeholder";

namespace {

using CreateDesc = OprDesc* (*)(size_t, const void*, size_t);
using CreateDescV35 = OprDescV35* (*)(size_t, const void*, size_t);

// One of the two creators is set: a version-35 entry's descriptors go
// through the 80-byte wrapper.
struct LoaderEntry {
    const char* name = nullptr;
    CreateDesc create_desc = nullptr;
    CreateDescV35 create_desc_v35 = nullptr;
};

// Plug-ins register before the models that use them load, but nothing
// stops a caller from loading a plug-in beside a running load; the lock
// costs nothing on these paths.
class LoaderRegistry {
public:
    // A function-local static is built on first use, so a plug-in may register from its own static
    // initializers whatever the initialization order.
    static LoaderRegistry& inst() {
        static LoaderRegistry reg;
        return reg;
    }

    // The first registration of a name wins: emplace leaves an existing entry alone and the caller
    // gets false. The map key is a std::string copy of the name.
    bool add(const char* name, const LoaderEntry& entry) {
        if (!name)
            return false;
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_map.emplace(name, entry).second;
    }

    bool remove(const char* name) {
        if (!name)
            return false;
        std::lock_guard<std::mutex> lk(m_mtx);
        return m_map.erase(name) > 0;
    }

    // Returns a copy, not a reference, because the lock ends with the call and another thread may
    // then remove the entry. An unknown name fails the assertion.
    LoaderEntry find(const std::string& name) {
        std::lock_guard<std::mutex> lk(m_mtx);
        auto iter = m_map.find(name);
        engine_assert_expr("iter != map.end()", iter != m_map.end(),
                           "can not find loader for ExternCOprRunner `%s'", name.c_str());
        return iter->second;
    }

private:
    std::mutex m_mtx;  // guards m_map
    std::unordered_map<std::string, LoaderEntry> m_map;
};

bool register_loader_v36(const ExternCOprLoader* loader) {
    if (!loader)
        return false;
    LoaderEntry e;
    e.name = loader->name;
    e.create_desc = loader->create_desc;
    return LoaderRegistry::inst().add(loader->name, e);
}

bool register_loader_v35(const ExternCOprLoaderV35* loader) {
    if (!loader)
        return false;
    LoaderEntry e;
    e.name = loader->name;
    e.create_desc_v35 = loader->create_desc;
    return LoaderRegistry::inst().add(loader->name, e);
}

bool unregister_loader(const char* name) {
    return LoaderRegistry::inst().remove(name);
}

/* ---------------- the version-35 wrapper ---------------- */

const OprDescV35* old_desc(const OprDesc* self) {
    return static_cast<const OprDescV35*>(self->user_data);
}

// Frees both halves of a wrapped descriptor. The unique_ptr takes the wrapper first, so it is
// deleted on return, after the plug-in has released the old descriptor, and also if that call
// throws.
void v35_release(OprDesc* self) {
    std::unique_ptr<OprDesc> wrapper(self);
    auto* old = static_cast<OprDescV35*>(self->user_data);
    old->release(old);
}

size_t v35_hash(const OprDesc* self) {
    return old_desc(self)->hash(old_desc(self));
}

int v35_is_same(const OprDesc* self, const OprDesc* other) {
    // only another wrapper around the same plug-in's function holds an old
    // descriptor that function may read
    if (other->is_same != &v35_is_same)
        return 0;
    const OprDescV35 *a = old_desc(self), *b = old_desc(other);
    // Wrappers from different plug-ins all carry v35_is_same, so the test above cannot tell them
    // apart; comparing the old function pointers does.
    if (a->is_same != b->is_same)
        return 0;
    return a->is_same(a, b);
}

void v35_execute(const OprDesc* self, const ExternCOprTensor* input,
                 const ExternCOprTensor* output) {
    old_desc(self)->execute(old_desc(self), input, output);
}

void v35_infer_shape(const OprDesc* self, const ExternCOprShape* input, ExternCOprShape* output) {
    old_desc(self)->infer_shape(old_desc(self), input, output);
}

// The adapters call every old function unchecked: a missing one is refused
// here with make's texts, after the old descriptor is given back.
void check_v35_desc(OprDescV35* old) {
    // Holds the first missing function in the order of the tests below; null after them means the
    // descriptor is complete.
    const char* missing_expr = nullptr;
    const char* missing_msg = nullptr;
    if (!old->release) {
        missing_expr = "desc->release";
        missing_msg = "release is not given";
    } else if (!old->hash) {
        missing_expr = "desc->hash";
        missing_msg = "hash is not given";
    } else if (!old->is_same) {
        missing_expr = "desc->is_same";
        missing_msg = "is_same is not given";
    } else if (!old->execute) {
        missing_expr = "desc->execute";
        missing_msg = "execute is not given";
    } else if (!old->infer_shape) {
        missing_expr = "desc->infer_shape";
        missing_msg = "infer_shape is not given";
    }
    if (!missing_expr)
        return;
    // If release itself is the missing function, there is no way to give the descriptor back and
    // the error is raised directly.
    if (old->release)
        old->release(old);
    assertion_failed(kNoLocation, __LINE__, nullptr, missing_expr, "%s", missing_msg);
}

// Takes ownership of the old descriptor and returns a wrapper that the caller must end through its
// release function, not with delete, since only v35_release also reaches the old one. The old
// pointer travels in user_data, where the adapters pick it up.
OprDesc* wrap_v35_desc(OprDescV35* old) {
    check_v35_desc(old);
    auto desc = std::make_unique<OprDesc>();
    std::memset(desc.get(), 0, sizeof(OprDesc));
    // The full size makes the constructor accept the wrapper as a current descriptor.
    desc->size = sizeof(OprDesc);
    desc->nr_output = old->nr_output;
    desc->type_name = old->type_name;
    desc->release = &v35_release;
    desc->hash = &v35_hash;
    desc->is_same = &v35_is_same;
    desc->execute = &v35_execute;
    desc->infer_shape = &v35_infer_shape;
    // With no dtype function, assign_output_dtypes falls back to the base class rule.
    desc->infer_dtype = nullptr;
    desc->user_data = old;
    desc->dynamic_param = nullptr;
    return desc.release();
}

// Ownership passes to the shared_ptr at once, so a descriptor that make later refuses is still
// released.
std::shared_ptr<OprDesc> share_desc(OprDesc* desc) {
    // make refuses a descriptor without release after it is shared
    return std::shared_ptr<OprDesc>(desc, [](OprDesc* d) {
        if (d->release)
            d->release(d);
    });
}

/* ---------------- dedup key and conversions ---------------- */

class ExternCOprDedupKey final : public Hashable {
public:
    explicit ExternCOprDedupKey(std::shared_ptr<OprDesc> desc) : m_desc(std::move(desc)) {}
    const void* dyn_typeinfo() const override {
        // The address of this static is the type's identity; its value is irrelevant.
        static const char tag = 0;
        return &tag;
    }
    uint64_t hash() const override { return m_desc->hash(m_desc.get()); }
    bool is_same(const Hashable& rhs) const override {
        // The cast is unchecked, so the caller must have found equal dyn_typeinfo values before
        // calling.
        const auto& other = static_cast<const ExternCOprDedupKey&>(rhs);
        return m_desc->is_same(m_desc.get(), other.m_desc.get()) != 0;
    }

private:
    std::shared_ptr<OprDesc> m_desc;
};

dnn::DType from_extern_dtype(ExternCOprDType code) {
    switch (code) {
        case EXTERN_C_OPR_FLOAT32: return dnn::dtype::Float32();
        case EXTERN_C_OPR_INT32: return dnn::dtype::Int32();
        case EXTERN_C_OPR_UINT8: return dnn::dtype::Uint8();
        case EXTERN_C_OPR_FLOAT16: return dnn::dtype::Float16();
        case EXTERN_C_OPR_INT16: return dnn::dtype::Int16();
        default: engine_throw("bad dtype value: %d", code);
    }
}

ExternCOprShape to_extern_shape(const dnn::TensorShape& shape) {
    ExternCOprShape ret;
    // Dimensions past ndim reach the plug-in as 0 instead of stack leftovers: a shape {2, 3} gives
    // ndim 2 and shape 2, 3, 0 and so on.
    std::memset(&ret, 0, sizeof(ret));
    ret.ndim = static_cast<uint32_t>(shape.ndim);
    for (size_t i = 0; i < shape.ndim; ++i)
        ret.shape[i] = static_cast<uint32_t>(shape.shape[i]);
    return ret;
}

dnn::TensorShape from_extern_shape(const ExternCOprShape& shape) {
    // The plug-in supplies ndim, and the loop below uses it to index a fixed-size array, so the
    // bound must be checked first.
    engine_assert_expr("shape.ndim <= TensorShape::MAX_NDIM",
                       shape.ndim <= dnn::TensorShape::MAX_NDIM, "shape ndim too large: %u",
                       shape.ndim);
    dnn::TensorShape ret;
    ret.ndim = shape.ndim;
    for (size_t i = 0; i < shape.ndim; ++i)
        ret.shape[i] = shape.shape[i];
    return ret;
}

template <class Tensor>
ExternCOprTensor to_extern_tensor(const Tensor& t) {
    // The result borrows the tensor's memory through data and owns nothing; the tensor must
    // outlive each use of it.
    ExternCOprTensor ret;
    ret.dtype = to_extern_dtype(t.dtype());
    ret.shape = to_extern_shape(t.shape());
    ret.data = t.raw_ptr();
    return ret;
}

// up to four entries inline: no allocation for small operators
using TensorArray = dnn::InlineVector<ExternCOprTensor, 4>;

}  // namespace

// The tables are static, so the returned pointer stays valid. For version 35 it really points to
// an ExternCOprApiV35, and a caller that asked for that version must use it as such. Any version
// other than the two known ones gives null.
const ExternCOprApi* get_extern_c_opr_api(int version) {
    static const ExternCOprApi api36{&register_loader_v36, &unregister_loader};
    static const ExternCOprApiV35 api35{&register_loader_v35, &unregister_loader};
    if (version == EXTERN_C_OPR_VERSION)
        return &api36;
    if (version == EXTERN_C_OPR_VERSION_V35)
        return reinterpret_cast<const ExternCOprApi*>(&api35);
    return nullptr;
}

// Only these five types have a C code. Everything else, quantized types and an invalid dtype
// included, ends in the error, so such a variable cannot be passed to a plug-in.
ExternCOprDType to_extern_dtype(dnn::DType dtype) {
    if (dtype.valid()) {
        switch (dtype.enumv()) {
            case dnn::DTypeEnum::Float32: return EXTERN_C_OPR_FLOAT32;
            case dnn::DTypeEnum::Int32: return EXTERN_C_OPR_INT32;
            case dnn::DTypeEnum::Uint8: return EXTERN_C_OPR_UINT8;
            case dnn::DTypeEnum::Float16: return EXTERN_C_OPR_FLOAT16;
            case dnn::DTypeEnum::Int16: return EXTERN_C_OPR_INT16;
            default: break;
        }
    }
    engine_throw("unsupported dtype for extern C API: %s", dtype.name());
}

/* ---------------- ExternCOprRunner ---------------- */

ExternCOprRunner::ExternCOprRunner(std::string name_text, const VarNodeArray& inputs,
                                   std::shared_ptr<OprDesc> desc,
                                   const OprPlacementConfig& config)
        : OutputShapeFromInputOprBase(inputs.at(0)->owner_graph(), config,
                                      desc->type_name ? desc->type_name : ""),
          m_desc(std::move(desc)),
          m_name_text(std::move(name_text)),
          m_has_param_field(m_desc->size == sizeof(OprDesc)) {
    // A descriptor may be shorter than OprDesc by exactly one pointer, the trailing dynamic_param
    // of older plug-ins. With an 80-byte OprDesc and 8-byte pointers, size 72 gives 8 and passes
    // with m_has_param_field false. Size 88 wraps around to a huge unsigned value and fails. The
    // code reads m_desc here because desc has already been moved from.
    size_t size_diff = sizeof(OprDesc) - m_desc->size;
    engine_assert_expr("0 == size_diff || sizeof(ExternCOprParam*) == size_diff",
                       size_diff == 0 || size_diff == sizeof(ExternCOprParam*),
                       "invalid OprDesc size: expect=%zu got=%u, may caused by extern_c_opr "
                       "mismatch, please confirm that the extern_c_opr used when compiling the "
                       "loader is consistent with the runtime caller build used",
                       sizeof(OprDesc), m_desc->size);
    add_input(inputs);
    opr::add_output_vars(*this, m_desc->nr_output, false);
    add_dedup_key<ExternCOprDedupKey>(m_desc);
}

ExternCOprRunner::~ExternCOprRunner() = default;

// The checks run before the node is built because the constructor and the later callbacks use
// these fields without testing them. infer_dtype is missing from the list because it is optional.
ExternCOprRunner* ExternCOprRunner::make(std::string name_text, const VarNodeArray& inputs,
                                         std::shared_ptr<OprDesc> desc,
                                         const OprPlacementConfig& config) {
    engine_assert(desc);
    engine_assert_expr("!inputs.empty() && desc->nr_output", !inputs.empty() && desc->nr_output);
    engine_assert_expr("desc->release", desc->release, "release is not given");
    engine_assert_expr("desc->hash", desc->hash, "hash is not given");
    engine_assert_expr("desc->is_same", desc->is_same, "is_same is not given");
    engine_assert_expr("desc->execute", desc->execute, "execute is not given");
    engine_assert_expr("desc->infer_shape", desc->infer_shape, "infer_shape is not given");
    OprPlacementConfig cfg = config;
    // The stored name serves as the node's name only if the config gives none. This must happen
    // before name_text is moved into the insert call below.
    if (!cfg.name().valid())
        cfg.name(name_text);
    OperatorNodeBase* opr = opr::insert_opr_of<ExternCOprRunner>(
            inputs[0]->owner_graph(), std::move(name_text), inputs, std::move(desc), cfg);
    return &opr->cast_final_safe<ExternCOprRunner>();
}

void ExternCOprRunner::add_input_layout_checks() {
    // plug-ins get no strides
    for (VarNode* i : input())
        i->require_contiguous_layout();
}

void ExternCOprRunner::assign_output_dtypes() {
    // Without a dtype function, the base class decides the output types and the C dtype codes are
    // not involved, so inputs are not limited to the five supported types at this step.
    if (!m_desc->infer_dtype) {
        OutputShapeFromInputOprBase::assign_output_dtypes();
        return;
    }
    dnn::InlineVector<ExternCOprDType, 4> in(input().size()), out(output().size(), 0);
    for (size_t i = 0; i < input().size(); ++i)
        in[i] = to_extern_dtype(input(i)->dtype());
    m_desc->infer_dtype(m_desc.get(), in.data(), out.data());
    // A code the plug-in returns outside the supported set throws here, before that output gets a
    // type.
    for (size_t i = 0; i < output().size(); ++i)
        output(i)->dtype(from_extern_dtype(out[i]));
}

void ExternCOprRunner::get_output_var_shape(const std::vector<dnn::TensorShape>& inp_shape,
                                            std::vector<dnn::TensorShape>& out_shape) {
    dnn::InlineVector<ExternCOprShape, 4> in(inp_shape.size()), out(output().size());
    for (size_t i = 0; i < inp_shape.size(); ++i)
        in[i] = to_extern_shape(inp_shape[i]);
    // Outputs start zeroed, so one that infer_shape leaves untouched reads back as ndim 0 and not
    // as random dimensions.
    for (auto& s : out)
        std::memset(&s, 0, sizeof(s));
    m_desc->infer_shape(m_desc.get(), in.data(), out.data());
    out_shape.resize(out.size());
    for (size_t i = 0; i < out.size(); ++i)
        out_shape[i] = from_extern_shape(out[i]);
}

// Checks caller-supplied tensors against the node's variables without changing either. The order
// matters: the array pointer and the count are verified before the loop indexes e_tensor and vars
// together, and ndim is verified before single dimensions are compared.
void ExternCOprRunner::check_dynamic_param(const char* kind, size_t nr_config_tensor,
                                           const ExternDeviceTensor* e_tensor,
                                           const VarNodeArray& vars) const {
    engine_assert_expr("e_tensor", e_tensor, "%s ExternDeviceTensor should not be null!!", kind);
    size_t var_node_size = vars.size();
    engine_assert_expr("nr_config_tensor == var_node_size", nr_config_tensor == var_node_size,
                       "param %s size provided by `config_extern_c_opr_dynamic_param` mismatch "
                       "with the number of %s, got %zu, expected %zu",
                       kind, kind, nr_config_tensor, var_node_size);
    for (size_t i = 0; i < nr_config_tensor; ++i) {
        const ExternDeviceTensor& t = e_tensor[i];
        engine_assert_expr("e_tensor[i].device_ptr", t.device_ptr,
                           "%s ExternDeviceTensor(index: %zu) device_ptr should not be null!!",
                           kind, i);
        ExternCOprDType dtype = to_extern_dtype(vars[i]->dtype());
        engine_assert_expr("param_dtype == dtype", t.dtype == dtype,
                           "%s dtype provided mismatch, expected: %u, got: %d", kind,
                           static_cast<unsigned>(t.dtype), dtype);
        const ExternCOprShape& param_shape = t.shape;
        const dnn::TensorShape& shape = vars[i]->shape();
        engine_assert_expr("shape.ndim == param_shape.ndim", param_shape.ndim == shape.ndim,
                           "%s ndim provided mismatch got: %u, expect: %zu of index: %zu", kind,
                           param_shape.ndim, shape.ndim, i);
        for (size_t j = 0; j < shape.ndim; ++j)
            engine_assert_expr("param_shape.shape[j] == shape.shape[j]",
                               param_shape.shape[j] == shape.shape[j],
                               "config %s shape should same with c opr %s shape: (got: %u "
                               "expect: %zu) of index: %zu",
                               kind, kind, param_shape.shape[j], shape.shape[j], j);
    }
}

void ExternCOprRunner::execute_on_comp_node() {
    // A descriptor from an older plug-in has no room for the parameter field, so the parameters
    // are ignored for it. A count of 0 means that side was not configured and is skipped; a
    // nonzero count must match the number of variables. The checks finish before any work is
    // queued.
    if (m_has_param_field && m_dynamic_param) {
        const ExternCOprParam& p = *m_dynamic_param;
        if (p.nr_input)
            check_dynamic_param("input", p.nr_input, p.input, input());
        if (p.nr_output)
            check_dynamic_param("output", p.nr_output, p.output, output());
    }
    CompNode node = comp_node();
    engine_assert(node.valid());
    // a MULTITHREAD node has a CPU environment too; only a CPU locator runs
    // the plug-in on the node's own worker
    if (node.device_type() != CompNode::DeviceType::CPU ||
        node.locator().type != CompNode::DeviceType::CPU) {
        execute_with_host_copies();
        return;
    }
    // The arrays are moved into the queued function because it may run after this method has
    // returned. They hold plain addresses taken now, so the tensors' memory must stay in place
    // until the plug-in has run.
    TensorArray inp, out;
    for (VarNode* v : input())
        inp.push_back(to_extern_tensor(v->dev_tensor()));
    for (VarNode* v : output())
        out.push_back(to_extern_tensor(v->dev_tensor()));
    // holds the descriptor, not the node: a replayed recording may outlive it
    node.env().dispatcher()->dispatch(
            [desc = m_desc, inp = std::move(inp), out = std::move(out)] {
                desc->execute(desc.get(), inp.data(), out.data());
            });
}

// Used when the plug-in cannot run on the node's own CPU worker: inputs are copied to host memory,
// the plug-in runs on the calling thread, and the outputs are copied back. The two waits make this
// path block until the node's queue is done.
void ExternCOprRunner::execute_with_host_copies() {
    CompNode node = comp_node();
    engine_log_debug("copy is needed to execute extern C opr `%s' on comp node `%s'", cname(),
                     node.to_string().c_str());
    std::vector<HostTensor> host_in(input().size()), host_out;
    for (size_t i = 0; i < input().size(); ++i)
        host_in[i].copy_from(input(i)->dev_tensor());
    host_out.reserve(output().size());
    // The plug-in writes into these tensors, so they are allocated with the shapes and dtypes
    // already inferred for the outputs.
    for (VarNode* v : output())
        host_out.emplace_back(node, v->shape(), v->dtype());
    // Only addresses are taken here, so the input copies may still be in progress. host_in and
    // host_out must not be changed from here on, as the arrays point into their memory.
    TensorArray inp, out;
    for (const HostTensor& t : host_in)
        inp.push_back(to_extern_tensor(t));
    for (const HostTensor& t : host_out)
        out.push_back(to_extern_tensor(t));
    // The plug-in reads host memory directly, so the queued input copies have to finish before
    // execute is called.
    node.sync();
    // an input of another comp node is copied by that node's own queue
    for (const HostTensor& t : host_in)
        if (t.comp_node().valid() && t.comp_node() != node)
            t.comp_node().sync();
    m_desc->execute(m_desc.get(), inp.data(), out.data());
    for (size_t i = 0; i < output().size(); ++i)
        output(i)->dev_tensor().copy_from_fixlayout(host_out[i]);
    // the copies read the host tensors, which go at return
    node.sync();
}

/* ---------------- serialization ---------------- */

OperatorNodeBase* ExternCOprRunner::load(OprLoadContext& ctx, const VarNodeArray& inputs,
                                         const OprPlacementConfig& config) {
    std::string name_text = ctx.read_sized_buffer();
    // The part before the first colon selects the loader, while the whole text is kept for the
    // node: "foo:bar" looks up "foo". Without a colon, or with one at the very start as in ":bar",
    // the whole text is the loader name.
    size_t colon = name_text.find(':');
    std::string loader_name =
            colon == std::string::npos || colon == 0 ? name_text : name_text.substr(0, colon);
    LoaderEntry entry = LoaderRegistry::inst().find(loader_name);
    SharedBuffer param = ctx.read_sized_shared_buffer();
    OprDesc* raw = nullptr;
    if (!entry.create_desc && !entry.create_desc_v35) {
        // a loader registered without its function
        engine_throw("desc create failed!");
    } else if (entry.create_desc) {
        raw = entry.create_desc(inputs.size(), param.data, param.size);
    } else {
        OprDescV35* old = entry.create_desc_v35(inputs.size(), param.data, param.size);
        // A null result has to be caught before wrapping, since wrap_v35_desc reads the descriptor
        // at once.
        if (!old)
            engine_throw("desc create failed!");
        raw = wrap_v35_desc(old);
    }
    if (!raw)
        engine_throw("desc create failed!");
    OperatorNodeBase* ret = make(std::move(name_text), inputs, share_desc(raw), config);
    // The buffer is held until creation is complete and then dropped. The node keeps no reference
    // to it, so a plug-in that needs the bytes later has to copy them.
    param = SharedBuffer();
    return ret;
}

// Only a placeholder can be written, because it carries the name and parameter bytes in user_data;
// for other descriptors the layout of user_data is known only to the plug-in.
void ExternCOprRunner::dump(OprDumpContext& ctx, const OperatorNodeBase& opr_) {
    auto& opr = const_cast<OperatorNodeBase&>(opr_).cast_final_safe<ExternCOprRunner>();
    const OprDesc* desc = opr.m_desc.get();
    engine_assert_expr("desc->type_name == PLACEHOLDER_TYPE_NAME",
                       desc->type_name == PLACEHOLDER_TYPE_NAME,
                       "only placeholder ExternCOprRunner can be dumped; got type %s",
                       desc->type_name ? desc->type_name : "(null)");
    const auto* data = static_cast<const ExternCOprPlaceholderData*>(desc->user_data);
    engine_assert(data && data->name);
    // The length excludes the terminating zero; the sized buffer carries its own length.
    ctx.write_sized_buffer(data->name, std::strlen(data->name));
    ctx.write_sized_buffer(data->param, data->param_len);
}

// The copy shares the descriptor with the source node, so no creator is called and the loader need
// not be registered any more. Going through make repeats its checks against the new inputs.
OperatorNodeBase* ExternCOprRunner::shallow_copy(const ShallowCopyEnv&,
                                                 const OperatorNodeBase& opr_,
                                                 const VarNodeArray& inputs,
                                                 const OprPlacementConfig& config) {
    auto& opr = const_cast<OperatorNodeBase&>(opr_).cast_final_safe<ExternCOprRunner>();
    return make(opr.m_name_text, inputs, opr.m_desc, config);
}

}  // namespace serialization
}  // namespace engine
