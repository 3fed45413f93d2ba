/*
 * Serves requests that arrive as flat byte buffers and answers with flat byte buffers. The general
 * codes 1, 2, 3 and 8 all end in the switch of ree_callback_handler. The datastore codes go
 * through handlers that check the request, call a function pointer on the object named in its
 * first eight bytes, and put the outcome in the first word of the reply. That object holds one
 * root, one open file and one open folder, so a root must be opened before a name resolves. The
 * device and event procedure used by the reset and event paths are shared through atomics and set
 * by ree_callback_set_prop.
 */
#include "ree_callback_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

#include "platform/clock.h"
#include "ree_fs_path.h"
#include "ree_io_control.h"
#include "ree_platform_android.h"
#include "ree_util.h"

namespace {

constexpr char kTag[] = "REE_CALLBACK";
constexpr uint32_t kOk = 0, kFail = 1, kNoRoot = 3;

// Both pointers start null and are replaced at run time by ree_callback_set_prop. They are atomic
// so that a reader on another thread sees a whole old or a whole new pointer; users load one once
// into a local and work with that copy. Nothing here frees what they point to.
struct CallbackManager {
    std::atomic<ree_io_device_t*> io{nullptr};
    std::atomic<zor_event_proc_t> event_proc{nullptr};
};
CallbackManager g_callback_mgr;

// Copies byte by byte because a field in a request buffer need not be aligned for a uint32_t. The
// value is in the byte order of the host.
uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
void wr32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }

// ---- general callbacks

zor_ec test_echo(const uint8_t* req, uint32_t req_len, uint8_t* resp, uint32_t resp_size, uint32_t* resp_len) {
    if (req_len < 4 || !resp_len) return ZOR_FAILED;
    uint32_t n = rd32(req);
    // The request is a count n and n bytes; the reply is the sum, n, and the inverted bytes. The
    // sums are done in 64 bits because n = 0xFFFFFFFC plus 4 would wrap to 0 in 32 bits and pass
    // the check.
    if (static_cast<uint64_t>(n) + 4 > req_len || static_cast<uint64_t>(n) + 8 > resp_size || !resp) {
        return ZOR_FAILED;
    }
    // The sum is taken over the inverted bytes, not the ones received: 01 02 becomes FE FD, the
    // sum is 254 + 253 = 507, and the reply is 10 bytes long.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t b = static_cast<uint8_t>(~req[4 + i]);
        resp[8 + i] = b;
        sum += b;
    }
    wr32(resp, sum);
    wr32(resp + 4, n);
    *resp_len = n + 8;
    return ZOR_OK;
}

zor_ec platform_name(uint8_t* resp, uint32_t resp_size, uint32_t* resp_len) {
    // Seven letters and the terminator fill the eight bytes, and the length word sent with them
    // counts the terminator too. With that word the reply is 4 + 8 = 12 bytes.
    static const char kName[8] = "Android";
    if (!resp || resp_size < 12 || !resp_len) return ZOR_FAILED;
    wr32(resp, 8);
    memcpy(resp + 4, kName, 8);
    *resp_len = 12;
    return ZOR_OK;
}

zor_ec hardware_reset(const uint8_t* req, uint32_t req_len, uint8_t* resp, uint32_t resp_size, uint32_t* resp_len) {
    // Only a first word of 1 starts the reset; any other value is answered with result 0 and
    // touches nothing. A missing device gives result 1 in the reply while the status is still
    // ZOR_OK, so a caller has to look at both.
    if (req_len < 4 || !resp || resp_size < 4 || !resp_len) return ZOR_FAILED;
    uint32_t result = 0;
    if (rd32(req) == 1) {
        ree_io_device_t* io = g_callback_mgr.io.load();
        if (io) {
            // The order matters: power control 0, a pause, power control 1, a shorter pause, and
            // only then the reset. The calling thread is held for all three pauses.
            ree_io_device_power_control(io, 0);
            vyn_usleep(1000000);
            ree_io_device_power_control(io, 1);
            vyn_usleep(50000);
            result = ree_io_device_reset(io);
            vyn_usleep(20000);
        } else {
            REE_LOG(6, kTag, "Null IO instance");
            result = 1;
        }
    }
    wr32(resp, result);
    *resp_len = 4;
    return ZOR_OK;
}

// ---- datastore

// The datastore object a request names (the dispatcher put it there).
ree_callback_datastore_t* datastore_of(const uint8_t* req, uint32_t req_len) {
    // The pointer field takes eight bytes in the request whatever the pointer size of the build,
    // so the fields after it start at offset 8 everywhere.
    if (!req || req_len < 8) return nullptr;
    ree_callback_datastore_t* ds;
    memcpy(&ds, req, sizeof ds);
    return ds;
}

