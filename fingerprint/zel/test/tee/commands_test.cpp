// Command wrappers: the request bytes the application receives, against the
// layouts of the command set, and what reaches the caller.
#include <gtest/gtest.h>

#include <thread>

#include "platform/virtual_finger.h"
#include "sha256.h"
#include "tee_fixture.h"
#include "zel_tee.h"
#include "zel_tee_kpi.h"
#include "zel_tee_sensor.h"

namespace {

using namespace zel_sim;

// Fill value for bytes a wrapper must leave alone. It is not 0, so an untouched byte can be told
// from a cleared one.
constexpr uint8_t kSentinel = 0xEE;

// Bytes expected in a request, starting at an offset from the beginning of the message.
struct Field {
    size_t offset;
    Bytes bytes;
};

// Least significant byte first: 69 becomes 45 00 00 00 in hex.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// The low word goes first, so the eight bytes are little-endian as a whole.
Bytes le64(uint64_t v) {
    Bytes b = le32(uint32_t(v)), h = le32(uint32_t(v >> 32));
    b.insert(b.end(), h.begin(), h.end());
    return b;
}

// One row of the layout table: call is run and must return 0, then the newest request of group and
// command is compared. Fields win over both ranges. In the capture row, byte 8 is 0 and the words
// at 12 and 20 are 0 and 1, while bytes 9 to 11, 16 to 19 and 24 to 63 must still be 0xEE. In the
// test_command row, 44 to 47 hold 0x99, the rest of 8 to 51 is 0, and 52 to 63 stay 0xEE.
struct Layout {
    const char* name;
    std::function<int32_t(zel_tee_t*, zel_tee_sensor_t*)> call;
    uint32_t group, command;
    uint32_t buffer_len;          // the length word the transport sent
    std::vector<Field> fields;
    size_t cleared_to;            // bytes 8..cleared_to-1 outside the fields are 0 (0: none)
    size_t kept_from, kept_to;    // bytes left as they were (0xEE), when kept_to > 0
};

// Adds a sensor handle on top of the TEE handle. The sensor handle is made from m_tee, so it is
// created after it and released before it.
class Commands : public TeeFixture {
protected:
    void SetUp() override {
        TeeFixture::SetUp();
        ASSERT_NE(open_tee(), nullptr);
        m_sensor = zel_tee_sensor_init(m_tee);
        ASSERT_NE(m_sensor, nullptr);
    }
    void TearDown() override {
        zel_tee_sensor_release(m_sensor);
        // The finger is reset as well, so that a position or force set by one test does not carry
        // over into the next.
        platform::virtual_finger().reset();
        TeeFixture::TearDown();
    }
    // Overwrites the whole shared command buffer, header included, so that whatever differs from
    // the sentinel afterwards was written by a later call.
    void fill_command_buffer() { memset(m_tee->cmd_buf->addr, kSentinel, m_tee->cmd_buf->length); }
    zel_tee_sensor_t* m_sensor = nullptr;
};

// All 24 values differ, so a shifted or swapped byte shows up in the comparison.
const uint8_t kNav[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
// Counts from 1 to 69, which makes each position recognisable. It is not built by make_token(), so
// it can only be used with token validation switched off.
Bytes token_bytes() {
    Bytes t(69);
    for (size_t i = 0; i < t.size(); ++i) t[i] = uint8_t(i + 1);
    return t;
}

// Set by the test before the table is built.
std::string g_db_file;
// The key hand-over row copies the size and bytes of this key while layouts() runs. Filling it in
// later would leave that row expecting an empty key.
Bytes g_key;
// Served by the application as its database blob, so its size of 40 is what the store and load
// rows expect in their size words.
const Bytes kDbBlob = Bytes(40, 0x3C);
const Bytes kDebugObject = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

// Builds the table in the order the rows are run. A wrapper that sends several commands appears
// once for each command to be checked: the four store rows make the same call but look at commands
// 6, 14, 16 and 15 of group 4. The load rows use the path the store rows were given before them.
std::vector<Layout> layouts() {
    // Static, like u and buf below, because the lambdas run after this function has returned and
    // still use the storage.
    static zel_sensortest_input_t input_record;
    zel_sensortest_input_t* in = &input_record;
    // Gives the record the values 0x40 to 0x5B, none of them 0 or the sentinel, so a byte that was
    // not copied into the request is noticed.
    for (int i = 0; i < 28; ++i) in->bytes[i] = uint8_t(0x40 + i);
    Bytes input(in->bytes, in->bytes + 28);
    static uint32_t u;
    static uint8_t buf[64];
    // Wrappers that return a handle or a non-negative status have their result mapped to 0, since
    // the test accepts nothing else. Test number 1 is expected to arrive as 7, both in the support
    // query and in the run. Rows with a buffer length of 4096 name no kept range; the sentinel
    // fill covers only m_tee->cmd_buf.
    return {
            {"set_auth_challenge", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_set_auth_challenge(t, 0x1122334455667788ull); },
             3, 1, 8192, {{8, le64(0x1122334455667788ull)}}, 0, 16, 64},
            {"get_enrol_challenge", [](zel_tee_t* t, zel_tee_sensor_t*) { uint64_t c; return zel_tee_get_enrol_challenge(t, &c); },
             3, 2, 8192, {}, 0, 8, 64},
            {"authorize_enrol", [](zel_tee_t* t, zel_tee_sensor_t*) {
                 // The counting token would not pass validation. Switching it off sends a 3/6
                 // request first, which does not disturb the row because only the 3/3 request is
                 // compared.
                 zel_tee_set_token_validation_enable(t, 0);
                 const Bytes tok = token_bytes();
                 return zel_tee_authorize_enrol(t, tok.data(), 69); },
             3, 3, 4096, {{8, le32(69)}, {12, token_bytes()}}, 0, 0, 0},
            {"set_token_validation_enable", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_set_token_validation_enable(t, 0); },
             3, 6, 8192, {{8, {0}}}, 0, 9, 64},
            {"is_test_supported", [](zel_tee_t*, zel_tee_sensor_t* s) { int32_t r = zel_tee_sensortest_is_test_supported(s, 1, &u); return r >= 0 ? 0 : r; },
             5, 3, 8192, {{8, le32(7)}}, 0, 12, 64},
            {"capture_uncalibrated", [](zel_tee_t*, zel_tee_sensor_t* s) { return zel_tee_sensortest_capture_uncalibrated(s); },
             5, 6, 8192, {}, 0, 8, 64},
            {"test_command", [](zel_tee_t*, zel_tee_sensor_t* s) { u = 0x99; return zel_tee_sensortest_test_command(s, 9, &u); },
             5, 9, 8192, {{44, le32(0x99)}}, 52, 52, 64},
            {"run_test 1 as 7", [in](zel_tee_t*, zel_tee_sensor_t* s) { uint32_t a, b, c; return zel_tee_sensortest_run_test(s, 1, 0, in, &a, &b, &c); },
             5, 4, 8192, {{8, le32(7)}, {12, input}}, 52, 52, 64},
            {"self-test cleanup", [](zel_tee_t*, zel_tee_sensor_t* s) { u = 0x31; return zel_tee_sensortest_test_command(s, 2, &u); },
             5, 2, 8192, {{44, le32(0x31)}}, 52, 52, 64},
            {"get_auth_result", [](zel_tee_t* t, zel_tee_sensor_t*) {
                 static uint8_t out[69];
                 // Hands the key over first, because the issued token ends in a MAC made with that
                 // key.
                 zel_tee_init_hw_auth(t);
                 return zel_tee_get_auth_result(t, out, 69); },
             3, 4, 4096, {{8, le32(69)}}, 0, 0, 0},
            {"debug_get_retrieve_size", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_debug_get_retrieve_size(t, 5, &u); },
             6, 5, 8192, {{8, le32(0)}, {12, le32(5)}}, 0, 16, 64},
            {"get_enhanced_image_size", [](zel_tee_t* t, zel_tee_sensor_t*) { int16_t w, h; return zel_tee_get_enhanced_image_size(t, &w, &h); },
             6, 5, 8192, {{8, le32(0)}, {12, le32(2)}}, 0, 16, 64},
            {"debug_disable_check_pixels", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_debug_disable_check_pixels(t); },
             6, 6, 8192, {{8, le64(0)}}, 0, 16, 64},
            {"nav_init", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_nav_init(t); }, 8, 1, 8192, {}, 0, 8, 64},
            {"nav_exit", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_nav_exit(t); }, 8, 2, 8192, {}, 0, 8, 64},
            {"nav_poll_data", [](zel_tee_t* t, zel_tee_sensor_t*) { zel_nav_data_t d; return zel_tee_nav_poll_data(t, &d); },
             8, 3, 8192, {}, 0, 8, 64},
            {"nav_set_config", [](zel_tee_t* t, zel_tee_sensor_t*) { zel_nav_config_t c; memcpy(c.bytes, kNav, 24); return zel_tee_nav_set_config(t, &c); },
             8, 4, 8192, {{8, Bytes(kNav, kNav + 24)}}, 0, 32, 64},
            {"nav_get_config", [](zel_tee_t* t, zel_tee_sensor_t*) { zel_nav_config_t c; return zel_tee_nav_get_config(t, &c); },
             8, 5, 8192, {}, 0, 8, 64},
            {"nav_get_debug_buffer_size", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_nav_get_debug_buffer_size(t, &u); },
             8, 6, 8192, {}, 0, 8, 64},
            {"nav_get_debug_buffer", [](zel_tee_t* t, zel_tee_sensor_t*) { u = 64; return zel_tee_nav_get_debug_buffer(t, buf, &u); },
             8, 7, 4096, {{8, le32(64)}}, 76, 0, 0},
            {"kpi_ctrl start", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_kpi_ctrl(t, 1, nullptr, nullptr); },
             9, 1, 4096, {{8, le32(0)}}, 12, 0, 0},
            {"kpi_ctrl with data", [](zel_tee_t* t, zel_tee_sensor_t*) { uint32_t n = 4; uint8_t d[4] = {9, 8, 7, 6}; return zel_tee_kpi_ctrl(t, 0, &n, d); },
             9, 0, 4096, {{8, le32(4)}, {12, {9, 8, 7, 6}}}, 16, 0, 0},
            {"bio_init", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_bio_init(t) == t ? 0 : -1; }, 11, 0, 8192, {}, 0, 8, 64},
            {"begin_enrol", [](zel_tee_t* t, zel_tee_sensor_t*) { zel_tee_set_token_validation_enable(t, 0); return zel_tee_begin_enrol(t); },
             11, 1, 8192, {}, 0, 9, 64},
            {"enrol", [](zel_tee_t* t, zel_tee_sensor_t*) { int32_t r = zel_tee_enrol(t, &u); return r >= 0 ? 0 : r; }, 11, 2, 8192, {}, 0, 8, 64},
            {"identify", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_identify(t, &u); }, 11, 4, 8192, {}, 0, 8, 64},
            {"update_template", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_update_template(t, &u); }, 11, 5, 8192, {}, 0, 8, 64},
            {"load_empty_db", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_load_empty_db(t); }, 11, 7, 8192, {}, 0, 8, 64},
            {"get_finger_ids", [](zel_tee_t* t, zel_tee_sensor_t*) { uint32_t n = 5, ids[5]; return zel_tee_get_finger_ids(t, &n, ids); },
             11, 8, 8192, {{8, le32(5)}}, 0, 12, 64},
            {"set_gid", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_set_gid(t, 7); }, 11, 10, 8192, {{8, le32(7)}}, 0, 12, 64},
            {"get_template_db_id", [](zel_tee_t* t, zel_tee_sensor_t*) { uint64_t id; return zel_tee_get_template_db_id(t, &id); },
             11, 11, 8192, {}, 0, 8, 16},
            {"get_identify_statistics", [](zel_tee_t* t, zel_tee_sensor_t*) { zel_identify_statistics_t s; return zel_tee_get_identify_statistics(t, &s); },
             11, 18, 8192, {}, 0, 8, 12},
            {"load_instance_data", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_load_instance_data(t); }, 11, 19, 8192, {}, 0, 8, 64},
            // group 3 command 5: the key in a buffer of its own
            {"key hand-over", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_init_hw_auth(t); },
             3, 5, 4096, {{8, le32(uint32_t(g_key.size()))}, {12, g_key}}, 0, 0, 0},
            // group 4
            {"store: size", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_store_template_db(t, g_db_file.c_str()); },
             4, 6, 8192, {{8, le32(0)}}, 0, 12, 64},
            {"store: open", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_store_template_db(t, g_db_file.c_str()); },
             4, 14, 8192, {{12, le32(0)}, {16, le32(uint32_t(kDbBlob.size()))}}, 0, 20, 64},
            {"store: read chunk", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_store_template_db(t, g_db_file.c_str()); },
             4, 16, 4096, {{8, le32(uint32_t(kDbBlob.size()))}}, 0, 0, 0},
            {"store: close", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_store_template_db(t, g_db_file.c_str()); },
             4, 15, 8192, {}, 0, 20, 64},
            {"load: open", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_load_template_db(t, g_db_file.c_str()); },
             4, 14, 8192, {{12, le32(1)}, {16, le32(uint32_t(kDbBlob.size()))}}, 0, 20, 64},
            {"load: write chunk", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_load_template_db(t, g_db_file.c_str()); },
             4, 17, 4096, {{8, le32(uint32_t(kDbBlob.size()))}, {12, kDbBlob}}, 0, 0, 0},
            // group 5 self test
            {"self-test init", [in](zel_tee_t*, zel_tee_sensor_t* s) { uint32_t a, b = 0, c; return zel_tee_sensortest_run_test(s, 0, 0, in, &a, &b, &c); },
             5, 0, 8192, {{44, le32(0)}, {48, le32(0)}}, 52, 52, 64},
            {"self test", [in](zel_tee_t*, zel_tee_sensor_t* s) { uint32_t a, b = 0x55, c; return zel_tee_sensortest_run_test(s, 0, 0, in, &a, &b, &c); },
             5, 1, 8192, {{44, le32(0x55)}}, 52, 52, 64},
            // group 6
            {"debug retrieve", [](zel_tee_t* t, zel_tee_sensor_t*) { static uint8_t o[10]; return zel_tee_debug_retrieve(t, 4, o, 10); },
             6, 1, 4096, {{8, le32(10)}, {12, le32(4)}}, 0, 0, 0},
            {"debug inject: announce", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_debug_inject(t, 9, kDebugObject.data(), 10); },
             6, 4, 8192, {{8, le32(10)}, {12, le32(9)}}, 0, 16, 64},
            {"debug inject: chunk", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_debug_inject(t, 9, kDebugObject.data(), 10); },
             6, 3, 4096, {{8, le32(10)}, {16, kDebugObject}}, 0, 0, 0},
            // group 10: header only unless a row names fields
            {"sensor: finger lost", [](zel_tee_t*, zel_tee_sensor_t* s) { return sensor_command(s, 1) < 0 ? -1 : 0; }, 10, 1, 8192, {}, 0, 8, 64},
            {"sensor: arm up", [](zel_tee_t*, zel_tee_sensor_t* s) { return sensor_command(s, 2); }, 10, 2, 8192, {}, 0, 8, 64},
            {"sensor: arm down", [](zel_tee_t*, zel_tee_sensor_t* s) { return sensor_command(s, 3); }, 10, 3, 8192, {}, 0, 8, 64},
            {"sensor: capture", [](zel_tee_t*, zel_tee_sensor_t* s) { return zel_tee_capture_image(s, 0); },
             10, 4, 8192, {{8, {0}}, {12, le32(0)}, {20, le32(1)}}, 0, 9, 64},
            {"sensor: deep sleep", [](zel_tee_t*, zel_tee_sensor_t* s) { return zel_tee_deep_sleep(s); }, 10, 5, 8192, {}, 0, 8, 64},
            {"sensor: otp", [](zel_tee_t*, zel_tee_sensor_t* s) { static zel_otp_info_t o; memset(o.bytes, 0x61, sizeof o.bytes); return zel_tee_get_sensor_otp_info(s, &o); },
             10, 6, 8192, {{8, Bytes(104, 0x61)}}, 0, 112, 160},
            {"sensor: early stop", [](zel_tee_t*, zel_tee_sensor_t* s) { uint8_t v = 1; return zel_tee_early_stop_ctrl(s, &v); },
             10, 7, 8192, {{8, {1}}}, 0, 9, 64},
            {"sensor: force value", [](zel_tee_t*, zel_tee_sensor_t* s) { uint8_t f; return zel_tee_get_sensor_force_value(s, &f); }, 10, 8, 8192, {}, 0, 8, 64},
            {"sensor: force supported", [](zel_tee_t*, zel_tee_sensor_t* s) { uint8_t f; return zel_tee_is_sensor_force_supported(s, &f) < 0 ? -1 : 0; },
             10, 9, 8192, {}, 0, 8, 64},
            {"sensor: mqt", [](zel_tee_t*, zel_tee_sensor_t* s) { static zel_mqt_limits_t l; memset(l.bytes, 0x62, sizeof l.bytes); return zel_tee_get_mqt_limits(s, &l); },
             10, 10, 8192, {{8, Bytes(24, 0x62)}}, 0, 32, 64},
            {"sensor: interrupt cause", [](zel_tee_t*, zel_tee_sensor_t* s) { return sensor_command(s, 11) < 0 ? -1 : 0; }, 10, 11, 8192, {}, 0, 8, 64},
            // group 12
            {"build info", [](zel_tee_t* t, zel_tee_sensor_t*) { return zel_tee_log_build_info(t); }, 12, 1, 4096, {{20, le32(1024)}}, 0, 0, 0},
            {"TA log", [](zel_tee_t* t, zel_tee_sensor_t*) { zel_tee_write_ta_log("layout", t); return 0; },
             12, 0, 4096, {{8, le32(256)}}, 160, 0, 0},
    };
}

