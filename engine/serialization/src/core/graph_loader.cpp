/*
 * Reads a model file back into a computing graph. GraphLoaderImpl keeps what lasts across loads:
 * the file, the graph hash and the shared device tensors, by record index and memory node. load()
 * checks the header, then builds a GraphLoadContext on the stack, attaches it to the graph so that
 * operators can find it, and runs it. The context reads records in file order, calls the
 * registered loaders, and rebuilds the type, comp node and var tables by appending. Shared values
 * for memory nodes other than the default CPU's are queued and uploaded together after the last
 * operator.
 */
#include "serialization/graph_loader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "engine/error.h"
#include "engine/log.h"
#include "opr/io.h"
#include "serialization/encoding.h"
#include "serialization/file_format.h"

namespace engine {
namespace serialization {

namespace ff = file_format;

namespace {

class GraphLoaderImpl;

// What a tensor record says ahead of its value. value_bytes is the plain size by dtype and element
// count; with a custom value reader the bytes in the file may be fewer.
struct TensorMeta {
    std::string name;
    bool has_value = false;
    CompNode comp_node;
    dnn::TensorLayout layout;
    size_t value_bytes = 0;
};

template <typename T>
T read_pod(InputFile& file) {
    T v;
    file.read(&v, sizeof(v));
    return v;
}

// n bytes of a file that may not know its size, in a string grown with the
// bytes read.
std::string read_growing_string(InputFile& file, size_t n) {
    std::string ret;
    // resize() keeps the bytes already read, so the kept count that read_growing() passes is not
    // needed. With n = 0 the callback is not called and the string stays empty.
    read_growing(file, n, [&](size_t size, size_t) {
        ret.resize(size);
        return static_cast<void*>(&ret[0]);
    });
    return ret;
}

// The bytes read ahead of a value first, then the rest of the file: what a
// value reader reads from a file that does not know its size.
class PrefixedInput final : public InputFile {
public:
    PrefixedInput(const std::string& head, InputFile& rest) : m_head(head), m_rest(rest) {}
    void rewind() override { engine_throw("can not rewind while a tensor value is read"); }
    void skip(size_t n) override {
        size_t k = std::min(n, head_left());
        m_pos += k;
        if (n > k)
            m_rest.skip(n - k);
    }
    void read(void* dst, size_t n) override {
        size_t k = std::min(n, head_left());
        if (k)
            std::memcpy(dst, m_head.data() + m_pos, k);
        m_pos += k;
        if (n > k)
            m_rest.read(static_cast<uint8_t*>(dst) + k, n - k);
    }
    // The underlying file already stands behind the head, so unread head bytes are subtracted:
    // rest at 500 with 70 head bytes unread reports 430.
    size_t tell() override { return m_rest.tell() - head_left(); }
    size_t head_left() const { return m_head.size() - m_pos; }

private:
    const std::string& m_head;
    InputFile& m_rest;
    size_t m_pos = 0;
};

class GraphLoadContext final : public OprLoadContext {
public:
    GraphLoadContext(GraphLoaderImpl& loader, const LoadConfig& config, uint32_t model_version,
                     uint8_t feature);

    ComputingGraph& graph() override { return *m_graph; }
    std::shared_ptr<HostTensor> load_tensor() override;
    std::shared_ptr<DeviceTensor> load_shared_tensor() override;
    const LoadConfig& config() const override { return m_config; }
    std::string read_sized_buffer() override;
    SharedBuffer read_sized_shared_buffer() override;
    void read(void* dst, size_t n) override;
    SharedBuffer read_shared_buffer(size_t n) override;

    CompNode load_comp_node(const std::string& text);
    LoadResult run();

    InputFile& file();
    void attach();
    void detach_checked();
    void detach_quietly();
    // A failed load never filled the device tensors it queued: later loads
    // must read those values again instead of finding them in the slots.
    void forget_unflushed_uploads();

private:
    TensorMeta read_tensor_meta();
    // The fewest bytes a value reader can keep a value in: one per element,
    // or the value's bytes when fewer (low-bit dtypes).
    static size_t least_reader_bytes(const TensorMeta& meta);
    void read_value(HostTensor* dest, const TensorMeta& meta);
    std::shared_ptr<DeviceTensor> queue_device_upload(CompNode cn, std::shared_ptr<HostTensor> v);
    void flush_device_uploads();
    const OprRegistry* resolve_type(uint8_t code);
    void load_operator(size_t index, const std::unordered_set<size_t>& dtype_oprs);

