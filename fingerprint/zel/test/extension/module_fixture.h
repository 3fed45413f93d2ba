// The HAL opened with every feature module of this process registered, on
// the simulated world; the services' singletons are forgotten after each test.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "hal/hal_fixture.h"
#include "hidl/transport.h"
#include "platform/devio_fakes.h"
#include "zel_extension.h"

namespace zel_test {

// Until a cancel of the image injection was set (by a capture started over
// the running one); the injector runs without the module lock.
inline void await_injection_cancel(zel_engineering_t* e) {
    for (;;) {
        pthread_mutex_lock(&e->lock);
        const bool set = e->inj_cancel != 0;
        pthread_mutex_unlock(&e->lock);
        if (set) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class ModuleTest : public HalTest {
protected:
    void SetUp() override {
        HalTest::SetUp();
        m_uinput = platform::install_fake_uinput();
        zel_sense_touch_reset();
        zel_extension::register_modules();
        mkdir(m_world->rooted("/data/zel").c_str(), 0700);
        with_ta([](zel_sim::SimZelTa& ta) {
            ta.features = 0x08 | 0x01 | 0x02;  // engineering and sensor test, no navigation
            ta.debug_objects[1] = raw_image();
            ta.debug_objects[2] = Bytes(static_cast<size_t>(ta.enhanced_w) * ta.enhanced_h, 0xE5);
        });
    }
    void TearDown() override {
        HalTest::TearDown();
        zel_extension::reset_services();
        zel_hal_set_modules(nullptr);
        platform::devio_reset();
        zel_sense_touch_reset();
        ::android::hardware::testing::resetRuntime();
    }
    static Bytes raw_image() {
        Bytes b(300);
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
        return b;
    }
    void features(std::uint32_t f) {
        with_ta([&](zel_sim::SimZelTa& ta) { ta.features = f; });
    }
    zel_engineering_t* eng() { return m_dev->engineering; }
    zel_sensortest_t* st() { return m_dev->sensortest; }

    std::shared_ptr<platform::FakeUinput> m_uinput;
};

}  // namespace zel_test
