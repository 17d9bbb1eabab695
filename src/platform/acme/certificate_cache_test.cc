/*
 * Runs the certificate store against a real temporary directory: its permissions, the account
 * key's survival, saving and loading, and the refusal of bad files and names. The fixture gives
 * each test its own root and only names the store below it, so a test must call Prepare before it
 * uses files there. Where lasting storage matters, a second CertificateCache on the same path
 * shows that the answer came from disk.
 */
#include "platform/acme/certificate_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/acme/test_certificates.h"

namespace platform::acme {
namespace {

namespace fs = std::filesystem;
using testing::SelfSigned;

class CertificateCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be an array that can be changed.
    char pattern[] = "/tmp/acme-cache-XXXXXX";
    root_ = ::mkdtemp(pattern);
    dir_ = root_ / ".autocert_cache";
  }
  void TearDown() override { fs::remove_all(root_); }

  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps the nine permission bits and drops the file type, so the result compares directly with
    // 0700 or 0600.
    return st.st_mode & 0777;
  }
  // Writes past the checks of Save, which is how damaged content gets into the store.
  void WriteRaw(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(CertificateCacheTest, MakesAPrivateDirectoryAndTightensALooseOne) {
  CertificateCache cache(dir_);
  ASSERT_TRUE(cache.Prepare());
  EXPECT_EQ(Mode(dir_), 0700u);
  ::chmod(dir_.c_str(), 0755);
  // This call meets an existing directory: 0755 & 077 is 055, not zero, so the mode is tightened.
  ASSERT_TRUE(cache.Prepare());
  EXPECT_EQ(Mode(dir_), 0700u);
}

TEST_F(CertificateCacheTest, ReportsAStoreThatIsAFileOrCannotBeWritten) {
  std::ofstream(dir_) << "not a directory";
  Status s = CertificateCache(dir_).Prepare();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("is not a directory"), std::string::npos) << s.error().text();

  if (::geteuid() != 0) {  // root writes anywhere
    const fs::path locked = root_ / "locked";
    fs::create_directory(locked);
    ::chmod(locked.c_str(), 0500);
    // The parent exists but allows no writing, so making the store inside it fails. The mode is
    // restored afterwards to let TearDown remove the tree.
    Status w = CertificateCache(locked / ".autocert_cache").Prepare();
    EXPECT_FALSE(w);
    ::chmod(locked.c_str(), 0700);
  }
}

TEST_F(CertificateCacheTest, AccountKeyIsMadeOnceAndKept) {
  CertificateCache cache(dir_);
  ASSERT_TRUE(cache.Prepare());
  Result<Key> first = cache.AccountKey();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(Mode(dir_ / std::string(kAccountKeyFile)), 0600u);
  Result<Key> second = CertificateCache(dir_).AccountKey();
  ASSERT_TRUE(second);
  // A JWK thumbprint is a hash over the public key, so equal values show that both objects hold
  // the same key.
  EXPECT_EQ(*JwkThumbprint(first->get()), *JwkThumbprint(second->get()));

  // Another client's key (here: not even a key) is set aside, said so, and never overwritten.
  WriteRaw(std::string(kAccountKeyFile), "someone else's key");
  std::string replaced;
  Result<Key> third = cache.AccountKey(&replaced);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_NE(replaced.find("cannot be used"), std::string::npos) << replaced;
  std::ifstream aside(dir_ / (std::string(kAccountKeyFile) + ".unreadable"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), "someone else's key");
  EXPECT_EQ(Mode(dir_ / std::string(kAccountKeyFile)), 0600u);
  // Shows that the replacement key was stored and not merely returned.
  Result<Key> fourth = CertificateCache(dir_).AccountKey();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(*JwkThumbprint(third->get()), *JwkThumbprint(fourth->get()));

  // One set aside before stays as it was beside the next.
  WriteRaw(std::string(kAccountKeyFile), "a key damaged later");
  // ".unreadable" is still taken from the step before, so this file moves to ".unreadable.1".
  ASSERT_TRUE(cache.AccountKey(&replaced));
  EXPECT_NE(replaced.find(".unreadable.1"), std::string::npos) << replaced;
  for (const auto& [file, content] :
       {std::pair<std::string, std::string>{".unreadable", "someone else's key"},
        {".unreadable.1", "a key damaged later"}}) {
    std::ifstream kept(dir_ / (std::string(kAccountKeyFile) + file));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), content) << file;
  }
}

