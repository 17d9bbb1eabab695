/*
 * Obtains a TLS certificate for one name from an ACME authority, proving control of the name by
 * http-01. Obtain drives the whole run: directory and account are set up once and remembered, then
 * an order is created, its authorizations are met in turn, a CSR under a new key is sent and the
 * PEM chain downloaded. All but the directory and nonce fetches go through Signed, which uses up
 * and refills the single nonce_, so calls on one client must not overlap. Challenge answers reach
 * the authority through the ChallengeStore.
 */
#include "platform/acme/acme_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cctype>
#include <thread>

namespace platform::acme {
namespace {

namespace json = boost::json;

// Retries come on top of the first attempt, so one request is posted at most 11 times.
constexpr int kNonceRetries = 10;
constexpr std::string_view kBadNonce = "urn:ietf:params:acme:error:badNonce";

// Parses a JSON object; anything else reads as an empty object.
json::object ParseObject(const std::string& text) {
  boost::system::error_code ec;
  // With an error code the parse does not throw, so an HTML error page simply becomes an object
  // without fields.
  json::value value = json::parse(text, ec);
  if (ec || !value.is_object()) return {};
  return std::move(value.as_object());
}

// A missing key and a value of another type both give an empty string, which callers treat as
// absent.
std::string Text(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return {};
  return std::string(value->as_string());
}

// The problem document of a refusal as "type: detail" with the common prefix dropped.
std::string ProblemText(const Reply& reply) {
  const json::object problem = ParseObject(reply.body);
  std::string type = Text(problem, "type");
  constexpr std::string_view kPrefix = "urn:ietf:params:acme:error:";
  if (type.rfind(kPrefix, 0) == 0) type.erase(0, kPrefix.size());
  std::string detail = Text(problem, "detail");
  // A 403 with type "urn:ietf:params:acme:error:unauthorized" and detail "No" gives "status 403:
  // unauthorized: No"; a body that is not JSON leaves "status 403".
  std::string text = "status " + std::to_string(reply.status);
  if (!type.empty()) text += ": " + type;
  if (!detail.empty()) text += ": " + detail;
  return text;
}

// The text of a failed challenge or authorization: the challenge's own error when it has one.
std::string AuthorizationFailure(const json::object& authz) {
  const json::value* challenges = authz.if_contains("challenges");
  if (challenges != nullptr && challenges->is_array()) {
    for (const json::value& c : challenges->as_array()) {
      if (!c.is_object()) continue;
      const json::value* error = c.as_object().if_contains("error");
      if (error == nullptr || !error->is_object()) continue;
      // ProblemText wants a Reply, so the error is wrapped in one. No HTTP status belongs to it,
      // which is why that part is cut off again below.
      Reply reply;
      reply.body = json::serialize(*error);
      std::string text = ProblemText(reply);
      // "status N: dns: no record" becomes "dns: no record". Without type and detail there is no
      // colon, and the text stays whole.
      return text.substr(text.find(':') == std::string::npos ? 0 : text.find(':') + 2);
    }
  }
  return "the authorization is " + Text(authz, "status");
}

struct X509ReqFree {
  void operator()(X509_REQ* req) const { X509_REQ_free(req); }
};

}  // namespace

// Accepts both forms of Retry-After, a number of seconds or an HTTP date. An empty or unreadable
// value gives nullopt, so the caller chooses the default.
std::optional<std::chrono::seconds> ParseRetryAfter(const std::string& value,
                                                    std::chrono::system_clock::time_point now) {
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })) {
    // Nine digits fit even a 32-bit long; more could make stol throw, so they are capped.
    if (value.size() > 9) return std::chrono::seconds(999'999'999);
    return std::chrono::seconds(std::stol(value));
  }
  const time_t when = curl_getdate(value.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  const auto wait = std::chrono::system_clock::from_time_t(when) - now;
  // A date already past gives zero instead of a negative wait.
  return std::max(std::chrono::seconds(0), std::chrono::duration_cast<std::chrono::seconds>(wait));
}

