/*
 * Schedules jobs for one timer thread and a pool of worker threads, all sharing one mutex-guarded
 * TState. Delay and Repeat keep the job in Timed and its id in the timer heap. The timer thread
 * pops due ids and hands each job either to the Work queue the workers drain or, for main-thread
 * jobs, to the Qt event loop as a queued call. Clear raises the owner's generation, so a copy
 * already handed on is refused when Run checks it, and then waits on DoneCv for the owner's
 * running count to drop.
 */
#include "uJobScheduler.h"

#include "uTimerHeap.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {
using Clock = std::chrono::steady_clock;
}

// Generation is compared with the owner's current entry in Generations at each check; once Clear
// has raised that entry, this job never runs again.
struct TJob {
  TJobHandle Id;
  const void *Owner;
  TJobProc Proc;
  std::chrono::milliseconds Interval; // zero: runs once
  bool InMainThread;
  uint64_t Generation; // the owner's generation when the job was made
};
using PJob = std::shared_ptr<TJob>;

// The job running on this thread, so that Clear from inside it does not wait for itself.
thread_local const TJob *GRunningHere = nullptr;

struct TJobScheduler::TState : std::enable_shared_from_this<TJobScheduler::TState> {
  mutable std::mutex Lock;
  std::condition_variable WorkCv;
  std::condition_variable TimerCv;
  std::condition_variable DoneCv;
  TTimerHeap Timers;                          // by job id
  std::unordered_map<TJobHandle, PJob> Timed; // the jobs waiting in Timers
  std::deque<PJob> Work;
  std::unordered_map<const void *, uint64_t> Generations;
  std::unordered_map<const void *, int> RunningJobs;
  std::vector<std::thread> Threads;
  uint64_t NextId = 0;
  bool Stopping = false;

  // An owner with no entry counts as generation 0: a job made before any Clear carries 0, and
  // after the first Clear the owner is at 1, so that job is cancelled while jobs made afterwards
  // carry 1.
  bool Cancelled(const TJob &job) const {
    const auto it = Generations.find(job.Owner);
    return Stopping || (it != Generations.end() ? it->second : 0) != job.Generation;
  }

  PJob Make(TJobProc proc, std::chrono::milliseconds interval, const void *owner, bool inMain) {
    const auto it = Generations.find(owner);
    return std::make_shared<TJob>(
        TJob{++NextId, owner, std::move(proc), interval, inMain, it != Generations.end() ? it->second : 0});
  }

  // insert_or_assign because a repeating job comes back here under the same id after each run; the
  // notify lets the timer thread recompute its wait when an earlier time arrives.
  void AddTimer(Clock::time_point when, PJob job) {
    const TJobHandle id = job->Id;
    Timed.insert_or_assign(id, std::move(job));
    Timers.Add(when, id);
    TimerCv.notify_one();
  }

  // Lock held.
  void Dispatch(const PJob &job) {
    if (!job->InMainThread) {
      Work.push_back(job);
      WorkCv.notify_one();
      return;
    }
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) return;
    // The queued call may run after the scheduler is gone; then lock fails and nothing runs.
    std::weak_ptr<TState> self = weak_from_this();
    QMetaObject::invokeMethod(
        app,
        [self, job] {
          if (auto state = self.lock()) state->Run(job);
        },
        Qt::QueuedConnection);
  }

  // The cancel check and the count increment share one lock hold, so a Clear either stops the job
  // here or sees it counted and waits for it.
  void Run(const PJob &job) {
    {
      std::lock_guard<std::mutex> lock(Lock);
      if (Cancelled(*job)) return;
      ++RunningJobs[job->Owner];
    }
    const TJob *outer = GRunningHere;
    GRunningHere = job.get();
    try {
      job->Proc();
    } catch (...) {
      // A failing job must not take its worker down; the job reports its own failures.
    }
    GRunningHere = outer;
    std::lock_guard<std::mutex> lock(Lock);
    // Zero counts are erased, so RunningJobs holds only owners with running jobs; notify_all
    // because Clear calls for different owners wait on the same DoneCv.
    if (--RunningJobs[job->Owner] == 0) RunningJobs.erase(job->Owner);
    DoneCv.notify_all();
  }

  void WorkerLoop() {
    pthread_setname_np(pthread_self(), "deskfleet-job");
    for (;;) {
      PJob job;
      {
        std::unique_lock<std::mutex> lock(Lock);
        WorkCv.wait(lock, [this] { return Stopping || !Work.empty(); });
        if (Stopping) return;
        job = std::move(Work.front());
        Work.pop_front();
      }
      Run(job);
    }
  }

  void TimerLoop() {
    pthread_setname_np(pthread_self(), "deskfleet-timer");
    std::unique_lock<std::mutex> lock(Lock);
    for (;;) {
      if (Stopping) return;
      if (Timers.Empty()) {
        TimerCv.wait(lock);
        continue;
      }
      const Clock::time_point now = Clock::now();
      if (Timers.Earliest() > now) {
        // A copy: the wait reads the time point again after it wakes, and by then a
        // job added meanwhile may have moved the timers to new memory.
        const Clock::time_point due = Timers.Earliest();
        TimerCv.wait_until(lock, due);
        continue;
      }
      const TTimerHeap::TDue due = *Timers.PopDue(now);
      // Clear and the destructor remove an id from Timers and Timed together, so the popped id
      // still has its job here.
      const auto timed = Timed.find(due.Id);
      PJob job = std::move(timed->second);
      Timed.erase(timed);
      if (Cancelled(*job)) continue;
      Dispatch(job);
      // The next run counts from the due time, not from now, so the cadence does not drift: due at
      // 10.0 s, interval 500 ms, now 10.1 s gives 10.5 s; after a stall to 12.0 s it gives 12.5 s.
      // The job is dispatched even if its previous run is still going.
      if (job->Interval.count() > 0) {
        Clock::time_point next = due.When + job->Interval;
        // After a long stall, carry on from now rather than firing all missed runs.
        if (next <= now) next = now + job->Interval;
        AddTimer(next, job);
      }
    }
  }
};

