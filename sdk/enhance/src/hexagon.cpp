// The Hexagon NN variant of the denoise and flare drivers: the library's
// descriptor, the 16-bit quantisation around its execution.
#include <dlfcn.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "sdk/enhance/common.h"
#include "sdk/enhance/denoise.h"
#include "neon.h"
#include "sdk/log.h"

// The library's descriptor: five pointer-sized members, of which the SDK
// calls release and execute.
struct HexagonNetDescRecord {
    void* reserved[3];
    void (*release)(HexagonNetDescRecord* desc);
    int (*execute)(HexagonNetDescRecord* desc, uint32_t batches, uint32_t height, uint32_t width,
                   uint32_t depth, const uint8_t* data_in, uint32_t data_in_bytes,
                   uint32_t* batches_out, uint32_t* height_out, uint32_t* width_out,
                   uint32_t* depth_out, uint8_t* data_out, uint32_t data_out_max_bytes,
                   uint32_t* data_out_bytes);
};

namespace sdk {

namespace {

using CreateDesc = HexagonNetDescRecord* (*)(const char* net_name, const void* body,
                                             uint32_t header_word, uint32_t body_size);

constexpr const char* kLibrary = "libhexagon_nn_c_net.so";
constexpr uint32_t kHeaderBytes = 1024;
// 65535 / 959 in single precision: 10 bits above the black level 64.
constexpr double kRangeGain = 68.33680725097656;

[[noreturn]] void refuse(const std::string& why) { sdk_fail("DenoiseDriver: " + why); }

float read_f32(const std::vector<uint8_t>& blob, size_t at) {
    float v;
    std::memcpy(&v, blob.data() + at, sizeof(v));
    return v;
}

}  // namespace

std::string hexagon_net_name(const std::string& kind) {
    std::string name = kind.substr(0, kind.rfind('_'));
    std::replace(name.begin(), name.end(), '.', '_');
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

float hexagon_gain(float iso, float iso_base) {
    // 1.0 first: a NaN ratio gives the unit gain, not NaN codes
    return float(std::max(1.0, double(iso) / (double(iso_base) * 100.0)) * kRangeGain);
}

namespace {

// The codes in single precision, 8 lanes a step instead of 4. With the gain
// in [2^-14, FLT_MAX] they equal the double form: v - 64 is exact where it
// can stay below saturation, and floor(d x g + 0.5) in double is the exact
// product d x g rounded half up (two floats multiply exactly in double, and
// the + 0.5 cannot round across an integer). That is t = the product
// truncated, plus one where (t + 0.5) - d x g <= 0: a fused multiply-add
// gives that sign exactly (t + 0.5 is exact, and a difference other than 0
// lies far above the subnormals), also when the single product has rounded
// up to t. Capping the product at 65536 keeps the conversion in range.
// On aarch64 the same steps in NEON, 8 values a step (the compiler does
// not vectorise below -O3); the scalar loop takes the tail.
#if defined(__aarch64__)
void load8(const float* p, float32x4_t& a, float32x4_t& b) {
    a = vld1q_f32(p);
    b = vld1q_f32(p + 4);
}

void load8(const uint16_t* p, float32x4_t& a, float32x4_t& b) {
    const uint16x8_t q = vld1q_u16(p);
    a = vcvtq_f32_u32(vmovl_u16(vget_low_u16(q)));
    b = vcvtq_f32_u32(vmovl_u16(vget_high_u16(q)));
}
#endif

template <typename T>
void quantize_f32(const T* __restrict v, uint64_t n, float gain, uint16_t* __restrict codes) {
    uint64_t i = 0;
#if defined(__aarch64__)
    const float32x4_t g = vdupq_n_f32(gain), minus_g = vdupq_n_f32(-gain);
    const float32x4_t black = vdupq_n_f32(64.0f), half = vdupq_n_f32(0.5f), zero = vdupq_n_f32(0.0f);
    const uint32x4_t cap = vreinterpretq_u32_f32(vdupq_n_f32(65536.0f));
    const int32x4_t top = vdupq_n_s32(65535);
    auto four = [&](float32x4_t x) {
        float32x4_t d = vsubq_f32(x, black);
        d = vbslq_f32(vcgtq_f32(d, zero), d, zero);  // NaN too
        const int32x4_t t = vcvtq_s32_f32(
                vreinterpretq_f32_u32(vminq_u32(vreinterpretq_u32_f32(vmulq_f32(d, g)), cap)));
        const float32x4_t short_of = vfmaq_f32(vaddq_f32(vcvtq_f32_s32(t), half), d, minus_g);
        // the mask is -1 where short_of <= 0
        const int32x4_t code = vsubq_s32(t, vreinterpretq_s32_u32(vcleq_f32(short_of, zero)));
        return vmovn_u32(vreinterpretq_u32_s32(vminq_s32(code, top)));
    };
    for (; i + 8 <= n; i += 8) {
        float32x4_t a, b;
        load8(v + i, a, b);
        vst1q_u16(codes + i, vcombine_u16(four(a), four(b)));
    }
#endif
    for (; i < n; ++i) {
        float d = float(v[i]) - 64.0f;
        d = d > 0.0f ? d : 0.0f;  // NaN too
        const int32_t t = int32_t(cap_nonnegative(d * gain, 65536.0f));
        const float short_of = std::fma(d, -gain, float(t) + 0.5f);
        codes[i] = uint16_t(std::min(t + int32_t(short_of <= 0.0f), 65535));
    }
}

template <typename T>
void quantize(const T* __restrict v, uint64_t n, float gain, uint16_t* __restrict codes) {
    if (gain >= 0x1p-14f && gain <= FLT_MAX) {
        quantize_f32(v, n, gain, codes);
        return;
    }
    const double g = gain;
    for (uint64_t k = 0; k < n; ++k) {
        double d = double(v[k]) - 64.0;
        d = d > 0.0 ? d : 0.0;  // NaN too
        // floor of a positive value is its truncation; codes saturate
        const double code = d * g + 0.5;
        codes[k] = code < 65535.0 ? uint16_t(int32_t(code)) : uint16_t(65535);
    }
}

}  // namespace

void hexagon_quantize(const float* v, uint64_t n, float gain, uint16_t* codes) {
    quantize(v, n, gain, codes);
}

void hexagon_quantize(const uint16_t* v, uint64_t n, float gain, uint16_t* codes) {
    quantize(v, n, gain, codes);
}

HexagonDequant hexagon_dequant(const float p[5], float iso) {
    const float t = iso / p[4];
    return {(p[1] - p[0]) / 65535.0f, p[0] + p[3] * t * std::min(std::floor(t), 1.0f)};
}

namespace {
uint32_t to_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

float from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

// A NaN value (a NaN iso, or an offset of 0 x infinity) clamps to 0 like a
// negative one, so that every result lies in 0..65535. The selects are
// masks, so that a plain loop of this vectorises (GCC keeps branches for
// float selects under trapping math): v >= 0 keeps a -0.0 and sends a NaN
// to +0.0.
float dequantized(uint16_t q, HexagonDequant d) {
    const float v = d.offset + d.scale * float(int32_t(q));
    const float low = from_bits(to_bits(v) & (0u - uint32_t(v >= 0.0f)));
    const uint32_t under = 0u - uint32_t(low < 256.0f);
    return from_bits((to_bits(low) & under) | (to_bits(256.0f) & ~under)) * 255.99609375f;
}
}  // namespace

void hexagon_dequantize(const uint16_t* __restrict codes, uint64_t n, HexagonDequant d,
                        float* __restrict out) {
#if !defined(__aarch64__)
    // Off aarch64 the compiler's vectors are wider than the NEON header's.
    for (uint64_t k = 0; k < n; ++k) out[k] = dequantized(codes[k], d);
#else
    // The clamps select as the scalar tail does (a -0.0 stays as it is, a
    // NaN becomes 0), for the same bits. Codes convert exactly as signed
    // values.
    const float32x4_t scale = vdupq_n_f32(d.scale), offset = vdupq_n_f32(d.offset);
    const float32x4_t zero = vdupq_n_f32(0.0f), top = vdupq_n_f32(256.0f);
    const float32x4_t unit = vdupq_n_f32(255.99609375f);
    auto four = [&](uint16x4_t q) {
        const float32x4_t v = vaddq_f32(offset, vmulq_f32(scale, vcvtq_f32_s32(vreinterpretq_s32_u32(vmovl_u16(q)))));
        const uint32x4_t below = vorrq_u32(vcltq_f32(v, zero), vmvnq_u32(vceqq_f32(v, v)));
        const float32x4_t low = vbslq_f32(below, zero, v);
        return vmulq_f32(vbslq_f32(vcgtq_f32(low, top), top, low), unit);
    };
    uint64_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const uint16x8_t q = vld1q_u16(codes + k);
        vst1q_f32(out + k, four(vget_low_u16(q)));
        vst1q_f32(out + k + 4, four(vget_high_u16(q)));
    }
    for (; k < n; ++k) out[k] = dequantized(codes[k], d);
#endif
}

DenoiseDriver::DenoiseDriver(InputStream& stream, const std::string& kind)
        : ModelDriver("DenoiseDriver"), m_hexagon(true) {
    // read whole first: the length is bounded by the stream
    std::vector<uint8_t> blob = read_blob(stream, "DenoiseDriver");
    const int32_t size = int32_t(blob.size());
    if (size < int32_t(kHeaderBytes))
        refuse("the Hexagon NN blob holds " + std::to_string(size) + " bytes, less than 1024");
    uint32_t header_word;
    std::memcpy(&header_word, blob.data(), sizeof(header_word));
    if (header_word == 0 && size < int32_t(kHeaderBytes + 8))
        refuse("the Hexagon NN blob without header parameters holds less than 1032 bytes");

    // loaded once per driver; the handle stays open
    void* library = dlopen(kLibrary, RTLD_LAZY);
    if (!library) refuse(std::string("cannot load ") + kLibrary + ": " + dlerror());
    auto create = reinterpret_cast<CreateDesc>(dlsym(library, "create_desc"));
    if (!create) refuse(std::string(kLibrary) + " has no create_desc");
    const std::string net_name = hexagon_net_name(kind);
    HexagonNetDescRecord* desc = create(net_name.c_str(), blob.data() + kHeaderBytes, header_word,
                                        uint32_t(size) - kHeaderBytes);
    if (!desc || !desc->execute) {
        if (desc && desc->release) desc->release(desc);
        refuse("create_desc made no descriptor for " + net_name);
    }
    m_desc.reset(desc, [](HexagonNetDescRecord* d) {
        if (d->release) d->release(d);
    });

    if (header_word != 0) {
        for (int k = 0; k < 5; ++k) m_params[k] = read_f32(blob, 4 + 4 * size_t(k));
    } else {
        m_params[0] = read_f32(blob, blob.size() - 8);
        m_params[1] = read_f32(blob, blob.size() - 4);
    }
    if (header_word == 0 || !(m_params[2] > 0)) {
        m_params[2] = 10000.0f;
        m_params[3] = 0.0f;
        m_params[4] = 1.0f;
    }
}

DenoiseDriver::~DenoiseDriver() = default;

std::vector<const float*> DenoiseDriver::run_hexagon(const Image* const* images, uint64_t count,
                                                     uint64_t height, uint64_t width,
                                                     float* output_buffer, float iso) {
    if (!m_hexagon) sdk_fail("DenoiseDriver: an engine-graph model has no Hexagon NN run");
    uint64_t bytes = 0;
    if (!count_fits({count, height, width, 8}, uint64_t(INT32_MAX), bytes))
        sdk_error(10, "DenoiseDriver: the batch needs 2^31 bytes or more");
    const uint64_t n = bytes / 2;
    // Each row's codes straight from the plane (no float copy of the batch);
    // every code is written, so the buffer starts unfilled. The output
    // starts zeroed: a failed execution leaves it so.
    std::unique_ptr<uint16_t[]> codes(new uint16_t[n]);
    const float gain = hexagon_gain(iso, m_params[2]);
    for_each_raw_row(images, count, height, width, [&](const auto* src, uint64_t at, uint64_t k) {
        hexagon_quantize(src, k, gain, codes.get() + at);
    });
    std::vector<uint16_t> out(n, 0);
    uint32_t out_bytes = uint32_t(bytes), dims[4];
    m_desc->execute(m_desc.get(), uint32_t(count), uint32_t(height), uint32_t(width), 4,
                    reinterpret_cast<const uint8_t*>(codes.get()), uint32_t(bytes), &dims[0],
                    &dims[1], &dims[2], &dims[3], reinterpret_cast<uint8_t*>(out.data()),
                    uint32_t(bytes), &out_bytes);
    // a count above the buffer would space the pointers past it
    out_bytes = std::min(out_bytes, uint32_t(bytes));
    const HexagonDequant d = hexagon_dequant(m_params, iso);
    if (output_buffer) {
        hexagon_dequantize(out.data(), n, d, output_buffer);
        return {};
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_f32.resize(n);
    hexagon_dequantize(out.data(), n, d, m_f32.data());
    std::vector<const float*> list;
    const uint64_t per_image = uint64_t(out_bytes) / 2 / count;
    for (uint64_t i = 0; i < count; ++i) list.push_back(m_f32.data() + i * per_image);
    return list;
}

}  // namespace sdk
