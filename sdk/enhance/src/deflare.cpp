/*
 * Runs models through an external C operator descriptor instead of an engine graph. In both
 * drivers the picture is copied into a dense CPU tensor, the operator infers the output shape, an
 * output tensor of that size is made, and the operator fills it. One driver returns the raw output
 * for the two SNPE device words; the other turns output bytes into float rows for the Neuron word.
 * The contexts lock around the driver and keep a record pointing into its memory, which is why a
 * new output replaces the last one only after the run has succeeded.
 */
#include "sdk/enhance/deflare.h"

#include "sdk/context_maker.h"
#include "sdk/enhance/common.h"
#include "sdk/family.h"
#include "sdk/log.h"
#include "sdk/model/network.h"

namespace sdk {

namespace {

void log_level4(const std::string& text) {
    if (log_enabled(4)) sdk_log(4, text);
}

// The tensor starts with a type but no shape, so callers have to resize it before they write to
// it.
engine::HostTensor cpux_tensor(dnn::DType dtype) {
    return engine::HostTensor(load_comp_node_from_locator("cpux"), dnn::TensorLayout(dtype));
}

// The record borrows the tensor's memory: the tensor must outlive it and must not be resized while
// the record is in use. The code must name the same element type as the tensor, because nothing
// here compares them.
ExternCOprTensor record_of(const engine::HostTensor& t, ExternCOprDType code) {
    ExternCOprTensor r{};
    r.dtype = code;
    r.shape.ndim = uint32_t(t.shape().ndim);
    for (size_t k = 0; k < t.shape().ndim; ++k) r.shape.shape[k] = uint32_t(t.shape(k));
    r.data = t.raw_ptr();
    return r;
}

// The inferred output (at most 4 axes, its bytes in 64 bits) on the tensor.
void size_output(const ExternCOprShape& s, engine::HostTensor& out) {
    // The operator chooses the axis count itself, so it is tested before it is used to read the
    // shape array.
    if (s.ndim > 4 || s.ndim < 1)
        sdk_fail("the extern-C operator gives an output of " + std::to_string(s.ndim) + " axes");
    // the records describe item 0: an output of no item would leave them
    // pointing at nothing
    if (s.shape[0] == 0) sdk_fail("the extern-C operator gives an output of no item");
    std::vector<size_t> d(s.shape, s.shape + s.ndim);
    uint64_t n = 0;
    // Missing axes count as 1, and the last factor allows two bytes per element, the widest type
    // used here. A shape of {1, 4, 5} is tested as 1 * 4 * 5 * 1 * 2 = 40.
    if (!checked_product({d.size() > 0 ? d[0] : 1, d.size() > 1 ? d[1] : 1,
                          d.size() > 2 ? d[2] : 1, d.size() > 3 ? d[3] : 1, 2},
                         n))
        sdk_fail("the extern-C operator gives an output too large to hold");
    dnn::TensorShape shape;
    shape.ndim = s.ndim;
    for (uint32_t k = 0; k < s.ndim; ++k) shape[k] = s.shape[k];
    out.resize(shape);
    out.raw_ptr();
}

// Returns the stream it was given so that the kind can be checked inside the initializer list,
// before the base class starts to read.
InputStream& after_kind(InputStream& stream) {
    check_model_kind(stream, "DeflareDriver", {"deflare/scene"});
    return stream;
}

}  // namespace

DeflareExternCOprImpl::DeflareExternCOprImpl(InputStream& stream, LoadContext&,
                                             const DeviceOption&)
        : ExternCOprDriverBase("DeflareExternCOprImpl", stream) {
    // The blob is read for the two SNPE words only; with another word run returns an empty list.
    if (m_word == DeviceWord::kSnpeDsp || m_word == DeviceWord::kSnpeAip) load_blob(stream);
}

// Returns one pointer on success and an empty list on failure. The three sizes are written only on
// success, so the caller must test the list before using them.
std::vector<const void*> DeflareExternCOprImpl::run(const Image& image, uint64_t& width,
                                                    uint64_t& height, uint64_t& channels) {
    if (!m_initialized) return {};
    // The 16-bit plane wins when the image has one, and the 8-bit BGR plane is the fallback. The
    // choice also sets the element type of the output.
    const bool int16 = image.has_rggbcn();
    if (!int16 && !image.has_bgr()) {
        log_level4("DeflareExternCOprImpl predict failed, invalid data type.");
        return {};
    }
    if (m_word != DeviceWord::kSnpeDsp && m_word != DeviceWord::kSnpeAip) return {};
    // the plane copied whole into a dense tensor of its own channel count
    const dnn::DType dtype = int16 ? dnn::DType(dnn::dtype::Int16()) : dnn::DType(dnn::dtype::Uint8());
    const ExternCOprDType code = int16 ? EXTERN_C_OPR_INT16 : EXTERN_C_OPR_UINT8;
    engine::HostTensor in = cpux_tensor(dtype);
    if (int16) {
        const ImageBuffer<uint16_t>& p = image.plane16(Image::RGGBCN);
        in.resize({1, p.rows, p.cols, p.channels});
        // The plane holds uint16_t and the tensor Int16, so the cast copies the samples bit for
        // bit without scaling: 1023 stays 1023.
        copy_rows(p, reinterpret_cast<uint16_t*>(in.raw_ptr()));
    } else {
        const ImageBuffer<uint8_t>& p = image.plane(Image::BGR);
        in.resize({1, p.rows, p.cols, p.channels});
        copy_rows(p, in.raw_ptr());
    }
    ExternCOprTensor in_record = record_of(in, code);
    ExternCOprShape shape{};
    shape.ndim = 4;
    m_desc->infer_shape(&in_record.shape, &shape);
    // The last output stays held until this run has one: a failed run hands
    // the caller the context's last record again, which points into it.
    engine::HostTensor out = cpux_tensor(dtype);
    size_output(shape, out);
    ExternCOprTensor out_record = record_of(out, code);
    // An exception from the operator becomes an empty list, which the context reports as
    // VYN_STATUS_FAILED. Errors found by size_output are thrown outside this block and do leave
    // the method.
    try {
        m_desc->execute(&in_record, &out_record);
    } catch (...) {
        log_level4("DeflareExternCOprImpl model execute failed");
        return {};
    }
    // Axis 3 is read below, so fewer axes cannot be accepted. The test comes before the move, so
    // the last output survives a refusal.
    if (out.shape().ndim != 4) sdk_fail("DeflareExternCOprImpl: the output has not 4 dimensions");
    // From here the pointer in the context's record is out of date; predict replaces it before it
    // releases its lock.
    m_output = std::move(out);
    height = m_output.shape(1);
    width = m_output.shape(2);
    channels = m_output.shape(3);
    return {m_output.raw_ptr()};
}

DeflareDriver::DeflareDriver(InputStream& stream, LoadContext&, const DeviceOption&)
        : ExternCOprDriverBase("DeflareDriver", after_kind(stream)) {
    // The scale, the zero point and the blob are read in this order, and only for the Neuron word.
    if (m_word != DeviceWord::kNeuronAia) return;
    m_scale = number_text(read_string(stream), "DeflareDriver", "scale");
    m_zero_point = number_text(read_string(stream), "DeflareDriver", "zero point");
    load_blob(stream);
}

std::vector<const float*> DeflareDriver::run(const Image& image, int mode, uint64_t& width,
                                             uint64_t& height) {
    if (!m_initialized || m_word != DeviceWord::kNeuronAia) {
        // no output: the context's record reads as empty
        m_values.clear();
        if (!m_initialized) log_level4("do deflare while driver not initialized!");
        return {};
    }
    engine::HostTensor in = cpux_tensor(dnn::dtype::Uint8());
    in.resize({1, image.height(), image.width(), 4});
    // Only mode 0 copies the picture in. Any other mode runs the network on this all-zero input,
    // which still has the picture's height and width.
    zero_tensor(in);
    if (mode == 0) {
        const ImageBuffer<uint8_t>& p = image.plane(Image::RGBA);
        copy_rows(p, in.raw_ptr());
    }
    ExternCOprTensor in_record = to_extern_c_opr_tensor(in);
    ExternCOprShape shape{};
    shape.ndim = 4;
    m_desc->infer_shape(&in_record.shape, &shape);
    // The new output is made aside: a failed run leaves the last one, into
    // which the context's record still points.
    engine::HostTensor out = cpux_tensor(dnn::dtype::Uint8());
    size_output(shape, out);
    ExternCOprTensor out_record = to_extern_c_opr_tensor(out);
    m_desc->execute(&in_record, &out_record);
    // Height and width are read from axes 1 and 2, so at least three axes are needed.
    if (out.shape().ndim < 3) sdk_fail("DeflareDriver: the output has fewer than 3 dimensions");
    const uint64_t n = out.shape().total_nr_elems();
    const uint8_t* q = out.ptr<uint8_t>();
    std::vector<float> values(n);
    // Maps each byte back to a real value. With a scale of 0.5 and a zero point of 128, byte 130
    // gives 1.0, byte 128 gives 0 and byte 0 gives -64. The sum is done in double and rounded to
    // float once.
    for (uint64_t i = 0; i < n; ++i) values[i] = float(m_scale * (double(q[i]) - m_zero_point));
    m_output = std::move(out);
    // The swap comes after the steps that can refuse the output, so the old values stay intact
    // until the new ones are complete.
    m_values.swap(values);
    height = m_output.shape(1);
    width = m_output.shape(2);
    std::vector<const float*> rows;
    // Rows lie width floats apart: for an output of {1, 4, 5}, row 3 starts at float 15.
    for (uint64_t i = 0; i < height; ++i) rows.push_back(m_values.data() + i * width);
    return rows;
}

DeflareExternCOprContext::DeflareExternCOprContext(FileConfigReader& reader,
                                                   const DeviceOption* option)
        : HumanContext(reader, option, "DeflareExternCOprContext") {}

// Copies the record to the caller in both cases. After a failed run it is still the record of the
// last good one, so only the status tells whether the data is new. Its data pointer leads into the
// driver's output and lasts until the next successful run.
int DeflareExternCOprContext::predict(const Image& image, DeflareExternCOprResult& out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t width = 0, height = 0, channels = 0;
    std::vector<const void*> list = m_driver->run(image, width, height, channels);
    if (!list.empty()) {
        m_result.height = height;
        m_result.width = width;
        m_result.channels = channels;
        m_result.data = list[0];
    }
    out = m_result;
    return list.empty() ? VYN_STATUS_FAILED : VYN_STATUS_OK;
}

DeflareAIAExternCOprContext::DeflareAIAExternCOprContext(FileConfigReader& reader,
                                                         const DeviceOption* option)
        : HumanContext(reader, option, "HumanSegContext") {}

const DeflareAIAResult& DeflareAIAExternCOprContext::predict(const Image& image, int mode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    uint64_t width = 0, height = 0;
    // The row pointers are kept in a member because the record points at the array itself. A run
    // without output leaves the sizes at zero, and callers should go by those and not by the data
    // pointer.
    m_rows = m_driver->run(image, mode, width, height);
    m_result = {height, width, m_rows.data()};
    return m_result;
}

}  // namespace sdk

