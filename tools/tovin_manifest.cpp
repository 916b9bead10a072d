// tovin-manifest: the publisher's side of the launcher's manifest.
//   tovin-manifest make DIR [--prefix P] [-o FILE] [--allow-no-program] [--store STORE]
//   tovin-manifest check MANIFEST [--against DIR] [--key PUBLIC]... [--min-days N] [--product P]
//                  [--json]
//   tovin-manifest check --entries MANIFEST
//   tovin-manifest verify URL [--key PUBLIC]... [--min-days N] [--product P] [--min-sequence N]
//                  [--json]
//   tovin-manifest gc STORE --keep MANIFEST... [--dry-run] [--json]
//   tovin-manifest keygen DIR
//   tovin-manifest sign MANIFEST --key PRIVATE --sequence N [--product P] [--expires DAYS|HOURSh]
//                  [--url URL]
//   tovin-manifest publish SITE RELEASE_DIR [--key PRIVATE] [--url URL] [--store] [--dry-run] ...
//   tovin-manifest publish SITE --rollback NAME [--key PRIVATE] [--url URL]
//   tovin-manifest publish SITE --prune KEEP
//   tovin-manifest keys init KEYDIR [--root-keys N] [--root-threshold M]
//   tovin-manifest keys rotate KEYDIR --role ROLE [--keys N] [--threshold M]
//   tovin-manifest timestamp SITE --keys KEYDIR [--expires DAYS|HOURSh]
//   tovin-manifest help [COMMAND]
// Exit status: 0 done, 1 refused, failed or would not decode, 2 wrong usage, 3 did not
// verify, 4 could not reach the server (command_status.h).
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/status_macros.h"
#include "command_status.h"
#include "json_reporter.h"
#include "manifest_check.h"
#include "manifest_make.h"
#include "manifest_publish.h"
#include "manifest_sign.h"
#include "manifest_verify.h"
#include "option_table.h"
#include "release/signature.h"
#include "release/tuf_metadata.h"
#include "store_gc.h"
#include "tuf_keys.h"
#include "tuf_publish.h"

