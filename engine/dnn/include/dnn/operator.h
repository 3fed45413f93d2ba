#pragma once
// Base of every operator of the library and the enumeration of operator
// kinds. A kind class derives from OperatorBase and names its kind:
//
//     class Convolution : public OperatorBase {
//     public:
//         static constexpr OprKind kKind = OprKind::Convolution;
//         ...
//     };
//
// Handle::create_operator<Convolution>() then finds its creator by kKind.
#include <atomic>
#include <cstdint>

namespace dnn {

class Handle;

// The first values are fixed: algorithm sub-operator requests store them
// (0 MatrixMul, 1 BatchedMatrixMul, 2 Convolution, 14 ConvBias).
enum class OprKind : int32_t {
    MatrixMul = 0,
    BatchedMatrixMul = 1,
    Convolution = 2,
    ConvolutionBackwardData = 3,
    ConvolutionBackwardFilter = 4,
    Convolution3D = 5,
    Convolution3DBackwardData = 6,
    Convolution3DBackwardFilter = 7,
    LocalShare = 8,
    LocalShareBackwardData = 9,
    LocalShareBackwardFilter = 10,
    DeformableConv = 11,
    DeformableConvBackwardFilter = 12,
    DeformableConvBackwardData = 13,
    ConvBias = 14,
    BatchConvBias = 15,
    Elemwise = 16,
    ElemwiseMultiType = 17,
    Pooling = 18,
    Relayout = 19,
    Reduce = 20,
    TypeCvt = 21,
    WarpPerspective = 22,
    WarpAffine = 23,
    Resize = 24,
    Rotate = 25,
    CvtColor = 26,
    Flip = 27,
    ROICopy = 28,
    IndexingOneHot = 29,
    Argmax = 30,
    Linspace = 31,
    Argmin = 32,
    Argsort = 33,
    TopK = 34,
    Images2Neibs = 35,
    IndexingMultiAxis = 36,
    MeshIndexing = 37,
    BatchedMeshIndexing = 38,
    MatrixInverse = 39,
    SVD = 40,
    Remap = 41,
    ROIAlign = 42,
    PowC = 43,
    GroupLocal = 44,
    Local = 45,
    Correlation = 46,
    DctChannelSelect = 47,
    DeformablePSROIPooling = 48,
    MaskConvolution = 49,
    MaskPropagate = 50,
    RelayoutFormat = 51,
    Concat = 52,
    Checksum = 53,
    MaxTensorDiff = 54,
};

// Number of OprKind values; every value lies in [0, kNrOprKinds).
constexpr int32_t kNrOprKinds = 55;

// "Convolution", "ConvBias", ...; "unknown" for a value outside the enumeration.
const char* opr_kind_name(OprKind kind);

class OperatorBase {
public:
    // Checks that the handle is still alive (see ~OperatorBase in
    // operator.cpp) and calls the handle's destruct callback, if set.
    // A destruction after the handle's is logged at error level.
    virtual ~OperatorBase();

    OperatorBase(const OperatorBase&) = delete;
    OperatorBase& operator=(const OperatorBase&) = delete;

    // True for kinds that may run from several threads at once.
    virtual bool is_thread_safe() const { return false; }

    // Hook kept for the slot order; no operator of this system uses it.
    virtual void set_error_tracker(void*) {}

    Handle* handle() const { return m_handle; }

protected:
    explicit OperatorBase(Handle* handle);

private:
    Handle* m_handle;
    // The handle's alive marker, read at destruction without a call into a
    // handle that may be gone.
    const std::atomic<uint32_t>* m_handle_alive;
};

}  // namespace dnn
