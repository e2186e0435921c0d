// Arbitrary bytes as the SMBIOS structure table behind a valid 3.0 entry point: the walk, the string
// lookups and the OEM-string search must stay inside the table (which ends right before an
// inaccessible page) and return only strings that end inside it.
#include <cstdint>
#include <cstring>
#include <vector>

#include "boot/platform/smbios.h"
#include "fake/firmware/fake-firmware.h"
#include "fake/platform/fake-smbios.h"

namespace {

void check_inside(const fake::Smbios &smbios, const char *s) {
  if (!s) return;
  const auto *p = reinterpret_cast<const uint8_t *>(s);
  const uint8_t *end = smbios.table() + smbios.table_size();
  if (!smbios.contains(p) || !std::memchr(p, 0, static_cast<size_t>(end - p))) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fake::Firmware fw;
  fake::Smbios smbios(fw);
  smbios.set_table(std::vector<uint8_t>(data, data + size));
  smbios.publish3();

  for (uint8_t type : {uint8_t{0}, uint8_t{1}, uint8_t{2}, uint8_t{3}, uint8_t{11}, uint8_t{0xFF}}) {
    for (size_t min_length : {size_t{0}, size_t{5}, size_t{27}}) {
      size_t left;
      const SmbiosHeader *h = stub::smbios_find_table(type, min_length, &left);
      if (!h) continue;
      const auto *p = reinterpret_cast<const uint8_t *>(h);
      if (p < smbios.table() || left != smbios.table_size() - static_cast<size_t>(p - smbios.table()) ||
          left < h->length || h->length < min_length)
        __builtin_trap();
      for (size_t nr = 0; nr < 8; nr++) check_inside(smbios, stub::smbios_get_string(h, nr, left));
    }
  }
  check_inside(smbios, stub::smbios_find_oem_string(stub::kSmbiosCmdlineExtraKey));
  check_inside(smbios, stub::smbios_find_oem_string("a"));
  return 0;
}
