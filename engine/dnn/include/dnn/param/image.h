#pragma once
// Parameter records of the image operators. Those with a TAG are stored
// verbatim in model files after it, so field order, widths and values are
// fixed.
#include <cstddef>
#include <cstdint>

namespace dnn {
namespace param {

// Only format is read by the layout rule; the rest belongs to the kernels.
struct Remap {
    static constexpr uint32_t TAG = 0xea2afe8eu;
    enum class InterpolationMode : uint32_t {
        NEAREST = 0,
        LINEAR = 1,
        AREA = 2,
        CUBIC = 3,
        LANCZOS4 = 4,
    };
    enum class BorderMode : uint32_t {
        REPLICATE = 0,
        REFLECT = 1,
        REFLECT_101 = 2,
        WRAP = 3,
        CONSTANT = 4,
        TRANSPARENT = 5,
        ISOLATED = 6,
    };
    enum class Format : uint32_t { NCHW = 0, NHWC = 1 };
    InterpolationMode imode = InterpolationMode::LINEAR;
    BorderMode border_type = BorderMode::REPLICATE;
    Format format = Format::NCHW;
    float scalar = 0.f;
};
static_assert(sizeof(Remap) == 16, "stored record");
static_assert(offsetof(Remap, format) == 8, "stored record");

// One byte, as stored.
struct Rotate {
    static constexpr uint32_t TAG = 0xc3613b17u;
    bool clockwise = true;
};
static_assert(sizeof(Rotate) == 1, "stored record");

// Direction flags of Flip; not stored in model files by this library.
struct Flip {
    bool vertical = false;
    bool horizontal = false;
};

struct PowC {
    static constexpr uint32_t TAG = 0x2908ce10u;
    float exp = 0.f;
};
static_assert(sizeof(PowC) == 4, "stored record");

// mode 0 to 31; the colour meaning of each belongs to the kernels, the layout
// rule fixes only channel counts and geometry.
struct CvtColor {
    static constexpr uint32_t TAG = 0x51511696u;
    uint32_t mode = 0;
};
static_assert(sizeof(CvtColor) == 4, "stored record");

// Interpolation and border modes are numbered alike in the warp, warp-affine
// and resize records.
struct WarpPerspective {
    static constexpr uint32_t TAG = 0xdc8f3fe6u;
    using InterpolationMode = Remap::InterpolationMode;
    using BorderMode = Remap::BorderMode;
    enum class Format : uint32_t {
        NCHW = 0,
        NHWC = 1,
        NHWCD4 = 2,
        NCHW4 = 3,
        NHWC_NCHW = 12,
        NHWC_NCHW4_IC_SMALL = 13,
        NCHW_NCHW4_IC_SMALL = 14,
    };
    InterpolationMode imode = InterpolationMode::LINEAR;
    BorderMode bmode = BorderMode::REPLICATE;
    Format format = Format::NCHW;
    float border_value = 0.f;
};
static_assert(sizeof(WarpPerspective) == 16, "stored record");
static_assert(offsetof(WarpPerspective, format) == 8, "stored record");

struct WarpAffine {
    static constexpr uint32_t TAG = 0xb7880241u;
    using InterpolationMode = Remap::InterpolationMode;
    using BorderMode = Remap::BorderMode;
    enum class Format : uint32_t { NCHW = 0, NHWC = 1, NHWCD4 = 2 };
    InterpolationMode imode = InterpolationMode::LINEAR;
    BorderMode border_mode = BorderMode::REPLICATE;
    float border_value = 0.f;
    Format format = Format::NHWC;
};
static_assert(sizeof(WarpAffine) == 16, "stored record");
static_assert(offsetof(WarpAffine, format) == 12, "stored record");

struct Resize {
    static constexpr uint32_t TAG = 0xe30738bdu;
    enum class InterpolationMode : uint32_t {
        NEAREST = 0,
        INTER_NEAREST = 0,
        LINEAR = 1,
        INTER_LINEAR = 1,
        AREA = 2,
        INTER_AREA = 2,
        CUBIC = 3,
        INTER_CUBIC = 3,
        LANCZOS4 = 4,
        INTER_LANCZOS4 = 4,
    };
    enum class Format : uint32_t { NCHW = 0, NHWC = 1, NHWCD4 = 2, NCHW4 = 3 };
    InterpolationMode imode = InterpolationMode::LINEAR;
    Format format = Format::NCHW;
};
static_assert(sizeof(Resize) == 8, "stored record");
static_assert(offsetof(Resize, format) == 4, "stored record");

}  // namespace param
}  // namespace dnn
