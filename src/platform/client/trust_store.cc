/*
 * Builds an OpenSSL certificate store from an optional CA file and directory; with both paths
 * empty the store holds no certificates.
 */
#include "platform/client/trust_store.h"

#include <openssl/x509_vfy.h>

namespace platform::client::internal {

void TrustStore::Free::operator()(void* store) const {
  X509_STORE_free(static_cast<X509_STORE*>(store));
}

Result<TrustStore> TrustStore::Load(const Sources& sources) {
  TrustStore trust;
  // Ownership starts here, so a failed load below frees the partly filled store on return.
  trust.store_.reset(X509_STORE_new());
  auto* store = static_cast<X509_STORE*>(trust.store_.get());
  if (store == nullptr) return Fail(Error::Plain("the certificate store could not be made"));
  if (!sources.file.empty() && X509_STORE_load_file(store, sources.file.c_str()) != 1) {
    return Fail(Error::Plain("the CA file " + sources.file + " could not be read"));
  }
  // This only registers the directory; OpenSSL looks certificates up in it by subject-name hash
  // during verification.
  if (!sources.dir.empty() && X509_STORE_load_path(store, sources.dir.c_str()) != 1) {
    return Fail(Error::Plain("the CA directory " + sources.dir + " could not be used"));
  }
  return trust;
}

}  // namespace platform::client::internal
