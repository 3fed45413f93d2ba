/*
 * Drains log blocks through the agent helper's dispatcher, passes plain records to a sink and
 * turns the remaining entries into an ordered table of symbols, which is then emitted through
 * callbacks. btl_compiler_translate_log drives the loop: it requests a block, read_block applies
 * its definitions and directives in sequence, and btl_compiler_gencode walks the table. Symbols
 * copy no text; they point into the reply buffers, so a buffer stays held until the last byte
 * referenced in it is let go. Nothing here locks, so calls on one compiler must not overlap.
 */
#include "btl_compiler.h"

#include <string.h>

#include <algorithm>
#include <list>
#include <new>

#include "ree_platform_android.h"

namespace {

constexpr char kTag[] = "REE_BTL";
constexpr uint32_t kHeader = 16;
constexpr uint32_t kMaxRequest = 1u << 20;

// Counting bytes rather than symbols lets one number cover keys, values and data alike. Defining
// "A=12" with three data bytes adds 1 + 2 + 3 = 6; with the reader's own reference that makes 7,
// and 6 remain after the read.
struct Block {
    uint8_t* reply = nullptr;
    uint64_t refs = 0;  // bytes symbols reference, plus one while read
};

struct Part {
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    Block* block = nullptr;
};

// The three parts may lie in different blocks: a reset replaces the value but leaves the data
// where an earlier block put it.
struct Symbol {
    uint64_t tag = 0;
    Part key, value, data;
};

struct Directive {
    const char* word;
    uint32_t length;
};
constexpr Directive kDirectives[4] = {{"@=REPLACE:", 10}, {"@=RESET:", 8}, {"@=ASSIGN:", 9}, {"@=GENCODE:", 10}};
enum { kReplace, kReset, kAssign, kGencode };

uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

}  // namespace

// The order of symbols is the order of emission, and updates look a key up first so that it
// appears once. Emptied nodes move to the spare lists for reuse and are freed in
// btl_compiler_delete.
struct btl_compiler {
    std::list<Block*> blocks;
    std::list<Block*> spare_blocks;
    std::list<Symbol*> symbols;
    std::list<Symbol*> spare_symbols;
    izor_agent_helper_impl_t* helper = nullptr;
    btl_gencode_callbacks_t callbacks{};

    // Runs when the count reaches zero. The buffer goes back to the helper, so no Part may still
    // point into it.
    void release_block(Block* b) {
        helper->fntbl->izor_release_resp_buffer(helper, b->reply);
        b->reply = nullptr;
        b->refs = 0;
        blocks.remove(b);
        spare_blocks.push_back(b);
    }
    void unref(Block* b, uint64_t n) {
        if (!b) return;
        b->refs -= n;
        if (b->refs == 0) release_block(b);
    }
    // A zero length stores an empty Part with a null pointer and takes no reference, so an empty
    // value cannot keep a block alive.
    void set(Part& part, const uint8_t* p, uint32_t n, Block* b) {
        // Take the new reference before dropping the old: both may share a block.
        if (n && b) b->refs += n;
        unref(part.block, part.n);
        part = n ? Part{p, n, b} : Part{};
    }
    void clear(Symbol* s) {
        set(s->key, nullptr, 0, nullptr);
        set(s->value, nullptr, 0, nullptr);
        set(s->data, nullptr, 0, nullptr);
    }
    Symbol* find(const uint8_t* key, uint32_t n) {
        for (Symbol* s : symbols) {
            if (s->key.n == n && memcmp(s->key.p, key, n) == 0) return s;
        }
        return nullptr;
    }
    // The symbol returned is blank and not yet in the table; the caller links it where the order
    // requires. Null means out of memory.
    Symbol* make() {
        if (!spare_symbols.empty()) {
            Symbol* s = spare_symbols.front();
            spare_symbols.pop_front();
            *s = Symbol{};
            return s;
        }
        return new (std::nothrow) Symbol;
    }
    // Clearing the parts can release their blocks, so text reached through this symbol must not be
    // used afterwards unless something else holds its block.
    void erase(Symbol* s) {
        symbols.remove(s);
        clear(s);
        spare_symbols.push_back(s);
    }
};

