// Start-up and tear-down, the start messages byte for byte, the synchronous
// entry points and the agent core's routing, properties and finger events.
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "agent_fixture.h"
#include "platform/virtual_finger.h"
#include "ree_agent_helper.h"
#include "ree_zor_agent_impl.h"

using namespace zor_agent_test;
using zor_test::get32;
using zor_test::put32;

namespace {

// Runs the agent's entry points and core functions against a simulated application and a fake
// sensor, and judges them by return codes, recorded events, received messages, logs and what the
// process still holds. A test builds an AgentEnv, scripts an answer or changes a property, starts
// the agent and makes its call. Calls that finish on the task thread are followed by a wait for
// their event, while direct core calls first take the operation lock. Thread and descriptor counts
// are read from /proc and mean something only against a baseline taken in the same test. The event
// list and the factory table are process-wide, so tests clear or restore them.
int count_entries(const char* dir) {
    DIR* d = opendir(dir);
    int n = 0;
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}
// A sanitizer's helper thread starts with the first thread the process
// makes: one thread made and joined first keeps it out of the counts.
int threads() {
    static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    // Under emulation a joined thread's entry can linger a moment.
    int n = count_entries("/proc/self/task");
    // Samples 5 ms apart until two agree, so counts of 3, 2, 2 give 2. After 50 rounds the last
    // sample is used.
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int again = count_entries("/proc/self/task");
        if (again == n) break;
        n = again;
    }
    return n;
}

// Polls without a time limit, so a thread that is never joined shows up as a test time-out and not
// as a false result.
bool threads_back_to(int n) {
    return wait_for([n] { return count_entries("/proc/self/task") == n; });
}
// The count includes the descriptor that opendir itself holds; it is in both counts of a
// comparison and cancels out.
int descriptors() { return count_entries("/proc/self/fd"); }

// ---- start-up: every failing step tears down what it made.

zor_ec fail_helper_instance(zor_ext_factory_t*, uint32_t, izor_agent_helper_impl_t**) { return ZOR_BAD_INTERFACE; }

// One way to break the start. A code of 0 means that the start must succeed despite the injection,
// and a null text skips the log check.
struct InitCase {
    const char* name;
    std::function<void(AgentEnv&)> inject;
    zor_ec code;
    const char* text;  // logged by the failing step
};

// Lets gtest print a failing case by its name in place of the raw bytes of the struct.
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

// Has static storage because the factory keeps pointing at it after the injecting function has
// returned.
zor_ext_factory_fntbl_t g_failing_factory;

const std::vector<InitCase> kInitCases = {
    {"HelperInstance",
     [](AgentEnv&) {
         // Copies the working table first, so that just makeinstance fails and the other factory
         // functions stay usable.
         g_failing_factory = *g_zor_ext_factory.fntbl;
         g_failing_factory.makeinstance = fail_helper_instance;
         g_zor_ext_factory.fntbl = &g_failing_factory;
     },
     1, "Failed to make zor agent helper instance [0x08]"},
    // These two only log (below the written priority): the start goes on.
    {"FirstDispatch", [](AgentEnv& e) { e.ta().script_reply(0, 1, {}); }, 0, nullptr},
    {"Version", [](AgentEnv& e) { e.ta().erase_property(0x00010000); }, 0, nullptr},
    {"KeyFetchFails", [](AgentEnv& e) { e.ta().set_keymaster(5, {1, 2}); }, 1, "Get AuthToken key failed"},
    {"KeyLengthZero", [](AgentEnv& e) { e.ta().set_keymaster(0, {}); }, 3, "auth_token_key_len is invalid"},
    {"KeyHandOver", [](AgentEnv& e) { e.ta().script_reply(0x6000, 1, {}); }, 1,
     "Failed to generate AuthToken HMAC [0x01]"},
    {"DeviceOpen", [](AgentEnv& e) { e.zrfp()->set_present(false); }, 1, "Failed to open device [0x10]"},
    {"Resource", [](AgentEnv& e) { e.zrfp()->fail(platform::DevCall::Ioctl, EIO, 0, 1, REE_IO_GET_RESOURCE); }, 1,
     "Failed to get resource"},
    {"Power", [](AgentEnv& e) { e.zrfp()->fail(platform::DevCall::Ioctl, EIO, 0, 1, REE_IO_POWER); }, 1,
     "Failed to enable power control"},
    {"Pin", [](AgentEnv& e) { e.zrfp()->fail(platform::DevCall::Ioctl, EIO, 0, 1, REE_IO_PIN_HIGH); }, 1,
     "Failed to set pin"},
    {"Reset", [](AgentEnv& e) { e.zrfp()->fail(platform::DevCall::Ioctl, EIO, 0, 1, REE_IO_RESET); }, 1,
     "Failed to reset device"},
    {"SensorInit", [](AgentEnv& e) { e.ta().script_reply(0x8001, 1, {}); }, 1, "Failed to initialize sensor"},
    {"VbtUnreadable", [](AgentEnv& e) { e.ta().set_property(ZOR_PROP_SENSOR_VBT, {}); }, 1,
     "Failed to get sensor vbt [0x00][0]"},
    {"VbtFaulty", [](AgentEnv& e) { e.ta().set_property(ZOR_PROP_SENSOR_VBT, {0xFE}); }, 1,
     "Sensor vbt = 0xFE, error detect, power down"},
};

