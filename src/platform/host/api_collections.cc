// The collections API: list, create, view, change and drop collections and their tables.

#include "platform/host/api_collections.h"

#include <algorithm>
#include <set>

#include "platform/host/api_support.h"
#include "platform/store/collection_table.h"
#include "platform/store/record_id.h"

namespace platform::host {
namespace {

using api::AsciiLower;
using api::BadRequest;
using api::IsIdentifier;
using api::Quoted;
using store::Collection;
using store::Field;
using store::FieldType;
using store::Index;
using store::Params;

// Compares in lower case because SQLite treats column names that differ only in ASCII case as the
// same column: a field "ID" would clash with "id".
bool IsReservedField(std::string_view name) {
  const std::string lower = AsciiLower(name);
  return lower == "id" || lower == "created" || lower == "updated";
}

// Matches the exact spelling, unlike IsReservedField: an index on "Created" is not taken as one on
// the built-in column "created".
bool IsSystemColumn(std::string_view name) {
  return std::find(std::begin(store::kSystemColumns), std::end(store::kSystemColumns), name) !=
         std::end(store::kSystemColumns);
}

Status CheckCollectionName(std::string_view name) {
  // This check comes first because front() below needs a non-empty name, and because the name
  // later becomes part of SQL text.
  if (!IsIdentifier(name)) {
    return Fail(
        BadRequest("The collection name must start with a letter or an underscore and "
                   "hold only letters, digits and underscores."));
  }
  // Names of the host's own tables begin with "_"; SQLite keeps "sqlite_" for itself.
  if (name.front() == '_' || AsciiLower(name).starts_with("sqlite_")) {
    return Fail(BadRequest("The collection name " + std::string(name) + " is reserved."));
  }
  return {};
}

// Reads a "fields" array: new fields get fresh ids, entries with an existing id keep theirs.
Result<std::vector<Field>> ReadFields(const boost::json::value& value, const Collection* old) {
  if (!value.is_array()) return Fail(BadRequest("The member fields must be an array."));
  std::vector<Field> fields;
  // Holds lower-case names, so "Title" and "title" in one request count as the same name, as they
  // would in the SQLite table.
  std::set<std::string> seen;
  // An existing field named twice would be renamed once and kept twice: the definition would
  // then list a column the table does not have.
  std::set<std::string> seen_ids;
  for (const auto& entry : value.as_array()) {
    if (!entry.is_object()) return Fail(BadRequest("Each field must be an object."));
    const auto& object = entry.as_object();
    auto name = api::TextMember(object, "name");
    auto type_name = api::TextMember(object, "type");
    auto id = api::TextMember(object, "id");
    if (!name) return Fail(name.error());
    if (!type_name) return Fail(type_name.error());
    if (!id) return Fail(id.error());
    if (!IsIdentifier(*name)) {
      return Fail(BadRequest("The field name \"" + *name +
                             "\" must start with a letter or an underscore and hold only "
                             "letters, digits and underscores."));
    }
    if (IsReservedField(*name)) {
      return Fail(BadRequest("The field name " + *name + " is reserved."));
    }
    if (!seen.insert(AsciiLower(*name)).second) {
      return Fail(BadRequest("The field name " + *name + " is used twice."));
    }
    // An empty type reads as text. For an existing field that is still compared with the stored
    // type below, so a number field sent with its id and an empty type is refused.
    const auto type = store::ParseFieldType(type_name->empty() ? "text" : *type_name);
    if (!type) {
      return Fail(BadRequest("The field type \"" + *type_name +
                             "\" is unknown; use text, number, bool, json or date."));
    }
    Field field{*id, *name, *type};
    // Without an old collection there is nothing to look up, so any id sent on creation is refused
    // by the next check. Clients cannot choose ids of their own.
    const Field* existing = old && !id->empty() ? old->FindFieldById(*id) : nullptr;
    if (!id->empty() && existing == nullptr) {
      return Fail(BadRequest("The collection has no field with id " + *id + "."));
    }
    if (!id->empty() && !seen_ids.insert(*id).second) {
      return Fail(BadRequest("The field id " + *id + " is used twice."));
    }
    // AlterTable matches columns by id and has no step that changes a column's declaration, so a
    // different type must be refused here.
    if (existing != nullptr && existing->type != field.type) {
      return Fail(BadRequest("The type of the field " + existing->name + " cannot be changed."));
    }
    // A field without an id is new even when its name equals that of an old field. AlterTable then
    // drops the old column, with its data, and adds an empty one.
    if (existing == nullptr) {
      auto new_id = store::NewRecordId();
      if (!new_id) return Fail(new_id.error());
      field.id = *new_id;
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

// `fields` must be the list the collection will have after the request, since the names of the
// index are checked against it. A "name" sent with an index is not read: each index gets a
// generated one.
Result<std::vector<Index>> ReadIndexes(const boost::json::value& value,
                                       const std::string& collection,
                                       const std::vector<Field>& fields) {
  if (!value.is_array()) return Fail(BadRequest("The member indexes must be an array."));
  std::vector<Index> indexes;
  for (const auto& entry : value.as_array()) {
    if (!entry.is_object()) return Fail(BadRequest("Each index must be an object."));
    const auto& object = entry.as_object();
    const auto* names = object.if_contains("fields");
    if (names == nullptr || !names->is_array() || names->as_array().empty()) {
      return Fail(BadRequest("Each index needs a non-empty array of field names."));
    }
    Index index;
    for (const auto& name : names->as_array()) {
      // Names are matched as written, the built-in columns' as the store declares them.
      const bool known = name.is_string() &&
                         (IsSystemColumn(name.as_string()) ||
                          std::any_of(fields.begin(), fields.end(),
                                      [&](const Field& f) { return f.name == name.as_string(); }));
      if (!known) return Fail(BadRequest("An index names a field that the collection lacks."));
      index.fields.emplace_back(name.as_string());
    }
    const auto* unique = object.if_contains("unique");
    // A missing or null member counts as false; other values that are not booleans are refused
    // rather than converted.
    if (unique != nullptr && !unique->is_bool() && !unique->is_null()) {
      return Fail(BadRequest("The member unique of an index must be true or false."));
    }
    index.unique = unique != nullptr && unique->is_bool() && unique->as_bool();
    // SQLite index names are shared by the whole database, not kept per table. The collection name
    // and a fresh suffix keep them apart, even for two indexes over the same fields.
    auto suffix = store::NewRecordId(8);
    if (!suffix) return Fail(suffix.error());
    index.name = "idx_" + collection + "_" + *suffix;
    indexes.push_back(std::move(index));
  }
  return indexes;
}

// The table must already have its final name and columns, since the statements refer to both. It
// stops at the first failure.
Status CreateIndexes(store::WriteSession& session, const Collection& collection) {
  for (const Index& index : collection.indexes) {
    auto sql = store::CreateIndexStatement(collection, index);
    if (!sql) return Fail(sql.error());
    if (auto ok = session.Exec(*sql, {}); !ok) return ok;
  }
  return {};
}

// Fails (400) when a table or view of that name, a collection's or the host's, already exists.
Status CheckNameFree(store::WriteSession& session, const std::string& name) {
  // The query does not filter on the kind of entry, so an index of that name blocks it too. Both
  // sides are lowered because SQLite compares table names without regard to ASCII case.
  auto rows =
      session.Query("SELECT name FROM sqlite_master WHERE lower(name) = lower({:name}) LIMIT 1",
                    Params{{"name", name}});
  if (!rows) return Fail(rows.error());
  if (!rows->empty()) {
    return Fail(BadRequest("A collection or table named " + name + " already exists."));
  }
  return {};
}

// The definition is saved last, after the name check and each table statement have succeeded, so a
// failure on the way returns before a definition without its table is stored.
Status CreateTable(store::WriteSession& session, Collection& collection) {
  if (auto ok = CheckNameFree(session, collection.name); !ok) return ok;
  auto statements = store::CreateTableStatements(collection);
  if (!statements) return Fail(statements.error());
  for (const std::string& sql : *statements) {
    if (auto ok = session.Exec(sql, {}); !ok) return ok;
  }
  return session.SaveCollection(collection);
}

// Builds the definition from the request alone and touches no table; whether the name is free is
// checked later, inside the write session.
Result<Collection> ReadNewCollection(const boost::json::object& body) {
  Collection collection;
  auto name = api::TextMember(body, "name");
  auto type = api::TextMember(body, "type");
  if (!name) return Fail(name.error());
  if (!type) return Fail(type.error());
  if (auto ok = CheckCollectionName(*name); !ok) return Fail(ok.error());
  // An empty type is accepted and leaves the default of Collection. The type "auth" is refused
  // here, which is why EnsureUsersCollection builds its definition directly.
  if (!type->empty() && *type != "base") {
    return Fail(BadRequest("Only collections of type base can be created."));
  }
  collection.name = *name;
  if (const auto* fields = body.if_contains("fields")) {
    auto read = ReadFields(*fields, nullptr);
    if (!read) return Fail(read.error());
    collection.fields = std::move(*read);
  }
  if (const auto* indexes = body.if_contains("indexes")) {
    // Indexes are read after the fields because their names are checked against them. If the
    // request has no fields, an index can name only built-in columns.
    auto read = ReadIndexes(*indexes, collection.name, collection.fields);
    if (!read) return Fail(read.error());
    collection.indexes = std::move(*read);
  }
  return collection;
}

Status AnswerCollection(HostServices& services, http::RequestContext& ctx, int status,
                        std::string_view id) {
  // Reads the definition back from the store instead of echoing the request, so the answer shows
  // what was saved.
  auto saved = services.store->FindCollectionByNameOrId(id);
  if (!saved) return Fail(saved.error());
  return ctx.Json(status, CollectionJson(*saved));
}

Status ListCollectionsRoute(HostServices& services, http::RequestContext& ctx) {
  if (auto ok = api::RequireAdmin(services, ctx); !ok) return ok;
  auto page = api::ReadPage(ctx);
  if (!page) return Fail(page.error());
  auto all = services.store->ListCollections();
  if (!all) return Fail(all.error());
  boost::json::array items;
  // The store returns the whole list and the page is cut from it in memory. Page 3 with 20 per
  // page starts at (3 - 1) * 20 = 40; a start past the end gives no items, while the total still
  // counts all collections.
  const auto first = static_cast<std::size_t>((page->page - 1) * page->per_page);
  for (std::size_t i = first; i < all->size() && items.size() < std::size_t(page->per_page); ++i) {
    items.push_back(CollectionJson((*all)[i]));
  }
  return ctx.Json(200,
                  api::PageJson(*page, static_cast<std::int64_t>(all->size()), std::move(items)));
}

Status CreateCollectionRoute(HostServices& services, http::RequestContext& ctx) {
  if (auto ok = api::RequireAdmin(services, ctx); !ok) return ok;
  // Checked before the write, so that a refusal here leaves the database unchanged.
  if (auto ok = api::CheckAnswerFields(ctx); !ok) return ok;
  auto body = api::ReadJsonObject(ctx);
  if (!body) return Fail(body.error());
  auto collection = ReadNewCollection(*body);
  if (!collection) return Fail(collection.error());
  // The callback uses `collection` by reference, so this frame must outlive it; WriteAndWait
  // returns only when the write has ended.
  auto ok = services.store->WriteAndWait(
      [&](store::WriteSession& session) { return CreateTable(session, *collection); });
  if (!ok) return ok;
  return AnswerCollection(services, ctx, 200, collection->name);
}

Status ViewCollectionRoute(HostServices& services, http::RequestContext& ctx) {
  if (auto ok = api::RequireAdmin(services, ctx); !ok) return ok;
  return AnswerCollection(services, ctx, 200, ctx.PathValue("collection"));
}

// Brings the table of `old` to `updated`: indexes dropped, table renamed, columns dropped,
// renamed (through temporary names, so that swaps work) and added, indexes made again.
Status AlterTable(store::WriteSession& session, const Collection& old, Collection& updated) {
  // Indexes go first because SQLite refuses to drop a column that an index uses. They are made
  // again at the end from the updated definition.
  for (const Index& index : old.indexes) {
    if (!IsIdentifier(index.name)) continue;
    if (auto ok = session.Exec("DROP INDEX IF EXISTS " + Quoted(index.name), {}); !ok) return ok;
  }
  // The column statements below all use the new name, so the table must be renamed before the
  // first of them.
  const std::string table = Quoted(updated.name);
  if (AsciiLower(old.name) != AsciiLower(updated.name)) {
    if (auto ok = CheckNameFree(session, updated.name); !ok) return ok;
  }
  if (old.name != updated.name) {
    auto ok = session.Exec("ALTER TABLE " + Quoted(old.name) + " RENAME TO " + table, {});
    if (!ok) return ok;
  }
  // Fields are matched by id, not by name: a field missing from the update loses its column and
  // its data. Dropping before renaming and adding frees the name for another field.
  for (const Field& field : old.fields) {
    if (updated.FindFieldById(field.id) != nullptr) continue;
    auto ok = session.Exec("ALTER TABLE " + table + " DROP COLUMN " + Quoted(field.name), {});
    if (!ok) return ok;
  }
  // Points into updated.fields, which must not grow or shrink until the second pass is done.
  std::vector<const Field*> renamed;
  for (const Field& field : updated.fields) {
    const Field* before = old.FindFieldById(field.id);
    if (before == nullptr || before->name == field.name) continue;
    // Take two fields "a" and "b" that swap names. Renaming "a" straight to "b" would fail because
    // "b" still exists, so each first moves to a name built from its own id.
    auto ok = session.Exec("ALTER TABLE " + table + " RENAME COLUMN " + Quoted(before->name) +
                               " TO " + Quoted("_renaming_" + field.id),
                           {});
    if (!ok) return ok;
    renamed.push_back(&field);
  }
  // Starts only when every renamed column has left its old name, so the final names no longer
  // collide with one another.
  for (const Field* field : renamed) {
    auto ok = session.Exec("ALTER TABLE " + table + " RENAME COLUMN " +
                               Quoted("_renaming_" + field->id) + " TO " + Quoted(field->name),
                           {});
    if (!ok) return ok;
  }
  // Added after the renames, so a new field may take a name that was just given up: "title" can
  // become "heading" while a new "title" is added.
  for (const Field& field : updated.fields) {
    if (old.FindFieldById(field.id) != nullptr) continue;
    auto ok = session.Exec("ALTER TABLE " + table + " ADD COLUMN " + Quoted(field.name) + " " +
                               std::string(store::ColumnDeclaration(field.type)),
                           {});
    if (!ok) return ok;
  }
  // The new indexes may cover columns added or renamed above, so they come after those steps. The
  // definition is saved last, once the table matches it.
  if (auto ok = CreateIndexes(session, updated); !ok) return ok;
  return session.SaveCollection(updated);
}

Result<Collection> ReadChangedCollection(const boost::json::object& body, const Collection& old) {
  // Starting from a copy keeps the id, type, system flag and creation time, and whatever else the
  // request does not mention.
  Collection updated = old;
  auto name = api::TextMember(body, "name");
  if (!name) return Fail(name.error());
  // Sending the unchanged name is no change, but a "fields" member counts as one even when its
  // content equals the stored fields.
  const bool changes_schema = (!name->empty() && *name != old.name) || body.contains("fields");
  if (old.system && changes_schema) {
    return Fail(BadRequest("The fields and name of the host's own collection " + old.name +
                           " cannot be changed."));
  }
  if (!name->empty()) {
    if (auto ok = CheckCollectionName(*name); !ok) return Fail(ok.error());
    updated.name = *name;
  }
  if (const auto* fields = body.if_contains("fields")) {
    // The array sent replaces the whole list: a field left out of it is dropped by AlterTable,
    // along with its column.
    auto read = ReadFields(*fields, &old);
    if (!read) return Fail(read.error());
    updated.fields = std::move(*read);
  }
  // Indexes are replaced as a whole; without the member they are kept (under the new name).
  boost::json::array kept;
  // The old indexes are put into the form of a request so that ReadIndexes checks them against the
  // updated fields and names them anew. They still carry the old field names: an index on "title"
  // is refused if no updated field is called "title", so a request that renames or removes an
  // indexed field must send "indexes" as well.
  for (const Index& index : old.indexes) {
    boost::json::array names(index.fields.begin(), index.fields.end());
    kept.push_back(boost::json::object{{"fields", names}, {"unique", index.unique}});
  }
  const boost::json::value* indexes = body.if_contains("indexes");
  const boost::json::value kept_value(std::move(kept));
  auto read = ReadIndexes(indexes ? *indexes : kept_value, updated.name, updated.fields);
  if (!read) return Fail(read.error());
  updated.indexes = std::move(*read);
  return updated;
}

Status UpdateCollectionRoute(HostServices& services, http::RequestContext& ctx) {
  if (auto ok = api::RequireAdmin(services, ctx); !ok) return ok;
  if (auto ok = api::CheckAnswerFields(ctx); !ok) return ok;
  auto body = api::ReadJsonObject(ctx);
  if (!body) return Fail(body.error());
  const std::string wanted(ctx.PathValue("collection"));
  std::string id;
  // The old definition is read inside the write session, so the changes are worked out against the
  // state that this session alters, not against an earlier read.
  auto ok = services.store->WriteAndWait([&](store::WriteSession& session) -> Status {
    auto old = session.FindCollectionByNameOrId(wanted);
    if (!old) return Fail(old.error());
    auto updated = ReadChangedCollection(*body, *old);
    if (!updated) return Fail(updated.error());
    // Kept for the answer: after a rename the name in the path would no longer find the
    // collection, but its id does.
    id = updated->id;
    return AlterTable(session, *old, *updated);
  });
  if (!ok) return ok;
  return AnswerCollection(services, ctx, 200, id);
}

Status DeleteCollectionRoute(HostServices& services, http::RequestContext& ctx) {
  if (auto ok = api::RequireAdmin(services, ctx); !ok) return ok;
  const std::string wanted(ctx.PathValue("collection"));
  auto ok = services.store->WriteAndWait([&](store::WriteSession& session) -> Status {
    auto collection = session.FindCollectionByNameOrId(wanted);
    if (!collection) return Fail(collection.error());
    // The host's own tables, such as the one behind `users`, must stay, so this test comes before
    // any statement runs.
    if (collection->system) {
      return Fail(
          BadRequest("The host's own collection " + collection->name + " cannot be deleted."));
    }
    // The stored name becomes part of the SQL text, so it is checked again here rather than taken
    // as read.
    if (!IsIdentifier(collection->name)) return Fail(Error::Plain("stored name is no identifier"));
    // SQLite removes the indexes of a table together with it, so they need no statements of their
    // own.
    if (auto dropped = session.Exec("DROP TABLE IF EXISTS " + Quoted(collection->name), {});
        !dropped) {
      return dropped;
    }
    return session.DeleteCollection(collection->id);
  });
  if (!ok) return ok;
  return api::NoContent(ctx);
}

}  // namespace

// Fields carry the same id, name and type members that ReadFields takes, so a client can change
// this answer and send it back. Existing ids then keep their columns, while index names are
// ignored and made anew.
boost::json::object CollectionJson(const Collection& collection) {
  boost::json::array fields;
  for (const Field& field : collection.fields) {
    fields.push_back(boost::json::object{
        {"id", field.id}, {"name", field.name}, {"type", store::FieldTypeName(field.type)}});
  }
  boost::json::array indexes;
  for (const Index& index : collection.indexes) {
    indexes.push_back(boost::json::object{
        {"name", index.name},
        {"fields", boost::json::array(index.fields.begin(), index.fields.end())},
        {"unique", index.unique}});
  }
  return boost::json::object{{"id", collection.id},           {"name", collection.name},
                             {"type", collection.type},       {"system", collection.system},
                             {"fields", std::move(fields)},   {"indexes", std::move(indexes)},
                             {"created", collection.created}, {"updated", collection.updated}};
}

// Can be run at each start: when the collection exists it returns without changing it, so later
// changes to its indexes are kept.
Status EnsureUsersCollection(store::WriteSession& session) {
  auto existing = session.FindCollectionByNameOrId(kUsersCollection);
  if (existing) return {};
  // Only a lookup that found no row means that the collection is missing. Any other failure is
  // passed on, since creating the table after a failed read could hide the real cause.
  if (!existing.error().Find(ErrorKind::kNoRows)) return Fail(existing.error());
  Collection users;
  users.name = std::string(kUsersCollection);
  users.type = "auth";
  users.system = true;
  // These are the only fields added here; id, created and updated are built-in columns and do not
  // belong in the field list.
  for (std::string_view name : {std::string_view("email"), kPasswordHashField, kTokenKeyField}) {
    auto id = store::NewRecordId();
    if (!id) return Fail(id.error());
    users.fields.push_back(Field{*id, std::string(name), FieldType::kText});
  }
  // Fixed names suffice because this collection is created once. Being unique, the two indexes
  // stop two users from sharing an email or a token key.
  users.indexes.push_back(Index{"idx_users_email", {"email"}, true});
  users.indexes.push_back(Index{"idx_users_tokenKey", {std::string(kTokenKeyField)}, true});
  return CreateTable(session, users);
}

Status RegisterCollectionRoutes(http::Router& router, HostServices& services) {
  using api::Handle;
  const std::string one = "/api/collections/{collection}";
  // The braced list makes all five Add calls, in order, before the loop looks at the first result.
  // A failed registration therefore does not stop the later ones, and the first failure is the one
  // returned.
  for (auto ok : {router.Add("GET", "/api/collections", Handle(services, ListCollectionsRoute)),
                  router.Add("POST", "/api/collections", Handle(services, CreateCollectionRoute)),
                  router.Add("GET", one, Handle(services, ViewCollectionRoute)),
                  router.Add("PATCH", one, Handle(services, UpdateCollectionRoute)),
                  router.Add("DELETE", one, Handle(services, DeleteCollectionRoute))}) {
    if (!ok) return ok;
  }
  return {};
}

}  // namespace platform::host