namespace {

using Compiler = btl_compiler;

// One "key=value" pair (NUL-terminated in place), value may be missing.
struct Pair {
    const uint8_t* key;
    uint32_t key_n;
    const uint8_t* value;
    uint32_t value_n;
};

// Splits "k=v;k=v" in place.
template <typename F>
void for_each_pair(char* text, F apply) {
    char* p = text;
    while (p && *p) {
        char* next = strchr(p, ';');
        if (next) *next++ = '\0';
        char* eq = strchr(p, '=');
        if (eq) *eq = '\0';
        Pair pair{reinterpret_cast<const uint8_t*>(p), static_cast<uint32_t>(strlen(p)),
                  eq ? reinterpret_cast<const uint8_t*>(eq + 1) : nullptr,
                  eq ? static_cast<uint32_t>(strlen(eq + 1)) : 0};
        if (pair.key_n) apply(pair);
        p = next;
    }
}

// Renames a symbol: "A=B" gives A's symbol the key B and keeps its place, value, data and tag. An
// unknown A or a missing value changes nothing.
bool directive_replace(Compiler* c, const Pair& pr, Block* b) {
    Symbol* s = c->find(pr.key, pr.key_n);
    if (!s || !pr.value) return true;
    Symbol* old = c->find(pr.value, pr.value_n);
    // Drops the previous owner of the new key to keep keys unique; the second test stops "A=A"
    // from erasing the symbol being renamed.
    if (old && old != s) c->erase(old);
    c->set(s->key, pr.value, pr.value_n, b);
    return true;
}

// "A=5" sets A's value and moves it to the end of the table, while "A" or "A=" removes it. An
// existing symbol keeps its data and tag; a new one takes the entry's tag and has no data.
bool directive_reset(Compiler* c, const Pair& pr, Block* b, uint64_t tag) {
    Symbol* s = c->find(pr.key, pr.key_n);
    if (!pr.value || pr.value_n == 0) {
        if (s) c->erase(s);
        return true;
    }
    if (s) {
        c->symbols.remove(s);
    } else {
        s = c->make();
        if (!s) return false;
        s->tag = tag;
        c->set(s->key, pr.key, pr.key_n, b);
    }
    c->set(s->value, pr.value, pr.value_n, b);
    c->symbols.push_back(s);
    return true;
}

// "A=B" makes A a copy of B's tag, value and data, placed directly behind B. If B is unknown or
// missing, A is removed.
bool directive_assign(Compiler* c, const Pair& pr, Block* b) {
    Symbol* src = pr.value ? c->find(pr.value, pr.value_n) : nullptr;
    Symbol* s = c->find(pr.key, pr.key_n);
    if (!src) {
        if (s) c->erase(s);
        return true;
    }
    if (s == src) return true;
    if (s) {
        c->symbols.remove(s);
    } else {
        s = c->make();
        if (!s) return false;
        c->set(s->key, pr.key, pr.key_n, b);
    }
    s->tag = src->tag;
    // The copy shares the source's bytes, so it adds its own references to the source's block,
    // which then outlives a later removal of the source.
    c->set(s->value, src->value.p, src->value.n, src->value.block);
    c->set(s->data, src->data.p, src->data.n, src->data.block);
    auto at = std::find(c->symbols.begin(), c->symbols.end(), src);
    c->symbols.insert(std::next(at), s);
    return true;
}

// A definition "key=value\0data".
bool define(Compiler* c, uint8_t* text, uint32_t text_n, uint32_t data_len, Block* b, uint64_t tag) {
    char* eq = static_cast<char*>(memchr(text, '=', text_n));
    if (!eq) return false;
    *eq = '\0';
    const uint8_t* key = text;
    uint32_t key_n = static_cast<uint32_t>(reinterpret_cast<uint8_t*>(eq) - text);
    const uint8_t* value = reinterpret_cast<uint8_t*>(eq + 1);
    uint32_t value_n = text_n - key_n - 1;
    const uint8_t* data = text + text_n + 1;
    uint32_t data_n = data_len - text_n - 1;
    Symbol* s = c->find(key, key_n);
    if (s) {
        c->symbols.remove(s);
    } else {
        s = c->make();
        if (!s) return false;
        c->set(s->key, key, key_n, b);
    }
    s->tag = tag;
    c->set(s->value, value, value_n, b);
    c->set(s->data, data, data_n, b);
    c->symbols.push_back(s);
    return true;
}

// Reads every entry of one block. False on a malformed entry or no memory.
bool read_block(Compiler* c, Block* b, uint32_t len, const btl_log_sink_t* sink) {
    uint8_t* reply = b->reply;
    uint32_t count = rd32(reply);
    uint64_t pos = kHeader;
    for (uint32_t i = 0; i < count; ++i) {
        if (pos + 16 > len) return false;
        uint8_t* entry = reply + pos;
        uint32_t data_len = rd32(entry + 12);
        // pos is 64-bit, so a huge data_len cannot wrap the sum past the check. With len 64 and an
        // entry at 40, data_len may be at most 8.
        if (pos + 16 + data_len > len) return false;
        pos += 16ull + data_len;
        // Without the top flag bit the entry is a plain log record; the sink gets it whole, header
        // included, and the table is untouched.
        if (!(entry[9] & 0x80)) {
            if (sink && sink->function) sink->function(sink->user_data, entry, 16 + data_len);
            continue;
        }
        uint8_t* text = entry + 16;
        const uint8_t* nul = static_cast<const uint8_t*>(memchr(text, '\0', data_len));
        if (!nul) return false;  // a text must end inside its entry
        uint32_t text_n = static_cast<uint32_t>(nul - text);
        uint64_t tag;
        memcpy(&tag, entry, 8);
        if (text_n == 0 || text[0] != '@') {
            if (!define(c, text, text_n, data_len, b, tag)) return false;
            continue;
        }
        // The shortest directive word has 8 characters, so a shorter text starting with '@' is
        // malformed.
        if (text_n < 8 || text[1] != '=') return false;
        int which = -1;
        for (int d = 0; d < 4; ++d) {
            if (text_n >= kDirectives[d].length && memcmp(text, kDirectives[d].word, kDirectives[d].length) == 0) {
                which = d;
                break;
            }
        }
        if (which < 0) return false;
        char* rest = reinterpret_cast<char*>(text + kDirectives[which].length);
        if (which == kGencode) {
            // Emits the table as it stands at this point, so later entries in the same block do
            // not show up. The result is ignored and reading continues.
            btl_compiler_gencode(c, &c->callbacks, rest, text_n - kDirectives[which].length);
            continue;
        }
        bool ok = true;
        for_each_pair(rest, [&](const Pair& pr) {
            if (!ok) return;
            if (which == kReplace) ok = directive_replace(c, pr, b);
            if (which == kReset) ok = directive_reset(c, pr, b, tag);
            if (which == kAssign) ok = directive_assign(c, pr, b);
        });
        if (!ok) return false;
    }
    return true;
}

// The block belongs to neither list on return; the caller must link it into blocks or put it back
// among the spares.
Block* take_block(Compiler* c) {
    Block* b;
    if (!c->spare_blocks.empty()) {
        b = c->spare_blocks.front();
        c->spare_blocks.pop_front();
    } else {
        b = new (std::nothrow) Block;
        if (!b) return nullptr;
    }
    *b = Block{};
    return b;
}

}  // namespace

