#pragma once
// Helpers of the tests that compile and run graphs: output collectors for
// spec callbacks and an allocator that counts dynamic memory.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/tensor.h"
#include "graph/graph.h"
#include "graph/var_node.h"

namespace engine {
namespace test {

// What a spec callback saw. Values are copied to the host (a recorded
// callback runs again in every replay); the test reads after wait.
struct Collected {
    std::mutex mtx;  // guards the fields
    HostTensor host;
    dnn::TensorShape shape;
    size_t nr_calls = 0;
};

inline ComputingGraph::Callback collect_into(std::shared_ptr<Collected> out) {
    return [out](DeviceTensor& t) {
        std::lock_guard<std::mutex> lk(out->mtx);
        out->host.copy_from(t);
        out->shape = t.shape();
        ++out->nr_calls;
    };
}

inline std::vector<float> values_of(const std::shared_ptr<Collected>& c) {
    std::lock_guard<std::mutex> lk(c->mtx);
    size_t n = c->host.empty() ? 0 : c->host.shape().total_nr_elems();
    if (!n)
        return {};
    const float* p = c->host.ptr<float>();
    return std::vector<float>(p, p + n);
}

// Dynamic memory through buffers of its own, so that every allocation and
// release is seen: a log of "+id" and "-id" entries and the live bytes.
class CountingAllocator final : public DeviceMemoryAllocator {
public:
    struct State {
        std::mutex mtx;  // guards the fields
        std::vector<std::string> log;
        size_t live_bytes = 0;
        size_t nr_alloc = 0;
    };

    void alloc_dynamic(VarNode* var, DeviceTensorStorage& dest, size_t size) override {
        CompNode cn = dest.comp_node();
        auto st = m_state;
        std::string id = std::to_string(var->id());
        void* ptr = cn.alloc_device(size);
        {
            std::lock_guard<std::mutex> lk(st->mtx);
            st->log.push_back("+" + id);
            st->live_bytes += size;
            ++st->nr_alloc;
        }
        std::shared_ptr<uint8_t> raw(static_cast<uint8_t*>(ptr), [st, cn, id, size](uint8_t* p) {
            {
                std::lock_guard<std::mutex> lk(st->mtx);
                st->log.push_back("-" + id);
                st->live_bytes -= size;
            }
            cn.free_device(p);
        });
        dest.reset(cn, size, std::move(raw));
    }

    int64_t static_alloc_version(ComputingGraph*) const override { return version; }

    const std::shared_ptr<State>& state() const { return m_state; }
    int64_t version = 0;

private:
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace test
}  // namespace engine
