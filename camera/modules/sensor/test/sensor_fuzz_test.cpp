// Fuzz target over both exposure functions of the three libraries: arbitrary
// requests and descriptions (counts included), driven by a fixed seed.
// Every record is a heap block of exactly its size.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "platform/log_capture.h"
#include "sensor_support.h"

using namespace kst_sensor;

namespace {
std::vector<kst_test::Sensor>* g_sensors;
}

// Byte 0: sensor and function; then the request and, for a fill, the description.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const auto& s = (*g_sensors)[data[0] % 3];
    ++data;
    --size;
    if (data[-1] & 0x80) {
        auto req = std::make_unique<ExposureRequest>();
        std::memcpy(req.get(), data, std::min(size, sizeof(*req)));
        auto res = std::make_unique<ExposureResult>();
        s.table.CalculateExposure(res.get(), req.get());
        return 0;
    }
    auto desc = std::make_unique<SensorDescription>();
    auto req = std::make_unique<FillRequest>();
    const size_t req_bytes = std::min(size, sizeof(*req));
    std::memcpy(req.get(), data, req_bytes);
    if (size > req_bytes) std::memcpy(desc.get(), data + req_bytes, std::min(size - req_bytes, sizeof(*desc)));
    req->description = desc.get();
    auto list = std::make_unique<RegList>();
    s.table.FillExposureSettings(list.get(), req.get());
    if (list->count > kMaxRegEntries) std::abort();
    return 0;
}

TEST(SensorFuzz, ArbitraryRequestsAndDescriptions) {
    std::vector<kst_test::Sensor> sensors;
    for (const char* n : {"hi1634q", "ov02b10", "ov02d10"}) sensors.emplace_back(n);
    g_sensors = &sensors;
    std::mt19937 rng(106);
    std::vector<uint8_t> input(1 + sizeof(FillRequest) + sizeof(SensorDescription));
    platform::log_capture_start();
    for (int n = 0; n < 20000; ++n) {
        for (auto& b : input) b = static_cast<uint8_t>(rng());
        // Small counts often enough to reach the appends.
        if (n % 2) {
            uint8_t* desc = input.data() + 1 + sizeof(FillRequest);
            desc[1] = desc[2] = desc[3] = 0;
            desc[0] %= 12;
            desc[409] = desc[410] = desc[411] = 0;
            desc[408] %= 12;
        }
        LLVMFuzzerTestOneInput(input.data(), 1 + rng() % (input.size() - 1));
        if (n % 500 == 0) {
            platform::log_capture_stop();
            platform::log_capture_start();
        }
    }
    platform::log_capture_stop();
}
