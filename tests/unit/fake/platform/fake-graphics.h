// The fake firmware's graphics: a Graphics Output Protocol whose framebuffer is host memory, and
// the legacy console-control protocol. Blt paints the framebuffer as firmware does (a rectangle that
// leaves the screen is refused with EFI_INVALID_PARAMETER and paints nothing) and records every
// call; each operation can be made to fail. A GOP has one mode or a list of them (any pixel format,
// bit masks included): QueryMode hands out a pool copy of a mode's information that the caller
// frees, SetMode switches Mode->Info and the framebuffer to another mode; both record their calls
// and can be made to fail. The console control records its SetMode calls with the
// stall count of the moment, so that a test can see what the stub waited for before a switch.
//
// Each object installs its protocol on construction and removes it on destruction; declare it after
// the fake::Firmware it lives in.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "efi/devices/graphics.h"
#include "fake/firmware/fake-firmware.h"

// Pixels compare field by field; found by lookup on the firmware type, so declared beside it.
constexpr bool operator==(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &a, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &b) {
  return a.Blue == b.Blue && a.Green == b.Green && a.Red == b.Red && a.Reserved == b.Reserved;
}

namespace fake {

using BltPixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

struct BltCall {
  EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation;
  UINTN source_x, source_y, destination_x, destination_y, width, height, delta;
  BltPixel fill;  // the fill colour of a video fill
  EFI_STATUS status;
};

// One mode of a fake GOP. PixelsPerScanLine 0 means the width.
struct GopMode {
  uint32_t width;
  uint32_t height;
  EFI_GRAPHICS_PIXEL_FORMAT format = PixelBlueGreenRedReserved8BitPerColor;
  EFI_PIXEL_BITMASK masks = {};
  uint32_t pixels_per_scan_line = 0;
};

class Gop;

struct GopInterface {
  EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
  Gop *owner;
};

class Gop {
 public:
  // One BGR mode of this size.
  Gop(Firmware &fw, uint32_t width, uint32_t height);
  // These modes, the one numbered current in use.
  Gop(Firmware &fw, std::vector<GopMode> modes, uint32_t current = 0);
  ~Gop();
  Gop(const Gop &) = delete;
  Gop &operator=(const Gop &) = delete;

  uint32_t width() const { return info_.HorizontalResolution; }
  uint32_t height() const { return info_.VerticalResolution; }
  BltPixel &pixel(uint32_t x, uint32_t y) { return framebuffer[size_t{y} * width() + x]; }
  const BltPixel &pixel(uint32_t x, uint32_t y) const { return framebuffer[size_t{y} * width() + x]; }
  // Sets every pixel of the screen.
  void fill(BltPixel p);

  // Row after row, PixelsPerScanLine == width.
  std::vector<BltPixel> framebuffer;
  std::vector<BltCall> calls;
  // An operation listed here fails with its status and paints nothing.
  std::map<EFI_GRAPHICS_OUTPUT_BLT_OPERATION, EFI_STATUS> fail;

  std::vector<GopMode> modes;
  // QueryMode of a mode listed here fails with its status (handing out no information, or with
  // query_failure_returns_info a pool copy all the same, which the caller must free).
  std::map<uint32_t, EFI_STATUS> query_fail;
  bool query_failure_returns_info = false;
  // A failing SetMode leaves the mode as it was.
  EFI_STATUS set_mode_status = EFI_SUCCESS;
  std::vector<uint32_t> query_calls;
  std::vector<uint32_t> set_mode_calls;

  uint32_t current_mode() const { return mode_.Mode; }
  EFI_HANDLE handle() const { return handle_; }
  // The Mode record as the firmware publishes it; a test may stage odd values in it.
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE &mode_record() { return mode_; }
  // A frame-buffer address of the test's choosing that SetMode keeps (Blt still paints the host
  // framebuffer).
  void set_frame_buffer_base(EFI_PHYSICAL_ADDRESS base);

  EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol() { return &interface_.protocol; }
  EFI_STATUS query_mode(UINT32 mode, UINTN *size, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info);
  EFI_STATUS set_mode(UINT32 mode);
  EFI_STATUS blt(BltPixel *buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN sx, UINTN sy, UINTN dx,
                 UINTN dy, UINTN w, UINTN h, UINTN delta);

 private:
  bool inside(UINTN x, UINTN y, UINTN w, UINTN h) const;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_of(uint32_t mode) const;
  void switch_to(uint32_t mode);
  std::optional<EFI_PHYSICAL_ADDRESS> fixed_base_;

  Firmware &fw_;
  GopInterface interface_{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_{};
  EFI_HANDLE handle_ = nullptr;
};

struct ConsoleControlCall {
  EFI_CONSOLE_CONTROL_SCREEN_MODE mode;
  size_t stalls_before;  // Firmware::stalls.size() when SetMode was called
  uint32_t log_count;    // stub::log_count then
};

class ConsoleControl;

struct ConsoleControlInterface {
  EFI_CONSOLE_CONTROL_PROTOCOL protocol;
  ConsoleControl *owner;
};

class ConsoleControl {
 public:
  ConsoleControl(Firmware &fw, EFI_CONSOLE_CONTROL_SCREEN_MODE initial);
  ~ConsoleControl();
  ConsoleControl(const ConsoleControl &) = delete;
  ConsoleControl &operator=(const ConsoleControl &) = delete;

  EFI_CONSOLE_CONTROL_SCREEN_MODE mode;
  EFI_STATUS get_mode_status = EFI_SUCCESS;
  // A failing SetMode leaves the mode as it was.
  EFI_STATUS set_mode_status = EFI_SUCCESS;
  size_t get_mode_calls = 0;
  std::vector<ConsoleControlCall> set_mode_calls;

  EFI_CONSOLE_CONTROL_PROTOCOL *protocol() { return &interface_.protocol; }
  Firmware &firmware() { return fw_; }

 private:
  Firmware &fw_;
  ConsoleControlInterface interface_{};
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace fake
