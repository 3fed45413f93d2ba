// In-process stand-in for the interface runtime: base interface, death
// notification, the RPC thread pool, the service registry and the proxy
// template every interface header builds its proxy from.
//
// Calls through a proxy of a registered service run on a thread that joined
// the pool, while the caller waits (oneway calls are queued and not waited
// for). Interface arguments reach the callee as proxies of their own, which
// run on the calling thread, as a client process with its own threads would.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "hidl/refbase.h"
#include "hidl/types.h"

namespace android {
namespace hardware {

class IBase;

struct hidl_death_recipient : public virtual RefBase {
    virtual void serviceDied(uint64_t cookie, const wp<IBase>& who) = 0;
};

namespace details {

// Lifetime of one served object, shared by the object and all its proxies.
class Node {
public:
    bool dead() const;
    bool link(const sp<hidl_death_recipient>& recipient, uint64_t cookie, const wp<IBase>& who);
    bool unlink(const sp<hidl_death_recipient>& recipient, const wp<IBase>& who);
    // Marks the object dead and fires each linked recipient still alive
    // once, on the calling thread, outside the lock.
    void kill();
    // One proxy per object, descriptor and home, so a callee sees the same
    // proxy for the same object each time.
    sp<IBase> cachedProxy(const std::string& key);
    void cacheProxy(const std::string& key, const sp<IBase>& proxy);

private:
    // Recipients are held weakly: a service that links itself to a callback
    // it holds would otherwise never be freed.
    struct Link {
        wp<hidl_death_recipient> recipient;
        uint64_t cookie;
        wp<IBase> who;
    };
    mutable std::mutex m_lock;  // guards everything below
    bool m_dead = false;
    std::vector<Link> m_links;
    std::vector<std::pair<std::string, wp<IBase>>> m_proxies;
};

// Where a proxy runs its calls.
enum class Home { Pool, Caller };

// Runs `call` on a pool thread and waits; false when the pool stopped.
bool runOnPool(const std::function<void()>& call);
// Queues `call` for a pool thread; false when the pool stopped.
bool postToPool(std::function<void()> call);

status_t registerService(const char* descriptor, const std::string& instance, const sp<IBase>& service);
sp<IBase> lookupService(const char* descriptor, const std::string& instance, bool wait);

}  // namespace details

class IBase : public virtual RefBase {
public:
    virtual bool isRemote() const { return false; }
    virtual const char* hidl_descriptor() const { return "android.hidl.base@1.0::IBase"; }

    virtual Return<bool> linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) {
        return hidl_node()->link(recipient, cookie, wp<IBase>(this));
    }
    virtual Return<bool> unlinkToDeath(const sp<hidl_death_recipient>& recipient) {
        return hidl_node()->unlink(recipient, wp<IBase>(this));
    }

    // The node of the served object (a proxy answers with its target's).
    virtual std::shared_ptr<details::Node> hidl_node() const { return m_node; }

protected:
    IBase() : m_node(std::make_shared<details::Node>()) {}

private:
    std::shared_ptr<details::Node> m_node;
};

// Process-wide pool: only threads that call joinRpcThreadpool serve calls;
// the configuration is recorded, no thread is started.
void configureRpcThreadpool(size_t maxThreads, bool callerWillJoin);
// Serves queued calls until a test releases the pool.
void joinRpcThreadpool();

namespace details {

template <typename I>
struct ProxyTraits;  // specialised by HIDL_DEFINE_PROXY

template <typename I>
sp<I> proxyFor(const sp<I>& target, Home home) {
    if (!target || target->isRemote()) return target;
    std::shared_ptr<Node> node = target->hidl_node();
    std::string key = std::string(I::descriptor) + (home == Home::Pool ? "#pool" : "#caller");
    if (sp<IBase> cached = node->cachedProxy(key)) return sp<I>(static_cast<I*>(cached.get()));
    sp<I> proxy(new typename ProxyTraits<I>::type(target, home));
    node->cacheProxy(key, proxy);
    return proxy;
}

template <typename T>
struct IsSp : std::false_type {};
template <typename T>
struct IsSp<sp<T>> : std::true_type {
    using element = T;
};

// Arguments of interface type (P, the parameter) cross as proxies; everything
// else as it is.
template <typename P, typename A>
decltype(auto) marshal(A&& a) {
    using D = std::decay_t<P>;
    if constexpr (IsSp<D>::value) {
        return proxyFor<typename IsSp<D>::element>(D(std::forward<A>(a)), Home::Caller);
    } else {
        return std::forward<A>(a);
    }
}

// The failure switch of a proxy, reachable without its interface type.
class ProxyBase {
public:
    void setTransportFailure(bool fail) { m_fail.store(fail); }

protected:
    bool transportFails() const { return m_fail.load(); }

private:
    std::atomic<bool> m_fail{false};
};

inline Status deadStatus() { return Status::fromTransportError("DEAD_OBJECT"); }
inline Status failedStatus() { return Status::fromTransportError("transport failure"); }

// Base of every generated proxy: holds the served object, forwards death
// links to its node, and carries the failure switch tests use.
template <typename I>
class Proxy : public I, public ProxyBase {
public:
    Proxy(const sp<I>& target, Home home) : m_target(target), m_home(home) {}

