/*
 * Adapts blocking handler functions to the router and supplies the steps such a handler takes from
 * request to answer. Handle wraps a plain function in a coroutine that runs it on the background
 * pool. Inside it, the helpers check access, read the body or paging values and shape the answer,
 * each reporting a refusal as a failed Status or Result that the handler passes on. They keep no
 * state of their own: everything travels through the request context, the services and the return
 * values.
 */
#include "platform/host/api_support.h"

#include <boost/json/parse.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

#include "platform/host/api.h"
#include "platform/http/field_selection.h"
#include "platform/http/layers.h"
#include "platform/log/background.h"
#include "platform/store/query_builder.h"

namespace platform::host::api {
namespace {

// The host's handlers block (password hashing, writes that wait for the writer thread, backups):
// they run on the background pool while the I/O thread answers its other connections.
Task<Status> RunSync(HostServices* services, SyncHandler fn, http::RequestContext& ctx) {
  // ctx is captured by reference, which holds because this coroutine stays suspended until fn has
  // returned.
  co_return co_await RunBlocking([services, fn, &ctx] { return fn(*services, ctx); });
}

// Accepts the text only when from_chars consumes all of it: "12x" stops early, "+5" and " 5" do
// not parse, a value beyond 64 bits sets ec, and "0" or "-3" fall below 1.
Result<std::int64_t> PositiveNumber(std::string_view text, std::string_view name) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1) {
    return Fail(BadRequest("The query value " + std::string(name) +
                           " must be a whole number of at least 1."));
  }
  return value;
}

// Whether a number anywhere in `value` is too large for a double: the parser makes it infinite,
// which neither a stored JSON field nor an answer can write back as JSON. Walked without
// recursion; the parser bounds the depth anyway.
bool HoldsInfiniteNumber(const boost::json::value& value) {
  // The pointers lead into value itself, so nothing is copied and the tree must not change during
  // the walk.
  std::vector<const boost::json::value*> pending{&value};
  while (!pending.empty()) {
    const boost::json::value* next = pending.back();
    pending.pop_back();
    // A number such as 1e999 ends up here; integers are stored as other kinds and skip the test.
    if (next->is_double() && !std::isfinite(next->get_double())) return true;
    if (next->is_array()) {
      for (const auto& element : next->get_array()) pending.push_back(&element);
    } else if (next->is_object()) {
      for (const auto& member : next->get_object()) pending.push_back(&member.value());
    }
  }
  return false;
}

}  // namespace

http::Handler Handle(HostServices& services, SyncHandler fn) {
  HostServices* shared = &services;
  return [shared, fn](http::RequestContext& ctx) { return RunSync(shared, fn, ctx); };
}

std::string_view RequestToken(const http::RequestContext& ctx) {
  return http::AuthorizationToken(ctx.request());
}

Status RequireAdmin(HostServices& services, http::RequestContext& ctx) {
  http::AuthKind kind = ctx.auth();
  // Identity loading normally ran already; look again when it has not, so that an admin-only
  // route never depends on the order of the layers.
  if (kind == http::AuthKind::kGuest && !RequestToken(ctx).empty()) {
    // The outcome stays in this local variable; ctx.auth() still reports a guest afterwards.
    kind = IdentifyToken(services, RequestToken(ctx));
  }
  if (kind == http::AuthKind::kAdmin) return {};
  if (kind == http::AuthKind::kUser) {
    return Fail(Error::ApiAnswer(403, "Only admins can perform this action."));
  }
  return Fail(Error::ApiAnswer(401, "The request requires a valid admin authorization token."));
}

Result<boost::json::object> ReadJsonObject(const http::RequestContext& ctx) {
  if (ctx.request().body_too_large) {
    return Fail(Error::ApiAnswer(413, "The request body is too large."));
  }
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(ctx.request().body, ec);
  // Valid JSON such as [1] or "text" parses without an error, hence the second test; an empty body
  // fails the first.
  if (ec || !value.is_object()) {
    return Fail(BadRequest("The request body must be a JSON object."));
  }
  if (HoldsInfiniteNumber(value)) {
    return Fail(BadRequest("The request body holds a number too large to keep."));
  }
  return std::move(value.as_object());
}

Result<std::string> TextMember(const boost::json::object& body, std::string_view name) {
  const auto* value = body.if_contains(name);
  // An absent member, an explicit null and an empty string all give "", so callers cannot tell
  // them apart.
  if (value == nullptr || value->is_null()) return std::string();
  if (!value->is_string())
    return Fail(BadRequest("The member " + std::string(name) + " must be text."));
  return std::string(value->as_string());
}

Status CheckAnswerFields(http::RequestContext& ctx) {
  const std::string_view fields = ctx.QueryValue("fields");
  if (fields.empty()) return {};
  // Selecting from an empty object exercises the reading of the fields value alone; the selected
  // result is dropped and only its error counts.
  auto selected = http::SelectFields(boost::json::object(), fields);
  if (!selected) return Fail(selected.error());
  return {};
}

Status NoContent(http::RequestContext& ctx) {
  auto& response = ctx.response();
  // Tested before anything is changed, so an answer already under way keeps its status and body. A
  // second call fails here too.
  if (response.started) return Fail(Error::Plain("answer already started"));
  response.status = 204;
  response.body.clear();
  response.no_body = true;
  response.started = true;
  return {};
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  // The cast matters where char is signed: tolower is undefined for negative values other than
  // EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsIdentifier(std::string_view name) { return name.size() <= 64 && store::IsIdentifier(name); }

std::string Quoted(std::string_view identifier) { return "\"" + std::string(identifier) + "\""; }

// A missing or empty query value leaves the default in Page.
Result<Page> ReadPage(http::RequestContext& ctx) {
  Page page;
  if (const auto text = ctx.QueryValue("page"); !text.empty()) {
    auto value = PositiveNumber(text, "page");
    if (!value) return Fail(value.error());
    page.page = *value;
  }
  if (const auto text = ctx.QueryValue("perPage"); !text.empty()) {
    auto value = PositiveNumber(text, "perPage");
    if (!value) return Fail(value.error());
    page.per_page = std::min(*value, kMaxPerPage);
  }
  // Keep the offset well inside 64 bits.
  if (page.page > 1'000'000'000) return Fail(BadRequest("The query value page is too large."));
  // With page at most 1,000,000,000 and per_page at most 500, their product stays within
  // 500,000,000,000.
  return page;
}

Result<std::int64_t> CountRows(const store::RecordStore& db, std::string_view count_sql) {
  auto count = db.QueryRow(count_sql, {});
  if (!count) return Fail(count.error());
  const store::Value* n = count->Get("n");
  // The type test comes before std::get, which would throw on a value of another type.
  return n && std::holds_alternative<std::int64_t>(*n) ? std::get<std::int64_t>(*n) : 0;
}

boost::json::object PageJson(const Page& page, std::int64_t total_items, boost::json::array items) {
  boost::json::object out;
  out["page"] = page.page;
  out["perPage"] = page.per_page;
  out["totalItems"] = total_items;
  // Rounds up: with 30 per page, 60 items give 89 / 30 = 2, 61 give 90 / 30 = 3 and none give 0.
  // per_page must be at least 1, as ReadPage ensures.
  out["totalPages"] = (total_items + page.per_page - 1) / page.per_page;
  out["items"] = std::move(items);
  return out;
}

Error BadRequest(std::string message) { return Error::ApiAnswer(400, std::move(message)); }

}  // namespace platform::host::api
