// Image graph operators: the output-shape rules from out_shape and their
// errors, the classes without a library operator failing at insertion, the
// DctChannelSelect mask checks, and values of compiled graphs against
// OpenCV (colour conversion, resize and the two warps of the ARM level).
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "opr/imgproc.h"
#include "opr/io.h"
#include "opr/registration.h"
#include "opr/tensor_manip.h"
#include "support/run_graph.h"

namespace engine {
namespace test {
namespace {

using namespace opr;
using WPParam = WarpPerspective::Param;
using WPFormat = WPParam::Format;

// Only the layout is set; interpolation, border and the other fields keep the defaults of Param.
// The warp comparisons with OpenCV below therefore rest on those defaults matching INTER_LINEAR,
// BORDER_REPLICATE and an inverse map.
WPParam wp_param(WPFormat f) {
    WPParam p;
    p.format = f;
    return p;
}

Resize::Param resize_param(Resize::Param::Format f) {
    Resize::Param p;
    p.format = f;
    return p;
}

WarpAffine::Param affine_param(WarpAffine::Param::Format f) {
    WarpAffine::Param p;
    p.format = f;
    return p;
}

// Fills the tensor with the low eight bits of successive mt19937 draws. The generator's sequence
// is fixed by the standard, so the same seed and shape give the same pixels on any platform and a
// failing index can be reproduced.
HostTensor host_u8(const TensorShape& shape, uint32_t seed) {
    HostTensor t(CompNode::default_cpu(), shape, dnn::dtype::Uint8());
    std::mt19937 rng(seed);
    for (size_t i = 0; i < shape.total_nr_elems(); ++i)
        t.ptr<uint8_t>()[i] = static_cast<uint8_t>(rng());
    return t;
}

// Fixture that builds graphs out of host tensors. Each call of input appends to hosts, so hosts[i]
// is the source of the i-th input made since the last clear, and the OpenCV comparisons read their
// reference pixels back from there. A test that starts a new graph in a loop and indexes hosts
// must clear the vector as well, or hosts[0] would still be the first pass's image.
class ImgprocTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_graph_operators();
        graph = ComputingGraph::make();
    }
    // The graph var reads from the tensor held in hosts, not from the argument, so callers may
    // pass a temporary. The order of calls decides the index under which a test finds the tensor
    // again.
    VarNode* input(const HostTensor& t) {
        hosts.push_back(std::make_shared<HostTensor>(t));
        return HostToDeviceCopy::make(*graph, hosts.back(), {}, on);
    }
    // Float input for cases where the shape matters and the values don't.
    VarNode* zeros(const TensorShape& shape) { return input(host_f32(shape, {})); }
    // A constant of the graph, so its value is known to shape inference without a run. That is
    // what lets an out_shape made here yield an output shape as soon as the operator is inserted.
    VarNode* ints(const std::vector<int32_t>& v) {
        return ImmutableTensor::make(*graph, host_i32(v), on);
    }
    // Asks static inference only; nothing is compiled or executed. It throws when a shape rule
    // refuses the inputs, which is why the error tests wrap it in error_of.
    std::string shape_of(VarNode* v) {
        return graph->static_infer_manager().infer_shape(v).to_string();
    }
    std::shared_ptr<ComputingGraph> graph;
    std::vector<std::shared_ptr<HostTensor>> hosts;
    // Read at the time input or ints is called, so changing it affects later inputs only. The
    // operators under test get no config of their own and follow their inputs.
    OprPlacementConfig on;  // of the inputs; the default CPU when unset
};

TEST_F(ImgprocTest, OutputShapesFromOutShape) {
    // The operators are built inside the lambdas, when the loop calls them, and not while the
    // table is filled. A throw then falls under the SCOPED_TRACE of its own case.
    struct Case {
        const char* what;
        std::function<VarNode*()> make;
        const char* want;
    };
    const std::vector<Case> cases = {
            {"warp NCHW",
             [&] {
                 // Batch and channels come from src and the two out_shape values replace height
                 // and width: {2,3,100,200} with {50,60} gives {2,3,50,60}.
                 return WarpPerspective::make(zeros({2, 3, 100, 200}), zeros({2, 3, 3}),
                                              ints({50, 60}), wp_param(WPFormat::NCHW));
             },
             "{2,3,50,60}"},
            {"warp NHWC with mat_idx: one image, four matrices",
             [&] {
                 // With mat_idx the output batch is the number of matrices, not of images: one
                 // image and four matrices give batch 4. mat_idx needs one entry per matrix, here
                 // four zeros that all name image 0.
                 return WarpPerspective::make(zeros({1, 100, 200, 3}), zeros({4, 3, 3}),
                                              ints({0, 0, 0, 0}), ints({32, 32}),
                                              wp_param(WPFormat::NHWC));
             },
             "{4,32,32,3}"},
            {"warp NHWCD4",
             [&] {
                 // In this layout the channel blocks sit between height and width, so the
                 // out_shape values land on axes 1 and 3, and axes 2 and 4 are kept.
                 return WarpPerspective::make(zeros({1, 100, 1, 200, 4}), zeros({1, 3, 3}),
                                              ints({10, 20}), wp_param(WPFormat::NHWCD4));
             },
             "{1,10,1,20,4}"},
            {"warp NCHW4",
             [&] {
                 // Height and width are axes 2 and 3; the two blocks of four channels pass through
                 // unchanged.
                 return WarpPerspective::make(zeros({1, 2, 100, 200, 4}), zeros({1, 3, 3}),
                                              ints({10, 20}), wp_param(WPFormat::NCHW4));
             },
             "{1,2,10,20,4}"},
            {"warp NHWC_NCHW",
             [&] {
                 // The output layout differs from the input's: src has its three channels last,
                 // the result has them on axis 1.
                 return WarpPerspective::make(zeros({1, 100, 200, 3}), zeros({1, 3, 3}),
                                              ints({10, 20}), wp_param(WPFormat::NHWC_NCHW));
             },
             "{1,3,10,20}"},
            {"warp NHWC_NCHW4_IC_SMALL",
             [&] {
                 // The three input channels go into a single block of four, hence the 1 on axis 1
                 // and the 4 at the end.
                 return WarpPerspective::make(zeros({1, 100, 200, 3}), zeros({1, 3, 3}),
                                              ints({10, 20}),
                                              wp_param(WPFormat::NHWC_NCHW4_IC_SMALL));
             },
             "{1,1,10,20,4}"},
            {"affine NCHW",
             [&] {
                 return WarpAffine::make(zeros({1, 3, 10, 10}), zeros({1, 2, 3}), ints({5, 6}),
                                         affine_param(WarpAffine::Param::Format::NCHW));
             },
             "{1,3,5,6}"},
            {"affine NHWC",
             [&] {
                 // No param is passed, and the expected shape shows that the default of WarpAffine
                 // is NHWC. The NCHW case above has to name its format.
                 return WarpAffine::make(zeros({1, 10, 10, 3}), zeros({1, 2, 3}), ints({5, 6}));
             },
             "{1,5,6,3}"},
            {"affine NHWCD4",
             [&] {
                 return WarpAffine::make(zeros({1, 10, 1, 10, 4}), zeros({1, 2, 3}), ints({5, 6}),
                                         affine_param(WarpAffine::Param::Format::NHWCD4));
             },
             "{1,5,1,6,4}"},
            {"resize NCHW",
             [&] {
                 return Resize::make(zeros({1, 3, 10, 10}), ints({5, 6}),
                                     resize_param(Resize::Param::Format::NCHW));
             },
             "{1,3,5,6}"},
            {"resize NHWC",
             [&] {
                 return Resize::make(zeros({2, 10, 10, 3}), ints({5, 6}),
                                     resize_param(Resize::Param::Format::NHWC));
             },
             "{2,5,6,3}"},
            {"resize NCHW4",
             [&] {
                 return Resize::make(zeros({1, 2, 10, 10, 4}), ints({5, 6}),
                                     resize_param(Resize::Param::Format::NCHW4));
             },
             "{1,2,5,6,4}"},
            {"rotate swaps height and width",
             [&] { return Rotate::make(zeros({1, 480, 640, 3})); }, "{1,640,480,3}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VarNode* y = c.make();
        EXPECT_EQ(c.want, shape_of(y));
        // the workspace is asked from the library operator
        EXPECT_EQ("<no error>", error_of([&] { shape_of(y->owner_opr()->output().back()); }));
    }
}

TEST_F(ImgprocTest, ShapeRuleErrors) {
    // expr is the text of the condition that failed and extra is the message formatted with the
    // actual shapes. Both are compared, so rewording a check in the operator means changing this
    // table too.
    struct Case {
        const char* what;
        std::function<VarNode*()> make;
        const char* expr;
        const char* extra;
    };
    const std::vector<Case> cases = {
            {"three inputs, batches differ",
             [&] {
                 // Without mat_idx, image i is paired with matrix i, so the batches must agree.
                 // One image with four matrices is refused here, while the same pair is accepted
                 // in the shape test above, where mat_idx is given.
                 return WarpPerspective::make(zeros({1, 100, 200, 3}), zeros({4, 3, 3}),
                                              ints({32, 32}), wp_param(WPFormat::NHWC));
             },
             "imgshp[0] == matshp[0]", "batchsize mismatch: img=1 mat=4"},
            {"2x3 matrix for the perspective warp",
             [&] {
                 // The ranks are right and only matshp.shape[1] == 3 fails, since an affine 2x3
                 // matrix has 2 there. The rule is one combined condition, so its whole text is
                 // expected whichever part fails.
                 return WarpPerspective::make(zeros({1, 3, 10, 10}), zeros({1, 2, 3}),
                                              ints({5, 6}));
             },
             "(imgshp.ndim == 4 || imgshp.ndim == 5) && matshp.ndim == 3 && oshp2d.ndim == 2 && "
             "matshp.shape[1] == 3 && matshp.shape[2] == 3",
             "shape mismatch for WarpPerspectiveForward: img={1,3,10,10} mat={1,2,3} "
             "out2d={5,6}"},
            {"out_shape of three values",
             [&] {
                 // The number of values in out_shape becomes the rank of the requested size: three
                 // values give oshp2d.ndim 3 and break the ndim == 2 part.
                 return WarpPerspective::make(zeros({1, 3, 10, 10}), zeros({1, 3, 3}),
                                              ints({5, 6, 7}));
             },
             "(imgshp.ndim == 4 || imgshp.ndim == 5) && matshp.ndim == 3 && oshp2d.ndim == 2 && "
             "matshp.shape[1] == 3 && matshp.shape[2] == 3",
             "shape mismatch for WarpPerspectiveForward: img={1,3,10,10} mat={1,3,3} "
             "out2d={5,6,7}"},
            {"mat_idx of another length",
             [&] {
                 // Four matrices need four indices; two are given. The check compares lengths
                 // only, and the values in mat_idx are looked at when the operator runs.
                 return WarpPerspective::make(zeros({1, 10, 10, 3}), zeros({4, 3, 3}),
                                              ints({0, 0}), ints({5, 6}), wp_param(WPFormat::NHWC));
             },
             "mat_idx_shp[0] == matshp[0] && mat_idx_shp.ndim == 1",
             "invalid mat_idx shape: mat=4 mat_idx={2}"},
            {"affine batch mismatch",
             [&] {
                 // WarpAffine has no mat_idx form here, and its batch check is part of the
                 // combined condition instead of a separate one as in the perspective warp.
                 return WarpAffine::make(zeros({1, 3, 10, 10}), zeros({2, 2, 3}), ints({5, 6}),
                                         affine_param(WarpAffine::Param::Format::NCHW));
             },
             "(imgshp.ndim == 4 || imgshp.ndim == 5) && matshp.ndim == 3 && oshp2d.ndim == 2 && "
             "matshp.shape[0] == imgshp.shape[0] && matshp.shape[1] == 2 && matshp.shape[2] == 3",
             "shape mismatch for WarpAffineForward: img={1,3,10,10} mat={2,2,3} out2d={5,6}"},
            {"resize of a 3-dim image",
             [&] { return Resize::make(zeros({3, 10, 10}), ints({5, 6})); },
             "(imgshp.ndim == 4 || imgshp.ndim == 5) && oshp2d.ndim == 2",
             "shape mismatch for ResizeForward: img={3,10,10} out2d={5,6}"},
            {"resize to one value",
             [&] { return Resize::make(zeros({1, 3, 10, 10}), ints({5})); },
             "(imgshp.ndim == 4 || imgshp.ndim == 5) && oshp2d.ndim == 2",
             "shape mismatch for ResizeForward: img={1,3,10,10} out2d={5}"},
            {"out_shape of eight values",
             [&] { return Resize::make(zeros({1, 3, 10, 10}), ints({1, 2, 3, 4, 5, 6, 7, 8})); },
             "dest.ndim <= TensorShape::MAX_NDIM", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // insertion may already infer the shape
        std::string msg = error_of([&] { shape_of(c.make()); });
        EXPECT_TRUE(is_assertion(msg, c.expr, c.extra)) << msg;
    }
    // a two-dimensional out_shape value is refused by the shape reader
    HostTensor two(CompNode::default_cpu(), TensorShape{1, 2}, dnn::dtype::Int32());
    // 5 and 6 would be a valid size, so the only thing wrong with this tensor is its {1,2} shape.
    two.ptr<int32_t>()[0] = 5;
    two.ptr<int32_t>()[1] = 6;
    VarNode* two_var = ImmutableTensor::make(*graph, two);
    std::string msg = error_of([&] { shape_of(Resize::make(zeros({1, 3, 10, 10}), two_var)); });
    EXPECT_NE(std::string::npos, msg.find("shape tensor must be 1-dim")) << msg;
    // the library rules of Rotate (NHWC with 1 or 3 channels) and of
    // CvtColor (channels per mode, known modes)
    struct LibraryCase {
        const char* what;
        std::function<VarNode*()> make;
        const char* text;
    };
    // The pixels are never read, because the failure comes from building the operator or inferring
    // its shape. The fixed seed is arbitrary.
    auto cvt = [&](uint32_t mode, const TensorShape& shape) {
        dnn::param::CvtColor p;
        p.mode = mode;
        return CvtColor::make(input(host_u8(shape, 1)), p);
    };
    // The bad value in each case breaks one rule of that operator: mode 8 wants three channels and
    // gets four, mode 6 wants four and gets three, and the YUV height of 4 leaves remainder 1 when
    // divided by 3.
    const std::vector<LibraryCase> library_cases = {
            {"rotate of two channels", [&] { return Rotate::make(zeros({1, 4, 4, 2})); },
             "src.shape[3] == 3"},
            {"BGR to gray of four channels", [&] { return cvt(8, {1, 4, 4, 4}); }, "ic == 3"},
            {"RGBA to gray of three channels", [&] { return cvt(6, {1, 4, 4, 3}); }, "ic == 4"},
            {"YUV height not a multiple of 3", [&] { return cvt(10, {1, 4, 4, 1}); },
             "ih % 3 == 0"},
            {"unknown mode", [&] { return cvt(40, {1, 4, 4, 3}); },
             "Can not find property cvt_color operator."},
    };
    for (const LibraryCase& c : library_cases) {
        SCOPED_TRACE(c.what);
        msg = error_of([&] { shape_of(c.make()); }, 3);
        EXPECT_NE(std::string::npos, msg.find(c.text)) << msg;
    }
}

// The workspace output holds what the library operator asks for: the
// perspective warp needs its eight 512-aligned row and column chunks only
// for NCHW.
TEST_F(ImgprocTest, WorkspaceFromTheLibraryOperator) {
    // want is the shape of the last output, which is the workspace; its single dimension is the
    // size in bytes.
    struct Case {
        const char* what;
        std::function<VarNode*()> make;
        const char* want;
    };
    const std::vector<Case> cases = {
            {"warp NCHW 50x60",
             [&] {
                 // Three row chunks of 50 * 4 = 200 bytes and five column chunks of 60 * 4 = 240
                 // bytes each round up to 512, and one more 512 is added: 9 * 512 = 4608. The
                 // batch of 2 and the 3 channels don't enter the sum.
                 return WarpPerspective::make(zeros({2, 3, 100, 200}), zeros({2, 3, 3}),
                                              ints({50, 60}), wp_param(WPFormat::NCHW));
             },
             "{4608}"},
            {"warp NCHW 200x10",
             [&] {
                 // The height is raised until a row chunk no longer fits in 512 bytes, which shows
                 // that rows and columns are rounded separately: 3 * 1024 + 5 * 512 + 512 = 6144.
                 return WarpPerspective::make(zeros({1, 1, 8, 8}), zeros({1, 3, 3}),
                                              ints({200, 10}), wp_param(WPFormat::NCHW));
             },
             // 3 chunks of 800 bytes round to 1024, 5 of 40 to 512, one more 512
             "{6144}"},
            {"warp NHWC",
             [&] {
                 // Same output size as the first case, so the zero comes from the layout alone.
                 return WarpPerspective::make(zeros({1, 100, 200, 3}), zeros({1, 3, 3}),
                                              ints({50, 60}), wp_param(WPFormat::NHWC));
             },
             "{0}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VarNode* y = c.make();
        EXPECT_EQ(c.want, shape_of(y->owner_opr()->output().back()));
    }
}

TEST_F(ImgprocTest, OutputDtypes) {
    VarNode* src = input(host_u8({1, 4, 4, 1}, 1));
    // The config's output_dtype overrides the type that would otherwise be taken from src, here
    // Uint8.
    VarNode* h = WarpPerspective::make(src, zeros({1, 3, 3}), ints({2, 2}),
                                       wp_param(WPFormat::NHWC),
                                       OprPlacementConfig().output_dtype(dnn::dtype::Float16()));
    EXPECT_EQ(dnn::dtype::Float16(), h->dtype());
    // src's dtype otherwise, whatever mat's
    EXPECT_EQ(dnn::dtype::Uint8(),
              WarpPerspective::make(src, zeros({1, 3, 3}), ints({2, 2}), wp_param(WPFormat::NHWC))
                      ->dtype());
    EXPECT_EQ(dnn::dtype::Uint8(), Resize::make(src, ints({2, 2}))->dtype());
    // equal parameters and inputs give one node; another record another
    EXPECT_EQ(Resize::make(src, ints({2, 2})), Resize::make(src, ints({2, 2})));
    // The two ints calls pass equal constants, and the check above can hold only if equal
    // constants also share one var. So the difference here comes from the format in the parameters
    // and not from the second call of ints.
    EXPECT_NE(Resize::make(src, ints({2, 2})),
              Resize::make(src, ints({2, 2}), resize_param(Resize::Param::Format::NHWC)));
    // The default name starts with the operator's kind; "warp_perspective" is exactly 16
    // characters, and whatever follows it is not checked.
    EXPECT_EQ("warp_perspective", h->owner_opr()->name().substr(0, 16));
}

// out_shape is the one host-value input of the resampling classes; the
// others are read on the device.
TEST_F(ImgprocTest, OutShapeIsTheHostValueDependency) {
    VarNode* src = zeros({1, 10, 10, 1});
    VarNode* oshp = ints({4, 5});
    // The perspective warp is built in its four-input form, so that mat_idx, another integer
    // input, is shown to be read on the device and not taken for a host value.
    const std::vector<VarNode*> outs = {
            WarpPerspective::make(src, zeros({2, 3, 3}), input(host_i32({0, 0})), oshp,
                                  wp_param(WPFormat::NHWC)),
            WarpAffine::make(src, zeros({1, 2, 3}), oshp), Resize::make(src, oshp)};
    for (VarNode* y : outs) {
        OperatorNodeBase* opr = y->owner_opr();
        SCOPED_TRACE(opr->name());
        NodeProp& prop = opr->node_prop();
        EXPECT_TRUE(prop.contain(NodeProp::Flag::SINGLE_COMP_NODE));
        for (size_t i = 0; i < opr->input().size(); ++i) {
            // out_shape is the last input in all three classes: index 3 for the warp with mat_idx,
            // 2 for the affine warp and 1 for the resize. A new trailing input would break this
            // test's rule.
            bool last = i + 1 == opr->input().size();
            // The whole dependency mask is compared, not one bit of it, so an input that needed
            // both its host and its device value would fail.
            EXPECT_EQ(uint32_t(last ? NodeProp::DepType::HOST_VALUE : NodeProp::DepType::DEV_VALUE),
                      prop.dep_map().at(opr->input(i)))
                    << i;
        }
    }
}

TEST_F(ImgprocTest, ClassesWithoutLibraryOperatorFailAtInsertion) {
    VarNode* img = zeros({1, 3, 8, 8});
    VarNode* map = zeros({1, 8, 8, 2});
    VarNode* mat = zeros({1, 3, 3});
    // make returns void so that lambdas around factories with different results fit one table; the
    // vars are dropped because none should come back.
    struct Case {
        const char* kind;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
            {"Remap", [&] { Remap::make(img, map); }},
            {"RemapBackwardData", [&] { RemapBackwardData::make(map, img, img); }},
            {"RemapBackwardMat", [&] { RemapBackwardMat::make(img, map, img); }},
            {"GaussianBlur", [&] { GaussianBlur::make(img, GaussianBlurParam{}); }},
            {"ResizeBackward", [&] { ResizeBackward::make(img, img); }},
            {"WarpPerspectiveBackwardData",
             [&] { WarpPerspectiveBackwardData::make(mat, img, img); }},
            {"WarpPerspectiveBackwardMat",
             [&] { WarpPerspectiveBackwardMat::make(img, mat, nullptr, img); }},
            {"DctChannelSelect", [&] { DctChannelSelect::make(img); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // Only make is called, with no shape inference and no compile, so the error must be thrown
        // while the operator is being inserted. The message is compared in full, so a complaint
        // about shapes or inputs raised earlier would fail the case.
        std::string msg = error_of(c.make);
        EXPECT_EQ(std::string("operator ") + c.kind +
                          " is not built for handle type 5 in this system",
                  msg);
    }
}

TEST_F(ImgprocTest, DctChannelSelectMaskChecks) {
    using F = DctChannelSelectParam::Format;
    VarNode* src = zeros({1, 2, 16, 16});
    // The bad masks must report their own error although the library operator is missing as well,
    // so these checks have to run before it is created. The last two cases pass the checks and get
    // as far as the missing operator.
    struct Case {
        F format;
        std::vector<int32_t> offset, val;
        const char* expr;  // null: only the unbuilt library operator fails
        std::string extra;
    };
    // The index in each message is that of the first offending entry: 15 at 1 is not a multiple of
    // 4, 12 at 2 is below the 16 before it, and 64 at 2 is one past the largest value allowed, 63.
    // With an empty offset list the values are not checked at all, so 100 passes.
    const std::vector<Case> cases = {
            {F::NCHW4, {0, 15, 20}, {1}, "mask_offset[i] % 4 == 0",
             "Invalid mask offset 15 at 1, it should be times of 4 when using nchw4 format"},
            {F::NCHW, {0, 16, 12}, {1}, "mask_offset[i] >= mask_offset[i - 1]",
             "The offset of mask must be increasing, but 12(2) is less than 16(1)"},
            {F::NCHW, {3, 16}, {1}, "mask_offset[0] == 0",
             "The first element of mask_offset must be zero, but got 3. For example mask offset "
             "[0, 15, 20] indicate there are 2 ic, and ic_0 will have (15 - 0) oc, ic_1 have (20 "
             "- 15) oc"},
            {F::NCHW, {0, 15, 20}, {0, 63, 64}, "0 <= mask_val[i] && mask_val[i] < max_mask",
             "Invalid mask_val, assert 0 <= mask_val[2] < 64, aka 0 <= 64 < 64"},
            // read as unsigned: a negative value is out of range too
            {F::NCHW, {0, 15, 20}, {-1}, "0 <= mask_val[i] && mask_val[i] < max_mask",
             "Invalid mask_val, assert 0 <= mask_val[0] < 64, aka 0 <= -1 < 64"},
            {F::NCHW, {}, {100}, nullptr, ""},
            {F::NCHW4, {0, 16, 20}, {5, 63}, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        DctChannelSelectParam p;
        p.format = c.format;
        VarNode* off = ImmutableTensor::make(*graph, host_i32(c.offset));
        VarNode* val = ImmutableTensor::make(*graph, host_i32(c.val));
        // The three inputs are valid vars of one graph, so what differs between the cases is the
        // content of the masks and the format.
        std::string msg = error_of([&] { DctChannelSelect::make(src, off, val, p); });
        if (c.expr)
            EXPECT_TRUE(is_assertion(msg, c.expr, c.extra)) << msg;
        else
            EXPECT_EQ("operator DctChannelSelect is not built for handle type 5 in this system",
                      msg);
    }
    // masks must be constants
    VarNode* off = input(host_i32({0, 16}));
    // This one is a constant, so the conversion error below can only come from off, which is a
    // host copy whose bytes may change between runs and so has no fixed value to check at
    // insertion.
    VarNode* val = ImmutableTensor::make(*graph, host_i32({1}));
    std::string msg = error_of([&] { DctChannelSelect::make(src, off, val); });
    EXPECT_NE(std::string::npos, msg.find("can not convert type")) << msg;
    // a missing mask, or one of another graph, is refused with the inputs
    // before its values are checked
    EXPECT_NE("<no error>", error_of([&] { DctChannelSelect::make(src, nullptr, val); }));
    auto other = ComputingGraph::make();
    // An offset starting with 3 would also break the rule that the first element is zero. Getting
    // the graph error instead proves that the inputs are checked before the mask values are read.
    VarNode* bad_off = ImmutableTensor::make(*other, host_i32({3}));
    msg = error_of([&] { DctChannelSelect::make(src, bad_off, val); });
    EXPECT_NE(std::string::npos, msg.find("does not belong to same graph")) << msg;
}

// Runs y and, in the same execution, collects the listed vars.
std::vector<HostTensor> run_collect(ComputingGraph& g, const VarNodeArray& vars) {
    // Sized before the run, so that callbacks write to their own slot and the vector never
    // reallocates under them. The callbacks hold it through the shared pointer, so it lives as
    // long as the compiled function does.
    auto got = std::make_shared<std::vector<HostTensor>>(vars.size());
    ComputingGraph::OutputSpec spec;
    for (size_t i = 0; i < vars.size(); ++i)
        spec.push_back({vars[i], [got, i](DeviceTensor& v) {
                            // now, on the worker: a queued copy would read the bytes only
                            // after later operators reused them
                            HostTensor h(CompNode::default_cpu(), v.shape(), v.dtype());
                            // The memcpy below takes one unbroken range of bytes, so a strided var
                            // must not get that far. A failure returns from the callback only; the
                            // slot keeps its default tensor and the caller goes on.
                            ASSERT_TRUE(v.layout().is_contiguous());
                            std::memcpy(h.raw_ptr(), v.raw_ptr(), v.layout().span().dist_byte());
                            (*got)[i] = h;
                        }});
    auto exec = g.compile(spec);
    exec->execute().wait();
    // The second run goes through the same executable with its memory already in use once, and its
    // values replace those of the first. What the tests compare is therefore the result of a
    // repeated run.
    exec->execute().wait();
    // Both runs have been waited for, so no callback is writing while the vector is copied out.
    return *got;
}

// A view of the tensor's bytes and not a copy, so the tensor must outlive the Mat. It assumes
// contiguous 8-bit data with channels last; image i starts at byte i * h * w * ch, which is 221
// for image 1 of a 13x17 gray batch. The size_t casts keep the product out of int arithmetic.
cv::Mat mat_of(const HostTensor& t, int h, int w, int ch, size_t image = 0) {
    return cv::Mat(h, w, CV_8UC(ch), t.ptr<uint8_t>() + image * size_t(h) * w * ch);
}

// The main road of image input: host copy, BGR to gray, resize, perspective
// warp. Each stage is compared with OpenCV on the stage's own input:
// colour conversion and resize round their fixed-point weights otherwise
// than OpenCV (within 1), the warp is bit for bit.
TEST_F(ImgprocTest, HostCopyCvtColorResizeWarpMatchesOpenCV) {
    // h and w are the source size, rh and rw the size after the resize, oh and ow the size after
    // the warp.
    struct Shape {
        int h, w, rh, rw, oh, ow;
    };
    // down, up in height and down in width, up
    const std::vector<Shape> shapes = {Shape{48, 64, 30, 40, 25, 35},
                                       Shape{17, 33, 40, 21, 19, 50},
                                       Shape{9, 12, 20, 31, 24, 40}};
    // on the process's inline CPU node and on a node with its own worker
    for (std::string node : {"", "cpu0"})
    for (Shape s : shapes) {
        SCOPED_TRACE(node + " " + std::to_string(s.h) + "x" + std::to_string(s.w));
        // Reset first, because the member keeps its node from one pass to the next and the empty
        // node name stands for an unset config.
        on = OprPlacementConfig();
        if (!node.empty())
            on.comp_node(CompNode::load(node));
        // The vars belong to the old graph, so all inputs are made anew. Clearing hosts along with
        // it makes hosts[0] this pass's BGR image.
        graph = ComputingGraph::make();
        hosts.clear();
        VarNode* bgr = input(host_u8({1, size_t(s.h), size_t(s.w), 3}, uint32_t(s.h * s.w)));
        dnn::param::CvtColor cp;
        cp.mode = 8;  // BGR to gray
        VarNode* gray = CvtColor::make(bgr, cp);
        VarNode* small = Resize::make(gray, ints({s.rh, s.rw}),
                                      resize_param(Resize::Param::Format::NHWC));
        // Row-major, mapping output coordinates to source coordinates. Output pixel (0,0) reads
        // the source at (1.5, -2), above the image, so the replicated border is exercised too.
        const float m[9] = {0.9f, 0.1f, 1.5f, -0.05f, 1.1f, -2.f, 1e-3f, -2e-3f, 1.f};
        HostTensor mh(CompNode::default_cpu(), TensorShape{1, 3, 3}, dnn::dtype::Float32());
        std::memcpy(mh.raw_ptr(), m, sizeof(m));
        VarNode* warped = WarpPerspective::make(small, input(mh), ints({s.oh, s.ow}),
                                                wp_param(WPFormat::NHWC));
        if (!node.empty()) {
            ASSERT_EQ(CompNode::load(node), warped->comp_node());
        }
        // All three stages are outputs of one execution, so the input each OpenCV call gets is the
        // very data the next operator worked on.
        std::vector<HostTensor> got = run_collect(*graph, {gray, small, warped});
        ASSERT_EQ("{1," + std::to_string(s.oh) + "," + std::to_string(s.ow) + ",1}",
                  got[2].shape().to_string());

        cv::Mat want_gray, want_small, want_warp;
        cv::cvtColor(mat_of(*hosts[0], s.h, s.w, 3), want_gray, cv::COLOR_BGR2GRAY);
        // cv::Size takes width first, the reverse of the height, width order of out_shape. The
        // source is got[0] and not want_gray, or a permitted difference of 1 in the gray image
        // would be counted against the resize.
        cv::resize(mat_of(got[0], s.h, s.w, 1), want_small, cv::Size(s.rw, s.rh), 0, 0,
                   cv::INTER_LINEAR);
        cv::warpPerspective(mat_of(got[1], s.rh, s.rw, 1), want_warp, cv::Matx33f(m),
                            cv::Size(s.ow, s.oh), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                            cv::BORDER_REPLICATE);
        // A Mat that OpenCV allocates itself has no gaps between rows, so data can be indexed
        // flat. The int casts also make a failure print numbers instead of characters.
        for (int i = 0; i < s.h * s.w; ++i)
            ASSERT_LE(std::abs(int(got[0].ptr<uint8_t>()[i]) - int(want_gray.data[i])), 1) << i;
        for (int i = 0; i < s.rh * s.rw; ++i)
            ASSERT_LE(std::abs(int(got[1].ptr<uint8_t>()[i]) - int(want_small.data[i])), 1) << i;
        for (int i = 0; i < s.oh * s.ow; ++i)
            ASSERT_EQ(int(got[2].ptr<uint8_t>()[i]), int(want_warp.data[i])) << i;
    }
}

TEST_F(ImgprocTest, WarpAffineAndRotateMatchOpenCV) {
    const int n = 2, h = 13, w = 17, oh = 9, ow = 23;
    VarNode* src = input(host_u8({size_t(n), size_t(h), size_t(w), 1}, 7));
    // One 2x3 matrix per image, again from output to source. Output pixel (0,0) of image 0 reads
    // (-3, 2), left of the image, and of image 1 (4, -1), above it.
    const float m[2][6] = {{0.9f, 0.2f, -3.f, -0.1f, 1.2f, 2.f},
                           {1.1f, -0.3f, 4.f, 0.25f, 0.8f, -1.f}};
    HostTensor mh(CompNode::default_cpu(), TensorShape{2, 2, 3}, dnn::dtype::Float32());
    std::memcpy(mh.raw_ptr(), m, sizeof(m));
    VarNode* affine = WarpAffine::make(src, input(mh), ints({oh, ow}));
    dnn::param::Rotate rp;
    rp.clockwise = true;
    VarNode* cw = Rotate::make(src, rp);
    rp.clockwise = false;
    VarNode* ccw = Rotate::make(src, rp);
    // The two rotations share src with the warp but differ in clockwise, so they must stay two
    // nodes. If the parameter were left out of the comparison of nodes, one direction would return
    // the other's picture.
    std::vector<HostTensor> got = run_collect(*graph, {affine, cw, ccw});
    for (int i = 0; i < n; ++i) {
        cv::Mat s = mat_of(*hosts[0], h, w, 1, size_t(i)), a, r0, r1;
        cv::warpAffine(s, a, cv::Matx23f(m[i]), cv::Size(ow, oh),
                       cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        cv::rotate(s, r0, cv::ROTATE_90_CLOCKWISE);
        cv::rotate(s, r1, cv::ROTATE_90_COUNTERCLOCKWISE);
        EXPECT_EQ(0, std::memcmp(a.data, got[0].ptr<uint8_t>() + i * oh * ow, size_t(oh) * ow))
                << "affine image " << i;
        // A rotated image is 17x13 instead of 13x17 but has the same 221 bytes, so h * w remains
        // the right offset and length. The warp's images above are 9 * 23 = 207 bytes apart.
        EXPECT_EQ(0, std::memcmp(r0.data, got[1].ptr<uint8_t>() + i * h * w, size_t(h) * w))
                << "clockwise image " << i;
        EXPECT_EQ(0, std::memcmp(r1.data, got[2].ptr<uint8_t>() + i * h * w, size_t(h) * w))
                << "counter-clockwise image " << i;
    }
}

// An out_shape fed from the host follows its value from run to run.
TEST_F(ImgprocTest, OutShapeFromTheHostChangesBetweenRuns) {
    VarNode* src = input(host_u8({1, 12, 16, 1}, 5));
    // Kept apart from hosts because the test writes new sizes into it between runs. Being a host
    // copy and not a constant, its value can't be fixed when the graph is compiled.
    auto oshp = std::make_shared<HostTensor>(host_i32({6, 8}));
    VarNode* y = Resize::make(src, HostToDeviceCopy::make(*graph, oshp),
                              resize_param(Resize::Param::Format::NHWC));
    HostTensor got;
    auto exec = graph->compile({{y, [&](DeviceTensor& v) { got.copy_from(v); }}});
    // The first size repeats the initial one. The next shrinks the height while widening, and the
    // last equals the source size. The output grows from 48 to 60 to 192 bytes, so storage sized
    // for the first run would not do.
    for (std::pair<int, int> hw : {std::pair<int, int>{6, 8}, {3, 20}, {12, 16}}) {
        // Written in place before execute, with the previous run already waited for, so no run can
        // see a half-changed size.
        oshp->ptr<int32_t>()[0] = hw.first;
        oshp->ptr<int32_t>()[1] = hw.second;
        exec->execute().wait();
        ASSERT_EQ("{1," + std::to_string(hw.first) + "," + std::to_string(hw.second) + ",1}",
                  got.shape().to_string());
        cv::Mat want;
        cv::resize(mat_of(*hosts[0], 12, 16, 1), want, cv::Size(hw.second, hw.first), 0, 0,
                   cv::INTER_LINEAR);
        for (int k = 0; k < hw.first * hw.second; ++k)
            ASSERT_LE(std::abs(int(want.data[k]) - int(got.ptr<uint8_t>()[k])), 1) << k;
    }
    // a negative size is refused at the next run
    oshp->ptr<int32_t>()[0] = -3;
    // The graph was compiled with a valid size, so the refusal has to come from reading the value
    // again during this execution. The second value is still 16, and the message points at index
    // 0.
    std::string msg = error_of([&] { exec->execute().wait(); });
    EXPECT_NE(std::string::npos, msg.find("negative value in shape tensor: -3 at index 0")) << msg;
}

// The colour conversions the CPU handle computes, in one graph: shapes from
// the library rule per mode, values against OpenCV. The YUV modes take the
// Y plane (the top two thirds) as the gray image.
TEST_F(ImgprocTest, CvtColorModesMatchOpenCV) {
    const int h = 12, w = 10;
    // rows is the height of the source tensor. For the YUV modes it is 18: 12 rows of Y and 6 rows
    // holding the subsampled colour, from which the shape rule gets back 18 * 2 / 3 = 12.
    struct Case {
        uint32_t mode;
        int channels, rows;  // source
        int cv_code;
        const char* shape;
    };
    const std::vector<Case> cases = {
            {0, 3, h, cv::COLOR_RGB2GRAY, "{1,12,10,1}"},
            {6, 4, h, cv::COLOR_RGBA2GRAY, "{1,12,10,1}"},
            {8, 3, h, cv::COLOR_BGR2GRAY, "{1,12,10,1}"},
            {10, 1, h * 3 / 2, cv::COLOR_YUV2GRAY_NV21, "{1,12,10,1}"},
            {13, 1, h * 3 / 2, cv::COLOR_YUV2GRAY_NV12, "{1,12,10,1}"},
            {16, 1, h * 3 / 2, cv::COLOR_YUV2GRAY_YV12, "{1,12,10,1}"},
            {19, 1, h * 3 / 2, cv::COLOR_YUV2GRAY_IYUV, "{1,12,10,1}"},
    };
    VarNodeArray outs;
    for (const Case& c : cases) {
        dnn::param::CvtColor p;
        p.mode = c.mode;
        // The mode doubles as the seed, so the sources have different bytes. There is one input
        // call per case and no other input in this test, which keeps hosts[i], outs[i] and
        // cases[i] in step.
        outs.push_back(CvtColor::make(
                input(host_u8({1, size_t(c.rows), size_t(w), size_t(c.channels)}, c.mode)), p));
        EXPECT_EQ(c.shape, shape_of(outs.back())) << c.mode;
    }
    std::vector<HostTensor> got = run_collect(*graph, outs);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.mode);
        cv::Mat want;
        cv::cvtColor(mat_of(*hosts[i], c.rows, w, c.channels), want, c.cv_code);
        ASSERT_EQ(h * w, int(want.total()));
        const uint8_t* in = hosts[i]->ptr<uint8_t>();
        const uint8_t* out = got[i].ptr<uint8_t>();
        for (int k = 0; k < h * w; ++k) {
            // One source channel means a YUV mode. Gray is then the Y plane itself with no
            // arithmetic, so no rounding difference is tolerated.
            if (c.channels == 1) {
                ASSERT_EQ(int(want.data[k]), int(out[k])) << k;
                continue;
            }
            // the fixed-point rule exactly; OpenCV 4.6 rounds some sums the
            // other way (BGR 47,138,64: 105.998, 105 here, 106 there)
            const uint8_t* p = in + k * c.channels;
            // Mode 8 stores blue first, modes 0 and 6 red first. Green is p[1] in all of them, and
            // the fourth channel of mode 6 is skipped by the stride without being used.
            int r = c.mode == 8 ? p[2] : p[0], b = c.mode == 8 ? p[0] : p[2];
            // The weights add up to 16384, or 1 << 14, so white stays exactly 255, and 8192 is the
            // half that turns the shift into rounding. For BGR 47,138,64 the sum is 1728478, or
            // 105.498 after division, which rounds to 105.
            ASSERT_EQ((4899 * r + 9617 * p[1] + 1868 * b + 8192) >> 14, int(out[k])) << k;
            ASSERT_LE(std::abs(int(want.data[k]) - int(out[k])), 1) << k;
        }
    }
}

// Paths without a kernel fail the run with the library's error.
TEST_F(ImgprocTest, PathsWithoutKernelFailTheRun) {
    struct Case {
        const char* what;
        std::function<VarNode*()> make;
        const char* text;
    };
    const std::vector<Case> cases = {
            {"RGB to BGR",
             [&] {
                 dnn::param::CvtColor p;
                 p.mode = 1;
                 return CvtColor::make(input(host_u8({1, 4, 4, 3}, 1)), p);
             },
             "CvtColor mode 1 is not supported in this build"},
            {"cubic affine warp",
             [&] {
                 WarpAffine::Param p;
                 p.imode = WarpAffine::Param::InterpolationMode::CUBIC;
                 return WarpAffine::make(input(host_u8({1, 8, 8, 1}, 1)), zeros({1, 2, 3}),
                                         ints({4, 4}), p);
             },
             "is not supported in this build"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        graph = ComputingGraph::make();
        // Built outside error_of, so an error at insertion would fail the test. These operators
        // must be accepted by the graph and refused only once it is compiled and run.
        VarNode* y = c.make();
        std::string msg = error_of([&] { run_collect(*graph, {y}); }, 3);
        EXPECT_NE(std::string::npos, msg.find(c.text)) << msg;
    }
}

// An NCHW Resize reads a strided src in place; NHWC makes it contiguous
// first. Values against OpenCV's float resize per channel.
TEST_F(ImgprocTest, ResizeNchwTakesAStridedSrc) {
    // Height, width, channels and both output sides all differ, so a mix-up of axes changes the
    // result.
    const int h = 4, w = 6, c = 2, oh = 3, ow = 5;
    std::vector<float> v(size_t(h) * w * c);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = float((i * 37) % 23);
    VarNode* nhwc = input(host_f32({1, size_t(h), size_t(w), size_t(c)}, v));
    // Reorders {1,4,6,2} to {1,2,4,6} by changing strides only; neighbouring pixels of one channel
    // remain two floats apart in memory.
    VarNode* nchw_view = Dimshuffle::make(nhwc, {0, 3, 1, 2});
    VarNode* r = Resize::make(nchw_view, ints({oh, ow}), resize_param(Resize::Param::Format::NCHW));
    // The same pixels laid out channel by channel: element ch of pixel i moves from i * 2 + ch to
    // ch * 24 + i, so channel 1 of pixel 5 goes from 11 to 29. Shuffled back to channels last, it
    // is the same picture as nhwc, and one OpenCV result serves both resizes.
    std::vector<float> planar(v.size());
    for (int ch = 0; ch < c; ++ch)
        for (int i = 0; i < h * w; ++i)
            planar[size_t(ch) * h * w + i] = v[size_t(i) * c + ch];
    VarNode* nchw = input(host_f32({1, size_t(c), size_t(h), size_t(w)}, planar));
    VarNode* back = Dimshuffle::make(nchw, {0, 2, 3, 1});
    VarNode* r2 = Resize::make(back, ints({oh, ow}), resize_param(Resize::Param::Format::NHWC));
    std::vector<HostTensor> got = run_collect(*graph, {r, r2});
    // The equal addresses below show that the view was read in place, and the different ones for
    // back that a contiguous copy was made. These checks have to follow the run, since that is
    // when the vars get their memory. Only layouts and addresses are looked at, not the bytes.
    EXPECT_FALSE(nchw_view->dev_tensor().layout().is_contiguous());
    EXPECT_EQ(nhwc->dev_tensor().raw_ptr(), nchw_view->dev_tensor().raw_ptr());
    EXPECT_TRUE(back->dev_tensor().layout().is_contiguous());
    EXPECT_NE(nchw->dev_tensor().raw_ptr(), back->dev_tensor().raw_ptr());
    // Wraps v without copying, and fits because v is already in OpenCV's order with the channels
    // of a pixel together.
    cv::Mat src(h, w, CV_32FC(c), v.data()), want;
    cv::resize(src, want, cv::Size(ow, oh), 0, 0, cv::INTER_LINEAR);
    for (int ch = 0; ch < c; ++ch)
        for (int i = 0; i < oh * ow; ++i) {
            // The first result is planar and the second interleaved, as OpenCV's is: channel 1 of
            // output pixel 4 is at 15 + 4 = 19 in got[0] and at 4 * 2 + 1 = 9 in the other two.
            // The tolerance covers float rounding, on values between 0 and 22.
            float o = want.ptr<float>()[i * c + ch];
            EXPECT_NEAR(o, got[0].ptr<float>()[ch * oh * ow + i], 1e-4f) << ch << "," << i;
            EXPECT_NEAR(o, got[1].ptr<float>()[i * c + ch], 1e-4f) << ch << "," << i;
        }
}

// Three matrices pick their images through mat_idx: each output image is
// OpenCV's warp of the picked source, bit for bit.
TEST_F(ImgprocTest, WarpPerspectiveMatIdxPicksSourceImages) {
    const int n_src = 2, h = 20, w = 30, oh = 11, ow = 17;
    VarNode* src = input(host_u8({size_t(n_src), size_t(h), size_t(w), 1}, 21));
    // From output to source, as in the other warps. The last one has no perspective part: output
    // (x, y) reads (0.5x + 2, 0.5y + 1).
    const float m[3][9] = {{0.9f, 0.1f, 1.5f, -0.05f, 1.1f, -2.f, 1e-3f, -2e-3f, 1.f},
                           {1.2f, -0.2f, 0.5f, 0.1f, 0.9f, 3.f, 0.f, 1e-3f, 1.f},
                           {0.5f, 0.f, 2.f, 0.f, 0.5f, 1.f, 0.f, 0.f, 1.f}};
    HostTensor mh(CompNode::default_cpu(), TensorShape{3, 3, 3}, dnn::dtype::Float32());
    std::memcpy(mh.raw_ptr(), m, sizeof(m));
    // Neither the identity nor a permutation: image 1 is used twice and there are more outputs
    // than images. Pairing matrix i with image i would give a wrong first output and have no image
    // for the third.
    const std::vector<int32_t> pick = {1, 0, 1};
    VarNode* y = WarpPerspective::make(src, input(mh), input(host_i32(pick)), ints({oh, ow}),
                                       wp_param(WPFormat::NHWC));
    std::vector<HostTensor> got = run_collect(*graph, {y});
    ASSERT_EQ("{3,11,17,1}", got[0].shape().to_string());
    for (int i = 0; i < 3; ++i) {
        cv::Mat want;
        cv::warpPerspective(mat_of(*hosts[0], h, w, 1, size_t(pick[i])), want, cv::Matx33f(m[i]),
                            cv::Size(ow, oh), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                            cv::BORDER_REPLICATE);
        EXPECT_EQ(0, std::memcmp(want.data, got[0].ptr<uint8_t>() + i * oh * ow, size_t(oh) * ow))
                << "matrix " << i;
    }
}

// A matrix index naming an image that is not there (a negative one reads
// as a huge index) fails in the library operator's check instead of
// reading outside src, on the 8-bit NHWC and the float NCHW paths.
TEST_F(ImgprocTest, MatIdxOutOfRangeFailsTheRun) {
    struct Case {
        bool nchw_float;
        int32_t idx;
        const char* text;
    };
    // The first index is a valid 0, so the message must name entry 1. The signed value is widened
    // to 64 bits before it is printed as unsigned, which turns -1 into 2^64 - 1 and -2 into 2^64 -
    // 2.
    const std::vector<Case> cases = {
            {false, 1, "mat_idx out of bound: mat_idx[1]=1 src_batch=1"},
            {false, -1, "mat_idx out of bound: mat_idx[1]=18446744073709551615 src_batch=1"},
            {true, 1, "mat_idx out of bound: mat_idx[1]=1 src_batch=1"},
            {true, -2, "mat_idx out of bound: mat_idx[1]=18446744073709551614 src_batch=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        graph = ComputingGraph::make();
        hosts.clear();
        VarNode* src = c.nchw_float ? zeros({1, 1, 8, 8}) : input(host_u8({1, 8, 8, 1}, 3));
        HostTensor mh(CompNode::default_cpu(), TensorShape{2, 3, 3}, dnn::dtype::Float32());
        // The same matrix is copied twice, the second time nine floats further on, so the two
        // outputs differ in their index alone.
        const float m[9] = {1, 0.1f, 0, 0.1f, 1, 0, 0, 0, 1};
        std::memcpy(mh.ptr<float>(), m, sizeof(m));
        std::memcpy(mh.ptr<float>() + 9, m, sizeof(m));
        VarNode* y = WarpPerspective::make(src, input(mh), input(host_i32({0, c.idx})),
                                           ints({4, 4}),
                                           wp_param(c.nchw_float ? WPFormat::NCHW : WPFormat::NHWC));
        // Shape inference succeeds with the bad index, because the output batch of 2 is the number
        // of matrices. The index values are first looked at when the operator runs.
        EXPECT_EQ(c.nchw_float ? "{2,1,4,4}" : "{2,4,4,1}", shape_of(y));
        std::string msg = error_of([&] { run_collect(*graph, {y}); }, 3);
        // the NHWC image path is the AArch64 tile warp's, with its own check
        const char* check = c.nchw_float ? "idx < N_SRC" : "src_id < src.layout.shape[0]";
        EXPECT_TRUE(is_assertion(msg, check, c.text)) << msg;
    }
}

}  // namespace
}  // namespace test
}  // namespace engine
