// Which makers change the inference engine's log level. From level 3, every
// family's makers, from a file and from memory, each make a context and leave
// the level at 2 where the family's construction lowers it (its drivers, or
// its memory maker before it reads the pack) and at 3 where nothing does.
// Through the exported interface alone, over the build's test packs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "vynbase_fd.h"

namespace {

// Checks, row by row, which engine log level a context maker leaves behind. Each test builds a
// table of rows and hands it to check(), which turns a row's directory and pack name into a config
// path and a memory blob, then runs the file maker and the memory maker through level_after(). The
// level is state outside any context, so it outlives the maker that changed it: level_after() sets
// it to 3 before each maker, SetUp records the level it found and TearDown puts that back. pair()
// hides the families' differing option types so that they all fit one row type.
enum class Dir { kContexts, kAnalysis, kHand, kFeature };

// The results carry no trailing slash, because check() adds one before the pack name. The first
// case wraps its macro in std::string before appending, since two string literals cannot be joined
// with a plus sign.
std::string dir_of(Dir d) {
    switch (d) {
        case Dir::kContexts:
            return std::string(SDK_TEST_PACKS) + "/contexts";
        case Dir::kAnalysis:
            return SDK_ANALYSIS_PACKS;
        case Dir::kHand:
            return HAND_TEST_PACKS;
        case Dir::kFeature:
            return FEATURE_TEST_PACKS;
    }
    // Every enumerator returns above, so this serves only a value outside the enum and keeps the
    // function from ending without a return value.
    return {};
}

// Reads a whole file in binary mode. A file that cannot be opened gives an empty vector, just as
// an empty file does, and check() relies on that to stop on a pack that is not there.
std::vector<uint8_t> read_all(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t chunk[65536];
        // The element size is 1, so n is a byte count and a short last chunk is appended exactly.
        // A file of 70000 bytes arrives as 65536, then 4464, and the following read of 0 ends the
        // loop.
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
            bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(f);
    }
    return bytes;
}

using FileMaker = std::function<int(const char*, void**)>;
using MemoryMaker = std::function<int(const void*, void**)>;

// The two ways into one family, cut down to a source and an out pointer so that check() can call
// them without knowing the family. Both return a status, and level_after() takes 0 as success.
struct Makers {
    FileMaker file;
    MemoryMaker memory;
};

// A family's pair with the usual (pack, option, out) arguments.
template <typename Option>
Makers pair(int (*file)(const char*, const Option*, void**),
            int (*memory)(const void*, const Option*, void**), const Option* option = nullptr) {
    // The lambdas copy the function pointers and the option pointer, but not the option itself, so
    // an option passed here must live until the last call of the makers. Without one, the makers
    // get null. Both functions must take the same Option type, or the template does not deduce.
    return {[=](const char* path, void** out) { return file(path, option, out); },
            [=](const void* data, void** out) { return memory(data, option, out); }};
}

// The engine level after a context was made, from 3.
constexpr int kLowered = 2, kKept = 3;

// One row leads to two checks, one for each maker. The family is only a label for failure
// messages, so two rows may share makers or a pack as long as their labels tell them apart.
struct Row {
    const char* family;
    Dir dir;
    // A bare name without an extension, as check() derives both the directory of the file form and
    // the name of the memory form from it.
    const char* pack;
    Makers makers;
    // Two expectations, because the makers of one family can differ: raw deflare keeps 3 from a
    // file but leaves 2 from memory. They are compared for equality with what level_after()
    // returns, so kKept has to stay the same number as the level set there before each maker.
    int file_level, memory_level;
};

