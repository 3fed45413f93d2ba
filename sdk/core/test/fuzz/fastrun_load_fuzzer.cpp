// libFuzzer target: the profile-cache blob loader on any bytes. A bad blob
// must end in an engine check, never in a crash or a leak.
#include <cstddef>
#include <cstdint>

#include "engine/error.h"
#include "engine/log.h"
#include "sdk/fastrun_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (engine::set_log_level(4), true);
    (void)quiet;
    sdk::FastrunCache cache;
    try {
        cache.load(data, size);
    } catch (const engine::EngineError&) {
    }
    return 0;
}
