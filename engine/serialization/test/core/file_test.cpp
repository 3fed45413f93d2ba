// Input and output files: bounds, in-place alignment and aliasing of the
// shared-memory file, rewinds and the vector output file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "engine/error.h"
#include "support/model_support.h"

namespace engine {
namespace test {
namespace {

using namespace serialization;

template <typename F>
std::string error_of(F&& fn) {
    try {
        fn();
    } catch (const EngineError& e) {
        return e.what();
    }
    return "<no error>";
}

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        init_serialization();
        cn = CompNode::load("cpu0");
        align = cn.get_mem_addr_alignment();
        ASSERT_GE(align, 8u);
        // a block aligned to 4 × align, bytes i & 0xff, with room in front
        block.reset(static_cast<uint8_t*>(std::aligned_alloc(4 * align, 16 * align)), &std::free);
        for (size_t i = 0; i < 16 * align; ++i)
            block.get()[i] = static_cast<uint8_t>(i);
    }

    // A shared-memory file whose data starts shift bytes into the block.
    std::unique_ptr<InputFile> file_at(size_t shift, size_t size, bool writable) {
        std::shared_ptr<void> data(block, block.get() + shift);
        return InputFile::open_memory(data, size, writable);
    }
    bool in_block(const HostTensor& t) const {
        return t.raw_ptr() >= block.get() && t.raw_ptr() < block.get() + 16 * align;
    }
    // Reads a Float32 value of nbytes after skipping skip bytes.
    HostTensor read_value(InputFile& f, size_t skip, size_t nbytes) {
        f.skip(skip);
        HostTensor t(cn, dnn::TensorShape{1}, dnn::dtype::Float32());
        f.read_tensor_value(t, dnn::TensorLayout({nbytes / 4}, dnn::dtype::Float32()));
        return t;
    }
    static bool bytes_are(const HostTensor& t, size_t first, size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (t.raw_ptr()[i] != static_cast<uint8_t>(first + i))
                return false;
        return true;
    }

    CompNode cn;
    size_t align = 0;
    std::shared_ptr<uint8_t> block;
};

TEST_F(FileTest, MemoryFileBounds) {
    uint8_t buf[8] = {};
    InputFileMemory f(buf, sizeof(buf));
    uint8_t out[8];
    f.read(out, 8);
    EXPECT_TRUE(is_assertion_text(error_of([&] { f.read(out, 1); }), "m_offset + size <= m_size"));
    f.rewind();
    f.skip(3);
    // adding first would wrap the position back into the block
    EXPECT_TRUE(is_assertion_text(error_of([&] { f.skip(SIZE_MAX - 1); }), "m_offset <= m_size"));
    EXPECT_TRUE(is_assertion_text(error_of([&] { f.read(out, SIZE_MAX - 1); }),
                                  "m_offset + size <= m_size"));
    EXPECT_EQ(3u, f.tell());
    EXPECT_TRUE(is_assertion_text(error_of([&] { InputFileMemory(buf, 0); }), "ptr && size"));
    EXPECT_TRUE(is_assertion_text(error_of([&] { InputFile::open_memory(nullptr, 4, false); }),
                                  "m_refhold && size"));
}

TEST_F(FileTest, WritableBufferMovesLargeValuesAndCopiesSmallOnes) {
    auto f = file_at(0, 16 * align, true);
    // a 4-align value at a misaligned offset moves down to the block start
    HostTensor big = read_value(*f, 8, 4 * align);
    EXPECT_EQ(block.get(), big.raw_ptr());
    EXPECT_TRUE(bytes_are(big, 8, 4 * align));
    EXPECT_TRUE(static_cast<SharedMemProxyImpl&>(*f).modified());
    // smaller than four alignment units: copied
    HostTensor small = read_value(*f, 8, 100);
    EXPECT_FALSE(in_block(small));
    EXPECT_TRUE(bytes_are(small, 16 + 4 * align, 100));
    // the next large value may not move into the part already rewritten
    f->rewind();
    std::string err = error_of([&] {
        uint8_t b;
        f->read(&b, 1);
    });
    EXPECT_TRUE(is_assertion_text(err, "m_usable",
                                  "can not read SharedMemProxyImpl again after buf has been "
                                  "modified"))
            << err;
    // after such a rewind the value slots refuse too, not only read
    EXPECT_TRUE(is_assertion_text(error_of([&] { read_value(*f, 0, 4 * align); }), "m_usable"));
    EXPECT_TRUE(is_assertion_text(error_of([&] { f->read_shared_buffer(4); }), "m_usable"));
}

// A large value whose aligned address lies inside the part already
// rewritten is copied: moving it would overwrite the end of the value
// moved before it.
TEST_F(FileTest, ValueBehindTheRewrittenPartIsCopied) {
    auto f = file_at(0, 16 * align, true);
    HostTensor first = read_value(*f, 8, 4 * align + 4);
    EXPECT_EQ(block.get(), first.raw_ptr());
    // starts at 4 * align + 12: its aligned address 4 * align is below the
    // rewritten end 4 * align + 4
    HostTensor second = read_value(*f, 0, 4 * align);
    EXPECT_FALSE(in_block(second));
    EXPECT_TRUE(bytes_are(second, 12 + 4 * align, 4 * align));
    EXPECT_TRUE(bytes_are(first, 8, 4 * align + 4));
    // the one after it is aligned in place again
    HostTensor third = read_value(*f, 4, 4 * align);
    EXPECT_TRUE(in_block(third));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(third.raw_ptr()) % align);
    EXPECT_TRUE(bytes_are(third, 16 + 8 * align, 4 * align));
    EXPECT_TRUE(bytes_are(first, 8, 4 * align + 4));
}