// Runs the whole table against one application, so state left by a row is still there for the rows
// after it. The template, the database blob and the debug object are put in place first for the
// rows that read them.
TEST_F(Commands, RequestLayouts) {
    m_ta->add_template(0);
    platform::virtual_finger().up();
    m_ta->opaque_db = kDbBlob;
    m_ta->debug_objects[4] = kDebugObject;
    // Has to come before layouts() is called, which copies the key into a row.
    g_key = m_km->key;
    g_db_file = root_path("/fp/user.db");
    for (const Layout& l : layouts()) {
        SCOPED_TRACE(l.name);
        // Repeated for each row, since the previous row's request and reply have left their own
        // bytes in the buffer.
        fill_command_buffer();
        // A failing row ends the test here, because a request found afterwards could come from an
        // earlier call.
        ASSERT_EQ(l.call(m_tee, m_sensor), 0);
        // The loop does not stop at the first match, so req ends up at the newest one. Earlier
        // requests of the same kind do exist: open_tee() has already sent a 12/1 before the build
        // info row runs. No command is sent during the checks below, so the pointer into the
        // vector stays valid.
        const Request* req = nullptr;
        for (const auto& r : m_ta->requests)
            if (r.group == l.group && r.command == l.command) req = &r;
        ASSERT_NE(req, nullptr);
        EXPECT_EQ(req->buffer_len, l.buffer_len);
        const Bytes& b = req->bytes;
        // Marks the bytes a field has already checked, so that the two range checks below pass
        // over them.
        std::vector<bool> named(b.size(), false);
        for (const Field& f : l.fields) {
            // At most 160 bytes of a message are recorded. Fields and ranges of a new row must end
            // there at the latest, as the TA log row (cleared to 160) and the otp row (kept to
            // 160) do.
            ASSERT_LE(f.offset + f.bytes.size(), b.size());
            EXPECT_EQ(Bytes(b.begin() + long(f.offset), b.begin() + long(f.offset + f.bytes.size())), f.bytes)
                    << "field at " << f.offset;
            for (size_t i = 0; i < f.bytes.size(); ++i) named[f.offset + i] = true;
        }
        // Starts behind the first eight bytes, which no row describes. With cleared_to at 0 the
        // loop does not run at all.
        for (size_t i = 8; i < l.cleared_to; ++i)
            if (!named[i]) {
                EXPECT_EQ(b[i], 0) << "byte " << i << " not cleared";
            }
        for (size_t i = l.kept_from; i < l.kept_to; ++i)
            if (!named[i]) {
                EXPECT_EQ(b[i], kSentinel) << "byte " << i << " changed";
            }
    }
}

