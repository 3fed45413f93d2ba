#pragma once
// A running 64-bit FNV-1a digest of output bytes. The image tests fold every
// result of a grid into one; the value recorded on the host, where OpenCV
// checks each result, is what the aarch64 lane must reproduce.
#include <cstddef>
#include <cstdint>

namespace image_test {

class ByteDigest {
public:
    void add(const void* data, size_t n) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < n; ++i) {
            m_value ^= p[i];
            m_value *= 0x100000001b3ull;
        }
    }
    uint64_t value() const { return m_value; }

private:
    uint64_t m_value = 0xcbf29ce484222325ull;
};

// OpenCV is the oracle on the host; on aarch64 its own build may round
// differently (other vector code), so there the recorded digests decide.
#if defined(__x86_64__)
constexpr bool kOpenCvOracle = true;
#else
constexpr bool kOpenCvOracle = false;
#endif

}  // namespace image_test
