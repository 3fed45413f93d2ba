// Fuzz targets over what the trusted application and its callbacks send to
// the agent. Each target has the libFuzzer shape; the driver below feeds
// each a fixed seed of generated inputs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "btl_compiler.h"
#include "ree_agent_helper.h"
#include "ree_callback_manager.h"
#include "ree_keymaster_qsee_impl.h"
#include "ree_transporter_qsee.h"
#include "sim_zor_ta.h"

namespace {

using zor_test::Bytes;
using zor_test::put32;

// The bytes of one input, handed out in order; zeros once spent.
struct Source {
    // The bytes are borrowed, not copied: the caller's input must stay alive until the target has
    // finished drawing from it.
    const uint8_t* data = nullptr;
    size_t size = 0, pos = 0;
};
// Shared by every target that feeds replies. feed() rewinds it, take() moves it forward, and
// nothing else resets it, so all commands sent for one input draw on the same run of bytes.
Source g_source;

// Gives out what is left when less than n remains: with size 10 and pos 8, a request for 4 copies
// 2 and returns 2, and the next returns 0. The test on k keeps memcpy away from the null data
// pointer that an empty input may have.
size_t take(void*, uint8_t* out, size_t n) {
    size_t k = std::min(n, g_source.size - g_source.pos);
    if (k) memcpy(out, g_source.data + g_source.pos, k);
    g_source.pos += k;
    return k;
}

// Adapts the core's command call to the shape the helper expects. ree_opm_do_command reads the
// room for the reply from *reply_len and writes the answered length back there, so cap has to be
// stored before the call.
zor_ec execute(void*, uint32_t cid, const void* in, uint32_t len, uint8_t* reply, uint32_t cap,
               uint32_t* reply_len) {
    *reply_len = cap;
    return ree_opm_do_command(cid, in, len, reply, reply_len);
}

// One environment for the whole run: a private root and working folder, the
// client library in raw mode.
struct World {
    // The order counts: the environment has to exist before its root can become the working
    // folder, and the raw source goes in last. A failure aborts, because relative paths would
    // otherwise land wherever the run was started.
    World() {
        env = std::make_unique<zor_test::TeeClientEnv>();
        if (chdir(env->root().c_str()) != 0) abort();
        env->control()->set_raw_source(take, nullptr);
    }
    // The body runs before the env member is destroyed, so the core is shut down while its client
    // library is still there, and the process has left the private folder before the environment
    // goes.
    ~World() {
        ree_opm_shut_down_core();
        if (chdir("/") != 0) abort();
    }
    std::unique_ptr<zor_test::TeeClientEnv> env;
};

// Built on the first call and destroyed at exit. Targets and tests share this one object, so call
// counts and core state carry over from one input to the next.
World& world() {
    static World w;
    return w;
}

// Holds one helper, wired to the core through execute and to the callback table, for the length of
// a scope. Anything built on h must be deleted before the HelperRef leaves that scope.
struct HelperRef {
    HelperRef() {
        zor_ext_factory_t* f = nullptr;
        zor_ext_makefactory(&f);
        f->fntbl->makeinstance(f, ZOR_HELPER_INTERFACE_ID, &h);
        // The factory is needed only to make the instance; h has a reference of its own, which the
        // destructor gives back.
        f->fntbl->fntbl__release(f);
        zor_execution_t ex{execute, nullptr, 0, 0, 0, 0};
        h->fntbl->set_execution(h, &ex);
        h->fntbl->set_callback_handlers(h, g_callback_handler_table);
    }
    ~HelperRef() { h->fntbl->fntbl__release(h); }
    izor_agent_helper_impl_t* h = nullptr;
};

// Calls world() first so that take is installed before a command can ask for bytes, then starts
// the new input at position 0.
void feed(const uint8_t* data, size_t size) {
    world();
    g_source = Source{data, size, 0};
}

}  // namespace

