// randomize_load_addresses from the command line to the two addresses: the avoided ranges, the
// e820 and EFI walks, setup_data chains, the SRAT's restriction, the warnings and their texts.
#include <gtest/gtest.h>

#include <string.h>

#include <set>

#include "early-boot/acpi/acpi.h"
#include "early-boot/console/port-io.h"
#include "early-boot/cpu/cpu-features.h"
#include "early-boot/host/host-seams.h"
#include "early-boot/paging/paging-levels.h"
#include "early-boot/placement/kaslr-random.h"
#include "early-boot/placement/placement-state.h"
#include "efi-entry/options/options.h"
#include "efi/tables/memory-attribute.h"
#include "placement-fixture.h"

namespace {

using early_test::kGiB;
using early_test::kMiB;
using early_test::SlotAreas;

constexpr char kNoRegion[] = "\n\nPhysical KASLR disabled: no suitable memory region!\n\n";
constexpr char kInvalidThenNoRegion[] =
    "\n\nInvalid physical address chosen!\n\n\n"
    "\n\nPhysical KASLR disabled: no suitable memory region!\n\n";

class Randomize : public early_test::PlacementTest {
 protected:
  // The address of slot index of the table, counted over all areas in order.
  static uint64_t slot_address(uint64_t index) {
    for (const auto &[addr, num] : slot_table()) {
      if (index < num) return addr + index * early::kSlotSize;
      index -= num;
    }
    return 0;
  }
  // The slot the physical random draw picks, drawn again on the same page and processor.
  static uint64_t drawn_slot() { return slot_address(early::kaslr_random_u64("Physical") % early::slot_total); }
};

TEST_F(Randomize, NokaslrOrNoCommandLineLeavesBothAddresses) {
  add_e820(4 * kGiB, kGiB);
  for (const char *cmdline : {static_cast<const char *>("quiet nokaslr"), static_cast<const char *>(nullptr)}) {
    SCOPED_TRACE(cmdline ? cmdline : "no command line");
    if (cmdline) {
      set_cmdline(cmdline);
    } else {
      boot_protocol::set_cmd_line_address(params, 0);
    }
    params.hdr.loadflags = 0;
    const auto result = place(kNeeded, 0x3000000);
    EXPECT_EQ(result.output, 0x3000000u);
    EXPECT_EQ(result.virtual_address, 0x1000000u);
    EXPECT_EQ(params.hdr.loadflags, 0);
    EXPECT_EQ(warnings(), "\n\nKASLR disabled: 'nokaslr' on cmdline.\n\n");
  }
}

TEST_F(Randomize, E820RamBecomesSlotsClearOfTheImage) {
  add_e820(0, 0x9FC00);
  add_e820(0x100000, 0x7FF00000);   // up to 2 GiB, with the image's buffer in it
  add_e820(0x80000000, 0x80000000, 2);
  add_e820(4 * kGiB, 4 * kGiB);
  const auto result = place();
  EXPECT_EQ(warnings(), "");
  EXPECT_TRUE(params.hdr.loadflags & boot_protocol::kKaslrFlag);
  // The payload up to the end of the default buffer, [18 MiB, 144 MiB), is avoided.
  EXPECT_EQ(slot_table(), (SlotAreas{{0x9000000, 921}, {4 * kGiB, 2017}}));
  EXPECT_EQ(early::slot_total, 2938u);
  EXPECT_EQ(result.output, drawn_slot());

  // Other random values land elsewhere, always on a slot of the table.
  std::set<uint64_t> seen;
  for (uint64_t value = 1; value <= 20; value++) {
    set_random(value * 0x9E3779B97F4A7C15);
    const auto r = place();
    EXPECT_EQ(r.output % early::kSlotSize, 0u);
    EXPECT_EQ(r.output, drawn_slot());
    seen.insert(r.output);
  }
  EXPECT_GT(seen.size(), 15u);
}

TEST_F(Randomize, AvoidListHoldsImageInitrdCommandLineAndPage) {
  add_e820(4 * kGiB, kGiB);
  boot_protocol::set_ramdisk(params, 4 * kGiB + 256 * kMiB, 0x100000001);  // both halves joined
  set_cmdline("initrd=x memmap=1M$0x140000000");
  place(kNeeded, 0x2000000, 0x2400000);
  using early::avoid_list;
  EXPECT_EQ(avoid_list[early::kAvoidImage].start, 0x2400000u);
  EXPECT_EQ(avoid_list[early::kAvoidImage].size, 0x2000000u + params.hdr.init_size - 0x2400000u);
  EXPECT_EQ(avoid_list[early::kAvoidInitrd].start, 4 * kGiB + 256 * kMiB);
  EXPECT_EQ(avoid_list[early::kAvoidInitrd].size, 0x100000001u);
  EXPECT_EQ(avoid_list[early::kAvoidCmdline].start, reinterpret_cast<uintptr_t>(cmdline.c_str()));
  EXPECT_EQ(avoid_list[early::kAvoidCmdline].size, cmdline.size() + 1);
  EXPECT_EQ(avoid_list[early::kAvoidBootParams].start, reinterpret_cast<uintptr_t>(&params));
  EXPECT_EQ(avoid_list[early::kAvoidBootParams].size, 4096u);
  EXPECT_EQ(avoid_list[early::kAvoidMemmapFirst].start, 0x140000000u);
  // The initrd takes [4 GiB + 256 MiB, 8 GiB + 256 MiB): only the head of the region stays.
  EXPECT_EQ(slot_table(), (SlotAreas{{4 * kGiB, 97}}));
}

TEST_F(Randomize, RegionsAroundTheNeededSize) {
  struct Case {
    const char *what;
    uint64_t start, size;
    SlotAreas areas;
  };
  const Case cases[] = {
      {"exactly the needed size", 4 * kGiB, kNeeded, {{4 * kGiB, 1}}},
      {"3 MiB more: one more slot", 4 * kGiB, kNeeded + 3 * kMiB, {{4 * kGiB, 2}}},
      {"too small once its start is aligned", 4 * kGiB + kMiB, kNeeded + kMiB - 1, {}},
      {"aligned start still leaves the size", 4 * kGiB + kMiB, kNeeded + kMiB, {{4 * kGiB + 2 * kMiB, 1}}},
      {"below the minimum", 0x100000, 0xF00000, {}},
      {"crossing the minimum", 0, 16 * kMiB + kNeeded, {{16 * kMiB, 1}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    params.e820_entries = 0;
    add_e820(c.start, c.size);
    // The payload at the end of the output buffer: nothing of the image's range to avoid.
    const auto result = place(kNeeded, 0x1000000, 0x1000000 + params.hdr.init_size);
    EXPECT_EQ(slot_table(), c.areas);
    if (c.areas.empty()) {
      EXPECT_EQ(warnings(), kInvalidThenNoRegion);  // an empty table says both
      EXPECT_EQ(result.output, 0x1000000u);
    } else {
      EXPECT_EQ(warnings(), "");
    }
  }
}

TEST_F(Randomize, SetupDataNodesAndIndirectTargetsAreAvoided) {
  add_e820(4 * kGiB, kGiB);
  const uint64_t first = add_setup_data(boot_protocol::kSetupDataE820Extension, std::vector<uint8_t>(16, 0));
  add_indirect(boot_protocol::kSetupDataPciRom, 0x120000000, 16 * kMiB);
  add_indirect(boot_protocol::kSetupDataIndirect, 0x130000000, 16 * kMiB);  // names nothing
  // A node too short for an indirect record: what lies behind it must not be read as the record's
  // length and address.
  const uint64_t last = add_setup_data(boot_protocol::kSetupDataIndirect, {3, 0, 0, 0, 0, 0, 0, 0});
  setup_window->put<uint64_t>(last + 16 + 8, 16 * kMiB);
  setup_window->put<uint64_t>(last + 16 + 16, 0x128000000);

  place();
  EXPECT_EQ(first, 0x110000000u);
  EXPECT_EQ(slot_table(), (SlotAreas{
                              {4 * kGiB, 97},        // up to the first node
                              {0x110200000, 96},     // after the nodes, up to the indirect target
                              {0x121000000, 217},    // after the target, to the region's end
                          }));
}

TEST_F(Randomize, EfiMapGivesConventionalAndUnacceptedMemory) {
  auto descriptor = [](uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute = 0) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = type;
    d.PhysicalStart = start;
    d.NumberOfPages = pages;
    d.Attribute = attribute;
    return d;
  };
  // The e820 table is not looked at when efi_info carries an EFI signature.
  add_e820(0x400000000, 4 * kGiB);
  const std::vector<EFI_MEMORY_DESCRIPTOR> map = {
      descriptor(EfiConventionalMemory, 4 * kGiB, 0x40000),
      descriptor(EfiLoaderData, 5 * kGiB, 0x40000),
      descriptor(EfiUnacceptedMemoryType, 6 * kGiB, 0x10000),
      descriptor(EfiConventionalMemory, 7 * kGiB, 0x10000, EFI_MEMORY_SP),
      descriptor(EfiConventionalMemory, 8 * kGiB, 0x100),
  };
  struct Case {
    const char *what;
    uint32_t signature, desc_size;
    bool nosoftreserve;
    SlotAreas areas;
  };
  const Case cases[] = {
      {"EL64", boot_protocol::kEfiLoaderSignature64, 48, false, {{4 * kGiB, 481}, {6 * kGiB, 97}}},
      {"EL32, descriptors 40 bytes apart", boot_protocol::kEfiLoaderSignature32, 40, false,
       {{4 * kGiB, 481}, {6 * kGiB, 97}}},
      {"efi=nosoftreserve", boot_protocol::kEfiLoaderSignature64, 48, true,
       {{4 * kGiB, 481}, {6 * kGiB, 97}, {7 * kGiB, 97}}},
      {"descriptor size 0", boot_protocol::kEfiLoaderSignature64, 0, false, {}},
      {"descriptor size below the record", boot_protocol::kEfiLoaderSignature64, 24, false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    set_efi_map(map, c.desc_size ? c.desc_size : 48);
    params.efi_info.efi_loader_signature = c.signature;
    params.efi_info.efi_memdesc_size = c.desc_size;
    efi_stub::stub_opt_nosoftreserve = c.nosoftreserve;
    place();
    EXPECT_EQ(slot_table(), c.areas);
  }
}

TEST_F(Randomize, MoreReliableMemoryOnlyWhenTheMapHasAny) {
  auto descriptor = [](uint32_t type, uint64_t start, uint64_t attribute) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = type;
    d.PhysicalStart = start;
    d.NumberOfPages = 0x10000;  // 256 MiB
    d.Attribute = attribute;
    return d;
  };
  set_efi_map({descriptor(EfiConventionalMemory, 4 * kGiB, 0),
               descriptor(EfiConventionalMemory, 5 * kGiB, EFI_MEMORY_MORE_RELIABLE)});
  place();
  EXPECT_EQ(slot_table(), (SlotAreas{{5 * kGiB, 97}}));

  // Mirrored memory that is not usable still means that nothing else is.
  set_efi_map({descriptor(EfiConventionalMemory, 4 * kGiB, 0),
               descriptor(EfiRuntimeServicesData, 5 * kGiB, EFI_MEMORY_MORE_RELIABLE)});
  place();
  EXPECT_EQ(slot_table(), SlotAreas{});
  EXPECT_EQ(warnings(), kInvalidThenNoRegion);
}

TEST_F(Randomize, E820CountAboveTheTableDoesNotReadPastIt) {
  for (unsigned i = 0; i < boot_protocol::kE820TableEntries; i++) add_e820(0x10000 * i, 0x1000, 2);
  // A RAM row where a 129th would be, inside the page but past the table.
  const boot_protocol::e820_entry beyond{4 * kGiB, kGiB, 1};
  memcpy(reinterpret_cast<uint8_t *>(&params) + 0x2D0 + 128 * sizeof(beyond), &beyond, sizeof(beyond));
  params.e820_entries = 200;
  place();
  EXPECT_EQ(slot_table(), SlotAreas{});

  params.e820_table[127] = beyond;  // the same row as the 128th is used
  place();
  EXPECT_EQ(slot_table(), (SlotAreas{{4 * kGiB, 481}}));
}

TEST_F(Randomize, SlotTableStopsAtAHundredAreas) {
  for (unsigned i = 0; i < 120; i++) add_e820(4 * kGiB + i * 128 * kMiB, kNeeded);
  place();
  EXPECT_EQ(early::slot_area_count, early::kMaxSlotAreas);
  EXPECT_EQ(early::slot_total, 100u);
  EXPECT_EQ(early::slot_areas[99].addr, 4 * kGiB + 99 * 128 * kMiB);
}

TEST_F(Randomize, MemoryLimits) {
  struct Case {
    const char *what;
    const char *cmdline;
    int five_level;
    uint64_t region;
    const char *warning;
    uint64_t limit;
  };
  const Case cases[] = {
      {"4-level: nothing above 64 TiB", "", 0, 1ull << 46, kInvalidThenNoRegion, 1ull << 46},
      {"5-level: up to 4 PiB", "", 1, 1ull << 46, "", 1ull << 52},
      {"mem= below minimum + size", "mem=64M", 0, 4 * kGiB, kNoRegion, 64 * kMiB},
      {"mem= cuts the region", "mem=4160M", 0, 4 * kGiB, "", 4160 * kMiB},
      {"memmap= limit", "memmap=5G", 0, 4 * kGiB, "", 5 * kGiB},
      {"five ranges in one value", "memmap=1M$1G,1M$2G,1M$3G,1M$5G,1M$6G", 0, 4 * kGiB, kNoRegion, 1ull << 46},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    params.e820_entries = 0;
    add_e820(c.region, kGiB);
    set_cmdline(c.cmdline);
    five_level_paging = c.five_level;
    place();
    EXPECT_EQ(warnings(), c.warning);
    EXPECT_EQ(early::memory_limit, c.limit);
    if (*c.warning == 0) {
      const uint64_t end = c.limit < c.region + kGiB ? c.limit : c.region + kGiB;
      EXPECT_EQ(slot_table(), (SlotAreas{{c.region, 1 + (end - c.region - kNeeded) / early::kSlotSize}}));
    }
  }
}

TEST_F(Randomize, OneGigabytePagesStayFreeAcrossBoundaries) {
  set_cmdline("hugepagesz=1G hugepages=4");
  add_e820(4 * kGiB + 512 * kMiB, 2 * kGiB + 768 * kMiB);  // two whole pages: [5 GiB, 7 GiB), both kept
  add_e820(8 * kGiB + 256 * kMiB, 4 * kGiB + 256 * kMiB);  // three: [9 GiB, 12 GiB), two kept
  add_e820(13 * kGiB, kGiB + 512 * kMiB);                  // one, but none is wanted any more
  place();
  EXPECT_EQ(slot_table(), (SlotAreas{
                              {4 * kGiB + 512 * kMiB, 225},  // the head below 5 GiB
                              {7 * kGiB, 97},                // the tail above 7 GiB
                              {8 * kGiB + 256 * kMiB, 353},  // the head below 9 GiB
                              {11 * kGiB, 737},              // from the last kept page's end on
                              {13 * kGiB, 737},              // the whole region
                          }));
  EXPECT_EQ(early::gb_pages_to_keep, 0u);
}

TEST_F(Randomize, SratRestrictsSlotsToImmovableMemory) {
  // An RSDP, an RSDT and an SRAT with two immovable ranges and one hot-pluggable one.
  early_test::PhysicalWindow acpi(0x7F000000, 0x1000);
  constexpr uint64_t rsdp = 0x7F000000, rsdt = 0x7F000100, srat = 0x7F000200;
  acpi.write(rsdp, "RSD PTR ", 8);
  acpi.put<uint32_t>(rsdp + 16, rsdt);
  acpi.write(rsdt, "RSDT", 4);
  acpi.put<uint32_t>(rsdt + 4, 36 + 4);
  acpi.put<uint32_t>(rsdt + 36, srat);
  acpi.write(srat, "SRAT", 4);
  acpi.put<uint32_t>(srat + 4, 48 + 3 * 40);
  auto memory = [&](unsigned i, uint64_t base, uint64_t length, uint32_t flags) {
    const uint64_t at = srat + 48 + i * 40;
    acpi.put<uint8_t>(at, 1);
    acpi.put<uint8_t>(at + 1, 40);
    acpi.put(at + 8, base);
    acpi.put(at + 16, length);
    acpi.put(at + 28, flags);
  };
  memory(0, 5 * kGiB, kGiB, 1);
  memory(1, 6 * kGiB + 512 * kMiB, 32 * kMiB, 1);  // too small for the kernel
  memory(2, 7 * kGiB, kGiB, 3);                    // hot-pluggable
  params.acpi_rsdp_addr = rsdp;
  add_e820(4 * kGiB, 4 * kGiB);
  add_e820(0x80000000, 512 * kMiB);  // no immovable memory here
  place();
  EXPECT_EQ(early::immovable_count, 2);
  EXPECT_EQ(slot_table(), (SlotAreas{{5 * kGiB, 481}}));

  set_cmdline("acpi=off");
  place();
  EXPECT_EQ(early::immovable_count, 0);
  EXPECT_EQ(slot_table(), (SlotAreas{{4 * kGiB, 2017}, {0x80000000, 225}}));
}

TEST_F(Randomize, VirtualAddressHasFourHundredAndOneSlotsForTheImage) {
  // With this image's needed size 0xD000000: ((0x3F000000 - 0xD000000) >> 21) + 1 = 401 addresses
  // from 16 MiB up, chosen whether or not a physical slot was found.
  std::set<uint64_t> seen;
  for (uint64_t value = 0; value < 6000; value++) {
    set_random(value * 0x9E3779B97F4A7C15);
    const auto result = place(0xD000000);
    EXPECT_EQ(result.virtual_address, 0x1000000 + ((early::kaslr_random_u64("Virtual") % 401) << 21));
    seen.insert(result.virtual_address);
  }
  EXPECT_EQ(seen.size(), 401u);
  EXPECT_EQ(*seen.begin(), 0x1000000u);
  EXPECT_EQ(*seen.rbegin(), 0x1000000u + 400 * early::kSlotSize);
  EXPECT_EQ(*seen.rbegin() + 0xD000000, 0x40000000u);  // the last one ends exactly at 1 GiB
}

TEST_F(Randomize, WithoutRdrandAndTscOnlyTheTimerDiffers) {
  // The same page and memory on a processor without RDRAND or TSC: the i8254's count decides.
  add_e820(4 * kGiB, 4 * kGiB);
  early::host::processor = {};
  early::cpu_features = {};
  uint16_t count = 0;
  static uint16_t *current;
  current = &count;
  early::port_io_ops = {[](uint16_t port) -> uint8_t {
                          static unsigned step;
                          if (port != 0x40) return 0xFF;
                          const unsigned which = step++ % 3;
                          return which == 0 ? 0 : which == 1 ? (*current & 0xFF) : (*current >> 8);
                        },
                        [](uint8_t, uint16_t) {}, nullptr};
  std::set<uint64_t> outputs;
  for (count = 1; count <= 8; count++) outputs.insert(place().output);
  EXPECT_GT(outputs.size(), 4u);
  count = 3;
  const uint64_t again = place().output;
  EXPECT_EQ(place().output, again);
}

}  // namespace
