/*
 * Segments images through an extern-C operator taken from the model, or through an engine graph
 * for one device word, and exposes both as C entry points. A driver's constructor reads its stream
 * strictly in order, and the device word found there decides which path later runs take. A plug-in
 * run fills a 1 x H x W x C input, asks the operator for its output shape, executes it and returns
 * row pointers into memory the driver keeps. Those rows last until the next run, so a caller has
 * to finish with a result before using the same context again.
 */
#include "sdk/human/extern_segmentation.h"

#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "sdk/context_maker.h"
#include "sdk/image/pack.h"
#include "sdk/log.h"
#include "sdk/model/network.h"

namespace sdk {

namespace {

constexpr const char* kDriverName = "HumanSegmentationExternCOprDriver";
constexpr const char* kDlaName = "HumanSegmentationDlaDriver";

void log_level4(const std::string& text) {
    if (log_enabled(4)) sdk_log(4, text);
}

// Plug-in inputs go on the "cpux" node whatever device option the caller gave. The outputs take
// their node from the input, so both sit on the same one.
engine::HostTensor cpux_tensor(dnn::DType dtype, const dnn::TensorShape& shape) {
    engine::HostTensor t(load_comp_node_from_locator("cpux"), dnn::TensorLayout(dtype));
    t.resize(shape);
    t.raw_ptr();
    return t;
}

// The four axes the drivers size an output with: ndim above 4 refused, the
// axes past ndim count as 1, the element count must fit 64 bits.
dnn::TensorShape output_shape(const ExternCOprShape& s) {
    if (s.ndim > 4)
        sdk_fail("the extern-C operator gives an output of " + std::to_string(s.ndim) +
                 " axes, at most 4 are read");
    // Starting from ones lets a short shape pass: ndim 2 with 5 and 7 gives {5, 7, 1, 1}, which
    // callers then read as height 7 (axis 1) and width 1 (axis 2).
    size_t d[4] = {1, 1, 1, 1};
    for (uint32_t i = 0; i < s.ndim; ++i) d[i] = s.shape[i];
    // The product serves only as a test. A count that wrapped around 64 bits would size the output
    // for fewer values than the operator writes.
    uint64_t n = 0;
    if (!checked_product({d[0], d[1], d[2], d[3]}, n))
        sdk_fail("the extern-C operator gives an output too large to hold");
    return {d[0], d[1], d[2], d[3]};
}

// The operator writes its own count of shape records and outputs.
void require_outputs(const ExternCOprDescHolder& desc, size_t count) {
    // Has to pass before infer_shape, which gets an array of exactly count records: an operator
    // with three outputs would write past an array made for two.
    if (desc.desc()->nr_output != count)
        sdk_fail("the extern-C operator has " + std::to_string(desc.desc()->nr_output) +
                 " outputs, the model " + std::to_string(count));
}

// One run of the single-output descriptor: the output record zeroed with
// ndim preset to 4, the output sized by it on the input's node, then execute.
void run_single(const ExternCOprDescHolder& desc, const engine::HostTensor& input,
                engine::HostTensor& output) {
    require_outputs(desc, 1);
    ExternCOprTensor in = to_extern_c_opr_tensor(input);
    ExternCOprShape shape{};
    shape.ndim = 4;
    desc.infer_shape(&in.shape, &shape);
    output.resize(output_shape(shape));
    // Made after the resize, since the record has to describe the output's final shape and memory;
    // made earlier it would describe an empty tensor.
    ExternCOprTensor out = to_extern_c_opr_tensor(output);
    desc.execute(&in, &out);
}

// The plane's elements into the tensor (its batch item: H x W x channels of
// them), converted to the tensor's dtype: floats into Float32, bytes into
// Uint8 or Float32; another pair fails the tensor's dtype check.
template <typename T>
void copy_plane(const ImageBuffer<T>& plane, const engine::HostTensor& item) {
    // row counts elements, not pixels. The tensor is written without gaps while the source goes
    // through ptr(r), so any padding between the plane's rows is left out. With 3 elements a row,
    // element 2 of row 1 lands at 5.
    uint64_t row = plane.row_elems();
    auto copy = [&](auto* dst) {
        for (uint64_t r = 0; r < plane.rows; ++r) {
            const T* src = plane.ptr(r);
            for (uint64_t i = 0; i < row; ++i) dst[r * row + i] = src[i];
        }
    };
    // Without the type test a float plane would be silently cut down to bytes when the tensor is
    // Uint8.
    if (std::is_same<T, uint8_t>::value && item.dtype() == dnn::dtype::Uint8())
        copy(item.ptr<uint8_t>());
    else
        copy(item.ptr<float>());
}

// copy_plane writes as many values per row as the plane has, so a plane with more channels than
// the tensor was shaped for would run past its end.
void require_channels(uint64_t plane_channels, uint64_t in_channels) {
    if (plane_channels != in_channels)
        sdk_error(10, "in_channels " + std::to_string(in_channels) + " for a plane of " +
                              std::to_string(plane_channels) + " channels");
}

// Rows of width values, step apart, over the size values at data: height x
// step values and the last row's width must lie in them.
template <typename T>
std::vector<const T*> value_rows(const T* data, uint64_t size, uint64_t height, uint64_t width,
                                 uint64_t step) {
    uint64_t n = 0;
    // The order of the tests matters: once height * step is known to fit in size, (height - 1) *
    // step can neither wrap nor exceed it, and a height of 0 skips the subtraction. With size 6,
    // height 3 and step 2, a width of 2 passes (6 - 4 = 2), while a width of 4 is refused because
    // the last row would end at 8.
    if (!checked_product({height, step}, n) || n > size ||
        (height && width > size - (height - 1) * step))
        sdk_error(10, std::to_string(height) + " rows " + std::to_string(step) +
                              " values apart pass the " + std::to_string(size) +
                              " values of the output");
    std::vector<const T*> rows(height);
    for (uint64_t i = 0; i < height; ++i) rows[i] = data + i * step;
    return rows;
}
std::vector<const float*> value_rows(const std::vector<float>& values, uint64_t height,
                                     uint64_t width, uint64_t step) {
    return value_rows(values.data(), values.size(), height, width, step);
}

// The output as floats: Uint8 dequantised, Float32 copied.
void output_values(const engine::HostTensor& out, double scale, double zero_point,
                   std::vector<float>& values) {
    uint64_t n = out.layout().total_nr_elems();
    values.resize(n);
    // An empty output skips memcpy, whose pointers must not be null even for zero bytes.
    if (out.dtype() == dnn::dtype::Uint8())
        dequantize(out.ptr<uint8_t>(), n, scale, zero_point, values.data());
    else if (n)
        std::memcpy(values.data(), out.ptr<float>(), n * sizeof(float));
}

using Fill = std::function<void(const engine::HostTensor& item)>;

// A plug-in run of the float entries: input of dtype and shape (1, H, W, C)
// filled by fill, output as values; height and width its axes 1 and 2.
void run_to_values(const ExternCOprDescHolder& desc, dnn::DType dtype,
                   const dnn::TensorShape& shape, const Fill& fill, engine::HostTensor& output,
                   double scale, double zero_point, std::vector<float>& values, uint64_t& width,
                   uint64_t& height) {
    engine::HostTensor input = cpux_tensor(dtype, shape);
    fill(input.batch_view(0));
    // The output shares the input's dtype, so a Uint8 run comes back quantised and a Float32 run
    // as plain floats; output_values tells them apart by that dtype.
    output = engine::HostTensor(input.comp_node(), dnn::TensorLayout(dtype));
    run_single(desc, input, output);
    // The output is read as 1 x H x W x C. One of 1 x 64 x 48 x 2 reports height 64 and width 48;
    // its 6144 values include the channels, which only the caller's row step accounts for.
    height = output.shape(1);
    width = output.shape(2);
    output_values(output, scale, zero_point, values);
}

// Besides the tensors, this settles which planes the float entries can feed, since copy_plane puts
// floats into a Float32 tensor only.
dnn::DType word_dtype(DeviceWord word) {
    return word == DeviceWord::kNeuronAia ? dnn::DType(dnn::dtype::Uint8())
                                          : dnn::DType(dnn::dtype::Float32());
}

// The scale and zero-point texts of a "neuron-aia" section.
void read_quantization(InputStream& stream, const char* driver, double& scale,
                       double& zero_point) {
    // The scale comes first. Both texts sit between the device word and the blob, so reading them
    // for a word that has none would shift every later read.
    scale = number_text(read_string(stream), driver, "scale");
    zero_point = number_text(read_string(stream), driver, "zero point");
}

}  // namespace

// The position in kWords becomes the enumerator, so the list has to stay in DeviceWord's order:
// "neuron-aia" at index 4 gives DeviceWord(4). The match is exact, letter case included, and an
// unknown word gives kOther.
DeviceWord device_word(const std::string& word) {
    static const char* const kWords[] = {"snpe", "snpe-dsp", "snpe-aip", "neuropilot-apu",
                                         "neuron-aia", "tqr"};
    for (size_t i = 0; i < std::size(kWords); ++i)
        if (word == kWords[i]) return DeviceWord(i);
    return DeviceWord::kOther;
}

// Empty pieces are kept, so n separators give n + 1 pieces: "a,,b" gives "a", "" and "b", and an
// empty text gives one empty piece. A trailing comma in a list of scales therefore reaches
// number_text as an empty text and is refused.
std::vector<std::string> split_text(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t from = 0;
    for (size_t at; (at = text.find(separator, from)) != std::string::npos; from = at + 1)
        pieces.push_back(text.substr(from, at - from));
    pieces.push_back(text.substr(from));
    return pieces;
}

namespace {
[[noreturn]] void not_a_number(const std::string& text, const char* driver, const char* field) {
    sdk_fail(std::string(driver) + ": the " + field + " text \"" + text + "\" is not a number");
}
// strtod and strtoll skip leading white space and turn an empty text into 0, so both cases are
// refused up front. The cast is needed because isspace is undefined for negative char values.
bool convertible(const std::string& text) {
    return !text.empty() && !std::isspace(static_cast<unsigned char>(text[0]));
}
}  // namespace

// end stays null when convertible refuses the text and otherwise points at the first unread
// character, so one test covers both: "0.5" stops at the terminator and passes, "0.5x" stops at
// the x and fails.
double number_text(const std::string& text, const char* driver, const char* field) {
    char* end = nullptr;
    double v = convertible(text) ? std::strtod(text.c_str(), &end) : 0;
    if (!end || *end) not_a_number(text, driver, field);
    return v;
}

int64_t integer_text(const std::string& text, const char* driver, const char* field) {
    char* end = nullptr;
    // strtoll reports overflow by clamping and setting errno, and leaves errno alone on success.
    // Without this reset a stale ERANGE from earlier code would refuse a good number.
    errno = 0;
    long long v = convertible(text) ? std::strtoll(text.c_str(), &end, 10) : 0;
    if (!end || *end || errno == ERANGE) not_a_number(text, driver, field);
    return v;
}

namespace {

// Computed in double and rounded to float once, at the end; these are the bits the float form has
// to match. With scale 0.5 and zero point 128, code 130 gives 1 and code 0 gives -64.
float dequantized(uint8_t q, double scale, double zero_point) {
    return static_cast<float>(scale * (static_cast<double>(q) - zero_point));
}

// The float form of the dequantisation: the scale as a pair of floats and
// the product carried exactly by a fused residual, so that one rounding of
// nearly the exact value remains. It runs only where it gives the double
// form's bits for all 256 codes; both loops are branch-free and vectorise.
struct FloatDequant {
    // scale is the float nearest to the double scale, and scale_low is what that rounding lost,
    // itself rounded to a float.
    float zero_point, scale, scale_low;
    bool exact_product;  // scale_low 0: the plain product has the bits

