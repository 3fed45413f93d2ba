#pragma once
// What the monitoring, flow and scene drivers share: the kind line with the
// kind between bars, the input sides of a model header, turning a picture
// back by its orientation, and the shape an extern-C operator reports.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dnn/tensor.h"
#include "sdk/extern_c_loader.h"
#include "sdk/image/buffer.h"
#include "sdk/model/stream.h"
#include "serialization/extern_c_opr.h"

namespace sdk {

// Reads the model kind; another one fails with Error[5] class_name + " meets
// a model that requires |" + kind + "|".
std::string check_barred_kind(InputStream& stream, const char* class_name, const char* kind);

// An i32 input side of a model header: 1 to 32768, else an un-numbered
// failure naming the class.
int32_t read_input_side(InputStream& stream, const char* class_name);

// The orientation values the predicts take: 0 to 3.
inline bool orientation_ok(uint32_t orientation) {
    return orientation <= 3;
}

// src turned back into dst: 1 a clockwise quarter turn, 3 counter-clockwise,
// 2 both flips, 0 a copy. dst has src's turned size.
void turn_back(const ImageBuffer<uint8_t>& src, const ImageBuffer<uint8_t>& dst,
               uint32_t orientation);
// A buffer of rows x cols x channels as it is before the turn of orientation
// (sides swapped for 1 and 3).
ImageBuffer<uint8_t> unturned_buffer(uint64_t rows, uint64_t cols, uint64_t channels,
                                     uint32_t orientation);
// Resize first, turn second: resize(buffer) fills a buffer that is then
// turned into input; orientation 0 resizes into input itself.
void resize_then_turn(const std::function<void(const ImageBuffer<uint8_t>&)>& resize,
                      const ImageBuffer<uint8_t>& input, uint32_t orientation);

// The four dimensions of an operator's reported shape, those past its ndim
// 1; more than four fail (un-numbered, naming the class). count: the product
// of the reported ones, checked to fit 32 bits.
dnn::TensorShape extern_c_output_shape(const ExternCOprShape& shape, const char* class_name,
                                       uint32_t& count);

// An i32 size n and n bytes of a model stream; a negative n or one past the
// stream's end fails (un-numbered, naming what).
std::string read_sized_bytes(InputStream& stream, const char* what);

// The operator of an extern-C model (its sized parameter bytes) from the
// loader named word, with one input; ok tells whether it was made. One of
// another number of outputs fails (un-numbered, naming the class).
std::unique_ptr<ExternCOprDescHolder> read_extern_c_opr(InputStream& stream,
                                                        const std::string& word,
                                                        const char* class_name, bool& ok);

}  // namespace sdk