namespace tovin {
namespace {

using tools::addText;
using tools::HelpText;
using tools::keepText;
using tools::Option;
using tools::setFlag;
using tools::usageError;

// The tool's whole help, printed by main for --help or -h and by runHelp when help is given no
// command; each command's own help is built instead by helpOf from its HelpText and its option
// table.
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
    "  keys init KEYDIR                  make the keys and first root of signed release\n"
    "                                    metadata (The Update Framework)\n"
    "  keys rotate KEYDIR --role ROLE    new keys for a role, in a new root version\n"
    "  timestamp SITE --keys KEYDIR      sign the site's timestamp again (a daily job)\n"
    "  help [COMMAND]                    this help, or a command's\n"
    "\n"
    "'tovin-manifest help COMMAND' or 'tovin-manifest COMMAND --help' tells more;\n"
    "--version prints the version. check, verify, gc and publish take --json: one JSON\n"
    "document on standard output instead of lines (docs/publishing.md describes it).\n"
    "\n"
    "Exit status: 0 done; 1 refused, failed or would not decode; 2 wrong usage; 3 did\n"
    "not verify: the server answered and what it serves is not what launchers accept;\n"
    "4 could not reach the server (no answer, or only broken transfers: try again).\n";

// The usage error's lines after the problem, for the tool as a whole.
constexpr const char* kMainUsage =
    "Usage: tovin-manifest COMMAND [OPTIONS]\n"
    "Commands: make, check, verify, gc, keygen, sign, publish, keys, timestamp, help.\n"
    "Try 'tovin-manifest --help' for more.\n";

// A HelpText holds the text before the options, the column that helpOf also passes to optionHelp
// when it adds the --json line, and the exit-status text that must end the help, because helpOf
// inserts --json just ahead of it.
constexpr HelpText kMakeHelp = {
    "Usage: tovin-manifest make DIR [--prefix P] [-o FILE] [--allow-no-program]\n"
    "                           [--store STORE]\n"
    "Hashes every file below the release folder DIR (SHA-256) and writes the manifest: a JSON\n"
    "array of {\"path\", \"hash\"} objects sorted by path, '/'-separated paths relative to DIR,\n"
    "lowercase digests. Symbolic links, special files, and names the launcher could not\n"
    "request ('?', '#', '%', control characters, invalid UTF-8) refuse the release.\n"
    "DIR holds what becomes the install folder Tovin/ of every player, with the program\n"
    "'tovin' at its top: a launcher folder (one holding Tovin/ or the launcher) is refused,\n"
    "and so is a release without 'tovin' (the message names the folder to give instead).\n"
    "A MANIFEST.sig beside FILE that does not sign the manifest written is removed.\n",
    15, "Exit status: 0 written, 1 refused or failed, 2 wrong usage.\n"};

// check's text before the options says what it reports; --against, --entries, --key, --min-days
// and --product are described by kCheckOptions, and helpOf adds --json because kCheck takes it.
constexpr HelpText kCheckHelp = {
    "Usage: tovin-manifest check MANIFEST [--against DIR] [--key PUBLIC]... [--min-days N]\n"
    "                            [--product NAME] [--json]\n"
    "       tovin-manifest check --entries MANIFEST\n"
    "Decodes the manifest file exactly as the launcher will and reports the number of\n"
    "entries, the entries the launcher skips (a path that leaves the install folder or names\n"
    "it), hashes that can never match (not 64 lowercase hexadecimal digits) and entries that\n"
    "name the same file.\n",
    18,
    "Exit status: 0 decoded (and agrees with DIR), 1 would not decode (the decoder's error\n"
    "on standard error), differs from DIR or, with --key, has a signature the launcher\n"
    "refuses (the launcher's error on standard error), 2 wrong usage or no folder DIR.\n"};

// verify has two usage lines, one per mode chosen in prepareVerify: with --root the release
// metadata is refreshed first, and without it the manifest and its signature are checked directly.
constexpr HelpText kVerifyHelp = {
    "Usage: tovin-manifest verify URL [--key PUBLIC]... [--min-days N] [--product NAME]\n"
    "                             [--min-sequence N] [--json]\n"
    "       tovin-manifest verify URL --root ROOT [--min-days N] [--product NAME] [--json]\n"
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
    "Then checks the chunk store at URLstore/ as launchers built with the store fetch it\n"
    "(scripts/package --chunk-store): each file's index, each of its chunks (decoded and\n"
    "matching its name) and the file they make together. A server without a store is\n"
    "said and is no failure (those launchers fetch every file whole); a store that lacks\n"
    "or garbles an index or a chunk fails.\n",
    17,
    "Exit status: 0 every file verified; 1 refused (a key file); 2 wrong usage; 3 did not\n"
    "verify (any problem above); 4 could not reach the server (no answer for the\n"
    "manifest, or every file failed for want of one).\n"};

// gc must be given at least one --keep, which prepareGc enforces; the removal itself and its
// refusals belong to collectGarbage.
constexpr HelpText kGcHelp = {
    "Usage: tovin-manifest gc STORE --keep MANIFEST... [--dry-run] [--json]\n"
    "Removes from the chunk store folder STORE (written by make --store) every index and\n"
    "chunk that no kept release uses: keep the manifests of every release a launcher may\n"
    "still be served, the current one and any you may switch back to. First reads every\n"
    "kept manifest and the index of each of its files; if one cannot be read, or a\n"
    "make --store is writing to STORE, nothing is removed. Names the store does not give\n"
    "are left alone, and so are temporary files younger than a day.\n",
    19, "Exit status: 0 done, 1 refused or failed, 2 wrong usage.\n"};

// The column is 0 because keygen has no option table (kKeygen passes an empty span), so no option
// lines need aligning.
constexpr HelpText kKeygenHelp = {
    "Usage: tovin-manifest keygen DIR\n"
    "Makes an Ed25519 key pair for signing manifests: DIR/private-key.pem (PKCS#8 PEM, mode\n"
    "0600) and DIR/public-key.pem, as 'openssl genpkey -algorithm ed25519' and 'openssl pkey\n"
    "-pubout' write them. DIR is made if missing. Existing files are never replaced.\n"
    "Build the launcher with 'scripts/package --public-key DIR/public-key.pem' (in an\n"
    "ordinary build -DUPDATE_PUBLIC_KEY=DIR/public-key.pem); keep the private key on the\n"
    "machine that signs, never on the update server.\n",
    0, "Exit status: 0 written, 1 failed (nothing written), 2 wrong usage.\n"};

// The sequence rules described here are enforced partly in prepareSign (a --sequence must be given
// and be nonzero) and the rest by signManifest against the live release.
constexpr HelpText kSignHelp = {
    "Usage: tovin-manifest sign MANIFEST --key PRIVATE --sequence N [--product NAME]\n"
    "                           [--expires DAYS|HOURSh] [--url URL]\n"
    "Signs the manifest exactly as it stands (upload it unchanged) with the Ed25519 private\n"
    "key in PEM file PRIVATE, for its file name (name it as launchers request it,\n"
    "manifest-linux.json), and writes the signature to MANIFEST.sig, replaced in one step.\n"
    "Serve MANIFEST.sig beside the manifest. A manifest the launcher could not decode is\n"
    "not signed. A --sequence at or below the live release's is refused (launchers that\n"
    "installed it would refuse the new one), the same number only for the live manifest\n"
    "itself, signed again; the live release is the one of the site when MANIFEST is in\n"
    "SITE/releases/NAME/ or SITE/current/ (as 'publish' makes them), or the one served\n"
    "at --url.\n",
    18, "Exit status: 0 signed, 1 refused or failed, 2 wrong usage, 4 could not reach --url.\n"};

// The three usage lines match the three forms that takePublishOperands and checkPublishForm tell
// apart: a release folder, --rollback NAME, or --prune KEEP.
constexpr HelpText kPublishHelp = {
    "Usage: tovin-manifest publish SITE RELEASE_DIR [--key PRIVATE] [--expires DAYS|HOURSh]\n"
    "                              [--keys KEYDIR [--product NAME]\n"
    "                              [--timestamp-expires D|Hh] [--metadata-expires D|Hh]]\n"
    "                              [--url URL] [--name NAME] [--store] [--dry-run]\n"
    "                              [--allow-no-program] [--json]\n"
    "       tovin-manifest publish SITE --rollback NAME [--key PRIVATE] [--expires ...]\n"
    "                              [--keys KEYDIR ...] [--url URL] [--json]\n"
    "       tovin-manifest publish SITE --prune KEEP [--json]\n"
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
    "With --keys, a step after the signing signs the release metadata for the manifest\n"
    "(SITE/tuf/, not yet live), the switch puts it live at the same moment, and --url\n"
    "verifies it too (as 'verify --root KEYDIR/1.root.json'); a failure after the switch\n"
    "signs it anew for the release live before.\n",
    20,
    "Exit status: 0 done; 1 failed at a step (the live release as it was); 2 wrong usage;\n"
    "with --url, 3 or 4 as for 'verify' when the verification failed (switched back).\n"};

// keys splits into init and rotate by its first operand in prepareKeys; the option table is
// shared, so each form refuses the other's options there.
constexpr HelpText kKeysHelp = {
    "Usage: tovin-manifest keys init KEYDIR [--root-keys N] [--root-threshold M]\n"
    "       tovin-manifest keys rotate KEYDIR --role ROLE [--keys N] [--threshold M]\n"
    "The keys of signed release metadata in the format of The Update Framework, which\n"
    "launchers built with -DUPDATE_TUF_ROOT=KEYDIR/root.json check every release against.\n"
    "init makes the folder KEYDIR (mode 0700) with an Ed25519 key for each of targets,\n"
    "snapshot and timestamp (the online keys: publish --keys signs with them) and N for\n"
    "root, M of which sign each new root version (default 1 of 1; a studio of a few\n"
    "people: --root-keys 3 --root-threshold 2, each root key on its own removable medium),\n"
    "and writes root version 1 (expires in a year) as KEYDIR/1.root.json and\n"
    "KEYDIR/root.json. Each key is a file ROLE-ID.key.pem (PKCS#8 PEM, mode 0600) with\n"
    "its public key ROLE-ID.pub.pem beside it. Nothing is ever replaced.\n"
    "rotate makes new keys for ROLE (targets, snapshot, timestamp or root) and root\n"
    "version N+1, which names them in place of the old ones, signed by the threshold of\n"
    "the old root's keys and of its own (the root keys must be in KEYDIR). The next\n"
    "'publish --keys KEYDIR' (or 'timestamp', when only timestamp or root keys changed)\n"
    "puts it on the site, and every launcher follows it at its next start. Rotate a\n"
    "role whose key may have leaked, and root before it expires.\n"
    "A private key that others can read (mode beyond 0600) is refused by every command.\n",
    22, "Exit status: 0 written, 1 refused or failed (nothing written), 2 wrong usage.\n"};

// timestamp takes one site folder and requires --keys; without --expires, prepareTimestamp uses
// tools::kTufTimestampLifetime.
constexpr HelpText kTimestampHelp = {
    "Usage: tovin-manifest timestamp SITE --keys KEYDIR [--expires DAYS|HOURSh]\n"
    "Signs SITE/tuf/timestamp.json again with the timestamp key of KEYDIR: one version up,\n"
    "naming the live snapshot, with a fresh expiry. Launchers refuse a timestamp past its\n"
    "expiry, so a server that stops being updated (or is frozen by an attacker) is\n"
    "noticed within it: run this daily, well inside the expiry. A new root version in\n"
    "KEYDIR goes live with it when the live snapshot and targets still verify under it\n"
    "(else publish signs them anew). The whole repository is checked as a launcher\n"
    "refreshes it before anything is written.\n",
    18, "Exit status: 0 signed, 1 refused or failed (nothing changed), 2 wrong usage.\n"};

// What a command does once its arguments are right.
using Work = std::function<Status(tools::Reporter& reporter)>;

// A command: its help and options, and the work they ask for.
template <class Target>
struct CommandSpec {
  // shortUsage reads the usage lines at the top of help.before, and helpOf uses help.after and
  // help.column to place the --json line.
  HelpText help;
  // A single table both parses the command line (parseCommandLine in run) and documents it
  // (helpOf), so an option added here is accepted and listed together.
  std::span<const Option<Target>> options;
  // The usage error unless given exactly one operand; null when the command counts its own.
  const char* notOneOperand;
  // The work the arguments ask for, or what is wrong with them.
  Result<Work> (*prepare)(Target& target, const std::vector<std::string>& operands);
  // Takes --json: its findings as one document for programs.
  bool json = false;
};

// Only commands whose CommandSpec sets json get this line in their help: check, verify, gc and
// publish.
constexpr std::string_view kJsonHelp =
    "print one JSON document on standard output instead of lines: the\n"
    "verdict, files, bytes, the release's number and expiry, every\n"
    "problem with its kind (docs/publishing.md describes it)";

// Whether --json is given (before any "--"); then it is taken out of argv.
bool takeJsonFlag(int& argc, char** argv) {
  // Scanning starts at 2 because argv[0] is the program and argv[1] the command name. Only the
  // first --json is taken out; it has no entry in any option table, so it must be gone before
  // parseCommandLine sees argv.
  for (int i = 2; i < argc; ++i) {
    // After "--" every argument is an operand, so a file named --json given there stays an
    // operand.
    if (!std::strcmp(argv[i], "--")) return false;
    if (!std::strcmp(argv[i], "--json")) {
      // Shifts the rest down by one, so {prog, check, --json, m.json} with argc 4 becomes {prog,
      // check, m.json} with argc 3; std::copy handles this overlap because the destination starts
      // before the source.
      std::copy(argv + i + 1, argv + argc, argv + i);
      --argc;
      return true;
    }
  }
  return false;
}

// Uses the same scan as takeJsonFlag and runs before parsing, so "make --help" prints help even
// with no operands or with other errors on the line.
bool wantsHelp(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--")) return false;
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) return true;
  }
  return false;
}

