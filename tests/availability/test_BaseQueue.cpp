/*
 * Checks a queue of untyped pointers and the node pool behind it: the order Push, AddToHead and
 * Pop give, null items, freeing what the queue holds, the pool's limit and reuse, and four
 * producer threads feeding one consumer. The bool form of Pop leaves its argument alone and
 * returns false on an empty queue, while Pop() returns nullptr. A queue built with a pool takes
 * its nodes from it and gives them back there.
 */
#include "BaseQueue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Items are small integers cast to pointers, so order can be checked without allocating anything
// the queue would have to free.
void *Tag(uintptr_t v) { return reinterpret_cast<void *>(v); }
uintptr_t Untag(void *p) { return reinterpret_cast<uintptr_t>(p); }

// Pops with the bool form until it reports empty, so a queued null would come out as 0 rather than
// end the loop.
std::vector<uintptr_t> Drain(TBaseQueue &q) {
  std::vector<uintptr_t> out;
  void *p = nullptr;
  while (q.Pop(p)) out.push_back(Untag(p));
  return out;
}

// Each destructor run bumps the shared counter, showing how many items were deleted.
struct TCounted {
  explicit TCounted(int *deaths) : FDeaths(deaths) {}
  ~TCounted() { ++*FDeaths; }
  int *FDeaths;
};

}  // namespace

TEST(BaseQueue, EmptyQueueGivesNothingAndStaysUsable) {
  TBaseQueue q;
  EXPECT_EQ(q.Name(), QStringLiteral("BaseQueue"));
  void *out = Tag(99);
  EXPECT_FALSE(q.Pop(out));
  EXPECT_EQ(out, Tag(99)) << "an empty pop must leave the out argument alone";
  EXPECT_EQ(q.Pop(), nullptr);
  EXPECT_EQ(q.size(), 0);
  q.Push(Tag(1));
  EXPECT_EQ(Drain(q), std::vector<uintptr_t>{1});
}

