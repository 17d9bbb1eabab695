#pragma once

#include <array>
#include <cstdint>

struct sqlite3;

namespace platform::store {

// The header of a WAL database's log index (the "-shm" file that all connections of all
// processes share), read without taking any lock. SQLite rewrites it on every commit, from any
// connection, before the commit can be seen: two equal readings mean that no commit came
// between them. The header's layout is fixed by SQLite's file format, since programs built
// with different SQLite versions share one database.
//
// Thread safety: none; it belongs to one connection.
class LogIndex {
 public:
  // Both copies of the header, as they stood when read.
  struct State {
    std::array<std::uint32_t, 24> words{};
    bool known = false;  // false: there was nothing to read
    bool operator==(const State&) const = default;
  };

  // Finds the index that `db` has mapped for its main database. Call it while `db` reads in a
  // transaction, when SQLite has mapped it; false when the database is not in WAL mode. Only
  // the first call looks.
  bool Attach(sqlite3* db);
  // The header now; not `known` before Attach succeeded.
  State Read() const;

 private:
  const volatile std::uint32_t* header_ = nullptr;  // SQLite's mapping, while `db` is open
  bool tried_ = false;
};

}  // namespace platform::store
