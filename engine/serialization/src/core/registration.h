#pragma once
// The main registration sequence in blocks of consecutive steps; each block
// lives beside the serializers it registers and is called, in step order,
// by register_opr_serialization (registration.cpp).
#include <cstdint>

#include "serialization/opr_registry.h"

namespace engine {
namespace serialization {

// A record with a type, dumper and loader; the registry installs the
// default shallow copy.
void add_typed(const TypeInfo* type, uint64_t persist_id, uint64_t unversioned_id,
               OprRegistry::Dumper dumper, OprRegistry::Loader loader);
// An older stored form: loader only, no type, unversioned id 0.
void add_legacy(uint64_t persist_id, OprRegistry::Loader loader);
// Replaces the shallow copy of type's record, or adds a record holding only
// the type, the id and the copy.
void register_shallow_copy(const TypeInfo* type, uint64_t persist_id,
                           OprRegistry::ShallowCopy shallow_copy);

void register_steps_1_2();      // ExternCOprRunner
void register_steps_3_4();      // Elemwise, PowC
void register_steps_5_6();      // AddUpdate
void register_steps_7_21();     // Reduce, TypeCvt, matrix operators and older forms
void register_steps_22_102();   // convolution and dnn operators and older forms
void register_steps_103_104();  // NnlibOperator, NnlibEmptyConst
void register_steps_105_117();  // image operators
void register_steps_118_128();  // older forms of the image operators
void register_steps_129_143();  // multi-axis and mesh indexing
void register_steps_144_147();  // one-hot and remap indexing
void register_steps_148_156();  // input and tensor-holding operators
void register_step_157();       // Copy
void register_steps_158_159();  // multiple-tensor holders
void register_steps_160_162();  // loop family
void register_steps_163_177();  // sorting, multi-type elemwise, random, generators
void register_steps_178_193();  // Subtensor family, shape operators, Split
void register_steps_194_195();  // ParamPackSplit, ParamPackConcat
void register_step_196();       // RelayoutFormat
void register_steps_197_200();  // MarkDynamic .. AssertEqual
void register_steps_201_202();  // CallbackInjector, RequireInputDynamicStorage
void register_step_203();       // PersistentOutputStorage
void register_step_204();       // ShapeHint

}  // namespace serialization
}  // namespace engine
