#include "serialization/file.h"

#include <algorithm>
#include <cstring>

#include "engine/error.h"

namespace engine {
namespace serialization {

// Bounds are compared as size <= m_size - m_offset: adding first would wrap
// for huge sizes; the quoted texts stay those of the checks they stand for.
#define CHECK_READ(size) \
    engine_assert_expr("m_offset + size <= m_size", (size) <= m_size - m_offset)
#define CHECK_SKIP(size) engine_assert_expr("m_offset <= m_size", (size) <= m_size - m_offset)

namespace {

// A block that the bytes of a file, read so far, are copied into when it
// grows; holds them in a host storage of a comp node.
struct GrowingStorage {
    HostTensorStorage storage;
    void* grow(size_t size, size_t kept) {
        HostTensorStorage bigger(storage.comp_node());
        bigger.ensure_size(size);
        if (kept)
            std::memcpy(bigger.ptr(), storage.ptr(), kept);
        storage = std::move(bigger);
        return storage.ptr();
    }
};

}  // namespace

void read_growing(InputFile& file, size_t n, const std::function<void*(size_t, size_t)>& grow) {
    constexpr size_t kFirst = 1 << 16;
    size_t got = 0;
    while (got < n) {
        size_t size = std::min(n, std::max(kFirst, got * 2));
        auto* dst = static_cast<uint8_t*>(grow(size, got));
        file.read(dst + got, size - got);
        got = size;
    }
}

void InputFile::read_tensor_value(HostTensor& tensor, const dnn::TensorLayout& layout) {
    size_t bytes = layout.span().dist_byte();
    if (bytes_left(*this).valid()) {
        HostTensorStorage storage(tensor.comp_node());
        storage.ensure_size(bytes);
        tensor.reset(storage, layout);
        if (bytes)
            read(tensor.raw_ptr(), bytes);
        return;
    }
    // a file of unknown size: the storage grows with the bytes that arrive
    GrowingStorage block{HostTensorStorage(tensor.comp_node())};
    read_growing(*this, bytes, [&](size_t size, size_t kept) { return block.grow(size, kept); });
    tensor.reset(block.storage, layout);
}

SharedBuffer InputFile::read_shared_buffer(size_t n) {
    auto block = [](size_t size) {
        return std::shared_ptr<uint8_t>(new uint8_t[size ? size : 1],
                                        std::default_delete<uint8_t[]>());
    };
    std::shared_ptr<uint8_t> buf = block(0);
    auto grow = [&](size_t size, size_t kept) {
        std::shared_ptr<uint8_t> bigger = block(size);
        if (kept)
            std::memcpy(bigger.get(), buf.get(), kept);
        buf = std::move(bigger);
        return static_cast<void*>(buf.get());
    };
    if (bytes_left(*this).valid())
        read(grow(n, 0), n);
    else  // a file of unknown size: the block grows with the bytes that arrive
        read_growing(*this, n, grow);
    SharedBuffer ret;
    ret.data = buf.get();
    ret.owner = std::move(buf);
    ret.size = n;
    return ret;
}

Maybe<size_t> bytes_left(InputFile& file) {
    auto* sized = dynamic_cast<SizedInput*>(&file);
    if (!sized)
        return {};
    size_t pos = file.tell(), total = sized->total_size();
    return pos <= total ? total - pos : 0;
}

InputFileMemory::InputFileMemory(const void* ptr, size_t size)
        : m_data(static_cast<const uint8_t*>(ptr)), m_size(size) {
    engine_assert(ptr && size);
}

void InputFileMemory::skip(size_t n) {
    CHECK_SKIP(n);
    m_offset += n;
}

void InputFileMemory::read(void* dst, size_t n) {
    CHECK_READ(n);
    if (n)
        std::memcpy(dst, m_data + m_offset, n);
    m_offset += n;
}

std::unique_ptr<InputFile> InputFile::open_memory(std::shared_ptr<void> buf, size_t size,
                                                  bool writable) {
    return std::make_unique<SharedMemProxyImpl>(std::move(buf), size, writable);
}

SharedMemProxyImpl::SharedMemProxyImpl(std::shared_ptr<void> buf, size_t size, bool writable)
        : m_writable(writable),
          m_refhold(std::move(buf)),
          m_data(static_cast<uint8_t*>(m_refhold.get())),
          m_size(size) {
    engine_assert(m_refhold && size);
}

void SharedMemProxyImpl::rewind() {
    if (m_modified)
        m_usable = false;
    m_offset = 0;
}

void SharedMemProxyImpl::skip(size_t n) {
    CHECK_SKIP(n);
    m_offset += n;
}

void SharedMemProxyImpl::check_usable() const {
    engine_assert(m_usable, "can not read SharedMemProxyImpl again after buf has been modified");
}

void SharedMemProxyImpl::check_readable(size_t n) const {
    // values moved in place no longer sit where the file says: every slot
    // that hands out bytes refuses after such a rewind, not only read
    check_usable();
    CHECK_READ(n);
}

void SharedMemProxyImpl::read(void* dst, size_t n) {
    check_readable(n);
    if (n)
        std::memcpy(dst, m_data + m_offset, n);
    m_offset += n;
}

SharedBuffer SharedMemProxyImpl::read_shared_buffer(size_t n) {
    check_readable(n);
    uint64_t begin = m_offset;
    m_offset += n;
    if (m_writable) {
        engine_assert(m_offset > static_cast<uintptr_t>(m_write_end));
        m_write_end = m_offset;
    }
    SharedBuffer ret;
    ret.data = m_data + begin;
    ret.owner = m_refhold;
    ret.size = n;
    return ret;
}

void SharedMemProxyImpl::read_tensor_value(HostTensor& tensor, const dnn::TensorLayout& layout) {
    size_t size = layout.span().dist_byte();
    check_readable(size);
    CompNode cn = tensor.comp_node();
    if (!cn.valid())  // the storage's own invalid-comp-node failure
        HostTensorStorage(cn).ensure_size(1);
    size_t align = cn.get_mem_addr_alignment();
    uint8_t* ptr = m_data + m_offset;
    uintptr_t addr = reinterpret_cast<uintptr_t>(ptr);
    uint8_t* alias = nullptr;
    if (m_writable && align && size / 4 >= align) {
        // signed: a misaligned buffer's first aligned address below ptr may
        // lie in front of the buffer, and then the value is copied
        ptrdiff_t q_off = static_cast<ptrdiff_t>(addr - addr % align) -
                          static_cast<ptrdiff_t>(reinterpret_cast<uintptr_t>(m_data));
        if (q_off >= 0 && static_cast<uint64_t>(q_off) >= m_write_end) {
            uint8_t* aligned = m_data + q_off;
            if (aligned != ptr) {
                engine_assert_expr("ptr_aligned < ptr", aligned < ptr);
                std::memmove(aligned, ptr, size);
                m_modified = true;
            }
            m_write_end = static_cast<uint64_t>(q_off) + size;
            alias = aligned;
        }
    } else if (!m_writable && align && addr % align == 0) {
        alias = ptr;
    }
    if (alias) {
        HostTensorStorage storage;
        storage.reset(cn, size, std::shared_ptr<uint8_t>(m_refhold, alias));
        tensor.reset(storage, layout);
    } else {
        HostTensorStorage storage(cn);
        storage.ensure_size(size);
        tensor.reset(storage, layout);
        if (size)
            std::memcpy(tensor.raw_ptr(), ptr, size);
    }
    m_offset += size;
}

void VectorOutputFile::write(const void* src, size_t n) {
    engine_assert_expr("m_pos + n fits", n <= SIZE_MAX - m_pos);
    const uint8_t* p = static_cast<const uint8_t*>(src);
    if (m_pos == m_buf->size()) {
        // appending: no zero fill before the copy
        m_buf->insert(m_buf->end(), p, p + n);
    } else {
        if (m_buf->size() < m_pos + n)
            m_buf->resize(m_pos + n);
        if (n)
            std::memcpy(m_buf->data() + m_pos, p, n);
    }
    m_pos += n;
}

void VectorOutputFile::seek(size_t pos) {
    engine_assert_expr("offset <= m_buf->size()", pos <= m_buf->size());
    m_pos = pos;
}

}  // namespace serialization
}  // namespace engine