// GoogleTest builds a new fixture object for each test, so the saved levels belong to one test and
// are taken afresh by the next.
class MakerLogLevel : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before any maker runs, since a maker may change the SDK's level too. level_after()
        // and TearDown both go back to this value.
        VYN_get_log_level(&m_sdk_level);
        // The setter returns the level that was in force, so this one call both saves it and sets
        // 3.
        m_engine_level = VYN_set_backbone_log_level(3);
        // Starts at a value that is no expected level, so a getter that wrote nothing would fail
        // the comparison below.
        int level = -1;
        VYN_get_backbone_log_level(&level);
        // If the level cannot be set to 3, none of the later comparisons means anything. A fatal
        // failure in SetUp makes GoogleTest skip the test body but still run TearDown, so the
        // saved levels are put back.
        ASSERT_EQ(3, level) << "RUNTIME_OVERRIDE_LOG_LEVEL must not be set";
        // The function-local static loads the plug-in once in the process, at the first SetUp that
        // gets this far, and before any maker is called. Later tests reuse the result, so a failed
        // load fails each of them at the next line instead of being tried again.
        static const bool loaded = init_extern_c_opr_loader(ANALYSIS_C_OPR_PATH, false, nullptr);
        ASSERT_TRUE(loaded);
    }
    // Runs after a fatal failure in the body as well, so neither level leaks into the next test.
    // The engine level in particular needs this, because level_after() leaves it as the last maker
    // set it.
    void TearDown() override {
        VYN_set_log_level(m_sdk_level);
        VYN_set_backbone_log_level(m_engine_level);
    }

    // The level the maker left, its context released (the engine's level
    // and the SDK's put back: one family sets the SDK's to 0).
    int level_after(const std::function<int(void**)>& make, const std::string& what) {
        // The maker before may have left 2. Without this reset a row that expects 3 would read its
        // predecessor's level, as the gaze row would after the feature row.
        VYN_set_backbone_log_level(3);
        // Null to begin with, so that a maker which returns 0 without writing a context is caught
        // by the second check.
        void* ctx = nullptr;
        // These are EXPECT and not ASSERT because ASSERT returns without a value, which does not
        // compile in a function that returns int. A failing maker is therefore reported under its
        // label, and the level is still read and compared.
        EXPECT_EQ(0, make(&ctx)) << what;
        EXPECT_NE(nullptr, ctx) << what;
        int level = -1;
        // Read before the context is released, so that the result shows what making it did and
        // nothing the release might do.
        VYN_get_backbone_log_level(&level);
        VYN_release(ctx);
        // Puts the SDK's level back at once, so that the next maker starts from the one SetUp
        // found. The engine's level needs no such step here, as the next call sets it to 3 again.
        VYN_set_log_level(m_sdk_level);
        return level;
    }

    // A wrong level or a failed maker is reported and the loop goes on, so one run shows every
    // mismatch in the table. Only a pack without its memory form ends it early.
    void check(const std::vector<Row>& rows) {
        for (const Row& r : rows) {
            // For the landmark row, base is the contexts directory followed by /lmk. The file
            // maker then gets lmk/pack.cfg and the memory maker the bytes of lmk.mem, which lies
            // beside that directory.
            const std::string base = dir_of(r.dir) + "/" + r.pack;
            const std::string cfg = base + "/pack.cfg";
            // The memory maker receives just a pointer into this vector. The vector lives to the
            // end of the iteration, past the release in level_after(), so the bytes outlast the
            // context whether or not a maker keeps pointing at them.
            const std::vector<uint8_t> blob = read_all(base + ".mem");
            // Fatal, because an empty vector may hand out a null pointer. It leaves check() at
            // once, so the rows after this one are not run.
            ASSERT_FALSE(blob.empty()) << base;
            // The lambda may capture by reference because level_after() calls it before returning.
            // The label passed in marks failures of the maker itself, while the streamed one marks
            // a wrong level.
            EXPECT_EQ(r.file_level,
                      level_after([&](void** out) { return r.makers.file(cfg.c_str(), out); },
                                  std::string(r.family) + " from a file"))
                    << r.family << " from a file";
            // Runs after the file maker's context has been released and with the level back at 3,
            // so the two results do not depend on each other.
            EXPECT_EQ(r.memory_level,
                      level_after([&](void** out) { return r.makers.memory(blob.data(), out); },
                                  std::string(r.family) + " from memory"))
                    << r.family << " from memory";
        }
    }

private:
    // Placeholders only: the first two statements of SetUp replace them before any test body runs.
    int m_sdk_level = 2, m_engine_level = 3;
};

