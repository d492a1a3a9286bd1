/*
 * Keeps timers in a vector arranged as a heap with std::greater, so front() is the earliest; the
 * Order counter breaks ties between equal times in the order of adding.
 */
#include "uTimerHeap.h"

#include <algorithm>
#include <functional>

void TTimerHeap::Add(Clock::time_point when, uint64_t id) {
  FHeap.push_back(TEntry{when, ++FNextOrder, id});
  std::push_heap(FHeap.begin(), FHeap.end(), std::greater<TEntry>());
}

bool TTimerHeap::Cancel(uint64_t id) {
  // Matching entries may sit anywhere in the vector, so they are erased in one linear pass and the
  // heap is rebuilt.
  const size_t removed = std::erase_if(FHeap, [id](const TEntry &e) { return e.Id == id; });
  if (removed == 0) return false;
  std::make_heap(FHeap.begin(), FHeap.end(), std::greater<TEntry>());
  return true;
}

void TTimerHeap::Clear() { FHeap.clear(); }

TTimerHeap::Clock::time_point TTimerHeap::Earliest() const {
  return FHeap.empty() ? Clock::time_point::max() : FHeap.front().When;
}

std::optional<TTimerHeap::TDue> TTimerHeap::PopDue(Clock::time_point now) {
  if (FHeap.empty() || FHeap.front().When > now) return std::nullopt;
  std::pop_heap(FHeap.begin(), FHeap.end(), std::greater<TEntry>());
  const TEntry due = FHeap.back();
  FHeap.pop_back();
  return TDue{due.When, due.Id};
}