class InitSteps : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitSteps, FailingStepReturnsItsCodeAndLeavesNothing) {
    const InitCase& c = GetParam();
    // The HelperInstance case swaps the process-wide table. It is put back right after
    // zor_init_sdk, before any assertion can leave the test, so later cases start from the real
    // one.
    const zor_ext_factory_fntbl_t* factory_table = g_zor_ext_factory.fntbl;
    {
        AgentEnv env;
        // Taken after the environment exists, so its own threads and descriptors belong to the
        // baseline.
        const int threads_before = threads(), fds_before = descriptors();
        c.inject(env);
        env.take_logs();
        ree_zor_agent_t* agent = nullptr;
        const zor_ec ec = zor_init_sdk(&agent);
        g_zor_ext_factory.fntbl = factory_table;
        EXPECT_EQ(ec, c.code);
        if (c.text) {
            EXPECT_TRUE(env.logged(c.text)) << c.text;
        }
        if (ec == 0) {
            ASSERT_NE(agent, nullptr);
            EXPECT_EQ(zor_uninit_sdk(agent), 0u);
        } else {
            // A failed start has to leave the handle null, since zor_init_sdk refuses a handle
            // that is already set.
            EXPECT_EQ(agent, nullptr);
        }
        EXPECT_TRUE(threads_back_to(threads_before));
        EXPECT_EQ(descriptors(), fds_before);
        EXPECT_EQ(env.zrfp()->open_files(), 0);
        // Compares the two counts with each other and not with 1, because some cases fail before
        // the application is loaded.
        EXPECT_EQ(env.tee().calls("qsc_start_app"), env.tee().calls("qsc_shutdown_app"));
        EXPECT_EQ(g_zor_ext_factory.live_instances, 0u);
        EXPECT_EQ(g_zor_ext_factory.references, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, InitSteps, ::testing::ValuesIn(kInitCases),
                         [](const ::testing::TestParamInfo<InitCase>& i) { return std::string(i.param.name); });

TEST(Init, SetHandleGives3AndCreatesNothing) {
    AgentEnv env;
    const int threads_before = threads();
    // Any non-null value counts as a handle in use. This one points nowhere valid, so the call
    // must refuse it without reading through it.
    ree_zor_agent_t* agent = reinterpret_cast<ree_zor_agent_t*>(0x1);
    EXPECT_EQ(zor_init_sdk(&agent), 3u);
    EXPECT_EQ(zor_init_sdk(nullptr), 3u);
    EXPECT_TRUE(threads_back_to(threads_before));
    EXPECT_EQ(env.tee().calls("qsc_start_app"), 0u);
    EXPECT_TRUE(env.ta().received().empty());
}

TEST(Init, StartsTaskAndMonitorThreadsAndUninitJoinsThem) {
    AgentEnv env;
    const int threads_before = threads(), fds_before = descriptors();
    ASSERT_EQ(env.start(), 0u);
    // The two extra threads are the task thread and the panel monitor.
    EXPECT_TRUE(wait_for([&] { return count_entries("/proc/self/task") == threads_before + 2; }));
    EXPECT_TRUE(env.zrfp()->powered());
    EXPECT_EQ(env.ta().auth_key(), kAuthKey);
    env.stop();
    EXPECT_TRUE(threads_back_to(threads_before));
    EXPECT_EQ(descriptors(), fds_before);
    EXPECT_FALSE(env.zrfp()->powered());
    EXPECT_EQ(env.tee().calls("qsc_start_app"), env.tee().calls("qsc_shutdown_app"));
}

TEST(Init, NullHandlesGive3) {
    EXPECT_EQ(zor_uninit_sdk(nullptr), 3u);
    EXPECT_EQ(zor_cancel(nullptr), 3u);
    EXPECT_EQ(zor_set_active_group(nullptr, 1, "/x"), 3u);
    EXPECT_EQ(zor_acquisition(nullptr), 3u);
    // This call and zor_get_authenticator_id return a 64-bit value and no result code, so a null
    // agent gives 0 here and not 3.
    EXPECT_EQ(zor_pre_enroll(nullptr), 0u);
    EXPECT_EQ(zor_enroll(nullptr, nullptr, 69, 0, 1, 0), 3u);
    EXPECT_EQ(zor_get_authenticator_id(nullptr), 0u);
    EXPECT_EQ(zor_authenticate(nullptr, 1, 0), 3u);
    EXPECT_EQ(zor_remove(nullptr, 0, 0), 3u);
    EXPECT_EQ(zor_enumerate(nullptr), 3u);
    EXPECT_EQ(zor_extra_api(nullptr, 2002, nullptr, 0, nullptr, nullptr), 3u);
    // Returns nothing, so the check is that the call comes back.
    zor_set_on_callback_proc(nullptr, record_event);
    EXPECT_EQ(ree_execute_cmd(nullptr, 0xFFF, nullptr, 0, nullptr, 0, nullptr), 3u);
}

// ---- start messages, byte for byte.

using Entry = std::pair<uint32_t, Bytes>;

// Splits a message into its entries. It starts with an entry count and a byte length, then holds
// tag, size and value for each entry without padding: a value of two words takes 4 + 4 + 8 = 16
// bytes. skip is the offset at which the list begins.
std::vector<Entry> parse(const Bytes& list, size_t skip = 0) {
    std::vector<Entry> out;
    const uint32_t count = get32(&list[skip]);
    size_t pos = skip + 8;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t tag = get32(&list[pos]), size = get32(&list[pos + 4]);
        out.emplace_back(tag, Bytes(list.begin() + pos + 8, list.begin() + pos + 8 + size));
        pos += 8 + size;
    }
    // The entries must use up the whole message, and the length word must leave out the 8 header
    // bytes; a list of 100 bytes states 92.
    EXPECT_EQ(pos, list.size());
    EXPECT_EQ(get32(&list[skip + 4]), list.size() - skip - 8);
    return out;
}

Bytes u32s(std::initializer_list<uint32_t> ws) {
    Bytes b;
    for (uint32_t w : ws) put32(b, w);
    return b;
}

// Builds a zeroed block from (offset, value) pairs, so the expected tables name just the bytes
// that are not zero. Each offset must be below size.
Bytes block(size_t size, std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
    Bytes b(size, 0);
    for (auto [offset, value] : bytes) b[offset] = value;
    return b;
}

// The terminating zero is part of the value: "PATH:/data/vendor/zor/7" has 23 characters and gives
// 24 bytes.
Bytes text(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

TEST(StartMessages, EnrolmentStartByteForByte) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    Bytes token = env.enroll_token();
    env.ta().script_step(0x11, 1, capture_done());
    // The 5 completes the enrolment with the first touch, which keeps the test to a single start
    // message.
    env.ta().script_step(0x11, 3, processed(5));
    ASSERT_EQ(zor_enroll(env.agent(), token.data(), 69, 7, 42, 0), 0u);
    ASSERT_TRUE(env.wait_enroll_end());
    auto starts = env.payloads(0x10);
    ASSERT_EQ(starts.size(), 1u);
    // The 69 token bytes travel in a 72-byte entry with three zeros behind them.
    Bytes token72 = token;
    token72.resize(72, 0);
    const Bytes policy = block(36, {{0, 20}, {4, 2}, {8, 30}, {12, 0xFF}, {13, 0xFF}, {14, 0xFF}, {15, 0x7F},
                                    {21, 2}, {25, 2}, {27, 2}, {29, 2}, {31, 2}, {33, 2}});
    // Two groups with the same values, the second 40 bytes after the first: 48 to 73, then 88 to
    // 113. A change to one group normally belongs in the other too. The next block repeats its
    // group from 44 at 84 in the same way.
    const Bytes block_a = block(644, {{0, 3}, {48, 16}, {50, 97}, {53, 45}, {54, 45}, {56, 72}, {68, 85},
                                      {69, 80}, {73, 255}, {88, 16}, {90, 97}, {93, 45}, {94, 45}, {96, 72},
                                      {108, 85}, {109, 80}, {113, 255}});
    const Bytes block_b = block(644, {{0, 3}, {44, 16}, {49, 45}, {52, 72}, {65, 40}, {70, 40}, {84, 16},
                                      {89, 45}, {92, 72}, {105, 40}, {110, 40}});
    // The comparison covers the order of the entries as well as their content. The closing entry
    // with tag 0 and no value is part of the count. The one-byte value of 0x6204011F is not
    // padded, so the entries behind it are not aligned to words.
    const std::vector<Entry> want = {
        {0x21040101, token72},        {0x40040101, u32s({2, 7})},  {0x40048102, u32s({3, 1})},
        {0x40040106, policy},         {0x61040108, block_a},       {0x6104010B, block_b},
        {0x6104010E, u32s({0})},      {0x62040101, u32s({48})},    {0x62040118, u32s({800})},
        {0x62040119, u32s({500})},    {0x62040106, u32s({50})},    {0x6204011D, u32s({3})},
        {0x6204011F, Bytes{10}},      {0xA0040101, text("PATH:/data/vendor/zor/7")},
        {0xA1040102, u32s({1})},      {0x20040102, u32s({1})},     {0, Bytes{}},
    };
    EXPECT_EQ(parse(starts[0]), want);
}

TEST(StartMessages, VerificationStartByteForByte) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    // The active group's start is the last verification start so far.
    auto starts = env.payloads(0x20);
    ASSERT_FALSE(starts.empty());
    const Bytes match = block(48, {{0, 0x01}, {1, 0x05}, {2, 4}, {10, 0x40}, {29, 100}, {44, 1}});
    // The groups at 168, 208 and 248 are equal; the one at 408 has the same layout but starts with
    // 16 where they have 48.
    const Bytes block_a = block(
        644, {{0, 3},     {168, 48},  {170, 97},  {173, 45},  {174, 45},  {176, 72},  {188, 85},  {189, 80},
              {193, 255}, {208, 48},  {210, 97},  {213, 45},  {214, 45},  {216, 72},  {228, 85},  {229, 80},
              {233, 255}, {248, 48},  {250, 97},  {253, 45},  {254, 45},  {256, 72},  {268, 85},  {269, 80},
              {273, 255}, {408, 16},  {410, 97},  {413, 45},  {414, 45},  {416, 72},  {428, 85},  {429, 80},
              {433, 255}, {448, 30},  {488, 255}, {489, 255}, {490, 255}, {491, 255}});
    // The groups at 164 and 204 are equal, and the one at 404 lacks their two 255 bytes.
    const Bytes block_b = block(644, {{0, 3},    {164, 16}, {169, 45}, {172, 72}, {173, 255}, {174, 255},
                                      {190, 60}, {204, 16}, {209, 45}, {212, 72}, {213, 255}, {214, 255},
                                      {230, 60}, {404, 16}, {409, 45}, {412, 72}, {430, 60}});
    // From tag 0x6104010E to the end this list equals that of the enrolment start, so a change to
    // the common settings has to be made in both tests.
    const std::vector<Entry> want = {
        {0x42040101, u32s({2, 7})},  {0x42048102, u32s({3, 1})},    {0x42040103, u32s({1})},
        {0x42040105, u32s({1})},     {0x42040106, u32s({1})},       {0x42040109, u32s({1})},
        {0x4204010A, match},         {0x4204010E, u32s({10})},      {0x4204010F, u32s({500})},
        {0xA0040102, u32s({1536000})}, {0x61040108, block_a},       {0x6104010B, block_b},
        {0x6104010E, u32s({0})},     {0x62040101, u32s({48})},      {0x62040118, u32s({800})},
        {0x62040119, u32s({500})},   {0x62040106, u32s({50})},      {0x6204011D, u32s({3})},
        {0x6204011F, Bytes{10}},     {0xA0040101, text("PATH:/data/vendor/zor/7")},
        {0xA1040102, u32s({1})},     {0x20040102, u32s({1})},       {0, Bytes{}},
    };
    EXPECT_EQ(parse(starts.back()), want);
}

