/*
 * Declares the shape-inference interface of convolution-like operators, each tied to one parameter
 * record type and one OprKind. A static rule takes the record first, reads the input layouts and
 * reports through non-const layout references; some rules also return the canonical filter
 * description. A member of the same name passes the operator's own param() to that static rule, so
 * graph code and operator objects share one rule. Constructors are protected and take a Handle, so
 * objects come from derived classes.
 */
#pragma once
// Convolution-like operators that are not plain 2-D convolutions: 3-D
// convolution, correlation, DCT channel selection, deformable convolution and
// pooling, local (unshared-weight) convolutions and mask convolution. Each
// rule is a static function of the parameter record, so graph operators can
// infer shapes without a library operator; the members apply it to param().
#include <cstddef>
#include <cstdint>
#include <string>

#include "dnn/oprs/convolution.h"
#include "dnn/oprs/param_operator.h"
#include "dnn/param/conv_like.h"
#include "dnn/param/convolution.h"
#include "dnn/tensor.h"

namespace dnn {

// Three-dimensional filter description; axes in order depth, height, width.
struct Conv3DFilterMeta {
    // the filter's DTypeEnum value; kInvalidDType for a filter without dtype
    static constexpr uint32_t kInvalidDType = 0xffffffffu;
    // The sentinel marks a description whose filter has no dtype; it is also the state before
    // anything is filled in.
    uint32_t dtype_enum = kInvalidDType;
    // A plain integer here, where ConvFilterMeta uses the ConvFormat enum, so that the struct
    // consists of one field type.
    uint32_t format = 0;
    uint32_t flip = 0;
    // Starts at 1, the ungrouped case, while the channel counts and the geometry stay 0 until
    // filled.
    uint32_t group = 1;
    // Counts are per group: group = 2 with icpg = 4 describes 8 input channels in total.
    uint32_t icpg = 0;
    uint32_t ocpg = 0;
    uint32_t spatial_ndim = 3;
    // This and the following arrays are indexed 0 depth, 1 height, 2 width.
    uint32_t stride[3] = {0, 0, 0};
    uint32_t pad[3] = {0, 0, 0};
    uint32_t window[3] = {0, 0, 0};
    uint32_t dilation[3] = {0, 0, 0};
    // The extent a window covers once dilated, as in ConvFilterMeta: (window - 1) * dilation + 1,
    // so a window of 3 with dilation 2 spans 5.
    uint32_t dilated_window[3] = {0, 0, 0};
};
// Seven scalars plus five arrays of three make 22 words, 88 bytes. Adding a field means updating
// this count, and a field of another width may bring in padding.
static_assert(sizeof(Conv3DFilterMeta) == 22 * sizeof(uint32_t), "all u32, no padding");

// Shared by the forward and backward-data operators.
class Convolution3DBase : public OperatorWithParam<param::Convolution3D> {
public:
    // "src=.., filter=.., dst=.., is_ncdhw=.., is_xcorr=.., pad_d=.., ..."
    static std::string conv3d_param_text(const Param& param, const TensorLayout& src,
                                         const TensorLayout& filter, const TensorLayout& dst);
    // Needs only the record and the filter; unlike the two-dimensional canonize_filter it takes no
    // source rank.
    static Conv3DFilterMeta canonize_filter_3d(const Param& param, const TensorLayout& filter);
    Conv3DFilterMeta canonize_filter_3d(const TensorLayout& filter) const {
        return canonize_filter_3d(param(), filter);
    }

protected:
    // The base names no kKind, so creation by kind goes through the two classes derived from it.
    explicit Convolution3DBase(Handle* handle) : OperatorWithParam(handle) {}
};

// Forward direction: (src, filter) -> dst.
class Convolution3D : public Convolution3DBase {
public:
    static constexpr OprKind kKind = OprKind::Convolution3D;

    // Returns the filter description along with filling dst, so a caller that needs both makes one
    // call.
    static Conv3DFilterMeta deduce_forward_layout(const Param& param, const TensorLayout& src,
                                                  const TensorLayout& filter, TensorLayout& dst);
    Conv3DFilterMeta deduce_forward_layout(const TensorLayout& src, const TensorLayout& filter,
                                           TensorLayout& dst) const {
        // The leading param() selects the static overload. Without it the call would resolve to
        // this member again and recurse without end; the same holds for the other forwarding
        // members below.
        return deduce_forward_layout(param(), src, filter, dst);
    }

protected:
    explicit Convolution3D(Handle* handle) : Convolution3DBase(handle) {}
};

// Gradient with respect to the input: (filter, diff) -> grad. The filter comes first here but
// second in the forward rule, and as all are TensorLayout the compiler does not notice swapped
// arguments.
class Convolution3DBackwardData : public Convolution3DBase {
public:
    static constexpr OprKind kKind = OprKind::Convolution3DBackwardData;

