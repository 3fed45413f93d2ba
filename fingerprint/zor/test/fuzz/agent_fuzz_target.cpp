// Fuzz target over the whole agent: every reply of the trusted applications
// (keymaster included) comes from the input while the agent starts, lists
// and removes fingers and runs one verification. libFuzzer shape; the driver
// below feeds a fixed seed of generated inputs.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include "agent_fixture.h"

using namespace zor_agent_test;
using zor_test::put32;

namespace {

zor_test::RecordSource g_source;
int g_inits_tried = 0, g_inits_done = 0;

AgentEnv& world() {
    static AgentEnv* env = [] {
        auto* e = new AgentEnv;
        e->tee().control()->set_raw_source(zor_test::RecordSource::take, &g_source);
        return e;
    }();
    return *env;
}

}  // namespace

extern "C" int zor_fuzz_agent(const uint8_t* data, size_t size) {
    world();
    g_source.reset(data, size);
    ree_zor_agent_t* a = nullptr;
    g_inits_tried++;
    if (zor_init_sdk(&a) != 0) {
        if (a) abort();  // a failed start leaves no agent
        return 0;
    }
    g_inits_done++;
    clear_events();
    zor_set_on_callback_proc(a, record_event);
    zor_enumerate(a);
    zor_remove(a, 0, 0);
    zor_authenticate(a, 1, 0);
    // Until the run ends or the input is spent; the tear-down cancels it.
    wait_for([&] {
        for (uint32_t id : event_ids()) {
            if (id == 1100) return true;
        }
        return g_source.position() > size;
    }, 2000);
    for (const Event& e : events()) {
        if (e.id == 1010 && (e.size != 93 || !e.token_pointer_ok)) abort();
    }
    zor_uninit_sdk(a);
    return 0;
}

namespace {

using zor_test::raw_record;

Bytes word(uint32_t v) {
    Bytes b;
    put32(b, v);
    return raw_record(b);
}

// A command's reply: status, length, buffer; writes have no buffer.
Bytes reply(uint32_t status, const Bytes& bytes, bool buffer = true) {
    Bytes b;
    zor_test::add_raw_reply(b, status, bytes, buffer);
    return b;
}

// Replies that carry a start as far as the verification: empty successes,
// the key (a keymaster reply), supply values, a registration record.
Bytes seed() {
    Bytes b;
    auto add = [&](const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); };
    add(reply(0, Bytes(128, 0)));            // command 0
    add(reply(0, Bytes{'Z', 'O', 'R', 0}));  // manager version
    add(reply(0, {}, false));                // log level
    add(reply(0, {}, false));                // 0xFFF
    Bytes km;
    for (uint32_t w : {0u, 0u, 16u}) put32(km, w);
    km.resize(km.size() + 16, 0x42);
    add(word(0));  // keymaster: result, then its buffer
    add(raw_record(km));
    for (int i = 0; i < 3; ++i) add(reply(0, {}, false));  // key, sensor start, verification start
    for (int i = 0; i < 3; ++i) add(reply(0, {0x30}));
    Bytes reg(312, 0);
    reg[0] = 0xE8;
    reg[1] = 0x03;
    reg[50] = 4;
    memcpy(&reg[54], "User", 4);
    for (int i = 0; i < 3; ++i) add(reply(0, reg));
    return b;
}

std::vector<Bytes> inputs(uint32_t seed_value, int count, const Bytes& base) {
    std::mt19937 rng(seed_value);
    std::vector<Bytes> out;
    for (int i = 0; i < count; ++i) {
        Bytes b = base;
        if (i % 3 == 0) {
            b.resize(rng() % 400);
            for (auto& x : b) x = static_cast<uint8_t>(rng() % 4 ? rng() % 16 : rng());
        } else {
            const int flips = 1 + static_cast<int>(rng() % 8);
            for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<uint8_t>(rng());
            if (rng() % 3 == 0) b.resize(rng() % (b.size() + 1));
        }
        out.push_back(b);
    }
    return out;
}

TEST(Fuzz, AgentOverRawReplies) {
    zor_fuzz_agent(nullptr, 0);
    const Bytes base = seed();
    zor_fuzz_agent(base.data(), base.size());
    for (const Bytes& in : inputs(31, 150, base)) zor_fuzz_agent(in.data(), in.size());
    // The inputs reached the agent, and some carried a start to its end.
    EXPECT_GT(world().tee().calls("ovs_qsee_cmd_req_in_data"), 1000u);
    EXPECT_GT(g_inits_done, 5) << g_inits_tried;
}

}  // namespace
