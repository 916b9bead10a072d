// The HTTP client's own URL text rules: how a URL given by the launcher, or a redirect's
// Location, is parsed, resolved and written out for the wire. libcurl is handed only the
// text that `Url::wireText` makes, so these rules decide what the server receives.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tovin {

struct Url {
  std::string scheme;  // lower case; empty in a relative reference
  bool hasAuthority = false;
  bool hasUserinfo = false;
  std::string username, password;  // decoded
  bool hasPassword = false;
  std::string host;         // as written: IPv6 literals keep their brackets; no port
  std::string port;         // digits, or empty
  std::string opaque;       // the rest of "scheme:rest" when rest does not begin with '/'
  std::string path;         // decoded
  std::string rawPath;      // the path as written, when that differs from escaping `path`
  bool forceQuery = false;  // the text ended in a lone '?'
  std::string rawQuery;     // sent unchanged
  bool hasFragment = false;
  std::string fragment;  // decoded; never sent

  // The path as it goes on the wire; see the escaping rules in url.cpp.
  std::string escapedPath() const;
  // Path and query as on the request line.
  std::string requestTarget() const;
  // "host" or "host:port" as written.
  std::string hostPort() const;
  // The host without IPv6 brackets, lower case.
  std::string hostname() const;
  // The URL as requested: scheme, authority without user information, path and query.
  std::string wireText() const;
  // As wireText, with the user name kept and a password shown as "***": for messages.
  std::string displayText() const;
};

// Parses absolute URLs and relative references. Errors read 'parse "TEXT": cause', with
// the cause "invalid URL escape" and the offending characters for a bad %-escape.
[[nodiscard]] Result<Url> parseUrl(std::string_view text);

// `ref` resolved against `base` (RFC 3986 section 5.2, dot segments removed).
[[nodiscard]] Url resolveReference(const Url& base, const Url& ref);

}  // namespace tovin
