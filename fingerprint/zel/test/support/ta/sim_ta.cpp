/*
 * Stands in for the fingerprint and key applications that the code under test talks to through a
 * shared message buffer. SimZelTa::exchange() takes the lock, bounds the message and passes it to
 * handle(), which logs the request and lets a queued result or the handler for its group answer;
 * replies overwrite the request in place. The group handlers share one state: databases by group,
 * challenges and the HMAC key, one open database transfer, and the armed finger wait. Some
 * commands rely on earlier ones: an enrolment needs an accepted token while token validation is
 * on, and chunks need an open transfer. SimKeymaster is separate, with its own lock, and only
 * hands out a key.
 */
#include "sim_ta.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/virtual_finger.h"
#include "sha256.h"
#include "zel_hw_auth_token.h"

namespace zel_sim {
namespace {

constexpr char kStorageKey[] = "sim-ta-storage-key";
constexpr std::uint8_t kMagic[4] = {'Z', 'D', 'B', '1'};
// Results the group handlers return as failures. encode() may repack them on the way out, so a
// caller does not always see these plain numbers.
constexpr std::int32_t kParameter = -10;
constexpr std::int32_t kState = -17;
constexpr std::int32_t kPn = -18;
constexpr std::int32_t kNotFound = -1;
constexpr std::int32_t kMaximum = -23;

// The 32 and 64-bit helpers go through memcpy because offsets in a message need not be aligned.
// They use the host's byte order and check no bounds, so callers check the size first where it can
// vary.
void put32(std::uint8_t* m, std::size_t off, std::uint32_t v) { memcpy(m + off, &v, 4); }
void put64(std::uint8_t* m, std::size_t off, std::uint64_t v) { memcpy(m + off, &v, 8); }
std::uint32_t get32(const std::uint8_t* m, std::size_t off) {
    std::uint32_t v;
    memcpy(&v, m + off, 4);
    return v;
}
std::uint64_t get64(const std::uint8_t* m, std::size_t off) {
    std::uint64_t v;
    memcpy(&v, m + off, 8);
    return v;
}
// Writes the lowest `bytes` bytes of v, highest first: 0x0102 with bytes = 4 becomes 00 00 01 02.
void put_be(std::uint8_t* m, std::size_t off, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) m[off + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
}
void append32(Bytes& b, std::uint32_t v) {
    const std::size_t n = b.size();
    b.resize(n + 4);
    memcpy(b.data() + n, &v, 4);
}

// Room for a reply of n bytes at off in a message of size bytes.
bool fits(std::size_t size, std::size_t off, std::size_t n) { return off <= size && n <= size - off; }

}  // namespace

// The MAC covers the bytes before ZEL_HAT_HMAC_OFFSET, so the other fields must be in place before
// it is computed. The authenticator type and timestamp are big-endian, while the challenge and
// both ids keep the host's order.
Bytes make_token(const Bytes& key, std::uint64_t challenge, std::uint64_t user_id, std::uint64_t authenticator_id,
                 std::uint64_t timestamp_ms) {
    Bytes t(ZEL_HAT_SIZE, 0);
    t[ZEL_HAT_VERSION_OFFSET] = ZEL_HAT_VERSION;
    memcpy(t.data() + ZEL_HAT_CHALLENGE_OFFSET, &challenge, 8);
    memcpy(t.data() + ZEL_HAT_USER_ID_OFFSET, &user_id, 8);
    memcpy(t.data() + ZEL_HAT_AUTHENTICATOR_ID_OFFSET, &authenticator_id, 8);
    put_be(t.data(), ZEL_HAT_AUTHENTICATOR_TYPE_OFFSET, ZEL_HAT_TYPE_FINGERPRINT, 4);
    put_be(t.data(), ZEL_HAT_TIMESTAMP_OFFSET, timestamp_ms, 8);
    const Digest mac = hmac_sha256(key, t.data(), ZEL_HAT_HMAC_OFFSET);
    memcpy(t.data() + ZEL_HAT_HMAC_OFFSET, mac.data(), mac.size());
    return t;
}

SimZelTa::SimZelTa() {
    // An id of 0 counts as "none given yet" in add_template() and group11(), so group 0 gets a
    // real one at once.
    dbs[0].id = next_db_id++;
    // Read low byte first, these two bytes give 0x1234.
    otp[0] = 0x34;
    otp[1] = 0x12;
    memcpy(otp + 2, "ABCDEFG", 7);  // fills the text to its bound, no terminator
    otp[9] = 3;
    otp[10] = 5;
    otp[12] = 0xFF;
    otp[13] = 0xFF;  // -1
    memcpy(otp + 14, "LOT0123456789XYZ", 16);
}

SimZelTa::~SimZelTa() {
    // The listener holds a pointer to this object, so it must be gone before the members are
    // destroyed.
    if (m_listener >= 0) platform::virtual_finger().remove_listener(m_listener);
    // key_fd is this object's own duplicate, made when the HMAC key was received, so it is closed
    // here.
    if (key_fd >= 0) close(key_fd);
}

void SimZelTa::started() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    token_validation = true;  // every start checks tokens again
}

