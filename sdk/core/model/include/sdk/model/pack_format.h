#pragma once
// The constants of the model pack format that are ours to choose: the four
// accepted configuration magics, the model hash, the key-stream generator
// and the four keys. tools/modelpack reads this file (and a key file) with a
// plain pattern, so every constant keeps the one-line form below.
//
// None of this protects anything: the algorithms are known, the hash and the
// checksums are unkeyed and the keys ship inside the library. Everything
// after the pack reader treats model bytes as untrusted input.
//
// The keys are defaults: a build that sets the CMake cache variable
// VYN_PACK_KEY_FILE compiles the key file named there instead (the same four
// lines as below, nothing else), and the pack tools take that file too.
#include <cstdint>

namespace sdk {
namespace pack_format {

// Kind-1 magics first, then kind-2: the order in which they are compared.
constexpr char kMagicKind1A[9] = "VYNCFG01";
constexpr char kMagicKind1B[9] = "VYNCFG1B";
constexpr char kMagicKind2A[9] = "VYNCFG02";
constexpr char kMagicKind2B[9] = "VYNCFG2B";

// The 64-bit mix of the model hash and of the deciphering checksums.
constexpr uint64_t kHashSeed = 0xdf9dfb6036d73668ULL;
constexpr uint64_t kMixM1 = 0x49e3c9ec806c4339ULL;
constexpr uint64_t kMixM2 = 0x9389c9c91e5dd555ULL;

// Key-stream generator: outputs discarded after seeding, and the byte mask.
constexpr uint32_t kGeneratorDiscard = 256;
constexpr uint8_t kGeneratorMask = 0x5c;

// The four keys: bytes 0-7 are word0, 8-15 word1 (little-endian).
#if defined(VYN_PACK_KEY_FILE)
#include VYN_PACK_KEY_FILE
#else
constexpr uint8_t kDefaultModelKey[16] = {0x56, 0x39, 0xea, 0x9e, 0x42, 0x8c, 0xf2, 0xbe, 0x58, 0x96, 0xaa, 0xf4, 0x85, 0xf7, 0x5b, 0xeb};
constexpr uint8_t kFallbackKey[16] = {0x5b, 0xf6, 0x05, 0xfa, 0x8a, 0x94, 0x9a, 0x98, 0xd7, 0x4d, 0x00, 0x8f, 0x0e, 0x73, 0x89, 0x9e};
constexpr uint8_t kLivenessKey[16] = {0x0f, 0x53, 0x8c, 0x77, 0x96, 0x4d, 0xb5, 0x7a, 0x9d, 0xf6, 0x56, 0x83, 0xeb, 0x36, 0xbc, 0x72};
constexpr uint8_t kKind2Key[16] = {0xac, 0xa9, 0x50, 0x38, 0x76, 0x23, 0x7b, 0x3b, 0x23, 0xf9, 0xcd, 0x58, 0xa5, 0x1b, 0x64, 0x94};
#endif

// Methods of the keys above.
constexpr int kDefaultModelKeyMethod = 1;
constexpr int kFallbackKeyMethod = 0;
constexpr int kLivenessKeyMethod = 1;
constexpr int kKind2KeyMethod = 2;

}  // namespace pack_format
}  // namespace sdk