// Every model driver of the face families lowers the level when it is made.
TEST_F(MakerLogLevel, FaceFamiliesLowerIt) {
    // The tracker and iou tracker rows call the same makers on different packs, so both packs are
    // checked. A new face family needs one more row with its pack and its two expected levels.
    check({
            {"detector", Dir::kContexts, "det_flags1",
             pair(VYN_make_detector_context_from_file, VYN_make_detector_context_from_memory),
             kLowered, kLowered},
            {"detector rect", Dir::kContexts, "rect",
             pair(VYN_make_detector_rect_context_from_file,
                  VYN_make_detector_rect_context_from_memory),
             kLowered, kLowered},
            {"twp detector", Dir::kContexts, "twp_ext",
             pair(VYN_make_twp_detector_context_from_file,
                  VYN_make_twp_detector_context_from_memory),
             kLowered, kLowered},
            {"tracker", Dir::kContexts, "trk_flags3",
             pair(VYN_make_tracker_context_from_file, VYN_make_tracker_context_from_memory),
             kLowered, kLowered},
            {"iou tracker", Dir::kContexts, "trk_iou",
             pair(VYN_make_tracker_context_from_file, VYN_make_tracker_context_from_memory),
             kLowered, kLowered},
            {"landmark", Dir::kContexts, "lmk",
             pair(VYN_make_landmark_context_from_file, VYN_make_landmark_context_from_memory),
             kLowered, kLowered},
            {"landmark rc", Dir::kContexts, "rc",
             pair(VYN_make_landmark_rc_context_from_file,
                  VYN_make_landmark_rc_context_from_memory),
             kLowered, kLowered},
            {"landmark refiner", Dir::kContexts, "refiner_v2",
             pair(VYN_make_landmark_refiner_context_from_file,
                  VYN_make_landmark_refiner_context_from_memory),
             kLowered, kLowered},
            {"face detail", Dir::kContexts, "face_detail",
             pair(VYN_make_face_detail_lmk_context_from_file,
                  VYN_make_face_detail_lmk_context_from_memory),
             kLowered, kLowered},
    });
}

// The attribute and feature drivers lower it; the gaze driver, of a shape of
// its own, leaves it.
TEST_F(MakerLogLevel, AttributeFamilies) {
    // The gaze row is the only one here that expects 3, and it follows rows that leave 2, so it
    // also shows that the reset in level_after() works. The feature row alone takes its pack from
    // the feature directory.
    check({
            {"age gender", Dir::kContexts, "age_gender",
             pair(VYN_make_age_gender_context_from_file, VYN_make_age_gender_context_from_memory),
             kLowered, kLowered},
            {"blurness", Dir::kContexts, "blurness",
             pair(VYN_make_blurness_context_from_file, VYN_make_blurness_context_from_memory),
             kLowered, kLowered},
            {"eye status", Dir::kContexts, "eye_status",
             pair(VYN_make_eye_status_context_from_file, VYN_make_eye_status_context_from_memory),
             kLowered, kLowered},
            {"minority", Dir::kContexts, "minority",
             pair(VYN_make_minority_context_from_file, VYN_make_minority_context_from_memory),
             kLowered, kLowered},
            {"mouth status", Dir::kContexts, "mouth_status",
             pair(VYN_make_mouth_status_context_from_file,
                  VYN_make_mouth_status_context_from_memory),
             kLowered, kLowered},
            {"pose", Dir::kContexts, "pose",
             pair(VYN_make_pose_context_from_file, VYN_make_pose_context_from_memory), kLowered,
             kLowered},
            {"quality", Dir::kContexts, "quality",
             pair(VYN_make_quality_context_from_file, VYN_make_quality_context_from_memory),
             kLowered, kLowered},
            {"feature", Dir::kFeature, "feat_flat",
             pair(VYN_make_feature_context_from_file, VYN_make_feature_context_from_memory),
             kLowered, kLowered},
            {"gaze", Dir::kContexts, "gaze_bgr",
             pair(VYN_make_gaze_context_from_file, VYN_make_gaze_context_from_memory), kKept,
             kKept},
    });
}

