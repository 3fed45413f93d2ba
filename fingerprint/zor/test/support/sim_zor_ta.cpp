/*
 * Simulates a trusted application for tests and connects it to a client library loaded from a
 * private directory tree. A command arrives as a framed message, is recorded, then answered from a
 * script or from simulated state: properties, a template store, a key, a challenge and the current
 * workflow number. Queued callback requests are sent ahead of that answer, and a reply too big for
 * the caller's buffer waits for a follow-up command. One mutex guards this state; the public
 * setters and getters take it, while the inner helpers expect it to be held already. A separate
 * record reader turns a flat byte buffer into raw replies.
 */
#include "sim_zor_ta.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdexcept>

namespace zor_test {

// Appends the lowest byte first, so 0x21040105 becomes 05 01 04 21.
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Copies through memcpy because fields may sit at unaligned offsets, such as a name length at byte
// 9. The caller must have checked that four bytes are there. The value comes out in host order,
// which equals put32's order on a little-endian machine.
std::uint32_t get32(const std::uint8_t* p) {
    std::uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

namespace {

void set32(std::uint8_t* p, std::uint32_t v) { memcpy(p, &v, 4); }

constexpr std::uint32_t kKeyTag = 0x21040105;
constexpr std::uint32_t kIdentityTag = 0x40040105;

// Walks a TLV list without event word: count, bytes, entries.
std::map<std::uint32_t, Bytes> parse_list(const Bytes& payload) {
    std::map<std::uint32_t, Bytes> out;
    // A payload without the two head words yields an empty map, which callers treat like a missing
    // tag.
    if (payload.size() < 8) return out;
    std::uint32_t count = get32(payload.data());
    // Entries start after the two head words. The second word, the byte total, is not checked
    // here; the walk relies on the payload's real size.
    size_t pos = 8;
    for (std::uint32_t i = 0; i < count && pos + 8 <= payload.size(); ++i) {
        std::uint32_t tag = get32(&payload[pos]), size = get32(&payload[pos + 4]);
        // An entry that claims more bytes than remain ends the walk, and the entries before it are
        // kept. When a tag occurs twice the later value replaces the earlier one.
        if (pos + 8 + size > payload.size()) break;
        out[tag] = Bytes(payload.begin() + pos + 8, payload.begin() + pos + 8 + size);
        pos += 8 + size;
    }
    return out;
}

std::map<std::uint32_t, Bytes> parse_list_after_event(const Bytes& payload) {
    if (payload.size() < 4) return {};
    return parse_list(Bytes(payload.begin() + 4, payload.end()));
}

// A result list: event word, count, value bytes, a zero word, then the entries.
void put_result_list(Bytes& out, const std::vector<std::pair<std::uint32_t, Bytes>>& entries) {
    // Sums value bytes without the 8-byte tag and size heads. One 24-byte entry gives the words 0,
    // 1, 24, 0, then tag and size, then the value: 16 + 8 + 24 = 48 bytes in total.
    std::uint32_t values = 0;
    for (auto& e : entries) values += static_cast<std::uint32_t>(e.second.size());
    put32(out, 0);
    put32(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, values);
    put32(out, 0);
    for (auto& e : entries) {
        put32(out, e.first);
        put32(out, static_cast<std::uint32_t>(e.second.size()));
        out.insert(out.end(), e.second.begin(), e.second.end());
    }
}

// Most significant byte first, unlike put32; the token's timestamp is stored this way.
void put64be(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

}  // namespace

// Returns the 32-byte MAC. The length is passed apart from the data so that callers can sign just
// the front of a larger buffer.
Bytes hmac_sha256(const Bytes& key, const std::uint8_t* data, std::size_t length) {
    Bytes out(32);
    unsigned int n = 32;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, length, out.data(), &n);
    out.resize(n);
    return out;
}

// Builds a 69-byte token: a zero byte, challenge at 1, user id at 9, authenticator id at 17, a
// big-endian type at 25, big-endian timestamp at 29 and the MAC at 37. The three ids are copied in
// host order.
Bytes make_auth_token(const Bytes& key, std::uint64_t challenge, std::uint64_t user_id, std::uint64_t authenticator_id,
                      std::uint64_t timestamp) {
    Bytes t(69, 0);
    memcpy(&t[1], &challenge, 8);
    memcpy(&t[9], &user_id, 8);
    memcpy(&t[17], &authenticator_id, 8);
    t[25] = 0;
    t[26] = 0;
    t[27] = 0;
    t[28] = 2;  // fingerprint
    put64be(&t[29], timestamp);
    // The MAC covers bytes 0 to 36, everything before the MAC field, so the fields must be filled
    // in first. 37 + 32 gives the full 69.
    Bytes mac = hmac_sha256(key, t.data(), 37);
    memcpy(&t[37], mac.data(), 32);
    return t;
}

// Recomputes the MAC over the first 37 bytes and compares it with the stored one. Bytes after the
// 69th are ignored, and a shorter token is refused before its fields are read.
bool auth_token_valid(const Bytes& key, const Bytes& token) {
    if (token.size() < 69) return false;
    Bytes mac = hmac_sha256(key, token.data(), 37);
    return memcmp(mac.data(), &token[37], 32) == 0;
}

Bytes callback_message(std::uint32_t seq, const CallbackRequest& r) {
    Bytes m;
    // The single entry's value is four words plus the input. With 4 input bytes it is 20, and the
    // whole message is 16 + 8 + 20 = 44 bytes.
    const std::uint32_t value = 16 + static_cast<std::uint32_t>(r.input.size());
    put32(m, 0);
    put32(m, 1);
    put32(m, value);  // value bytes: 16 + 8 * count + this is the whole message
    put32(m, 0);
    put32(m, 1);
    put32(m, value);
    put32(m, seq);
    put32(m, r.id);
    put32(m, static_cast<std::uint32_t>(r.input.size()));
    put32(m, r.out_cap);
    m.insert(m.end(), r.input.begin(), r.input.end());
    return m;
}

SimZorTa::SimZorTa() {
    // Properties the agent reads, with plausible values; tests change them.
    Bytes version(128, 0);
    // The nine characters are copied without a terminator; the zero fill of the 128-byte value
    // supplies it.
    memcpy(version.data(), "ZOR 3.1.1", 9);
    m_props[0x00010000] = version;                                      // manager version
    // Eight bytes are needed here: step_answer takes the authenticator id from this property and
    // falls back to 0 when the value is shorter.
    m_props[0x01032104] = Bytes{0x21, 0x43, 0x65, 0x87, 0, 0, 0, 0x10};  // authenticator id
    m_props[0x011A6204] = Bytes{0x30};                                  // sensor vbt
    m_props[0x01276204] = Bytes{0x11, 0x06};                            // device id 0x0611
}

// Registration record (312 bytes): ten u32 finger ids, ten sub-type bytes,
// u32 name length, the identity name from byte 54.
Bytes SimZorTa::registration() const {
    // A record set by a test is returned as it is, with no check of its size or fields.
    if (!m_registration_override.empty()) return m_registration_override;
    Bytes r(312, 0);
    std::string name;
    for (const auto& [slot, who] : m_store) {
        // The record has room for ten fingers: ids fill bytes 0 to 39 and sub-types 40 to 49.
        // Higher slots stay in the store but do not appear here.
        if (slot >= 10) continue;
        // Slot 3 puts id 1003 at byte 12 and sub-type 3 at byte 43. A free slot keeps id 0.
        set32(&r[4 * slot], 1000u + slot);
        r[40 + slot] = slot;
        // The map is walked in slot order, so the name of the highest slot below ten is the one
        // that ends up in the record.
        name = who;
    }
    // At most 257 bytes of name fit from byte 54, which ends at 310 and leaves the last byte zero
    // as a terminator.
    name = name.substr(0, 312 - 55);
    set32(&r[50], static_cast<std::uint32_t>(name.size()));
    memcpy(&r[54], name.data(), name.size());
    return r;
}

SimZorTa::~SimZorTa() = default;

// The scripted answer stays in force for later commands with this id until it is replaced. 0x5000
// and 0x5001 are handled before scripts are looked up, so a script has no effect on them.
void SimZorTa::script_reply(std::uint32_t cid, std::uint32_t status, const Bytes& reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripts[cid] = {status, reply};
}

// The sequence number is taken when the request is queued, not when it is sent. Raw callbacks do
// not use one up.
void SimZorTa::queue_callback(const CallbackRequest& request) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callbacks.push_back(callback_message(m_callback_seq++, request));
}

void SimZorTa::queue_raw_callback(const Bytes& message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callbacks.push_back(message);
}

std::vector<Received> SimZorTa::received() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

std::vector<CallbackReply> SimZorTa::callback_replies() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_callback_replies;
}

