/*
 * Runs real managers, worker thread included, against a temporary store and an authority on the
 * loopback address that cannot issue anything. A test writes its certificates with Store first and
 * then calls Make, because the store is read only while the manager is created. What the manager
 * did is judged mostly by the log lines it hands to the fixture, counted with LinesWith, and
 * otherwise by Find, WaitFor and TLS handshakes on a context made from it.
 */
#include "platform/acme/certificate_manager.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "platform/acme/test_certificates.h"
#include "platform/acme/tls_test_support.h"

namespace platform::acme {
namespace {

namespace fs = std::filesystem;
using testing::SelfSigned;

// Nothing listens on port 1: every order fails without leaving the machine.
constexpr const char* kDeadAuthority = "https://127.0.0.1:1/directory";

class CertificateManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, not a pointer to the literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/acme-manager-XXXXXX";
    root_ = ::mkdtemp(pattern);
    dir_ = root_ / ".autocert_cache";
  }
  void TearDown() override { fs::remove_all(root_); }

  void Store(const std::string& name, long valid_seconds, long issued_seconds_ago = 60) {
    const auto pem = SelfSigned(name, valid_seconds, issued_seconds_ago);
    CertificateCache cache(dir_);
    ASSERT_TRUE(cache.Prepare());
    // Key and certificate go into one file named after the host. The temporary stream closes at
    // the end of the statement, so the file is complete before a manager loads it.
    std::ofstream(dir_ / name) << pem.key_pem << pem.cert_pem;
  }

  std::unique_ptr<CertificateManager> Make(std::vector<std::string> names) {
    ManagerOptions options;
    options.names = std::move(names);
    options.cache_dir = dir_;
    options.directory_url = authority_;
    // The worker calls this too, hence the lock around lines_. It captures the fixture, which
    // outlives the manager because each test holds its manager in a local variable.
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
    Result<std::unique_ptr<CertificateManager>> m = CertificateManager::Create(std::move(options));
    EXPECT_TRUE(m) << m.error().FullText();
    return m ? std::move(*m) : nullptr;
  }

  int LinesWith(std::string_view text) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  fs::path root_;
  fs::path dir_;
  std::string authority_ = kDeadAuthority;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(CertificateManagerTest, AStoredCertificateIsServedWithoutAskingTheAuthority) {
  Store("test.example", 60 * 86400);
  // The second name has no stored certificate, and the zero count below shows that starting up
  // alone does not order one.
  auto m = Make({"test.example", "www.test.example"});
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Allows("TEST.example."));
  EXPECT_FALSE(m->Allows("other.example"));
  ASSERT_NE(m->Find("test.example"), nullptr);
  EXPECT_TRUE(m->WaitFor("Test.Example", std::chrono::seconds(5)));
  EXPECT_EQ(LinesWith("ordering"), 0);
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(CertificateManagerTest, UnknownNamesAreRefusedAtOnce) {
  auto m = Make({"test.example"});
  ASSERT_TRUE(m);
  // The refusal comes from Prepare before anything is queued, so the five seconds are only an
  // upper bound.
  Status s = m->WaitFor("other.example", std::chrono::seconds(5));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("not one of this server's names"), std::string::npos);
  EXPECT_EQ(LinesWith("ordering"), 0);
}

