// Transport, TEE handle, result names, build info and the TA log dump.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "platform/fake_clock.h"
#include "tee_fixture.h"
#include "zel_errors.h"
#include "zel_tac.h"
#include "zel_tee.h"

namespace {

using namespace zel_sim;
using platform::IonCall;
using platform::QseeCall;

// Follows a TEE handle from opening through transfers to release, using simulated QSEE and ION
// calls that are recorded and can be made to fail. Tests arrange the application's replies or a
// platform failure, make the call, then check the recorded calls, log lines or files. The build
// info is read while the handle opens, so its text, features and sizes must be set before
// open_tee. The result code tests need no handle, and the log dump tests add a directory and a
// fake clock to get predictable file names.
class Transport : public TeeFixture {};

TEST_F(Transport, OpenStartsTheAppAndPicksTheSendCall) {
    for (bool is64 : {true, false}) {
        // The call indices below count from the start of this round, so the calls of the previous
        // one have to go.
        platform::qsee_clear_calls();
        m_ta->app_64bit = is64;
        LogLines logs;
        zel_tee_t* tee = zel_tee_init();
        ASSERT_NE(tee, nullptr);
        EXPECT_EQ(tee->tac->ta_is_64bit, is64 ? 1 : 0);
        EXPECT_STREQ(tee->manifest_tag, "unknown");
        EXPECT_EQ(zel_tee_load_instance_data(tee), 0);
        const auto calls = platform::qsee_calls();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[0].call, QseeCall::StartApp);
        EXPECT_EQ(calls[0].path, "/vendor/firmware_mnt/image");
        EXPECT_EQ(calls[0].app, "zeltzapp");
        EXPECT_EQ(calls[0].size, 128u);
        // The app info must be asked for before the first transfer, because its answer decides
        // between the 64-bit and the 32-bit send call.
        EXPECT_EQ(calls[1].call, QseeCall::GetAppInfo);
        EXPECT_EQ(calls[2].call, is64 ? QseeCall::SendModifiedCmd64 : QseeCall::SendModifiedCmd);
        EXPECT_EQ(calls[2].size, 64u);
        EXPECT_EQ(calls[2].response_len, 64u);
        EXPECT_EQ(m_ta->transport_lengths.back(), 8192u);  // 5264 aligned up
        EXPECT_TRUE(contains(logs.stop(), std::string("zel_tac_open load ") + (is64 ? "64bit" : "32bit") +
                                                  "  TA :ret=0"));
        zel_tee_release(tee);
        EXPECT_EQ(platform::qsee_open_handles(), 0);
    }
    // The flag keeps the loop from passing when no allocation was recorded at all. The ION record
    // is not cleared between rounds, so the allocations of both are checked.
    bool alloc_seen = false;
    for (const auto& c : platform::ion_calls()) {
        if (c.call != IonCall::Alloc) continue;
        alloc_seen = true;
        EXPECT_EQ(c.len, 8192u);
        EXPECT_EQ(c.align, 4096u);
        EXPECT_EQ(c.heap_mask, 0x8000000u);
        EXPECT_EQ(c.flags, 0u);
    }
    EXPECT_TRUE(alloc_seen);
}

// A failed app info query does not stop the opening. The handle is treated as 32-bit and uses the
// matching send call.
TEST_F(Transport, AppInfoFailureMeansThirtyTwoBit) {
    platform::qsee_fail(QseeCall::GetAppInfo, -4);
    zel_tee_t* tee = open_tee();
    ASSERT_NE(tee, nullptr);
    EXPECT_EQ(tee->tac->ta_is_64bit, 0);
    EXPECT_EQ(platform::qsee_calls().back().call, QseeCall::SendModifiedCmd);
}

// One way for opening to fail. The shutdown field says whether the application was already running
// at that point and therefore has to be shut down again.
struct OpenFailure {
    const char* name;
    std::function<void()> arrange;
    const char* log;
    bool shutdown;
};

class TransportOpenFailure : public Transport, public testing::WithParamInterface<OpenFailure> {};

