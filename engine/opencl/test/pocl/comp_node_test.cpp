// OpenCL comp nodes on PoCL: loading, the device list, device memory
// bookkeeping, host-device copies with their warnings, mapped host buffers,
// peer copies, events and the global teardown.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/comp_node_env.h"
#include "engine/tensor.h"
#include "opencl/comp_node.h"
#include "opencl/device_info.h"
#include "opencl/global_settings.h"
#include "opencl/runtime.h"
#include "support/opencl_node.h"

namespace {

using engine::CompNode;
using engine::DeviceTensor;
using engine::HostTensor;
using opencl_test::count_prefix;
using opencl_test::engine_log_of;
using opencl_test::error_of;
using opencl_test::is_check;
using opencl_test::memory_of;
using opencl_test::texts_of;

// Adds nothing to PoclTest but a suite name for the tests below.
class PoclCompNode : public opencl_test::PoclTest {};

// Returns the "runtime" log texts that begin with prefix, in the order they were logged. A text
// shorter than the prefix does not match, and an empty result means that no such message was
// logged, which several tests rely on.
std::vector<std::string> warnings(const std::vector<platform::LogRecord>& records,
                                  const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& t : texts_of(records, "runtime"))
        if (t.compare(0, prefix.size(), prefix) == 0) out.push_back(t);
    return out;
}