// Nothing is dropped on a stop: the databases, the HMAC key and even an open transfer are still
// there after the next start, which only turns token validation back on.
void SimZelTa::stopped(const std::vector<unsigned char>&) {}

bool SimZelTa::is_64bit() const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return app_64bit;
}

// Adds to the queue for this command; handle() takes one result per request. While results are
// queued the group handler does not run, so its state changes and reply fields do not happen, and
// the value goes out without encode().
void SimZelTa::script(std::uint32_t group, std::uint32_t command, std::vector<std::int32_t> results) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto& q = scripted[{group, command}];
    q.insert(q.end(), results.begin(), results.end());
}

int SimZelTa::count_requests(std::uint32_t group, std::uint32_t command) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return static_cast<int>(std::count_if(requests.begin(), requests.end(), [&](const Request& r) {
        return r.group == group && r.command == command;
    }));
}

// The line must not be null, as it is used at once. It stops following the finger by itself,
// because from here on update_irq() decides its level from the armed wait.
void SimZelTa::attach_irq(std::shared_ptr<platform::IrqLine> line) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    irq = std::move(line);
    irq->set_follow_finger(false);
    irq->set_level(0);
    // Registered only once: the callback reads `irq` when it runs, so a line attached later is
    // served by the same listener.
    if (m_listener < 0)
        m_listener = platform::virtual_finger().add_listener([this](bool, int) {
            std::lock_guard<std::recursive_mutex> l(m_mutex);
            update_irq();
        });
}

// Call with m_mutex held. The event is latched: if a touch meets an armed finger-down wait, the
// line stays at 1 even after the finger lifts, until group 10 clears irq_pending by arming again
// or by reading the event.
void SimZelTa::update_irq() {
    if (!irq) return;
    const bool down = platform::virtual_finger().is_down();
    if ((armed == Armed::Down && down) || (armed == Armed::Up && !down)) irq_pending = true;
    irq->set_level(irq_pending ? 1 : 0);
}

// Packs a failure as the top bit, five bits of module from bit 26 and six bits of error from bit
// 20. With module 1, -10 becomes 0x80000000 + 0x04000000 + 0x00A00000 = 0x84A00000. Results of 0
// or more, and those below -63 that would not fit in six bits, pass unchanged.
std::int32_t SimZelTa::encode(std::int32_t r) const {
    if (encode_module == 0 || r >= 0 || r < -63) return r;
    const std::uint32_t u = 0x80000000u | (encode_module & 0x1f) << 26 | static_cast<std::uint32_t>(-r) << 20;
    return static_cast<std::int32_t>(u);
}

// Layout: magic (4), group (4), database id (8), template count (4), then id, length and bytes per
// template, then a 32-byte MAC over what precedes it. One template of 100 bytes gives 20 + 8 + 100
// + 32 = 160 bytes. A group without a database is written as an empty one and is not created.
Bytes SimZelTa::serialize(std::uint32_t group) const {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Bytes b(kMagic, kMagic + 4);
    append32(b, group);
    const auto it = dbs.find(group);
    const Db empty;
    const Db& db = it == dbs.end() ? empty : it->second;
    // Low word first, so that on a little-endian host get64() in deserialize() reads the id back
    // as one value.
    append32(b, static_cast<std::uint32_t>(db.id));
    append32(b, static_cast<std::uint32_t>(db.id >> 32));
    append32(b, static_cast<std::uint32_t>(db.templates.size()));
    for (const auto& [fid, t] : db.templates) {
        append32(b, fid);
        append32(b, static_cast<std::uint32_t>(t.size()));
        b.insert(b.end(), t.begin(), t.end());
    }
    const Digest mac = hmac_sha256(reinterpret_cast<const std::uint8_t*>(kStorageKey), sizeof kStorageKey - 1,
                                   b.data(), b.size());
    b.insert(b.end(), mac.begin(), mac.end());
    return b;
}

