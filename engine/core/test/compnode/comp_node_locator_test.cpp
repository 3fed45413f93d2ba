// Locator texts, capability words and what loading each device type does.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/engine_checks.h"
#include "engine/comp_node.h"
#include "engine/comp_node_env.h"

namespace engine {
namespace {

using DT = CompNode::DeviceType;
using Locator = CompNode::Locator;

// For MULTITHREAD texts the two numbers swap places: the one joined to the type name lands in
// stream and the one after the colon in device. So "multithread4:1" gives device 1 and stream 4,
// while "cpu12:34" gives device 12 and stream 34.
struct ParseCase {
    const char* text;
    DT type;
    int device;
    int stream;
};

// An omitted stream reads as 0, and an x in place of the device number reads as -1. "cpu:1" leaves
// out the device and gets 0, yet a bare "xpu" means the same as "xpux", device -1.
TEST(CompNodeLocator, ParsesValidTexts) {
    // "multithread:default" is 19 characters long, so its number is read from the 21st on. That
    // read is loose: in " 7abc" the leading space and the trailing letters are ignored and 7
    // remains, whereas other forms refuse trailing letters, as "cpu0:1a" below shows.
    const ParseCase cases[] = {
            {"cpu0", DT::CPU, 0, 0},
            {"cpux", DT::CPU, -1, 0},
            {"cpu:1", DT::CPU, 0, 1},
            {"cpux:3", DT::CPU, -1, 3},
            {"cpu12:34", DT::CPU, 12, 34},
            {"gpu2:3", DT::CUDA, 2, 3},
            {"xpu", DT::XPU, -1, 0},
            {"xpux", DT::XPU, -1, 0},
            {"xpu1:2", DT::XPU, 1, 2},
            {"cpu:default", DT::CPU, Locator::DEVICE_CPU_DEFAULT, 0},
            {"multithread:default:2", DT::MULTITHREAD, Locator::DEVICE_MULTITHREAD_DEFAULT, 2},
            {"multithread:default: 7abc", DT::MULTITHREAD, Locator::DEVICE_MULTITHREAD_DEFAULT, 7},
            // the 20th character is skipped whatever it is
            {"multithread:default#3", DT::MULTITHREAD, Locator::DEVICE_MULTITHREAD_DEFAULT, 3},
            {"multithread4", DT::MULTITHREAD, 0, 4},
            {"multithread4:1", DT::MULTITHREAD, 1, 4},
            {"multithreadx:2", DT::MULTITHREAD, 2, -1},
            {"opencl1", DT::OPENCL, 1, 0},
            {"hexagon0:0", DT::HEXAGON, 0, 0},
            {"cadence2", DT::CADENCE, 2, 0},
            {"cambricon0:1", DT::CAMBRICON, 0, 1},
            {"fpga3", DT::FPGA, 3, 0},
            {"rocm1:2", DT::ROCM, 1, 2},
            {"atlas0", DT::ATLAS, 0, 0},
            {"enflame5", DT::ENFLAME, 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Locator loc = Locator::parse(c.text);
        EXPECT_EQ(c.type, loc.type);
        EXPECT_EQ(c.device, loc.device);
        EXPECT_EQ(c.stream, loc.stream);
    }
}

TEST(CompNodeLocator, RefusesInvalidTexts) {
    // A valid start is not enough: a dangling colon ("cpu0:"), a trailing letter ("cpu0x") and a
    // thread count of zero ("multithread0") are refused. 4294967296 is 2 to the 32nd, which cut to
    // 32 bits would become 0 and pass for a valid stream. "mc40" has no text form although
    // DT::MC40 exists.
    const char* cases[] = {
            "", "cp", "cpu", "gpu", "cpu0:", "cpu0:1a", "cpu0x", "cpuy", "cpu:", "cpu:x",
            "multithread0", "multithread", "multithread:1", "multithread:default",
            "multithread:default:", "multithread:default:abc", "mc40", "tpu0", "abc0",
            "opencl", "hexagonx:", "cpu-1",
            // numbers beyond 32 bits come from files: refused, not wrapped
            "cpu99999999999", "cpu0:4294967296", "multithread:default:99999999999",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_ENGINE_ERROR(Locator::parse(text), std::string("invalid comp node id: ") + text);
    }
}

// The text is a normal form, not the text that was parsed: the stream is written even when it is
// 0, as in "cpux:0".
TEST(CompNodeLocator, TextForm) {
    struct Case {
        Locator loc;
        const char* text;
    };
    // DEVICE_CPU_DEFAULT decides the text before the type does, so even a MULTITHREAD locator
    // prints "cpu:default", and its stream is dropped. Streams -1, -2 and -3 print as words. For
    // MULTITHREAD the device takes the place after the colon, so there it is device -1 that prints
    // COPY, where a CPU prints x.
    const Case cases[] = {
            {{DT::CPU, Locator::DEVICE_CPU_DEFAULT, 5}, "cpu:default"},
            {{DT::MULTITHREAD, Locator::DEVICE_CPU_DEFAULT, 3}, "cpu:default"},
            {{DT::MULTITHREAD, Locator::DEVICE_MULTITHREAD_DEFAULT, 2}, "multithread:default:2"},
            {{DT::MULTITHREAD, 0, 4}, "multithread4:0"},
            {{DT::MULTITHREAD, -1, 4}, "multithread4:COPY"},
            {{DT::CPU, -1, 0}, "cpux:0"},
            {{DT::CPU, 0, -1}, "cpu0:COPY"},
            {{DT::CPU, 1, -2}, "cpu1:REMOTE_SEND"},
            {{DT::OPENCL, 2, -3}, "opencl2:LOOP_SWAP"},
            {{DT::CUDA, 2, 3}, "gpu2:3"},
            {{DT::XPU, -1, 0}, "xpux:0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.text, c.loc.to_string());
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_ASSERTION((Locator{DT::CPU, -5, 0}.to_string()), "device >= 0");
    EXPECT_ENGINE_ERROR((Locator{static_cast<DT>(13), 0, 0}.to_string()), "bad device type");
}

// Locators are compared, not texts, because to_string() normalizes: "xpu" parses to device -1,
// prints as "xpux:0" and parses back to the same locator. A change to one of the two functions
// must keep the other in step.
TEST(CompNodeLocator, TextRoundTrip) {
    const char* texts[] = {"cpu0",           "cpux",    "cpu:1",       "gpu2:3",
                           "multithread4:1", "xpu",     "cpu:default", "multithread:default:2",
                           "opencl1:2",      "cadence3", "multithread8"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        Locator loc = Locator::parse(text);
        EXPECT_EQ(loc, Locator::parse(loc.to_string()));
    }
}

// XPU becomes CPU and device -1 becomes 0, while the stream is kept: "cpux:2" turns into CPU
// device 0, stream 2. The CPU default device is negative too but must come through unchanged. A
// named stream such as COPY is negative and is refused.
TEST(CompNodeLocator, ToPhysical) {
    EXPECT_EQ((Locator{DT::CPU, 0, 0}), Locator::parse("xpu").to_physical());
    EXPECT_EQ((Locator{DT::CPU, 0, 2}), Locator::parse("cpux:2").to_physical());
    EXPECT_EQ((Locator{DT::CUDA, 3, 1}), Locator::parse("gpu3:1").to_physical());
    Locator cpu_default = Locator::parse("cpu:default");
    EXPECT_EQ(cpu_default, cpu_default.to_physical());
    EXPECT_ASSERTION((Locator{DT::CPU, 0, CompNode::Stream::COPY}.to_physical()), "stream >= 0");
}

// Each word is the full set of flags expected for a type. 83 is 64 + 16 + 2 + 1, so bits 0, 1, 4
// and 6 must be reported and the other tested bits must not; HEXAGON with 0 must deny all eight.
TEST(CompNodeLocator, CapabilityWords) {
    struct Case {
        DT type;
        uint32_t word;
    };
    const Case cases[] = {{DT::XPU, 83},        {DT::CUDA, 76},     {DT::CPU, 83},
                          {DT::CAMBRICON, 76},  {DT::FPGA, 18},     {DT::OPENCL, 7},
                          {DT::HEXAGON, 0},     {DT::CADENCE, 48},  {DT::ROCM, 76},
                          {DT::ATLAS, 76},      {DT::ENFLAME, 16},  {DT::MULTITHREAD, 83},
                          {DT::MC40, 12}};
    for (const auto& c : cases) {
        // Asking for one bit at a time catches a flag too many as well as one missing. A new flag
        // above bit 7 would need a higher limit here.
        for (uint32_t bit = 0; bit < 8; ++bit) {
            uint32_t mask = 1u << bit;
            EXPECT_EQ((c.word & mask) != 0, CompNode::contain_flag(c.type, mask))
                    << static_cast<int>(c.type) << " bit " << bit;
        }
    }
    // One value past the known types and one below them, so both ends of the range check are
    // covered.
    EXPECT_ENGINE_ERROR(CompNode::contain_flag(static_cast<DT>(13), 1), "unexpected device type");
    EXPECT_ENGINE_ERROR(CompNode::contain_flag(static_cast<DT>(-1), 1), "unexpected device type");
}

// These texts parse without error; it is load() that refuses the type, with a message naming it.
TEST(CompNodeLoad, DisabledDeviceTypes) {
    struct Case {
        const char* text;
        const char* msg;
    };
    const Case cases[] = {
            {"gpu0", "cuda disabled at compile time"},
            {"cambricon0", "cambricon disabled at compile time"},
            {"fpga0", "fpga disabled at compile time"},
            {"rocm0", "rocm disabled at compile time"},
            {"atlas0", "atlas disabled at compile time"},
            {"enflame0", "enflame disabled at compile time"},
    };
    for (const auto& c : cases)
        EXPECT_ENGINE_ERROR(CompNode::load(c.text), c.msg);
    // Built by hand because parse() refuses "mc40".
    EXPECT_ENGINE_ERROR(CompNode::load(Locator{DT::MC40, 0, 0}), "mc40 disabled at compile time");
    // The two-argument load takes the physical locator as given, so XPU is not resolved to CPU
    // here and counts as a bad type. The one-argument load of "xpu" works, as XpuResolvesToCpu
    // shows.
    EXPECT_ENGINE_ERROR(CompNode::load(Locator{DT::XPU, 0, 0}, Locator{DT::XPU, 0, 0}),
                        "bad device type");
    EXPECT_ASSERTION(CompNode::load(Locator{static_cast<DT>(13), 0, 0}),
                     "phy_device_type_num < NR_DEVICE_TYPE",
                     "bad device type; maybe new device type is added but NR_DEVICE_TYPE is "
                     "not modified?");
    EXPECT_ASSERTION(CompNode::load(Locator{DT::CPU, 0, CompNode::Stream::COPY}), "stream >= 0");
}

// With no factory registered the device count is 0, so the valid range is empty and even device 0
// is outside it. This relies on tests that fill the slot registering an empty factory again when
// they are done.
TEST(CompNodeLoad, NoOpenCLDeviceWithoutBackend) {
    EXPECT_ASSERTION(CompNode::load("opencl0"), "locator.device >= 0 && locator.device < nr_gpu",
                     "request opencl device #0 out of valid range [0, 0)");
}

// A node keeps both locators: the logical one stays as asked for (XPU, device -1), the physical
// one is what it resolved to. device_type() and to_string() follow the physical one.
TEST(CompNodeLoad, XpuResolvesToCpu) {
    CompNode cn = CompNode::load("xpu");
    EXPECT_EQ((Locator{DT::CPU, 0, 0}), cn.locator());
    EXPECT_EQ((Locator{DT::XPU, -1, 0}), cn.locator_logical());
    EXPECT_EQ(DT::CPU, cn.device_type());
    EXPECT_EQ("cpu0:0", cn.to_string());
    EXPECT_EQ("invalid", CompNode().to_string());
}

// There is a single Hexagon node, so both spellings give the same one and stream 1 is refused.
// Plain memory calls and sync work on it, while calls that need the real device raise an error.
TEST(CompNodeLoad, HexagonPlaceholder) {
    CompNode a = CompNode::load("hexagon0:0");
    EXPECT_EQ(a, CompNode::load("hexagon0"));
    EXPECT_EQ(DT::HEXAGON, a.device_type());
    EXPECT_EQ(1u, a.get_mem_addr_alignment());
    EXPECT_NE(a.mem_node(), CompNode::default_cpu().mem_node());
    EXPECT_ASSERTION(CompNode::load("hexagon0:1"),
                     "locator_physical.device == 0 && locator_physical.stream == 0",
                     "no comp node hexagon0:1, there is only one hexagon comp node hexagon0:0");
    const char* disabled =
            "hexagon is disabled at compile time; no operations should be dispatched to the "
            "fake hexagon comp node";
    EXPECT_ENGINE_ERROR(a.create_event(), disabled);
    EXPECT_ENGINE_ERROR(a.get_mem_status_bytes(), disabled);
    EXPECT_ENGINE_ERROR(a.get_uid(), "get_uid is not impl yet");
    EXPECT_ASSERTION(a.env().dnn_handle(), "init");
    EXPECT_ENGINE_ERROR(a.add_callback([] {}),
                        "Unsupported add callback to comp node hexagon0:0");

    // memory is plain host memory; copies to a CPU node go through its queue
    auto* p = static_cast<int*>(a.alloc_device(sizeof(int)));
    int v = 42, back = 0;
    a.copy_to_device(p, &v, sizeof(v));
    CompNode cpu = CompNode::load("cpu0");
    a.peer_copy_to(cpu, &back, p, sizeof(int));
    // The copy is queued on the CPU node, so back may still be 0 before this sync, and p must not
    // be freed until the copy has run.
    cpu.sync();
    EXPECT_EQ(42, back);
    a.free_device(p);
    CompNode cadence = CompNode::load("cadence0");
    EXPECT_ASSERTION(a.peer_copy_to(cadence, &back, &v, sizeof(int)),
                     "dest_impl->env().property().type == DeviceType::CPU",
                     "Hexagon peer_copy_to only implemented for CPU");
    a.sync();
    CompNode::sync_all();
}

// Unlike Hexagon, each device and stream pair gets its own node, and memory counts as the default
// CPU's. Memory status answers with zeros instead of an error.
TEST(CompNodeLoad, CadencePlaceholder) {
    CompNode a = CompNode::load("cadence1");
    EXPECT_EQ(a, CompNode::load("cadence1"));
    EXPECT_NE(a, CompNode::load("cadence1:1"));
    EXPECT_EQ(DT::CADENCE, a.device_type());
    EXPECT_EQ(CompNode::default_cpu().mem_node(), a.mem_node());
    EXPECT_EQ(std::make_pair(size_t(0), size_t(0)), a.get_mem_status_bytes());
    EXPECT_ENGINE_ERROR(a.create_event(), "Using create_event of fake cadence compnode");
    EXPECT_ENGINE_ERROR(a.env().dnn_handle(), "dnn handle is not created.");
    EXPECT_ENGINE_ERROR(a.env().dispatcher(), "bad device type: expected=2 actual=7");
    // Devices 0 to 3 exist, so 4 is the first one out of range. The parsed locator is passed as
    // the physical one too, so that the -1 of "cadencex" reaches the check as it is.
    for (const char* text : {"cadence4", "cadencex"}) {
        SCOPED_TRACE(text);
        // -1 read as an unsigned byte is 255
        EXPECT_ASSERTION(CompNode::load(Locator::parse(text), Locator::parse(text)),
                         "logical_device == 0 || logical_device == 1 || logical_device == 2 || "
                         "logical_device == 3",
                         "Invalid cadence dsp device ID.");
    }
}


// A default-made node names no device: every operation refuses it the way
// change_stream does, none reads through it.
TEST(CompNodeLoad, InvalidNodeRefusesEveryOperation) {
    CompNode none, cpu = CompNode::default_cpu();
    EXPECT_FALSE(none.valid());
    // Printing is the exception: it must work on an invalid node, so that messages can name it.
    EXPECT_EQ("invalid", none.to_string());
    char byte = 0;
    // std::function<void()> discards results, so calls of different return types fit in one list.
    // peer_copy_to appears twice because the invalid node must be refused as source and as
    // destination. A new CompNode operation needs an entry here.
    std::vector<std::function<void()>> ops = {
            [&] { none.alloc_device(8); },
            [&] { none.free_device(&byte); },
            [&] { none.alloc_host(8); },
            [&] { none.free_host(&byte); },
            [&] { none.copy_to_host(&byte, &byte, 1); },
            [&] { none.copy_to_device(&byte, &byte, 1); },
            [&] { none.peer_copy_to(cpu, &byte, &byte, 1); },
            [&] { cpu.peer_copy_to(none, &byte, &byte, 1); },
            [&] { none.get_mem_addr_alignment(); },
            [&] { none.get_mem_padding(); },
            [&] { none.create_event(); },
            [&] { none.sync(); },
            [&] { none.mem_node(); },
            [&] { none.get_mem_status_bytes(); },
            [&] { none.locator(); },
            [&] { none.locator_logical(); },
            [&] { none.create_seq_recorder(); },
            [&] { none.add_callback([] {}); },
            [&] { none.get_uid(); },
            [&] { none.change_stream(1); },
            [&] { none.device_type(); },
            [&] { none.env(); },
    };
    // Each call must stop at the m_impl check. The index counts from 0 in list order, so operation
    // 7 is the copy from the CPU node to the invalid one.
    for (size_t i = 0; i < ops.size(); ++i)
        EXPECT_ASSERTION(ops[i](), "m_impl") << "operation " << i;
}

}  // namespace
}  // namespace engine
