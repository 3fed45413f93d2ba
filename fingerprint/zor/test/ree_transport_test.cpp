/*
 * Runs the command path of the agent from end to end against a simulated application: the helper's
 * dispatcher or send_message calls execute, which passes the command to ree_opm_do_command and on
 * through the client library that TeeClientEnv provides. Transport tests enter at
 * ree_opm_do_command and check framing, reply lengths and connection failures. Dispatcher tests
 * add a helper and cover callbacks, handle ids, parameter lists, paging of pending replies and
 * filtering by key. Replies are scripted in the application or fed in as raw bytes, the latter for
 * lengths and counts that do not match the data. The environment must outlive the helper and the
 * core connection.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/devio_fakes.h"
#include "platform/fake_clock.h"
#include "platform/log_capture.h"
#include "ree_agent_helper.h"
#include "ree_callback_manager.h"
#include "ree_io_control.h"
#include "ree_transporter_qsee.h"
#include "sim_zor_ta.h"

namespace {

using zor_test::Bytes;
using zor_test::get32;
using zor_test::put32;
using zor_test::TeeClientEnv;

// The agent's execute function: the reply length starts at the capacity.
zor_ec execute(void*, uint32_t cid, const void* in, uint32_t len, uint8_t* reply, uint32_t cap,
               uint32_t* reply_len) {
    *reply_len = cap;
    return ree_opm_do_command(cid, in, len, reply, reply_len);
}

Bytes words(std::initializer_list<uint32_t> ws) {
    Bytes b;
    for (uint32_t w : ws) put32(b, w);
    return b;
}

class Transport : public ::testing::Test {
protected:
    void TearDown() override {
        // Shut down while env still provides the client library and its application.
        ree_opm_shut_down_core();
        if (env) {
            // The agent never sends through these two.
            EXPECT_EQ(env->calls("ovs_issue_send_modified_cmd_req"), 0u);
            EXPECT_EQ(env->calls("ovs_issue_send_modified_cmd_req_in_data"), 0u);
        }
        env.reset();
    }
    std::unique_ptr<TeeClientEnv> env;
};

TEST_F(Transport, MessagesAreFramedInWholeKilobytes) {
    env = std::make_unique<TeeClientEnv>();
    struct Case {
        uint32_t payload;
        uint32_t size;
    };
    // Five header words take 20 bytes, so 1004 bytes of payload just fill 1024 and 1005 need a
    // second kilobyte.
    const Case cases[] = {{0, 1024}, {1004, 1024}, {1005, 2048}, {1, 1024}};
    for (const auto& c : cases) {
        Bytes payload(c.payload);
        // The factor 7 is odd, so the pattern runs through 256 different bytes before it repeats
        // and a misplaced payload shows.
        for (uint32_t i = 0; i < c.payload; ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
        uint32_t len = 0;
        ASSERT_EQ(ree_opm_do_command(0xFFF, c.payload ? payload.data() : nullptr, c.payload, nullptr, &len), 0u);
        auto got = env->ta().received().back();
        ASSERT_EQ(got.size, c.size) << c.payload;
        Bytes want;
        put32(want, 224);
        put32(want, 0xFFF);
        // Taken from the message itself, as the starting number is not fixed here; the loop at the
        // end checks that it grows by one.
        put32(want, got.seq);
        put32(want, 0);
        put32(want, c.payload);
        want.insert(want.end(), payload.begin(), payload.end());
        // The rest of the frame has to be zero, so leftovers from an earlier message would fail
        // the comparison.
        want.resize(c.size, 0);
        EXPECT_EQ(got.raw, want) << c.payload;
    }
    auto all = env->ta().received();
    for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].seq, all[i - 1].seq + 1);
}

TEST_F(Transport, ReplyLengthComesFromTheApplicationAndStaysInTheBuffer) {
    env = std::make_unique<TeeClientEnv>();
    uint8_t reply[200] = {};
    uint32_t len = sizeof reply;
    ASSERT_EQ(ree_opm_do_command(0, nullptr, 0, reply, &len), 0u);
    EXPECT_EQ(len, 128u);
    env->ta().script_reply(0x77, 0, Bytes(300, 0xAB));
    len = 100;
    // The application answers with status 0 and 300 bytes, but only 100 fit. The transfer turns
    // that into 14, its sign for a partial reply, and leaves the length at the capacity.
    EXPECT_EQ(ree_opm_do_command(0x77, nullptr, 0, reply, &len), 14u);
    EXPECT_EQ(len, 100u);
}

// Raw replies: a length the application claims beyond the caller's buffer
// never reaches the caller.
struct RawReply {
    Bytes bytes;
    size_t pos = 0;
    static size_t take(void* user, uint8_t* out, size_t n) {
        auto* r = static_cast<RawReply*>(user);
        // Hands out at most what is left. Once the bytes are used up it returns 0, and the copy is
        // skipped.
        size_t k = std::min(n, r->bytes.size() - r->pos);
        if (k) memcpy(out, r->bytes.data() + r->pos, k);
        r->pos += k;
        return k;
    }
};

TEST_F(Transport, ClaimedReplyLengthIsCappedAtTheCallersBuffer) {
    env = std::make_unique<TeeClientEnv>();
    struct Case {
        uint32_t claimed, capacity, want;
    };
    // The result is the smaller of claim and capacity: 5000 against 100 gives 100, 40 against 100
    // gives 40. The claim 0xFFFFFFFF would be negative if taken as signed.
    const Case cases[] = {{5000, 100, 100}, {0xFFFFFFFFu, 64, 64}, {40, 100, 40}, {100, 100, 100}};
    for (const auto& c : cases) {
        RawReply raw;
        // A status of 0 and the claimed length, with no reply bytes behind them.
        raw.bytes = words({0, c.claimed});
        env->control()->set_raw_source(RawReply::take, &raw);
        std::vector<uint8_t> reply(c.capacity);
        uint32_t len = c.capacity;
        EXPECT_EQ(ree_opm_do_command(0xFFF, nullptr, 0, reply.data(), &len), 0u) << c.claimed;
        EXPECT_EQ(len, c.want) << c.claimed;
        // raw dies at the end of this round, so the source must be taken out before that.
        env->control()->set_raw_source(nullptr, nullptr);
    }
}

// The message buffer goes back to the allocator after each transfer; what
// the allocator hands out next must not hold the payload (keys travel here).
TEST_F(Transport, PayloadBytesDoNotOutliveTheTransfer) {
    env = std::make_unique<TeeClientEnv>();
    uint8_t key[32];
    for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(0x5C ^ (i * 7));
    uint32_t len = 0;
    ASSERT_EQ(ree_opm_do_command(0xFFF, key, sizeof key, nullptr, &len), 0u);
    // The volatile pointer keeps the compiler from seeing that this is malloc, so it cannot drop
    // the allocations or assume anything about their contents.
    void* (*volatile allocate)(size_t) = malloc;
    std::vector<uint8_t*> chunks;
    // 1024 is the size of the frame just sent, so the allocator is likely to hand out the same
    // block again. Four tries allow for it not coming first.
    for (int i = 0; i < 4; ++i) chunks.push_back(static_cast<uint8_t*>(allocate(1024)));
    for (uint8_t* c : chunks) {
        ASSERT_NE(c, nullptr);
        // std::search returns the end of the range when the key does not occur.
        EXPECT_EQ(std::search(c, c + 1024, key, key + sizeof key), c + 1024);
        free(c);
    }
}

TEST_F(Transport, FallsBackToTheSecondPath) {
    // The library lies only at the second path, so connecting proves that the first failure is not
    // final.
    env = std::make_unique<TeeClientEnv>(TeeClientEnv::Place::LibHw);
    EXPECT_EQ(transporter_connect(), 0u);
    EXPECT_EQ(env->calls("qsc_start_app"), 1u);
}

TEST_F(Transport, MissingLibraryFailsEveryTransferAfterOneReconnect) {
    // Neither path holds the library, so both the first and the second attempt to open it fail.
    env = std::make_unique<TeeClientEnv>(TeeClientEnv::Place::Nowhere);
    platform::log_capture_start();
    EXPECT_EQ(transporter_connect(), 1u);
    uint32_t len = 0;
    EXPECT_EQ(ree_opm_do_command(0xFFF, nullptr, 0, nullptr, &len), 1u);
    EXPECT_EQ(ree_opm_do_command(0xFFF, nullptr, 0, nullptr, &len), 1u);
    auto lines = platform::log_capture_stop();
    int keep = 0, second = 0;
    for (const auto& l : lines) {
        if (l.text.find("keep_connection_open failed") != std::string::npos) ++keep;
        if (l.text.find("second, open file other_path = /vendor/lib/hw/libovs_teeclient_v2.so") !=
            std::string::npos) {
            ++second;
        }
    }
    EXPECT_EQ(keep, 2);
    EXPECT_EQ(second, 3);  // the connect and one reconnect per transfer
}

TEST_F(Transport, ALibraryWithoutAFunctionIsNoConnection) {
    env = std::make_unique<TeeClientEnv>(TeeClientEnv::Place::Lib64, TeeClientEnv::Variant::WithoutSend);
    EXPECT_EQ(transporter_connect(), 1u);
    uint32_t len = 0;
    EXPECT_EQ(ree_opm_do_command(0xFFF, nullptr, 0, nullptr, &len), 1u);
    // The functions are resolved before the start, so an incomplete library never gets as far as
    // opening the application.
    EXPECT_EQ(env->calls("qsc_start_app"), 0u);
    EXPECT_EQ(env->calls("ovs_qsee_cmd_req_in_data"), 0u);
}

TEST_F(Transport, StartFailureAndShutdown) {
    env = std::make_unique<TeeClientEnv>();
    env->control()->set_start_result(-4);
    EXPECT_EQ(transporter_connect(), 1u);
    env->control()->set_start_result(0);
    // A failed start must not stick: the same connect call succeeds once the application can
    // start.
    EXPECT_EQ(transporter_connect(), 0u);
    EXPECT_EQ(env->control()->open_apps(), 1u);
    EXPECT_EQ(transporter_disconnect(), 0u);
    EXPECT_EQ(env->control()->open_apps(), 0u);
    // A null message with a length of 10 is a bad argument, told apart by 3 from the connection
    // failure 1.
    EXPECT_EQ(transfer_to_core(nullptr, 10, nullptr, nullptr), 3u);
}

TEST_F(Transport, SimulatedApplicationCommands) {
    env = std::make_unique<TeeClientEnv>();
    auto& ta = env->ta();
    uint8_t reply[64] = {};
    uint32_t len = sizeof reply;
    ASSERT_EQ(ree_opm_do_command(0x6001, nullptr, 0, reply, &len), 0u);
    ASSERT_EQ(len, 8u);
    uint64_t challenge;
    // Copied, since the byte array need not be aligned for a 64-bit read.
    memcpy(&challenge, reply, 8);
    EXPECT_EQ(challenge, ta.challenge());
    // Property write then read: u16 propset, u16 propid, value; the key is
    // propid * 0x10000 + propset.
    Bytes write = {0x05, 0x00, 0x01, 0x00, 'x', 'y'};
    len = 0;
    ASSERT_EQ(ree_opm_do_command(0xFFFFFFFE, write.data(), 6, nullptr, &len), 0u);
    // The write above carried propset 5 and propid 1, hence 1 * 0x10000 + 5.
    const uint32_t key = 0x00010005;
    len = sizeof reply;
    ASSERT_EQ(ree_opm_do_command(0xFFFFFFFF, &key, 4, reply, &len), 0u);
    EXPECT_EQ(Bytes(reply, reply + len), (Bytes{'x', 'y'}));
    // The key hand-over: a list with tag 0x21040105.
    Bytes list = words({1, 12, 0x21040105, 4, 0xDEADBEEF});
    len = 0;
    // The list header counts 1 entry and 12 bytes: tag, size and a value of 4 bytes each.
    ASSERT_EQ(ree_opm_do_command(0x6000, list.data(), static_cast<uint32_t>(list.size()), nullptr, &len), 0u);
    EXPECT_EQ(ta.auth_key(), words({0xDEADBEEF}));
}

TEST_F(Transport, TemplateStoreOutlivesItsClient) {
    env = std::make_unique<TeeClientEnv>();
    // Two slots share one name, so the removal below has to go by the slot number and not by the
    // name alone.
    env->ta().add_template(3, "User-7");
    env->ta().add_template(4, "User-7");
    // Identity record {length, type, sub-type, name length, name}, packed.
    Bytes record = words({6 + 14, 1});
    // The sub-type is a single byte and picks slot 3. It makes the record 4 + 4 + 1 + 4 + 7 = 20
    // bytes, the length written in its first word.
    record.push_back(3);
    Bytes n = words({7});
    record.insert(record.end(), n.begin(), n.end());
    for (char c : std::string("User-7")) record.push_back(static_cast<uint8_t>(c));
    record.push_back(0);
    // Padded to the fixed record size, which the list header and entry size below repeat.
    record.resize(269, 0);
    Bytes list = words({1, 8 + 269, 0x40040105, 269});
    list.insert(list.end(), record.begin(), record.end());
    uint32_t len = 0;
    ASSERT_EQ(ree_opm_do_command(0x3003, list.data(), static_cast<uint32_t>(list.size()), nullptr, &len), 0u);
    uint8_t reg[312] = {};
    const uint32_t key = 0x01022005;
    len = sizeof reg;
    ASSERT_EQ(ree_opm_do_command(0xFFFFFFFF, &key, 4, reg, &len), 0u);
    ASSERT_EQ(len, 312u);
    // One 32-bit word for each slot, so slot 3 is at offset 12 and slot 4 at 16.
    EXPECT_EQ(get32(reg + 12), 0u);     // slot 3 gone
    EXPECT_EQ(get32(reg + 16), 1004u);  // slot 4 kept
    EXPECT_STREQ(reinterpret_cast<const char*>(reg + 54), "User-7");
    // A new application on the same store sees what the first one kept.
    zor_test::SimZorTa later;
    later.set_store_path(env->root() + "/ta_store");
    EXPECT_EQ(later.templates(), (std::map<uint8_t, std::string>{{4, "User-7"}}));
}

// ---- the helper

struct HelperDeleter {
    // The object is released through its own function table, not with delete.
    void operator()(izor_agent_helper_impl_t* h) const {
        if (h) h->fntbl->fntbl__release(h);
    }
};
using HelperPtr = std::unique_ptr<izor_agent_helper_impl_t, HelperDeleter>;

HelperPtr make_helper() {
    zor_ext_factory_t* f = nullptr;
    EXPECT_EQ(zor_ext_makefactory(&f), 0u);
    izor_agent_helper_impl_t* h = nullptr;
    // An unknown interface id is refused with 8, and h is filled only by the call after it.
    EXPECT_EQ(f->fntbl->makeinstance(f, 1, &h), 8u);
    EXPECT_EQ(f->fntbl->makeinstance(f, ZOR_HELPER_INTERFACE_ID, &h), 0u);
    // The factory goes before the helper is used, so the helper must not depend on it.
    f->fntbl->fntbl__release(f);
    zor_execution_t ex{execute, nullptr, 0, 0, 0, 0};
    // Has to come before the first command: set_execution is refused while a buffer is out or a
    // command waits.
    EXPECT_EQ(h->fntbl->set_execution(h, &ex), 0u);
    h->fntbl->set_callback_handlers(h, g_callback_handler_table);
    return HelperPtr(h);
}

TEST(Helper, HandleIdsMoveOnAfterAnUnregister) {
    auto h = make_helper();
    int objects[9];
    std::vector<uint32_t> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(h->fntbl->register_handle(h.get(), &objects[i], 0));
    // An id is the current base plus the slot, so the eight slots start as 8 to 15.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ids[i], 8u + i);
    // The table is full. 0 reports that, and no valid id equals it because the base starts at 8.
    EXPECT_EQ(h->fntbl->register_handle(h.get(), &objects[8], 0), 0u);
    h->fntbl->unregister_handle(h.get(), 8, 5);
    // Slot 0 is the only free one, and the unregister moved the base from 8 to 16. The old id 8 is
    // not given out again.
    EXPECT_EQ(h->fntbl->register_handle(h.get(), &objects[8], 0), 16u);
    h->fntbl->unregister_handle(h.get(), 9, 0);     // slot 1: base moves to 24
    h->fntbl->unregister_handle(h.get(), 1234, 0);  // not registered: nothing
    // Slot 1 is free and the base is 24, so the id is 24 + 1. The unregister of 1234 changed
    // neither.
    EXPECT_EQ(h->fntbl->register_handle(h.get(), &objects[1], 0), 25u);
}

TEST(Helper, UnsupportedSlotsAndExecutionRules) {
    auto h = make_helper();
    EXPECT_EQ(h->fntbl->fntbl__zor_is_supported(h.get(), 0), 2u);
    uint8_t* buf = h->fntbl->izor_reserve_cmd_buffer(h.get(), 10, 0);
    ASSERT_NE(buf, nullptr);
    zor_execution_t ex{execute, nullptr, 0, 0, 0, 0};
    // Changing the execution while a buffer is reserved could send that command through a
    // different function, so it is refused.
    EXPECT_EQ(h->fntbl->set_execution(h.get(), &ex), 1u);  // a buffer is out
    h->fntbl->izor_commit_cmd_buffer(h.get(), buf, 10);
    EXPECT_EQ(h->fntbl->set_execution(h.get(), &ex), 1u);  // a command waits
}

class Dispatcher : public Transport {
protected:
    void SetUp() override {
        env = std::make_unique<TeeClientEnv>();
        helper = make_helper();
    }
    void TearDown() override {
        // Released before the core and the environment, which its execute function still needs.
        helper.reset();
        Transport::TearDown();
    }
    // Sends cmd 0xFFF through the dispatcher; the callbacks queued run first.
    zor_ec run(uint32_t cmd = 0xFFF) {
        uint8_t reply[256] = {};
        uint32_t len = 0;
        return helper->fntbl->dispatcher(helper.get(), cmd, nullptr, 0, reply, sizeof reply, &len, 0);
    }
    HelperPtr helper;
};

TEST_F(Dispatcher, GeneralCallbacksAndUnknownTables) {
    // An echo request: a length of 2, then the two bytes to be returned inverted.
    Bytes echo = words({2});
    echo.push_back(0x00);
    echo.push_back(0x0F);
    env->ta().queue_callback({1, echo, 64});
    env->ta().queue_callback({2, words({0}), 16});
    env->ta().queue_callback({3, {}, 16});
    env->ta().queue_callback({0x10001, words({8, 0}), 16});
    env->ta().queue_callback({0x20005, words({13, 0}), 16});  // handle never registered
    env->ta().queue_callback({0x30000, {}, 16});
    EXPECT_EQ(run(), 0u);
    auto r = env->ta().callback_replies();
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0].status, 0u);
    // One word, the length and the two bytes make 4 + 4 + 2 = 10. Inverting 0x00 and 0x0F gives
    // 0xFF and 0xF0.
    ASSERT_EQ(r[0].out_len, 10u);
    EXPECT_EQ(get32(r[0].output.data()), 0x1EFu);
    EXPECT_EQ(get32(r[0].output.data() + 4), 2u);
    EXPECT_EQ(r[0].output[8], 0xFF);
    EXPECT_EQ(r[0].output[9], 0xF0);
    EXPECT_EQ(r[1].status, 2u);
    EXPECT_EQ(r[2].status, 0u);
    // A 4-byte word and "Android" with its terminating zero, 8 bytes.
    ASSERT_EQ(r[2].out_len, 12u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r[2].output.data() + 4)), "Android");
    EXPECT_EQ(r[3].status, 2u);
    // 13 lies within the first range of ids but was never registered. 18 marks the unknown handle,
    // while the refused requests around it give 2.
    EXPECT_EQ(r[4].status, 18u);
    EXPECT_EQ(r[5].status, 2u);
    // Sequence numbers come back as sent.
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].seq, 100u + i);
}

TEST_F(Dispatcher, EchoLongerThanItsRequestGives1) {
    // The request claims 50 bytes but only 4 follow the length. The callback fails with 1 while
    // the command itself still ends with 0.
    env->ta().queue_callback({1, words({50, 0}), 64});
    EXPECT_EQ(run(), 0u);
    ASSERT_EQ(env->ta().callback_replies().size(), 1u);
    EXPECT_EQ(env->ta().callback_replies()[0].status, 1u);
}

TEST_F(Dispatcher, HardwareResetSleepsByTheClock) {
    platform::devio_reset();
    auto zrfp = platform::install_fake_zrfp();
    ree_io_device_t* io = nullptr;
    ASSERT_EQ(ree_io_device_open(&io), 0u);
    // Powered on first, so the reset sequence starts from a running device; this is the first of
    // the four calls counted below.
    ASSERT_EQ(ree_io_device_power_control(io, 1), 0u);
    // The property value is the device pointer itself, so its address and the size of a pointer
    // are passed.
    ASSERT_EQ(ree_callback_set_prop(0, &io, sizeof io), 0u);
    platform::FakeClock clock;
    env->ta().queue_callback({8, words({1}), 4});
    EXPECT_EQ(run(), 0u);
    using std::chrono::milliseconds;
    // Taken from the fake clock, so the sequence is checked without waiting over a second.
    EXPECT_EQ(clock.sleeps(), (std::vector<platform::FakeClock::Duration>{milliseconds(1000), milliseconds(50),
                                                                          milliseconds(20)}));
    auto r = env->ta().callback_replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(get32(r[0].output.data()), 0u);
    auto log = zrfp->ioctls();
    ASSERT_EQ(log.size(), 4u);  // on, off, on, reset
    EXPECT_EQ(log[3].code, 4u);
    ree_io_device_t* none = nullptr;
    // Clears the pointer before the device is closed, so no later callback can reach a closed
    // device, and sets up the case with no instance.
    ASSERT_EQ(ree_callback_set_prop(0, &none, sizeof none), 0u);
    env->ta().queue_callback({8, words({1}), 4});
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(get32(env->ta().callback_replies()[1].output.data()), 1u);  // no instance
    ree_io_device_close(io);
    platform::devio_reset();
}

TEST_F(Dispatcher, ARequestLargerThanTheBufferIsFetchedWhole) {
    Bytes big = words({600});
    // The length word and 600 bytes make 604, more than the 256-byte reply buffer that run passes.
    big.resize(604, 0x11);
    env->ta().queue_callback({1, big, 700});
    EXPECT_EQ(run(), 0u);
    auto r = env->ta().callback_replies();
    ASSERT_EQ(r.size(), 1u);
    // The echo answers with a word, the length and all 600 bytes: 608. Each 0x11 comes back as
    // 0xEE.
    EXPECT_EQ(r[0].out_len, 608u);
    EXPECT_EQ(r[0].output[8], 0xEE);
    bool fetched = false;
    for (const auto& m : env->ta().received()) fetched |= m.cid == 0x5001;
    EXPECT_TRUE(fetched);
}

TEST_F(Dispatcher, AFirstEntryOtherThanTag1EndsWith1) {
    Bytes m = zor_test::callback_message(1, {1, words({0}), 8});
    // The entries begin after a 16-byte header, so this turns the first entry's tag from 1 into 2.
    m[16] = 2;
    env->ta().queue_raw_callback(m);
    EXPECT_EQ(run(), 1u);
}

TEST_F(Dispatcher, OversizedCallbackClaimsEndWith1) {
    Bytes m = zor_test::callback_message(1, {1, words({0}), 8});
    // These four bytes make the count 0xFFFFFFFF although the message holds a single request.
    m[4] = 0xFF;  // entry count
    m[5] = 0xFF;
    m[6] = 0xFF;
    m[7] = 0xFF;
    env->ta().queue_raw_callback(m);
    EXPECT_EQ(run(), 1u);
    // Here the count is right and the output capacity is the excessive claim; it must fail before
    // anything of that size is set up.
    Bytes cap = zor_test::callback_message(1, {1, words({0}), 0x7FFFFFFF});
    env->ta().queue_raw_callback(cap);
    EXPECT_EQ(run(), 1u);
}

// An application that answers every callback reply with another request:
// the command ends with 1 after the bound, every request answered in turn.
TEST_F(Dispatcher, EndlessCallbackRequestsEndWith1) {
    uint32_t asked = 0;
    const uint32_t give_up = 4 * ZOR_MAX_CALLBACK_ROUNDS;  // so that a missing bound still ends
    env->ta().set_command_hook([&](uint32_t cmd, uint32_t) {
        // Both the first command and each callback reply, sent as 0x5000, bring on another
        // request.
        if ((cmd == 0xFFF || cmd == 0x5000) && asked < give_up) {
            ++asked;
            env->ta().queue_callback({3, {}, 16});
        }
    });
    EXPECT_EQ(run(), 1u);
    // The hook refers to local variables of this test, so it is taken out before they go.
    env->ta().set_command_hook(nullptr);
    const auto replies = env->ta().callback_replies();
    EXPECT_EQ(replies.size(), ZOR_MAX_CALLBACK_ROUNDS);
    // The command raises the first request and each reply raises one more, so there is one request
    // beyond the last reply.
    EXPECT_EQ(asked, ZOR_MAX_CALLBACK_ROUNDS + 1);
    for (const auto& r : replies) ASSERT_EQ(r.status, 0u);
}

TEST_F(Dispatcher, DatastoreHandleIsReplacedByItsPointer) {
    ree_callback_datastore_t* ds = ree_callback_datastore_create();
    // The helper stores the address without taking ownership; the test destroys the store itself
    // at the end.
    uint32_t id = helper->fntbl->register_handle(helper.get(), ds, 0);
    ASSERT_EQ(id, 8u);
    Bytes req = words({id, 0, 0, 0});
    const char root[] = "PATH:/data/fp/";
    // sizeof counts the terminating zero, so the string arrives complete.
    req.insert(req.end(), root, root + sizeof root);
    env->ta().queue_callback({0x20001, req, 8});
    EXPECT_EQ(run(), 0u);
    auto r = env->ta().callback_replies();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 0u);
    EXPECT_EQ(get32(r[0].output.data()), 0u);
    // The handler strips "PATH:". That it wrote to ds shows that the id 8 in the request was
    // exchanged for the real pointer.
    EXPECT_STREQ(ds->sz_root, "/data/fp/");
    ree_callback_datastore_destory(ds);
}

TEST_F(Dispatcher, AStaleHandleIdIsRefusedAfterItsSlotIsReused) {
    ree_callback_datastore_t* ds = ree_callback_datastore_create();
    int other = 0;
    ASSERT_EQ(helper->fntbl->register_handle(helper.get(), &other, 0), 8u);
    helper->fntbl->unregister_handle(helper.get(), 8, 0);
    ASSERT_EQ(helper->fntbl->register_handle(helper.get(), ds, 0), 16u);  // slot 0 again
    struct Case {
        uint32_t id, status;
    };
    // All three ids fall on slot 0: 8 is the released one, 24 has not been given out yet and 16 is
    // current. Comparing only the slot would accept them all.
    const Case cases[] = {{8, 18}, {24, 18}, {16, 0}};
    for (const auto& c : cases) env->ta().queue_callback({0x20002, words({c.id, 0}), 8});
    EXPECT_EQ(run(), 0u);
    auto r = env->ta().callback_replies();
    ASSERT_EQ(r.size(), 3u);
    for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].status, cases[i].status) << cases[i].id;
    ree_callback_datastore_destory(ds);
}

// ---- parameter lists and pending replies

TEST_F(Dispatcher, ParameterListsGolden) {
    const uint8_t value[5] = {1, 2, 3, 4, 5};
    // The first parameter points to its value; the second has no pointer and carries its 4 bytes
    // inline.
    zor_param_t params[2] = {{0x21040105, 5, value, {}}, {0x20050103, 4, nullptr, {9, 0, 0, 0}}};
    uint8_t result[352] = {};
    env->ta().script_reply(0x11, 0, {});
    EXPECT_EQ(helper->fntbl->send_message(helper.get(), 0x11, 0x77, params, 2, result), 0u);
    // Event, entry count and byte count come first. The bytes include the entry headers: 8 + 5 for
    // the first and 8 + 4 for the second, 25 in all.
    Bytes with_event = words({0x77, 2, 25, 0x21040105, 5});
    with_event.insert(with_event.end(), value, value + 5);
    Bytes tail = words({0x20050103, 4, 9});
    with_event.insert(with_event.end(), tail.begin(), tail.end());
    EXPECT_EQ(env->ta().received().back().payload, with_event);

    env->ta().script_reply(0x3003, 0, {});
    EXPECT_EQ(helper->fntbl->send_message(helper.get(), 0x3003, 0, params, 2, nullptr), 0u);
    // Without an event the payload is the same list minus its first word.
    Bytes plain(with_event.begin() + 4, with_event.end());
    EXPECT_EQ(env->ta().received().back().payload, plain);
    // Half given: an event without a result record.
    EXPECT_EQ(helper->fntbl->send_message(helper.get(), 0x3003, 5, params, 2, nullptr), 3u);
}

TEST_F(Dispatcher, KeyBytesDoNotStayInIdleBuffers) {
    uint8_t key[32];
    for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(0xC0 + i);
    struct Case {
        uint32_t cmd, event;
        bool result;
    };
    // One command without event and result, one with both, so both forms of send_message are
    // covered.
    const Case cases[] = {{0x6000, 0, false}, {0x11, 1, true}};
    for (const auto& c : cases) {
        zor_param_t param{0x21040105, sizeof key, key, {}};
        uint8_t result[352] = {};
        helper->fntbl->send_message(helper.get(), c.cmd, c.event, &param, 1, c.result ? result : nullptr);
        // The next reservation gets the same idle buffer back.
        uint8_t* data = helper->fntbl->izor_reserve_cmd_buffer(helper.get(), 64, 0);
        ASSERT_NE(data, nullptr);
        // Looks at the 64 reserved bytes, which would hold the 32-byte key and the list headers if
        // the buffer had not been wiped.
        EXPECT_EQ(std::search(data, data + 64, key, key + sizeof key), data + 64) << c.cmd;
        // Commits an empty command, takes its response and releases it. This returns the buffer to
        // the idle state that the next round depends on.
        helper->fntbl->izor_release_resp_buffer(helper.get(),
                                                helper->fntbl->izor_get_resp_buffer(
                                                    helper.get(), helper->fntbl->izor_commit_cmd_buffer(helper.get(), data, 0),
                                                    nullptr));
    }
}

// Builds a reply the way the application lays it out: a 16-byte header, then for each entry a tag,
// a size and the value.
Bytes reply_list(const std::vector<std::pair<uint32_t, Bytes>>& entries) {
    Bytes body;
    uint32_t values = 0;
    for (const auto& [tag, value] : entries) {
        values += static_cast<uint32_t>(value.size());
        put32(body, tag);
        put32(body, static_cast<uint32_t>(value.size()));
        body.insert(body.end(), value.begin(), value.end());
    }
    // Unlike the byte count of a request list, this total covers the values only, without the 8
    // bytes of tag and size per entry.
    Bytes m = words({0, static_cast<uint32_t>(entries.size()), values, 0});
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

void put32_at(Bytes& b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }

// The entries of a reply list, without its header.
Bytes entries_of(const Bytes& list) { return Bytes(list.begin() + 16, list.end()); }

TEST_F(Dispatcher, PendingRepliesPageOutThrough5001) {
    Bytes first(40, 0x5A);
    std::vector<std::pair<uint32_t, Bytes>> entries = {{0x1, first}};
    for (int i = 0; i < 6; ++i) entries.push_back({0x54415441u + i, Bytes(100, static_cast<uint8_t>(i))});
    env->ta().script_reply(0x21, 0, reply_list(entries));  // 16 + 48 + 6 * 108 bytes: more than 376
    uint8_t result[352] = {};
    EXPECT_EQ(helper->fntbl->send_message(helper.get(), 0x21, 1, nullptr, 0, result), 0u);
    // The first entry goes to the result record, yet it also stays in the pending list, which is
    // why 7 entries are counted below.
    EXPECT_EQ(memcmp(result, first.data(), first.size()), 0);
    uint32_t length = 0, count = 0;
    const uint8_t* pending = helper->fntbl->refer_pending_response(helper.get(), &length, &count);
    ASSERT_NE(pending, nullptr);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(length, 48u + 6 * 108);
    // Pages of at most 256 bytes: two entries of 108 fit after the header.
    std::vector<uint32_t> tags;
    zor_ec ec = 14;
    // 14 means that more pages follow. The limit of ten rounds keeps a paging fault from hanging
    // the test; four pages are enough here, with 2, 2, 2 and 1 entries.
    for (int round = 0; ec == 14 && round < 10; ++round) {
        uint8_t page[256] = {};
        uint32_t len = 0;
        ec = helper->fntbl->dispatcher(helper.get(), 0x5001, nullptr, 0, page, sizeof page, &len, 0);
        uint32_t here = get32(page + 4);
        uint32_t pos = 16;
        for (uint32_t i = 0; i < here; ++i) {
            tags.push_back(get32(page + pos));
            // An entry is 8 bytes of tag and size plus its value, so this steps to the next tag.
            pos += 8 + get32(page + pos + 4);
        }
        // The walk has to end exactly at the reported length, so no entry is cut at the end of a
        // page.
        EXPECT_EQ(pos, len);
    }
    EXPECT_EQ(ec, 0u);
    ASSERT_EQ(tags.size(), 7u);
    EXPECT_EQ(tags[0], 1u);
    EXPECT_EQ(tags[6], 0x54415446u);
    // Delivering the last page clears the pending reply.
    EXPECT_EQ(helper->fntbl->refer_pending_response(helper.get(), &length, &count), nullptr);
}

TEST_F(Dispatcher, PendingEntriesReachingPastTheReplyAreDropped) {
    struct Case {
        uint32_t last_size_claimed;
        uint32_t want_count, want_length;
    };
    // The last entry carries 10 bytes; its size word says otherwise.
    const Case cases[] = {{10, 3, 48 + 308 + 18}, {11, 2, 48 + 308}, {1000, 2, 48 + 308}, {0xFFFFFFF8u, 2, 48 + 308}};
    for (const auto& c : cases) {
        Bytes m = reply_list({{1, Bytes(40, 7)}, {2, Bytes(300, 8)}, {3, Bytes(10, 9)}});
        ASSERT_EQ(m.size(), 390u);
        // Skips the header and the first two entries, 48 and 308 bytes, then the third tag, and
        // overwrites the size word behind it.
        memcpy(m.data() + 16 + 48 + 308 + 4, &c.last_size_claimed, 4);
        env->ta().script_reply(0x21, 0, m);  // more than 376: paged
        uint8_t result[352] = {};
        EXPECT_EQ(helper->fntbl->send_message(helper.get(), 0x21, 1, nullptr, 0, result), 0u);
        uint32_t length = 0, count = 0;
        const uint8_t* pending = helper->fntbl->refer_pending_response(helper.get(), &length, &count);
        ASSERT_NE(pending, nullptr) << c.last_size_claimed;
        // A claim of 11 is one byte too many and drops the entry, leaving 2. With 0xFFFFFFF8 the
        // size plus 8 wraps to 0 in 32 bits, so a plain comparison of the end would let it pass.
        EXPECT_EQ(count, c.want_count) << c.last_size_claimed;
        EXPECT_EQ(length, c.want_length) << c.last_size_claimed;
    }
}

TEST_F(Dispatcher, AFirstEntryBeyondTheResultRecordFails) {
    env->ta().script_reply(0x51, 0, reply_list({{1, Bytes(400, 1)}}));
    uint8_t result[352] = {};
    // The value has 400 bytes and the record 352. The call fails instead of cutting the value.
    EXPECT_EQ(helper->fntbl->send_message(helper.get(), 0x51, 1, nullptr, 0, result), ZOR_BAD_REPLY);
}

// A source that answers every request with status 14 and a reply whose
// header asks for more than it ever gives: a readable result entry of no
// bytes, then a byte count of 4096. Each transfer reads the status, the
// length and the reply buffer.
size_t endless(void* user, uint8_t* out, size_t n) {
    static const uint32_t reply[] = {0, 1, 0x1000, 0, 1, 0};
    static const uint32_t status = 14, length = sizeof reply;
    // The caller's counter picks the part: reads 0, 3, 6 give the status, 1, 4, 7 the length and
    // 2, 5, 8 the reply.
    const uint32_t part = (*static_cast<uint32_t*>(user))++ % 3;
    const void* from = part == 0 ? &status : part == 1 ? &length : static_cast<const void*>(reply);
    // Status and length are 4 bytes each; copying more would read past them.
    const size_t k = std::min(n, part == 2 ? sizeof reply : size_t{4});
    memcpy(out, from, k);
    return k;
}

TEST_F(Dispatcher, EndlessPagingStops) {
    uint32_t reads = 0;
    env->control()->set_raw_source(endless, &reads);
    uint8_t result[352] = {};
    EXPECT_EQ(helper->fntbl->send_message(helper.get(), 0x41, 1, nullptr, 0, result), 1u);
    env->control()->set_raw_source(nullptr, nullptr);
    // Each transfer takes three reads, so the counter shows exactly how many transfers were made.
    EXPECT_EQ(reads, 3 * (1 + ZOR_MAX_FETCH_ROUNDS));  // the command, then the bounded fetches
}

// A non-zero key keeps only the reply entries with that tag; a partial reply
// is kept, filtered, for 0x5001.
TEST_F(Dispatcher, ReplyEntriesAreFilteredByTheKey) {
    const Bytes a(20, 0xA1), b(30, 0xB2), c(40, 0xC3), big1(100, 1), big2(100, 2), big3(100, 3);
    const Bytes three = reply_list({{5, a}, {7, b}, {9, c}});
    Bytes lying = three;  // the middle entry claims more than the reply holds
    // The first entry takes 8 + 20 = 28 bytes after the header, and the size follows the 4-byte
    // tag of the second.
    put32_at(lying, 16 + 28 + 4, 1000);
    Bytes wrapping = three;  // a size that wraps a 32-bit end
    // 0xFFFFFFF8 plus the 8 bytes of tag and size is 0 in 32 bits, which would seem to end inside
    // the reply.
    put32_at(wrapping, 16 + 28 + 4, 0xFFFFFFF8u);
    Bytes counting = three;  // the header counts more entries than it holds
    put32_at(counting, 4, 5);
    Bytes partial_wrapping = reply_list({{7, big1}, {9, big2}, {7, big3}});
    // The damaged entry has tag 9 and would be filtered out, but its size is still needed to find
    // the next one, so the whole reply is refused.
    put32_at(partial_wrapping, 16 + 108 + 4, 0xFFFFFFFCu);
    struct Case {
        const char* name;
        uint32_t key, script_status;
        Bytes script;
        uint32_t status;
        Bytes reply;    // what the caller's buffer holds afterwards
        Bytes pending;  // the entries 0x5001 then pages out
    };
    const Case cases[] = {
        {"key 0", 0, 0, three, 0, three, {}},
        {"keeps 1 of 3", 7, 0, three, 0, reply_list({{7, b}}), {}},
        {"matches none", 3, 0, three, 0, reply_list({}), {}},
        {"partial", 7, 0, reply_list({{7, big1}, {9, big2}, {7, big3}}), 14, {},
         entries_of(reply_list({{7, big1}, {7, big3}}))},
        {"partial, none kept", 3, 0, reply_list({{7, big1}, {9, big2}, {7, big3}}), 0, {}, {}},
        {"size past the reply", 7, 0, lying, 1, {}, {}},
        {"size wrapping", 7, 0, wrapping, 1, {}, {}},
        {"count past the entries", 7, 0, counting, 1, {}, {}},
        {"partial, size wrapping", 7, 0, partial_wrapping, 1, {}, {}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        env->ta().script_reply(0x3003, t.script_status, t.script);
        uint8_t reply[256] = {};
        uint32_t len = 0;
        EXPECT_EQ(helper->fntbl->dispatcher(helper.get(), 0x3003, nullptr, 0, reply, sizeof reply, &len, t.key),
                  t.status);
        // len is 0 for refused and partial replies, so this compares against an empty buffer
        // there.
        EXPECT_EQ(Bytes(reply, reply + len), t.reply);
        uint32_t length = 0, count = 0;
        const uint8_t* pending = helper->fntbl->refer_pending_response(helper.get(), &length, &count);
        // The three 100-byte entries make 340 bytes, more than the 256 given here, so the reply is
        // partial. Key 7 keeps two of them; with key 3 nothing remains and the status is 0 instead
        // of 14.
        EXPECT_EQ(pending ? Bytes(pending, pending + length) : Bytes(), t.pending);
        if (!pending) continue;
        uint8_t page[256] = {};
        // The two kept entries need 16 + 2 * 108 = 232 bytes and fit one page, so the first fetch
        // already ends with 0.
        EXPECT_EQ(helper->fntbl->dispatcher(helper.get(), 0x5001, nullptr, 0, page, sizeof page, &len, 0), 0u);
        ASSERT_GE(len, 16u);
        EXPECT_EQ(Bytes(page + 16, page + len), t.pending);
        // The page header must count the entries left after filtering, not those the application
        // sent.
        EXPECT_EQ(get32(page + 4), count);
    }
}

}  // namespace
