/*
 * Keeps certificates and the ACME account key as PEM files in one directory. Load and Save both
 * pass their text through ParseCertifiedKey, so what Save writes has met the checks that Load
 * applies later. WriteFile is the one way content reaches the disk, for Save and AccountKey alike,
 * and it needs the directory that Prepare makes. The cache object holds nothing but the path, so a
 * call works from what is on disk at that moment.
 */
#include "platform/acme/certificate_cache.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>

namespace platform::acme {
namespace {

namespace fs = std::filesystem;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

std::string SystemText(int error) { return std::strerror(error); }

// Reads a whole file; nothing when it does not exist.
Result<std::optional<std::string>> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(Error::Plain("acme: reading " + path.string() + ": " + SystemText(errno)));
  }
  std::ostringstream content;
  content << in.rdbuf();
  return std::optional<std::string>(content.str());
}

// A stored name is a host name: nothing that could leave the directory or hide a file.
bool IsStorableName(const std::string& name) {
  // 253 characters is the longest a DNS name can be in text form. Refusing a leading dot covers
  // "." and ".." as well as hidden files.
  if (name.empty() || name.size() > 253 || name.front() == '.') return false;
  // A zero byte would cut the path short at the system call, so that a different file would be
  // opened.
  return name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

// Both calls accept null, so an object left half filled by an early return of ParseCertifiedKey is
// released as well.
CertifiedKey::~CertifiedKey() {
  X509_free(leaf);
  sk_X509_pop_free(intermediates, X509_free);
}

Result<CertPtr> ParseCertifiedKey(std::string_view key_pem, std::string_view chain_pem,
                                  const std::string& name,
                                  std::chrono::system_clock::time_point now) {
  auto cert = std::make_shared<CertifiedKey>();
  {
    // The buffer reads the caller's bytes in place, and the length is passed because a string_view
    // need not end in a zero byte.
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    cert->key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  }
  // Empties OpenSSL's error queue for this thread, so that the reason examined after the chain
  // loop can come only from that loop.
  ERR_clear_error();
  if (!cert->key) return Fail(Error::Plain("no readable private key"));

  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size())));
  cert->intermediates = sk_X509_new_null();
  // File order decides the roles: the first certificate is the leaf and those after it are
  // intermediates. `cert` takes ownership of each one.
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (cert->leaf == nullptr) {
      cert->leaf = x;
    } else {
      sk_X509_push(cert->intermediates, x);
    }
  }
  // The reader stops at the end of the text ("no start line") or at a block it cannot read. A
  // chain cut inside an intermediate would otherwise be served without it, and no client could
  // build a path to the root.
  const unsigned long stopped_at = ERR_peek_last_error();
  // With a leaf and one whole intermediate, the third read finds no further BEGIN line and the
  // chain counts as complete. A block that begins but breaks off leaves another reason and is
  // refused below.
  const bool chain_complete =
      ERR_GET_LIB(stopped_at) == ERR_LIB_PEM && ERR_GET_REASON(stopped_at) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (cert->leaf == nullptr) return Fail(Error::Plain("no readable certificate"));
  if (!chain_complete) return Fail(Error::Plain("a certificate of the chain cannot be read"));
  if (X509_check_private_key(cert->leaf, cert->key.get()) != 1) {
    ERR_clear_error();
    return Fail(Error::Plain("the key does not belong to the certificate"));
  }
  // The result is 1 for a match, 0 for none and negative for an error, so anything but 1 is
  // refused.
  if (X509_check_host(cert->leaf, name.data(), name.size(), 0, nullptr) != 1) {
    return Fail(Error::Plain("the certificate is not for " + name));
  }
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notBefore(cert->leaf), &tm) != 1) {
    return Fail(Error::Plain("unreadable start date"));
  }
  // The broken-down time is in UTC, hence timegm; mktime would shift it by the local time zone.
  cert->not_before = std::chrono::system_clock::from_time_t(timegm(&tm));
  tm = {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert->leaf), &tm) != 1) {
    return Fail(Error::Plain("unreadable expiry date"));
  }
  cert->not_after = std::chrono::system_clock::from_time_t(timegm(&tm));
  // A certificate whose expiry equals `now` already counts as expired.
  if (cert->not_after <= now) return Fail(Error::Plain("the certificate has expired"));
  return CertPtr(std::move(cert));
}

Status CertificateCache::Prepare() const {
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return Fail(
          Error::Plain("acme: certificate store " + dir_.string() + ": " + SystemText(errno)));
    }
    std::error_code ec;
    // The error code is not looked at, because the mkdir below fails in turn when a parent is
    // missing and reports why.
    fs::create_directories(dir_.parent_path(), ec);
    // EEXIST is accepted: another process may have made the directory since the stat above.
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Error::Plain("acme: cannot create the certificate store " + dir_.string() + ": " +
                               SystemText(errno)));
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return Fail(
        Error::Plain("acme: the certificate store " + dir_.string() + " is not a directory"));
  } else if ((st.st_mode & 077) != 0) {
    // Private keys live here: nobody else may look in.
    ::chmod(dir_.c_str(), 0700);
  }
  // Creating and renaming files inside a directory takes both write and search permission.
  if (::access(dir_.c_str(), W_OK | X_OK) != 0) {
    return Fail(Error::Plain("acme: the certificate store " + dir_.string() +
                             " cannot be written: " + SystemText(errno)));
  }
  return {};
}

