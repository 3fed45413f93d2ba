#pragma once
// Image graph operators. WarpPerspective, WarpAffine, Resize, Rotate and
// CvtColor run their library operators on the CPU handle; the warps and
// Resize take their output height and width from the host value of their
// last input (out_shape). The library operators of the other classes
// (blur, remap, DCT channel selection and every backward class) are not
// built in this system, so their make fails when the node is inserted,
// after the checks that construction runs first.
#include <array>
#include <cstdint>

#include "dnn/oprs/image.h"
#include "opr/dnn_frame.h"

namespace engine {
namespace opr {

// The shape-from-out_shape arrangement the three resampling classes share:
// the last input is out_shape (a host-value dependency), the others are
// shape inputs.
template <class DnnOpr>
class ResamplingOprBase : public LibraryBackedOpr<DnnOpr>, protected ShapeFromVarMixin {
protected:
    using LibraryBackedOpr<DnnOpr>::LibraryBackedOpr;

    void init_output_static_infer_desc() override;
    void build_node_prop(NodeProp& prop) override;
};

class WarpPerspective final : public ResamplingOprBase<dnn::WarpPerspective> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = dnn::param::WarpPerspective;

    // mat_idx may be null: the node then has three inputs.
    WarpPerspective(VarNode* src, VarNode* mat, VarNode* mat_idx, VarNode* out_shape,
                    const Param& param, const OprPlacementConfig& config);
    static VarNode* make(VarNode* src, VarNode* mat, VarNode* mat_idx, VarNode* out_shape,
                         const Param& param = {},
                         const OprPlacementConfig& config = OprPlacementConfig());
    static VarNode* make(VarNode* src, VarNode* mat, VarNode* out_shape, const Param& param = {},
                         const OprPlacementConfig& config = OprPlacementConfig()) {
        return make(src, mat, nullptr, out_shape, param, config);
    }
    const Param& param() const { return m_param; }
    bool has_mat_idx() const { return input().size() == 4; }

private:
    std::unique_ptr<dnn::WarpPerspective> create_kernel_opr() override;
    void assign_output_dtypes() override;
    void output_shape(TensorShape& dest, const dnn::TensorShapeArray& shapes,
                      const HostValueArray& values) override;
    size_t get_workspace_size(const dnn::TensorShapeArray& inp,
                              const dnn::TensorShapeArray& out) override;
    void execute_kernel() override;

    Param m_param;
};

class WarpAffine final : public ResamplingOprBase<dnn::WarpAffine> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = dnn::param::WarpAffine;

    WarpAffine(VarNode* src, VarNode* mat, VarNode* out_shape, const Param& param,
               const OprPlacementConfig& config);
    static VarNode* make(VarNode* src, VarNode* mat, VarNode* out_shape, const Param& param = {},
                         const OprPlacementConfig& config = OprPlacementConfig());
    const Param& param() const { return m_param; }

private:
    std::unique_ptr<dnn::WarpAffine> create_kernel_opr() override;
    void assign_output_dtypes() override;
    void output_shape(TensorShape& dest, const dnn::TensorShapeArray& shapes,
                      const HostValueArray& values) override;
    size_t get_workspace_size(const dnn::TensorShapeArray& inp,
                              const dnn::TensorShapeArray& out) override;
    void execute_kernel() override;

    Param m_param;
};

class Resize final : public ResamplingOprBase<dnn::Resize> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = dnn::param::Resize;

    Resize(VarNode* src, VarNode* out_shape, const Param& param,
           const OprPlacementConfig& config);
    static VarNode* make(VarNode* src, VarNode* out_shape, const Param& param = {},
                         const OprPlacementConfig& config = OprPlacementConfig());
    const Param& param() const { return m_param; }

private:
    std::unique_ptr<dnn::Resize> create_kernel_opr() override;
    void assign_output_dtypes() override;
    // An NCHW src may be strided; every other input must be contiguous.
    void add_input_layout_checks() override;
    void output_shape(TensorShape& dest, const dnn::TensorShapeArray& shapes,
                      const HostValueArray& values) override;
    size_t get_workspace_size(const dnn::TensorShapeArray& inp,
                              const dnn::TensorShapeArray& out) override;
    void execute_kernel() override;

    Param m_param;
};

// The one-src one-dst classes: construction from src and the parameter,
// which is the dedup key; the kernel gets the parameter and runs src to dst.
template <class DnnOpr, class P>
class SrcDstOprBase : public LibraryBackedOpr<DnnOpr> {
protected:
    SrcDstOprBase(VarNode* src, const P& param, const OprPlacementConfig& config,
                  const char* default_name);

