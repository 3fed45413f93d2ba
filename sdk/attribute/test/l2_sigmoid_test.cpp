// The comparator's two forms against a double-precision oracle of the
// closed form, and the comparison graph kept across sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "sdk/attribute/l2_sigmoid.h"
#include "support/engine_start.h"
#include "support/model_kit.h"

namespace {

using sdk::L2Sigmoid;
using Vectors = std::vector<L2Sigmoid::Vector>;

// The score is 100 / (exp(slope * d + bias) + 1) with d the squared distance. Values are widened
// before the subtraction, so no float rounding enters. The loop runs over x alone, so y must be at
// least as long.
double oracle(const L2Sigmoid::Vector& x, const L2Sigmoid::Vector& y, double slope, double bias) {
    double d = 0;
    for (size_t k = 0; k < x.size(); ++k) d += (double(x[k]) - y[k]) * (double(x[k]) - y[k]);
    return 100.0 / (std::exp(slope * d + bias) + 1.0);
}

Vectors vectors(size_t n, size_t dim, unsigned salt) {
    Vectors v(n, L2Sigmoid::Vector(dim));
    // Gives values from -11/8 to 11/8 in steps of 1/8, all exact in float. The remainder is turned
    // into an int before 11 is taken off, because the unsigned difference would wrap. For i = 0, k
    // = 0, salt = 1: 7 - 11 = -4, so -0.5.
    for (size_t i = 0; i < n; ++i)
        for (size_t k = 0; k < dim; ++k)
            v[i][k] = float(int((i * 31 + k * 17 + salt * 7) % 23) - 11) / 8.f;
    return v;
}

TEST(L2SigmoidTest, CompareIsTheClosedForm) {
    L2Sigmoid c(0.02f, -1.5f, 9);
    EXPECT_EQ(0, c.algorithm());
    EXPECT_EQ(9, c.model_param());
    const Vectors v = vectors(4, 128, 1);
    for (size_t i = 0; i < v.size(); ++i)
        for (size_t j = 0; j < v.size(); ++j)
            EXPECT_NEAR(oracle(v[i], v[j], 0.02, -1.5), c.compare(v[i], v[j]), 1e-4);
    EXPECT_FLOAT_EQ(100.f / (std::exp(-1.5f) + 1.f), c.compare(v[0], v[0]));
    // bias 0: identical (and empty) vectors score 50; far ones tend to 0
    L2Sigmoid z(1.f, 0.f, 0);
    EXPECT_EQ(50.f, z.compare({}, {}));
    // d is 4 x 10 x 10 = 400, and 100 / (e^400 + 1) is far below the smallest float. The next line
    // compares d = 4 with d = 1, about 1.8 against 26.9.
    EXPECT_LT(z.compare(L2Sigmoid::Vector(4, 0.f), L2Sigmoid::Vector(4, 10.f)), 1e-30f);
    EXPECT_LT(z.compare({0.f}, {2.f}), z.compare({0.f}, {1.f}));
}

TEST(L2SigmoidTest, CompareRefusesUnequalLengths) {
    L2Sigmoid c(0.02f, -1.5f, 0);
    const auto f = sdk_test::failure_of(
            [&] { c.compare(L2Sigmoid::Vector(128), L2Sigmoid::Vector(127)); });
    EXPECT_EQ(10, f.first);
    EXPECT_EQ("L2Sigmoid two features not the same length", f.second);
}

TEST(L2SigmoidTest, CompareManyOverSizesOnOneGraph) {
    L2Sigmoid c(0.03f, -0.5f, 0);
    EXPECT_FALSE(c.has_comparison_graph());
    // an empty side builds the graph and runs nothing
    EXPECT_TRUE(c.compare_many(vectors(2, 16, 0), {}).empty());
    EXPECT_TRUE(c.has_comparison_graph());
    struct Size {
        size_t m, n, dim;
    };
    // The sizes grow and shrink in all three dimensions on one object, so shapes or buffers left
    // from an earlier size would show as wrong scores.
    for (Size s :
         {Size{3, 5, 128}, Size{7, 2, 128}, Size{1, 1, 128}, Size{4, 3, 5}, Size{17, 13, 1}}) {
        const Vectors a = vectors(s.m, s.dim, 2), b = vectors(s.n, s.dim, 3);
        const std::vector<float> got = c.compare_many(a, b);
        ASSERT_EQ(s.m * s.n, got.size());
        for (size_t i = 0; i < s.m; ++i)
            for (size_t j = 0; j < s.n; ++j) {
                const double want = oracle(a[i], b[j], 0.03, -0.5);
                // Scores are stored row by row, a's index first. The tolerance is mostly relative,
                // with a small absolute part for scores close to 0.
                EXPECT_NEAR(want, got[i * s.n + j], 1e-4 * want + 1e-6)
                        << s.m << "x" << s.n << " at " << i << ", " << j;
                if (s.m == 1) {
                    // got[0] is the right element only because the single size with m = 1 also has
                    // n = 1.
                    EXPECT_NEAR(c.compare(a[i], b[j]), got[0], 1e-4);
                }
            }
    }
}

TEST(L2SigmoidTest, CompareManyOfEmptyVectors) {
    L2Sigmoid c(0.03f, -0.5f, 0);
    const auto f = sdk_test::failure_of([&] {
        // Without components each distance is 0, so all 2 x 3 pairs score 100 / (e^-0.5 + 1),
        // about 62.2.
        const std::vector<float> got = c.compare_many(vectors(2, 0, 0), vectors(3, 0, 0));
        ASSERT_EQ(6u, got.size());
        for (float v : got) EXPECT_FLOAT_EQ(100.f / (std::exp(-0.5f) + 1.f), v);
    });
    EXPECT_EQ(0, f.first) << f.second;
}

}  // namespace
