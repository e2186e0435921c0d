// efi_wait_key_timeout: a key on ConIn or a timer, whichever comes first.
#include "efi-entry/graphics/graphics.h"

#include "efi-entry/efi-call.h"
#include "efi-entry/globals.h"

namespace efi_stub {
namespace {

// Timer periods are in units of 100 ns.
constexpr uint64_t kTimerUnitsPerMicrosecond = 10;

enum : UINTN { kKeyEvent = 0, kTimerEvent = 1, kEventCount = 2 };

// WaitForEvent reads an array of UINTN-sized events, so on 32-bit firmware they lie 4 bytes apart.
union event_list {
  EFI_EVENT native[kEventCount];
  uint32_t narrow[kEventCount];
};

event_list make_event_list(EFI_EVENT key, EFI_EVENT timer) {
  event_list list = {};
  if (efi_is_native()) {
    list.native[kKeyEvent] = key;
    list.native[kTimerEvent] = timer;
  } else {
    list.narrow[kKeyEvent] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
    list.narrow[kTimerEvent] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(timer));
  }
  return list;
}

}  // namespace

EFI_STATUS efi_wait_key_timeout(uint64_t microseconds, EFI_INPUT_KEY *key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = efi_field(stub_system_table, &EFI_SYSTEM_TABLE::ConIn);
  if (in == nullptr) return EFI_UNSUPPORTED;

  EFI_EVENT timer = nullptr;
  EFI_STATUS status = efi_bs_call(&EFI_BOOT_SERVICES::CreateEvent, EVT_TIMER, EFI_TPL{0}, nullptr, nullptr, &timer);
  if (EFI_ERROR(status)) return status;
  auto close_timer = [&] { efi_bs_call(&EFI_BOOT_SERVICES::CloseEvent, timer); };

  status = efi_bs_call(&EFI_BOOT_SERVICES::SetTimer, timer, TimerRelative, microseconds * kTimerUnitsPerMicrosecond);
  if (EFI_ERROR(status)) {
    close_timer();  // an event nobody waits on would stay allocated in the firmware
    return status;
  }

  event_list events = make_event_list(efi_field(in, &EFI_SIMPLE_TEXT_INPUT_PROTOCOL::WaitForKey), timer);
  UINTN index = 0;
  status = efi_bs_call(&EFI_BOOT_SERVICES::WaitForEvent, kEventCount, events.native, &index);
  if (EFI_ERROR(status)) {
    close_timer();
    return status;
  }
  if (index == kKeyEvent) status = efi_protocol_call(in, &EFI_SIMPLE_TEXT_INPUT_PROTOCOL::ReadKeyStroke, key);
  else status = EFI_TIMEOUT;
  close_timer();
  return status;
}

}  // namespace efi_stub
