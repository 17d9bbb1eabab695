/*
 * Maps field types to their API names and back, and finds a collection's fields by name or id.
 * Parsing compares against the names the forward mapping gives, so the two directions cannot
 * disagree.
 */
#include "platform/store/collection.h"

namespace platform::store {

std::string_view FieldTypeName(FieldType type) {
  switch (type) {
    case FieldType::kText:
      return "text";
    case FieldType::kNumber:
      return "number";
    case FieldType::kBool:
      return "bool";
    case FieldType::kJson:
      return "json";
    case FieldType::kDate:
      return "date";
  }
  return "text";
}

std::optional<FieldType> ParseFieldType(std::string_view name) {
  // A new type must join this list as well as the switch above, or its name will not parse.
  for (FieldType type : {FieldType::kText, FieldType::kNumber, FieldType::kBool, FieldType::kJson,
                         FieldType::kDate}) {
    if (FieldTypeName(type) == name) return type;
  }
  return std::nullopt;
}

// The result points into `fields`, so adding or removing fields can leave it dangling.
const Field* Collection::FindField(std::string_view name) const {
  for (const Field& field : fields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

const Field* Collection::FindFieldById(std::string_view id) const {
  for (const Field& field : fields) {
    if (field.id == id) return &field;
  }
  return nullptr;
}

}  // namespace platform::store
