#pragma once

#include <string_view>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/store/collection.h"
#include "platform/store/record.h"
#include "platform/store/sqlite_connection.h"
#include "platform/store/value.h"

// The store's operations on one connection, shared by the read side and the write session.
namespace platform::store::operations {

// Finds the collection whose id is `id_or_name` or whose name equals it ignoring case (an exact
// id wins). Fails with Error::NoRows() when there is none.
[[nodiscard]] Result<Collection> FindCollection(SqliteConnection& conn,
                                                std::string_view id_or_name);
// Lists every collection by name.
[[nodiscard]] Result<std::vector<Collection>> ListCollections(SqliteConnection& conn);
// Returns the records of `collection` that satisfy `filter` (all of them when it is empty).
[[nodiscard]] Result<std::vector<Record>> FindRecords(SqliteConnection& conn,
                                                      const Collection& collection,
                                                      std::string_view filter,
                                                      const Params& params);
// Inserts a new record or updates a loaded one, as WriteSession::Save says.
[[nodiscard]] Status SaveRecord(SqliteConnection& conn, Record& record, const Clock& clock);
// Deletes the row of a loaded record.
[[nodiscard]] Status DeleteRecord(SqliteConnection& conn, const Record& record);
// Inserts or replaces a collection's `_collections` row, as WriteSession::SaveCollection says.
[[nodiscard]] Status SaveCollection(SqliteConnection& conn, Collection& collection,
                                    const Clock& clock);
// Deletes the `_collections` row whose id is `id`; Error::NoRows() when there is none.
[[nodiscard]] Status DeleteCollection(SqliteConnection& conn, std::string_view id);
// Creates the `_collections` table when it is missing.
[[nodiscard]] Status CreateCollectionsTable(SqliteConnection& conn);

}  // namespace platform::store::operations