// Reverses serialize(). On false, *group and *db may already be partly filled, so pass scratch
// objects and use them only on true.
bool SimZelTa::deserialize(const Bytes& blob, std::uint32_t* group, Db* db) const {
    // The smallest blob is the 20-byte header plus the 32-byte MAC, with no templates.
    if (blob.size() < 20 + 32 || memcmp(blob.data(), kMagic, 4) != 0) return false;
    const std::size_t body = blob.size() - 32;
    const Digest mac = hmac_sha256(reinterpret_cast<const std::uint8_t*>(kStorageKey), sizeof kStorageKey - 1,
                                   blob.data(), body);
    // Checked before the count and lengths are used, so a changed byte anywhere in the blob is
    // refused here.
    if (memcmp(mac.data(), blob.data() + body, 32) != 0) return false;
    *group = get32(blob.data(), 4);
    db->id = get64(blob.data(), 8);
    const std::uint32_t count = get32(blob.data(), 16);
    std::size_t pos = 20;
    db->templates.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        // Bounds are taken against the body, not the blob, so a template cannot run into the MAC.
        if (!fits(body, pos, 8)) return false;
        const std::uint32_t fid = get32(blob.data(), pos);
        const std::uint32_t len = get32(blob.data(), pos + 4);
        pos += 8;
        if (!fits(body, pos, len)) return false;
        db->templates[fid] = Bytes(blob.begin() + static_cast<long>(pos), blob.begin() + static_cast<long>(pos + len));
        pos += len;
    }
    // Bytes left over after the last template also make the blob invalid.
    return pos == body;
}

// Creates the group's database if needed and returns the new template id. Ids come from one
// counter for the groups together. The limit max_templates is not applied here but in group 11,
// command 3, so a test can go past it.
std::uint32_t SimZelTa::add_template(std::uint32_t group) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const std::uint32_t fid = next_fid++;
    Bytes t(template_size);
    // The content follows from the id, modulo 256: template 2 starts 14, 15, 16. Templates can
    // thus be told apart after a save and load.
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(fid * 7 + i);
    Db& db = dbs[group];
    if (db.id == 0) db.id = next_db_id++;
    db.templates[fid] = t;
    return fid;
}

// The return value reports the transport only; the command's own result travels in the first word
// of the response. A failing command therefore still returns 0 here.
int SimZelTa::exchange(platform::QseeExchange& x) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (x.request_len < 64 || x.response_len < 4 || x.shared.size() != 1) return -22;
    const platform::QseeShared& s = x.shared[0];
    transport_lengths.push_back(get32(x.request, 0));
    // The message ends at the shorter of the shared buffer and the length named in the request: a
    // 4096-byte buffer with a stated length of 100 is handled as 100 bytes.
    std::size_t size = std::min<std::size_t>(s.size, get32(x.request, 0));
    // Eight bytes hold the group and command words, which the code below reads without further
    // checks.
    if (size < 8) return -22;
    std::int32_t result;
    if (raw_mode) {
        bool failed = false;
        result = raw_exchange(s.data, size, &failed);
        if (failed) return -1;
    } else {
        result = handle(s.data, size, s);
    }
    put32(x.response, 0, static_cast<std::uint32_t>(result));
    return 0;
}

// Answers from the byte stream raw_source instead of the simulated state: four result bytes and
// two length bytes, both low byte first, then the payload. 05 00 00 00 02 00 AA BB gives result 5
// and puts AA BB at offset 8. Unused bytes stay for the next request. An empty stream sets
// *failed, which exchange() turns into -1.
std::int32_t SimZelTa::raw_exchange(std::uint8_t* m, std::size_t size, bool* failed) {
    Request r;
    r.group = get32(m, 0);
    r.command = get32(m, 4);
    requests.push_back(r);
    if (raw_source.empty()) {
        *failed = true;
        return 0;
    }
    auto take = [&] {
        // A stream that runs out in the middle of the header reads on as zeros.
        std::uint8_t b = 0;
        if (!raw_source.empty()) {
            b = raw_source.front();
            raw_source.pop_front();
        }
        return b;
    };
    std::uint32_t result = 0;
    for (int i = 0; i < 4; ++i) result |= static_cast<std::uint32_t>(take()) << (8 * i);
    std::size_t n = take();
    n |= static_cast<std::size_t>(take()) << 8;
    // The stated length is cut to the bytes left and to the room after the header; size - 8 cannot
    // wrap because exchange() refuses shorter messages.
    n = std::min({n, raw_source.size(), size - 8});
    for (std::size_t i = 0; i < n; ++i) m[8 + i] = take();
    return static_cast<std::int32_t>(result);
}

