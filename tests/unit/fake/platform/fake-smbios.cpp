/*
 * Builds SMBIOS structures as byte vectors and serves them in two independent ways. For the table
 * way, set_table copies a finished table into low memory against a guard page and fills both entry
 * points, which publish3 and publish2 then hand to the firmware. For the protocol way, the C entry
 * casts the interface pointer back to its owner and get_next walks the records vector in order.
 * The two share no data, so a test that needs both fills both.
 */
#include "fake/platform/fake-smbios.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fake {

std::vector<uint8_t> smbios_structure(uint8_t type, const std::vector<uint8_t> &formatted_tail,
                                      const std::vector<std::string> &strings, uint16_t handle) {
  size_t length = sizeof(SmbiosHeader) + formatted_tail.size();
  // The length and handle follow the SMBIOS header layout, the handle with its low byte first:
  // 0x1234 is stored as 34 12.
  std::vector<uint8_t> b = {type, static_cast<uint8_t>(length), static_cast<uint8_t>(handle),
                            static_cast<uint8_t>(handle >> 8)};
  b.insert(b.end(), formatted_tail.begin(), formatted_tail.end());
  for (const std::string &s : strings) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  }
  // With strings, the NUL of the last one plus the byte below end the set. Without any, this extra
  // byte supplies the missing first NUL.
  if (strings.empty()) b.push_back(0);
  b.push_back(0);
  return b;
}

std::vector<uint8_t> smbios_end_of_table() { return smbios_structure(kSmbiosTypeEndOfTable, {}); }

std::vector<uint8_t> smbios_oem_strings(const std::vector<std::string> &strings) {
  // The count is the whole formatted tail, so the length byte is 5. {"A", "B"} gives the tail 02,
  // then 41 00 42 00 00.
  return smbios_structure(kSmbiosTypeOemStrings, {static_cast<uint8_t>(strings.size())}, strings);
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> b;
  for (const auto &p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

Smbios::~Smbios() { release(); }

void Smbios::release() {
  if (mapping_) munmap(mapping_, mapping_size_);
  mapping_ = nullptr;
  table_ = nullptr;
}

void Smbios::set_table(const std::vector<uint8_t> &bytes) {
  release();
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages and leaves one more for the guard. With 4096-byte pages, 100 bytes
  // take one data page, the mapping is 8192 bytes, and the table starts at offset 3996. An empty
  // table has no data page and starts at the guard itself.
  size_t data_pages = (bytes.size() + page - 1) / page;
  mapping_size_ = (data_pages + 1) * page;
  void *p = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("fake SMBIOS table");
    std::abort();
  }
  mapping_ = p;
  uint8_t *guard = static_cast<uint8_t *>(p) + data_pages * page;
  mprotect(guard, page, PROT_NONE);
  table_size_ = bytes.size();
  table_ = guard - table_size_;
  if (table_size_) std::memcpy(table_, bytes.data(), table_size_);
  auto address = reinterpret_cast<uintptr_t>(table_);

  entry3 = {};
  std::memcpy(entry3.anchor_string, "_SM3_", 5);
  entry3.entry_point_length = sizeof(Smbios3EntryPoint);
  entry3.major_version = 3;
  entry3.table_maximum_size = static_cast<uint32_t>(table_size_);
  entry3.table_address = address;

  entry2 = {};
  std::memcpy(entry2.anchor_string, "_SM_", 4);
  entry2.entry_point_length = sizeof(SmbiosEntryPoint);
  entry2.major_version = 2;
  entry2.minor_version = 8;
  std::memcpy(entry2.intermediate_anchor_string, "_DMI_", 5);
  entry2.table_length = static_cast<uint16_t>(table_size_);
  entry2.table_address = static_cast<uint32_t>(address);
}

void Smbios::publish3() {
  fw_.configuration_tables.install(&SMBIOS3_TABLE_GUID, &entry3);
  fw_.publish_configuration_tables();
}

void Smbios::publish2() {
  fw_.configuration_tables.install(&SMBIOS_TABLE_GUID, &entry2);
  fw_.publish_configuration_tables();
}

namespace {

EFI_STATUS EFIAPI smbios_get_next(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *handle, EFI_SMBIOS_TYPE *type,
                                  EFI_SMBIOS_TABLE_HEADER **record, EFI_HANDLE *) {
  auto *interface = reinterpret_cast<const SmbiosProtocol::Interface *>(self);
  return interface->owner->get_next(handle, type, record);
}

}  // namespace

SmbiosProtocol::SmbiosProtocol() {
  interface.protocol = {.GetNext = smbios_get_next, .MajorVersion = 3, .MinorVersion = 0};
  unsupported(interface.protocol.Add);
  unsupported(interface.protocol.UpdateString);
  unsupported(interface.protocol.Remove);
  interface.owner = this;
}

EFI_HANDLE SmbiosProtocol::install(ProtocolDatabase &db) {
  return db.install(nullptr, EFI_SMBIOS_PROTOCOL_GUID, &interface.protocol);
}

EFI_STATUS SmbiosProtocol::get_next(EFI_SMBIOS_HANDLE *handle, const EFI_SMBIOS_TYPE *type,
                                    EFI_SMBIOS_TABLE_HEADER **record) {
  // Logged before the arguments are checked, so rejected calls are counted too.
  requested_types.push_back(type ? *type : -1);
  if (!handle || !record) return EFI_INVALID_PARAMETER;
  size_t i = 0;
  if (*handle != SMBIOS_HANDLE_PI_RESERVED) {
    while (i < records.size() && reinterpret_cast<const SmbiosHeader *>(records[i].data())->handle != *handle) i++;
    if (i == records.size()) return EFI_NOT_FOUND;
    // Steps past the record the caller already has; without this the same record would be returned
    // again.
    i++;
  }
  for (; i < records.size(); i++) {
    auto *header = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(records[i].data());
    if (type && header->type != *type) continue;
    *handle = header->handle;
    *record = header;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

}  // namespace fake
