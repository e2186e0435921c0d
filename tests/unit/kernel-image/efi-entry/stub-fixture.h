// Host tests of the EFI entry stub's own road (entry flow, initrd, PCR 9): the fake firmware with the
// stub's globals at their start values around every test, the image's own loaded-image protocol,
// the firmware services the fake lacks (a LoadFile2 initrd provider, Device Path From Text, a memory
// map with room for the kernel, ExitBootServices) and a way to run efi_stub_entry to its end: the
// jump to the kernel or the halt after Exit.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot-protocol/bootparam.h"
#include "efi-entry/host/host-seams.h"
#include "efi/device-path-from-text.h"
#include "efi/initrd-media.h"
#include "fake/fake-device-path.h"
#include "fake/fake-firmware.h"

namespace efi_stub_test {

using Bytes = std::vector<uint8_t>;

// Every global of the stub (options, log level, warn-once flags, cached protocols, the shared page)
// and the host seams back at their start values.
void reset_stub_state();

// The UTF-16LE bytes of text and a NUL unit, as a loader passes a command line.
inline Bytes utf16z(std::u16string_view text) { return fake::utf16_bytes(text); }

// The loaded-image protocol of the image itself, on its own handle.
struct OwnImage {
  EFI_HANDLE handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL protocol{};
  Bytes options;

  void install(fake::ProtocolDatabase &db);
  // LoadOptions and LoadOptionsSize over a copy of bytes (none when empty).
  void set_options(Bytes bytes);
};

// A loader's LoadFile2 on the initrd media device path. The size probe answers
// EFI_BUFFER_TOO_SMALL with the data's size unless probe_status says otherwise; the read copies the
// data and answers load_status.
class InitrdProvider {
 public:
  explicit InitrdProvider(Bytes data) : data(std::move(data)) {}
  InitrdProvider(const InitrdProvider &) = delete;
  InitrdProvider &operator=(const InitrdProvider &) = delete;

  EFI_HANDLE install(fake::ProtocolDatabase &db);

  Bytes data;
  std::optional<EFI_STATUS> probe_status;
  EFI_STATUS load_status = EFI_SUCCESS;

  struct Call {
    Bytes path;  // the FilePath bytes up to its end node
    bool boot_policy;
    bool buffer;  // a buffer was passed (the read) or not (the probe)
    UINTN size;   // *BufferSize on entry
  };
  std::vector<Call> calls;

  struct Interface {
    EFI_LOAD_FILE2_PROTOCOL protocol;
    InitrdProvider *owner;
  };
  Interface interface{};
  VENDOR_MEDIA_DEVICE_PATH path = initrd_device_path_bytes;
};

// Device Path From Text: a text of the table becomes a pool copy of its path; any other text gives
// null.
class DevicePathFromText {
 public:
  DevicePathFromText();
  DevicePathFromText(const DevicePathFromText &) = delete;
  DevicePathFromText &operator=(const DevicePathFromText &) = delete;

  EFI_HANDLE install(fake::ProtocolDatabase &db);

  std::map<std::u16string, Bytes> paths;
  std::vector<std::u16string> calls;

  struct Interface {
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL protocol;
    DevicePathFromText *owner;
  };
  Interface interface{};
};

struct ExitCall {
  EFI_HANDLE handle;
  EFI_STATUS status;
};

// Members are public so that table rows can stage faults on them.
class StubTest : public ::testing::Test {
 public:
  StubTest();
  ~StubTest() override;

  std::string console() const { return fw.console_utf8(); }
  // The handle efi_stub_entry runs under and its loaded-image protocol.
  OwnImage image;
  // Every Exit call; the fake returns from Exit, after which the stub halts (host::stub_halted).
  std::vector<ExitCall> exits;

  fake::Firmware fw;
};

// Physical memory for the kernel: a host mapping, 2 MiB aligned, that the fake memory map describes
// as conventional memory and that AllocateAddress hands out; with GetMemoryMap and
// ExitBootServices. After a successful ExitBootServices, the count of firmware console writes is
// kept so that a test sees any later one.
class FirmwareMemory {
 public:
  explicit FirmwareMemory(uint64_t size);
  ~FirmwareMemory();
  FirmwareMemory(const FirmwareMemory &) = delete;
  FirmwareMemory &operator=(const FirmwareMemory &) = delete;

  void install(fake::Firmware &fw);

  uint64_t base = 0;
  uint64_t size = 0;
  // The map GetMemoryMap reports, in order; starts with the region as EfiConventionalMemory.
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  UINTN desc_size = 48;  // as OVMF reports: larger than the record, so the stride matters
  UINTN map_key = 0x100;
  // ExitBootServices answers these in turn (then EFI_SUCCESS for a good key).
  std::vector<EFI_STATUS> exit_statuses;
  // When not 0, the GetMemoryMap call of this number (from 1) fails with EFI_DEVICE_ERROR.
  size_t failing_get_memory_map = 0;

  std::vector<EFI_PHYSICAL_ADDRESS> exact_allocations;  // AllocateAddress requests granted
  std::vector<EFI_PHYSICAL_ADDRESS> exact_frees;
  size_t get_memory_map_calls = 0;
  size_t exit_calls = 0;
  bool exited = false;
  size_t console_writes_at_exit = 0;         // after the successful ExitBootServices
  size_t console_writes_at_first_exit = 0;   // when ExitBootServices was first called

 private:
  void *mapping_ = nullptr;
  size_t mapping_size_ = 0;
  EFI_STATUS(EFIAPI *allocate_pages_)(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *) = nullptr;
  EFI_STATUS(EFIAPI *free_pages_)(EFI_PHYSICAL_ADDRESS, UINTN) = nullptr;
  static EFI_STATUS EFIAPI get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *desc_size,
                                          UINT32 *version);
  static EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                          EFI_PHYSICAL_ADDRESS *memory);
  static EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  static EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE handle, UINTN key);
  static FirmwareMemory *live_;
  fake::Firmware *fw_ = nullptr;
};

// How a run of efi_stub_entry ended.
struct EntryOutcome {
  enum Kind { kJumped, kHalted, kEarlyHalt } kind;
  uint64_t entry = 0;  // kJumped: the address jumped to
  boot_protocol::boot_params *page = nullptr;
  bool interrupts_disabled = false;
};

// Runs efi_stub_entry(handle, system table, page) until it jumps or halts.
EntryOutcome run_entry(EFI_HANDLE handle, EFI_SYSTEM_TABLE *system_table, boot_protocol::boot_params *page);

}  // namespace efi_stub_test
