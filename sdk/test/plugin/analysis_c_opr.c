/* The analysis families' extern-C plug-in (see analysis_c_opr.h). */
#include "analysis_c_opr.h"

#include <pthread.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

#include "serialization/extern_c_opr.h"

/* Implements a configurable operator whose outputs a test can predict, and records how it was
   called. vyn_c_opr_init registers the loaders; a loader's create function copies the parameters
   out of the given buffer into a Desc, whose callbacks then infer shapes and types, fill the
   outputs and free it. The mode picks the output: a copy of the first input, bytes counting up, or
   floats counting up from a fill value. Counters and the last call's inputs gather in one report
   under g_lock, which the exported functions read and clear. */
#define EXPORT __attribute__((visibility("default")))

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER; /* guards g_report */
/* The counters add up until a reset, while the loader name and the input fields describe only the
   latest call. */
static AnalysisCOprReport g_report;
static int32_t g_items = -1; /* guarded by g_lock; negative: no override */

/* desc must stay the first member: desc_of() casts a pointer to it back to the whole Desc, and
   release() frees the block through it. */
typedef struct Desc {
    OprDesc desc;
    AnalysisCOprParam param;
    size_t nr_input;
} Desc;

static const Desc* desc_of(const OprDesc* d) { return (const Desc*)d; }

/* The product of the dimensions, so 2 by 3 by 4 gives 24, and a shape without dimensions counts as
   1. */
static size_t elems(const ExternCOprShape* s) {
    size_t n = 1;
    for (uint32_t i = 0; i < s->ndim; ++i) n *= s->shape[i];
    return n;
}

static size_t dtype_bytes(ExternCOprDType t) {
    return t == EXTERN_C_OPR_UINT8                                  ? 1
           : (t == EXTERN_C_OPR_FLOAT16 || t == EXTERN_C_OPR_INT16) ? 2
                                                                    : 4;
}

/* Dimensions past ndim are left at zero. param_ok() has limited ndim to 5 before a Desc exists. */
static void fixed_shape(const AnalysisCOprParam* p, ExternCOprShape* out) {
    memset(out, 0, sizeof(*out));
    out->ndim = p->ndim;
    for (uint32_t i = 0; i < p->ndim; ++i) out->shape[i] = p->shape[i];
}

static void release(OprDesc* d) {
    pthread_mutex_lock(&g_lock);
    ++g_report.released;
    pthread_mutex_unlock(&g_lock);
    free(d);
}

/* Uses the mode alone, so operators that is_same() finds equal also hash alike; those differing
   elsewhere merely collide. */
static size_t hash(const OprDesc* d) { return desc_of(d)->param.mode; }

static int is_same(const OprDesc* a, const OprDesc* b) {
    return !memcmp(&desc_of(a)->param, &desc_of(b)->param, sizeof(AnalysisCOprParam));
}

static void infer_shape(const OprDesc* d, const ExternCOprShape* in, ExternCOprShape* out) {
    const Desc* self = desc_of(d);
    pthread_mutex_lock(&g_lock);
    ++g_report.shape_queries;
    /* Copied under the lock, so that all outputs of one query use the same override. */
    const int32_t items = g_items;
    pthread_mutex_unlock(&g_lock);
    for (uint32_t k = 0; k < self->desc.nr_output; ++k) {
        if (self->param.mode == ANALYSIS_C_OPR_ECHO)
            out[k] = in[0];
        else
            fixed_shape(&self->param, &out[k]);
        /* Replaces the first dimension only: with 3 items, 1 by 4 becomes 3 by 4. Zero is a valid
           override, and a negative value leaves the shape alone. */
        if (items >= 0 && out[k].ndim > 0) out[k].shape[0] = (uint32_t)items;
    }
}

static void infer_dtype(const OprDesc* d, const ExternCOprDType* in, ExternCOprDType* out) {
    const Desc* self = desc_of(d);
    for (uint32_t k = 0; k < self->desc.nr_output; ++k)
        out[k] = self->param.mode == ANALYSIS_C_OPR_ECHO    ? in[0]
                 : self->param.mode == ANALYSIS_C_OPR_UINT8 ? EXTERN_C_OPR_UINT8
                                                            : EXTERN_C_OPR_FLOAT32;
}

static void execute(const OprDesc* d, const ExternCOprTensor* in, const ExternCOprTensor* out) {
    const Desc* self = desc_of(d);
    pthread_mutex_lock(&g_lock);
    ++g_report.executes;
    g_report.execute_thread = (uint64_t)pthread_self();
    g_report.nr_input = (uint32_t)self->nr_input;
    /* The report's arrays bound how many inputs are described, while nr_input above gives the full
       number. */
    for (size_t i = 0; i < self->nr_input && i < ANALYSIS_C_OPR_MAX_OUTPUTS; ++i) {
        g_report.input_dtype[i] = in[i].dtype;
        g_report.input_ndim[i] = in[i].shape.ndim;
        memcpy(g_report.input_shape[i], in[i].shape.shape, sizeof(g_report.input_shape[i]));
    }
    /* Released before the outputs are written, so that filling large tensors does not hold up
       other users of the report. */
    pthread_mutex_unlock(&g_lock);
    for (uint32_t k = 0; k < self->desc.nr_output; ++k) {
        size_t n = elems(&out[k].shape);
        if (self->param.mode == ANALYSIS_C_OPR_ECHO) {
            memcpy(out[k].data, in[0].data, n * dtype_bytes(in[0].dtype));
        } else if (self->param.mode == ANALYSIS_C_OPR_UINT8) {
            uint8_t* p = out[k].data;
            /* The value wraps, so element 256 is 0 again. */
            for (size_t i = 0; i < n; ++i) p[i] = (uint8_t)(i & 0xFF);
        } else {
            float* p = out[k].data;
            /* With a fill of 0.5, the second output (k is 1) starts 1.5, 2.5, 3.5, so tests can
               tell outputs and positions apart. */
            for (size_t i = 0; i < n; ++i) p[i] = self->param.fill + (float)k + (float)i;
        }
    }
}

