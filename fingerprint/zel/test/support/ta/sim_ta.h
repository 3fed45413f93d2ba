// Simulated fingerprint application ("zeltzapp") and keymaster
// ("keymaster64") behind the secure-world stand-in. Every command of the
// stack's command set is answered at its offsets; tests script answers, lies
// and failures. All members are guarded by one recursive lock, so hooks may
// call back into the application.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/devio_fakes.h"
#include "platform/qseecom_fake.h"

namespace zel_sim {

using Bytes = std::vector<std::uint8_t>;

struct Request {
    std::uint32_t group = 0;
    std::uint32_t command = 0;
    std::uint32_t buffer_len = 0;  // shared buffer length the transport announced
    Bytes bytes;                   // the message's first bytes as they arrived (up to 160)
};

struct IdentifyAnswer {
    std::uint32_t id = 0;
    std::uint32_t coverage = 0;
    std::uint32_t quality = 0;
    std::uint32_t spoof = 0;
    std::uint32_t score = 0;
};

class SimZelTa : public platform::QseeApp {
public:
    SimZelTa();
    ~SimZelTa() override;

    // ---- secure-world side
    void started() override;
    void stopped(const std::vector<unsigned char>& command_buffer) override;
    bool is_64bit() const override;
    int exchange(platform::QseeExchange& x) override;

    std::recursive_mutex& mutex() const { return m_mutex; }

    // ---- scripting (every member below is read under mutex())
    bool app_64bit = true;
    std::vector<Request> requests;
    std::vector<std::uint32_t> transport_lengths;  // request word 0 of each exchange
    // Runs before a command is handled.
    std::function<void(const Request&)> before;
    // Runs after a command was handled: may change the reply and the result.
    std::function<void(std::uint32_t group, std::uint32_t command, std::uint8_t* msg, std::size_t size,
                       std::int32_t& result)>
            reply_patch;
    // Results for the next exchanges of (group, command), which are then not run.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::deque<std::int32_t>> scripted;
    void script(std::uint32_t group, std::uint32_t command, std::vector<std::int32_t> results);
    // Negative results leave encoded with this module (0: plain).
    std::uint32_t encode_module = 0;
    // Raw mode: replies come from these bytes; once they run out every
    // exchange fails in the library.
    bool raw_mode = false;
    std::deque<std::uint8_t> raw_source;

    // group 12
    std::uint32_t features = 0x3f;
    std::uint32_t log_size = 256;
    std::uint32_t max_templates = 5;
    std::string build_text = "version:1.0, \"manifest_tag\":\"sim-tag-01\", build:sim";
    Bytes ta_log = Bytes(100, 'L');
    // When set, the log reply claims this many bytes whatever it carries.
    std::optional<std::uint32_t> ta_log_claim;

    // group 3
    bool token_validation = true;
    std::uint64_t enrol_challenge = 0;
    std::uint64_t auth_challenge = 0;
    std::uint64_t user_id = 0;
    bool enrol_authorised = false;
    Bytes hmac_key;
    int key_fd = -1;  // the buffer the key arrived in, kept open for checks
    std::uint64_t timestamp_ms = 1000;

    // groups 4 and 11
    struct Db {
        std::uint64_t id = 0;
        std::map<std::uint32_t, Bytes> templates;
    };
    std::map<std::uint32_t, Db> dbs;
    std::uint32_t gid = 0;
    std::uint32_t template_size = 64;
    std::optional<Bytes> opaque_db;       // served as the blob and accepted raw
    std::optional<std::uint32_t> db_size_override;
    std::optional<std::pair<int, std::int32_t>> wrong_remaining;  // (chunk index, answer)
    Bytes last_loaded;                    // bytes of the last complete load
    int transfer_dir = -1;                // -1: no transfer open
    std::uint32_t transfer_total = 0;
    std::uint32_t transfer_done = 0;
    int transfer_chunk = 0;
    Bytes transfer_blob;
    int enrol_samples = 3;
    int enrol_left = 0;
    std::deque<std::int32_t> enrol_statuses;  // per step, else 6 then 0
    std::deque<IdentifyAnswer> identify_answers;
    std::uint32_t update_flag = 0;
    std::uint32_t statistics[5] = {11, 22, 33, 44, 55};
    std::uint32_t next_fid = 0x1001;
    std::uint64_t next_db_id = 0x5100000000000001ull;

