// A loopback port forwarded through an SSH jump host by the system's ssh client,
// so the user's own OpenSSH setup applies (agent, keys, ~/.ssh/config aliases,
// known_hosts). Every jump host has one control master per process, in a private
// folder; each session adds its forward to it and takes it away at its end, and
// the master ends with the last session using it. Nothing waits for a terminal
// prompt: ssh runs in batch mode and an unknown host key or a refused login ends
// it with its own line.
#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>

struct TSshJump {
  QString Host;
  int Port = 0; // 0: ssh's own
  QString User, Via;
  // Options put before the host, for tests (known_hosts, identities).
  QStringList ExtraArgs;
};

class TSshTunnel {
public:
  TSshTunnel() = default;
  ~TSshTunnel() { Stop(); }
  TSshTunnel(const TSshTunnel &) = delete;
  TSshTunnel &operator=(const TSshTunnel &) = delete;

  // Forwards a free loopback port to target:targetPort as seen from the jump
  // host, and waits until the port answers; false with ssh's own last line in
  // *error. Gives up after timeoutMs or once *abort is set.
  bool Start(const TSshJump &jump, const QString &target, quint16 targetPort, int timeoutMs,
             const std::atomic<bool> *abort, QString *error);
  quint16 LocalPort() const { return FLocalPort; }
  // Takes the forward away; the master ends when no tunnel uses it any more.
  void Stop();

  // The ssh processes this process runs now (masters), for tests.
  static int MastersRunning();

  struct TMaster;

private:
  std::shared_ptr<TMaster> FMaster;
  quint16 FLocalPort = 0;
  QString FForward;
};
