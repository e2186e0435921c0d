// A firmware memory map for the EFI entry stub's host tests, on top of fake::Firmware.
//
// GetMemoryMap reports `descriptors`, desc_size bytes apart, under a map key that every allocation
// and free changes, as on a machine; ExitBootServices accepts only the current key. A firmware event
// can be scripted to change the map just before an ExitBootServices call, which then finds the key
// stale. Every boot-services call the stub makes is logged by name, so a test can see what was
// called after the first ExitBootServices. While a FirmwareMemoryMap lives, efi_stub's system table
// is the fake's.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "boot-protocol/bootparam.h"
#include "efi-entry/globals.h"
#include "efi-entry/host/host-seams.h"
#include "efi-entry/memory-map.h"
#include "efi-entry/options.h"
#include "fake/fake-firmware.h"

namespace efi_test {

inline constexpr uint64_t MiB = uint64_t{1} << 20;
inline constexpr uint64_t GiB = uint64_t{1} << 30;

inline EFI_MEMORY_DESCRIPTOR descriptor(uint32_t type, uint64_t start, uint64_t bytes, uint64_t attribute = 0) {
  return {type, start, 0, bytes / EFI_PAGE_SIZE, attribute};
}

// n descriptors that never merge: alternating types, each one page, with a page gap between them.
inline std::vector<EFI_MEMORY_DESCRIPTOR> unmergeable(size_t n, uint64_t base = 0x100000) {
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  for (size_t i = 0; i < n; i++)
    out.push_back(descriptor(i % 2 ? EfiACPIReclaimMemory : EfiConventionalMemory, base + i * 2 * EFI_PAGE_SIZE,
                             EFI_PAGE_SIZE));
  return out;
}

class FirmwareMemoryMap {
 public:
  explicit FirmwareMemoryMap(fake::Firmware &fw) : fw_(fw), saved_(fw.boot_services) {
    live_ = this;
    EFI_BOOT_SERVICES &bs = fw.boot_services;
    bs.GetMemoryMap = get_memory_map;
    bs.ExitBootServices = exit_boot_services;
    bs.AllocatePool = allocate_pool;
    bs.FreePool = free_pool;
    bs.AllocatePages = allocate_pages;
    bs.FreePages = free_pages;
    bs.InstallConfigurationTable = install_configuration_table;
    bs.LocateProtocol = locate_protocol;
    bs.Exit = exit;
    bs.Stall = stall;
    saved_table_ = efi_stub::stub_system_table;
    efi_stub::stub_system_table = &fw.system_table;
    efi_stub::firmware_is_64bit = 1;
    efi_stub::stub_opt_nosoftreserve = false;
    efi_stub::stub_opt_disable_pci_dma = false;
    efi_stub::host::reset();
  }
  ~FirmwareMemoryMap() {
    fw_.boot_services = saved_;
    efi_stub::stub_system_table = saved_table_;
    efi_stub::firmware_is_64bit = 1;
    efi_stub::stub_opt_nosoftreserve = false;
    live_ = nullptr;
  }
  FirmwareMemoryMap(const FirmwareMemoryMap &) = delete;
  FirmwareMemoryMap &operator=(const FirmwareMemoryMap &) = delete;

  std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;
  uint64_t desc_size = 48;  // larger than the record, as firmware may report
  uint32_t desc_ver = 1;
  uint64_t key = 0x5000;

  // GetMemoryMap calls (0-based, size queries included) that fail with the given status.
  std::map<unsigned, EFI_STATUS> get_failures;
  // Maps that replace `descriptors` just before the GetMemoryMap call of that number.
  std::map<unsigned, std::vector<EFI_MEMORY_DESCRIPTOR>> map_before_call;
  // InstallConfigurationTable of a table (not a removal) fails with this when set.
  EFI_STATUS install_table_status = EFI_SUCCESS;
  // For each ExitBootServices call in turn: true when a firmware event changes the map just before
  // it (adding `added_by_event`, once), so that the key it is given is stale.
  std::deque<bool> events_before_exit;
  std::vector<EFI_MEMORY_DESCRIPTOR> added_by_event;
  // When set, ExitBootServices fails with this even for the current key.
  EFI_STATUS exit_failure = EFI_SUCCESS;
  // AllocatePages(AllocateAddress) is answered here, without memory behind it.
  EFI_STATUS allocate_address_status = EFI_SUCCESS;
  struct AddressRequest {
    EFI_MEMORY_TYPE memory_type;
    UINTN pages;
    EFI_PHYSICAL_ADDRESS address;
  };
  std::vector<AddressRequest> address_requests;

