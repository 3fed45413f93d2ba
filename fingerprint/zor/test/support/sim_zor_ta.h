// Simulated trusted applications of the second stack ("ortzappf" and
// "keymaster64") behind the TEE client stand-in, and the test environment
// that places the client library under a fresh path root.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ovs_teeclient_control.h"

namespace zor_test {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::uint32_t v);
std::uint32_t get32(const std::uint8_t* p);

// One message as the application received it.
struct Received {
    std::uint32_t process_id, cid, seq, reserved, data_len;
    std::uint32_t size;  // whole message
    Bytes payload;       // data_len bytes
    Bytes raw;           // the whole message
};

// A callback reply (command 0x5000) as the application received it.
struct CallbackReply {
    std::uint32_t seq, status, in_len, out_len;
    Bytes output;
};

// A callback request the application makes before it answers a command.
struct CallbackRequest {
    std::uint32_t id;
    Bytes input;
    std::uint32_t out_cap;
};

// One scripted answer to a workflow step (commands 17 and 33 with events 1,
// 2 and 3): the 352-byte result at its offsets, and the reply around it.
struct Step {
    std::uint32_t reply_status = 0;  // the application's status word
    std::uint32_t status = 0;        // u32 at 0; 86 reports a sensor error
    std::uint32_t condition = 0;     // finger condition, u32 at 4
    std::uint8_t palm = 0, wfp_empty = 0, noise = 0, slide = 0;  // 14, 42, 43, 44
    std::uint32_t capture = 0, process = 0, match = 0;           // 48, 56, 60
    std::uint8_t sub_type = 0;                                   // 76
    std::string label;               // at 81, at most 64 bytes, no NUL added at 64
    bool token = false;              // a fresh authentication token as pending item 0x54415441
    Bytes token_item;                // these bytes as that item instead
    std::uint32_t declared_size = 0; // the result entry's declared size (0: what fits)
    std::uint32_t gesture = 0;       // navigation gesture, u32 at 340
    std::uint32_t last_condition = 0;  // navigation's last finger condition, u32 at 344
};

// One scripted answer to a factory test step (command 81).
struct InlineReply {
    std::uint32_t reply_status = 0;
    std::int32_t last_result = 0;
    std::int64_t echo = -1;          // echoed test id; -1: the id asked for
    std::uint32_t extra_flag = 0;    // u32 at 20 of the result
    bool with_data = false;          // a test-data item (tag 0x54535252) follows
    Bytes data;
};

// The 69-byte authentication token: version, challenge, user id,
// authenticator id, type and timestamp (both big-endian), HMAC-SHA256 of the
// first 37 bytes.
Bytes hmac_sha256(const Bytes& key, const std::uint8_t* data, std::size_t length);
Bytes make_auth_token(const Bytes& key, std::uint64_t challenge, std::uint64_t user_id, std::uint64_t authenticator_id,
                      std::uint64_t timestamp);
bool auth_token_valid(const Bytes& key, const Bytes& token);

class SimZorTa {
public:
    SimZorTa();
    ~SimZorTa();

    // Replies are given by command; a reply larger than the caller's buffer
    // is paged: status 14 with the part that fits, the rest through 0x5001.
    void script_reply(std::uint32_t cid, std::uint32_t status, const Bytes& reply);
    // The next command is answered first with these callback requests.
    void queue_callback(const CallbackRequest& request);
    // A raw callback message (status 10) for malformed cases.
    void queue_raw_callback(const Bytes& message);

    std::vector<Received> received() const;
    std::vector<CallbackReply> callback_replies() const;
    Bytes auth_key() const;
    std::uint64_t challenge() const { return m_challenge; }
    void set_property(std::uint32_t key, const Bytes& value);
    Bytes property(std::uint32_t key) const;
    void erase_property(std::uint32_t key);

    // Template store: slot -> identity name, kept in a file replaced
    // atomically on every change.
    void set_store_path(const std::string& path);
    void add_template(std::uint8_t slot, const std::string& name);
    std::map<std::uint8_t, std::string> templates() const;

    // Log blocks for 0x7002, handed out in order; an empty queue answers an
    // empty reply.
    void queue_log_block(std::uint32_t status, const Bytes& block);
    std::vector<std::uint32_t> log_request_sizes() const;

    // Keymaster: {status, 0, length, key}.
    void set_keymaster(std::uint32_t status, const Bytes& key);
    int keymaster_calls() const;

    // Workflow steps: answers queued per command and event, in order. An
    // exhausted queue answers capture and process steps with status 1 and
    // finger-off steps with a lifted finger.
    void script_step(std::uint32_t cmd, std::uint32_t event, const Step& step);
    // An enrolment of good touches: not_complete taken as not complete, then
    // one the application calls done (finger-off steps see a lifted finger).
    void script_enrolment(int not_complete);
    // Runs when a command arrives, before the application answers, with no
    // lock held (event 0 for commands without an event word).
    void set_command_hook(std::function<void(std::uint32_t cmd, std::uint32_t event)> hook);
    std::uint32_t workflow() const;
    Bytes last_token() const;  // the last token handed out
    void set_check_enroll_token(bool on);
    void set_validity(std::uint32_t validity);      // answer of 0x8002
    void set_registration(const Bytes& record);     // replaces the store's record (malformed cases)
    void set_store_fails(bool on);                  // 17/6 answers status 1
    // Factory test steps: answers queued per test id; an exhausted queue
    // passes the test with no data.
    void script_inline(std::uint32_t test_id, const InlineReply& reply);
    std::vector<std::uint32_t> inline_tests() const;  // ids of command 81 in order
    // Event words of the workflow commands received (cmd, event).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> commands() const;

