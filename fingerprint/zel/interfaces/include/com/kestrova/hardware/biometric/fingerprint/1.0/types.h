// Records of com.kestrova.hardware.biometric.fingerprint@1.0. Only the enum
// values the stack uses are named; the others are the device maker's.
#pragma once

#include <cstdint>

#include "hidl/refbase.h"
#include "hidl/types.h"

namespace com {
namespace kestrova {
namespace hardware {
namespace biometric {
namespace fingerprint {
namespace V1_0 {

using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;

enum class IKstFodEventType : int32_t {
    FINGER_DOWN = 3,
};

enum class IKstFodEventResult : int32_t {
    SUCCESS = 0,
};

enum class IKstEventResult : int32_t {
    PASS = 0,
    FAIL = 1,
};

// Members in this order; which file fills each is the service's business.
struct FingerHardWareInfo {
    hidl_string ic_ver;
    hidl_string ta_ver;
    hidl_string tac_ver;
};

}  // namespace V1_0
}  // namespace fingerprint
}  // namespace biometric
}  // namespace hardware
}  // namespace kestrova
}  // namespace com
