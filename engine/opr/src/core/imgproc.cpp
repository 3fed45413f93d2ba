/*
 * Defines image operators as graph nodes: perspective and affine warps, resize, rotation and
 * colour conversion, followed by factories for classes that become UnbuiltNnOpr nodes. The three
 * resampling classes read their output height and width from the value of their last input, so
 * that value takes part in shape inference; the spatial axes it replaces depend on the format.
 * Rotation and colour conversion derive the shape from the source through the library. Workspace
 * sizes are computed from inferred shapes, while execution uses the real device tensors. The
 * channel selection factory also checks its constant masks before creating a node.
 */
#include "opr/imgproc.h"

#include <cstring>

#include "opr/io.h"
#include "opr/pooling.h"

namespace engine {
namespace opr {

namespace {

// Meant for execution, when the device tensor exists; planning code uses layout_of() with an
// inferred shape instead.
dnn::TensorRef ref_of(const DeviceTensor& t) {
    return {t.raw_ptr(), t.layout()};
}

// A contiguous layout of the var's dtype and format.
TensorLayout layout_of(VarNode* var, const TensorShape& shape) {
    TensorLayout ly(shape, var->dtype());
    ly.format = var->format();
    return ly;
}

// The out_shape value as (OH, OW); the reading rule gives the one-dim and
// rank errors, the classes their shape mismatch when it holds another count.
TensorShape read_oshp2d(const DeviceTensor& value) {
    TensorShape s;
    // A tensor holding 480 and 640 becomes the shape {480, 640}, so shape[0] is the height and
    // shape[1] the width.
    shape_from_tensor_value(s, value);
    return s;
}

// Copies the whole record as bytes, padding included, which plain assignment does not promise. The
// copy feeds a PODHash key, where stray padding could make equal parameters look different. P has
// to be trivially copyable.
template <class P>
void copy_record(P& dst, const P& src) {
    std::memcpy(&dst, &src, sizeof(P));
}

// The library operator of the node's kind with the node's parameter in it.
template <class DnnOpr, class P>
std::unique_ptr<DnnOpr> with_param(std::unique_ptr<DnnOpr> opr, const P& param) {
    // Setting the parameter here, straight after creation, means no caller sees a library operator
    // with default settings.
    opr->param() = param;
    return opr;
}

// Workspace and run of the operators with one src and one dst.
template <class Opr>
size_t src_dst_workspace(const Opr& opr, const dnn::TensorShapeArray& inp,
                         const dnn::TensorShapeArray& out) {
    // Takes the first input and the first output and leaves the workspace var out of the question.
    // For Resize, the second input is not passed on, since its value is already expressed in the
    // output shape.
    return opr.kernel_opr()->get_workspace_in_bytes(layout_of(opr.input(0), inp.at(0)),
                                                    layout_of(opr.output(0), out.at(0)));
}

template <class Opr>
void src_dst_exec(const Opr& opr) {
    // The workspace is the node's last output, as arranged by add_output_vars in the constructors.
    opr.kernel_opr()->exec(ref_of(opr.input(0)->dev_tensor()),
                           ref_of(opr.output(0)->dev_tensor()),
                           kernel_workspace_of(opr.output().back()));
}

}  // namespace

/* ---------------- shared arrangement of the resampling classes ---------------- */

template <class DnnOpr>
void ResamplingOprBase<DnnOpr>::init_output_static_infer_desc() {
    // The output shape depends on the value of an input, not just on input shapes, so it is
    // registered through the helper for shapes read from a var. The workspace size is registered
    // separately, from the shapes of inputs and outputs.
    register_shape_from_var_infer(*this);
    // The lambda keeps a plain this pointer, so the registered descriptor is valid for as long as
    // the node exists.
    init_output_static_infer_desc_workspace(
            *this, [this](const dnn::TensorShapeArray& i, const dnn::TensorShapeArray& o) {
                return this->get_workspace_size(i, o);
            });
}

template <class DnnOpr>
void ResamplingOprBase<DnnOpr>::build_node_prop(NodeProp& prop) {
    // The base class fills in the general properties first; the second call then adjusts them for
    // the input that is read as a shape.
    LibraryBackedOpr<DnnOpr>::build_node_prop(prop);
    shape_from_var_node_prop(*this, prop);
}

// The template bodies live in this source file, so each library operator used with the base needs
// an instantiation here. A new resampling class without one would fail to link.
template class ResamplingOprBase<dnn::WarpPerspective>;
template class ResamplingOprBase<dnn::WarpAffine>;
template class ResamplingOprBase<dnn::Resize>;

/* ---------------- WarpPerspective ---------------- */

WarpPerspective::WarpPerspective(VarNode* src, VarNode* mat, VarNode* mat_idx,
                                 VarNode* out_shape, const Param& param,
                                 const OprPlacementConfig& config)
        : ResamplingOprBase(src->owner_graph(), config, "warp_perspective", true) {
    copy_record(m_param, param);
    // The index input is optional and goes before out_shape, so the node has three or four inputs
    // and out_shape is the last in both cases.
    if (mat_idx)
        add_input({src, mat, mat_idx, out_shape});
    else
        add_input({src, mat, out_shape});
    add_output_vars(*this, 1, true);
    add_dedup_key<PODHash<Param>>(m_param);
    size_t n = input().size();
    // Marks the last input as the one read by value: index 2 without mat_idx, index 3 with it.
    // Inputs must have been added by then, because the index comes from their count.
    enable_shape_from_var(*this, n - 1, n - 1);
}

// mat_idx may be null, in which case the node pairs matrices and images one to one.
VarNode* WarpPerspective::make(VarNode* src, VarNode* mat, VarNode* mat_idx, VarNode* out_shape,
                               const Param& param, const OprPlacementConfig& config) {
    return insert_opr_of<WarpPerspective>(src->owner_graph(), src, mat, mat_idx, out_shape, param,
                                          config)
            ->output(0);
}

std::unique_ptr<dnn::WarpPerspective> WarpPerspective::create_kernel_opr() {
    return with_param(LibraryBackedOpr::create_kernel_opr(), m_param);
}

// A dtype requested in the config wins; without one the output takes the source's dtype.
void WarpPerspective::assign_output_dtypes() {
    dnn::DType want = config().output_dtype();
    output(0)->dtype(want.valid() ? want : input(0)->dtype());
}

// shapes holds the input shapes by position, and values.at(0) is the value of out_shape, the one
// input registered to be read by value. The method checks ranks, finds the batch size and then
// places height and width on the axes of the format.
void WarpPerspective::output_shape(TensorShape& dest, const dnn::TensorShapeArray& shapes,
                                   const HostValueArray& values) {
    const TensorShape& imgshp = shapes.at(0);
    const TensorShape& matshp = shapes.at(1);
    TensorShape oshp2d = read_oshp2d(*values.at(0));
    engine_assert_expr(
            "(imgshp.ndim == 4 || imgshp.ndim == 5) && matshp.ndim == 3 && oshp2d.ndim == 2 && "
            "matshp.shape[1] == 3 && matshp.shape[2] == 3",
            (imgshp.ndim == 4 || imgshp.ndim == 5) && matshp.ndim == 3 && oshp2d.ndim == 2 &&
                    matshp.shape[1] == 3 && matshp.shape[2] == 3,
            "shape mismatch for WarpPerspectiveForward: img=%s mat=%s out2d=%s",
            imgshp.to_string().c_str(), matshp.to_string().c_str(),
            oshp2d.to_string().c_str());
    // Without mat_idx image i is warped by matrix i, so both batch sizes must agree. With it, each
    // matrix names its image and the output has one entry per matrix: 2 images with a mat of {5,
    // 3, 3} and a mat_idx of {5} give a batch of 5.
    size_t batch;
    if (input().size() == 3) {
        engine_assert_expr("imgshp[0] == matshp[0]", imgshp.shape[0] == matshp.shape[0],
                           "batchsize mismatch: img=%zu mat=%zu", imgshp.shape[0],
                           matshp.shape[0]);
        batch = imgshp.shape[0];
    } else {
        engine_assert_expr("input().size() == 4", input().size() == 4);
        const TensorShape& mat_idx_shp = shapes.at(2);
        engine_assert_expr("mat_idx_shp[0] == matshp[0] && mat_idx_shp.ndim == 1",
                           mat_idx_shp.ndim == 1 && mat_idx_shp.shape[0] == matshp.shape[0],
                           "invalid mat_idx shape: mat=%zu mat_idx=%s", matshp.shape[0],
                           mat_idx_shp.to_string().c_str());
        batch = mat_idx_shp.shape[0];
    }
    size_t oh = oshp2d.shape[0], ow = oshp2d.shape[1];
    using F = Param::Format;
    // These formats convert the layout while warping, so the output's dimensions cannot be patched
    // from the source's and are written out in full.
    switch (m_param.format) {
        case F::NHWC_NCHW4_IC_SMALL:
        case F::NCHW_NCHW4_IC_SMALL:
            // The last axis holds four channels and the channel group axis is 1. A batch of 2 at
            // 224 by 320 gives {2, 1, 224, 320, 4}.
            dest = TensorShape({batch, 1, oh, ow, 4});
            return;
        case F::NHWC_NCHW:
            // The channel count moves from the last axis to the second: a source of {2, 480, 640,
            // 3} with an output size of 224 by 320 gives {2, 3, 224, 320}.
            dest = TensorShape({batch, imgshp.shape[3], oh, ow});
            return;
        default:
            break;
    }
    // The remaining formats keep the source's rank and channel axes, so the shape is copied and
    // the batch, height and width are replaced.
    dest = imgshp;
    dest.shape[0] = batch;
    // In this format the channel axis lies between height and width. A source of {2, 480, 1, 640,
    // 4} resized to 224 by 320 becomes {2, 224, 1, 320, 4}.
    if (m_param.format == F::NHWCD4) {
        dest.shape[1] = oh;
        dest.shape[3] = ow;
    } else if (m_param.format == F::NCHW || m_param.format == F::NCHW4) {
        dest.shape[2] = oh;
        dest.shape[3] = ow;
    } else {
        dest.shape[1] = oh;
        dest.shape[2] = ow;
    }
}

size_t WarpPerspective::get_workspace_size(const dnn::TensorShapeArray& inp,
                                           const dnn::TensorShapeArray& out) {
    // Stays a default layout when the node has no index input, as the library call has a fixed
    // argument for it.
    TensorLayout mat_idx;
    if (has_mat_idx())
        mat_idx = layout_of(input(2), inp.at(2));
    return kernel_opr()->get_workspace_in_bytes(layout_of(input(0), inp.at(0)),
                                                layout_of(input(1), inp.at(1)), mat_idx,
                                                layout_of(output(0), out.at(0)));
}

void WarpPerspective::execute_kernel() {
    // The default reference stands for the absent index input, matching the default layout used
    // when the workspace was sized.
    dnn::TensorRef mat_idx;
    if (has_mat_idx())
        mat_idx = ref_of(input(2)->dev_tensor());
    kernel_opr()->exec(ref_of(input(0)->dev_tensor()), ref_of(input(1)->dev_tensor()), mat_idx,
                       ref_of(output(0)->dev_tensor()), kernel_workspace_of(output().back()));
}

/* ---------------- WarpAffine ---------------- */

WarpAffine::WarpAffine(VarNode* src, VarNode* mat, VarNode* out_shape, const Param& param,
                       const OprPlacementConfig& config)
        : ResamplingOprBase(src->owner_graph(), config, "warp_affine", true) {
    copy_record(m_param, param);
    // The number of inputs is fixed here, so the index of out_shape can be given as the constant 2
    // below.
    add_input({src, mat, out_shape});
    add_output_vars(*this, 1, true);
    add_dedup_key<PODHash<Param>>(m_param);
    // at construction: the node property, built before the output dtypes,
    // reads which inputs are host values
    enable_shape_from_var(*this, 2, 2);
}

VarNode* WarpAffine::make(VarNode* src, VarNode* mat, VarNode* out_shape, const Param& param,
                          const OprPlacementConfig& config) {
    return insert_opr_of<WarpAffine>(src->owner_graph(), src, mat, out_shape, param, config)
            ->output(0);
}

std::unique_ptr<dnn::WarpAffine> WarpAffine::create_kernel_opr() {
    return with_param(LibraryBackedOpr::create_kernel_opr(), m_param);
}

void WarpAffine::assign_output_dtypes() {
    // Unlike WarpPerspective, this class does not look at the dtype in the config; the output has
    // the source's.
    output(0)->dtype(input(0)->dtype());
}

void WarpAffine::output_shape(TensorShape& dest, const dnn::TensorShapeArray& shapes,
                              const HostValueArray& values) {
    const TensorShape& imgshp = shapes.at(0);
    const TensorShape& matshp = shapes.at(1);
    TensorShape oshp2d = read_oshp2d(*values.at(0));
    // An affine matrix has two rows of three, so mat must be {N, 2, 3} with N equal to the image
    // batch. There is no index input that could relax that match.
    engine_assert_expr(
            "(imgshp.ndim == 4 || imgshp.ndim == 5) && matshp.ndim == 3 && oshp2d.ndim == 2 && "
            "matshp.shape[0] == imgshp.shape[0] && matshp.shape[1] == 2 && matshp.shape[2] == 3",
            (imgshp.ndim == 4 || imgshp.ndim == 5) && matshp.ndim == 3 && oshp2d.ndim == 2 &&
                    matshp.shape[0] == imgshp.shape[0] && matshp.shape[1] == 2 &&
                    matshp.shape[2] == 3,
            "shape mismatch for WarpAffineForward: img=%s mat=%s out2d=%s",
            imgshp.to_string().c_str(), matshp.to_string().c_str(),
            oshp2d.to_string().c_str());
    // Batch and channel extents carry over from the source; the branches below overwrite height
    // and width. In NCHW, {4, 3, 100, 200} with an output size of 50 by 80 becomes {4, 3, 50, 80}.
    dest = imgshp;
    using F = Param::Format;
    if (m_param.format == F::NCHW) {
        dest.shape[2] = oshp2d.shape[0];
        dest.shape[3] = oshp2d.shape[1];
    } else if (m_param.format == F::NHWCD4) {
        dest.shape[1] = oshp2d.shape[0];
        dest.shape[3] = oshp2d.shape[1];
    } else {
        dest.shape[1] = oshp2d.shape[0];
        dest.shape[2] = oshp2d.shape[1];
    }
}

// The out_shape input is not passed to the library, because its value is already contained in the
// output layout.
size_t WarpAffine::get_workspace_size(const dnn::TensorShapeArray& inp,
                                      const dnn::TensorShapeArray& out) {
    return kernel_opr()->get_workspace_in_bytes(layout_of(input(0), inp.at(0)),
                                                layout_of(input(1), inp.at(1)),
                                                layout_of(output(0), out.at(0)));
}

void WarpAffine::execute_kernel() {
    kernel_opr()->exec(ref_of(input(0)->dev_tensor()), ref_of(input(1)->dev_tensor()),
                       ref_of(output(0)->dev_tensor()), kernel_workspace_of(output().back()));
}

/* ---------------- Resize ---------------- */

Resize::Resize(VarNode* src, VarNode* out_shape, const Param& param,
               const OprPlacementConfig& config)
        : ResamplingOprBase(src->owner_graph(), config, "resize", true) {
    copy_record(m_param, param);
    add_input({src, out_shape});
    add_output_vars(*this, 1, true);
    add_dedup_key<PODHash<Param>>(m_param);
    // Input 1 is out_shape; the two inputs are fixed, so the index is as well.
    enable_shape_from_var(*this, 1, 1);
}

VarNode* Resize::make(VarNode* src, VarNode* out_shape, const Param& param,
                      const OprPlacementConfig& config) {
    return insert_opr_of<Resize>(src->owner_graph(), src, out_shape, param, config)->output(0);
}

std::unique_ptr<dnn::Resize> Resize::create_kernel_opr() {
    return with_param(LibraryBackedOpr::create_kernel_opr(), m_param);
}

void Resize::assign_output_dtypes() {
    output(0)->dtype(input(0)->dtype());
}

// The value of out_shape is required to be contiguous in every format. The source may have gaps
// between its rows in NCHW, while the other formats demand a contiguous source.
void Resize::add_input_layout_checks() {
    input(1)->require_contiguous_layout();
    if (m_param.format != Param::Format::NCHW)
        input(0)->require_contiguous_layout();
}

// With no matrix involved, the batch comes from the source unchanged, and just the rank of the
// image and the two values of out_shape are checked.
void Resize::output_shape(TensorShape& dest, const dnn::TensorShapeArray& shapes,
                          const HostValueArray& values) {
    const TensorShape& imgshp = shapes.at(0);
    TensorShape oshp2d = read_oshp2d(*values.at(0));
    engine_assert_expr("(imgshp.ndim == 4 || imgshp.ndim == 5) && oshp2d.ndim == 2",
                       (imgshp.ndim == 4 || imgshp.ndim == 5) && oshp2d.ndim == 2,
                       "shape mismatch for ResizeForward: img=%s out2d=%s",
                       imgshp.to_string().c_str(), oshp2d.to_string().c_str());
    dest = imgshp;
    using F = Param::Format;
    // Both formats have height and width on axes 2 and 3; the extra axis of NCHW4 stays untouched.
    // A source of {1, 8, 100, 200, 4} resized to 50 by 100 becomes {1, 8, 50, 100, 4}.
    if (m_param.format == F::NCHW || m_param.format == F::NCHW4) {
        dest.shape[2] = oshp2d.shape[0];
        dest.shape[3] = oshp2d.shape[1];
    } else if (m_param.format == F::NHWCD4) {
        dest.shape[1] = oshp2d.shape[0];
        dest.shape[3] = oshp2d.shape[1];
    } else {
        dest.shape[1] = oshp2d.shape[0];
        dest.shape[2] = oshp2d.shape[1];
    }
}

size_t Resize::get_workspace_size(const dnn::TensorShapeArray& inp,
                                  const dnn::TensorShapeArray& out) {
    return src_dst_workspace(*this, inp, out);
}

void Resize::execute_kernel() {
    src_dst_exec(*this);
}

/* ---------------- shared construction of the one-src classes ---------------- */

template <class DnnOpr, class P>
SrcDstOprBase<DnnOpr, P>::SrcDstOprBase(VarNode* src, const P& param,
                                        const OprPlacementConfig& config,
                                        const char* default_name)
        : LibraryBackedOpr<DnnOpr>(src->owner_graph(), config, default_name, true) {
    // The parameter is copied before the key is added, since the key is made from the member.
    copy_record(m_param, param);
    this->add_input({src});
    add_output_vars(*this, 1, true);
    // The base class depends on a template argument, so the compiler needs this-> to find the
    // method and the template keyword to read the angle brackets as an argument list.
    this->template add_dedup_key<PODHash<P>>(m_param);
}

template <class DnnOpr, class P>
std::unique_ptr<DnnOpr> SrcDstOprBase<DnnOpr, P>::create_kernel_opr() {
    return with_param(LibraryBackedOpr<DnnOpr>::create_kernel_opr(), m_param);
}

template <class DnnOpr, class P>
size_t SrcDstOprBase<DnnOpr, P>::get_workspace_size(const dnn::TensorShapeArray& inp,
                                                    const dnn::TensorShapeArray& out) {
    return src_dst_workspace(*this, inp, out);
}

template <class DnnOpr, class P>
void SrcDstOprBase<DnnOpr, P>::execute_kernel() {
    src_dst_exec(*this);
}

// Instantiated here because the member bodies are not in the header; each further pair of library
// operator and parameter needs its own line.
template class SrcDstOprBase<dnn::Rotate, dnn::param::Rotate>;
template class SrcDstOprBase<dnn::CvtColor, dnn::param::CvtColor>;

/* ---------------- Rotate ---------------- */

Rotate::Rotate(VarNode* src, const Param& param, const OprPlacementConfig& config)
        : SrcDstOprBase(src, param, config, "rotate") {}

VarNode* Rotate::make(VarNode* src, const Param& param, const OprPlacementConfig& config) {
    return insert_opr_of<Rotate>(src->owner_graph(), src, param, config)->output(0);
}

void Rotate::get_output_var_shape(const std::vector<TensorShape>& inp_shape,
                                  std::vector<TensorShape>& out_shape) {
    TensorLayout dst;
    // The deduction is a static function of the library class, so no kernel operator has to exist
    // when shapes are inferred.
    dnn::Rotate::deduce_layout(layout_of(input(0), inp_shape.at(0)), dst);
    // Just the extents are kept from dst; its dtype and format are dropped when it is stored as a
    // TensorShape.
    out_shape.assign(1, dst);
}

/* ---------------- CvtColor ---------------- */

CvtColor::CvtColor(VarNode* src, const Param& param, const OprPlacementConfig& config)
        : SrcDstOprBase(src, param, config, "cvt_color") {}

VarNode* CvtColor::make(VarNode* src, const Param& param, const OprPlacementConfig& config) {
    return insert_opr_of<CvtColor>(src->owner_graph(), src, param, config)->output(0);
}

void CvtColor::get_output_var_shape(const std::vector<TensorShape>& inp_shape,
                                    std::vector<TensorShape>& out_shape) {
    TensorLayout dst;
    // The parameter is passed as well, because the conversion mode influences the output's
    // extents, not just the source's shape.
    dnn::CvtColor::deduce_layout(m_param, layout_of(input(0), inp_shape.at(0)), dst);
    out_shape.assign(1, dst);
}

/* ---------------- classes without a library operator ---------------- */

namespace {

template <class P>
VarNode* make_unbuilt(const char* default_name, const char* kind_name, const VarNodeArray& inputs,
                      const P& param, const OprPlacementConfig& config) {
    // The input count is taken from the list, which lets one kind name serve variants with
    // different numbers of inputs. One output is declared, and its var is what the caller
    // receives.
    UnbuiltNnKind kind{default_name, kind_name, inputs.size(), 1};
    // The parameter is handed over as an address and a size in bytes, so P has to be a plain
    // record without pointers to owned data.
    return UnbuiltNnOpr::make(kind, inputs, &param, sizeof(P), config)[0];
}

// The constant's values as Int32 on the host.
const HostTensor& mask_values(VarNode* mask) {
    // The mask must come directly from an ImmutableTensor, because its values are read while the
    // graph is being built. The returned reference points into that operator and stays usable
    // while it exists.
    auto& holder = mask->owner_opr()->cast_final_safe<ImmutableTensor>();
    const HostTensor& v = holder.mutable_value().host_value();
    engine_assert_expr("dtype == dtype::Int32()", v.dtype() == dnn::dtype::Int32());
    return v;
}

// mask_offset splits mask_val into one run per input channel, and mask_val lists the chosen
// coefficients. Both vars must be produced by ImmutableTensor, even if they are empty, because the
// casts come before the sizes are looked at.
void check_dct_masks(const DctChannelSelectParam& param, VarNode* mask_offset,
                     VarNode* mask_val) {
    auto& off_holder = mask_offset->owner_opr()->cast_final_safe<ImmutableTensor>();
    auto& val_holder = mask_val->owner_opr()->cast_final_safe<ImmutableTensor>();
    // an empty constant has no host copy to read
    size_t m = off_holder.value().dev().shape().total_nr_elems();
    size_t v = val_holder.value().dev().shape().total_nr_elems();
    // With no offsets there is nothing to split, and the values in mask_val are not examined
    // either.
    if (m == 0)
        return;
    const int32_t* o = mask_values(mask_offset).ptr<int32_t>();
    engine_assert_expr("mask_offset[0] == 0", o[0] == 0,
                       "The first element of mask_offset must be zero, but got %d. For example "
                       "mask offset [0, 15, 20] indicate there are 2 ic, and ic_0 will have (15 - "
                       "0) oc, ic_1 have (20 - 15) oc",
                       o[0]);
    // Starts at 1 because the first offset has just been found to be zero, which also meets the
    // rule of four. Equal neighbours pass, so [0, 8, 8, 12] is accepted and gives the second
    // channel no coefficients. In NCHW4, [0, 8, 14] is refused at index 2, since 14 leaves a
    // remainder of 2.
    for (size_t i = 1; i < m; ++i) {
        if (param.format == DctChannelSelectParam::Format::NCHW4)
            engine_assert_expr("mask_offset[i] % 4 == 0", o[i] % 4 == 0,
                               "Invalid mask offset %d at %d, it should be times of 4 when using "
                               "nchw4 format",
                               o[i], static_cast<int>(i));
        engine_assert_expr("mask_offset[i] >= mask_offset[i - 1]", o[i] >= o[i - 1],
                           "The offset of mask must be increasing, but %d(%d) is less than "
                           "%d(%d)",
                           o[i], static_cast<int>(i), o[i - 1], static_cast<int>(i - 1));
    }
    // 64-bit product: a corrupt block size must not wrap the bound
    int64_t max_mask = int64_t(param.dct_block_size) * param.dct_block_size;
    // An empty mask_val leaves the pointer null, and the loop below then has no iterations that
    // could read it.
    const int32_t* mv = v ? mask_values(mask_val).ptr<int32_t>() : nullptr;
    for (size_t j = 0; j < v; ++j) {
        // The unsigned conversion folds the lower bound into the upper one. With a block size of 8
        // the limit is 64: 63 passes, 64 fails, and -1 becomes 4294967295 and fails as well.
        uint32_t x = static_cast<uint32_t>(mv[j]);
        engine_assert_expr("0 <= mask_val[i] && mask_val[i] < max_mask", int64_t(x) < max_mask,
                           "Invalid mask_val, assert 0 <= mask_val[%d] < %d, aka 0 <= %d < %d",
                           static_cast<int>(j), static_cast<int>(max_mask), mv[j],
                           static_cast<int>(max_mask));
    }
}

}  // namespace

// The variant without mat_idx has three inputs; the overload below inserts the index right after
// the matrix, so diff and src move back by one.
VarNode* WarpPerspectiveBackwardData::make(VarNode* mat, VarNode* diff, VarNode* src,
                                           const Param& param, const OprPlacementConfig& config) {
    return make_unbuilt("warp_perspective_bwd_data", "WarpPerspectiveBackwardData",
                        {mat, diff, src}, param, config);
}

VarNode* WarpPerspectiveBackwardData::make(VarNode* mat, VarNode* mat_idx, VarNode* diff,
                                           VarNode* src, const Param& param,
                                           const OprPlacementConfig& config) {
    return make_unbuilt("warp_perspective_bwd_data", "WarpPerspectiveBackwardData",
                        {mat, mat_idx, diff, src}, param, config);
}

VarNode* WarpPerspectiveBackwardMat::make(VarNode* src, VarNode* mat, VarNode* mat_idx,
                                          VarNode* diff, const Param& param,
                                          const OprPlacementConfig& config) {
    // The list is built step by step because this file's make_unbuilt() passes it on unchanged; a
    // null mat_idx has to be left out here. diff stays last in both cases.
    VarNodeArray inputs{src, mat};
    if (mat_idx)
        inputs.push_back(mat_idx);
    inputs.push_back(diff);
    return make_unbuilt("warp_perspective_bwd_mat", "WarpPerspectiveBackwardMat", inputs, param,
                        config);
}

VarNode* ResizeBackward::make(VarNode* diff, VarNode* src, const Param& param,
                              const OprPlacementConfig& config) {
    return make_unbuilt("resize_bwd", "ResizeBackward", {diff, src}, param, config);
}

VarNode* GaussianBlur::make(VarNode* src, const Param& param, const OprPlacementConfig& config) {
    return make_unbuilt("gaussion_blur", "GaussianBlur", {src}, param, config);
}

VarNode* Remap::make(VarNode* src, VarNode* map, const Param& param,
                     const OprPlacementConfig& config) {
    return make_unbuilt("remap", "Remap", {src, map}, param, config);
}

VarNode* RemapBackwardData::make(VarNode* map, VarNode* diff, VarNode* src, const Param& param,
                                 const OprPlacementConfig& config) {
    return make_unbuilt("remap_bwd_data", "RemapBackwardData", {map, diff, src}, param, config);
}

VarNode* RemapBackwardMat::make(VarNode* src, VarNode* map, VarNode* diff, const Param& param,
                                const OprPlacementConfig& config) {
    return make_unbuilt("remap_bwd_mat", "RemapBackwardMat", {src, map, diff}, param, config);
}

// With no mask inputs there is nothing to check at this point, and the node gets src and the
// parameter alone.
VarNode* DctChannelSelect::make(VarNode* src, const Param& param,
                                const OprPlacementConfig& config) {
    return make_unbuilt("dct_channel_select", "DctChannelSelect", {src}, param, config);
}

VarNode* DctChannelSelect::make(VarNode* src, VarNode* mask_offset, VarNode* mask_val,
                                const Param& param, const OprPlacementConfig& config) {
    // the masks are checked once they would be accepted as inputs; a
    // missing mask or one of another graph is refused where the inputs are
    // added
    ComputingGraph* g = src->owner_graph();
    // The null tests come first so that owner_graph() is not called through a null pointer.
    if (mask_offset && mask_val && mask_offset->owner_graph() == g &&
        mask_val->owner_graph() == g)
        check_dct_masks(param, mask_offset, mask_val);
    return make_unbuilt("dct_channel_select", "DctChannelSelect", {src, mask_offset, mask_val},
                        param, config);
}

}  // namespace opr
}  // namespace engine