// A NUL-terminated text inside the request from offset, or null.
const char* text_at(const uint8_t* req, uint32_t req_len, uint32_t offset) {
    // This test comes first because req_len - offset below would wrap for an offset past the end.
    // Requiring the terminator inside the request lets callers use the result as an ordinary C
    // string.
    if (offset >= req_len) return nullptr;
    const void* nul = memchr(req + offset, '\0', req_len - offset);
    return nul ? reinterpret_cast<const char*>(req + offset) : nullptr;
}

// True when a relative path text has a ".." component.
bool climbs(const char* path) {
    // Compares whole components, so "a/../b" is caught while "..a/b" and "a..b" are not. A
    // trailing "/" leaves p on the terminator, which ends the loop.
    for (const char* p = path; *p;) {
        const char* end = strchr(p, '/');
        size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.') return true;
        if (!end) break;
        p = end + 1;
    }
    return false;
}

// The path the file system sees for a datastore path: a relative one lies
// under the datastore's base folder.
std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    // The default root is stored as "./", so this keeps the "./" out of the joined path: "./x"
    // becomes the base folder followed by "x".
    const size_t skip = path.compare(0, 2, "./") == 0 ? 2 : 0;
    return REE_DATASTORE_BASE_DIR + path.substr(skip);
}

// The paths kept in the datastore object are the unmapped ones; they go through here just before a
// system call. A new call to open, stat, rename or the like needs the same step.
std::string where(const std::string& path) { return ree::system_path(path.c_str()); }

// Names from the application stay inside the root: no absolute names, no
// ".." component, and no silent cut of the full path.
bool full_path(const ree_callback_datastore_t* ds, const char* name, std::string* out) {
    // A root_length of 0 means that no datastore is open, which is how names are refused before
    // the first open and after a close.
    if (!ds->root_length || !name || name[0] == '/' || climbs(name)) return false;
    // sz_root ends with "/" by the work of ds_open_datastore, so the name can be appended
    // directly.
    std::string path = absolute(std::string(ds->sz_root) + name);
    // The strict comparison leaves room for the terminator, since callers copy size() + 1 bytes
    // into fixed arrays of the object.
    if (path.size() >= REE_DATASTORE_PATH_MAX) return false;
    *out = path;
    return true;
}

// The two unnamed words of the request are accepted and ignored. A missing or empty root gives
// kNoRoot, while a root without the "PATH:" prefix, in either case of letters, gives kFail.
uint32_t ds_open_datastore(ree_callback_datastore_t* ds, uint32_t, uint32_t, const char* root) {
    REE_LOG(4, kTag, "entered");
    REE_LOG(4, kTag, "p_utf8_root_uri = %s", root && *root ? root : "empty");
    if (!root || !*root) return kNoRoot;
    if (strncasecmp(root, "PATH:", 5) != 0) return kFail;
    std::string r(root + 5);
    if (r.size() > 255) r.resize(255);
    // Brings every root to a form that ends in "/": "data" and "data/" both become "data/",
    // nothing after the prefix becomes "./", and "/" is emptied and then restored. So r[0] below
    // always exists.
    if (r.empty()) r = ".";
    if (r.back() == '/') r.pop_back();
    r += "/";
    // A relative root stays below the base folder.
    if (r[0] != '/' && climbs(r.c_str())) return kFail;
    if (r.size() >= REE_DATASTORE_PATH_MAX) return kFail;
    // The object is changed only after all checks have passed, so a refused root leaves the
    // previous one in force.
    memcpy(ds->sz_root, r.c_str(), r.size() + 1);
    ds->root_length = static_cast<uint32_t>(r.size());
    ds->dir_path[0] = '\0';
    return kOk;
}

uint32_t ds_close_datastore(ree_callback_datastore_t* ds) {
    REE_LOG(4, kTag, "entered");
    // Only name lookup is switched off by this. Seek, read and write test ds->file alone, so a
    // file that is still open goes on working until it is closed.
    ds->root_length = 0;
    return kOk;
}

// Where a rewrite is written until it is closed. The "-bk" in its name keeps
// it out of directory reads, as backups are.
std::string rewrite_path(const std::string& path) { return path + "-bk.tmp"; }

