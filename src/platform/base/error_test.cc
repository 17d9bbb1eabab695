/*
 * Checks that wrapping keeps the inner failure reachable and its text unrepeated.
 */
#include "platform/base/error.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Error, FindWalksTheWholeChain) {
  const Error inner = Error::Http(404, "Not Found");
  // Both wrappers are plain, so Find has to go two causes deep to reach the 404.
  const Error outer = inner.Wrap("while serving").Wrap("request");
  ASSERT_NE(outer.Find(ErrorKind::kHttp), nullptr);
  EXPECT_EQ(outer.Find(ErrorKind::kHttp)->status(), 404);
  EXPECT_EQ(outer.Find(ErrorKind::kNoRows), nullptr);
  EXPECT_EQ(outer.text(), "request: while serving: Not Found");
}

TEST(Error, FullTextAddsCausesNotAlreadyInTheText) {
  const Error http = Error::Http(502, "Bad Gateway", Error::Plain("connection refused"));
  EXPECT_EQ(http.FullText(), "Bad Gateway: connection refused");
  // Wrap has already copied "boom" into the outer text; appending the cause blindly would give
  // "ctx: boom: boom".
  const Error wrapped = Error::Plain("boom").Wrap("ctx");
  EXPECT_EQ(wrapped.FullText(), "ctx: boom");
}

TEST(Error, NoRowsHasTheStoreText) {
  EXPECT_EQ(Error::NoRows().text(), "sql: no rows in result set");
  EXPECT_EQ(Error::NoRows().kind(), ErrorKind::kNoRows);
}

}  // namespace
}  // namespace platform
