// The agent helper object and its factory.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <vector>

#include "ree_agent_helper.h"
#include "ree_callback_manager.h"
#include "ree_platform_android.h"

namespace {
constexpr char kTag[] = "REE_OPM";
// Limits for keeping returned buffers: once more than 8 nodes exist, or when a node holds over
// 16384 bytes, a release frees the node instead of keeping it.
constexpr uint32_t kMaxNodes = 8;
constexpr uint32_t kLargestKept = 16384;
constexpr uint32_t kGrowth = 1024;
// Tied to the handle arithmetic: ids are looked up with id & 7 and the id base moves in steps of
// 8.
constexpr uint32_t kHandleSlots = 8;
constexpr uint32_t kTables = 3;
}  // namespace

// Header of a message buffer, in one allocation with the data right behind it. Callers hold only
// the data pointer; the same bytes carry the command out and the reply back.
struct zor_buffer_node {
    uint32_t capacity;
    uint32_t command_length;
    uint32_t reply_length;
    uint32_t reply_capacity;
    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
};
static_assert(sizeof(zor_buffer_node) % 8 == 0, "node data stays aligned");

namespace {

// Pure pointer arithmetic, the reverse of data(). The result may be read only after it was found
// in one of the helper's lists, which is how a foreign pointer is turned away.
zor_buffer_node* node_of(uint8_t* data) { return reinterpret_cast<zor_buffer_node*>(data) - 1; }

// Message fields can sit at unaligned offsets once values of odd length precede them, hence
// memcpy.
uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
void wr32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

struct Handle {
    void* pointer = nullptr;
    uint32_t id = 0;
    uint32_t last_value = 0;
};

}  // namespace

// State behind one agent helper. A node is in one list at a time: reserve moves it from free_list
// to out, commit to commands, fetching the reply back to out, and releasing returns it to
// free_list or frees it. There is no lock here, so callers have to serialise their use of a
// helper.
struct Helper {
    // Has to stay the first member: self_of casts the interface pointer straight to Helper.
    izor_agent_helper_impl_t base;
    uint32_t references = 0;
    // Equals the size of out; together with commands it tells whether the transport may be
    // replaced.
    int32_t buffers_out = 0;
    std::vector<zor_buffer_node*> commands;
    std::vector<zor_buffer_node*> free_list;
    std::vector<zor_buffer_node*> out;  // handed to the caller
    uint32_t nodes = 0;
    uint64_t bytes_held = 0;
    uint32_t min_capacity = 0;
    // Pending reply: the kept buffer, its length, where the next entry starts
    // and how many entries are left.
    std::vector<uint8_t> pending;
    uint32_t pending_offset = 0;
    uint32_t pending_left = 0;
    zor_execution_t execution{};
    uint32_t command_sum = 0, reply_sum = 0, max_sum = 0;
    const zor_callback_entry_t* tables[kTables] = {nullptr, nullptr, nullptr};
    // Stays a multiple of 8 and never 0, so the low three bits of an id are its slot and 0 is free
    // to mean failure.
    uint32_t next_handle_base = 8;
    Handle handles[kHandleSlots];
};

