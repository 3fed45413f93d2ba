#pragma once
// The task type that carries kernel work to a dispatcher, and the dispatcher
// interface of CPU handles.
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "dnn/errors.h"

// Under AddressSanitizer task records come from the heap (see
// RecycledTaskRecord).
#if defined(__SANITIZE_ADDRESS__)
#define DNN_TASK_RECORDS_FROM_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DNN_TASK_RECORDS_FROM_HEAP 1
#endif
#endif

namespace dnn {

// A small copyable callable. Callables that fit kInlineSize bytes (and move
// without throwing) live in the inline storage; larger ones on the heap, the
// storage then holding their pointer. The manager clones (0) or destroys (1)
// the held callable; calling an empty InlineFunction is an assertion failure.
template <typename Sig, size_t kInlineSize = 16>
class InlineFunction;

template <typename R, typename... Args, size_t kInlineSize>
class InlineFunction<R(Args...), kInlineSize> {
public:
    enum ManagerOp : int { kClone = 0, kDestroy = 1, kMove = 2 };
    using Manager = void (*)(void* dst, void* src, int op);
    using Invoker = R (*)(void* storage, Args... args);

    InlineFunction() noexcept = default;
    InlineFunction(std::nullptr_t) noexcept {}

    template <typename F, typename D = std::decay_t<F>,
              typename = std::enable_if_t<!std::is_same<D, InlineFunction>::value &&
                                          std::is_invocable_r<R, D&, Args...>::value>>
    InlineFunction(F&& f) {
        if constexpr (stored_inline<D>()) {
            ::new (static_cast<void*>(m_storage)) D(std::forward<F>(f));
            m_manager = &inline_manager<D>;
            m_invoker = &inline_invoker<D>;
        } else {
            D* p = new D(std::forward<F>(f));
            ::new (static_cast<void*>(m_storage)) D*(p);
            m_manager = &heap_manager<D>;
            m_invoker = &heap_invoker<D>;
        }
    }

    InlineFunction(const InlineFunction& rhs) { copy_from(rhs); }
    InlineFunction(InlineFunction&& rhs) noexcept { move_from(rhs); }

    InlineFunction& operator=(const InlineFunction& rhs) {
        if (this != &rhs) {
            InlineFunction tmp(rhs);
            reset();
            move_from(tmp);
        }
        return *this;
    }
    InlineFunction& operator=(InlineFunction&& rhs) noexcept {
        if (this != &rhs) {
            reset();
            move_from(rhs);
        }
        return *this;
    }
    InlineFunction& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    ~InlineFunction() { reset(); }

    explicit operator bool() const noexcept { return m_invoker != nullptr; }

    R operator()(Args... args) const {
        dnn_assert_expr("m_invoker", m_invoker != nullptr, "call of an empty InlineFunction");
        return m_invoker(const_cast<unsigned char*>(m_storage), std::forward<Args>(args)...);
    }

    void reset() noexcept {
        if (m_manager) m_manager(m_storage, nullptr, kDestroy);
        m_manager = nullptr;
        m_invoker = nullptr;
    }

private:
    template <typename D>
    static constexpr bool stored_inline() {
        return sizeof(D) <= kInlineSize && alignof(D) <= alignof(std::max_align_t) &&
               std::is_nothrow_move_constructible<D>::value;
    }

    template <typename D>
    static void inline_manager(void* dst, void* src, int op) {
        switch (op) {
            case kClone:
                ::new (dst) D(*static_cast<const D*>(src));
                break;
            case kDestroy:
                static_cast<D*>(dst)->~D();
                break;
            case kMove:
                ::new (dst) D(std::move(*static_cast<D*>(src)));
                static_cast<D*>(src)->~D();
                break;
            default:
                break;
        }
    }
    template <typename D>
    static void heap_manager(void* dst, void* src, int op) {
        switch (op) {
            case kClone:
                ::new (dst) D*(new D(**static_cast<D* const*>(src)));
                break;
            case kDestroy:
                delete *static_cast<D**>(dst);
                break;
            case kMove:
                ::new (dst) D*(*static_cast<D**>(src));
                break;
            default:
                break;
        }
    }
    template <typename D>
    static R inline_invoker(void* storage, Args... args) {
        return (*static_cast<D*>(storage))(std::forward<Args>(args)...);
    }
    template <typename D>
    static R heap_invoker(void* storage, Args... args) {
        return (**static_cast<D**>(storage))(std::forward<Args>(args)...);
    }

    void copy_from(const InlineFunction& rhs) {
        if (!rhs.m_manager) return;
        rhs.m_manager(m_storage, const_cast<unsigned char*>(rhs.m_storage), kClone);
        m_manager = rhs.m_manager;
        m_invoker = rhs.m_invoker;
    }
    void move_from(InlineFunction& rhs) noexcept {
        if (!rhs.m_manager) return;
        rhs.m_manager(m_storage, rhs.m_storage, kMove);
        m_manager = rhs.m_manager;
        m_invoker = rhs.m_invoker;
        rhs.m_manager = nullptr;
        rhs.m_invoker = nullptr;
    }

