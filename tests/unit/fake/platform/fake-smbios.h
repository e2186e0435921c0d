// SMBIOS as UEFI firmware publishes it: a structure table in memory and the 2.x and 3.0 entry
// points that describe it, installed as configuration tables. Tests build the table from
// structures, then adjust the entry points (anchor, length byte, address, size) to break them.
// The firmware's EFI_SMBIOS_PROTOCOL serves the same structures record by record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "efi/tables/smbios.h"
#include "fake/firmware/fake-firmware.h"

namespace fake {

// One structure: the 4-byte header (its length counting the header and formatted_tail), the rest of
// the formatted area, then the strings, each with its NUL, and the empty string that ends the set;
// without strings, the two NUL bytes of an empty set.
std::vector<uint8_t> smbios_structure(uint8_t type, const std::vector<uint8_t> &formatted_tail,
                                      const std::vector<std::string> &strings = {}, uint16_t handle = 0);
// The type 127 structure that ends a table.
std::vector<uint8_t> smbios_end_of_table();
// OEM strings (type 11) with its count byte.
std::vector<uint8_t> smbios_oem_strings(const std::vector<std::string> &strings);

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts);

class Smbios {
 public:
  explicit Smbios(Firmware &fw) : fw_(fw) {}
  ~Smbios();
  Smbios(const Smbios &) = delete;
  Smbios &operator=(const Smbios &) = delete;

  // The table lives below 4 GiB, where the 2.x entry point's 32-bit address can reach it, and ends
  // right before an inaccessible page, so that a read past its end faults. Both entry points are
  // filled to describe it (size, address, anchors, lengths 24 and 31); nothing is published yet.
  void set_table(const std::vector<uint8_t> &bytes);
  const uint8_t *table() const { return table_; }
  size_t table_size() const { return table_size_; }
  // Whether p points into the table.
  bool contains(const void *p) const {
    const auto *b = static_cast<const uint8_t *>(p);
    return table_ && b >= table_ && b < table_ + table_size_;
  }

  // Installs the entry point as a configuration table under its GUID.
  void publish3();
  void publish2();

  Smbios3EntryPoint entry3{};
  SmbiosEntryPoint entry2{};

 private:
  void release();

  Firmware &fw_;
  void *mapping_ = nullptr;
  size_t mapping_size_ = 0;
  uint8_t *table_ = nullptr;
  size_t table_size_ = 0;
};

// EFI_SMBIOS_PROTOCOL over records built by smbios_structure. GetNext from handle 0xFFFE finds the
// first record of the type (of any type when Type is null); from a record's handle, the next one
// after that record. The record pointer it hands out points into `records`.
class SmbiosProtocol {
 public:
  SmbiosProtocol();
  SmbiosProtocol(const SmbiosProtocol &) = delete;
  SmbiosProtocol &operator=(const SmbiosProtocol &) = delete;

  std::vector<std::vector<uint8_t>> records;
  std::vector<int> requested_types;  // each GetNext's type, -1 for none

  EFI_HANDLE install(ProtocolDatabase &db);
  EFI_STATUS get_next(EFI_SMBIOS_HANDLE *handle, const EFI_SMBIOS_TYPE *type, EFI_SMBIOS_TABLE_HEADER **record);

  struct Interface {
    EFI_SMBIOS_PROTOCOL protocol;
    SmbiosProtocol *owner;
  };
  Interface interface{};
};

}  // namespace fake
