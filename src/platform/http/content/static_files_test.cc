#include "platform/http/content/static_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>

namespace platform::http {
namespace {

TEST(CleanPath, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"a//b", "a/b"},
      {"./a/./b/", "a/b"},
      {"a/../b", "b"},
      {"a/b/../../..", ".."},
      {"../a", "../a"},
      {"/../a", "/a"},
      {"/a/b/..", "/a"},
      {"dir/..", "."},
      {".hidden", ".hidden"},
      {"a/b/c/../../d", "a/d"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

TEST(IsAcceptedName, Cases) {
  using namespace std::string_literals;
  EXPECT_TRUE(IsAcceptedName("."));
  EXPECT_TRUE(IsAcceptedName("a/b.txt"));
  EXPECT_TRUE(IsAcceptedName(".hidden"));
  for (const std::string& name :
       {""s, "/a"s, "a/"s, "a//b"s, "a/./b"s, "../a"s, ".."s, "a\0b"s, "bad\xff"s}) {
    EXPECT_FALSE(IsAcceptedName(name)) << name;
  }
}

// A public directory with a few files, and a way to run the handler on a captured value.
class StaticDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/static-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::mkdir((root_ + "/sub").c_str(), 0755);
    ::mkdir((root_ + "/empty").c_str(), 0755);
    std::ofstream(root_ + "/index.html") << "<html>root</html>";
    std::ofstream(root_ + "/sub/index.html") << "<html>sub</html>";
    std::ofstream(root_ + "/a.txt") << "a";
    std::ofstream(root_ + "/.well") << "dot";
    std::ofstream(root_ + "/sub/b.css") << "b{}";
    ::mkdir((root_ + "/odd").c_str(), 0755);
    ::mkdir((root_ + "/odd/index.html").c_str(), 0755);
    ::mkfifo((root_ + "/pipe").c_str(), 0644);
  }
  void TearDown() override { std::system(("rm -rf " + root_).c_str()); }

  // Runs the handler for a request whose catch-all captured `captured`; returns the status
  // answered or reported (404, 400 for a plain failure).
  std::pair<int, std::string> Serve(const std::string& captured, bool fallback = false) {
    Request request;
    request.method = "GET";
    RequestContext ctx(std::move(request));
    ctx.SetPathValues({{"*", captured}});
    Handler handler = StaticDirectory(root_, fallback);
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, handler(ctx), boost::asio::use_future);
    io.run();
    Status status = future.get();
    if (!status) {
      const Error& e = status.error();
      return {e.kind() == ErrorKind::kHttp ? e.status() : 400, e.FullText()};
    }
    std::string type(ctx.response().headers.Get("Content-Type"));
    return {ctx.response().status, type};
  }

  std::string root_;
};

TEST_F(StaticDirectoryTest, NamesToFiles) {
  struct Case {
    const char* captured;
    int status;
  };
  const Case cases[] = {
      {"", 200},     // "/" serves index.html
      {"sub", 200},  // a directory without a trailing slash: its index, no redirect
      {"sub/", 200},
      {"sub/../a.txt", 200},
      {"../a.txt", 404},     // climbs above the directory
      {"/a.txt", 200},       // "//a.txt" loses one slash
      {"//a.txt", 404},      // rooted after cleaning
      {"sub%2Fb.css", 200},  // the escaped slash is a separator after decoding
      {".well", 200},
      {"missing.txt", 404},
      {"empty", 404},  // a directory without index.html
      {"odd", 404},    // its index.html is a directory
      {"pipe", 500},   // a FIFO without a writer: not waited for, and it cannot be positioned
      {"bad%zz", 400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Serve(c.captured).first, c.status) << c.captured;
  }
  EXPECT_EQ(Serve("").second, "text/html; charset=utf-8");
  EXPECT_EQ(Serve("sub/b.css").second, "text/css; charset=utf-8");
  EXPECT_NE(Serve("bad%zz").second.find("failed to unescape path variable: invalid URL escape"),
            std::string::npos);
}

TEST_F(StaticDirectoryTest, IndexFallbackOnlyWhenSwitchedOn) {
  EXPECT_EQ(Serve("missing.txt", false).first, 404);
  EXPECT_EQ(Serve("missing.txt", true).first, 200);
}

TEST_F(StaticDirectoryTest, MissingDirectoryAnswers404) {
  std::system(("rm -rf " + root_).c_str());
  EXPECT_EQ(Serve("").first, 404);
}

}  // namespace
}  // namespace platform::http
