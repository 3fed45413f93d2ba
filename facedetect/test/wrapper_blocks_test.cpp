// The option blocks that the library's own handle entry builds for the
// analysis library's detector and tracker makers: each block is moved flush
// against an inaccessible page before the real maker reads it, so that a
// maker reading past its 64 or 1104 bytes faults; and the blocks hold the
// library's settings at their offsets. The makers are reached through
// --wrap, so every call the library's code makes passes here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "VynFaceDetect.h"
#include "support/guarded_bytes.h"
#include "vynbase_fd.h"

namespace {

struct Calls {
    std::vector<std::vector<uint8_t>> blocks;  // as the library handed them
    std::vector<int> statuses;                 // of the real maker
};
Calls g_detector, g_tracker;

template <typename Option, typename Real>
int guarded_make(Calls& calls, const void* pack, const Option* option, void** result, Real real) {
    if (!option) {
        calls.blocks.emplace_back();
        calls.statuses.push_back(real(pack, nullptr, result));
        return calls.statuses.back();
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(option);
    calls.blocks.emplace_back(bytes, bytes + sizeof(Option));
    fallback_test::GuardedBytes guarded(sizeof(Option), true, 0);
    std::memcpy(guarded.data(), option, sizeof(Option));
    calls.statuses.push_back(real(pack, reinterpret_cast<const Option*>(guarded.data()), result));
    return calls.statuses.back();
}

}  // namespace

extern "C" {
int __real_VYN_make_detector_context_from_memory(const void*, const DetectorContextOption*, void**);
int __real_VYN_make_tracker_context_from_memory(const void*, const TrackerOptions*, void**);

int __wrap_VYN_make_detector_context_from_memory(const void* pack, const DetectorContextOption* o,
                                                 void** r) {
    return guarded_make(g_detector, pack, o, r, __real_VYN_make_detector_context_from_memory);
}
int __wrap_VYN_make_tracker_context_from_memory(const void* pack, const TrackerOptions* o,
                                                void** r) {
    return guarded_make(g_tracker, pack, o, r, __real_VYN_make_tracker_context_from_memory);
}
}

namespace {

std::vector<uint8_t> combined(const std::string& name) {
    std::ifstream f(std::string(FACEDETECT_PACK_DIR) + "/" + name + ".pack", std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

template <typename T>
T at(const std::vector<uint8_t>& block, size_t offset) {
    T v;
    std::memcpy(&v, block.data() + offset, sizeof v);
    return v;
}

// The handle entry over the detector pack and the trackers pack (a fast
// tracker and a tracker): one detector block, two tracker blocks, each
// taken by the real maker from its guarded copy.
TEST(WrapperBlocks, HandleEntryBlocksAreReadNoFurtherThanTheirSize) {
    const VYN_FD_API_TABLE* T = &vyn_facedetect;
    for (const char* name : {"detector", "trackers"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> pack = combined(name);
        ASSERT_FALSE(pack.empty());
        _VYN_FD_API* h = nullptr;
        ASSERT_EQ(0, T->FD_CreateApiHandleWithMaxFaceCount(pack.data(), uint32_t(pack.size()), 3, &h));
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(0, T->FD_ReleaseApiHandle(&h));
    }
    ASSERT_EQ(1u, g_detector.blocks.size());
    ASSERT_EQ(2u, g_tracker.blocks.size());
    EXPECT_EQ(0, g_detector.statuses[0]);
    const std::vector<uint8_t>& d = g_detector.blocks[0];
    ASSERT_EQ(64u, d.size());
    EXPECT_EQ(VYN_DEFAULT_CPU_DEVICE, at<int32_t>(d, 4));  // dev_id
    EXPECT_EQ(640u, at<uint64_t>(d, 24));                 // detector input
    EXPECT_EQ(480u, at<uint64_t>(d, 32));
    EXPECT_EQ(640u, at<uint64_t>(d, 40));                 // refiner input
    EXPECT_EQ(480u, at<uint64_t>(d, 48));
    EXPECT_EQ(1u, at<uint8_t>(d, 56));                     // fixed input shape
    for (size_t i = 0; i < g_tracker.blocks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(0, g_tracker.statuses[i]);
        const std::vector<uint8_t>& t = g_tracker.blocks[i];
        ASSERT_EQ(1104u, t.size());
        EXPECT_EQ(1, at<int32_t>(t, 0));                       // detectors sharing one grid
        EXPECT_EQ(1, at<int32_t>(t, 32));                      // one detector
        EXPECT_EQ(VYN_DEFAULT_CPU_DEVICE, at<int32_t>(t, 44));  // its device
        EXPECT_EQ(1, at<int32_t>(t, 464));                     // max_misses
        EXPECT_EQ(1u, at<uint64_t>(t, 472));                   // a 1 x 1 grid
        EXPECT_EQ(1u, at<uint64_t>(t, 480));
        EXPECT_EQ(3, at<int32_t>(t, 488));                     // the handle's face count
        EXPECT_EQ(1u, at<uint8_t>(t, 1080));                   // one face at a time
    }
}

}  // namespace