TEST_F(FileTest, ValueBeforeFirstAlignedAddressIsCopiedNotMovedInFront) {
    // the buffer starts 8 bytes past an aligned address: moving its first
    // value down would write in front of the buffer
    auto f = file_at(8, 8 * align, true);
    HostTensor t = read_value(*f, 0, 4 * align);
    EXPECT_NE(block.get(), t.raw_ptr());
    EXPECT_FALSE(in_block(t));
    EXPECT_TRUE(bytes_are(t, 8, 4 * align));
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(i, block.get()[i]);
    EXPECT_FALSE(static_cast<SharedMemProxyImpl&>(*f).modified());
    // nothing moved: a rewind keeps the file readable
    f->rewind();
    HostTensor again = read_value(*f, 0, 4 * align);
    EXPECT_TRUE(bytes_are(again, 8, 4 * align));
}

TEST_F(FileTest, ReadonlyBufferAliasesAlignedValuesOnly) {
    auto f = file_at(0, 16 * align, false);
    HostTensor aligned = read_value(*f, align, 8);
    EXPECT_EQ(block.get() + align, aligned.raw_ptr());
    HostTensor misaligned = read_value(*f, 4, 4 * align);
    EXPECT_FALSE(in_block(misaligned));
    EXPECT_TRUE(bytes_are(misaligned, align + 12, 4 * align));
    // nothing is ever moved, so a full second read works
    f->rewind();
    HostTensor first = read_value(*f, align, 8);
    EXPECT_EQ(aligned.raw_ptr(), first.raw_ptr());
}

TEST_F(FileTest, SharedBufferStaysInTheModelBuffer) {
    auto f = file_at(0, 4 * align, true);
    f->skip(3);
    SharedBuffer b = f->read_shared_buffer(5);
    EXPECT_EQ(block.get() + 3, b.data);
    EXPECT_EQ(5u, b.size);
    EXPECT_EQ(8u, f->tell());
    f.reset();
    // the buffer keeps the block alive
    EXPECT_EQ(3, static_cast<const uint8_t*>(b.data)[0]);
    // the default slot copies into its own array
    uint8_t raw[4] = {9, 8, 7, 6};
    InputFileMemory m(raw, 4);
    SharedBuffer c = m.read_shared_buffer(4);
    EXPECT_NE(static_cast<const void*>(raw), c.data);
    EXPECT_EQ(7, static_cast<const uint8_t*>(c.data)[2]);
}

TEST_F(FileTest, VectorOutputFile) {
    std::vector<uint8_t> v;
    VectorOutputFile f(&v);
    EXPECT_TRUE(is_assertion_text(error_of([&] { f.seek(4); }), "offset <= m_buf->size()"));
    uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    f.write(ten, 10);
    EXPECT_EQ(10u, v.size());
    f.seek(8);
    f.write(ten, 4);
    EXPECT_EQ(std::vector<uint8_t>({1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4}), v);
    EXPECT_EQ(12u, f.tell());
}

}  // namespace
}  // namespace test
}  // namespace engine
