/*
 * Turns an argument list into an Invocation, and writes the help, version and error texts from the
 * same specs. Parse works in passes: it finds the command word with every declared option in view,
 * looks for plain help and version requests, then parses strictly with the options the chosen
 * command accepts. ParseLenient shares the reading of long options but drops what it cannot read.
 * The flag lists and Invocation::command point into the caller's spec, so the spec must outlive
 * them.
 */
#include "platform/cli/command_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/base/time_format.h"

namespace platform::cli {
namespace {

// The usage texts of these two are empty because FlagBlock writes them for each command. It
// recognizes them by address, so flag lists must point at these objects and not at copies.
const FlagSpec kHelpFlag{"help", 'h', "", "", ""};
const FlagSpec kVersionFlag{"version", 'v', "", "", ""};

std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, which a plain char above 0x7F could
  // become without the inner cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns the first match, so the list's order decides between options of the same name:
// CommandFlags puts a command's own options ahead of the global ones.
const FlagSpec* FindLong(const std::vector<const FlagSpec*>& flags, std::string_view name) {
  for (const FlagSpec* flag : flags) {
    if (flag->name == name) return flag;
  }
  return nullptr;
}

const FlagSpec* FindShort(const std::vector<const FlagSpec*>& flags, char shorthand) {
  for (const FlagSpec* flag : flags) {
    // Zero marks an option without a shorthand and must not match a zero byte in an argument.
    if (flag->shorthand != 0 && flag->shorthand == shorthand) return flag;
  }
  return nullptr;
}

bool IsBool(const FlagSpec& flag) { return flag.value_type.empty(); }

// Every option known anywhere, so that finding the command word skips their values wherever
// they stand ("tovrane --dir x serve").
std::vector<const FlagSpec*> AllFlags(const CommandLineSpec& spec) {
  // The command is not known yet at this stage, so options that share a name across commands must
  // agree on whether they take a value; the first in this list decides.
  std::vector<const FlagSpec*> flags{&kHelpFlag, &kVersionFlag};
  for (const FlagSpec& flag : spec.global_flags) flags.push_back(&flag);
  for (const CommandSpec& command : spec.commands) {
    for (const FlagSpec& flag : command.flags) flags.push_back(&flag);
  }
  return flags;
}

// The options that `command` (null: the root) accepts.
std::vector<const FlagSpec*> CommandFlags(const CommandLineSpec& spec, const CommandSpec* command) {
  std::vector<const FlagSpec*> flags;
  if (command != nullptr) {
    for (const FlagSpec& flag : command->flags) flags.push_back(&flag);
  }
  for (const FlagSpec& flag : spec.global_flags) flags.push_back(&flag);
  flags.push_back(&kHelpFlag);
  if (command == nullptr) flags.push_back(&kVersionFlag);
  return flags;
}

// One "--name", "--name=value" or "--name value" argument.
struct LongOption {
  std::string name;
  const FlagSpec* flag = nullptr;    // null for a name that is not in the list
  std::optional<std::string> value;  // none when a valued option ends the arguments
};

// Reads the long option at `args[i]`; `i` moves past a value taken from the next argument.
// REQUIRES: args[i] starts with "--" and is longer than that.
LongOption ReadLongOption(const std::vector<const FlagSpec*>& flags,
                          const std::vector<std::string>& args, std::size_t& i) {
  const std::string& arg = args[i];
  const std::size_t eq = arg.find('=');
  LongOption option;
  // For "--dir=x" the "=" is at 5, so three characters from index 2 give "dir".
  option.name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
  option.flag = FindLong(flags, option.name);
  // Whether an unknown option takes a value cannot be told, so `i` stays and the next argument is
  // read on its own.
  if (option.flag == nullptr) return option;
  if (eq != std::string::npos) {
    option.value = arg.substr(eq + 1);
  } else if (IsBool(*option.flag)) {
    // A boolean does not take the next argument: in "--dev false" the word "false" stands by
    // itself.
    option.value = "true";
  } else if (i + 1 < args.size()) {
    // The next argument is taken as it is, even when it begins with a dash. Moving `i` keeps the
    // caller's loop from reading it again.
    option.value = args[++i];
  }
  return option;
}

// Returns the index of the command word, or -1 when there is none.
int FindCommandWord(const std::vector<const FlagSpec*>& flags,
                    const std::vector<std::string>& args) {
  // For "--dir x serve" with a valued "dir", index 0 is the option, 1 its value and 2 the word
  // returned.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") return -1;
    if (arg.size() > 2 && arg.starts_with("--")) {
      if (arg.find('=') != std::string::npos) continue;
      const FlagSpec* flag = FindLong(flags, std::string_view(arg).substr(2));
      if (flag != nullptr && !IsBool(*flag)) ++i;  // its value follows
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      // "-x value": only a lone shorthand of a valued option takes the next argument.
      const FlagSpec* flag = arg.size() == 2 ? FindShort(flags, arg[1]) : nullptr;
      if (flag != nullptr && !IsBool(*flag)) ++i;
      continue;
    }
    // A lone "-" and an empty argument also get here and count as the command word.
    return static_cast<int>(i);
  }
  return -1;
}

// Compares whole arguments without parsing them. Forms such as "--help=true", or an "h" inside a
// group of shorthands, pass by here and are handled after the strict parse.
bool HasAny(const std::vector<std::string>& args, std::string_view a, std::string_view b) {
  for (const std::string& arg : args) {
    if (arg == "--") return false;
    if (arg == a || arg == b) return true;
  }
  return false;
}

// Stores one option's value; fails with the option text for a boolean that cannot be read.
bool Store(const FlagSpec& flag, std::string value, std::string display, Invocation& out) {
  if (IsBool(flag)) {
    const std::optional<bool> parsed = ParseBool(value);
    if (!parsed) {
      out.error = fmt::format("invalid argument {} for {} flag: not a boolean value",
                              GoQuote(value), GoQuote(display));
      return false;
    }
    // With one spelling for each state, Parse can compare with "true" alone, whether "T" or "1"
    // was typed.
    value = *parsed ? "true" : "false";
  }
  out.values[flag.name].push_back(std::move(value));
  return true;
}

// Parses every option for `command` strictly and collects the positional arguments (without the
// command word at `word_index`). Returns false with `out.error` set on the first failure.
bool ParseStrict(const std::vector<const FlagSpec*>& flags, bool ignore_unknown, int word_index,
                 const std::vector<std::string>& args, Invocation& out) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An index of -1, for no command word, matches no argument.
    if (static_cast<int>(i) == word_index) continue;
    if (arg == "--") {
      // All that follows "--" is positional, even when it begins with a dash; the + 1 leaves out
      // the "--" itself.
      out.args.insert(out.args.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      return true;
    }
    if (arg.size() > 2 && arg.starts_with("--")) {
      LongOption option = ReadLongOption(flags, args, i);
      if (option.flag == nullptr) {
        if (ignore_unknown) continue;
        out.error = "unknown flag: --" + option.name;
        return false;
      }
      if (!option.value) {
        out.error = "flag needs an argument: --" + option.name;
        return false;
      }
      if (!Store(*option.flag, std::move(*option.value), "--" + option.name, out)) return false;
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      // A group of shorthands: "-h", "-x value", "-xvalue", "-x=value".
      for (std::size_t j = 1; j < arg.size(); ++j) {
        const FlagSpec* flag = FindShort(flags, arg[j]);
        if (flag == nullptr) {
          // The rest of the group is dropped as well, since it could be the unknown option's
          // value.
          if (ignore_unknown) break;
          out.error = fmt::format("unknown shorthand flag: '{}' in {}", arg[j], arg);
          return false;
        }
        // For a valued option, "-xfoo" and "-x=foo" both give "foo". Only one "=" is removed, so
        // "-x==a" gives "=a".
        std::string rest = arg.substr(j + 1);
        if (rest.starts_with("=")) rest.erase(0, 1);
        const std::string display = std::string("-") + arg[j];
        if (IsBool(*flag)) {
          // A boolean takes a value only after "=". Otherwise the letters behind it are further
          // shorthands, so "-ab" sets both when a and b are boolean.
          if (j + 1 < arg.size() && arg[j + 1] == '=') {
            if (!Store(*flag, rest, display, out)) return false;
            break;
          }
          if (!Store(*flag, "true", display, out)) return false;
          continue;
        }
        if (rest.empty()) {
          if (i + 1 >= args.size()) {
            out.error = fmt::format("flag needs an argument: '{}' in {}", arg[j], arg);
            return false;
          }
          rest = args[++i];
        }
        if (!Store(*flag, std::move(rest), display, out)) return false;
        // A valued option has used up the rest of the argument, so no letters are left to read.
        break;
      }
      continue;
    }
    out.args.push_back(arg);
  }
  return true;
}