  std::vector<std::string> calls;  // every boot-services call, by name
  std::vector<uint64_t> exit_keys;
  unsigned get_calls = 0;
  bool exited = false;

  // Names of the calls after the first ExitBootServices (that one excluded).
  std::vector<std::string> calls_after_first_exit() const {
    for (size_t i = 0; i < calls.size(); i++)
      if (calls[i] == "ExitBootServices") return {calls.begin() + static_cast<long>(i) + 1, calls.end()};
    return {};
  }
  unsigned count(const std::string &name) const {
    unsigned n = 0;
    for (const auto &c : calls) n += c == name;
    return n;
  }

 private:
  static FirmwareMemoryMap &live() { return *live_; }
  static void log(const char *name) { live().calls.push_back(name); }

  static EFI_STATUS EFIAPI get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key, UINTN *desc_size,
                                          UINT32 *desc_ver) {
    FirmwareMemoryMap &m = live();
    log("GetMemoryMap");
    unsigned call = m.get_calls++;
    if (auto it = m.map_before_call.find(call); it != m.map_before_call.end()) m.descriptors = it->second;
    if (auto it = m.get_failures.find(call); it != m.get_failures.end()) return it->second;
    const UINTN needed = m.descriptors.size() * m.desc_size;
    *key = m.key;
    *desc_size = m.desc_size;
    *desc_ver = m.desc_ver;
    if (*size < needed || map == nullptr) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    auto *out = reinterpret_cast<uint8_t *>(map);
    for (size_t i = 0; i < m.descriptors.size(); i++) {
      std::memset(out + i * m.desc_size, 0xAB, m.desc_size);
      std::memcpy(out + i * m.desc_size, &m.descriptors[i], sizeof(EFI_MEMORY_DESCRIPTOR));
    }
    *size = needed;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE, UINTN key) {
    FirmwareMemoryMap &m = live();
    log("ExitBootServices");
    m.exit_keys.push_back(key);
    if (!m.events_before_exit.empty()) {
      bool event = m.events_before_exit.front();
      m.events_before_exit.pop_front();
      if (event) {
        m.descriptors.insert(m.descriptors.end(), m.added_by_event.begin(), m.added_by_event.end());
        m.added_by_event.clear();
        m.key++;
      }
    }
    if (key != m.key) return EFI_INVALID_PARAMETER;
    if (m.exit_failure != EFI_SUCCESS) return m.exit_failure;
    m.exited = true;
    return EFI_SUCCESS;
  }

  // Allocations and frees change the map, so they change its key.
  static EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
    log("AllocatePool");
    live().key++;
    return live().saved_.AllocatePool(type, size, buffer);
  }
  static EFI_STATUS EFIAPI free_pool(void *buffer) {
    log("FreePool");
    live().key++;
    return live().saved_.FreePool(buffer);
  }
  static EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                          EFI_PHYSICAL_ADDRESS *memory) {
    FirmwareMemoryMap &m = live();
    log("AllocatePages");
    m.key++;
    if (type != AllocateAddress) return m.saved_.AllocatePages(type, memory_type, pages, memory);
    m.address_requests.push_back({memory_type, pages, *memory});
    return m.allocate_address_status;
  }
  static EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    log("FreePages");
    live().key++;
    return live().saved_.FreePages(memory, pages);
  }
  static EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID *guid, void *table) {
    log(table ? "InstallConfigurationTable" : "InstallConfigurationTable(remove)");
    if (table && live().install_table_status != EFI_SUCCESS) return live().install_table_status;
    return live().saved_.InstallConfigurationTable(guid, table);
  }
  static EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *guid, void *registration, void **interface) {
    log("LocateProtocol");
    return live().saved_.LocateProtocol(guid, registration, interface);
  }
  static EFI_STATUS EFIAPI exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) {
    log("Exit");
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI stall(UINTN microseconds) {
    log("Stall");
    return live().saved_.Stall(microseconds);
  }

  fake::Firmware &fw_;
  EFI_BOOT_SERVICES saved_;
  EFI_SYSTEM_TABLE *saved_table_;
  static inline FirmwareMemoryMap *live_ = nullptr;
};

// A fake firmware whose map holds the given descriptors: one per case of a table test.
struct Machine {
  explicit Machine(std::vector<EFI_MEMORY_DESCRIPTOR> descriptors = {}) { map.descriptors = std::move(descriptors); }
  fake::Firmware fw;
  FirmwareMemoryMap map{fw};
};

// The pieces most tests of this area want: a fake firmware with a scripted map.
class MemoryMapTest : public ::testing::Test {
 protected:
  fake::Firmware fw;
  FirmwareMemoryMap map{fw};
};

}  // namespace efi_test
