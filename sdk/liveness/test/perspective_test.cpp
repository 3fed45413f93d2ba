// The perspective solver against OpenCV's four-point transform and an
// independent least-squares solution, and its refusal of degenerate sets.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "sdk/liveness/perspective.h"
#include "sdk/log.h"
#include "support/liveness_test_util.h"

namespace {

using liveness_test::error_number;

using sdk::Matrix3f;

// Gives four corners in the order (-, -), (+, -), (-, +), (+, +) about the middle. Each coordinate
// lies between 20 and 100 percent of the half range away from it. For 0 to 200 the middle is 100,
// and a draw of 150 gives an offset of 20 + 0.8 x 50 = 60.
std::vector<LandmarkPoint> random_quad(std::mt19937& rng, float lo, float hi) {
    std::uniform_real_distribution<float> d(lo, hi);
    // one point per quadrant keeps the quadrilateral convex enough
    const float mid = (lo + hi) / 2;
    std::vector<LandmarkPoint> q;
    const float sx[] = {-1, 1, -1, 1}, sy[] = {-1, -1, 1, 1};
    for (int i = 0; i < 4; ++i) {
        float x = std::fabs(d(rng) - mid), y = std::fabs(d(rng) - mid);
        q.push_back({mid + sx[i] * (0.2f * (hi - lo) / 2 + 0.8f * x),
                     mid + sy[i] * (0.2f * (hi - lo) / 2 + 0.8f * y)});
    }
    return q;
}

// The least-squares h of the 2N x 8 system in double, by SVD.
std::vector<double> least_squares(const std::vector<LandmarkPoint>& s,
                                  const std::vector<LandmarkPoint>& t) {
    // Each pair gives two rows. Multiplying u = (h0 x + h1 y + h2) / (h6 x + h7 y + 1) by its
    // denominator and moving terms gives -h0 x - h1 y - h2 + h6 x u + h7 y u = -u, and v does the
    // same with h3 to h5. The ninth entry is fixed at 1, which leaves eight unknowns; five points
    // make ten rows.
    cv::Mat a(int(2 * s.size()), 8, CV_64F), b(int(2 * s.size()), 1, CV_64F);
    for (size_t i = 0; i < s.size(); ++i) {
        const double x = s[i].x, y = s[i].y, u = t[i].x, v = t[i].y;
        const double r0[] = {-x, -y, -1, 0, 0, 0, x * u, y * u};
        const double r1[] = {0, 0, 0, -x, -y, -1, x * v, y * v};
        for (int c = 0; c < 8; ++c) {
            a.at<double>(int(2 * i), c) = r0[c];
            a.at<double>(int(2 * i + 1), c) = r1[c];
        }
        b.at<double>(int(2 * i)) = -u;
        b.at<double>(int(2 * i + 1)) = -v;
    }
    cv::Mat h;
    // SVD solves the overdetermined system directly, without forming normal equations, so it is a
    // more accurate reference than the solver under test.
    cv::solve(a, b, h, cv::DECOMP_SVD);
    // Only eight values are returned. Whoever uses them must supply the final 1.
    return std::vector<double>(h.begin<double>(), h.end<double>());
}

TEST(PerspectiveTest, FourPointsEqualOpenCv) {
    std::mt19937 rng(11);
    for (int k = 0; k < 200; ++k) {
        SCOPED_TRACE(k);
        std::vector<LandmarkPoint> s = random_quad(rng, 0, 200), t = random_quad(rng, -20, 120);
        const Matrix3f h = sdk::solve_perspective_transform(s.data(), t.data(), 4);
        std::vector<cv::Point2f> cs, ct;
        for (int i = 0; i < 4; ++i) {
            cs.emplace_back(s[i].x, s[i].y);
            ct.emplace_back(t[i].x, t[i].y);
        }
        const cv::Mat want = cv::getPerspectiveTransform(cs, ct);
        // relative to the matrix row's scale, as the two solvers round apart
        for (int i = 0; i < 9; ++i) {
            const double w = want.at<double>(i / 3, i % 3);
            double scale = 0;
            // The scale is the largest magnitude in the row. A row whose largest entry is 80
            // allows a difference of 0.008, and the last row's scale is at least 1 because it
            // holds the fixed 1.
            for (int c = 0; c < 3; ++c) scale = std::max(scale, std::fabs(want.at<double>(i / 3, c)));
            EXPECT_NEAR(w, h[i], 1e-4 * scale) << i;
        }
        // Compared exactly, because this entry is set by convention and not computed from the
        // points.
        EXPECT_EQ(1.f, h[8]);
    }
}

TEST(PerspectiveTest, UnitSquareGivesTheIdentity) {
    const LandmarkPoint sq[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    const Matrix3f h = sdk::solve_perspective_transform(sq, sq, 4);
    const Matrix3f id = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(id[i], h[i], 1e-6) << i;
}

TEST(PerspectiveTest, FiveToEightPointsAreLeastSquares) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(0, 100), noise(-0.5f, 0.5f);
    for (size_t n = 5; n <= 8; ++n)
        for (int k = 0; k < 20; ++k) {
            SCOPED_TRACE(::testing::Message() << n << " points, case " << k);
            // points near a known map, so the fit is well posed
            std::vector<LandmarkPoint> s, t;
            for (size_t i = 0; i < n; ++i) {
                // spread round a circle: nearly collinear sets are ill posed in
                // single precision whatever the solver
                const float angle = 6.2831853f * (float(i) + 0.3f * noise(rng)) / float(n);
                // The radius lies between 30 and 50, which keeps the points within about 0 to 100
                // on both axes.
                const float radius = 30 + 0.2f * d(rng);
                const float x = 50 + radius * std::cos(angle), y = 50 + radius * std::sin(angle);
                s.push_back({x, y});
                // The denominator stays between about 1 and 1.15 for these points, so the division
                // never comes near zero.
                const float w = 0.001f * x + 0.0005f * y + 1;
                // The noise of up to half a pixel on the targets means that no perspective map
                // fits them all exactly, so the solvers have to agree on a real least-squares
                // compromise.
                t.push_back({(1.1f * x + 0.2f * y + 5) / w + noise(rng),
                             (-0.1f * x + 0.9f * y + 3) / w + noise(rng)});
            }
            const Matrix3f h = sdk::solve_perspective_transform(s.data(), t.data(), n);
            const std::vector<double> want = least_squares(s, t);
            // compared where it matters, the mapped points: the normal equations
            // square the condition number, and single precision keeps about
            // 2e-4 of the 100-pixel range
            for (size_t i = 0; i < n; ++i) {
                // The parameter is auto because the two solutions differ in type, doubles here and
                // a Matrix3f there. Only entries 0 to 7 are read and the 1 is written out, so the
                // eight-value vector is never overrun. The argument r picks the row: 0 for u, 1
                // for v.
                auto map = [&](auto m, double x, double y, int r) {
                    const double den = m[6] * x + m[7] * y + 1;
                    return (m[3 * r] * x + m[3 * r + 1] * y + m[3 * r + 2]) / den;
                };
                for (int r = 0; r < 2; ++r)
                    EXPECT_NEAR(map(want, s[i].x, s[i].y, r), map(h, s[i].x, s[i].y, r), 0.02);
            }
        }
}

TEST(PerspectiveTest, DegenerateSetsAreRefused) {
    const LandmarkPoint same[] = {{3, 4}, {3, 4}, {3, 4}, {3, 4}, {3, 4}};
    // The first four points are the unit square. The fifth is used only by the row that passes
    // five points.
    const LandmarkPoint sq[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 2}};
    const LandmarkPoint nan[] = {{0, 0}, {1, 0}, {NAN, 1}, {1, 1}};
    struct Row {
        const char* what;
        const LandmarkPoint *s, *t;
        size_t n;
    };
    const Row rows[] = {
            {"four equal corners", same, sq, 4},
            {"five equal points", same, sq, 5},
            {"three points", sq, sq, 3},
            {"a NaN point", nan, sq, 4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // error_number gives -1 when nothing is thrown, so a degenerate set that is quietly solved
        // fails the test too. Three points give only six equations for eight unknowns.
        EXPECT_EQ(10, error_number([&] { sdk::solve_perspective_transform(r.s, r.t, r.n); }));
    }
}

TEST(PerspectiveTest, InverseAndProducts) {
    const sdk::Matrix3d m = {2, 1, 3, 0, 1, 4, 1, 0, 1};
    // The determinant of m is 3, so an inverse exists, and m times it must give the identity.
    const sdk::Matrix3d inv = sdk::invert3(m);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double v = 0;
            for (int k = 0; k < 3; ++k) v += m[i * 3 + k] * inv[k * 3 + j];
            EXPECT_NEAR(i == j ? 1.0 : 0.0, v, 1e-12);
        }
    // The second row is twice the first, so the determinant is 0. Such a matrix gives nine zeros
    // and no error.
    for (double v : sdk::invert3({1, 2, 3, 2, 4, 6, 0, 0, 1})) EXPECT_EQ(0.0, v);
    // 8 x 3 by 3 x 2 against a plain sum, into a filled output
    std::vector<float> a(24), b(6), c(16, NAN);
    for (size_t i = 0; i < a.size(); ++i) a[i] = float(i) - 5;
    for (size_t i = 0; i < b.size(); ++i) b[i] = 0.5f * float(i);
    sdk::multiply_8_rows(a.data(), b.data(), 3, 2, c.data());
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 2; ++j) {
            float v = 0;
            for (int k = 0; k < 3; ++k) v += a[i * 3 + k] * b[k * 2 + j];
            // The inputs are small multiples of 0.5, so each sum is exact in float and the order
            // of the additions cannot matter.
            EXPECT_EQ(v, c[i * 2 + j]);
        }
}

}  // namespace