namespace {

Helper* self_of(izor_agent_helper_impl_t* s) { return reinterpret_cast<Helper*>(s); }

// Compares addresses only and never reads the node, so it can judge an unknown pointer. False
// means the node is not in that state.
bool take(std::vector<zor_buffer_node*>& list, zor_buffer_node* n) {
    auto it = std::find(list.begin(), list.end(), n);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

// Command data can carry keys: no node keeps it once given back.
void wipe_node(zor_buffer_node* n) {
    volatile uint8_t* p = n->data();
    for (uint32_t i = 0; i < n->capacity; ++i) p[i] = 0;
    n->command_length = 0;
    n->reply_length = 0;
}

// Goes to the front, so the buffer used last is tried first by the next reserve.
void to_free_list(Helper* h, zor_buffer_node* n) {
    wipe_node(n);
    h->free_list.insert(h->free_list.begin(), n);
}

void free_node(Helper* h, zor_buffer_node* n) {
    --h->nodes;
    h->bytes_held -= n->capacity;
    wipe_node(n);
    free(n);
}

// Clearing alone would keep the memory allocated, so shrink_to_fit asks for it back.
void release_pending(Helper* h) {
    h->pending.clear();
    h->pending.shrink_to_fit();
    h->pending_offset = 0;
    h->pending_left = 0;
}

// Keeps a fetched reply list as the pending reply; only entries that lie
// within the kept length count.
void keep_pending(Helper* h, const uint8_t* data, uint32_t length) {
    release_pending(h);
    if (length < 16) return;
    uint32_t declared = rd32(data + 4);
    uint64_t pos = 16;
    uint32_t valid = 0;
    while (valid < declared && pos + 8 <= length) {
        uint64_t end = pos + 8 + rd32(data + pos + 4);
        if (end > length) break;
        pos = end;
        ++valid;
    }
    h->pending.assign(data, data + pos);
    wr32(h->pending.data(), valid);
    h->pending_offset = 16;
    h->pending_left = valid;
    if (!valid) release_pending(h);
}

// 0x5001 on a pending reply: as many entries as fit, with a header of
// {entries left, entries here, their value bytes, 0} (16 + 8 * entries +
// value bytes is the page's length, as in the application's replies).
zor_ec page_pending(Helper* h, uint8_t* reply, uint32_t capacity, uint32_t* reply_length) {
    if (!reply || capacity < 16) return ZOR_INVALID_ARG;
    uint32_t pos = h->pending_offset, out = 16, delivered = 0, values = 0;
    while (h->pending_left > 0) {
        uint32_t entry = 8 + rd32(h->pending.data() + pos + 4);
        values += entry - 8;
        if (static_cast<uint64_t>(out) + entry > capacity) {
            values -= entry - 8;
            break;
        }
        memcpy(reply + out, h->pending.data() + pos, entry);
        out += entry;
        pos += entry;
        --h->pending_left;
        ++delivered;
    }
    h->pending_offset = pos;
    wr32(reply, h->pending_left);
    wr32(reply + 4, delivered);
    wr32(reply + 8, values);
    wr32(reply + 12, 0);
    if (reply_length) *reply_length = out;
    if (h->pending_left == 0) {
        release_pending(h);
        return ZOR_OK;
    }
    // Keeps header word 0 in step, because h_refer_pending reads its count from there.
    if (!h->pending.empty()) wr32(h->pending.data(), h->pending_left);
    return ZOR_MORE_DATA;
}

// The one way to the application. The length is zeroed before the call and capped after it, so
// callers can rely on it never passing cap, even when the application reports more.
zor_ec execute(Helper* h, uint32_t cmd, const void* in, uint32_t in_len, uint8_t* reply, uint32_t cap,
               uint32_t* reply_len) {
    if (!h->execution.execute) return ZOR_FAILED;
    *reply_len = 0;
    zor_ec ec = h->execution.execute(h->execution.user_data, cmd, in, in_len, reply, cap, reply_len);
    if (*reply_len > cap) *reply_len = cap;
    return ec;
}

// Size a reply list header asks for, in 64 bits.
uint64_t needed_size(const uint8_t* msg, uint32_t held) {
    if (held < 16) return 88;
    uint32_t count = rd32(msg + 4);
    if (count == 0) return held;
    return 16 + 8ull * count + rd32(msg + 8);
}

// Fetches a whole message with 0x5001 into buf while more is needed than
// held. Returns 0 when done or the failing status.
zor_ec fetch_whole(Helper* h, std::vector<uint8_t>& buf, uint32_t& held, uint64_t needed) {
    for (uint32_t round = 0; needed > held; ++round) {
        if (round >= ZOR_MAX_FETCH_ROUNDS || needed > ZOR_MAX_CALLBACK_BYTES) return ZOR_FAILED;
        if (buf.size() < needed) buf.resize(needed);
        zor_ec ec = execute(h, ZOR_CMD_FETCH_MORE, nullptr, 0, buf.data(), static_cast<uint32_t>(needed), &held);
        if (ec != ZOR_MORE_DATA) return ec;
        needed = needed_size(buf.data(), held);
    }
    return ZOR_OK;
}

// The upper half of the id picks the table: 0x20005 is looked up in tables[2]. Tables other than 0
// work on a registered object, so the input starts with a handle id, which is replaced in place by
// the object's pointer before the handler runs.
zor_ec run_handler(Helper* h, uint32_t id, uint8_t* input, uint32_t in_len, uint8_t* output, uint32_t out_cap,
                   uint32_t* out_len) {
    uint32_t table_index = id / 0x10000;
    if (table_index >= kTables || !h->tables[table_index]) return ZOR_NOT_HANDLED;
    if (table_index != 0) {
        if (in_len < 8) return ZOR_BAD_HANDLE;
        uint32_t handle_id = rd32(input);
        const Handle& slot = h->handles[handle_id & 7];
        // The slot index alone is not enough: a stale id maps to the same slot, and only the full
        // comparison tells it from the present owner.
        if (slot.id != handle_id || !slot.pointer) return ZOR_BAD_HANDLE;
        memcpy(input, &slot.pointer, sizeof(void*));
    }
    // A table ends at the first entry without a handler.
    for (const zor_callback_entry_t* e = h->tables[table_index]; e->handler; ++e) {
        if (e->id == id) return e->handler(input, in_len, output, out_cap, out_len);
    }
    return ZOR_NOT_HANDLED;
}

// Serves one callback request held in msg (held bytes). On return status is
// the next status of the loop and reply/reply_len hold the application's
// answer to the reply record.
zor_ec serve_callback(Helper* h, uint8_t* msg, uint32_t held, bool separate, uint8_t* reply, uint32_t cap,
                      uint32_t* reply_len) {
    // The request is one entry with tag 1 behind the 16-byte header: sequence, id, input length
    // and output capacity at 24 to 36, input from 40. The checks chain: in_len fits the entry and
    // the entry fits held, so the input lies within the message.
    if (held < 40 || rd32(msg + 16) != 1) return ZOR_FAILED;
    uint32_t entry_size = rd32(msg + 20);
    if (entry_size < 16 || 24ull + entry_size > held) return ZOR_FAILED;
    uint32_t seq = rd32(msg + 24), id = rd32(msg + 28), in_len = rd32(msg + 32), out_cap = rd32(msg + 36);
    if (16ull + in_len > entry_size || out_cap > ZOR_MAX_CALLBACK_BYTES) return ZOR_FAILED;
    uint8_t* input = msg + 40;

    // The handler reads its input while writing its output, so the record must not cover the
    // request. With an entry of 24 bytes and an output capacity of 100, the record starts at 48
    // and needs a buffer of 164. A request fetched into a separate buffer leaves the whole reply
    // buffer free; when neither fits, own is used.
    const uint64_t record_size = 16ull + out_cap;
    const uint64_t behind = separate ? 0 : 24ull + entry_size;
    std::vector<uint8_t> own;
    uint8_t* record;
    if (reply && behind + record_size <= cap && !separate) {
        record = reply + behind;
    } else if (reply && separate && record_size <= cap) {
        record = reply;
    } else {
        own.assign(record_size, 0);
        record = own.data();
    }
    wr32(record, seq);
    wr32(record + 4, ZOR_NOT_HANDLED);
    wr32(record + 8, in_len);
    wr32(record + 12, out_cap);
    // Passed in as the capacity and capped afterwards, so the record sent back never runs past the
    // space set aside for it.
    uint32_t out_len = out_cap;
    zor_ec status = run_handler(h, id, input, in_len, record + 16, out_cap, &out_len);
    if (out_len > out_cap) out_len = out_cap;
    wr32(record + 4, status);
    wr32(record + 12, out_len);
    REE_LOG(3, kTag, "callback id 0x%X, status %u", id, status);
    // The transport copies the record into its message before the reply
    // lands in the same buffer.
    return execute(h, ZOR_CMD_CALLBACK_REPLY, record, out_len + 16, reply, cap, reply_len);
}

// Keeps in place the entries of a reply list whose tag equals key; the
// header's entry count and byte count then describe the kept entries.
// Every entry must lie within length, else 1.
zor_ec filter_list(uint8_t* list, uint32_t length, uint32_t key, uint32_t* kept_length) {
    if (length < 16) return ZOR_FAILED;
    const uint32_t count = rd32(list + 4);
    uint64_t pos = 16;
    uint32_t out = 16, kept = 0, values = 0;
    // out never passes pos, so moving entries down cannot overwrite any still unread; memmove is
    // needed as the ranges may overlap. Tags 5, 7, 5 with 4-byte values fill 52 bytes; key 5 moves
    // the third entry from 40 to 28 and leaves count 2, 8 value bytes and length 40.
    for (uint32_t i = 0; i < count; ++i) {
        if (pos + 8 > length) return ZOR_FAILED;
        const uint32_t size = rd32(list + pos + 4);
        const uint64_t end = pos + 8 + size;
        if (end > length) return ZOR_FAILED;
        if (rd32(list + pos) == key) {
            memmove(list + out, list + pos, 8 + size);
            out += 8 + size;
            values += size;
            ++kept;
        }
        pos = end;
    }
    wr32(list + 4, kept);
    wr32(list + 8, values);
    *kept_length = out;
    return ZOR_OK;
}

// A final status 0 or 14 under a non-zero key. A whole reply is filtered in
// the caller's buffer; a partial one is fetched whole, filtered and kept as
// the pending reply for 0x5001 (status 14, nothing in the caller's buffer),
// or, when no entry has the key, ends with status 0 and an empty reply.
zor_ec filter_by_key(Helper* h, zor_ec status, uint32_t key, uint8_t* reply, uint32_t& len) {
    if (status == ZOR_OK) {
        if (!reply || len == 0) return ZOR_OK;  // no reply: nothing to filter
        zor_ec ec = filter_list(reply, len, key, &len);
        // Entries may already have moved when the check fails, so the half-filtered list is
        // reported as empty.
        if (ec != ZOR_OK) len = 0;
        return ec;
    }
    std::vector<uint8_t> whole;
    uint32_t held = reply ? len : 0;
    if (reply) whole.assign(reply, reply + held);
    len = 0;
    // What is already held is part of the partial reply, so its header gives the size to ask for;
    // without a reply buffer the fetch starts from the fixed size.
    zor_ec ec = fetch_whole(h, whole, held, reply ? needed_size(reply, held) : 88);
    if (ec != ZOR_OK) return ec;
    uint32_t kept_length = 0;
    ec = filter_list(whole.data(), held, key, &kept_length);
    if (ec != ZOR_OK) return ec;
    keep_pending(h, whole.data(), kept_length);
    return h->pending.empty() ? ZOR_OK : ZOR_MORE_DATA;
}

// Runs a command and serves the callbacks the application raises until it gives a final status. A
// fetch-more while a reply is pending is answered from memory and never reaches the application;
// any other command discards that reply. A key of 0 means no filtering.
zor_ec h_dispatcher(izor_agent_helper_impl_t* s, uint32_t cmd, const uint8_t* input, uint32_t input_length,
                    uint8_t* reply, uint32_t cap, uint32_t* reply_length, uint32_t key) {
    Helper* h = self_of(s);
    uint32_t dummy = 0;
    if (!reply_length) reply_length = &dummy;
    if (cmd == ZOR_CMD_FETCH_MORE && !h->pending.empty()) return page_pending(h, reply, cap, reply_length);
    release_pending(h);
    uint32_t len = 0;
    zor_ec status = execute(h, cmd, input, input_length, reply, cap, &len);
    std::vector<uint8_t> fetched;
    // An application that never stops asking would keep the caller's thread
    // (and the cancel that waits for it) for good.
    for (uint32_t round = 0; status == ZOR_CALLBACK_WAITING; ++round) {
        if (round == ZOR_MAX_CALLBACK_ROUNDS) {
            REE_LOG(6, kTag, "cid 0x%X: more than %u callback requests", cmd, ZOR_MAX_CALLBACK_ROUNDS);
            status = ZOR_FAILED;
            break;
        }
        uint8_t* msg = reply;
        uint32_t held = reply ? len : 0;
        bool separate = false;
        uint64_t needed = reply ? needed_size(reply, held) : 88;
        if (needed > held) {
            // The whole request does not fit the caller's buffer: fetch it
            // into one of our own.
            if (reply) fetched.assign(reply, reply + held);
            zor_ec ec = fetch_whole(h, fetched, held, needed);
            if (ec != ZOR_OK) {
                status = ec;
                break;
            }
            msg = fetched.data();
            separate = true;
        }
        // Serving a callback also sends its answer, and what comes back is the next message in
        // reply, so len and status start afresh for the following round.
        len = 0;
        status = serve_callback(h, msg, held, separate, reply, cap, &len);
    }
    if (key != 0 && (status == ZOR_OK || status == ZOR_MORE_DATA)) status = filter_by_key(h, status, key, reply, len);
    *reply_length = len;
    return status;
}

// Accepts only a committed node. Command and reply share its data area. A node reserved without
// reply room goes straight back to the free list, so the caller must not use it afterwards.
zor_ec h_dispatcher_ex(izor_agent_helper_impl_t* s, uint32_t cmd, zor_buffer_node_t* node, uint32_t key) {
    Helper* h = self_of(s);
    if (!node || std::find(h->commands.begin(), h->commands.end(), node) == h->commands.end()) return ZOR_FAILED;
    uint32_t length = 0;
    zor_ec ec = h_dispatcher(s, cmd, node->data(), node->command_length, node->reply_capacity ? node->data() : nullptr,
                             node->reply_capacity, &length, key);
    node->reply_length = length;
    if (node->reply_capacity == 0) {
        take(h->commands, node);
        to_free_list(h, node);
    } else if (ec != ZOR_OK && ec != ZOR_MORE_DATA) {
        node->reply_length = 0;
    }
    return ec;
}

uint8_t* h_reserve(izor_agent_helper_impl_t* s, uint32_t command_size, uint32_t reply_size) {
    Helper* h = self_of(s);
    // Room for the larger of command and reply plus the transport's larger header and trailer sum,
    // as both use the same bytes. A command of 100 and a reply of 376 with a sum of 0 need 376,
    // and a new node then gets 1400.
    uint64_t needed = static_cast<uint64_t>(std::max(command_size, reply_size)) + h->max_sum;
    zor_buffer_node* node = nullptr;
    // First fit, so a small request may take a large node; the capacity check also makes nodes
    // kept from an earlier transport usable.
    for (auto it = h->free_list.begin(); it != h->free_list.end(); ++it) {
        if ((*it)->capacity >= needed) {
            node = *it;
            h->free_list.erase(it);
            break;
        }
    }
    if (!node) {
        uint64_t capacity = std::max<uint64_t>(needed + kGrowth, h->min_capacity);
        // Keeps the capacity and the whole allocation within 32 bits; the sum was formed in 64
        // bits for this test.
        if (capacity > UINT32_MAX - sizeof(zor_buffer_node)) return nullptr;
        void* mem = calloc(1, sizeof(zor_buffer_node) + capacity);
        if (!mem) return nullptr;
        node = new (mem) zor_buffer_node{static_cast<uint32_t>(capacity), 0, 0, 0};
        ++h->nodes;
        h->bytes_held += capacity;
    }
    node->command_length = command_size;
    node->reply_capacity = reply_size;
    node->reply_length = 0;
    h->out.push_back(node);
    ++h->buffers_out;
    return node->data();
}

// used may be less than was reserved, and more is cut to the capacity. The data pointer must not
// be written after this until the reply is fetched. Null comes back for a buffer that is not out,
// such as one committed twice.
zor_buffer_node_t* h_commit(izor_agent_helper_impl_t* s, uint8_t* data, uint32_t used) {
    Helper* h = self_of(s);
    if (!data) return nullptr;
    zor_buffer_node* node = node_of(data);
    if (!take(h->out, node)) return nullptr;
    node->command_length = std::min(used, node->capacity);
    h->commands.push_back(node);
    --h->buffers_out;
    return node;
}

// Hands the node back to the caller, who must end with h_release_resp. Null means the node is no
// longer committed, as after a command without reply room.
uint8_t* h_get_resp(izor_agent_helper_impl_t* s, zor_buffer_node_t* node, uint32_t* length) {
    Helper* h = self_of(s);
    if (!take(h->commands, node)) return nullptr;
    h->out.push_back(node);
    ++h->buffers_out;
    if (length) *length = node->reply_length;
    return node->data();
}

void h_release_resp(izor_agent_helper_impl_t* s, uint8_t* data) {
    Helper* h = self_of(s);
    if (!data) return;
    zor_buffer_node* node = node_of(data);
    if (!take(h->out, node)) return;
    --h->buffers_out;
    if (h->nodes > kMaxNodes || node->capacity > kLargestKept) {
        free_node(h, node);
    } else {
        to_free_list(h, node);
    }
}

// With the base at 8, slot 2 gives id 10, and 10 & 7 leads back to slot 2. Returns 0 when all
// eight slots are taken. The pointer is borrowed and has to stay valid until it is unregistered.
uint32_t h_register(izor_agent_helper_impl_t* s, void* pointer, uint32_t value) {
    Helper* h = self_of(s);
    for (uint32_t i = 0; i < kHandleSlots; ++i) {
        Handle& slot = h->handles[i];
        if (slot.pointer) continue;
        slot.pointer = pointer;
        slot.id = h->next_handle_base + i;
        slot.last_value = value;
        return slot.id;
    }
    return 0;
}

zor_ec h_unregister(izor_agent_helper_impl_t* s, uint32_t id, uint32_t value) {
    Helper* h = self_of(s);
    Handle& slot = h->handles[id & 7];
    if (slot.id == id && slot.pointer) {
        slot.pointer = nullptr;
        slot.last_value = value;
        // Moving the base makes old ids stale: after id 10 is dropped, slot 2 next gives 18, so a
        // late use of 10 no longer matches. On wrap-around the base skips 0.
        h->next_handle_base += 8;
        if (h->next_handle_base == 0) h->next_handle_base = 8;
    }
    return ZOR_OK;
}

// A non-zero capacity also marks the commands whose message starts with an event word; the others
// expect no reply.
uint32_t reply_capacity_of(uint32_t cmd) {
    switch (cmd) {
        case 0x11: return 92;
        case 0x21: return 376;
        case 0x41: return 364;
        case 0x51: return 48;
        default: return 0;
    }
}

// Builds {event if used, count, entry bytes, entries, extra}, sends it and takes the reply apart.
// For command 0x21 with one 4-byte parameter the size is 12 + 12 = 24, with count 1 and entry
// bytes 12. Sizes are added in 64 bits and limited before they are narrowed.
zor_ec h_send_message_ex(izor_agent_helper_impl_t* s, uint32_t cmd, uint32_t event, const zor_param_t* params,
                         uint32_t count, const void* extra, uint32_t extra_length, void* result) {
    Helper* h = self_of(s);
    const uint32_t reply_cap = reply_capacity_of(cmd);
    const bool with_event = reply_cap != 0;
    if (!with_event && ((event != 0) != (result != nullptr))) return ZOR_INVALID_ARG;
    if (count && !params) return ZOR_INVALID_ARG;
    if (extra_length && !extra) return ZOR_INVALID_ARG;
    uint64_t size = (with_event ? 12u : 8u) + static_cast<uint64_t>(extra_length);
    uint64_t entry_bytes = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Without a value pointer the bytes come from inline_value, which serves at most 8.
        if (params[i].value == nullptr && params[i].size > 8) return ZOR_INVALID_ARG;
        entry_bytes += 8ull + params[i].size;
    }
    size += entry_bytes;
    if (size > ZOR_MAX_CALLBACK_BYTES || entry_bytes > UINT32_MAX) return ZOR_INVALID_ARG;
    uint8_t* data = h_reserve(s, static_cast<uint32_t>(size), reply_cap);
    if (!data) return ZOR_NO_MEMORY;
    uint8_t* p = data;
    if (with_event) {
        wr32(p, event);
        p += 4;
    }
    // The entry byte count goes in behind the count once the entries are written, so the place is
    // remembered.
    uint8_t* counts = p;
    wr32(p, count);
    p += 8;
    for (uint32_t i = 0; i < count; ++i) {
        wr32(p, params[i].tag);
        wr32(p + 4, params[i].size);
        memcpy(p + 8, params[i].value ? params[i].value : params[i].inline_value, params[i].size);
        p += 8 + params[i].size;
    }
    wr32(counts + 4, static_cast<uint32_t>(entry_bytes));
    if (extra_length) memcpy(p, extra, extra_length);
    zor_buffer_node_t* node = h_commit(s, data, static_cast<uint32_t>(size));
    zor_ec status = h_dispatcher_ex(s, cmd, node, 0);
    uint32_t len = 0;
    uint8_t* reply = h_get_resp(s, node, &len);
    if (!reply) return status;  // went back to the free list: no reply expected
    if (with_event && result && len) {
        // The result's size is at 20 and its bytes start at 24. Both the received length and the
        // caller's record limit it: a 92-byte reply can carry at most 68. A reply that breaks
        // either rule yields ZOR_BAD_REPLY and leaves result untouched.
        uint32_t value_size = len >= 24 ? rd32(reply + 20) : 0;
        if (len < 24 || 24ull + value_size > len || value_size > ZOR_RESULT_RECORD_SIZE) {
            status = ZOR_BAD_REPLY;
        } else {
            memcpy(result, reply + 24, value_size);
        }
    }
    if (with_event && status == ZOR_MORE_DATA) {
        std::vector<uint8_t> rest;
        uint32_t held = 0;
        // Starts with 16 bytes, just enough for the header that tells the real size. The list is
        // then kept as the pending reply and the caller sees ZOR_OK, to read it through
        // h_refer_pending or fetch-more.
        zor_ec ec = fetch_whole(h, rest, held, 16);
        if (ec == ZOR_OK) {
            keep_pending(h, rest.data(), held);
            status = ZOR_OK;
        } else {
            status = ec;
        }
    }
    h_release_resp(s, reply);
    return status;
}

zor_ec h_send_message(izor_agent_helper_impl_t* s, uint32_t cmd, uint32_t event, const zor_param_t* params,
                      uint32_t count, void* result) {
    return h_send_message_ex(s, cmd, event, params, count, nullptr, 0, result);
}

// Lends a pointer into the pending reply, starting at the first entry not yet paged out. It dies
// with the last page or with the next command that discards the reply, so the caller must copy
// what it wants to keep.
const uint8_t* h_refer_pending(izor_agent_helper_impl_t* s, uint32_t* length, uint32_t* count) {
    Helper* h = self_of(s);
    if (h->pending.empty() || rd32(h->pending.data()) == 0) {
        if (length) *length = 0;
        if (count) *count = 0;
        return nullptr;
    }
    if (length) *length = static_cast<uint32_t>(h->pending.size()) - h->pending_offset;
    if (count) *count = rd32(h->pending.data());
    return h->pending.data() + h->pending_offset;
}

uint32_t h_addref(izor_agent_helper_impl_t* s) { return ++self_of(s)->references; }

// The last release destroys the helper, so s must not be used afterwards. The factory's reference
// goes only with the last live instance, matching the single one f_makeinstance took for the
// first.
uint32_t h_release(izor_agent_helper_impl_t* s) {
    Helper* h = self_of(s);
    uint32_t left = --h->references;
    if (left == 0) {
        izor_agent_helper_impl_t_dtor(s);
        if (g_zor_ext_factory.live_instances && --g_zor_ext_factory.live_instances == 0) {
            g_zor_ext_factory.fntbl->fntbl__release(&g_zor_ext_factory);
        }
    }
    return left;
}

zor_ec h_unsupported(izor_agent_helper_impl_t*, uint32_t) { return ZOR_NOT_HANDLED; }
zor_ec h_set(izor_agent_helper_impl_t*, uint32_t, const void*, uint32_t) { return ZOR_NOT_HANDLED; }
zor_ec h_get(izor_agent_helper_impl_t*, uint32_t, void*, uint32_t*) { return ZOR_NOT_HANDLED; }

zor_ec h_set_execution(izor_agent_helper_impl_t* s, const zor_execution_t* record) {
    Helper* h = self_of(s);
    if (!record) return ZOR_INVALID_ARG;
    // A record without an execute function detaches the transport; commands then fail until a new
    // one is set.
    if (!record->execute) {
        h->execution.execute = nullptr;
        h->execution.user_data = nullptr;
        return ZOR_OK;
    }
    // Buffers in use were sized with the old header and trailer sums, so the transport can change
    // only when none are out or committed.
    if (!h->commands.empty() || h->buffers_out != 0) return ZOR_FAILED;
    h->execution = *record;
    h->command_sum = record->command_header_size + record->command_trailer_size;
    h->reply_sum = record->reply_header_size + record->reply_trailer_size;
    h->max_sum = std::max(h->command_sum, h->reply_sum);
    return ZOR_OK;
}

// The table is borrowed, not copied: it must outlive its use and end with an entry without a
// handler. Null turns these callbacks off.
zor_ec h_set_callbacks(izor_agent_helper_impl_t* s, const zor_callback_entry_t* table) {
    self_of(s)->tables[0] = table;
    return ZOR_OK;
}

// Filled by position, so the order must follow the members of the function table type.
const izor_agent_helper_fntbl_t kHelperTable = {
    h_addref,      h_release,      h_unsupported, h_set,        h_get,          h_set_execution,
    h_set_callbacks, h_dispatcher, h_dispatcher_ex, h_reserve,  h_commit,       h_get_resp,
    h_release_resp, h_register,    h_unregister,  h_send_message, h_refer_pending, h_send_message_ex,
};

uint32_t f_addref(zor_ext_factory_t* f) { return ++f->references; }
// Stops at 0 instead of wrapping; the factory is a static object, so nothing is freed.
uint32_t f_release(zor_ext_factory_t* f) { return f->references ? --f->references : 0; }
zor_ec f_unsupported(zor_ext_factory_t*, uint32_t) { return ZOR_NOT_HANDLED; }
zor_ec f_set(zor_ext_factory_t*, uint32_t, const void*, uint32_t) { return ZOR_NOT_HANDLED; }
zor_ec f_get(zor_ext_factory_t*, uint32_t, void*, uint32_t*) { return ZOR_NOT_HANDLED; }

// The caller receives one reference to the helper. All live helpers together hold one factory
// reference: three instances add 1, not 3.
zor_ec f_makeinstance(zor_ext_factory_t* f, uint32_t interface_id, izor_agent_helper_impl_t** out) {
    if (interface_id != ZOR_HELPER_INTERFACE_ID) return ZOR_BAD_INTERFACE;
    if (!out) return ZOR_INVALID_ARG;
    izor_agent_helper_impl_t* made = nullptr;
    if (izor_agent_helper_impl_t_cotr(&made) != ZOR_OK) return ZOR_NO_MEMORY;
    made->fntbl->fntbl__addref(made);
    if (f->live_instances++ == 0) f->fntbl->fntbl__addref(f);
    *out = made;
    return ZOR_OK;
}

const zor_ext_factory_fntbl_t kFactoryTable = {f_addref, f_release, f_unsupported, f_set, f_get, f_makeinstance};

}  // namespace

