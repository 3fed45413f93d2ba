// The TEE handle of the first fingerprint stack and the commands of its
// trusted application. Every message starts with u32 group and u32 command;
// integers are little-endian. Wrappers return the application's result (see
// zel_errors.h) or the stack's own failure codes.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "zel_errors.h"
#include "zel_tac.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZEL_TEE_CMD_BUF_SIZE 5264
#define ZEL_MANIFEST_TAG_SIZE 64
#define ZEL_BUILD_INFO_BUF_SIZE 1048
#define ZEL_BUILD_INFO_TEXT_OFFSET 24
#define ZEL_BUILD_INFO_TEXT_MAX 1024
// Largest payload of one chunked exchange.
#define ZEL_CHUNK_MAX 1043312u
// Largest database or debug object the stack accepts from the application;
// a larger announced size is refused before anything is allocated.
#define ZEL_TRANSFER_SIZE_CAP (16u * 1024u * 1024u)
// The finger-id list never holds more ids than this; a larger template
// limit from the application is refused.
#define ZEL_FINGER_IDS_MAX 26u
#define ZEL_TA_LOG_DIR "/data/zel_tpl/"
#define ZEL_TA_LOG_NAME_MAX 128

typedef struct zel_tee {
    zel_tac_t* tac;
    zel_tac_shared_mem_t* cmd_buf;       // reused by every fixed-size command
    uint32_t supported_features;
    uint32_t log_to_file_buf_size;
    uint32_t max_number_of_templates;
    char manifest_tag[ZEL_MANIFEST_TAG_SIZE];
    pthread_mutex_t lock;                // the TEE lock: guards cmd_buf
} zel_tee_t;

zel_tee_t* zel_tee_init(void);
void zel_tee_release(zel_tee_t* tee);

int zel_tee_engineering_enabled(const zel_tee_t* tee);
int zel_tee_sensortest_enabled(const zel_tee_t* tee);
int zel_tee_navigation_enabled(const zel_tee_t* tee);
int zel_tee_log_to_file_enabled(const zel_tee_t* tee);
int zel_tee_force_sensor_enabled(const zel_tee_t* tee);
int zel_tee_sensetouch_enabled(const zel_tee_t* tee);
uint32_t zel_tee_get_max_number_of_templates(const zel_tee_t* tee);

// The callback gets the reply buffer (1048 bytes) on success.
typedef void (*zel_build_info_cb_t)(const uint8_t* reply, size_t size, void* user);
int32_t zel_tee_get_build_info(zel_tee_t* tee, zel_build_info_cb_t callback, void* user);
int32_t zel_tee_log_build_info(zel_tee_t* tee);
// The callback zel_tee_log_build_info uses; user is the TEE handle.
void log_build_info_callback(const uint8_t* reply, size_t size, void* user);
void zel_tee_write_ta_log(const char* name, zel_tee_t* tee);

// ---- group 3: hardware authentication
int32_t zel_tee_set_auth_challenge(zel_tee_t* tee, uint64_t challenge);
int32_t zel_tee_get_enrol_challenge(zel_tee_t* tee, uint64_t* challenge);
int32_t zel_tee_authorize_enrol(zel_tee_t* tee, const uint8_t* token, uint32_t length);
int32_t zel_tee_get_auth_result(zel_tee_t* tee, uint8_t* out, uint32_t length);
int32_t zel_tee_set_token_validation_enable(zel_tee_t* tee, uint8_t enable);

// ---- group 6: debug images
int32_t zel_tee_debug_retrieve(zel_tee_t* tee, uint32_t kind, uint8_t* out, uint32_t size);
int32_t zel_tee_debug_inject(zel_tee_t* tee, uint32_t kind, const uint8_t* data, uint32_t size);
int32_t zel_tee_debug_get_retrieve_size(zel_tee_t* tee, uint32_t kind, uint32_t* size);
int32_t zel_tee_get_enhanced_image_size(zel_tee_t* tee, int16_t* width, int16_t* height);
int32_t zel_tee_debug_disable_check_pixels(zel_tee_t* tee);

