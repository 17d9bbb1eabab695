#pragma once
// Test helpers: self-signed certificates made on the spot, and PEM texts of them.

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "platform/acme/jws.h"

namespace platform::acme::testing {

struct PemPair {
  std::string key_pem;
  std::string cert_pem;
};

// A self-signed P-256 certificate for `name` valid from `issued_seconds_ago` until
// `valid_seconds` from now (negative: it expired that long ago, an hour after it was issued).
inline PemPair SelfSigned(const std::string& name, long valid_seconds,
                          long issued_seconds_ago = 60) {
  Key key = *NewP256Key();
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  if (valid_seconds > 0) {
    X509_gmtime_adj(X509_getm_notBefore(x), -issued_seconds_ago);
    X509_gmtime_adj(X509_getm_notAfter(x), valid_seconds);
  } else {
    X509_gmtime_adj(X509_getm_notBefore(x), valid_seconds - 3600);
    X509_gmtime_adj(X509_getm_notAfter(x), valid_seconds);
  }
  X509_set_pubkey(x, key.get());
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, subject);
  const std::string san = "DNS:" + name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, key.get(), EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  PemPair pair{*KeyToPem(key.get()), std::string(data, static_cast<std::size_t>(size))};
  BIO_free(bio);
  X509_free(x);
  return pair;
}

}  // namespace platform::acme::testing
