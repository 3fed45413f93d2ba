// IM2COLMATMUL: per (batch, group, position tile, channel tile) the input
// patches are unfolded into a K x n matrix, packed for the matrix-multiply
// algorithm and multiplied by the packed filter. The per-dtype steps live in
// a strategy from a process-wide cache.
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
using Desc = MatrixMulDesc;

constexpr const char* kName = "IM2COLMATMUL";

// Describes one task of the main kernel. dispatch_kerns fills the fields common to all tasks once
// in a prototype; the kernel copies it and adds the batch, group and tile ranges.
struct Im2colTileArgs {
    size_t batch = 0, group = 0;
    // The nominal tile size; oc_count below is what the tile really holds and is smaller for a
    // short last tile.
    size_t oc_tile_size = 0;
    size_t oc_begin = 0, oc_end = 0;
    // Output positions are numbered row by row, so position p lies in row p / ow and column p %
    // ow.
    size_t ohw_begin = 0;
    size_t ohw_count = 0, oc_count = 0;
    // ohw is the size of the whole output plane, not of the tile, and serves as the distance
    // between channels in dst.
    size_t ohw = 0, pack_size = 1;
    // Distance between the packed filters of two neighbouring groups; pack_filter and multiply
    // both step by it.
    size_t packa_group_bytes = 0;
    bool no_copy = false;  // the product lands in dst directly
    bool out_8bit = false;
    // A single position tile covers the whole plane, so a product row is as long as a dst row.
    bool full_ohw = false;
    bool preprocessed = false;
};

// Layouts and arguments a kernel call works on; copied into every kernel.
struct Im2colContext {
    // Chunks of main: 0 padded images, 1 packed filter, 2 the thread slices. Chunks of thread: 0
    // packed patches, 1 unfolded patches and later the product, 2 room for a full bias. The chunk
    // numbers are fixed, even where a size is 0.
    WorkspaceLayout main, thread;
    MatrixMulKernelSizeArgs mm;
    Desc desc;
    // Nominal tile sizes: m_t output channels by n_t output positions.
    size_t m_t = 0, n_t = 0;
    Im2colTileArgs proto;
    const MatrixMulImpl::AlgoBase* matmul = nullptr;
};

// One object serves many kernels and threads at once, so the methods are const and an
// implementation must hold no per-call state; what a call needs comes in through the arguments.
// pack_filter and copy_padding fill shared buffers first, then each main task calls
// unfold_and_pack, multiply and post_process in that order.
class Im2colStrategy {
public:
    virtual ~Im2colStrategy() = default;
    // pos is {batch, group, input channel}; a call handles one channel plane.
    virtual void copy_padding(const Im2colContext& ctx, const ConvBiasKernParam& args,
                              const CpuIndexRange& pos) const = 0;
    // pos is {group, block}, where a block is innerblocksize.m rows of the filter.
    virtual void pack_filter(const Im2colContext& ctx, const ConvBiasKernParam& args,
                             const CpuIndexRange& pos) const = 0;
    // Changes mm from the sizes of the whole problem to those of the tile; multiply receives the
    // same object.
    virtual void unfold_and_pack(const Im2colContext& ctx, const WorkspaceLayout& thread,
                                 const Im2colTileArgs& tile, const ConvBiasKernParam& args,
                                 MatrixMulKernelArgs& mm) const = 0;
    virtual void multiply(const Im2colContext& ctx, const WorkspaceLayout& thread,
                          const Im2colTileArgs& tile, const ConvBiasKernParam& args,
                          MatrixMulKernelArgs& mm) const = 0;
    virtual void post_process(const Im2colContext& ctx, const WorkspaceLayout& thread,
                              const Im2colTileArgs& tile, const ConvBiasKernParam& args) const = 0;
};

// The preprocessed filter's first tensor, else chunk 1 of the main layout.
unsigned char* packed_filter_base(const Im2colContext& ctx, const ConvBiasKernParam& args) {
    // Both sources share one layout, so callers add the same group and block offsets to either.
    // Without a preprocessed filter, ctx.main must already have its base set.
    if (has_preprocessed(args))
        return static_cast<unsigned char*>(args.preprocessed_filter->tensors[0].raw_ptr);
    return static_cast<unsigned char*>(ctx.main.get(1));
}

// Float32, NCHW, pack mode DEFAULT.
class Im2colFloat32 final : public Im2colStrategy {
public:
    void copy_padding(const Im2colContext&, const ConvBiasKernParam& args,
                      const CpuIndexRange& pos) const override;
    void pack_filter(const Im2colContext& ctx, const ConvBiasKernParam& args,
                     const CpuIndexRange& pos) const override;
    void unfold_and_pack(const Im2colContext& ctx, const WorkspaceLayout& thread,
                         const Im2colTileArgs& tile, const ConvBiasKernParam& args,
                         MatrixMulKernelArgs& mm) const override;
    void multiply(const Im2colContext& ctx, const WorkspaceLayout& thread,
                  const Im2colTileArgs& tile, const ConvBiasKernParam& args,
                  MatrixMulKernelArgs& mm) const override;
    void post_process(const Im2colContext& ctx, const WorkspaceLayout& thread,
                      const Im2colTileArgs& tile, const ConvBiasKernParam& args) const override;

