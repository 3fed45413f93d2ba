/*
 * Checks the check-in writer through its C entry points, on a clock that the tests move by hand.
 * Rejects wait in a temp file, while matches and enrolments go straight to the data file.
 * checkin_append_false_touch() moves the waiting lines across: with 0 whatever the stamps say,
 * with 1 only once five seconds have passed since the stamp left by a reject whose count reached
 * five. Those stamps are globals shared by the calls, so the order of writes and clock steps
 * decides each outcome.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "checkin_fixture.h"
#include "fps_checkin_zor.h"
#include "platform/log_capture.h"
#include "platform/path_root.h"

namespace {

using namespace checkin_test;
using namespace std::chrono_literals;

constexpr const char* kData = FPS_CHECKIN_DATA_FILE;
constexpr const char* kTemp = FPS_CHECKIN_TEMP_FILE;

// Builds the expected line independently of the writer. Seconds and milliseconds are printed side
// by side, with the milliseconds padded to three digits, so 1767225600 and 5 give 1767225600005;
// ms must therefore stay within 0 to 999.
std::string unlock_line(long sec, long ms, const checkin_zor_unlock_info_t& u) {
    char buf[200];
    snprintf(buf, sizeof buf, "FPS_UNLOCK=%s:%ld%.3ld,%s:%u,%s:%u,%s:%u,%s:%u,%s:%d,%s:%d,%s:%d,%s:%d\n", "timestamp",
             sec, ms, "result", u.result, "cap_time", u.cap_time, "mt_time", unsigned{u.mt_time}, "quality",
             u.quality, "vendor", 3, "retry_cnt", int{u.retry_cnt}, "press", int{u.press}, "rj_cnt", int{u.rj_cnt});
    return buf;
}

// The second field is rj_cnt and the last two are press and retry_cnt, which is not the order in
// which the line prints them.
checkin_zor_unlock_info_t reject(uint8_t rj) { return {0, rj, 48, 310, 0, 1, 2}; }
checkin_zor_unlock_info_t match() { return {2, 0, 52, 330, 0, 0, 1}; }
// Takes the record by value so that a temporary such as reject(1) has an address to pass on.
int write_unlock(checkin_zor_unlock_info_t u) { return checkin_unlock_data(&u); }

class ZorCheckin : public CheckinFixture {
protected:
    void SetUp() override {
        CheckinFixture::SetUp();
        // The stamps outlive a test, so one left by an earlier test would change which rejects are
        // written or moved in the next.
        last_failed_ts = jitter_last_ts = jitter_current_ts = 0;
    }
    // The integer division drops any part of a millisecond before the conversion, so the result
    // can be compared with the stamps for exact equality.
    double now_ms() const { return static_cast<double>(m_clock->wall_ns() / 1000000); }
};

TEST_F(ZorCheckin, LinesAreWrittenByteForByte) {
    m_clock->set_wall(kBaseSeconds, 5000000);
    // The closing 20 does not appear in the expected line; the 2 and 1 before it are immobile and
    // bad_img, printed ahead of the times.
    checkin_zor_enroll_info_t e{3, 0, 412, 9000, 2, 1, 20};
    ASSERT_EQ(checkin_enroll_data(&e), 0);
    checkin_zor_unlock_info_t m{2, 0, 52, 330, 0, 1, 4};
    ASSERT_EQ(checkin_unlock_data(&m), 0);
    auto data = lines_of(kData);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0],
              "FPS_ENROLL=timestamp:1767225600005,f_id:3,result:0,immobile:2,bad_img:1,cap_time:412,enr_time:9000,"
              "vendor:3\n");
    EXPECT_EQ(data[1], "FPS_UNLOCK=timestamp:1767225600005,result:2,cap_time:52,mt_time:330,quality:0,vendor:3,"
                       "retry_cnt:4,press:1,rj_cnt:0\n");
    EXPECT_EQ(data[1], unlock_line(kBaseSeconds, 5, m));
    EXPECT_EQ(jitter_current_ts, 1767225600005.0);
}

// The gap is measured from the previous reject, written or not. The calls fall at 0, 600, 1800,
// 2799 and 3799 ms, giving gaps of 600, 1200, 999 and 1000, so the first, third and fifth are
// written.
TEST_F(ZorCheckin, RejectsWithinASecondOfTheLastOneAreNotWritten) {
    ASSERT_EQ(write_unlock(reject(1)), 0);
    const std::string first = unlock_line(kBaseSeconds, 0, reject(1));
    m_clock->advance(600ms);
    ASSERT_EQ(write_unlock(reject(2)), 0);
    EXPECT_EQ(jitter_last_ts, now_ms());  // the stamp moves all the same
    m_clock->advance(1200ms);
    ASSERT_EQ(write_unlock(reject(3)), 0);
    EXPECT_EQ(lines_of(kTemp), (std::vector<std::string>{first, unlock_line(kBaseSeconds + 1, 800, reject(3))}));
    m_clock->advance(999ms);
    ASSERT_EQ(write_unlock(reject(4)), 0);
    m_clock->advance(1000ms);
    ASSERT_EQ(write_unlock(reject(5)), 0);  // exactly a second later: written
    EXPECT_EQ(lines_of(kTemp).size(), 3u);
    EXPECT_FALSE(exists(kData));
}

TEST_F(ZorCheckin, ACancelMovesTheLinesOnlyFiveSecondsAfterTheFifthReject) {
    for (uint8_t rj = 1; rj <= 5; ++rj) {
        ASSERT_EQ(write_unlock(reject(rj)), 0);
        // The count in the record sets this stamp, so it has to stay zero through rejects one to
        // four.
        if (rj < 5) {
            EXPECT_EQ(last_failed_ts, 0.0);
        }
        m_clock->advance(1500ms);
    }
    // Undoes the step after the last reject, bringing the clock from 7.5 s back to the 6 s at
    // which the fifth was written.
    m_clock->advance(-1500ms);
    const double fifth = now_ms();
    EXPECT_EQ(last_failed_ts, fifth);
    m_clock->advance(3s);
    platform::log_capture_start();
    EXPECT_EQ(checkin_append_false_touch(1), 0);
    auto logs = platform::log_capture_stop();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].tag, "[fps_checkin_data]");
    EXPECT_NE(logs[0].text.find("] [checkin_append_false_touch] fps_cancel duration from last_failed :3000.0000000000 \n"),
              std::string::npos)
            << logs[0].text;
    // A cancel that comes too early must leave both the lines and the stamp, or the later cancel
    // would have nothing to measure from.
    EXPECT_EQ(lines_of(kTemp).size(), 5u);
    EXPECT_EQ(last_failed_ts, fifth);

    m_clock->advance(3s);
    EXPECT_EQ(checkin_append_false_touch(1), 5);
    EXPECT_EQ(last_failed_ts, 0.0);
    EXPECT_FALSE(exists(kTemp));
    auto data = lines_of(kData);
    ASSERT_EQ(data.size(), 5u);
    // Age is judged line by line during the move: the oldest gains a reason field, while the
    // newest is copied unchanged.
    EXPECT_NE(data[0].find(",rj_cnt:1,reason:1900\n"), std::string::npos);  // 12 s old
    EXPECT_EQ(data[4], unlock_line(kBaseSeconds + 6, 0, reject(5)));       // 6 s old
}

struct CancelGapCase {
    int gap_ms;
    int moved;
};

class ZorCheckinCancelGap : public ZorCheckin, public testing::WithParamInterface<CancelGapCase> {};

TEST_P(ZorCheckinCancelGap, ACancelMovesFromFiveSecondsOn) {
    // A single reject is enough here because its count is already 5; four earlier ones are not
    // needed to set the stamp.
    ASSERT_EQ(write_unlock(reject(5)), 0);
    const double stamp = last_failed_ts;
    m_clock->advance(std::chrono::milliseconds(GetParam().gap_ms));
    EXPECT_EQ(checkin_append_false_touch(1), GetParam().moved);
    EXPECT_EQ(last_failed_ts, GetParam().moved ? 0.0 : stamp);
    EXPECT_EQ(exists(kTemp), GetParam().moved == 0);
}

// The limit is inclusive: 4999 ms moves nothing and 5000 ms moves the one line.
INSTANTIATE_TEST_SUITE_P(Gaps, ZorCheckinCancelGap,
                         testing::Values(CancelGapCase{4999, 0}, CancelGapCase{5000, 1}));

TEST_F(ZorCheckin, AMatchClearsBothStampsAndGoesToTheDataFile) {
    // Counts 5 and 6, two seconds apart, pass the one-second filter and leave both stamps set, so
    // the zeros after the match prove that it cleared them.
    for (uint8_t rj = 5; rj <= 6; ++rj) {
        ASSERT_EQ(write_unlock(reject(rj)), 0);
        m_clock->advance(2s);
    }
    EXPECT_GT(last_failed_ts, 0.0);
    EXPECT_GT(jitter_last_ts, 0.0);
    ASSERT_EQ(write_unlock(match()), 0);
    EXPECT_EQ(last_failed_ts, 0.0);
    EXPECT_EQ(jitter_last_ts, 0.0);
    EXPECT_EQ(lines_of(kData), (std::vector<std::string>{unlock_line(kBaseSeconds + 4, 0, match())}));
    // The workflow then moves the pending lines, whatever the stamps.
    EXPECT_EQ(checkin_append_false_touch(0), 2);
    EXPECT_EQ(lines_of(kData).size(), 3u);
    EXPECT_EQ(mode_of(kData), 0644u);
}

TEST_F(ZorCheckin, VersionFiles) {
    make_data_folder();
    // Old content is put in place first to show that the version file is replaced, not appended
    // to.
    write_file(FPS_CHECKIN_TA_VER_FILE, "old");
    EXPECT_EQ(checkin_lib_version(), 0);
    EXPECT_EQ(read_file(FPS_CHECKIN_TA_VER_FILE).value(), "");
    EXPECT_EQ(read_file(FPS_CHECKIN_TAC_VER_FILE).value(), "");
    EXPECT_EQ(read_file(FPS_CHECKIN_IC_VER_FILE).value(), "OVS_311");
    EXPECT_EQ(read_file(FPS_CHECKIN_EVENT_VER_FILE).value(), "1.2");
}

TEST_F(ZorCheckin, PendingLinesStayWhenTheDataFileCannotBeOpened) {
    make_data_folder();
    write_file(kTemp, reject_line(1, 1));
    // Opening a directory for writing fails, which forces the error path without depending on the
    // user's permissions. mkdir is called directly, so the path has to be rooted here.
    ASSERT_EQ(mkdir(platform::rooted_path(kData).c_str(), 0770), 0);  // a folder where the file belongs
    platform::log_capture_start();
    EXPECT_EQ(checkin_append_false_touch(0), 0);
    auto logs = platform::log_capture_stop();
    ASSERT_FALSE(logs.empty());
    EXPECT_NE(logs.back().text.find("] open checkin file failed \n"), std::string::npos) << logs.back().text;
    // The temp file may be removed only after its lines have reached the data file, so a failed
    // open must leave it whole.
    EXPECT_EQ(lines_of(kTemp), (std::vector<std::string>{reject_line(1, 1)}));
}

TEST_F(ZorCheckin, WithoutATempFileTheDataFileIsNotTouched) {
    make_data_folder();
    platform::log_capture_start();
    EXPECT_EQ(checkin_append_false_touch(0), 0);
    auto logs = platform::log_capture_stop();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].text.find("] open temp file failed \n"), std::string::npos);
    // The temp file has to be opened first; otherwise a call with nothing to move would leave an
    // empty data file behind.
    EXPECT_FALSE(exists(kData));
    EXPECT_EQ(checkin_enroll_data(nullptr), -EINVAL);
    EXPECT_EQ(checkin_unlock_data(nullptr), -EINVAL);
}

class ZorCheckinModes : public ZorCheckin, public testing::WithParamInterface<mode_t> {};

TEST_P(ZorCheckinModes, ModesAreSetExplicitlyAndTheUmaskIsLeftAlone) {
    // With 022 a mode given only at creation would shrink, 0660 to 0640 and 0770 to 0750, so the
    // exact modes below require them to be set separately.
    umask(GetParam());
    ASSERT_EQ(write_unlock(reject(0)), 0);
    EXPECT_EQ(mode_of(FPS_CHECKIN_DIR), 0770u);
    EXPECT_EQ(mode_of(kTemp), 0660u);
    ASSERT_EQ(checkin_lib_version(), 0);
    EXPECT_EQ(mode_of(FPS_CHECKIN_TA_VER_FILE), 0660u);
    EXPECT_EQ(checkin_append_false_touch(0), 1);
    EXPECT_EQ(mode_of(kData), 0644u);
    // umask() can only report the mask by replacing it, so the value returned by this call is the
    // one that was in force.
    EXPECT_EQ(umask(0), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Umasks, ZorCheckinModes, testing::Values(mode_t{022}, mode_t{0}));

TEST_F(ZorCheckin, TheTaskThreadAndACancellerAtOnce) {
    make_data_folder();
    constexpr int kRejects = 150, kMatches = 100;
    std::atomic<bool> done{false};
    std::thread rejecter([&] {
        for (int i = 0; i < kRejects; ++i) {
            // Both writers only move the shared clock forward, so successive rejects are at least
            // 1001 ms apart and clear the one-second filter.
            m_clock->advance(1001ms);
            // Counts run from 0 to 6, so some reach five and give the canceller a stamp to act on.
            write_unlock(reject(static_cast<uint8_t>(i % 7)));
        }
    });
    std::thread matcher([&] {
        for (int i = 0; i < kMatches; ++i) {
            m_clock->advance(1001ms);
            write_unlock(match());
            checkin_append_false_touch(0);
        }
    });
    std::thread canceller([&] {
        while (!done) checkin_append_false_touch(1);
    });
    rejecter.join();
    matcher.join();
    // Set only after both writers have finished, so that cancels compete with them to the end.
    done = true;
    canceller.join();
    // Collects whatever is still waiting, now that no other thread can add to it.
    checkin_append_false_touch(0);

    int matches = 0, rejects = 0;
    for (const auto& l : lines_of(kData)) {
        // A line torn or interleaved by two writers would fail the check of its start or of its
        // final newline.
        ASSERT_EQ(l.rfind("FPS_UNLOCK=timestamp:", 0), 0u) << l;
        ASSERT_EQ(l.back(), '\n');
        if (l.find(",result:2,") != std::string::npos) ++matches; else ++rejects;
    }
    EXPECT_EQ(matches, kMatches);  // matches never wait in the temp file
    EXPECT_LE(rejects, kRejects);
    EXPECT_GT(rejects, 0);
}

}  // namespace
