// Decisions of the authentication loop: false touches, failed attempts, a
// finger lost with detection off, five failures, and the reject burst.
#include <chrono>
#include <memory>

#include "fps_checkin_files.h"
#include "hal_fixture.h"
#include "platform/log_capture.h"
#include "platform/property_store.h"
#include <cutils/properties.h>

namespace zel_test {
namespace {

using Texts = std::vector<std::string>;
using zel_sim::IdentifyAnswer;

struct AuthCase {
    const char* name;
    bool detection;                       // finger-lost detection at the start
    const char* threshold_property;       // "vendor.false_touch_quality", or null
    std::vector<std::int32_t> captures;   // capture statuses before the default 0
    std::vector<IdentifyAnswer> answers;  // before the default match
    int identify_ms;                      // clock moved on by each identification
    Texts events;                         // "F" stands for the enrolled finger
    const char* log_part;                 // a line that must be logged, or null
};

class AuthDecision : public HalTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(AuthDecision, ReportsExactly) {
    const AuthCase& p = GetParam();
    if (p.threshold_property) property_set("vendor.false_touch_quality", p.threshold_property);
    open_group();
    const uint32_t fid = with_ta([](zel_sim::SimZelTa& ta) { return ta.add_template(0); });
    with_ta([&](zel_sim::SimZelTa& ta) {
        ta.capture_statuses.assign(p.captures.begin(), p.captures.end());
        ta.identify_answers.assign(p.answers.begin(), p.answers.end());
    });
    m_world->set_identify_ms(p.identify_ms);
    zel_set_finger_lost_detection(p.detection ? 1 : 0);
    platform::log_capture_start();
    ASSERT_EQ(zel_authenticate(m_dev, 42, 0), 0);
    m_rec.wait_for([&](const std::vector<Event>& ev) {
        return !ev.empty() && ev.back().kind == "auth" && ev.back().a != 0;
    });
    wait_idle();
    const auto logs = platform::log_capture_stop();
    Texts want;
    for (std::string e : p.events) {
        const size_t at = e.find('F');
        if (at != std::string::npos) e.replace(at, 1, std::to_string(fid));
        want.push_back(e);
    }
    EXPECT_EQ(m_rec.texts(), want);
    if (p.log_part) {
        bool found = false;
        for (const auto& l : logs) found = found || l.text.find(p.log_part) != std::string::npos;
        EXPECT_TRUE(found) << p.log_part;
    }
}

const IdentifyAnswer kNoMatch37{0, 37, 37, 0, 0};
const IdentifyAnswer kNoMatch38{0, 38, 38, 0, 0};
const IdentifyAnswer kNoMatch50{0, 50, 50, 0, 0};
const Texts kMatch{"acquired 2000", "acquired 0", "auth F 0 69"};
Texts join(Texts a, const Texts& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

INSTANTIATE_TEST_SUITE_P(
        Cases, AuthDecision,
        ::testing::Values(
                AuthCase{"Match", true, nullptr, {}, {}, 0, kMatch, nullptr},
                // Still on the sensor at 300 ms with quality 37: a false touch
                // that raises min_fq; 38 is a failed attempt.
                AuthCase{"Quality37FalseTouch", true, nullptr, {}, {kNoMatch37}, 300,
                         join({"acquired 2000"}, kMatch), "do_authenticate, min_fq increased: 16"},
                AuthCase{"Quality38Fails", true, nullptr, {}, {kNoMatch38}, 300,
                         join({"acquired 2000", "acquired 0", "auth 0 0 0"}, kMatch), nullptr},
                // Before 300 ms nothing is decided; the next pass matches.
                AuthCase{"Quality38Undecided", true, nullptr, {}, {kNoMatch38}, 299,
                         {"acquired 2000", "acquired 2000", "acquired 0", "auth F 0 69"}, nullptr},
                // The property sets the threshold.
                AuthCase{"PropertyThreshold", true, "50", {}, {{0, 49, 49, 0, 0}}, 300,
                         join({"acquired 2000"}, kMatch), "threshold=50"},
                // Quality below min_fq is ignored, whatever the threshold.
                AuthCase{"BelowMinFq", true, nullptr, {}, {{0, 14, 14, 0, 0}}, 300,
                         join({"acquired 2000"}, kMatch), "ignore this attempt"},
                // Finger lost after an unmatched pass: reported with detection on,
                // not with detection off (its limit is 350 ms; 100 ms have passed).
                AuthCase{"LostWithDetection", true, nullptr, {0, 3}, {kNoMatch50}, 100,
                         join({"acquired 2000", "acquired 2000", "acquired 0", "auth 0 0 0"}, kMatch), nullptr},
                AuthCase{"LostWithoutDetection", false, nullptr, {0, 3}, {kNoMatch50}, 100,
                         {"acquired 2000", "acquired 2000", "acquired 2000", "acquired 0", "auth F 0 69"},
                         "finger_lost_detction: 0"},
                // Detection off: 350 ms decide, 349 ms do not.
                AuthCase{"NoDetection350", false, nullptr, {}, {kNoMatch50}, 350,
                         join({"acquired 2000", "acquired 0", "auth 0 0 0"}, kMatch), "DIFF_TIMEOUT: 350"}),
        [](const ::testing::TestParamInfo<AuthCase>& i) { return std::string(i.param.name); });

// The device maker's finger-down event arrives while the touch is captured:
// that touch's finger-lost rule already sees detection off, so the lifted
// finger is not reported; the next touch matches.
TEST_F(HalTest, FingerDownEventDuringTheTouchCountsForItsDecision) {
    open_group();
    const uint32_t fid = with_ta([](zel_sim::SimZelTa& ta) { return ta.add_template(0); });
    auto captures = std::make_shared<int>(0);
    with_ta([&](zel_sim::SimZelTa& ta) {
        ta.capture_statuses = {0, 3};
        ta.identify_answers = {kNoMatch50};
        ta.before = [prev = ta.before, captures](const zel_sim::Request& r) {
            if (prev) prev(r);
            if (r.group == 10 && r.command == 4 && ++*captures == 2) zel_set_finger_lost_detection(0);
        };
    });
    m_world->set_identify_ms(100);
    zel_set_finger_lost_detection(1);
    ASSERT_EQ(zel_authenticate(m_dev, 42, 0), 0);
    m_rec.wait_for([](const std::vector<Event>& ev) {
        return !ev.empty() && ev.back().kind == "auth" && ev.back().a != 0;
    });
    wait_idle();
    EXPECT_EQ(m_rec.texts(), (Texts{"acquired 2000", "acquired 2000", "acquired 2000", "acquired 0",
                                    "auth " + std::to_string(fid) + " 0 69"}));
}

// A bad-quality capture at the time limit is ignored: nothing is reported
// and the next touch starts.
TEST_F(HalTest, BadQualityAtTheLimitIsIgnored) {
    open_group();
    with_ta([](zel_sim::SimZelTa& ta) {
        ta.add_template(0);
        ta.capture_statuses = {0, 4};
        ta.identify_answers = {kNoMatch50};
    });
    m_world->set_capture_ms(300);
    platform::log_capture_start();
    ASSERT_EQ(zel_authenticate(m_dev, 42, 0), 0);
    m_rec.wait_for([](const std::vector<Event>& ev) { return !ev.empty() && ev.back().kind == "auth"; });
    wait_idle();
    const auto logs = platform::log_capture_stop();
    EXPECT_EQ(m_rec.events().back().a, static_cast<int64_t>(with_ta([](zel_sim::SimZelTa& ta) {
                  return ta.dbs[0].templates.begin()->first;
              })));
    EXPECT_EQ(m_rec.count_text("auth 0 0 0"), 0);
    bool ignored = false;
    for (const auto& l : logs) ignored = ignored || l.text == "do_authenticate, ignore this attempt! \n";
    EXPECT_TRUE(ignored);
}

TEST_F(HalTest, FiveFailuresEndQuietly) {
    open_group();
    with_ta([](zel_sim::SimZelTa& ta) {
        ta.add_template(0);
        for (int i = 0; i < 8; ++i) ta.identify_answers.push_back(kNoMatch50);
    });
    m_world->set_identify_ms(300);
    ASSERT_EQ(zel_authenticate(m_dev, 42, 0), 0);
    m_rec.wait_text("auth 0 0 0", 5);
    wait_idle();
    Texts want;
    for (int i = 0; i < 5; ++i) want.insert(want.end(), {"acquired 2000", "acquired 0", "auth 0 0 0"});
    EXPECT_EQ(m_rec.texts(), want);
    // Five rejects wait in the temp file; a cancel moves them only 2001 ms
    // after the fifth.
    const std::string temp = m_world->rooted(FPS_CHECKIN_TEMP_FILE);
    EXPECT_EQ(file_lines(temp).size(), 5u);
    m_world->clock().advance(std::chrono::milliseconds(1999));
    zel_cancel(m_dev);
    EXPECT_EQ(file_lines(temp).size(), 5u);
    m_world->clock().advance(std::chrono::milliseconds(2));
    zel_cancel(m_dev);
    EXPECT_TRUE(file_lines(temp).empty());
    EXPECT_EQ(file_lines(m_world->rooted(FPS_CHECKIN_DATA_FILE)).size(), 5u);
    EXPECT_EQ(m_rec.count_text("error 5"), 2);
}

}  // namespace
}  // namespace zel_test
