/*
 * Decides, from the HTTPS_PROXY and NO_PROXY texts, whether an https request goes through a proxy
 * or directly. The constructor parses the proxy text and splits NO_PROXY at commas into IP rules
 * (an address with optional port, or a CIDR block) and domain-suffix rules; proxyFor consults them
 * through direct. Addresses of both families are held as 16 bytes, IPv4 as ::ffff:a.b.c.d, so one
 * bit-prefix comparison serves both.
 */
#include "net/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/ascii.h"
#include "base/quote.h"

namespace tovin {
namespace {

std::string firstSet(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v == nullptr ? "" : v;
}

std::string lowerTrimmed(std::string_view s) {
  const char* blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks), e = s.find_last_not_of(blanks);
  return text::toLowerAscii(b == std::string_view::npos ? std::string_view()
                                                        : s.substr(b, e - b + 1));
}

template <class Address>
bool parseIp(const std::string& text, Address& out) {
  unsigned char v4[4];
  if (::inet_pton(AF_INET, text.c_str(), v4) == 1) {
    out.fill(0);
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, v4, 4);
    return true;
  }
  return ::inet_pton(AF_INET6, text.c_str(), out.data()) == 1;
}

bool isIpv4Mapped(const unsigned char* a) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, prefix, 12) == 0;
}

bool isLoopback(const unsigned char* a) {
  static const unsigned char v6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return (isIpv4Mapped(a) && a[12] == 127) || std::memcmp(a, v6, 16) == 0;
}

// For 104 bits, 13 whole bytes are compared; for 100, 12 whole bytes and then byte 12 under the
// mask 0xf0.
bool samePrefix(const unsigned char* a, const unsigned char* b, int bits) {
  int whole = bits / 8, rest = bits % 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// "host:port" or "[v6]:port" split the way the entries of NO_PROXY are written; false
// when the text has no port part.
bool splitHostPort(const std::string& text, std::string& host, std::string& port) {
  // For "[::1]:8080" host keeps its brackets, "[::1]", and port is "8080"; a closing bracket not
  // followed by ':' counts as no port.
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    host = text.substr(0, close + 1);
    port = text.substr(close + 2);
    return port.find_first_of(":[]") == std::string::npos;
  }
  size_t colon = text.find(':');
  // An unbracketed text with two or more colons is a bare IPv6 address, not host:port, so it
  // counts as no port.
  if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return true;
}

Result<Url> parseProxy(const std::string& text) {
  auto url = parseUrl(text);
  if (!url.ok() || url->scheme.empty() || url->host.empty()) {
    // "proxy.example:3128" names an http proxy without saying so.
    if (auto guessed = parseUrl("http://" + text); guessed.ok()) url = guessed;
  }
  if (!url.ok())
    return wrapError("invalid proxy address " + text::quoteText(text), url.error().causeOrSelf());
  const std::string& s = url->scheme;
  if (s != "http" && s != "https" && s != "socks5" && s != "socks5h") {
    return Error("invalid proxy address " + text::quoteText(text) + ": unsupported proxy scheme " +
                 text::quoteText(s));
  }
  if (url->host.empty())
    return Error("invalid proxy address " + text::quoteText(text) + ": no host");
  if (url->port.empty()) url->port = s == "http" ? "80" : s == "https" ? "443" : "1080";
  return url;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromEnvironment() {
  return {firstSet("HTTPS_PROXY", "https_proxy"), firstSet("NO_PROXY", "no_proxy")};
}

ProxySelector::ProxySelector(const ProxyEnvironment& env) : proxyText_(env.httpsProxy) {
  if (!proxyText_.empty()) proxy_ = parseProxy(proxyText_);
  std::string_view list = env.noProxy;
  // Each entry is trimmed and lower-cased; empty ones, as from "a,,b" or a trailing comma, are
  // skipped. A "*" entry makes every request direct and ends parsing, so later entries are not
  // read.
  for (;;) {
    size_t comma = list.find(',');
    std::string entry = lowerTrimmed(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*") {
      allDirect_ = true;
      return;
    }
    if (entry.find('/') != std::string::npos) {
      addCidrRule(entry);
    } else if (!entry.empty()) {
      addHostRule(entry);
    }
    if (comma == std::string_view::npos) break;
  }
}

// "address/bits": matches only hosts given as an IP address, on any port. An entry that is
// not a valid block is skipped.
void ProxySelector::addCidrRule(const std::string& entry) {
  const size_t slash = entry.find('/');
  const std::string bits = entry.substr(slash + 1);
  IpRule rule;
  if (!parseIp(entry.substr(0, slash), rule.network) || bits.empty() || bits.size() > 3 ||
      !std::all_of(bits.begin(), bits.end(), ::isdigit)) {
    return;
  }
  const bool v4 = entry.find(':') == std::string::npos;
  const int prefix = std::stoi(bits);
  if (prefix > (v4 ? 32 : 128)) return;
  rule.prefix = v4 ? prefix + 96 : prefix;
  ipRules_.push_back(rule);
}

// An IP address or a domain name, each with an optional ":port".
void ProxySelector::addHostRule(const std::string& entry) {
  std::string host = entry, port;
  if (splitHostPort(entry, host, port)) {
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  } else {
    // A text that is not host:port is taken whole as the host, with no port, so a bare IPv6
    // address such as "::1" still parses below.
    host = entry;
    port.clear();
  }
  IpRule rule;
  if (parseIp(host, rule.network)) {
    rule.port = port;
    ipRules_.push_back(rule);
    return;
  }
  if (host.empty()) return;
  DomainRule domain;
  // "*.example.com" and ".example.com" both become suffix ".example.com" matching only names below
  // it; "example.com" gets the same suffix with matchesItself, so it matches itself too.
  if (host.starts_with("*.")) host.erase(0, 1);
  domain.matchesItself = host[0] != '.';
  domain.suffix = domain.matchesItself ? "." + host : host;
  domain.port = port;
  domainRules_.push_back(domain);
}

bool ProxySelector::direct(const Url& target) const {
  std::string host = target.hostname();
  // A target without a port counts as 443 when compared with the port of a rule.
  std::string port = target.port.empty() ? "443" : target.port;
  if (host == "localhost") return true;
  Address ip;
  bool isIp = parseIp(host, ip);
  // localhost and loopback addresses (127.x.x.x, ::1) go directly whatever NO_PROXY says.
  if (isIp && isLoopback(ip.data())) return true;
  if (allDirect_) return true;
  if (isIp) {
    for (const IpRule& r : ipRules_) {
      // Rules from plain address entries keep the default prefix of 128 and so match only that
      // exact address.
      if (samePrefix(r.network.data(), ip.data(), r.prefix) && (r.port.empty() || r.port == port)) {
        return true;
      }
    }
  }
  for (const DomainRule& r : domainRules_) {
    if ((host.ends_with(r.suffix) || (r.matchesItself && host == r.suffix.substr(1))) &&
        (r.port.empty() || r.port == port)) {
      return true;
    }
  }
  return false;
}

Result<std::optional<Url>> ProxySelector::proxyFor(const Url& target) const {
  // An unset proxy or a direct target yields nullopt before the proxy's parse result is looked at,
  // so an unusable HTTPS_PROXY fails only requests that would go through it.
  if (!proxy_ || direct(target)) return std::optional<Url>();
  if (!proxy_->ok()) return proxy_->error();
  return std::optional<Url>(proxy_->value());
}

}  // namespace tovin
