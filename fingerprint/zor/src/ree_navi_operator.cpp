// The hook where a navigation gesture would reach the kernel driver.
#include "ree_platform_android.h"
#include "ree_zor_agent_impl.h"

extern "C" zor_ec send_navi_event_to_driver(ree_io_device_t*, uint32_t event_code) {
    REE_LOG(4, "REE_NAVI", "event_code = %d", static_cast<int>(event_code));
    return ZOR_OK;
}
