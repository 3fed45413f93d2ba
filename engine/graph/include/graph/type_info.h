#pragma once
// Type records of graph classes: one static record per class, whose address
// identifies the class. Names are the empty text in this system, so every
// message that prints a type name prints "".
#include <string>

namespace engine {

struct TypeInfo {
    const char* name;
};

}  // namespace engine

// Inside a class body: the static record and the virtual that returns it.
#define ENGINE_DYN_TYPE_OBJ_FINAL_DECL                                          \
public:                                                                         \
    static const ::engine::TypeInfo* typeinfo() {                               \
        static const ::engine::TypeInfo sm_typeinfo{""};                        \
        return &sm_typeinfo;                                                    \
    }                                                                           \
    const ::engine::TypeInfo* dyn_typeinfo() const override { return typeinfo(); } \
                                                                                \
private:
