// Tensor values are bounded by the bytes a model file holds before any of
// their storage is taken: small files whose records ask for huge values are
// refused cleanly, through the loader's own reading and through a value
// reader, and files that hold their values still load them (a file of
// unknown size grows the storage with the bytes that arrive). No case may
// map much address space, which a huge allocation would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/model_support.h"

namespace engine {
namespace test {
namespace {

using namespace serialization;

// The "VmPeak" or "VmSize" line of this process, in bytes.
size_t vm_bytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, std::strlen(key), key) == 0)
            return std::stoull(line.substr(std::strlen(key) + 1)) * 1024;
    return 0;
}

constexpr size_t kAddressSpaceSlack = size_t(512) << 20;

// The hand model with its shared tensor replaced: value_flags then dims,
// then value bytes.
std::vector<uint8_t> with_shared(Bytes record) {
    HandModel m;
    m.oprs[1] = Bytes().u8(0x01).raw(record.b).u8(0x65);
    return m.bytes();
}

// Float32 {1, d} with value (table entry 0), followed by `value`.
Bytes two_dims(uint64_t d, const std::vector<uint8_t>& value) {
    return Bytes().u8(0x0e).varint(1).varint(d).raw(value);
}

LoadConfig with_default_reader() {
    LoadConfig cfg;
    cfg.value_reader = default_tensor_value_loader;
    return cfg;
}

class ValueBoundsTest : public ::testing::Test {
protected:
    void SetUp() override {
        init_serialization();
        // the comp nodes' threads and their heaps exist before any is measured
        load(HandModel().bytes());
    }

    // The load's error, with the address space it mapped beyond what the
    // process had when it started.
    std::string bounded_error(const std::vector<uint8_t>& bytes, FileKind kind,
                              const LoadConfig& cfg, size_t* mapped) {
        size_t before = std::max(vm_bytes("VmPeak:"), vm_bytes("VmSize:"));
        std::string err = load_error(bytes, kind, cfg);
        size_t after = vm_bytes("VmPeak:");
        *mapped = after > before ? after - before : 0;
        return err;
    }
};

TEST_F(ValueBoundsTest, HugeValuesOfSmallFilesAreRefusedBeforeTheirStorage) {
    struct Case {
        const char* what;
        uint64_t d;
        const char* sized_text;   // no value reader
        const char* reader_text;  // with one
    } cases[] = {
            // 2^64 - 16 bytes, more than any allocator serves
            {"{1, 2^62 - 4}", (uint64_t(1) << 62) - 4,
             "tensor value of 18446744073709551600 bytes exceeds the",
             "tensor value of shape {1,4611686018427387900} needs at least 4611686018427387900 "
             "bytes (one per element) but"},
            // 2 GiB, which an allocator serves at once
            {"{1, 2^29}", uint64_t(1) << 29, "tensor value of 2147483648 bytes exceeds the",
             "tensor value of shape {1,536870912} needs at least 536870912 bytes (one per "
             "element) but"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> file = with_shared(two_dims(c.d, std::vector<uint8_t>(8, 0)));
        ASSERT_LT(file.size(), 160u);
        for (bool reader : {false, true}) {
            for (FileKind kind : kAllFileKinds) {
                SCOPED_TRACE(std::string(c.what) + (reader ? " reader / " : " / ") +
                             file_kind_name(kind));
                size_t mapped = 0;
                std::string err =
                        bounded_error(file, kind, reader ? with_default_reader() : LoadConfig(),
                                      &mapped);
                EXPECT_LT(mapped, kAddressSpaceSlack);
                ASSERT_NE("<no error>", err);
                // a file of unknown size finds its end when it reads there
                if (kind != FileKind::STREAM) {
                    EXPECT_EQ(0u, err.find(reader ? c.reader_text : c.sized_text)) << err;
                }
            }
        }
    }
}

// 300 KB of values (more than the first growing step) load through every
// file kind, with and without a value reader.
TEST_F(ValueBoundsTest, ValuesTheFileHoldsLoad) {
    std::vector<float> vals(75000);
    for (size_t i = 0; i < vals.size(); ++i)
        vals[i] = static_cast<float>(i % 1000) - 500.f;
    HandModel m;
    m.oprs[1] = HandModel::shared(vals);
    std::vector<uint8_t> file = m.bytes();
    for (bool reader : {false, true}) {
        for (FileKind kind : kAllFileKinds) {
            SCOPED_TRACE(std::string(reader ? "reader / " : "") + file_kind_name(kind));
            LoadResult r = load(file, kind, reader ? with_default_reader() : LoadConfig());
            auto got = run_outputs(*r.graph, {r.outputs_by_id.at(8)});
            ASSERT_EQ(vals.size() * sizeof(float), got.at(0).size());
            EXPECT_EQ(0, std::memcmp(vals.data(), got[0].data(), got[0].size()));
        }
    }
}

// A value reader may keep a value in fewer bytes than its layout's, down to
// one per element: 100000 Float32 values as one byte each, at the end of the
// file where their layout's 400000 bytes are not. Less than a byte per
// element is refused.
TEST_F(ValueBoundsTest, ReaderFormsDownToOneBytePerElementLoad) {
    constexpr size_t kN = 100000;
    std::vector<uint8_t> codes(kN);
    for (size_t i = 0; i < kN; ++i)
        codes[i] = static_cast<uint8_t>(i * 7);
    auto reader_taking = [](size_t per_two) {
        LoadConfig cfg;
        cfg.value_reader = [per_two](void* dest, const dnn::TensorLayout& layout, InputFile& f) {
            size_t n = layout.total_nr_elems();
            if (n != kN)
                return default_tensor_value_loader(dest, layout, f);
            std::vector<uint8_t> c(n * per_two / 2);
            f.read(c.data(), c.size());
            for (size_t i = 0; dest && i < n; ++i)
                static_cast<float*>(dest)[i] = c[i * per_two / 2];
        };
        return cfg;
    };
    Bytes record = Bytes().u8(0x06).varint(kN).raw(codes);
    std::vector<uint8_t> file = with_shared(record);
    ASSERT_LT(file.size(), kN * 2);
    for (FileKind kind : kAllFileKinds) {
        SCOPED_TRACE(file_kind_name(kind));
        LoadResult r = load(file, kind, reader_taking(2));
        auto got = run_outputs(*r.graph, {r.outputs_by_id.at(8)});
        ASSERT_EQ(kN * sizeof(float), got.at(0).size());
        const float* f = reinterpret_cast<const float*>(got[0].data());
        for (size_t i = 0; i < kN; i += 997)
            ASSERT_EQ(static_cast<float>(codes[i]), f[i]) << i;
    }
    // half a byte per element: a sized file refuses it when it reads the
    // record; one of unknown size, when the reader took less than the bytes
    // read ahead for it (trailing bytes give it enough to read ahead)
    std::vector<uint8_t> half = with_shared(
            Bytes().u8(0x06).varint(kN).raw(std::vector<uint8_t>(codes.begin(),
                                                                 codes.begin() + kN / 2)));
    for (FileKind kind : kAllFileKinds) {
        SCOPED_TRACE(file_kind_name(kind));
        std::vector<uint8_t> bytes = half;
        if (kind == FileKind::STREAM)
            bytes.resize(bytes.size() + kN);
        std::string err = load_error(bytes, kind, reader_taking(1));
        const char* want = kind == FileKind::STREAM
                                   ? "value reader took 50000 bytes for a tensor value of layout"
                                   : "tensor value of shape {100000} needs at least 100000 bytes";
        EXPECT_EQ(0u, err.find(want)) << err;
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
