/*
 * Exercises the engine's small utilities in turn, from object pool and optional value to profile
 * cache, hashing and timing. Most tests build their own objects, but the live-instance counter,
 * the installed profile cache and the log level are shared by the whole process, so a test that
 * changes one has to leave it fit for the next. Raised errors are caught as text by error_of and
 * compared, while ownership is followed through weak pointers that must expire once the last
 * holder is gone.
 */
#include <gtest/gtest.h>

#include <platform/log_capture.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/error.h"
#include "engine/log.h"
#include "engine/utils/cache_blob_storage.h"
#include "engine/utils/graph_events.h"
#include "engine/utils/maybe.h"
#include "engine/utils/object_pool.h"
#include "engine/utils/profile_cache.h"
#include "engine/utils/spin_budget.h"
#include "engine/utils/timer.h"
#include "engine/utils/user_data_slots.h"
#include "engine/utils/xxhash.h"
#include "util/raise_checks.h"

namespace {

using engine::EngineError;
using engine::util_test::error_of;
using engine::util_test::is_assertion;

// ---------------------------------------------------------------- ObjectPool

TEST(ObjectPool, ChunkGrowth) {
    // One object size and the byte size of each successive chunk. Size 24 starts with 4 objects
    // (96 bytes) and doubles up to 1024 objects (24576 bytes). The next doubling would pass 32768
    // bytes, so it settles at 1365 objects, or 32760 bytes. Size 8 stops at 2048 objects, and size
    // 40000 gets 16 objects from its first chunk on.
    struct Case {
        size_t size;
        std::vector<size_t> chunk_bytes;
    };
    const Case cases[] = {
            {24,
             {96, 192, 384, 768, 1536, 3072, 6144, 12288, 24576, 32760, 32760}},
            // 32768 is not above the cap, so the second chunk holds 8 objects.
            {4096, {16384, 32768, 65536, 65536}},
            {8, {32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 16384}},
            {40000, {640000, 640000, 640000}},
    };
    for (const Case& cs : cases) {
        engine::ObjectPool pool;
        std::vector<size_t> seen;
        char* prev = nullptr;
        // Allocates without freeing, so every object comes from fresh chunk space and each filled
        // chunk forces the next one.
        while (seen.size() < cs.chunk_bytes.size()) {
            // Read before alloc, because that call may open a new chunk and change the capacity,
            // which describes the newest chunk and not the total.
            size_t used_before = pool.chunk_capacity();
            char* p = static_cast<char*>(pool.alloc(cs.size));
            // Inside a chunk objects are carved back to back, so a gap marks
            // a new chunk; a chunk never changes its size while in use.
            if (seen.empty() || p != prev + cs.size) {
                seen.push_back(pool.chunk_capacity());
            } else {
                ASSERT_EQ(used_before, pool.chunk_capacity()) << cs.size;
            }
            std::memset(p, 0xA5, cs.size);  // the whole object is usable
            prev = p;
        }
        EXPECT_EQ(cs.chunk_bytes, seen) << "size " << cs.size;
    }
}

// Freed objects are handed out last in, first out: after freeing a and then c, the next two
// allocations give c and then a.
TEST(ObjectPool, ReusesFreedObjectsNewestFirst) {
    engine::ObjectPool pool;
    void* a = pool.alloc(16);
    void* b = pool.alloc(16);
    void* c = pool.alloc(16);
    pool.free(a);
    pool.free(c);
    EXPECT_EQ(c, pool.alloc(16));
    EXPECT_EQ(a, pool.alloc(16));
    // With the free list empty again, this must be a new object, distinct from the three still in
    // use.
    void* d = pool.alloc(16);
    EXPECT_NE(a, d);
    EXPECT_NE(b, d);
    EXPECT_NE(c, d);

    // While freeing is disabled, a freed object is not offered for reuse, so the next allocation
    // differs from d.
    pool.set_free_disabled(true);
    pool.free(d);
    EXPECT_NE(d, pool.alloc(16));

    // Ends the life of every earlier object; none of the pointers above may be used after this.
    pool.clear();
    EXPECT_EQ(0u, pool.chunk_capacity());
    pool.set_free_disabled(false);
    void* e = pool.alloc(16);
    std::memset(e, 0, 16);
    // Growth starts over after clear: the first chunk again holds 4 objects of 16 bytes, which is
    // 64.
    EXPECT_EQ(32u * 2, pool.chunk_capacity());
}

// ---------------------------------------------------------------------- Maybe

// Counts live instances so that a leaked or doubly destroyed value shows.
struct Counted {
    static int live;
    std::string v;
    explicit Counted(std::string s) : v(std::move(s)) { ++live; }
    Counted(const Counted& o) : v(o.v) { ++live; }
    Counted(Counted&& o) : v(std::move(o.v)) { ++live; }
    // Assignment leaves the count alone, since it neither creates nor destroys an instance.
    Counted& operator=(const Counted&) = default;
    Counted& operator=(Counted&&) = default;
    ~Counted() { --live; }
};
// Shared by all tests that use Counted. Each must bring it back to 0, or the next one starts from
// a wrong count.
int Counted::live = 0;

// Covers assignment over a full or empty target from a full or empty source, where the value has
// to be constructed, assigned or destroyed accordingly.
TEST(Maybe, AssignmentCombinations) {
    struct Case {
        const char* dst;  // nullptr: empty
        const char* src;
        bool move;
    };
    const Case cases[] = {{"a", "b", false}, {"a", "b", true},          {"a", nullptr, false},
                          {"a", nullptr, true}, {nullptr, "b", false},  {nullptr, "b", true},
                          {nullptr, nullptr, false}};
    for (const Case& cs : cases) {
        {
            // The inner block destroys both objects before the live count is read, so the count
            // covers destruction as well as assignment.
            engine::Maybe<Counted> dst, src;
            if (cs.dst) dst.emplace(cs.dst);
            if (cs.src) src.emplace(cs.src);
            if (cs.move)
                dst = std::move(src);
            else
                dst = src;
            // Must hold before val() is called below, because val() raises on an empty object.
            ASSERT_EQ(cs.src != nullptr, dst.valid());
            if (cs.src) {
                EXPECT_EQ(cs.src, dst.val().v);
            }
            // Only a copy promises an unchanged source; after a move the source's content is not
            // checked.
            if (!cs.move && cs.src) {
                EXPECT_EQ(cs.src, src.val().v);
            }
        }
        EXPECT_EQ(0, Counted::live) << (cs.dst ? cs.dst : "-") << "<-" << (cs.src ? cs.src : "-");
    }
}

TEST(Maybe, EmptyAccessFailsAndEmplaceReplaces) {
    engine::Maybe<Counted> m;
    EXPECT_EQ("access invalid Maybe value\n", error_of([&] { m.val(); }));
    const engine::Maybe<Counted>& cm = m;
    EXPECT_EQ("access invalid Maybe value\n", error_of([&] { cm.val(); }));
    m.emplace("x");
    // Replacing a held value destroys the old one: were "x" kept, the count would be 2 here.
    m.emplace("y");
    EXPECT_EQ(1, Counted::live);
    EXPECT_EQ("y", m.val().v);
    engine::Maybe<Counted> copy(m);
    EXPECT_EQ("y", copy.val().v);
    m.invalidate();
    EXPECT_FALSE(m.valid());
    // Copying from an empty object empties the target too. Both are still in scope, so the final
    // count of 0 shows that the value went at the assignment and not in a destructor.
    copy = m;
    EXPECT_EQ("access invalid Maybe value\n", error_of([&] { copy.val(); }));
    EXPECT_EQ(0, Counted::live);
}

// -------------------------------------------------------------- UserDataSlots

struct SlotA {};
// Serves only as a second key type, to show that slots of different types are kept apart.
struct SlotB {};

// Objects under one key form a stack: get lists them oldest first and pop removes the newest.
TEST(UserDataSlots, AddGetPop) {
    std::weak_ptr<int> first_ref, second_ref;
    {
        engine::UserDataSlots slots;
        auto first = std::make_shared<int>(1);
        auto second = std::make_shared<int>(2);
        first_ref = first;
        second_ref = second;
        auto key = engine::type_key<SlotA>();
        slots.add(key, first);
        slots.add(key, second);
        // Dropping the local references leaves the slots as sole owners, which is what gives the
        // expiry checks below their meaning.
        first.reset();
        second.reset();

        auto got = slots.get(key);
        ASSERT_EQ(2u, got.second);
        EXPECT_EQ(1, *static_cast<int*>(got.first[0]));
        EXPECT_EQ(2, *static_cast<int*>(got.first[1]));

        EXPECT_TRUE(slots.pop(key));
        EXPECT_TRUE(second_ref.expired());  // the last reference was the slot's
        // Fetched again because the earlier result still says 2 objects, one of which is now
        // destroyed.
        got = slots.get(key);
        ASSERT_EQ(1u, got.second);
        EXPECT_EQ(1, *static_cast<int*>(got.first[0]));

        EXPECT_TRUE(slots.pop(key));
        EXPECT_EQ(0u, slots.get(key).second);
        // Popping reports false both for a key whose objects are all gone and for one that was
        // never added.
        EXPECT_FALSE(slots.pop(key));
        EXPECT_FALSE(slots.pop(engine::type_key<SlotB>()));

        // Leaves objects under two keys, so that destruction of a non-empty container is covered.
        slots.add(key, std::make_shared<int>(3));
        auto kept = std::make_shared<int>(4);
        // The weak pointer is reused here and now watches the object with value 4.
        first_ref = kept;
        slots.add(engine::type_key<SlotB>(), kept);
        kept.reset();
        EXPECT_FALSE(first_ref.expired());
    }
    EXPECT_TRUE(first_ref.expired());  // the destructor dropped the references
}

TEST(UserDataSlots, DuplicateObjectFails) {
    engine::UserDataSlots slots;
    auto obj = std::make_shared<SlotA>();
    slots.add(obj);
    // The assertion message contains the object's address, so the expected text is built at run
    // time.
    char addr[32];
    std::snprintf(addr, sizeof(addr), "%p", static_cast<void*>(obj.get()));
    EXPECT_TRUE(is_assertion(error_of([&] { slots.add(obj); }), "ins.second",
                             std::string("duplicated user data: ") + addr));
    // Even under another type.
    EXPECT_TRUE(is_assertion(error_of([&] { slots.add(engine::type_key<SlotB>(), obj); }),
                             "ins.second", std::string("duplicated user data: ") + addr));
    // The refused calls changed nothing: the object is still listed once under its own type and
    // not at all under the other.
    EXPECT_EQ(1u, slots.get(engine::type_key<SlotA>()).second);
    EXPECT_EQ(0u, slots.get(engine::type_key<SlotB>()).second);
}

// ---------------------------------------------------------------- GraphEvents

struct EvX {
    int v;
};
// Has the same layout as EvX, so delivery has to tell events apart by type and not by content.
struct EvY {
    int v;
};

// Receivers of one event type run in registration order. The version rises by one for each
// registration and each effective release, but not for a signal: 3 registrations and 3 releases
// end at 6.
TEST(GraphEvents, OrderReleaseAndVersion) {
    engine::GraphEvents events;
    std::vector<std::string> calls;
    EXPECT_EQ(0u, events.version());
    auto h1 = events.register_receiver<EvX>([&](const EvX& e) { calls.push_back("a" + std::to_string(e.v)); });
    auto h2 = events.register_receiver<EvX>([&](const EvX& e) { calls.push_back("b" + std::to_string(e.v)); });
    auto h3 = events.register_receiver<EvY>([&](const EvY& e) { calls.push_back("y" + std::to_string(e.v)); });
    EXPECT_EQ(3u, events.version());

    events.signal(EvX{1});
    events.signal(EvY{2});
    EXPECT_EQ((std::vector<std::string>{"a1", "b1", "y2"}), calls);

    calls.clear();
    h1.release();
    EXPECT_EQ(4u, events.version());
    h1.release();  // a second release changes nothing
    EXPECT_EQ(4u, events.version());
    events.signal(EvX{3});
    EXPECT_EQ((std::vector<std::string>{"b3"}), calls);

    calls.clear();
    {
        // Ownership passes to the inner handle, whose destructor unregisters the receiver at the
        // end of the block. That is why event 4 is delivered and event 5 is not.
        engine::GraphEvents::Handle moved = std::move(h2);
        h2.release();  // the moved-from handle owns nothing
        events.signal(EvX{4});
    }
    events.signal(EvX{5});
    h3 = engine::GraphEvents::Handle();  // assigning over a handle releases it
    events.signal(EvY{6});
    EXPECT_EQ((std::vector<std::string>{"b4"}), calls);
    EXPECT_EQ(6u, events.version());
}

TEST(GraphEvents, HandleOutlivingRegistryDoesNothing) {
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> ref = captured;
    // Declared outside the block so that it is destroyed after the registry it refers to.
    engine::GraphEvents::Handle h;
    {
        engine::GraphEvents events;
        h = events.register_receiver<EvX>([captured](const EvX&) {});
        // The receiver's captured copy is now the only owner, so expiry of the weak pointer proves
        // that the receiver was destroyed.
        captured.reset();
    }
    EXPECT_TRUE(ref.expired());  // the receiver died with its registry
    h.release();                 // would touch freed memory if it did anything
}

// ----------------------------------------------------------- profile cache

engine::CacheBlob blob_of(const std::string& s) { return {s.data(), s.size()}; }
// Builds the text from the size and not up to a zero byte, so embedded zeros survive and a
// trailing terminator is left out.
std::string text_of(const engine::CacheBlob& b) {
    return std::string(static_cast<const char*>(b.ptr), b.size);
}

TEST(CacheBlobStorage, CopiesWithTrailingZero) {
    engine::CacheBlobStorage st;
    std::string src = "abc";
    st.assign(blob_of(src));
    // Changing the source afterwards shows that the storage holds its own bytes.
    src[0] = 'X';
    ASSERT_EQ(3u, st.blob().size);
    // Compares 4 bytes although the size is 3: the terminator is present but not counted.
    EXPECT_EQ(0, std::memcmp(st.blob().ptr, "abc\0", 4));
    // A null blob of size 0 is accepted and still yields a readable pointer to a zero byte.
    st.assign(engine::CacheBlob{nullptr, 0});
    EXPECT_EQ(0u, st.blob().size);
    ASSERT_NE(nullptr, st.blob().ptr);
    EXPECT_EQ(0, *static_cast<const char*>(st.blob().ptr));
}

TEST(MemoryProfileCache, PutAndGet) {
    engine::MemoryProfileCache cache;
    EXPECT_FALSE(cache.get("conv", blob_of("k")).valid());

    // The category messages are captured only if the level lets them through, so it is lowered
    // around the puts.
    engine::set_log_level(engine::LogLevel::DEBUG);
    platform::log_capture_start();
    cache.put("conv", blob_of("k"), blob_of("v1"));
    cache.put("conv", blob_of("k"), blob_of("v2"));
    cache.put("conv", blob_of("k2"), blob_of(""));
    cache.put("mm", blob_of("k"), blob_of("m"));
    auto logged = platform::log_capture_stop();
    engine::set_log_level(engine::LogLevel::ERROR);
    // Four puts touch two categories, and only the first put into each is logged.
    ASSERT_EQ(2u, logged.size());
    EXPECT_EQ("new cache category: conv", logged[0].text);
    EXPECT_EQ("new cache category: mm", logged[1].text);

    auto v = cache.get("conv", blob_of("k"));
    ASSERT_TRUE(v.valid());
    EXPECT_EQ("v2", text_of(v.val()));
    // Index 2 is the byte just past "v2", the terminator outside the reported size.
    EXPECT_EQ(0, static_cast<const char*>(v.val().ptr)[2]);
    EXPECT_EQ("", text_of(cache.get("conv", blob_of("k2")).val()));
    EXPECT_EQ("m", text_of(cache.get("mm", blob_of("k")).val()));
    // Same hash prefix but other size or bytes: not found.
    EXPECT_FALSE(cache.get("conv", blob_of("k3")).valid());
    // The length is given explicitly because construction from a plain literal would stop at the
    // zero byte and yield "k" again.
    EXPECT_FALSE(cache.get("conv", blob_of(std::string("k\0", 2))).valid());
    EXPECT_FALSE(cache.get("other", blob_of("k")).valid());
}

// Every entry once, its category's entries together, values as last put.
TEST(MemoryProfileCache, ForEachVisitsEveryEntryOnce) {
    engine::MemoryProfileCache cache;
    size_t calls = 0;
    cache.for_each([&](const std::string&, const engine::CacheBlob&, const engine::CacheBlob&) {
        ++calls;
    });
    EXPECT_EQ(0u, calls);

    cache.put("conv", blob_of("a"), blob_of("1"));
    cache.put("mm", blob_of("a"), blob_of("2"));
    cache.put("conv", blob_of("b"), blob_of("3"));
    // Overwrites the first entry, so five puts leave four entries.
    cache.put("conv", blob_of("a"), blob_of("4"));
    cache.put("mm", blob_of(""), blob_of(""));
    std::vector<std::string> seen, categories;
    cache.for_each([&](const std::string& cat, const engine::CacheBlob& key,
                       const engine::CacheBlob& value) {
        seen.push_back(cat + "/" + text_of(key) + "=" + text_of(value));
        // Records a category only when it changes. If entries were interleaved, a name would
        // appear twice and the comparison below would fail.
        if (categories.empty() || categories.back() != cat) categories.push_back(cat);
    });
    // Sorted because the visiting order is not part of what is checked.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ((std::vector<std::string>{"conv/a=4", "conv/b=3", "mm/=", "mm/a=2"}), seen);
    std::sort(categories.begin(), categories.end());
    EXPECT_EQ((std::vector<std::string>{"conv", "mm"}), categories);
}

TEST(MemoryProfileCache, KeyHashIsEngineXXHashAndNeverZero) {
    std::string key = "some key";
    EXPECT_EQ(XXH64(key.data(), key.size(), engine::kEngineHashSeed),
              engine::MemoryProfileCache::key_hash(blob_of(key)));
    // Even an empty key with a null pointer must not hash to 0.
    EXPECT_NE(0u, engine::MemoryProfileCache::key_hash(engine::CacheBlob{nullptr, 0}));
}

// set_impl returns the cache it replaces. The caller has to keep that pointer, both to restore it
// and to keep the reference taken from inst() valid.
TEST(ProfileCache, SetImpl) {
    engine::ProfileCache& initial = engine::ProfileCache::inst();
    EXPECT_NE(nullptr, dynamic_cast<engine::MemoryProfileCache*>(&initial));

    auto mine = std::make_shared<engine::MemoryProfileCache>();
    auto prev = engine::ProfileCache::set_impl(mine);
    EXPECT_EQ(&initial, prev.get());
    EXPECT_EQ(mine.get(), &engine::ProfileCache::inst());

    EXPECT_TRUE(is_assertion(error_of([] { engine::ProfileCache::set_impl(nullptr); }), "impl"));
    // A refused null leaves the installed cache in place.
    EXPECT_EQ(mine.get(), &engine::ProfileCache::inst());

    // Puts the first cache back, since later tests use the same process-wide instance.
    EXPECT_EQ(mine, engine::ProfileCache::set_impl(prev));
    EXPECT_EQ(&initial, &engine::ProfileCache::inst());
}

// A holder of the installed cache keeps it after another one is installed.
TEST(ProfileCache, SharedInstOutlivesTheExchange) {
    std::weak_ptr<engine::ProfileCache> held;
    {
        auto mine = std::make_shared<engine::MemoryProfileCache>();
        auto prev = engine::ProfileCache::set_impl(mine);
        std::shared_ptr<engine::ProfileCache> got = engine::ProfileCache::shared_inst();
        EXPECT_EQ(mine, got);
        held = got;
        // From here the cache is held only by got and by its installation.
        mine.reset();
        // Uninstalls it and drops the returned pointer at once, which leaves got as the last owner
        // until the block ends.
        engine::ProfileCache::set_impl(prev);
        EXPECT_FALSE(held.expired());
        EXPECT_EQ(prev, engine::ProfileCache::shared_inst());
    }
    EXPECT_TRUE(held.expired());
}

// -------------------------------------------------------------------- XXHash

TEST(XXHash, MatchesLibraryWithEngineSeed) {
    // Pins the seed, because another value would change every hash computed with it.
    EXPECT_EQ(21196886386629905ULL, engine::kEngineHashSeed);
    std::vector<unsigned char> data(1000);
    // Wraps modulo 256 to give 7, 138, 13, 144 and so on, so neighbouring bytes differ and a
    // misplaced piece changes the hash.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + 7);
    for (size_t len : {0u, 1u, 3u, 4u, 8u, 31u, 32u, 33u, 63u, 64u, 100u, 1000u}) {
        uint64_t want = XXH64(data.data(), len, engine::kEngineHashSeed);
        EXPECT_EQ(want, engine::XXHash().update(data.data(), len).digest()) << len;
        // Streaming in pieces that straddle the 32-byte stripes.
        for (size_t step : {1u, 5u, 31u, 33u}) {
            engine::XXHash h;
            for (size_t off = 0; off < len; off += step)
                h.update(data.data() + off, std::min(step, len - off));
            // However the input is cut, the digest must match the one-shot result: length 100 in
            // steps of 33 arrives as 33, 33, 33 and 1 bytes.
            EXPECT_EQ(want, h.digest()) << len << "/" << step;
        }
    }
}

// Taking a digest does not finish the hash, so more data may follow and the result covers
// everything since construction.
TEST(XXHash, DigestKeepsState) {
    engine::XXHash h;
    h.update("abc", 3);
    EXPECT_EQ(XXH64("abc", 3, engine::kEngineHashSeed), h.digest());
    h.update("def", 3);
    EXPECT_EQ(XXH64("abcdef", 6, engine::kEngineHashSeed), h.digest());
    // A copy carries the state along but is independent: adding "g" to it leaves the original at
    // "abcdef".
    engine::XXHash copy = h;
    copy.update("g", 1);
    EXPECT_EQ(XXH64("abcdefg", 7, engine::kEngineHashSeed), copy.digest());
    EXPECT_EQ(XXH64("abcdef", 6, engine::kEngineHashSeed), h.digest());
}

// ------------------------------------------------------------ timer, budget

// Each span lies within a span of the same clock around it (microseconds,
// in doubles).
TEST(Timer, MeasuresWallClock) {
    // Started before t and read after it, so its span encloses the one measured. This gives an
    // upper bound that holds however long the sleep overruns.
    const engine::Timer outer;
    engine::Timer t;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double ms = t.get_msecs();
    EXPECT_GE(ms, 19.0);
    EXPECT_LE(ms, outer.get_msecs() + 1e-6);
    // Must start before the reset, or its span would not enclose the one that begins there.
    const engine::Timer since_reset;
    t.reset();
    const double after_reset = t.get_msecs();
    EXPECT_LE(after_reset, since_reset.get_msecs() + 1e-6);
    auto now = engine::Timer::now();
    EXPECT_GE(now.nsec, 0);
    EXPECT_LT(now.nsec, 1000000000);
    // The clock counts whole microseconds, so the nanosecond part is a multiple of 1000.
    EXPECT_EQ(0, now.nsec % 1000);
}

// The budget is the number of spins that fit in 5 ms at the measured rate, but at least 100000.
// For 100000 spins in 2 ms the rate is 50000 per ms, giving 250000. A zero or negative time falls
// back to the floor, and a result too large for 64 bits becomes the largest value.
TEST(SpinBudget, FromMeasurement) {
    struct Case {
        double elapsed_ms;
        uint64_t count;
        uint64_t budget;
    };
    const Case cases[] = {
            {5.0, 5000, 100000},     // 1000 per ms: the floor
            {5.0, 500000, 500000},   // 100000 per ms
            {2.0, 100000, 250000},   // truncated, in double
            {5.0, 100001, 100001},
            {0.0, 1000, 100000},     // a clock that did not move
            {-1.0, 1000, 100000},
            {1e-300, 1u << 24, ~uint64_t(0)},
    };
    for (const Case& cs : cases) {
        EXPECT_EQ(cs.budget, engine::compute_spin_budget(cs.elapsed_ms, cs.count))
                << cs.elapsed_ms << " ms, " << cs.count;
    }
    uint64_t b = engine::get_spin_budget();
    EXPECT_GE(b, 100000u);
    // Repeated calls must agree, which a fresh timing on each call could not ensure.
    EXPECT_EQ(b, engine::get_spin_budget());
}

}  // namespace
