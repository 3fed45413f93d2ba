#pragma once
// The feature byte format: what VYN_extract hands out and the compare entries
// read back. A feature of n values is its 4 n little-endian f32 bytes XORed
// with the keystream of scramble_feature for that length. tools/ reads the
// seed below with a plain pattern, so it keeps the one-line form.
//
// Scrambling hides nothing: the keystream depends only on the byte length and
// a constant that ships inside the library, so anyone holding the library (or
// two features of one length and one clear value) recovers the values.
// Features are biometric data in the clear for every consumer that stores or
// sends them; nothing in the SDK logs them.
//
// The seed is a default: a build that sets the CMake cache variable
// VYN_FEATURE_SEED (as it may set VYN_PACK_KEY_FILE for the pack keys)
// compiles that value instead. Features are comparable only between builds
// of one seed.
#include <cstdint>

namespace sdk {
namespace feature_format {

#if defined(VYN_FEATURE_SEED)
constexpr uint32_t kFeatureSeed = VYN_FEATURE_SEED;
#else
constexpr uint32_t kFeatureSeed = 0x6d2b79f5u;
#endif

// Bytes per feature value.
constexpr uint64_t kValueBytes = 4;

}  // namespace feature_format
}  // namespace sdk
