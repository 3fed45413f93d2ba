// Global options 1..8: initial values, what is stored, unknown ids.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/options.h"
#include "support/sdk_test_support.h"
#include "vynbase_fd.h"

namespace {

using sdk_test::sdk_texts_of;
using Texts = std::vector<std::string>;

// Before any set: option 1 reads 1, every other 0.
TEST(SdkOptions, InitialValues) {
    // Holds only while nothing in this process has set an option, so this test has to run before
    // the ones that do.
    for (int id = 1; id <= 8; ++id) {
        int v = -1;
        EXPECT_EQ(0, VYN_get_global_option(id, &v)) << id;
        EXPECT_EQ(id == 1 ? 1 : 0, v) << id;
    }
}

TEST(SdkOptions, StoredValues) {
    struct Row {
        int id, value, stored;
    };
    // Option 7 keeps the low byte: 258 is 256 + 2 and reads 2, and -1 reads 255. The other options
    // keep only zero or not zero, so -5, 7 and 9 all read 1.
    const Row rows[] = {
            {7, 258, 2}, {7, -1, 255}, {7, 2, 2}, {4, -5, 1}, {1, 0, 0}, {1, 7, 1},
            {2, 1, 1},   {3, 9, 1},    {5, 0, 0}, {6, 1, 1},  {8, 1, 1}, {8, 0, 0},
    };
    for (const Row& r : rows) {
        int v = -1;
        EXPECT_EQ(0, VYN_set_global_option(r.id, r.value)) << r.id << " " << r.value;
        EXPECT_EQ(0, VYN_get_global_option(r.id, &v)) << r.id;
        EXPECT_EQ(r.stored, v) << r.id << " " << r.value;
        EXPECT_EQ(r.stored, sdk::global_option(r.id)) << r.id;
    }
}

TEST(SdkOptions, UnknownIdsAndNullValue) {
    // Indexed by option id, so slot 0 stays unused.
    int before[9];
    for (int id = 1; id <= 8; ++id) before[id] = sdk::global_option(id);
    // 0 and 9 lie just outside the valid range, where an off-by-one test would let them in.
    for (int id : {0, 9, -1, 1000}) {
        int v = -7;
        EXPECT_EQ(VYN_STATUS_UNKNOWN_OPTION, VYN_set_global_option(id, 1)) << id;
        EXPECT_EQ(VYN_STATUS_UNKNOWN_OPTION, VYN_get_global_option(id, &v)) << id;
        EXPECT_EQ(-7, v);
    }
    for (int id = 1; id <= 8; ++id) EXPECT_EQ(before[id], sdk::global_option(id)) << id;
    // the pointer is tested before the id
    int status = -1;
    // Both arguments are bad here, so the status and the log line show which one was looked at
    // first.
    EXPECT_EQ(Texts{"SDK[ERR] null pointer: value"},
              sdk_texts_of([&] { status = VYN_get_global_option(9, nullptr); }));
    EXPECT_EQ(VYN_STATUS_NULL_ARGUMENT, status);
}

}  // namespace