std::int32_t SimZelTa::handle(std::uint8_t* m, std::size_t size, const platform::QseeShared& s) {
    Request r;
    r.group = get32(m, 0);
    r.command = get32(m, 4);
    r.buffer_len = static_cast<std::uint32_t>(size);
    // Only the first 160 bytes are kept, so tests cannot look up later ones in the log; buffer_len
    // still has the full size.
    r.bytes.assign(m, m + std::min<std::size_t>(size, 160));
    requests.push_back(r);
    // Runs before the queue and the state are looked at, so the hook can still script this very
    // request or change what the handler will see. The mutex is recursive, so the hook may call
    // locking methods on the same thread.
    if (before) before(r);
    std::int32_t result;
    auto it = scripted.find({r.group, r.command});
    if (it != scripted.end() && !it->second.empty()) {
        result = it->second.front();
        it->second.pop_front();
    } else {
        switch (r.group) {
            case 3: result = group3(r.command, m, size, s); break;
            case 4: result = group4(r.command, m, size); break;
            case 5: result = group5(r.command, m, size); break;
            case 6: result = group6(r.command, m, size); break;
            case 8: result = group8(r.command, m, size); break;
            case 9: result = group9(r.command, m, size); break;
            case 10: result = group10(r.command, m, size); break;
            case 11: result = group11(r.command, m, size); break;
            case 12: result = group12(r.command, m, size); break;
            default: result = -15; break;
        }
        result = encode(result);
    }
    // Comes last, for queued and computed results alike, when the reply fields are already in the
    // message.
    if (reply_patch) reply_patch(r.group, r.command, m, size, result);
    return result;
}

std::int32_t SimZelTa::group3(std::uint32_t c, std::uint8_t* m, std::size_t size, const platform::QseeShared& s) {
    switch (c) {
        case 1:
            auth_challenge = get64(m, 8);
            return 0;
        case 2:
            // The log already contains this request, so the value changes from one request to the
            // next while the log grows: as the third request it is 0xC4A1000000000003.
            enrol_challenge = 0xC4A1000000000000ull + static_cast<std::uint64_t>(requests.size());
            put64(m, 8, enrol_challenge);
            return 0;
        case 3: {
            const std::uint32_t len = get32(m, 8);
            if (!fits(size, 12, len)) return kParameter;
            // With validation off, whatever fits in the message authorises an enrolment, and
            // user_id keeps its former value.
            if (!token_validation) {
                enrol_authorised = true;
                return 0;
            }
            if (len != ZEL_HAT_SIZE || hmac_key.empty()) return kParameter;
            const Digest mac = hmac_sha256(hmac_key, m + 12, ZEL_HAT_HMAC_OFFSET);
            if (memcmp(mac.data(), m + 12 + ZEL_HAT_HMAC_OFFSET, 32) != 0) return kParameter;
            // Only a token made for the latest challenge from command 2 is accepted.
            if (get64(m, 12 + ZEL_HAT_CHALLENGE_OFFSET) != enrol_challenge) return kParameter;
            // Kept for command 4, which puts this user id into the tokens it issues.
            user_id = get64(m, 12 + ZEL_HAT_USER_ID_OFFSET);
            enrol_authorised = true;
            return 0;
        }
        case 4: {
            const std::uint32_t len = get32(m, 8);
            if (len < ZEL_HAT_SIZE || !fits(size, 12, len)) return kParameter;
            if (hmac_key.empty()) return kState;
            // The token carries the challenge from command 1 and the id of the selected group's
            // database. The timestamp moves on by one per token.
            const Bytes t = make_token(hmac_key, auth_challenge, user_id, dbs[gid].id, timestamp_ms++);
            memcpy(m + 12, t.data(), t.size());
            return 0;
        }
        case 5: {
            const std::uint32_t len = get32(m, 8);
            if (len == 0 || !fits(size, 12, len)) return kParameter;
            hmac_key.assign(m + 12, m + 12 + len);
            // Duplicated so that it stays open after the caller closes its own descriptor; the one
            // from an earlier key is released first.
            if (key_fd >= 0) close(key_fd);
            key_fd = dup(s.fd);
            return 0;
        }
        case 6:
            token_validation = m[8] != 0;
            return 0;
        default: return -15;
    }
}

