/*
 * Carries messages between this process and an application in the secure environment through the
 * QSEECom library. Opening a handle locates the sensor's sysfs directory, starts the application
 * and notes whether it is 64-bit. Messages live in ION buffers mapped into this process; a
 * transfer passes on the buffer's descriptor and length instead of copying the content, so the
 * reply appears in the same memory. Exchanges on one handle are serialized by its transfer lock.
 * Both release functions accept partly built objects, which lets the failure paths hand over
 * whatever exists so far.
 */
#include "zel_tac.h"

#include <QSEEComAPI.h>
#include <errno.h>
#include <fcntl.h>
#include <ion/ion.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/devio.h"
#include "tee_internal.h"
#include "zel_errors.h"
#include "zel_irq.h"

namespace {

constexpr size_t kPathSize = 4096;
constexpr char kClassDir[] = "/sys/class/fingerprint";

}  // namespace

extern "C" zel_tac_t* zel_tac_open(void) {
    auto* tac = static_cast<zel_tac_t*>(calloc(1, sizeof(zel_tac_t)));
    if (!tac) return nullptr;
    // Zero is a valid descriptor, so the zeroed field needs -1 before any failure path runs;
    // zel_tac_release closes every other value.
    tac->sysfs_fd = -1;
    pthread_mutex_init(&tac->transfer_lock, nullptr);

    char path[kPathSize] = {};
    if (!zel_sysfs_path_by_attr("modalias", "zel2120", kClassDir, path, sizeof path)) {
        LOGE("%s Error didn't find phys path device", __func__);
        zel_tac_release(tac);
        return nullptr;
    }
    tac->sysfs_fd = vyn_dev_open(path, O_RDONLY | O_CLOEXEC);
    if (tac->sysfs_fd < 0) {
        LOGE("%s open %s failed %i", __func__, path, errno);
        zel_tac_release(tac);
        return nullptr;
    }
    tac->cmd_buf_len = ZEL_TAC_CMD_BUF_LEN;
    int ret = QSEECom_start_app(&tac->client, ZEL_TA_PATH, ZEL_TA_NAME, tac->cmd_buf_len);
    if (ret != 0 || !tac->client) {
        LOGE("%s start_app failed: %i", __func__, ret);
        // Cleared so that zel_tac_release does not try to shut down an application that failed to
        // start.
        tac->client = nullptr;
        zel_tac_release(tac);
        return nullptr;
    }
    QSEECom_app_info info{};
    // A failed query does not stop the opening: ta_is_64bit keeps its zero from calloc and
    // transfers use the 32-bit call.
    ret = QSEECom_get_app_info(tac->client, &info);
    if (ret == 0 && info.is_app_64bit) tac->ta_is_64bit = 1;
    LOGI("%s load %s  TA :ret=%d", __func__, tac->ta_is_64bit ? "64bit" : "32bit", ret);
    return tac;
}

// No transfer may be running or waiting on this handle, because the lock is destroyed first and
// the memory is freed at the end.
extern "C" void zel_tac_release(zel_tac_t* tac) {
    if (!tac) return;
    pthread_mutex_destroy(&tac->transfer_lock);
    if (tac->client) {
        int ret = QSEECom_shutdown_app(&tac->client);
        if (ret != 0) LOGE("%s shutdown_app failed: %i", __func__, ret);
    }
    if (tac->sysfs_fd != -1) vyn_dev_close(tac->sysfs_fd);
    free(tac);
}

