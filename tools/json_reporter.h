// The reporter for programs (`--json`): nothing while the command runs, then one JSON
// document on standard output that a release job reads rather than parses:
//   {"command": "verify", "verdict": "not verified", "exit": 3,
//    "files": 12, "bytes": 3145728,
//    "store": {"chunks": 4, "indexes": 2, "bytes": 81920} (publish --dry-run on a site
//             with a store; otherwise absent),
//    "release": {"sequence": 7, "product": "mygame", "expires": "2027-01-31T12:00:00Z",
//                "key_checked": true} or null,
//    "problems": [{"kind": "mismatch", "text": "..."}],
//    "error": {"kind": "other", "text": "publish failed at ..."} or null,
//    "lines": ["..."]}
// "files" and "bytes" are absent where the command has none to tell.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "reporter.h"

namespace tovin::tools {

class JsonReporter final : public Reporter {
 public:
  explicit JsonReporter(std::string command);

  void result(const Line& line) override;
  void aside(const Line& line) override;
  void launcherSays(const Line& line) override;
  void progress(const Progress&) override {}
  void step(const StepDone& step) override;
  void publishing(const Line& line) override;
  void failure(const Error& error) override;
  void showNow() override {}
  [[nodiscard]] Status flush() override { return OkStatus(); }
  void counted(const Counted& counted) override;
  void signedRelease(const SignedRelease& release) override;

  // The document for a run that ends with `exitStatus`, written in one go; fails when
  // standard output could not take it.
  [[nodiscard]] Status write(int exitStatus);

  // The document as text (`write` prints it).
  std::string document(int exitStatus) const;

 private:
  void told(const Line& line);

  std::string command_;
  std::vector<std::pair<std::string, std::string>> problems_;  // kind, text
  std::vector<std::string> lines_;
  std::optional<Counted> counted_;
  std::optional<SignedRelease> release_;
  std::optional<Error> error_;
};

// The name of a problem's kind in the document ("mismatch").
std::string_view problemName(Problem problem);

}  // namespace tovin::tools
