// Device seam off Android: fake nodes are served from a table of open files
// whose descriptors are eventfds (so they mix with real descriptors in one
// poll: a fake wakes its pollers by signalling the eventfd); every other
// path goes to the system under the path root.
#include "platform/devio.h"

#include <errno.h>
#include <linux/netlink.h>
#include <stdarg.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/devio_fakes.h"
#include "platform/path_root.h"
#include "platform/virtual_finger.h"

namespace platform {
namespace {

struct OpenFile;

// What every fake node serves; called with g_mutex held.
struct Backend {
    // A node overrides just the calls it supports; the defaults refuse the rest, with EINVAL for
    // read and write and ENOTTY for ioctl. A body reports failure by setting err, which fake_call
    // turns into errno.
    virtual ~Backend() = default;
    virtual bool present() const { return true; }
    virtual void opened(OpenFile&) {}
    virtual void closed(OpenFile&) {}
    virtual ssize_t do_read(OpenFile&, void*, size_t, int& err) { err = EINVAL; return -1; }
    virtual ssize_t do_write(OpenFile&, const void*, size_t, int& err) { err = EINVAL; return -1; }
    virtual int do_ioctl(OpenFile&, unsigned long, unsigned long, DevCallRecord&, int& err) {
        err = ENOTTY;
        return -1;
    }
    virtual short mask(const OpenFile&) const { return 0; }
    // Checks the failure rules; 0 or the errno to fail with.
    virtual int take_failure(DevCall call, unsigned long request) = 0;
    virtual size_t take_short_write(size_t n) = 0;
    virtual void record(DevCallRecord r) = 0;
    virtual void count_open(int delta) = 0;
};

// State of one open descriptor, shared by g_files and by calls in progress, so it outlives a close
// while a poll still holds it. It also keeps its node alive after the fake is replaced or reset.
struct OpenFile {
    int fd = -1;                      // eventfd, or the socket of a fake socket
    int peer = -1;                    // the test's end of a fake socket pair
    bool real_fd = false;             // fd is a real socket that poll can wait on
    std::shared_ptr<Backend> node;
    std::uint64_t seen_changes = 0;   // irq: change count at open
    std::string content;              // irq: text taken at the first read
    bool content_taken = false;
    size_t offset = 0;
    std::uint64_t sequence = 0;       // opening order
};

std::mutex g_mutex;  // guards everything below and the state of every fake
std::map<int, std::shared_ptr<OpenFile>> g_files;
std::uint64_t g_open_sequence = 0;

struct FingerState {
    bool down = false;
    int force = 0;
    std::uint64_t touches = 0;
    int next_id = 1;
    std::map<int, std::function<void(bool, int)>> listeners;
} g_finger;

// Signals the eventfd of every file open on node, so that a poll blocked on one runs through its
// loop again and recomputes the mask. The signal carries no state: change the node first, then
// call this, with g_mutex held. Fake sockets are left out, as the 8 bytes would reach the test's
// end as a message.
void wake(const Backend* node) {
    for (auto& entry : g_files) {
        const OpenFile& f = *entry.second;
        if (f.node.get() == node && !f.real_fd) {
            std::uint64_t one = 1;
            ssize_t r = ::write(f.fd, &one, sizeof one);
            (void)r;  // a full counter already wakes the poller
        }
    }
}

// err separates the two kinds: take_failure skips rules with 0 and take_short_write takes only
// those, so fail() must be given a nonzero errno. after counts the matching calls let through
// first; a failure rule with times of 0 or less never runs out.
struct Rule {
    DevCall call;
    unsigned long request;
    int after;
    int times;
    int err;           // 0 for a short write
    size_t bytes = 0;  // short write length
};

// Recording, failure rules and open counts shared by every fake.
template <class Iface>
class NodeImpl : public Iface, public Backend {
public:
    std::vector<DevCallRecord> calls() const override {
        std::lock_guard<std::mutex> lock(g_mutex);
        return m_calls;
    }
    void clear_calls() override {
        std::lock_guard<std::mutex> lock(g_mutex);
        m_calls.clear();
    }
    void fail(DevCall call, int err, int after, int times, unsigned long request) override {
        std::lock_guard<std::mutex> lock(g_mutex);
        m_rules.push_back({call, request, after, times, err});
    }
    void short_write(std::size_t bytes, int after) override {
        std::lock_guard<std::mutex> lock(g_mutex);
        m_rules.push_back({DevCall::Write, kAnyRequest, after, 1, 0, bytes});
    }
    int open_files() const override {
        std::lock_guard<std::mutex> lock(g_mutex);
        return m_open;
    }