// A decimal number from `low` to `high`, digits only.
std::optional<unsigned> wholeNumber(std::string_view text, unsigned low, unsigned high) {
  // std::from_chars into an unsigned accepts neither a sign, spaces nor a '+', and reports
  // result_out_of_range on overflow. Requiring end to reach the end of the text refuses trailing
  // text: "12x" stops at 'x' and fails, while "007" gives 7.
  unsigned number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || number < low ||
      number > high) {
    return std::nullopt;
  }
  return number;
}

// "--min-days" for check and verify.
Status keepMinDays(std::optional<unsigned>& minDays, const std::string& value) {
  // Zero is accepted: --min-days 0 is a valid setting, distinct from the option being absent,
  // which leaves minDays empty.
  std::optional<unsigned> days = wholeNumber(value, 0, 36500);
  if (!days) return usageError("--min-days takes a whole number of days");
  minDays = *days;
  return OkStatus();
}

constexpr const char* kProductRule =
    "--product takes a name of 1 to 255 ASCII letters, digits, '.', '_' and '-'";

// Fails when a --product given to check or verify cannot be used.
Status checkProductOption(const std::string& product, bool withKeys) {
  // An empty product means --product was not given. The name is checked before the pairing with
  // --key, so a malformed name gets the naming rule even when no key is present.
  if (product.empty()) return OkStatus();
  if (!isStatementName(product)) return usageError(kProductRule);
  if (!withKeys) {
    return usageError("--product goes with --key: only a launcher with keys asks for one");
  }
  return OkStatus();
}

// "--sequence" for sign and "--min-sequence" for verify: `problem` when it is no release
// number.
Status keepSequence(uint64_t& sequence, const std::string& value, const char* problem) {
  // The messages ask for a number from 1; prepareSign and prepareVerify treat a sequence of 0 as
  // one that was never given.
  std::optional<uint64_t> number = tools::sequenceOption(value);
  if (!number) return usageError(problem);
  sequence = *number;
  return OkStatus();
}

// "--expires" for sign and publish: whole days, or hours with an 'h'; in seconds.
Status keepExpiry(std::optional<long>& expiresIn, const std::string& value) {
  // A trailing 'h' selects hours: "36h" gives 36 × 3600 = 129600 seconds, while "2" gives 2 ×
  // 86400 = 172800. A bare "h" leaves empty text and fails, as does "0h". The ceiling of 876000
  // hours equals the 36500-day ceiling.
  if (value.ends_with("h")) {
    const std::optional<unsigned> hours =
        wholeNumber(std::string_view(value).substr(0, value.size() - 1), 1, 876000);
    if (!hours) return usageError("--expires takes whole hours from 1h to 876000h, or days");
    // The cast makes the multiplication happen in long; 876000 × 3600 = 3153600000, which does not
    // fit a 32-bit signed int.
    expiresIn = static_cast<long>(*hours) * 3600;
    return OkStatus();
  }
  const std::optional<unsigned> days = wholeNumber(value, 1, 36500);
  if (!days) {
    return usageError("--expires takes a whole number of days from 1 to 36500, or hours (24h)");
  }
  expiresIn = static_cast<long>(*days) * 86400;
  return OkStatus();
}

// "--key" for sign and publish, which sign with one key.
Status keepPrivateKey(std::string& privateKey, const std::string& value, const char* command) {
  // sign and publish sign with exactly one key, so a second --key is refused here, whereas check
  // and verify collect any number of public keys through addText.
  if (!privateKey.empty()) return usageError(std::string(command) + " takes one --key");
  privateKey = value;
  return OkStatus();
}

// The update address for verify and publish; `advice` follows the reason it is refused.
Status checkAddressOption(const std::string& url, const std::string& advice) {
  // The refusal from checkUpdateAddress is followed by `advice`. verify adds a hint about
  // UPDATE_SERVER_URL; sign and publish pass an empty string.
  if (Status usable = tools::checkUpdateAddress(url); !usable.ok()) {
    return usageError("the update address " + url + " is refused: " + usable.error().message() +
                      advice);
  }
  return OkStatus();
}

// make

Status keepMakeOutput(tools::MakeOptions& options, const std::string& value) {
  // "-" is stored as an empty output, the same value as when -o is absent, so both mean standard
  // output.
  options.output = value == "-" ? "" : value;
  return OkStatus();
}