// A rename is an entry in the folder, so it is sure to outlast a power loss only once the folder
// itself has been synced. For "/d/f" that folder is "/d", for "/f" it is "/", and for a bare "f"
// it is ".".
bool sync_folder_of(const std::string& file) {
    const size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// Closes the open file; a rewrite then replaces the old version, or, when
// anything failed or the rewrite is abandoned, goes and leaves the old one.
uint32_t finish_file(ree_callback_datastore_t* ds, bool commit) {
    // With no file open this succeeds, so closing twice does no harm and ds_open_file can call it
    // without a test.
    if (!ds->file) return kOk;
    FILE* f = ds->file;
    // The field is cleared before any step that can fail, so no error path leaves the object
    // holding a closed stream.
    ds->file = nullptr;
    bool ok = fflush(f) == 0 && !ds->file_write_failed;
    ds->file_write_failed = 0;
    // The call stands to the left of && here and in the next line so that it runs even after an
    // earlier failure; with fclose the other way round, the stream would leak. Only a rewrite is
    // synced to storage, a file changed in place is just flushed.
    if (ds->file_is_rewrite) ok = fsync(fileno(f)) == 0 && ok;
    ok = fclose(f) == 0 && ok;
    if (!ds->file_is_rewrite) return ok ? kOk : kFail;
    ds->file_is_rewrite = 0;
    const std::string final_path = where(ds->file_path), temp = where(rewrite_path(ds->file_path));
    // The new content was synced above, before the rename, so a crash finds either the old file or
    // the complete new one under the final name. The tests run from left to right, so the rename
    // is not tried after a failure or when commit is false.
    if (!ok || !commit || rename(temp.c_str(), final_path.c_str()) != 0) {
        if (commit) REE_LOG(6, kTag, "Failed to replace %s [%d]", ds->file_path, errno);
        unlink(temp.c_str());
        return kFail;
    }
    // At this point the new version is already in place; kFail here means only that its folder
    // entry may not be on storage yet.
    return sync_folder_of(final_path) ? kOk : kFail;
}

uint32_t ds_open_file(ree_callback_datastore_t* ds, uint32_t mode, const char* name) {
    REE_LOG(4, kTag, "entered");
    std::string path;
    if (!full_path(ds, name, &path)) return kFail;
    REE_LOG(4, kTag, "sz_root = %s", path.c_str());
    // The object has room for one stream, so a file still open is committed before the next is
    // opened. A name refused above leaves that file open and untouched.
    finish_file(ds, true);
    // "w+b" on a copy beside the file: truncating the file itself would lose
    // the old version to a crash before the last write.
    const bool rewrite = mode == 0;
    const std::string target = where(rewrite ? rewrite_path(path) : path);
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link. The permission
    // 0600 below takes effect only when O_CREAT makes a new file.
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (rewrite ? O_CREAT | O_TRUNC : 0);
    int fd = open(target.c_str(), flags, 0600);
    if (fd < 0) return kFail;
    ds->file = fdopen(fd, rewrite ? "w+b" : "r+b");
    if (!ds->file) {
        // fdopen takes over the descriptor only when it succeeds, so on failure it is closed here
        // and the fresh temporary file is removed.
        close(fd);
        if (rewrite) unlink(target.c_str());
        return kFail;
    }
    // Keeps the final name even for a rewrite; finish_file derives the temporary name from it
    // again, so both places must go on using rewrite_path.
    memcpy(ds->file_path, path.c_str(), path.size() + 1);
    ds->file_is_rewrite = rewrite ? 1 : 0;
    ds->file_write_failed = 0;
    return kOk;
}

uint32_t ds_close_file(ree_callback_datastore_t* ds) {
    REE_LOG(4, kTag, "entered");
    REE_LOG(4, kTag, "sz_root = %s", ds->sz_root);
    // This is the moment a rewrite appears under its real name; until then, anyone opening that
    // name gets the old version.
    return finish_file(ds, true);
}

uint32_t ds_remove_file(ree_callback_datastore_t* ds, const char* name) {
    REE_LOG(4, kTag, "entered");
    std::string path;
    if (!full_path(ds, name, &path)) return kFail;
    REE_LOG(4, kTag, "sz_path = %s", path.c_str());
    int r = unlink(where(path).c_str());
    REE_LOG(4, kTag, "ret=%d", r);
    return r == 0 ? kOk : kFail;
}

uint32_t ds_seek_file(ree_callback_datastore_t* ds, uint32_t offset) {
    REE_LOG(4, kTag, "entered");
    // The offset counts from the start of the file. Where long has 32 bits, an offset above
    // 0x7FFFFFFF turns negative and fseek refuses it.
    if (!ds->file || fseek(ds->file, static_cast<long>(offset), SEEK_SET) != 0) return kFail;
    return kOk;
}

uint32_t ds_read_file(ree_callback_datastore_t* ds, uint8_t* buffer, uint32_t size, uint32_t* count) {
    REE_LOG(4, kTag, "entered, buf_size=%d, p_read_size", static_cast<int>(size));
    uint32_t result = kFail;
    *count = 0;
    if (ds->file) {
        // A short count is still kOk, and at the end of the file the count is 0, so a caller finds
        // the end by the count and not by the result.
        size_t n = fread(buffer, 1, size, ds->file);
        REE_LOG(4, kTag, "read_file ret=%d", static_cast<int>(n));
        *count = static_cast<uint32_t>(n);
        result = kOk;
    }
    REE_LOG(4, kTag, "read_file zor_ec = 0x%02X, tp_size= %d", result, static_cast<int>(*count));
    return result;
}

uint32_t ds_write_file(ree_callback_datastore_t* ds, const uint8_t* data, uint32_t length, uint32_t* count) {
    REE_LOG(4, kTag, "entered");
    *count = 0;
    if (!ds->file) return kFail;
    size_t n = fwrite(data, 1, length, ds->file);
    // Bytes still in the stream's buffer are not written: a failed flush
    // leaves nothing the application may count on.
    const bool flushed = fflush(ds->file) == 0;
    REE_LOG(4, kTag, "ret=%d", static_cast<int>(n));
    *count = flushed ? static_cast<uint32_t>(n) : 0;
    if (flushed && n == length) return kOk;
    // The flag stays set until the file is finished, so a later write that succeeds cannot make
    // finish_file commit a file with a gap in it.
    ds->file_write_failed = 1;
    return kFail;
}

uint32_t ds_create_dir(ree_callback_datastore_t* ds, const char* name) {
    REE_LOG(4, kTag, "entered");
    std::string path;
    // The whole name is checked before it is cut, so a null name never reaches strrchr and a name
    // such as "a/.." is refused although its front part "a" would pass.
    if (!full_path(ds, name, &path)) return kFail;
    // The folder that would hold the named entry (the root itself for a
    // name without a "/").
    const char* slash = strrchr(name, '/');
    // Only the part before the last "/" is created: "a/b/c" makes "a/b", and "c" needs just the
    // root.
    if (!full_path(ds, std::string(name, slash ? static_cast<size_t>(slash - name) : 0).c_str(), &path)) return kFail;
    REE_LOG(4, kTag, "sz_path = %s", path.c_str());
    const std::string folder = where(path);
    // The outcome is judged by the second access call and not by ree_mkdirs, so a folder that
    // someone else makes in the meantime counts as success. ree_mkdirs is given the unmapped path,
    // unlike access.
    if (access(folder.c_str(), F_OK) != 0) ree_mkdirs(path.c_str());
    if (access(folder.c_str(), F_OK) != 0) {
        REE_LOG(6, kTag, "Failed to access %s", path.c_str());
        return kFail;
    }
    return kOk;
}

uint32_t ds_remove_dir(ree_callback_datastore_t* ds, const char* name) {
    REE_LOG(4, kTag, "entered");
    std::string path;
    if (!full_path(ds, name, &path)) return kFail;
    // rmdir refuses a folder that still has entries, so this cannot delete content along with it.
    if (rmdir(where(path).c_str()) != 0) {
        REE_LOG(6, kTag, "Failed to rmdir %s [%d]", path.c_str(), errno);
        return kFail;
    }
    return kOk;
}

uint32_t ds_close_dir(ree_callback_datastore_t* ds) {
    REE_LOG(4, kTag, "entered");
    // Closing with no folder open is a success, and the cleared pointer keeps a second call from
    // closing the same stream twice.
    if (ds->dir) closedir(ds->dir);
    ds->dir = nullptr;
    ds->dir_path[0] = '\0';
    return kOk;
}

uint32_t ds_open_dir(ree_callback_datastore_t* ds, const char* name) {
    REE_LOG(4, kTag, "entered");
    std::string path;
    if (!full_path(ds, name ? name : "", &path)) return kFail;
    // ds_read_dir joins dir_path and the entry name directly, so a named folder needs the
    // separator. A null or empty name means the root, which has one already.
    if (name && *name && path.size() + 1 <= 255) path += "/";
    REE_LOG(4, kTag, "p_utf8_uri = %s", name ? name : "");
    REE_LOG(4, kTag, "file_entry = %s", path.c_str());
    const std::string folder = where(path);
    DIR* d = opendir(folder.c_str());
    if (!d) return kFail;
    REE_LOG(4, kTag, "check restore&&backup!");
    // This pass only logs the entries. It uses up its stream, which is why the folder is opened
    // again below for ds_read_dir to start from the first entry.
    while (dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        REE_LOG(4, kTag, "full_path = %s%s", path.c_str(), e->d_name);
    }
    REE_LOG(4, kTag, "No more files");
    closedir(d);
    // The previous folder is given up only after the new one could be opened once, so a wrong name
    // leaves the current listing usable.
    if (ds->dir) closedir(ds->dir);
    ds->dir = opendir(folder.c_str());
    if (!ds->dir) return kFail;
    memcpy(ds->dir_path, path.c_str(), path.size() + 1);
    REE_LOG(4, kTag, "open dir %s success", path.c_str());
    return kOk;
}

uint32_t ds_read_dir(ree_callback_datastore_t* ds, char* name, uint32_t capacity, uint32_t* name_length,
                     int32_t* file_size) {
    REE_LOG(4, kTag, "entered");
    *file_size = -1;
    *name_length = 0;
    if (!ds->dir) return kFail;
    // Each call hands out the next entry that is not filtered, and the position lives in ds->dir
    // between calls. The entries "." and ".." are handed out as well.
    while (dirent* e = readdir(ds->dir)) {
        std::string full = std::string(ds->dir_path) + e->d_name;
        if (full.find("-bk") != std::string::npos) continue;
        // The length counts the terminator, here and in name_length: "a.txt" gives 6.
        size_t n = strlen(e->d_name) + 1;
        // The entry has been taken from the stream by now, so a call repeated with a larger buffer
        // gets the one after it.
        if (n > capacity) return kFail;
        memcpy(name, e->d_name, n);
        *name_length = static_cast<uint32_t>(n);
        REE_LOG(4, kTag, "p_utf8_uri = %s", e->d_name);
        REE_LOG(4, kTag, "full_path = %s", full.c_str());
        struct stat st;
        // A failed stat does not end the listing: the entry is still returned, with the size left
        // at -1.
        if (stat(where(full).c_str(), &st) == 0) {
            *file_size = static_cast<int32_t>(st.st_size);
            REE_LOG(4, kTag, "file size = %d", *file_size);
        }
        return kOk;
    }
    REE_LOG(4, kTag, "No more files");
    // The end of the folder gives the same result as no open folder, so a caller reads until the
    // first kFail.
    return kFail;
}

// ---- datastore callback handlers: the status stays 0, the result goes in
// the first word of the response.

zor_ec put_result(uint8_t* resp, uint32_t resp_size, uint32_t* resp_len, uint32_t result, uint32_t length) {
    // The length is that of the whole reply with the result word, and the handler must have
    // written the rest. Handlers pass the outcome as an argument, so the operation has already run
    // when a response too small is refused here.
    if (!resp || !resp_len || resp_size < length) return ZOR_FAILED;
    wr32(resp, result);
    *resp_len = length;
    return ZOR_OK;
}

// Declares ds in the handler and returns from it on a short request, relying on the parameter
// names req, req_len, resp, resp_size and resp_len. The argument is the smallest valid request: 8
// is the pointer alone, 9 adds at least the terminator of a text at offset 8, and 17 does so for a
// text at 16.
#define DS_OR_FAIL(len)                                                   \
    ree_callback_datastore_t* ds = datastore_of(req, req_len);            \
    if (!ds || req_len < (len)) return put_result(resp, resp_size, resp_len, kFail, 4)

zor_ec datastore_open_callback_handler(const uint8_t* req, uint32_t req_len, uint8_t* resp, uint32_t resp_size,
                                       uint32_t* resp_len) {
    DS_OR_FAIL(16);
    // A request of exactly 16 bytes carries no root and ends in kNoRoot; a longer one whose text
    // has no terminator is malformed and gives kFail.
    const char* root = req_len > 16 ? text_at(req, req_len, 16) : nullptr;
    uint32_t r = (req_len > 16 && !root) ? kFail : ds->open_datastore(ds, rd32(req + 8), rd32(req + 12), root);
    return put_result(resp, resp_size, resp_len, r, 4);
}

zor_ec datastore_close_callback_handler(const uint8_t* req, uint32_t req_len, uint8_t* resp, uint32_t resp_size,
                                        uint32_t* resp_len) {
    DS_OR_FAIL(8);
    return put_result(resp, resp_size, resp_len, ds->close_datastore(ds), 4);
}

zor_ec datastore_openfile_callback_handler(const uint8_t* req, uint32_t req_len, uint8_t* resp, uint32_t resp_size,
                                           uint32_t* resp_len) {
    DS_OR_FAIL(17);
    const char* name = text_at(req, req_len, 16);
    uint32_t r = name ? ds->open_file(ds, rd32(req + 8), name) : kFail;
    return put_result(resp, resp_size, resp_len, r, 4);
}

zor_ec datastore_closefile_callback_handler(const uint8_t* req, uint32_t req_len, uint8_t* resp,
                                            uint32_t resp_size, uint32_t* resp_len) {
    DS_OR_FAIL(8);
    return put_result(resp, resp_size, resp_len, ds->close_file(ds), 4);
}

zor_ec datastore_removefile_callback_handler(const uint8_t* req, uint32_t req_len, uint8_t* resp,
                                             uint32_t resp_size, uint32_t* resp_len) {
    DS_OR_FAIL(9);
    const char* name = text_at(req, req_len, 8);
    return put_result(resp, resp_size, resp_len, name ? ds->remove_file(ds, name) : kFail, 4);
}

zor_ec datastore_seekfile_callback_handler(const uint8_t* req, uint32_t req_len, uint8_t* resp, uint32_t resp_size,
                                           uint32_t* resp_len) {
    DS_OR_FAIL(12);
    return put_result(resp, resp_size, resp_len, ds->seek_file(ds, rd32(req + 8)), 4);
}

zor_ec datastore_readfile_callback_handler(const uint8_t* req, uint32_t req_len, uint8_t* resp, uint32_t resp_size,
                                           uint32_t* resp_len) {
    // The macro is not used here because a failure must also answer with two words, the result and
    // a count of 0.
    if (!resp || resp_size < 8) return ZOR_FAILED;
    ree_callback_datastore_t* ds = datastore_of(req, req_len);
    uint32_t count = 0;
    uint32_t r = kFail;
    if (ds && req_len >= 12) {
        uint32_t size = rd32(req + 8);
        // A read never reaches past the response space.
        if (size <= resp_size - 8) r = ds->read_file(ds, resp + 8, size, &count);
    }
    wr32(resp + 4, count);
    return put_result(resp, resp_size, resp_len, r, r == kOk ? count + 8 : 8);
}

zor_ec datastore_writefile_callback_handler(const uint8_t* req, uint32_t req_len, uint8_t* resp,
                                            uint32_t resp_size, uint32_t* resp_len) {
    if (!resp || resp_size < 8) return ZOR_FAILED;
    ree_callback_datastore_t* ds = datastore_of(req, req_len);
    uint32_t count = 0;
    uint32_t r = kFail;
    if (ds && req_len >= 12) {
        uint32_t length = rd32(req + 8);
        // The 64-bit sum matters: a length of 0xFFFFFFFF plus 12 would wrap to 11 and pass for any
        // request that got this far.
        if (static_cast<uint64_t>(length) + 12 <= req_len) r = ds->write_file(ds, req + 12, length, &count);
    }
    wr32(resp + 4, count);
    return put_result(resp, resp_size, resp_len, r, 8);
}

zor_ec datastore_mkdir_callback_handler(const uint8_t* req, uint32_t req_len, uint8_t* resp, uint32_t resp_size,
                                        uint32_t* resp_len) {
    DS_OR_FAIL(9);
    const char* name = text_at(req, req_len, 8);
    return put_result(resp, resp_size, resp_len, name ? ds->create_dir(ds, name) : kFail, 4);
}

zor_ec datastore_rmdir_callback_handler(const uint8_t* req, uint32_t req_len, uint8_t* resp, uint32_t resp_size,
                                        uint32_t* resp_len) {
    if (!resp || resp_size < 8) return ZOR_FAILED;
    ree_callback_datastore_t* ds = datastore_of(req, req_len);
    // A null object and a short request both end as a null name, so the last line needs a single
    // test. The second word of the reply is 0 in every case.
    const char* name = ds && req_len >= 9 ? text_at(req, req_len, 8) : nullptr;
    wr32(resp + 4, 0);
    return put_result(resp, resp_size, resp_len, name ? ds->remove_dir(ds, name) : kFail, 8);
}

zor_ec datastore_opendir_callback_handler(const uint8_t* req, uint32_t req_len, uint8_t* resp, uint32_t resp_size,
                                          uint32_t* resp_len) {
    // One byte after the pointer is enough: a lone terminator is the empty name, which opens the
    // root.
    DS_OR_FAIL(9);
    const char* name = text_at(req, req_len, 8);
    return put_result(resp, resp_size, resp_len, name ? ds->open_dir(ds, name) : kFail, 4);
}

zor_ec datastore_closedir_callback_handler(const uint8_t* req, uint32_t req_len, uint8_t* resp, uint32_t resp_size,
                                           uint32_t* resp_len) {
    DS_OR_FAIL(8);
    return put_result(resp, resp_size, resp_len, ds->close_dir(ds), 4);
}

zor_ec datastore_readdir_callback_handler(const uint8_t* req, uint32_t req_len, uint8_t* resp, uint32_t resp_size,
                                          uint32_t* resp_len) {
    if (!resp || resp_size < 12) return ZOR_FAILED;
    ree_callback_datastore_t* ds = datastore_of(req, req_len);
    uint32_t name_length = 0;
    int32_t size = -1;
    uint32_t r = kFail;
    if (ds && req_len >= 12) {
        // The name is written straight into the reply behind three words: result, name length and
        // file size. "a.txt" makes a reply of 12 + 6 = 18 bytes; a failure sends the three words
        // alone.
        r = ds->read_dir(ds, reinterpret_cast<char*>(resp + 12), resp_size - 12, &name_length, &size);
    }
    wr32(resp + 4, name_length);
    wr32(resp + 8, static_cast<uint32_t>(size));
    return put_result(resp, resp_size, resp_len, r, r == kOk ? name_length + 12 : 12);
}

// The functions in this table type get no request code, so each of these four wrappers supplies
// its own fixed one to the common switch.
zor_ec test_callback_handler(const uint8_t* a, uint32_t b, uint8_t* c, uint32_t d, uint32_t* e) {
    return ree_callback_handler(1, a, b, c, d, e);
}
zor_ec get_user_name_callback_handler(const uint8_t* a, uint32_t b, uint8_t* c, uint32_t d, uint32_t* e) {
    return ree_callback_handler(2, a, b, c, d, e);
}
zor_ec get_platform_name_callback_handler(const uint8_t* a, uint32_t b, uint8_t* c, uint32_t d, uint32_t* e) {
    return ree_callback_handler(3, a, b, c, d, e);
}
zor_ec do_hardware_reset_callback_handler(const uint8_t* a, uint32_t b, uint8_t* c, uint32_t d, uint32_t* e) {
    return ree_callback_handler(8, a, b, c, d, e);
}

}  // namespace

