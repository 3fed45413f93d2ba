/*
 * Converts between in-memory values and the byte forms stored in a model file: variable-length
 * integers, length-prefixed strings and dtype records. The readers consume an InputFile from its
 * current position, so they must be called in the order the fields were written. The writers touch
 * no file and return the bytes to the caller. Strings and dtype records both begin with a varint,
 * and an oversized integer or length raises an error instead of being clamped.
 */
#include "serialization/encoding.h"

#include <cstring>

#include "engine/error.h"
#include "serialization/file_format.h"

namespace engine {
namespace serialization {

// Groups of 7 bits arrive most significant first, and a set high bit means another byte follows.
// For 300 the bytes are 0x82 0x2c: the first leaves value at 2, the second gives (2 << 7) | 44 =
// 300. The range test has to come before the shift, which would otherwise drop the top bits
// silently.
uint64_t read_varint(InputFile& file) {
    uint64_t value = 0;
    for (;;) {
        uint8_t b;
        file.read(&b, 1);
        // leading empty groups keep the value 0 and are allowed
        if (value > (UINT64_MAX >> 7))
            engine_throw("varint in model file exceeds 64 bits");
        value = (value << 7) | (b & 0x7f);
        if (!(b & 0x80))
            return value;
    }
}

VarintBytes write_varint(uint64_t value) {
    // Ten groups of 7 bits cover all 64 bits. The buffer is filled from its end because the lowest
    // group is produced first but must be stored last.
    uint8_t parts_buf[10];
    uint8_t* parts_ptr = parts_buf + sizeof(parts_buf);
    // The body runs at least once, so 0 still yields one byte.
    do {
        --parts_ptr;
        engine_assert(parts_ptr >= parts_buf);
        *parts_ptr = static_cast<uint8_t>(value & 0x7f);
        value >>= 7;
    } while (value);
    VarintBytes ret;
    ret.size = static_cast<size_t>(parts_buf + sizeof(parts_buf) - parts_ptr);
    for (size_t i = 0; i < ret.size; ++i)
        ret.data[i] = static_cast<uint8_t>(parts_ptr[i] | (i + 1 < ret.size ? 0x80 : 0));
    return ret;
}

uint32_t read_varint_u32(InputFile& file, const char* what) {
    uint64_t v = read_varint(file);
    if (v > UINT32_MAX)
        engine_throw("%s out of range in model file: %llu", what,
                     static_cast<unsigned long long>(v));
    return static_cast<uint32_t>(v);
}

size_t read_varint_size(InputFile& file, const char* what) {
    uint64_t v = read_varint(file);
    if (v > SIZE_MAX)
        engine_throw("%s out of range in model file: %llu", what,
                     static_cast<unsigned long long>(v));
    return static_cast<size_t>(v);
}

// Lets a length be rejected before memory is allocated for it. When the file cannot tell how much
// is left, the check passes and a short file shows up only in the read itself.
void check_bytes_left(InputFile& file, uint64_t n, const char* what) {
    Maybe<size_t> left = bytes_left(file);
    if (left.valid() && n > left.val())
        engine_throw("%s of %llu bytes exceeds the %zu bytes left in the model file", what,
                     static_cast<unsigned long long>(n), left.val());
}

std::string read_varstring(InputFile& file) {
    uint64_t len = read_varint(file);
    engine_assert_expr("len <= 1024 * 1024", len <= file_format::kMaxStringLength,
                       "string too long: length=%zu", static_cast<size_t>(len));
    check_bytes_left(file, len, "string");
    std::string ret(static_cast<size_t>(len), '\0');
    if (len)
        file.read(&ret[0], ret.size());
    return ret;
}

std::string write_varstring(const std::string& str) {
    VarintBytes n = write_varint(str.size());
    std::string ret(reinterpret_cast<const char*>(n.data), n.size);
    ret += str;
    return ret;
}

namespace {
float read_f32(InputFile& file) {
    float v;
    file.read(&v, sizeof(v));
    return v;
}
uint8_t read_u8(InputFile& file) {
    uint8_t v;
    file.read(&v, 1);
    return v;
}
void put(std::string& out, const void* p, size_t n) {
    out.append(static_cast<const char*>(p), n);
}
}  // namespace

dnn::DType read_dtype_record(InputFile& file) {
    using E = dnn::DTypeEnum;
    uint32_t v = read_varint_u32(file, "dtype enum");
    switch (static_cast<E>(v)) {
        case E::Quantized8Asymm: {
            // The scale is read in its own statement because C++ does not fix the order in which
            // arguments are evaluated, and the scale comes before the zero point in the file.
            float scale = read_f32(file);
            return dnn::dtype::Quantized8Asymm(scale, read_u8(file));
        }
        case E::QuantizedS32:
            return dnn::dtype::QuantizedS32(read_f32(file));
        case E::QuantizedS8:
            return dnn::dtype::QuantizedS8(read_f32(file));
        case E::Quantized4Asymm: {
            float scale = read_f32(file);
            uint8_t zp = read_u8(file);
            // Steps over the three reserved bytes that write_dtype_record puts after the zero
            // point; without this the next field would be read from the wrong offset.
            file.skip(3);
            return dnn::dtype::Quantized4Asymm(scale, zp);
        }
        case E::QuantizedS4:
            return dnn::dtype::QuantizedS4(read_f32(file));
        case E::QuantizedS16:
            return dnn::dtype::QuantizedS16(read_f32(file));
        default:
            return dnn::DType::from_enum(static_cast<E>(v));
    }
}

std::string write_dtype_record(dnn::DType dtype) {
    using E = dnn::DTypeEnum;
    uint32_t ev = static_cast<uint32_t>(dtype.enumv());
    VarintBytes head = write_varint(ev);
    std::string out(reinterpret_cast<const char*>(head.data), head.size);
    if (!dtype.has_param())
        return out;
    // Only a dtype with parameters has a trait of this type, so the has_param test above must stay
    // ahead of the cast.
    const dnn::DTypeParam& p = reinterpret_cast<const dnn::DTypeParamTrait*>(dtype.trait())->param;
    switch (dtype.enumv()) {
        case E::Quantized8Asymm:
            put(out, &p.scale, 4);
            put(out, &p.zero_point, 1);
            break;
        case E::Quantized4Asymm: {
            const uint8_t reserved[3] = {0, 0, 0};
            put(out, &p.scale, 4);
            put(out, &p.zero_point, 1);
            put(out, reserved, 3);
            break;
        }
        case E::QuantizedS32:
        case E::QuantizedS8:
        case E::QuantizedS4:
        case E::QuantizedS16:
            put(out, &p.scale, 4);
            break;
        // A new parameterized dtype needs a case here and a matching one in read_dtype_record,
        // whose default branch reads no parameters.
        default:
            engine_assert(false, "cannot serialize unknown parameterized DType");
    }
    return out;
}

}  // namespace serialization
}  // namespace engine