TEST_P(TransportOpenFailure, ReleasesEverything) {
    // Descriptors are counted before the failure is arranged and must be back at that number
    // afterwards, which catches a device left open on an error path.
    const int fds = open_descriptors();
    GetParam().arrange();
    LogLines logs;
    EXPECT_EQ(zel_tee_init(), nullptr);
    const auto lines = logs.stop();
    EXPECT_TRUE(contains_part(lines, GetParam().log)) << GetParam().name;
    EXPECT_EQ(platform::qsee_open_handles(), 0);
    EXPECT_EQ(open_descriptors(), fds);
    bool shut = false;
    for (const auto& c : platform::qsee_calls()) shut = shut || c.call == QseeCall::ShutdownApp;
    EXPECT_EQ(shut, GetParam().shutdown);
}

// The cases follow the order of the opening steps. A missing sensor path or a failed start happens
// before the application runs, so no shutdown is expected; both ION failures come after the start
// and need one. ION errors are given as positive numbers and logged negated, as with 12 and -12.
INSTANTIATE_TEST_SUITE_P(
        Steps, TransportOpenFailure,
        testing::Values(OpenFailure{"no sensor", [] { ASSERT_EQ(system((std::string("rm -rf ") + getenv("VYN_PATH_ROOT") + "/sys").c_str()), 0); }, "didn't find phys path", false},
                        OpenFailure{"start", [] { platform::qsee_fail(QseeCall::StartApp, -2); },
                                    "zel_tac_open start_app failed: -2", false},
                        OpenFailure{"ion open", [] { platform::ion_fail(IonCall::Open, 24); },
                                    "zel_tac_alloc_shared open failed with error -24", true},
                        OpenFailure{"ion alloc", [] { platform::ion_fail(IonCall::Alloc, 12); },
                                    "zel_tac_alloc_shared alloc failed with error -12, size_mem=8192", true}));

TEST_F(Transport, LibraryFailureAndTaErrors) {
    ASSERT_NE(open_tee(), nullptr);
    // The failure is set after opening, since opening sends a command of its own. It applies to
    // one call, so the next transfer reaches the application and gets the scripted -10. A library
    // failure is turned into ZEL_ERROR_IO, while the application's own error is returned
    // unchanged.
    platform::qsee_fail(QseeCall::SendModifiedCmd64, -5);
    LogLines logs;
    EXPECT_EQ(zel_tee_load_instance_data(m_tee), ZEL_ERROR_IO);
    m_ta->script(11, 19, {-10});
    EXPECT_EQ(zel_tee_load_instance_data(m_tee), -10);
    const auto lines = logs.stop();
    EXPECT_TRUE(contains(lines, "zel_tac_transfer send_cmd failed QSEE status:-5"));
    EXPECT_TRUE(contains(lines, "zel_tac_transfer TA returned error: 0xfffffff6 (ZEL_ERROR_PARAMETER)"));
}

