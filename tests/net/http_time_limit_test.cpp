// The HTTP client's time limits: connecting, the TLS handshake, silence, a stop request,
// and many requests at once, each under its own limits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "net/http_client.h"
#include "net/http_client_fixture.h"
#include "net/test_names.h"
#include "support/https_server.h"
#include "support/test_support.h"

namespace tovin {
namespace {

using test::HttpsServer;
using test::Route;
using namespace std::chrono_literals;

// Each limit is met by a peer that stays silent far longer than the limit, and every
// answer that must not trip a limit comes well inside it: a loaded machine delays both
// sides by seconds, never by the whole margin.
TEST_F(HttpClientTest, TimeLimits) {
  // TCP connects, the TLS handshake never gets an answer: a short limit is safe here, since
  // no answer can come late.
  HttpClient quickHandshake(HttpClient::Limits{5000ms, 300ms, 60000ms});
  SilentListener silent;
  auto handshake = quickHandshake.get("https://127.0.0.1:" + std::to_string(silent.port()) + "/");
  ASSERT_FALSE(handshake.ok());
  EXPECT_EQ(
      handshake.error().message(),
      "Get \"https://127.0.0.1:" + std::to_string(silent.port()) + "/\": TLS handshake timeout");

  // The real server's handshake gets the whole default limit; silence is what is measured.
  HttpClient quick(HttpClient::Limits{10000ms, 10000ms, 2000ms});
  // The server says nothing after the request...
  Route late;
  late.delayMs = 30000;
  server.setRoute("/late", late);
  auto noHeaders = quick.get(server.url("late"));
  ASSERT_FALSE(noHeaders.ok());
  EXPECT_EQ(noHeaders.error().message(),
            "Get \"" + server.url("late") + "\": no data from the server for 2s");

  // ...or only ever says it is still working on it.
  Route processing;
  processing.interimEveryMs = 10;
  server.setRoute("/processing", processing);
  auto interim = quick.get(server.url("processing"));
  ASSERT_FALSE(interim.ok());
  EXPECT_EQ(interim.error().message(),
            "Get \"" + server.url("processing") + "\": no data from the server for 2s");

  // ...or stops in the middle of the body.
  Route stalling;
  stalling.body = std::string(100000, 'x');
  stalling.stallAfter = 1000;
  server.setRoute("/stall", stalling);
  auto resp = quick.get(server.url("stall"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  auto body = readAll(*resp);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().message(), "no data from the server for 2s");

  // A slow but steady server is no silent one, though the whole body takes longer than
  // the limit: 20 small pieces a second for 3 s.
  Route slow;
  slow.body = std::string(6000, 's');
  slow.bytesPerSecond = 2000;
  server.setRoute("/slow", slow);
  auto steady = quick.get(server.url("slow"));
  ASSERT_TRUE(steady.ok()) << steady.error().message();
  auto steadyBody = readAll(*steady);
  ASSERT_TRUE(steadyBody.ok()) << steadyBody.error().message();
  EXPECT_EQ(steadyBody->size(), 6000u);
}

// The download worker's owner stops it mid-file; a stalled server must not hold it for the
// minute of silence it would otherwise take.
TEST_F(HttpClientTest, AStopRequestEndsAStalledRequestOrBody) {
  Route late, stalling;
  late.delayMs = 30000;
  stalling.body = std::string(100000, 'x');
  stalling.stallAfter = 1000;
  server.setRoute("/late", late);
  server.setRoute("/stall", stalling);

  std::stop_source before;
  before.request_stop();
  auto refused = client.get(server.url("stall"), before.get_token());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Get \"" + server.url("stall") + "\": request stopped");

  std::stop_source waiting;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    waiting.request_stop();
  });
  auto noAnswer = client.get(server.url("late"), waiting.get_token());
  ASSERT_FALSE(noAnswer.ok());
  EXPECT_EQ(noAnswer.error().message(), "Get \"" + server.url("late") + "\": request stopped");
  stopper.join();

  std::stop_source reading;
  auto resp = client.get(server.url("stall"), reading.get_token());
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  std::jthread bodyStopper([&] {
    std::this_thread::sleep_for(200ms);
    reading.request_stop();
  });
  auto body = readAll(*resp);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().message(), "request stopped");

  // The system's resolver cannot be interrupted; the request is not held by it.
  test::answerName("stalled.test", {{"127.0.0.1"}, 20s});
  const std::string stalledUrl = "https://stalled.test:" + std::to_string(server.port()) + "/";
  std::stop_source lookingUp;
  std::jthread lookUpStopper([&] {
    std::this_thread::sleep_for(200ms);
    lookingUp.request_stop();
  });
  const auto asked = std::chrono::steady_clock::now();
  auto noAddress = client.get(stalledUrl, lookingUp.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  ASSERT_FALSE(noAddress.ok());
  EXPECT_EQ(noAddress.error().message(), "Get \"" + stalledUrl + "\": request stopped");
}

