/*
 * Checks BinaryCacheIO against file images that the test encodes and decodes itself. A cache file
 * is a magic, a slot count N, N slots of 16 bytes and then the binaries, and make_file() and
 * slot_of() are the two sides of that layout. The fixture gives each test its own path and opens
 * caches on it. Only one cache instance may exist in a process, so a test closes one before it
 * opens the next. Many tests change the file behind the cache's back, by cutting it, by rewriting
 * it from another process or by reaching it through a link.
 */
#include "opencl/binary_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/opencl_test_support.h"

namespace {

using dnn::opencl::BinaryCacheIO;
using opencl_test::has_line;
using opencl_test::read_file;
using opencl_test::write_file;
using Bytes = std::vector<unsigned char>;

// The casts come before the shifts because a byte would otherwise be promoted to int, and 0x80 or
// more shifted by 24 does not fit there. There is no range check: b must hold four bytes from at
// on.
uint32_t le32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}
uint64_t le64(const Bytes& b, size_t at) { return le32(b, at) | uint64_t(le32(b, at + 4)) << 32; }
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// Low half first, so that le64() gives the same value back.
void put64(Bytes& b, uint64_t v) {
    put32(b, static_cast<uint32_t>(v));
    put32(b, static_cast<uint32_t>(v >> 32));
}

// One table entry, in the order of its fields on disk. The offset counts from the start of the
// file, not from the end of the table, so every offset has to change when the table grows. A slot
// of zeros is unused.
struct Slot {
    uint64_t tag;
    uint32_t size, offset;
    bool operator==(const Slot& o) const {
        return tag == o.tag && size == o.size && offset == o.offset;
    }
};
// Lets a failed EXPECT_EQ print the fields of a slot instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const Slot& s) {
    return os << "{" << s.tag << ", " << s.size << ", " << s.offset << "}";
}

// Slot 0 starts at byte 8, slot 1 at 24, slot 2 at 40. The file must be long enough for the slot
// asked for.
Slot slot_of(const Bytes& file, uint32_t i) {
    size_t at = 8 + 16 * size_t(i);
    return {le64(file, at), le32(file, at + 8), le32(file, at + 12)};
}

// A cache file written by hand: magic, N, the given slots (then zero slots),
// then the binaries.
Bytes make_file(uint32_t n, const std::vector<Slot>& slots, const Bytes& binaries,
                uint32_t magic = dnn::opencl::kBinaryCacheMagic) {
    // The binaries start at 8 + 16 * n, which is 72 for 4 slots, 136 for 8 and 1032 for 64. The
    // offsets in the slots are written as given, so a caller has to work them out from n, or get
    // them wrong on purpose.
    Bytes b;
    put32(b, magic);
    put32(b, n);
    for (uint32_t i = 0; i < n; ++i) {
        Slot s = i < slots.size() ? slots[i] : Slot{0, 0, 0};
        put64(b, s.tag);
        put32(b, s.size);
        put32(b, s.offset);
    }
    b.insert(b.end(), binaries.begin(), binaries.end());
    return b;
}

// Counts up from first and wraps after 255: binary(3, 100) is 100, 101, 102. Different starts make
// binaries of equal size distinguishable.
Bytes binary(size_t size, unsigned char first) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(first + i);
    return b;
}

class BinaryCacheFile : public ::testing::Test {
protected:
    std::string path() const { return m_dir.file("cache.bin"); }
    // The capacity is the slot count of a newly made file; a valid existing file keeps its own
    // count. Mind the two resets in the tests: cache.reset() closes the instance, cache->reset()
    // empties the file.
    std::unique_ptr<BinaryCacheIO> open(uint32_t capacity = 64) {
        return std::make_unique<BinaryCacheIO>(path(), capacity);
    }
    void insert(BinaryCacheIO& cache, const Bytes& data, uint64_t tag) {
        cache.insert(data.data(), data.size(), tag);
    }

