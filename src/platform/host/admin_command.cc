// The `admin` command: creates, updates and deletes the host's administrator accounts.

#include <cstdio>
#include <string>
#include <vector>

#include "platform/host/admins.h"
#include "platform/host/api.h"

namespace platform::host {
namespace {

constexpr std::string_view kUsage =
    "usage: admin create EMAIL PASSWORD | admin update EMAIL PASSWORD | admin delete EMAIL";

Error CommandError(std::string text) { return Error::Plain(std::move(text)); }

// Turns a store failure into the command's one-line message.
Error Explain(const Error& error, std::string_view email) {
  if (error.Find(ErrorKind::kNoRows)) {
    return CommandError("No admin with email " + std::string(email) + " was found.");
  }
  if (const Error* answer = error.Find(ErrorKind::kApiAnswer)) return CommandError(answer->text());
  return error.Wrap("Failed to save the admin account");
}

}  // namespace

Status RunAdminCommand(HostServices& services, const std::vector<std::string>& args) {
  if (args.empty()) return Fail(CommandError(std::string(kUsage)));
  const std::string& verb = args[0];
  const std::size_t wanted = verb == "delete" ? 2 : 3;
  if ((verb != "create" && verb != "update" && verb != "delete") || args.size() != wanted) {
    return Fail(CommandError(std::string(kUsage)));
  }
  if (services.store == nullptr) return Fail(CommandError("The data directory is not open."));
  const std::string& email = args[1];
  if (!IsValidEmail(email)) return Fail(CommandError("The email address is not valid."));

  if (verb == "create") {
    auto admin = CreateAdmin(*services.store, email, args[2]);
    if (!admin) return Fail(Explain(admin.error(), email));
    std::printf("Successfully created new admin %s!\n", admin->email.c_str());
  } else if (verb == "update") {
    if (auto ok = UpdateAdminPassword(*services.store, email, args[2]); !ok) {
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