    // The padded copy of image b, group g in chunk 0 of the main layout.
    static float* padded(const Im2colContext& ctx, const ConvBiasKernParam& args, size_t b,
                         size_t g) {
        // b * group + g numbers the (image, group) pairs: image 1, group 1 of 2 groups with 3
        // channels each starts (1 * 2 + 1) * 3 = 9 planes in.
        const ConvFilterMeta& fm = args.filter_meta;
        size_t ih2 = padded_extent(args.ih, fm.pad[0]), iw2 = padded_extent(args.iw, fm.pad[1]);
        // Sets the base on a copy, because the context is shared between threads and copy_padding
        // receives it without a base.
        WorkspaceLayout main = ctx.main;
        main.set_base(args.workspace.raw_ptr);
        return static_cast<float*>(main.get(0)) + (b * fm.group + g) * fm.icpg * ih2 * iw2;
    }
};

// Writes one channel plane with a zero border: a 5 x 5 input with padding 1 becomes 7 x 7. The
// plane is written front to back, and calls for different channels touch separate planes, so they
// can run in parallel.
void Im2colFloat32::copy_padding(const Im2colContext& ctx, const ConvBiasKernParam& args,
                                 const CpuIndexRange& pos) const {
    size_t b = pos[0], g = pos[1], c = pos[2];
    const ConvFilterMeta& fm = args.filter_meta;
    size_t ih = args.ih, iw = args.iw, ph = fm.pad[0], pw = fm.pad[1];
    size_t iw2 = iw + 2 * pw;
    // The plane size used here has to agree with the extents in padded(), or channels would
    // overlap.
    float* out = padded(ctx, args, b, g) + c * (ih + 2 * ph) * iw2;
    const float* in = static_cast<const float*>(conv_src_ptr(args, b, g)) + c * ih * iw;
    std::fill(out, out + ph * iw2, 0.f);
    out += ph * iw2;
    for (size_t r = 0; r < ih; ++r) {
        // A row is pw zeros, iw input values and pw zeros; with no horizontal padding both fills
        // are empty.
        std::fill(out, out + pw, 0.f);
        std::copy(in + r * iw, in + r * iw + iw, out + pw);
        std::fill(out + pw + iw, out + iw2, 0.f);
        out += iw2;
    }
    // out has moved past the last image row by now, so this fills the bottom border.
    std::fill(out, out + ph * iw2, 0.f);
}

// Packs one block of m filter rows. Blocks go to separate places in the packed filter, which lets
// the groups and blocks be handled in parallel.
void Im2colFloat32::pack_filter(const Im2colContext& ctx, const ConvBiasKernParam& args,
                                const CpuIndexRange& pos) const {
    size_t g = pos[0], i = pos[1];
    size_t m = ctx.desc.innerblocksize.m, k = ctx.desc.innerblocksize.k;
    MatrixMulKernelArgs mm;
    static_cast<MatrixMulKernelSizeArgs&>(mm) = ctx.mm;
    // The whole group's row count, not the tile's: the block index i counts over all output
    // channels of the group.
    mm.M = args.filter_meta.ocpg;
    mm.A_ptr = conv_filter_ptr(args, g, 1);
    // Block i starts i * m rows in, a row taking K rounded up to k elements. With m = 12, k = 1
    // and K = 27 a block takes 324 elements. multiply() computes its start from the same formula,
    // so the two must change together.
    unsigned char* dst = packed_filter_base(ctx, args) + g * ctx.proto.packa_group_bytes +
                         i * round_up(mm.K, k) * m * ctx.desc.packed_a_element_size;
    ctx.matmul->pack_a(mm, dst, i, m);
}

