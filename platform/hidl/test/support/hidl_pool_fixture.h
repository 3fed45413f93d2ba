// One joined pool thread for the length of a test, so that calls through
// proxies are served as in the service process.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "hidl/transport.h"

namespace vyn_test {

class PoolFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ::android::hardware::testing::resetRuntime();
        ::android::hardware::configureRpcThreadpool(1, true);
        m_pool = std::thread([] { ::android::hardware::joinRpcThreadpool(); });
        ::android::hardware::testing::waitForJoinedThreads(1);
    }
    void TearDown() override {
        ::android::hardware::testing::releaseRpcThreadpool();
        m_pool.join();
        ::android::hardware::testing::resetRuntime();
    }

private:
    std::thread m_pool;
};

}  // namespace vyn_test
