// The template database between the trusted application and "user.db", and
// the hand-over of the auth-token key from the keymaster application.
#include <QSEEComAPI.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/kill_point.h"
#include "platform/kill_points.h"
#include "tee_internal.h"
#include "zel_tee.h"

using namespace zel;

namespace {

constexpr size_t kPathMax = 4096;
constexpr uint32_t kChunkExtra = 112;
constexpr size_t kWritePiece = 256u << 10;
constexpr uint32_t kDirToHost = 0;
constexpr uint32_t kDirToTa = 1;
constexpr uint32_t kKeymasterRequestLen = 64;
constexpr uint32_t kKeymasterResponseLen = 960;

struct FreeDeleter {
    void operator()(uint8_t* p) const { free(p); }
};
using Bytes = std::unique_ptr<uint8_t, FreeDeleter>;

const char* err_text(int err, char* buf, size_t size) { return strerror_r(err, buf, size); }

// Group 4 commands that use the shared command buffer, under the TEE lock.
int32_t db_command(zel_tee_t* tee, uint32_t command, uint32_t word12, uint32_t word16, uint32_t* reply8) {
    if (!tee_usable(tee)) return ZEL_ERROR_PARAMETER;
    Lock lock(&tee->lock);
    uint8_t* m = cmd_data(tee);
    put_header(m, 4, command);
    // Only the fields of each command are written; the rest stay as they were.
    if (command == 6) put_u32(m, 8, 0);
    if (command == 14) {
        put_u32(m, 12, word12);
        put_u32(m, 16, word16);
    }
    const int32_t r = cmd_transfer(tee);
    if (r == 0 && reply8) *reply8 = get_u32(m, 8);
    return r;
}

void db_close(zel_tee_t* tee) {
    if (db_command(tee, 15, 0, 0, nullptr) != 0) LOGE("%s Failed to complete command", "db_close");
}

bool write_all(int fd, const uint8_t* data, size_t size, const char* func, const char* path) {
    size_t done = 0;
    while (done < size) {
        const size_t piece = std::min(size - done, kWritePiece);
        const ssize_t w = write(fd, data + done, piece);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            char buf[128];
            LOGE("%s failed to write file %s, %s", func, path, err_text(errno, buf, sizeof buf));
            return false;
        }
        if (w == 0) {
            LOGE("%s failed to write full size of file %s", func, path);
            return false;
        }
        done += static_cast<size_t>(w);
        kill_point(KP_ZEL_DB_TEMP_PIECE);
    }
    return true;
}

int32_t read_file(const char* path, uint8_t* out, size_t size) {
    char buf[128];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOGE("%s failed to open file %s, %s", "zel_read_db_blob_from_file", path, err_text(errno, buf, sizeof buf));
        return ZEL_ERROR_IO;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (done != size) {
        LOGE("%s failed to read full size of file %s ", "zel_read_db_blob_from_file", path);
        return ZEL_ERROR_IO;
    }
    LOGD("%s Successfully read template database %s", "zel_read_db_blob_from_file", path);
    return 0;
}

}  // namespace

extern "C" int32_t zel_write_db_blob_to_file(const uint8_t* data, size_t size, const char* path) {
    if ((!data && size) || !path) return ZEL_ERROR_IO;
    char buf[128];
    const std::string temp = std::string(path) + ZEL_DB_TEMP_SUFFIX;
    // The folder is opened once and the two names are used relative to it:
    // the temporary name is longer than the database's, and a database path
    // near the path limit must still be writable.
    const std::string file = path;
    const size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    const std::string temp_name = name + ZEL_DB_TEMP_SUFFIX;
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        LOGE("%s failed to open file %s, %s", __func__, temp.c_str(), err_text(errno, buf, sizeof buf));
        return ZEL_ERROR_IO;
    }
    // A leftover of an earlier death is never the database: start again.
    unlinkat(dir, temp_name.c_str(), 0);
    int fd = openat(dir, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOGE("%s failed to open file %s, %s", __func__, temp.c_str(), err_text(errno, buf, sizeof buf));
        close(dir);
        return ZEL_ERROR_IO;
    }
    kill_point(KP_ZEL_DB_TEMP_OPENED);
    bool ok = write_all(fd, data, size, __func__, temp.c_str());
    if (ok && fsync(fd) != 0) {
        LOGE("%s failed to write file %s, %s", __func__, temp.c_str(), err_text(errno, buf, sizeof buf));
        ok = false;
    }
    close(fd);
    if (!ok) {
        unlinkat(dir, temp_name.c_str(), 0);
        close(dir);
        return ZEL_ERROR_IO;
    }
    kill_point(KP_ZEL_DB_TEMP_SYNCED);
    if (renameat(dir, temp_name.c_str(), dir, name.c_str()) != 0) {
        LOGE("%s failed to write file %s, %s", __func__, path, err_text(errno, buf, sizeof buf));
        unlinkat(dir, temp_name.c_str(), 0);
        close(dir);
        return ZEL_ERROR_IO;
    }
    kill_point(KP_ZEL_DB_RENAMED);
    fsync(dir);
    close(dir);
    LOGD("%s Successfully wrote template database %s", __func__, path);
    return 0;
}