    // group 10
    std::shared_ptr<platform::IrqLine> irq;  // driven by armed events when set
    enum class Armed { None, Down, Up } armed = Armed::None;
    bool irq_pending = false;
    std::deque<std::int32_t> capture_statuses;
    std::uint32_t cac_result = 0xCAC0;
    std::uint8_t otp[104] = {};
    std::uint8_t mqt[24] = {};
    std::int32_t force_supported = 1;
    std::uint8_t early_stop = 0;
    int deep_sleeps = 0;

    // group 5
    std::set<std::uint32_t> supported_tests = {0, 2, 3, 7};
    std::uint32_t selftest_init_value = 0x77;
    std::uint32_t selftest_result = 0;
    int selftest_pins[3] = {0, 1, 0};  // after init, after the test, after the cleanup
    std::uint32_t cleanup_value = 0;
    std::uint32_t test_words[3] = {40, 44, 48};
    Bytes sensortest_log = Bytes(40, 'T');

    // group 6
    std::map<std::uint32_t, Bytes> debug_objects;
    std::map<std::uint32_t, std::uint32_t> debug_pos;
    std::int16_t enhanced_w = 160, enhanced_h = 80;
    std::map<std::uint32_t, Bytes> injected;
    std::uint32_t inject_kind = 0, inject_total = 0;
    int check_pixels_disabled = 0;

    // group 8
    std::deque<std::array<std::uint32_t, 4>> nav_polls;
    std::uint8_t nav_config[24] = {};
    Bytes nav_debug = Bytes(30, 'N');

    // group 9
    std::deque<Bytes> kpi_blobs;
    int kpi_starts = 0;

    // Drives irq from armed finger events (follow-finger turned off).
    void attach_irq(std::shared_ptr<platform::IrqLine> line);
    // The blob format of this application.
    Bytes serialize(std::uint32_t group) const;
    bool deserialize(const Bytes& blob, std::uint32_t* group, Db* db) const;
    std::uint32_t add_template(std::uint32_t group);
    int count_requests(std::uint32_t group, std::uint32_t command) const;

private:
    std::int32_t handle(std::uint8_t* m, std::size_t size, const platform::QseeShared& s);
    std::int32_t group3(std::uint32_t c, std::uint8_t* m, std::size_t size, const platform::QseeShared& s);
    std::int32_t group4(std::uint32_t c, std::uint8_t* m, std::size_t size);
    std::int32_t group5(std::uint32_t c, std::uint8_t* m, std::size_t size);
    std::int32_t group6(std::uint32_t c, std::uint8_t* m, std::size_t size);
    std::int32_t group8(std::uint32_t c, std::uint8_t* m, std::size_t size);
    std::int32_t group9(std::uint32_t c, std::uint8_t* m, std::size_t size);
    std::int32_t group10(std::uint32_t c, std::uint8_t* m, std::size_t size);
    std::int32_t group11(std::uint32_t c, std::uint8_t* m, std::size_t size);
    std::int32_t group12(std::uint32_t c, std::uint8_t* m, std::size_t size);
    std::int32_t raw_exchange(std::uint8_t* m, std::size_t size, bool* failed);
    void update_irq();
    std::int32_t encode(std::int32_t r) const;

    mutable std::recursive_mutex m_mutex;
    int m_listener = -1;
};

class SimKeymaster : public platform::QseeApp {
public:
    SimKeymaster();
    int exchange(platform::QseeExchange& x) override;
    void stopped(const std::vector<unsigned char>& command_buffer) override;

    std::mutex mutex;
    Bytes key;
    std::uint32_t status = 0;
    std::uint32_t key_offset = 16;
    std::optional<std::uint32_t> length_override;
    std::vector<Bytes> requests;  // the 64 request bytes of each command
    std::uint32_t response_len = 0;
    std::vector<unsigned char> left_buffer;  // command buffer at shutdown
};

// Builds a token the way the application does.
Bytes make_token(const Bytes& key, std::uint64_t challenge, std::uint64_t user_id, std::uint64_t authenticator_id,
                 std::uint64_t timestamp_ms);

// Registers both applications with the stand-in and returns them.
struct SimApps {
    std::shared_ptr<SimZelTa> ta;
    std::shared_ptr<SimKeymaster> km;
};
SimApps install_sim_apps();

}  // namespace zel_sim
