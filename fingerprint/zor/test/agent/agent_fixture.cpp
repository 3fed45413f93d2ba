/*
 * Surrounds one agent with simulated devices, clock and secure application, and records what the
 * agent does. Events arrive through record_event() in a list shared by the process, commands are
 * read from the application's own record starting at a mark, and log lines come from the log
 * capture. A test starts the environment, scripts answers, clears events and mark, starts a run
 * and then polls with wait_for(), because the run works on another thread. The step makers at the
 * end build the scripted answers.
 */
#include "agent_fixture.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <ostream>
#include <thread>

#include <fstream>

#include "fps_checkin_files.h"
#include "platform/log_capture.h"
#include "platform/virtual_finger.h"
#include "ree_io_control.h"
#include "ree_thread_manager.h"
#include "ree_zor_agent_impl.h"

namespace zor_agent_test {

namespace {

// Guards the event list, which the agent's thread fills while the test thread reads it.
std::mutex g_mutex;
std::vector<Event> g_events;

bool is_flow(std::uint32_t cid, std::uint32_t event) {
    switch (cid) {
        case 0x10: case 0x1F: case 0x20: case 0x2F: case 0x40: case 0x42: case 0x3003:
        case 0x50: case 0x5F:
            return true;
        case 0x11:
        case 0x41:
            return true;
        case 0x21:
            // For 0x21 the events 10 and 11 are left out, so tests can compare exact lists without
            // them. 0x11 and 0x41 count with any event.
            return event != 10 && event != 11;
        default:
            return false;
    }
}

}  // namespace

// The constructor gives this key to the simulated keymaster and enroll_token() makes tokens with
// it, so both must use the same bytes.
const Bytes kAuthKey = [] {
    Bytes k(32);
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 + i);
    return k;
}();

void record_event(std::uint32_t id, const void* data, std::uint32_t size) {
    Event e{id, size, {}, {}, false};
    // The bytes are copied because the event outlives the callback. A message too short for a
    // record leaves the record zeroed.
    if (data && size >= sizeof(zor_event_record_t)) memcpy(&e.record, data, sizeof e.record);
    // 93 bytes are the record of 24 followed by a token of 69. The record's pointer has to lead to
    // that token within the same message, which can be compared only while the message is at hand.
    if (id == 1010 && data && size == 93) {
        const auto* base = static_cast<const std::uint8_t*>(data);
        e.token.assign(base + 24, base + 93);
        e.token_pointer_ok = e.record.pointer == base + 24;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back(e);
}

// Returns a copy, so callers can loop over it without the lock while new events arrive.
std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_events;
}

std::vector<std::uint32_t> event_ids() {
    std::vector<std::uint32_t> ids;
    for (const Event& e : events()) ids.push_back(e.id);
    return ids;
}

void clear_events() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.clear();
}

