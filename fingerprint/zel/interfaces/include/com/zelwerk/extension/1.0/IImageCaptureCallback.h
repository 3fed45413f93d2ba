// Receives the captures of an image subscription or of one capture.
#pragma once

#include <functional>

#include "com/zelwerk/extension/1.0/types.h"
#include "hidl/transport.h"

namespace com {
namespace zelwerk {
namespace extension {
namespace V1_0 {

struct IImageCaptureCallback : public ::android::hardware::IBase {
    HIDL_DECLARE_INTERFACE(IImageCaptureCallback, "com.zelwerk.extension@1.0::IImageCaptureCallback")

    virtual Return<void> onImageCaptured(const ImageCaptureData& data) = 0;
};

class BpHwImageCaptureCallback : public ::android::hardware::details::Proxy<IImageCaptureCallback> {
    using I = IImageCaptureCallback;

public:
    using Proxy::Proxy;
    Return<void> onImageCaptured(const ImageCaptureData& data) override { return call(&I::onImageCaptured, data); }
};

}  // namespace V1_0
}  // namespace extension
}  // namespace zelwerk
}  // namespace com

HIDL_DEFINE_PROXY(::com::zelwerk::extension::V1_0::IImageCaptureCallback, ::com::zelwerk::extension::V1_0::BpHwImageCaptureCallback)
