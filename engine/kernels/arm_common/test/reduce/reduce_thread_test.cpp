// Reduce, argmax and rotate on a multithread comp node: the tasks run on a
// worker after exec has returned, so they must own copies of everything
// they read but the data. Each result must equal the one of the in-place
// handle, call after call.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "dnn/handle.h"
#include "dnn/oprs/image.h"
#include "dnn/oprs/indexing.h"
#include "dnn/oprs/reduce.h"
#include "engine/comp_node.h"
#include "engine/comp_node_env.h"
#include "engine/operator_registration.h"

namespace {

using dnn::TensorLayout;

struct Results {
    std::vector<float> sum;
    std::vector<uint8_t> mean;
    std::vector<int32_t> argmax;
    std::vector<uint8_t> rotated;
    std::vector<uint8_t> workspace;
};

// Every layout and operator is gone when exec returns; only the buffers in
// out and the sources live on.
void run_all(dnn::Handle* h, const std::vector<float>& f, const std::vector<uint8_t>& q,
             Results& out) {
    out.sum.assign(4 * 9, -1.f);
    out.mean.assign(4 * 9, 0);
    out.argmax.assign(4 * 9, -1);
    out.rotated.assign(q.size(), 0);
    {
        auto r = h->create_operator<dnn::Reduce>();
        r->param().axis = 1;
        r->exec({const_cast<float*>(f.data()), TensorLayout({4, 33, 9}, dnn::dtype::Float32())},
                {out.sum.data(), TensorLayout({4, 1, 9}, dnn::dtype::Float32())}, {});
    }
    {
        auto r = h->create_operator<dnn::Reduce>();
        r->param().axis = 1;
        r->param().mode = dnn::param::Reduce::Mode::MEAN;
        auto dt = dnn::dtype::Quantized8Asymm(0.5f, 100);
        TensorLayout sl({4, 33, 9}, dt), dl({4, 1, 9}, dt);
        // room for the 32-bit work values the checks ask for
        out.workspace.resize(r->get_workspace_in_bytes(sl, dl));
        r->exec({const_cast<uint8_t*>(q.data()), sl}, {out.mean.data(), dl},
                {out.workspace.data(), out.workspace.size()});
    }
    {
        auto a = h->create_operator<dnn::Argmax>();
        a->param().axis = 1;
        a->exec({const_cast<float*>(f.data()), TensorLayout({4, 33, 9}, dnn::dtype::Float32())},
                {out.argmax.data(), TensorLayout({4, 1, 9}, dnn::dtype::Int32())}, {});
    }
    {
        auto r = h->create_operator<dnn::Rotate>();
        r->param().clockwise = true;
        r->exec({const_cast<uint8_t*>(q.data()), TensorLayout({2, 33, 18, 1}, dnn::dtype::Uint8())},
                {out.rotated.data(), TensorLayout({2, 18, 33, 1}, dnn::dtype::Uint8())}, {});
    }
}

TEST(NeonReduceThreads, TasksOwnTheirRecords) {
    engine::register_dnn_operators();
    engine::CompNode cn = engine::CompNode::load("multithread:default:3");
    auto one = dnn::inplace_cpu_handle(0);
    std::mt19937 rng(4);
    std::vector<float> f(4 * 33 * 9);
    for (auto& v : f) v = float(int(rng() % 4001) - 2000) / 16.f;
    std::vector<uint8_t> q(4 * 33 * 9);
    for (auto& v : q) v = static_cast<uint8_t>(rng());
    Results want;
    run_all(one.get(), f, q, want);
    for (int round = 0; round < 10; ++round) {
        Results got;
        run_all(cn.env().dnn_handle(), f, q, got);
        cn.sync();
        EXPECT_EQ(got.sum, want.sum);
        EXPECT_EQ(got.mean, want.mean);
        EXPECT_EQ(got.argmax, want.argmax);
        EXPECT_EQ(got.rotated, want.rotated);
    }
}

}  // namespace
