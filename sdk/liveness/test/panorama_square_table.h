// Written by tools/gen_panorama_square_table.py; do not edit.
#pragma once

namespace panorama_square_table {

struct Case {
    int height, width;
    float corners[4][2];
};

constexpr Case kCases[] = {
        {112, 112, {{0x1.1p+4f, 0x1.8694ccp+5f}, {0x1.78p+6f, 0x1.8694ccp+5f},
                  {0x1.1p+4f, 0x1.f74a66p+6f}, {0x1.78p+6f, 0x1.f74a66p+6f}}},
        {128, 96, {{0x1.2p+3f, 0x1.bee19ap+5f}, {0x1.58p+6f, 0x1.bee19ap+5f},
                  {0x1.2p+3f, 0x1.09b866p+7f}, {0x1.58p+6f, 0x1.09b866p+7f}}},
        {255, 200, {{0x1.e8p+5f, 0x1.bee19ap+6f}, {0x1.14p+7f, 0x1.bee19ap+6f},
                  {0x1.e8p+5f, 0x1.7970ccp+7f}, {0x1.14p+7f, 0x1.7970ccp+7f}}},
        {64, 300, {{0x1.bcp+6f, 0x1.bb5cccp+4f}, {0x1.78p+7f, 0x1.bb5cccp+4f},
                  {0x1.bcp+6f, 0x1.a2d734p+6f}, {0x1.78p+7f, 0x1.a2d734p+6f}}},
        {50, 1, {{-0x1.34p+5f, 0x1.58d666p+4f}, {0x1.34p+5f, 0x1.58d666p+4f},
                  {-0x1.34p+5f, 0x1.8a359ap+6f}, {0x1.34p+5f, 0x1.8a359ap+6f}}},
        {33, 2, {{-0x1.3p+5f, 0x1.c26666p+3f}, {0x1.38p+5f, 0x1.c26666p+3f},
                  {-0x1.3p+5f, 0x1.6c4cccp+6f}, {0x1.38p+5f, 0x1.6c4cccp+6f}}},
};

}  // namespace panorama_square_table
