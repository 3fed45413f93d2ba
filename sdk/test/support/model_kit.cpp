/*
 * Builds small graphs and serialises them, moves test data to and from files, and runs a driver
 * over a stored model. Node methods append to the one graph a SyntheticGraph holds, and dump
 * writes it from its named outputs, optionally through the callback of quantized_value_writer.
 * TestNetDriver reads its header fields, the network and a tail from one stream in that order;
 * predict then copies an input, runs and returns the bound output. The rest supplies streams,
 * images, landmarks and scoped settings, and turns failures and tensor differences into text that
 * a test can compare.
 */
#include "support/model_kit.h"

#include <cstdio>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "engine/comp_node.h"
#include "opr/basic_arith.h"
#include "opr/blas.h"
#include "opr/dnn_conv.h"
#include "opr/io.h"
#include "opr/pooling.h"
#include "opr/reduce.h"
#include "opr/split_concat.h"
#include "opr/tensor_manip.h"
#include "engine/error.h"
#include "engine/log.h"
#include "sdk/entry.h"
#include "sdk/log.h"
#include "sdk/options.h"
#include "serialization/graph_dumper.h"

namespace sdk_test {

using namespace engine;

namespace {

CompNode cpu() { return CompNode::load("cpu0"); }

}  // namespace

HostTensor host_tensor(const std::vector<size_t>& shape, const std::vector<float>& data) {
    dnn::TensorShape s;
    s.ndim = shape.size();
    for (size_t i = 0; i < shape.size(); ++i) s.shape[i] = shape[i];
    HostTensor t(CompNode::default_cpu(), s, dnn::dtype::Float32());
    if (data.size() != s.total_nr_elems()) throw std::runtime_error("host_tensor: size mismatch");
    if (!data.empty()) std::memcpy(t.raw_ptr(), data.data(), data.size() * sizeof(float));
    return t;
}

SyntheticGraph::SyntheticGraph() {
    sdk::start_engine();
    m_graph = ComputingGraph::make();
}

VarNode* SyntheticGraph::input(const std::string& name, const dnn::TensorShape& shape) {
    auto host = std::make_shared<HostTensor>(cpu(), shape, dnn::dtype::Float32());
    std::memset(host->raw_ptr(), 0, host->layout().span().dist_byte());
    opr::HostToDeviceCopy::Param p;
    p.default_value_dumped = 0;
    return opr::HostToDeviceCopy::make(*m_graph, host, p, OprPlacementConfig(name));
}

VarNode* SyntheticGraph::weight(const std::vector<float>& values, const dnn::TensorShape& shape,
                                bool shared, const std::string& name) {
    HostTensor host(cpu(), shape, dnn::dtype::Float32());
    if (values.size() != shape.total_nr_elems())
        throw std::runtime_error("weight: " + std::to_string(values.size()) + " values for " +
                                 shape.to_string());
    std::memcpy(host.raw_ptr(), values.data(), values.size() * sizeof(float));
    OprPlacementConfig config;
    // quantized_value_writer finds a weight by operator name, so one that is to be stored
    // quantized needs a known name here.
    if (!name.empty()) config.name(name);
    if (!shared) return opr::ImmutableTensor::make(*m_graph, host, config);
    auto dev = std::make_shared<DeviceTensor>();
    dev->copy_from(host);
    // the copy runs on the node's worker; host goes out of scope here
    dev->comp_node().sync();
    return opr::SharedDeviceTensor::make(*m_graph, dev, false, config);
}

VarNode* SyntheticGraph::conv(VarNode* x, VarNode* filter, uint32_t pad, uint32_t stride) {
    opr::Convolution::Param p;
    p.pad_h = p.pad_w = pad;
    p.stride_h = p.stride_w = stride;
    return opr::Convolution::make(x, filter, p);
}

VarNode* SyntheticGraph::conv_bias(VarNode* x, VarNode* filter, VarNode* bias, uint32_t pad,
                                   uint32_t stride) {
    opr::ConvBias::Param p;
    p.pad_h = p.pad_w = pad;
    p.stride_h = p.stride_w = stride;
    return opr::ConvBias::make(x, filter, bias, p);
}

VarNode* SyntheticGraph::pool(VarNode* x, dnn::param::Pooling::Mode mode, uint32_t window,
                              uint32_t stride) {
    opr::Pooling::Param p;
    p.mode = mode;
    p.window_h = p.window_w = window;
    p.stride_h = p.stride_w = stride;
    p.pad_h = p.pad_w = 0;
    return opr::Pooling::make(x, p);
}

VarNode* SyntheticGraph::add(VarNode* a, VarNode* b) {
    opr::Elemwise::Param p;
    p.mode = opr::Elemwise::Mode::ADD;
    return opr::Elemwise::make({a, b}, p);
}

VarNode* SyntheticGraph::elemwise(const std::vector<VarNode*>& inputs,
                                  dnn::param::Elemwise::Mode mode) {
    opr::Elemwise::Param p;
    p.mode = mode;
    return opr::Elemwise::make(VarNodeArray(inputs.begin(), inputs.end()), p);
}

VarNode* SyntheticGraph::int_tensor(const std::vector<int32_t>& values) {
    HostTensor host(cpu(), dnn::TensorShape{values.size()}, dnn::dtype::Int32());
    std::memcpy(host.raw_ptr(), values.data(), values.size() * sizeof(int32_t));
    return opr::ImmutableTensor::make(*m_graph, host);
}

VarNode* SyntheticGraph::reshape_rows(VarNode* x, size_t cols) {
    return reshape_batch(x, {int32_t(cols)});
}

VarNode* SyntheticGraph::reshape_batch(VarNode* x, const std::vector<int32_t>& dims) {
    opr::OptionalAxisParam unspec;
    unspec.axis = 0;
    // The leading 1 is only a placeholder, since axis 0 is the unspecified one. With dims {4}, 12
    // elements become (3, 4), so the element count must be a multiple of the dims' product.
    std::vector<int32_t> shape = {1};
    shape.insert(shape.end(), dims.begin(), dims.end());
    return opr::Reshape::make(x, int_tensor(shape), unspec);
}

VarNode* SyntheticGraph::reduce(VarNode* x, dnn::param::Reduce::Mode mode, int32_t axis) {
    opr::Reduce::Param p;
    p.mode = mode;
    p.axis = axis;
    return opr::Reduce::make(x, p);
}

VarNode* SyntheticGraph::concat(const std::vector<VarNode*>& inputs, int32_t axis) {
    return opr::Concat::make(VarNodeArray(inputs.begin(), inputs.end()), axis);
}

VarNode* SyntheticGraph::dimshuffle(VarNode* x, const std::vector<int32_t>& pattern) {
    return opr::Dimshuffle::make(x, pattern);
}

VarNode* SyntheticGraph::matmul(VarNode* a, VarNode* b) { return opr::MatrixMul::make(a, b); }

VarNode* SyntheticGraph::constant_rows(VarNode* x, const std::vector<float>& values) {
    // For x of shape (2, 3, 4, 4) per_row is 96 / 2 = 48. The sum over axis 1 of the (2, 48)
    // reshape is (2, 1), its product with the zero (1, M) weight is (2, M), and the addition
    // broadcasts the values over both rows. The shape must be known while building, with a batch
    // above 0, and x must be finite for the zeros to hold.
    size_t per_row = x->shape().total_nr_elems() / x->shape()[0];
    VarNode* sum = reduce(reshape_rows(x, per_row), dnn::param::Reduce::Mode::SUM, 1);
    VarNode* zeros = matmul(sum, weight(std::vector<float>(values.size(), 0.f),
                                         {1, values.size()}, false));
    return add(zeros, weight(values, {1, values.size()}, false));
}

std::vector<uint8_t> SyntheticGraph::dump(
        const Outputs& outputs,
        const decltype(serialization::GraphDumpOptions::value_writer)& value_writer) const {
    std::vector<uint8_t> bytes;
    auto dumper = serialization::GraphDumper::make(
            std::make_unique<serialization::VectorOutputFile>(&bytes));
    serialization::GraphDumpOptions options;
    options.value_writer = value_writer;
    VarNodeArray vars;
    for (const auto& o : outputs) {
        vars.push_back(o.second);
        options.extra_output_names.push_back(o);
    }
    dumper->dump(vars, options);
    return bytes;
}

decltype(serialization::GraphDumpOptions::value_writer) quantized_value_writer(
        std::vector<QuantizedValue> quantized) {
    // The list is captured by value, so the callback can outlive this call. The first entry with
    // the operator's name wins, and an entry that matches no operator is ignored without an error.
    return [quantized](serialization::OutputFile& file, const OperatorNodeBase& opr,
                       const HostTensor& value) {
        for (const QuantizedValue& q : quantized) {
            if (opr.name() != q.opr_name) continue;
            uint8_t method = 1;
            // Three codes take 1 + 4 + 4 + 3 = 12 bytes; no length is written, so the reader must
            // know the count from elsewhere.
            file.write(&method, 1);
            file.write(&q.scale, sizeof(float));
            file.write(&q.offset, sizeof(float));
            file.write(q.codes.data(), q.codes.size());
            return;
        }
        uint8_t method = 0;
        file.write(&method, 1);
        file.write(value.raw_ptr(), value.layout().span().dist_byte());
    };
}

void write_npy(const std::string& path, const std::vector<size_t>& shape, const float* data) {
    std::string dims;
    size_t n = 1;
    for (size_t d : shape) {
        dims += std::to_string(d) + ", ";
        n *= d;
    }
    // Only the last space goes: {2, 3} gives "2, 3," while {5} keeps "5, ". The comma has to stay
    // in the second case, since (5) without it is a number in Python and not a tuple.
    if (shape.size() > 1) dims.erase(dims.size() - 1);
    std::string header =
            "{'descr': '<f4', 'fortran_order': False, 'shape': (" + dims + "), }";
    // magic, version, header length: the data starts at a multiple of 64
    size_t total = 10 + header.size() + 1;
    // For shape {2, 3} the dictionary has 60 characters, so total is 10 + 60 + 1 = 71 and 57
    // spaces bring it to 128. The outer modulo avoids 64 needless spaces when total is already a
    // multiple.
    header.append((64 - total % 64) % 64, ' ');
    header += '\n';
    std::vector<uint8_t> out = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
    // The length is two bytes, low byte first, and counts padding and newline: 118 in that
    // example.
    out.push_back(static_cast<uint8_t>(header.size() & 0xFF));
    out.push_back(static_cast<uint8_t>(header.size() >> 8));
    out.insert(out.end(), header.begin(), header.end());
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + n * sizeof(float));
    write_file(path, out);
}

