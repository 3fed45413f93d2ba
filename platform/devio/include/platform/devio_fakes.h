// Test control of the device seam (platform/devio.h): fakes for the sysfs
// interrupt attribute, "/dev/uinput", "/dev/zrfp0" and the uevent netlink
// socket. Each fake records the calls made on it and can be told to fail them.
// Fakes and the virtual finger are process-wide; devio_reset() removes them.
#pragma once

#include <linux/uinput.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

enum class DevCall { Open, Read, Write, Ioctl, Poll, Close, Socket, Setsockopt, Bind, Recv };

constexpr unsigned long kAnyRequest = ~0ul;

struct DevCallRecord {
    explicit DevCallRecord(DevCall c = DevCall::Open) : call(c) {}
    DevCall call;
    unsigned long request = 0;        // ioctl request, setsockopt option name
    unsigned long arg = 0;            // ioctl argument value, setsockopt int value
    std::vector<std::uint8_t> data;   // bytes written, ioctl record read, bytes received
    long result = 0;                  // what the call returned
    int error = 0;                    // errno of a failed call
};

class FakeNode {
public:
    virtual ~FakeNode() = default;
    virtual std::vector<DevCallRecord> calls() const = 0;
    virtual void clear_calls() = 0;
    // After `after` matching calls have passed, the next `times` matching calls
    // (-1: all of them) fail with errno err. An ioctl rule matches `request`
    // only, unless it is kAnyRequest.
    virtual void fail(DevCall call, int err, int after = 0, int times = 1,
                      unsigned long request = kAnyRequest) = 0;
    // The next write after `after` writes takes only `bytes` bytes.
    virtual void short_write(std::size_t bytes, int after = 0) = 0;
    virtual int open_files() const = 0;  // opened and not yet closed
};

// ---- sysfs: "/sys/class/fingerprint"

constexpr char kSysfsFingerprintClass[] = "/sys/class/fingerprint";

// The interrupt line behind a device's "irq" attribute. A read gives its text
// ("<level>\n"); poll reports POLLPRI|POLLERR once the text changed (or a
// notification came) since the file was opened.
class IrqLine : public FakeNode {
public:
    virtual int level() const = 0;           // -1 when the text is not a digit
    virtual void set_level(int level) = 0;   // 0-9
    virtual void set_text(const std::string& text) = 0;  // e.g. "" or "x\n"
    virtual void notify() = 0;               // change notification, same text
    virtual std::uint64_t changes() const = 0;
    // On by default: finger down sets level 1, finger up level 0.
    virtual void set_follow_finger(bool on) = 0;
};

// Makes "<root>/sys/class/fingerprint/<name>/" with a "modalias" file holding
// modalias, and an "irq" attribute (level 0) served by the returned line. With
// as_link the entry is a symbolic link to "<root>/sys/devices/<name>".
std::shared_ptr<IrqLine> sysfs_add_fingerprint_device(const std::string& name, const std::string& modalias,
                                                      bool as_link = false);

// ---- "/dev/uinput"

class FakeUinput : public FakeNode {
public:
    virtual bool created() const = 0;  // UI_DEV_CREATE done, no UI_DEV_DESTROY since
    virtual std::vector<int> ev_bits() const = 0;
    virtual std::vector<int> key_bits() const = 0;
    virtual std::vector<int> abs_bits() const = 0;
    virtual bool has_setup() const = 0;
    virtual uinput_user_dev setup() const = 0;            // the 1116-byte record written before creation
    virtual std::vector<input_event> events() const = 0;  // 24-byte records written after creation
};

std::shared_ptr<FakeUinput> install_fake_uinput();

// ---- "/dev/zrfp0": the second sensor's driver

struct ZrfpIoctl {
    unsigned long code;
    std::array<std::uint32_t, 4> xfer;  // the transfer record as the call passed it
};

class FakeZrfp : public FakeNode {
public:
    virtual void set_present(bool present) = 0;  // a missing node fails open and access with ENOENT
    virtual std::vector<ZrfpIoctl> ioctls() const = 0;
    virtual unsigned count(unsigned long code) const = 0;
    virtual bool powered() const = 0;               // last power request (code 5)
    virtual int pin() const = 0;                    // 1 after 0xAD, 0 after 0xAE, -1 before either
    virtual bool resources_held() const = 0;        // 0x11 without 0x12 since
    virtual bool interrupt_configured() const = 0;  // 0xA4 without 0xA5 since
    virtual std::array<std::uint32_t, 3> trigger() const = 0;  // xfer [0..2] of the last 0xA4
    virtual std::vector<std::uint32_t> key_events() const = 0;  // xfer [0] of each 0x31
    // Added to what poll reports while the node is ready (e.g. POLLERR).
    virtual void set_extra_revents(short revents) = 0;
};

// Poll reports POLLIN while the interrupt is configured and the finger is down.
std::shared_ptr<FakeZrfp> install_fake_zrfp();

// ---- netlink kernel-object uevents

class FakeUevent : public FakeNode {
public:
    // Sends one datagram to the socket the code opened last; false when none is open.
    virtual bool send(const std::string& bytes) = 0;
    virtual int sockets_opened() const = 0;
    virtual int receive_buffer() const = 0;  // size set through SO_RCVBUF(FORCE), 0 when none
    virtual bool bound() const = 0;
    virtual std::uint32_t bound_pid() const = 0;
    virtual std::uint32_t bound_groups() const = 0;
};

// vyn_dev_socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT) then gives one
// end of a datagram socket pair, the test holding the other.
std::shared_ptr<FakeUevent> install_fake_uevent();

// Removes every fake and resets the virtual finger.
void devio_reset();

}  // namespace platform
