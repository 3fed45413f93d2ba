// Tensor storage and tensors: lazy allocation, views, slices and copies.
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "compnode/tensor_tables.h"
#include "support/engine_checks.h"
#include "engine/comp_node.h"
#include "engine/comp_node_env.h"
#include "engine/tensor.h"

namespace engine {
namespace {

namespace dt = dnn::dtype;
using dnn::TensorLayout;
using dnn::TensorShape;

// init_runtime runs ahead of each test body, because gtest builds a new fixture for every test. It
// must therefore accept repeated calls in one process.
class Tensor : public ::testing::Test {
protected:
    void SetUp() override { init_runtime(); }
};

// Sets ndim first and then one extent per entry, so an empty vector gives a shape of zero
// dimensions. The vector must not have more entries than s.shape has room for.
TensorShape shape_of(const std::vector<size_t>& v) {
    TensorShape s;
    s.ndim = v.size();
    for (size_t i = 0; i < v.size(); ++i)
        s.shape[i] = v[i];
    return s;
}

// Builds a dense Int32 tensor whose element at row-major position i holds the value i, so a value
// read back later tells which position it came from. In shape {4,5}, element (1,2) holds 7. The
// numbers are written on the host first, since the target may belong to a node with its own
// worker.
DeviceTensor arange(CompNode cn, const std::vector<size_t>& shape) {
    DeviceTensor t(cn, shape_of(shape), dt::Int32());
    HostTensor h(CompNode::default_cpu(), shape_of(shape), dt::Int32());
    int32_t* p = h.ptr<int32_t>();
    for (size_t i = 0; i < h.layout().total_nr_elems(); ++i)
        p[i] = static_cast<int32_t>(i);
    t.copy_from_fixlayout(h);
    cn.sync();  // the copy reads h, which dies here
    return t;
}

// Reads total_nr_elems() consecutive values from the first element and ignores strides, so the
// tensor must be dense. A copy still queued for h has to be synced before the call. With zero
// elements the range is empty and so is the result.
std::vector<int32_t> values_of(const HostTensor& h) {
    const int32_t* p = h.ptr<int32_t>();
    return std::vector<int32_t>(p, p + h.layout().total_nr_elems());
}

// Each stage slices the result of the one before, so offsets and strides build up from stage to
// stage. The tensor comes in by value and only that local handle is reassigned, while the bytes
// stay shared with the caller's tensor. With no stages the result covers the whole tensor.
DeviceTensor apply_stages(DeviceTensor t, const std::vector<std::vector<Slice>>& stages) {
    for (const auto& stage : stages)
        t = t[stage];
    return t;
}

// Checks every table case twice: first that the view has the expected layout and bytes, then that
// writing through an identical view of another tensor touches the same positions and no others.
TEST_F(Tensor, SlicesAgreeWithNumpy) {
    for (CompNode cn : {CompNode::default_cpu(), CompNode::load("cpu0")}) {
        auto cases = test::slice_cases();
        for (size_t ci = 0; ci < cases.size(); ++ci) {
            const auto& c = cases[ci];
            SCOPED_TRACE(cn.to_string() + " case " + std::to_string(ci));
            DeviceTensor base = arange(cn, c.shape);
            DeviceTensor view = apply_stages(base, c.stages);
            const TensorLayout& l = view.layout();
            // This has to stop the test, because the loop below indexes out_shape up to l.ndim and
            // would run past the vector if the ranks differed.
            ASSERT_EQ(c.out_shape.size(), l.ndim);
            for (size_t ax = 0; ax < l.ndim; ++ax) {
                EXPECT_EQ(c.out_shape[ax], l.shape[ax]) << ax;
                // size-1 axes carry the engine's own strides
                if (c.out_shape[ax] > 1) {
                    EXPECT_EQ(c.out_stride[ax], l.stride[ax]) << ax;
                }
            }
            // The table counts offsets in elements while raw_ptr() differences are bytes, and an
            // Int32 takes 4: an offset of 3 must show up as 12.
            EXPECT_EQ(c.offset * 4, view.raw_ptr() - base.raw_ptr());

            // dense copies to host and device read the view's elements
            HostTensor h;
            // h has no node, dtype or shape yet, so the copy supplies them from the view. On cpu0
            // the copy may still be queued when the call returns, hence the sync before values are
            // read.
            h.copy_from(view);
            cn.sync();
            EXPECT_TRUE(c.values.empty() || h.layout().is_contiguous());
            EXPECT_EQ(c.values, values_of(h));
            DeviceTensor d;
            d.copy_from(view);
            HostTensor h2;
            // One sync covers both copies: they go to the same node, and the copy into d is issued
            // before the one that reads it.
            h2.copy_from(d);
            cn.sync();
            EXPECT_EQ(c.values, values_of(h2));

            // a strided destination receives exactly the view's elements
            DeviceTensor target(cn, shape_of(c.shape), dt::Int32());
            // Four 0xff bytes form the Int32 value -1, which cannot be mistaken for a copied
            // element because arange produces no negative values.
            dev_tensor_memset(target, 0xff);  // -1 marks elements left alone
            // target has the same shape as base, so the same stages select the same positions in
            // it.
            DeviceTensor target_view = apply_stages(target, c.stages);
            // h is dense and has the view's shape. The fixed-layout copy keeps target_view's
            // strides and spreads the values over them, where copy_from would give the destination
            // a layout taken from the source.
            target_view.copy_from_fixlayout(h);
            HostTensor back;
            back.copy_from(target);
            cn.sync();
            // Starts with every position marked as untouched. If a view of four elements picked
            // the values 1 and 3, the whole target would have to read {-1,1,-1,3}.
            std::vector<int32_t> want(back.layout().total_nr_elems(), -1);
            // the base is an arange: value v lies at position v
            for (int32_t v : c.values)
                want[v] = v;
            EXPECT_EQ(want, values_of(back));
        }
    }
}

// A size-1 axis left by a slice (or next to the sliced one) takes the extent
// of its inner neighbour as stride, so contiguity checks still hold.
TEST_F(Tensor, SliceGivesSizeOneAxesTheirInnerExtent) {
    // In the expected strings each axis is written as extent(stride), outermost first, with
    // strides in elements. For the first case {4,3,5} starts with strides 15, 5 and 1. Step 2
    // would turn the middle stride into 10, but one element remains on that axis, so it gets the
    // inner extent 5*1 = 5.
    struct Case {
        TensorShape shape;
        Slice slice;
        int axis;
        const char* expected;
    } cases[] = {
            // the sliced axis itself becomes size 1: its stepped stride is replaced
            {{4, 3, 5}, Slice(0, 1, 2), 1, "{4(15),1(5),5(1) Float32}"},
            {{4, 3, 5}, Slice(1, 2, 3), 2, "{4(15),3(5),1(1) Float32}"},
            {{4, 3}, Slice(1, 2, 3), 0, "{1(3),3(1) Float32}"},
            // the axis before the sliced one, and every size-1 axis before it
            {{1, 6, 5}, Slice(0, 4, 2), 1, "{1(20),2(10),5(1) Float32}"},
            {{1, 1, 6, 5}, Slice(0, 4, 2), 2, "{1(20),1(20),2(10),5(1) Float32}"},
            // a size-1 axis further out is left alone
            {{1, 2, 6}, Slice(0, 4, 2), 2, "{1(12),2(6),2(2) Float32}"},
    };
    for (const Case& c : cases) {
        // A layout made from a shape alone is contiguous, and Slice::apply works on layouts, so no
        // tensor memory is involved. In the fourth case the sliced axis becomes 2(10), and the
        // size-1 axis before it then gets 2*10 = 20 instead of its original 30.
        TensorLayout layout(c.shape, dnn::dtype::Float32());
        SCOPED_TRACE(layout.to_string() + " axis " + std::to_string(c.axis));
        EXPECT_EQ(c.expected, c.slice.apply(layout, c.axis).layout().to_string());
    }
}

// A shape whose byte size wraps must be refused, never get a small block
// under a layout that claims the whole shape.
TEST_F(Tensor, ShapeWhoseByteSizeWrapsIsRefused) {
    CompNode cn = CompNode::default_cpu();
    // With a 64-bit size_t, (2^62 + 2) * 4 bytes is 2^64 + 8, which wraps to 8. An unchecked
    // product would therefore look like a perfectly ordinary small request.
    const size_t huge = (size_t(1) << 62) + 2;
    const char* msg = "byte size of 4611686018427387906 elements of Float32 overflows";
    EXPECT_ENGINE_ERROR(HostTensor(cn, TensorShape{huge}, dnn::dtype::Float32()), msg);
    EXPECT_ENGINE_ERROR(DeviceTensor(cn, TensorShape{huge}, dnn::dtype::Float32()), msg);
    HostTensor t(cn, TensorShape{4}, dnn::dtype::Float32());
    // A refused resize must leave the tensor as it was, so the old layout {4} is checked after
    // each failed call.
    EXPECT_ENGINE_ERROR(t.resize(TensorShape{huge}), msg);
    EXPECT_EQ("{4(1) Float32}", t.layout().to_string());
    // The outer axis would need a stride of 2^63. Strides are signed, as reversed axes show, and
    // the largest signed 64-bit value is 2^63 - 1, so the stride is refused before any byte size
    // is reported.
    EXPECT_ENGINE_ERROR(t.resize(TensorShape{1, size_t(1) << 63}),
                        "stride overflows for shape {1,9223372036854775808}");
    EXPECT_EQ("{4(1) Float32}", t.layout().to_string());
}

// Goes through the bounds, defaults and error texts of Slice, mostly on a {4,5} tensor with
// strides 5 and 1.
TEST_F(Tensor, SliceRules) {
    CompNode cn = CompNode::default_cpu();
    DeviceTensor t = arange(cn, {4, 5});
    // step -1 without bounds reverses the axis
    auto rev = t[{Slice(), Slice({}, {}, -1)}];
    EXPECT_EQ(5u, rev.layout().shape[1]);
    EXPECT_EQ(-1, rev.layout().stride[1]);
    // A reversed axis starts at its last element: index 4 of 5, at 4 bytes each, puts the view 16
    // bytes into the buffer.
    EXPECT_EQ(4 * 4, rev.raw_ptr() - t.raw_ptr());
    // an empty range has size 0 and offset 0
    auto empty = t[{Slice(2, 2)}];
    EXPECT_EQ(0u, empty.layout().shape[0]);
    // The begin of 2 would otherwise move the pointer by 2*5*4 = 40 bytes. An empty view stays at
    // the start of its parent.
    EXPECT_EQ(t.raw_ptr(), empty.raw_ptr());

    TensorLayout layout = t.layout();
    // INVALID_AXIS treats a contiguous layout as one flat axis, here of 20 elements, so 3 to 7
    // selects 4 elements at offset 3 across row borders.
    auto flat = Slice(3, 7).apply(layout, INVALID_AXIS);
    EXPECT_EQ(1u, flat.layout().ndim);
    EXPECT_EQ(4u, flat.layout().shape[0]);
    EXPECT_EQ(3, flat.offset_elem());
    // A negative axis counts from the end, so -1 is the axis of extent 5 with stride 1. The offset
    // is thus 1 element; on axis 0 the same begin would give 5.
    auto last = Slice(1, 3).apply(layout, -1);
    EXPECT_EQ(2u, last.layout().shape[1]);
    EXPECT_EQ(1, last.offset_elem());

    TensorLayout strided = rev.layout();
    // The reversed layout still has two axes and cannot be flattened, since its elements do not
    // follow each other in memory. That is why the failing condition is the one on ndim.
    EXPECT_ASSERTION(Slice().apply(strided, INVALID_AXIS), "layout.ndim == 1",
                     "apply Slice with axis==INVALID_AXIS on non-contig layout");
    EXPECT_ASSERTION(Slice().apply(layout, 2), "axis >= 0 && static_cast<size_t>(axis) < layout.ndim",
                     "invalid axis: 2; ndim=2");
    EXPECT_ASSERTION(Slice({}, {}, 0).apply(layout, 0), "step", "Slice step can not be zero");
    std::string ltext = layout.to_string();
    // Axis 0 has 4 elements, so begin 5 lies outside it. The message prints bounds that were left
    // out as None instead of the values they resolve to.
    EXPECT_ASSERTION(Slice(5).apply(layout, 0), "begin >= 0 && end >= begin && end <= size_ax",
                     "index out of bound: layout=" + ltext +
                             "; request begin=5 end=None step=None axis=0");
    // With a negative step begin must name an existing element, so the largest allowed value here
    // is 3. The end may go down to -1, one before the first element, or index 0 could not be
    // included.
    EXPECT_ASSERTION(Slice(4, {}, -1).apply(layout, 0),
                     "step < 0 && begin >= 0 && end <= begin && begin < size_ax && end >= -1",
                     "index out of bound: layout=" + ltext +
                             "; request begin=4 end=None step=-1 axis=0");
    EXPECT_ASSERTION(Slice().apply(TensorLayout(), 0), "layout.ndim > 0 && layout.dtype.valid()");
    EXPECT_ASSERTION(SubTensorView::from_element_offset(TensorLayout(), 0),
                     "layout.ndim && layout.dtype.valid()");
    SubTensorView a = SubTensorView::from_element_offset(layout, 1);
    TensorLayout f32(TensorShape{4}, dt::Float32());
    // Both views are valid on their own; the Int32 and Float32 dtypes make the condition fail.
    // Element offsets can be combined only when both sides measure in the same element.
    EXPECT_ASSERTION(a.merge_with(SubTensorView::from_element_offset(f32, 0)),
                     "m_layout.dtype.valid() && m_layout.dtype == rhs.m_layout.dtype && "
                     "rhs.m_layout.ndim");
    EXPECT_ASSERTION(t.sub(SubTensorView::from_element_offset(f32, 0)),
                     "spec.layout().dtype == dtype() && spec.layout().format == format()",
                     "invalid subtensor spec: sub_layout=" + f32.to_string() +
                             " self=" + layout.to_string());
}

// Follows size() and capacity() apart from each other: size changes at once when the tensor is
// resized, capacity changes when memory is really taken.
TEST_F(Tensor, LazyAllocation) {
    CompNode cn = CompNode::load("cpu0");
    HostTensor t(cn, TensorShape{100}, dt::Float32());
    EXPECT_EQ(400u, t.storage().size());
    EXPECT_EQ(0u, t.storage().capacity());
    EXPECT_FALSE(t.storage().raw_storage());
    // This first access performs the allocation, and the second call must return the same address.
    uint8_t* p = t.raw_ptr();
    EXPECT_EQ(p, t.raw_ptr());
    EXPECT_EQ(400u, t.storage().capacity());
    t.ptr<float>()[7] = 3.5f;

    t.resize({50});  // shrinking keeps buffer and contents
    EXPECT_EQ(200u, t.storage().size());
    EXPECT_EQ(400u, t.storage().capacity());
    EXPECT_EQ(p, t.raw_ptr());
    EXPECT_EQ(3.5f, t.ptr<float>()[7]);
    t.resize({100});  // back up to the capacity: nothing allocated
    EXPECT_EQ(p, t.raw_ptr());

    // While this handle holds the old block, the allocator cannot give out the same address again.
    // Without it the check that p and q differ could fail by chance.
    HostTensorStorage old = t.storage();  // keeps the old buffer alive
    t.resize({200});
    // The resize has raised the size to 800 bytes, but the old capacity stands until raw_ptr()
    // asks for the bytes.
    EXPECT_EQ(400u, t.storage().capacity());
    uint8_t* q = t.raw_ptr();
    EXPECT_NE(p, q);
    EXPECT_EQ(800u, t.storage().capacity());
}

// A model input loaded without a stored value has a layout over an empty
// storage; every way of reaching its bytes gets a buffer of the layout's span.
TEST_F(Tensor, LayoutOverAnEmptyStorageGetsItsBytesOnFirstAccess) {
    const TensorLayout layout(TensorShape{1, 2048}, dt::Float32());  // 8192 bytes
    HostTensor filled(CompNode::default_cpu(), layout);
    for (size_t i = 0; i < 2048; ++i)
        filled.ptr<float>()[i] = static_cast<float>(i);
    // fn makes the first access to the tensor in one particular way and returns the address of its
    // first element, so that all ways share the checks below.
    struct Access {
        const char* name;
        std::function<float*(HostTensor&)> fn;
    };
    const Access accesses[] = {
            {"ptr", [](HostTensor& t) { return t.ptr<float>(); }},
            {"raw_ptr", [](HostTensor& t) { return reinterpret_cast<float*>(t.raw_ptr()); }},
            {"ptr(indices)", [](HostTensor& t) { return t.ptr<float>({0, 0}); }},
            {"copy_from_fixlayout",
             [&](HostTensor& t) {
                 // The copy itself has to create the destination buffer; the ptr() call after it
                 // just fetches the address.
                 t.copy_from_fixlayout(filled);
                 return t.ptr<float>();
             }},
    };
    for (const Access& a : accesses) {
        SCOPED_TRACE(a.name);
        for (CompNode cn : {CompNode::default_cpu(), CompNode::load("cpu0")}) {
            // A new tensor is needed for each way and node, because the first access leaves the
            // storage allocated.
            HostTensor t;
            t.reset(HostTensorStorage(cn), layout);
            ASSERT_TRUE(t.storage().empty());
            float* p = a.fn(t);
            ASSERT_NE(nullptr, p);
            EXPECT_EQ(8192u, t.storage().size());
            EXPECT_EQ(8192u, t.storage().capacity());
            EXPECT_EQ(p, t.ptr<float>());  // allocated once
            // Writes the full span, so a buffer shorter than the layout claims would be overrun
            // here. Whole numbers up to 2047 are exact in a float, which lets the bytes be
            // compared directly.
            for (size_t i = 0; i < 2048; ++i)
                p[i] = static_cast<float>(i);
            EXPECT_EQ(0, std::memcmp(p, filled.raw_ptr(), 8192));
        }
    }
    // a view can not grow; without a node the storage's own error stands
    HostTensor base(CompNode::default_cpu(), TensorShape{4}, dt::Float32());
    HostTensor view;
    // The base has 4 floats, or 16 bytes, so sub(16) is the empty view at its end. Being a view it
    // may not reallocate, and the 8192 bytes of the layout cannot be provided.
    view.reset(base.storage().sub(16), layout);
    EXPECT_ENGINE_ERROR(view.raw_ptr(), "tensor of layout " + layout.to_string() +
                                                " has no storage, and its storage can not grow");
    EXPECT_ENGINE_ERROR(view.ptr<float>(), "tensor of layout " + layout.to_string() +
                                                   " has no storage, and its storage can not grow");
    HostTensor no_node;
    no_node.reset(HostTensorStorage(), layout);
    EXPECT_ENGINE_ERROR(no_node.ptr<float>(),
                        "trying to acccess TensorStorage with invalid comp node");
    // a layout without elements needs no bytes
    HostTensor none;
    none.reset(HostTensorStorage(CompNode::default_cpu()),
               TensorLayout(TensorShape{0, 4}, dt::Float32()));
    // The shape {0,4} has no elements, so the access must neither throw nor allocate. The returned
    // pointer is deliberately not looked at.
    none.raw_ptr();
    EXPECT_TRUE(none.storage().empty());
}

// Storage views are cut by byte offsets relative to the view they are taken from, and a view may
// shrink but not grow.
TEST_F(Tensor, StorageViews) {
    CompNode cn = CompNode::default_cpu();
    DeviceTensorStorage s(cn);
    s.ensure_size(400);
    // An offset equal to the size gives an empty view that still knows its node. The condition
    // quoted further down asks for offset < m_size, so this end position is accepted apart from
    // it.
    auto end = s.sub(400);
    EXPECT_TRUE(end.empty());
    EXPECT_FALSE(end.allow_realloc());
    EXPECT_EQ(cn, end.comp_node());
    auto mid = s.sub(100);
    EXPECT_EQ(300u, mid.size());
    EXPECT_EQ(s.ptr() + 100, mid.ptr());
    // A negative offset moves back towards the start of the buffer: 100 - 50 gives position 50,
    // and the size grows by the same amount from 300 to 350.
    auto back = mid.sub(-50);
    EXPECT_EQ(s.ptr() + 50, back.ptr());
    EXPECT_EQ(350u, back.size());
    EXPECT_ASSERTION(s.sub(401), "toff >= 0 && offset < static_cast<ptrdiff_t>(m_size)",
                     "bad subtensor: offset=401 m_offset=0 m_size=400");
    // The view starts at byte 100, so -101 would land one byte before the buffer. Any offset down
    // to -100 keeps toff at zero or more.
    EXPECT_ASSERTION(mid.sub(-101), "toff >= 0 && offset < static_cast<ptrdiff_t>(m_size)",
                     "bad subtensor: offset=-101 m_offset=100 m_size=300");
    EXPECT_ENGINE_ERROR(mid.ensure_size(301), "can not grow a tensor that does not allow realloc");
    // Reducing the size needs no new memory, so it is allowed on a view that may not reallocate.
    mid.ensure_size(10);
    EXPECT_EQ(10u, mid.size());

    DeviceTensorStorage none;
    EXPECT_ENGINE_ERROR(none.ptr(), "trying to acccess TensorStorage with invalid comp node");
    EXPECT_ENGINE_ERROR(none.ensure_size(1), "trying to acccess TensorStorage with invalid comp node");
    DeviceTensorStorage copy = none;  // nothing pending: copying is fine
    EXPECT_TRUE(copy.empty());

    // copying a storage performs its pending allocation
    DeviceTensorStorage pending(cn);
    // ensure_size only notes the 64 bytes. The copy below has to allocate them, otherwise the two
    // storages would each allocate later and end up with different buffers.
    pending.ensure_size(64);
    DeviceTensorStorage shared = pending;
    EXPECT_EQ(64u, pending.capacity());
    EXPECT_EQ(pending.ptr(), shared.ptr());
    // copies of no bytes between empty storages touch nothing
    DeviceTensorStorage empty_a(cn), empty_b(cn);
    HostTensorStorage empty_h(cn);
    empty_a.copy_from(empty_b, 0);
    empty_h.copy_from(empty_a, 0);
    empty_a.copy_from(empty_h, 0);
    empty_h.copy_from(HostTensorStorage(cn), 0);
    // The move hands over the reference and leaves shared without a buffer. The bytes live on in
    // pending, so its address still matches.
    DeviceTensorStorage moved = std::move(shared);
    EXPECT_FALSE(shared.raw_storage());
    EXPECT_EQ(pending.ptr(), moved.ptr());
}

// Covers the ways a storage changes owner or node, and when a tensor's layout survives such a
// change.
TEST_F(Tensor, AdoptProxyAndNodeMoves) {
    CompNode cpu0 = CompNode::load("cpu0"), cpu1 = CompNode::load("cpu1");
    HostTensor h(cpu0, TensorShape{4}, dt::Int32());
    uint8_t* p = h.raw_ptr();
    h.comp_node(cpu1);  // same memory node: the buffer stays
    EXPECT_EQ(p, h.raw_ptr());
    EXPECT_EQ(1u, h.layout().ndim);
    // hexagon0 has a different memory node, so the buffer cannot be kept. The caller must agree to
    // that with the second argument, after which both the layout and the bytes are gone.
    CompNode hexagon = CompNode::load("hexagon0");
    EXPECT_ASSERTION(h.comp_node(hexagon), "allow_mem_node_change");
    h.comp_node(hexagon, true);
    EXPECT_EQ(0u, h.layout().ndim);
    EXPECT_TRUE(h.storage().empty());
    EXPECT_ASSERTION(h.comp_node(CompNode()), "node.valid()");

    HostTensor src(CompNode::default_cpu(), TensorShape{4}, dt::Int32());
    // The proxy is a device storage over the very bytes of the host storage, with nothing copied.
    // This works only where device and host share memory, so a source on hexagon0 is refused
    // below.
    auto proxy = DeviceTensorStorage::make_proxy(src.storage());
    EXPECT_EQ(src.raw_ptr(), proxy.ptr());
    EXPECT_TRUE(proxy.allow_realloc());
    DeviceTensor proxy_tensor = DeviceTensor::make_proxy(src);
    EXPECT_EQ(src.raw_ptr(), proxy_tensor.raw_ptr());
    EXPECT_TRUE(proxy_tensor.layout().eq_layout(src.layout()));
    HostTensor on_hexagon(hexagon, TensorShape{4}, dt::Int32());
    EXPECT_ASSERTION(DeviceTensorStorage::make_proxy(on_hexagon.storage()),
                     "src.comp_node().mem_node() == CompNode::default_cpu().mem_node()",
                     "proxy source should be on CPU; got hexagon0:0");
    EXPECT_ENGINE_ERROR(DeviceTensorStorage::make_proxy(HostTensorStorage()),
                        "trying to acccess TensorStorage with invalid comp node");

    // The deleter is required: a shared_ptr<uint8_t> would by default release the array with plain
    // delete instead of delete[].
    std::shared_ptr<uint8_t> outside(new uint8_t[16](), [](uint8_t* b) { delete[] b; });
    DeviceTensorStorage adopted;
    adopted.reset(cpu0, 16, outside);
    EXPECT_EQ(outside.get(), adopted.ptr());
    // A view made by sub() may not be given another buffer, even one of a fitting size.
    EXPECT_ASSERTION(adopted.sub(4).reset(cpu0, 4, outside), "m_allow_realloc");

    DeviceTensor t(cpu0, TensorShape{2, 2}, dt::Int32());
    t.storage(t.storage());  // same bytes: the layout stays
    EXPECT_EQ(2u, t.layout().ndim);
    // The adopted storage holds different bytes, so the old layout no longer describes them and is
    // dropped. The caller must set a new one.
    t.storage(adopted);
    EXPECT_EQ(0u, t.layout().ndim);
    // Five Int32 elements span 20 bytes and the adopted buffer has 16, so the pair is refused.
    TensorLayout big(TensorShape{5}, dt::Int32());
    EXPECT_ASSERTION(t.reset(adopted, big),
                     "!layout.ndim || storage.valid_span(layout.span()) || storage.empty()");
}

TEST_F(Tensor, TypedAccessAndChecks) {
    CompNode cn = CompNode::default_cpu();
    HostTensor h(cn, TensorShape{2, 3}, dt::Float32());
    // Both types are 4 bytes wide, so it is the type itself that is checked and not the element
    // size. The quantized case below is similar: QuantizedS8 is not readable as uint8_t.
    EXPECT_ENGINE_ERROR(h.ptr<int32_t>(), "attempt to access dtype Float32 as Int32");
    HostTensor q(cn, TensorShape{2}, dt::QuantizedS8(0.5f));
    EXPECT_ENGINE_ERROR(q.ptr<uint8_t>(), "attempt to access dtype QuantizedS8 as Uint8");
    float* base = h.ptr<float>();
    // Row-major strides are 3 and 1, so {1,2} is element 1*3 + 2 = 5. Indices left out at the end
    // count as 0, which makes {1} element 3.
    EXPECT_EQ(base + 5, h.ptr<float>({1, 2}));
    EXPECT_EQ(base + 3, h.ptr<float>({1}));
    EXPECT_ASSERTION(h.ptr<float>({2}), "idx < m_layout.shape[nidx]");
    EXPECT_ASSERTION(h.ptr<float>({0, 0, 0}), "nidx < m_layout.ndim");
    EXPECT_EQ(3u, h.shape(1));
    EXPECT_ASSERTION(h.shape(2), "dim < m_layout.ndim");

    // batch_view(1) drops the leading axis and starts at row 1, so a {2,3} tensor yields a single
    // axis beginning 3 elements in.
    auto row = h.batch_view(1);
    EXPECT_EQ(1u, row.layout().ndim);
    EXPECT_EQ(base + 3, row.ptr<float>());
    // Sixteen elements of 4 bits fill 8 bytes. A batch view needs the byte size of a single
    // element, which does not exist for half-byte types.
    HostTensor low(cn, TensorShape{2, 8}, dt::IntB4());
    EXPECT_EQ(8u, low.storage().size());
    EXPECT_ENGINE_ERROR(low.batch_view(1), "attempt to get size of lowbit dtype IntB4");

    // Rows of two elements that start 4 apart leave a gap of two. A new tensor takes only dense
    // layouts; strided ones are set over existing storage through reset.
    TensorLayout strided(TensorShape{2, 2}, {4, 1}, dt::Float32());
    EXPECT_ASSERTION(HostTensor(cn, strided), "layout.is_contiguous()",
                     "non-contiguous layout used for initializing a tensor: " +
                             strided.to_string());
    HostTensor nodtype;
    EXPECT_ASSERTION(nodtype.resize({2}), "m_layout.dtype.valid()");
}

TEST_F(Tensor, DenseCopies) {
    CompNode cpu0 = CompNode::load("cpu0");
    // an empty source gives the shape and copies nothing
    DeviceTensor empty_src(cpu0, TensorShape{0, 3}, dt::Int32());
    HostTensor h;
    h.copy_from(empty_src);
    EXPECT_EQ(2u, h.layout().ndim);
    EXPECT_EQ(3u, h.layout().shape[1]);
    EXPECT_EQ(cpu0, h.comp_node());

    // The shape fits, so the refusal comes from the dtype alone. A destination with a dtype
    // already set is not converted to that of the source.
    HostTensor wrong(CompNode::default_cpu(), TensorShape{3}, dt::Float32());
    DeviceTensor ints = arange(cpu0, {3});
    EXPECT_ENGINE_ERROR(wrong.copy_from(ints), "attempt to access dtype Float32 as Int32");
    EXPECT_ENGINE_ERROR(HostTensor().copy_from(DeviceTensor()),
                        "trying to acccess TensorStorage with invalid comp node");

    // overlapping device views are refused
    DeviceTensor buf = arange(CompNode::default_cpu(), {10});
    // a covers elements 0 to 5 and b covers 2 to 7, so 2 to 5 belong to both and the outcome would
    // depend on the copying order.
    DeviceTensor a = buf[{Slice(0, 6)}], b = buf[{Slice(2, 8)}];
    EXPECT_ENGINE_ERROR(a.copy_from(b), "cound not perform copy between overlapped tensors");
    EXPECT_ENGINE_ERROR(a.copy_from_fixlayout(b),
                        "cound not perform copy between overlapped tensors");
    // Sharing a buffer is fine as long as the ranges are apart. Here elements 0 to 3 go to
    // positions 6 to 9 and the rest of buf keeps its values.
    DeviceTensor c = buf[{Slice(6, 10)}], d = buf[{Slice(0, 4)}];
    c.copy_from_fixlayout(d);
    HostTensor out;
    out.copy_from(buf);
    EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3}), values_of(out));
}