zor_ext_factory_t g_zor_ext_factory = {&kFactoryTable, 0, 0};

extern "C" zor_ec zor_ext_makefactory(zor_ext_factory_t** out) {
    if (!out) return ZOR_INVALID_ARG;
    *out = &g_zor_ext_factory;
    g_zor_ext_factory.fntbl->fntbl__addref(&g_zor_ext_factory);
    return ZOR_OK;
}

// Leaves the reference count at 0, so the caller adds the first reference as f_makeinstance does,
// or ends with the destructor directly.
extern "C" zor_ec izor_agent_helper_impl_t_cotr(izor_agent_helper_impl_t** out) {
    if (!out) return ZOR_INVALID_ARG;
    auto* h = new (std::nothrow) Helper;
    if (!h) return ZOR_NO_MEMORY;
    h->base.fntbl = &kHelperTable;
    h->tables[2] = g_datastore_callback_handler_table;
    *out = &h->base;
    return ZOR_OK;
}

extern "C" void izor_agent_helper_impl_t_dtor(izor_agent_helper_impl_t* s) {
    if (!s) return;
    Helper* h = self_of(s);
    release_pending(h);
    // Each node is in exactly one of these lists, so each is wiped and freed once. Data pointers
    // still held by a caller become invalid here.
    for (auto* list : {&h->commands, &h->free_list, &h->out}) {
        for (zor_buffer_node* n : *list) {
            wipe_node(n);
            free(n);
        }
    }
    delete h;
}
