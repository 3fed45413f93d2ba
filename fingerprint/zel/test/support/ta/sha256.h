// SHA-256 and HMAC-SHA256 for the simulated applications and the tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zel_sim {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(const std::uint8_t* data, std::size_t size);
Digest hmac_sha256(const std::uint8_t* key, std::size_t key_size, const std::uint8_t* data, std::size_t size);
inline Digest hmac_sha256(const std::vector<std::uint8_t>& key, const std::uint8_t* data, std::size_t size) {
    return hmac_sha256(key.data(), key.size(), data, size);
}

}  // namespace zel_sim