NpyArray read_npy(const std::string& path) {
    std::vector<uint8_t> bytes = read_file(path);
    if (bytes.size() < 10 || std::memcmp(bytes.data(), "\x93NUMPY", 6))
        throw std::runtime_error(path + ": not a .npy file");
    size_t hlen = bytes[8] | (size_t(bytes[9]) << 8);
    if (10 + hlen > bytes.size()) throw std::runtime_error(path + ": short header");
    std::string header(bytes.begin() + 10, bytes.begin() + 10 + hlen);
    // The header is searched as text and not parsed, so quotes and spacing must be exactly as
    // write_npy puts them.
    if (header.find("'<f4'") == std::string::npos ||
        header.find("'fortran_order': False") == std::string::npos)
        throw std::runtime_error(path + ": not a C-order float32 array");
    NpyArray a;
    size_t open = header.find('(', header.find("'shape'"));
    size_t close = header.find(')', open);
    std::stringstream dims(header.substr(open + 1, close - open - 1));
    size_t n = 1;
    for (std::string d; std::getline(dims, d, ',');) {
        // The trailing comma of "(5, )" leaves a blank piece, which is no dimension. "()" yields
        // no piece at all, so n stays 1 for a scalar.
        if (d.find_first_not_of(' ') == std::string::npos) continue;
        a.shape.push_back(std::stoul(d));
        n *= a.shape.back();
    }
    if (10 + hlen + n * sizeof(float) != bytes.size())
        throw std::runtime_error(path + ": data size does not match the shape");
    a.data.resize(n);
    if (n) std::memcpy(a.data.data(), bytes.data() + 10 + hlen, n * sizeof(float));
    return a;
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // One test after the write also catches a failed open, since writing to an unopened stream
    // leaves it failed.
    if (!f) throw std::runtime_error("cannot write " + path);
}

