/*
 * The tests' stand-in for the Hexagon NN library libhexagon_nn_c_net.so:
 * the descriptor record, the control words at the start of the network body
 * and the report. Shared by the library (C) and the tests.
 */
#ifndef HEXAGON_NN_FAKE_H
#define HEXAGON_NN_FAKE_H

#include <stdint.h>

typedef struct HexagonNetDesc HexagonNetDesc;
typedef int (*HexagonExecuteFunc)(HexagonNetDesc* desc, uint32_t batches, uint32_t height,
                                  uint32_t width, uint32_t depth, const uint8_t* data_in,
                                  uint32_t data_in_bytes, uint32_t* batches_out,
                                  uint32_t* height_out, uint32_t* width_out, uint32_t* depth_out,
                                  uint8_t* data_out, uint32_t data_out_max_bytes,
                                  uint32_t* data_out_bytes);

/* five pointer-sized members; the SDK calls only release and execute */
struct HexagonNetDesc {
    void* reserved[3];
    void (*release)(HexagonNetDesc* desc);
    HexagonExecuteFunc execute;
};

typedef HexagonNetDesc* (*HexagonCreateDescFunc)(const char* net_name, const void* body,
                                                 uint32_t header_word, uint32_t body_size);

/* the body's first two u32 words (a shorter body: identity, full output) */
enum {
    HEXAGON_FAKE_IDENTITY = 0, /* output codes = input codes */
    HEXAGON_FAKE_INVERT = 1,   /* output code = 65535 - input code */
    HEXAGON_FAKE_NULL_DESC = 2 /* create_desc returns null */
};
/* word 1: the data_out_bytes reported; 0 reports what was written (the input's bytes,
 * at most data_out_max_bytes) */

typedef struct HexagonFakeReport {
    int64_t created, released, executes;
    char net_name[64];
    uint32_t header_word, body_size;
    uint32_t batches, height, width, depth, data_in_bytes, data_out_max_bytes,
            data_out_bytes_preset;
} HexagonFakeReport;

#ifdef __cplusplus
extern "C" {
#endif
/* "hexagon_fake_report" and "hexagon_fake_reset" */
typedef void (*HexagonFakeReportFunc)(HexagonFakeReport* out);
typedef void (*HexagonFakeResetFunc)(void);
#ifdef __cplusplus
}
#endif

#endif /* HEXAGON_NN_FAKE_H */
