// Names under ".test", a domain no real resolver answers, answered by the test program
// itself: the client under test looks them up through the system's getaddrinfo like any
// other name, and the program's own definition of that function (test_names.cpp) comes
// before the C library's. Every other name is looked up as usual.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tovin::test {

struct TestName {
  std::vector<std::string> addresses;  // numeric; none: the name is unknown
  std::chrono::milliseconds stall{0};  // the look-up blocks this long before answering
};

// `name` must end in ".test".
void answerName(const std::string& name, TestName answer);

}  // namespace tovin::test
