#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/store/collection.h"
#include "platform/store/value.h"

namespace platform::store {

// The statements that create the `_collections` table, where each collection's definition is
// kept as one row (fields and indexes as JSON text), when it is missing.
const std::vector<std::string>& CollectionsTableStatements();

// The lookups of collection rows, with the parameter {:idOrName} / no parameter.
inline constexpr std::string_view kFindCollectionSql =
    "SELECT * FROM \"_collections\" WHERE \"id\" = {:idOrName} OR \"name\" = {:idOrName} COLLATE "
    "NOCASE ORDER BY \"id\" = {:idOrName} DESC LIMIT 1";
inline constexpr std::string_view kListCollectionsSql =
    "SELECT * FROM \"_collections\" ORDER BY \"name\"";
inline constexpr std::string_view kInsertCollectionSql =
    "INSERT INTO \"_collections\" (\"id\", \"system\", \"type\", \"name\", \"fields\", "
    "\"indexes\", \"created\", \"updated\") VALUES ({:id}, {:system}, {:type}, {:name}, "
    "{:fields}, {:indexes}, {:created}, {:updated})";
inline constexpr std::string_view kUpdateCollectionSql =
    "UPDATE \"_collections\" SET \"system\" = {:system}, \"type\" = {:type}, \"name\" = {:name}, "
    "\"fields\" = {:fields}, \"indexes\" = {:indexes}, \"updated\" = {:updated} WHERE \"id\" = "
    "{:id}";
inline constexpr std::string_view kDeleteCollectionSql =
    "DELETE FROM \"_collections\" WHERE \"id\" = {:id}";

// Returns the parameters of kInsertCollectionSql / kUpdateCollectionSql for `collection`.
Params CollectionRowParams(const Collection& collection);
// Reads a collection from its `_collections` row. Fails when the row's JSON cannot be read.
[[nodiscard]] Result<Collection> CollectionFromRow(const Row& row);

}  // namespace platform::store
