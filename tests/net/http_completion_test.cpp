// The client's completion interface: many transfers on the one I/O thread, back-pressure,
// cancellation, and an end told exactly once, on the real loopback server.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "net/http_client_fixture.h"
#include "support/https_server.h"
#include "support/test_support.h"

namespace tovin {
namespace {

using test::Route;
using namespace std::chrono_literals;

// What one sink was told, and in which order; the test's thread reads it under the mutex.
// `pauseEvery` makes it say "not now" each time it has taken that many bytes more, and
// `log` (shared by several sinks) notes which sink each piece of data went to.
class Recorder : public HttpClient::Sink {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<int> dataBy;
  };
  explicit Recorder(int id = 0, size_t pauseEvery = 0, Log* log = nullptr)
      : id_(id), pauseEvery_(pauseEvery), log_(log) {}

  void onHeaders(int status, const HttpClient::Headers&) override {
    std::lock_guard lock(mutex);
    events.push_back("headers");
    this->status = status;
    note();
  }
  bool onData(const char* data, size_t size) override {
    std::lock_guard lock(mutex);
    note();
    if (paused) misplaced = "data while paused";
    if (pauseEvery_ > 0 && sincePause >= pauseEvery_) {
      sincePause = 0;
      paused = true;
      ++pauses;
      changed.notify_all();
      return false;
    }
    if (events.empty() || events.back() != "data") events.push_back("data");
    body.append(data, size);
    sincePause += size;
    if (log_ != nullptr) {
      std::lock_guard shared(log_->mutex);
      log_->dataBy.push_back(id_);
    }
    changed.notify_all();
    return true;
  }
  void onEnd(Status end) override {
    std::lock_guard lock(mutex);
    note();
    events.push_back("end");
    ++ends;
    this->end = std::move(end);
    changed.notify_all();
  }

