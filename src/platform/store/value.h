#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::store {

// A value as SQLite holds it: NULL, an integer, a real, or text (blobs read as text).
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// Named parameters for the {:name} placeholders of a statement.
using Params = std::vector<std::pair<std::string, Value>>;

// One result row: column names and their values, in the statement's column order.
struct Row {
  std::vector<std::string> columns;
  std::vector<Value> values;

  // Returns the value of column `name`, or null when the row has no such column.
  const Value* Get(std::string_view name) const;
  // The same, for moving a value out of the row.
  Value* Get(std::string_view name);
};

}  // namespace platform::store