TJobScheduler::TJobScheduler(int workers) : FState(std::make_shared<TState>()) {
  // 4 hardware threads give max(8, 8) = 8 workers; 16 give 32.
  if (workers <= 0) workers = std::max(8, 2 * int(std::thread::hardware_concurrency()));
  std::lock_guard<std::mutex> lock(FState->Lock);
  TState *s = FState.get();
  s->Threads.emplace_back([s] { s->TimerLoop(); });
  for (int i = 0; i < workers; ++i) s->Threads.emplace_back([s] { s->WorkerLoop(); });
}

TJobScheduler::~TJobScheduler() {
  {
    std::lock_guard<std::mutex> lock(FState->Lock);
    FState->Stopping = true;
    FState->Timers.Clear();
    FState->Timed.clear();
    FState->Work.clear();
  }
  FState->WorkCv.notify_all();
  FState->TimerCv.notify_all();
  for (auto &t : FState->Threads) t.join();
}

TJobHandle TJobScheduler::Delay(TJobProc proc, std::chrono::milliseconds delay, const void *owner, bool inMainThread) {
  std::lock_guard<std::mutex> lock(FState->Lock);
  PJob job = FState->Make(std::move(proc), std::chrono::milliseconds(0), owner, inMainThread);
  FState->AddTimer(Clock::now() + delay, job);
  return job->Id;
}

TJobHandle TJobScheduler::Repeat(TJobProc proc, std::chrono::milliseconds firstDelay,
                                 std::chrono::milliseconds interval, const void *owner, bool inMainThread) {
  std::lock_guard<std::mutex> lock(FState->Lock);
  // The interval is raised to at least 1 ms because zero would mark the job as run-once.
  PJob job = FState->Make(std::move(proc), std::max(interval, std::chrono::milliseconds(1)), owner, inMainThread);
  FState->AddTimer(Clock::now() + firstDelay, job);
  return job->Id;
}

TJobHandle TJobScheduler::Post(TJobProc proc, const void *owner, bool inMainThread) {
  std::lock_guard<std::mutex> lock(FState->Lock);
  PJob job = FState->Make(std::move(proc), std::chrono::milliseconds(0), owner, inMainThread);
  FState->Dispatch(job);
  return job->Id;
}

void TJobScheduler::Clear(const void *owner) {
  TState &s = *FState;
  std::vector<PJob> dropped; // their procs are destroyed outside the lock
  std::unique_lock<std::mutex> lock(s.Lock);
  // Raising the generation first also refuses jobs already taken off Work by a worker or queued on
  // the event loop but not yet inside Run.
  ++s.Generations[owner];
  auto ofOwner = [owner](const PJob &j) { return j->Owner == owner; };
  for (auto it = s.Timed.begin(); it != s.Timed.end();) {
    if (!ofOwner(it->second)) {
      ++it;
      continue;
    }
    s.Timers.Cancel(it->first);
    dropped.push_back(std::move(it->second));
    it = s.Timed.erase(it);
  }
  for (const PJob &j : s.Work)
    if (ofOwner(j)) dropped.push_back(j);
  std::erase_if(s.Work, ofOwner);
  // A job of owner that calls Clear is itself counted in RunningJobs; allowing that one keeps it
  // from waiting for itself.
  const int self = GRunningHere && GRunningHere->Owner == owner ? 1 : 0;
  s.DoneCv.wait(lock, [&] {
    const auto it = s.RunningJobs.find(owner);
    return (it == s.RunningJobs.end() ? 0 : it->second) <= self;
  });
  // A proc destructor that called back into the scheduler would block on the held mutex, so
  // dropped is emptied only after unlocking.
  lock.unlock();
  dropped.clear();
}

int TJobScheduler::Running(const void *owner) const {
  std::lock_guard<std::mutex> lock(FState->Lock);
  const auto it = FState->RunningJobs.find(owner);
  return it == FState->RunningJobs.end() ? 0 : it->second;
}

TJobScheduler &TJobScheduler::Workers() {
  // Never destroyed: jobs may still run while the process ends.
  static TJobScheduler *scheduler = new TJobScheduler;
  return *scheduler;
}
