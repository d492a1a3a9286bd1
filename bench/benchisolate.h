// Moves a benchmark into a network namespace of its own where only loopback
// exists and is up, so that what it starts (probes of generated addresses, page
// servers, a database server) never sends a packet to another machine.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

// Runs the program again inside the namespace and does not return, unless this
// already is the run inside (true) or the namespace could not be made (false,
// with the reason on stderr). mapRoot: in a user namespace of its own as well
// (no real root needed); without it the run keeps the real root, so that a
// database server can still switch to its own system user.
inline bool RunIsolated(int argc, char **argv, const char *name, bool mapRoot) {
  if (std::getenv("DESKFLEET_BENCH_ISOLATED")) return true;
  setenv("DESKFLEET_BENCH_ISOLATED", "1", 1);
  std::vector<char *> args = {const_cast<char *>("unshare"), const_cast<char *>(mapRoot ? "-rn" : "-n"),
                              const_cast<char *>("--"),      const_cast<char *>("sh"),
                              const_cast<char *>("-c"),      const_cast<char *>("ip link set lo up && exec \"$@\""),
                              const_cast<char *>("sh")};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execvp("unshare", args.data());
  std::fprintf(stderr, "%s: ", name);
  std::perror("unshare");
  return false;
}
