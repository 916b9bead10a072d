/*
 * Gathers what a tovin-manifest command tells its reporter and prints it at the end as one JSON
 * object on standard output. Every told line passes through told: a line with a problem goes to
 * the problems list under its kind name, any other line to the plain lines. Failures, counts and
 * the signed release are each kept as the latest one given. document only reads this state, so it
 * must come after all telling, and write prints it once.
 */
#include "json_reporter.h"

#include <cstdio>

#include "command_status.h"
#include "json_text.h"
#include "release/signature.h"

namespace tovin::tools {
namespace {

// The kind of a failure that no problem line told, in the problems' words where one
// fits.
std::string_view errorKindName(ErrorKind kind) {
  // Digest is named "mismatch", the name Problem::Mismatch also has.
  switch (kind) {
    case ErrorKind::Network:
      return "network";
    case ErrorKind::ServerStatus:
      return "status";
    case ErrorKind::Manifest:
      return "manifest";
    case ErrorKind::Signature:
      return "signature";
    case ErrorKind::Digest:
      return "mismatch";
    case ErrorKind::Disk:
      return "disk";
    case ErrorKind::Usage:
      return "usage";
    default:
      return "other";
  }
}

// Both kExitFailed and any status not listed map to "failed".
std::string_view verdictOf(int exitStatus) {
  switch (exitStatus) {
    case kExitDone:
      return "ok";
    case kExitNotVerified:
      return "not verified";
    case kExitUnreachable:
      return "unreachable";
    case kExitUsage:
      return "wrong usage";
    default:
      return "failed";
  }
}

}  // namespace

std::string_view problemName(Problem problem) {
  switch (problem) {
    case Problem::Refused:
      return "refused";
    case Problem::Mismatch:
      return "mismatch";
    case Problem::Unlisted:
      return "unlisted";
    case Problem::Entry:
      return "entry";
    case Problem::Network:
      return "network";
    case Problem::Status:
      return "status";
    case Problem::Caching:
      return "caching";
    case Problem::Signature:
      return "signature";
    case Problem::Manifest:
      return "manifest";
    case Problem::Store:
      return "store";
    case Problem::Disk:
      return "disk";
  }
  // Reached only for a value outside the enumerators.
  return "other";
}

JsonReporter::JsonReporter(std::string command) : command_(std::move(command)) {}

void JsonReporter::told(const Line& line) {
  if (line.problem) {
    problems_.push_back({std::string(problemName(*line.problem)), line.text});
  } else {
    lines_.push_back(line.text);
  }
}

void JsonReporter::result(const Line& line) {
  told(line);
}
void JsonReporter::aside(const Line& line) {
  told(line);
}
void JsonReporter::launcherSays(const Line& line) {
  told(line);
}
void JsonReporter::step(const StepDone& step) {
  // A step becomes a plain line such as "3/5 text".
  told({std::to_string(step.number) + "/" + std::to_string(step.count) + " " + step.text});
}
void JsonReporter::publishing(const Line& line) {
  told(line);
}

void JsonReporter::failure(const Error& error) {
  // A failure with an empty message was already told, so it neither replaces nor demotes the kept
  // error.
  if (alreadyReported(error)) return;
  // A cause told before the failure that names it: both are kept, the last as the error.
  if (error_) problems_.push_back({std::string(errorKindName(error_->kind())), error_->message()});
  error_ = error;
}

void JsonReporter::counted(const Counted& counted) {
  counted_ = counted;
}

void JsonReporter::signedRelease(const SignedRelease& release) {
  release_ = release;
}

std::string JsonReporter::document(int exitStatus) const {
  std::string json = "{\"command\": " + jsonQuoted(command_) +
                     ", \"verdict\": " + jsonQuoted(verdictOf(exitStatus)) +
                     ", \"exit\": " + std::to_string(exitStatus);
  // Files and bytes appear only if counted was called, and the store object only if the count has
  // one.
  if (counted_) {
    json += ", \"files\": " + std::to_string(counted_->files) +
            ", \"bytes\": " + std::to_string(counted_->bytes);
    if (counted_->store) {
      json += ", \"store\": {\"chunks\": " + std::to_string(counted_->store->chunks) +
              ", \"indexes\": " + std::to_string(counted_->store->indexes) +
              ", \"bytes\": " + std::to_string(counted_->store->bytes) + "}";
    }
  }
  json += ", \"release\": ";
  if (release_) {
    // An empty product is written as null.
    json += "{\"sequence\": " + std::to_string(release_->sequence) + ", \"product\": " +
            (release_->product.empty() ? "null" : jsonQuoted(release_->product)) +
            ", \"expires\": " +
            (release_->expires ? jsonQuoted(utcTimeText(*release_->expires)) : "null") +
            ", \"key_checked\": " + (release_->keyChecked ? "true" : "false") + "}";
  } else {
    json += "null";
  }
  json += ",\n \"problems\": [";
  for (size_t i = 0; i < problems_.size(); ++i) {
    json += i == 0 ? "\n  " : ",\n  ";
    json += "{\"kind\": " + jsonQuoted(problems_[i].first) +
            ", \"text\": " + jsonQuoted(problems_[i].second) + "}";
  }
  json += "],\n \"error\": ";
  if (error_) {
    json += "{\"kind\": " + jsonQuoted(errorKindName(error_->kind())) +
            ", \"text\": " + jsonQuoted(error_->message()) + "}";
  } else {
    json += "null";
  }
  json += ",\n \"lines\": [";
  for (size_t i = 0; i < lines_.size(); ++i) {
    json += (i == 0 ? "\n  " : ",\n  ") + jsonQuoted(lines_[i]);
  }
  json += "]}\n";
  return json;
}

Status JsonReporter::write(int exitStatus) {
  const std::string json = document(exitStatus);
  // If the output itself fails, the failure cannot be told, so the returned error is one that
  // counts as already reported.
  if (std::fwrite(json.data(), 1, json.size(), stdout) != json.size() || std::fflush(stdout) != 0) {
    return reportedFailure();
  }
  return OkStatus();
}

}  // namespace tovin::tools
