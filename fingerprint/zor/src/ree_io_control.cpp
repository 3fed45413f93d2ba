/*
 * Drives the device node through ioctls, waits for its interrupt, and watches kernel uevents for
 * the panel turning on. Opening yields a record that the other device calls take; it holds the
 * descriptor, the cancel flag, the last power mode and the uevent socket. Requests place their
 * arguments in the one global xfer block before a common ioctl helper sends it, so requests must
 * not overlap. The panel loop blocks its thread until a process-wide stop signal is raised.
 */
#include "ree_io_control.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "platform/devio.h"
#include "ree_platform_android.h"

namespace {

constexpr char kTag[] = "REE_IO_CTRL";
constexpr char kDevice[] = "/dev/zrfp0";
constexpr char kPanelDevPath[] = "/devices/platform/soc/soc:orvalis_fp";
// Length of the path without its NUL; it has to change together with the path, since the
// comparison is a prefix match over this many characters.
constexpr size_t kPanelDevPathLength = 36;
constexpr size_t kUeventMax = 2048;

// Stop signal of the panel loop; made once and kept for the process.
int stop_fd() {
    // The local static gives stop, reset and the loop the same descriptor. Non-blocking mode lets
    // a reset return at once when nothing is pending.
    static int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

bool is_open(const ree_io_device_t* r) { return r && r->fd > 0; }

// Callers check r and fill xfer first. A negative ioctl result becomes ZOR_FAILED, without the
// errno.
zor_ec device_ioctl(ree_io_device_t* r, unsigned long code) {
    REE_LOG(3, kTag, "device_handle: %d, ioctl_code: 0x%02X", r->fd, static_cast<unsigned>(code));
    if (vyn_dev_ioctl(r->fd, code, xfer) < 0) {
        REE_LOG(6, kTag, "ioctl failed!");
        return ZOR_FAILED;
    }
    return ZOR_OK;
}

zor_ec simple_request(ree_io_device_t* r, unsigned long code) {
    if (!is_open(r)) return ZOR_INVALID_ARG;
    return device_ioctl(r, code);
}

// Only the configure command sets data: the three trigger bytes widen into xfer[0] to xfer[2], so
// edge_trigger_raising would go out as 1, 10, 6. A null trigger falls back to level_trigger_high.
zor_ec config_interrupt(ree_io_device_t* r, unsigned long cmd) {
    REE_LOG(3, kTag, "cmd:0x%X", static_cast<unsigned>(cmd));
    if (cmd == REE_IO_CONFIG_INTERRUPT) {
        const uint8_t* t = r->interrupt_trigger ? r->interrupt_trigger : level_trigger_high;
        xfer[0] = t[0];
        xfer[1] = t[1];
        xfer[2] = t[2];
    }
    return device_ioctl(r, cmd);
}

// Clears the flag as it reports it, so a cancel that ended one wait does not end the next one too.
bool take_cancel(ree_io_device_t* r) {
    if (!r->is_execution_canceled.load()) return false;
    r->is_execution_canceled.store(0);
    return true;
}

}  // namespace

const uint8_t edge_trigger_falling[3] = {0, 1, 1};
const uint8_t edge_trigger_raising[3] = {1, 10, 6};
const uint8_t level_trigger_low[3] = {2, 0, 0};
const uint8_t level_trigger_high[3] = {3, 0, 0};
// Argument block of the ioctls, shared by all records. Words that a request does not set go out as
// they were left.
uint32_t xfer[4] = {0, 0, 0, 0};

// *record must be null on the first call, because a non-null pointer counts as already open. It is
// written only on success, so a failed open leaves it null.
extern "C" zor_ec ree_io_device_open(ree_io_device_t** record) {
    if (!record) return ZOR_INVALID_ARG;
    if (*record) {
        REE_LOG(3, kTag, "IO device is available");
        return ZOR_OK;
    }
    auto* r = new (std::nothrow) ree_io_device_t;
    if (!r) return ZOR_NO_MEMORY;
    if (vyn_dev_access(kDevice, F_OK) != 0) {
        delete r;
        return ZOR_DEVICE_OPEN_FAILED;
    }
    int fd = vyn_dev_open(kDevice, O_RDWR);
    if (fd < 0) {
        REE_LOG(6, kTag, "Failed to open device [%d]", fd);
        delete r;
        return ZOR_DEVICE_OPEN_FAILED;
    }
    r->fd = fd;
    r->is_execution_canceled.store(0);
    r->interrupt_trigger = level_trigger_high;
    r->power_state = 0;
    // -1 marks the uevent socket as not made yet; the first panel wait creates it.
    r->panel_socket = -1;
    *record = r;
    return ZOR_OK;
}

// Frees the record too. The caller has to null its own pointer, or a later open would take it for
// a live device.
extern "C" zor_ec ree_io_device_close(ree_io_device_t* r) {
    if (!r) return ZOR_INVALID_ARG;
    if (r->fd > 0) vyn_dev_close(r->fd);
    if (r->panel_socket >= 0) vyn_dev_close(r->panel_socket);
    delete r;
    return ZOR_OK;
}

extern "C" zor_ec ree_io_device_reset(ree_io_device_t* r) {
    REE_LOG(4, kTag, "entered");
    return simple_request(r, REE_IO_RESET);
}

// The mode is remembered only after the ioctl succeeds, so a failed switch can be tried again with
// the same value. Any mode but 1 sends 0: mode 2 sends 0 yet is stored as 2, so a following mode 0
// reaches the driver again.
extern "C" zor_ec ree_io_device_power_control(ree_io_device_t* r, uint32_t mode) {
    REE_LOG(4, kTag, "entered, power_mode = %u", mode);
    if (!is_open(r)) return ZOR_INVALID_ARG;
    if (mode == r->power_state) return ZOR_OK;
    uint32_t on = mode == 1 ? 1 : 0;
    xfer[0] = on;
    xfer[3] = on;
    zor_ec ec = device_ioctl(r, REE_IO_POWER);
    if (ec == ZOR_OK) r->power_state = mode;
    return ec;
}

extern "C" zor_ec ree_io_device_wakelock_enable(ree_io_device_t* r, uint32_t) {
    return is_open(r) ? ZOR_OK : ZOR_INVALID_ARG;
}

extern "C" zor_ec ree_io_set_spi_clock(ree_io_device_t*, uint32_t) { return ZOR_OK; }

extern "C" zor_ec ree_io_get_resource(ree_io_device_t* r) {
    REE_LOG(4, kTag, "entered");
    return simple_request(r, REE_IO_GET_RESOURCE);
}

extern "C" zor_ec ree_io_free_resource(ree_io_device_t* r) {
    REE_LOG(4, kTag, "entered");
    return simple_request(r, REE_IO_FREE_RESOURCE);
}

// Only the lowest bit counts: level 3 drives the pin high, level 2 low.
extern "C" zor_ec ree_io_set_pin(ree_io_device_t* r, uint32_t level) {
    REE_LOG(4, kTag, "entered. high_low: %d", static_cast<int>(level & 1));
    return simple_request(r, (level & 1) ? REE_IO_PIN_HIGH : REE_IO_PIN_LOW);
}

extern "C" zor_ec ree_io_set_key_event(ree_io_device_t* r, uint32_t event) {
    REE_LOG(4, kTag, "enter! event:%d", static_cast<int>(event));
    if (!is_open(r)) return ZOR_INVALID_ARG;
    xfer[0] = event;
    REE_LOG(4, kTag, "IO_SET_KEY_EVENT xfer.int_mode = %d", static_cast<int>(xfer[0]));
    return device_ioctl(r, REE_IO_SET_KEY_EVENT);
}

extern "C" zor_ec ree_io_get_hwinfo(ree_io_device_t* r) {
    REE_LOG(4, kTag, "enter!");
    return simple_request(r, REE_IO_GET_HWINFO);
}

// Answers from the mode remembered by the last successful power switch, without asking the driver.
extern "C" zor_ec ree_io_get_power_state(ree_io_device_t* r, uint32_t* state) {
    REE_LOG(4, kTag, "entered");
    if (!is_open(r) || !state) return ZOR_INVALID_ARG;
    *state = r->power_state;
    return ZOR_OK;
}

// Property 0 is the cancel flag, and only the first byte of value is used. Writing 0 withdraws a
// cancel not yet taken; another property or an empty value gives ZOR_FAILED.
extern "C" zor_ec ree_io_set_prop(ree_io_device_t* r, uint32_t property, const uint8_t* value, uint32_t size) {
    if (!r || !value) return ZOR_INVALID_ARG;
    zor_ec ec = ZOR_FAILED;
    if (property == 0 && size > 0) {
        r->is_execution_canceled.store(value[0]);
        ec = ZOR_OK;
    }
    REE_LOG(3, kTag, "p_io_gp_impl->is_execution_canceled: %d", r->is_execution_canceled.load());
    return ec;
}

extern "C" uint8_t ree_io_get_prop(ree_io_device_t* r) {
    uint8_t v = r ? r->is_execution_canceled.load() : 0;
    REE_LOG(3, kTag, "p_io_gp_impl->is_execution_canceled: %d", v);
    return v;
}

// Polls the device up to tries times; 0 tries means no limit, and a negative total_ms means no
// overall limit. The total is checked only between polls: with 100 ms per try, 5 tries and a total
// of 250, the fourth round starts at about 300 ms and ends with ZOR_TOTAL_TIMEOUT. With 3 tries
// the result is ZOR_TRY_TIMEOUT instead.
extern "C" zor_ec ree_io_is_interrupt_triggered(ree_io_device_t* r, uint32_t tries, uint32_t per_try_ms,
                                                int32_t total_ms, const ree_io_wait_context_t* context) {
    if (!is_open(r)) return ZOR_INVALID_ARG;
    const uint64_t start = REE_GET_TIME();
    REE_LOG(4, kTag, "time start = %llu, timeout_for_one_try = %d, total_timeout = %d",
            static_cast<unsigned long long>(start), static_cast<int>(per_try_ms), total_ms);
    // The result of this clear is ignored, while a failed configuration ends the call before any
    // poll.
    config_interrupt(r, REE_IO_CLEAR_INTERRUPT);
    if (config_interrupt(r, REE_IO_CONFIG_INTERRUPT) != ZOR_OK) return ZOR_FAILED;

    zor_ec result = ZOR_FAILED;
    uint32_t left = tries;
    // poll takes a signed int, and a larger value would turn negative, which means waiting
    // forever.
    const int timeout = per_try_ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(per_try_ms);
    for (;;) {
        if (total_ms >= 0 && (REE_GET_TIME() - start) / 1000 > static_cast<uint64_t>(total_ms)) {
            result = ZOR_TOTAL_TIMEOUT;
            break;
        }
        // A cancel does not wake the poll; it is noticed here or right after the poll, so it can
        // take up to one try to act.
        if (take_cancel(r)) {
            result = ZOR_FAILED;
            break;
        }
        pollfd p{r->fd, POLLIN, 0};
        int n = vyn_dev_poll(&p, 1, timeout);
        if (n == 0) {
            result = ZOR_TRY_TIMEOUT;
        } else if (n < 0) {
            result = ZOR_FAILED;
        } else {
            // Exact comparison: POLLIN together with an error bit does not count as an interrupt.
            result = p.revents == POLLIN ? ZOR_OK : ZOR_TRY_TIMEOUT;
        }
        // Checked before the result, so a cancel wins over an interrupt that arrived in the same
        // poll.
        if (take_cancel(r)) {
            result = ZOR_FAILED;
            break;
        }
        if (result == ZOR_OK) {
            REE_LOG(4, kTag, "interrupt triggered");
            break;
        }
        // Runs on the waiting thread after each poll without an interrupt, the last one included;
        // its time counts towards the total.
        if (context && context->callback) context->callback(context->user_data);
        if (tries != 0 && --left == 0) break;
    }
    // Reached from every way out of the loop, so the interrupt is cleared after success, timeout
    // and cancel alike.
    config_interrupt(r, REE_IO_CLEAR_INTERRUPT);
    return result;
}

namespace {

int open_uevent_socket() {
    int s = vyn_dev_socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (s < 0) {
        REE_LOG(6, kTag, "socket %d", s);
        return -1;
    }
    int size = 65536;
    // The FORCE option needs a privilege (CAP_NET_ADMIN); without it the socket goes on with its
    // default buffer, so failure is only logged.
    int r = vyn_dev_setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    REE_LOG(4, kTag, "setsockopt %d", r);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    // A netlink port id can be bound once at a time, so a second socket using the process id would
    // fail to bind. Keeping the socket in the record avoids reopening it.
    addr.nl_pid = static_cast<uint32_t>(getpid());
    addr.nl_groups = 0xFFFFFFFFu;
    r = vyn_dev_bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (r < 0) {
        REE_LOG(6, kTag, "bind %d", r);
        vyn_dev_close(s);
        return -1;
    }
    return s;
}

// Walks one message's NUL-separated strings; true when it carried a
// non-zero PANEL value.
bool panel_turned_on(const char* buf, size_t length) {
    bool on = false;
    for (size_t i = 0; i < length;) {
        const char* s = buf + i;
        // Bounded by the bytes left, so a last string without a NUL still ends the walk. "PANEL=1"
        // has n = 7, and the next string starts 8 bytes on.
        size_t n = strnlen(s, length - i);
        if (n >= 8 && strncmp(s, "DEVPATH=", 8) == 0 && n - 8 >= kPanelDevPathLength &&
            strncmp(s + 8, kPanelDevPath, kPanelDevPathLength) == 0) {
            REE_LOG(4, kTag, "is_panel_on %s %d", s, 1);
        } else if (n >= 6 && strncmp(s, "PANEL=", 6) == 0) {
            // Only this value decides the result, the device path being just logged; with several
            // PANEL strings the last one wins.
            int value = atoi(s + 6);
            REE_LOG(4, kTag, "is_panel_on %s %d", s, value);
            on = value != 0;
        }
        i += n + 1;
    }
    return on;
}

}  // namespace

// Can be called from another thread, and also before the loop starts: the counter stays raised
// until it is read, so the loop then ends at its first poll.
extern "C" void ree_io_stop_panel_monitor(void) {
    uint64_t one = 1;
    ssize_t w = write(stop_fd(), &one, sizeof one);
    (void)w;  // a full counter is already a stop
}

extern "C" void ree_io_reset_panel_monitor(void) {
    uint64_t count;
    ssize_t r = read(stop_fd(), &count, sizeof count);
    (void)r;  // nothing pending is fine
}

// Blocks until stopped; ZOR_OK means the stop signal, not that the panel is on. Each panel-on
// event sets *screen_on and posts the semaphore, and the loop carries on.
extern "C" zor_ec ree_io_get_panel_status(ree_io_device_t* r, uint8_t* screen_on, ree_semaphore_t semaphore) {
    if (!r || !screen_on) return ZOR_INVALID_ARG;
    // The flag is read and cleared by the task thread: atomic access only.
    __atomic_store_n(screen_on, 0, __ATOMIC_RELAXED);
    if (r->panel_socket < 0) {
        int s = open_uevent_socket();
        if (s < 0) {
            REE_LOG(6, kTag, "open_uevent_socket %d", -1);
            return ZOR_FAILED;
        }
        r->panel_socket = s;
    }
    int flags = fcntl(r->panel_socket, F_GETFL);
    if (flags < 0) {
        REE_LOG(6, kTag, "Failed to do F_GETFL");
        return ZOR_FAILED;
    }
    REE_LOG(4, kTag, "fcntl flag %d ,O_NONBLOCK %d ", flags, O_NONBLOCK);
    for (;;) {
        pollfd p[2] = {{r->panel_socket, POLLIN, 0}, {stop_fd(), POLLIN, 0}};
        int n = vyn_dev_poll(p, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ZOR_FAILED;
        }
        // Looked at before the socket, so a stop wins over waiting uevents. The signal is
        // consumed, or the next call would end at once.
        if (p[1].revents & POLLIN) {
            ree_io_reset_panel_monitor();
            return ZOR_OK;
        }
        if (!(p[0].revents & POLLIN)) {
            if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return ZOR_FAILED;
            continue;
        }
        // Zeroed and two bytes larger than the read, so the text is terminated for atoi and the
        // log.
        char buf[kUeventMax + 2] = {};
        ssize_t len = vyn_dev_recv(r->panel_socket, buf, kUeventMax, 0);
        if (len <= 0 && (p[0].revents & (POLLHUP | POLLERR))) return ZOR_FAILED;  // peer gone
        // A read that fills all 2048 bytes may have been cut short, so it is dropped; 2047 is the
        // longest message parsed.
        if (len <= 0 || static_cast<size_t>(len) > kUeventMax - 1) continue;
        if (panel_turned_on(buf, static_cast<size_t>(len))) {
            // Set before the post, so the thread that the semaphore wakes finds the flag raised.
            __atomic_store_n(screen_on, 1, __ATOMIC_RELEASE);
            ree_semaphore_post(semaphore);
        }
    }
}