// Builds a matrix with one row per (input channel, filter row, filter column) and one column per
// output position of the tile. Multiplying a filter row by it then gives that output channel at
// all positions of the tile.
void Im2colFloat32::unfold_and_pack(const Im2colContext& ctx, const WorkspaceLayout& thread,
                                    const Im2colTileArgs& tile, const ConvBiasKernParam& args,
                                    MatrixMulKernelArgs& mm) const {
    const ConvFilterMeta& fm = args.filter_meta;
    bool pad = fm.pad[0] || fm.pad[1];
    size_t ih = padded_extent(args.ih, fm.pad[0]), iw = padded_extent(args.iw, fm.pad[1]);
    // Without padding the patches are read straight from src. With padding the copy in the main
    // workspace is read, which requires the padding kernels to have finished.
    const float* img = pad ? padded(ctx, args, tile.batch, tile.group)
                           : static_cast<const float*>(conv_src_ptr(args, tile.batch, tile.group));
    size_t fh = fm.window[0], fw = fm.window[1], sh = fm.stride[0], sw = fm.stride[1];
    size_t ow_n = args.ow, n_s = tile.ohw_count;
    float* out = static_cast<float*>(thread.get(1));
    for (size_t c = 0; c < fm.icpg; ++c) {
        for (size_t r = 0; r < fh; ++r) {
            // A flipped filter keeps its weights in place, and the patch is read mirrored instead:
            // for fh = 3, filter row 0 meets patch row 2.
            size_t rr = fm.flip ? fh - 1 - r : r;
            for (size_t s = 0; s < fw; ++s) {
                size_t ss = fm.flip ? fw - 1 - s : s;
                const float* plane = img + c * ih * iw;
                for (size_t j = 0; j < n_s; ++j) {
                    size_t p = tile.ohw_begin + j;
                    // Position to source pixel: with ow = 5, p = 7 is output row 1, column 2. At
                    // stride 2 with rr = 0 and ss = 1 it reads input row 2, column 5.
                    size_t oh = p / ow_n, ow = p % ow_n;
                    *out++ = plane[(oh * sh + rr) * iw + ow * sw + ss];
                }
            }
        }
    }
    // From here on mm describes the tile; dispatch had set M to the whole group.
    mm.M = tile.oc_count;
    mm.N = n_s;
    // The unfolded rows were written without gaps, so the row distance equals the tile width.
    mm.LDB = mm.LDC = n_s;
    mm.B_ptr = thread.get(1);
    // Copies chunk 1 into packed form in chunk 0. After this the unfolded patches are no longer
    // needed, and multiply may overwrite chunk 1 with the product.
    ctx.matmul->pack_b(mm, thread.get(0), 0, n_s);
}

void Im2colFloat32::multiply(const Im2colContext& ctx, const WorkspaceLayout& thread,
                             const Im2colTileArgs& tile, const ConvBiasKernParam& args,
                             MatrixMulKernelArgs& mm) const {
    size_t k = ctx.desc.innerblocksize.k;
    // Start of the tile in the packed filter. The formula is right only if oc_begin is a multiple
    // of m, which tiles() sees to: with m = 12 a tile of 128 becomes 132, so the second tile
    // starts at block 11.
    const unsigned char* a = packed_filter_base(ctx, args) + tile.group * tile.packa_group_bytes +
                             tile.oc_begin * round_up(mm.K, k) * ctx.desc.packed_a_element_size;
    size_t ohw = tile.ohw;
    // Writing into dst is possible only when the tile spans the whole plane, as the row distance
    // of C is then ohw. Otherwise the product goes to chunk 1, over the patches that are already
    // packed.
    mm.C_ptr = tile.no_copy ? static_cast<void*>(static_cast<float*>(conv_dst_ptr(
                                                          args, tile.batch, tile.group)) +
                                                  tile.oc_begin * ohw)
                            : thread.get(1);
    mm.M = tile.oc_count;
    mm.N = tile.ohw_count;
    // pack_size is 1 for NCHW, so the rows of the product lie ohw_count elements apart;
    // post_process reads them with that distance.
    mm.LDB = mm.LDC = tile.pack_size * tile.ohw_count;
    mm.workspace_ptr = nullptr;
    mm.workspace_size = 0;
    // A and B arrive packed, so A_ptr and B_ptr in mm are not what supplies the operands; the two
    // extra arguments are.
    ctx.matmul->packed_kernel(mm)(mm, a, thread.get(0));
}

void Im2colFloat32::post_process(const Im2colContext&, const WorkspaceLayout& thread,
                                 const Im2colTileArgs& tile, const ConvBiasKernParam& args) const {
    uint32_t nl = nonline_of(args);
    // Both range checks come first, so an unknown mode is reported as unknown and not as merely
    // unbuilt.
    if (args.bias_mode > BiasMode::FULL) dnn_throw("unknow biasmode");
    if (nl > 3) dnn_throw("unsupported nolinemode");
    if (args.bias_mode != BiasMode::NO_BIAS || nl != 0)
        not_built(kName, "bias addition and the fused nonlinearities");
    // multiply has already put the result in dst, and chunk 1 holds no product in this case.
    if (tile.no_copy) return;
    const float* product = static_cast<const float*>(thread.get(1));
    float* dst = static_cast<float*>(conv_dst_ptr(args, tile.batch, tile.group));
    // Spreads the dense product rows over dst, whose rows are ohw long. With ohw = 100, oc_begin =
    // 12 and ohw_begin = 48, row 1 of the tile goes to element 13 * 100 + 48 = 1348.
    for (size_t oc = 0; oc < tile.oc_count; ++oc) {
        const float* row = product + oc * tile.ohw_count;
        std::copy(row, row + tile.ohw_count, dst + (tile.oc_begin + oc) * tile.ohw + tile.ohw_begin);
    }
}

// ---- strategy cache ----

