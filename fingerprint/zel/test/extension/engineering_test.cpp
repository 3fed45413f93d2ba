// Engineering module: capture tasks on the test database, injection and the
// subscription of every HAL capture.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "extension/module_fixture.h"
#include "platform/log_capture.h"

namespace zel_test {
namespace {

// One capture as the callback saw it. The images live in raw and enhanced, while the pointers
// inside d are null, so a record can be copied and kept after the callback has returned.
struct Record {
    zel_capture_data_t d;
    Bytes raw, enhanced;
};

// Captures handed to a C callback, kept with copies of their images.
class Captures {
public:
    // A plain C callback has no object, so the context pointer given to start_capture or
    // set_img_subscr_cb has to be a Captures.
    static void on_capture(void* self, zel_capture_data_t* d) { static_cast<Captures*>(self)->add(d); }
    // Copies both images while the callback is still running, because d and its buffers belong to
    // the caller. An image of size 0 becomes an empty vector.
    void add(const zel_capture_data_t* d) {
        std::lock_guard<std::mutex> lock(m_lock);
        Record r{*d, Bytes(d->raw.buffer, d->raw.buffer + d->raw.size),
                 Bytes(d->enhanced.buffer, d->enhanced.buffer + d->enhanced.size)};
        // Only the copied bytes may be used later, so the borrowed pointers are dropped before the
        // record is stored.
        r.d.raw.buffer = r.d.enhanced.buffer = nullptr;
        m_records.push_back(r);
        m_cv.notify_all();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_records.clear();
    }
    std::vector<Record> records() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_records;
    }
    // Blocks until the newest record has remaining 0. Records of failed steps carry -1 and do not
    // end the wait. There is no timeout, and a final record from an earlier run satisfies the wait
    // at once, so clear() comes first when runs repeat.
    void wait_last() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_cv.wait(lock, [&] {
            return !m_records.empty() && m_records.back().d.remaining == 0;
        });
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<Record> m_records;
};

// A file that is missing or cannot be opened reads as empty, so callers check for emptiness where
// the file has to exist.
Bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class EngineeringTest : public ModuleTest {
protected:
    // The enrolled finger gives the regular database some content, which expect_regular_db_loaded
    // needs for its comparison.
    void open_with_finger() {
        open_group(0);
        ASSERT_NE(eng(), nullptr);
        ASSERT_NE(enroll_finger(), 0u);
    }
    // Runs one engineering capture to its end. The tests use mode 0 for a plain capture, 1 for
    // verification and 2 for enrolment. The start call returns 0 even for an unknown mode, so a
    // test has to look at the records or requests to see what happened.
    void capture(std::uint32_t mode) {
        ASSERT_EQ(eng()->ops.start_capture(eng(), Captures::on_capture, mode, &m_caps), 0);
        wait_idle();
    }
    // The regular database is what the application holds last.
    void expect_regular_db_loaded() {
        const Bytes regular = file_bytes(m_world->db_file());
        // Without this check, an absent file would compare equal to an application that had loaded
        // nothing.
        ASSERT_FALSE(regular.empty());
        with_ta([&](zel_sim::SimZelTa& ta) {
            EXPECT_EQ(ta.last_loaded, regular);
            // The test enrolment switches this checking off for its own run, so each way out has
            // to switch it on again.
            EXPECT_TRUE(ta.token_validation);
        });
    }
    Captures m_caps;
};

TEST_F(EngineeringTest, PlainCaptureCarriesBothImages) {
    open_with_finger();
    capture(0);
    const auto recs = m_caps.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].d.mode, 0u);
    EXPECT_EQ(recs[0].d.capture_status, 0);
    EXPECT_EQ(recs[0].raw, raw_image());
    // The fixture fills debug object 2 with enhanced_w * enhanced_h bytes of 0xE5, here 160 * 80 =
    // 12800.
    EXPECT_EQ(recs[0].enhanced, Bytes(160 * 80, 0xE5));
    EXPECT_EQ(recs[0].d.cac_result, 0xCAC0);
}

TEST_F(EngineeringTest, UnknownModeStoresTheCallbackAndStartsNothing) {
    open_with_finger();
    // The number of requests is taken after the enrolment, so an equal number later means the
    // unknown mode sent no command to the application.
    const int before = with_ta([](zel_sim::SimZelTa& ta) { return static_cast<int>(ta.requests.size()); });
    capture(3);
    EXPECT_TRUE(m_caps.records().empty());
    EXPECT_EQ(with_ta([](zel_sim::SimZelTa& ta) { return static_cast<int>(ta.requests.size()); }), before);
    // The callback stays stored because no task ran that could clear it. After a finished
    // enrolment the same field is null.
    EXPECT_EQ(eng()->capture_cb, &Captures::on_capture);
}