TEST_F(CertificateManagerTest, ACorruptStoredFileIsNeverServedAndIsReported) {
  CertificateCache cache(dir_);
  ASSERT_TRUE(cache.Prepare());
  std::ofstream(dir_ / "test.example") << "-----BEGIN CERTIFICATE-----\ngarbage\n";
  auto m = Make({"test.example"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Find("test.example"), nullptr);
  EXPECT_EQ(LinesWith("a new certificate will be ordered"), 1);
}

TEST_F(CertificateManagerTest, ManyWaitersShareOneOrderAndAFailureBacksOff) {
  auto m = Make({"test.example"});
  ASSERT_TRUE(m);
  std::vector<std::future<Status>> waits;
  for (int i = 0; i < 8; ++i) {
    // The first caller queues the order and the others join it. A thread that starts only after
    // the order has failed meets the back-off instead, so the counts below hold for either timing.
    waits.push_back(std::async(
        std::launch::async, [&] { return m->WaitFor("test.example", std::chrono::seconds(60)); }));
  }
  for (auto& w : waits) EXPECT_FALSE(w.get());
  // These lines are already there, since Order logs the failure before it answers its waiters.
  EXPECT_EQ(LinesWith("ordering a certificate for test.example"), 1);
  EXPECT_EQ(LinesWith("obtaining a certificate for test.example failed"), 1);
  EXPECT_EQ(LinesWith("next try in 60 s"), 1);

  // During the back-off a handshake fails at once with the same reason; nobody is asked.
  Status again = m->WaitFor("test.example", std::chrono::seconds(5));
  ASSERT_FALSE(again);
  // The address shows that the refusal repeats the recorded failure text of the first order.
  EXPECT_NE(again.error().text().find("127.0.0.1:1"), std::string::npos) << again.error().text();
  EXPECT_EQ(LinesWith("ordering"), 1);
}

TEST_F(CertificateManagerTest, ACertificateNearItsEndIsRenewedWhileItIsStillServed) {
  // 80 days gone and 10 left make a life of 90, so the window is 30 days and the renewal is queued
  // during Create.
  Store("test.example", 10 * 86400, 80 * 86400);  // 90 days of life, inside the 30-day window
  // Issued for 10 days only: renewed when a third of it is left, not at once nor at every start.
  Store("fresh.example", 10 * 86400);
  auto m = Make({"fresh.example", "test.example"});
  ASSERT_TRUE(m);
  ASSERT_NE(m->Find("test.example"), nullptr);
  EXPECT_TRUE(m->WaitFor("test.example", std::chrono::seconds(5)));
  // The renewal has no waiter to report its end, so the log is polled, for about 20 s at most.
  for (int i = 0; i < 400 && LinesWith("test.example failed") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(LinesWith("renewing a certificate for test.example"), 1);
  EXPECT_EQ(LinesWith("fresh.example"), 0);  // its renewal would have come first, in name order
  EXPECT_EQ(LinesWith("the current certificate is still served"), 1);
  EXPECT_NE(m->Find("test.example"), nullptr);
}

TEST_F(CertificateManagerTest, AStopDuringAnOrderSaysItWasAbandonedNotThatItFailed) {
  // An authority that takes the connection and never answers: the order hangs until the stop.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port is still zero here, so the system picks a free one; getsockname then reads it back
  // for the URL.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  // The kernel completes connections into the backlog without an accept call, so the client
  // connects and then waits for an answer that does not come.
  ASSERT_EQ(::listen(listener, 8), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  authority_ = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/directory";

  auto m = Make({"test.example"});
  ASSERT_TRUE(m);
  std::promise<Status> waited;
  m->Prepare("test.example", [&](Status s) { waited.set_value(std::move(s)); });
  // Waits up to about 4 s for the order to begin; a stop before that would leave the name in the
  // queue and no abandoned order to report.
  for (int i = 0; i < 400 && LinesWith("ordering a certificate") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m->Stop();
  EXPECT_FALSE(waited.get_future().get());
  // Stop has joined the worker, so whatever Order logs is complete by now.
  EXPECT_EQ(LinesWith("the order for test.example was abandoned: the server is stopping"), 1);
  EXPECT_EQ(LinesWith("next try"), 0);
  ::close(listener);
}

TEST_F(CertificateManagerTest, TheTlsContextChoosesByNameAndRefusesOthers) {
  Store("test.example", 60 * 86400);
  Store("www.test.example", 60 * 86400);
  // The third name is allowed but has nothing stored, which separates a missing certificate from a
  // foreign name in the refusals below.
  auto m = Make({"test.example", "www.test.example", "nocert.example"});
  ASSERT_TRUE(m);
  Result<SSL_CTX*> ctx = m->NewServerContext();
  ASSERT_TRUE(ctx);

  const auto plain = testing::Handshake(*ctx, {.server_name = "test.example"});
  EXPECT_TRUE(plain.ok);
  EXPECT_EQ(plain.subject_cn, "test.example");
  EXPECT_EQ(plain.alpn, "http/1.1");
  EXPECT_EQ(plain.version, "TLSv1.3");
  EXPECT_EQ(testing::Handshake(*ctx, {.server_name = "www.test.example"}).subject_cn,
            "www.test.example");
  EXPECT_TRUE(
      testing::Handshake(*ctx, {.server_name = "test.example", .max_version = TLS1_2_VERSION}).ok);

  const struct {
    const char* what;
    testing::ClientSettings client;
  } refused[] = {
      {"foreign name", {.server_name = "other.example"}},
      {"no name", {}},
      {"TLS 1.1", {.server_name = "test.example", .max_version = TLS1_1_VERSION}},
      {"allowed name, no certificate to be had", {.server_name = "nocert.example"}},
  };
  for (const auto& r : refused) EXPECT_FALSE(testing::Handshake(*ctx, r.client).ok) << r.what;
  EXPECT_EQ(LinesWith("ordering a certificate for other.example"), 0);
  // The context is the caller's to free, and this happens while the manager it refers to still
  // exists.
  SSL_CTX_free(*ctx);
}

// A session of one of our names resumes under that name only: on TLS 1.2 the library reports a
// resumed session's name, not the one the client sends, to the name check.
TEST_F(CertificateManagerTest, ASessionResumesOnlyUnderOneOfOurNames) {
  Store("test.example", 60 * 86400);
  auto m = Make({"test.example"});
  ASSERT_TRUE(m);
  Result<SSL_CTX*> ctx = m->NewServerContext();
  ASSERT_TRUE(ctx);
  const auto first =
      testing::Handshake(*ctx, {.server_name = "test.example", .max_version = TLS1_2_VERSION});
  ASSERT_TRUE(first.ok);
  ASSERT_NE(first.session, nullptr);
  const auto again = testing::Handshake(*ctx, {.server_name = "test.example",
                                               .max_version = TLS1_2_VERSION,
                                               .resume = first.session.get()});
  // Proves that the saved session can be resumed at all, so that the refusals below come from the
  // name and not from an unusable session.
  EXPECT_TRUE(again.ok);
  EXPECT_TRUE(again.resumed);
  for (const char* name : {"other.example", ""}) {
    EXPECT_FALSE(testing::Handshake(*ctx, {.server_name = name,
                                           .max_version = TLS1_2_VERSION,
                                           .resume = first.session.get()})
                     .ok)
        << name;
  }
  SSL_CTX_free(*ctx);
}

}  // namespace
}  // namespace platform::acme
