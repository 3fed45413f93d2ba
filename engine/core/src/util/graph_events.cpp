/*
 * Delivers events to the receivers registered for a type key, in order of registration.
 * Registering returns a handle that remembers the receiver's place in its list, and releasing the
 * handle removes the receiver again. An atomic flag lets signal return early while nothing is
 * registered.
 */
#include "engine/utils/graph_events.h"

#include <utility>

namespace engine {

// Handles watch this token: it expires with the object, which tells a late release that there is
// nothing left to unregister from.
GraphEvents::GraphEvents() : m_alive(std::make_shared<int>(0)) {}

GraphEvents::~GraphEvents() = default;

GraphEvents::Handle GraphEvents::register_receiver(TypeKey type, Receiver receiver) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_empty.store(false, std::memory_order_release);
    m_version.fetch_add(1, std::memory_order_acq_rel);
    auto& list = m_receivers[type];
    list.push_back(std::move(receiver));
    Handle h;
    h.m_owner = this;
    h.m_alive = m_alive;
    h.m_type = type;
    // List iterators survive inserts and the removal of other nodes, so the handle can later erase
    // exactly this entry.
    h.m_node = std::prev(list.end());
    return h;
}

void GraphEvents::signal(TypeKey type, const void* event) const {
    if (m_empty.load(std::memory_order_acquire)) return;
    auto it = m_receivers.find(type);
    if (it == m_receivers.end()) return;
    for (auto& receiver : it->second) receiver(event);
}

void GraphEvents::unregister(TypeKey type, std::list<Receiver>::iterator node) {
    Receiver dying;  // destroyed after the lock is released
    std::lock_guard<std::mutex> lock(m_mutex);
    m_version.fetch_add(1, std::memory_order_acq_rel);
    auto it = m_receivers.find(type);
    if (it == m_receivers.end()) return;
    dying = std::move(*node);
    it->second.erase(node);
    if (!it->second.empty()) return;
    // Empty lists are dropped, so an empty map means that no receiver of any type is left.
    m_receivers.erase(it);
    if (m_receivers.empty()) m_empty.store(true, std::memory_order_release);
}

GraphEvents::Handle& GraphEvents::Handle::operator=(Handle&& rhs) noexcept {
    if (this == &rhs) return *this;
    release();
    m_owner = rhs.m_owner;
    m_alive = std::move(rhs.m_alive);
    m_type = rhs.m_type;
    m_node = rhs.m_node;
    // Without an owner, rhs can no longer unregister the node that now belongs to this handle.
    rhs.m_owner = nullptr;
    return *this;
}

void GraphEvents::Handle::release() noexcept {
    GraphEvents* owner = m_owner;
    // Cleared before anything else, so a second release does nothing.
    m_owner = nullptr;
    if (!owner) return;
    std::shared_ptr<void> alive = m_alive.lock();
    m_alive.reset();
    if (!alive) return;
    try {
        owner->unregister(m_type, m_node);
    } catch (...) {
        // A receiver whose destructor throws; nothing leaves a destructor.
    }
}

}  // namespace engine
