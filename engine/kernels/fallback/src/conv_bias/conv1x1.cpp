// CONV1x1: a pointwise stride-1 convolution is dst (OCPG x OHW) = filter
// (OCPG x ICPG) x src (ICPG x OHW) per image and group. The source of each
// (image, group) is packed once and shared by all output-channel tiles.
#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common.h"
#include "kernels/fallback/conv_bias_algos.h"

namespace dnn {
namespace fallback {

using namespace conv_detail;

namespace {

using Format = param::ConvFormat;
constexpr const char* kName = "CONV1x1";

// Sizes and layouts that kernels() works out once per problem and then shares read-only among the
// tasks of its records. The layouts carry no base address: a task copies one and sets the base on
// its own copy, because the workspace pointer arrives with the call's args and tasks may run at
// the same time.
struct Conv1x1Context {
    WorkspaceLayout main, thread, ml;
    size_t tile = 0, nr_tiles = 0;
    // Sized for a full tile. Tasks overwrite M alone, so the slot sizes in ml are the same for a
    // short last tile and offsets stay a plain index times the slot size.
    MatrixMulKernelSizeArgs mm;
    const MatrixMulImpl::AlgoBase* matmul = nullptr;

    // m must already have its base set. The packing and the multiplying side both ask here, so
    // they agree on whether the packed filter lives in the preprocessed tensor or in chunk 0 of
    // the main workspace.
    unsigned char* filter_base(const ConvBiasKernParam& args, const WorkspaceLayout& m) const {
        if (has_preprocessed(args))
            return static_cast<unsigned char*>(args.preprocessed_filter->tensors[0].raw_ptr);
        return static_cast<unsigned char*>(m.get(0));
    }
};

// Runs the packing and the product; subclasses supply the element sizes and the step after the
// product. An object holds nothing but its pack size, which lets one cached instance serve many
// problems and threads at once.
class Conv1x1Strategy {
public:
    explicit Conv1x1Strategy(size_t pack_size) : m_pack_size(pack_size) {}
    virtual ~Conv1x1Strategy() = default;
    size_t pack_size() const { return m_pack_size; }

    virtual size_t elem_size() const = 0;  // filter and src
    virtual size_t dst_elem_size() const = 0;
    // After the product of rows [c0, c0 + m) of (b, g) landed in dst.
    virtual void post_process(const ConvBiasKernParam& args, size_t b, size_t g, size_t c0,
                              size_t m) const = 0;

    // Packs the filter rows of tile u in group g. Slots run group by group, so with 2 tiles per
    // group, tile 0 of group 1 is slot 0 + 1 * 2 = 2. multiply_and_post_process computes the same
    // slot, and the two must change together.
    void pack_filter(const Conv1x1Context& ctx, const ConvBiasKernParam& args,
                     const CpuIndexRange& pos) const {
        size_t g = pos[0], u = pos[1];
        WorkspaceLayout main = ctx.main;
        main.set_base(args.workspace.raw_ptr);
        size_t c0 = u * ctx.tile, ocpg = args.filter_meta.ocpg;
        // The last tile may be short: with ocpg 40, tile 24 and u = 1, c0 is 24 and m = min(40,
        // 48) - 24 = 16.
        size_t m = std::min(ocpg, c0 + ctx.tile) - c0;
        MatrixMulKernelArgs mm;
        static_cast<MatrixMulKernelSizeArgs&>(mm) = ctx.mm;
        mm.M = m;
        // A 1x1 filter has icpg elements per output channel, so the tile starts c0 * icpg elements
        // into its group.
        mm.A_ptr = static_cast<const unsigned char*>(conv_filter_ptr(args, g, 1)) +
                   c0 * args.filter_meta.icpg * elem_size();
        unsigned char* dst = ctx.filter_base(args, main) + (u + g * ctx.nr_tiles) * ctx.ml.sizes()[0];
        ctx.matmul->pack_a(mm, dst, 0, m);
    }

