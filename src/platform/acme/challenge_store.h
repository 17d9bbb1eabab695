#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform::acme {

// The path prefix under which the certificate authority fetches http-01 answers.
inline constexpr std::string_view kChallengePrefix = "/.well-known/acme-challenge/";

// The http-01 answers of the orders in progress: a token and its key authorization, put in
// before the certificate authority is asked to validate and taken out when it has decided.
//
// Thread safety: safe for concurrent use (the ACME worker writes, the plain server reads).
class ChallengeStore {
 public:
  void Put(std::string token, std::string key_authorization);
  void Remove(const std::string& token);
  // Returns the key authorization for a request path "/.well-known/acme-challenge/TOKEN", or
  // nothing when the path has another form or the token is not one of ours.
  std::optional<std::string> Answer(std::string_view path) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> answers_;  // guarded by mu_
};

}  // namespace platform::acme
