// The HAL opened with every feature module of this process registered, on
// the simulated world; the services' singletons are forgotten after each test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "hal/hal_fixture.h"
#include "hidl/transport.h"
#include "platform/devio_fakes.h"
#include "zel_extension.h"

namespace zel_test {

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