// Counts the single-byte insertions, deletions and replacements that turn `a` into `b`, keeping
// one row of the table instead of all. When pass i starts, row[j] is the distance between the
// first i - 1 bytes of `a` and the first j of `b`. "srve" and "serve" are 1 apart; swapping two
// neighbors costs 2.
std::size_t Levenshtein(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Kept before row[j] is overwritten, because the next column needs the old value as its
      // diagonal.
      const std::size_t above = row[j];
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The "Flags:" block: "  -h, --help   help" lines with the usage texts aligned.
// `name` is the command the block belongs to, named in the help and version lines.
std::string FlagBlock(const std::vector<const FlagSpec*>& flags, std::string_view name) {
  // The lines are collected first because the column width is known only after the longest left
  // half has been built.
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t width = 0;
  for (const FlagSpec* flag : flags) {
    // The six spaces stand in for "  -h, ", so the long names line up with or without a shorthand.
    std::string left = flag->shorthand != 0
                           ? fmt::format("  -{}, --{}", flag->shorthand, flag->name)
                           : "      --" + flag->name;
    if (!flag->value_type.empty()) left += " " + flag->value_type;
    std::string usage = flag->usage;
    if (flag == &kHelpFlag) usage = fmt::format("help for {}", name);
    if (flag == &kVersionFlag) usage = fmt::format("version for {}", name);
    if (!flag->default_text.empty()) usage += " (default " + flag->default_text + ")";
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string out;
  for (auto& [left, usage] : lines) {
    // The longest left half gets three spaces behind it; with a width of 14, one of 11 characters
    // gets 6.
    out += left + std::string(width - left.size() + 3, ' ') + usage + "\n";
  }
  return out;
}

// Sorts its own copy of the pointers, so the specs keep their declared order.
std::vector<const FlagSpec*> Sorted(std::vector<const FlagSpec*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const FlagSpec* a, const FlagSpec* b) { return a->name < b->name; });
  return flags;
}

