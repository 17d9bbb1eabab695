/*
 * Performs blocking libcurl calls for the ACME client. Get and Post both go through Perform, which
 * resets the one easy handle, sets its options afresh, runs the transfer and returns a Reply.
 * During the transfer curl calls back into OnBody and OnHeader, which fill a Collected on
 * Perform's stack, and into OnProgress, which watches the caller's cancel flag. A failed transfer
 * becomes an error text, while an HTTP error status comes back as an ordinary reply.
 */
#include "platform/acme/acme_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace platform::acme {
namespace {

constexpr long kConnectTimeoutMs = 10'000;
constexpr long kTotalTimeoutMs = 60'000;
constexpr std::size_t kMaxBody = 1 << 20;  // a chain or a JSON object is far smaller

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// What the callbacks gather in one transfer. `too_large` keeps the reason OnBody stopped, since
// curl reports only a failed write.
struct Collected {
  Reply reply;
  bool too_large = false;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  const std::size_t n = size * count;
  // Tested before appending, so the body holds at most 1,048,576 bytes. Returning 0 for a
  // non-empty piece makes curl end the transfer.
  if (c->reply.body.size() + n > kMaxBody) {
    c->too_large = true;
    return 0;
  }
  c->reply.body.append(data, n);
  return n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    c->reply.headers.clear();  // a new status line: an interim answer's fields do not count
    return n;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  c->reply.headers[name] = Trim(line.substr(colon + 1));
  return n;
}

// A non-zero result makes curl stop with CURLE_ABORTED_BY_CALLBACK. Without a flag the transfer is
// never stopped from here.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::atomic<bool>*>(user);
  return cancelled != nullptr && cancelled->load() ? 1 : 0;
}

}  // namespace

std::string Reply::Header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

Transport::Transport(const std::atomic<bool>* cancelled)
    : easy_(curl_easy_init()), cancelled_(cancelled) {}

Transport::~Transport() { curl_easy_cleanup(static_cast<CURL*>(easy_)); }

Result<Reply> Transport::Get(const std::string& url, bool head) {
  return Perform(url, nullptr, head, "application/json");
}

Result<Reply> Transport::Post(const std::string& url, const std::string& body,
                              const std::string& accept) {
  return Perform(url, &body, false, accept);
}

Result<Reply> Transport::Perform(const std::string& url, const std::string* body, bool head,
                                 const std::string& accept) {
  CURL* easy = static_cast<CURL*>(easy_);
  if (easy == nullptr) return Fail(Error::Plain("acme: libcurl could not be started"));
  // Clears the options of the call before, such as a POST body or HEAD, but keeps open connections
  // for reuse.
  curl_easy_reset(easy);
  Collected collected;
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for time-outs, which would disturb a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &collected);
  // Curl leaves progress calls off by default; without this line OnProgress would not run and
  // cancelling would have no effect.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, cancelled_);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "tovrane-acme");
  // The test CA's root replaces the system store when these are set.
  const std::string ca_file = EnvOrEmpty("SSL_CERT_FILE");
  const std::string ca_dir = EnvOrEmpty("SSL_CERT_DIR");
  if (!ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
  if (!ca_dir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, ca_dir.c_str());
  // With only one of the two variables set, the other built-in location is cleared, or its roots
  // would still be accepted beside the chosen ones.
  if (!ca_file.empty() && ca_dir.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  if (!ca_dir.empty() && ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);

  curl_slist* fields = nullptr;
  const std::string accept_field = "Accept: " + accept;
  fields = curl_slist_append(fields, accept_field.c_str());
  if (body != nullptr) {
    fields = curl_slist_append(fields, "Content-Type: application/jose+json");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // Curl does not copy these bytes, so `body` must live until the transfer ends. The explicit
    // size spares curl from looking for a terminating zero.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else if (head) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, fields);

  const CURLcode code = curl_easy_perform(easy);
  // The handle keeps only a pointer to the list, so it is detached before the list is freed.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(fields);
  if (code != CURLE_OK) {
    // Later lines override earlier ones: curl's detailed text or its general one first, then the
    // causes known here, which say more than a failed write or an aborted callback.
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    if (collected.too_large) text = "the answer is too large";
    if (code == CURLE_ABORTED_BY_CALLBACK) text = "stopped";
    return Fail(Error::Plain("acme: " + url + ": " + text));
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &collected.reply.status);
  return std::move(collected.reply);
}

}  // namespace platform::acme