extern "C" zel_tac_shared_mem_t* zel_tac_alloc_shared(zel_tac_t* tac, uint32_t size) {
    if (!tac) return nullptr;
    // Rounds up to a multiple of the alignment in 64 bits. With an alignment of 4096, for example,
    // 5000 becomes 8192. Size 0 stays 0 and is refused, and a size close to the 32-bit limit shows
    // up as too large instead of wrapping to a small number.
    const uint64_t aligned = (static_cast<uint64_t>(size) + ZEL_ION_ALIGN - 1) / ZEL_ION_ALIGN * ZEL_ION_ALIGN;
    if (aligned == 0 || aligned > UINT32_MAX) {
        LOGE("%s alloc failed with error %i, size_mem=%u", __func__, ZEL_ERROR_PARAMETER, size);
        return nullptr;
    }
    auto* mem = static_cast<zel_tac_shared_mem_t*>(calloc(1, sizeof(zel_tac_shared_mem_t)));
    if (!mem) return nullptr;
    // These markers mean "not acquired yet" to zel_tac_free_shared and must be in place before the
    // first failure path.
    mem->addr = MAP_FAILED;
    mem->ion_fd = -1;
    mem->buffer_fd = -1;
    mem->length = static_cast<uint32_t>(aligned);

    int ret = ion_open();
    if (ret < 0) {
        LOGE("%s open failed with error %i", __func__, ret);
        zel_tac_free_shared(mem);
        return nullptr;
    }
    mem->ion_fd = ret;
    int fd = -1;
    ret = ion_alloc_fd(mem->ion_fd, mem->length, ZEL_ION_ALIGN, ZEL_ION_HEAP_MASK, 0, &fd);
    if (ret != 0 || fd < 0) {
        LOGE("%s alloc failed with error %i, size_mem=%u", __func__, ret < 0 ? ret : -EINVAL, mem->length);
        zel_tac_free_shared(mem);
        return nullptr;
    }
    mem->buffer_fd = fd;
    mem->addr = mmap(nullptr, mem->length, PROT_READ | PROT_WRITE, MAP_SHARED, mem->buffer_fd, 0);
    if (mem->addr == MAP_FAILED) {
        LOGE("%s mmap failed with error %i", __func__, -errno);
        zel_tac_free_shared(mem);
        return nullptr;
    }
    return mem;
}

// Undoes the allocation in reverse: mapping, buffer descriptor, ION descriptor. A step that was
// never reached is recognised by its marker and skipped.
extern "C" void zel_tac_free_shared(zel_tac_shared_mem_t* mem) {
    if (!mem) return;
    if (mem->addr != MAP_FAILED && munmap(mem->addr, mem->length) != 0)
        LOGE("%s munmap failed with error %i", __func__, -errno);
    if (mem->buffer_fd != -1) close(mem->buffer_fd);
    if (mem->ion_fd != -1) ion_close(mem->ion_fd);
    free(mem);
}

// Returns ZEL_ERROR_PARAMETER for unusable arguments, ZEL_ERROR_IO when the message could not be
// exchanged, and otherwise the application's own status, which may be positive. Callers that need
// plain success must compare with 0.
extern "C" int32_t zel_tac_transfer(zel_tac_t* tac, zel_tac_shared_mem_t* buffer) {
    if (!tac || !tac->client || !buffer || buffer->addr == MAP_FAILED) return ZEL_ERROR_PARAMETER;
    int32_t status = 0;
    int ret;
    {
        zel::Lock lock(&tac->transfer_lock);
        uint8_t* cmd = tac->client->ion_sbuffer;
        // The command area belongs to the client and is reused by each transfer, so it is cleared
        // to keep an earlier response from being read as the new one.
        memset(cmd, 0, ZEL_TAC_CMD_BUF_LEN);
        zel::put_u32(cmd, 0, buffer->length);
        QSEECom_ion_fd_info ifd{};
        ifd.data[0].fd = buffer->buffer_fd;
        // The buffer's length sits at offset 0. At offset 4 the library writes the buffer's
        // address in place of the descriptor, so the application can find the message.
        ifd.data[0].cmd_buf_offset = 4;
        // The call must match the application's word size, since the address written into the
        // command differs in width.
        if (tac->ta_is_64bit)
            ret = QSEECom_send_modified_cmd_64(tac->client, cmd, ZEL_TAC_REQUEST_LEN, cmd + ZEL_TAC_RESPONSE_OFFSET,
                                               ZEL_TAC_RESPONSE_LEN, &ifd);
        else
            ret = QSEECom_send_modified_cmd(tac->client, cmd, ZEL_TAC_REQUEST_LEN, cmd + ZEL_TAC_RESPONSE_OFFSET,
                                            ZEL_TAC_RESPONSE_LEN, &ifd);
        // Read while the lock is still held, as the next transfer clears this area. The value
        // counts only if the send succeeded, which is checked below.
        status = static_cast<int32_t>(zel::get_u32(cmd, ZEL_TAC_RESPONSE_OFFSET));
    }
    if (ret != 0) {
        LOGE("%s send_cmd failed QSEE status:%i", __func__, ret);
        return ZEL_ERROR_IO;
    }
    if (status < 0)
        LOGE("%s TA returned error: 0x%08x (%s)", __func__, static_cast<unsigned>(status),
             zel_error_str(zel_decode_result(status)));
    return status;
}