// -o and --output share keepMakeOutput, so the last one given wins.
const Option<tools::MakeOptions> kMakeOptions[] = {
    {"--prefix", "P",
     "put P (ending in '/') before every path, e.g. linux/ when DIR is served\n"
     "below updateServerURL/linux/. The launcher drops a leading linux/ from\n"
     "local paths, but its categories look at the path as written: under\n"
     "linux/ only the program itself keeps its own category.",
     keepText<&tools::MakeOptions::prefix>},
    {"-o", "FILE", "write the manifest to FILE, replaced in one step; default standard output",
     keepMakeOutput},
    {"--output", "FILE", "the same as -o", keepMakeOutput},
    {"--allow-no-program", "",
     "write it even though DIR has no 'tovin' at its top, for a release\n"
     "that really has no program",
     setFlag<&tools::MakeOptions::allowNoProgram>},
    {"--store", "STORE",
     "also add the release to the chunk store folder STORE (made if missing),\n"
     "served as <update address>store/ to launchers built with the store\n"
     "option: the chunks it lacks and one index per file, each written under\n"
     "a temporary name and then put in place, never rewritten. Files are read\n"
     "once. A path beginning with store/ is refused (the store is served there)",
     [](tools::MakeOptions& options, const std::string& value) -> Status {
       // An empty folder name is refused here, before the value reaches makeManifest.
       if (value.empty()) return usageError("--store needs a folder");
       options.store = value;
       return OkStatus();
     }},
};

// operands[0] is present because kMake sets notOneOperand, and that field's rule is that anything
// other than exactly one operand is a usage error.
Result<Work> prepareMake(tools::MakeOptions& options, const std::vector<std::string>& operands) {
  options.dir = operands[0];
  // A nonempty prefix must end in '/' and must not start with one: "linux/" passes, while "linux"
  // and "/linux/" are refused. Only then is it checked with checkServableName.
  if (!options.prefix.empty() && (options.prefix.back() != '/' || options.prefix.front() == '/')) {
    return usageError("--prefix must be a relative folder ending in '/', such as linux/");
  }
  if (Status servable = tools::checkServableName(options.prefix); !servable.ok()) {
    return usageError("--prefix is refused: " + servable.error().message());
  }
  // The lambda captures a copy of the options, so the Work holds everything it needs once run
  // calls it.
  return Work(
      [options](tools::Reporter& reporter) { return tools::makeManifest(options, reporter); });
}

// check

struct CheckLine {
  // Optional, because an absent folder and a given one lead checkManifest down different paths.
  std::optional<std::string> against;
  bool entriesOnly = false;
  // Every --key adds one public key; the signature passes if a launcher trusting all of them would
  // accept it.
  std::vector<std::string> keys;
  std::optional<unsigned> minDays;
  std::string product;
};

const Option<CheckLine> kCheckOptions[] = {
    {"--against", "DIR",
     "the release folder the manifest was made from: names every file\n"
     "that is missing, differs from its digest, or is not listed, and\n"
     "lists the categories, with counts, that a launcher whose install\n"
     "folder is DIR would offer. Any difference makes the exit status 1.",
     keepText<&CheckLine::against>},
    {"--entries", "",
     "print only the decoded entries, one [path, hash] JSON array a line\n"
     "in manifest order, in ASCII (other characters as \\uXXXX)",
     setFlag<&CheckLine::entriesOnly>},
    {"--key", "PUBLIC",
     "also check MANIFEST.sig as a launcher built with this public key\n"
     "(PEM; repeat for each key it trusts) would, first: a signature the\n"
     "launcher would refuse fails the check with the launcher's error",
     addText<&CheckLine::keys>},
    {"--min-days", "N",
     "with --key: fail when the signature expires within N days (for a\n"
     "daily job that reminds you to sign again)",
     [](CheckLine& line, const std::string& value) { return keepMinDays(line.minDays, value); }},
    {"--product", "NAME",
     "with --key: as a launcher also built with -DUPDATE_PRODUCT=NAME,\n"
     "which takes only statements for that product",
     keepText<&CheckLine::product>},
};

// The options are checked first (--min-days and --product need --key, and --entries excludes
// --against), and only then is a Work returned, so nothing is read before the command line is
// known to be consistent.
Result<Work> prepareCheck(CheckLine& line, const std::vector<std::string>& operands) {
  const tools::CheckOptions options{operands[0], line.against, line.entriesOnly};
  if (line.minDays && line.keys.empty()) return usageError("--min-days goes with --key");
  RETURN_IF_ERROR(checkProductOption(line.product, !line.keys.empty()));
  if (options.entriesOnly && options.against) {
    return usageError("--entries and --against do not go together");
  }
  // With keys, the signature is checked first, and RETURN_IF_ERROR stops there on a refusal, so
  // checkManifest runs only after the signature passes. entriesOnly is passed along so the
  // signature check can fit the --entries output.
  return Work([options, line](tools::Reporter& reporter) -> Status {
    if (!line.keys.empty()) {
      RETURN_IF_ERROR(tools::checkManifestSignature(options.manifest, line.keys, line.product,
                                                    options.entriesOnly, line.minDays, reporter));
    }
    return tools::checkManifest(options, reporter);
  });
}

// verify

const Option<tools::VerifyOptions> kVerifyOptions[] = {
    {"--key", "PUBLIC",
     "as a launcher also built with a public key (scripts/package\n"
     "--public-key): fetches URLmanifest-linux.json.sig and goes on only\n"
     "when the signature verifies with one of these public keys (PEM;\n"
     "repeat for each)",
     addText<&tools::VerifyOptions::keyFiles>},
    {"--min-days", "N", "with --key: fail when the signature expires within N days",
     [](tools::VerifyOptions& options, const std::string& value) {
       // Stored in the same field that the --root mode reads, where it applies to role expiry
       // instead of signature expiry.
       return keepMinDays(options.minDays, value);
     }},
    {"--product", "NAME", "with --key: as a launcher also built with -DUPDATE_PRODUCT=NAME",
     keepText<&tools::VerifyOptions::product>},
    {"--min-sequence", "N",
     "\n"
     "with --key: as a launcher that has installed release N, which\n"
     "refuses an older one: fails when the live release is lower",
     [](tools::VerifyOptions& options, const std::string& value) {
       // A minSequence of 0 means not given; prepareVerify relies on that to refuse the option
       // without --key or with --root.
       return keepSequence(options.minSequence, value,
                           "--min-sequence takes a release number from 1");
     }},
    {"--root", "ROOT",
     "\n"
     "as a launcher built with -DUPDATE_TUF_ROOT=ROOT (a root.json of\n"
     "'keys init'): refreshes the release metadata from URLtuf/ with the\n"
     "launcher's own client, fetches the manifest target from\n"
     "URLtuf/targets/ and checks its length and hashes, tells each role's\n"
     "version and expiry, then verifies the release as without it and\n"
     "that URLmanifest-linux.json is the target. --min-days N: a role that\n"
     "expires within N days is a problem (exit status 3); --product NAME:\n"
     "as a launcher built for that product",
     keepText<&tools::VerifyOptions::tufRoot>},
};

