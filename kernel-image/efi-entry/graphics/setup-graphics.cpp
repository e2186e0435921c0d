// efi_setup_graphics: which GOP, which mode, and the frame buffer in screen_info.
#include "efi-entry/graphics/graphics.h"

#include "efi-entry/efi-call.h"
#include "efi-entry/graphics/video-option.h"
#include "efi-entry/memory/memory-map.h"
#include "efi-entry/print/print.h"

namespace efi_stub {
namespace {

using Gop = EFI_GRAPHICS_OUTPUT_PROTOCOL;
using GopMode = EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE;

constexpr uint64_t kListWaitMicroseconds = 10'000'000;

const GopMode *mode_of(const Gop *gop) { return efi_field(gop, &Gop::Mode); }
uint32_t current_mode(const Gop *gop) { return efi_field(mode_of(gop), &GopMode::Mode); }
uint32_t max_mode(const Gop *gop) { return efi_field(mode_of(gop), &GopMode::MaxMode); }

// The GOP's current mode as the firmware describes it; false when the firmware gives none.
bool read_current_info(const Gop *gop, gop_mode_info *out) {
  const GopMode *mode = mode_of(gop);
  if (mode == nullptr) return false;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = efi_field(mode, &GopMode::Info);
  if (info == nullptr) return false;
  *out = gop_read_mode_info(info);
  return true;
}

// The first GOP whose current mode is usable and whose handle is a console-out device, else the
// first GOP whose current mode is usable, else null.
Gop *choose_gop(const EFI_HANDLE *handles, UINTN count) {
  Gop *first = nullptr;
  for (UINTN i = 0; i < count; i++) {
    const EFI_HANDLE handle = efi_handle_at(handles, i);
    Gop *gop = nullptr;
    EFI_STATUS status = efi_bs_call(&EFI_BOOT_SERVICES::HandleProtocol, handle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                    reinterpret_cast<void **>(&gop));
    if (EFI_ERROR(status) || gop == nullptr) continue;
    gop_mode_info info;
    if (!read_current_info(gop, &info) || !gop_format_usable(info.format)) continue;

    void *console = nullptr;
    status = efi_bs_call(&EFI_BOOT_SERVICES::HandleProtocol, handle, &EFI_CONSOLE_OUT_DEVICE_GUID, &console);
    if (!EFI_ERROR(status)) return gop;
    if (first == nullptr) first = gop;
  }
  return first;
}

// "mode=N": the wanted mode when it exists and is usable, else the current one.
uint32_t wanted_mode_number(Gop *gop, uint32_t current) {
  const uint32_t wanted = video_option.width;
  if (wanted == current) return current;
  if (wanted >= max_mode(gop)) {
    efi_log_printf(STUB_ERR "ERROR: Requested mode is invalid\n");
    return current;
  }
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
  EFI_STATUS status = efi_protocol_call(gop, &Gop::QueryMode, wanted, &size, &info);
  uint32_t target = current;
  if (EFI_ERROR(status)) {
    efi_log_printf(STUB_ERR "ERROR: Couldn't get mode information\n");
  } else if (!gop_format_usable(efi_field(info, &EFI_GRAPHICS_OUTPUT_MODE_INFORMATION::PixelFormat))) {
    efi_log_printf(STUB_ERR "ERROR: Invalid PixelFormat\n");
  } else {
    target = wanted;
  }
  efi_pool_release(&info);
  return target;
}

// "list": every mode on the console, then a key or ten seconds. The mode stays.
void list_modes(Gop *gop, uint32_t current) {
  efi_log_printf("Available graphics modes are 0-%u\n", max_mode(gop) - 1);
  efi_console_puts("  * = current mode\n  - = unusable mode\n");
  gop_scan_modes(gop, gop_print_mode, current);
  efi_console_puts("\nPress any key to continue (or wait 10 seconds)\n");

  EFI_INPUT_KEY key = {};
  EFI_STATUS status = efi_wait_key_timeout(kListWaitMicroseconds, &key);
  if (EFI_ERROR(status) && status != EFI_TIMEOUT) {
    efi_log_printf(STUB_ERR "ERROR: Unable to read key, continuing in 10 seconds\n");
    efi_bs_call(&EFI_BOOT_SERVICES::Stall, kListWaitMicroseconds);
  }
}

// The mode video_option asks for, or the current one.
uint32_t choose_mode(Gop *gop, const gop_mode_info &current_info) {
  const uint32_t current = current_mode(gop);
  switch (video_option.kind) {
    case kVideoModeNumber:
      return wanted_mode_number(gop, current);
    case kVideoResolution:
      if (gop_mode_matches_res(current_info, current, current)) return current;
      return gop_scan_modes(gop, gop_mode_matches_res, current);
    case kVideoAuto: {
      // When no mode answers as usable the current one stays: mode 0 might be one that the kernel
      // cannot draw on.
      gop_best_mode best = {current, 0, 0};
      gop_scan_modes(gop, gop_mode_pick_auto, reinterpret_cast<uintptr_t>(&best));
      return best.mode;
    }
    case kVideoList:
      list_modes(gop, current);
      return current;
    default:
      return current;
  }
}

}  // namespace

EFI_STATUS efi_setup_graphics(boot_protocol::screen_info *si) {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  EFI_STATUS status = efi_bs_call(&EFI_BOOT_SERVICES::LocateHandleBuffer, ByProtocol,
                                  &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &count, &handles);
  if (EFI_ERROR(status)) return status;
  Gop *gop = choose_gop(handles, count);
  efi_pool_release(&handles);
  if (gop == nullptr) return EFI_NOT_FOUND;

  gop_mode_info info;
  read_current_info(gop, &info);
  const uint32_t target = choose_mode(gop, info);
  if (target != current_mode(gop)) {
    status = efi_protocol_call(gop, &Gop::SetMode, target);
    if (EFI_ERROR(status)) efi_log_printf(STUB_ERR "ERROR: Failed to set requested mode\n");
  }

  // SetMode, failed or not, may have changed the Mode record: describe what is current now.
  if (!read_current_info(gop, &info)) return EFI_NOT_FOUND;
  gop_fill_screen_info(*si, info, efi_field(mode_of(gop), &GopMode::FrameBufferBase));
  return EFI_SUCCESS;
}

}  // namespace efi_stub
