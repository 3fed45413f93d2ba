#pragma once
// Blobs of the fastrun cache format for the tests: built from categories of
// (key, value) entries, and read back from a dumped file.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace sdk_test {

using Entry = std::tuple<std::string, std::string, std::string>;  // category, key, value
using Entries = std::multiset<Entry>;

struct Blob {
    std::vector<uint8_t> b;
    Blob& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    Blob& text(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
};

// Categories of (key, value) entries, in the given order.
inline Blob blob_of(const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>& cats) {
    Blob blob;
    blob.u32(static_cast<uint32_t>(cats.size()));
    for (const auto& cat : cats) {
        blob.text(cat.first).u32(static_cast<uint32_t>(cat.second.size()));
        for (const auto& e : cat.second) blob.text(e.first).text(e.second);
    }
    return blob;
}

// The entries of a dumped file; fails the test on a malformed file.
inline Entries parse(const std::vector<uint8_t>& bytes) {
    size_t off = 0;
    auto u32 = [&]() -> uint32_t {
        EXPECT_LE(off + 4, bytes.size());
        if (off + 4 > bytes.size()) return 0;
        uint32_t v = uint32_t(bytes[off]) | uint32_t(bytes[off + 1]) << 8 |
                     uint32_t(bytes[off + 2]) << 16 | uint32_t(bytes[off + 3]) << 24;
        off += 4;
        return v;
    };
    auto text = [&]() {
        uint32_t n = u32();
        EXPECT_LE(off + n, bytes.size());
        if (off + n > bytes.size()) return std::string();
        std::string s(bytes.begin() + off, bytes.begin() + off + n);
        off += n;
        return s;
    };
    Entries ret;
    for (uint32_t c = u32(); c > 0; --c) {
        std::string name = text();
        for (uint32_t e = u32(); e > 0; --e) {
            std::string key = text();
            ret.emplace(name, key, text());
        }
    }
    EXPECT_EQ(bytes.size(), off);
    return ret;
}

}  // namespace sdk_test