    std::unique_ptr<DnnOpr> create_kernel_opr() override;
    size_t get_workspace_size(const dnn::TensorShapeArray& inp,
                              const dnn::TensorShapeArray& out) override;
    void execute_kernel() override;

    P m_param;
};

class Rotate final : public SrcDstOprBase<dnn::Rotate, dnn::param::Rotate> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = dnn::param::Rotate;

    Rotate(VarNode* src, const Param& param, const OprPlacementConfig& config);
    static VarNode* make(VarNode* src, const Param& param = {},
                         const OprPlacementConfig& config = OprPlacementConfig());
    const Param& param() const { return m_param; }

private:
    void get_output_var_shape(const std::vector<TensorShape>& inp_shape,
                              std::vector<TensorShape>& out_shape) override;
};

class CvtColor final : public SrcDstOprBase<dnn::CvtColor, dnn::param::CvtColor> {
    ENGINE_DYN_TYPE_OBJ_FINAL_DECL
public:
    using Param = dnn::param::CvtColor;

    CvtColor(VarNode* src, const Param& param, const OprPlacementConfig& config);
    static VarNode* make(VarNode* src, const Param& param,
                         const OprPlacementConfig& config = OprPlacementConfig());
    const Param& param() const { return m_param; }

private:
    void get_output_var_shape(const std::vector<TensorShape>& inp_shape,
                              std::vector<TensorShape>& out_shape) override;
};

/* ---------------- classes without a library operator ---------------- */

// 12 bytes: format (3 NCHW4), a field of the kernels, the DCT block size.
struct DctChannelSelectParam {
    enum class Format : uint32_t { NCHW = 0, NHWC = 1, NCHW4 = 3 };
    enum class FastImpl : uint32_t { NONE = 0, FIX_32_MASK = 1 };
    Format format = Format::NCHW;
    FastImpl fastImpl = FastImpl::NONE;
    int32_t dct_block_size = 8;
};
static_assert(sizeof(DctChannelSelectParam) == 12, "stored record");

// Stored, compared and handed on unchanged.
using GaussianBlurParam = std::array<uint8_t, 20>;
static_assert(sizeof(GaussianBlurParam) == 20, "stored record");

struct WarpPerspectiveBackwardData {
    using Param = dnn::param::WarpPerspective;
    static VarNode* make(VarNode* mat, VarNode* diff, VarNode* src, const Param& param = {},
                         const OprPlacementConfig& config = OprPlacementConfig());
    static VarNode* make(VarNode* mat, VarNode* mat_idx, VarNode* diff, VarNode* src,
                         const Param& param = {},
                         const OprPlacementConfig& config = OprPlacementConfig());
};

struct WarpPerspectiveBackwardMat {
    using Param = dnn::param::WarpPerspective;
    // mat_idx may be null.
    static VarNode* make(VarNode* src, VarNode* mat, VarNode* mat_idx, VarNode* diff,
                         const Param& param = {},
                         const OprPlacementConfig& config = OprPlacementConfig());
};

struct ResizeBackward {
    using Param = dnn::param::Resize;
    static VarNode* make(VarNode* diff, VarNode* src, const Param& param = {},
                         const OprPlacementConfig& config = OprPlacementConfig());
};

struct GaussianBlur {
    using Param = GaussianBlurParam;
    static VarNode* make(VarNode* src, const Param& param,
                         const OprPlacementConfig& config = OprPlacementConfig());
};

struct Remap {
    using Param = dnn::param::Remap;
    static VarNode* make(VarNode* src, VarNode* map, const Param& param = {},
                         const OprPlacementConfig& config = OprPlacementConfig());
};

struct RemapBackwardData {
    using Param = dnn::param::Remap;
    static VarNode* make(VarNode* map, VarNode* diff, VarNode* src, const Param& param = {},
                         const OprPlacementConfig& config = OprPlacementConfig());
};

struct RemapBackwardMat {
    using Param = dnn::param::Remap;
    static VarNode* make(VarNode* src, VarNode* map, VarNode* diff, const Param& param = {},
                         const OprPlacementConfig& config = OprPlacementConfig());
};

struct DctChannelSelect {
    using Param = DctChannelSelectParam;
    static VarNode* make(VarNode* src, const Param& param = {},
                         const OprPlacementConfig& config = OprPlacementConfig());
    // Both masks are ImmutableTensor outputs; their values are checked here.
    static VarNode* make(VarNode* src, VarNode* mask_offset, VarNode* mask_val,
                         const Param& param = {},
                         const OprPlacementConfig& config = OprPlacementConfig());
};

}  // namespace opr
}  // namespace engine