Bytes SimZorTa::auth_key() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_key;
}

void SimZorTa::set_property(std::uint32_t key, const Bytes& value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_props[key] = value;
}

void SimZorTa::erase_property(std::uint32_t key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_props.erase(key);
}

// Gives empty bytes for a missing key, which looks the same as a property set to an empty value.
Bytes SimZorTa::property(std::uint32_t key) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_props.find(key);
    return it == m_props.end() ? Bytes{} : it->second;
}

// Replaces the templates in memory with those in the file, so templates added before this call are
// dropped. A missing file gives an empty store.
void SimZorTa::set_store_path(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_store_path = path;
    load_store();
}

void SimZorTa::add_template(std::uint8_t slot, const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_store[slot] = name;
    save_store();
}

std::map<std::uint8_t, std::string> SimZorTa::templates() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_store;
}

// Reads pairs of slot number and name separated by whitespace, the format save_store writes. A
// name must therefore be one non-empty word to read back unchanged. Reading stops at the first
// pair that does not parse.
void SimZorTa::load_store() {
    m_store.clear();
    std::ifstream in(m_store_path);
    int slot;
    std::string name;
    while (in >> slot >> name) m_store[static_cast<std::uint8_t>(slot)] = name;
}

// Written to a temporary file beside the store, synced, then renamed over it:
// a client killed at any point leaves the old or the new store.
void SimZorTa::save_store() {
    // Without a path the store lives in memory alone.
    if (m_store_path.empty()) return;
    std::string text;
    for (const auto& [slot, name] : m_store) text += std::to_string(slot) + " " + name + "\n";
    std::string tmp = m_store_path + ".tmp";
    // Truncating discards what an interrupted earlier save may have left in the temporary file.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("sim store: cannot write " + tmp);
    ssize_t w = write(fd, text.data(), text.size());
    fsync(fd);
    close(fd);
    // A short write counts as a failure. It is tested before the rename, so an incomplete file
    // does not replace the store.
    if (w != static_cast<ssize_t>(text.size()) || rename(tmp.c_str(), m_store_path.c_str()) != 0) {
        throw std::runtime_error("sim store: cannot replace " + m_store_path);
    }
}

