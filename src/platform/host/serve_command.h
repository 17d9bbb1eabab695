#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/cli/command_line.h"
#include "platform/host/host.h"
#include "platform/host/log_store.h"
#include "platform/host/services.h"
#include "platform/store/record_store.h"

namespace platform::host {

// The addresses `serve` listens on, resolved from its arguments.
struct ServeAddresses {
  std::string http;                  // "" when no plain HTTP server runs
  std::string https;                 // "" means no TLS
  std::vector<std::string> domains;  // the domain arguments
  std::vector<std::string> origins;  // the allowed cross-origin origins, never empty

  // The HTTPS address when set, else the HTTP address.
  const std::string& main() const { return https.empty() ? http : https; }
};

// Fills the defaults in: with domains, "0.0.0.0:80" and "0.0.0.0:443"; without, "127.0.0.1:8090"
// and no TLS. Each --origins value is a comma-separated list; none at all means "*".
ServeAddresses ResolveAddresses(const cli::Invocation& invocation);

// The "www." names to redirect: for every certificate name (the domains, or else the host part
// of the main address) that is not empty and does not begin with "www.", "www." followed by it,
// once.
std::vector<std::string> RedirectHosts(const ServeAddresses& addresses);

// Colours a console text with the terminal's escape `code` ("1;32") when the console takes
// colours: standard output is a terminal, NO_COLOR is unset or empty and TERM is not "dumb".
std::string Paint(std::string_view code, std::string_view text);

// What `serve` needs of the host.
struct ServeContext {
  Host& host;
  HostServices& services;
  store::RecordStore& logs_db;
  LogStore& logs;
  const std::vector<BeforeServeHook>& before_serve;
  // Puts the server's stop into the terminate event (null takes it out again, waiting for a
  // stop that is running). Returns false when the terminate event has fired already.
  std::function<bool(std::function<void()>)> set_server_stop;
};

// Runs `serve`: brings the host's tables up to date, reloads the settings, builds the router and
// the server, fires the before-serve event, prints the start lines and serves until the stop.
// Returns success when the stop ended the serving, or the first failure (nothing listens then).
[[nodiscard]] Status RunServe(ServeContext& context, const cli::Invocation& invocation);

}  // namespace platform::host
