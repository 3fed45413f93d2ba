#pragma once
// De-duplication key of a parameter record too large for the key's in-place
// storage: it refers to the record its operator keeps (which lives as long
// as the key) and hashes and compares its bytes.
#include <cstddef>
#include <cstring>

#include "graph/operator_node.h"

namespace engine {
namespace opr {

class ParamBytesKey final : public Hashable {
public:
    template <class Param>
    explicit ParamBytesKey(const Param& param) : m_data(&param), m_size(sizeof(Param)) {}

    const void* dyn_typeinfo() const override {
        static const char tag = 0;
        return &tag;
    }
    uint64_t hash() const override {
        uint64_t h = hash_pod_bytes(m_data, m_size);
        return h ? h : 1;
    }
    bool is_same(const Hashable& rhs) const override {
        auto& r = static_cast<const ParamBytesKey&>(rhs);
        return m_size == r.m_size && !std::memcmp(m_data, r.m_data, m_size);
    }

private:
    const void* m_data;
    size_t m_size;
};

}  // namespace opr
}  // namespace engine
