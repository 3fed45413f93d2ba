// Which quantized unary, binary and ternary calls the NEON operator keeps
// and which it hands to the portable dispatchers (watched by a spy, with the arguments
// compared to those the portable operator receives); one task per NEON call,
// whose kept copy reruns to the same bytes; the checks and their texts; the
// typed task wrappers.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arm_common/elemwise_multi_type.h"
#include "arm_common/src/elemwise_multi_type/quantized_kernels.h"
#include "dnn/dispatcher.h"
#include "elemwise_multi_type/neon_quantized_model.h"
#include "support/elemwise_tester.h"

namespace {

using namespace qmodel;
using dnn::ElemwiseKernelArgs;
using dnn::TensorLayout;
using dnn::TensorNDArray;
using dnn::TensorRef;
using dnn::TensorShape;
using elemwise_test::error_of;
using elemwise_test::kSentinel;
using elemwise_test::Tensor;
using elemwise_test::untouched;
using MMode = dnn::ElemwiseMultiType::Mode;
namespace ac = dnn::arm_common;

// Runs every task at once and keeps a copy of it.
class KeepingDispatcher final : public dnn::CpuDispatcher {
public:
    // A named rvalue reference is an lvalue, so push_back copies the task instead of moving it and
    // the original can still run. The copy is taken first, so it holds the state from before the
    // run.
    void dispatch(Task&& task) override {
        kept.push_back(task);
        task();
    }
    // Runs the parts one after another on the calling thread under thread id 0. Nothing is added
    // to kept here, so an operator that dispatched this way would fail the test's check for one
    // kept task.
    void dispatch(MultiThreadingTask&& task, size_t parallelism) override {
        for (size_t i = 0; i < parallelism; ++i) task(i, 0);
    }
    // There is nothing to wait for, since both dispatch overloads finish the work before they
    // return.
    void sync() override {}
    size_t nr_threads() override { return 1; }

    std::vector<Task> kept;
};

// Owns a handle whose tasks go through a KeepingDispatcher. The members are declared in the order
// in which they need each other: the computing handle takes the device and the dispatcher, and the
// library handle takes the computing handle.
class KeepingEnv {
public:
    KeepingEnv()
            : m_dispatcher(std::make_shared<KeepingDispatcher>()),
              m_device(dnn::create_cpu_device_handle()),
              m_computing(dnn::create_computing_handle_with_dispatcher(m_device, m_dispatcher, 0)),
              m_handle(dnn::Handle::make(m_computing, 0)) {}
    ~KeepingEnv() {
        // The library handle has to go before the computing handle it was made from. Left to the
        // unique_ptr's own destructor it would be released after this body, when both lower
        // handles are already destroyed.
        m_handle.reset();
        dnn::destroy_computing_handle(m_computing);
        dnn::destroy_device_handle(m_device);
    }
    dnn::Handle* handle() const { return m_handle.get(); }
    KeepingDispatcher& dispatcher() { return *m_dispatcher; }

private:
    std::shared_ptr<KeepingDispatcher> m_dispatcher;
    dnn::DeviceHandle* m_device;
    dnn::ComputingHandle* m_computing;
    std::unique_ptr<dnn::Handle> m_handle;
};

// What a quantized dispatcher was called with.
struct Call {
    int arity = 0;
    size_t size = 0;
    // Raw addresses, compared for identity. Two calls can match only if both operators were given
    // the same tensors, not equal copies.
    std::vector<const void*> ptr;
    std::vector<std::string> layout;
    const void* dst = nullptr;
    std::string dst_layout;
    // No mode recorded yet; Call::of overwrites it.
    int mode = -1;

