// tovin-manifest: the publisher's side of the launcher's manifest.
//   tovin-manifest make DIR [--prefix P] [-o FILE] [--allow-no-program] [--store STORE]
//   tovin-manifest check MANIFEST [--against DIR] [--key PUBLIC]... [--min-days N] [--product P]
//   tovin-manifest check --entries MANIFEST
//   tovin-manifest verify URL [--key PUBLIC]... [--min-days N] [--product P] [--min-sequence N]
//   tovin-manifest gc STORE --keep MANIFEST... [--dry-run]
//   tovin-manifest keygen DIR
//   tovin-manifest sign MANIFEST --key PRIVATE --sequence N [--product P] [--expires DAYS|HOURSh]
//   tovin-manifest publish SITE RELEASE_DIR [--key PRIVATE] [--url URL] [--store] [--dry-run] ...
//   tovin-manifest publish SITE --rollback NAME [--key PRIVATE] [--url URL]
//   tovin-manifest publish SITE --prune KEEP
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

#include "base/error.h"
#include "command_status.h"
#include "manifest_check.h"
#include "manifest_make.h"
#include "manifest_publish.h"
#include "manifest_sign.h"
#include "manifest_verify.h"
#include "release/signature.h"
#include "store_gc.h"

namespace tovin {
namespace {

constexpr int kUsageError = 2;

constexpr const char* kMainHelp =
    "Usage: tovin-manifest COMMAND [OPTIONS]\n"
    "Makes and checks the manifest (manifest-linux.json) that the Tovin launcher fetches.\n"
    "\n"
    "Commands:\n"
    "  make DIR [--prefix P] [-o FILE]   write the manifest of a release folder\n"
    "       [--store STORE]              and add the release to a chunk store\n"
    "  check MANIFEST [--against DIR]    report what the launcher will make of a manifest,\n"
    "                                    and whether it agrees with its release folder\n"
    "  check --entries MANIFEST          print the entries the launcher decodes\n"
    "  verify URL                        fetch and check every file as launchers will\n"
    "  gc STORE --keep MANIFEST...       remove from a chunk store what no kept release uses\n"
    "  keygen DIR                        make a key pair for signing manifests\n"
    "  sign MANIFEST --key PRIVATE       sign a manifest: writes MANIFEST.sig\n"
    "  publish SITE RELEASE_DIR          put a release live in one step, checked and\n"
    "                                    verified; also --dry-run, --rollback, --prune\n"
    "\n"
    "'tovin-manifest COMMAND --help' tells more; --version prints the version. Exit\n"
    "status: 0 done, 1 refused, would not decode or did not verify, 2 wrong usage.\n";

constexpr const char* kMakeHelp =
    "Usage: tovin-manifest make DIR [--prefix P] [-o FILE] [--allow-no-program]\n"
    "                           [--store STORE]\n"
    "Hashes every file below the release folder DIR (SHA-256) and writes the manifest: a JSON\n"
    "array of {\"path\", \"hash\"} objects sorted by path, '/'-separated paths relative to DIR,\n"
    "lowercase digests. Symbolic links, special files, and names the launcher could not\n"
    "request ('?', '#', '%', control characters, invalid UTF-8) refuse the release.\n"
    "DIR holds what becomes the install folder Tovin/ of every player, with the program\n"
    "'tovin' at its top: a launcher folder (one holding Tovin/ or the launcher) is refused,\n"
    "and so is a release without 'tovin' (the message names the folder to give instead).\n"
    "A MANIFEST.sig beside FILE that does not sign the manifest written is removed.\n"
    "\n"
    "  --prefix P   put P (ending in '/') before every path, e.g. linux/ when DIR is served\n"
    "               below updateServerURL/linux/. The launcher drops a leading linux/ from\n"
    "               local paths, but its categories look at the path as written: under\n"
    "               linux/ only the program itself keeps its own category.\n"
    "  -o FILE      write the manifest to FILE, replaced in one step; default standard output\n"
    "  --allow-no-program  write it even though DIR has no 'tovin' at its top, for a release\n"
    "               that really has no program\n"
    "  --store STORE  also add the release to the chunk store folder STORE (made if missing),\n"
    "               served as <update address>store/ to launchers built with the store\n"
    "               option: the chunks it lacks and one index per file, each written under\n"
    "               a temporary name and then put in place, never rewritten. Files are read\n"
    "               once. A path beginning with store/ is refused (the store is served there)\n"
    "\n"
    "Exit status: 0 written, 1 refused or failed, 2 wrong usage.\n";

constexpr const char* kCheckHelp =
    "Usage: tovin-manifest check MANIFEST [--against DIR] [--key PUBLIC]... [--min-days N]\n"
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
    "  --min-days N    with --key: fail when the signature expires within N days (for a\n"
    "                  daily job that reminds you to sign again)\n"
    "  --product NAME  with --key: as a launcher also built with -DUPDATE_PRODUCT=NAME,\n"
    "                  which takes only statements for that product\n"
    "\n"
    "Exit status: 0 decoded (and agrees with DIR), 1 would not decode (the decoder's error\n"
    "on standard error), differs from DIR or, with --key, has a signature the launcher\n"
    "refuses (the launcher's error on standard error), 2 wrong usage or no folder DIR.\n";

constexpr const char* kVerifyHelp =
    "Usage: tovin-manifest verify URL [--key PUBLIC]... [--min-days N]\n"
    "Does what every launcher built with UPDATE_SERVER_URL=URL will do: fetches\n"
    "URLmanifest-linux.json and every file it lists, through the launcher's own HTTPS\n"
    "client (the system's trust store or SSL_CERT_FILE/SSL_CERT_DIR, HTTPS_PROXY/NO_PROXY,\n"
    "redirects, gzip), and checks each file's SHA-256 as it arrives. Nothing is written to\n"
    "disk. Prints one line per problem (a status other than 200, a digest mismatch, a path\n"
    "the launcher skips or cannot request, the manifest's own error) and a summary; on a\n"
    "terminal, a progress line on standard error.\n"
    "The manifest and its signature must come back with 'Cache-Control: no-store' and no\n"
    "ETag or Last-Modified, or a cache may hand launchers an old copy. Without --key it\n"
    "says whether URLmanifest-linux.json.sig is served and what launchers built with a\n"
    "public key will make of it: a signature of another manifest, or an expired one, fails.\n"
    "\n"
    "  --key PUBLIC   as a launcher also built with a public key (scripts/package\n"
    "                 --public-key): fetches URLmanifest-linux.json.sig and goes on only\n"
    "                 when the signature verifies with one of these public keys (PEM;\n"
    "                 repeat for each)\n"
    "  --min-days N   with --key: fail when the signature expires within N days\n"
    "  --product NAME with --key: as a launcher also built with -DUPDATE_PRODUCT=NAME\n"
    "  --min-sequence N\n"
    "                 with --key: as a launcher that has installed release N, which\n"
    "                 refuses an older one: fails when the live release is lower\n"
    "\n"
    "Exit status: 0 every file verified, 1 any problem, 2 wrong usage.\n";

constexpr const char* kGcHelp =
    "Usage: tovin-manifest gc STORE --keep MANIFEST... [--dry-run]\n"
    "Removes from the chunk store folder STORE (written by make --store) every index and\n"
    "chunk that no kept release uses: keep the manifests of every release a launcher may\n"
    "still be served, the current one and any you may switch back to. First reads every\n"
    "kept manifest and the index of each of its files; if one cannot be read, or a\n"
    "make --store is writing to STORE, nothing is removed. Names the store does not give\n"
    "are left alone, and so are temporary files younger than a day.\n"
    "\n"
    "  --keep MANIFEST  a manifest whose release stays (repeat for each; at least one)\n"
    "  --dry-run        print what would be removed, remove nothing\n"
    "\n"
    "Exit status: 0 done, 1 refused or failed, 2 wrong usage.\n";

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
    "Usage: tovin-manifest sign MANIFEST --key PRIVATE --sequence N [--product NAME]\n"
    "                           [--expires DAYS|HOURSh]\n"
    "Signs the manifest exactly as it stands (upload it unchanged) with the Ed25519 private\n"
    "key in PEM file PRIVATE, for its file name (name it as launchers request it,\n"
    "manifest-linux.json), and writes the signature to MANIFEST.sig, replaced in one step.\n"
    "Serve MANIFEST.sig beside the manifest. A manifest the launcher could not decode is\n"
    "not signed.\n"
    "\n"
    "  --expires DAYS  the signature stops being valid DAYS days from now (1 to 36500), or\n"
    "                  HOURS hours when followed by 'h' (24h; 1h to 876000h): a launcher\n"
    "                  refuses it afterwards, so an old release cannot be served again for\n"
    "                  ever. Sign again before then. Default: no expiry\n"
    "  --sequence N    the release's number (1 or more): higher for every new release,\n"
    "                  the same when the same manifest is signed again. A launcher that\n"
    "                  has installed release N refuses any lower one\n"
    "  --product NAME  the product the release is for (letters, digits, '.', '_', '-'):\n"
    "                  a launcher built with -DUPDATE_PRODUCT=NAME takes only statements\n"
    "                  for NAME. Default: none named, for launchers built without it\n"
    "\n"
    "Exit status: 0 signed, 1 refused or failed, 2 wrong usage.\n";

constexpr const char* kPublishHelp =
    "Usage: tovin-manifest publish SITE RELEASE_DIR [--key PRIVATE] [--expires DAYS|HOURSh]\n"
    "                              [--url URL] [--name NAME] [--store] [--dry-run]\n"
    "                              [--allow-no-program]\n"
    "       tovin-manifest publish SITE --rollback NAME [--key PRIVATE] [--expires ...] [--url "
    "URL]\n"
    "       tovin-manifest publish SITE --prune KEEP\n"
    "Puts the release folder RELEASE_DIR live on the site SITE, a folder your web server\n"
    "serves through the link SITE/current (docs/nginx/tovin-updates.conf with @ROOT@ set to\n"
    "SITE/current), in an order that never leaves players a broken release:\n"
    "  1. copy RELEASE_DIR into SITE/releases/NAME; files the live release has unchanged\n"
    "     are shared with it through hard links where the file system allows\n"
    "  2. make its manifest (as 'make', which refuses what launchers could not use), and\n"
    "     add the release to the site's chunk store SITE/store when it has one\n"
    "  3. check the manifest against the copy (as 'check --against')\n"
    "  4. sign it with PRIVATE, when given (as 'sign')\n"
    "  5. switch SITE/current to releases/NAME in one step (a new link renamed over it)\n"
    "  6. with --url, verify the update address URL exactly as a launcher built with the\n"
    "     signing key would (as 'verify --key'), and that it serves this manifest\n"
    "A failure at any step leaves the live release as it was (after step 5: switches back)\n"
    "and names the step and why. One publish runs on a site at a time.\n"
    "\n"
    "  --name NAME       the release's name; default one more than the highest number\n"
    "  --key PRIVATE     sign with this Ed25519 private key (PEM)\n"
    "  --expires D|Hh    the signature's lifetime, as for 'sign'\n"
    "  --url URL         the update address (UPDATE_SERVER_URL) to verify once live\n"
    "  --dry-run         print what players of the live release would download, files and\n"
    "                    bytes per category, new and removed files; change nothing\n"
    "  --allow-no-program  as for 'make'\n"
    "  --store           start the site's chunk store SITE/store (as 'make --store'), for\n"
    "                    launchers built with the store option; serve it as URLstore/\n"
    "                    (@STORE@ in docs/nginx/tovin-updates.conf). A site with a store\n"
    "                    keeps it current without --store: every release published or\n"
    "                    rolled back to is added, and --prune removes from it what only\n"
    "                    the pruned releases used (as 'gc')\n"
    "  --rollback NAME   switch back to the earlier release SITE/releases/NAME: check, sign\n"
    "                    again when --key is given (a fresh expiry), switch, verify\n"
    "  --prune KEEP      remove the releases before the last KEEP that have a manifest\n"
    "                    (numbers in order), never the live one\n"
    "\n"
    "Exit status: 0 done, 1 failed at a step (the live release as it was), 2 wrong usage.\n";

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
  // The usage error unless given exactly one operand; null when the command counts its own.
  const char* notOneOperand;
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

// A decimal number from `low` to `high`, digits only.
std::optional<unsigned> wholeNumber(std::string_view text, unsigned low, unsigned high) {
  unsigned number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || number < low ||
      number > high) {
    return std::nullopt;
  }
  return number;
}

// "--min-days" for check and verify.
Result<unsigned> minDaysOption(const std::string& value) {
  std::optional<unsigned> days = wholeNumber(value, 0, 36500);
  if (!days) return usage("--min-days takes a whole number of days");
  return *days;
}

constexpr const char* kProductRule =
    "--product takes a name of 1 to 255 ASCII letters, digits, '.', '_' and '-'";

// Fails when a --product given to check or verify cannot be used.
Status checkProductOption(const std::string& product, bool withKeys) {
  if (product.empty()) return OkStatus();
  if (!isStatementName(product)) return usage(kProductRule);
  if (!withKeys) return usage("--product goes with --key: only a launcher with keys asks for one");
  return OkStatus();
}

// "--expires" for sign and publish: whole days, or hours with an 'h'; in seconds.
Result<long> expirySeconds(const std::string& value) {
  if (value.ends_with("h")) {
    const std::optional<unsigned> hours =
        wholeNumber(std::string_view(value).substr(0, value.size() - 1), 1, 876000);
    if (!hours) return usage("--expires takes whole hours from 1h to 876000h, or days");
    return static_cast<long>(*hours) * 3600;
  }
  const std::optional<unsigned> days = wholeNumber(value, 1, 36500);
  if (!days) return usage("--expires takes a whole number of days from 1 to 36500, or hours (24h)");
  return static_cast<long>(*days) * 86400;
}

Result<Work> prepareMake(const Arguments& args) {
  tools::MakeOptions options;
  options.dir = args.operands[0];
  for (const auto& [name, value] : args.options) {
    if (name == "--prefix") {
      options.prefix = value;
    } else if (name == "--store") {
      if (value.empty()) return usage("--store needs a folder");
      options.store = value;
    } else if (name == "--allow-no-program") {
      options.allowNoProgram = true;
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
  std::optional<unsigned> minDays;
  std::string product;
  for (const auto& [name, value] : args.options) {
    if (name == "--entries") {
      options.entriesOnly = true;
    } else if (name == "--key") {
      keys.push_back(value);
    } else if (name == "--product") {
      product = value;
    } else if (name == "--min-days") {
      Result<unsigned> days = minDaysOption(value);
      if (!days.ok()) return days.error();
      minDays = *days;
    } else {
      options.against = value;
    }
  }
  if (minDays && keys.empty()) return usage("--min-days goes with --key");
  if (Status usable = checkProductOption(product, !keys.empty()); !usable.ok()) {
    return usable.error();
  }
  if (options.entriesOnly && options.against) {
    return usage("--entries and --against do not go together");
  }
  return Work([options, keys, product, minDays]() -> Status {
    if (!keys.empty()) {
      Status signature = tools::checkManifestSignature(options.manifest, keys, product,
                                                       options.entriesOnly, minDays);
      if (!signature.ok()) return signature;
    }
    return tools::checkManifest(options);
  });
}

Result<Work> prepareVerify(const Arguments& args) {
  tools::VerifyOptions options;
  options.url = args.operands[0];
  for (const auto& [name, value] : args.options) {
    if (name == "--key") {
      options.keyFiles.push_back(value);
    } else if (name == "--product") {
      options.product = value;
    } else if (name == "--min-sequence") {
      std::optional<uint64_t> sequence = tools::sequenceOption(value);
      if (!sequence) return usage("--min-sequence takes a release number from 1");
      options.minSequence = *sequence;
    } else {
      Result<unsigned> days = minDaysOption(value);
      if (!days.ok()) return days.error();
      options.minDays = *days;
    }
  }
  if (options.minDays && options.keyFiles.empty()) return usage("--min-days goes with --key");
  if (Status usable = checkProductOption(options.product, !options.keyFiles.empty());
      !usable.ok()) {
    return usable.error();
  }
  if (options.minSequence != 0 && options.keyFiles.empty()) {
    return usage("--min-sequence goes with --key: only signed releases have a number");
  }
  if (Status usable = tools::checkUpdateAddress(options.url); !usable.ok()) {
    return usage("the update address " + options.url + " is refused: " + usable.error().message() +
                 "; give it as the launcher is built with it (UPDATE_SERVER_URL)");
  }
  return Work([options] { return tools::verifyRelease(options); });
}

Result<Work> prepareGc(const Arguments& args) {
  tools::GcOptions options;
  options.store = args.operands[0];
  for (const auto& [name, value] : args.options) {
    if (name == "--dry-run") {
      options.dryRun = true;
    } else {
      options.keep.push_back(value);
    }
  }
  // Without a kept release everything would go: never what a publisher means.
  if (options.keep.empty()) return usage("gc needs --keep MANIFEST");
  return Work([options] { return tools::collectGarbage(options); });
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
    } else if (name == "--sequence") {
      std::optional<uint64_t> sequence = tools::sequenceOption(value);
      if (!sequence) return usage("--sequence takes a release number from 1");
      options.sequence = *sequence;
    } else if (name == "--product") {
      if (!isStatementName(value)) return usage(kProductRule);
      options.product = value;
    } else {
      Result<long> seconds = expirySeconds(value);
      if (!seconds.ok()) return seconds.error();
      options.expiresIn = *seconds;
    }
  }
  if (options.privateKey.empty()) return usage("sign needs --key PRIVATE");
  if (options.sequence == 0) {
    return usage(
        "sign needs --sequence N, the release's number: higher than the last release's, "
        "since launchers refuse a lower one than they installed");
  }
  return Work([options] { return tools::signManifest(options); });
}

Result<Work> preparePublish(const Arguments& args) {
  tools::PublishOptions options;
  for (const auto& [name, value] : args.options) {
    if (name == "--key") {
      if (!options.privateKey.empty()) return usage("publish takes one --key");
      options.privateKey = value;
    } else if (name == "--expires") {
      Result<long> seconds = expirySeconds(value);
      if (!seconds.ok()) return seconds.error();
      options.expiresIn = *seconds;
    } else if (name == "--url") {
      options.url = value;
    } else if (name == "--name" || name == "--rollback") {
      if (Status usable = tools::checkReleaseName(value); !usable.ok()) {
        return usage(name + " " + value + " is refused: " + usable.error().message());
      }
      (name == "--name" ? options.name : options.rollback) = value;
    } else if (name == "--prune") {
      options.prune = wholeNumber(value, 1, 1000000);
      if (!options.prune) return usage("--prune takes a number of releases to keep, from 1");
    } else if (name == "--dry-run") {
      options.dryRun = true;
    } else if (name == "--store") {
      options.store = true;
    } else {
      options.allowNoProgram = true;
    }
  }
  const bool other = options.rollback || options.prune;
  if (options.rollback && options.prune) {
    return usage("--rollback and --prune do not go together");
  }
  if (args.operands.size() != (other ? 1u : 2u)) {
    return usage(other ? "publish --rollback or --prune takes the site only"
                       : "publish takes the site and the release folder");
  }
  options.site = args.operands[0];
  if (!other) options.release = args.operands[1];
  if (options.prune &&
      (!options.privateKey.empty() || !options.url.empty() || options.dryRun || options.store)) {
    return usage("--prune takes no other option");
  }
  if (options.rollback &&
      (options.name || options.dryRun || options.allowNoProgram || options.store)) {
    return usage("--rollback takes --key, --expires and --url only");
  }
  if (options.expiresIn && options.privateKey.empty()) {
    return usage("--expires goes with --key");
  }
  if (!options.url.empty()) {
    if (Status usable = tools::checkUpdateAddress(options.url); !usable.ok()) {
      return usage("the update address " + options.url +
                   " is refused: " + usable.error().message());
    }
  }
  return Work([options] { return tools::publishRelease(options); });
}

const Command kCommands[] = {
    {"make",
     kMakeHelp,
     {"--prefix", "-o", "--output", "--store"},
     {"--allow-no-program"},
     "make takes one release folder",
     prepareMake},
    {"check",
     kCheckHelp,
     {"--against", "--key", "--min-days", "--product"},
     {"--entries"},
     "check takes one manifest file",
     prepareCheck},
    {"verify",
     kVerifyHelp,
     {"--key", "--min-days", "--product", "--min-sequence"},
     {},
     "verify takes one update address",
     prepareVerify},
    {"gc", kGcHelp, {"--keep"}, {"--dry-run"}, "gc takes one store folder", prepareGc},
    {"keygen", kKeygenHelp, {}, {}, "keygen takes one folder", prepareKeygen},
    {"sign",
     kSignHelp,
     {"--key", "--expires", "--sequence", "--product"},
     {},
     "sign takes one manifest file",
     prepareSign},
    {"publish",
     kPublishHelp,
     {"--key", "--expires", "--url", "--name", "--rollback", "--prune"},
     {"--dry-run", "--allow-no-program", "--store"},
     nullptr,
     preparePublish},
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
  tools::report(done.error());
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
