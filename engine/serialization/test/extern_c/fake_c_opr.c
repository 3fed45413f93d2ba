/*
 * A plug-in of the extern-C operator interface for the tests, built as C
 * from the engine's header and opened with dlopen. It registers one v36 and
 * one v35 loader and counts what the engine asks of it.
 */
#include "fake_c_opr.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "serialization/extern_c_opr.h"

/* Each loader's create function turns parameter bytes into a heap record whose first member is the
   descriptor, and the callbacks cast the descriptor back to that record to reach its parameters.
   Both versions share the same parsing, hashing, shape and compute helpers, so they differ only in
   descriptor layout, type name and counters. Flags in the parameters decide which callbacks are
   left null. Atomic globals carry the counts, the gate and the last executing thread between the
   callbacks and the exported functions. */
#define EXPORT __attribute__((visibility("default")))

/* Nothing here resets these totals, so a caller measures one step by the difference between two
   readings. */
static atomic_long g_created, g_released, g_executed, g_v35_created, g_v35_released;
static atomic_long g_gate_seen_open;
static atomic_int g_gate;
static atomic_uint_fast64_t g_last_thread;

/* The is_same functions compare these arrays by address, not by text, so each name must stay a
   single object. */
static const char kTypeName[] = "fake_c_opr";
static const char kTypeNameV35[] = "fake_c_opr_v35";
static const char kOwnPlaceholder[] = "placeholder";

typedef struct Fake {
    OprDesc desc; /* first: the descriptor's address is the record's */
    FakeCOprParam param;
    size_t nr_input;
    void* next_unreleasable;
} Fake;

/* The descriptor must stay first here too: the v35 callbacks cast its address to the whole record,
   and release35 frees that address. */
typedef struct FakeV35 {
    OprDescV35 desc;
    FakeCOprParam param;
    size_t nr_input;
    void* next_unreleasable;
} FakeV35;

/* descriptors without release stay reachable here, not leaked */
static void* g_unreleasable;
static pthread_mutex_t g_unreleasable_mtx = PTHREAD_MUTEX_INITIALIZER;

/* Pushes the record at the head of a linked list; next must point at the link field inside rec.
   The lock keeps two simultaneous creations from dropping one of the records. */
static void keep_unreleasable(void* rec, void** next) {
    pthread_mutex_lock(&g_unreleasable_mtx);
    *next = g_unreleasable;
    g_unreleasable = rec;
    pthread_mutex_unlock(&g_unreleasable_mtx);
}

/* Returns 1 only for a usable parameter block with 1 to 16 inputs. The input minimum matters to
   shapes(), which reads input 0. FAKE_NULL_DESC is reported as a failure, which makes both create
   functions return null. */
static int parse(size_t nr_input, const void* buf, size_t len, FakeCOprParam* out) {
    if (!buf || len != sizeof(FakeCOprParam) || nr_input == 0 || nr_input > 16)
        return 0;
    /* Copying first means the fields are read from an aligned struct, whatever the alignment of
       buf. */
    memcpy(out, buf, sizeof(*out));
    if (out->magic != FAKE_C_OPR_MAGIC || out->nr_output > 8 || out->out_ndim > 16)
        return 0;
    return !(out->flags & FAKE_NULL_DESC);
}

/* Mixes in the input count and every parameter byte, the same data the is_same functions compare,
   so descriptors that compare equal also hash equal. The struct is eight 4-byte fields without
   padding, so no undefined bytes enter the hash. */
static size_t hash_param(const FakeCOprParam* p, size_t nr_input) {
    const unsigned char* b = (const unsigned char*)p;
    uint64_t h = 1469598103934665603ull ^ nr_input;
    for (size_t i = 0; i < sizeof(*p); ++i)
        h = (h ^ b[i]) * 1099511628211ull;
    return (size_t)h;
}

/* A shape of ndim 0 counts as 0 elements, not as a scalar; {2,3} gives 6. */
static size_t nr_elems(const ExternCOprShape* s) {
    size_t n = s->ndim ? 1 : 0;
    for (uint32_t i = 0; i < s->ndim && i < EXTERN_C_OPR_MAX_NDIM; ++i)
        n *= s->shape[i];
    return n;
}

/* Polls about once per millisecond, up to 5000 times, so a gate that is never opened delays an
   execution by some five seconds instead of hanging it. On that timeout the execution goes on, but
   gate_seen_open is not raised. */
static void wait_gate(void) {
    struct timespec ts = {0, 1000000};
    for (int i = 0; i < 5000; ++i) {
        if (atomic_load(&g_gate)) {
            atomic_fetch_add(&g_gate_seen_open, 1);
            return;
        }
        nanosleep(&ts, NULL);
    }
}