// On a failing result no reply field reaches the caller.
TEST_F(Commands, FailingResultCopiesNothing) {
    // Brings getters with different output types to one check on a 64-bit value. Where the output
    // is not 64 bits wide, the lambda presets its own variable to 7 and sets *v to 0 if that has
    // changed. A wrapper that writes its output in spite of the failure therefore turns 0xABCD
    // into something else.
    struct Getter {
        uint32_t group, command;
        std::function<int32_t(uint64_t*)> call;
    };
    const Getter getters[] = {
            {3, 2, [&](uint64_t* v) { return zel_tee_get_enrol_challenge(m_tee, v); }},
            {11, 11, [&](uint64_t* v) { return zel_tee_get_template_db_id(m_tee, v); }},
            {11, 3, [&](uint64_t* v) { uint32_t x = 7; int32_t r = zel_tee_end_enrol(m_tee, &x); *v = x == 7 ? *v : 0; return r; }},
            {11, 4, [&](uint64_t* v) { uint32_t x = 7; int32_t r = zel_tee_identify(m_tee, &x); *v = x == 7 ? *v : 0; return r; }},
            {6, 5, [&](uint64_t* v) { uint32_t x = 7; int32_t r = zel_tee_debug_get_retrieve_size(m_tee, 1, &x); *v = x == 7 ? *v : 0; return r; }},
            {8, 5, [&](uint64_t* v) { zel_nav_config_t c; memset(&c, 7, sizeof c); int32_t r = zel_tee_nav_get_config(m_tee, &c); *v = c.bytes[0] == 7 ? *v : 0; return r; }},
    };
    for (const Getter& g : getters) {
        // The simulated application returns the scripted result without running the command, so
        // end_enrol needs no enrolment in progress here.
        m_ta->script(g.group, g.command, {-8});
        uint64_t v = 0xABCD;
        EXPECT_EQ(g.call(&v), -8) << g.group << "/" << g.command;
        EXPECT_EQ(v, 0xABCDu) << g.group << "/" << g.command;
    }
    uint8_t token[69];
    memset(token, 0x5A, sizeof token);
    m_ta->script(3, 4, {-17});
    EXPECT_EQ(zel_tee_get_auth_result(m_tee, token, 69), -17);
    // First and last byte stand for the whole token: neither end of the caller's buffer may be
    // touched.
    EXPECT_EQ(token[0], 0x5A);
    EXPECT_EQ(token[68], 0x5A);
}