// The same name serves as macro and environment variable: a path compiled in wins, and the
// variable is read only in builds without it.
std::string test_pack_dir() {
#ifdef SDK_TEST_PACKS
    return SDK_TEST_PACKS;
#else
    const char* dir = std::getenv("SDK_TEST_PACKS");
    if (!dir) throw std::runtime_error("SDK_TEST_PACKS is not set");
    return dir;
#endif
}

TestNetDriver::TestNetDriver(sdk::InputStream& stream, sdk::LoadContext& context,
                             const DeviceOption& device, int load_index)
        : ModelDriver(stream, "TestNetDriver", {"test/net"}) {
    int32_t quantized = sdk::read_value<int32_t>(stream);
    m_channels = sdk::read_value<int32_t>(stream);
    m_height = sdk::read_value<int32_t>(stream);
    m_width = sdk::read_value<int32_t>(stream);
    sdk::DriverLoad how;
    how.index = load_index;
    how.single_face_mode = 1;
    // The quantized reader expects a method byte before each value, which a plain dump does not
    // have, so it is installed only when the stream says so.
    if (quantized)
        how.extend_config = [](serialization::LoadConfig& c) {
            c.value_reader = sdk::load_quantized_tensor_value;
        };
    load(stream, context, device, how);
    // The tail lies behind the network, so it can be read only after load has consumed that.
    m_tail = sdk::read_value<int32_t>(stream);
    m_pred = bind_output("pred");
    compile();
    if (m_channels > 0 && m_height > 0 && m_width > 0)
        warm_up("data", {1, size_t(m_channels), size_t(m_height), size_t(m_width)});
}

