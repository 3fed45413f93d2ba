/*
 * Loads plug-in libraries that supply custom operators and turns their loaders into descriptors
 * the SDK can run. The plug-in's init function receives a getter for an API table; through the
 * SDK's own table it registers loaders by name in ExternCOprManager. An ExternCOprDescHolder later
 * asks the manager for a descriptor by that name and forwards execution and shape inference to it.
 * Descriptors of the version-35 layout are wrapped, so callers handle a single type.
 */
#include "sdk/extern_c_loader.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <new>

#include "engine/error.h"
#include "sdk/entry.h"
#include "sdk/log.h"
#include "serialization/extern_c_opr_runner.h"
#include "vynbase_fd.h"

namespace sdk {

namespace {

void log_error(const std::string& text) {
    if (log_enabled(4)) sdk_log(4, text);
}

// A descriptor of size 72 over an old one, which it keeps as user data.
OprDescV35* old_of(const OprDesc* desc) { return static_cast<OprDescV35*>(desc->user_data); }

// The old descriptor is released through its own function, and the wrapper by delete because
// wrap_v35 made it with new. The address of this function also marks a descriptor as a wrapper,
// which v35_is_same relies on.
void v35_release(OprDesc* self) {
    OprDescV35* old = old_of(self);
    old->release(old);
    delete self;
}

// The plug-in's function expects its own descriptor, so the old one is passed and not the wrapper.
// No null check is needed: wrap_v35 installs this only when the old descriptor has a hash.
size_t v35_hash(const OprDesc* self) { return old_of(self)->hash(old_of(self)); }

int v35_is_same(const OprDesc* self, const OprDesc* other) {
    // only another wrapper has an old descriptor to compare with
    if (other->release != &v35_release) return 0;
    return old_of(self)->is_same(old_of(self), old_of(other));
}

void v35_execute(const OprDesc* self, const ExternCOprTensor* input,
                 const ExternCOprTensor* output) {
    old_of(self)->execute(old_of(self), input, output);
}

void v35_infer_shape(const OprDesc* self, const ExternCOprShape* input, ExternCOprShape* output) {
    old_of(self)->infer_shape(old_of(self), input, output);
}

// Takes over the old descriptor only on success; if the allocation throws, the caller still owns
// it. A missing hash or is_same stays null in the wrapper, so its absence remains visible.
OprDesc* wrap_v35(OprDescV35* old) {
    auto* desc = new OprDesc();
    desc->size = 72;
    desc->nr_output = old->nr_output;
    desc->type_name = old->type_name;
    desc->release = &v35_release;
    desc->hash = old->hash ? &v35_hash : nullptr;
    desc->is_same = old->is_same ? &v35_is_same : nullptr;
    desc->execute = &v35_execute;
    desc->infer_shape = &v35_infer_shape;
    desc->user_data = old;
    return desc;
}

// A descriptor the SDK can run and release; a refused one is released here.
template <typename Desc>
bool usable(Desc* desc) {
    // Hash and is_same are optional, these three are not. A refused descriptor without a release
    // function is left alone, as there is no way to free it.
    if (desc->release && desc->execute && desc->infer_shape) return true;
    if (desc->release) desc->release(desc);
    return false;
}

// The SDK's API tables: no exception may reach the plug-in.
bool api_register(const ExternCOprLoader* loader) {
    return run_entry([&] { return ExternCOprManager::inst().register_loader(loader); });
}

bool api_register_v35(const ExternCOprLoaderV35* loader) {
    return run_entry([&] { return ExternCOprManager::inst().register_loader(loader); });
}

bool api_unregister(const char* name) {
    return run_entry([&] { return ExternCOprManager::inst().unregister_loader(name); });
}

const ExternCOprApi kApi = {&api_register, &api_unregister};
// The version-35 table, read by the plug-in as an ExternCOprApiV35.
const ExternCOprApiV35 kApiV35 = {&api_register_v35, &api_unregister};

// Starts with a semicolon so that it can be appended directly to a caller's folder list.
constexpr const char* kAdspFolders = ";/system/lib/rfsa/adsp;/system/vendor/lib/rfsa/adsp;/dsp";

}  // namespace

ExternCOprManager& ExternCOprManager::inst() {
    static ExternCOprManager manager;
    return manager;
}

bool ExternCOprManager::add(const std::string& name, const Entry& entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // emplace does not overwrite, so a second loader under a name already present is refused with
    // false and the first stays in force.
    return m_loaders.emplace(name, entry).second;
}

bool ExternCOprManager::register_loader(const ExternCOprLoader* loader) {
    if (!loader || !loader->name || !loader->create_desc) return false;
    // The other version's half is value-initialised, so its create_desc is null.
    // ExternCOprManager::create_desc uses that to tell which kind of loader an entry holds.
    return add(loader->name, Entry{*loader, {}});
}

bool ExternCOprManager::register_loader(const ExternCOprLoaderV35* loader) {
    if (!loader || !loader->name || !loader->create_desc) return false;
    return add(loader->name, Entry{{}, *loader});
}

bool ExternCOprManager::unregister_loader(const char* name) {
    if (!name) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_loaders.erase(name) > 0;
}

// Returns a descriptor the caller must release, or null after logging when the name is unknown or
// the plug-in's result is missing or refused.
OprDesc* ExternCOprManager::create_desc(const std::string& name, size_t nr_input,
                                        const void* data, size_t size) {
    Entry entry;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_loaders.find(name);
        if (it == m_loaders.end()) {
            log_error("can not find loader for ExternCOprManager `" + name + "'");
            return nullptr;
        }
        // Copied so that the plug-in's create_desc runs without the lock; it may then register or
        // unregister loaders without deadlocking, and a concurrent unregister cannot invalidate
        // the entry.
        entry = it->second;
    }
    OprDesc* desc = nullptr;
    if (entry.loader.create_desc) {
        desc = entry.loader.create_desc(nr_input, data, size);
        if (desc && !usable(desc)) desc = nullptr;
    } else {
        OprDescV35* old = entry.loader_v35.create_desc(nr_input, data, size);
        if (old && usable(old)) {
            try {
                desc = wrap_v35(old);
            } catch (...) {
                // No wrapper exists yet to own the old descriptor, so it would leak if not
                // released before the exception goes on.
                old->release(old);
                throw;
            }
        }
    }
    if (!desc) log_error("desc create failed!");
    return desc;
}