// ---- synchronous entry points.

TEST(Entries, CallbackProcGetsEvent1AtOnce) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    zor_set_on_callback_proc(env.agent(), record_event);
    // start() leaves the list empty although it registers the recorder too, so the single 1 comes
    // from the registration made here.
    EXPECT_EQ(event_ids(), (std::vector<uint32_t>{1}));
}

TEST(Entries, PreEnrollAndAuthenticatorId) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    const uint64_t challenge = zor_pre_enroll(env.agent());
    EXPECT_EQ(challenge, env.ta().challenge());
    EXPECT_NE(challenge, 1u);
    EXPECT_EQ(zor_get_authenticator_id(env.agent()), 0x1000000087654321ull);
    // Three bytes are too short for the 64-bit id, and the call answers 0 instead of a partly
    // filled value.
    env.ta().set_property(ZOR_PROP_AUTHENTICATOR_ID, {1, 2, 3});
    EXPECT_EQ(zor_get_authenticator_id(env.agent()), 0u);
    EXPECT_EQ(zor_post_enroll(env.agent()), 0u);
}

// Reduces the recorded events with this id to group, finger and remaining count, in the order they
// were sent.
std::vector<std::array<uint32_t, 3>> records(uint32_t id) {
    std::vector<std::array<uint32_t, 3>> out;
    for (const Event& e : events()) {
        if (e.id == id) out.push_back({e.record.gid, e.record.fid, e.record.remaining});
    }
    return out;
}