// One block is used up by each unscripted 0x7002 command. Once the queue is empty that command
// succeeds with no bytes.
void SimZorTa::queue_log_block(std::uint32_t status, const Bytes& block) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log_blocks.emplace_back(status, block);
}

std::vector<std::uint32_t> SimZorTa::log_request_sizes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log_sizes;
}

void SimZorTa::set_keymaster(std::uint32_t status, const Bytes& key) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_km_status = status;
    m_km_key = key;
}

int SimZorTa::keymaster_calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_km_calls;
}

// Steps queue separately for each pair of command and event and are used in the order added.
void SimZorTa::script_step(std::uint32_t cmd, std::uint32_t event, const Step& step) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_steps[{cmd, event}].push_back(step);
}

// Queues one capture (event 1) and one process reply (event 3) per round. With not_complete = 2
// there are three captures, and the process replies are 1, 1 and 5. It must not hold the mutex,
// because script_step locks it and std::mutex is not recursive.
void SimZorTa::script_enrolment(int not_complete) {
    Step capture;
    capture.capture = 4;
    capture.condition = 16;
    Step more, done;
    more.process = 1;
    done.process = 5;
    for (int i = 0; i < not_complete; ++i) {
        script_step(0x11, 1, capture);
        script_step(0x11, 3, more);
    }
    script_step(0x11, 1, capture);
    script_step(0x11, 3, done);
}

void SimZorTa::set_command_hook(std::function<void(std::uint32_t, std::uint32_t)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
}

std::uint32_t SimZorTa::workflow() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_workflow;
}

Bytes SimZorTa::last_token() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last_token;
}

void SimZorTa::set_check_enroll_token(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_check_token = on;
}

void SimZorTa::set_validity(std::uint32_t validity) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_validity = validity;
}

void SimZorTa::set_registration(const Bytes& record) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_registration_override = record;
}