// Covers both places where the call can be refused: before the exchange, by comparing the handle's
// template limit with bounds and capacity, and after it, when the reply holds more ids than the
// caller has room for.
TEST_F(Commands, FingerIdCapacityRules) {
    const uint32_t a = m_ta->add_template(0), b = m_ta->add_template(0), c = m_ta->add_template(0);
    uint32_t ids[30];
    struct Case {
        uint32_t limit, capacity;
        int32_t result;
        uint32_t count;
        bool exchanged;
    };
    const Case cases[] = {
            {26, 5, -10, 5, false},  // a limit of 26 or more is refused
            {4, 5, -10, 5, false},   // a limit below the capacity
            {5, 5, 0, 3, true},
            {5, 3, 0, 3, true},
            {5, 2, -10, 2, true},    // more ids than room
    };
    for (const Case& k : cases) {
        // The limit is taken from the handle, so the test can set it there without the application
        // reporting another value.
        m_tee->max_number_of_templates = k.limit;
        // The difference to this count shows whether a refusal came before or after the request
        // was sent.
        const int before = m_ta->count_requests(11, 8);
        uint32_t count = k.capacity;
        LogLines logs;
        EXPECT_EQ(zel_tee_get_finger_ids(m_tee, &count, ids), k.result) << k.limit << "/" << k.capacity;
        // On success the count becomes the number of ids, 3. On a refusal it still holds the
        // capacity passed in, even when the reply was received, as with a capacity of 2.
        EXPECT_EQ(count, k.count);
        EXPECT_EQ(m_ta->count_requests(11, 8) - before, k.exchanged ? 1 : 0);
        const auto lines = logs.stop();
        if (k.capacity == 2) {
            EXPECT_TRUE(contains(lines, "zel_tee_get_finger_ids Not enough room for templates 3 of 2"));
        }
        if (k.result == 0) {
            EXPECT_EQ(std::vector<uint32_t>(ids, ids + 3), (std::vector<uint32_t>{a, b, c}));
        }
    }
}

