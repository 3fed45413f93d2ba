#pragma once
// Fixed constants of the model graph file. The C++ loader and dumper and the
// Python test writers in tools/ read this one header; keep each constant on
// one line in the form below, the tools parse it.
#include <cstdint>

namespace engine {
namespace serialization {
namespace file_format {

// The current magic is 7 bytes, followed by the feature byte. The legacy one
// is 8 bytes and shares no 7-byte prefix with it, so no current header reads
// as legacy.
constexpr unsigned char kModelMagic[7] = {0x56, 0x59, 0x4e, 0x47, 0x52, 0x46, 0x31};       // "VYNGRF1"
constexpr unsigned char kLegacyMagic[8] = {0x56, 0x59, 0x4e, 0x4c, 0x47, 0x43, 0x59, 0x30};  // "VYNLGCY0"

// Feature byte bits.
constexpr uint8_t kFeatureAligned = 0x01;
constexpr uint8_t kFeatureHasDtypeMap = 0x02;
constexpr uint8_t kFeatureHasOprPriority = 0x04;
constexpr uint8_t kFeatureHasModelVersion = 0x08;
constexpr uint8_t kFeatureHasOutputDtype = 0x10;
constexpr uint8_t kFeatureHasOutputNames = 0x20;
constexpr uint8_t kFeatureHasOprNames = 0x40;
constexpr uint8_t kFeatureRev0 = 0x80;

// Every operator record ends with this byte.
constexpr uint8_t kOprEndByte = 0x65;

// Runtime version the writer stores; newer values are loaded with a warning.
constexpr uint32_t kModelVersion = 801100;

// Seed of the xxHash64 graph hash.
constexpr uint64_t kGraphHashSeed = 0x4B4E74B36B5D11ULL;

// Longest string the reader accepts.
constexpr uint64_t kMaxStringLength = 1048576;

}  // namespace file_format
}  // namespace serialization
}  // namespace engine
