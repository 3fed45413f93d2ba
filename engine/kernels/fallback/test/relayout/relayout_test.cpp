// Portable relayout: every path against an index-by-index reference over
// random strided, transposed, broadcast and flipped views, the checks, the
// nibble rule and the unaligned log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/cpu_op_env.h"
#include "dnn/errors.h"
#include "dnn/handle.h"
#include "fallback/relayout.h"
#include "relayout_case.h"

namespace {

using dnn::DType;
using dnn::DTypeEnum;
using dnn::TensorLayout;
using dnn::TensorRef;
using dnn::TensorShape;

// Fill byte of a fresh view buffer. Destination bytes that belong to no element must still hold it
// after a copy.
constexpr uint8_t kSentinel = 0xA5;

dnn::Handle* handle() {
    // The comma expression registers the relayout creator and yields true, so the static
    // initialiser does it exactly once, even when threads call in together. It has to stand before
    // the request for a handle, since a relayout operator can only be made by a registered
    // creator.
    static bool once = (dnn::fallback::register_relayout_creator(), true);
    (void)once;
    // Held for the rest of the program, so the tests that go through opr() share one handle and
    // its operator.
    static std::shared_ptr<dnn::Handle> h = dnn::inplace_cpu_handle(1);
    return h.get();
}

// relayout_opr() hands out a base-class pointer, hence the downcast. The handle keeps the
// operator, so callers must not delete it.
dnn::RelayoutForward& opr() {
    return *dynamic_cast<dnn::RelayoutForward*>(handle()->relayout_opr());
}

using fallback_test::error_of;

// Quantized dtypes need a scale, and some a zero point, so the enumerator alone cannot build them.
// Fixed parameters also mean that two calls with the same enumerator give equal dtypes, which the
// operator demands of source and destination.
DType make_dtype(DTypeEnum e) {
    switch (e) {
        case DTypeEnum::QuantizedS8: return dnn::dtype::QuantizedS8(0.25f);
        case DTypeEnum::Quantized4Asymm: return dnn::dtype::Quantized4Asymm(0.5f, 3);
        case DTypeEnum::QuantizedS4: return dnn::dtype::QuantizedS4(0.5f);
        case DTypeEnum::Quantized8Asymm: return dnn::dtype::Quantized8Asymm(0.5f, 7);
        case DTypeEnum::QuantizedS16: return dnn::dtype::QuantizedS16(0.5f);
        case DTypeEnum::QuantizedS32: return dnn::dtype::QuantizedS32(0.5f);
        default: return DType::from_enum(e);
    }
}

// Width of one element in bits, for example 4 for QuantizedS4 and 32 for Float32. Working in bits
// lets the helpers below treat sub-byte and whole-byte dtypes alike.
size_t bits_of(DType dt) { return dt.is_low_bit() ? dt.low_bit() : dt.size() * 8; }

// A tensor view on its own buffer: the buffer is larger than the view and
// the data pointer may sit inside it (negative strides).
struct View {
    TensorLayout layout;
    std::vector<uint8_t> buf;
    size_t origin = 0;  // element offset of the data pointer in buf
    // Bytes skipped at the front of buf before the first element, used to give the operator an
    // unaligned address.
    size_t misalign = 0;