void SimZorTa::set_store_fails(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_store_fails = on;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> SimZorTa::commands() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

// With checking off, even a missing token passes. Otherwise the token must carry a valid MAC under
// the key delivered by 0x6000 and the challenge most recently issued by 0x6001, so asking for a
// new challenge makes older tokens stale. An unset key fails the check.
bool SimZorTa::enroll_token_ok(const Bytes& token) const {
    if (!m_check_token) return true;
    if (token.size() < 69 || m_key.empty() || !auth_token_valid(m_key, token)) return false;
    std::uint64_t challenge;
    memcpy(&challenge, &token[1], 8);
    return challenge == m_challenge;
}

// Capture, finger-off and process steps answer from the script: a reply list
// with the result entry and, when asked, the token item.
int SimZorTa::step_answer(std::uint32_t cmd, std::uint32_t event, std::uint8_t* msg, std::uint8_t* reply,
                          std::uint32_t cap) {
    auto& queue = m_steps[{cmd, event}];
    Step st;
    if (queue.empty()) {
        // With nothing scripted the step fails with status 1. Event 2, and event 8 of command
        // 0x41, instead answer with a default Step, so tests need not script them.
        if (event != 2 && !(cmd == 0x41 && event == 8)) return answer_after_callbacks(1, {}, msg, reply, cap);
    } else {
        st = queue.front();
        queue.pop_front();
    }
    Bytes result(352, 0);
    set32(&result[0], st.status);
    set32(&result[4], st.condition);
    result[14] = st.palm;
    result[42] = st.wfp_empty;
    result[43] = st.noise;
    result[44] = st.slide;
    set32(&result[48], st.capture);
    set32(&result[56], st.process);
    set32(&result[60], st.match);
    result[76] = st.sub_type;
    // The label goes in at byte 81 and is cut to 64 bytes, so it ends before the words at 340 and
    // 344.
    memcpy(&result[81], st.label.data(), std::min<size_t>(st.label.size(), 64));
    set32(&result[340], st.gesture);
    set32(&result[344], st.last_condition);
    // The result entry carries what fits the caller's reply buffer.
    const size_t room = cap > 24 ? cap - 24 : 0;
    // A declared size overrides the fitting, so a test can force a result of a chosen length, even
    // one that overflows the caller's buffer.
    if (st.declared_size) {
        result.resize(st.declared_size, 0);
    } else if (result.size() > room) {
        result.resize(room);
    }
    std::vector<std::pair<std::uint32_t, Bytes>> entries{{1, result}};
    // An explicit token item is sent unchanged. If there is none and the step asks for a token,
    // one is signed with the current key, using property 0x01012006 as the challenge and
    // 0x01032104 as the authenticator id; a missing or short property counts as 0.
    Bytes token = st.token_item;
    if (st.token && token.empty()) {
        std::uint64_t op = 0, auth = 0;
        auto it = m_props.find(0x01012006);
        if (it != m_props.end() && it->second.size() >= 8) memcpy(&op, it->second.data(), 8);
        it = m_props.find(0x01032104);
        if (it != m_props.end() && it->second.size() >= 8) memcpy(&auth, it->second.data(), 8);
        token = make_auth_token(m_key, op, 0x5EC0DE5EC0DEull, auth, 123456789);
    }
    if (!token.empty()) {
        m_last_token = token;
        // The token is not part of the room computed above. With a 376-byte buffer a full result
        // plus a 69-byte token makes 376 + 8 + 69 = 453 bytes, so answer() cuts the reply and
        // keeps the whole for 0x5001.
        entries.emplace_back(0x54415441, token);
    }
    Bytes out;
    put_result_list(out, entries);
    return answer_after_callbacks(st.reply_status, out, msg, reply, cap);
}

void SimZorTa::script_inline(std::uint32_t test_id, const InlineReply& reply) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inline[test_id].push_back(reply);
}

std::vector<std::uint32_t> SimZorTa::inline_tests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_inline_tests;
}

// The returned structure carries a plain pointer to this object, so the simulator must outlive its
// use by the library.
ovs_sim_app_t SimZorTa::fp_app() { return ovs_sim_app_t{this, on_command, nullptr}; }
ovs_sim_app_t SimZorTa::keymaster_app() { return ovs_sim_app_t{this, nullptr, on_keymaster}; }

int SimZorTa::on_command(void* user, std::uint8_t* msg, std::uint32_t msg_len, std::uint8_t* reply,
                         std::uint32_t reply_len) {
    return static_cast<SimZorTa*>(user)->command(msg, msg_len, reply, reply_len);
}

int SimZorTa::on_keymaster(void* user, const std::uint8_t* req, std::uint32_t req_len, std::uint8_t* resp,
                           std::uint32_t* resp_len) {
    auto* self = static_cast<SimZorTa*>(user);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    // Counted before the checks, so rejected requests show up in keymaster_calls() too.
    ++self->m_km_calls;
    if (req_len != 8 || get32(req) != 0x205 || get32(req + 4) != 2) return -5;
    // The three head words need 12 bytes; this also keeps the subtraction below from wrapping.
    if (*resp_len < 12) return -6;
    set32(resp, self->m_km_status);
    set32(resp + 4, 0);
    // The length word gives the whole key size even when the key is cut. With room for 20 bytes
    // and a 32-byte key, the word says 32, eight key bytes follow and *resp_len becomes 20.
    set32(resp + 8, static_cast<std::uint32_t>(self->m_km_key.size()));
    size_t n = std::min<size_t>(self->m_km_key.size(), *resp_len - 12);
    memcpy(resp + 12, self->m_km_key.data(), n);
    *resp_len = static_cast<std::uint32_t>(12 + n);
    return 0;
}

// Writes bytes as the reply: all of them when they fit, else the part that
// fits with status 14 and the whole kept for 0x5001.
int SimZorTa::answer(std::uint32_t status, const Bytes& bytes, std::uint8_t* msg, std::uint8_t* reply,
                     std::uint32_t cap) {
    std::uint32_t n = static_cast<std::uint32_t>(bytes.size());
    if (n > cap) {
        m_pending = bytes;
        m_pending_status = status;
        n = cap;
        // Status 10 survives the cut because the caller must still learn that this is a callback
        // request and not the command's answer.
        status = status == 10 ? 10 : 14;
    }
    if (reply && n) memcpy(reply, bytes.data(), n);
    // The reply length overwrites the payload length in the request's own header, so msg must be
    // writable. It is set even when no reply buffer was given.
    set32(msg + 16, n);
    return static_cast<int>(status);
}

