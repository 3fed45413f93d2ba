/*
 * Checks convolution shape, dtype, bias and parameter-record rules by comparing results and exact
 * failure texts with expected ones. The larger tests are tables: a loop builds a rule object from
 * a row's parameters, and check_error turns the outcome of a call into a text that equals kNoError
 * on success. Expected texts carry two-character placeholders filled from the row's own layouts,
 * so they follow the wording and argument order of the code under test. Deduced outputs are
 * written into a layout the test passes in, and a dtype already set there acts as a request that
 * the rules accept or refuse. The calls receive layouts rather than tensor data, so no convolution
 * is computed.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conv/conv_shape_table.h"
#include "dnn/oprs/convolution.h"
#include "support/error_text.h"

namespace {

using namespace dnn;
using dnn_test::check_error;
using Format = param::ConvFormat;

// Gives no strides, so the layout comes out contiguous: {1, 2} prints as strides 2 and 1 in
// ConvParamText. Rows that need gaps between elements use strided() or spell out the strides.
TensorLayout L(const TensorShape& shape, DType dt = dtype::Float32()) {
    return TensorLayout(shape, dt);
}

// Sets both spatial axes to the same value, so a test that needs them to differ changes the fields
// afterwards. The mode and compute mode keep the record's defaults. A stride or dilation of 0 is
// stored as given, which the zero-stride and bad-dilation cases rely on.
param::Convolution conv_param(Format format, uint32_t pad = 0, uint32_t stride = 1,
                              uint32_t dilate = 1, bool group = false) {
    // Starting from a fresh record matters where tests assign the result to rules.param(): the
    // assignment also drops an earlier flipped mode, dilation or group setting.
    param::Convolution p;
    p.format = format;
    p.pad_h = p.pad_w = pad;
    p.stride_h = p.stride_w = stride;
    p.dilate_h = p.dilate_w = dilate;
    p.sparse = group ? param::ConvSparse::GROUP : param::ConvSparse::DENSE;
    return p;
}

// Placeholders in expected texts: %S and %F the source and filter layout
// texts, %U the param text with the output still unset, %P the param text
// once the output dtype was deduced (Float32 in every case that uses it).
void replace_all(std::string& text, const std::string& key, const std::string& value) {
    // The key must be exactly two characters, because that is the length cut out whatever the
    // key's size. Each search starts again from the front, so the value must not contain the key,
    // or the loop would not end.
    for (size_t pos; (pos = text.find(key)) != std::string::npos;) text.replace(pos, 2, value);
}

// Fills the placeholders from the two layouts in the order the tested method takes them: source
// and filter for the forward rules, filter and diff for the backward ones. A text without
// placeholders comes back unchanged.
template <class Param>
std::string expand(std::string text, const TensorLayout& a, const TensorLayout& b,
                   const Param& p) {
    replace_all(text, "%S", a.to_string());
    replace_all(text, "%F", b.to_string());
    // A default layout has no dtype and prints as "dst={ invalid}". This matches checks that fail
    // before the output dtype is chosen, such as the one on the number of source axes.
    replace_all(text, "%U", conv_param_text(a, b, TensorLayout(), p));
    // The layout has a dtype but no axes yet, which is the state of the output when a check fails
    // after dtype deduction and before the shape is written.
    replace_all(text, "%P", conv_param_text(a, b, TensorLayout(dtype::Float32()), p));
    return text;
}

// Pins the tags and the word-by-word memory image of the parameter records. Reordering fields,
// inserting one or changing a default shows up here even if the code still compiles.
TEST(ConvParamRecord, StoredWordsAndTags) {
    EXPECT_EQ(param::Convolution::TAG, 0xad3d2f4au);
    EXPECT_EQ(param::ConvBias::TAG, 0xf967bc9du);
    EXPECT_EQ(param::BatchConvBias::TAG, 0x1ac658bbu);

    // Copies a record's bytes into 32-bit words, so the test sees field positions rather than
    // field names. It needs a trivially copyable record whose size is a multiple of 4; otherwise
    // the vector would be shorter than the copy. A Convolution gives 10 words, the other two
    // records 11.
    auto words = [](const auto& rec) {
        std::vector<uint32_t> w(sizeof(rec) / 4);
        std::memcpy(w.data(), &rec, sizeof(rec));
        return w;
    };
    // The run of four ones starts at word 3 in Convolution, word 6 in ConvBias and word 4 in
    // BatchConvBias, so the bytes of one record cannot be read as another.
    EXPECT_EQ(words(param::Convolution{}), (std::vector<uint32_t>{0, 0, 0, 1, 1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(words(param::ConvBias{}), (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0}));
    EXPECT_EQ(words(param::BatchConvBias{}),
              (std::vector<uint32_t>{0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0}));
    // Changing two fields from their defaults shows where they are stored: the format is word 3,
    // with NCHW44 held as 7, and the compute mode is the last word, with FLOAT32 held as 1.
    param::ConvBias cb;
    cb.format = Format::NCHW44;
    cb.compute_mode = param::ConvComputeMode::FLOAT32;
    EXPECT_EQ(words(cb)[3], 7u);
    EXPECT_EQ(words(cb)[10], 1u);
}

TEST(ConvParamText, Form) {
    // The values are chosen so that mixed-up fields would show: stride 2 differs from dilation 3,
    // and pad_w becomes 4 while pad_h stays 1. NHWC and FLIPPED turn both flags in the text to 0.
    param::Convolution p = conv_param(Format::NHWC, 1, 2, 3);
    p.mode = param::ConvMode::FLIPPED;
    p.pad_w = 4;
    EXPECT_EQ(conv_param_text(L({1, 2}), L({3}), TensorLayout(), p),
              "src={1(2),2(1) Float32}, filter={3(1) Float32}, dst={ invalid}, is_nchw=0, "
              "is_xcorr=0, pad_h=1, pad_w=4, stride_h=2, stride_w=2, dilate_h=3, dilate_w=3");
}

// Record, input shape and filter shape of one row of the torch tables.
struct TableCase {
    param::Convolution param;
    // The input is the source in the forward table and the diff in the transposed one. The output
    // shape is compared just for rows marked ok, since the tests leave the other rows after
    // checking the error.
    TensorShape in, flt, out;
};

// Turns a table row into a parameter record and shapes. The six numbers in row.conv are padding,
// stride and dilation, each as a height and width pair, and a nonzero fmt selects NHWC.
TableCase table_case(const conv_shape_table::Row& row) {
    TableCase c;
    c.param = conv_param(row.fmt ? Format::NHWC : Format::NCHW);
    c.param.pad_h = row.conv[0];
    c.param.pad_w = row.conv[1];
    c.param.stride_h = row.conv[2];
    c.param.stride_w = row.conv[3];
    c.param.dilate_h = row.conv[4];
    c.param.dilate_w = row.conv[5];
    // Five filter axes mean a leading group axis, so the sparse mode is derived from the axis
    // count and needs no column of its own.
    c.param.sparse = row.flt_ndim == 5 ? param::ConvSparse::GROUP : param::ConvSparse::DENSE;
    c.in = TensorShape{row.in[0], row.in[1], row.in[2], row.in[3]};
    // The number of filter axes varies from row to row, so the shape is filled by count instead of
    // from a fixed list like the input and output.
    c.flt.ndim = row.flt_ndim;
    for (size_t i = 0; i < row.flt_ndim; ++i) c.flt[i] = row.flt[i];
    c.out = TensorShape{row.out[0], row.out[1], row.out[2], row.out[3]};
    return c;
}

// Output shapes against torch conv2d (NHWC through a permutation).
TEST(ConvForwardLayout, AgreesWithTorchConv2d) {
    for (const auto& row : conv_shape_table::kForward) {
        const TableCase c = table_case(row);
        const param::Convolution& p = c.param;
        const TensorShape &src = c.in, &flt = c.flt;
        ConvolutionBase<param::Convolution> rules(p);
        TensorLayout dst;
        std::string err = check_error([&] { rules.deduce_forward_layout(L(src), L(flt), dst); });
        // Built after the call so that the trace can show the deduced dst, and before the
        // comparisons so that their failures carry it.
        SCOPED_TRACE(src.to_string() + " " + flt.to_string() + " " +
                     conv_param_text(L(src), L(flt), dst, p));
        // A row that is not ok must fail on the rule that the dilated window fits the padded
        // input. Only the start of the text is compared, because the extents after the bar depend
        // on the row; rfind with position 0 is a starts-with test.
        if (!row.ok) {
            EXPECT_EQ(err.rfind("inp + 2 * pad >= flt | ", 0), 0u) << err;
            continue;
        }
        // An assertion leaves the test at the first unexpected error, since the shape of dst says
        // nothing after a failed deduction.
        ASSERT_EQ(err, dnn_test::kNoError);
        EXPECT_TRUE(dst.eq_shape(c.out)) << dst.to_string();
        EXPECT_TRUE(dst.is_contiguous());
        // dst entered the call without a dtype, so this shows that Float32 was deduced from the
        // source and filter.
        EXPECT_EQ(dst.dtype, dtype::Float32());
    }
}

// Checks the reverse shape rule, in which the table's input is the gradient of the output and the
// result has the shape of the convolution's source. The expected extent per axis is (diff - 1) *
// stride + dilated window - 2 * pad.
TEST(ConvBackwardDataLayout, AgreesWithTorchConvTranspose2d) {
    for (const auto& row : conv_shape_table::kTransposed) {
        const TableCase c = table_case(row);
        const param::Convolution& p = c.param;
        const TensorShape &diff = c.in, &flt = c.flt;
        ConvolutionBackwardDataBase rules(p);
        TensorLayout grad;
        // The filter comes first here and the diff second, unlike the forward call, and the
        // parameter text in the trace uses the same order.
        std::string err = check_error([&] { rules.deduce_layout(L(flt), L(diff), grad); });
        SCOPED_TRACE(diff.to_string() + " " + flt.to_string() + " " +
                     conv_param_text(L(flt), L(diff), grad, p));
        // A rejected row must fail because the extent before padding is removed does not exceed
        // twice the padding, which would leave no input positions.
        if (!row.ok) {
            EXPECT_EQ(err.rfind("i > pad * 2 | ", 0), 0u) << err;
            continue;
        }
        ASSERT_EQ(err, dnn_test::kNoError);
        EXPECT_TRUE(grad.eq_shape(c.out)) << grad.to_string();
    }
}

// Runs several parameter sets through one rule object and one dst. The object reads its parameters
// at each call, and dst is overwritten by each deduction, so the order of the steps decides which
// settings are in force.
TEST(ConvForwardLayout, FilterMetaOfDenseAndGroupFilters) {
    // With padding 1 and stride 2, an input of 5 and a window of 3 give (5 + 2 - 3) / 2 + 1 = 3
    // positions per axis.
    ConvolutionBase<param::Convolution> rules(conv_param(Format::NCHW, 1, 2));
    TensorLayout dst;
    // A dense filter reads as {output channels, input channels, height, width}, so {2, 3, 3, 3}
    // reports one group with 3 channels in and 2 out. Without dilation the dilated window equals
    // the plain window.
    ConvFilterMeta fm = rules.deduce_forward_layout(L({1, 3, 5, 5}), L({2, 3, 3, 3}), dst);
    EXPECT_TRUE(dst.eq_shape(TensorShape{1, 2, 3, 3}));
    EXPECT_EQ(fm.group, 1u);
    EXPECT_EQ(fm.icpg, 3u);
    EXPECT_EQ(fm.ocpg, 2u);
    EXPECT_EQ(fm.spatial_ndim, 2u);
    EXPECT_EQ(fm.window[0], 3u);
    EXPECT_EQ(fm.dilated_window[1], 3u);
    EXPECT_EQ(fm.stride[0], 2u);
    EXPECT_EQ(fm.pad[1], 1u);
    EXPECT_EQ(fm.flip, 0u);

    // Padding 1 and stride 2 stay in force. Dilation 2 widens the window to (3 - 1) * 2 + 1 = 5,
    // which leaves (5 + 2 - 5) / 2 + 1 = 2 positions per axis.
    rules.param().dilate_h = rules.param().dilate_w = 2;
    rules.param().mode = param::ConvMode::FLIPPED;
    fm = rules.deduce_forward_layout(L({1, 3, 5, 5}), L({2, 3, 3, 3}), dst);
    EXPECT_EQ(fm.dilated_window[0], 5u);
    EXPECT_EQ(fm.dilated_window[1], 5u);
    EXPECT_EQ(fm.flip, 1u);
    EXPECT_TRUE(dst.eq_shape(TensorShape{1, 2, 2, 2}));

    // a zero stride gives one output position per axis
    rules.param() = conv_param(Format::NCHW, 0, 0);
    rules.deduce_forward_layout(L({1, 3, 7, 9}), L({2, 3, 3, 3}), dst);
    EXPECT_TRUE(dst.eq_shape(TensorShape{1, 2, 1, 1}));

    // The group filter reads as {groups, output channels per group, input channels per group,
    // height, width}. The source needs 2 * 3 = 6 channels, the output gets 2 * 4 = 8, and an
    // extent of 5 shrinks to 3.
    rules.param() = conv_param(Format::NCHW, 0, 1, 1, true);
    fm = rules.deduce_forward_layout(L({1, 6, 5, 5}), L({2, 4, 3, 3, 3}), dst);
    EXPECT_EQ(fm.group, 2u);
    EXPECT_EQ(fm.ocpg, 4u);
    EXPECT_EQ(fm.icpg, 3u);
    EXPECT_TRUE(dst.eq_shape(TensorShape{1, 8, 3, 3}));
}

// A row of expected results for one format. The group and per-group counts are in channels and not
// in blocks: an NCHW4 source of {1, 2, 7, 7, 4} has 2 blocks and so 8 input channels.
struct FormatCase {
    const char* name;
    param::Convolution param;
    TensorShape src, filter;
    TensorShape dst;
    uint32_t group, icpg, ocpg;
};

// Blocked formats: output shapes and filter descriptions.
// ConvFilterMeta counts are 32-bit: a filter extent past that is refused,
// never narrowed into one that matches the source.
TEST(ConvForwardLayout, FilterExtentsPast32BitsAreRefused) {
    // Added to a small extent, 2^32 disappears when the sum is cut to 32 bits: 2^32 + 3 would
    // become 3 and match the source's 3 channels. The shift needs a size_t wider than 32 bits.
    const size_t k32 = size_t(1) << 32;
    // axis names the filter axis with the oversized extent, and mul is the block factor that turns
    // this extent into channels. In the NCHW4 row, 2^30 + 1 fits 32 bits by itself, but times 4 it
    // is 2^32 + 4, which would narrow to the source's 4 channels. The check therefore has to look
    // at the product.
    struct Case {
        param::Convolution param;
        TensorShape src, filter;
        size_t axis, mul;
    } cases[] = {
            {conv_param(Format::NCHW), {1, 3, 5, 5}, {2, k32 + 3, 3, 3}, 1, 1},
            {conv_param(Format::NCHW, 0, 1, 1, true), {1, 1, 5, 5}, {k32 + 1, 1, 1, 3, 3}, 0, 1},
            {conv_param(Format::NHWC), {1, 5, 5, 3}, {k32 + 2, 3, 3, 3}, 0, 1},
            {conv_param(Format::NCHW4), {1, 1, 5, 5, 4}, {4, (k32 >> 2) + 1, 3, 3, 4}, 1, 4},
            {conv_param(Format::NCHW44), {1, 2, 5, 5, 4}, {1, k32 >> 2, 3, 3, 4, 4}, 1, 4},
    };
    for (const Case& c : cases) {
        ConvolutionBase<param::Convolution> rules(c.param);
        // The filter layout is kept in a variable because the expected text quotes its extent and
        // its full layout.
        TensorLayout dst, filter = L(c.filter);
        SCOPED_TRACE(filter.to_string());
        // The text shows the extent and the block factor separately, as "extent x factor", so the
        // row's mul must be the factor used for that axis and format.
        EXPECT_EQ("filter extent fits 32 bits | filter extent too large: " +
                          std::to_string(filter[c.axis]) + " x " + std::to_string(c.mul) +
                          " on axis " + std::to_string(c.axis) + " of " + filter.to_string(),
                  check_error([&] { rules.deduce_forward_layout(L(c.src), filter, dst); }));
    }
}

// Covers accepted shapes for the blocked formats, including first-layer, channel-wise and group
// filters. Filter axes differ by format: NHWCD4 takes {OC/4, H, W, IC, 4}, while CHWN4 holds input
// blocks in axis 0 and output channels in axis 3. In the second CHWN4 row, {2, 3, 3, 16, 4}
// therefore means 2 * 4 = 8 channels in and 16 out, giving 4 output blocks.
TEST(ConvForwardLayout, EveryFormat) {
    // NCHW4 filters count output channels in axis 0 and input blocks in axis 1: {8, 2, 3, 3, 4}
    // has 8 out and 2 * 4 = 8 in, and with stride 2 an extent of 7 gives (7 - 3) / 2 + 1 = 3.
    // NCHW44 filters count blocks on both axes. With 8 x 8 filter blocks, {1, 2, 3, 3, 8, 8} has 8
    // out and 16 in, yet the output keeps blocks of 4 and so has 2 of them. Channel-wise rows fold
    // the block into the group count: 2 blocks of 4 are 8 groups of one channel.
    const FormatCase cases[] = {
            {"NHWCD4 dense", conv_param(Format::NHWCD4, 1), {2, 5, 2, 6, 4}, {3, 3, 3, 8, 4},
             {2, 5, 3, 6, 4}, 1, 8, 12},
            {"NHWCD4 group", conv_param(Format::NHWCD4, 0, 1, 1, true), {1, 5, 2, 5, 4},
             {2, 1, 3, 3, 4, 4}, {1, 3, 2, 3, 4}, 2, 4, 4},
            {"NHWCD4 channel-wise", conv_param(Format::NHWCD4, 0, 1, 1, true), {1, 5, 2, 5, 4},
             {2, 1, 3, 3, 4}, {1, 3, 2, 3, 4}, 8, 1, 1},
            {"NCHW4", conv_param(Format::NCHW4, 0, 2), {1, 2, 7, 7, 4}, {8, 2, 3, 3, 4},
             {1, 2, 3, 3, 4}, 1, 8, 8},
            {"NCHW4 group", conv_param(Format::NCHW4, 0, 1, 1, true), {1, 2, 5, 5, 4},
             {2, 4, 1, 3, 3, 4}, {1, 2, 3, 3, 4}, 2, 4, 4},
            {"NCHW8", conv_param(Format::NCHW8), {1, 1, 5, 5, 8}, {16, 1, 3, 3, 8},
             {1, 2, 3, 3, 8}, 1, 8, 16},
            {"NCHW32", conv_param(Format::NCHW32), {1, 1, 5, 5, 32}, {32, 1, 1, 1, 32},
             {1, 1, 5, 5, 32}, 1, 32, 32},
            {"NCHW4_NCHW32", conv_param(Format::NCHW4_NCHW32), {1, 1, 5, 5, 4},
             {32, 1, 3, 3, 4}, {1, 1, 3, 3, 32}, 1, 4, 32},
            {"NCHW32_NCHW4", conv_param(Format::NCHW32_NCHW4), {1, 1, 5, 5, 32},
             {8, 1, 3, 3, 32}, {1, 2, 3, 3, 4}, 1, 32, 8},
            {"NCHW4_NCHW plain output, no divisibility", conv_param(Format::NCHW4_NCHW),
             {1, 1, 5, 5, 4}, {3, 1, 3, 3, 4}, {1, 3, 3, 3}, 1, 4, 3},
            {"CHWN4 keeps the batch in axis 3", conv_param(Format::CHWN4, 1), {2, 6, 6, 5, 4},
             {2, 3, 3, 8, 4}, {2, 6, 6, 5, 4}, 1, 8, 8},
            // the output's block count comes from the filter, the batch from src[3]
            {"CHWN4 output channels from the filter", conv_param(Format::CHWN4), {2, 6, 6, 5, 4},
             {2, 3, 3, 16, 4}, {4, 4, 4, 5, 4}, 1, 8, 16},
            {"NCHW44 first layer", conv_param(Format::NCHW44), {1, 3, 224, 224},
             {8, 3, 3, 3, 4}, {1, 8, 222, 222, 4}, 1, 3, 32},
            {"NCHW44 blocks of 4", conv_param(Format::NCHW44, 1), {1, 2, 6, 6, 4},
             {3, 2, 3, 3, 4, 4}, {1, 3, 6, 6, 4}, 1, 8, 12},
            {"NCHW44 blocks of 8", conv_param(Format::NCHW44), {1, 4, 6, 6, 4},
             {1, 2, 3, 3, 8, 8}, {1, 2, 4, 4, 4}, 1, 16, 8},
            {"NCHW44 channel-wise", conv_param(Format::NCHW44, 1, 1, 1, true), {1, 2, 6, 6, 4},
             {2, 1, 1, 3, 3, 4}, {1, 2, 6, 6, 4}, 8, 1, 1},
            {"NCHW44 group", conv_param(Format::NCHW44, 0, 1, 1, true), {1, 4, 6, 6, 4},
             {2, 1, 2, 3, 3, 4, 4}, {1, 2, 4, 4, 4}, 2, 8, 4},
            {"NCHW44_DOT", conv_param(Format::NCHW44_DOT), {1, 1, 6, 6, 4}, {2, 1, 3, 3, 4, 4},
             {1, 2, 4, 4, 4}, 1, 4, 8},
            {"NCHW88 first layer", conv_param(Format::NCHW88), {1, 8, 6, 6}, {2, 3, 3, 8, 8},
             {1, 2, 4, 4, 8}, 1, 8, 16},
            {"NCHW88", conv_param(Format::NCHW88), {1, 1, 6, 6, 8}, {1, 1, 3, 3, 8, 8},
             {1, 1, 4, 4, 8}, 1, 8, 8},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConvolutionBase<param::Convolution> rules(c.param);
        TensorLayout dst;
        // Declared outside the lambda so that the counts can be compared after check_error has
        // returned.
        ConvFilterMeta fm;
        std::string err =
                check_error([&] { fm = rules.deduce_forward_layout(L(c.src), L(c.filter), dst); });
        // Stops the test before fm and dst are read, because a failed deduction leaves fm at its
        // initial state.
        ASSERT_EQ(err, dnn_test::kNoError);
        EXPECT_TRUE(dst.eq_shape(c.dst)) << dst.to_string();
        EXPECT_EQ(fm.group, c.group);
        EXPECT_EQ(fm.icpg, c.icpg);
        EXPECT_EQ(fm.ocpg, c.ocpg);
        EXPECT_EQ(fm.format, c.param.format);
        EXPECT_TRUE(dst.is_contiguous());
    }
}

// Holds full layouts instead of shapes, because some rows depend on a dtype or on strides. The
// expected text goes through expand(), so the other placeholders may be used as well.
struct CheckCase {
    const char* name;
    param::Convolution param;
    TensorLayout src, filter;
    std::string expected;  // check text; "%P" is the param text
};

// Takes one stride per axis, outermost first, to describe Float32 layouts with gaps. For {1, 3, 5,
// 5} the strides {75, 25, 5, 2} differ from the contiguous ones in the last axis, where 1 is
// expected.
TensorLayout strided(const TensorShape& shape, std::initializer_list<ptrdiff_t> stride) {
    return TensorLayout(shape, stride, dtype::Float32());
}

// Casts plain numbers into the enum fields so that a row can hold values the rules refuse, such as
// 2. Both fields are overwritten; the rows pass 0 for the one that should stay acceptable.
param::Convolution with(param::Convolution p, uint32_t mode, uint32_t sparse) {
    p.mode = static_cast<param::ConvMode>(mode);
    p.sparse = static_cast<param::ConvSparse>(sparse);
    return p;
}

// Changes just the height axis, which is why the dilation texts name spatial dim 0. The width
// keeps its valid value.
param::Convolution dilated_h(param::Convolution p, uint32_t d) {
    p.dilate_h = d;
    return p;
}

// The condition text shared by the three rows whose formats the forward rules refuse. It has to
// match the checked expression character by character, and it has no bar because that check adds
// no message.
const std::string kFormatExpr =
        "param().format == Param::Format::NHWCD4 || param().format == Param::Format::NCHW4 || "
        "param().format == Param::Format::NCHW4_NCHW || param().format == "
        "Param::Format::NCHW4_NCHW32 || param().format == Param::Format::NCHW44 || "
        "param().format == Param::Format::NCHW44_DOT || param().format == Param::Format::NCHW8 "
        "|| param().format == Param::Format::NCHW32 || param().format == "
        "Param::Format::NCHW32_NCHW4 || param().format == Param::Format::NCHW88 || "
        "param().format == Param::Format::CHWN4";

// Every forward check, each case violating exactly the rule it names.
TEST(ConvForwardLayout, EachCheckFiresWithItsText) {
    // Quantized dtypes select another NHWCD4 filter rule. The dense filter {1, 3, 3, 1, 4} has the
    // five axes that Float32 takes, but with this dtype six are required, so the row is refused.
    const DType q8 = dtype::QuantizedS8(0.5f);
    const param::Convolution nchw = conv_param(Format::NCHW);
    const param::Convolution nchw_g = conv_param(Format::NCHW, 0, 1, 1, true);
    const param::Convolution nchw44 = conv_param(Format::NCHW44);
    // For grouped NCHW44, six filter axes can mean a channel-wise filter. {2, 1, 1, 3, 3, 8} is
    // taken that way and fails on its block size, whereas {2, 2, 1, 3, 3, 4} has 2 in axis 1 and
    // is told that a group filter needs seven axes.
    const param::Convolution nchw44_g = conv_param(Format::NCHW44, 0, 1, 1, true);
    const param::Convolution nchw4 = conv_param(Format::NCHW4);
    const param::Convolution nchw4_g = conv_param(Format::NCHW4, 0, 1, 1, true);
    const param::Convolution nhwcd4 = conv_param(Format::NHWCD4);
    const param::Convolution nhwcd4_g = conv_param(Format::NHWCD4, 0, 1, 1, true);
    // The first failing check supplies the text, so a row must satisfy the checks that run before
    // its target. Texts with %U come from before dtype deduction and those with %P from after it.
    // In "nchw channels" 2 groups of 3 inputs need 6 channels and the source has 5; in "window
    // fits" dilation 2 makes a window of 5 over an extent of 4; in "oc block of 4" the 3 output
    // channels do not fill a block. Moving a check earlier in the rules can change the text of
    // rows aimed at later ones.
    const CheckCase cases[] = {
            {"src contiguous", nchw, strided({1, 3, 5, 5}, {75, 25, 5, 2}), L({2, 3, 3, 3}),
             "(src).is_contiguous() | src is {1(75),3(25),5(5),5(2) Float32}."},
            {"filter contiguous", nchw, L({1, 3, 5, 5}), strided({2, 3, 3, 3}, {27, 9, 3, 2}),
             "(filter).is_contiguous() | filter is {2(27),3(9),3(3),3(2) Float32}."},
            {"three source axes", nchw, L({3, 5}), L({2, 3, 3}), "src.ndim >= 3_z | %U"},
            {"same dtype", nchw, L({1, 3, 5, 5}), L({2, 3, 3, 3}, dtype::Int8()),
             "src.dtype.enumv() == filter.dtype.enumv() | %U"},
            {"nchw filter axis range", nchw, L({1, 3, 5, 5}), L({2, 3, 3}),
             "filter.ndim >= img_dim + 2 && filter.ndim <= img_dim + 6 | %P"},
            {"two spatial axes", nchw, L({1, 3, 5, 5, 5}), L({2, 3, 3, 3, 3}),
             "img_dim == 2 | currently only convolution on 2D image is supported"},
            {"mode", with(nchw, 2, 0), L({1, 3, 5, 5}), L({2, 3, 3, 3}),
             "param().mode == Mode::CROSS_CORRELATION | invalid conv mode"},
            {"sparse", with(nchw, 0, 2), L({1, 3, 5, 5}), L({2, 3, 3, 3}),
             "param.sparse == Param::Sparse::GROUP | invalid convolution sparse type"},
            {"dense filter axes", nchw, L({1, 3, 5, 5}), L({2, 3, 3, 3, 1}),
             "filter.ndim == img_ndim + 2 || filter.ndim == img_ndim + 4 | bad filter ndim for "
             "dense convolution: spatial_ndim=2 filter_ndim=5"},
            {"group filter axes", nchw_g, L({1, 3, 5, 5}), L({2, 3, 3, 3}),
             "filter.ndim == img_ndim + 3 || filter.ndim == img_ndim + 5 | bad filter ndim for "
             "group convolution: spatial_ndim=2 filter_ndim=4"},
            {"dilation positive", dilated_h(nchw, 0), L({1, 3, 5, 5}), L({2, 3, 3, 3}),
             "dilation[i] > 0 | invalid dilation on spatial dim 0: 0"},
            // (3 - 1) * 2^31 + 1 would wrap to a window of 1
            {"dilated window in 32 bits", dilated_h(nchw, 0x80000000u), L({1, 3, 5, 5}),
             L({2, 3, 3, 3}),
             "dilated window fits 32 bits | dilated window too large on spatial dim 0: "
             "window=3 dilation=2147483648"},
            {"nchw channels", nchw_g, L({1, 5, 5, 5}), L({2, 4, 3, 3, 3}),
             "cflt.icpg * cflt.group == src[src_or_dst_c_pos] | %P"},
            {"window fits", conv_param(Format::NCHW, 0, 1, 2), L({1, 3, 4, 4}), L({2, 3, 3, 3}),
             "inp + 2 * pad >= flt | input=4 padding=0 filter=5"},
            {"format 12", conv_param(Format::NHWC_NCHW), L({1, 3, 5, 5}), L({2, 3, 3, 3}),
             kFormatExpr},
            {"format 13", conv_param(Format::NHWC_NCHW4_IC_SMALL), L({1, 5, 5, 3}),
             L({2, 3, 3, 3}), kFormatExpr},
            {"format 14", conv_param(Format::NCHW_NCHW4_IC_SMALL), L({1, 3, 5, 5, 4}),
             L({2, 3, 3, 3, 4}), kFormatExpr},
            {"blocked filter axes", nchw4, L({1, 1, 5, 5, 4}), L({2, 3, 3, 4}),
             "filter.ndim == img_dim + 3 || (filter.ndim == img_dim + 2 && (param().format == "
             "Param::Format::NCHW88 || param().format == Param::Format::NCHW44_DOT || "
             "param().format == Param::Format::NCHW44)) || filter.ndim == img_dim + 4 || "
             "filter.ndim == img_dim + 5 | %P"},
            {"nchw4 shapes", nchw4, L({1, 1, 5, 5, 8}), L({4, 1, 3, 3, 8}),
             "src.ndim == 5 && (filter.ndim == 5 || filter.ndim == 6 || filter.ndim == 7) && "
             "src[src.ndim - 1] == 4 && filter[filter.ndim - 1] == 4 | NCHW4/NCHW4_NCHW/"
             "NCHW4_NCHW32 require src and filter's ndim is 5 or 6, and last shape is 4 but got src %S, filter %F"},
            {"nchw8 shapes", conv_param(Format::NCHW8), L({1, 1, 5, 5, 4}), L({4, 1, 3, 3, 4}),
             "src.ndim == 5 && (filter.ndim == 5 || filter.ndim == 6) && src[src.ndim - 1] == 8 "
             "&& filter[filter.ndim - 1] == 8 | NCHW8 require src and filter's ndim is 5 or 6, "
             "and last shape is 8 but got src %S, filter %F"},
            {"nchw32 shapes", conv_param(Format::NCHW32_NCHW4), L({1, 1, 5, 5, 4}),
             L({4, 1, 3, 3, 4}),
             "src.ndim == 5 && (filter.ndim == 5 || filter.ndim == 6) && src[src.ndim - 1] == 32 "
             "&& filter[filter.ndim - 1] == 32 | NCHW32/NCHW32_NCHW4 require src and filter's "
             "ndim is 5 or 6, and last shape is 32 but got src %S, filter %F"},
            {"nchw88 shapes", conv_param(Format::NCHW88), L({1, 1, 5, 5, 4}),
             L({1, 1, 3, 3, 8, 8}),
             "(src.ndim == 4 && filter.ndim == 5 && filter[filter.ndim - 1] == 8) || (src.ndim == "
             "5 && ((filter.ndim == 6 && filter[filter.ndim - 1] == 8) || (filter.ndim == 7 && "
             "filter[filter.ndim - 1] == 8 && filter[filter.ndim - 2] == 8)) && src[src.ndim - 1] "
             "== 8) | NCHW88 require src ndim is 5 and filter's ndim is 6 , and last shape two is "
             "8 but got src %S, filter %F"},
            {"nchw44 shapes", nchw44, L({1, 1, 5, 5, 4}), L({1, 1, 3, 3, 4, 2}),
             "(src.ndim == 4 && filter.ndim == 5 && filter[filter.ndim - 1] == 4) || (src.ndim == "
             "5 && ((filter.ndim == 6 && (filter[filter.ndim - 1] == 4 || filter[filter.ndim - 1] "
             "== 8)) || (filter.ndim == 7 && (filter[filter.ndim - 1] == 4 || filter[filter.ndim - "
             "1] == 8) && (filter[filter.ndim - 2] == 4 || filter[filter.ndim - 2] == 8))) && "
             "src[src.ndim - 1] == 4) | NCHW44 require src ndim is 5 and filter's ndim is 6 , and "
             "last shape two is 4 but got src %S, filter %F"},
            {"chwn4 shapes", conv_param(Format::CHWN4), L({1, 5, 5, 1, 8}), L({1, 3, 3, 4, 4}),
             "src.ndim == 5 && (filter.ndim == 5 || filter.ndim == 6) && src[src.ndim - 1] == 4 "
             "&& filter[filter.ndim - 1] == 4 | CHWN4 require src and filter's ndim is 5 or 6, "
             "and last shape is 4 but got src %S, filter %F"},
            {"nchw44 first-layer channels", nchw44, L({1, 5, 8, 8}), L({8, 3, 3, 3, 4}),
             "src.ndim == 5 || (src.ndim == 4 && src[1] <= 4) | invalid src ndim for NCHW44, "
             "expected=5 or 4, got=4"},
            {"nchw88 first-layer channels", conv_param(Format::NCHW88), L({1, 9, 8, 8}),
             L({1, 3, 3, 9, 8}),
             "src.ndim == 5 || (src.ndim == 4 && src[1] <= 8) | invalid src ndim for NCHW88, "
             "expected=5 or 4, got=4"},
            {"nchw44 dense 6-axis block", nchw44, L({1, 1, 5, 5, 4}), L({1, 1, 3, 3, 4, 8}),
             "(filter[filter.ndim - 2] == pack_size && filter[filter.ndim - 1] == pack_size) || "
             "(filter[filter.ndim - 2] == 2 * pack_size && filter[filter.ndim - 1] == 2 * "
             "pack_size) | last 2 dim of filter must be 4, but got 4, 8"},
            {"nchw44 dense axis count", nchw44, L({1, 1, 5, 5, 4}), L({1, 1, 1, 3, 3, 4, 4}),
             "0 | not support nchwxx filter dim = 7"},
            {"nchw44 channel-wise block", nchw44_g, L({1, 2, 5, 5, 4}), L({2, 1, 1, 3, 3, 8}),
             "filter[filter.ndim - 1] == pack_size | last dim of filter must be 4, but 8"},
            {"nchw44 group axis count", nchw44_g, L({1, 2, 5, 5, 4}), L({2, 2, 1, 3, 3, 4}),
             "filter.ndim == img_ndim + 5 | bad filter ndim for group convolution: "
             "spatial_ndim=2 filter_ndim=6"},
            {"nchw44 group 7-axis block", nchw44_g, L({1, 2, 5, 5, 4}), L({2, 1, 1, 3, 3, 4, 8}),
             "(filter[filter.ndim - 1] == pack_size && filter[filter.ndim - 2] == pack_size) || "
             "(filter[filter.ndim - 1] == 2 * pack_size && filter[filter.ndim - 2] == 2 * "
             "pack_size) | last 2 dim of filter must be 4, but got 4, 8"},
            {"nchwxx dilation", dilated_h(nchw44, 2), L({1, 1, 9, 9, 4}), L({1, 1, 3, 3, 4, 4}),
             "dilation[i] == 1 | NCHWXX has invalid dilation on spatial dim 0: 2, require to "
             "be 1"},
            {"nchw4 dilation", dilated_h(nchw4, 2), L({1, 1, 9, 9, 4}), L({4, 1, 3, 3, 4}),
             "dilation[i] == 1 | NCHW4 has invalid dilation on spatial dim 0: 2, require to be 1"},
            {"chwn4 dilation", dilated_h(conv_param(Format::CHWN4), 2), L({1, 9, 9, 1, 4}),
             L({1, 3, 3, 4, 4}),
             "dilation[i] == 1 | CHWNx has invalid dilation on spatial dim 0: 2, require to be 1"},
            {"nchw4 dense axes", nchw4, L({1, 1, 5, 5, 4}), L({4, 1, 1, 3, 3, 4}),
             "filter.ndim == img_ndim + 3 | bad filter ndim for dense convolution: "
             "spatial_ndim=2 filter_ndim=6"},
            {"nchw4 group axes", nchw4_g, L({1, 1, 5, 5, 4}), L({4, 1, 3, 3, 4}),
             "filter.ndim == img_ndim + 4 | bad filter ndim for group convolution: "
             "spatial_ndim=2 filter_ndim=5"},
            {"nhwcd4 quantized dense axes", nhwcd4, L({1, 5, 1, 5, 4}, q8),
             L({1, 3, 3, 1, 4}, q8),
             "filter.ndim == img_ndim + 4 | bad filter ndim for dense convolution: "
             "spatial_ndim=2 filter_ndim=5"},
            {"nhwcd4 quantized channel-wise", nhwcd4_g, L({1, 5, 1, 5, 4}, q8),
             L({1, 2, 3, 3, 4}, q8), "filter[1] == 1"},
            {"nhwcd4 quantized group axes", nhwcd4_g, L({1, 5, 1, 5, 4}, q8),
             L({1, 1, 3, 3, 1, 4}, q8),
             "filter.ndim == img_ndim + 3 || filter.ndim == img_ndim + 5 | bad filter ndim for "
             "group convolution: spatial_ndim=2 filter_ndim=6"},
            {"nhwcd4 dense axes", nhwcd4, L({1, 5, 1, 5, 4}), L({1, 3, 3, 4, 1, 1}),
             "filter.ndim == img_ndim + 3 | bad filter ndim for dense convolution: "
             "spatial_ndim=2 filter_ndim=6"},
            {"nhwcd4 group axes", nhwcd4_g, L({1, 5, 1, 5, 4}), L({1, 1, 3, 3, 4, 1, 1}),
             "filter.ndim == img_ndim + 3 || filter.ndim == img_ndim + 4 | bad filter ndim for "
             "group convolution: spatial_ndim=2 filter_ndim=7"},
            {"nhwcd4 channels", nhwcd4, L({1, 5, 2, 5, 4}), L({1, 3, 3, 4, 4}),
             "cflt.icpg * cflt.group == src[2] * 4 | %P icpg=4 group=1"},
            {"nhwcd4 block extent", nhwcd4, L({1, 5, 1, 5, 8}), L({1, 3, 3, 4, 4}),
             "src[4] == 4"},
            {"nchw4 channels", nchw4, L({1, 2, 5, 5, 4}), L({4, 1, 3, 3, 4}),
             "cflt.icpg * cflt.group == src[1] * 4 | %P icpg=4 group=1"},
            {"nchw8 channels", conv_param(Format::NCHW8), L({1, 2, 5, 5, 8}), L({8, 1, 3, 3, 8}),
             "cflt.icpg * cflt.group == src[1] * 8 | %P icpg=8 group=1"},
            {"nchw32 channels", conv_param(Format::NCHW32), L({1, 2, 5, 5, 32}),
             L({32, 1, 3, 3, 32}), "cflt.icpg * cflt.group == src[1] * 32 | %P icpg=32 group=1"},
            {"chwn4 channels", conv_param(Format::CHWN4), L({2, 5, 5, 1, 4}), L({1, 3, 3, 4, 4}),
             "cflt.icpg * cflt.group == src[0] * 4 | %P icpg=4 group=1"},
            {"nchw88 channels", conv_param(Format::NCHW88), L({1, 2, 8, 8, 8}),
             L({1, 1, 3, 3, 8, 8}),
             "cflt.icpg * cflt.group == src[1] * 8 || (cflt.icpg * cflt.group == src[1]) | %P "
             "icpg=8 group=1"},
            {"nchw44 channels", nchw44, L({1, 2, 8, 8, 4}), L({1, 1, 3, 3, 4, 4}),
             "cflt.icpg * cflt.group == src[1] * 4 || (cflt.icpg * cflt.group == src[1]) | %P "
             "icpg=4 group=1"},
            {"oc block of 4", nchw4, L({1, 1, 5, 5, 4}), L({3, 1, 3, 3, 4}), "oc % 4 == 0"},
            {"oc block of 8", conv_param(Format::NCHW8), L({1, 1, 5, 5, 8}), L({3, 1, 3, 3, 8}),
             "oc % 8 == 0"},
            {"oc block of 32", conv_param(Format::NCHW4_NCHW32), L({1, 1, 5, 5, 4}),
             L({4, 1, 3, 3, 4}), "oc % 32 == 0"},
    };
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConvolutionBase<param::Convolution> rules(c.param);
        // A new layout per row keeps the dtype unset at the start of the call; %U depends on that,
        // and a value left by an earlier row would act as a preset.
        TensorLayout dst;
        // Compares the whole text, so a change to a condition, a message or the printing of a
        // layout needs the matching change in the table.
        EXPECT_EQ(check_error([&] { rules.deduce_forward_layout(c.src, c.filter, dst); }),
                  expand(c.expected, c.src, c.filter, c.param));
    }
}

// Calls the filter rule directly, because deduce_forward_layout refuses a source with three
// spatial axes earlier and with another text. The first argument is the source's total axis count,
// not its spatial one.
TEST(ConvCanonizeFilter, SpatialAxisCountAndUnknownFormat) {
    ConvolutionBase<param::Convolution> rules(conv_param(Format::NCHW));
    EXPECT_EQ(check_error([&] { rules.canonize_filter(5, L({2, 3, 3, 3, 3})); }),
              "ret.spatial_ndim == 2 | only 2D convolution is supported, and input should be "
              "4-dim; got input dim = 5");
    // The blocked format spends one more axis on the block, so 6 source axes leave 3 spatial ones
    // here, just as 5 do for plain NCHW.
    rules.param().format = Format::NCHW4;
    EXPECT_EQ(check_error([&] { rules.canonize_filter(6, L({2, 3, 3, 3, 3, 4})); }),
              "ret.spatial_ndim == 2 | only 2D convolution is supported, and input should be "
              "5-dim for nchw4; got input dim = 6");
    // A format that the blocked branches do not take ends at the plain-format condition, which
    // accepts NHWC and NCHW. The axis count is a valid 4, so the format alone causes the failure.
    rules.param().format = Format::NCHW_NCHW4_IC_SMALL;
    EXPECT_EQ(check_error([&] { rules.canonize_filter(4, L({2, 3, 3, 3})); }),
              "param().format == Param::Format::NHWC || param().format == Param::Format::NCHW");
    // The cast stores a raw number in the format field, and it must be refused by the same
    // condition instead of being treated as plain NCHW.
    rules.param().format = static_cast<Format>(16);
    EXPECT_EQ(check_error([&] { rules.canonize_filter(4, L({2, 3, 3, 3})); }),
              "param().format == Param::Format::NHWC || param().format == Param::Format::NCHW");
}

TEST(ConvCheckForwardLayouts, ComparesStridesToo) {
    ConvolutionBase<param::Convolution> rules(conv_param(Format::NCHW));
    TensorLayout src = L({1, 3, 5, 5}), flt = L({2, 3, 3, 3});
    // A matching dst passes, and the filter description is returned just as it is by the
    // deduction.
    EXPECT_EQ(rules.check_forward_layouts(src, flt, L({1, 2, 3, 3})).ocpg, 2u);
    // Has the expected shape {1, 2, 3, 3} but rows 6 elements apart instead of 3. A comparison by
    // shape would accept it, so the failure shows that strides count too.
    TensorLayout wide({1, 2, 3, 3}, {36, 18, 6, 1}, dtype::Float32());
    EXPECT_EQ(check_error([&] { rules.check_forward_layouts(src, flt, wide); }),
              "dst_expected.eq_layout(dst) | dst_expected is {1(18),2(9),3(3),3(1) Float32}, dst "
              "is {1(36),2(18),3(6),3(1) Float32}.");
}

// One request for an output dtype. Holding the compute mode as a number lets the table contain a
// value like 2 that is cast into the enum field.
struct DTypeCase {
    const char* name;
    DType src, filter, dst;  // dst invalid: to be chosen
    uint32_t compute_mode;
    DType expected;          // invalid: expected_error applies
    std::string expected_error;
};

// The output dtype is both input and result: an unset one is replaced by the first candidate,
// while a preset one is kept if it is among the candidates and refused otherwise. Int8 inputs thus
// give Int32 by default but also accept Int16.
TEST(ConvDeduceDType, CandidatesByDataType) {
    using namespace dtype;
    // An unset dtype has three roles in the table: a missing source or filter dtype, an output
    // still to be chosen, and, in the expected column, a row that must fail.
    const DType none;
    // Quantized sources multiply scales, so 0.5 and 0.25 give a QuantizedS32 of 0.125. A preset
    // QuantizedS32 of 0.2 is refused, while a preset QuantizedS8 may have another scale, such as
    // 3. The QuantizedS32 source goes the other way and divides: 1 / 0.5 = 2.
    const DTypeCase cases[] = {
            {"float32", Float32(), Float32(), none, 0, Float32(), ""},
            {"float16", Float16(), Float16(), none, 0, Float16(), ""},
            {"bfloat16 preset", BFloat16(), BFloat16(), BFloat16(), 0, BFloat16(), ""},
            {"int8 first candidate", Int8(), Int8(), none, 0, Int32(), ""},
            {"int8 preset int16", Int8(), Int8(), Int16(), 0, Int16(), ""},
            {"int8 preset float32", Int8(), Int8(), Float32(), 0, none,
             "dst_supported | unsupported Conv(Int8, Int8) -> Float32"},
            {"qint8 scale product", QuantizedS8(0.5f), QuantizedS8(0.25f), none, 0,
             QuantizedS32(0.125f), ""},
            {"qint8 preset qint8 of any scale", QuantizedS8(0.5f), QuantizedS8(0.25f),
             QuantizedS8(3.f), 0, QuantizedS8(3.f), ""},
            {"qint8 preset float32", QuantizedS8(0.5f), QuantizedS8(0.25f), Float32(), 0,
             Float32(), ""},
            {"qint8 preset qint32 of another scale", QuantizedS8(0.5f), QuantizedS8(0.25f),
             QuantizedS32(0.2f), 0, none,
             "dst_supported | unsupported Conv(QuantizedS8, QuantizedS8) -> QuantizedS32"},
            {"quint8", Quantized8Asymm(0.5f, 3), Quantized8Asymm(0.25f, 4), none, 0,
             QuantizedS32(0.125f), ""},
            {"quint8 preset", Quantized8Asymm(0.5f, 3), Quantized8Asymm(0.25f, 4),
             Quantized8Asymm(1.f, 7), 0, Quantized8Asymm(1.f, 7), ""},
            {"quint4", Quantized4Asymm(2.f, 1), Quantized4Asymm(0.5f, 1), none, 0,
             QuantizedS32(1.f), ""},
            {"qint32 to qint8", QuantizedS32(1.f), QuantizedS8(0.5f), none, 0,
             QuantizedS8(2.f), ""},
            {"qint32 needs a qint8 filter", QuantizedS32(1.f), Int8(), none, 0, none,
             "filter.enumv() == DTypeEnum::QuantizedS8"},
            {"unsupported source", Uint8(), Uint8(), none, 0, none,
             "unsupported input / filter DType: Uint8 x Uint8"},
            {"no source dtype", none, Float32(), none, 0, none,
             "unsupported input / filter DType: invalid x Float32"},
            {"no filter dtype for the scale product", QuantizedS8(0.5f), none, none, 0, none,
             "lhs.valid() && rhs.valid()"},
            {"compute mode float32 on float32", Float32(), Float32(), none, 1, Float32(), ""},
            {"compute mode 2 on float32", Float32(), Float32(), none, 2, none,
             "(param().compute_mode == Param::ComputeMode::FLOAT32 || param().compute_mode == "
             "Param::ComputeMode::DEFAULT) || src.enumv() == DTypeEnum::Float16 || src.enumv() "
             "== DTypeEnum::BFloat16 | ComputeMode::FLOAT32 is only available for "
             "Float16/BFloat16 input / output."},
            {"compute mode 2 on float16", Float16(), Float16(), none, 2, Float16(), ""},
    };
    for (const DTypeCase& c : cases) {
        SCOPED_TRACE(c.name);
        param::ConvBias p;
        p.compute_mode = static_cast<param::ConvComputeMode>(c.compute_mode);
        ConvolutionBase<param::ConvBias> rules(p);
        // Copied because the table is const and the deduction writes its choice into the variable.
        DType dst = c.dst;
        std::string err = check_error([&] { rules.deduce_dtype(c.src, c.filter, dst); });
        // Rows that must fail compare the text and stop here, since dst then holds no result worth
        // checking.
        if (!c.expected.valid()) {
            EXPECT_EQ(err, c.expected_error);
            continue;
        }
        ASSERT_EQ(err, dnn_test::kNoError);
        EXPECT_TRUE(dst == c.expected) << dst.name();
    }
}

// ---- conv-bias run-time check ----

class TestConvBias final : public ConvBiasBase {
public:
    // The number of bytes that check_exec will be told the operator needs. At 0 the calls that
    // pass a workspace of 0 meet the requirement.
    size_t workspace = 0;
    // Ignores the layouts and reports the stored number, so a test can put the workspace check at
    // its limit without a real kernel.
    size_t get_workspace_in_bytes(const TensorLayout&, const TensorLayout&, const TensorLayout&,
                                  const TensorLayout&, const TensorLayout&,
                                  const PreprocessedFilter*) override {
        return workspace;
    }
};

// The output shape is not part of the row, because the test deduces it from the source and filter.
// In the expected text %B stands for the bias layout and %D for that deduced output.
struct BiasCase {
    const char* name;
    Format format;
    TensorShape src, filter, bias;
    std::string expected;  // empty: passes
};

// A bias must have either the output's full shape or extent 1 everywhere except the channel axis
// and, in blocked formats, the block axis. The position of the channel axis depends on the format,
// and the block size follows the output's side of the format.
TEST(ConvBiasCheckExec, BiasPerFormat) {
    // In the passing NHWCD4 row the filter gives 2 * 4 = 8 output channels, so the bias needs 2
    // blocks in axis 2. NCHW4_NCHW32 wants a bias block of 32 because its output is in blocks of
    // 32, and NCHW4_NCHW takes a plain four-axis bias. For CHWN4 the channel blocks are in axis 0:
    // 8 output channels need 2 blocks there, so a bias with 1 is refused, while the batch axis 3
    // must be 1 even for a batch of 2.
    const BiasCase cases[] = {
            {"nchw channel vector", Format::NCHW, {1, 3, 5, 5}, {4, 3, 3, 3}, {1, 4, 1, 1}, ""},
            {"nchw full shape", Format::NCHW, {1, 3, 5, 5}, {4, 3, 3, 3}, {1, 4, 3, 3}, ""},
            {"nchw extent 0", Format::NCHW, {1, 3, 5, 5}, {4, 3, 3, 3}, {2, 4, 1, 1},
             "bias.shape[0] == 1"},
            {"nchw channels", Format::NCHW, {1, 3, 5, 5}, {4, 3, 3, 3}, {1, 3, 1, 1},
             "bias.shape[1] == dst.shape[1] | bias:%B, dst:%D"},
            {"nchw extent 3", Format::NCHW, {1, 3, 5, 5}, {4, 3, 3, 3}, {1, 4, 1, 2},
             "bias.shape[3] == 1"},
            {"fewer bias axes", Format::NCHW, {1, 3, 5, 5}, {4, 3, 3, 3}, {1, 4},
             "bias.shape[2] == 1"},
            {"axes after the format's are not examined", Format::NCHW, {1, 3, 5, 5},
             {4, 3, 3, 3}, {1, 4, 1, 1, 1}, ""},
            {"nhwc", Format::NHWC, {1, 5, 5, 3}, {4, 3, 3, 3}, {1, 1, 1, 4}, ""},
            {"nhwc channels last", Format::NHWC, {1, 5, 5, 3}, {4, 3, 3, 3}, {1, 4, 1, 1},
             "bias.shape[1] == 1"},
            {"nhwc channel count", Format::NHWC, {1, 5, 5, 3}, {4, 3, 3, 3}, {1, 1, 1, 3},
             "bias.shape[3] == dst.shape[3] | bias:%B, dst:%D"},
            {"nhwcd4", Format::NHWCD4, {1, 5, 1, 5, 4}, {2, 3, 3, 4, 4}, {1, 1, 2, 1, 4}, ""},
            {"nhwcd4 channel blocks", Format::NHWCD4, {1, 5, 1, 5, 4}, {2, 3, 3, 4, 4},
             {1, 1, 1, 1, 4}, "bias.shape[2] == dst.shape[2] | bias:%B, dst:%D"},
            {"nhwcd4 block", Format::NHWCD4, {1, 5, 1, 5, 4}, {2, 3, 3, 4, 4}, {1, 1, 2, 1, 8},
             "bias.shape[4] == 4"},
            {"nchw4", Format::NCHW4, {1, 1, 5, 5, 4}, {8, 1, 3, 3, 4}, {1, 2, 1, 1, 4}, ""},
            {"nchw44", Format::NCHW44, {1, 1, 5, 5, 4}, {2, 1, 3, 3, 4, 4}, {1, 2, 1, 1, 4}, ""},
            {"nchw44 block", Format::NCHW44, {1, 1, 5, 5, 4}, {2, 1, 3, 3, 4, 4},
             {1, 2, 1, 1, 8}, "bias.shape[4] == 4"},
            {"nchw88", Format::NCHW88, {1, 1, 5, 5, 8}, {1, 1, 3, 3, 8, 8}, {1, 1, 1, 1, 8}, ""},
            {"nchw88 block", Format::NCHW88, {1, 1, 5, 5, 8}, {1, 1, 3, 3, 8, 8},
             {1, 1, 1, 1, 4}, "bias.shape[4] == 8"},
            {"nchw32", Format::NCHW32, {1, 1, 5, 5, 32}, {32, 1, 3, 3, 32}, {1, 1, 1, 1, 32},
             ""},
            {"nchw32 block", Format::NCHW4_NCHW32, {1, 1, 5, 5, 4}, {32, 1, 3, 3, 4},
             {1, 1, 1, 1, 4}, "bias.shape[4] == 32"},
            {"nchw4_nchw plain", Format::NCHW4_NCHW, {1, 1, 5, 5, 4}, {6, 1, 3, 3, 4},
             {1, 6, 1, 1}, ""},
            {"chwn4 batch axis", Format::CHWN4, {1, 5, 5, 2, 4}, {1, 3, 3, 4, 4},
             {1, 1, 1, 1, 4}, ""},
            {"chwn4 channels", Format::CHWN4, {1, 5, 5, 2, 4}, {1, 3, 3, 8, 4}, {1, 1, 1, 1, 4},
             "bias.shape[0] == dst.shape[0] | bias:%B, dst:%D"},
    };
    for (const BiasCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestConvBias opr;
        opr.param().format = c.format;
        TensorLayout dst;
        // Runs outside check_error because a row's source and filter must be valid to begin with;
        // the compared text comes from check_exec alone.
        opr.deduce_forward_layout(L(c.src), L(c.filter), dst);
        std::string err = check_error([&] {
            // After the bias come the residual input, the output, the workspace size in bytes and
            // the preprocessed filter. An empty layout means that there is no residual input.
            opr.check_exec(L(c.src), L(c.filter), L(c.bias), TensorLayout(), dst, 0, nullptr);
        });
        // Works on a copy, since the table row is const and the placeholders are replaced in
        // place.
        std::string expected = c.expected;
        replace_all(expected, "%B", L(c.bias).to_string());
        replace_all(expected, "%D", dst.to_string());
        EXPECT_EQ(err, expected.empty() ? dnn_test::kNoError : expected);
    }

    // what a layout holds beyond its ndim is not an extent
    TestConvBias opr;
    TensorLayout dst;
    opr.deduce_forward_layout(L({1, 3, 5, 5}), L({4, 3, 3, 3}), dst);
    // Cutting ndim to 2 leaves the 1s of the former axes 2 and 3 in the shape array. A check that
    // reads the array without looking at ndim would accept this bias, so the expected failure
    // proves that missing axes are not taken as extent 1.
    TensorLayout stale = L({1, 4, 1, 1});
    stale.ndim = 2;
    EXPECT_EQ(check_error([&] {
                  opr.check_exec(L({1, 3, 5, 5}), L({4, 3, 3, 3}), stale, TensorLayout(), dst, 0,
                                 nullptr);
              }),
              "bias.shape[2] == 1");
}

TEST(ConvBiasCheckExec, DTypesScalesAndWorkspace) {
    using namespace dtype;
    // Shared by the whole test, including its workspace number. That number is raised for the two
    // workspace calls and must be back at 0 before the later ones.
    TestConvBias opr;
    const TensorShape src{1, 3, 5, 5}, flt{4, 3, 3, 3}, vec{1, 4, 1, 1};
    // Deduces the output and then checks it with a bias of the given dtype and shape. The two
    // defaults, no workspace and a bias of one value per channel, suit the four output channels of
    // flt.
    auto run = [&](DType s, DType f, DType b, DType d, size_t ws = 0,
                   TensorShape bias_shape = {1, 4, 1, 1}) {
        return check_error([&] {
            // Carries the wanted output dtype into the deduction: a valid one is kept if allowed,
            // and an unset one is filled in from the source and filter.
            TensorLayout dst(d);
            opr.deduce_forward_layout(L(src, s), L(flt, f), dst);
            ConvFilterMeta fm =
                    opr.check_exec(L(src, s), L(flt, f), L(bias_shape, b), TensorLayout(), dst, ws,
                                   nullptr);
            // Reached after a successful check_exec, so passing calls also prove that the returned
            // description matches the filter's 4 output channels.
            EXPECT_EQ(fm.ocpg, 4u);
        });
    };
    // Must be preset, because an unset output would be deduced as QuantizedS32 for these inputs
    // and not as QuantizedS8.
    const DType qs8_dst = QuantizedS8(1.f);
    // The scale product is 0.5 * 0.25 = 0.125, so this bias is off by about 5e-7 and within the
    // bound of 1e-6. The next call is off by 0.001 and is refused with the three scales printed.
    EXPECT_EQ(run(QuantizedS8(0.5f), QuantizedS8(0.25f), QuantizedS32(0.1250005f), qs8_dst),
              dnn_test::kNoError);
    EXPECT_EQ(run(QuantizedS8(0.5f), QuantizedS8(0.25f), QuantizedS32(0.126f), qs8_dst),
              "std::abs(scale_src * scale_filter - scale_bias) < 1e-6 | scale_src: 0.500000 "
              "scale_filter: 0.250000 scale_bias: 0.126000");
    // the bound is 1e-6 itself: a difference of exactly 1e-6f (just below it) passes
    const float base = 1.f / (1 << 21);  // base + 1e-6f is exact
    // The source scale of 1 makes the product equal to the filter scale, so the difference from
    // the bias scale is 1e-6f without rounding in between.
    EXPECT_EQ(run(QuantizedS8(1.f), QuantizedS8(base + 1e-6f), QuantizedS32(base), qs8_dst),
              dnn_test::kNoError);
    // A Float32 bias is accepted with quantized inputs and has no scale to compare.
    EXPECT_EQ(run(QuantizedS8(0.5f), QuantizedS8(0.25f), Float32(), qs8_dst), dnn_test::kNoError);
    // Int32 is not the quantized bias dtype that goes with these inputs, and it is not Float32
    // either, so the text of the Float32 alternative is reported.
    EXPECT_EQ(run(Quantized8Asymm(0.5f, 1), Quantized8Asymm(0.25f, 2), Int32(),
                  Quantized8Asymm(1.f, 3)),
              "bias.dtype.enumv() == DTypeEnum::Float32");
    // Calls check_exec on a hand-written output, because the deduction inside run would already
    // refuse the mixed dtypes with its own, longer text.
    EXPECT_EQ(check_error([&] {
                  opr.check_exec(L(src), L(flt, Float16()), L(vec), TensorLayout(),
                                 L({1, 4, 3, 3}), 0, nullptr);
              }),
              "src.dtype.enumv() == filter.dtype.enumv()");
    // a float16 dst compares a float32 bias as a layout, which needs equal dtypes
    EXPECT_EQ(run(Float16(), Float16(), Float32(), DType(), 0, {1, 4, 3, 3}),
              "dtype == rhs.dtype | could not compare layout on different dtypes: Float32 vs "
              "Float16");
    EXPECT_EQ(run(Float16(), Float16(), Float32(), DType(), 0, {1, 4, 1, 1}),
              "dtype == rhs.dtype | could not compare layout on different dtypes: Float32 vs "
              "Float16");
    // a quantized dst compares a full-shape bias by shape alone
    EXPECT_EQ(run(QuantizedS8(0.5f), QuantizedS8(0.25f), QuantizedS32(0.125f), qs8_dst, 0,
                  {1, 4, 3, 3}),
              dnn_test::kNoError);
    // This shape differs from the output's {1, 4, 3, 3} in the last axis, so it counts as a
    // per-channel bias, and its extent of 3 in axis 2 is the first to break that rule.
    EXPECT_EQ(run(QuantizedS8(0.5f), QuantizedS8(0.25f), QuantizedS32(0.125f), qs8_dst, 0,
                  {1, 4, 3, 2}),
              "bias.shape[2] == 1");

    // The limit is inclusive: 100 bytes satisfy a need of 100, and 99 do not.
    opr.workspace = 100;
    EXPECT_EQ(run(Float32(), Float32(), Float32(), DType(), 100), dnn_test::kNoError);
    EXPECT_EQ(run(Float32(), Float32(), Float32(), DType(), 99),
              "workspace_in_bytes >= required_workspace_in_bytes | worksapce have size of 99, but "
              "need 100");
    // Without this reset the following calls, which pass a workspace of 0, would have an unmet
    // need of 100 bytes.
    opr.workspace = 0;

    TensorLayout dst;
    opr.deduce_forward_layout(L(src), L(flt), dst);
    // Has the right shape for four channels but places them 2 elements apart, so contiguity is the
    // rule it breaks.
    TensorLayout gapped({1, 4, 1, 1}, {8, 2, 1, 1}, Float32());
    EXPECT_EQ(check_error([&] {
                  opr.check_exec(L(src), L(flt), gapped, TensorLayout(), dst, 0, nullptr);
              }),
              "(bias).is_contiguous() | bias is {1(8),4(2),1(1),1(1) Float32}.");
    // no bias: a quantized call still names the bias dtype, which carries the
    // accumulator's scale
    auto no_bias = [&](const TensorLayout& bias) {
        // Uses a fixed quantized source, filter and output, and varies the bias layout alone.
        // TensorLayout(dtype) has a dtype but no axes, which is how a call without bias still
        // passes on a scale.
        return check_error([&] {
            opr.check_exec(L(src, QuantizedS8(0.5f)), L(flt, QuantizedS8(0.25f)), bias,
                           TensorLayout(), L({1, 4, 3, 3}, qs8_dst), 0, nullptr);
        });
    };
    // A default layout has no dtype at all, so it fails, while the axis-free QuantizedS32 layout
    // with the scale product 0.125 passes. The scale test also applies without a bias: 0.5 is
    // refused.
    EXPECT_EQ(no_bias(TensorLayout()), "bias.dtype.enumv() == DTypeEnum::Float32");
    EXPECT_EQ(no_bias(TensorLayout(QuantizedS32(0.125f))), dnn_test::kNoError);
    EXPECT_EQ(no_bias(TensorLayout(QuantizedS32(0.5f))),
              "std::abs(scale_src * scale_filter - scale_bias) < 1e-6 | scale_src: 0.500000 "
              "scale_filter: 0.250000 scale_bias: 0.500000");
}

// z, the residual input, must agree with the output in dtype and shape when the bias has one value
// per channel or is absent. The two bias layouts, vec and full, lead to different paths through
// the check.
TEST(ConvBiasCheckExec, ResidualInput) {
    TestConvBias opr;
    const TensorLayout src = L({1, 3, 5, 5}), flt = L({4, 3, 3, 3});
    TensorLayout dst;
    opr.deduce_forward_layout(src, flt, dst);
    const TensorLayout vec = L({1, 4, 1, 1}), full = L({1, 4, 3, 3});
    // Keeps the source, filter and output fixed, so a change in the text comes from the bias or
    // from z.
    auto run = [&](const TensorLayout& bias, const TensorLayout& z) {
        return check_error([&] { opr.check_exec(src, flt, bias, z, dst, 0, nullptr); });
    };
    EXPECT_EQ(run(vec, L({1, 4, 3, 3})), dnn_test::kNoError);
    EXPECT_EQ(run(vec, L({1, 4, 3, 3}, dtype::Int32())), "z.dtype.enumv() == dst.dtype.enumv()");
    EXPECT_EQ(run(vec, L({1, 4, 3, 2})), "z.eq_shape(dst)");
    // a bias of dst's full shape ends the check before the residual test
    EXPECT_EQ(run(full, L({1, 4, 3, 2})), dnn_test::kNoError);
    EXPECT_EQ(run(full, L({1, 4, 3, 3}, dtype::Int32())), dnn_test::kNoError);
    // z is checked by shape and dtype only: no kernel reads it
    EXPECT_EQ(run(vec, TensorLayout({1, 4, 3, 3}, {0, 0, 0, 0}, dtype::Float32())),
              dnn_test::kNoError);
    // Without a bias, a z that matches the output is accepted as well.
    EXPECT_EQ(run(TensorLayout(), L({1, 4, 3, 3})), dnn_test::kNoError);

    // These formats have different block sizes for source and output, and they refuse a residual
    // input. The expected text is the plain format condition without a message.
    struct {
        Format format;
        TensorShape src, flt;
        const char* expected;
    } blocked[] = {
            {Format::NCHW4_NCHW32, {1, 1, 5, 5, 4}, {32, 1, 3, 3, 4},
             "param().format != param::ConvBias::Format::NCHW4_NCHW32"},
            {Format::NCHW32_NCHW4, {1, 1, 5, 5, 32}, {4, 1, 3, 3, 32},
             "param().format != param::ConvBias::Format::NCHW32_NCHW4"},
    };
    for (const auto& c : blocked) {
        TestConvBias b;
        b.param().format = c.format;
        TensorLayout d;
        b.deduce_forward_layout(L(c.src), L(c.flt), d);
        EXPECT_EQ(check_error([&] {
                      // The output layout is passed as z too, so dtype and shape agree by
                      // construction and the format is the one reason left to refuse it.
                      b.check_exec(L(c.src), L(c.flt), TensorLayout(), d, d, 0, nullptr);
                  }),
                  c.expected);
    }
}

// The filter has one extra leading axis, the batch. Without it, {2, 4, 3, 3, 3} is a plain {4, 3,
// 3, 3} filter with 4 output channels, and padding 1 keeps the extent at 5 + 2 - 3 + 1 = 5.
TEST(BatchConvBiasDeduceLayout, DropsTheFilterBatchAxis) {
    BatchConvBiasBase rules;
    rules.param().pad_h = rules.param().pad_w = 1;
    TensorLayout dst;
    rules.deduce_layout(L({2, 3, 5, 5}), L({2, 4, 3, 3, 3}), TensorLayout(), TensorLayout(), dst);
    EXPECT_TRUE(dst.eq_shape(TensorShape{2, 4, 5, 5})) << dst.to_string();
    // A filter with a dtype but no axes has nothing to drop, so the rule has to test the axis
    // count before it removes the first one.
    EXPECT_EQ(check_error([&] {
                  rules.deduce_layout(L({2, 3, 5, 5}), TensorLayout(dtype::Float32()),
                                      TensorLayout(), TensorLayout(), dst);
              }),
              "filter.ndim >= 1 | batch conv-bias filter { Float32} has no batch axis");
}

// ---- backward data ----

TEST(ConvBackwardData, BlockedFormatsAndDTypes) {
    // With stride 2, padding 1 and a window of 3, a diff extent of 3 gives (3 - 1) * 2 + 3 - 2 = 5
    // and one of 4 gives 7. The filter's 8 input channels become 2 blocks of 4 in axis 2.
    ConvolutionBackwardDataBase rules(conv_param(Format::NHWCD4, 1, 2));
    TensorLayout grad;
    // filter {OC/4, FH, FW, IC} = 2 x 3 x 3 x 8: ic 8, oc 8
    rules.deduce_layout(L({2, 3, 3, 8, 4}), L({1, 3, 2, 4, 4}), grad);
    EXPECT_TRUE(grad.eq_shape(TensorShape{1, 5, 2, 7, 4})) << grad.to_string();

    // Stride 1 and no padding give (4 - 1) + 3 = 6 per axis. grad still holds Float32 from the
    // first call, which now counts as a preset dtype and is allowed.
    rules.param() = conv_param(Format::NCHW4);
    rules.deduce_layout(L({8, 2, 3, 3, 4}), L({1, 2, 4, 4, 4}), grad);
    EXPECT_TRUE(grad.eq_shape(TensorShape{1, 2, 6, 6, 4})) << grad.to_string();

    rules.param() = conv_param(Format::NCHW);
    // A new layout is needed here, because grad already has a dtype that would be taken as the
    // request. The deduced scale is the product 0.5 * 0.25 = 0.125.
    TensorLayout q;
    rules.deduce_layout(L({4, 3, 3, 3}, dtype::QuantizedS8(0.5f)),
                        L({1, 4, 3, 3}, dtype::QuantizedS8(0.25f)), q);
    EXPECT_TRUE(q.dtype == dtype::QuantizedS32(0.125f));
    TensorLayout i8;
    rules.deduce_layout(L({4, 3, 3, 3}, dtype::Int8()), L({1, 4, 3, 3}, dtype::Int8()), i8);
    EXPECT_TRUE(i8.dtype == dtype::Int32());
}

TEST(ConvBackwardData, EachCheckFiresWithItsText) {
    using namespace dtype;
    // grad is the dtype preset in the output before the call; an unset one leaves the choice to
    // the rules.
    struct Case {
        const char* name;
        param::Convolution param;
        TensorLayout filter, diff;
        DType grad;
        std::string expected;  // placeholders as in expand()
    };
    // Asks for the FLOAT32 compute mode, which the backward rules refuse with the Float32 filter
    // of its row.
    param::Convolution fp32 = conv_param(Format::NCHW);
    fp32.compute_mode = param::ConvComputeMode::FLOAT32;
    // The order of checks matters as in the forward table. In "input extent" a diff extent of 1
    // with a window of 3 gives 3, not more than twice the padding of 2. In "nhwcd4 input channels"
    // the 6 channels do not divide into blocks of 4. The close-scale row shows that a preset
    // QuantizedS32 must match the product 0.125 without the tolerance the bias check has. A
    // four-axis NCHW4 diff leaves one spatial axis once batch, channel and block are counted,
    // hence spatial_ndim=1.
    const Case cases[] = {
            {"filter contiguous", conv_param(Format::NCHW), strided({4, 3, 3, 3}, {54, 9, 3, 1}),
             L({1, 4, 3, 3}), DType(),
             "(filter).is_contiguous() | filter is {4(54),3(9),3(3),3(1) Float32}."},
            {"diff contiguous", conv_param(Format::NCHW), L({4, 3, 3, 3}),
             strided({1, 4, 3, 3}, {72, 18, 6, 2}), DType(),
             "(diff).is_contiguous() | diff is {1(72),4(18),3(6),3(2) Float32}."},
            {"filter axes", conv_param(Format::NCHW), L({4, 3, 3}), L({1, 4, 3, 3}), DType(),
             "filter.ndim == 4_z || filter.ndim == 5_z | %U"},
            {"diff axes", conv_param(Format::NCHW), L({4, 3, 3, 3}), L({4, 3, 3}), DType(),
             "diff.ndim == 4_z || diff.ndim == 5_z | %U"},
            {"dtype pair", conv_param(Format::NCHW), L({4, 3, 3, 3}),
             L({1, 4, 3, 3}, Int8()), DType(), "unsupported input / diff DType: Float32 x Int8"},
            {"preset grad by identity", conv_param(Format::NCHW), L({4, 3, 3, 3}, Int8()),
             L({1, 4, 3, 3}, Int8()), Int16(),
             "vec_contains(supported_dst_dtype, grad) | unsupported ConvBwd(Int8, Int8) -> Int16"},
            {"preset quantized grad, close scale", conv_param(Format::NCHW),
             L({4, 3, 3, 3}, QuantizedS8(0.5f)), L({1, 4, 3, 3}, QuantizedS8(0.25f)),
             QuantizedS32(0.12500001f),
             "vec_contains(supported_dst_dtype, grad) | unsupported ConvBwd(QuantizedS8, "
             "QuantizedS8) -> QuantizedS32"},
            {"compute mode", fp32, L({4, 3, 3, 3}), L({1, 4, 3, 3}), DType(),
             "param().compute_mode != Param::ComputeMode::FLOAT32 || filter.enumv() == "
             "DTypeEnum::Float16 || filter.enumv() == DTypeEnum::BFloat16 | "
             "ComputeMode::FLOAT32 is only available for Float16/BFloat16 input / output."},
            {"channels", conv_param(Format::NCHW), L({4, 3, 3, 3}), L({1, 5, 3, 3}), DType(),
             "cflt.ocpg * cflt.group == diff[src_or_dst_c_pos] | %P"},
            {"input extent", conv_param(Format::NCHW, 2), L({4, 3, 3, 3}), L({1, 4, 1, 3}),
             DType(), "i > pad * 2 | %P"},
            // the filter rule sees a 4-axis diff first
            {"nhwcd4 diff axes", conv_param(Format::NHWCD4), L({2, 3, 3, 8}), L({1, 3, 2, 4}),
             DType(),
             "ret.spatial_ndim == 2 | only 2D convolution is supported, and input should be "
             "4-dim; got input dim = 4"},
            {"nhwcd4 channels", conv_param(Format::NHWCD4), L({2, 3, 3, 8, 4}),
             L({1, 3, 1, 4, 4}), DType(), "cflt.ocpg * cflt.group == diff[2] * 4 | %P"},
            {"nhwcd4 input channels", conv_param(Format::NHWCD4), L({2, 3, 3, 6, 4}),
             L({1, 3, 2, 4, 4}), DType(), "ic % 4 == 0"},
            {"nhwcd4 block", conv_param(Format::NHWCD4), L({2, 3, 3, 8, 4}), L({1, 3, 2, 4, 8}),
             DType(), "diff[4] == 4"},
            {"nchw4 diff axes", conv_param(Format::NCHW4), L({8, 2, 3, 3, 4}), L({1, 2, 4, 4}),
             DType(),
             "filter.ndim == img_ndim + 3 | bad filter ndim for dense convolution: "
             "spatial_ndim=1 filter_ndim=5"},
            // a group NCHW4 filter has six axes, more than the rule takes
            {"nchw4 group filter", conv_param(Format::NCHW4, 0, 1, 1, true),
             L({2, 4, 1, 3, 3, 4}), L({1, 2, 4, 4, 4}), DType(),
             "filter.ndim == 4_z || filter.ndim == 5_z | %U"},
            {"nchw4 channels", conv_param(Format::NCHW4), L({8, 2, 3, 3, 4}), L({1, 3, 4, 4, 4}),
             DType(), "cflt.ocpg * cflt.group == diff[1] * 4 | %P"},
            {"nchw4 diff block", conv_param(Format::NCHW4), L({8, 2, 3, 3, 4}),
             L({1, 2, 4, 4, 8}), DType(), "diff[4] == 4"},
            {"format", conv_param(Format::NCHW8), L({8, 1, 3, 3, 8}), L({1, 1, 4, 4, 8}), DType(),
             "param().format == Param::Format::NHWCD4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConvolutionBackwardDataBase rules(c.param);
        // Carries the row's preset dtype with no shape; the deduction judges that dtype and would
        // fill in the shape.
        TensorLayout grad(c.grad);
        // The filter goes first to match the argument order of deduce_layout, because the
        // parameter text lists the layouts in that order.
        std::string expected = expand(c.expected, c.filter, c.diff, c.param);
        EXPECT_EQ(check_error([&] { rules.deduce_layout(c.filter, c.diff, grad); }), expected);
    }
}

}  // namespace