// The zero entry marks the end. A new code needs a wrapper, a larger array size and a case in
// ree_callback_handler, which otherwise answers ZOR_FAILED.
const zor_callback_entry_t g_callback_handler_table[5] = {
    {1, test_callback_handler},
    {2, get_user_name_callback_handler},
    {3, get_platform_name_callback_handler},
    {8, do_hardware_reset_callback_handler},
    {0, nullptr},
};

// Unlike the other two tables, this one has no zero entry at its end, so a walk over it must go by
// its size.
const ree_callback_table_entry_t g_ree_callback_handler_table[4] = {
    {1, ree_test_callback},
    {2, ree_get_user_name},
    {3, ree_get_platform_name},
    {8, ree_do_hardware_reset},
};

const zor_callback_entry_t g_datastore_callback_handler_table[14] = {
    {0x20001, datastore_open_callback_handler},      {0x20002, datastore_close_callback_handler},
    {0x20003, datastore_openfile_callback_handler},  {0x20004, datastore_closefile_callback_handler},
    {0x20005, datastore_removefile_callback_handler}, {0x20006, datastore_seekfile_callback_handler},
    {0x20007, datastore_readfile_callback_handler},  {0x20008, datastore_writefile_callback_handler},
    {0x20009, datastore_mkdir_callback_handler},     {0x2000A, datastore_rmdir_callback_handler},
    {0x2000B, datastore_opendir_callback_handler},   {0x2000C, datastore_closedir_callback_handler},
    {0x2000D, datastore_readdir_callback_handler},   {0, nullptr},
};