    // Walks the rules in the order added and fires the first one due. A rule still counting down
    // lets the call on to the next rule, so several can count the same call; those behind a fired
    // rule do not see it. With after 2 and times 1, calls one and two pass, the third fails and
    // the rule is erased. Needs g_mutex.
    int take_failure(DevCall call, unsigned long request) override {
        for (auto it = m_rules.begin(); it != m_rules.end(); ++it) {
            if (it->call != call || it->err == 0) continue;
            if (it->request != kAnyRequest && it->request != request) continue;
            if (it->after > 0) {
                --it->after;
                continue;
            }
            int err = it->err;
            if (it->times > 0 && --it->times == 0) m_rules.erase(it);
            return err;
        }
        return 0;
    }
    // Each rule serves once. With bytes 10 and after 1, the first write keeps its full length and
    // a second of 24 bytes is cut to 10; a limit above n changes nothing but is still used up.
    size_t take_short_write(size_t n) override {
        for (auto it = m_rules.begin(); it != m_rules.end(); ++it) {
            if (it->call != DevCall::Write || it->err != 0) continue;
            if (it->after > 0) {
                --it->after;
                continue;
            }
            size_t bytes = std::min(n, it->bytes);
            m_rules.erase(it);
            return bytes;
        }
        return n;
    }
    void record(DevCallRecord r) override { m_calls.push_back(std::move(r)); }
    void count_open(int delta) override { m_open += delta; }

protected:
    // Runs f under g_mutex. The getters pass lambdas that return by value, so containers are
    // copied before the lock is released. f must not call a method that locks again.
    template <class F>
    auto locked(F f) const -> decltype(f()) {
        std::lock_guard<std::mutex> lock(g_mutex);
        return f();
    }

    std::vector<DevCallRecord> m_calls;
    std::vector<Rule> m_rules;
    int m_open = 0;
};

// ---- sysfs interrupt line

class IrqLineImpl : public NodeImpl<IrqLine> {
public:
    // The line is known by the device and inode of its directory, so different routes to that
    // directory find it: a class path, a symlink or a directory descriptor.
    explicit IrqLineImpl(dev_t dev, ino_t ino) : m_dev(dev), m_ino(ino) {}
    bool is(dev_t dev, ino_t ino) const { return dev == m_dev && ino == m_ino; }

    int level() const override {
        std::lock_guard<std::mutex> lock(g_mutex);
        return level_locked();
    }
    void set_level(int level) override {
        std::lock_guard<std::mutex> lock(g_mutex);
        set_text_locked(std::to_string(level) + "\n");
    }
    void set_text(const std::string& text) override {
        std::lock_guard<std::mutex> lock(g_mutex);
        set_text_locked(text);
    }
    // Counts as a change though the text stays the same, which lets a test signal pollers without
    // a new level.
    void notify() override {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++m_changes;
        wake(this);
    }
    std::uint64_t changes() const override {
        std::lock_guard<std::mutex> lock(g_mutex);
        return m_changes;
    }
    void set_follow_finger(bool on) override {
        std::lock_guard<std::mutex> lock(g_mutex);
        m_follow = on;
    }

    void finger_moved_locked(bool down) {
        if (m_follow) set_text_locked(down ? "1\n" : "0\n");
    }
    // Setting the same text again is no change: pollers are not woken and changes() stays put. The
    // count goes up before the wake so that the woken poll finds it. Needs g_mutex.
    void set_text_locked(const std::string& text) {
        if (text == m_text) return;
        m_text = text;
        ++m_changes;
        wake(this);
    }
    // Takes the first character only: "1\n" gives 1, "10\n" also gives 1, and empty or non-digit
    // text gives -1.
    int level_locked() const {
        return !m_text.empty() && m_text[0] >= '0' && m_text[0] <= '9' ? m_text[0] - '0' : -1;
    }

    void opened(OpenFile& f) override { f.seen_changes = m_changes; }
    // The text is frozen at the file's first read, so reads in pieces never mix two levels. From
    // "1\n" a one-byte read returns the digit, a second the newline, and a third returns 0 as end
    // of file. A later level shows only through a newly opened file.
    ssize_t do_read(OpenFile& f, void* buf, size_t n, int&) override {
        if (!f.content_taken) {
            f.content = m_text;
            f.content_taken = true;
        }
        size_t left = f.offset < f.content.size() ? f.content.size() - f.offset : 0;
        size_t k = std::min(n, left);
        memcpy(buf, f.content.data() + f.offset, k);
        f.offset += k;
        return static_cast<ssize_t>(k);
    }
    // Reported as readable at all times. A change since the open adds POLLPRI and POLLERR, and
    // these stay set on this file, because only opened() updates seen_changes.
    short mask(const OpenFile& f) const override {
        short m = POLLIN | POLLRDNORM;
        if (f.seen_changes != m_changes) m |= POLLPRI | POLLERR;
        return m;
    }

private:
    dev_t m_dev;
    ino_t m_ino;
    std::string m_text = "0\n";
    std::uint64_t m_changes = 0;
    bool m_follow = true;
};

// ---- uinput

class UinputImpl : public NodeImpl<FakeUinput> {
public:
    bool created() const override { return locked([&] { return m_created; }); }
    std::vector<int> ev_bits() const override { return locked([&] { return m_ev; }); }
    std::vector<int> key_bits() const override { return locked([&] { return m_key; }); }
    std::vector<int> abs_bits() const override { return locked([&] { return m_abs; }); }
    bool has_setup() const override { return locked([&] { return m_has_setup; }); }
    uinput_user_dev setup() const override { return locked([&] { return m_setup; }); }
    std::vector<input_event> events() const override { return locked([&] { return m_events; }); }

