/*
 * Parses URL text into a Url by taking off, in order, the fragment, the scheme, the query, and
 * then either an opaque rest or an authority and a path. It also writes a Url back out for the
 * request line. Components are stored decoded. rawPath keeps a path's written form whenever
 * re-escaping the decoded path would not give it back, so escapedPath can send it as written.
 * resolveReference copies the base's parts into a reference and merges the paths through
 * resolvePath.
 */
#include "net/url.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/ascii.h"
#include "base/hex.h"
#include "base/quote.h"
#include "base/status_macros.h"
#include "base/utf8.h"

namespace tovin {
namespace {

enum class Mode { path, host, userinfo, fragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool oneOf(unsigned char c, std::string_view set) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether a byte of a decoded component has to travel as %XX. In a path, the reserved
// characters the path may carry as they are stay, and so do the unreserved ones; the
// rest, '?' included, are escaped. Fragments also keep the sub-delimiters, '/' and '?'.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c) || oneOf(c, "-_.~")) return false;
  // A host keeps the sub-delimiters, ':', brackets, '<', '>' and '"'; unescape then refuses any
  // other raw non-alphanumeric host byte below 0x80.
  if (mode == Mode::host && oneOf(c, "!$&'()*+,;=:[]<>\"")) return false;
  if (oneOf(c, "$&+,/:;=?@")) {
    if (mode == Mode::path) return c == '?';
    // Userinfo escapes '@', '/', '?' and ':', the characters parseAuthority splits on, and keeps
    // '$&+,;='.
    if (mode == Mode::userinfo) return oneOf(c, "@/?:");
    return false;
  }
  // Everything else is escaped, space, '%' and bytes 0x80 and above included: escape("a b%", path)
  // gives "a%20b%25".
  return !(mode == Mode::fragment && oneOf(c, "!()*"));
}

std::string escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (shouldEscape(c, mode)) {
      out += '%';
      text::appendHexByte(out, c, text::HexCase::kUpper);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

Error escapeError(std::string_view at) {
  return Error("invalid URL escape " + text::quoteText(at.substr(0, 3)));
}

// Undoes %-escapes; a '%' that does not begin two hexadecimal digits is an error.
Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // The i + 2 < size test keeps s[i + 2] in range: a '%' in the last two places, as in "a%4",
      // gives -1 and the escape error.
      const int high = i + 2 < s.size() ? text::hexDigitValue(s[i + 1]) : -1;
      const int low = high < 0 ? -1 : text::hexDigitValue(s[i + 2]);
      if (low < 0) return escapeError(s.substr(i));
      int byte = high * 16 + low;
      // A host may carry escapes only of non-ASCII bytes and of '%' itself.
      if (mode == Mode::host && byte < 0x80 && s.substr(i, 3) != "%25") {
        return escapeError(s.substr(i));
      }
      out += static_cast<char>(byte);
      i += 2;
      continue;
    }
    // Raw bytes 0x80 and above pass in a host; raw ASCII that host mode would escape, such as a
    // space or '{', is refused.
    if (mode == Mode::host && c < 0x80 && shouldEscape(c, Mode::host)) {
      return Error("invalid character " + text::quoteText(s.substr(i, 1)) + " in host name");
    }
    out += static_cast<char>(c);
  }
  return out;
}

// Whether a path as written may go on the wire as it is: nothing in it needs escaping
// beyond the sub-delimiters, brackets and escapes that servers take as written.
bool validEncodedPath(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](unsigned char c) {
    // A '%' passes here unchecked; escapedPath also checks that the text decodes back to path.
    // '?', a space and bytes 0x80 and above fail.
    return !oneOf(c, "!$&'()*+,;=:@[]%") && shouldEscape(c, Mode::path);
  });
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return isAlnum(c) || oneOf(c, "-._:~!$&'()*+,;=%@"); });
}

