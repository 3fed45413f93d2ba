/*
 * The test plug-in's parameter bytes and the counters it exports, shared by
 * the plug-in (C), the tests and tools/gen_extern_c_fixtures.py (which
 * writes the same 32 bytes).
 */
#ifndef VYN_FAKE_C_OPR_H
#define VYN_FAKE_C_OPR_H

#include <stdint.h>

#define FAKE_C_OPR_MAGIC 0x454b4146u /* "FAKE" */
#define FAKE_C_OPR_NAME_V36 "fake36"
#define FAKE_C_OPR_NAME_V35 "fake35"

/* which descriptor functions are left out, and what the others do */
enum {
    FAKE_NO_RELEASE = 1,
    FAKE_NO_HASH = 2,
    FAKE_NO_IS_SAME = 4,
    FAKE_NO_EXECUTE = 8,
    FAKE_NO_INFER_SHAPE = 16,
    FAKE_INFER_DTYPE = 32,           /* every output code := out_code */
    FAKE_INFER_DTYPE_UNTOUCHED = 64, /* infer_dtype given, writes nothing */
    FAKE_FORCE_NDIM = 128,           /* every output shape: out_ndim ones */
    FAKE_GATE = 256,                 /* execute waits for fake_c_opr_set_gate(1) */
    FAKE_NULL_DESC = 512,            /* create_desc returns null */
    FAKE_OWN_PLACEHOLDER = 1024,     /* type_name: the plug-in's own "placeholder" */
};

/* output i = scale * (sum of the inputs) + i, element by element, for the
 * inputs of output i's element count; shapes follow input 0 */
typedef struct FakeCOprParam {
    uint32_t magic;
    uint32_t desc_size; /* the size the v36 descriptor reports */
    uint32_t nr_output;
    uint32_t flags;
    float scale;
    int32_t out_code;
    uint32_t out_ndim;
    uint32_t tag; /* makes otherwise equal descriptors differ */
} FakeCOprParam;

typedef struct FakeCOprCounters {
    int64_t created;
    int64_t released;
    int64_t executed;
    int64_t v35_created;
    int64_t v35_released;
    int64_t gate_seen_open; /* gated executions that saw the gate open */
} FakeCOprCounters;

#ifdef __cplusplus
extern "C" {
#endif
typedef void (*FakeCOprCountersFunc)(FakeCOprCounters* out);
typedef void (*FakeCOprSetGateFunc)(int open);
typedef uint64_t (*FakeCOprLastThreadFunc)(void);
#ifdef __cplusplus
}
#endif

#endif /* VYN_FAKE_C_OPR_H */
