#include "platform/acme/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace platform::acme {
namespace {

// The text of OpenSSL's most recent failure, behind `what`; the failure queue is emptied.
Error OpenSslError(std::string_view what) {
  std::string text(what);
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return Error::Plain(std::move(text));
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BnFree {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct SigFree {
  void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// A big number as exactly 32 big-endian bytes, the width of a P-256 coordinate.
std::string Fixed32(const BIGNUM* bn) {
  std::string out(32, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

bool IsP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {0};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
      1) {
    return false;
  }
  return std::string_view(group, len) == "prime256v1";
}

}  // namespace

std::string Base64Url(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (data.size() - i == 1) {
    const unsigned v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (data.size() - i == 2) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<Key> NewP256Key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return Fail(OpenSslError("acme: making a P-256 key"));
  return Key(key);
}

Result<std::string> KeyToPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(OpenSslError("acme: writing a key"));
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Result<Key> P256KeyFromPem(std::string_view pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Fail(OpenSslError("acme: reading a key"));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail(OpenSslError("acme: reading a key"));
  if (!IsP256(key.get())) return Fail(Error::Plain("acme: the key is not a P-256 EC key"));
  return key;
}

Result<std::string> PublicJwk(EVP_PKEY* key) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
    BN_free(x);
    return Fail(OpenSslError("acme: reading the public key"));
  }
  std::unique_ptr<BIGNUM, BnFree> own_x(x);
  std::unique_ptr<BIGNUM, BnFree> own_y(y);
  // Members in lexical order and without blanks: this exact text is what the thumbprint hashes.
  return R"({"crv":"P-256","kty":"EC","x":")" + Base64Url(Fixed32(x)) + R"(","y":")" +
         Base64Url(Fixed32(y)) + R"("})";
}

Result<std::string> JwkThumbprint(EVP_PKEY* key) {
  Result<std::string> jwk = PublicJwk(key);
  if (!jwk) return Fail(jwk.error());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(jwk->data()), jwk->size(), digest);
  return Base64Url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::string> SignEs256(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::size_t der_size = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &der_size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Fail(OpenSslError("acme: signing"));
  }
  std::string der(der_size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &der_size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Fail(OpenSslError("acme: signing"));
  }
  // JWS wants the two numbers side by side, each 32 bytes, where OpenSSL gives DER.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_size)));
  if (!sig) return Fail(OpenSslError("acme: reading a signature"));
  return Fixed32(ECDSA_SIG_get0_r(sig.get())) + Fixed32(ECDSA_SIG_get0_s(sig.get()));
}

Result<std::string> SignRequest(EVP_PKEY* key, std::string_view kid, std::string_view nonce,
                                std::string_view url, std::string_view payload) {
  std::string header = R"({"alg":"ES256",)";
  if (kid.empty()) {
    Result<std::string> jwk = PublicJwk(key);
    if (!jwk) return Fail(jwk.error());
    header += R"("jwk":)" + *jwk;
  } else {
    header += R"("kid":)" + boost::json::serialize(boost::json::value(kid));
  }
  header += R"(,"nonce":)" + boost::json::serialize(boost::json::value(nonce));
  header += R"(,"url":)" + boost::json::serialize(boost::json::value(url)) + "}";

  const std::string protected64 = Base64Url(header);
  const std::string payload64 = Base64Url(payload);
  Result<std::string> signature = SignEs256(key, protected64 + "." + payload64);
  if (!signature) return Fail(signature.error());
  return R"({"protected":")" + protected64 + R"(","payload":")" + payload64 + R"(","signature":")" +
         Base64Url(*signature) + R"("})";
}

}  // namespace platform::acme
