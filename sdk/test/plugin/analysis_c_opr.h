/*
 * The analysis families' extern-C plug-in: one loader under each device
 * word of the model packs. The parameter blob picks what its descriptor
 * does; the report tells what the plug-in saw. Shared by the plug-in (C)
 * and the tests.
 */
#ifndef ANALYSIS_C_OPR_H
#define ANALYSIS_C_OPR_H

#include <stdint.h>

/* the device words: every one is a loader name */
#define ANALYSIS_C_OPR_LOADERS \
    { "snpe", "snpe-dsp", "snpe-aip", "neuropilot-apu", "neuron-aia" }
#define ANALYSIS_C_OPR_NR_LOADERS 5
#define ANALYSIS_C_OPR_MAX_OUTPUTS 4

enum {
    /* output 0 is input 0: its dtype, shape and bytes */
    ANALYSIS_C_OPR_ECHO = 0,
    /* nr_output Float32 outputs of the given shape; output k, element i
     * holds fill + k + i */
    ANALYSIS_C_OPR_FIXED = 1,
    /* Uint8 outputs of the given shape (nr_output of them, 0 meaning 1);
     * element i holds i & 0xFF */
    ANALYSIS_C_OPR_UINT8 = 2,
    /* create_desc returns null */
    ANALYSIS_C_OPR_NO_DESC = 3
};

/* the blob create_desc reads (shorter blobs give no descriptor) */
typedef struct AnalysisCOprParam {
    uint32_t mode;
    uint32_t nr_output; /* FIXED: 1 to ANALYSIS_C_OPR_MAX_OUTPUTS */
    uint32_t ndim;      /* FIXED and UINT8: 1 to 5 */
    uint32_t shape[5];
    float fill;
} AnalysisCOprParam;

/* what the plug-in saw last, and its counts */
typedef struct AnalysisCOprReport {
    int64_t created, released, executes, shape_queries;
    char last_loader[32];
    uint64_t execute_thread; /* pthread_self() of the last execute */
    uint32_t nr_input;
    int32_t input_dtype[ANALYSIS_C_OPR_MAX_OUTPUTS];
    uint32_t input_ndim[ANALYSIS_C_OPR_MAX_OUTPUTS];
    uint32_t input_shape[ANALYSIS_C_OPR_MAX_OUTPUTS][8];
} AnalysisCOprReport;

#ifdef __cplusplus
extern "C" {
#endif
/* "analysis_c_opr_report": copies the report; "analysis_c_opr_reset" clears it
 * and the item override */
typedef void (*AnalysisCOprReportFunc)(AnalysisCOprReport* out);
typedef void (*AnalysisCOprResetFunc)(void);
/* "analysis_c_opr_set_items": from now on every inferred output has n items
 * (dimension 0), as a plug-in whose output varies between runs; a negative n
 * ends the override */
typedef void (*AnalysisCOprSetItemsFunc)(int32_t n);
#ifdef __cplusplus
}
#endif

#endif /* ANALYSIS_C_OPR_H */
