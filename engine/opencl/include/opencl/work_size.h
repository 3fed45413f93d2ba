#pragma once
// The global or local work size of a kernel launch: up to three sizes.
#include <cstddef>
#include <string>

namespace dnn {
namespace opencl {

class WorkSize {
public:
    WorkSize() = default;
    explicit WorkSize(size_t x) : m_sizes{x, 1, 1}, m_dim(1) {}
    WorkSize(size_t x, size_t y) : m_sizes{x, y, 1}, m_dim(2) {}
    WorkSize(size_t x, size_t y, size_t z) : m_sizes{x, y, z}, m_dim(3) {}

    size_t dimension() const { return m_dim; }
    // The sizes, or null without a dimension (the driver then chooses).
    const size_t* get() const { return m_dim ? m_sizes : nullptr; }
    size_t operator[](size_t i) const { return m_sizes[i]; }
    // "empty", or the sizes as "{a,b}".
    std::string to_string() const;

private:
    size_t m_sizes[3] = {0, 0, 0};
    size_t m_dim = 0;
};

// global must have a dimension and local none or the same one.
void check_work_size(const WorkSize& global, const WorkSize& local);

}  // namespace opencl
}  // namespace dnn
