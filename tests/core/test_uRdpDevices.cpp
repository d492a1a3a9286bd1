// What device redirection finds on a machine, on a system tree made by the test.
#include "uRdpDevices.h"

#include "testsupport.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

// Creates every missing parent folder of path under root before writing, so one call can make a
// nested sysfs or /dev entry. A failed ASSERT here ends only this helper, so callers wrap it in
// ASSERT_NO_FATAL_FAILURE to stop the test as well.
void Touch(const TTestFolder &root, const QString &path, const QByteArray &content = {}) {
  ASSERT_TRUE(QDir().mkpath(QFileInfo(root.File(path)).absolutePath()));
  root.Write(path, content);
}

} // namespace

TEST(RdpDevices, SerialPortsWithHardwareOnly) {
  TTestFolder root;
  // ttyS0 and ttyS10 have a UART, ttyS1 does not; ttyUSB1 lost its device node.
  for (const char *n : {"ttyS0", "ttyS1", "ttyS10", "ttyS2", "ttyUSB0", "ttyUSB1", "ttyACM0"}) {
    const QString name = QString::fromLatin1(n);
    // A type of 0 marks a port with no UART behind it, so ttyS1 must be left out.
    const QByteArray type = name == QLatin1String("ttyS1") ? "0\n" : "4\n";
    ASSERT_NO_FATAL_FAILURE(Touch(root, QStringLiteral("sys/class/tty/") + name + QStringLiteral("/type"), type));
    if (name != QLatin1String("ttyUSB1")) {
      ASSERT_NO_FATAL_FAILURE(Touch(root, QStringLiteral("dev/") + name));
    }
  }
  QStringList found;
  for (const TSerialPort &p : FindSerialPorts(root.Path())) found << p.Name + QLatin1Char('=') + p.Device;
  // COM numbers count from 1 in the order shown. ttyS ports come in numeric order, so ttyS2 comes
  // before ttyS10. Then come ttyUSB and ttyACM. ttyS1 and ttyUSB1 are skipped.
  EXPECT_EQ(found, (QStringList{QStringLiteral("COM1=/dev/ttyS0"), QStringLiteral("COM2=/dev/ttyS2"), QStringLiteral("COM3=/dev/ttyS10"),
                                QStringLiteral("COM4=/dev/ttyUSB0"), QStringLiteral("COM5=/dev/ttyACM0")}));
  TTestFolder empty;
  EXPECT_TRUE(FindSerialPorts(empty.Path()).isEmpty());
}

TEST(RdpDevices, MissingServicesAreNamed) {
  // Clears both variables so the result depends only on the socket files under root.
  qunsetenv("CUPS_SERVER");
  qunsetenv("PCSCLITE_CSOCK_NAME");
  TTestFolder root;
  EXPECT_TRUE(MissingPrinterService(root.Path()).contains(QLatin1String("CUPS")));
  EXPECT_TRUE(MissingSmartCardService(root.Path()).contains(QLatin1String("pcscd")));
  ASSERT_NO_FATAL_FAILURE(Touch(root, QStringLiteral("run/cups/cups.sock")));
  ASSERT_NO_FATAL_FAILURE(Touch(root, QStringLiteral("run/pcscd/pcscd.comm")));
  EXPECT_EQ(MissingPrinterService(root.Path()), QString());
  EXPECT_EQ(MissingSmartCardService(root.Path()), QString());
}
