// The records API: list (paged and sorted), view, create, update and delete records of a
// collection. Values are checked against their field's type; the auth collection's password
// hash and token key are never shown or set directly.

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <regex>

#include "platform/host/admins.h"
#include "platform/host/api_collections.h"
#include "platform/host/api_support.h"
#include "platform/host/password_hash.h"
#include "platform/host/tokens.h"
#include "platform/store/record.h"

namespace platform::host {
namespace {

using api::BadRequest;
using api::IsIdentifier;
using api::Quoted;
using store::Collection;
using store::Field;
using store::FieldType;
using store::Params;
using store::Value;

// The type text alone decides whether the rules for email, password and token key apply; other
// collections may have plain fields of those names.
bool IsAuth(const Collection& collection) { return collection.type == "auth"; }

// One test serves reading, writing and sorting: RecordJson skips a hidden field, ApplyBody refuses
// it and OrderBy will not sort by it.
bool IsHidden(const Collection& collection, std::string_view field) {
  return IsAuth(collection) && (field == kPasswordHashField || field == kTokenKeyField);
}

// Turns a stored value back into the JSON that ValueFor accepted. The field's type steers the
// choice, as a bool is stored as an integer: 1 answers true in a bool field and 1 in a number
// field.
boost::json::value JsonOf(const Field& field, const Value* value) {
  // A missing column and a stored null are treated alike: text and date fields answer an empty
  // string, the other types answer null.
  if (value == nullptr || std::holds_alternative<std::nullptr_t>(*value)) {
    return field.type == FieldType::kText || field.type == FieldType::kDate
               ? boost::json::value("")
               : boost::json::value(nullptr);
  }
  if (field.type == FieldType::kBool) {
    if (const auto* i = std::get_if<std::int64_t>(value)) return *i != 0;
    if (const auto* d = std::get_if<double>(value)) return *d != 0;
  }
  // A JSON field is stored as serialized text, so the array [1,2] is kept as the string "[1,2]"
  // and parsed back here. Text that does not parse falls through and is answered as a plain
  // string.
  if (field.type == FieldType::kJson) {
    if (const auto* text = std::get_if<std::string>(value)) {
      boost::system::error_code ec;
      auto parsed = boost::json::parse(*text, ec);
      if (!ec) return parsed;
    }
  }
  if (const auto* i = std::get_if<std::int64_t>(value)) return *i;
  if (const auto* d = std::get_if<double>(value)) return *d;
  return boost::json::value(std::get<std::string>(*value));
}

std::string TextValue(const store::Row& row, std::string_view column) {
  const Value* value = row.Get(column);
  if (value && std::holds_alternative<std::string>(*value)) return std::get<std::string>(*value);
  return "";
}

}  // namespace

boost::json::object RecordJson(const Collection& collection, const store::Row& row) {
  boost::json::object out;
  out["id"] = TextValue(row, "id");
  out["collectionId"] = collection.id;
  out["collectionName"] = collection.name;
  out["created"] = TextValue(row, "created");
  out["updated"] = TextValue(row, "updated");
  // Walks the collection's definition rather than the row's columns, so a column with no field in
  // the definition does not reach the answer.
  for (const Field& field : collection.fields) {
    if (IsHidden(collection, field.name)) continue;
    out[field.name] = JsonOf(field, row.Get(field.name));
  }
  return out;
}

namespace {

// Accepts an empty text, a plain date, or a date and time with an optional fraction and zone. The
// whole text must match, so "2024-03-05 09:07" fails for want of seconds. The pattern is compiled
// once, on the first call.
bool IsDateText(const std::string& text) {
  static const std::regex kDate(
      R"(\d{4}-\d{2}-\d{2}([ T]\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2})?)?)");
  return text.empty() || std::regex_match(text, kDate);
}

// Returns the value to store for `field` from its JSON member, or a 400 naming the field.
Result<Value> ValueFor(const Field& field, const boost::json::value& json) {
  const auto wrong = [&](std::string_view what) {
    return Fail(BadRequest("The field " + field.name + " must be " + std::string(what) + "."));
  };
  // A JSON null clears the field instead of being refused: text and date store an empty string,
  // number and bool store 0, and a JSON field stores the text null.
  switch (field.type) {
    case FieldType::kText:
      if (json.is_null()) return Value(std::string());
      if (!json.is_string()) return wrong("text");
      return Value(std::string(json.as_string()));
    case FieldType::kDate: {
      if (json.is_null()) return Value(std::string());
      if (!json.is_string() || !IsDateText(std::string(json.as_string()))) {
        return wrong("a date such as \"2024-03-05 09:07:02.250Z\"");
      }
      std::string text(json.as_string());
      // Both separators are accepted but one is stored, so that dates compare alike as text:
      // "2024-03-05T09:07:02Z" becomes "2024-03-05 09:07:02Z". A plain date has exactly 10
      // characters, so the size test keeps index 10 in range.
      if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
      return Value(text);
    }
    case FieldType::kNumber:
      if (json.is_null()) return Value(std::int64_t{0});
      if (json.is_int64()) return Value(json.as_int64());
      // Boost.JSON's parser gives an unsigned value for whole numbers above the int64 range, such
      // as 9223372036854775808; they are kept as a double.
      if (json.is_uint64()) return Value(static_cast<double>(json.as_uint64()));
      if (json.is_double() && std::isfinite(json.as_double())) return Value(json.as_double());
      return wrong("a number");
    case FieldType::kBool:
      if (json.is_null()) return Value(std::int64_t{0});
      if (!json.is_bool()) return wrong("true or false");
      return Value(std::int64_t{json.as_bool() ? 1 : 0});
    case FieldType::kJson:
      return Value(boost::json::serialize(json));
  }
  return wrong("a known type");
}

// Sets the auth collection's own members: a valid, lower-cased email, and a password (hashed,
// with a new token key, so that earlier tokens stop verifying).
Status ApplyAuthMembers(store::WriteSession& session, const boost::json::object& body,
                        store::Record& record) {
  const auto* email = body.if_contains("email");
  // A new record must bring both an email and a password, while an update may bring either, both
  // or neither.
  if (record.is_new() && email == nullptr) return Fail(BadRequest("The email is required."));
  if (email != nullptr) {
    if (!email->is_string() || !IsValidEmail(email->as_string())) {
      return Fail(BadRequest("The email address is not valid."));
    }
    const std::string lower = api::AsciiLower(email->as_string());
    // Looks for another holder of the address in the same write session as the save. Excluding the
    // record's own id lets an update send back its unchanged email.
    auto taken = session.Query("SELECT \"id\" FROM " + Quoted(record.collection().name) +
                                   " WHERE \"email\" = {:email} AND \"id\" != {:id}",
                               Params{{"email", lower}, {"id", record.id()}});
    if (!taken) return Fail(taken.error());
    if (!taken->empty()) return Fail(BadRequest("The email is already in use."));
    record.Set("email", Value(lower));
  }
  const auto* password = body.if_contains("password");
  if (record.is_new() && password == nullptr) return Fail(BadRequest("The password is required."));
  if (password != nullptr) {
    if (!password->is_string()) return Fail(BadRequest("The password must be text."));
    const std::string_view text = password->as_string();
    if (text.size() < kMinPasswordLength || text.size() > kMaxPasswordLength) {
      return Fail(BadRequest("The password must be 10 to 256 characters long."));
    }
    // Hash and token key are replaced together. IdentifyToken builds a user's signing key from the
    // stored token key, so even setting the same password again ends earlier logins.
    auto hash = HashPassword(text);
    if (!hash) return Fail(hash.error());
    record.Set(kPasswordHashField, Value(*hash));
    record.Set(kTokenKeyField, Value(RandomKey(kTokenKeyLength)));
  }
  return {};
}

// Copies the body's members into the record and stops at the first bad one, before the caller
// saves. Fields the body does not name keep what the record holds, which makes PATCH a partial
// update.
Status ApplyBody(store::WriteSession& session, const boost::json::object& body,
                 store::Record& record) {
  const Collection& collection = record.collection();
  for (const auto& [key, json] : body) {
    const std::string_view name = key;
    // These two are left to ApplyAuthMembers after the loop; taken as an ordinary member, email
    // would skip the address checks.
    if (IsAuth(collection) && (name == "email" || name == "password")) continue;
    if (name == "id" || name == "created" || name == "updated" || name == "collectionId" ||
        name == "collectionName") {
      continue;  // read-only members a client may send back as it received them
    }
    const Field* field = collection.FindField(name);
    // A hidden field gets the same answer as one that does not exist. An unknown name refuses the
    // whole request, so a misspelt member does not vanish silently.
    if (field == nullptr || IsHidden(collection, name)) {
      return Fail(BadRequest("The collection " + collection.name + " has no field " +
                             std::string(name) + "."));
    }
    auto value = ValueFor(*field, json);
    if (!value) return Fail(value.error());
    record.Set(field->name, *value);
  }
  if (IsAuth(collection)) return ApplyAuthMembers(session, body, record);
  return {};
}

// Saves `record`, turning a unique index's refusal into a clear 400.
Status SaveChecked(store::WriteSession& session, store::Record& record) {
  Status saved = session.Save(record);
  // SQLite reports the refusal in its message text, so that text is what is searched; other
  // failures pass through unchanged.
  if (!saved && saved.error().FullText().find("UNIQUE constraint failed") != std::string::npos) {
    return Fail(BadRequest("Another record holds the same value in a field with a unique index."));
  }
  return saved;
}

// The path may carry a collection's name or its id. The routes below build their SQL from the name
// found here, so a stored name that is not an identifier must stop the request first.
Result<Collection> FindCollection(HostServices& services, http::RequestContext& ctx) {
  auto collection = services.store->FindCollectionByNameOrId(ctx.PathValue("collection"));
  if (!collection) return collection;
  if (!IsIdentifier(collection->name)) return Fail(Error::Plain("stored name is no identifier"));
  return collection;
}

// Reads the `sort` query value ("-created,title") into an ORDER BY clause of known columns.
Result<std::string> OrderBy(const Collection& collection, std::string_view sort) {
  std::string clause;
  // Each turn takes the piece before the next comma. "-created,title" gives ORDER BY "created"
  // DESC, "title" ASC, rowid ASC, and an empty value gives ORDER BY rowid ASC. A trailing comma
  // adds nothing, as the rest is then empty and the loop ends.
  while (!sort.empty()) {
    const auto comma = sort.find(',');
    std::string_view piece = sort.substr(0, comma);
    sort = comma == std::string_view::npos ? std::string_view() : sort.substr(comma + 1);
    const bool descending = piece.starts_with('-');
    if (descending || piece.starts_with('+')) piece.remove_prefix(1);
    // Column names cannot be bound as parameters, so a piece enters the SQL once it matches a
    // fixed column or a visible field. Sorting by a hidden field would tell something about its
    // values.
    const bool known = piece == "id" || piece == "created" || piece == "updated" ||
                       (collection.FindField(piece) && !IsHidden(collection, piece));
    if (!known) {
      return Fail(BadRequest("Cannot sort by \"" + std::string(piece) +
                             "\": the collection has no such field."));
    }
    clause +=
        (clause.empty() ? " ORDER BY " : ", ") + Quoted(piece) + (descending ? " DESC" : " ASC");
  }
  // Rows of equal sort value keep one stable order across pages.
  return clause + (clause.empty() ? " ORDER BY " : ", ") + "rowid ASC";
}

Status ListRecordsRoute(HostServices& services, http::RequestContext& ctx) {
  if (auto ok = api::RequireAdmin(services, ctx); !ok) return ok;
  auto collection = FindCollection(services, ctx);
  if (!collection) return Fail(collection.error());
  auto page = api::ReadPage(ctx);
  if (!page) return Fail(page.error());
  auto order = OrderBy(*collection, ctx.QueryValue("sort"));
  if (!order) return Fail(order.error());
  const std::string table = Quoted(collection->name);
  auto total = api::CountRows(*services.store, "SELECT count(*) AS n FROM " + table);
  if (!total) return Fail(total.error());
  // Pages count from 1: page 3 with 30 records each skips (3 - 1) * 30 = 60 rows.
  auto rows = services.store->QueryRows(
      "SELECT * FROM " + table + *order + " LIMIT {:limit} OFFSET {:offset}",
      Params{{"limit", page->per_page}, {"offset", (page->page - 1) * page->per_page}});
  if (!rows) return Fail(rows.error());
  boost::json::array items;
  for (const auto& row : *rows) items.push_back(RecordJson(*collection, row));
  return ctx.Json(200, api::PageJson(*page, *total, std::move(items)));
}

// Reads the record afresh from the store, so create and update answer with the row as stored and
// in the same form as a view.
Status AnswerRecord(HostServices& services, http::RequestContext& ctx, const Collection& collection,
                    const std::string& id) {
  auto row = services.store->QueryRow(
      "SELECT * FROM " + Quoted(collection.name) + " WHERE \"id\" = {:id}", Params{{"id", id}});
  if (!row) return Fail(row.error());
  return ctx.Json(200, RecordJson(collection, *row));
}

Status ViewRecordRoute(HostServices& services, http::RequestContext& ctx) {
  if (auto ok = api::RequireAdmin(services, ctx); !ok) return ok;
  auto collection = FindCollection(services, ctx);
  if (!collection) return Fail(collection.error());
  return AnswerRecord(services, ctx, *collection, std::string(ctx.PathValue("id")));
}

Status CreateRecordRoute(HostServices& services, http::RequestContext& ctx) {
  if (auto ok = api::RequireAdmin(services, ctx); !ok) return ok;
  if (auto ok = api::CheckAnswerFields(ctx); !ok) return ok;
  auto collection = FindCollection(services, ctx);
  if (!collection) return Fail(collection.error());
  auto body = api::ReadJsonObject(ctx);
  if (!body) return Fail(body.error());
  std::string id;
  // The lambda captures by reference and id is read after the call, so this relies on WriteAndWait
  // returning once the lambda has finished. The record is filled in here because ApplyBody needs
  // the session for its email lookup.
  auto ok = services.store->WriteAndWait([&](store::WriteSession& session) -> Status {
    store::Record record = session.NewRecord(*collection);
    if (auto applied = ApplyBody(session, *body, record); !applied) return applied;
    if (auto saved = SaveChecked(session, record); !saved) return saved;
    id = record.id();
    return {};
  });
  if (!ok) return ok;
  return AnswerRecord(services, ctx, *collection, id);
}

Status UpdateRecordRoute(HostServices& services, http::RequestContext& ctx) {
  if (auto ok = api::RequireAdmin(services, ctx); !ok) return ok;
  if (auto ok = api::CheckAnswerFields(ctx); !ok) return ok;
  auto collection = FindCollection(services, ctx);
  if (!collection) return Fail(collection.error());
  auto body = api::ReadJsonObject(ctx);
  if (!body) return Fail(body.error());
  const std::string id(ctx.PathValue("id"));
  // Finding, changing and saving share one write session, so the record changed is the one just
  // read. It is not new, so ApplyAuthMembers does not ask for email or password.
  auto ok = services.store->WriteAndWait([&](store::WriteSession& session) -> Status {
    auto found = session.FindRecordsByFilter(*collection, "\"id\" = {:id}", Params{{"id", id}});
    if (!found) return Fail(found.error());
    if (found->empty()) return Fail(Error::NoRows());
    store::Record& record = found->front();
    if (auto applied = ApplyBody(session, *body, record); !applied) return applied;
    return SaveChecked(session, record);
  });
  if (!ok) return ok;
  return AnswerRecord(services, ctx, *collection, id);
}

Status DeleteRecordRoute(HostServices& services, http::RequestContext& ctx) {
  if (auto ok = api::RequireAdmin(services, ctx); !ok) return ok;
  auto collection = FindCollection(services, ctx);
  if (!collection) return Fail(collection.error());
  const std::string id(ctx.PathValue("id"));
  auto ok = services.store->WriteAndWait([&](store::WriteSession& session) -> Status {
    // RETURNING yields one row for each row deleted, so an empty result means that no record had
    // this id, without a lookup beforehand.
    auto deleted = session.Query(
        "DELETE FROM " + Quoted(collection->name) + " WHERE \"id\" = {:id} RETURNING \"id\"",
        Params{{"id", id}});
    if (!deleted) return Fail(deleted.error());
    if (deleted->empty()) return Fail(Error::NoRows());
    return {};
  });
  if (!ok) return ok;
  return api::NoContent(ctx);
}

}  // namespace

Status RegisterRecordRoutes(http::Router& router, HostServices& services) {
  using api::Handle;
  const std::string many = "/api/collections/{collection}/records";
  const std::string one = many + "/{id}";
  // The list is built in full before the loop starts, so all five Add calls run even when an early
  // one fails; the first failure in order is returned.
  for (auto ok : {router.Add("GET", many, Handle(services, ListRecordsRoute)),
                  router.Add("POST", many, Handle(services, CreateRecordRoute)),
                  router.Add("GET", one, Handle(services, ViewRecordRoute)),
                  router.Add("PATCH", one, Handle(services, UpdateRecordRoute)),
                  router.Add("DELETE", one, Handle(services, DeleteRecordRoute))}) {
    if (!ok) return ok;
  }
  return {};
}

}  // namespace platform::host
