// A small interface pair the runtime tests declare the way the generated
// headers do.
#pragma once

#include <functional>

#include "hidl/transport.h"

namespace vyn_test {

using ::android::sp;
using ::android::hardware::Return;

// The client side of the pair: a test passes an implementation to ITestService::setCallback, and
// the service then calls onValue on what it received.
struct ITestCallback : public ::android::hardware::IBase {
    HIDL_DECLARE_INTERFACE(ITestCallback, "vyn.test@1.0::ITestCallback")
    virtual Return<void> onValue(int32_t value) = 0;
};

// Forwards with call(), so the caller gets the outcome of onValue and can see that the client
// failed.
class BpHwTestCallback : public ::android::hardware::details::Proxy<ITestCallback> {
public:
    using Proxy::Proxy;
    Return<void> onValue(int32_t value) override { return call(&ITestCallback::onValue, value); }
};

}  // namespace vyn_test

// The namespace is closed before this macro and reopened after it, so the pairing is made at
// global scope.
HIDL_DEFINE_PROXY(::vyn_test::ITestCallback, ::vyn_test::BpHwTestCallback)

namespace vyn_test {

struct ITestService : public ::android::hardware::IBase {
    HIDL_DECLARE_INTERFACE(ITestService, "vyn.test@1.0::ITestService")
    using whereAmI_cb = std::function<void(uint64_t threadTag, bool onPool)>;
    virtual Return<int32_t> add(int32_t a, int32_t b) = 0;
    // Delivers two results through a callback, as a Return holds a single value.
    virtual Return<void> whereAmI(whereAmI_cb _hidl_cb) = 0;
    virtual Return<void> setCallback(const sp<ITestCallback>& callback) = 0;
    // Makes the service call its stored client from inside a served call, which exercises a nested
    // call.
    virtual Return<bool> fireCallback(int32_t value) = 0;
    virtual Return<void> post(int32_t value) = 0;  // oneway
};

class BpHwTestService : public ::android::hardware::details::Proxy<ITestService> {
public:
    using Proxy::Proxy;
    Return<int32_t> add(int32_t a, int32_t b) override { return call(&ITestService::add, a, b); }
    // The tests pass lambdas that write to their own locals and read them right after the call, so
    // cb has to run before this returns.
    Return<void> whereAmI(whereAmI_cb cb) override { return call(&ITestService::whereAmI, cb); }
    Return<void> setCallback(const sp<ITestCallback>& c) override { return call(&ITestService::setCallback, c); }
    Return<bool> fireCallback(int32_t v) override { return call(&ITestService::fireCallback, v); }
    // Uses callOneway where the others use call(). With call() the caller would wait for post to
    // finish, and a test that holds the pool thread at a gate until its callers return would hang.
    Return<void> post(int32_t v) override { return callOneway(&ITestService::post, v); }
};

}  // namespace vyn_test

HIDL_DEFINE_PROXY(::vyn_test::ITestService, ::vyn_test::BpHwTestService)
