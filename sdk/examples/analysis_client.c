/*
 * A client of libvynbase_fd that knows only its exported header: it makes
 * images from raw planes (tools/make_client_planes.py), runs every
 * classifier family on them and then a table of bad inputs, each row with
 * the status it must give.
 *
 *   analysis_client PACK_DIR PLANE_DIR [C_OPR_PLUGIN [HAND_PACK_DIR]]
 *
 * PACK_DIR holds the families' memory packs (<name>.mem); PLANE_DIR the
 * planes and their list planes.txt; C_OPR_PLUGIN the extern-C plug-in of
 * the human segmentation packs; HAND_PACK_DIR the hand contexts' packs. Prints one line per failed row and
 * "N passed, N failed".
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vynbase_fd.h"

/* Upper bound of the picture list: read_planes stops after this many entries, and main keeps an
   array of this size. */
#define MAX_PLANES 64

/* One picture from planes.txt. data is the raw plane that read_file allocated and image the handle
   made from it; main releases image first and frees data afterwards. name and kind are sized for
   the %31s and %15s in read_planes plus the terminator, so a change here needs the same change
   there. */
typedef struct Plane {
    char name[32], kind[16];
    uint64_t height, width, channels;
    void* data;
    Image* image;
} Plane;

/* Totals that expect keeps for the whole run; the closing line and the exit code come from them. */
static int g_passed, g_failed;

/* Counts one check. It also takes conditions: expect(dr && dr->status == 2, 1, what) passes when
   the condition yields 1, and a failure then prints as status 0, expected 1. A failing row only
   raises g_failed, so the rows after it still run. */
static void expect(int got, int want, const char* what) {
    if (got == want) {
        ++g_passed;
        return;
    }
    ++g_failed;
    printf("FAILED: %s: status %d, expected %d\n", what, got, want);
}

/* Reads a whole file into a malloc'd block that the caller frees. Returns NULL when the file
   cannot be opened or the read comes up short. size may be NULL, and it is left untouched when the
   open fails. No terminator is appended, so the block must not be used as a C string. */
static void* read_file(const char* dir, const char* name, size_t* size) {
    char path[1024];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    /* malloc(0) may return NULL, so an empty file gets one byte and still counts as read rather
       than as missing. */
    void* data = malloc(n > 0 ? (size_t)n : 1);
    if (data && fread(data, 1, (size_t)n, f) != (size_t)n) {
        free(data);
        data = NULL;
    }
    fclose(f);
    if (size) *size = (size_t)n;
    return data;
}

/* Maps a kind from planes.txt to its single image flag. An unknown kind gives 0, which sends
   make_image to its default case and makes read_planes return -1. */
static int plane_flag(const char* kind) {
    static const struct {
        const char* kind;
        int flag;
    } kinds[] = {{"bgr", VYN_IMAGE_BGR},    {"gray", VYN_IMAGE_GRAY},   {"yuv", VYN_IMAGE_YUV},
                 {"yuv2", VYN_IMAGE_YUV2},  {"depth", VYN_IMAGE_DEPTH}, {"rggb", VYN_IMAGE_RGGB},
                 {"f32c3", VYN_IMAGE_F32C3}};
    for (size_t i = 0; i < sizeof(kinds) / sizeof(kinds[0]); ++i)
        if (!strcmp(kinds[i].kind, kind)) return kinds[i].flag;
    return 0;
}

static Image* make_image(const Plane* p) {
    ImageDesc d;
    /* Zeroing first leaves the planes that are not chosen below NULL, so the descriptor names
       exactly one plane. */
    memset(&d, 0, sizeof(d));
    d.flags = plane_flag(p->kind);
    d.height = p->height;
    d.width = p->width;
    d.channels = p->channels;
    /* The switch can compare flags for equality because plane_flag yields one flag at a time. A
       kind added to plane_flag needs a case here as well, or its pictures end in the default and
       are refused. */
    switch (d.flags) {
        case VYN_IMAGE_BGR: d.bgr = p->data; break;
        case VYN_IMAGE_GRAY: d.gray = p->data; break;
        case VYN_IMAGE_YUV: d.yuv = p->data; break;
        case VYN_IMAGE_YUV2: d.yuv2 = p->data; break;
        case VYN_IMAGE_DEPTH: d.depth = p->data; break;
        case VYN_IMAGE_RGGB: d.rggb = p->data; break;
        case VYN_IMAGE_F32C3: d.f32c3 = p->data; break;
        default: return NULL;
    }
    Image* image = NULL;
    return VYN_make_image(&d, &image) == VYN_STATUS_OK ? image : NULL;
}

/* Fills planes from planes.txt and returns how many were read, or -1 when the list cannot be
   opened or a picture cannot be loaded. An entry has six fields: name, kind, height, width,
   channels and file name. Reading ends at the first entry that does not yield all six, so the end
   of the file and a malformed entry both close the list without an error. */
static int read_planes(const char* dir, Plane* planes) {
    char path[1024];
    snprintf(path, sizeof(path), "%s/planes.txt", dir);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    int n = 0;
    char file[64];
    while (n < MAX_PLANES) {
        Plane* p = &planes[n];
        /* The widths 31, 15 and 63 each leave one byte for the terminator in name, kind and file. */
        if (fscanf(f, "%31s %15s %lu %lu %lu %63s", p->name, p->kind, (unsigned long*)&p->height,
                   (unsigned long*)&p->width, (unsigned long*)&p->channels, file) != 6)
            break;
        p->data = read_file(dir, file, NULL);
        p->image = p->data ? make_image(p) : NULL;
        /* image is NULL both when the file could not be read and when the library refused the
           plane, so either one ends the list, and with it the whole run. */
        if (!p->image) {
            printf("cannot make an image of %s\n", file);
            fclose(f);
            return -1;
        }
        ++n;
    }
    fclose(f);
    return n;
}

/* Matches name and kind together, because one picture may be listed once per kind. Returns the
   first hit, or NULL when there is none. */
static const Plane* find(const Plane* planes, int n, const char* name, const char* kind) {
    for (int i = 0; i < n; ++i)
        if (!strcmp(planes[i].name, name) && !strcmp(planes[i].kind, kind)) return &planes[i];
    return NULL;
}

/* The signature shared by the makers of many families. It lets make and maker_rows serve them all
   with one body; families with another option type need their own loader, as in make_hand. */
typedef int (*MemoryMaker)(const void*, const DeviceOption*, void**);
typedef int (*FileMaker)(const char*, const DeviceOption*, void**);

/* Declared up here because main calls these two while their definitions follow it. */
static void liveness_rows(const char* dir, const Plane* planes, int n);
static void inpaint_rows(const char* dir, const Plane* p, void* other_ctx);

/* Loads <pack>.mem and makes a context from it with default options, counted as one row named
   after the pack. A missing file gives status -1, so it shows up as a failed row, and the NULL
   return lets the caller skip the family. The pack's bytes go out through blob and belong to the
   caller, who releases the context first and frees them afterwards. */
static void* make(const char* dir, const char* pack, MemoryMaker maker, void** blob) {
    char name[128];
    snprintf(name, sizeof(name), "%s.mem", pack);
    *blob = read_file(dir, name, NULL);
    void* ctx = NULL;
    int status = *blob ? maker(*blob, NULL, &ctx) : -1;
    expect(status, VYN_STATUS_OK, pack);
    return ctx;
}

/* Bad inputs for one family's pair of makers: a null path, a null pack, a null ctx, and the pack
   <pack>_two.mem, which must give 4. It needs no context of the family, so it can run before or
   after the family's other rows. */
static void maker_rows(const char* dir, const char* pack, FileMaker file_maker,
                       MemoryMaker memory_maker) {
    char path[1024], what[160], two[128];
    /* ctx starts as its own address, which is not NULL and cannot be mistaken for a new context.
       The last row can then tell an untouched ctx from one that a failing maker cleared or filled. */
    void* ctx = (void*)&ctx;
    snprintf(path, sizeof(path), "%s/%s/pack.cfg", dir, pack);
    snprintf(what, sizeof(what), "%s: null path", pack);
    expect(file_maker(NULL, NULL, &ctx), VYN_STATUS_NULL_ARGUMENT, what);
    snprintf(what, sizeof(what), "%s: null ctx", pack);
    expect(file_maker(path, NULL, NULL), VYN_STATUS_NULL_ARGUMENT, what);
    expect(memory_maker(NULL, NULL, &ctx), VYN_STATUS_NULL_ARGUMENT, what);
    snprintf(two, sizeof(two), "%s_two.mem", pack);
    void* blob = read_file(dir, two, NULL);
    snprintf(what, sizeof(what), "%s: two models", pack);
    /* When the pack file cannot be read the status is -1, which differs from 4, so a missing file
       fails the row instead of passing unnoticed. */
    expect(blob ? memory_maker(blob, NULL, &ctx) : -1, 4, what);
    snprintf(what, sizeof(what), "%s: ctx kept after a failed maker", pack);
    expect(ctx == (void*)&ctx, 1, what);
    free(blob);
}