bool wait_for(const std::function<bool()>& pred, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The condition is tested before the time, so it is tried at least once even with a timeout of
    // 0. A negative timeout waits without limit.
    while (!pred()) {
        if (timeout_ms >= 0 && std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

zor_ec cancel_waiting_run(ree_zor_agent_t* a) {
    // 99 stands for a cancel that has not returned yet.
    std::atomic<zor_ec> result{99};
    // The cancel gets its own thread, so that this one is free to touch the sensor while the call
    // is still pending.
    std::thread canceller([&] { result = zor_cancel(a); });
    // Once the wait has its cancel flag, a touch wakes it at once.
    EXPECT_TRUE(wait_for([&] { return ree_io_get_prop(a->io) != 0 || result.load() != 99; }));
    // A touch made before the cancel flag is set could be taken for an ordinary finger. It stays
    // down until the cancel has returned.
    platform::virtual_finger().down();
    canceller.join();
    platform::virtual_finger().up();
    return result.load();
}

std::ostream& operator<<(std::ostream& os, const Cmd& c) {
    // Switches the stream back to decimal, so numbers printed later are not affected. The cancel
    // step reads {0x41, 0xff}.
    return os << "{0x" << std::hex << c.cid << ", 0x" << c.event << std::dec << "}";
}

AgentEnv::AgentEnv(const std::string& root) {
    platform::devio_reset();
    // The panel monitor's stop descriptor lives for the process: made now,
    // it does not show up as a descriptor a test's agent left behind.
    ree_io_stop_panel_monitor();
    ree_io_reset_panel_monitor();
    m_clock = std::make_unique<platform::FakeClock>();
    m_zrfp = platform::install_fake_zrfp();
    m_uevent = platform::install_fake_uevent();
    m_tee = root.empty() ? std::make_unique<zor_test::TeeClientEnv>() : std::make_unique<zor_test::TeeClientEnv>(root);
    ta().set_keymaster(0, kAuthKey);
    // The system has /data/vendor; the checkin folder is made below it.
    mkdir((m_tee->root() + "/data").c_str(), 0700);
    mkdir((m_tee->root() + "/data/vendor").c_str(), 0700);
    platform::virtual_finger().down();
    clear_events();
    platform::log_capture_start();
}

AgentEnv::~AgentEnv() {
    // The agent goes first, since it still uses the devices and the clock that are taken down
    // after it.
    stop();
    platform::log_capture_stop();
    m_tee.reset();
    platform::devio_reset();
    m_clock.reset();
}

zor_ec AgentEnv::start(std::uint32_t gid, const char* path) {
    zor_ec ec = zor_init_sdk(&m_agent);
    if (ec != 0) return ec;
    // Set before the group, so events of the group change already have a receiver. They are
    // cleared below, and a test sees only what follows start().
    zor_set_on_callback_proc(m_agent, record_event);
    ec = zor_set_active_group(m_agent, gid, path);
    clear_events();
    clear_received_mark();
    return ec;
}

void AgentEnv::stop() {
    if (m_agent) zor_uninit_sdk(m_agent);
    // With the pointer cleared, a test may stop the agent itself and the destructor's second call
    // does nothing.
    m_agent = nullptr;
}

std::vector<Cmd> AgentEnv::flow_commands() const {
    std::vector<Cmd> out;
    auto all = m_tee->ta().received();
    for (size_t i = m_mark; i < all.size(); ++i) {
        const auto& r = all[i];
        const bool evented = r.cid == 0x11 || r.cid == 0x21 || r.cid == 0x41;
        // Only three commands carry an event in their first word. The others, and payloads under
        // four bytes, are listed with event 0.
        const std::uint32_t event = evented && r.payload.size() >= 4 ? zor_test::get32(r.payload.data()) : 0;
        if (is_flow(r.cid, event)) out.push_back({r.cid, event});
    }
    return out;
}

// Only the starting point moves. The record stays whole, which payloads() relies on.
void AgentEnv::clear_received_mark() { m_mark = m_tee->ta().received().size(); }

std::vector<Bytes> AgentEnv::payloads(std::uint32_t cid) const {
    std::vector<Bytes> out;
    for (const auto& r : m_tee->ta().received()) {
        if (r.cid == cid) out.push_back(r.payload);
    }
    return out;
}

Bytes AgentEnv::enroll_token() {
    // The challenge has to come from the agent and go into the token, so an enrollment needs a new
    // token from here.
    std::uint64_t challenge = zor_pre_enroll(m_agent);
    return zor_test::make_auth_token(kAuthKey, challenge, 0x5EC0DE, 0x1000000087654321ull, 1);
}

bool AgentEnv::wait_enroll_end() {
    // The end command is followed by the trigger-type write.
    return wait_for([&] {
        auto all = m_tee->ta().received();
        bool ended = false;
        for (size_t i = m_mark; i < all.size(); ++i) {
            // The order matters: a trigger-type write seen before the end command does not count.
            if (all[i].cid == 0x1F) ended = true;
            if (ended && all[i].cid == 0xFFFFFFFE && all[i].payload.size() >= 4 &&
                zor_test::get32(all[i].payload.data()) == 0x01084004u) {
                return true;
            }
        }
        return false;
    });
}

// Counts from the last clear_events(), so an event left over from an earlier run would satisfy it
// at once.
bool AgentEnv::wait_event(std::uint32_t id, int count) {
    return wait_for([&] {
        int n = 0;
        for (std::uint32_t e : event_ids()) n += e == id;
        return n >= count;
    });
}

void AgentEnv::enroll_and_wait(std::uint64_t user_id) {
    // Fetched before the marks are reset, so the traffic of the preparation is not counted as part
    // of the enrollment.
    Bytes token = enroll_token();
    clear_events();
    clear_received_mark();
    ASSERT_EQ(zor_enroll(m_agent, token.data(), 69, 7, user_id, 0), 0u);
    ASSERT_TRUE(wait_enroll_end());
}

void AgentEnv::authenticate_and_wait(std::uint64_t operation_id) {
    clear_events();
    clear_received_mark();
    ASSERT_EQ(zor_authenticate(m_agent, operation_id, 7), 0u);
    ASSERT_TRUE(wait_event(1100));
    // The run still writes the trigger type after 1100: the operation lock
    // is had only once the task has given the thread back.
    ASSERT_EQ(thread_try_lock_operation(), 0u);
    thread_unlock_operation();
}

std::vector<std::string> AgentEnv::checkin_lines(bool temp) const {
    // A file that does not exist gives an empty list and no error.
    std::ifstream in(m_tee->root() + (temp ? FPS_CHECKIN_TEMP_FILE : FPS_CHECKIN_DATA_FILE));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> AgentEnv::take_logs() {
    // The capture is stopped to get its lines and then started again. They go behind the lines
    // that logged() put back, which keeps their order.
    for (const auto& r : platform::log_capture_stop()) m_logs.push_back(r.text);
    platform::log_capture_start();
    std::vector<std::string> out;
    out.swap(m_logs);
    return out;
}

bool AgentEnv::logged(const std::string& text) {
    auto lines = take_logs();
    bool found = false;
    for (const auto& l : lines) found = found || l.find(text) != std::string::npos;
    // Puts the lines back, so a test can poll for a text and still read the whole log afterwards.
    m_logs = lines;
    return found;
}

Step capture_done(std::uint32_t condition) {
    Step s;
    s.capture = 4;
    s.condition = condition;
    return s;
}

Step capture_skip(std::uint32_t condition) {
    Step s;
    s.capture = 2;
    s.condition = condition;
    return s;
}

Step processed(std::uint32_t ftx) {
    Step s;
    s.process = ftx;
    return s;
}

Step finger_off(std::uint32_t condition) {
    Step s;
    s.condition = condition;
    return s;
}

// Starts from a finished capture and adds match 2, the finger's data and a token. not_matched()
// differs by match 1 and sets none of these.
Step matched(std::uint8_t sub_type, const std::string& label) {
    Step s = capture_done();
    s.match = 2;
    s.sub_type = sub_type;
    s.label = label;
    s.token = true;
    return s;
}

Step not_matched() {
    Step s = capture_done();
    s.match = 1;
    return s;
}

}  // namespace zor_agent_test