TEST_F(EngineeringTest, EnrolmentRepeatsCapturesAndEndsWithRemainingZero) {
    open_with_finger();
    // Only the captures with status 0 count towards the three that are needed. The statuses 0, 7,
    // 0, 3, 0 therefore give remaining 2, -1, 1, -1, 0: the two failures are reported but do not
    // use up a step.
    with_ta([](zel_sim::SimZelTa& ta) { ta.capture_statuses = {0, 7, 0, 3, 0}; });
    capture(2);
    m_caps.wait_last();
    std::vector<int> remaining;
    for (const Record& r : m_caps.records()) {
        remaining.push_back(r.d.remaining);
        EXPECT_EQ(r.d.mode, 2u);
    }
    EXPECT_EQ(remaining, (std::vector<int>{2, -1, 1, -1, 0}));  // low coverage, finger lost
    EXPECT_NE(m_caps.records().back().d.finger_id, 0u);
    EXPECT_EQ(eng()->capture_cb, nullptr);
    // The enrolled test finger goes to a file of its own, apart from the regular database checked
    // next.
    EXPECT_FALSE(file_bytes(m_world->rooted("/data/zel/test.db")).empty());
    expect_regular_db_loaded();
    // The challenge was replaced after the enrolment.
    with_ta([](zel_sim::SimZelTa& ta) {
        EXPECT_EQ(ta.requests.back().group, 3u);
        EXPECT_EQ(ta.requests.back().command, 2u);
    });
}

// Whatever step fails, one final record arrives, checking is back on and
// the regular database is loaded.
TEST_F(EngineeringTest, EnrolmentFailingAtEachStep) {
    // Each row names the command that is made to fail with -13 during a mode 2 capture.
    struct Case {
        std::uint32_t group, command;
        // Only a failure of the enrolment commands themselves, group 11 with commands 1 to 3,
        // shows up here as -13. Failures in the preparation and the capture error leave it 0.
        std::int32_t enrol_status;  // in the final record
    } cases[] = {
            {11, 7, 0},     // empty database
            {4, 14, 0},     // storing it
            {3, 6, 0},      // checking off
            {11, 1, -13},   // begin
            {11, 2, -13},   // a step
            {11, 3, -13},   // end
            {10, 0xFF, 0},  // a capture error (below)
    };
    open_with_finger();
    for (const Case& c : cases) {
        // The previous round ended with a record whose remaining is 0, and wait_last would return
        // on that one.
        m_caps.clear();
        with_ta([&](zel_sim::SimZelTa& ta) {
            // A capture error is injected through the capture statuses, not through a scripted
            // reply, so the command 0xFF in that row is never used.
            if (c.group == 10) {
                ta.capture_statuses = {-13};
            } else {
                ta.script(c.group, c.command, {-13});
            }
        });
        capture(2);
        m_caps.wait_last();
        const auto recs = m_caps.records();
        EXPECT_EQ(recs.back().d.enrol_status, c.enrol_status) << c.group << "/" << c.command;
        EXPECT_EQ(recs.back().d.remaining, 0);
        expect_regular_db_loaded();
        // Drops replies the round did not consume, so that they cannot make the next case fail at
        // a different step.
        with_ta([](zel_sim::SimZelTa& ta) { ta.scripted.clear(); });
    }
}

TEST_F(EngineeringTest, VerificationAgainstTheTestDatabase) {
    open_with_finger();
    // Makes the load of the test database fail with -13 before there is a capture.
    with_ta([](zel_sim::SimZelTa& ta) { ta.script(11, 19, {-13}); });
    capture(1);  // the test database does not load: one record of zeros
    auto recs = m_caps.records();
    ASSERT_EQ(recs.size(), 1u);
    // Mode 1 was requested, but the record still says 0 because it is delivered without having
    // been filled in.
    EXPECT_EQ(recs[0].d.mode, 0u);
    EXPECT_EQ(recs[0].d.capture_status, 0);
    EXPECT_EQ(recs[0].d.finger_id, 0u);
    EXPECT_TRUE(recs[0].raw.empty());
    expect_regular_db_loaded();

    capture(2);
    m_caps.wait_last();
    // The last enrolment record names the finger that verification has to report below.
    const std::uint32_t fid = m_caps.records().back().d.finger_id;
    // Removes the enrolment records, so the size check counts the verification alone.
    m_caps.clear();
    capture(1);
    recs = m_caps.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].d.mode, 1u);
    EXPECT_EQ(recs[0].d.identify_status, 0);
    EXPECT_EQ(recs[0].d.finger_id, fid);
    EXPECT_EQ(recs[0].raw, raw_image());
    expect_regular_db_loaded();
}