TEST(Entries, EnumerateReportsEachFingerOrOneEmptyRecord) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    ASSERT_EQ(zor_enumerate(env.agent()), 0u);
    EXPECT_EQ(records(1200), (std::vector<std::array<uint32_t, 3>>{{7, 0, 0}}));
    env.ta().add_template(0, "User-42");
    env.ta().add_template(4, "User-42");
    clear_events();
    ASSERT_EQ(zor_enumerate(env.agent()), 0u);
    // The last number counts the records still to come, so the final one carries 0. Slots 0 and 4
    // appear as fingers 1000 and 1004; with no finger at all, the one record holds finger 0.
    EXPECT_EQ(records(1200), (std::vector<std::array<uint32_t, 3>>{{7, 1000, 1}, {7, 1004, 0}}));
}

TEST(Entries, EnumerateChecksValidityOnceAndDropsAnInvalidRegistration) {
    AgentEnv env;
    env.ta().add_template(2, "User-42");
    env.ta().set_validity(1);
    ASSERT_EQ(env.start(), 0u);
    ASSERT_EQ(zor_enumerate(env.agent()), 0u);
    EXPECT_EQ(records(1200), (std::vector<std::array<uint32_t, 3>>{{7, 0, 0}}));
    // Dropping the registration sends ten removals although one template was stored, so it does
    // not depend on what the registration lists.
    EXPECT_EQ(env.payloads(0x3003).size(), 10u);
    EXPECT_TRUE(env.ta().templates().empty());
    env.ta().add_template(2, "User-42");
    clear_events();
    ASSERT_EQ(zor_enumerate(env.agent()), 0u);  // no second check
    // The total is still 1 after two enumerations. The second one therefore reports the new
    // template as it is, even though the validity answer has not changed.
    EXPECT_EQ(env.payloads(0x8002).size(), 1u);
    EXPECT_EQ(records(1200), (std::vector<std::array<uint32_t, 3>>{{7, 1002, 0}}));
}

TEST(Entries, RemoveTable) {
    struct Case {
        uint32_t gid, fid;
        zor_ec code;
        std::vector<std::array<uint32_t, 3>> events;
        size_t left;
    };
    const Case cases[] = {
        {8, 0, 3, {}, 2},                                // not the active group
        {7, 1005, 0, {{7, 1005, 0}}, 2},                 // not enrolled
        {7, 1003, 0, {{7, 1003, 0}}, 1},                 // one finger
        {7, 0, 0, {{7, 1000, 1}, {7, 1003, 0}}, 0},      // all
    };
    for (const Case& c : cases) {
        // Each row needs a fresh environment because the removals change the stored templates.
        AgentEnv env;
        env.ta().add_template(0, "User-42");
        env.ta().add_template(3, "User-42");
        ASSERT_EQ(env.start(), 0u);
        EXPECT_EQ(zor_remove(env.agent(), c.gid, c.fid), c.code) << c.fid;
        EXPECT_EQ(records(1201), c.events) << c.fid;
        EXPECT_EQ(env.ta().templates().size(), c.left) << c.fid;
    }
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    EXPECT_EQ(zor_remove(env.agent(), 7, 0), 0u);
    EXPECT_EQ(records(1201), (std::vector<std::array<uint32_t, 3>>{{7, 0, 0}}));
}

