// The UI queue: first in, first out from any thread; dropped on quit; safe after the
// application is gone. Bound values: widgets show the holder's value.
#include "toolkit/ui_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "toolkit/application.h"
#include "toolkit/binding.h"
#include "toolkit/widgets.h"

namespace toolkit {
namespace {

TEST(UiQueue, RunsInPostingOrderOnePerThreadAndWakesPerPost) {
  std::atomic<int> wakes = 0;
  UiQueue queue([&] { ++wakes; });
  std::vector<int> seen;  // touched only by functions, which run on this thread
  static constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        queue.post([&seen, t, i] { seen.push_back(t * kPerThread + i); });
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(queue.runPending(), 4u * kPerThread);
  EXPECT_EQ(wakes, 4 * kPerThread);
  // Each thread's functions ran in the order it posted them.
  std::vector<int> last(4, -1);
  for (int v : seen) {
    EXPECT_GT(v, last[v / kPerThread]);
    last[v / kPerThread] = v;
  }
}

TEST(UiQueue, FunctionsPostedWhileRunningWaitForTheNextRound) {
  UiQueue queue;
  std::vector<std::string> seen;
  queue.post([&] {
    seen.push_back("a");
    queue.post([&] { seen.push_back("c"); });
  });
  queue.post([&] { seen.push_back("b"); });
  EXPECT_EQ(queue.runPending(), 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(queue.runPending(), 1u);
  EXPECT_EQ(seen.back(), "c");
}

TEST(UiQueue, QuittingDropsWhatIsQueuedAndWhatComesLater) {
  UiQueue queue;
  std::vector<int> seen;
  queue.post([&] { seen.push_back(1); });
  queue.post([&] {
    seen.push_back(2);
    queue.close();  // the quit, posted like any other function
  });
  queue.post([&] { seen.push_back(3); });
  EXPECT_EQ(queue.runPending(), 2u);
  queue.post([&] { seen.push_back(4); });
  EXPECT_EQ(queue.runPending(), 0u);
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_TRUE(queue.closed());
}

TEST(UiQueue, DroppedFunctionsReleaseWhatTheyHold) {
  UiQueue queue;
  auto held = std::make_shared<int>(7);
  queue.post([held] {});
  EXPECT_EQ(held.use_count(), 2);
  queue.close();
  EXPECT_EQ(held.use_count(), 1);
}

TEST(UiQueue, AWorkerMayPostAfterTheApplicationIsGone) {
  std::shared_ptr<UiQueue> queue;
  {
    Application app;
    queue = app.queue();
    app.post([] {});
    app.quit();
  }
  bool ran = false;
  queue->post([&] { ran = true; });  // must neither crash nor run
  EXPECT_EQ(queue->runPending(), 0u);
  EXPECT_FALSE(ran);
}

TEST(Bound, WidgetsShowTheHolderFromTheMomentTheyAreBound) {
  auto text = makeBoundText("Downloading...");
  Label label("before");
  label.bind(text);
  EXPECT_EQ(label.text(), "Downloading...");
  text->set("Download (1/3): x");
  EXPECT_EQ(label.text(), "Download (1/3): x");
  label.setText("set through the label");
  EXPECT_EQ(text->get(), "set through the label");

  auto value = makeBoundNumber(0);
  ProgressBar bar;
  bar.setValue(0.9);
  bar.bind(value);
  EXPECT_EQ(bar.value(), 0);
  value->set(2.0 / 3);
  EXPECT_EQ(bar.value(), 2.0 / 3);
}

}  // namespace
}  // namespace toolkit
