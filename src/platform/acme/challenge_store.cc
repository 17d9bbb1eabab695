/*
 * Keeps the http-01 answers in a map under one mutex, written by token and read by request path.
 */
#include "platform/acme/challenge_store.h"

namespace platform::acme {

void ChallengeStore::Put(std::string token, std::string key_authorization) {
  std::lock_guard lock(mu_);
  answers_[std::move(token)] = std::move(key_authorization);
}

void ChallengeStore::Remove(const std::string& token) {
  std::lock_guard lock(mu_);
  answers_.erase(token);
}

std::optional<std::string> ChallengeStore::Answer(std::string_view path) const {
  if (path.substr(0, kChallengePrefix.size()) != kChallengePrefix) return std::nullopt;
  const std::string_view token = path.substr(kChallengePrefix.size());
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  // The map's transparent comparison takes the string_view as it is; the answer is copied out
  // before mu_ is released.
  const auto it = answers_.find(token);
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform::acme
