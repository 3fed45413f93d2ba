// The registry's main sequence: steps 1 to 204 in their fixed order.
#include "registration.h"

#include "engine/error.h"

namespace engine {
namespace serialization {

// Leaves r.shallow_copy unset, which is how the registry knows to put in its default. A type that
// needs its own copy calls register_shallow_copy afterwards.
void add_typed(const TypeInfo* type, uint64_t persist_id, uint64_t unversioned_id,
               OprRegistry::Dumper dumper, OprRegistry::Loader loader) {
    OprRegistry r;
    r.type = type;
    r.persist_type_id = persist_id;
    r.dumper = std::move(dumper);
    r.loader = std::move(loader);
    r.unversioned_type_id = unversioned_id;
    OprRegistry::add(r);
}

// With no dumper, the record serves reading alone: new dumps of the same operator go through the
// record that add_typed made.
void add_legacy(uint64_t persist_id, OprRegistry::Loader loader) {
    OprRegistry r;
    r.persist_type_id = persist_id;
    r.loader = std::move(loader);
    OprRegistry::add(r);
}

// persist_id counts only when the type has no record yet; otherwise the found record keeps its id,
// dumper and loader. Call it after add_typed for the same type, since calling it first adds a
// separate record without dumper or loader.
void register_shallow_copy(const TypeInfo* type, uint64_t persist_id,
                           OprRegistry::ShallowCopy shallow_copy) {
    if (const OprRegistry* found = OprRegistry::find_by_type(type)) {
        // records are stored once and only read after start-up
        const_cast<OprRegistry*>(found)->shallow_copy = std::move(shallow_copy);
        return;
    }
    OprRegistry r;
    r.type = type;
    r.persist_type_id = persist_id;
    r.shallow_copy = std::move(shallow_copy);
    OprRegistry::add(r);
}

void register_opr_serialization() {
    register_steps_1_2();
    register_steps_3_4();
    register_steps_5_6();
    register_steps_7_21();
    register_steps_22_102();
    register_steps_103_104();
    register_steps_105_117();
    register_steps_118_128();
    register_steps_129_143();
    register_steps_144_147();
    register_steps_148_156();
    register_step_157();
    register_steps_158_159();
    register_steps_160_162();
    register_steps_163_177();
    register_steps_178_193();
    register_steps_194_195();
    register_step_196();
    register_steps_197_200();
    register_steps_201_202();
    register_step_203();
    register_step_204();
}

}  // namespace serialization
}  // namespace engine