struct Im2colStrategyKey {
    uint32_t flip;
    // Whether the window is as high as it is wide; the width itself is not part of the key.
    bool square;
    // Inner block sizes of the matrix-multiply algorithm, set to 0 under NO_PACK.
    size_t m, n, k;
    size_t fh, sh;
    // Kept whole, but comparison and hash use just its four dtypes.
    ConvBiasSizeParam args;
    Format format;
    PackMode packmode;

    bool operator==(const Im2colStrategyKey& o) const {
        // Image size, channel counts and thread count are left out, so problems that differ in
        // those alone share a strategy. A strategy that depended on one of them would need it
        // added here.
        return args.src_type == o.args.src_type && args.filter_type == o.args.filter_type &&
               args.dst_type == o.args.dst_type && args.bias_type == o.args.bias_type &&
               format == o.format && packmode == o.packmode && m == o.m && n == o.n && k == o.k &&
               fh == o.fh && sh == o.sh && square == o.square && flip == o.flip;
    }
    struct Hash {
        size_t operator()(const Im2colStrategyKey& key) const {
            const ConvBiasSizeParam& a = key.args;
            // Mixes the fields that operator== compares. Large values run into the bits of the
            // next field, since m gets 4 bits before n begins: m = 12 fits as 13, m = 16 does not.
            // That can only cause collisions, which operator== sorts out. A field hashed here but
            // not compared would break lookups, as equal keys must hash alike.
            uint64_t h = enum_key(a.src_type) ^ (enum_key(a.dst_type) << 3) ^
                         (enum_key(a.filter_type) << 6) ^ (enum_key(a.bias_type) << 9) ^
                         ((uint64_t(key.format) + 1) << 12) ^ ((uint64_t(key.packmode) + 1) << 15) ^
                         ((uint64_t(key.m) + 1) << 18) ^ ((uint64_t(key.n) + 1) << 22) ^
                         ((uint64_t(key.k) + 1) << 26) ^ ((uint64_t(key.fh) + 1) << 30) ^
                         ((uint64_t(key.sh) + 1) << 34) ^ ((uint64_t(key.square) + 1) << 35) ^
                         ((uint64_t(key.flip) + 1) << 36);
            return static_cast<size_t>(h);
        }
    };
};

// Process-wide; strategies are never removed before exit, so kernels keep
// raw pointers.
struct Im2colStrategyCache {
    std::mutex mutex;  // guards map: lookup, creation and insertion
    // The map owns the strategies through pointers, so a rehash moves entries but leaves the
    // objects where they are.
    std::unordered_map<Im2colStrategyKey, std::unique_ptr<Im2colStrategy>, Im2colStrategyKey::Hash>
            map;
    Im2colStrategyCache() { map.max_load_factor(1.0f); }
};

Im2colStrategyCache& strategy_cache() {
    // Built on first use; the language guarantees that concurrent first calls construct it once.
    static Im2colStrategyCache cache;
    return cache;
}

// Maps the dtypes to the type numbers that make_strategy switches on. Number 1 is not produced.
// The float types are decided by the filter alone, while the integer types also need a matching
// src and depend on dst.
uint32_t strategy_type(const ConvBiasSizeParam& p) {
    DType f = p.filter_type, d = p.dst_type;
    if (is(f, DTypeEnum::Float32)) return 0;
    if (is(f, DTypeEnum::Float16)) return 2;
    if (same(p.src_type, f)) {
        if (is(f, DTypeEnum::Int8) && is(d, DTypeEnum::Int32)) return 3;
        if (is(f, DTypeEnum::Int8) && is(d, DTypeEnum::Int16)) return 4;
        if (is(f, DTypeEnum::Quantized8Asymm) && is(d, DTypeEnum::QuantizedS32)) return 5;
        if (is(f, DTypeEnum::Quantized8Asymm) && is(d, DTypeEnum::Quantized8Asymm)) return 6;
        if (is(f, DTypeEnum::QuantizedS8) && is(d, DTypeEnum::QuantizedS32)) return 7;
        if (is(f, DTypeEnum::QuantizedS8) && is(d, DTypeEnum::QuantizedS8)) return 8;
    }
    dnn_throw("not support datatype in im2col strategy\n");
}

