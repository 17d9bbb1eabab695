#pragma once

#include <string>
#include <vector>

namespace platform::store {

enum class FieldType { kText, kNumber, kBool, kJson, kDate };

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
  std::string id;    // 15 characters, as record ids
  std::string name;  // also the table's name
  std::string type = "base";  // "base" or "auth"
  std::vector<Field> fields;
  std::vector<Index> indexes;
  bool system = false;  // the host's own collections cannot be dropped through the API
  std::string created;
  std::string updated;

  // Returns the field named `name` (exact match), or null.
  const Field* FindField(std::string_view name) const;
};

}  // namespace platform::store
