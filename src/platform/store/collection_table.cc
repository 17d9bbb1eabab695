/*
 * Checks a collection's definition and turns it into the SQL that creates its table and indexes.
 * ValidateCollection belongs before CreateTableStatements, which passes on errors from quoting
 * names but does not itself look for duplicate or reserved names. Column declarations and empty
 * values are both chosen by field type and have to agree.
 */
#include "platform/store/collection_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "platform/store/query_builder.h"

namespace platform::store {
namespace {

constexpr std::string_view kIdDeclaration =
    "TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL";
constexpr std::string_view kTimeDeclaration =
    "TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL";

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 have where char is signed.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Matches exactly, unlike the duplicate checks: an index on "Title" is refused when the field is
// called "title".
bool IsColumnOf(const Collection& collection, std::string_view name) {
  for (std::string_view column : kSystemColumns) {
    if (column == name) return true;
  }
  return collection.FindField(name) != nullptr;
}

}  // namespace

// JSON is the only type whose column may hold NULL. Each default here must stay equal in meaning
// to what EmptyValue returns, or rows that omit a field would differ from rows that store it
// unset.
std::string_view ColumnDeclaration(FieldType type) {
  switch (type) {
    case FieldType::kText:
    case FieldType::kDate:
      return "TEXT DEFAULT '' NOT NULL";
    case FieldType::kNumber:
      return "NUMERIC DEFAULT 0 NOT NULL";
    case FieldType::kBool:
      return "BOOLEAN DEFAULT FALSE NOT NULL";
    case FieldType::kJson:
      return "JSON DEFAULT NULL";
  }
  return "TEXT DEFAULT '' NOT NULL";
}

Value EmptyValue(FieldType type) {
  switch (type) {
    case FieldType::kText:
    case FieldType::kDate:
      return std::string();
    case FieldType::kNumber:
      return 0.0;
    case FieldType::kBool:
      return std::int64_t{0};
    case FieldType::kJson:
      return nullptr;
  }
  return std::string();
}

Status ValidateCollection(const Collection& collection) {
  if (!IsIdentifier(collection.name)) {
    return Fail(Error::Plain(fmt::format("invalid collection name {:?}", collection.name)));
  }
  if (collection.type != "base" && collection.type != "auth") {
    return Fail(Error::Plain(fmt::format("invalid collection type {:?}", collection.type)));
  }
  // Holds lower-cased names because SQLite ignores the case of ASCII letters in column names. With
  // fields "Title" and "title", both become "title", the second insert reports false, and the
  // collection is refused.
  std::set<std::string> names;
  for (const Field& field : collection.fields) {
    if (!IsIdentifier(field.name)) {
      return Fail(Error::Plain(fmt::format("invalid field name {:?}", field.name)));
    }
    const std::string lower = Lower(field.name);
    // The table already declares these three columns, so even "ID" would collide with "id".
    if (lower == "id" || lower == "created" || lower == "updated") {
      return Fail(Error::Plain(fmt::format("the field name {:?} is reserved", field.name)));
    }
    if (!names.insert(lower).second) {
      return Fail(Error::Plain(fmt::format("duplicate field name {:?}", field.name)));
    }
  }
  std::set<std::string> index_names;
  for (const Index& index : collection.indexes) {
    if (!index.name.empty() && !IsIdentifier(index.name)) {
      return Fail(Error::Plain(fmt::format("invalid index name {:?}", index.name)));
    }
    // Empty names are kept out of the set, so several unnamed indexes do not count as duplicates
    // of each other.
    if (!index.name.empty() && !index_names.insert(Lower(index.name)).second) {
      return Fail(Error::Plain(fmt::format("duplicate index name {:?}", index.name)));
    }
    if (index.fields.empty()) return Fail(Error::Plain("an index needs at least one field"));
    for (const std::string& field : index.fields) {
      if (!IsColumnOf(collection, field)) {
        return Fail(Error::Plain(fmt::format("unknown index field {:?}", field)));
      }
    }
  }
  return {};
}

// Columns keep the order of `index.fields`, which matters to SQLite: an index on a, b can serve a
// search on a alone, but not an ordinary seek on b alone.
Result<std::string> CreateIndexStatement(const Collection& collection, const Index& index) {
  auto index_name = QuoteIdentifier(index.name);
  if (!index_name) return Fail(index_name.error());
  auto table = QuoteIdentifier(collection.name);
  if (!table) return Fail(table.error());
  std::string columns;
  for (const std::string& field : index.fields) {
    auto column = QuoteIdentifier(field);
    if (!column) return Fail(column.error());
    if (!columns.empty()) columns += ", ";
    columns += *column;
  }
  return fmt::format("CREATE {}INDEX {} ON {} ({})", index.unique ? "UNIQUE " : "", *index_name,
                     *table, columns);
}

Result<std::vector<std::string>> CreateTableStatements(const Collection& collection) {
  auto table = QuoteIdentifier(collection.name);
  if (!table) return Fail(table.error());
  std::string columns = fmt::format("\"id\" {}, \"created\" {}, \"updated\" {}", kIdDeclaration,
                                    kTimeDeclaration, kTimeDeclaration);
  for (const Field& field : collection.fields) {
    auto column = QuoteIdentifier(field.name);
    if (!column) return Fail(column.error());
    // The leading comma is right even for the first field, since the system columns always precede
    // it.
    columns += fmt::format(", {} {}", *column, ColumnDeclaration(field.type));
  }
  // The table has to exist before its indexes, so its statement goes first and the list must be
  // run in order; two indexes give three statements. A failure on any index returns no statements
  // at all.
  std::vector<std::string> statements{fmt::format("CREATE TABLE {} ({})", *table, columns)};
  for (const Index& index : collection.indexes) {
    auto statement = CreateIndexStatement(collection, index);
    if (!statement) return Fail(statement.error());
    statements.push_back(std::move(*statement));
  }
  return statements;
}

}  // namespace platform::store