TEST_F(Commands, IdentifyDetailsAndSpoof) {
    // The values are id, coverage, quality, spoof and score, in that order.
    m_ta->identify_answers.push_back({0x1234, 81, 62, 2, 97});
    uint32_t id = 0;
    zel_identify_details_t d{};
    LogLines logs;
    // A spoof does not make the call fail: the result is 0 and the id is still delivered. A caller
    // has to look at the spoof field to notice the rejection.
    ASSERT_EQ(zel_tee_identify_image_status(m_tee, &id, &d), 0);
    const auto lines = logs.stop();
    EXPECT_EQ(id, 0x1234u);
    EXPECT_EQ(d.coverage, 81u);
    EXPECT_EQ(d.quality, 62u);
    // The scripted answer has no member for detail3 or detail6, so these two are expected at fixed
    // values whatever is scripted.
    EXPECT_EQ(d.detail3, 3u);
    EXPECT_EQ(d.spoof, 2u);
    EXPECT_EQ(d.score, 97u);
    EXPECT_EQ(d.detail6, 6u);
    EXPECT_TRUE(contains(lines, "zel_tee_identify_image_status: coverage: 81, quality: 62, score: 97"));
    EXPECT_TRUE(contains(lines, "zel_tee_identify_image_status, rejected, as it is a spoof"));
}

