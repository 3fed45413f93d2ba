/*
 * Checks the first stack's checkin calls and node_write against real files under a private root:
 * the exact bytes, the file each result goes to, the move of pending lines, the size limit, the
 * modes and the failures. Stamps come from the fake clock, so a test sets or advances it before a
 * call and builds the expected line from the same time. Those lines come from helpers that repeat
 * the production formats, and some tests also compare with literal text, which catches a mistake
 * made in both places.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <pthread.h>

#include <string>
#include <thread>
#include <vector>

#include "checkin_fixture.h"
#include "fps_checkin.h"
#include "platform/log_capture.h"
#include "platform/path_root.h"

namespace {

using namespace checkin_test;
using namespace std::chrono_literals;

constexpr const char* kData = FPS_CHECKIN_DATA_FILE;
constexpr const char* kTemp = FPS_CHECKIN_TEMP_FILE;

// Expected lines, printed with the formats of the line definitions.
std::string enroll_line(long sec, long ms, const checkin_enroll_info_t& e) {
    // The same size as kLineSize, so the buffer holds as much as the one in the code under test.
    char buf[200];
    snprintf(buf, sizeof buf, "FPS_ENROLL=%s:%ld%.3ld,%s:%u,%s:%u,%s:%u,%s:%u,%s:%u,%s:%u,%s:%u\n", "timestamp", sec,
             ms, "f_id", e.f_id, "result", unsigned{e.result}, "immobile", unsigned{e.immobile}, "bad_img",
             unsigned{e.bad_img}, "cap_time", e.cap_time, "enr_time", unsigned{e.enr_time}, "vendor", 1u);
    return buf;
}

std::string unlock_line(long sec, long ms, const checkin_unlock_info_t& u) {
    char buf[200];
    // Built in two steps like the line under test, with vendor 1 or 11 depending on the flag.
    int n = snprintf(buf, sizeof buf, "FPS_UNLOCK=%s:%ld%.3ld,%s:%u,%s:%u,%s:%u,%s:%u,%s:%u", "timestamp", sec, ms,
                     "result", u.result, "cap_time", u.cap_time, "mt_time", unsigned{u.mt_time}, "quality",
                     u.quality, "vendor", u.vendor_flag * 10u + 1u);
    snprintf(buf + n, sizeof buf - n, ",%s:%d\n", "rj_cnt", int{u.rj_cnt});
    return buf;
}

// The fields are result, reject count, capture time, match time, quality and vendor flag. Result 0
// sends the line to the temp file, and the 2 of match() sends it to the data file.
checkin_unlock_info_t reject(uint8_t rj) { return {0, rj, 30, 200, 41033, 0}; }
checkin_unlock_info_t match() { return {2, 0, 35, 260, 78045, 0}; }
// Takes the struct by value so that tests can pass a temporary, where the call itself wants a
// pointer.
int write_unlock(checkin_unlock_info_t u) { return checkin_unlock_data(&u); }

// The line must end in a line end, which is removed first: the mover puts the reason before it,
// not after.
std::string with_reason(std::string line) {
    line.pop_back();
    return line + ",reason:1900\n";
}

void make_big_data_file(off_t size) {
    make_data_folder();
    write_file(kData, "FPS_ENROLL=old\n");
    // truncate extends the short file with zero bytes up to size. The content does not matter,
    // because the limit test looks only at the file size.
    ASSERT_EQ(truncate(platform::rooted_path(kData).c_str(), size), 0);
}

class ZelCheckin : public CheckinFixture {};

TEST_F(ZelCheckin, LinesAreWrittenByteForByte) {
    m_clock->set_wall(kBaseSeconds, 5000000);  // 5 ms after a whole second
    checkin_enroll_info_t e{17, 2, 350, 12, 3, 1};
    ASSERT_EQ(checkin_enroll_data(&e), 0);
    EXPECT_EQ(read_file(kData).value(),
              "FPS_ENROLL=timestamp:1767225600005,f_id:17,result:2,immobile:3,bad_img:1,cap_time:350,enr_time:12,"
              "vendor:1\n");

    // 999900000 ns are 999.9 ms; the stamp cuts them to 999 instead of rounding up into the next
    // second.
    m_clock->set_wall(kBaseSeconds + 1, 999900000);
    checkin_unlock_info_t accepted{2, 0, 35, 260, 78045, 1};
    ASSERT_EQ(checkin_unlock_data(&accepted), 0);
    m_clock->set_wall(kBaseSeconds + 3);
    checkin_unlock_info_t rejected{0, 4, 30, 200, 41033, 0};
    ASSERT_EQ(checkin_unlock_data(&rejected), 0);

    // Two lines, not three: the reject went to the temp file.
    auto data = lines_of(kData);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0], enroll_line(kBaseSeconds, 5, e));
    EXPECT_EQ(data[1], "FPS_UNLOCK=timestamp:1767225601999,result:2,cap_time:35,mt_time:260,quality:78045,vendor:11,"
                       "rj_cnt:0\n");
    EXPECT_EQ(data[1], unlock_line(kBaseSeconds + 1, 999, accepted));
    EXPECT_EQ(read_file(kTemp).value(), unlock_line(kBaseSeconds + 3, 0, rejected));
    EXPECT_EQ(read_file(kTemp).value(),
              "FPS_UNLOCK=timestamp:1767225603000,result:0,cap_time:30,mt_time:200,quality:41033,vendor:1,rj_cnt:4\n");
}

TEST_F(ZelCheckin, AnyNonZeroResultGoesToTheDataFile) {
    // Result 1 is neither a reject nor the usual match value. This stack tests for zero, while the
    // second stack tests for 2 and would treat the same result as a reject.
    checkin_unlock_info_t odd{1, 0, 1, 1, 1, 0};
    ASSERT_EQ(checkin_unlock_data(&odd), 0);
    EXPECT_EQ(lines_of(kData).size(), 1u);
    EXPECT_FALSE(exists(kTemp));
}

TEST_F(ZelCheckin, VersionFilesHoldTheTextAloneAndAreRewritten) {
    make_data_folder();
    // Longer than the new text, so a rewrite without O_TRUNC would leave the old tail behind.
    write_file(FPS_CHECKIN_IC_VER_FILE, "a much longer old version text\n");
    EXPECT_EQ(checkin_lib_version(), 0);
    EXPECT_EQ(read_file(FPS_CHECKIN_TA_VER_FILE).value(), "sw28.2");
    EXPECT_EQ(read_file(FPS_CHECKIN_TAC_VER_FILE).value(), "sw28.2");
    EXPECT_EQ(read_file(FPS_CHECKIN_IC_VER_FILE).value(), "zel2160");
    EXPECT_EQ(read_file(FPS_CHECKIN_EVENT_VER_FILE).value(), "1.2");
}

TEST_F(ZelCheckin, ADataFileAboveTenMebibytesIsStartedAfresh) {
    // One byte above the limit. The match empties only the file it opens, so the two pending lines
    // survive in the temp file.
    make_big_data_file(10485761);
    write_file(kTemp, reject_line(1, 1) + reject_line(2, 2));
    ASSERT_EQ(write_unlock(match()), 0);
    EXPECT_EQ(read_file(kData).value(), unlock_line(kBaseSeconds, 0, match()));
    EXPECT_EQ(lines_of(kTemp).size(), 2u);

    // While the data file is big, even a reject truncates the temp file
    // (the size test looks at the data file whatever file is written).
    make_big_data_file(10485761);
    ASSERT_EQ(write_unlock(reject(3)), 0);
    EXPECT_EQ(read_file(kTemp).value(), unlock_line(kBaseSeconds, 0, reject(3)));

    // At exactly the limit the line is appended.
    make_big_data_file(10485760);
    ASSERT_EQ(write_unlock(match()), 0);
    EXPECT_EQ(read_file(kData).value().size(), 10485760u + unlock_line(kBaseSeconds, 0, match()).size());
}

TEST_F(ZelCheckin, ThreeRejectsThenAMatchTwelveSecondsLater) {
    std::string pending[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(write_unlock(reject(static_cast<uint8_t>(i))), 0);
        pending[i] = unlock_line(kBaseSeconds + i, 0, reject(static_cast<uint8_t>(i)));
        m_clock->advance(1s);
    }
    // The loop has already advanced the clock by 3 s, so it now stands 14 s after the start. The
    // rejects are 14, 13 and 12 s old, all past the 10 s mark, and each one gets the reason.
    m_clock->advance(11s);  // 12 s after the last reject
    // A match moves the pending lines first, then writes its own line.
    EXPECT_EQ(checkin_temp_data(), 3);
    ASSERT_EQ(write_unlock(match()), 0);
    auto data = lines_of(kData);
    ASSERT_EQ(data.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(data[i], with_reason(pending[i]));
    EXPECT_EQ(data[3], unlock_line(kBaseSeconds + 14, 0, match()));
    EXPECT_FALSE(exists(kTemp));
    // A move that stored lines sets this mode, although the file was created with 0660.
    EXPECT_EQ(mode_of(kData), 0644u);
}

TEST_F(ZelCheckin, ABurstOfTwentyFiveMovesTwentyAndDropsTheRest) {
    make_data_folder();
    const long long now = kBaseSeconds * 1000LL;
    std::string temp;
    // The stamps lie 1000 down to 976 ms back, so no line is old enough for a reason and the moved
    // lines must equal the written ones. The mover stops reading after twenty lines and then
    // deletes the temp file as a whole.
    for (int i = 0; i < 25; ++i) temp += reject_line(now - 1000 + i, i);
    write_file(kTemp, temp);
    EXPECT_EQ(checkin_temp_data(), 20);
    auto data = lines_of(kData);
    ASSERT_EQ(data.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(data[i], reject_line(now - 1000 + i, i));
    EXPECT_FALSE(exists(kTemp));
}

TEST_F(ZelCheckin, TakenLinesAgeMarksAndCutLines) {
    make_data_folder();
    const long long now = kBaseSeconds * 1000LL;
    // The two sides of the age test: 10000 ms is not yet marked, 10001 ms is.
    const std::string at_limit = reject_line(now - 10000, 1);
    const std::string past_limit = reject_line(now - 10001, 2);
    // 375 characters with the line end, so it is read in two pieces. The first 299 hold the stamp
    // and are taken; the remaining 76 have none and are skipped.
    const std::string long_line = "FPS_UNLOCK=timestamp:" + std::to_string(now - 20000) + ",result:0," +
                                  std::string(330, 'q') + "\n";
    std::string unterminated = reject_line(now - 60000, 3);
    unterminated.pop_back();
    write_file(kTemp, at_limit + "hello\n" + past_limit + "FPS_UNLOCK=timestamp:5,cap_time:1\n" + long_line +
                          unterminated);
    platform::log_capture_start();
    // Four lines count. "hello" has no stamp, and the line with "timestamp:5" lacks the ",result:"
    // that must follow it, so both are left out.
    EXPECT_EQ(checkin_temp_data(), 4);
    auto logs = platform::log_capture_stop();
    auto data = lines_of(kData);
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(data[0], at_limit);
    EXPECT_EQ(data[1], with_reason(past_limit));
    EXPECT_EQ(data[2], long_line.substr(0, 299) + ",reason:1900\n");  // lines are read 299 characters at a time
    EXPECT_EQ(data[3], unterminated + ",reason:1900\n");            // keeps its last character
    std::vector<std::string> texts;
    for (const auto& l : logs) {
        EXPECT_EQ(l.tag, "[fps_checkin_data]");
        texts.push_back(l.text);
    }
    ASSERT_FALSE(texts.empty());
    // The size is logged before the data file is created, and a missing file counts as 0.
    EXPECT_EQ(texts[0], "checkin file size = 0");
    EXPECT_EQ(texts[1], "parse timestamp:" + std::to_string(now - 10000) + ", interval:10000");
}

// Taken lines that come without a line end (the last line of a temp file
// whose write failed half way, the first 299 characters of a longer line) end
// in one in the data file, old or recent, so the next line stays its own.
struct UnterminatedCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    long long age_ms;
    bool long_line;
    const char* ending;
};

class ZelCheckinUnterminated : public CheckinFixture, public testing::WithParamInterface<UnterminatedCase> {};

TEST_P(ZelCheckinUnterminated, TakenLinesEndInALineEnd) {
    const UnterminatedCase c = GetParam();
    make_data_folder();
    const long long now = kBaseSeconds * 1000LL;
    std::string line = reject_line(now - c.age_ms, 3);
    line.pop_back();
    std::string taken = line;
    if (c.long_line) {
        line += "," + std::string(400, 'q') + "\n";
        // Only the first 299 characters arrive in the data file. The rest of the q's carry no
        // stamp, so the move still reports one line.
        taken = line.substr(0, 299);
    }
    write_file(kTemp, line);
    EXPECT_EQ(checkin_temp_data(), 1);
    // A second line shows why the line end matters: without it the match would be glued to the
    // moved line, and the file would hold one line instead of two.
    ASSERT_EQ(write_unlock(match()), 0);
    EXPECT_EQ(lines_of(kData), (std::vector<std::string>{taken + c.ending, unlock_line(kBaseSeconds, 0, match())}));
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ZelCheckinUnterminated,
    testing::Values(UnterminatedCase{"recent", 100, false, "\n"}, UnterminatedCase{"old", 60000, false, ",reason:1900\n"},
                    UnterminatedCase{"recent_long", 100, true, "\n"},
                    UnterminatedCase{"old_long", 60000, true, ",reason:1900\n"}),
    [](const testing::TestParamInfo<UnterminatedCase>& i) { return std::string(i.param.name); });

TEST_F(ZelCheckin, AMoveIntoABigDataFileEmptiesItFirst) {
    make_big_data_file(10485761);
    write_file(kTemp, reject_line(kBaseSeconds * 1000LL, 0));
    // The move opens the data file with the same size test as a write, so the old content is gone
    // before the pending line goes in.
    EXPECT_EQ(checkin_temp_data(), 1);
    EXPECT_EQ(read_file(kData).value(), reject_line(kBaseSeconds * 1000LL, 0));
}

TEST_F(ZelCheckin, FailuresAreReportedAndLogged) {
    make_data_folder();
    platform::log_capture_start();
    EXPECT_EQ(checkin_temp_data(), 0);  // no temp file
    EXPECT_EQ(checkin_unlock_data(nullptr), -EINVAL);
    EXPECT_EQ(checkin_enroll_data(nullptr), -EINVAL);
    auto logs = platform::log_capture_stop();
    // The first stack opens the data file before the temp file, so the size is logged first and
    // the missing temp file second. The two null calls return before they log anything. That move
    // also left an empty data file, which has to go before the link can take its place.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[1].text, "open temp file failed");

    // Links are never followed: the data path as a link is refused.
    unlink(platform::rooted_path(kData).c_str());
    write_file("/data/victim", "keep");
    ASSERT_EQ(symlink(platform::rooted_path("/data/victim").c_str(), platform::rooted_path(kData).c_str()), 0);
    write_file(kTemp, reject_line(1, 1));
    platform::log_capture_start();
    // The exclusive create reports that the name exists, and the second open then meets the link
    // and fails with ELOOP, which is 40 on Linux.
    EXPECT_EQ(write_unlock(match()), -ELOOP);
    EXPECT_EQ(checkin_temp_data(), 0);
    logs = platform::log_capture_stop();
    ASSERT_GE(logs.size(), 2u);
    EXPECT_EQ(logs[0].text, "[node_write] checkin open failed /data/vendor/.fps/fps_checkin_data: -40");
    EXPECT_EQ(logs.back().text, "open checkin file failed");
    EXPECT_EQ(read_file("/data/victim").value(), "keep");
    // The data file could not be opened, so the pending lines stay for a later move.
    EXPECT_TRUE(exists(kTemp));

    // No folder to make the checkin folder in.
    ASSERT_EQ(system(("rm -rf '" + m_root + "/data/vendor'").c_str()), 0);
    // Making the folder fails without a message of its own; the error comes from the open that
    // follows.
    EXPECT_EQ(checkin_lib_version(), -ENOENT);
}

TEST_F(ZelCheckin, AFailedWriteIsReportedWithItsErrno) {
    make_data_folder();
    struct sigaction ignore = {}, old = {};
    // By default this signal ends the process when a write passes the size limit. When it is
    // ignored, the write returns EFBIG instead.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    // The first write stores 10 of the 16 bytes and returns a short count. The loop tries the
    // other 6, and that write fails.
    small.rlim_cur = 10;
    setrlimit(RLIMIT_FSIZE, &small);
    platform::log_capture_start();
    int r = node_write(kData, "0123456789abcdef", O_APPEND);
    auto logs = platform::log_capture_stop();
    // Restored before the checks, because the limit holds for the whole process and could also cut
    // test output that goes to a file.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(r, -EFBIG);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].text, "[node_write] checkin write failed: " + std::to_string(EFBIG));
    EXPECT_EQ(read_file(kData).value(), "0123456789");  // the short write went on until the failure
}

// Does nothing, but has to exist: an ignored signal would not interrupt the blocked open.
void on_signal(int) {}

// How many signals interrupt one open, and the pause between them.
struct SignalCase {
    int signals;
    int pause_ms;
};

class ZelCheckinSignals : public CheckinFixture, public testing::WithParamInterface<SignalCase> {};

TEST_P(ZelCheckinSignals, AnOpenInterruptedBySignalsIsRetried) {
    // A FIFO blocks the open until a reader comes; signals arrive meanwhile.
    make_data_folder();
    ASSERT_EQ(mkfifo(platform::rooted_path(kTemp).c_str(), 0660), 0);
    struct sigaction act = {}, old = {};
    act.sa_handler = on_signal;  // no SA_RESTART: the open fails with EINTR
    sigaction(SIGUSR1, &act, &old);
    // Taken outside the reader thread, so the signals go to the thread that is blocked in the
    // open.
    const pthread_t writer = pthread_self();
    const SignalCase c = GetParam();
    std::string got;
    std::thread reader([&] {
        for (int i = 0; i < c.signals; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
            pthread_kill(writer, SIGUSR1);
        }
        // Waits for the writer at most 5 s: a failed open ends the test
        // instead of leaving this reader blocked.
        int fd = open(platform::rooted_path(kTemp).c_str(), O_RDONLY | O_NONBLOCK);
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 5000);
        // The open had to be non-blocking so that it returns without a writer. The reads below
        // should block, so that they end when the writer closes the FIFO and not when it is empty
        // for a moment.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        char buf[64];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
        close(fd);
    });
    EXPECT_EQ(node_write(kTemp, "line\n", O_APPEND), 0);
    // The join comes before the old handler returns, since a late SIGUSR1 would otherwise meet the
    // default action and end the process. It also makes the text in got complete before it is
    // compared.
    reader.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(got, "line\n");
}

// Forty signals are more than the 16 rounds that open_checkin_file allows for files vanishing
// between its two opens, so an interrupted open must not use up one of them.
INSTANTIATE_TEST_SUITE_P(Counts, ZelCheckinSignals, testing::Values(SignalCase{3, 20}, SignalCase{40, 2}));

TEST_F(ZelCheckin, AnEmptyTextMakesTheFileAndWritesNothing) {
    // The file is created by the open; the write loop is never entered for a length of 0.
    EXPECT_EQ(node_write(kData, "", O_APPEND), 0);
    EXPECT_EQ(read_file(kData).value(), "");
}

class ZelCheckinModes : public CheckinFixture, public testing::WithParamInterface<mode_t> {};

TEST_P(ZelCheckinModes, ModesAreSetExplicitlyAndTheUmaskIsLeftAlone) {
    // A umask of 022 would turn 0660 into 0640 and 0770 into 0750 if the modes were not set again
    // after creation.
    umask(GetParam());
    ASSERT_EQ(write_unlock(reject(0)), 0);
    EXPECT_EQ(mode_of(FPS_CHECKIN_DIR), 0770u);
    EXPECT_EQ(mode_of(kTemp), 0660u);
    ASSERT_EQ(checkin_lib_version(), 0);
    EXPECT_EQ(mode_of(FPS_CHECKIN_IC_VER_FILE), 0660u);
    const checkin_enroll_info_t e{1, 0, 2, 3, 4, 5};
    ASSERT_EQ(checkin_enroll_data(&e), 0);
    EXPECT_EQ(mode_of(kData), 0660u);
    // The enroll call created the data file with 0660; moving the one pending reject changes it to
    // 0644.
    EXPECT_EQ(checkin_temp_data(), 1);
    EXPECT_EQ(mode_of(kData), 0644u);
    ASSERT_EQ(write_unlock(match()), 0);
    EXPECT_EQ(mode_of(kData), 0644u);  // an existing file keeps its mode
    // umask can be read only by setting it, so this call changes it to 0; TearDown puts the saved
    // value back.
    EXPECT_EQ(umask(0), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Umasks, ZelCheckinModes, testing::Values(mode_t{022}, mode_t{0}));

}  // namespace