    bool isRemote() const override { return true; }
    std::shared_ptr<Node> hidl_node() const override { return m_target->hidl_node(); }
    Return<bool> linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) override {
        return hidl_node()->link(recipient, cookie, wp<IBase>(this));
    }
    Return<bool> unlinkToDeath(const sp<hidl_death_recipient>& recipient) override {
        return hidl_node()->unlink(recipient, wp<IBase>(this));
    }
protected:
    template <typename R, typename... P, typename... A>
    Return<R> call(Return<R> (I::*method)(P...), A&&... args) {
        if (transportFails()) return failedStatus();
        if (hidl_node()->dead()) return deadStatus();
        sp<I> target = m_target;
        Return<R> result = deadStatus();
        auto run = [&] {
            if (hidl_node()->dead()) return;
            result = ((*target).*method)(marshal<P>(std::forward<A>(args))...);
        };
        if (m_home == Home::Caller) {
            // A failing peer fails the call, as on the pool; nothing it
            // throws reaches the caller.
            try {
                run();
            } catch (...) {
                return failedStatus();
            }
            return result;
        }
        if (!runOnPool(run)) return deadStatus();
        return result;
    }

    // Arguments are copied: the caller does not wait for the call to run.
    template <typename... P, typename... A>
    Return<void> callOneway(Return<void> (I::*method)(P...), A&&... args) {
        if (transportFails()) return failedStatus();
        if (hidl_node()->dead()) return deadStatus();
        sp<I> target = m_target;
        std::shared_ptr<Node> node = hidl_node();
        auto held = std::make_tuple(marshal<P>(std::forward<A>(args))...);
        auto run = [target, node, method, held]() mutable {
            if (node->dead()) return;
            std::apply([&](auto&... a) { ((*target).*method)(a...); }, held);
        };
        if (m_home == Home::Caller) {
            try {
                run();
            } catch (...) {
                // The caller of a oneway call never learns how it ended.
            }
            return Void();
        }
        if (!postToPool(std::move(run))) return deadStatus();
        return Void();
    }

private:
    sp<I> m_target;
    Home m_home;
};

}  // namespace details

// Test controls (the real platform has no equivalent).
namespace testing {
// Kills the object behind `object` (a proxy or the served object itself):
// later calls fail and linked recipients fire.
void killObject(const sp<IBase>& object);
// Makes calls through this proxy fail in the transport (false restores).
bool setTransportFailure(const sp<IBase>& proxy, bool fail);
// Lets every joinRpcThreadpool return, now and later, and fails calls that
// wait for a pool thread.
void releaseRpcThreadpool();
// Forgets the release, the pool configuration and every registered service.
void resetRuntime();
size_t joinedThreadCount();
// Blocks until `count` threads have joined (or the pool was released).
void waitForJoinedThreads(size_t count);
bool isPoolThread();
size_t configuredMaxThreads();
bool configuredCallerWillJoin();
}  // namespace testing

}  // namespace hardware
}  // namespace android

// Inside an interface class: its descriptor and the registry members.
#define HIDL_DECLARE_INTERFACE(Iface, Descriptor)                                                 \
public:                                                                                           \
    static constexpr const char* descriptor = Descriptor;                                         \
    const char* hidl_descriptor() const override { return descriptor; }                           \
    static ::android::sp<Iface> getService(const std::string& serviceName = "default",            \
                                           bool getStub = false);                                 \
    static ::android::sp<Iface> tryGetService(const std::string& serviceName = "default",         \
                                              bool getStub = false);                              \
    ::android::status_t registerAsService(const std::string& serviceName = "default");

// After the proxy class: ties the interface to its proxy and defines the
// registry members. getStub asks for the served object itself; getService
// waits up to five seconds for a registration, tryGetService not at all.
#define HIDL_DEFINE_PROXY(Iface, ProxyClass)                                                      \
    namespace android {                                                                           \
    namespace hardware {                                                                          \
    namespace details {                                                                           \
    template <>                                                                                   \
    struct ProxyTraits<Iface> {                                                                   \
        using type = ProxyClass;                                                                  \
    };                                                                                            \
    }                                                                                             \
    }                                                                                             \
    }                                                                                             \
    inline auto Iface::getService(const std::string& serviceName, bool getStub)->::android::sp<Iface> { \
        ::android::sp<::android::hardware::IBase> s =                                             \
            ::android::hardware::details::lookupService(descriptor, serviceName, true);           \
        ::android::sp<Iface> target(static_cast<Iface*>(s.get()));                                \
        if (getStub) return target;                                                               \
        return ::android::hardware::details::proxyFor<Iface>(                                     \
            target, ::android::hardware::details::Home::Pool);                                    \
    }                                                                                             \
    inline auto Iface::tryGetService(const std::string& serviceName, bool getStub)                \
        ->::android::sp<Iface> {                                                                  \
        ::android::sp<::android::hardware::IBase> s =                                             \
            ::android::hardware::details::lookupService(descriptor, serviceName, false);          \
        ::android::sp<Iface> target(static_cast<Iface*>(s.get()));                                \
        if (getStub) return target;                                                               \
        return ::android::hardware::details::proxyFor<Iface>(                                     \
            target, ::android::hardware::details::Home::Pool);                                    \
    }                                                                                             \
    inline auto Iface::registerAsService(const std::string& serviceName)->::android::status_t {     \
        return ::android::hardware::details::registerService(descriptor, serviceName,             \
                                                             ::android::sp<Iface>(this));         \
    }