// Host to host: a dense source is copied as it is, a strided one is made
// dense, and host views of one buffer that overlap are refused.
TEST_F(Tensor, HostToHostCopies) {
    CompNode cpu = CompNode::default_cpu();
    HostTensor buf(cpu, TensorShape{2, 4}, dt::Int32());
    for (int i = 0; i < 8; ++i)
        buf.ptr<int32_t>()[i] = i;
    // The src members are views sharing buf's bytes, so buf must stay unchanged while the cases
    // run.
    struct Case {
        const char* name;
        HostTensor src;
        std::vector<size_t> shape;
        std::vector<int32_t> values;
    };
    // buf holds the rows 0..3 and 4..7. Columns 1 and 2 give 1,2 and 5,6; row 1 read backwards
    // gives 7,6,5,4.
    const Case cases[] = {
            {"dense", buf, {2, 4}, {0, 1, 2, 3, 4, 5, 6, 7}},
            {"columns 1..2", buf[{Slice(), Slice(1, 3)}], {2, 2}, {1, 2, 5, 6}},
            {"reversed row", buf[{Slice(1, 2), Slice({}, {}, -1)}], {1, 4}, {7, 6, 5, 4}},
            {"empty", buf[{Slice(0, 0)}], {0, 4}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostTensor dst;
        HostTensor& ret = dst.copy_from(c.src);
        EXPECT_EQ(&dst, &ret);
        ASSERT_EQ(c.shape.size(), dst.layout().ndim);
        for (size_t i = 0; i < c.shape.size(); ++i)
            EXPECT_EQ(c.shape[i], dst.layout().shape[i]);
        // Contiguity is required only when there are elements to lay out.
        if (!c.values.empty()) {
            EXPECT_TRUE(dst.layout().is_contiguous());
        }
        EXPECT_EQ(c.values, values_of(dst));
        EXPECT_EQ(cpu, dst.comp_node());
    }
    HostTensor wrong(cpu, TensorShape{8}, dt::Float32());
    EXPECT_ENGINE_ERROR(wrong.copy_from(buf), "attempt to access dtype Float32 as Int32");
    HostTensor flat(cpu, TensorShape{10}, dt::Int32());
    HostTensor a = flat[{Slice(0, 6)}], b = flat[{Slice(2, 8)}];
    EXPECT_ENGINE_ERROR(a.copy_from(b), "cound not perform copy between overlapped tensors");
}

TEST_F(Tensor, FixedLayoutChecks) {
    CompNode cn = CompNode::default_cpu();
    // Both tensors have 6 elements, but a fixed-layout copy compares the shapes and not the
    // element counts.
    HostTensor a(cn, TensorShape{2, 3}, dt::Int32()), b(cn, TensorShape{3, 2}, dt::Int32());
    EXPECT_ASSERTION(a.copy_from_fixlayout(b), "m_layout.eq_shape(src.layout())",
                     "shape differs in copy_from_fixlayout: {2,3} vs {3,2}");
    HostTensor f(cn, TensorShape{2, 3}, dt::Float32());
    EXPECT_ENGINE_ERROR(a.copy_from_fixlayout(f), "attempt to access dtype Int32 as Float32");
    HostTensor empty_src;
    // The layout claims 6 elements while the storage is empty. The copy accepts such a source and
    // returns without reading from it.
    empty_src.reset(HostTensorStorage(cn), TensorLayout(TensorShape{2, 3}, dt::Int32()));
    a.copy_from_fixlayout(empty_src);  // nothing to copy
    HostTensor broadcast;
    // Stride 0 on the first axis puts both rows on the same three elements. As a destination this
    // would let two source values compete for one place, so it is refused.
    broadcast.reset(a.storage(), TensorLayout(TensorShape{2, 3}, {0, 1}, dt::Int32()));
    EXPECT_ASSERTION(broadcast.copy_from_fixlayout(a), "m_layout.is_non_overlapping_strong()",
                     "copy dest must have non-overlapping layout");

    // host to host through a strided source
    HostTensor src(cn, TensorShape{3, 4}, dt::Int32());
    for (int i = 0; i < 12; ++i)
        src.ptr<int32_t>()[i] = i;
    HostTensor col;
    // The view starts 4 bytes, or one element, into src and steps over 4 elements each time. It
    // reads column 1 of the 3x4 tensor: 1, 5 and 9.
    col.reset(src.storage().sub(4), TensorLayout(TensorShape{3}, {4}, dt::Int32()));
    HostTensor dst(cn, TensorShape{3}, dt::Int32());
    dst.copy_from_fixlayout(col);
    EXPECT_EQ((std::vector<int32_t>{1, 5, 9}), values_of(dst));
}

TEST_F(Tensor, DeviceToHostSyncRules) {
    CompNode cpu0 = CompNode::load("cpu0");
    DeviceTensor dev = arange(cpu0, {8});
    cpu0.sync();
    std::atomic<bool> slow_done{false};
    // The task delays its write by 20 ms. A copy that did not wait would most likely return with
    // slow_done still false and the old 0 in the first element.
    cpu0.env().dispatcher()->dispatch([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int32_t* p = reinterpret_cast<int32_t*>(dev.raw_ptr());
        p[0] = 100;
        slow_done = true;
    });
    // into the default CPU node's memory: the copy waits for the device
    HostTensor h(CompNode::default_cpu(), TensorShape{8}, dt::Int32());
    h.copy_from(dev);
    // There is no sync before these checks on purpose, because the waiting must have happened
    // inside copy_from.
    EXPECT_TRUE(slow_done.load());
    EXPECT_EQ(100, h.ptr<int32_t>()[0]);

    // into memory of another node: refused
    HostTensor other(CompNode::load("cpu1"), TensorShape{8}, dt::Int32());
    EXPECT_ASSERTION(other.copy_from(dev), "m_comp_node == default_cpu",
                     "inconsistent D2H copy: copy from device to host using different comp "
                     "nodes: device_node=cpu0:0 host_node=cpu1:0");
    cpu0.sync();
}

TEST_F(Tensor, HostOnTheDeviceNodeDoesNotWait) {
    CompNode cpu0 = CompNode::load("cpu0");
    DeviceTensor dev = arange(cpu0, {4});
    // The task holds the worker until the copy has returned; a copy that
    // waited would never get through (the test hangs until its time-out).
    std::mutex mtx;
    std::condition_variable cv;
    bool copied = false;
    std::atomic<bool> slow_done{false};
    // The address is taken before the task is queued and captured by value, so the worker does not
    // touch the dev object while this thread copies from it.
    int32_t* dev_ptr = reinterpret_cast<int32_t*>(dev.raw_ptr());
    cpu0.env().dispatcher()->dispatch([&, dev_ptr] {
        std::unique_lock<std::mutex> lk(mtx);
        // The predicate is tested before sleeping, so the task also goes on if the notification
        // came before it started to wait.
        cv.wait(lk, [&] { return copied; });
        dev_ptr[1] = 7;
        slow_done = true;
    });
    HostTensor h(cpu0, TensorShape{4}, dt::Int32());
    h.copy_from(dev);
    // The worker is still held by the task here, so reaching this line at all shows that the copy
    // was queued without waiting.
    EXPECT_FALSE(slow_done.load());
    {
        std::lock_guard<std::mutex> lk(mtx);
        copied = true;
    }
    cv.notify_all();
    // The queue runs the task and then the copy, which is why h receives the 7. The sync also
    // keeps mtx, cv and copied alive until the task has finished with them.
    cpu0.sync();
    EXPECT_EQ((std::vector<int32_t>{0, 7, 2, 3}), values_of(h));
}

// A 3x4 Int32 tensor of kind T: dense, or every other column of a 3x8 buffer.
template <class T>
T dense_or_strided(CompNode cn, bool strided) {
    // The strided kind needs 3*8 = 24 elements. With strides 8 and 2, element (r,c) lies at 8r +
    // 2c, the last one at 22.
    T whole(cn, TensorShape{3, strided ? 8u : 4u}, dt::Int32());
    if (!strided)
        return whole;
    T view;
    // The view holds a reference to the storage, so the buffer outlives the local tensor whole.
    view.reset(whole.storage(), TensorLayout(TensorShape{3, 4}, {8, 2}, dt::Int32()));
    return view;
}

// Every direction, strided or dense on either side, across nodes: exactly the
// destination's elements receive the source's values in row-major order.
template <class D, class S>
void check_fixlayout_copies(const char* direction) {
    // Each pair is the source node and then the destination node.
    const std::pair<const char*, const char*> nodes[] = {{"cpu:default", "cpu:default"},
                                                         {"cpu0", "cpu:default"},
                                                         {"cpu:default", "cpu0"},
                                                         {"cpu0", "cpu0"}};
    // Copied values run from 100 to 111, so a wrong result explains itself: -1 means a gap of the
    // source was read, -7 means a destination element was missed.
    constexpr int32_t kSentinel = -7, kGap = -1;
    for (const auto& np : nodes) {
        CompNode src_cn = np.first == std::string("cpu:default") ? CompNode::default_cpu()
                                                                  : CompNode::load(np.first);
        CompNode dst_cn = np.second == std::string("cpu:default") ? CompNode::default_cpu()
                                                                   : CompNode::load(np.second);
        for (bool src_strided : {false, true}) {
            for (bool dst_strided : {false, true}) {
                SCOPED_TRACE(std::string(direction) + " src=" + np.first + (src_strided ? "/strided" : "/dense") +
                             " dst=" + np.second + (dst_strided ? "/strided" : "/dense"));
                S src = dense_or_strided<S>(src_cn, src_strided);
                D dst = dense_or_strided<D>(dst_cn, dst_strided);
                // Counts the whole buffer including the last gap, so that a write beyond the final
                // selected element is noticed too.
                size_t src_span = src_strided ? 24 : 12, dst_span = dst_strided ? 24 : 12;
                // raw_ptr() makes both buffers exist before the copy, and no work is queued on
                // these tensors yet, so they can be filled straight from this thread.
                int32_t* sp = reinterpret_cast<int32_t*>(src.raw_ptr());
                int32_t* dp = reinterpret_cast<int32_t*>(dst.raw_ptr());
                std::fill(sp, sp + src_span, kGap);
                std::fill(dp, dp + dst_span, kSentinel);
                const auto& sl = src.layout();
                // Values follow the row-major order of the logical shape, whatever the strides.
                // Element (1,2) gets 106, at index 6 in a dense tensor and at 8 + 4 = 12 in a
                // strided one.
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 4; ++c)
                        sp[r * sl.stride[0] + c * sl.stride[1]] = 100 + r * 4 + c;
                dst.copy_from_fixlayout(src);
                // Source and destination can belong to different nodes, so both are synced before
                // the bytes are compared.
                src_cn.sync();
                dst_cn.sync();
                std::vector<int32_t> want(dst_span, kSentinel);
                const auto& dl = dst.layout();
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 4; ++c)
                        want[r * dl.stride[0] + c * dl.stride[1]] = 100 + r * 4 + c;
                EXPECT_EQ(want, std::vector<int32_t>(dp, dp + dst_span));
            }
        }
    }
}

