// Seeded truncations and corruptions of a cache file: reading, loading and
// extending it never crash and allocate nothing larger than the file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "opencl/binary_cache.h"
#include "support/alloc_tracker.h"
#include "support/opencl_test_support.h"

namespace {

using dnn::opencl::BinaryCacheIO;
using opencl_test::read_file;
using opencl_test::write_file;
using Bytes = std::vector<unsigned char>;

constexpr int kTags = 70;  // past 64, so the valid file has grown once

Bytes mutate(const Bytes& valid, std::mt19937& rng, int kind) {
    Bytes file = valid;
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4 && at + i < file.size(); ++i)
            file[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    static const uint32_t kExtremes[] = {0, 1, 2, 63, 64, 1031, 1032, 0x7FFFFFFF, 0xFFFFFFFF};
    switch (kind) {
        case 0:  // truncated anywhere
            file.resize(rng() % valid.size());
            break;
        case 1:  // random bytes anywhere
            for (int n = 1 + rng() % 8; n > 0; --n) file[rng() % file.size()] = rng();
            break;
        case 2:  // the slot count
            put32(4, rng() % 2 ? kExtremes[rng() % 9] : rng());
            break;
        case 3: {  // a slot's size or offset
            size_t slot = rng() % 96;
            put32(8 + 16 * slot + 8 + 4 * (rng() % 2), kExtremes[rng() % 9] + rng() % 3);
            break;
        }
        default:  // truncated inside the table, then a byte changed
            file.resize(rng() % 1600);
            if (!file.empty()) file[rng() % file.size()] ^= 1u << (rng() % 8);
            break;
    }
    return file;
}

TEST(BinaryCacheMutation, CorruptFilesAreReadSafely) {
    opencl_test::TempDir dir;
    const std::string own = dir.file("own.bin");
    const std::string other = dir.file("other.bin");
    {
        BinaryCacheIO cache(own, 64);
        for (int t = 0; t < kTags; ++t) {
            Bytes b(20 + t, static_cast<unsigned char>(t));
            cache.insert(b.data(), b.size(), 500 + t);
        }
    }
    const Bytes valid = read_file(own);
    ASSERT_EQ(96u, valid[4]);

    std::mt19937 rng(46);
    for (int iter = 0; iter < 2000; ++iter) {
        const Bytes file = mutate(valid, rng, iter % 5);
        const size_t limit = std::max<size_t>(file.size(), 4096);
        bool as_own = iter % 2 == 0;
        size_t largest = 0;
        std::string what = opencl_test::error_of([&] {
            if (as_own) {
                // As the own file: read, fetch every indexed tag, then extend.
                write_file(own, file);
                largest = opencl_test::largest_allocation_of([&] {
                    BinaryCacheIO cache(own, 64);
                    for (int t = 0; t < kTags; ++t) {
                        if (!cache.has(500 + t)) continue;
                        Bytes got = cache.read(500 + t);
                        EXPECT_LE(got.size(), file.size());
                    }
                    Bytes extra(8, 0xEE);
                    cache.insert(extra.data(), extra.size(), 9999);
                    EXPECT_EQ(extra, cache.read(9999));
                });
            } else {
                // As a secondary file: the own file and its counts stay.
                write_file(own, valid);
                write_file(other, file);
                largest = opencl_test::largest_allocation_of([&] {
                    BinaryCacheIO cache(own, 64);
                    cache.load(other);
                    EXPECT_EQ(96u, cache.tag_cnt());
                    EXPECT_EQ(kTags, cache.used_cnt());
                    for (int t = 0; t < kTags; ++t) {
                        Bytes got = cache.read(500 + t);
                        EXPECT_EQ(Bytes(20 + t, static_cast<unsigned char>(t)), got);
                    }
                });
                EXPECT_EQ(valid, read_file(own));
            }
        });
        EXPECT_EQ("<no error>", what) << "iteration " << iter;
        ASSERT_LE(largest, limit) << "iteration " << iter;
        ASSERT_FALSE(HasFailure()) << "iteration " << iter;
    }
}

// Sparse files whose tables claim many slots, all unused: one inside the
// 32-bit offsets is read and extended without a piece of the table's size in
// memory or on disk; one ending past 4 GiB is outside the format and replaced
// by an empty file.
TEST(BinaryCacheMutation, LargeSparseTablesCostNoMemory) {
    opencl_test::TempDir dir;
    const std::string own = dir.file("own.bin");
    const struct {
        uint32_t slots;
        bool kept;
    } cases[] = {{1u << 26, true}, {0xFFFFFFFFu, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slots);
        Bytes head(8, 0);
        for (int i = 0; i < 4; ++i) {
            head[i] = static_cast<unsigned char>(dnn::opencl::kBinaryCacheMagic >> (8 * i));
            head[4 + i] = static_cast<unsigned char>(c.slots >> (8 * i));
        }
        write_file(own, head);
        const off_t table_end = off_t(8) + off_t(16) * c.slots;
        if (truncate(own.c_str(), table_end) != 0) GTEST_SKIP() << "no sparse file here";
        const Bytes binary(100, 0x5A);
        uint32_t tag_cnt = 0;
        const size_t largest = opencl_test::largest_allocation_of([&] {
            BinaryCacheIO cache(own, 64);
            tag_cnt = cache.tag_cnt();
            cache.insert(binary.data(), binary.size(), 7);
            EXPECT_EQ(binary, cache.read(7));
        });
        EXPECT_LE(largest, size_t(1) << 20);
        EXPECT_EQ(c.kept ? c.slots : 64u, tag_cnt);
        struct stat st;
        ASSERT_EQ(0, stat(own.c_str(), &st));
        EXPECT_EQ(c.kept ? table_end + 100 : off_t(1132), st.st_size);
        EXPECT_LE(st.st_blocks * 512, off_t(1) << 20);  // the table stayed a hole
        BinaryCacheIO again(own, 64);
        EXPECT_EQ(binary, again.read(7));
    }
}

}  // namespace
