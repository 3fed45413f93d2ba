/*
 * An extern-C operator plug-in for the SDK's tests, built as C from the
 * engine's header: a version-36 and a version-35 loader, each registered
 * twice.
 */
#include "sdk_fake_c_opr.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>

#include "serialization/extern_c_opr.h"

/* Keeps a function visible to the dynamic loader even when the build hides symbols by default. */
#define EXPORT __attribute__((visibility("default")))

static SdkFakeReport g_report;
/* Kept outside g_report as atomics, so descriptors can be made and released on several threads;
   sdk_fake_report merges them in. */
static atomic_long g_created36, g_released36, g_created35, g_released35;

/* descriptors without release stay reachable from here, not leaked */
static void* g_kept;
static pthread_mutex_t g_kept_mtx = PTHREAD_MUTEX_INITIALIZER;

/* Pushes a record on the front of the g_kept list. next points at the link field inside rec, which
   lets one function serve both record types. */
static void keep(void* rec, void** next) {
    pthread_mutex_lock(&g_kept_mtx);
    *next = g_kept;
    g_kept = rec;
    pthread_mutex_unlock(&g_kept_mtx);
}

/* Returns 1 only if a descriptor should be made. The length must match exactly, and the bytes are
   copied because buf need not be aligned for a float. */
static int parse(const void* buf, size_t len, SdkFakeParam* out) {
    if (!buf || len != sizeof(*out))
        return 0;
    memcpy(out, buf, sizeof(*out));
    return !(out->flags & SDK_FAKE_NULL_DESC);
}

static void scale(float k, const ExternCOprTensor* in, const ExternCOprTensor* out) {
    /* A shape of no dimensions counts as no elements, not as one; {2, 3} gives 6. */
    size_t n = in->shape.ndim ? 1 : 0;
    for (uint32_t i = 0; i < in->shape.ndim; ++i)
        n *= in->shape.shape[i];
    for (size_t i = 0; i < n; ++i)
        ((float*)out->data)[i] = k * ((const float*)in->data)[i];
}

/* version 36 */

typedef struct Desc36 {
    OprDesc desc; /* first: the record's address is the descriptor's */
    SdkFakeParam param;
    void* next_kept;
} Desc36;

/* Freeing self frees the whole record, because the descriptor is its first member. */
static void release36(OprDesc* self) {
    atomic_fetch_add(&g_released36, 1);
    free(self);
}

/* Drops the fraction, so scales 2.0 and 2.5 share the hash 2 and is_same36 has to tell them apart. */
static size_t hash36(const OprDesc* self) {
    return (size_t)((const Desc36*)self)->param.scale;
}

static int is_same36(const OprDesc* self, const OprDesc* other) {
    /* Equal hash functions show that other was made by create36 too. This must come first, since
       only then may other be read as a Desc36. */
    return other->hash == self->hash &&
           ((const Desc36*)self)->param.scale == ((const Desc36*)other)->param.scale;
}

static void execute36(const OprDesc* self, const ExternCOprTensor* in,
                      const ExternCOprTensor* out) {
    scale(((const Desc36*)self)->param.scale, in, out);
}

static void infer_shape36(const OprDesc* self, const ExternCOprShape* in, ExternCOprShape* out) {
    (void)self;
    out[0] = in[0];
}

/* Refuses with NULL, and without counting, on an input count other than 1, on bad parameter bytes
   or when memory runs out. */