    static Conv3DFilterMeta deduce_layout(const Param& param, const TensorLayout& filter,
                                          const TensorLayout& diff, TensorLayout& grad);
    Conv3DFilterMeta deduce_layout(const TensorLayout& filter, const TensorLayout& diff,
                                   TensorLayout& grad) const {
        return deduce_layout(param(), filter, diff, grad);
    }

protected:
    explicit Convolution3DBackwardData(Handle* handle) : Convolution3DBase(handle) {}
};

// Works on two data layouts and has no filter, so no filter description is returned.
class Correlation : public OperatorWithParam<param::Correlation> {
public:
    static constexpr OprKind kKind = OprKind::Correlation;

    // A zero center_stride is refused (it gives no finite extent).
    static void deduce_layout(const Param& param, const TensorLayout& data1,
                              const TensorLayout& data2, TensorLayout& dst);
    void deduce_layout(const TensorLayout& data1, const TensorLayout& data2,
                       TensorLayout& dst) const {
        deduce_layout(param(), data1, data2, dst);
    }

protected:
    explicit Correlation(Handle* handle) : OperatorWithParam(handle) {}
};

class DctChannelSelect : public OperatorWithParam<param::DctChannelSelect> {
public:
    static constexpr OprKind kKind = OprKind::DctChannelSelect;

    // dst's dtype must be preset (Float32 or QuantizedS8); a zero dct_block
    // is refused.
    static void deduce_layout(const Param& param, const TensorLayout& src,
                              const TensorLayout& mask_offset, const TensorLayout& mask_val,
                              TensorLayout& dst);
    // dst is both input and output: its dtype is read as the caller's choice, so a
    // default-constructed layout is not enough.
    void deduce_layout(const TensorLayout& src, const TensorLayout& mask_offset,
                       const TensorLayout& mask_val, TensorLayout& dst) const {
        deduce_layout(param(), src, mask_offset, mask_val, dst);
    }

protected:
    explicit DctChannelSelect(Handle* handle) : OperatorWithParam(handle) {}
};

// Uses the same record type as the two-dimensional convolution, but the rule also takes an offset
// and a mask layout.
class DeformableConv : public OperatorWithParam<param::Convolution> {
public:
    static constexpr OprKind kKind = OprKind::DeformableConv;

    // format and flip are not filled.
    struct CanonizedFilterMeta : ConvFilterMeta {
        // Kept beside the inherited group, and 0 until filled, where group starts at 1. Copying
        // the result into a plain ConvFilterMeta drops this field.
        uint32_t deformable_group = 0;
    };

    // Takes the rank of the source rather than its layout, so the filter and offset can be
    // described before a full image layout is at hand.
    static CanonizedFilterMeta make_canonized_filter_meta(const Param& param, size_t src_ndim,
                                                          const TensorLayout& filter,
                                                          const TensorLayout& offset);
    static CanonizedFilterMeta deduce_layout(const Param& param, const TensorLayout& im,
                                             const TensorLayout& filter,
                                             const TensorLayout& offset,
                                             const TensorLayout& mask, TensorLayout& dst);
    CanonizedFilterMeta deduce_layout(const TensorLayout& im, const TensorLayout& filter,
                                      const TensorLayout& offset, const TensorLayout& mask,
                                      TensorLayout& dst) const {
        return deduce_layout(param(), im, filter, offset, mask, dst);
    }

protected:
    explicit DeformableConv(Handle* handle) : OperatorWithParam(handle) {}
};

// The one operator here with two results: the rule reports out_data and out_count through separate
// references.
class DeformablePSROIPooling : public OperatorWithParam<param::DeformablePSROIPooling> {
public:
    static constexpr OprKind kKind = OprKind::DeformablePSROIPooling;

    static void deduce_layout(const Param& param, const TensorLayout& data,
                              const TensorLayout& rois, const TensorLayout& trans,
                              TensorLayout& out_data, TensorLayout& out_count);
    void deduce_layout(const TensorLayout& data, const TensorLayout& rois,
                       const TensorLayout& trans, TensorLayout& out_data,
                       TensorLayout& out_count) const {
        deduce_layout(param(), data, rois, trans, out_data, out_count);
    }

protected:
    explicit DeformablePSROIPooling(Handle* handle) : OperatorWithParam(handle) {}
};

// Convolution without weight sharing: one filter per output position.
class Local : public OperatorWithParam<param::Convolution> {
public:
    static constexpr OprKind kKind = OprKind::Local;

