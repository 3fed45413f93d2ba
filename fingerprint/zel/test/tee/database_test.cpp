// Template database between the application and "user.db", and the key
// hand-over from the keymaster.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/kill_points.h"
#include "platform/kill_runner.h"
#include "platform/path_root.h"
#include "tee_fixture.h"
#include "zel_tee.h"

namespace {

using namespace zel_sim;
using platform::QseeCall;

// Piece size the tests expect of the client: a blob of n bytes takes n / kChunk requests, rounded
// up. The sizes, request counts and the log text checked below all follow from it, so they have to
// change together.
constexpr uint32_t kChunk = 1043312;

// The first two terms alone repeat every 256 bytes. The i >> 12 term adds one more for each
// 4096-byte block, so swapped or repeated blocks show up in a compare: with seed 3, byte 0 is 3
// and byte 4096 is 4. Two seeds give blobs of equal length that differ in each byte, which is how
// an old file is told from a new one.
Bytes pattern(size_t n, int seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + seed + (i >> 12));
    return b;
}

class Database : public TeeFixture {
protected:
    void SetUp() override {
        TeeFixture::SetUp();
        ASSERT_NE(open_tee(), nullptr);
        // m_dir itself is not created here. A test that writes user.db or its temp file by hand
        // has to make the folder first.
        m_dir = m_root + "/data/fp/0";
        m_file = m_dir + "/user.db";
        // The framework's store folder has its parent; the store makes the last level.
        ASSERT_EQ(system(("mkdir -p " + m_root + "/data/fp").c_str()), 0);
    }
    std::string m_dir, m_file;
};

class RoundTrip : public Database, public testing::WithParamInterface<size_t> {};

