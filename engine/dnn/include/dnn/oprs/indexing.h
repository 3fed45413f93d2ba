#pragma once
// Indexing and selection operators: arg-index reduction, sorting, top-k,
// sliding-window patches, one-hot picking and vector indexing. Each rule is a
// static function of the parameter record, so graph operators can infer
// shapes without a library operator; the members apply it to param().
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dnn/basic_types.h"
#include "dnn/operator.h"
#include "dnn/oprs/param_operator.h"
#include "dnn/param/indexing.h"
#include "dnn/tensor.h"

namespace dnn {

// Checks of Argmax and Argmin.
class AxisArgReduce : public OperatorWithParam<param::AxisIndex> {
public:
    static constexpr OprKind kKind = OprKind::Argmax;

    // "src=<layout>, dst=<layout>"
    static std::string errmsg(const TensorLayout& src, const TensorLayout& dst);
    // Also refuses a negative axis (after the other checks), which the
    // kernels cannot index with.
    static void check_exec(const Param& param, const TensorLayout& src, const TensorLayout& dst);
    void check_exec(const TensorLayout& src, const TensorLayout& dst) const {
        check_exec(param(), src, dst);
    }

    virtual void exec(const TensorRef& src, const TensorRef& dst, const Workspace& workspace) = 0;
    virtual size_t get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& dst) = 0;

protected:
    explicit AxisArgReduce(Handle* handle) : OperatorWithParam(handle) {}
};

class Argmax : public AxisArgReduce {
public:
    static constexpr OprKind kKind = OprKind::Argmax;

protected:
    explicit Argmax(Handle* handle) : AxisArgReduce(handle) {}
};

class Argmin : public AxisArgReduce {
public:
    static constexpr OprKind kKind = OprKind::Argmin;

protected:
    explicit Argmin(Handle* handle) : AxisArgReduce(handle) {}
};

class Argsort : public OperatorBase {
public:
    static constexpr OprKind kKind = OprKind::Argsort;

    // dst takes src's layout, indices the same with dtype Int32.
    static void deduce_layout(const TensorLayout& src, TensorLayout& dst, TensorLayout& indices);

protected:
    explicit Argsort(Handle* handle) : OperatorBase(handle) {}
};

class TopK : public OperatorWithParam<param::TopK> {
public:
    static constexpr OprKind kKind = OprKind::TopK;

    static void deduce_layout(const Param& param, int k, const TensorLayout& data,
                              TensorLayout& values, TensorLayout& indices);
    void deduce_layout(int k, const TensorLayout& data, TensorLayout& values,
                       TensorLayout& indices) const {
        deduce_layout(param(), k, data, values, indices);
    }

    // Checks the tensors, then runs do_exec with k clamped to the row length
    // (keeping k's sign).
    void exec(int k, const TensorRef& data, const TensorRef& values, const TensorRef& indices,
              const Workspace& workspace);

    virtual size_t get_workspace_in_bytes(int k, const TensorLayout& data,
                                          const TensorLayout& values,
                                          const TensorLayout& indices) = 0;

    // |k| clamped to the row length, k's sign kept (non-positive k gives the
    // negated row length when clamped).
    static int clamp_k(int k, size_t row_length);

protected:
    explicit TopK(Handle* handle) : OperatorWithParam(handle) {}

    virtual void do_exec(int k, const TensorRef& data, const TensorRef& values,
                         const TensorRef& indices, const Workspace& workspace) = 0;

};

class Images2Neibs : public OperatorWithParam<param::Images2Neibs> {
public:
    static constexpr OprKind kKind = OprKind::Images2Neibs;

    // "src=<layout>, pad_h=.., ..., window_w=.."
    static std::string param_text(const Param& param, const TensorLayout& src);
    // dst = {N, C, OH, OW, window_h, window_w}; a zero stride is refused.
    static void deduce_layout(const Param& param, const TensorLayout& src, TensorLayout& dst);
    void deduce_layout(const TensorLayout& src, TensorLayout& dst) const {
        deduce_layout(param(), src, dst);
    }

protected:
    explicit Images2Neibs(Handle* handle) : OperatorWithParam(handle) {}
};

class IndexingOneHot : public OperatorWithParam<param::AxisIndex> {
public:
    static constexpr OprKind kKind = OprKind::IndexingOneHot;

    // "bad layout for IndexingOneHot: src=%s index=%s dst=%s axis=%d"
    static std::string errmsg(const Param& param, const TensorLayout& src,
                              const TensorLayout& index, const TensorLayout& dst);
    // dst is src with extent 1 on axis; a negative axis is refused.
    static void deduce_layout(const Param& param, const TensorLayout& src,
                              const TensorLayout& index, TensorLayout& dst);
    static void check_exec(const Param& param, const TensorLayout& src,
                           const TensorLayout& index, const TensorLayout& dst);

    void deduce_layout(const TensorLayout& src, const TensorLayout& index,
                       TensorLayout& dst) const {
        deduce_layout(param(), src, index, dst);
    }
    void check_exec(const TensorLayout& src, const TensorLayout& index,
                    const TensorLayout& dst) const {
        check_exec(param(), src, index, dst);
    }

    virtual void exec(const TensorRef& src, const TensorRef& index, const TensorRef& dst,
                      const Workspace& workspace) = 0;
    virtual size_t get_workspace_in_bytes(const TensorLayout& src, const TensorLayout& index,
                                          const TensorLayout& dst) = 0;

protected:
    explicit IndexingOneHot(Handle* handle) : OperatorWithParam(handle) {}
};

// One index input of the vector-indexing operators: the data axis it indexes
// and the layout of the index tensor.
struct AxisIndexLayout {
    size_t axis = 0;
    TensorLayout layout;
};
using IndexDescLayout = std::vector<AxisIndexLayout>;

class IndexingMultiAxis : public OperatorBase {
public:
    static constexpr OprKind kKind = OprKind::IndexingMultiAxis;

    // Returns the position of the index axis in dst: the first indexed axis
    // when the indexed axes are consecutive, else 0 (index axis in front).
    static size_t deduce_layout(const TensorLayout& data, const IndexDescLayout& index,
                                TensorLayout& dst);
    // The extent of the index axis in shape.
    static size_t check_axes(const TensorShape& shape, const size_t* axes, size_t count);

protected:
    explicit IndexingMultiAxis(Handle* handle) : OperatorBase(handle) {}
};

class MeshIndexing : public OperatorBase {
public:
    static constexpr OprKind kKind = OprKind::MeshIndexing;

    // dst is inp with each indexed extent replaced by its 1-D index length.
    static void deduce_layout(const TensorLayout& inp, const IndexDescLayout& index,
                              TensorLayout& dst);

protected:
    explicit MeshIndexing(Handle* handle) : OperatorBase(handle) {}
};

class BatchedMeshIndexing : public OperatorBase {
public:
    static constexpr OprKind kKind = OprKind::BatchedMeshIndexing;

    // dst is inp with each indexed extent replaced by index[1] of its 2-D
    // index.
    static void deduce_layout(const TensorLayout& inp, const IndexDescLayout& index,
                              TensorLayout& dst);

protected:
    explicit BatchedMeshIndexing(Handle* handle) : OperatorBase(handle) {}
};

}  // namespace dnn
