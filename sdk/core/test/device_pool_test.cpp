// The pool of CPU device pairs and the holders that take pairs from it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sdk/device_option.h"
#include "sdk/log.h"
#include "support/sdk_test_support.h"

namespace {

using Pair = sdk::DevicePool::Pair;
using sdk::DeviceOptionHolder;
using sdk_test::sdk_texts_of;
using Texts = std::vector<std::string>;

// Only the two ids make up a pair; the device type and cpu_ids are left out.
Pair pair_of(const DeviceOptionHolder& h) {
    DeviceOption o = h.value();
    return {o.dev_id, o.stream_id};
}

DeviceOption option(int type, int dev, int stream) { return {type, dev, stream, 0, nullptr}; }

// The process pool: the first defaults, then reuse from the free list.
TEST(SdkDevicePool, DefaultSequenceAndReuse) {
    // On the heap so that it can be released before second, which puts its pair on the free list.
    // The pairs expected below assume that the process pool starts fresh here.
    auto first = std::make_unique<DeviceOptionHolder>(false);
    DeviceOptionHolder second(false);
    EXPECT_EQ(Pair(1023, 1023), pair_of(*first));
    EXPECT_EQ(Pair(1023, 1022), pair_of(second));
    DeviceOption o = first->value();
    EXPECT_EQ(VYN_DEVICE_CPU, o.device_type);
    EXPECT_EQ(nullptr, o.cpu_ids);
    first.reset();
    EXPECT_EQ(0, sdk::device_pool().use_count({1023, 1023}));
    DeviceOptionHolder third(false);
    EXPECT_EQ(Pair(1023, 1023), pair_of(third));
    DeviceOptionHolder fourth(false);
    // third emptied the free list, so the count down goes on where second left it, at stream 1021.
    EXPECT_EQ(Pair(1023, 1021), pair_of(fourth));
}

// A client's pair is never a default while it is held; a full pool fails.
TEST(SdkDevicePool, ClientPairNeverHandedOut) {
    // Ids run from 0 to 5, so there are 36 pairs; the client holds (5, 5) and leaves 35 for the
    // loop below to use up.
    sdk::DevicePool pool(6);
    DeviceOption five = option(VYN_DEVICE_CPU, 5, 5);
    DeviceOptionHolder client(five, pool);
    EXPECT_EQ(1, pool.use_count({5, 5}));
    std::vector<DeviceOptionHolder> defaults;
    for (int i = 0; i < 35; ++i) {
        defaults.emplace_back(false, pool);
        EXPECT_NE(Pair(5, 5), pair_of(defaults.back()));
    }
    // Defaults count down from the highest ids: (5, 5) is skipped as held, so (5, 4) comes first
    // and (0, 0) last.
    EXPECT_EQ(Pair(5, 4), pair_of(defaults.front()));
    EXPECT_EQ(Pair(0, 0), pair_of(defaults.back()));
    Texts lines = sdk_texts_of([&] {
        EXPECT_THROW(DeviceOptionHolder(false, pool), sdk::SdkError);
    });
    EXPECT_EQ(Texts{"SDK[ERR] No suitable cpu device."}, lines);
    // a pair freed and then taken by a client leaves the free list
    defaults.pop_back();
    // The last holder had (0, 0), the one pair now free; client2 asks for just that pair, so the
    // next default finds none.
    EXPECT_EQ(1u, pool.free_count());
    DeviceOption zero = option(VYN_DEVICE_CPU, 0, 0);
    DeviceOptionHolder client2(zero, pool);
    EXPECT_EQ(0u, pool.free_count());
    EXPECT_THROW(DeviceOptionHolder(false, pool), sdk::SdkError);
}

// Checks which ids a caller may pass. The upper bound is 1023 whatever the pool's size, here 4.
// The device id is tested before the stream id, so 1024 with 2000 logs one line. Pairs of other
// device types are not counted, and the OpenCL row shows that its device id 5000 is not refused.
TEST(SdkDevicePool, CallerOptions) {
    sdk::DevicePool pool(4);
    const std::string dev_text =
            "SDK[ERR] Unsuitable DeviceOption.dev_id, which should be 0-1023, and No.1023 are "
            "reserved. Start from No.0 is recommended.";
    const std::string stream_text =
            "SDK[ERR] Unsuitable DeviceOption.stream_id, which should be 0-1023, and No.1023 "
            "are reserved. Start from No.0 is recommended.";
    struct Row {
        DeviceOption option;
        Texts lines;
        int count;  // of the pair afterwards, while the holder lives
    };
    const Row rows[] = {
            {option(VYN_DEVICE_CPU, 1023, 0), {}, 1},
            {option(VYN_DEVICE_CPU, 1024, 0), {dev_text}, 0},
            {option(VYN_DEVICE_CPU, 1024, 2000), {dev_text}, 0},
            {option(VYN_DEVICE_CPU, 3, 2000), {stream_text}, 0},
            {option(VYN_DEVICE_CPU, 3, 1023), {}, 1},
            {option(VYN_DEVICE_CPU, 3, 1024), {stream_text}, 0},
            {option(VYN_DEVICE_CPU, 0, 0), {}, 1},
            {option(VYN_DEVICE_CPU, -1024, 0), {}, 1},
            {option(VYN_DEVICE_CPU, 7, -1), {}, 1},
            {option(VYN_DEVICE_OPENCL, 5000, 0), {}, 0},
            {option(VYN_DEVICE_MULTITHREAD, 0, 4), {}, 0},
    };
    for (const Row& r : rows) {
        Pair pair{r.option.dev_id, r.option.stream_id};
        Texts lines = sdk_texts_of([&] {
            try {
                DeviceOptionHolder holder(r.option, pool);
                // Reached only when the constructor accepts the option; for a refused row the log
                // lines, the status and the final count are checked.
                EXPECT_EQ(r.count, pool.use_count(pair));
                DeviceOption v = holder.value();
                EXPECT_EQ(r.option.device_type, v.device_type);
                EXPECT_EQ(r.option.dev_id, v.dev_id);
            } catch (const sdk::SdkError& e) {
                EXPECT_EQ(VYN_STATUS_FAILED, e.status());
            }
        });
        EXPECT_EQ(r.lines, lines) << r.option.dev_id << "," << r.option.stream_id;
        EXPECT_EQ(0, pool.use_count(pair));
    }
    // pairs with a negative id (either one) are counted but never freed
    // for defaults
    EXPECT_EQ(3u, pool.free_count());  // (1023, 0), (3, 1023) and (0, 0)
}

// A pair may have several client holders and is freed when the last one goes. With ids 0 and 1
// only, and (1, 1) held, the default holder gets (1, 0).
TEST(SdkDevicePool, SharedPairsAndMoves) {
    sdk::DevicePool pool(2);
    DeviceOption one = option(VYN_DEVICE_CPU, 1, 1);
    {
        DeviceOptionHolder a(one, pool), b(one, pool);
        EXPECT_EQ(2, pool.use_count({1, 1}));
        // A move hands the hold over without counting it again, so the 2 are now moved and b.
        DeviceOptionHolder moved(std::move(a));
        EXPECT_TRUE(a.empty());
        EXPECT_EQ(2, pool.use_count({1, 1}));
        // the member pattern: empty member, local holder swapped in
        DeviceOptionHolder member(true, pool);
        DeviceOptionHolder local(false, pool);
        member.swap(local);
        EXPECT_TRUE(local.empty());
        EXPECT_EQ(Pair(1, 0), pair_of(member));
    }
    EXPECT_EQ(0, pool.use_count({1, 1}));
    EXPECT_EQ(0, pool.use_count({1, 0}));
    EXPECT_EQ(2u, pool.free_count());
}

TEST(SdkDevicePool, EmptyHolderHasNoValue) {
    DeviceOptionHolder empty(true);
    // Stays 0 if value() does not throw, and the check at the end then fails.
    int status = 0;
    Texts lines = sdk_texts_of([&] {
        try {
            empty.value();
        } catch (const sdk::SdkError& e) {
            status = e.status();
        }
    });
    EXPECT_EQ(Texts{"SDK[ERR] The returned m_device_option is empty."}, lines);
    EXPECT_EQ(VYN_STATUS_FAILED, status);
}

}  // namespace
