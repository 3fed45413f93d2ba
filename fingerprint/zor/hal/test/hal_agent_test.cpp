// The loader opens the module, which binds the real agent library; the agent
// talks to the simulated application through the TEE client stand-in.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/devio_fakes.h"
#include "platform/fake_clock.h"
#include "platform/hw_module_loader.h"
#include "platform/log_capture.h"
#include "platform/virtual_finger.h"
#include "ree_fingerprint.h"
#include "sim_zor_ta.h"

namespace {

std::mutex g_mu;
std::condition_variable g_msgs_changed;
std::vector<fingerprint_msg_t> g_msgs;
void framework_notify(const fingerprint_msg_t* msg) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_msgs.push_back(*msg);
    g_msgs_changed.notify_all();
}
void clear_msgs() {
    std::lock_guard<std::mutex> lock(g_mu);
    g_msgs.clear();
}
// Thread ids of this process; a first thread started and joined beforehand
// so that a sanitizer's own helper thread is already there.
std::set<std::string> thread_ids() {
    static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    std::set<std::string> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(e->d_name);
        closedir(d);
    }
    return ids;
}

// Those of `now` that are not in `before`.
std::set<std::string> started(const std::set<std::string>& before, const std::set<std::string>& now) {
    std::set<std::string> out;
    for (const auto& id : now)
        if (before.count(id) == 0) out.insert(id);
    return out;
}

