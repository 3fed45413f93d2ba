// The device maker's fingerprint services of this process: in-display finger
// events, version texts and unlock lines; and the factory sensor test.
#pragma once

#include "com/kestrova/hardware/biometric/fingerprint/1.0/IKestoFingerPrint.h"
#include "com/kestrova/hardware/biometric/fingerprint/1.0/IKestoFingerPrintSensorTest.h"
#include "com/zelwerk/extension/1.0/ISensorTestCallback.h"
#include "com/zelwerk/extension/1.0/types.h"

#include <mutex>
#include <vector>

class KestoFingerPrint : public ::com::kestrova::hardware::biometric::fingerprint::V1_0::IKestoFingerPrint {
public:
    using IKstFodEventType = ::com::kestrova::hardware::biometric::fingerprint::V1_0::IKstFodEventType;
    template <typename T>
    using Return = ::android::hardware::Return<T>;
    using hidl_vec_u8 = ::android::hardware::hidl_vec<uint8_t>;

    // The single instance, made on first use and kept for the process.
    static ::android::sp<KestoFingerPrint> getInstance();
    ~KestoFingerPrint() override;

    // The four methods return void and hand their results to _hidl_cb, which HIDL expects to be
    // called once before the method returns.
    Return<void> sendFodEvent(IKstFodEventType eventType, const hidl_vec_u8& data, sendFodEvent_cb _hidl_cb) override;
    Return<void> getHardwareInfo(getHardwareInfo_cb _hidl_cb) override;
    Return<void> getCheckinVersion(getCheckinVersion_cb _hidl_cb) override;
    Return<void> getUnlockPerformanceData(getUnlockPerformanceData_cb _hidl_cb) override;

private:
    // Private, so that other code can obtain the object only through getInstance().
    KestoFingerPrint() = default;
};

// One object is both the service and the death recipient, so it can be linked to a client's
// callback and learn through serviceDied() that the client's process has gone. It is reference
// counted and must be held through sp.
class KestoFingerPrintSensorTest
    : public ::com::kestrova::hardware::biometric::fingerprint::V1_0::IKestoFingerPrintSensorTest,
      public ::android::hardware::hidl_death_recipient {
public:
    using IKstSensorTestCallback = ::com::kestrova::hardware::biometric::fingerprint::V1_0::IKstSensorTestCallback;
    using IKstEventResult = ::com::kestrova::hardware::biometric::fingerprint::V1_0::IKstEventResult;
    using SensorTest = ::com::zelwerk::extension::V1_0::SensorTest;
    template <typename T>
    using Return = ::android::hardware::Return<T>;

    // The process's sensor-test service, made on first use.
    static ::android::sp<KestoFingerPrintSensorTest> getInstance();

    Return<void> beginSensorTest(const ::android::sp<IKstSensorTestCallback>& callback,
                                 beginSensorTest_cb _hidl_cb) override;
    Return<void> finishSensorTest(uint32_t callbackId) override;
    // This call and the ones after it have no _hidl_cb, so the caller gets no outcome from the
    // call itself; outcomes travel as an IKstEventResult to an IKstSensorTestCallback.
    Return<void> selfTest() override;
    Return<void> checkerboardTest() override;
    Return<void> imagequalityTest() override;
    Return<void> otpvalidationTest() override;
    Return<void> getSensorInfo() override;
    void serviceDied(uint64_t cookie, const ::android::wp<::android::hardware::IBase>& who) override;

    // The result names no test, so which one it belongs to can only be told from the state kept
    // here.
    void onSensorTestResult(IKstEventResult result);
    uint32_t runningType() const;

private:
    KestoFingerPrintSensorTest();
    void processSensorTest(uint32_t type, const char* vendorName);
    // Takes the callback as an argument, so the caller's reference keeps it alive during the call
    // even if m_callback is replaced.
    void sendResult(const ::android::sp<IKstSensorTestCallback>& callback, uint32_t type, IKstEventResult result);

    // Recursive, so a thread already holding it can enter another locking method without deadlock;
    // mutable, so that const methods such as runningType() can take it.
    mutable std::recursive_mutex m_lock;  // guards everything below
    uint32_t m_type = 0;
    ::android::sp<IKstSensorTestCallback> m_callback;
    std::vector<SensorTest> m_tests;
    // Shares its name with the parameter of finishSensorTest(), where the bare name means the
    // parameter and the field needs this->.
    uint32_t callbackId = 0;
    ::android::sp<::com::zelwerk::extension::V1_0::ISensorTestCallback> m_ownCallback;
};
