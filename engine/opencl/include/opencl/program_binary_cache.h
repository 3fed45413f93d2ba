#pragma once
// Stores of program binaries by program tag. The program cache asks `has`
// first, builds from `read` when it answers yes and the bytes are not empty,
// and `insert`s the binary of every program it builds from source.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dnn {
namespace opencl {

class ProgramBinaryCache {
public:
    virtual ~ProgramBinaryCache() = default;
    virtual void insert(const void* data, size_t size, uint64_t tag) = 0;
    virtual std::vector<uint8_t> read(uint64_t tag) = 0;
    virtual bool has(uint64_t tag) = 0;
    virtual void reset() = 0;
    virtual void load(const std::string& path) = 0;
    virtual bool is_file_cache() const = 0;
};

// Stores nothing; answers `has` with yes and `read` with nothing, so every
// program is built from source once and then kept by the program cache.
class NullBinaryCache final : public ProgramBinaryCache {
public:
    void insert(const void*, size_t, uint64_t) override {}
    std::vector<uint8_t> read(uint64_t) override { return {}; }
    bool has(uint64_t) override { return true; }
    void reset() override {}
    void load(const std::string&) override {}
    bool is_file_cache() const override { return false; }
};

}  // namespace opencl
}  // namespace dnn
