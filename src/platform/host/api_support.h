#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/host/services.h"
#include "platform/http/handler.h"
#include "platform/http/request_context.h"

// What the host's API handlers share: the adapter from plain functions to route handlers, the
// access checks, body and paging readers, and the identifier rule for table and column names.
namespace platform::host::api {

// A handler body that does all its work without suspending (local SQLite reads and writes).
using SyncHandler = Status (*)(HostServices&, http::RequestContext&);

// Returns a route handler that runs `fn` with `services` (which outlives the router).
http::Handler Handle(HostServices& services, SyncHandler fn);

// Returns the token of the request's Authorization header, less a leading "Bearer ".
std::string_view RequestToken(const http::RequestContext& ctx);

// Succeeds when the request carries a valid administrator's token. Fails with ApiAnswer 401
// without one, 403 with a user's token.
[[nodiscard]] Status RequireAdmin(HostServices& services, http::RequestContext& ctx);

// Returns the request body as a JSON object. Fails with ApiAnswer 413 for a body too large to be
// buffered, 400 for anything that is not a JSON object or holds a number beyond a double's range.
[[nodiscard]] Result<boost::json::object> ReadJsonObject(const http::RequestContext& ctx);

// Returns the text member `name` of `body`, "" when absent; fails (400) when it is not text.
[[nodiscard]] Result<std::string> TextMember(const boost::json::object& body,
                                             std::string_view name);

// Fails as the JSON answer would for the request's `fields` value (a modifier that cannot be
// read). A route that changes something checks it before the change: otherwise the caller is
// told of a failure after a change that was made.
[[nodiscard]] Status CheckAnswerFields(http::RequestContext& ctx);

// Answers 204 with no body.
[[nodiscard]] Status NoContent(http::RequestContext& ctx);

// Returns `text` with its ASCII letters in lower case; other bytes stay as they are.
std::string AsciiLower(std::string_view text);

// Returns true for a name that may become a table or column name: ^[A-Za-z_][A-Za-z0-9_]*$, at
// most 64 characters.
bool IsIdentifier(std::string_view name);
// Returns `identifier` in double quotes. REQUIRES: IsIdentifier(identifier).
std::string Quoted(std::string_view identifier);

// The paging of a list: page from 1, perPage from 1 to kMaxPerPage (Default: 30).
struct Page {
  std::int64_t page = 1;
  std::int64_t per_page = 30;
};
inline constexpr std::int64_t kMaxPerPage = 500;

// Reads `page` and `perPage` from the query string. Fails (400) for values that are not whole
// numbers of at least 1; perPage above kMaxPerPage is lowered to it.
[[nodiscard]] Result<Page> ReadPage(http::RequestContext& ctx);
// Returns the number that `count_sql` ("SELECT count(*) AS n FROM ...") reads as its column n;
// 0 when that is not a whole number. Fails with the store's error.
[[nodiscard]] Result<std::int64_t> CountRows(const store::RecordStore& db,
                                             std::string_view count_sql);
// Returns {"page","perPage","totalItems","totalPages","items"}.
boost::json::object PageJson(const Page& page, std::int64_t total_items, boost::json::array items);

// Returns an ApiAnswer 400 failure with `message`.
Error BadRequest(std::string message);

}  // namespace platform::host::api