  // The test's side.
  bool waitUntil(const std::function<bool()>& ready, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, ready);
  }
  bool waitForEnd() {
    return waitUntil([&] { return ends > 0; });
  }
  // Under `mutex`: the end's text, or "ok".
  std::string endText() const {
    if (!end) return "(no end)";
    return end->ok() ? "ok" : end->error().message();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;  // "headers", "data" (once per run of data), "end"
  int status = 0;
  std::string body;
  int ends = 0;
  std::optional<Status> end;
  bool paused = false;
  size_t sincePause = 0;
  int pauses = 0;
  std::string misplaced;  // a call the contract rules out
  std::vector<std::thread::id> threads;

 private:
  void note() {
    if (std::find(threads.begin(), threads.end(), std::this_thread::get_id()) == threads.end()) {
      threads.push_back(std::this_thread::get_id());
    }
    if (ends > 0) misplaced = "a call after the end";
  }
  int id_;
  size_t pauseEvery_;
  Log* log_;
};

// Throttled bodies started together arrive interleaved, all of them moving before any has
// ended, every sink called on the same one thread, which is not the caller's.
TEST_F(HttpClientTest, ManyTransfersInFlightOnTheOneIoThread) {
  constexpr int kTransfers = 8;
  Recorder::Log log;
  std::vector<std::shared_ptr<Recorder>> sinks;
  std::vector<HttpClient::Transfer> transfers;
  std::vector<std::string> bodies;
  for (int i = 0; i < kTransfers; ++i) {
    Route r;
    r.body = test::makeContent(12000, i + 1);
    r.bytesPerSecond = 12000;
    bodies.push_back(r.body);
    server.setRoute("/slow" + std::to_string(i), r);
  }
  for (int i = 0; i < kTransfers; ++i) {
    sinks.push_back(std::make_shared<Recorder>(i, 0, &log));
    auto t = client.start(server.url("slow" + std::to_string(i)), sinks.back());
    ASSERT_TRUE(t.ok()) << t.error().message();
    transfers.push_back(std::move(*t));
  }
  std::optional<std::thread::id> io;
  for (int i = 0; i < kTransfers; ++i) {
    SCOPED_TRACE(i);
    Recorder& s = *sinks[i];
    ASSERT_TRUE(s.waitForEnd());
    std::lock_guard lock(s.mutex);
    EXPECT_EQ(s.endText(), "ok") << s.endText();
    EXPECT_EQ(s.status, 200);
    EXPECT_TRUE(s.body == bodies[i]) << s.body.size() << " bytes";
    EXPECT_EQ(s.events, (std::vector<std::string>{"headers", "data", "end"}));
    ASSERT_EQ(s.threads.size(), 1u);
    if (!io) io = s.threads[0];
    EXPECT_EQ(s.threads[0], *io);
    EXPECT_NE(s.threads[0], std::this_thread::get_id());
  }
  std::lock_guard lock(log.mutex);
  std::map<int, size_t> first, last;
  for (size_t k = 0; k < log.dataBy.size(); ++k) {
    first.try_emplace(log.dataBy[k], k);
    last[log.dataBy[k]] = k;
  }
  size_t latestFirst = 0, earliestLast = log.dataBy.size();
  for (int i = 0; i < kTransfers; ++i) {
    latestFirst = std::max(latestFirst, first[i]);
    earliestLast = std::min(earliestLast, last[i]);
  }
  EXPECT_LT(latestFirst, earliestLast) << "some transfer ended before another began";
}

// A sink that says "not now" every 256 KiB, resumed from another thread, gets a large body
// whole, never a byte twice, and nothing while paused; a pause longer than the silence
// limit is not the server's silence.
TEST_F(HttpClientTest, BackPressurePausesAndResumesWithoutLosingAByte) {
  HttpClient quickSilence(HttpClient::Limits{30000ms, 10000ms, 2000ms});
  const std::string big = test::makeContent(8 << 20);
  Route r;
  r.body = big;
  server.setRoute("/big", r);
  auto sink = std::make_shared<Recorder>(0, 256 * 1024);
  auto t = quickSilence.start(server.url("big"), sink);
  ASSERT_TRUE(t.ok()) << t.error().message();
  for (int pause = 1;; ++pause) {
    ASSERT_TRUE(sink->waitUntil([&] { return sink->paused || sink->ends > 0; }));
    {
      std::lock_guard lock(sink->mutex);
      if (sink->ends > 0) break;
      sink->paused = false;
    }
    // The third pause outlasts the silence limit.
    if (pause == 3) std::this_thread::sleep_for(3000ms);
    t->resume();
  }
  std::lock_guard lock(sink->mutex);
  EXPECT_EQ(sink->endText(), "ok");
  EXPECT_TRUE(sink->body == big) << sink->body.size() << " bytes";
  EXPECT_GE(sink->pauses, 30);
  EXPECT_EQ(sink->misplaced, "");
  EXPECT_EQ(sink->ends, 1);
}

// However a transfer is given up, in the middle of its body or before its headers, its
// sink hears "request stopped" once, and nothing after.
TEST_F(HttpClientTest, CancelledTransfersEndOnceWithRequestStopped) {
  enum class How { cancel, stopToken, release };
  struct Case {
    const char* name;
    How how;
    bool beforeHeaders;
  };
  const Case kCases[] = {
      {"cancel mid-body", How::cancel, false},
      {"stop token mid-body", How::stopToken, false},
      {"handle released mid-body", How::release, false},
      {"cancel before the headers", How::cancel, true},
      {"stop token before the headers", How::stopToken, true},
  };
  Route slow;
  slow.body = std::string(1 << 20, 's');
  slow.bytesPerSecond = 20000;
  server.setRoute("/slow", slow);
  Route late;
  late.delayMs = 30000;
  server.setRoute("/late", late);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string url = server.url(c.beforeHeaders ? "late" : "slow");
    auto sink = std::make_shared<Recorder>();
    std::stop_source stop;
    auto t = client.start(url, sink, stop.get_token());
    ASSERT_TRUE(t.ok()) << t.error().message();
    if (c.beforeHeaders) {
      ASSERT_TRUE(test::waitFor([&] { return !server.requests().empty(); }, 10s));
    } else {
      ASSERT_TRUE(sink->waitUntil([&] { return !sink->body.empty(); }));
    }
    switch (c.how) {
      case How::cancel:
        t->cancel();
        break;
      case How::stopToken:
        stop.request_stop();
        break;
      case How::release:
        *t = HttpClient::Transfer();
        break;
    }
    ASSERT_TRUE(sink->waitForEnd());
    std::this_thread::sleep_for(200ms);  // time for anything the contract rules out
    std::lock_guard lock(sink->mutex);
    EXPECT_EQ(sink->endText(),
              c.beforeHeaders ? "Get \"" + url + "\": request stopped" : "request stopped");
    EXPECT_EQ(sink->end->error().kind(), ErrorKind::Stopped);
    EXPECT_EQ(sink->ends, 1);
    EXPECT_EQ(sink->misplaced, "");
    EXPECT_LT(sink->body.size(), slow.body.size());
    server.clearRequests();
  }
}