// Type 0 with NCHW in pack mode DEFAULT is the one combination that yields an object; the others
// end in an error whose text tells an unbuilt strategy from an unsupported format or type.
std::unique_ptr<Im2colStrategy> make_strategy(uint32_t type, PackMode packmode, Format format) {
    bool nchw = format == Format::NCHW, nchw44 = format == Format::NCHW44,
         dot = format == Format::NCHW44_DOT;
    switch (packmode) {
        case PackMode::DEFAULT:
            switch (type) {
                case 0:
                    if (nchw) return std::make_unique<Im2colFloat32>();
                    if (nchw44) not_built(kName, "the Float32 NCHW44 strategy");
                    dnn_throw(ssprintf("Current only support layout NCHW44/NCHW for im2col algo, "
                                       "but got %d\n",
                                       static_cast<int>(format)));
                case 3:
                case 7:
                case 8:
                    if (nchw || nchw44 || dot) not_built(kName, "the 8-bit strategies");
                    dnn_throw(ssprintf("Current only support layout NCHW44/NCHW/NCHW_DOT for im2col "
                                       "algo, but got %d\n",
                                       static_cast<int>(format)));
                case 4:
                    if (nchw || nchw44) not_built(kName, "the 8-bit strategies");
                    dnn_throw(ssprintf("Current only support layout NCHW44/NCHW for im2col algo, "
                                       "but got %d\n",
                                       static_cast<int>(format)));
                case 2:
                case 5:
                case 6:
                    not_built(kName, "the half-precision and quint8 strategies");
                default:
                    dnn_throw(ssprintf("Unsupported strategy type %u in default mode", type));
            }
        case PackMode::NO_PACK:
            // Rejects numbers outside the known types first, so that those are reported as
            // unsupported and not as unbuilt.
            if (type > 8 || type == 1)
                dnn_throw(ssprintf("Unsupported strategy type %u in no_pack mode", type));
            not_built(kName, "pack mode NO_PACK");
        case PackMode::ONLY_PACKA:
            if (type > 8 || type == 1)
                dnn_throw(ssprintf("Unsupported strategy type %u in onlypacka mode", type));
            not_built(kName, "pack mode ONLY_PACKA");
    }
    dnn_throw("not support packmode except default onlypackA nopack");
}

Im2colStrategy* get_strategy(const ConvBiasSizeParam& p, const Desc& desc) {
    const ConvFilterMeta& fm = p.filter_meta;
    Im2colStrategyKey key;
    key.flip = fm.flip;
    key.square = fm.window[0] == fm.window[1];
    // Without packing the block sizes do not matter, so zeroing them lets algorithms with
    // different blocks share one entry.
    bool no_pack = desc.packmode == PackMode::NO_PACK;
    key.m = no_pack ? 0 : desc.innerblocksize.m;
    key.n = no_pack ? 0 : desc.innerblocksize.n;
    key.k = no_pack ? 0 : desc.innerblocksize.k;
    key.fh = fm.window[0];
    key.sh = fm.stride[0];
    key.args = p;
    key.format = fm.format;
    key.packmode = desc.packmode;
    Im2colStrategyCache& cache = strategy_cache();
    // Held from lookup to insertion, so two threads asking for the same new key cannot both create
    // it. If make_strategy throws, the lock is released and the map is unchanged.
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.map.find(key);
    if (it != cache.map.end()) return it->second.get();
    std::unique_ptr<Im2colStrategy> made = make_strategy(strategy_type(p), desc.packmode, fm.format);
    // Taken before the move, which leaves made empty. The object itself stays at this address.
    Im2colStrategy* ret = made.get();
    cache.map.emplace(key, std::move(made));
    return ret;
}

// Lets DEFAULT through and throws otherwise; thread_layout calls it before computing sizes that
// assume packed A and B.
void check_packmode(const Desc& desc) {
    switch (desc.packmode) {
        case PackMode::DEFAULT:
            return;
        case PackMode::NO_PACK:
            not_built(kName, "pack mode NO_PACK");
        case PackMode::ONLY_PACKA:
            not_built(kName, "pack mode ONLY_PACKA");
    }
    dnn_assert_expr("matmul_desc.packmode == "
                    "fallback::MatrixMulImpl::AlgoBase::PackMode::NO_PACK",
                    false);
}

}  // namespace

// Number of channels stored together per pixel; plain NCHW falls under default and gives 1.
size_t format_pack_size(param::ConvFormat format) {
    switch (format) {
        case Format::NCHW4:
        case Format::NCHW44:
        case Format::NCHW44_DOT:
            return 4;
        case Format::NCHW88:
            return 8;
        default:
            return 1;
    }
}

size_t ConvBiasImpl::AlgoIm2colMatmul::nr_cached_strategies() {
    Im2colStrategyCache& cache = strategy_cache();
    // Taken for reading too, because another thread may be inserting. The count covers the whole
    // process, not this one algorithm object.
    std::lock_guard<std::mutex> lock(cache.mutex);
    return cache.map.size();
}

// The matmul pointer is borrowed, and dispatch_kerns passes it on into the kernels, so it has to
// outlive both this object and them.
ConvBiasImpl::AlgoIm2colMatmul::AlgoIm2colMatmul(MatrixMulImpl::AlgoBase* matmul,
                                                 size_t block_size)
        : AlgoBase(HandleType::FALLBACK), m_matmul(matmul), m_block_size(block_size) {
    // formatted once, before any thread can ask
    m_name = ssprintf("IM2COLMATMUL:%s:%zu", matmul->name(), block_size);
}

std::string ConvBiasImpl::AlgoIm2colMatmul::param() const { return block_param(m_block_size); }

AlgoDataTypeCategory ConvBiasImpl::AlgoIm2colMatmul::get_algo_type() const {
    return {m_matmul->description().algo_type, static_cast<uint32_t>(ConvAlgoCategory::IM2COL)};
}