std::int32_t SimZelTa::group4(std::uint32_t c, std::uint8_t* m, std::size_t size) {
    switch (c) {
        case 6: {
            // An override wins, then the opaque blob, then the real serialised size, which command
            // 14 compares with the caller's total when saving.
            const std::uint32_t n = db_size_override ? *db_size_override
                                                     : static_cast<std::uint32_t>(opaque_db ? opaque_db->size()
                                                                                            : serialize(gid).size());
            put32(m, 8, n);
            return 0;
        }
        case 14: {
            // One transfer at a time: -1 means none is open, and command 15 must close the last
            // one, finished or not, before another can start.
            if (transfer_dir != -1) return kState;
            const std::uint32_t dir = get32(m, 12);
            transfer_total = get32(m, 16);
            transfer_done = 0;
            transfer_chunk = 0;
            if (dir == 0) {
                transfer_blob = opaque_db ? *opaque_db : serialize(gid);
                if (transfer_blob.size() != transfer_total) return kParameter;
            } else {
                transfer_blob.clear();
            }
            // Set only after the size check, so a refused start leaves no transfer open.
            transfer_dir = static_cast<int>(dir);
            return 0;
        }
        case 15:
            transfer_dir = -1;
            return 0;
        case 16:
        case 17: {
            // Command 16 reads out a transfer of direction 0, command 17 fills one of direction 1.
            // Both return the bytes still to come: a total of 250 in chunks of 100 returns 150, 50
            // and 0.
            if (transfer_dir != (c == 16 ? 0 : 1)) return kState;
            const std::uint32_t len = get32(m, 8);
            const std::uint32_t n = std::min(len, transfer_total - transfer_done);
            if (!fits(size, 12, n)) return kParameter;
            if (c == 16)
                memcpy(m + 12, transfer_blob.data() + transfer_done, n);
            else
                transfer_blob.insert(transfer_blob.end(), m + 12, m + 12 + n);
            transfer_done += n;
            const int index = transfer_chunk++;
            std::int32_t left = static_cast<std::int32_t>(transfer_total - transfer_done);
            // The chunk itself has been moved by now; only the count is replaced. If this hits the
            // last chunk of a load, the database is not taken over.
            if (wrong_remaining && wrong_remaining->first == index) return wrong_remaining->second;
            if (c == 17 && left == 0) {
                last_loaded = transfer_blob;
                if (!opaque_db) {
                    std::uint32_t g = 0;
                    Db db;
                    // Parsed into a scratch database, so a bad blob leaves the current one as it
                    // was.
                    if (!deserialize(transfer_blob, &g, &db)) return kPn;
                    // Stored under the selected group; the group number inside the blob is not
                    // compared with it.
                    dbs[gid] = db;
                }
            }
            return left;
        }
        default: return -15;
    }
}

std::int32_t SimZelTa::group5(std::uint32_t c, std::uint8_t* m, std::size_t size) {
    // Drives the interrupt line to the level set for this step, if a line is attached.
    auto pin = [&](int i) {
        if (irq) irq->set_level(selftest_pins[i]);
    };
    switch (c) {
        case 0:
            put32(m, 44, selftest_init_value);
            pin(0);
            return 0;
        case 1:
            put32(m, 44, selftest_result);
            pin(1);
            return 0;
        case 2:
            cleanup_value = get32(m, 44);
            pin(2);
            return 0;
        case 3: return supported_tests.count(get32(m, 8)) ? 1 : 0;
        case 4:
            // Adds one to each of the 28 bytes from offset 12, so the caller can tell that they
            // went there and back.
            for (int i = 12; i < 40; ++i) m[i] = static_cast<std::uint8_t>(m[i] + 1);
            put32(m, 40, test_words[0]);
            put32(m, 44, test_words[1]);
            put32(m, 48, test_words[2]);
            return 0;
        case 6: return 0;
        case 7: {
            const std::uint32_t cap = get32(m, 8);
            const std::uint32_t n = std::min<std::uint32_t>(cap, static_cast<std::uint32_t>(sensortest_log.size()));
            if (!fits(size, 12, n)) return kParameter;
            // Gives the full size of the log, even if less was copied: for a log of 300 bytes and
            // room for 100, the field says 300.
            put32(m, 8, static_cast<std::uint32_t>(sensortest_log.size()));
            memcpy(m + 12, sensortest_log.data(), n);
            return 0;
        }
        default: put32(m, 44, get32(m, 44) + 1); return 0;
    }
}