TEST_F(Commands, EnrolReportsRemainingOnStatuses) {
    // With validation off, begin_enrol is accepted without a token.
    zel_tee_set_token_validation_enable(m_tee, 0);
    ASSERT_EQ(zel_tee_begin_enrol(m_tee), 0);
    uint32_t left = 99;
    LogLines logs;
    // The simulated enrolment takes three samples, so the first step leaves 2. Status 6 is
    // positive and counts as progress, which is why the remaining count is copied out.
    EXPECT_EQ(zel_tee_enrol(m_tee, &left), 6);
    EXPECT_EQ(left, 2u);
    EXPECT_TRUE(contains(logs.stop(), "zel_tee_enrol: ZEL_STATUS_ENROLL_PROGRESS remains:2"));
    m_ta->script(11, 2, {-26});
    left = 99;
    // A negative status copies nothing, so left keeps its preset 99.
    EXPECT_EQ(zel_tee_enrol(m_tee, &left), -26);
    EXPECT_EQ(left, 99u);
}

TEST_F(Commands, TokenValidationAndIssuedToken) {
    // The application must hold the keymaster's key before it can check a token made with it.
    ASSERT_EQ(zel_tee_init_hw_auth(m_tee), 0);
    uint64_t challenge = 0;
    ASSERT_EQ(zel_tee_get_enrol_challenge(m_tee, &challenge), 0);
    Bytes good = make_token(m_km->key, challenge, 42, 1, 5);
    Bytes bad = good;
    // Flips one bit inside the MAC, which takes up bytes 37 to 68, and leaves the signed fields
    // intact.
    bad[40] ^= 1;
    EXPECT_EQ(zel_tee_authorize_enrol(m_tee, bad.data(), 69), -10);
    // The opposite case: the MAC is right, but the challenge is one higher than the one issued.
    Bytes stale = make_token(m_km->key, challenge + 1, 42, 1, 5);
    EXPECT_EQ(zel_tee_authorize_enrol(m_tee, stale.data(), 69), -10);
    // Neither refused token has authorised an enrolment. The good token is accepted afterwards, so
    // the failed attempts have not used up the challenge.
    EXPECT_EQ(zel_tee_begin_enrol(m_tee), -10);
    EXPECT_EQ(zel_tee_authorize_enrol(m_tee, good.data(), 69), 0);
    EXPECT_EQ(zel_tee_begin_enrol(m_tee), 0);
    // Checking off until the next start of the application.
    EXPECT_EQ(zel_tee_set_token_validation_enable(m_tee, 0), 0);
    EXPECT_EQ(zel_tee_authorize_enrol(m_tee, bad.data(), 69), 0);

    ASSERT_EQ(zel_tee_set_auth_challenge(m_tee, 0x0102030405060708ull), 0);
    uint64_t db_id = 0;
    ASSERT_EQ(zel_tee_get_template_db_id(m_tee, &db_id), 0);
    uint8_t token[69];
    ASSERT_EQ(zel_tee_get_auth_result(m_tee, token, 69), 0);
    uint64_t v;
    // The challenge starts at byte 1 and the authenticator id at byte 17. Neither offset is
    // aligned for a 64-bit read, hence the copies.
    memcpy(&v, token + 1, 8);
    EXPECT_EQ(v, 0x0102030405060708ull);
    memcpy(&v, token + 17, 8);
    EXPECT_EQ(v, db_id);
    // The MAC covers the 37 bytes in front of it and fills the remaining 32 of the 69.
    const Digest mac = hmac_sha256(m_km->key, token, 37);
    EXPECT_EQ(Bytes(token + 37, token + 69), Bytes(mac.begin(), mac.end()));

    zel_tee_sensor_release(m_sensor);
    // Cleared so that TearDown() does not release the same handle again. m_tee is replaced by the
    // new handle below, which TearDown() then releases.
    m_sensor = nullptr;
    zel_tee_release(m_tee);
    m_tee = zel_tee_init();
    ASSERT_NE(m_tee, nullptr);
    // Releasing the handle and opening it again restarts the application, which brings validation
    // back on.
    EXPECT_TRUE(m_ta->token_validation);
}

