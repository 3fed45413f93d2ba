/*
 * Keeps properties in an in-process map behind one mutex. Reads end in copy_out, which bounds them
 * to the caller's buffer, and property_get adds the default on top of __system_property_get. The
 * first access of any kind builds the store and reads the seed.
 */
#include <cutils/properties.h>
#include <sys/system_properties.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/property_store.h"

namespace {

struct Store {
    std::mutex mutex;  // guards values
    std::map<std::string, std::string> values;

    Store() {
        const char* seed = std::getenv("VYN_PROPERTIES");
        if (!seed) return;
        std::string all(seed);
        size_t pos = 0;
        // Items without '=' or with an empty key are dropped, and a repeated key keeps its last
        // value: "a=1;b;=2;c=x=y" stores a as "1" and c as "x=y".
        while (pos <= all.size()) {
            size_t end = all.find(';', pos);
            if (end == std::string::npos) end = all.size();
            std::string item = all.substr(pos, end - pos);
            size_t eq = item.find('=');
            if (eq != std::string::npos && eq > 0) values[item.substr(0, eq)] = item.substr(eq + 1);
            pos = end + 1;
        }
    }
};

Store& store() {
    static Store s;
    return s;
}

// Copies at most PROP_VALUE_MAX - 1 characters, as the platform does.
int copy_out(const std::string& v, char* out) {
    // Seeded values are not length-checked, so one of 100 characters is cut to 91 here.
    size_t n = v.size() < PROP_VALUE_MAX - 1 ? v.size() : PROP_VALUE_MAX - 1;
    std::memcpy(out, v.data(), n);
    out[n] = '\0';
    return static_cast<int>(n);
}

}  // namespace

namespace platform {

void property_store_clear() {
    std::lock_guard<std::mutex> lock(store().mutex);
    store().values.clear();
}

void property_store_erase(const std::string& key) {
    std::lock_guard<std::mutex> lock(store().mutex);
    store().values.erase(key);
}

}  // namespace platform

extern "C" int __system_property_get(const char* name, char* value) {
    if (!value) return 0;
    // Emptied first, so that every miss leaves a terminated text.
    value[0] = '\0';
    if (!name) return 0;
    std::lock_guard<std::mutex> lock(store().mutex);
    auto it = store().values.find(name);
    return it == store().values.end() ? 0 : copy_out(it->second, value);
}

extern "C" int property_get(const char* key, char* value, const char* default_value) {
    int n = __system_property_get(key, value);
    if (n > 0 || !value) return n;
    return copy_out(default_value ? default_value : "", value);
}

extern "C" int property_set(const char* key, const char* value) {
    if (!key || !value) return -1;
    // One byte is kept for the NUL: 91 characters pass, 92 do not.
    if (std::strlen(value) >= PROP_VALUE_MAX) return -1;
    std::lock_guard<std::mutex> lock(store().mutex);
    store().values[key] = value;
    return 0;
}