extern "C" int32_t zel_tee_store_template_db_host(zel_tee_t* tee, const char* path) {
    static const char kName[] = "zel_tee_store_template_db_host";
    if (!tee || !path) return ZEL_ERROR_PARAMETER;
    if (strnlen(path, kPathMax) >= kPathMax) {
        LOGE("%s input path too long", kName);
        return ZEL_ERROR_PARAMETER;
    }
    char file[kPathMax];
    memcpy(file, path, strlen(path) + 1);
    {
        std::string copy = file;
        const char* dir = dirname(&copy[0]);
        if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
            char buf[128];
            LOGE("%s - mkdir(%s) failed with error %s", kName, dir, err_text(errno, buf, sizeof buf));
            return ZEL_ERROR_IO;
        }
    }
    LOGD("%s ready to write: %s", kName, file);

    uint32_t size = 0;
    int32_t result = db_command(tee, 6, 0, 0, &size);
    if (result < 0) return result;
    if (size == 0) return ZEL_ERROR_IO;
    if (size > ZEL_TRANSFER_SIZE_CAP) {
        LOGE("%s database size %u above the limit", kName, size);
        return ZEL_ERROR_PARAMETER;
    }
    result = db_command(tee, 14, kDirToHost, size, nullptr);
    if (result < 0) {
        LOGE("%s Failed to complete command", "db_open");
        LOGE("%s - transfer_open failed with %d", kName, result);
        return result;
    }
    const uint32_t first = std::min(size, ZEL_CHUNK_MAX);
    Bytes blob(static_cast<uint8_t*>(malloc(size)));
    OwnBuffer chunk_buf(tee, first + kChunkExtra);
    if (!blob || !chunk_buf.ok()) {
        result = ZEL_ERROR_MEMORY;
    } else {
        uint8_t* m = chunk_buf.data();
        put_u32(m, 8, first);
        uint32_t remaining = size;
        uint32_t pos = 0;
        while (remaining > 0) {
            put_header(m, 4, 16);
            result = zel_tac_transfer(tee->tac, chunk_buf.get());
            if (result < 0) break;
            const uint32_t chunk = std::min(remaining, ZEL_CHUNK_MAX);
            if (static_cast<uint32_t>(result) != remaining - chunk) {
                LOGE("%s - REE and TEE out of sync (%u vs %d). Abort transfer ", "send_db_read_commands",
                     remaining - chunk, result);
                result = ZEL_ERROR_STATE;
                break;
            }
            memcpy(blob.get() + pos, m + 12, chunk);
            pos += chunk;
            remaining = static_cast<uint32_t>(result);
        }
        if (result == 0 && remaining == 0) {
            result = zel_write_db_blob_to_file(blob.get(), size, file);
            if (result < 0)
                LOGE("%s - Failed (%d) to write template db to file system. Keeping the old database.", kName,
                     result);
        }
    }
    db_close(tee);
    return result;
}

