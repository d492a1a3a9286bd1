/*
 * Resolves host names for the engine, with a small cache. A successful answer is kept 30 s and a
 * failure 5 s. Concurrent requests for one name share a single look-up. Two worker threads,
 * started on the first uncached request, run the blocking getaddrinfo and return results through
 * FPost. OnResolved, the cache and the waiting lists therefore stay on the posting side, and only
 * the queue is shared under FResolverLock.
 */
#include "uIcmpResolver.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

namespace {
constexpr auto kNameTtl = std::chrono::seconds(30);
constexpr auto kNameFailureTtl = std::chrono::seconds(5);
constexpr int kResolverThreads = 2;
} // namespace

void TIcmpResolver::Resolve(const QByteArray &name, TAnswer then) {
  const std::string key = name.toStdString();
  const Clock::time_point now = Clock::now();
  // Expired entries are swept at most once a minute, so names never asked for again do not pile
  // up.
  if (now >= FNextNamePrune) {
    std::erase_if(FNames, [now](const auto &kv) { return kv.second.Expires <= now; });
    FNextNamePrune = now + std::chrono::seconds(60);
  }
  const auto cached = FNames.find(key);
  if (cached != FNames.end() && cached->second.Expires > now) return then(cached->second.Ok, cached->second.Addr);
  auto &waiting = FLookups[key];
  waiting.push_back(std::move(then));
  if (waiting.size() > 1) return; // a look-up of this name is under way
  std::lock_guard<std::mutex> lock(FResolverLock);
  // Workers are made lazily on the first uncached name; each then blocks on the queue for good.
  if (FResolvers.empty())
    for (int i = 0; i < kResolverThreads; ++i)
      FResolvers.emplace_back([this] {
        pthread_setname_np(pthread_self(), "deskfleet-dns");
        ResolverLoop();
      });
  FResolverQueue.push_back(key);
  FResolverCv.notify_one();
}

void TIcmpResolver::ResolverLoop() {
  for (;;) {
    std::string name;
    {
      std::unique_lock<std::mutex> lock(FResolverLock);
      FResolverCv.wait(lock, [this] { return !FResolverQueue.empty(); });
      name = std::move(FResolverQueue.front());
      FResolverQueue.pop_front();
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    bool ok = false;
    in_addr_t addr = 0;
    // Only the first IPv4 address is used; SOCK_STREAM keeps getaddrinfo from listing each address
    // once per socket type.
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0 && res) {
      addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
      ok = true;
    }
    if (res) freeaddrinfo(res);
    FPost([this, name, ok, addr] { OnResolved(name, ok, addr); });
  }
}

void TIcmpResolver::OnResolved(const std::string &name, bool ok, in_addr_t addr) {
  FNames[name] = TName{ok, addr, Clock::now() + (ok ? kNameTtl : kNameFailureTtl)};
  // The waiters are removed before they are called, so a callback that asks for the same name
  // again gets the cached answer.
  auto node = FLookups.extract(name);
  if (node.empty()) return;
  for (auto &then : node.mapped()) then(ok, addr);
}
