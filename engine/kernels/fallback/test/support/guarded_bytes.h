#pragma once
// n bytes between two inaccessible pages, flush against the second one
// (at_end) or the first: a kernel that reads or writes past its tensor
// stops with a fault, under AddressSanitizer or not.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <new>

namespace fallback_test {

class GuardedBytes {
public:
    GuardedBytes(size_t n, bool at_end, unsigned char fill) {
        m_page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t body = (n + m_page - 1) / m_page * m_page;
        m_size = body + 2 * m_page;
        void* p = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        m_base = static_cast<unsigned char*>(p);
        mprotect(m_base, m_page, PROT_NONE);
        mprotect(m_base + m_page + body, m_page, PROT_NONE);
        m_data = at_end ? m_base + m_page + body - n : m_base + m_page;
        std::memset(m_data, fill, n);
    }
    ~GuardedBytes() { munmap(m_base, m_size); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    unsigned char* data() const { return m_data; }

private:
    size_t m_page = 0, m_size = 0;
    unsigned char* m_base = nullptr;
    unsigned char* m_data = nullptr;
};

}  // namespace fallback_test