    // Packs the source of one image for all its groups. The slot is b * group + g, so with 2
    // groups, image 1 fills slots 2 and 3; each slot is later read by every tile task of that
    // image and group.
    void pack_source(const Conv1x1Context& ctx, const ConvBiasKernParam& args,
                     const CpuIndexRange& pos) const {
        size_t b = pos[0];
        const ConvFilterMeta& fm = args.filter_meta;
        if (fm.stride[0] == 2 && fm.stride[1] == 2) dnn_throw("no support for stride = 2");
        WorkspaceLayout main = ctx.main;
        main.set_base(args.workspace.raw_ptr);
        size_t esize = args.src_type.size();
        for (size_t g = 0; g < fm.group; ++g) {
            MatrixMulKernelArgs mm;
            static_cast<MatrixMulKernelSizeArgs&>(mm) = ctx.mm;
            // inp_s[0] is a signed stride counted in elements, so the whole offset is summed as
            // signed elements and turned into bytes at the end.
            mm.B_ptr = static_cast<const unsigned char*>(args.src_ptr) +
                       (static_cast<ptrdiff_t>(b) * args.inp_s[0] +
                        static_cast<ptrdiff_t>(g * fm.icpg * args.ih * args.iw)) *
                               static_cast<ptrdiff_t>(esize);
            unsigned char* out = static_cast<unsigned char*>(main.get(1)) +
                                 (b * fm.group + g) * ctx.ml.sizes()[1];
            // All N columns are packed at once, since the work is tiled over output channels and
            // not over pixels.
            ctx.matmul->pack_b(mm, out, 0, mm.N);
        }
    }

