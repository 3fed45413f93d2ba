/*
 * Drives the QSEECom and ion C calls against an in-process fake whose secure side is a small test
 * app. The fixture registers that app under the name "echo" before each test, and the tests then
 * start it by that name, send commands through the handle's shared buffer and compare the results
 * with the app's own call count. Covered are a shared ion buffer passed by descriptor, injected
 * failures, and handles opened and closed from several threads.
 */
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "QSEEComAPI.h"
#include "ion/ion.h"
#include "platform/qseecom_fake.h"

namespace {

using platform::QseeCall;

// Adds one to every shared byte and answers with the first request word.
class EchoApp : public platform::QseeApp {
public:
    int exchange(platform::QseeExchange& x) override {
        for (auto& s : x.shared)
            for (std::size_t i = 0; i < s.size; ++i) ++s.data[i];
        std::uint32_t w;
        // Copied bytewise, so neither buffer has to be aligned for a 32-bit word.
        memcpy(&w, x.request, 4);
        memcpy(x.response, &w, 4);
        ++calls;
        return 0;
    }
    bool is_64bit() const override { return false; }
    // Atomic because the threaded test can have several exchanges running at once.
    std::atomic<int> calls{0};
};

class Qsee : public testing::Test {
protected:
    void SetUp() override {
        platform::qsee_reset();
        // A new app for each test starts the count at zero; the fixture keeps its pointer so that
        // a test can read the count afterwards.
        m_app = std::make_shared<EchoApp>();
        platform::qsee_register_app("echo", m_app);
    }
    void TearDown() override { platform::qsee_reset(); }
    std::shared_ptr<EchoApp> m_app;
};

TEST_F(Qsee, SharedBufferIsSeenByTheAppAndTokenPatched) {
    QSEECom_handle* h = nullptr;
    ASSERT_EQ(QSEECom_start_app(&h, "/vendor/x", "echo", 128), 0);
    QSEECom_app_info info{7};
    ASSERT_EQ(QSEECom_get_app_info(h, &info), 0);
    EXPECT_EQ(info.is_app_64bit, 0u);

    int client = ion_open();
    ASSERT_GE(client, 0);
    int buf = -1;
    ASSERT_EQ(ion_alloc_fd(client, 4096, 4096, 0x8000000, 0, &buf), 0);
    auto* p = static_cast<unsigned char*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, buf, 0));
    ASSERT_NE(p, MAP_FAILED);
    memset(p, 5, 4096);

    std::uint32_t len = 4096;
    // The length takes bytes 0 to 3 of the request and the token is patched in at offset 4, so the
    // echoed word is still 4096.
    memcpy(h->ion_sbuffer, &len, 4);
    QSEECom_ion_fd_info ifd{};
    ifd.data[0].fd = buf;
    ifd.data[0].cmd_buf_offset = 4;
    // Request and response of 64 bytes each exactly fill the 128 asked for at start.
    ASSERT_EQ(QSEECom_send_modified_cmd(h, h->ion_sbuffer, 64, h->ion_sbuffer + 64, 64, &ifd), 0);
    // Filled with 5 and raised once by the app; checking the first and last byte shows that the
    // whole mapping was shared.
    EXPECT_EQ(p[0], 6);
    EXPECT_EQ(p[4095], 6);
    std::uint32_t token;
    memcpy(&token, h->ion_sbuffer + 4, 4);
    auto calls = platform::qsee_calls();
    ASSERT_EQ(calls.back().tokens.size(), 1u);
    EXPECT_EQ(calls.back().tokens[0], token);
    std::uint32_t status;
    memcpy(&status, h->ion_sbuffer + 64, 4);
    EXPECT_EQ(status, 4096u);

    // A response outside the command buffer never reaches the app.
    EXPECT_NE(QSEECom_send_cmd(h, h->ion_sbuffer, 64, h->ion_sbuffer + 100, 64), 0);
    // The response would end at 100 + 64 = 164, past 128, so the count stays at 1.
    EXPECT_EQ(m_app->calls.load(), 1);

    munmap(p, 4096);
    close(buf);
    EXPECT_EQ(ion_close(client), 0);
    EXPECT_EQ(QSEECom_shutdown_app(&h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(platform::qsee_open_handles(), 0);
}

TEST_F(Qsee, FailuresAndUnknownApps) {
    QSEECom_handle* h = nullptr;
    EXPECT_NE(QSEECom_start_app(&h, "/vendor/x", "nobody", 128), 0);
    platform::qsee_fail(QseeCall::StartApp, -3);
    EXPECT_EQ(QSEECom_start_app(&h, "/vendor/x", "echo", 128), -3);
    ASSERT_EQ(QSEECom_start_app(&h, "/vendor/x", "echo", 128), 0);
    // Lets one send through, then fails one: the three sends below give 0, -5, 0, and the app
    // counts only two.
    platform::qsee_fail(QseeCall::SendCmd, -5, 1, 1);
    EXPECT_EQ(QSEECom_send_cmd(h, h->ion_sbuffer, 64, h->ion_sbuffer + 64, 64), 0);
    EXPECT_EQ(QSEECom_send_cmd(h, h->ion_sbuffer, 64, h->ion_sbuffer + 64, 64), -5);
    EXPECT_EQ(QSEECom_send_cmd(h, h->ion_sbuffer, 64, h->ion_sbuffer + 64, 64), 0);
    EXPECT_EQ(m_app->calls.load(), 2);
    // The error is given as positive 12 here and comes back as -12, while qsee_fail takes the
    // returned value itself.
    platform::ion_fail(platform::IonCall::Alloc, 12);
    int client = ion_open();
    int buf = -1;
    EXPECT_EQ(ion_alloc_fd(client, 4096, 4096, 0, 0, &buf), -12);
    ion_close(client);
    EXPECT_EQ(QSEECom_shutdown_app(&h), 0);
}

TEST_F(Qsee, HandlesFromSeveralThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                QSEECom_handle* h = nullptr;
                // A failed start skips the send and so leaves ok below 4 x 50 = 200.
                if (QSEECom_start_app(&h, "/p", "echo", 128) != 0) continue;
                if (QSEECom_send_cmd(h, h->ion_sbuffer, 64, h->ion_sbuffer + 64, 64) == 0) ++ok;
                QSEECom_shutdown_app(&h);
            }
        });
    }
    // The threads use ok by reference, so they must be joined before the totals are read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 200);
    EXPECT_EQ(m_app->calls.load(), 200);
    EXPECT_EQ(platform::qsee_open_handles(), 0);
}

}  // namespace
