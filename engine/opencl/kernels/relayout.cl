// Strided copies. Elements move through integer storage of their size, so
// no element type needs device support (16-bit floats included).
// Build macros: TYPE_ENUM (1 f32, 2 f16, 3 i32, 4 i16, 5 i8, 6 u8), and
// SIZE_PER_ITEM for copy_contig and copy_2d or NDIM for the others.
// Buffers are followed by their element offsets; indices are computed in
// 64 bits.
#if TYPE_ENUM == 1 || TYPE_ENUM == 3
typedef uint T;
#elif TYPE_ENUM == 2 || TYPE_ENUM == 4
typedef ushort T;
#elif TYPE_ENUM == 5 || TYPE_ENUM == 6
typedef uchar T;
#else
#error "unknown TYPE_ENUM"
#endif

#ifdef SIZE_PER_ITEM

__kernel void copy_contig(__global const T* src, uint src_offset, __global T* dst,
                          uint dst_offset, int n) {
    long first = (long)get_global_id(0) * SIZE_PER_ITEM;
    for (int i = 0; i < SIZE_PER_ITEM; ++i) {
        long k = first + i;
        if (k < n) dst[dst_offset + k] = src[src_offset + k];
    }
}

__kernel void copy_2d(__global const T* src, uint src_offset, __global T* dst, uint dst_offset,
                      int src_row_stride, int dst_row_stride, int cols) {
    long first = (long)get_global_id(0) * SIZE_PER_ITEM;
    long row = get_global_id(1);
    long s = src_offset + row * src_row_stride, d = dst_offset + row * dst_row_stride;
    for (int i = 0; i < SIZE_PER_ITEM; ++i) {
        long c = first + i;
        if (c < cols) dst[d + c] = src[s + c];
    }
}

#endif

#ifdef NDIM

// The element offset of row-major index idx.
long locate(long idx, int8 shape_v, int8 stride_v) {
    int shape[8], stride[8];
    vstore8(shape_v, 0, shape);
    vstore8(stride_v, 0, stride);
    long offset = 0;
    for (int i = NDIM - 1; i >= 0; --i) {
        long pos = idx % shape[i];
        idx /= shape[i];
        offset += pos * stride[i];
    }
    return offset;
}

__kernel void copy_last_contig(__global const T* src, uint src_offset, __global T* dst,
                               uint dst_offset, int8 src_shape, int8 src_stride, int8 dst_shape,
                               int8 dst_stride, int contiguous_size) {
    long first = (long)get_global_id(0) * 32;
    long run = (long)get_global_id(1) * contiguous_size;
    long s = src_offset + locate(run, src_shape, src_stride);
    long d = dst_offset + locate(run, dst_shape, dst_stride);
    long end = min(first + 32, (long)contiguous_size);
    for (long k = first; k < end; ++k) dst[d + k] = src[s + k];
}

__kernel void copy_general(__global const T* src, uint src_offset, __global T* dst,
                           uint dst_offset, int8 src_shape, int8 src_stride, int8 dst_shape,
                           int8 dst_stride) {
    long idx = get_global_id(0);
    dst[dst_offset + locate(idx, dst_shape, dst_stride)] =
            src[src_offset + locate(idx, src_shape, src_stride)];
}

#endif
