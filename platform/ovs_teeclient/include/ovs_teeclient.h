// Stand-in for the vendor TEE client library libovs_teeclient_v2: the
// functions the second fingerprint stack binds by name at run time. The
// names and argument order are the library's; the types are ours.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ovs_app_handle ovs_app_handle_t;

// Starts a trusted application with a shared buffer of buffer_size bytes.
int qsc_start_app(ovs_app_handle_t** handle, const char* app_name, uint32_t buffer_size);
int qsc_shutdown_app(ovs_app_handle_t** handle);
// One request: send_buf carries the request and receives the reply header;
// the reply body goes to resp_buf. Returns the application's status.
int ovs_qsee_cmd_req_in_data(ovs_app_handle_t* handle, void* send_buf, uint32_t send_len, void* in_data,
                             uint32_t in_len, void* resp_buf, uint32_t resp_len);
int ovs_issue_send_modified_cmd_req(ovs_app_handle_t* handle, void* send_buf, uint32_t send_len, void* resp_buf,
                                    uint32_t resp_len);
int ovs_issue_send_modified_cmd_req_in_data(ovs_app_handle_t* handle, void* send_buf, uint32_t send_len,
                                            void* in_data, uint32_t in_len, void* resp_buf, uint32_t resp_len);
// The keymaster exchange: *resp_len holds the response capacity and receives
// the length written.
int ovs_keymaster_issue_send_modified_cmd_req(ovs_app_handle_t* handle, const void* req, uint32_t req_len,
                                              void* resp, uint32_t* resp_len);

typedef int (*ovs_qsc_start_app_fn)(ovs_app_handle_t**, const char*, uint32_t);
typedef int (*ovs_qsc_shutdown_app_fn)(ovs_app_handle_t**);
typedef int (*ovs_qsee_cmd_req_in_data_fn)(ovs_app_handle_t*, void*, uint32_t, void*, uint32_t, void*, uint32_t);
typedef int (*ovs_issue_send_modified_cmd_req_fn)(ovs_app_handle_t*, void*, uint32_t, void*, uint32_t);
typedef int (*ovs_issue_send_modified_cmd_req_in_data_fn)(ovs_app_handle_t*, void*, uint32_t, void*, uint32_t, void*,
                                                          uint32_t);
typedef int (*ovs_keymaster_send_fn)(ovs_app_handle_t*, const void*, uint32_t, void*, uint32_t*);

#ifdef __cplusplus
}
#endif