    opencl_test::TempDir m_dir;
};

TEST_F(BinaryCacheFile, NewFileHoldsTheHeaderAndSixtyFourEmptySlots) {
    std::unique_ptr<BinaryCacheIO> cache;
    auto log = opencl_test::engine_log_of([&] { cache = open(); });
    EXPECT_TRUE(has_line(log, "[dnn] opencl cache not exists, init opencl cache " + path()));
    EXPECT_TRUE(has_line(log, "[dnn] create binary cache: 0"));
    EXPECT_EQ(make_file(64, {}, {}), read_file(path()));
    EXPECT_EQ(1032u, read_file(path()).size());
    EXPECT_EQ(0, cache->used_cnt());
    EXPECT_EQ(64u, cache->tag_cnt());
}

// The binary goes directly behind the table, at 8 + 64 * 16 = 1032, and the file ends at 1132. The
// neighbouring slot must stay zero, since an unused slot marks the end of the used ones.
TEST_F(BinaryCacheFile, FirstInsertTakesSlotZeroBehindTheTable) {
    auto cache = open();
    const uint64_t tag = 0x1122334455667788ull;
    const Bytes data = binary(100, 3);
    insert(*cache, data, tag);
    Bytes file = read_file(path());
    ASSERT_EQ(1132u, file.size());
    EXPECT_EQ((Slot{tag, 100, 1032}), slot_of(file, 0));
    EXPECT_EQ((Slot{0, 0, 0}), slot_of(file, 1));
    EXPECT_EQ(data, Bytes(file.begin() + 1032, file.end()));
    EXPECT_TRUE(cache->has(tag));
    EXPECT_FALSE(cache->has(tag + 1));
    EXPECT_EQ(data, cache->read(tag));
    EXPECT_EQ(1, cache->used_cnt());
}

// The 65th insert finds no free slot and the table grows by half, from 64 to 96 slots. That adds
// 32 * 16 = 512 bytes in front of the binaries, so the first offset goes from 1032 to 1544 and
// each other one moves by the same distance.
TEST_F(BinaryCacheFile, FullTableGrowsAndMovesEveryBinary) {
    auto cache = open();
    Bytes all;
    // Sizes run from 10 to 73 bytes, so a binary moved by the wrong distance or read with a
    // neighbour's size cannot match.
    for (uint32_t i = 0; i < 64; ++i) {
        Bytes data = binary(10 + i, static_cast<unsigned char>(i));
        insert(*cache, data, 1000 + i);
        all.insert(all.end(), data.begin(), data.end());
    }
    Bytes before = read_file(path());
    auto log = opencl_test::engine_log_of([&] { insert(*cache, binary(7, 200), 2000); });
    EXPECT_TRUE(has_line(log, "[dnn] tags in opencl cache file exceed the max, expand tag cnt"));
    EXPECT_TRUE(has_line(log, "[dnn] expand tag success, current tag cnt: 96"));
    EXPECT_EQ(96u, cache->tag_cnt());

    Bytes file = read_file(path());
    EXPECT_EQ(96u, le32(file, 4));
    for (uint32_t i = 0; i < 64; ++i) {
        Slot old = slot_of(before, i);
        EXPECT_EQ((Slot{old.tag, old.size, old.offset + 512}), slot_of(file, i)) << i;
    }
    EXPECT_EQ(1544u, slot_of(file, 0).offset);
    EXPECT_EQ(all, Bytes(file.begin() + 1544, file.begin() + 1544 + all.size()));
    EXPECT_EQ((Slot{2000, 7, static_cast<uint32_t>(1544 + all.size())}), slot_of(file, 64));
    EXPECT_EQ((Slot{0, 0, 0}), slot_of(file, 65));

    // The index follows the move, and a new reader sees the same.
    for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(binary(10 + i, static_cast<unsigned char>(i)), cache->read(1000 + i));
    // The old instance has to go first: assigning open() directly would construct the second while
    // the first is still alive, which the one-instance check refuses.
    cache.reset();
    cache = open();
    EXPECT_EQ(96u, cache->tag_cnt());
    EXPECT_EQ(65, cache->used_cnt());
    EXPECT_EQ(binary(7, 200), cache->read(2000));
    EXPECT_EQ(binary(73, 63), cache->read(1063));

    // 96 -> 144.
    for (uint32_t i = 65; i < 97; ++i) insert(*cache, binary(3, 1), 3000 + i);
    // 65 slots were in use and 32 more inserts make 97, one more than the table holds, so it grows
    // by half again.
    EXPECT_EQ(144u, cache->tag_cnt());
    EXPECT_EQ(binary(7, 200), cache->read(2000));
}