// ---- group 8: navigation
typedef struct zel_nav_data {
    uint32_t words[4];
} zel_nav_data_t;
typedef struct zel_nav_config {
    uint8_t bytes[24];
} zel_nav_config_t;
int32_t zel_tee_nav_init(zel_tee_t* tee);
int32_t zel_tee_nav_exit(zel_tee_t* tee);
int32_t zel_tee_nav_poll_data(zel_tee_t* tee, zel_nav_data_t* data);
int32_t zel_tee_nav_set_config(zel_tee_t* tee, const zel_nav_config_t* config);
int32_t zel_tee_nav_get_config(zel_tee_t* tee, zel_nav_config_t* config);
int32_t zel_tee_nav_get_debug_buffer_size(zel_tee_t* tee, uint32_t* size);
// length: capacity of out on entry, bytes copied on return.
int32_t zel_tee_nav_get_debug_buffer(zel_tee_t* tee, uint8_t* out, uint32_t* length);

// ---- group 11: bio
typedef struct zel_identify_details {
    uint32_t coverage;
    uint32_t quality;
    uint32_t detail3;
    uint32_t spoof;  // 2: spoof
    uint32_t score;
    uint32_t detail6;
} zel_identify_details_t;
typedef struct zel_identify_statistics {
    uint32_t values[5];
} zel_identify_statistics_t;
// The bio handle is the TEE handle itself; NULL when the command fails.
zel_tee_t* zel_tee_bio_init(zel_tee_t* tee);
int32_t zel_tee_begin_enrol(zel_tee_t* tee);
int32_t zel_tee_enrol(zel_tee_t* tee, uint32_t* remaining);
int32_t zel_tee_end_enrol(zel_tee_t* tee, uint32_t* finger_id);
int32_t zel_tee_identify_image_status(zel_tee_t* tee, uint32_t* id, zel_identify_details_t* details);
int32_t zel_tee_identify(zel_tee_t* tee, uint32_t* id);
int32_t zel_tee_update_template(zel_tee_t* tee, uint32_t* updated);
int32_t zel_tee_load_empty_db(zel_tee_t* tee);
// count: capacity of ids on entry, number of ids on return.
int32_t zel_tee_get_finger_ids(zel_tee_t* tee, uint32_t* count, uint32_t* ids);
int32_t zel_tee_delete_template(zel_tee_t* tee, uint32_t finger_id);
int32_t zel_tee_set_gid(zel_tee_t* tee, uint32_t gid);
int32_t zel_tee_get_template_db_id(zel_tee_t* tee, uint64_t* id);
int32_t zel_tee_get_identify_statistics(zel_tee_t* tee, zel_identify_statistics_t* statistics);
int32_t zel_tee_load_instance_data(zel_tee_t* tee);

// ---- template database and key hand-over
#define ZEL_DB_FILE_NAME "user.db"
#define ZEL_DB_TEMP_SUFFIX ".tmp"
#define ZEL_KEYMASTER_NAME "keymaster64"
#define ZEL_KEYMASTER_BUF_LEN 1024
#define KEYMASTER_GET_AUTH_TOKEN_KEY 0x205
int32_t zel_tee_store_template_db(zel_tee_t* tee, const char* path);
int32_t zel_tee_load_template_db(zel_tee_t* tee, const char* path);
int32_t zel_tee_store_template_db_host(zel_tee_t* tee, const char* path);
int32_t zel_tee_load_template_db_host(zel_tee_t* tee, const char* path);
// path is the database file; 0 or -6.
int32_t zel_write_db_blob_to_file(const uint8_t* data, size_t size, const char* path);
int32_t zel_tee_init_hw_auth(zel_tee_t* tee);

#ifdef __cplusplus
}
#endif