std::string CommandList(const std::vector<std::pair<std::string, std::string>>& commands) {
  std::string out = "Available Commands:\n";
  // The column is fixed at 11 characters: a longer name is not cut but pushes its help text to the
  // right.
  for (const auto& [name, help] : commands) out += fmt::format("  {:<11} {}\n", name, help);
  return out;
}

// "  NAME   meaning" lines with the meanings aligned.
std::string NameList(const std::vector<std::pair<std::string, std::string>>& names) {
  std::size_t width = 0;
  for (const auto& entry : names) width = std::max(width, entry.first.size());
  std::string out;
  for (const auto& [name, meaning] : names) {
    out += "  " + name + std::string(width - name.size() + 3, ' ') + meaning + "\n";
  }
  return out;
}

}  // namespace

const std::string* Invocation::Last(std::string_view name) const {
  const auto it = values.find(std::string(name));
  if (it == values.end() || it->second.empty()) return nullptr;
  // Points into `values`, so it can dangle once another value is stored for this option or the
  // Invocation is gone.
  return &it->second.back();
}

// Matches the spellings exactly: "yes", "tRUE" and "" give nullopt, which Store reports as an
// error and ParseLenient skips.
std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

Invocation Parse(const CommandLineSpec& spec, const std::vector<std::string>& args) {
  Invocation out;
  const int word_index = FindCommandWord(AllFlags(spec), args);
  if (word_index >= 0) {
    const std::string& word = args[static_cast<std::size_t>(word_index)];
    for (const CommandSpec& command : spec.commands) {
      if (command.name == word) out.command = &command;
    }
    // This comes before the help check, so "srve --help" reports the unknown command instead of
    // printing help.
    if (out.command == nullptr) {
      out.action = Invocation::Action::kUnknownCommand;
      out.error = UnknownCommandText(spec, word);
      return out;
    }
  }
  // Checked before the strict parse, so that "serve --help --nope" prints help and does not fail
  // on the unknown option.
  if (HasAny(args, "-h", "--help")) {
    out.action = Invocation::Action::kHelp;
    return out;
  }
  // With a command, "-v" goes on to the strict parse, where it is an unknown shorthand unless the
  // command or a global option declares it.
  if (out.command == nullptr && HasAny(args, "-v", "--version")) {
    out.action = Invocation::Action::kVersion;
    return out;
  }
  const bool root = out.command == nullptr;
  if (!ParseStrict(CommandFlags(spec, out.command), root, word_index, args, out)) {
    // Values and positional arguments read before the failure stay in `out`.
    out.action = Invocation::Action::kFlagError;
    return out;
  }
  // Catches the forms that HasAny passed by, such as "--help=1". The last value counts, so
  // "--help=1 --help=0" does not ask for help.
  const auto is_true = [&](std::string_view name) {
    const std::string* value = out.Last(name);
    return value != nullptr && *value == "true";
  };
  if (is_true("help")) {
    out.action = Invocation::Action::kHelp;
  } else if (root && is_true("version")) {
    out.action = Invocation::Action::kVersion;
  } else {
    out.action = root ? Invocation::Action::kRoot : Invocation::Action::kCommand;
  }
  return out;
}