TEST_F(CertificateCacheTest, SavedCertificateIsPrivateAndLoadsAgain) {
  CertificateCache cache(dir_);
  ASSERT_TRUE(cache.Prepare());
  const auto now = std::chrono::system_clock::now();
  // The star opens the result, which must be a success; the null inside it says that nothing is
  // stored.
  EXPECT_EQ(*cache.Load("test.example", now), nullptr);  // nothing stored yet

  const auto pem = SelfSigned("test.example", 90 * 86400);
  Result<CertPtr> saved = cache.Save("test.example", pem.key_pem, pem.cert_pem, now);
  ASSERT_TRUE(saved) << saved.error().FullText();
  EXPECT_EQ(Mode(dir_ / "test.example"), 0600u);

  Result<CertPtr> loaded = CertificateCache(dir_).Load("test.example", now);
  ASSERT_TRUE(loaded) << loaded.error().FullText();
  ASSERT_NE(*loaded, nullptr);
  EXPECT_EQ(X509_cmp((*loaded)->leaf, (*saved)->leaf), 0);
  // The certificate is made for 90 days, and the bound of 89 leaves a day of slack for rounding
  // and the test's own running time.
  EXPECT_GT((*loaded)->not_after, now + std::chrono::hours(24 * 89));
}

TEST_F(CertificateCacheTest, AStoredFileThatCannotBeServedIsRefused) {
  CertificateCache cache(dir_);
  ASSERT_TRUE(cache.Prepare());
  const auto now = std::chrono::system_clock::now();
  // Each pair is meant to fail for one reason: `other` has the right name but its own key,
  // `foreign` is sound but for another name, and `expired` ended ten seconds ago.
  const auto good = SelfSigned("test.example", 86400);
  const auto other = SelfSigned("test.example", 86400);
  const auto foreign = SelfSigned("other.example", 86400);
  const auto expired = SelfSigned("test.example", -10);
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"garbage", "not a certificate at all"},
      {"empty", ""},
      {"truncated", good.key_pem + good.cert_pem.substr(0, good.cert_pem.size() / 2)},
      // The leaf is whole, the intermediate behind it is cut: served, no client would trust it.
      {"truncated chain",
       good.key_pem + good.cert_pem + other.cert_pem.substr(0, other.cert_pem.size() / 2)},
      {"key only", good.key_pem},
      {"certificate only", good.cert_pem},
      {"key of another certificate", other.key_pem + good.cert_pem},
      {"another name", foreign.key_pem + foreign.cert_pem},
      {"expired", expired.key_pem + expired.cert_pem},
  };
  // Each round overwrites the same file. Garbage, the empty file and the lone certificate stop at
  // the missing key; the lone key and the cut leaf stop at the missing certificate; the rest fail
  // the chain, key, name or expiry check.
  for (const auto& c : cases) {
    WriteRaw("test.example", c.content);
    EXPECT_FALSE(cache.Load("test.example", now)) << c.what;
  }
  // A fresh issue refused the same way is never stored.
  EXPECT_FALSE(cache.Save("test.example", foreign.key_pem, foreign.cert_pem, now));
}

TEST_F(CertificateCacheTest, NamesThatWouldLeaveTheDirectoryAreRefused) {
  CertificateCache cache(dir_);
  ASSERT_TRUE(cache.Prepare());
  const auto now = std::chrono::system_clock::now();
  // No such files exist, and a missing file would load as a successful null. A failure here
  // therefore proves that the name itself was refused, for its leading dot, its slash or being
  // empty.
  for (const char* name : {"../x", "a/b", ".hidden", ""}) {
    EXPECT_FALSE(cache.Load(name, now)) << name;
  }
}

}  // namespace
}  // namespace platform::acme
