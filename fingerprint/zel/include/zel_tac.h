// Transport to the fingerprint trusted application: the application is
// started through the secure-world loader and each command travels in a
// shared buffer. One exchange at a time per transport.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct QSEECom_handle;

typedef struct zel_tac {
    struct QSEECom_handle* client;  // its first member is the 128-byte command buffer
    uint32_t cmd_buf_len;
    int32_t sysfs_fd;               // sensor's sysfs directory, held open; -1 when not
    uint8_t ta_is_64bit;
    pthread_mutex_t transfer_lock;  // serialises zel_tac_transfer
} zel_tac_t;

typedef struct zel_tac_shared_mem {
    void* addr;         // MAP_FAILED until mapped
    uint32_t length;    // requested size aligned up to 4096
    int32_t ion_fd;     // -1 when not open
    int32_t buffer_fd;  // -1 when not allocated
} zel_tac_shared_mem_t;

#define ZEL_TA_PATH "/vendor/firmware_mnt/image"
#define ZEL_TA_NAME "zeltzapp"
#define ZEL_TAC_CMD_BUF_LEN 128
#define ZEL_TAC_REQUEST_LEN 64
#define ZEL_TAC_RESPONSE_OFFSET 64
#define ZEL_TAC_RESPONSE_LEN 64
#define ZEL_ION_ALIGN 4096
#define ZEL_ION_HEAP_MASK 0x8000000u

zel_tac_t* zel_tac_open(void);
void zel_tac_release(zel_tac_t* tac);
zel_tac_shared_mem_t* zel_tac_alloc_shared(zel_tac_t* tac, uint32_t size);
void zel_tac_free_shared(zel_tac_shared_mem_t* buffer);
// The application's status word, or -6 when the library call fails.
int32_t zel_tac_transfer(zel_tac_t* tac, zel_tac_shared_mem_t* buffer);

#ifdef __cplusplus
}
#endif
