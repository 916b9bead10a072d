// Proxy selection on any settings: the input is the HTTPS_PROXY value, the NO_PROXY list
// and a target URL, one per line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view lines[3];
  for (auto& line : lines) {
    const size_t newline = input.find('\n');
    line = input.substr(0, newline);
    input = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  }
  tovin::ProxyEnvironment env{std::string(lines[0]), std::string(lines[1])};
  tovin::ProxySelector selector(env);
  auto target = tovin::parseUrl(lines[2]);
  if (!target.ok()) return 0;
  auto proxy = selector.proxyFor(*target);
  if (proxy.ok() && *proxy) (void)(*proxy)->wireText();
  return 0;
}
