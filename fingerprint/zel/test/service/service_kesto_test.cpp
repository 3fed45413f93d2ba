// The device maker's service: finger-down events, version texts, checkin
// version and the hand-over of the unlock lines.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "KestoFingerPrint.h"
#include "fps_checkin_files.h"
#include "platform/log_capture.h"
#include "service_fixture.h"

namespace zel_test {
namespace {

namespace kst = ::com::kestrova::hardware::biometric::fingerprint::V1_0;
using Texts = std::vector<std::string>;

class KestoTest : public ServiceTest {
protected:
    void SetUp() override {
        // The base set-up starts the service in which the device maker's interface is looked up.
        ServiceTest::SetUp();
        m_kesto = kst::IKestoFingerPrint::tryGetService();
        ASSERT_TRUE(m_kesto);
    }
    void TearDown() override {
        // The proxy is given up before the base class stops the service.
        m_kesto.clear();
        ServiceTest::TearDown();
    }
    std::string path(const char* p) const { return m_world->rooted(p); }
    // The finger-lost detection an authentication starts with, from its log.
    int detection_seen_by_next_authentication() {
        // Gives the simulated application a template, so that the authentication below has a
        // finger to compare with.
        with_ta([](zel_sim::SimZelTa& ta) { ta.add_template(0); });
        platform::log_capture_start();
        // Starts from an empty recorder, so wait_last sees the events of this authentication
        // alone.
        m_rec.clear();
        m_fp->authenticate(1, 0);
        wait_last("auth");
        m_fp->cancel();
        const auto logs = platform::log_capture_stop();
        for (const auto& l : logs) {
            const size_t at = l.text.find("finger_lost_detction: ");
            // The search text, spelt as the log spells it, is 22 characters long, so at + 22 is
            // where the number begins. The first matching line decides.
            if (at != std::string::npos) return std::stoi(l.text.substr(at + 22));
        }
        // No such line was logged. -1 differs from both values the tests expect, so a missing line
        // fails them.
        return -1;
    }
    sp<kst::IKestoFingerPrint> m_kesto;
};

TEST_F(KestoTest, FingerDownEventSwitchesDetectionOffForTheNextTouch) {
    start_client();
    struct Case {
        int type;
        int detection;
    };
    // Type 2 must leave detection at 1 and type 3 must bring it to 0. Type 3 comes last, so the
    // extra authentication after the loop can show that its effect lasts for one touch.
    for (const Case& c : {Case{2, 1}, Case{3, 0}}) {
        // Neither -1 nor 99 is an expected value, so a reply callback that never runs fails the
        // checks below.
        int result = -1;
        size_t data = 99;
        // The event carries three bytes of data, yet the reply must be result 0 with no data.
        m_kesto->sendFodEvent(static_cast<kst::IKstFodEventType>(c.type), hidl_vec<uint8_t>{1, 2, 3},
                              [&](kst::IKstFodEventResult r, const hidl_vec<uint8_t>& d) {
                                  result = static_cast<int>(r);
                                  data = d.size();
                              });
        EXPECT_EQ(result, 0) << c.type;
        EXPECT_EQ(data, 0u) << c.type;
        EXPECT_EQ(detection_seen_by_next_authentication(), c.detection) << c.type;
    }
    // The authentication set it back.
    EXPECT_EQ(detection_seen_by_next_authentication(), 1);
}

TEST_F(KestoTest, VersionTexts) {
    struct Case {
        bool files;
        std::string ic, ta, tac, checkin;
    };
    for (const Case& c : {Case{true, "ic-7", "ta-8", "tac-9", "ev-3"}, Case{false, "", "", "", ""}}) {
        // Each round starts without the files. The second round depends on this, because the texts
        // written by the first would otherwise still be read.
        for (const char* f : {FPS_CHECKIN_IC_VER_FILE, FPS_CHECKIN_TA_VER_FILE, FPS_CHECKIN_TAC_VER_FILE,
                              FPS_CHECKIN_EVENT_VER_FILE})
            unlink(path(f).c_str());
        if (c.files) {
            // The files differ in their endings on purpose: a second line, one line end, or none.
            // In each case the first line without its line end is expected, so "ic-7\nsecond
            // line\n" must give "ic-7".
            write_text(path(FPS_CHECKIN_IC_VER_FILE), c.ic + "\nsecond line\n");
            write_text(path(FPS_CHECKIN_TA_VER_FILE), c.ta + "\n");
            write_text(path(FPS_CHECKIN_TAC_VER_FILE), c.tac);
            write_text(path(FPS_CHECKIN_EVENT_VER_FILE), c.checkin + "\n");
        }
        kst::FingerHardWareInfo info;
        // "x" is no expected value, so it shows up if the callback is not called or leaves the
        // field alone.
        info.ic_ver = "x";
        m_kesto->getHardwareInfo([&](const kst::FingerHardWareInfo& i) { info = i; });
        EXPECT_EQ(info.ic_ver.str(), c.ic);
        EXPECT_EQ(info.ta_ver.str(), c.ta);
        EXPECT_EQ(info.tac_ver.str(), c.tac);
        std::string version = "x";
        m_kesto->getCheckinVersion([&](const hidl_string& v) { version = v; });
        EXPECT_EQ(version, c.checkin);
    }
}

TEST_F(KestoTest, UnlockLinesAreHandedOverOnce) {
    const std::string data = path(FPS_CHECKIN_DATA_FILE);
    // lines is the exact list the callback must deliver. Text after the last line end counts as an
    // entry of its own, so two lines with a final line end give three entries, and without it two.
    struct Case {
        const char* name;
        const char* content;  // null: no data file
        Texts lines;
    };
    const std::vector<Case> cases = {
            {"two lines", "FPS_UNLOCK=a\nFPS_UNLOCK=b\n", {"FPS_UNLOCK=a", "FPS_UNLOCK=b", ""}},
            {"no final line end", "FPS_UNLOCK=a\nFPS_UNLOCK=b", {"FPS_UNLOCK=a", "FPS_UNLOCK=b"}},
            {"empty file", "", {""}},
            {"no file", nullptr, {}},
    };
    for (const Case& c : cases) {
        // A failed expectation does not stop the loop, so a data file left by the case before is
        // removed here.
        unlink(data.c_str());
        if (c.content) write_text(data, c.content);
        // The marker tells an empty list from a callback that never ran: the callback clears it
        // even when it gets no lines.
        Texts got{"untouched"};
        platform::log_capture_start();
        m_kesto->getUnlockPerformanceData([&](const hidl_vec<hidl_string>& lines) {
            got.clear();
            for (const auto& l : lines) got.push_back(l);
        });
        const auto logs = platform::log_capture_stop();
        EXPECT_EQ(got, c.lines) << c.name;
        // The hand-over takes the file away, so a second call could not deliver the same lines
        // again.
        EXPECT_NE(access(data.c_str(), F_OK), 0) << c.name;
        if (c.content) {
            // The content is not lost: it must be found unchanged, line ends included, beside the
            // data file under the name with ".backup" added.
            std::ifstream in(data + ".backup");
            // The extra parentheses around the first argument keep this from being parsed as a
            // function declaration.
            std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(all, c.content) << c.name;
        } else {
            // With no data file there is nothing to back up, so the log is checked instead. The
            // logged path is the plain constant, without the test's root folder in front.
            bool bad = false;
            for (const auto& l : logs)
                bad = bad || l.text == "[getUnlockPerformanceData] bad permission for path: " FPS_CHECKIN_DATA_FILE;
            EXPECT_TRUE(bad);
        }
    }
}

TEST_F(KestoTest, OneInstance) {
    EXPECT_EQ(KestoFingerPrint::getInstance().get(), KestoFingerPrint::getInstance().get());
    // The second argument asks for the implementation itself and not a proxy, so its address can
    // be compared with the single instance.
    EXPECT_EQ(kst::IKestoFingerPrint::tryGetService("default", true).get(), KestoFingerPrint::getInstance().get());
}

}  // namespace
}  // namespace zel_test
