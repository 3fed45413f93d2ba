// Supplies the images that replace the sensor's captures.
#pragma once

#include <functional>

#include "com/zelwerk/extension/1.0/types.h"
#include "hidl/transport.h"

namespace com {
namespace zelwerk {
namespace extension {
namespace V1_0 {

// Lets the service fetch an image from the client in place of a capture. The client implements it
// and hands it to startImageInjection; the service calls it through the proxy and gets the image
// bytes in the callback argument before the call returns.
struct IImageInjectionCallback : public ::android::hardware::IBase {
    HIDL_DECLARE_INTERFACE(IImageInjectionCallback, "com.zelwerk.extension@1.0::IImageInjectionCallback")

    using onImageRequested_cb = std::function<void(const hidl_vec<uint8_t>& image)>;
    // The image has no width or height beside it, and its vector may be empty, so the receiver has
    // to check the length.
    virtual Return<void> onImageRequested(onImageRequested_cb _hidl_cb) = 0;
    virtual Return<void> onInjectionCancelled() = 0;
};

class BpHwImageInjectionCallback : public ::android::hardware::details::Proxy<IImageInjectionCallback> {
    using I = IImageInjectionCallback;

public:
    using Proxy::Proxy;
    Return<void> onImageRequested(onImageRequested_cb _hidl_cb) override { return call(&I::onImageRequested, _hidl_cb); }
    Return<void> onInjectionCancelled() override { return call(&I::onInjectionCancelled); }
};

}  // namespace V1_0
}  // namespace extension
}  // namespace zelwerk
}  // namespace com

HIDL_DEFINE_PROXY(::com::zelwerk::extension::V1_0::IImageInjectionCallback, ::com::zelwerk::extension::V1_0::BpHwImageInjectionCallback)