// Replies and callback requests of the fingerprint application: a connect, a
// listed command, a capture-class send with pending items and paging, and
// the dispatcher with its callbacks.
extern "C" int zor_fuzz_ta_replies(const uint8_t* data, size_t size) {
    feed(data, size);
    // Drops the connection of the previous input, so the connect below starts over and draws its
    // replies from this input. Without it, what one input does would depend on the one before.
    ree_opm_shut_down_core();
    transporter_connect();
    uint8_t reply[64];
    uint32_t len = sizeof reply;
    const uint32_t key = 0x00010000;
    // Return codes are ignored here and below, since a malformed reply may fail in many ways. What
    // must hold is that len, 64 on entry, does not come back larger than the buffer.
    ree_opm_do_command(0xFFFFFFFF, &key, 4, reply, &len);
    if (len > sizeof reply) abort();

    HelperRef ref;
    izor_agent_helper_impl_t* h = ref.h;
    zor_param_t p{0x20050103, 4, nullptr, {1, 0, 0, 0}};
    uint8_t result[ZOR_RESULT_RECORD_SIZE];
    h->fntbl->send_message(h, 0x21, 1, &p, 1, result);
    uint32_t plen = 0, count = 0;
    // The length comes out of a reply the input controls. Reading the whole range lets a memory
    // checker notice a length that runs past the agent's buffer, and the volatile sink stops the
    // compiler from dropping the loop.
    const uint8_t* pending = h->fntbl->refer_pending_response(h, &plen, &count);
    if (pending) {
        volatile uint8_t sink = 0;
        for (uint32_t i = 0; i < plen; ++i) sink ^= pending[i];  // every byte must be readable
        (void)sink;
    }
    // An input can promise more data again and again, so the paging is cut off after eight rounds.
    for (int round = 0; round < 8; ++round) {
        uint8_t page[128];
        uint32_t n = 0;
        if (h->fntbl->dispatcher(h, ZOR_CMD_FETCH_MORE, nullptr, 0, page, sizeof page, &n, 0) != ZOR_MORE_DATA) break;
        if (n > sizeof page) abort();
    }
    uint8_t out[256];
    uint32_t n = 0;
    // Runs on whatever bytes the steps above have left. In the valid seed that is the callback
    // message at its end.
    h->fntbl->dispatcher(h, 0x3003, nullptr, 0, out, sizeof out, &n, 0);
    if (n > sizeof out) abort();
    return 0;
}

// Log blocks of the translator.
extern "C" int zor_fuzz_translator(const uint8_t* data, size_t size) {
    feed(data, size);
    HelperRef ref;
    // Works through ref.h, so it is deleted by hand below, before ref releases the helper.
    btl_compiler_t* c = btl_compiler_create(ref.h, nullptr);
    btl_log_sink_t sink{nullptr, [](void*, const uint8_t* e, uint32_t n) {
                            volatile uint8_t x = 0;
                            for (uint32_t i = 0; i < n; ++i) x ^= e[i];
                            (void)x;
                        }};
    btl_compiler_translate_log(c, &sink);
    // The view carries three separate lengths, each walked in full for the same reason as the sink
    // above. The source is not rewound between the two passes.
    btl_gencode_callbacks_t cb{nullptr, nullptr, nullptr, [](void*, const btl_symbol_view_t* s) {
                                   volatile uint8_t x = 0;
                                   for (uint32_t i = 0; i < s->key_length; ++i) x ^= s->key[i];
                                   for (uint32_t i = 0; i < s->value_length; ++i) x ^= s->value[i];
                                   for (uint32_t i = 0; i < s->data_length; ++i) x ^= s->data[i];
                                   (void)x;
                                   return 1;
                               }};
    btl_compiler_induce_gencode_log(c, &cb);
    btl_compiler_delete(c);
    return 0;
}

// Datastore requests: the first byte picks the operation, the rest is the
// request after the datastore reference.
extern "C" int zor_fuzz_datastore(const uint8_t* data, size_t size) {
    world();
    // One datastore serves the whole run, with its root inside the private working folder. State
    // such as an open file therefore passes from input to input, and replaying a failure may need
    // the inputs that came before it.
    static ree_callback_datastore_t* ds = [] {
        ree_callback_datastore_t* d = ree_callback_datastore_create();
        d->open_datastore(d, 0, 0, "PATH:store/");
        return d;
    }();
    if (size == 0) return 0;
    // The remainder gives 0 to 12, so the table must have at least 13 entries; a first byte of 15
    // picks entry 2. Changing the table's order changes what the seeds in DatastoreRequests reach.
    const zor_callback_entry_t& e = g_datastore_callback_handler_table[data[0] % 13];
    // Otherwise a generated text could name another folder, and later inputs would write and
    // remove files there.
    if (e.id == 0x20001) return 0;  // the root stays where the run put it
    Bytes req(8);
    // Copies the pointer itself, not the object, into the 8 bytes the handler reads first. The
    // input never supplies these bytes, so the reference stays valid.
    memcpy(req.data(), &ds, sizeof ds);
    req.insert(req.end(), data + 1, data + size);
    uint8_t out[300];
    uint32_t n = 0;
    e.handler(req.data(), static_cast<uint32_t>(req.size()), out, sizeof out, &n);
    if (n > sizeof out) abort();
    return 0;
}

// Keymaster responses.
extern "C" int zor_fuzz_keymaster(const uint8_t* data, size_t size) {
    feed(data, size);
    uint8_t key[256];
    uint32_t length = sizeof key;
    // length holds the buffer size on entry and the key length on return; it is compared only
    // after success.
    if (get_secure_key(key, &length) == 0 && length > sizeof key) abort();
    return 0;
}