// The application refusing one removal: that finger is not reported as
// removed and the entry says so, even when a later finger goes.
TEST(Entries, RefusedRemovalIsNotReportedAsRemoved) {
    AgentEnv env;
    env.ta().add_template(3, "User-42");
    ASSERT_EQ(env.start(), 0u);
    // The registration lists slot 0 too, which the application's store lacks.
    Bytes record(312, 0);
    const uint32_t fid0 = 1000, fid3 = 1003, name_length = 7;
    // The fields are copied with memcpy because several sit at offsets that are not word-aligned,
    // such as the name length at 50. The name follows at 54, and its length of 7 does not count a
    // terminator.
    memcpy(&record[0], &fid0, 4);
    memcpy(&record[12], &fid3, 4);
    record[43] = 3;
    memcpy(&record[50], &name_length, 4);
    memcpy(&record[54], "User-42", 7);
    env.ta().set_registration(record);
    clear_events();
    // The refusal of finger 1000 decides the result, but the loop goes on: finger 1003 is removed
    // and reported with nothing remaining.
    EXPECT_EQ(zor_remove(env.agent(), 7, 0), 1u);
    EXPECT_EQ(records(1201), (std::vector<std::array<uint32_t, 3>>{{7, 1003, 0}}));
    EXPECT_TRUE(env.ta().templates().empty());
}

TEST(Entries, RemoveSendsTheIdentityRecord) {
    AgentEnv env;
    env.ta().add_template(3, "User-42");
    ASSERT_EQ(env.start(), 0u);
    ASSERT_EQ(zor_remove(env.agent(), 7, 1003), 0u);
    auto sent = env.payloads(0x3003);
    ASSERT_EQ(sent.size(), 1u);
    auto list = parse(sent[0]);
    ASSERT_EQ(list.size(), 1u);
    // The first word is 21, the number of bytes in use: 4 + 4 + 1 + 4 before the name and 8 for
    // "User-42" with its terminator. The 8 is also the length word in front of the name. Unlike in
    // the stored registration, the terminator is counted here.
    Bytes record = u32s({7 + 14, 1});
    record.push_back(3);
    put32(record, 8);
    const std::string name = "User-42";
    record.insert(record.end(), name.begin(), name.end());
    // The zeros end the name and fill the record to its fixed size, 13 bytes of fields and 256 for
    // the name.
    record.resize(269, 0);
    EXPECT_EQ(list[0], (Entry{0x40040105, record}));
}

TEST(Entries, NewPathEndsTheWorkflowAndRevalidates) {
    AgentEnv env;
    env.ta().add_template(1, "User-42");
    ASSERT_EQ(env.start(), 0u);
    // Uses up the validity check that is due after the start, so that the count taken next grows
    // only if the new path asks for another one.
    ASSERT_EQ(zor_enumerate(env.agent()), 0u);  // the check after start
    const size_t checks = env.payloads(0x8002).size();
    env.clear_received_mark();
    ASSERT_EQ(zor_set_active_group(env.agent(), 9, "/data/other"), 0u);
    // The running verification is ended with 0x2F before the new start 0x20, since the start
    // message carries the path.
    EXPECT_EQ(env.flow_commands(), (std::vector<Cmd>{{0x2F, 0}, {0x20, 0}}));
    auto paths = env.payloads(0x8003);
    ASSERT_FALSE(paths.empty());
    auto list = parse(paths.back());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].first, 0x20040101u);
    // Here the path is zero-filled to 256 bytes, whereas the start messages send just the text and
    // its terminator.
    ASSERT_EQ(list[0].second.size(), 256u);
    EXPECT_STREQ(reinterpret_cast<const char*>(list[0].second.data()), "PATH:/data/other");
    clear_events();
    ASSERT_EQ(zor_enumerate(env.agent()), 0u);
    EXPECT_EQ(env.payloads(0x8002).size(), checks + 1);
    EXPECT_EQ(records(1200), (std::vector<std::array<uint32_t, 3>>{{9, 1001, 0}}));
    // The same path again: nothing is ended.
    env.clear_received_mark();
    ASSERT_EQ(zor_set_active_group(env.agent(), 9, "/data/other"), 0u);
    EXPECT_TRUE(env.flow_commands().empty());
}

// The return value does not tell the caller about the failed start. Event 1027 does, and by then
// the device is closed and the agent is marked unavailable.
TEST(Entries, ActiveGroupWhoseStartFailsReports1027AndReturns0) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    env.ta().script_reply(0x20, 86, {});
    ASSERT_EQ(zor_set_active_group(env.agent(), 7, "/data/new"), 0u);
    EXPECT_EQ(event_ids(), (std::vector<uint32_t>{1027}));
    EXPECT_TRUE(env.agent()->hw_unavailable);
    EXPECT_EQ(env.zrfp()->open_files(), 0);
}

