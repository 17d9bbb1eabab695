#include "platform/host/host.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/base/time_format.h"
#include "platform/cli/command_line.h"
#include "platform/cron/scheduler.h"
#include "platform/host/api.h"
#include "platform/host/backups.h"
#include "platform/host/log_store.h"
#include "platform/host/log_upkeep.h"
#include "platform/host/migrations.h"
#include "platform/host/serve_command.h"
#include "platform/host/services.h"
#include "platform/host/settings.h"
#include "platform/log/logger.h"

namespace platform::host {
namespace {

constexpr std::string_view kDataDirName = "tovrane_data";
// How long the end of the run waits for the command's thread after the terminate event; the
// server stop itself waits at most 3 s.
constexpr std::chrono::seconds kCommandGrace{5};

std::string TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp");
}

// Creates the data directory, with its parents, when it is missing.
// The databases hold the token secrets (in the clear without --encryptionEnv) and SQLite creates
// them readable by all: a new data directory is for its owner only, and is made so by the mkdir
// itself. A chmod after it would leave a directory that a kill between the two had made open to
// all, which no later start tightens, since the directory is not new then.
Status MakeDataDirectory(const std::filesystem::path& given) {
  // "data/" names the directory "data", not an empty one inside it.
  const std::filesystem::path dir = given.has_filename() ? given : given.parent_path();
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  const auto failed = [&given](std::error_code error) {
    return Fail(Error::Plain("cannot create the data directory " + given.string() + ": " +
                             error.message()));
  };
  if (ec) return failed(ec);
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int error = errno;
    if (error == EEXIST && std::filesystem::is_directory(dir, ec)) return {};
    return failed(std::error_code(error, std::generic_category()));
  }
  // Exactly the owner's rights, also under a umask that takes some of them.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  return {};
}

std::vector<cli::FlagSpec> GlobalFlags(const HostConfig& defaults) {
  return {
      {"dir", 0, "string", "the data directory", GoQuote(defaults.data_dir.string())},
      {"dev", 0, "", "enable development mode: every SQL statement is printed on the console",
       defaults.dev ? "true" : ""},
      {"encryptionEnv", 0, "string",
       "the name of the environment variable whose value (32 bytes) enciphers the stored "
       "settings",
       ""},
  };
}

cli::CommandLineSpec MakeSpec(const HostConfig& defaults) {
  cli::CommandLineSpec spec;
  spec.program = defaults.program_name;
  spec.description = spec.program + " CLI: runs the departures service and manages its host";
  spec.global_flags = GlobalFlags(defaults);
  spec.commands = {
      {"admin",
       "Manages admin accounts",
       "",
       {},
       {{"create", "Creates a new admin account: create EMAIL [PASSWORD]"},
        {"update", "Changes the password of an admin account: update EMAIL [PASSWORD]"},
        {"delete", "Deletes an admin account: delete EMAIL"}},
       {}},
      {"serve",
       "Starts the web server (default to 127.0.0.1:8090 if no domain is specified)",
       "[domain(s)]",
       {{"http", 0, "string",
         "the address to listen on for HTTP (default \"127.0.0.1:8090\", with domains "
         "\"0.0.0.0:80\")",
         ""},
        {"https", 0, "string",
         "the address to listen on for HTTPS (default none, with domains \"0.0.0.0:443\")", ""},
        {"origins", 0, "strings", "the allowed cross-origin origins, comma-separated", "[*]"}},
       {},
       {{"SSL_CERT_FILE", "a CA bundle that replaces the system's for outgoing TLS"},
        {"SSL_CERT_DIR", "a directory of CA certificates that replaces the system's"},
        {"ACME_DIRECTORY_URL",
         "the ACME directory that certificates for the domains come from (default Let's "
         "Encrypt's)"}}},
  };
  return spec;
}