bool validOptionalPort(std::string_view colonPort) {
  // "host:" passes with an empty port, since all_of over no digits holds.
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  return std::all_of(colonPort.begin() + 1, colonPort.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Sets `path` from its written form, keeping that form when escaping would change it.
Status setPath(Url& url, std::string_view written) {
  ASSIGN_OR_RETURN(url.path, unescape(written, Mode::path));
  // "/a%20b" re-escapes to itself and leaves rawPath empty; "/a%2Fb" decodes to "/a/b", which
  // escapes as "/a/b", so the written form is kept.
  url.rawPath = escape(url.path, Mode::path) == written ? "" : std::string(written);
  return OkStatus();
}

Status parseAuthority(Url& url, std::string_view authority) {
  url.hasAuthority = true;
  // The last '@' splits, so an '@' may stand in the user information, which validUserinfo allows.
  size_t at = authority.rfind('@');
  std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host = hostPort, colonPort;
  if (hostPort.starts_with('[')) {
    // "[::1]:8080" gives host "[::1]" and port "8080"; text after ']' that is not ':digits' fails
    // the port check.
    size_t close = hostPort.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    host = hostPort.substr(0, close + 1);
    colonPort = hostPort.substr(close + 1);
  } else if (size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    host = hostPort.substr(0, colon);
    colonPort = hostPort.substr(colon);
  }
  if (!validOptionalPort(colonPort)) {
    return Error("invalid port " + text::quoteText(colonPort) + " after host");
  }
  std::string_view hostChars = host;
  if (host.starts_with('[')) hostChars = host.substr(1, host.size() - 2);
  // Only checks the host; it is stored as written, escapes included.
  RETURN_IF_ERROR(unescape(hostChars, Mode::host));
  url.host = std::string(host);
  url.port = colonPort.empty() ? "" : std::string(colonPort.substr(1));
  if (at == std::string_view::npos) return OkStatus();

  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Error("invalid userinfo");
  url.hasUserinfo = true;
  // The first ':' splits, so a password may itself hold ':'.
  size_t colon = userinfo.find(':');
  ASSIGN_OR_RETURN(url.username, unescape(userinfo.substr(0, colon), Mode::userinfo));
  if (colon != std::string_view::npos) {
    ASSIGN_OR_RETURN(url.password, unescape(userinfo.substr(colon + 1), Mode::userinfo));
    url.hasPassword = true;
  }
  return OkStatus();
}

Status parseInto(Url& url, std::string_view text) {
  for (unsigned char c : text) {
    // The whole text is checked before any split, so a control byte in the fragment is refused
    // too.
    if (c < 0x20 || c == 0x7f) return Error("invalid control character in URL");
  }
  // The first '#' ends the rest, so a later '?' or "//" belongs to the fragment.
  size_t hash = text.find('#');
  std::string_view rest = text.substr(0, hash);
  if (hash != std::string_view::npos) {
    ASSIGN_OR_RETURN(url.fragment, unescape(text.substr(hash + 1), Mode::fragment));
    url.hasFragment = true;
  }

  // A scheme is letters, then letters, digits, '+', '-' or '.', then ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    if ((std::isdigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      // ":x" fails; text starting with a digit or '+' breaks at once and has no scheme.
      if (i == 0) return Error("missing protocol scheme");
      url.scheme = text::toLowerAscii(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      // "mailto:x@y" keeps "x@y" as opaque, with no path; query and fragment were already taken
      // off.
      url.opaque = std::string(rest);
      return OkStatus();
    }
    // A first segment such as "1a:b", which the scan could not take as a scheme, is refused.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    RETURN_IF_ERROR(parseAuthority(url, authority.substr(0, slash)));
  }
  return setPath(url, rest);
}

// Merges a reference's path into the base's and removes "." and ".." segments; the
// result always begins with '/'.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view()
                                                       : base.substr(0, slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  // Both inputs empty: the one result that does not begin with '/'.
  if (full.empty()) return "";

  // Trace of "/a/b/../d": the empty first element leaves "/", "a" and "b" give "//a/b", ".." cuts
  // back to "//a", "d" gives "//a/d", and the final erase yields "/a/d".
  std::string dst = "/";
  std::string_view remaining = full, elem;
  bool first = true, found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // Drops the last segment in place: each character is removed at most once, so
      // tens of thousands of ".." stay linear.
      size_t index = dst.rfind('/');
      // The cut reached the root: "/" stays, and first is set so the next segment gets no second
      // '/'.
      if (index == 0) {
        dst.resize(1);
        first = true;
      } else {
        dst.resize(index);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A trailing "." or ".." keeps a slash: "/a/b/.." becomes "/a/".
  if (elem == "." || elem == "..") dst += '/';
  // Removes the doubled slash that the empty element of a leading '/' leaves, as in "//a".
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
  Url url;
  RETURN_IF_ERROR(parseInto(url, text), "parse " + text::quoteText(text));
  return url;
}

std::string Url::escapedPath() const {
  // A path changed after parsing no longer matches rawPath and is re-escaped instead.
  if (!rawPath.empty() && validEncodedPath(rawPath)) {
    auto decoded = unescape(rawPath, Mode::path);
    if (decoded.ok() && *decoded == path) return rawPath;
  }
  // A lone "*" goes out literally; escape would write it as "%2A".
  if (path == "*") return path;
  return escape(path, Mode::path);
}

std::string Url::requestTarget() const {
  std::string target = escapedPath();
  // Not `= "/"`: GCC 12 at -O3 takes that for an overlapping copy (-Wrestrict), a false
  // positive that stops -Werror builds.
  if (target.empty()) target.push_back('/');
  // forceQuery sends a bare '?' even when rawQuery is empty.
  if (forceQuery || !rawQuery.empty()) {
    target += '?';
    // The query goes as written, but a blank cannot stand on a request line.
    for (char c : rawQuery) {
      if (c == ' ') {
        target += "%20";
      } else {
        target += c;
      }
    }
  }
  return target;
}

std::string Url::hostPort() const {
  return port.empty() ? host : host + ":" + port;
}

std::string Url::hostname() const {
  return text::toLowerAscii(host.starts_with('[') ? host.substr(1, host.size() - 2) : host);
}

std::string Url::wireText() const {
  return scheme + "://" + hostPort() + requestTarget();
}

std::string Url::displayText() const {
  std::string user;
  // The user name is re-escaped, so '@', ':' and '/' in it do not read as delimiters; the
  // password's text never appears.
  if (hasUserinfo) user = escape(username, Mode::userinfo) + (hasPassword ? ":***" : "") + "@";
  return scheme + "://" + user + hostPort() + requestTarget();
}

Url resolveReference(const Url& base, const Url& ref) {
  Url url = ref;
  if (ref.scheme.empty()) url.scheme = base.scheme;
  if (!ref.scheme.empty() || ref.hasAuthority) {
    (void)setPath(url, resolvePath(ref.escapedPath(), ""));
    return url;
  }
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    url.rawQuery = base.rawQuery;
    url.forceQuery = base.forceQuery;
    if (!ref.hasFragment) {
      url.hasFragment = base.hasFragment;
      url.fragment = base.fragment;
    }
  }
  url.hasAuthority = base.hasAuthority;
  url.host = base.host;
  url.port = base.port;
  url.hasUserinfo = base.hasUserinfo;
  url.username = base.username;
  url.password = base.password;
  url.hasPassword = base.hasPassword;
  (void)setPath(url, resolvePath(base.escapedPath(), ref.escapedPath()));
  return url;
}

}  // namespace tovin
