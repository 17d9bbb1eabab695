#pragma once
// Test helpers: a TLS client and server talking over an in-memory BIO pair.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace platform::acme::testing {

struct HandshakeResult {
  bool ok = false;
  std::string alpn;
  std::string version;
  std::string subject_cn;
  bool resumed = false;                  // the session given was taken up
  std::shared_ptr<SSL_SESSION> session;  // the client's session afterwards
};

struct ClientSettings {
  std::string server_name;  // empty: no SNI
  int max_version = 0;      // 0: the library's highest
  bool offer_alpn = true;
  SSL_SESSION* resume = nullptr;  // a session of an earlier handshake to offer
};

// Makes a client SSL whose every byte goes into `to_server` and comes from it.
inline SSL* NewClient(SSL_CTX* client_ctx, BIO* end, const ClientSettings& settings) {
  SSL* client = SSL_new(client_ctx);
  SSL_set_bio(client, end, end);
  SSL_set_connect_state(client);
  if (!settings.server_name.empty()) SSL_set_tlsext_host_name(client, settings.server_name.c_str());
  if (settings.max_version != 0) SSL_set_max_proto_version(client, settings.max_version);
  if (settings.offer_alpn) {
    static const unsigned char kProtos[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(client, kProtos, sizeof kProtos);
  }
  if (settings.resume != nullptr) SSL_set_session(client, settings.resume);
  return client;
}

// Runs a whole handshake between a client made from `settings` and a server on `server_ctx`.
inline HandshakeResult Handshake(SSL_CTX* server_ctx, const ClientSettings& settings) {
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(client_ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_min_proto_version(client_ctx, TLS1_VERSION);
  SSL_CTX_set_security_level(client_ctx, 0);
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  BIO_new_bio_pair(&client_end, 0, &server_end, 0);
  SSL* client = NewClient(client_ctx, client_end, settings);
  SSL* server = SSL_new(server_ctx);
  SSL_set_bio(server, server_end, server_end);
  SSL_set_accept_state(server);

  HandshakeResult result;
  bool client_done = false;
  bool server_done = false;
  for (int round = 0; round < 50 && !(client_done && server_done); ++round) {
    if (!client_done) {
      const int r = SSL_do_handshake(client);
      if (r == 1)
        client_done = true;
      else if (SSL_get_error(client, r) != SSL_ERROR_WANT_READ)
        break;
    }
    if (!server_done) {
      const int r = SSL_do_handshake(server);
      if (r == 1)
        server_done = true;
      else if (SSL_get_error(server, r) != SSL_ERROR_WANT_READ)
        break;
    }
  }
  result.ok = client_done && server_done;
  if (result.ok) {
    const unsigned char* alpn = nullptr;
    unsigned int alpn_size = 0;
    SSL_get0_alpn_selected(client, &alpn, &alpn_size);
    result.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_size);
    result.version = SSL_get_version(client);
    result.resumed = SSL_session_reused(client) == 1;
    result.session.reset(SSL_get1_session(client), SSL_SESSION_free);
    if (X509* peer = SSL_get1_peer_certificate(client)) {
      char cn[256] = {0};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      result.subject_cn = cn;
      X509_free(peer);
    }
  }
  ERR_clear_error();
  if (result.ok) {
    // Ended as if closed properly: a session freed otherwise is not offered for resumption.
    SSL_set_shutdown(client, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_set_shutdown(server, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  }
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(client_ctx);
  return result;
}

// The bytes of a client's first flight (its ClientHello) for `settings`.
inline std::string ClientHelloBytes(const ClientSettings& settings) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  BIO* client_end = nullptr;
  BIO* other_end = nullptr;
  BIO_new_bio_pair(&client_end, 0, &other_end, 0);
  SSL* client = NewClient(ctx, client_end, settings);
  SSL_do_handshake(client);
  std::string bytes;
  char buffer[4096];
  int n = 0;
  while ((n = BIO_read(other_end, buffer, sizeof buffer)) > 0) bytes.append(buffer, n);
  ERR_clear_error();
  SSL_free(client);
  BIO_free(other_end);
  SSL_CTX_free(ctx);
  return bytes;
}

}  // namespace platform::acme::testing
