#include "platform/host/settings.h"

#include <openssl/rand.h>

#include <boost/json.hpp>
#include <optional>

#include "platform/base/clock.h"
#include "platform/base/time_format.h"
#include "platform/host/settings_cipher.h"

namespace platform::host {
namespace {

namespace json = boost::json;

constexpr std::string_view kSettingsKey = "settings";

// A fresh random secret for signing tokens: 32 random bytes as hex.
std::string RandomSecret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

SettingsData Defaults() {
  SettingsData data;
  data.admin_token_secret = RandomSecret();
  data.user_token_secret = RandomSecret();
  return data;
}

std::string Encode(const SettingsData& data) {
  json::object doc;
  doc["logs"] = {{"maxDays", data.logs_max_days}, {"logIP", data.logs_log_ip}};
  doc["backups"] = {{"cron", data.backups_cron}, {"maxKeep", data.backups_max_keep}};
  doc["adminAuthToken"] = {{"secret", data.admin_token_secret},
                           {"duration", data.admin_token_seconds}};
  doc["recordAuthToken"] = {{"secret", data.user_token_secret},
                            {"duration", data.user_token_seconds}};
  return json::serialize(doc);
}

// Reads the members that are present; a member of the wrong type fails the whole document.
Result<SettingsData> Decode(std::string_view text) {
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec || !doc.is_object()) {
    return Fail(Error::Plain("settings: the stored document is not a JSON object"));
  }
  SettingsData data = Defaults();
  try {
    const json::object& root = doc.as_object();
    if (const auto* logs = root.if_contains("logs")) {
      const json::object& o = logs->as_object();
      if (const auto* v = o.if_contains("maxDays")) data.logs_max_days = json::value_to<int>(*v);
      if (const auto* v = o.if_contains("logIP")) data.logs_log_ip = v->as_bool();
    }
    if (const auto* backups = root.if_contains("backups")) {
      const json::object& o = backups->as_object();
      if (const auto* v = o.if_contains("cron")) data.backups_cron = v->as_string().c_str();
      if (const auto* v = o.if_contains("maxKeep")) data.backups_max_keep = json::value_to<int>(*v);
    }
    const auto read_token = [&](std::string_view name, std::string& secret, std::int64_t& seconds) {
      const auto* token = root.if_contains(name);
      if (token == nullptr) return;
      const json::object& o = token->as_object();
      if (const auto* v = o.if_contains("secret")) secret = v->as_string().c_str();
      if (const auto* v = o.if_contains("duration")) seconds = json::value_to<std::int64_t>(*v);
    };
    read_token("adminAuthToken", data.admin_token_secret, data.admin_token_seconds);
    read_token("recordAuthToken", data.user_token_secret, data.user_token_seconds);
  } catch (const std::exception& e) {
    return Fail(Error::Plain(std::string("settings: malformed stored document: ") + e.what()));
  }
  if (data.logs_max_days < 0 || data.backups_max_keep < 0 || data.admin_token_secret.empty() ||
      data.user_token_secret.empty()) {
    return Fail(Error::Plain("settings: the stored document holds invalid values"));
  }
  return data;
}

// The stored document as read, and whether it lay in the clear although a key was given.
struct Stored {
  SettingsData data;
  bool needs_enciphering = false;
};

// Reads the stored document: nothing when there is none yet. With a key, a document kept in the
// clear (saved by a start without --encryptionEnv) is read as it is: it is a JSON object, which
// the cipher's base64 text never begins like, and the caller enciphers it.
Result<std::optional<Stored>> Read(store::RecordStore& store, const std::string& encryption_env) {
  auto row = store.QueryRow("SELECT value FROM _params WHERE id = {:id}",
                            {{"id", std::string(kSettingsKey)}});
  if (!row) {
    if (row.error().kind() == ErrorKind::kNoRows) return std::optional<Stored>();
    return Fail(row.error());
  }
  const store::Value* value = row->Get("value");
  const std::string* stored = value ? std::get_if<std::string>(value) : nullptr;
  if (stored == nullptr) return Fail(Error::Plain("settings: the stored document is not text"));
  std::string text = *stored;
  bool in_clear = true;
  if (!encryption_env.empty()) {
    auto key = CipherKeyFromEnv(encryption_env);
    if (!key) return Fail(key.error());
    if (!text.starts_with('{')) {
      auto plain = Decipher(*key, text);
      if (!plain) return Fail(plain.error());
      text = std::move(*plain);
      in_clear = false;
    }
  }
  auto data = Decode(text);
  if (!data) return Fail(data.error());
  return std::optional<Stored>(Stored{std::move(*data), !encryption_env.empty() && in_clear});
}

}  // namespace

SettingsData Settings::Get() const {
  std::shared_lock lock(mutex_);
  return data_;
}

void Settings::Set(SettingsData data) {
  std::unique_lock lock(mutex_);
  data_ = std::move(data);
}

bool Settings::StoredUnreadable() const {
  std::shared_lock lock(mutex_);
  return !unreadable_.empty();
}

Status Settings::Load(store::RecordStore& store, const std::string& encryption_env) {
  Result<std::optional<Stored>> loaded = Read(store, encryption_env);
  if (!loaded) {
    // The host carries on with defaults; the stored document is left as it is, also by Save.
    Set(Defaults());
    std::unique_lock lock(mutex_);
    unreadable_ = loaded.error().text();
    return Fail(loaded.error());
  }
  {
    std::unique_lock lock(mutex_);
    unreadable_.clear();
  }
  if (!loaded->has_value()) {
    // A new install: the defaults with their fresh secrets are kept.
    Set(Defaults());
    return Save(store, encryption_env);
  }
  const bool needs_enciphering = (*loaded)->needs_enciphering;
  Set(std::move((*loaded)->data));
  // Settings kept in the clear before a key was given are enciphered with it at once.
  if (needs_enciphering) return Save(store, encryption_env);
  return {};
}

Status Settings::Save(store::RecordStore& store, const std::string& encryption_env) const {
  {
    std::shared_lock lock(mutex_);
    if (!unreadable_.empty()) {
      return Fail(Error::ApiAnswer(
          400, "The stored settings could not be read when the server started (" + unreadable_ +
                   "), and saving now would replace them with the defaults. Start it with what "
                   "they need, such as the --encryptionEnv key they were saved with, first."));
    }
  }
  std::string text = Encode(Get());
  if (!encryption_env.empty()) {
    auto key = CipherKeyFromEnv(encryption_env);
    if (!key) return Fail(key.error());
    auto sealed = Encipher(*key, text);
    if (!sealed) return Fail(sealed.error());
    text = std::move(*sealed);
  }
  const std::string now = RecordTime(DefaultClock().Now());
  return store.WriteAndWait([text = std::move(text), now](store::WriteSession& session) {
    return session.Exec(
        "INSERT INTO _params (id, value, created, updated) VALUES ({:id}, {:value}, {:now}, "
        "{:now}) ON CONFLICT(id) DO UPDATE SET value = excluded.value, updated = excluded.updated",
        {{"id", std::string(kSettingsKey)}, {"value", text}, {"now", now}});
  });
}

}  // namespace platform::host
