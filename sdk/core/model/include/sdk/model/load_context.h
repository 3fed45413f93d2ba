#pragma once
// The load state every network loaded from one model (one hash, one slot)
// shares: the engine's graph loaders (shared by index when global option 1
// was 0 at creation) and the load configuration that puts every comp node
// of a graph on the device a DeviceOption names.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "engine/comp_node.h"
#include "serialization/graph_loader.h"
#include "vynbase_fd.h"

namespace sdk {

// Worker threads of a MULTITHREAD device: 1 to this many.
constexpr int kMaxMultithreadWorkers = 64;

class LoadContext {
public:
    // Reads global option 1 now; made only by the pack reader's registry.
    LoadContext();
    LoadContext(const LoadContext&) = delete;
    LoadContext& operator=(const LoadContext&) = delete;
    virtual ~LoadContext();

    // A new loader per call (option 1 was 1, or index -1); else the loader
    // of that index, made on first use. Index < -1 while sharing fails
    // "LoadContext index < -1".
    virtual std::shared_ptr<engine::serialization::GraphLoader> get(int index);
    // Defaults everywhere but the comp-node mapper, which holds a copy of the
    // option (and of its CPU ids). "Unsupported dev type" outside 0..4.
    virtual engine::serialization::LoadConfig make_load_config(const DeviceOption& option);

    bool per_load() const { return m_per_load; }
    // Held through each load with the loader get(index) shares (null for
    // loaders nobody shares): contexts made at once share loaders.
    std::mutex* load_mutex(int index);

private:
    const bool m_per_load;
    std::mutex m_map_mutex;   // guards m_loaders
    std::mutex m_load_mutex;  // held through loads with shared loaders
    std::map<int, std::shared_ptr<engine::serialization::GraphLoader>> m_loaders;
};

// The locator a comp node of a graph file gets on the option's device.
void map_device_locator(const DeviceOption& option, engine::CompNode::Locator& locator);

// Pins the calling thread to the CPUs of mask's set bits (bit k = CPU k); a
// failure is printed to standard output and ignored.
void pin_current_thread(uint32_t mask);

}  // namespace sdk
