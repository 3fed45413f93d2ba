/*
 * Carries commands to the application named by ZOR_TA_NAME through a client library opened at run
 * time. ree_opm_do_command builds a message from a header and the payload, and transfer_to_core
 * stamps and sends it, calling transporter_connect when there is no handle yet. The connection
 * lives in g_tp, which transporter_disconnect empties, so a transfer after a disconnect connects
 * again by itself. The reply goes to the caller's buffer, while its length is read from the
 * message header.
 */
#include "ree_transporter_qsee.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "ovs_teeclient.h"
#include "ree_platform_android.h"

#ifndef __ANDROID__
#include "platform/path_root.h"
#endif

namespace {

constexpr char kTag[] = "REE_TRSP";
constexpr char kDefaultPath[] = "/vendor/lib64/libovs_teeclient_v2.so";
constexpr char kOtherPath[] = "/vendor/lib/hw/libovs_teeclient_v2.so";

// Process-wide and unguarded: every transfer is made by the token holder.
struct Transport {
    void* library = nullptr;
    ovs_app_handle_t* handle = nullptr;  // g_tlcComHandle
    ovs_qsc_start_app_fn start = nullptr;
    ovs_qsc_shutdown_app_fn shutdown = nullptr;
    ovs_issue_send_modified_cmd_req_fn send = nullptr;
    ovs_issue_send_modified_cmd_req_in_data_fn send_in_data = nullptr;
    ovs_qsee_cmd_req_in_data_fn cmd_req_in_data = nullptr;
};
// A non-null handle implies that all five functions are bound: start is called only after they
// were checked, and forget clears everything at once.
Transport g_tp;
std::atomic<uint32_t> g_seq{0};

void* load(const char* path) {
#ifdef __ANDROID__
    return dlopen(path, RTLD_LAZY);
#else
    return dlopen(platform::rooted_path(path).c_str(), RTLD_LAZY);
#endif
}

// A pointer already set is kept, so a retry looks nothing up twice. A missing symbol stays null
// for the check in transporter_connect.
template <typename F>
void bind(F& fn, const char* name) {
    if (!fn) fn = reinterpret_cast<F>(dlsym(g_tp.library, name));
}

// The function pointers lead into the library, so they are dropped together with it; one kept past
// dlclose could call unmapped code.
void forget() {
    if (g_tp.library) dlclose(g_tp.library);
    g_tp = Transport{};
}

}  // namespace

extern "C" zor_ec transporter_connect(void) {
    if (g_tp.handle) return ZOR_OK;
    // A start that failed earlier leaves the library loaded, and the retry goes straight on to the
    // start call.
    if (!g_tp.library) {
        REE_LOG(4, kTag, "first, open file default_path = %s", kDefaultPath);
        g_tp.library = load(kDefaultPath);
        if (!g_tp.library) {
            const char* err = dlerror();
            REE_LOG(6, kTag, "%s, qsee_init Failed[%s]", __func__, err ? err : "");
            REE_LOG(4, kTag, "second, open file other_path = %s", kOtherPath);
            g_tp.library = load(kOtherPath);
        }
        if (!g_tp.library) {
            REE_LOG(6, kTag, "%s, qsee_init Failedd", __func__);
            return ZOR_FAILED;
        }
    }
    bind(g_tp.start, "qsc_start_app");
    bind(g_tp.shutdown, "qsc_shutdown_app");
    bind(g_tp.send, "ovs_issue_send_modified_cmd_req");
    bind(g_tp.send_in_data, "ovs_issue_send_modified_cmd_req_in_data");
    bind(g_tp.cmd_req_in_data, "ovs_qsee_cmd_req_in_data");
    // A library that lacks one of them is no connection: nothing missing is
    // ever called.
    if (!g_tp.start || !g_tp.shutdown || !g_tp.send || !g_tp.send_in_data || !g_tp.cmd_req_in_data) {
        REE_LOG(6, kTag, "%s, a client function is missing", __func__);
        forget();
        return ZOR_FAILED;
    }
    int result = g_tp.start(&g_tp.handle, ZOR_TA_NAME, ZOR_TA_BUFFER_SIZE);
    if (result != 0) {
        REE_LOG(6, kTag, "Start ZorFpAPP app: fail, result = %d, app_name = %s", result, ZOR_TA_NAME);
        // A handle left by a failed start would make the next call return ZOR_OK at once.
        g_tp.handle = nullptr;
        return ZOR_FAILED;
    }
    REE_LOG(3, kTag, "Start ZorFpAPP app: pass");
    if (!g_tp.handle) {
        REE_LOG(6, kTag, "g_tlcComHandle is NULL");
        return ZOR_FAILED;
    }
    return ZOR_OK;
}

