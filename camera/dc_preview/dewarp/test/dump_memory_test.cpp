// Allocation failure inside a debug dump. The program's own operator new
// refuses one armed size, so the wrapper's allocation of exactly that size
// fails while every other allocation goes through.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "dewarp_fixture.h"
#include "platform/oxlvord_stub.h"

namespace {
std::atomic<size_t> g_refusedSize{0};
}  // namespace

void* operator new(size_t size) {
    if (size != 0 && size == g_refusedSize.load()) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace dewarp_test {
namespace {

namespace stub = platform::oxlvord;

using DumpMemoryTest = WrapperTest;

// The still frame is processed even when its input dump cannot get the
// memory for drawing the face boxes.
TEST_F(DumpMemoryTest, FrameIsProcessedWhenTheDumpRunsOutOfMemory) {
    set("debug.undistort.dump", "1");
    struct Deleter {
        void operator()(IUndistortImpl* p) const { p->destoryInstance(); }
    };
    std::unique_ptr<IUndistortImpl, Deleter> still(IUndistortImpl::createInstance(0));
    ASSERT_EQ(0, still->init(0));
    // Luma 30 rows of 48 bytes: the one allocation of 1440 bytes in the run.
    Frame in(0, 40, 30, {48, 48}, 1), out(0, 40, 30, {48, 48}, 2);
    in.record.faceCount = 1;
    in.record.faces[0] = UndistortFace{2, 2, 20, 20};
    g_refusedSize.store(30 * 48);
    int ret = still->run(&in.record, &out.record);
    g_refusedSize.store(0);
    EXPECT_EQ(0, ret);
    ASSERT_EQ(1u, stub::process_calls().size());
    EXPECT_EQ(in.rows(), stub::process_calls()[0].inputFrame);
}

}  // namespace
}  // namespace dewarp_test
