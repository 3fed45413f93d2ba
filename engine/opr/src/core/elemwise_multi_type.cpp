/*
 * Implements an elementwise node whose inputs and output may have different dtypes, and two
 * helpers that plan memory for elementwise-like operators. The mode's trait record drives the
 * node: it gives the name, the number of inputs and the dtype checks. Planning may let the output
 * reuse an input's storage, and execution then passes the device tensors to the library.
 */
#include "opr/elemwise_multi_type.h"

#include <bitset>

namespace engine {
namespace opr {

ElemwiseMultiType::ElemwiseMultiType(const VarNodeArray& inputs, const Param& param,
                                     const OprPlacementConfig& config)
        : LibraryBackedOpr(inputs[0]->owner_graph(), config,
                           dnn::ElemwiseMultiType::ModeTrait::from_mode(param.mode).name, false),
          m_param(param) {
    const auto& trait = dnn::ElemwiseMultiType::ModeTrait::from_mode(param.mode);
    // The arity is settled here, so later code can index the trait's per-input checks by input
    // position.
    if (inputs.size() != trait.arity)
        engine_throw("%s requires %u inputs, but %zu are given", trait.name, trait.arity,
                     inputs.size());
    add_input(inputs);
    add_output_vars(*this, 1, false);
    add_dedup_key<PODHash<Param>>(m_param);
}

VarNode* ElemwiseMultiType::make(const VarNodeArray& inputs, Param param,
                                 const OprPlacementConfig& config) {
    // Must precede the next line, which reads the graph from inputs[0].
    engine_assert_expr("!inputs.empty()", !inputs.empty());
    return insert_opr_of<ElemwiseMultiType>(inputs[0]->owner_graph(), inputs, param, config)
            ->output(0);
}

std::unique_ptr<dnn::ElemwiseMultiType> ElemwiseMultiType::create_kernel_opr() {
    auto opr = LibraryBackedOpr::create_kernel_opr();
    opr->param() = m_param;
    return opr;
}

void ElemwiseMultiType::assign_output_dtypes() {
    const auto& trait = dnn::ElemwiseMultiType::ModeTrait::from_mode(m_param.mode);
    for (size_t i = 0; i < input().size(); ++i)
        trait.check_inp[i](input(i)->dtype());
    dnn::DType dtype;
    // Modes of this kind cannot derive the output dtype from the mode, so the config has to supply
    // it and the trait then checks it. For the others, dtype starts out unset and check_out fills
    // it in, which is why the output is assigned after the check there and before it here.
    if (trait.need_specify_out_dtype) {
        dtype = config().output_dtype();
        engine_assert_expr("dtype.valid()", dtype.valid());
        output(0)->dtype(dtype);
        trait.check_out(dtype, true);
        return;
    }
    trait.check_out(dtype, false);
    output(0)->dtype(dtype);
}

void ElemwiseMultiType::get_output_var_shape(const std::vector<TensorShape>& inp_shape,
                                             std::vector<TensorShape>& out_shape) {
    dnn::TensorShapeArray shapes;
    for (const auto& s : inp_shape)
        shapes.push_back(s);
    out_shape.assign(1, dnn::Elemwise::deduce_shape(shapes));
    engine_assert_expr("out_shape.size() == 1", out_shape.size() == 1);
}

void ElemwiseMultiType::plan_writable_forwarding() {
    reuse_input_inplace(*this);
}

void ElemwiseMultiType::execute_kernel() {
    dnn::TensorNDArray inp;
    for (VarNode* v : input()) {
        const DeviceTensor& t = v->dev_tensor();
        inp.push_back({t.raw_ptr(), t.layout()});
    }
    const DeviceTensor& o = output(0)->dev_tensor();
    kernel_opr()->exec(inp, {o.raw_ptr(), o.layout()});
}

/* ---------------- memory planning of elementwise-like operators ---------------- */

void reuse_input_inplace(OperatorNodeBase& opr) {
    // Works in two passes: the first marks inputs whose memory overlaps in a way that forbids
    // writing, the second offers the remaining suitable inputs as storage for the output.
    constexpr size_t kMax = 64;
    const VarNodeArray& inp = opr.input();
    engine_assert_expr("inp.size() <= kMax", inp.size() <= kMax);
    std::bitset<kMax> marked;
    for (size_t i = 0; i < inp.size(); ++i) {
        for (size_t j = i + 1; j < inp.size(); ++j) {
            int share = inp[i]->shares_memory_with(inp[j]);
            if (share == 0)
                continue;
            bool both_contig = inp[i]->raw_mem_plan().layout().is_contiguous() &&
                               inp[j]->raw_mem_plan().layout().is_contiguous();
            // Writing the output over one input would alter another that is still to be read. A
            // result of 2 marks both inputs at once; any other overlap is tolerated if both
            // layouts are contiguous.
            if (share == 2 || !both_contig) {
                marked[i] = true;
                marked[j] = true;
            }
        }
    }
    VarNode* out = opr.output(0);
    for (size_t i = 0; i < inp.size(); ++i) {
        VarNode* in = inp[i];
        // Equal shape matters because a broadcast input, such as {1, 3} for an output of {2, 3},
        // has too few elements to hold the result.
        if (marked[i] || !in->shape().eq_shape(out->shape()))
            continue;
        // quantisation parameters may differ: the storage holds the same width
        if (in->dtype().enumv() != out->dtype().enumv())
            continue;
        if (!in->raw_mem_plan().layout().is_contiguous())
            continue;
        out->set_fwd_in2out_writable(in);
    }
}

// Requires exactly one output without the volatile flag; none or two raise an error.
void chain_single_output_dynamic_alloc(OperatorNodeBase& opr) {
    VarNode* valid_out = nullptr;
    for (VarNode* o : opr.output()) {
        if (o->contain_flag(VarNode::Flag::VOLATILE_CONTENT))
            continue;
        engine_assert_expr("!valid_out", !valid_out);
        valid_out = o;
    }
    engine_assert_expr("valid_out", valid_out);
    // Links every input to the output, and then the output back to the first input.
    for (VarNode* i : opr.input())
        i->add_dynamic_alloc_chain(valid_out);
    valid_out->add_dynamic_alloc_chain(opr.input(0));
}

}  // namespace opr
}  // namespace engine
