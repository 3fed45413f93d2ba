#pragma once
// The program binary cache file. All integers little-endian:
//   0       u32 magic kBinaryCacheMagic
//   4       u32 N, the slot count (tag capacity)
//   8       N slots of 16 bytes: u64 tag, u32 size (0: unused), u32 absolute offset
//   8+16N   the binaries, in insertion order
// Used slots are the leading ones; the first slot of a tag wins. A full table
// grows to (N * 3) >> 1 slots, moving every binary down. A used slot whose
// binary does not lie between the table and the end of the file makes the
// file malformed.
//
// Several processes may share the file. It is never changed in place: every
// change (insert, growth, reset) writes a whole new file beside it and renames
// it over the old one, so a reader sees one complete file or another (a cache
// path that is a symbolic link stays one: the file it points at is the one
// replaced). The unused slots of a written table are left as a hole, and the
// table is read up to its first unused slot, so a large sparse table costs
// no memory. `read` opens the file, checks its table again and reads the
// binary from that one opened file, so another process's rewrite cannot move
// it underneath. The file is opened around each operation only. At most one
// instance exists per process.
//
// The format has no checksum: a binary damaged byte by byte inside its slot's
// range reaches the driver as it is, and a driver may crash on it. A binary
// the driver refuses, or that lacks a kernel, is dropped by the program cache.
#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "opencl/program_binary_cache.h"

namespace dnn {
namespace opencl {

constexpr uint32_t kBinaryCacheMagic = 0xE0CC984Du;
constexpr uint32_t kBinaryCacheHeaderSize = 8;
constexpr uint32_t kBinaryCacheSlotSize = 16;

// What reading a file's header and table found. MALFORMED: fewer than 2
// slots, a table longer than the file or ending past 4 GiB, or a used slot
// outside the file; read like a bad magic.
enum class CacheFileState { OK, BAD_MAGIC, SHORT_HEADER, MALFORMED };

class BinaryCacheIO final : public ProgramBinaryCache {
public:
    // Reads the file at path, or creates it with initial_tag_cnt empty slots
    // when it is missing or malformed (another magic, fewer than 2 slots, a
    // table longer than the file, a used slot outside the file).
    BinaryCacheIO(const std::string& path, uint32_t initial_tag_cnt);
    ~BinaryCacheIO() override;

    // Appends the binary to what the file holds now (an empty table when it
    // has become malformed); skipped (with a warning) when it is empty or
    // would take the file past 4 GiB.
    void insert(const void* data, size_t size, uint64_t tag) override;
    // The stored bytes of an indexed tag, from the first slot of the tag in
    // the file as it is now; empty when the file no longer holds it whole.
    std::vector<uint8_t> read(uint64_t tag) override;
    bool has(uint64_t tag) override;
    // Recreates the own file empty, at the current capacity.
    void reset() override;
    // Adds the tags of another cache file, read from there; the own file and
    // its counts stay as they are, and a missing or malformed file adds nothing.
    void load(const std::string& path) override;
    bool is_file_cache() const override { return true; }

    uint32_t tag_cnt() const { return m_tag_cnt; }
    int32_t used_cnt() const { return m_used_cnt; }
    static uint32_t instance_cnt() { return m_instance_cnt.load(); }

private:
    struct Entry {
        uint64_t filename_idx;  // where the tag was found; read looks it up there again
    };

    CacheFileState read_file(const std::string& path, bool own);
    void read_own_file();
    void create_file();

    std::unordered_map<uint64_t, Entry> m_index;
    std::vector<std::string> m_filename_list;
    std::string m_path;
    uint32_t m_tag_cnt;
    int32_t m_used_cnt = 0;

    static std::atomic<uint32_t> m_instance_cnt;
};

}  // namespace opencl
}  // namespace dnn