extern "C" btl_compiler_t* btl_compiler_create(izor_agent_helper_impl_t* helper,
                                               const btl_gencode_callbacks_t* callbacks) {
    if (!helper) return nullptr;
    auto* c = new (std::nothrow) btl_compiler;
    if (!c) return nullptr;
    c->helper = helper;
    // Holds the helper for the compiler's lifetime, since reply buffers are returned through it;
    // btl_compiler_delete drops this reference last.
    helper->fntbl->fntbl__addref(helper);
    if (callbacks) c->callbacks = *callbacks;
    return c;
}

extern "C" void btl_compiler_delete(btl_compiler_t* c) {
    if (!c) return;
    // Symbols are deleted without dropping their references because the loop below returns all
    // held buffers regardless of their counts.
    for (Symbol* s : c->symbols) delete s;
    c->symbols.clear();
    for (Block* b : c->blocks) {
        c->helper->fntbl->izor_release_resp_buffer(c->helper, b->reply);
        delete b;
    }
    for (Block* b : c->spare_blocks) delete b;
    for (Symbol* s : c->spare_symbols) delete s;
    c->helper->fntbl->fntbl__release(c->helper);
    delete c;
}

// Repeats until a reply is missing, shorter than its header, or has no entries and asks for no
// more. Symbols persist between calls.
extern "C" zor_ec btl_compiler_translate_log(btl_compiler_t* c, const btl_log_sink_t* sink) {
    if (!c) return ZOR_INVALID_ARG;
    izor_agent_helper_impl_t* h = c->helper;
    uint32_t size = BTL_FIRST_REQUEST_SIZE;
    for (;;) {
        Block* b = take_block(c);
        if (!b) return ZOR_NO_MEMORY;
        uint8_t* data = h->fntbl->izor_reserve_cmd_buffer(h, size, size);
        if (!data) {
            c->spare_blocks.push_back(b);
            return ZOR_NO_MEMORY;
        }
        zor_buffer_node_t* node = h->fntbl->izor_commit_cmd_buffer(h, data, size);
        zor_ec ec = h->fntbl->dispatcher_ex(h, BTL_CMD_LOG_READ, node, 0);
        uint32_t len = 0;
        uint8_t* reply = h->fntbl->izor_get_resp_buffer(h, node, &len);
        if (ec != ZOR_OK) {
            if (reply) h->fntbl->izor_release_resp_buffer(h, reply);
            c->spare_blocks.push_back(b);
            uint32_t none = 0;
            // Sends the reset command after a failed read; its own result is dropped and the
            // read's code is returned.
            h->fntbl->dispatcher(h, BTL_CMD_LOG_RESET, nullptr, 0, nullptr, 0, &none, 0);
            REE_LOG(6, kTag, "log read failed, zor_ec = 0x%02X", ec);
            return ec;
        }
        if (!reply || len == 0 || len < kHeader) {
            if (reply) h->fntbl->izor_release_resp_buffer(h, reply);
            c->spare_blocks.push_back(b);
            return ZOR_OK;
        }
        // No entries but a nonzero word at byte 4 asks for a retry with a larger buffer: 8192 at
        // byte 12 makes the next request 8208. The limit is tested before the header is added, so
        // the sum cannot wrap, and the new size stays for later rounds.
        if (rd32(reply) == 0) {
            uint32_t more = rd32(reply + 4), next = rd32(reply + 12);
            h->fntbl->izor_release_resp_buffer(h, reply);
            c->spare_blocks.push_back(b);
            if (!more) return ZOR_OK;
            if (next > kMaxRequest - kHeader) return ZOR_NO_MEMORY;
            size = next + kHeader;
            continue;
        }
        b->reply = reply;
        // The reader's own reference keeps the block alive while directives erase symbols that
        // point into it. Dropping it after the read releases the block at once if no symbol kept
        // any bytes.
        b->refs = 1;
        c->blocks.push_back(b);
        bool ok = read_block(c, b, len, sink);
        c->unref(b, 1);
        // A malformed block gives this same code as a failed allocation.
        if (!ok) return ZOR_NO_MEMORY;
    }
}