/* The monitoring, attribute, flow and scene families on every picture, then
 * their bad inputs. */
static void monitoring_families(const char* packs, const Plane* planes, int n) {
    /* Each pack's bytes are kept beside its context until the end of the function, where the
       contexts are released before the bytes are freed. */
    void *ds_blob, *pc_blob, *attr_blob, *flow_blob, *scene_blob;
    void* ds = make(packs, "ds_bgr", VYN_make_driver_status_context_from_memory, &ds_blob);
    void* pc = make(packs, "perclos_echo", VYN_make_perclos_context_from_memory, &pc_blob);
    void* attr = make(packs, "attr_rows", VYN_make_human_attr_context_from_memory, &attr_blob);
    void* flow = make(packs, "flow_tqr", VYN_make_optical_flow_context_from_memory, &flow_blob);
    void* scene = make(packs, "scene_tqr", VYN_make_scene_context_from_memory, &scene_blob);
    /* The calls below pass one family's context to another family's function, so the whole set is
       needed. make has already counted the maker that failed. */
    if (!ds || !pc || !attr || !flow || !scene) return;
    for (int i = 0; i < n; ++i) {
        char what[128];
        Image* image = planes[i].image;
        int32_t h = (int32_t)planes[i].height, w = (int32_t)planes[i].width;
        /* face is the middle half of the picture: at 320 x 240 it runs from (80, 60) to (240,
           180). boxes are the top-left and bottom-right quarters, so they stay within the
           picture's bounds. */
        IntRect face = {w / 4, h / 4, w * 3 / 4, h * 3 / 4};
        IntRect boxes[2] = {{0, 0, w / 2, h / 2}, {w / 2, h / 2, w, h}};
        const DriverStatusResult* dr = NULL;
        const float* pv = NULL;
        HumanAttributeItem items[2];
        /* hr borrows items, which has room for the two boxes passed below. Its count starts at 0,
           so the later check for 2 shows that the call wrote the count itself. */
        HumanAttributeResult hr = {0, items};
        const ResultList* sr = NULL;
        /* The precisions 31 and 15 are the longest name and kind a Plane can hold, which bounds
           the text that goes into what. */
        snprintf(what, sizeof(what), "driver status on %.31s.%.15s", planes[i].name,
                 planes[i].kind);
        /* i % 4 walks through the orientations 0 to 3 as the pictures go by; 4 is the first value
           that the table below expects to be refused. */
        expect(VYN_predict_driver_status(ds, image, face, (uint32_t)i % 4, &dr), 0, what);
        /* dr is NULL again for each picture, so this fails if the call reports success without
           setting a result. Status 2 is what this pack has to yield on every picture. */
        expect(dr && dr->status == 2, 1, what);
        snprintf(what, sizeof(what), "perclos on %.31s.%.15s", planes[i].name, planes[i].kind);
        /* The two flags vary with i so that the first four pictures cover the four combinations:
           (0, 1), (1, 0), (0, 0) and (1, 1). */
        expect(VYN_predict_perclos(pc, image, face, i % 2, i % 3 == 0, &pv), 0, what);
        snprintf(what, sizeof(what), "human attributes on %.31s.%.15s", planes[i].name,
                 planes[i].kind);
        expect(VYN_predict_human_attr(attr, image, boxes, 2, &hr), 0, what);
        expect(hr.count, 2, what);
        snprintf(what, sizeof(what), "scene on %.31s.%.15s", planes[i].name, planes[i].kind);
        expect(VYN_predict_scene(scene, image, (uint32_t)i % 4, &sr), 0, what);
        expect(sr && sr->count == 5, 1, what);
    }
    float in[24];
    /* The input counts from 0 to 23, so data[23] == 23 shows that the last value came through in
       its place. short_fi points at the same floats but states 23 of them, one fewer than the call
       accepts. */
    for (int i = 0; i < 24; ++i) in[i] = (float)i;
    FlowInput fi = {in, 24}, short_fi = {in, 23}, null_fi = {NULL, 24};
    FlowResult fr;
    expect(VYN_predict_optical_flow(flow, &fi, &fr), 0, "optical flow");
    expect(fr.dims[0] == 4 && fr.data[23] == 23.f, 1, "optical flow values");

    Image* a = planes[0].image;
    /* outside lies wholly above and to the left of the picture. empty has left equal to right,
       both 20, so it covers nothing although it is 20 high. Either one must give 10. */
    IntRect face = {10, 10, 60, 60}, outside = {-50, -50, -10, -10}, empty = {20, 20, 20, 40};
    const DriverStatusResult* dr = NULL;
    const float* pv = NULL;
    HumanAttributeItem items[2];
    HumanAttributeResult hr = {0, items}, no_items = {0, NULL};
    const ResultList* sr = NULL;
    const char* text = NULL;
    int64_t d = 0;
    /* Starts as its own address so that the check after the table sees a real change: the maker
       that refuses flow_neuron.mem with status 1 must set it to NULL. The failures in maker_rows
       differ, as they have to leave ctx as it was. */
    void* none = (void*)&none;
    void* neuron_blob = read_file(packs, "flow_neuron.mem", NULL);
    /* The calls run while this array is initialised, and the loop below only compares the stored
       statuses, so a new row is one line of name, call and expected status. Here 3 answers a null
       argument, 10 a value out of range such as orientation 4, a count of 0 or 23 floats, and 2 a
       handle of another kind or a query that the context does not serve. */
    struct {
        const char* what;
        int status, want;
    } rows[] = {
            {"driver status null ctx", VYN_predict_driver_status(NULL, a, face, 0, &dr), 3},
            {"driver status null image", VYN_predict_driver_status(ds, NULL, face, 0, &dr), 3},
            {"driver status null result", VYN_predict_driver_status(ds, a, face, 0, NULL), 3},
            {"driver status orientation 4", VYN_predict_driver_status(ds, a, face, 4, &dr), 10},
            {"driver status box outside", VYN_predict_driver_status(ds, a, outside, 0, &dr), 10},
            {"driver status scene ctx", VYN_predict_driver_status(scene, a, face, 0, &dr), 2},
            {"driver status ctx as image",
             VYN_predict_driver_status(ds, (const Image*)pc, face, 0, &dr), 2},
            {"perclos null image", VYN_predict_perclos(pc, NULL, face, false, false, &pv), 3},
            {"perclos empty box", VYN_predict_perclos(pc, a, empty, false, false, &pv), 10},
            {"perclos box outside", VYN_predict_perclos(pc, a, outside, false, false, &pv), 10},
            {"perclos ds ctx", VYN_predict_perclos(ds, a, face, false, false, &pv), 2},
            {"describe of perclos", VYN_describe(pc, &text), 2},
            {"colour spaces of flow", VYN_get_color_spaces(flow, (int*)&d), 2},
            {"human attributes null rects", VYN_predict_human_attr(attr, a, NULL, 1, &hr), 3},
            {"human attributes count 0", VYN_predict_human_attr(attr, a, &face, 0, &hr), 10},
            {"human attributes count -1", VYN_predict_human_attr(attr, a, &face, -1, &hr), 10},
            {"human attributes null items", VYN_predict_human_attr(attr, a, &face, 1, &no_items),
             3},
            {"optical flow null input", VYN_predict_optical_flow(flow, NULL, &fr), 3},
            {"optical flow null data", VYN_predict_optical_flow(flow, &null_fi, &fr), 3},
            {"optical flow 23 floats", VYN_predict_optical_flow(flow, &short_fi, &fr), 10},
            {"optical flow describe null d1", VYN_describe_optical_flow(flow, &d, NULL, &d), 3},
            {"optical flow scene ctx", VYN_predict_optical_flow(scene, &fi, &fr), 2},
            {"optical flow neuron-aia maker",
             neuron_blob ? VYN_make_optical_flow_context_from_memory(neuron_blob, NULL, &none) : -1,
             1},
            {"scene orientation 4", VYN_predict_scene(scene, a, 4, &sr), 10},
            {"scene null result", VYN_predict_scene_extern_c_opr(scene, a, 0, NULL), 3},
            {"scene text null str", VYN_class_string(scene, NULL), 3},
            {"scene text flow ctx", VYN_show_class_string(flow, &text), 2},
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i)
        expect(rows[i].status, rows[i].want, rows[i].what);
    expect(none == NULL, 1, "no optical-flow context made");
    maker_rows(packs, "ds_bgr", VYN_make_driver_status_context_from_file,
               VYN_make_driver_status_context_from_memory);
    maker_rows(packs, "perclos_echo", VYN_make_perclos_context_from_file,
               VYN_make_perclos_context_from_memory);
    maker_rows(packs, "attr_rows", VYN_make_human_attr_context_from_file,
               VYN_make_human_attr_context_from_memory);
    maker_rows(packs, "flow_tqr", VYN_make_optical_flow_context_from_file,
               VYN_make_optical_flow_context_from_memory);
    maker_rows(packs, "scene_tqr", VYN_make_scene_context_from_file,
               VYN_make_scene_context_from_memory);
    /* The extern-C makers are tried on the same scene pack as the plain pair above, so both pairs
       must refuse bad input alike. */
    maker_rows(packs, "scene_tqr", VYN_make_scene_extern_c_opr_context_from_file,
               VYN_make_scene_extern_c_opr_context_from_memory);
    void* blobs[] = {ds_blob, pc_blob, attr_blob, flow_blob, scene_blob, neuron_blob};
    void* ctxs[] = {ds, pc, attr, flow, scene};
    /* Contexts go first and the packs they were made from afterwards. neuron_blob is NULL when its
       file is missing, which free accepts. */
    for (size_t i = 0; i < sizeof(ctxs) / sizeof(ctxs[0]); ++i) VYN_release(ctxs[i]);
    for (size_t i = 0; i < sizeof(blobs) / sizeof(blobs[0]); ++i) free(blobs[i]);
}
#include "analysis_client_human.inc"
#include "analysis_client_enhance.inc"

