// A command's options, each declared once in a table: the command line is parsed from
// it and the command's help is written from it, so that neither can forget an option the
// other knows.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/status_macros.h"

namespace tovin::tools {

// One option of a command whose arguments are gathered in a `Target`.
template <class Target>
struct Option {
  std::string_view name;   // "--key"
  std::string_view value;  // what the help calls its value ("PUBLIC"); empty for a flag
  // The help's lines, separated by '\n'; an empty first line puts the help below the name.
  // None: left out of the help (another name for an option, or one the usage lines show).
  std::string_view help;
  // Keeps the value given (empty for a flag); an error is the problem a usage error names.
  Status (*store)(Target& target, const std::string& value);
};

// Stores for the common options: a text kept (the last given counts), a flag set, a text
// added to a list.
template <class T, class Member>
T ownerOf(Member T::*);
template <auto member>
using Owner = decltype(ownerOf(member));

template <auto member>
Status keepText(Owner<member>& target, const std::string& value) {
  target.*member = value;
  return OkStatus();
}
template <auto member>
Status setFlag(Owner<member>& target, const std::string&) {
  target.*member = true;
  return OkStatus();
}
template <auto member>
Status addText(Owner<member>& target, const std::string& value) {
  (target.*member).push_back(value);
  return OkStatus();
}

// A command's help around its options: what comes before them (usage lines and what the
// command does) and after them (its exit status); `column` is where the options' help starts.
struct HelpText {
  std::string_view before;
  size_t column;
  std::string_view after;
};

// An option as the command line is split: its name, and whether a value goes with it.
struct OptionName {
  std::string_view name;
  bool takesValue;
  size_t option;  // its place in the table
};

// The operands, and each option given with its value, in the order given.
struct SplitLine {
  std::vector<std::string> operands;
  struct Given {
    size_t option;
    std::string value;  // empty for a flag
  };
  std::vector<Given> options;
};

// Splits argv[first...]: an option's value may follow it or come after '='; "--" ends the
// options, and "-" alone is an operand. A name not in `names` is a usage error.
[[nodiscard]] Result<SplitLine> splitLine(std::span<const OptionName> names, int first, int argc,
                                          char** argv);

// The help's lines for one option: its name and value, then its help from `column` on (or
// two spaces after a name that reaches it).
std::string optionHelp(std::string_view name, std::string_view value, std::string_view help,
                       size_t column);

[[nodiscard]] Error usageError(std::string problem);

template <class Target>
std::string helpOf(const HelpText& text, std::span<const Option<Target>> options) {
  std::string help(text.before);
  if (!options.empty()) help += "\n";
  for (const Option<Target>& option : options) {
    if (!option.help.empty())
      help += optionHelp(option.name, option.value, option.help, text.column);
  }
  help += "\n";
  help += text.after;
  return help;
}

// The names to split a command line by.
template <class Target>
std::vector<OptionName> optionNames(std::span<const Option<Target>> options) {
  std::vector<OptionName> names;
  for (size_t i = 0; i < options.size(); ++i) {
    names.push_back({options[i].name, !options[i].value.empty(), i});
  }
  return names;
}

// Parses argv[first...] into `target`, each option kept by its own `store` in the order
// given, and returns the operands; `notOneOperand` is the usage error unless there is
// exactly one (null when the command counts its own). Every error is a usage error.
template <class Target>
Result<std::vector<std::string>> parseCommandLine(std::span<const Option<Target>> options,
                                                  const char* notOneOperand, int first, int argc,
                                                  char** argv, Target& target) {
  ASSIGN_OR_RETURN(SplitLine line, splitLine(optionNames(options), first, argc, argv));
  if (notOneOperand != nullptr && line.operands.size() != 1) return usageError(notOneOperand);
  for (const SplitLine::Given& given : line.options) {
    RETURN_IF_ERROR(options[given.option].store(target, given.value));
  }
  return std::move(line.operands);
}

}  // namespace tovin::tools