    // The division is exact for whole-byte dtypes. For sub-byte ones it relies on origin being 0,
    // which holds as long as their strides are not negative.
    void* ptr() { return buf.data() + misalign + origin * bits_of(layout.dtype) / 8; }
    // The reference points into buf, so the view has to outlive every call that uses it and buf
    // must not be resized in between.
    TensorRef ref() { return {ptr(), layout}; }
};

// Sizes a buffer to hold every element the layout can reach. For shape {3, 4} with strides {-4, 1}
// the lowest offset is -8 and the highest 3, so the origin is 8 and 12 elements are needed.
// Extents must be at least 1.
View make_view(TensorLayout layout, size_t misalign = 0) {
    View v;
    ptrdiff_t lo = 0, hi = 0;
    for (size_t i = 0; i < layout.ndim; ++i) {
        ptrdiff_t ext = layout.stride[i] * static_cast<ptrdiff_t>(layout.shape[i] - 1);
        (ext < 0 ? lo : hi) += ext;
    }
    v.origin = static_cast<size_t>(-lo);
    size_t elems = static_cast<size_t>(hi - lo) + 1;
    size_t bits = bits_of(layout.dtype);
    // Bits are rounded up to whole bytes, and 8 spare bytes follow so that a write past the end
    // stays visible. Five 4-bit elements take 20 bits, which is 3 bytes, or 11 with the spare
    // ones.
    v.buf.assign((elems * bits + 7) / 8 + misalign + 8, kSentinel);
    v.misalign = misalign;
    v.layout = layout;
    return v;
}

// Element offset of the i-th element in row-major logical order.
ptrdiff_t offset_of(const TensorLayout& l, size_t i) {
    ptrdiff_t off = 0;
    // Peels coordinates off i from the last axis to the first. With shape {2, 3} and strides {1,
    // 2}, i = 4 gives coordinate 1 on the last axis, adding 2, then coordinate 1 on the first,
    // adding 1, for an offset of 3.
    for (size_t ax = l.ndim; ax-- > 0;) {
        off += static_cast<ptrdiff_t>(i % l.shape[ax]) * l.stride[ax];
        i /= l.shape[ax];
    }
    return off;
}

uint32_t read_elem(const View& v, ptrdiff_t off) {
    size_t bits = bits_of(v.layout.dtype);
    // off may be negative. The origin is large enough to bring the sum back to zero or more, and
    // the unsigned addition wraps to that same value.
    size_t bit = (v.origin + off) * bits;
    const uint8_t* p = v.buf.data() + v.misalign;
    // Sub-byte elements fill a byte from its low bits upward: with 4 bits, element 0 is the low
    // nibble of byte 0 and element 1 the high one. Widths that divide 8 never cross a byte border.
    if (bits < 8) return (p[bit / 8] >> (bit % 8)) & ((1u << bits) - 1);
    uint32_t x = 0;
    std::memcpy(&x, p + bit / 8, bits / 8);
    return x;
}

void write_elem(View& v, ptrdiff_t off, uint32_t x) {
    size_t bits = bits_of(v.layout.dtype);
    size_t bit = (v.origin + off) * bits;
    uint8_t* p = v.buf.data() + v.misalign;
    if (bits < 8) {
        // Selects just the bits of this element. The 4-bit element 3 starts at bit 12, so the mask
        // is 0xF0 in byte 1, and the low nibble, which is element 2, survives the update.
        uint8_t mask = static_cast<uint8_t>(((1u << bits) - 1) << (bit % 8));
        p[bit / 8] = static_cast<uint8_t>((p[bit / 8] & ~mask) | ((x << (bit % 8)) & mask));
        return;
    }
    std::memcpy(p + bit / 8, &x, bits / 8);
}

void fill_random(View& v, std::mt19937& rng) {
    // Padding and spare bytes get random values too, so data copied from a gap does not look like
    // the sentinel.
    for (size_t i = 0; i < v.buf.size(); ++i) v.buf[i] = static_cast<uint8_t>(rng());
}

// Runs the operator and compares dst's whole buffer with the reference.
void check_copy(View& src, View& dst, const std::string& what) {
    // Starts from the destination as it is before the call, so gaps, leading bytes and spare bytes
    // in the reference keep their old content.
    View want = dst;
    size_t n = src.layout.total_nr_elems();
    // Elements are paired by logical row-major index, one at a time. This uses no shortcut for
    // contiguous or transposed layouts and so is independent of the path the operator picks.
    for (size_t i = 0; i < n; ++i)
        write_elem(want, offset_of(dst.layout, i), read_elem(src, offset_of(src.layout, i)));
    std::vector<uint8_t> src_before = src.buf;
    std::string err = error_of([&] { opr().exec(src.ref(), dst.ref(), nullptr); });
    ASSERT_EQ(err, "") << what;
    // Comparing whole buffers checks the copied elements and also catches stray writes between,
    // before or behind them.
    EXPECT_TRUE(dst.buf == want.buf) << what;
    EXPECT_TRUE(src.buf == src_before) << what;
}

TensorLayout contiguous(const TensorShape& s, DType dt) { return TensorLayout(s, dt); }

// Axis i of the view is axis perm[i] of a contiguous tensor.
TensorLayout permuted(const TensorShape& s, const std::vector<size_t>& perm, DType dt) {
    TensorShape base;
    base.ndim = s.ndim;
    // For s = {5, 3} and perm = {1, 0} the base tensor is {3, 5} with strides {5, 1}. Taking the
    // strides back through perm gives the view the shape {5, 3} and strides {1, 5}. perm must name
    // each axis exactly once, or a base extent would be left unset.
    for (size_t i = 0; i < s.ndim; ++i) base[perm[i]] = s[i];
    TensorLayout b(base, dt);
    TensorLayout v = b;
    for (size_t i = 0; i < s.ndim; ++i) {
        v.shape[i] = s[i];
        v.stride[i] = b.stride[perm[i]];
    }
    return v;
}

// Shapes of memory access that random_layout() can produce. STRIDED is the base for the last two:
// BROADCAST sets one of its strides to zero, and FLIPPED negates some of them.
enum class Kind { CONTIG, PERMUTED, STRIDED, BROADCAST, FLIPPED };

TensorLayout random_layout(const TensorShape& s, DType dt, Kind kind, std::mt19937& rng) {
    TensorLayout l = contiguous(s, dt);
    if (kind == Kind::CONTIG) return l;
    if (kind == Kind::PERMUTED) {
        std::vector<size_t> perm(s.ndim);
        std::iota(perm.begin(), perm.end(), 0);
        std::shuffle(perm.begin(), perm.end(), rng);
        return permuted(s, perm, dt);
    }
    // padded rows and a step on the last axis
    ptrdiff_t st = 1 + static_cast<ptrdiff_t>(rng() % 3);
    for (size_t ax = s.ndim; ax-- > 0;) {
        l.stride[ax] = st;
        // The next outer stride is at least the full span of the axes inside it, so distinct
        // indices never share an offset. With shape {2, 3}, a step of 2 and 1 extra, the strides
        // are {7, 2}: the rows cover offsets 0, 2, 4 and 7, 9, 11.
        st = st * static_cast<ptrdiff_t>(s[ax]) + static_cast<ptrdiff_t>(rng() % 3);
    }
    // Every index along the chosen axis now reads the same element.
    if (kind == Kind::BROADCAST) l.stride[rng() % s.ndim] = 0;
    if (kind == Kind::FLIPPED) {
        // Each axis is flipped or not by its own draw, so a layout may end up with no flip.
        // make_view() moves the origin to make room for the negative offsets.
        for (size_t ax = 0; ax < s.ndim; ++ax)
            if (rng() % 2) l.stride[ax] = -l.stride[ax];
    }
    return l;
}

const DTypeEnum kAllDtypes[] = {
        DTypeEnum::Int8,       DTypeEnum::Uint8,           DTypeEnum::Bool,
        DTypeEnum::QuantizedS8, DTypeEnum::Int16,          DTypeEnum::Float16,
        DTypeEnum::BFloat16,   DTypeEnum::Uint16,          DTypeEnum::Float32,
        DTypeEnum::Int32,      DTypeEnum::Quantized4Asymm, DTypeEnum::QuantizedS4,
        DTypeEnum::IntB1,      DTypeEnum::IntB2,           DTypeEnum::IntB4,
        DTypeEnum::UintB4,
};

TEST(FallbackRelayout, RandomViewsEveryDtype) {
    std::mt19937 rng(19);
    const Kind src_kinds[] = {Kind::CONTIG, Kind::PERMUTED, Kind::STRIDED, Kind::BROADCAST,
                              Kind::FLIPPED};
    // BROADCAST is missing here on purpose: a zero stride would send several elements to one
    // place, and the operator refuses overlapping destinations.
    const Kind dst_kinds[] = {Kind::CONTIG, Kind::PERMUTED, Kind::STRIDED, Kind::FLIPPED};
    for (DTypeEnum e : kAllDtypes) {
        DType dt = make_dtype(e);
        for (Kind sk : src_kinds) {
            for (Kind dk : dst_kinds) {
                // low-bit layouts carry no negative strides
                if (dt.is_low_bit() && (sk == Kind::FLIPPED || dk == Kind::FLIPPED)) continue;
                for (int rep = 0; rep < 6; ++rep) {
                    TensorShape s;
                    // Ranks 1 to 4 with extents 1 to 6 stay small, yet often include extents of 1,
                    // whose stride has no effect on the copy.
                    s.ndim = 1 + rng() % 4;
                    for (size_t i = 0; i < s.ndim; ++i) s[i] = 1 + rng() % 6;
                    View src = make_view(random_layout(s, dt, sk, rng));
                    View dst = make_view(random_layout(s, dt, dk, rng));
                    fill_random(src, rng);
                    check_copy(src, dst,
                               std::string(dt.name()) + " " + src.layout.to_string() + " -> " +
                                       dst.layout.to_string());
                }
            }
        }
    }
}

TEST(FallbackRelayout, TransposeRecognition) {
    dnn::TransposeExtents p{};
    // The view has shape {5, 3} and strides {1, 5}: walking its rows steps through the columns of
    // a contiguous 3 x 5 tensor. That is why m is expected as 3 and n as 5.
    TensorLayout t = permuted({5, 3}, {1, 0}, dnn::dtype::Float32());
    // The layout is collapsed before it is examined, so that axes which are adjacent in memory
    // count as one.
    TensorLayout c = t.collapse_contiguous();
    ASSERT_TRUE(dnn::is_transpose(c, p));
    EXPECT_EQ(p.batch, 1u);
    EXPECT_EQ(p.m, 3u);
    EXPECT_EQ(p.n, 5u);
    EXPECT_EQ(p.c, 1u);

    // The base is {4, 7, 3}, so the view has strides {3, 21, 1}. The last axis is not permuted,
    // and its 3 elements move together as one unit, reported as c.
    TensorLayout img = permuted({7, 4, 3}, {1, 0, 2}, dnn::dtype::Uint8());
    ASSERT_TRUE(dnn::is_transpose(img.collapse_contiguous(), p));
    EXPECT_EQ(p.batch, 1u);
    EXPECT_EQ(p.m, 4u);
    EXPECT_EQ(p.n, 7u);
    EXPECT_EQ(p.c, 3u);

    // An unpermuted axis in front is reported as batch, one behind as c. The two middle axes swap:
    // the base is {2, 5, 6, 3} and the view strides are {90, 3, 18, 1}.
    TensorLayout b4 = permuted({2, 6, 5, 3}, {0, 2, 1, 3}, dnn::dtype::Float32());
    ASSERT_TRUE(dnn::is_transpose(b4.collapse_contiguous(), p));
    EXPECT_EQ(p.batch, 2u);
    EXPECT_EQ(p.m, 5u);
    EXPECT_EQ(p.n, 6u);
    EXPECT_EQ(p.c, 3u);

    // A plain contiguous layout swaps nothing and must not be taken for a transposition.
    EXPECT_FALSE(dnn::is_transpose(contiguous({4, 6}, dnn::dtype::Float32()), p));
}

// Transpositions of every unit size, block multiples and not, both
// directions (transposed source, transposed destination).
TEST(FallbackRelayout, TranspositionsMatchReference) {
    struct Row {
        DTypeEnum dt;
        TensorShape shape;
        std::vector<size_t> perm;
    };
    // The u in the notes is the size in bytes of the unit moved as a whole, which is the element
    // size times the unpermuted last extent. Float32 with {7, 9, 3} gives 4 * 3 = 12, and {6, 5,
    // 9} gives 36. The shapes are chosen around block edges, so changed block sizes call for
    // changed rows.
    const Row rows[] = {
            {DTypeEnum::Float32, {5, 3}, {1, 0}},          // u 4
            {DTypeEnum::Float32, {64, 40}, {1, 0}},        // multiples of 8
            {DTypeEnum::Int32, {3, 9, 17}, {0, 2, 1}},     // batched
            {DTypeEnum::Uint8, {70, 33}, {1, 0}},          // u 1, 32 x 32 blocks
            {DTypeEnum::Int8, {5, 2}, {1, 0}},             // below the block
            {DTypeEnum::Float16, {31, 18}, {1, 0}},        // u 2
            {DTypeEnum::Uint8, {23, 12, 3}, {1, 0, 2}},    // u 3
            {DTypeEnum::Uint8, {21, 17, 5}, {1, 0, 2}},    // u 5, c-element kernel
            {DTypeEnum::Int16, {19, 20, 4}, {1, 0, 2}},    // u 8
            {DTypeEnum::Float32, {7, 9, 3}, {1, 0, 2}},    // u 12
            {DTypeEnum::Float32, {18, 17, 8}, {1, 0, 2}},  // u 32
            {DTypeEnum::Float32, {6, 5, 9}, {1, 0, 2}},    // u 36: no transposition kernel
            {DTypeEnum::Float32, {2, 13, 11, 2}, {0, 2, 1, 3}},
            // whole 64-row blocks of 256 bytes plus edge rows and columns
            {DTypeEnum::Float32, {130, 70}, {1, 0}},
            {DTypeEnum::Int32, {2, 67, 129}, {0, 2, 1}},
            {DTypeEnum::Float16, {260, 65}, {1, 0}},
            {DTypeEnum::Uint8, {520, 130}, {1, 0}},
            {DTypeEnum::Int8, {256, 64}, {1, 0}},
            {DTypeEnum::Float32, {2, 64, 128, 1}, {0, 2, 1, 3}},
            // destination rows of at most 256 bytes: tiles straight from the source
            {DTypeEnum::Float32, {200, 64}, {1, 0}},
            {DTypeEnum::Int32, {3, 70, 64}, {0, 2, 1}},
            {DTypeEnum::Float16, {130, 100}, {1, 0}},
            {DTypeEnum::Uint8, {300, 200}, {1, 0}},
            // destination rows of exactly 256 bytes, batched, ragged last block
            {DTypeEnum::Uint8, {259, 256}, {1, 0}},
            {DTypeEnum::Float16, {2, 131, 128}, {0, 2, 1}},
    };
    std::mt19937 rng(7);
    for (const Row& r : rows) {
        DType dt = make_dtype(r.dt);
        View src = make_view(permuted(r.shape, r.perm, dt));
        View dst = make_view(contiguous(r.shape, dt));
        fill_random(src, rng);
        check_copy(src, dst, "src " + src.layout.to_string());
        // The same shape the other way round: a contiguous source is now scattered into a permuted
        // destination.
        View src2 = make_view(contiguous(r.shape, dt));
        View dst2 = make_view(permuted(r.shape, r.perm, dt));
        fill_random(src2, rng);
        check_copy(src2, dst2, "dst " + dst2.layout.to_string());
    }
}

TEST(FallbackRelayout, RoundTripRestoresBytes) {
    std::mt19937 rng(3);
    DType dt = dnn::dtype::Float32();
    View a = make_view(contiguous({4, 37, 29}, dt));
    fill_random(a, rng);
    // The base tensor is {37, 29, 4}, so the view has strides {1, 116, 4}. All three axes move,
    // which a single swap of two neighbouring axes cannot describe.
    View b = make_view(permuted({4, 37, 29}, {2, 0, 1}, dt));
    check_copy(a, b, "there");
    View back = make_view(contiguous({4, 37, 29}, dt));
    check_copy(b, back, "back");
    // Only the 4 * 37 * 29 * 4 = 17168 data bytes are compared. The spare bytes behind them
    // differ, being random in a and still the sentinel in back.
    EXPECT_TRUE(std::equal(a.buf.begin(), a.buf.begin() + 4 * 37 * 29 * 4, back.buf.begin()));
}

// The log handler is a plain function without a user pointer, so its counter has to be static. It
// is an ordinary int and fits only tests that log from one thread.
struct LogCount {
    static int& count() {
        static int n = 0;
        return n;
    }
    static void handler(dnn::LogLevel level, const char*, const char*, int, const char* fmt,
                        va_list) {
        // Matches the format string itself, before any formatting, and ignores all other messages,
        // so unrelated log output does not disturb the count.
        if (level == dnn::LogLevel::ERROR && std::string(fmt) == "unaligned addr in relayout")
            ++count();
    }
};

TEST(FallbackRelayout, UnalignedTransposeLogsOnce) {
    std::mt19937 rng(5);
    // The handler is global to the process, so the old one is kept and put back at the end. The
    // body uses EXPECT only, and an ASSERT failing in check_copy() leaves just that function, so
    // the last line is still reached.
    dnn::LogHandler old = dnn::set_log_handler(&LogCount::handler);
    struct Row {
        DTypeEnum dt;
        TensorShape shape;
        std::vector<size_t> perm;
        size_t misalign;
        // Source and destination are shifted alike, yet one call is expected to log once and not
        // once per pointer. The row with misalign 0 shows that an aligned transposition stays
        // silent.
        int logs;
    };
    const Row rows[] = {
            {DTypeEnum::Float16, {33, 17}, {1, 0}, 1, 1},
            {DTypeEnum::Float16, {33, 17}, {1, 0}, 0, 0},
            {DTypeEnum::Float32, {9, 21}, {1, 0}, 2, 1},
            {DTypeEnum::Float32, {5, 6, 3}, {1, 0, 2}, 2, 1},  // u 12
            {DTypeEnum::Float16, {260, 65}, {1, 0}, 1, 1},     // whole blocks
            {DTypeEnum::Float32, {70, 130}, {1, 0}, 3, 1},
    };
    for (const Row& r : rows) {
        // Reset for each row, since the count is shared by the whole program.
        LogCount::count() = 0;
        DType dt = make_dtype(r.dt);
        View src = make_view(permuted(r.shape, r.perm, dt), r.misalign);
        View dst = make_view(contiguous(r.shape, dt), r.misalign);
        fill_random(src, rng);
        // The unaligned copy must also be correct, not merely logged.
        check_copy(src, dst, src.layout.to_string());
        EXPECT_EQ(LogCount::count(), r.logs) << src.layout.to_string();
    }
    dnn::set_log_handler(old);
}

TEST(FallbackRelayout, FourBitOddCountKeepsOtherNibble) {
    for (DTypeEnum e : {DTypeEnum::Quantized4Asymm, DTypeEnum::QuantizedS4}) {
        DType dt = make_dtype(e);
        // strided source: the general copy
        View src = make_view(TensorLayout({5}, {2}, dt));
        // Five elements of 4 bits end in the middle of byte 2. Element 4 is its low nibble, and
        // the high nibble belongs to no element.
        View dst = make_view(contiguous({5}, dt));
        std::mt19937 rng(11);
        fill_random(src, rng);
        check_copy(src, dst, dt.name());
        // The high nibble must still be the 0xA0 part of the sentinel. A copy that writes the last
        // byte whole would overwrite it.
        EXPECT_EQ(dst.buf[2] & 0xF0, kSentinel & 0xF0);
    }
}

TEST(FallbackRelayout, ChecksFailBeforeCopying) {
    DType f32 = dnn::dtype::Float32();
    struct Row {
        TensorLayout src, dst;
        std::string want;
    };
    // The rows break one rule each: equal counts with different dtypes, 6 elements into 7, and two
    // overlapping destinations. With shape {2, 2} and strides {1, 1}, the elements (0, 1) and (1,
    // 0) both land on offset 1, and a stride of 0 puts all four on one place.
    const Row rows[] = {
            {contiguous({2, 3}, f32), contiguous({2, 3}, dnn::dtype::Int32()),
             "check Float32 == Int32 and 6 == 6"},
            {contiguous({2, 3}, f32), contiguous({7}, f32), "check Float32 == Float32 and 6 == 7"},
            {contiguous({4}, f32), TensorLayout({2, 2}, {1, 1}, f32),
             "dst.is_non_overlapping_strong()"},
            {contiguous({4}, f32), TensorLayout({4}, {0}, f32), "dst.is_non_overlapping_strong()"},
    };
    for (const Row& r : rows) {
        View src = make_view(r.src);
        View dst = make_view(r.dst);
        std::string err = error_of([&] { opr().exec(src.ref(), dst.ref(), nullptr); });
        EXPECT_NE(err.find(r.want), std::string::npos) << err;
        // The refusal must come before the first write, so the whole destination buffer still
        // holds the sentinel.
        EXPECT_TRUE(std::all_of(dst.buf.begin(), dst.buf.end(),
                                [](uint8_t b) { return b == kSentinel; }));
    }
}

TEST(FallbackRelayout, SourceHandleCheck) {
    DType f32 = dnn::dtype::Float32();
    View src = make_view(permuted({3, 4}, {1, 0}, f32));
    View dst = make_view(contiguous({3, 4}, f32));
    // a computing context over a non-CPU device
    dnn::DeviceHandle dev{std::make_unique<dnn::DeviceContext>(5)};
    dnn::ComputingHandle comp{std::make_unique<dnn::CpuComputingContext>(
            &dev, std::make_shared<dnn::InlineCpuDispatcher>(), 0)};
    // The handle type is the ordinary CPU one, so only the device beneath it can cause the
    // refusal. Each object takes a pointer to the one before, and locals are destroyed in reverse
    // order, so none outlives what it points to.
    dnn::CpuHandle foreign(&comp, dnn::HandleType::FALLBACK);
    // The third argument is the handle that owns the source. The other tests pass null for it or a
    // CPU handle.
    std::string err = error_of([&] { opr().exec(src.ref(), dst.ref(), &foreign); });
    EXPECT_NE(err.find("relayout from non-CPU to CPU not supported"), std::string::npos) << err;
    EXPECT_EQ(error_of([&] { opr().exec(src.ref(), dst.ref(), handle()); }), "");
    std::shared_ptr<dnn::Handle> other_cpu = dnn::inplace_cpu_handle(0);
    check_copy(src, dst, "cpu handle");
    // A CPU handle other than the operator's own is accepted as well, so the check is about the
    // kind of device and not about identity.
    EXPECT_EQ(error_of([&] { opr().exec(src.ref(), dst.ref(), other_cpu.get()); }), "");
}

TEST(FallbackRelayout, SharedOperatorFromSeveralThreads) {
    DType f32 = dnn::dtype::Float32();
    // Creates the handle and the operator before any thread starts, so this test covers concurrent
    // exec() calls alone. Concurrent creation is left to FirstUseFromSeveralThreads.
    opr();
    std::vector<std::thread> threads;
    // int rather than bool, because vector<bool> packs its elements into shared words and writes
    // from different threads would then race.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, f32, &ok] {
            std::mt19937 rng(100 + t);
            // Each thread has its own width, from 24 to 27 columns. Extents or strides kept in the
            // shared operator during a call would then give wrong elements in another thread.
            View src = make_view(permuted({40, 24 + static_cast<size_t>(t)}, {1, 0}, f32));
            View dst = make_view(contiguous({40, 24 + static_cast<size_t>(t)}, f32));
            fill_random(src, rng);
            bool good = true;
            for (int rep = 0; rep < 20; ++rep) {
                opr().exec(src.ref(), dst.ref(), nullptr);
                for (size_t i = 0; i < src.layout.total_nr_elems(); ++i)
                    good &= read_elem(dst, offset_of(dst.layout, i)) ==
                            read_elem(src, offset_of(src.layout, i));
            }
            // Threads only record their verdict. The expectations run on the main thread after the
            // join.
            ok[t] = good;
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(ok[t], 1) << t;
}

}  // namespace

