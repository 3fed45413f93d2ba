/*
 * Builds the simulated device that the tests run on and records what the code under test reports.
 * A world resets the process-wide fakes, registers a sensor and installs the simulated
 * application. Requests to that application first pass through a hook, which moves the fake clock
 * and the virtual finger and then runs the test's own hook. Callbacks end up in a recorder, which
 * stores them under a lock and wakes waiting tests, while a gate holds one thread until another
 * opens it. Since the fakes and the root path belong to the process, whatever uses a world must
 * stop before it is destroyed.
 */
#include "hal_world.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/property_store.h"
#include "platform/qseecom_fake.h"
#include "platform/virtual_finger.h"
#include "zel_hw_auth_token.h"

namespace zel_test {
namespace {

// Creates every missing folder along the path: "/a/b" leads to mkdir of "/a" and then "/a/b".
// Starting at 1 skips the leading slash. Errors are ignored, so folders that exist already are
// fine and keep their mode.
void make_dirs(const std::string& path, mode_t mode) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), mode);
    }
}

// Writes the highest byte first: 5 in four bytes becomes 0, 0, 0, 5, the shifts being 24, 16, 8
// and 0.
void put_be(std::uint8_t* m, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) m[i] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
}

Bytes hmac(const Bytes& key, const std::uint8_t* data, size_t size) {
    // Sized for the largest digest the library can give, then cut to the length it reports, 32
    // bytes for SHA-256.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, size, out.data(), &n);
    out.resize(n);
    return out;
}

Recorder* recorder(void* context) { return static_cast<Recorder*>(context); }

// The entries are matched by position, so their order must follow the fields of the struct. The
// context handed to the HAL must point to a Recorder. A null token is recorded as no bytes, while
// its reported length is still kept in c.
const zel_hal_callbacks_t kRecording = {
        [](void* c, uint32_t f, uint32_t g, uint32_t r) { recorder(c)->add({"enroll", f, g, r, {}}); },
        [](void* c, int32_t code) { recorder(c)->add({"acquired", code, 0, 0, {}}); },
        [](void* c, uint32_t f, uint32_t g, const uint8_t* t, uint32_t n) {
            recorder(c)->add({"auth", f, g, n, t ? Bytes(t, t + n) : Bytes()});
        },
        [](void* c, int32_t code) { recorder(c)->add({"error", code, 0, 0, {}}); },
        [](void* c, uint32_t f, uint32_t g, uint32_t r) { recorder(c)->add({"removed", f, g, r, {}}); },
        [](void* c, uint32_t f, uint32_t g, uint32_t r) { recorder(c)->add({"enumerate", f, g, r, {}}); },
};

// In process, without a shell: no fork per test under the emulator.
bool remove_tree(const std::string& path) {
    std::error_code ec;
    // The overload with an error code does not throw. A path that does not exist is no error, so
    // removing it counts as success.
    std::filesystem::remove_all(path, ec);
    return !ec;
}

}  // namespace

SimWorld::SimWorld(bool own_root) : m_own_root(own_root) {
    if (own_root) {
        // mkdtemp writes the final name into this array, so it cannot be a string constant.
        char pattern[] = "/tmp/vyn_hal_XXXXXX";
        if (mkdtemp(pattern)) m_root = pattern;
        setenv("VYN_PATH_ROOT", m_root.c_str(), 1);
    } else {
        // Works on the root an earlier process left, so its files are still there; apart from the
        // sysfs entry nothing of it is removed.
        const char* r = getenv("VYN_PATH_ROOT");
        m_root = r ? r : "";
        // A process before this one left its sysfs entry behind.
        if (!m_root.empty() && !remove_tree(m_root + "/sys")) m_root.clear();
    }
    // The fakes outlive a world, so leftovers are cleared before the new sensor and application
    // are installed.
    platform::property_store_clear();
    platform::devio_reset();
    platform::qsee_reset();
    m_irq = platform::sysfs_add_fingerprint_device("fp0", "zel2120");
    m_apps = zel_sim::install_sim_apps();
    m_apps.ta->features = 0x08;  // no feature modules in this process
    m_apps.ta->attach_irq(m_irq);
    m_clock = std::make_unique<platform::FakeClock>();
    // mkdir does not change a folder that exists, so the first call to create a folder settles its
    // mode.
    make_dirs(store_dir(), 0700);
    make_dirs(rooted("/data/vendor"), 0771);  // the device's own folders
    make_dirs(rooted("/data/zel_tpl"), 0770);
    // The fixed rules come first, so a test's hook already sees the clock and the finger as this
    // request leaves them. The hook is copied under the lock and called after it is released.
    m_apps.ta->before = [this](const zel_sim::Request& r) {
        apply_rules(r);
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            auto it = m_hooks.find({r.group, r.command});
            if (it != m_hooks.end()) hook = it->second;
        }
        if (hook) hook();  // outside the world's lock: a hook may wait
    };
}

