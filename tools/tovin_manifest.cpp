// tovin-manifest: the publisher's side of the launcher's manifest.
//   tovin-manifest make DIR [--prefix P] [-o FILE]
//   tovin-manifest check MANIFEST [--against DIR] [--key PUBLIC]...
//   tovin-manifest check --entries MANIFEST
//   tovin-manifest verify URL [--key PUBLIC]...
//   tovin-manifest keygen DIR
//   tovin-manifest sign MANIFEST --key PRIVATE [--expires DAYS]
// Exit status: 0 done, 1 refused, would not decode or did not verify, 2 wrong usage.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_status.h"
#include "core/error.h"
#include "manifest_check.h"
#include "manifest_make.h"
#include "manifest_sign.h"
#include "manifest_verify.h"

namespace tovin {
namespace {

constexpr int kUsageError = 2;

constexpr const char* kMainHelp =
    "Usage: tovin-manifest COMMAND [OPTIONS]\n"
    "Makes and checks the manifest (manifest-linux.json) that the Tovin launcher fetches.\n"
    "\n"
    "Commands:\n"
    "  make DIR [--prefix P] [-o FILE]   write the manifest of a release folder\n"
    "  check MANIFEST [--against DIR]    report what the launcher will make of a manifest,\n"
    "                                    and whether it agrees with its release folder\n"
    "  check --entries MANIFEST          print the entries the launcher decodes\n"
    "  verify URL                        fetch and check every file as launchers will\n"
    "  keygen DIR                        make a key pair for signing manifests\n"
    "  sign MANIFEST --key PRIVATE       sign a manifest: writes MANIFEST.sig\n"
    "\n"
    "'tovin-manifest COMMAND --help' tells more; --version prints the version. Exit\n"
    "status: 0 done, 1 refused, would not decode or did not verify, 2 wrong usage.\n";

constexpr const char* kMakeHelp =
    "Usage: tovin-manifest make DIR [--prefix P] [-o FILE]\n"
    "Hashes every file below the release folder DIR (SHA-256) and writes the manifest: a JSON\n"
    "array of {\"path\", \"hash\"} objects sorted by path, '/'-separated paths relative to DIR,\n"
    "lowercase digests. Symbolic links, special files, and names the launcher could not\n"
    "request ('?', '#', '%', control characters, invalid UTF-8) refuse the release.\n"
    "DIR holds what becomes the install folder Tovin/ of every player, with the program\n"
    "'tovin' at its top: a launcher folder (one holding Tovin/ or the launcher) is refused,\n"
    "and a release without 'tovin' is written with a warning.\n"
    "\n"
    "  --prefix P   put P (ending in '/') before every path, e.g. linux/ when DIR is served\n"
    "               below updateServerURL/linux/. The launcher drops a leading linux/ from\n"
    "               local paths, but its categories look at the path as written: under\n"
    "               linux/ only the program itself keeps its own category.\n"
    "  -o FILE      write the manifest to FILE, replaced in one step; default standard output\n"
    "\n"
    "Exit status: 0 written, 1 refused or failed, 2 wrong usage.\n";

constexpr const char* kCheckHelp =
    "Usage: tovin-manifest check MANIFEST [--against DIR] [--key PUBLIC]...\n"
    "       tovin-manifest check --entries MANIFEST\n"
    "Decodes the manifest file exactly as the launcher will and reports the number of\n"
    "entries, the entries the launcher skips (a path that leaves the install folder or names\n"
    "it), hashes that can never match (not 64 lowercase hexadecimal digits) and entries that\n"
    "name the same file.\n"
    "\n"
    "  --against DIR   the release folder the manifest was made from: names every file\n"
    "                  that is missing, differs from its digest, or is not listed, and\n"
    "                  lists the categories, with counts, that a launcher whose install\n"
    "                  folder is DIR would offer. Any difference makes the exit status 1.\n"
    "  --entries       print only the decoded entries, one [path, hash] JSON array a line\n"
    "                  in manifest order, in ASCII (other characters as \\uXXXX)\n"
    "  --key PUBLIC    also check MANIFEST.sig as a launcher built with this public key\n"
    "                  (PEM; repeat for each key it trusts) would, first: a signature the\n"
    "                  launcher would refuse fails the check with the launcher's error\n"
    "\n"
    "Exit status: 0 decoded (and agrees with DIR), 1 would not decode (the decoder's error\n"
    "on standard error), differs from DIR or, with --key, has a signature the launcher\n"
    "refuses (the launcher's error on standard error), 2 wrong usage or no folder DIR.\n";

constexpr const char* kVerifyHelp =
    "Usage: tovin-manifest verify URL [--key PUBLIC]...\n"
    "Does what every launcher built with UPDATE_SERVER_URL=URL will do: fetches\n"
    "URLmanifest-linux.json and every file it lists, through the launcher's own HTTPS\n"
    "client (the system's trust store or SSL_CERT_FILE/SSL_CERT_DIR, HTTPS_PROXY/NO_PROXY,\n"
    "redirects, gzip), and checks each file's SHA-256 as it arrives. Nothing is written to\n"
    "disk. Prints one line per problem (a status other than 200, a digest mismatch, a path\n"
    "the launcher skips or cannot request, the manifest's own error) and a summary; on a\n"
    "terminal, a progress line on standard error.\n"
    "\n"
    "  --key PUBLIC   as a launcher also built with -DUPDATE_PUBLIC_KEY: fetches\n"
    "                 URLmanifest-linux.json.sig and goes on only when the signature\n"
    "                 verifies with one of these public keys (PEM; repeat for each)\n"
    "\n"
    "Exit status: 0 every file verified, 1 any problem, 2 wrong usage.\n";

constexpr const char* kKeygenHelp =
    "Usage: tovin-manifest keygen DIR\n"
    "Makes an Ed25519 key pair for signing manifests: DIR/private-key.pem (PKCS#8 PEM, mode\n"
    "0600) and DIR/public-key.pem, as 'openssl genpkey -algorithm ed25519' and 'openssl pkey\n"
    "-pubout' write them. DIR is made if missing. Existing files are never replaced.\n"
    "Build the launcher with 'scripts/package --public-key DIR/public-key.pem' (in an\n"
    "ordinary build -DUPDATE_PUBLIC_KEY=DIR/public-key.pem); keep the private key on the\n"
    "machine that signs, never on the update server.\n"
    "\n"
    "Exit status: 0 written, 1 failed (nothing written), 2 wrong usage.\n";

constexpr const char* kSignHelp =
    "Usage: tovin-manifest sign MANIFEST --key PRIVATE [--expires DAYS]\n"
    "Signs the manifest exactly as it stands (upload it unchanged) with the Ed25519 private\n"
    "key in PEM file PRIVATE, and writes the signature to MANIFEST.sig, replaced in one step.\n"
    "Serve MANIFEST.sig beside the manifest. A manifest the launcher could not decode is\n"
    "not signed.\n"
    "\n"
    "  --expires DAYS  the signature stops being valid DAYS days from now (1 to 36500):\n"
    "                  a launcher refuses it afterwards, so an old release cannot be served\n"
    "                  again for ever. Sign again before then. Default: no expiry\n"
    "\n"
    "Exit status: 0 signed, 1 refused or failed, 2 wrong usage.\n";

// A command's arguments: its operands, and its options in the order given. An option's
// value may follow it or come after '='; "--" ends the options.
struct Arguments {
  std::vector<std::string> operands;
  std::vector<std::pair<std::string, std::string>> options;  // a flag's value is empty
};

// What a command does once its arguments are right.
using Work = std::function<Status()>;

struct Command {
  std::string_view name;
  const char* help;
  std::vector<std::string_view> withValue;  // options that take a value
  std::vector<std::string_view> flags;      // options that take none
  const char* notOneOperand;                // the usage error unless given exactly one operand
  // The work the arguments ask for, or what is wrong with them.
  Result<Work> (*prepare)(const Arguments& args);
};

Error usage(std::string problem) {
  return Error(ErrorKind::Usage, std::move(problem));
}

Result<Arguments> split(const Command& command, int argc, char** argv) {
  auto listed = [](const std::vector<std::string_view>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  Arguments args;
  bool optionsEnded = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      args.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::optional<std::string> value;
    if (auto eq = arg.find('='); eq != std::string::npos && arg.starts_with("--")) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    const bool takesValue = listed(command.withValue, arg);
    const bool isFlag = listed(command.flags, arg);
    if (!takesValue && !isFlag) return usage("unknown option " + arg);
    if (isFlag && value) return usage(arg + " takes no value");
    if (takesValue && !value) {
      if (i + 1 >= argc) return usage(arg + " needs a value");
      value = argv[++i];
    }
    args.options.emplace_back(arg, value.value_or(""));
  }
  if (command.notOneOperand != nullptr && args.operands.size() != 1) {
    return usage(command.notOneOperand);
  }
  return args;
}

bool wantsHelp(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--")) return false;
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) return true;
  }
  return false;
}