static void compute(const FakeCOprParam* p, size_t nr_input, const ExternCOprTensor* input,
                    const ExternCOprTensor* output) {
    /* Stored before the gate wait, so the thread can be seen while its execution is still held. */
    atomic_store(&g_last_thread, (uint64_t)pthread_self());
    if (p->flags & FAKE_GATE)
        wait_gate();
    for (uint32_t o = 0; o < p->nr_output; ++o) {
        const ExternCOprTensor* out = &output[o];
        size_t n = nr_elems(&out->shape);
        for (size_t k = 0; k < n; ++k) {
            float acc = 0;
            for (size_t j = 0; j < nr_input; ++j) {
                const ExternCOprTensor* in = &input[j];
                /* Inputs of another element count add nothing; this also keeps index k inside the
                   input's data. */
                if (nr_elems(&in->shape) != n)
                    continue;
                if (in->dtype == EXTERN_C_OPR_FLOAT32)
                    acc += ((const float*)in->data)[k];
                else if (in->dtype == EXTERN_C_OPR_INT32)
                    acc += (float)((const int32_t*)in->data)[k];
            }
            /* With scale 2 and input elements 1 and 3, output 0 gets 8 and output 1 gets 9. */
            float v = p->scale * acc + (float)o;
            if (out->dtype == EXTERN_C_OPR_FLOAT32)
                ((float*)out->data)[k] = v;
            else if (out->dtype == EXTERN_C_OPR_INT32)
                ((int32_t*)out->data)[k] = (int32_t)v;
        }
    }
    /* Counted after the outputs are written, so a gated execution does not show up while it waits. */
    atomic_fetch_add(&g_executed, 1);
}

static void shapes(const FakeCOprParam* p, const ExternCOprShape* input, ExternCOprShape* output) {
    for (uint32_t o = 0; o < p->nr_output; ++o) {
        if (p->flags & FAKE_FORCE_NDIM) {
            /* The ndim is reported as requested even above EXTERN_C_OPR_MAX_NDIM; only the writes
               to the shape array are capped. */
            output[o].ndim = p->out_ndim;
            for (uint32_t i = 0; i < p->out_ndim && i < EXTERN_C_OPR_MAX_NDIM; ++i)
                output[o].shape[i] = 1;
        } else {
            output[o] = input[0];
        }
    }
}

/* ---------------- version 36 ---------------- */

static void release36(OprDesc* self) {
    atomic_fetch_add(&g_released, 1);
    free(self);
}

static size_t hash36(const OprDesc* self) {
    const Fake* f = (const Fake*)self;
    return hash_param(&f->param, f->nr_input);
}

static int is_same36(const OprDesc* self, const OprDesc* other) {
    /* Comparing the type name first ensures that other is a record of this kind before the cast
       reads past its descriptor. */
    if (other->type_name != self->type_name)
        return 0;
    const Fake *a = (const Fake*)self, *b = (const Fake*)other;
    /* The comparison is bytewise, so a different tag alone makes two descriptors differ, and
       scales 0.0 and -0.0 are not equal. */
    return a->nr_input == b->nr_input && !memcmp(&a->param, &b->param, sizeof(a->param));
}

static void execute36(const OprDesc* self, const ExternCOprTensor* input,
                      const ExternCOprTensor* output) {
    const Fake* f = (const Fake*)self;
    compute(&f->param, f->nr_input, input, output);
}

static void infer_shape36(const OprDesc* self, const ExternCOprShape* input,
                          ExternCOprShape* output) {
    shapes(&((const Fake*)self)->param, input, output);
}

static void infer_dtype36(const OprDesc* self, const ExternCOprDType* input,
                          ExternCOprDType* output) {
    const Fake* f = (const Fake*)self;
    (void)input;
    /* This flag wins when FAKE_INFER_DTYPE is set as well. */
    if (f->param.flags & FAKE_INFER_DTYPE_UNTOUCHED)
        return;
    for (uint32_t o = 0; o < f->param.nr_output; ++o)
        output[o] = f->param.out_code;
}

static OprDesc* create36(size_t nr_input, const void* buf, size_t len) {
    FakeCOprParam p;
    if (!parse(nr_input, buf, len, &p))
        return NULL;
    /* Zeroed memory leaves infer_dtype null unless a flag below sets it. */
    Fake* f = (Fake*)calloc(1, sizeof(Fake));
    if (!f)
        return NULL;
    f->param = p;
    f->nr_input = nr_input;
    OprDesc* d = &f->desc;
    /* The reported size comes from the parameters, not from sizeof, so a test can present any
       descriptor size to the engine. */
    d->size = p.desc_size;
    d->nr_output = p.nr_output;
    d->type_name = (p.flags & FAKE_OWN_PLACEHOLDER) ? kOwnPlaceholder : kTypeName;
    d->release = (p.flags & FAKE_NO_RELEASE) ? NULL : release36;
    d->hash = (p.flags & FAKE_NO_HASH) ? NULL : hash36;
    d->is_same = (p.flags & FAKE_NO_IS_SAME) ? NULL : is_same36;
    d->execute = (p.flags & FAKE_NO_EXECUTE) ? NULL : execute36;
    d->infer_shape = (p.flags & FAKE_NO_INFER_SHAPE) ? NULL : infer_shape36;
    if (p.flags & (FAKE_INFER_DTYPE | FAKE_INFER_DTYPE_UNTOUCHED))
        d->infer_dtype = infer_dtype36;
    d->user_data = f;
    /* Without a release callback nothing frees the record, and created stays ahead of released. */
    if (!d->release)
        keep_unreleasable(f, &f->next_unreleasable);
    atomic_fetch_add(&g_created, 1);
    return d;
}

