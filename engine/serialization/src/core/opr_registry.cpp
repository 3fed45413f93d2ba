/*
 * Keeps the operator records that dumping, loading and shallow copying look up, and codes data
 * types and sized buffers for the operator contexts. add() stores a record and indexes its address
 * by id, type, name and unversioned id; the find functions return those pointers or null. The
 * dynamic record is the exception to unique ids: its loader reads a string id and asks the loader
 * maker in the config for the real loader. init_serialization fills the tables once, in a fixed
 * order, and has to run before its records can be found.
 */
#include "serialization/opr_registry.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/error.h"
#include "opr/registration.h"
#include "serialization/opr_context.h"
#include "serialization/shallow_copy.h"

namespace engine {
namespace serialization {

namespace {

// Filled once at start-up and only read afterwards, so no lock.
struct Tables {
    std::deque<OprRegistry> pool;  // stable addresses
    std::unordered_map<uint64_t, OprRegistry*> by_id;
    std::unordered_map<const TypeInfo*, OprRegistry*> by_type;
    std::unordered_map<std::string, OprRegistry*> by_name;
    std::unordered_map<uint64_t, OprRegistry*> by_unversioned;
    // Records that share the dynamic id. by_id keeps pointing to the dynamic record itself, so
    // these are reached by type or name.
    std::deque<OprRegistry> dynamic_extra;

