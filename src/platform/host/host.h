#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/router.h"
#include "platform/store/record_store.h"

namespace platform::http {
class Server;
}

namespace platform::acme {
class CertificateManager;
}  // namespace platform::acme

namespace platform::host {

class Host;

// What the before-serve handlers receive: the host, the router being filled, the server that
// does not listen yet and, with TLS, the certificate manager (null without).
struct ServeEvent {
  Host& host;
  http::Router& router;
  http::Server& server;
  acme::CertificateManager* certificates = nullptr;
};

using BeforeServeHook = std::function<Status(ServeEvent&)>;
using TerminateHook = std::function<Status()>;

// The configuration resolved when the host is created.
struct HostConfig {
  std::string program_name;        // base name of argv[0]
  std::filesystem::path data_dir;  // --dir, default <base>/tovrane_data
  bool dev = false;                // --dev, default on when started from under TMPDIR
  std::string encryption_env;      // --encryptionEnv
  std::vector<std::string> args;   // argv[1..]
};

// The application host: command line, data directory, record store (data.db), log store
// (logs.db), settings, administrator accounts, the HTTP server and its before-serve and
// terminate events. Exactly one per process.
//
// Thread safety: the accessors are safe from any thread once the data directory is prepared;
// hooks are added before Execute.
class Host {
 public:
  // Resolves the configuration from the arguments (the base directory and development default
  // from argv[0] and TMPDIR; --dir, --dev, --encryptionEnv read leniently). Cannot fail.
  static std::unique_ptr<Host> Create(int argc, char** argv);
  ~Host();

  const HostConfig& config() const;
  // The record store on data.db; valid once the data directory is prepared.
  store::RecordStore& store();

  // Adds a handler to the before-serve event; handlers run in the order added, the host's own
  // first.
  void OnBeforeServe(BeforeServeHook hook);
  // Adds a handler to the terminate event (run after the host's own log flush and backup stop,
  // before the databases close).
  void OnTerminate(TerminateHook hook);
  // Lists an environment variable that `serve` reads (through a before-serve handler) in its
  // help, before the host's own, in the order described.
  void DescribeServeVariable(std::string name, std::string meaning);

  // Runs the command line (`serve`, `admin`, help and version). Returns a failure only when
  // preparing the data directory or a terminate handler failed; command failures are printed
  // and end with exit status 1 through `exit_status()`.
  [[nodiscard]] Status Execute();
  // The exit status that the command asked for: 0, or 1 after a printed command failure.
  int exit_status() const;

  struct Impl;

 private:
  explicit Host(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::host
