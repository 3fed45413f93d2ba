// NEON relayout against the portable relayout over a grid of transposed
// shapes, with both outputs pre-filled with a sentinel.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arm_common/relayout.h"
#include "dnn/handle.h"
#include "engine/operator_registration.h"
#include "fallback/flip.h"
#include "fallback/indexing_one_hot.h"
#include "fallback/roi_copy.h"
// the numpy table of the portable relayout tests
#include "relayout/relayout_case.h"
#include "support/cpu_op_env.h"

namespace {

using fallback_test::error_of;
using fallback_test::handle;
using dnn::DType;
using dnn::TensorLayout;
using dnn::TensorShape;

// Passed as exec's source handle wherever no other handle is involved; SourceHandleAndChecks
// passes a real one to get the refusal.
dnn::Handle* const kNoHandle = nullptr;

// Axis i of the view is axis perm[i] of a contiguous tensor.
TensorLayout permuted(const TensorShape& s, const std::vector<size_t>& perm, DType dt) {
    // perm must name each axis of s exactly once, since base is filled through it and an axis left
    // out would keep no extent from s. For s = {33, 17} and perm = {1, 0}, base is {17, 33} with
    // strides {33, 1}, and the view gets shape {33, 17} with strides {1, 33}.
    TensorShape base;
    base.ndim = s.ndim;
    for (size_t i = 0; i < s.ndim; ++i) base[perm[i]] = s[i];
    TensorLayout b(base, dt);
    // Starting from a copy of b keeps its dtype and ndim; only shapes and strides are then
    // reordered.
    TensorLayout v = b;
    for (size_t i = 0; i < s.ndim; ++i) {
        v.shape[i] = s[i];
        v.stride[i] = b.stride[perm[i]];
    }
    return v;
}

// Runs both operators on the same source; the destinations must agree byte
// for byte, sentinel margin included.
void compare(const TensorLayout& src_l, const TensorLayout& dst_l, size_t src_off,
             size_t dst_off, size_t bytes, const std::string& what) {
    // Seeding with the size makes a failing case repeat with the same source bytes.
    std::mt19937 rng(static_cast<uint32_t>(bytes));
    // The 64 spare bytes take up the start offsets, so src_off and dst_off must stay within them.
    // What remains past the destination view keeps 0xA5 and shows a write beyond the end.
    std::vector<uint8_t> src(bytes + 64);
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> want(bytes + 64, 0xA5), got(bytes + 64, 0xA5);
    dnn::fallback::RelayoutForwardImpl ref(handle());
    dnn::arm_common::RelayoutForwardImpl neon(handle());
    ref.exec({src.data() + src_off, src_l}, {want.data() + dst_off, dst_l}, kNoHandle);
    // A failed ASSERT leaves compare only; the loops of the caller go on to the next shape.
    ASSERT_EQ(error_of([&] {
                  neon.exec({src.data() + src_off, src_l}, {got.data() + dst_off, dst_l}, kNoHandle);
              }),
              "")
            << what;
    EXPECT_TRUE(want == got) << what;
}

TEST(NeonRelayout, ByteTransposeGridMatchesPortable) {
    // The sizes lie below, on and above multiples of 16, so transposes occur with no whole tile,
    // with whole tiles only, and with leftover rows or columns: 70 is four 16s and 6 over.
    const size_t sizes[] = {1, 5, 15, 16, 17, 31, 32, 33, 48, 70};
    for (dnn::DTypeEnum e : {dnn::DTypeEnum::Uint8, dnn::DTypeEnum::Int8}) {
        DType dt = DType::from_enum(e);
        for (size_t m : sizes) {
            for (size_t n : sizes) {
                for (size_t batch : {size_t(1), size_t(3)}) {
                    TensorShape s{batch, n, m};
                    std::string what = std::to_string(batch) + "x" + std::to_string(m) + "x" +
                                       std::to_string(n);
                    // The source is the transposed side: its base is batch x m x n, so the view's
                    // strides are {m * n, 1, n}, while the destination is contiguous.
                    compare(permuted(s, {0, 2, 1}, dt), TensorLayout(s, dt), 0, 8,
                            batch * m * n, "src " + what);
                    // Now the destination is the transposed side, and the odd offsets 3 and 1
                    // start both views at unaligned addresses.
                    compare(TensorLayout(s, dt), permuted(s, {0, 2, 1}, dt), 3, 1,
                            batch * m * n, "dst " + what);
                }
            }
        }
    }
}

// compare looks at the output bytes alone, so these cases hold whichever path handles them.
TEST(NeonRelayout, OtherCasesGoToPortable) {
    DType f32 = dnn::dtype::Float32(), u8 = dnn::dtype::Uint8();
    // 17 x 33 bytes: whole tiles plus a border row and column
    compare(permuted({33, 17}, {1, 0}, u8), TensorLayout({33, 17}, u8), 0, 0, 17 * 33, "17x33");
    compare(permuted({20, 19}, {1, 0}, f32), TensorLayout({20, 19}, f32), 0, 0, 20 * 19 * 4,
            "f32");
    compare(permuted({20, 19}, {1, 0}, dnn::dtype::Int16()),
            TensorLayout({20, 19}, dnn::dtype::Int16()), 0, 0, 20 * 19 * 2, "i16");
    // Here the last axis stays in place: the source strides are {3, 54, 1}, so groups of three
    // adjacent bytes are transposed as units.
    compare(permuted({18, 21, 3}, {1, 0, 2}, u8), TensorLayout({18, 21, 3}, u8), 0, 0,
            18 * 21 * 3, "c 3");
    // flipped rows
    compare(TensorLayout({16, 32}, {-32, 1}, u8), TensorLayout({16, 32}, u8), 15 * 32, 0,
            16 * 32, "flipped");
    // Strides {1, 9} make this the transpose of a 7 x 9 tensor, counted in 4-bit codes: 63 codes,
    // two to a byte, fill 32 bytes with half a byte left over.
    compare(TensorLayout({9, 7}, {1, 9}, dnn::dtype::Quantized4Asymm(1.f, 0)),
            TensorLayout({9, 7}, dnn::dtype::Quantized4Asymm(1.f, 0)), 0, 0, 32, "4-bit");
}

TEST(NeonRelayout, SourceHandleAndChecks) {
    DType u8 = dnn::dtype::Uint8();
    std::vector<uint8_t> a(64), b(64);
    dnn::arm_common::RelayoutForwardImpl neon(handle());
    // Each of the next three objects is given the address of the one before, so the declaration
    // order matters: locals are destroyed in reverse, and foreign goes first.
    dnn::DeviceHandle dev{std::make_unique<dnn::DeviceContext>(5)};
    dnn::ComputingHandle comp{std::make_unique<dnn::CpuComputingContext>(
            &dev, std::make_shared<dnn::InlineCpuDispatcher>(), 0)};
    dnn::CpuHandle foreign(&comp, dnn::HandleType::FALLBACK);
    TensorLayout t = permuted({8, 8}, {1, 0}, u8), c({8, 8}, u8);
    std::string err = error_of([&] { neon.exec({a.data(), t}, {b.data(), c}, &foreign); });
    EXPECT_NE(err.find("relayout from non-CPU to CPU not supported"), std::string::npos) << err;
    // With no source handle the call gets as far as the layout check. It must fail before anything
    // is written, because b holds 64 bytes and the destination layout asks for 65.
    err = error_of([&] { neon.exec({a.data(), t}, {b.data(), TensorLayout({65}, u8)}, kNoHandle); });
    EXPECT_NE(err.find("check Uint8 == Uint8 and 64 == 65"), std::string::npos) << err;
    EXPECT_TRUE(neon.is_thread_safe());
}

TEST(NeonRelayout, EngineRegistration) {
    engine::register_dnn_operators();
    auto h = dnn::inplace_cpu_handle(0);
    auto relayout = h->create_operator<dnn::RelayoutForward>();
    EXPECT_NE(dynamic_cast<dnn::arm_common::RelayoutForwardImpl*>(relayout.get()), nullptr);
    // the handle's own strided-copy operator stays the portable one
    dnn::OperatorBase* aux = h->relayout_opr();
    EXPECT_NE(dynamic_cast<dnn::fallback::RelayoutForwardImpl*>(aux), nullptr);
    // The cast above would also accept a class derived from the portable one, so this second cast
    // is needed to rule out the NEON operator.
    EXPECT_EQ(dynamic_cast<dnn::arm_common::RelayoutForwardImpl*>(aux), nullptr);
    auto flip = h->create_operator<dnn::Flip>();
    EXPECT_NE(dynamic_cast<dnn::fallback::FlipImpl*>(flip.get()), nullptr);
    auto roi = h->create_operator<dnn::ROICopy>();
    EXPECT_NE(dynamic_cast<dnn::fallback::ROICopyImpl*>(roi.get()), nullptr);
    auto one_hot = h->create_operator<dnn::IndexingOneHot>();
    EXPECT_NE(dynamic_cast<dnn::fallback::IndexingOneHotImpl*>(one_hot.get()), nullptr);
}

// numpy's copy between the same views, one dtype per element width.
TEST(NeonRelayout, MatchesNumpyTable) {
    // One operator serves the whole table, so anything it carried over from one exec to the next
    // could show up as a mismatch.
    dnn::arm_common::RelayoutForwardImpl neon(handle());
    size_t c = 0;
    for (const relayout_table::Case& k : relayout_table::kCases) {
        // The explicit DType around each arm gives the conditional a single type, as the dtype
        // classes differ. Any width other than 4, 8 or 16 is taken as 32 bits.
        DType dt = k.bits == 4    ? DType(dnn::dtype::Quantized4Asymm(1.f, 0))
                   : k.bits == 8  ? DType(dnn::dtype::Uint8())
                   : k.bits == 16 ? DType(dnn::dtype::Float16())
                                  : DType(dnn::dtype::Float32());
        const auto layouts = relayout_test::layouts_of(k, dt);
        const TensorLayout &sl = layouts.first, &dl = layouts.second;
        std::vector<uint8_t> sbuf(k.src_bytes), dbuf(k.dst_bytes, relayout_table::kSentinel);
        // The source pattern depends on the case number, so c must advance in step with the table
        // rows.
        for (size_t i = 0; i < sbuf.size(); ++i) sbuf[i] = relayout_table::src_byte(c, i);
        // This is 4 for 32-bit elements and 0 for 4-bit ones, where the origin then adds nothing
        // and only the misalignment moves the pointer.
        const size_t bytes = k.bits / 8;
        std::string what = std::to_string(c) + " " + sl.to_string() + " -> " + dl.to_string();
        ASSERT_EQ(error_of([&] {
                      // Misalignment counts bytes and origin counts elements: misalignment 1 and
                      // origin 3 with 32-bit elements start at byte 1 + 3 * 4 = 13.
                      neon.exec({sbuf.data() + k.src_misalign + k.src_origin * bytes, sl},
                                {dbuf.data() + k.dst_misalign + k.dst_origin * bytes, dl},
                                kNoHandle);
                  }),
                  "")
                << what;
        // The whole buffer is compared, so k.want must also hold the sentinel in the bytes the
        // view does not cover.
        EXPECT_EQ(std::memcmp(dbuf.data(), k.want, dbuf.size()), 0) << what;
        ++c;
    }
}

}  // namespace
