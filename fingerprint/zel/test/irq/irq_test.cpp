/*
 * Checks the sysfs lookup that finds the sensor's folder by an attribute value, and the waiter
 * that blocks until the interrupt line reads a wanted level or a cancel comes. Tests run below a
 * temporary folder named in VYN_PATH_ROOT, the waiter's with a fake line they can move and fail. A
 * cancel is a byte in a pipe: set writes it, the wait polls the pipe together with the line, and
 * clear takes it out, so a cancel set before a wait is not lost. A wait returns 0, -7 for a cancel
 * or -6 for an I/O error.
 */
#include "zel_irq.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/devio_fakes.h"
#include "platform/log_capture.h"
#include "platform/path_root.h"
#include "platform/virtual_finger.h"

namespace {

using platform::DevCall;
using namespace std::chrono_literals;

class IrqFixture : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this buffer, so it has to be an array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/vyn_irq_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        setenv("VYN_PATH_ROOT", m_root.c_str(), 1);
        platform::devio_reset();
    }
    void TearDown() override {
        platform::devio_reset();
        unsetenv("VYN_PATH_ROOT");
        ASSERT_EQ(system(("rm -rf '" + m_root + "'").c_str()), 0);
    }
    std::string m_root;
};

std::vector<std::string> texts(const std::vector<platform::LogRecord>& logs) {
    std::vector<std::string> out;
    for (const auto& l : logs) {
        EXPECT_EQ(l.tag, "zel_tac");
        out.push_back(l.text);
    }
    return out;
}

bool has(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines) {
        if (l == text) return true;
    }
    return false;
}

// ---- lookup

void mkdirs(const std::string& path) {
    std::string cur;
    // Searching from one past the last hit steps over the leading slash: "/a/b" makes "/a" in the
    // loop and "/a/b" after it. Results are ignored, since the upper folders often exist already.
    size_t pos = 0;
    while ((pos = path.find('/', pos + 1)) != std::string::npos) mkdir(path.substr(0, pos).c_str(), 0755);
    mkdir(path.c_str(), 0755);
}

// What the entry in the class folder is; None makes no entry and also points the lookup at a class
// folder that does not exist.
enum class Kind { Folder, Link, File, None };

struct LookupCase {
    const char* name;
    Kind kind;
    const char* entry;
    std::string modalias;  // not written when empty
    bool found;
    const char* log;  // expected log line ("%s" = the attribute path), or nullptr for none
};

class Lookup : public IrqFixture, public testing::WithParamInterface<LookupCase> {};

TEST_P(Lookup, FindsOnlyLinksAndFoldersWhoseAttributeHoldsTheValue) {
    const LookupCase c = GetParam();
    const std::string cls = "/cls";
    mkdirs(m_root + cls);
    mkdirs(m_root + "/devices/target");
    const std::string entry = m_root + cls + "/" + c.entry;
    std::string attr_dir = entry;
    switch (c.kind) {
    case Kind::Folder: mkdir(entry.c_str(), 0755); break;
    case Kind::Link:
        // The attribute goes into the link's target, so a match proves that the lookup follows the
        // link.
        attr_dir = m_root + "/devices/target";
        ASSERT_EQ(symlink(attr_dir.c_str(), entry.c_str()), 0);
        break;
    case Kind::File: std::ofstream(entry) << "zel2120"; break;
    case Kind::None: break;
    }
    if (!c.modalias.empty()) std::ofstream(attr_dir + "/modalias") << c.modalias;

    char out[4096] = {};
    platform::log_capture_start();
    // The class path goes in without the temporary root, and the paths in the result and the log
    // are expected without it too.
    int r = zel_sysfs_path_by_attr("modalias", "zel2120", c.kind == Kind::None ? "/missing" : cls.c_str(), out,
                                   sizeof out);
    auto logs = texts(platform::log_capture_stop());
    EXPECT_EQ(r, c.found ? 1 : 0);
    if (c.found) {
        EXPECT_STREQ(out, (cls + "/" + c.entry + "/").c_str());
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0], "'modalias'='" + c.modalias + "' found on  path '" + cls + "/" + c.entry + "/'");
    } else if (c.log) {
        std::string expected = c.log;
        size_t at = expected.find("%s");
        if (at != std::string::npos) expected.replace(at, 2, cls + "/" + c.entry + "/modalias");
        EXPECT_EQ(logs, std::vector<std::string>{expected});
    } else {
        // gtest evaluates the streamed part only on failure, so logs[0] is not touched when the
        // list is empty.
        EXPECT_TRUE(logs.empty()) << logs[0];
    }
}

