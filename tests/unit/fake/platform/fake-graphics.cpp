/*
 * Backs a graphics output protocol with a framebuffer in host memory, and a console control
 * protocol with a single mode value. The entry points turn their self pointer back into the owning
 * object, where calls are recorded and staged failures applied before any work is done. switch_to
 * keeps the mode information, the framebuffer and the published Mode record in step, both at
 * construction and on SetMode. The destructors uninstall through the Firmware, so it must outlive
 * these objects.
 */
#include "fake/platform/fake-graphics.h"

#include "boot/core/log.h"

namespace fake {

namespace {

// Works because protocol is the first member of GopInterface, so both have the same address.
Gop &owner_of(EFI_GRAPHICS_OUTPUT_PROTOCOL *self) { return *reinterpret_cast<GopInterface *>(self)->owner; }

EFI_STATUS EFIAPI gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode, UINTN *size,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  return owner_of(self).query_mode(mode, size, info);
}

EFI_STATUS EFIAPI gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode) { return owner_of(self).set_mode(mode); }

EFI_STATUS EFIAPI gop_blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer,
                          EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN sx, UINTN sy, UINTN dx, UINTN dy,
                          UINTN w, UINTN h, UINTN delta) {
  return reinterpret_cast<GopInterface *>(self)->owner->blt(buffer, operation, sx, sy, dx, dy, w, h, delta);
}

