// The ping engine's name look-ups. The engine thread asks and gets its answers
// back on its own thread; the blocking look-ups run on a small pool of threads of
// their own, never on the engine thread. Answers are kept for a while, and a name
// asked for again while its look-up is under way is looked up only once. Lives as
// long as the engine, that is as long as the process: its threads are never joined.
#pragma once

#include <QByteArray>

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class TIcmpResolver {
public:
  using Clock = std::chrono::steady_clock;
  using TPost = std::function<void(std::function<void()>)>;
  using TAnswer = std::function<void(bool ok, in_addr_t addr)>;

  // post runs a function on the thread that calls Resolve.
  explicit TIcmpResolver(TPost post) : FPost(std::move(post)) {}
  TIcmpResolver(const TIcmpResolver &) = delete;
  TIcmpResolver &operator=(const TIcmpResolver &) = delete;

  // Calls then with the name's IPv4 address, at once when it is known, else
  // through post once it has been looked up. Always on the same thread.
  void Resolve(const QByteArray &name, TAnswer then);

private:
  struct TName {
    bool Ok;
    in_addr_t Addr;
    Clock::time_point Expires;
  };

  void ResolverLoop();
  void OnResolved(const std::string &name, bool ok, in_addr_t addr);

  TPost FPost;

  // The asking thread only.
  std::unordered_map<std::string, TName> FNames;
  std::unordered_map<std::string, std::vector<TAnswer>> FLookups;
  Clock::time_point FNextNamePrune;

  // The resolver pool: blocking look-ups never run on the engine thread.
  std::mutex FResolverLock;
  std::condition_variable FResolverCv;
  std::deque<std::string> FResolverQueue;
  std::vector<std::thread> FResolvers;
};
