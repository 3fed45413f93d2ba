// NEON image operators: colour conversion, resize and the affine warp
// against OpenCV and scalar models of their fixed-point rules, the routing
// to the portable operators, and the registration.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "arm_common/image.h"
#include "arm_common/type_cvt.h"
#include "dnn/handle.h"
#include "engine/operator_registration.h"
#include "fallback/interp_table.h"
#include "support/byte_digest.h"
#include "support/elemwise_tester.h"
#include "support/image_env.h"
#include "support/warp_affine_oracle.h"

namespace {

// OpenCV's own thread pool is not instrumented for ThreadSanitizer; the
// oracle runs on the test's thread.
const int kOpenCvThreads = (cv::setNumThreads(1), 1);

}  // namespace

namespace {

using namespace elemwise_test;
using namespace dnn::arm_common;
using image_test::CpuEnv;
using IMode = dnn::param::WarpAffine::InterpolationMode;
using BMode = dnn::param::WarpAffine::BorderMode;

DType u8() { return dtype_of(DTypeEnum::Uint8); }
DType f32() { return dtype_of(DTypeEnum::Float32); }

void fill_u8(Tensor& t, uint32_t seed) {
    std::mt19937 rng(seed);
    for (auto& b : t.bytes) b = static_cast<unsigned char>(rng());
}

// ---- colour conversion ----

std::string cvt(uint32_t mode, Tensor& src, Tensor& dst) {
    CvtColorImpl opr(handle());
    opr.param().mode = mode;
    return error_of([&] { opr.exec(src.ref(), dst.ref(), {}); });
}

TEST(ArmCvtColor, MatchesOpenCV) {
    struct Mode {
        uint32_t mode;
        size_t ch;
        int code;
    };
    // Bit for bit against the Q14 rule; OpenCV states the same weights but
    // its vector path rounds a few pixels up by one (seen for (51, 245, 74):
    // the rule gives 167, OpenCV 168), so it is held to 1.
    for (Mode m : {Mode{0, 3, cv::COLOR_RGB2GRAY}, Mode{6, 4, cv::COLOR_RGBA2GRAY},
                   Mode{8, 3, cv::COLOR_BGR2GRAY}}) {
        for (size_t w : {1, 15, 16, 17, 33}) {
            const size_t n = 2, h = 3;
            Tensor src({n, h, w, m.ch}, u8()), dst({n, h, w, 1}, u8());
            fill_u8(src, uint32_t(w));
            ASSERT_EQ(cvt(m.mode, src, dst), "");
            for (size_t i = 0; i < n; ++i) {
                cv::Mat s(int(h), int(w), CV_8UC(int(m.ch)), src.bytes.data() + i * h * w * m.ch),
                        d;
                cv::cvtColor(s, d, m.code);
                for (size_t k = 0; k < h * w; ++k) {
                    const uint8_t* p = s.data + k * m.ch;
                    int r = m.mode == 8 ? p[2] : p[0], b = m.mode == 8 ? p[0] : p[2];
                    int want = (4899 * r + 9617 * p[1] + 1868 * b + 8192) >> 14;
                    int got = dst.bytes[i * h * w + k];
                    ASSERT_EQ(got, want) << "mode " << m.mode << " width " << w << " at " << k;
                    ASSERT_LE(std::abs(got - int(d.data[k])), 1) << "mode " << m.mode;
                }
            }
        }
    }
}

// The three-channel gray rule over every colour: 256 rows of 65536 pixels,
// row r holding the first channel r with every second and third one.
TEST(ArmCvtColor, ThreeChannelGrayOfEveryColour) {
    Tensor src({1, 256, 65536, 3}, u8()), dst({1, 256, 65536, 1}, u8());
    for (size_t r = 0; r < 256; ++r)
        for (size_t i = 0; i < 65536; ++i) {
            uint8_t* p = src.bytes.data() + (r * 65536 + i) * 3;
            p[0] = uint8_t(r), p[1] = uint8_t(i >> 8), p[2] = uint8_t(i);
        }
    for (uint32_t mode : {0u, 8u}) {
        ASSERT_EQ(cvt(mode, src, dst), "");
        for (size_t k = 0; k < 256 * 65536; ++k) {
            const uint8_t* p = src.bytes.data() + k * 3;
            const int r = mode == 8 ? p[2] : p[0], b = mode == 8 ? p[0] : p[2];
            const int want = (4899 * r + 9617 * p[1] + 1868 * b + 8192) >> 14;
            ASSERT_EQ(int(dst.bytes[k]), want) << "mode " << mode << " colour " << int(p[0])
                                               << "," << int(p[1]) << "," << int(p[2]);
        }
    }
}

TEST(ArmCvtColor, PublishedPixelsAndCopies) {
    Tensor src({1, 1, 2, 3}, u8()), dst({1, 1, 2, 1}, u8());
    const uint8_t px[6] = {255, 255, 255, 255, 0, 0};
    std::memcpy(src.bytes.data(), px, 6);
    ASSERT_EQ(cvt(0, src, dst), "");
    EXPECT_EQ(dst.bytes[0], 255);
    EXPECT_EQ(dst.bytes[1], 76);
    // YUV to gray: the leading rows of the Y plane
    for (uint32_t mode : {10u, 13u, 16u, 19u}) {
        Tensor y({1, 12, 40, 1}, u8()), g({1, 8, 40, 1}, u8());
        fill_u8(y, mode);
        ASSERT_EQ(cvt(mode, y, g), "");
        EXPECT_EQ(std::memcmp(y.bytes.data(), g.bytes.data(), 8 * 40), 0) << mode;
    }
}

// Every width up to a few vector steps and the extreme pixels (all 255 is
// the largest 16-bit partial sum), against the Q14 rule, output sentinel-
// filled.
TEST(ArmCvtColor, LumaGridMatchesRule) {
    struct Mode {
        uint32_t mode;
        size_t ch;
    };
    for (Mode m : {Mode{0, 3}, Mode{6, 4}, Mode{8, 3}}) {
        for (size_t w = 1; w <= 50; ++w) {
            for (int fill : {-1, 0, 255}) {
                const size_t n = 2, h = 2;
                Tensor src({n, h, w, m.ch}, u8()), dst({n, h, w, 1}, u8());
                if (fill < 0) fill_u8(src, uint32_t(w * 7 + m.mode));
                else std::fill(src.bytes.begin(), src.bytes.end(), uint8_t(fill));
                ASSERT_EQ(cvt(m.mode, src, dst), "");
                for (size_t k = 0; k < n * h * w; ++k) {
                    const uint8_t* p = src.bytes.data() + k * m.ch;
                    int r = m.mode == 8 ? p[2] : p[0], b = m.mode == 8 ? p[0] : p[2];
                    int want = (4899 * r + 9617 * p[1] + 1868 * b + 8192) >> 14;
                    ASSERT_EQ(int(dst.bytes[k]), want)
                            << "mode " << m.mode << " width " << w << " fill " << fill
                            << " at " << k;
                }
            }
        }
    }
}

// Every pair of outer channels for a few middle values: the vector path
// works on the differences to the middle channel, whose extremes (0 against
// 255) bound its 16-bit sums.
TEST(ArmCvtColor, LumaAllOuterPairsMatchRule) {
    struct Mode {
        uint32_t mode;
        size_t ch;
    };
    const uint8_t mids[] = {0, 1, 127, 128, 254, 255};
    const size_t n = std::size(mids), h = 256, w = 256;
    for (Mode m : {Mode{0, 3}, Mode{6, 4}, Mode{8, 3}}) {
        Tensor src({n, h, w, m.ch}, u8()), dst({n, h, w, 1}, u8());
        fill_u8(src, m.mode);
        for (size_t k = 0; k < n * h * w; ++k) {
            uint8_t* p = src.bytes.data() + k * m.ch;
            p[0] = uint8_t(k / w % h);
            p[1] = mids[k / (h * w)];
            p[2] = uint8_t(k % w);
        }
        ASSERT_EQ(cvt(m.mode, src, dst), "");
        for (size_t k = 0; k < n * h * w; ++k) {
            const uint8_t* p = src.bytes.data() + k * m.ch;
            int r = m.mode == 8 ? p[2] : p[0], b = m.mode == 8 ? p[0] : p[2];
            int want = (4899 * r + 9617 * p[1] + 1868 * b + 8192) >> 14;
            ASSERT_EQ(int(dst.bytes[k]), want) << "mode " << m.mode << " pixel " << int(p[0])
                                               << " " << int(p[1]) << " " << int(p[2]);
        }
    }
}

TEST(ArmCvtColor, Errors) {
    Tensor s8({1, 2, 2, 3}, u8()), d8({1, 2, 2, 1}, u8());
    Tensor sf({1, 2, 2, 3}, f32()), df({1, 2, 2, 1}, f32());
    Tensor si({1, 2, 2, 3}, dtype_of(DTypeEnum::Int32)), di({1, 2, 2, 1},
                                                              dtype_of(DTypeEnum::Int32));
    Tensor rgb({1, 2, 2, 3}, u8());
    EXPECT_NE(cvt(0, sf, df).find("not supported in this build"), std::string::npos);
    EXPECT_NE(cvt(0, si, di).find("Unsupported datatype of CvtColor optr."), std::string::npos);
    // modes whose meaning no rule gives name themselves
    for (uint32_t mode : {1u, 2u, 9u})
        EXPECT_NE(cvt(mode, s8, rgb).find(dnn::ssprintf("CvtColor mode %u is not supported", mode)),
                  std::string::npos);
    Tensor yuv({1, 6, 4, 1}, u8()), yuv_bgr({1, 4, 4, 3}, u8());
    for (uint32_t mode : {22u, 23u, 24u, 26u})
        EXPECT_NE(cvt(mode, yuv, yuv_bgr).find(dnn::ssprintf("CvtColor mode %u is not supported", mode)),
                  std::string::npos);
    EXPECT_TRUE(untouched(rgb) && untouched(yuv_bgr));
    EXPECT_NE(cvt(40, s8, d8).find("Can not find property cvt_color operator."),
              std::string::npos);
    EXPECT_TRUE(untouched(d8));
    EXPECT_TRUE(untouched(df));
}

// Modes into three channels against OpenCV, bit for bit: widths 1-67 (even
// ones for the 4:2:0 modes), batches of two, packed and padded destination
// rows; the luma and Y-plane modes take the padded rows too.
TEST(ArmCvtColor, ThreeChannelModesMatchOpenCV) {
    struct Mode {
        uint32_t mode;
        size_t ch;
        int code;  // -1: luma, checked against the rule
        bool yuv;
    };
    const Mode modes[] = {{3, 1, cv::COLOR_GRAY2BGR, false},
                          {4, 4, cv::COLOR_BGRA2BGR, false},
                          {5, 4, cv::COLOR_RGBA2BGR, false},
                          {7, 3, cv::COLOR_RGB2BGR, false},
                          {25, 1, cv::COLOR_YUV2BGR_NV21, true},
                          {27, 1, cv::COLOR_YUV2BGR_NV12, true},
                          {0, 3, -1, false},
                          {6, 4, -1, false},
                          {8, 3, -1, false},
                          {10, 1, -2, true},
                          {16, 1, -2, true}};
    for (const Mode& m : modes) {
        for (size_t w = 1; w <= 67; ++w) {
            if (m.yuv && w % 2) continue;
            const size_t n = 2, h = m.yuv ? 4 + (w % 3) * 2 : 1 + w % 4;
            const size_t sh = m.yuv ? h / 2 * 3 : h, dch = m.code == -1 || m.code == -2 ? 1 : 3;
            if (m.mode == 16 && sh % 6) continue;
            for (size_t pad : {0, 7}) {
                Tensor src({n, sh, w, m.ch}, u8());
                ptrdiff_t row = ptrdiff_t(w * dch + pad);
                Tensor dst = pad ? Tensor({n, h, w, dch}, {row * ptrdiff_t(h) + 1, row,
                                                          ptrdiff_t(dch), 1},
                                          u8())
                                 : Tensor({n, h, w, dch}, u8());
                fill_u8(src, uint32_t(w * 13 + m.mode + pad));
                ASSERT_EQ(cvt(m.mode, src, dst), "") << m.mode << " width " << w;
                for (size_t i = 0; i < n; ++i) {
                    uint8_t* sp = src.bytes.data() + i * sh * w * m.ch;
                    const uint8_t* dp = dst.bytes.data() + i * size_t(dst.layout.stride[0]);
                    cv::Mat want;
                    if (m.code >= 0) {
                        cv::cvtColor(cv::Mat(int(sh), int(w), CV_8UC(int(m.ch)), sp), want,
                                     m.code);
                    } else if (m.code == -2) {
                        want = cv::Mat(int(h), int(w), CV_8UC1, sp).clone();
                    } else {
                        want = cv::Mat(int(h), int(w), CV_8UC1);
                        for (size_t k = 0; k < h * w; ++k) {
                            const uint8_t* p = sp + k * m.ch;
                            int r = m.mode == 8 ? p[2] : p[0], b = m.mode == 8 ? p[0] : p[2];
                            want.data[k] = uint8_t((4899 * r + 9617 * p[1] + 1868 * b + 8192) >> 14);
                        }
                    }
                    for (size_t y = 0; y < h; ++y)
                        for (size_t k = 0; k < w * dch; ++k)
                            ASSERT_EQ(int(dp[y * size_t(row) + k]), int(want.ptr(int(y))[k]))
                                    << "mode " << m.mode << " width " << w << " pad " << pad
                                    << " image " << i << " at " << y << "," << k;
                    // the padding between rows is not written
                    for (size_t y = 0; pad && y + 1 < h; ++y)
                        for (size_t k = w * dch; k < size_t(row); ++k)
                            ASSERT_EQ(dp[y * size_t(row) + k], kSentinel) << m.mode;
                }
            }
        }
    }
}

// Every chroma pair, in both orders, each under four random luma values:
// the vector steps split the sums into 16-bit parts, and their carries
// are the cases a random image rarely reaches.
TEST(ArmCvtColor, YuvEveryChromaPairMatchesOpenCV) {
    const size_t h = 512, w = 512;
    Tensor src({1, h / 2 * 3, w, 1}, u8()), dst({1, h, w, 3}, u8());
    fill_u8(src, 66);
    for (size_t r = 0; r < h / 2; ++r)
        for (size_t c = 0; c < w / 2; ++c) {
            src.bytes[(h + r) * w + 2 * c] = uint8_t(c);
            src.bytes[(h + r) * w + 2 * c + 1] = uint8_t(r);
        }
    for (auto m : {std::make_pair(25u, int(cv::COLOR_YUV2BGR_NV21)),
                   std::make_pair(27u, int(cv::COLOR_YUV2BGR_NV12))}) {
        ASSERT_EQ(cvt(m.first, src, dst), "");
        cv::Mat want;
        cv::cvtColor(cv::Mat(int(h / 2 * 3), int(w), CV_8UC1, src.bytes.data()), want, m.second);
        ASSERT_EQ(std::memcmp(dst.bytes.data(), want.data, h * w * 3), 0) << m.first;
    }
}

// Odd widths and row counts that the 4:2:0 layouts forbid fail before
// anything is written; a destination whose rows overlap is refused.
TEST(ArmCvtColor, YuvGeometryAndDestinationRows) {
    for (uint32_t mode : {25u, 27u}) {
        Tensor odd_w({1, 6, 5, 1}, u8()), d1({1, 4, 5, 3}, u8());
        EXPECT_NE(cvt(mode, odd_w, d1).find("iw % 2 == 0"), std::string::npos) << mode;
        Tensor odd_h({1, 5, 4, 1}, u8()), d2({1, 3, 4, 3}, u8());
        EXPECT_NE(cvt(mode, odd_h, d2).find("ih % 3 == 0"), std::string::npos) << mode;
        EXPECT_TRUE(untouched(d1) && untouched(d2));
    }
    Tensor src({1, 4, 4, 3}, u8()), dst({1, 4, 4, 3}, {48, 6, 3, 1}, u8());
    EXPECT_NE(cvt(7, src, dst).find("dst is"), std::string::npos);
    EXPECT_TRUE(untouched(dst));
}

// ---- resize ----

// The Q11 rule of the NEON resize written as a plain loop.
std::vector<uint8_t> resize_model(const uint8_t* s, size_t ih, size_t iw, size_t c, size_t oh,
                                  size_t ow) {
    auto table = [](size_t in, size_t out) {
        std::vector<std::pair<int, int>> t(out);
        float sc = 1.f / (float(out) / float(in));
        for (size_t r = 0; r < out; ++r) {
            float f = std::fma(sc, float(r) + 0.5f, -0.5f);
            int i0 = int(std::floor(f));
            float w = 0;
            if (i0 < 0) {
                i0 = 0;
            } else if (size_t(i0) + 1 < in) {
                w = f - float(i0);
            } else {
                i0 = int(in) - 2, w = 1;
            }
            t[r] = {i0, int(w * 2048)};
        }
        return t;
    };
    auto rows = table(ih, oh), cols = table(iw, ow);
    std::vector<uint8_t> d(oh * ow * c);
    for (size_t y = 0; y < oh; ++y)
        for (size_t x = 0; x < ow; ++x)
            for (size_t k = 0; k < c; ++k) {
                auto h = [&](size_t r) {
                    const uint8_t* p = s + (r * iw + size_t(cols[x].first)) * c + k;
                    return cols[x].second * p[c] + (2048 - cols[x].second) * p[0];
                };
                uint32_t b = uint32_t(rows[y].second);
                uint32_t v = b * uint32_t(h(size_t(rows[y].first) + 1)) +
                             (2048 - b) * uint32_t(h(size_t(rows[y].first)));
                d[(y * ow + x) * c + k] = uint8_t(v >> 22);
            }
    return d;
}

std::string resize(Tensor& src, Tensor& dst, IMode m = IMode::LINEAR) {
    ResizeImpl opr(handle());
    opr.param().format = dnn::param::Resize::Format::NHWC;
    opr.param().imode = static_cast<dnn::param::Resize::InterpolationMode>(m);
    return error_of([&] { opr.exec(src.ref(), dst.ref(), {}); });
}

// OpenCV rounds (b0 h0 + b1 h1 + 2^21) >> 22 where this rule truncates, and
// takes its coordinates in double: results differ by at most 1.
TEST(ArmResize, Uint8MatchesModelAndOpenCV) {
    struct Shape {
        size_t ih, iw, oh, ow;
    };
    for (size_t c : {1, 3}) {
        for (Shape s : {Shape{2, 2, 4, 4}, Shape{9, 31, 3, 17}, Shape{7, 40, 21, 33},
                        Shape{16, 16, 16, 16}, Shape{5, 3, 2, 2}}) {
            const size_t n = 2;
            Tensor src({n, s.ih, s.iw, c}, u8()), dst({n, s.oh, s.ow, c}, u8());
            fill_u8(src, uint32_t(s.iw * c));
            ASSERT_EQ(resize(src, dst), "");
            for (size_t i = 0; i < n; ++i) {
                const uint8_t* sp = src.bytes.data() + i * s.ih * s.iw * c;
                const uint8_t* dp = dst.bytes.data() + i * s.oh * s.ow * c;
                std::vector<uint8_t> want = resize_model(sp, s.ih, s.iw, c, s.oh, s.ow);
                ASSERT_EQ(std::memcmp(want.data(), dp, want.size()), 0)
                        << s.ih << "x" << s.iw << "->" << s.oh << "x" << s.ow << " c" << c;
                cv::Mat sm(int(s.ih), int(s.iw), CV_8UC(int(c)), const_cast<uint8_t*>(sp)), dm;
                cv::resize(sm, dm, cv::Size(int(s.ow), int(s.oh)), 0, 0, cv::INTER_LINEAR);
                for (size_t k = 0; k < want.size(); ++k)
                    ASSERT_LE(std::abs(int(dm.data[k]) - int(dp[k])), 1) << k;
            }
        }
    }
}

// A grid of shapes around the vector steps (4 columns, 16 values, the
// 8-byte loads near the row end), 3x reductions as in the benchmark, and
// images of extreme contrast, against the Q11 rule.
TEST(ArmResize, Uint8GridMatchesModel) {
    struct Shape {
        size_t ih, iw, oh, ow;
    };
    std::vector<Shape> shapes;
    for (size_t ow = 2; ow <= 21; ++ow) shapes.push_back({5, 9, 3, ow});  // upscale and tails
    for (size_t iw : {2, 3, 4, 5}) shapes.push_back({3, iw, 4, 13});       // tiny source rows
    shapes.push_back({12, 48, 4, 16});   // 3x down
    shapes.push_back({33, 99, 11, 33});  // 3x down with a tail
    shapes.push_back({8, 37, 19, 45});
    shapes.push_back({2, 64, 2, 17});
    for (size_t c : {1, 3}) {
        for (const Shape& s : shapes) {
            for (int pattern = 0; pattern < 3; ++pattern) {
                const size_t n = 2;
                Tensor src({n, s.ih, s.iw, c}, u8()), dst({n, s.oh, s.ow, c}, u8());
                if (pattern == 0) {
                    fill_u8(src, uint32_t(s.iw * 31 + s.ow + c));
                } else {
                    // all 255, and a 0 / 255 checkerboard (largest differences)
                    for (size_t k = 0; k < src.bytes.size(); ++k)
                        src.bytes[k] = pattern == 1 ? 255 : (((k / c) + (k / c / s.iw)) % 2) * 255;
                }
                ASSERT_EQ(resize(src, dst), "");
                for (size_t i = 0; i < n; ++i) {
                    const uint8_t* sp = src.bytes.data() + i * s.ih * s.iw * c;
                    const uint8_t* dp = dst.bytes.data() + i * s.oh * s.ow * c;
                    std::vector<uint8_t> want = resize_model(sp, s.ih, s.iw, c, s.oh, s.ow);
                    for (size_t k = 0; k < want.size(); ++k)
                        ASSERT_EQ(int(dp[k]), int(want[k]))
                                << s.ih << "x" << s.iw << "->" << s.oh << "x" << s.ow << " c" << c
                                << " pattern " << pattern << " image " << i << " at " << k;
                }
            }
        }
    }
}

TEST(ArmResize, RoutingAndErrors) {
    // a 1-row source fails in the NEON path
    Tensor s1({1, 1, 4, 1}, u8()), d1({1, 3, 3, 1}, u8());
    EXPECT_NE(resize(s1, d1).find("src.rows() >= 2"), std::string::npos);
    // Float32 NHWC goes to the portable bilinear kernel
    Tensor sf({1, 4, 5, 3}, f32()), df({1, 7, 3, 3}, f32()), dref({1, 7, 3, 3}, f32());
    fill_random(sf, 2);
    ASSERT_EQ(resize(sf, df), "");
    dnn::fallback::ResizeImpl portable(handle());
    portable.param().format = dnn::param::Resize::Format::NHWC;
    portable.exec(sf.ref(), dref.ref(), {});
    EXPECT_EQ(df.bytes, dref.bytes);
    // the other modes are the portable kernels'
    Tensor s8({1, 5, 7, 3}, u8()), d8({1, 3, 2, 3}, u8()), d8ref({1, 3, 2, 3}, u8());
    fill_u8(s8, 3);
    for (IMode m : {IMode::NEAREST, IMode::AREA, IMode::CUBIC}) {
        ASSERT_EQ(resize(s8, d8, m), "");
        dnn::fallback::ResizeImpl portable(handle());
        portable.param().format = dnn::param::Resize::Format::NHWC;
        portable.param().imode = static_cast<dnn::param::Resize::InterpolationMode>(m);
        portable.exec(s8.ref(), d8ref.ref(), {});
        EXPECT_EQ(d8.bytes, d8ref.bytes) << int(m);
    }
    Tensor d0({1, 2, 2, 3}, u8());
    EXPECT_NE(resize(s8, d0, IMode::LANCZOS4).find("not supported in this build"),
              std::string::npos);
    EXPECT_NE(resize(s8, d0, static_cast<IMode>(7)).find("unsupported interpolation mode"),
              std::string::npos);
    EXPECT_TRUE(untouched(d0));
    // other 8-bit and 16-bit images of 1 or 3 channels have no path here
    Tensor si({1, 4, 4, 3}, dtype_of(DTypeEnum::Int8)), di({1, 2, 2, 3}, dtype_of(DTypeEnum::Int8));
    EXPECT_NE(resize(si, di).find("Unsupported datatype of resize optr."), std::string::npos);
    EXPECT_TRUE(untouched(di));
}

// Images of a batch that are not packed one after another: a padded batch
// stride and a batch broadcast with stride 0 (one stored image). Each image
// is read where its batch stride puts it.
TEST(ArmResize, Uint8BatchStride) {
    const size_t n = 3, ih = 5, iw = 7, oh = 4, ow = 9;
    for (size_t c : {1, 3}) {
        const ptrdiff_t row = ptrdiff_t(iw * c), packed = ptrdiff_t(ih * iw * c);
        for (ptrdiff_t batch : {packed + 13, ptrdiff_t(0)}) {
            Tensor src({n, ih, iw, c}, {batch, row, ptrdiff_t(c), 1}, u8());
            Tensor dst({n, oh, ow, c}, u8());
            fill_u8(src, uint32_t(batch + c));
            ASSERT_EQ(resize(src, dst), "");
            for (size_t i = 0; i < n; ++i) {
                const uint8_t* sp = src.bytes.data() + i * size_t(batch);
                std::vector<uint8_t> want = resize_model(sp, ih, iw, c, oh, ow);
                ASSERT_EQ(std::memcmp(want.data(), dst.bytes.data() + i * want.size(),
                                      want.size()),
                          0)
                        << "batch stride " << batch << " c" << c << " image " << i;
            }
        }
    }
}

// ---- warp affine ----

std::string warp_affine(size_t threads, Tensor& src, Tensor& mat, Tensor& dst,
                        IMode im = IMode::LINEAR, BMode bm = BMode::REPLICATE) {
    CpuEnv env(threads);
    WarpAffineImpl opr(env.handle());
    opr.param().format = dnn::param::WarpAffine::Format::NHWC;
    opr.param().imode = im;
    opr.param().border_mode = bm;
    return error_of([&] { opr.exec(src.ref(), mat.ref(), dst.ref(), {}); });
}

TEST(ArmWarpAffine, Tiles) {
    WarpTile t = warp_affine_tile(100, 100);
    EXPECT_EQ(t.bw, 100u);
    EXPECT_EQ(t.bh, 40u);
    EXPECT_EQ((100 + t.bh - 1) / t.bh * ((100 + t.bw - 1) / t.bw), 3u);
    EXPECT_EQ(warp_affine_tile(0, 5).bw, 0u);
}

// The same fixed-point scheme as OpenCV's inverse-map warp (2^-10 map, five
// sub-pixel bits, Q15 weights, + 16384 >> 15): bit for bit.
TEST(ArmWarpAffine, MatchesOpenCV) {
    struct Shape {
        size_t ih, iw, oh, ow;
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    for (size_t threads : {1, 3}) {
        for (Shape s : {Shape{100, 100, 100, 100}, Shape{13, 17, 9, 23}, Shape{40, 7, 70, 150},
                        Shape{1, 1, 5, 5}, Shape{2, 30, 3, 7}}) {
            const size_t n = 2;
            Tensor src({n, s.ih, s.iw, 1}, u8()), dst({n, s.oh, s.ow, 1}, u8());
            Tensor mat({n, 2, 3}, f32());
            fill_u8(src, uint32_t(s.ih + s.ow));
            for (size_t i = 0; i < n; ++i) {
                // rotation-scale plus a shift that reaches beyond the edges
                float m[6] = {0.9f + d(rng), d(rng), -3.f + 10 * d(rng),
                              d(rng),        1.1f + d(rng), -2.f + 10 * d(rng)};
                std::memcpy(&mat.at<float>(i * 6), m, sizeof(m));
            }
            ASSERT_EQ(warp_affine(threads, src, mat, dst), "");
            for (size_t i = 0; i < n; ++i) {
                cv::Mat sm(int(s.ih), int(s.iw), CV_8UC1, src.bytes.data() + i * s.ih * s.iw), dm;
                cv::Matx23f m(&mat.at<float>(i * 6));
                cv::warpAffine(sm, dm, m, cv::Size(int(s.ow), int(s.oh)),
                               cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
                const uint8_t* got = dst.bytes.data() + i * s.oh * s.ow;
                for (size_t k = 0; k < s.oh * s.ow; ++k)
                    ASSERT_EQ(int(got[k]), int(dm.data[k]))
                            << s.ih << "x" << s.iw << "->" << s.oh << "x" << s.ow << " image " << i
                            << " at " << k / s.ow << "," << k % s.ow;
            }
        }
    }
}

// Bilinear REPLICATE sampling of the remap worker at (sx, sy) with the
// Q15 weights of alpha, written plainly.
uint8_t remap_model(const uint8_t* src, int ih, int iw, int sx, int sy, int alpha) {
    const int16_t* tab = static_cast<const int16_t*>(dnn::fallback::get_interpolation_table(
                                 dnn::param::Remap::InterpolationMode::LINEAR, true)) +
                         (alpha & 0x3FF) * 4;
    auto at = [&](int y, int x) {
        return int(src[std::clamp(y, 0, ih - 1) * iw + std::clamp(x, 0, iw - 1)]);
    };
    int v = (tab[0] * at(sy, sx) + tab[1] * at(sy, sx + 1) + tab[2] * at(sy + 1, sx) +
             tab[3] * at(sy + 1, sx + 1) + 16384) >> 15;
    return uint8_t(std::clamp(v, 0, 255));
}

int16_t sat16(int64_t v) { return int16_t(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX)); }

// The affine map in 2^-10 units, then the remap worker's sampling.
std::vector<uint8_t> warp_affine_model(const uint8_t* src, int ih, int iw, const float* M, int oh,
                                       int ow) {
    std::vector<uint8_t> d(size_t(oh) * ow);
    for (int y = 0; y < oh; ++y) {
        int64_t X0 = int64_t(std::nearbyint(std::fma(double(M[1]), y, double(M[2])) * 1024));
        int64_t Y0 = int64_t(std::nearbyint(std::fma(double(M[4]), y, double(M[5])) * 1024));
        for (int x = 0; x < ow; ++x) {
            int64_t X = X0 + int64_t(std::nearbyint(double(M[0]) * x * 1024)) + 16;
            int64_t Y = Y0 + int64_t(std::nearbyint(double(M[3]) * x * 1024)) + 16;
            int a = int(((Y >> 5) & 31) << 5 | ((X >> 5) & 31));
            d[size_t(y) * ow + x] = remap_model(src, ih, iw, sat16(X >> 10), sat16(Y >> 10), a);
        }
    }
    return d;
}

// Widths and heights around the 8-column map steps, the 16-pixel weighting
// steps and the tile edges, and translations large enough for the 64-bit
// map path, on one and three threads. Against the plain rule, not OpenCV:
// beyond 2^21 pixels OpenCV saturates the row and column terms to 32 bits
// and adds them in 32 bits, which wraps; the rule adds them in 64 bits and
// saturates only the int16 map.
TEST(ArmWarpAffine, GridMatchesModel) {
    struct Shape {
        int ih, iw, oh, ow;
    };
    std::vector<Shape> shapes;
    for (int ow = 1; ow <= 40; ow += 3) shapes.push_back({11, 19, 7, ow});
    shapes.push_back({50, 60, 33, 129});  // two tile columns
    shapes.push_back({3, 300, 2, 300});
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> d(-0.3f, 0.3f);
    for (size_t threads : {1, 3}) {
        for (const Shape& s : shapes) {
            for (float shift : {0.f, 3e6f, -7e7f}) {
                const size_t n = 2;
                Tensor src({n, size_t(s.ih), size_t(s.iw), 1}, u8());
                Tensor dst({n, size_t(s.oh), size_t(s.ow), 1}, u8()), mat({n, 2, 3}, f32());
                fill_u8(src, uint32_t(s.ow * 3 + s.ih));
                for (size_t i = 0; i < n; ++i) {
                    float m[6] = {0.9f + d(rng), d(rng), -2.f + 10 * d(rng) + shift,
                                  d(rng),        1.1f + d(rng), -2.f + 10 * d(rng)};
                    std::memcpy(&mat.at<float>(i * 6), m, sizeof(m));
                }
                ASSERT_EQ(warp_affine(threads, src, mat, dst), "");
                for (size_t i = 0; i < n; ++i) {
                    std::vector<uint8_t> want = warp_affine_model(
                            src.bytes.data() + i * s.ih * s.iw, s.ih, s.iw, &mat.at<float>(i * 6),
                            s.oh, s.ow);
                    const uint8_t* got = dst.bytes.data() + i * s.oh * s.ow;
                    for (size_t k = 0; k < want.size(); ++k)
                        ASSERT_EQ(int(got[k]), int(want[k]))
                                << s.ih << "x" << s.iw << "->" << s.oh << "x" << s.ow << " shift "
                                << shift << " image " << i << " at " << k / s.ow << ","
                                << k % s.ow;
                }
            }
        }
    }
}

int cv_border_of(BMode bm);

// Three channels, where rows of the tile inside the source skip the int16
// map: every border mode against OpenCV, bit for bit, into sentinel-filled
// padded destinations (TRANSPARENT keeps the sentinels), from packed and
// padded sources. Rows of 1 to 17 pixels and around the 256-pixel runs and
// the tile columns; scales, rotations and shifts that put rows wholly
// inside, across every edge and onto the last inside cell (whose 8-byte
// reads would pass the end of a packed source: host-asan sees them); columns
// that stand still or run backwards; sources of 2^15 columns and of more
// rows, on either side of the direct form's reach (against the portable
// warp: OpenCV takes no such source).
TEST(ArmWarpAffine, ThreeChannelsMatchOpenCV) {
    struct Extent {
        size_t h, w, pad;
    };
    const Extent sources[] = {{2, 2, 0},     {3, 9, 0},     {17, 13, 5},   {40, 41, 0},
                              {12, 330, 3},  {2, 32768, 0}, {32769, 2, 0}};
    const size_t widths[] = {1, 7, 8, 9, 16, 17, 37, 129, 255, 256, 257, 300};
    const BMode borders[] = {BMode::REPLICATE, BMode::REFLECT,  BMode::REFLECT_101,
                             BMode::WRAP,      BMode::CONSTANT, BMode::TRANSPARENT};
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> u(0.f, 1.f);
    CpuEnv env;
    for (const Extent& e : sources) {
        const ptrdiff_t srow = ptrdiff_t(e.w * 3 + e.pad);
        Tensor src({1, e.h, e.w, 3}, {srow * ptrdiff_t(e.h), srow, 3, 1}, u8());
        fill_u8(src, uint32_t(e.h * 7 + e.w));
        const float fw = float(e.w), fh = float(e.h);
        for (size_t ow : widths) {
            // 129 columns of 33 rows make two tile columns
            const size_t oh = ow == 129 ? 33 : ow > 100 ? 3 : 12;
            // destination to source
            std::vector<std::array<float, 6>> mats = {
                    {1, 0, 0, 0, 1, 0},
                    // the row's last pixel on the last inside cell
                    {1, 0, fw - 0.5f - float(ow), 0, 1, fh - 0.75f - float(oh)},
                    {0.5f, 0, fw - 0.9f - 0.5f * float(ow), 0, 0, fh - 1.9f},
                    {0, 0, fw * 0.5f, 0, 0.1f, 0.3f},                // one column
                    {-0.7f, 0.1f, fw - 0.2f, 0.05f, 0.9f, -0.4f},  // backwards
                    {1.3f, -0.35f, 2.f, 0.35f, 1.3f, -4.f}};
            for (int k = 0; k < 4; ++k) {
                const float a = 6.2832f * u(rng), z = 0.3f + 2.f * u(rng);
                const float c = z * std::cos(a), sn = z * std::sin(a);
                mats.push_back({c, -sn, fw * (1.6f * u(rng) - 0.3f), sn, c,
                                fh * (1.6f * u(rng) - 0.3f)});
            }
            for (const auto& m : mats) {
                Tensor mat({1, 2, 3}, f32());
                std::memcpy(mat.bytes.data(), m.data(), sizeof(float) * 6);
                for (BMode bm : borders) {
                    const ptrdiff_t drow = ptrdiff_t(ow * 3 + 5);
                    Tensor dst({1, oh, ow, 3}, {drow * ptrdiff_t(oh), drow, 3, 1}, u8());
                    std::vector<uint8_t> want = dst.bytes;
                    WarpAffineImpl opr(env.handle());
                    opr.param().format = dnn::param::WarpAffine::Format::NHWC;
                    opr.param().border_mode = bm;
                    opr.param().border_value = 201;
                    ASSERT_EQ(error_of([&] { opr.exec(src.ref(), mat.ref(), dst.ref(), {}); }),
                              "");
                    if (e.h >= INT16_MAX || e.w >= INT16_MAX) {
                        // beyond OpenCV's extents: the portable warp
                        dnn::fallback::WarpAffineImpl portable(env.handle());
                        portable.param() = opr.param();
                        Tensor out = dst;
                        out.bytes = want;
                        portable.exec(src.ref(), mat.ref(), out.ref(), {});
                        want = out.bytes;
                    } else {
                        cv::Mat sm(int(e.h), int(e.w), CV_8UC3, src.bytes.data(), size_t(srow));
                        cv::Mat dm(int(oh), int(ow), CV_8UC3, want.data(), size_t(drow));
                        cv::warpAffine(sm, dm, cv::Matx23f(m.data()), dm.size(),
                                       cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv_border_of(bm),
                                       cv::Scalar::all(201));
                    }
                    if (dst.bytes == want) continue;
                    for (size_t b = 0; b < want.size(); ++b)
                        ASSERT_EQ(int(dst.bytes[b]), int(want[b]))
                                << e.h << "x" << e.w << " pad " << e.pad << " -> " << oh << "x"
                                << ow << " border " << int(bm) << " matrix " << m[0] << ","
                                << m[1] << "," << m[2] << "," << m[3] << "," << m[4] << ","
                                << m[5] << " row " << b / size_t(drow) << " byte "
                                << b % size_t(drow);
                }
            }
        }
    }
}

TEST(ArmWarpAffine, SaturatedMapReplicates) {
    // a shift of -1e6 columns saturates the int16 map, then clamps to column 0
    Tensor src({1, 4, 4, 1}, u8()), dst({1, 4, 4, 1}, u8()), mat({1, 2, 3}, f32());
    fill_u8(src, 1);
    float m[6] = {1, 0, -1e6f, 0, 1, 0};
    std::memcpy(mat.bytes.data(), m, sizeof(m));
    ASSERT_EQ(warp_affine(1, src, mat, dst), "");
    for (size_t y = 0; y < 4; ++y)
        for (size_t x = 0; x < 4; ++x) EXPECT_EQ(dst.bytes[y * 4 + x], src.bytes[y * 4]) << y;
    // non-finite matrices read nothing outside the source
    float bad[6] = {NAN, 0, INFINITY, 0, 1, -INFINITY};
    std::memcpy(mat.bytes.data(), bad, sizeof(bad));
    EXPECT_EQ(warp_affine(1, src, mat, dst), "");
}

// Non-finite and huge matrices on every channel count and border: the map
// saturates, and nothing outside the source is read (host-asan).
TEST(ArmWarpAffine, NonFiniteMatricesEveryBorder) {
    const float bad[][6] = {{NAN, 0, 0, 0, 1, 0},          {1, 0, INFINITY, 0, 1, -INFINITY},
                            {1e30f, 0, -1e30f, 0, 1e30f, 0}, {0, 1, 40000, 1, 0, -40000},
                            {1, 0, 32767.5f, 0, 1, 32767.5f}, {-1, 0, -32760.f, 0, 1, 0}};
    const BMode borders[] = {BMode::REPLICATE, BMode::REFLECT,  BMode::REFLECT_101,
                             BMode::WRAP,      BMode::CONSTANT, BMode::TRANSPARENT};
    for (size_t c = 1; c <= 4; ++c) {
        Tensor src({1, 5, 7, c}, u8()), mat({1, 2, 3}, f32());
        fill_u8(src, uint32_t(c));
        for (const auto& m : bad) {
            std::memcpy(mat.bytes.data(), m, sizeof(m));
            for (BMode bm : borders) {
                Tensor dst({1, 3, 17, c}, u8());
                EXPECT_EQ(warp_affine(1, src, mat, dst, IMode::LINEAR, bm), "") << c;
            }
        }
    }
}

// NEAREST over the same matrices, bytes and floats of one to four channels
// on every border: each destination pixel is a whole source pixel, the
// border value's or (TRANSPARENT) left as it was, and nothing outside the
// source is read (host-asan).
TEST(ArmWarpAffine, NonFiniteMatricesNearestTakeWholePixels) {
    const float bad[][6] = {{NAN, 0, 0, 0, 1, 0},          {1, 0, INFINITY, 0, 1, -INFINITY},
                            {1e30f, 0, -1e30f, 0, 1e30f, 0}, {0, 1, 40000, 1, 0, -40000},
                            {1, 0, 32767.5f, 0, 1, 32767.5f}, {-1, 0, -32760.f, 0, 1, 0},
                            {-1e30f, NAN, 3, 0, -INFINITY, 2}};
    const BMode borders[] = {BMode::REPLICATE, BMode::REFLECT,  BMode::REFLECT_101,
                             BMode::WRAP,      BMode::CONSTANT, BMode::TRANSPARENT};
    for (bool floats : {false, true}) {
        const size_t elem = floats ? sizeof(float) : 1;
        for (size_t c = 1; c <= 4; ++c) {
            Tensor src({1, 5, 7, c}, floats ? f32() : u8()), mat({1, 2, 3}, f32());
            if (floats) {
                for (size_t i = 0; i < src.elems(); ++i)
                    src.at<float>(i) = float((i * 37 + c) % 251) + 0.25f;
            } else {
                fill_u8(src, uint32_t(c) + 40);
            }
            const size_t px = c * elem;
            const std::vector<unsigned char> zero(px, 0), kept(px, elemwise_test::kSentinel);
            for (const auto& m : bad) {
                std::memcpy(mat.bytes.data(), m, sizeof(m));
                for (BMode bm : borders) {
                    Tensor dst({1, 3, 17, c}, floats ? f32() : u8());
                    ASSERT_EQ(warp_affine(1, src, mat, dst, IMode::NEAREST, bm), "") << c;
                    for (size_t k = 0; k < 3 * 17; ++k) {
                        const unsigned char* d = dst.bytes.data() + k * px;
                        bool whole = std::equal(d, d + px, bm == BMode::CONSTANT ? zero.data()
                                                           : kept.data()) &&
                                     (bm == BMode::CONSTANT || bm == BMode::TRANSPARENT);
                        for (size_t q = 0; q < 5 * 7 && !whole; ++q)
                            whole = std::equal(d, d + px, src.bytes.data() + q * px);
                        ASSERT_TRUE(whole) << "pixel " << k << ", " << c << " channels, border "
                                           << int(bm) << (floats ? ", floats" : ", bytes");
                    }
                }
            }
        }
    }
}

// Source views of 2^31 and more columns or rows: the int16 map reaches
// only their first 32768, which the worker must address without 32-bit
// wrap-around. One row (or column), so every pixel takes the border path.
TEST(ArmRemapTile, HugeSourceExtent) {
    const size_t huge = (size_t(1) << 31) + 5;
    std::vector<uint8_t> store(40000);
    for (size_t k = 0; k < store.size(); ++k) store[k] = uint8_t(k * 7 + k / 256);
    const int16_t sxs[] = {-7, 0, 1, 300, 32766, 32767, INT16_MIN};
    const int n = int(std::size(sxs));
    for (bool wide : {true, false}) {
        PlaneView<uint8_t> src(wide ? 1 : huge, wide ? huge : 1, 1, wide ? huge : 1,
                               store.data());
        std::vector<int16_t> xy(static_cast<size_t>(n) * 2);
        std::vector<uint16_t> alpha(static_cast<size_t>(n));
        for (int k = 0; k < n; ++k) {
            // the map runs along the long side, the other coordinate is 0
            xy[size_t(k) * 2 + (wide ? 0 : 1)] = sxs[k];
            alpha[size_t(k)] = uint16_t((k * 37) & 0x3FF);
        }
        std::vector<uint8_t> out(static_cast<size_t>(n), elemwise_test::kSentinel);
        cv_warp_remap_tile(src, PlaneView<uint8_t>(1, size_t(n), 1, size_t(n), out.data()),
                           PlaneView<int16_t>(1, size_t(n), 2, size_t(n) * 2, xy.data()),
                           PlaneView<uint16_t>(1, size_t(n), 1, size_t(n), alpha.data()),
                           nullptr);
        const int16_t* tab = static_cast<const int16_t*>(dnn::fallback::get_interpolation_table(
                dnn::param::Remap::InterpolationMode::LINEAR, true));
        for (int k = 0; k < n; ++k) {
            const int16_t* w = tab + alpha[size_t(k)] * 4;
            int p0 = std::max<int>(sxs[k], 0), p1 = std::max<int>(sxs[k] + 1, 0);
            // along the short side both neighbours are the one sample
            int s00 = store[size_t(p0)], s_far = store[size_t(p1)];
            int v = wide ? (w[0] + w[2]) * s00 + (w[1] + w[3]) * s_far
                         : (w[0] + w[1]) * s00 + (w[2] + w[3]) * s_far;
            EXPECT_EQ(int(out[size_t(k)]), std::clamp((v + 16384) >> 15, 0, 255))
                    << (wide ? "columns" : "rows") << " sx " << sxs[k];
        }
    }
}

int cv_border_of(BMode bm) {
    return bm == BMode::REPLICATE     ? cv::BORDER_REPLICATE
           : bm == BMode::REFLECT     ? cv::BORDER_REFLECT
           : bm == BMode::REFLECT_101 ? cv::BORDER_REFLECT_101
           : bm == BMode::WRAP        ? cv::BORDER_WRAP
           : bm == BMode::CONSTANT    ? cv::BORDER_CONSTANT
                                      : cv::BORDER_TRANSPARENT;
}

// One remap pixel written plainly with OpenCV's border rule: all four
// neighbours inside are read directly, else each through
// cv::borderInterpolate (CONSTANT: the border value; TRANSPARENT: the pixel
// is left as it was).
void remap_pixel_model(const PlaneView<uint8_t>& src, int sx, int sy, uint16_t alpha, BMode bm,
                       const uint8_t* border, uint8_t* d) {
    const int w = int(src.cols()), h = int(src.rows()), c = int(src.channels());
    const int16_t* tab = static_cast<const int16_t*>(dnn::fallback::get_interpolation_table(
                                 dnn::param::Remap::InterpolationMode::LINEAR, true)) +
                         (alpha & 0x3FF) * 4;
    const bool inside = unsigned(sx) < unsigned(std::max(w - 1, 0)) &&
                        unsigned(sy) < unsigned(std::max(h - 1, 0));
    if (!inside && bm == BMode::TRANSPARENT) return;
    const int cv_border = cv_border_of(bm);
    for (int k = 0; k < c; ++k) {
        int v = 16384;
        for (int t = 0; t < 4; ++t) {
            int x = sx + t % 2, y = sy + t / 2;
            if (!inside) {
                x = cv::borderInterpolate(x, w, cv_border);
                y = cv::borderInterpolate(y, h, cv_border);
            }
            v += tab[t] * (x < 0 || y < 0 ? border[k] : src.at(size_t(y), size_t(x), size_t(k)));
        }
        d[k] = uint8_t(std::clamp(v >> 15, 0, 255));
    }
}

// The remap worker on its own against the model: 1 to 4 channels, every
// border, rows of 1 to 17 pixels and longer, padded rows, maps that run
// across the source edges (also inside a row's last run of eight) or hold
// extreme values, table indices with their high bits set, and sources 32767
// to 32770 wide or tall around the 16-bit lane compare of the runs. Each
// source ends at its last byte, so host-asan sees any read past it; the
// destinations start as sentinels and their padding must stay so.
TEST(ArmRemapTile, RandomMapsMatchModel) {
    struct Extent {
        int h, w;
    };
    std::vector<Extent> sources = {{1, 1}, {2, 2}, {1, 30}, {30, 1}, {9, 13}, {40, 41}};
    for (int n : {32767, 32768, 32769, 32770}) {
        sources.push_back({2, n});
        sources.push_back({n, 3});
    }
    std::vector<int> widths;
    for (int w = 1; w <= 17; ++w) widths.push_back(w);
    for (int w : {23, 40, 129}) widths.push_back(w);
    const BMode borders[] = {BMode::REPLICATE, BMode::REFLECT,  BMode::REFLECT_101,
                             BMode::WRAP,      BMode::CONSTANT, BMode::TRANSPARENT};
    const uint8_t border[4] = {77, 1, 250, 9};
    std::mt19937 rng(87);
    const int rows = 5;
    const int16_t extremes[] = {INT16_MIN, INT16_MAX, -1, -2, 0};
    for (int c = 1; c <= 4; ++c) {
        for (const Extent& e : sources) {
            const size_t sstep = size_t(e.w) * c + (e.h > 3 ? 3 : 0);
            std::vector<uint8_t> store((size_t(e.h) - 1) * sstep + size_t(e.w) * c);
            for (auto& b : store) b = uint8_t(rng());
            const PlaneView<uint8_t> src(size_t(e.h), size_t(e.w), size_t(c), sstep, store.data());
            for (int ow : widths) {
                // row 0 inside, row 1 runs out past the far edge near its end,
                // row 2 ends on the last inside pixel, row 3 anything, row 4
                // is row 0 with one extreme pixel
                std::vector<int16_t> xy(size_t(rows) * ow * 2);
                std::vector<uint16_t> alpha(size_t(rows) * ow);
                for (auto& a : alpha) a = uint16_t(rng());
                const int odd = int(rng() % unsigned(ow));
                for (int y = 0; y < rows; ++y) {
                    const bool along_x = e.w >= e.h;
                    const int len = along_x ? e.w : e.h, other = along_x ? e.h : e.w;
                    const int end = y == 0 || y == 4 ? len - 2 - int(rng() % 3)
                                  : y == 1 ? len - 2 + int(rng() % 4)
                                           : len - 2;
                    for (int x = 0; x < ow; ++x) {
                        int p = end - (ow - 1 - x);
                        int q = int(rng() % unsigned(std::max(other - 1, 1)));
                        if (y == 0 || y == 4) p = std::max(p, 0);
                        if (y == 4 && x == odd) (rng() % 2 ? p : q) = extremes[rng() % 3];
                        if (y == 3) {
                            p = rng() % 3 ? int(rng() % unsigned(len + 6)) - 3
                                          : extremes[rng() % 5];
                            q = rng() % 4 ? int(rng() % unsigned(other + 4)) - 2
                                          : extremes[rng() % 5];
                        }
                        int16_t* m = &xy[(size_t(y) * ow + x) * 2];
                        m[along_x ? 0 : 1] = sat16(p);
                        m[along_x ? 1 : 0] = sat16(q);
                    }
                }
                for (BMode bm : borders) {
                    const size_t dstep = size_t(ow) * c + 5;
                    std::vector<uint8_t> got(rows * dstep, elemwise_test::kSentinel), want = got;
                    cv_warp_remap_tile(
                            src, PlaneView<uint8_t>(rows, size_t(ow), size_t(c), dstep, got.data()),
                            PlaneView<int16_t>(rows, size_t(ow), 2, size_t(ow) * 2, xy.data()),
                            PlaneView<uint16_t>(rows, size_t(ow), 1, size_t(ow), alpha.data()),
                            border, bm);
                    for (int y = 0; y < rows; ++y)
                        for (int x = 0; x < ow; ++x) {
                            const size_t i = size_t(y) * ow + x;
                            remap_pixel_model(src, xy[i * 2], xy[i * 2 + 1], alpha[i], bm, border,
                                              &want[y * dstep + size_t(x) * c]);
                        }
                    for (size_t k = 0; k < got.size(); ++k)
                        ASSERT_EQ(int(got[k]), int(want[k]))
                                << e.h << "x" << e.w << "x" << c << " -> " << rows << "x" << ow
                                << " border " << int(bm) << " row " << k / dstep << " byte "
                                << k % dstep;
                    // the model is OpenCV's remap where that takes the source
                    if (e.w >= INT16_MAX || e.h >= INT16_MAX) continue;
                    std::vector<uint16_t> low(alpha.size());
                    for (size_t k = 0; k < low.size(); ++k) low[k] = alpha[k] & 0x3FF;
                    std::vector<uint8_t> ocv(got.size(), elemwise_test::kSentinel);
                    cv::Mat cd(rows, ow, CV_8UC(c), ocv.data(), dstep);
                    cv::remap(cv::Mat(e.h, e.w, CV_8UC(c), store.data(), sstep), cd,
                              cv::Mat(rows, ow, CV_16SC2, xy.data()),
                              cv::Mat(rows, ow, CV_16UC1, low.data()), cv::INTER_LINEAR,
                              cv_border_of(bm), cv::Scalar(77, 1, 250, 9));
                    ASSERT_EQ(ocv, want) << e.h << "x" << e.w << "x" << c << " -> " << rows
                                         << "x" << ow << " border " << int(bm);
                }
            }
        }
    }
}

// Every table index on every pattern of 0 and 255 among the four
// neighbours (and on random ones), in runs of inside pixels: the vector
// weighing of each channel count gives the table rule's bytes.
TEST(ArmRemapTile, EveryIndexOnExtremeNeighbours) {
    std::mt19937 rng(3);
    for (int c = 1; c <= 4; ++c) {
        // rows 0-1: pattern q at columns 2q, 2q + 1 (channel k takes q + k);
        // row 2 random
        const int sw = 32;
        std::vector<uint8_t> store(size_t(3) * sw * c);
        const PlaneView<uint8_t> src(3, sw, size_t(c), size_t(sw) * c, store.data());
        for (int q = 0; q < 16; ++q)
            for (int k = 0; k < c; ++k)
                for (int t = 0; t < 4; ++t)
                    src.at(size_t(t / 2), size_t(2 * q + t % 2), size_t(k)) =
                            ((q + k) >> t & 1) ? 255 : 0;
        for (int x = 0; x < sw; ++x)
            for (int k = 0; k < c; ++k) src.at(2, size_t(x), size_t(k)) = uint8_t(rng());
        const int rows = 1024, cols = 32;
        std::vector<int16_t> xy(size_t(rows) * cols * 2);
        std::vector<uint16_t> alpha(size_t(rows) * cols);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < cols; ++x) {
                const size_t i = size_t(y) * cols + x;
                xy[i * 2] = int16_t(x % 16 * 2);
                xy[i * 2 + 1] = int16_t(x / 16);
                alpha[i] = uint16_t(y);
            }
        std::vector<uint8_t> got(size_t(rows) * cols * c, elemwise_test::kSentinel), want = got;
        cv_warp_remap_tile(src, PlaneView<uint8_t>(rows, cols, size_t(c), size_t(cols) * c, got.data()),
                           PlaneView<int16_t>(rows, cols, 2, size_t(cols) * 2, xy.data()),
                           PlaneView<uint16_t>(rows, cols, 1, cols, alpha.data()), nullptr);
        const uint8_t zero[4] = {};
        for (size_t i = 0; i < alpha.size(); ++i)
            remap_pixel_model(src, xy[i * 2], xy[i * 2 + 1], alpha[i], BMode::REPLICATE, zero,
                              &want[i * c]);
        for (size_t k = 0; k < got.size(); ++k)
            ASSERT_EQ(int(got[k]), int(want[k]))
                    << "channels " << c << " index " << k / c / cols << " pixel " << k / c % cols;
    }
}

TEST(ArmWarpAffine, Routing) {
    Tensor src({1, 6, 6, 1}, u8()), dst({1, 6, 6, 1}, u8()), mat({1, 2, 3}, f32());
    EXPECT_NE(warp_affine(1, src, mat, dst, IMode::LINEAR, BMode::ISOLATED)
                      .find("unsupport border mode for cv"),
              std::string::npos);
    EXPECT_NE(warp_affine(1, src, mat, dst, IMode::CUBIC).find("not supported in this build"),
              std::string::npos);
    Tensor empty({1, 0, 6, 1}, u8());
    EXPECT_NE(warp_affine(1, src, mat, empty).find("Impossible: internal error."),
              std::string::npos);
    // nothing to sample: an orderly error, not a read before the image
    Tensor no_src({1, 0, 6, 1}, u8());
    EXPECT_NE(warp_affine(1, no_src, mat, dst, IMode::LINEAR, BMode::CONSTANT)
                      .find("src has no elements"),
              std::string::npos);
    EXPECT_TRUE(untouched(dst));
    // NEAREST and Float32 are the portable warp's, bit for bit
    Tensor s3({2, 9, 13, 3}, u8()), sf({2, 9, 13, 2}, f32()), m2({2, 2, 3}, f32());
    fill_u8(s3, 2);
    fill_random(sf, 3);
    const float m[12] = {0.9f, 0.1f, -1, 0.2f, 1.2f, 0.5f, 1.4f, -0.3f, 2, 0.1f, 0.7f, -1};
    std::memcpy(m2.bytes.data(), m, sizeof(m));
    for (auto [im, sp] : {std::pair<IMode, Tensor*>{IMode::NEAREST, &s3}, {IMode::LINEAR, &sf}}) {
        Tensor got({2, 11, 7, sp->layout[3]}, sp->layout.dtype);
        Tensor want({2, 11, 7, sp->layout[3]}, sp->layout.dtype);
        ASSERT_EQ(warp_affine(1, *sp, m2, got, im, BMode::WRAP), "");
        dnn::fallback::WarpAffineImpl portable(handle());
        portable.param().imode = im;
        portable.param().border_mode = BMode::WRAP;
        portable.exec(sp->ref(), m2.ref(), want.ref(), {});
        EXPECT_EQ(got.bytes, want.bytes) << int(im);
    }
}

// The operator over NHWC pictures, as the shared grid runs it.
std::string run_nhwc_warp(Tensor& s, Tensor& m, Tensor& d, IMode im, BMode bm, float bv) {
    WarpAffineImpl opr(handle());
    opr.param().format = dnn::param::WarpAffine::Format::NHWC;
    opr.param().imode = im;
    opr.param().border_mode = bm;
    opr.param().border_value = bv;
    return error_of([&] { opr.exec(s.ref(), m.ref(), d.ref(), {}); });
}

// The NEON kernel's cases of the shared grid (Uint8 LINEAR, 1 to 3
// channels, every border) against OpenCV, with shapes around the vector
// steps (8-column map, 16-value weighing), the tile edges and the 16-byte
// loads at the end of the source; and what the operator hands to the
// portable warp (NEAREST, four channels, Float32) the same way.
TEST(ArmWarpAffine, ColourAndBordersMatchOpenCV) {
    const std::vector<image_test::WarpShape> shapes = {
            {13, 17, 9, 23}, {40, 7, 21, 30}, {1, 1, 5, 5}, {2, 30, 3, 7}, {31, 9, 17, 37},
            {6, 6, 50, 129}};
    image_test::ByteDigest digest, f32;
    image_test::check_warp_affine_grid<uint8_t>(run_nhwc_warp, shapes, {1, 2, 3, 4}, digest);
    image_test::check_warp_affine_grid<float>(run_nhwc_warp, shapes, {3, 4}, f32);
    EXPECT_EQ(digest.value(), 0x7f79775ac9138c18ull) << std::hex << digest.value();
    EXPECT_EQ(f32.value(), 0x5acdbb5328c66263ull) << std::hex << f32.value();
}

// The same operator over singular maps and large ones inside OpenCV's
// fixed-point range: the NEON kernel's short-coordinate saturation and far
// borders, and the portable cases it hands on.
TEST(ArmWarpAffine, SingularAndLargeMapsMatchOpenCV) {
    const std::vector<image_test::WarpShape> shapes = {
            {13, 17, 9, 23}, {1, 1, 5, 5}, {6, 6, 5, 37}};
    image_test::ByteDigest u8, f32;
    image_test::check_warp_affine_grid<uint8_t>(run_nhwc_warp, shapes, {1, 2, 3, 4}, u8,
                                                image_test::warp_edge_matrices);
    image_test::check_warp_affine_grid<float>(run_nhwc_warp, shapes, {3, 4}, f32,
                                              image_test::warp_edge_matrices);
    EXPECT_EQ(u8.value(), 0x428d6f9ab1f3c71eull) << std::hex << u8.value();
    EXPECT_EQ(f32.value(), 0x4c8c667d9d2df9a9ull) << std::hex << f32.value();
}

// Destination to source: an oh x ow crop turned by deg and scaled by k
// about the source point (cx, cy).
std::vector<float> turned_crop(float cx, float cy, float k, float deg, size_t oh, size_t ow) {
    const float r = deg * 3.14159265f / 180.f;
    const float a = k * std::cos(r), b = -k * std::sin(r);
    const float hx = 0.5f * float(ow), hy = 0.5f * float(oh);
    return {a, b, cx - a * hx - b * hy, -b, a, cy + b * hx - a * hy};
}

// The NEON operator and the portable one with the same border.
struct WarpPair {
    WarpAffineImpl opr{handle()};
    dnn::fallback::WarpAffineImpl portable{handle()};
    explicit WarpPair(BMode bm) {
        for (dnn::fallback::WarpAffineImpl* o :
             {static_cast<dnn::fallback::WarpAffineImpl*>(&opr), &portable}) {
            o->param().format = dnn::param::WarpAffine::Format::NHWC;
            o->param().border_mode = bm;
            o->param().border_value = 77.f;
        }
    }
};

// Face crops as the landmark drivers make them (a square of the frame
// turned, scaled and partly outside it) and a few odd shapes, 1 and 3
// channels, every border, against the portable warp, into sentinel-filled
// destinations: the map's 32-bit steps and the remap worker's runs of
// inside pixels must give the portable bytes everywhere, and TRANSPARENT
// must leave the same pixels untouched.
TEST(ArmWarpAffine, CropGridMatchesPortable) {
    struct Shape {
        size_t ih, iw, oh, ow;
    };
    // the last one is wider than the 16-bit lane compare of the worker's
    // runs reaches
    const Shape shapes[] = {{480, 640, 112, 112}, {120, 160, 112, 112}, {61, 83, 33, 47},
                            {16, 300, 7, 129},    {200, 9, 31, 8},      {5, 5, 9, 17},
                            {40, 33000, 16, 40}};
    // a face square of side `side` at (cx, cy), turned by `deg`
    struct Pose {
        float cx, cy, side, deg;  // centre and side as fractions of the source
    };
    const Pose poses[] = {{0.5f, 0.5f, 0.3f, 0.f},   {0.4f, 0.45f, 0.35f, 20.f},
                          {0.3f, 0.6f, 0.2f, -37.f}, {0.05f, 0.9f, 0.4f, 90.f},
                          {0.9f, 0.1f, 0.6f, 161.f}, {0.5f, 0.5f, 1.5f, -120.f}};
    const BMode borders[] = {BMode::REPLICATE, BMode::REFLECT, BMode::REFLECT_101,
                             BMode::WRAP,      BMode::CONSTANT, BMode::TRANSPARENT};
    for (size_t c : {1u, 3u}) {
        for (const Shape& s : shapes) {
            Tensor src({1, s.ih, s.iw, c}, u8()), mat({1, 2, 3}, f32());
            fill_u8(src, uint32_t(s.ih * 7 + s.iw + c));
            const float side = float(std::min(s.ih, s.iw));
            for (const Pose& p : poses) {
                std::vector<float> m = turned_crop(p.cx * float(s.iw), p.cy * float(s.ih),
                                                   p.side * side / float(s.ow), p.deg, s.oh,
                                                   s.ow);
                std::memcpy(mat.bytes.data(), m.data(), sizeof(float) * 6);
                for (BMode bm : borders) {
                    Tensor got({1, s.oh, s.ow, c}, u8()), want({1, s.oh, s.ow, c}, u8());
                    WarpPair w(bm);
                    ASSERT_EQ(error_of([&] { w.opr.exec(src.ref(), mat.ref(), got.ref(), {}); }),
                              "");
                    w.portable.exec(src.ref(), mat.ref(), want.ref(), {});
                    for (size_t k = 0; k < got.bytes.size(); ++k)
                        ASSERT_EQ(int(got.bytes[k]), int(want.bytes[k]))
                                << s.ih << "x" << s.iw << "x" << c << " -> " << s.oh << "x"
                                << s.ow << " angle " << p.deg << " border " << int(bm) << " at "
                                << k / c / s.ow << "," << k / c % s.ow << " channel " << k % c;
                }
            }
        }
    }
}

// Three-channel crops of every width from 1 to 129 (the runs of eight of
// the direct path and the remap worker, their last run overlapping the one
// before, and the pixels one by one after a run breaks): zooms, turns,
// crops across an edge and wholly outside, every border, from padded source
// rows into padded destination rows, against the portable warp of the
// packed source; the destination padding keeps its sentinels.
TEST(ArmWarpAffine, ColourCropWidthsMatchPortable) {
    const size_t ih = 61, iw = 83, oh = 3, c = 3, kSrcPad = 5, kDstPad = 7;
    struct Pose {
        float cx, cy, scale, deg;  // centre as fractions of the source
    };
    const Pose poses[] = {{0.5f, 0.5f, 0.4f, 0.f},  {0.45f, 0.5f, 1.3f, 20.f},
                          {0.03f, 0.5f, 0.6f, 90.f}, {0.97f, 0.98f, 0.7f, -161.f},
                          {0.5f, 0.5f, 0.2f, -37.f}, {-3.f, 0.5f, 1.f, 5.f}};
    const BMode borders[] = {BMode::REPLICATE, BMode::REFLECT,  BMode::REFLECT_101,
                             BMode::WRAP,      BMode::CONSTANT, BMode::TRANSPARENT};
    const size_t srow = (iw + kSrcPad) * c;
    Tensor src({1, ih, iw, c}, u8());
    Tensor padded({1, ih, iw, c}, {ptrdiff_t(ih * srow), ptrdiff_t(srow), ptrdiff_t(c), 1}, u8());
    fill_u8(src, 29);
    for (size_t y = 0; y < ih; ++y)
        std::memcpy(&padded.bytes[y * srow], &src.bytes[y * iw * c], iw * c);
    Tensor mat({1, 2, 3}, f32());
    for (size_t ow = 1; ow <= 129; ++ow) {
        const size_t drow = (ow + kDstPad) * c;
        for (const Pose& p : poses) {
            std::vector<float> m = turned_crop(p.cx * float(iw), p.cy * float(ih), p.scale, p.deg,
                                               oh, ow);
            std::memcpy(mat.bytes.data(), m.data(), sizeof(float) * 6);
            for (BMode bm : borders) {
                Tensor want({1, oh, ow, c}, u8());
                Tensor got({1, oh, ow, c}, {ptrdiff_t(oh * drow), ptrdiff_t(drow), ptrdiff_t(c), 1},
                           u8());
                WarpPair w(bm);
                w.portable.exec(src.ref(), mat.ref(), want.ref(), {});
                ASSERT_EQ(error_of([&] { w.opr.exec(padded.ref(), mat.ref(), got.ref(), {}); }),
                          "");
                for (size_t y = 0; y < oh; ++y) {
                    const uint8_t* g = &got.bytes[y * drow];
                    for (size_t k = 0; k < ow * c; ++k)
                        ASSERT_EQ(int(g[k]), int(want.bytes[y * ow * c + k]))
                                << "width " << ow << " angle " << p.deg << " border " << int(bm)
                                << " at " << y << "," << k / c << " channel " << k % c;
                    for (size_t k = ow * c; y + 1 < oh && k < drow; ++k)
                        ASSERT_EQ(g[k], kSentinel) << "width " << ow << " row " << y;
                }
            }
        }
    }
}

// The one-channel tiles that map, gather and weigh straight from the
// 32-bit sums: scales, turns and shifts that put the crop inside, across
// an edge or a corner, or wholly outside the source; widths across the
// 16- and 32-pixel vector steps and the 256-column steps of a row; tiny
// sources; padded source and destination rows. Every border against the
// portable warp, into sentinel-filled destinations whose padding stays.
TEST(ArmWarpAffine, GrayTilesMatchPortable) {
    struct Shape {
        size_t ih, iw, oh, ow;
    };
    const Shape shapes[] = {{480, 640, 112, 112}, {61, 83, 17, 300}, {9, 700, 3, 513},
                            {300, 7, 40, 33},     {2, 2, 5, 9},      {1, 3, 4, 31}};
    struct Pose {
        float cx, cy, scale, deg;  // centre as fractions of the source
    };
    const Pose poses[] = {{0.5f, 0.5f, 0.4f, 0.f},   {0.5f, 0.45f, 2.7f, 19.f},
                          {0.02f, 0.5f, 1.f, 90.f},  {0.97f, 0.98f, 0.7f, -161.f},
                          {0.5f, 0.f, 1.3f, 45.f},   {-3.f, 0.5f, 1.f, 5.f},
                          {0.3f, 0.7f, 1.f, 0.f}};
    const BMode borders[] = {BMode::REPLICATE, BMode::REFLECT,  BMode::REFLECT_101,
                             BMode::WRAP,      BMode::CONSTANT, BMode::TRANSPARENT};
    const size_t kSrcPad = 37, kDstPad = 13;
    for (const Shape& s : shapes) {
        Tensor src({1, s.ih, s.iw, 1}, u8());
        Tensor padded({1, s.ih, s.iw, 1}, {ptrdiff_t(s.ih * (s.iw + kSrcPad)),
                                           ptrdiff_t(s.iw + kSrcPad), 1, 1},
                      u8());
        fill_u8(src, uint32_t(s.ih * 3 + s.ow));
        for (size_t y = 0; y < s.ih; ++y)
            std::memcpy(&padded.bytes[y * (s.iw + kSrcPad)], &src.bytes[y * s.iw], s.iw);
        Tensor mat({1, 2, 3}, f32());
        for (const Pose& p : poses) {
            std::vector<float> m = turned_crop(p.cx * float(s.iw), p.cy * float(s.ih), p.scale,
                                               p.deg, s.oh, s.ow);
            std::memcpy(mat.bytes.data(), m.data(), sizeof(float) * 6);
            for (BMode bm : borders) {
                Tensor want({1, s.oh, s.ow, 1}, u8()), got({1, s.oh, s.ow, 1}, u8());
                Tensor view({1, s.oh, s.ow, 1}, {ptrdiff_t(s.oh * (s.ow + kDstPad)),
                                                  ptrdiff_t(s.ow + kDstPad), 1, 1},
                            u8());
                WarpPair w(bm);
                w.portable.exec(src.ref(), mat.ref(), want.ref(), {});
                ASSERT_EQ(error_of([&] { w.opr.exec(src.ref(), mat.ref(), got.ref(), {}); }), "");
                ASSERT_EQ(error_of([&] { w.opr.exec(padded.ref(), mat.ref(), view.ref(), {}); }),
                          "");
                for (size_t y = 0; y < s.oh; ++y) {
                    const uint8_t* v = &view.bytes[y * (s.ow + kDstPad)];
                    for (size_t x = 0; x < s.ow; ++x) {
                        const int w = want.bytes[y * s.ow + x];
                        ASSERT_EQ(int(got.bytes[y * s.ow + x]), w)
                                << s.ih << "x" << s.iw << " -> " << s.oh << "x" << s.ow
                                << " angle " << p.deg << " border " << int(bm) << " at " << y
                                << "," << x;
                        ASSERT_EQ(int(v[x]), w) << "padded rows, border " << int(bm) << " at "
                                                << y << "," << x;
                    }
                    for (size_t x = s.ow; y + 1 < s.oh && x < s.ow + kDstPad; ++x)
                        ASSERT_EQ(v[x], kSentinel) << y;
                }
            }
        }
    }
}

// Padded source and destination rows (views of larger images) give the
// bytes of packed images and leave the padding alone.
TEST(ArmWarpAffine, PaddedRows) {
    const size_t n = 2, ih = 20, iw = 21, oh = 19, ow = 35, c = 3;
    Tensor packed_src({n, ih, iw, c}, u8()), packed_dst({n, oh, ow, c}, u8());
    Tensor src({n, ih, iw, c}, {ptrdiff_t(ih * 70 + 1), 70, 3, 1}, u8());
    Tensor dst({n, oh, ow, c}, {ptrdiff_t(oh * 120 + 3), 120, 3, 1}, u8());
    Tensor mat({n, 2, 3}, f32());
    fill_u8(packed_src, 8);
    for (size_t k = 0; k < packed_src.elems(); ++k) src.at<uint8_t>(k) = packed_src.at<uint8_t>(k);
    const float m[12] = {0.7f, 0.2f, -3, -0.1f, 0.9f, 2, 1.1f, 0, -2, 0.05f, 1.05f, 1};
    std::memcpy(mat.bytes.data(), m, sizeof(m));
    for (BMode bm : {BMode::CONSTANT, BMode::TRANSPARENT, BMode::REFLECT_101}) {
        ASSERT_EQ(warp_affine(1, packed_src, mat, packed_dst, IMode::LINEAR, bm), "");
        ASSERT_EQ(warp_affine(1, src, mat, dst, IMode::LINEAR, bm), "");
        for (size_t k = 0; k < packed_dst.elems(); ++k)
            ASSERT_EQ(dst.at<uint8_t>(k), packed_dst.at<uint8_t>(k)) << int(bm) << " " << k;
        for (size_t y = 0; y + 1 < oh; ++y)
            for (size_t x = ow * c; x < 120; ++x) ASSERT_EQ(dst.bytes[y * 120 + x], kSentinel);
    }
}

// ---- perspective-warp routing and registration ----

TEST(ArmWarpPerspective, Routing) {
    CpuEnv env;
    WarpPerspectiveImpl opr(env.handle());
    Tensor src({2, 1, 5, 5}, f32()), dst({1, 1, 5, 5}, f32()), mat({1, 3, 3}, f32());
    Tensor idx({1}, dtype_of(DTypeEnum::Int32));
    fill_random(src, 3);
    float m[9] = {1, 0.1f, 0.5f, 0.1f, 1, 0, 0, 0, 1};
    std::memcpy(mat.bytes.data(), m, sizeof(m));
    idx.at<int32_t>(0) = 1;
    std::vector<unsigned char> ws(
            opr.get_workspace_in_bytes(src.layout, mat.layout, idx.layout, dst.layout));
    // NCHW with mat_idx: the portable warp computes it
    EXPECT_EQ(error_of([&] {
                  opr.exec(src.ref(), mat.ref(), idx.ref(), dst.ref(), {ws.data(), ws.size()});
              }),
              "");
    EXPECT_FALSE(untouched(dst));
    opr.param().format = dnn::param::WarpPerspective::Format::NHWCD4;
    Tensor s5({1, 5, 1, 5, 4}, f32()), d5({1, 5, 1, 5, 4}, f32());
    EXPECT_NE(error_of([&] { opr.exec(s5.ref(), mat.ref(), idx.ref(), d5.ref(), {}); })
                      .find("mat_idx not supported for current format"),
              std::string::npos);
}

std::string warp_perspective(size_t threads, Tensor& src, Tensor& mat, Tensor* idx, Tensor& dst,
                             IMode im = IMode::LINEAR, BMode bm = BMode::REPLICATE) {
    CpuEnv env(threads);
    WarpPerspectiveImpl opr(env.handle());
    opr.param().format = dnn::param::WarpPerspective::Format::NHWC;
    opr.param().imode = im;
    opr.param().bmode = bm;
    return error_of([&] {
        opr.exec(src.ref(), mat.ref(), idx ? idx->ref() : dnn::TensorRef(), dst.ref(), {});
    });
}

// The 8-bit perspective warp follows OpenCV's inverse-map scheme (double
// map taken from each 1024-pixel tile's left column, 2^-5 steps, the same
// remap): bit for bit, including an image shared through mat_idx.
TEST(ArmWarpPerspective, Uint8MatchesOpenCV) {
    struct Shape {
        int ih, iw, oh, ow;
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> d(-0.2f, 0.2f);
    std::uniform_real_distribution<float> p(-2e-3f, 2e-3f);
    for (size_t threads : {1, 3}) {
        for (Shape s : {Shape{100, 100, 100, 100}, Shape{13, 17, 9, 23}, Shape{40, 7, 70, 150},
                        Shape{1, 1, 5, 5}, Shape{2, 30, 3, 7}, Shape{480, 64, 20, 640},
                        Shape{30, 30, 37, 1}}) {
            const size_t n_src = 2, n = 3;
            Tensor src({n_src, size_t(s.ih), size_t(s.iw), 1}, u8());
            Tensor dst({n, size_t(s.oh), size_t(s.ow), 1}, u8()), mat({n, 3, 3}, f32());
            Tensor idx({n}, dtype_of(DTypeEnum::Int32));
            fill_u8(src, uint32_t(s.iw * 5 + s.oh));
            const int32_t pick[n] = {1, 0, 1};
            for (size_t i = 0; i < n; ++i) {
                float m[9] = {0.9f + d(rng), d(rng),        -3.f + 10 * d(rng),
                              d(rng),        1.1f + d(rng), -2.f + 10 * d(rng),
                              p(rng),        p(rng),        1.f + d(rng)};
                std::memcpy(&mat.at<float>(i * 9), m, sizeof(m));
                idx.at<int32_t>(i) = pick[i];
            }
            ASSERT_EQ(warp_perspective(threads, src, mat, &idx, dst), "");
            for (size_t i = 0; i < n; ++i) {
                cv::Mat sm(s.ih, s.iw, CV_8UC1,
                           src.bytes.data() + size_t(pick[i]) * s.ih * s.iw),
                        dm;
                cv::Matx33f m(&mat.at<float>(i * 9));
                cv::warpPerspective(sm, dm, m, cv::Size(s.ow, s.oh),
                                    cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
                const uint8_t* got = dst.bytes.data() + i * s.oh * s.ow;
                for (size_t k = 0; k < size_t(s.oh) * s.ow; ++k)
                    ASSERT_EQ(int(got[k]), int(dm.data[k]))
                            << s.ih << "x" << s.iw << "->" << s.oh << "x" << s.ow << " image " << i
                            << " at " << k / s.ow << "," << k % s.ow;
            }
        }
    }
}

// The same rule written plainly, for maps that OpenCV computes otherwise
// (a horizon inside the image: divisors of either sign and exactly 0,
// coordinates beyond the int range, non-finite matrices).
std::vector<uint8_t> warp_perspective_model(const uint8_t* src, int ih, int iw, const float* mf,
                                            int oh, int ow) {
    double M[9];
    for (int j = 0; j < 9; ++j) M[j] = mf[j];
    WarpTile t = warp_perspective_tile(size_t(oh), size_t(ow));
    auto to_int = [](double v) {
        return int32_t(std::nearbyint(std::max<double>(INT32_MIN, std::min<double>(INT32_MAX, v))));
    };
    std::vector<uint8_t> d(size_t(oh) * ow);
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
            double xt = double(x / int(t.bw) * int(t.bw)), x1 = double(x % int(t.bw));
            double X0 = M[0] * xt + M[1] * y + M[2], Y0 = M[3] * xt + M[4] * y + M[5];
            double W0 = M[6] * xt + M[7] * y + M[8];
            double w = W0 + M[6] * x1;
            w = w != 0 ? 32 / w : 0;
            int32_t X = to_int((X0 + M[0] * x1) * w), Y = to_int((Y0 + M[3] * x1) * w);
            d[size_t(y) * ow + x] = remap_model(src, ih, iw, sat16(X >> 5), sat16(Y >> 5),
                                                (Y & 31) << 5 | (X & 31));
        }
    return d;
}

TEST(ArmWarpPerspective, Uint8EdgeMapsMatchModel) {
    const int ih = 20, iw = 24, oh = 19, ow = 45;
    Tensor src({1, size_t(ih), size_t(iw), 1}, u8());
    fill_u8(src, 4);
    const float inf = INFINITY;
    struct Case {
        float m[9];
    };
    for (Case c : {Case{{1, 0, 0, 0, 1, 0, 0.05f, 0, -1}},       // divisor 0 at x = 20
                   Case{{1, 0.5f, -3, 0, 1, 0, -0.03f, 0.02f, 0.4f}},  // sign change
                   Case{{3e9f, 0, 0, 0, -3e9f, 0, 0, 0, 1}},       // beyond the int range
                   Case{{1, 0, NAN, 0, 1, 0, 0, 0, 1}}, Case{{1, 0, 0, 0, 1, inf, 0, 0, 1}},
                   Case{{1, 0, 0, 0, 1, 0, 0, 0, 0}}}) {
        Tensor dst({1, size_t(oh), size_t(ow), 1}, u8()), mat({1, 3, 3}, f32());
        std::memcpy(mat.bytes.data(), c.m, sizeof(c.m));
        ASSERT_EQ(warp_perspective(1, src, mat, nullptr, dst), "");
        std::vector<uint8_t> want = warp_perspective_model(src.bytes.data(), ih, iw, c.m, oh, ow);
        for (size_t k = 0; k < want.size(); ++k)
            ASSERT_EQ(int(dst.bytes[k]), int(want[k]))
                    << "m2 " << c.m[2] << " m6 " << c.m[6] << " at " << k / ow << "," << k % ow;
    }
}

TEST(ArmWarpPerspective, Uint8RoutingAndErrors) {
    EXPECT_EQ(warp_perspective_tile(480, 640).bw, 64u);
    EXPECT_EQ(warp_perspective_tile(480, 640).bh, 16u);
    EXPECT_EQ(warp_perspective_tile(5, 1000).bw, 204u);
    EXPECT_EQ(warp_perspective_tile(5, 1000).bh, 5u);
    Tensor src({2, 6, 6, 1}, u8()), dst({2, 6, 6, 1}, u8()), mat({2, 3, 3}, f32());
    float m[9] = {1, 0, 0.5f, 0, 1, 0, 0, 0, 1};
    std::memcpy(mat.bytes.data(), m, sizeof(m));
    std::memcpy(mat.bytes.data() + sizeof(m), m, sizeof(m));
    // a source index out of range fails the bound check, on any thread
    Tensor idx({2}, dtype_of(DTypeEnum::Int32));
    idx.at<int32_t>(0) = 0;
    idx.at<int32_t>(1) = 2;
    for (size_t threads : {1, 2})
        EXPECT_NE(warp_perspective(threads, src, mat, &idx, dst)
                          .find("mat_idx out of bound: mat_idx[1]=2 src_batch=2"),
                  std::string::npos);
    idx.at<int32_t>(1) = -1;
    EXPECT_NE(warp_perspective(1, src, mat, &idx, dst).find("mat_idx out of bound"),
              std::string::npos);
    // the cases without a kernel here reach the portable warp
    Tensor d2({2, 6, 6, 1}, u8());
    EXPECT_NE(warp_perspective(1, src, mat, nullptr, d2, IMode::CUBIC)
                      .find("not supported in this build"),
              std::string::npos);
    EXPECT_NE(warp_perspective(1, src, mat, nullptr, d2, IMode::LINEAR, BMode::CONSTANT)
                      .find("not supported in this build"),
              std::string::npos);
    Tensor s3({2, 6, 6, 3}, u8()), d3({2, 6, 6, 3}, u8());
    EXPECT_NE(warp_perspective(1, s3, mat, nullptr, d3).find("not supported in this build"),
              std::string::npos);
    // an empty source has nothing to sample: the layout check stops it
    Tensor s0({2, 0, 6, 1}, u8());
    EXPECT_NE(warp_perspective(1, s0, mat, nullptr, d2).find("is_contiguous"), std::string::npos);
    EXPECT_TRUE(untouched(d2));
}

TEST(ArmImage, Registration) {
    engine::register_dnn_operators();
    auto h = dnn::inplace_cpu_handle(0);
    EXPECT_NE(dynamic_cast<CvtColorImpl*>(h->create_operator<dnn::CvtColor>().get()), nullptr);
    EXPECT_NE(dynamic_cast<ResizeImpl*>(h->create_operator<dnn::Resize>().get()), nullptr);
    EXPECT_NE(dynamic_cast<WarpAffineImpl*>(h->create_operator<dnn::WarpAffine>().get()),
              nullptr);
    EXPECT_NE(dynamic_cast<WarpPerspectiveImpl*>(
                      h->create_operator<dnn::WarpPerspective>().get()),
              nullptr);
    EXPECT_NE(dynamic_cast<TypeCvtImpl*>(h->create_operator<dnn::TypeCvt>().get()), nullptr);
    EXPECT_FALSE(h->create_operator<dnn::Resize>()->is_thread_safe());
}

}  // namespace
