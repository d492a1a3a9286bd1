/*
 * Probes a system tree, whose paths all start with an optional root, for serial ports and for the
 * printing and smart-card services. FindSerialPorts lists the entries under /sys/class/tty and
 * keeps ttyS ports whose UART type reads non-zero. It then adds USB and ACM ttys and names each
 * kept port COM1 upward, but only when its /dev node exists. Each service check returns empty text
 * when an environment variable or a known socket shows the service, and otherwise returns a
 * translated message.
 */
#include "uRdpDevices.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibrary>
#include <QRegularExpression>

#include <algorithm>
#include <QCoreApplication>

namespace {

// Gives the trailing digits as a number, or 0 when there are none, so that ports sort by number:
// ttyS2 comes before ttyS10, where a text sort would put ttyS10 first.
int PortNumber(const QString &name) {
  static const QRegularExpression digits(QStringLiteral("(\\d+)$"));
  const auto m = digits.match(name);
  return m.hasMatch() ? m.captured(1).toInt() : 0;
}

QStringList SortedTtys(const QDir &dir, const QString &pattern) {
  QStringList names = dir.entryList({pattern}, QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
  std::sort(names.begin(), names.end(),
            [](const QString &a, const QString &b) { return PortNumber(a) < PortNumber(b); });
  return names;
}

} // namespace

QList<TSerialPort> FindSerialPorts(const QString &root) {
  const QDir sys(root + QStringLiteral("/sys/class/tty"));
  QStringList devices;
  // Linux makes ttyS0..ttyS31 whether or not a UART is there; type 0 means none.
  for (const QString &name : SortedTtys(sys, QStringLiteral("ttyS*"))) {
    QFile type(sys.filePath(name + QStringLiteral("/type")));
    // A type file that cannot be opened, or that holds text toInt reads as 0, drops the port.
    if (type.open(QIODevice::ReadOnly) && type.readAll().trimmed().toInt() != 0) devices << name;
  }
  devices << SortedTtys(sys, QStringLiteral("ttyUSB*")) << SortedTtys(sys, QStringLiteral("ttyACM*"));
  QList<TSerialPort> ports;
  for (const QString &name : devices) {
    const QString device = QStringLiteral("/dev/") + name;
    if (!QFileInfo::exists(root + device)) continue;
    // The COM number counts only the ports already kept, so a skipped device leaves no gap: a kept
    // ttyS0 and ttyUSB0 become COM1 and COM2.
    ports << TSerialPort{QStringLiteral("COM%1").arg(ports.size() + 1), device};
  }
  return ports;
}

QString MissingPrinterService(const QString &root) {
  // A set CUPS_SERVER sends printing elsewhere, so no local socket is needed.
  if (!qEnvironmentVariableIsEmpty("CUPS_SERVER")) return QString();
  for (const char *socket : {"/run/cups/cups.sock", "/var/run/cups/cups.sock"})
    if (QFileInfo::exists(root + QLatin1String(socket))) return QString();
  return QCoreApplication::translate("uRdpDevices", "打印机重定向不可用: 本机没有运行打印服务 (CUPS)。");
}

QString MissingSmartCardService(const QString &root) {
  // The smart-card channel loads the PC/SC library when the session starts.
  if (root.isEmpty()) {
    QLibrary pcsc(QStringLiteral("pcsclite"), 1);
    if (!pcsc.load()) return QCoreApplication::translate("uRdpDevices", "智能卡重定向不可用: 本机缺少智能卡库 (libpcsclite)。");
    pcsc.unload();
  }
  const QString custom = qEnvironmentVariable("PCSCLITE_CSOCK_NAME");
  // The custom socket path is prefixed with the root like the fixed paths, and it is accepted only
  // when it exists.
  if (!custom.isEmpty() && QFileInfo::exists(root + custom)) return QString();
  for (const char *socket : {"/run/pcscd/pcscd.comm", "/var/run/pcscd/pcscd.comm"})
    if (QFileInfo::exists(root + QLatin1String(socket))) return QString();
  return QCoreApplication::translate("uRdpDevices", "智能卡重定向不可用: 本机没有运行智能卡服务 (pcscd)。");
}

QString NoSerialPortText() { return QCoreApplication::translate("uRdpDevices", "串口重定向不可用: 本机没有串口。"); }
