// A shared object that carries a copy of the logger, as the agent library
// (exported copy) and the HAL module (hidden copy) do.
#include "ree_platform_android.h"

extern "C" __attribute__((visibility("default"))) uint64_t probe_time(void) {
    REE_LOG(4, "REE_CA", "probe");
    return REE_GET_TIME();
}