/* Like MemoryMaker but with the hand families' option type. It is a type of its own because
   calling a function through a pointer with another signature is undefined in C. */
typedef int (*HandMaker)(const void*, const HandBatchOption*, void**);

/* Does for the hand families what make does for the others: one counted row per pack, -1 for a
   missing file, and the bytes left to the caller through blob. */
static void* make_hand(const char* dir, const char* pack, HandMaker maker, void** blob) {
    char name[128];
    snprintf(name, sizeof(name), "%s.mem", pack);
    *blob = read_file(dir, name, NULL);
    void* ctx = NULL;
    int status = *blob ? maker(*blob, NULL, &ctx) : -1;
    expect(status, VYN_STATUS_OK, pack);
    return ctx;
}

/* The hand contexts on a BGR picture, then their bad inputs. */
static void hand_rows(const char* dir, Image* image, uint64_t height, uint64_t width) {
    void *det_blob, *gesture_blob, *kp_blob, *skele_blob;
    det_blob = read_file(dir, "hand_grid.mem", NULL);
    void* det = NULL;
    /* The detector's maker is called directly instead of through make_hand, with the same rule
       that a missing file gives -1 and so a failed row. */
    expect(det_blob ? VYN_HAND_make_detector_context_from_memory(det_blob, NULL, &det) : -1, 0,
           "hand_grid");
    void* gesture = make_hand(dir, "hand_gesture", VYN_HAND_make_gesture_context_from_memory,
                              &gesture_blob);
    void* kp = make_hand(dir, "hand_kp21", VYN_HAND_make_keypoint_context_from_memory, &kp_blob);
    void* skele = make_hand(dir, "hand_skele", VYN_HAND_make_keypoint_gesture_context_from_memory,
                            &skele_blob);
    const ResultList* rl = NULL;
    const void* out = NULL;
    DetectParams wild, outside, turned, huge;
    memset(&wild, 0, sizeof(wild));
    /* A region over the whole int32_t range must be accepted. Its width, INT32_MAX - INT32_MIN =
       4294967295, does not fit in 32 signed bits, so the row exercises arithmetic that would
       overflow if the edges were subtracted as they stand. */
    wild.roi_left = wild.roi_top = INT32_MIN;
    wild.roi_right = wild.roi_bottom = INT32_MAX;
    wild.min_face_size = 256;
    outside = wild;
    /* right and bottom keep INT32_MAX, so this region is one pixel wide and high at the far end of
       the range: not empty in itself, but without overlap with the picture. */
    outside.roi_left = outside.roi_top = INT32_MAX - 1;
    turned = wild;
    turned.orientation = 4;
    huge = wild;
    /* The other fields stay as in wild, which is accepted with 256, so only this value can cause
       the expected 10. */
    huge.min_face_size = UINT64_MAX;
    int32_t one = 1, zero = 0;
    /* Both hands are the top-left quarter of the picture and differ only in the bytes stored at
       angle. */
    DetectRect hands[2];
    memset(hands, 0, sizeof(hands));
    hands[0].left = hands[1].left = 0;
    hands[0].top = hands[1].top = 0;
    hands[0].right = hands[1].right = (int32_t)(width / 2);
    hands[0].bottom = hands[1].bottom = (int32_t)(height / 2);
    /* memcpy stores the integer's bit pattern in angle; an assignment would convert the value if
       the field is a floating type. The skele rows depend on it: the call with hands[0] alone,
       which carries 1, must succeed, and the call with both must give 10 because the second hand
       carries 0. */
    memcpy(&hands[0].angle, &one, sizeof(one));
    memcpy(&hands[1].angle, &zero, sizeof(zero));
    /* beyond ends one pixel past the right edge: for a width of 320 its right is 321. empty keeps
       its width but has bottom equal to top, both 0. Both are copies of hands[0], so the box is
       the only thing wrong with them. */
    DetectRect beyond = hands[0];
    beyond.right = (int32_t)width + 1;
    DetectRect empty = hands[0];
    empty.bottom = empty.top;
    /* A null hands pointer must give 3 even with count 0, while count 0 with real hands succeeds.
       The count of -1 arrives as 18446744073709551615; like the count above the limit it comes
       with an array of only two hands, so it has to be refused before the list is walked. */
    struct {
        const char* what;
        int status, want;
    } rows[] = {
            {"hand detect", VYN_HAND_detect(det, image, NULL, &rl), 0},
            {"hand detect null ctx", VYN_HAND_detect(NULL, image, NULL, &rl), 3},
            {"hand detect null image", VYN_HAND_detect(det, NULL, NULL, &rl), 3},
            {"hand detect null result", VYN_HAND_detect(det, image, NULL, NULL), 3},
            {"hand detect wild roi", VYN_HAND_detect(det, image, &wild, &rl), 0},
            {"hand detect roi outside", VYN_HAND_detect(det, image, &outside, &rl), 10},
            {"hand detect orientation 4", VYN_HAND_detect(det, image, &turned, &rl), 10},
            {"hand detect huge long side", VYN_HAND_detect(det, image, &huge, &rl), 10},
            {"hand gesture", VYN_HAND_gesture_predict(gesture, image, hands, 2, &out), 0},
            {"hand keypoint", VYN_HAND_predict_keypoint(kp, image, hands, 2, &out), 0},
            {"hand skele", VYN_HANDGesture_predict_keypoint(skele, image, hands, 1, &out), 0},
            {"hand predict null ctx", VYN_HAND_gesture_predict(NULL, image, hands, 1, &out), 3},
            {"hand predict null image", VYN_HAND_gesture_predict(gesture, NULL, hands, 1, &out), 3},
            {"hand predict null hands", VYN_HAND_gesture_predict(gesture, image, NULL, 1, &out), 3},
            {"hand predict count 0 null hands",
             VYN_HAND_predict_keypoint(kp, image, NULL, 0, &out), 3},
            {"hand predict null result", VYN_HAND_gesture_predict(gesture, image, hands, 1, NULL),
             3},
            {"hand predict count 0", VYN_HAND_gesture_predict(gesture, image, hands, 0, &out), 0},
            {"hand predict count above the limit",
             VYN_HAND_gesture_predict(gesture, image, hands, VYN_MAX_CLIENT_COUNT + 1, &out), 10},
            {"hand predict count -1",
             VYN_HAND_predict_keypoint(kp, image, hands, (uint64_t)-1, &out), 10},
            {"hand predict beyond the image",
             VYN_HAND_gesture_predict(gesture, image, &beyond, 1, &out), 10},
            {"hand predict empty hand", VYN_HAND_predict_keypoint(kp, image, &empty, 1, &out), 10},
            {"hand skele class 0",
             VYN_HANDGesture_predict_keypoint(skele, image, hands, 2, &out), 10},
            {"hand predict detector ctx", VYN_HAND_gesture_predict(det, image, hands, 1, &out), 2},
            {"hand detect gesture ctx", VYN_HAND_detect(gesture, image, NULL, &rl), 2},
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i)
        expect(rows[i].status, rows[i].want, rows[i].what);
    VYN_release(det);
    VYN_release(gesture);
    VYN_release(kp);
    VYN_release(skele);
    free(det_blob);
    free(gesture_blob);
    free(kp_blob);
    free(skele_blob);
}


