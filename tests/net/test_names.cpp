#include "net/test_names.h"

#include <dlfcn.h>
#include <netdb.h>

#include <map>
#include <mutex>
#include <string_view>
#include <thread>

namespace tovin::test {
namespace {

std::mutex gMutex;
// Never destroyed: a look-up the client gave up on may still be reading it as the
// process exits.
std::map<std::string, TestName>& names() {
  static auto* m = new std::map<std::string, TestName>;
  return *m;
}

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
GetAddrInfo systemLookup() {
  static const auto real = reinterpret_cast<GetAddrInfo>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real;
}

}  // namespace

void answerName(const std::string& name, TestName answer) {
  std::lock_guard lock(gMutex);
  names()[name] = std::move(answer);
}

}  // namespace tovin::test

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  using namespace tovin::test;
  if (node == nullptr || !std::string_view(node).ends_with(".test")) {
    return systemLookup()(node, service, hints, res);
  }
  TestName answer;
  {
    std::lock_guard lock(gMutex);
    auto found = names().find(node);
    if (found == names().end()) return EAI_NONAME;
    answer = found->second;
  }
  std::this_thread::sleep_for(answer.stall);
  // Each address as the C library gives a numeric one, chained in the order given.
  addrinfo* first = nullptr;
  addrinfo** tail = &first;
  for (const std::string& address : answer.addresses) {
    addrinfo numeric{};
    if (hints != nullptr) numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    numeric.ai_family = AF_UNSPEC;
    addrinfo* one = nullptr;
    if (systemLookup()(address.c_str(), service, &numeric, &one) != 0) continue;
    *tail = one;
    while (*tail != nullptr) tail = &(*tail)->ai_next;
  }
  if (first == nullptr) return EAI_NONAME;
  *res = first;
  return 0;
}