    // Before UI_DEV_CREATE a write must be exactly one uinput_user_dev; afterwards it must be a
    // nonzero multiple of input_event. The short-write rule is taken before these checks, so a
    // rejected write uses it up too.
    ssize_t do_write(OpenFile&, const void* buf, size_t n, int& err) override {
        size_t k = take_short_write(n);
        if (!m_created) {
            if (n != sizeof(uinput_user_dev)) {
                err = EINVAL;
                return -1;
            }
            // A cut setup write returns its short count and stores nothing, so a following
            // UI_DEV_CREATE fails unless an earlier setup was complete.
            if (k == n) {
                memcpy(&m_setup, buf, sizeof m_setup);
                m_has_setup = true;
            }
            return static_cast<ssize_t>(k);
        }
        if (n == 0 || n % sizeof(input_event) != 0) {
            err = EINVAL;
            return -1;
        }
        const auto* p = static_cast<const unsigned char*>(buf);
        // Only whole events within the accepted length are kept. Where input_event takes 24 bytes,
        // a write of 48 cut to 30 stores one event and returns 30.
        for (size_t off = 0; off + sizeof(input_event) <= k; off += sizeof(input_event)) {
            input_event ev;
            memcpy(&ev, p + off, sizeof ev);
            m_events.push_back(ev);
        }
        return static_cast<ssize_t>(k);
    }
    int do_ioctl(OpenFile&, unsigned long request, unsigned long arg, DevCallRecord&, int& err) override {
        switch (request) {
        case UI_SET_EVBIT:
            return set_bit(m_ev, arg, err);
        case UI_SET_KEYBIT:
            return set_bit(m_key, arg, err);
        case UI_SET_ABSBIT:
            return set_bit(m_abs, arg, err);
        case UI_DEV_CREATE:
            // Needs a stored setup and no live device. The setup survives UI_DEV_DESTROY, so a
            // create right after a destroy succeeds.
            if (!m_has_setup || m_created) {
                err = EINVAL;
                return -1;
            }
            m_created = true;
            return 0;
        case UI_DEV_DESTROY:
            m_created = false;
            return 0;
        default:
            err = ENOTTY;
            return -1;
        }
    }
    void closed(OpenFile&) override { m_created = false; }  // the kernel drops the device with its file
    short mask(const OpenFile&) const override { return POLLOUT | POLLWRNORM; }

private:
    // Bits are fixed once the device exists. They are kept in call order, duplicates included.
    int set_bit(std::vector<int>& bits, unsigned long arg, int& err) {
        if (m_created) {
            err = EINVAL;
            return -1;
        }
        bits.push_back(static_cast<int>(arg));
        return 0;
    }

    bool m_created = false;
    bool m_has_setup = false;
    uinput_user_dev m_setup{};
    std::vector<int> m_ev, m_key, m_abs;
    std::vector<input_event> m_events;
};

// ---- /dev/zrfp0

class ZrfpImpl : public NodeImpl<FakeZrfp> {
public:
    void set_present(bool present) override { locked([&] { m_present = present; return 0; }); }
    std::vector<ZrfpIoctl> ioctls() const override { return locked([&] { return m_ioctls; }); }
    unsigned count(unsigned long code) const override {
        return locked([&] {
            return static_cast<unsigned>(std::count_if(m_ioctls.begin(), m_ioctls.end(),
                                                       [&](const ZrfpIoctl& i) { return i.code == code; }));
        });
    }
    bool powered() const override { return locked([&] { return m_powered; }); }
    int pin() const override { return locked([&] { return m_pin; }); }
    bool resources_held() const override { return locked([&] { return m_resources; }); }
    bool interrupt_configured() const override { return locked([&] { return m_configured; }); }
    std::array<std::uint32_t, 3> trigger() const override { return locked([&] { return m_trigger; }); }
    std::vector<std::uint32_t> key_events() const override { return locked([&] { return m_keys; }); }
    void set_extra_revents(short revents) override {
        locked([&] { m_extra = revents; wake(this); return 0; });
    }

    bool present() const override { return m_present; }
    // arg must point to at least a full xfer array, which is copied whole before the code is
    // looked at. The raw bytes go into the call record even for an unknown code, whereas m_ioctls
    // lists accepted calls only.
    int do_ioctl(OpenFile&, unsigned long code, unsigned long arg, DevCallRecord& rec, int& err) override {
        if (arg == 0) {
            err = EFAULT;
            return -1;
        }
        ZrfpIoctl call{code, {}};
        memcpy(call.xfer.data(), reinterpret_cast<const void*>(arg), sizeof call.xfer);
        rec.data.assign(reinterpret_cast<const std::uint8_t*>(call.xfer.data()),
                        reinterpret_cast<const std::uint8_t*>(call.xfer.data()) + sizeof call.xfer);
        switch (code) {
        case 0x04: break;
        case 0x05: m_powered = call.xfer[3] == 1; break;
        case 0x11: m_resources = true; break;
        case 0x12: m_resources = false; break;
        case 0x31: m_keys.push_back(call.xfer[0]); break;
        case 0xA4:
            m_configured = true;
            m_trigger = {call.xfer[0], call.xfer[1], call.xfer[2]};
            // The finger may be resting already: mask() can turn nonzero with m_configured, so a
            // poll blocked before this call has to be woken.
            wake(this);
            break;
        case 0xA5: m_configured = false; break;
        case 0xAD: m_pin = 1; break;
        case 0xAE: m_pin = 0; break;
        case 0xB4: break;
        default:
            err = ENOTTY;
            return -1;
        }
        m_ioctls.push_back(call);
        return 0;
    }
    // Ready only while the interrupt is configured and the finger is down, read live from
    // g_finger; lifting the finger ends the readiness without a read.
    short mask(const OpenFile&) const override {
        return m_configured && g_finger.down ? static_cast<short>(POLLIN | m_extra) : 0;
    }

private:

