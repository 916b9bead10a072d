/*
 * Splits a command line against a table of option names, and lays out the help lines of one option
 * in columns.
 */
#include "option_table.h"

#include <algorithm>
#include <optional>

namespace tovin::tools {

Error usageError(std::string problem) {
  return Error(ErrorKind::Usage, std::move(problem));
}

Result<SplitLine> splitLine(std::span<const OptionName> names, int first, int argc, char** argv) {
  SplitLine line;
  bool optionsEnded = false;
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" and every argument after "--" are operands. A value taken from the next argument
    // is not checked here, so "--key -x" gives "--key" the value "-x".
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      line.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::optional<std::string> value;
    // Only a "--" name splits, at its first '=': "--key=A=B" gives "--key" the value "A=B", and
    // "--key=" gives an empty value that still counts as given.
    if (auto eq = arg.find('='); eq != std::string::npos && arg.starts_with("--")) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    const auto named = std::find_if(names.begin(), names.end(),
                                    [&](const OptionName& n) { return n.name == arg; });
    if (named == names.end()) return usageError("unknown option " + arg);
    if (!named->takesValue && value) return usageError(arg + " takes no value");
    if (named->takesValue && !value) {
      if (i + 1 >= argc) return usageError(arg + " needs a value");
      value = argv[++i];
    }
    line.options.push_back({named->option, value.value_or("")});
  }
  return line;
}

std::string optionHelp(std::string_view name, std::string_view value, std::string_view help,
                       size_t column) {
  std::string text = "  ";
  text += name;
  if (!value.empty()) {
    text += " ";
    text += value;
  }
  size_t start = 0;
  if (help.starts_with('\n')) {
    text += "\n" + std::string(column, ' ');
    start = 1;
  } else {
    // With column 20, "  --key PUBLIC" (14 characters) gets 6 spaces; a name that reaches the
    // column gets only two.
    text += text.size() < column ? std::string(column - text.size(), ' ') : "  ";
  }
  // Each '\n' is kept and followed by `column` spaces, so every later help line lines up under the
  // first.
  for (size_t end; (end = help.find('\n', start)) != std::string_view::npos; start = end + 1) {
    text += help.substr(start, end + 1 - start);
    text += std::string(column, ' ');
  }
  text += help.substr(start);
  return text + "\n";
}

}  // namespace tovin::tools
