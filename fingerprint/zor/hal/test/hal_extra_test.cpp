// The module's extra-test client against an in-process fake of the vendor
// service. Parcels and transaction numbers are not emulated: the calls reach
// the fake as they are, so these cases cover the client's own logic.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hidl_pool_fixture.h"
#include "platform/log_capture.h"
#include "ree_fingerprint.h"

namespace {

using ::android::sp;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Void;
using namespace ::vendor::orvaliszor::hardware::fingerprint::V4_0;
using Bytes = std::vector<uint8_t>;

// The cases drive functions that the module exports, found by name with dlsym, and judge them by
// the requests the fake service records, the numbers returned and the captured log lines. The fake
// is registered partway through the first test, so that one test sees the lookup fail and then
// succeed. The reply handler is also called directly: the test or the fuzz entry sets the exported
// word g_result, passes a reply and compares the word, with no service involved.
struct FakeService : public IBiometricsFingerprintZor {
    std::vector<std::pair<int32_t, Bytes>> requests;
    Bytes reply;
    bool answer = true;
    Return<void> extra_api(int32_t cmd, const hidl_vec<uint8_t>& data, extra_api_cb cb) override {
        requests.emplace_back(cmd, Bytes(data.begin(), data.end()));
        // With answer false the callback is skipped while the call itself still succeeds, which is
        // how a service that sends no reply is played.
        if (answer) cb(hidl_vec<uint8_t>(reply));
        return Void();
    }
    Return<int32_t> setNotifyInline(const sp<IBiometricsFingerprintZorCallback>&) override { return 0; }
    Return<int32_t> inlineCancel() override { return 0; }
};

// Kept loaded: the runtime's proxy caches hold objects made by the module's
// inline code.
struct Module {
    void* lib = dlopen(HAL_MODULE, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    template <typename F>
    F fn(const char* name) {
        // F may be a function or a data pointer: the later cases fetch the variable g_result
        // through this same lookup.
        return reinterpret_cast<F>(dlsym(lib, name));
    }
};

// A match needs priority 3 and an empty tag as well as the text, so the same words logged in
// another way do not count.
bool logged(const std::vector<platform::LogRecord>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.text.find(text) != std::string::npos && l.priority == 3 && l.tag.empty()) return true;
    return false;
}

class ExtraTest : public vyn_test::PoolFixture {};

TEST_F(ExtraTest, LookupRequestAndReplyWord) {
    Module m;
    ASSERT_NE(m.lib, nullptr) << dlerror();
    auto self_test = m.fn<int (*)()>("orva_self_test");
    auto board_test = m.fn<int (*)()>("orva_board_test");
    auto extra_test = m.fn<int (*)(int)>("orva_extra_test");
    auto server_init = m.fn<void (*)()>("orva_server_init");
    ASSERT_TRUE(self_test && board_test && extra_test && server_init);

    // No service yet: -1, and the next call looks again.
    platform::log_capture_start();
    EXPECT_EQ(self_test(), -1);
    auto lines = platform::log_capture_stop();
    EXPECT_TRUE(logged(lines, "IBiometricsFingerprintZor tryGetService"));
    EXPECT_TRUE(logged(lines, "IBiometricsFingerprintZor error"));

    sp<FakeService> service(new FakeService);
    ASSERT_EQ(service->registerAsService("default"), 0);
    service->reply = {0x00, 0x00, 0x04, 0x4E};
    EXPECT_EQ(self_test(), 1102);
    ASSERT_EQ(service->requests.size(), 1u);
    // Requests carry the word least significant byte first, replies most significant first: 1102
    // is 0x044E, sent as 4E 04 00 00 and read back from 00 00 04 4E.
    EXPECT_EQ(service->requests[0], (std::pair<int32_t, Bytes>{3, {0x4E, 0x04, 0x00, 0x00}}));
    service->reply = {0x00, 0x00, 0x04, 0x4C};
    platform::log_capture_start();
    EXPECT_EQ(board_test(), 1100);
    lines = platform::log_capture_stop();
    EXPECT_EQ(service->requests.back(), (std::pair<int32_t, Bytes>{3, {0x4C, 0x04, 0x00, 0x00}}));
    EXPECT_FALSE(logged(lines, "tryGetService"));  // the reference is cached
    // The line shows the reply bytes in unpadded hex and then the decoded word in decimal, 0x044C
    // being 1100.
    EXPECT_TRUE(logged(lines, "extra_api_handler return 0 0 4 4c 1100 "));
    EXPECT_TRUE(logged(lines, "extra_api_handler return 1100"));

    struct Case {
        Bytes reply;
        bool answer;
        int result;
    };
    // Bytes past the fourth are ignored, so the five-byte reply gives 7. Short, empty and withheld
    // replies give 1, and four FF bytes come back as -1 because the result is signed.
    for (const Case& c : {Case{{0x01, 0x00, 0x00, 0x00}, true, 16777216}, Case{{0x00, 0x00, 0x00, 0x07, 0xFF}, true, 7},
                          Case{{0x4E, 0x04}, true, 1}, Case{{}, true, 1}, Case{{0x00, 0x00, 0x00, 0x09}, false, 1},
                          Case{{0xFF, 0xFF, 0xFF, 0xFF}, true, -1}}) {
        SCOPED_TRACE(testing::PrintToString(c.reply));
        service->reply = c.reply;
        service->answer = c.answer;
        EXPECT_EQ(extra_test(0x01020304), c.result);
        EXPECT_EQ(service->requests.back().second, (Bytes{0x04, 0x03, 0x02, 0x01}));
    }

    // A failed transport leaves the word set before the call.
    service->answer = true;
    service->reply = {0x00, 0x00, 0x00, 0x00};
    sp<IBiometricsFingerprintZor> proxy = IBiometricsFingerprintZor::tryGetService("default");
    ASSERT_TRUE(::android::hardware::testing::setTransportFailure(proxy, true));
    platform::log_capture_start();
    // The prepared reply would decode to 0, so a result of 1 shows that the reply was not used.
    EXPECT_EQ(self_test(), 1);
    lines = platform::log_capture_stop();
    EXPECT_TRUE(logged(lines, "transport error !!!"));
    ::android::hardware::testing::setTransportFailure(proxy, false);
    EXPECT_EQ(self_test(), 0);

    platform::log_capture_start();
    server_init();
    EXPECT_TRUE(logged(platform::log_capture_stop(), "orva_server_init start"));
}

TEST(ExtraHandler, ShortRepliesLeaveTheWord) {
    Module m;
    ASSERT_NE(m.lib, nullptr) << dlerror();
    auto handler = m.fn<void (*)(const hidl_vec<uint8_t>&)>("extra_api_handler");
    auto* word = m.fn<uint32_t*>("g_result");
    ASSERT_TRUE(handler && word);
    for (size_t n = 0; n < 4; ++n) {
        *word = 1;
        // The filler is nonzero so that decoding even a single byte of a short reply would change
        // the word.
        handler(hidl_vec<uint8_t>(Bytes(n, 0x7F)));
        EXPECT_EQ(*word, 1u) << n;
    }
    handler(hidl_vec<uint8_t>(Bytes{0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(*word, 0x12345678u);
}

}  // namespace

namespace {

Module& fuzz_module() {
    // One handle serves every fuzz input; the library is opened on the first call.
    static Module m;
    return m;
}

}  // namespace

// One reply vector into the module's reply handler: the word is the reply's
// first four bytes, big-endian, or stays 1 for a shorter reply.
extern "C" int ExtraReplyFuzzOneInput(const uint8_t* data, size_t size) {
    auto handler = fuzz_module().fn<void (*)(const hidl_vec<uint8_t>&)>("extra_api_handler");
    auto* word = fuzz_module().fn<uint32_t*>("g_result");
    if (!handler || !word) abort();
    *word = 1;
    handler(hidl_vec<uint8_t>(data, data + size));
    const uint32_t expected = size < 4 ? 1u
                                       : static_cast<uint32_t>(data[0]) << 24 | static_cast<uint32_t>(data[1]) << 16 |
                                             static_cast<uint32_t>(data[2]) << 8 | data[3];
    // Failure is reported by abort() because this entry can also run outside a test, where
    // expectations have no meaning.
    if (*word != expected) abort();
    return 0;
}

namespace {

TEST(ExtraHandler, FuzzReplies) {
    ASSERT_NE(fuzz_module().lib, nullptr);
    // The seed is fixed, so each run repeats the same inputs. It must not be zero, since xorshift
    // would then stay at zero.
    uint64_t x = 0xD1B54A32D192ED03ull;
    std::vector<uint8_t> buf;
    for (int n = 0; n < 3000; ++n) {
        x ^= x << 13; x ^= x >> 7; x ^= x << 17;
        // Lengths run from 0 to 11, which covers replies on both sides of the four-byte limit.
        buf.resize(x % 12);
        for (auto& b : buf) {
            x ^= x << 13; x ^= x >> 7; x ^= x << 17;
            b = static_cast<uint8_t>(x);
        }
        ExtraReplyFuzzOneInput(buf.data(), buf.size());
    }
    // A null pointer with size 0 is the empty reply; the expected value is then chosen without
    // reading data.
    ExtraReplyFuzzOneInput(nullptr, 0);
}

}  // namespace