    bool m_present = true;
    std::vector<ZrfpIoctl> m_ioctls;
    bool m_powered = false;
    int m_pin = -1;
    bool m_resources = false;
    bool m_configured = false;
    std::array<std::uint32_t, 3> m_trigger{};
    std::vector<std::uint32_t> m_keys;
    short m_extra = 0;
};

// ---- uevent socket

class UeventImpl : public NodeImpl<FakeUevent> {
public:
    // Delivers to the most recently opened socket that is still open and returns false when there
    // is none. The send happens outside g_mutex: it can block on a full queue, and the reader
    // needs that mutex in socket_call to empty it.
    bool send(const std::string& bytes) override {
        int peer = -1;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            std::uint64_t best = 0;
            for (auto& entry : g_files) {
                const OpenFile& f = *entry.second;
                if (f.node.get() == this && f.sequence >= best) {
                    best = f.sequence;
                    peer = f.peer;
                }
            }
        }
        if (peer < 0) return false;
        ssize_t n = ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        return n == static_cast<ssize_t>(bytes.size());
    }
    int sockets_opened() const override { return locked([&] { return m_sockets; }); }
    int receive_buffer() const override { return locked([&] { return m_rcvbuf; }); }
    bool bound() const override { return locked([&] { return m_bound; }); }
    std::uint32_t bound_pid() const override { return locked([&] { return m_pid; }); }
    std::uint32_t bound_groups() const override { return locked([&] { return m_groups; }); }

    void opened(OpenFile&) override { ++m_sockets; }
    // The node closes the test's end of the pair; vyn_dev_close closes the other.
    void closed(OpenFile& f) override {
        if (f.peer >= 0) ::close(f.peer);
        f.peer = -1;
    }
    void set_rcvbuf(int size) { m_rcvbuf = size; }
    void set_bound(std::uint32_t pid, std::uint32_t groups) {
        m_bound = true;
        m_pid = pid;
        m_groups = groups;
    }

private:

    int m_sockets = 0;
    int m_rcvbuf = 0;
    bool m_bound = false;
    std::uint32_t m_pid = 0, m_groups = 0;
};

std::shared_ptr<UinputImpl> g_uinput;
std::shared_ptr<ZrfpImpl> g_zrfp;
std::shared_ptr<UeventImpl> g_uevent;
std::vector<std::shared_ptr<IrqLineImpl>> g_lines;

// ---- helpers

std::string rooted(const char* path) {
    return path[0] == '/' ? platform::rooted_path(path) : std::string(path);
}

// The fake line whose "irq" attribute path names, relative to dirfd.
std::shared_ptr<IrqLineImpl> line_for(int dirfd, const std::string& path) {
    // Looks at the directory, not at irq itself, which sysfs_add_fingerprint_device does not
    // create on disk. Symlinks are followed, so a class link and its target lead to the same line.
    // Takes g_mutex itself, so call it without the lock.
    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base != "irq") return nullptr;
    struct stat st;
    int r;
    if (slash == std::string::npos) {
        r = dirfd == AT_FDCWD ? stat(".", &st) : fstat(dirfd, &st);
    } else {
        std::string dir = slash == 0 ? "/" : path.substr(0, slash);
        r = fstatat(dirfd, dir.c_str(), &st, 0);
    }
    if (r != 0) return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& line : g_lines) {
        if (line->is(st.st_dev, st.st_ino)) return line;
    }
    return nullptr;
}

// Compares the path as the caller gave it, before the path root is added. A fake that is not
// installed yields null, and the path goes to the system. Reads the globals, so g_mutex must be
// held.
std::shared_ptr<Backend> node_for_path(const char* path) {
    if (strcmp(path, "/dev/uinput") == 0) return g_uinput;
    if (strcmp(path, "/dev/zrfp0") == 0) return g_zrfp;
    return nullptr;
}

// Opens a fake file on node; g_mutex held.
int open_fake(const std::shared_ptr<Backend>& node, int flags) {
    DevCallRecord rec{DevCall::Open};
    rec.arg = static_cast<unsigned long>(flags);
    // An absent node fails with ENOENT and leaves the failure rules untouched.
    int err = node->present() ? node->take_failure(DevCall::Open, 0) : ENOENT;
    int fd = -1;
    if (!err) {
        // Nonblocking, so neither wake() nor the draining read in vyn_dev_poll can stall; wake()
        // even writes with g_mutex held.
        fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) err = errno;
    }
    rec.result = fd;
    rec.error = err;
    node->record(rec);
    if (err) {
        errno = err;
        return -1;
    }
    auto file = std::make_shared<OpenFile>();
    file->fd = fd;
    file->node = node;
    file->sequence = ++g_open_sequence;
    // opened() and the table entry come under one hold of the lock, so no change falls between the
    // count noted and the first wake that reaches the file.
    node->opened(*file);
    node->count_open(1);
    g_files[fd] = file;
    return fd;
}

