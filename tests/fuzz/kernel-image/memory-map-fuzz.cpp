// The conversion of a firmware memory map into e820 rows on arbitrary maps: every write stays in
// the page and the extension node, and the rows account for every byte of memory they describe.
//
// Unaccepted memory (type 15) has no table here, so the conversion accepts it at once on the fake TDX
// module; a range that cannot be accepted (a start off a page boundary) halts the conversion, which
// is allowed only then.
//
// Input: [descriptor stride - 40] [extension rows] [flags] then, in compact form, 4 bytes per
// descriptor (type, attributes, pages, gap to the previous one) so that touching ranges and merges
// are common; flag 0x04 instead reads the rest as raw descriptors of that stride.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <memory>
#include <vector>

#include "boot-protocol/bootparam.h"
#include "boot-protocol/setup-data.h"
#include "efi-entry/memory/memory-map.h"
#include "efi-entry/options/options.h"
#include "early-boot/host/host-seams.h"
#include "fake-tdx-module.h"
#include "fuzz-input.h"

namespace {

using fuzz_input::check;
using boot_protocol::e820_entry;
using boot_protocol::setup_data;

constexpr uint32_t kTypes[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,          9,         10,
                               11, 12, 13, 14, 15, 16, 7, 7, 0x70000000, 0x80000001, 1};

constexpr uint64_t kMaxUnacceptedPages = uint64_t{16} << 18;  // 16 GiB

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const size_t stride = 40 + (data[0] & 31);
  const size_t ext_rows = data[1];
  const bool with_ext = data[2] & 0x01;
  const bool raw = data[2] & 0x04;
  efi_stub::stub_opt_nosoftreserve = data[2] & 0x02;
  data += 3;
  size -= 3;

  std::vector<uint8_t> map;
  if (raw) {
    map.assign(data, data + size);
  } else {
    uint64_t address = 0;
    for (size_t i = 0; i + 4 <= size; i += 4) {
      EFI_MEMORY_DESCRIPTOR d = {};
      d.Type = kTypes[data[i] % (sizeof(kTypes) / sizeof(kTypes[0]))];
      d.Attribute = (data[i + 1] & 1 ? EFI_MEMORY_SP : 0) | (data[i + 1] & 2 ? 0x8000000000000000u : 0);
      d.NumberOfPages = data[i + 2];
      address += uint64_t{data[i + 3] & 3u} * EFI_PAGE_SIZE;
      if (data[i + 1] & 0x80) address = 0;  // maps need not be sorted
      d.PhysicalStart = address;
      address += d.NumberOfPages * EFI_PAGE_SIZE;
      map.resize(map.size() + stride, 0xAB);
      memcpy(map.data() + map.size() - stride, &d, sizeof(d));
    }
  }

  // Accepting costs one fake TDCALL for each 1 GiB at best: maps whose unaccepted memory would keep
  // the run busy for minutes teach nothing more.
  uint64_t unaccepted_pages = 0;
  for (size_t i = 0; i + stride <= map.size(); i += stride) {
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, map.data() + i, sizeof(d));
    if (d.Type != EfiUnacceptedMemoryType) continue;
    if (__builtin_add_overflow(unaccepted_pages, d.NumberOfPages, &unaccepted_pages)) return 0;
  }
  if (unaccepted_pages > kMaxUnacceptedPages) return 0;

  auto page = std::make_unique<boot_protocol::boot_params>();
  const size_t ext_size = sizeof(setup_data) + ext_rows * sizeof(e820_entry);
  std::vector<uint8_t> ext(ext_size);
  auto *node = with_ext ? reinterpret_cast<setup_data *>(ext.data()) : nullptr;

  early_test::FakeTdxModule tdx;
  tdx.refuse_repeated = false;  // descriptors may overlap
  EFI_STATUS status;
  try {
    status = efi_stub::efi_convert_memory_map(*page, map.data(), map.size(), stride, node, with_ext ? ext_size : 0);
  } catch (const early::host::halted &) {
    bool unacceptable = false;
    for (size_t i = 0; i + stride <= map.size(); i += stride) {
      EFI_MEMORY_DESCRIPTOR d;
      memcpy(&d, map.data() + i, sizeof(d));
      unacceptable |= d.Type == EfiUnacceptedMemoryType && d.NumberOfPages != 0 && d.PhysicalStart % EFI_PAGE_SIZE != 0;
    }
    check(unacceptable);
    return 0;
  }
  check(status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL);
  if (status != EFI_SUCCESS) return 0;

  std::vector<e820_entry> rows(page->e820_table, page->e820_table + page->e820_entries);
  check(page->e820_entries <= boot_protocol::kE820TableEntries);
  if (page->hdr.setup_data != 0) {
    check(node && page->hdr.setup_data == reinterpret_cast<uintptr_t>(node));
    check(page->e820_entries == boot_protocol::kE820TableEntries && node->next == 0 &&
          node->type == boot_protocol::kSetupDataE820Extension);
    check(node->len % sizeof(e820_entry) == 0 && node->len > 0 && sizeof(setup_data) + node->len <= ext_size);
    auto *extra = reinterpret_cast<const e820_entry *>(boot_protocol::setup_data_payload(node));
    rows.insert(rows.end(), extra, extra + node->len / sizeof(e820_entry));
  }

  // No row could have joined the one before it.
  for (size_t i = 1; i < rows.size(); i++)
    check(rows[i].type != rows[i - 1].type || rows[i - 1].addr + rows[i - 1].size != rows[i].addr);

  // Compact maps never reach the top of the address space, so every byte is accounted for.
  if (!raw) {
    std::map<uint32_t, uint64_t> described, reported;
    for (size_t i = 0; i + stride <= map.size(); i += stride) {
      EFI_MEMORY_DESCRIPTOR d;
      memcpy(&d, map.data() + i, sizeof(d));
      if (uint32_t type = efi_stub::efi_to_e820_type(d.Type, d.Attribute)) described[type] += d.NumberOfPages * 4096;
    }
    for (const e820_entry &r : rows) reported[r.type] += r.size;
    std::erase_if(described, [](const auto &kv) { return kv.second == 0; });
    std::erase_if(reported, [](const auto &kv) { return kv.second == 0; });
    check(described == reported);
  }
  return 0;
}
