// Encodings of the model graph file: varints, strings, dtype records and the
// dtype form inside parameters.
#include <gtest/gtest.h>

#include "engine/error.h"
#include "opr/registration.h"
#include "support/model_support.h"

namespace engine {
namespace test {
namespace {

using namespace serialization;

// Checks the encodings in both directions: a value is written, compared with fixed bytes or an
// expected size and read back from an in-memory file, whose position then shows that exactly the
// written bytes were consumed. Malformed input is put together by hand and read through a helper
// that returns the text of the EngineError, in which the tests look for the expected message. The
// fixture runs init_serialization before each test.
std::vector<uint8_t> bytes_of(const VarintBytes& v) {
    return std::vector<uint8_t>(v.data, v.data + v.size);
}

// fn is a plain function pointer, so the lambdas passed in cannot capture. A read that succeeds
// gives "<no error>", which makes the caller's text search fail; exceptions of other types pass
// through.
std::string error_of_read(const std::vector<uint8_t>& b, void (*fn)(InputFile&)) {
    InputFileMemory f(b.data(), b.size());
    try {
        fn(f);
    } catch (const EngineError& e) {
        return e.what();
    }
    return "<no error>";
}

class EncodingTest : public ::testing::Test {
protected:
    void SetUp() override { init_serialization(); }
};

TEST_F(EncodingTest, VarintGoldenBytesAndReadBack) {
    // Groups of seven bits, the highest first, with the top bit set on every byte but the last.
    // 300 is 2 * 128 + 44, hence 0x82 0x2c. UINT64_MAX needs 1 + 9 * 7 bits, hence ten bytes
    // starting with 0x81.
    struct Case {
        uint64_t value;
        std::vector<uint8_t> bytes;
    } cases[] = {
            {0, {0x00}},
            {127, {0x7f}},
            {128, {0x81, 0x00}},
            {300, {0x82, 0x2c}},
            {UINT64_MAX, {0x81, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(c.bytes, bytes_of(write_varint(c.value)));
        InputFileMemory f(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(c.value, read_varint(f));
        EXPECT_EQ(c.bytes.size(), f.tell());
    }
}

TEST_F(EncodingTest, VarintLeadingEmptyGroupsReadAndOverlongRefused) {
    // A byte of 0x80 adds seven zero bits and says that more follow, so leading ones leave the
    // value at 1.
    std::vector<uint8_t> padded = {0x80, 0x80, 0x01};
    InputFileMemory f(padded.data(), padded.size());
    EXPECT_EQ(1u, read_varint(f));

    // 65 bits of value: 0x82 followed by nine full groups
    std::vector<uint8_t> wide = {0x82, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
    // The leading group holds 2, and nine shifts by seven move it to bit 64, one past the top. The
    // golden maximum starts with 1 instead and just fits.
    EXPECT_NE(std::string::npos,
              error_of_read(wide, [](InputFile& f) { read_varint(f); }).find("exceeds 64 bits"));
    // a long run of empty groups is still only zero
    std::vector<uint8_t> zeros(40, 0x80);
    // Forty groups are 280 bits of shifting, so the limit has to look at the value gathered so far
    // and not at the number of bytes.
    zeros.push_back(0x05);
    InputFileMemory z(zeros.data(), zeros.size());
    EXPECT_EQ(5u, read_varint(z));
}

TEST_F(EncodingTest, StringLimitAndShortFile) {
    EXPECT_EQ(std::vector<uint8_t>({3, 'a', 'b', 'c'}), Bytes().raw(write_varstring("abc")).b);
    Bytes big;
    // One more than 1024 * 1024, and no string bytes follow. The length check must come before the
    // check of the bytes left, or another message would appear.
    big.varint(1048577);
    std::string err = error_of_read(big.b, [](InputFile& f) { read_varstring(f); });
    EXPECT_TRUE(is_assertion_text(err, "len <= 1024 * 1024", "string too long: length=1048577"))
            << err;
    // the limit itself passes the check, and a file too short for it is
    // refused before anything is allocated
    Bytes at_limit;
    at_limit.varint(1048576).raw("ab");
    err = error_of_read(at_limit.b, [](InputFile& f) { read_varstring(f); });
    EXPECT_NE(std::string::npos, err.find("exceeds the 2 bytes left")) << err;
}

TEST_F(EncodingTest, DtypeRecordSizesRoundTrip) {
    struct Case {
        dnn::DType dtype;
        // Bytes after the enum varint: four for a float scale, then one for the zero point of
        // Quantized8Asymm (5 in all) or four for that of Quantized4Asymm (8 in all).
        size_t size_after_enum;
    } cases[] = {
            {dnn::dtype::Float32(), 0},
            {dnn::dtype::Int8(), 0},
            {dnn::dtype::Quantized8Asymm(0.5f, 7), 5},
            {dnn::dtype::QuantizedS32(0.25f), 4},
            {dnn::dtype::QuantizedS8(0.125f), 4},
            {dnn::dtype::Quantized4Asymm(2.f, 3), 8},
            {dnn::dtype::QuantizedS4(1.5f), 4},
            {dnn::dtype::QuantizedS16(3.f), 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dtype.name());
        std::string rec = write_dtype_record(c.dtype);
        size_t enum_len = write_varint(static_cast<uint32_t>(c.dtype.enumv())).size;
        EXPECT_EQ(enum_len + c.size_after_enum, rec.size());
        InputFileMemory f(rec.data(), rec.size());
        EXPECT_TRUE(c.dtype == read_dtype_record(f));
        EXPECT_EQ(rec.size(), f.tell());
    }
    // an enum past 32 bits is refused, not truncated to Float32
    Bytes wide;
    wide.varint(uint64_t(1) << 32);
    EXPECT_NE(std::string::npos,
              error_of_read(wide.b, [](InputFile& f) { read_dtype_record(f); })
                      .find("dtype enum out of range"));
}

TEST_F(EncodingTest, DtypeInParameters) {
    struct Case {
        dnn::DType dtype;
        // In this form the enum is a fixed four bytes and both scale and zero point take four
        // each: 4, 8 or 12. Quantized8Asymm is thus wider here than in the dtype record.
        size_t size;
    } cases[] = {
            {dnn::dtype::Float32(), 4},
            {dnn::dtype::QuantizedS8(0.5f), 8},
            {dnn::dtype::Quantized8Asymm(0.5f, 9), 12},
            {dnn::dtype::Quantized4Asymm(0.5f, 9), 12},
            {dnn::dtype::QuantizedS16(0.5f), 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dtype.name());
        std::vector<uint8_t> out;
        serialize_dtype(c.dtype, [&](const void* p, size_t n) {
            out.insert(out.end(), static_cast<const uint8_t*>(p),
                       static_cast<const uint8_t*>(p) + n);
        });
        EXPECT_EQ(c.size, out.size());
        size_t pos = 0;
        dnn::DType back = deserialize_dtype([&](void* p, size_t n) {
            // A failed ASSERT leaves only this lambda, not the test, but it does prevent a copy
            // from beyond the end of the buffer.
            ASSERT_LE(pos + n, out.size());
            std::memcpy(p, out.data() + pos, n);
            pos += n;
        });
        EXPECT_TRUE(c.dtype == back);
        EXPECT_EQ(out.size(), pos);
    }
    int32_t bad = 14;
    std::string err;
    try {
        // The source is a single four-byte integer, so this callback relies on the enum being
        // refused before the reader asks for anything further.
        deserialize_dtype([&](void* p, size_t n) { std::memcpy(p, &bad, n); });
    } catch (const EngineError& e) {
        err = e.what();
    }
    EXPECT_TRUE(is_assertion_text(err, "false", "unexpected serialized dtype: invalid enumv 14"))
            << err;
}

}  // namespace
}  // namespace test
}  // namespace engine