typedef int (*SkeletonMaker)(const void*, const SkeletonDeviceOption*, void**);

/* The letterboxed human families (hair, detect, fine, video, multi,
 * skeletons) on every picture, then their bad inputs. */
static void letterboxed_human_rows(const char* packs, const Plane* planes, int n) {
    void *hair_blob, *detect_blob, *fine_blob, *video_blob, *mutil_blob, *skel_blob, *skd_blob;
    void* hair = make(packs, "hum_hair", VYN_HUM_make_hair_segmentation_context_from_memory,
                      &hair_blob);
    void* detect = make(packs, "hum_detect", VYN_HUM_make_human_detect_context_from_memory,
                        &detect_blob);
    void* fine = make(packs, "hum_fine", VYN_HUM_make_human_fine_segmentation_context_from_memory,
                      &fine_blob);
    void* video = make(packs, "hum_video",
                       VYN_HUM_make_human_video_segmentation_context_from_memory, &video_blob);
    void* mutil = make(packs, "hum_mutil", VYN_HUM_make_mutil_segmentation_context_from_memory,
                       &mutil_blob);
    /* The skeleton makers take SkeletonDeviceOption, so they do not fit make, and the two calls
       below repeat its pattern by hand. One passes options and the other NULL, so both ways of
       calling are tried. */
    SkeletonDeviceOption two = {{VYN_DEVICE_CPU, 0, 9, 0, NULL}, 2};
    void* skel = NULL;
    void* skd = NULL;
    skel_blob = read_file(packs, "hum_skeleton.mem", NULL);
    skd_blob = read_file(packs, "hum_skeleton_only.mem", NULL);
    expect(skel_blob ? VYN_HUM_make_skeleton_context_from_memory(skel_blob, &two, &skel) : -1, 0,
           "hum_skeleton");
    expect(skd_blob ? VYN_HUM_make_skeleton_detect_context_from_memory(skd_blob, NULL, &skd) : -1,
           0, "hum_skeleton_only");
    /* The rows pass one family's context to another's function, so they need the full set. The
       cleanup after this block runs either way. */
    if (hair && detect && fine && video && mutil && skel && skd) {
        for (int i = 0; i < n; ++i) {
            const Plane* p = &planes[i];
            /* The hair call takes an array of images, here with one element, whereas the other
               calls take the handle itself. */
            const Image* images[1] = {p->image};
            const HairSegResult* hr = NULL;
            const HumanDetectResult* dr = NULL;
            const HumanFineSegResult* fr = NULL;
            HumanVideoSegOutput vo;
            const MutilSegResult* mr = NULL;
            const ResultList* list = NULL;
            /* The box is the same for every picture, so each plane in the list has to be large
               enough to contain it. */
            HumanBox box = {0, 1, 2, 40, 50};
            HumanBoxList boxes = {&box, 1};
            char what[128];
            snprintf(what, sizeof(what), "hair segment on %.31s.%.15s", p->name, p->kind);
            expect(VYN_HUM_hair_segment(hair, images, NULL, &hr), 0, what);
            /* The result must come back at the size of the picture, although the network works on
               a letterboxed copy. hr is tested first because it stays NULL if the call sets
               nothing. */
            expect(hr && hr->height == p->height && hr->width == p->width, 1, what);
            snprintf(what, sizeof(what), "human detect on %.31s.%.15s", p->name, p->kind);
            expect(VYN_HUM_human_detect(detect, p->image, NULL, &dr), 0, what);
            snprintf(what, sizeof(what), "fine segment on %.31s.%.15s", p->name, p->kind);
            /* The picture serves as its own guide. The second image argument is the one that the
               null guide row further down leaves out. */
            expect(VYN_HUM_fine_segment(fine, p->image, p->image, NULL, &fr), 0, what);
            expect(fr && fr->height == p->height && fr->width == p->width, 1, what);
            snprintf(what, sizeof(what), "video segment on %.31s.%.15s", p->name, p->kind);
            expect(VYN_HUM_video_segment(video, p->image, &vo), 0, what);
            snprintf(what, sizeof(what), "multi segment on %.31s.%.15s", p->name, p->kind);
            expect(VYN_HUM_mutil_segment(mutil, p->image, NULL, &mr), 0, what);
            snprintf(what, sizeof(what), "skeleton on %.31s.%.15s", p->name, p->kind);
            expect(VYN_HUM_skeleton(skel, p->image, NULL, &list), 0, what);
            snprintf(what, sizeof(what), "skeleton detect on %.31s.%.15s", p->name, p->kind);
            expect(VYN_HUM_skeleton_detect(skd, p->image, &boxes, NULL, &list), 0, what);
        }
        Image* image = planes[0].image;
        const Image* images[1] = {image};
        /* A valid array whose only entry is NULL. Together with the row that passes no array at
           all, it shows that both the list and its entry are checked. */
        const Image* no_image[1] = {NULL};
        HairSegParams two_channels = {2, 0, 0};
        const HairSegResult* hr = NULL;
        const HumanDetectResult* dr = NULL;
        const HumanFineSegResult* fr = NULL;
        HumanVideoSegOutput vo;
        const MutilSegResult* mr = NULL;
        const ResultList* list = NULL;
        /* flat starts and ends at 5 along one axis, so it has no area. */
        HumanBox flat = {0, 5, 5, 5, 20};
        HumanBox box = {0, 1, 2, 40, 50};
        /* none has a good pointer but count 0, and null_items has count 1 but no pointer, so the
           first must give 10 and the second 3. */
        HumanBoxList flat_list = {&flat, 1}, none = {&box, 0}, null_items = {NULL, 1};
        /* many claims one box more than the limit while only a single box exists, so it has to be
           refused by its count before the items are read. one is the valid list, used where the
           orientation is the thing at fault. */
        HumanBoxList many = {&box, VYN_MAX_CLIENT_COUNT + 1}, one = {&box, 1};
        /* This call takes the orientation by pointer; the other rows pass NULL for it. 4 is the
           first value past the accepted 0 to 3. */
        int32_t turned = 4;
        const char* text = NULL;
        int spaces = 0;
        /* Most rows change one argument of a call that succeeded in the loop above, so the status
           can be put down to that argument. The row with an image as context shows that a handle's
           kind is checked for images too, not just between context families. */
        struct {
            const char* what;
            int status, want;
        } rows[] = {
                {"hair null ctx", VYN_HUM_hair_segment(NULL, images, NULL, &hr), 3},
                {"hair null images", VYN_HUM_hair_segment(hair, NULL, NULL, &hr), 3},
                {"hair null image", VYN_HUM_hair_segment(hair, no_image, NULL, &hr), 3},
                {"hair null result", VYN_HUM_hair_segment(hair, images, NULL, NULL), 3},
                {"hair two channels", VYN_HUM_hair_segment(hair, images, &two_channels, &hr), 10},
                {"hair detect ctx", VYN_HUM_hair_segment(detect, images, NULL, &hr), 2},
                {"hair warm-up null ctx", VYN_HUM_hair_segmentation_model_warmup(NULL), 3},
                {"hair warm-up", VYN_HUM_hair_segmentation_model_warmup(hair), 0},
                {"detect null image", VYN_HUM_human_detect(detect, NULL, NULL, &dr), 3},
                {"detect null result", VYN_HUM_human_detect(detect, image, NULL, NULL), 3},
                {"detect fine ctx", VYN_HUM_human_detect(fine, image, NULL, &dr), 2},
                {"fine null guide", VYN_HUM_fine_segment(fine, image, NULL, NULL, &fr), 3},
                {"fine null result", VYN_HUM_fine_segment(fine, image, image, NULL, NULL), 3},
                {"video null result", VYN_HUM_video_segment(video, image, NULL), 3},
                {"video image as ctx", VYN_HUM_video_segment(image, image, &vo), 2},
                {"multi null image", VYN_HUM_mutil_segment(mutil, NULL, NULL, &mr), 3},
                {"multi describe", VYN_describe(mutil, &text), 2},
                {"multi colour spaces", VYN_get_color_spaces(mutil, &spaces), 2},
                {"multi hair ctx", VYN_HUM_mutil_segment(hair, image, NULL, &mr), 2},
                {"skeleton null image", VYN_HUM_skeleton(skel, NULL, NULL, &list), 3},
                {"skeleton detect ctx", VYN_HUM_skeleton(skd, image, NULL, &list), 2},
                {"skeleton detect null rects", VYN_HUM_skeleton_detect(skd, image, NULL, NULL, &list),
                 3},
                {"skeleton detect invalid rect",
                 VYN_HUM_skeleton_detect(skd, image, &flat_list, NULL, &list), 10},
                {"skeleton detect count 0", VYN_HUM_skeleton_detect(skd, image, &none, NULL, &list),
                 10},
                {"skeleton detect count above the limit",
                 VYN_HUM_skeleton_detect(skd, image, &many, NULL, &list), 10},
                {"skeleton detect null items",
                 VYN_HUM_skeleton_detect(skd, image, &null_items, NULL, &list), 3},
                {"skeleton detect orientation 4",
                 VYN_HUM_skeleton_detect(skd, image, &one, &turned, &list), 10},
        };
        for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i)
            expect(rows[i].status, rows[i].want, rows[i].what);
        maker_rows(packs, "hum_hair", VYN_HUM_make_hair_segmentation_context_from_file,
                   VYN_HUM_make_hair_segmentation_context_from_memory);
        maker_rows(packs, "hum_detect", VYN_HUM_make_human_detect_context_from_file,
                   VYN_HUM_make_human_detect_context_from_memory);
        maker_rows(packs, "hum_video", VYN_HUM_make_human_video_segmentation_context_from_file,
                   VYN_HUM_make_human_video_segmentation_context_from_memory);
    }
    void* ctxs[] = {hair, detect, fine, video, mutil, skel, skd};
    /* Also reached when a maker failed, so some entries may be NULL. As elsewhere, contexts are
       released before their packs are freed. */
    for (size_t i = 0; i < sizeof(ctxs) / sizeof(ctxs[0]); ++i) VYN_release(ctxs[i]);
    void* blobs[] = {hair_blob, detect_blob, fine_blob, video_blob, mutil_blob, skel_blob, skd_blob};
    for (size_t i = 0; i < sizeof(blobs) / sizeof(blobs[0]); ++i) free(blobs[i]);
}

