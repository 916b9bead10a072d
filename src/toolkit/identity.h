// The application identity: who the program is, and its icon. Registered once during
// program initialisation; every application created afterwards carries it. Registering
// touches no display and initialises nothing.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace toolkit {

// Bytes compiled into the program, with a name.
struct StaticResource {
  std::string name;
  std::string_view content;
};

struct AppIdentity {
  std::string identifier;  // empty: preferences live in memory only
  std::string name;
  std::string version;
  int build = 0;
  StaticResource icon;  // PNG; used as every window's icon
  bool release = false;
  std::map<std::string, std::string> custom;
  std::map<std::string, bool> migrations;  // opted-in behaviour changes
};

// Call before any Application exists, on the main thread.
void setIdentity(AppIdentity identity);

// The registered identity (empty fields when none was registered).
const AppIdentity& identity();

}  // namespace toolkit
