/*
 * Keeps the process-wide options in an array of atomics indexed by option id and exposes them
 * through two client entries. On both client paths the id is checked before the array is touched,
 * since global_option itself does not check it.
 */
#include "sdk/options.h"

#include <atomic>

#include "sdk/entry.h"
#include "sdk/log.h"
#include "vynbase_fd.h"

namespace sdk {

namespace {

// Index 0 unused; option 1 starts at 1, the others at 0.
std::atomic<int> g_options[kLastOption + 1] = {{0}, {1}, {0}, {0}, {0}, {0}, {0}, {0}, {0}};

}  // namespace

int global_option(int id) { return g_options[id].load(std::memory_order_relaxed); }

bool set_global_option(int id, int value) {
    if (!is_global_option(id)) return false;
    // The record level keeps its low 8 bits, so 258 is stored as 2; other options become 0 or 1,
    // so 5 is stored as 1.
    int stored = id == VYN_OPTION_RECORD_LEVEL ? (value & 0xff) : (value != 0);
    g_options[id].store(stored, std::memory_order_relaxed);
    return true;
}

}  // namespace sdk

int VYN_set_global_option(int id, int value) {
    return sdk::run_entry([&] {
        return int(sdk::set_global_option(id, value) ? VYN_STATUS_OK : VYN_STATUS_UNKNOWN_OPTION);
    });
}

int VYN_get_global_option(int id, int* value) {
    return sdk::run_entry([&] {
        if (!value) return sdk::null_argument("value");
        if (!sdk::is_global_option(id)) return int(VYN_STATUS_UNKNOWN_OPTION);
        *value = sdk::global_option(id);
        return int(VYN_STATUS_OK);
    });
}