/* ---------------- version 35 ---------------- */

static void release35(OprDescV35* self) {
    atomic_fetch_add(&g_v35_released, 1);
    free(self);
}

static size_t hash35(const OprDescV35* self) {
    const FakeV35* f = (const FakeV35*)self;
    return hash_param(&f->param, f->nr_input);
}

static int is_same35(const OprDescV35* self, const OprDescV35* other) {
    if (other->type_name != self->type_name)
        return 0;
    const FakeV35 *a = (const FakeV35*)self, *b = (const FakeV35*)other;
    return a->nr_input == b->nr_input && !memcmp(&a->param, &b->param, sizeof(a->param));
}

static void execute35(const OprDescV35* self, const ExternCOprTensor* input,
                      const ExternCOprTensor* output) {
    const FakeV35* f = (const FakeV35*)self;
    compute(&f->param, f->nr_input, input, output);
}

static void infer_shape35(const OprDescV35* self, const ExternCOprShape* input,
                          ExternCOprShape* output) {
    shapes(&((const FakeV35*)self)->param, input, output);
}

/* Follows create36 with the v35 descriptor; desc_size, FAKE_OWN_PLACEHOLDER and the two
   infer-dtype flags have no effect here. */
static OprDescV35* create35(size_t nr_input, const void* buf, size_t len) {
    FakeCOprParam p;
    if (!parse(nr_input, buf, len, &p))
        return NULL;
    FakeV35* f = (FakeV35*)calloc(1, sizeof(FakeV35));
    if (!f)
        return NULL;
    f->param = p;
    f->nr_input = nr_input;
    OprDescV35* d = &f->desc;
    d->nr_output = p.nr_output;
    d->type_name = kTypeNameV35;
    d->release = (p.flags & FAKE_NO_RELEASE) ? NULL : release35;
    d->hash = (p.flags & FAKE_NO_HASH) ? NULL : hash35;
    d->is_same = (p.flags & FAKE_NO_IS_SAME) ? NULL : is_same35;
    d->execute = (p.flags & FAKE_NO_EXECUTE) ? NULL : execute35;
    d->infer_shape = (p.flags & FAKE_NO_INFER_SHAPE) ? NULL : infer_shape35;
    if (!d->release)
        keep_unreleasable(f, &f->next_unreleasable);
    atomic_fetch_add(&g_v35_created, 1);
    return d;
}

/* ---------------- exports ---------------- */

static const ExternCOprLoader kLoader36 = {FAKE_C_OPR_NAME_V36, create36};
/* Static storage keeps the loader's address valid after the init function returns. */
static const ExternCOprLoaderV35 kLoader35 = {FAKE_C_OPR_NAME_V35, create35};

/* Each version is requested and checked separately, so a getter that returns null for one still
   gets the other's loader registered. */
EXPORT void vyn_c_opr_init(ExternCOprApiGetter get_api) {
    const ExternCOprApi* api36 = get_api(EXTERN_C_OPR_VERSION);
    if (api36)
        api36->register_loader(&kLoader36);
    const ExternCOprApiV35* api35 = (const ExternCOprApiV35*)get_api(EXTERN_C_OPR_VERSION_V35);
    if (api35)
        api35->register_loader(&kLoader35);
}

/* Each counter is loaded on its own, so the values form no single snapshot while other threads
   create, execute or release. */
EXPORT void fake_c_opr_counters(FakeCOprCounters* out) {
    out->created = atomic_load(&g_created);
    out->released = atomic_load(&g_released);
    out->executed = atomic_load(&g_executed);
    out->v35_created = atomic_load(&g_v35_created);
    out->v35_released = atomic_load(&g_v35_released);
    out->gate_seen_open = atomic_load(&g_gate_seen_open);
}

/* Nonzero opens the gate and 0 closes it again; executions already waiting notice an opening at
   their next poll. */
EXPORT void fake_c_opr_set_gate(int open) {
    atomic_store(&g_gate, open);
}

/* Returns 0 until a first execution has begun. */
EXPORT uint64_t fake_c_opr_last_thread(void) {
    return atomic_load(&g_last_thread);
}