std::shared_ptr<OpenFile> find_locked(int fd) {
    auto it = g_files.find(fd);
    return it == g_files.end() ? nullptr : it->second;
}

int mode_arg(int flags, va_list ap) {
    // Reading an argument the caller did not pass is undefined, so mode is fetched only for flags
    // that need it. O_TMPFILE has several bits, among them O_DIRECTORY; comparing against the
    // whole mask keeps a plain O_DIRECTORY open out.
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, int) : 0;
}

std::int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);  // waits stay real: not the clock seam
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The caller has stored the new state already, since the zrfp mask reads g_finger when the wake
// arrives. Lines and pollers react only to a change of down, while listeners also hear repeats and
// force changes.
void finger_moved(bool down, bool changed_down, int force) {
    std::vector<std::function<void(bool, int)>> listeners;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (changed_down) {
            for (auto& line : g_lines) line->finger_moved_locked(down);
            if (g_zrfp) wake(g_zrfp.get());
        }
        for (auto& l : g_finger.listeners) listeners.push_back(l.second);
    }
    // Called on copies with no lock held, so a listener may use the finger or the fakes. One
    // removed meanwhile by another thread can still be called.
    for (auto& l : listeners) l(down, force);
}

}  // namespace

// ---- control

std::shared_ptr<IrqLine> sysfs_add_fingerprint_device(const std::string& name, const std::string& modalias,
                                                      bool as_link) {
    const std::string root = vyn_path_root();
    const std::string cls = root + kSysfsFingerprintClass;
    // Parents first, as mkdir makes one level at a time. Existing directories are fine here; the
    // device's own directory must be new, so adding a name twice throws.
    for (const std::string& dir : {root + "/sys", root + "/sys/class", cls, root + "/sys/devices"}) {
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + dir);
    }
    std::string dev = cls + "/" + name;
    if (as_link) {
        std::string target = root + "/sys/devices/" + name;
        if (mkdir(target.c_str(), 0755) != 0 || symlink(target.c_str(), dev.c_str()) != 0) {
            throw std::runtime_error("cannot make " + dev);
        }
    } else if (mkdir(dev.c_str(), 0755) != 0) {
        throw std::runtime_error("mkdir " + dev);
    }
    std::ofstream(dev + "/modalias") << modalias;
    struct stat st;
    // stat follows the link, so in both layouts the line is tied to the real directory.
    if (stat(dev.c_str(), &st) != 0) throw std::runtime_error("stat " + dev);
    auto line = std::make_shared<IrqLineImpl>(st.st_dev, st.st_ino);
    std::lock_guard<std::mutex> lock(g_mutex);
    // A line added while the finger is down starts at "1\n". No file is open on the line yet, and
    // a later open takes the raised count as its starting point.
    line->finger_moved_locked(g_finger.down);
    g_lines.push_back(line);
    return line;
}

// Replaces any earlier fake. Files open on the old one keep it alive and go on using it; later
// opens reach the new one.
std::shared_ptr<FakeUinput> install_fake_uinput() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_uinput = std::make_shared<UinputImpl>();
    return g_uinput;
}

std::shared_ptr<FakeZrfp> install_fake_zrfp() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_zrfp = std::make_shared<ZrfpImpl>();
    return g_zrfp;
}

std::shared_ptr<FakeUevent> install_fake_uevent() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_uevent = std::make_shared<UeventImpl>();
    return g_uevent;
}

// Uninstalls the fakes and forgets the finger, its listeners included. Descriptors still open keep
// their nodes and must still be closed through vyn_dev_close. The directories made on disk stay.
void devio_reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_uinput.reset();
    g_zrfp.reset();
    g_uevent.reset();
    g_lines.clear();
    g_finger = FingerState{};
}

// ---- virtual finger

void VirtualFinger::down() {
    bool changed;
    int force;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // touches counts landings: down, down, up, down makes 2. A repeated down changes no line
        // but still calls the listeners.
        changed = !g_finger.down;
        if (changed) ++g_finger.touches;
        g_finger.down = true;
        force = g_finger.force;
    }
    finger_moved(true, changed, force);
}

void VirtualFinger::up() {
    bool changed;
    int force;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        changed = g_finger.down;
        g_finger.down = false;
        force = g_finger.force;
    }
    finger_moved(false, changed, force);
}

void VirtualFinger::set_force(int force) {
    bool down;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_finger.force = force;
        down = g_finger.down;
    }
    finger_moved(down, false, force);
}

bool VirtualFinger::is_down() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_finger.down;
}

int VirtualFinger::force() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_finger.force;
}

std::uint64_t VirtualFinger::touches() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_finger.touches;
}