    // dst's dtype must already equal src's.
    static void deduce_layout(const Param& param, const TensorLayout& src,
                              const TensorLayout& filter, TensorLayout& dst);
    // Set dst's dtype before the call; the rule expects it and does not choose it.
    void deduce_layout(const TensorLayout& src, const TensorLayout& filter,
                       TensorLayout& dst) const {
        deduce_layout(param(), src, filter, dst);
    }

protected:
    explicit Local(Handle* handle) : OperatorWithParam(handle) {}
};

// Group-local convolution.
class GLocal : public OperatorWithParam<param::Convolution> {
public:
    // The enumerator is spelled GroupLocal although the class is GLocal; creation goes by this
    // value, not by the class name.
    static constexpr OprKind kKind = OprKind::GroupLocal;

    // filter {G, -, -, I/G, FH, FW, O/G}; dst's dtype must already equal
    // src's.
    static void deduce_layout(const Param& param, const TensorLayout& src,
                              const TensorLayout& filter, TensorLayout& dst);
    // With 2 groups, 8 input and 6 output channels and a 3x3 window, the filter's axes are 2, the
    // two dashed ones, 4, 3, 3, 3. Channel counts are thus per group.
    void deduce_layout(const TensorLayout& src, const TensorLayout& filter,
                       TensorLayout& dst) const {
        deduce_layout(param(), src, filter, dst);
    }

protected:
    explicit GLocal(Handle* handle) : OperatorWithParam(handle) {}
};

// Has a parameter record of its own, shared with the backward-data class below, so one record
// describes both directions.
class LocalShare : public OperatorWithParam<param::LocalShare> {
public:
    static constexpr OprKind kKind = OprKind::LocalShare;

    static void deduce_layout(const Param& param, const TensorLayout& src,
                              const TensorLayout& filter, TensorLayout& dst);
    void deduce_layout(const TensorLayout& src, const TensorLayout& filter,
                       TensorLayout& dst) const {
        deduce_layout(param(), src, filter, dst);
    }

protected:
    explicit LocalShare(Handle* handle) : OperatorWithParam(handle) {}
};

// Argument order follows the other backward rule: filter, diff, then the grad to be deduced.
class LocalShareBackwardData : public OperatorWithParam<param::LocalShare> {
public:
    static constexpr OprKind kKind = OprKind::LocalShareBackwardData;

    static void deduce_layout(const Param& param, const TensorLayout& filter,
                              const TensorLayout& diff, TensorLayout& grad);
    void deduce_layout(const TensorLayout& filter, const TensorLayout& diff,
                       TensorLayout& grad) const {
        deduce_layout(param(), filter, diff, grad);
    }

protected:
    explicit LocalShareBackwardData(Handle* handle) : OperatorWithParam(handle) {}
};

// The mask takes part as a layout only, and is checked against dst, which therefore has to be
// deduced first. check_mask_shape is separate, so a caller that already has dst can run the mask
// check alone.
class MaskConvolution : public OperatorWithParam<param::Convolution> {
public:
    static constexpr OprKind kKind = OprKind::MaskConvolution;

    // The 2-D convolution forward rule fills dst, then check_mask_shape.
    static void deduce_layout(const Param& param, const TensorLayout& src,
                              const TensorLayout& filter, const TensorLayout& mask,
                              TensorLayout& dst);
    // The mask must cover dst's spatial extents.
    static void check_mask_shape(const TensorLayout& dst, const TensorLayout& mask);
    void deduce_layout(const TensorLayout& src, const TensorLayout& filter,
                       const TensorLayout& mask, TensorLayout& dst) const {
        deduce_layout(param(), src, filter, mask, dst);
    }

protected:
    explicit MaskConvolution(Handle* handle) : OperatorWithParam(handle) {}
};

// The source mask is the only input layout, so whatever else the rule needs has to come from the
// parameter record.
class MaskPropagate : public OperatorWithParam<param::MaskPropagate> {
public:
    static constexpr OprKind kKind = OprKind::MaskPropagate;

    // src is a {height, width} mask.
    static void deduce_layout(const Param& param, const TensorLayout& src, TensorLayout& dst);
    void deduce_layout(const TensorLayout& src, TensorLayout& dst) const {
        deduce_layout(param(), src, dst);
    }

protected:
    explicit MaskPropagate(Handle* handle) : OperatorWithParam(handle) {}
};

}  // namespace dnn