// The "past31" attribute is 25 + 7 = 32 characters long, with the value ending on the last one. It
// must not match: of the first 31 characters only "zel212" is left at the end. "substring" shows
// that the value may stand in the middle of a shorter text.
INSTANTIATE_TEST_SUITE_P(
    Entries, Lookup,
    testing::Values(LookupCase{"folder", Kind::Folder, "fp0", "zel2120", true, nullptr},
                    LookupCase{"link", Kind::Link, "fp1", "zel2120\n", true, nullptr},
                    LookupCase{"substring", Kind::Folder, "fp2", "spi:vendor-zel2120-rev3", true, nullptr},
                    LookupCase{"past31", Kind::Folder, "fp3", std::string(25, 'a') + "zel2120", false, nullptr},
                    LookupCase{"other", Kind::Folder, "fp4", "zel2121", false, nullptr},
                    LookupCase{"file", Kind::File, "fp5", "", false, nullptr},
                    LookupCase{"dot", Kind::Folder, ".fp6", "zel2120", false, nullptr},
                    LookupCase{"noattr", Kind::Folder, "fp7", "", false, "Unable to open '%s'"},
                    LookupCase{"noclass", Kind::None, "x", "", false, "Unable to open '/missing'"}),
    [](const testing::TestParamInfo<LookupCase>& i) { return std::string(i.param.name); });

