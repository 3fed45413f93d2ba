// Simulated trusted applications of the second stack ("ortzappf" and
// "keymaster64") behind the TEE client stand-in, and the test environment
// that places the client library under a fresh path root.
#pragma once

#include <cstdint>
#include <deque>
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

    ovs_sim_app_t fp_app();
    ovs_sim_app_t keymaster_app();

private:
    static int on_command(void* user, std::uint8_t* msg, std::uint32_t msg_len, std::uint8_t* reply,
                          std::uint32_t reply_len);
    static int on_keymaster(void* user, const std::uint8_t* req, std::uint32_t req_len, std::uint8_t* resp,
                            std::uint32_t* resp_len);
    int command(std::uint8_t* msg, std::uint32_t msg_len, std::uint8_t* reply, std::uint32_t cap);
    int answer(std::uint32_t status, const Bytes& bytes, std::uint8_t* msg, std::uint8_t* reply, std::uint32_t cap);
    Bytes registration() const;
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
    void* m_library = nullptr;
    const ovs_teeclient_control_t* m_control = nullptr;
    SimZorTa m_ta;
};

// Removes a folder tree.
void remove_tree(const std::string& path);

}  // namespace zor_test
