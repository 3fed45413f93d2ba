// ROICopy: the region copied through the relayout, and the checks with
// their unsigned comparisons.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/cpu_op_env.h"
#include "dnn/handle.h"
#include "fallback/relayout.h"
#include "fallback/roi_copy.h"

namespace {

using dnn::TensorLayout;

// Returns the one CPU handle shared by the tests here. The relayout creator is registered before
// the handle is made, because ROICopy copies through the relayout. The static shared_ptr keeps
// ownership, so callers must not delete the pointer.
dnn::Handle* handle() {
    // The comma expression turns the registration call into an initialiser, and a function-local
    // static is initialised once however often handle() is called.
    static bool once = (dnn::fallback::register_relayout_creator(), true);
    (void)once;
    static std::shared_ptr<dnn::Handle> h = dnn::inplace_cpu_handle(1);
    return h.get();
}

using fallback_test::error_of;

TEST(FallbackROICopy, RegionMatchesReference) {
    struct Row {
        size_t n, h, w, c;
        uint32_t r0, r1, c0, c1;
    };
    // The ranges are half-open. The rows cut whole lines, a single column at full height, and a
    // single line out of three images.
    const Row rows[] = {
            {1, 4, 5, 3, 1, 3, 0, 5},
            {2, 6, 7, 1, 0, 6, 2, 3},
            {3, 5, 9, 3, 4, 5, 1, 8},
    };
    for (const Row& r : rows) {
        dnn::DType f32 = dnn::dtype::Float32();
        TensorLayout sl({r.n, r.h, r.w, r.c}, f32);
        std::vector<float> src(sl.total_nr_elems());
        // Each element holds its own index, so a wrong value tells where it was read from.
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<float>(i);
        dnn::fallback::ROICopyImpl opr(handle());
        opr.param() = {r.r0, r.r1, r.c0, r.c1};
        // Left empty for deduce_layout to fill; the third row must give 3 x 1 x 7 x 3.
        TensorLayout dl;
        opr.deduce_layout(sl, dl);
        size_t oh = r.r1 - r.r0, ow = r.c1 - r.c0;
        ASSERT_TRUE(dl.eq_shape(TensorLayout({r.n, oh, ow, r.c}, f32)));
        // Three spare elements guard the end. Source values start at 0, so -1 cannot come from a
        // copy.
        std::vector<float> dst(dl.total_nr_elems() + 3, -1.f);
        ASSERT_EQ(error_of([&] { opr.exec({src.data(), sl}, {dst.data(), dl}, {}); }), "");
        // The source index adds the region's origin. In the third row, the first output element
        // reads ((0 + 4) * 9 + 1) * 3 = 111.
        for (size_t n = 0; n < r.n; ++n)
            for (size_t y = 0; y < oh; ++y)
                for (size_t x = 0; x < ow; ++x)
                    for (size_t c = 0; c < r.c; ++c)
                        ASSERT_EQ(dst[((n * oh + y) * ow + x) * r.c + c],
                                  src[((n * r.h + y + r.r0) * r.w + x + r.c0) * r.c + c]);
        for (size_t i = dl.total_nr_elems(); i < dst.size(); ++i) EXPECT_EQ(dst[i], -1.f);
    }
}

TEST(FallbackROICopy, Checks) {
    dnn::DType u8 = dnn::dtype::Uint8();
    std::vector<uint8_t> a(256, 1), b(256, 9);
    struct Row {
        dnn::ROICopy::Param p;
        TensorLayout src, dst;
        std::string want;
    };
    const char* rows_text = "param().row_to <= ih && param().row_to > param().row_from";
    // The row with 0xFFFFFFFF must be caught by comparing the bounds themselves: 2 - 0xFFFFFFFF
    // wraps to 3 in 32 bits, which is just the height given to dst, so a shape check would let it
    // pass. In the layout text the number in brackets is the stride, as in 2 rows of 5 * 3 = 15.
    // For the Float32 overflow, (2^61 + 1) * 4 is 2^63 + 4 bytes.
    const Row rows[] = {
            {{1, 1, 0, 5}, TensorLayout({1, 4, 5, 3}, u8), TensorLayout({1, 0, 5, 3}, u8),
             rows_text},
            {{1, 5, 0, 5}, TensorLayout({1, 4, 5, 3}, u8), TensorLayout({1, 4, 5, 3}, u8),
             rows_text},
            {{0xFFFFFFFFu, 2, 0, 5}, TensorLayout({1, 4, 5, 3}, u8),
             TensorLayout({1, 3, 5, 3}, u8), rows_text},
            {{0, 2, 3, 6}, TensorLayout({1, 4, 5, 3}, u8), TensorLayout({1, 2, 3, 3}, u8),
             "param().col_to <= iw && param().col_to > param().col_from"},
            {{0, 2, 0, 5}, TensorLayout({1, 4, 5, 2}, u8), TensorLayout({1, 2, 5, 2}, u8),
             "ic == 1_z || ic == 3_z"},
            {{1, 3, 0, 5}, TensorLayout({1, 4, 5, 3}, u8), TensorLayout({1, 2, 4, 3}, u8),
             "dst_expected is {1(30),2(15),5(3),3(1) Uint8}, dst is {1(24),2(12),4(3),3(1) "
             "Uint8}."},
            {{1, 3, 0, 5}, TensorLayout({1, 4, 5, 3}, u8),
             TensorLayout({1, 2, 5, 3}, dnn::dtype::Int8()), "src is Uint8, dst is Int8."},
            // rows 2^62 bytes apart: row 2 lies beyond any address
            {{2, 3, 0, 1}, TensorLayout({1, 3, 1, 1}, {1, ptrdiff_t(1) << 62, 1, 1}, u8),
             TensorLayout({1, 1, 1, 1}, u8), "overflows"},
            // Float32 rows 2^61 + 1 elements apart: the byte offset of row 1 passes 2^63
            {{1, 2, 0, 1},
             TensorLayout({1, 2, 1, 1}, {1, (ptrdiff_t(1) << 61) + 1, 1, 1}, dnn::dtype::Float32()),
             TensorLayout({1, 1, 1, 1}, dnn::dtype::Float32()), "overflows"},
            {{0, 1, 0, 1}, TensorLayout({1, 2, 2, 1}, dnn::dtype::Quantized4Asymm(1.f, 0)),
             TensorLayout({1, 1, 1, 1}, dnn::dtype::Quantized4Asymm(1.f, 0)),
             "attempt to get size of lowbit dtype"},
    };
    for (const Row& r : rows) {
        dnn::fallback::ROICopyImpl opr(handle());
        opr.param() = r.p;
        std::string err = error_of([&] { opr.exec({a.data(), r.src}, {b.data(), r.dst}, {}); });
        EXPECT_NE(err.find(r.want), std::string::npos) << err;
        // The source is all 1 and this buffer all 9, so even one copied byte shows.
        for (uint8_t v : b) EXPECT_EQ(v, 9);
    }
    // row_to equal to the height is accepted
    dnn::fallback::ROICopyImpl opr(handle());
    // The end is exclusive, so rows 2 and 3 are taken and row_to may equal the height of 4.
    opr.param() = {2, 4, 0, 5};
    EXPECT_EQ(error_of([&] {
                  opr.exec({a.data(), TensorLayout({1, 4, 5, 3}, u8)},
                           {b.data(), TensorLayout({1, 2, 5, 3}, u8)}, {});
              }),
              "");
}

}  // namespace