/* Loads the pictures, makes the contexts shared by the first tables, runs the good calls and then
   the bad ones, and hands over to the function of each further group of families. Exits with 0
   when no row failed, 1 when a row failed or one of the first contexts could not be made, and 2
   for wrong arguments or an unusable plane list. */
int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: %s PACK_DIR PLANE_DIR [C_OPR_PLUGIN [HAND_PACK_DIR]]\n", argv[0]);
        return 2;
    }
    const char* packs = argv[1];
    Plane planes[MAX_PLANES];
    memset(planes, 0, sizeof(planes));
    int n = read_planes(argv[2], planes);
    /* An empty list is an error like an unreadable one, because later tables take their picture
       from planes[0]. */
    if (n <= 0) return 2;
    VYN_set_log_level(5); /* the table's rows log on purpose */

    void *beauty_blob, *diffusor_blob, *qr_blob, *seg_blob, *short_blob;
    void* beauty = make(packs, "beauty_bgr", VYN_make_beauty_context_from_memory, &beauty_blob);
    void* diffusor =
            make(packs, "diffusor_echo", VYN_make_diffusor_context_from_memory, &diffusor_blob);
    void* qr = make(packs, "qr_echo", VYN_make_qrcode_context_from_memory, &qr_blob);
    void* seg = make(packs, "seg_echo", VYN_make_scene_segment_context_from_memory, &seg_blob);
    /* A second qrcode context from another pack, used for a single row. There the network's output
       has to be refused with status 1, as it has three values where qv takes five. */
    void* qr_short = make(packs, "qr_const3", VYN_make_qrcode_context_from_memory, &short_blob);
    /* The table further down uses all five contexts, so the run ends here with the counts so far
       when one is missing. */
    if (!beauty || !diffusor || !qr || !seg || !qr_short) {
        printf("%d passed, %d failed\n", g_passed, g_failed);
        return 1;
    }

    /* every family on every picture: the image makes BGR and gray from
     * whichever plane it was given */
    for (int i = 0; i < n; ++i) {
        const char* kind = planes[i].kind;
        int want = VYN_STATUS_OK;
        char what[128];
        Image* image = planes[i].image;
        /* Results come back in two ways: beauty hands out a pointer, so br starts as NULL and is
           tested before use, while the other three calls fill storage that belongs to the caller. */
        const BeautyResult* br = NULL;
        ResultList rl;
        float qv[5];
        SceneSegmentResult sr;
        snprintf(what, sizeof(what), "beauty on %.31s.%.15s", planes[i].name, kind);
        expect(VYN_predict_beauty(beauty, image, &br), want, what);
        snprintf(what, sizeof(what), "diffusor on %.31s.%.15s", planes[i].name, kind);
        /* &image acts as a list of one entry, which goes with the count of 1. */
        expect(VYN_predict_diffusor(diffusor, &image, 1, &rl), want, what);
        snprintf(what, sizeof(what), "qrcode on %.31s.%.15s", planes[i].name, kind);
        expect(VYN_detect_qrcode(qr, image, qv), want, what);
        snprintf(what, sizeof(what), "scene segment on %.31s.%.15s", planes[i].name, kind);
        /* Writes out what stdio still buffers before the segment call, so that earlier FAILED
           lines are not lost if the process dies inside it. */
        fflush(stdout);
        expect(VYN_predict_scene_segment(seg, image, &sr), want, what);
        if (want == VYN_STATUS_OK) {
            /* dim2 is the height and dim3 the width of the beauty result. Both outputs must have
               the size of the picture they came from. */
            expect(br && br->dim2 == planes[i].height && br->dim3 == planes[i].width, 1, what);
            expect(sr.height == planes[i].height && sr.width == planes[i].width, 1, what);
        }
    }

    maker_rows(packs, "beauty_bgr", VYN_make_beauty_context_from_file,
               VYN_make_beauty_context_from_memory);
    maker_rows(packs, "diffusor_echo", VYN_make_diffusor_context_from_file,
               VYN_make_diffusor_context_from_memory);
    maker_rows(packs, "qr_echo", VYN_make_qrcode_context_from_file,
               VYN_make_qrcode_context_from_memory);
    maker_rows(packs, "seg_echo", VYN_make_scene_segment_context_from_file,
               VYN_make_scene_segment_context_from_memory);

    /* planes.txt has to list astronaut and chelsea as bgr, since the table below is built on these
       two. They must also differ in size, because the row that passes them together expects 10. */
    Image* a = find(planes, n, "astronaut", "bgr")->image;
    Image* c = find(planes, n, "chelsea", "bgr")->image;
    Image* pair[] = {a, c};
    /* The same image twice. This batch must succeed, which shows that pair is refused for its
       sizes and not for holding two images. */
    Image* same[] = {c, c};
    /* Here and in with_ctx the first entry is good and the second is not, so the check has to
       cover the whole list and not just its head. */
    Image* with_null[] = {c, NULL};
    Image* ctx_as_image = (Image*)qr; /* a context where an image belongs */
    Image* with_ctx[] = {c, ctx_as_image};
    const BeautyResult* br = NULL;
    ResultList rl;
    float qv[5];
    SceneSegmentResult sr;
    const char* text = NULL;
    /* Handles are told apart at run time: an image in place of a context and a context in place of
       an image must both give 2. The count rows use a list of two images, so a count of -1, which
       arrives as 18446744073709551615, has to be refused before any entry past the second is read. */
    struct {
        const char* what;
        int status, want;
    } rows[] = {
            {"beauty null ctx", VYN_predict_beauty(NULL, a, &br), 3},
            {"beauty null image", VYN_predict_beauty(beauty, NULL, &br), 3},
            {"beauty null result", VYN_predict_beauty(beauty, a, NULL), 3},
            {"beauty diffusor ctx", VYN_predict_beauty(diffusor, a, &br), 2},
            {"beauty image as ctx", VYN_predict_beauty(a, a, &br), 2},
            {"beauty ctx as image", VYN_predict_beauty(beauty, ctx_as_image, &br), 2},
            {"beauty warm-up null ctx", VYN_beauty_model_warmup(NULL, 8, 8), 3},
            {"beauty warm-up qr ctx", VYN_beauty_model_warmup(qr, 8, 8), 2},
            {"diffusor null ctx", VYN_predict_diffusor(NULL, pair, 2, &rl), 3},
            {"diffusor null images", VYN_predict_diffusor(diffusor, NULL, 2, &rl), 3},
            {"diffusor null result", VYN_predict_diffusor(diffusor, pair, 2, NULL), 3},
            {"diffusor count 0", VYN_predict_diffusor(diffusor, pair, 0, &rl), 10},
            {"diffusor count -1", VYN_predict_diffusor(diffusor, pair, (uint64_t)-1, &rl), 10},
            {"diffusor count above the limit",
             VYN_predict_diffusor(diffusor, pair, VYN_MAX_CLIENT_COUNT + 1, &rl), 10},
            {"diffusor sizes differ", VYN_predict_diffusor(diffusor, pair, 2, &rl), 10},
            {"diffusor null image in the list", VYN_predict_diffusor(diffusor, with_null, 2, &rl),
             3},
            {"diffusor ctx in the list", VYN_predict_diffusor(diffusor, with_ctx, 2, &rl), 2},
            {"diffusor two of one size", VYN_predict_diffusor(diffusor, same, 2, &rl), 0},
            {"diffusor seg ctx", VYN_predict_diffusor(seg, same, 2, &rl), 2},
            {"qrcode null ctx", VYN_detect_qrcode(NULL, a, qv), 3},
            {"qrcode null image", VYN_detect_qrcode(qr, NULL, qv), 3},
            {"qrcode null result", VYN_detect_qrcode(qr, a, NULL), 3},
            {"qrcode beauty ctx", VYN_detect_qrcode(beauty, a, qv), 2},
            {"qrcode ctx as image", VYN_detect_qrcode(qr, (Image*)beauty, qv), 2},
            {"qrcode three values", VYN_detect_qrcode(qr_short, a, qv), 1},
            {"scene segment null ctx", VYN_predict_scene_segment(NULL, a, &sr), 3},
            {"scene segment null image", VYN_predict_scene_segment(seg, NULL, &sr), 3},
            {"scene segment null result", VYN_predict_scene_segment(seg, a, NULL), 3},
            {"scene segment qr ctx", VYN_predict_scene_segment(qr, a, &sr), 2},
            {"scene segment ctx as image", VYN_predict_scene_segment(seg, ctx_as_image, &sr), 2},
            {"describe of an image", VYN_describe(a, &text), 2},
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i)
        expect(rows[i].status, rows[i].want, rows[i].what);

    monitoring_families(packs, planes, n);
    liveness_rows(packs, planes, n);

    /* One descriptor is changed step by step and keeps what earlier steps set: first it has no
       flags, then BGR at 8 x 8 with bgr still NULL, and at the end a real pointer with height 0.
       Its width is still 8 by then, so only the height can cause that last refusal. */
    ImageDesc empty;
    memset(&empty, 0, sizeof(empty));
    Image* none = NULL;
    expect(VYN_make_image(&empty, &none), 10, "an image without planes");
    empty.flags = VYN_IMAGE_BGR;
    empty.height = empty.width = 8;
    expect(VYN_make_image(&empty, &none), 10, "a named plane without its pointer");
    expect(VYN_make_image(NULL, &none), 3, "a null descriptor");
    empty.height = 0;
    empty.bgr = planes[0].data;
    expect(VYN_make_image(&empty, &none), 10, "an image of height 0");
    /* none starts as NULL and is passed to all four calls, so this row fails if any one of them
       handed out an image. */
    expect(none == NULL, 1, "no image made");

    /* qr goes along as a live context of another family, for the row that expects 2. It therefore
       has to be released after this call. */
    inpaint_rows(packs, find(planes, n, "astronaut", "bgr"), qr);
    /* Both functions come from the .inc files included above. human_rows takes the plug-in's path
       from argv[3]; enhance_rows gets no path but runs under the same condition, so a call without
       the plug-in skips both groups. */
    if (argc >= 4) human_rows(packs, argv[3], planes, n);
    if (argc >= 4) enhance_rows(packs, planes, n);
    letterboxed_human_rows(packs, planes, n);
    /* argc is at most 5 by the check at the top, so this is the complete command line. Height and
       width are passed along because hand_rows gets just the image handle and derives its boxes
       from the size. */
    if (argc == 5) {
        const Plane* h = find(planes, n, "astronaut", "bgr");
        hand_rows(argv[4], h->image, h->height, h->width);
    }

    /* Teardown goes from users to what they use: contexts, then the packs they were made from,
       then each picture's image before its raw plane. VYN_shutdown comes last, once these handles
       have been released. */
    VYN_release(beauty);
    VYN_release(diffusor);
    VYN_release(qr);
    VYN_release(seg);
    VYN_release(qr_short);
    free(beauty_blob);
    free(diffusor_blob);
    free(qr_blob);
    free(seg_blob);
    free(short_blob);
    for (int i = 0; i < n; ++i) {
        VYN_release(planes[i].image);
        free(planes[i].data);
    }
    VYN_shutdown();
    printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed ? 1 : 0;
}

