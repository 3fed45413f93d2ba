#pragma once
// What every analysis family's entries share beyond the maker template: the
// kind check of the context a client hands back, the one bound on client
// counts, and the one float-to-integer conversion of network values.
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <utility>

#include "sdk/context.h"
#include "sdk/device_option.h"
#include "sdk/entry.h"
#include "sdk/log.h"
#include "sdk/model/pack_reader.h"
#include "vynbase_fd.h"

namespace sdk {

class Image;

// The common beginning of a context constructor. A pack must hold one
// model: Error[4] class_name + " unexpected number of models: " + count.
void check_single_model(const FileConfigReader& reader, const char* class_name);
// The caller's option, or the default CPU device from the pool.
DeviceOptionHolder hold_device_option(const DeviceOption* option);

// The last step of that beginning: the driver of model 0, on the held device.
// A driver that fails takes the registry entry it made with it, so that a
// failed maker leaves the registry as it was.
template <typename Driver, typename... Args>
std::unique_ptr<Driver> make_model_driver(FileConfigReader& reader,
                                          const DeviceOptionHolder& device, Args&&... args) {
    InputStream& stream = *reader.model_stream(0);
    bool made = false;
    LoadContext* context = reader.load_context(0, 0, made);
    try {
        return std::make_unique<Driver>(stream, *context, device.value(),
                                        std::forward<Args>(args)...);
    } catch (...) {
        if (made) unregister_load_context(context);
        throw;
    }
}

// The product of sizes, false when it does not fit 64 bits.
bool checked_product(std::initializer_list<uint64_t> sizes, uint64_t& product);

// The context behind a client's pointer when it is of family T, else null
// (another family, an image). The pointer must be one the library handed out.
template <typename T>
T* context_as(void* ctx) {
    return dynamic_cast<T*>(static_cast<Releasable*>(ctx));
}

// The image behind a client's image handle, else null (a context handed in
// its place). The handle must be one the library handed out.
template <typename ImageT = Image>
const ImageT* image_as(const ::Image* handle) {
    return dynamic_cast<const ImageT*>(reinterpret_cast<const Releasable*>(handle));
}

// A pointer argument of an entry and its name in the null-pointer line.
struct Argument {
    const void* pointer;
    const char* name;
};

// The frame of a family's entries on a context: ctx, then the arguments in
// order, each null one logged and refused (3); a context of another kind
// refused (VYN_STATUS_WRONG_CONTEXT); then body(context) gives the status.
template <typename Context, typename Body>
int context_entry(void* ctx, std::initializer_list<Argument> arguments, Body&& body) noexcept {
    return run_entry([&]() -> int {
        if (!ctx) return null_argument("ctx");
        for (const Argument& a : arguments)
            if (!a.pointer) return null_argument(a.name);
        Context* context = context_as<Context>(ctx);
        if (!context) return VYN_STATUS_WRONG_CONTEXT;
        return body(*context);
    });
}

// A family whose makers take a plain device option and log a null out as
// "ctx", for ContextMaker; KeyPack chooses the key its packs are read with.
template <typename Context, typename KeyPack = DefaultKeyPack>
struct DeviceOptionFamily : KeyPack {
    using Option = DeviceOption;
    static constexpr const char* kOutName = "ctx";
    static std::unique_ptr<Context> make(FileConfigReader& reader, const DeviceOption* option) {
        return std::make_unique<Context>(reader, option);
    }
};

// The bound of every count a client gives (faces, boxes, batch images,
// copies, threads): 1 to VYN_MAX_CLIENT_COUNT.
inline bool client_count_ok(uint64_t count) { return count != 0 && count <= VYN_MAX_CLIENT_COUNT; }

// Network values cast to an integer saturate; NaN becomes 0.
inline int32_t saturate_to_int(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (v < -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

}  // namespace sdk
