#include "uJobScheduler.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Runs the GUI thread's event loop until done() holds; false when it never did.
bool SpinUntil(const std::function<bool()> &done, int limitMs = 20000) {
  QDeadlineTimer limit(limitMs);
  while (!done()) {
    if (limit.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

void Spin(std::chrono::milliseconds d) {
  QDeadlineTimer limit(int(d.count()));
  while (!limit.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

struct TLog {
  std::mutex Lock;
  std::vector<std::string> Items;
  void Add(const std::string &s) {
    std::lock_guard<std::mutex> l(Lock);
    Items.push_back(s);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> l(Lock);
    return Items;
  }
};

const char kOwnerA = 'a', kOwnerB = 'b';
const void *const A = &kOwnerA;
const void *const B = &kOwnerB;

}  // namespace

TEST(JobScheduler, RunsOnWorkersOrOnTheGuiThreadAsAsked) {
  TJobScheduler s(2);
  QThread *gui = QThread::currentThread();
  std::atomic<QThread *> worker{nullptr}, main{nullptr}, delayedMain{nullptr};
  s.Post([&] { worker = QThread::currentThread(); }, A);
  s.Post([&] { main = QThread::currentThread(); }, A, true);
  s.Delay([&] { delayedMain = QThread::currentThread(); }, 30ms, A, true);
  ASSERT_TRUE(SpinUntil([&] { return worker && main && delayedMain; }));
  EXPECT_NE(worker.load(), gui);
  EXPECT_EQ(main.load(), gui);
  EXPECT_EQ(delayedMain.load(), gui);
}

TEST(JobScheduler, DelayedJobsRunInTheOrderTheyComeDue) {
  TJobScheduler s(1);
  TLog log;
  s.Delay([&] { log.Add("late"); }, 400ms, A);
  s.Delay([&] { log.Add("early"); }, 100ms, A);
  s.Post([&] { log.Add("now"); }, A);
  ASSERT_TRUE(SpinUntil([&] { return log.Get().size() == 3; }));
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"now", "early", "late"}));
}

// A repeating job on either kind of thread runs again and again until its owner
// clears it, and never after Clear has returned; the other owner's job goes on.
TEST(JobScheduler, RepeatingJobsRunUntilTheirOwnerClearsThem) {
  for (bool inMain : {false, true}) {
    SCOPED_TRACE(inMain ? "GUI thread" : "worker");
    TJobScheduler s(2);
    std::atomic<int> a{0}, b{0};
    s.Repeat([&] { ++a; }, 10ms, 20ms, A, inMain);
    s.Repeat([&] { ++b; }, 10ms, 20ms, B, inMain);
    ASSERT_TRUE(SpinUntil([&] { return a >= 3 && b >= 3; }));
    s.Clear(A);
    const int aAtClear = a, bAtClear = b;
    Spin(200ms);
    EXPECT_EQ(a.load(), aAtClear);
    EXPECT_GT(b.load(), bAtClear);
  }
}

// Clear returns only after the owner's running job has finished, and jobs of the
// owner still queued behind it never start.
TEST(JobScheduler, ClearWaitsForRunningJobsAndDropsQueuedOnes) {
  TJobScheduler s(1);
  std::atomic<bool> started{false}, finished{false};
  std::atomic<int> queuedA{0}, queuedB{0};
  s.Post(
      [&] {
        started = true;
        std::this_thread::sleep_for(300ms);
        finished = true;
      },
      A);
  for (int i = 0; i < 5; ++i) s.Post([&] { ++queuedA; }, A);
  s.Delay([&] { ++queuedA; }, 50ms, A);
  s.Post([&] { ++queuedB; }, B);
  while (!started) std::this_thread::yield();
  EXPECT_EQ(s.Running(A), 1);
  s.Clear(A);
  EXPECT_TRUE(finished.load()) << "Clear returned while the owner's job was still running";
  EXPECT_EQ(s.Running(A), 0);
  ASSERT_TRUE(SpinUntil([&] { return queuedB == 1; }));
  Spin(100ms);
  EXPECT_EQ(queuedA.load(), 0);
}

TEST(JobScheduler, GuiThreadJobPostedBeforeClearNeverRuns) {
  TJobScheduler s(1);
  std::atomic<bool> ran{false}, other{false};
  s.Post([&] { ran = true; }, A, true);
  s.Post([&] { other = true; }, B, true);
  s.Clear(A);  // the posted event is already in the GUI thread's queue
  ASSERT_TRUE(SpinUntil([&] { return other.load(); }));
  EXPECT_FALSE(ran.load());
}

TEST(JobScheduler, ClearFromInsideAJobOfTheSameOwnerDoesNotWaitForItself) {
  TJobScheduler s(2);
  std::atomic<int> later{0};
  std::atomic<bool> done{false};
  s.Repeat([&] { ++later; }, 1h, 1h, A);
  s.Post(
      [&] {
        s.Clear(A);
        done = true;
      },
      A);
  ASSERT_TRUE(SpinUntil([&] { return done.load(); }));
  std::atomic<bool> guiDone{false};
  s.Post(
      [&] {
        s.Clear(B);
        guiDone = true;
      },
      B, true);
  ASSERT_TRUE(SpinUntil([&] { return guiDone.load(); }));
  EXPECT_EQ(later.load(), 0);
}

TEST(JobScheduler, AFailingJobDoesNotStopItsWorker) {
  TJobScheduler s(1);
  std::atomic<bool> after{false};
  s.Post([] { throw std::runtime_error("probe failed"); }, A);
  s.Post([&] { after = true; }, A);
  ASSERT_TRUE(SpinUntil([&] { return after.load(); }));
  EXPECT_EQ(s.Running(A), 0);
}

// Jobs added from another thread while the timer thread waits for the earliest one
// move the timers to new memory again and again; the wait must not read the old.
// (A fault here shows as a use after free under AddressSanitizer.)
TEST(JobScheduler, AddingJobsWhileTheTimerWaitsIsSafe) {
  TJobScheduler s(1);
  std::atomic<int> ran{0};
  std::thread adder([&] {
    for (int i = 0; i < 1000; ++i) {
      // Later and earlier than the one waited for, so the earliest changes too.
      s.Delay([&] { ++ran; }, i % 3 == 0 ? 2h - std::chrono::seconds(i) : 3h, A);
      // Room for the timer thread to wake and wait again before the next one.
      std::this_thread::sleep_for(100us);
    }
  });
  adder.join();
  s.Clear(A);
  EXPECT_EQ(ran.load(), 0);
}

TEST(JobScheduler, DestroyingTheSchedulerWaitsForWorkersAndDropsTheRest) {
  std::atomic<bool> finished{false};
  std::atomic<int> dropped{0};
  {
    TJobScheduler s(1);
    std::atomic<bool> started{false};
    s.Post(
        [&] {
          started = true;
          std::this_thread::sleep_for(100ms);
          finished = true;
        },
        A);
    s.Post([&] { ++dropped; }, A, true);
    s.Delay([&] { ++dropped; }, 10ms, A);
    while (!started) std::this_thread::yield();
  }
  EXPECT_TRUE(finished.load());
  Spin(100ms);
  EXPECT_EQ(dropped.load(), 0);
}

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
