#pragma once

#include <memory>
#include <string>

#include "platform/base/error.h"

namespace platform::client::internal {

// The certificates outgoing TLS connections are checked against, read once and shared by every
// connection of a client. Left to itself, libcurl reads its CA file again for each new
// connection, which costs more than the connection's handshake (a system bundle of 140
// certificates takes milliseconds), and a wave of new connections pays it each time.
class TrustStore {
 public:
  // What to read: SSL_CERT_FILE and SSL_CERT_DIR when either is set, which then replace the
  // default store as a whole; otherwise the CA file and directory libcurl was built to use.
  struct Sources {
    std::string file;  // a PEM file of certificates, or empty
    std::string dir;   // a directory of certificates named by their subject hash, or empty
  };

  // Reads the certificates; fails with a text naming the file or directory that can't be read.
  // Only a directory is looked up as connections need it; a file is read here, once.
  static Result<TrustStore> Load(const Sources& sources);

  // The X509_STORE*, shared: an SSL_CTX takes its own reference.
  [[nodiscard]] void* store() const { return store_.get(); }

 private:
  struct Free {
    void operator()(void* store) const;
  };
  std::unique_ptr<void, Free> store_;
};

}  // namespace platform::client::internal