// A status is the sink's to judge; a failure before the response reads like get()'s, one
// in the body like a body read's. Redirects are told, not followed.
TEST_F(HttpClientTest, StatusesAndFailuresComeToTheSinkOnce) {
  Route missing;
  missing.status = 404;
  missing.body = "not here";
  server.setRoute("/missing", missing);
  Route moved;
  moved.status = 302;
  moved.headers = {{"Location", "/elsewhere"}};
  server.setRoute("/moved", moved);
  Route cut;
  cut.body = std::string(100000, 'c');
  cut.cutAfter = 1000;
  server.setRoute("/cut", cut);
  Route dropped;
  dropped.drop = Route::Drop::always;
  server.setRoute("/dropped", dropped);
  struct Case {
    const char* path;
    int status;
    std::string body;
    std::string end;  // "ok", the whole text, or for a request error its beginning
    std::vector<std::string> events;
  };
  const std::vector<std::string> kWhole{"headers", "data", "end"};
  const std::vector<std::string> kNoBody{"headers", "end"};
  const Case kCases[] = {
      {"missing", 404, "not here", "ok", kWhole},
      {"moved", 302, "", "ok", kNoBody},
      {"cut", 200, std::string(1000, 'c'), "unexpected EOF", kWhole},
      {"dropped", 0, "", "Get \"" + server.url("dropped") + "\": ", {"end"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    server.clearRequests();
    HttpClient fresh;  // a request dropped on a kept connection would be sent again
    auto sink = std::make_shared<Recorder>();
    auto t = fresh.start(server.url(c.path), sink);
    ASSERT_TRUE(t.ok()) << t.error().message();
    ASSERT_TRUE(sink->waitForEnd());
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(sink->mutex);
    EXPECT_EQ(sink->status, c.status);
    EXPECT_EQ(sink->body, c.body);
    EXPECT_EQ(sink->endText().rfind(c.end, 0), 0u) << sink->endText();
    EXPECT_EQ(sink->events, c.events);
    EXPECT_EQ(sink->ends, 1);
    EXPECT_EQ(server.requests().size(), 1u);
  }
  // A request that cannot be made fails at the start, and its sink hears nothing.
  auto sink = std::make_shared<Recorder>();
  auto refused = client.start("http://127.0.0.1/", sink);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "Get \"http://127.0.0.1/\": unsupported protocol scheme \"http\"");
  EXPECT_TRUE(sink->events.empty());
}

// A sink may start the next transfer from its own end, on the I/O thread: a driver that
// keeps a count of transfers in flight needs no thread of its own.
TEST_F(HttpClientTest, ASinkStartsTheNextTransferFromItsEnd) {
  server.setRoute("/next", test::body("n"));
  struct Chain : HttpClient::Sink {
    HttpClient* client = nullptr;
    std::string url;
    std::mutex mutex;
    std::condition_variable done;
    int left = 20, ended = 0;
    std::string failure;
    std::vector<HttpClient::Transfer> started;
    void onHeaders(int, const HttpClient::Headers&) override {}
    bool onData(const char*, size_t) override { return true; }
    void onEnd(Status end) override {
      std::lock_guard lock(mutex);
      ++ended;
      if (!end.ok()) failure = end.error().message();
      if (--left > 0) startNext();
      done.notify_all();
    }
    void startNext() {
      // Each link is a sink of its own that tells this one of its end.
      struct Link : HttpClient::Sink {
        Chain* chain;
        explicit Link(Chain* c) : chain(c) {}
        void onHeaders(int, const HttpClient::Headers&) override {}
        bool onData(const char*, size_t) override { return true; }
        void onEnd(Status end) override { chain->onEnd(std::move(end)); }
      };
      auto t = client->start(url, std::make_shared<Link>(this));
      if (!t.ok()) {
        failure = t.error().message();
        return;
      }
      started.push_back(std::move(*t));
    }
  };
  Chain chain;
  chain.client = &client;
  chain.url = server.url("next");
  {
    std::lock_guard lock(chain.mutex);
    chain.startNext();
  }
  std::unique_lock lock(chain.mutex);
  ASSERT_TRUE(chain.done.wait_for(lock, 60s, [&] { return chain.left == 0; }));
  EXPECT_EQ(chain.failure, "");
  EXPECT_EQ(chain.ended, 20);
  chain.started.clear();
}

}  // namespace
}  // namespace tovin