Result<Work> prepareMake(const Arguments& args) {
  tools::MakeOptions options;
  options.dir = args.operands[0];
  for (const auto& [name, value] : args.options) {
    if (name == "--prefix") {
      options.prefix = value;
    } else {
      options.output = value == "-" ? "" : value;
    }
  }
  if (!options.prefix.empty() && (options.prefix.back() != '/' || options.prefix.front() == '/')) {
    return usage("--prefix must be a relative folder ending in '/', such as linux/");
  }
  if (Status servable = tools::checkServableName(options.prefix); !servable.ok()) {
    return usage("--prefix is refused: " + servable.error().message());
  }
  return Work([options] { return tools::makeManifest(options); });
}

Result<Work> prepareCheck(const Arguments& args) {
  tools::CheckOptions options;
  options.manifest = args.operands[0];
  std::vector<std::string> keys;
  for (const auto& [name, value] : args.options) {
    if (name == "--entries") {
      options.entriesOnly = true;
    } else if (name == "--key") {
      keys.push_back(value);
    } else {
      options.against = value;
    }
  }
  if (options.entriesOnly && options.against) {
    return usage("--entries and --against do not go together");
  }
  return Work([options, keys]() -> Status {
    if (!keys.empty()) {
      Status signature = tools::checkManifestSignature(options.manifest, keys, options.entriesOnly);
      if (!signature.ok()) return signature;
    }
    return tools::checkManifest(options);
  });
}