namespace {

// A context whose driver made no descriptor is destroyed after its line.
template <typename Context, typename Line>
struct DeflareFamily : sdk::DefaultKeyPack {
    using Option = DeviceOption;
    static std::unique_ptr<sdk::ContextBase> make(sdk::FileConfigReader& reader,
                                                  const DeviceOption* option) {
        auto ctx = std::make_unique<Context>(reader, option);
        // A constructor that returns normally is not enough: the driver may have ended up without
        // a descriptor, and then null is returned in place of the context.
        if (ctx->driver().initialized()) return ctx;
        if (sdk::log_enabled(4)) sdk::sdk_log(4, Line::kText);
        return nullptr;
    }
};

// The log texts are wrapped in types because a string literal cannot itself be a template
// argument.
struct FileLine {
    static constexpr const char* kText = "DeflareExternCOprContext create failed";
};
struct MemoryLine {
    static constexpr const char* kText = "DeflareExternCOprDriver create failed";
};
struct AiaLine {
    static constexpr const char* kText = "DeflareAIAExternCOprContext create failed";
};

using DeflareFileFamily = DeflareFamily<sdk::DeflareExternCOprContext, FileLine>;
// The memory maker sets the engine log level to 2 before it reads the pack.
struct DeflareMemoryFamily : DeflareFamily<sdk::DeflareExternCOprContext, MemoryLine> {
    // Hides the inherited function of the same name, so a maker using this family lowers the log
    // level first and then opens the pack as usual.
    static std::unique_ptr<sdk::FileConfigReader> open_memory(const void* data) {
        sdk::lower_engine_log_level();
        return sdk::DefaultKeyPack::open_memory(data);
    }
};
using DeflareAiaFamily = DeflareFamily<sdk::DeflareAIAExternCOprContext, AiaLine>;

}  // namespace

