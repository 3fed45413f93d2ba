#pragma once
// The NEON level of conv-bias: 26 direct algorithms (F32DIRECT, F32STRD1,
// F32STRD2, the three float32 NCHW44 algorithms, I8816DIRECT and
// I8816STRD2 have kernels in this build), the portable algorithms, then 124
// Winograd
// algorithms (none has a transform here); the category order and the
// preference of matrix-multiply algorithms for quantized convolutions.
// Algorithms without kernels keep their identity and, where this build
// specifies one, their usable test (`shape_usable`), but answer usable false.
#include <string>

#include "dnn/workspace_layout.h"
#include "kernels/fallback/conv_bias.h"
#include "kernels/fallback/matrix_mul.h"

namespace dnn {
namespace arm_common {

class ConvBiasImpl : public fallback::ConvBiasImpl {
public:
    class AlgoDirectInert;
    class AlgoF32DirectStride1;
    class AlgoF32DirectStride2;
    class AlgoF32Direct;
    class AlgoF32DirectNchw44;
    class AlgoF32ChannelWiseNchw44;
    class AlgoF32NchwNchw44;
    class AlgoI8x8x16Direct;
    class AlgoWinograd;
    class AlgorithmSet;

    explicit ConvBiasImpl(Handle* handle) : fallback::ConvBiasImpl(handle) {}

    AlgoSet list_algorithms() const override;
    std::vector<fallback::ConvAlgoCategory> algo_category_order(
            const fallback::ConvBiasSizeParam& param) const override;
    bool prefers_quantized_matmul(const fallback::ConvBiasSizeParam& param) const override;

    static Algorithm* find_algorithm_by_id(const AlgorithmId& desc);
    // The 26 direct algorithms, in list order.
    static const AlgoSet& direct_algorithms();
    static const AlgoSet& winograd_algorithms();

protected:
    Algorithm* find_algorithm_of_level(const AlgorithmId& desc) override;
};

class ConvBiasImpl::AlgoDirectInert final : public fallback::ConvBiasAlgoBase {
public:
    using Test = bool (*)(const fallback::ConvBiasSizeParam&);
    using WorkspaceSize = size_t (*)(const fallback::ConvBiasSizeParam&);
    using Checks = void (*)(const fallback::ConvBiasSizeParam&);
    struct Identity {
        const char* name;
        uint32_t type_id;
        uint32_t data_type;
        bool preferred;
        Test usable;  // null: no test in this build
        WorkspaceSize workspace = nullptr;  // null: not built
        // the kernel list's bundle and argument checks, before the missing
        // kernel is reported; null: none
        Checks kernel_checks = nullptr;
    };
    explicit AlgoDirectInert(const Identity& id) : ConvBiasAlgoBase(HandleType::ARM_COMMON), m_id(id) {}
    AlgorithmAttribute attribute() const override { return AlgorithmAttribute::REPRODUCIBLE; }
    const char* name() const override { return m_id.name; }
    uint32_t type() const override { return m_id.type_id; }
    bool usable(const fallback::ConvBiasSizeParam&, fallback::AlgoSelectionStrategy) const override {
        return false;
    }
    size_t get_workspace(const fallback::ConvBiasSizeParam& param) const override;
    std::vector<fallback::ConvBiasKernRecord> dispatch_kerns(
            const fallback::ConvBiasSizeParam& param) const override;
    bool is_preferred(const fallback::ConvBiasSizeParam&) const override { return m_id.preferred; }
    fallback::AlgoDataTypeCategory get_algo_type() const override { return {m_id.data_type, 0}; }