bool ConvBiasImpl::AlgoIm2colMatmul::is_preferred(const ConvBiasSizeParam& p) const {
    size_t ohw = size_t(p.oh) * p.ow;
    // A single output position makes the unfolded matrix one column wide, which suits a
    // matrix-vector algorithm; more positions call for a real matrix product. An empty output is
    // preferred by neither.
    return (ohw > 1 && !m_matmul->is_gemv_like()) || (ohw == 1 && m_matmul->is_gemv_like());
}

MatrixMulKernelSizeArgs ConvBiasImpl::AlgoIm2colMatmul::matmul_args(const ConvBiasSizeParam& p,
                                                                    size_t M, size_t N) const {
    const ConvFilterMeta& fm = p.filter_meta;
    size_t P = format_pack_size(fm.format);
    // Weights per output channel, which is also the height of the unfolded matrix: 3 input
    // channels and a 3 x 3 window give 27.
    size_t K = size_t(fm.icpg) * fm.window[0] * fm.window[1];
    MatrixMulKernelSizeArgs a;
    a.A_type = p.filter_type;
    a.B_type = p.src_type;
    // An 8-bit output cannot hold the sums, so the product takes the bias dtype and would be
    // converted afterwards.
    a.C_type = dst_8bit(p) ? p.bias_type : p.dst_type;
    a.M = M;
    a.N = N;
    a.K = K;
    a.LDA = P * K;
    a.LDB = a.LDC = P * N;
    a.format = fm.format == Format::NCHW44       ? param::MatrixMul::Format::MK4
               : fm.format == Format::NCHW44_DOT ? param::MatrixMul::Format::MK4_DOT
                                                 : param::MatrixMul::Format::DEFAULT;
    return a;
}

// Chooses how many channels and positions one main task covers. The layouts, usable() and
// dispatch_kerns all call this again, so for the same problem it must return the same tiles, or
// offsets and sizes would disagree.
ConvBiasImpl::AlgoIm2colMatmul::Tiles ConvBiasImpl::AlgoIm2colMatmul::tiles(
        const ConvBiasSizeParam& p) const {
    size_t ocpg = p.filter_meta.ocpg, ohw = size_t(p.oh) * p.ow, T = p.nr_threads;
    Desc desc = m_matmul->description();
    Tiles t;
    t.oc = std::min<size_t>(ocpg, 512);
    t.ohw = std::min(m_block_size, ohw);
    // On one thread, splitting serves the cache and not the balance of work; without packing even
    // that is dropped and one tile covers everything.
    if (T < 2) {
        if (desc.packmode == PackMode::NO_PACK) {
            t.oc = ocpg;
            t.ohw = ohw;
        }
    } else if (t.ohw != 0 && ohw / t.ohw < T) {
        t.ohw = round_up(div_ceil(ohw, T), desc.innerblocksize.n);
        // Narrow position tiles are given up, and the work is split by channels instead. With ohw
        // = 49, T = 4 and n = 8 the tile would be 16, so it goes back to 49; 256 channels then
        // give a share of 64, raised to the minimum of 128.
        if (t.ohw <= 31) {
            t.ohw = ohw;
            t.oc = round_up(div_ceil(ocpg, T), desc.innerblocksize.m);
            t.oc = std::min<size_t>(std::max<size_t>(t.oc, 128), 1024);
        }
    }
    // a later channel tile starts at a whole packed block of the filter
    // (512, 128 and 1024 are no multiples of a block of 12 rows, say)
    if (t.oc < ocpg && desc.packmode == PackMode::DEFAULT && desc.innerblocksize.m)
        t.oc = round_up(t.oc, desc.innerblocksize.m);
    return t;
}

WorkspaceLayout ConvBiasImpl::AlgoIm2colMatmul::thread_layout(const ConvBiasSizeParam& p) const {
    Desc desc = m_matmul->description();
    check_packmode(desc);
    dnn_assert_expr("default_pack", m_matmul->packmode() == PackMode::DEFAULT,
                    "only support default packa");
    Tiles t = tiles(p);
    size_t P = format_pack_size(p.filter_meta.format);
    size_t K = size_t(p.filter_meta.icpg) * p.filter_meta.window[0] * p.filter_meta.window[1];
    // Of the sizes returned here, 0 is the packed filter and 1 the packed patches.
    WorkspaceLayout ml = m_matmul->packed_workspace_layout(matmul_args(p, p.filter_meta.ocpg, t.ohw));
    size_t packed_b = ml.sizes()[1];
    // Chunk 1 holds the K x ohw patches first and the oc x ohw product later, so it gets the
    // larger of the two. Eight bytes per element is twice the size of a float.
    size_t unfold = std::max(t.ohw * K * 8, P * t.oc * t.ohw * 8);
    size_t bias = p.bias_mode == BiasMode::FULL ? t.oc * t.ohw * 8 : 0;
    return WorkspaceLayout(nullptr, {packed_b, unfold, bias}, 512);
}

