/*
 * Converts collection definitions to and from their rows in the `_collections` table. On the way
 * out, fields and indexes are serialized to JSON text and bound with the plain columns; on the way
 * in, the same member names are looked up again, so writer and reader must change together.
 * Reading is lenient about missing plain columns, which become empty, but fails on JSON that is
 * malformed or of the wrong shape.
 */
#include "platform/store/collection_row.h"

#include <boost/json.hpp>
#include <exception>

namespace platform::store {
namespace {

namespace json = boost::json;

// An integer comes back as its decimal digits, 42 as "42". A missing column and a value of any
// other kind both read as empty text, so callers cannot tell these apart.
std::string TextOf(const Row& row, std::string_view column) {
  const Value* value = row.Get(column);
  if (value == nullptr) return {};
  if (const auto* s = std::get_if<std::string>(value)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(value)) return std::to_string(*i);
  return {};
}

std::string FieldsJson(const Collection& collection) {
  json::array fields;
  for (const Field& field : collection.fields) {
    fields.push_back(json::object{
        {"id", field.id}, {"name", field.name}, {"type", std::string(FieldTypeName(field.type))}});
  }
  return json::serialize(fields);
}

std::string IndexesJson(const Collection& collection) {
  json::array indexes;
  for (const Index& index : collection.indexes) {
    json::array fields;
    for (const std::string& field : index.fields) fields.push_back(json::string(field));
    indexes.push_back(
        json::object{{"name", index.name}, {"fields", fields}, {"unique", index.unique}});
  }
  return json::serialize(indexes);
}

// An absent member and one that is not a string both give empty text. For a field's name that is
// accepted, while for its type it makes the reading fail, as no type has an empty name.
std::string StringMember(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return {};
  return std::string(value->get_string());
}

// Empty text counts as an empty array, so a row without the column loads as a collection with no
// fields or indexes. `what` only completes the error message.
Result<json::array> ParseArray(const std::string& text, std::string_view what) {
  if (text.empty()) return json::array{};
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec || !value.is_array()) {
    return Fail(Error::Plain(std::string("unreadable collection ") + std::string(what)));
  }
  return std::move(value.get_array());
}

}  // namespace

const std::vector<std::string>& CollectionsTableStatements() {
  // Built once, on the first call, so the returned reference stays valid. The table comes before
  // the index that needs it. The default id is 'r' plus 7 random bytes as hex: 1 + 14 = 15
  // characters.
  static const std::vector<std::string> statements = {
      "CREATE TABLE IF NOT EXISTS \"_collections\" ("
      "\"id\" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "
      "\"system\" BOOLEAN DEFAULT FALSE NOT NULL, "
      "\"type\" TEXT DEFAULT 'base' NOT NULL, "
      "\"name\" TEXT NOT NULL, "
      "\"fields\" JSON DEFAULT '[]' NOT NULL, "
      "\"indexes\" JSON DEFAULT '[]' NOT NULL, "
      "\"created\" TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL, "
      "\"updated\" TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL)",
      // Table names are case-insensitive in SQLite, so collection names are too.
      "CREATE UNIQUE INDEX IF NOT EXISTS \"idx__collections_name\" ON \"_collections\" "
      "(\"name\" COLLATE NOCASE)",
  };
  return statements;
}

// The keys must match the placeholders of the insert and update statements. The update has no
// {:created}, so a row keeps its creation time whatever is passed here.
Params CollectionRowParams(const Collection& collection) {
  return {{"id", collection.id},
          {"system", std::int64_t{collection.system ? 1 : 0}},
          {"type", collection.type},
          {"name", collection.name},
          {"fields", FieldsJson(collection)},
          {"indexes", IndexesJson(collection)},
          {"created", collection.created},
          {"updated", collection.updated}};
}

Result<Collection> CollectionFromRow(const Row& row) {
  Collection collection;
  collection.id = TextOf(row, "id");
  collection.name = TextOf(row, "name");
  collection.type = TextOf(row, "type");
  collection.created = TextOf(row, "created");
  collection.updated = TextOf(row, "updated");
  // Only a nonzero integer marks a system collection, matching the 0 or 1 written by
  // CollectionRowParams; a missing, null or text value reads as false.
  const Value* system = row.Get("system");
  collection.system = system != nullptr && std::holds_alternative<std::int64_t>(*system) &&
                      std::get<std::int64_t>(*system) != 0;
  auto fields = ParseArray(TextOf(row, "fields"), "fields");
  if (!fields) return Fail(fields.error());
  for (const json::value& item : *fields) {
    if (!item.is_object()) return Fail(Error::Plain("unreadable collection fields"));
    const json::object& object = item.get_object();
    Field field;
    field.id = StringMember(object, "id");
    field.name = StringMember(object, "name");
    // An unknown type name fails the whole collection instead of falling back to text, which would
    // misstate how the column is declared.
    auto type = ParseFieldType(StringMember(object, "type"));
    if (!type) return Fail(Error::Plain("unreadable collection fields"));
    field.type = *type;
    collection.fields.push_back(std::move(field));
  }
  auto indexes = ParseArray(TextOf(row, "indexes"), "indexes");
  if (!indexes) return Fail(indexes.error());
  for (const json::value& item : *indexes) {
    if (!item.is_object()) return Fail(Error::Plain("unreadable collection indexes"));
    const json::object& object = item.get_object();
    Index index;
    index.name = StringMember(object, "name");
    if (const json::value* unique = object.if_contains("unique"); unique && unique->is_bool()) {
      index.unique = unique->get_bool();
    }
    // Entries that are not strings are skipped, and a missing list leaves the index without
    // fields; neither fails the reading.
    if (const json::value* names = object.if_contains("fields"); names && names->is_array()) {
      for (const json::value& name : names->get_array()) {
        if (name.is_string()) index.fields.emplace_back(name.get_string());
      }
    }
    collection.indexes.push_back(std::move(index));
  }
  return collection;
}

}  // namespace platform::store
