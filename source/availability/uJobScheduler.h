// Delayed, repeating and one-shot jobs on a pool of worker threads or on the GUI
// thread. Every job belongs to an owner (a window, say) so that the owner can
// remove all of its jobs at once before it goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

using TJobProc = std::function<void()>;
using TJobHandle = uint64_t;

class TJobScheduler {
public:
  // workers 0: a default that suits jobs which mostly wait (probes).
  explicit TJobScheduler(int workers = 0);
  // Drops every waiting job and waits for the worker jobs that are running.
  ~TJobScheduler();
  TJobScheduler(const TJobScheduler &) = delete;
  TJobScheduler &operator=(const TJobScheduler &) = delete;

  // Runs proc once, delay from now. With inMainThread it runs on the GUI thread
  // (through its event loop), otherwise on a worker.
  TJobHandle Delay(TJobProc proc, std::chrono::milliseconds delay, const void *owner, bool inMainThread = false);
  // Runs proc first after firstDelay, then every interval, until its owner's jobs
  // are removed. A run that comes due while the previous one still runs is not skipped.
  TJobHandle Repeat(TJobProc proc, std::chrono::milliseconds firstDelay, std::chrono::milliseconds interval,
                    const void *owner, bool inMainThread = false);
  // Runs proc once, as soon as a worker (or the GUI thread) is free.
  TJobHandle Post(TJobProc proc, const void *owner, bool inMainThread = false);

  // Removes every job of owner (repeating, delayed, queued, posted to the GUI
  // thread), then waits until none of its jobs runs any more. A job of owner
  // running on the calling thread itself is not waited for. Must not be called
  // while a job of owner waits for the calling thread.
  void Clear(const void *owner);
  // Jobs of owner that are running at this moment.
  int Running(const void *owner) const;

  // The process's scheduler.
  static TJobScheduler &Workers();

private:
  struct TState;
  std::shared_ptr<TState> FState;
};
