// The sensor vendor's extension services over the feature modules, and the
// registration of every module with the HAL. FingerprintSenseTouch is the only
// one registered with the service manager; the others are in-process objects.
#pragma once

#include <atomic>
#include <mutex>

#include "com/zelwerk/extension/1.0/IFingerprintEngineering.h"
#include "com/zelwerk/extension/1.0/IFingerprintNavigation.h"
#include "com/zelwerk/extension/1.0/IFingerprintSenseTouch.h"
#include "com/zelwerk/extension/1.0/IFingerprintSensorTest.h"
#include "zel_engineering.h"
#include "zel_navigation.h"
#include "zel_sense_touch.h"
#include "zel_sensortest.h"

#define ZEL_EXTENSION_TAG "zel_hal_extension"
#define ZEL_CAPTURE_DELIVERY_PAUSE_US 50000

namespace zel_extension {

namespace ext = ::com::zelwerk::extension::V1_0;
template <typename T>
using Return = ::android::hardware::Return<T>;
using ::android::sp;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;

// Registers every feature module's entry points with the HAL (before the open).
void register_modules();

// Forgets the service singletons (tests; the HAL must be closed).
void reset_services();

// The record the sensor's OTP bytes give; texts and the byte list bounded.
ext::SensorInfo sensor_info_from_otp(const zel_otp_info_t& otp);
// The OTP record as it is before the read: cleared, with its defaults.
zel_otp_info_t otp_defaults();

}  // namespace zel_extension

class FingerprintEngineering : public zel_extension::ext::IFingerprintEngineering,
                               public ::android::hardware::hidl_death_recipient {
public:
    using ICapture = zel_extension::ext::IImageCaptureCallback;
    using IInject = zel_extension::ext::IImageInjectionCallback;
    template <typename T>
    using Return = ::android::hardware::Return<T>;

    static ::android::sp<FingerprintEngineering> getInstance();

    Return<void> getSensorSize(getSensorSize_cb _hidl_cb) override;
    Return<void> startImageSubscription(const ::android::sp<ICapture>& callback) override;
    Return<void> stopImageSubscription() override;
    Return<void> startImageInjection(const ::android::sp<IInject>& callback) override;
    Return<void> stopImageInjection() override;
    Return<void> startCapture(const ::android::sp<ICapture>& callback, uint32_t mode) override;
    Return<void> cancelCapture() override;
    Return<void> setEnrollToken(const ::android::hardware::hidl_vec<uint8_t>& token) override;
    Return<void> getEnrollChallenge(getEnrollChallenge_cb _hidl_cb) override;
    Return<void> getBuildInfo(getBuildInfo_cb _hidl_cb) override;
    void serviceDied(uint64_t cookie, const ::android::wp<::android::hardware::IBase>& who) override;

    // Module callbacks, on the HAL worker.
    static void onImage(void* self, zel_capture_data_t* data);
    static void onCapture(void* self, zel_capture_data_t* data);
    static int32_t onInject(void* self, zel_hal_img_data_t* image);
    static void onCancel(void* self);
    static void onInjectCallback(const ::android::hardware::hidl_vec<uint8_t>& image);

    explicit FingerprintEngineering(zel_engineering_t* module) : m_module(module) {}
    zel_engineering_t* module() const { return m_module.load(); }
    void bind(zel_engineering_t* module);
    void unbind(zel_engineering_t* module);
    uint8_t captureActive() const;

private:
    // Bound by add_*, dropped when the HAL frees the module.
    std::atomic<zel_engineering_t*> m_module;
    // Guards the stored callbacks and the flag; never held across a call out.
    mutable std::mutex m_lock;
    ::android::sp<ICapture> m_subscription;
    ::android::sp<IInject> m_injection;
    ::android::sp<ICapture> m_capture;
    uint8_t m_captureActive = 0;
};

class FingerprintNavigation : public zel_extension::ext::IFingerprintNavigation {
public:
    template <typename T>
    using Return = ::android::hardware::Return<T>;
    static ::android::sp<FingerprintNavigation> getInstance();
    explicit FingerprintNavigation(zel_navigation_t* module) : m_module(module) {}
    void bind(zel_navigation_t* module) { m_module.store(module); }
    void unbind(zel_navigation_t* module) { m_module.compare_exchange_strong(module, nullptr); }