    bool shape_usable(const fallback::ConvBiasSizeParam& param) const {
        return m_id.usable && m_id.usable(param);
    }

private:
    Identity m_id;
};

class ConvBiasImpl::AlgoF32DirectStride1 final : public fallback::ConvBiasAlgoBase {
public:
    AlgoF32DirectStride1() : ConvBiasAlgoBase(HandleType::ARM_COMMON) {}
    AlgorithmAttribute attribute() const override { return AlgorithmAttribute::REPRODUCIBLE; }
    const char* name() const override { return "F32STRD1"; }
    uint32_t type() const override { return 271; }
    bool usable(const fallback::ConvBiasSizeParam& param,
                fallback::AlgoSelectionStrategy) const override;
    size_t get_workspace(const fallback::ConvBiasSizeParam& param) const override;
    std::vector<fallback::ConvBiasKernRecord> dispatch_kerns(
            const fallback::ConvBiasSizeParam& param) const override;
    fallback::AlgoDataTypeCategory get_algo_type() const override { return {1, 0}; }
};

class ConvBiasImpl::AlgoF32DirectStride2 final : public fallback::ConvBiasAlgoBase {
public:
    AlgoF32DirectStride2() : ConvBiasAlgoBase(HandleType::ARM_COMMON) {}
    AlgorithmAttribute attribute() const override { return AlgorithmAttribute::REPRODUCIBLE; }
    const char* name() const override { return "F32STRD2"; }
    uint32_t type() const override { return 272; }
    bool usable(const fallback::ConvBiasSizeParam& param,
                fallback::AlgoSelectionStrategy) const override;
    size_t get_workspace(const fallback::ConvBiasSizeParam& param) const override;
    std::vector<fallback::ConvBiasKernRecord> dispatch_kerns(
            const fallback::ConvBiasSizeParam& param) const override;
    fallback::AlgoDataTypeCategory get_algo_type() const override { return {1, 0}; }
};

// Stride 1, any filter up to 7 rows, flipped filters: padded source planes
// and flipped filter copies in the workspace, one plane kernel call per
// input channel.
class ConvBiasImpl::AlgoF32Direct final : public fallback::ConvBiasAlgoBase {
public:
    AlgoF32Direct() : ConvBiasAlgoBase(HandleType::ARM_COMMON) {}
    AlgorithmAttribute attribute() const override { return AlgorithmAttribute::REPRODUCIBLE; }
    const char* name() const override { return "F32DIRECT"; }
    uint32_t type() const override { return 270; }
    bool usable(const fallback::ConvBiasSizeParam& param,
                fallback::AlgoSelectionStrategy) const override;
    size_t get_workspace(const fallback::ConvBiasSizeParam& param) const override;
    std::vector<fallback::ConvBiasKernRecord> dispatch_kerns(
            const fallback::ConvBiasSizeParam& param) const override;
    fallback::AlgoDataTypeCategory get_algo_type() const override { return {1, 0}; }

    // Chunk 0: padded source planes (or the tensor's last plane); chunk 1:
    // flipped filters.
    static WorkspaceLayout bundle(const fallback::ConvBiasSizeParam& param);
};

// NCHW44, dense blocks of four channels; any bias mode and nonlinearity.
class ConvBiasImpl::AlgoF32DirectNchw44 final : public fallback::ConvBiasAlgoBase {
public:
    AlgoF32DirectNchw44() : ConvBiasAlgoBase(HandleType::ARM_COMMON) {}
    AlgorithmAttribute attribute() const override { return AlgorithmAttribute::REPRODUCIBLE; }
    const char* name() const override { return "F32_CONV_NCHW44_DIRECT"; }
    uint32_t type() const override { return 273; }
    bool usable(const fallback::ConvBiasSizeParam& param,
                fallback::AlgoSelectionStrategy) const override;
    size_t get_workspace(const fallback::ConvBiasSizeParam& param) const override;
    std::vector<fallback::ConvBiasKernRecord> dispatch_kerns(
            const fallback::ConvBiasSizeParam& param) const override;
    fallback::AlgoDataTypeCategory get_algo_type() const override { return {1, 0}; }
};

// Channel-wise NCHW44, four groups a vector; no workspace.
class ConvBiasImpl::AlgoF32ChannelWiseNchw44 final : public fallback::ConvBiasAlgoBase {
public:
    AlgoF32ChannelWiseNchw44() : ConvBiasAlgoBase(HandleType::ARM_COMMON) {}
    AlgorithmAttribute attribute() const override { return AlgorithmAttribute::REPRODUCIBLE; }
    const char* name() const override { return "F32_CHANNEL_WISE_NCHW44"; }
    uint32_t type() const override { return 275; }
    bool usable(const fallback::ConvBiasSizeParam& param,
                fallback::AlgoSelectionStrategy) const override;
    size_t get_workspace(const fallback::ConvBiasSizeParam&) const override { return 0; }
    std::vector<fallback::ConvBiasKernRecord> dispatch_kerns(
            const fallback::ConvBiasSizeParam& param) const override;
    fallback::AlgoDataTypeCategory get_algo_type() const override { return {1, 0}; }
};

std::vector<fallback::ConvBiasKernRecord> f32_channel_wise_nchw44_dispatch(
        const fallback::ConvBiasSizeParam& param);

// First layer: an NCHW source of at most three channels into NCHW44.
class ConvBiasImpl::AlgoF32NchwNchw44 final : public fallback::ConvBiasAlgoBase {
public:
    AlgoF32NchwNchw44() : ConvBiasAlgoBase(HandleType::ARM_COMMON) {}
    AlgorithmAttribute attribute() const override { return AlgorithmAttribute::REPRODUCIBLE; }
    const char* name() const override { return "F32_CONV_NCHW_NCHW44"; }
    uint32_t type() const override { return 274; }
    bool usable(const fallback::ConvBiasSizeParam& param,
                fallback::AlgoSelectionStrategy) const override;
    size_t get_workspace(const fallback::ConvBiasSizeParam& param) const override;
    std::vector<fallback::ConvBiasKernRecord> dispatch_kerns(
            const fallback::ConvBiasSizeParam& param) const override;
    fallback::AlgoDataTypeCategory get_algo_type() const override { return {1, 0}; }
};

size_t f32_nchw_nchw44_workspace(const fallback::ConvBiasSizeParam& param);

// I8816DIRECT (stride 1) and I8816STRD2 (stride 2): Int8 x Int8 -> Int16 in
// 16-bit wrapping arithmetic, 2x2, 3x3 and 5x5 filters, no bias and no
// nonlinearity. Zero-bordered source planes wide enough for whole 8-column
// vectors and per-thread scratch destinations lie in the workspace; with
// at least as many groups as threads, one task per (group, batch) uses
// per-thread slots.
class ConvBiasImpl::AlgoI8x8x16Direct final : public fallback::ConvBiasAlgoBase {
public:
    explicit AlgoI8x8x16Direct(uint32_t stride)
            : ConvBiasAlgoBase(HandleType::ARM_COMMON), m_stride(stride) {}
    AlgorithmAttribute attribute() const override { return AlgorithmAttribute::REPRODUCIBLE; }
    const char* name() const override { return m_stride == 1 ? "I8816DIRECT" : "I8816STRD2"; }
    uint32_t type() const override { return m_stride == 1 ? 289 : 291; }
    bool usable(const fallback::ConvBiasSizeParam& param,
                fallback::AlgoSelectionStrategy) const override;
    size_t get_workspace(const fallback::ConvBiasSizeParam& param) const override;
    std::vector<fallback::ConvBiasKernRecord> dispatch_kerns(
            const fallback::ConvBiasSizeParam& param) const override;
    fallback::AlgoDataTypeCategory get_algo_type() const override { return {16, 0}; }