bool AsksForHelpOrVersion(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") return false;  // the rest are arguments, not options
    if (arg == "-h" || arg == "--help" || arg == "-v" || arg == "--version") return true;
  }
  return false;
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Who finished first: a stop signal or the command. Shared with the detached threads, which may
// outlive the run.
struct RunState {
  std::mutex mutex;
  std::condition_variable changed;
  bool prepared = false;  // the data directory is ready (or needs no preparing)
  bool signalled = false;
  bool command_done = false;
};

// Ends the process as the default action of `signal` would. Used for a stop signal that comes
// while the data directory is prepared: nothing serves yet, a write cut short is undone by SQLite
// at the next open, and preparing may wait minutes behind a lock that another process holds.
[[noreturn]] void EndAsBySignal(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  // The first process of a PID namespace ignores a signal it sends itself without a handler.
  std::_Exit(128 + signal);
}

}  // namespace

struct Host::Impl {
  HostConfig config;
  cli::CommandLineSpec spec;
  std::unique_ptr<store::RecordStore> data_db;
  std::unique_ptr<store::RecordStore> logs_db;
  Settings settings;
  std::unique_ptr<LogStore> logs;
  std::unique_ptr<Backups> backups;
  HostServices services;
  std::vector<BeforeServeHook> before_serve;
  std::vector<TerminateHook> on_terminate;
  // Set by the command's thread, which may still run when the status is read (a command that
  // outlived the stop's grace).
  std::atomic<int> exit_status{0};
  std::size_t described_variables = 0;  // the application's, listed before the host's own
  // The server stop that `serve` installs, and whether the terminate event has fired.
  std::mutex server_mutex;
  std::function<void()> server_stop;
  bool terminating = false;
  // Set when the command's thread was still running at the end: the parts it uses stay alive.
  bool command_running = false;
  // The host's own scheduler (the request log's upkeep and the backups), apart from the
  // service's; runs while `serve` does. Declared after the parts its jobs use, so it goes first.
  std::mutex upkeep_mutex;
  std::unique_ptr<cron::Scheduler> upkeep;
  bool upkeep_stopped = false;

  Status Prepare();
  void RunCommand(Host& host, const cli::Invocation& invocation);
  Status Terminate();
  void StartUpkeep();
  void StopUpkeep();
  bool SetServerStop(std::function<void()> stop);
  bool StopAsked() {
    std::lock_guard lock(server_mutex);
    return terminating;
  }
  void Failed(std::string_view text) {
    log::Stderr("Error: " + std::string(text) + "\n");
    exit_status = 1;
  }
};

Status Host::Impl::Prepare() {
  if (auto made = MakeDataDirectory(config.data_dir); !made) return made;
  store::StoreOptions data_options;
  data_options.file = config.data_dir / "data.db";
  data_options.dev = config.dev;
  auto data = store::RecordStore::Open(std::move(data_options));
  if (!data) return Fail(data.error());
  data_db = std::move(*data);
  // The log is not echoed in development mode: its own writes would fill the console.
  store::StoreOptions logs_options;
  logs_options.file = config.data_dir / "logs.db";
  logs_options.collections_table = false;
  auto logs_file = store::RecordStore::Open(std::move(logs_options));
  if (!logs_file) return Fail(logs_file.error());
  logs_db = std::move(*logs_file);
  logs = std::make_unique<LogStore>(*logs_db, settings);
  backups = std::make_unique<Backups>(config.data_dir / "data.db",
                                      config.data_dir / kBackupsDirName, settings);
  services = HostServices{data_db.get(),         logs.get(), &settings,
                          config.encryption_env, config.dev, backups.get()};
  // The tables are brought up to date here too so that `admin` works on a new data directory;
  // `serve` does it again and reports a failure.
  (void)MigrateHostTables(services, *logs_db);
  logs->Start();
  // A failure to load is reported by `serve`.
  (void)settings.Load(*data_db, config.encryption_env);
  return {};
}

