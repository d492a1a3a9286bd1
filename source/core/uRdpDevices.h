// What device redirection finds on this machine, and what it misses. The root
// argument prefixes every system path, so that tests can give a folder of their own.
#pragma once

#include <QString>
#include <QStringList>

struct TSerialPort {
  QString Name;   // COM1, COM2, ... in the order found
  QString Device; // /dev/ttyS0, /dev/ttyUSB0, ...
};

// Serial ports with hardware behind them: ttyS ports whose UART type is known,
// USB serial adapters and modems.
QList<TSerialPort> FindSerialPorts(const QString &root = QString());

// Empty when the service is there; otherwise what the user should be told.
QString MissingPrinterService(const QString &root = QString());
QString MissingSmartCardService(const QString &root = QString());
QString NoSerialPortText();
