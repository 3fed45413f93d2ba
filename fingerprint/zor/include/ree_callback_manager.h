// Callbacks the trusted application makes into the agent while it executes a
// command: the general table (echo, names, hardware reset) and the file
// datastore in which it keeps its template files.
#pragma once

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>

#include "ree_agent_helper.h"
#include "ree_event.h"
#include "ree_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define REE_DATASTORE_PATH_MAX 256
// Where a relative root ("PATH:" alone, "PATH:rel/dir") lives: never the
// working directory of whatever process hosts the agent.
#define REE_DATASTORE_BASE_DIR "/data/vendor/zor/"

typedef struct ree_callback_datastore ree_callback_datastore_t;
typedef uint32_t (*ree_ds_open_fn)(ree_callback_datastore_t* ds, uint32_t offset, uint32_t length, const char* root);
typedef uint32_t (*ree_ds_plain_fn)(ree_callback_datastore_t* ds);
typedef uint32_t (*ree_ds_name_fn)(ree_callback_datastore_t* ds, const char* name);
typedef uint32_t (*ree_ds_open_file_fn)(ree_callback_datastore_t* ds, uint32_t mode, const char* name);
typedef uint32_t (*ree_ds_seek_fn)(ree_callback_datastore_t* ds, uint32_t offset);
typedef uint32_t (*ree_ds_read_fn)(ree_callback_datastore_t* ds, uint8_t* buffer, uint32_t size, uint32_t* count);
typedef uint32_t (*ree_ds_write_fn)(ree_callback_datastore_t* ds, const uint8_t* data, uint32_t length,
                                    uint32_t* count);
typedef uint32_t (*ree_ds_read_dir_fn)(ree_callback_datastore_t* ds, char* name, uint32_t capacity,
                                       uint32_t* name_length, int32_t* file_size);

struct ree_callback_datastore {
    ree_ds_open_fn open_datastore;
    ree_ds_plain_fn close_datastore;
    ree_ds_open_file_fn open_file;
    ree_ds_plain_fn close_file;
    ree_ds_name_fn remove_file;
    ree_ds_seek_fn seek_file;
    ree_ds_read_fn read_file;
    ree_ds_write_fn write_file;
    ree_ds_name_fn create_dir;
    ree_ds_name_fn remove_dir;
    ree_ds_name_fn open_dir;
    ree_ds_plain_fn close_dir;
    ree_ds_read_dir_fn read_dir;
    FILE* file;
    char dir_path[REE_DATASTORE_PATH_MAX];
    char sz_root[REE_DATASTORE_PATH_MAX];
    uint32_t root_length;  // 0 when closed
    DIR* dir;
    // A file opened for a rewrite is written beside its path and replaces it
    // when closed, so a crash leaves the old or the new version whole.
    char file_path[REE_DATASTORE_PATH_MAX];
    uint8_t file_is_rewrite;
    // A write to the open file failed: its contents are not what was sent,
    // so closing it answers failure and a rewrite never replaces the file.
    uint8_t file_write_failed;
};

typedef struct {
    uint64_t id;
    zor_callback_handler_fn handler;
} ree_callback_table_entry_t;

REE_API extern const zor_callback_entry_t g_callback_handler_table[5];
REE_API extern const ree_callback_table_entry_t g_ree_callback_handler_table[4];
REE_API extern const zor_callback_entry_t g_datastore_callback_handler_table[14];

REE_API zor_ec ree_callback_handler(uint32_t type, const uint8_t* request, uint32_t request_length,
                                    uint8_t* response, uint32_t response_size, uint32_t* response_length);
REE_API zor_ec ree_test_callback(const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*);
REE_API zor_ec ree_get_user_name(const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*);
REE_API zor_ec ree_get_platform_name(const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*);
REE_API zor_ec ree_do_hardware_reset(const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t*);

// prop 0: the I/O instance (ree_io_device_t*), prop 1: the host's event
// procedure; value points to the pointer, size at least 8.
REE_API zor_ec ree_callback_set_prop(uint32_t prop_id, const void* value, uint32_t size);
REE_API uint32_t androidusb__io_callback(uint32_t flag, uint32_t event_id, uint32_t value1, uint32_t value2,
                                         const void* pointer, uint32_t length, ...);

// Backup hooks: backups are not kept, each only logs.
REE_API uint32_t check_backup_file(void);
REE_API uint32_t remove_backup_file(void);
REE_API uint32_t update_backup_file(void);

REE_API ree_callback_datastore_t* ree_callback_datastore_create(void);
REE_API void ree_callback_datastore_destory(ree_callback_datastore_t* datastore);

#ifdef __cplusplus
}
#endif
