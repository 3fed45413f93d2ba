#pragma once
// The one place where the engine fills the operator library's creator
// slots, in a fixed order, before it makes its first operator-library handle.

namespace engine {

// Idempotent and thread-safe.
void register_dnn_operators();

}  // namespace engine