extern "C" int32_t zel_tee_load_template_db_host(zel_tee_t* tee, const char* path) {
    static const char kName[] = "zel_tee_load_template_db_host";
    if (!tee || !path || strnlen(path, kPathMax) >= kPathMax) return ZEL_ERROR_PARAMETER;
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno != ENOENT) {
            char buf[128];
            LOGE("%s stat failed with error %s", "get_file_size", err_text(errno, buf, sizeof buf));
            return ZEL_ERROR_IO;
        }
        return zel_tee_load_empty_db(tee);
    }
    if (st.st_size == 0) return zel_tee_load_empty_db(tee);
    if (st.st_size > static_cast<off_t>(ZEL_TRANSFER_SIZE_CAP)) {
        LOGE("%s database file of %lld bytes above the limit", kName, static_cast<long long>(st.st_size));
        return ZEL_ERROR_PARAMETER;
    }
    const uint32_t size = static_cast<uint32_t>(st.st_size);
    int32_t result = db_command(tee, 14, kDirToTa, size, nullptr);
    if (result < 0) {
        LOGE("%s Failed to complete command", "db_open");
        LOGE("Failed to open transfer in write mode with %zu bytes of payload", static_cast<size_t>(size));
        db_close(tee);
        return result;
    }
    const uint32_t first = std::min(size, ZEL_CHUNK_MAX);
    Bytes blob(static_cast<uint8_t*>(malloc(size)));
    if (!blob) {
        result = ZEL_ERROR_MEMORY;
    } else if ((result = read_file(path, blob.get(), size)) == 0) {
        OwnBuffer chunk_buf(tee, first + kChunkExtra);
        if (!chunk_buf.ok()) {
            result = ZEL_ERROR_MEMORY;
        } else {
            uint8_t* m = chunk_buf.data();
            put_u32(m, 8, first);
            uint32_t remaining = size;
            uint32_t pos = 0;
            while (remaining > 0) {
                const uint32_t chunk = std::min(remaining, ZEL_CHUNK_MAX);
                memcpy(m + 12, blob.get() + pos, chunk);
                put_header(m, 4, 17);
                result = zel_tac_transfer(tee->tac, chunk_buf.get());
                if (result < 0) {
                    LOGE("%s - Failed to write %u bytes of data. Result %d", "send_db_write_commands", chunk, result);
                    if (zel_decode_result(result) == ZEL_ERROR_PN) {
                        LOGI("Remove fingerprint templates");
                        unlink(path);
                        result = zel_tee_load_empty_db(tee);
                    }
                    break;
                }
                if (static_cast<uint32_t>(result) != remaining - chunk) {
                    LOGE("%s - REE and TEE out of sync (%u vs %d). Abort transfer ", "send_db_write_commands",
                         remaining - chunk, result);
                    result = ZEL_ERROR_NOT_FOUND;
                    break;
                }
                pos += chunk;
                remaining = static_cast<uint32_t>(result);
            }
        }
    }
    db_close(tee);
    return result;
}

extern "C" int32_t zel_tee_store_template_db(zel_tee_t* tee, const char* path) {
    return zel_tee_store_template_db_host(tee, path);
}

extern "C" int32_t zel_tee_load_template_db(zel_tee_t* tee, const char* path) {
    return zel_tee_load_template_db_host(tee, path);
}

extern "C" int32_t zel_tee_init_hw_auth(zel_tee_t* tee) {
    static const char kName[] = "qsee_km_get_encapsulated_key";
    if (!tee || !tee->tac) return ZEL_ERROR_PARAMETER;
    LOGD("%s begin", kName);
    QSEECom_handle* km = nullptr;
    int ret = QSEECom_start_app(&km, ZEL_TA_PATH, ZEL_KEYMASTER_NAME, ZEL_KEYMASTER_BUF_LEN);
    if (ret != 0 || !km) {
        LOGE("%s start_app failed %i", kName, ret);
        return ret != 0 ? ret : ZEL_ERROR_IO;
    }
    uint8_t* cmd = km->ion_sbuffer;
    memset(cmd, 0, ZEL_KEYMASTER_BUF_LEN);
    put_u32(cmd, 0, KEYMASTER_GET_AUTH_TOKEN_KEY);
    put_u32(cmd, 4, 2);
    uint8_t* resp = cmd + kKeymasterRequestLen;
    int32_t result = 0;
    uint8_t* key = nullptr;
    uint32_t key_len = 0;
    ret = QSEECom_send_cmd(km, cmd, kKeymasterRequestLen, resp, kKeymasterResponseLen);
    if (ret != 0) {
        LOGE("%s failed to send key auth token key command: %d", kName, ret);
        result = ret;
    } else if (const uint32_t status = get_u32(resp, 0); status != 0) {
        LOGE("%s KEYMASTER_GET_AUTH_TOKEN_KEY returned status=%d", kName, static_cast<int>(status));
        result = ZEL_ERROR_PARAMETER;
    } else {
        const uint32_t offset = get_u32(resp, 4);
        key_len = get_u32(resp, 8);
        if (offset > kKeymasterResponseLen || key_len == 0 || key_len > kKeymasterResponseLen - offset) {
            LOGE("%s key outside the response (offset %u, length %u)", kName, offset, key_len);
            result = ZEL_ERROR_PARAMETER;
        } else if (!(key = static_cast<uint8_t*>(malloc(key_len)))) {
            result = ZEL_ERROR_MEMORY;
        } else {
            memcpy(key, resp + offset, key_len);
        }
    }
    explicit_bzero(cmd, ZEL_KEYMASTER_BUF_LEN);
    ret = QSEECom_shutdown_app(&km);
    if (ret != 0) LOGE("%s shutdown_app failed: %i", kName, ret);
    if (!key) return result;

    {
        OwnBuffer buf(tee, key_len + 12);
        if (!buf.ok()) {
            result = ZEL_ERROR_MEMORY;
        } else {
            uint8_t* m = buf.data();
            put_header(m, 3, 5);
            put_u32(m, 8, key_len);
            memcpy(m + 12, key, key_len);
            result = zel_tac_transfer(tee->tac, buf.get());
            explicit_bzero(m, buf.length());
        }
    }
    explicit_bzero(key, key_len);
    free(key);
    return result;
}