// Waits until none of the agent's threads is left (a joined thread may
// linger in the task list for a moment); one that never leaves shows as the
// test's time-out.
void await_threads_gone(const std::set<std::string>& agent_threads) {
    for (;;) {
        const std::set<std::string> now = thread_ids();
        bool left = false;
        for (const auto& id : agent_threads) left = left || now.count(id) != 0;
        if (!left) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Waits until pred holds over the messages (with g_mu held); a message that
// never comes shows as the test's time-out.
template <typename Pred>
void wait_for(Pred pred) {
    std::unique_lock<std::mutex> lock(g_mu);
    g_msgs_changed.wait(lock, pred);
}
// The agent answers 1 while the previous run still holds its operation lock.
template <typename Op>
int when_idle(Op op) {
    int rc = 1;
    while ((rc = op()) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return rc;
}
void wait_for_type(int type) {
    wait_for([type] {
        for (const auto& m : g_msgs)
            if (m.type == type) return true;
        return false;
    });
}

// Installs the module where the loader looks, loads the agent library and
// opens the device for group 7 with the framework's notify set.
void open_device(zor_test::TeeClientEnv& tee, void** agent_lib, hw_device_t** common) {
    const std::string root = tee.root();
    mkdir((root + "/data").c_str(), 0700);
    mkdir((root + "/data/vendor").c_str(), 0700);
    std::string dir = root + VYN_HW_MODULE_FOLDER;
    for (size_t i = 1; i <= dir.size(); ++i)
        if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
    ASSERT_EQ(symlink(HAL_MODULE, (dir + "/zor.fingerprint.default.so").c_str()), 0);
    platform::virtual_finger().down();

    // The agent library is found by its name, as on the device.
    *agent_lib = dlopen(AGENT_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(*agent_lib, nullptr) << dlerror();

    const hw_module_t* hmi = nullptr;
    ASSERT_EQ(hw_get_module("zor.fingerprint", &hmi), 0);
    ASSERT_EQ(hmi->methods->open(hmi, "zor.fingerprint", common), 0);
    auto* dev = reinterpret_cast<fingerprint_device_t*>(*common);
    ASSERT_EQ(dev->set_notify(dev, framework_notify), 0);
    ASSERT_EQ(dev->set_active_group(dev, 7, "/data/vendor/zor/7"), 0);
}

TEST(HalOverAgent, FrameworkSessionThroughTheRealLibrary) {
    platform::devio_reset();
    platform::FakeClock clock;
    auto zrfp = platform::install_fake_zrfp();
    auto uevent = platform::install_fake_uevent();
    zor_test::TeeClientEnv tee;
    zor_test::Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
    tee.ta().set_keymaster(0, key);
    void* agent_lib = nullptr;
    hw_device_t* common = nullptr;
    const std::set<std::string> threads_before = thread_ids();
    ASSERT_NO_FATAL_FAILURE(open_device(tee, &agent_lib, &common));
    auto* dev = reinterpret_cast<fingerprint_device_t*>(common);
    const std::set<std::string> agent_threads = started(threads_before, thread_ids());
    EXPECT_FALSE(agent_threads.empty());
    const uint64_t challenge = dev->pre_enroll(dev);
    EXPECT_EQ(challenge, tee.ta().challenge());
    EXPECT_NE(challenge, 0u);

    // Enrolment: one touch, a token the keymaster's key signs.
    zor_test::Step capture;
    capture.capture = 4;
    capture.condition = 16;
    zor_test::Step process;
    process.process = 5;
    tee.ta().script_step(0x11, 1, capture);
    tee.ta().script_step(0x11, 3, process);
    tee.ta().script_step(0x11, 2, zor_test::Step{});
    const uint64_t user_id = 0x5EC0DE;
    zor_test::Bytes token = zor_test::make_auth_token(key, challenge, user_id, 0x1000000087654321ull, 1);
    ASSERT_EQ(token.size(), sizeof(hw_auth_token_t));
    hw_auth_token_t hat;
    memcpy(&hat, token.data(), sizeof hat);
    clear_msgs();
    ASSERT_EQ(dev->enroll(dev, &hat, 7, 0), 0);
    // The completion (nothing remaining) comes once the template is stored.
    uint32_t fid = 0;
    wait_for([&fid] {
        for (const auto& m : g_msgs)
            if (m.type == FINGERPRINT_TEMPLATE_ENROLLING && m.data.enroll.samples_remaining == 0)
                fid = m.data.enroll.finger.fid;
        return fid != 0;
    });
    auto stored = tee.ta().templates();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.begin()->second, "User-" + std::to_string(user_id));  // bytes 9-16 of the token
    EXPECT_EQ(fid, 1000u + stored.begin()->first);

    // Verification: the framework gets the application's token.
    zor_test::Step match = capture;
    match.match = 2;
    match.label = "User-" + std::to_string(user_id);
    match.token = true;
    tee.ta().script_step(0x21, 1, match);
    clear_msgs();
    ASSERT_EQ(when_idle([dev] { return dev->authenticate(dev, 0xA1B2C3D4E5F60718ull, 7); }), 0);
    wait_for_type(FINGERPRINT_AUTHENTICATED);
    {
        std::lock_guard<std::mutex> lock(g_mu);
        for (const auto& m : g_msgs)
            if (m.type == FINGERPRINT_AUTHENTICATED) {
                EXPECT_EQ(m.data.authenticated.finger.gid, 7u);
                const auto* b = reinterpret_cast<const uint8_t*>(&m.data.authenticated.hat);
                zor_test::Bytes got(b, b + sizeof(hw_auth_token_t));
                EXPECT_TRUE(zor_test::auth_token_valid(key, got));
                EXPECT_EQ(got, tee.ta().last_token());
            }
    }

    clear_msgs();
    EXPECT_EQ(when_idle([dev] { return dev->enumerate(dev); }), 0);
    wait_for_type(FINGERPRINT_TEMPLATE_ENUMERATING);
    {
        std::lock_guard<std::mutex> lock(g_mu);
        for (const auto& m : g_msgs)
            if (m.type == FINGERPRINT_TEMPLATE_ENUMERATING) {
                EXPECT_EQ(m.data.enumerated.finger.gid, 7u);
                EXPECT_EQ(m.data.enumerated.finger.fid, fid);
                EXPECT_EQ(m.data.enumerated.remaining_templates, 0u);
            }
    }
    clear_msgs();
    EXPECT_EQ(when_idle([dev, fid] { return dev->remove(dev, 7, fid); }), 0);
    wait_for_type(FINGERPRINT_TEMPLATE_REMOVED);
    EXPECT_TRUE(tee.ta().templates().empty());

    clear_msgs();
    EXPECT_EQ(dev->cancel(dev), 0);
    wait_for_type(FINGERPRINT_ERROR);
    {
        std::lock_guard<std::mutex> lock(g_mu);
        bool cancelled = false;
        for (const auto& m : g_msgs) cancelled |= m.type == FINGERPRINT_ERROR && m.data.error == FINGERPRINT_ERROR_CANCELED;
        EXPECT_TRUE(cancelled);
    }

    EXPECT_EQ(common->close(common), 0);
    // The threads that came with the agent are gone (joined by the close).
    await_threads_gone(agent_threads);
    dlclose(agent_lib);
    EXPECT_EQ(dlopen(AGENT_LIB, RTLD_NOW | RTLD_NOLOAD), nullptr) << "agent library left loaded";
    platform::devio_reset();
}

// How an enrolment ends for the framework: its progress and completion
// messages and errors in order, as "r<remaining> f<fid>" and "e<code>".
struct EnrolCase {
    const char* name;
    int not_complete;  // touches the application takes before the one it calls done
    bool store_fails;
    std::vector<std::string> messages;
};

std::vector<std::string> remaining_from(int from, int to) {
    std::vector<std::string> out;
    for (int r = from; r >= to; --r) out.push_back("r" + std::to_string(r) + " f1000");
    return out;
}

std::vector<std::string> with(std::vector<std::string> a, const std::string& last) {
    a.push_back(last);
    return a;
}

void PrintTo(const EnrolCase& c, std::ostream* os) { *os << c.name; }

class HalOverAgentEnrol : public ::testing::TestWithParam<EnrolCase> {};

TEST_P(HalOverAgentEnrol, CompletionFollowsTheStore) {
    const EnrolCase& c = GetParam();
    platform::devio_reset();
    platform::FakeClock clock;
    auto zrfp = platform::install_fake_zrfp();
    auto uevent = platform::install_fake_uevent();
    zor_test::TeeClientEnv tee;
    zor_test::Bytes key(32, 0x5A);
    tee.ta().set_keymaster(0, key);
    void* agent_lib = nullptr;
    hw_device_t* common = nullptr;
    ASSERT_NO_FATAL_FAILURE(open_device(tee, &agent_lib, &common));
    auto* dev = reinterpret_cast<fingerprint_device_t*>(common);
    tee.ta().script_enrolment(c.not_complete);
    tee.ta().set_store_fails(c.store_fails);
    const zor_test::Bytes token = zor_test::make_auth_token(key, dev->pre_enroll(dev), 42, 1, 1);
    hw_auth_token_t hat;
    memcpy(&hat, token.data(), sizeof hat);
    clear_msgs();
    ASSERT_EQ(dev->enroll(dev, &hat, 7, 0), 0);
    // The run ends with the end command; a refused store reports after it.
    wait_for([] {
        for (const auto& m : g_msgs)
            if (m.type == FINGERPRINT_ERROR ||
                (m.type == FINGERPRINT_TEMPLATE_ENROLLING && m.data.enroll.samples_remaining == 0))
                return true;
        return false;
    });
    ASSERT_EQ(when_idle([dev] { return dev->enumerate(dev); }), 0);
    std::vector<std::string> got;
    uint32_t listed = 0;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        for (const auto& m : g_msgs) {
            if (m.type == FINGERPRINT_TEMPLATE_ENROLLING)
                got.push_back("r" + std::to_string(m.data.enroll.samples_remaining) + " f" +
                              std::to_string(m.data.enroll.finger.fid));
            if (m.type == FINGERPRINT_ERROR) got.push_back("e" + std::to_string(m.data.error));
            if (m.type == FINGERPRINT_TEMPLATE_ENUMERATING) listed = m.data.enumerated.finger.fid;
        }
    }
    EXPECT_EQ(got, c.messages);
    EXPECT_EQ(tee.ta().templates().size(), c.store_fails ? 0u : 1u);
    EXPECT_EQ(listed, c.store_fails ? 0u : 1000u);
    EXPECT_EQ(common->close(common), 0);
    dlclose(agent_lib);
    platform::devio_reset();
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, HalOverAgentEnrol,
    ::testing::Values(EnrolCase{"TwentyTouches", 19, false, with(remaining_from(19, 1), "r0 f1000")},
                      EnrolCase{"DoneAtTheFifthTouch", 4, false, with(remaining_from(19, 15), "r0 f1000")},
                      EnrolCase{"RefusedStore", 19, true, with(remaining_from(19, 1), "e2")}),
    [](const ::testing::TestParamInfo<EnrolCase>& i) { return std::string(i.param.name); });

std::mutex g_inline_mu;
std::vector<zor_inline_result_t> g_inline;
void inline_callback(const void* r) {
    zor_inline_result_t v;
    memcpy(&v, r, sizeof v);
    std::lock_guard<std::mutex> lock(g_inline_mu);
    g_inline.push_back(v);
}

// The finger-on image test in its callback form: the call returns at once
// and the verdict reaches the module's inline callback.
TEST(HalOverAgent, InlineImageVerdictReachesTheInlineCallback) {
    platform::devio_reset();
    platform::FakeClock clock;
    auto zrfp = platform::install_fake_zrfp();
    auto uevent = platform::install_fake_uevent();
    zor_test::TeeClientEnv tee;
    tee.ta().set_keymaster(0, zor_test::Bytes(32, 0x5A));
    void* agent_lib = nullptr;
    hw_device_t* common = nullptr;
    ASSERT_NO_FATAL_FAILURE(open_device(tee, &agent_lib, &common));
    auto* dev = reinterpret_cast<fingerprint_device_t*>(common);
    auto set_inline = reinterpret_cast<zor_set_inline_callback_t>(dev->reserved[ZOR_DEV_SET_INLINE_CALLBACK]);
    auto extra = reinterpret_cast<zor_do_extra_api_t>(dev->reserved[ZOR_DEV_DO_EXTRA_API]);
    ASSERT_EQ(set_inline(dev, inline_callback), 0);

    zor_test::Step capture;
    capture.capture = 4;
    capture.condition = 16;
    tee.ta().script_step(0x41, 1, capture);
    const uint32_t cid = 1104;
    // The word returned is the caller's own, here 0 (the module maps it).
    uint32_t out = 0;
    EXPECT_EQ(extra(dev, 3, &cid, 4, &out, 4), 0);
    for (bool got = false; !got;) {
        {
            std::lock_guard<std::mutex> lock(g_inline_mu);
            got = !g_inline.empty();
        }
        if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard<std::mutex> lock(g_inline_mu);
        const zor_inline_result_t& r = g_inline[0];
        EXPECT_EQ(r.event, 2000u);
        EXPECT_EQ(r.value1, 0u);  // passed: a normal finger
        EXPECT_EQ(r.value2, 255u);
        EXPECT_EQ(r.zero[0] | r.zero[1] | r.zero[2], 0u);
    }
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(common->close(common), 0);
    dlclose(agent_lib);
    platform::devio_reset();
}

// The agent keeps its threads and its connection process-wide, so a second
// open shares the running agent and publishes its own device: closing the
// first leaves the agent to the second, the last close stops it.
TEST(HalOverAgent, SecondOpenReplacesThePublishedDevice) {
    platform::devio_reset();
    platform::FakeClock clock;
    auto zrfp = platform::install_fake_zrfp();
    auto uevent = platform::install_fake_uevent();
    zor_test::TeeClientEnv tee;
    tee.ta().set_keymaster(0, zor_test::Bytes(32, 0x5A));
    tee.ta().add_template(2, "User-42");
    void* agent_lib = nullptr;
    hw_device_t* first = nullptr;
    const std::set<std::string> threads_before = thread_ids();
    ASSERT_NO_FATAL_FAILURE(open_device(tee, &agent_lib, &first));
    const std::set<std::string> agent_threads = started(threads_before, thread_ids());
    const hw_module_t* hmi = first->module;
    auto lost = reinterpret_cast<int (*)(unsigned)>(dlsym(hmi->dso, "set_finger_lost_detection"));
    auto published = static_cast<std::atomic<zor_fingerprint_device_t*>*>(dlsym(hmi->dso, "g_zor_dev"));
    auto detection = static_cast<std::atomic<uint8_t>*>(dlsym(agent_lib, "g_finger_lost_detection"));
    ASSERT_NE(lost, nullptr);
    ASSERT_NE(published, nullptr);
    ASSERT_NE(detection, nullptr);
    const std::set<std::string> threads = thread_ids();
    const uint32_t starts = tee.calls("qsc_start_app"), stops = tee.calls("qsc_shutdown_app");

    hw_device_t* second = nullptr;
    ASSERT_EQ(hmi->methods->open(hmi, "zor.fingerprint", &second), 0);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(published->load(), reinterpret_cast<zor_fingerprint_device_t*>(second));
    EXPECT_TRUE(started(threads, thread_ids()).empty());  // the running agent's threads serve both
    EXPECT_EQ(tee.calls("qsc_start_app"), starts);  // nor a second start of the application
    auto* dev2 = reinterpret_cast<fingerprint_device_t*>(second);
    ASSERT_EQ(dev2->set_notify(dev2, framework_notify), 0);

    EXPECT_EQ(first->close(first), 0);
    EXPECT_EQ(published->load(), reinterpret_cast<zor_fingerprint_device_t*>(second));
    EXPECT_EQ(lost(0), 0);  // reaches the agent through the second device
    EXPECT_EQ(detection->load(), 0u);
    EXPECT_EQ(lost(1), 0);
    EXPECT_EQ(detection->load(), 1u);
    clear_msgs();
    EXPECT_EQ(when_idle([dev2] { return dev2->enumerate(dev2); }), 0);
    wait_for_type(FINGERPRINT_TEMPLATE_ENUMERATING);
    {
        std::lock_guard<std::mutex> lock(g_mu);
        for (const auto& m : g_msgs) {
            if (m.type == FINGERPRINT_TEMPLATE_ENUMERATING) {
                EXPECT_EQ(m.data.enumerated.finger.fid, 1002u);
            }
        }
    }
    EXPECT_EQ(tee.calls("qsc_shutdown_app"), stops);

    EXPECT_EQ(second->close(second), 0);
    EXPECT_EQ(published->load(), nullptr);
    EXPECT_EQ(lost(1), 3);
    EXPECT_GT(tee.calls("qsc_shutdown_app"), stops);
    await_threads_gone(agent_threads);

    // A new open starts a fresh agent.
    hw_device_t* again = nullptr;
    ASSERT_EQ(hmi->methods->open(hmi, "zor.fingerprint", &again), 0);
    EXPECT_GT(tee.calls("qsc_start_app"), starts);
    EXPECT_EQ(again->close(again), 0);
    dlclose(agent_lib);
    platform::devio_reset();
}

}  // namespace
