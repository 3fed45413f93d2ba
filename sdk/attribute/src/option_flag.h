#pragma once
// The flag byte at offset 24 of a client's ContextOption, as allow_sdk_graph.
#include <cstdint>
#include <cstring>

#include "vynbase_fd.h"

namespace sdk {

// Any non-zero byte is true; a C client's byte need not be 0 or 1, so it is
// copied as a byte rather than read as a bool. False without an option.
inline bool allow_sdk_graph_of(const ContextOption* option) {
    uint8_t byte = 0;
    if (option) std::memcpy(&byte, &option->option_flag, 1);
    return byte != 0;
}

}  // namespace sdk
