#include "platform/host/serve_command.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/time_format.h"
#include "platform/host/api.h"
#include "platform/host/migrations.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/logger.h"

namespace platform::host {
namespace {

constexpr std::chrono::milliseconds kStopGrace{3000};

bool ConsoleTakesColours() {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

// "127.0.0.1:8090" -> "127.0.0.1", "[::1]:80" -> "::1".
std::string HostPart(const std::string& address) {
  if (address.starts_with("[")) {
    const std::size_t close = address.find(']');
    if (close != std::string::npos) return address.substr(1, close - 1);
  }
  const std::size_t colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

void PrintSettingsWarning(const Error& error) {
  std::string block;
  for (std::string_view line :
       {std::string_view("====================================="),
        std::string_view("WARNING: Settings load error! "), std::string_view(error.text()),
        std::string_view("Fallback to the application defaults."),
        std::string_view("=====================================")}) {
    block += Paint("33", line) + "\n";
  }
  log::Stdout(block);
}

void PrintStartLines(const std::string& scheme, const std::string& address) {
  const std::string url = scheme + "://" + address;
  std::string lines =
      Paint("1;32", LogDate(DefaultClock().Now()) + " Server started at " + Paint("36", url)) +
      "\n";
  lines += "├─ REST API: " + Paint("36", url + "/api/") + "\n";
  lines += "└─ Admin UI: " + Paint("36", url + "/_/") + "\n";
  log::Stdout(lines);
}

http::FrontDoorOptions FrontDoorFor(ServeContext& context, const ServeAddresses& addresses) {
  HostServices& services = context.services;
  http::FrontDoorOptions options;
  options.allowed_origins = addresses.origins;
  options.redirect_hosts = RedirectHosts(addresses);
  options.identify = [&services](std::string_view token) { return IdentifyToken(services, token); };
  LogStore* logs = &context.logs;
  options.log_failure = [logs](http::RequestLogEntry entry) { logs->Add(std::move(entry)); };
  Settings* settings = services.settings;
  options.log_ip = [settings] { return settings->Get().logs_log_ip; };
  if (services.dev) {
    options.log_debug = [](std::string line) { log::Print(line); };
  }
  return options;
}

}  // namespace

std::string Paint(std::string_view code, std::string_view text) {
  static const bool colours = ConsoleTakesColours();
  if (!colours) return std::string(text);
  return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}

ServeAddresses ResolveAddresses(const cli::Invocation& invocation) {
  ServeAddresses out;
  out.domains = invocation.args;
  if (const std::string* http = invocation.Last("http")) out.http = *http;
  if (const std::string* https = invocation.Last("https")) out.https = *https;
  if (!out.domains.empty()) {
    if (out.http.empty()) out.http = "0.0.0.0:80";
    if (out.https.empty()) out.https = "0.0.0.0:443";
  } else if (out.http.empty()) {
    out.http = "127.0.0.1:8090";
  }
  if (const auto it = invocation.values.find("origins"); it != invocation.values.end()) {
    for (const std::string& value : it->second) {
      std::size_t start = 0;
      while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        if (comma > start) out.origins.push_back(value.substr(start, comma - start));
        start = comma + 1;
      }
    }
  }
  if (out.origins.empty()) out.origins.push_back("*");
  return out;
}

std::vector<std::string> RedirectHosts(const ServeAddresses& addresses) {
  std::vector<std::string> names = addresses.domains;
  if (names.empty()) names.push_back(HostPart(addresses.main()));
  std::vector<std::string> added;
  const auto holds = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  const std::size_t given = names.size();
  for (std::size_t i = 0; i < given; ++i) {
    if (names[i].starts_with("www.")) continue;
    std::string www = "www." + names[i];
    if (holds(www)) continue;
    names.push_back(www);
    added.push_back(std::move(www));
  }
  return added;
}

Status RunServe(ServeContext& context, const cli::Invocation& invocation) {
  const ServeAddresses addresses = ResolveAddresses(invocation);
  if (!addresses.https.empty()) {
    return Fail(Error::Plain(
        "HTTPS is not available in this build: certificates over ACME are not built yet; serve "
        "plain HTTP with --http and no domain arguments"));
  }
  HostServices& services = context.services;
  if (auto migrated = MigrateHostTables(services, context.logs_db); !migrated) return migrated;

  if (auto loaded = services.settings->Load(*services.store, services.encryption_env); !loaded) {
    PrintSettingsWarning(loaded.error());
  }

  // The router and the server outlive this function on purpose: requests cut off by the stop
  // may still have an upstream call in flight whose completion is posted to the server's
  // executor, and the process exits right after serving ends. Kept reachable, never freed.
  struct Serving {
    http::Router router;
    std::unique_ptr<http::Server> server;
  };
  static auto* kept = new std::vector<Serving*>();
  Serving* serving = new Serving();
  kept->push_back(serving);
  http::Router& router = serving->router;
  if (auto routes = RegisterHostRoutes(router, services); !routes) return routes;

  serving->server = std::make_unique<http::Server>(router, FrontDoorFor(context, addresses),
                                                   http::ServerOptions{});
  http::Server& server = *serving->server;
  ServeEvent event{context.host, router, server};
  for (const BeforeServeHook& hook : context.before_serve) {
    if (auto hooked = hook(event); !hooked) return hooked;
  }

  if (auto listening = server.Listen(addresses.main()); !listening) return listening;
  std::string shown = addresses.main();
  // A port of 0 asks the system for a free one: name the port actually bound.
  if (shown.ends_with(":0"))
    shown = shown.substr(0, shown.size() - 1) + std::to_string(server.port());
  PrintStartLines("http", shown);

  http::Server* stoppable = &server;
  if (!context.set_server_stop([stoppable] { stoppable->Stop(kStopGrace); })) {
    return {};  // the stop came before serving began
  }
  Status served = server.Serve();
  // Waits for a stop in progress before the server goes away.
  context.set_server_stop(nullptr);
  return served;
}

}  // namespace platform::host