Status CertificateCache::WriteFile(const std::string& file, const std::string& content) const {
  const fs::path target = dir_ / file;
  // The temporary file sits in the same directory because rename replaces a file in one step only
  // within a file system. The process id keeps two processes from writing to the same one.
  const fs::path temp = dir_ / (file + ".tmp" + std::to_string(::getpid()));
  // The mode is given at creation, so a new file with a private key is at no moment open to
  // others. O_TRUNC drops what an earlier, interrupted run left under this name.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Fail(Error::Plain("acme: writing " + target.string() + ": " + SystemText(errno)));
  }
  std::size_t written = 0;
  // write may take only part of the content, so the loop goes on from `written`; an interrupting
  // signal just repeats the attempt.
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, since close and unlink may change errno.
      const int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return Fail(Error::Plain("acme: writing " + target.string() + ": " + SystemText(error)));
    }
    written += static_cast<std::size_t>(n);
  }
  // The order matters: the data is forced to disk before the rename gives it the final name, or a
  // crash could leave that name on an incomplete file. Until the rename succeeds, an earlier
  // target stays as it was.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return Fail(Error::Plain("acme: writing " + target.string() + ": " + SystemText(error)));
  }
  return {};
}

Result<Key> CertificateCache::AccountKey(std::string* replaced) const {
  const fs::path path = dir_ / std::string(kAccountKeyFile);
  Result<std::optional<std::string>> stored = ReadFile(path);
  // A file that exists but cannot be read ends the call here. Only a missing file or an unusable
  // key leads to a new one.
  if (!stored) return Fail(stored.error());
  if (stored->has_value()) {
    Result<Key> key = P256KeyFromPem(**stored);
    if (key) return key;
    // The account is only a handle at the authority: a new key registers a new one. The file
    // found may be the operator's own (another client's key): it is set aside, not overwritten,
    // nor is one set aside before ("acme_account+key.unreadable.1" and on for the later ones).
    const std::string aside_name = std::string(kAccountKeyFile) + ".unreadable";
    fs::path aside = dir_ / aside_name;
    struct stat taken {};
    // lstat also counts a dangling symbolic link as taken. With ".unreadable" and ".unreadable.1"
    // present, the loop ends at ".unreadable.2".
    for (int n = 1; ::lstat(aside.c_str(), &taken) == 0; ++n) {
      aside = dir_ / (aside_name + "." + std::to_string(n));
    }
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      return Fail(Error::Plain("acme: setting aside the unreadable account key " + path.string() +
                               ": " + SystemText(errno)));
    }
    if (replaced != nullptr) {
      *replaced = "acme: the stored account key cannot be used (" + key.error().text() +
                  "); it is kept as " + aside.string() + " and a new account key is made";
    }
  }
  Result<Key> key = NewP256Key();
  if (!key) return Fail(key.error());
  Result<std::string> pem = KeyToPem(key->get());
  if (!pem) return Fail(pem.error());
  // The key is handed out only once it is stored; otherwise an account registered with it would be
  // lost at the next start.
  if (Status s = WriteFile(std::string(kAccountKeyFile), *pem); !s) return Fail(s.error());
  return key;
}

Result<CertPtr> CertificateCache::Load(const std::string& name,
                                       std::chrono::system_clock::time_point now) const {
  if (!IsStorableName(name)) return Fail(Error::Plain("acme: " + name + " is not a host name"));
  Result<std::optional<std::string>> stored = ReadFile(dir_ / name);
  if (!stored) return Fail(stored.error());
  // A success holding null means nothing is stored, so callers test the result first and the
  // pointer second.
  if (!stored->has_value()) return CertPtr();
  // The key comes first; PEM readers skip what is not theirs, so both read the whole text.
  Result<CertPtr> cert = ParseCertifiedKey(**stored, **stored, name, now);
  if (!cert) return Fail(cert.error().Wrap("acme: the stored certificate for " + name));
  return cert;
}

Result<CertPtr> CertificateCache::Save(const std::string& name, const std::string& key_pem,
                                       const std::string& chain_pem,
                                       std::chrono::system_clock::time_point now) const {
  if (!IsStorableName(name)) return Fail(Error::Plain("acme: " + name + " is not a host name"));
  // Checked before anything is written, so a refused certificate leaves the stored one in place.
  Result<CertPtr> cert = ParseCertifiedKey(key_pem, chain_pem, name, now);
  if (!cert) return Fail(cert.error().Wrap("acme: the issued certificate for " + name));
  std::string content = key_pem;
  // A PEM BEGIN marker must start its own line; run onto the key's END line, the first certificate
  // could not be read.
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += chain_pem;
  if (Status s = WriteFile(name, content); !s) return Fail(s.error());
  return cert;
}

}  // namespace platform::acme
