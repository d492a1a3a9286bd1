// A locked first-in-first-out queue of untyped pointers whose list nodes come from
// one process-wide pool, so that pushing and popping stop allocating once warm.
#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>

struct TQueueData;
using PQueueData = TQueueData *;

struct TQueueData {
  void *Data = nullptr;
  PQueueData Next = nullptr;
};

// Raised for a programming error the code checks for (a null node given back to the pool).
class EAssertionFailed : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

class TQueueDataPool {
public:
  explicit TQueueDataPool(int32_t AMaxSize);
  ~TQueueDataPool();
  TQueueDataPool(const TQueueDataPool &) = delete;
  TQueueDataPool &operator=(const TQueueDataPool &) = delete;

  // A node with Data and Next cleared: a spare one when there is one, else a new one.
  PQueueData Pop();
  // Keeps the node for reuse unless AMaxSize spares are held already, then releases it.
  // A null node raises EAssertionFailed.
  void Push(PQueueData pvQueueData);

  int32_t Count() const; // spare nodes held now
  int32_t Size() const { return FSize; }

private:
  PQueueData FFirst = nullptr;
  int32_t FCount = 0;
  const int32_t FSize;
  mutable std::mutex FLocker;
};

// The pool every queue uses unless it is given another: at most 10240 spare nodes.
TQueueDataPool &QueueDataPool();

class TBaseQueue {
public:
  // A null pool means the process-wide one.
  explicit TBaseQueue(TQueueDataPool *pool = nullptr);
  // Items still queued are not freed (the queue never owns them): drain first.
  ~TBaseQueue();
  TBaseQueue(const TBaseQueue &) = delete;
  TBaseQueue &operator=(const TBaseQueue &) = delete;

  const QString &Name() const { return FName; }

  void Push(void *AData);
  // Puts the item in front, so it is popped next.
  void AddToHead(void *AData);
  // Null when the queue is empty (or when a null item was queued).
  void *Pop();
  // False when the queue was empty; true may carry a null item.
  bool Pop(void *&outPointer);
  // An unlocked snapshot.
  int32_t size() const { return FCount.load(std::memory_order_relaxed); }
  bool IsEmpty() const { return size() == 0; }

  // Pops until empty and deletes every non-null item as a T.
  template <class T>
  void FreeDataObject() {
    void *p = nullptr;
    while (Pop(p)) delete static_cast<T *>(p);
  }
  // Pops until empty and releases every non-null item with std::free (items made
  // with std::malloc); no destructor runs.
  void DisposeAllData();

private:
  void Release(PQueueData node);

  QString FName;
  TQueueDataPool *FPool;
  std::mutex FLocker;
  // Written under FLocker; read without it only by size().
  std::atomic<int32_t> FCount{0};
  PQueueData FHead = nullptr;
  PQueueData FTail = nullptr;
};