TEST_P(RoundTrip, StoreThenLoad) {
    const size_t n = GetParam();
    const Bytes blob = pattern(n, 3);
    m_ta->opaque_db = blob;
    std::vector<int32_t> answers;
    // Only records the result the application gives for each piece and leaves the reply as it is.
    // Command 16 carries a piece out to the file and 17 a piece back in.
    m_ta->reply_patch = [&](uint32_t g, uint32_t c, uint8_t*, size_t, int32_t& r) {
        if (g == 4 && (c == 16 || c == 17)) answers.push_back(r);
    };
    ASSERT_EQ(zel_tee_store_template_db(m_tee, m_file.c_str()), 0);
    EXPECT_EQ(read_file(m_file), blob);
    struct stat st;
    ASSERT_EQ(stat(m_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(m_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Rounds up: for n = kChunk + 1 this is 2086624 / 1043312 = 2, for n = kChunk it is 1, and for
    // 3 * kChunk + 5 it is 4.
    const size_t chunks = (n + kChunk - 1) / kChunk;
    EXPECT_EQ(size_t(m_ta->count_requests(4, 16)), chunks);
    // The result of a piece is the number of bytes still to come. With one byte more than a chunk,
    // the first answer is 1 and the second is 0.
    if (n == kChunk + 1) {
        EXPECT_EQ(answers, (std::vector<int32_t>{1, 0}));
    }

    answers.clear();
    // Emptied so that the compare after the load can only succeed with bytes the load itself
    // delivered.
    m_ta->last_loaded.clear();
    ASSERT_EQ(zel_tee_load_template_db(m_tee, m_file.c_str()), 0);
    EXPECT_EQ(m_ta->last_loaded, blob);
    EXPECT_EQ(size_t(m_ta->count_requests(4, 17)), chunks);
    EXPECT_EQ(answers.back(), 0);
    // Request counts run on over the whole test, so 2 means one close for the store and one for
    // the load. A transfer_dir of -1 then shows that no transfer is left open.
    EXPECT_EQ(m_ta->count_requests(4, 15), 2);
    EXPECT_EQ(m_ta->transfer_dir, -1);
}

// The smallest blob, exactly one full piece, one byte over it, and three full pieces with a short
// tail.
INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip, testing::Values(1, kChunk, kChunk + 1, 3 * size_t(kChunk) + 5));

TEST_F(Database, TemplatesSurviveTheFile) {
    const uint32_t a = m_ta->add_template(0), b = m_ta->add_template(0);
    uint64_t id = 0;
    ASSERT_EQ(zel_tee_get_template_db_id(m_tee, &id), 0);
    ASSERT_EQ(zel_tee_store_template_db(m_tee, m_file.c_str()), 0);
    // Empties the application first. Without this step the ids and the database id read below
    // could come from memory instead of the file.
    ASSERT_EQ(zel_tee_load_empty_db(m_tee), 0);
    ASSERT_EQ(zel_tee_load_template_db(m_tee, m_file.c_str()), 0);
    // count goes in as the capacity of ids and comes back as the number of ids written.
    uint32_t ids[5], count = 5;
    ASSERT_EQ(zel_tee_get_finger_ids(m_tee, &count, ids), 0);
    EXPECT_EQ(std::vector<uint32_t>(ids, ids + count), (std::vector<uint32_t>{a, b}));
    uint64_t again = 0;
    ASSERT_EQ(zel_tee_get_template_db_id(m_tee, &again), 0);
    EXPECT_EQ(again, id);
}

TEST_F(Database, MissingOrEmptyFileLoadsAnEmptyDatabase) {
    // A template is added before each load, so an empty list afterwards proves that the load
    // replaced the database and did not just skip the file.
    m_ta->add_template(0);
    EXPECT_EQ(zel_tee_load_template_db(m_tee, m_file.c_str()), 0);
    // Command 7 of group 11 loads an empty database. It is expected once for the missing file and
    // once more for the file of zero bytes, and command 14, which opens a transfer, is never sent.
    EXPECT_EQ(m_ta->count_requests(11, 7), 1);
    ASSERT_EQ(system(("mkdir -p " + m_dir).c_str()), 0);
    write_file(m_file, {});
    m_ta->add_template(0);
    EXPECT_EQ(zel_tee_load_template_db(m_tee, m_file.c_str()), 0);
    EXPECT_EQ(m_ta->count_requests(11, 7), 2);
    EXPECT_TRUE(m_ta->dbs[0].templates.empty());
    EXPECT_EQ(m_ta->count_requests(4, 14), 0);
}

TEST_F(Database, EmptyTaDatabaseAndLongPath) {
    m_ta->db_size_override = 0;
    EXPECT_EQ(zel_tee_store_template_db(m_tee, m_file.c_str()), -6);
    EXPECT_FALSE(file_exists(m_file));
    // Both directions have to refuse this path before a transfer is opened. The final count of 0
    // for command 14 covers these two calls and the empty database above.
    const std::string long_path(4096, 'p');
    LogLines logs;
    EXPECT_EQ(zel_tee_store_template_db(m_tee, long_path.c_str()), -10);
    EXPECT_TRUE(contains(logs.stop(), "zel_tee_store_template_db_host input path too long"));
    EXPECT_EQ(zel_tee_load_template_db(m_tee, long_path.c_str()), -10);
    EXPECT_EQ(m_ta->count_requests(4, 14), 0);
}

TEST_F(Database, WrongCountKeepsTheOldFileAndFailsTheLoad) {
    m_ta->opaque_db = pattern(kChunk * 2 + 10, 1);
    ASSERT_EQ(zel_tee_store_template_db(m_tee, m_file.c_str()), 0);
    const Bytes old = read_file(m_file);
    m_ta->opaque_db = pattern(kChunk * 2 + 10, 2);
    // The blob has 2086634 bytes, so after the first piece 1043322 are left. The application
    // claims 77 instead, and the client has to stop there rather than trust either number.
    m_ta->wrong_remaining = std::make_pair(0, 77);
    LogLines logs;
    EXPECT_EQ(zel_tee_store_template_db(m_tee, m_file.c_str()), -17);
    EXPECT_TRUE(contains(logs.stop(), "send_db_read_commands - REE and TEE out of sync (1043322 vs 77). Abort transfer "));
    EXPECT_EQ(read_file(m_file), old);
    // Three pieces from the good store and one from the aborted one. The aborted store still sends
    // its close, which makes two closes in all.
    EXPECT_EQ(m_ta->count_requests(4, 16), 3 + 1);
    EXPECT_EQ(m_ta->count_requests(4, 15), 2);

    m_ta->wrong_remaining = std::make_pair(1, 3);
    // A count that disagrees during a load fails the load but must not cost the user the file:
    // unlike damaged contents, it is no reason to remove it.
    EXPECT_EQ(zel_tee_load_template_db(m_tee, m_file.c_str()), -1);
    EXPECT_EQ(m_ta->count_requests(4, 15), 3);
    EXPECT_EQ(read_file(m_file), old);
}

TEST_F(Database, TaFailuresCloseTheTransfer) {
    m_ta->opaque_db = pattern(100, 1);
    // A scripted result is used up by one request, so each failure below hits one call and the
    // plain store further down succeeds again.
    m_ta->script(4, 16, {-22});
    EXPECT_EQ(zel_tee_store_template_db(m_tee, m_file.c_str()), -22);
    EXPECT_EQ(m_ta->count_requests(4, 15), 1);
    m_ta->script(4, 14, {-9});
    EXPECT_EQ(zel_tee_store_template_db(m_tee, m_file.c_str()), -9);
    EXPECT_EQ(m_ta->count_requests(4, 15), 1);  // never opened
    // Command 6 asks for the database size and comes before the open, so its failure adds no close
    // either.
    m_ta->script(4, 6, {-13});
    EXPECT_EQ(zel_tee_store_template_db(m_tee, m_file.c_str()), -13);
    ASSERT_EQ(zel_tee_store_template_db(m_tee, m_file.c_str()), 0);
    m_ta->script(4, 14, {-9});
    EXPECT_EQ(zel_tee_load_template_db(m_tee, m_file.c_str()), -9);
    // The total is made of one close for the failed piece, none for the failed open and the failed
    // size request, one for the good store and one for this load.
    EXPECT_EQ(m_ta->count_requests(4, 15), 3);  // the load closes after a failed open
}

TEST_F(Database, UnusableFileIsRemovedAndTheGroupStartsEmpty) {
    for (int damage = 0; damage < 2; ++damage) {
        m_ta->add_template(0);
        ASSERT_EQ(zel_tee_store_template_db(m_tee, m_file.c_str()), 0);
        Bytes bytes = read_file(m_file);
        // First a file cut short by 5 bytes, then one of full length with a single bit flipped in
        // the middle.
        if (damage == 0)
            bytes.resize(bytes.size() - 5);
        else
            bytes[bytes.size() / 2] ^= 0x40;
        write_file(m_file, bytes);
        for (uint32_t module : {0u, 9u}) {
            // The load in the first round removed the file, so the damaged bytes are written again
            // for the second round.
            if (module == 9) write_file(m_file, bytes);
            m_ta->encode_module = module;
            m_ta->add_template(0);
            LogLines logs;
            // Damage is not reported as an error: the call returns 0, the file is gone and the
            // group is empty. A caller can tell only from the log and the missing file. The
            // outcome has to be the same for both values of encode_module.
            EXPECT_EQ(zel_tee_load_template_db(m_tee, m_file.c_str()), 0);
            EXPECT_TRUE(contains(logs.stop(), "Remove fingerprint templates"));
            EXPECT_FALSE(file_exists(m_file));
            EXPECT_TRUE(m_ta->dbs[0].templates.empty());
            EXPECT_EQ(m_ta->transfer_dir, -1);
        }
        m_ta->encode_module = 0;
    }
}

TEST_F(Database, LeftoverTempFileIsReplaced) {
    ASSERT_EQ(system(("mkdir -p " + m_dir).c_str()), 0);
    // Stands for the remains of an earlier store that never reached its rename. The new store must
    // neither fail on it nor keep its ten bytes.
    write_file(m_file + ".tmp", Bytes(10, 'x'));
    ASSERT_EQ(symlink("/nonexistent", (m_dir + "/x").c_str()), 0);
    m_ta->opaque_db = pattern(50, 4);
    ASSERT_EQ(zel_tee_store_template_db(m_tee, m_file.c_str()), 0);
    EXPECT_EQ(read_file(m_file), pattern(50, 4));
    EXPECT_FALSE(file_exists(m_file + ".tmp"));
}

// ---- sudden death while the file is written

struct KillCase {
    const char* point;
    // Which arrival at the point ends the process. The piece point is used with 1 and 2 because
    // the blob is written in two pieces.
    int pass;
};

// Not built on TeeFixture: prepare, run and check each set up a World of their own and share
// nothing but the files under the same root.
class DatabaseKill : public testing::TestWithParam<KillCase> {};

struct World {
    SimApps apps;
    zel_tee_t* tee = nullptr;
    std::shared_ptr<platform::IrqLine> irq;
    World() {
        platform::devio_reset();
        platform::qsee_reset();
        try {
            // When the device already exists this throws and irq stays null, so code using a World
            // must not count on it.
            irq = platform::sysfs_add_fingerprint_device("fp0", "zel2120");
        } catch (const std::exception&) {
            // made by the earlier child under the same root
        }
        apps = install_sim_apps();
        apps.ta->template_size = 100000;  // three make a blob of two pieces
        tee = zel_tee_init();
    }
    ~World() {
        // The client is released while the simulated applications still exist. The resets come
        // last because they take away what the release talks to.
        zel_tee_release(tee);
        platform::qsee_reset();
        platform::devio_reset();
    }
};

const char kKillDb[] = "/data/fp/0/user.db";

TEST_P(DatabaseKill, FileIsOldOrNewAndLoads) {
    platform::KillScenario s;
    s.point = GetParam().point;
    s.pass = GetParam().pass;
    // Leaves a complete file with one template, the old state. The two exit codes tell a failed
    // mkdir (4) from a failed store (3).
    s.prepare = [] {
        if (system(("mkdir -p " + platform::rooted_path("/data/fp")).c_str()) != 0) _exit(4);
        World w;
        w.apps.ta->add_template(0);
        if (zel_tee_store_template_db(w.tee, platform::rooted_path(kKillDb).c_str()) != 0) _exit(3);
    };
    s.run = [] {
        World w;
        w.apps.ta->add_template(0);
        w.apps.ta->add_template(0);
        w.apps.ta->add_template(0);
        // The result is ignored because the process is meant to die inside this call.
        zel_tee_store_template_db(w.tee, platform::rooted_path(kKillDb).c_str());
    };
    s.check = []() -> std::string {
        World w;
        const std::string file = platform::rooted_path(kKillDb);
        Bytes bytes;
        {
            // The raw file is judged before the client loads it. A load answers a damaged file by
            // removing it and returning 0, so its result alone would hide the damage.
            FILE* f = fopen(file.c_str(), "rb");
            if (!f) return "user.db is gone";
            int c;
            while ((c = fgetc(f)) != EOF) bytes.push_back(uint8_t(c));
            fclose(f);
        }
        uint32_t g = 0;
        SimZelTa::Db db;
        if (!w.apps.ta->deserialize(bytes, &g, &db)) return "user.db is damaged";
        // One template is the old file and three are the new one. Any other number would be a
        // state that neither store produced.
        if (db.templates.size() != 1 && db.templates.size() != 3) return "unexpected template count";
        if (zel_tee_load_template_db(w.tee, file.c_str()) != 0) return "load failed";
        if (access(file.c_str(), F_OK) != 0) return "load removed the file";
        return "";
    };
    const platform::KillOutcome out = platform::run_kill_scenario(s);
    // Without this, a kill point that is no longer reached would pass unnoticed, since an
    // undisturbed store also leaves a good file.
    EXPECT_TRUE(out.killed) << out.first_child;
    EXPECT_EQ(out.check_failure, "");
}

INSTANTIATE_TEST_SUITE_P(Points, DatabaseKill,
                         testing::Values(KillCase{KP_ZEL_DB_TEMP_OPENED, 1}, KillCase{KP_ZEL_DB_TEMP_PIECE, 1},
                                         KillCase{KP_ZEL_DB_TEMP_PIECE, 2}, KillCase{KP_ZEL_DB_TEMP_SYNCED, 1},
                                         KillCase{KP_ZEL_DB_RENAMED, 1}));

// ---- key hand-over

class HwAuth : public Database {};

TEST_F(HwAuth, KeyReachesTheTaAndIsWipedEverywhere) {
    // Drops the calls made while the fixture opened the client, so that index 0 below is the first
    // call of the key hand-over.
    platform::qsee_clear_calls();
    LogLines logs;
    ASSERT_EQ(zel_tee_init_hw_auth(m_tee), 0);
    const auto lines = logs.stop();
    EXPECT_EQ(m_ta->hmac_key, m_km->key);
    const auto calls = platform::qsee_calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0].call, QseeCall::StartApp);
    EXPECT_EQ(calls[0].app, "keymaster64");
    EXPECT_EQ(calls[0].path, "/vendor/firmware_mnt/image");
    EXPECT_EQ(calls[0].size, 1024u);
    EXPECT_EQ(calls[1].call, QseeCall::SendCmd);
    EXPECT_EQ(calls[1].size, 64u);
    // Request and response share the one buffer of 1024 bytes: 64 + 960 = 1024.
    EXPECT_EQ(calls[1].response_len, 960u);
    EXPECT_EQ(calls[2].call, QseeCall::ShutdownApp);  // before the fingerprint exchange
    ASSERT_EQ(m_km->requests.size(), 1u);
    uint32_t w[2];
    memcpy(w, m_km->requests[0].data(), 8);
    EXPECT_EQ(w[0], 0x205u);
    EXPECT_EQ(w[1], 2u);
    // Nothing of the key is left in the keymaster's buffer or the shared one.
    EXPECT_EQ(m_km->left_buffer, std::vector<unsigned char>(1024, 0));
    ASSERT_GE(m_ta->key_fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(m_ta->key_fd, &st), 0);
    // Maps the same memory through the descriptor the application was given, so this sees what is
    // really left there after the exchange.
    auto* p = static_cast<uint8_t*>(mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, m_ta->key_fd, 0));
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(Bytes(p, p + st.st_size), Bytes(size_t(st.st_size), 0));
    munmap(p, size_t(st.st_size));
    // And nothing of it in the log, raw or in hex.
    std::string hex;
    for (uint8_t b : m_km->key) {
        char h[3];
        snprintf(h, sizeof h, "%02x", b);
        hex += h;
    }
    // The first 8 key bytes match the first 16 hex digits below. Searching for a prefix also finds
    // a log line that printed only part of the key.
    const std::string raw(m_km->key.begin(), m_km->key.begin() + 8);
    for (const auto& l : lines) {
        EXPECT_EQ(l.find(raw), std::string::npos) << l;
        EXPECT_EQ(l.find(hex.substr(0, 16)), std::string::npos) << l;
    }
}

