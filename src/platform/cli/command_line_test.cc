/*
 * Checks the command-line parser and its help, error and version texts against one small sample
 * program. TestSpec builds that description afresh for each test, so the tests share no state and
 * may run in any order. Parse gets the arguments without the program name, and the resulting
 * Invocation is compared by action, command, arguments, values or error text. The expected texts
 * are matched to the letter, spaces included, so a changed name or description in the spec can
 * shift columns in the help test.
 */
#include "platform/cli/command_line.h"

#include <gtest/gtest.h>

namespace platform::cli {
namespace {

using Action = Invocation::Action;

// The order of the commands matters: the help test takes admin as commands[0] and serve as
// commands[1].
CommandLineSpec TestSpec() {
  CommandLineSpec spec;
  spec.program = "tovrane";
  spec.description = "tovrane CLI";
  // An empty type marks a flag that takes no following word: in "--dev srve" the word srve is
  // still read as the command, while in "--dir x serve" the x belongs to --dir. The default text
  // is printed as it stands, so its quotes are part of the string.
  spec.global_flags = {
      {"dir", 0, "string", "the data directory", "\"tovrane_data\""},
      {"dev", 0, "", "development mode", ""},
      {"encryptionEnv", 0, "string", "key variable", ""},
  };
  spec.commands = {
      {"admin", "Manages admin accounts", "", {}, {{"create", "Creates an admin"}}, {}},
      {"serve",
       "Starts the web server (default to 127.0.0.1:8090 if no domain is specified)",
       "[domain(s)]",
       {{"http", 0, "string", "HTTP address", ""}, {"origins", 0, "strings", "origins", "[*]"}},
       {},
       {{"DEPARTURES_TOKEN", "the token"}, {"SSL_CERT_DIR", "CA certificates"}}},
  };
  return spec;
}

struct ParseCase {
  std::vector<std::string> args;
  Action action;
  std::string command;  // "" for the root
  std::vector<std::string> positional;
};

// Options cannot be judged before the command is known: "--http=1:2 serve" is accepted because
// http belongs to serve, although it stands before the name. Help wins over the undeclared --bad
// after it, and "--" turns --bad into a plain argument.
TEST(CommandLineParse, FindsTheCommandAndItsArgumentsWhereverOptionsStand) {
  const std::vector<ParseCase> cases = {
      {{}, Action::kRoot, "", {}},
      {{"serve"}, Action::kCommand, "serve", {}},
      {{"--dir", "x", "serve", "a.com"}, Action::kCommand, "serve", {"a.com"}},
      {{"serve", "--http", "1.2.3.4:80", "a.com", "b.com"},
       Action::kCommand,
       "serve",
       {"a.com", "b.com"}},
      {{"--http=1:2", "serve"}, Action::kCommand, "serve", {}},
      {{"admin", "create", "a@b.c", "pw"}, Action::kCommand, "admin", {"create", "a@b.c", "pw"}},
      {{"--nobody", "--dev"}, Action::kRoot, "", {}},  // undeclared options ignored on the root
      {{"serve", "-h", "--bad"}, Action::kHelp, "serve", {}},
      {{"--help"}, Action::kHelp, "", {}},
      {{"-v"}, Action::kVersion, "", {}},
      {{"--version", "--dev"}, Action::kVersion, "", {}},
      {{"serve", "--", "--bad"}, Action::kCommand, "serve", {"--bad"}},
  };
  // Outlives every inv below, whose command pointer is read after Parse has returned.
  const CommandLineSpec spec = TestSpec();
  for (const ParseCase& c : cases) {
    const Invocation inv = Parse(spec, c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(inv.action, c.action) << label << " " << inv.error;
    EXPECT_EQ(inv.command == nullptr ? "" : inv.command->name, c.command) << label;
    // For the root, help and version rows the empty positional list is not compared, so it says
    // nothing about inv.args.
    if (c.action == Action::kCommand) {
      EXPECT_EQ(inv.args, c.positional) << label;
    }
  }
}

TEST(CommandLineParse, CollectsValuesInOrder) {
  const Invocation inv =
      Parse(TestSpec(), {"serve", "--origins", "a,b", "--origins=c", "--dev=false", "--dir=d"});
  // Stops the test here on failure, since at() would throw and the dereferences of Last() would be
  // invalid without the values.
  ASSERT_EQ(inv.action, Action::kCommand) << inv.error;
  // One element per occurrence: the comma in "a,b" does not split it.
  EXPECT_EQ(inv.values.at("origins"), (std::vector<std::string>{"a,b", "c"}));
  EXPECT_EQ(*inv.Last("dev"), "false");
  EXPECT_EQ(*inv.Last("dir"), "d");
  EXPECT_EQ(inv.Last("http"), nullptr);
}

// An undeclared flag fails even when it stands before the command, and the message drops its "=1".
// The version flags belong to the root, and http to serve, so elsewhere they are unknown.
TEST(CommandLineParse, ReportsOptionFailuresOnCommands) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"serve", "--bogus"}, "unknown flag: --bogus"},
      {{"--bogus=1", "serve"}, "unknown flag: --bogus"},
      {{"serve", "-v"}, "unknown shorthand flag: 'v' in -v"},
      {{"serve", "--version"}, "unknown flag: --version"},
      {{"serve", "--http"}, "flag needs an argument: --http"},
      {{"serve", "--dev=maybe"},
       "invalid argument \"maybe\" for \"--dev\" flag: not a boolean value"},
      {{"admin", "--http", "x"}, "unknown flag: --http"},
  };
  for (const auto& [args, error] : cases) {
    const Invocation inv = Parse(TestSpec(), args);
    EXPECT_EQ(inv.action, Action::kFlagError) << ::testing::PrintToString(args);
    EXPECT_EQ(inv.error, error);
  }
}

