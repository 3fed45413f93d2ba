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
}  // namespace engine
