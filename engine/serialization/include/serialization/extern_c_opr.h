/*
 * The extern-C operator interface: the records and functions that cross
 * between the engine and separately built operator plug-ins. Plain C, so
 * that a plug-in compiled as C includes it unchanged. Every record is laid
 * out for 64-bit little-endian targets and must never change; the asserts
 * below pin each size and offset.
 */
#ifndef VYN_EXTERN_C_OPR_H
#define VYN_EXTERN_C_OPR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define EXTERN_C_OPR_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#include <stdbool.h>
#define EXTERN_C_OPR_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define EXTERN_C_OPR_VERSION 36
#define EXTERN_C_OPR_VERSION_V35 35
#define EXTERN_C_OPR_MAX_NDIM 8
/* the plug-in's entry, called with the engine's API getter */
#define EXTERN_C_OPR_INIT_FUNC "vyn_c_opr_init"

/* a 32-bit signed code wherever it is stored */
typedef int32_t ExternCOprDType;
enum {
    EXTERN_C_OPR_FLOAT32 = 0,
    EXTERN_C_OPR_INT32 = 1,
    EXTERN_C_OPR_UINT8 = 2,
    EXTERN_C_OPR_FLOAT16 = 3,
    EXTERN_C_OPR_INT16 = 4,
};

/* slots from ndim on carry no meaning */
typedef struct ExternCOprShape {
    uint32_t ndim;
    uint32_t shape[EXTERN_C_OPR_MAX_NDIM];
} ExternCOprShape;

/* dense, row-major: no strides cross the interface */
typedef struct ExternCOprTensor {
    ExternCOprDType dtype;
    ExternCOprShape shape;
    void* data;
} ExternCOprTensor;

/* the layout of ExternCOprTensor, naming device memory */
typedef struct ExternDeviceTensor {
    ExternCOprDType dtype;
    ExternCOprShape shape;
    void* device_ptr;
} ExternDeviceTensor;

/* tensors a caller hands over for a runner's next executions */
typedef struct ExternCOprParam {
    uint64_t reserved;
    size_t nr_input;
    size_t nr_output;
    ExternDeviceTensor* input;
    ExternDeviceTensor* output;
} ExternCOprParam;

struct OprDesc;
typedef struct OprDesc OprDesc;

/* one operator instance; size is 80, or 72 for plug-ins built before
 * dynamic_param existed */
struct OprDesc {
    uint32_t size;
    uint32_t nr_output;
    const char* type_name;
    void (*release)(OprDesc* self);
    size_t (*hash)(const OprDesc* self);
    int (*is_same)(const OprDesc* self, const OprDesc* other);
    void (*execute)(const OprDesc* self, const ExternCOprTensor* input,
                    const ExternCOprTensor* output);
    void (*infer_shape)(const OprDesc* self, const ExternCOprShape* input,
                        ExternCOprShape* output);
    /* may be null */
    void (*infer_dtype)(const OprDesc* self, const ExternCOprDType* input,
                        ExternCOprDType* output);
    void* user_data;
    ExternCOprParam* dynamic_param;
};

/* the descriptor of version-35 plug-ins */
struct OprDescV35;
typedef struct OprDescV35 OprDescV35;
struct OprDescV35 {
    uint64_t reserved;
    uint32_t nr_output;
    uint32_t reserved2;
    const char* type_name;
    void (*release)(OprDescV35* self);
    size_t (*hash)(const OprDescV35* self);
    int (*is_same)(const OprDescV35* self, const OprDescV35* other);
    void (*execute)(const OprDescV35* self, const ExternCOprTensor* input,
                    const ExternCOprTensor* output);
    void (*infer_shape)(const OprDescV35* self, const ExternCOprShape* input,
                        ExternCOprShape* output);
};

/* buf is valid only during the call */
typedef struct ExternCOprLoader {
    const char* name;
    OprDesc* (*create_desc)(size_t nr_input, const void* buf, size_t buf_len);
} ExternCOprLoader;

typedef struct ExternCOprLoaderV35 {
    const char* name;
    OprDescV35* (*create_desc)(size_t nr_input, const void* buf, size_t buf_len);
} ExternCOprLoaderV35;

/* register_loader: false when the name is taken (the first loader stays);
 * unregister_loader: false when the name is not registered */
typedef struct ExternCOprApi {
    bool (*register_loader)(const ExternCOprLoader* loader);
    bool (*unregister_loader)(const char* name);
} ExternCOprApi;

typedef struct ExternCOprApiV35 {
    bool (*register_loader)(const ExternCOprLoaderV35* loader);
    bool (*unregister_loader)(const char* name);
} ExternCOprApiV35;

/* the table of the given version (36 or 35), else null; a v35 plug-in casts
 * it to ExternCOprApiV35 */
typedef const ExternCOprApi* (*ExternCOprApiGetter)(int version);
typedef void (*ExternCOprInitFunc)(ExternCOprApiGetter get_api);