extern "C" zor_ec ree_callback_handler(uint32_t type, const uint8_t* request, uint32_t request_length,
                                       uint8_t* response, uint32_t response_size, uint32_t* response_length) {
    // Code 2 is known but answered with ZOR_NOT_HANDLED, which a caller can tell from the
    // ZOR_FAILED of an unknown code.
    switch (type) {
        case 1:
            REE_LOG(4, kTag, "ree_test_callback");
            return test_echo(request, request_length, response, response_size, response_length);
        case 2:
            REE_LOG(4, kTag, "ree_get_user_name");
            return ZOR_NOT_HANDLED;
        case 3:
            REE_LOG(4, kTag, "ree_get_platform_name");
            return platform_name(response, response_size, response_length);
        case 8:
            REE_LOG(4, kTag, "ree_do_hardware_reset");
            return hardware_reset(request, request_length, response, response_size, response_length);
        default:
            return ZOR_FAILED;
    }
}

extern "C" zor_ec ree_test_callback(const uint8_t* a, uint32_t b, uint8_t* c, uint32_t d, uint32_t* e) {
    return ree_callback_handler(1, a, b, c, d, e);
}
extern "C" zor_ec ree_get_user_name(const uint8_t* a, uint32_t b, uint8_t* c, uint32_t d, uint32_t* e) {
    return ree_callback_handler(2, a, b, c, d, e);
}
extern "C" zor_ec ree_get_platform_name(const uint8_t* a, uint32_t b, uint8_t* c, uint32_t d, uint32_t* e) {
    return ree_callback_handler(3, a, b, c, d, e);
}
extern "C" zor_ec ree_do_hardware_reset(const uint8_t* a, uint32_t b, uint8_t* c, uint32_t d, uint32_t* e) {
    return ree_callback_handler(8, a, b, c, d, e);
}

