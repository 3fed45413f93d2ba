#pragma once
// Type-keyed store of shared user objects, attached to graphs and comp-node
// environments. Not locked: its owner serialises access.
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>

#include "dnn/inline_vector.h"
#include "engine/utils/type_key.h"

namespace engine {

class UserDataSlots {
public:
    UserDataSlots() = default;
    UserDataSlots(const UserDataSlots&) = delete;
    UserDataSlots& operator=(const UserDataSlots&) = delete;
    ~UserDataSlots();

    // Keeps a reference to obj under its type; storing one object twice is
    // an error.
    void add(TypeKey type, std::shared_ptr<void> obj);
    // The objects of a type in insertion order; (nullptr, 0) when none.
    std::pair<void* const*, size_t> get(TypeKey type) const;
    // Drops the most recently added object of a type; false when the type
    // has none.
    bool pop(TypeKey type);
    // Takes every object of other, which is left empty; this must be empty.
    void take_from(UserDataSlots& other);

    template <typename T>
    T* add(std::shared_ptr<T> obj) {
        T* ptr = obj.get();
        add(type_key<T>(), std::shared_ptr<void>(std::move(obj)));
        return ptr;
    }

private:
    // Most types hold one object, so a list keeps one address in place.
    using AddressList = dnn::InlineVector<void*, 1>;

    std::unordered_map<void*, std::shared_ptr<void>> m_owner;
    std::unordered_map<TypeKey, AddressList> m_by_type;
};

}  // namespace engine
