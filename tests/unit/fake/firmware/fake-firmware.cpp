/*
 * Builds a working set of UEFI tables in ordinary process memory and points the stub's globals at
 * them for the lifetime of one Firmware object. Firmware entries carry no context argument, so
 * they find their state through current(), which returns the most recently constructed live fake.
 * Calls that would not come back on a machine, the freeze stall and ResetSystem, leave by
 * exception instead. Each fake saves the globals it replaces, so nested fakes have to be destroyed
 * in reverse order of construction.
 */
#include "fake/firmware/fake-firmware.h"

#include "boot/platform/hwids.h"

#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "boot/core/firmware.h"
#include "boot/core/log.h"

namespace fake {

namespace {

Firmware *live_firmware = nullptr;

EFI_TPL EFIAPI raise_tpl(EFI_TPL) { return TPL_APPLICATION; }
void EFIAPI restore_tpl(EFI_TPL) {}

// The argument is recorded before the throw, so stalls also holds the halting call. Only the exact
// freeze length halts: 59'999'999 returns EFI_SUCCESS at once, without waiting.
EFI_STATUS EFIAPI stall(UINTN microseconds) {
  current().stalls.push_back(microseconds);
  if (microseconds == kFreezeMicroseconds) throw Halted{};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_watchdog_timer(UINTN, UINT64, UINTN, CHAR16 *) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI get_time(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
  if (!time) return EFI_INVALID_PARAMETER;
  *time = current().time;
  if (capabilities) *capabilities = {.Resolution = 1, .Accuracy = 50'000'000, .SetsToZero = FALSE};
  return EFI_SUCCESS;
}

void EFIAPI reset_system(EFI_RESET_TYPE type, EFI_STATUS status, UINTN, const void *) { throw Reset{type, status}; }

// Revision 2.70, as OVMF reports.
EFI_TABLE_HEADER table_header(UINT64 signature, UINT32 size) {
  // The major version sits in the upper 16 bits: (2 << 16) | 70 is 0x20046. CRC32 stays 0 and is
  // not computed.
  return {.Signature = signature, .Revision = (2 << 16) | 70, .HeaderSize = size, .CRC32 = 0, .Reserved = 0};
}

void fill_boot_services(EFI_BOOT_SERVICES &bs) {
  bs.Hdr = table_header(EFI_BOOT_SERVICES_SIGNATURE, sizeof(EFI_BOOT_SERVICES));
  bs.RaiseTPL = raise_tpl;
  bs.RestoreTPL = restore_tpl;
  // unsupported() deduces the entry's own function type, so each replacement has a matching
  // signature. An entry assigned neither here nor by an install function stays null from the
  // member's {} initializer.
  unsupported(bs.GetMemoryMap);
  unsupported(bs.CreateEvent);
  unsupported(bs.SetTimer);
  unsupported(bs.WaitForEvent);
  unsupported(bs.SignalEvent);
  unsupported(bs.CloseEvent);
  unsupported(bs.CheckEvent);
  unsupported(bs.ReinstallProtocolInterface);
  unsupported(bs.RegisterProtocolNotify);
  unsupported(bs.Exit);
  unsupported(bs.ExitBootServices);
  unsupported(bs.GetNextMonotonicCount);
  bs.Stall = stall;
  bs.SetWatchdogTimer = set_watchdog_timer;
  unsupported(bs.ConnectController);
  unsupported(bs.DisconnectController);
  unsupported(bs.OpenProtocolInformation);
  unsupported(bs.ProtocolsPerHandle);
  unsupported(bs.CreateEventEx);
  install_memory_services(bs);
  install_protocol_services(bs);
  install_image_services(bs);
}

void fill_runtime_services(EFI_RUNTIME_SERVICES &rt) {
  rt.Hdr = table_header(EFI_RUNTIME_SERVICES_SIGNATURE, sizeof(EFI_RUNTIME_SERVICES));
  rt.GetTime = get_time;
  unsupported(rt.SetTime);
  unsupported(rt.GetWakeupTime);
  unsupported(rt.SetWakeupTime);
  unsupported(rt.SetVirtualAddressMap);
  unsupported(rt.ConvertPointer);
  unsupported(rt.GetNextHighMonotonicCount);
  rt.ResetSystem = reset_system;
  unsupported(rt.UpdateCapsule);
  unsupported(rt.QueryCapsuleCapabilities);
  unsupported(rt.QueryVariableInfo);
  install_variable_services(rt);
}

}  // namespace

// Returns a reference, so there is no null for entries to check; a missing fake ends the program
// with a message.
Firmware &current() {
  if (!live_firmware) {
    std::fprintf(stderr, "fake firmware: a firmware entry was called without a live fake::Firmware\n");
    std::abort();
  }
  return *live_firmware;
}

// The initializers run before the body, so they capture the globals before the assignments below
// replace them.
Firmware::Firmware()
    : previous_(live_firmware),
      saved_st_(stub::ST),
      saved_bs_(stub::BS),
      saved_rt_(stub::RT),
      saved_log_count_(stub::log_count),
      saved_assertion_active_(stub::assertion_active),
      saved_stack_guard_(__stack_chk_guard) {
  fill_boot_services(boot_services);
  fill_runtime_services(runtime_services);

  // Static storage keeps the vendor string valid for as long as a table can point to it; the array
  // is writable because FirmwareVendor is not a pointer to const.
  static CHAR16 vendor[] = u"fake firmware";
  system_table.Hdr = table_header(EFI_SYSTEM_TABLE_SIGNATURE, sizeof(EFI_SYSTEM_TABLE));
  system_table.FirmwareVendor = vendor;
  system_table.FirmwareRevision = 0x10000;
  system_table.ConIn = &console.in;
  system_table.ConOut = &console.out;
  // Standard error shares ConOut's object, so text written to either ends up in the same console
  // output.
  system_table.StdErr = &console.out;
  system_table.BootServices = &boot_services;
  system_table.RuntimeServices = &runtime_services;
  publish_configuration_tables();

  live_firmware = this;
  stub::ST = &system_table;
  stub::BS = &boot_services;
  stub::RT = &runtime_services;
  stub::log_count = 0;
  stub::assertion_active = false;
  // The SMBIOS fields are kept for the whole boot and point into the firmware's table: each fake
  // firmware is a new boot.
  stub::chid_smbios_fields = {};
}

Firmware::~Firmware() {
  stub::ST = saved_st_;
  stub::BS = saved_bs_;
  stub::RT = saved_rt_;
  // Cleared, not restored: the fields may point into the table of the firmware that is going away.
  stub::chid_smbios_fields = {};
  stub::log_count = saved_log_count_;
  stub::assertion_active = saved_assertion_active_;
  // The constructor saves the guard without changing it; restoring it here undoes a write made
  // while the fake was live.
  __stack_chk_guard = saved_stack_guard_;
  live_firmware = previous_;
}

// The uint64_t start value sets the type of the sum. With a plain 0 it would be an int, which 36
// stalls of 60 s (2,160,000,000 us) already exceed.
uint64_t Firmware::total_stall_us() const { return std::accumulate(stalls.begin(), stalls.end(), uint64_t{0}); }

// For stalls of 1000, 500 and 60'000'000 this gives 1500, where total_stall_us() gives 60'001'500.
uint64_t Firmware::total_stall_us_before_halt() const {
  uint64_t total = 0;
  for (UINTN s : stalls)
    if (s != kFreezeMicroseconds) total += s;
  return total;
}

std::string Firmware::memory_problems() const { return pool.problems() + pages.problems(); }

// A deque keeps references to its elements valid when it grows at the end, so both the returned
// Rng and the interface pointer given to the protocol database survive later calls.
Rng &Firmware::install_rng(std::vector<uint8_t> bytes, EFI_STATUS status) {
  Rng &rng = rngs_.emplace_back(std::move(bytes), status);
  protocols.install(nullptr, EFI_RNG_PROTOCOL_GUID, &rng.interface.protocol);
  return rng;
}

// The system table holds a raw pointer and a count, so both are refreshed after a change, which
// may move the entries' storage.
void Firmware::publish_configuration_tables() {
  system_table.NumberOfTableEntries = configuration_tables.entries.size();
  system_table.ConfigurationTable =
      configuration_tables.entries.empty() ? nullptr : configuration_tables.entries.data();
}

}  // namespace fake