/* The liveness kinds and NNP: faces of every picture with a synthetic
 * landmark record, then their bad inputs. */

/* The 81 contour tags the liveness networks read, then the eye centres. */
static const uint32_t k_face_tags[] = {
        112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 145, 146, 147, 148, 149, 150, 151,
        152, 153, 35,  32,  40,  41,  37,  33,  34,  38,  39,  0,   5,   6,   7,   1,   2,
        3,   4,   80,  85,  92,  93,  94,  95,  96,  97,  84,  81,  83,  86,  87,  88,  89,
        90,  91,  82,  68,  69,  70,  67,  71,  72,  73,  64,  65,  66,  51,  48,  56,  57,
        53,  49,  50,  54,  55,  16,  21,  22,  23,  17,  18,  19,  20,  36,  52};

/* A face of the picture's middle: points on a ring, eyes level. */
static void face_record(const Plane* p, LandmarkRecord* r) {
    /* Clears the whole record, so the entries past count hold zeros and not stack contents. */
    memset(r, 0, sizeof(*r));
    /* side is a third of the shorter edge. At 320 x 320 the centre is (160, 160) and side about
       106.7, so points at most half a side away from the centre stay well inside the picture. */
    const float cx = (float)p->width / 2, cy = (float)p->height / 2;
    const float side = (float)(p->height < p->width ? p->height : p->width) / 3;
    /* 83 entries: the 81 contour tags and the two eye centres at the end of the table. */
    const uint64_t n = sizeof(k_face_tags) / sizeof(k_face_tags[0]);
    for (uint64_t i = 0; i < n; ++i) {
        r->tags[i] = k_face_tags[i];
        /* a ring of distinct points: (i * 37) mod 81 steps round it */
        const float t = (float)((i * 37) % 81) / 81.f;
        /* As t goes from 0 to 1, x runs from -1 to 1 and back, and y picks the lower (1) or upper
           (-1) half. The vertical offset grows from 0.2 of side at x = 0 to 0.5 at x = -1 or 1.
           For i = 0, t is 0, x is -1 and y is 1, so at 320 x 320 the point is about (106.7,
           213.3). */
        const float x = t < 0.5f ? 4 * t - 1 : 3 - 4 * t, y = t < 0.25f || t > 0.75f ? 1 : -1;
        r->points[i].x = cx + side * x * 0.5f;
        r->points[i].y = cy + side * y * (0.2f + 0.3f * x * x);
    }
    /* The loop gave the last two slots positions on the ring; these lines replace them with eye
       centres at one height, a quarter of side to either side of the middle. At 320 x 320 they are
       about (133.3, 142.2) and (186.7, 142.2). */
    r->points[n - 2].x = cx - side / 4; /* 36 */
    r->points[n - 2].y = cy - side / 6;
    r->points[n - 1].x = cx + side / 4; /* 52 */
    r->points[n - 1].y = cy - side / 6;
    r->count = n;
}

