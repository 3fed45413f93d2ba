// Fuzz target over the factory tests: while one test command runs, every
// reply of the trusted application comes from the input (the client
// stand-in's raw mode). The caller's output must never be written past the
// length it gave. libFuzzer shape; the driver feeds a fixed seed of inputs.
#include <gtest/gtest.h>
#include <string.h>

#include <cstdio>
#include <mutex>
#include <random>
#include <vector>

#include "agent_fixture.h"
#include "ree_thread_manager.h"
#include "ree_zor_agent_impl.h"

using namespace zor_agent_test;
using zor_test::put32;

namespace {

zor_test::RecordSource g_source;

AgentEnv& world() {
    static AgentEnv* env = [] {
        auto* e = new AgentEnv;
        if (e->start() != 0) abort();
        return e;
    }();
    return *env;
}

constexpr uint32_t kIds[] = {600, 601, 602, 603, 604, 605, 606, 607, 608, 609, 610, 611, 614, 615, 617, 699};
constexpr uint8_t kCanary = 0xC3;

}  // namespace

// Byte 0 picks the command, byte 1 the output length; the rest are replies.
extern "C" int zor_fuzz_inline(const uint8_t* data, size_t size) {
    AgentEnv& env = world();
    if (size < 2) return 0;
    ree_zor_agent_t* a = env.agent();
    // Between commands, under the operation lock: the task thread is idle.
    if (thread_try_lock_operation() == 0) {
        a->hw_unavailable = 0;
        thread_unlock_operation();
    }
    // The inline workflow is open when the input starts: its first reply is
    // the first test step's.
    {
        const uint32_t open_id = 602;
        uint8_t word[4];
        uint32_t word_length = 4;
        zor_extra_api(a, 3000, reinterpret_cast<const uint8_t*>(&open_id), 4, word, &word_length);
    }
    const uint8_t pick = data[0];
    const uint32_t length = data[1] % 48;
    std::vector<uint8_t> out(64, kCanary);
    uint32_t out_length = length;
    g_source.reset(data + 2, size - 2);
    env.tee().control()->set_raw_source(zor_test::RecordSource::take, &g_source);
    uint8_t in[4];
    uint32_t cmd;
    switch (pick % 10) {
        case 0: case 1: case 2: {
            const uint32_t id = kIds[(pick / 10) % 16];
            memcpy(in, &id, 4);
            cmd = 3000;
            break;
        }
        case 3: case 4: case 5: case 6: case 7:
            cmd = 3000 + (pick % 10) - 2;  // 3001-3005
            break;
        case 8: {
            const uint32_t cid = 1100 + (pick / 10) % 3;  // 1100-1102
            memcpy(in, &cid, 4);
            cmd = 3;
            break;
        }
        default:
            cmd = 0;
            break;
    }
    if (cmd) {
        zor_extra_api(a, cmd, in, 4, out.data(), &out_length);
    } else {
        ree_inline_die_broken_test(a);
    }
    env.tee().control()->set_raw_source(nullptr, nullptr);
    if (out_length != length) abort();
    for (size_t i = length; i < out.size(); ++i)
        if (out[i] != kCanary) abort();  // written past the caller's length
    return 0;
}

namespace {

Bytes words(std::initializer_list<uint32_t> ws) {
    Bytes b;
    for (uint32_t w : ws) put32(b, w);
    return b;
}

void add(Bytes& b, const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); }

using zor_test::add_raw_reply;

// Test 604 with its data item: a first page of the reply list (status 14),
// then the whole list through the fetch.
Bytes seed_604() {
    Bytes b = {40, 40};  // test 604, 40 bytes of output
    Bytes result(24, 0);
    memcpy(&result[8], "\x5c\x02\x00\x00", 4);
    result[20] = 1;
    Bytes list = words({0, 2, 24 + 8, 0});
    add(list, words({1, 24}));
    add(list, result);
    add(list, words({0x54535252, 8, 150, 0}));
    add_raw_reply(b, 14, Bytes(list.begin(), list.begin() + 48));
    add_raw_reply(b, 14, Bytes(list.begin(), list.begin() + 16));  // the fetch learns the size
    add_raw_reply(b, 0, list);
    return b;
}

std::vector<Bytes> inputs(uint32_t seed, int count, const Bytes& base) {
    std::mt19937 rng(seed);
    std::vector<Bytes> out;
    for (int i = 0; i < count; ++i) {
        Bytes b = base;
        if (i % 2 == 0) {
            b[0] = static_cast<uint8_t>(rng());
            b[1] = static_cast<uint8_t>(rng());
        }
        if (i % 3 == 0) {
            b.resize(2 + rng() % 300);
            for (size_t k = 2; k < b.size(); ++k) b[k] = static_cast<uint8_t>(rng() % 4 ? rng() % 64 : rng());
        } else {
            const int flips = 1 + static_cast<int>(rng() % 8);
            for (int f = 0; f < flips; ++f) b[2 + rng() % (b.size() - 2)] = static_cast<uint8_t>(rng());
        }
        out.push_back(b);
    }
    return out;
}

TEST(Fuzz, InlineTestsOverRawReplies) {
    const Bytes base = seed_604();
    zor_fuzz_inline(base.data(), base.size());
    for (const Bytes& in : inputs(32, 300, base)) zor_fuzz_inline(in.data(), in.size());
    EXPECT_GT(world().tee().calls("ovs_qsee_cmd_req_in_data"), 300u);
    // The inputs reached the steps and, some of them, the test data.
    size_t steps = 0, data = 0;
    const auto logs = world().take_logs();
    if (getenv("FUZZ_DEBUG"))
        for (size_t i = 0; i < logs.size() && i < 200; ++i) std::printf("%s\n", logs[i].c_str());
    for (const auto& l : logs) {
        steps += l.find("entered, test_id") != std::string::npos;
        data += l.find("FP_INLINE_6XX_") != std::string::npos;
    }
    EXPECT_GT(steps, 100u);
    EXPECT_GT(data, 0u);
    std::printf("steps %zu, data lines %zu\n", steps, data);
    // The agent's threads end before the process does.
    world().stop();
}

}  // namespace
