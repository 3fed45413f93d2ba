/*
 * A client of libvynbase_fd that knows only its exported header: it makes
 * images from raw planes (tools/make_client_planes.py), runs every
 * classifier family on them and then a table of bad inputs, each row with
 * the status it must give.
 *
 *   analysis_client PACK_DIR PLANE_DIR [C_OPR_PLUGIN]
 *
 * PACK_DIR holds the families' memory packs (<name>.mem); PLANE_DIR the
 * planes and their list planes.txt; C_OPR_PLUGIN the extern-C plug-in of
 * the human segmentation packs. Prints one line per failed row and
 * "N passed, N failed".
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vynbase_fd.h"

#define MAX_PLANES 64

typedef struct Plane {
    char name[32], kind[16];
    uint64_t height, width, channels;
    void* data;
    Image* image;
} Plane;

static int g_passed, g_failed;

static void expect(int got, int want, const char* what) {
    if (got == want) {
        ++g_passed;
        return;
    }
    ++g_failed;
    printf("FAILED: %s: status %d, expected %d\n", what, got, want);
}

static void* read_file(const char* dir, const char* name, size_t* size) {
    char path[1024];
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    void* data = malloc(n > 0 ? (size_t)n : 1);
    if (data && fread(data, 1, (size_t)n, f) != (size_t)n) {
        free(data);
        data = NULL;
    }
    fclose(f);
    if (size) *size = (size_t)n;
    return data;
}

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
    memset(&d, 0, sizeof(d));
    d.flags = plane_flag(p->kind);
    d.height = p->height;
    d.width = p->width;
    d.channels = p->channels;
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

static int read_planes(const char* dir, Plane* planes) {
    char path[1024];
    snprintf(path, sizeof(path), "%s/planes.txt", dir);
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    int n = 0;
    char file[64];
    while (n < MAX_PLANES) {
        Plane* p = &planes[n];
        if (fscanf(f, "%31s %15s %lu %lu %lu %63s", p->name, p->kind, (unsigned long*)&p->height,
                   (unsigned long*)&p->width, (unsigned long*)&p->channels, file) != 6)
            break;
        p->data = read_file(dir, file, NULL);
        p->image = p->data ? make_image(p) : NULL;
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

static const Plane* find(const Plane* planes, int n, const char* name, const char* kind) {
    for (int i = 0; i < n; ++i)
        if (!strcmp(planes[i].name, name) && !strcmp(planes[i].kind, kind)) return &planes[i];
    return NULL;
}

typedef int (*MemoryMaker)(const void*, const DeviceOption*, void**);
typedef int (*FileMaker)(const char*, const DeviceOption*, void**);

static void* make(const char* dir, const char* pack, MemoryMaker maker, void** blob) {
    char name[128];
    snprintf(name, sizeof(name), "%s.mem", pack);
    *blob = read_file(dir, name, NULL);
    void* ctx = NULL;
    int status = *blob ? maker(*blob, NULL, &ctx) : -1;
    expect(status, VYN_STATUS_OK, pack);
    return ctx;
}

static void maker_rows(const char* dir, const char* pack, FileMaker file_maker,
                       MemoryMaker memory_maker) {
    char path[1024], what[160], two[128];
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
    expect(blob ? memory_maker(blob, NULL, &ctx) : -1, 4, what);
    snprintf(what, sizeof(what), "%s: ctx kept after a failed maker", pack);
    expect(ctx == (void*)&ctx, 1, what);
    free(blob);
}

/* The monitoring, attribute, flow and scene families on every picture, then
 * their bad inputs. */