TEST_F(HwAuth, Failures) {
    // Each injected failure is spent by one call, so the next attempt gets past the start and
    // fails at the command instead.
    platform::qsee_fail(QseeCall::StartApp, -3);
    EXPECT_EQ(zel_tee_init_hw_auth(m_tee), -3);
    platform::qsee_fail(QseeCall::SendCmd, -4);
    EXPECT_EQ(zel_tee_init_hw_auth(m_tee), -4);
    m_km->status = 5;
    LogLines logs;
    EXPECT_EQ(zel_tee_init_hw_auth(m_tee), -10);
    EXPECT_TRUE(contains(logs.stop(), "qsee_km_get_encapsulated_key KEYMASTER_GET_AUTH_TOKEN_KEY returned status=5"));
    m_km->status = 0;
    m_km->key_offset = 950;  // the key would run past the response
    EXPECT_EQ(zel_tee_init_hw_auth(m_tee), -10);
    // With the offset back at 16, the length alone is wrong. In 32 bits 16 + 0xFFFFFFF0 wraps to
    // 0, so a bounds check that simply adds the two would let it through.
    m_km->key_offset = 16;
    m_km->length_override = 0xFFFFFFF0u;
    EXPECT_EQ(zel_tee_init_hw_auth(m_tee), -10);
    EXPECT_TRUE(m_ta->hmac_key.empty());
    EXPECT_EQ(platform::qsee_open_handles(), 1);  // the fingerprint application only
    m_km->length_override.reset();
    // Here the keymaster's part succeeds and the fingerprint application refuses the key. Its
    // result has to reach the caller unchanged.
    m_ta->script(3, 5, {-6});
    EXPECT_EQ(zel_tee_init_hw_auth(m_tee), -6);
}

}  // namespace

