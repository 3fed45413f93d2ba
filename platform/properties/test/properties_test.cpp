/*
 * Checks defaults, setting, erasing and the refusal of bad arguments against the in-process store.
 */
#include <cutils/properties.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/property_store.h"

TEST(PlatformProperties, SetGetAndDefault) {
    // Drops values seeded from the environment or left by another test, which would hide the
    // default.
    platform::property_store_clear();
    char buf[PROPERTY_VALUE_MAX];
    EXPECT_EQ(property_get("vendor.x", buf, "dflt"), 4);
    EXPECT_STREQ(buf, "dflt");
    EXPECT_EQ(__system_property_get("vendor.x", buf), 0);
    EXPECT_STREQ(buf, "");

    ASSERT_EQ(property_set("vendor.x", "ok"), 0);
    EXPECT_EQ(__system_property_get("vendor.x", buf), 2);
    EXPECT_STREQ(buf, "ok");
    EXPECT_EQ(property_get("vendor.x", buf, "dflt"), 2);

    platform::property_store_erase("vendor.x");
    EXPECT_EQ(__system_property_get("vendor.x", buf), 0);
}

TEST(PlatformProperties, RejectsTooLongValueAndNulls) {
    // 92 characters leave no room for the NUL; 91 on the next line just fit.
    EXPECT_LT(property_set("k", std::string(PROP_VALUE_MAX, 'a').c_str()), 0);
    EXPECT_EQ(property_set("k", std::string(PROP_VALUE_MAX - 1, 'a').c_str()), 0);
    EXPECT_LT(property_set(nullptr, "v"), 0);
    EXPECT_LT(property_set("k", nullptr), 0);
}
