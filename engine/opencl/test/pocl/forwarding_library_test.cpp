// The forwarding library itself, as the backend's later tests rely on it:
// what PoCL refuses is removed and recorded, launches and flushes are
// recorded, faults are injected.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opencl/kernel_sources.h"
#include "support/opencl_gpu.h"
#include "support/opencl_test_support.h"

namespace {

using opencl_test::count_prefix;

// Both creation calls must return CL_SUCCESS although they carry hints, and the call log must
// still show the hints: the two halves of "removed and recorded". The perf and priority hints of
// the context are looked up as 0x40c3 and 0x40cc, the queue's priority as 0x2. The launch covers
// 16 work items over a buffer of 16 ints. The host vector starts as sixteen 7s, so the zeros
// compared after the blocking read must have come from the device. The log line shows local=-
// because the launch passes a null local size.
TEST(ForwardingLibrary, RemovesAndRecordsTheHintsPoclRefuses) {
    // The log is copied before faults are injected, so the counts of one clFlush and one clFinish
    // leave out the later failing flushes. fail("clCreateBuffer", 1, 1, code) lets one call pass
    // and fails the next: first is a real buffer, the second call returns null with
    // CL_OUT_OF_RESOURCES in err, third is real again. fail("clFlush", 0, -1, code) skips none and
    // fails both flushes made here. The releases at the end cover out, first and third, as the
    // failed creation gave no handle. The registered source must outlive
    // clCreateProgramWithSource, hence the named string text.
    opencl_test::TempDir dir;
    EXPECT_IN_CHILD({
        opencl_test::Gpu shim(dir.path());
        cl_device_id device = shim.device();
        cl_platform_id platform = nullptr;
        ASSERT_EQ(CL_SUCCESS, clGetPlatformIDs(1, &platform, nullptr));
        const cl_context_properties props[] = {
                CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform),
                CL_CONTEXT_PERF_HINT_QCOM, CL_PERF_HINT_HIGH_QCOM,
                CL_CONTEXT_PRIORITY_HINT_QCOM, CL_PRIORITY_HINT_LOW_QCOM, 0};
        cl_int err = -1;
        cl_context context = clCreateContext(props, 1, &device, nullptr, nullptr, &err);
        ASSERT_EQ(CL_SUCCESS, err);
        const cl_queue_properties qprops[] = {CL_QUEUE_PROPERTIES, 0, CL_QUEUE_PRIORITY_KHR,
                                              CL_QUEUE_PRIORITY_MED_KHR, 0};
        cl_command_queue queue = clCreateCommandQueueWithProperties(context, device, qprops, &err);
        ASSERT_EQ(CL_SUCCESS, err);

        // A launch of a registered placeholder kernel, then a flush and a finish.
        std::string text = dnn::opencl::get_kernel_source("eye");
        const char* src = text.c_str();
        size_t length = text.size();
        cl_program program = clCreateProgramWithSource(context, 1, &src, &length, &err);
        ASSERT_EQ(CL_SUCCESS, clBuildProgram(program, 1, &device, "", nullptr, nullptr));
        cl_kernel kernel = clCreateKernel(program, "placeholder_eye", &err);
        cl_mem out = clCreateBuffer(context, CL_MEM_READ_WRITE, 16 * sizeof(int), nullptr, &err);
        ASSERT_EQ(CL_SUCCESS, clSetKernelArg(kernel, 0, sizeof(cl_mem), &out));
        const size_t global = 16;
        ASSERT_EQ(CL_SUCCESS, clEnqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, nullptr,
                                                     0, nullptr, nullptr));
        EXPECT_EQ(CL_SUCCESS, clFlush(queue));
        EXPECT_EQ(CL_SUCCESS, clFinish(queue));
        std::vector<int> values(16, 7);
        EXPECT_EQ(CL_SUCCESS, clEnqueueReadBuffer(queue, out, CL_TRUE, 0, 16 * sizeof(int),
                                                  values.data(), 0, nullptr, nullptr));
        EXPECT_EQ(std::vector<int>(16, 0), values);

        auto calls = shim.call_log();
        EXPECT_EQ(1u, count_prefix(calls, "clCreateContext perf_hint=0x40c3 priority_hint=0x40cc"));
        EXPECT_EQ(1u, count_prefix(calls, "clCreateCommandQueueWithProperties priority=0x2"));
        EXPECT_EQ(1u, count_prefix(calls, "clEnqueueNDRangeKernel placeholder_eye global=16 local=-"));
        EXPECT_EQ(1u, count_prefix(calls, "clFlush"));
        EXPECT_EQ(1u, count_prefix(calls, "clFinish"));

        // An injected failure of a creation call sets its error code.
        shim.fail("clCreateBuffer", 1, 1, CL_OUT_OF_RESOURCES);
        cl_mem first = clCreateBuffer(context, CL_MEM_READ_WRITE, 64, nullptr, &err);
        EXPECT_NE(nullptr, first);
        EXPECT_EQ(nullptr, clCreateBuffer(context, CL_MEM_READ_WRITE, 64, nullptr, &err));
        EXPECT_EQ(CL_OUT_OF_RESOURCES, err);
        cl_mem third = clCreateBuffer(context, CL_MEM_READ_WRITE, 64, nullptr, &err);
        EXPECT_NE(nullptr, third);
        shim.fail("clFlush", 0, -1, CL_INVALID_COMMAND_QUEUE);
        EXPECT_EQ(CL_INVALID_COMMAND_QUEUE, clFlush(queue));
        EXPECT_EQ(CL_INVALID_COMMAND_QUEUE, clFlush(queue));

        for (cl_mem m : {out, first, third}) clReleaseMemObject(m);
        clReleaseKernel(kernel);
        clReleaseProgram(program);
        clReleaseCommandQueue(queue);
        clReleaseContext(context);
    });
}

}  // namespace
