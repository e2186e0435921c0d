// Arbitrary bytes as a ".hwids" section: the record walk and the match must read only inside the
// section (an exactly sized buffer) and choose only a whole device record in it whose string, when
// one is reported, ends inside it. The first input byte plants one of the machine's CHIDs into one
// record, so that matches happen without guessing SHA-1 output.
#include <cstdint>
#include <cstring>
#include <vector>

#include "boot/platform/hwids.h"
#include "fake/firmware/fake-firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  fake::Firmware fw;  // no SMBIOS: every field is the empty text
  stub::chid_smbios_fields = {};

  uint8_t plant = data[0];
  std::vector<uint8_t> section(data + 1, data + size);
  const size_t record_size = sizeof(stub::hwid_device);
  size_t record = plant >> 4;
  if ((record + 1) * record_size <= section.size()) {
    EFI_GUID chids[stub::CHID_TYPES_MAX];
    stub::compute_chids(chids);
    std::memcpy(section.data() + record * record_size + 4, &chids[plant % stub::CHID_TYPES_MAX], 16);
  }

  // A heap block of exactly the section's size, never NULL.
  auto *table = new uint8_t[section.size() + !section.size()];
  if (!section.empty()) std::memcpy(table, section.data(), section.size());

  size_t n = 0;
  EFI_STATUS count_err = stub::hwid_devices_count(table, section.size(), &n);
  const stub::hwid_device *device = nullptr;
  EFI_STATUS err = stub::chid_match(table, section.size(), &device);
  if (count_err != EFI_SUCCESS && err != count_err) __builtin_trap();
  if (count_err == EFI_SUCCESS && n != 0 && n * record_size >= section.size()) __builtin_trap();

  if (err == EFI_SUCCESS) {
    auto offset = static_cast<size_t>(reinterpret_cast<const uint8_t *>(device) - table);
    if (offset % record_size != 0 || offset / record_size >= n) __builtin_trap();
    if (device->descriptor != stub::HWID_DEVICE_DESCRIPTOR) __builtin_trap();
    const char *s = stub::hwid_device_compatible(table, section.size(), device);
    if (s) {
      auto at = static_cast<size_t>(reinterpret_cast<const uint8_t *>(s) - table);
      if (at == 0 || at >= section.size() || !std::memchr(s, 0, section.size() - at)) __builtin_trap();
    }
  }

  delete[] table;
  stub::chid_smbios_fields = {};
  return 0;
}
