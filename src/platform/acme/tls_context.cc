// The TLS server context of the certificate manager: protocol floor, cipher suites, ALPN and
// the per-name certificate choice.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

#include "platform/acme/certificate_manager.h"
#include "platform/acme/client_hello.h"

namespace platform::acme {
namespace {

// ECDHE with AEAD ciphers only for TLS 1.2; TLS 1.3 keeps OpenSSL's own (all AEAD) suites.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;  // a client without http/1.1 in its list goes on without ALPN
}

// Refuses a hello that names none of our names, from the name the client sends in this hello.
// The name callback below cannot tell: on a TLS 1.2 resumption the library reports the resumed
// session's name there, so a session of one of our names would resume under any other or none.
int CheckHelloName(SSL* ssl, int* alert, void* arg) {
  auto* manager = static_cast<CertificateManager*>(arg);
  const unsigned char* extension = nullptr;
  std::size_t size = 0;
  HelloPeek sent;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &extension, &size) == 1) {
    sent = ServerNameInExtension({reinterpret_cast<const char*>(extension), size});
  }
  if (sent.state != HelloPeek::State::kName || !manager->Allows(sent.name)) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int ChooseCertificate(SSL* ssl, int* alert, void* arg) {
  auto* manager = static_cast<CertificateManager*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  // Without a name, or with one that is not ours, there is nothing to show and nothing to order.
  if (name == nullptr || !manager->Allows(name)) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  CertPtr cert = manager->Find(name);
  if (!cert) {
    // The server prepares the name before the handshake; a hello it could not read first (or a
    // second hello naming another name) gets here without one. This runs on an I/O thread, which
    // must not wait for the certificate authority: the order starts in the background and this
    // handshake is refused; a later one finds the certificate.
    manager->Prepare(name, [](Status) {});
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  if (SSL_use_cert_and_key(ssl, cert->leaf, cert->key.get(), cert->intermediates, 1) != 1) {
    ERR_clear_error();
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<SSL_CTX*> CertificateManager::NewServerContext() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    ERR_clear_error();
    return Fail(Error::Plain("tls: cannot make a server context"));
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) != 1) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return Fail(Error::Plain("tls: the cipher list is refused"));
  }
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  SSL_CTX_set_client_hello_cb(ctx, CheckHelloName, this);
  SSL_CTX_set_tlsext_servername_callback(ctx, ChooseCertificate);
  SSL_CTX_set_tlsext_servername_arg(ctx, this);
  return ctx;
}

}  // namespace platform::acme