TEST_F(Transport, TransfersFromSeveralThreadsStayWhole) {
    ASSERT_NE(open_tee(), nullptr);
    std::vector<std::thread> threads;
    // The threads only count their failures here, and the test checks the total once all of them
    // are joined.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        // The index is copied because the loop changes it while the threads run. It gives each
        // thread a buffer of its own size, from 100 to 15100 bytes, so small and multi-page
        // buffers are in use together.
        threads.emplace_back([&, t] {
            zel_tac_shared_mem_t* buf = zel_tac_alloc_shared(m_tee->tac, 100 + static_cast<uint32_t>(t) * 5000);
            if (!buf) {
                ++wrong;
                return;
            }
            for (int i = 0; i < 50; ++i) {
                auto* m = static_cast<uint8_t*>(buf->addr);
                // The reply arrives in the same buffer as the request, so the group and command
                // are written again for every round.
                uint32_t hdr[2] = {11, 11};
                memcpy(m, hdr, 8);
                if (zel_tac_transfer(m_tee->tac, buf) != 0) ++wrong;
                uint64_t id;
                memcpy(&id, m + 16, 8);
                if (id != m_ta->dbs[0].id) ++wrong;
            }
            zel_tac_free_shared(buf);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// In an encoded result the code sits in bits 20 to 25, the module in bits 26 to 30 and the sign in
// bit 31, and lower bits such as 0x123 are dropped. A module of all zeros or all ones means a
// plain number. That is why -7, or 0xFFFFFFF9, stays as it is, and so does 1043312, which is below
// 1 << 20.
TEST(ResultCodes, Decoding) {
    struct Case {
        uint32_t raw;
        int32_t plain;
    };
    const Case cases[] = {
            {(3u << 26) | (5u << 20) | 0x123, 5},                // encoded positive: its code
            {0x80000000u | (3u << 26) | (10u << 20), -10},       // encoded negative: negated code
            {static_cast<uint32_t>(-7), -7},                     // module bits all ones: plain
            {0, 0},
            {static_cast<uint32_t>(-18), -18},
            {1043312u, 1043312},                                 // module 0: plain
    };
    for (const Case& c : cases) EXPECT_EQ(zel_decode_result(static_cast<int32_t>(c.raw)), c.plain) << c.raw;
}

TEST(ResultCodes, Names) {
    EXPECT_STREQ(zel_error_str(-30), "UNKNOWN ERROR");
    EXPECT_STREQ(zel_error_str(-29), "ZEL_ERROR_ALREADY_ENROLLED");
    EXPECT_STREQ(zel_error_str(-18), "ZEL_ERROR_PN");
    EXPECT_STREQ(zel_error_str(-13), "ZEL_ERROR_SENSOR");
    EXPECT_STREQ(zel_error_str(-5), "ZEL_ERROR_PAL");
    for (int v : {-4, -3, -2, 0, 11}) EXPECT_STREQ(zel_error_str(v), "UNKNOWN ERROR") << v;
    EXPECT_STREQ(zel_error_str(-1), "ZEL_ERROR_NOT_FOUND");
    EXPECT_STREQ(zel_error_str(1), "ZEL_STATUS_WAIT_TIME");
    EXPECT_STREQ(zel_error_str(10), "ZEL_STATUS_ENROLL_LOW_MOBILITY");
    // The sweep covers 42 values, six of which have no name: -30, -4, -3, -2, 0 and 11. That
    // leaves 26 negative names, -29 to -5 and -1, and the 10 positive ones.
    int named = 0;
    for (int v = -30; v <= 11; ++v) named += strcmp(zel_error_str(v), "UNKNOWN ERROR") != 0;
    EXPECT_EQ(named, 26 + 10);
}

TEST_F(Transport, BuildInfoItemsTagAndSizes) {
    // A tag of 63 characters is the longest that is accepted; the next test shows that 64 is too
    // many.
    const std::string tag63(63, 't');
    // Items are logged one by one, each with its comma but without leading spaces. The last item
    // has no comma and must still be logged.
    m_ta->build_text = "  a:1, b:2,\"manifest_tag\":\"" + tag63 + "\",last";
    // The value 0x15 sets bits 0, 2 and 4, so both enabled and disabled features appear in the
    // checks below.
    m_ta->features = 0x15;
    m_ta->log_size = 4000;
    m_ta->max_templates = 5;
    LogLines logs;
    ASSERT_NE(open_tee(), nullptr);
    const auto lines = logs.stop();
    EXPECT_EQ(std::string(m_tee->manifest_tag), tag63);
    EXPECT_TRUE(contains(lines, "log_build_info_callback : a:1,"));
    EXPECT_TRUE(contains(lines, "log_build_info_callback : b:2,"));
    EXPECT_TRUE(contains(lines, "log_build_info_callback : last"));
    EXPECT_TRUE(contains(lines, "log_build_info_callback : \"manifest_tag\":\"" + tag63 + "\","));
    EXPECT_TRUE(contains(lines, "log_build_info_callback: " + tag63));
    EXPECT_TRUE(contains(lines, "log_build_info_callback supported_features 00000015"));
    EXPECT_TRUE(contains(lines, "log_to_file_buf_sz=4000"));
    EXPECT_TRUE(contains(lines, "max_number_of_templates=5"));
    EXPECT_EQ(zel_tee_engineering_enabled(m_tee), 1);
    EXPECT_EQ(zel_tee_sensortest_enabled(m_tee), 0);
    EXPECT_EQ(zel_tee_navigation_enabled(m_tee), 1);
    EXPECT_EQ(zel_tee_log_to_file_enabled(m_tee), 0);
    EXPECT_EQ(zel_tee_force_sensor_enabled(m_tee), 1);
    EXPECT_EQ(zel_tee_sensetouch_enabled(m_tee), 1);
    EXPECT_EQ(zel_tee_get_max_number_of_templates(m_tee), 5u);
    const auto& req = m_ta->requests.back();
    EXPECT_EQ(req.group, 12u);
    EXPECT_EQ(req.command, 1u);
    uint32_t w20;
    memcpy(&w20, req.bytes.data() + 20, 4);
    EXPECT_EQ(w20, 1024u);
}

// The first text has a tag one character too long. The other two fill all 1024 bytes without a
// terminator: the key and its quotes take 16, so 1008 more characters complete the second text,
// which also lacks a closing quote. In each case opening succeeds and the tag keeps its default.
TEST_F(Transport, ManifestTagTooLongOrUnterminatedTextStaysUnknown) {
    for (const std::string& text : {"\"manifest_tag\":\"" + std::string(64, 'x') + "\"",
                                    "\"manifest_tag\":\"" + std::string(1024 - 16, 'y'),
                                    std::string(1024, 'z')}) {
        m_ta->build_text = text;
        // The handle must be opened anew for each text, because the tag is taken from the build
        // info during opening.
        zel_tee_release(m_tee);
        ASSERT_NE(open_tee(), nullptr);
        EXPECT_STREQ(m_tee->manifest_tag, "unknown");
    }
}

class TaLog : public Transport {
protected:
    // The dump goes to /data/zel_tpl below the test root. Both levels are created here, parent
    // first, since mkdir makes one level at a time.
    void SetUp() override {
        Transport::SetUp();
        ASSERT_EQ(mkdir((m_root + "/data").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((m_root + "/data/zel_tpl").c_str(), 0755), 0);
    }
    platform::FakeClock m_clock;  // wall time 1767225600
};

TEST_F(TaLog, WritesTheLogWithMode0600) {
    ASSERT_NE(open_tee(), nullptr);
    m_ta->ta_log = Bytes(200, 'q');
    zel_tee_write_ta_log("auth", m_tee);
    // The file name is the given prefix, an underscore and the wall time in seconds, which the
    // fake clock keeps fixed.
    const std::string file = m_root + "/data/zel_tpl/auth_1767225600";
    EXPECT_EQ(read_file(file), Bytes(200, 'q'));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto& req = m_ta->requests.back();
    EXPECT_EQ(req.group, 12u);
    EXPECT_EQ(req.command, 0u);
    uint32_t w8;
    memcpy(&w8, req.bytes.data() + 8, 4);
    // The size asked for in the request is the log size that the application reported when the
    // handle was opened.
    EXPECT_EQ(w8, m_ta->log_size);
}

TEST_F(TaLog, WritesAtMostTheSizeAskedFor) {
    // Set before opening, because the handle learns the log size from the build info.
    m_ta->log_size = 100;
    ASSERT_NE(open_tee(), nullptr);
    m_ta->ta_log = Bytes(100, 'q');
    // The application claims far more than the 100 bytes requested. The write has to stop at the
    // requested size, or the rest of the shared buffer would end up in the file.
    m_ta->ta_log_claim = 4084;  // the whole rounded-up buffer
    zel_tee_write_ta_log("auth", m_tee);
    EXPECT_EQ(read_file(m_root + "/data/zel_tpl/auth_1767225600"), Bytes(100, 'q'));
}

// The path, without the test root, may have at most 127 characters. The fixed parts take 14 + 1 +
// 10 = 25, so a name of 102 characters is written and one of 103 is refused.
TEST_F(TaLog, NameOf128CharactersIsNotWritten) {
    ASSERT_NE(open_tee(), nullptr);
    // "/data/zel_tpl/" (14) + name + "_" + 10 digits
    const std::string fits(127 - 25, 'n'), too_long(128 - 25, 'm');
    zel_tee_write_ta_log(fits.c_str(), m_tee);
    // Log capture starts after the fitting name was written, so the failure message can only come
    // from the longer one.
    LogLines logs;
    zel_tee_write_ta_log(too_long.c_str(), m_tee);
    EXPECT_TRUE(contains_part(logs.stop(), "failed to open log file at"));
    EXPECT_TRUE(file_exists(m_root + "/data/zel_tpl/" + fits + "_1767225600"));
    EXPECT_FALSE(file_exists(m_root + "/data/zel_tpl/" + too_long + "_1767225600"));
}

}  // namespace