// verify has two modes. With --root, the key options are refused and the run goes to
// verifyTufRepository. Otherwise the key-based checks apply and the run goes to verifyRelease. In
// both modes the address is checked last, after the option combinations.
Result<Work> prepareVerify(tools::VerifyOptions& options,
                           const std::vector<std::string>& operands) {
  options.url = operands[0];
  if (!options.tufRoot.empty()) {
    if (!options.keyFiles.empty() || options.minSequence != 0) {
      return usageError("--root takes --min-days and --product, not --key or --min-sequence");
    }
    // --product is checked here without checkProductOption, because that function demands --key,
    // which this mode refuses.
    if (!options.product.empty() && !isStatementName(options.product)) {
      return usageError(kProductRule);
    }
    RETURN_IF_ERROR(checkAddressOption(
        options.url, "; give it as the launcher is built with it (UPDATE_SERVER_URL)"));
    // Only these four values are carried into the --root run; --key and --min-sequence have
    // already been refused.
    tools::TufVerifyOptions tuf{options.url, options.tufRoot, options.product, options.minDays};
    return Work(
        [tuf](tools::Reporter& reporter) { return tools::verifyTufRepository(tuf, reporter); });
  }
  // In this mode --min-days, --product and --min-sequence all describe a launcher with keys, so
  // each one is refused without --key.
  const bool withKeys = !options.keyFiles.empty();
  if (options.minDays && !withKeys) return usageError("--min-days goes with --key");
  RETURN_IF_ERROR(checkProductOption(options.product, withKeys));
  if (options.minSequence != 0 && !withKeys) {
    return usageError("--min-sequence goes with --key: only signed releases have a number");
  }
  RETURN_IF_ERROR(checkAddressOption(
      options.url, "; give it as the launcher is built with it (UPDATE_SERVER_URL)"));
  return Work(
      [options](tools::Reporter& reporter) { return tools::verifyRelease(options, reporter); });
}

// gc

const Option<tools::GcOptions> kGcOptions[] = {
    {"--keep", "MANIFEST", "a manifest whose release stays (repeat for each; at least one)",
     addText<&tools::GcOptions::keep>},
    {"--dry-run", "", "print what would be removed, remove nothing",
     setFlag<&tools::GcOptions::dryRun>},
};

Result<Work> prepareGc(tools::GcOptions& options, const std::vector<std::string>& operands) {
  // The store folder is the single operand, guaranteed by kGc's notOneOperand.
  options.store = operands[0];
  // Without a kept release everything would go: never what a publisher means.
  if (options.keep.empty()) return usageError("gc needs --keep MANIFEST");
  return Work(
      [options](tools::Reporter& reporter) { return tools::collectGarbage(options, reporter); });
}

// keygen

struct NoOptions {};

// keygen has no options, so its Target is the empty NoOptions and its table an empty span. The
// folder is copied into the lambda.
Result<Work> prepareKeygen(NoOptions&, const std::vector<std::string>& operands) {
  return Work([dir = operands[0]](tools::Reporter& reporter) {
    return tools::generateKeys(dir, reporter);
  });
}

// sign

const Option<tools::SignOptions> kSignOptions[] = {
    {"--key", "PRIVATE", "the Ed25519 private key (PEM) to sign with",
     [](tools::SignOptions& options, const std::string& value) {
       // The command name is passed in so a repeated --key reads "sign takes one --key".
       return keepPrivateKey(options.privateKey, value, "sign");
     }},
    {"--expires", "DAYS",
     "the signature stops being valid DAYS days from now (1 to 36500), or\n"
     "HOURS hours when followed by 'h' (24h; 1h to 876000h): a launcher\n"
     "refuses it afterwards, so an old release cannot be served again for\n"
     "ever. Sign again before then. Default: no expiry",
     [](tools::SignOptions& options, const std::string& value) {
       // This leaves expiresIn empty when --expires is absent, which the help describes as a
       // signature with no expiry.
       return keepExpiry(options.expiresIn, value);
     }},
    {"--sequence", "N",
     "the release's number (1 or more): higher for every new release,\n"
     "the same when the same manifest is signed again. A launcher that\n"
     "has installed release N refuses any lower one",
     [](tools::SignOptions& options, const std::string& value) {
       // A sequence of 0 left in place means --sequence was missing; prepareSign refuses that.
       return keepSequence(options.sequence, value, "--sequence takes a release number from 1");
     }},
    {"--product", "NAME",
     "the product the release is for (letters, digits, '.', '_', '-'):\n"
     "a launcher built with -DUPDATE_PRODUCT=NAME takes only statements\n"
     "for NAME. Default: none named, for launchers built without it",
     [](tools::SignOptions& options, const std::string& value) -> Status {
       // Unlike check and verify, sign validates the name as soon as the option is read, because a
       // product here goes into what is signed and needs no --key pairing check.
       if (!isStatementName(value)) return usageError(kProductRule);
       options.product = value;
       return OkStatus();
     }},
    {"--url", "URL",
     "the update address (UPDATE_SERVER_URL) of the live release: its\n"
     "signature's number is the one --sequence must exceed",
     keepText<&tools::SignOptions::liveUrl>},
};

// The key and a nonzero sequence are required. --url, when given, must pass the same address check
// as verify's, with no advice appended. The refusal is returned as the Result's error, so run
// reports it as a usage error.
Result<Work> prepareSign(tools::SignOptions& options, const std::vector<std::string>& operands) {
  options.manifest = operands[0];
  if (options.privateKey.empty()) return usageError("sign needs --key PRIVATE");
  if (options.sequence == 0) {
    return usageError(
        "sign needs --sequence N, the release's number: higher than the last release's, "
        "since launchers refuse a lower one than they installed");
  }
  if (!options.liveUrl.empty()) {
    if (Status usable = checkAddressOption(options.liveUrl, ""); !usable.ok()) {
      return usable.error();
    }
  }
  return Work(
      [options](tools::Reporter& reporter) { return tools::signManifest(options, reporter); });
}

// publish

// "--name" and "--rollback": a release's name.
Status keepReleaseName(std::optional<std::string>& name, const char* option,
                       const std::string& value) {
  // Shared by --name and --rollback, so both refuse the same names with the same reason from
  // checkReleaseName.
  if (Status usable = tools::checkReleaseName(value); !usable.ok()) {
    return usageError(std::string(option) + " " + value +
                      " is refused: " + usable.error().message());
  }
  name = value;
  return OkStatus();
}

