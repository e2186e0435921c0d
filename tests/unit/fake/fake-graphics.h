// The fake firmware's graphics: a Graphics Output Protocol whose framebuffer is host memory, and
// the legacy console-control protocol. Blt paints the framebuffer as firmware does (a rectangle that
// leaves the screen is refused with EFI_INVALID_PARAMETER and paints nothing) and records every
// call; each operation can be made to fail. The console control records its SetMode calls with the
// stall count of the moment, so that a test can see what the stub waited for before a switch.
//
// Each object installs its protocol on construction and removes it on destruction; declare it after
// the fake::Firmware it lives in.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "efi/graphics.h"
#include "fake/fake-firmware.h"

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

class Gop;

struct GopInterface {
  EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
  Gop *owner;
};

class Gop {
 public:
  Gop(Firmware &fw, uint32_t width, uint32_t height);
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

  EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol() { return &interface_.protocol; }
  EFI_STATUS blt(BltPixel *buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN sx, UINTN sy, UINTN dx,
                 UINTN dy, UINTN w, UINTN h, UINTN delta);

 private:
  bool inside(UINTN x, UINTN y, UINTN w, UINTN h) const;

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
