#pragma once
// Device options and the pool of CPU (dev_id, stream_id) pairs that keeps
// contexts made without an option on compute nodes of their own.
#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vynbase_fd.h"

namespace sdk {

constexpr int kMaxCpuId = 1023;

class DevicePool {
public:
    using Pair = std::pair<int, int>;  // (dev_id, stream_id)

    // Default pairs are scanned from (nr_ids - 1, nr_ids - 1) down; the
    // process pool has 1024 ids. Smaller pools are for tests.
    explicit DevicePool(int nr_ids = kMaxCpuId + 1);

    // The most recently freed pair, else the first unused one of the scan;
    // fails "No suitable cpu device." when every pair is in use.
    Pair take_default();
    // Counts a caller's pair (any ids, negative ones too).
    void take(Pair pair);
    // Uncounts a pair; one that reaches 0 with both ids >= 0 is freed.
    void give_back(Pair pair);

    int use_count(Pair pair) const;
    size_t free_count() const;

private:
    struct PairHash {
        size_t operator()(const Pair& p) const { return static_cast<size_t>(p.first ^ p.second); }
    };
    void remove_free(Pair pair);

    const int m_nr_ids;
    mutable std::mutex m_mutex;  // guards m_use and m_free
    std::unordered_map<Pair, int, PairHash> m_use;
    std::vector<Pair> m_free;  // a stack
};

// The process-wide pool, made at load.
DevicePool& device_pool();

// A context's device option (its member m_device_option): a copy of the
// caller's option, or the default CPU device taken from the pool, or empty.
// A CPU pair it reserved goes back to the pool when it is destroyed.
class DeviceOptionHolder {
public:
    // empty true: no device; false: the default CPU device from the pool.
    explicit DeviceOptionHolder(bool empty, DevicePool& pool = device_pool());
    // For CPU, checks both ids (at most 1023) and reserves the pair.
    explicit DeviceOptionHolder(const DeviceOption& option, DevicePool& pool = device_pool());
    ~DeviceOptionHolder();

    DeviceOptionHolder(DeviceOptionHolder&& other) noexcept;
    DeviceOptionHolder& operator=(DeviceOptionHolder&& other) noexcept;
    void swap(DeviceOptionHolder& other) noexcept;

    bool empty() const { return m_empty; }
    // A copy; an empty holder fails "The returned m_device_option is empty.".
    DeviceOption value() const;

private:
    void release() noexcept;

    DeviceOption m_option{};
    bool m_empty = true;
    DevicePool* m_pool;
};

// Queues function(user_data) on the CPU compute node of the option's pair.
void dispatch_to_comp_node(const DeviceOption& option, void (*function)(void*), void* user_data);

}  // namespace sdk