    alignas(std::max_align_t) unsigned char m_storage[kInlineSize] = {};
    Manager m_manager = nullptr;
    Invoker m_invoker = nullptr;
};

namespace detail {
// Free blocks of one size kept by one thread; each block's first word links
// the next. Trivially destructible, so it stays usable while the thread's
// other objects are destroyed.
struct BlockList {
    void* head = nullptr;
    uint32_t count = 0;
    bool armed = false;   // the thread makes records; its exit frees the blocks
    bool closed = false;  // the thread is exiting: nothing more is kept
};
constexpr uint32_t kMaxKeptBlocks = 8;

// Frees the kept blocks; nothing is kept afterwards.
inline void close_block_list(void* list) {
    auto* l = static_cast<BlockList*>(list);
    while (void* p = l->head) {
        l->head = *static_cast<void**>(p);
        ::operator delete(p);
    }
    l->count = 0;
    l->closed = true;
}
}  // namespace detail

// Storage of a task record (the heap part of an InlineFunction) that the
// thread destroying it keeps for the next record it makes: a task that runs
// at once (the inline dispatcher, a replayed recording) then costs no trip
// to the heap. A record type derives from RecycledTaskRecord<Record>; a
// thread keeps blocks only once it has made a record itself (a worker that
// only runs other threads' records keeps none). A thread's exit frees its
// blocks twice over: its thread_local destructors, and then a
// thread-specific value's destructor, which also covers a thread whose
// first record comes after its thread_local destructors; blocks freed after
// both go back to the heap. AddressSanitizer builds use the heap directly,
// so a stale record still shows.
template <typename Record>
class RecycledTaskRecord {
public:
    static void* operator new(size_t size) {
        static_assert(sizeof(Record) >= sizeof(void*), "a free block holds a link");
        static_assert(alignof(Record) <= alignof(std::max_align_t), "heap alignment");
#if !defined(DNN_TASK_RECORDS_FROM_HEAP)
        detail::BlockList& l = list();
        if (size == sizeof(Record)) {
            if (l.head) {
                void* p = l.head;
                l.head = *static_cast<void**>(p);
                --l.count;
                return p;
            }
            // armed by the thread's first record
            if (!l.armed && !l.closed) arm(l);
        }
#endif
        return ::operator new(size);
    }

    static void operator delete(void* p, [[maybe_unused]] size_t size) {
#if !defined(DNN_TASK_RECORDS_FROM_HEAP)
        detail::BlockList& l = list();
        if (size == sizeof(Record) && l.count < detail::kMaxKeptBlocks && l.armed && !l.closed) {
            *static_cast<void**>(p) = l.head;
            l.head = p;
            ++l.count;
            return;
        }
#endif
        ::operator delete(p);
    }

private:
    static detail::BlockList& list() {
        static thread_local detail::BlockList l;
        return l;
    }
    static void arm(detail::BlockList& l) {
        struct Key {
            pthread_key_t key{};
            bool made = pthread_key_create(&key, detail::close_block_list) == 0;
        };
        static const Key key;
        // thread-specific values are destroyed after the thread_local
        // objects, again while one is set anew (up to the system's rounds)
        if (!key.made || pthread_setspecific(key.key, &l) != 0) return;
        struct Reaper {
            detail::BlockList* list;
            ~Reaper() { detail::close_block_list(list); }
        };
        // the main thread's exit runs only this one
        static thread_local Reaper reaper{&l};
        (void)reaper;
        l.armed = true;
    }
};

// Runs the kernel tasks of a CPU handle. Shared between the computing context
// and whoever made it.
class CpuDispatcher {
public:
    using Task = InlineFunction<void()>;
    // Called with (index, thread id); thread id < nr_threads().
    using MultiThreadingTask = InlineFunction<void(size_t, size_t)>;

    virtual ~CpuDispatcher() = default;
    // Runs the task once, now or later; a dispatcher that keeps it moves it.
    virtual void dispatch(Task&& task) = 0;
    // Runs task(index, thread id) once for every index in [0, parallelism).
    virtual void dispatch(MultiThreadingTask&& task, size_t parallelism) = 0;
    // Returns when everything dispatched so far is done.
    virtual void sync() = 0;
    virtual size_t nr_threads() = 0;
};

// Runs everything at once on the calling thread.
class InlineCpuDispatcher final : public CpuDispatcher {
public:
    void dispatch(Task&& task) override { task(); }
    void dispatch(MultiThreadingTask&& task, size_t parallelism) override {
        for (size_t i = 0; i < parallelism; ++i) task(i, 0);
    }
    void sync() override {}
    size_t nr_threads() override { return 1; }
};

}  // namespace dnn