TEST_F(IrqFixture, LookupSkipsPathsThatDoNotFit) {
    // A class folder so deep that "<class>/<entry>/modalias" passes 4096 bytes
    // for a long entry name and fits for a short one.
    std::string cls = "/c";
    // The tree is built through folder descriptors, each call naming one part, so path length
    // limits do not get in the way of the test's own calls.
    int fd = open(m_root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(mkdirat(fd, "c", 0755), 0);
    int cur = openat(fd, "c", O_RDONLY | O_DIRECTORY);
    close(fd);
    const std::string part(100, 'd');
    // Each round adds 101 characters to the 2 of "/c"; after 38 rounds the length is 3840 and
    // another part would pass the bound. The long entry then needs 3840 + 250 + 10 = 4100 bytes,
    // while "/fp/modalias" ends at 3852.
    while (cls.size() + part.size() + 1 < 3880) {
        ASSERT_EQ(mkdirat(cur, part.c_str(), 0755), 0);
        int next = openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY);
        close(cur);
        cur = next;
        cls += "/" + part;
    }
    auto add_entry = [&](const std::string& e) {
        ASSERT_EQ(mkdirat(cur, e.c_str(), 0755), 0);
        int dir = openat(cur, e.c_str(), O_RDONLY | O_DIRECTORY);
        int f = openat(dir, "modalias", O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(write(f, "zel2120", 7), 7);
        close(f);
        close(dir);
    };
    const std::string long_name(250, 'n');
    ASSERT_GT(cls.size() + long_name.size() + 10, 4096u);
    add_entry(long_name);
    char out[4096];
    platform::log_capture_start();
    EXPECT_EQ(zel_sysfs_path_by_attr("modalias", "zel2120", cls.c_str(), out, sizeof out), 0);
    auto logs = texts(platform::log_capture_stop());
    EXPECT_EQ(logs, std::vector<std::string>{"Entry name truncated '" + long_name + "'"});

    // The long entry is still there, so finding "fp" shows that a skipped entry does not end the
    // search. The log is not checked, as the folder order decides whether the long one is met
    // first.
    add_entry("fp");
    close(cur);
    EXPECT_EQ(zel_sysfs_path_by_attr("modalias", "zel2120", cls.c_str(), out, sizeof out), 1);
    EXPECT_EQ(std::string(out), cls + "/fp/");

    // A small out buffer makes every entry too long.
    char small[16];
    EXPECT_EQ(zel_sysfs_path_by_attr("modalias", "zel2120", cls.c_str(), small, sizeof small), 0);
}

TEST_F(IrqFixture, LookupInAFolderOfEveryKindFindsTheOneMatch) {
    const std::string cls = m_root + platform::kSysfsFingerprintClass;
    platform::sysfs_add_fingerprint_device("other", "zel9999", false);
    platform::sysfs_add_fingerprint_device("sensor", "zel2120", true);
    mkdir((cls + "/.hidden").c_str(), 0755);
    std::ofstream(cls + "/.hidden/modalias") << "zel2120";
    std::ofstream(cls + "/plain") << "zel2120";
    mkdir((cls + "/empty").c_str(), 0755);
    char out[4096];
    EXPECT_EQ(zel_sysfs_path_by_attr("modalias", "zel2120", "/sys/class/fingerprint", out, sizeof out), 1);
    EXPECT_STREQ(out, "/sys/class/fingerprint/sensor/");
    mkdir((m_root + "/onlyfiles").c_str(), 0755);
    std::ofstream(m_root + "/onlyfiles/a") << "zel2120";
    std::ofstream(m_root + "/onlyfiles/b") << "zel2120";
    EXPECT_EQ(zel_sysfs_path_by_attr("modalias", "zel2120", "/onlyfiles", out, sizeof out), 0);
}

// ---- waiter

class Waiter : public IrqFixture {
protected:
    // The device comes before zel_irq_init, which looks it up and returns null without it.
    void SetUp() override {
        IrqFixture::SetUp();
        m_line = platform::sysfs_add_fingerprint_device("fingerprint", "zel2120", true);
        m_irq = zel_irq_init();
        ASSERT_NE(m_irq, nullptr);
    }
    void TearDown() override {
        // Released before the base class resets the fakes and removes the folder. Null is accepted
        // too, so this also works when init failed.
        zel_irq_release(m_irq);
        IrqFixture::TearDown();
    }
    int polls() const {
        int n = 0;
        for (const auto& c : m_line->calls()) n += c.call == DevCall::Poll;
        return n;
    }
    std::shared_ptr<platform::IrqLine> m_line;
    zel_irq_t* m_irq = nullptr;
};

TEST_F(IrqFixture, InitWithoutTheSensorFails) {
    platform::sysfs_add_fingerprint_device("fp0", "zel3000");
    platform::log_capture_start();
    EXPECT_EQ(zel_irq_init(), nullptr);
    auto logs = texts(platform::log_capture_stop());
    EXPECT_TRUE(has(logs, "zel_irq_init Error didn't find phys path device"));
    zel_irq_release(nullptr);
}

// The wait reads the level first and polls only when it does not fit, so a level that is already
// there wins over the cancel. A result of 0 therefore does not mean that no cancel is pending.
TEST_F(Waiter, ThePresentLevelReturnsAtOnceEvenWhileACancelIsPending) {
    ASSERT_EQ(zel_irq_set_cancel(m_irq), 0);
    EXPECT_EQ(zel_irq_wait(m_irq, 0), 0);
    EXPECT_EQ(polls(), 0);
    m_line->set_level(1);
    EXPECT_EQ(zel_irq_wait(m_irq, 1), 0);
    EXPECT_EQ(polls(), 0);
    EXPECT_EQ(m_line->open_files(), 0);
}

TEST_F(Waiter, AWaitBetweenSetAndClearReturnsCancelledAtOnce) {
    ASSERT_EQ(zel_irq_set_cancel(m_irq), 0);
    platform::log_capture_start();
    EXPECT_EQ(zel_irq_wait(m_irq, 1), -7);
    EXPECT_EQ(zel_irq_wait(m_irq, 1), -7);  // the byte stays in the pipe
    auto logs = texts(platform::log_capture_stop());
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].rfind("zel_irq_wait {{", 0), 0u) << logs[0];
    // The log prints each poll entry as descriptor, wanted events and returned events. The line
    // asked for 10 (POLLPRI 2 + POLLERR 8) and got nothing; the pipe asked for 1 (POLLIN) and got
    // it. The line's descriptor is not known here, so the match starts after it.
    EXPECT_NE(logs[0].find(",10,0},{" + std::to_string(m_irq->cancel_read) + ",1,1}}"), std::string::npos) << logs[0];
    EXPECT_EQ(zel_irq_clear_cancel(m_irq), 0);
    // Nothing left to clear: the clear returns instead of blocking.
    EXPECT_EQ(zel_irq_clear_cancel(m_irq), 0);
    m_line->set_level(1);
    EXPECT_EQ(zel_irq_wait(m_irq, 1), 0);
}

TEST_F(Waiter, ACancelFromAnotherThreadEndsABlockedWait) {
    auto waiting = std::async(std::launch::async, [&] { return zel_irq_wait(m_irq, 1); });
    EXPECT_EQ(waiting.wait_for(30ms), std::future_status::timeout);
    ASSERT_EQ(zel_irq_set_cancel(m_irq), 0);
    EXPECT_EQ(waiting.get(), -7);
    EXPECT_EQ(zel_irq_clear_cancel(m_irq), 0);
    EXPECT_EQ(m_line->open_files(), 0);
}