// A node is found by its device and stream, and "opencl0" means the same pair as "opencl0:0". A
// new stream on a known device gets its own queue but reuses the device's context.
TEST_F(PoclCompNode, SamePairSameNodeAnotherStreamAnotherQueue) {
    // The call log is cleared after the first node exists, so the counts of no clCreateContext and
    // one clCreateCommandQueue belong to the second node alone. The shim shows a single device,
    // which makes index 1 the first one out of range. The calls that are refused at the end must
    // raise these exact texts.
    EXPECT_IN_CHILD({
        [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
        CompNode a;
        auto logs = engine_log_of([&] { a = CompNode::load("opencl0"); });
        auto texts = texts_of(logs, "runtime");
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(0u, texts[0].find("opencl device list:\n  #0: platform=(")) << texts[0];
        EXPECT_NE(
                std::string::npos,
                texts[0].find("device=(QUALCOMM Adreno(TM), QUALCOMM, OpenCL 2.0 Adreno(TM) 640)"));
        EXPECT_EQ(1u, opencl_test::count_of(
                              texts,
                              "init opencl device #0: version=`OpenCL 2.0 Adreno(TM) 640' "
                              "profile=0"));

        EXPECT_EQ(a, CompNode::load("opencl0"));
        EXPECT_EQ(a, CompNode::load("opencl0:0"));
        EXPECT_EQ(CompNode::DeviceType::OPENCL, a.device_type());
        shim.clear_call_log();
        CompNode b = CompNode::load("opencl0:1");
        EXPECT_NE(a, b);
        EXPECT_NE(opencl_test::property_of(a).queue, opencl_test::property_of(b).queue);
        // one context per device, shared by the nodes
        EXPECT_EQ(opencl_test::property_of(a).context, opencl_test::property_of(b).context);
        EXPECT_EQ(0u, count_prefix(shim.call_log(), "clCreateContext"));
        EXPECT_EQ(1u, count_prefix(shim.call_log(), "clCreateCommandQueue"));
        EXPECT_EQ(2u, engine::OpenCLCompNode::nr_nodes());

        EXPECT_TRUE(is_check(error_of([] { CompNode::load("opencl1"); }),
                             "locator.device >= 0 && locator.device < nr_gpu",
                             "request opencl device #1 out of valid range [0, 1)"));
        EXPECT_EQ(128u, a.get_mem_addr_alignment());
        EXPECT_EQ(0u, a.get_mem_padding());
        EXPECT_EQ("Unsupported add callback to comp node opencl0:0",
                  error_of([&] { a.add_callback([] {}); }));
        EXPECT_EQ("get_uid is not impl yet", error_of([&] { a.get_uid(); }));
    });
}

// Streams 0 to 1023 fill the table, so stream 1024 is the first pair that needs a slot beyond it
// and must be refused. Finding an existing pair takes no new slot, which is why stream 7 still
// loads when the table is full.
TEST_F(PoclCompNode, TheTableHoldsAThousandAndTwentyFourNodes) {
    EXPECT_IN_CHILD({
        [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
        for (int stream = 0; stream < 1024; ++stream)
            CompNode::load("opencl0:" + std::to_string(stream));
        EXPECT_EQ(1024u, engine::OpenCLCompNode::nr_nodes());
        EXPECT_TRUE(is_check(error_of([] { CompNode::load("opencl0:1024"); }),
                             "sd.nr_node < sd.MAX_NR_COMP_NODE", "too many CompNode allocated"));
        // the pairs already made are still found
        EXPECT_EQ(CompNode::load("opencl0:7"), CompNode::load("opencl0:7"));
    });
}

// Addresses are numbers kept by a manager per node, and get_cl_mem turns a span into a buffer and
// an offset. It adds the signed third argument to the address, takes the allocation that starts at
// or before the result, and requires the whole span to lie inside the size that was asked for, not
// the padded range. So (q + 100, 0, -90) means q + 10 and finds the buffer of q.
TEST_F(PoclCompNode, DeviceMemoryBookkeeping) {
    // The fixed start addresses hold for a fresh process, hence the child. In the refusals, q - 16
    // is p + 112, past the 100 bytes of p, and q + 90 with 11 bytes ends at 101, one byte too far.
    // Nothing lies before p, so p - 16 and p - 1 find no allocation at all. The status counts
    // requested bytes: 100 + 100 + 128 + 4 = 332, without the padding and without the other node's
    // 8 bytes. The refused free and the zero-byte request must leave that sum as it was.
    EXPECT_IN_CHILD({
        [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        CompNode other = CompNode::load("opencl0:1");
        // the first two managers of a process
        auto p = reinterpret_cast<uint64_t>(cn.alloc_device(100));
        EXPECT_EQ(0x327BED80u, p);
        EXPECT_EQ(0x3C7F0780u, reinterpret_cast<uint64_t>(other.alloc_device(8)));

        auto& mm = memory_of(cn);
        auto q = reinterpret_cast<uint64_t>(cn.alloc_device(100));
        EXPECT_EQ(p + 128, q);  // 100 bytes take 128
        auto r = reinterpret_cast<uint64_t>(cn.alloc_device(128));
        auto s = reinterpret_cast<uint64_t>(cn.alloc_device(4));
        EXPECT_EQ(q + 128, r);
        EXPECT_EQ(r + 256, s);  // 128 bytes take 256

        auto ref = mm.get_cl_mem(q + 10, 20, 0);
        EXPECT_EQ(10u, ref.offset);
        EXPECT_NE(mm.get_cl_mem(p, 100, 0).mem, ref.mem);
        EXPECT_EQ(ref.mem, mm.get_cl_mem(q + 100, 0, -90).mem);
        // a span that starts before its allocation: in the one before, or in none
        EXPECT_TRUE(is_check(
                error_of([&] { mm.get_cl_mem(q, 16, -16); }),
                "origin_ptr <= cur_ptr && cur_ptr + size_in_bytes <= origin_ptr + "
                "mem_info.second.size",
                dnn::ssprintf("invalid get_cl_mem request: origin_ptr=%p cur_ptr=%p "
                              "req_size=16 mem_size=100",
                              reinterpret_cast<void*>(p), reinterpret_cast<void*>(q - 16))));
        EXPECT_TRUE(is_check(
                error_of([&] { mm.get_cl_mem(p, 16, -16); }), "it != m_ptr2clmem.begin()",
                dnn::ssprintf("invalid memory request: %p", reinterpret_cast<void*>(p - 16))));
        EXPECT_TRUE(is_check(
                error_of([&] { mm.get_cl_mem(q + 90, 11, 0); }),
                "origin_ptr <= cur_ptr && cur_ptr + size_in_bytes <= origin_ptr + "
                "mem_info.second.size",
                dnn::ssprintf("invalid get_cl_mem request: origin_ptr=%p cur_ptr=%p "
                              "req_size=11 mem_size=100",
                              reinterpret_cast<void*>(q), reinterpret_cast<void*>(q + 90))));
        EXPECT_TRUE(is_check(
                error_of([&] { mm.get_cl_mem(p - 1, 1, 0); }), "it != m_ptr2clmem.begin()",
                dnn::ssprintf("invalid memory request: %p", reinterpret_cast<void*>(p - 1))));

        auto status = cn.get_mem_status_bytes();
        EXPECT_EQ(mm.total_size(), status.first);
        EXPECT_EQ(mm.total_size() - 332, status.second);

        // best fit: the freed 128-byte range, not the rest of the space
        cn.free_device(reinterpret_cast<void*>(p));
        EXPECT_EQ(p, reinterpret_cast<uint64_t>(cn.alloc_device(100)));
        EXPECT_TRUE(is_check(error_of([&] { cn.free_device(reinterpret_cast<void*>(q + 8)); }),
                             "iter != m_ptr2clmem.end()"));
        std::string zero = error_of([&] { cn.alloc_device(0); });
        EXPECT_EQ(0u, zero.find("opencl error -61: CL_INVALID_BUFFER_SIZE (err_num at ::")) << zero;
        EXPECT_EQ(mm.total_size() - 332, cn.get_mem_status_bytes().second);
    });
}

// Sends three sets of values through the same buffers: i * 0.5, then n - i, then i + 3. They
// differ from pass to pass so that data left over from an earlier pass would fail the comparison.
TEST_F(PoclCompNode, CopiesThroughMappedAndPlainHostMemory) {
    EXPECT_IN_CHILD({
        [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        const size_t n = 1000;
        HostTensor mapped(cn, dnn::TensorShape{n});
        float* host = mapped.ptr<float>();
        for (size_t i = 0; i < n; ++i) host[i] = float(i) * 0.5f;
        DeviceTensor dev(cn, dnn::TensorShape{n});
        std::vector<float> plain(n, -1.f);
        auto logs = engine_log_of([&] {
            // A source that is a whole mapped buffer must raise no h2d warning. The copy unmaps
            // it, so host may not be touched again until the sync has mapped it back.
            dev.copy_from(mapped);  // a device copy from the mapped buffer
            // The target is plain memory, which costs the one d2h warning. The read does not
            // block, so plain has to stay alive and unread until the sync below.
            cn.copy_to_host(plain.data(), dev.raw_ptr(), n * sizeof(float));
            // Finishes the queue, which completes the read into plain and maps the source buffer
            // again. The check of the host address further down depends on this.
            cn.sync();
        });
        EXPECT_EQ(0u, warnings(logs, "warning 1/10 opencl h2d").size());
        EXPECT_EQ(1u,
                  warnings(logs, "warning 1/10 opencl d2h copy src is not from host buf").size());
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(float(i) * 0.5f, plain[i]) << i;

        // mapped again at the same address by the finish; written and read back
        EXPECT_EQ(host, mapped.ptr<float>());
        for (size_t i = 0; i < n; ++i) host[i] = float(n - i);
        dev.copy_from(mapped);
        HostTensor back(cn, dnn::TensorShape{n});
        back.copy_from(dev);
        cn.sync();
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(float(n - i), back.ptr<float>()[i]) << i;

        // plain memory in, mapped out
        for (size_t i = 0; i < n; ++i) plain[i] = float(i) + 3;
        logs = engine_log_of([&] {
            // A plain source costs an h2d warning. It is numbered 1/10 although a d2h warning was
            // logged before, so the two directions are counted apart.
            cn.copy_to_device(dev.raw_ptr(), plain.data(), n * sizeof(float));
            // Queued behind the write above on the same node, so it reads the new values and not
            // the n - i of the pass before.
            back.copy_from(dev);
            // Until this returns, the contents of back are not ready to be compared.
            cn.sync();
        });
        EXPECT_EQ(1u, warnings(logs,
                               "warning 1/10 opencl h2d copy src is not from host buf; this "
                               "may cause degraded performance: src=")
                              .size());
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(float(i) + 3, back.ptr<float>()[i]) << i;
    });
}

// A mapped buffer waiting for the next finish to be mapped again may go
// before that finish: the finish must not map a released buffer.
TEST_F(PoclCompNode, MappedBufferFreedBeforeTheFinishThatRemapsIt) {
    // Tries both directions: src goes after a device copy has read from it, and dst goes while a
    // read into it may still be pending. In both cases the sync that follows must raise nothing.
    // The final read through a third mapped tensor shows that the values i + 0.25 reached the
    // device even though their source was released before the finish.
    EXPECT_IN_CHILD({
        [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        const size_t n = 256;
        DeviceTensor dev(cn, dnn::TensorShape{n});
        {
            HostTensor src(cn, dnn::TensorShape{n});
            for (size_t i = 0; i < n; ++i) src.ptr<float>()[i] = float(i) + 0.25f;
            dev.copy_from(src);  // unmaps src until the next finish
        }
        EXPECT_EQ("<no error>", error_of([&] { cn.sync(); }));
        {
            HostTensor dst(cn, dnn::TensorShape{n});
            cn.copy_to_host(dst.raw_ptr(), dev.raw_ptr(), n * sizeof(float));  // non-blocking
        }
        EXPECT_EQ("<no error>", error_of([&] { cn.sync(); }));
        HostTensor back(cn, dnn::TensorShape{n});
        back.copy_from(dev);
        cn.sync();
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(float(i) + 0.25f, back.ptr<float>()[i]) << i;
    });
}

// Makes twelve copies that each deserve a warning and expects ten warnings, numbered 1/10 to
// 10/10, then silence. The limit spans separate copy calls, so this needs a child in which no h2d
// warning has been logged yet.
TEST_F(PoclCompNode, TheNonMappedCopyWarningsStopAtTen) {
    EXPECT_IN_CHILD({
        [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        DeviceTensor dev(cn, dnn::TensorShape{16});
        HostTensor mapped(cn, dnn::TensorShape{32});
        std::vector<float> plain(16, 1.f);
        std::vector<std::vector<platform::LogRecord>> per_copy;
        for (int i = 0; i < 12; ++i) {
            // Captures the log of one copy at a time, so that a warning can be matched to the copy
            // that caused it and not just counted in total.
            per_copy.push_back(engine_log_of([&] {
                // a part of a mapped buffer is not a mapped buffer
                const void* src =
                        i == 3 ? static_cast<const void*>(mapped.raw_ptr()) : plain.data();
                // Copy 3 passes the start of a mapped buffer of 32 floats but asks for 16. The
                // address alone would match, the size does not, so it is warned about like the
                // plain copies and takes number 4/10.
                cn.copy_to_device(dev.raw_ptr(), src, 16 * sizeof(float));
            }));
        }
        cn.sync();
        for (int i = 0; i < 12; ++i) {
            // This prefix takes in warnings of either direction, so an unexpected d2h message
            // would also break the counts.
            auto w = warnings(per_copy[i], "warning ");
            // Copy i carries number i + 1: copy 0 logs "warning 1/10" and copy 9 logs "warning
            // 10/10". Copies 10 and 11 are past the limit.
            if (i < 10) {
                ASSERT_EQ(1u, w.size()) << i;
                EXPECT_EQ(0u, w[0].find("warning " + std::to_string(i + 1) + "/10 opencl h2d copy"))
                        << w[0];
            } else {
                // The copy itself is still made after the limit, as the values read back at the
                // end show.
                EXPECT_TRUE(w.empty()) << i;
            }
        }
        // a blocking read (the peer copy to a CPU node) logs nothing
        CompNode cpu = CompNode::load("cpu0");
        DeviceTensor on_cpu(cpu, dnn::TensorShape{16});
        auto logs = engine_log_of([&] {
            // The last of the twelve copies came from plain, so the device holds sixteen ones
            // here, whatever copy 3 took from the mapped buffer. The sync with the CPU node is
            // needed before on_cpu is read, because the copy runs as part of that node's work.
            on_cpu.copy_from(dev);
            cpu.sync();
        });
        EXPECT_TRUE(warnings(logs, "warning ").empty());
        for (int i = 0; i < 16; ++i) EXPECT_EQ(1.f, on_cpu.ptr<float>()[i]);
    });
}

// The caller may free or reuse a plain source as soon as copy_to_device returns, even though the
// queue has not been finished. A copy that went on reading the caller's memory would fail here.
TEST_F(PoclCompNode, HostSourceMayGoRightAfterTheCopy) {
    EXPECT_IN_CHILD({
        [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        const size_t n = 1 << 16;
        DeviceTensor dev(cn, dnn::TensorShape{n});
        for (int round = 0; round < 4; ++round) {
            {
                // The value changes with the round, from 1 to 4, so a copy that never arrived
                // would show up as the value of the round before.
                std::vector<float> src(n, float(round + 1));
                // The source dies at the brace right after this call, with no sync in between.
                cn.copy_to_device(dev.raw_ptr(), src.data(), n * sizeof(float));
            }
            // what reuses the freed memory must not reach the device
            std::vector<float> junk(n, -7.f);
            // Comes after junk has been filled. Junk has the size of the freed source and is
            // likely to get the same memory, so a late read of that address would carry -7 to the
            // device.
            cn.sync();
            // The result is read through a mapped buffer made anew in each round, so it cannot
            // hold values of an earlier one.
            HostTensor back(cn, dnn::TensorShape{n});
            back.copy_from(dev);
            // The read is queued like the other copies, so back may not be compared before this.
            cn.sync();
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(float(round + 1), back.ptr<float>()[i]) << i;
            // Uses junk after the copy, so that the vector and its fill are not without effect.
            EXPECT_EQ(-7.f, junk[0]);
        }
    });
}

// Sends the squares 0, 1, 4 up to 3969 from mapped memory to a, on to b within the node, and from
// there to a CPU node. One comparison at the end then covers the whole chain.
TEST_F(PoclCompNode, PeerCopies) {
    // Two targets are refused. Another stream of the same device counts as another node and fails,
    // although it shares the context. The hexagon node fails because its type is not CPU. Its
    // memory comes from alloc_device and has no tensor to own it, so the test frees it by hand on
    // the node that made it.
    EXPECT_IN_CHILD({
        [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        HostTensor host(cn, dnn::TensorShape{64});
        for (int i = 0; i < 64; ++i) host.ptr<float>()[i] = float(i * i);
        DeviceTensor a(cn, dnn::TensorShape{64}), b(cn, dnn::TensorShape{64});
        a.copy_from(host);
        b.copy_from(a);  // on the node
        CompNode cpu = CompNode::load("cpu0");
        DeviceTensor c(cpu, dnn::TensorShape{64});
        c.copy_from(b);  // on the CPU node's worker, in order with its work
        cpu.sync();
        for (int i = 0; i < 64; ++i) ASSERT_EQ(float(i * i), c.ptr<float>()[i]) << i;

        DeviceTensor other(CompNode::load("opencl0:1"), dnn::TensorShape{64});
        EXPECT_TRUE(is_check(error_of([&] { other.copy_from(a); }), "this == dest_impl",
                             "unimplemented peer_copy_to for cross-opencl context"));
        CompNode hexagon = CompNode::load("hexagon0");
        void* h = hexagon.alloc_device(64 * sizeof(float));
        EXPECT_TRUE(is_check(error_of([&] { cn.peer_copy_to(hexagon, h, a.raw_ptr(), 256); }),
                             "dest_impl->env().property().type == DeviceType::CPU",
                             "opencl peer_copy_to only implemented for CPU"));
        hexagon.free_device(h);
    });
}

// An event is finished by finishing the whole queue, once per record: asking start three times
// costs one clFinish. The answer is kept per event, so end still needs a clFinish of its own,
// although it was recorded before the first one ran. Asking an event that was never recorded is an
// error, and the elapsed time is 0.0 even for events made with NEED_TIMER.
TEST_F(PoclCompNode, EventsFinishTheQueueOnce) {
    EXPECT_IN_CHILD({
        [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        auto start = cn.create_event(CompNode::Event::NEED_TIMER);
        auto end = cn.create_event(CompNode::Event::NEED_TIMER);
        EXPECT_TRUE(is_check(error_of([&] { start->finished(); }), "m_recorded"));
        start->record();
        end->record();
        shim.clear_call_log();
        EXPECT_TRUE(start->finished());
        EXPECT_TRUE(start->finished());
        start->host_wait();
        EXPECT_EQ(1u, count_prefix(shim.call_log(), "clFinish"));
        end->host_wait();
        EXPECT_EQ(2u, count_prefix(shim.call_log(), "clFinish"));
        EXPECT_EQ(0.0, start->elapsed_time(*end));
        end->record();
        EXPECT_EQ("unimplemented opencl device_wait_by",
                  error_of([&] { end->device_wait(CompNode::load("cpu0")); }));
        for (int level : {1, 2}) {
            // This setting is static and holds for all events, so it is put back to 0 after the
            // loop.
            CompNode::Event::sm_cpu_sync_level = level;
            // A new record makes the event unfinished again. Without it the wait would be answered
            // from the earlier finish and the count would stay at 2.
            end->record();
            // Levels 1 and 2 add one clFinish each, which brings the total from 2 to 4.
            end->host_wait();
        }
        CompNode::Event::sm_cpu_sync_level = 0;
        EXPECT_EQ(4u, count_prefix(shim.call_log(), "clFinish"));
    });
}

// The teardown order is nodes first, through finalize, then the global OpenCL data. After both,
// the context has been released once and no node is left, yet tensors of the old node may still be
// alive and must be able to go without an error.
TEST_F(PoclCompNode, FinalizeThenClearThenStartAfresh) {
    // In the second half the same locator is loaded again. It must create a context of its own and
    // a manager with another start address, so nothing of the torn-down node is reused, and a
    // round trip of the values 10 to 13 shows that the new node works.
    EXPECT_IN_CHILD({
        [[maybe_unused]] auto shim = opencl_test::start_engine_on_gpu();
        CompNode cn = CompNode::load("opencl0");
        auto kept = std::make_unique<DeviceTensor>(cn, dnn::TensorShape{8});
        auto kept_host = std::make_unique<HostTensor>(cn, dnn::TensorShape{8});
        kept->raw_ptr();
        kept_host->raw_ptr();
        shim.clear_call_log();
        CompNode::finalize();
        dnn::opencl::opencl_clear_global_data();
        auto calls = shim.call_log();
        EXPECT_EQ(1u, count_prefix(calls, "clReleaseContext"));
        EXPECT_EQ(0u, engine::OpenCLCompNode::nr_nodes());

        auto logs = engine_log_of([&] {
            // Both tensors outlive their node. Releasing them is tolerated, and the message is
            // logged once for the two releases together.
            kept.reset();
            kept_host.reset();
        });
        EXPECT_EQ(1u,
                  opencl_test::count_of(texts_of(logs, "runtime"),
                                        "opencl comp node method called after global finalize"));

        shim.clear_call_log();
        CompNode again = CompNode::load("opencl0");
        EXPECT_EQ(1u, count_prefix(shim.call_log(), "clCreateContext"));
        // a new manager: the third draw of the process
        auto p = reinterpret_cast<uint64_t>(again.alloc_device(4));
        EXPECT_NE(0x327BED80u, p);
        HostTensor host(again, dnn::TensorShape{4});
        for (int i = 0; i < 4; ++i) host.ptr<float>()[i] = float(i + 10);
        DeviceTensor dev;
        dev.copy_from(host);
        HostTensor back;
        back.copy_from(dev);
        again.sync();
        for (int i = 0; i < 4; ++i) EXPECT_EQ(float(i + 10), back.ptr<float>()[i]);
        again.free_device(reinterpret_cast<void*>(p));
    });
}

}  // namespace