int SimZorTa::command(std::uint8_t* msg, std::uint32_t msg_len, std::uint8_t* reply, std::uint32_t cap) {
    {
        std::function<void(std::uint32_t, std::uint32_t)> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The hook is copied under the lock but run outside it, so it may call the simulator's
            // own locking methods. It runs before the command is recorded or changes state.
            hook = m_hook;
        }
        const std::uint32_t cid = get32(msg + 4);
        const bool with_event = (cid == 0x11 || cid == 0x21 || cid == 0x41) && msg_len >= 24 && get32(msg + 16) >= 4;
        // A factory step hands the hook its test id.
        const bool test_step = cid == 0x51 && msg_len >= 36 && get32(msg + 16) >= 16;
        if (hook) hook(cid, with_event ? get32(msg + 20) : test_step ? get32(msg + 32) : 0);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Five header words precede the payload, with the payload length at byte 16 and the payload at
    // byte 20. Callers must pass at least this header.
    Received in{get32(msg), get32(msg + 4), get32(msg + 8), get32(msg + 12), get32(msg + 16), msg_len, {}, {}};
    if (in.data_len > msg_len - 20) return -7;  // a message that lies about its payload
    in.payload.assign(msg + 20, msg + 20 + in.data_len);
    in.raw.assign(msg, msg + msg_len);
    // Kept, not copied: no stray copy of a payload is left behind.
    m_received.push_back(std::move(in));
    // The reference stays valid because nothing is appended to m_received while the lock is held.
    // The message is recorded before the process id is checked, so one refused with -8 still
    // appears in received(), unlike one refused with -7.
    const Received& r = m_received.back();
    if (r.process_id != 224) return -8;
    const Bytes& p = r.payload;

    // Fetches a reply that was too long earlier. If it now fits it is handed over once with status
    // 0, and a second fetch gets an empty success.
    if (r.cid == 0x5001) {
        if (m_pending.empty()) return answer(0, {}, msg, reply, cap);
        if (m_pending.size() <= cap) {
            Bytes whole;
            whole.swap(m_pending);
            return answer(0, whole, msg, reply, cap);
        }
        // Only the header: the caller learns the size it needs.
        Bytes head(m_pending.begin(), m_pending.begin() + std::min<size_t>(16, m_pending.size()));
        std::uint32_t n = std::min<std::uint32_t>(cap, static_cast<std::uint32_t>(head.size()));
        if (reply) memcpy(reply, head.data(), n);
        set32(msg + 16, n);
        // The pending reply is kept, so the caller can try again with a larger buffer.
        return 14;
    }
    // Other commands, 0x5000 included, drop an unfetched reply; the caller must fetch it before
    // sending anything else.
    m_pending.clear();
    if (r.cid == 0x5000) {
        // A reply shorter than its four head words is not recorded, yet it still moves the
        // callback exchange forward.
        if (p.size() >= 16) {
            CallbackReply c{get32(&p[0]), get32(&p[4]), get32(&p[8]), get32(&p[12]), Bytes(p.begin() + 16, p.end())};
            m_callback_replies.push_back(c);
        }
        if (!m_callbacks.empty()) {
            Bytes next = m_callbacks.front();
            m_callbacks.pop_front();
            return answer(10, next, msg, reply, cap);
        }
        // Once the callbacks have run out, the postponed answer of the original command is given a
        // single time. Later 0x5000 messages get an empty success.
        if (!m_have_deferred) return answer(0, {}, msg, reply, cap);
        m_have_deferred = false;
        return answer(m_deferred.first, m_deferred.second, msg, reply, cap);
    }

    // The command's own answer.
    std::uint32_t status = 0;
    Bytes out;
    const bool evented = r.cid == 0x11 || r.cid == 0x21 || r.cid == 0x41;
    const std::uint32_t event = evented && p.size() >= 4 ? get32(p.data()) : 0;
    // Property access, key delivery, challenge and log commands fall outside these ranges, so
    // commands() shows mostly workflow traffic. Scripted commands are logged as well.
    if ((r.cid >= 0x10 && r.cid <= 0x2F) || (r.cid >= 0x40 && r.cid <= 0x42) || (r.cid >= 0x50 && r.cid <= 0x5F) ||
        (r.cid >= 0x8000 && r.cid <= 0x8FFF)) {
        m_commands.emplace_back(r.cid, event);
    }
    // A script bypasses the switch, so the command changes no state. A scripted success for 0x10,
    // for example, does not set workflow 2, and a following 0x11 may still be refused.
    auto script = m_scripts.find(r.cid);
    if (script != m_scripts.end()) {
        status = script->second.first;
        out = script->second.second;
    } else {
        switch (r.cid) {
            case 0:
                out.assign(128, 0);
                break;
            case 0xFFF:
                break;
            case 0x10:
                // A missing token item yields empty bytes, which fail the size check when token
                // checking is on.
                if (!enroll_token_ok(parse_list(p)[0x21040101])) {
                    status = 1;
                } else {
                    m_workflow = 2;
                }
                break;
            case 0x11:
                if (m_workflow != 2) {
                    status = 1;
                } else if (event == 1 || event == 2 || event == 3) {
                    return step_answer(r.cid, event, msg, reply, cap);
                } else if (event == 6) {
                    // The identity value has a 4-byte name length at byte 9 and the name from byte
                    // 13, hence the minimum of 13.
                    auto list = parse_list_after_event(p);
                    const Bytes& id = list[kIdentityTag];
                    if (m_store_fails || id.size() < 13) {
                        status = 1;
                        break;
                    }
                    // The stated length is limited to the bytes present: a 20-byte value gives at
                    // most 7 bytes of name, whatever its length word says.
                    const std::uint32_t n = std::min<std::uint32_t>(get32(&id[9]), static_cast<std::uint32_t>(id.size() - 13));
                    std::string name(reinterpret_cast<const char*>(&id[13]), n);
                    name = name.substr(0, name.find('\0'));
                    // The lowest free slot takes the name. With all ten in use nothing is stored
                    // and the status stays 0.
                    for (std::uint8_t slot = 0; slot < 10; ++slot) {
                        if (m_store.count(slot)) continue;
                        m_store[slot] = name;
                        save_store();
                        break;
                    }
                }
                break;
            case 0x1F:
            case 0x2F:
            case 0x42:
            case 0x5F:
                // Ending commands return to workflow 0, after which step events of 0x11, 0x21 and
                // 0x41 are refused until a new begin command.
                m_workflow = 0;
                break;
            case 0x20:  // verification (23 parameters) or template management
                m_workflow = p.size() >= 4 && get32(p.data()) == 23 ? 3 : 1;
                break;
            case 0x40:
                m_workflow = 4;
                break;
            case 0x41:
                if (m_workflow != 4) {
                    status = 1;
                } else if (event == 1 || event == 2 || event == 8) {
                    return step_answer(r.cid, event, msg, reply, cap);
                }
                break;
            case 0x50:
                m_workflow = 6;
                break;
            case 0x51: {
                if (m_workflow != 6 || p.size() < 16) {
                    status = 1;
                    break;
                }
                // The test id is found 16 bytes before the end of the payload. In a 28-byte
                // payload that is offset 12, the same word the hook is given.
                const std::uint32_t id = p.size() >= 16 ? get32(&p[p.size() - 16]) : 0;
                m_inline_tests.push_back(id);
                InlineReply ir;
                auto& q = m_inline[id];
                if (!q.empty()) {
                    ir = q.front();
                    q.pop_front();
                }
                Bytes result(24, 0);
                // A negative echo returns the requested id; any other value replaces it, so a test
                // can imitate an answer to a different test.
                set32(&result[8], ir.echo < 0 ? id : static_cast<std::uint32_t>(ir.echo));
                set32(&result[12], static_cast<std::uint32_t>(ir.last_result));
                set32(&result[20], ir.extra_flag);
                std::vector<std::pair<std::uint32_t, Bytes>> entries{{1, result}};
                if (ir.with_data) entries.emplace_back(0x54535252, ir.data);
                put_result_list(out, entries);
                status = ir.reply_status;
                break;
            }
            case 0x21:
                // These two events succeed without a matching workflow, so they are let through
                // before the check.
                if (event == 10 || event == 11) break;
                if (m_workflow != 3 && m_workflow != 5) {
                    status = 1;
                } else if (event == 1 || event == 2 || event == 3 || event == 9) {
                    return step_answer(r.cid, event, msg, reply, cap);
                }
                break;
            case 0x8001:
            case 0x8003:
            case 0x8004:
                break;
            case 0x8002:
                put32(out, m_validity);
                break;
            case 0x6000: {
                auto list = parse_list(p);
                auto key = list.find(kKeyTag);
                // Without the key tag the command fails and the earlier key stays in use.
                if (key == list.end()) {
                    status = 1;
                } else {
                    m_key = key->second;
                }
                break;
            }
            case 0x6001:
                // Each request moves the challenge by a fixed step, so successive challenges
                // differ but remain predictable for tests. The eight bytes go out lowest first.
                m_challenge += 0x0101010101ull;
                for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(m_challenge >> (8 * i)));
                break;
            case 0xFFFFFFFF: {  // property read: 4-byte key
                if (p.size() < 4) {
                    status = 3;
                    break;
                }
                // This record is built from the store at each read, so a value written under the
                // same key does not show here.
                if (get32(p.data()) == 0x01022005) {
                    out = registration();
                    break;
                }
                // Unless a test sets the property, it names the next free finger id, numbered as
                // in registration(). With slots 0 to 2 taken the answer is 1003; with all ten
                // taken it is 1010.
                if (get32(p.data()) == 0x01022006 && !m_props.count(0x01022006)) {
                    std::uint32_t fid = 1000;
                    while (fid < 1010 && m_store.count(static_cast<std::uint8_t>(fid - 1000))) ++fid;
                    put32(out, fid);
                    break;
                }
                auto it = m_props.find(get32(p.data()));
                if (it == m_props.end()) {
                    status = 1;
                } else {
                    out = it->second;
                }
                break;
            }
            case 0xFFFFFFFE: {  // property write: u16 propset, u16 propid, value
                if (p.size() < 4) {
                    status = 3;
                    break;
                }
                // The two halves combine to the same key a read sends as one little-endian word:
                // bytes 04 62 1A 01 give 0x6204 and 0x011A, so the key is 0x011A6204.
                std::uint32_t key = (static_cast<std::uint32_t>(p[2] | p[3] << 8) << 16) | (p[0] | p[1] << 8);
                m_props[key] = Bytes(p.begin() + 4, p.end());
                break;
            }
            case 0x3003: {
                auto list = parse_list(p);
                auto id = list.find(kIdentityTag);
                if (id == list.end() || id->second.size() < 13) {
                    status = 1;
                    break;
                }
                // Byte 8 of the identity value names the slot to remove. An empty slot gives
                // status 1, and the store file is rewritten in both cases.
                std::uint8_t slot = id->second[8];
                if (!m_store.erase(slot)) status = 1;
                save_store();
                break;
            }
            case 0x7001:
                break;
            case 0x7002: {
                // Logged before the queue is examined, so requests that find no block are counted
                // as well.
                m_log_sizes.push_back(r.data_len);
                if (m_log_blocks.empty()) break;
                status = m_log_blocks.front().first;
                out = m_log_blocks.front().second;
                m_log_blocks.pop_front();
                break;
            }
            default:
                status = 2;
                break;
        }
    }
    return answer_after_callbacks(status, out, msg, reply, cap);
}

