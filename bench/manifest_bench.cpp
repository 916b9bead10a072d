// The manifest decoder against nlohmann-json's DOM parser on the same bytes, in the same
// run: throughput and peak heap, from memory and from the tests' loopback HTTPS server.
//   manifest_bench [--entries N] [--rounds R]
// Peak heap counts every allocation made through operator new while one decode runs
// (both parsers allocate that way), less what was live before it started.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"
#include "release/manifest.h"
#include "support/https_server.h"
#include "support/signing.h"
#include "support/test_support.h"

namespace {

std::atomic<size_t> liveBytes{0};
std::atomic<size_t> peakBytes{0};

void* countedAlloc(size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  const size_t now = liveBytes += malloc_usable_size(p);
  size_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void countedFree(void* p) {
  if (!p) return;
  liveBytes -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(size_t size) {
  return countedAlloc(size);
}
void* operator new[](size_t size) {
  return countedAlloc(size);
}
void operator delete(void* p) noexcept {
  countedFree(p);
}
void operator delete[](void* p) noexcept {
  countedFree(p);
}
void operator delete(void* p, size_t) noexcept {
  countedFree(p);
}
void operator delete[](void* p, size_t) noexcept {
  countedFree(p);
}

namespace {

using Clock = std::chrono::steady_clock;

struct Measure {
  double seconds = 0;  // the median of the rounds
  size_t peakHeap = 0;
  size_t entries = 0;
};

// Runs `decode` `rounds` times; it returns how many entries it saw.
Measure measure(int rounds, const std::function<size_t()>& decode) {
  std::vector<double> times;
  Measure m;
  for (int i = 0; i < rounds; ++i) {
    const size_t before = liveBytes.load();
    peakBytes = before;
    const auto start = Clock::now();
    m.entries = decode();
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    m.peakHeap = std::max(m.peakHeap, peakBytes.load() - before);
  }
  std::sort(times.begin(), times.end());
  m.seconds = times[times.size() / 2];
  return m;
}

// A manifest like a large release's: every category, realistic path lengths, 64-digit
// hashes, one entry a line.
std::string makeManifest(size_t entries) {
  static const char* const kFolders[] = {
      "dbc", "resources/textures", "resources/sounds", "workspace/maps", "data/locale", "bin"};
  std::string doc = "[\n";
  char line[256];
  unsigned state = 12345;
  for (size_t i = 0; i < entries; ++i) {
    char hash[65];
    for (int k = 0; k < 64; ++k) {
      state = state * 1103515245u + 12345u;
      hash[k] = "0123456789abcdef"[(state >> 16) & 15];
    }
    hash[64] = 0;
    const char* folder = kFolders[i % 6];
    const int n = std::snprintf(
        line, sizeof line, "  {\"path\": \"linux/%s/p%03zu/f%07zu.bin\", \"hash\": \"%s\"}%s\n",
        folder, i % 997, i, hash, i + 1 < entries ? "," : "");
    doc.append(line, n);
  }
  doc += "]\n";
  return doc;
}

size_t decodeOurs(const std::string& doc) {
  using tovin::Manifest;
  using tovin::Result;
  size_t at = 0;
  Result<Manifest> manifest =
      tovin::decodeManifest([&](char* buffer, size_t size) -> Result<size_t> {
        const size_t n = std::min(size, doc.size() - at);
        std::memcpy(buffer, doc.data() + at, n);
        at += n;
        return n;
      });
  if (!manifest.ok()) {
    std::fprintf(stderr, "decoder failed: %s\n", manifest.error().message().c_str());
    std::exit(1);
  }
  return manifest->size();
}

size_t decodeNlohmann(const std::string& doc) {
  return nlohmann::json::parse(doc).size();
}

// One client for both sides, as a launcher has one: connections are reused across rounds.
tovin::HttpClient& benchClient() {
  static tovin::HttpClient client;
  return client;
}

// With `publicKeys`, as a launcher built with them: the manifest hashed as it is decoded,
// then its signature fetched and verified.
size_t fetchOurs(const std::string& baseUrl, std::span<const std::string_view> publicKeys = {}) {
  using tovin::Manifest;
  using tovin::Result;
  Result<Manifest> manifest =
      tovin::fetchManifest(tovin::UpdateServer{benchClient(), baseUrl, publicKeys});
  if (!manifest.ok()) {
    std::fprintf(stderr, "fetch failed: %s\n", manifest.error().message().c_str());
    std::exit(1);
  }
  return manifest->size();
}

// The same request through the same client; the body collected, then parsed.
size_t fetchNlohmann(const std::string& url) {
  tovin::Result<tovin::Response> response = benchClient().get(url);
  if (!response.ok() || response->status != 200) {
    std::fprintf(stderr, "GET %s failed\n", url.c_str());
    std::exit(1);
  }
  std::string body;
  char buffer[64 * 1024];
  for (;;) {
    tovin::Result<size_t> n = response->body->read(buffer, sizeof buffer);
    if (!n.ok()) {
      std::fprintf(stderr, "read failed: %s\n", n.error().message().c_str());
      std::exit(1);
    }
    if (*n == 0) break;
    body.append(buffer, *n);
  }
  return nlohmann::json::parse(body).size();
}

void report(const char* title, size_t docBytes, const Measure& ours, const Measure& theirs,
            const char* ourName = "tovin decoder", const char* theirName = "nlohmann-json DOM") {
  const double mb = docBytes / 1e6;
  auto row = [&](const char* name, const Measure& m) {
    std::printf(
        "  %-22s %8.1f MB/s  %7.1f ms  peak heap %7.1f MB = %5.2f x document  (%zu entries)\n",
        name, mb / m.seconds, m.seconds * 1e3, m.peakHeap / 1e6, double(m.peakHeap) / docBytes,
        m.entries);
  };
  std::printf("%s\n", title);
  row(ourName, ours);
  row(theirName, theirs);
  std::printf("  ratio %s / %s: speed %.2f x, peak heap %.2f x\n\n", ourName, theirName,
              theirs.seconds / ours.seconds, double(ours.peakHeap) / theirs.peakHeap);
}

}  // namespace

int main(int argc, char** argv) {
  size_t entries = 100'000;
  int rounds = 9;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--entries")) entries = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
  }

  const std::string doc = makeManifest(entries);
  std::printf("manifest: %zu entries, %.1f MB; median of %d rounds\n\n", entries, doc.size() / 1e6,
              rounds);

  report("from memory", doc.size(), measure(rounds, [&] { return decodeOurs(doc); }),
         measure(rounds, [&] { return decodeNlohmann(doc); }));

  tovin::test::HttpsServer server;
  tovin::test::TempDir root;
  tovin::test::writeFile(root / tovin::manifestFile(), doc);
  server.setRoot(root.path());
  setenv("SSL_CERT_FILE", server.caFile().c_str(), 1);
  // One untimed request first, so both sides find a warm, kept connection.
  fetchOurs(server.baseUrl());
  const std::string url = server.url(tovin::manifestFile());
  report("from the loopback HTTPS test server (fetchManifest vs. the same GET, then parse)",
         doc.size(), measure(rounds, [&] { return fetchOurs(server.baseUrl()); }),
         measure(rounds, [&] { return fetchNlohmann(url); }));

  // The same release signed: the cost of hashing every byte and of the second request.
  tovin::test::writeFile(root / (tovin::manifestFile() + ".sig"),
                         tovin::test::signatureFor(doc, tovin::test::testKeyPair().privateFile));
  const std::string key = *tovin::test::readFile(tovin::test::testKeyPair().publicFile);
  const std::string_view keys[] = {key};
  fetchOurs(server.baseUrl(), keys);
  report("signed: fetchManifest with a key vs. without", doc.size(),
         measure(rounds, [&] { return fetchOurs(server.baseUrl(), keys); }),
         measure(rounds, [&] { return fetchOurs(server.baseUrl()); }), "with key", "without key");
  return 0;
}