    Return<void> setNavigation(bool enabled) override;
    Return<void> getNavigationConfig(getNavigationConfig_cb _hidl_cb) override;
    Return<void> setNavigationConfig(const zel_extension::ext::NavigationConfig& config) override;
    Return<void> isEnabled(isEnabled_cb _hidl_cb) override;

private:
    // Bound by add_*, dropped when the HAL frees the module.
    std::atomic<zel_navigation_t*> m_module;
};

class FingerprintSenseTouch : public zel_extension::ext::IFingerprintSenseTouch {
public:
    template <typename T>
    using Return = ::android::hardware::Return<T>;
    static ::android::sp<FingerprintSenseTouch> getInstance();
    explicit FingerprintSenseTouch(zel_sense_touch_t* module) : m_module(module) {}
    void bind(zel_sense_touch_t* module) { m_module.store(module); }
    void unbind(zel_sense_touch_t* module) { m_module.compare_exchange_strong(module, nullptr); }

    Return<void> getForce(getForce_cb _hidl_cb) override;
    Return<void> isSupported(isSupported_cb _hidl_cb) override;
    Return<void> finishCalibration(uint32_t ground, uint32_t threshold, finishCalibration_cb _hidl_cb) override;
    Return<void> setAuthMode(zel_extension::ext::SenseTouchAuthenticationMode mode, uint32_t timeout,
                             setAuthMode_cb _hidl_cb) override;
    Return<void> readConfig(readConfig_cb _hidl_cb) override;

private:
    // Bound by add_*, dropped when the HAL frees the module.
    std::atomic<zel_sense_touch_t*> m_module;
};

class FingerprintSensorTest : public zel_extension::ext::IFingerprintSensorTest {
public:
    using ITest = zel_extension::ext::ISensorTestCallback;
    using ICapture = zel_extension::ext::ISensorTestCaptureCallback;
    template <typename T>
    using Return = ::android::hardware::Return<T>;

    // None when the sensor-test module was not made.
    static ::android::sp<FingerprintSensorTest> getInstance();
    explicit FingerprintSensorTest(zel_sensortest_t* module) : m_module(module) {}
    void bind(zel_sensortest_t* module);
    void unbind(zel_sensortest_t* module);

    Return<void> getSensorInfo(getSensorInfo_cb _hidl_cb) override;
    Return<void> getSensorTests(getSensorTests_cb _hidl_cb) override;
    Return<void> runSensorTest(const ::android::sp<ITest>& callback, const zel_extension::ext::SensorTest& test,
                               const zel_extension::ext::SensorTestInput& input) override;
    Return<void> cancelSensorTest() override;
    Return<void> capture(const ::android::sp<ICapture>& callback, bool waitForFinger, bool uncalibrated) override;
    Return<void> cancelCapture() override;

    static void testOnResult(void* self, zel_hal_ext_sensortest_test_result_t* result);
    static void captureOnAcquired(void* self, int32_t code);
    static void captureOnError(void* self, int32_t code);

    uint8_t testRunning() const;
    uint8_t captureActive() const;

private:
    // Bound by add_*, dropped when the HAL frees the module.
    std::atomic<zel_sensortest_t*> m_module;
    mutable std::mutex m_lock;  // guards the stored callbacks and the flags
    ::android::sp<ITest> m_test;
    ::android::sp<ICapture> m_capture;
    uint8_t m_testRunning = 0;
    uint8_t m_captureActive = 0;
};

void add_engineering_service(zel_engineering_t* module);
void add_navigation_service(zel_navigation_t* module);
void add_sense_touch_service(zel_sense_touch_t* module);
void add_sensortest_service(zel_sensortest_t* module);
// Called before the HAL frees a module: its service answers as without one.
void remove_engineering_service(zel_engineering_t* module);
void remove_navigation_service(zel_navigation_t* module);
void remove_sense_touch_service(zel_sense_touch_t* module);
void remove_sensortest_service(zel_sensortest_t* module);