    void run(const uint8_t* __restrict q, uint64_t n, float* __restrict out) const {
        // out has the same type as the members, so the loops work on local copies: the compiler
        // need not reload the parameters after each write.
        const float z = zero_point, s = scale, low = scale_low;
        if (exact_product) {
            for (uint64_t i = 0; i < n; ++i) out[i] = (float(q[i]) - z) * s;
            return;
        }
        for (uint64_t i = 0; i < n; ++i) {
            // The inner fma yields d * s - hi without loss, the outer one adds d * low, and the
            // sum with hi is the last rounding. The grouping matters: in another order, or with
            // reassociation allowed, the small terms would be lost.
            const float d = float(q[i]) - z, hi = d * s;
            out[i] = hi + std::fma(d, low, std::fma(d, s, -hi));
        }
    }
};

// The float form for these parameters, or false where a code would differ.
bool float_dequant(double scale, double zero_point, FloatDequant& f) {
    // Narrowing can change the zero point too, and no correction is carried for that; such
    // parameters are used only if the comparison below still finds equal bits.
    f.zero_point = float(zero_point);
    f.scale = float(scale);
    f.scale_low = float(scale - double(f.scale));
    uint8_t codes[256];
    float want[256];
    // A byte has 256 values, so comparing every one of them settles the question for an output of
    // whatever length.
    for (int q = 0; q < 256; ++q)
        codes[q] = uint8_t(q), want[q] = dequantized(uint8_t(q), scale, zero_point);
    // The plain product is tried first, then the pair of floats. Scale 0.5 with zero point 128
    // passes in the first round, as each product is exact. exact_product keeps the form that
    // passed, and run reads it later.
    for (int k = 0; k < 2; ++k) {
        f.exact_product = k == 0;
        float got[256];
        f.run(codes, 256, got);
        // bit for bit: NaN and the sign of zero included
        if (std::memcmp(got, want, sizeof want) == 0) return true;
    }
    return false;
}

}  // namespace

void dequantize(const uint8_t* q, uint64_t n, double scale, double zero_point, float* out) {
    // Filled in by float_dequant and used only where that returned true.
    FloatDequant f;
    // the check costs 256 codes: worth it on outputs larger than that
    if (n > 4096 && float_dequant(scale, zero_point, f)) {
        f.run(q, n, out);
        return;
    }
    // Both ways give the same bits, so the size threshold changes speed and never results.
    for (uint64_t i = 0; i < n; ++i) out[i] = dequantized(q[i], scale, zero_point);
}

ExternCOprDriverBase::ExternCOprDriverBase(const char* class_name, InputStream& stream)
        : ModelDriver(class_name) {
    // Derived constructors go on reading right after these two strings. m_device keeps the raw
    // text for the descriptor holder, while m_word is the form the branches test.
    m_name = read_string(stream);
    m_device = read_string(stream);
    m_word = device_word(m_device);
}

void ExternCOprDriverBase::load_blob(InputStream& stream) {
    int32_t n = read_value<int32_t>(stream);
    // The length is checked before the vector is sized, so a negative or oversized count ends in
    // error 6 and not in a huge allocation.
    if (n < 0 || uint64_t(n) > stream.bytes_left())
        sdk_error(6, "the operator blob of " + std::to_string(n) + " bytes is not in the model");
    std::vector<uint8_t> blob(static_cast<size_t>(n));
    stream.read(blob.data(), blob.size());
    m_desc = std::make_unique<ExternCOprDescHolder>(m_device, 1, blob.data(), blob.size(),
                                                    m_initialized);
}

// A driver that is not initialised leads to an empty result and a log line, not to an error, so
// callers of the float entries see zero rows.
bool ExternCOprDriverBase::ready_to_segment() const {
    if (!m_initialized) log_level4("do segment while driver not initialized!");
    return m_initialized;
}

HumanSegmentationExternCOprDriver::HumanSegmentationExternCOprDriver(InputStream& stream,
                                                                     LoadContext& context,
                                                                     const DeviceOption& device)
        : ExternSegmentationDriver(kDriverName, stream) {
    // A plug-in word loads a descriptor and "tqr" loads an engine graph. Any other word leaves the
    // driver with neither, and its runs return empty rows.
    if (is_plugin_word(m_word)) {
        if (m_word == DeviceWord::kNeuronAia)
            read_quantization(stream, kDriverName, m_scale, m_zero_point);
        load_blob(stream);
    } else if (m_word == DeviceWord::kTqr) {
        load(stream, context, device);
        require_input("data");
        // Both outputs are optional: a pointer stays null when the graph lacks that output, and
        // segment_graph tests each before reading it.
        if (has_output("score")) m_output = bind_output("score");
        if (has_output("class")) m_class = bind_output("class");
        compile();
    }
}

// The rows point straight into the graph's score output, without a copy, so the next run may
// overwrite them. Without a score output, width and height keep the values the caller set, 0 in
// the context's case.
FloatRows HumanSegmentationExternCOprDriver::segment_graph(const Image& image, int color_space,
                                                           uint64_t channels, uint64_t& width,
                                                           uint64_t& height) {
    const ImageBuffer<uint8_t>& plane = image.plane(color_space);
    engine::HostTensor& data = input("data", {1, channels, image.height(), image.width()});
    image_to_chw_tensor(plane, data.batch_view(0), 0, 0);
    run();
    FloatRows out{{}, 0.f};
    if (m_output) {
        height = m_output->shape(1);
        width = m_output->shape(2);
        // Rows of every batch item are listed: a score map of 2 x 64 x 48 gives 128 rows of 48
        // values, while height still reports 64.
        uint64_t count = 0;
        if (!checked_product({m_output->shape(0), height}, count))
            sdk_fail(std::string(kDriverName) + ": too many rows");
        out.first = map_rows(*m_output, count, width, "the score map");
    }
    if (m_class) {
        require_elements(*m_class, 1, "the class output");
        out.second = m_class->ptr<float>()[0];
    }
    return out;
}

FloatRows HumanSegmentationExternCOprDriver::segment_f32(const Image& image, uint64_t& width,
                                                         uint64_t& height, bool from_uint8,
                                                         uint32_t in_channels,
                                                         uint32_t out_channels) {
    // Cleared even if the call then stops early, so plug-in rows from an earlier float call have
    // to be taken as gone whatever this one returns.
    m_values.clear();
    if (!ready_to_segment()) return {};
    // A four-channel float plane wins over one of N channels. The context's segment never reaches
    // the BGR fallback, as it calls this method only for images that have one of the two.
    int cs = image.has_f32c4() ? Image::F32C4 : image.has_f32cn() ? Image::F32CN : Image::BGR;
    // The graph path uses neither from_uint8 nor out_channels.
    if (m_word == DeviceWord::kTqr) return segment_graph(image, cs, in_channels, width, height);
    if (!is_plugin_word(m_word)) return {};
    // Exactly one of bytes and floats is set from here on, and the channel check and the fill both
    // choose by bytes.
    const ImageBuffer<uint8_t>* bytes = from_uint8 ? &image.plane(cs) : nullptr;
    const ImageBuffer<float>* floats = from_uint8 ? nullptr : &image.plane_f32(cs);
    require_channels(bytes ? bytes->channels : floats->channels, in_channels);
    Fill fill = [&](const engine::HostTensor& item) {
        bytes ? copy_plane(*bytes, item) : copy_plane(*floats, item);
    };
    // m_output is replaced only after the run went through, so an error leaves the earlier tensor
    // in place.
    auto output = std::make_shared<engine::HostTensor>();
    run_to_values(*m_desc, word_dtype(m_word), {1, image.height(), image.width(), in_channels},
                  fill, *output, m_scale, m_zero_point, m_values, width, height);
    m_output = output;
    // out_channels comes from the caller, not from the output, so value_rows has to test it. For
    // an output of 1 x 64 x 48 x 2, a count of 2 gives a step of 96 and 64 * 96 = 6144 values,
    // which fits; a count of 3 asks for 64 * 144 = 9216 and ends in error 10.
    uint64_t step = 0;
    if (!checked_product({width, out_channels}, step))
        sdk_error(10, "out_channels " + std::to_string(out_channels) + " is too large");
    return {value_rows(m_values, height, width, step), 0.f};
}

FloatRows HumanSegmentationExternCOprDriver::segment(const Image& image, uint64_t& width,
                                                     uint64_t& height) {
    m_values.clear();
    if (!ready_to_segment()) return {};
    bool f32c4 = image.has_f32c4();
    uint64_t channels = image.channels();
    int cs = f32c4 ? Image::F32C4 : Image::BGR;
    if (m_word == DeviceWord::kTqr) return segment_graph(image, cs, channels, width, height);
    if (!is_plugin_word(m_word)) return {};
    const ImageBuffer<float>* floats = f32c4 ? &image.plane_f32(Image::F32C4) : nullptr;
    // Without a four-channel float plane the BGR bytes are fed, so the image has to have 3
    // channels; otherwise its count has to equal that of the float plane.
    if (channels != (floats ? floats->channels : 3)) sdk_fail("the images are not in the same shape");
    Fill fill = [&](const engine::HostTensor& item) {
        if (floats) return copy_plane(*floats, item);
        image_to_hwc_tensor(image.plane(Image::BGR), item, 0, 0);
    };
    auto output = std::make_shared<engine::HostTensor>();
    run_to_values(*m_desc, word_dtype(m_word), {1, image.height(), image.width(), channels}, fill,
                  *output, m_scale, m_zero_point, m_values, width, height);
    m_output = output;
    // The step is width alone, one value per pixel; only segment_f32 takes a channel count for the
    // output.
    return {value_rows(m_values, height, width, width), 0.f};
}

ByteRows HumanSegmentationExternCOprDriver::segment_u8(const Image& image, uint64_t& width,
                                                       uint64_t& height) {
    if (!m_initialized) return {};
    // "neuron-aia" is excluded as well: its output bytes are quantised codes that need a scale and
    // zero point, and this entry returns the operator's bytes unconverted.
    if (!is_plugin_word(m_word) || m_word == DeviceWord::kNeuronAia) return {};
    engine::HostTensor input =
            cpux_tensor(dnn::dtype::Uint8(), {1, image.height(), image.width(), 3});
    image_to_hwc_tensor(image.plane(Image::BGR), input.batch_view(0), 0, 0);
    auto output = std::make_shared<engine::HostTensor>(input.comp_node(),
                                                       dnn::TensorLayout(dnn::dtype::Uint8()));
    run_single(*m_desc, input, *output);
    // The returned rows point into this tensor, so m_output has to keep it alive past the return.
    // The next plug-in run of any of the three entries replaces m_output and ends these rows.
    m_output = output;
    height = output->shape(1);
    width = output->shape(2);
    // s1 x s3 rows of width bytes, which an empty batch axis does not hold
    uint64_t count = height * output->shape(3);
    // An output of 1 x 64 x 48 x 2 gives 64 * 2 = 128 rows of 48 bytes, 6144 in all, while height
    // reports 64.
    return {value_rows(output->ptr<uint8_t>(), output->layout().total_nr_elems(), count, width,
                       width),
            0.f};
}

HumanSegmentationDlaDriver::HumanSegmentationDlaDriver(InputStream& stream, LoadContext&,
                                                       const DeviceOption&)
        : ExternSegmentationDriver(kDlaName, stream) {
    // For any other word nothing more is read and no descriptor is made; segment then returns
    // empty rows.
    if (m_word != DeviceWord::kNeuronAia) return;
    std::string count_text = read_string(stream);
    std::vector<std::string> scales = split_text(read_string(stream), ',');
    std::vector<std::string> zero_points = split_text(read_string(stream), ',');
    m_output_count = integer_text(count_text, kDlaName, "output count");
    // The lower bound guarantees that m_outputs[0] exists in segment, and that converting the
    // count to size_t cannot wrap.
    if (m_output_count < 1 || m_output_count > kMaxDlaOutputs)
        sdk_fail(std::string(kDlaName) + ": an output count of " + count_text + " (1 to " +
                 std::to_string(kMaxDlaOutputs) + ")");
    // Spare scales are accepted, but each needs a zero point because the loop below indexes both
    // lists by scale. A count of 2 accepts 3 scales with 3 zero points and refuses 3 scales with
    // 2.
    if (scales.size() < size_t(m_output_count) || zero_points.size() < scales.size())
        sdk_fail(std::string(kDlaName) + ": " + std::to_string(scales.size()) + " scales and " +
                 std::to_string(zero_points.size()) + " zero points for " + count_text +
                 " outputs");
    for (size_t i = 0; i < scales.size(); ++i) {
        m_scales.push_back(number_text(scales[i], kDlaName, "scale"));
        m_zero_points.push_back(number_text(zero_points[i], kDlaName, "zero point"));
    }
    load_blob(stream);
}

FloatRows HumanSegmentationDlaDriver::segment(const Image& image, uint64_t& width,
                                              uint64_t& height) {
    m_values.clear();
    if (!ready_to_segment()) return {};
    if (m_word != DeviceWord::kNeuronAia) return {};
    if (image.channels() != 3) sdk_fail("the images are not in the same shape");
    engine::HostTensor input = cpux_tensor(dnn::dtype::Uint8(), {1, image.height(), image.width(), 3});
    image_to_hwc_tensor(image.plane(Image::BGR), input.batch_view(0), 0, 0);
    ExternCOprTensor in = to_extern_c_opr_tensor(input);

    size_t count = size_t(m_output_count);
    require_outputs(*m_desc, count);
    std::vector<ExternCOprShape> shapes(count);
    m_desc->infer_shape(&in.shape, shapes.data());
    // m_outputs owns the memory that the records in outs describe, so it must not be reassigned
    // before execute and the dequantisation are done.
    m_outputs.assign(count, engine::HostTensor());
    std::vector<ExternCOprTensor> outs(shapes.size());
    uint64_t total = 0;
    // Every output has to exist at its final size before execute, which fills them all in one
    // call. total adds up their elements so that m_values is sized once and the row pointers stay
    // valid.
    for (size_t i = 0; i < count; ++i) {
        m_outputs[i] = engine::HostTensor(input.comp_node(), dnn::TensorLayout(dnn::dtype::Uint8()));
        m_outputs[i].resize(output_shape(shapes[i]));
        outs[i] = to_extern_c_opr_tensor(m_outputs[i]);
        total += m_outputs[i].layout().total_nr_elems();
    }
    m_desc->execute(&in, outs.data());
    m_values.resize(total);
    // Only the first output sets height and width, yet rows of all outputs are listed, each width
    // values long. Outputs of 1 x 4 x 6 x 1 and 1 x 2 x 6 x 1 give 24 + 12 = 36 values and 6 rows
    // with height 4 and width 6; rows 4 and 5 belong to the second output.
    height = m_outputs[0].shape(1);
    width = m_outputs[0].shape(2);
    uint64_t at = 0, row_total = 0;
    for (size_t i = 0; i < count; ++i) {
        uint64_t n = m_outputs[i].layout().total_nr_elems();
        // Scales and zero points are matched to outputs by position, and at advances by each
        // output's element count, so the floats lie end to end.
        dequantize(m_outputs[i].ptr<uint8_t>(), n, m_scales[i], m_zero_points[i],
                   m_values.data() + at);
        at += n;
        row_total += m_outputs[i].shape(1);
    }
    return {value_rows(m_values, row_total, width, width), 0.f};
}

std::unique_ptr<ExternSegmentationDriver> make_human_segmentation_extern_c_opr_driver(
        InputStream& stream, LoadContext& context, const DeviceOption& device) {
    // The kind comes off the stream here, before a constructor reads the name. The list holds two
    // kinds, so whatever passes and is not "seg/human" goes to the Dla driver.
    std::string kind = check_model_kind(stream, "HumanSegmentationDriver",
                                        {"seg/human", "seg/human_dla"});
    if (kind == "seg/human")
        return std::make_unique<HumanSegmentationExternCOprDriver>(stream, context, device);
    return std::make_unique<HumanSegmentationDlaDriver>(stream, context, device);
}

HumanSegmentationExternCOprContext::HumanSegmentationExternCOprContext(FileConfigReader& reader,
                                                                       const DeviceOption* option)
        : HumanContext(reader, option, "HumanSegContext",
                       make_human_segmentation_extern_c_opr_driver) {}

namespace {
// The list is moved into the context before result.rows takes its address, since a list local to
// the caller would be gone after the return. For bytes the cast changes only the pointer type: the
// rows still lead to uint8_t values and have to be read as such.
template <typename T>
const HumanSegResult& fill_result(HumanSegResult& result, std::vector<const T*>& list,
                                  std::pair<std::vector<const T*>, float>&& out, uint64_t width,
                                  uint64_t height) {
    list = std::move(out.first);
    result.height = height;
    result.width = width;
    result.rows = reinterpret_cast<const float* const*>(list.data());
    result.class_value = out.second;
    return result;
}
}  // namespace

const HumanSegResult& HumanSegmentationExternCOprContext::segment(const Image& image,
                                                                  bool from_uint8,
                                                                  uint32_t in_channels,
                                                                  uint32_t out_channels) {
    // The lock covers the run and the filling of m_result, not the caller's reading: the reference
    // stays valid, but the next call changes what it refers to.
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t width = 0, height = 0;
    // Without a float plane, from_uint8 and both channel counts go unused.
    FloatRows out = image.has_f32c4() || image.has_f32cn()
                            ? m_driver->segment_f32(image, width, height, from_uint8, in_channels,
                                                    out_channels)
                            : m_driver->segment(image, width, height);
    return fill_result(m_result, m_rows, std::move(out), width, height);
}

// A separate record and row list let a float result survive a byte call. The reverse does not hold
// for the rows, as a float plug-in run replaces the tensor that byte rows point into.
const HumanSegResult& HumanSegmentationExternCOprContext::segment_u8(const Image& image) {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t width = 0, height = 0;
    ByteRows out = m_driver->segment_u8(image, width, height);
    return fill_result(m_result_u8, m_rows_u8, std::move(out), width, height);
}

HumanSegmentationAIADriver::HumanSegmentationAIADriver(InputStream& stream, LoadContext&,
                                                       const DeviceOption&)
        : ExternCOprDriverBase("HumanSegmentationAIADriver", stream) {
    if (m_word != DeviceWord::kNeuronAia) return;
    read_quantization(stream, "HumanSegmentationAIADriver", m_scale, m_zero_point);
    load_blob(stream);
}

FloatRows HumanSegmentationAIADriver::segment(const Image& image, uint64_t& width,
                                              uint64_t& height, bool from_uint8,
                                              int32_t in_channels) {
    m_values.clear();
    if (!ready_to_segment()) return {};
    if (m_word != DeviceWord::kNeuronAia) return {};
    // One channel selects the gray plane and every other count BGR; require_channels then refuses
    // a count the chosen plane does not have.
    const ImageBuffer<uint8_t>* bytes =
            from_uint8 ? &image.plane(in_channels == 1 ? Image::GRAY : Image::BGR) : nullptr;
    int cs = in_channels == 1   ? Image::F32C1
             : in_channels == 3 ? Image::F32C3
             : in_channels == 4 ? Image::F32C4
                                : Image::BGR;
    const ImageBuffer<float>* floats = from_uint8 ? nullptr : &image.plane_f32(cs);
    // The detour through uint32_t turns a negative count into a huge one, -1 becoming 4294967295,
    // so it fails the comparison before in_channels shapes the input.
    require_channels(bytes ? bytes->channels : floats->channels, uint64_t(uint32_t(in_channels)));
    Fill fill = [&](const engine::HostTensor& item) {
        bytes ? copy_plane(*bytes, item) : copy_plane(*floats, item);
    };
    run_to_values(*m_desc, dnn::dtype::Uint8(),
                  {1, image.height(), image.width(), uint64_t(in_channels)}, fill, m_output,
                  m_scale, m_zero_point, m_values, width, height);
    return {value_rows(m_values, height, width, width), 0.f};
}

HumanSegmentationAIAExternCOprContext::HumanSegmentationAIAExternCOprContext(
        FileConfigReader& reader, const DeviceOption* option)
        : HumanContext(reader, option, "HumanSegContext",
                       [](InputStream& stream, LoadContext& context, const DeviceOption& device) {
                           // The kind has to leave the stream before the driver's constructor
                           // reads the name. Setting the log level to 0 is a side effect of making
                           // this context.
                           check_model_kind(stream, "HumanSegmentationAIADriver", {"seg/human"});
                           set_log_level(0);
                           return std::make_unique<HumanSegmentationAIADriver>(stream, context,
                                                                               device);
                       }) {}

const HumanSegResult& HumanSegmentationAIAExternCOprContext::segment(const Image& image,
                                                                     bool from_uint8,
                                                                     int32_t in_channels) {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t width = 0, height = 0;
    FloatRows out = m_driver->segment(image, width, height, from_uint8, in_channels);
    return fill_result(m_result, m_rows, std::move(out), width, height);
}

}  // namespace sdk