int VYN_make_deflare_extern_c_opr_context_from_file(const char* config_path,
                                                    const DeviceOption* device_option,
                                                    void** result) {
    return sdk::ContextMaker<DeflareFileFamily>::from_file(config_path, device_option, result);
}

int VYN_make_deflare_extern_c_opr_context_from_memory(const void* config_data,
                                                      const DeviceOption* device_option,
                                                      void** result) {
    return sdk::ContextMaker<DeflareMemoryFamily>::from_memory(config_data, device_option, result);
}

int VYN_deflare_snpe_predict(void* ctx, const Image* image, DeflareExternCOprResult* result) {
    return sdk::context_entry<sdk::DeflareExternCOprContext>(
            ctx, {{image, "image"}, {result, "result"}}, [&](sdk::DeflareExternCOprContext& c) {
                const sdk::Image* i = sdk::image_as(image);
                if (!i) return int(VYN_STATUS_WRONG_CONTEXT);
                // The caller's struct is filled even when the status is VYN_STATUS_FAILED, with
                // the record of the last good run.
                return c.predict(*i, *result);
            });
}

int VYN_DeflareAIA_make_extern_c_opr_context_from_file(const char* config_path,
                                                       const DeviceOption* device_option,
                                                       void** result) {
    return sdk::ContextMaker<DeflareAiaFamily>::from_file(config_path, device_option, result);
}

int VYN_DeflareAIA_make_extern_c_opr_context_from_memory(const void* config_data,
                                                         const DeviceOption* device_option,
                                                         void** result) {
    return sdk::ContextMaker<DeflareAiaFamily>::from_memory(config_data, device_option, result);
}

int VYN_deflare_aia_extern_c_opr(void* ctx, const Image* image, const int* mode,
                                 const DeflareAIAResult** result) {
    return sdk::context_entry<sdk::DeflareAIAExternCOprContext>(
            ctx, {{image, "image"}, {result, "result"}, {mode, "mode"}},
            [&](sdk::DeflareAIAExternCOprContext& c) {
                const sdk::Image* i = sdk::image_as(image);
                if (!i) return int(VYN_STATUS_WRONG_CONTEXT);
                *result = &c.predict(*i, *mode);
                // This status also covers a run that gave no output; the caller sees that only as
                // a record of zero height and width.
                return int(VYN_STATUS_OK);
            });
}