// An image source whose answer is set by its fields: the result it returns, whether it supplies an
// image, and whether it cancels the injection while the request is running. The counters are
// atomic because a capture task can call the injector outside the test's thread.
struct Injector {
    std::int32_t result = 0;
    Bytes image;
    bool supply = true;
    bool cancel_meanwhile = false;
    zel_engineering_t* module = nullptr;
    std::atomic<int> requests{0}, cancels{0};
    static std::int32_t request(void* self, zel_hal_img_data_t* out) {
        auto* i = static_cast<Injector*>(self);
        ++i->requests;
        if (i->supply) {
            // The buffer comes from malloc and is not freed here, so its ownership passes to the
            // receiver with the pointer.
            out->buffer = static_cast<std::uint8_t*>(malloc(i->image.size()));
            memcpy(out->buffer, i->image.data(), i->image.size());
            out->size = static_cast<std::uint32_t>(i->image.size());
        }
        // Calling back into the module from here is possible because the injector runs without the
        // module lock.
        if (i->cancel_meanwhile) i->module->ops.set_cancel_image_injection(i->module);
        return i->result;
    }
    static void cancel(void* self) { ++static_cast<Injector*>(self)->cancels; }
};

TEST_F(EngineeringTest, InjectionResults) {
    open_group(0);
    // Success needs result 0, an image and no cancel. A result of -7 is passed on, while 3, -13
    // and a result of 0 without an image all become -6. A cancel during the request gives -7 even
    // when the injector returned 0 with an image.
    struct Case {
        std::int32_t result;
        bool supply, cancel;
        std::int32_t want;
        bool injected;
    } cases[] = {
            {0, true, false, 0, true},   {3, true, false, -6, false},  {-7, true, false, -7, false},
            {-13, false, false, -6, false}, {0, false, false, -6, false}, {0, true, true, -7, false},
            {-7, true, true, -7, false},
    };
    EXPECT_EQ(eng()->ops.handle_image_injection(eng()), -6);  // no injector
    for (const Case& c : cases) {
        Injector inj;
        inj.result = c.result;
        inj.supply = c.supply;
        inj.cancel_meanwhile = c.cancel;
        inj.module = eng();
        inj.image = Bytes{9, 8, 7, 6, 5};
        // Emptied for each case, so an image found afterwards can only come from this one.
        with_ta([](zel_sim::SimZelTa& ta) { ta.injected.clear(); });
        ASSERT_EQ(eng()->ops.set_img_inj_cb(eng(), Injector::request, Injector::cancel, &inj), 0);
        EXPECT_TRUE(eng()->ops.is_img_inj_enabled(eng()));
        EXPECT_EQ(eng()->ops.handle_image_injection(eng()), c.want) << c.result << c.supply << c.cancel;
        EXPECT_EQ(inj.cancels.load(), c.cancel ? 1 : 0);
        with_ta([&](zel_sim::SimZelTa& ta) {
            if (c.injected) {
                EXPECT_EQ(ta.injected[1], inj.image);
            } else {
                EXPECT_TRUE(ta.injected.empty());
            }
        });
        // Takes back the cancel that the injector may have set, so the next case starts without
        // one.
        eng()->ops.clear_cancel_image_injection(eng());
        // The injector is a local of this round, so it has to be unregistered before it goes out
        // of scope.
        eng()->ops.set_img_inj_cb(eng(), nullptr, nullptr, nullptr);
        EXPECT_FALSE(eng()->ops.is_img_inj_enabled(eng()));
    }
}

// Injected images replace the sensor's captures of the HAL's own tasks.
TEST_F(EngineeringTest, InjectedImagesReachTheApplicationAsKindOne) {
    open_group(0);
    Injector inj;
    inj.image = raw_image();
    inj.module = eng();
    eng()->ops.set_img_inj_cb(eng(), Injector::request, Injector::cancel, &inj);
    // The simulated sensor counts its captures. An unchanged count after the run shows that the
    // injected image took the sensor's place.
    const int captures_before = m_world->captures();
    capture(0);
    EXPECT_EQ(inj.requests.load(), 1);
    EXPECT_EQ(m_world->captures(), captures_before);
    with_ta([&](zel_sim::SimZelTa& ta) {
        EXPECT_EQ(ta.injected[1], raw_image());
        EXPECT_EQ(ta.inject_kind, 1u);
    });
    ASSERT_EQ(m_caps.records().size(), 1u);
    EXPECT_EQ(m_caps.records()[0].d.capture_status, 0);
}

