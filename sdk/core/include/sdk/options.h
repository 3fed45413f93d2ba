#pragma once
// The process-wide global options 1..8 (ids in vynbase_fd.h). Plain values
// for the client to set before contexts are made; relaxed atomics, so that a
// read racing a set is defined.
namespace sdk {

constexpr int kFirstOption = 1;
constexpr int kLastOption = 8;

inline bool is_global_option(int id) { return id >= kFirstOption && id <= kLastOption; }

// The stored value of a valid id: 0 or 1, for option 7 a byte.
int global_option(int id);
// Stores value != 0 (option 7: its low 8 bits); false for an unknown id,
// which stores nothing.
bool set_global_option(int id, int value);

}  // namespace sdk