std::map<std::string, std::vector<std::string>> ParseLenient(const std::vector<FlagSpec>& flags,
                                                             const std::vector<std::string>& args) {
  std::vector<const FlagSpec*> known;
  for (const FlagSpec& flag : flags) known.push_back(&flag);
  std::map<std::string, std::vector<std::string>> values;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    // Only long options are read here: an option given by its shorthand is passed over, as are the
    // command word and other plain arguments.
    if (arg.size() <= 2 || !arg.starts_with("--")) continue;
    LongOption option = ReadLongOption(known, args, i);
    if (option.flag == nullptr || !option.value) continue;
    std::string value = std::move(*option.value);
    if (IsBool(*option.flag)) {
      const std::optional<bool> parsed = ParseBool(value);
      // An unreadable boolean adds nothing, so an earlier readable value of the same option
      // remains the last one.
      if (!parsed) continue;
      value = *parsed ? "true" : "false";
    }
    values[option.name].push_back(std::move(value));
  }
  return values;
}

std::string HelpText(const CommandLineSpec& spec, const CommandSpec* command) {
  std::string out;
  if (command == nullptr) {
    out += spec.description + "\n\n";
    out += fmt::format("Usage:\n  {} [command]\n\n", spec.program);
    std::vector<std::pair<std::string, std::string>> commands;
    for (const CommandSpec& c : spec.commands) commands.emplace_back(c.name, c.short_help);
    // Sorts by name, so the list does not depend on the order of the commands in the spec.
    std::sort(commands.begin(), commands.end());
    out += CommandList(commands) + "\n";
    out += "Flags:\n" + FlagBlock(Sorted(CommandFlags(spec, nullptr)), spec.program) + "\n";
    out += fmt::format("Use \"{} [command] --help\" for more information about a command.\n",
                       spec.program);
    return out;
  }
  out += command->short_help + "\n\n";
  out += "Usage:\n";
  // A command with subcommands shows "[command]" in its usage line, and its args_usage is not
  // printed.
  if (command->subcommands.empty()) {
    std::string usage = spec.program + " " + command->name;
    if (!command->args_usage.empty()) usage += " " + command->args_usage;
    out += "  " + usage + " [flags]\n\n";
  } else {
    out += fmt::format("  {} {} [command]\n\n", spec.program, command->name);
    out += CommandList(command->subcommands) + "\n";
  }
  // A command's own options and the global ones get separate blocks, while the root's help lists
  // them together with -h and -v in one.
  std::vector<const FlagSpec*> local;
  for (const FlagSpec& flag : command->flags) local.push_back(&flag);
  local.push_back(&kHelpFlag);
  std::vector<const FlagSpec*> global;
  for (const FlagSpec& flag : spec.global_flags) global.push_back(&flag);
  out += "Flags:\n" + FlagBlock(Sorted(local), command->name) + "\n";
  out += "Global Flags:\n" + FlagBlock(Sorted(global), command->name);
  // The global block ends without an empty line, so each optional part after it begins with its
  // own line break.
  if (!command->environment.empty()) out += "\nEnvironment:\n" + NameList(command->environment);
  if (!command->subcommands.empty()) {
    out += fmt::format("\nUse \"{} {} [command] --help\" for more information about a command.\n",
                       spec.program, command->name);
  }
  return out;
}

std::string VersionText(const CommandLineSpec& spec) {
  return spec.program + " version (untracked)\n";
}

std::vector<std::string> Suggestions(const CommandLineSpec& spec, std::string_view word) {
  const std::string typed = Lower(word);
  std::vector<std::string> out;
  for (const CommandSpec& command : spec.commands) {
    const std::string name = Lower(command.name);
    // "srve" is one edit from "serve"; "se" is three away but matches as its beginning. An empty
    // word is kept out of the second test because every name begins with it, though it can still
    // be within two edits of a very short name.
    if (Levenshtein(typed, name) <= 2 || (!typed.empty() && name.starts_with(typed))) {
      out.push_back(command.name);
    }
  }
  return out;
}

std::string UnknownCommandText(const CommandLineSpec& spec, std::string_view word) {
  std::string suggestions;
  const std::vector<std::string> names = Suggestions(spec, word);
  if (!names.empty()) {
    // The message ends in a line break only when there are suggestions, which follow the order of
    // the commands in the spec.
    suggestions = "\n\nDid you mean this?\n";
    for (const std::string& name : names) suggestions += "\t" + name + "\n";
  }
  return fmt::format("unknown command {} for {}{}", GoQuote(word), GoQuote(spec.program),
                     suggestions);
}

}  // namespace platform::cli
