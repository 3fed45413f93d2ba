/*
 * Drives handles from creation to destruction: platform and debug level choose the handle,
 * creators registered per operator kind decide what it can build, and teardown runs in a fixed
 * order. A handle points to a computing handle and that to a device, so the tests take them down
 * from the top. Later tests cover the CPU dispatcher, the copying and freeing of its callables,
 * the shared inplace handles and the holder of a convolution bias operator. Creators, log handler
 * and OpenCL factories are state shared by the tests, so whoever sets one puts it back.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "dnn/conv_bias_holder.h"
#include "dnn/dispatcher.h"
#include "dnn/handle.h"
#include "dnn/tensor.h"
#include "support/error_text.h"
#include "support/fake_handle.h"
#include "support/recording_dispatcher.h"

using namespace dnn;
using dnn_test::check_error;
using dnn_test::CpuEnv;
using dnn_test::error_text;
using dnn_test::FakeOpr;
using dnn_test::ScopedCreator;

namespace {

// A computing handle on a device of any platform word, built directly so
// that Handle::make sees platforms no factory would accept.
struct RawComputing {
    // Declared before computing, whose context points to it: members are destroyed in reverse
    // order, so the context goes first.
    DeviceHandle device;
    ComputingHandle computing;

    explicit RawComputing(uint32_t platform) {
        device.context = std::make_unique<DeviceContext>(platform);
        computing.context = std::make_unique<CpuComputingContext>(
                &device, std::make_shared<InlineCpuDispatcher>(), 0);
    }
};

// A handle of any type word, for the creator's type dispatch.
class TypedHandle final : public Handle {
public:
    // Takes a plain integer so that words such as -1 can reach the creator. There is no computing
    // handle behind it.
    explicit TypedHandle(int32_t type) : Handle(nullptr, static_cast<HandleType>(type)) {}
    size_t alignment_requirement() const override { return 1; }
};

}  // namespace

TEST(Handle, MakeByPlatformAndLevel) {
    struct Case {
        uint32_t platform;
        int level;
        // Values from 0 up are the type of the handle made: 5 is AARCH64, 1 is FALLBACK and 0 is
        // NAIVE, for levels 0, 1 and 2 on the CPU platform.
        int expected_type;  // -1: fails with message
        const char* message;
    } cases[] = {
            {1, 0, 5, ""},
            {1, 1, 1, ""},
            {1, 2, 0, ""},
            {1, 3, -1, "Debug level must be 0/1/2."},
            {1, -1, -1, "Debug level must be 0/1/2."},
            {3, 0, -1, "platform should be CUDA Platform"},
            {10, 0, -1, "platform should be CUDA Platform"},
            {2, 0, -1, "platform should be CUDA Platform"},
            {4, 0, -2, ""},  // -2: no handle
            {6, 0, -2, ""},
            {7, 1, -2, ""},
            {9, 2, -2, ""},
            {5, 0, -1, "OpenCL handle is not built in this system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "platform " << c.platform << " level " << c.level);
        RawComputing raw(c.platform);
        // Has to come before the test for negative values, which would take -2 for a failure with
        // a message.
        if (c.expected_type == -2) {
            EXPECT_EQ(Handle::make(&raw.computing, c.level), nullptr);
            continue;
        }
        if (c.expected_type < 0) {
            EXPECT_EQ(error_text([&] { Handle::make(&raw.computing, c.level); }), c.message);
            continue;
        }
        auto h = Handle::make(&raw.computing, c.level);
        ASSERT_TRUE(h);
        EXPECT_EQ(static_cast<int>(h->type()), c.expected_type);
        EXPECT_EQ(h->computing_handle(), &raw.computing);
        EXPECT_EQ(h->alive_marker(), Handle::kAliveMagic);
    }
}

TEST(Handle, MakeRejectsMissingHandles) {
    // Two separate checks: a null pointer fails on "compHandle", and an object whose context was
    // never set fails on "handle".
    EXPECT_EQ(check_error([] { Handle::make(nullptr, 0); }), "compHandle");
    ComputingHandle empty;
    EXPECT_EQ(check_error([&] { Handle::make(&empty, 0); }), "handle");
    // A CPU handle needs the CPU form of the computing context.
    class OtherContext final : public ComputingContext {
    public:
        using ComputingContext::ComputingContext;
        // Empty bodies that only make the class concrete; the test does not call them.
        void memcpy(void*, const void*, size_t) override {}
        void memset(void*, int, size_t) override {}
        void synchronize() override {}
    };
    DeviceHandle device;
    // A CPU device takes Handle::make into its CPU branch, so what fails is the type of the
    // computing context and not the platform.
    device.context = std::make_unique<CpuDeviceContext>();
    ComputingHandle other;
    other.context = std::make_unique<OtherContext>(&device, 0);
    EXPECT_EQ(error_text([&] { Handle::make(&other, 0); }), "can not be default ComputingContext");
}

TEST(Handle, OpenCLGoesThroughRegisteredFactoryForEveryLevel) {
    std::vector<int> seen;
    register_opencl_factories(
            [](DeviceHandle*, int32_t) -> ComputingHandle* { return nullptr; },
            [&](ComputingHandle*) -> std::unique_ptr<Handle> {
                seen.push_back(1);
                return std::make_unique<TypedHandle>(7);
            });
    RawComputing raw(5);
    // Levels 3 and 42 would be refused on the CPU platform; here the level does not matter, and
    // the factory is called once for each of the five.
    for (int level : {0, 1, 2, 3, 42}) {
        auto h = Handle::make(&raw.computing, level);
        EXPECT_EQ(h->type(), HandleType::OPENCL);
    }
    EXPECT_EQ(seen.size(), 5u);
    // Clears the registration, since the second factory refers to the local vector and another
    // test expects platform 5 to be reported as not built.
    register_opencl_factories(nullptr, nullptr);
}

TEST(ComputingHandle, CreateAndDestroy) {
    // These creation functions hand out raw pointers that the test must destroy itself, the
    // computing handle before the device it refers to.
    DeviceHandle* cpu = create_cpu_device_handle();
    ComputingHandle* ch = create_computing_handle(cpu, 7);
    // The dynamic casts check the real classes: a computing handle made without a dispatcher gets
    // a CPU context with an inline one.
    auto* ctx = dynamic_cast<CpuComputingContext*>(ch->context.get());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->flags(), 7);
    EXPECT_EQ(ctx->device_handle(), cpu);
    EXPECT_NE(dynamic_cast<InlineCpuDispatcher*>(ctx->dispatcher()), nullptr);
    EXPECT_EQ(destroy_computing_handle(ch), 0);

    DeviceHandle* other = create_device_handle(std::make_unique<DeviceContext>(2));
    // The same device fails in two ways: the plain function rejects the platform, while the one
    // that takes a dispatcher complains about the context.
    EXPECT_EQ(error_text([&] { create_computing_handle(other, 0); }), "bad platform");
    EXPECT_EQ(error_text([&] {
                  create_computing_handle_with_dispatcher(
                          other, std::make_shared<InlineCpuDispatcher>(), 0);
              }),
              "can not be default ComputingContext");
    DeviceHandle* ocl = create_device_handle(std::make_unique<DeviceContext>(5));
    EXPECT_EQ(error_text([&] { create_computing_handle(ocl, 0); }),
              "OpenCL computing context is not built in this system");

    EXPECT_EQ(check_error([] { create_computing_handle(nullptr, 0); }), "handle");
    EXPECT_EQ(check_error([] { destroy_computing_handle(nullptr); }), "handle");
    EXPECT_EQ(check_error([] { destroy_device_handle(nullptr); }), "handle");
    EXPECT_EQ(destroy_device_handle(ocl), 0);
    EXPECT_EQ(destroy_device_handle(other), 0);
    EXPECT_EQ(destroy_device_handle(cpu), 0);
}

TEST(ComputingHandle, SharesDispatcherAndSynchronizesThroughIt) {
    auto disp = std::make_shared<dnn_test::RecordingDispatcher>(4);
    {
        CpuEnv env(0, disp);
        EXPECT_EQ(disp.use_count(), 3);  // ours, the env's, the context's
        auto* cpu = dynamic_cast<CpuHandle*>(env.handle());
        ASSERT_NE(cpu, nullptr);
        EXPECT_EQ(cpu->dispatcher(), disp.get());

        ComputingContext* ctx = env.computing_handle()->context.get();
        ctx->synchronize();
        EXPECT_EQ(disp->nr_sync(), 1u);
        char src[5] = "abcd", dst[5] = {};
        // Five bytes take the terminating zero along, so dst can be compared as a string.
        ctx->memcpy(dst, src, 5);
        EXPECT_STREQ(dst, "abcd");
        // Only the first two bytes are set, which leaves "cd" in place.
        ctx->memset(dst, 'z', 2);
        EXPECT_STREQ(dst, "zzcd");
    }
    // The env and its context have let go of their shares, so only the local pointer is left.
    EXPECT_EQ(disp.use_count(), 1);

    // A dispatcher without an owner is used as is.
    InlineCpuDispatcher unowned;
    DeviceHandle* dev = create_cpu_device_handle();
    // The aliasing constructor with an empty owner gives a pointer that deletes nothing and keeps
    // nothing alive. The local dispatcher therefore has to outlive the computing handle, which is
    // destroyed before the test returns.
    ComputingHandle* ch = create_computing_handle_with_dispatcher(
            dev, std::shared_ptr<CpuDispatcher>(std::shared_ptr<void>(), &unowned), 0);
    EXPECT_EQ(static_cast<CpuComputingContext*>(ch->context.get())->dispatcher(), &unowned);
    destroy_computing_handle(ch);
    destroy_device_handle(dev);
}

TEST(DeviceContext, BaseFailsAndCpuAnswers) {
    DeviceContext base(5);
    EXPECT_EQ(base.device_id(), -1);
    EXPECT_EQ(error_text([&] { base.query(); }), "no implemented method");
    EXPECT_EQ(error_text([&] { base.activate(); }), "no implemented activate");
    EXPECT_EQ(error_text([&] { base.malloc(4); }), "no implemented malloc");
    EXPECT_EQ(error_text([&] { base.free(nullptr); }), "no implemented free");
    // The one call of the base class here that does not raise.
    base.deactivate();

    CpuDeviceContext cpu;
    EXPECT_EQ(cpu.platform(), 1u);
    EXPECT_EQ(cpu.query(), 1);
    cpu.activate();
    void* p = cpu.malloc(64);
    ASSERT_NE(p, nullptr);
    // Writes the last of the 64 bytes, to show that the whole block can be used.
    static_cast<char*>(p)[63] = 1;
    cpu.free(p);
    // Freeing null is accepted here, while the base class raises for it.
    cpu.free(nullptr);
}

TEST(Handle, DeviceQuestionsAndAuxiliaryFailures) {
    CpuEnv env(0);
    Handle* h = env.handle();
    EXPECT_EQ(h->alignment_requirement(), 32u);
    EXPECT_EQ(h->image2d_pitch_alignment(), 1u);
    EXPECT_EQ(h->image2d_vendor_type(), 0u);
    EXPECT_EQ(error_text([&] { h->matmul_opr(); }), "Unimplement matmul opr.\n");
    EXPECT_EQ(error_text([&] { h->matmul_aT_opr(); }), "Unimplement matmul_aT opr.\n");
    EXPECT_EQ(error_text([&] { h->matmul_bT_opr(); }), "Unimplement matmul_bT opr.\n");
    EXPECT_EQ(error_text([&] { h->matmul_aT_bT_opr(); }), "Unimplement matmul_aT_bT opr.\n");
    EXPECT_EQ(error_text([&] { h->max_tensor_diff_opr(); }), "Unimplement MaxTensorDiff opr.\n");

    // Asks the Handle base class itself, since TypedHandle overrides only the alignment. The pitch
    // alignment that the CPU handle answers with 1 is an error here.
    TypedHandle base(7);
    EXPECT_EQ(error_text([&] { base.image2d_pitch_alignment(); }),
              "image2d tensor format not supported on this handle");
    EXPECT_EQ(error_text([&] { base.relayout_opr(); }), "Unimplement Relayout opr.\n");
    EXPECT_EQ(error_text([&] { base.checksum_opr(); }), "Unimplement Checksum opr.\n");

    TensorLayout dense(TensorShape{2, 3}, dtype::Float32());
    // A row has 3 elements, so a dense layout has strides 3 and 1. A stride of 6 leaves a gap of 3
    // elements after the first row.
    TensorLayout strided(TensorShape{2, 3}, {6, 1}, dtype::Float32());
    EXPECT_TRUE(h->is_layout_contiguous(dense));
    EXPECT_FALSE(h->is_layout_contiguous(strided));
}

TEST(Handle, RelayoutAuxiliaryMadeOnceForFallbackAndAarch64) {
    using Relayout = FakeOpr<OprKind::Relayout, true>;
    int created = 0;
    // Goes into the auxiliary table, which relayout_opr uses. The registration lasts to the end of
    // the test, so the naive handle below fails although a creator is there.
    ScopedCreator reg(
            OprKind::Relayout,
            [&](Handle* h) -> std::unique_ptr<OperatorBase> {
                ++created;
                return std::make_unique<Relayout>(h);
            },
            ScopedCreator::Table::AUXILIARY);
    for (int level : {0, 1}) {
        // Starts again for each level, so the count of 1 belongs to this handle alone.
        created = 0;
        CpuEnv env(level);
        OperatorBase* first = env.handle()->relayout_opr();
        EXPECT_EQ(first->handle(), env.handle());
        // The second request gives back the same object and does not call the creator again.
        EXPECT_EQ(env.handle()->relayout_opr(), first);
        EXPECT_EQ(created, 1);
        EXPECT_EQ(Relayout::live().load(), 1);
    }
    // Owned by the handle: gone with it.
    EXPECT_EQ(Relayout::live().load(), 0);

    CpuEnv naive(2);
    EXPECT_EQ(error_text([&] { naive.handle()->relayout_opr(); }),
              "operator Relayout is not built for handle type 0 in this system");
}

TEST(Handle, AuxiliaryOperatorsGoBeforeTheDestructorWhileMarkerHolds) {
    using Relayout = FakeOpr<OprKind::Relayout, true>;
    ScopedCreator reg(OprKind::Relayout, Relayout::creator(), ScopedCreator::Table::AUXILIARY);
    // Declared outside the block because both callables write to it while env is being destroyed.
    std::vector<std::string> events;
    {
        CpuEnv env(0);
        Handle* h = env.handle();
        // The pointer h is captured by value, as the callback runs after the block's own variable
        // is gone. It reads the marker at that moment, which shows whether the handle still counts
        // as alive.
        h->set_opr_destruct_callback([&, h](OperatorBase*) {
            events.push_back(h->alive_marker() == Handle::kAliveMagic ? "opr, alive" : "opr, dead");
        });
        h->relayout_opr();
        h->set_destructor([&] { events.push_back("destructor"); });
    }
    // The order matters to a destructor callable that frees what auxiliary operators use: they
    // must be gone before it runs.
    EXPECT_EQ(events, (std::vector<std::string>{"opr, alive", "destructor"}));
    EXPECT_EQ(Relayout::live().load(), 0);
}

TEST(Handle, RelayoutAuxiliaryFailures) {
    CpuEnv env(1);
    EXPECT_EQ(error_text([&] { env.handle()->relayout_opr(); }),
              "operator Relayout is not built for handle type 1 in this system");
    // The second template argument makes this fake report that it is not thread safe, which
    // relayout_opr does not accept.
    ScopedCreator reg(OprKind::Relayout, FakeOpr<OprKind::Relayout, false>::creator(),
                      ScopedCreator::Table::AUXILIARY);
    EXPECT_EQ(check_error([&] { env.handle()->relayout_opr(); }), "ret->is_thread_safe()");
    // The rejected operator was destroyed and not kept by the handle.
    EXPECT_EQ((FakeOpr<OprKind::Relayout, false>::live().load()), 0);
}

TEST(Handle, SetDestructorOnceAndRunAtDestruction) {
    int runs = 0;
    {
        CpuEnv env(1);
        env.handle()->set_destructor([&] { ++runs; });
        // The second callable is refused and the first one stays, so the count ends at 1.
        EXPECT_EQ(check_error([&] { env.handle()->set_destructor([] {}); }),
                  "!m_destructor | destructor can be set only once");
        EXPECT_EQ(runs, 0);
    }
    EXPECT_EQ(runs, 1);
}

namespace {

// Carries a list of kinds as a type, from which check_kinds deduces the pack.
template <OprKind... Ks>
struct KindList {};

// The twenty kinds the type-5 handle creates.
using CreatableKinds =
        KindList<OprKind::Elemwise, OprKind::ElemwiseMultiType, OprKind::Convolution,
                 OprKind::ConvBias, OprKind::MatrixMul, OprKind::BatchedMatrixMul,
                 OprKind::Pooling, OprKind::Relayout, OprKind::Reduce, OprKind::TypeCvt,
                 OprKind::WarpPerspective, OprKind::WarpAffine, OprKind::Resize,
                 OprKind::Rotate, OprKind::CvtColor, OprKind::Flip, OprKind::ROICopy,
                 OprKind::IndexingOneHot, OprKind::Argmax, OprKind::Linspace>;

// Goes through one kind in a fixed order: first the failure with no creator, then success on type
// 5, then failure on the other two with the creator still in place. The slot must be empty on
// entry, and reg clears it on return so that later tests find it empty.
template <OprKind K>
void check_kind_creation(Handle* type5, Handle* fallback, Handle* naive) {
    using Opr = FakeOpr<K>;
    std::string name = opr_kind_name(K);
    SCOPED_TRACE(name);
    EXPECT_FALSE(has_creator(K));
    EXPECT_EQ(error_text([&] { type5->create_operator<Opr>(); }),
              "operator " + name + " is not built for handle type 5 in this system");
    ScopedCreator reg(K, Opr::creator());
    EXPECT_TRUE(has_creator(K));
    std::unique_ptr<Opr> opr = type5->create_operator<Opr>();
    ASSERT_TRUE(opr);
    EXPECT_EQ(opr->handle(), type5);
    EXPECT_EQ(error_text([&] { fallback->create_operator<Opr>(); }),
              "operator " + name + " is not built for handle type 1 in this system");
    EXPECT_EQ(error_text([&] { naive->create_operator<Opr>(); }),
              "operator " + name + " is not built for handle type 0 in this system");
}

// The fold over the comma operator runs the kinds one after another in list order.
template <OprKind... Ks>
void check_kinds(KindList<Ks...>, Handle* type5, Handle* fallback, Handle* naive) {
    (check_kind_creation<Ks>(type5, fallback, naive), ...);
}

}  // namespace

TEST(Handle, CreatorsByKindAndHandleType) {
    CpuEnv type5(0), fallback(1), naive(2);
    check_kinds(CreatableKinds{}, type5.handle(), fallback.handle(), naive.handle());

    // A kind registered for type 5 is still not built elsewhere.
    ScopedCreator reg(OprKind::Convolution, FakeOpr<OprKind::Convolution>::creator());
    // Types 3 and 7 are known to the creator but build nothing, so the error names the operator.
    // The types in the next loop are not known and fail before the kind plays a part.
    for (int type : {3, 7}) {
        TypedHandle h(type);
        EXPECT_EQ(error_text([&] { h.create_operator<FakeOpr<OprKind::Convolution>>(); }),
                  "operator Convolution is not built for handle type " + std::to_string(type) +
                          " in this system");
    }
    for (int type : {2, 4, 6, 9, -1}) {
        TypedHandle h(type);
        EXPECT_EQ(error_text([&] { h.create_operator<FakeOpr<OprKind::Convolution>>(); }),
                  "bad handle type");
    }
    // A kind never registered: MatrixInverse.
    EXPECT_EQ(error_text([&] { type5.handle()->create_operator(OprKind::MatrixInverse); }),
              "operator MatrixInverse is not built for handle type 5 in this system");
    // Kinds outside the twenty stay unbuilt even with a creator in their slot.
    for (OprKind kind : {OprKind::MatrixInverse, OprKind::SVD, OprKind::Argsort,
                         OprKind::RelayoutFormat, OprKind::Checksum}) {
        // The same Checksum fake fills each slot in turn; its class does not matter, because the
        // kind itself is refused.
        ScopedCreator any(kind, FakeOpr<OprKind::Checksum>::creator());
        EXPECT_EQ(error_text([&] { type5.handle()->create_operator(kind); }),
                  std::string("operator ") + opr_kind_name(kind) +
                          " is not built for handle type 5 in this system");
    }
    EXPECT_EQ((FakeOpr<OprKind::Checksum>::live().load()), 0);
}

TEST(Handle, CreatorMistakesAreErrors) {
    CpuEnv env(0);
    // A creator may not answer with null; the error names the kind, so the faulty registration can
    // be found.
    ScopedCreator null_maker(OprKind::Flip, [](Handle*) { return std::unique_ptr<OperatorBase>(); });
    EXPECT_EQ(check_error([&] { env.handle()->create_operator(OprKind::Flip); }),
              "opr | creator of Flip made no operator");
    // Puts a Resize maker in the Rotate slot. The typed form of create_operator sees that the
    // result has another class and raises.
    ScopedCreator wrong_kind(OprKind::Rotate, FakeOpr<OprKind::Resize>::creator());
    EXPECT_EQ(check_error([&] { env.handle()->create_operator<FakeOpr<OprKind::Rotate>>(); }),
              "typed | creator of Rotate made another kind");
    // The operator of the wrong kind was freed on the way out.
    EXPECT_EQ((FakeOpr<OprKind::Resize>::live().load()), 0);
}

namespace {

// The handler is a plain function with no object to write to, so the lines are kept in a static.
// They outlive a test, and the next user must clear them first.
struct CapturedLog {
    static std::vector<std::pair<LogLevel, std::string>>& lines() {
        static std::vector<std::pair<LogLevel, std::string>> l;
        return l;
    }
    static void handler(LogLevel level, const char*, const char*, int, const char* fmt,
                        va_list ap) {
        // Formats at once, because the argument list is valid only during the call.
        lines().emplace_back(level, svsprintf(fmt, ap));
    }
};

constexpr const char* kOrderMessage =
        "Handle is destructed before opr gets destructed. Please fix the destruction order as "
        "this would cause undefined memory access. Abort now to avoid further problems.";

}  // namespace

TEST(Handle, OperatorDestroyedAfterHandleIsReported) {
    using Opr = FakeOpr<OprKind::Pooling>;
    DeviceHandle* dev = create_cpu_device_handle();
    ComputingHandle* ch = create_computing_handle(dev, 0);

    // Both objects live in storage of our own, so the operator's read of the
    // destroyed handle's marker stays in valid memory.
    std::aligned_storage_t<sizeof(CpuHandle), alignof(CpuHandle)> handle_mem;
    std::aligned_storage_t<sizeof(Opr), alignof(Opr)> opr_mem;
    auto* handle = ::new (&handle_mem) CpuHandle(ch, HandleType::AARCH64);
    int callbacks = 0;
    handle->set_opr_destruct_callback([&](OperatorBase*) { ++callbacks; });
    auto* opr = ::new (&opr_mem) Opr(handle);
    // Refers to the word inside handle_mem, so it can be read after the destructor has run.
    const std::atomic<uint32_t>& marker = handle->alive_marker_word();

    // Ends the handle before its operator, the order that must be reported. The destructor sets
    // the marker to 0, and that is what the operator finds below.
    handle->~CpuHandle();
    EXPECT_EQ(marker.load(), 0u);

    // Installed just around the one destructor, so that the single line expected can come only
    // from there.
    LogHandler old = set_log_handler(&CapturedLog::handler);
    CapturedLog::lines().clear();
    opr->~Opr();  // logged, not raised: destructors never throw
    set_log_handler(old);
    ASSERT_EQ(CapturedLog::lines().size(), 1u);
    EXPECT_EQ(CapturedLog::lines()[0].first, LogLevel::ERROR);
    EXPECT_EQ(CapturedLog::lines()[0].second, kOrderMessage);
    EXPECT_EQ(callbacks, 0);  // the dead handle was not touched

    destroy_computing_handle(ch);
    destroy_device_handle(dev);
}

TEST(Handle, OperatorDestructionCallsCallbackWhileHandleLives) {
    CpuEnv env(0);
    std::vector<OperatorBase*> seen;
    env.handle()->set_opr_destruct_callback([&](OperatorBase* o) { seen.push_back(o); });
    auto opr = std::make_unique<FakeOpr<OprKind::Flip>>(env.handle());
    // Kept to compare addresses only; it is not dereferenced after the reset.
    OperatorBase* raw = opr.get();
    opr.reset();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], raw);
}

TEST(Handle, FailingDestructionCallablesAreLoggedNotRaised) {
    LogHandler old = set_log_handler(&CapturedLog::handler);
    CapturedLog::lines().clear();
    using Opr = FakeOpr<OprKind::Flip>;
    {
        CpuEnv env(0);
        env.handle()->set_opr_destruct_callback([](OperatorBase*) { dnn_throw("callback"); });
        auto opr = std::make_unique<Opr>(env.handle());
        opr.reset();
        // The operator is fully destroyed even though its callback threw.
        EXPECT_EQ(Opr::live().load(), 0);
        // From here on only the handle's destructor callable can fail, which gives the second line
        // when the block ends.
        env.handle()->set_opr_destruct_callback(nullptr);
        env.handle()->set_destructor([] { dnn_throw("teardown"); });
    }
    // Restored after the block and not inside it, since the second line is logged while env is
    // destroyed.
    set_log_handler(old);
    ASSERT_EQ(CapturedLog::lines().size(), 2u);
    EXPECT_EQ(CapturedLog::lines()[0].first, LogLevel::ERROR);
    EXPECT_EQ(CapturedLog::lines()[0].second, "operator destruct callback failed: callback");
    EXPECT_EQ(CapturedLog::lines()[1].first, LogLevel::ERROR);
    EXPECT_EQ(CapturedLog::lines()[1].second, "handle destructor failed: teardown");
}

TEST(InlineCpuDispatcher, RunsOnCallingThreadInOrder) {
    InlineCpuDispatcher d;
    EXPECT_EQ(d.nr_threads(), 1u);
    std::vector<std::pair<size_t, size_t>> calls;
    d.dispatch([&](size_t i, size_t t) { calls.emplace_back(i, t); }, 0);
    EXPECT_TRUE(calls.empty());
    // The first argument counts the tasks, the second is the thread index, which stays 0 with a
    // single thread.
    d.dispatch([&](size_t i, size_t t) { calls.emplace_back(i, t); }, 3);
    EXPECT_EQ(calls, (std::vector<std::pair<size_t, size_t>>{{0, 0}, {1, 0}, {2, 0}}));
    int single = 0;
    d.dispatch([&] { ++single; });
    EXPECT_EQ(single, 1);  // already ran
    d.sync();

    // every task runs on the thread that dispatched it
    std::vector<std::thread::id> threads;
    d.dispatch([&](size_t, size_t) { threads.push_back(std::this_thread::get_id()); }, 2);
    d.dispatch([&] { threads.push_back(std::this_thread::get_id()); });
    // Two entries from the counted form and one from the single form make 3, all with the id of
    // this thread.
    EXPECT_EQ(threads, std::vector<std::thread::id>(3, std::this_thread::get_id()));
}

namespace {

// Counts live copies, to see clone and destroy of the held callable.
struct Counted {
    static int& live() {
        static int n = 0;
        return n;
    }
    // Points to a counter outside, so that all copies of a callable add to the same number.
    int* hits;
    char pad[32];  // too large for the inline storage when used
    Counted(int* h) : hits(h), pad{} { ++live(); }
    // Declaring this constructor suppresses the implicit move, so moving a Counted also comes
    // through here and the live count stays exact.
    Counted(const Counted& o) : hits(o.hits), pad{} { ++live(); }
    ~Counted() { --live(); }
    void operator()() const { ++*hits; }
};

// Just one pointer in size, for the inline storage. It adds to the counter of Counted, so one
// check can read the same number for either type.
struct SmallCounted {
    int* hits;
    SmallCounted(int* h) : hits(h) { ++Counted::live(); }
    SmallCounted(const SmallCounted& o) noexcept : hits(o.hits) { ++Counted::live(); }
    ~SmallCounted() { --Counted::live(); }
    void operator()() const { ++*hits; }
};

// Follows the live count through the life of three tasks: 1 after a is made, 2 after the clone,
// still 2 after the move and the assignment, 1 once c is cleared and 0 at the end. F must be
// constructible from an int pointer and count itself in Counted::live(), which has to be 0 on
// entry.
template <class F>
void check_inline_function_ownership() {
    int hits = 0;
    {
        CpuDispatcher::Task a{F(&hits)};
        // The temporary F is gone by now, so the one left is the copy held by the task.
        EXPECT_EQ(Counted::live(), 1);
        CpuDispatcher::Task b = a;  // clone
        EXPECT_EQ(Counted::live(), 2);
        // A move hands the callable over: a becomes empty and the count does not rise.
        CpuDispatcher::Task c = std::move(a);
        EXPECT_FALSE(a);
        EXPECT_EQ(Counted::live(), 2);
        b();
        c();
        b = c;  // destroys b's copy, clones c's
        EXPECT_EQ(Counted::live(), 2);
        c = nullptr;
        EXPECT_EQ(Counted::live(), 1);
    }
    EXPECT_EQ(Counted::live(), 0);
    // One hit from b() and one from c(); copying and assigning do not call anything.
    EXPECT_EQ(hits, 2);
}

}  // namespace

TEST(InlineFunction, ClonesAndDestroysInlineAndHeapCallables) {
    check_inline_function_ownership<SmallCounted>();
    check_inline_function_ownership<Counted>();
}

namespace {

// A heap record whose storage the destroying thread keeps for the next one.
struct RecycledRecord : RecycledTaskRecord<RecycledRecord> {
    int id;
    std::vector<int>* seen;
    char pad[32];  // too large for the inline storage
    RecycledRecord(int i, std::vector<int>* s) : id(i), seen(s), pad{} {}
    void operator()() const { seen->push_back(id); }
};

// Adds recycled storage to Counted, so the ownership steps above run on such records too.
struct RecycledCounted : RecycledTaskRecord<RecycledCounted>, Counted {
    using Counted::Counted;
};

}  // namespace

TEST(InlineFunction, RecycledRecordsAreEachTheirOwn) {
    check_inline_function_ownership<RecycledCounted>();
    // more records alive at once than a thread keeps, over three rounds of
    // recycling: every task calls with its own values
    std::vector<int> seen, expected;
    for (int round = 0; round < 3; ++round) {
        std::vector<CpuDispatcher::Task> tasks;
        // The id tells round and index apart: round 2 with i = 5 gives 205. A record that still
        // held values from an earlier round would show up in seen.
        for (int i = 0; i < 20; ++i) tasks.emplace_back(RecycledRecord(round * 100 + i, &seen));
        CpuDispatcher::Task copy = tasks[3];  // a clone takes a record of its own
        // Gives back the original's record while the clone is still alive; the clone must go on
        // calling with id 3 of this round.
        tasks[3] = nullptr;
        copy();
        expected.push_back(round * 100 + 3);
        for (int i = 0; i < 20; ++i) {
            // Task 3 was emptied above, and calling an empty task raises. Its id was already
            // recorded by the copy, so a round starts with 3 and goes on with 0, 1, 2, 4 up to 19.
            if (!tasks[i]) continue;
            tasks[i]();
            expected.push_back(round * 100 + i);
        }
    }
    EXPECT_EQ(seen, expected);
}

TEST(InlineFunction, CallingEmptyTaskIsAssertionFailure) {
    CpuDispatcher::Task empty;
    EXPECT_FALSE(empty);
    EXPECT_EQ(check_error([&] { empty(); }), "m_invoker | call of an empty InlineFunction");
    // The form that takes an index and a thread number makes the same check.
    CpuDispatcher::MultiThreadingTask multi;
    EXPECT_EQ(check_error([&] { multi(0, 0); }), "m_invoker | call of an empty InlineFunction");
}

TEST(InplaceCpuHandle, OnePerLevel) {
    // Levels 0 and 1 have handles of their own; the other levels tried, 7 and -3 included, end at
    // the naive one.
    struct Case {
        int arg;
        HandleType type;
    } cases[] = {{0, HandleType::AARCH64}, {1, HandleType::FALLBACK}, {2, HandleType::NAIVE},
                 {7, HandleType::NAIVE},   {-3, HandleType::NAIVE}};
    for (const Case& c : cases) {
        std::shared_ptr<Handle> h = inplace_cpu_handle(c.arg);
        EXPECT_EQ(h->type(), c.type) << c.arg;
        // A second request gives the same handle, not a new one of the same type.
        EXPECT_EQ(inplace_cpu_handle(c.arg).get(), h.get());
    }
    EXPECT_EQ(inplace_cpu_handle(7).get(), inplace_cpu_handle(2).get());
    EXPECT_NE(inplace_cpu_handle(0).get(), inplace_cpu_handle(1).get());
}

namespace {

struct FakeConvBiasParam {
    uint32_t stride = 1;
};

// The template argument is the answer to is_thread_safe, which the holder checks before it accepts
// the operator.
template <bool kThreadSafe>
class FakeConvBias final : public OperatorBase {
public:
    static constexpr OprKind kKind = OprKind::ConvBias;
    using Param = FakeConvBiasParam;
    explicit FakeConvBias(Handle* h) : OperatorBase(h) {}
    bool is_thread_safe() const override { return kThreadSafe; }
    Param& param() { return m_param; }

private:
    Param m_param;
};

// The creator writes through the pointer it was given, so the counter must outlive the
// registration.
OperatorCreator fake_conv_bias_creator(int* created) {
    return [created](Handle* h) -> std::unique_ptr<OperatorBase> {
        ++*created;
        return std::make_unique<FakeConvBias<true>>(h);
    };
}

}  // namespace

TEST(ConvBiasOprHolder, MadeOnceOnLevelZeroHandleWithFirstParam) {
    int created = 0;
    ScopedCreator reg(OprKind::ConvBias, fake_conv_bias_creator(&created));
    ConvBiasOprHolderT<FakeConvBias<true>> holder;
    auto* opr = holder.get_opr(FakeConvBiasParam{3});
    // With no handle set, the holder falls back to the shared inplace handle of level 0.
    EXPECT_EQ(opr->handle(), inplace_cpu_handle(0).get());
    EXPECT_EQ(opr->param().stride, 3u);
    // The static form works on the same holder. It returns the operator already made and ignores
    // the new param, so the stride stays 3 and not 5.
    EXPECT_EQ(ConvBiasOprHolderT<FakeConvBias<true>>::get_opr(holder, FakeConvBiasParam{5}), opr);
    EXPECT_EQ(opr->param().stride, 3u);
    EXPECT_EQ(created, 1);
}

TEST(ConvBiasOprHolder, Failures) {
    {
        ConvBiasOprHolderT<FakeConvBias<true>> holder;
        EXPECT_EQ(error_text([&] { holder.get_opr({}); }),
                  "operator ConvBias is not built for handle type 5 in this system");
    }
    {
        // FakeOpr has the right kind but is not the class the holder asks for, so the typed
        // creation refuses it.
        ScopedCreator reg(OprKind::ConvBias, FakeOpr<OprKind::ConvBias>::creator());
        ConvBiasOprHolderT<FakeConvBias<false>> holder;
        // the creator must make the holder's class
        EXPECT_EQ(check_error([&] { holder.get_opr({}); }),
                  "typed | creator of ConvBias made another kind");
    }
    {
        // Now the class fits and creation succeeds; what fails is the holder's demand for a
        // thread-safe operator.
        ScopedCreator reg(OprKind::ConvBias, [](Handle* h) -> std::unique_ptr<OperatorBase> {
            return std::make_unique<FakeConvBias<false>>(h);
        });
        ConvBiasOprHolderT<FakeConvBias<false>> holder;
        EXPECT_EQ(check_error([&] { holder.get_opr({}); }), "opr->is_thread_safe()");
        // a holder on a handle of another type
        CpuEnv fallback(1);
        ConvBiasOprHolderT<FakeConvBias<false>> other;
        // The deleter does nothing because the env owns the handle. The env is declared first, so
        // it outlives the holder.
        other.set_handle(std::shared_ptr<Handle>(fallback.handle(), [](Handle*) {}));
        // Fails earlier than the case above: ConvBias is not built for type 1, so the registered
        // creator does not come into play.
        EXPECT_EQ(error_text([&] { other.get_opr({}); }),
                  "operator ConvBias is not built for handle type 1 in this system");
    }
}
