/* The tests' libhexagon_nn_c_net.so (see hexagon_nn_fake.h). Built once
 * with create_desc and once without (HEXAGON_FAKE_NO_CREATE_DESC). */
#include "hexagon_nn_fake.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER; /* guards g_report */
static HexagonFakeReport g_report;

#ifndef HEXAGON_FAKE_NO_CREATE_DESC
/* desc has to stay the first member: create_desc hands out its address, execute casts that pointer
   back to Desc, and release passes it to free as the start of the calloc block. */
typedef struct Desc {
    HexagonNetDesc desc;
    uint32_t mode, out_bytes;
} Desc;

static void release(HexagonNetDesc* d) {
    pthread_mutex_lock(&g_lock);
    ++g_report.released;
    pthread_mutex_unlock(&g_lock);
    free(d);
}

static int execute(HexagonNetDesc* d, uint32_t batches, uint32_t height, uint32_t width,
                   uint32_t depth, const uint8_t* data_in, uint32_t data_in_bytes,
                   uint32_t* batches_out, uint32_t* height_out, uint32_t* width_out,
                   uint32_t* depth_out, uint8_t* data_out, uint32_t data_out_max_bytes,
                   uint32_t* data_out_bytes) {
    const Desc* self = (const Desc*)d;
    /* The lock covers only the report; the conversion below touches just the caller's buffers and
       self, so parallel runs do not wait for each other. */
    pthread_mutex_lock(&g_lock);
    ++g_report.executes;
    g_report.batches = batches;
    g_report.height = height;
    g_report.width = width;
    g_report.depth = depth;
    g_report.data_in_bytes = data_in_bytes;
    g_report.data_out_max_bytes = data_out_max_bytes;
    /* Read before the end of the call overwrites it, so the caller must initialise
       *data_out_bytes. */
    g_report.data_out_bytes_preset = *data_out_bytes;
    pthread_mutex_unlock(&g_lock);
    uint32_t n = data_in_bytes < data_out_max_bytes ? data_in_bytes : data_out_max_bytes;
    /* Works on whole 16-bit codes within the smaller buffer: with n = 5, bytes 0 to 3 are handled
       and byte 4 is not written. */
    for (uint32_t i = 0; i + 1 < n; i += 2) {
        uint16_t code;
        /* memcpy, because the byte buffers need not be aligned for uint16_t. */
        memcpy(&code, data_in + i, 2);
        if (self->mode == HEXAGON_FAKE_INVERT) code = (uint16_t)(65535u - code);
        memcpy(data_out + i, &code, 2);
    }
    *batches_out = batches;
    *height_out = height;
    *width_out = width;
    *depth_out = depth;
    *data_out_bytes = self->out_bytes ? self->out_bytes : n;
    return 0;
}

EXPORT HexagonNetDesc* create_desc(const char* net_name, const void* body, uint32_t header_word,
                                   uint32_t body_size) {
    uint32_t words[2] = {HEXAGON_FAKE_IDENTITY, 0};
    if (body && body_size >= sizeof(words)) memcpy(words, body, sizeof(words));
    pthread_mutex_lock(&g_lock);
    /* Copies at most 63 characters; byte 63 stays zero from static initialisation or reset, which
       keeps the name terminated. */
    strncpy(g_report.net_name, net_name ? net_name : "", sizeof(g_report.net_name) - 1);
    g_report.header_word = header_word;
    g_report.body_size = body_size;
    pthread_mutex_unlock(&g_lock);
    /* The call is already recorded here, but created does not go up. */
    if (words[0] == HEXAGON_FAKE_NULL_DESC) return NULL;
    Desc* d = calloc(1, sizeof(Desc));
    if (!d) return NULL;
    d->mode = words[0];
    d->out_bytes = words[1];
    d->desc.release = release;
    d->desc.execute = execute;
    pthread_mutex_lock(&g_lock);
    ++g_report.created;
    pthread_mutex_unlock(&g_lock);
    return &d->desc;
}
#endif

EXPORT void hexagon_fake_report(HexagonFakeReport* out) {
    pthread_mutex_lock(&g_lock);
    *out = g_report;
    pthread_mutex_unlock(&g_lock);
}

EXPORT void hexagon_fake_reset(void) {
    pthread_mutex_lock(&g_lock);
    /* Also zeroes the counts of live descriptors, so releasing one afterwards can push released
       above created. */
    memset(&g_report, 0, sizeof(g_report));
    pthread_mutex_unlock(&g_lock);
}