// An address on the server's port that never answers a connection: a listener whose
// one-place queue is taken, so the system drops every further SYN unanswered.
class Blackhole {
 public:
  Blackhole(const char* address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_, 0) != 0) {
      ADD_FAILURE() << "cannot listen on " << address << ":" << port;
      return;
    }
    // Connections fill the queue until one is left unanswered.
    for (int i = 0; i < 8; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      fillers_.push_back(c);
      if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 500) == 0) return;
    }
    ADD_FAILURE() << address << ":" << port << " keeps answering";
  }
  ~Blackhole() {
    for (int c : fillers_) ::close(c);
    ::close(listener_);
  }
  Blackhole(const Blackhole&) = delete;
  Blackhole& operator=(const Blackhole&) = delete;

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
};

// The name look-up and the TCP connection share one limit; each address of the host gets
// an equal share of the time left, at least 2 s while that much is left, so that addresses
// that never answer cannot keep the request from one that does.
TEST_F(HttpClientTest, AddressesShareTheConnectTimeAndTheLookUpCountsTowardsIt) {
  Blackhole two("127.0.0.2", server.port()), three("127.0.0.3", server.port());
  test::answerName("spread.test", {{"127.0.0.2", "127.0.0.3", "127.0.0.1"}});
  server.setRoute("/", test::body("reached"));
  test::answerName("stalled.test", {{"127.0.0.1"}, 20s});
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    const char* host;
    bool reached;
  };
  const Case kCases[] = {
      {"2 s for each silent address, then the server's", 6000ms, "spread.test", true},
      {"no share under 2 s: nothing is left for the third", 4000ms, "spread.test", false},
      {"a look-up that stalls", 2000ms, "stalled.test", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpClient limited(HttpClient::Limits{c.limit});
    const std::string url =
        std::string("https://") + c.host + ":" + std::to_string(server.port()) + "/";
    const auto asked = std::chrono::steady_clock::now();
    auto resp = limited.get(url);
    const auto took = std::chrono::steady_clock::now() - asked;
    if (c.reached) {
      ASSERT_TRUE(resp.ok()) << resp.error().message();
      EXPECT_EQ(resp->status, 200);
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_EQ(resp.error().message(), "Get \"" + url + "\": no connection within " +
                                            std::to_string(c.limit.count() / 1000) + "s");
      EXPECT_LT(took, c.limit + 4s);
    }
  }
}

// The store build's engine keeps tens of requests in flight from as many threads: they
// must run at once, each under its own time limits, and one caller's stop or stalled
// server must not hold up the others.
TEST_F(HttpClientTest, ConcurrentRequestsRunAtOnceEachUnderItsOwnLimits) {
  HttpClient quick(HttpClient::Limits{30000ms, 10000ms, 10000ms});
  Route late = test::body(test::makeContent(100000));
  late.delayMs = 3000;
  server.setRoute("/late", late);
  Route stalling;
  stalling.body = std::string(100000, 'x');
  stalling.stallAfter = 1000;
  server.setRoute("/stall", stalling);
  Route never;
  never.delayMs = 60000;
  server.setRoute("/never", never);

  constexpr int kLate = 8;
  std::atomic<int> good = 0;
  std::mutex failuresMutex;
  std::vector<std::string> failures;
  std::string stallError, stopError;
  std::stop_source stopping;
  const auto began = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::duration> lastLate{};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kLate; ++i) {
      threads.emplace_back([&] {
        auto resp = quick.get(server.url("late"));
        auto content = resp.ok() ? readAll(*resp, 4096) : Result<std::string>(resp.error());
        if (content.ok() && *content == late.body) {
          ++good;
          lastLate = std::max(lastLate.load(), std::chrono::steady_clock::now() - began);
        } else {
          std::lock_guard lock(failuresMutex);
          failures.push_back(content.ok() ? "wrong content" : content.error().message());
        }
      });
    }
    threads.emplace_back([&] {
      auto resp = quick.get(server.url("stall"));
      if (!resp.ok()) return;
      auto content = readAll(*resp);
      stallError = content.ok() ? "no error" : content.error().message();
    });
    threads.emplace_back([&] {
      auto resp = quick.get(server.url("never"), stopping.get_token());
      stopError = resp.ok() ? "no error" : resp.error().message();
    });
    std::this_thread::sleep_for(300ms);
    stopping.request_stop();
  }
  EXPECT_EQ(good, kLate) << ::testing::PrintToString(failures);
  EXPECT_EQ(stallError, "no data from the server for 10s");
  EXPECT_EQ(stopError, "Get \"" + server.url("never") + "\": request stopped");
  // One after another the late answers would take 24 seconds.
  EXPECT_LT(lastLate.load(), 15s);
}

}  // namespace
}  // namespace tovin
