#pragma once
// A type's key for the type-keyed registries: the address of one tag object
// per type.
namespace engine {

using TypeKey = const void*;

template <typename T>
TypeKey type_key() {
    static const char tag = 0;
    return &tag;
}

}  // namespace engine
