#include <gtest/gtest.h>

#include <utility>

#include "engine/utils/dedup_key.h"

namespace {

// A key record that counts its live instances, so a lost or doubled
// destruction shows.
struct CountedKey final : engine::Hashable {
    static inline int live = 0;
    int value;
    explicit CountedKey(int v) : value(v) { ++live; }
    ~CountedKey() override { --live; }
    const void* dyn_typeinfo() const override {
        static const char tag = 0;
        return &tag;
    }
    uint64_t hash() const override { return static_cast<uint64_t>(value) * 31u; }
    bool is_same(const engine::Hashable& rhs) const override {
        return rhs.dyn_typeinfo() == dyn_typeinfo() &&
               static_cast<const CountedKey&>(rhs).value == value;
    }
};

// A polymorphic first base puts the interface at a non-zero offset inside
// the storage.
struct Padding {
    virtual ~Padding() = default;
    int pad[2] = {7, 8};
};
struct OffsetKey final : Padding, engine::Hashable {
    const void* dyn_typeinfo() const override { return this; }
    uint64_t hash() const override { return 5; }
    bool is_same(const engine::Hashable&) const override { return false; }
};

}  // namespace

TEST(DedupKey, EmplaceMoveAndResetKeepOneLiveObject) {
    static_assert(sizeof(engine::DedupKey) == 32, "28 bytes of storage and the offset");
    CountedKey::live = 0;
    {
        engine::DedupKey a;
        EXPECT_TRUE(a.empty());
        EXPECT_EQ(a.get(), nullptr);
        a.emplace<CountedKey>(3);
        EXPECT_EQ(CountedKey::live, 1);
        EXPECT_EQ(a.get()->hash(), 93u);

        a.emplace<CountedKey>(4);  // replaces: the old one is destroyed
        EXPECT_EQ(CountedKey::live, 1);

        engine::DedupKey b(std::move(a));
        EXPECT_TRUE(a.empty());
        EXPECT_EQ(CountedKey::live, 1);
        EXPECT_TRUE(b.get()->is_same(CountedKey(4)));

        engine::DedupKey c;
        c.emplace<CountedKey>(9);
        c = std::move(b);  // the target's own object goes first
        EXPECT_EQ(CountedKey::live, 1);
        EXPECT_TRUE(b.empty());
        auto& self = c;
        c = std::move(self);  // no-op
        EXPECT_FALSE(c.empty());
        EXPECT_EQ(c.get()->hash(), 124u);

        c.reset();
        EXPECT_EQ(CountedKey::live, 0);
        c.reset();  // empty: nothing happens
    }
    EXPECT_EQ(CountedKey::live, 0);
}

TEST(DedupKey, InterfaceAtAnOffsetSurvivesMove) {
    engine::DedupKey a;
    OffsetKey& k = a.emplace<OffsetKey>();
    EXPECT_EQ(static_cast<engine::Hashable*>(&k), a.get());
    EXPECT_NE(static_cast<void*>(a.get()), static_cast<void*>(&k));  // offset is not 0
    engine::DedupKey b(std::move(a));
    EXPECT_EQ(b.get()->hash(), 5u);
    EXPECT_EQ(static_cast<const OffsetKey*>(b.get())->pad[1], 8);
}
