#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/acme/jws.h"
#include "platform/base/error.h"

namespace platform::acme {

// A certificate ready to serve: its private key, the leaf and the intermediates behind it.
//
// Thread safety: immutable once made; shared between handshakes.
struct CertifiedKey {
  CertifiedKey() = default;
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

  Key key;
  X509* leaf = nullptr;
  STACK_OF(X509) * intermediates = nullptr;
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
};
using CertPtr = std::shared_ptr<const CertifiedKey>;

// Reads a private key followed by a PEM chain and checks that it can be served for `name` at
// `now`: the key matches the leaf, the leaf names `name` and has not expired. Fails with the
// reason otherwise.
[[nodiscard]] Result<CertPtr> ParseCertifiedKey(std::string_view key_pem,
                                                std::string_view chain_pem, const std::string& name,
                                                std::chrono::system_clock::time_point now);

// The certificate store ".autocert_cache" in the data directory: one file per name holding its
// key and chain, and the ACME account key. The directory is made 0700 and each file 0600; files
// are written to a temporary name and renamed, so a reader never sees half a file.
//
// Thread safety: safe for concurrent use; distinct names touch distinct files.
class CertificateCache {
 public:
  explicit CertificateCache(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }
  // Creates the directory (0700) when missing. Fails with a clear text when it cannot be made,
  // is not a directory, or cannot be written.
  [[nodiscard]] Status Prepare() const;
  // Returns the stored account key, making and storing a new one on first use. A stored file
  // that holds no P-256 key is kept beside it as "acme_account+key.unreadable" and replaced by
  // a new key; `replaced`, when given, then says why.
  [[nodiscard]] Result<Key> AccountKey(std::string* replaced = nullptr) const;
  // Returns the stored certificate for `name`; null when there is none; a failure saying why
  // when the stored file cannot be served (corrupt, another name, expired).
  [[nodiscard]] Result<CertPtr> Load(const std::string& name,
                                     std::chrono::system_clock::time_point now) const;
  // Checks a newly issued certificate as Load would, then stores it.
  [[nodiscard]] Result<CertPtr> Save(const std::string& name, const std::string& key_pem,
                                     const std::string& chain_pem,
                                     std::chrono::system_clock::time_point now) const;

 private:
  [[nodiscard]] Status WriteFile(const std::string& file, const std::string& content) const;

  std::filesystem::path dir_;
};

// The name of the account key's file in the store.
inline constexpr std::string_view kAccountKeyFile = "acme_account+key";

}  // namespace platform::acme