    // Computes tile u of image b and group g. Both packed inputs must be complete before it runs.
    // Tasks write disjoint rows of dst, so they need no lock among themselves.
    void multiply_and_post_process(const Conv1x1Context& ctx, const ConvBiasKernParam& args,
                                   const ConvKernIndex& index) const {
        const CpuIndexRange& pos = index.ndrange_id;
        size_t b = pos[0], g = pos[1], u = pos[2];
        WorkspaceLayout main = ctx.main;
        main.set_base(args.workspace.raw_ptr);
        WorkspaceLayout thread = ctx.thread;
        // Each thread has its own slice of chunk 2. main_layout reserves nr_threads slices, so
        // thread_id must be below that count or the slice falls outside the workspace.
        thread.set_base(static_cast<unsigned char*>(main.get(2)) +
                        index.thread_id * ctx.thread.total_size_in_bytes());
        size_t c0 = u * ctx.tile, ocpg = args.filter_meta.ocpg;
        size_t m = std::min(ocpg, c0 + ctx.tile) - c0;
        size_t ohw = size_t(args.oh) * args.ow;
        MatrixMulKernelArgs mm;
        static_cast<MatrixMulKernelSizeArgs&>(mm) = ctx.mm;
        mm.M = m;
        const unsigned char* a =
                ctx.filter_base(args, main) + (u + g * ctx.nr_tiles) * ctx.ml.sizes()[0];
        const unsigned char* bp = static_cast<const unsigned char*>(main.get(1)) +
                                  (b * args.filter_meta.group + g) * ctx.ml.sizes()[1];
        // Row c0 starts c0 * ohw elements into the group: for a 10 x 10 output, c0 = 24 and Int32
        // that is 2400 elements or 9600 bytes. In a format with 4-channel packs this still holds,
        // because c0 is then a whole number of packs.
        mm.C_ptr = static_cast<unsigned char*>(conv_dst_ptr(args, b, g)) +
                   c0 * ohw * dst_elem_size();
        mm.workspace_ptr = thread.get(0);
        mm.workspace_size = ctx.thread.sizes()[0];
        ctx.matmul->packed_kernel(mm)(mm, a, bp);
        // Runs in the same task as the product, on the rows this task has just written, so no
        // other task can see or change them in between.
        post_process(args, b, g, c0, m);
    }

private:
    size_t m_pack_size;
};

// The plain product is already the final result here. strategy_built refuses a bias or
// nonlinearity up front, so the throws are reached only when kernels are requested for a problem
// that usable() rejects.
class Conv1x1Float32 final : public Conv1x1Strategy {
public:
    using Conv1x1Strategy::Conv1x1Strategy;
    size_t elem_size() const override { return 4; }
    size_t dst_elem_size() const override { return 4; }
    void post_process(const ConvBiasKernParam& args, size_t, size_t, size_t,
                      size_t) const override {
        uint32_t nl = nonline_of(args);
        if (args.bias_mode > BiasMode::FULL) dnn_throw("unknow biasmode");
        if (nl > 3) dnn_throw("unsupported nolinemode");
        if (args.bias_mode != BiasMode::NO_BIAS || nl != 0)
            not_built(kName, "the Float32 bias and nonlinearity");
    }
};

class Conv1x1Float16 final : public Conv1x1Strategy {
public:
    using Conv1x1Strategy::Conv1x1Strategy;
    size_t elem_size() const override { return 2; }
    size_t dst_elem_size() const override { return 2; }
    void post_process(const ConvBiasKernParam& args, size_t, size_t, size_t,
                      size_t) const override {
        if (args.bias_mode != BiasMode::NO_BIAS || nonline_of(args) != 0)
            dnn_throw("biasmode or nonlineMode do not support");
    }
};

// Int8 x Int8 -> TOut with the bias added in TOut's width (wrapping).
template <typename TOut>
class Conv1x1Int8 final : public Conv1x1Strategy {
public:
    using Conv1x1Strategy::Conv1x1Strategy;
    size_t elem_size() const override { return 1; }
    size_t dst_elem_size() const override { return sizeof(TOut); }
    void post_process(const ConvBiasKernParam& args, size_t b, size_t g, size_t c0,
                      size_t m) const override {
        if (nonline_of(args) != 0) dnn_throw("nonlineMode do not support");
        // Returns before the bias type is touched: without a bias its dtype may be invalid.
        if (args.bias_mode == BiasMode::NO_BIAS) return;
        (void)args.bias_type.size();  // a sub-byte bias fails here
        size_t ohw = size_t(args.oh) * args.ow, ocpg = args.filter_meta.ocpg;
        TOut* dst = static_cast<TOut*>(conv_dst_ptr(args, b, g)) + c0 * ohw;
        const TOut* bias = static_cast<const TOut*>(args.bias_ptr);
        switch (args.bias_mode) {
            case BiasMode::NO_BIAS:
                return;
            case BiasMode::BROADCAST_CHANNEL: {
                // There is one bias value per output channel, with the groups one after another: g
                // = 1, ocpg = 48 and c0 = 24 start at entry 72.
                const TOut* bb = bias + g * ocpg + c0;
                size_t P = pack_size();
                if (P == 1) {
                    for (size_t c = 0; c < m; ++c)
                        for (size_t i = 0; i < ohw; ++i) dst[c * ohw + i] = add(dst[c * ohw + i], bb[c]);
                    return;
                }
                dnn_assert_expr("pack_oc_size == 4", P == 4, "Only support nchw44 in ARM");
                // Four channels are interleaved per pixel, so i % 4 picks the channel inside a
                // pack: pk = 1 and i = 6 use bb[4 + 2]. m has to be a multiple of 4, since a
                // remainder would get no bias.
                for (size_t pk = 0; pk < m / 4; ++pk)
                    for (size_t i = 0; i < ohw * 4; ++i)
                        dst[pk * ohw * 4 + i] = add(dst[pk * ohw * 4 + i], bb[pk * 4 + i % 4]);
                return;
            }
            case BiasMode::FULL: {
                // A full bias is shaped like dst, so its offset follows the dst offset, except
                // that images are bias_batch_stride elements apart.
                const TOut* bb = bias + static_cast<ptrdiff_t>(b) * args.bias_batch_stride +
                                 g * ocpg * ohw + c0 * ohw;
                for (size_t i = 0; i < m * ohw; ++i) dst[i] = add(dst[i], bb[i]);
                return;
            }
        }
        dnn_throw("unknow biasmode");
    }

private:
    // Adds in the unsigned type, because signed overflow is undefined in C++. For int16_t, 32767 +
    // 1 becomes 32768 and is stored as -32768.
    static TOut add(TOut a, TOut b) {
        using U = std::make_unsigned_t<TOut>;
        return static_cast<TOut>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
    }
};

// ---- strategy cache ----

struct Conv1x1StrategyKey {
    // Only the four dtypes of this record take part in the comparison. Sizes, bias mode and thread
    // count do not, so problems that differ in those alone share a strategy; a strategy must
    // therefore never store them.
    ConvBiasSizeParam args;
    Format format;
    PackMode packmode;

