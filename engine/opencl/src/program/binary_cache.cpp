#include "opencl/binary_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dnn/errors.h"

namespace dnn {
namespace opencl {

std::atomic<uint32_t> BinaryCacheIO::m_instance_cnt{0};

namespace {

constexpr uint64_t kMaxFileSize = UINT32_MAX;  // offsets and sizes are 32-bit
constexpr size_t kCopyChunk = 64 << 10;
constexpr uint32_t kSlotChunk = kCopyChunk / kBinaryCacheSlotSize;

uint64_t slot_pos(uint64_t index) {
    return kBinaryCacheHeaderSize + kBinaryCacheSlotSize * index;
}

uint32_t get_le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t get_le64(const unsigned char* p) { return get_le32(p) | uint64_t(get_le32(p + 4)) << 32; }

void put_le32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put_le64(unsigned char* p, uint64_t v) {
    put_le32(p, static_cast<uint32_t>(v));
    put_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

struct Slot {
    uint64_t tag;
    uint32_t size;
    uint32_t offset;
};

void put_slot(unsigned char* p, const Slot& slot) {
    put_le64(p, slot.tag);
    put_le32(p + 8, slot.size);
    put_le32(p + 12, slot.offset);
}

// A file descriptor, closed at the end of the scope.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

Fd open_for_reading(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    dnn_assert_expr("fp", fd >= 0, "open opencl cache file failed: %s %s", path.c_str(),
                    std::strerror(errno));
    return Fd(fd);
}

// size bytes at offset; false when the file ends first or a read fails.
bool read_at(int fd, void* buf, size_t size, uint64_t offset) {
    auto* p = static_cast<unsigned char*>(buf);
    while (size) {
        ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

uint64_t file_size(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// What one opened cache file holds.
struct Table {
    uint32_t tag_cnt = 0;
    uint64_t file_size = 0;
    std::vector<Slot> used;  // the leading used slots, each inside the file
};

CacheFileState read_table(int fd, Table* table) {
    table->file_size = file_size(fd);
    unsigned char head[kBinaryCacheHeaderSize];
    if (!read_at(fd, head, 4, 0) || get_le32(head) != kBinaryCacheMagic)
        return CacheFileState::BAD_MAGIC;
    if (!read_at(fd, head + 4, 4, 4)) return CacheFileState::SHORT_HEADER;
    const uint32_t tag_cnt = get_le32(head + 4);
    // A table that cannot grow, that the file does not hold or that ends
    // past the 32-bit offsets is not a cache file this object could read or
    // extend.
    const uint64_t table_end = slot_pos(tag_cnt);
    if (tag_cnt < 2 || table_end > kMaxFileSize || table_end > table->file_size)
        return CacheFileState::MALFORMED;
    table->tag_cnt = tag_cnt;
    table->used.clear();
    // Read in pieces up to the first unused slot: a large table of unused
    // slots (a sparse file) costs neither memory nor reads.
    std::vector<unsigned char> raw;
    for (uint32_t first = 0; first < tag_cnt;) {
        const uint32_t n = std::min(tag_cnt - first, kSlotChunk);
        raw.resize(size_t(n) * kBinaryCacheSlotSize);
        if (!read_at(fd, raw.data(), raw.size(), slot_pos(first))) return CacheFileState::MALFORMED;
        for (size_t at = 0; at < raw.size(); at += kBinaryCacheSlotSize) {
            const Slot slot{get_le64(&raw[at]), get_le32(&raw[at + 8]), get_le32(&raw[at + 12])};
            if (!slot.size) return CacheFileState::OK;
            // A binary outside the file (cut, or never there): had it been
            // skipped, binaries appended later would bring it back inside.
            if (slot.offset < table_end || uint64_t(slot.offset) + slot.size > table->file_size)
                return CacheFileState::MALFORMED;
            table->used.push_back(slot);
        }
        first += n;
    }
    return CacheFileState::OK;
}

// The file a symbolic link at path points at, or path itself: a cache path
// that is a link keeps it, and the file behind it is the one replaced.
std::string link_target(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string target(real);
    std::free(real);
    return target;
}

// A new file written beside path (beside the file a link at path points at)
// and renamed over it on commit, so that a reader opens the old file or the
// new one, whole; removed when not committed.
class Replacement {
public:
    explicit Replacement(const std::string& path) : m_path(link_target(path)) {
        static std::atomic<unsigned> seq{0};
        for (int attempt = 0; attempt < 16 && !m_fp; ++attempt) {
            m_tmp = m_path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(seq++);
            m_fp = std::fopen(m_tmp.c_str(), "wbx");
            if (!m_fp && errno != EEXIST) break;
        }
        dnn_assert_expr("fp", m_fp != nullptr, "open opencl cache file failed: %s %s",
                        path.c_str(), std::strerror(errno));
    }
    ~Replacement() {
        if (!m_fp) return;
        std::fclose(m_fp);
        std::remove(m_tmp.c_str());
    }
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    // The header and the used slots; the unused ones stay a hole of the new
    // file, which reads as zeros, so a large table costs no memory.
    void write_table(uint32_t tag_cnt, const std::vector<Slot>& slots) {
        std::vector<unsigned char> bytes(slot_pos(slots.size()));
        put_le32(&bytes[0], kBinaryCacheMagic);
        put_le32(&bytes[4], tag_cnt);
        for (size_t i = 0; i < slots.size(); ++i) put_slot(&bytes[slot_pos(i)], slots[i]);
        const bool sized = ftruncate(fileno(m_fp), static_cast<off_t>(slot_pos(tag_cnt))) == 0;
        dnn_assert(sized, "size: %llu errno: %s",
                   static_cast<unsigned long long>(slot_pos(tag_cnt)), std::strerror(errno));
        write_at(0, bytes.data(), bytes.size());
    }

    void write_at(uint64_t offset, const void* data, size_t size) {
        size_t ret = fseeko(m_fp, static_cast<off_t>(offset), SEEK_SET) == 0
                             ? std::fwrite(data, size, 1, m_fp)
                             : 0;
        dnn_assert(ret == 1, "ret: %zu size: %zu fp: %p errno: %s", ret, size,
                   static_cast<void*>(m_fp), std::strerror(errno));
    }

    // [begin, end) of fd to begin + shift. Holes are skipped: an unwritten
    // range of the new file reads as zeros, as the hole did.
    void copy_from(int fd, uint64_t begin, uint64_t end, uint64_t shift) {
        std::vector<unsigned char> buf(std::min<uint64_t>(end > begin ? end - begin : 0, kCopyChunk));
        for (uint64_t pos = begin; pos < end;) {
            off_t data = lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
            if (data < 0 && errno == ENXIO) break;  // nothing but a hole is left
            const uint64_t from = data < 0 ? pos : static_cast<uint64_t>(data);
            if (from >= end) break;
            off_t hole = lseek(fd, static_cast<off_t>(from), SEEK_HOLE);
            const uint64_t to = hole < 0 ? end : std::min<uint64_t>(end, static_cast<uint64_t>(hole));
            for (uint64_t at = from; at < to;) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), to - at));
                bool ret = read_at(fd, buf.data(), n, at);
                dnn_assert(ret);
                write_at(at + shift, buf.data(), n);
                at += n;
            }
            pos = to;
        }
    }

    void commit() {
        bool ok = std::fflush(m_fp) == 0 && fsync(fileno(m_fp)) == 0;
        ok = std::fclose(m_fp) == 0 && ok;
        m_fp = nullptr;
        ok = ok && std::rename(m_tmp.c_str(), m_path.c_str()) == 0;
        const int err = errno;
        if (!ok) std::remove(m_tmp.c_str());
        dnn_assert_expr("rename", ok, "write opencl cache file failed: %s %s", m_path.c_str(),
                        std::strerror(err));
    }

private:
    std::string m_path, m_tmp;
    std::FILE* m_fp = nullptr;
};

}  // namespace

BinaryCacheIO::BinaryCacheIO(const std::string& path, uint32_t initial_tag_cnt)
        : m_path(path), m_tag_cnt(initial_tag_cnt) {
    dnn_log_debug("create binary cache: %u", m_instance_cnt.load());
    uint32_t expected = 0;
    if (!m_instance_cnt.compare_exchange_strong(expected, 1))
        dnn_assert_expr("m_instance_cnt == 0", false,
                        "only support a BinaryCacheIO instance. current instance: %d",
                        static_cast<int>(expected));
    try {
        dnn_assert(initial_tag_cnt >= 2);
        if (access(path.c_str(), F_OK) != 0) {
            dnn_log_warn("opencl cache not exists, init opencl cache %s", path.c_str());
            create_file();
        } else {
            dnn_log_debug("opencl cache %s exists, read from binary file.", path.c_str());
            read_own_file();
        }
    } catch (...) {
        // A failed construction must not keep the one instance taken.
        m_instance_cnt.fetch_sub(1);
        throw;
    }
}

BinaryCacheIO::~BinaryCacheIO() {
    uint32_t now = m_instance_cnt.fetch_sub(1) - 1;
    dnn_log_debug("release binary cache: %u", now);
}

CacheFileState BinaryCacheIO::read_file(const std::string& path, bool own) {
    Fd fd = open_for_reading(path);
    Table table;
    const CacheFileState state = read_table(fd.get(), &table);
    if (state != CacheFileState::OK) return state;
    if (own) {
        m_tag_cnt = table.tag_cnt;
        m_used_cnt = static_cast<int32_t>(table.used.size());
    }
    dnn_log_debug("opencl cache read %u tag", table.tag_cnt);
    m_filename_list.push_back(path);
    const uint64_t file_idx = m_filename_list.size() - 1;
    for (const Slot& slot : table.used) m_index.emplace(slot.tag, Entry{file_idx});
    return CacheFileState::OK;
}

void BinaryCacheIO::read_own_file() {
    CacheFileState state = read_file(m_path, true);
    if (state == CacheFileState::OK) return;
    if (state != CacheFileState::SHORT_HEADER)
        dnn_log_warn("opencl cache version updated, rebuild binary");
    m_filename_list.clear();
    create_file();
    m_index.clear();
}

void BinaryCacheIO::create_file() {
    Replacement out(m_path);
    out.write_table(m_tag_cnt, {});
    out.commit();
    m_used_cnt = 0;
    m_filename_list.push_back(m_path);
}

void BinaryCacheIO::insert(const void* data, size_t size, uint64_t tag) {
    // A slot of size 0 marks an unused one, so an empty binary cannot be kept.
    if (size == 0) {
        dnn_log_warn("empty program binary of tag %llu not stored in the opencl cache",
                     static_cast<unsigned long long>(tag));
        return;
    }
    // What the file holds now: another process may have rewritten it.
    Fd old = open_for_reading(m_path);
    Table table;
    if (read_table(old.get(), &table) != CacheFileState::OK) {
        dnn_log_warn("opencl cache version updated, rebuild binary");
        table = Table{m_tag_cnt, slot_pos(m_tag_cnt), {}};
    }
    const uint32_t tag_cnt = table.tag_cnt;
    const uint64_t table_end = slot_pos(tag_cnt), end = std::max(table.file_size, table_end);
    const bool full = table.used.size() >= tag_cnt;
    const uint32_t expand_tag_cnt = full ? (tag_cnt * 3) >> 1 : tag_cnt;
    const uint64_t growth =
            expand_tag_cnt > tag_cnt ? uint64_t(expand_tag_cnt - tag_cnt) * kBinaryCacheSlotSize : 0;
    if (end + growth > kMaxFileSize || size > kMaxFileSize - end - growth) {
        dnn_log_warn("opencl cache file would pass 4 GiB, binary of tag %llu (%zu bytes) not stored",
                     static_cast<unsigned long long>(tag), size);
        return;
    }
    if (full) {
        dnn_log_debug("tags in opencl cache file exceed the max, expand tag cnt");
        dnn_assert_expr("expand_tag_cnt > m_tag_cnt", expand_tag_cnt > tag_cnt);
    }

    // Every binary moves down by the growth of the table.
    std::vector<Slot> slots = table.used;
    for (Slot& slot : slots) slot.offset += static_cast<uint32_t>(growth);
    const uint32_t offset = static_cast<uint32_t>(end + growth);
    slots.push_back({tag, static_cast<uint32_t>(size), offset});
    Replacement out(m_path);
    out.write_table(expand_tag_cnt, slots);
    out.copy_from(old.get(), table_end, end, growth);
    out.write_at(offset, data, size);
    out.commit();

    if (full) dnn_log_debug("expand tag success, current tag cnt: %u", expand_tag_cnt);
    m_tag_cnt = expand_tag_cnt;
    m_used_cnt = static_cast<int32_t>(slots.size());
    // The own path is always the first entry of the list.
    m_index.emplace(tag, Entry{0});
    dnn_log_debug("insert binary into opencl cache file, tag: %llu size: %u offset: %u",
                  static_cast<unsigned long long>(tag), static_cast<uint32_t>(size), offset);
}

std::vector<uint8_t> BinaryCacheIO::read(uint64_t tag) {
    auto it = m_index.find(tag);
    dnn_assert_expr("has(tag)", it != m_index.end(), "tag %llu is not in the opencl cache",
                    static_cast<unsigned long long>(tag));
    const Entry& entry = it->second;
    dnn_assert(entry.filename_idx < m_filename_list.size());
    // The table is read again from the same opened file as the binary: the
    // file may have been replaced since it was indexed.
    Fd fd = open_for_reading(m_filename_list[entry.filename_idx]);
    Table table;
    if (read_table(fd.get(), &table) != CacheFileState::OK) return {};
    for (const Slot& slot : table.used) {
        if (slot.tag != tag) continue;
        std::vector<uint8_t> bytes(slot.size);
        if (!read_at(fd.get(), bytes.data(), bytes.size(), slot.offset)) bytes.clear();
        return bytes;
    }
    return {};
}

bool BinaryCacheIO::has(uint64_t tag) { return m_index.count(tag) != 0; }

void BinaryCacheIO::reset() {
    m_filename_list.clear();
    create_file();
    m_index.clear();
}

void BinaryCacheIO::load(const std::string& path) {
    if (access(path.c_str(), F_OK) != 0) {
        dnn_log_warn("file %s not exists", path.c_str());
        return;
    }
    if (read_file(path, false) != CacheFileState::OK)
        dnn_log_warn("opencl cache %s is not a cache file of this version, not loaded",
                     path.c_str());
}

}  // namespace opencl
}  // namespace dnn
