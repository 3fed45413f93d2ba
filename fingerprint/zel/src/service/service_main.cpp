// The service process: HAL open, the fingerprint service, the device maker's
// two services, then the binder pool for good.
#include <android/log.h>
#include <cutils/properties.h>

#include <new>

#include "KestoFingerPrint.h"
#include "zel_extension.h"
#include "zel_hidl.h"

#define LOG_TAG "zel_hidl"

namespace {

// Reflects the main fingerprint service alone: "ok" is set before the device maker's services are
// tried, and their failure does not change it.
constexpr char kStatusProperty[] = "vendor.hw.fingerprint.status";

// Tries the two services independently: a missing instance or a failed registration of the first
// is logged and the second is still attempted.
void registerKestoFingerprintService() {
    static const char kName[] = "registerKestoFingerprintService";
    __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "Enter Fun %s", kName);
    ::android::sp<KestoFingerPrint> kesto = KestoFingerPrint::getInstance();
    if (kesto && kesto->registerAsService("default") == ::android::OK)
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "[%s] Success to register KestoFingerprint service", kName);
    else
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "[%s] Failed to register KestoFingerprint service", kName);
    ::android::sp<KestoFingerPrintSensorTest> test = KestoFingerPrintSensorTest::getInstance();
    if (test && test->registerAsService("default") == ::android::OK)
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "[%s] success to register KestoFingerprintSensorTest service",
                            kName);
    else
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "[%s] Failed to register KestoFingerprintSensorTest service",
                            kName);
    __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "Exit Fun %s", kName);
}

}  // namespace

int zel_fingerprint_service_main() {
    __android_log_print(ANDROID_LOG_DEBUG, LOG_TAG, "zel fingerprint hwbinder service starting");
    zel_extension::register_modules();
    ::android::sp<zel_hidl> service;
    // An exception from construction leaves service empty, which leads to the "fail" status below
    // instead of ending the process.
    try {
        service = new zel_hidl();
    } catch (...) {
        service.clear();
    }
    bool opened = false;
    // The pool is set up before anything is registered. It has one thread, and the true argument
    // announces that the calling thread will join, so joinRpcThreadpool below supplies that
    // thread.
    if (service) {
        ::android::hardware::configureRpcThreadpool(1, true);
        opened = service->init() == 0;
    }
    // After a failed open nothing is registered, yet the process goes on to join the pool rather
    // than exit.
    if (!opened) {
        property_set(kStatusProperty, "fail");
    } else if (service->registerAsService("default") != ::android::OK) {
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "Failed to register IBiometricsFingerprint");
        property_set(kStatusProperty, "fail");
    } else {
        property_set(kStatusProperty, "ok");
        // The main service is already registered at this point, so an exception from the
        // additional ones is contained here and leaves it running.
        try {
            registerKestoFingerprintService();
        } catch (...) {
            __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "registerKestoFingerprintService: unexpected failure");
        }
    }
    ::android::hardware::joinRpcThreadpool();
    service.clear();
    return 0;
}