WorkspaceLayout ConvBiasImpl::AlgoIm2colMatmul::main_layout(const ConvBiasSizeParam& p) const {
    const ConvFilterMeta& fm = p.filter_meta;
    WorkspaceLayout thread = thread_layout(p);  // checks the pack mode
    Tiles t = tiles(p);
    size_t ih2 = padded_extent(p.ih, fm.pad[0]), iw2 = padded_extent(p.iw, fm.pad[1]);
    // Room for the padded copy of the whole batch, as the padding kernels fill it completely
    // before the main tasks read it.
    size_t padded = (fm.pad[0] || fm.pad[1])
                            ? size_t(p.n) * fm.icpg * ih2 * fm.group * iw2 * 8
                            : 0;
    // Packed size of one group with all its output channels, not of one tile: tiles of the same
    // group read from a common packed filter.
    size_t packa_group =
            m_matmul->packed_workspace_layout(matmul_args(p, fm.ocpg, t.ohw)).sizes()[0];
    size_t filter = has_preprocessed(p) ? 0 : fm.group * packa_group;
    // The order of these sizes defines the chunk numbers used by padded(), packed_filter_base()
    // and the main kernel.
    return WorkspaceLayout(nullptr, {padded, filter, p.nr_threads * thread.total_size_in_bytes()},
                           512);
}

size_t ConvBiasImpl::AlgoIm2colMatmul::get_workspace(const ConvBiasSizeParam& p) const {
    return main_layout(p).total_size_in_bytes();
}

bool ConvBiasImpl::AlgoIm2colMatmul::usable(const ConvBiasSizeParam& p,
                                            AlgoSelectionStrategy) const {
    const ConvFilterMeta& fm = p.filter_meta;
    Format f = fm.format;
    if (f != Format::NCHW && f != Format::NCHW44 && f != Format::NCHW44_DOT) return false;
    Desc desc = m_matmul->description();
    if (f != Format::NCHW &&
        (desc.packmode != PackMode::DEFAULT || fm.icpg < 4 || fm.ocpg == 1))
        return false;
    DType src = p.src_type;
    if (!same(src, p.filter_type)) return false;
    if (!is(src, DTypeEnum::Float32) && !is(src, DTypeEnum::Int8) &&
        !is(src, DTypeEnum::Float16) && !is(src, DTypeEnum::QuantizedS8) &&
        !is(src, DTypeEnum::Quantized8Asymm))
        return false;
    if ((is(p.dst_type, DTypeEnum::Int16) || is(p.dst_type, DTypeEnum::Int32) ||
         is(p.dst_type, DTypeEnum::QuantizedS32)) &&
        nonline_of(p) != 0)
        return false;
    // Unfolding would gain nothing here, since each patch is a single pixel. A 1 x 1 window with a
    // larger stride still passes.
    if (fm.window[0] == 1 && fm.window[1] == 1 && fm.stride[0] == 1 && fm.stride[1] == 1)
        return false;
    if (fm.dilation[0] != 1 || fm.dilation[1] != 1 ||
        p.compute_mode != param::ConvComputeMode::DEFAULT)
        return false;
    // only the Float32 NCHW strategy without bias or nonlinearity is built
    if (desc.packmode != PackMode::DEFAULT || !is(src, DTypeEnum::Float32) || f != Format::NCHW ||
        p.bias_mode != BiasMode::NO_BIAS || nonline_of(p) != 0)
        return false;
    // Computed last, after the checks on pack mode and format, and the matrix-multiply algorithm
    // then judges the sizes of a full tile.
    Tiles t = tiles(p);
    return m_matmul->usable(matmul_args(p, t.oc, t.ohw));
}