std::int32_t SimZelTa::group6(std::uint32_t c, std::uint8_t* m, std::size_t size) {
    switch (c) {
        case 1: {
            const std::uint32_t len = get32(m, 8), kind = get32(m, 12);
            const Bytes& obj = debug_objects[kind];
            // The position is kept per kind, so reads of different kinds can be interleaved.
            std::uint32_t& pos = debug_pos[kind];
            // The inner minimum keeps the subtraction from wrapping if the object is now shorter
            // than the position reached.
            const std::uint32_t n = std::min<std::uint32_t>(len, static_cast<std::uint32_t>(obj.size() - std::min<std::size_t>(pos, obj.size())));
            if (!fits(size, 16, n)) return kParameter;
            memcpy(m + 16, obj.data() + pos, n);
            pos += n;
            const std::int32_t left = static_cast<std::int32_t>(obj.size() - pos);
            // The last chunk rewinds the object, so the next read starts from its beginning.
            if (left == 0) pos = 0;
            return left;
        }
        case 3: {
            const std::uint32_t len = get32(m, 8);
            Bytes& got = injected[inject_kind];
            // Command 4 must come first: it sets the total and the kind and empties the target.
            // Bytes beyond that total are not taken.
            const std::uint32_t n = std::min<std::uint32_t>(len, inject_total - static_cast<std::uint32_t>(got.size()));
            if (!fits(size, 16, n)) return kParameter;
            got.insert(got.end(), m + 16, m + 16 + n);
            return static_cast<std::int32_t>(inject_total - got.size());
        }
        case 4:
            inject_total = get32(m, 8);
            inject_kind = get32(m, 12);
            injected[inject_kind].clear();
            return 0;
        case 5: {
            const std::uint32_t kind = get32(m, 12);
            // Kind 2 is answered with two 16-bit values in the place where other kinds have a
            // 32-bit size.
            if (kind == 2) {
                memcpy(m + 8, &enhanced_w, 2);
                memcpy(m + 10, &enhanced_h, 2);
            } else {
                put32(m, 8, static_cast<std::uint32_t>(debug_objects[kind].size()));
            }
            return 0;
        }
        case 6:
            ++check_pixels_disabled;
            return 0;
        default: return -15;
    }
}

std::int32_t SimZelTa::group8(std::uint32_t c, std::uint8_t* m, std::size_t size) {
    switch (c) {
        case 1:
        case 2: return 0;
        case 3: {
            // The answer once the queued polls have run out.
            std::array<std::uint32_t, 4> p{1, 2, 3, 4};
            if (!nav_polls.empty()) {
                p = nav_polls.front();
                nav_polls.pop_front();
            }
            for (int i = 0; i < 4; ++i) put32(m, 8 + 4 * static_cast<std::size_t>(i), p[static_cast<std::size_t>(i)]);
            return 0;
        }
        case 4: memcpy(nav_config, m + 8, 24); return 0;
        case 5: memcpy(m + 8, nav_config, 24); return 0;
        case 6: put32(m, 8, static_cast<std::uint32_t>(nav_debug.size())); return 0;
        case 7: {
            const std::uint32_t cap = get32(m, 8);
            const std::uint32_t n = std::min<std::uint32_t>(cap, static_cast<std::uint32_t>(nav_debug.size()));
            if (!fits(size, 12, n)) return kParameter;
            // Here the field gives the bytes copied, not the full size as for the sensor test log.
            put32(m, 8, n);
            memcpy(m + 12, nav_debug.data(), n);
            return 0;
        }
        default: return -15;
    }
}

