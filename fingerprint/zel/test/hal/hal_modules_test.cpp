// The HAL with feature modules registered: navigation is paused around every
// task and resumed after it, the force button reports press and release
// around an authentication capture, and close destroys what open made.
#include <cutils/properties.h>

#include <mutex>
#include <string>
#include <vector>

#include "hal_fixture.h"
#include "platform/virtual_finger.h"
#include "zel_hal_modules.h"

namespace zel_test {
namespace {

using Texts = std::vector<std::string>;

// What the fake modules were asked, in order.
std::mutex g_lock;
// Both the test's thread and the HAL's worker can add to this list, so it is reached through call,
// calls and clear_calls, which take g_lock.
Texts g_calls;
// The fake sense_touch_get_config hands out the address of this object, so a test fills it in
// before it opens the HAL.
zel_sense_touch_config_t g_config;
// Its address serves as a non-null handle for both fake modules. The fakes do not look behind the
// handle.
int g_dummy;

void call(const std::string& what) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_calls.push_back(what);
}
// Returns a copy made under the lock, so a test can compare it while the worker goes on recording.
Texts calls() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_calls;
}
void clear_calls() {
    std::lock_guard<std::mutex> lock(g_lock);
    g_calls.clear();
}

// The table holds plain function pointers, so these lambdas capture nothing and record into the
// globals above.
zel_hal_modules_t fake_modules() {
    zel_hal_modules_t m = {};
    m.create_input_device = [] {
        call("create_input_device");
        return 0;
    };
    m.destroy_input_device = [] {
        call("destroy_input_device");
        return 0;
    };
    // The record reads type, trigger, value: "input 131072 2 1" is a press and the same with 0 at
    // the end a release.
    m.report_input_event = [](uint32_t type, uint32_t trigger, int32_t value) {
        call("input " + std::to_string(type) + " " + std::to_string(trigger) + " " + std::to_string(value));
        return 0;
    };
    m.navigation_new = [](zel_hal_context_t*) {
        call("navigation_new");
        return reinterpret_cast<zel_navigation*>(&g_dummy);
    };
    m.navigation_destroy = [](zel_navigation*) { call("navigation_destroy"); };
    m.add_navigation_service = [](zel_navigation*) { call("add_navigation_service"); };
    m.navigation_pause = [](zel_navigation*) { call("pause"); };
    m.navigation_resume = [](zel_navigation*) { call("resume"); };
    m.sense_touch_new = [](zel_hal_context_t*) {
        call("sense_touch_new");
        return reinterpret_cast<zel_sense_touch*>(&g_dummy);
    };
    m.sense_touch_destroy = [](zel_sense_touch*) { call("sense_touch_destroy"); };
    m.sense_touch_load_config = [] {
        call("sense_touch_load_config");
        return 0;
    };
    m.add_sense_touch_service = [](zel_sense_touch*) { call("add_sense_touch_service"); };
    // This call is not recorded, so the expected lists do not depend on how often the HAL asks for
    // the configuration.
    m.sense_touch_get_config = []() -> const zel_sense_touch_config_t* { return &g_config; };
    return m;
}

class ModulesTest : public HalTest {
protected:
    void SetUp() override {
        HalTest::SetUp();
        clear_calls();
        const zel_hal_modules_t m = fake_modules();
        // The modules are registered before a test opens the HAL, because the open is what creates
        // them.
        zel_hal_set_modules(&m);
    }
    void TearDown() override {
        // The device is closed while the fakes are still registered, since the close calls them to
        // destroy the navigation and the input device.
        HalTest::TearDown();
        zel_hal_set_modules(nullptr);
        // The finger is shared by the whole process; without the reset, the force set here would
        // carry over into later tests.
        platform::virtual_finger().reset();
    }
    // Call this before the open: the modules the open creates depend on these bits. With 0x04 it
    // makes the navigation, with 0x10 and 0x08 the force button's module.
    void features(uint32_t bits) {
        with_ta([&](zel_sim::SimZelTa& ta) { ta.features = bits; });
    }
};