void Host::Impl::RunCommand(Host& host, const cli::Invocation& invocation) {
  using Action = cli::Invocation::Action;
  switch (invocation.action) {
    case Action::kRoot:
      log::Stdout(cli::HelpText(spec, nullptr));
      return;
    case Action::kHelp:
      log::Stdout(cli::HelpText(spec, invocation.command));
      return;
    case Action::kVersion:
      log::Stdout(cli::VersionText(spec));
      return;
    case Action::kUnknownCommand:
      Failed(invocation.error);
      log::Stderr("Run '" + spec.program + " --help' for usage.\n");
      return;
    case Action::kFlagError:
      Failed(invocation.error);
      return;
    case Action::kCommand:
      break;
  }
  if (invocation.command->name == "admin") {
    if (invocation.args.empty()) {
      log::Stdout(cli::HelpText(spec, invocation.command));
      return;
    }
    if (auto done = RunAdminCommand(services, invocation.args); !done) {
      Failed(done.error().text());
    }
    return;
  }
  StartUpkeep();
  ServeContext context{
      host,         services,
      *logs_db,     *logs,
      before_serve, [this](std::function<void()> stop) { return SetServerStop(std::move(stop)); }};
  // A stop asked for while serve was still starting closes what it was using: it fails then
  // for that reason alone, and ends as quietly as a stop while serving does.
  if (auto served = RunServe(context, invocation); !served && !StopAsked()) {
    Failed(served.error().text());
  }
}

bool Host::Impl::SetServerStop(std::function<void()> stop) {
  std::lock_guard lock(server_mutex);
  if (stop && terminating) return false;
  server_stop = std::move(stop);
  return true;
}

void Host::Impl::StartUpkeep() {
  std::lock_guard lock(upkeep_mutex);
  if (upkeep || upkeep_stopped) return;
  // Schedules in UTC; the first check comes at the next whole minute.
  auto scheduler =
      std::make_unique<cron::Scheduler>(std::chrono::seconds(60), std::chrono::seconds(0));
  for (Status added : {ScheduleLogUpkeep(*scheduler, *logs), backups->Schedule(*scheduler)}) {
    // Both expressions are fixed and valid: a refusal is a programming error.
    if (!added) log::Fatal(added.error().text());
  }
  scheduler->Start();
  upkeep = std::move(scheduler);
}

void Host::Impl::StopUpkeep() {
  std::unique_ptr<cron::Scheduler> stopping;
  {
    std::lock_guard lock(upkeep_mutex);
    upkeep_stopped = true;
    stopping = std::move(upkeep);
  }
  // A backup that is running is cancelled (its partial copy removed) and waited for; a backup
  // job that starts after this finds the backups stopped.
  if (backups) backups->Stop();
  // No job starts any more, and those that run (a log upkeep) have ended when this returns.
  stopping.reset();
}

Status Host::Impl::Terminate() {
  // The server stops first: requests that end during its grace period still hand their log
  // entries over, which the log writer's flush then writes out. Then the host's own scheduler
  // (log upkeep, backups) stops. Last, the databases close. A step that fails does not cut the
  // rest short: the stop still ends the jobs and finishes the saves queued on data.db, and
  // reports the first failure.
  {
    std::lock_guard lock(server_mutex);
    terminating = true;
    if (server_stop) server_stop();
  }
  Status result;
  const auto keep_first = [&result](Status step) {
    if (!step && result) result = std::move(step);
  };
  if (logs) keep_first(logs->FlushAndStop());
  StopUpkeep();
  for (const TerminateHook& hook : on_terminate) keep_first(hook());
  if (data_db) keep_first(data_db->Close());
  if (logs_db) keep_first(logs_db->Close());
  return result;
}

