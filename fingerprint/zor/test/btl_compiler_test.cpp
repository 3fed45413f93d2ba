/*
 * Feeds hand-built log blocks to the translator and checks the symbol table, the forwarded lines
 * and the return codes that come out. A test queues blocks at the simulated trusted application,
 * and the translator fetches them through a helper whose execution hook sends each command over
 * the transport. The resulting table is read back by walking it with callbacks that record into a
 * Walk. The fixture builds the environment, then the helper, then the compiler, and has to take
 * them down in the reverse order because each uses the one before.
 */
#include "btl_compiler.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "ree_transporter_qsee.h"
#include "sim_zor_ta.h"

namespace {

using zor_test::Bytes;
using zor_test::put32;
using zor_test::TeeClientEnv;

// The transport call has no separate capacity argument, so the capacity goes in through
// *reply_len, which afterwards holds the real length.
zor_ec execute(void*, uint32_t cid, const void* in, uint32_t len, uint8_t* reply, uint32_t cap,
               uint32_t* reply_len) {
    *reply_len = cap;
    return ree_opm_do_command(cid, in, len, reply, reply_len);
}

struct Entry {
    uint64_t tag;
    bool symbol;
    std::string text;
    Bytes data;
};

// Layout: a 16-byte header with count, more flag, zero and next size, then the entries without
// padding. An entry is a 16-byte head (tag at 0, symbol bit 0x80 in byte 9, length at 12), the
// text, a zero byte and the data. The length covers all after the head: "a=1" with two data bytes
// gives 3 + 1 + 2 = 6.
Bytes block(const std::vector<Entry>& entries, uint32_t more = 0, uint32_t next = 0) {
    Bytes b;
    put32(b, static_cast<uint32_t>(entries.size()));
    put32(b, more);
    put32(b, 0);
    put32(b, next);
    for (const auto& e : entries) {
        Bytes head(16, 0);
        memcpy(head.data(), &e.tag, 8);
        head[9] = e.symbol ? 0x80 : 0;
        uint32_t n = static_cast<uint32_t>(e.text.size() + 1 + e.data.size());
        memcpy(head.data() + 12, &n, 4);
        b.insert(b.end(), head.begin(), head.end());
        b.insert(b.end(), e.text.begin(), e.text.end());
        b.push_back(0);
        b.insert(b.end(), e.data.begin(), e.data.end());
    }
    return b;
}

struct Walk {
    std::vector<std::string> seen;  // "key=value"
    std::string parameter;
    int begins = 0, ends = 0;
    // A negative value lets the walk run to its end.
    int stop_after = -1;
};

int on_begin(void* u, const char* p, uint32_t n) {
    auto* w = static_cast<Walk*>(u);
    ++w->begins;
    w->parameter = p ? std::string(p, n) : "";
    return 1;
}
int on_end(void* u) {
    ++static_cast<Walk*>(u)->ends;
    return 1;
}
// Keys and values are taken by length, not up to a terminator. Data shows only as its size, so a=1
// with two data bytes becomes "a=1+2".
int on_entry(void* u, const btl_symbol_view_t* s) {
    auto* w = static_cast<Walk*>(u);
    w->seen.push_back(std::string(s->key, s->key_length) + "=" +
                      (s->value ? std::string(s->value, s->value_length) : "") +
                      (s->data_length ? "+" + std::to_string(s->data_length) : ""));
    // Zero stops the walk. With stop_after 1 the first entry is still recorded, then 1 < 1 ends
    // it.
    return w->stop_after < 0 || static_cast<int>(w->seen.size()) < w->stop_after;
}

class Translator : public ::testing::Test {
protected:
    void SetUp() override {
        env = std::make_unique<TeeClientEnv>();
        zor_ext_factory_t* f = nullptr;
        zor_ext_makefactory(&f);
        ASSERT_EQ(f->fntbl->makeinstance(f, ZOR_HELPER_INTERFACE_ID, &helper), 0u);
        // The helper does not need the factory once it is made, so this reference can go at once.
        f->fntbl->fntbl__release(f);
        zor_execution_t ex{execute, nullptr, 0, 0, 0, 0};
        helper->fntbl->set_execution(helper, &ex);
        btl_gencode_callbacks_t cb{&walk, on_begin, on_end, on_entry};
        compiler = btl_compiler_create(helper, &cb);
        ASSERT_NE(compiler, nullptr);
    }
    void TearDown() override {
        btl_compiler_delete(compiler);
        // Zero means this was the last reference, so the compiler has to be deleted first.
        EXPECT_EQ(helper->fntbl->fntbl__release(helper), 0u);  // the compiler gave its reference back
        ree_opm_shut_down_core();
        env.reset();
    }
    // Records into its own Walk, so reading the table does not disturb the counts that a GENCODE
    // directive leaves in the fixture's walk.
    std::vector<std::string> table() {
        Walk w;
        btl_gencode_callbacks_t cb{&w, nullptr, nullptr, on_entry};
        btl_compiler_induce_gencode_log(compiler, &cb);
        return w.seen;
    }
    zor_ec translate(const std::vector<Bytes>& blocks) {
        for (const auto& b : blocks) env->ta().queue_log_block(0, b);
        return btl_compiler_translate_log(compiler, nullptr);
    }
    std::unique_ptr<TeeClientEnv> env;
    izor_agent_helper_impl_t* helper = nullptr;
    btl_compiler_t* compiler = nullptr;
    Walk walk;
};

TEST_F(Translator, DefinitionsAndDirectives) {
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::vector<std::string> want;
    };
    // The last row in steps: a=1 and b=2, then a=3 moves a behind b. RESET drops b and defines b=5
    // and q=6 at the end, which leaves a, b, q. In the assign row the copy c lands right after a,
    // ahead of the older z, and takes the two data bytes along.
    const std::vector<Case> cases = {
        {"reset deletes", {{1, true, "@=RESET:a=1", {}}, {1, true, "@=RESET:a", {}}}, {}},
        {"replace renames and drops the older target",
         {{1, true, "a=1", {}}, {1, true, "b=2", {}}, {1, true, "@=REPLACE:a=b", {}}},
         {"b=1"}},
        {"replace without source", {{1, true, "b=2", {}}, {1, true, "@=REPLACE:a=b", {}}}, {"b=2"}},
        {"assign copies after its source",
         {{1, true, "a=1", {7, 7}}, {1, true, "z=9", {}}, {1, true, "@=ASSIGN:c=a", {}}},
         {"a=1+2", "c=1+2", "z=9"}},
        {"assign without source deletes", {{1, true, "c=3", {}}, {1, true, "@=ASSIGN:c=a", {}}}, {}},
        {"hidden symbols never reach the generator", {{1, true, "~x=1", {}}, {1, true, "y=2", {}}}, {"y=2"}},
        {"redefinition moves to the end",
         {{1, true, "a=1", {}}, {1, true, "b=2", {}}, {1, true, "a=3", {}}, {1, true, "@=RESET:b=5;q=6", {}}},
         {"a=3", "b=5", "q=6"}},
    };
    for (const auto& c : cases) {
        // A fresh compiler gives each row an empty table; the helper is kept. TearDown deletes the
        // last one.
        btl_compiler_delete(compiler);
        btl_gencode_callbacks_t cb{&walk, on_begin, on_end, on_entry};
        compiler = btl_compiler_create(helper, &cb);
        EXPECT_EQ(translate({block(c.entries)}), 0u) << c.name;
        EXPECT_EQ(table(), c.want) << c.name;
    }
}

