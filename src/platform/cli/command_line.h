#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::cli {

// One option. A boolean option takes no value ("--dev", "--dev=false"); any other takes the next
// argument or the text after "=".
struct FlagSpec {
  std::string name;          // long name without "--"
  char shorthand = 0;        // one-letter form after "-", or 0
  std::string value_type;    // "" for a boolean option, else the word shown in help ("string")
  std::string usage;         // the help line
  std::string default_text;  // shown as "(default ...)" when not empty
};

// One command under the root.
struct CommandSpec {
  std::string name;
  std::string short_help;       // the one line shown in the root's command list
  std::string args_usage;       // shown after the name in the usage line, e.g. "[domain(s)]"
  std::vector<FlagSpec> flags;  // the command's own options, beside the global ones
  // Words listed under "Available Commands:" in the command's help (e.g. admin's create).
  std::vector<std::pair<std::string, std::string>> subcommands;
  // Environment variables the command reads, with what each means, listed under
  // "Environment:" at the end of its help: settings that no option gives.
  std::vector<std::pair<std::string, std::string>> environment;
};

// The whole command line: the root command, its global options and the commands under it.
struct CommandLineSpec {
  std::string program;                 // the root command's name
  std::string description;             // first paragraph of the root's help
  std::vector<FlagSpec> global_flags;  // declared on every command (besides -h and -v)
  std::vector<CommandSpec> commands;
};

// What the arguments ask for.
struct Invocation {
  enum class Action {
    kRoot,            // no command: print the root help
    kCommand,         // run `command`
    kHelp,            // print the help of `command` (null: root)
    kVersion,         // print the version line
    kUnknownCommand,  // `error` holds the unknown command text with suggestions
    kFlagError,       // `error` holds the option failure ("unknown flag: --x")
  };
  Action action = Action::kRoot;
  const CommandSpec* command = nullptr;  // null for the root
  std::vector<std::string> args;         // positional arguments after the command word
  // The options given, by long name, each value in order ("true"/"false" for booleans).
  std::map<std::string, std::vector<std::string>> values;
  std::string error;

  // The last value given for `name`, or null.
  const std::string* Last(std::string_view name) const;
};

// Reads `args` (argv without the program): finds the command word (the first argument that is
// neither an option nor an option's value), then parses the options strictly for that command.
// Options may stand before or after the command; "--" ends the options. On the root, options
// that nobody declares are ignored; on a command they are a kFlagError. -h/--help anywhere asks
// for help; -v/--version asks for the version on the root only.
Invocation Parse(const CommandLineSpec& spec, const std::vector<std::string>& args);

// Reads the values of `flags` from anywhere in `args`, ignoring every failure (unknown options,
// missing values, unreadable booleans). Used before the command line runs.
std::map<std::string, std::vector<std::string>> ParseLenient(const std::vector<FlagSpec>& flags,
                                                             const std::vector<std::string>& args);

// Reads a boolean the way the options do: 1, t, T, true, TRUE, True and their false forms.
std::optional<bool> ParseBool(std::string_view text);

// The help text of `command` (null: the root), ending in a line break.
std::string HelpText(const CommandLineSpec& spec, const CommandSpec* command);

// "NAME version (untracked)\n".
std::string VersionText(const CommandLineSpec& spec);

// The commands whose names are within two edits of `word` or begin with it, ignoring case.
std::vector<std::string> Suggestions(const CommandLineSpec& spec, std::string_view word);

// The unknown command text: "unknown command \"srve\" for \"tovrane\"" followed by
// "\n\nDid you mean this?\n\tserve\n" when there are suggestions.
std::string UnknownCommandText(const CommandLineSpec& spec, std::string_view word);

}  // namespace platform::cli
