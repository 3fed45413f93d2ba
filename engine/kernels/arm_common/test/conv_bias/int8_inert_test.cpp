// The int8 NEON algorithms without kernels: their usable tests (which they
// keep while answering usable false), the S8x8x16_NCHW44_DIRECT workspace,
// and the kernel lists called directly: each check in order with its
// value, then the missing kernel as the orderly "not built" error.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "arm_common/conv_bias.h"
#include "arm_common/cpu_features.h"
#include "dnn/handle.h"
#include "engine/operator_registration.h"
#include "support/conv_reference.h"
#include "support/cpu_op_env.h"

namespace {

using namespace dnn;
using fallback::BiasMode;
using fallback::ConvBiasSizeParam;
using fallback_test::error_of;
using Inert = arm_common::ConvBiasImpl::AlgoDirectInert;
using P = ConvBiasSizeParam&;

// Fixture for tests that call the algorithm objects directly. The dot-product override is set
// through a free function and would outlive a test, so each test may force it and TearDown drops
// it again. No test body reads the handle: it is obtained for what its creation sets up.
class Int8Inert : public ::testing::Test {
protected:
    void SetUp() override {
        engine::register_dnn_operators();
        handle = inplace_cpu_handle(0);  // initialises cpuinfo
    }
    void TearDown() override { arm_common::override_dot_product(-1); }
    std::shared_ptr<Handle> handle;
};

// Finds an algorithm by its exact, case-sensitive name. The result is null both when no entry has
// the name and when the entry is of another class, because the cast accepts only the inert type.
Inert* inert(const char* name) {
    for (auto* a : arm_common::ConvBiasImpl::direct_algorithms())
        if (std::strcmp(a->name(), name) == 0) return dynamic_cast<Inert*>(a);
    return nullptr;
}

DType qs8() { return dtype::QuantizedS8(0.5f); }

// NCHW44, 3x3 stride 1, 4 -> 8 channels, 8 x 8, QuantizedS8 throughout.
ConvBiasSizeParam base() {
    // The trailing ones give stride 1 and padding 1, so the 8 x 8 source becomes 10 x 10 once
    // padded; the workspace test counts on that.
    ConvBiasSizeParam p =
            fallback_test::size_param_of({1, 1, 4, 8, 8, 8, 3, 3, 1, 1, 1, 1}, qs8(), qs8(), qs8(), 1);
    // The channel counts stay in single channels, not in blocks of four: 4 in and 8 out are one
    // and two NCHW44 blocks.
    p.filter_meta.format = param::ConvFormat::NCHW44;
    return p;
}

// Changes the source, filter and destination types together and leaves the bias type as base()
// made it.
void int8x8x16(P p) {
    p.src_type = p.filter_type = dtype::Int8();
    p.dst_type = dtype::Int16();
}
// Eight groups of one channel each fill two NCHW44 blocks. A group count that is no multiple of
// four, such as 6, is refused by the stride-1 test below.
void chanwise(P p) {
    p.filter_meta.icpg = p.filter_meta.ocpg = 1;
    p.filter_meta.group = 8;
}
// Three input channels stand for an unpacked NCHW source; the eight output channels of base()
// remain.
void first_layer(P p) { p.filter_meta.icpg = 3; }
// Only the window changes. The output size and padding keep the values of base(), so they need not
// agree with the new filter.
void filter(P p, uint32_t f) { p.filter_meta.window[0] = p.filter_meta.window[1] = f; }
// The rows below use 1 for relu, 2 for sigmoid and 3 for h_swish.
void nonline(P p, uint32_t mode) { p.nonlineMode = static_cast<param::ConvNonlineMode>(mode); }

// One change to a fresh base() problem. The expected flag is the answer of shape_usable; usable
// itself must be false in every row.
struct UsableRow {
    const char* algo;
    const char* what;
    std::function<void(P)> change;
    bool usable;
};

TEST_F(Int8Inert, UsableTestsHoldButNothingIsSelected) {
    // Forces the extension on, so that the ARMDOT rows expect the same answers on a CPU that lacks
    // it.
    arm_common::override_dot_product(1);
    const UsableRow rows[] = {
            {"S8_CHAN_WISE_STRD1_NCHW44", "group 8", chanwise, true},
            {"S8_CHAN_WISE_STRD1_NCHW44", "group 6", [](P p) { chanwise(p); p.filter_meta.group = 6; }, false},
            {"S8_CHAN_WISE_STRD1_NCHW44", "7x7", [](P p) { chanwise(p); filter(p, 7); }, false},
            {"S8_CHAN_WISE_STRD2_NCHW44", "stride 1", chanwise, false},
            {"S8_CHAN_WISE_STRD2_NCHW44", "stride 2", [](P p) {
                 chanwise(p);
                 p.filter_meta.stride[0] = p.filter_meta.stride[1] = 2;
             }, true},
            {"S8_NCHW44_DIRECT", "4 -> 8", [](P) {}, true},
            {"S8_NCHW44_DIRECT", "ICPG 6", [](P p) { p.filter_meta.icpg = 6; }, false},
            {"S8_NCHW44_DIRECT", "OCPG 4", [](P p) { p.filter_meta.ocpg = 4; }, true},
            {"S8_NCHW44_DIRECT", "Int8 -> Int32", [](P p) {
                 // This type combination is refused here, but the dot-product direct algorithm
                 // accepts it in the 6x6 row below.
                 p.src_type = p.filter_type = dtype::Int8();
                 p.dst_type = dtype::Int32();
             }, false},
            {"S8_NCHW44_DIRECT", "full bias", [](P p) { p.bias_mode = BiasMode::FULL; }, false},
            {"S8x8x16_NCHW44_DIRECT", "identity", int8x8x16, true},
            {"S8x8x16_NCHW44_DIRECT", "relu", [](P p) { int8x8x16(p); nonline(p, 1); }, false},
            {"S8_CONV_NCHW_NCHW44", "ICPG 3, OCPG 8", first_layer, true},
            {"S8_CONV_NCHW_NCHW44", "ICPG 4", [](P) {}, false},
            {"S8_CONV_NCHW_NCHW44", "4x4", [](P p) { first_layer(p); filter(p, 4); }, false},
            {"S8_CONV_NCHW_NCHW44", "sigmoid", [](P p) { first_layer(p); nonline(p, 2); }, false},
            {"S8_CONV_NCHW_NCHW44", "h_swish", [](P p) { first_layer(p); nonline(p, 3); }, true},
            {"ARMDOTS8DIRECT_NCHW44", "4x4 dot", [](P p) {
                 // The format has to change as well: the same algorithm refuses plain NCHW44 in a
                 // later row.
                 p.filter_meta.format = param::ConvFormat::NCHW44_DOT;
                 filter(p, 4);
             }, true},
            {"ARMDOTS8DIRECT_NCHW44", "6x6 int8", [](P p) {
                 p.filter_meta.format = param::ConvFormat::NCHW44_DOT;
                 p.src_type = p.filter_type = dtype::Int8();
                 p.dst_type = dtype::Int32();
                 filter(p, 6);
             }, true},
            {"ARMDOTS8DIRECT_NCHW44", "Float32 bias", [](P p) {
                 // The bias type alone causes the refusal. The same 3x3 problem with the bias type
                 // of base() is accepted in DotProductTestsNeedTheExtension when the extension is
                 // present.
                 p.filter_meta.format = param::ConvFormat::NCHW44_DOT;
                 p.bias_type = dtype::Float32();
             }, false},
            {"ARMDOTS8DIRECT_NCHW44", "NCHW44", [](P) {}, false},
            {"ARMDOTS8_NCHW_NCHW44", "first layer dot", [](P p) {
                 first_layer(p);
                 p.filter_meta.format = param::ConvFormat::NCHW44_DOT;
             }, true},
            {"I8816_CONV_NCHW_NCHW44", "first layer", [](P p) { int8x8x16(p); first_layer(p); }, true},
            {"I8816_CONV_NCHW_NCHW44", "relu", [](P p) {
                 // Relu is the only difference from the accepted row before it.
                 int8x8x16(p);
                 first_layer(p);
                 nonline(p, 1);
             }, false},
            {"S8x8x16_CHAN_WISE_STRD1_STRD2_NCHW44", "group 8", [](P p) { int8x8x16(p); chanwise(p); }, true},
            {"S8x8x16_CHAN_WISE_STRD1_STRD2_NCHW44", "7x7", [](P p) {
                 int8x8x16(p);
                 chanwise(p);
                 filter(p, 7);
             }, false},
    };
    for (const UsableRow& r : rows) {
        // Each row starts from a new problem, so changes do not add up from one row to the next.
        ConvBiasSizeParam p = base();
        r.change(p);
        Inert* a = inert(r.algo);
        // An assertion, not an expectation, because the pointer is dereferenced right after it.
        ASSERT_NE(a, nullptr) << r.algo;
        EXPECT_EQ(a->shape_usable(p), r.usable) << r.algo << " " << r.what;
        // Checked for accepted shapes too: a matching shape must not let the selection pick an
        // algorithm that has no kernel to run.
        EXPECT_FALSE(a->usable(p, fallback::AlgoSelectionStrategy::HEURISTIC)) << r.algo;
    }
}

// I8816STRD2F2: one thread, even input, no padding, 2x2 stride 2; the
// complete I8816STRD2 takes the same problems for any thread count.
TEST_F(Int8Inert, Stride2TwoByTwoTest) {
    ConvBiasSizeParam p = base();
    int8x8x16(p);
    p.filter_meta.format = param::ConvFormat::NCHW;
    p.filter_meta.pad[0] = p.filter_meta.pad[1] = 0;
    p.filter_meta.stride[0] = p.filter_meta.stride[1] = 2;
    filter(p, 2);
    // (8 - 2) / 2 + 1 = 4 in both directions.
    p.oh = p.ow = 4;
    Inert* f2 = inert("I8816STRD2F2");
    // I8816STRD2 has kernels and belongs to another class, so inert() would not return it; it is
    // looked up through the base type.
    fallback::ConvBiasAlgoBase* strd2 = nullptr;
    for (auto* a : arm_common::ConvBiasImpl::direct_algorithms())
        if (std::strcmp(a->name(), "I8816STRD2") == 0) strd2 = a;
    EXPECT_TRUE(f2->shape_usable(p));
    // Each variant starts from the accepted problem, so a refusal has a single cause.
    ConvBiasSizeParam q = p;
    q.nr_threads = 4;
    EXPECT_FALSE(f2->shape_usable(q));
    EXPECT_TRUE(strd2->usable(q, fallback::AlgoSelectionStrategy::HEURISTIC));
    q = p;
    // An odd width alone must be refused. The output width of 4 is still right, since (9 - 2) / 2
    // + 1 rounds down to 4.
    q.iw = 9;
    EXPECT_FALSE(f2->shape_usable(q));
    q = p;
    q.filter_meta.pad[0] = 1;
    EXPECT_FALSE(f2->shape_usable(q));
}

// Without the dot-product extension the ARMDOT tests answer false.
TEST_F(Int8Inert, DotProductTestsNeedTheExtension) {
    ConvBiasSizeParam direct = base(), first = base();
    direct.filter_meta.format = first.filter_meta.format = param::ConvFormat::NCHW44_DOT;
    first_layer(first);
    arm_common::override_dot_product(0);
    EXPECT_FALSE(inert("ARMDOTS8DIRECT_NCHW44")->shape_usable(direct));
    EXPECT_FALSE(inert("ARMDOTS8_NCHW_NCHW44")->shape_usable(first));
    // With the override dropped, the answers must follow the CPU. The reference value is read only
    // after this call, as it would otherwise reflect the forced 0.
    arm_common::override_dot_product(-1);
    bool dot = arm_common::has_dot_product();
    EXPECT_EQ(inert("ARMDOTS8DIRECT_NCHW44")->shape_usable(direct), dot);
    EXPECT_EQ(inert("ARMDOTS8_NCHW_NCHW44")->shape_usable(first), dot);
}

// The workspace holds a padded copy of the source, so its size follows the padding, the group
// count and the thread count. The 400 bytes of the first case round up to one 512-byte block, and
// a further 512 bytes give 1024.
TEST_F(Int8Inert, Nchw44EightBySixteenWorkspace) {
    ConvBiasSizeParam p = base();
    int8x8x16(p);
    Inert* a = inert("S8x8x16_NCHW44_DIRECT");
    // 4 x 10 x 10 = 400 bytes of padded source
    EXPECT_EQ(a->get_workspace(p), 1024u);
    // Without padding the source needs no copy, hence no workspace.
    p.filter_meta.pad[0] = p.filter_meta.pad[1] = 0;
    EXPECT_EQ(a->get_workspace(p), 0u);
    // several groups: one padded plane set a thread
    p.filter_meta.pad[0] = 1;
    // Only the height is padded now, so a plane set takes 4 x 10 x 8 = 320 bytes. Two groups with
    // three threads tell the two counts apart: three sets, 960 bytes, are expected, not two.
    p.filter_meta.group = 2;
    p.nr_threads = 3;
    // The expected total comes from the same layout class with 512-byte alignment, so the rounding
    // need not be repeated here. The base pointer is null because only the size is asked for.
    EXPECT_EQ(a->get_workspace(p), WorkspaceLayout(nullptr, {10u * 4 * 8 * 3}, 512).total_size_in_bytes());
    EXPECT_NE(error_of([&] { inert("S8_NCHW44_DIRECT")->get_workspace(p); }).find("not built"),
              std::string::npos);
}

// A row may break several checks at once. The message must then be that of the check that comes
// first, which is how the table pins their order.
struct KernelRow {
    const char* algo;
    std::function<void(P)> change;
    const char* message;  // a part of the error, in order of the checks
};

TEST_F(Int8Inert, KernelListsReportEachCheckThenTheMissingKernel) {
    arm_common::override_dot_product(1);
    // Returns a change that sets both strides. The value is captured by copy because the returned
    // lambda outlives the parameter.
    auto stride = [](uint32_t s) {
        return [s](P p) { p.filter_meta.stride[0] = p.filter_meta.stride[1] = s; };
    };
    auto dot_first = [](P p) {
        first_layer(p);
        p.filter_meta.format = param::ConvFormat::NCHW44_DOT;
    };
    // The first five rows show the scheme. Stride 3 with a 4x4 filter reports the stride; 4x4 with
    // a full bias reports the filter; a full bias with relu reports the bias; relu alone reports
    // the nonlinearity; and with nothing wrong the missing kernel is reported. Rows that expect
    // only the bare assertion text show that a check refused the problem, but not which one.
    const KernelRow rows[] = {
            {"S8x8x16_NCHW44_DIRECT", [&](P p) { int8x8x16(p); stride(3)(p); filter(p, 4); },
             "Unsupport stride size 3 for the 8x8x16 direct conv"},
            {"S8x8x16_NCHW44_DIRECT", [](P p) { int8x8x16(p); filter(p, 4); p.bias_mode = BiasMode::FULL; },
             "only support 2x2 3x3 5x5 7x7 filters size when dst is dt_int16 filter size is 4"},
            {"S8x8x16_NCHW44_DIRECT", [](P p) { int8x8x16(p); p.bias_mode = BiasMode::FULL; nonline(p, 1); },
             "only support NO_BIAS/BROADCAST  biasmode when dst is dt_int16 biasmode is 2"},
            {"S8x8x16_NCHW44_DIRECT", [](P p) { int8x8x16(p); nonline(p, 1); },
             "only support IDENTITY mode when dst is dt_int16 nonlineMode is 1"},
            {"S8x8x16_NCHW44_DIRECT", int8x8x16,
             "ConvBias: the kernels of S8x8x16_NCHW44_DIRECT is not built in this system"},
            {"S8_CONV_NCHW_NCHW44", [&](P p) { first_layer(p); p.filter_meta.group = 2; stride(3)(p); },
             "only support group == 1 now"},
            {"S8_CONV_NCHW_NCHW44", [&](P p) { first_layer(p); stride(3)(p); filter(p, 4); },
             "Unsupport stride size 3 for the first conv"},
            {"S8_CONV_NCHW_NCHW44", [](P p) { first_layer(p); filter(p, 4); }, "assertion `0'"},
            {"S8_CONV_NCHW_NCHW44", [](P p) { first_layer(p); nonline(p, 2); }, "assertion `0'"},
            {"S8_CONV_NCHW_NCHW44", [&](P p) { first_layer(p); stride(2)(p); },
             "ConvBias: the kernels of S8_CONV_NCHW_NCHW44 is not built in this system"},
            {"S8_NCHW44_DIRECT", [&](P p) { stride(3)(p); filter(p, 4); },
             "Unsupport stride size 3 for the first conv"},
            {"S8_NCHW44_DIRECT", [](P p) { filter(p, 4); }, "assertion `0'"},
            {"S8_NCHW44_DIRECT", [](P p) { nonline(p, 2); }, "no supported noline mode"},
            {"S8_NCHW44_DIRECT", [](P p) { p.dst_type = dtype::QuantizedS32(0.25f); nonline(p, 1); },
             "only support IDENTITY mode when dst is not qint8"},
            {"S8_NCHW44_DIRECT", [](P p) { nonline(p, 3); },
             "ConvBias: the kernels of S8_NCHW44_DIRECT is not built in this system"},
            {"ARMDOTS8_NCHW_NCHW44", [&](P p) { dot_first(p); filter(p, 4); }, "assertion `0'"},
            {"ARMDOTS8_NCHW_NCHW44", [&](P p) { dot_first(p); stride(3)(p); }, "assertion `0'"},
            {"ARMDOTS8_NCHW_NCHW44", dot_first,
             "ConvBias: the kernels of ARMDOTS8_NCHW_NCHW44 is not built in this system"},
            {"I8816_CONV_NCHW_NCHW44", [&](P p) { int8x8x16(p); first_layer(p); stride(3)(p); nonline(p, 1); },
             "Unsupport stride size 3 for the first conv"},
            {"I8816_CONV_NCHW_NCHW44", [](P p) { int8x8x16(p); first_layer(p); nonline(p, 1); },
             "assertion `0'"},
            {"I8816_CONV_NCHW_NCHW44", [](P p) {
                 int8x8x16(p);
                 first_layer(p);
                 // A channel bias passes the checks of this algorithm, so the call gets as far as
                 // the missing kernel.
                 p.bias_mode = BiasMode::BROADCAST_CHANNEL;
             }, "ConvBias: the kernels of I8816_CONV_NCHW_NCHW44 is not built in this system"},
    };
    for (const KernelRow& r : rows) {
        ConvBiasSizeParam p = base();
        r.change(p);
        // The kernel list is called directly, since usable answers false and the normal selection
        // would not reach it.
        std::string err = error_of([&] { inert(r.algo)->dispatch_kerns(p); });
        // The message is searched as a substring, and a mismatch does not stop the loop, so one
        // run reports every failing row.
        EXPECT_NE(err.find(r.message), std::string::npos) << r.algo << ": " << err;
    }
}

}  // namespace