EFI_STATUS EFIAPI cc_get_mode(EFI_CONSOLE_CONTROL_PROTOCOL *self, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode,
                              BOOLEAN *gop_uga_exists, BOOLEAN *stdin_locked) {
  ConsoleControl &cc = *reinterpret_cast<ConsoleControlInterface *>(self)->owner;
  cc.get_mode_calls++;
  // A staged failure is returned before any output is written, though the call has already been
  // counted.
  if (cc.get_mode_status != EFI_SUCCESS) return cc.get_mode_status;
  if (!mode) return EFI_INVALID_PARAMETER;
  *mode = cc.mode;
  if (gop_uga_exists) *gop_uga_exists = TRUE;
  if (stdin_locked) *stdin_locked = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI cc_set_mode(EFI_CONSOLE_CONTROL_PROTOCOL *self, EFI_CONSOLE_CONTROL_SCREEN_MODE mode) {
  ConsoleControl &cc = *reinterpret_cast<ConsoleControlInterface *>(self)->owner;
  // Recorded before the checks, so a refused switch is listed as well, with the stall and log
  // counts at that moment.
  cc.set_mode_calls.push_back({mode, cc.firmware().stalls.size(), stub::log_count});
  if (cc.set_mode_status != EFI_SUCCESS) return cc.set_mode_status;
  if (mode >= EfiConsoleControlScreenMaxValue) return EFI_INVALID_PARAMETER;
  cc.mode = mode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI cc_lock_std_in(EFI_CONSOLE_CONTROL_PROTOCOL *, CHAR16 *) { return EFI_UNSUPPORTED; }

}  // namespace

Gop::Gop(Firmware &fw, uint32_t width, uint32_t height) : Gop(fw, std::vector<GopMode>{{width, height}}) {}

Gop::Gop(Firmware &fw, std::vector<GopMode> mode_list, uint32_t current) : modes(std::move(mode_list)), fw_(fw) {
  // Info points at the member info_, so a caller holding the pointer sees the new values after
  // each switch.
  mode_ = {.MaxMode = static_cast<UINT32>(modes.size()),
           .Mode = 0,
           .Info = &info_,
           .SizeOfInfo = sizeof(info_),
           .FrameBufferBase = 0,
           .FrameBufferSize = 0};
  // Fills the mode record before the protocol is installed. current must be an index into modes,
  // otherwise at() in info_of throws.
  switch_to(current);
  interface_.protocol = {.QueryMode = gop_query_mode, .SetMode = gop_set_mode, .Blt = gop_blt, .Mode = &mode_};
  interface_.owner = this;
  handle_ = fw_.protocols.install(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &interface_.protocol);
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Gop::info_of(uint32_t mode) const {
  const GopMode &m = modes.at(mode);
  return {.Version = 0,
          .HorizontalResolution = m.width,
          .VerticalResolution = m.height,
          .PixelFormat = m.format,
          .PixelInformation = m.masks,
          .PixelsPerScanLine = m.pixels_per_scan_line ? m.pixels_per_scan_line : m.width};
}

void Gop::switch_to(uint32_t mode) {
  info_ = info_of(mode);
  // Every switch discards the old picture and fills the screen with a fixed non-black pixel, so an
  // unpainted pixel can be told from a black one. A mode of 800 by 600 gives 480000 pixels and a
  // FrameBufferSize of 1920000 bytes.
  framebuffer.assign(size_t{info_.HorizontalResolution} * info_.VerticalResolution, BltPixel{0x11, 0x22, 0x33, 0x44});
  mode_.Mode = mode;
  // Read after assign, which may have moved the storage. A base set by the test takes precedence.
  mode_.FrameBufferBase = fixed_base_ ? *fixed_base_ : reinterpret_cast<uintptr_t>(framebuffer.data());
  mode_.FrameBufferSize = framebuffer.size() * sizeof(BltPixel);
}

void Gop::set_frame_buffer_base(EFI_PHYSICAL_ADDRESS base) {
  fixed_base_ = base;
  mode_.FrameBufferBase = base;
}

EFI_STATUS Gop::query_mode(UINT32 mode, UINTN *size, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  query_calls.push_back(mode);
  // The range check comes before the staged failures, so a query_fail entry for a mode outside the
  // list has no effect.
  if (!size || !info || mode >= modes.size()) return EFI_INVALID_PARAMETER;
  auto failure = query_fail.find(mode);
  if (failure != query_fail.end() && !query_failure_returns_info) return failure->second;
  auto *copy = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(fw_.pool.allocate_for_firmware(sizeof(**info)));
  *copy = info_of(mode);
  *info = copy;
  *size = sizeof(*copy);
  return failure != query_fail.end() ? failure->second : EFI_SUCCESS;
}

EFI_STATUS Gop::set_mode(UINT32 mode) {
  set_mode_calls.push_back(mode);
  if (set_mode_status != EFI_SUCCESS) return set_mode_status;
  // An unknown mode is EFI_UNSUPPORTED here but EFI_INVALID_PARAMETER in query_mode.
  if (mode >= modes.size()) return EFI_UNSUPPORTED;
  switch_to(mode);
  return EFI_SUCCESS;
}

Gop::~Gop() { fw_.protocols.uninstall(handle_, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID); }

void Gop::fill(BltPixel p) {
  for (BltPixel &q : framebuffer) q = p;
}

bool Gop::inside(UINTN x, UINTN y, UINTN w, UINTN h) const {
  // Subtracts instead of adding so that huge values cannot wrap: on an 800-pixel width, x 700 with
  // w 100 fits and w 101 does not. Checking x first keeps width() - x from going below zero.
  return x <= width() && w <= width() - x && y <= height() && h <= height() - y;
}

EFI_STATUS Gop::blt(BltPixel *buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN sx, UINTN sy, UINTN dx,
                    UINTN dy, UINTN w, UINTN h, UINTN delta) {
  BltCall call = {operation, sx, sy, dx, dy, w, h, delta, {}, EFI_SUCCESS};
  if (operation == EfiBltVideoFill && buffer) call.fill = *buffer;
  // Every return of this method goes through here, so refused and failed calls are recorded with
  // their status too.
  auto finish = [&](EFI_STATUS status) {
    call.status = status;
    calls.push_back(call);
    return status;
  };
  // Staged failures come before the argument checks, so they also answer calls with bad arguments.
  if (auto f = fail.find(operation); f != fail.end()) return finish(f->second);
  if (!buffer || w == 0 || h == 0) return finish(EFI_INVALID_PARAMETER);
  // delta is the length of a buffer row in bytes, converted here to pixels: 400 gives 100. Zero
  // means that the rows are exactly w pixels long.
  UINTN stride = delta == 0 ? w : delta / sizeof(BltPixel);
  switch (operation) {
    case EfiBltVideoFill:
      if (!inside(dx, dy, w, h)) return finish(EFI_INVALID_PARAMETER);
      for (UINTN row = 0; row < h; row++)
        for (UINTN col = 0; col < w; col++) pixel(dx + col, dy + row) = *buffer;
      return finish(EFI_SUCCESS);
    case EfiBltVideoToBltBuffer:
      if (!inside(sx, sy, w, h)) return finish(EFI_INVALID_PARAMETER);
      // The destination coordinates address the buffer here and the source ones the screen. With
      // stride 100, dx 5 and dy 2, row 1 starts at buffer index 305.
      for (UINTN row = 0; row < h; row++)
        for (UINTN col = 0; col < w; col++) buffer[(dy + row) * stride + dx + col] = pixel(sx + col, sy + row);
      return finish(EFI_SUCCESS);
    case EfiBltBufferToVideo:
      // Only the screen rectangle can be checked; the caller must supply a buffer that covers
      // every row read.
      if (!inside(dx, dy, w, h)) return finish(EFI_INVALID_PARAMETER);
      for (UINTN row = 0; row < h; row++)
        for (UINTN col = 0; col < w; col++) pixel(dx + col, dy + row) = buffer[(sy + row) * stride + sx + col];
      return finish(EFI_SUCCESS);
    // Video-to-video copies end here too.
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
