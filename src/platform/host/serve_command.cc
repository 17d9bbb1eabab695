#include "platform/host/serve_command.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "platform/acme/certificate_manager.h"
#include "platform/base/clock.h"
#include "platform/base/event_loop.h"
#include "platform/base/open_files_limit.h"
#include "platform/base/time_format.h"
#include "platform/host/api.h"
#include "platform/host/https_redirect.h"
#include "platform/host/migrations.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/log/background.h"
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
  // The first line is bold green as a whole, its line break included.
  std::string lines = Paint(
      "1;32", LogDate(DefaultClock().Now()) + " Server started at " + Paint("36", url) + "\n");
  lines += "├─ REST API: " + Paint("36", url + "/api/") + "\n";
  lines += "└─ Admin UI: " + Paint("36", url + "/_/") + "\n";
  log::Stdout(lines);
}

// The certificate names: the domain arguments or, without any, the host part of the main
// address, each followed by its "www." name where that was added.
std::vector<std::string> CertificateNames(const ServeAddresses& addresses) {
  std::vector<std::string> names = addresses.domains;
  if (names.empty()) names.push_back(HostPart(addresses.main()));
  for (std::string& www : RedirectHosts(addresses)) names.push_back(std::move(www));
  return names;
}

// The port of a "host:port" address, 0 when it has none that reads.
std::uint16_t PortOf(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  return http::PortNumber(std::string_view(address).substr(colon + 1)).value_or(0);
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
    // A listen address without a host (":8090") names nothing: a "www." alone would send its
    // requests to "http://" and the request URI, so that "//other.example/" became the host.
    if (names[i].empty() || names[i].starts_with("www.")) continue;
    std::string www = "www." + names[i];
    if (holds(www)) continue;
    names.push_back(www);
    added.push_back(std::move(www));
  }
  return added;
}

Status RunServe(ServeContext& context, const cli::Invocation& invocation) {
  if (auto loop = CheckEventLoop(); !loop) return loop;
  // Every caller and every call upstream holds a descriptor: serve on the hard limit, not on
  // the low soft one the process may have been started with. Should it fail, the server still
  // serves on the limit it was given.
  (void)RaiseOpenFilesLimit();
  const ServeAddresses addresses = ResolveAddresses(invocation);
  const bool tls = !addresses.https.empty();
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
    // With TLS: the certificates, and the plain server beside the HTTPS one with its router.
    std::unique_ptr<acme::CertificateManager> certificates;
    http::Router plain_router;
    std::unique_ptr<http::Server> plain_server;
  };
  static auto* kept = new std::vector<Serving*>();
  Serving* serving = new Serving();
  kept->push_back(serving);
  http::Router& router = serving->router;
  if (auto routes = RegisterHostRoutes(router, services); !routes) return routes;

  serving->server = std::make_unique<http::Server>(router, FrontDoorFor(context, addresses),
                                                   http::ServerOptions{});
  http::Server& server = *serving->server;
  // The manager's worker may be in an order from its start (a renewal that is due): however
  // serve ends, also by a failure to listen, that order ends before the process exits under it.
  struct StopCertificates {
    acme::CertificateManager* manager = nullptr;
    ~StopCertificates() {
      if (manager != nullptr) manager->Stop();
    }
  } stop_certificates;
  if (tls) {
    acme::ManagerOptions options;
    options.names = CertificateNames(addresses);
    options.cache_dir = context.host.config().data_dir / ".autocert_cache";
    Result<std::unique_ptr<acme::CertificateManager>> certificates =
        acme::CertificateManager::Create(std::move(options));
    if (!certificates) return Fail(certificates.error());
    serving->certificates = std::move(*certificates);
    stop_certificates.manager = serving->certificates.get();
    Result<SSL_CTX*> tls_context = serving->certificates->NewServerContext();
    if (!tls_context) return Fail(tls_context.error());
    acme::CertificateManager* manager = serving->certificates.get();
    server.UseTls({*tls_context, [manager](std::string name, std::function<void(Status)> done) {
                     manager->Prepare(name, std::move(done));
                   }});
  }
  ServeEvent event{context.host, router, server, serving->certificates.get()};
  for (const BeforeServeHook& hook : context.before_serve) {
    if (auto hooked = hook(event); !hooked) return hooked;
  }

  if (auto listening = server.Listen(addresses.main()); !listening) return listening;
  std::string shown = addresses.main();
  // A port of 0, an empty one ("127.0.0.1:") or any other that is not a number from 1 up (a
  // service name) leaves the number to the system: name the port actually bound.
  if (PortOf(shown) == 0) {
    shown = shown.substr(0, shown.rfind(':') + 1) + std::to_string(server.port());
  }
  // With TLS the start lines name the first domain, the address a browser is given.
  if (tls && !addresses.domains.empty()) shown = addresses.domains.front();

  // Beside HTTPS, the plain server answers the authority's challenges and sends everything
  // else to HTTPS; it has the same "www." redirect.
  http::Server* plain = nullptr;
  if (tls && !addresses.http.empty()) {
    const std::uint16_t https_port =
        PortOf(addresses.https) == 0 ? server.port() : PortOf(addresses.https);
    if (auto routes =
            RegisterPlainRoutes(serving->plain_router, serving->certificates->challenges(),
                                https_port, CertificateNames(addresses).front());
        !routes) {
      return routes;
    }
    serving->plain_server = std::make_unique<http::Server>(
        serving->plain_router, FrontDoorFor(context, addresses), http::ServerOptions{});
    plain = serving->plain_server.get();
    if (auto listening = plain->Listen(addresses.http); !listening) return listening;
  }
  PrintStartLines(tls ? "https" : "http", shown);

  http::Server* stoppable = &server;
  acme::CertificateManager* certificates = serving->certificates.get();
  const auto stop_all = [stoppable, plain, certificates] {
    // Both servers wait out their requests at the same time, within the one grace period.
    std::thread plain_stop;
    if (plain != nullptr) plain_stop = std::thread([plain] { plain->Stop(kStopGrace); });
    stoppable->Stop(kStopGrace);
    if (plain_stop.joinable()) plain_stop.join();
    if (certificates != nullptr) certificates->Stop();  // an order in progress is abandoned
  };
  if (!context.set_server_stop(stop_all)) {
    return {};  // the stop came before serving began
  }
  std::thread plain_serving;
  if (plain != nullptr) {
    plain_serving = std::thread([plain] {
      if (Status served = plain->Serve(); !served) {
        log::Print("http: the plain HTTP server stopped: " + served.error().FullText());
      }
    });
  }
  Status served = server.Serve();
  // Waits for a stop in progress before the server goes away.
  context.set_server_stop(nullptr);
  if (plain_serving.joinable()) {
    if (!served) plain->Stop(std::chrono::milliseconds(0));  // the main server failed: end both
    plain_serving.join();
  }
  // A handler's blocking work that outlived the grace period (a long backup) still holds its
  // request's context, which goes with the server's event loops.
  WaitForBlockingWork();
  return served;
}

}  // namespace platform::host
