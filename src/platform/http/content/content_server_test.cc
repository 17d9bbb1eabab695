/*
 * Calls ServeContent on small real files and inspects the response object it fills in, without a
 * server or a socket. Make writes a file and describes it as a FileContent, Get builds the request
 * context with the headers under test, and BodyOf joins the body pieces into the bytes a client
 * would receive. The tests go through plain answers, type detection, preconditions, odd
 * modification times, and single, failing and multiple ranges. Each test gets its own temporary
 * directory, which SetUp creates and TearDown removes.
 */
#include "platform/http/content/content_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <utility>

#include "platform/base/manual_clock.h"
#include "platform/base/time_format.h"

namespace platform::http {
namespace {

// A file in a temporary directory with a known modification time.
class ContentServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // is copied to dir_ only afterwards.
    char pattern[] = "/tmp/content-server-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // The modification time is only stated in the FileContent and not set on disk, so a test can
  // claim any second it likes. The default, 1700000000, is Tue, 14 Nov 2023 22:13:20 GMT. A second
  // call with the same name overwrites the earlier file of that test.
  FileContent Make(const std::string& name, const std::string& bytes,
                   std::int64_t modified = 1700000000) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
    // so the bytes are there when the file is opened below.
    std::ofstream(path, std::ios::binary) << bytes;
    FileContent content;
    content.base_name = name;
    content.modified_seconds = modified;
    // Half a second past the stated second. It shows that dates are compared by whole seconds, and
    // it makes the time count as known even when `modified` is 0.
    content.modified_nanos = 500000000;
    content.file = std::make_shared<OpenFile>(::open(path.c_str(), O_RDONLY));
    return content;
  }

  // Builds a GET for the fixed path "/f". The path plays no part in choosing the file, since the
  // tests hand the FileContent to ServeContent directly.
  static RequestContext Get(std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request request;
    request.method = "GET";
    request.target = "/f";
    request.raw_path = request.path = "/f";
    for (auto& [name, value] : headers) request.headers.Add(name, value);
    return RequestContext(std::move(request));
  }

  // The bytes the answer's body would send.
  static std::string BodyOf(const Response& response) {
    std::string out;
    for (const BodyPiece& piece : response.body) {
      // A piece is either literal text, such as a part header or an error message, or a stretch of
      // the file that still has to be read.
      if (const auto* text = std::get_if<std::string>(&piece)) {
        out += *text;
        continue;
      }
      const FileRange& range = std::get<FileRange>(piece);
      std::string chunk(range.length, '\0');
      // pread takes its own offset. ServeContent has moved the descriptor to the end of the file
      // to learn its size, so a plain read would return nothing. EXPECT is used because ASSERT
      // cannot return from a function that has a result.
      EXPECT_EQ(
          ::pread(range.file->fd(), chunk.data(), range.length, static_cast<off_t>(range.offset)),
          static_cast<ssize_t>(range.length));
      out += chunk;
    }
    return out;
  }

  std::string dir_;
};

TEST_F(ContentServerTest, WholeFileWithTypeLengthAndLastModified) {
  auto ctx = Get();
  ASSERT_TRUE(ServeContent(ctx, Make("page.html", "<p>hi</p>")));
  const Response& r = ctx.response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Content-Length"), "9");
  EXPECT_EQ(r.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.headers.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_FALSE(r.headers.Has("Cache-Control"));
  EXPECT_FALSE(r.headers.Has("ETag"));
  EXPECT_EQ(BodyOf(r), "<p>hi</p>");
}

// Neither name yields a type by its extension, so the bytes decide: text without control
// characters becomes text/plain, while 0x01 to 0x03 mark the other file as binary.
TEST_F(ContentServerTest, SniffsUnknownExtensions) {
  auto text = Get();
  ASSERT_TRUE(ServeContent(text, Make("notes.zzunknown", "plain words")));
  EXPECT_EQ(text.response().headers.Get("Content-Type"), "text/plain; charset=utf-8");
  auto binary = Get();
  ASSERT_TRUE(ServeContent(binary, Make("blob", std::string("\x01\x02\x03", 3))));
  EXPECT_EQ(binary.response().headers.Get("Content-Type"), "application/octet-stream");
}

// Covers which header wins as well as the dates themselves. If-None-Match with a tag that cannot
// match gives 200 although If-Modified-Since alone would give 304, and If-Match "*" gives 200
// although the If-Unmodified-Since beside it would give 412.
TEST_F(ContentServerTest, Preconditions) {
  const std::string last_modified = "Tue, 14 Nov 2023 22:13:20 GMT";
  const std::string a_second_earlier = "Tue, 14 Nov 2023 22:13:19 GMT";
  // Every case needs at least one header, because the failure message below names the first one.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Case cases[] = {
      {{{"If-Modified-Since", last_modified}}, 304},
      {{{"If-Modified-Since", a_second_earlier}}, 200},
      {{{"If-Modified-Since", "not a date"}}, 200},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"abc\""}, {"If-Modified-Since", last_modified}}, 200},
      {{{"If-Match", "\"abc\""}}, 412},
      {{{"If-Match", "*"}, {"If-Unmodified-Since", a_second_earlier}}, 200},
      {{{"If-Unmodified-Since", a_second_earlier}}, 412},
      {{{"If-Unmodified-Since", last_modified}}, 200},
  };
  for (const Case& c : cases) {
    auto ctx = Get(c.headers);
    ASSERT_TRUE(ServeContent(ctx, Make("f.txt", "content")));
    EXPECT_EQ(ctx.response().status, c.status) << c.headers.front().first;
    // A 304 carries no content, so the headers that describe it must be gone too.
    if (c.status == 304) {
      EXPECT_FALSE(ctx.response().headers.Has("Content-Type"));
      EXPECT_FALSE(ctx.response().headers.Has("Content-Length"));
      EXPECT_TRUE(ctx.response().body.empty());
    }
  }
}