std::int32_t SimZelTa::group9(std::uint32_t c, std::uint8_t* m, std::size_t size) {
    if (c == 1) {
        ++kpi_starts;
        return 0;
    }
    if (c != 0) return -15;
    Bytes blob = {0x21, 0x07};
    if (!kpi_blobs.empty()) {
        blob = kpi_blobs.front();
        kpi_blobs.pop_front();
    }
    const std::uint32_t cap = get32(m, 8);
    // The blob has already left the queue, so what does not fit is lost and the next request gets
    // the next blob.
    const std::uint32_t n = std::min<std::uint32_t>(cap, static_cast<std::uint32_t>(blob.size()));
    if (!fits(size, 12, n)) return kParameter;
    put32(m, 8, n);
    memcpy(m + 12, blob.data(), n);
    return 0;
}

std::int32_t SimZelTa::group10(std::uint32_t c, std::uint8_t* m, std::size_t size) {
    platform::VirtualFinger& finger = platform::virtual_finger();
    switch (c) {
        case 0: return 0;
        case 1: return finger.is_down() ? 0 : 1;
        case 2:
        case 3:
            armed = c == 2 ? Armed::Up : Armed::Down;
            // The old event is dropped before the finger is looked at again. Arming for a state
            // that already holds therefore raises the line at once, for example a finger-down wait
            // with the finger resting on the sensor.
            irq_pending = false;
            update_irq();
            return 0;
        case 4: {
            put32(m, 16, cac_result);
            if (!capture_statuses.empty()) {
                const std::int32_t st = capture_statuses.front();
                capture_statuses.pop_front();
                return st;
            }
            return 0;
        }
        case 5: ++deep_sleeps; return 0;
        case 6:
            if (!fits(size, 8, 104)) return kParameter;
            memcpy(m + 8, otp, 104);
            return 0;
        case 7: {
            // Swaps the values: the caller gets the former setting back and its own is kept for
            // next time.
            const std::uint8_t in = m[8];
            m[8] = early_stop;
            early_stop = in;
            return 0;
        }
        case 8: m[8] = static_cast<std::uint8_t>(finger.force()); return 0;
        case 9: return force_supported;
        case 10:
            for (int i = 0; i < 24; ++i) m[8 + i] = static_cast<std::uint8_t>(m[8 + i] ^ mqt[i]);
            return 0;
        case 11: {
            // Reading the event uses it up: it also disarms the wait and lowers the line, so a
            // second call returns 0 until a new wait is armed and met.
            const bool hit = irq_pending;
            irq_pending = false;
            armed = Armed::None;
            if (irq) irq->set_level(0);
            return hit ? 1 : 0;
        }
        default: return -15;
    }
}

std::int32_t SimZelTa::group11(std::uint32_t c, std::uint8_t* m, std::size_t) {
    Db& db = dbs[gid];
    // A group gets its database id on the first command of this group that touches it, so tokens
    // and command 11 then see a real one.
    if (db.id == 0) db.id = next_db_id++;
    switch (c) {
        case 0: return 0;
        case 1:
            if (token_validation && !enrol_authorised) return kParameter;
            // An accepted token is good for one enrolment; the next start needs a new one while
            // validation is on.
            enrol_authorised = false;
            enrol_left = enrol_samples;
            return 0;
        case 2: {
            // Status 6 means more samples are needed. With three samples, the calls return 6, 6
            // and 0 and report 2, 1 and 0 left.
            std::int32_t st = enrol_left > 1 ? 6 : 0;
            if (!enrol_statuses.empty()) {
                st = enrol_statuses.front();
                enrol_statuses.pop_front();
            }
            // Other queued statuses do not count as progress, so the number left stays the same
            // and the sample has to be repeated.
            if (st == 6 || st == 0) enrol_left = std::max(0, enrol_left - 1);
            put32(m, 8, static_cast<std::uint32_t>(enrol_left));
            return st;
        }
        case 3: {
            if (db.templates.size() >= max_templates) return kMaximum;
            put32(m, 8, add_template(gid));
            return 0;
        }
        case 4: {
            IdentifyAnswer a;
            if (!identify_answers.empty()) {
                a = identify_answers.front();
                identify_answers.pop_front();
            } else if (!db.templates.empty()) {
                // Without a queued answer the first template of the selected group is the match.
                a = {db.templates.begin()->first, 80, 60, 0, 90};
            }
            put32(m, 8, a.id);
            const std::uint32_t d[6] = {a.coverage, a.quality, 3, a.spoof, a.score, 6};
            memcpy(m + 12, d, sizeof d);
            return 0;
        }
        case 5: put32(m, 8, update_flag); return 0;
        case 7:
            db.templates.clear();
            // Clearing the group gives it a new id, which later tokens carry as the authenticator
            // id. Removing one template with command 9 keeps the id.
            db.id = next_db_id++;
            return 0;
        case 8: {
            const std::uint32_t cap = get32(m, 8);
            // The number of templates is reported in full, but no more than cap ids are written:
            // with 5 templates and room for 3, the field says 5 and three ids follow.
            put32(m, 8, static_cast<std::uint32_t>(db.templates.size()));
            std::uint32_t i = 0;
            for (const auto& t : db.templates) {
                if (i >= cap) break;
                put32(m, 12 + 4 * static_cast<std::size_t>(i++), t.first);
            }
            return 0;
        }
        case 9: return db.templates.erase(get32(m, 8)) ? 0 : kNotFound;
        case 10:
            // Selects the group that the enrolment, identification, token and transfer commands
            // work on from now on.
            gid = get32(m, 8);
            if (dbs[gid].id == 0) dbs[gid].id = next_db_id++;
            return 0;
        case 11: put64(m, 16, db.id); return 0;
        case 18: memcpy(m + 12, statistics, sizeof statistics); return 0;
        case 19: return 0;
        default: return -15;
    }
}