namespace {

// The extern-C makers: a context whose driver made no descriptor is
// destroyed after "<class> create failed", *result null, status 1.
template <typename Context>
struct ExternCFamily : sdk::HumanFamily<Context> {
    // There is no general body: each context used with this family needs its own specialisation
    // below, or the program does not link.
    static const char* failure_line();
    static std::unique_ptr<sdk::ContextBase> make(sdk::FileConfigReader& reader,
                                                  const DeviceOption* option) {
        auto ctx = std::make_unique<Context>(reader, option);
        if (ctx->driver().initialized()) return ctx;
        if (sdk::log_enabled(4)) sdk::sdk_log(4, failure_line());
        return nullptr;
    }
};

template <>
const char* ExternCFamily<sdk::HumanSegmentationExternCOprContext>::failure_line() {
    return "HumanSegmentationExternCOprContext create failed";
}
template <>
const char* ExternCFamily<sdk::HumanSegmentationAIAExternCOprContext>::failure_line() {
    return "HumanSegmentationAIAExternCOprContext create failed";
}

// ContextMaker's status, 1 where the family made no context.
int extern_c_status(int status, void** result) {
    // *result is read only after an OK status, so a null result pointer relies on the maker having
    // returned another status.
    if (status == VYN_STATUS_OK && !*result) return VYN_STATUS_FAILED;
    return status;
}

using ExternFamily = ExternCFamily<sdk::HumanSegmentationExternCOprContext>;
using AiaFamily = ExternCFamily<sdk::HumanSegmentationAIAExternCOprContext>;

}  // namespace

