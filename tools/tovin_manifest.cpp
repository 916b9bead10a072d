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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest_check.h"
#include "manifest_make.h"
#include "manifest_sign.h"
#include "manifest_verify.h"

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

int usageError(const std::string& problem, const char* help) {
  std::fprintf(stderr, "tovin-manifest: %s\n\n%s", problem.c_str(), help);
  return kUsageError;
}

// Splits arguments into operands and options; an option's value may follow it or come
// after '='. "--" ends the options.
struct Arguments {
  std::vector<std::string> operands;
  std::vector<std::pair<std::string, std::optional<std::string>>> options;
};

std::optional<Arguments> split(int argc, char** argv, int first,
                               const std::vector<std::string_view>& withValue,
                               const std::vector<std::string_view>& flags, std::string& problem) {
  Arguments args;
  bool optionsEnded = false;
  for (int i = first; i < argc; ++i) {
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
    const bool takesValue = std::find(withValue.begin(), withValue.end(), arg) != withValue.end();
    const bool isFlag = std::find(flags.begin(), flags.end(), arg) != flags.end();
    if (!takesValue && !isFlag) {
      problem = "unknown option " + arg;
      return std::nullopt;
    }
    if (isFlag && value) {
      problem = arg + " takes no value";
      return std::nullopt;
    }
    if (takesValue && !value) {
      if (i + 1 >= argc) {
        problem = arg + " needs a value";
        return std::nullopt;
      }
      value = argv[++i];
    }
    args.options.emplace_back(arg, value);
  }
  return args;
}

bool wantsHelp(int argc, char** argv, int first) {
  for (int i = first; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--")) return false;
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) return true;
  }
  return false;
}

int runMake(int argc, char** argv) {
  if (wantsHelp(argc, argv, 2)) return std::fputs(kMakeHelp, stdout), 0;
  std::string problem;
  std::optional<Arguments> args = split(argc, argv, 2, {"--prefix", "-o", "--output"}, {}, problem);
  if (!args) return usageError(problem, kMakeHelp);
  if (args->operands.size() != 1) return usageError("make takes one release folder", kMakeHelp);
  tovin::tools::MakeOptions options;
  options.dir = args->operands[0];
  for (const auto& [name, value] : args->options) {
    if (name == "--prefix") {
      options.prefix = *value;
    } else {
      options.output = *value == "-" ? "" : *value;
    }
  }
  if (!options.prefix.empty() && (options.prefix.back() != '/' || options.prefix.front() == '/')) {
    return usageError("--prefix must be a relative folder ending in '/', such as linux/",
                      kMakeHelp);
  }
  if (auto why = tovin::tools::unservableName(options.prefix)) {
    return usageError("--prefix is refused: " + *why, kMakeHelp);
  }
  return tovin::tools::makeManifest(options);
}

int runCheck(int argc, char** argv) {
  if (wantsHelp(argc, argv, 2)) return std::fputs(kCheckHelp, stdout), 0;
  std::string problem;
  std::optional<Arguments> args =
      split(argc, argv, 2, {"--against", "--key"}, {"--entries"}, problem);
  if (!args) return usageError(problem, kCheckHelp);
  if (args->operands.size() != 1) return usageError("check takes one manifest file", kCheckHelp);
  tovin::tools::CheckOptions options;
  options.manifest = args->operands[0];
  std::vector<std::string> keys;
  for (const auto& [name, value] : args->options) {
    if (name == "--entries") {
      options.entriesOnly = true;
    } else if (name == "--key") {
      keys.push_back(*value);
    } else {
      options.against = *value;
    }
  }
  if (options.entriesOnly && options.against) {
    return usageError("--entries and --against do not go together", kCheckHelp);
  }
  if (!keys.empty()) {
    if (int status =
            tovin::tools::checkManifestSignature(options.manifest, keys, options.entriesOnly)) {
      return status;
    }
  }
  return tovin::tools::checkManifest(options);
}

int runVerify(int argc, char** argv) {
  if (wantsHelp(argc, argv, 2)) return std::fputs(kVerifyHelp, stdout), 0;
  std::string problem;
  std::optional<Arguments> args = split(argc, argv, 2, {"--key"}, {}, problem);
  if (!args) return usageError(problem, kVerifyHelp);
  if (args->operands.size() != 1) return usageError("verify takes one update address", kVerifyHelp);
  tovin::tools::VerifyOptions options;
  options.url = args->operands[0];
  for (const auto& [name, value] : args->options) options.keyFiles.push_back(*value);
  if (std::string why = tovin::tools::badUpdateAddress(options.url); !why.empty()) {
    return usageError("the update address " + options.url + " is refused: " + why +
                          "; give it as the launcher is built with it (UPDATE_SERVER_URL)",
                      kVerifyHelp);
  }
  return tovin::tools::verifyRelease(options);
}

int runKeygen(int argc, char** argv) {
  if (wantsHelp(argc, argv, 2)) return std::fputs(kKeygenHelp, stdout), 0;
  std::string problem;
  std::optional<Arguments> args = split(argc, argv, 2, {}, {}, problem);
  if (!args) return usageError(problem, kKeygenHelp);
  if (args->operands.size() != 1) return usageError("keygen takes one folder", kKeygenHelp);
  return tovin::tools::generateKeys(args->operands[0]);
}

int runSign(int argc, char** argv) {
  if (wantsHelp(argc, argv, 2)) return std::fputs(kSignHelp, stdout), 0;
  std::string problem;
  std::optional<Arguments> args = split(argc, argv, 2, {"--key", "--expires"}, {}, problem);
  if (!args) return usageError(problem, kSignHelp);
  if (args->operands.size() != 1) return usageError("sign takes one manifest file", kSignHelp);
  tovin::tools::SignOptions options;
  options.manifest = args->operands[0];
  for (const auto& [name, value] : args->options) {
    if (name == "--key") {
      if (!options.privateKey.empty()) return usageError("sign takes one --key", kSignHelp);
      options.privateKey = *value;
      continue;
    }
    unsigned days = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), days);
    if (ec != std::errc() || end != value->data() + value->size() || days < 1 || days > 36500) {
      return usageError("--expires takes a whole number of days from 1 to 36500", kSignHelp);
    }
    options.expiresIn = days;
  }
  if (options.privateKey.empty()) return usageError("sign needs --key PRIVATE", kSignHelp);
  return tovin::tools::signManifest(options);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "make") return runMake(argc, argv);
  if (command == "check") return runCheck(argc, argv);
  if (command == "verify") return runVerify(argc, argv);
  if (command == "--version") {
    std::printf("tovin-manifest %s\n", TOVIN_VERSION);
    return 0;
  }
  if (command == "keygen") return runKeygen(argc, argv);
  if (command == "sign") return runSign(argc, argv);
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kMainHelp, stdout);
    return 0;
  }
  return usageError(command.empty() ? "no command given" : "unknown command " + command, kMainHelp);
}
