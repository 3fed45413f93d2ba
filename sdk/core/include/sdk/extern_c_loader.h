#pragma once
// Extern-C operator plug-ins: the loader of plug-in libraries, the SDK's own
// manager of their operator loaders, operator descriptors made from it and
// the tensor record handed to them.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/tensor.h"
#include "serialization/extern_c_opr.h"

namespace sdk {

// The SDK's registry of plug-in loaders, by name. Version-35 loaders make
// old descriptors, which are wrapped into descriptors of size 72.
class ExternCOprManager {
public:
    static ExternCOprManager& inst();

    // False when the name is taken (the first stays) or the record is
    // unusable (null, or without name or create_desc).
    bool register_loader(const ExternCOprLoader* loader);
    bool register_loader(const ExternCOprLoaderV35* loader);
    bool unregister_loader(const char* name);

    // A descriptor from the named loader; null when there is none, when the
    // loader made none or when it lacks release, execute or infer_shape (a
    // refused descriptor is released when it can be). Logs the reason.
    OprDesc* create_desc(const std::string& name, size_t nr_input, const void* data,
                         size_t size);

private:
    struct Entry {
        ExternCOprLoader loader;        // version 36; create_desc null for version 35
        ExternCOprLoaderV35 loader_v35;  // version 35; create_desc null for version 36
    };
    bool add(const std::string& name, const Entry& entry);

    std::mutex m_mutex;  // guards m_loaders
    std::map<std::string, Entry> m_loaders;
};

// The API getter the SDK hands to plug-ins: versions 36 and 35, else null.
const ExternCOprApi* sdk_extern_c_opr_api(int version);

// One descriptor of the SDK's manager, released by its last owner.
class ExternCOprDescHolder {
public:
    // ok tells whether a descriptor was made (the reason is logged).
    ExternCOprDescHolder(const std::string& name, size_t nr_input, const void* data, size_t size,
                         bool& ok);

    const OprDesc* desc() const { return m_desc.get(); }
    void execute(const ExternCOprTensor* inputs, const ExternCOprTensor* outputs) const;
    void infer_shape(const ExternCOprShape* inputs, ExternCOprShape* outputs) const;

private:
    std::shared_ptr<OprDesc> m_desc;
};

// The tensor as the plug-in interface describes it: Float32, Int32 or Uint8
// (codes 0, 1, 2); any other dtype fails. Allocates pending storage.
ExternCOprTensor to_extern_c_opr_tensor(const engine::HostTensor& tensor);

// Sets "ADSP_LIBRARY_PATH" to value followed by the system DSP folders.
void set_adsp_library_path(const char* value);
// Opens the plug-in and runs its entry with the engine's getter or the
// SDK's. False (and a logged reason) when it cannot be opened or lacks the
// entry.
bool load_extern_c_opr_plugin(const char* path, bool use_engine_api);

}  // namespace sdk