// The first template argument is the destination and the second the source, in the order of the
// arrows in the names.
TEST_F(Tensor, FixedLayoutCopiesInEveryDirection) {
    check_fixlayout_copies<HostTensor, HostTensor>("host<-host");
    check_fixlayout_copies<HostTensor, DeviceTensor>("host<-device");
    check_fixlayout_copies<DeviceTensor, HostTensor>("device<-host");
    check_fixlayout_copies<DeviceTensor, DeviceTensor>("device<-device");
}

TEST_F(Tensor, StorageCopyNoLongerThanEitherSide) {
    CompNode cn = CompNode::load("cpu0");
    // Sets the node before the size, since ensure_size on a storage without a node is an error.
    // The storage is taken by value and handed back, which lets one lambda serve host and device
    // storages.
    auto sized = [cn](auto storage, size_t n) {
        storage.comp_node(cn);
        storage.ensure_size(n);
        return storage;
    };
    const char* expr = "size <= this->size() && size <= src.size()";
    // Asking for 8 bytes exceeds the destination in the first round (4 and 8) and the source in
    // the second (8 and 4), so both halves of the condition are exercised.
    for (size_t dst_n : {4u, 8u}) {
        size_t src_n = 12 - dst_n;  // one side of 4 bytes, the other of 8
        SCOPED_TRACE(dst_n);
        auto hd = sized(HostTensorStorage(), dst_n), hs = sized(HostTensorStorage(), src_n);
        auto dd = sized(DeviceTensorStorage(), dst_n), ds = sized(DeviceTensorStorage(), src_n);
        EXPECT_ASSERTION(hd.copy_from(hs, 8), expr);
        EXPECT_ASSERTION(hd.copy_from(ds, 8), expr);
        EXPECT_ASSERTION(dd.copy_from(hs, 8), expr);
        EXPECT_ASSERTION(dd.copy_from(ds, 8), expr);
        dd.copy_from(ds, 4);  // the common length is fine
        cn.sync();
    }
}