namespace {

using namespace zel_sim;

TEST_F(Database, TransferCommandLayouts) {
    m_ta->opaque_db = Bytes(10, 1);
    ASSERT_EQ(zel_tee_store_template_db(m_tee, m_file.c_str()), 0);
    ASSERT_EQ(zel_tee_load_template_db(m_tee, m_file.c_str()), 0);
    // Copies the word out because a request is a plain byte vector with no alignment promise for a
    // uint32_t.
    auto word = [](const Request& r, size_t off) {
        uint32_t v;
        memcpy(&v, r.bytes.data() + off, 4);
        return v;
    };
    std::vector<std::vector<uint32_t>> seen;
    for (const Request& r : m_ta->requests) {
        if (r.group != 4) continue;
        if (r.command == 6) seen.push_back({6, word(r, 8)});
        if (r.command == 14) seen.push_back({14, word(r, 12), word(r, 16)});
        if (r.command == 16 || r.command == 17) seen.push_back({r.command, word(r, 8), r.buffer_len});
        if (r.command == 15) seen.push_back({15});
    }
    // The second word of command 14 is the direction, 0 for the store and 1 for the load, followed
    // by the total size. Only the store asks for the size with command 6, as the load takes it
    // from the file. A piece of 10 bytes still travels with a buffer_len of 4096.
    EXPECT_EQ(seen, (std::vector<std::vector<uint32_t>>{
                            {6, 0}, {14, 0, 10}, {16, 10, 4096}, {15}, {14, 1, 10}, {17, 10, 4096}, {15}}));
}

}  // namespace