// The value is the address of a variable that holds the pointer, not the pointer itself, and eight
// bytes are demanded whatever the pointer size. Storing a null pointer is allowed and switches the
// feature off: the reset then reports result 1 and androidusb__io_callback returns 1. The size is
// tested before the id, so a short value with an unknown id gives ZOR_FAILED.
extern "C" zor_ec ree_callback_set_prop(uint32_t prop_id, const void* value, uint32_t size) {
    if (!value) return ZOR_INVALID_ARG;
    if (size < 8) return ZOR_FAILED;
    if (prop_id == 0) {
        ree_io_device_t* io;
        memcpy(&io, value, sizeof io);
        g_callback_mgr.io.store(io);
        return ZOR_OK;
    }
    if (prop_id == 1) {
        zor_event_proc_t proc;
        memcpy(&proc, value, sizeof proc);
        g_callback_mgr.event_proc.store(proc);
        return ZOR_OK;
    }
    return ZOR_NOT_HANDLED;
}

extern "C" uint32_t androidusb__io_callback(uint32_t flag, uint32_t event_id, uint32_t value1, uint32_t value2,
                                            const void* pointer, uint32_t length, ...) {
    // Loaded once, so the pointer tested is the one called even if another thread replaces it in
    // between.
    zor_event_proc_t proc = g_callback_mgr.event_proc.load();
    if (flag == 0 || !proc) return 1;
    // The record lives on this stack frame and carries the caller's pointer without copying its
    // data, so a receiver that needs it later has to copy it. The variable arguments are not read.
    const zor_event_record_t record{0, value1, value2, length, pointer};
    proc(event_id, &record, sizeof record);
    return 0;
}

