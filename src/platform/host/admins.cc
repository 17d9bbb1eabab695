/*
 * Keeps the administrator accounts of the `_admins` table: it checks credentials, finds accounts,
 * and creates, changes and deletes them. Creating an account and changing a password both run
 * CheckCredentials and hash the password before they enter WriteAndWait, so the write session
 * holds only SQL work. Rows read back become Admin values through AdminFromRow. A change or
 * deletion that matches no row ends as Error::NoRows(), while refused input ends as a 400 answer.
 */
#include "platform/host/admins.h"

#include <chrono>

#include "platform/base/time_format.h"
#include "platform/base/utf8.h"
#include "platform/host/password_hash.h"
#include "platform/host/tokens.h"
#include "platform/store/record_id.h"

namespace platform::host {
namespace {

using store::Params;
using store::Row;
using store::Value;

// A missing column and a value that is not text both read as an empty string, so callers cannot
// tell the two apart.
std::string TextOf(const Row& row, std::string_view column) {
  const Value* value = row.Get(column);
  if (value == nullptr) return "";
  if (const auto* text = std::get_if<std::string>(value)) return *text;
  return "";
}

// The initializer is positional: its order must follow the members of Admin, or the hash and the
// token key could land in a field that AdminJson shows.
Admin AdminFromRow(const Row& row) {
  return Admin{TextOf(row, "id"),       TextOf(row, "email"),   TextOf(row, "passwordHash"),
               TextOf(row, "tokenKey"), TextOf(row, "created"), TextOf(row, "updated")};
}

std::string Now() { return RecordTime(std::chrono::system_clock::now()); }

}  // namespace

bool IsValidEmail(std::string_view email) {
  if (email.empty() || email.size() > 254) return false;
  // The loop variable is unsigned so that bytes from 0x80 up do not compare as negative and fall
  // under `c <= ' '`. Non-ASCII bytes therefore pass here; CheckCredentials decides whether they
  // form UTF-8.
  for (unsigned char c : email) {
    if (c <= ' ' || c == 0x7F || c == '"' || c == '(' || c == ')' || c == ',' || c == ';' ||
        c == '<' || c == '>' || c == '[' || c == ']' || c == '\\') {
      return false;
    }
  }
  // For "a@@b.com" the first "@" is at 1 and the second search starts at 2 and finds another, so
  // the address is refused.
  const auto at = email.find('@');
  if (at == 0 || at == std::string_view::npos || email.find('@', at + 1) != email.npos) {
    return false;
  }
  const std::string_view domain = email.substr(at + 1);
  const auto dot = domain.find('.');
  // The npos test must come first: for "a@" the domain is empty, and back() on an empty view is
  // undefined.
  return dot != std::string_view::npos && dot != 0 && domain.back() != '.' &&
         domain.find("..") == std::string_view::npos;
}

Status CheckCredentials(std::string_view email, std::string_view password) {
  // A sign-in brings both in a JSON body, so as UTF-8: an account whose email or password holds
  // other bytes (the admin command takes its arguments as the shell passes them) could never
  // sign in, and its email would read back with replacement characters.
  if (!IsValidEmail(email) || !IsValidUtf8(email)) {
    return Fail(Error::ApiAnswer(400, "The email address is not valid."));
  }
  if (!IsValidUtf8(password)) {
    return Fail(Error::ApiAnswer(400, "The password must be UTF-8 text."));
  }
  // Lengths count bytes, not characters: a letter that takes two bytes in UTF-8 counts as two.
  if (password.size() < kMinPasswordLength) {
    return Fail(Error::ApiAnswer(400, "The password must be at least 10 characters long."));
  }
  if (password.size() > kMaxPasswordLength) {
    return Fail(Error::ApiAnswer(400, "The password must be at most 256 characters long."));
  }
  return {};
}

Result<Admin> FindAdminByEmail(const store::RecordStore& store, std::string_view email) {
  auto row = store.QueryRow("SELECT * FROM \"_admins\" WHERE \"email\" = {:email} LIMIT 1",
                            Params{{"email", std::string(email)}});
  if (!row) return Fail(row.error());
  return AdminFromRow(*row);
}

Result<Admin> FindAdminById(const store::RecordStore& store, std::string_view id) {
  auto row = store.QueryRow("SELECT * FROM \"_admins\" WHERE \"id\" = {:id} LIMIT 1",
                            Params{{"id", std::string(id)}});
  if (!row) return Fail(row.error());
  return AdminFromRow(*row);
}

Result<Admin> CreateAdmin(store::RecordStore& store, std::string_view email,
                          std::string_view password) {
  if (auto ok = CheckCredentials(email, password); !ok) return Fail(ok.error());
  auto hash = HashPassword(password);
  if (!hash) return Fail(hash.error());
  auto id = store::NewRecordId();
  if (!id) return Fail(id.error());
  Admin admin{*id, std::string(email), *hash, RandomKey(kTokenKeyLength), Now(), ""};
  // Both times come from a single clock reading, so a new account has equal created and updated
  // values.
  admin.updated = admin.created;
  // Carries the duplicate out of the write callback, which ends with success and no insert in that
  // case; the 400 answer is made after the wait.
  bool taken = false;
  auto status = store.WriteAndWait([&](store::WriteSession& session) -> Status {
    auto existing = session.Query("SELECT \"id\" FROM \"_admins\" WHERE \"email\" = {:email}",
                                  Params{{"email", admin.email}});
    if (!existing) return Fail(existing.error());
    if (!existing->empty()) {
      taken = true;
      return {};
    }
    return session.Exec(
        "INSERT INTO \"_admins\" (\"id\", \"email\", \"passwordHash\", \"tokenKey\", "
        "\"created\", \"updated\") VALUES ({:id}, {:email}, {:passwordHash}, {:tokenKey}, "
        "{:created}, {:updated})",
        Params{{"id", admin.id},
               {"email", admin.email},
               {"passwordHash", admin.password_hash},
               {"tokenKey", admin.token_key},
               {"created", admin.created},
               {"updated", admin.updated}});
  });
  if (!status) return Fail(status.error());
  if (taken) return Fail(Error::ApiAnswer(400, "An admin with this email already exists."));
  return admin;
}

Status UpdateAdminPassword(store::RecordStore& store, std::string_view email,
                           std::string_view password) {
  // The email is checked here too, so a malformed one gives a 400 answer rather than
  // Error::NoRows().
  if (auto ok = CheckCredentials(email, password); !ok) return ok;
  auto hash = HashPassword(password);
  if (!hash) return Fail(hash.error());
  return store.WriteAndWait([&](store::WriteSession& session) -> Status {
    // RETURNING yields a row for the account that was changed, so an empty result means that no
    // account has this email. The hash and the token key change in one statement, so neither is
    // replaced without the other.
    auto changed = session.Query(
        "UPDATE \"_admins\" SET \"passwordHash\" = {:passwordHash}, \"tokenKey\" = {:tokenKey}, "
        "\"updated\" = {:updated} WHERE \"email\" = {:email} RETURNING \"id\"",
        Params{{"passwordHash", *hash},
               {"tokenKey", RandomKey(kTokenKeyLength)},
               {"updated", Now()},
               {"email", std::string(email)}});
    if (!changed) return Fail(changed.error());
    if (changed->empty()) return Fail(Error::NoRows());
    return {};
  });
}

Status DeleteAdmin(store::RecordStore& store, std::string_view email) {
  return store.WriteAndWait([&](store::WriteSession& session) -> Status {
    auto deleted =
        session.Query("DELETE FROM \"_admins\" WHERE \"email\" = {:email} RETURNING \"id\"",
                      Params{{"email", std::string(email)}});
    if (!deleted) return Fail(deleted.error());
    if (deleted->empty()) return Fail(Error::NoRows());
    return {};
  });
}

// Members are copied one by one, so a field added to Admin stays out of the answer until it is
// added here.
boost::json::object AdminJson(const Admin& admin) {
  boost::json::object out;
  out["id"] = admin.id;
  out["email"] = admin.email;
  out["created"] = admin.created;
  out["updated"] = admin.updated;
  return out;
}

}  // namespace platform::host
