// The `admin` command: creates, updates and deletes the host's administrator accounts.

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/admins.h"
#include "platform/host/api.h"

namespace platform::host {
namespace {

constexpr std::string_view kUsage =
    "usage: admin create EMAIL [PASSWORD] | admin update EMAIL [PASSWORD] | admin delete EMAIL "
    "(a password left out is read from standard input)";

Error CommandError(std::string text) { return Error::Plain(std::move(text)); }

// Turns a store failure into the command's one-line message.
Error Explain(const Error& error, std::string_view email) {
  if (error.Find(ErrorKind::kNoRows)) {
    return CommandError("No admin with email " + std::string(email) + " was found.");
  }
  if (const Error* answer = error.Find(ErrorKind::kApiAnswer)) return CommandError(answer->text());
  return error.Wrap("Failed to save the admin account");
}

// The terminal's own settings while a password is typed without echo. A stop signal at the
// prompt (Ctrl-C) ends the process while the command's thread still waits in the read, so the
// end of the process gives the echo back too; otherwise the shell would go on without it.
std::mutex echo_mutex;
std::optional<termios> echo_saved;  // guarded by echo_mutex

void RestoreEcho() {
  std::lock_guard lock(echo_mutex);
  if (!echo_saved) return;
  // Flushed: half a password typed before the stop must not reach the shell as a command.
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &*echo_saved);
  echo_saved.reset();
  std::fputs("\n", stderr);
}

void HideEcho(const termios& saved) {
  static const bool registered = std::atexit(RestoreEcho) == 0;
  (void)registered;
  std::lock_guard lock(echo_mutex);
  echo_saved = saved;
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
}

// The password when the command line leaves it out: the first line of standard input, typed
// without echo on a terminal. So it need not show in the process list or the shell's history.
Result<std::string> ReadPassword() {
  termios saved{};
  const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    // Echo goes off before the prompt shows: what is typed as soon as the prompt is seen is
    // neither shown nor thrown away by the flush of the switch.
    HideEcho(saved);
    std::fputs("Password: ", stderr);
    std::fflush(stderr);
  }
  std::string line;
  const bool read = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) RestoreEcho();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!read && line.empty()) {
    return Fail(
        CommandError("No password given: name it after the email or send it on standard "
                     "input."));
  }
  return line;
}

}  // namespace

Status RunAdminCommand(HostServices& services, const std::vector<std::string>& args) {
  if (args.empty()) return Fail(CommandError(std::string(kUsage)));
  const std::string& verb = args[0];
  const bool known = verb == "create" || verb == "update" || verb == "delete";
  const bool counted = verb == "delete" ? args.size() == 2 : args.size() == 2 || args.size() == 3;
  if (!known || !counted) return Fail(CommandError(std::string(kUsage)));
  if (services.store == nullptr) return Fail(CommandError("The data directory is not open."));
  const std::string& email = args[1];
  if (!IsValidEmail(email)) return Fail(CommandError("The email address is not valid."));
  std::string password;
  if (verb != "delete") {
    if (args.size() == 3) {
      password = args[2];
    } else {
      auto typed = ReadPassword();
      if (!typed) return Fail(typed.error());
      password = std::move(*typed);
    }
  }

  if (verb == "create") {
    auto admin = CreateAdmin(*services.store, email, password);
    if (!admin) return Fail(Explain(admin.error(), email));
    std::printf("Successfully created new admin %s!\n", admin->email.c_str());
  } else if (verb == "update") {
    if (auto ok = UpdateAdminPassword(*services.store, email, password); !ok) {
      return Fail(Explain(ok.error(), email));
    }
    std::printf("Successfully changed admin %s password!\n", email.c_str());
  } else {
    if (auto ok = DeleteAdmin(*services.store, email); !ok) return Fail(Explain(ok.error(), email));
    std::printf("Successfully deleted admin %s!\n", email.c_str());
  }
  std::fflush(stdout);
  return {};
}

}  // namespace platform::host