namespace {

// Inputs: random bytes, and valid messages with a few bytes changed.
std::vector<Bytes> inputs(uint32_t seed, int count, const std::vector<Bytes>& seeds) {
    // The standard fixes this generator's sequence, so a given seed yields the same numbers on
    // each run and a failing input can be made again.
    std::mt19937 rng(seed);
    std::vector<Bytes> out;
    for (int i = 0; i < count; ++i) {
        Bytes b;
        // Odd turns alter a valid message, even turns are random; with no seeds all are random.
        if (!seeds.empty() && i % 2) {
            b = seeds[rng() % seeds.size()];
            int flips = 1 + static_cast<int>(rng() % 6);
            for (int f = 0; f < flips && !b.empty(); ++f) b[rng() % b.size()] = static_cast<uint8_t>(rng());
            // A quarter of the altered messages are also cut to a length from 0 up to their full
            // size, which covers fields that stop half-way. They never grow.
            if (rng() % 4 == 0) b.resize(rng() % (b.size() + 1));
        } else {
            b.resize(rng() % 600);
            // Three bytes in four stay below 32, so small counts and lengths are common enough to
            // get past first checks.
            for (auto& x : b) x = static_cast<uint8_t>(rng() % 4 ? rng() % 32 : rng());
        }
        out.push_back(b);
    }
    return out;
}

// A raw reply: status, reply length, bytes.
Bytes raw(uint32_t status, const Bytes& reply) {
    Bytes b;
    put32(b, status);
    put32(b, static_cast<uint32_t>(reply.size()));
    b.insert(b.end(), reply.begin(), reply.end());
    return b;
}

// Chains three replies in the order the TA target asks for them: property read, listed command,
// callback request. take() knows no message borders, so a command added to that target shifts
// everything after it and needs its reply here too.
Bytes seed_replies() {
    Bytes b = raw(0, Bytes(8, 1));  // the property read
    Bytes list;
    // Describes two runs of 20 bytes, 40 in sum. Each run follows a word holding its own 20, so
    // the list comes to 72 bytes and its raw reply to 80.
    for (uint32_t w : {0u, 2u, 40u, 0u, 1u, 20u}) put32(list, w);
    list.resize(list.size() + 20, 7);
    for (uint32_t w : {0x54415441u, 20u}) put32(list, w);
    list.resize(list.size() + 20, 9);
    Bytes first = raw(14, list);
    b.insert(b.end(), first.begin(), first.end());
    Bytes cb = zor_test::callback_message(1, {1, Bytes{2, 0, 0, 0, 5, 6}, 32});
    Bytes c = raw(10, cb);
    b.insert(b.end(), c.begin(), c.end());
    return b;
}

TEST(Fuzz, TaReplies) {
    for (const auto& in : inputs(1, 2000, {seed_replies()})) zor_fuzz_ta_replies(in.data(), in.size());
    // Over 2000 inputs this means more than three commands for each on average, so a target that
    // gives up early fails the test.
    EXPECT_GT(world().env->calls("ovs_qsee_cmd_req_in_data"), 6000u);  // the inputs reached the agent
}

TEST(Fuzz, TranslatorBlocks) {
    Bytes blk;
    // The leading 2 matches the number of entries below. Each entry is a 16-byte head, with the
    // text length including its NUL at offset 12, then the text: 4 bytes for the first, 14 for the
    // second, 66 for the whole block.
    for (uint32_t w : {2u, 0u, 0u, 0u}) put32(blk, w);
    for (const char* t : {"a=1", "@=RESET:a=2;b"}) {
        Bytes head(16, 0);
        head[9] = 0x80;
        uint32_t n = static_cast<uint32_t>(strlen(t) + 1);
        memcpy(head.data() + 12, &n, 4);
        blk.insert(blk.end(), head.begin(), head.end());
        blk.insert(blk.end(), t, t + n);
    }
    for (const auto& in : inputs(2, 2000, {raw(0, blk)})) zor_fuzz_translator(in.data(), in.size());
}

TEST(Fuzz, DatastoreRequests) {
    // The seeds leave out the datastore pointer, which the target puts in. Here 2 picks the entry,
    // two words follow, then the name with its NUL; in the next seed the word 4 counts the four
    // bytes to write.
    Bytes open{2, 1, 0, 0, 0, 0, 0, 0, 0, 'f', 0};
    Bytes write{7, 4, 0, 0, 0, 1, 2, 3, 4};
    Bytes mkdir{8, 'a', '/', 'b', '/', 'c', 0};
    for (const auto& in : inputs(3, 3000, {open, write, mkdir})) zor_fuzz_datastore(in.data(), in.size());
}

TEST(Fuzz, KeymasterResponses) {
    Bytes ok;
    put32(ok, 0);
    for (uint32_t w : {0u, 0u, 16u}) put32(ok, w);
    ok.resize(ok.size() + 16, 3);
    // The counter belongs to the shared environment, so it is cleared to make the exact count
    // below independent of tests run earlier. Each input, even an empty one, must cause one
    // request.
    world().env->control()->clear_calls();
    for (const auto& in : inputs(4, 500, {ok})) zor_fuzz_keymaster(in.data(), in.size());
    EXPECT_EQ(world().env->calls("ovs_keymaster_issue_send_modified_cmd_req"), 500u);
}

}  // namespace
