#pragma once
// The NEON pooling of the aarch64 handle: an ordered list of algorithms, the
// first usable one runs; none usable sends the call to the portable pooling.
// An algorithm reports itself usable only for inputs its kernel computes:
// - Float32 2 x 2 stride 2 MAX and AVERAGE, any padding;
// - NCHW square windows of Float32, QuantizedS8 and Quantized8Asymm: 2 and 3
//   at stride 1, 2 at stride 2, MAX 3 to 5 and Float32 AVERAGE 3 at stride
//   2; Int8 MAX 3 x 3 stride 2; the portable rules lane by lane;
// - Int8 MAX 2 x 2 stride 2 without padding;
// - NCHW44 square windows 2 to 5, stride 1 or 2: Float32 MAX and AVERAGE,
//   Int8 MAX, QuantizedS8 MAX and AVERAGE.
// Apart from the Float32 2 x 2 kernel the padding must lie below the window:
// the portable pooling decides the windows wholly outside.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dnn/algorithm.h"
#include "fallback/pooling.h"

namespace dnn {
namespace arm_common {

struct PoolingArgs {
    uint32_t n, ic;
    uint32_t isz[2], osz[2];
    uint32_t padding[2], filter[2], stride[2];
    DType src_type, dst_type;
    Handle* handle;
    uint32_t format, mode;
    // set for exec only
    const void* src_ptr = nullptr;
    void* dst_ptr = nullptr;
    Workspace workspace;
};

class PoolingImpl : public fallback::PoolingImpl {
public:
    class AlgoBase : public Algorithm {
    public:
        AlgorithmAttribute attribute() const override { return AlgorithmAttribute::REPRODUCIBLE; }
        uint32_t type() const override { return 0xFFFFFFFFu; }
        virtual bool usable(const PoolingArgs& args) const = 0;
        virtual void exec(const PoolingArgs& args) const = 0;

    protected:
        AlgoBase() : Algorithm(HandleType::ARM_COMMON) {}
    };

    explicit PoolingImpl(Handle* handle) : fallback::PoolingImpl(handle) {}

    void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) override;
    size_t get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& dst) override;

    // The thirteen algorithms in list order.
    static const std::vector<AlgoBase*>& algo_list();
    // The first usable algorithm for these layouts, or null.
    const AlgoBase* find_usable(const TensorLayout& src, const TensorLayout& dst) const;

    PoolingArgs make_args(const TensorLayout& src, const TensorLayout& dst) const;
};

// Registers the NEON operator in the type-AARCH64 Pooling slot.
void register_pooling_creator();

}  // namespace arm_common
}  // namespace dnn
