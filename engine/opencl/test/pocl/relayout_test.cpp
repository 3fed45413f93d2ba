// The OpenCL relayout operator on PoCL: the kernel and global range each
// layout gets, the values against a host copy for every element type, the
// device checks, the kernel object's rules, and strided tensor copies of
// the OpenCL node.
#include <gtest/gtest.h>

#include "dnn/dtype.h"
#include "engine/tensor.h"
#include "opencl/global_settings.h"
#include "opencl/handle.h"
#include "opencl/kernel.h"
#include "opencl/runtime.h"
#include "support/opencl_node.h"
#include "support/relayout_case.h"

namespace {

using engine::CompNode;
using opencl_test::check_relayout;
using opencl_test::count_prefix;
using opencl_test::error_of;
using opencl_test::is_check;
using opencl_test::last_launch;
using opencl_test::Strided;
namespace ocl = dnn::opencl;

// Adds nothing to PoclTest; the suite has its own fixture type so that its cases are reported
// under PoclRelayout.
class PoclRelayout : public opencl_test::PoclTest {};

// One row of the layout table: a source and destination pair with the launch and the build options
// it must produce. The two layouts may differ in shape as long as they hold the same number of
// elements, as with 2x5 into 10.
struct LayoutCase {
    // Each is a shape followed by optional strides, counted in elements and not bytes. {4, 6} with
    // {8, 1} is four rows of six whose starts lie eight elements apart, so two elements are
    // skipped after each row. With no strides given the layout is dense.
    Strided src, dst;
    // Holds the kernel name, global range and local range without the call's own name, which the
    // test puts in front before comparing.
    const char* launch;   // the call log's line
    // Compared as exact text, so the leading space and the order of the defines matter.
    const char* options;  // before the device's own
};

// Pins the choice of kernel through the logged launch. A dense pair takes copy_contig, evenly
// strided rows take copy_2d, inner runs under two outer axes take copy_last_contig, and pairs with
// no shared run take copy_general. The values are compared as well, so a right launch with wrong
// data still fails.
TEST_F(PoclRelayout, EachLayoutGetsItsKernelAndRange) {
    // With SIZE_PER_ITEM=4 the item count is rounded up: 10 dense elements give 3 items, and 4
    // rows of 6 give 2x4. copy_general uses one item per element, so 5x3 gives 15.
    // copy_last_contig has one row of the range per outer index: 2x40 into 2x2x20 splits into 2*2
    // runs of 20, hence 1x4. Rows of 3 and rows of 4 share no inner boundary, so 4x3 into 3x4 is
    // general. An empty tensor is still launched, with range 0.
    const LayoutCase cases[] = {
            {{{2, 5}}, {{10}}, "copy_contig global=3 local=-", " -D TYPE_ENUM=1 -DSIZE_PER_ITEM=4"},
            {{{4, 6}, {8, 1}},
             {{24}},
             "copy_2d global=2x4 local=-x-",
             " -D TYPE_ENUM=1 -DSIZE_PER_ITEM=4"},
            {{{7}, {2}},
             {{7}},
             "copy_2d global=1x7 local=-x-",
             " -D TYPE_ENUM=1 -DSIZE_PER_ITEM=4"},
            {{{3, 5}},
             {{3, 5}, {9, 1}},
             "copy_2d global=2x3 local=-x-",
             " -D TYPE_ENUM=1 -DSIZE_PER_ITEM=4"},
            {{{3, 5}, {6, 1}},
             {{3, 5}, {7, 1}},
             "copy_2d global=2x3 local=-x-",
             " -D TYPE_ENUM=1 -DSIZE_PER_ITEM=4"},
            {{{9}, {-1}}, {{9}}, "copy_general global=9 local=-", " -D TYPE_ENUM=1 -DNDIM=1"},
            {{{5, 3}, {1, 5}},
             {{5, 3}},
             "copy_general global=15 local=-",
             " -D TYPE_ENUM=1 -DNDIM=2"},
            {{{2, 3, 4}, {16, 5, 1}},
             {{24}},
             "copy_last_contig global=1x6 local=-x-",
             " -D TYPE_ENUM=1 -DNDIM=3"},
            {{{4, 3}, {4, 1}},
             {{3, 4}, {5, 1}},
             "copy_general global=12 local=-",
             " -D TYPE_ENUM=1 -DNDIM=2"},
            {{{2, 40}, {50, 1}},
             {{2, 2, 20}, {60, 25, 1}},
             "copy_last_contig global=1x4 local=-x-",
             " -D TYPE_ENUM=1 -DNDIM=3"},
            {{{3, 0, 4}},
             {{0}},
             "copy_contig global=0 local=-",
             " -D TYPE_ENUM=1 -DSIZE_PER_ITEM=4"},
    };
    // One engine and one node serve the whole table, so programs built for an early case are still
    // there for later ones. The eleven rows use four distinct option strings between them.
    EXPECT_IN_CHILD({
        auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        for (const LayoutCase& c : cases) {
            // Names the failing row by its expected launch, since the assertions sit in a shared
            // loop.
            SCOPED_TRACE(c.launch);
            // Must come before the relayout: the checks below read the log as belonging to this
            // case alone, and a launch or build line left from the previous row would be taken for
            // this one's.
            shim.clear_call_log();
            // Runs the copy and checks the values; the launch it leaves in the log is what the
            // next lines inspect.
            check_relayout(cn, dnn::dtype::Float32(), c.src, c.dst);
            auto calls = shim.call_log();
            // Looks at the last launch only, so other logged calls of this case do not disturb the
            // comparison.
            EXPECT_EQ(std::string("clEnqueueNDRangeKernel ") + c.launch, last_launch(calls));
            // built once per options string; later cases reuse the program
            for (const auto& l : calls) {
                // 22 is the length of the prefix "clBuildProgram options". A case that reuses a
                // program logs no such line, and then this loop checks nothing, which is the
                // expected outcome and not a failure.
                if (l.compare(0, 22, "clBuildProgram options") == 0) {
                    // Compares the whole line, which also fixes the order: the operator's defines
                    // first, then the device's own flags.
                    EXPECT_EQ(std::string("clBuildProgram options=") + c.options +
                                      " -cl-fast-relaxed-math -cl-mad-enable",
                              l);
                }
            }
        }
    });
}

// Checks that a type is copied as the storage type its number selects, first for the supported
// types and then for the refusals: an element type with no OpenCL counterpart, and a source and
// destination of different types. A valid copy between the two refusals shows that the operator,
// which is one shared object, stays usable.
TEST_F(PoclRelayout, EveryElementTypeThroughIntegerStorage) {
    struct TypeCase {
        dnn::DType dtype;
        // The number expected after -D TYPE_ENUM= in the build options.
        int type_enum;
    };
    // Quantized types carry the number of the integer that stores them: QuantizedS8 shares 5 with
    // Int8, QuantizedS32 shares 3 with Int32 and Quantized8Asymm shares 6 with Uint8. Scale and
    // zero point play no part, because a relayout moves the stored integers unchanged.
    const TypeCase types[] = {
            {dnn::dtype::Float32(), 1},
            {dnn::dtype::Float16(), 2},
            {dnn::dtype::Int32(), 3},
            {dnn::dtype::Int16(), 4},
            {dnn::dtype::Int8(), 5},
            {dnn::dtype::Uint8(), 6},
            {dnn::dtype::QuantizedS8(0.5f), 5},
            {dnn::dtype::QuantizedS32(0.25f), 3},
            {dnn::dtype::Quantized8Asymm(0.5f, 3), 6},
    };
    // one program per element type (the two-axis general kernel; the
    // other kernels share its element typedef)
    const std::pair<Strided, Strided> layouts[] = {
            {{{6, 4}, {1, 6}}, {{6, 4}}},
            {{{5, 7}, {-9, 1}}, {{5, 7}}},
            {{{4, 3}, {4, 1}}, {{3, 4}, {5, 1}}},
    };
    // The types share one node, so a quantized type that comes after its plain integer can find
    // the program already built; the build line is therefore checked only if it appears.
    EXPECT_IN_CHILD({
        auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        for (const TypeCase& t : types) {
            // Three reasons for the general kernel: a transposed source, rows walked backwards
            // (stride -9 with rows of 7), and row lengths 3 and 4 that do not line up.
            for (const auto& l : layouts) {
                // Both loops feed the same assertions, so the trace has to name the type and the
                // source layout.
                SCOPED_TRACE(std::string(t.dtype.name()) + " " +
                             l.first.layout(t.dtype).to_string());
                shim.clear_call_log();
                check_relayout(cn, t.dtype, l.first, l.second);
                for (const auto& line : shim.call_log()) {
                    // Same prefix test as in the layout table, 22 characters long.
                    if (line.compare(0, 22, "clBuildProgram options") == 0) {
                        // Position 0 means the line starts with this text. The space after the
                        // number keeps an expected 1 from matching a longer number such as 10.
                        EXPECT_EQ(0u, line.find("clBuildProgram options= -D TYPE_ENUM=" +
                                                std::to_string(t.type_enum) + " "))
                                << line;
                    }
                }
            }
        }
        auto* op = static_cast<dnn::RelayoutForward*>(cn.env().dnn_handle()->relayout_opr());
        engine::DeviceTensor a(cn, dnn::TensorShape{4}, dnn::dtype::Bool());
        engine::DeviceTensor b(cn, dnn::TensorShape{4}, dnn::dtype::Bool());
        EXPECT_EQ("Unspport datatype convert for opencl", error_of([&] {
                      // Both sides are Bool with four elements, so the types and counts agree and
                      // only the lack of a kernel type for Bool can stop the call.
                      op->exec({a.raw_ptr(), a.layout()}, {b.raw_ptr(), b.layout()}, nullptr);
                  }));
        // the failed exec left nothing behind for the next one
        check_relayout(cn, dnn::dtype::Int8(), {{9}, {2}}, {{9}});
        engine::DeviceTensor f(cn, dnn::TensorShape{4});
        engine::DeviceTensor i32(cn, dnn::TensorShape{4}, dnn::dtype::Int32());
        EXPECT_TRUE(is_check(
                error_of([&] {
                    // Both tensors hold four elements, so it is the type half of the condition
                    // that fails. The message prints both halves, which is why the equal counts
                    // appear in it too.
                    op->exec({f.raw_ptr(), f.layout()}, {i32.raw_ptr(), i32.layout()}, nullptr);
                }),
                "src.dtype == dst.dtype && src.total_nr_elems() == dst.total_nr_elems()",
                "check Float32 == Int32 and 4 == 4"));
    });
}

// Passes different source handles to the same operator. The node's own handle and that of another
// node on the same device are accepted; a CPU handle and a handle of OpenCL device 1 are refused
// with different messages. The handle for device 1 lives in an inner block so that it is gone
// before its computing handle is destroyed, and the device handle goes last.
TEST_F(PoclRelayout, SourceDeviceChecks) {
    EXPECT_IN_CHILD({
        [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        CompNode same_device = CompNode::load("opencl0:1");
        auto* op = static_cast<dnn::RelayoutForward*>(cn.env().dnn_handle()->relayout_opr());
        EXPECT_EQ(op, cn.env().dnn_handle()->relayout_opr());
        // this handle's own source, and one of another node of the device (its
        // own addresses)
        check_relayout(cn, dnn::dtype::Float32(), {{4, 5}, {1, 4}}, {{4, 5}}, op,
                       cn.env().dnn_handle());
        check_relayout(cn, dnn::dtype::Float32(), {{4, 5}, {1, 4}}, {{4, 5}}, op,
                       same_device.env().dnn_handle(), same_device);

        engine::DeviceTensor a(cn, dnn::TensorShape{4}), b(cn, dnn::TensorShape{4});
        auto run = [&](dnn::Handle* src_handle) {
            // Returns the error text of one exec. The tensors are the same valid pair on each
            // call, so the source handle is the only thing that can change the result.
            return error_of([&] {
                op->exec({a.raw_ptr(), a.layout()}, {b.raw_ptr(), b.layout()}, src_handle);
            });
        };
        EXPECT_EQ("only relayout between opencl devices are supported",
                  run(CompNode::load("cpu0").env().dnn_handle()));
        // a handle of OpenCL device #1
        auto* runtime = opencl_test::property_of(cn).runtime;
        dnn::DeviceHandle* dev1 = dnn::create_device_handle(
                std::make_unique<dnn::DeviceContext>(uint32_t(dnn::Platform::OPENCL), 1));
        dnn::ComputingHandle* ch = nullptr;
        ocl::make_opencl_computing_handle(&ch, dev1, 0, runtime);
        {
            auto other = ocl::make_opencl_handle(ch);
            EXPECT_TRUE(is_check(run(other.get()), "!cross_dev",
                                 "cross opencl device copy unsupported"));
        }
        dnn::destroy_computing_handle(ch);
        dnn::destroy_device_handle(dev1);
    });
}

// Walks the kernel object through its order of use: options and file, kernel name, build, tensor
// arguments, plain arguments, sizes, run. Building without a name and adding tensors before a
// build both fail. Rebuilding the same name and options returns the same cl_kernel, while changing
// TYPE_ENUM from 1 to 5 gives a second cached one. A run, failed or not, clears the per-launch
// state, so the steps are repeated before the next launch; the compile options survive a
// successful run.
TEST_F(PoclRelayout, KernelObjectRules) {
    EXPECT_IN_CHILD({
        auto shim = opencl_test::start_engine_on_gpu("mali-g76");
        CompNode cn = CompNode::load("opencl0");
        auto* handle = static_cast<ocl::OpenCLHandle*>(cn.env().dnn_handle());
        ocl::OpenCLKernel kernel(handle);
        kernel.set_compile_options(" -D TYPE_ENUM=1 -DSIZE_PER_ITEM=4", "relayout");
        EXPECT_EQ(" -D TYPE_ENUM=1 -DSIZE_PER_ITEM=4 -cl-fast-relaxed-math -cl-mad-enable",
                  kernel.compile_options());
        EXPECT_EQ("No kernel name set when build kernel: relayout",
                  error_of([&] { kernel.build_kernel(); }));
        engine::DeviceTensor t(cn, dnn::TensorShape{8});
        EXPECT_TRUE(is_check(error_of([&] {
                                 // The build above failed for want of a name, so there is still no
                                 // kernel to take arguments. The empty name is also why the
                                 // expected message has two spaces after "kernel_name:".
                                 kernel.add_tensor_args({t.raw_ptr(), t.layout()});
                             }),
                             "m_kernel != nullptr",
                             "run build_kernel before add_tensor_args. kernel_name:  filename: "
                             "relayout compile_options: -D TYPE_ENUM=1 -DSIZE_PER_ITEM=4 "
                             "-cl-fast-relaxed-math -cl-mad-enable"));
        kernel.set_kernel_name("copy_contig");
        kernel.build_kernel();
        cl_kernel first = kernel.kernel();
        kernel.build_kernel();
        EXPECT_EQ(first, kernel.kernel());
        kernel.set_compile_options(" -D TYPE_ENUM=5 -DSIZE_PER_ITEM=4", "relayout");
        kernel.build_kernel();
        EXPECT_NE(first, kernel.kernel());
        EXPECT_EQ(2u, kernel.nr_cached_kernels());

        // a float tensor 16 bytes into its buffer: element offset 4
        uint8_t* base = t.raw_ptr();
        dnn::TensorLayout four(dnn::TensorShape{4}, dnn::dtype::Float32());
        kernel.set_compile_options(" -D TYPE_ENUM=1 -DSIZE_PER_ITEM=4", "relayout");
        kernel.set_kernel_name("copy_contig");
        kernel.build_kernel();
        EXPECT_TRUE(is_check(error_of([&] {
                                 // A float is 4 bytes, so dtype_size_log2 is 2 and the mask is 3.
                                 // An offset of 2 gives 2 & 3 = 2 and is refused, because the
                                 // offset could not be expressed in whole elements. The later
                                 // offset of 16 gives 0 and becomes element 4, which is why the
                                 // values read back are 4 to 7.
                                 kernel.add_tensor_args({base + 2, four});
                             }),
                             "!(cur_mem.offset & ((1 << dtype_size_log2) - 1))"));
        kernel.reset();
        kernel.set_compile_options(" -D TYPE_ENUM=1 -DSIZE_PER_ITEM=4", "relayout");
        float values[8] = {0, 1, 2, 3, 4, 5, 6, 7};
        cn.copy_to_device(base, values, sizeof(values));
        engine::DeviceTensor out(cn, dnn::TensorShape{4});
        kernel.set_kernel_name("copy_contig");
        kernel.build_kernel();
        kernel.add_tensor_args({base + 16, four});
        kernel.add_tensor_args({out.raw_ptr(), four});
        cl_int n = 4;
        kernel.set_args({{&n, sizeof(n)}});
        kernel.set_global_size(ocl::WorkSize(1, 1, 1));
        kernel.set_local_size(ocl::WorkSize(1, 1));
        EXPECT_TRUE(is_check(error_of([&] { kernel.run(); }),
                             "m_local_size.dimension() == 0 || m_local_size.dimension() == "
                             "m_global_size.dimension()",
                             "the dimension of local work size and global work size is not equal"));
        // the failed run reset the object
        EXPECT_TRUE(kernel.kernel_name().empty());
        kernel.set_compile_options(" -D TYPE_ENUM=1 -DSIZE_PER_ITEM=4", "relayout");
        kernel.set_kernel_name("copy_contig");
        kernel.build_kernel();
        kernel.add_tensor_args({base + 16, four});
        kernel.add_tensor_args({out.raw_ptr(), four});
        kernel.set_args({{&n, sizeof(n)}});
        kernel.set_global_size(ocl::WorkSize(1));
        EXPECT_TRUE(kernel.run());
        engine::HostTensor back;
        back.copy_from(out);
        cn.sync();
        for (int i = 0; i < 4; ++i) EXPECT_EQ(float(i + 4), back.ptr<float>()[i]);
        EXPECT_TRUE(kernel.filename().empty());
        EXPECT_EQ(" -D TYPE_ENUM=1 -DSIZE_PER_ITEM=4 -cl-fast-relaxed-math -cl-mad-enable",
                  kernel.compile_options());
        EXPECT_EQ("clEnqueueNDRangeKernel copy_contig global=1 local=-",
                  last_launch(shim.call_log()));

        EXPECT_TRUE(is_check(error_of([] { ocl::check_work_size({}, {}); }),
                             "global.dimension() && (local.dimension() == 0 || local.dimension() "
                             "== global.dimension())",
                             "the dimension of local work size and global work size is not equal"));
        EXPECT_EQ("{3,4}", ocl::WorkSize(3, 4).to_string());
        EXPECT_EQ("empty", ocl::WorkSize().to_string());
    });
}

// Covers the context and handle below the operators. The copied value is read only after
// synchronize(). Kind 3 is neither of the two copy directions used above it, and memset is refused
// outright. A CPU device handle is turned down when the computing handle is made, whereas a
// context made without a node can be created and is turned down only when a dnn handle is built on
// it.
TEST_F(PoclRelayout, ComputingContextAndHandle) {
    EXPECT_IN_CHILD({
        [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        dnn::Handle* handle = cn.env().dnn_handle();
        EXPECT_EQ(dnn::HandleType::OPENCL, handle->type());
        EXPECT_EQ(128u, handle->alignment_requirement());
        EXPECT_EQ(64u, handle->image2d_pitch_alignment());
        EXPECT_EQ("Unimplement matmul opr.\n", error_of([&] { handle->matmul_opr(); }));
        auto* ctx = static_cast<ocl::OpenCLComputingContext*>(
                handle->computing_handle()->context.get());
        engine::DeviceTensor dev(cn, dnn::TensorShape{4});
        float in[4] = {1, 2, 3, 4}, out[4] = {};
        ctx->memcpy(dev.raw_ptr(), in, sizeof(in), ocl::OpenCLComputingContext::HOST_TO_DEVICE);
        ctx->memcpy(out, dev.raw_ptr(), sizeof(out), ocl::OpenCLComputingContext::DEVICE_TO_HOST);
        ctx->synchronize();
        EXPECT_EQ(4.f, out[3]);
        EXPECT_EQ("Unsupport opencl memcpy kind", error_of([&] { ctx->memcpy(out, in, 4, 3); }));
        EXPECT_EQ("Unsupport memset in opencl", error_of([&] { ctx->memset(out, 0, 4); }));
        dnn::DeviceHandle* cpu = dnn::create_cpu_device_handle();
        dnn::ComputingHandle* ch = nullptr;
        EXPECT_EQ("platform should be OpenCL Platform",
                  error_of([&] { ocl::make_opencl_computing_handle(&ch, cpu, 0, nullptr); }));
        dnn::destroy_device_handle(cpu);
        // a context made through the library without a node
        dnn::DeviceHandle* plain = dnn::create_device_handle(
                std::make_unique<dnn::DeviceContext>(uint32_t(dnn::Platform::OPENCL), 0));
        dnn::ComputingHandle* unbound = dnn::create_computing_handle(plain, 0);
        EXPECT_EQ("OpenCL handle needs the computing context of an OpenCL comp node",
                  error_of([&] { dnn::Handle::make(unbound, 0); }));
        dnn::destroy_computing_handle(unbound);
        dnn::destroy_device_handle(plain);
    });
}

// The view has shape 4x3 with strides 1 and 4 over the 3x4 data, so element (r, c) lies at r + 4c.
// Since the data counts up from 0, that position is also the value: (1, 2) reads 9 and lands at
// 1*3+2 = 5 in the dense tensor. The first half copies from a device view with one general launch
// of 12 items, the second from the same view over host memory, and both must give the same result.
TEST_F(PoclRelayout, StridedTensorCopiesOfTheNode) {
    EXPECT_IN_CHILD({
        auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        engine::HostTensor host(cn, dnn::TensorShape{3, 4});
        for (int i = 0; i < 12; ++i) host.ptr<float>()[i] = float(i);
        engine::DeviceTensor dev;
        dev.copy_from(host);
        // the transposed view, made dense on the device
        dnn::TensorLayout t(dnn::TensorShape{4, 3}, dnn::dtype::Float32());
        t.stride[0] = 1;
        t.stride[1] = 4;
        engine::DeviceTensor view;
        view.reset(dev.storage(), t);
        engine::DeviceTensor dense(cn, dnn::TensorShape{4, 3});
        shim.clear_call_log();
        dense.copy_from_fixlayout(view);
        EXPECT_EQ("clEnqueueNDRangeKernel copy_general global=12 local=-",
                  last_launch(shim.call_log()));
        engine::HostTensor back;
        back.copy_from(dense);
        cn.sync();
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 3; ++c) EXPECT_EQ(float(c * 4 + r), back.ptr<float>()[r * 3 + c]);
        // a strided host source goes through a device copy and the relayout
        engine::HostTensor host_view;
        host_view.reset(host.storage(), t);
        engine::DeviceTensor dense2(cn, dnn::TensorShape{4, 3});
        dense2.copy_from_fixlayout(host_view);
        back.copy_from(dense2);
        cn.sync();
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 3; ++c) EXPECT_EQ(float(c * 4 + r), back.ptr<float>()[r * 3 + c]);
    });
}

// A global clear with a node still loaded: the next node gets another
// context, and each node's kernels must come from programs of its own
// context, whichever node asks for a program first.
TEST_F(PoclRelayout, ClearWithANodeLoadedKeepsEachNodeOnItsOwnContext) {
    // Both orders are needed: whichever node asks first after the clear is the one that could
    // leave a program of its context for the other to pick up.
    for (bool loaded_node_first : {true, false}) {
        // Tells the two orders apart in a failure message.
        SCOPED_TRACE(loaded_node_first ? "the loaded node first" : "the new node first");
        // Each order starts its own engine, so it does its own load, clear and reload. The first
        // relayout has the loaded node build a program before the clear, and the contexts are then
        // required to differ, as the rest would prove nothing if both nodes shared one.
        EXPECT_IN_CHILD({
            [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
            CompNode loaded = CompNode::load("opencl0");
            check_relayout(loaded, dnn::dtype::Float32(), {{6, 4}, {1, 6}}, {{6, 4}});
            ocl::opencl_clear_global_data();
            CompNode fresh = CompNode::load("opencl0:1");
            ASSERT_NE(opencl_test::property_of(loaded).context,
                      opencl_test::property_of(fresh).context);
            const CompNode order[] = {loaded_node_first ? loaded : fresh,
                                      loaded_node_first ? fresh : loaded};
            for (int round = 0; round < 2; ++round) {
                // In the second round each node runs again after the other has built and launched
                // the same kernels, which would expose a program swapped in by the other node.
                for (CompNode cn : order) {
                    // The transposed source takes the general kernel, the one the loaded node
                    // already used before the clear.
                    check_relayout(cn, dnn::dtype::Float32(), {{6, 4}, {1, 6}}, {{6, 4}});
                    // Gapped rows into a dense tensor take copy_2d, whose options differ from the
                    // general kernel's, so this asks for a second program.
                    check_relayout(cn, dnn::dtype::Float32(), {{4, 6}, {8, 1}}, {{24}});
                    // Int8 changes TYPE_ENUM, so this cannot be served by either of the Float32
                    // programs.
                    check_relayout(cn, dnn::dtype::Int8(), {{9}, {2}}, {{9}});
                }
            }
        });
    }
}

// Shape 2^31 x 2 holds 2^32 elements, one more than an unsigned 32-bit count can express, while
// the tensors behind the pointers hold only 8 floats each. The refusal therefore has to come
// before any launch, and the test checks both the error and that no clEnqueueNDRangeKernel was
// logged.
TEST_F(PoclRelayout, SizesBeyondThirtyTwoBitsAreRefusedBeforeLaunch) {
    EXPECT_IN_CHILD({
        auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        auto* op = static_cast<dnn::RelayoutForward*>(cn.env().dnn_handle()->relayout_opr());
        engine::DeviceTensor a(cn, dnn::TensorShape{8}), b(cn, dnn::TensorShape{2, 4});
        // a broadcast view: 2^31 rows read from one, into a layout that is
        // not really there; refused before anything touches memory
        dnn::TensorLayout src(dnn::TensorShape{size_t(1) << 31, 2}, dnn::dtype::Float32());
        src.stride[0] = 0;
        src.stride[1] = 1;
        dnn::TensorLayout dst(dnn::TensorShape{size_t(1) << 31, 2}, dnn::dtype::Float32());
        shim.clear_call_log();
        std::string err = error_of([&] {
            // Source and destination agree in type and element count, so the general relayout
            // check passes and the size limit is what refuses the call. Only the start of the
            // message is compared, since text follows the colon.
            op->exec({a.raw_ptr(), src}, {b.raw_ptr(), dst}, nullptr);
        });
        EXPECT_EQ(0u, err.find("relayout on OpenCL supports sizes and strides of 32 bits only: "))
                << err;
        EXPECT_EQ(0u, count_prefix(shim.call_log(), "clEnqueueNDRangeKernel"));
    });
}

}  // namespace