Result<Work> prepareVerify(const Arguments& args) {
  tools::VerifyOptions options;
  options.url = args.operands[0];
  for (const auto& [name, value] : args.options) options.keyFiles.push_back(value);
  if (Status usable = tools::checkUpdateAddress(options.url); !usable.ok()) {
    return usage("the update address " + options.url + " is refused: " + usable.error().message() +
                 "; give it as the launcher is built with it (UPDATE_SERVER_URL)");
  }
  return Work([options] { return tools::verifyRelease(options); });
}

Result<Work> prepareKeygen(const Arguments& args) {
  return Work([dir = args.operands[0]] { return tools::generateKeys(dir); });
}

Result<Work> prepareSign(const Arguments& args) {
  tools::SignOptions options;
  options.manifest = args.operands[0];
  for (const auto& [name, value] : args.options) {
    if (name == "--key") {
      if (!options.privateKey.empty()) return usage("sign takes one --key");
      options.privateKey = value;
      continue;
    }
    unsigned days = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), days);
    if (ec != std::errc() || end != value.data() + value.size() || days < 1 || days > 36500) {
      return usage("--expires takes a whole number of days from 1 to 36500");
    }
    options.expiresIn = days;
  }
  if (options.privateKey.empty()) return usage("sign needs --key PRIVATE");
  return Work([options] { return tools::signManifest(options); });
}

const Command kCommands[] = {
    {"make",
     kMakeHelp,
     {"--prefix", "-o", "--output"},
     {},
     "make takes one release folder",
     prepareMake},
    {"check",
     kCheckHelp,
     {"--against", "--key"},
     {"--entries"},
     "check takes one manifest file",
     prepareCheck},
    {"verify", kVerifyHelp, {"--key"}, {}, "verify takes one update address", prepareVerify},
    {"keygen", kKeygenHelp, {}, {}, "keygen takes one folder", prepareKeygen},
    {"sign", kSignHelp, {"--key", "--expires"}, {}, "sign takes one manifest file", prepareSign},
};

// The exit status of a usage error, after the problem and the help on standard error.
int usageError(const std::string& problem, const char* help) {
  std::fprintf(stderr, "tovin-manifest: %s\n\n%s", problem.c_str(), help);
  return kUsageError;
}

int run(const Command& command, int argc, char** argv) {
  if (wantsHelp(argc, argv)) return std::fputs(command.help, stdout), 0;
  Result<Arguments> args = split(command, argc, argv);
  if (!args.ok()) return usageError(args.error().message(), command.help);
  Result<Work> work = command.prepare(*args);
  if (!work.ok()) return usageError(work.error().message(), command.help);
  const Status done = (*work)();
  if (done.ok()) return 0;
  if (!tools::alreadyReported(done.error())) {
    std::fprintf(stderr, "tovin-manifest: %s\n", done.error().message().c_str());
  }
  return done.error().kind() == ErrorKind::Usage ? kUsageError : 1;
}

}  // namespace
}  // namespace tovin

int main(int argc, char** argv) {
  using namespace tovin;
  const std::string name = argc > 1 ? argv[1] : "";
  for (const Command& command : kCommands) {
    if (command.name == name) return run(command, argc, argv);
  }
  if (name == "--version") {
    std::printf("tovin-manifest %s\n", TOVIN_VERSION);
    return 0;
  }
  if (name == "--help" || name == "-h" || name == "help") {
    std::fputs(kMainHelp, stdout);
    return 0;
  }
  return usageError(name.empty() ? "no command given" : "unknown command " + name, kMainHelp);
}
