#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/host/services.h"
#include "platform/http/router.h"
#include "platform/store/collection.h"
#include "platform/store/record_store.h"

namespace platform::host {

// The host's built-in auth collection and its hidden fields.
inline constexpr std::string_view kUsersCollection = "users";
inline constexpr std::string_view kPasswordHashField = "passwordHash";
inline constexpr std::string_view kTokenKeyField = "tokenKey";

// Registers the admin-only collections API: GET, POST /api/collections; GET, PATCH, DELETE
// /api/collections/{collection}. Creating a collection makes its table (id, created, updated and
// one column per field, as the record store lays tables out) and its indexes in one transaction.
[[nodiscard]] Status RegisterCollectionRoutes(http::Router& router, HostServices& services);

// Registers the admin-only records API: GET, POST /api/collections/{collection}/records; GET,
// PATCH, DELETE /api/collections/{collection}/records/{id}.
[[nodiscard]] Status RegisterRecordRoutes(http::Router& router, HostServices& services);

// Creates the auth collection `users` (fields email, passwordHash, tokenKey; a unique index on
// email) when no collection of that name exists. Runs inside `session`'s transaction.
[[nodiscard]] Status EnsureUsersCollection(store::WriteSession& session);

// Returns the API's view of a record of `collection` read from `row`: id, collectionId,
// collectionName, created, updated and each field by its type; an auth collection's password
// hash and token key are left out.
boost::json::object RecordJson(const store::Collection& collection, const store::Row& row);

// Returns the API's view of a collection: id, name, type, system, fields, indexes, created,
// updated.
boost::json::object CollectionJson(const store::Collection& collection);

}  // namespace platform::host
