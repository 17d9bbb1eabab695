#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/base/error.h"
#include "platform/store/record_store.h"

namespace platform::host {

// The host's settings, kept as one JSON document in the `_params` table of data.db (row key
// "settings"), enciphered with AES-256-GCM when the host runs with --encryptionEnv.
struct SettingsData {
  int logs_max_days = 5;           // Default: 5; 0 keeps no request log
  bool logs_log_ip = true;         // Default: on
  std::string backups_cron;        // Default: "" (no automatic backups)
  int backups_max_keep = 3;        // Default: 3
  std::string admin_token_secret;  // random per install, never built in, never returned
  std::string user_token_secret;   // random per install, never built in, never returned
  std::int64_t admin_token_seconds = 14 * 24 * 3600;  // Default: 14 days
  std::int64_t user_token_seconds = 14 * 24 * 3600;   // Default: 14 days
};

// The loaded settings, shared by the host's parts.
//
// Thread safety: safe for concurrent use; readers get a copy.
class Settings {
 public:
  // Returns a copy of the current settings.
  SettingsData Get() const;
  // Replaces the settings in memory (the caller persists them with Save).
  void Set(SettingsData data);

  // Loads the settings from `store`, deciphering with the key in the environment variable
  // `encryption_env` when it is not empty. A store without settings gets defaults with fresh
  // random secrets, which are saved; with a key, settings kept in the clear are read and saved
  // enciphered. Fails (keeping the defaults in memory) when the stored document cannot be read
  // or deciphered, or the key is missing or not 32 bytes.
  [[nodiscard]] Status Load(store::RecordStore& store, const std::string& encryption_env);
  // Saves the current settings to `store` (enciphered as Load reads them). Refused (400) while
  // the stored document is one the last Load could not read: the defaults in memory would
  // replace it, and every setting kept there would be lost.
  [[nodiscard]] Status Save(store::RecordStore& store, const std::string& encryption_env) const;
  // Whether the last Load could not read the stored document, so that the values in memory are
  // the defaults and not the stored ones. What the stored values keep (request log entries,
  // backups) is then not removed on the defaults' account.
  bool StoredUnreadable() const;

 private:
  mutable std::shared_mutex mutex_;
  SettingsData data_;
  std::string unreadable_;  // why the stored document could not be read; empty once it was
};

}  // namespace platform::host