// The hand and human drivers lower it, but for the segmentation v2 driver
// and the extern-C segmentation drivers, whose memory makers lower it
// before they read the pack.
TEST_F(MakerLogLevel, HandAndHumanFamilies) {
    // The option for the skeleton row, the one row in these tables that passes any. pair() keeps
    // only its address, and static storage keeps that address valid for as long as a maker can be
    // called.
    static const SkeletonDeviceOption two = {{VYN_DEVICE_CPU, 0, 9, 0, nullptr}, 2};
    // The extern-C and AIA segmentation rows expect 3 from a file and 2 from memory, so swapping
    // their two columns would fail. The extern-C makers run on two packs and must give the same
    // pair of levels on both.
    check({
            {"hand detector", Dir::kHand, "hand_grid",
             pair(VYN_HAND_make_detector_context_from_file,
                  VYN_HAND_make_detector_context_from_memory),
             kLowered, kLowered},
            {"hand gesture", Dir::kHand, "hand_gesture",
             pair(VYN_HAND_make_gesture_context_from_file,
                  VYN_HAND_make_gesture_context_from_memory),
             kLowered, kLowered},
            {"hand keypoint", Dir::kHand, "hand_kp21",
             pair(VYN_HAND_make_keypoint_context_from_file,
                  VYN_HAND_make_keypoint_context_from_memory),
             kLowered, kLowered},
            {"hand keypoint gesture", Dir::kHand, "hand_skele",
             pair(VYN_HAND_make_keypoint_gesture_context_from_file,
                  VYN_HAND_make_keypoint_gesture_context_from_memory),
             kLowered, kLowered},
            {"tarvo", Dir::kAnalysis, "hum_tarvo",
             pair(VYN_HUM_make_tarvo_context_from_file, VYN_HUM_make_tarvo_context_from_memory),
             kLowered, kLowered},
            {"hair segmentation", Dir::kAnalysis, "hum_hair",
             pair(VYN_HUM_make_hair_segmentation_context_from_file,
                  VYN_HUM_make_hair_segmentation_context_from_memory),
             kLowered, kLowered},
            {"Ctupper", Dir::kAnalysis, "hum_ctupper",
             pair(VYN_HUM_make_human_Ctupper_context_from_file,
                  VYN_HUM_make_human_Ctupper_context_from_memory),
             kLowered, kLowered},
            {"Nml", Dir::kAnalysis, "hum_nml",
             pair(VYN_HUM_make_human_Nml_context_from_file,
                  VYN_HUM_make_human_Nml_context_from_memory),
             kLowered, kLowered},
            {"human detect", Dir::kAnalysis, "hum_detect",
             pair(VYN_HUM_make_human_detect_context_from_file,
                  VYN_HUM_make_human_detect_context_from_memory),
             kLowered, kLowered},
            {"fine segmentation", Dir::kAnalysis, "hum_fine",
             pair(VYN_HUM_make_human_fine_segmentation_context_from_file,
                  VYN_HUM_make_human_fine_segmentation_context_from_memory),
             kLowered, kLowered},
            {"human segmentation", Dir::kAnalysis, "hum_seg",
             pair(VYN_HUM_make_human_segmentation_context_from_file,
                  VYN_HUM_make_human_segmentation_context_from_memory),
             kLowered, kLowered},
            {"inpainting", Dir::kAnalysis, "hum_inpaint",
             pair(VYN_HUM_make_human_inpainting_context_from_file,
                  VYN_HUM_make_human_inpainting_context_from_memory),
             kLowered, kLowered},
            {"video segmentation", Dir::kAnalysis, "hum_video",
             pair(VYN_HUM_make_human_video_segmentation_context_from_file,
                  VYN_HUM_make_human_video_segmentation_context_from_memory),
             kLowered, kLowered},
            {"mutil segmentation", Dir::kAnalysis, "hum_mutil",
             pair(VYN_HUM_make_mutil_segmentation_context_from_file,
                  VYN_HUM_make_mutil_segmentation_context_from_memory),
             kLowered, kLowered},
            {"skeleton", Dir::kAnalysis, "hum_skeleton",
             pair(VYN_HUM_make_skeleton_context_from_file,
                  VYN_HUM_make_skeleton_context_from_memory, &two),
             kLowered, kLowered},
            {"skeleton detect", Dir::kAnalysis, "hum_skeleton_only",
             pair(VYN_HUM_make_skeleton_detect_context_from_file,
                  VYN_HUM_make_skeleton_detect_context_from_memory),
             kLowered, kLowered},
            {"segmentation v2", Dir::kAnalysis, "hum_v2_four",
             pair(VYN_HUM_make_human_segmentation_context_v2_from_file,
                  VYN_HUM_make_human_segmentation_context_v2_from_memory),
             kKept, kKept},
            {"extern-C segmentation", Dir::kAnalysis, "hum_ext_tqr",
             pair(VYN_HUM_make_human_segmentation_extern_c_opr_context_from_file,
                  VYN_HUM_make_human_segmentation_extern_c_opr_context_from_memory),
             kKept, kLowered},
            {"extern-C segmentation on a plug-in", Dir::kAnalysis, "hum_ext_echo",
             pair(VYN_HUM_make_human_segmentation_extern_c_opr_context_from_file,
                  VYN_HUM_make_human_segmentation_extern_c_opr_context_from_memory),
             kKept, kLowered},
            {"AIA segmentation", Dir::kAnalysis, "hum_aia_u8",
             pair(VYN_HUM_make_human_segmentation_aia_extern_c_opr_context_from_file,
                  VYN_HUM_make_human_segmentation_aia_extern_c_opr_context_from_memory),
             kKept, kLowered},
    });
}

