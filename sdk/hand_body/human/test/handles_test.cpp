// Every human entry refuses a context handed where an image belongs (the
// handle is one the library made, of another kind) before touching it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/human_test_util.h"

namespace {

using namespace human_test;

// Passes a segmentation context, cast to an image, to each entry in a table, and expects
// VYN_STATUS_WRONG_CONTEXT. A row pairs a model pack and its maker with a lambda that makes the
// call, so the loop can build a fresh context of the right kind and leave the image as the only
// wrong argument. The lambdas write to result variables declared before the table. A last call on
// the v2 entry shows that wrong handles in slots its mask leaves out do no harm.
TEST(HumanHandlesTest, AContextInPlaceOfAnImage) {
    // Comes before any context is made, because the makers of the extern_c_opr rows work through
    // the plug-in.
    load_fake_plugin();
    Ctx other("hum_seg", VYN_HUM_make_human_segmentation_context_from_memory);
    ASSERT_EQ(0, other.status);
    // The cast from void* compiles for any handle and keeps the address, so only a check inside
    // the entry can tell the two kinds apart.
    const Image* wrong = static_cast<const Image*>(other.ctx);
    OwnedImage bgr = bgr_image(4, 4);
    OwnedImage f32 = float_image(4, 4, VYN_IMAGE_F32C3, 3);
    const int32_t rect[4] = {};
    const HumanSegResult* seg = nullptr;
    HumanNmlResult nml{};
    TarvoScore tarvo{};
    HumanCtupperResult ct{};
    const HumanInpaintingResult* inpaint = nullptr;
    const ResultList* list = nullptr;
    uint64_t mask = 1;
    struct Case {
        const char* pack;
        MemoryMaker maker;
        // The lambdas capture the locals above by reference, so the table must not outlive this
        // test body.
        std::function<int(void*)> call;
    };
    const Case cases[] = {
            {"hum_seg", VYN_HUM_make_human_segmentation_context_from_memory,
             [&](void* c) { return VYN_HUM_segment(c, wrong, nullptr, &seg); }},
            {"hum_nml", VYN_HUM_make_human_Nml_context_from_memory,
             [&](void* c) { return VYN_HUM_nml(c, wrong, nullptr, &nml); }},
            {"hum_tarvo", VYN_HUM_make_tarvo_context_from_memory,
             [&](void* c) { return VYN_HUM_detect(c, wrong, rect, &tarvo); }},
            {"hum_ctupper", VYN_HUM_make_human_Ctupper_context_from_memory,
             [&](void* c) { return VYN_HUM_Ctupper(c, wrong, nullptr, &ct); }},
            {"hum_inpaint", VYN_HUM_make_human_inpainting_context_from_memory,
             [&](void* c) { return VYN_HUM_inpainting(c, wrong, f32.image, nullptr, &inpaint); }},
            {"hum_inpaint", VYN_HUM_make_human_inpainting_context_from_memory,
             [&](void* c) { return VYN_HUM_inpainting(c, f32.image, wrong, nullptr, &inpaint); }},
            {"hum_v2_four", VYN_HUM_make_human_segmentation_context_v2_from_memory,
             [&](void* c) {
                 // The wrong handle sits in slot 0, the one that mask 1 selects.
                 const Image* images[3] = {wrong, nullptr, nullptr};
                 return VYN_HUM_segment_v2(c, images, &mask, &list);
             }},
            {"hum_ext_echo", VYN_HUM_make_human_segmentation_extern_c_opr_context_from_memory,
             [&](void* c) {
                 return VYN_HUM_segment_extern_c_opr(c, wrong, nullptr, &seg, false, 3, 1);
             }},
            {"hum_ext_u8_2ch", VYN_HUM_make_human_segmentation_extern_c_opr_context_from_memory,
             [&](void* c) { return VYN_HUM_segment_extern_c_opr_uint8(c, wrong, nullptr, &seg); }},
            {"hum_aia_u8", VYN_HUM_make_human_segmentation_aia_extern_c_opr_context_from_memory,
             [&](void* c) {
                 return VYN_HUM_segment_aia_extern_c_opr(c, wrong, nullptr, &seg, true, 3, 0);
             }},
    };
    int i = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.pack) + " case " + std::to_string(i++));
        Ctx c(k.pack, k.maker);
        // Stops here if the context was not made, since the status below would then say nothing
        // about the image.
        ASSERT_EQ(0, c.status);
        EXPECT_EQ(VYN_STATUS_WRONG_CONTEXT, k.call(c.ctx));
    }
    // the v2 entry checks only the images it feeds
    Ctx v2("hum_v2_four", VYN_HUM_make_human_segmentation_context_v2_from_memory);
    // With mask still 1 only slot 0 is fed, and it holds a real image, so the call succeeds.
    const Image* images[3] = {bgr.image, wrong, wrong};
    EXPECT_EQ(0, VYN_HUM_segment_v2(v2.ctx, images, &mask, &list));
}

}  // namespace
