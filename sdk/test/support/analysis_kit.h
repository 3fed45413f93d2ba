#pragma once
// The analysis families' part of the synthetic-model kit: the networks they
// are tested with (echo, constant, joins, brightness, cost), built only from
// operators that compute here, and an input tap that keeps what each driver
// run read. The packs are written by tools/make_analysis_test_packs.py.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dnn/dtype.h"
#include "sdk/model/driver.h"
#include "support/model_kit.h"

namespace sdk_test {

// Graph steps the analysis networks are made of, over a SyntheticGraph.
class AnalysisGraph : public SyntheticGraph {
public:
    // A named input of any dtype, stored without a value.
    engine::VarNode* typed_input(const std::string& name, const dnn::TensorShape& shape,
                                 dnn::DType dtype);
    // Float32 through TypeCvt where x is Uint8, Int8 or Int32.
    engine::VarNode* as_float(engine::VarNode* x);
    // A Reshape whose axis unspec (or none, -1) takes what the others leave.
    engine::VarNode* reshape(engine::VarNode* x, const std::vector<int32_t>& shape,
                             int unspec = -1);
    engine::VarNode* dimshuffle(engine::VarNode* x, const std::vector<int32_t>& pattern);
    engine::VarNode* reduce_mean(engine::VarNode* x, int axis);
    engine::VarNode* scale(engine::VarNode* x, float factor);
    // An immutable tensor of dtype with the given values.
    engine::VarNode* constant(const std::vector<float>& values, const dnn::TensorShape& shape,
                              dnn::DType dtype = dnn::dtype::Float32());
    // (N, 1): the mean of each batch item of x, as Float32.
    engine::VarNode* item_means(engine::VarNode* x);
    // Values of shape (1, values...) that follow x's batch: x flattened per
    // item, its mean times 0, plus the row; (N, M) for M values.
    engine::VarNode* constant_rows(engine::VarNode* x, const std::vector<float>& row);
    // Rows from brightness: x (N, C, H, W) as Float32, averaged (with max,
    // the maximum) over stride x stride cells; value k of a cell's row is
    // extra[k], plus for k = 0 the cell's value over the channels / 255:
    // (N, H / stride, W / stride, extra.size()). A white cell scores 1 more
    // than a black one, at a known row.
    engine::VarNode* brightness_rows(engine::VarNode* x, uint32_t stride,
                                     const std::vector<float>& extra, bool max = false);
    // out + 0 x mean(other): other stays in the graph without changing out.
    engine::VarNode* join(engine::VarNode* out, engine::VarNode* other);
};

// Keeps a copy of every input tensor of every driver run, and counts runs.
class InputTap final : public sdk::DriverInputTap {
public:
    InputTap();
    ~InputTap() override;
    void on_execute(const sdk::ModelDriver& driver, const sdk::Network& network) override;

    struct Run {
        std::string driver;
        std::vector<std::pair<std::string, engine::HostTensor>> inputs;
        const engine::HostTensor* input(const std::string& name) const;
    };
    size_t runs() const;
    Run run(size_t i) const;
    void clear();

private:
    mutable std::mutex m_mutex;  // guards m_runs
    std::vector<Run> m_runs;
};

// Where the build wrote the analysis test packs.
std::string analysis_pack_dir();

}  // namespace sdk_test
