#pragma once
// Bool fields of client records, and the flag byte at offset 24 of a
// client's ContextOption.
#include <cstdint>
#include <cstring>

#include "vynbase_fd.h"

namespace sdk {

// A bool field of a client's record: a C client's byte need not be 0 or 1,
// so it is copied as a byte rather than read as a bool.
inline uint8_t client_byte(const bool* field) {
    uint8_t byte = 0;
    std::memcpy(&byte, field, 1);
    return byte;
}

// The client's flag byte (0 without an option).
inline uint8_t option_flag(const ContextOption* option) {
    return option ? client_byte(&option->option_flag) : 0;
}

// The byte as allow_sdk_graph: any non-zero byte is true.
inline bool allow_sdk_graph_of(const ContextOption* option) { return option_flag(option) != 0; }

}  // namespace sdk
