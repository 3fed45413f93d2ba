/*
 * Scores a face region of an image with a small single-channel model. The context checks the box,
 * then the driver takes one plane, crops it to the box, resizes it into the input tensor,
 * optionally mirrored, and runs the network. The driver crops without checking the box again, so
 * it relies on PerclosContext::predict having done so. The score is kept in a member of the
 * context, and the caller's pointer refers to it until the next predict overwrites the value.
 */
#include "sdk/liveness/perclos.h"

#include <algorithm>

#include "monitor_frame.h"
#include "sdk/context_maker.h"
#include "sdk/family.h"
#include "sdk/image/ops.h"
#include "sdk/model/load_context.h"

namespace sdk {

namespace {

// Channel 2 (red of BGR) of a 3-channel plane.
ImageBuffer<uint8_t> red_channel(const ImageBuffer<uint8_t>& bgr) {
    // The output is packed, one byte per pixel. Both buffers are addressed through ptr(r), so a
    // source row may be longer than its pixels.
    ImageBuffer<uint8_t> out(bgr.rows, bgr.cols, 1, bgr.cols);
    for (uint64_t r = 0; r < bgr.rows; ++r) {
        const uint8_t* src = bgr.ptr(r);
        uint8_t* dst = out.ptr(r);
        // The pixels are interleaved by three: column 4 is read from byte 4 * 3 + 2 = 14.
        for (uint64_t c = 0; c < bgr.cols; ++c) dst[c] = src[c * 3 + 2];
    }
    return out;
}

}  // namespace

// The kind check sits in the base initialiser because it has to take its part of the stream before
// the sides are read in the body.
PerclosDriver::PerclosDriver(InputStream& stream, LoadContext& context, const DeviceOption& device)
        : ModelDriver(check_barred_kind(stream, "PerclosDriver", "drv/perclos"), stream) {
    m_height = read_input_side(stream, "PerclosDriver");
    m_width = read_input_side(stream, "PerclosDriver");
    m_pred = load_with_output(stream, context, device, "pred");
    // Same shape as run() asks for, and only possible once the graph is loaded.
    ModelDriver::warm_up("data", {1, 1, size_t(m_height), size_t(m_width)});
}

std::vector<float> PerclosDriver::run(const Image& image, IntRect face, bool mirror,
                                      bool use_color) {
    if (use_color) m_color_space = Image::BGR;
    const ImageBuffer<uint8_t>& plane = image.plane(m_color_space);
    // The crop and the tensor below have one channel, so an interleaved BGR plane is reduced
    // first; another plane is used as it is.
    ImageBuffer<uint8_t> single = m_color_space == Image::BGR ? red_channel(plane) : plane;
    ImageBuffer<uint8_t> crop = single;
    // A box equal to the full image needs no crop; right and bottom are exclusive, so they equal
    // the width and the height then.
    bool whole = face.left == 0 && face.top == 0 && uint64_t(face.right) == image.width() &&
                 uint64_t(face.bottom) == image.height();
    if (!whole) {
        // Left 10, right 50, top 20 and bottom 80 give 60 rows of 40 bytes. Neither difference can
        // be zero or negative, as predict refuses such a box.
        crop = ImageBuffer<uint8_t>(uint64_t(face.bottom - face.top),
                                    uint64_t(face.right - face.left), 1,
                                    uint64_t(face.right - face.left));
        crop_image<uint8_t>(single, crop, uint32_t(face.top), uint32_t(face.bottom),
                            uint32_t(face.left), uint32_t(face.right));
    }
    size_t rows = size_t(m_height), cols = size_t(m_width);
    engine::HostTensor& data = input("data", {1, 1, rows, cols});
    // Laid over the tensor's own bytes, so the resize or the flip writes the model input directly.
    auto in = ImageBuffer<uint8_t>::wrap(data.batch_view(0).ptr<uint8_t>(), rows, cols, 1);
    if (mirror) {
        // The flip reads one buffer and writes another, hence the extra one of the model's size.
        ImageBuffer<uint8_t> tmp(rows, cols, 1, cols);
        resize_image(crop, tmp, kLinear);
        flip_image(tmp, in, false, true);
    } else {
        resize_image(crop, in, kLinear);
    }
    ModelDriver::run();
    const engine::HostTensor& pred = *m_pred;
    // An output that is not two-dimensional yields no values, which predict turns into its
    // fallback score.
    if (pred.shape().ndim != 2) return {};
    const float* values = pred.ptr<float>();
    // Counts rows and not elements: an output of 1 x 2 gives one value, the first. The minimum
    // keeps the copy inside the tensor.
    size_t n = std::min(pred.shape(0), pred.layout().total_nr_elems());
    return std::vector<float>(values, values + n);
}

PerclosContext::PerclosContext(FileConfigReader& reader, const DeviceOption* option) {
    check_single_model(reader, "PerclosContext");
    m_device_option = hold_device_option(option);
    m_driver = make_model_driver<PerclosDriver>(reader, m_device_option);
}

// Signs are tested before the casts to unsigned, where a negative side would turn huge. The far
// edges may touch the border: in an image 100 wide, right = 100 passes and 101 does not.
int PerclosContext::predict(const Image& image, IntRect face, bool mirror, bool use_color,
                            const float*& result) {
    // the box is cropped as given: it must lie inside the image
    if (face.left < 0 || face.top < 0 || face.right <= face.left || face.bottom <= face.top ||
        uint64_t(face.right) > image.width() || uint64_t(face.bottom) > image.height())
        return VYN_STATUS_BAD_IMAGE_BATCH;
    std::vector<float> values = m_driver->run(image, face, mirror, use_color);
    // -100 stands for "no value"; the call still returns OK, so a caller has to look at the score
    // to notice.
    m_result = values.empty() ? -100.0f : values[0];
    result = &m_result;
    return VYN_STATUS_OK;
}

}  // namespace sdk

using PerclosFamily = sdk::DeviceOptionFamily<sdk::PerclosContext>;

int VYN_make_perclos_context_from_file(const char* config_path, const DeviceOption* option,
                                       void** ctx) {
    return sdk::ContextMaker<PerclosFamily>::from_file(config_path, option, ctx);
}

int VYN_make_perclos_context_from_memory(const void* config_data, const DeviceOption* option,
                                         void** ctx) {
    return sdk::ContextMaker<PerclosFamily>::from_memory(config_data, option, ctx);
}

int VYN_predict_perclos(void* ctx, const Image* image, IntRect face, bool mirror, bool use_color,
                        const float** result) {
    return sdk::context_entry<sdk::PerclosContext>(
            ctx, {{image, "image"}, {result, "result"}}, [&](sdk::PerclosContext& c) {
                // The public handle is resolved first; an image that image_as does not accept
                // never reaches the context.
                const sdk::Image* im = sdk::image_as(image);
                if (!im) return int(VYN_STATUS_WRONG_CONTEXT);
                return c.predict(*im, face, mirror, use_color, *result);
            });
}
