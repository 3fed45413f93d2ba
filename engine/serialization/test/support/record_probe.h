#pragma once
// Helpers of the serializer tests: the parameter bytes an operator named
// "probe" got in a dumped model, and a load context over plain bytes that
// drives a registry loader directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "serialization/serializer.h"
#include "support/model_support.h"

namespace engine {
namespace test {

// Dumps outputs without var names, so that an operator's parameter bytes
// run from after its name to the end byte, and returns those of the
// operator named name (which must appear once).
inline std::vector<uint8_t> dumped_record(const VarNodeArray& outputs, const std::string& name) {
    GraphDumpOptions opt;
    opt.var_name_level = 0;
    opt.store_opr_names = true;
    std::vector<uint8_t> bytes = dump(outputs, opt);
    Bytes key;
    key.str(name);
    auto hit = std::search(bytes.begin(), bytes.end(), key.b.begin(), key.b.end());
    EXPECT_NE(bytes.end(), hit) << name;
    if (hit == bytes.end())
        return {};
    EXPECT_EQ(bytes.end(), std::search(hit + 1, bytes.end(), key.b.begin(), key.b.end()))
            << name << " named twice";
    size_t begin = static_cast<size_t>(hit - bytes.begin()) + key.b.size();
    // the end byte follows the record; its last 0x65 before the next
    // operator is found by the caller comparing sizes
    return std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(begin), bytes.end());
}

// True when rest starts with exactly record and the end byte.
inline ::testing::AssertionResult record_then_end(const std::vector<uint8_t>& rest,
                                                  const std::vector<uint8_t>& record) {
    if (rest.size() < record.size() + 1)
        return ::testing::AssertionFailure() << "only " << rest.size() << " bytes follow";
    if (!std::equal(record.begin(), record.end(), rest.begin()))
        return ::testing::AssertionFailure() << "record bytes differ";
    if (rest[record.size()] != serialization::file_format::kOprEndByte)
        return ::testing::AssertionFailure() << "no end byte after the record";
    return ::testing::AssertionSuccess();
}

// Reads from bytes; reading past them fails as a short file does.
class ByteLoadContext final : public serialization::OprLoadContext {
public:
    ByteLoadContext(ComputingGraph& graph, std::vector<uint8_t> bytes, bool tags = false)
            : OprLoadContext(0, 0), m_graph(graph), m_bytes(std::move(bytes)) {
        m_param_tag_enabled = tags;
    }
    ComputingGraph& graph() override { return m_graph; }
    std::shared_ptr<HostTensor> load_tensor() override {
        engine_throw("ByteLoadContext holds no tensors");
    }
    std::shared_ptr<DeviceTensor> load_shared_tensor() override {
        engine_throw("ByteLoadContext holds no tensors");
    }
    const LoadConfig& config() const override { return m_config; }
    void read(void* dst, size_t n) override {
        if (n > m_bytes.size() - m_pos)
            engine_throw("ByteLoadContext: read past the end");
        std::memcpy(dst, m_bytes.data() + m_pos, n);
        m_pos += n;
    }
    serialization::SharedBuffer read_shared_buffer(size_t n) override {
        auto s = std::make_shared<std::vector<uint8_t>>(n);
        read(s->data(), n);
        serialization::SharedBuffer b;
        b.data = s->data();
        b.owner = s;
        b.size = n;
        return b;
    }
    size_t pos() const { return m_pos; }

private:
    ComputingGraph& m_graph;
    std::vector<uint8_t> m_bytes;
    size_t m_pos = 0;
    LoadConfig m_config;
};

}  // namespace test
}  // namespace engine