TEST_F(Waiter, AFingerWakesTheWaitWithTheNewLevel) {
    auto down = std::async(std::launch::async, [&] { return zel_irq_wait(m_irq, 1); });
    EXPECT_EQ(down.wait_for(30ms), std::future_status::timeout);
    m_line->notify();  // a change without the level: the wait reopens and goes on
    EXPECT_EQ(down.wait_for(30ms), std::future_status::timeout);
    platform::virtual_finger().down();
    EXPECT_EQ(down.get(), 0);
    // The finger may leave before or after this wait starts; the result is 0 both ways, because
    // the level is read first.
    auto up = std::async(std::launch::async, [&] { return zel_irq_wait(m_irq, 0); });
    platform::virtual_finger().up();
    EXPECT_EQ(up.get(), 0);
    EXPECT_EQ(zel_irq_status(m_irq), 0);
    int opens = 0;
    for (const auto& c : m_line->calls()) opens += c.call == DevCall::Open;
    EXPECT_GE(opens, 3);
    EXPECT_EQ(m_line->open_files(), 0);
}

// Even rounds end by a finger, odd ones by a cancel, from a thread that races the start of the
// wait. Neither may be lost when it comes first: the level stays readable and the byte stays in
// the pipe.
TEST_F(Waiter, ManyRoundsOfFingerAndCancelFromOtherThreads) {
    constexpr int kRounds = 40;
    std::atomic<int> wrong{0};
    for (int r = 0; r < kRounds; ++r) {
        const bool cancel = r % 2;
        auto waiting = std::async(std::launch::async, [&] { return zel_irq_wait(m_irq, 1); });
        std::thread actor([&] {
            if (cancel) {
                zel_irq_set_cancel(m_irq);
            } else {
                platform::virtual_finger().down();
            }
        });
        actor.join();
        int result = waiting.get();
        if (result != (cancel ? -7 : 0)) ++wrong;
        // Both are put back before the next round: a byte left in the pipe could give the next
        // finger round -7, and a finger left down would end a cancel round with 0.
        if (cancel) zel_irq_clear_cancel(m_irq);
        platform::virtual_finger().up();
    }
    EXPECT_EQ(wrong.load(), 0);
}

struct WaitFailure {
    const char* name;
    DevCall call;
    int err;
    // Calls of that kind that still succeed before the fault: 0 hits the first, 1 the second.
    int after;
    std::vector<std::string> logs;
};

class WaitFailures : public Waiter, public testing::WithParamInterface<WaitFailure> {};

TEST_P(WaitFailures, AreReportedAsIoErrors) {
    const WaitFailure& f = GetParam();
    m_line->fail(f.call, f.err, f.after);
    std::thread changer;
    // The change comes once the wait has the line open (a change before the
    // open is not one the wait can see), however late the wait starts.
    if (f.after > 0) changer = std::thread([&] {
        while (m_line->open_files() == 0) std::this_thread::sleep_for(1ms);
        m_line->notify();
    });
    platform::log_capture_start();
    EXPECT_EQ(zel_irq_wait(m_irq, 1), -6);
    auto logs = texts(platform::log_capture_stop());
    if (changer.joinable()) changer.join();
    EXPECT_EQ(logs, f.logs);
    EXPECT_EQ(m_line->open_files(), 0);
}

// "reopen" lets the first open pass, so it needs the change from the other thread to bring the
// wait back to openat. "poll" shows that EINTR (4, logged as -4) is not retried but ends the wait
// like the other faults.
INSTANTIATE_TEST_SUITE_P(
    Calls, WaitFailures,
    testing::Values(
        WaitFailure{"open", DevCall::Open, EACCES, 0,
                    {"zel_irq_wait openat failed with error -13", "zel_irq_wait error -6"}},
        WaitFailure{"reopen", DevCall::Open, ENOENT, 1,
                    {"zel_irq_wait openat failed with error -2", "zel_irq_wait error -6"}},
        WaitFailure{"read", DevCall::Read, EIO, 0, {"zel_irq_wait read failed with error -5", "zel_irq_wait error -6"}},
        WaitFailure{"poll", DevCall::Poll, EINTR, 0,
                    {"zel_irq_wait poll failed with error -4", "zel_irq_wait error -6"}}),
    [](const testing::TestParamInfo<WaitFailure>& i) { return std::string(i.param.name); });