TEST_F(Translator, PlainLinesGoToTheSinkAndGencodeWalks) {
    std::vector<std::string> lines;
    // The sink gets the whole entry, so the text starts after the 16-byte head and ends at its
    // zero byte.
    btl_log_sink_t sink{&lines, [](void* u, const uint8_t* e, uint32_t) {
                            static_cast<std::vector<std::string>*>(u)->push_back(
                                reinterpret_cast<const char*>(e + 16));
                        }};
    // The directive stands last because the walk sees only symbols defined before it.
    env->ta().queue_log_block(0, block({{0, false, "hello", {}},
                                        {1, true, "k=v", {}},
                                        {0, false, "world", {}},
                                        {1, true, "@=GENCODE:lang=c", {}}}));
    EXPECT_EQ(btl_compiler_translate_log(compiler, &sink), 0u);
    EXPECT_EQ(lines, (std::vector<std::string>{"hello", "world"}));
    EXPECT_EQ(walk.begins, 1);
    EXPECT_EQ(walk.parameter, "lang=c");
    EXPECT_EQ(walk.seen, (std::vector<std::string>{"k=v"}));
    EXPECT_EQ(walk.ends, 1);
}

TEST_F(Translator, EmptyCountWithMoreAsksForTheNextSize) {
    // No entries but more set: the translator must ask again with room for 4000 bytes plus the
    // 16-byte header, 4016.
    env->ta().queue_log_block(0, block({}, 1, 4000));
    env->ta().queue_log_block(0, block({{1, true, "a=1", {}}}));
    EXPECT_EQ(btl_compiler_translate_log(compiler, nullptr), 0u);
    auto sizes = env->ta().log_request_sizes();
    ASSERT_GE(sizes.size(), 2u);
    EXPECT_EQ(sizes[0], 1040u);
    EXPECT_EQ(sizes[1], 4016u);
}

