// An agent over the simulated application, the fake sensor device and a
// fake clock, with every event it sends recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/devio_fakes.h"
#include "platform/fake_clock.h"
#include "sim_zor_ta.h"
#include "zor_api.h"

namespace zor_agent_test {

using zor_test::Bytes;
using zor_test::Step;

struct Event {
    std::uint32_t id;
    std::uint32_t size;
    zor_event_record_t record;  // when size >= 24
    Bytes token;                // the 69 bytes behind an event 1010
    bool token_pointer_ok;      // the record's pointer designates those bytes
};

// The registered procedure records into one process-wide list.
void record_event(std::uint32_t id, const void* data, std::uint32_t size);
std::vector<Event> events();
std::vector<std::uint32_t> event_ids();
void clear_events();

// Polls until pred holds and returns true. A test gives no time limit (a
// wait that never ends is the test's time-out); with one (the fuzz target,
// in real milliseconds) it returns false once the limit passed.
bool wait_for(const std::function<bool()>& pred, int timeout_ms = -1);

// Cancels a run that waits for a finger: zor_cancel on a thread of its own,
// a touch once the wait holds its cancel flag. The cancel's result.
zor_ec cancel_waiting_run(ree_zor_agent_t* a);

// A message the application received, as (command, event) with the event
// word of commands 0x11, 0x21 and 0x41.
struct Cmd {
    std::uint32_t cid, event;
    bool operator==(const Cmd& o) const { return cid == o.cid && event == o.event; }
};
std::ostream& operator<<(std::ostream& os, const Cmd& c);

extern const Bytes kAuthKey;

class AgentEnv {
public:
    // root: an existing path root shared with other processes (kill tests).
    explicit AgentEnv(const std::string& root = "");
    ~AgentEnv();

    zor_test::SimZorTa& ta() { return m_tee->ta(); }
    zor_test::TeeClientEnv& tee() { return *m_tee; }
    platform::FakeClock& clock() { return *m_clock; }
    std::shared_ptr<platform::FakeZrfp> zrfp() { return m_zrfp; }
    std::shared_ptr<platform::FakeUevent> uevent() { return m_uevent; }

    // Init, registers the event recorder and sets the active group.
    zor_ec start(std::uint32_t gid = 7, const char* path = "/data/vendor/zor/7");
    ree_zor_agent_t* agent() { return m_agent; }
    ree_zor_agent_t** handle() { return &m_agent; }
    void stop();

    // Workflow steps and ends as the application received them since the
    // last clear (power and property traffic left out).
    std::vector<Cmd> flow_commands() const;
    void clear_received_mark();
    // Payloads of every received message with this command id.
    std::vector<Bytes> payloads(std::uint32_t cid) const;
    // A valid enrolment token for the application's current challenge.
    Bytes enroll_token();
    // Runs an enrolment or verification and waits for its end.
    void enroll_and_wait(std::uint64_t user_id = 42);
    void authenticate_and_wait(std::uint64_t operation_id = 0xA1B2C3D4E5F60718ull);
    bool wait_enroll_end();
    bool wait_event(std::uint32_t id, int count = 1);
    // Lines of the checkin data file and of the temp file.
    std::vector<std::string> checkin_lines(bool temp = false) const;
    // Log lines since the last call.
    std::vector<std::string> take_logs();
    bool logged(const std::string& text);

private:
    std::unique_ptr<platform::FakeClock> m_clock;
    std::shared_ptr<platform::FakeZrfp> m_zrfp;
    std::shared_ptr<platform::FakeUevent> m_uevent;
    std::unique_ptr<zor_test::TeeClientEnv> m_tee;
    ree_zor_agent_t* m_agent = nullptr;
    size_t m_mark = 0;
    std::vector<std::string> m_logs;
};

// Steps of a scripted touch.
Step capture_done(std::uint32_t condition = 16);
Step capture_skip(std::uint32_t condition);
Step processed(std::uint32_t ftx);
Step finger_off(std::uint32_t condition);
Step matched(std::uint8_t sub_type = 0, const std::string& label = "User-42");
Step not_matched();

}  // namespace zor_agent_test
