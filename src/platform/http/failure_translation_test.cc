/*
 * Runs table-driven and single-case checks on how a failure becomes the client's message, its
 * status code and a request log entry. The translation tests build an `Error` chain, pass it
 * through TranslateFailure and compare the answer. The log tests put a `Request` into a context
 * and give that answer to MakeRequestLogEntry. Failures recovered from exceptions are covered here
 * too, since their text ends up in the log details. Each test builds its own data, so none depends
 * on the order of running.
 */
#include "platform/http/failure_translation.h"

#include <gtest/gtest.h>

#include "platform/http/recovery.h"

namespace platform::http {
namespace {

TEST(NormalizeMessageTest, TrimsCapitalisesAndEndsTheSentence) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Not Found", "Not Found."},
      {"  method not allowed \n", "Method not allowed."},
      {"Really?", "Really?"},
      {"Stop!", "Stop!"},
      {"Done.", "Done."},
      {"", ""},
      {"   ", ""},
      {"x", "X."},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(NormalizeMessage(text), message) << text;
}

// Pins the precedence between kinds as well as the search: an API answer keeps its text unaltered,
// without the added full stop, while an HTTP text is normalised. The panic case shows that a
// no-row failure inside a caught `PanicError` still gives 404.
TEST(TranslateFailureTest, RecognisedKindsAreFoundAnywhereInTheChain) {
  struct Case {
    std::string name;
    Error failure;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"plain", Error::Plain("db is on fire"), 400,
       "Something went wrong while processing your request."},
      {"http", Error::Http(404, "Not Found"), 404, "Not Found."},
      {"wrapped http", Error::Http(502, "bad gateway", Error::Plain("dial")).Wrap("a").Wrap("b"),
       502, "Bad gateway."},
      {"api answer wins over http",
       Error::Wrapping("outer", Error::ApiAnswer(409, "as it stands")).Wrap("x"), 409,
       "as it stands"},
      {"no rows", Error::NoRows().Wrap("find"), 404, "The requested resource wasn't found."},
      {"http before no rows", Error::Http(410, "gone", Error::NoRows()), 410, "Gone."},
      {"panic", RecoveredFailure(std::make_exception_ptr(PanicError(Error::NoRows()))), 404,
       "The requested resource wasn't found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ErrorAnswer answer = TranslateFailure(c.failure);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.message, c.message);
    // The client's message may be generic, but the cause must keep the full text because the log
    // details are made from it.
    EXPECT_EQ(answer.cause.FullText(), c.failure.FullText());
  }
}

TEST(RecoveredFailureTest, WrapsWhatWasCaughtWithATrace) {
  const Error from_exception =
      RecoveredFailure(std::make_exception_ptr(std::runtime_error("boom")));
  // `rfind` with position 0 can match only at the very start, so this is a prefix test. The trace
  // that follows differs between builds and is not compared.
  EXPECT_EQ(from_exception.text().rfind("[PANIC RECOVER] boom ", 0), 0u);
  // Has to be an ASSERT: the next line dereferences the pointer.
  ASSERT_NE(from_exception.cause(), nullptr);
  EXPECT_EQ(from_exception.cause()->text(), "boom");
  EXPECT_LE(from_exception.text().size(),
            std::string("[PANIC RECOVER] boom ").size() + kMaxPanicTraceBytes);

  // A thrown text or number is printed; a value without a text form is an unknown panic.
  EXPECT_EQ(RecoveredFailure(std::make_exception_ptr(42)).text().rfind("[PANIC RECOVER] 42 ", 0),
            0u);
  EXPECT_EQ(RecoveredFailure(std::make_exception_ptr(std::string("lost")))
                .text()
                .rfind("[PANIC RECOVER] lost ", 0),
            0u);
  EXPECT_EQ(
      RecoveredFailure(std::make_exception_ptr("gone")).text().rfind("[PANIC RECOVER] gone ", 0),
      0u);
  struct Opaque {};
  const Error unknown = RecoveredFailure(std::make_exception_ptr(Opaque{}));
  EXPECT_EQ(unknown.text().rfind("[PANIC RECOVER] unknown panic ", 0), 0u);

  // This exception is control flow and not a failure, so it must pass through RecoveredFailure
  // instead of being turned into an `Error`.
  EXPECT_THROW(RecoveredFailure(std::make_exception_ptr(AbandonRequest())), AbandonRequest);
}

// Priority follows the fixed list of header names and not the order in which headers arrive: one
// case adds X-Real-IP first, yet CF-Connecting-IP wins. Blank values and blank list entries count
// as absent, so ", ,\" falls back to the connection's address.
TEST(RealIpTest, ForwardingHeadersInOrderThenTheConnection) {
  struct Case {
    std::vector<Headers::Field> headers;
    std::string remote;
    std::string ip;
  };
  const std::vector<Case> cases = {
      {{}, "192.0.2.1:5000", "192.0.2.1"},
      {{}, "[::1]:5000", "::1"},
      {{{"X-Real-IP", "198.51.100.2"}, {"CF-Connecting-IP", "203.0.113.1"}},
       "1.1.1.1:1",
       "203.0.113.1"},
      {{{"X-Forwarded-For", " , 10.0.0.7 ,10.0.0.8"}, {"X-Real-IP", ""}}, "1.1.1.1:1", "10.0.0.7"},
      {{{"X-Forwarded-For", ", ,"}}, "1.1.1.1:1", "1.1.1.1"},
      {{{"Fly-Client-IP", "2001:db8::1"}}, "1.1.1.1:1", "2001:db8::1"},
  };
  for (const Case& c : cases) {
    Request request;
    for (const auto& [name, value] : c.headers) request.headers.Add(name, value);
    request.remote_addr = c.remote;
    EXPECT_EQ(RealIp(request), c.ip) << c.remote;
  }
}

TEST(HostOfAddressTest, DropsThePort) {
  EXPECT_EQ(HostOfAddress("127.0.0.1:5555"), "127.0.0.1");
  EXPECT_EQ(HostOfAddress("[::1]:80"), "::1");
  // Without a colon there is no port to drop, so the text comes back as it is.
  EXPECT_EQ(HostOfAddress("unix"), "unix");
}

TEST(MakeRequestLogEntryTest, AddressesOnlyWhenLoggingThem) {
  Request request;
  request.method = "post";
  // "%zz" is no valid escape, so decoding fails for the target as a whole. The message then shows
  // the raw target, which is why "%20" is still there below.
  request.target = "/a%20b?x=%zz";
  request.remote_addr = "192.0.2.1:5000";
  RequestContext ctx(std::move(request));
  ctx.set_auth(AuthKind::kUser);
  const ErrorAnswer answer = TranslateFailure(Error::Plain("inner"));
  // Both entries come from the same context and answer, so `log_ip` alone accounts for the
  // difference in addresses.
  const RequestLogEntry without = MakeRequestLogEntry(ctx, answer, false);
  EXPECT_EQ(without.message, "POST /a%20b?x=%zz");
  EXPECT_EQ(without.method, "POST");
  EXPECT_EQ(without.auth, "authRecord");
  EXPECT_FALSE(without.exec_time_ms.has_value());  // no start-time stamp ran
  EXPECT_FALSE(without.log_ip);                    // the entry leaves the addresses out
  EXPECT_EQ(without.user_ip, "");
  EXPECT_EQ(without.remote_ip, "");
  const RequestLogEntry with = MakeRequestLogEntry(ctx, answer, true);
  EXPECT_TRUE(with.log_ip);
  EXPECT_EQ(with.user_ip, "192.0.2.1");
  EXPECT_EQ(with.remote_ip, "192.0.2.1");
}

TEST(MakeRequestLogEntryTest, KeepsAtMost8KiBOfEachTextOfTheRequest) {
  Request request;
  request.method = "GET";
  // "é" is two bytes: the cut falls inside one at 8192 and moves back to its start.
  request.target = "/" + std::string(8190, 'a') + "\xC3\xA9" + std::string(100000, 'b');
  request.headers.Add("User-Agent", std::string(20000, 'u'));
  request.headers.Add("Referer", "https://short.example/");
  RequestContext ctx(std::move(request));
  const RequestLogEntry entry =
      MakeRequestLogEntry(ctx, TranslateFailure(Error::Http(404, "Not Found")), false);
  // "/" and the 8190 letters fill bytes 0 to 8190, and the two-byte character takes 8191 and 8192.
  // The cut at 8192 would split it, so 8191 bytes stay before the dots.
  EXPECT_EQ(entry.url, "/" + std::string(8190, 'a') + "...");
  // The "GET " prefix moves the text by four bytes, so here the cut at 8192 lands on a plain
  // letter and nothing moves back.
  EXPECT_EQ(entry.message.size(), 8192u + 3);
  EXPECT_EQ(entry.user_agent, std::string(8192, 'u') + "...");
  EXPECT_EQ(entry.referer, "https://short.example/");
}

TEST(MakeRequestLogEntryTest, KeepsAtMost16KiBOfTheFailureText) {
  Request request;
  request.method = "GET";
  request.target = "/getnexttovrane?fields=(";
  RequestContext ctx(std::move(request));
  // A cause that quotes what the request sent, escaped, is cut.
  const std::string quoted = "invalid fields \"" + std::string(300000, '(') + "\"";
  const RequestLogEntry cut =
      MakeRequestLogEntry(ctx, TranslateFailure(Error::Plain(quoted)), false);
  // The quoted text is ASCII throughout, so the cut falls at exactly 16384 bytes.
  EXPECT_EQ(cut.details, quoted.substr(0, 16384) + "...");
  // A recovered failure keeps its text and its whole trace.
  const Error panic = RecoveredFailure(std::make_exception_ptr(std::runtime_error("boom")));
  const RequestLogEntry whole = MakeRequestLogEntry(ctx, TranslateFailure(panic), false);
  // Guards the relation between two limits: the details bound must stay large enough for the
  // recovered text plus its trace, or the end of the trace would be lost.
  EXPECT_EQ(whole.details, panic.FullText());
}

}  // namespace
}  // namespace platform::http
