#pragma once
// Encodings of the model graph file shared by the loader and the dumper.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dnn/dtype.h"
#include "serialization/file.h"

namespace engine {
namespace serialization {

// Most significant 7-bit group first; more than 64 bits of value are refused.
uint64_t read_varint(InputFile& file);

struct VarintBytes {
    uint8_t data[10];
    size_t size;
};
VarintBytes write_varint(uint64_t value);

// At most 1048576 bytes (and, for a file that knows its size, not beyond its
// end).
std::string read_varstring(InputFile& file);
// The varint count followed by the bytes.
std::string write_varstring(const std::string& str);

dnn::DType read_dtype_record(InputFile& file);
std::string write_dtype_record(dnn::DType dtype);

// The varint read into a narrower type; a value that does not fit is refused,
// never truncated.
uint32_t read_varint_u32(InputFile& file, const char* what);
size_t read_varint_size(InputFile& file, const char* what);

// Fails unless n bytes can still be read, for a file that knows its size:
// nothing is allocated for bytes the file cannot hold.
void check_bytes_left(InputFile& file, uint64_t n, const char* what);

}  // namespace serialization
}  // namespace engine