const Option<tools::PublishOptions> kPublishOptions[] = {
    {"--name", "NAME", "the release's name; default one more than the highest number",
     [](tools::PublishOptions& options, const std::string& value) {
       // Left empty when not given, so publishRelease picks the default name.
       return keepReleaseName(options.name, "--name", value);
     }},
    {"--key", "PRIVATE", "sign with this Ed25519 private key (PEM)",
     [](tools::PublishOptions& options, const std::string& value) {
       // The same single-key rule as sign, with the message naming publish.
       return keepPrivateKey(options.privateKey, value, "publish");
     }},
    {"--expires", "D|Hh", "the signature's lifetime, as for 'sign'",
     [](tools::PublishOptions& options, const std::string& value) {
       // checkPublishForm refuses this without --key, since it sets the signature's lifetime.
       return keepExpiry(options.expiresIn, value);
     }},
    {"--url", "URL", "the update address (UPDATE_SERVER_URL) to verify once live",
     keepText<&tools::PublishOptions::url>},
    {"--dry-run", "",
     "print what players of the live release would download, files and\n"
     "bytes per category, new and removed files; change nothing",
     setFlag<&tools::PublishOptions::dryRun>},
    {"--allow-no-program", "", "as for 'make'", setFlag<&tools::PublishOptions::allowNoProgram>},
    {"--store", "",
     "start the site's chunk store SITE/store (as 'make --store'), for\n"
     "launchers built with the store option; serve it as URLstore/\n"
     "(@STORE@ in docs/nginx/tovin-updates.conf). A site with a store\n"
     "keeps it current without --store: every release published or\n"
     "rolled back to is added, and --prune removes from it what only\n"
     "the pruned releases used (as 'gc')",
     setFlag<&tools::PublishOptions::store>},
    {"--keys", "KEYDIR",
     "\n"
     "also sign release metadata (The Update Framework) with the online\n"
     "keys of KEYDIR ('keys init'): SITE/tuf/, served as URLtuf/, lists the\n"
     "manifest for launchers built with -DUPDATE_TUF_ROOT, and goes live\n"
     "with the switch; root versions KEYDIR holds and the site lacks go\n"
     "live with it. Checked as a launcher refreshes it first; with --url,\n"
     "verified as 'verify --root KEYDIR/1.root.json' once live",
     keepText<&tools::PublishOptions::tufKeys>},
    {"--product", "NAME",
     "with --keys: the product the manifest is for (launchers built with\n"
     "-DUPDATE_PRODUCT=NAME take only their own); default as the live\n"
     "metadata names it, else none",
     [](tools::PublishOptions& options, const std::string& value) -> Status {
       // Stored only as tufProduct; checkPublishForm refuses it unless --keys is given.
       if (!isStatementName(value)) return usageError(kProductRule);
       options.tufProduct = value;
       return OkStatus();
     }},
    {"--timestamp-expires", "D|Hh",
     "with --keys: the timestamp's lifetime (default 1 day; sign it again\n"
     "daily with 'timestamp')",
     [](tools::PublishOptions& options, const std::string& value) {
       // Left empty when absent; checkPublishForm needs it to be empty unless --keys is given.
       return keepExpiry(options.timestampExpiresIn, value);
     }},
    {"--metadata-expires", "D|Hh",
     "with --keys: the lifetime of the targets and snapshot (default 365\n"
     "days; publish again before then)",
     [](tools::PublishOptions& options, const std::string& value) {
       // Like --timestamp-expires, this is only allowed together with --keys.
       return keepExpiry(options.metadataExpiresIn, value);
     }},
    {"--rollback", "NAME",
     "switch back to the earlier release SITE/releases/NAME: check, sign\n"
     "again when --key is given (a fresh expiry), switch, verify",
     [](tools::PublishOptions& options, const std::string& value) {
       // Setting rollback switches publish to its single-operand form in takePublishOperands.
       return keepReleaseName(options.rollback, "--rollback", value);
     }},
    {"--prune", "KEEP",
     "remove the releases before the last KEEP that have a manifest\n"
     "(numbers in order), never the live one",
     [](tools::PublishOptions& options, const std::string& value) -> Status {
       // The optional is set straight from wholeNumber, so a bad value leaves prune empty as well
       // as refusing; a valid one such as "3" makes prune 3.
       options.prune = wholeNumber(value, 1, 1000000);
       if (!options.prune) return usageError("--prune takes a number of releases to keep, from 1");
       return OkStatus();
     }},
};

// The site, and the release folder unless rolling back or pruning, which take none.
Status takePublishOperands(tools::PublishOptions& options,
                           const std::vector<std::string>& operands) {
  // With --rollback or --prune, the site is the only operand: "publish SITE --rollback 4" gives 1,
  // while "publish SITE DIR" gives 2. kPublish's notOneOperand is null so this function can count
  // operands itself.
  const bool other = options.rollback || options.prune;
  if (options.rollback && options.prune) {
    return usageError("--rollback and --prune do not go together");
  }
  if (operands.size() != (other ? 1U : 2U)) {
    return usageError(other ? "publish --rollback or --prune takes the site only"
                            : "publish takes the site and the release folder");
  }
  options.site = operands[0];
  if (!other) options.release = operands[1];
  return OkStatus();
}

// Fails on an option that the form of publish asked for does not take.
Status checkPublishForm(const tools::PublishOptions& options) {
  // Each form of publish accepts only its own options. --prune excludes signing, verifying,
  // --dry-run, --store and (further down) --keys. --rollback excludes options that only apply when
  // making a new release.
  if (options.prune &&
      (!options.privateKey.empty() || !options.url.empty() || options.dryRun || options.store)) {
    return usageError("--prune takes no other option");
  }
  if (options.rollback &&
      (options.name || options.dryRun || options.allowNoProgram || options.store)) {
    return usageError("--rollback takes --key, --expires, --keys and its options, and --url only");
  }
  // This applies to every form: a signature lifetime without a signing key has nothing to apply
  // to.
  if (options.expiresIn && options.privateKey.empty()) {
    return usageError("--expires goes with --key");
  }
  if (options.prune && !options.tufKeys.empty()) return usageError("--prune takes no other option");
  // The metadata options only apply when --keys signs release metadata.
  if (options.tufKeys.empty() &&
      (options.tufProduct || options.timestampExpiresIn || options.metadataExpiresIn)) {
    return usageError("--product, --timestamp-expires and --metadata-expires go with --keys");
  }
  return OkStatus();
}

// Validation runs in order: the operands (which also picks the form), then the options allowed for
// that form, then the update address. The first refusal wins.
Result<Work> preparePublish(tools::PublishOptions& options,
                            const std::vector<std::string>& operands) {
  RETURN_IF_ERROR(takePublishOperands(options, operands));
  RETURN_IF_ERROR(checkPublishForm(options));
  if (!options.url.empty()) {
    RETURN_IF_ERROR(checkAddressOption(options.url, ""));
  }
  return Work(
      [options](tools::Reporter& reporter) { return tools::publishRelease(options, reporter); });
}

// keys

struct KeysLine {
  // Each count is optional, so "not given" stays distinct from a given value. prepareKeys refuses
  // init's root counts in rotate and rotate's role, keys and threshold in init.
  std::optional<unsigned> rootKeys, rootThreshold;
  std::optional<TufRole> role;
  std::optional<unsigned> keys, threshold;
};