/* Echo needs no shape, so it passes before the ndim check. The byte mode may give 0 outputs, which
   create() turns into 1, but the fixed mode must name at least one. */
static bool param_ok(const AnalysisCOprParam* p) {
    if (p->mode > ANALYSIS_C_OPR_UINT8) return false;
    if (p->mode == ANALYSIS_C_OPR_ECHO) return true;
    if (p->ndim < 1 || p->ndim > 5) return false;
    if (p->mode == ANALYSIS_C_OPR_UINT8) return p->nr_output <= ANALYSIS_C_OPR_MAX_OUTPUTS;
    return p->mode != ANALYSIS_C_OPR_FIXED ||
           (p->nr_output >= 1 && p->nr_output <= ANALYSIS_C_OPR_MAX_OUTPUTS);
}

static OprDesc* create(const char* loader, size_t nr_input, const void* buf, size_t len) {
    AnalysisCOprParam p;
    pthread_mutex_lock(&g_lock);
    /* Recorded before any check, so a refused create still names its loader without raising the
       created count. The last byte is never written and stays zero, which ends a long name. */
    strncpy(g_report.last_loader, loader, sizeof(g_report.last_loader) - 1);
    pthread_mutex_unlock(&g_lock);
    /* A longer buffer is accepted and its tail ignored. At least one input is required because
       echo reads the first. */
    if (len < sizeof(p) || nr_input < 1) return NULL;
    /* Copied instead of cast, as the buffer need not be aligned for the struct. */
    memcpy(&p, buf, sizeof(p));
    if (!param_ok(&p)) return NULL;
    Desc* d = calloc(1, sizeof(Desc));
    if (!d) return NULL;
    d->param = p;
    d->nr_input = nr_input;
    d->desc.size = sizeof(OprDesc);
    d->desc.nr_output = p.mode == ANALYSIS_C_OPR_FIXED                     ? p.nr_output
                        : p.mode == ANALYSIS_C_OPR_UINT8 && p.nr_output ? p.nr_output
                                                                         : 1;
    d->desc.type_name = "analysis_c_opr";
    d->desc.release = release;
    d->desc.hash = hash;
    d->desc.is_same = is_same;
    d->desc.execute = execute;
    d->desc.infer_shape = infer_shape;
    d->desc.infer_dtype = infer_dtype;
    pthread_mutex_lock(&g_lock);
    ++g_report.created;
    pthread_mutex_unlock(&g_lock);
    return &d->desc;
}

/* one create_desc per loader, so that the report names the loader */
#define LOADER_FUNC(fn, word) \
    static OprDesc* fn(size_t n, const void* b, size_t l) { return create(word, n, b, l); }
LOADER_FUNC(create_snpe, "snpe")
LOADER_FUNC(create_snpe_dsp, "snpe-dsp")
LOADER_FUNC(create_snpe_aip, "snpe-aip")
LOADER_FUNC(create_neuropilot_apu, "neuropilot-apu")
LOADER_FUNC(create_neuron_aia, "neuron-aia")

static const ExternCOprLoader g_loaders[ANALYSIS_C_OPR_NR_LOADERS] = {
        {"snpe", create_snpe},
        {"snpe-dsp", create_snpe_dsp},
        {"snpe-aip", create_snpe_aip},
        {"neuropilot-apu", create_neuropilot_apu},
        {"neuron-aia", create_neuron_aia},
};

EXPORT void vyn_c_opr_init(ExternCOprApiGetter get_api) {
    const ExternCOprApi* api = get_api(EXTERN_C_OPR_VERSION);
    if (!api) return;
    /* The loaders are registered by address, which stays valid because the table is static. */
    for (int i = 0; i < ANALYSIS_C_OPR_NR_LOADERS; ++i) api->register_loader(&g_loaders[i]);
}

EXPORT void analysis_c_opr_report(AnalysisCOprReport* out) {
    pthread_mutex_lock(&g_lock);
    *out = g_report;
    pthread_mutex_unlock(&g_lock);
}

/* Also drops the item override. Operators still alive keep working, so their later release can
   make released exceed created. */
EXPORT void analysis_c_opr_reset(void) {
    pthread_mutex_lock(&g_lock);
    memset(&g_report, 0, sizeof(g_report));
    g_items = -1;
    pthread_mutex_unlock(&g_lock);
}

/* Takes effect at the next shape query; shapes already inferred do not change. */
EXPORT void analysis_c_opr_set_items(int32_t n) {
    pthread_mutex_lock(&g_lock);
    g_items = n;
    pthread_mutex_unlock(&g_lock);
}
