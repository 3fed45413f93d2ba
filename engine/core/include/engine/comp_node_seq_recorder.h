#pragma once
// Captures the kernels that one execution dispatches to a comp node so that
// later executions replay them directly.
#include "engine/comp_node.h"

namespace engine {

class CompNodeSeqRecorder {
public:
    virtual ~CompNodeSeqRecorder() = default;

    // While in fake execution dispatched work is accepted and dropped, and
    // the node may allocate and free memory.
    virtual void enter_fake_exec(const CompNode& comp_node) = 0;
    virtual void exit_fake_exec(const CompNode& comp_node) = 0;
    // Ends recording on the creating thread.
    virtual void stop(const CompNode& comp_node) = 0;
    virtual void replay() = 0;
};

}  // namespace engine
