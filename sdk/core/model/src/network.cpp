/*
 * Loads a serialized network from an input stream into a Network, and has the helpers that decode
 * tensor values and bind outputs. load_network() picks an input file, either the engine's memory
 * file or an adaptor over the stream, lends it to the graph loader, moves the result into the
 * Network and leaves the stream just past what was read. Where the loader is shared, its file is
 * put in and taken back under the load mutex, so one load never sees the file of another.
 */
#include "sdk/model/network.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/error.h"
#include "sdk/log.h"
#include "sdk/options.h"

namespace sdk {

namespace ser = engine::serialization;

namespace {

constexpr size_t kSkipChunk = 16384;
// Counted in codes, not bytes: the stack buffer takes up to 4096 * 2 = 8192 bytes with 16-bit
// codes.
constexpr size_t kCodeChunk = 4096;

// Takes the loader's file back however the load ends: a shared loader must
// not keep a file over a stream that goes away with its reader.
class FileGiven {
public:
    FileGiven(ser::GraphLoader& loader, std::unique_ptr<ser::InputFile> file) : m_loader(loader) {
        m_loader.swap_file(std::move(file));
    }
    // Does its work when load() throws. load_network() declares this object after its lock, so the
    // file is taken back before the mutex is released.
    ~FileGiven() {
        if (!m_taken) m_loader.swap_file(nullptr);
    }
    // Hands the file to the caller, who may still need its position, and disarms the destructor.
    std::unique_ptr<ser::InputFile> take() {
        m_taken = true;
        return m_loader.swap_file(nullptr);
    }

private:
    ser::GraphLoader& m_loader;
    bool m_taken = false;
};

// Step 2 of load_network: constant input shapes, a graph of the SDK's.
void prepare_sdk_graph(NetworkLoadArgs& args) {
    args.config.const_var_shape = true;
    uint64_t batch = args.single_face_mode;
    auto hook = args.input_shape_hook;
    // Only named tensors without a value are resized. A shape hook decides the whole shape;
    // without one only axis 0 changes, so a single_face_mode of 1 turns {8, 3, 112, 112} into {1,
    // 3, 112, 112}.
    args.config.tensor_hook = [batch, hook](const std::string& name, bool has_value,
                                            const std::shared_ptr<engine::HostTensor>& tensor) {
        if (has_value || name.empty()) return;
        if (hook) {
            tensor->resize(hook(name));
            return;
        }
        dnn::TensorShape shape = tensor->shape();
        shape.shape[0] = static_cast<size_t>(batch);
        tensor->resize(shape);
    };
    auto graph = engine::ComputingGraph::make();
    // Holds for the load itself; load_network() afterwards sets the level of the loaded graph from
    // global option 7.
    graph->options().comp_node_seq_record_level = 2;
    graph->options().var_sanity_check_first_run = false;
    args.config.target_graph = std::move(graph);
}

// Step 3: the engine's memory file over the bytes left of a memory stream
// (option 5), else the adaptor. A shared loader keeps its weights for later
// contexts of other packs, so they must not stay inside this pack: it reads
// through the adaptor into storage of its own.
std::unique_ptr<ser::InputFile> input_file_for(InputStream& stream, bool shared_loader,
                                               bool& in_memory) {
    const void* data = nullptr;
    size_t left = 0;
    in_memory = false;
    if (global_option(5) && !shared_loader && stream.get_memory(data, left) && left) {
        // The empty deleter makes this pointer own nothing: the pack's bytes must outlive whatever
        // the engine keeps on them.
        std::shared_ptr<void> block(const_cast<void*>(data), [](void*) {});
        // A null file is no error: get_memory() doesn't move a memory stream, so the adaptor can
        // read the same bytes from the start.
        if (auto file = ser::InputFile::open_memory(std::move(block), left, true)) {
            in_memory = true;
            return file;
        }
    }
    return std::make_unique<VYNInputAdaptor>(stream);
}

// Each value is offset + scale * code: with scale 0.5 and offset -1, code 4 becomes -1 + 0.5 * 4 =
// 1. Working in chunks keeps the buffer small for any n.
template <typename Code>
void read_codes(float* dest, size_t n, float scale, float offset, ser::InputFile& file) {
    Code codes[kCodeChunk];
    for (size_t done = 0; done < n;) {
        size_t k = std::min(kCodeChunk, n - done);
        file.read(codes, k * sizeof(Code));
        for (size_t i = 0; i < k; ++i) {
            Code c = codes[i];
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
            // Two-byte codes are taken as little-endian in the file, so a big-endian host swaps
            // them; one-byte codes have no order.
            if (sizeof(Code) == 2) c = static_cast<Code>(__builtin_bswap16(c));
#endif
            dest[done + i] = offset + scale * static_cast<float>(c);
        }
        done += k;
    }
}

}  // namespace

void Network::assign(ser::LoadResult&& result) {
    graph = std::move(result.graph);
    tensor_map = std::move(result.tensors_by_name);
    outputs_by_name = std::move(result.outputs_by_name);
    outputs_by_id = std::move(result.outputs_by_id);
    output_list = std::move(result.output_list);
}

// tensor_map stays, so inputs can still be found after compile() has dropped the maps that point
// to the graph's vars.
void Network::clear_var_maps() {
    outputs_by_name.clear();
    outputs_by_id.clear();
    output_list.clear();
}

// Needs a network and a loader in args, and a stream standing at the 32-bit word before the graph,
// which is read and dropped.
void load_network(InputStream& stream, NetworkLoadArgs& args) {
    engine_assert(args.network && args.loader);
    (void)read_value<uint32_t>(stream);
    // Both are needed: without option 6, single_face_mode and the shape hook have no effect on the
    // load.
    bool sdk_graph = args.single_face_mode && global_option(6);
    if (sdk_graph) prepare_sdk_graph(args);
    std::unique_lock<std::mutex> lock;
    if (args.load_mutex) lock = std::unique_lock<std::mutex>(*args.load_mutex);
    bool in_memory = false;
    FileGiven given(*args.loader, input_file_for(stream, args.load_mutex != nullptr, in_memory));
    ser::LoadResult result = args.loader->load(args.config, false);
    std::unique_ptr<ser::InputFile> file = given.take();
    // The loader has given its file back by now, so another load may use it while this one
    // finishes.
    lock = {};
    args.network->assign(std::move(result));
    auto& options = args.network->graph->options();
    // Only ever turns the check off; without option 2 the graph keeps the setting it was loaded
    // with.
    if (global_option(2)) options.var_sanity_check_first_run = false;
    options.comp_node_seq_record_level = static_cast<uint8_t>(global_option(7));
    if (in_memory) {
        // The memory file reads the bytes without moving the stream, so the stream has to catch up
        // by the amount used. The adaptor needs no such step, as it reads through the stream.
        size_t used = file->tell();
        file.reset();
        if (used > stream.bytes_left()) fail_eof();
        // A null buffer makes a memory stream pass over the bytes without copying them.
        stream.read(nullptr, used);
    }
    // Drops the reference held by args, so that it doesn't count as another owner when compile()
    // releases the graph.
    if (sdk_graph) args.config.target_graph.reset();
}

// The size is what is left at this moment. Each read and skip is checked before m_total grows, so
// m_total stays within m_size and the subtractions below can't wrap.
VYNInputAdaptor::VYNInputAdaptor(InputStream& stream)
        : m_stream(stream), m_size(stream.bytes_left()) {}

void VYNInputAdaptor::rewind() { sdk_fail("VYNInputAdaptor does not support rewind"); }

// Reads into a scratch buffer because a file stream refuses a null one. Skipping 40000 bytes takes
// reads of 16384, 16384 and 7232.
void VYNInputAdaptor::skip(size_t n) {
    if (n > m_size - m_total) fail_eof();
    std::vector<uint8_t> buf(std::min(n, kSkipChunk), 0);
    for (size_t done = 0; done < n;) {
        size_t k = std::min(buf.size(), n - done);
        m_stream.read(buf.data(), k);
        done += k;
    }
    m_total += n;
}

void VYNInputAdaptor::read(void* dst, size_t n) {
    // the stream's trailer (a checksum word) is no data of the graph
    if (n > m_size - m_total) fail_eof();
    m_stream.read(dst, n);
    m_total += n;
}

// A name the network lacks gives a null var, not an error. dest isn't owned and must live as long
// as the callback can run.
void append_output_spec(Network& network, engine::ComputingGraph::OutputSpec& spec,
                        const char* name, engine::HostTensor* dest) {
    auto it = network.outputs_by_name.find(name);
    engine::VarNode* var = it == network.outputs_by_name.end() ? nullptr : it->second;
    spec.emplace_back(var, [dest](engine::DeviceTensor& value) { dest->copy_from(value); });
}

// A method byte leads: 0 hands over to the engine's loader, 1 means 8-bit and 2 means 16-bit codes
// after a scale and an offset. Ten floats under method 2 take 1 + 8 + 10 * 2 = 29 bytes.
void load_quantized_tensor_value(void* dest, const dnn::TensorLayout& layout,
                                 ser::InputFile& file) {
    uint8_t method = 0;
    file.read(&method, 1);
    if (method == 0) return ser::default_tensor_value_loader(dest, layout, file);
    if (method != 1 && method != 2) sdk_fail("Unexpected compression method");
    // dest holds the layout's bytes: floats only when the dtype is Float32
    if (layout.dtype != dnn::dtype::Float32())
        sdk_fail(std::string("compressed tensor value of dtype ") + layout.dtype.name() +
                 "; only Float32 values are compressed");
    size_t n = layout.total_nr_elems();
    size_t code_size = method == 1 ? 1 : 2;
    float params[2];  // scale, offset
    file.read(params, sizeof(params));
    // Without a destination the codes are still passed over, so the file stands after this value
    // either way.
    if (!dest) return file.skip(n * code_size);
    float* out = static_cast<float*>(dest);
    if (method == 1)
        read_codes<uint8_t>(out, n, params[0], params[1], file);
    else
        read_codes<uint16_t>(out, n, params[0], params[1], file);
}

engine::CompNode load_comp_node_from_locator(const std::string& text) {
    engine::CompNode::Locator logical = engine::CompNode::Locator::parse(text);
    return engine::CompNode::load(logical.to_physical(), logical);
}

}  // namespace sdk