TEST_F(BinaryCacheFile, ExistingFileIsReadAndTheFirstSlotOfATagWins) {
    // Slot 1 repeats slot 0's tag; slot 3 lies after the first unused slot.
    Bytes bins = binary(12, 0);
    // Eight slots put the end of the table at 8 + 8 * 16 = 136, where the twelve bytes of binaries
    // begin.
    write_file(path(), make_file(8, {{5, 4, 136}, {5, 4, 140}, {0, 0, 0}, {9, 4, 144}}, bins));
    std::unique_ptr<BinaryCacheIO> cache;
    auto log = opencl_test::engine_log_of([&] { cache = open(); });
    EXPECT_TRUE(has_line(log, "[dnn] opencl cache " + path() + " exists, read from binary file."));
    EXPECT_TRUE(has_line(log, "[dnn] opencl cache read 8 tag"));
    EXPECT_EQ(8u, cache->tag_cnt());
    // Both slots of tag 5 count as used although only the first can be read; counting stops at the
    // unused slot 2.
    EXPECT_EQ(2, cache->used_cnt());
    EXPECT_EQ(Bytes(bins.begin(), bins.begin() + 4), cache->read(5));
    EXPECT_FALSE(cache->has(9));
    // The next insert takes slot 2; slot 3, behind the unused one, must not
    // come back into use with it.
    insert(*cache, binary(2, 50), 11);
    // New binaries are appended at the end of the file, here 136 + 12 = 148, even though the slot
    // taken lies in the middle of the table.
    EXPECT_EQ((Slot{11, 2, 148}), slot_of(read_file(path()), 2));
    cache.reset();
    cache = open();
    EXPECT_EQ(3, cache->used_cnt());
    EXPECT_FALSE(cache->has(9));
}

// Whatever slot count the bad file claims, the result must equal a new file of 64 slots, byte for
// byte.
TEST_F(BinaryCacheFile, BadOrMalformedFilesAreReplacedByAnEmptyOne) {
    Bytes short_table = make_file(64, {}, {});
    short_table.pop_back();
    // The "huge table" row is patched below through its index 7, so a row added above it shifts
    // that patch. In the rows with four slots the table ends at 72. The wrapping slot shows why
    // the end needs more than 32 bits: 0xFFFFFFFF + 73 wraps to 72, which would look like an end
    // inside the file.
    struct Case {
        const char* what;
        Bytes file;
        bool warned;
    } cases[] = {
            {"another magic", make_file(4, {{1, 4, 72}}, binary(4, 0), 0xE0CC984C), true},
            {"no magic", {0x4D, 0x98}, true},
            {"empty", {}, true},
            {"no slot count", {0x4D, 0x98, 0xCC, 0xE0, 0x40}, false},
            {"one slot", make_file(1, {{1, 4, 24}}, binary(4, 0)), true},
            {"no slot", make_file(0, {}, {}), true},
            {"table longer than the file", short_table, true},
            {"huge table", make_file(2, {{1, 4, 40}}, binary(4, 0)), true},
            // Binaries: 8 bytes at 72.
            {"a slot ending past the file", make_file(4, {{1, 8, 72}, {2, 9, 72}}, binary(8, 0)),
             true},
            {"a slot starting in the table", make_file(4, {{1, 8, 72}, {3, 4, 8}}, binary(8, 0)),
             true},
            {"a slot wrapping 32 bits", make_file(4, {{4, 0xFFFFFFFF, 73}}, binary(8, 0)), true},
    };
    // A slot count of 2^31 on a short file.
    cases[7].file[7] = 0x80;
    for (const Case& c : cases) {
        write_file(path(), c.file);
        // Declared inside the loop, so the instance is closed before the next case writes its file
        // and opens another.
        std::unique_ptr<BinaryCacheIO> cache;
        auto log = opencl_test::engine_log_of([&] { cache = open(); });
        EXPECT_EQ(c.warned, has_line(log, "[dnn] opencl cache version updated, rebuild binary"))
                << c.what;
        EXPECT_EQ(make_file(64, {}, {}), read_file(path())) << c.what;
        EXPECT_EQ(64u, cache->tag_cnt()) << c.what;
        EXPECT_EQ(0, cache->used_cnt()) << c.what;
        EXPECT_FALSE(cache->has(1)) << c.what;
    }
}