// Passed to the plug-in's init as its getter. A version other than the two handled here gets null,
// which the plug-in has to check for.
const ExternCOprApi* sdk_extern_c_opr_api(int version) {
    if (version == EXTERN_C_OPR_VERSION) return &kApi;
    if (version == EXTERN_C_OPR_VERSION_V35) return reinterpret_cast<const ExternCOprApi*>(&kApiV35);
    return nullptr;
}

ExternCOprDescHolder::ExternCOprDescHolder(const std::string& name, size_t nr_input,
                                           const void* data, size_t size, bool& ok) {
    OprDesc* desc = ExternCOprManager::inst().create_desc(name, nr_input, data, size);
    ok = desc != nullptr;
    // The plug-in allocated the descriptor, so it must be freed by its own release function and
    // not by delete. On failure m_desc stays empty, and execute and infer_shape then fail their
    // assertion.
    if (ok) m_desc.reset(desc, [](OprDesc* d) { d->release(d); });
}

void ExternCOprDescHolder::execute(const ExternCOprTensor* inputs,
                                   const ExternCOprTensor* outputs) const {
    engine_assert(m_desc);
    m_desc->execute(m_desc.get(), inputs, outputs);
}

void ExternCOprDescHolder::infer_shape(const ExternCOprShape* inputs,
                                       ExternCOprShape* outputs) const {
    engine_assert(m_desc);
    m_desc->infer_shape(m_desc.get(), inputs, outputs);
}

