#include "engine/utils/user_data_slots.h"

#include "engine/error.h"

namespace engine {

UserDataSlots::~UserDataSlots() {
    // References first: an object may still look at its own slot list while
    // it dies.
    m_owner.clear();
    m_by_type.clear();
}

void UserDataSlots::take_from(UserDataSlots& other) {
    engine_assert(m_owner.empty() && m_by_type.empty());
    m_owner.swap(other.m_owner);
    m_by_type.swap(other.m_by_type);
}

void UserDataSlots::add(TypeKey type, std::shared_ptr<void> obj) {
    void* addr = obj.get();
    auto ins = m_owner.emplace(addr, std::move(obj));
    engine_assert(ins.second, "duplicated user data: %p", addr);
    m_by_type[type].push_back(addr);
}

std::pair<void* const*, size_t> UserDataSlots::get(TypeKey type) const {
    auto it = m_by_type.find(type);
    if (it == m_by_type.end()) return {nullptr, 0};
    return {it->second.data(), it->second.size()};
}

bool UserDataSlots::pop(TypeKey type) {
    auto it = m_by_type.find(type);
    if (it == m_by_type.end()) return false;
    auto& vec = it->second;
    engine_assert(!vec.empty());
    void* addr = vec.back();
    // Take the reference out before erasing, so the object dies after the
    // slot is consistent again.
    std::shared_ptr<void> ref;
    auto owner = m_owner.find(addr);
    size_t nr = owner == m_owner.end() ? 0 : 1;
    engine_assert(nr);
    ref = std::move(owner->second);
    m_owner.erase(owner);
    vec.pop_back();
    if (vec.empty()) m_by_type.erase(it);
    return true;
}

}  // namespace engine
