// Engineering access to the sensor: images, captures, enrolment token.
#pragma once

#include <functional>

#include "com/zelwerk/extension/1.0/IImageCaptureCallback.h"
#include "com/zelwerk/extension/1.0/IImageInjectionCallback.h"
#include "com/zelwerk/extension/1.0/types.h"
#include "hidl/transport.h"

namespace com {
namespace zelwerk {
namespace extension {
namespace V1_0 {

// Gives engineering tools images from the sensor, lets them feed images in, and carries the token
// and challenge of an enrolment. Captures flow from the service to the client's
// IImageCaptureCallback, for a subscription as well as for a single startCapture. Injection runs
// the other way: the service asks the client's IImageInjectionCallback for an image. The get
// methods answer through their _hidl_cb before the call returns.
struct IFingerprintEngineering : public ::android::hardware::IBase {
    HIDL_DECLARE_INTERFACE(IFingerprintEngineering, "com.zelwerk.extension@1.0::IFingerprintEngineering")

    using getSensorSize_cb = std::function<void(const SensorSize& size)>;
    virtual Return<void> getSensorSize(getSensorSize_cb _hidl_cb) = 0;
    virtual Return<void> startImageSubscription(const sp<IImageCaptureCallback>& callback) = 0;
    // Takes no callback, so the call itself doesn't say whose subscription is meant;
    // stopImageInjection and cancelCapture are alike in this.
    virtual Return<void> stopImageSubscription() = 0;
    virtual Return<void> startImageInjection(const sp<IImageInjectionCallback>& callback) = 0;
    virtual Return<void> stopImageInjection() = 0;
    // mode is a bare uint32_t, like the mode member of ImageCaptureData; no enum limits it, so an
    // implementation must expect values it doesn't know.
    virtual Return<void> startCapture(const sp<IImageCaptureCallback>& callback, uint32_t mode) = 0;
    virtual Return<void> cancelCapture() = 0;
    // A hidl_vec can have any length, so the type sets no token size and an empty token can
    // arrive.
    virtual Return<void> setEnrollToken(const hidl_vec<uint8_t>& token) = 0;
    using getEnrollChallenge_cb = std::function<void(uint64_t challenge)>;
    // The challenge is 64 bits wide; a client that keeps it in 32 bits loses the upper half.
    virtual Return<void> getEnrollChallenge(getEnrollChallenge_cb _hidl_cb) = 0;
    using getBuildInfo_cb = std::function<void(const hidl_string& buildInfo)>;
    virtual Return<void> getBuildInfo(getBuildInfo_cb _hidl_cb) = 0;
};

// The callback objects travel as sp references, which lets the service call the client back after
// the start call has returned.
class BpHwFingerprintEngineering : public ::android::hardware::details::Proxy<IFingerprintEngineering> {
    using I = IFingerprintEngineering;

public:
    using Proxy::Proxy;
    Return<void> getSensorSize(getSensorSize_cb _hidl_cb) override { return call(&I::getSensorSize, _hidl_cb); }
    Return<void> startImageSubscription(const sp<IImageCaptureCallback>& callback) override { return call(&I::startImageSubscription, callback); }
    Return<void> stopImageSubscription() override { return call(&I::stopImageSubscription); }
    Return<void> startImageInjection(const sp<IImageInjectionCallback>& callback) override { return call(&I::startImageInjection, callback); }
    Return<void> stopImageInjection() override { return call(&I::stopImageInjection); }
    Return<void> startCapture(const sp<IImageCaptureCallback>& callback, uint32_t mode) override { return call(&I::startCapture, callback, mode); }
    Return<void> cancelCapture() override { return call(&I::cancelCapture); }
    Return<void> setEnrollToken(const hidl_vec<uint8_t>& token) override { return call(&I::setEnrollToken, token); }
    Return<void> getEnrollChallenge(getEnrollChallenge_cb _hidl_cb) override { return call(&I::getEnrollChallenge, _hidl_cb); }
    Return<void> getBuildInfo(getBuildInfo_cb _hidl_cb) override { return call(&I::getBuildInfo, _hidl_cb); }
};

}  // namespace V1_0
}  // namespace extension
}  // namespace zelwerk
}  // namespace com

HIDL_DEFINE_PROXY(::com::zelwerk::extension::V1_0::IFingerprintEngineering, ::com::zelwerk::extension::V1_0::BpHwFingerprintEngineering)