// "--root-keys" and the like: a number of keys from 1.
Status keepKeyCount(std::optional<unsigned>& count, const char* option, const std::string& value) {
  // Every count, including --keys and --threshold for roles other than root, shares the range 1 to
  // tools::kMaxTufRootKeys; the message names that ceiling.
  count = wholeNumber(value, 1, tools::kMaxTufRootKeys);
  if (!count) {
    return usageError(std::string(option) + " takes a number from 1 to " +
                      std::to_string(tools::kMaxTufRootKeys));
  }
  return OkStatus();
}

const Option<KeysLine> kKeysOptions[] = {
    {"--root-keys", "N", "init: how many root keys (default 1)",
     [](KeysLine& line, const std::string& value) {
       return keepKeyCount(line.rootKeys, "--root-keys", value);
     }},
    {"--root-threshold", "M", "init: how many of them sign a new root (default 1)",
     [](KeysLine& line, const std::string& value) {
       return keepKeyCount(line.rootThreshold, "--root-threshold", value);
     }},
    {"--role", "ROLE", "rotate: the role given new keys: targets, snapshot, timestamp or root",
     [](KeysLine& line, const std::string& value) -> Status {
       // Names are matched against tufRoleName, so the accepted spellings are exactly the names
       // that function gives these four roles.
       for (TufRole role :
            {TufRole::kRoot, TufRole::kTimestamp, TufRole::kSnapshot, TufRole::kTargets}) {
         if (value == tufRoleName(role)) {
           line.role = role;
           return OkStatus();
         }
       }
       return usageError("--role takes targets, snapshot, timestamp or root");
     }},
    {"--keys", "N", "rotate: how many new keys (default as many as the role has)",
     [](KeysLine& line, const std::string& value) {
       return keepKeyCount(line.keys, "--keys", value);
     }},
    {"--threshold", "M", "rotate: how many of them must sign (default as before)",
     [](KeysLine& line, const std::string& value) {
       return keepKeyCount(line.threshold, "--threshold", value);
     }},
};

// keys counts its own operands (kKeys's notOneOperand is null): the word init or rotate followed
// by the key folder, so "keys init K" passes and "keys K" is refused.
Result<Work> prepareKeys(KeysLine& line, const std::vector<std::string>& operands) {
  if (operands.size() != 2 || (operands[0] != "init" && operands[0] != "rotate")) {
    return usageError("keys takes init or rotate, and the key folder");
  }
  const std::string& dir = operands[1];
  if (operands[0] == "init") {
    if (line.role || line.keys || line.threshold) {
      return usageError("keys init takes --root-keys and --root-threshold only");
    }
    // Defaults are one root key signed by one. A threshold above the key count is refused:
    // --root-keys 2 --root-threshold 3 would leave no root that could ever be signed.
    tools::TufKeysInit init{dir, line.rootKeys.value_or(1), line.rootThreshold.value_or(1)};
    if (init.rootThreshold > init.rootKeys) {
      return usageError("--root-threshold " + std::to_string(init.rootThreshold) +
                        " is more than the " + std::to_string(init.rootKeys) +
                        " root keys: no root could ever be signed");
    }
    return Work([init](tools::Reporter& reporter) { return tools::initTufKeys(init, reporter); });
  }
  if (line.rootKeys || line.rootThreshold) {
    return usageError("keys rotate takes --role, --keys and --threshold only");
  }
  if (!line.role) return usageError("keys rotate needs --role targets|snapshot|timestamp|root");
  // This is compared only when both are given. With only one, the other comes from the role's
  // current setup in rotateTufKeys, so the check belongs there.
  if (line.keys && line.threshold && *line.threshold > *line.keys) {
    return usageError("--threshold is more than --keys: the role could never be signed");
  }
  // A key count of 0 stands for an absent --keys, which the help describes as keeping as many keys
  // as the role has. The threshold is passed on still optional.
  tools::TufKeysRotate rotate{dir, *line.role, line.keys.value_or(0), line.threshold};
  return Work(
      [rotate](tools::Reporter& reporter) { return tools::rotateTufKeys(rotate, reporter); });
}

// timestamp

struct TimestampLine {
  // The key folder is required; prepareTimestamp refuses a run without it.
  std::string keys;
  std::optional<long> expiresIn;
};

const Option<TimestampLine> kTimestampOptions[] = {
    {"--keys", "KEYDIR", "the key folder (keys init), holding the timestamp key",
     keepText<&TimestampLine::keys>},
    {"--expires", "D|Hh", "the timestamp's lifetime: days, or hours with 'h' (default 1 day)",
     [](TimestampLine& line, const std::string& value) {
       return keepExpiry(line.expiresIn, value);
     }},
};

Result<Work> prepareTimestamp(TimestampLine& line, const std::vector<std::string>& operands) {
  // The site is the single operand, guaranteed by kTimestamp's notOneOperand. An absent --expires
  // falls back to tools::kTufTimestampLifetime.
  if (line.keys.empty()) return usageError("timestamp needs --keys KEYDIR");
  return Work([line, site = operands[0]](tools::Reporter& reporter) {
    return tools::resignTufTimestamp(
        site, line.keys, line.expiresIn.value_or(tools::kTufTimestampLifetime), reporter);
  });
}

// Each command is bound to its help, option table, one-operand message and prepare function.
// publish and keys give null for the message because they count their own operands, and check,
// verify, gc and publish set json.
const CommandSpec<tools::MakeOptions> kMake{kMakeHelp, kMakeOptions,
                                            "make takes one release folder", prepareMake};
const CommandSpec<CheckLine> kCheck{kCheckHelp, kCheckOptions, "check takes one manifest file",
                                    prepareCheck, /*json=*/true};
const CommandSpec<tools::VerifyOptions> kVerify{
    kVerifyHelp, kVerifyOptions, "verify takes one update address", prepareVerify, /*json=*/true};
const CommandSpec<tools::GcOptions> kGc{kGcHelp, kGcOptions, "gc takes one store folder", prepareGc,
                                        /*json=*/true};
const CommandSpec<NoOptions> kKeygen{kKeygenHelp, {}, "keygen takes one folder", prepareKeygen};
const CommandSpec<tools::SignOptions> kSign{kSignHelp, kSignOptions, "sign takes one manifest file",
                                            prepareSign};
const CommandSpec<tools::PublishOptions> kPublish{kPublishHelp, kPublishOptions, nullptr,
                                                  preparePublish, /*json=*/true};
const CommandSpec<KeysLine> kKeys{kKeysHelp, kKeysOptions, nullptr, prepareKeys};
const CommandSpec<TimestampLine> kTimestamp{kTimestampHelp, kTimestampOptions,
                                            "timestamp takes one site folder", prepareTimestamp};

