// The registry records of the extern-C operator runner.
#include "registration.h"
#include "serialization/extern_c_opr_runner.h"

namespace engine {
namespace serialization {

namespace {

constexpr uint64_t kRunnerId = 0xfac09d9959017eb1ULL;

void dump_runner(OprDumpContext& ctx, OperatorNodeBase& opr) {
    ExternCOprRunner::dump(ctx, opr);
}

OperatorNodeBase* load_runner(OprLoadContext& ctx, const VarNodeArray& inputs,
                              const OprPlacementConfig& config) {
    return ExternCOprRunner::load(ctx, inputs, config);
}

}  // namespace

// Ties the dump and load pair and the shallow copy to one operator type: both calls pass the same
// typeinfo and kRunnerId, so a change to the id has to reach both, which the shared constant takes
// care of.
void register_steps_1_2() {
    add_typed(ExternCOprRunner::typeinfo(), kRunnerId, 0x6cc1c887f92778faULL, dump_runner,
              load_runner);
    register_shallow_copy(ExternCOprRunner::typeinfo(), kRunnerId, &ExternCOprRunner::shallow_copy);
}

}  // namespace serialization
}  // namespace engine
