#pragma once
// Plugs the graph operators the graph itself calls (Elemwise, TypeCvt,
// Broadcast, Reshape, ShapeOf, ImmutableTensor, the replay-dependency
// collector) into the graph's operator-function table; slots of operators built elsewhere are
// kept. Called from the engine initialisation point, before graphs are
// built.
namespace engine {
namespace opr {

void register_graph_operators();

}  // namespace opr

// The engine's one initialisation point, called before graphs are built:
// the operator library's kernels, the OpenCL backend, then the graph
// operators. Later callers
// wait for the first; idempotent and thread-safe.
void init_engine();

}  // namespace engine
