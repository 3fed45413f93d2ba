/*
 * Loads a sensor library by name and keeps its function table for a test; the handle is not
 * closed, so the table's pointers stay usable.
 */
#pragma once
// Opens a sensor library (RTLD_LOCAL) and reads its entry table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kst_sensor/sensor_api.h"

namespace kst_test {

inline std::string sensor_path(const std::string& name) {
    if (name == "hi1634q") return KST_SENSOR_HI1634Q;
    if (name == "ov02b10") return KST_SENSOR_OV02B10;
    return KST_SENSOR_OV02D10;
}

struct Sensor {
    kst_sensor::SensorLibraryApiTable table{};
    explicit Sensor(const std::string& name) {
        void* h = dlopen(sensor_path(name).c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(h, nullptr) << dlerror();
        if (!h) return;
        auto get = reinterpret_cast<void (*)(kst_sensor::SensorLibraryApiTable*)>(dlsym(h, "GetSensorLibraryAPIs"));
        EXPECT_NE(get, nullptr);
        // The 0x5A fill lets a test see which table bytes the library left alone.
        std::memset(&table, 0x5A, sizeof(table));
        if (get) get(&table);
    }
};

}  // namespace kst_test