// Of the enhancement families only the glare pipeline's drivers and the raw
// deflare context's memory maker lower it.
TEST_F(MakerLogLevel, EnhancementFamilies) {
    // The Hexagon NN makers take no option argument, so they do not fit pair() and are wrapped by
    // hand into the two-argument form.
    const Makers hexagon_denoise = {
            [](const char* p, void** out) { return VYN_make_denoise_hexagon_nn_context_from_file(p, out); },
            [](const void* d, void** out) {
                return VYN_make_denoise_hexagon_nn_context_from_memory(d, out);
            }};
    const Makers hexagon_flare = {
            [](const char* p, void** out) { return VYN_make_flare_hexagon_nn_context_from_file(p, out); },
            [](const void* d, void** out) {
                return VYN_make_flare_hexagon_nn_context_from_memory(d, out);
            }};
    // These makers take two more integers after the out pointer, which pair() has no place for.
    // The lambdas fix both at 1 and pass a null option, as pair() does by default.
    const Makers glare = {
            [](const char* p, void** out) {
                return VYN_make_Inpaint_PPL_context_from_file(p, nullptr, out, 1, 1);
            },
            [](const void* d, void** out) {
                return VYN_make_Inpaint_PPL_context_from_memory(d, nullptr, out, 1, 1);
            }};
    // Raw deflare is the only row here whose two levels differ, and the glare pipeline the only
    // one that expects 2 from both makers. The rest must leave the 3 they were given.
    check({
            {"denoise", Dir::kAnalysis, "dn_plain",
             pair(VYN_make_denoise_context_from_file, VYN_make_denoise_context_from_memory), kKept,
             kKept},
            {"flare", Dir::kAnalysis, "fl_echo",
             pair(VYN_make_flare_context_from_file, VYN_make_flare_context_from_memory), kKept,
             kKept},
            {"denoise on Hexagon NN", Dir::kAnalysis, "hx_plain", hexagon_denoise, kKept, kKept},
            {"flare on Hexagon NN", Dir::kAnalysis, "hx_invert", hexagon_flare, kKept, kKept},
            {"full-NR denoise", Dir::kAnalysis, "fnr_c3",
             pair(VYN_make_fullnr_denoise_context_from_file,
                  VYN_make_fullnr_denoise_context_from_memory),
             kKept, kKept},
            {"YUV denoise", Dir::kAnalysis, "yuv_three",
             pair(VYN_make_yuv_denoise_context_from_file, VYN_make_yuv_denoise_context_from_memory),
             kKept, kKept},
            {"adapter", Dir::kAnalysis, "ad_null",
             pair(VYN_make_adapter_context_from_file, VYN_make_adapter_context_from_memory), kKept,
             kKept},
            {"General", Dir::kAnalysis, "gen_pred",
             pair(VYN_make_General_context_from_file, VYN_make_General_context_from_memory),
             kKept, kKept},
            {"HDR", Dir::kAnalysis, "hdr_echo",
             pair(VYN_make_hdr_context_from_file, VYN_make_hdr_context_from_memory), kKept, kKept},
            {"SR", Dir::kAnalysis, "sr_img",
             pair(VYN_make_sr_context_from_file, VYN_make_sr_context_from_memory), kKept, kKept},
            {"YUV SR", Dir::kAnalysis, "yuvsr_echo",
             pair(VYN_YUVSR_make_sr_context_from_file, VYN_YUVSR_make_sr_context_from_memory),
             kKept, kKept},
            {"raw deflare", Dir::kAnalysis, "df_dsp",
             pair(VYN_make_deflare_extern_c_opr_context_from_file,
                  VYN_make_deflare_extern_c_opr_context_from_memory),
             kKept, kLowered},
            {"AIA deflare", Dir::kAnalysis, "dfa_echo",
             pair(VYN_DeflareAIA_make_extern_c_opr_context_from_file,
                  VYN_DeflareAIA_make_extern_c_opr_context_from_memory),
             kKept, kKept},
            {"glare pipeline", Dir::kAnalysis, "inpaint7", glare, kLowered, kLowered},
    });
}