// The cut at 1100 leaves 68 of the 100 bytes. The open cache still has the tag indexed, and read()
// must return nothing rather than the part that remains.
TEST_F(BinaryCacheFile, ShortReadGivesNothing) {
    auto cache = open();
    insert(*cache, binary(100, 1), 42);
    ASSERT_EQ(0, truncate(path().c_str(), 1100));
    EXPECT_TRUE(cache->read(42).empty());
}

// A file cut inside its binaries: slots that point past its end must not
// stay counted, or binaries appended later bring them back inside the file
// and the next reader takes a cut binary for their tags.
TEST_F(BinaryCacheFile, FileCutInsideItsBinariesNeverGivesACutBinary) {
    const std::vector<Bytes> stored = {binary(100, 1), binary(200, 2), binary(300, 3)};
    // Longer than everything stored before, so that once appended it covers the places where the
    // cut slots pointed: after a cut at 1082 the file ends at 2082, past the former end of 1632.
    const Bytes later = binary(1000, 9);
    {
        auto cache = open();
        for (size_t i = 0; i < stored.size(); ++i) insert(*cache, stored[i], 1 + i);
    }
    const Bytes whole = read_file(path());
    // Every tag gives its own bytes or nothing.
    auto check = [&](BinaryCacheIO& cache, const char* what) {
        // Tags 1 to 3 are the stored binaries and 4 is the one added after the cut. A missing tag
        // or an empty read is accepted; other bytes are not.
        for (uint64_t t = 1; t <= 4; ++t) {
            if (!cache.has(t)) continue;
            const Bytes got = cache.read(t);
            if (!got.empty()) {
                EXPECT_EQ(t == 4 ? later : stored[t - 1], got) << what << " tag " << t;
            }
        }
    };
    // The binaries span 1032 to 1132, 1132 to 1332 and 1332 to 1632, so the last cut, at 1482,
    // falls in the middle of the third.
    const struct {
        const char* what;
        size_t size;
    } cuts[] = {
            {"right after the table", 1032},
            {"inside the first binary", 1032 + 50},
            {"inside the last binary", 1032 + 300 + 150},
    };
    for (const auto& cut : cuts) {
        write_file(path(), Bytes(whole.begin(), whole.begin() + cut.size));
        {
            auto cache = open();
            check(*cache, cut.what);
            insert(*cache, later, 4);
            check(*cache, cut.what);
        }
        // A new reader takes its index from the file alone, so a stale slot left in the table
        // would show here even if the writer above ignored it.
        auto next = open();
        EXPECT_TRUE(next->has(4)) << cut.what;
        check(*next, cut.what);
    }
}