// Ids start at 1 and rise; reset() starts them over, so an id from before a reset may later name
// another listener.
int VirtualFinger::add_listener(std::function<void(bool, int)> listener) {
    std::lock_guard<std::mutex> lock(g_mutex);
    int id = g_finger.next_id++;
    g_finger.listeners[id] = std::move(listener);
    return id;
}

void VirtualFinger::remove_listener(int id) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_finger.listeners.erase(id);
}

void VirtualFinger::reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Drops the listeners without calling them, then lowers the lines that follow the finger.
    g_finger = FingerState{};
    for (auto& line : g_lines) line->finger_moved_locked(false);
}

VirtualFinger& virtual_finger() {
    static VirtualFinger finger;
    return finger;
}

}  // namespace platform

using platform::DevCall;
using platform::DevCallRecord;
using platform::g_mutex;

// ---- the seam

extern "C" int vyn_dev_open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = platform::mode_arg(flags, ap);
    va_end(ap);
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    if (path[0] == '/') {
        // Looked up before the lock is taken, because line_for locks g_mutex itself. It gets the
        // rooted path, since it looks at directories on disk, while node_for_path compares the
        // plain one.
        std::shared_ptr<platform::Backend> line = platform::line_for(AT_FDCWD, platform::rooted(path));
        std::lock_guard<std::mutex> lock(g_mutex);
        std::shared_ptr<platform::Backend> node = line ? line : platform::node_for_path(path);
        if (node) return platform::open_fake(node, flags);
    }
    return open(platform::rooted(path).c_str(), flags, mode);
}

extern "C" int vyn_dev_openat(int dirfd, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = platform::mode_arg(flags, ap);
    va_end(ap);
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    // dirfd has no meaning for an absolute path. mode is passed as an int, the type mode_arg
    // reads.
    if (path[0] == '/') return vyn_dev_open(path, flags, mode);
    if (std::shared_ptr<platform::Backend> line = platform::line_for(dirfd, path)) {
        std::lock_guard<std::mutex> lock(g_mutex);
        return platform::open_fake(line, flags);
    }
    return openat(dirfd, path, flags, mode);
}

extern "C" int vyn_dev_access(const char* path, int mode) {
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (std::shared_ptr<platform::Backend> node = platform::node_for_path(path)) {
            if (node->present()) return 0;
            errno = ENOENT;
            return -1;
        }
    }
    return access(platform::rooted(path).c_str(), mode);
}

extern "C" DIR* vyn_dev_opendir(const char* path) {
    if (!path) {
        errno = EFAULT;
        return nullptr;
    }
    return opendir(platform::rooted(path).c_str());
}

namespace {

// Runs one call on a fake file with its failure rule and record.
template <class F>
long fake_call(platform::OpenFile& file, DevCall call, unsigned long request, F body) {
    // Needs g_mutex. A failure rule that fires replaces the body, so the body's effects on the
    // node do not happen and the record holds no data. Otherwise the body does the work, fills in
    // rec and sets err to fail; err becomes errno last, after the recording, which might change
    // it.
    DevCallRecord rec{call};
    rec.request = request;
    int err = file.node->take_failure(call, request);
    long result = -1;
    if (!err) result = body(rec, err);
    rec.result = err ? -1 : result;
    rec.error = err;
    file.node->record(rec);
    if (err) {
        errno = err;
        return -1;
    }
    return result;
}

// For a fake socket (a real descriptor): the rule check and the record are
// taken under the lock, the system call runs outside it.
template <class F>
long socket_call(int fd, DevCall call, unsigned long request, F body, bool* handled) {
    // *handled tells a fake socket's failure from a descriptor that is not one; in the latter case
    // the caller goes on to its other routes.
    std::shared_ptr<platform::OpenFile> file;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        file = platform::find_locked(fd);
        if (!file || !file->real_fd) {
            *handled = false;
            return -1;
        }
        *handled = true;
        if (int err = file->node->take_failure(call, request)) {
            DevCallRecord rec{call};
            rec.request = request;
            rec.result = -1;
            rec.error = err;
            file->node->record(rec);
            errno = err;
            return -1;
        }
    }
    DevCallRecord rec{call};
    rec.request = request;
    // No lock here: a blocking receive would otherwise stop UeventImpl::send, which needs g_mutex
    // to find the socket to send to.
    long r = body(rec);
    rec.result = r;
    rec.error = r < 0 ? errno : 0;
    // Recording and locking may change errno, so the system call's value is put back before the
    // return.
    int saved = errno;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        file->node->record(rec);
    }
    errno = saved;
    return r;
}

}  // namespace

extern "C" ssize_t vyn_dev_read(int fd, void* buf, size_t n) {
    bool handled = false;
    // Three routes in turn: a fake socket outside the lock, another fake from its node under it,
    // and any other descriptor by the system.
    long r = socket_call(fd, DevCall::Read, 0, [&](DevCallRecord& rec) {
        ssize_t k = ::read(fd, buf, n);
        if (k > 0) rec.data.assign(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + k);
        return static_cast<long>(k);
    }, &handled);
    if (handled) return r;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (auto file = platform::find_locked(fd)) {
            return fake_call(*file, DevCall::Read, 0, [&](DevCallRecord& rec, int& err) {
                ssize_t k = file->node->do_read(*file, buf, n, err);
                if (k > 0) rec.data.assign(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + k);
                return static_cast<long>(k);
            });
        }
    }
    return ::read(fd, buf, n);
}

