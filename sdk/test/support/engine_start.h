#pragma once
// Starts the engine once before a test binary's tests (its registries are
// filled by the first entry otherwise, which tests calling internals lack).
#include <gtest/gtest.h>

#include "sdk/entry.h"

namespace sdk_test {

struct EngineStart : ::testing::Environment {
    void SetUp() override { sdk::start_engine(); }
};
inline const auto* const kEngineStart = ::testing::AddGlobalTestEnvironment(new EngineStart);

}  // namespace sdk_test