// Returns 1 on success, which includes a null compiler or an empty table, where no callback runs.
// If begin refuses, end is not called; if entry refuses, end is called but the result is still 0.
extern "C" int btl_compiler_gencode(btl_compiler_t* c, const btl_gencode_callbacks_t* cb, const char* parameter,
                                    uint32_t length) {
    if (!c || c->symbols.empty()) return 1;
    btl_gencode_callbacks_t none{};
    if (!cb) cb = &none;
    if (cb->begin && !cb->begin(cb->user_data, parameter, length)) return 0;
    if (cb->entry) {
        for (Symbol* s : c->symbols) {
            // Symbols whose key starts with '~' stay usable by directives but are not emitted.
            if (s->key.n && s->key.p[0] == '~') continue;
            // The view points into held reply buffers, and empty parts are null. A callback must
            // copy what it needs beyond the symbol's next change.
            btl_symbol_view_t v{s->tag,
                                reinterpret_cast<const char*>(s->key.p),
                                reinterpret_cast<const char*>(s->value.p),
                                s->data.p,
                                s->key.n,
                                s->value.n,
                                s->data.n};
            if (!cb->entry(cb->user_data, &v)) {
                if (cb->end) cb->end(cb->user_data);
                return 0;
            }
        }
    }
    if (!cb->end) return 1;
    return cb->end(cb->user_data) ? 1 : 0;
}

// Uses the caller's callbacks, not the set stored at creation, which serves the GENCODE directive.
extern "C" zor_ec btl_compiler_induce_gencode_log(btl_compiler_t* c, const btl_gencode_callbacks_t* callbacks) {
    return btl_compiler_gencode(c, callbacks, nullptr, 0) ? ZOR_OK : ZOR_FAILED;
}

extern "C" uint32_t btl_compiler_blocks_in_use(const btl_compiler_t* c) {
    return c ? static_cast<uint32_t>(c->blocks.size()) : 0;
}
