// The process-wide uinput device of the navigation module: one key (622) and
// the force axis (absolute axis 2, 0-255).
#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <string.h>

#include <mutex>

#include "platform/devio.h"
#include "zel_navigation.h"

#define NLOGD(...) __android_log_print(ANDROID_LOG_DEBUG, nullptr, __VA_ARGS__)
#define NLOGE(...) __android_log_print(ANDROID_LOG_ERROR, nullptr, __VA_ARGS__)

// 80 bytes of name, 8 of id, 4 for the effects count and four arrays of 64 32-bit values: 80 + 8 +
// 4 + 1024 = 1116. The kernel expects the record in this layout.
static_assert(sizeof(uinput_user_dev) == 1116, "setup record of uinput");

namespace {

// Guards the descriptor; held across writes so that a destroy never closes
// the device under a writer.
std::mutex g_device_lock;
// -1 while there is no device.
int g_device_fd = -1;

// The caller holds g_device_lock. Errors are only logged, and the descriptor is forgotten in
// either case, so a new create can follow. Without a device the call does nothing.
void destroy_locked() {
    if (g_device_fd < 0) return;
    if (vyn_dev_ioctl(g_device_fd, UI_DEV_DESTROY, 0ul) < 0)
        NLOGD("%s - Error during ioctl when trying to destory input device, code: %d", "destroy_input_device",
              errno);
    if (vyn_dev_close(g_device_fd) < 0)
        NLOGE("%s - Error when closing device_fd for input device, code: %d", "destroy_input_device", errno);
    g_device_fd = -1;
}

// One event and the synchronisation report after it. Under the device lock.
int send_event(uint16_t type, uint16_t code, int32_t value) {
    static const char kName[] = "send_event";
    if (g_device_fd < 0) return -6;
    input_event ev = {};
    ev.type = type;
    ev.code = code;
    ev.value = value;
    // A short write counts as a failure too, and no report follows it.
    if (vyn_dev_write(g_device_fd, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) {
        NLOGE("%s - Error: %d during write. Failed to report event type: %u, code: %u, value:%d", kName, errno,
              static_cast<unsigned>(type), static_cast<unsigned>(code), value);
        return -6;
    }
    // An all-zero record is EV_SYN with SYN_REPORT. Readers treat the events before it as one
    // complete update, so without it the event above would not be delivered as finished.
    input_event sync = {};
    if (vyn_dev_write(g_device_fd, &sync, sizeof sync) != static_cast<ssize_t>(sizeof sync)) {
        NLOGE("%s - Error: %d during write. Failed to report event buffer.", kName, errno);
        return -6;
    }
    return 0;
}

}  // namespace

// The event types, the key and the axis must be declared before UI_DEV_CREATE, because the kernel
// fixes the device's abilities at that point. The lock is held throughout, so no writer meets a
// half-built device.
extern "C" int create_input_device(void) {
    static const char kName[] = "create_input_device";
    NLOGD("%s", kName);
    std::lock_guard<std::mutex> lock(g_device_lock);
    // The existing device stays as it is; a caller that wants a new one has to destroy it first.
    if (g_device_fd >= 0) {
        NLOGE("%s - Input device already created please revise API usage.", kName);
        return -17;
    }
    const int fd = vyn_dev_open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        NLOGE("%s - Error during open when trying to setup interface to the linux kernel input subsystem, code: %d",
              kName, errno);
        return -6;
    }
    // Stored before the setup is complete so that failed() can close it through destroy_locked.
    g_device_fd = fd;
    auto failed = [&] {
        destroy_locked();
        return -6;
    };
    if (vyn_dev_ioctl(fd, UI_SET_EVBIT, static_cast<unsigned long>(EV_KEY)) < 0) {
        NLOGE("%s - Error during ioctl when setting up key events, code: %d", kName, errno);
        return failed();
    }
    if (vyn_dev_ioctl(fd, UI_SET_KEYBIT, static_cast<unsigned long>(ZEL_NAV_KEY_DECLARED)) < 0) {
        NLOGE("%s - Error during ioctl when registering key event: %u, code: %d", kName, ZEL_NAV_KEY_DECLARED, errno);
        return failed();
    }
    if (vyn_dev_ioctl(fd, UI_SET_EVBIT, static_cast<unsigned long>(EV_ABS)) < 0) {
        NLOGE("%s - Error during ioctl when setting up absolute events, code: %d", kName, errno);
        return failed();
    }
    if (vyn_dev_ioctl(fd, UI_SET_ABSBIT, static_cast<unsigned long>(ZEL_NAV_FORCE_AXIS)) < 0) {
        NLOGE("%s - Error during ioctl when registering abs event: %u, code: %d", kName, ZEL_NAV_FORCE_AXIS, errno);
        return failed();
    }
    uinput_user_dev setup;
    // The zeros also supply the lower bound of the axis and the terminator of the name, as strncpy
    // copies one byte less than the field holds.
    memset(&setup, 0, sizeof setup);
    strncpy(setup.name, ZEL_NAV_INPUT_NAME, sizeof setup.name - 1);
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x1F;
    setup.absmax[ZEL_NAV_FORCE_AXIS] = ZEL_NAV_FORCE_MAX;
    if (vyn_dev_write(fd, &setup, sizeof setup) != static_cast<ssize_t>(sizeof setup)) {
        NLOGE("%s - Error during write when setting up device conf, code: %d", kName, errno);
        return failed();
    }
    if (vyn_dev_ioctl(fd, UI_DEV_CREATE, 0ul) < 0) {
        NLOGE("%s - Error during ioctl when trying to create device, code: %d", kName, errno);
        return failed();
    }
    return 0;
}

