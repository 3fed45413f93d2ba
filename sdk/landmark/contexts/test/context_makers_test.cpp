// The face families' makers (detectors, landmarks, trackers; the landmark
// contexts link them all) and, for their failures, the attribute, hand and
// liveness makers, through the exported interface: failures after the
// context was made (a driver of the wrong kind, a refused device) leave no
// context counted, so that shutdown then acts; and every option record
// ends at an inaccessible page, so that a maker reading past it faults.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sdk/context.h"
#include "sdk/model/pack_reader.h"
#include "support/analysis_kit.h"
#include "support/guarded_bytes.h"
#include "support/hand_test_util.h"
#include "support/model_kit.h"
#include "vynbase_fd.h"

namespace {

// The bytes come back by value, and the makers take only a pointer to them, so a caller has to
// keep the vector in a named variable until the maker has returned.
std::vector<uint8_t> memory_pack(const std::string& name) {
    return sdk_test::read_file(sdk_test::test_pack_dir() + "/contexts/" + name + ".mem");
}
// The packs of the hand tests and of the liveness tests.
std::vector<uint8_t> hand_pack(const std::string& name) {
    return sdk_test::read_file(hand_test::pack_dir() + "/" + name + ".mem");
}
// The three pack readers share one signature, so that a row of the failure table can name any of
// them through a plain function pointer.
std::vector<uint8_t> analysis_pack(const std::string& name) {
    return sdk_test::read_file(sdk_test::analysis_pack_dir() + "/" + name + ".mem");
}

using Maker = std::function<int(const void* pack, const void* option, void** result)>;

// The option travels as an untyped pointer so that one table can drive every maker. The
// static_cast only restores the type and checks nothing: a row that pairs a maker with another
// maker's record would compile and be misread.
Maker detector = [](const void* p, const void* o, void** r) {
    return VYN_make_detector_context_from_memory(p, static_cast<const DetectorContextOption*>(o), r);
};
Maker rect_detector = [](const void* p, const void* o, void** r) {
    return VYN_make_detector_rect_context_from_memory(p, static_cast<const DeviceOption*>(o), r);
};
Maker ir_detector = [](const void* p, const void* o, void** r) {
    return VYN_make_twp_detector_context_from_memory(p, static_cast<const DetectorContextOption*>(o),
                                                     r);
};
Maker landmark = [](const void* p, const void* o, void** r) {
    return VYN_make_landmark_context_from_memory(p, static_cast<const ContextOption*>(o), r);
};
Maker rc_landmark = [](const void* p, const void* o, void** r) {
    return VYN_make_landmark_rc_context_from_memory(p, static_cast<const ContextOption*>(o), r);
};
Maker tracker = [](const void* p, const void* o, void** r) {
    return VYN_make_tracker_context_from_memory(p, static_cast<const TrackerOptions*>(o), r);
};
Maker age_gender = [](const void* p, const void* o, void** r) {
    return VYN_make_age_gender_context_from_memory(p, static_cast<const ContextOption*>(o), r);
};
Maker eye_status = [](const void* p, const void* o, void** r) {
    return VYN_make_eye_status_context_from_memory(p, static_cast<const ContextOption*>(o), r);
};
Maker hand_detector = [](const void* p, const void* o, void** r) {
    return VYN_HAND_make_detector_context_from_memory(p, static_cast<const HandDetectorOption*>(o),
                                                      r);
};
Maker hand_keypoint = [](const void* p, const void* o, void** r) {
    return VYN_HAND_make_keypoint_context_from_memory(p, static_cast<const HandBatchOption*>(o), r);
};
// This maker takes a bare DeviceOption, as the rect detector's does, which is why one bad_stream
// record serves both in the failure table.
Maker idmix = [](const void* p, const void* o, void** r) {
    return VYN_LIVE_make_idmix_context_from_memory(p, static_cast<const DeviceOption*>(o), r);
};
Maker ir_liveness = [](const void* p, const void* o, void** r) {
    return VYN_LIVE_make_ir_context_from_memory(p, static_cast<const IrLivenessOption*>(o), r);
};
Maker fmp = [](const void* p, const void* o, void** r) {
    return VYN_LIVE_make_fmp_context_from_memory(p, static_cast<const DeviceOption*>(o), r);
};

// The blocks of the face-detect library, byte by byte at their offsets.
template <typename T>
void put(std::vector<uint8_t>& block, size_t offset, T value) {
    // The type of the value decides how many bytes are written, hence the explicit casts at the
    // calls. memcpy needs no alignment, but nothing checks the range: offset plus the size of the
    // value must stay within the block.
    std::memcpy(block.data() + offset, &value, sizeof value);
}

std::vector<uint8_t> wrapper_detector_block() {
    // The block must be as long as DetectorContextOption, 64 bytes. The device number goes to byte
    // 4, four 64-bit values fill bytes 24 to 55, one byte is set at 56, and what is not written
    // stays zero.
    std::vector<uint8_t> b(64, 0);
    put(b, 4, int32_t(-1024));
    put(b, 24, uint64_t(640));
    put(b, 32, uint64_t(480));
    put(b, 40, uint64_t(640));
    put(b, 48, uint64_t(480));
    put(b, 56, uint8_t(1));
    return b;
}

std::vector<uint8_t> wrapper_tracker_block() {
    // The length must equal sizeof(TrackerOptions), which the static_assert in the second test
    // pins to 1104. The largest offset written is 1080, so the tail of the block stays zero.
    std::vector<uint8_t> b(1104, 0);
    put(b, 0, int32_t(1));       // detectors sharing one grid
    put(b, 32, int32_t(1));      // one detector
    put(b, 44, int32_t(-1024));  // its device
    put(b, 464, int32_t(1));     // max_misses
    put(b, 472, uint64_t(1));    // a 1 x 1 grid
    put(b, 480, uint64_t(1));
    put(b, 488, int32_t(4));     // at most 4 faces
    put(b, 1080, uint8_t(1));    // one face at a time
    return b;
}

// Gives the same bytes as a typed record, so that a test can change one field by name. The copy
// takes sizeof o bytes out of a 64-byte block, so the two sizes must agree.
DetectorContextOption wrapper_detector_option() {
    DetectorContextOption o;
    const std::vector<uint8_t> b = wrapper_detector_block();
    std::memcpy(&o, b.data(), sizeof o);
    return o;
}

// This binary makes no other context: every failure must bring the count
// back to 0, which the shutdown at the end shows by acting.
TEST(ContextMakers, FailuresAfterTheContextWasMadeLeaveNoneCounted) {
    // The count belongs to the whole process. A context left over from elsewhere would shift every
    // later check, so the test stops here if there is one.
    ASSERT_EQ(0, sdk::live_contexts());
    DetectorContextOption bad_detector = wrapper_detector_option();
    // Everything else in the record stays as in the block that the second test passes with the
    // same det_flags1 pack and expects to be accepted, so the device number is what gets refused.
    bad_detector.device.dev_id = 1024;
    // Only the stream, the third field, is meant to be refused: the second test gives the rect
    // pack a record with 7 in that place and expects success.
    DeviceOption bad_stream{VYN_DEVICE_CPU, 3, 1024, 0, nullptr};
    ContextOption bad_landmark{};
    bad_landmark.device.dev_id = 1024;
    TrackerOptions bad_tracker{};
    bad_tracker.tracker_type = 2;
    bad_tracker.device_option.dev_id = 1024;
    // The initialiser leaves the grid at 0 x 0. Setting it to 1 x 1 keeps an empty grid from being
    // a second reason for failure beside the device number.
    bad_tracker.config.single.grid_rows = 1;
    bad_tracker.config.single.grid_cols = 1;
    HandDetectorOption bad_hand_detector{};
    bad_hand_detector.device.dev_id = 1024;
    HandBatchOption bad_hand_batch{};
    bad_hand_batch.device.stream_id = 1024;
    IrLivenessOption bad_ir{};
    bad_ir.device.dev_id = 1024;
    using Packs = std::vector<uint8_t> (*)(const std::string&);
    // Rows with a null option fail because of their pack, most with status 5 for a model of the
    // wrong kind. Rows with an option fail because of the device or stream in it. The last member
    // defaults to memory_pack, so only packs from the other two directories name a reader.
    const struct {
        const char* name;
        const Maker& make;
        const char* pack;
        const void* option;
        int status;
        Packs packs = memory_pack;
    } cases[] = {
            {"detector, a landmark model of the wrong kind", detector, "det_wrong_kind", nullptr, 5},
            {"detector, dev_id 1024", detector, "det_flags1", &bad_detector, VYN_STATUS_FAILED},
            {"rect detector, stream_id 1024", rect_detector, "rect", &bad_stream, VYN_STATUS_FAILED},
            {"IR detector, model 2 not an extend refiner", ir_detector, "twp", nullptr, 5},
            {"landmark, a fine model of the wrong kind", landmark, "lmk_wrong_kind", nullptr, 5},
            {"landmark, dev_id 1024", landmark, "lmk", &bad_landmark, VYN_STATUS_FAILED},
            {"tracker, a landmark model of the wrong kind", tracker, "trk_wrong_kind", nullptr, 5},
            {"tracker, dev_id 1024", tracker, "trk_flags3", &bad_tracker, VYN_STATUS_FAILED},
            {"age and gender, an eye-status model", age_gender, "age_gender_kind_eye", nullptr, 5},
            {"age and gender, dev_id 1024", age_gender, "age_gender", &bad_landmark,
             VYN_STATUS_FAILED},
            {"eye status, an age-and-gender model", eye_status, "age_gender", nullptr, 5},
            {"eye status, dev_id 1024", eye_status, "eye_status", &bad_landmark, VYN_STATUS_FAILED},
            {"hand detector, a keypoint model", hand_detector, "hand_grid_model_kind", nullptr, 5,
             hand_pack},
            {"hand detector, dev_id 1024", hand_detector, "hand_grid", &bad_hand_detector,
             VYN_STATUS_FAILED, hand_pack},
            {"hand keypoints, stream_id 1024", hand_keypoint, "hand_kp21", &bad_hand_batch,
             VYN_STATUS_FAILED, hand_pack},
            {"IDMix liveness, a depth model", idmix, "live_depth", nullptr, 5, analysis_pack},
            {"IDMix liveness, stream_id 1024", idmix, "live_idmix", &bad_stream, VYN_STATUS_FAILED,
             analysis_pack},
            {"IR liveness, dev_id 1024", ir_liveness, "live_ir", &bad_ir, VYN_STATUS_FAILED,
             analysis_pack},
            {"FMP liveness, flag 6", fmp, "fmp_flag6", nullptr, VYN_STATUS_FAILED, analysis_pack},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> pack = c.packs(c.pack);
        // Without this check an unreadable pack would hand the maker a pointer to no data, and the
        // row would no longer test what its name says.
        ASSERT_FALSE(pack.empty()) << c.name;
        // The marker is neither null nor a real context, so a maker that clears the result on
        // failure is caught as well as one that stores a context in it.
        void* ctx = reinterpret_cast<void*>(0x5a5a);
        EXPECT_EQ(c.status, c.make(pack.data(), c.option, &ctx)) << c.name;
        EXPECT_EQ(reinterpret_cast<void*>(0x5a5a), ctx) << c.name;
        // Checking inside the loop ties a leaked context to the row that leaked it.
        EXPECT_EQ(0, sdk::live_contexts()) << c.name;
    }
    // Something must be registered beforehand, or the zero after the shutdown would prove nothing.
    // The shutdown has to come after the last row, since it acts only when no context is counted.
    ASSERT_GT(sdk::registered_load_contexts(), 0u);
    VYN_shutdown();
    EXPECT_EQ(0u, sdk::registered_load_contexts());
}

// Each maker given its record flush against an inaccessible page.
TEST(ContextMakers, OptionRecordsAreReadNoFurtherThanTheirSize) {
    const DeviceOption device{VYN_DEVICE_CPU, 7, 7, 0, nullptr};
    ContextOption context{};
    context.device.stream_id = 3;
    const std::vector<uint8_t> detector_block = wrapper_detector_block();
    const std::vector<uint8_t> tracker_block = wrapper_tracker_block();
    // The type of each record is erased here, so its size is given beside it. It decides both how
    // much is copied and where the inaccessible page begins.
    const struct {
        const char* name;
        const Maker& make;
        const char* pack;
        const void* record;
        size_t size;
    } cases[] = {
            {"rect detector, 24 bytes", rect_detector, "rect", &device, 24},
            {"landmark, 40 bytes", landmark, "lmk", &context, 40},
            {"landmark 2, 40 bytes", landmark, "lmk2_flags1", &context, 40},
            {"rc landmark, 40 bytes", rc_landmark, "rc", &context, 40},
            {"detector, the wrapper's 64 bytes", detector, "det_flags1", detector_block.data(), 64},
            {"IR detector, 64 bytes", ir_detector, "twp_ext", detector_block.data(), 64},
            {"tracker, the wrapper's 1104 bytes", tracker, "trk_flags3", tracker_block.data(),
             1104},
            {"IoU tracker, 1104 bytes", tracker, "trk_iou", tracker_block.data(), 1104},
    };
    // Ties the literal sizes in the rows to the real types. If a record grew, the build would stop
    // here instead of the test copying too few bytes.
    static_assert(sizeof(DeviceOption) == 24 && sizeof(ContextOption) == 40 &&
                          sizeof(DetectorContextOption) == 64 && sizeof(TrackerOptions) == 1104,
                  "the records' sizes");
    for (const auto& c : cases) {
        const std::vector<uint8_t> pack = memory_pack(c.pack);
        // The buffer is exactly as long as the record. For the 24-byte DeviceOption, bytes 0 to 23
        // are readable and a read at offset 24 faults.
        fallback_test::GuardedBytes guarded(c.size, true, 0);
        // The record is copied because the originals lie in ordinary memory, where reading past
        // their end could go unnoticed.
        std::memcpy(guarded.data(), c.record, c.size);
        void* ctx = nullptr;
        ASSERT_EQ(0, c.make(pack.data(), guarded.data(), &ctx)) << c.name;
        ASSERT_NE(nullptr, ctx) << c.name;
        // Each context is released before the next row, and the check after the loop relies on
        // that to find the count at 0.
        VYN_release(ctx);
    }
    EXPECT_EQ(0, sdk::live_contexts());
}

}  // namespace
