// The display control channel: the remote desktop takes the size the window asks
// for, where the server offers the channel.
#include "uRdpCore.h"

#include <freerdp/channels/disp.h>
#include <freerdp/client/disp.h>
#include <freerdp/event.h>
#include <freerdp/settings.h>

#include <cstring>

namespace RdpImpl {

namespace {

UINT DisplayControlCaps(DispClientContext *disp, UINT32, UINT32, UINT32) {
  TCore *core = static_cast<TCore *>(disp->custom);
  core->DispReady = true;
  // The server says so after the session has started: a size the window took
  // meanwhile is asked for now.
  core->Post([](TRdpSession *s) { Q_EMIT s->DisplayControlReady(); });
  return CHANNEL_RC_OK;
}

void ChannelConnected(void *context, const ChannelConnectedEventArgs *e) {
  if (std::strcmp(e->name, DISP_DVC_CHANNEL_NAME) != 0) return;
  auto *disp = static_cast<DispClientContext *>(e->pInterface);
  TCore *core = CoreOf(static_cast<rdpContext *>(context));
  disp->custom = core;
  disp->DisplayControlCaps = DisplayControlCaps;
  core->Disp = disp;
}

void ChannelDisconnected(void *context, const ChannelDisconnectedEventArgs *e) {
  if (std::strcmp(e->name, DISP_DVC_CHANNEL_NAME) != 0) return;
  TCore *core = CoreOf(static_cast<rdpContext *>(context));
  core->DispReady = false;
  core->Disp = nullptr;
}

} // namespace

BOOL PrepareDisplay(TCore *core, freerdp *instance) {
  if (!core->Params.DisplayControl) return TRUE;
  rdpContext *context = instance->context;
  PubSub_SubscribeChannelConnected(context->pubSub, reinterpret_cast<pChannelConnectedEventHandler>(ChannelConnected));
  PubSub_SubscribeChannelDisconnected(context->pubSub,
                                      reinterpret_cast<pChannelDisconnectedEventHandler>(ChannelDisconnected));
  // The library adds the channel itself when it loads the others.
  return freerdp_settings_set_bool(instance->settings, FreeRDP_SupportDisplayControl, TRUE) &&
         freerdp_settings_set_bool(instance->settings, FreeRDP_DynamicResolutionUpdate, TRUE);
}

void SendDesktopSize(TCore *core, int width, int height) {
  DispClientContext *disp = core->Disp;
  if (!disp || !core->DispReady || !disp->SendMonitorLayout) return;
  // The protocol takes widths that are even, and sizes from 200 to 8192.
  width = qBound(200, width, 8192) & ~1;
  height = qBound(200, height, 8192);
  DISPLAY_CONTROL_MONITOR_LAYOUT layout{};
  layout.Flags = DISPLAY_CONTROL_MONITOR_PRIMARY;
  layout.Width = UINT32(width);
  layout.Height = UINT32(height);
  layout.Orientation = ORIENTATION_LANDSCAPE;
  layout.DesktopScaleFactor = 100;
  layout.DeviceScaleFactor = 100;
  // At 96 pixels per inch.
  layout.PhysicalWidth = UINT32(width * 254 / 960);
  layout.PhysicalHeight = UINT32(height * 254 / 960);
  disp->SendMonitorLayout(disp, 1, &layout);
}

} // namespace RdpImpl