static void monitoring_families(const char* packs, const Plane* planes, int n) {
    void *ds_blob, *pc_blob, *attr_blob, *flow_blob, *scene_blob;
    void* ds = make(packs, "ds_bgr", VYN_make_driver_status_context_from_memory, &ds_blob);
    void* pc = make(packs, "perclos_echo", VYN_make_perclos_context_from_memory, &pc_blob);
    void* attr = make(packs, "attr_rows", VYN_make_human_attr_context_from_memory, &attr_blob);
    void* flow = make(packs, "flow_tqr", VYN_make_optical_flow_context_from_memory, &flow_blob);
    void* scene = make(packs, "scene_tqr", VYN_make_scene_context_from_memory, &scene_blob);
    if (!ds || !pc || !attr || !flow || !scene) return;
    for (int i = 0; i < n; ++i) {
        char what[128];
        Image* image = planes[i].image;
        int32_t h = (int32_t)planes[i].height, w = (int32_t)planes[i].width;
        IntRect face = {w / 4, h / 4, w * 3 / 4, h * 3 / 4};
        IntRect boxes[2] = {{0, 0, w / 2, h / 2}, {w / 2, h / 2, w, h}};
        const DriverStatusResult* dr = NULL;
        const float* pv = NULL;
        HumanAttributeItem items[2];
        HumanAttributeResult hr = {0, items};
        const ResultList* sr = NULL;
        snprintf(what, sizeof(what), "driver status on %.31s.%.15s", planes[i].name,
                 planes[i].kind);
        expect(VYN_predict_driver_status(ds, image, face, (uint32_t)i % 4, &dr), 0, what);
        expect(dr && dr->status == 2, 1, what);
        snprintf(what, sizeof(what), "perclos on %.31s.%.15s", planes[i].name, planes[i].kind);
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
    for (int i = 0; i < 24; ++i) in[i] = (float)i;
    FlowInput fi = {in, 24}, short_fi = {in, 23}, null_fi = {NULL, 24};
    FlowResult fr;
    expect(VYN_predict_optical_flow(flow, &fi, &fr), 0, "optical flow");
    expect(fr.dims[0] == 4 && fr.data[23] == 23.f, 1, "optical flow values");

    Image* a = planes[0].image;
    IntRect face = {10, 10, 60, 60}, outside = {-50, -50, -10, -10}, empty = {20, 20, 20, 40};
    const DriverStatusResult* dr = NULL;
    const float* pv = NULL;
    HumanAttributeItem items[2];
    HumanAttributeResult hr = {0, items}, no_items = {0, NULL};
    const ResultList* sr = NULL;
    const char* text = NULL;
    int64_t d = 0;
    void* none = (void*)&none;
    void* neuron_blob = read_file(packs, "flow_neuron.mem", NULL);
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
    maker_rows(packs, "scene_tqr", VYN_make_scene_extern_c_opr_context_from_file,
               VYN_make_scene_extern_c_opr_context_from_memory);
    void* blobs[] = {ds_blob, pc_blob, attr_blob, flow_blob, scene_blob, neuron_blob};
    void* ctxs[] = {ds, pc, attr, flow, scene};
    for (size_t i = 0; i < sizeof(ctxs) / sizeof(ctxs[0]); ++i) VYN_release(ctxs[i]);
    for (size_t i = 0; i < sizeof(blobs) / sizeof(blobs[0]); ++i) free(blobs[i]);
}
#include "analysis_client_human.inc"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s PACK_DIR PLANE_DIR [C_OPR_PLUGIN]\n", argv[0]);
        return 2;
    }
    const char* packs = argv[1];
    Plane planes[MAX_PLANES];
    memset(planes, 0, sizeof(planes));
    int n = read_planes(argv[2], planes);
    if (n <= 0) return 2;
    VYN_set_log_level(5); /* the table's rows log on purpose */

    void *beauty_blob, *diffusor_blob, *qr_blob, *seg_blob, *short_blob;
    void* beauty = make(packs, "beauty_bgr", VYN_make_beauty_context_from_memory, &beauty_blob);
    void* diffusor =
            make(packs, "diffusor_echo", VYN_make_diffusor_context_from_memory, &diffusor_blob);
    void* qr = make(packs, "qr_echo", VYN_make_qrcode_context_from_memory, &qr_blob);
    void* seg = make(packs, "seg_echo", VYN_make_scene_segment_context_from_memory, &seg_blob);
    void* qr_short = make(packs, "qr_const3", VYN_make_qrcode_context_from_memory, &short_blob);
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
        const BeautyResult* br = NULL;
        ResultList rl;
        float qv[5];
        SceneSegmentResult sr;
        snprintf(what, sizeof(what), "beauty on %.31s.%.15s", planes[i].name, kind);
        expect(VYN_predict_beauty(beauty, image, &br), want, what);
        snprintf(what, sizeof(what), "diffusor on %.31s.%.15s", planes[i].name, kind);
        expect(VYN_predict_diffusor(diffusor, &image, 1, &rl), want, what);
        snprintf(what, sizeof(what), "qrcode on %.31s.%.15s", planes[i].name, kind);
        expect(VYN_detect_qrcode(qr, image, qv), want, what);
        snprintf(what, sizeof(what), "scene segment on %.31s.%.15s", planes[i].name, kind);
        fflush(stdout);
        expect(VYN_predict_scene_segment(seg, image, &sr), want, what);
        if (want == VYN_STATUS_OK) {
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

    Image* a = find(planes, n, "astronaut", "bgr")->image;
    Image* c = find(planes, n, "chelsea", "bgr")->image;
    Image* pair[] = {a, c};
    Image* same[] = {c, c};
    Image* with_null[] = {c, NULL};
    Image* ctx_as_image = (Image*)qr; /* a context where an image belongs */
    Image* with_ctx[] = {c, ctx_as_image};
    const BeautyResult* br = NULL;
    ResultList rl;
    float qv[5];
    SceneSegmentResult sr;
    const char* text = NULL;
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
    expect(none == NULL, 1, "no image made");

    if (argc == 4) human_rows(packs, argv[3], planes, n);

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
