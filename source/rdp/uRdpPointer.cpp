// The remote mouse pointer, handed to the GUI as an image with its hot spot.
#include "uRdpCore.h"

#include <freerdp/codec/color.h>
#include <freerdp/graphics.h>

namespace RdpImpl {

// RegisterPointer gives sizeof(TPointer) as the pointer size, so every callback's cast relies on
// Base being the first member.
struct TPointer {
  rdpPointer Base;
  QImage *Image;
};

BOOL PointerNew(rdpContext *context, rdpPointer *pointer) {
  auto *p = reinterpret_cast<TPointer *>(pointer);
  p->Image = nullptr;
  // A zero-sized pointer gets no image, and PointerSet then posts it as hidden.
  if (pointer->width == 0 || pointer->height == 0) return TRUE;
  QImage image(int(pointer->width), int(pointer->height), QImage::Format_ARGB32);
  // Converts the XOR and AND masks into the image's BGRA32 rows, using the renderer's palette. A
  // failure makes New return FALSE.
  if (image.isNull() || !freerdp_image_copy_from_pointer_data(
                            image.bits(), PIXEL_FORMAT_BGRA32, UINT32(image.bytesPerLine()), 0, 0, pointer->width,
                            pointer->height, pointer->xorMaskData, pointer->lengthXorMask, pointer->andMaskData,
                            pointer->lengthAndMask, pointer->xorBpp, &context->gdi->palette))
    return FALSE;
  // The heap image belongs to this pointer until PointerFree deletes it.
  p->Image = new QImage(std::move(image));
  return TRUE;
}

void PointerFree(rdpContext *, rdpPointer *pointer) {
  auto *p = reinterpret_cast<TPointer *>(pointer);
  delete p->Image;
  p->Image = nullptr;
}

BOOL PointerSet(rdpContext *context, const rdpPointer *pointer) {
  const auto *p = reinterpret_cast<const TPointer *>(pointer);
  // The image is copied into the posted call, with the pointer's xPos and yPos as its hot spot.
  if (p->Image)
    CoreOf(context)->PostCursor(TRdpSession::csImage, *p->Image, QPoint(int(pointer->xPos), int(pointer->yPos)));
  else
    CoreOf(context)->PostCursor(TRdpSession::csHidden, QImage(), QPoint());
  return TRUE;
}

BOOL PointerSetNull(rdpContext *context) {
  CoreOf(context)->PostCursor(TRdpSession::csHidden, QImage(), QPoint());
  return TRUE;
}

BOOL PointerSetDefault(rdpContext *context) {
  CoreOf(context)->PostCursor(TRdpSession::csDefault, QImage(), QPoint());
  return TRUE;
}

// The local pointer is the user's: the server does not move it.
BOOL PointerSetPosition(rdpContext *, UINT32, UINT32) { return TRUE; }

// Called from PostConnect after gdi_init, because PointerNew reads context->gdi's palette.
void RegisterPointer(rdpContext *context) {
  rdpPointer prototype{};
  prototype.size = sizeof(TPointer);
  prototype.New = PointerNew;
  prototype.Free = PointerFree;
  prototype.Set = PointerSet;
  prototype.SetNull = PointerSetNull;
  prototype.SetDefault = PointerSetDefault;
  prototype.SetPosition = PointerSetPosition;
  graphics_register_pointer(context->graphics, &prototype);
}

} // namespace RdpImpl