// When both sides are contiguous the length must come from the layout, 4*4 = 16 bytes, and not
// from the 40 bytes of the storage behind it.
TEST_F(Tensor, ContiguousFixedLayoutCopyStopsAtTheSpan) {
    CompNode cn = CompNode::default_cpu();
    HostTensor src(cn, TensorShape{4}, dt::Int32());
    for (int i = 0; i < 4; ++i)
        src.ptr<int32_t>()[i] = i + 1;
    HostTensorStorage big(cn);
    big.ensure_size(40);
    // Marks every byte first, so that anything written from byte 16 onwards shows up below.
    std::memset(big.ptr(), 0xa5, 40);
    HostTensor dst;
    dst.reset(big, TensorLayout(TensorShape{4}, dt::Int32()));
    dst.copy_from_fixlayout(src);
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4}), values_of(dst));
    for (size_t i = 16; i < 40; ++i)
        EXPECT_EQ(0xa5, big.ptr()[i]) << i;
}

TEST_F(Tensor, Memset) {
    CompNode cpu0 = CompNode::load("cpu0");
    DeviceTensor t(cpu0, TensorShape{10}, dt::Uint8());
    dev_tensor_memset(t, 0x11);
    // a reversed view covers bytes 2..7 only
    DeviceTensor rev = t[{Slice(7, 1, -1)}];
    dev_tensor_memset(rev, 0x5a);
    HostTensor h;
    h.copy_from(t);
    cpu0.sync();
    std::vector<uint8_t> got(h.ptr<uint8_t>(), h.ptr<uint8_t>() + 10);
    EXPECT_EQ((std::vector<uint8_t>{0x11, 0x11, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x11, 0x11}),
              got);
    // nothing to fill: no memory is taken and nothing is touched
    DeviceTensor none(cpu0, TensorShape{0}, dt::Uint8());
    dev_tensor_memset(none, 0x22);
    cpu0.sync();
    DeviceTensor on_hexagon(CompNode::load("hexagon0"), TensorShape{4}, dt::Uint8());
    EXPECT_ENGINE_ERROR(dev_tensor_memset(on_hexagon, 0),
                        "unhandled comp node in dev_tensor_memset: hexagon0:0");
    EXPECT_ENGINE_ERROR(dev_tensor_memset(DeviceTensor(), 0),
                        "trying to acccess TensorStorage with invalid comp node");
}