    // Flattens the arguments of any arity into one comparable record. Layouts are stored as text,
    // so the record refers to no argument object after the call returns.
    template <int N>
    static Call of(const ElemwiseKernelArgs<N>& a, const TensorRef& d, dnn::Elemwise::Mode m) {
        Call c;
        c.arity = N;
        c.size = a.size;
        for (int i = 0; i < N; ++i) {
            c.ptr.push_back(a.param[i].raw_ptr);
            c.layout.push_back(a.param[i].layout.to_string());
        }
        c.dst = d.raw_ptr;
        c.dst_layout = d.layout.to_string();
        c.mode = int(m);
        return c;
    }
    // The vectors compare position by position, so the same two operands in exchanged order give
    // unequal records. The cases that put the broadcast operand first and leave NEON depend on
    // this.
    bool operator==(const Call& o) const {
        return arity == o.arity && size == o.size && ptr == o.ptr && layout == o.layout &&
               dst == o.dst && dst_layout == o.dst_layout && mode == o.mode;
    }
};

// The NEON operator with its hand-over to the portable dispatchers watched.
class SpyNeon : public ac::ElemwiseMultiTypeImpl {
public:
    using ac::ElemwiseMultiTypeImpl::ElemwiseMultiTypeImpl;
    // Calls that reached a portable dispatcher, in order. It stays empty when NEON handles the
    // call itself.
    std::vector<Call> handed;

protected:
    void portable_quantized_unary_mode(const ElemwiseKernelArgs<1>& a, const TensorRef& d,
                                       dnn::Elemwise::Mode m) override {
        // Recorded before forwarding. The base call must still follow, because the test compares
        // the bytes it writes with those of the portable operator.
        handed.push_back(Call::of(a, d, m));
        ac::ElemwiseMultiTypeImpl::portable_quantized_unary_mode(a, d, m);
    }
    void portable_quantized_binary_mode(const ElemwiseKernelArgs<2>& a, const TensorRef& d,
                                        dnn::Elemwise::Mode m) override {
        handed.push_back(Call::of(a, d, m));
        ac::ElemwiseMultiTypeImpl::portable_quantized_binary_mode(a, d, m);
    }
    void portable_quantized_ternary_mode(const ElemwiseKernelArgs<3>& a, const TensorRef& d,
                                         dnn::Elemwise::Mode m) override {
        handed.push_back(Call::of(a, d, m));
        ac::ElemwiseMultiTypeImpl::portable_quantized_ternary_mode(a, d, m);
    }
};

// The portable operator, recording what its exec passes on.
class SpyPortable : public dnn::fallback::ElemwiseMultiTypeImpl {
public:
    using dnn::fallback::ElemwiseMultiTypeImpl::ElemwiseMultiTypeImpl;
    // The reference for SpyNeon::handed: what these hooks receive for the same tensors and mode.
    std::vector<Call> received;

protected:
    void on_quantized_unary_mode(const ElemwiseKernelArgs<1>& a, const TensorRef& d,
                                 dnn::Elemwise::Mode m) override {
        received.push_back(Call::of(a, d, m));
        dnn::fallback::ElemwiseMultiTypeImpl::on_quantized_unary_mode(a, d, m);
    }
    void on_quantized_binary_mode(const ElemwiseKernelArgs<2>& a, const TensorRef& d,
                                  dnn::Elemwise::Mode m) override {
        received.push_back(Call::of(a, d, m));
        dnn::fallback::ElemwiseMultiTypeImpl::on_quantized_binary_mode(a, d, m);
    }
    void on_quantized_ternary_mode(const ElemwiseKernelArgs<3>& a, const TensorRef& d,
                                   dnn::Elemwise::Mode m) override {
        received.push_back(Call::of(a, d, m));
        dnn::fallback::ElemwiseMultiTypeImpl::on_quantized_ternary_mode(a, d, m);
    }
};

// A source tensor together with the quantized type its codes were made for.
struct Operand {
    Tensor t;
    QType q;
};

// Builds a contiguous operand of the given shape. The codes are written through offset(i) in the
// element format selected by q.e, so one loop serves the 8-bit and the 32-bit types.
Operand operand(const TensorShape& shape, const QType& q, uint32_t seed) {
    Operand o{Tensor(shape, q.dtype()), q};
    std::vector<int64_t> c = codes(q, o.t.elems(), seed, 500);
    for (size_t i = 0; i < c.size(); ++i) qref::write_code(q.e, o.t.bytes.data(), o.t.offset(i), c[i]);
    return o;
}
// Every second element of a (2n) tensor: a strided view of n elements.
Operand strided(size_t n, const QType& q, uint32_t seed) {
    // The stride counts elements: for n = 70 they lie at positions 0, 2, up to 138. The loop
    // writes through offset(i) and so leaves the gaps between them alone.
    Operand o{Tensor(TensorShape{n}, {2}, q.dtype()), q};
    std::vector<int64_t> c = codes(q, n, seed, 500);
    for (size_t i = 0; i < n; ++i) qref::write_code(q.e, o.t.bytes.data(), o.t.offset(i), c[i]);
    return o;
}

// One call and its expected route. The name goes into the trace, so a failure tells which row it
// came from.
struct Case {
    std::string name;
    MMode mode;
    std::vector<Operand> src;
    TensorShape dshape;
    QType dq;
    // True if a NEON kernel must take the call, false if it must arrive at a portable dispatcher
    // exactly once.
    bool neon;
};

std::vector<Case> cases() {
    using qref::a8;
    using qref::s32;
    using qref::s8;
    // Not a multiple of the 16 byte lanes of a NEON register: 70 = 4 * 16 + 6, so a tail remains.
    // It is also 5 * 14, which lets the 2-d cases use the same element count.
    const size_t n = 70;
    // ch4 holds 3 * 4 = 12 values for the 216 elements of nchw. Each group of four lanes is
    // repeated over the 3 * 3 positions of its channel, and the whole pattern over both batches.
    TensorShape nchw{2, 3, 3, 3, 4}, ch4{1, 3, 1, 1, 4};
    std::vector<Case> r;
    // unary
    r.push_back({"S8 SIGMOID", MMode::QSIGMOID, {operand({n}, s8(0.05f), 1)}, {n}, s8(1 / 127.f), true});
    // Two dimensions without gaps still count as one run of 70 elements, so the call stays.
    r.push_back({"A8 TANH 2-d", MMode::QTANH, {operand({5, 14}, a8(0.04f, 120), 2)}, {5, 14},
                 a8(1 / 100.f, 128), true});
    r.push_back({"S32->A8 H_SWISH", MMode::QH_SWISH, {operand({n}, s32(0.01f), 3)}, {n}, a8(0.1f, 20), true});
    // S8 to S8 RELU does have a kernel, which the wrapper test below fetches. Here and in the next
    // case it is the source layout that sends the call away: first a stride of 2, then one element
    // spread over 70.
    r.push_back({"S8 RELU strided", MMode::QRELU, {strided(n, s8(0.05f), 4)}, {n}, s8(0.05f), false});
    r.push_back({"S8 RELU broadcast", MMode::QRELU, {operand({1}, s8(0.05f), 5)}, {n}, s8(0.05f), false});
    // From here the layouts are plain and the type pair decides: a 32-bit destination, or a change
    // between the two 8-bit types.
    r.push_back({"S8->S32 RELU", MMode::QRELU, {operand({n}, s8(0.05f), 6)}, {n}, s32(0.001f), false});
    r.push_back({"S32->S32 RELU", MMode::QRELU, {operand({n}, s32(0.05f), 6)}, {n}, s32(0.01f), false});
    r.push_back({"S8->A8 RELU", MMode::QRELU, {operand({n}, s8(0.05f), 7)}, {n}, a8(0.05f, 9), false});
    r.push_back({"A8->S8 EXP", MMode::QEXP, {operand({n}, a8(0.05f, 9), 8)}, {n}, s8(0.5f), false});
    r.push_back({"S32->S8 ABS", MMode::QABS, {operand({n}, s32(0.01f), 9)}, {n}, s8(0.5f), false});
    // Types and layout are the same as for the S8 cases that stay, so the mode alone decides.
    r.push_back({"S8 NEGATE", MMode::QNEGATE, {operand({n}, s8(0.05f), 10)}, {n}, s8(0.05f), false});
    // binary
    auto two = [](const std::vector<TensorShape>& s, const QType& q0, const QType& q1) {
        // Different seeds, and in the cases below different scales or zero points, keep the two
        // operands from being interchangeable.
        return std::vector<Operand>{operand(s[0], q0, 30), operand(s[1], q1, 31)};
    };
    // ch has one value per channel: 3 values for 54 elements, each held for 9 elements, with the
    // pattern run twice.
    TensorShape chw{2, 3, 9}, ch{1, 3, 1};
    r.push_back({"S8 ADD vec vec", MMode::QADD, two({{n}, {n}}, s8(0.1f), s8(0.2f)), {n}, s8(0.2f), true});
    r.push_back({"A8 MAX scalar first", MMode::QMAX, two({{1}, {n}}, a8(0.1f, 3), a8(0.2f, 9)), {n},
                 a8(0.2f, 5), true});
    // Subtraction does not commute, so a scalar in first place cannot be served by exchanging the
    // operands. The {1, 1} shape also shows that a scalar may have more than one dimension.
    r.push_back({"S8 SUB scalar first", MMode::QSUB, two({{1, 1}, {5, 14}}, s8(0.1f), s8(0.2f)), {5, 14},
                 s8(0.2f), true});
    r.push_back({"S32->A8 FUSE_ADD_RELU bcast101", MMode::QFUSE_ADD_RELU, two({chw, ch}, s32(0.01f), s32(0.02f)),
                 chw, a8(0.2f, 5), true});
    r.push_back({"S32->S8 ADD bcast101 first", MMode::QADD, two({ch, chw}, s32(0.01f), s32(0.02f)), chw,
                 s8(0.2f), true});
    r.push_back({"A8 TRUE_DIV bcast101 first", MMode::QTRUE_DIV, two({ch, chw}, a8(0.1f, 3), a8(0.2f, 9)), chw,
                 a8(0.2f, 5), true});
    r.push_back({"S8 MUL bcast101x4", MMode::QMUL, two({nchw, ch4}, s8(0.1f), s8(0.2f)), nchw, s8(0.2f), true});
    // The blocked counterpart of a broadcast first operand, again with a mode whose operand order
    // matters.
    r.push_back({"A8 SUB bcast101x4 first", MMode::QSUB, two({ch4, nchw}, a8(0.1f, 3), a8(0.2f, 9)), nchw,
                 a8(0.2f, 5), true});
    r.push_back({"S32->S8 ADD bcast101x4", MMode::QADD, two({nchw, ch4}, s32(0.01f), s32(0.02f)), nchw,
                 s8(0.2f), true});
    // S32 ADD to S8 stays in the cases above while SUB does not: for 32-bit sources the set of
    // modes is narrower than for 8-bit ones.
    r.push_back({"S32 SUB", MMode::QSUB, two({{n}, {n}}, s32(0.01f), s32(0.02f)), {n}, s8(0.2f), false});
    // exchanged for the lookup, which finds nothing: the record as passed
    r.push_back({"S32 MUL scalar first", MMode::QMUL, two({{1}, {n}}, s32(0.01f), s32(0.02f)), {n}, a8(0.2f, 5),
                 false});
    // The handed record must list ch before chw, as the caller gave them. If the exchanged order
    // leaked out, the pointer and layout lists would differ from the portable ones.
    r.push_back({"S32 MAX bcast101 first", MMode::QMAX, two({ch, chw}, s32(0.01f), s32(0.02f)), chw, s8(0.2f),
                 false});
    r.push_back({"S8->A8 ADD", MMode::QADD, two({{n}, {n}}, s8(0.1f), s8(0.2f)), {n}, a8(0.2f, 5), false});
    r.push_back({"A8->S8 ADD", MMode::QADD, two({{n}, {n}}, a8(0.1f, 3), a8(0.2f, 9)), {n}, s8(0.2f), false});
    r.push_back({"S32->S32 ADD", MMode::QADD, two({{n}, {n}}, s32(0.01f), s32(0.02f)), {n}, s32(0.001f), false});
    r.push_back({"S8 POW", MMode::QPOW, two({{n}, {n}}, s8(0.1f), s8(0.2f)), {n}, s8(0.2f), false});
    // The view is tried in first and then in second place, so a contiguity check on one operand
    // alone would not pass both cases.
    r.push_back({"S8 ADD strided", MMode::QADD, {strided(n, s8(0.1f), 32), operand({n}, s8(0.2f), 33)}, {n},
                 s8(0.2f), false});
    r.push_back({"S8 SUB strided second", MMode::QSUB, {operand({n}, s8(0.1f), 34), strided(n, s8(0.2f), 35)},
                 {n}, s8(0.2f), false});
    // both operands broadcast: no form
    r.push_back({"S8 ADD rows and columns", MMode::QADD, two({{1, 9}, {3, 1}}, s8(0.1f), s8(0.2f)), {3, 9},
                 s8(0.2f), false});
    // ternary
    auto three = [](const std::vector<TensorShape>& s, const QType& q) {
        std::vector<Operand> v;
        // Seeds 20, 21 and 22 give the three operands separate codes, while all of them share one
        // quantized type.
        for (size_t k = 0; k < s.size(); ++k) v.push_back(operand(s[k], q, uint32_t(20 + k)));
        return v;
    };
    r.push_back({"FMA3 S8 vvv", MMode::QFUSE_MUL_ADD3, three({{n}, {n}, {n}}, s8(0.1f)), {n}, s8(0.2f), true});
    r.push_back({"FMA3 A8 vvs", MMode::QFUSE_MUL_ADD3, three({{n}, {n}, {1}}, a8(0.1f, 100)), {n},
                 a8(0.2f, 90), true});
    // The first and third operands are both per-channel and the second is full. The two blocked
    // cases that follow cover the same pairing and its reverse.
    r.push_back({"FMA3 S8 bcast101", MMode::QFUSE_MUL_ADD3, three({{1, 3, 1}, {2, 3, 9}, {1, 3, 1}}, s8(0.1f)),
                 {2, 3, 9}, s8(0.2f), true});
    r.push_back({"FMA3 A8 vec bcast101x4 vec", MMode::QFUSE_MUL_ADD3, three({nchw, ch4, nchw}, a8(0.1f, 100)),
                 nchw, a8(0.2f, 90), true});
    r.push_back({"FMA3 S8 bcast101x4 vec bcast101x4", MMode::QFUSE_MUL_ADD3,
                 three({ch4, nchw, ch4}, s8(0.1f)), nchw, s8(0.2f), true});
    // Same source types and shapes as the first FMA3 case, so leaving NEON comes from the mode.
    r.push_back({"COND_LEQ_MOV S8 vvv", MMode::QCOND_LEQ_MOV, three({{n}, {n}, {n}}, s8(0.1f)), {n},
                 s8(0.1f), false});
    r.push_back({"FMA3 S8->A8", MMode::QFUSE_MUL_ADD3, three({{n}, {n}, {n}}, s8(0.1f)), {n}, a8(0.2f, 90),
                 false});
    r.push_back({"FMA3 A8->S8", MMode::QFUSE_MUL_ADD3, three({{n}, {n}, {n}}, a8(0.1f, 3)), {n}, s8(0.2f),
                 false});
    r.push_back({"FMA3 S32", MMode::QFUSE_MUL_ADD3, three({{n}, {n}, {n}}, s32(0.1f)), {n}, s32(0.2f), false});
    // Channel broadcast with a last dimension of 2. The blocked form that stays in the cases above
    // has a last dimension of 4.
    r.push_back({"FMA3 S8 NCHW44 block 2", MMode::QFUSE_MUL_ADD3,
                 three({{2, 3, 5, 2}, {1, 3, 1, 2}, {2, 3, 5, 2}}, s8(0.1f)), {2, 3, 5, 2}, s8(0.2f), false});
    // a third operand of the first operand's shape with other strides
    r.push_back({"FMA3 S8 vec bcast101x4 scalar", MMode::QFUSE_MUL_ADD3, three({nchw, ch4, {1}}, s8(0.1f)),
                 nchw, s8(0.2f), false});
    // The reverse of the case before: here the first operand is broadcast and the third is full.
    // The forms with a broadcast operand that stay have the first and third alike, or just the
    // third as a scalar.
    r.push_back({"FMA3 S8 bcast101 vec vec", MMode::QFUSE_MUL_ADD3,
                 three({{1, 3, 1}, {2, 3, 9}, {2, 3, 9}}, s8(0.1f)), {2, 3, 9}, s8(0.2f), false});
    return r;
}

// Runs each case through NEON and then through the portable operator on the same tensors, and
// finally reruns the kept task. The order matters, since all three write into the one destination.
TEST(NeonQuantizedDispatch, WhatLeavesNeonAndWithWhichArguments) {
    for (Case& c : cases()) {
        SCOPED_TRACE(c.name);
        TensorNDArray refs;
        for (Operand& o : c.src) refs.push_back(o.t.ref());
        Tensor a(c.dshape, c.dq.dtype());
        // Declared outside the inner block so that the dispatcher and its kept task outlive the
        // operator.
        KeepingEnv env;
        std::vector<Call> handed;
        {
            // The block ends the operator's life before the kept copy runs. A task that held a
            // pointer to the operator or its param would then read freed state.
            SpyNeon neon(env.handle());
            neon.param().mode = c.mode;
            ASSERT_EQ(error_of([&] { neon.exec(refs, a.ref()); }), "");
            // Copied out because the spy's list dies with it at the end of the block.
            handed = neon.handed;
        }
        // Saved now, since the destination is about to be refilled for the portable run.
        const std::vector<unsigned char> neon_bytes = a.bytes;
        // the portable operator into the same destination
        std::fill(a.bytes.begin(), a.bytes.end(), kSentinel);
        // Uses the shared test handle and not env, so its task does not join the kept list and the
        // count of one below speaks for the NEON call alone.
        SpyPortable portable(elemwise_test::handle());
        portable.param().mode = c.mode;
        ASSERT_EQ(error_of([&] { portable.exec(refs, a.ref()); }), "");
        ASSERT_EQ(portable.received.size(), 1u);
        // one task, NEON's or the portable one
        ASSERT_EQ(env.dispatcher().kept.size(), 1u);
        if (c.neon) {
            EXPECT_TRUE(handed.empty());
        } else {
            // ASSERT, not EXPECT: the next line indexes handed[0], which must not happen on an
            // empty list.
            ASSERT_EQ(handed.size(), 1u);
            EXPECT_TRUE(handed[0] == portable.received[0]);
            // Bytes are compared between the operators just for handed calls, where the same
            // portable code should have written both. For calls NEON keeps, this test checks the
            // route and the rerun.
            EXPECT_EQ(neon_bytes, a.bytes);
        }
        // the kept copy, run after the operator is gone, writes the same bytes
        std::fill(a.bytes.begin(), a.bytes.end(), kSentinel);
        // The task writes through the address it captured. The fill works in place and does not
        // replace the vector, so that address is still the destination's storage.
        env.dispatcher().kept[0]();
        EXPECT_EQ(a.bytes, neon_bytes);
    }
}

// The entry points called directly, as exec would call them.
class Entry : public ac::ElemwiseMultiTypeImpl {
public:
    using ac::ElemwiseMultiTypeImpl::ElemwiseMultiTypeImpl;
    // Calls the hook without going through exec, so the dtype checks reached are those of the
    // entry point. The kernel arguments are filled by hand: one dimension, with the count from the
    // source.
    std::string unary(Tensor& s, Tensor& d) {
        ElemwiseKernelArgs<1> a;
        a.max_ndim = 1;
        a.size = s.elems();
        a.param[0] = s.ref();
        return error_of([&] { on_quantized_unary_mode(a, d.ref(), dnn::Elemwise::Mode::RELU); });
    }
    // Needs at least three tensors in s. The count comes from the destination, and the returned
    // text is empty when nothing was thrown.
    std::string ternary(std::vector<Tensor>& s, Tensor& d) {
        ElemwiseKernelArgs<3> a;
        a.max_ndim = 1;
        a.size = d.elems();
        for (int i = 0; i < 3; ++i) a.param[i] = s[size_t(i)].ref();
        return error_of([&] { on_quantized_ternary_mode(a, d.ref(), dnn::Elemwise::Mode::FUSE_MUL_ADD3); });
    }
};

TEST(NeonQuantizedDispatch, ChecksAndTheirTexts) {
    // These strings repeat the text of the checked conditions, so rewording a condition in the
    // operator means changing them too. They are searched for with find, which leaves room for
    // other text around them.
    const std::string ternary_text =
            "param[0].layout.dtype.enumv() == param[1].layout.dtype.enumv() && "
            "param[0].layout.dtype.enumv() == param[2].layout.dtype.enumv() && "
            "param[0].layout.dtype.category() == DTypeCategory::QUANTIZED";
    const std::string dst_text = "dst.layout.dtype.category() == DTypeCategory::QUANTIZED";
    Entry opr(elemwise_test::handle());
    auto t = [](dnn::DType dt) { return Tensor(TensorShape{40}, dt); };
    // Each row breaks a different part of the condition: the first has a third type that differs,
    // the second a first type that differs from the second, and the third has equal types that are
    // not quantized.
    std::vector<dnn::DType> mixed[] = {
            {dnn::dtype::QuantizedS8(0.1f), dnn::dtype::QuantizedS8(0.1f), dnn::dtype::Quantized8Asymm(0.1f, 3)},
            {dnn::dtype::Quantized8Asymm(0.1f, 3), dnn::dtype::QuantizedS8(0.1f), dnn::dtype::QuantizedS8(0.1f)},
            {dnn::dtype::Int8(), dnn::dtype::Int8(), dnn::dtype::Int8()}};
    for (auto& dts : mixed) {
        std::vector<Tensor> s;
        for (dnn::DType dt : dts) s.push_back(t(dt));
        // A valid quantized destination, so the error can come from the sources alone.
        Tensor d = t(dnn::dtype::QuantizedS8(0.2f));
        std::string err = opr.ternary(s, d);
        EXPECT_NE(err.find(ternary_text), std::string::npos) << err;
        // The check has to fire before a kernel writes; the sentinel bytes would be gone
        // otherwise.
        EXPECT_TRUE(untouched(d));
    }
    // Matching quantized sources pass the first check, so the call gets as far as the destination
    // check.
    std::vector<Tensor> s{t(dnn::dtype::QuantizedS8(0.1f)), t(dnn::dtype::QuantizedS8(0.1f)),
                          t(dnn::dtype::QuantizedS8(0.1f))};
    Tensor f = t(dnn::dtype::Int8());
    EXPECT_NE(opr.ternary(s, f).find(dst_text), std::string::npos);
    EXPECT_TRUE(untouched(f));
    // The two tensors change places between the calls: plain is first a bad source with a good
    // destination, then a bad destination with a good source.
    Tensor plain = t(dnn::dtype::Int8()), q = t(dnn::dtype::QuantizedS8(0.1f));
    EXPECT_NE(opr.unary(plain, q).find("param[0].layout.dtype.category() == DTypeCategory::QUANTIZED"),
              std::string::npos);
    EXPECT_NE(opr.unary(q, plain).find(dst_text), std::string::npos);
    EXPECT_TRUE(untouched(plain));
}

// The wrappers read every captured dtype as their expected type before the
// kernel runs, compute a scalar form's count when they run, and are never
// built without a kernel.
TEST(NeonQuantizedDispatch, TypedWrappers) {
    using ac::QA8;
    using ac::QS8;
    Tensor s8({40}, dnn::dtype::QuantizedS8(0.1f)), a8({40}, dnn::dtype::Quantized8Asymm(0.1f, 3));
    Tensor d8({40}, dnn::dtype::QuantizedS8(0.1f));
    auto* relu = ac::quantized_unary_kernel<QS8, QS8>(dnn::Elemwise::Mode::RELU);
    // Building the task with a mismatched source succeeds; the error appears when it is called.
    // The explicit {40} is the element count, which this wrapper takes from its caller.
    ac::UnaryTask<QS8, QS8> wrong_src(relu, {a8.ref()}, d8.ref(), {40});
    EXPECT_EQ(error_of([&] { wrong_src(); }), "attempt to access dtype Quantized8Asymm as QuantizedS8");
    ac::UnaryTask<QS8, QS8> wrong_dst(relu, {s8.ref()}, a8.ref(), {40});
    // a8 is the destination here, so its bytes are saved to show that the dtype error came before
    // any write.
    std::vector<unsigned char> before = a8.bytes;
    EXPECT_EQ(error_of([&] { wrong_dst(); }), "attempt to access dtype Quantized8Asymm as QuantizedS8");
    EXPECT_EQ(a8.bytes, before);
    EXPECT_TRUE(untouched(d8));
    // The lambda builds the task and never calls it, so this error comes from the constructor.
    EXPECT_NE(error_of([&] { ac::UnaryTask<QS8, QS8>(nullptr, {s8.ref()}, d8.ref(), {40}); })
                      .find("a quantized task needs a kernel"),
              std::string::npos);

    // vec_vec_scalar: n from the first operand's 45 elements, the scalar read
    // from the third operand's data when the task runs
    Tensor x({45}, dnn::dtype::QuantizedS8(1.0f)), y({45}, dnn::dtype::QuantizedS8(1.0f)),
            z({1}, dnn::dtype::QuantizedS8(1.0f)), d({50}, dnn::dtype::QuantizedS8(1.0f));
    // With scale 1 throughout, codes equal values. The results run from 0 * 2 - 3 = -3 to 6 * 2 -
    // 3 = 9, far from the int8 limits, so saturation cannot hide a wrong scalar.
    for (size_t i = 0; i < 45; ++i) {
        x.at<int8_t>(i) = int8_t(i % 7);
        y.at<int8_t>(i) = 2;
    }
    z.at<int8_t>(0) = 1;
    // No count is passed here, unlike for UnaryTask. The destination is 5 elements longer than x,
    // so taking the count from it would show.
    ac::TernaryVecVecScalarTask<QS8> task(&ac::fma3_qs8_vec_vec_scalar, {x.ref(), y.ref(), z.ref()}, d.ref());
    // Changed after the task was built. At i = 5 the expected result is 5 * 2 - 3 = 7; a scalar
    // captured at construction would give 5 * 2 + 1 = 11.
    z.at<int8_t>(0) = -3;
    ASSERT_EQ(error_of([&] { task(); }), "");
    for (size_t i = 0; i < 45; ++i) EXPECT_EQ(d.at<int8_t>(i), int8_t(int(i % 7) * 2 - 3)) << i;
    // The last 5 bytes must still hold the sentinel, which proves that the run stopped at 45. One
    // element is one byte here, so i indexes bytes directly.
    for (size_t i = 45; i < 50; ++i) EXPECT_EQ(d.bytes[i], kSentinel);
}

}  // namespace
