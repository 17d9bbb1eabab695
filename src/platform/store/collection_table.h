#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/store/collection.h"
#include "platform/store/value.h"

namespace platform::store {

// The columns every collection's table has besides its fields.
inline constexpr std::string_view kSystemColumns[] = {"id", "created", "updated"};

// Returns the column declaration of a field of `type` (after its quoted name), as
// "TEXT DEFAULT '' NOT NULL" for text and "NUMERIC DEFAULT 0 NOT NULL" for number.
std::string_view ColumnDeclaration(FieldType type);
// Returns the value an unset field of `type` is stored as: empty text, zero, false (0), null JSON.
Value EmptyValue(FieldType type);

// Checks what the store writes into SQL: the collection's, fields' and indexes' names are
// identifiers, field names are unique (ignoring case) and not id/created/updated, each index
// names at least one known column, and the type is "base" or "auth". Fails with a text that
// names the first problem.
[[nodiscard]] Status ValidateCollection(const Collection& collection);

// Returns the statement that creates `index` on the table of `collection`. Fails when a name in
// it is not an identifier.
[[nodiscard]] Result<std::string> CreateIndexStatement(const Collection& collection,
                                                       const Index& index);

// Returns the statements that create the table of a valid `collection` and its indexes.
[[nodiscard]] Result<std::vector<std::string>> CreateTableStatements(const Collection& collection);

}  // namespace platform::store
