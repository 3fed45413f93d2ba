#pragma once
// Byte input and output of the model graph reader and writer. The slot order
// of InputFile is a boundary: the SDK implements it over its model streams.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/tensor.h"
#include "engine/utils/maybe.h"

namespace engine {
namespace serialization {

// Bytes with shared ownership; owner keeps data alive.
struct SharedBuffer {
    const void* data = nullptr;
    std::shared_ptr<const void> owner;
    size_t size = 0;
};

class InputFile {
public:
    virtual ~InputFile() = default;
    virtual void rewind() = 0;
    virtual void skip(size_t n) = 0;
    // A short input fails; never a partial read.
    virtual void read(void* dst, size_t n) = 0;
    virtual size_t tell() = 0;
    // The tensor takes the layout and receives the layout's byte span.
    virtual void read_tensor_value(HostTensor& tensor, const dnn::TensorLayout& layout);
    virtual SharedBuffer read_shared_buffer(size_t n);

    // A shared-memory file over buf (size bytes); writable lets large values
    // be aligned in place.
    static std::unique_ptr<InputFile> open_memory(std::shared_ptr<void> buf, size_t size,
                                                  bool writable);
};

// Mixed into input files that know their total size, so that readers can
// refuse counts and sizes larger than the bytes left without a new slot in
// InputFile.
class SizedInput {
public:
    virtual ~SizedInput() = default;
    virtual size_t total_size() const = 0;
};

// Bytes left in file when it knows its size.
Maybe<size_t> bytes_left(InputFile& file);

// Reads n bytes of a file that may not know its size into a block that
// grows with the bytes read: grow(size, kept) returns a block of size bytes
// that starts with the kept bytes read so far. Sizes double from 64 KiB, so
// a count past the end of the file fails after at most twice the bytes it
// held were allocated.
void read_growing(InputFile& file, size_t n, const std::function<void*(size_t, size_t)>& grow);

// Over a caller's block, which must outlive the file.
class InputFileMemory final : public InputFile, public SizedInput {
public:
    InputFileMemory(const void* ptr, size_t size);
    void rewind() override { m_offset = 0; }
    void skip(size_t n) override;
    void read(void* dst, size_t n) override;
    size_t tell() override { return m_offset; }
    size_t total_size() const override { return m_size; }

private:
    const uint8_t* m_data;
    uint64_t m_size;
    uint64_t m_offset = 0;
};

// Hands tensor values and shared buffers out of the model buffer itself.
class SharedMemProxyImpl final : public InputFile, public SizedInput {
public:
    SharedMemProxyImpl(std::shared_ptr<void> buf, size_t size, bool writable);
    void rewind() override;
    void skip(size_t n) override;
    void read(void* dst, size_t n) override;
    size_t tell() override { return m_offset; }
    void read_tensor_value(HostTensor& tensor, const dnn::TensorLayout& layout) override;
    SharedBuffer read_shared_buffer(size_t n) override;
    size_t total_size() const override { return m_size; }

    bool writable() const { return m_writable; }
    bool modified() const { return m_modified; }

private:
    void check_usable() const;
    void check_readable(size_t n) const;

    bool m_writable;
    bool m_usable = true;
    bool m_modified = false;
    std::shared_ptr<void> m_refhold;
    uint8_t* m_data;
    uint64_t m_size;
    uint64_t m_offset = 0;
    uint64_t m_write_end = 0;
};

class OutputFile {
public:
    virtual ~OutputFile() = default;
    virtual void write(const void* src, size_t n) = 0;
    // Not beyond the bytes written so far.
    virtual void seek(size_t pos) = 0;
    virtual size_t tell() = 0;
};

// Writes into a caller's vector, which must outlive the file.
class VectorOutputFile final : public OutputFile {
public:
    explicit VectorOutputFile(std::vector<uint8_t>* buf) : m_buf(buf) {}
    void write(const void* src, size_t n) override;
    void seek(size_t pos) override;
    size_t tell() override { return m_pos; }

private:
    std::vector<uint8_t>* m_buf;
    size_t m_pos = 0;
};

}  // namespace serialization
}  // namespace engine
