#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/store/record_store.h"

namespace platform::host {

// An administrator of the host, as kept in the `_admins` table of data.db.
struct Admin {
  std::string id;
  std::string email;
  std::string password_hash;  // Argon2id, never returned or logged
  std::string token_key;      // part of the tokens' signing key, never returned or logged
  std::string created;
  std::string updated;
};

inline constexpr std::size_t kMinPasswordLength = 10;
inline constexpr std::size_t kMaxPasswordLength = 256;
inline constexpr std::size_t kTokenKeyLength = 50;

// The statement that creates `_admins` when it is missing (emails compared without regard to
// case, so one address cannot hold two accounts).
inline constexpr std::string_view kCreateAdminsTable =
    "CREATE TABLE IF NOT EXISTS \"_admins\" ("
    "\"id\" TEXT PRIMARY KEY NOT NULL, "
    "\"email\" TEXT NOT NULL UNIQUE COLLATE NOCASE, "
    "\"passwordHash\" TEXT NOT NULL, "
    "\"tokenKey\" TEXT NOT NULL UNIQUE, "
    "\"created\" TEXT NOT NULL, "
    "\"updated\" TEXT NOT NULL)";

// Returns true for a plausible address: one "@" with a non-empty local part, a domain holding a
// dot between non-empty labels, no blanks or control characters, at most 254 characters.
bool IsValidEmail(std::string_view email);

// Returns an ApiAnswer failure (400) for a malformed email, an email or password that is not
// valid UTF-8, or a password shorter than kMinPasswordLength or longer than kMaxPasswordLength;
// success otherwise.
[[nodiscard]] Status CheckCredentials(std::string_view email, std::string_view password);

// Returns the administrator whose email is `email` (ignoring case) or whose id is `id`.
// Fails with Error::NoRows() when there is none, or with the database's failure.
[[nodiscard]] Result<Admin> FindAdminByEmail(const store::RecordStore& store,
                                             std::string_view email);
[[nodiscard]] Result<Admin> FindAdminById(const store::RecordStore& store, std::string_view id);

// Creates an administrator with a hashed password and a fresh token key. Fails (ApiAnswer 400)
// for bad credentials or an email already taken, or with the database's failure.
[[nodiscard]] Result<Admin> CreateAdmin(store::RecordStore& store, std::string_view email,
                                        std::string_view password);
// Sets a new password and a new token key (so every token signed before stops verifying). Fails
// with Error::NoRows() for an unknown email, ApiAnswer 400 for a bad password.
[[nodiscard]] Status UpdateAdminPassword(store::RecordStore& store, std::string_view email,
                                         std::string_view password);
// Deletes the administrator with `email`; its tokens stop verifying with it. Fails with
// Error::NoRows() for an unknown email.
[[nodiscard]] Status DeleteAdmin(store::RecordStore& store, std::string_view email);

// Returns what the API shows of an administrator: id, email, created, updated (never the hash
// or the token key).
boost::json::object AdminJson(const Admin& admin);

}  // namespace platform::host