// Reading zero bytes sets no errno, so only the closing line is logged, with no line naming a
// failed call.
TEST_F(Waiter, AnEmptyAttributeIsAnError) {
    m_line->set_text("");
    platform::log_capture_start();
    EXPECT_EQ(zel_irq_wait(m_irq, 1), -6);
    EXPECT_EQ(texts(platform::log_capture_stop()), std::vector<std::string>{"zel_irq_wait error -6"});
}

struct StatusCase {
    std::string text;
    int result;
    const char* log;
};

class Status : public Waiter, public testing::WithParamInterface<StatusCase> {};

TEST_P(Status, ReadsOneDigit) {
    m_line->set_text(GetParam().text);
    platform::log_capture_start();
    EXPECT_EQ(zel_irq_status(m_irq), GetParam().result);
    auto logs = texts(platform::log_capture_stop());
    if (GetParam().log) {
        EXPECT_EQ(logs, std::vector<std::string>{GetParam().log});
    } else {
        EXPECT_TRUE(logs.empty());
    }
    EXPECT_EQ(m_line->open_files(), 0);
}

// "9" shows that a digit other than the two levels passes, and that the newline is optional. "x"
// is logged by its character code, 120.
INSTANTIATE_TEST_SUITE_P(Texts, Status,
                         testing::Values(StatusCase{"0\n", 0, nullptr}, StatusCase{"1\n", 1, nullptr},
                                         StatusCase{"9", 9, nullptr},
                                         StatusCase{"x\n", -6, "zel_irq_status got a strange value from irq node: 120"},
                                         StatusCase{"", -6, "zel_irq_status no bytes available to read from irq node"}));

// Both faults are planted at once: the first status call fails at the open and never reaches the
// read, the second opens and then meets the read fault.
TEST_F(Waiter, StatusFailuresUseTheSystemsText) {
    m_line->fail(DevCall::Open, EACCES);
    m_line->fail(DevCall::Read, EIO);
    platform::log_capture_start();
    EXPECT_EQ(zel_irq_status(m_irq), -6);
    EXPECT_EQ(zel_irq_status(m_irq), -6);
    auto logs = texts(platform::log_capture_stop());
    EXPECT_EQ(logs, (std::vector<std::string>{"zel_irq_status openat failed with error Permission denied",
                                               "zel_irq_status read failed with error Input/output error"}));
    EXPECT_EQ(m_line->open_files(), 0);
}

TEST_F(Waiter, ASetIntoAFullPipeFailsInsteadOfBlocking) {
    // A small pipe fills after a page of sets that were never cleared.
    ASSERT_GT(fcntl(m_irq->cancel_write, F_SETPIPE_SZ, 4096), 0);
    // The kernel may round the size up, so the real capacity is read back. At one byte per set and
    // 4096 bytes of room, sets 1 to 4096 return 0 and set 4097 returns -6.
    const int room = fcntl(m_irq->cancel_write, F_GETPIPE_SZ);
    auto filling = std::async(std::launch::async, [&] {
        for (int i = 0; i < room; ++i) {
            if (zel_irq_set_cancel(m_irq) != 0) return -1;
        }
        return zel_irq_set_cancel(m_irq);
    });
    // a set that blocked on the full pipe would never return (the test's
    // time-out)
    EXPECT_EQ(filling.get(), -6);
    EXPECT_EQ(zel_irq_wait(m_irq, 1), -7);  // the cancel is still pending
}

TEST_F(Waiter, AFailedSetIsReportedAndTheClearAfterItReturns) {
    close(m_irq->cancel_write);
    // Set to -1 so that a later close cannot hit a number that belongs to another file by then.
    m_irq->cancel_write = -1;
    platform::log_capture_start();
    EXPECT_EQ(zel_irq_set_cancel(m_irq), -6);
    // With the write end gone the read sees end of file, which counts as nothing left to clear; a
    // closed read end, further down, is an error.
    EXPECT_EQ(zel_irq_clear_cancel(m_irq), 0);
    auto logs = texts(platform::log_capture_stop());
    EXPECT_EQ(logs, (std::vector<std::string>{"zel_irq_set_cancel write failed " + std::to_string(EBADF)}));
    close(m_irq->cancel_read);
    m_irq->cancel_read = -1;
    platform::log_capture_start();
    EXPECT_EQ(zel_irq_clear_cancel(m_irq), -6);
    logs = texts(platform::log_capture_stop());
    EXPECT_EQ(logs, (std::vector<std::string>{"zel_irq_clear_cancel read failed " + std::to_string(EBADF)}));
}

}  // namespace