// One byte through a pipe, from one process to another.
class Signal {
public:
    // Has to be constructed before fork(), so that both processes inherit the same pipe.
    Signal() {
        if (pipe(m_fd) != 0) ADD_FAILURE() << "pipe failed";
    }
    ~Signal() {
        close(m_fd[0]);
        close(m_fd[1]);
    }
    void raise() {
        char c = 1;
        if (write(m_fd[1], &c, 1) != 1) ADD_FAILURE() << "write to the pipe failed";
    }
    // Blocks until the other side has raised the signal, which is what puts the steps of the two
    // processes in order.
    bool wait() {
        char c = 0;
        return read(m_fd[0], &c, 1) == 1;
    }

private:
    int m_fd[2] = {-1, -1};
};

// Another process indexes the file, this one rewrites it, then the other
// reads every tag: it gets bytes stored under that tag or nothing, never
// what its old offsets point at in the new file. A reader that opened the
// file before the rewrite keeps reading the whole old file.
TEST_F(BinaryCacheFile, RewriteByAnotherProcessNeverFeedsWrongBytes) {
    // The two versions of a tag differ in length and in content: tag 1 is 21 bytes from 1 in the
    // first and 31 bytes from 101 in the second. Bytes taken from a wrong offset match neither.
    auto first = [](uint64_t t) { return binary(20 + t, static_cast<unsigned char>(t)); };
    auto second = [](uint64_t t) { return binary(30 + t, static_cast<unsigned char>(100 + t)); };
    const struct {
        const char* what;
        std::function<void(BinaryCacheIO&)> rewrite;
    } cases[] = {
            {"the table grows", [&](BinaryCacheIO& c) { insert(c, binary(5, 0), 999); }},
            {"reset", [](BinaryCacheIO& c) { c.reset(); }},
            {"reset, then the same tags with other bytes",
             [&](BinaryCacheIO& c) {
                 c.reset();
                 // Going down from 64 puts tag 64 at offset 1032, where tag 1 used to be, so a
                 // reader trusting its old offsets would get another tag's bytes.
                 for (uint64_t t = 64; t >= 1; --t) insert(c, second(t), t);
             }},
    };
    for (const auto& c : cases) {
        {
            // Each case starts from a new file with all 64 slots taken; one more insert is then
            // enough to make the table grow.
            std::remove(path().c_str());
            auto cache = open();
            for (uint64_t t = 1; t <= 64; ++t) insert(*cache, first(t), t);
        }
        const Bytes before = read_file(path());
        Signal indexed, rewritten;
        // No cache is open in the parent at this point, so the child can construct its own without
        // meeting the one-instance check.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int wrong = 0;
            try {
                BinaryCacheIO reader(path(), 64);
                indexed.raise();
                rewritten.wait();
                for (uint64_t t = 1; t <= 64; ++t) {
                    const Bytes got = reader.read(t);
                    // At most 64, so the count fits into an exit status and cannot be confused
                    // with the 100 used for an exception.
                    wrong += !got.empty() && got != first(t) && got != second(t);
                }
            } catch (...) {
                _exit(100);
            }
            // Leaves without running destructors or exit handlers, so the child does not tear down
            // the fixture and test state it shares with the parent's copy.
            _exit(wrong);
        }
        // The rewrite must not start before the child has indexed the old file, or the child would
        // simply read the new one.
        ASSERT_TRUE(indexed.wait());
        // Opened before the rewrite. Reading the old bytes from it afterwards shows that the
        // rewrite replaced the file and did not overwrite it in place.
        std::ifstream held(path(), std::ios::binary);
        {
            auto writer = open();
            c.rewrite(*writer);
        }
        rewritten.raise();
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(0, WEXITSTATUS(status)) << c.what << ": tags read wrong";
        EXPECT_EQ(before, Bytes(std::istreambuf_iterator<char>(held),
                                std::istreambuf_iterator<char>()))
                << c.what;
    }
}