// Serves Float32 and Int32 only: any other dtype reaches the int32_t branch, where the typed
// access refuses it. Fractions are cut off when an Int32 tensor is filled.
HostTensor host_of(dnn::DType dtype, const std::vector<float>& vals) {
    HostTensor t(CompNode::default_cpu(), TensorShape{vals.size()}, dtype);
    for (size_t i = 0; i < vals.size(); ++i) {
        if (dtype == dt::Float32())
            t.ptr<float>()[i] = vals[i];
        else
            t.ptr<int32_t>()[i] = static_cast<int32_t>(vals[i]);
    }
    return t;
}

// An invalid result means the tensors agree; a valid one holds the report. The value named second
// in the report as expected comes from the first tensor argument.
TEST_F(Tensor, CompareTensorValue) {
    auto f = [](std::vector<float> v) { return host_of(dt::Float32(), v); };
    EXPECT_FALSE(compare_tensor_value(f({1, 2}), "e", f({1, 2}), "a", 0.1f).valid());
    // The difference of 0.5 is divided by the smaller magnitude, 2, giving 0.25, which is above
    // the limit of 0.1.
    auto r = compare_tensor_value(f({1, 2}), "expect", f({1, 2.5f}), "actual", 0.1f);
    ASSERT_TRUE(r.valid());
    EXPECT_EQ("Unequal value\nValue of: actual\n  Actual: 2.500000\nExpected: expect\nWhich is: "
              "2.000000\nAt index: {1}/{2}\n   error: 0.25",
              r.val());
    float inf = std::numeric_limits<float>::infinity();
    // inf minus inf is NaN, and NaN is not below any limit, so even two equal infinities are
    // reported as different.
    r = compare_tensor_value(f({inf}), "e", f({inf}), "a", 1.f);
    ASSERT_TRUE(r.valid());
    EXPECT_EQ("Unequal value\nValue of: a\n  Actual: inf (0x7f800000)\nExpected: e\nWhich is: "
              "inf (0x7f800000)\nAt index: {0}/{1}\n   error: nan",
              r.val());
    auto i = [](std::vector<float> v) { return host_of(dt::Int32(), v); };
    // The error must be strictly below the limit. With a limit of 0 even equal values fail,
    // because 0 < 0 is false.
    r = compare_tensor_value(i({0}), "e", i({0}), "a", 0.f);
    ASSERT_TRUE(r.valid());
    EXPECT_EQ("Unequal value\nValue of: a\n  Actual: 0\nExpected: e\nWhich is: 0\nAt index: "
              "{0}/{1}\n   error: 0",
              r.val());
    EXPECT_EQ("Shape mismatch\nValue of: a\n  Actual: {3}\nExpected: e\nWhich is: {2}",
              compare_tensor_value(f({1, 2}), "e", f({1, 2, 3}), "a", 1.f).val());
    EXPECT_EQ("Data type mismatch\nValue of: a\n  Actual: Int32\nExpected: e\nWhich is: Float32",
              compare_tensor_value(f({1}), "e", i({1}), "a", 1.f).val());
    // Comparing a tensor with itself gets past the shape and dtype checks, so the unsupported
    // dtype is what fails.
    HostTensor u16(CompNode::default_cpu(), TensorShape{1}, dt::Uint16());
    EXPECT_ENGINE_ERROR(compare_tensor_value(u16, "e", u16, "a", 1.f), "unhandled dtype: Uint16");

    // strided views are read through their strides, row-major
    HostTensor m(CompNode::default_cpu(), TensorShape{2, 2}, dt::Int32());
    int32_t vals[] = {1, 2, 3, 4};
    std::memcpy(m.raw_ptr(), vals, sizeof(vals));
    HostTensor mt;
    // Swapped strides over the same bytes make mt the transpose {1,3},{2,4}. Index {0,1} is the
    // first difference: 2 against 3 gives 1/2 = 0.5, which is not below the limit of 0.5.
    mt.reset(m.storage(), TensorLayout(TensorShape{2, 2}, {1, 2}, dt::Int32()));
    r = compare_tensor_value(m, "m", mt, "mt", 0.5f);
    ASSERT_TRUE(r.valid());
    EXPECT_NE(std::string::npos, r.val().find("At index: {0,1}/{2,2}"));
}

