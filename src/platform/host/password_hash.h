#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::host {

// Returns the Argon2id hash of `password` in libsodium's self-describing string form
// ("$argon2id$v=19$m=...,t=...,p=1$salt$hash"), with a fresh random salt. Fails only when the
// library cannot be initialised or runs out of memory.
[[nodiscard]] Result<std::string> HashPassword(std::string_view password);

// Returns true when `password` matches `hash` (a string made by HashPassword). A malformed or
// empty hash never matches. The comparison inside libsodium runs in constant time.
bool VerifyPassword(std::string_view hash, std::string_view password);

// Spends about the time of one VerifyPassword, so that a login for an unknown account takes as
// long as a login with a wrong password.
void SpendVerifyTime(std::string_view password);

}  // namespace platform::host
