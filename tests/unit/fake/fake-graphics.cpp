/*
 * Puts working objects behind two firmware protocol tables. The tables hold free functions; those
 * that need state go from the protocol pointer to the owning Gop or ConsoleControl. Blits then run
 * in Gop::blt against the framebuffer vector, while the console control functions work on the
 * public fields of their object. Constructors fill the table and owner before installing the
 * protocol, and destructors uninstall it, so the Firmware must outlive both objects.
 */
#include "fake/fake-graphics.h"

#include "boot/log.h"

namespace fake {

namespace {

EFI_STATUS EFIAPI gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *, UINT32, UINTN *, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *, UINT32) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI gop_blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer,
                          EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN sx, UINTN sy, UINTN dx, UINTN dy,
                          UINTN w, UINTN h, UINTN delta) {
  // The cast holds only while protocol is the first member of GopInterface;
  // ConsoleControlInterface relies on the same layout.
  return reinterpret_cast<GopInterface *>(self)->owner->blt(buffer, operation, sx, sy, dx, dy, w, h, delta);
}

EFI_STATUS EFIAPI cc_get_mode(EFI_CONSOLE_CONTROL_PROTOCOL *self, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode,
                              BOOLEAN *gop_uga_exists, BOOLEAN *stdin_locked) {
  ConsoleControl &cc = *reinterpret_cast<ConsoleControlInterface *>(self)->owner;
  cc.get_mode_calls++;
  if (cc.get_mode_status != EFI_SUCCESS) return cc.get_mode_status;
  if (!mode) return EFI_INVALID_PARAMETER;
  *mode = cc.mode;
  if (gop_uga_exists) *gop_uga_exists = TRUE;
  if (stdin_locked) *stdin_locked = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI cc_set_mode(EFI_CONSOLE_CONTROL_PROTOCOL *self, EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
  ConsoleControl &cc = *reinterpret_cast<ConsoleControlInterface *>(self)->owner;
  // Recorded before either refusal, so a switch that fails still appears in set_mode_calls.
  cc.set_mode_calls.push_back({mode, cc.firmware().stalls.size(), stub::log_count});
  if (cc.set_mode_status != EFI_SUCCESS) return cc.set_mode_status;
  if (mode >= EfiConsoleControlScreenMaxValue) return EFI_INVALID_PARAMETER;
  cc.mode = mode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI cc_lock_std_in(EFI_CONSOLE_CONTROL_PROTOCOL *, CHAR16 *) { return EFI_UNSUPPORTED; }

}  // namespace

Gop::Gop(Firmware &fw, uint32_t width, uint32_t height) : fw_(fw) {
  // Widening width first keeps the product from wrapping at 32 bits. Untouched pixels keep this
  // value, whose four channels all differ.
  framebuffer.assign(size_t{width} * height, BltPixel{0x11, 0x22, 0x33, 0x44});
  info_ = {.Version = 0,
           .HorizontalResolution = width,
           .VerticalResolution = height,
           .PixelFormat = PixelBlueGreenRedReserved8BitPerColor,
           .PixelInformation = {},
           .PixelsPerScanLine = width};
  // The mode points into this object and into the vector's storage. Resizing framebuffer later
  // could leave FrameBufferBase stale.
  mode_ = {.MaxMode = 1,
           .Mode = 0,
           .Info = &info_,
           .SizeOfInfo = sizeof(info_),
           .FrameBufferBase = reinterpret_cast<uintptr_t>(framebuffer.data()),
           .FrameBufferSize = framebuffer.size() * sizeof(BltPixel)};
  interface_.protocol = {.QueryMode = gop_query_mode, .SetMode = gop_set_mode, .Blt = gop_blt, .Mode = &mode_};
  interface_.owner = this;
  handle_ = fw_.protocols.install(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &interface_.protocol);
}

Gop::~Gop() { fw_.protocols.uninstall(handle_, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID); }

void Gop::fill(BltPixel p) {
  for (BltPixel &q : framebuffer) q = p;
}

// Subtracting instead of adding x + w avoids wrap-around with huge arguments. On a width of 800, x
// = 790 and w = 20 fails because 20 > 10.
bool Gop::inside(UINTN x, UINTN y, UINTN w, UINTN h) const {
  return x <= width() && w <= width() - x && y <= height() && h <= height() - y;
}

EFI_STATUS Gop::blt(BltPixel *buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN sx, UINTN sy, UINTN dx,
                    UINTN dy, UINTN w, UINTN h, UINTN delta) {
  BltCall call = {operation, sx, sy, dx, dy, w, h, delta, {}, EFI_SUCCESS};
  // Only a video fill reads a colour from the buffer here; for a read from the screen the buffer
  // is output.
  if (operation == EfiBltVideoFill && buffer) call.fill = *buffer;
  auto finish = [&](EFI_STATUS status) {
    call.status = status;
    calls.push_back(call);
    return status;
  };
  // A configured failure comes before the argument checks, so it wins even over a null buffer.
  if (auto f = fail.find(operation); f != fail.end()) return finish(f->second);
  if (!buffer || w == 0 || h == 0) return finish(EFI_INVALID_PARAMETER);
  // Delta is in bytes and stride in pixels: 3200 bytes give 800 pixels. Zero means rows packed at
  // width w.
  UINTN stride = delta == 0 ? w : delta / sizeof(BltPixel);
  switch (operation) {
    case EfiBltVideoFill:
      if (!inside(dx, dy, w, h)) return finish(EFI_INVALID_PARAMETER);
      for (UINTN row = 0; row < h; row++)
        for (UINTN col = 0; col < w; col++) pixel(dx + col, dy + row) = *buffer;
      return finish(EFI_SUCCESS);
    // Only the screen rectangle is checked; the caller must supply a large enough buffer. With
    // stride 10, dx = 2 and dy = 1, the first pixel lands at index 12.
    case EfiBltVideoToBltBuffer:
      if (!inside(sx, sy, w, h)) return finish(EFI_INVALID_PARAMETER);
      for (UINTN row = 0; row < h; row++)
        for (UINTN col = 0; col < w; col++) buffer[(dy + row) * stride + dx + col] = pixel(sx + col, sy + row);
      return finish(EFI_SUCCESS);
    case EfiBltBufferToVideo:
      if (!inside(dx, dy, w, h)) return finish(EFI_INVALID_PARAMETER);
      for (UINTN row = 0; row < h; row++)
        for (UINTN col = 0; col < w; col++) pixel(dx + col, dy + row) = buffer[(sy + row) * stride + sx + col];
      return finish(EFI_SUCCESS);
    default:
      return finish(EFI_UNSUPPORTED);
  }
}

ConsoleControl::ConsoleControl(Firmware &fw, EFI_CONSOLE_CONTROL_SCREEN_MODE initial) : mode(initial), fw_(fw) {
  interface_.protocol = {.GetMode = cc_get_mode, .SetMode = cc_set_mode, .LockStdIn = cc_lock_std_in};
  interface_.owner = this;
  handle_ = fw_.protocols.install(nullptr, EFI_CONSOLE_CONTROL_PROTOCOL_GUID, &interface_.protocol);
}

ConsoleControl::~ConsoleControl() { fw_.protocols.uninstall(handle_, EFI_CONSOLE_CONTROL_PROTOCOL_GUID); }

}  // namespace fake