// Each supported dtype is read at its own width: element 0 is equal, the
// failure is reported at element 1 with the values as that dtype holds them.
TEST_F(Tensor, CompareTensorValueReadsEveryDtype) {
    // Bits are given as uint16_t for every dtype; one-byte types use just the low byte. The texts
    // show the values as stored: 0xfb reads as -5 in Int8, and QuantizedS8 prints -3 without
    // applying its scale of 0.5.
    struct Case {
        dnn::DType dtype;
        std::vector<uint16_t> expected, actual;  // raw element bits
        const char *expected_text, *actual_text, *error;
    };
    const Case cases[] = {
            {dt::Float16(), {0x3c00, 0x3c00}, {0x3c00, 0x4000}, "1.000000", "2.000000", "1"},
            {dt::Float16(), {0, 0x7c00}, {0, 0x7c00}, "inf", "inf", "nan"},
            {dt::BFloat16(), {0x3f80, 0x3f80}, {0x3f80, 0xc020}, "1.000000", "-2.500000", "3.5"},
            {dt::Int16(), {7, 0xfed4}, {7, 300}, "-300", "300", "2"},
            {dt::Int8(), {7, 0xfb}, {7, 5}, "-5", "5", "2"},
            {dt::Uint8(), {7, 200}, {7, 100}, "200", "100", "1"},
            {dt::QuantizedS8(0.5f), {7, 0xfd}, {7, 4}, "-3", "4", "2.33333"},
            {dt::Bool(), {1, 0}, {1, 1}, "0", "1", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dtype.name()) + " " + c.expected_text);
        auto make = [&](const std::vector<uint16_t>& bits) {
            HostTensor t(CompNode::default_cpu(), TensorShape{2}, c.dtype);
            // size(1) is the byte size of one element, 1 or 2 here. It sets both the distance
            // between elements and how much of each uint16_t is copied.
            size_t elem = c.dtype.size(1);
            for (size_t i = 0; i < bits.size(); ++i)
                std::memcpy(t.raw_ptr() + i * elem, &bits[i], elem);  // little endian
            return t;
        };
        // The limit of 0.5 lets the equal first elements pass and lies below every finite error in
        // the table, the smallest being 1. The infinity case fails through NaN instead.
        auto r = compare_tensor_value(make(c.expected), "e", make(c.actual), "a", 0.5f);
        ASSERT_TRUE(r.valid());
        EXPECT_EQ(std::string("Unequal value\nValue of: a\n  Actual: ") + c.actual_text +
                          "\nExpected: e\nWhich is: " + c.expected_text +
                          "\nAt index: {1}/{2}\n   error: " + c.error,
                  r.val());
    }
}

}  // namespace
}  // namespace engine
