// The device maker's fingerprint extension: in-display finger events, versions, unlock lines.
#pragma once

#include <functional>

#include "com/kestrova/hardware/biometric/fingerprint/1.0/types.h"
#include "hidl/transport.h"

namespace com {
namespace kestrova {
namespace hardware {
namespace biometric {
namespace fingerprint {
namespace V1_0 {

// Lets a client send finger events to the fingerprint service and ask it for version strings and
// unlock lines. The answers come through a callback argument that runs before the call returns, so
// Return<void> tells only whether the call itself worked. On the client side the proxy below turns
// each method into a remote call that ends in the same method of the service's implementation.
struct IKestoFingerPrint : public ::android::hardware::IBase {
    HIDL_DECLARE_INTERFACE(IKestoFingerPrint, "com.kestrova.hardware.biometric.fingerprint@1.0::IKestoFingerPrint")

    using sendFodEvent_cb = std::function<void(IKstFodEventResult result, const hidl_vec<uint8_t>& data)>;
    // Only FINGER_DOWN (3) has a name in the event enum, but its int32_t base can hold other
    // values, so an implementation must expect events without an enumerator.
    virtual Return<void> sendFodEvent(IKstFodEventType eventType, const hidl_vec<uint8_t>& data, sendFodEvent_cb _hidl_cb) = 0;
    using getHardwareInfo_cb = std::function<void(const FingerHardWareInfo& info)>;
    virtual Return<void> getHardwareInfo(getHardwareInfo_cb _hidl_cb) = 0;
    using getCheckinVersion_cb = std::function<void(const hidl_string& version)>;
    virtual Return<void> getCheckinVersion(getCheckinVersion_cb _hidl_cb) = 0;
    using getUnlockPerformanceData_cb = std::function<void(const hidl_vec<hidl_string>& lines)>;
    virtual Return<void> getUnlockPerformanceData(getUnlockPerformanceData_cb _hidl_cb) = 0;
};

// The override keyword ties each method to the interface: a signature changed there stops the
// build here until both agree.
class BpHwKestoFingerPrint : public ::android::hardware::details::Proxy<IKestoFingerPrint> {
    using I = IKestoFingerPrint;

public:
    using Proxy::Proxy;
    Return<void> sendFodEvent(IKstFodEventType eventType, const hidl_vec<uint8_t>& data, sendFodEvent_cb _hidl_cb) override { return call(&I::sendFodEvent, eventType, data, _hidl_cb); }
    Return<void> getHardwareInfo(getHardwareInfo_cb _hidl_cb) override { return call(&I::getHardwareInfo, _hidl_cb); }
    Return<void> getCheckinVersion(getCheckinVersion_cb _hidl_cb) override { return call(&I::getCheckinVersion, _hidl_cb); }
    Return<void> getUnlockPerformanceData(getUnlockPerformanceData_cb _hidl_cb) override { return call(&I::getUnlockPerformanceData, _hidl_cb); }
};

}  // namespace V1_0
}  // namespace fingerprint
}  // namespace biometric
}  // namespace hardware
}  // namespace kestrova
}  // namespace com

// Stands outside the namespaces, so both classes are named in full.
HIDL_DEFINE_PROXY(::com::kestrova::hardware::biometric::fingerprint::V1_0::IKestoFingerPrint, ::com::kestrova::hardware::biometric::fingerprint::V1_0::BpHwKestoFingerPrint)
