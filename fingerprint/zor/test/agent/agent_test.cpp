#include <gtest/gtest.h>

#include "agent_fixture.h"

using namespace zor_agent_test;

TEST(AgentSmoke, InitEnumerateUninit) {
    AgentEnv env;
    ASSERT_EQ(env.start(), 0u);
    ASSERT_EQ(zor_enumerate(env.agent()), 0u);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].id, 1200u);
    env.enroll_and_wait();
    for (auto id : event_ids()) printf("%u ", id);
    printf("\n");
    for (auto c : env.flow_commands()) printf("%x/%x ", c.cid, c.event);
    printf("\n");
}
