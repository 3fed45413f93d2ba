/*
 * Lends CPU (device, stream) pairs to holders and counts how many holders share each one.
 * DevicePool keeps a use count per pair plus a list of returned pairs, both guarded by one mutex.
 * A DeviceOptionHolder takes a pair when it is built and gives it back when destroyed, and moves
 * hand the pair on without touching the counts. The C functions at the end run a callback on the
 * node an option names and set the CPU sync level.
 */
#include "sdk/device_option.h"

#include <algorithm>

#include "engine/comp_node.h"
#include "engine/comp_node_env.h"
#include "engine/error.h"
#include "engine/log.h"
#include "sdk/entry.h"
#include "sdk/log.h"

namespace sdk {

DevicePool::DevicePool(int nr_ids) : m_nr_ids(nr_ids) {}

// Prefers the pair returned last, and otherwise searches downwards from the highest ids. With
// m_nr_ids = 3 and nothing in use, successive calls yield (2,2), (2,1), (2,0), then (1,2).
DevicePool::Pair DevicePool::take_default() {
    std::lock_guard<std::mutex> lock(m_mutex);
    Pair pair;
    if (!m_free.empty()) {
        pair = m_free.back();
        m_free.pop_back();
    } else {
        bool found = false;
        for (int dev = m_nr_ids - 1; dev >= 0 && !found; --dev) {
            for (int stream = m_nr_ids - 1; stream >= 0 && !found; --stream) {
                auto it = m_use.find({dev, stream});
                found = it == m_use.end() || it->second == 0;
                // Assigned on each pass, but both loops stop as soon as found is true, so the pair
                // kept is the one that matched.
                pair = {dev, stream};
            }
        }
        if (!found) sdk_fail("No suitable cpu device.");
    }
    ++m_use[pair];
    return pair;
}

// An explicitly named pair may be shared, so it is counted even if already in use. It must also
// leave the free list, or take_default would hand it out as unused.
void DevicePool::take(Pair pair) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_use[pair];
    remove_free(pair);
}

void DevicePool::give_back(Pair pair) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int& count = m_use[pair];
    --count;
    // Pairs with a negative id are counted but never listed as free, so take_default cannot return
    // one.
    if (count == 0 && pair.first >= 0 && pair.second >= 0) m_free.push_back(pair);
}

int DevicePool::use_count(Pair pair) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_use.find(pair);
    return it == m_use.end() ? 0 : it->second;
}

size_t DevicePool::free_count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_free.size();
}

// The caller must already hold m_mutex, as take does; locking it again here would deadlock.
void DevicePool::remove_free(Pair pair) {
    auto it = std::find(m_free.begin(), m_free.end(), pair);
    if (it != m_free.end()) m_free.erase(it);
}

DevicePool& device_pool() {
    static DevicePool pool;
    return pool;
}

namespace {

// Made at load, so that it outlives every holder of a static object.
const bool g_pool_made = (device_pool(), true);

bool holds_pair(const DeviceOption& option) { return option.device_type == VYN_DEVICE_CPU; }

}  // namespace

DeviceOptionHolder::DeviceOptionHolder(bool empty, DevicePool& pool) : m_pool(&pool) {
    if (empty) return;
    DevicePool::Pair pair = pool.take_default();
    m_option.device_type = VYN_DEVICE_CPU;
    m_option.dev_id = pair.first;
    m_option.stream_id = pair.second;
    m_empty = false;
}

DeviceOptionHolder::DeviceOptionHolder(const DeviceOption& option, DevicePool& pool)
        : m_pool(&pool) {
    if (holds_pair(option)) {
        if (option.dev_id > kMaxCpuId)
            sdk_fail("Unsuitable DeviceOption.dev_id, which should be 0-1023, and No.1023 are "
                     "reserved. Start from No.0 is recommended.");
        if (option.stream_id > kMaxCpuId)
            sdk_fail("Unsuitable DeviceOption.stream_id, which should be 0-1023, and No.1023 are "
                     "reserved. Start from No.0 is recommended.");
        // Taken only after both range checks, so a refused option leaves the counts unchanged.
        pool.take({option.dev_id, option.stream_id});
    }
    m_option = option;
    m_empty = false;
}

DeviceOptionHolder::~DeviceOptionHolder() { release(); }

DeviceOptionHolder::DeviceOptionHolder(DeviceOptionHolder&& other) noexcept
        : m_pool(other.m_pool) {
    swap(other);
}

DeviceOptionHolder& DeviceOptionHolder::operator=(DeviceOptionHolder&& other) noexcept {
    // The old content ends up in tmp, whose destructor gives its pair back on return. Moving a
    // holder onto itself is harmless, since the swap brings the content back.
    DeviceOptionHolder tmp(std::move(other));
    swap(tmp);
    return *this;
}

void DeviceOptionHolder::swap(DeviceOptionHolder& other) noexcept {
    std::swap(m_option, other.m_option);
    std::swap(m_empty, other.m_empty);
    // The pool travels with the option, so a pair returns to the pool that counted it.
    std::swap(m_pool, other.m_pool);
}

DeviceOption DeviceOptionHolder::value() const {
    if (m_empty) sdk_fail("The returned m_device_option is empty.");
    return m_option;
}

// Setting m_empty makes a second call do nothing. An option for another device type holds no pair
// and is left as it is.
void DeviceOptionHolder::release() noexcept {
    if (m_empty || !holds_pair(m_option)) return;
    m_pool->give_back({m_option.dev_id, m_option.stream_id});
    m_empty = true;
}

void dispatch_to_comp_node(const DeviceOption& option, void (*function)(void*), void* user_data) {
    if (option.device_type != VYN_DEVICE_CPU) sdk_fail("device type must be CPU");
    engine::CompNode::Locator logical;
    logical.type = engine::CompNode::DeviceType::CPU;
    logical.device = option.dev_id;
    logical.stream = option.stream_id;
    engine::CompNode node = engine::CompNode::load(logical.to_physical(), logical);
    engine_assert(node.valid());
    // The lambda copies the two pointers only, so whatever user_data points to must stay alive
    // until function has run.
    node.env().dispatcher()->dispatch([function, user_data] { function(user_data); });
}

}  // namespace sdk

int VYN_dispatch_func_to_comp_node(const DeviceOption* option, void (*function)(void*),
                                   void* user_data) {
    return sdk::run_entry([&] {
        if (!function) return sdk::null_argument("function");
        if (!option) return sdk::null_argument("option");
        sdk::dispatch_to_comp_node(*option, function, user_data);
        return int(VYN_STATUS_OK);
    });
}

int VYN_set_cpu_sync_level(int level) {
    return sdk::run_entry([&] {
        engine::CompNode::Event::sm_cpu_sync_level.store(level);
        return int(VYN_STATUS_OK);
    });
}
