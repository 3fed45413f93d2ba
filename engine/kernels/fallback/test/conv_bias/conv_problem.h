#pragma once
// A conv-bias problem of the torch oracle table, and the values its inputs
// are filled with, shared by the tests that run the table.
#include "conv_bias/conv_oracle_table.h"
#include "conv_bias/conv_test_util.h"

namespace conv_test {

inline float src_value(size_t i) { return float(int((i * 37 + 11) % 23) - 11) / 8.f; }
inline float filter_value(size_t i) { return float(int((i * 17 + 5) % 19) - 9) / 16.f; }

struct Problem {
    TensorLayout src, filter, bias, z, dst;
    param::ConvBias param;
};

// Layouts and parameter of case c; bias and z left empty.
inline Problem problem_of(const conv_oracle::Case& c) {
    Problem p;
    p.param.sparse = c.group > 1 ? param::ConvSparse::GROUP : param::ConvSparse::DENSE;
    p.param.mode = c.flip ? param::ConvMode::FLIPPED : param::ConvMode::CROSS_CORRELATION;
    p.param.pad_h = c.ph;
    p.param.pad_w = c.pw;
    p.param.stride_h = c.sh;
    p.param.stride_w = c.sw;
    p.src = L({c.n, c.group * c.icpg, c.ih, c.iw});
    p.filter = c.group > 1 ? L({c.group, c.ocpg, c.icpg, c.fh, c.fw})
                           : L({c.ocpg, c.icpg, c.fh, c.fw});
    p.dst = L({c.n, c.group * c.ocpg, c.oh, c.ow});
    return p;
}

}  // namespace conv_test
