// Written by tools/gen_rotated_rect_table.py; do not edit.
#pragma once

namespace rotated_rect_table {

struct Case {
    int left, top, right, bottom, orientation;
    float angle;
    float t[6];
};

constexpr Case kCases[] = {
        {10, 20, 51, 41, 0, 0x1.921fb6p+0f,
         {-0x1.1e1414p-29f, 0x1.86186p-5f, -0x1.e79e7ap-1f,
          -0x1.8f9c18p-6f, -0x1.250e54p-30f, 0x1.3e7062p+0f}},
        {-30, -7, 13, 30, 0, 0x1.921fb6p+0f,
         {-0x1.44bcdap-30f, 0x1.bacf92p-6f, 0x1.837598p-3f,
          -0x1.7d05f4p-6f, -0x1.176cecp-30f, 0x1.3594d8p-2f}},
        {-25, -40, 8, -3, 1, 0x1.921fb6p+1f,
         {0x1.3c3126p-29f, -0x1.af286cp-6f, -0x1.435e4p-4f,
          0x1.f07c1ep-6f, 0x1.6c198ep-29f, 0x1.83e0fap-1f}},
        {3, 5, 60, 28, 2, 0x1.2d97c8p+2f,
         {-0x1.1d089ap-31f, 0x1.642c86p-5f, -0x1.bd37ap-3f,
          -0x1.1f7048p-6f, -0x1.cc0dep-33f, 0x1.0d7944p+0f}},
        {-9, 11, 30, 62, 3, 0x1.2d97c8p+2f,
         {-0x1.a41a44p-6f, -0x1.503188p-32f, 0x1.89d89cp-1f,
          0x1.0116dp-32f, -0x1.414142p-6f, 0x1.373738p+0f}},
        {17, -13, 90, 44, 0, 0x1.921fb6p+1f,
         {-0x1.bacf92p-7f, -0x1.44bcdap-30f, 0x1.3acf92p+0f,
          0x1.a596dcp-30f, -0x1.1f7048p-6f, 0x1.8b3a62p-1f}},
        {-60, 10, -21, 50, 0, 0x1.921fb6p+0f,
         {-0x1.2c61e4p-30f, 0x1.99999ap-6f, -0x1.0cccdp-2f,
          -0x1.a41a42p-6f, -0x1.3415a2p-30f, -0x1.0d20d4p-1f}},
};

}  // namespace rotated_rect_table