TEST_F(Commands, DebugTransfersInChunks) {
    // Two full chunks of 1043312 bytes and a rest of 3, so each direction needs three exchanges.
    Bytes obj(2 * 1043312 + 3);
    // The pattern repeats every 256 bytes, but a chunk is not a multiple of that: the second chunk
    // starts with 0xB0 and the third with 0x60. A repeated or swapped chunk therefore does not
    // compare equal.
    for (size_t i = 0; i < obj.size(); ++i) obj[i] = uint8_t(i * 13);
    m_ta->debug_objects[4] = obj;
    uint32_t size = 0;
    ASSERT_EQ(zel_tee_debug_get_retrieve_size(m_tee, 4, &size), 0);
    ASSERT_EQ(size, obj.size());
    Bytes out(size);
    ASSERT_EQ(zel_tee_debug_retrieve(m_tee, 4, out.data(), size), 0);
    EXPECT_EQ(out, obj);
    EXPECT_EQ(m_ta->count_requests(6, 1), 3);

    ASSERT_EQ(zel_tee_debug_inject(m_tee, 9, obj.data(), size), 0);
    EXPECT_EQ(m_ta->injected[9], obj);
    EXPECT_EQ(m_ta->count_requests(6, 3), 3);

    // The second answer lies: the transfer stops and nothing more is copied.
    m_ta->reply_patch = [](uint32_t g, uint32_t c, uint8_t*, size_t, int32_t& r) {
        static int n = 0;
        // The counter moves only on 6/1 replies, so the change hits the second chunk. At that
        // point 3 bytes are left, while the altered result claims 5.
        if (g == 6 && c == 1 && ++n == 2) r = 5;
    };
    Bytes again(size, 0x11);
    LogLines logs;
    EXPECT_EQ(zel_tee_debug_retrieve(m_tee, 4, again.data(), size), -17);
    EXPECT_TRUE(contains(logs.stop(), "zel_tee_debug_retrieve: REE and TEE out of sync (3 vs 5): Abort transfer "));
    // The first chunk was copied before the mismatch and stays in the caller's buffer. The second
    // is dropped although its data had arrived, so the bytes from 1043312 on still hold the 0x11
    // fill.
    EXPECT_EQ(Bytes(again.begin(), again.begin() + 1043312), Bytes(obj.begin(), obj.begin() + 1043312));
    EXPECT_EQ(again[1043312], 0x11);
    EXPECT_EQ(again.back(), 0x11);
}