TEST_F(Translator, BlocksGoBackWhenNoSymbolUsesThem) {
    // Symbols keep the block they came in alive. Each reset frees one, 2 to 1 to 0, and the block
    // that carries the reset is not kept either.
    EXPECT_EQ(translate({block({{1, true, "a=1", {}}}), block({{1, true, "b=2", {}}})}), 0u);
    EXPECT_EQ(btl_compiler_blocks_in_use(compiler), 2u);
    EXPECT_EQ(translate({block({{1, true, "@=RESET:a", {}}})}), 0u);
    EXPECT_EQ(btl_compiler_blocks_in_use(compiler), 1u);
    EXPECT_EQ(translate({block({{1, true, "@=RESET:b", {}}})}), 0u);
    EXPECT_EQ(btl_compiler_blocks_in_use(compiler), 0u);
    EXPECT_EQ(table(), std::vector<std::string>{});
}

TEST_F(Translator, MalformedEntriesStopWith17) {
    EXPECT_EQ(translate({block({{1, true, "@=BOGUS:a=1", {}}})}), 17u);
    EXPECT_EQ(translate({block({{1, true, "no separator", {}}})}), 17u);
    Bytes lying = block({{1, true, "a=1", {}}});
    // The low byte of the first entry's length, behind the block header. It claims 240 bytes where
    // 4 follow.
    lying[16 + 12] = 0xF0;  // data length beyond the block
    EXPECT_EQ(translate({lying}), 17u);
    EXPECT_EQ(table(), std::vector<std::string>{});
}

TEST_F(Translator, TransportFailureSends7001) {
    // A status of 9 with no reply must come back unchanged, after 0x7001 has been sent as the last
    // command.
    env->ta().queue_log_block(9, {});
    EXPECT_EQ(btl_compiler_translate_log(compiler, nullptr), 9u);
    EXPECT_EQ(env->ta().received().back().cid, 0x7001u);
}

TEST_F(Translator, StoppedWalks) {
    EXPECT_EQ(btl_compiler_induce_gencode_log(compiler, nullptr), 0u);  // empty table
    EXPECT_EQ(translate({block({{1, true, "a=1", {}}, {1, true, "b=2", {}}})}), 0u);
    Walk w;
    w.stop_after = 1;
    btl_gencode_callbacks_t cb{&w, on_begin, on_end, on_entry};
    // A stopped walk returns 1, and the end callback still runs once.
    EXPECT_EQ(btl_compiler_induce_gencode_log(compiler, &cb), 1u);
    EXPECT_EQ(w.seen.size(), 1u);
    EXPECT_EQ(w.ends, 1);
}

}  // namespace
