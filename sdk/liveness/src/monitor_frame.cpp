/*
 * Reads checked values from model streams, turns pictures back and sizes the output of an extern-C
 * operator. The readers advance the stream, so they must be called in the order in which the
 * fields are stored, and they raise an error on bad data. For turning, resize_then_turn obtains a
 * buffer from unturned_buffer, lets the callback fill it and passes it to turn_back.
 */
#include "monitor_frame.h"

#include "sdk/family.h"
#include "sdk/image/ops.h"
#include "sdk/log.h"

namespace sdk {

std::string check_barred_kind(InputStream& stream, const char* class_name, const char* kind) {
    std::string got = read_string(stream);
    if (got != kind)
        sdk_error(5, std::string(class_name) + " meets a model that requires |" + got + "|");
    return got;
}

int32_t read_input_side(InputStream& stream, const char* class_name) {
    constexpr int32_t kMaxInputSide = 1 << 15;
    int32_t side = read_value<int32_t>(stream);
    if (side <= 0 || side > kMaxInputSide)
        sdk_fail(std::string(class_name) + ": bad input side " + std::to_string(side));
    return side;
}

// The default branch is the plain copy, so 0 and any value above 3 end there.
void turn_back(const ImageBuffer<uint8_t>& src, const ImageBuffer<uint8_t>& dst,
               uint32_t orientation) {
    switch (orientation) {
        case 1: rotate_image<uint8_t>(src, dst, true); break;
        case 3: rotate_image<uint8_t>(src, dst, false); break;
        case 2: flip_image(src, dst, true, true); break;
        default: crop_image<uint8_t>(src, dst, 0, uint32_t(src.rows), 0, uint32_t(src.cols));
    }
}

ImageBuffer<uint8_t> unturned_buffer(uint64_t rows, uint64_t cols, uint64_t channels,
                                     uint32_t orientation) {
    // Quarter turns have odd numbers: a 480 x 640 target with orientation 1 needs a 640 x 480
    // buffer.
    if (orientation % 2) std::swap(rows, cols);
    return ImageBuffer<uint8_t>(rows, cols, channels, cols * channels);
}

void resize_then_turn(const std::function<void(const ImageBuffer<uint8_t>&)>& resize,
                      const ImageBuffer<uint8_t>& input, uint32_t orientation) {
    if (orientation == 0) {
        resize(input);
        return;
    }
    // The callback must see the size before the turn, otherwise the turned picture would not fit
    // input.
    ImageBuffer<uint8_t> tmp = unturned_buffer(input.rows, input.cols, input.channels, orientation);
    resize(tmp);
    turn_back(tmp, input, orientation);
}

dnn::TensorShape extern_c_output_shape(const ExternCOprShape& shape, const char* class_name,
                                       uint32_t& count) {
    if (shape.ndim > 4)
        sdk_fail(std::string(class_name) + ": the operator reports " + std::to_string(shape.ndim) +
                 " output dimensions, at most 4 are read");
    // A reported {5, 7} becomes {5, 7, 1, 1} with count 35; with no dimensions at all count is 1.
    size_t dims[4] = {1, 1, 1, 1};
    uint64_t product = 1;
    for (uint32_t i = 0; i < shape.ndim; ++i) {
        dims[i] = shape.shape[i];
        // Checked after every factor, so the narrowing to 32 bits below loses nothing.
        if (!checked_product({product, dims[i]}, product) || product > UINT32_MAX)
            sdk_fail(std::string(class_name) + ": the operator's output count does not fit");
    }
    count = static_cast<uint32_t>(product);
    return dnn::TensorShape({dims[0], dims[1], dims[2], dims[3]});
}

std::string read_sized_bytes(InputStream& stream, const char* what) {
    int32_t n = read_value<int32_t>(stream);
    // Compared with the bytes left before the string is allocated, so a wrong length cannot ask
    // for a huge buffer.
    if (n < 0 || uint64_t(n) > stream.bytes_left())
        sdk_fail(std::string(what) + ": a length of " + std::to_string(n) + " with " +
                 std::to_string(stream.bytes_left()) + " bytes left");
    std::string bytes(size_t(n), '\0');
    if (n) stream.read(&bytes[0], size_t(n));
    return bytes;
}

// When ok comes back false the output count has not been looked at, so test ok before using the
// operator. The parameter bytes are consumed either way.
std::unique_ptr<ExternCOprDescHolder> read_extern_c_opr(InputStream& stream,
                                                        const std::string& word,
                                                        const char* class_name, bool& ok) {
    std::string param = read_sized_bytes(stream, class_name);
    auto opr = std::make_unique<ExternCOprDescHolder>(word, 1, param.data(), param.size(), ok);
    // the runs hand the operator one shape record and one output tensor,
    // which it would write past with more outputs
    if (ok && opr->desc()->nr_output != 1)
        sdk_fail(std::string(class_name) + ": the extern-C operator has " +
                 std::to_string(opr->desc()->nr_output) + " outputs, 1 is read");
    return opr;
}

}  // namespace sdk
