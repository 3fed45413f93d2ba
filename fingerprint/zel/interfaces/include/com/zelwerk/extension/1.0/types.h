// Records of com.zelwerk.extension@1.0; member order and types are fixed,
// the names are ours.
#pragma once

#include <cstdint>

#include "hidl/refbase.h"
#include "hidl/types.h"

namespace com {
namespace zelwerk {
namespace extension {
namespace V1_0 {

using ::android::sp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;

struct SensorSize {
    uint32_t width;
    uint32_t height;
};

struct ImageCaptureData {
    uint32_t mode;
    int32_t captureStatus;
    int32_t identifyStatus;
    int32_t templateUpdateStatus;
    int32_t enrollStatus;
    int32_t cacResult;
    uint32_t fingerId;
    int32_t remaining;
    uint32_t statistic1;
    uint32_t statistic2;
    hidl_vec<uint8_t> rawImage;
    hidl_vec<uint8_t> enhancedImage;
};

// The trusted application's 24 configuration bytes, passed through unchanged.
struct NavigationConfig {
    hidl_array<uint8_t, 24> data;
};

struct SenseTouchConfig {
    bool valid;
    uint32_t version;
    uint32_t ground;
    uint32_t pressThreshold;
    uint32_t releaseThreshold;
    bool trigger;
    bool release;
    uint32_t timeout;
};

enum class SenseTouchAuthenticationMode : uint32_t {
    NORMAL = 0,
    TRIGGER = 1,
    RELEASE = 2,
};

// Built from the sensor's 104-byte OTP record; the comments give the source
// of each member in that record.
struct SensorInfo {
    uint32_t byte27;
    uint32_t hwIdWord;       // u16 at 0; members hwIdWord to hwIdText2 make the hardware id
    hidl_string hwIdText1;   // text at 2, at most 7 bytes
    uint32_t hwIdByte;       // byte at 9
    int32_t hwIdX;           // i16 at 10
    int32_t hwIdY;           // i16 at 12
    hidl_string hwIdText2;   // text at 14, at most 13 bytes
    uint32_t byte37;
    uint32_t word28;         // u16 at 28
    hidl_string text30;      // at most 7 bytes
    uint32_t byte71;
    hidl_vec<uint8_t> bytes38;  // as many as the byte at 70 says, at most 32
    uint64_t bytes72;        // the 8 bytes at 72
    uint32_t word80;         // u32 at 80
};

struct SensorTest {
    hidl_string name;
    hidl_string description;
    bool stampNeeded;
    hidl_string stamp;
};

struct SensorTestInput {
    hidl_string input;
};

struct SensorTestResult {
    uint32_t resultCode;
    hidl_string resultString;
    int32_t errorCode;
    hidl_string errorString;
    hidl_vec<uint8_t> image;
    hidl_string log;
};

}  // namespace V1_0
}  // namespace extension
}  // namespace zelwerk
}  // namespace com