// Runs before the application handles the request. A time of 0 leaves the clock alone; with 30 set
// for captures, for example, each capture request moves it on by 30 ms.
void SimWorld::apply_rules(const zel_sim::Request& r) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (r.group == 11 && r.command == 4 && m_identify_ms) m_clock->advance(std::chrono::milliseconds(m_identify_ms));
    if (r.group == 10 && r.command == 8 && m_force_ms) m_clock->advance(std::chrono::milliseconds(m_force_ms));
    if (r.group != 10) return;
    // With the automatic finger on, command 2 lifts the finger and command 3 puts it down, so a
    // test needs no thread of its own to touch the sensor.
    if (r.command == 2 && m_auto) platform::virtual_finger().up();
    if (r.command == 3 && m_auto) platform::virtual_finger().down();
    if (r.command == 4) {
        // Counted when the request arrives, so a capture that later fails is counted too.
        ++m_captures;
        if (m_capture_ms) m_clock->advance(std::chrono::milliseconds(m_capture_ms));
    }
}

SimWorld::~SimWorld() {
    {
        // The hook refers to this world, so it is taken out under the application's lock before
        // any member goes away.
        std::lock_guard<std::recursive_mutex> lock(m_apps.ta->mutex());
        m_apps.ta->before = nullptr;
    }
    m_clock.reset();
    m_apps = {};
    m_irq.reset();
    platform::qsee_reset();
    platform::devio_reset();
    platform::property_store_clear();
    // A root taken over from the environment stays as it is for the next process; a root made here
    // is deleted together with its variable.
    if (m_own_root && !m_root.empty()) {
        unsetenv("VYN_PATH_ROOT");
        if (!remove_tree(m_root)) m_root.clear();
    }
}

void SimWorld::set_auto_finger(bool on) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_auto = on;
}

void SimWorld::set_capture_ms(int ms) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_capture_ms = ms;
}

void SimWorld::set_identify_ms(int ms) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_identify_ms = ms;
}

void SimWorld::set_force_read_ms(int ms) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_force_ms = ms;
}

int SimWorld::captures() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_captures;
}

// One hook per pair of group and command: a new one replaces the old, and an empty one removes it.
void SimWorld::on_command(std::uint32_t group, std::uint32_t command, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (hook)
        m_hooks[{group, command}] = std::move(hook);
    else
        m_hooks.erase({group, command});
}

// m_open is never set back, so a thread that arrives after open() passes without waiting.
void Gate::arrive_and_wait() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_arrived = true;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_open; });
}

void Gate::wait_arrived() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [&] { return m_arrived; });
}

void Gate::open() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_open = true;
    m_changed.notify_all();
}

// "acquired 0" has one number, "onAcquired 6 0" two and "enroll 0 0 1" three. The token bytes are
// left out, so they have to be compared separately.
std::string Event::text() const {
    std::string s = kind + " " + std::to_string(a);
    if (kind == "acquired" || kind == "error") return s;
    if (kind == "onAcquired" || kind == "onError") return s + " " + std::to_string(b);
    return s + " " + std::to_string(b) + " " + std::to_string(c);
}

void Recorder::add(Event e) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.push_back(std::move(e));
    m_changed.notify_all();
}

std::vector<Event> Recorder::events() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_events;
}