static void liveness_rows(const char* dir, const Plane* planes, int n) {
    /* The table of bad inputs below picks contexts by position, such as fmp[2] for fmp_flag1 and
       fmp[4] for fmp_flag4, so a new pack belongs at the end. */
    static const char* fmp_packs[] = {"fmp_flag0", "fmp_flag0_crop", "fmp_flag1",
                                      "fmp_flag2", "fmp_flag4",      "fmp_flag5"};
    /* An enum constant, because C does not take a const int as a constant expression; the arrays
       below thus have fixed sizes. With six packs, blobs has slots 0 to 5 for them and 6 to 10 for
       ir, rgb_ir, depth, idmix and nnp. */
    enum { kFmpPacks = sizeof(fmp_packs) / sizeof(fmp_packs[0]) };
    void *blobs[kFmpPacks + 5], *fmp[kFmpPacks];
    for (int k = 0; k < kFmpPacks; ++k)
        fmp[k] = make(dir, fmp_packs[k], VYN_LIVE_make_fmp_context_from_memory, &blobs[k]);
    void* ir = make(dir, "live_ir", (MemoryMaker)VYN_LIVE_make_ir_context_from_memory,
                    &blobs[kFmpPacks]);
    void* rgb_ir = make(dir, "live_rgb_ir", VYN_LIVE_make_rgb_ir_context_from_memory,
                        &blobs[kFmpPacks + 1]);
    void* depth =
            make(dir, "live_depth", VYN_LIVE_make_depth_context_from_memory, &blobs[kFmpPacks + 2]);
    void* idmix =
            make(dir, "live_idmix", VYN_LIVE_make_idmix_context_from_memory, &blobs[kFmpPacks + 3]);
    void* nnp = make(dir, "nnp_pred", VYN_make_nnp_context_from_memory, &blobs[kFmpPacks + 4]);
    int made = ir && rgb_ir && depth && idmix && nnp;
    /* made stays 1 only if none of the eleven contexts is NULL. */
    for (int k = 0; k < kFmpPacks; ++k) made = made && fmp[k];
    if (!made) return;

    LandmarkRecord face;
    for (int i = 0; i < n; ++i) {
        Image* image = planes[i].image;
        const LivenessResult* lr = NULL;
        const float* fr = NULL;
        ResultList rl;
        char what[160];
        /* The landmarks scale with the picture, so they are computed anew for each one. */
        face_record(&planes[i], &face);
        for (int k = 0; k < kFmpPacks; ++k) {
            snprintf(what, sizeof(what), "%s on %.31s.%.15s", fmp_packs[k], planes[i].name,
                     planes[i].kind);
            /* &image and &face act as lists of one entry, matching the count of 1. */
            expect(VYN_LIVE_fmp_classify(fmp[k], &image, &face, 1, &lr), 0, what);
        }
        snprintf(what, sizeof(what), "IR on %.31s.%.15s", planes[i].name, planes[i].kind);
        expect(VYN_LIVE_ir_classify(ir, &image, &face, 1, &lr), 0, what);
        /* The score has to lie within 0 to 1, and this pack must leave the first type score at
           exactly 0. */
        expect(lr && lr->score >= 0 && lr->score <= 1 && lr->type_scores[0] == 0, 1, what);
        snprintf(what, sizeof(what), "RGB-IR on %.31s.%.15s", planes[i].name, planes[i].kind);
        /* The same picture and landmarks serve as both the RGB and the IR side. */
        expect(VYN_LIVE_rgb_ir_classify(rgb_ir, &image, &face, &image, &face, 1, &lr), 0, what);
        /* depth networks need the depth plane */
        const int has_depth = !strcmp(planes[i].kind, "depth");
        snprintf(what, sizeof(what), "depth on %.31s.%.15s", planes[i].name, planes[i].kind);
        /* Any picture of another kind must be refused with 10, so each picture tests either the
           accepting or the refusing path of the depth and IDMix calls. */
        expect(VYN_LIVE_depth_classify(depth, &image, &face, 1, &fr), has_depth ? 0 : 10, what);
        snprintf(what, sizeof(what), "IDMix on %.31s.%.15s", planes[i].name, planes[i].kind);
        expect(VYN_LIVE_idmix_classify(idmix, &image, &image, &face, 1, &fr), has_depth ? 0 : 10,
               what);
        /* fr was last set by the IDMix call. Its two scores must add up to 1, with a tolerance of
           0.001 for float rounding. Other kinds were refused above, so there is no result to look
           at. */
        if (has_depth) expect(fr && fr[0] + fr[1] > 0.999f && fr[0] + fr[1] < 1.001f, 1, what);
        snprintf(what, sizeof(what), "NNP on %.31s.%.15s", planes[i].name, planes[i].kind);
        expect(VYN_predict_nnp(nnp, image, &face, &rl), 0, what);
        expect(rl.count == 16, 1, what);
    }

    Image* a = planes[0].image;
    Image* pair[] = {a, a};
    Image* with_null[] = {a, NULL};
    LandmarkRecord faces[2], bad_count, missing;
    face_record(&planes[0], &faces[0]);
    faces[1] = faces[0];
    bad_count = faces[0];
    /* The points themselves stay good, so the count is the only thing wrong with this record. */
    bad_count.count = 387;
    missing = faces[0];
    /* Neither 140 nor 141 occurs in k_face_tags, so tags 112 and 37 are now absent while count
       stays 83. With both gone, one record serves the fmp, IR and NNP rows, whichever of the two
       tags a network looks up. */
    missing.tags[0] = 140; /* 112, of the contour */
    missing.tags[23] = 141; /* 37, of the five points */
    const LivenessResult* lr = NULL;
    const float* fr = NULL;
    ResultList rl;
    int flags = -1;
    /* Its own address again, as in maker_rows, to show that the failing makers in the table leave
       ctx alone. */
    void* ctx = (void*)&ctx;
    size_t size = 0;
    /* Three packs that the makers must refuse. If a file is missing, its row gets a status that
       differs from the wanted one, so the gap is reported. */
    void* default_key = read_file(dir, "live_depth_default.mem", &size);
    void* wrong_kind = read_file(dir, "live_depth_kind.mem", &size);
    void* two = read_file(dir, "live_ir_two.mem", &size);
    /* 14 answers a landmark tag that is not in the record; 2, 3 and 10 are used as in the other
       tables. Two models give 6 here, where the families in maker_rows give 4. The default key row
       accepts any failure: it compares the maker's status with 0 and wants the result 1. */
    struct {
        const char* what;
        int status, want;
    } rows[] = {
            {"fmp null ctx", VYN_LIVE_fmp_classify(NULL, pair, faces, 2, &lr), 3},
            {"fmp null images", VYN_LIVE_fmp_classify(fmp[0], NULL, faces, 2, &lr), 3},
            {"fmp null landmarks", VYN_LIVE_fmp_classify(fmp[0], pair, NULL, 2, &lr), 3},
            {"fmp null result", VYN_LIVE_fmp_classify(fmp[0], pair, faces, 2, NULL), 3},
            {"fmp null image in the list", VYN_LIVE_fmp_classify(fmp[0], with_null, faces, 2, &lr),
             3},
            {"fmp count 0", VYN_LIVE_fmp_classify(fmp[0], pair, faces, 0, &lr), 10},
            {"fmp count -1", VYN_LIVE_fmp_classify(fmp[0], pair, faces, (uint64_t)-1, &lr), 10},
            {"fmp landmark count 387", VYN_LIVE_fmp_classify(fmp[2], pair, &bad_count, 1, &lr), 10},
            {"fmp missing tag", VYN_LIVE_fmp_classify(fmp[4], pair, &missing, 1, &lr), 14},
            {"fmp two faces", VYN_LIVE_fmp_classify(fmp[5], pair, faces, 2, &lr), 0},
            {"ir missing tag", VYN_LIVE_ir_classify(ir, pair, &missing, 1, &lr), 14},
            {"ir landmark count 387", VYN_LIVE_ir_classify(ir, pair, &bad_count, 1, &lr), 10},
            {"ir nnp ctx", VYN_LIVE_ir_classify(nnp, pair, faces, 1, &lr), 2},
            {"ir image as ctx", VYN_LIVE_ir_classify(a, pair, faces, 1, &lr), 2},
            {"rgb-ir null ir_landmarks",
             VYN_LIVE_rgb_ir_classify(rgb_ir, pair, faces, pair, NULL, 1, &lr), 3},
            {"rgb-ir count above the limit",
             VYN_LIVE_rgb_ir_classify(rgb_ir, pair, faces, pair, faces, VYN_MAX_CLIENT_COUNT + 1,
                                      &lr),
             10},
            {"depth null landmark_maps", VYN_LIVE_depth_classify(depth, pair, NULL, 1, &fr), 3},
            {"depth fmp ctx", VYN_LIVE_depth_classify(fmp[0], pair, faces, 1, &fr), 2},
            {"idmix null depth_images", VYN_LIVE_idmix_classify(idmix, pair, NULL, faces, 1, &fr),
             3},
            {"flags of a depth ctx", VYN_LIVE_fmp_get_result_flags(depth, &flags), 2},
            {"flags null", VYN_LIVE_ir_get_result_flags(ir, NULL), 3},
            {"flags of IDMix", VYN_LIVE_idmix_get_result_flags(idmix, &flags), 0},
            {"flags of IDMix are 0", flags, 0},
            {"nnp null landmarks", VYN_predict_nnp(nnp, a, NULL, &rl), 3},
            {"nnp missing tag", VYN_predict_nnp(nnp, a, &missing, &rl), 14},
            {"nnp ir ctx", VYN_predict_nnp(ir, a, faces, &rl), 2},
            {"depth maker null result", VYN_LIVE_make_depth_context_from_memory(two, NULL, NULL), 3},
            {"ir maker two models",
             two ? VYN_LIVE_make_ir_context_from_memory(two, NULL, &ctx) : -1, 6},
            {"depth maker kind depth",
             wrong_kind ? VYN_LIVE_make_depth_context_from_memory(wrong_kind, NULL, &ctx) : -1, 5},
            {"depth maker default key",
             default_key ? VYN_LIVE_make_depth_context_from_memory(default_key, NULL, &ctx) != 0
                         : 0,
             1},
            {"ctx kept after failed makers", ctx == (void*)&ctx, 1},
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i)
        expect(rows[i].status, rows[i].want, rows[i].what);

    free(default_key);
    free(wrong_kind);
    free(two);
    /* Reached only with the full set of contexts. The packs, blobs[0] to blobs[10], are freed
       after the last release. */
    for (int k = 0; k < kFmpPacks; ++k) VYN_release(fmp[k]);
    VYN_release(ir);
    VYN_release(rgb_ir);
    VYN_release(depth);
    VYN_release(idmix);
    VYN_release(nnp);
    for (int k = 0; k < kFmpPacks + 5; ++k) free(blobs[k]);
}