// Five inserts into four slots grow the table to six, and reset() keeps that size. The next binary
// then goes to 8 + 6 * 16 = 104.
TEST_F(BinaryCacheFile, ResetLeavesAnEmptyTableOfTheCurrentCapacity) {
    auto cache = open(4);
    for (uint64_t t = 1; t <= 5; ++t) insert(*cache, binary(3, 0), t);
    ASSERT_EQ(6u, cache->tag_cnt());
    cache->reset();
    EXPECT_EQ(make_file(6, {}, {}), read_file(path()));
    EXPECT_FALSE(cache->has(1));
    EXPECT_EQ(0, cache->used_cnt());
    insert(*cache, binary(3, 0), 9);
    EXPECT_EQ((Slot{9, 3, 104}), slot_of(read_file(path()), 0));
}

// A loaded file only extends what can be read. Its binaries are not copied, and the slot and use
// counts still describe the own file alone.
TEST_F(BinaryCacheFile, LoadAddsAnotherFilesTagsAndLeavesTheOwnFileAlone) {
    auto cache = open();
    insert(*cache, binary(5, 0), 1);
    const Bytes own = read_file(path());
    const std::string other = m_dir.file("other.bin");
    // 96 slots end at 1544. Tag 1 is also in the own file with other bytes, which shows which of
    // the two is preferred.
    write_file(other, make_file(96, {{2, 3, 1544}, {1, 3, 1547}}, binary(6, 100)));

    cache->load(other);
    EXPECT_EQ(own, read_file(path()));
    EXPECT_EQ(64u, cache->tag_cnt());
    EXPECT_EQ(1, cache->used_cnt());
    EXPECT_EQ(binary(3, 100), cache->read(2));
    EXPECT_EQ(binary(5, 0), cache->read(1));  // the own slot was first

    // An insert still lands in the own file's next slot.
    insert(*cache, binary(4, 7), 3);
    Bytes file = read_file(path());
    // The own file held 5 bytes behind its table, so the new binary starts at 1032 + 5 = 1037 and
    // ends at 1041. The loaded file has no influence on either number.
    EXPECT_EQ((Slot{3, 4, 1037}), slot_of(file, 1));
    EXPECT_EQ(1041u, file.size());
    EXPECT_EQ(binary(3, 100), cache->read(2));
}

// A bad file is replaced when it is opened as the own cache, but given to load() it must be left
// as it is.
TEST_F(BinaryCacheFile, LoadOfAMissingOrBadFileChangesNothing) {
    auto cache = open();
    insert(*cache, binary(5, 0), 1);
    const Bytes own = read_file(path());
    const std::string bad = m_dir.file("bad.bin");
    write_file(bad, make_file(4, {{2, 4, 72}}, binary(4, 0), 0x12345678));
    const std::string missing = m_dir.file("missing.bin");

    auto log = opencl_test::engine_log_of([&] {
        cache->load(missing);
        cache->load(bad);
    });
    EXPECT_TRUE(has_line(log, "[dnn] file " + missing + " not exists"));
    EXPECT_EQ(own, read_file(path()));
    EXPECT_EQ(Bytes(make_file(4, {{2, 4, 72}}, binary(4, 0), 0x12345678)), read_file(bad));
    EXPECT_EQ(1, cache->used_cnt());
    EXPECT_EQ(64u, cache->tag_cnt());
    EXPECT_FALSE(cache->has(2));
    EXPECT_TRUE(cache->has(1));
}

// The refused second construction must not disturb the count, which stays at 1 until the first
// instance is closed.
TEST_F(BinaryCacheFile, OneInstanceAtATime) {
    auto first = open();
    EXPECT_TRUE(opencl_test::is_check(opencl_test::error_of([&] { open(); }), "m_instance_cnt == 0",
                                      "only support a BinaryCacheIO instance. current instance: 1"));
    EXPECT_EQ(1u, BinaryCacheIO::instance_cnt());
    first.reset();
    EXPECT_EQ(0u, BinaryCacheIO::instance_cnt());
    EXPECT_NE(nullptr, open());
}

