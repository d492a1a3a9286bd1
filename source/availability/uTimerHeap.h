// Due times of timers, earliest first: a min-heap of (time point, id) shared by
// the ping engine and the job scheduler. What an id stands for is the user's
// business, and so is the locking: the heap itself is not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

class TTimerHeap {
public:
  using Clock = std::chrono::steady_clock;

  struct TDue {
    Clock::time_point When;
    uint64_t Id;
  };

  // Timers due at the same moment come out in the order they were added. An id
  // may be added more than once.
  void Add(Clock::time_point when, uint64_t id);
  // Removes every timer with this id; false when there was none.
  bool Cancel(uint64_t id);
  void Clear();

  bool Empty() const { return FHeap.empty(); }
  size_t Size() const { return FHeap.size(); }
  // The earliest due time; Clock::time_point::max() when there is no timer.
  Clock::time_point Earliest() const;
  // Takes out the earliest timer if it is due at now, else returns nothing.
  std::optional<TDue> PopDue(Clock::time_point now);

private:
  struct TEntry {
    Clock::time_point When;
    uint64_t Order;
    uint64_t Id;
    bool operator>(const TEntry &o) const { return When != o.When ? When > o.When : Order > o.Order; }
  };

  std::vector<TEntry> FHeap;
  uint64_t FNextOrder = 0;
};