// Puts the name into both the common name and the subject alternative name. The key must hold its
// private half, since it also signs; the result is binary DER, not PEM.
Result<std::string> MakeCsr(EVP_PKEY* key, const std::string& name) {
  std::unique_ptr<X509_REQ, X509ReqFree> req(X509_REQ_new());
  if (!req) return Fail(Error::Plain("acme: making a certificate request"));
  // The subject belongs to the request and must not be freed separately.
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key);
  STACK_OF(X509_EXTENSION)* extensions = sk_X509_EXTENSION_new_null();
  const std::string san = "DNS:" + name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  if (ext == nullptr) {
    // The stack is still empty, so freeing the container alone is enough.
    sk_X509_EXTENSION_free(extensions);
    // OpenSSL queues errors per thread; one left behind could be taken for the failure of a later
    // call.
    ERR_clear_error();
    return Fail(Error::Plain("acme: " + name + " cannot stand in a certificate"));
  }
  sk_X509_EXTENSION_push(extensions, ext);
  X509_REQ_add_extensions(req.get(), extensions);
  // The request now holds its own encoding of the extensions, so the stack and the extension it
  // owns are released here.
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  // The signature covers subject, key and extensions, so it has to come after all of them.
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    ERR_clear_error();
    return Fail(Error::Plain("acme: signing the certificate request"));
  }
  // A null pointer makes i2d allocate the buffer, hence the OPENSSL_free below.
  unsigned char* der = nullptr;
  const int size = i2d_X509_REQ(req.get(), &der);
  if (size <= 0) return Fail(Error::Plain("acme: writing the certificate request"));
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

// The transport gets the same stop flag as the waits here. A null flag means the waits always run
// their full length.
AcmeClient::AcmeClient(std::string directory_url, EVP_PKEY* account_key, ChallengeStore& challenges,
                       const std::atomic<bool>* cancelled)
    : directory_url_(std::move(directory_url)),
      account_key_(account_key),
      challenges_(challenges),
      cancelled_(cancelled),
      transport_(cancelled) {}