    ovs_sim_app_t fp_app();
    ovs_sim_app_t keymaster_app();

private:
    static int on_command(void* user, std::uint8_t* msg, std::uint32_t msg_len, std::uint8_t* reply,
                          std::uint32_t reply_len);
    static int on_keymaster(void* user, const std::uint8_t* req, std::uint32_t req_len, std::uint8_t* resp,
                            std::uint32_t* resp_len);
    int command(std::uint8_t* msg, std::uint32_t msg_len, std::uint8_t* reply, std::uint32_t cap);
    int answer(std::uint32_t status, const Bytes& bytes, std::uint8_t* msg, std::uint8_t* reply, std::uint32_t cap);
    int answer_after_callbacks(std::uint32_t status, const Bytes& bytes, std::uint8_t* msg, std::uint8_t* reply,
                               std::uint32_t cap);
    Bytes registration() const;
    int step_answer(std::uint32_t cmd, std::uint32_t event, std::uint8_t* msg, std::uint8_t* reply,
                    std::uint32_t cap);
    bool enroll_token_ok(const Bytes& token) const;
    void load_store();
    void save_store();

    mutable std::mutex m_mutex;
    std::vector<Received> m_received;
    std::vector<CallbackReply> m_callback_replies;
    std::map<std::uint32_t, std::pair<std::uint32_t, Bytes>> m_scripts;
    std::deque<Bytes> m_callbacks;  // whole callback messages still to send
    std::pair<std::uint32_t, Bytes> m_deferred;  // the command's answer after the callbacks
    bool m_have_deferred = false;
    Bytes m_pending;  // what 0x5001 hands out
    std::uint32_t m_pending_status = 0;
    std::uint32_t m_callback_seq = 100;
    std::map<std::uint32_t, Bytes> m_props;
    Bytes m_key;
    std::uint64_t m_challenge = 0x1122334455667788ull;
    std::string m_store_path;
    std::map<std::uint8_t, std::string> m_store;
    std::deque<std::pair<std::uint32_t, Bytes>> m_log_blocks;
    std::vector<std::uint32_t> m_log_sizes;
    std::uint32_t m_km_status = 0;
    Bytes m_km_key;
    int m_km_calls = 0;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::deque<Step>> m_steps;
    std::function<void(std::uint32_t, std::uint32_t)> m_hook;
    std::uint32_t m_workflow = 0;
    Bytes m_last_token;
    bool m_check_token = true;
    std::uint32_t m_validity = 0;
    Bytes m_registration_override;
    bool m_store_fails = false;
    bool m_fid_set = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_commands;
    std::map<std::uint32_t, std::deque<InlineReply>> m_inline;
    std::vector<std::uint32_t> m_inline_tests;
};

// Builds a callback message: reply list header and one entry of tag 1.
Bytes callback_message(std::uint32_t seq, const CallbackRequest& request);

// The client library under a fresh path root, loaded and kept loaded by the
// test, with both simulated applications registered.
class TeeClientEnv {
public:
    enum class Place { Lib64, LibHw, Nowhere };
    enum class Variant { Full, WithoutSend, WithoutKeymaster };
    explicit TeeClientEnv(Place place = Place::Lib64, Variant variant = Variant::Full);
    // Under an existing root that outlives the environment (a kill test's
    // children share it); the application's store is kept there.
    explicit TeeClientEnv(const std::string& existing_root);
    ~TeeClientEnv();
    TeeClientEnv(const TeeClientEnv&) = delete;
    TeeClientEnv& operator=(const TeeClientEnv&) = delete;

    const ovs_teeclient_control_t* control() const { return m_control; }
    SimZorTa& ta() { return m_ta; }
    const std::string& root() const { return m_root; }
    std::uint32_t calls(const char* function) const;

private:
    std::string m_root;
    std::string m_old_root;
    bool m_had_root = false;
    bool m_own_root = true;
    void load(Place place, Variant variant);
    void* m_library = nullptr;
    const ovs_teeclient_control_t* m_control = nullptr;
    SimZorTa m_ta;
};

// Removes a folder tree.
void remove_tree(const std::string& path);

// Replies for the client stand-in's raw mode. The input is a list of records
// {u32 length, length bytes}; every read of the client (a status word, a
// length word, a reply buffer) takes the next record, padded with zeros or
// cut to what was asked. Pass take and the source to set_raw_source.
class RecordSource {
public:
    void reset(const std::uint8_t* data, std::size_t size);
    // Bytes consumed so far; past the size once the input is spent.
    std::size_t position() const;
    static std::size_t take(void* source, std::uint8_t* out, std::size_t n);

private:
    mutable std::mutex m_mutex;
    const std::uint8_t* m_data = nullptr;
    std::size_t m_size = 0, m_pos = 0;
};

// One record of such an input.
Bytes raw_record(const Bytes& bytes);
// A command's reply: status, length, then the buffer unless it has none.
void add_raw_reply(Bytes& b, std::uint32_t status, const Bytes& bytes, bool buffer = true);

}  // namespace zor_test