TEST(CommandLineParse, UnknownCommandSuggestsNearNames) {
  const CommandLineSpec spec = TestSpec();
  // The misspelt command is reported although -h follows it.
  const Invocation inv = Parse(spec, {"--dev", "srve", "-h"});
  EXPECT_EQ(inv.action, Action::kUnknownCommand);
  EXPECT_EQ(inv.error, "unknown command \"srve\" for \"tovrane\"\n\nDid you mean this?\n\tserve\n");
  EXPECT_EQ(UnknownCommandText(spec, "xyzzy"), "unknown command \"xyzzy\" for \"tovrane\"");
  EXPECT_EQ(Suggestions(spec, "ad"), std::vector<std::string>{"admin"});     // prefix
  EXPECT_EQ(Suggestions(spec, "SERVR"), std::vector<std::string>{"serve"});  // case ignored
}

// Bad input is skipped without losing the good values around it: "nope" leaves no entry, "0" is
// stored as "false", and --encryptionEnv at the end has no word left to take.
TEST(CommandLineParse, LenientReadingIgnoresFailures) {
  const auto values =
      ParseLenient(TestSpec().global_flags,
                   {"srve", "--dir", "x", "--dev=nope", "--bogus", "--dev=0", "--encryptionEnv"});
  EXPECT_EQ(values.at("dir"), std::vector<std::string>{"x"});
  EXPECT_EQ(values.at("dev"), std::vector<std::string>{"false"});
  EXPECT_FALSE(values.contains("encryptionEnv"));
}

TEST(CommandLineHelp, ListsCommandsAndAlignedFlags) {
  const CommandLineSpec spec = TestSpec();
  const std::string root = HelpText(spec, nullptr);
  EXPECT_NE(root.find("Usage:\n  tovrane [command]\n"), std::string::npos) << root;
  EXPECT_NE(root.find("  serve       Starts the web server (default to 127.0.0.1:8090 if no "
                      "domain is specified)\n"),
            std::string::npos)
      << root;
  EXPECT_NE(root.find("  admin       Manages admin accounts\n"), std::string::npos);
  // The longest entry sets the column: "--encryptionEnv string" has 22 characters, plus three
  // spaces makes 25, so "--dir string" (12) is followed by 13 spaces.
  EXPECT_NE(root.find("      --dir string             the data directory (default "
                      "\"tovrane_data\")\n"),
            std::string::npos)
      << root;
  EXPECT_NE(root.find("  -v, --version                version for tovrane\n"), std::string::npos)
      << root;
  const std::string serve = HelpText(spec, &spec.commands[1]);
  EXPECT_NE(serve.find("  tovrane serve [domain(s)] [flags]\n"), std::string::npos) << serve;
  EXPECT_NE(serve.find("Global Flags:\n"), std::string::npos);
  EXPECT_EQ(serve.find("--version"), std::string::npos);
  // The command's own flags are aligned apart from the global ones: "--origins strings" has 17
  // characters, plus three makes 20, so "--help" is followed by 14 spaces.
  EXPECT_NE(serve.find("  -h, --help              help for serve\n"), std::string::npos) << serve;
  // The variables come last, their meanings aligned; a command without any has no such block.
  EXPECT_NE(serve.find("\n\nEnvironment:\n  DEPARTURES_TOKEN   the token\n  SSL_CERT_DIR       CA "
                       "certificates\n"),
            std::string::npos)
      << serve;
  EXPECT_EQ(HelpText(spec, &spec.commands[0]).find("Environment:"), std::string::npos);
  EXPECT_EQ(VersionText(spec), "tovrane version (untracked)\n");
}

}  // namespace
}  // namespace platform::cli
