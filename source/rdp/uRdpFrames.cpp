// Frames: the GUI paints straight from the software renderer's buffer.
#include "uRdpCore.h"

#include <freerdp/codec/color.h>
#include <freerdp/settings.h>

namespace RdpImpl {

// PixelsHeld makes a second call a no-op, so a DesktopResize arriving inside BeginPaint never
// locks the non-recursive timed mutex twice on the worker.
void HoldPixels(TCore *core) {
  if (core->PixelsHeld) return;
  core->PixelLock.lock();
  core->PixelsHeld = true;
}

// Does nothing when nothing is held, which lets RunConnected call it after every event check.
void LetPixelsGo(TCore *core) {
  if (!core->PixelsHeld) return;
  core->PixelsHeld = false;
  core->PixelLock.unlock();
}

// Called with the pixels held, after the renderer's buffer was made or resized.
void TakeBuffer(TCore *core, rdpGdi *gdi) {
  const QSize size(gdi->width, gdi->height);
  core->Pixels = gdi->primary_buffer;
  core->PixelSize = size;
  core->Stride = int(gdi->stride);
  {
    std::lock_guard<std::mutex> g(core->FrameLock);
    core->Size = size;
  }
  core->PostResized(size);
}

// Only the first region after the GUI's last TakeFrame posts a frame: a burst of drawings queues
// one call, and TakeFrame clears FramePosted.
void AddDirty(TCore *core, const QRegion &region) {
  if (region.isEmpty()) return;
  std::lock_guard<std::mutex> g(core->FrameLock);
  core->Dirty += region;
  core->AnyFrame = true;
  if (!core->FramePosted) {
    core->FramePosted = true;
    core->PostFrame();
  }
}

BOOL BeginPaint(rdpContext *context) {
  HoldPixels(CoreOf(context));
  return TRUE;
}

BOOL EndPaint(rdpContext *context) {
  TCore *core = CoreOf(context);
  rdpGdi *gdi = context->gdi;
  HGDI_WND hwnd = gdi->primary->hdc->hwnd;
  QRegion region;
  // With no rectangle list (ninvalid at most 0), the single bounding rectangle is used. Both are
  // then reset so the next drawing starts empty.
  if (!hwnd->invalid->null) {
    if (hwnd->ninvalid <= 0) region = QRect(hwnd->invalid->x, hwnd->invalid->y, hwnd->invalid->w, hwnd->invalid->h);
    for (int i = 0; i < hwnd->ninvalid; ++i) {
      const GDI_RGN &r = hwnd->cinvalid[i];
      region += QRect(r.x, r.y, r.w, r.h);
    }
    hwnd->invalid->null = TRUE;
    hwnd->ninvalid = 0;
  }
  // The pixels are let go before the frame is posted, so the GUI need not wait for this drawing to
  // paint.
  LetPixelsGo(core);
  // Clipped to the buffer: on a 1024x768 screen, a rectangle reaching x 1100 is cut at 1024.
  AddDirty(core, region & QRect(0, 0, gdi->width, gdi->height));
  return TRUE;
}

BOOL DesktopResize(rdpContext *context) {
  TCore *core = CoreOf(context);
  rdpSettings *s = context->settings;
  rdpGdi *gdi = context->gdi;
  const UINT32 w = freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth);
  const UINT32 h = freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight);
  // May come inside a drawing, which already holds the pixels.
  const bool held = core->PixelsHeld;
  HoldPixels(core);
  const bool resized = gdi_resize(gdi, w, h);
  // On failure Pixels becomes null, so PixelsOf hands the GUI a null image rather than a freed
  // buffer.
  if (resized)
    TakeBuffer(core, gdi);
  else
    core->Pixels = nullptr;
  // Releases only a hold this call took itself.
  if (!held) LetPixelsGo(core);
  if (!resized) return FALSE;
  AddDirty(core, QRect(0, 0, gdi->width, gdi->height));
  return TRUE;
}

void RequestRefresh(rdpContext *context) {
  rdpGdi *gdi = context->gdi;
  if (!gdi || !context->update->RefreshRect || !freerdp_settings_get_bool(context->settings, FreeRDP_RefreshRect))
    return;
  // The bounds are inclusive: a 1920x1080 screen asks for {0, 0, 1919, 1079}.
  const RECTANGLE_16 all{0, 0, UINT16(gdi->width - 1), UINT16(gdi->height - 1)};
  context->update->RefreshRect(context, 1, &all);
}

} // namespace RdpImpl