// Queued callback requests come first; the command's own answer follows the
// reply to the last of them.
int SimZorTa::answer_after_callbacks(std::uint32_t status, const Bytes& bytes, std::uint8_t* msg,
                                     std::uint8_t* reply, std::uint32_t cap) {
    if (m_callbacks.empty()) return answer(status, bytes, msg, reply, cap);
    // The command has already taken effect; only its answer waits. With two callbacks queued the
    // command returns 10, the first 0x5000 returns 10 again, and the second returns the command's
    // own status.
    m_deferred = {status, bytes};
    m_have_deferred = true;
    Bytes first = m_callbacks.front();
    m_callbacks.pop_front();
    return answer(10, first, msg, reply, cap);
}

// Deletes children before the directory itself, since rmdir needs it empty. Errors are ignored, so
// a path that does not exist does no harm.
void remove_tree(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string child = path + "/" + name;
            struct stat st;
            // lstat does not follow links, so a symbolic link to a directory is unlinked and its
            // target left alone.
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                remove_tree(child);
            } else {
                unlink(child.c_str());
            }
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

namespace {

void copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    // This catches a source that cannot be opened and also an empty one, because inserting a
    // stream buffer that yields no characters sets the failure bit.
    if (!in || !out) throw std::runtime_error("cannot copy " + from + " to " + to);
}