std::vector<ConvBiasKernRecord> ConvBiasImpl::AlgoIm2colMatmul::dispatch_kerns(
        const ConvBiasSizeParam& p) const {
    const ConvFilterMeta& fm = p.filter_meta;
    Tiles t = tiles(p);
    Desc desc = m_matmul->description();
    size_t ohw = size_t(p.oh) * p.ow;
    // Filled in here and then shared read-only by the kernels, which keep it alive after this
    // function returns.
    auto ctx = std::make_shared<Im2colContext>();
    ctx->main = main_layout(p);
    ctx->thread = thread_layout(p);
    ctx->desc = desc;
    ctx->m_t = t.oc;
    ctx->n_t = t.ohw;
    ctx->matmul = m_matmul;
    // With a packed filter M is the whole group, as pack_filter works on all its rows;
    // unfold_and_pack narrows it to the tile later.
    ctx->mm = matmul_args(p, desc.packmode == PackMode::DEFAULT ? fm.ocpg : t.oc, t.ohw);
    // Asked for while dispatching, so an unbuilt strategy throws here and not in a worker thread.
    Im2colStrategy* strategy = get_strategy(p, desc);
    size_t m = desc.innerblocksize.m;
    // The three values divide the ranges below, and an empty output plane would make t.ohw zero.
    dnn_assert_expr("divisor > 0", m && t.ohw && t.oc, "Impossible: internal error.");
    Im2colTileArgs& proto = ctx->proto;
    proto.ohw = ohw;
    proto.pack_size = format_pack_size(fm.format);
    // Has to equal the per-group size main_layout reserved, since the packed filters are addressed
    // with it.
    proto.packa_group_bytes =
            m_matmul->packed_workspace_layout(matmul_args(p, fm.ocpg, t.ohw)).sizes()[0];
    proto.out_8bit = dst_8bit(p);
    proto.full_ohw = t.ohw == ohw;
    // Needs both a full plane and an output as wide as the product; an 8-bit dst would first need
    // a conversion.
    proto.no_copy = !proto.out_8bit && proto.full_ohw;
    proto.preprocessed = has_preprocessed(p);
    std::shared_ptr<const Im2colContext> shared = ctx;

    std::vector<ConvBiasKernRecord> ret;
    // The main kernel reads what the packing and padding kernels write, so their records go into
    // the list before it and must finish first.
    if (!proto.preprocessed) {
        auto kern = [shared, strategy](const ConvBiasKernParam& args, const ConvKernIndex& index,
                                       const CpuIndexRange&) {
            // Setting the base on the shared context would race with other threads and other
            // calls, so the kernel works on its own copy.
            Im2colContext local = *shared;
            local.main.set_base(args.workspace.raw_ptr);
            strategy->pack_filter(local, args, index.ndrange_id);
        };
        // One task per group and block of m rows: 64 channels with m = 12 make 6 blocks, the last
        // with 4 rows.
        ret.push_back({kern, CpuIndexRange{fm.group, div_ceil(fm.ocpg, m)}});
    }
    if (fm.pad[0] || fm.pad[1]) {
        auto kern = [shared, strategy](const ConvBiasKernParam& args, const ConvKernIndex& index,
                                       const CpuIndexRange&) {
            // The context goes in without a base, because padded() sets one on its own copy.
            strategy->copy_padding(*shared, args, index.ndrange_id);
        };
        ret.push_back({kern, CpuIndexRange{p.n, fm.group, fm.icpg / proto.pack_size}});
    }
    auto main = [shared, strategy](const ConvBiasKernParam& args, const ConvKernIndex& index,
                                   const CpuIndexRange&) {
        const Im2colContext& c = *shared;
        const CpuIndexRange& pos = index.ndrange_id;
        size_t b = pos[0], g = pos[1], tp = pos[2], u = pos[3];
        Im2colTileArgs tile = c.proto;
        tile.batch = b;
        tile.group = g;
        tile.oc_tile_size = c.m_t;
        // The last tile takes what is left: with ohw = 100 and n_t = 32, tile 3 starts at 96 and
        // holds 4 positions. The channel count below follows the same rule.
        tile.ohw_count = std::min(c.n_t, tile.ohw - tp * c.n_t);
        tile.oc_count = std::min<size_t>(c.m_t, args.filter_meta.ocpg - u * c.m_t);
        tile.oc_begin = u * c.m_t;
        tile.oc_end = tile.oc_begin + tile.oc_count;
        tile.ohw_begin = tp * c.n_t;
        Im2colContext local = c;
        local.main.set_base(args.workspace.raw_ptr);
        WorkspaceLayout thread = c.thread;
        // The slice size must be the one main_layout multiplied by nr_threads. A thread reuses its
        // slice from task to task, so nothing in it survives beyond one tile.
        thread.set_base(static_cast<unsigned char*>(local.main.get(2)) +
                        index.thread_id * c.thread.total_size_in_bytes());
        // A fresh copy per task, since the strategy changes M, N and the pointers in it.
        MatrixMulKernelArgs mm;
        static_cast<MatrixMulKernelSizeArgs&>(mm) = c.mm;
        // The order matters: the first step frees chunk 1 by packing it, the second may write the
        // product there, and the third copies it to dst.
        strategy->unfold_and_pack(local, thread, tile, args, mm);
        strategy->multiply(local, thread, tile, args, mm);
        strategy->post_process(local, thread, tile, args);
    };
    // The dimensions match pos[0] to pos[3] in the kernel. Tasks write separate parts of dst, so
    // they can run in any order.
    ret.push_back({main, CpuIndexRange{p.n, fm.group, div_ceil(ohw, t.ohw), div_ceil(fm.ocpg, t.oc)}});
    return ret;
}

std::vector<ConvBiasKernRecord> ConvBiasImpl::AlgoIm2colMatmul::dispatch_preprocess_kerns(
        const ConvBiasSizeParam&) const {
    // weight preprocessing is not built here: the algorithm preprocesses nothing
    return {};
}

std::vector<TensorLayout> ConvBiasImpl::AlgoIm2colMatmul::deduce_preprocessed_filter_layout(
        const ConvBiasSizeParam&) const {
    // No layouts, in line with dispatch_preprocess_kerns giving no kernels: there is nothing to
    // allocate or fill ahead of time.
    return {};
}

}  // namespace fallback
}  // namespace dnn
