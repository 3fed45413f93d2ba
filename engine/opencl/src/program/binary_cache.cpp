#include "opencl/binary_cache.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dnn/errors.h"

namespace dnn {
namespace opencl {

std::atomic<uint32_t> BinaryCacheIO::m_instance_cnt{0};

namespace {

constexpr uint64_t kMaxFileSize = UINT32_MAX;  // offsets and sizes are 32-bit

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

// Slots 0 .. count - 1 in one read; fewer when the file ends early.
std::vector<Slot> read_slots(FILE* fp, uint32_t count) {
    std::vector<Slot> slots;
    std::vector<unsigned char> raw(size_t(count) * kBinaryCacheSlotSize);
    if (fseeko(fp, kBinaryCacheHeaderSize, SEEK_SET) != 0) return slots;
    size_t got = std::fread(raw.data(), 1, raw.size(), fp);
    slots.reserve(got / kBinaryCacheSlotSize);
    for (size_t at = 0; at + kBinaryCacheSlotSize <= got; at += kBinaryCacheSlotSize)
        slots.push_back({get_le64(&raw[at]), get_le32(&raw[at + 8]), get_le32(&raw[at + 12])});
    return slots;
}

void put_slot(unsigned char* p, const Slot& slot) {
    put_le64(p, slot.tag);
    put_le32(p + 8, slot.size);
    put_le32(p + 12, slot.offset);
}

bool read_le32(FILE* fp, uint32_t* v) {
    unsigned char b[4];
    if (std::fread(b, sizeof(b), 1, fp) != 1) return false;
    *v = get_le32(b);
    return true;
}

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
        close_file();
        m_instance_cnt.fetch_sub(1);
        throw;
    }
}

BinaryCacheIO::~BinaryCacheIO() {
    close_file();
    uint32_t now = m_instance_cnt.fetch_sub(1) - 1;
    dnn_log_debug("release binary cache: %u", now);
}

void BinaryCacheIO::open_file(const std::string& path, const char* mode) {
    close_file();
    m_fp = std::fopen(path.c_str(), mode);
    dnn_assert_expr("fp", m_fp != nullptr, "open opencl cache file failed: %s %s", path.c_str(),
                    std::strerror(errno));
}

void BinaryCacheIO::close_file() {
    if (m_fp) std::fclose(m_fp);
    m_fp = nullptr;
}

uint64_t BinaryCacheIO::file_size() {
    if (fseeko(m_fp, 0, SEEK_END) != 0) return 0;
    off_t end = ftello(m_fp);
    return end < 0 ? 0 : static_cast<uint64_t>(end);
}

void BinaryCacheIO::seek(uint64_t offset) {
    int ret = fseeko(m_fp, static_cast<off_t>(offset), SEEK_SET);
    dnn_assert(ret == 0, "seek to %llu failed: %s", static_cast<unsigned long long>(offset),
               std::strerror(errno));
}

void BinaryCacheIO::write_bytes(const void* data, size_t size) {
    size_t ret = std::fwrite(data, size, 1, m_fp);
    dnn_assert(ret == 1, "ret: %zu size: %zu fp: %p errno: %s", ret, size,
               static_cast<void*>(m_fp), std::strerror(errno));
}

void BinaryCacheIO::write_slot(uint32_t index, uint64_t tag, uint32_t size, uint32_t offset) {
    unsigned char b[kBinaryCacheSlotSize];
    put_slot(b, {tag, size, offset});
    seek(slot_pos(index));
    write_bytes(b, sizeof(b));
}

BinaryCacheIO::ReadResult BinaryCacheIO::read_file(const std::string& path, bool own) {
    open_file(path, "rb");
    const uint64_t size = file_size();
    uint32_t magic = 0, tag_cnt = 0;
    if (fseeko(m_fp, 0, SEEK_SET) != 0 || !read_le32(m_fp, &magic) || magic != kBinaryCacheMagic) {
        close_file();
        return ReadResult::BAD_MAGIC;
    }
    // A table that cannot grow or that the file does not hold is not a cache
    // file this object could read or extend.
    if (!read_le32(m_fp, &tag_cnt)) {
        close_file();
        return ReadResult::SHORT_HEADER;
    }
    if (tag_cnt < 2 || slot_pos(tag_cnt) > size) {
        close_file();
        return ReadResult::MALFORMED;
    }
    const uint64_t table_end = slot_pos(tag_cnt);
    if (own) m_tag_cnt = tag_cnt;
    dnn_log_debug("opencl cache read %u tag", tag_cnt);
    m_filename_list.push_back(path);
    const uint64_t file_idx = m_filename_list.size() - 1;
    // The table lies inside the file (checked above), so this reads no more
    // than the file holds.
    const std::vector<Slot> slots = read_slots(m_fp, tag_cnt);
    for (uint32_t i = 0; i < slots.size() && slots[i].size; ++i) {
        const Slot& slot = slots[i];
        if (own) ++m_used_cnt;
        // Binaries lie behind the table and inside the file; a slot that says
        // otherwise keeps its place but is not indexed.
        if (slot.offset < table_end || uint64_t(slot.offset) + slot.size > size) {
            dnn_log_debug("opencl cache %s: slot %u lies outside the file", path.c_str(), i);
            continue;
        }
        m_index.emplace(slot.tag, Entry{slot.size, slot.offset, file_idx});
    }
    close_file();
    return ReadResult::OK;
}

void BinaryCacheIO::read_own_file() {
    ReadResult r = read_file(m_path, true);
    if (r == ReadResult::OK) return;
    if (r != ReadResult::SHORT_HEADER)
        dnn_log_warn("opencl cache version updated, rebuild binary");
    m_filename_list.clear();
    create_file();
    m_index.clear();
}

void BinaryCacheIO::create_file() {
    open_file(m_path, "wb");
    std::vector<unsigned char> empty(slot_pos(m_tag_cnt));
    put_le32(&empty[0], kBinaryCacheMagic);
    put_le32(&empty[4], m_tag_cnt);
    write_bytes(empty.data(), empty.size());
    m_used_cnt = 0;
    m_filename_list.push_back(m_path);
    close_file();
}

void BinaryCacheIO::grow_table(uint64_t size) {
    dnn_log_debug("tags in opencl cache file exceed the max, expand tag cnt");
    const uint64_t table_end = slot_pos(m_tag_cnt);
    std::vector<unsigned char> moved(size > table_end ? size - table_end : 0);
    if (!moved.empty()) {
        seek(table_end);
        size_t ret = std::fread(moved.data(), moved.size(), 1, m_fp);
        dnn_assert(ret);
    }
    uint32_t expand_tag_cnt = (m_tag_cnt * 3) >> 1;
    dnn_assert(expand_tag_cnt > m_tag_cnt);
    const uint32_t delta = (expand_tag_cnt - m_tag_cnt) * kBinaryCacheSlotSize;

    const std::vector<Slot> slots = read_slots(m_fp, m_tag_cnt);
    dnn_assert(slots.size() == m_tag_cnt, "the slot table of the opencl cache file is short");

    // The count, then the table with every offset moved and the new slots
    // empty, then the binaries behind it.
    std::vector<unsigned char> table(4 + size_t(expand_tag_cnt) * kBinaryCacheSlotSize);
    put_le32(&table[0], expand_tag_cnt);
    for (uint32_t j = 0; j < m_tag_cnt; ++j) {
        const Slot& slot = slots[j];
        // The index keeps the first slot of a tag: only that one moves it.
        auto it = m_index.find(slot.tag);
        if (it != m_index.end() && it->second.filename_idx == 0 &&
            it->second.offset == slot.offset)
            it->second.offset = slot.offset + delta;
        put_slot(&table[4 + size_t(j) * kBinaryCacheSlotSize],
                 {slot.tag, slot.size, slot.offset + delta});
    }
    seek(4);
    write_bytes(table.data(), table.size());
    if (!moved.empty()) write_bytes(moved.data(), moved.size());
    m_tag_cnt = expand_tag_cnt;
    dnn_log_debug("expand tag success, current tag cnt: %u", m_tag_cnt);
}

void BinaryCacheIO::insert(const void* data, size_t size, uint64_t tag) {
    // A slot of size 0 marks an unused one, so an empty binary cannot be kept.
    if (size == 0) {
        dnn_log_warn("empty program binary of tag %llu not stored in the opencl cache",
                     static_cast<unsigned long long>(tag));
        return;
    }
    open_file(m_path, "r+b");
    uint64_t end = file_size();
    const bool full = static_cast<uint32_t>(m_used_cnt) >= m_tag_cnt;
    const uint32_t expanded = (m_tag_cnt * 3) >> 1;
    const uint64_t growth =
            full && expanded > m_tag_cnt ? uint64_t(expanded - m_tag_cnt) * kBinaryCacheSlotSize : 0;
    if (end + growth > kMaxFileSize || size > kMaxFileSize - end - growth) {
        close_file();
        dnn_log_warn("opencl cache file would pass 4 GiB, binary of tag %llu (%zu bytes) not stored",
                     static_cast<unsigned long long>(tag), size);
        return;
    }
    if (full) {
        grow_table(end);
        end = file_size();
    }
    const uint32_t offset = static_cast<uint32_t>(end);
    seek(end);
    write_bytes(data, size);
    write_slot(static_cast<uint32_t>(m_used_cnt), tag, static_cast<uint32_t>(size), offset);
    ++m_used_cnt;
    m_index.emplace(tag, Entry{static_cast<uint32_t>(size), offset, 0});
    dnn_log_debug("insert binary into opencl cache file, tag: %llu size: %u offset: %u",
                  static_cast<unsigned long long>(tag), static_cast<uint32_t>(size), offset);
    std::fflush(m_fp);
    close_file();
}

std::vector<uint8_t> BinaryCacheIO::read(uint64_t tag) {
    auto it = m_index.find(tag);
    dnn_assert_expr("has(tag)", it != m_index.end(), "tag %llu is not in the opencl cache",
                    static_cast<unsigned long long>(tag));
    const Entry& entry = it->second;
    dnn_assert(entry.filename_idx < m_filename_list.size());
    open_file(m_filename_list[entry.filename_idx], "rb");
    std::vector<uint8_t> bytes(entry.size);
    bool ok = fseeko(m_fp, static_cast<off_t>(entry.offset), SEEK_SET) == 0 &&
              std::fread(bytes.data(), bytes.size(), 1, m_fp) == 1;
    close_file();
    if (!ok) bytes.clear();
    return bytes;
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
    if (read_file(path, false) != ReadResult::OK)
        dnn_log_warn("opencl cache %s is not a cache file of this version, not loaded",
                     path.c_str());
}

}  // namespace opencl
}  // namespace dnn