TEST_F(ContentServerTest, AFileStampedInTheFutureIsNeverLastModifiedAfterNow) {
  // Written while the clock was an hour ahead; the clock has been set right since.
  ManualClock clock(WallTime(std::chrono::seconds(1700000000)));
  // One hour ahead, which is 23:13:20 on the same day. Last-Modified is the smaller of this and
  // the clock's second, hence 22:13:20 in the first answer.
  const std::int64_t ahead = 1700000000 + 3600;
  auto first = Get();
  ASSERT_TRUE(ServeContent(first, Make("f.txt", "old", ahead), clock));
  const std::string sent(first.response().headers.Get("Last-Modified"));
  EXPECT_EQ(sent, "Tue, 14 Nov 2023 22:13:20 GMT");

  // A change a minute later is seen by a client that sends that date back.
  clock.Advance(std::chrono::minutes(1));
  // The new file's second, 1700000060, is later than the 1700000000 sent back, so the answer is
  // 200. Had the first answer given the uncapped 1700003600, this request would have ended in a
  // 304 and the change would have been missed.
  auto changed = Get({{"If-Modified-Since", sent}});
  ASSERT_TRUE(ServeContent(changed, Make("f.txt", "new", 1700000000 + 60), clock));
  EXPECT_EQ(changed.response().status, 200);
  EXPECT_EQ(BodyOf(changed.response()), "new");
  // The preconditions still compare with the file's own time: the date sent does not match an
  // unchanged file either, so its range is not resumed against it.
  auto resumed = Get({{"Range", "bytes=0-0"}, {"If-Range", sent}});
  ASSERT_TRUE(ServeContent(resumed, Make("f.txt", "old", ahead), clock));
  EXPECT_EQ(resumed.response().status, 200);

  // Once its time has come, the file's own time is sent.
  clock.Set(WallTime(std::chrono::seconds(ahead)));
  auto then = Get();
  ASSERT_TRUE(ServeContent(then, Make("f.txt", "old", ahead), clock));
  EXPECT_EQ(then.response().headers.Get("Last-Modified"), "Tue, 14 Nov 2023 23:13:20 GMT");
}