// The liveness, driver-status and PERCLOS drivers lower it; the other
// classifier and monitoring drivers leave it.
TEST_F(MakerLogLevel, LivenessAndMonitoringFamilies) {
    // In each row both makers are expected to leave the same level. The scene and extern-C scene
    // rows read one pack through different makers, so only the label tells their failures apart.
    check({
            {"depth liveness", Dir::kAnalysis, "live_depth",
             pair(VYN_LIVE_make_depth_context_from_file, VYN_LIVE_make_depth_context_from_memory),
             kLowered, kLowered},
            {"fmp liveness", Dir::kAnalysis, "fmp_flag0",
             pair(VYN_LIVE_make_fmp_context_from_file, VYN_LIVE_make_fmp_context_from_memory),
             kLowered, kLowered},
            {"idmix liveness", Dir::kAnalysis, "live_idmix",
             pair(VYN_LIVE_make_idmix_context_from_file, VYN_LIVE_make_idmix_context_from_memory),
             kLowered, kLowered},
            {"IR liveness", Dir::kAnalysis, "live_ir",
             pair(VYN_LIVE_make_ir_context_from_file, VYN_LIVE_make_ir_context_from_memory),
             kLowered, kLowered},
            {"RGB-IR liveness", Dir::kAnalysis, "live_rgb_ir",
             pair(VYN_LIVE_make_rgb_ir_context_from_file,
                  VYN_LIVE_make_rgb_ir_context_from_memory),
             kLowered, kLowered},
            {"driver status", Dir::kAnalysis, "ds_bgr",
             pair(VYN_make_driver_status_context_from_file,
                  VYN_make_driver_status_context_from_memory),
             kLowered, kLowered},
            {"PERCLOS", Dir::kAnalysis, "perclos_echo",
             pair(VYN_make_perclos_context_from_file, VYN_make_perclos_context_from_memory),
             kLowered, kLowered},
            {"beauty", Dir::kAnalysis, "beauty_bgr",
             pair(VYN_make_beauty_context_from_file, VYN_make_beauty_context_from_memory), kKept,
             kKept},
            {"diffusor", Dir::kAnalysis, "diffusor_echo",
             pair(VYN_make_diffusor_context_from_file, VYN_make_diffusor_context_from_memory),
             kKept, kKept},
            {"human attribute", Dir::kAnalysis, "attr_rows",
             pair(VYN_make_human_attr_context_from_file, VYN_make_human_attr_context_from_memory),
             kKept, kKept},
            {"NNP", Dir::kAnalysis, "nnp_pred",
             pair(VYN_make_nnp_context_from_file, VYN_make_nnp_context_from_memory), kKept, kKept},
            {"optical flow", Dir::kAnalysis, "flow_tqr",
             pair(VYN_make_optical_flow_context_from_file,
                  VYN_make_optical_flow_context_from_memory),
             kKept, kKept},
            {"QR code", Dir::kAnalysis, "qr_echo",
             pair(VYN_make_qrcode_context_from_file, VYN_make_qrcode_context_from_memory), kKept,
             kKept},
            {"scene", Dir::kAnalysis, "scene_tqr",
             pair(VYN_make_scene_context_from_file, VYN_make_scene_context_from_memory), kKept,
             kKept},
            {"extern-C scene", Dir::kAnalysis, "scene_tqr",
             pair(VYN_make_scene_extern_c_opr_context_from_file,
                  VYN_make_scene_extern_c_opr_context_from_memory),
             kKept, kKept},
            {"scene segmentation", Dir::kAnalysis, "seg_echo",
             pair(VYN_make_scene_segment_context_from_file,
                  VYN_make_scene_segment_context_from_memory),
             kKept, kKept},
    });
}

}  // namespace