void AcmeClient::Sleep(std::chrono::milliseconds wait) {
  // In small steps, so that a stop does not wait for a long Retry-After.
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (cancelled_ != nullptr && cancelled_->load()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Status AcmeClient::LoadDirectory() {
  // new_order_url_ doubles as the mark that the directory has been loaded.
  if (!new_order_url_.empty()) return {};
  Result<Reply> reply = transport_.Get(directory_url_);
  if (!reply) return Fail(reply.error());
  if (reply->status != 200) {
    return Fail(Error::Plain("acme: directory " + directory_url_ + ": " + ProblemText(*reply)));
  }
  const json::object directory = ParseObject(reply->body);
  new_nonce_url_ = Text(directory, "newNonce");
  new_account_url_ = Text(directory, "newAccount");
  new_order_url_ = Text(directory, "newOrder");
  if (new_nonce_url_.empty() || new_account_url_.empty() || new_order_url_.empty()) {
    // Clearing the mark makes the next call fetch the directory again instead of accepting an
    // incomplete one.
    new_order_url_.clear();
    return Fail(Error::Plain("acme: directory " + directory_url_ + " is not an ACME directory"));
  }
  return {};
}

// An empty payload only reads a resource. Replies come back whatever their HTTP status, so callers
// must check it; errors here mean a failed transfer, signature or nonce fetch.
Result<Reply> AcmeClient::Signed(const std::string& url, const std::string& payload,
                                 const std::string& accept) {
  for (int attempt = 0;; ++attempt) {
    if (nonce_.empty()) {
      Result<Reply> fresh = transport_.Get(new_nonce_url_, /*head=*/true);
      if (!fresh) return Fail(fresh.error());
      nonce_ = fresh->Header("replay-nonce");
      if (nonce_.empty()) return Fail(Error::Plain("acme: the authority gave no nonce"));
    }
    // Nonce and URL are part of what is signed, so each attempt needs a new body.
    Result<std::string> body = SignRequest(account_key_, kid_, nonce_, url, payload);
    if (!body) return Fail(body.error());
    nonce_.clear();  // a nonce is good for one request only
    Result<Reply> reply = transport_.Post(url, *body, accept);
    if (!reply) return Fail(reply.error());
    // Refusals supply a nonce too. If the header is missing, nonce_ stays empty and the next round
    // fetches one.
    nonce_ = reply->Header("replay-nonce");
    if (reply->status == 400 && attempt < kNonceRetries &&
        Text(ParseObject(reply->body), "type") == kBadNonce) {
      continue;  // the refusal carries a fresh nonce: sign again with it
    }
    return reply;
  }
}

// Has to precede orders and authorizations: kid_ is empty for this request and holds the account
// URL in later ones.
Status AcmeClient::Register() {
  if (!kid_.empty()) return {};
  Result<Reply> reply = Signed(new_account_url_, R"({"termsOfServiceAgreed":true})");
  if (!reply) return Fail(reply.error());
  if (reply->status != 200 && reply->status != 201) {
    return Fail(Error::Plain("acme: registering the account: " + ProblemText(*reply)));
  }
  kid_ = reply->Header("location");
  if (kid_.empty()) return Fail(Error::Plain("acme: the account has no URL"));
  return {};
}

// Any status but "pending" and "processing" ends the polling, even "invalid" or none at all, so
// the caller must judge success from the returned body.
Result<std::string> AcmeClient::PollUntilDone(const std::string& url) {
  const auto deadline = std::chrono::steady_clock::now() + poll_deadline;
  for (;;) {
    Result<Reply> reply = Signed(url, "");
    if (!reply) return Fail(reply.error());
    if (reply->status != 200)
      return Fail(Error::Plain("acme: " + url + ": " + ProblemText(*reply)));
    const std::string status = Text(ParseObject(reply->body), "status");
    if (status != "pending" && status != "processing") return std::move(reply->body);
    // Checked after a reply, so at least one request is made, and the last wait may run past the
    // deadline.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(Error::Plain("acme: " + url + " is still " + status + " after " +
                               std::to_string(poll_deadline.count()) + " s"));
    }
    if (cancelled_ != nullptr && cancelled_->load()) return Fail(Error::Plain("acme: stopped"));
    std::chrono::seconds wait =
        ParseRetryAfter(reply->Header("retry-after"), std::chrono::system_clock::now())
            .value_or(std::chrono::seconds(1));
    // A Retry-After of 0 still waits 1 s, which prevents a busy loop. clamp requires max_poll_wait
    // to be at least 1 s.
    wait = std::clamp(wait, std::chrono::seconds(1), max_poll_wait);
    Sleep(wait);
  }
}

Status AcmeClient::Authorize(const std::string& authz_url) {
  Result<Reply> reply = Signed(authz_url, "");
  if (!reply) return Fail(reply.error());
  if (reply->status != 200) {
    return Fail(Error::Plain("acme: authorization: " + ProblemText(*reply)));
  }
  const json::object authz = ParseObject(reply->body);
  if (Text(authz, "status") == "valid") return {};  // the authority remembers an earlier one
  std::string token;
  std::string challenge_url;
  if (const json::value* list = authz.if_contains("challenges"); list && list->is_array()) {
    for (const json::value& c : list->as_array()) {
      if (!c.is_object() || Text(c.as_object(), "type") != "http-01") continue;
      // If several http-01 challenges are listed, the last one is used.
      token = Text(c.as_object(), "token");
      challenge_url = Text(c.as_object(), "url");
    }
  }
  // A token becomes part of a request path: only the base64url alphabet is accepted.
  const bool token_ok = !token.empty() && std::all_of(token.begin(), token.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
  });
  if (!token_ok || challenge_url.empty()) {
    return Fail(Error::Plain("acme: the authority offers no usable http-01 challenge"));
  }
  Result<std::string> thumbprint = JwkThumbprint(account_key_);
  if (!thumbprint) return Fail(thumbprint.error());
  // Stored before the challenge is answered, because the authority may ask for it as soon as it
  // gets that request.
  challenges_.Put(token, token + "." + *thumbprint);
  // Removes the token on every return below. It is declared after token and so destroyed first,
  // which keeps the reference valid.
  struct Forget {
    ChallengeStore& store;
    const std::string& token;
    ~Forget() { store.Remove(token); }
  } forget{challenges_, token};

  // The empty object declares the challenge ready; an empty payload would merely read it.
  Result<Reply> accepted = Signed(challenge_url, "{}");
  if (!accepted) return Fail(accepted.error());
  if (accepted->status != 200) {
    return Fail(Error::Plain("acme: answering the challenge: " + ProblemText(*accepted)));
  }
  Result<std::string> done = PollUntilDone(authz_url);
  if (!done) return Fail(done.error());
  const json::object final_authz = ParseObject(*done);
  if (Text(final_authz, "status") != "valid") {
    return Fail(Error::Plain("acme: validation failed: " + AuthorizationFailure(final_authz)));
  }
  return {};
}

