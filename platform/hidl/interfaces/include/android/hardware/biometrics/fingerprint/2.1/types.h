// Records of android.hardware.biometrics.fingerprint@2.1.
#pragma once

#include <cstdint>

namespace android {
namespace hardware {
namespace biometrics {
namespace fingerprint {
namespace V2_1 {

enum class RequestStatus : int32_t {
    SYS_UNKNOWN = 1,
    SYS_OK = 0,
    SYS_EINVAL = -22,
};

// Plain integers: the stack sends values (2000, vendor codes) outside any
// fixed list.
using FingerprintAcquiredInfo = int32_t;
using FingerprintError = int32_t;

}  // namespace V2_1
}  // namespace fingerprint
}  // namespace biometrics
}  // namespace hardware
}  // namespace android