TEST(Entries, ExtraCommands) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    ree_zor_agent_t* a = env.agent();
    // An item is its id word followed by the raw value, all sent under command 2002.
    auto item = [&](uint32_t id, const Bytes& value) {
        Bytes in = u32s({id});
        in.insert(in.end(), value.begin(), value.end());
        return zor_extra_api(a, 2002, in.data(), static_cast<uint32_t>(in.size()), nullptr, nullptr);
    };
    // An unknown command is accepted and ignored, while an unknown item of command 2002, such as
    // 999 below, gives 1.
    EXPECT_EQ(zor_extra_api(a, 12345, nullptr, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(item(102, {'2', '7', '0', 'd'}), 0u);
    EXPECT_EQ(a->angle_index, 6u);
    // A refused angle leaves the earlier index in place. A refused gain list behaves differently
    // and resets its count to 0.
    EXPECT_EQ(item(102, {'3', '0', 'd'}), 1u);
    EXPECT_EQ(a->angle_index, 6u);
    EXPECT_EQ(item(1, Bytes{9, 0, 7}), 0u);
    EXPECT_EQ(a->gain_count, 2u);
    EXPECT_EQ(item(1, Bytes(16, 5)), 1u);
    EXPECT_EQ(a->gain_count, 0u);
    EXPECT_EQ(item(2, u32s({static_cast<uint32_t>(-3)})), 0u);
    EXPECT_EQ(a->thh_offset, -3);
    EXPECT_EQ(item(2, {1, 2}), 1u);
    EXPECT_EQ(item(104, {2}), 1u);
    EXPECT_EQ(item(105, {3}), 0u);
    EXPECT_EQ(item(105, {4}), 1u);
    EXPECT_EQ(item(999, {1}), 1u);
    // An id without a value is refused. The temporary buffer lives until the end of the full
    // expression, so its pointer is valid during the call.
    EXPECT_EQ(zor_extra_api(a, 2002, Bytes{1, 0, 0, 0}.data(), 4, nullptr, nullptr), 1u);
    // The account name: at most 255 bytes, always terminated.
    EXPECT_EQ(item(201, Bytes(257, 'x')), 1u);
    // 256 bytes are accepted but cut to 255, which leaves room for the terminator; 257 are
    // refused. The shorter name set afterwards must not show the rest of the long one.
    EXPECT_EQ(item(201, Bytes(256, 'y')), 0u);
    EXPECT_EQ(strlen(a->account), 255u);
    EXPECT_EQ(item(201, {'B', 'o', 'b'}), 0u);
    EXPECT_STREQ(a->account, "Bob");
}

// ---- the agent core, called as a synchronous entry would (under the lock).

struct Locked {
    // Declare this after the AgentEnv: it is then destroyed first and the lock is free again
    // before the environment stops the agent. The try must succeed even though the idle task runs,
    // because that task gives way to callers.
    Locked() { EXPECT_EQ(thread_try_lock_operation(), 0u); }
    ~Locked() { thread_unlock_operation(); }
};

TEST(Core, WorkflowGuardsSendNothing) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    Locked lock;
    ree_zor_agent_t* a = env.agent();
    // start() sets an active group, which leaves a verification running as workflow 3. Steps of an
    // enrolment or acquisition are therefore out of place and must be refused before a message
    // goes out.
    ASSERT_EQ(a->current_workflow, 3u);
    const size_t before = env.ta().received().size();
    zor_command_t enroll_step{0x11, 1, nullptr, 0, nullptr, 0};
    EXPECT_EQ(ree_cmd_handler(a, &enroll_step, nullptr), 1u);
    zor_command_t acq_step{0x41, 1, nullptr, 0, nullptr, 0};
    EXPECT_EQ(ree_cmd_handler(a, &acq_step, nullptr), 1u);
    EXPECT_EQ(env.ta().received().size(), before);
    EXPECT_TRUE(env.logged("Enroll cmd, current_workflow = 3"));
}

TEST(Core, DirectCommandWithoutPayloadSendsTheEvent) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    Locked lock;
    zor_command_t c{0xFFF, 5, nullptr, 0, nullptr, 0};
    EXPECT_EQ(ree_cmd_handler(env.agent(), &c, nullptr), 0u);
    // With no payload given, the event word 5 itself becomes the four-byte payload.
    EXPECT_EQ(env.payloads(0xFFF).back(), u32s({5}));
}

TEST(Core, DirectReplyIsCopiedOnlyWhenItFits) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    Locked lock;
    uint32_t key = ZOR_PROP_DEVICE_ID;
    for (uint32_t capacity : {8u, 1u}) {
        uint8_t reply[8] = {}, copy[8] = {0xEE, 0xEE};
        zor_exec_result_t r{};
        r.reply = copy;
        // response_size is the capacity on the way in and the true size on the way out. The id has
        // 2 bytes: with capacity 8 they are copied, with capacity 1 the copy keeps its 0xEE bytes,
        // and both calls return 0 and report 2. A caller has to compare the sizes itself.
        r.response_size = capacity;
        zor_command_t c{0xFFFFFFFF, 0, &key, 4, reply, sizeof reply};
        ASSERT_EQ(ree_cmd_handler(env.agent(), &c, &r), 0u);
        EXPECT_EQ(r.response_size, 2u);
        EXPECT_EQ(copy[0], capacity >= 2 ? 0x11 : 0xEE) << capacity;
        EXPECT_EQ(copy[1], capacity >= 2 ? 0x06 : 0xEE) << capacity;
    }
}

