/*
 * Lowers this process's soft limit, then checks that it is raised again and that a repeated call
 * changes nothing.
 */
#include "platform/base/open_files_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace platform {
namespace {

TEST(OpenFilesLimit, RaisesALoweredSoftLimitToTheHardOne) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // At 64 the soft limit would already equal the hard one; below that, setting 64 would fail.
  if (limit.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  const rlim_t hard = limit.rlim_max;
  limit.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

  auto raised = RaiseOpenFilesLimit();
  ASSERT_TRUE(raised) << raised.error().text();
  EXPECT_EQ(*raised, hard);
  // Asks the kernel again, so the check does not rest on the returned value alone.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, hard);
  EXPECT_EQ(limit.rlim_max, hard) << "the hard limit is left alone";

  // Already at the hard limit: nothing changes, and the limit is returned again.
  raised = RaiseOpenFilesLimit();
  ASSERT_TRUE(raised) << raised.error().text();
  EXPECT_EQ(*raised, hard);
}

}  // namespace
}  // namespace platform