TEST_F(Commands, SensorTestLog) {
    uint8_t out[64];
    // Carries the room in the buffer on entry and the length of the log on return.
    uint32_t len = sizeof out;
    ASSERT_EQ(zel_tee_sensortest_get_log(m_sensor, &len, out), 0);
    EXPECT_EQ(len, 40u);
    EXPECT_EQ(Bytes(out, out + 40), Bytes(40, 'T'));
    len = 20;  // shorter than the log
    EXPECT_EQ(zel_tee_sensortest_get_log(m_sensor, &len, out), -10);
    // A refusal for lack of room sets the length to 0, so the caller does not learn the size
    // needed.
    EXPECT_EQ(len, 0u);
    // Bit 0 of the features kept in the handle decides whether the log can be read; without it the
    // call ends with -15 even though the buffer is large enough.
    m_tee->supported_features &= ~1u;
    len = sizeof out;
    EXPECT_EQ(zel_tee_sensortest_get_log(m_sensor, &len, out), -15);
}

// Groups 10 and 11 hold the TEE lock: their messages never mix in the
// shared buffer, whatever the threads do.
TEST_F(Commands, SensorAndBioFromTwoThreads) {
    platform::virtual_finger().set_force(77);
    // Read before the threads start, so both compare against values that do not change while they
    // run.
    const uint64_t id = m_ta->dbs[0].id;
    // Both threads count into this, so it has to be atomic. The only expectation on it is checked
    // in the main thread after the joins.
    std::atomic<int> wrong{0};
    std::thread bio([&] {
        for (int i = 0; i < 300; ++i) {
            uint64_t got = 0;
            // A reply mixed up with one for the other thread would show as a failed call or as a
            // value other than the expected one.
            if (zel_tee_get_template_db_id(m_tee, &got) != 0 || got != id) ++wrong;
        }
    });
    std::thread sensor([&] {
        for (int i = 0; i < 300; ++i) {
            uint8_t force = 0;
            if (zel_tee_get_sensor_force_value(m_sensor, &force) != 0 || force != 77) ++wrong;
        }
    });
    // Both threads must have ended before the count is read and before TearDown() releases the
    // handles they use.
    bio.join();
    sensor.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
