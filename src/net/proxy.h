// Which proxy, if any, carries a request to the update server: the client's own reading
// of HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy, done once per client.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/url.h"

namespace tovin {

struct ProxyEnvironment {
  std::string httpsProxy;  // HTTPS_PROXY, or https_proxy when that is unset or empty
  std::string noProxy;     // NO_PROXY, or no_proxy likewise
  static ProxyEnvironment fromEnvironment();
};

class ProxySelector {
 public:
  explicit ProxySelector(const ProxyEnvironment& env);
  // The proxy for an https request to `target` (scheme http, https, socks5 or socks5h,
  // always with a port), nullopt to go directly, or an error for a proxy value that
  // cannot be used.
  [[nodiscard]] Result<std::optional<Url>> proxyFor(const Url& target) const;

 private:
  using Address = std::array<unsigned char, 16>;  // IPv4 as IPv4-mapped IPv6
  struct IpRule {
    Address network{};
    int prefix = 128;  // bits compared
    std::string port;  // empty: any port
  };
  struct DomainRule {
    std::string suffix;  // begins with '.'
    bool matchesItself = false;
    std::string port;
  };
  void addCidrRule(const std::string& entry);
  void addHostRule(const std::string& entry);
  bool direct(const Url& target) const;

  std::string proxyText_;
  std::optional<Result<Url>> proxy_;
  bool allDirect_ = false;
  std::vector<IpRule> ipRules_;
  std::vector<DomainRule> domainRules_;
};

}  // namespace tovin