extern "C" zor_ec transporter_disconnect(void) {
    zor_ec ec = ZOR_OK;
    // Without a shutdown function there is no connection to end, which counts as success. A
    // library without a handle is a failure, yet forget still runs.
    if (g_tp.shutdown) {
        if (g_tp.handle) {
            int r = g_tp.shutdown(&g_tp.handle);
            if (r != 0) {
                REE_LOG(6, kTag, "Shutdown app failed with qsee_retval = %d", r);
                ec = ZOR_FAILED;
            }
        } else {
            REE_LOG(6, kTag, "cannot shutdown as the handle is NULL");
            ec = ZOR_FAILED;
        }
    }
    forget();
    return ec;
}

extern "C" zor_ec transfer_to_core(uint8_t* message, uint32_t size, uint8_t* reply, uint32_t* reply_length) {
    if (!message || size == 0) {
        REE_LOG(6, kTag, "invalid input params\n");
        return ZOR_INVALID_ARG;
    }
    if (size < ZOR_MSG_HEADER_SIZE) {
        REE_LOG(6, kTag, "invalid input params\n");
        return ZOR_INVALID_ARG;
    }
    if (!g_tp.handle || !g_tp.shutdown || !g_tp.send) {
        transporter_disconnect();
        if (transporter_connect() != ZOR_OK) {
            REE_LOG(6, kTag, "keep_connection_open failed\n");
            return ZOR_FAILED;
        }
    }
    zor_msg_t header;
    memcpy(&header, message, sizeof header);
    // The id is added inside the caller's buffer, so sending one message twice would add it twice.
    // ree_opm_do_command starts it at 0.
    header.process_id += ZOR_PROCESS_ID;
    memcpy(message, &header, sizeof header);
    REE_LOG(3, kTag, "-- msg_data->process_id = 0x%X ", header.process_id);
    REE_LOG(3, kTag, "-- msg_data->zor_cmd_id = 0x%X ", header.zor_cmd_id);
    const uint32_t capacity = reply_length ? *reply_length : 0;
    int result = g_tp.cmd_req_in_data(g_tp.handle, message, size, message, 0, reply, capacity);
    // The header is read again because the call may have rewritten message. With a capacity of 8,
    // a data_len of 20 gives 8 and one of 5 gives 5. Without a reply buffer *reply_length stays as
    // it was.
    if (reply && reply_length && *reply_length) {
        memcpy(&header, message, sizeof header);
        // The application's length never reaches past the caller's buffer.
        *reply_length = header.data_len < capacity ? header.data_len : capacity;
        REE_LOG(3, kTag, "-- msg_data->data_len = %d ", static_cast<int>(header.data_len));
        REE_LOG(3, kTag, " out_data_len  = %d ", static_cast<int>(*reply_length));
    }
    REE_LOG(3, kTag, "transporter end, qsee_retval = %d, zor_ec = 0x%02X", result, static_cast<unsigned>(result));
    return static_cast<zor_ec>(result);
}

extern "C" zor_ec ree_opm_do_command(uint32_t cid, const void* payload, uint32_t length, uint8_t* reply,
                                     uint32_t* reply_length) {
    const uint32_t seq = g_seq.fetch_add(1);
    REE_LOG(3, kTag, "cid: 0x%X, zor_cmd_id_seq: %u", cid, seq);
    const uint32_t data_len = payload && length ? length : 0;
    // Held in 64 bits: a length near UINT32_MAX plus the header would wrap to a small buffer that
    // the payload copy overruns.
    uint64_t size = static_cast<uint64_t>(data_len) + ZOR_MSG_HEADER_SIZE;
    size = (size + ZOR_MSG_ROUNDING - 1) / ZOR_MSG_ROUNDING * ZOR_MSG_ROUNDING;
    if (size > UINT32_MAX) return ZOR_INVALID_ARG;
    // The bytes added by the rounding are sent too; calloc makes them 0 instead of old heap
    // content.
    auto* message = static_cast<uint8_t*>(calloc(1, size));
    if (!message) return ZOR_NO_MEMORY;
    const zor_msg_t header{0, cid, seq, 0, data_len};
    memcpy(message, &header, sizeof header);
    if (data_len) memcpy(message + ZOR_MSG_HEADER_SIZE, payload, data_len);
    REE_LOG(3, kTag, "in_data_addr:%p, in_data_len: %d, msg_data_len: %d", payload, static_cast<int>(length),
            static_cast<int>(size));
    zor_ec ec = transfer_to_core(message, static_cast<uint32_t>(size), reply, reply_length);
    // Payloads can carry keys: nothing of them goes back to the allocator.
    volatile uint8_t* wipe = message;
    // Written through volatile, because a plain memset just before free may be optimised away.
    for (uint64_t i = 0; i < size; ++i) wipe[i] = 0;
    free(message);
    return ec;
}

extern "C" zor_ec ree_opm_shut_down_core(void) { return transporter_disconnect(); }