// Returns the bound tensor itself, not a copy, so a result needed after a further run must be
// copied first.
const HostTensor& TestNetDriver::predict(const HostTensor& in) {
    HostTensor& data = input("data");
    // the same storage while the shape stays: a recorded run reads it there
    if (data.shape().eq_shape(in.shape()) && !data.empty())
        data.copy_from_fixlayout(in);
    else
        data.copy_from(in);
    run();
    return *m_pred;
}

}  // namespace sdk_test

namespace sdk_test {

// Members are initialised in declaration order, so bytes is filled before the stream is given its
// address. bytes must not be resized while the stream is in use.
DriverModel::DriverModel(const std::string& name)
        : bytes(read_file(test_pack_dir() + "/drivers/" + name + ".model")),
          stream(std::make_unique<sdk::MemoryInputStream>(bytes.data(), bytes.size())),
          context(std::make_unique<sdk::LoadContext>()) {}

// The old value is read in the initialiser list, before the body replaces it. Nested scopes for
// one id unwind in reverse order, so each restores what it found.
ScopedGlobalOption::ScopedGlobalOption(int id, int value)
        : m_id(id), m_old(sdk::global_option(id)) {
    sdk::set_global_option(id, value);
}

ScopedGlobalOption::~ScopedGlobalOption() { sdk::set_global_option(m_id, m_old); }

std::unique_ptr<sdk::Image> image_over(const uint8_t* pixels, uint64_t height, uint64_t width,
                                       bool bgr) {
    ImageDesc d{};
    d.flags = bgr ? VYN_IMAGE_BGR : VYN_IMAGE_GRAY;
    d.height = height;
    d.width = width;
    (bgr ? d.bgr : d.gray) = pixels;
    return sdk::Image::create(d);
}

sdk::LandmarkMap mean_shape_face(float cx, float cy, float size, float roll) {
    sdk::LandmarkMap m;
    const float c = std::cos(roll), s = std::sin(roll);
    for (size_t i = 0; i < sdk::landmark81_tags.size(); ++i) {
        const LandmarkPoint& p = sdk::mean_shape81[i];
        // Rotates by roll, then scales and shifts: with roll a quarter turn, the point (1, 0)
        // lands on (cx, cy + size), which is clockwise on screen. The tag and the mean point share
        // the index i.
        m.set(sdk::landmark81_tags[i],
              {cx + size * (c * p.x - s * p.y), cy + size * (s * p.x + c * p.y)});
    }
    return m;
}

DeviceOption cpu_device() {
    DeviceOption o{};
    o.device_type = VYN_DEVICE_CPU;
    return o;
}

void append_text(std::vector<uint8_t>& bytes, const std::string& text) {
    if (text.size() > 255) throw std::length_error("a stream text holds at most 255 bytes");
    bytes.push_back(uint8_t(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
}

void append_word(std::vector<uint8_t>& bytes, int32_t value) {
    uint8_t b[4];
    std::memcpy(b, &value, 4);
    bytes.insert(bytes.end(), b, b + 4);
}

// The argument's type picks the overload: 1 is stored as an integer and 1.f as its float bits, so
// the type has to match what the reader expects. A double is ambiguous and does not compile.
void append_word(std::vector<uint8_t>& bytes, float value) {
    uint8_t b[4];
    std::memcpy(b, &value, 4);
    bytes.insert(bytes.end(), b, b + 4);
}

// Goes one way only: a tensor that got has and want lacks is not reported. Bytes are compared, so
// 0 and -0 differ. Dtypes are not compared and must agree, since the size comes from want alone.
std::string tensor_map_difference(const sdk::Network& want, const sdk::Network& got) {
    for (const auto& kv : want.tensor_map) {
        const auto it = got.tensor_map.find(kv.first);
        if (it == got.tensor_map.end()) return kv.first + ": missing";
        const engine::HostTensor& w = *kv.second;
        const engine::HostTensor& g = *it->second;
        if (w.shape().to_string() != g.shape().to_string())
            return kv.first + ": shape " + g.shape().to_string() + " for " + w.shape().to_string();
        if (std::memcmp(w.raw_ptr(), g.raw_ptr(), w.layout().span().dist_byte()) != 0)
            return kv.first + ": other bytes";
    }
    return "";
}

std::pair<int, std::string> failure_of(const std::function<void()>& fn) {
    const int old_sdk = sdk::log_level();
    sdk::set_log_level(5);
    const int old_engine = engine::set_log_level(5);
    std::pair<int, std::string> ret{0, ""};
    // SdkError carries its own status, and EngineError is reported as VYN_STATUS_FAILED. An
    // exception of another type passes on to the caller.
    try {
        fn();
    } catch (const sdk::SdkError& e) {
        ret = {e.status(), e.what()};
    } catch (const engine::EngineError& e) {
        ret = {VYN_STATUS_FAILED, e.what()};
    }
    engine::set_log_level(old_engine);
    sdk::set_log_level(old_sdk);
    if (!ret.second.empty() && ret.second.back() == '\n') ret.second.pop_back();
    return ret;
}

}  // namespace sdk_test