int VYN_HUM_make_human_segmentation_extern_c_opr_context_from_file(
        const char* config_path, const DeviceOption* device_option, void** result) {
    // result is passed as a pointer and not as *result because argument evaluation order is not
    // fixed: the value could be read before the maker had written it.
    return extern_c_status(
            sdk::ContextMaker<ExternFamily>::from_file(config_path, device_option, result), result);
}

int VYN_HUM_make_human_segmentation_extern_c_opr_context_from_memory(
        const void* config_data, const DeviceOption* device_option, void** result) {
    return extern_c_status(
            sdk::ContextMaker<ExternFamily>::from_memory(config_data, device_option, result),
            result);
}

int VYN_HUM_segment_extern_c_opr(void* ctx, const Image* image, const void* /*unused*/,
                                 const HumanSegResult** result, bool from_uint8,
                                 uint32_t in_channels, uint32_t out_channels) {
    // The caller gets the address of a record inside the context, not a copy, so it changes with
    // the next such call and dies with the context.
    return sdk::context_entry<sdk::HumanSegmentationExternCOprContext>(
            ctx, {{image, "image"}, {result, "result"}},
            [&](sdk::HumanSegmentationExternCOprContext& c) {
                *result = &c.segment(*sdk::image_of(image), from_uint8, in_channels, out_channels);
                return int(VYN_STATUS_OK);
            });
}