std::unique_ptr<Host> Host::Create(int argc, char** argv) {
  auto impl = std::make_unique<Impl>();
  HostConfig& config = impl->config;
  const std::string first = argc > 0 && argv[0] != nullptr ? argv[0] : "tovrane";
  for (int i = 1; i < argc; ++i) config.args.emplace_back(argv[i]);
  config.program_name = std::filesystem::path(first).filename().string();
  if (config.program_name.empty()) config.program_name = "tovrane";

  // Started from under the temporary-files directory (go run, a test build): keep the data
  // beside the working directory and default to development mode.
  std::filesystem::path base;
  if (first.starts_with(TempDir())) {
    std::error_code ec;
    base = std::filesystem::current_path(ec);
    if (ec) base = ".";
    config.dev = true;
  } else {
    const std::size_t slash = first.rfind('/');
    base = slash == std::string::npos ? std::filesystem::path(".")
                                      : std::filesystem::path(first.substr(0, slash + 1));
  }
  config.data_dir = base / kDataDirName;
  impl->spec = MakeSpec(config);

  // Read at once so that they hold before the data directory is touched.
  const auto values = cli::ParseLenient(impl->spec.global_flags, config.args);
  const auto last = [&](const char* name) -> const std::string* {
    const auto it = values.find(name);
    return it == values.end() || it->second.empty() ? nullptr : &it->second.back();
  };
  if (const std::string* dir = last("dir")) config.data_dir = *dir;
  if (const std::string* dev = last("dev")) config.dev = *dev == "true";
  if (const std::string* env = last("encryptionEnv")) config.encryption_env = *env;
  return std::unique_ptr<Host>(new Host(std::move(impl)));
}

Host::Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Host::~Host() {
  // The command's thread still uses the host: leave it to the end of the process.
  if (impl_ && impl_->command_running) (void)impl_.release();
}

const HostConfig& Host::config() const { return impl_->config; }
store::RecordStore& Host::store() { return *impl_->data_db; }
void Host::OnBeforeServe(BeforeServeHook hook) { impl_->before_serve.push_back(std::move(hook)); }
void Host::OnTerminate(TerminateHook hook) { impl_->on_terminate.push_back(std::move(hook)); }

void Host::DescribeServeVariable(std::string name, std::string meaning) {
  for (cli::CommandSpec& command : impl_->spec.commands) {
    if (command.name != "serve") continue;
    command.environment.insert(
        command.environment.begin() + static_cast<std::ptrdiff_t>(impl_->described_variables++),
        {std::move(name), std::move(meaning)});
  }
}
int Host::exit_status() const { return impl_->exit_status; }

Status Host::Execute() {
  Impl& impl = *impl_;
  const cli::Invocation invocation = cli::Parse(impl.spec, impl.config.args);

  // From here the stop signals wait for the signal thread; every thread started later (the
  // store's, the server's) inherits the mask.
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A peer that closed its connection must fail only the write to it: sendfile, unlike the
  // socket writes, cannot ask for no SIGPIPE, and its default action ends the process.
  ::signal(SIGPIPE, SIG_IGN);

  // The signal thread runs from here, so that a stop while preparing is not held back until
  // preparing ends: then it ends the process as it would have by itself.
  auto state = std::make_shared<RunState>();
  std::thread([state, signals] {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) != 0) continue;
      std::lock_guard lock(state->mutex);
      if (!state->prepared) EndAsBySignal(signal);
      // A second signal while stopping changes nothing.
      state->signalled = true;
      state->changed.notify_all();
    }
  }).detach();

  const bool prepare = invocation.action != cli::Invocation::Action::kUnknownCommand &&
                       !AsksForHelpOrVersion(impl.config.args);
  if (prepare) {
    if (auto prepared = impl.Prepare(); !prepared) return prepared;
  }
  {
    std::lock_guard lock(state->mutex);
    state->prepared = true;
  }

  Impl* running = impl_.get();
  std::thread command([this, running, state, invocation] {
    try {
      running->RunCommand(*this, invocation);
    } catch (const std::exception& e) {
      running->Failed(e.what());
    }
    std::lock_guard lock(state->mutex);
    state->command_done = true;
    state->changed.notify_all();
  });

  {
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] { return state->signalled || state->command_done; });
  }
  Status result = impl.Terminate();

  std::unique_lock lock(state->mutex);
  if (state->changed.wait_for(lock, kCommandGrace, [&] { return state->command_done; })) {
    lock.unlock();
    command.join();
  } else {
    impl.command_running = true;
    command.detach();
  }
  return result;
}

}  // namespace platform::host
