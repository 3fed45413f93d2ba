// The loader finds "<id>.default.so" in the module folder, takes its HMI
// record and checks that it is a module with the asked id.
#include <dlfcn.h>
#include <errno.h>
#include <string.h>

#include <mutex>
#include <string>

#include "hardware/hardware.h"
#include "platform/hw_module_loader.h"
#include "platform/path_root.h"

#include <android/log.h>

extern "C" int hw_get_module(const char* id, const struct hw_module_t** module) {
    if (id == nullptr || module == nullptr || *id == '\0' || strchr(id, '/') != nullptr) return -EINVAL;
    *module = nullptr;
    try {
        std::string path = platform::rooted_path(VYN_HW_MODULE_FOLDER) + "/" + id + ".default.so";
        void* dso = dlopen(path.c_str(), RTLD_NOW);
        if (dso == nullptr) {
            const char* err = dlerror();
            __android_log_print(6, "HAL", "load: module=%s %s", path.c_str(), err ? err : "");
            return -ENOENT;
        }
        auto* hmi = static_cast<hw_module_t*>(dlsym(dso, HAL_MODULE_INFO_SYM_AS_STR));
        if (hmi == nullptr || hmi->tag != HARDWARE_MODULE_TAG || hmi->id == nullptr || strcmp(hmi->id, id) != 0) {
            __android_log_print(6, "HAL", "load: bad module record in %s", path.c_str());
            dlclose(dso);
            return -EINVAL;
        }
        // Several threads may ask at once; the record keeps the first handle.
        static std::mutex mutex;
        std::lock_guard<std::mutex> lock(mutex);
        if (hmi->dso == nullptr) {
            hmi->dso = dso;
        } else {
            dlclose(dso);  // the same object: drop the extra reference
        }
        *module = hmi;
        return 0;
    } catch (...) {
        return -ENOMEM;
    }
}
