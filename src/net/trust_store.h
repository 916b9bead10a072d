// The certificates the client trusts: the system's, read once per client into one PEM text
// for the TLS layer, so that no store compiled into a TLS library is ever consulted.
#pragma once

#include <openssl/types.h>

#include <string>
#include <vector>

namespace tovin {

struct TrustStoreSources {
  std::vector<std::string> files;  // bundle files, the first readable one is used
  std::vector<std::string> dirs;   // folders of certificate files, all are read
  // The system's usual places (Debian/Ubuntu, Fedora/RHEL, openSUSE, Arch, Alpine), or
  // SSL_CERT_FILE and SSL_CERT_DIR (a ':'-separated list) where set and not empty.
  static TrustStoreSources fromEnvironment();
};

// Every readable PEM certificate of the sources, each once; empty when there is none.
// A damaged block is left out alone: the TLS layer would refuse the whole text for it.
// With `parsed`, each certificate is also added to it as it is read, so that a caller who
// needs them parsed does not parse them a second time.
std::string loadTrustStore(const TrustStoreSources& sources, X509_STORE* parsed = nullptr);

}  // namespace tovin
