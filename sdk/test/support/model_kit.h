#pragma once
// The C++ half of the synthetic-model kit: graphs built with the engine's
// graph operators and dumped as model graph files (inputs without a stored
// value, outputs by name), small .npy files for the numpy oracle, the SDK
// test driver, and the packs the build writes (tools/make_sdk_test_packs.py).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dnn/param/elemwise.h"
#include "dnn/param/pooling.h"
#include "dnn/param/reduce.h"
#include "engine/tensor.h"
#include "graph/graph.h"
#include "sdk/image/image.h"
#include "sdk/image/landmark.h"
#include "sdk/model/driver.h"
#include "sdk/model/load_context.h"
#include "sdk/model/stream.h"
#include "serialization/opr_context.h"

namespace sdk_test {

// Only operators that compute in this system (Float32): the convolution,
// pooling and elementwise kinds the kit offers.
class SyntheticGraph {
public:
    SyntheticGraph();

    engine::ComputingGraph& graph() { return *m_graph; }
    // A named input stored without a value (default_value_dumped 0).
    engine::VarNode* input(const std::string& name, const dnn::TensorShape& shape);
    // A weight: a shared device tensor, or an immutable tensor.
    engine::VarNode* weight(const std::vector<float>& values, const dnn::TensorShape& shape,
                            bool shared = true, const std::string& name = "");
    engine::VarNode* conv(engine::VarNode* x, engine::VarNode* filter, uint32_t pad,
                          uint32_t stride);
    engine::VarNode* conv_bias(engine::VarNode* x, engine::VarNode* filter,
                               engine::VarNode* bias, uint32_t pad, uint32_t stride);
    engine::VarNode* pool(engine::VarNode* x, dnn::param::Pooling::Mode mode, uint32_t window,
                          uint32_t stride);
    engine::VarNode* add(engine::VarNode* a, engine::VarNode* b);
    engine::VarNode* elemwise(const std::vector<engine::VarNode*>& inputs,
                              dnn::param::Elemwise::Mode mode);
    // A constant Int32 tensor (immutable).
    engine::VarNode* int_tensor(const std::vector<int32_t>& values);
    // To (any, cols): axis 0 follows the element count.
    engine::VarNode* reshape_rows(engine::VarNode* x, size_t cols);
    // To (any, dims...): axis 0 follows the element count.
    engine::VarNode* reshape_batch(engine::VarNode* x, const std::vector<int32_t>& dims);
    engine::VarNode* reduce(engine::VarNode* x, dnn::param::Reduce::Mode mode, int32_t axis);
    engine::VarNode* concat(const std::vector<engine::VarNode*>& inputs, int32_t axis);
    engine::VarNode* dimshuffle(engine::VarNode* x, const std::vector<int32_t>& pattern);
    engine::VarNode* matmul(engine::VarNode* a, engine::VarNode* b);
    // (N, cols) of value: 0 x the sum of x's rows, times zeros (1, cols),
    // plus the row values (1, cols); x is (N, ...).
    engine::VarNode* constant_rows(engine::VarNode* x, const std::vector<float>& values);

    using Outputs = std::vector<std::pair<std::string, engine::VarNode*>>;
    std::vector<uint8_t> dump(
            const Outputs& outputs,
            const decltype(engine::serialization::GraphDumpOptions::value_writer)& value_writer =
                    {}) const;

private:
    std::shared_ptr<engine::ComputingGraph> m_graph;
};

// Writes every value behind the method byte of the SDK's quantized value
// reader: the values of the operators named in quantized as method 1
// (scale, offset, u8 codes), every other one as method 0 (stored as is).
struct QuantizedValue {
    std::string opr_name;
    float scale, offset;
    std::vector<uint8_t> codes;
};
decltype(engine::serialization::GraphDumpOptions::value_writer) quantized_value_writer(
        std::vector<QuantizedValue> quantized);

// .npy version 1.0, little-endian float32, C order.
void write_npy(const std::string& path, const std::vector<size_t>& shape, const float* data);
struct NpyArray {
    std::vector<size_t> shape;
    std::vector<float> data;
};
NpyArray read_npy(const std::string& path);

std::vector<uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// Where the build wrote the test packs, graphs and oracles.
std::string test_pack_dir();

// The driver of kind "test/net": i32 quantized (its values go through the
// SDK's quantized reader), i32 channels, height and width of its input
// "data", the network, then an i32 tail field. It runs one input at a time
// (single_face_mode 1), binds "pred" and warms up on (1, c, h, w).
class TestNetDriver final : public sdk::ModelDriver {
public:
    TestNetDriver(sdk::InputStream& stream, sdk::LoadContext& context,
                  const DeviceOption& device, int load_index = 0);

    int color_spaces() const override { return m_channels == 1 ? 1 : 2; }
    int32_t tail() const { return m_tail; }
    // Copies input into "data" (taking its shape), runs, returns "pred".
    const engine::HostTensor& predict(const engine::HostTensor& input);
    const engine::HostTensor& pred() const { return *m_pred; }
    const engine::AsyncExecutable& executable() const { return *m_executable; }

private:
    int32_t m_channels, m_height, m_width;
    int32_t m_tail = 0;
    std::shared_ptr<engine::HostTensor> m_pred;
};

// A driver model stream the build wrote (drivers/<name>.model, plaintext),
// with a load context of its own.
struct DriverModel {
    explicit DriverModel(const std::string& name);
    std::vector<uint8_t> bytes;
    std::unique_ptr<sdk::MemoryInputStream> stream;
    std::unique_ptr<sdk::LoadContext> context;
};

// Sets a global option for a scope.
class ScopedGlobalOption {
public:
    ScopedGlobalOption(int id, int value);
    ~ScopedGlobalOption();

private:
    int m_id, m_old;
};

// An image over densely packed client pixels (gray, or BGR), which must
// outlive it.
std::unique_ptr<sdk::Image> image_over(const uint8_t* pixels, uint64_t height, uint64_t width,
                                       bool bgr = false);

// A face's 81 contour landmarks: the mean shape scaled by size, turned by
// roll (radians, image y down) and centred at (cx, cy).
sdk::LandmarkMap mean_shape_face(float cx, float cy, float size, float roll = 0.f);

// The CPU device option (device and stream 0).
DeviceOption cpu_device();

// Fields of a model stream written by hand: a text as read_string reads it
// (u8 length, then the bytes) and a 32-bit little-endian word.
void append_text(std::vector<uint8_t>& bytes, const std::string& text);
void append_word(std::vector<uint8_t>& bytes, int32_t value);
void append_word(std::vector<uint8_t>& bytes, float value);

// The status an entry would return for what fn threw and its text (status 0
// and "" when fn returns), with the SDK and engine logs quiet.
std::pair<int, std::string> failure_of(const std::function<void()>& fn);

// The first tensor of want's map that got's map lacks or holds with another
// shape or other bytes, with how it differs; "" when every one agrees.
std::string tensor_map_difference(const sdk::Network& want, const sdk::Network& got);

// A Float32 host tensor on the default CPU node.
engine::HostTensor host_tensor(const std::vector<size_t>& shape, const std::vector<float>& data);

}  // namespace sdk_test
