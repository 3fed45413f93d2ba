/*
 * Checks how a device description is built from the answers a device gives to its queries: which
 * vendor, series, model and version come out, which names and limits are kept, and what is
 * refused. A shim changes the shown device behind one device id, build() then constructs a
 * description and gathers its result, error text and warnings, and tables of cases compare these.
 * The shown device has to be set before build(), since the queries run during construction.
 */
#include "opencl/device_info.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/opencl_gpu.h"
#include "support/opencl_test_support.h"

namespace {

using dnn::opencl::GPUVendor;
using dnn::opencl::OpenCLDeviceInfo;

// The start of the warning for a GPU that is not recognised. Whatever follows it in the log is
// left out of the comparison.
const std::string kWarning =
        "[dnn] use unknown gpu, you should better contract with engine team to add this gpu: ";

// The outcome of one construction. Either info is set and error reads "<no error>", or info is
// null and error holds the message, so error has to be checked before info is used.
struct Built {
    std::unique_ptr<OpenCLDeviceInfo> info;
    std::string error;
    size_t warnings = 0;
};

// Constructs a description of the device and turns an engine error into text. The error is caught
// inside the logged block, so warnings logged before a failure are still counted. Exceptions of
// other types are not caught here.
Built build(cl_device_id device) {
    Built b;
    b.error = "<no error>";
    auto log = opencl_test::engine_log_of([&] {
        try {
            b.info = std::make_unique<OpenCLDeviceInfo>(device);
        } catch (const engine::EngineError& e) {
            b.error = e.what();
            b.error.pop_back();  // the engine error's newline
        }
    });
    // Adds 1 for each record that begins with the warning, whatever its tag or level.
    for (const auto& r : log) b.warnings += r.text.compare(0, kWarning.size(), kWarning) == 0;
    return b;
}

// Describes a device to show. Cases that have no interest in images leave the extensions null and
// the pitch at -1, while the pitch cases below set both.
VynOpenclGpuDevice gpu(const char* vendor, const char* name, const char* version,
                       const char* extensions = nullptr, long long pitch = -1) {
    return VynOpenclGpuDevice{1, vendor, name, version, extensions, pitch, 0};
}

// The version is major * 100 + minor, so "OpenCL 1.2" gives 102 and "OpenCL 3.0" gives 300. For
// Adreno the number in the version text is split: 640 becomes series 6 and model 40, while a lone
// 6 is not recognised. Series 0 does not by itself bring a warning: the NVIDIA case and the last
// case have it and stay silent.
TEST(OpenCLDeviceInfo, ClassifiesTheShownDevice) {
    // Made outside the child, so the directory exists before the child starts and outlasts it.
    opencl_test::TempDir dir;
    // The two checks after the loop fix how the type is packed into one word: vendor from bit 1,
    // series from bit 6, model from bit 11. For the first case that is 4 + 384 + 81920 = 82308.
    // The last case has series and model 0, so its 0x3e is the vendor value 31 shifted by one.
    EXPECT_IN_CHILD({
        opencl_test::Gpu shim(dir.path());
        cl_device_id device = shim.device();
        struct Case {
            VynOpenclGpuDevice shown;
            GPUVendor vendor;
            uint32_t series, model;
            uint16_t version;
            // How many unknown-GPU warnings the case must log, 0 or 1 in this table.
            size_t warnings;
        } cases[] = {
                {gpu("QUALCOMM", "QUALCOMM Adreno(TM)", "OpenCL 2.0 Adreno(TM) 640"),
                 GPUVendor::QUALCOMM, 6, 40, 200, 0},
                {gpu("QUALCOMM", "QUALCOMM Adreno(TM)", "OpenCL 2.0 Adreno(TM) 6"),
                 GPUVendor::QUALCOMM, 0, 0x12457, 200, 1},
                {gpu("ARM", "Mali-G76", "OpenCL 2.0 v1.r26p0"), GPUVendor::ARM, 2, 76, 200, 0},
                {gpu("ARM", "Mali-T880", "OpenCL 1.2 v1.r12p0"), GPUVendor::ARM, 1, 880, 102, 0},
                {gpu("ARM", "Immortalis-G715", "OpenCL 3.0 v1"), GPUVendor::ARM, 0, 0x1a67d7, 300, 1},
                {gpu("Intel(R) Corporation", "Intel(R) Kabylake GT2", "OpenCL 3.0 NEO"),
                 GPUVendor::INTEL, 1, 0xa7d35, 300, 0},
                {gpu("Intel(R) Corporation", "Intel(R) UHD Graphics 620", "OpenCL 3.0 NEO"),
                 GPUVendor::INTEL, 0, 0x1b2cce, 300, 1},
                {gpu("NVIDIA Corporation", "NVIDIA GeForce RTX", "OpenCL 3.0 CUDA"),
                 GPUVendor::NVIDIA, 0, 0x1cda79, 300, 0},
                {gpu("Advanced Micro Devices, Inc.", "gfx906", "OpenCL 2.0 AMD-APP"),
                 GPUVendor::AMD, 3, 0x17d069, 200, 0},
                {gpu("Advanced Micro Devices, Inc.", "gfx1030", "OpenCL 2.0 AMD-APP"),
                 GPUVendor::AMD, 0, 0x112ee, 200, 1},
                {gpu("Imagination Technologies", "PowerVR Rogue GE8320", "OpenCL 1.2 build 1.13"),
                 GPUVendor::IMAGINATION, 1, 8320, 102, 0},
                {gpu("Imagination Technologies", "PowerVR Rogue", "OpenCL 1.2 build 1.13"),
                 GPUVendor::IMAGINATION, 0, 0x1086bc, 102, 1},
                {gpu("Vyn Test Devices", "Vyn Test GPU", "OpenCL 1.2 vyn-test"),
                 GPUVendor::OTHER_VENDOR, 0, 0, 102, 0},
        };
        for (const Case& c : cases) {
            // The device id stays the same through the loop. What changes is the answers it gives,
            // which the next build reads afresh.
            shim.set_device(c.shown);
            Built b = build(device);
            // Stops at the first failed build, because info would be null in the lines below.
            ASSERT_EQ("<no error>", b.error) << c.shown.name;
            EXPECT_EQ(c.vendor, b.info->m_gpu_type.vendor()) << c.shown.name;
            EXPECT_EQ(c.series, b.info->m_gpu_type.series()) << c.shown.name;
            EXPECT_EQ(c.model, b.info->m_gpu_type.model()) << c.shown.name;
            EXPECT_EQ(c.version, b.info->m_opencl_version) << c.shown.name;
            EXPECT_EQ(c.warnings, b.warnings) << c.shown.name;
            EXPECT_EQ(device, b.info->m_device_id);
        }
        shim.set_device(cases[0].shown);
        EXPECT_EQ(2u << 1 | 6u << 6 | 40u << 11, build(device).info->m_gpu_type.word());
        shim.set_device(cases[12].shown);
        EXPECT_EQ(0x3eu, build(device).info->m_gpu_type.word());
    });
}

// The device name is kept in lower case together with the terminating zero of the query. The
// expected strings therefore give their length: "mali-g76" has 8 characters and is compared as 9,
// and the Adreno text has 25 and is compared as 26.
TEST(OpenCLDeviceInfo, RecordsNameExtensionsAndLimits) {
    opencl_test::TempDir dir;
    // The call log is cleared just before the build without local memory, so the counts cover that
    // build alone. The pitch alignment is not asked for either, since that device names no
    // extension that would need it.
    EXPECT_IN_CHILD({
        opencl_test::Gpu shim(dir.path(), "mali-g76");
        cl_device_id device = shim.device();
        Built b = build(device);
        ASSERT_EQ("<no error>", b.error);
        const OpenCLDeviceInfo& info = *b.info;
        EXPECT_EQ(std::string("mali-g76\0", 9), info.m_device_name);
        EXPECT_NE(std::string::npos, info.m_extensions.find("cl_khr_priority_hints"));
        EXPECT_NE(std::string::npos, info.m_extensions.find("cl_khr_byte_addressable_store"));
        EXPECT_TRUE(info.m_support_image2d_from_buffer);
        EXPECT_EQ(64u, info.m_image_pitch_alignment);
        EXPECT_GT(info.m_image2d_max_width, 0u);
        EXPECT_GT(info.m_image2d_max_height, 0u);
        EXPECT_GT(info.m_max_work_group_size, 0u);
        EXPECT_GT(info.m_max_mem_alloc_size, 0u);
        EXPECT_GT(info.m_local_mem_size, 0u);

        // QUALCOMM devices are named by their version text.
        shim.use_profile("adreno640");
        EXPECT_EQ(std::string("opencl 2.0 adreno(tm) 640\0", 26), build(device).info->m_device_name);

        // Without local memory the size is not asked for.
        VynOpenclGpuDevice none = gpu("ARM", "Mali-G76", "OpenCL 2.0 v1");
        none.local_mem_none = 1;
        shim.set_device(none);
        shim.clear_call_log();
        Built no_local = build(device);
        EXPECT_EQ(0u, no_local.info->m_local_mem_size);
        EXPECT_FALSE(no_local.info->m_support_image2d_from_buffer);
        EXPECT_EQ(0u, no_local.info->m_image_pitch_alignment);
        auto calls = shim.call_log();
        EXPECT_EQ(1u, opencl_test::count_prefix(calls, "clGetDeviceInfo 0x1022"));  // LOCAL_MEM_TYPE
        EXPECT_EQ(0u, opencl_test::count_prefix(calls, "clGetDeviceInfo 0x1023"));  // LOCAL_MEM_SIZE
        EXPECT_EQ(0u, opencl_test::count_prefix(calls, "clGetDeviceInfo 0x104a"));  // PITCH_ALIGNMENT
    });
}

// A device that cannot be described raises an error and does not yield a partly filled
// description. The pitch has to be a power of two: 0 fails the first half of the check, and 48
// fails the second because 48 & 47 is 32. A version needs a dot and a numeric major part. With
// major * 100 + minor, 700.0 would give 70000, more than the 65535 that 16 bits can hold.
TEST(OpenCLDeviceInfo, RefusesWhatItCannotDescribe) {
    opencl_test::TempDir dir;
    EXPECT_IN_CHILD({
        opencl_test::Gpu shim(dir.path(), "passthrough");
        cl_device_id device = shim.device();
        using opencl_test::is_check;
        // PoCL's own device is a CPU.
        EXPECT_TRUE(is_check(build(device).error, "m_gpu_type.info.vendor != NO_GPU",
                             "No GPU in current device"));

        const char* kPitch = "cl_khr_image2d_from_buffer";
        struct Case {
            // The expression and message are compared with the error of the build, and extra is
            // empty where the check adds no text.
            VynOpenclGpuDevice shown;
            std::string expr, extra;
        } cases[] = {
                {gpu("QUALCOMM", "Adreno", "OpenCL 1.2 Adreno(TM) 506"),
                 "device_sub_version >= 100 && device_sub_version <= 899", ""},
                {gpu("Advanced Micro Devices, Inc.", "gfx600", "OpenCL 2.0 AMD-APP"),
                 "device_version == 7 || device_version == 8 || device_version == 9",
                 "ROCm only support gfx7, gfx8 and gfx9 GPUS, device name(gfx600)"},
                {gpu("ARM", "Mali-G76", "OpenCL 2.0 v1", kPitch, 0),
                 "m_image_pitch_alignment && !(m_image_pitch_alignment & (m_image_pitch_alignment - 1))",
                 "invalid CL_DEVICE_IMAGE_PITCH_ALIGNMENT: 0"},
                {gpu("ARM", "Mali-G76", "OpenCL 2.0 v1", kPitch, 48),
                 "m_image_pitch_alignment && !(m_image_pitch_alignment & (m_image_pitch_alignment - 1))",
                 "invalid CL_DEVICE_IMAGE_PITCH_ALIGNMENT: 48"},
                {gpu("ARM", "Mali-G76", "OpenCL 2"), "pos != std::string::npos", ""},
                {gpu("ARM", "Mali-G76", "OpenCL x.0"), "version == \"OpenCL <major>.<minor> ...\"",
                 "bad CL_DEVICE_VERSION: OpenCL x.0"},
                {gpu("ARM", "Mali-G76", "OpenCL 700.0"), "version == \"OpenCL <major>.<minor> ...\"",
                 "bad CL_DEVICE_VERSION: OpenCL 700.0"},
        };
        for (const Case& c : cases) {
            // Replaces the description shown for the same device, so the cases do not depend on
            // one another.
            shim.set_device(c.shown);
            EXPECT_TRUE(is_check(build(device).error, c.expr, c.extra)) << c.shown.version;
        }
    });
}

// The error has to carry the text of the failing call as it is written in the source, spacing
// included. Both that text and the order of the queries are fixed here, so adding, moving or
// rewording a query in the constructor means adapting this table.
TEST(OpenCLDeviceInfo, FailedQueryRaisesWithTheCallsText) {
    opencl_test::TempDir dir;
    EXPECT_IN_CHILD({
        opencl_test::Gpu shim(dir.path(), "mali-g76");
        cl_device_id device = shim.device();
        struct Case {
            // The number of clGetDeviceInfo calls let through before one fails. A text takes two
            // calls, one for its size and one for its contents, so the type and four texts use
            // calls 0 to 8 and the first limit is call 9.
            unsigned skip;
            std::string text;
        } cases[] = {
                {0, "clGetDeviceInfo(m_device_id, CL_DEVICE_TYPE, sizeof(cl_device_type), &device_type, "
                    "nullptr)"},
                {1, "clGetDeviceInfo(m_device_id, info, 0, nullptr, &res_size)"},
                {2, "clGetDeviceInfo(m_device_id, info, res_size, &res[0], nullptr)"},
                // type, vendor x2, name x2, version x2, extensions x2, then the limits
                {9, "clGetDeviceInfo(m_device_id, CL_DEVICE_IMAGE2D_MAX_WIDTH, sizeof(size_t), "
                    "&m_image2d_max_width, nullptr)"},
                {12, "clGetDeviceInfo(m_device_id, CL_DEVICE_MAX_MEM_ALLOC_SIZE, sizeof(unsigned long "
                     "long), &max_alloc_size, nullptr)"},
                {13, "clGetDeviceInfo( m_device_id, CL_DEVICE_IMAGE_PITCH_ALIGNMENT, sizeof(size_t), "
                     "&m_image_pitch_alignment, nullptr)"},
                {15, "clGetDeviceInfo(m_device_id, CL_DEVICE_LOCAL_MEM_SIZE, sizeof(cl_ulong), "
                     "&local_size, nullptr)"},
        };
        for (const Case& c : cases) {
            // Fails a single call after the skipped ones. The build after the loop passes, which
            // shows that no failure is left over.
            shim.fail("clGetDeviceInfo", c.skip, 1, CL_INVALID_DEVICE);
            // Compared as a prefix, because the message goes on with the place of the call, which
            // the test does not fix.
            std::string what = build(device).error;
            EXPECT_EQ(0u, what.find("opencl error -33: CL_INVALID_DEVICE (" + c.text + " at ::"))
                    << what;
        }
        EXPECT_EQ("<no error>", build(device).error);
    });
}

}  // namespace
