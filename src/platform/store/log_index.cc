#include "platform/store/log_index.h"

#include <sqlite3.h>

#include <cstring>

namespace platform::store {
namespace {

// Index region 0 holds the header; SQLite maps the index in regions of this size.
constexpr int kRegionBytes = 32 * 1024;

bool InWalMode(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return false;
  }
  bool wal = false;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    wal = mode != nullptr && std::strcmp(mode, "wal") == 0;
  }
  sqlite3_finalize(stmt);
  return wal;
}

}  // namespace

bool LogIndex::Attach(sqlite3* db) {
  if (header_ != nullptr) return true;
  // Once is enough: a connection reading in WAL mode has the index mapped.
  if (tried_) return false;
  tried_ = true;
  if (!InWalMode(db)) return false;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
      file->pMethods->xShmMap == nullptr) {
    return false;
  }
  // Not extending: the region is the one SQLite mapped for the reading under way, and stays
  // mapped until the connection closes.
  volatile void* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, kRegionBytes, 0, &region) != SQLITE_OK ||
      region == nullptr) {
    return false;
  }
  header_ = static_cast<const volatile std::uint32_t*>(region);
  return true;
}

LogIndex::State LogIndex::Read() const {
  State state;
  if (header_ == nullptr) return state;
  // Word by word through the volatile view: another process may be writing it.
  for (std::size_t i = 0; i < state.words.size(); ++i) state.words[i] = header_[i];
  state.known = true;
  return state;
}

}  // namespace platform::store
