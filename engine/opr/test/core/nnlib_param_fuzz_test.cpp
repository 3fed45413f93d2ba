// Fuzz target of the nnlib parameter decoder (model files are outside
// input): any byte string either decodes or fails with an engine error, and
// what decodes encodes back to a string that decodes to the same fields.
// The driver feeds mutations of valid encodings from a fixed seed.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/error.h"
#include "engine/log.h"
#include "opr/nnlib.h"

namespace engine {
namespace test {
namespace {

using opr::NnlibOperator;

// Feeds byte strings to the nnlib parameter decoder and checks that whatever decodes survives
// being encoded and decoded again. One entry point takes a raw byte range, treats an EngineError
// from the first decode as a correct refusal, and otherwise compares the first and second decode
// field by field. The test passes it two valid encodings and then 3000 mutated copies of them,
// adds up the returned 0 or 1, and expects a total of zero.
bool same(const NnlibOperator::Param& a, const NnlibOperator::Param& b) {
    if (a.op_data != b.op_data || a.output_tensor_info.size() != b.output_tensor_info.size() ||
        !a.output0_layout != !b.output0_layout)
        return false;
    for (size_t i = 0; i < a.output_tensor_info.size(); ++i) {
        const auto &x = a.output_tensor_info[i], &y = b.output_tensor_info[i];
        if (x.rank != y.rank || x.elementsize != y.elementsize || x.nbytes != y.nbytes)
            return false;
        // Entries of dims at or beyond rank are left out of the comparison: with rank 2, dims[0]
        // and dims[1] decide.
        for (uint32_t d = 0; d < x.rank; ++d)
            if (x.dims[d] != y.dims[d])
                return false;
    }
    // Both layouts are set or both are null here, because a mismatch has already returned false,
    // so testing a covers the dereference of b.
    if (a.output0_layout)
        return a.output0_layout->flag == b.output0_layout->flag &&
               a.output0_layout->dtype == b.output0_layout->dtype &&
               a.output0_layout->shape.eq_shape(b.output0_layout->shape);
    return true;
}

// 0: handled (decoded and round-tripped, or refused); 1: round trip broken.
int NnlibParamFuzzOneInput(const uint8_t* data, size_t size) {
    std::string buf(reinterpret_cast<const char*>(data), size);
    NnlibOperator::Param p;
    try {
        p = NnlibOperator::load_param(buf);
    } catch (const EngineError&) {
        return 0;
    }
    // This stands outside the try on purpose: a decoded param that cannot be encoded, or whose
    // encoding is refused, must not count as a refusal, so the exception leaves the function and
    // fails the test.
    NnlibOperator::Param back = NnlibOperator::load_param(NnlibOperator::dump_param(p));
    return same(p, back) ? 0 : 1;
}

std::vector<std::string> seeds() {
    std::vector<std::string> out;
    NnlibOperator::Param a;
    a.op_data = 5;
    opr::NnlibTensorInfo i;
    i.rank = 2;
    i.dims[0] = 3;
    i.dims[1] = 4;
    i.elementsize = 1;
    i.nbytes = 12;
    a.output_tensor_info = {i};
    out.push_back(NnlibOperator::dump_param(a));
    i.rank = 4;
    i.elementsize = 4;
    i.nbytes = 300;
    // Sixteen entries no longer fit the four count bits of the first byte, so this seed makes the
    // mutations reach the separate varint count as well.
    a.output_tensor_info.assign(16, i);
    a.output0_layout = std::make_unique<opr::NnlibOutputLayout>();
    a.output0_layout->shape = {1, 8};
    a.output0_layout->dtype = dnn::dtype::QuantizedS8(0.5f);
    out.push_back(NnlibOperator::dump_param(a));
    return out;
}

TEST(NnlibParamFuzzTest, MutatedEncodings) {
    std::mt19937 rng(20261219);
    std::vector<std::string> base = seeds();
    int broken = 0;
    int old_level = set_log_level(4);  // refusals are expected, keep them quiet
    for (const std::string& s : base)
        broken += NnlibParamFuzzOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    for (int n = 0; n < 3000; ++n) {
        std::string s = base[n % base.size()];
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (rng() % 4) {
                case 0:
                    // A truncation in an earlier edit can leave the string empty, and the modulo
                    // below would then divide by zero.
                    if (!s.empty())
                        s[rng() % s.size()] = static_cast<char>(rng());
                    break;
                case 1:
                    // The new length lies between 0 and the current size, so this edit can empty
                    // the string or leave it unchanged.
                    s.resize(rng() % (s.size() + 1));
                    break;
                case 2:
                    // The position may equal the size, which appends, so this also works on an
                    // empty string.
                    s.insert(s.begin() + static_cast<long>(rng() % (s.size() + 1)),
                             static_cast<char>(rng()));
                    break;
                default:
                    if (!s.empty())
                        s[rng() % s.size()] ^= static_cast<char>(1u << (rng() % 8));
            }
        }
        broken += NnlibParamFuzzOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    set_log_level(old_level);
    EXPECT_EQ(0, broken);
}

}  // namespace
}  // namespace test
}  // namespace engine
