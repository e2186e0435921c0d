#include "boot/core/log.h"

#include <stdarg.h>

#include "boot/core/firmware.h"
#include "boot/core/format.h"
#include "boot/core/util.h"

// A fixed value until stack_guard_init re-seeds it at entry; never zero, and with a NUL byte so that
// a string overrun cannot reproduce it.
extern "C" uint64_t __stack_chk_guard = 0x7C3A9E51D2B800F4ULL;

#ifdef __MINGW32__
// The first byte of the running PE image, defined by the linker.
extern "C" char __ImageBase;
#define IMAGE_START __ImageBase
#else
// The host stand-in: the first byte of the test program's ELF image, defined by the linker.
extern "C" char __executable_start;
#define IMAGE_START __executable_start
#endif

namespace stub {

uint32_t log_count = 0;
bool assertion_active = false;

namespace {

constexpr UINTN kWaitPerMessageUs = 2'500'000;
constexpr uint32_t kWaitMessagesMax = 4;
constexpr UINTN kFreezeStallUs = 60'000'000;

void start_on_fresh_line() {
  if (ST->ConOut->Mode->CursorColumn > 0) ST->ConOut->OutputString(ST->ConOut, u"\r\n");
}

}  // namespace

uintptr_t image_load_address() { return reinterpret_cast<uintptr_t>(&IMAGE_START); }

EFI_STATUS log_internal(EFI_STATUS status, uint8_t attribute, const char *format, ...) {
  int32_t saved_attribute = ST->ConOut->Mode->Attribute;
  start_on_fresh_line();
  ST->ConOut->SetAttribute(ST->ConOut, attribute);

  va_list ap;
  va_start(ap, format);
  printf_internal(status, format, ap, /*allocate=*/false);
  va_end(ap);

  ST->ConOut->OutputString(ST->ConOut, u"\r\n");
  ST->ConOut->SetAttribute(ST->ConOut, static_cast<UINTN>(saved_attribute));
  log_count++;
  return status;
}

void log_wait() {
  if (log_count == 0) return;
  BS->Stall(min(log_count, kWaitMessagesMax) * kWaitPerMessageUs);
  log_count = 0;
}

void efi_assert(const char *expr, const char *file, unsigned line, const char *function) {
  // The first assertion's message may itself have failed; print nothing that needs the formatter.
  if (assertion_active) panic(u"vantrel-boot: Nested assertion failure, halting.");
  assertion_active = true;
  log_error(EFI_INVALID_PARAMETER, "vantrel-boot: Assertion '%s' failed at %s:%u@%s, halting.", expr, file, line,
            function);
  freeze();
}

void panic(const CHAR16 *message) {
  start_on_fresh_line();
  ST->ConOut->SetAttribute(ST->ConOut, kLogAttributeError);
  ST->ConOut->OutputString(ST->ConOut, message);
  freeze();
}

void freeze() {
  for (;;) BS->Stall(kFreezeStallUs);
}

void stack_check_failed() { panic(u"vantrel-boot: Stack check failed, halting."); }

void abort() { panic(u"vantrel-boot: Unknown error, halting."); }

__attribute__((no_stack_protector)) void stack_guard_init() {
  EFI_RNG_PROTOCOL *rng;
  if (BS->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&rng)) == EFI_SUCCESS && rng) {
    // Unchecked: a failing generator leaves whatever it wrote, which is no worse than the old value.
    rng->GetRNG(rng, nullptr, sizeof(__stack_chk_guard), reinterpret_cast<UINT8 *>(&__stack_chk_guard));
    return;
  }
  __stack_chk_guard ^= image_load_address();
}

}  // namespace stub
