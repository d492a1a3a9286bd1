/*
 * Checks a timer heap of (time point, id) entries: Add queues a timer, PopDue hands back one due
 * entry at a time with its Id and When, Cancel removes every timer of an id, and Earliest, Size,
 * Empty and Clear report on or reset what waits. The table-driven test applies each case's adds
 * and cancels in order to a fresh heap, pops at the case's moment, then drains the rest. All times
 * are millisecond offsets from one fixed start, so no test waits on the clock.
 */
#include "uTimerHeap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Clock = TTimerHeap::Clock;
using std::chrono::milliseconds;

// Read once when the binary starts, so every At() in every test counts from the same instant.
const Clock::time_point T0 = Clock::now();
Clock::time_point At(int ms) { return T0 + milliseconds(ms); }

// PopDue yields nothing once no timer is due at now, which ends the loop; an empty or not-yet-due
// heap gives an empty vector.
std::vector<uint64_t> PopAll(TTimerHeap &heap, Clock::time_point now) {
  std::vector<uint64_t> ids;
  while (const auto due = heap.PopDue(now)) ids.push_back(due->Id);
  return ids;
}

struct TOp {
  bool Cancel;  // else add
  int AtMs;
  uint64_t Id;
};
TOp Add(int atMs, uint64_t id) { return TOp{false, atMs, id}; }
TOp Cancel(uint64_t id) { return TOp{true, 0, id}; }

struct TCase {
  std::string Name;
  std::vector<TOp> Ops;
  int NowMs;
  std::vector<uint64_t> Due;  // in the order they come out
  std::vector<uint64_t> Left;  // still waiting after now, earliest first
};

}  // namespace

TEST(TimerHeap, GivesDueTimersEarliestFirstAndEqualTimesInTheOrderAdded) {
  const std::vector<TCase> cases = {
      {"earliest first", {Add(30, 1), Add(10, 2), Add(20, 3)}, 100, {2, 3, 1}, {}},
      {"only what is due, the due moment included", {Add(30, 1), Add(10, 2), Add(20, 3)}, 20, {2, 3}, {1}},
      {"nothing due yet", {Add(30, 1), Add(10, 2)}, 5, {}, {2, 1}},
      {"equal times in the order added", {Add(10, 5), Add(10, 3), Add(10, 4), Add(5, 9), Add(10, 1)}, 10, {9, 5, 3, 4, 1}, {}},
      {"an id added twice comes out twice", {Add(20, 7), Add(10, 7), Add(15, 8)}, 100, {7, 8, 7}, {}},
      {"cancel removes every timer of the id", {Add(10, 1), Add(20, 2), Add(10, 1), Add(15, 3), Cancel(1)}, 100, {3, 2}, {}},
      {"cancel of the earliest moves the next one up", {Add(10, 1), Add(20, 2), Add(30, 3), Cancel(1)}, 25, {2}, {3}},
      {"equal times keep their order after a cancel", {Add(10, 1), Add(10, 2), Add(10, 3), Add(10, 4), Cancel(2)}, 10, {1, 3, 4}, {}},
      {"cancel of an unknown id changes nothing", {Add(10, 1), Cancel(9)}, 10, {1}, {}},
      {"an id added after its cancel counts again", {Add(10, 1), Cancel(1), Add(20, 1)}, 20, {1}, {}},
  };
  // Draining at time_point::max() takes whatever is left, earliest first, so Left is checked in
  // order and the heap must end empty. For "only what is due", popping at 20 yields 2 (due at 10)
  // and 3 (due at exactly 20), and leaves 1 (due at 30).
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    TTimerHeap heap;
    for (const TOp &op : c.Ops)
      if (op.Cancel)
        heap.Cancel(op.Id);
      else
        heap.Add(At(op.AtMs), op.Id);
    EXPECT_EQ(PopAll(heap, At(c.NowMs)), c.Due);
    EXPECT_EQ(heap.Size(), c.Left.size());
    EXPECT_EQ(PopAll(heap, Clock::time_point::max()), c.Left);
    EXPECT_TRUE(heap.Empty());
  }
}

TEST(TimerHeap, EarliestCancelAndClear) {
  TTimerHeap heap;
  // An empty heap reports max() as its earliest moment and pops nothing, even at max().
  EXPECT_EQ(heap.Earliest(), Clock::time_point::max());
  EXPECT_FALSE(heap.PopDue(Clock::time_point::max()));
  heap.Add(At(30), 1);
  heap.Add(At(20), 2);
  EXPECT_EQ(heap.Earliest(), At(20));
  // Cancel is true only when it removed a timer, so the second cancel of 2 is false.
  EXPECT_TRUE(heap.Cancel(2));
  EXPECT_FALSE(heap.Cancel(2));
  EXPECT_EQ(heap.Earliest(), At(30));
  const auto due = heap.PopDue(At(30));
  ASSERT_TRUE(due);
  EXPECT_EQ(due->Id, 1u);
  EXPECT_EQ(due->When, At(30)) << "a repeating timer counts on from the time it was due";
  heap.Add(At(5), 3);
  heap.Clear();
  EXPECT_TRUE(heap.Empty());
  EXPECT_EQ(heap.Earliest(), Clock::time_point::max());
}

TEST(TimerHeap, AThousandShuffledTimersComeOutSorted) {
  TTimerHeap heap;
  constexpr int kCount = 1000;
  // 389 is prime to 1000, so this visits every time once, far from in order.
  for (int i = 0; i < kCount; ++i) heap.Add(At(i * 389 % kCount), uint64_t(i * 389 % kCount));
  // Ids equal their times, so cancelling every multiple of 3 takes out timers scattered through
  // the heap; the rest must still come out in order 1, 2, 4, 5, and so on, all due by At(1000).
  for (int i = 0; i < kCount; i += 3) heap.Cancel(uint64_t(i));
  std::vector<uint64_t> expected;
  for (int i = 0; i < kCount; ++i)
    if (i % 3 != 0) expected.push_back(uint64_t(i));
  EXPECT_EQ(PopAll(heap, At(kCount)), expected);
}
