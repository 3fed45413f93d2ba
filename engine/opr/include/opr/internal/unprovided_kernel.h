#pragma once
// Library kinds that have neither an operator class nor a kind number in
// this system's operator library. Their graph operators keep the library
// frame and fail where the frame creates the library operator, with the
// text the handle gives for kinds it does not build.
#include "dnn/operator.h"
#include "engine/comp_node.h"

namespace engine {
namespace opr {

// Never made: the operators that name it override create_kernel_opr to
// refuse, so the kind number below is never looked up.
struct UnprovidedKernel final : dnn::OperatorBase {
    static constexpr dnn::OprKind kKind = static_cast<dnn::OprKind>(-1);
};

// "operator <kind> is not built for handle type <t> in this system" for
// the handle of cn.
[[noreturn]] void refuse_unprovided_kernel(CompNode cn, const char* kind_name);

}  // namespace opr
}  // namespace engine