TEST(Core, PropsetZeroNeverStartsAWorkflow) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    Locked lock;
    ree_zor_agent_t* a = env.agent();
    // No workflow runs from here on, so a start message that appears later was caused by a
    // property read.
    ASSERT_EQ(ree_workflow_end(a, a->current_workflow), 0u);
    const size_t starts = env.payloads(0x20).size();
    char version[128];
    uint32_t size = 0;
    EXPECT_EQ(ree_get_zor_prop(a, 0x00010000, version, sizeof version, &size), 0u);
    EXPECT_EQ(env.payloads(0x20).size(), starts);
    EXPECT_EQ(a->current_workflow, 0u);
    // A non-zero propset does.
    uint8_t vbt = 0;
    EXPECT_EQ(ree_get_zor_prop(a, ZOR_PROP_SENSOR_VBT, &vbt, 1, &size), 0u);
    EXPECT_EQ(env.payloads(0x20).size(), starts + 1);
    EXPECT_EQ(a->current_workflow, 3u);
}

size_t id_reads(AgentEnv& env) {
    size_t n = 0;
    // The size is tested first, so get32 is not used on a shorter payload. Each match adds 1.
    for (const Bytes& p : env.payloads(0xFFFFFFFF)) n += p.size() == 4 && get32(p.data()) == ZOR_PROP_DEVICE_ID;
    return n;
}

TEST(Core, DieCheckReadsTheSensorIdOncePerMinute) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    Locked lock;
    ree_zor_agent_t* a = env.agent();
    // The check reads the id only when more than a minute has passed on the fake clock. The 30
    // seconds added later are too few, so the count stays at 1.
    env.clock().advance(std::chrono::seconds(61));
    EXPECT_EQ(ree_die_check(a), 0u);
    EXPECT_EQ(id_reads(env), 1u);
    env.clock().advance(std::chrono::seconds(30));
    EXPECT_EQ(ree_die_check(a), 0u);
    EXPECT_EQ(id_reads(env), 1u);
    EXPECT_FALSE(a->hw_unavailable);
    EXPECT_TRUE(event_ids().empty());
}

TEST(Core, OtherSensorModelFailsTheDieCheck) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    Locked lock;
    ree_zor_agent_t* a = env.agent();
    env.ta().set_property(ZOR_PROP_DEVICE_ID, {0x10, 0x06});
    env.clock().advance(std::chrono::seconds(61));
    // The check returns 0 even when the model is wrong. The failure is visible in event 1027, the
    // unavailable flag and the closed device.
    EXPECT_EQ(ree_die_check(a), 0u);
    EXPECT_EQ(a->common_info.capture_type[1], 6u);
    EXPECT_EQ(event_ids(), (std::vector<uint32_t>{1027}));
    EXPECT_TRUE(a->hw_unavailable);
    EXPECT_EQ(a->io, nullptr);
    EXPECT_EQ(env.zrfp()->open_files(), 0);
}

// A sensor found faulty releases the device; the panel monitor polls that
// device's socket, so the monitor must be stopped and joined first.
TEST(Core, SensorShutdownStopsThePanelMonitorFirst) {
    AgentEnv env;
    const int threads_before = threads();
    ASSERT_EQ(env.start(), 0u);
    ASSERT_TRUE(wait_for([&] { return count_entries("/proc/self/task") == threads_before + 2; }));
    // The monitor is in its loop.
    const std::string noise = std::string("add@/devices/other\0ACTION=add\0", 31);
    // Sending is retried until the monitor takes the message. This one says nothing about the
    // panel, so it proves that the loop runs without asking for a die check.
    ASSERT_TRUE(wait_for([&] { return env.uevent()->send(noise); }));
    env.ta().script_reply(0x10, 86, {});
    Bytes token = env.enroll_token();
    clear_events();
    // The enrolment is accepted first and fails later on the task thread, when the application
    // answers its start with 86. The result arrives as event 1001.
    ASSERT_EQ(zor_enroll(env.agent(), token.data(), 69, 7, 42, 0), 0u);
    ASSERT_TRUE(env.wait_event(1001));
    EXPECT_EQ(env.agent()->io, nullptr);
    // Only the task thread is left.
    EXPECT_TRUE(wait_for([&] { return count_entries("/proc/self/task") == threads_before + 1; }));
    // Stopping must also work when the monitor has already been joined and the device released.
    env.stop();
    EXPECT_TRUE(threads_back_to(threads_before));
}

