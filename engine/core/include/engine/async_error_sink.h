#pragma once
// Routing of the errors of work handed to worker-queue comp nodes.
#include <exception>
#include <functional>

namespace engine {

// Where the error of work that this thread hands a worker-queue comp node
// goes while a sink is set (the computing sequence whose lists run here):
// the node itself keeps only the first error and raises it at the next host
// wait of anyone, so graphs sharing a node would get each other's errors.
// The sink must outlive the work. Returns the previous sink.
using AsyncErrorSink = std::function<void(std::exception_ptr)>;
const AsyncErrorSink* set_thread_async_error_sink(const AsyncErrorSink* sink);

}  // namespace engine