void make_dirs(const std::string& path) {
    // Starting at 1 skips the leading slash: "/a/b" creates "/a" and then "/a/b". Directories that
    // already exist make mkdir fail harmlessly; real trouble surfaces when the library is copied.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
    }
}

}  // namespace

TeeClientEnv::TeeClientEnv(Place place, Variant variant) {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/zor_tee_XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    m_root = tmpl;
    load(place, variant);
}

// Reuses a directory made elsewhere and leaves it in place afterwards, so templates saved there
// carry over from one environment to the next.
TeeClientEnv::TeeClientEnv(const std::string& existing_root) : m_root(existing_root), m_own_root(false) {
    load(Place::Lib64, Variant::Full);
}

void TeeClientEnv::load(Place place, Variant variant) {
    // The earlier value is remembered, including whether there was one, so the destructor can
    // restore it or unset the variable.
    const char* old = getenv("VYN_PATH_ROOT");
    m_had_root = old != nullptr;
    if (old) m_old_root = old;
    setenv("VYN_PATH_ROOT", m_root.c_str(), 1);
    m_ta.set_store_path(m_root + "/ta_store");
    // Here no library is installed, but the path root and the template store are already set up.
    if (place == Place::Nowhere) return;
    const std::string dir = m_root + (place == Place::Lib64 ? "/vendor/lib64" : "/vendor/lib/hw");
    make_dirs(dir);
    const std::string lib = dir + "/libovs_teeclient_v2.so";
    copy_file(variant == Variant::WithoutSend        ? OVS_LIB_NOSEND
              : variant == Variant::WithoutKeymaster ? OVS_LIB_NOKEYMASTER
                                                     : OVS_LIB_FULL,
              lib);
    m_library = dlopen(lib.c_str(), RTLD_NOW);
    if (!m_library) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    // The control entry of the copy just loaded.
    void* again = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto entry = reinterpret_cast<ovs_teeclient_control_fn>(dlsym(again, "ovs_teeclient_control"));
    if (again) dlclose(again);
    if (!entry) throw std::runtime_error("no control entry");
    m_control = entry();
    // Clears registrations, call counts, raw source and start result before the simulator is
    // registered, so nothing set earlier in the library affects this environment.
    m_control->clear_apps();
    m_control->clear_calls();
    m_control->set_raw_source(nullptr, nullptr);
    m_control->set_start_result(0);
    ovs_sim_app_t fp = m_ta.fp_app();
    ovs_sim_app_t km = m_ta.keymaster_app();
    m_control->register_app("ortzappf", &fp);
    m_control->register_app("keymaster64", &km);
}

