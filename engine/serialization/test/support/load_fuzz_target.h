#pragma once
// The fuzz target of the graph loader: the first byte chooses the input file
// (memory, read-only or writable shared memory), the rest is the model. A
// model that loads is dumped and the dump must load again.
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Inputs the target loaded successfully so far.
size_t fuzz_loads_accepted();