// The exit status of a usage error, after the problem and `usage` on standard error.
int exitForUsage(const std::string& problem, std::string_view usage) {
  // usage is a string_view that need not end in a null, so it is printed with %.*s and its size.
  // The output is "tovin-manifest: PROBLEM" on one line, followed by the usage lines.
  std::fprintf(stderr, "tovin-manifest: %s\n%.*s", problem.c_str(), static_cast<int>(usage.size()),
               usage.data());
  return tools::kExitUsage;
}

// A command's whole help: its options from its table, and --json where it takes it.
template <class Target>
std::string helpOf(const CommandSpec<Target>& command) {
  // With json set, the --json line is inserted one character before help.after, the blank line
  // that ends the option list. For help ending "…last option\n\nExit status…", this places it
  // right after "last option\n".
  std::string help = tools::helpOf(command.help, command.options);
  if (command.json) {
    // Last of the options, before the blank line above the exit status.
    help.insert(help.size() - command.help.after.size() - 1,
                tools::optionHelp("--json", "", kJsonHelp, command.help.column));
  }
  return help;
}

// What a usage error shows after its problem: the command's usage lines, and where the
// rest is.
std::string shortUsage(std::string_view name, const HelpText& help) {
  // Takes lines from the top of help.before while each starts with "Usage:" or a space (a
  // continuation line), and stops at the first that doesn't. For sign, that yields its two usage
  // lines. The last line is taken up to the end of the text even without a newline.
  std::string usage;
  for (size_t start = 0; start < help.before.size();) {
    size_t end = help.before.find('\n', start);
    end = end == std::string_view::npos ? help.before.size() : end + 1;
    const std::string_view line = help.before.substr(start, end - start);
    if (!line.starts_with("Usage:") && !line.starts_with(" ")) break;
    usage += line;
    start = end;
  }
  return usage + "Try 'tovin-manifest help " + std::string(name) + "' for more.\n";
}

// The order of steps matters. --json is removed before the help scan and the parse; help comes
// before parsing so it works on any line; options are parsed into a fresh Target before prepare;
// and only a prepared Work touches files or the network.
template <class Target>
int run(std::string_view name, const CommandSpec<Target>& command, int argc, char** argv) {
  // --json is only taken out for commands that accept it; for the others it stays in argv for the
  // parser.
  const bool json = command.json && takeJsonFlag(argc, argv);
  // The comma operator returns 0 after printing the help.
  if (wantsHelp(argc, argv)) return std::fputs(helpOf(command).c_str(), stdout), 0;
  Target target;
  Result<std::vector<std::string>> operands =
      parseCommandLine(command.options, command.notOneOperand, 2, argc, argv, target);
  if (!operands.ok())
    return exitForUsage(operands.error().message(), shortUsage(name, command.help));
  Result<Work> work = command.prepare(target, *operands);
  if (!work.ok()) return exitForUsage(work.error().message(), shortUsage(name, command.help));
  // In JSON mode both success and failure produce one document. The exit status is written into
  // it, and if writing the document fails the exit status becomes kExitFailed, whatever the work
  // returned.
  if (json) {
    tools::JsonReporter reporter{std::string(name)};
    const Status done = (*work)(reporter);
    int status = tools::kExitDone;
    if (!done.ok()) {
      reporter.failure(done.error());
      status = tools::exitStatus(done.error());
    }
    return reporter.write(status).ok() ? status : tools::kExitFailed;
  }
  tools::TextReporter reporter;
  const Status done = (*work)(reporter);
  // In text mode the reporter has already printed the findings as they came; only a failure adds a
  // final message, and its error picks the exit status.
  if (done.ok()) return tools::kExitDone;
  reporter.failure(done.error());
  return tools::exitStatus(done.error());
}

// A type-erased entry for one command. Each lambda below calls run or helpOf on its own
// CommandSpec type, and since the lambdas capture nothing they convert to these plain function
// pointers.
struct Command {
  std::string_view name;
  int (*run)(int argc, char** argv);
  std::string (*help)();
};

// main and runHelp both find commands by name in this table, so a new command needs an entry here
// as well as its CommandSpec. The names listed in kMainHelp and kMainUsage are written out
// separately.
const Command kCommands[] = {
    {"make", [](int argc, char** argv) { return run("make", kMake, argc, argv); },
     [] { return helpOf(kMake); }},
    {"check", [](int argc, char** argv) { return run("check", kCheck, argc, argv); },
     [] { return helpOf(kCheck); }},
    {"verify", [](int argc, char** argv) { return run("verify", kVerify, argc, argv); },
     [] { return helpOf(kVerify); }},
    {"gc", [](int argc, char** argv) { return run("gc", kGc, argc, argv); },
     [] { return helpOf(kGc); }},
    {"keygen", [](int argc, char** argv) { return run("keygen", kKeygen, argc, argv); },
     [] { return helpOf(kKeygen); }},
    {"sign", [](int argc, char** argv) { return run("sign", kSign, argc, argv); },
     [] { return helpOf(kSign); }},
    {"publish", [](int argc, char** argv) { return run("publish", kPublish, argc, argv); },
     [] { return helpOf(kPublish); }},
    {"keys", [](int argc, char** argv) { return run("keys", kKeys, argc, argv); },
     [] { return helpOf(kKeys); }},
    {"timestamp", [](int argc, char** argv) { return run("timestamp", kTimestamp, argc, argv); },
     [] { return helpOf(kTimestamp); }},
};

// `help COMMAND`: the command's help; `help` alone: the tool's.
int runHelp(int argc, char** argv) {
  // An argc of 2 means "help" alone, which prints the tool's help with a 0 exit. More than one
  // command after help is a usage error.
  if (argc < 3) return std::fputs(kMainHelp, stdout), tools::kExitDone;
  if (argc > 3) return exitForUsage("help takes one command", kMainUsage);
  for (const Command& command : kCommands) {
    // Only names in kCommands are known here, so "help help" and "help --version" end as unknown
    // commands.
    if (command.name == argv[2]) return std::fputs(command.help().c_str(), stdout), 0;
  }
  return exitForUsage("unknown command " + std::string(argv[2]), kMainUsage);
}

}  // namespace
}  // namespace tovin

// Command names are matched first; then come --version, help, and --help or -h. Anything else,
// including no argument at all, is a usage error with the tool's short usage.
int main(int argc, char** argv) {
  using namespace tovin;
  // argv[1] is read only when argc shows it exists; otherwise the name stays empty and ends in "no
  // command given".
  const std::string name = argc > 1 ? argv[1] : "";
  for (const Command& command : kCommands) {
    if (command.name == name) return command.run(argc, argv);
  }
  if (name == "--version") {
    std::printf("tovin-manifest %s\n", TOVIN_VERSION);
    return 0;
  }
  if (name == "help") return runHelp(argc, argv);
  if (name == "--help" || name == "-h") {
    std::fputs(kMainHelp, stdout);
    return 0;
  }
  return exitForUsage(name.empty() ? "no command given" : "unknown command " + name, kMainUsage);
}
