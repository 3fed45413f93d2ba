// Quantized modes from several threads at once on one handle, each thread
// with its own operator, mode and dtypes, so that a task run with another
// thread's record shows in the values.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "elemwise_multi_type/quantized_ref.h"
#include "fallback/elemwise_multi_type.h"
#include "support/elemwise_tester.h"

namespace {

using namespace qref;
using dnn::TensorShape;
using dnn::fallback::ElemwiseMultiTypeImpl;
using elemwise_test::handle;
using elemwise_test::Tensor;

// Each thread works out the codes it expects with the reference functions before its operator
// runs, then executes the operator over and over and counts elements that differ. Threads only
// count; the gtest checks run on the main thread after the join.
TEST(QuantizedElemwiseThreads, OwnOperatorsOnOneHandle) {
    struct Job {
        MMode mode;
        std::vector<QType> st;
        QType dq;
    };
    const Job jobs[] = {
            {MMode::QADD, {a8(0.05f, 128), a8(0.03f, 100)}, s8(0.04f)},
            {MMode::QSIGMOID, {s8(0.05f)}, a8(0.004f, 0)},
            {MMode::QFUSE_MUL_ADD3, {s32(0.01f), s32(0.02f), s32(0.03f)}, s32(0.001f)},
            {MMode::QTRUE_DIV, {s8(0.1f), s8(0.07f)}, a8(0.05f, 128)},
            {MMode::QH_SWISH, {a8(0.05f, 120)}, s32(0.0005f)},
            {MMode::QLOG_SUM_EXP, {s32(0.003f), s32(0.004f)}, s8(0.05f)},
    };
    constexpr int kRounds = 30;
    const int nthreads = int(sizeof(jobs) / sizeof(jobs[0]));
    // One slot per thread. The vectors get their full size before a thread starts and each thread
    // writes only its own element, so no lock is needed; the main thread reads them after the
    // join.
    std::vector<int> bad(nthreads, 0), runs(nthreads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < nthreads; ++t) {
        // t is captured by value because the loop changes it while threads start. The names
        // captured by reference outlive the threads, since the pool is joined in this scope.
        pool.emplace_back([&, t] {
            const Job& j = jobs[t];
            const ModeRow* row = nullptr;
            for (const ModeRow& r : modes())
                if (r.mode == j.mode) row = &r;
            // Every job gets its own length, 29, 40, 51 and so on up to 84, so a record with
            // another thread's extent also differs in size.
            size_t n = 29 + 11 * size_t(t);
            std::vector<Tensor> src;
            for (size_t k = 0; k < j.st.size(); ++k) {
                src.emplace_back(TensorShape{n}, j.st[k].dtype());
                // Quantized8Asymm codes run from 0 to 199 and the others from -100 to 99.
                int64_t base = j.st[k].e == DTypeEnum::Quantized8Asymm ? 0 : -100;
                for (size_t i = 0; i < n; ++i)
                    write_code(j.st[k].e, src[k].bytes.data(), i,
                               base + int64_t((i * (k + 3) * 37 + size_t(t)) % 200));
            }
            std::vector<int64_t> want(n);
            for (size_t i = 0; i < n; ++i) {
                Val v[3];
                for (size_t k = 0; k < j.st.size(); ++k)
                    v[k] = dequant(j.st[k], read_code(j.st[k].e, src[k].bytes.data(), i));
                // Each job's mode must be listed in modes(): row is still null here if the search
                // above found nothing.
                want[i] = requant(j.dq, row->f(v));
            }
            ElemwiseMultiTypeImpl opr(handle());
            opr.param().mode = j.mode;
            dnn::TensorNDArray refs;
            for (Tensor& s : src) refs.push_back(s.ref());
            for (int r = 0; r < kRounds; ++r) {
                Tensor d({n}, j.dq.dtype());
                opr.exec(refs, d.ref());
                // Counted after exec returns. Zero mismatches would also hold for a thread that
                // never ran, so the round count is checked too.
                ++runs[t];
                for (size_t i = 0; i < n; ++i)
                    if (read_code(j.dq.e, d.bytes.data(), i) != want[i]) ++bad[t];
            }
        });
    }
    for (auto& th : pool) th.join();
    for (int t = 0; t < nthreads; ++t) {
        EXPECT_EQ(runs[t], kRounds) << "thread " << t;
        EXPECT_EQ(bad[t], 0) << "thread " << t;
    }
}

}  // namespace
