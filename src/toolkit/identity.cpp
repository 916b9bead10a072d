/*
 * Holds one identity in a function-local static, created empty on first use; setIdentity replaces
 * it whole.
 */
#include "toolkit/identity.h"

#include <utility>

namespace toolkit {
namespace {

AppIdentity& registered() {
  static AppIdentity identity;
  return identity;
}

}  // namespace

void setIdentity(AppIdentity identity) {
  registered() = std::move(identity);
}

const AppIdentity& identity() {
  return registered();
}

}  // namespace toolkit