namespace {

// Layouts that no buffer can hold, or that break the low-bit rule, are
// refused before anything is read or written.
TEST(FallbackRelayout, ImpossibleLayoutsFail) {
    DType f32 = dnn::dtype::Float32(), q4 = make_dtype(DTypeEnum::QuantizedS4);
    // An element count that fits ptrdiff_t while its size in bytes does not: 2^62 * 4 is 2^64,
    // which wraps to 0 in 64 bits. A check that multiplies without looking for overflow would see
    // a tiny span.
    const ptrdiff_t big = ptrdiff_t(1) << 62;
    struct Row {
        TensorLayout src, dst;
        std::string want;
    };
    const Row rows[] = {
            // elements 0 and 2^62: 2^64 bytes of Float32
            {TensorLayout({2}, {big}, f32), contiguous({2}, f32), "overflows"},
            {contiguous({2}, f32), TensorLayout({2}, {big}, f32), "overflows"},
            {TensorLayout({2, 2}, {big, 1}, f32), contiguous({2, 2}, f32), "overflows"},
            // a byte span just above 2^63
            {TensorLayout({2}, {(ptrdiff_t(1) << 61) + 1}, f32), contiguous({2}, f32),
             "overflows"},
            // sub-byte data with a negative stride on either side
            {TensorLayout({5}, {-1}, q4), contiguous({5}, q4), "negative strides"},
            {contiguous({5}, q4), TensorLayout({5}, {-1}, q4), "negative strides"},
            {TensorLayout({3, 4}, {-4, 1}, q4), contiguous({3, 4}, q4), "negative strides"},
    };
    for (const Row& r : rows) {
        // Fixed buffers take the place of make_view(), which would size its allocation from the
        // huge strides.
        std::vector<uint8_t> sbuf(64, 0x11), dbuf(64, kSentinel);
        // point into the middle so a wrong negative offset stays in the buffer
        TensorRef s{sbuf.data() + 32, r.src}, d{dbuf.data() + 32, r.dst};
        std::string err = error_of([&] { opr().exec(s, d, nullptr); });
        EXPECT_NE(err.find(r.want), std::string::npos)
                << r.src.to_string() << " -> " << r.dst.to_string() << ": " << err;
        EXPECT_TRUE(std::all_of(dbuf.begin(), dbuf.end(), [](uint8_t b) { return b == kSentinel; }))
                << r.src.to_string() << " -> " << r.dst.to_string();
    }
}

// numpy's copy between the same views, byte for byte over the whole
// destination buffer, for every dtype of each element width.
TEST(FallbackRelayout, MatchesNumpyTable) {
    // Indexed by the group number computed below, so the order of 4, 8, 16 and 32 bits has to
    // match that expression.
    const std::vector<DTypeEnum> by_bits[] = {
            {DTypeEnum::Quantized4Asymm, DTypeEnum::QuantizedS4},
            {DTypeEnum::Uint8, DTypeEnum::Int8, DTypeEnum::Bool, DTypeEnum::QuantizedS8,
             DTypeEnum::Quantized8Asymm},
            {DTypeEnum::Int16, DTypeEnum::Float16, DTypeEnum::BFloat16, DTypeEnum::Uint16,
             DTypeEnum::QuantizedS16},
            {DTypeEnum::Float32, DTypeEnum::Int32, DTypeEnum::QuantizedS32},
    };
    // Number of the current case. src_byte() takes it to generate the source data, so it must
    // count in table order and advance once per case, not once per dtype.
    size_t c = 0;
    for (const relayout_table::Case& k : relayout_table::kCases) {
        const size_t group = k.bits == 4 ? 0 : k.bits == 8 ? 1 : k.bits == 16 ? 2 : 3;
        for (DTypeEnum e : by_bits[group]) {
            DType dt = make_dtype(e);
            const auto layouts = relayout_test::layouts_of(k, dt);
            const TensorLayout &sl = layouts.first, &dl = layouts.second;
            // The expected bytes cover the whole destination buffer, gaps included, so the fill
            // has to be the table's own sentinel.
            std::vector<uint8_t> sbuf(k.src_bytes), dbuf(k.dst_bytes, relayout_table::kSentinel);
            for (size_t i = 0; i < sbuf.size(); ++i) sbuf[i] = relayout_table::src_byte(c, i);
            std::vector<uint8_t> sbefore = sbuf;
            const size_t bytes = k.bits / 8;  // 0 for 4-bit: its origin is 0
            // The misalignment is counted in bytes and the origin in elements, so only the origin
            // is scaled by the element size.
            TensorRef s{sbuf.data() + k.src_misalign + k.src_origin * bytes, sl};
            TensorRef d{dbuf.data() + k.dst_misalign + k.dst_origin * bytes, dl};
            std::string what = std::to_string(c) + " " + dt.name() + " " + sl.to_string() +
                               " -> " + dl.to_string();
            // This ASSERT stands in the test body itself, so the first refused case ends the whole
            // table.
            ASSERT_EQ(error_of([&] { opr().exec(s, d, nullptr); }), "") << what;
            EXPECT_EQ(std::memcmp(dbuf.data(), k.want, dbuf.size()), 0) << what;
            EXPECT_TRUE(sbuf == sbefore) << what;
        }
        ++c;
    }
}

// Atomic, unlike the counter in LogCount, because the handler below is called from several threads
// at once.
std::atomic<int> g_unaligned_logs{0};

void count_unaligned(dnn::LogLevel level, const char*, const char*, int, const char* fmt, va_list) {
    if (level == dnn::LogLevel::ERROR && std::string(fmt) == "unaligned addr in relayout")
        g_unaligned_logs.fetch_add(1);
}

// Threads that reach a fresh handle at once share one relayout operator,
// and every unaligned call logs exactly once.
TEST(FallbackRelayout, FirstUseFromSeveralThreads) {
    handle();  // registers the creator
    // A handle of its own on which no relayout operator has been requested, so the threads below
    // really race to create it.
    std::shared_ptr<dnn::Handle> fresh = dnn::inplace_cpu_handle(0);
    dnn::LogHandler old = dnn::set_log_handler(&count_unaligned);
    g_unaligned_logs = 0;
    constexpr int kThreads = 8, kReps = 10;
    std::atomic<int> ready{0};
    std::vector<dnn::OperatorBase*> seen(kThreads, nullptr);
    std::vector<int> ok(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            DType f16 = dnn::dtype::Float16();
            // One byte of misalignment on 2-byte elements makes each transposition below
            // unaligned, which is what produces the log entries counted at the end.
            View src = make_view(permuted({19, 21}, {1, 0}, f16), 1);
            View dst = make_view(contiguous({19, 21}, f16), 1);
            std::mt19937 rng(40 + t);
            fill_random(src, rng);
            // A thread reports ready only after its buffers are built, then spins until all have
            // arrived. This brings the relayout_opr() calls close together, where slow setup would
            // spread them out.
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            seen[t] = fresh->relayout_opr();
            auto* r = dynamic_cast<dnn::RelayoutForward*>(seen[t]);
            // If the cast fails the loop is skipped and ok[t] stays 0, so a wrong operator type
            // appears as a failed check and not as a null access.
            bool good = r != nullptr;
            for (int rep = 0; good && rep < kReps; ++rep) {
                r->exec(src.ref(), dst.ref(), nullptr);
                for (size_t i = 0; i < 19 * 21; ++i)
                    good &= read_elem(dst, offset_of(dst.layout, i)) ==
                            read_elem(src, offset_of(src.layout, i));
            }
            ok[t] = good;
        });
    }
    for (auto& th : threads) th.join();
    // Restored only after the join, when no worker can log any more, so no entry is missed.
    dnn::set_log_handler(old);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(ok[t], 1) << t;
        // Equal pointers show that the race left a single operator on the handle.
        EXPECT_EQ(seen[t], seen[0]) << t;
    }
    // 8 threads with 10 calls each must give exactly 80 entries: fewer means a lost log, more
    // means a call that logged twice.
    EXPECT_EQ(g_unaligned_logs.load(), kThreads * kReps);
}

}  // namespace
