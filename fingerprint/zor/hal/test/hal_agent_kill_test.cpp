// Sudden death of a process that hosts the module over the real agent
// library: killed during an enrolment, between its store step and its end
// command, and inside the checkin move of a match. A new process then opens
// the module and enumerates exactly the fingers the application stored, each
// of which the framework saw complete, and the checkin lines written before
// stay intact.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fps_checkin_files.h"
#include "platform/devio_fakes.h"
#include "platform/fake_clock.h"
#include "platform/hw_module_loader.h"
#include "platform/kill_points.h"
#include "platform/kill_runner.h"
#include "platform/virtual_finger.h"
#include "ree_fingerprint.h"
#include "sim_zor_ta.h"

namespace {

std::string root() { return getenv("VYN_PATH_ROOT"); }
std::string seen_file() { return root() + "/seen_complete"; }
std::string lines_file() { return root() + "/lines_before"; }

std::vector<std::string> checkin_lines(bool temp = false) {
    std::ifstream in(root() + (temp ? FPS_CHECKIN_TEMP_FILE : FPS_CHECKIN_DATA_FILE));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

const zor_test::Bytes kKey = [] {
    zor_test::Bytes k(32);
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA0 + i);
    return k;
}();

std::mutex g_mu;
std::vector<fingerprint_msg_t> g_msgs;

// The framework's view: each finished enrolment is written before the
// message returns.
void framework_notify(const fingerprint_msg_t* msg) {
    if (msg->type == FINGERPRINT_TEMPLATE_ENROLLING && msg->data.enroll.samples_remaining == 0) {
        int fd = open(seen_file().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::string line = std::to_string(msg->data.enroll.finger.fid) + "\n";
        if (fd < 0 || write(fd, line.data(), line.size()) < 0) abort();
        fsync(fd);
        close(fd);
    }
    std::lock_guard<std::mutex> lock(g_mu);
    g_msgs.push_back(*msg);
}

std::set<uint32_t> seen() {
    std::set<uint32_t> out;
    std::ifstream in(seen_file());
    for (uint32_t fid; in >> fid;) out.insert(fid);
    return out;
}

// One process's module over the agent, under the scenario's root.
struct Host {
    platform::FakeClock clock;
    std::shared_ptr<platform::FakeZrfp> zrfp = platform::install_fake_zrfp();
    std::shared_ptr<platform::FakeUevent> uevent = platform::install_fake_uevent();
    zor_test::TeeClientEnv tee{root()};
    void* agent_lib = nullptr;
    fingerprint_device_t* dev = nullptr;

    Host() {
        tee.ta().set_keymaster(0, kKey);
        mkdir((root() + "/data").c_str(), 0700);
        mkdir((root() + "/data/vendor").c_str(), 0700);
        std::string dir = root() + VYN_HW_MODULE_FOLDER;
        for (size_t i = 1; i <= dir.size(); ++i)
            if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
        if (symlink(HAL_MODULE, (dir + "/zor.fingerprint.default.so").c_str()) != 0 && errno != EEXIST) _exit(3);
        platform::virtual_finger().down();
        agent_lib = dlopen(AGENT_LIB, RTLD_NOW | RTLD_LOCAL);
        const hw_module_t* hmi = nullptr;
        hw_device_t* common = nullptr;
        if (!agent_lib || hw_get_module("zor.fingerprint", &hmi) != 0 ||
            hmi->methods->open(hmi, "zor.fingerprint", &common) != 0) {
            _exit(4);
        }
        dev = reinterpret_cast<fingerprint_device_t*>(common);
        if (dev->set_notify(dev, framework_notify) != 0 || dev->set_active_group(dev, 7, "/data/vendor/zor/7") != 0)
            _exit(5);
    }

    ~Host() {
        if (dev) dev->common.close(&dev->common);
        if (agent_lib) dlclose(agent_lib);
    }

    void touches(int not_complete) { tee.ta().script_enrolment(not_complete); }

    void enrol(uint64_t user_id) {
        const uint64_t challenge = dev->pre_enroll(dev);
        zor_test::Bytes token = zor_test::make_auth_token(kKey, challenge, user_id, 0x1000000087654321ull, 1);
        hw_auth_token_t hat;
        memcpy(&hat, token.data(), sizeof hat);
        if (dev->enroll(dev, &hat, 7, 0) != 0) _exit(6);
    }
};

// Polls until count fingers completed; one that never completes shows as
// the test's time-out.
void wait_complete(size_t count) {
    while (seen().size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Waits for the kill the command hook raises, however long the run takes.
[[noreturn]] void await_kill() {
    for (;;) pause();
}

void prepare_one_finger() {
    Host h;
    h.touches(19);
    h.enrol(42);
    wait_complete(1);
    // The run's end command follows the completion message.
    while (h.tee.ta().workflow() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ofstream out(lines_file());
    for (const auto& l : checkin_lines()) out << l << "\n";
}

std::string check_lines() {
    std::ifstream in(lines_file());
    std::vector<std::string> before;
    for (std::string l; std::getline(in, l);) before.push_back(l);
    if (before.empty()) return "the prepared enrolment left no checkin line";
    auto now = checkin_lines();
    if (now.size() < before.size()) return "checkin lines lost";
    for (size_t i = 0; i < before.size(); ++i)
        if (now[i] != before[i]) return "checkin line changed: " + now[i];
    for (bool temp : {false, true})
        for (const auto& l : checkin_lines(temp))
            if (l.rfind("FPS_", 0) != 0) return "partial checkin line: " + l;
    return "";
}

// In a fresh process: the fingers the module enumerates, which must be those
// the application stored; "" when they are, else what went wrong.
std::string enumerate_stored(std::set<uint32_t>* listed) {
    Host h;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_msgs.clear();
    }
    int rc = 1;
    while ((rc = h.dev->enumerate(h.dev)) == 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (rc != 0) return "enumerate failed";
    {
        std::lock_guard<std::mutex> lock(g_mu);
        for (const auto& m : g_msgs)
            if (m.type == FINGERPRINT_TEMPLATE_ENUMERATING && m.data.enumerated.finger.fid)
                listed->insert(m.data.enumerated.finger.fid);
    }
    std::set<uint32_t> stored;
    for (const auto& t : h.tee.ta().templates()) stored.insert(1000 + t.first);
    return *listed == stored ? "" : "enumerated fingers differ from the stored ones";
}

std::string check() {
    std::set<uint32_t> listed;
    std::string r = enumerate_stored(&listed);
    if (!r.empty()) return r;
    if (listed != seen()) return "enumerated fingers differ from the completions the framework saw";
    if (listed.empty()) return "the prepared finger is gone";
    return check_lines();
}

struct Case {
    const char* name;
    uint32_t kill_cmd, kill_event;
    int pass;  // which arrival of the command kills
};

class ModuleKill : public ::testing::TestWithParam<Case> {};

TEST_P(ModuleKill, OnlyCompletedFingersRemain) {
    const Case c = GetParam();
    platform::KillScenario s;
    s.prepare = prepare_one_finger;
    s.run = [c] {
        Host h;
        h.touches(19);
        int arrivals = 0;
        h.tee.ta().set_command_hook([&](uint32_t cmd, uint32_t event) {
            if (cmd == c.kill_cmd && event == c.kill_event && ++arrivals == c.pass) raise(SIGKILL);
        });
        h.enrol(43);
        await_kill();
    };
    s.check = check;
    platform::KillOutcome o = platform::run_kill_scenario(s);
    EXPECT_TRUE(o.killed) << o.first_child;
    EXPECT_EQ(o.check_failure, "");
}

INSTANTIATE_TEST_SUITE_P(Points, ModuleKill,
                         ::testing::Values(Case{"ThirdTouch", 0x11, 1, 3}, Case{"BeforeTheEnd", 0x1F, 0, 1}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// What a fresh process finds after a kill inside an enrolment: the module
// enumerates what the application stored, and every finger the framework
// saw complete is among them.
std::string check_completed_are_stored() {
    std::set<uint32_t> listed;
    std::string r = enumerate_stored(&listed);
    if (!r.empty()) return r;
    for (uint32_t fid : seen())
        if (!listed.count(fid)) return "the framework saw finger " + std::to_string(fid) + " complete, it is not stored";
    return "";
}

// A 20-touch enrolment through the module, the process killed at its k-th
// exchange with the application (from the start command to the end command),
// for every k until one run is left whole.
TEST(ModuleKillEnrol, AtEveryExchangeNoCompletedFingerIsLost) {
    char tmpl[] = "/tmp/zor_kill_exchanges_XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string killed_at = tmpl;  // outlives each scenario's root
    int whole_run = 0;
    for (int k = 1; k < 200 && !whole_run; ++k) {
        SCOPED_TRACE("exchange " + std::to_string(k));
        platform::KillScenario s;
        s.run = [k, killed_at] {
            Host h;
            h.touches(19);
            std::atomic<int> n{0};
            std::atomic<bool> counting{false};
            h.tee.ta().set_command_hook([&](uint32_t cmd, uint32_t event) {
                if (cmd == 0x10) counting = true;
                if (!counting) return;
                if (++n == k) {
                    std::ofstream(killed_at, std::ios::app) << cmd << " " << event << "\n" << std::flush;
                    raise(SIGKILL);
                }
                if (cmd == 0x1F) counting = false;
            });
            h.enrol(43);
            while (!(n > 0 && !counting && h.tee.ta().workflow() == 0))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            h.tee.ta().set_command_hook(nullptr);
            if (seen().size() != 1) _exit(9);  // a whole run completes its finger
        };
        s.check = check_completed_are_stored;
        platform::KillOutcome o = platform::run_kill_scenario(s);
        EXPECT_EQ(o.check_failure, "");
        if (!o.killed) {
            EXPECT_EQ(o.first_child, "exit 0");
            whole_run = k;
        }
    }
    std::vector<std::pair<uint32_t, uint32_t>> kills;
    {
        std::ifstream in(killed_at);
        for (uint32_t cmd, event; in >> cmd >> event;) kills.emplace_back(cmd, event);
    }
    unlink(killed_at.c_str());
    // Three steps per touch and the store, the end command last.
    EXPECT_GT(whole_run, 61);
    ASSERT_EQ(kills.size(), static_cast<size_t>(whole_run - 1));
    EXPECT_EQ(kills.front(), std::make_pair(0x10u, 0u));
    EXPECT_EQ(kills.back(), std::make_pair(0x1Fu, 0u));
    EXPECT_NE(std::find(kills.begin(), kills.end(), std::make_pair(0x11u, 6u)), kills.end());
}

// A reject leaves its line in the temp file; the match after it moves the
// pending lines into the data file, and the process dies inside that move.
TEST(ModuleKillCheckin, InsideTheMoveOfAMatchNoLineIsLost) {
    platform::KillScenario s;
    s.point = KP_CHECKIN_MOVE_LINE;
    s.prepare = prepare_one_finger;
    s.run = [] {
        Host h;
        zor_test::Step skip;
        skip.capture = 2;
        zor_test::Step reject;
        reject.capture = 4;
        reject.condition = 16;
        reject.match = 1;
        zor_test::Step match = reject;
        match.match = 2;
        match.label = "User-42";
        match.token = true;
        h.tee.ta().script_step(0x21, 1, skip);
        h.tee.ta().script_step(0x21, 1, reject);
        h.tee.ta().script_step(0x21, 1, match);
        int rc = 1;
        while ((rc = h.dev->authenticate(h.dev, 99, 7)) == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (rc != 0) _exit(8);
        await_kill();
    };
    s.check = [] {
        std::string r = check();
        if (!r.empty()) return r;
        size_t rejects = 0;
        for (bool temp : {false, true})
            for (const auto& l : checkin_lines(temp))
                rejects += l.rfind("FPS_UNLOCK", 0) == 0 && l.find("result:0,") != std::string::npos;
        return rejects >= 1 ? std::string() : std::string("the reject line was lost");
    };
    platform::KillOutcome o = platform::run_kill_scenario(s);
    EXPECT_TRUE(o.killed) << o.first_child;
    EXPECT_EQ(o.check_failure, "");
}

}  // namespace