extern "C" ssize_t vyn_dev_write(int fd, const void* buf, size_t n) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto file = platform::find_locked(fd);
        if (file && !file->real_fd) {
            return fake_call(*file, DevCall::Write, 0, [&](DevCallRecord& rec, int& err) {
                const auto* p = static_cast<const std::uint8_t*>(buf);
                // The record holds all n bytes offered, even when the node takes fewer or refuses
                // them; the result shows what was accepted. An injected failure skips this and
                // leaves data empty.
                rec.data.assign(p, p + n);
                return static_cast<long>(file->node->do_write(*file, buf, n, err));
            });
        }
    }
    return ::write(fd, buf, n);
}

extern "C" int vyn_dev_ioctl(int fd, unsigned long request, unsigned long arg) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto file = platform::find_locked(fd);
        if (file && !file->real_fd) {
            return static_cast<int>(fake_call(*file, DevCall::Ioctl, request, [&](DevCallRecord& rec, int& err) {
                rec.arg = arg;
                return static_cast<long>(file->node->do_ioctl(*file, request, arg, rec, err));
            }));
        }
    }
    return ioctl(fd, request, arg);
}

extern "C" int vyn_dev_poll(struct pollfd* fds, nfds_t n, int timeout) {
    if (!fds) return poll(fds, n, timeout);
    // One slot per entry, null for real descriptors and fake sockets, which the system can poll
    // itself. The pointers keep files and nodes alive through the wait.
    std::vector<std::shared_ptr<platform::OpenFile>> fake(n);
    bool any = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (nfds_t i = 0; i < n; ++i) {
            auto file = platform::find_locked(fds[i].fd);
            if (!file || file->real_fd) continue;
            fake[i] = file;
            any = true;
            // The first fake with a due rule fails the whole call before any waiting.
            if (int err = file->node->take_failure(DevCall::Poll, 0)) {
                DevCallRecord rec{DevCall::Poll};
                rec.result = -1;
                rec.error = err;
                file->node->record(rec);
                errno = err;
                return -1;
            }
        }
    }
    if (!any) return poll(fds, n, timeout);

    // A fixed end time, so passes repeated after a wake do not stretch the timeout; -1 stands for
    // no limit.
    const std::int64_t deadline = timeout < 0 ? -1 : platform::now_ms() + timeout;
    std::vector<pollfd> sys(n);
    // Needs g_mutex. POLLERR and POLLHUP are reported even when not asked for, as poll does. A
    // changed irq line polled for POLLPRI alone gives POLLPRI | POLLERR, its POLLIN bits masked
    // off.
    auto fake_revents = [&](nfds_t i) {
        short m = fake[i]->node->mask(*fake[i]);
        return static_cast<short>(m & (fds[i].events | POLLERR | POLLHUP));
    };
    // Each pass checks the fakes' state, waits with the lock released, drains the eventfds and
    // then checks again. A wake only says that something may have changed, so a pass that finds
    // nothing goes round once more unless the time is up.
    for (;;) {
        int ready = 0;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            for (nfds_t i = 0; i < n; ++i) {
                if (fake[i] && fake_revents(i)) ++ready;
            }
        }
        int wait = -1;
        if (ready) {
            wait = 0;
        } else if (deadline >= 0) {
            wait = static_cast<int>(std::max<std::int64_t>(0, deadline - platform::now_ms()));
        }
        for (nfds_t i = 0; i < n; ++i) {
            // The eventfd takes the fake's place, watched for POLLIN whatever the caller asked
            // for, since that is how wake() shows.
            sys[i] = fake[i] ? pollfd{fake[i]->fd, POLLIN, 0} : pollfd{fds[i].fd, fds[i].events, 0};
        }
        int r = poll(sys.data(), n, wait);
        if (r < 0) return -1;
        for (nfds_t i = 0; i < n; ++i) {
            // Drained before the state is read: a change that comes after that reading signals
            // again and ends the next wait. Drained afterwards, its signal could be lost and the
            // poll could sleep on.
            if (fake[i] && (sys[i].revents & POLLIN)) {
                std::uint64_t count;
                ssize_t k = ::read(fake[i]->fd, &count, sizeof count);
                (void)k;  // drained: readiness is taken from the fake's state below
            }
        }
        int count = 0;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            for (nfds_t i = 0; i < n; ++i) {
                fds[i].revents = fake[i] ? fake_revents(i) : sys[i].revents;
                if (fds[i].revents) ++count;
            }
            for (nfds_t i = 0; i < n; ++i) {
                if (!fake[i]) continue;
                DevCallRecord rec{DevCall::Poll};
                rec.arg = static_cast<unsigned long>(static_cast<unsigned short>(fds[i].revents));
                rec.result = count;
                fake[i]->node->record(rec);
                break;  // one record per call
            }
        }
        if (count > 0) return count;
        // Only a pass that did not wait may report a timeout. With timeout 100, the wait that runs
        // out goes round again with wait 0, so a change at the last moment is still seen.
        if (wait == 0 && deadline >= 0 && platform::now_ms() >= deadline) return 0;
    }
}

