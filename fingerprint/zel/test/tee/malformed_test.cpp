// Replies that lie, and a fuzz target that plays raw reply bytes through the
// client. The application's replies are outside input: no lie may crash the
// client, make it allocate above its caps or loop without end.
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "platform/fake_clock.h"
#include "platform/virtual_finger.h"
#include "tee_fixture.h"
#include "zel_tee.h"
#include "zel_tee_kpi.h"
#include "zel_tee_sensor.h"

#if defined(__SANITIZE_ADDRESS__)
// Any allocation above the transfer caps is a failure of this test.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=40:allocator_may_return_null=0"; }
#endif

namespace {

using namespace zel_sim;

using Patch = std::function<void(uint32_t, uint32_t, uint8_t*, size_t, int32_t&)>;

// Builds a patch that overwrites one 32-bit word in the reply to a single command and leaves the
// result alone. The values are captured by copy because the patch runs long after this call has
// returned. A message too short for the word stays as it is.
Patch lie(uint32_t group, uint32_t command, size_t offset, uint32_t value) {
    return [=](uint32_t g, uint32_t c, uint8_t* m, size_t size, int32_t&) {
        if (g == group && c == command && offset + 4 <= size) memcpy(m + offset, &value, 4);
    };
}

struct LieCase {
    const char* name;
    Patch patch;
    // Makes the call and also looks at what it left in the output arguments. If those are wrong it
    // returns a number that differs from expected, such as 99, so that one compare covers both.
    std::function<int32_t(zel_tee_t*, zel_tee_sensor_t*, const std::string& root)> run;
    int32_t expected;
};

class Malformed : public TeeFixture, public testing::WithParamInterface<LieCase> {
protected:
    void SetUp() override {
        TeeFixture::SetUp();
        ASSERT_NE(open_tee(), nullptr);
        // Opened while the application still answers honestly. The lie is installed in the test
        // body, so it cannot spoil the setup.
        m_sensor = zel_tee_sensor_init(m_tee);
        ASSERT_NE(m_sensor, nullptr);
        ASSERT_EQ(system(("mkdir -p " + m_root + "/data/zel_tpl " + m_root + "/data/fp").c_str()), 0);
    }
    void TearDown() override {
        // The sensor was made from m_tee, so it has to go before the fixture closes the client.
        zel_tee_sensor_release(m_sensor);
        TeeFixture::TearDown();
    }
    zel_tee_sensor_t* m_sensor = nullptr;
};

TEST_P(Malformed, GivesItsResult) {
    m_ta->add_template(0);
    m_ta->add_template(0);
    m_ta->reply_patch = GetParam().patch;
    EXPECT_EQ(GetParam().run(m_tee, m_sensor, m_root), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
        Lies, Malformed,
        testing::Values(
                LieCase{"finger id count above capacity", lie(11, 8, 8, 0xFFFFFFFFu),
                        [](zel_tee_t* t, zel_tee_sensor_t*, const std::string&) {
                            // On a refused count n has to keep the caller's 5. If it took over the
                            // lie, a caller would walk far past the end of ids.
                            uint32_t ids[5], n = 5;
                            const int32_t r = zel_tee_get_finger_ids(t, &n, ids);
                            return n == 5 ? r : 99;
                        },
                        -10},
                LieCase{"log length beyond the buffer", lie(12, 0, 8, 0xFFFFFFF0u),
                        [](zel_tee_t* t, zel_tee_sensor_t*, const std::string& root) {
                            // The fake clock fixes the time in the file name, so the path checked
                            // below is the one a written log would have.
                            platform::FakeClock clock;
                            zel_tee_write_ta_log("x", t);
                            // No log file may appear at all. The write returns nothing here, so
                            // the missing file is the only evidence.
                            return access((root + "/data/zel_tpl/x_1767225600").c_str(), F_OK) == 0 ? 1 : 0;
                        },
                        0},
                LieCase{"unterminated build text",
                        [](uint32_t g, uint32_t c, uint8_t* m, size_t, int32_t&) {
                            // Fills the text with 1024 quote characters and no terminating zero,
                            // so a reader that trusts the string to end would run on past it.
                            if (g == 12 && c == 1) memset(m + 24, '"', 1024);
                        },
                        [](zel_tee_t* t, zel_tee_sensor_t*, const std::string&) {
                            const int32_t r = zel_tee_log_build_info(t);
                            // Text that cannot be parsed is no error, but the tag read earlier has
                            // to survive.
                            return strcmp(t->manifest_tag, "sim-tag-01") == 0 ? r : 99;
                        },
                        0},
                LieCase{"database size 2^32-1", lie(4, 6, 8, 0xFFFFFFFFu),
                        [](zel_tee_t* t, zel_tee_sensor_t*, const std::string& root) {
                            return zel_tee_store_template_db(t, (root + "/data/fp/0/user.db").c_str());
                        },
                        -10},
                LieCase{"debug object of 2^31 bytes", lie(6, 5, 8, 0x80000000u),
                        [](zel_tee_t* t, zel_tee_sensor_t*, const std::string&) {
                            // A value the call would not produce by itself, so that an untouched
                            // output can be recognised after the failure.
                            uint32_t size = 7;
                            const int32_t r = zel_tee_debug_get_retrieve_size(t, 1, &size);
                            return size == 7 ? r : 99;
                        },
                        -10},
                LieCase{"navigation debug length beyond the caller's", lie(8, 7, 8, 4000),
                        [](zel_tee_t* t, zel_tee_sensor_t*, const std::string&) {
                            uint8_t out[64];
                            // The application claims 4000 bytes for a buffer of 64. Unlike the
                            // calls above that leave their output alone, this one has to set the
                            // length to 0, so a caller that ignores the error reads nothing.
                            uint32_t n = sizeof out;
                            const int32_t r = zel_tee_nav_get_debug_buffer(t, out, &n);
                            return n == 0 ? r : 99;
                        },
                        -10},
                LieCase{"sensor-test log length beyond the buffer", lie(5, 7, 8, 0xFFFFFF00u),
                        [](zel_tee_t*, zel_tee_sensor_t* s, const std::string&) {
                            uint8_t out[64];
                            uint32_t n = 0xFFFFFF00u;  // the caller claims a huge buffer too
                            n = sizeof out;
                            const int32_t r = zel_tee_sensortest_get_log(s, &n, out);
                            // The length is zeroed on failure here as well.
                            return n == 0 ? r : 99;
                        },
                        -10},
                LieCase{"KPI length beyond the capacity", lie(9, 0, 8, 0xFFFFFFFFu),
                        [](zel_tee_t* t, zel_tee_sensor_t*, const std::string&) {
                            uint8_t out[16];
                            uint32_t n = sizeof out;
                            const int32_t r = zel_tee_kpi_ctrl(t, 0, &n, out);
                            // This case expects 0, so the refused length is not reported as an
                            // error, and n keeps the caller's 16.
                            return n == sizeof out ? r : 99;
                        },
                        0},
                LieCase{"unknown status",
                        [](uint32_t g, uint32_t c, uint8_t*, size_t, int32_t& r) {
                            // Changes the result instead of the message. The status matches no
                            // known error, so it has to come back as it is, with the text UNKNOWN
                            // ERROR and the id untouched.
                            if (g == 11 && c == 4) r = 0x7FFFFFF0;
                        },
                        [](zel_tee_t* t, zel_tee_sensor_t*, const std::string&) {
                            uint32_t id = 5;
                            const int32_t r = zel_tee_identify(t, &id);
                            return id == 5 && strcmp(zel_error_str(zel_decode_result(r)), "UNKNOWN ERROR") == 0 ? r : 99;
                        },
                        0x7FFFFFF0},
                LieCase{"unknown negative status from the sensor",
                        [](uint32_t g, uint32_t c, uint8_t*, size_t, int32_t& r) {
                            // INT32_MIN has no positive counterpart in 32 bits, so code that
                            // negates a status to look it up would overflow on it.
                            if (g == 10 && c == 6) r = INT32_MIN;
                        },
                        [](zel_tee_t*, zel_tee_sensor_t* s, const std::string&) {
                            zel_otp_info_t otp{};
                            return zel_tee_get_sensor_otp_info(s, &otp);
                        },
                        INT32_MIN}));

// ---- fuzz target: raw reply bytes through the client

struct FuzzWorld {
    FuzzWorld() {
        platform::devio_reset();
        platform::qsee_reset();
        irq = platform::sysfs_add_fingerprint_device("fp0", "zel2120");
        // Has to be off, or the line would follow the simulated finger instead of holding the
        // level set next.
        irq->set_follow_finger(false);
        irq->set_level(1);  // every interrupt wait returns at once (the self test stops at its first pin read)
        apps = install_sim_apps();
    }
    ~FuzzWorld() {
        platform::qsee_reset();
        platform::devio_reset();
    }
    std::shared_ptr<platform::IrqLine> irq;
    SimApps apps;
};

// The fuzz entry takes only bytes and a size, so its surroundings reach it through these two
// globals. Both have to be set before the first input.
FuzzWorld* g_world = nullptr;
std::string g_db_file;

// One input: the application's replies, in order, until they run out.
int zel_tee_fuzz_one_input(const uint8_t* data, size_t size) {
    SimZelTa& ta = *g_world->apps.ta;
    // The client is opened before raw mode starts. Otherwise most inputs would already fail here
    // and never reach the calls below.
    zel_tee_t* tee = zel_tee_init();
    if (!tee) return 0;
    zel_tee_sensor_t* sensor = zel_tee_sensor_init(tee);
    {
        std::lock_guard<std::recursive_mutex> lock(ta.mutex());
        ta.raw_mode = true;
        // The source is filled under the same lock that switches the mode, so no request can see
        // raw mode with the bytes of an earlier input.
        ta.raw_source.assign(data, data + size);
    }
    // Replies are consumed in the order of these calls. Moving or adding one shifts the bytes that
    // the later calls get, and an input kept from before would then test something else.
    zel_tee_log_build_info(tee);
    zel_tee_set_gid(tee, 0);
    zel_tee_load_template_db(tee, g_db_file.c_str());
    uint32_t ids[25];
    // ids has room for 25 entries, so the capacity passed on is limited to that whatever number
    // the client holds.
    uint32_t count = std::min<uint32_t>(tee->max_number_of_templates, 25);
    zel_tee_get_finger_ids(tee, &count, ids);
    uint32_t id = 0;
    zel_identify_details_t details;
    zel_tee_identify_image_status(tee, &id, &details);
    zel_tee_kpi_start(tee);
    zel_tee_kpi_stop(tee);
    uint32_t debug_size = 0;
    // The size comes from the raw replies. It is checked against the cap before the vector is
    // made, so a large claim does not turn into an allocation by the test itself.
    if (zel_tee_debug_get_retrieve_size(tee, 1, &debug_size) == 0 && debug_size <= ZEL_TRANSFER_SIZE_CAP) {
        std::vector<uint8_t> out(debug_size);
        zel_tee_debug_retrieve(tee, 1, out.data(), debug_size);
    }
    if (sensor) {
        zel_otp_info_t otp{};
        zel_tee_get_sensor_otp_info(sensor, &otp);
        readHardwareID(sensor);
        zel_sensortest_input_t in{};
        uint32_t out = 0, result = 0, out2 = 0;
        // Two different tests are run, since each sends its own requests. Their results are not
        // looked at: here only a crash, a hang or a bad access counts.
        zel_tee_sensortest_run_test(sensor, 0, 0, &in, &out, &result, &out2);
        zel_tee_sensortest_run_test(sensor, 3, 1, &in, &out, &result, &out2);
        uint8_t log[64];
        uint32_t len = sizeof log;
        zel_tee_sensortest_get_log(sensor, &len, log);
        zel_tee_capture_image(sensor, 1);
    }
    zel_tee_write_ta_log("fuzz", tee);
    {
        std::lock_guard<std::recursive_mutex> lock(ta.mutex());
        // Normal replies are back before the releases, so the closing exchange does not depend on
        // what is left of the input.
        ta.raw_mode = false;
        ta.raw_source.clear();
    }
    zel_tee_sensor_release(sensor);
    zel_tee_release(tee);
    return 0;
}

// Replies with mostly small results, so the flows get past their first checks.
std::vector<uint8_t> generate(std::mt19937& rng) {
    std::vector<uint8_t> in;
    const int replies = int(rng() % 60);
    for (int i = 0; i < replies; ++i) {
        uint32_t result;
        // Half of the results are 0, a sixth lie between 0 and 7, a sixth between -29 and 0, and
        // the last sixth is any 32-bit value.
        switch (rng() % 6) {
            case 0: case 1: case 2: result = 0; break;
            case 3: result = rng() % 8; break;
            case 4: result = uint32_t(-int32_t(rng() % 30)); break;
            default: result = rng(); break;
        }
        // A reply is four bytes of result, two bytes of length and then the payload, low byte
        // first. A result of -5 becomes FB FF FF FF.
        for (int k = 0; k < 4; ++k) in.push_back(uint8_t(result >> (8 * k)));
        // Three out of four payloads are shorter than 40 bytes and the others go up to 1099, so
        // both short and oversized messages occur.
        const uint16_t n = uint16_t(rng() % 4 == 0 ? rng() % 1100 : rng() % 40);
        in.push_back(uint8_t(n));
        in.push_back(uint8_t(n >> 8));
        for (int k = 0; k < n; ++k) {
            const uint32_t r = rng();
            // About a third of the bytes are forced to zero, which makes small counts and lengths
            // far more likely than even noise would.
            in.push_back(uint8_t(r % 3 == 0 ? 0 : r >> 8));
        }
    }
    return in;
}

class Fuzz : public testing::Test {
protected:
    void SetUp() override {
        // Has to be a writable array, because mkdtemp puts the final name into it.
        char pattern[] = "/tmp/vyn_fuzz_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        setenv("VYN_PATH_ROOT", m_root.c_str(), 1);
        ASSERT_EQ(system(("mkdir -p " + m_root + "/data/fp " + m_root + "/data/zel_tpl").c_str()), 0);
        g_db_file = m_root + "/data/fp/user.db";
        property_set("vendor.zel.kpi.enable", "1");
        FILE* f = fopen(g_db_file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // The file needs contents: an empty one would make the load take the empty-database path
        // and send no piece at all.
        for (int i = 0; i < 3000; ++i) fputc(i & 0xff, f);
        fclose(f);
    }
    void TearDown() override {
        property_set("vendor.zel.kpi.enable", "0");
        unsetenv("VYN_PATH_ROOT");
        ASSERT_EQ(system(("rm -rf '" + m_root + "'").c_str()), 0);
    }
    std::string m_root;
    platform::FakeClock m_clock;  // sleeps of the retries return at once
};

TEST_F(Fuzz, RawRepliesNeverCrash) {
    platform::log_capture_start();  // keeps the run quiet
    FuzzWorld world;
    // Points at a local object, so it is set to null again below before world goes out of scope.
    g_world = &world;
    // The fixed seed makes each run play the same replies. The request counts checked at the end
    // depend on that, and a crash can be repeated.
    std::mt19937 rng(27);
    // The empty input comes first: the replies have run out before the first call.
    zel_tee_fuzz_one_input(nullptr, 0);
    for (int i = 0; i < 250; ++i) {
        const std::vector<uint8_t> in = generate(rng);
        zel_tee_fuzz_one_input(in.data(), in.size());
    }
    g_world = nullptr;
    platform::log_capture_stop();
    // Checked while world still exists, so that its reset cannot hide a handle that one of the
    // inputs left open.
    EXPECT_EQ(platform::qsee_open_handles(), 0);
    // The generated replies get the flows past their first checks.
    for (auto [group, command] : std::vector<std::pair<uint32_t, uint32_t>>{
                 {12, 1}, {11, 10}, {4, 14}, {4, 17}, {11, 8}, {11, 4}, {9, 0}, {6, 5}, {6, 1}, {10, 6}, {5, 0},
                 {5, 4}, {5, 7}, {10, 4}, {12, 0}})
        EXPECT_GT(world.apps.ta->count_requests(group, command), 0) << group << "/" << command;
}

}  // namespace