/* Glare inpainting on the astronaut (320 x 320) with hand-placed 81-point
 * landmarks (a patch of 182 x 150, so that the synthetic lenses pass the
 * area limit), then its bad inputs. */
static void astronaut_face(float* p) {
    const float cx = 150.f, cy = 80.f;
    for (int i = 0; i < 81; ++i) {
        /* Point i is stored at p[2 * i] and p[2 * i + 1]. The loop lays out a 9 x 9 grid with step
           2 around (150, 80): point 0 is at (142, 72) and point 80 at (158, 88). Every point thus
           has a finite place before the named ones are moved. */
        p[2 * i] = cx + (float)(i % 9) * 2.f - 8.f;
        p[2 * i + 1] = cy + (float)(i / 9) * 2.f - 8.f;
    }
    /* cheeks (1, 10), brows and chin (33, 80 and 55, 59), nose tip 63,
     * mouth corners 54 and 58, the eyes' corners (20, 24) and (65, 69) */
    p[2] = cx - 65.f, p[3] = cy;
    p[20] = cx + 65.f, p[21] = cy;
    /* The cheeks are at x = 85 and 215. This line puts the top of the face at y = 30 and the next
       one its bottom at y = 130, so the moved points span 130 by 100. */
    p[66] = p[160] = cx, p[67] = p[161] = cy - 50.f;
    p[110] = p[118] = cx, p[111] = p[119] = cy + 50.f;
    /* Sets one coordinate per point and leaves the other on the grid: point 63 keeps y = 86, and
       points 54 and 58 keep x = 142 and 150. */
    p[126] = cx, p[109] = p[117] = cy;
    /* Both eyes lie at y = 68 and are 16 wide: the first from x = 122 to 138, the second from 162
       to 178, mirrored about x = 150. */
    p[40] = cx - 28.f, p[41] = cy - 12.f, p[48] = cx - 12.f, p[49] = cy - 12.f;
    p[130] = cx + 12.f, p[131] = cy - 12.f, p[138] = cx + 28.f, p[139] = cy - 12.f;
}

static void inpaint_rows(const char* dir, const Plane* p, void* other_ctx) {
    size_t size = 0;
    void* blob = read_file(dir, "inpaint7.mem", &size);
    void* six = read_file(dir, "inpaint6.mem", &size);
    void* ctx = NULL;
    void* none = NULL;
    /* Every later row needs the context, so a missing pack or a failed maker is counted as one
       failed row and the rest is skipped. The last two maker arguments are the numbers of threads
       and instances, each of which is tried with 0 in the table. */
    if (!blob || !six ||
        VYN_make_Inpaint_PPL_context_from_memory(blob, NULL, &ctx, 2, 2) != VYN_STATUS_OK) {
        expect(0, 1, "inpaint context");
        free(blob);
        free(six);
        return;
    }
    /* 162 floats are 81 pairs of x and y. The NaN goes to index 41, the y of point 20, and the
       other 161 values stay finite, so a single bad coordinate has to be enough for a refusal. */
    float points[162], nan_points[162];
    astronaut_face(points);
    memcpy(nan_points, points, sizeof(points));
    nan_points[41] = NAN;
    /* The first three share the good points and differ only in the stated count: 81 is accepted,
       while 80 and -1 must give 10. no_points has the right count but no array and must give 3. */
    InpaintPPLFace face = {points, 81}, short_face = {points, 80}, negative = {points, -1},
                   nan_face = {nan_points, 81}, no_points = {NULL, 81};
    InpaintPPLInput in = {p->image, &face, 1, 0};
    /* no_faces is a valid input: a NULL list with count 0 must succeed. null_faces has the same
       NULL list with count 1 and must give 3. */
    InpaintPPLInput no_faces = {p->image, NULL, 0, 0}, null_image = {NULL, &face, 1, 0},
                    null_faces = {p->image, NULL, 1, 0}, count_negative = {p->image, &face, -1, 0},
                    with_short = {p->image, &short_face, 1, 0},
                    with_negative = {p->image, &negative, 1, 0},
                    with_nan = {p->image, &nan_face, 1, 0},
                    with_no_points = {p->image, &no_points, 1, 0},
                    orientation4 = {p->image, &face, 1, 4};
    InpaintPPLResult r = {NULL, 0};
#if !defined(__SANITIZE_THREAD__)
    /* the correction runs OpenCV's thread pool, which ThreadSanitizer cannot
     * see into; the other lanes run it */
    const int ok = VYN_Inpaint_PPL_predict(ctx, &in, &r);
    expect(ok, 0, "inpaint the astronaut");
    /* The result has three values per pixel: for the 320 x 320 picture that is 320 * 320 * 3 =
       307200. */
    expect(r.data != NULL && r.size == (int32_t)(p->height * p->width * 3), 1,
           "inpaint result size");
#endif
    const char* text = NULL;
    /* In this family a null image inside the input gives 10, not the 3 that other families give
       for a null image argument; null faces and null points still give 3. The maker rows read blob
       again, so it has to stay allocated until the table is done. */
    struct {
        const char* what;
        int status, want;
    } rows[] = {
            {"inpaint no faces", VYN_Inpaint_PPL_predict(ctx, &no_faces, &r), 0},
            {"inpaint null ctx", VYN_Inpaint_PPL_predict(NULL, &in, &r), 3},
            {"inpaint null input", VYN_Inpaint_PPL_predict(ctx, NULL, &r), 3},
            {"inpaint null result", VYN_Inpaint_PPL_predict(ctx, &in, NULL), 3},
            {"inpaint null image", VYN_Inpaint_PPL_predict(ctx, &null_image, &r), 10},
            {"inpaint null faces", VYN_Inpaint_PPL_predict(ctx, &null_faces, &r), 3},
            {"inpaint null points", VYN_Inpaint_PPL_predict(ctx, &with_no_points, &r), 3},
            {"inpaint face count -1", VYN_Inpaint_PPL_predict(ctx, &count_negative, &r), 10},
            {"inpaint 80 points", VYN_Inpaint_PPL_predict(ctx, &with_short, &r), 10},
            {"inpaint point count -1", VYN_Inpaint_PPL_predict(ctx, &with_negative, &r), 10},
            {"inpaint a NaN point", VYN_Inpaint_PPL_predict(ctx, &with_nan, &r), 10},
            {"inpaint orientation 4", VYN_Inpaint_PPL_predict(ctx, &orientation4, &r), 10},
            {"inpaint another family's ctx", VYN_Inpaint_PPL_predict(other_ctx, &in, &r), 2},
            {"inpaint describe", VYN_describe(ctx, &text), 2},
            {"inpaint 0 threads",
             VYN_make_Inpaint_PPL_context_from_memory(blob, NULL, &none, 0, 1), 10},
            {"inpaint 0 instances",
             VYN_make_Inpaint_PPL_context_from_memory(blob, NULL, &none, 1, 0), 10},
            {"inpaint six models", VYN_make_Inpaint_PPL_context_from_memory(six, NULL, &none, 1, 1),
             4},
            {"inpaint null pack", VYN_make_Inpaint_PPL_context_from_memory(NULL, NULL, &none, 1, 1),
             3},
            {"inpaint null out", VYN_make_Inpaint_PPL_context_from_memory(blob, NULL, NULL, 1, 1),
             3},
            {"inpaint missing file",
             VYN_make_Inpaint_PPL_context_from_file("/nonexistent/pack.cfg", NULL, &none, 1, 1), 9},
    };
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i)
        expect(rows[i].status, rows[i].want, rows[i].what);
    /* none starts as NULL and goes to the makers that must refuse, so this fails if one of them
       handed out a context. */
    expect(none == NULL, 1, "no inpaint context made");
    VYN_release(ctx);
    free(blob);
    free(six);
}
