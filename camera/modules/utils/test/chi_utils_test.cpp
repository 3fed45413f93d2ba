/*
 * Checks customTarget by list size and exact names, and checkReq by both its return value and the
 * text it prints to standard output.
 */
#include <gtest/gtest.h>

#include <string>

#include "tovanik_chi_utils.h"

TEST(ChiUtils, TargetLists) {
    EXPECT_EQ(customTarget(0), nullptr);
    EXPECT_EQ(customTarget(3), nullptr);
    EXPECT_EQ(customTarget(-1), nullptr);
    const auto* raw = customTarget(1);
    // Fatal, unlike the EXPECT checks above, because the next lines dereference raw.
    ASSERT_NE(raw, nullptr);
    ASSERT_EQ(raw->size(), 12u);
    for (size_t i = 0; i < raw->size(); ++i) EXPECT_EQ(std::string((*raw)[i]), "TARGET_BUFFER_IRAW_IN" + std::to_string(i));
    EXPECT_EQ(std::string(raw->back()), "TARGET_BUFFER_IRAW_IN11");
    const auto* merged = customTarget(2);
    ASSERT_NE(merged, nullptr);
    ASSERT_EQ(merged->size(), 1u);
    EXPECT_EQ(std::string(merged->front()), "TARGET_BUFFER_IDEALRAW_OUT_MERGE");
    EXPECT_EQ(customTarget(1), raw);  // the same constant list every time
}

TEST(ChiUtils, CheckReq) {
    struct Row {
        unsigned first, second;
        int result;
    };
    // Equal values pass, even 0 and 0. The last row holds only for an unsigned comparison: as
    // signed ints it would read 0 >= -1 and return 1.
    for (Row r : {Row{5, 5, 1}, Row{6, 5, 1}, Row{0, 0, 1}, Row{4, 5, 0}, Row{0, 0xFFFFFFFFu, 0}}) {
        testing::internal::CaptureStdout();
        const int result = checkReq(r.first, r.second);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, r.result) << r.first << " " << r.second;
        EXPECT_EQ(out, r.result ? "" : "error chitovutils req invalid!\n");
    }
}
