#include "platform/base/round.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace platform::round {
namespace {

TEST(Round, EndsOncePerRoundInTheOrderWorkCameAndOnlyOnItsOwnThread) {
  std::vector<std::function<void()>> posted;
  std::string done;
  EXPECT_FALSE(Joined());
  AtEnd([&] { done += "now;"; });  // no rounds here yet: at once
  EXPECT_EQ(done, "now;");

  Join([&](std::function<void()> end) { posted.push_back(std::move(end)); });
  EXPECT_TRUE(Joined());
  EXPECT_FALSE(EndPending());
  AtEnd([&] { done += "a;"; });
  AtEnd([&] { done += "b;"; });
  EXPECT_TRUE(EndPending());
  ASSERT_EQ(posted.size(), 1u);  // one end per round
  std::thread([] { EXPECT_FALSE(Joined()); }).join();

  posted.front()();
  EXPECT_EQ(done, "now;a;b;");
  EXPECT_FALSE(EndPending());

  // Work registered while a round ends belongs to the next round.
  AtEnd([&] { AtEnd([&] { done += "next;"; }); });
  ASSERT_EQ(posted.size(), 2u);
  posted.back()();
  EXPECT_EQ(done, "now;a;b;");
  ASSERT_EQ(posted.size(), 3u);

  Leave();  // ends the round under way
  EXPECT_EQ(done, "now;a;b;next;");
  EXPECT_FALSE(Joined());
}

}  // namespace
}  // namespace platform::round
