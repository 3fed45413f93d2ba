/*
 * Reads bytes from a file or a memory block behind one interface, with positions that can be saved
 * and, when a key is given, deciphering on top. Both streams check a read against the bytes left
 * before they move, so a short stream raises an error and doesn't pass for a full read. A saved
 * position is a token of the stream's own type, and restoring refuses a token of the other type.
 */
#include "sdk/model/stream.h"

#include <cstring>

#include "sdk/log.h"
#include "sdk/model/cipher.h"
#include "sdk/options.h"

namespace sdk {

namespace {

struct FileToken final : PositionToken {
    uint64_t position;
    explicit FileToken(uint64_t p) : position(p) {}
};

// Holds an address, not an offset, so it fits only a stream over the same block.
struct MemoryToken final : PositionToken {
    const uint8_t* current;
    explicit MemoryToken(const uint8_t* c) : current(c) {}
};

// The pointer form of dynamic_cast gives null on a wrong type, which allows an error of the SDK's
// own where the reference form would throw std::bad_cast.
template <typename T>
const T& token_of(const PositionToken& token) {
    const T* t = dynamic_cast<const T*>(&token);
    if (!t) sdk_fail("position token of another stream");
    return *t;
}

}  // namespace

void fail_eof() { sdk_error(6, "Reaches EOF unexpectedly. The file is broken."); }

// The answer of a stream without a direct view of its bytes; callers then fall back to read().
bool InputStream::get_memory(const void*& data, size_t& size) {
    data = nullptr;
    size = 0;
    return false;
}

// Gives 0 when the position is at or past the size, where the subtraction would wrap.
uint64_t InputStream::bytes_left() {
    uint64_t s = size(), p = position();
    return p < s ? s - p : 0;
}

FileInputStream::FileInputStream(const std::string& path) : m_path(path) {
    m_file = std::fopen(path.c_str(), "rb");
    if (!m_file) sdk_error(9, "Cannot open " + path);
    // the handle goes with the stream whatever fails below
    struct Closer {
        FILE*& f;
        bool armed = true;
        ~Closer() {
            if (armed) {
                std::fclose(f);
                f = nullptr;
            }
        }
    } closer{m_file};
    // The size is measured once by seeking to the end and back, so the limit for reads stays fixed
    // even if the file grows.
    if (fseeko(m_file, 0, SEEK_END) != 0) sdk_error(6, "Cannot seek " + path);
    off_t end = ftello(m_file);
    if (end < 0) sdk_error(6, "Cannot tell " + path);
    if (fseeko(m_file, 0, SEEK_SET) != 0) sdk_error(6, "Cannot seek " + path);
    m_size = static_cast<uint64_t>(end);
    // A constructor that throws gets no destructor call, hence the guard; from here on the
    // destructor closes the file.
    closer.armed = false;
}

FileInputStream::~FileInputStream() {
    if (m_file) std::fclose(m_file);
}

void FileInputStream::read(void* buffer, size_t n) {
    if (n > m_size - m_position) fail_eof();
    if (!n) return;
    // A null buffer is refused here, while a memory stream takes it as a skip. Reads of 0 bytes
    // have already returned and accept any buffer.
    if (!buffer || std::fread(buffer, 1, n, m_file) != n) sdk_error(6, "Cannot read " + m_path);
    m_position += n;
}

std::unique_ptr<PositionToken> FileInputStream::save_position() {
    return std::make_unique<FileToken>(m_position);
}

void FileInputStream::restore_position(const PositionToken& token) {
    uint64_t p = token_of<FileToken>(token).position;
    if (p > m_size || fseeko(m_file, static_cast<off_t>(p), SEEK_SET) != 0)
        sdk_error(6, "Cannot seek " + m_path);
    m_position = p;
}

MemoryInputStream::MemoryInputStream(const void* data, size_t size)
        : m_begin(static_cast<const uint8_t*>(data)),
          m_end(m_begin + size),
          m_current(m_begin),
          m_size(size) {}

// The view starts at the current position, not at the start of the block, and taking it doesn't
// move the stream.
bool MemoryInputStream::get_memory(const void*& data, size_t& size) {
    data = m_current;
    size = static_cast<size_t>(m_end - m_current);
    return true;
}

void MemoryInputStream::read(void* buffer, size_t n) {
    if (n > static_cast<size_t>(m_end - m_current)) fail_eof();
    // A null buffer only moves the position, which load_network() relies on.
    if (buffer && n) std::memcpy(buffer, m_current, n);
    m_current += n;
}

std::unique_ptr<PositionToken> MemoryInputStream::save_position() {
    return std::make_unique<MemoryToken>(m_current);
}

void MemoryInputStream::restore_position(const PositionToken& token) {
    const uint8_t* c = token_of<MemoryToken>(token).current;
    // m_end itself is allowed: it is the position after the last byte has been read.
    if (c < m_begin || c > m_end) sdk_fail("position token of another stream");
    m_current = c;
}

std::unique_ptr<InputStream> open_file_stream(const std::string& path, const EncryptionKey* key) {
    std::unique_ptr<InputStream> s = std::make_unique<FileInputStream>(path);
    if (!key) return s;
    return make_decrypting_stream(std::move(s), *key);
}

// Without a key the stream reads data as it is. With one, either a decrypting stream is put on top
// or, under option 5, data itself is overwritten; the second way keeps a memory stream, whose
// get_memory() lets load_network() use the bytes directly.
std::unique_ptr<InputStream> open_memory_stream(void* data, size_t size, const EncryptionKey* key) {
    std::unique_ptr<InputStream> plain = std::make_unique<MemoryInputStream>(data, size);
    if (!key) return plain;
    if (!global_option(5)) return make_decrypting_stream(std::move(plain), *key);
    // The stream made above holds only pointers into data, so it reads the deciphered bytes
    // although it was created first.
    decipher_in_place(data, size, *key);
    return plain;
}

// One length byte comes first, so at most 255 bytes follow and buf has room for them. The text
// ends at the first zero byte: length 5 with the bytes a, b, 0, 0, 0 gives "ab", yet all five are
// consumed.
std::string read_string(InputStream& stream) {
    uint8_t len = read_value<uint8_t>(stream);
    char buf[256];
    stream.read(buf, len);
    return std::string(buf, strnlen(buf, len));
}

}  // namespace sdk