TEST_F(ContentServerTest, AFileStampedCenturiesAgoKeepsItsDate) {
  // Before 1678, where a clock counting nanoseconds ends; tmpfs and archives keep such times.
  const std::pair<std::int64_t, const char*> cases[] = {
      {-11644473600, "Mon, 01 Jan 1601 00:00:00 GMT"},
      {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
  };
  for (const auto& [modified, date] : cases) {
    auto whole = Get();
    ASSERT_TRUE(ServeContent(whole, Make("old.txt", "old", modified)));
    EXPECT_EQ(whole.response().headers.Get("Last-Modified"), date);
    // The date goes back exactly as it was sent, so this also checks that formatting and parsing
    // agree for years this far from 1970.
    auto unchanged = Get({{"If-Modified-Since", date}});
    ASSERT_TRUE(ServeContent(unchanged, Make("old.txt", "old", modified)));
    EXPECT_EQ(unchanged.response().status, 304) << date;
  }
  // A year before 1 has no HTTP date: no Last-Modified, the file's time still counts.
  auto year_zero = Get({{"If-Modified-Since", "Mon, 01 Jan 0001 00:00:00 GMT"}});
  // One second before the start of year 1. That is not later than the date in the request, so the
  // answer is 304 even though no Last-Modified can be written.
  ASSERT_TRUE(ServeContent(year_zero, Make("old.txt", "old", -62135596801)));
  EXPECT_EQ(year_zero.response().status, 304);
  EXPECT_FALSE(year_zero.response().headers.Has("Last-Modified"));
}

// Both ends of a range are inclusive, so 0-0 is one byte and not an empty range.
TEST_F(ContentServerTest, SingleRange) {
  auto ctx = Get({{"Range", "bytes=0-0"}});
  ASSERT_TRUE(ServeContent(ctx, Make("f.txt", "abcdef")));
  EXPECT_EQ(ctx.response().status, 206);
  EXPECT_EQ(ctx.response().headers.Get("Content-Range"), "bytes 0-0/6");
  EXPECT_EQ(ctx.response().headers.Get("Content-Length"), "1");
  EXPECT_EQ(BodyOf(ctx.response()), "a");
}

TEST_F(ContentServerTest, RangeFailuresAndIgnoredRanges) {
  auto beyond = Get({{"Range", "bytes=10-"}});
  ASSERT_TRUE(ServeContent(beyond, Make("f.txt", "abcdef")));
  EXPECT_EQ(beyond.response().status, 416);
  EXPECT_EQ(beyond.response().headers.Get("Content-Range"), "bytes */6");
  EXPECT_EQ(BodyOf(beyond.response()), "invalid range: failed to overlap\n");
  EXPECT_EQ(beyond.response().headers.Get("X-Content-Type-Options"), "nosniff");

  auto malformed = Get({{"Range", "lines=1-2"}});
  ASSERT_TRUE(ServeContent(malformed, Make("f.txt", "abcdef")));
  EXPECT_EQ(malformed.response().status, 416);
  EXPECT_EQ(BodyOf(malformed.response()), "invalid range\n");

  // No range can overlap an empty file, yet the answer is the whole empty file with 200 and not a
  // 416.
  auto empty_file = Get({{"Range", "bytes=0-0"}});
  ASSERT_TRUE(ServeContent(empty_file, Make("empty.txt", "")));
  EXPECT_EQ(empty_file.response().status, 200);
  EXPECT_EQ(empty_file.response().headers.Get("Content-Length"), "0");

  // Two ranges of 6 bytes ask for 12 out of a file of 6, so the ranges are dropped and the file is
  // sent once.
  auto too_much = Get({{"Range", "bytes=0-5,0-5"}});
  ASSERT_TRUE(ServeContent(too_much, Make("f.txt", "abcdef")));
  EXPECT_EQ(too_much.response().status, 200);
  EXPECT_EQ(BodyOf(too_much.response()), "abcdef");

  // The file has no entity tag, so a tag in If-Range cannot match. The Range header is then
  // ignored and the whole file is sent.
  auto stale_if_range = Get({{"Range", "bytes=0-0"}, {"If-Range", "\"tag\""}});
  ASSERT_TRUE(ServeContent(stale_if_range, Make("f.txt", "abcdef")));
  EXPECT_EQ(stale_if_range.response().status, 200);

  auto matching_if_range =
      Get({{"Range", "bytes=1-1"}, {"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}});
  ASSERT_TRUE(ServeContent(matching_if_range, Make("f.txt", "abcdef")));
  EXPECT_EQ(matching_if_range.response().status, 206);

  // A file stamped exactly at the epoch sends no Last-Modified, but a date in If-Range that
  // names that second still matches it.
  FileContent at_epoch = Make("f.txt", "abcdef", 0);
  // With seconds and fraction both 0 the time counts as unknown for Last-Modified; the half second
  // set by Make would make it known.
  at_epoch.modified_nanos = 0;
  auto epoch_if_range =
      Get({{"Range", "bytes=1-1"}, {"If-Range", "Thu, 01 Jan 1970 00:00:00 GMT"}});
  ASSERT_TRUE(ServeContent(epoch_if_range, at_epoch));
  EXPECT_FALSE(epoch_if_range.response().headers.Has("Last-Modified"));
  EXPECT_EQ(epoch_if_range.response().status, 206);
  EXPECT_EQ(BodyOf(epoch_if_range.response()), "b");
}

// The boundary is random, so it is taken from the Content-Type header and used to build the
// expected body. The file's own type moves into the part headers. Content-Length has to count the
// part headers and the closing line as well as the four file bytes.
TEST_F(ContentServerTest, SeveralRangesAreMultipart) {
  auto ctx = Get({{"Range", "bytes=0-1,4-5"}});
  ASSERT_TRUE(ServeContent(ctx, Make("f.txt", "abcdef")));
  const Response& r = ctx.response();
  EXPECT_EQ(r.status, 206);
  const std::string type(r.headers.Get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  const std::string boundary = type.substr(prefix.size());
  // The first boundary line starts the body directly, while each later one is preceded by a line
  // break that belongs to the delimiter and not to the file's bytes.
  const std::string expected = "--" + boundary +
                               "\r\nContent-Range: bytes 0-1/6\r\nContent-Type: text/plain; "
                               "charset=utf-8\r\n\r\nab\r\n--" +
                               boundary +
                               "\r\nContent-Range: bytes 4-5/6\r\nContent-Type: text/plain; "
                               "charset=utf-8\r\n\r\nef\r\n--" +
                               boundary + "--\r\n";
  EXPECT_EQ(BodyOf(r), expected);
  EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(expected.size()));
}

}  // namespace
}  // namespace platform::http
