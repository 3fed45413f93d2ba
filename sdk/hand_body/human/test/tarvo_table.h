// Written by tools/gen_tarvo_table.py (numpy float32); do not edit.
#pragma once
#include <cstdint>

namespace tarvo_table {

struct Picture {
    uint64_t rows, cols;
    const uint16_t* depth;
    const uint8_t* bytes;
};

const uint16_t kMixedDepth[] = {4096, 65535, 2802, 3674, 2368, 3177, 3414, 922, 227, 1229, 1167, 3578, 3738, 21, 2047, 3363, 538, 3264, 487, 1916, 3344, 1241, 1399, 1140, 2946, 1043, 4056, 1823, 1958, 0};
const uint8_t kMixedBytes[] = {50, 255, 152, 187, 135, 167, 176, 78, 50, 90, 87, 183, 189, 42, 122, 174, 62, 170, 60, 117, 173, 90, 96, 86, 158, 82, 202, 113, 119, 41};
const uint16_t kFlatDepth[] = {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000};
const uint8_t kFlatBytes[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const uint16_t kHighDepth[] = {4096, 8191, 4095, 8192};
const uint8_t kHighBytes[] = {25, 229, 178, 76};

const Picture kPictures[] = {
    {5, 6, kMixedDepth, kMixedBytes},
    {4, 4, kFlatDepth, kFlatBytes},
    {2, 2, kHighDepth, kHighBytes},
};

}  // namespace tarvo_table