    bool operator==(const Conv1x1StrategyKey& o) const {
        return args.src_type == o.args.src_type && args.filter_type == o.args.filter_type &&
               args.dst_type == o.args.dst_type && args.bias_type == o.args.bias_type &&
               format == o.format && packmode == o.packmode;
    }
    struct Hash {
        // Mixes exactly the fields that operator== compares, so equal keys hash alike. The shifted
        // fields can overlap, which merely causes collisions that operator== sorts out. An invalid
        // dtype counts as 0.
        size_t operator()(const Conv1x1StrategyKey& key) const {
            const ConvBiasSizeParam& a = key.args;
            uint64_t h = enum_key(a.src_type) ^ (enum_key(a.dst_type) << 3) ^
                         (enum_key(a.filter_type) << 6) ^ (enum_key(a.bias_type) << 9) ^
                         ((uint64_t(key.format) + 1) << 12) ^ ((uint64_t(key.packmode) + 1) << 15);
            return static_cast<size_t>(h);
        }
    };
};

// Owns the strategies for the whole process. They are held by pointer and no code here erases an
// entry, so a strategy handed out earlier keeps its address when the map grows.
struct Conv1x1StrategyCache {
    std::mutex mutex;  // guards map: lookup, creation and insertion
    std::unordered_map<Conv1x1StrategyKey, std::unique_ptr<Conv1x1Strategy>,
                       Conv1x1StrategyKey::Hash>
            map;
    Conv1x1StrategyCache() { map.max_load_factor(1.0f); }
};

Conv1x1StrategyCache& strategy_cache() {
    static Conv1x1StrategyCache cache;
    return cache;
}

// Picks the strategy from the dtypes and throws for a combination without one. The float cases
// look at the filter dtype alone, relying on usable() having required the source to have the same
// dtype.
std::unique_ptr<Conv1x1Strategy> make_strategy(const ConvBiasSizeParam& p, PackMode packmode,
                                               Format format) {
    size_t P = format_pack_size(format);
    switch (packmode) {
        case PackMode::DEFAULT: {
            DType s = p.src_type, f = p.filter_type, d = p.dst_type;
            if (is(f, DTypeEnum::Float32)) return std::make_unique<Conv1x1Float32>(P);
            if (is(f, DTypeEnum::Float16)) return std::make_unique<Conv1x1Float16>(P);
            if (is(s, DTypeEnum::Int8) && is(f, DTypeEnum::Int8) && is(d, DTypeEnum::Int32))
                return std::make_unique<Conv1x1Int8<int32_t>>(P);
            if (is(s, DTypeEnum::Int8) && is(f, DTypeEnum::Int8) && is(d, DTypeEnum::Int16))
                return std::make_unique<Conv1x1Int8<int16_t>>(P);
            not_built(kName, "this dtype combination");
        }
        case PackMode::NO_PACK:
            not_built(kName, "pack mode NO_PACK");
        case PackMode::ONLY_PACKA:
            not_built(kName, "pack mode ONLY_PACKA");
    }
    dnn_throw("Invalid Pack Mode");
}

// Lookup and creation share one lock, so two threads cannot build the same strategy twice. If
// make_strategy throws, nothing has been inserted and the cache is unchanged.
Conv1x1Strategy* get_strategy(const ConvBiasSizeParam& p, PackMode packmode) {
    Conv1x1StrategyKey key{p, p.filter_meta.format, packmode};
    Conv1x1StrategyCache& cache = strategy_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.map.find(key);
    if (it != cache.map.end()) return it->second.get();
    std::unique_ptr<Conv1x1Strategy> made = make_strategy(p, packmode, key.format);
    Conv1x1Strategy* ret = made.get();
    cache.map.emplace(key, std::move(made));
    return ret;
}

// thread_layout calls this first, so asking for a workspace size throws for a pack mode other than
// DEFAULT. Callers must therefore ask usable() before get_workspace().
void check_packmode(PackMode mode) {
    switch (mode) {
        case PackMode::DEFAULT:
            return;
        case PackMode::NO_PACK:
            not_built(kName, "pack mode NO_PACK");
        case PackMode::ONLY_PACKA:
            not_built(kName, "pack mode ONLY_PACKA");
    }
    dnn_throw("Invalid Pack Mode");
}

// The dtype combinations a strategy of this build computes, with the bias
// and nonlinearity it handles (the half strategy refuses any other, and an
// algorithm that always fails must not be chosen).
bool strategy_built(const ConvBiasSizeParam& p) {
    DType s = p.src_type, d = p.dst_type;
    if (is(s, DTypeEnum::Float32) || is(s, DTypeEnum::Float16))
        return p.bias_mode == BiasMode::NO_BIAS && nonline_of(p) == 0;
    // The nonlinearity is not tested here because usable() has already refused one for Int16 and
    // Int32 outputs; each bias mode is handled by the Int8 strategy.
    if (is(s, DTypeEnum::Int8)) return is(d, DTypeEnum::Int32) || is(d, DTypeEnum::Int16);
    return false;
}

}  // namespace

size_t ConvBiasImpl::AlgoConv1x1Matmul::nr_cached_strategies() {
    Conv1x1StrategyCache& cache = strategy_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    return cache.map.size();
}

// The multiply algorithm is kept as a bare pointer and must outlive this object.
ConvBiasImpl::AlgoConv1x1Matmul::AlgoConv1x1Matmul(MatrixMulImpl::AlgoBase* matmul,
                                                   size_t block_size)
        : AlgoBase(HandleType::FALLBACK), m_matmul(matmul), m_block_size(block_size) {
    m_name = ssprintf("CONV1x1:%s:%zu", matmul->name(), block_size);
}

// Gives the block size as eight bytes, lowest first: 48 becomes 0x30 followed by seven zero bytes.
std::string ConvBiasImpl::AlgoConv1x1Matmul::param() const { return block_param(m_block_size); }

// The data types come from the wrapped multiply, so this algorithm is considered just for problems
// whose type bit that multiply has. The IM2COL category is the first one ConvBiasImpl searches.
AlgoDataTypeCategory ConvBiasImpl::AlgoConv1x1Matmul::get_algo_type() const {
    return {m_matmul->description().algo_type, static_cast<uint32_t>(ConvAlgoCategory::IM2COL)};
}

// For a single output pixel the product has one column, and only Int8 x Int8 to Int16 is
// preferred. For larger outputs it is preferred unless the multiply is gemv-like.
bool ConvBiasImpl::AlgoConv1x1Matmul::is_preferred(const ConvBiasSizeParam& p) const {
    if (size_t(p.oh) * p.ow == 1)
        return is(p.src_type, DTypeEnum::Int8) && is(p.filter_type, DTypeEnum::Int8) &&
               is(p.dst_type, DTypeEnum::Int16);
    return !m_matmul->is_gemv_like();
}

// Output channels per task. Workspace sizes, slot offsets and the task count all derive from this
// value, so it must give the same answer for the same problem each time.
size_t ConvBiasImpl::AlgoConv1x1Matmul::tile_size(const ConvBiasSizeParam& p) const {
    size_t ocpg = p.filter_meta.ocpg, ohw = size_t(p.oh) * p.ow;
    if (ocpg > 63 || ohw > 3135) return m_block_size;
    // A small problem gets about one tile per thread, rounded up to a multiple of 24: ocpg 60 on 2
    // threads gives 30, then 48, so the tiles hold 48 and 12 channels. Rounding can leave threads
    // idle: ocpg 32 on 4 threads gives tiles of 24 and 8.
    return round_up(div_ceil(ocpg, p.nr_threads), 24);
}

size_t ConvBiasImpl::AlgoConv1x1Matmul::nr_tiles(const ConvBiasSizeParam& p) const {
    return div_ceil(p.filter_meta.ocpg, tile_size(p));
}

MatrixMulKernelSizeArgs ConvBiasImpl::AlgoConv1x1Matmul::matmul_args(const ConvBiasSizeParam& p,
                                                                     size_t M) const {
    const ConvFilterMeta& fm = p.filter_meta;
    size_t P = format_pack_size(fm.format), ohw = size_t(p.oh) * p.ow;
    MatrixMulKernelSizeArgs a;
    a.A_type = p.filter_type;
    a.B_type = p.src_type;
    // For an 8-bit dst the product is taken in the bias type, not in the narrow output type.
    a.C_type = dst_8bit(p) ? p.bias_type : p.dst_type;
    a.M = M;
    a.N = ohw;
    a.K = fm.icpg;
    // One stored matrix row covers P channels, so the leading dimensions grow by P while M, N and
    // K stay in single channels: P = 4 and icpg = 8 give LDA = 32.
    a.LDA = P * fm.icpg;
    a.LDB = a.LDC = P * ohw;
    a.format = fm.format == Format::NCHW44       ? param::MatrixMul::Format::MK4
               : fm.format == Format::NCHW44_DOT ? param::MatrixMul::Format::MK4_DOT
                                                 : param::MatrixMul::Format::DEFAULT;
    return a;
}

WorkspaceLayout ConvBiasImpl::AlgoConv1x1Matmul::thread_layout(const ConvBiasSizeParam& p) const {
    check_packmode(m_matmul->packmode());
    size_t t = tile_size(p);
    WorkspaceLayout ml = m_matmul->packed_workspace_layout(matmul_args(p, t));
    size_t out8 = dst_8bit(p) ? t * p.oh * p.ow * 8 : 0;
    // the AArch64 packing layouts hold packed A and B only: no product buffer
    size_t product = ml.nr_chunks() > 2 ? ml.sizes()[2] : 0;
    return WorkspaceLayout(nullptr, {product, out8}, 512);
}

// Lays out the chunks the tasks address by index: 0 packed filter, 1 packed source, 2 the
// per-thread slices. Slots are sized for a full tile: 2 groups, 2 tiles and 3 images need 4 filter
// slots and 6 source slots.
WorkspaceLayout ConvBiasImpl::AlgoConv1x1Matmul::main_layout(const ConvBiasSizeParam& p) const {
    WorkspaceLayout thread = thread_layout(p);
    size_t t = tile_size(p);
    const ConvFilterMeta& fm = p.filter_meta;
    WorkspaceLayout ml = m_matmul->packed_workspace_layout(matmul_args(p, t));
    // With a preprocessed filter the chunk shrinks to zero bytes but stays in the list, so the
    // source and thread chunks keep their indices.
    size_t filter = has_preprocessed(p) ? 0 : fm.group * ml.sizes()[0] * nr_tiles(p);
    size_t source = size_t(fm.group) * p.n * ml.sizes()[1];
    return WorkspaceLayout(nullptr, {filter, source, p.nr_threads * thread.total_size_in_bytes()},
                           512);
}

size_t ConvBiasImpl::AlgoConv1x1Matmul::get_workspace(const ConvBiasSizeParam& p) const {
    return main_layout(p).total_size_in_bytes();
}

bool ConvBiasImpl::AlgoConv1x1Matmul::usable(const ConvBiasSizeParam& p,
                                             AlgoSelectionStrategy) const {
    const ConvFilterMeta& fm = p.filter_meta;
    Format f = fm.format;
    if (f != Format::NCHW && f != Format::NCHW44 && f != Format::NCHW44_DOT) return false;
    if (f != Format::NCHW && (fm.icpg < 4 || fm.ocpg == 1)) return false;
    if (fm.window[0] != 1 || fm.window[1] != 1 || fm.stride[0] != 1 || fm.stride[1] != 1 ||
        fm.pad[0] != 0 || fm.pad[1] != 0)
        return false;
    DType s = p.src_type, d = p.dst_type;
    if (!same(s, p.filter_type)) return false;
    if (!is(s, DTypeEnum::Float32) && !is(s, DTypeEnum::Int8) && !is(s, DTypeEnum::Float16) &&
        !is(s, DTypeEnum::QuantizedS8) && !is(s, DTypeEnum::Quantized8Asymm))
        return false;
    // These wide outputs hold the raw sum, so a nonlinearity on them is refused.
    if ((is(d, DTypeEnum::Int16) || is(d, DTypeEnum::Int32) || is(d, DTypeEnum::QuantizedS32) ||
         is(d, DTypeEnum::QuantizedS16)) &&
        nonline_of(p) != 0)
        return false;
    bool f32 = is(s, DTypeEnum::Float32);
    bool i8 = is(s, DTypeEnum::Int8) && (is(d, DTypeEnum::Int16) || is(d, DTypeEnum::Int32));
    bool qs8 = is(s, DTypeEnum::QuantizedS8);
    bool dtypes_fit = false;
    switch (m_matmul->packmode()) {
        case PackMode::ONLY_PACKA:
            dtypes_fit = f32;
            break;
        case PackMode::NO_PACK:
            dtypes_fit = f32 || (qs8 && is(d, DTypeEnum::QuantizedS32)) || i8;
            break;
        case PackMode::DEFAULT:
            dtypes_fit = f32 || is(s, DTypeEnum::Float16) ||
                         (is(s, DTypeEnum::Quantized8Asymm) &&
                          (is(d, DTypeEnum::Quantized8Asymm) || is(d, DTypeEnum::QuantizedS32))) ||
                         (qs8 && (is(d, DTypeEnum::QuantizedS32) || is(d, DTypeEnum::QuantizedS8))) ||
                         i8;
            break;
    }
    if (!dtypes_fit) return false;
    if (fm.dilation[0] != 1 || fm.dilation[1] != 1 ||
        p.compute_mode != param::ConvComputeMode::DEFAULT)
        return false;
    // what this build computes: pack mode DEFAULT and the four strategies
    if (m_matmul->packmode() != PackMode::DEFAULT || !strategy_built(p)) return false;
    // The multiply is asked last, with the sizes of a full tile, the same arguments from which the
    // layouts are computed.
    return m_matmul->usable(matmul_args(p, tile_size(p)));
}

// Builds the records for one problem. Everything that depends on the sizes is fixed here, and the
// tasks take just pointers and indices from the call, so args must describe the same problem as p.
std::vector<ConvBiasKernRecord> ConvBiasImpl::AlgoConv1x1Matmul::kernels(
        const ConvBiasSizeParam& p, bool preprocess) const {
    const ConvFilterMeta& fm = p.filter_meta;
    auto ctx = std::make_shared<Conv1x1Context>();
    ctx->tile = tile_size(p);
    ctx->mm = matmul_args(p, ctx->tile);
    ctx->ml = m_matmul->packed_workspace_layout(ctx->mm);
    ctx->main = main_layout(p);
    ctx->thread = thread_layout(p);
    ctx->matmul = m_matmul;
    Conv1x1Strategy* strategy = get_strategy(p, m_matmul->packmode());
    dnn_assert_expr("divisor > 0", ctx->tile != 0, "Impossible: internal error.");
    ctx->nr_tiles = div_ceil(fm.ocpg, ctx->tile);
    // Each kernel holds a share of the context, which therefore lives as long as a copied record
    // does. The strategy is a bare pointer kept alive by the cache.
    std::shared_ptr<const Conv1x1Context> shared = ctx;
    auto pack_filter = [shared, strategy](const ConvBiasKernParam& args,
                                          const ConvKernIndex& index, const CpuIndexRange&) {
        strategy->pack_filter(*shared, args, index.ndrange_id);
    };
    CpuIndexRange filter_range{fm.group, ctx->nr_tiles};
    if (preprocess) {
        auto kern = [shared, strategy](const ConvBiasKernParam& args, const ConvKernIndex& index,
                                       const CpuIndexRange&) {
            // Without this check filter_base would fall back to the workspace and the result would
            // not reach the preprocessed filter.
            dnn_assert(has_preprocessed(args), "no preprocessed filter to fill");
            strategy->pack_filter(*shared, args, index.ndrange_id);
        };
        return {{kern, filter_range}};
    }
    std::vector<ConvBiasKernRecord> ret;
    // The order of records matters: the main kernel reads what both packing kernels wrote, so it
    // comes last. A filter packed in advance needs no packing record.
    if (!has_preprocessed(p)) ret.push_back({pack_filter, filter_range});
    auto pack_source = [shared, strategy](const ConvBiasKernParam& args,
                                          const ConvKernIndex& index, const CpuIndexRange&) {
        strategy->pack_source(*shared, args, index.ndrange_id);
    };
    ret.push_back({pack_source, CpuIndexRange{p.n}});
    auto main = [shared, strategy](const ConvBiasKernParam& args, const ConvKernIndex& index,
                                   const CpuIndexRange&) {
        strategy->multiply_and_post_process(*shared, args, index);
    };
    // One task per image, group and tile: 2 images, 1 group and 3 tiles give 6 tasks, after 3
    // filter tasks and 2 source tasks.
    ret.push_back({main, CpuIndexRange{p.n, fm.group, ctx->nr_tiles}});
    return ret;
}

std::vector<ConvBiasKernRecord> ConvBiasImpl::AlgoConv1x1Matmul::dispatch_kerns(
        const ConvBiasSizeParam& p) const {
    return kernels(p, false);
}

std::vector<ConvBiasKernRecord> ConvBiasImpl::AlgoConv1x1Matmul::dispatch_preprocess_kerns(
        const ConvBiasSizeParam& p) const {
    return kernels(p, true);
}

std::vector<TensorLayout> ConvBiasImpl::AlgoConv1x1Matmul::deduce_preprocessed_filter_layout(
        const ConvBiasSizeParam&) const {
    // the preprocessed-filter layouts are not built: nothing to preprocess
    return {};
}

}  // namespace fallback
}  // namespace dnn