TEST_F(ModulesTest, NavigationPausedAroundEveryTask) {
    features(0x04);
    open_group();
    // The open ends by resuming; the group change pauses and resumes.
    EXPECT_EQ(calls(), (Texts{"create_input_device", "navigation_new", "add_navigation_service", "resume", "pause",
                              "resume"}));
    with_ta([](zel_sim::SimZelTa& ta) { ta.add_template(0); });
    // Drops the calls of the open and the group change, so the next list holds those of the
    // authentication alone.
    clear_calls();
    ASSERT_EQ(zel_authenticate(m_dev, 1, 0), 0);
    m_rec.wait_for([](const std::vector<Event>& ev) { return !ev.empty() && ev.back().kind == "auth"; });
    wait_idle();
    // Idle twice (each pauses), the task, then its own resume.
    EXPECT_EQ(calls(), (Texts{"pause", "pause", "pause", "resume"}));
    clear_calls();
    zel_hal_close(m_dev);
    // Keeps TearDown from closing the same device a second time.
    m_dev = nullptr;
    EXPECT_EQ(calls(), (Texts{"pause", "navigation_destroy", "destroy_input_device"}));
}

TEST_F(ModulesTest, FactoryBuildMakesNoNavigation) {
    features(0x04);
    // The feature bit for navigation is set, yet the factory build overrides it. The property has
    // to be there before the open reads it.
    property_set("ro.bootimage.build.fingerprint", "kst/dev_factory/1.0");
    open_group();
    // The list covers the group change as well: with no navigation there is nothing to pause or
    // resume, and no input device is made.
    EXPECT_EQ(calls(), Texts{});
}

// The trigger and release flags choose which of the two events the HAL reports; input holds the
// events expected for them, in order.
struct ForceCase {
    const char* name;
    bool trigger, release;
    int force;  // the finger's force during the touch
    Texts input;
    bool matched;
};

class ForceButton : public ModulesTest, public ::testing::WithParamInterface<ForceCase> {};

TEST_P(ForceButton, PressAndRelease) {
    const ForceCase& p = GetParam();
    features(0x10 | 0x08);
    // The configuration and the finger's force are both in place before the open and the touch, so
    // the first force read already sees them.
    g_config = zel_sense_touch_config_t{1, 10, 50, 30, static_cast<uint8_t>(p.trigger), static_cast<uint8_t>(p.release), 200};
    platform::virtual_finger().set_force(p.force);
    m_world->set_force_read_ms(10);  // the force waits end by their 200 ms limit
    open_group();
    EXPECT_EQ(calls(), (Texts{"sense_touch_new", "sense_touch_load_config", "add_sense_touch_service"}));
    with_ta([](zel_sim::SimZelTa& ta) { ta.add_template(0); });
    clear_calls();
    ASSERT_EQ(zel_authenticate(m_dev, 1, 0), 0);
    if (p.matched) {
        m_rec.wait_for([](const std::vector<Event>& ev) { return !ev.empty() && ev.back().kind == "auth"; });
    } else {
        // The press never comes: the wait times out and the task ends with an error.
        m_rec.wait_text("error 1");
    }
    // The task may still be running when its event arrives, so it is cancelled before the recorded
    // input is read.
    zel_cancel(m_dev);
    Texts input;
    // The prefix test keeps "input 131072 2 1" and drops "create_input_device", which has the word
    // further in.
    for (const std::string& c : calls())
        if (c.rfind("input", 0) == 0) input.push_back(c);
    EXPECT_EQ(input, p.input);
}

// A force of 80 passes the threshold of 50 and gives a press. ReleaseOnly matches with a force of
// 20 because its trigger flag is off, so no press is waited for.
INSTANTIATE_TEST_SUITE_P(
        Cases, ForceButton,
        ::testing::Values(
                ForceCase{"PressAndRelease", true, true, 80, {"input 131072 2 1", "input 131072 2 0"}, true},
                ForceCase{"PressOnly", true, false, 80, {"input 131072 2 1"}, true},
                ForceCase{"ReleaseOnly", false, true, 20, {"input 131072 2 0"}, true},
                ForceCase{"Neither", false, false, 80, {}, true},
                // The press threshold is 50: a force of 50 is no press.
                ForceCase{"TooLight", true, true, 50, {}, false}),
        [](const ::testing::TestParamInfo<ForceCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zel_test
