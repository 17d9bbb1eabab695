#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::store {

enum class FieldType { kText, kNumber, kBool, kJson, kDate };

// Returns the API's name of `type`: "text", "number", "bool", "json" or "date".
std::string_view FieldTypeName(FieldType type);
// Returns the type named `name` (as FieldTypeName gives it), or nothing for any other name.
std::optional<FieldType> ParseFieldType(std::string_view name);

struct Field {
  std::string id;
  std::string name;
  FieldType type = FieldType::kText;
};

struct Index {
  std::string name;
  std::vector<std::string> fields;
  bool unique = false;
};

// A collection's definition, as kept in the store's own `_collections` table.
struct Collection {
  std::string id;             // 15 characters, as record ids
  std::string name;           // also the table's name
  std::string type = "base";  // "base" or "auth"
  std::vector<Field> fields;
  std::vector<Index> indexes;
  bool system = false;  // the host's own collections cannot be dropped through the API
  std::string created;
  std::string updated;

  // Returns the field named `name` (exact match), or null.
  const Field* FindField(std::string_view name) const;
  // Returns the field whose id is `id`, or null.
  const Field* FindFieldById(std::string_view id) const;
};

}  // namespace platform::store
