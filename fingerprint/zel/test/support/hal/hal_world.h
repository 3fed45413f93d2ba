// The simulated world of the HAL and service tests: a path root, the sensor's
// sysfs entry, the simulated applications, a fake clock, and a finger that
// touches whenever the stack waits for one. Usable in a gtest fixture and in
// the children of a kill scenario alike.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/devio_fakes.h"
#include "platform/fake_clock.h"
#include "sim_ta.h"
#include "zel_hal.h"

namespace zel_test {

using zel_sim::Bytes;

class SimWorld {
public:
    // With an empty root the world makes its own under /tmp and removes it;
    // otherwise it uses the root already set (VYN_PATH_ROOT).
    explicit SimWorld(bool own_root = true);
    ~SimWorld();
    SimWorld(const SimWorld&) = delete;
    SimWorld& operator=(const SimWorld&) = delete;

    const std::string& root() const { return m_root; }
    std::string rooted(const std::string& path) const { return m_root + path; }
    // A store folder for a group (made 0700) and its database file.
    std::string store_dir() const { return m_root + "/data/vendor_de/0/fpdata"; }
    std::string db_file() const { return store_dir() + "/user.db"; }

    zel_sim::SimZelTa& ta() { return *m_apps.ta; }
    zel_sim::SimKeymaster& km() { return *m_apps.km; }
    platform::FakeClock& clock() { return *m_clock; }
    // Runs f(ta) under the application's lock.
    template <typename F>
    auto with_ta(F f) {
        std::lock_guard<std::recursive_mutex> lock(ta().mutex());
        return f(ta());
    }
    Bytes hmac_key() {
        return with_ta([](zel_sim::SimZelTa& t) { return t.hmac_key; });
    }

    // When on (the default) the finger leaves whenever the stack arms a
    // finger-up wait and comes down whenever it arms a finger-down wait.
    // When off, a finger-down wait blocks until cancelled.
    void set_auto_finger(bool on);
    // Each capture moves the clocks on by this much (default 0).
    void set_capture_ms(int ms);
    // Each identification moves the clocks on by this much (default 0).
    void set_identify_ms(int ms);
    // Each force reading moves the clocks on by this much (default 0).
    void set_force_read_ms(int ms);
    // The number of captures so far.
    int captures() const;
    // Runs before each command (group, command) reaches the application,
    // under the application's lock, after the world's own rules; an empty
    // hook removes it.
    void on_command(std::uint32_t group, std::uint32_t command, std::function<void()> hook);

private:
    void apply_rules(const zel_sim::Request& r);

    bool m_own_root;
    std::string m_root;
    zel_sim::SimApps m_apps;
    std::shared_ptr<platform::IrqLine> m_irq;
    std::unique_ptr<platform::FakeClock> m_clock;
    mutable std::mutex m_lock;  // guards the settings, the count and the hooks below
    bool m_auto = true;
    int m_capture_ms = 0;
    int m_identify_ms = 0;
    int m_force_ms = 0;
    int m_captures = 0;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::function<void()>> m_hooks;
};

// A point where a thread stops until the test opens it; the test can first
// wait until a thread has got there. Real time, up to 20 s.
class Gate {
public:
    void arrive_and_wait();
    void wait_arrived();
    void open();

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_arrived = false;
    bool m_open = false;
};

// One callback as the client saw it.
struct Event {
    std::string kind;  // "enroll", "acquired", "auth", "error", "removed", "enumerate"
    std::int64_t a = 0, b = 0, c = 0;
    Bytes token;
    std::string text() const;
};

// Records callbacks from any thread; tests wait for what they expect. A
// recorder must outlive every callback that can reach it: one the service
// may call belongs to its client (see the service fixture).
class Recorder {
public:
    void add(Event e);
    std::vector<Event> events() const;
    std::vector<std::string> texts() const;
    void clear();
    // Waits until pred holds over the events, however long that takes: an
    // event that never comes shows as the test's time-out.
    void wait_for(const std::function<bool(const std::vector<Event>&)>& pred);
    // Waits until an event with this text was recorded, counted from the start.
    void wait_text(const std::string& text, int count = 1);
    int count_text(const std::string& text) const;
    // Waits until an event of this kind was recorded.
    void wait_kind(const std::string& kind);

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

// HAL callbacks that record into a Recorder (the context), with the codes
// unchanged.
const zel_hal_callbacks_t* recording_callbacks();

// Token helpers with the system's HMAC-SHA256.
Bytes sign_token(const Bytes& key, std::uint64_t challenge, std::uint64_t user_id, std::uint64_t authenticator_id,
                 std::uint64_t timestamp_ms);
bool token_verifies(const Bytes& key, const Bytes& token);
std::uint64_t token_challenge(const Bytes& token);

// Lines of a file (without their line ends).
std::vector<std::string> file_lines(const std::string& path);
bool write_text(const std::string& path, const std::string& text);

}  // namespace zel_test