// Returns 0 even when there was no device or the kernel reported an error.
extern "C" int destroy_input_device(void) {
    NLOGD("%s", "destroy_input_device");
    std::lock_guard<std::mutex> lock(g_device_lock);
    destroy_locked();
    return 0;
}

// Returns 0 on success, -6 without a device or after a failed write, and -10 for a combination
// that has no mapping. A mapped key that the device did not declare also gives 0, though nothing
// is written.
extern "C" int report_input_event(uint32_t event_type, uint32_t trigger_event, int32_t value) {
    static const char kName[] = "report_input_event";
    NLOGD("%s", kName);
    // Raw force goes to the declared absolute axis; button transitions have
    // no key on this device and stay unmapped.
    if (event_type == ZEL_NAV_EVENT_TYPE_FORCE && trigger_event == 0) {
        // Keeps the value within the declared axis range: -5 becomes 0 and 300 becomes 255.
        const int32_t force = value < 0 ? 0 : (value > ZEL_NAV_FORCE_MAX ? ZEL_NAV_FORCE_MAX : value);
        NLOGD("%s - Reporting event type: %u, code: %u, value:%d", kName, static_cast<unsigned>(EV_ABS),
              static_cast<unsigned>(ZEL_NAV_FORCE_AXIS), force);
        std::lock_guard<std::mutex> lock(g_device_lock);
        return send_event(EV_ABS, ZEL_NAV_FORCE_AXIS, force);
    }
    // Type and trigger share one number: 0x10000 with 7 gives 0x10007, which maps to 616 + 6 =
    // 622. 0x10001 maps to 616.
    const uint32_t combined = event_type | trigger_event;
    uint32_t code;
    if (combined >= 0x10001u && combined <= 0x10007u) {
        code = 616u + (combined - 0x10001u);
    } else if (combined == 0x10266u) {
        code = 614u;
    } else if (combined == 0x10267u) {
        code = 615u;
    } else {
        NLOGE("%s - Unrecognized trigger_event: %u, trigger_event_type: %u", kName, trigger_event, event_type);
        return -10;
    }
    NLOGD("%s - Reporting event type: %u, code: %u, value:%d", kName, static_cast<unsigned>(EV_KEY), code, value);
    // The kernel drops keys that were not declared, so codes other than the declared one end here,
    // before the lock and the device check.
    if (code != ZEL_NAV_KEY_DECLARED) return 0;
    std::lock_guard<std::mutex> lock(g_device_lock);
    return send_event(EV_KEY, static_cast<uint16_t>(code), value);
}
