/*
 * Checks get_secure_key against a simulated application held by TeeClientEnv, which supplies the
 * key, its status and the start result. A call is judged by its return value, by what it wrote to
 * the caller's buffer and length, and by what it left behind: open applications, resolved function
 * pointers and the loaded library. Failures share the value -1, so captured log text tells them
 * apart.
 */
#include "ree_keymaster_qsee_impl.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/log_capture.h"
#include "sim_zor_ta.h"

namespace {

using zor_test::Bytes;
using zor_test::TeeClientEnv;

// A substring match, so callers can leave out whatever prefix the logger puts before the message.
bool logged(const std::vector<platform::LogRecord>& lines, const std::string& text) {
    for (const auto& l : lines) {
        if (l.text.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(Keymaster, KeyIsCopiedAndTheAppShutDown) {
    TeeClientEnv env;
    Bytes key(32);
    // Runs from 0xA0 to 0xBF without a repeat, so a shifted or short copy shows.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
    env.ta().set_keymaster(0, key);
    uint8_t out[256] = {};
    uint32_t length = sizeof out;
    ASSERT_EQ(get_secure_key(out, &length), 0);
    // length goes in as the capacity, 256, and comes back as the key size.
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(Bytes(out, out + 32), key);
    EXPECT_EQ(env.control()->open_apps(), 0u);
    EXPECT_EQ(f_start_app, nullptr);
    EXPECT_EQ(f_ovs_keymaster_send_cmd, nullptr);
}

TEST(Keymaster, Failures) {
    TeeClientEnv env;
    struct Case {
        uint32_t status;
        size_t key_size;
        uint32_t caller;
        const char* message;
    };
    const Case cases[] = {
        {0, 300, 256, "output buffer is too short"},
        {7, 16, 256, "get master key failed , status = 7"},
    };
    for (const auto& c : cases) {
        env.ta().set_keymaster(c.status, Bytes(c.key_size, 1));
        // Larger than the 256 passed as capacity, so a wrong copy of the 300-byte key would stay
        // inside the array and show in out[0].
        uint8_t out[512] = {};
        uint32_t length = c.caller;
        platform::log_capture_start();
        EXPECT_EQ(get_secure_key(out, &length), -1);
        auto lines = platform::log_capture_stop();
        EXPECT_TRUE(logged(lines, c.message)) << c.message;
        EXPECT_EQ(length, c.caller);
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(env.control()->open_apps(), 0u);
    }
    env.control()->set_start_result(-3);
    uint8_t out[16];
    uint32_t length = sizeof out;
    platform::log_capture_start();
    EXPECT_EQ(get_secure_key(out, &length), -1);
    EXPECT_TRUE(logged(platform::log_capture_stop(), "start app failed"));
    EXPECT_EQ(get_secure_key(nullptr, &length), -1);
}

TEST(Keymaster, AMissingNameGivesMinusOneAndUnloads) {
    std::string path;
    {
        TeeClientEnv env(TeeClientEnv::Place::Lib64, TeeClientEnv::Variant::WithoutKeymaster);
        path = env.root() + "/vendor/lib64/libovs_teeclient_v2.so";
        uint8_t out[16];
        uint32_t length = sizeof out;
        platform::log_capture_start();
        EXPECT_EQ(get_secure_key(out, &length), -1);
        EXPECT_TRUE(logged(platform::log_capture_stop(), "load function failed"));
        EXPECT_EQ(f_start_app, nullptr);
        EXPECT_EQ(f_shutdown_app, nullptr);
        // The names are looked up before the application is started, so a missing one costs no
        // start.
        EXPECT_EQ(env.calls("qsc_start_app"), 0u);
    }
    // Once the test's own handle is gone the library is gone: the key fetch
    // kept no reference.
    EXPECT_EQ(dlopen("libovs_teeclient_v2.so", RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

TEST(Keymaster, MissingLibraryGivesMinusOneUnloaded) {
    // No copy loaded and none on the library path.
    uint8_t out[16];
    uint32_t length = sizeof out;
    platform::log_capture_start();
    EXPECT_EQ(get_secure_key(out, &length), -1);
    EXPECT_TRUE(logged(platform::log_capture_stop(), "load library failed libovs_teeclient_v2.so"));
    // RTLD_NOLOAD only asks for a library that is already loaded; the check itself loads nothing.
    EXPECT_EQ(dlopen("libovs_teeclient_v2.so", RTLD_LAZY | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(f_start_app, nullptr);
}

}  // namespace
