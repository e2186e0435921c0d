// A fake UEFI firmware for host tests of the boot stub.
//
// One fake::Firmware per test: constructing it installs its system table, boot services and runtime
// services into stub::ST, BS and RT and starts the stub's log count and assertion flag afresh;
// destroying it puts all of these and __stack_chk_guard back and releases whatever the stub left
// allocated. Its entry points are EFIAPI functions that reach the live fake through one global
// pointer. Entries the stub does not use return EFI_UNSUPPORTED.
//
// Halting is observable: the stub's freeze stalls 60 s at a time, and a Stall of exactly that length
// throws fake::Halted, which unwinds out of the stub (its host build has exceptions).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <type_traits>
#include <vector>

#include "boot/core/firmware.h"
#include "efi/system-table.h"
#include "fake/firmware/fake-console.h"
#include "fake/firmware/fake-images.h"
#include "fake/firmware/fake-memory.h"
#include "fake/firmware/fake-protocols.h"
#include "fake/firmware/fake-variables.h"

namespace fake {

struct Halted {};

// ResetSystem never returns on a machine; here it throws this.
struct Reset {
  EFI_RESET_TYPE type;
  EFI_STATUS status;
};

inline constexpr UINTN kFreezeMicroseconds = 60'000'000;

class Firmware {
 public:
  Firmware();
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  EFI_SYSTEM_TABLE system_table{};
  EFI_BOOT_SERVICES boot_services{};
  EFI_RUNTIME_SERVICES runtime_services{};

  Console console;
  Pool pool;
  Pages pages;
  ProtocolDatabase protocols;
  ConfigurationTables configuration_tables;
  Images images;
  Variables variables;
  EFI_TIME time = {2024, 1, 1, 12, 0, 0, 0, 0, 0, 0, 0};  // what GetTime returns

  // Every Stall argument, in order, the halting one included.
  std::vector<UINTN> stalls;
  uint64_t total_stall_us() const;
  // Stall time outside the halting stalls.
  uint64_t total_stall_us_before_halt() const;

  // Shorthands for what most tests want.
  EFI_HANDLE new_handle() { return protocols.new_handle(); }
  std::u16string console_text() const { return console.text(); }
  std::string console_utf8() const { return console.utf8(); }
  // Empty when every pool block and page allocation was released and every free was valid.
  std::string memory_problems() const;

  // Installs an RNG protocol on a new handle (see Rng for what GetRNG does).
  Rng &install_rng(std::vector<uint8_t> bytes, EFI_STATUS status = EFI_SUCCESS);

  // Called by the ConfigurationTables entry point after each change.
  void publish_configuration_tables();

 private:
  std::deque<Rng> rngs_;
  Firmware *previous_;
  EFI_SYSTEM_TABLE *saved_st_;
  EFI_BOOT_SERVICES *saved_bs_;
  EFI_RUNTIME_SERVICES *saved_rt_;
  uint32_t saved_log_count_;
  bool saved_assertion_active_;
  uint64_t saved_stack_guard_;
};

// The live fake. Calling a firmware entry without one aborts the test program.
Firmware &current();

// Fills an entry the fake does not implement with one that returns EFI_UNSUPPORTED.
template <typename F>
struct Unsupported;
template <typename R, typename... A>
struct Unsupported<R(EFIAPI *)(A...)> {
  static R EFIAPI entry(A...) {
    if constexpr (!std::is_void_v<R>) return EFI_UNSUPPORTED;
  }
};
template <typename F>
void unsupported(F &entry) {
  entry = &Unsupported<F>::entry;
}

// Sets the boot-services and runtime-services entries of each part of the fake; defined next to the
// entries they install.
void install_memory_services(EFI_BOOT_SERVICES &bs);
void install_protocol_services(EFI_BOOT_SERVICES &bs);
void install_image_services(EFI_BOOT_SERVICES &bs);
void install_variable_services(EFI_RUNTIME_SERVICES &rt);

}  // namespace fake
