#pragma once
// Graphs for the slicing, split, concat and generator tests: inputs with
// given values (host inputs or constants) and index descriptors built from
// table entries with constant scalar index vars.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "opr/internal/index_desc.h"
#include "opr/io.h"
#include "support/shape_opr_fixture.h"
#include "tables/slicing_tables.h"

namespace engine {
namespace test {

class SlicingFixture : public ShapeOprFixture {
protected:
    // A host input holding vals.
    VarNode* input_vals(const dnn::TensorShape& shape, const std::vector<float>& vals) {
        hosts.push_back(std::make_shared<HostTensor>(host_f32(shape, vals)));
        return opr::HostToDeviceCopy::make(*graph, hosts.back());
    }
    // A constant holding vals: its value is statically inferable.
    VarNode* const_vals(const dnn::TensorShape& shape, const std::vector<float>& vals) {
        return opr::ImmutableTensor::make(*graph, host_f32(shape, vals));
    }
    VarNode* scalar(int32_t v) { return int_const({v}); }

    opr::IndexDesc desc_of(const std::vector<slicing_tables::Entry>& entries) {
        opr::IndexDesc desc;
        auto var = [&](const Maybe<int32_t>& v) { return v.valid() ? scalar(v.val()) : nullptr; };
        for (auto& e : entries) {
            opr::AxisIndexer ai;
            ai.axis = e.axis;
            ai.begin = var(e.begin);
            ai.end = var(e.end);
            ai.step = var(e.step);
            ai.idx = var(e.idx);
            desc.push_back(ai);
        }
        return desc;
    }
    static dnn::TensorShape shape_of(const std::vector<size_t>& s) {
        dnn::TensorShape r;
        r.ndim = s.size();
        for (size_t i = 0; i < s.size(); ++i)
            r[i] = s[i];
        return r;
    }
    // Compiles a function with the vars as outputs and runs it once: their
    // values in order.
    std::vector<std::vector<float>> run_compiled(const VarNodeArray& vars) {
        graph->options().var_sanity_check_first_run = false;
        auto seen = std::make_shared<std::vector<std::vector<float>>>(vars.size());
        ComputingGraph::OutputSpec spec;
        for (size_t i = 0; i < vars.size(); ++i)
            spec.push_back({vars[i], [seen, i](DeviceTensor& v) { (*seen)[i] = value_of(v); }});
        auto exec = graph->compile(spec);
        exec->execute().wait();
        return *seen;
    }
    // The Float32 values of a CPU tensor in index order, read through its
    // strides (callbacks run on the comp node: no copy, no sync).
    static std::vector<float> value_of(const DeviceTensor& t) {
        const dnn::TensorLayout& ly = t.layout();
        const float* base = reinterpret_cast<const float*>(t.raw_ptr());
        std::vector<float> r;
        for (size_t i = 0, n = ly.total_nr_elems(); i < n; ++i) {
            size_t rest = i;
            ptrdiff_t off = 0;
            for (size_t d = ly.ndim; d-- > 0;) {
                off += static_cast<ptrdiff_t>(rest % ly.shape[d]) * ly.stride[d];
                rest /= ly.shape[d];
            }
            r.push_back(base[off]);
        }
        return r;
    }
};

}  // namespace test
}  // namespace engine
