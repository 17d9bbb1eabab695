// The host's own routes: health, logins, identity loading, settings, logs, the administration
// page and the 404 for every other /api/ path. The collections and records API is in
// api_collections.cc and api_records.cc.

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <mutex>

#include "platform/base/clock.h"
#include "platform/cron/cron_expression.h"
#include "platform/host/admin_page.h"
#include "platform/host/admins.h"
#include "platform/host/api.h"
#include "platform/host/api_backups.h"
#include "platform/host/api_collections.h"
#include "platform/host/api_support.h"
#include "platform/host/log_store.h"
#include "platform/host/login_limiter.h"
#include "platform/host/password_hash.h"
#include "platform/host/tokens.h"
#include "platform/http/failure_translation.h"

namespace platform::host {
namespace {

using api::BadRequest;
using api::Handle;
using store::Params;

std::int64_t NowSeconds() { return UnixSeconds(DefaultClock().Now()); }

// The same answer stands for an unknown identity, a wrong password and unusable credentials, so it
// does not tell which was wrong. LimitedLogin counts failures by the status 400, so the two must
// change together.
Error LoginFailed() { return Error::ApiAnswer(400, "Failed to authenticate."); }

struct Credentials {
  std::string identity;
  std::string password;
};

// An empty or overlong password is refused here, before any hashing, and counts as a failed login
// like a wrong one.
Result<Credentials> ReadCredentials(const http::RequestContext& ctx) {
  auto body = api::ReadJsonObject(ctx);
  if (!body) return Fail(body.error());
  auto identity = api::TextMember(*body, "identity");
  auto password = api::TextMember(*body, "password");
  if (!identity || !password || identity->empty() || password->empty() ||
      password->size() > kMaxPasswordLength) {
    return Fail(LoginFailed());
  }
  return Credentials{*identity, *password};
}

// Needs no login and uses none of the services, so it answers even when the record store fails.
Status HealthRoute(HostServices&, http::RequestContext& ctx) {
  return ctx.Json(
      200, boost::json::object{
               {"code", 200}, {"message", "API is healthy."}, {"data", boost::json::object()}});
}

// Looks up the admin, checks the password and then signs a token. The token secret is tested after
// the password, so a host that is not fully set up does not show this to a caller with wrong
// credentials.
Status AdminLogin(HostServices& services, http::RequestContext& ctx) {
  auto credentials = ReadCredentials(ctx);
  if (!credentials) return Fail(credentials.error());
  auto admin = FindAdminByEmail(*services.store, credentials->identity);
  if (!admin) {
    // Same cost as a wrong password, so that timing does not tell which emails exist.
    SpendVerifyTime(credentials->password);
    // A missing row is a failed login; any other store error keeps its own kind, so that a broken
    // store is not reported as a wrong password.
    if (admin.error().Find(ErrorKind::kNoRows)) return Fail(LoginFailed());
    return Fail(admin.error());
  }
  if (!VerifyPassword(admin->password_hash, credentials->password)) return Fail(LoginFailed());
  const SettingsData settings = services.settings->Get();
  if (settings.admin_token_secret.empty()) {
    return Fail(Error::Plain("the admin token secret is not set"));
  }
  // The expiry is an absolute time: with admin_token_seconds at 3600, a login at second 1000 gives
  // a token that ends at 4600. The signing key depends on the admin's own token key as well as the
  // host's secret.
  const std::string token = SignToken(
      {admin->id, std::string(kAdminTokenType), NowSeconds() + settings.admin_token_seconds},
      TokenSigningKey(settings.admin_token_secret, admin->token_key));
  return ctx.Json(200, boost::json::object{{"token", token}, {"admin", AdminJson(*admin)}});
}

// The column goes into the SQL text as it is, so callers must pass a fixed name from the code, as
// they do with "email" and "id"; the value is bound as a parameter.
Result<store::Row> FindUserRow(HostServices& services, std::string_view column, std::string value) {
  return services.store->QueryRow(
      "SELECT * FROM \"users\" WHERE \"" + std::string(column) + "\" = {:value} LIMIT 1",
      Params{{"value", std::move(value)}});
}

std::string RowText(const store::Row& row, std::string_view column) {
  const store::Value* value = row.Get(column);
  if (value && std::holds_alternative<std::string>(*value)) return std::get<std::string>(*value);
  return "";
}

// Follows AdminLogin's order for a record of the users collection. The collection's definition is
// fetched because RecordJson needs it to choose the fields and leave out the hash and token key.
Status UserLogin(HostServices& services, http::RequestContext& ctx) {
  auto credentials = ReadCredentials(ctx);
  if (!credentials) return Fail(credentials.error());
  auto users = services.store->FindCollectionByNameOrId(kUsersCollection);
  if (!users) return Fail(users.error());
  // ApplyAuthMembers stores emails in lower case, so the identity must be lowered the same way to
  // match.
  auto row = FindUserRow(services, "email", api::AsciiLower(credentials->identity));
  if (!row) {
    SpendVerifyTime(credentials->password);
    if (row.error().Find(ErrorKind::kNoRows)) return Fail(LoginFailed());
    return Fail(row.error());
  }
  if (!VerifyPassword(RowText(*row, kPasswordHashField), credentials->password)) {
    return Fail(LoginFailed());
  }
  const SettingsData settings = services.settings->Get();
  const std::string token_key = RowText(*row, kTokenKeyField);
  // IdentifyToken turns away user tokens when either part is empty, so signing stops here with an
  // error rather than hand out a token that cannot be used.
  if (settings.user_token_secret.empty() || token_key.empty()) {
    return Fail(Error::Plain("the user token secret or the user's token key is not set"));
  }
  const std::string token = SignToken({RowText(*row, "id"), std::string(kUserTokenType),
                                       NowSeconds() + settings.user_token_seconds},
                                      TokenSigningKey(settings.user_token_secret, token_key));
  return ctx.Json(200, boost::json::object{{"token", token}, {"record", RecordJson(*users, *row)}});
}

// One limiter is shared by the admin and the user login, so failures of both count together for an
// address. It is created once, on the first call, even when threads race for it.
LoginLimiter& Limiter() {
  static LoginLimiter limiter;
  return limiter;
}

// Runs a login unless its client address failed too often lately; a wrong identity or password
// counts as one more failure.
Status LimitedLogin(HostServices& services, http::RequestContext& ctx, api::SyncHandler login) {
  const std::string address = http::HostOfAddress(ctx.request().remote_addr);
  // Begin comes before finish is built, so a refused attempt returns without a call to Finish,
  // while an attempt that was let in is matched by one call.
  if (!Limiter().Begin(address, LoginLimiter::Clock::now())) {
    return Fail(Error::ApiAnswer(429, "Too many failed logins; try again in a minute."));
  }
  bool failed = false;
  // Holds references, so its destructor sees the value that failed has at the end, not at the
  // start. A login that throws leaves it false and is not counted as a failure.
  struct Finish {
    const std::string& address;
    const bool& failed;
    ~Finish() { Limiter().Finish(address, LoginLimiter::Clock::now(), failed); }
  } finish{address, failed};  // also when the login throws
  Status status = login(services, ctx);
  if (!status) {
    // A 400 answer counts as a failed login. Other errors, such as an unset token secret, are the
    // host's own trouble and must not lock the client out.
    const Error* answer = status.error().Find(ErrorKind::kApiAnswer);
    failed = answer != nullptr && answer->status() == 400;
  }
  return status;
}

Status AdminLoginRoute(HostServices& services, http::RequestContext& ctx) {
  return LimitedLogin(services, ctx, AdminLogin);
}

Status UserLoginRoute(HostServices& services, http::RequestContext& ctx) {
  return LimitedLogin(services, ctx, UserLogin);
}

boost::json::object SettingsJson(const SettingsData& data) {
  // The token secrets never leave the host.
  return boost::json::object{
      {"logs", boost::json::object{{"maxDays", data.logs_max_days}, {"logIP", data.logs_log_ip}}},
      {"backups",
       boost::json::object{{"cron", data.backups_cron}, {"maxKeep", data.backups_max_keep}}}};
}

Status ViewSettingsRoute(HostServices& services, http::RequestContext& ctx) {
  if (auto ok = api::RequireAdmin(services, ctx); !ok) return ok;
  return ctx.Json(200, SettingsJson(services.settings->Get()));
}

// Reads a whole number member of `group` into `out` when present; fails (400) outside
// [min, max].
Status ReadWhole(const boost::json::object& group, std::string_view name, int min, int max,
                 int& out) {
  const auto* value = group.if_contains(name);
  if (value == nullptr) return {};
  // The type is tested first because as_int64 is valid for that kind alone; 7.0 is a double and is
  // refused. The bounds are ints, so the cast below loses nothing.
  if (!value->is_int64() || value->as_int64() < min || value->as_int64() > max) {
    return Fail(BadRequest("The setting " + std::string(name) + " must be a whole number from " +
                           std::to_string(min) + " to " + std::to_string(max) + "."));
  }
  out = static_cast<int>(value->as_int64());
  return {};
}

// Writes into data as it goes, so a failure may leave it half changed; the caller passes a copy
// and drops it on error. Absent members keep their value and unknown ones are ignored.
Status ApplySettings(const boost::json::object& body, SettingsData& data) {
  if (const auto* logs = body.if_contains("logs")) {
    if (!logs->is_object()) return Fail(BadRequest("The setting logs must be an object."));
    const auto& group = logs->as_object();
    if (auto ok = ReadWhole(group, "maxDays", 0, 36500, data.logs_max_days); !ok) return ok;
    if (const auto* log_ip = group.if_contains("logIP")) {
      if (!log_ip->is_bool()) return Fail(BadRequest("The setting logIP must be true or false."));
      data.logs_log_ip = log_ip->as_bool();
    }
  }
  if (const auto* backups = body.if_contains("backups")) {
    if (!backups->is_object()) return Fail(BadRequest("The setting backups must be an object."));
    const auto& group = backups->as_object();
    if (auto ok = ReadWhole(group, "maxKeep", 1, 1000, data.backups_max_keep); !ok) return ok;
    if (const auto* cron = group.if_contains("cron")) {
      // The length limit keeps long texts from the cron parser. A null is refused; turning the
      // schedule off takes an empty string.
      if (!cron->is_string() || cron->as_string().size() > 200) {
        return Fail(BadRequest("The setting cron must be a cron expression or empty."));
      }
      // An empty schedule turns automatic backups off; anything else must be a cron expression.
      if (!cron->as_string().empty()) {
        if (auto parsed = cron::CronExpression::Parse(cron->as_string()); !parsed) {
          return Fail(BadRequest(
              "The setting cron is not a valid cron expression: " + parsed.error().text() + "."));
        }
      }
      data.backups_cron = std::string(cron->as_string());
    }
  }
  return {};
}

Status UpdateSettingsRoute(HostServices& services, http::RequestContext& ctx) {
  if (auto ok = api::RequireAdmin(services, ctx); !ok) return ok;
  if (auto ok = api::CheckAnswerFields(ctx); !ok) return ok;
  auto body = api::ReadJsonObject(ctx);
  if (!body) return Fail(body.error());
  // One change at a time, from its read to its save: two at once would each start from the
  // settings before the other, and the later would undo the earlier's fields.
  static std::mutex changing;
  std::lock_guard lock(changing);
  const SettingsData before = services.settings->Get();
  SettingsData data = before;
  if (auto ok = ApplySettings(*body, data); !ok) return ok;
  // Save is not handed the new values but takes them from the settings object, so they must be set
  // first. Requests that call Get in between already see them.
  services.settings->Set(data);
  if (auto saved = services.settings->Save(*services.store, services.encryption_env); !saved) {
    services.settings->Set(before);  // nothing changes when it cannot be kept
    return saved;
  }
  return ctx.Json(200, SettingsJson(data));
}

boost::json::object LogJson(const store::Row& row) {
  boost::json::object out;
  out["id"] = RowText(row, "id");
  const store::Value* level = row.Get("level");
  out["level"] = level && std::holds_alternative<std::int64_t>(*level)
                     ? std::get<std::int64_t>(*level)
                     : std::int64_t{0};
  out["message"] = RowText(row, "message");
  // Entries written before texts from the request were cleaned may hold bytes that are not
  // UTF-8 inside their strings; they are read as they are, and the answer replaces them.
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::value data = boost::json::parse(RowText(row, "data"), ec, {}, options);
  // Text that does not parse, an empty text included, gives an empty object, so one damaged entry
  // does not fail the whole page.
  out["data"] = ec ? boost::json::value(boost::json::object()) : std::move(data);
  out["created"] = RowText(row, "created");
  out["updated"] = RowText(row, "updated");
  return out;
}

Status ListLogsRoute(HostServices& services, http::RequestContext& ctx) {
  if (auto ok = api::RequireAdmin(services, ctx); !ok) return ok;
  auto page = api::ReadPage(ctx);
  if (!page) return Fail(page.error());
  // The host can run without a log store; the list is then an empty page with a total of 0, and
  // ViewLogRoute answers as for an unknown id.
  if (services.logs == nullptr) {
    return ctx.Json(200, api::PageJson(*page, 0, boost::json::array()));
  }
  const store::RecordStore& db = services.logs->db();
  auto total = api::CountRows(db, "SELECT count(*) AS n FROM \"_logs\"");
  if (!total) return Fail(total.error());
  // Newest first; rowid settles the order of entries with the same created text, so that they keep
  // one order from page to page.
  auto rows = db.QueryRows(
      "SELECT * FROM \"_logs\" ORDER BY \"created\" DESC, rowid DESC "
      "LIMIT {:limit} OFFSET {:offset}",
      Params{{"limit", page->per_page}, {"offset", (page->page - 1) * page->per_page}});
  if (!rows) return Fail(rows.error());
  boost::json::array items;
  for (const auto& row : *rows) items.push_back(LogJson(row));
  return ctx.Json(200, api::PageJson(*page, *total, std::move(items)));
}

Status ViewLogRoute(HostServices& services, http::RequestContext& ctx) {
  if (auto ok = api::RequireAdmin(services, ctx); !ok) return ok;
  if (services.logs == nullptr) return Fail(Error::NoRows());
  auto row = services.logs->db().QueryRow("SELECT * FROM \"_logs\" WHERE \"id\" = {:id}",
                                          Params{{"id", std::string(ctx.PathValue("id"))}});
  if (!row) return Fail(row.error());
  return ctx.Json(200, LogJson(*row));
}

Status AdminRedirectRoute(HostServices&, http::RequestContext& ctx) {
  auto& response = ctx.response();
  response.status = 307;
  // The target is relative, so it also works behind a path prefix: from /_ it leads to /_/, and
  // from /app/_ to /app/_/.
  response.headers.Set("Location", "_/");
  response.body.clear();
  response.started = true;
  return {};
}

Status AdminPageRoute(HostServices&, http::RequestContext& ctx) {
  // The route matches whatever follows /_/, but there is a single page: an empty rest or
  // index.html gives it, other paths give 404. No login is asked for, as the page is a constant.
  const std::string_view rest = ctx.PathValue("*");
  if (!rest.empty() && rest != "index.html") return Fail(Error::Http(404, "Not Found"));
  ctx.response().headers.Set("Content-Type", "text/html; charset=utf-8");
  return ctx.Text(200, std::string(kAdminPage));
}

Status ApiNotFoundRoute(HostServices&, http::RequestContext&) {
  return Fail(Error::Http(404, "Not Found"));
}

}  // namespace

// Both steps share one write session, so the accounts are set up as a unit. UserLogin looks the
// users collection up by name and fails until this has run.
Status MigrateAccounts(HostServices& services) {
  if (services.store == nullptr) return Fail(Error::Plain("the record store is not open"));
  return services.store->WriteAndWait([](store::WriteSession& session) -> Status {
    if (auto ok = session.Exec(kCreateAdminsTable, {}); !ok) return ok;
    return EnsureUsersCollection(session);
  });
}

// Answers with a kind and not an error: a token that is malformed, expired, of unknown type or
// without an account makes the caller a guest, and so does a failed lookup.
http::AuthKind IdentifyToken(HostServices& services, std::string_view token) {
  if (token.empty() || services.store == nullptr || services.settings == nullptr) {
    return http::AuthKind::kGuest;
  }
  // The claims are read before the signature is checked, because the account's token key is needed
  // to build the signing key. Until VerifyToken succeeds they serve to choose which account to
  // load and grant nothing.
  auto claims = PeekTokenClaims(token);
  if (!claims) return http::AuthKind::kGuest;
  const SettingsData settings = services.settings->Get();
  if (claims->type == kAdminTokenType) {
    auto admin = FindAdminById(*services.store, claims->id);
    if (admin && !settings.admin_token_secret.empty() &&
        VerifyToken(token, TokenSigningKey(settings.admin_token_secret, admin->token_key),
                    NowSeconds())) {
      return http::AuthKind::kAdmin;
    }
  } else if (claims->type == kUserTokenType) {
    auto user = FindUserRow(services, "id", claims->id);
    const std::string key = user ? RowText(*user, kTokenKeyField) : "";
    if (user && !key.empty() && !settings.user_token_secret.empty() &&
        VerifyToken(token, TokenSigningKey(settings.user_token_secret, key), NowSeconds())) {
      return http::AuthKind::kUser;
    }
  }
  return http::AuthKind::kGuest;
}

Status RegisterHostRoutes(http::Router& router, HostServices& services) {
  // Handlers registered below use both pointers without testing them. The log store is not
  // required, as the log routes handle its absence.
  if (services.store == nullptr || services.settings == nullptr) {
    return Fail(Error::Plain("the host's routes need the record store and the settings"));
  }
  // All of these Add calls run before the loop looks at the first result; the first failure in
  // order is returned and the groups below are then not registered.
  for (auto ok : {
           router.Add("GET", "/api/health", Handle(services, HealthRoute)),
           router.Add("POST", "/api/admins/auth-with-password", Handle(services, AdminLoginRoute)),
           router.Add("POST", "/api/collections/users/auth-with-password",
                      Handle(services, UserLoginRoute)),
           router.Add("GET", "/api/settings", Handle(services, ViewSettingsRoute)),
           router.Add("PATCH", "/api/settings", Handle(services, UpdateSettingsRoute)),
           router.Add("GET", "/api/logs", Handle(services, ListLogsRoute)),
           router.Add("GET", "/api/logs/{id}", Handle(services, ViewLogRoute)),
           router.Add("GET", "/_", Handle(services, AdminRedirectRoute)),
           router.Add("GET", "/_/*", Handle(services, AdminPageRoute)),
       }) {
    if (!ok) return ok;
  }
  if (auto ok = RegisterCollectionRoutes(router, services); !ok) return ok;
  if (auto ok = RegisterRecordRoutes(router, services); !ok) return ok;
  if (auto ok = RegisterBackupRoutes(router, services); !ok) return ok;
  // Last, so that every route above wins over it.
  return router.Add("*", "/api/*", Handle(services, ApiNotFoundRoute));
}

}  // namespace platform::host