    // Chunk 0: padded source planes; chunk 1: per-thread scratch
    // destinations. Alignment 512.
    WorkspaceLayout bundle(const fallback::ConvBiasSizeParam& param) const;

private:
    uint32_t m_stride;
};

// A per-plane kernel of the 8x8x16 direct convolutions: the OH x OW outputs
// of one (output, input) channel pair, stored (first input channel) or
// added, in 16-bit wrapping arithmetic; source positions outside the IH x IW
// plane (shifted by the padding) count as 0.
using I8816PlaneKern = void (*)(const int8_t* src, const int8_t* filter, int16_t* dst, size_t IH,
                                size_t IW, size_t OH, size_t OW, size_t PH, size_t PW);
// For stride 1 or 2 and filter 2, 3 or 5; null otherwise.
I8816PlaneKern i8816_plane_kernel(uint32_t stride, uint32_t filter, bool first);
std::vector<fallback::ConvBiasKernRecord> f32_nchw_nchw44_dispatch(
        const fallback::ConvBiasSizeParam& param);

// Output rows a task of the NCHW44 direct convolution, for input rows of
// row_bytes bytes a stride step.
size_t f32_nchw44_oh_block(size_t row_bytes, size_t oh, size_t threads);

class ConvBiasImpl::AlgoWinograd final : public fallback::ConvBiasAlgoBase {
public:
    struct Class {
        uint32_t type_id;
        const char* prefix;
        uint32_t pack_size, output_block;
        AlgorithmAttribute attribute;
        uint32_t data_type;
    };
    AlgoWinograd(const Class& cls, fallback::MatrixMulImpl::AlgoBase* matmul, uint32_t tile);
    AlgorithmAttribute attribute() const override { return m_class.attribute; }
    const char* name() const override { return m_name.c_str(); }
    std::string param() const override;
    uint32_t type() const override { return m_class.type_id; }
    bool usable(const fallback::ConvBiasSizeParam&, fallback::AlgoSelectionStrategy) const override {
        return false;
    }
    size_t get_workspace(const fallback::ConvBiasSizeParam& param) const override;
    std::vector<fallback::ConvBiasKernRecord> dispatch_kerns(
            const fallback::ConvBiasSizeParam& param) const override;
    fallback::AlgoDataTypeCategory get_algo_type() const override {
        return {m_class.data_type, 2};
    }

private:
    Class m_class;
    uint32_t m_tile;
    std::string m_name;
};

}  // namespace arm_common
}  // namespace dnn