extern "C" int vyn_dev_close(int fd) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto file = platform::find_locked(fd);
        if (file) {
            // Out of the table before ::close frees the number, so a new descriptor with the same
            // number is not taken for this fake.
            platform::g_files.erase(fd);
            file->node->closed(*file);
            file->node->count_open(-1);
            // An injected close error does not keep the file open: it has left the table already,
            // and a second close of the number would go to the system.
            int err = file->node->take_failure(DevCall::Close, 0);
            DevCallRecord rec{DevCall::Close};
            rec.result = err ? -1 : 0;
            rec.error = err;
            file->node->record(rec);
            ::close(fd);  // released in any case, as the system does
            if (err) {
                errno = err;
                return -1;
            }
            return 0;
        }
    }
    return close(fd);
}

extern "C" int vyn_dev_socket(int domain, int type, int protocol) {
    if (domain == AF_NETLINK && protocol == NETLINK_KOBJECT_UEVENT) {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (platform::g_uevent) {
            auto& node = platform::g_uevent;
            DevCallRecord rec{DevCall::Socket};
            rec.arg = static_cast<unsigned long>(type);
            int err = node->take_failure(DevCall::Socket, 0);
            int base = type & ~(SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (!err && base != SOCK_DGRAM && base != SOCK_RAW) err = EINVAL;
            int sv[2] = {-1, -1};
            // Datagrams keep each uevent one message, as netlink does. The caller gets sv[0] and
            // the test's end is sv[1]; both take the same flags, so with SOCK_NONBLOCK the fake's
            // send() returns false at once when the queue is full.
            if (!err && socketpair(AF_UNIX, SOCK_DGRAM | (type & (SOCK_CLOEXEC | SOCK_NONBLOCK)), 0, sv) != 0) {
                err = errno;
            }
            rec.result = err ? -1 : sv[0];
            rec.error = err;
            node->record(rec);
            if (err) {
                errno = err;
                return -1;
            }
            auto file = std::make_shared<platform::OpenFile>();
            file->fd = sv[0];
            file->peer = sv[1];
            // Marks the file for socket_call, lets poll wait on it directly and keeps wake() from
            // writing to it.
            file->real_fd = true;
            file->node = node;
            file->sequence = ++platform::g_open_sequence;
            node->opened(*file);
            node->count_open(1);
            platform::g_files[sv[0]] = file;
            return sv[0];
        }
    }
    return socket(domain, type, protocol);
}

extern "C" int vyn_dev_setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto file = platform::find_locked(fd);
        if (file && file->real_fd) {
            // The cast holds because vyn_dev_socket alone sets real_fd, and with a UeventImpl as
            // node.
            auto* node = static_cast<platform::UeventImpl*>(file->node.get());
            return static_cast<int>(fake_call(*file, DevCall::Setsockopt, static_cast<unsigned long>(name),
                                              [&](DevCallRecord& rec, int& err) -> long {
                if (!value || len < sizeof(int)) {
                    err = EINVAL;
                    return -1;
                }
                int v;
                memcpy(&v, value, sizeof v);
                rec.arg = static_cast<unsigned long>(v);
                // Other options succeed and are recorded but have no effect; the socket pair keeps
                // its own buffer size.
                if (level == SOL_SOCKET && (name == SO_RCVBUF || name == SO_RCVBUFFORCE)) node->set_rcvbuf(v);
                return 0;
            }));
        }
    }
    return setsockopt(fd, level, name, value, len);
}

extern "C" int vyn_dev_bind(int fd, const struct sockaddr* addr, socklen_t len) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto file = platform::find_locked(fd);
        if (file && file->real_fd) {
            auto* node = static_cast<platform::UeventImpl*>(file->node.get());
            return static_cast<int>(fake_call(*file, DevCall::Bind, 0, [&](DevCallRecord& rec, int& err) -> long {
                sockaddr_nl nl;
                if (!addr || len < sizeof nl) {
                    err = EINVAL;
                    return -1;
                }
                memcpy(&nl, addr, sizeof nl);
                if (nl.nl_family != AF_NETLINK) {
                    err = EINVAL;
                    return -1;
                }
                rec.arg = nl.nl_groups;
                // The AF_UNIX pair could not take a netlink address, so the bind is only noted in
                // the node and the system's bind is not called.
                node->set_bound(nl.nl_pid, nl.nl_groups);
                return 0;
            }));
        }
    }
    return bind(fd, addr, len);
}

extern "C" ssize_t vyn_dev_recv(int fd, void* buf, size_t n, int flags) {
    bool handled = false;
    long r = socket_call(fd, DevCall::Recv, 0, [&](DevCallRecord& rec) {
        ssize_t k = ::recv(fd, buf, n, flags);
        if (k > 0) rec.data.assign(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + k);
        return static_cast<long>(k);
    }, &handled);
    if (handled) return r;
    // Reached for real sockets and for fakes backed by an eventfd, which the system refuses with
    // ENOTSOCK.
    return recv(fd, buf, n, flags);
}
