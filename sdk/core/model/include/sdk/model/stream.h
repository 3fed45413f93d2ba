#pragma once
// The one stream interface the SDK reads model packs through: configuration
// data, drivers' settings and networks, from a file or from caller memory,
// and the pack's string form. Failures take the error path: 9 a file that
// cannot be opened, 6 a stream that ends early or cannot seek, tell or read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace sdk {

class EncryptionKey;

// What save_position hands out; only the stream that made it restores it.
class PositionToken {
public:
    virtual ~PositionToken() = default;
};

class InputStream {
public:
    InputStream() = default;
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;
    virtual ~InputStream() = default;

    // Memory-backed streams: true, the current position's address and the
    // bytes left. Others: false, both 0.
    virtual bool get_memory(const void*& data, size_t& size);
    // Exactly n bytes or Error[6]. Memory streams take a null buffer as a
    // skip.
    virtual void read(void* buffer, size_t n) = 0;
    virtual std::unique_ptr<PositionToken> save_position() = 0;
    virtual void restore_position(const PositionToken& token) = 0;
    // Readable bytes of the whole stream, not the bytes left.
    virtual uint64_t size() = 0;
    // Bytes read (or skipped) from the start so far.
    virtual uint64_t position() = 0;

    // size() - position(), 0 past the end.
    uint64_t bytes_left();
};

class FileInputStream final : public InputStream {
public:
    // Error[9] "Cannot open <path>"; Error[6] "Cannot seek"/"Cannot tell".
    explicit FileInputStream(const std::string& path);
    ~FileInputStream() override;

    void read(void* buffer, size_t n) override;
    std::unique_ptr<PositionToken> save_position() override;
    void restore_position(const PositionToken& token) override;
    uint64_t size() override { return m_size; }
    uint64_t position() override { return m_position; }

private:
    std::string m_path;
    FILE* m_file = nullptr;
    uint64_t m_position = 0;
    uint64_t m_size = 0;
};

// Over memory it does not own.
class MemoryInputStream final : public InputStream {
public:
    MemoryInputStream(const void* data, size_t size);

    bool get_memory(const void*& data, size_t& size) override;
    void read(void* buffer, size_t n) override;
    std::unique_ptr<PositionToken> save_position() override;
    void restore_position(const PositionToken& token) override;
    uint64_t size() override { return m_size; }
    uint64_t position() override { return static_cast<uint64_t>(m_current - m_begin); }

private:
    const uint8_t* m_begin;
    const uint8_t* m_end;
    const uint8_t* m_current;
    uint64_t m_size;
};

// A file stream; with a key, behind a deciphering stream.
std::unique_ptr<InputStream> open_file_stream(const std::string& path, const EncryptionKey* key);
// A memory stream over [data, data + size); with a key, deciphered. With
// global option 5 and a key the region is deciphered in place and a plain
// stream over the whole region (its last 8 bytes included) comes back.
std::unique_ptr<InputStream> open_memory_stream(void* data, size_t size, const EncryptionKey* key);

// One length byte L, then L bytes; the value ends at the first zero byte.
std::string read_string(InputStream& stream);

template <typename T>
T read_value(InputStream& stream) {
    T v;
    stream.read(&v, sizeof(v));
    return v;
}

// Error[6] "Reaches EOF unexpectedly. The file is broken.".
[[noreturn]] void fail_eof();

}  // namespace sdk