#define EXTERN_C_OPR_CHECK_FIELD(rec, field, off) \
    EXTERN_C_OPR_STATIC_ASSERT(offsetof(rec, field) == (off), #rec "." #field " offset")

EXTERN_C_OPR_STATIC_ASSERT(sizeof(void*) == 8 && sizeof(size_t) == 8, "64-bit targets only");
EXTERN_C_OPR_STATIC_ASSERT(sizeof(ExternCOprDType) == 4, "dtype code size");
EXTERN_C_OPR_STATIC_ASSERT(sizeof(ExternCOprShape) == 36, "ExternCOprShape size");
EXTERN_C_OPR_CHECK_FIELD(ExternCOprShape, ndim, 0);
EXTERN_C_OPR_CHECK_FIELD(ExternCOprShape, shape, 4);
EXTERN_C_OPR_STATIC_ASSERT(sizeof(ExternCOprTensor) == 48, "ExternCOprTensor size");
EXTERN_C_OPR_CHECK_FIELD(ExternCOprTensor, dtype, 0);
EXTERN_C_OPR_CHECK_FIELD(ExternCOprTensor, shape, 4);
EXTERN_C_OPR_CHECK_FIELD(ExternCOprTensor, data, 40);
EXTERN_C_OPR_STATIC_ASSERT(sizeof(ExternDeviceTensor) == 48, "ExternDeviceTensor size");
EXTERN_C_OPR_CHECK_FIELD(ExternDeviceTensor, device_ptr, 40);
EXTERN_C_OPR_STATIC_ASSERT(sizeof(ExternCOprParam) == 40, "ExternCOprParam size");
EXTERN_C_OPR_CHECK_FIELD(ExternCOprParam, nr_input, 8);
EXTERN_C_OPR_CHECK_FIELD(ExternCOprParam, nr_output, 16);
EXTERN_C_OPR_CHECK_FIELD(ExternCOprParam, input, 24);
EXTERN_C_OPR_CHECK_FIELD(ExternCOprParam, output, 32);
EXTERN_C_OPR_STATIC_ASSERT(sizeof(OprDesc) == 80, "OprDesc size");
EXTERN_C_OPR_CHECK_FIELD(OprDesc, size, 0);
EXTERN_C_OPR_CHECK_FIELD(OprDesc, nr_output, 4);
EXTERN_C_OPR_CHECK_FIELD(OprDesc, type_name, 8);
EXTERN_C_OPR_CHECK_FIELD(OprDesc, release, 16);
EXTERN_C_OPR_CHECK_FIELD(OprDesc, hash, 24);
EXTERN_C_OPR_CHECK_FIELD(OprDesc, is_same, 32);
EXTERN_C_OPR_CHECK_FIELD(OprDesc, execute, 40);
EXTERN_C_OPR_CHECK_FIELD(OprDesc, infer_shape, 48);
EXTERN_C_OPR_CHECK_FIELD(OprDesc, infer_dtype, 56);
EXTERN_C_OPR_CHECK_FIELD(OprDesc, user_data, 64);
EXTERN_C_OPR_CHECK_FIELD(OprDesc, dynamic_param, 72);
EXTERN_C_OPR_STATIC_ASSERT(sizeof(OprDescV35) == 64, "OprDescV35 size");
EXTERN_C_OPR_CHECK_FIELD(OprDescV35, nr_output, 8);
EXTERN_C_OPR_CHECK_FIELD(OprDescV35, type_name, 16);
EXTERN_C_OPR_CHECK_FIELD(OprDescV35, release, 24);
EXTERN_C_OPR_CHECK_FIELD(OprDescV35, hash, 32);
EXTERN_C_OPR_CHECK_FIELD(OprDescV35, is_same, 40);
EXTERN_C_OPR_CHECK_FIELD(OprDescV35, execute, 48);
EXTERN_C_OPR_CHECK_FIELD(OprDescV35, infer_shape, 56);
EXTERN_C_OPR_STATIC_ASSERT(sizeof(ExternCOprLoader) == 16, "ExternCOprLoader size");
EXTERN_C_OPR_CHECK_FIELD(ExternCOprLoader, create_desc, 8);
EXTERN_C_OPR_STATIC_ASSERT(sizeof(ExternCOprLoaderV35) == 16, "ExternCOprLoaderV35 size");
EXTERN_C_OPR_CHECK_FIELD(ExternCOprLoaderV35, create_desc, 8);
EXTERN_C_OPR_STATIC_ASSERT(sizeof(ExternCOprApi) == 16, "ExternCOprApi size");
EXTERN_C_OPR_CHECK_FIELD(ExternCOprApi, unregister_loader, 8);
EXTERN_C_OPR_STATIC_ASSERT(sizeof(ExternCOprApiV35) == 16, "ExternCOprApiV35 size");

#undef EXTERN_C_OPR_CHECK_FIELD

#ifdef __cplusplus
}
#endif

#endif /* VYN_EXTERN_C_OPR_H */