TEST_F(EngineeringTest, SubscriberGetsEveryHalCaptureWithBothImages) {
    open_group(0);
    EXPECT_EQ(eng()->ops.handle_image_subscription_auth(eng(), 0, 0, 1, 2, 3), 0);  // nobody: logs only
    Captures sub;
    eng()->ops.set_img_subscr_cb(eng(), Captures::on_capture, &sub);
    const std::uint32_t fid = enroll_finger();
    // Drops the events of the enrolment, so the wait below sees only the authentication.
    m_rec.clear();
    ASSERT_EQ(zel_authenticate(m_dev, 1, 0), 0);
    m_rec.wait_kind("auth");
    wait_idle();
    const auto recs = sub.records();
    ASSERT_GE(recs.size(), 4u);
    int enrol = 0, auth = 0;
    for (const Record& r : recs) {
        EXPECT_EQ(r.raw, raw_image());
        EXPECT_EQ(r.enhanced.size(), 160u * 80u);
        // Each comparison adds 0 or 1. Three enrolment records and one authentication record
        // account for the minimum of four, and records with other modes are not counted.
        enrol += r.d.mode == 2;
        auth += r.d.mode == 1;
    }
    EXPECT_EQ(enrol, 3);
    EXPECT_EQ(auth, 1);
    // Authentication ran last, so the newest record carries the id it matched.
    EXPECT_EQ(recs.back().d.finger_id, fid);
    // A null callback ends the subscription and also clears the context, although a context is
    // passed along.
    eng()->ops.set_img_subscr_cb(eng(), nullptr, &sub);
    EXPECT_EQ(eng()->subscr_context, nullptr);
}

TEST_F(EngineeringTest, TokenChallengeAndBuildInfo) {
    open_group(0);
    std::uint64_t challenge = 0;
    EXPECT_EQ(eng()->ops.get_enroll_challenge(eng(), &challenge), 0);
    EXPECT_NE(challenge, 0u);
    // The token is built from the challenge just obtained, so get_enroll_challenge has to come
    // before set_enroll_token.
    const Bytes token = enrol_token(challenge);
    EXPECT_EQ(eng()->ops.set_enroll_token(eng(), token.data(), static_cast<std::uint32_t>(token.size())), 0);
    with_ta([](zel_sim::SimZelTa& ta) { EXPECT_TRUE(ta.enrol_authorised); });
    std::string text;
    // The lambda captures nothing, which lets it convert to a C function pointer. The string is
    // copied inside the callback.
    EXPECT_EQ(eng()->ops.get_build_info(eng(), [](const char* t, void* out) { *static_cast<std::string*>(out) = t; },
                                        &text),
              0);
    EXPECT_EQ(text, "version:1.0, \"manifest_tag\":\"sim-tag-01\", build:sim");
    std::uint16_t w = 0, h = 0;
    eng()->ops.get_sensor_size(eng(), &w, &h);
    EXPECT_EQ(w, 160);
    EXPECT_EQ(h, 80);
}

}  // namespace
}  // namespace zel_test

namespace zel_test {
namespace {

// A capture started over a running one: the cancelled capture's last record
// goes to the callback it was started with, the new one gets its own.
TEST_F(EngineeringTest, CaptureStartedOverARunningOneKeepsEachCallbacksRecord) {
    open_group(0);
    // The first request holds its capture open until the second start_capture sets the cancel,
    // which makes the overlap certain instead of a matter of timing. It then still returns a good
    // image with result 0, yet the record has to say -7. Later requests return at once.
    struct Slow {
        static std::int32_t request(void* self, zel_hal_img_data_t* out) {
            auto* s = static_cast<Slow*>(self);
            if (s->calls++ == 0) await_injection_cancel(s->eng);
            const Bytes img = raw_image();
            out->buffer = static_cast<std::uint8_t*>(malloc(img.size()));
            std::memcpy(out->buffer, img.data(), img.size());
            out->size = static_cast<std::uint32_t>(img.size());
            return 0;
        }
        static void cancel(void*) {}
        // The first non-static member, so the braces in slow{eng()} initialise it, while calls
        // keeps its default of 0.
        zel_engineering_t* eng;
        std::atomic<int> calls{0};
    } slow{eng()};
    eng()->ops.set_img_inj_cb(eng(), Slow::request, Slow::cancel, &slow);
    Captures second;
    // This capture stays inside the injector until the next call cancels it, so the two starts
    // have to follow each other without a wait_idle between them.
    ASSERT_EQ(eng()->ops.start_capture(eng(), Captures::on_capture, 0, &m_caps), 0);
    ASSERT_EQ(eng()->ops.start_capture(eng(), Captures::on_capture, 0, &second), 0);
    wait_idle();
    const auto a = m_caps.records();
    const auto b = second.records();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].d.capture_status, -7);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].d.capture_status, 0);
    EXPECT_EQ(b[0].raw, raw_image());
    // The injector is a local of the test and must not stay registered after it ends.
    eng()->ops.set_img_inj_cb(eng(), nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace zel_test