// The panel turning on while a verification waits for a touch runs the die
// check from inside the wait; a failing check releases the device the wait is
// polling, so the wait must end first and the release follow it.
TEST(Core, DieCheckFailingInsideAFingerWaitEndsTheWaitFirst) {
    AgentEnv env;
    env.ta().add_template(0, "User-42");
    ASSERT_EQ(env.start(), 0u);
    // The lifted finger keeps the verification in its wait after the skipped capture.
    platform::virtual_finger().up();
    env.ta().script_step(0x21, 1, capture_skip(0));
    env.ta().set_property(ZOR_PROP_DEVICE_ID, {0x10, 0x06});
    clear_events();
    ASSERT_EQ(zor_authenticate(env.agent(), 5, 7), 0u);
    // Event 1020 shows that the capture was handled. Moving the clock makes the die check due, and
    // it finds the changed id once the panel message arrives.
    ASSERT_TRUE(env.wait_event(1020));
    env.clock().advance(std::chrono::seconds(61));
    const std::string message = std::string("change@/devices/panel\0PANEL=1\0", 30);
    // The length of 30 given for the message is 21 + 1 + 7 + 1 and keeps the zeros between its
    // fields; without it the string would end after the device path.
    ASSERT_TRUE(wait_for([&] { return env.uevent()->send(message); }));
    // Each try of the wait ends on the clock; the callback runs after it.
    ASSERT_TRUE(wait_for([&] {
        // The fake clock moves only when told to, so each round advances it past one try of the
        // wait. The short real sleep gives the agent's threads time to react.
        env.clock().advance(std::chrono::milliseconds(600));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::vector<uint32_t> ids = event_ids();
        return std::find(ids.begin(), ids.end(), 1100u) != ids.end();
    }));
    // The exact order matters: 1027 from the failed check comes first, then the events that close
    // the verification, with 1100 last. The device is looked at after that, when the release is
    // done.
    EXPECT_EQ(event_ids(), (std::vector<uint32_t>{1020, 1027, 1021, 1026, 1100}));
    EXPECT_TRUE(env.agent()->hw_unavailable);
    EXPECT_EQ(env.agent()->io, nullptr);
    EXPECT_EQ(env.zrfp()->open_files(), 0);
}

// The panel turning on makes the idle task run the die check.
TEST(Core, PanelOnTriggersTheDieCheckFromTheIdleTask) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    // The idle task powers the sensor down once it has the task thread.
    ASSERT_TRUE(wait_for([&] {
        for (const auto& c : env.ta().commands()) {
            if (c.first == 0x21 && c.second == 11) return true;
        }
        return false;
    }));
    env.clock().advance(std::chrono::seconds(61));
    // Confirms that the start has not read the id this way, so the single read seen later belongs
    // to the panel message.
    ASSERT_EQ(id_reads(env), 0u);
    const std::string message = std::string("change@/devices/panel\0PANEL=1\0", 30);
    ASSERT_TRUE(wait_for([&] { return env.uevent()->send(message); }));
    EXPECT_TRUE(wait_for([&] { return id_reads(env) == 1; }));
    EXPECT_FALSE(env.agent()->hw_unavailable);
    // A synchronous entry still gets the lock from the waiting idle task.
    EXPECT_EQ(zor_enumerate(env.agent()), 0u);
}

// A panel-on that lands while the idle task is not waiting (here: while a
// caller holds the lock) is still checked once the idle task runs again; its
// start drains the screen semaphore and must not drop that wake-up.
TEST(Core, PanelOnBeforeTheIdleTaskWaitsIsNotLost) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    ree_zor_agent_t* a = env.agent();
    {
        Locked lock;
        env.clock().advance(std::chrono::seconds(61));
        const std::string message = std::string("change@/devices/panel\0PANEL=1\0", 30);
        ASSERT_TRUE(wait_for([&] { return env.uevent()->send(message); }));
        // The monitor thread sets this flag without the operation lock, so it is read atomically.
        // Waiting for it makes sure that the wake-up was posted while the lock was still held.
        ASSERT_TRUE(wait_for([&] { return __atomic_load_n(&a->die_check_pending, __ATOMIC_ACQUIRE) != 0; }));
        EXPECT_EQ(id_reads(env), 0u);
    }
    EXPECT_TRUE(wait_for([&] { return id_reads(env) == 1; }));
    EXPECT_FALSE(a->hw_unavailable);
    EXPECT_EQ(zor_enumerate(a), 0u);
    // One panel message leads to one check; neither the semaphore nor the pending flag may cause a
    // second read.
    EXPECT_EQ(id_reads(env), 1u);
}

TEST(Core, FingerOnEvents) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    Locked lock;
    ree_zor_agent_t* a = env.agent();
    // Pairs of condition and expected event, where 0 means that no event is sent. Condition 16 is
    // a good capture and stays silent, and conditions without a meaning of their own, 0 among
    // them, give 1019.
    const std::pair<uint32_t, uint32_t> table[] = {{1, 1017}, {2, 1017}, {5, 1018}, {16, 0}, {21, 1015},
                                                   {22, 1015}, {3, 1019}, {17, 1019}, {0, 1019}};
    for (auto [condition, event] : table) {
        clear_events();
        EXPECT_EQ(ree_evt_finger_on_callback(a, &condition), event) << condition;
        EXPECT_EQ(event_ids(), event ? std::vector<uint32_t>{event} : std::vector<uint32_t>{}) << condition;
    }
    // With this trigger type, condition 1 is silent, although it gave 1017 in the table.
    a->verify_trigger_type = 0;
    const uint32_t empty = 1;
    EXPECT_EQ(ree_evt_finger_on_callback(a, &empty), 0u);
    a->verify_trigger_type = 1;
}

TEST(Core, PendingResponseChecksSizes) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    Locked lock;
    uint8_t out[4] = {};
    // A zero size or a null agent is refused with 3. Having nothing pending is no error: the valid
    // call below returns 0 and just logs it.
    EXPECT_EQ(ree_get_zor_pending_response(env.agent(), 0x54415441, out, 0), 3u);
    EXPECT_EQ(ree_get_zor_pending_response(nullptr, 0x54415441, out, 4), 3u);
    EXPECT_EQ(ree_get_zor_pending_response(env.agent(), 0x54415441, out, 4), 0u);
    EXPECT_TRUE(env.logged("NULL p_node [-1, 4]"));
}

}  // namespace