static OprDesc* create36(size_t nr_input, const void* buf, size_t len) {
    SdkFakeParam p;
    if (nr_input != 1 || !parse(buf, len, &p))
        return NULL;
    Desc36* d = (Desc36*)calloc(1, sizeof(Desc36));
    if (!d)
        return NULL;
    d->param = p;
    /* The size of the descriptor alone, not of the longer record around it. */
    d->desc.size = sizeof(OprDesc);
    d->desc.nr_output = 1;
    d->desc.type_name = SDK_FAKE_NAME_V36;
    /* Each flag leaves one function NULL: flags 5 (1 + 4) drops release and infer_shape and keeps
       execute. */
    d->desc.release = (p.flags & SDK_FAKE_NO_RELEASE) ? NULL : release36;
    d->desc.hash = hash36;
    d->desc.is_same = is_same36;
    d->desc.execute = (p.flags & SDK_FAKE_NO_EXECUTE) ? NULL : execute36;
    d->desc.infer_shape = (p.flags & SDK_FAKE_NO_INFER_SHAPE) ? NULL : infer_shape36;
    if (!d->desc.release)
        keep(d, &d->next_kept);
    atomic_fetch_add(&g_created36, 1);
    return &d->desc;
}

/* version 35 */

typedef struct Desc35 {
    /* Must stay first here too: release35 frees, and execute35 casts, the descriptor's address as
       the record's. */
    OprDescV35 desc;
    SdkFakeParam param;
    void* next_kept;
} Desc35;

static void release35(OprDescV35* self) {
    atomic_fetch_add(&g_released35, 1);
    free(self);
}

static void execute35(const OprDescV35* self, const ExternCOprTensor* in,
                      const ExternCOprTensor* out) {
    scale(((const Desc35*)self)->param.scale, in, out);
}

static void infer_shape35(const OprDescV35* self, const ExternCOprShape* in,
                          ExternCOprShape* out) {
    (void)self;
    out[0] = in[0];
}

/* Follows create36, but sets no size, hash or is_same. */
static OprDescV35* create35(size_t nr_input, const void* buf, size_t len) {
    SdkFakeParam p;
    if (nr_input != 1 || !parse(buf, len, &p))
        return NULL;
    Desc35* d = (Desc35*)calloc(1, sizeof(Desc35));
    if (!d)
        return NULL;
    d->param = p;
    d->desc.nr_output = 1;
    d->desc.type_name = SDK_FAKE_NAME_V35;
    d->desc.release = (p.flags & SDK_FAKE_NO_RELEASE) ? NULL : release35;
    d->desc.execute = (p.flags & SDK_FAKE_NO_EXECUTE) ? NULL : execute35;
    d->desc.infer_shape = (p.flags & SDK_FAKE_NO_INFER_SHAPE) ? NULL : infer_shape35;
    if (!d->desc.release)
        keep(d, &d->next_kept);
    atomic_fetch_add(&g_created35, 1);
    return &d->desc;
}

/* exports */

static const ExternCOprLoader kLoader36 = {SDK_FAKE_NAME_V36, create36};
/* Static like kLoader36, so the pointer given at registration stays valid after vyn_c_opr_init
   returns. */
static const ExternCOprLoaderV35 kLoader35 = {SDK_FAKE_NAME_V35, create35};

EXPORT void vyn_c_opr_init(ExternCOprApiGetter get_api) {
    const ExternCOprApi* api36 = get_api(EXTERN_C_OPR_VERSION);
    const ExternCOprApiV35* api35 = (const ExternCOprApiV35*)get_api(EXTERN_C_OPR_VERSION_V35);
    ++g_report.inits;
    g_report.got_v36 = api36 != NULL;
    g_report.got_v35 = api35 != NULL;
    g_report.v34_null = get_api(34) == NULL;
    /* The second pass registers the same loaders again and records that answer in slot 1. A
       version whose api is NULL reads false in both slots. */
    for (int i = 0; i < 2; ++i) {
        g_report.registered_v36[i] = api36 && api36->register_loader(&kLoader36);
        g_report.registered_v35[i] = api35 && api35->register_loader(&kLoader35);
    }
}

EXPORT void sdk_fake_report(SdkFakeReport* out) {
    *out = g_report;
    /* The counters are read one by one, so the four agree with each other only while no descriptor
       is being made or released. */
    out->created_v36 = atomic_load(&g_created36);
    out->released_v36 = atomic_load(&g_released36);
    out->created_v35 = atomic_load(&g_created35);
    out->released_v35 = atomic_load(&g_released35);
}
