/*
 * Turns records and collection definitions into SQL for one connection and builds them again from
 * the rows that come back. Table and column names go into the statement text through
 * QuoteIdentifier, while values travel as {:name} parameters. Each save reads the clock once and
 * uses that time throughout. The first failing step ends an operation and its error is handed
 * back. No transaction is opened here, so a caller whose steps must hold together has to open one
 * around them.
 */
#include "platform/store/store_operations.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "platform/base/time_format.h"
#include "platform/store/collection_row.h"
#include "platform/store/collection_table.h"
#include "platform/store/query_builder.h"
#include "platform/store/record_id.h"

namespace platform::store::operations {
namespace {

// Stops at the first failure; the statements before it stay in effect unless the caller's
// transaction is rolled back.
Status ExecAll(SqliteConnection& conn, const std::vector<std::string>& statements) {
  for (const std::string& sql : statements) {
    if (auto done = conn.Exec(sql, {}); !done) return Fail(done.error());
  }
  return {};
}

// The value a field is written with: the record's, or its type's empty value when unset.
Value FieldValue(const Record& record, const Field& field) {
  // A value that is present but NULL is written as NULL; only a field with no value at all takes
  // the empty value.
  const Value* value = record.Get(field.name);
  return value != nullptr ? *value : EmptyValue(field.type);
}

// A missing value, NULL and empty text count as unset; any number, even 0, counts as set.
bool IsSet(const Record& record, std::string_view name) {
  const Value* value = record.Get(name);
  if (value == nullptr || std::holds_alternative<std::nullptr_t>(*value)) return false;
  const auto* text = std::get_if<std::string>(value);
  return text == nullptr || !text->empty();
}

Status InsertRecord(SqliteConnection& conn, Record& record, const std::string& table,
                    const std::string& now) {
  // Values the caller has set are kept. Generated ones go into the record before the statement
  // runs, so a retry after a failed insert reuses the same id and times.
  if (!IsSet(record, "id")) {
    auto id = NewRecordId();
    if (!id) return Fail(id.error());
    record.SetRaw("id", std::move(*id));
  }
  if (!IsSet(record, "created")) record.SetRaw("created", now);
  if (!IsSet(record, "updated")) record.SetRaw("updated", now);
  // The column list, the placeholders and the parameters must grow together: a field `ts` adds its
  // quoted column, `{:ts}` and a parameter named `ts`.
  std::string columns = "\"id\", \"created\", \"updated\"";
  std::string values = "{:id}, {:created}, {:updated}";
  Params params{{"id", *record.Get("id")},
                {"created", *record.Get("created")},
                {"updated", *record.Get("updated")}};
  for (const Field& field : record.collection().fields) {
    auto column = QuoteIdentifier(field.name);
    if (!column) return Fail(column.error());
    columns += ", " + *column;
    values += ", {:" + field.name + "}";
    params.emplace_back(field.name, FieldValue(record, field));
  }
  auto done =
      conn.Exec(fmt::format("INSERT INTO {} ({}) VALUES ({})", table, columns, values), params);
  if (!done) return Fail(done.error());
  // Comes only after the insert has succeeded, so a failed one does not leave the record marked as
  // stored.
  record.MarkLoaded();
  return {};
}

// Writes every field of the collection, not just the changed ones, so a field unset in the record
// overwrites its column with the type's empty value.
Status UpdateRecord(SqliteConnection& conn, Record& record, const std::string& table,
                    const std::string& now) {
  if (!IsSet(record, "id")) return Fail(Error::Plain("cannot update a record without an id"));
  record.SetRaw("updated", now);
  // A record without a creation time gets the current one in its row only; the record itself is
  // not filled in.
  const Value* created = record.Get("created");
  std::string sets = "\"id\" = {:id}, \"created\" = {:created}, \"updated\" = {:updated}";
  Params params{{"id", *record.Get("id")},
                {"created", created != nullptr ? *created : Value(now)},
                {"updated", now}};
  for (const Field& field : record.collection().fields) {
    auto column = QuoteIdentifier(field.name);
    if (!column) return Fail(column.error());
    // Doubled braces come out of fmt as single ones, so for the field `ts` this ends in `= {:ts}`.
    sets += fmt::format(", {} = {{:{}}}", *column, field.name);
    params.emplace_back(field.name, FieldValue(record, field));
  }
  auto changed =
      conn.Exec(fmt::format("UPDATE {} SET {} WHERE \"id\" = {{:id}}", table, sets), params);
  if (!changed) return Fail(changed.error());
  // A row deleted since the record was loaded must not read as a successful save.
  if (*changed == 0) {
    return Fail(Error::Plain(fmt::format("the record {:?} of {:?} no longer exists", record.id(),
                                         record.collection().name)));
  }
  return {};
}

// Fills in what a new definition lacks: ids, index names and times.
Status CompleteCollection(Collection& collection, const std::string& now) {
  if (collection.id.empty()) {
    auto id = NewRecordId();
    if (!id) return Fail(id.error());
    collection.id = std::move(*id);
  }
  for (Field& field : collection.fields) {
    // Ids already given are kept, so saving a definition again does not change its fields'
    // identity.
    if (!field.id.empty()) continue;
    auto id = NewRecordId(10);
    if (!id) return Fail(id.error());
    field.id = "f" + *id;
  }
  for (Index& index : collection.indexes) {
    if (!index.name.empty()) continue;
    auto id = NewRecordId(10);
    if (!id) return Fail(id.error());
    index.name = "idx_" + *id;
  }
  if (collection.created.empty()) collection.created = now;
  collection.updated = now;
  return {};
}

}  // namespace

// Just the first row is used, so the preference for an exact id rests on the order in which
// kFindCollectionSql returns its rows.
Result<Collection> FindCollection(SqliteConnection& conn, std::string_view id_or_name) {
  auto rows = conn.Query(kFindCollectionSql, {{"idOrName", std::string(id_or_name)}}, 1);
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return Fail(Error::NoRows());
  return CollectionFromRow(rows->front());
}

Result<std::vector<Collection>> ListCollections(SqliteConnection& conn) {
  auto rows = conn.Query(kListCollectionsSql, {});
  if (!rows) return Fail(rows.error());
  std::vector<Collection> collections;
  for (const Row& row : *rows) {
    auto collection = CollectionFromRow(row);
    // One unreadable row fails the whole listing; no partial list is returned.
    if (!collection) return Fail(collection.error());
    collections.push_back(std::move(*collection));
  }
  return collections;
}

Result<std::vector<Record>> FindRecords(SqliteConnection& conn, const Collection& collection,
                                        std::string_view filter, const Params& params) {
  auto table = QuoteIdentifier(collection.name);
  if (!table) return Fail(table.error());
  std::string sql = "SELECT * FROM " + *table;
  // The filter is SQL text whose values belong in `params`. Inside the parentheses it must be a
  // single expression, so a trailing ORDER BY or LIMIT is a syntax error.
  if (!filter.empty()) sql += fmt::format(" WHERE ({})", filter);
  auto rows = conn.Query(sql, params);
  if (!rows) return Fail(rows.error());
  std::vector<Record> records;
  records.reserve(rows->size());
  for (Row& row : *rows) {
    Record record(collection);
    for (std::size_t i = 0; i < row.columns.size(); ++i) {
      record.SetRaw(std::move(row.columns[i]), std::move(row.values[i]));
    }
    // Marks the record as coming from the table, so that SaveRecord updates its row instead of
    // inserting a second one.
    record.MarkLoaded();
    records.push_back(std::move(record));
  }
  return records;
}

Status SaveRecord(SqliteConnection& conn, Record& record, const Clock& clock) {
  auto table = QuoteIdentifier(record.collection().name);
  if (!table) return Fail(table.error());
  const std::string now = RecordTime(clock.Now());
  return record.is_new() ? InsertRecord(conn, record, *table, now)
                         : UpdateRecord(conn, record, *table, now);
}

Status DeleteRecord(SqliteConnection& conn, const Record& record) {
  auto table = QuoteIdentifier(record.collection().name);
  if (!table) return Fail(table.error());
  auto changed = conn.Exec(fmt::format("DELETE FROM {} WHERE \"id\" = {{:id}}", *table),
                           {{"id", record.id()}});
  if (!changed) return Fail(changed.error());
  // Tells a row that was already gone apart from a successful delete.
  if (*changed == 0) return Fail(Error::NoRows());
  return {};
}

Status SaveCollection(SqliteConnection& conn, Collection& collection, const Clock& clock) {
  const std::string now = RecordTime(clock.Now());
  bool stored = false;
  // An id alone does not prove the definition is stored: one with a preset id but no row yet is
  // inserted under that id.
  if (!collection.id.empty()) {
    auto rows = conn.Query("SELECT \"id\" FROM \"_collections\" WHERE \"id\" = {:id}",
                           {{"id", collection.id}}, 1);
    if (!rows) return Fail(rows.error());
    stored = !rows->empty();
  }
  // All changes go to a copy, so a failure in any later step leaves the caller's collection as it
  // was.
  Collection draft = collection;
  if (auto done = CompleteCollection(draft, now); !done) return done;
  // Runs after completion, so the generated ids, index names and times are part of what is
  // checked.
  if (auto valid = ValidateCollection(draft); !valid) return valid;
  auto row =
      conn.Exec(stored ? kUpdateCollectionSql : kInsertCollectionSql, CollectionRowParams(draft));
  if (!row) return Fail(row.error());
  collection = std::move(draft);
  return {};
}

Status DeleteCollection(SqliteConnection& conn, std::string_view id) {
  auto changed = conn.Exec(kDeleteCollectionSql, {{"id", std::string(id)}});
  if (!changed) return Fail(changed.error());
  if (*changed == 0) return Fail(Error::NoRows());
  return {};
}

Status CreateCollectionsTable(SqliteConnection& conn) {
  return ExecAll(conn, CollectionsTableStatements());
}

}  // namespace platform::store::operations