std::int32_t SimZelTa::group12(std::uint32_t c, std::uint8_t* m, std::size_t size) {
    if (c == 0) {
        const std::uint32_t cap = get32(m, 8);
        const std::uint32_t n = std::min<std::uint32_t>(cap, static_cast<std::uint32_t>(ta_log.size()));
        if (!fits(size, 12, n)) return kParameter;
        // ta_log_claim makes the reply state a length that need not match the bytes copied.
        put32(m, 8, ta_log_claim ? *ta_log_claim : n);
        memcpy(m + 12, ta_log.data(), n);
        return 0;
    }
    // Unlike the other groups, an unknown command gives kParameter here. The text area needs a
    // message of at least 24 + 1024 = 1048 bytes.
    if (c != 1 || !fits(size, 24, 1024)) return kParameter;
    put32(m, 8, features);
    put32(m, 12, log_size);
    put32(m, 16, max_templates);
    // Cleared first so that a shorter text ends in zeros; one of 1024 bytes or more fills the area
    // and has no terminator.
    memset(m + 24, 0, 1024);
    memcpy(m + 24, build_text.data(), std::min<std::size_t>(build_text.size(), 1024));
    return 0;
}

SimKeymaster::SimKeymaster() {
    key.resize(32);
    // A fixed pattern, A0 A3 A6 and so on up to FD, so the 32 bytes differ from one another and a
    // shifted copy shows.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i * 3);
}

// Replies with status, key offset and key length in three words, and the key at that offset. The
// request is logged even if the response is too short to answer.
int SimKeymaster::exchange(platform::QseeExchange& x) {
    std::lock_guard<std::mutex> lock(mutex);
    requests.emplace_back(x.request, x.request + x.request_len);
    response_len = x.response_len;
    if (x.response_len < 12) return -22;
    put32(x.response, 0, status);
    put32(x.response, 4, key_offset);
    put32(x.response, 8, length_override ? *length_override : static_cast<std::uint32_t>(key.size()));
    // If the key does not fit, it is left out while the three words above still announce it.
    if (fits(x.response_len, key_offset, key.size())) memcpy(x.response + key_offset, key.data(), key.size());
    return 0;
}

void SimKeymaster::stopped(const std::vector<unsigned char>& command_buffer) {
    std::lock_guard<std::mutex> lock(mutex);
    // Kept so that a test can look at what was in the command buffer when the application stopped.
    left_buffer = command_buffer;
}

// The caller shares ownership of the same objects it registers, so a test can change their state
// while the stack is talking to them.
SimApps install_sim_apps() {
    SimApps apps{std::make_shared<SimZelTa>(), std::make_shared<SimKeymaster>()};
    platform::qsee_register_app("zeltzapp", apps.ta);
    platform::qsee_register_app("keymaster64", apps.km);
    return apps;
}

}  // namespace zel_sim