namespace {

// The plug-in interface's own three codes.
ExternCOprDType code_of(dnn::DType dtype) {
    if (dtype.valid()) {
        switch (dtype.enumv()) {
            case dnn::DTypeEnum::Float32:
                return EXTERN_C_OPR_FLOAT32;
            case dnn::DTypeEnum::Int32:
                return EXTERN_C_OPR_INT32;
            case dnn::DTypeEnum::Uint8:
                return EXTERN_C_OPR_UINT8;
            default:
                break;
        }
    }
    sdk_fail(std::string("to_extern_c_opr_tensor: unsupported dtype ") + dtype.name());
}

}  // namespace

// The result borrows the tensor's memory through data, so the tensor must outlive it.
ExternCOprTensor to_extern_c_opr_tensor(const engine::HostTensor& tensor) {
    ExternCOprTensor ret{};
    ret.dtype = code_of(tensor.dtype());
    const dnn::TensorLayout& layout = tensor.layout();
    ret.shape.ndim = static_cast<uint32_t>(layout.ndim);
    for (size_t i = 0; i < layout.ndim; ++i) {
        // A dimension of 4294967296 would turn into 0 in the cast below, so it is refused instead.
        engine_assert(layout[i] <= UINT32_MAX);
        ret.shape.shape[i] = static_cast<uint32_t>(layout[i]);
    }
    ret.data = tensor.raw_ptr();
    return ret;
}

// Replaces any earlier value of the variable. Given "/data/dsp", the result begins
// "/data/dsp;/system/lib/rfsa/adsp"; a null value leaves just the built-in folders after a leading
// semicolon.
void set_adsp_library_path(const char* value) {
    std::string text = std::string(value ? value : "") + kAdspFolders;
    setenv("ADSP_LIBRARY_PATH", text.c_str(), 1);
}

bool load_extern_c_opr_plugin(const char* path, bool use_engine_api) {
    void* handle = dlopen(path, RTLD_LAZY);
    if (!handle) {
        // Read once into a variable, because dlerror clears the message and a second call would
        // return null.
        const char* why = dlerror();
        log_error(std::string("Unable to dlopen ") + path + "(" + (why ? why : "") + ")");
        return false;
    }
    auto init = reinterpret_cast<ExternCOprInitFunc>(dlsym(handle, EXTERN_C_OPR_INIT_FUNC));
    if (!init) {
        log_error("Unable to dlsym " EXTERN_C_OPR_INIT_FUNC);
        dlclose(handle);
        return false;
    }
    // The library stays open after success, since the loaders it registers point into its code.
    // Choosing the engine's getter makes the plug-in register through the engine's table instead
    // of the one in this namespace.
    init(use_engine_api ? &engine::serialization::get_extern_c_opr_api : &sdk_extern_c_opr_api);
    return true;
}

}  // namespace sdk

namespace {

// Turns the status-style null report into the bool that the loader entry points return.
bool refuse_null(const char* name) {
    sdk::null_argument(name);
    return false;
}

}  // namespace

bool init_extern_c_opr_loader(const char* path, bool use_engine_api, const char* adsp_path) {
    return sdk::run_entry([&] {
        if (!path) return refuse_null("path");
        // Set before the library is opened, so the path is already in place while the plug-in
        // loads and initialises.
        sdk::set_adsp_library_path(adsp_path);
        return sdk::load_extern_c_opr_plugin(path, use_engine_api);
    });
}

bool init_extern_c_opr_loader_with_env(const char* path, bool use_engine_api, const char* value,
                                       int env_mode) {
    return sdk::run_entry([&] {
        if (!path) return refuse_null("path");
        // Mode 2 appends the built-in folders and accepts a null value, mode 1 sets the value
        // exactly as given and refuses null, and other modes leave the variable untouched.
        if (env_mode == 2) {
            sdk::set_adsp_library_path(value);
        } else if (env_mode == 1) {
            if (!value) return refuse_null("value");
            setenv("ADSP_LIBRARY_PATH", value, 1);
        }
        return sdk::load_extern_c_opr_plugin(path, use_engine_api);
    });
}