TeeClientEnv::~TeeClientEnv() {
    if (m_control) {
        // Registrations point into m_ta and must go before it is destroyed. This also has to
        // happen before dlclose, since m_control belongs to the library.
        m_control->clear_apps();
        m_control->set_raw_source(nullptr, nullptr);
    }
    if (m_library) dlclose(m_library);
    if (m_had_root) {
        setenv("VYN_PATH_ROOT", m_old_root.c_str(), 1);
    } else {
        unsetenv("VYN_PATH_ROOT");
    }
    if (m_own_root) remove_tree(m_root);
}

std::uint32_t TeeClientEnv::calls(const char* function) const {
    return m_control ? m_control->call_count(function) : 0;
}

// Keeps the pointer and does not copy the data, so the buffer must stay alive while take() may be
// called.
void RecordSource::reset(const std::uint8_t* data, std::size_t size) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_data = data;
    m_size = size;
    m_pos = 0;
}

// Can exceed the buffer size, because take() steps over a length word even at the end of the data.
std::size_t RecordSource::position() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pos;
}

// Reads one record, a 4-byte length and its bytes, and reports n bytes whatever the record held. A
// record of 8 bytes read with n = 4 delivers four and moves on by 12, so the next call starts at
// the next record. Short or missing data leaves zeros in the output.
std::size_t RecordSource::take(void* source, std::uint8_t* out, std::size_t n) {
    auto* s = static_cast<RecordSource*>(source);
    std::lock_guard<std::mutex> lock(s->m_mutex);
    memset(out, 0, n);
    std::uint8_t w[4] = {};
    // Length bytes beyond the end of the buffer count as zero.
    for (std::size_t i = 0; i < 4 && s->m_pos + i < s->m_size; ++i) w[i] = s->m_data[s->m_pos + i];
    s->m_pos += 4;
    const std::uint32_t length = get32(w);
    const std::size_t avail = s->m_pos < s->m_size ? s->m_size - s->m_pos : 0;
    const std::size_t k = std::min({static_cast<std::size_t>(length), n, avail});
    if (k) memcpy(out, s->m_data + s->m_pos, k);
    s->m_pos += std::min<std::size_t>(length, avail);
    return n;
}

Bytes raw_record(const Bytes& bytes) {
    Bytes b;
    put32(b, static_cast<std::uint32_t>(bytes.size()));
    b.insert(b.end(), bytes.begin(), bytes.end());
    return b;
}

// Appends the status and the byte count as separate records, then the bytes if asked. Five bytes
// add 8 + 8 + 9 = 25. The order matters because take() consumes one record per call.
void add_raw_reply(Bytes& b, std::uint32_t status, const Bytes& bytes, bool buffer) {
    Bytes w;
    put32(w, status);
    Bytes r = raw_record(w);
    w.clear();
    put32(w, static_cast<std::uint32_t>(bytes.size()));
    Bytes l = raw_record(w);
    b.insert(b.end(), r.begin(), r.end());
    b.insert(b.end(), l.begin(), l.end());
    if (buffer) {
        r = raw_record(bytes);
        b.insert(b.end(), r.begin(), r.end());
    }
}

}  // namespace zor_test
