// Client interface of the secure-world application loader, as the
// fingerprint stacks call it. Off Android the calls reach applications that a
// test registered by name (platform/qseecom_fake.h).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Filled by QSEECom_start_app; the first member is the command buffer of the
// size given there, in which requests and responses of send calls lie.
struct QSEECom_handle {
    unsigned char* ion_sbuffer;
};

// One shared buffer of a modified command: its descriptor and the offset of
// the request word that receives the buffer's address.
struct QSEECom_ion_fd_data {
    int32_t fd;
    uint32_t cmd_buf_offset;
};

#define QSEECOM_MAX_ION_FDS 4

// Unused entries have fd 0.
struct QSEECom_ion_fd_info {
    struct QSEECom_ion_fd_data data[QSEECOM_MAX_ION_FDS];
};

struct QSEECom_app_info {
    uint32_t is_app_64bit;
};

int QSEECom_start_app(struct QSEECom_handle** handle, const char* path, const char* appname, uint32_t size);
int QSEECom_shutdown_app(struct QSEECom_handle** handle);
int QSEECom_get_app_info(struct QSEECom_handle* handle, struct QSEECom_app_info* info);
int QSEECom_send_cmd(struct QSEECom_handle* handle, void* send_buf, uint32_t sbuf_len, void* rcv_buf,
                     uint32_t rbuf_len);
int QSEECom_send_modified_cmd(struct QSEECom_handle* handle, void* send_buf, uint32_t sbuf_len, void* resp_buf,
                              uint32_t rbuf_len, struct QSEECom_ion_fd_info* ifd_data);
int QSEECom_send_modified_cmd_64(struct QSEECom_handle* handle, void* send_buf, uint32_t sbuf_len,
                                 void* resp_buf, uint32_t rbuf_len, struct QSEECom_ion_fd_info* ifd_data);

#ifdef __cplusplus
}
#endif
