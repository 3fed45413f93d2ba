// The device maker's fingerprint services of this process: in-display finger
// events, version texts and unlock lines; and the factory sensor test.
#pragma once

#include "com/kestrova/hardware/biometric/fingerprint/1.0/IKestoFingerPrint.h"
#include "com/kestrova/hardware/biometric/fingerprint/1.0/IKestoFingerPrintSensorTest.h"

class KestoFingerPrint : public ::com::kestrova::hardware::biometric::fingerprint::V1_0::IKestoFingerPrint {
public:
    using IKstFodEventType = ::com::kestrova::hardware::biometric::fingerprint::V1_0::IKstFodEventType;
    template <typename T>
    using Return = ::android::hardware::Return<T>;
    using hidl_vec_u8 = ::android::hardware::hidl_vec<uint8_t>;

    // The single instance, made on first use and kept for the process.
    static ::android::sp<KestoFingerPrint> getInstance();
    ~KestoFingerPrint() override;

    Return<void> sendFodEvent(IKstFodEventType eventType, const hidl_vec_u8& data, sendFodEvent_cb _hidl_cb) override;
    Return<void> getHardwareInfo(getHardwareInfo_cb _hidl_cb) override;
    Return<void> getCheckinVersion(getCheckinVersion_cb _hidl_cb) override;
    Return<void> getUnlockPerformanceData(getUnlockPerformanceData_cb _hidl_cb) override;

private:
    KestoFingerPrint() = default;
};

class KestoFingerPrintSensorTest
    : public ::com::kestrova::hardware::biometric::fingerprint::V1_0::IKestoFingerPrintSensorTest {
public:
    // The process's sensor-test service, or none when it is not built in.
    static ::android::sp<KestoFingerPrintSensorTest> getInstance();
};