// Each row is a script of operations; the drained order shows whether head and
// tail were kept right, above all after the queue ran empty in between.
TEST(BaseQueue, OrderOfPushAddToHeadAndPop) {
  struct Step { char op; uintptr_t v; };  // 'p' push, 'h' add to head, 'o' pop expecting v
  struct Case { const char *name; std::vector<Step> steps; std::vector<uintptr_t> rest; };
  const std::vector<Case> cases = {
      {"fifo", {{'p', 1}, {'p', 2}, {'p', 3}}, {1, 2, 3}},
      {"head first", {{'p', 1}, {'p', 2}, {'h', 9}}, {9, 1, 2}},
      {"head on empty becomes tail too", {{'h', 5}, {'p', 6}}, {5, 6}},
      {"push after the last pop", {{'p', 1}, {'o', 1}, {'p', 2}, {'p', 3}}, {2, 3}},
      {"head after the last pop", {{'p', 1}, {'o', 1}, {'h', 4}, {'p', 5}}, {4, 5}},
      {"popped head then add to head", {{'p', 1}, {'p', 2}, {'o', 1}, {'h', 7}, {'p', 8}}, {7, 2, 8}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TBaseQueue q;
    // The running count is checked after every step, so a size error shows at the step that caused
    // it.
    int32_t expected = 0;
    for (const Step &s : c.steps) {
      if (s.op == 'p') { q.Push(Tag(s.v)); ++expected; }
      if (s.op == 'h') { q.AddToHead(Tag(s.v)); ++expected; }
      if (s.op == 'o') { EXPECT_EQ(Untag(q.Pop()), s.v); --expected; }
      EXPECT_EQ(q.size(), expected);
    }
    EXPECT_EQ(Drain(q), c.rest);
    EXPECT_EQ(q.size(), 0);
  }
}

// Only the bool form of Pop tells a queued null from an empty queue; Pop() returns nullptr in both
// cases.
TEST(BaseQueue, NullItemIsQueuedLikeAnyOther) {
  TBaseQueue q;
  q.Push(nullptr);
  q.Push(Tag(2));
  void *out = Tag(99);
  EXPECT_TRUE(q.Pop(out));
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(q.size(), 1);
  EXPECT_EQ(Untag(q.Pop()), 2u);
}

TEST(BaseQueue, FreeDataObjectRunsEachDestructorAndEmpties) {
  int deaths = 0;
  TBaseQueue q;
  for (int i = 0; i < 3; ++i) q.Push(new TCounted(&deaths));
  // With a null mixed in, the count must still be exactly 3; deleting a null pointer runs no
  // destructor.
  q.Push(nullptr);
  q.FreeDataObject<TCounted>();
  EXPECT_EQ(deaths, 3);
  EXPECT_EQ(q.size(), 0);
  EXPECT_EQ(q.Pop(), nullptr);
}

TEST(BaseQueue, DisposeAllDataEmpties) {
  TBaseQueue q;
  for (int i = 0; i < 3; ++i) q.Push(std::malloc(16));
  q.Push(nullptr);
  q.DisposeAllData();  // a leak or double free shows under a sanitizer build
  EXPECT_EQ(q.size(), 0);
}

TEST(QueueDataPool, KeepsSparesUpToItsLimitAndReusesThemLastInFirstOut) {
  // 10241 pops from an empty pool with a limit of 10240 must all hand out fresh nodes. Pushing all
  // of them back keeps 10240 and releases the last.
  TQueueDataPool pool(10240);
  EXPECT_EQ(pool.Size(), 10240);
  std::vector<PQueueData> nodes;
  for (int i = 0; i < 10241; ++i) nodes.push_back(pool.Pop());
  EXPECT_EQ(pool.Count(), 0);
  for (PQueueData n : nodes) pool.Push(n);
  EXPECT_EQ(pool.Count(), 10240) << "the node past the limit must be released, not kept";

  PQueueData last = pool.Pop();
  last->Data = Tag(1);
  // A node pushed back dirty must come out cleared, and as the last one pushed it is the first one
  // popped.
  last->Next = last;
  pool.Push(last);
  PQueueData again = pool.Pop();
  EXPECT_EQ(again, last);
  EXPECT_EQ(again->Data, nullptr);
  EXPECT_EQ(again->Next, nullptr);
  pool.Push(again);
}

TEST(QueueDataPool, RefusesANullNode) {
  TQueueDataPool pool(4);
  try {
    // Push(nullptr) raises EAssertionFailed, whose text holds "Assertion failure" and the unit
    // name, and the pool count stays 0.
    pool.Push(nullptr);
    FAIL() << "no assertion failure";
  } catch (const EAssertionFailed &e) {
    EXPECT_NE(std::string(e.what()).find("Assertion failure"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("BaseQueue"), std::string::npos);
  }
  EXPECT_EQ(pool.Count(), 0);
}

// Nodes the queue frees go to its pool: 3 pushes and a drain leave 3 spares, which the next 3
// AddToHead calls use up.
TEST(QueueDataPool, QueueTakesNodesFromItsPoolAndGivesThemBack) {
  TQueueDataPool pool(8);
  TBaseQueue q(&pool);
  for (uintptr_t i = 1; i <= 3; ++i) q.Push(Tag(i));
  Drain(q);
  EXPECT_EQ(pool.Count(), 3);
  for (uintptr_t i = 1; i <= 3; ++i) q.AddToHead(Tag(i));
  EXPECT_EQ(pool.Count(), 0) << "warm pushes must reuse the spare nodes";
  Drain(q);
  EXPECT_EQ(pool.Count(), 3);
}

// Several producers and one consumer over one queue, with a pool small enough that
// nodes are both reused and released: nothing may be lost, duplicated or reordered
// within one producer.
TEST(BaseQueue, SeveralProducersOneConsumer) {
  constexpr int kProducers = 4;
  constexpr uintptr_t kPerProducer = 20000;
  TQueueDataPool pool(64);
  TBaseQueue q(&pool);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&q, p] {
      // Each value carries the producer in its upper 32 bits and a sequence number from 1 to 20000
      // in the lower ones, which needs a 64-bit uintptr_t. For example, producer 2's fifth item is
      // (2 << 32) | 5.
      for (uintptr_t i = 1; i <= kPerProducer; ++i) q.Push(Tag((uintptr_t(p) << 32) | i));
    });
  // next[p] is the sequence number expected next from producer p, so a lost, repeated or reordered
  // item breaks the equality below.
  std::vector<uintptr_t> next(kProducers, 1);
  uintptr_t received = 0;
  while (received < kProducers * kPerProducer) {
    void *p = nullptr;
    if (!q.Pop(p)) {
      std::this_thread::yield();
      continue;
    }
    const uintptr_t v = Untag(p);
    const size_t producer = size_t(v >> 32);
    ASSERT_LT(producer, size_t(kProducers));
    ASSERT_EQ(v & 0xffffffffu, next[producer]) << "producer " << producer;
    ++next[producer];
    ++received;
  }
  for (auto &t : producers) t.join();
  EXPECT_EQ(q.size(), 0);
  EXPECT_EQ(q.Pop(), nullptr);
  // Nodes beyond the pool's limit of 64 were released, not kept.
  EXPECT_LE(pool.Count(), 64);
}
