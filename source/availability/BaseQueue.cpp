/*
 * Implements the node pool and the queues built on it. The pool is a mutex-guarded stack of spare
 * nodes, capped at the size it was built with. A queue takes a node from its pool on each push and
 * gives it back on each pop and when it is destroyed. The queue keeps head, tail and count under
 * its own mutex and passes item pointers through untouched; only DisposeAllData and FreeDataObject
 * free items.
 */
#include "BaseQueue.h"

#include <cstdlib>

TQueueDataPool::TQueueDataPool(int32_t AMaxSize) : FSize(AMaxSize) {}

TQueueDataPool::~TQueueDataPool() {
  std::lock_guard<std::mutex> lock(FLocker);
  while (FFirst) {
    PQueueData next = FFirst->Next;
    delete FFirst;
    FFirst = next;
  }
  FCount = 0;
}

PQueueData TQueueDataPool::Pop() {
  PQueueData node = nullptr;
  {
    std::lock_guard<std::mutex> lock(FLocker);
    if (FFirst) {
      node = FFirst;
      FFirst = node->Next;
      --FCount;
    }
  }
  // The allocation happens after the lock is released, so an empty pool does not hold up other
  // threads.
  if (!node) node = new TQueueData;
  node->Data = nullptr;
  node->Next = nullptr;
  return node;
}

void TQueueDataPool::Push(PQueueData pvQueueData) {
  if (!pvQueueData) throw EAssertionFailed("Assertion failure (BaseQueue, line 442)");
  {
    std::lock_guard<std::mutex> lock(FLocker);
    // At the cap the node is deleted instead of kept: with the shared pool holding 10240 spares,
    // the 10241st node given back is freed.
    if (FCount < FSize) {
      pvQueueData->Next = FFirst;
      FFirst = pvQueueData;
      ++FCount;
      return;
    }
  }
  delete pvQueueData;
}

int32_t TQueueDataPool::Count() const {
  std::lock_guard<std::mutex> lock(FLocker);
  return FCount;
}

TQueueDataPool &QueueDataPool() {
  static TQueueDataPool pool(10240);
  return pool;
}

TBaseQueue::TBaseQueue(TQueueDataPool *pool)
    : FName(QStringLiteral("BaseQueue")), FPool(pool ? pool : &QueueDataPool()) {}

TBaseQueue::~TBaseQueue() {
  // Nodes still linked go back to the pool; their items stay with whoever queued them.
  PQueueData node = FHead;
  while (node) {
    PQueueData next = node->Next;
    Release(node);
    node = next;
  }
}

void TBaseQueue::Push(void *AData) {
  // The node comes from the pool before the queue lock is taken, and Pop gives it back after that
  // lock is released, so the two locks are never held together.
  PQueueData node = FPool->Pop();
  node->Data = AData;
  std::lock_guard<std::mutex> lock(FLocker);
  if (FTail)
    FTail->Next = node;
  else
    FHead = node;
  FTail = node;
  FCount.fetch_add(1, std::memory_order_relaxed);
}

void TBaseQueue::AddToHead(void *AData) {
  PQueueData node = FPool->Pop();
  node->Data = AData;
  std::lock_guard<std::mutex> lock(FLocker);
  node->Next = FHead;
  FHead = node;
  if (!FTail) FTail = node;
  FCount.fetch_add(1, std::memory_order_relaxed);
}

bool TBaseQueue::Pop(void *&outPointer) {
  PQueueData node;
  {
    std::lock_guard<std::mutex> lock(FLocker);
    node = FHead;
    if (!node) return false;
    FHead = node->Next;
    // Emptying the queue must clear the tail too, or the next Push would link onto a node already
    // back in the pool.
    if (!FHead) FTail = nullptr;
    FCount.fetch_sub(1, std::memory_order_relaxed);
  }
  outPointer = node->Data;
  Release(node);
  return true;
}

void *TBaseQueue::Pop() {
  void *p = nullptr;
  Pop(p);
  return p;
}

void TBaseQueue::DisposeAllData() {
  void *p = nullptr;
  while (Pop(p)) std::free(p);
}

void TBaseQueue::Release(PQueueData node) {
  node->Data = nullptr;
  node->Next = nullptr;
  FPool->Push(node);
}