int VYN_HUM_segment_extern_c_opr_uint8(void* ctx, const Image* image, const void* /*unused*/,
                                       const HumanSegResult** result) {
    return sdk::context_entry<sdk::HumanSegmentationExternCOprContext>(
            ctx, {{image, "image"}, {result, "result"}},
            [&](sdk::HumanSegmentationExternCOprContext& c) {
                *result = &c.segment_u8(*sdk::image_of(image));
                return int(VYN_STATUS_OK);
            });
}

int VYN_HUM_make_human_segmentation_aia_extern_c_opr_context_from_file(
        const char* config_path, const DeviceOption* device_option, void** result) {
    return extern_c_status(
            sdk::ContextMaker<AiaFamily>::from_file(config_path, device_option, result), result);
}

int VYN_HUM_make_human_segmentation_aia_extern_c_opr_context_from_memory(
        const void* config_data, const DeviceOption* device_option, void** result) {
    return extern_c_status(
            sdk::ContextMaker<AiaFamily>::from_memory(config_data, device_option, result),
            result);
}

int VYN_HUM_segment_aia_extern_c_opr(void* ctx, const Image* image, const void* /*unused*/,
                                     const HumanSegResult** result, bool from_uint8,
                                     uint32_t in_channels, uint32_t /*unused7*/) {
    // The last count is ignored because this driver's rows always lie width values apart.
    return sdk::context_entry<sdk::HumanSegmentationAIAExternCOprContext>(
            ctx, {{image, "image"}, {result, "result"}},
            [&](sdk::HumanSegmentationAIAExternCOprContext& c) {
                *result = &c.segment(*sdk::image_of(image), from_uint8, int32_t(in_channels));
                return int(VYN_STATUS_OK);
            });
}