    GraphLoaderImpl& m_loader;
    const LoadConfig& m_config;
    uint8_t m_feature;
    bool m_attached = false;
    // Position of the next shared tensor record in this load; it starts at zero for each load,
    // while the slots it indexes stay in the loader.
    size_t m_cur_shared_tensor_idx = 0;
    std::vector<uint64_t> m_type_ids;
    dnn::InlineVector<CompNode, 1> m_comp_nodes;
    uint8_t m_dtype_map[7];
    std::shared_ptr<ComputingGraph> m_graph;
    std::unordered_map<std::string, std::shared_ptr<HostTensor>> m_tensors_by_name;
    VarNodeArray m_vars;
    std::unordered_map<CompNode, std::vector<std::pair<std::shared_ptr<HostTensor>,
                                                       std::shared_ptr<DeviceTensor>>>,
                       CompNode::Hash>
            m_pending_uploads;
    // (slot index, memory node) of the slot entries waiting for the upload
    std::vector<std::pair<size_t, const void*>> m_unflushed_slots;
};

class GraphLoaderImpl final : public GraphLoader {
public:
    explicit GraphLoaderImpl(std::unique_ptr<InputFile> file) : m_file(std::move(file)) {}

    // Returns the previous file. The hash and shared tensors of earlier loads stay, so the new
    // file must then hold the same graph.
    std::unique_ptr<InputFile> swap_file(std::unique_ptr<InputFile> file) override {
        m_file.swap(file);
        return file;
    }
    LoadResult load(const LoadConfig& config, bool rewind) override;
    const SharedTensorSlots& shared_tensor_slots() const override {
        engine_assert(m_graph_hash, "graph not loaded yet");
        return m_shared_tensor_map;
    }

private:
    friend class GraphLoadContext;
    void read_header();

