#pragma once
// Registry of event receivers of one computing graph. Registration and
// release are locked; signal is not, so it must not overlap them (the graph
// registers and dispatches from the thread that builds and runs it).
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "engine/utils/type_key.h"

namespace engine {

class GraphEvents {
public:
    using Receiver = std::function<void(const void* event)>;

    // Owns one registered receiver; destroying it unregisters exactly that
    // receiver, and does nothing once the registry is gone.
    class Handle {
    public:
        Handle() = default;
        Handle(Handle&& rhs) noexcept { *this = std::move(rhs); }
        Handle& operator=(Handle&& rhs) noexcept;
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        ~Handle() { release(); }

        void release() noexcept;

    private:
        friend class GraphEvents;
        GraphEvents* m_owner = nullptr;
        std::weak_ptr<void> m_alive;
        TypeKey m_type = nullptr;
        std::list<Receiver>::iterator m_node;
    };

    GraphEvents();
    GraphEvents(const GraphEvents&) = delete;
    GraphEvents& operator=(const GraphEvents&) = delete;
    ~GraphEvents();

    Handle register_receiver(TypeKey type, Receiver receiver);
    // Calls every receiver of the type, first registered first.
    void signal(TypeKey type, const void* event) const;

    template <typename Event>
    Handle register_receiver(std::function<void(const Event&)> receiver) {
        return register_receiver(type_key<Event>(), [r = std::move(receiver)](const void* ev) {
            r(*static_cast<const Event*>(ev));
        });
    }
    template <typename Event>
    void signal(const Event& event) const {
        signal(type_key<Event>(), &event);
    }

    // Grows by one with every registration and every release.
    uint64_t version() const { return m_version.load(std::memory_order_acquire); }

private:
    void unregister(TypeKey type, std::list<Receiver>::iterator node);

    std::atomic<bool> m_empty{true};
    std::mutex m_mutex;  // guards m_receivers and version changes
    std::atomic<uint64_t> m_version{0};
    std::unordered_map<TypeKey, std::list<Receiver>> m_receivers;
    std::shared_ptr<void> m_alive;
};

}  // namespace engine