Result<Issued> AcmeClient::Obtain(const std::string& name) {
  auto failed = [&](const Error& e) {
    // Avoids a doubled prefix: "acme: stopped" is reported as "acme: order for NAME: stopped".
    return Fail(Error::Plain("acme: order for " + name + ": " +
                             (e.text().rfind("acme: ", 0) == 0 ? e.text().substr(6) : e.text())));
  };
  if (Status s = LoadDirectory(); !s) return failed(s.error());
  if (Status s = Register(); !s) return failed(s.error());

  const std::string order_request =
      R"({"identifiers":[{"type":"dns","value":)" + json::serialize(json::value(name)) + "}]}";
  Result<Reply> created = Signed(new_order_url_, order_request);
  if (!created) return failed(created.error());
  if (created->status != 201 && created->status != 200) {
    return failed(Error::Plain(ProblemText(*created)));
  }
  const std::string order_url = created->Header("location");
  json::object order = ParseObject(created->body);
  const std::string finalize_url = Text(order, "finalize");
  if (order_url.empty() || finalize_url.empty()) {
    return failed(Error::Plain("the authority's order has no URL or no finalize URL"));
  }
  if (const json::value* authzs = order.if_contains("authorizations");
      authzs && authzs->is_array()) {
    for (const json::value& a : authzs->as_array()) {
      if (!a.is_string()) continue;
      // One failed authorization ends the order, since it can be finalized only when all are
      // valid.
      if (Status s = Authorize(std::string(a.as_string())); !s) return failed(s.error());
    }
  }

  // The certificate gets its own key, separate from the account key. It is made anew for each
  // order and lost if a later step fails.
  Result<Key> cert_key = NewP256Key();
  if (!cert_key) return failed(cert_key.error());
  Result<std::string> csr = MakeCsr(cert_key->get(), name);
  if (!csr) return failed(csr.error());
  Result<Reply> finalized = Signed(finalize_url, R"({"csr":")" + Base64Url(*csr) + R"("})");
  if (!finalized) return failed(finalized.error());
  if (finalized->status != 200) return failed(Error::Plain("finalize: " + ProblemText(*finalized)));
  order = ParseObject(finalized->body);
  // The authority may issue at once or still be processing; in that case the order's own URL is
  // polled, not the finalize URL.
  if (Text(order, "status") != "valid") {
    Result<std::string> polled = PollUntilDone(order_url);
    if (!polled) return failed(polled.error());
    order = ParseObject(*polled);
  }
  if (Text(order, "status") != "valid") {
    return failed(Error::Plain("the order is " + Text(order, "status")));
  }
  const std::string certificate_url = Text(order, "certificate");
  if (certificate_url.empty()) return failed(Error::Plain("the order has no certificate URL"));
  Result<Reply> chain = Signed(certificate_url, "", "application/pem-certificate-chain");
  if (!chain) return failed(chain.error());
  if (chain->status != 200) return failed(Error::Plain("download: " + ProblemText(*chain)));

  Result<std::string> key_pem = KeyToPem(cert_key->get());
  if (!key_pem) return failed(key_pem.error());
  return Issued{std::move(*key_pem), std::move(chain->body)};
}

}  // namespace platform::acme