    std::unique_ptr<InputFile> m_file;
    uint8_t m_feature = 0;
    uint32_t m_model_version = 0;
    // Zero until the first header is accepted; from then on a load must bring the same hash.
    uint64_t m_graph_hash = 0;
    // The header's count; slots are added as their records are read, so a
    // huge count allocates nothing before its records exist.
    uint64_t m_shared_tensor_count = 0;
    bool m_shared_count_known = false;
    SharedTensorSlots m_shared_tensor_map;
};

// Accepts two forms. A legacy file gets feature byte 0, hence no version, dtype map, operator
// names or priorities in what follows. Otherwise the eighth byte read is the feature byte, behind
// the magic.
void GraphLoaderImpl::read_header() {
    InputFile& f = *m_file;
    uint8_t magic[8];
    f.read(magic, sizeof(magic));
    if (!std::memcmp(magic, ff::kLegacyMagic, sizeof(ff::kLegacyMagic))) {
        m_feature = 0;
    } else {
        if (std::memcmp(magic, ff::kModelMagic, sizeof(ff::kModelMagic))) {
            auto hex = [](const unsigned char* p, size_t n) {
                std::string s;
                for (size_t i = 0; i < n; ++i)
                    s += ssprintf("%02x", p[i]);
                return s;
            };
            engine_throw("magic check failed: expect %s, get %s",
                         hex(ff::kModelMagic, sizeof(ff::kModelMagic)).c_str(),
                         hex(magic, 7).c_str());
        }
        m_feature = magic[7];
    }
    engine_assert_expr("!f.rev0", !(m_feature & ff::kFeatureRev0), "unsupported feature");
    engine_log_debug("model feature: aligned=%d has_dtype_map=%d has_opr_priority=%d "
                     "has_output_dtype=%d",
                     !!(m_feature & ff::kFeatureAligned), !!(m_feature & ff::kFeatureHasDtypeMap),
                     !!(m_feature & ff::kFeatureHasOprPriority),
                     !!(m_feature & ff::kFeatureHasOutputDtype));
    m_model_version = 0;
    if (m_feature & ff::kFeatureHasModelVersion) {
        m_model_version = read_pod<uint32_t>(f);
        if (m_model_version > ff::kModelVersion)
            engine_log_warn("load model from future runtime version=%u model_version=%u",
                            ff::kModelVersion, m_model_version);
    }
}

// Without rewind, reading starts where the file stands. The hash is stored before the operators
// are read, so even a load that fails later binds this loader to that graph.
LoadResult GraphLoaderImpl::load(const LoadConfig& config, bool rewind) {
    engine_assert(m_file);
    if (rewind)
        m_file->rewind();
    read_header();
    uint64_t data[2];
    m_file->read(data, sizeof(data));
    if (!m_graph_hash) {
        engine_assert_expr("m_graph_hash", data[0],
                           "invalid graph hash; maybe error occurred during graph dump");
        m_graph_hash = data[0];
    } else {
        engine_assert_expr("m_graph_hash == data[0]", m_graph_hash == data[0],
                           "A GraphLoader instance can be used to load only one graph, since the "
                           "tensor values are shared. Previous graph hash is 0x%llx, current "
                           "graph hash is 0x%llx.",
                           static_cast<unsigned long long>(m_graph_hash),
                           static_cast<unsigned long long>(data[0]));
    }
    if (!m_shared_count_known) {
        m_shared_tensor_count = data[1];
        m_shared_count_known = true;
    } else {
        engine_assert_expr("m_shared_tensor_map.size() == data[1]",
                           m_shared_tensor_count == data[1]);
    }
    GraphLoadContext ctx(*this, config, m_model_version, m_feature);
    ctx.attach();
    try {
        LoadResult ret = ctx.run();
        ctx.detach_checked();
        return ret;
    } catch (...) {
        ctx.forget_unflushed_uploads();
        // A target graph given by the caller can live on after a failed load, so the pointer to
        // this stack object has to come out of its user data before the function is left.
        ctx.detach_quietly();
        throw;
    }
}

GraphLoadContext::GraphLoadContext(GraphLoaderImpl& loader, const LoadConfig& config,
                                   uint32_t model_version, uint8_t feature)
        : OprLoadContext(0, model_version), m_loader(loader), m_config(config), m_feature(feature) {
    m_graph = config.target_graph ? config.target_graph : ComputingGraph::make();
    m_tensors_by_name.max_load_factor(1.0);
    m_pending_uploads.max_load_factor(1.0);
}

InputFile& GraphLoadContext::file() {
    return *m_loader.m_file;
}

// What the source operators ask while they are inserted: is their graph being
// loaded with every source shape constant?
bool loading_with_const_var_shape(ComputingGraph& graph) {
    auto got = graph.user_data().get(type_key<OprLoadContext>());
    if (got.second == 0)
        return false;
    engine_assert_expr("opr_load_ctx.second == 1", got.second == 1);
    return static_cast<OprLoadContext*>(got.first[0])->config().const_var_shape;
}

void GraphLoadContext::attach() {
    // not owned by the graph: the context lives on the loader's stack
    std::shared_ptr<OprLoadContext> self(static_cast<OprLoadContext*>(this),
                                         [](OprLoadContext*) {});
    m_graph->user_data().add(type_key<OprLoadContext>(), self);
    auto got = m_graph->user_data().get(type_key<OprLoadContext>());
    // Entry 0 belongs to another context when a load is already attached to this graph, so nested
    // loads into one graph fail here.
    bool ok = got.second && got.first[0] == self.get();
    // refused: take this context out again (it is the last one added), or
    // the graph would keep a pointer to it after it is gone
    if (!ok)
        m_graph->user_data().pop(type_key<OprLoadContext>());
    engine_assert_expr("got == this", ok);
    m_attached = true;
}

void GraphLoadContext::detach_checked() {
    // Cleared before the check: if the assert throws, the handler in load() calls
    // detach_quietly(), which then must not pop a second time.
    m_attached = false;
    size_t nr = m_graph->user_data().pop(type_key<OprLoadContext>()) ? 1 : 0;
    engine_assert(nr == 1);
}

void GraphLoadContext::detach_quietly() {
    if (m_attached)
        m_graph->user_data().pop(type_key<OprLoadContext>());
    m_attached = false;
}

void GraphLoadContext::read(void* dst, size_t n) {
    file().read(dst, n);
}

SharedBuffer GraphLoadContext::read_shared_buffer(size_t n) {
    check_bytes_left(file(), n, "shared buffer");
    return file().read_shared_buffer(n);
}

std::string GraphLoadContext::read_sized_buffer() {
    InputFile& f = file();
    uint32_t n = read_pod<uint32_t>(f);
    check_bytes_left(f, n, "sized buffer");
    if (bytes_left(f).valid()) {
        std::string ret(n, '\0');
        if (n)
            f.read(&ret[0], n);
        return ret;
    }
    // a file of unknown size: grow with the bytes read, so that a count
    // beyond its end fails before it is allocated
    return read_growing_string(f, n);
}

SharedBuffer GraphLoadContext::read_sized_shared_buffer() {
    uint32_t n = read_pod<uint32_t>(file());
    return read_shared_buffer(n);
}

// The remap works on the logical locator and runs before to_physical(), so the physical node
// follows from the remapped one. The entries of m_comp_nodes are therefore nodes after remapping.
CompNode GraphLoadContext::load_comp_node(const std::string& text) {
    CompNode::Locator logical = CompNode::Locator::parse(text);
    // a caller that cleared the remap function asks for no remapping
    if (m_config.comp_node_remap)
        m_config.comp_node_remap(logical);
    return CompNode::load(logical.to_physical(), logical);
}

// Reads the record up to the value and stops there; read_value() has to follow when has_value is
// set, or the next read would take value bytes for a field. A flag byte of 0x17 means a name, a
// value, comp node entry 0, ndim code 2 for four dimensions, and dtype slot 0.
TensorMeta GraphLoadContext::read_tensor_meta() {
    InputFile& f = file();
    TensorMeta meta;
    uint8_t flags = read_pod<uint8_t>(f);
    if (flags & 1)
        meta.name = read_varstring(f);
    meta.has_value = flags & 2;
    if (flags & 4) {
        meta.comp_node = m_comp_nodes.at(0);
    } else {
        uint8_t c = read_pod<uint8_t>(f);
        if (c >= 0x80) {
            meta.comp_node = m_comp_nodes.at(c - 0x80);
        } else {
            std::string text(c, '\0');
            if (c)
                f.read(&text[0], c);
            meta.comp_node = load_comp_node(text);
            m_comp_nodes.push_back(meta.comp_node);
        }
    }
    static constexpr size_t kNdimOfCode[3] = {1, 2, 4};
    size_t ndim_code = (flags >> 3) & 3;
    size_t ndim = ndim_code < 3 ? kNdimOfCode[ndim_code] : read_varint_size(f, "tensor ndim");
    if (ndim > dnn::MAX_NDIM)
        engine_throw("tensor record has %zu dimensions; at most %zu are supported", ndim,
                     dnn::MAX_NDIM);
    // the dumper refuses shape-less tensors too, so no file it writes fails here
    if (!ndim)
        engine_throw("tensor record has no dimensions");
    size_t dtype_code = flags >> 5;
    dnn::DType dtype = dtype_code < 7
                               ? dnn::DType::from_enum(
                                         static_cast<dnn::DTypeEnum>(m_dtype_map[dtype_code]))
                               : read_dtype_record(f);
    dnn::TensorShape shape;
    shape.ndim = ndim;
    size_t nr_elems = 1;
    bool overflow = false;
    for (size_t i = 0; i < ndim; ++i) {
        shape.shape[i] = read_varint_size(f, "tensor dim");
        // The flag is sticky: with 64-bit sizes, dims 2^40, 2^40, 0 end in a product of 0 but
        // still count as overflow. The loop goes on regardless, so the message shows the whole
        // shape.
        overflow |= __builtin_mul_overflow(nr_elems, shape.shape[i], &nr_elems);
    }
    if (overflow)
        engine_throw("tensor record of shape %s: element count overflows",
                     shape.to_string().c_str());
    meta.value_bytes = dtype.size(nr_elems);  // overflow-checked
    meta.layout = dnn::TensorLayout(shape, dtype);
    if (!meta.has_value)
        return meta;
    // Without a custom reader the value sits in the file at its plain size, which can be checked
    // exactly. A reader may use a denser encoding, so for it the code below checks just a lower
    // bound.
    if (!m_config.value_reader) {
        check_bytes_left(f, meta.value_bytes, "tensor value");
        return meta;
    }
    Maybe<size_t> left = bytes_left(f);
    if (left.valid() && least_reader_bytes(meta) > left.val())
        engine_throw("tensor value of shape %s needs at least %zu bytes (one per element) but "
                     "%zu are left in the model file",
                     shape.to_string().c_str(), least_reader_bytes(meta), left.val());
    return meta;
}

// For 100 Float32 elements this is min(400, 100) = 100 bytes; for 100 four-bit elements it is
// min(50, 100) = 50.
size_t GraphLoadContext::least_reader_bytes(const TensorMeta& meta) {
    return std::min(meta.value_bytes, meta.layout.total_nr_elems());
}

// Leaves the file behind the value. A null dest drops the value; a custom reader is then called
// with a null pointer and must still consume its bytes. A non-null dest needs its comp node set
// beforehand, while its storage is replaced here.
void GraphLoadContext::read_value(HostTensor* dest, const TensorMeta& meta) {
    InputFile& f = file();
    if (m_config.value_reader) {
        if (!dest)
            return m_config.value_reader(nullptr, meta.layout, f);
        auto storage_of = [&] {
            HostTensorStorage storage(dest->comp_node());
            storage.ensure_size(meta.value_bytes);
            dest->reset(storage, meta.layout);
            return meta.value_bytes ? dest->raw_ptr() : nullptr;
        };
        // a file that knows its size bounded the value in read_tensor_meta
        if (bytes_left(f).valid())
            return m_config.value_reader(storage_of(), meta.layout, f);
        // one that does not: the least bytes the value takes first, read in
        // growing steps, and the storage only once they are there
        std::string head = read_growing_string(f, least_reader_bytes(meta));
        PrefixedInput in(head, f);
        m_config.value_reader(storage_of(), meta.layout, in);
        // The head has already been taken from the file, so bytes the reader left in it would be
        // lost and the next record would be read from the wrong place.
        if (in.head_left())
            engine_throw("value reader took %zu bytes for a tensor value of layout %s, which "
                         "takes at least one per element",
                         head.size() - in.head_left(), meta.layout.to_string().c_str());
        return;
    }
    if (m_feature & ff::kFeatureAligned) {
        // Distance to the next multiple of 32: position 100 gives 32 - 4 = 28. The padding is
        // skipped only if eight times its size fits in the value, so a value of 400 bytes skips 28
        // (224 <= 400) and one of 200 bytes starts at once.
        size_t p = (32 - f.tell() % 32) % 32;
        if (p && 8 * p <= meta.value_bytes)
            f.skip(p);
    }
    if (dest)
        f.read_tensor_value(*dest, meta.layout);
    else
        f.skip(meta.value_bytes);
}

// The storage set here has a comp node but no memory: an input without a value keeps it so, and a
// value gets its memory in read_value(). The hook is called for tensors without a name too, with
// an empty string.
std::shared_ptr<HostTensor> GraphLoadContext::load_tensor() {
    TensorMeta meta = read_tensor_meta();
    auto ret = std::make_shared<HostTensor>();
    HostTensorStorage storage(meta.comp_node);
    ret->reset(storage, meta.layout);
    if (meta.has_value)
        read_value(ret.get(), meta);
    if (!meta.name.empty())
        m_tensors_by_name[meta.name] = ret;
    if (m_config.tensor_hook)
        m_config.tensor_hook(meta.name, meta.has_value, ret);
    return ret;
}

// Returns the tensor that an earlier load placed in the slot if the memory node matches, and
// stores a value only when there is none yet. Slots are found by record position, which lines up
// between loads because load() insists on the same graph hash.
std::shared_ptr<DeviceTensor> GraphLoadContext::load_shared_tensor() {
    // counted first: a record past the count fails with that, whatever
    // bytes follow
    size_t idx = m_cur_shared_tensor_idx;
    if (idx >= m_loader.m_shared_tensor_count)
        engine_throw("model file holds more shared tensor records than the %llu its header counts",
                     static_cast<unsigned long long>(m_loader.m_shared_tensor_count));
    TensorMeta meta = read_tensor_meta();
    engine_assert(meta.has_value);
    ++m_cur_shared_tensor_idx;
    auto& slots = m_loader.m_shared_tensor_map;
    if (idx >= slots.size())
        slots.resize(idx + 1);
    GraphLoader::SharedValueSlot& slot = slots[idx];
    const void* key = meta.comp_node.mem_node();
    auto it = slot.tensors_by_mem_node.find(key);
    if (it != slot.tensors_by_mem_node.end()) {
        // The tensor exists already, but its bytes are still in the file and must be passed over
        // before the next field is read.
        read_value(nullptr, meta);
        const std::shared_ptr<DeviceTensor>& kept = it->second;
        if (kept->comp_node() == meta.comp_node)
            return kept;
        // Same memory node, other comp node: the caller gets its own DeviceTensor object with the
        // comp node changed, and the slot keeps its entry.
        auto ret = std::make_shared<DeviceTensor>(*kept);
        ret->comp_node(meta.comp_node);
        return ret;
    }
    slot.name = meta.name;
    std::shared_ptr<DeviceTensor> dev;
    // On the default CPU's memory node the host tensor serves as the device tensor through a
    // proxy, with no upload. Elsewhere the value waits in host memory and the slot is noted in
    // m_unflushed_slots, because its device tensor has no data yet.
    if (key == CompNode::default_cpu().mem_node()) {
        HostTensor host;
        host.reset(HostTensorStorage(meta.comp_node), meta.layout);
        read_value(&host, meta);
        dev = std::make_shared<DeviceTensor>(DeviceTensor::make_proxy(host));
    } else {
        auto host = std::make_shared<HostTensor>();
        host->reset(HostTensorStorage(CompNode::default_cpu()), meta.layout);
        read_value(host.get(), meta);
        dev = queue_device_upload(meta.comp_node, std::move(host));
        m_unflushed_slots.emplace_back(idx, key);
    }
    slot.tensors_by_mem_node.max_load_factor(1.0);
    slot.tensors_by_mem_node[key] = dev;
    return dev;
}

// The returned tensor has a layout but no memory yet. Operators may keep the pointer at once, but
// can't use the data during the load; flush_device_uploads() later puts the storage into the same
// object.
std::shared_ptr<DeviceTensor> GraphLoadContext::queue_device_upload(
        CompNode cn, std::shared_ptr<HostTensor> value) {
    auto dev = std::make_shared<DeviceTensor>();
    dev->reset(DeviceTensorStorage(cn), value->layout());
    m_pending_uploads[cn].emplace_back(std::move(value), dev);
    return dev;
}

// Packs the waiting values of a comp node into one host block and one device block, copies them in
// a single transfer and gives each tensor its slice.
void GraphLoadContext::flush_device_uploads() {
    for (auto& kv : m_pending_uploads) {
        CompNode cn = kv.first;
        size_t align = cn.get_mem_addr_alignment();
        std::vector<size_t> offsets;
        size_t total = 0;
        for (auto& i : kv.second) {
            // the destination's span: a padded format takes more than the
            // plain value it is filled from
            size_t size = i.second->layout().span().dist_byte();
            // Ends up as the end of the slice, with off - size as its aligned start. For alignment
            // 64 and sizes 100 and 40, the slices start at 0 and 128, and total becomes 168.
            size_t off;
            if (__builtin_add_overflow(total, align - 1, &off) ||
                __builtin_add_overflow(off / align * align, size, &off))
                engine_throw("device upload of %zu bytes after %zu bytes overflows", size, total);
            offsets.push_back(off - size);
            total = off;
        }
        HostTensorStorage staging(cn);
        staging.ensure_size(total);
        DeviceTensorStorage device(cn);
        device.ensure_size(total);
        for (size_t k = 0; k < kv.second.size(); ++k) {
            HostTensor& value = *kv.second[k].first;
            DeviceTensor& dst = *kv.second[k].second;
            size_t size = value.layout().span().dist_byte();
            // queue_device_upload() gave dst the value's own layout, so another format means that
            // a holder of the tensor changed it since; the value is then converted into that
            // layout instead of being copied byte for byte.
            if (dst.layout().format.is_default()) {
                engine_assert_expr("size == i.first.layout().span().dist_byte()",
                                   size == dst.layout().span().dist_byte());
                if (size)
                    std::memcpy(staging.ptr() + offsets[k], value.raw_ptr(), size);
            } else {
                HostTensor view;
                view.reset(staging.sub(static_cast<ptrdiff_t>(offsets[k])), dst.layout());
                view.copy_from_fixlayout(value);
            }
            dst.reset(device.sub(static_cast<ptrdiff_t>(offsets[k])), dst.layout());
        }
        device.copy_from(staging, total);
        // Waits for the copy to finish before staging, a local of this iteration, is freed.
        cn.sync();
    }
    m_pending_uploads.clear();
    m_unflushed_slots.clear();
}

// Removes just what this load queued; entries from earlier loads, and host tensors that were
// filled directly, stay in their slots.
void GraphLoadContext::forget_unflushed_uploads() {
    auto& slots = m_loader.m_shared_tensor_map;
    for (auto& i : m_unflushed_slots)
        slots[i.first].tensors_by_mem_node.erase(i.second);
    m_unflushed_slots.clear();
}

// Codes 0 to 5 index the table directly, 6 takes a varint index, and 7 brings an 8-byte id that is
// appended, so that a later operator can refer to it by index as the dumper does.
const OprRegistry* GraphLoadContext::resolve_type(uint8_t code) {
    InputFile& f = file();
    uint64_t id;
    if (code < 6) {
        if (code >= m_type_ids.size())
            engine_throw("type id index out of range: idx=%u size=%zu", code, m_type_ids.size());
        id = m_type_ids[code];
    } else if (code == 6) {
        size_t idx = read_varint_size(f, "type id index");
        if (idx >= m_type_ids.size())
            engine_throw("type id index out of range: idx=%zu size=%zu", idx, m_type_ids.size());
        id = m_type_ids[idx];
    } else {
        id = read_pod<uint64_t>(f);
        m_type_ids.push_back(id);
    }
    const OprRegistry* reg = OprRegistry::find_by_id(id);
    if (!reg)
        engine_throw("failed to find opr with type %s, use python env "
                     "config.dump_registered_oprs() to get a dict that maps from opr id to opr "
                     "name",
                     std::to_string(id).c_str());
    if (!reg->loader)
        engine_throw("operator type %s can not be loaded from a model file",
                     std::to_string(id).c_str());
    return reg;
}

// Reads one record in the order write_opr() wrote it. Inputs are resolved before the operator's
// own outputs are appended to m_vars, since the distances count back from the var total at that
// moment.
void GraphLoadContext::load_operator(size_t index, const std::unordered_set<size_t>& dtype_oprs) {
    InputFile& f = file();
    uint8_t header = read_pod<uint8_t>(f);
    const OprRegistry* reg = resolve_type(header & 7);
    size_t nr_input = header >> 5;
    if (nr_input == 7)
        nr_input = read_varint_size(f, "input count");
    VarNodeArray inputs;
    for (size_t i = 0; i < nr_input; ++i) {
        // var n - d; out of range (d = 0 names var n, d > n none) gives the
        // vector's own range error
        uint64_t d = read_varint(f);
        size_t n = m_vars.size();
        size_t idx = d <= n ? n - static_cast<size_t>(d) : SIZE_MAX;
        inputs.push_back(m_vars.at(idx));
    }
    OprPlacementConfig config;
    if (header & 8) {
        uint8_t cfg = read_pod<uint8_t>(f);
        // The nodes of a list are read as texts and left out of m_comp_nodes, as the dumper leaves
        // them out of its table; adding them would shift later indices.
        if (cfg & 1) {
            OprPlacementConfig::CompNodeArray arr;
            for (size_t i = 0, n = cfg >> 2; i < n; ++i)
                arr.push_back(load_comp_node(read_varstring(f)));
            config.comp_node_arr(arr);
        } else if (cfg & 2) {
            config.comp_node(m_comp_nodes.at(cfg >> 2));
        } else {
            CompNode cn = load_comp_node(read_varstring(f));
            m_comp_nodes.push_back(cn);
            config.comp_node(cn);
        }
    }
    if (dtype_oprs.count(index))
        config.output_dtype(read_dtype_record(f));
    if (m_feature & ff::kFeatureHasOprNames)
        config.name(read_varstring(f));
    // The registered loader takes its parameters and tensors from this context and must consume
    // exactly what its dumper wrote, because the names, priority and end byte are read from
    // wherever it stops.
    OperatorNodeBase* opr = reg->loader(*this, inputs, config);
    engine_assert_expr("opr && (opr->dyn_typeinfo() == registry->type || !registry->type || "
                       "opr->same_type<opr::ImmutableTensor>())",
                       opr && (opr->dyn_typeinfo() == reg->type || !reg->type ||
                               opr->same_type<opr::ImmutableTensor>() ||
                               (reg->loaded_type && opr->dyn_typeinfo() == reg->loaded_type)),
                       "got_type=%s expected_type=%s", opr ? opr->dyn_typeinfo()->name : "",
                       reg->type ? reg->type->name : "");
    for (VarNode* v : opr->output()) {
        if (v->contain_flag(VarNode::Flag::VOLATILE_CONTENT))
            continue;
        m_vars.push_back(v);
        if (header & 16)
            v->name(read_varstring(f));
    }
    if (m_feature & ff::kFeatureHasOprPriority)
        opr->node_prop().priority(read_pod<int32_t>(f));
    if (read_pod<uint8_t>(f) != ff::kOprEndByte)
        engine_throw("corrupted model");
}

LoadResult GraphLoadContext::run() {
    InputFile& f = file();
    // A zero id ends a table of fewer than six entries; a full table has no terminator, so the
    // loop bound ends it.
    for (size_t i = 0; i < 6; ++i) {
        uint64_t id = read_pod<uint64_t>(f);
        if (!id)
            break;
        m_type_ids.push_back(id);
    }
    if (m_feature & ff::kFeatureHasDtypeMap)
        f.read(m_dtype_map, sizeof(m_dtype_map));
    else
        for (uint8_t i = 0; i < 7; ++i)
            m_dtype_map[i] = i;
    std::unordered_set<size_t> dtype_oprs;
    if (m_feature & ff::kFeatureHasOutputDtype) {
        uint64_t n = read_varint(f);
        for (uint64_t i = 0; i < n; ++i)
            dtype_oprs.insert(read_varint_size(f, "output dtype operator index"));
    }
    uint64_t nr_opr = read_varint(f);
    for (uint64_t i = 0; i < nr_opr; ++i)
        load_operator(static_cast<size_t>(i), dtype_oprs);
    // Placed after the last operator, so that the values of one comp node travel together. A
    // failure from here on drops no slots, as their data is in place.
    flush_device_uploads();

    LoadResult ret;
    ret.graph = m_graph;
    ret.tensors_by_name = m_tensors_by_name;
    uint64_t nr_out = read_varint(f);
    for (uint64_t i = 0; i < nr_out; ++i) {
        size_t idx = read_varint_size(f, "output var index");
        uint64_t id = read_varint(f);
        VarNode* v = m_vars.at(idx);
        ret.output_list.push_back(v);
        // a later output of one name replaces an earlier one
        ret.outputs_by_name[v->cname()] = v;
        ret.outputs_by_id[id] = v;
    }
    // load_shared_tensor() already refuses too many records; this check catches too few.
    engine_assert_expr("m_cur_shared_tensor_idx == m_loader->m_shared_tensor_map.size()",
                       m_cur_shared_tensor_idx == m_loader.m_shared_tensor_count);
    // The named outputs replace the output list in the order of this section. An output without an
    // entry here drops out of the list but can still be found through outputs_by_id.
    if (m_feature & ff::kFeatureHasOutputNames) {
        uint64_t n = read_varint(f);
        VarNodeArray list;
        for (uint64_t i = 0; i < n; ++i) {
            std::string name = read_varstring(f);
            uint64_t id = read_varint(f);
            auto it = ret.outputs_by_id.find(id);
            if (it == ret.outputs_by_id.end())
                engine_throw("output name %s refers to output id %llu, which is not an output "
                             "of the model",
                             name.c_str(), static_cast<unsigned long long>(id));
            list.push_back(it->second);
            ret.outputs_by_name[name] = it->second;
        }
        ret.output_list = list;
    }
    return ret;
}

}  // namespace

std::unique_ptr<GraphLoader> GraphLoader::make(std::unique_ptr<InputFile> file) {
    return std::make_unique<GraphLoaderImpl>(std::move(file));
}

// Reads the value as plain bytes; a null dest skips the same number, so the file ends up in the
// same place either way.
void default_tensor_value_loader(void* dest, const dnn::TensorLayout& layout, InputFile& file) {
    size_t size = layout.span().dist_byte();
    if (dest)
        file.read(dest, size);
    else
        file.skip(size);
}

// Reads a comp node text from an operator's own data and applies the remapping in both branches.
// The node is not entered in the comp node table, so a dumper has to write it as text and leave
// the table alone as well.
CompNode read_comp_node(OprLoadContext& ctx) {
    auto* gctx = dynamic_cast<GraphLoadContext*>(&ctx);
    if (gctx)
        return gctx->load_comp_node(read_varstring(gctx->file()));
    // another context: read the string through its raw reads
    struct RawFile final : InputFile {
        OprLoadContext& c;
        size_t pos = 0;
        explicit RawFile(OprLoadContext& c) : c(c) {}
        void rewind() override { engine_throw("can not rewind"); }
        void skip(size_t) override { engine_throw("can not skip"); }
        void read(void* dst, size_t n) override {
            c.read(dst, n);
            pos += n;
        }
        size_t tell() override { return pos; }
    } raw(ctx);
    CompNode::Locator logical = CompNode::Locator::parse(read_varstring(raw));
    if (ctx.config().comp_node_remap)
        ctx.config().comp_node_remap(logical);
    return CompNode::load(logical.to_physical(), logical);
}

// Gives the operator side a function pointer to ask with. The query finds the running load through
// the graph's user data, so a single installation serves different graphs, and a graph with no
// load attached answers false.
void install_const_shape_load_query() {
    opr::set_const_shape_load_query(&loading_with_const_var_shape);
}

}  // namespace serialization
}  // namespace engine