    Tables() {
        for (auto* m : {&by_id, &by_unversioned})
            m->max_load_factor(1.0);
        by_type.max_load_factor(1.0);
        by_name.max_load_factor(1.0);
    }
};

// The static is built on the first call, so add() works whichever caller comes first.
Tables& ensure_tables() {
    static Tables tables;
    return tables;
}

}  // namespace

void OprRegistry::add(const OprRegistry& record) {
    Tables& t = ensure_tables();
    uint64_t persist_id = record.persist_type_id;
    // A null placeholder claims the id, so one lookup both tests and inserts; the address is
    // filled in once the record is in the pool.
    auto registry_ins = t.by_id.emplace(persist_id, nullptr);
    OprRegistry* stored;
    if (registry_ins.second) {
        t.pool.push_back(record);
        stored = &t.pool.back();
        registry_ins.first->second = stored;
    } else {
        // Reuse is allowed for the dynamic id alone. The dynamic record must be the first to take
        // that id, or its own add() would re-enter dynamic_registry() while the static there is
        // still being built.
        engine_assert(registry_ins.second || persist_id == dynamic_registry()->persist_type_id,
                      "duplicated operator persist_type_id: %s", std::to_string(persist_id).c_str());
        // A loader given here could not be reached, as lookup by id yields the dynamic record.
        engine_assert(!record.loader);
        t.dynamic_extra.push_back(record);
        stored = &t.dynamic_extra.back();
    }
    if (record.type) {
        auto res = t.by_type.emplace(record.type, stored);
        engine_assert(res.second, "duplicated OprRegistry type: %s", record.type->name);
        // The default goes into the stored copy; the caller's record is not changed.
        if (!stored->shallow_copy)
            stored->shallow_copy = &copy_via_memory;
    } else {
        // Without a type the record cannot be found by type, so a dumper or shallow copy would be
        // out of reach. Records that just load an older form fit this case.
        engine_assert(!record.dumper);
        engine_assert(!record.shallow_copy);
    }
    if (!record.name.empty()) {
        bool n2r = !t.by_name.emplace(record.name, stored).second;
        engine_assert(!n2r, "duplicated OprRegistry name: %s", record.name.c_str());
    }
    // Zero means there is no unversioned id. When the dynamic one repeats, emplace keeps the first
    // entry and the repeat is let through.
    if (record.unversioned_type_id) {
        auto res = t.by_unversioned.emplace(record.unversioned_type_id, stored);
        engine_assert(res.second ||
                              record.unversioned_type_id == dynamic_registry()->unversioned_type_id,
                      "duplicated OprRegistry unversioned id: %s",
                      std::to_string(record.unversioned_type_id).c_str());
    }
}

const OprRegistry* OprRegistry::find_by_id(uint64_t persist_id) {
    Tables& t = ensure_tables();
    auto it = t.by_id.find(persist_id);
    return it == t.by_id.end() ? nullptr : it->second;
}

const OprRegistry* OprRegistry::find_by_type(const TypeInfo* type) {
    Tables& t = ensure_tables();
    auto it = t.by_type.find(type);
    return it == t.by_type.end() ? nullptr : it->second;
}

const OprRegistry* dynamic_registry() {
    static const OprRegistry* ret = [] {
        OprRegistry r;
        r.persist_type_id = kDynamicRegistryId;
        r.loader = &load_dynamic_opr;
        r.unversioned_type_id = kDynamicRegistryId;
        OprRegistry::add(r);
        return OprRegistry::find_by_id(kDynamicRegistryId);
    }();
    engine_assert(ret);
    return ret;
}

OperatorNodeBase* load_dynamic_opr(OprLoadContext& ctx, const VarNodeArray& inputs,
                                   const OprPlacementConfig& config) {
    // The id string stands ahead of the operator's own data, so it must be read before the made
    // loader takes over the same context.
    std::string id = ctx.read_sized_buffer();
    OprRegistry::Loader loader = ctx.make_opr_loader(id);
    return loader(ctx, inputs, config);
}

void serialize_dtype(dnn::DType dtype, const RawWriter& write) {
    using E = dnn::DTypeEnum;
    int32_t ev = static_cast<int32_t>(dtype.enumv());
    write(&ev, sizeof(ev));
    if (!dtype.has_param())
        return;
    const dnn::DTypeParam& p = reinterpret_cast<const dnn::DTypeParamTrait*>(dtype.trait())->param;
    switch (dtype.enumv()) {
        case E::Quantized8Asymm:
        case E::Quantized4Asymm: {
            // The scale takes bytes 0 to 3 and the zero point byte 4; bytes 5 to 7 stay zero from
            // the initialiser, so equal types give equal output. With the enum word that makes 12
            // bytes, against 8 for the types that store a scale alone.
            uint8_t buf[8] = {};
            std::memcpy(buf, &p.scale, 4);
            buf[4] = p.zero_point;
            write(buf, sizeof(buf));
            break;
        }
        case E::QuantizedS32:
        case E::QuantizedS8:
        case E::QuantizedS4:
        case E::QuantizedS16:
            write(&p.scale, 4);
            break;
        default:
            break;
    }
}

dnn::DType deserialize_dtype(const RawReader& read) {
    using E = dnn::DTypeEnum;
    int32_t ev;
    read(&ev, sizeof(ev));
    // For 0 to 13 nothing more is read. Other values must match a quantized case below, whose
    // reads mirror the writes of serialize_dtype, or the load fails.
    if (ev >= 0 && ev <= 13)
        return dnn::DType::from_enum(static_cast<E>(ev));
    float scale;
    switch (static_cast<E>(ev)) {
        case E::Quantized8Asymm:
        case E::Quantized4Asymm: {
            uint8_t buf[8];
            read(buf, sizeof(buf));
            std::memcpy(&scale, buf, 4);
            if (static_cast<E>(ev) == E::Quantized8Asymm)
                return dnn::dtype::Quantized8Asymm(scale, buf[4]);
            return dnn::dtype::Quantized4Asymm(scale, buf[4]);
        }
        case E::QuantizedS32:
            read(&scale, 4);
            return dnn::dtype::QuantizedS32(scale);
        case E::QuantizedS8:
            read(&scale, 4);
            return dnn::dtype::QuantizedS8(scale);
        case E::QuantizedS4:
            read(&scale, 4);
            return dnn::dtype::QuantizedS4(scale);
        case E::QuantizedS16:
            read(&scale, 4);
            return dnn::dtype::QuantizedS16(scale);
        default:
            engine_assert(false, "unexpected serialized dtype: invalid enumv %d", ev);
    }
}

/* ---------------- the parameter toolkit of the contexts ---------------- */

namespace {
constexpr uint32_t kDTypeTag = 0xB83D5F46u;
}

OprRegistry::Loader OprLoadContext::make_opr_loader(const std::string& id) {
    const auto& maker = config().opr_loader_maker;
    if (!maker)
        engine_throw("opr_loader_maker not set in LoadConfig; but opr loader with id %s is needed",
                     id.c_str());
    return maker(id);
}

dnn::DType OprLoadContext::read_dtype() {
    // Reader and writer must agree on this flag: if one side used the tag and the other did not,
    // the reads would be off by four bytes.
    if (m_param_tag_enabled) {
        uint32_t tag;
        read(&tag, sizeof(tag));
        if (tag != kDTypeTag)
            engine_throw("ERROR tag");
    }
    return deserialize_dtype([this](void* p, size_t n) { read(p, n); });
}

std::string OprLoadContext::read_sized_buffer() {
    uint32_t n;
    read(&n, sizeof(n));
    std::string ret(n, '\0');
    if (n)
        read(&ret[0], n);
    return ret;
}

SharedBuffer OprLoadContext::read_sized_shared_buffer() {
    uint32_t n;
    read(&n, sizeof(n));
    return read_shared_buffer(n);
}

void OprDumpContext::write_dtype(dnn::DType dtype) {
    if (m_param_tag_enabled) {
        uint32_t tag = kDTypeTag;
        write(&tag, sizeof(tag));
    }
    serialize_dtype(dtype, [this](const void* p, size_t n) { write(p, n); });
}

void OprDumpContext::write_sized_buffer(const void* data, size_t n) {
    // Checked before the cast, which would cut a larger size down to its low 32 bits and store a
    // wrong length.
    engine_assert_expr("n <= UINT32_MAX", n <= UINT32_MAX);
    uint32_t n32 = static_cast<uint32_t>(n);
    write(&n32, sizeof(n32));
    if (n)
        write(data, n);
}

void install_const_shape_load_query();  // graph_loader.cpp

void init_serialization() {
    static std::once_flag once;
    // The dynamic record goes in before the main sequence, so that later records sharing its id
    // are accepted as repeats.
    std::call_once(once, [] {
        init_engine();
        register_nms_keep_serialization();
        dynamic_registry();
        register_opr_serialization();
        install_shallow_copy();
        install_const_shape_load_query();
    });
}

}  // namespace serialization
}  // namespace engine