std::vector<std::string> Recorder::texts() const {
    // Works on the copy that events() returns, so the lock is not held while the texts are built.
    std::vector<std::string> out;
    for (const Event& e : events()) out.push_back(e.text());
    return out;
}

void Recorder::clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_events.clear();
}

// The predicate runs with the lock held and the lock is not recursive, so it must look at its
// argument and not call back into the recorder. There is no time limit.
void Recorder::wait_for(const std::function<bool(const std::vector<Event>&)>& pred) {
    std::unique_lock<std::mutex> lock(m_lock);
    m_changed.wait(lock, [&] { return pred(m_events); });
}

void Recorder::wait_text(const std::string& text, int count) {
    wait_for([&](const std::vector<Event>& events) {
        int n = 0;
        for (const Event& e : events) n += e.text() == text;
        // At least this many, so events that arrive in quick succession cannot make the wait miss
        // its count.
        return n >= count;
    });
}

void Recorder::wait_kind(const std::string& kind) {
    wait_for([&](const std::vector<Event>& events) {
        for (const Event& e : events)
            if (e.kind == kind) return true;
        return false;
    });
}

int Recorder::count_text(const std::string& text) const {
    int n = 0;
    for (const std::string& t : texts()) n += t == text;
    return n;
}

const zel_hal_callbacks_t* recording_callbacks() { return &kRecording; }

Bytes sign_token(const Bytes& key, std::uint64_t challenge, std::uint64_t user_id, std::uint64_t authenticator_id,
                 std::uint64_t timestamp_ms) {
    Bytes t(ZEL_HAT_SIZE, 0);
    t[ZEL_HAT_VERSION_OFFSET] = ZEL_HAT_VERSION;
    // The challenge and the two ids are copied in the machine's byte order, whereas the type and
    // the timestamp are written highest byte first. A reader of the token has to keep to the same
    // split.
    memcpy(t.data() + ZEL_HAT_CHALLENGE_OFFSET, &challenge, 8);
    memcpy(t.data() + ZEL_HAT_USER_ID_OFFSET, &user_id, 8);
    memcpy(t.data() + ZEL_HAT_AUTHENTICATOR_ID_OFFSET, &authenticator_id, 8);
    put_be(t.data() + ZEL_HAT_AUTHENTICATOR_TYPE_OFFSET, ZEL_HAT_TYPE_FINGERPRINT, 4);
    put_be(t.data() + ZEL_HAT_TIMESTAMP_OFFSET, timestamp_ms, 8);
    // Covers everything before the signature field, so it must be computed after the other fields
    // are filled in.
    const Bytes mac = hmac(key, t.data(), ZEL_HAT_HMAC_OFFSET);
    memcpy(t.data() + ZEL_HAT_HMAC_OFFSET, mac.data(), ZEL_HAT_HMAC_SIZE);
    return t;
}

bool token_verifies(const Bytes& key, const Bytes& token) {
    // Checked first, because the code below reads at fixed offsets up to the full size.
    if (token.size() != ZEL_HAT_SIZE) return false;
    const Bytes mac = hmac(key, token.data(), ZEL_HAT_HMAC_OFFSET);
    return mac.size() == ZEL_HAT_HMAC_SIZE && memcmp(mac.data(), token.data() + ZEL_HAT_HMAC_OFFSET, ZEL_HAT_HMAC_SIZE) == 0;
}

std::uint64_t token_challenge(const Bytes& token) {
    std::uint64_t v = 0;
    // A token too short to hold a challenge gives 0 instead of a read past its end.
    if (token.size() >= ZEL_HAT_CHALLENGE_OFFSET + 8) memcpy(&v, token.data() + ZEL_HAT_CHALLENGE_OFFSET, 8);
    return v;
}

// A file that cannot be opened gives an empty list. A line end at the end of the file adds no
// further entry.
std::vector<std::string> file_lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

bool write_text(const std::string& path, const std::string& text) {
    const size_t slash = path.rfind('/');
    // Creates the parent folders as needed, so tests can write to a path no one has used yet.
    if (slash != std::string::npos) make_dirs(path.substr(0, slash), 0770);
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

}  // namespace zel_test