// The directories in the path do not exist, so the open fails inside the constructor. A
// constructor that throws gets no destructor call, so a count raised before the failure would stay
// and block every later cache.
TEST_F(BinaryCacheFile, FailedConstructionLeavesNoInstanceBehind) {
    const std::string bad = m_dir.file("no/such/dir/cache.bin");
    EXPECT_TRUE(opencl_test::is_check(
            opencl_test::error_of([&] { BinaryCacheIO cache(bad, 64); }), "fp",
            "open opencl cache file failed: " + bad + " No such file or directory"));
    EXPECT_EQ(0u, BinaryCacheIO::instance_cnt());
    EXPECT_NE(nullptr, open());
}

// A stored size of 0 could not be told from an unused slot, so nothing is written at all.
TEST_F(BinaryCacheFile, EmptyBinaryIsNotStored) {
    auto cache = open();
    cache->insert(nullptr, 0, 5);
    EXPECT_FALSE(cache->has(5));
    EXPECT_EQ(make_file(64, {}, {}), read_file(path()));
}

// Offsets are 32-bit: an insert that would end past 4 GiB is skipped. The
// file is sparse, so the test costs no disk.
TEST_F(BinaryCacheFile, InsertPastFourGiBIsSkipped) {
    // Creates a valid empty file and closes it at once, so that it can be stretched before the
    // real open.
    open().reset();
    // 256 bytes below 4 GiB. The first insert, 0x200 bytes, would end at 0x100000100 and is
    // skipped; the second, 0xF0 bytes, ends at 0xFFFFFFF0 and fits.
    const off_t size = 0xFFFFFF00;
    if (truncate(path().c_str(), size) != 0) GTEST_SKIP() << "no sparse file here";
    auto cache = open();
    Bytes data = binary(0x200, 0);
    auto log = opencl_test::engine_log_of([&] { insert(*cache, data, 77); });
    EXPECT_TRUE(has_line(log, "[dnn] opencl cache file would pass 4 GiB, binary of tag 77 (512 "
                              "bytes) not stored"));
    EXPECT_FALSE(cache->has(77));
    EXPECT_EQ(0, cache->used_cnt());
    insert(*cache, binary(0xF0, 0), 78);
    EXPECT_TRUE(cache->has(78));
    // Only the 8-byte header and the first slot are read, because loading the whole file would
    // take nearly 4 GiB of memory.
    Bytes head(24);
    std::FILE* f = std::fopen(path().c_str(), "rb");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(1u, std::fread(head.data(), head.size(), 1, f));
    std::fclose(f);
    EXPECT_EQ((Slot{78, 0xF0, 0xFFFFFF00}), slot_of(head, 0));
}

// A cache path that is a symbolic link stays one: the file it points at is
// rewritten, and a cache opened on that file finds what was stored.
TEST_F(BinaryCacheFile, CachePathThatIsALinkKeepsTheLink) {
    const std::string target = m_dir.file("target.bin");
    { BinaryCacheIO made(target, 64); }
    ASSERT_EQ(0, symlink(target.c_str(), path().c_str()));
    {
        auto cache = open();
        insert(*cache, binary(100, 1), 42);
        // Covers both ways of writing through the link: reset() rewrites the file, the insert
        // after it appends to it.
        cache->reset();
        insert(*cache, binary(50, 2), 43);
    }
    struct stat st;
    // lstat() describes the link itself; stat() would follow it and could not tell whether the
    // link had been replaced by a plain file.
    ASSERT_EQ(0, lstat(path().c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    BinaryCacheIO cache(target, 64);
    EXPECT_FALSE(cache.has(42));
    EXPECT_EQ(binary(50, 2), cache.read(43));
    // the file and the link, no temporary beside either
    EXPECT_EQ(2, std::distance(std::filesystem::directory_iterator(m_dir.path()),
                               std::filesystem::directory_iterator()));
}

}  // namespace
