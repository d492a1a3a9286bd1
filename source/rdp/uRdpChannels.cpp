// Device channels: disks, printers, serial and parallel ports, smart cards.
#include "uRdpCore.h"

#include "uRdpDevices.h"

#include <QDir>

#include <freerdp/client/channels.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/settings.h>

namespace RdpImpl {

// Adds one serial channel per port found; with none found, serial redirection is turned off, the
// user warned, and parallel ports are not looked for. Otherwise each /dev/lp* entry becomes a
// parallel channel, the i-th in the listing named LPT(i+1), so lp0 and lp1 give LPT1 and LPT2.
void AddSerialPorts(TCore *core, rdpSettings *s) {
  const QList<TSerialPort> ports = FindSerialPorts();
  if (ports.isEmpty()) {
    freerdp_settings_set_bool(s, FreeRDP_RedirectSerialPorts, FALSE);
    core->Warn(wcNoSerialPort, NoSerialPortText());
    return;
  }
  for (const TSerialPort &p : ports) {
    QByteArray name = p.Name.toUtf8(), device = p.Device.toUtf8();
    // Kept in writable arrays because the channel call takes an array of char pointers.
    char kind[] = "serial";
    char *params[] = {kind, name.data(), device.data()};
    freerdp_client_add_device_channel(s, 3, params);
  }
  const QStringList lps = QDir(QStringLiteral("/dev")).entryList({QStringLiteral("lp[0-9]*")}, QDir::System);
  for (int i = 0; i < lps.size(); ++i) {
    QByteArray name = QStringLiteral("LPT%1").arg(i + 1).toUtf8(), device = (QStringLiteral("/dev/") + lps[i]).toUtf8();
    char kind[] = "parallel";
    char *params[] = {kind, name.data(), device.data()};
    freerdp_client_add_device_channel(s, 3, params);
  }
  // Parallel redirection is on only when at least one lp device exists.
  freerdp_settings_set_bool(s, FreeRDP_RedirectParallelPorts, !lps.isEmpty());
}

// Settings are changed before the add-ins load, so a redirection turned off here is never loaded;
// returns what loading the add-ins returns.
BOOL PrepareChannels(TCore *core, freerdp *instance) {
  rdpSettings *s = instance->settings;
  // A device whose service is missing is left out, so the rest of the session works.
  if (core->Params.RedirectPrinters) {
    const QString missing = MissingPrinterService();
    if (!missing.isEmpty()) {
      freerdp_settings_set_bool(s, FreeRDP_RedirectPrinters, FALSE);
      core->Warn(wcPrinterService, missing);
    }
  }
  if (core->Params.RedirectSmartCards) {
    const QString missing = MissingSmartCardService();
    if (!missing.isEmpty()) {
      freerdp_settings_set_bool(s, FreeRDP_RedirectSmartCards, FALSE);
      core->Warn(wcSmartCardService, missing);
    }
  }
  if (core->Params.RedirectPorts) AddSerialPorts(core, s);
  return freerdp_client_load_addins(instance->context->channels, s);
}

} // namespace RdpImpl
