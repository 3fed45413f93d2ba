/*
 * Decides which graph loader a model load uses and on which device its network lands. A
 * LoadContext hands out loaders by index, either kept and shared or made afresh, along with the
 * mutex that guards the shared ones. It also turns the client's device option into a load config
 * whose callback rewrites a locator of the model and, for the multithread device, can pin the
 * workers to CPUs. A separate function pins the calling thread by a 32-bit mask.
 */
#include "sdk/model/load_context.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/comp_node_env.h"
#include "engine/error.h"
#include "sdk/log.h"
#include "sdk/options.h"

namespace sdk {

namespace ser = engine::serialization;
using Locator = engine::CompNode::Locator;
using DeviceType = engine::CompNode::DeviceType;

namespace {

constexpr int kMaxCpu = 1023;

// A range test, so it takes the device constants from CPU to MULTITHREAD as one unbroken run. It
// refuses a bad type when the config is made, before a locator is remapped.
void check_device_type(int type) {
    if (type < VYN_DEVICE_CPU || type > VYN_DEVICE_MULTITHREAD) sdk_fail("Unsupported dev type");
}

// Worker k of the node runs on cpus[k]; an id outside 0..1023 gives an
// empty set, which the system refuses (and that is ignored).
void pin_workers(const Locator& locator, std::shared_ptr<const std::vector<int>> cpus) {
    engine::CompNode node = engine::CompNode::load(locator.to_physical(), locator);
    engine_assert_expr("node.valid()", node.valid());
    // The list is captured as a shared pointer, so it lives as long as the dispatcher keeps the
    // callback.
    node.env().dispatcher()->set_affinity([cpus](size_t k) {
        // Pid 0 below means the calling thread, so this has to run on the worker it pins. With
        // cpus {4, 5}, worker 1 gets the set {5}.
        cpu_set_t set;
        CPU_ZERO(&set);
        if (k < cpus->size() && (*cpus)[k] >= 0 && (*cpus)[k] <= kMaxCpu) CPU_SET((*cpus)[k], &set);
        (void)sched_setaffinity(0, sizeof(set), &set);
    });
}

}  // namespace

// Option 1 is read once: changing it later doesn't alter how this context hands out loaders and
// mutexes.
LoadContext::LoadContext() : m_per_load(global_option(1) != 0) {}

LoadContext::~LoadContext() = default;

// In per-load mode, or for index -1, the loader is new and isn't kept here; an index of 0 or more
// gives the same loader at each call. Per-load mode doesn't check the index.
std::shared_ptr<ser::GraphLoader> LoadContext::get(int index) {
    if (m_per_load) return ser::GraphLoader::make();
    if (index < -1) sdk_fail("LoadContext index < -1");
    if (index == -1) return ser::GraphLoader::make();
    // Covers only the lookup and the creation; use of the loader is guarded by load_mutex().
    std::lock_guard<std::mutex> lock(m_map_mutex);
    std::shared_ptr<ser::GraphLoader>& loader = m_loaders[index];
    if (!loader) loader = ser::GraphLoader::make();
    return loader;
}

// Null where get() makes a fresh loader. load_network() also takes a non-null mutex as the sign
// that the loader is shared. The shared indexes have one mutex between them, so their loads run
// one at a time.
std::mutex* LoadContext::load_mutex(int index) {
    return !m_per_load && index >= 0 ? &m_load_mutex : nullptr;
}

// For the multithread device, stream_id is the worker count, and cpu_ids must be null or point to
// that many ints.
ser::LoadConfig LoadContext::make_load_config(const DeviceOption& option) {
    check_device_type(option.device_type);
    std::shared_ptr<const std::vector<int>> cpus;
    if (option.device_type == VYN_DEVICE_MULTITHREAD) {
        if (option.stream_id < 1 || option.stream_id > kMaxMultithreadWorkers)
            sdk_error(10, "MULTITHREAD DeviceOption.stream_id " + std::to_string(option.stream_id) +
                                  " is not a worker count of 1 to " +
                                  std::to_string(kMaxMultithreadWorkers));
        // copied now: the workers apply their pinning when they next run,
        // after the caller's array may be gone
        if (option.cpu_ids)
            cpus = std::make_shared<const std::vector<int>>(option.cpu_ids,
                                                            option.cpu_ids + option.stream_id);
    }
    ser::LoadConfig config;
    // The copied option still carries the caller's cpu_ids pointer, so the callback goes by the
    // copied list instead.
    config.comp_node_remap = [option, cpus](Locator& locator) {
        // Mapping comes first because pinning loads the node of the rewritten locator.
        map_device_locator(option, locator);
        if (cpus) pin_workers(locator, cpus);
    };
    return config;
}

// Rewrites type, device and stream in place. Only the CPU case can make use of the device the
// model was saved with; the others take dev_id as it is.
void map_device_locator(const DeviceOption& option, Locator& locator) {
    switch (option.device_type) {
        case VYN_DEVICE_CPU: {
            locator.type = DeviceType::CPU;
            int d = option.dev_id;
            // The default-CPU constant is tested apart, so that it is never taken for a shift.
            if (d == Locator::DEVICE_CPU_DEFAULT || d >= 0) {
                locator.device = d;
            } else {
                // the model's own device, shifted by -d
                int device = 0;
                // Model device 1 with dev_id -2 gives 1 - (-2) = 3. The builtin reports an
                // overflow, which in plain signed arithmetic would be undefined.
                if (__builtin_sub_overflow(locator.device, d, &device))
                    sdk_fail("DeviceOption.dev_id " + std::to_string(d) +
                             " shifts the model's device " + std::to_string(locator.device) +
                             " out of range");
                locator.device = device;
            }
            locator.stream = option.stream_id;
            return;
        }
        case VYN_DEVICE_CUDA:
            locator.type = DeviceType::CUDA;
            break;
        case VYN_DEVICE_OPENCL:
            locator.type = DeviceType::OPENCL;
            break;
        case VYN_DEVICE_HEXAGON:
            locator.type = DeviceType::HEXAGON;
            break;
        case VYN_DEVICE_MULTITHREAD:
            locator.type = DeviceType::MULTITHREAD;
            break;
        default:
            sdk_fail("Unsupported dev type");
    }
    locator.device = option.dev_id;
    locator.stream = option.stream_id;
}

// Bit k stands for CPU k, so mask 0x5 selects CPUs 0 and 2. A failure is printed and not passed on
// to the caller.
void pin_current_thread(uint32_t mask) {
    // the mask's 32 CPUs in a whole set: what a 4-byte mask asks for (the
    // kernel clears the CPUs beyond it), and emulators refuse masks shorter
    // than a word
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int k = 0; k < 32; ++k)
        if (mask >> k & 1u) CPU_SET(k, &set);
    long tid = syscall(SYS_gettid);
    if (syscall(SYS_sched_setaffinity, tid, sizeof(set), &set) != 0) {
        // Saved first, because the calls below may change errno.
        int err = errno;
        std::printf("failed to setaffinity: mask=0x%x err: %s (%d)\n", mask, std::strerror(err),
                    err);
    }
}

}  // namespace sdk
