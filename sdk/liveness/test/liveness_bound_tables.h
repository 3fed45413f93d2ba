// Written by tools/gen_liveness_bound_tables.py; do not edit.
#pragma once

#include <cstdint>

namespace liveness_bound_tables {

struct IdMixRow {
    const char* what;
    uint32_t sum;  // of the 64 pixels
    float score, second;
};

constexpr IdMixRow kIdMix[] = {
        {"0.3f, whose 1 - s is exactly 0.7f", 4896, 0x1.333334p-2f, 0x1.666666p-1f},  // 1 - s = 0.699999988079071
        {"above half: 1 - s exact", 12000, 0x1.78787ap-1f, 0x1.0f0f0cp-2f},  // 1 - s = 0.2647058367729187
        {"a tie rounded up to even", 4081, 0x1.001012p-2f, 0x1.7ff7f8p-1f},  // 1 - s = 0.7499386966228485
        {"a tie rounded down to even", 4144, 0x1.040406p-2f, 0x1.7dfdfcp-1f},  // 1 - s = 0.7460784018039703
        {"below a quarter, rounded up", 1, 0x1.010102p-14f, 0x1.fff7f8p-1f},  // 1 - s = 0.9999387254865724
        {"below a quarter, rounded down", 32, 0x1.010102p-9f, 0x1.fefefep-1f},  // 1 - s = 0.9980392155703157
        {"zero: 1", 0, 0.f, 0x1p+0f},  // 1 - s = 1.0
};

// The ratio moved 16 float steps up or 18 down moves a row.
struct StretchRow {
    const char* what;
    uint64_t rows, cols;
    uint64_t filled_rows, filled_cols;
};

constexpr StretchRow kStretch[] = {
        {"c / r 17 steps below the ratio: 159 columns", 2273, 1791, 256, 159},  // ratio -17 steps
        {"c / r 16 steps above the ratio: 255 rows", 2207, 1739, 255, 160},  // ratio +16 steps
        {"one step lower row scale loses a column", 512, 353, 256, 140},  // ratio -1652444 steps
        {"one step higher row scale gains a column", 1068, 689, 256, 130},  // ratio -2396044 steps
        {"one step lower column scale loses a row", 21, 353, 12, 160},  // ratio +37536524 steps
        {"one step higher column scale gains a row", 3721, 3167, 236, 160},  // ratio +1059797 steps
};

constexpr float kFivePointTargets[5][2] = {
        {0x1.3f1888p+6f, 0x1.723f7ap+6f},
        {0x1.1f8c44p+7f, 0x1.71a4e8p+6f},
        {0x1.beaae4p+6f, 0x1.110e9ap+7f},
        {0x1.54fc76p+6f, 0x1.571a28p+7f},
        {0x1.15106p+7f, 0x1.5614f4p+7f},
};

}  // namespace liveness_bound_tables