// Backup files are not kept.
extern "C" uint32_t check_backup_file(void) {
    REE_LOG(4, kTag, "not support!");
    return 0;
}
extern "C" uint32_t remove_backup_file(void) {
    REE_LOG(4, kTag, "not support!");
    return 0;
}
extern "C" uint32_t update_backup_file(void) {
    REE_LOG(4, kTag, "not support!");
    return 0;
}

extern "C" ree_callback_datastore_t* ree_callback_datastore_create(void) {
    // The zeroed memory is the valid starting state: no root, no file, no folder, no flags. No
    // constructor runs, so the struct must stay plain data; a std::string member, for example,
    // would break here and at the free below.
    auto* ds = static_cast<ree_callback_datastore_t*>(calloc(1, sizeof(ree_callback_datastore_t)));
    if (!ds) return nullptr;
    ds->open_datastore = ds_open_datastore;
    ds->close_datastore = ds_close_datastore;
    ds->open_file = ds_open_file;
    ds->close_file = ds_close_file;
    ds->remove_file = ds_remove_file;
    ds->seek_file = ds_seek_file;
    ds->read_file = ds_read_file;
    ds->write_file = ds_write_file;
    ds->create_dir = ds_create_dir;
    ds->remove_dir = ds_remove_dir;
    ds->open_dir = ds_open_dir;
    ds->close_dir = ds_close_dir;
    ds->read_dir = ds_read_dir;
    return ds;
}

// Accepts null. A file opened in place is flushed and closed with its changes kept, and the object
// is gone afterwards whatever finish_file reports.
extern "C" void ree_callback_datastore_destory(ree_callback_datastore_t* ds) {
    if (!ds) return;
    // A rewrite the application never closed is not complete: the old
    // version stays.
    finish_file(ds, false);
    if (ds->dir) closedir(ds->dir);
    free(ds);
}
