// What the analysis families share beyond the maker template: the kind
// check of a client's context, the client-count bound, the conversion of
// network values to integers, the model-count line and the per-family out
// name and key of the makers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "sdk/context_maker.h"
#include "sdk/family.h"
#include "support/sdk_test_support.h"

namespace {

TEST(FamilyTest, SaturatingConversion) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Row {
        float in;
        int32_t out;
    };
    const Row rows[] = {{0.f, 0},
                        {2.9f, 2},
                        {-2.9f, -2},
                        {std::nanf(""), 0},
                        {inf, INT32_MAX},
                        {-inf, INT32_MIN},
                        {3e9f, INT32_MAX},
                        {-3e9f, INT32_MIN},
                        {2147483520.f, 2147483520},
                        {-2147483648.f, INT32_MIN}};
    for (const Row& r : rows) EXPECT_EQ(r.out, sdk::saturate_to_int(r.in)) << r.in;
}

TEST(FamilyTest, ClientCounts) {
    EXPECT_FALSE(sdk::client_count_ok(0));
    EXPECT_TRUE(sdk::client_count_ok(1));
    EXPECT_TRUE(sdk::client_count_ok(VYN_MAX_CLIENT_COUNT));
    EXPECT_FALSE(sdk::client_count_ok(VYN_MAX_CLIENT_COUNT + 1));
    EXPECT_FALSE(sdk::client_count_ok(uint64_t(-1)));
}

TEST(FamilyTest, CheckedProducts) {
    uint64_t p = 7;
    EXPECT_TRUE(sdk::checked_product({1024, 1u << 20, 1u << 20, 3}, p));
    EXPECT_EQ(uint64_t(3) << 50, p);
    p = 7;
    EXPECT_FALSE(sdk::checked_product({1024, uint64_t(1) << 31, uint64_t(1) << 31, 3}, p));
    EXPECT_EQ(7u, p);
    EXPECT_TRUE(sdk::checked_product({}, p));
    EXPECT_EQ(1u, p);
}

TEST(FamilyTest, ContextKinds) {
    sdk_test::TestContext ctx("ok");
    void* handed_out = static_cast<sdk::Releasable*>(&ctx);
    EXPECT_EQ(&ctx, sdk::context_as<sdk::ContextBase>(handed_out));
    EXPECT_EQ(&ctx, sdk::context_as<sdk_test::TestContext>(handed_out));
    struct Other : sdk::ContextBase {
        const char* describe() override { return ""; }
        int color_spaces() override { return 0; }
    } other;
    EXPECT_EQ(nullptr,
              sdk::context_as<sdk_test::TestContext>(static_cast<sdk::Releasable*>(&other)));
}

// A context outside ContextBase holds a token: shutdown waits for it.
TEST(FamilyTest, ContextsOutsideTheBaseAreCounted) {
    int before = sdk::live_contexts();
    struct Plain : sdk::Releasable {
        sdk::LiveContextToken token;
    };
    auto plain = std::make_unique<Plain>();
    EXPECT_EQ(before + 1, sdk::live_contexts());
    EXPECT_FALSE(sdk::shutdown());
    plain.reset();
    EXPECT_EQ(before, sdk::live_contexts());
}

// The test family logs a null out as "result"; a family naming kOutName
// logs that name.
struct CtxFamily : sdk_test::TestFamily {
    static constexpr const char* kOutName = "ctx";
};

TEST(FamilyTest, NullOutNameOfTheFamily) {
    auto texts = sdk_test::sdk_texts_of([] {
        EXPECT_EQ(3, sdk::ContextMaker<sdk_test::TestFamily>::from_memory("ok", nullptr, nullptr));
        EXPECT_EQ(3, sdk::ContextMaker<CtxFamily>::from_memory("ok", nullptr, nullptr));
    });
    EXPECT_EQ((std::vector<std::string>{"SDK[ERR] null pointer: result",
                                        "SDK[ERR] null pointer: ctx"}),
              texts);
}

}  // namespace
