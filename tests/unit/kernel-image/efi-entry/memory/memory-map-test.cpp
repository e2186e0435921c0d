// The memory map, the page operations, the exit from boot services and the e820 conversion.
#include "efi-entry/memory/memory-map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boot-protocol/setup-data.h"
#include "fake/platform/fake-pci.h"
#include "fake-tdx-module.h"
#include "kernel-image/efi-entry/fixtures/memory-map-fixture.h"

namespace efi_test {
namespace {

using boot_protocol::boot_params;
using boot_protocol::e820_entry;
using boot_protocol::setup_data;
using efi_stub::memory_map_buffer;

// Placed in an out-parameter before a call that should fail, so that the test can tell an
// untouched variable from one that was cleared or filled.
constexpr uint64_t kSentinel = 0x5E5E5E5E;

// One e820 row in comparable form. Equality covers all three fields, so a whole table can be
// checked with a single EXPECT_EQ on vectors.
struct Row {
  uint64_t addr, size;
  uint32_t type;
  bool operator==(const Row &o) const { return addr == o.addr && size == o.size && type == o.type; }
};
// gtest prints mismatched rows through this. The stream goes back to decimal at the end, because
// std::hex is sticky and would change the numbers printed after the row.
std::ostream &operator<<(std::ostream &os, const Row &r) {
  return os << "{0x" << std::hex << r.addr << ", 0x" << r.size << ", 0x" << r.type << std::dec << "}";
}

// The page's rows followed by those of its e820 extension node, if one is linked.
std::vector<Row> rows_of(const boot_params &page) {
  std::vector<Row> rows;
  // The page's own rows come first, so the result is in the order the conversion wrote them: the
  // table, then the overflow.
  for (unsigned i = 0; i < page.e820_entries; i++)
    rows.push_back({page.e820_table[i].addr, page.e820_table[i].size, page.e820_table[i].type});
  // The chain links nodes by address and ends at 0. Nodes of other types, such as one placed by a
  // loader, are stepped over and add no rows.
  for (uint64_t a = page.hdr.setup_data; a != 0;) {
    auto *node = boot_protocol::setup_data_at(a);
    if (node->type == boot_protocol::kSetupDataE820Extension) {
      auto *ext = reinterpret_cast<const e820_entry *>(boot_protocol::setup_data_payload(node));
      // The row count comes from the payload length in bytes, which leaves out the node's header:
      // with 20-byte rows, a len of 40 yields two rows.
      for (uint32_t i = 0; i < node->len / sizeof(e820_entry); i++) rows.push_back({ext[i].addr, ext[i].size, ext[i].type});
    }
    a = node->next;
  }
  return rows;
}

// Lays descriptors out as firmware does, desc_size bytes apart rather than sizeof apart. With a
// stride of 48 and a 40-byte record, each slot ends in 8 bytes of 0xAB, so code that steps by
// sizeof reads filler and fails the test. desc_size must not be below the record size, or the copy
// of the last descriptor would run past the vector.
std::vector<uint8_t> map_bytes(const std::vector<EFI_MEMORY_DESCRIPTOR> &descriptors, size_t desc_size = 48) {
  std::vector<uint8_t> bytes(descriptors.size() * desc_size, 0xAB);
  for (size_t i = 0; i < descriptors.size(); i++)
    std::memcpy(bytes.data() + i * desc_size, &descriptors[i], sizeof(EFI_MEMORY_DESCRIPTOR));
  return bytes;
}

// Value-initialised, so a test starts with no e820 rows and an empty setup_data chain.
std::unique_ptr<boot_params> new_page() { return std::make_unique<boot_params>(); }

// ---------------------------------------------------------------------------------------------------
// efi_fetch_memory_map

TEST_F(MemoryMapTest, FetchLeavesRoomForThirtyTwoMoreDescriptors) {
  // The fixture's descriptors cover one page each, and no two neighbours can join into one e820
  // row. Descriptor counts and row counts therefore stay equal in the tests that use them.
  map.descriptors = unmergeable(10);
  memory_map_buffer *m = nullptr;
  ASSERT_EQ(efi_stub::efi_fetch_memory_map(&m, false), EFI_SUCCESS);

  // map_size counts what the firmware returned, 10 * 48 = 480 bytes, while buff_size is the
  // capacity, 42 * 48 = 2016. The spare room is what lets a later re-read of a grown map succeed
  // without a new allocation.
  EXPECT_EQ(m->map_size, 10u * 48);
  EXPECT_EQ(m->buff_size, (10u + 32) * 48);
  EXPECT_EQ(m->desc_size, 48u);
  EXPECT_EQ(m->desc_ver, 1u);
  EXPECT_EQ(m->map_key, map.key);
  // An index above 0 shows that the accessor steps by the firmware's 48 bytes and not by the 40 of
  // the record.
  EXPECT_EQ(m->descriptor(7)->PhysicalStart, map.descriptors[7].PhysicalStart);
  const fake::PoolBlock *block = fw.pool.block(m);
  ASSERT_NE(block, nullptr);
  // One pool block holds the 40-byte header and the descriptors behind it: 40 + 2016 = 2056 bytes.
  EXPECT_EQ(block->size, 40u + (10 + 32) * 48);
  EXPECT_EQ(block->type, EfiLoaderData);
  // With the install flag false, the map stays private to the caller and never reaches the
  // configuration table.
  EXPECT_EQ(fw.configuration_tables.find(efi_stub::MEMMAP_TABLE_GUID), nullptr);

  efi_stub::efi_pool_release(&m);
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST_F(MemoryMapTest, FetchForLeavingIsInstalledBeforeItIsFilled) {
  map.descriptors = unmergeable(3);
  memory_map_buffer *m = nullptr;
  ASSERT_EQ(efi_stub::efi_fetch_memory_map(&m, true), EFI_SUCCESS);

  // The memory type matters after the exit: loader data is converted to plain RAM (e820 type 1),
  // which the kernel may reuse, while ACPI reclaim memory gets a row of its own type 3.
  EXPECT_EQ(fw.pool.block(m)->type, EfiACPIReclaimMemory);
  EXPECT_EQ(fw.configuration_tables.find(efi_stub::MEMMAP_TABLE_GUID), m);
  // The first GetMemoryMap asks for the size, the second fills the buffer. Allocating and
  // installing can both change the firmware's map, so they have to come before the fill, or the
  // key it returns could be stale at once.
  EXPECT_EQ(map.calls, (std::vector<std::string>{"GetMemoryMap", "AllocatePool", "InstallConfigurationTable",
                                                 "GetMemoryMap"}));
}

// Each case breaks one step of the fetch. Whatever the step, the caller's pointer must stay as it
// was, the pool must balance and no table entry may remain.
TEST(MemoryMapFetch, FailuresLeaveNothingBehind) {
  struct Case {
    const char *what;
    bool install;
    std::function<void(fake::Firmware &, FirmwareMemoryMap &)> arrange;
    EFI_STATUS expected;
  };
  // get_failures is indexed by GetMemoryMap call: 0 is the size query, 1 the fill. The size query
  // is expected to answer "buffer too small", so success there is as wrong as a device error and
  // both become EFI_LOAD_ERROR. A failure of the fill is passed on unchanged.
  const Case cases[] = {
      {"size query succeeds", false, [](auto &, auto &m) { m.get_failures[0] = EFI_SUCCESS; }, EFI_LOAD_ERROR},
      {"size query fails", true, [](auto &, auto &m) { m.get_failures[0] = EFI_DEVICE_ERROR; }, EFI_LOAD_ERROR},
      {"descriptor smaller than the record", false, [](auto &, auto &m) { m.desc_size = 32; }, EFI_LOAD_ERROR},
      {"no pool", true, [](auto &fw, auto &) { fw.pool.fail_next(1); }, EFI_OUT_OF_RESOURCES},
      {"table refused", true, [](auto &, auto &m) { m.install_table_status = EFI_OUT_OF_RESOURCES; },
       EFI_OUT_OF_RESOURCES},
      {"map read fails", false, [](auto &, auto &m) { m.get_failures[1] = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR},
      {"installed map read fails", true, [](auto &, auto &m) { m.get_failures[1] = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh machine for each case, so neither the injected failures nor the call counters carry
    // over.
    Machine m(unmergeable(4));
    c.arrange(m.fw, m.map);
    auto *buffer = reinterpret_cast<memory_map_buffer *>(kSentinel);
    EXPECT_EQ(efi_stub::efi_fetch_memory_map(&buffer, c.install), c.expected);
    EXPECT_EQ(buffer, reinterpret_cast<memory_map_buffer *>(kSentinel));
    EXPECT_EQ(m.fw.memory_problems(), "");
    EXPECT_EQ(m.fw.configuration_tables.find(efi_stub::MEMMAP_TABLE_GUID), nullptr);
  }
}

TEST_F(MemoryMapTest, InstalledMapIsRemovedFromTheTableBeforeItIsFreed) {
  map.descriptors = unmergeable(4);
  // Call 1 is the fill, which runs after the installation, so the cleanup has both a table entry
  // and a pool block to undo.
  map.get_failures[1] = EFI_DEVICE_ERROR;
  memory_map_buffer *m = nullptr;
  ASSERT_EQ(efi_stub::efi_fetch_memory_map(&m, true), EFI_DEVICE_ERROR);
  // The call log gives the order. Freeing first would leave the configuration table pointing at
  // released memory for a while.
  auto removed = std::find(map.calls.begin(), map.calls.end(), "InstallConfigurationTable(remove)");
  auto freed = std::find(map.calls.begin(), map.calls.end(), "FreePool");
  ASSERT_NE(removed, map.calls.end());
  EXPECT_LT(removed, freed);
}

// ---------------------------------------------------------------------------------------------------
// Pages

// The 32-bit firmware's cases are with the mixed-mode tests (mixed/mixed-call-test.cpp).
TEST(MemoryMapPages, AllocBelowAsksForTheLastByteOfTheLastWholePage) {
  struct Case {
    bool native;
    uint64_t max;
    uint64_t size;
    uint64_t limit;  // the address AllocatePages is given
    UINTN pages;
  };
  // The limit is max + 1 rounded down to a page, less one: 0x12345 gives 0x12000 - 1 = 0x11FFF,
  // while 0x7FFFFFFF already ends a page and stays. The size rounds up, so 4097 bytes take 2
  // pages. In the last case the two pages fill the range below the limit exactly, 0 to 0x1FFF.
  const Case cases[] = {
      {true, ~uint64_t{0}, 4096, ~uint64_t{0}, 1},
      {true, 0x7FFFFFFF, 4097, 0x7FFFFFFF, 2},
      {true, 0x12345, 1, 0x11FFF, 1},
      {true, 0x1FFF, 8192, 0x1FFF, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "native " << c.native << " max 0x" << std::hex << c.max);
    Machine m;
    // What is checked is the limit the stub asks for, so the place where the fake puts the pages
    // has no bearing on the result.
    m.fw.pages.max_address_policy = fake::MaxAddressPolicy::ignore;
    efi_stub::firmware_is_64bit = c.native;
    uint64_t address = kSentinel;
    ASSERT_EQ(efi_stub::efi_alloc_pages_below(c.size, &address, c.max), EFI_SUCCESS);
    ASSERT_EQ(m.fw.pages.requests.size(), 1u);
    const fake::PageRequest &r = m.fw.pages.requests[0];
    EXPECT_EQ(r.type, AllocateMaxAddress);
    EXPECT_EQ(r.memory_type, EfiLoaderData);
    EXPECT_EQ(r.address, c.limit);
    EXPECT_EQ(r.pages, c.pages);
    EXPECT_EQ(address, r.result);
    // Freed by byte size, as it was allocated: both calls must round to the same number of pages
    // for the fake's accounting to balance.
    efi_stub::efi_free_pages_range(c.size, address);
    EXPECT_EQ(m.fw.memory_problems(), "");
  }
}

// No whole page lies below 0x800. Rounding 0x801 down gives 0, and 0 - 1 would wrap to the highest
// address, which turns the tightest limit into none at all. The request therefore has to be
// refused before the firmware is asked.
TEST_F(MemoryMapTest, AllocBelowALimitUnderOnePageFailsWithoutAsking) {
  uint64_t address = kSentinel;
  EXPECT_EQ(efi_stub::efi_alloc_pages_below(4096, &address, 0x800), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(address, kSentinel);
  EXPECT_TRUE(fw.pages.requests.empty());
}

// A size of 0 is a valid "nothing to free", so a caller need not guard for it. The address is not
// looked at.
TEST_F(MemoryMapTest, FreeRangeOfNothingCallsNothing) {
  efi_stub::efi_free_pages_range(0, 0x100000);
  EXPECT_EQ(map.count("FreePages"), 0u);
}

// ---------------------------------------------------------------------------------------------------
// Leaving boot services

EFI_HANDLE const kImage = reinterpret_cast<EFI_HANDLE>(0x1234);

TEST_F(MemoryMapTest, ExitBootDescribesTheFinalMapAndConvertsIt) {
  // Five descriptors that become four rows: conventional memory from 1 to 16 MiB and loader data
  // from 16 to 32 MiB are both RAM and touch, so they join into one row of 31 MiB.
  map.descriptors = {descriptor(EfiConventionalMemory, 0, 640 * 1024),
                     descriptor(EfiReservedMemoryType, 0xA0000, 0x60000),
                     descriptor(EfiConventionalMemory, MiB, 15 * MiB),
                     descriptor(EfiLoaderData, 16 * MiB, 16 * MiB),
                     descriptor(EfiACPIReclaimMemory, 32 * MiB, 64 * 1024)};
  auto page = new_page();
  ASSERT_EQ(efi_stub::exit_boot(kImage, page.get()), EFI_SUCCESS);

  EXPECT_TRUE(map.exited);
  EXPECT_EQ(map.count("ExitBootServices"), 1u);
  // Nothing may call the firmware once the exit has succeeded. The conversion to e820 works on the
  // buffer already read.
  EXPECT_TRUE(map.calls_after_first_exit().empty());

  const boot_protocol::efi_info &info = page->efi_info;
  EXPECT_EQ(std::memcmp(&info.efi_loader_signature, "EL64", 4), 0);
  EXPECT_EQ(boot_protocol::efi_system_table_address(info), reinterpret_cast<uintptr_t>(&fw.system_table));
  EXPECT_EQ(info.efi_memdesc_size, 48u);
  EXPECT_EQ(info.efi_memdesc_version, 1u);
  // The size covers the descriptors in use, 5 * 48 = 240 bytes, not the spare room behind them.
  EXPECT_EQ(info.efi_memmap_size, 5u * 48);
  void *installed = fw.configuration_tables.find(efi_stub::MEMMAP_TABLE_GUID);
  ASSERT_NE(installed, nullptr);
  // The kernel is handed the address of the first descriptor, which lies 40 bytes into the
  // installed buffer, past the header.
  EXPECT_EQ(boot_protocol::efi_memory_map_address(info), reinterpret_cast<uintptr_t>(installed) + 40);
  // The key used for the exit must belong to the very map that the kernel is told about.
  EXPECT_EQ(map.exit_keys.back(), static_cast<memory_map_buffer *>(installed)->map_key);

  EXPECT_EQ(page->alt_mem_k, 0x8000u);
  // The raw descriptors in efi_info stay unmerged at five, while the e820 rows derived from them
  // number four.
  EXPECT_EQ(rows_of(*page), (std::vector<Row>{{0, 640 * 1024, 1},
                                             {0xA0000, 0x60000, 2},
                                             {MiB, 31 * MiB, 1},
                                             {32 * MiB, 64 * 1024, 3}}));
  EXPECT_EQ(page->hdr.setup_data, 0u);
}

// The DMA stop goes first: disconnecting drivers frees their memory, which changes the map.
FirmwareMemoryMap *dma_map = nullptr;
// The fake's own DisconnectController. The wrapper passes each call on to it, and the test puts it
// back after the exit. It is a global because a firmware callback is a plain function pointer and
// cannot carry state.
EFI_STATUS(EFIAPI *pci_disconnect)(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) = nullptr;
// Logs into the same list as the memory map calls, which makes the order between the two visible.
EFI_STATUS EFIAPI logged_disconnect(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  dma_map->calls.push_back("DisconnectController");
  return pci_disconnect(controller, driver, child);
}

TEST_F(MemoryMapTest, DmaStopComesBeforeTheFinalMap) {
  for (bool option : {false, true}) {
    SCOPED_TRACE(option ? "efi=disable_early_pci_dma" : "no option");
    Machine m(unmergeable(4));
    fake::Pci pci(m.fw);
    // A PCI bridge with its command register at 0x0007, and a device on the bus behind it.
    fake::PciDevice &bridge = pci.add({.bus = 0, .device = 0x1C}, 0x1B36, 0x000C, 0x0604, 0x0007);
    pci.add({.bus = 1}, 0x8086, 0x100E, 0x0200);
    dma_map = &m.map;
    pci_disconnect = m.fw.boot_services.DisconnectController;
    m.fw.boot_services.DisconnectController = logged_disconnect;
    efi_stub::stub_opt_disable_pci_dma = option;
    auto page = new_page();
    ASSERT_EQ(efi_stub::exit_boot(kImage, page.get()), EFI_SUCCESS);
    // The option is a global of the stub, so it is cleared again before other tests run.
    efi_stub::stub_opt_disable_pci_dma = false;
    m.fw.boot_services.DisconnectController = pci_disconnect;

    // Bit 2 of the command register is bus mastering. Clearing it turns 0x0007 into 0x0003 and
    // leaves I/O and memory decoding on.
    EXPECT_EQ(bridge.command(), option ? 0x0003 : 0x0007);
    // The sizing map is read first (the extension's size needs it), then the DMA stop, then the
    // final map for ExitBootServices.
    std::vector<std::string> order;
    // Repeats in a row are folded into one entry, so the check does not depend on how many handles
    // are disconnected.
    for (const std::string &call : m.map.calls)
      if (call == "DisconnectController" || call == "InstallConfigurationTable" || call == "ExitBootServices")
        if (order.empty() || order.back() != call) order.push_back(call);
    if (option)
      EXPECT_EQ(order, (std::vector<std::string>{"DisconnectController", "InstallConfigurationTable", "ExitBootServices"}));
    else
      EXPECT_EQ(order, (std::vector<std::string>{"InstallConfigurationTable", "ExitBootServices"}));
  }
}

TEST_F(MemoryMapTest, StaleKeyIsRetriedOnceWithoutAllocating) {
  map.descriptors = unmergeable(6);
  // The fake changes its map just before the first ExitBootServices, which makes the key passed to
  // that call stale.
  map.events_before_exit = {true};
  map.added_by_event = {descriptor(EfiBootServicesData, 64 * MiB, MiB)};
  auto page = new_page();
  ASSERT_EQ(efi_stub::exit_boot(kImage, page.get()), EFI_SUCCESS);

  EXPECT_TRUE(map.exited);
  // Pool calls are ruled out after the first attempt, so the retry reads into the buffer it
  // already has. The one added descriptor fits in the 32 spare ones.
  EXPECT_EQ(map.calls_after_first_exit(), (std::vector<std::string>{"GetMemoryMap", "ExitBootServices"}));
  // efi_info and the rows describe the map as it was re-read.
  EXPECT_EQ(page->efi_info.efi_memmap_size, 7u * 48);
  // Six descriptors and the added one give seven rows. Boot services data is free once the
  // firmware has left, hence type 1 for the last.
  std::vector<Row> rows = rows_of(*page);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows.back(), (Row{64 * MiB, MiB, 1}));
}

// After an attempt to exit, the firmware is no longer fully usable, so an error can be neither
// returned nor printed. The stub halts, and the host build turns the halt into an exception that
// the test can catch.
TEST(MemoryMapExit, FailureOnceExitWasTriedHaltsWithoutAnotherFirmwareCall) {
  struct Case {
    const char *what;
    std::function<void(FirmwareMemoryMap &)> arrange;
    unsigned exits;
  };
  // GetMemoryMap calls of exit_boot: 0, 1 the sizing map; 2, 3 the final map; 4 the retry.
  const Case cases[] = {
      {"key stale twice", [](auto &m) { m.events_before_exit = {true, true}; }, 2},
      {"first failure is not a stale key", [](auto &m) { m.exit_failure = EFI_DEVICE_ERROR; }, 1},
      {"re-read fails",
       [](auto &m) {
         // The stale key is needed to reach the re-read at all; call 4 is then the one that fails.
         m.events_before_exit = {true};
         m.get_failures[4] = EFI_DEVICE_ERROR;
       },
       1},
      {"re-read has grown past the buffer",
       [](auto &m) {
         m.events_before_exit = {true};
         // The buffer was sized for 8 + 32 = 40 descriptors. A map of 41 does not fit, and a
         // larger buffer can no longer be allocated.
         m.map_before_call[4] = unmergeable(8 + 33);
       },
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Machine m(unmergeable(8));
    c.arrange(m.map);
    auto page = new_page();
    EXPECT_THROW(efi_stub::exit_boot(kImage, page.get()), efi_stub::host::stub_halted);
    // A second attempt is made for a stale key alone. With any other failure, or when the map
    // cannot be re-read, the count stays at 1.
    EXPECT_EQ(m.map.count("ExitBootServices"), c.exits);
    for (const std::string &call : m.map.calls_after_first_exit())
      EXPECT_TRUE(call == "GetMemoryMap" || call == "ExitBootServices") << call;
    // Printing would be a firmware call too, so the halt has to be silent.
    EXPECT_EQ(m.fw.console_text(), u"");
    EXPECT_TRUE(efi_stub::host::interrupts_disabled);
    EXPECT_TRUE(efi_stub::efi_boot_services_exit_attempted());
  }
}

// Shared by the two callbacks below, and set to 0 by each test that uses them.
unsigned callback_runs = 0;
// Succeeds on the first run and fails from the second on, so the failure lands in the retry, after
// the exit was tried.
EFI_STATUS failing_after(memory_map_buffer *, efi_stub::exit_boot_context *) {
  return ++callback_runs > 1 ? EFI_ABORTED : EFI_SUCCESS;
}
// Fails on its first run, while boot services are still up.
EFI_STATUS failing_at_once(memory_map_buffer *, efi_stub::exit_boot_context *) {
  callback_runs++;
  return EFI_ABORTED;
}

TEST_F(MemoryMapTest, CallbackFailureBeforeExitUninstallsAndFreesTheMap) {
  map.descriptors = unmergeable(4);
  callback_runs = 0;
  efi_stub::exit_boot_context context{};
  // The callback sees the final map before ExitBootServices is called. At that point everything
  // can still be undone, so its status goes back to the caller and no halt is needed.
  EXPECT_EQ(efi_stub::efi_leave_boot_services(kImage, &context, failing_at_once), EFI_ABORTED);
  EXPECT_EQ(callback_runs, 1u);
  EXPECT_EQ(map.count("ExitBootServices"), 0u);
  EXPECT_FALSE(efi_stub::efi_boot_services_exit_attempted());
  EXPECT_EQ(fw.configuration_tables.find(efi_stub::MEMMAP_TABLE_GUID), nullptr);
  EXPECT_EQ(fw.memory_problems(), "");
  auto removed = std::find(map.calls.begin(), map.calls.end(), "InstallConfigurationTable(remove)");
  EXPECT_LT(removed, std::find(map.calls.begin(), map.calls.end(), "FreePool"));
}

TEST_F(MemoryMapTest, CallbackFailureInTheRetryHalts) {
  map.descriptors = unmergeable(4);
  // The stale key forces a second round, in which the callback runs again on the re-read map.
  map.events_before_exit = {true};
  callback_runs = 0;
  efi_stub::exit_boot_context context{};
  EXPECT_THROW(efi_stub::efi_leave_boot_services(kImage, &context, failing_after), efi_stub::host::stub_halted);
  EXPECT_EQ(callback_runs, 2u);
  // The re-read is the last firmware call: the callback's failure stops the stub before it tries
  // to exit a second time.
  EXPECT_EQ(map.calls_after_first_exit(), std::vector<std::string>{"GetMemoryMap"});
}

// ---------------------------------------------------------------------------------------------------
// Sizing the e820 extension

TEST(MemoryMapExit, ExtensionIsSizedForTheSpareDescriptorsBeyondTheTable) {
  // The page holds 128 rows and the final map may have up to 32 descriptors more than the sizing
  // map, so n + 32 rows must have a place. 96 is the last count that needs no extension.
  for (size_t n : {96u, 97u, 100u}) {
    SCOPED_TRACE(n);
    Machine m(unmergeable(n));
    auto page = new_page();
    ASSERT_EQ(efi_stub::exit_boot(kImage, page.get()), EFI_SUCCESS);
    // Pool requests: the sizing map, the extension (when one is needed), the final map.
    std::vector<size_t> sizes;
    for (const fake::PoolRequest &r : m.fw.pool.requests) sizes.push_back(r.size);
    // For n = 100 the map takes 40 + 132 * 48 = 6376 bytes, and the extension 16 + 20 * 4 = 96: a
    // 16-byte node header and one 20-byte row for each descriptor beyond 96.
    const size_t map_bytes = 40 + (n + 32) * 48;
    if (n <= 96)
      EXPECT_EQ(sizes, (std::vector<size_t>{map_bytes, map_bytes}));
    else
      EXPECT_EQ(sizes, (std::vector<size_t>{map_bytes, 16 + 20 * (n - 96), map_bytes}));
    // n rows fit the page: an extension that turned out unneeded stays unlinked.
    EXPECT_EQ(page->e820_entries, n);
    EXPECT_EQ(page->hdr.setup_data, 0u);
  }
}

TEST_F(MemoryMapTest, NoPoolForTheExtensionFailsWithBootServicesUp) {
  map.descriptors = unmergeable(100);
  // Refuses just the 96-byte request that a map of 100 descriptors leads to. The sizing map before
  // it is still granted, so the cleanup of that map is covered as well.
  fw.pool.fail_when([](const fake::PoolRequest &r) { return r.size == 16 + 20 * 4; });
  auto page = new_page();
  EXPECT_EQ(efi_stub::exit_boot(kImage, page.get()), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(efi_stub::efi_boot_services_exit_attempted());
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST_F(MemoryMapTest, LeavingFailureBeforeExitFreesTheExtension) {
  map.descriptors = unmergeable(100);
  // By call 3 the extension has been allocated and the final map installed, so the error path has
  // both to release.
  map.get_failures[3] = EFI_DEVICE_ERROR;  // the final map cannot be read
  auto page = new_page();
  EXPECT_EQ(efi_stub::exit_boot(kImage, page.get()), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.memory_problems(), "");
  EXPECT_EQ(fw.configuration_tables.find(efi_stub::MEMMAP_TABLE_GUID), nullptr);
}

TEST(MemoryMapExit, RowsPastTheTableGoToAnExtensionNodeAtTheTailOfTheChain) {
  // 128 rows fill the table exactly, 129 is the first count to spill over, and 140 puts 12 rows in
  // the extension.
  for (size_t n : {128u, 129u, 140u}) {
    SCOPED_TRACE(n);
    Machine m(unmergeable(n));
    auto page = new_page();
    setup_data loader_node{};  // a node the loader placed stays in front
    loader_node.type = boot_protocol::kSetupDataPciRom;
    // The chain stores plain addresses, so a node on the test's stack serves as well as one in
    // loader memory. It has to outlive the walk in rows_of.
    page->hdr.setup_data = reinterpret_cast<uintptr_t>(&loader_node);
    ASSERT_EQ(efi_stub::exit_boot(kImage, page.get()), EFI_SUCCESS);

    EXPECT_EQ(page->e820_entries, 128u);
    std::vector<Row> expected;
    for (const auto &d : m.map.descriptors)
      expected.push_back({d.PhysicalStart, EFI_PAGE_SIZE, d.Type == EfiConventionalMemory ? 1u : 3u});
    EXPECT_EQ(rows_of(*page), expected);
    // An extension was allocated here too, since 128 + 32 exceeds the table, but no row went into
    // it. The loader's node must then remain the end of the chain.
    if (n == 128) {
      EXPECT_EQ(loader_node.next, 0u);
      continue;
    }
    ASSERT_NE(loader_node.next, 0u);
    const setup_data *ext = boot_protocol::setup_data_at(loader_node.next);
    EXPECT_EQ(ext->type, boot_protocol::kSetupDataE820Extension);
    // The length counts the rows written, not the room reserved: for n = 140 there is room for 44
    // rows, and len is 20 * 12 = 240.
    EXPECT_EQ(ext->len, 20u * (n - 128));
    EXPECT_EQ(ext->next, 0u);
    EXPECT_EQ(m.fw.pool.block(ext)->type, EfiLoaderData);
  }
}

TEST_F(MemoryMapTest, RowsBeyondAllRoomAfterExitHalt) {
  // The sizing map needs no extension; by the final read the map has grown past the page.
  map.descriptors = unmergeable(90);
  // Call 2 is the size query of the final map, so the buffer is large enough and the exit
  // succeeds. The extension was decided earlier: 90 + 32 = 122 rows fit the page, so none was
  // allocated, and the 12 rows past 128 have nowhere to go.
  map.map_before_call[2] = unmergeable(140);
  auto page = new_page();
  EXPECT_THROW(efi_stub::exit_boot(kImage, page.get()), efi_stub::host::stub_halted);
  EXPECT_TRUE(map.exited);
  EXPECT_TRUE(map.calls_after_first_exit().empty());
  EXPECT_EQ(fw.console_text(), u"");
}

// ---------------------------------------------------------------------------------------------------
// The e820 conversion

struct SoftReserveGuard {
  // Sets the stub's global option for one case. The destructor clears it even when an ASSERT
  // leaves the test early.
  explicit SoftReserveGuard(bool nosoftreserve) { efi_stub::stub_opt_nosoftreserve = nosoftreserve; }
  ~SoftReserveGuard() { efi_stub::stub_opt_nosoftreserve = false; }
};

TEST(E820Conversion, TypeTable) {
  early_test::FakeTdxModule tdx;  // accepts unaccepted memory, which has no table here
  constexpr uint32_t kSoft = boot_protocol::kE820SoftReserved;
  struct Case {
    uint32_t efi_type;
    uint64_t attribute;
    bool nosoftreserve;
    uint32_t e820;  // 0: no row
  };
  // Type 16 is the first value past the defined EFI types, and the two high values lie in the
  // ranges left to vendors. None of them yields a row, because the conversion cannot tell what
  // such memory is.
  const Case cases[] = {
      {EfiReservedMemoryType, 0, false, 2},
      {EfiLoaderCode, 0, false, 1},
      {EfiLoaderData, 0, false, 1},
      {EfiBootServicesCode, 0, false, 1},
      {EfiBootServicesData, 0, false, 1},
      {EfiRuntimeServicesCode, 0, false, 2},
      {EfiRuntimeServicesData, 0, false, 2},
      {EfiConventionalMemory, 0, false, 1},
      {EfiUnusableMemory, 0, false, 5},
      {EfiACPIReclaimMemory, 0, false, 3},
      {EfiACPIMemoryNVS, 0, false, 4},
      {EfiMemoryMappedIO, 0, false, 2},
      {EfiMemoryMappedIOPortSpace, 0, false, 2},
      {EfiPalCode, 0, false, 2},
      {EfiPersistentMemory, 0, false, 7},
      {EfiUnacceptedMemoryType, 0, false, 1},
      {16, 0, false, 0},
      {0x70000000, 0, false, 0},
      {0x80000000, 0, false, 0},
      // Specific-purpose memory: soft-reserved unless "efi=nosoftreserve", and only for the RAM types.
      {EfiConventionalMemory, 0x40000, false, kSoft},
      {EfiLoaderCode, 0x40000, false, kSoft},
      {EfiBootServicesData, 0x40000, false, kSoft},
      {EfiConventionalMemory, 0x40000, true, 1},
      {EfiACPIReclaimMemory, 0x40000, false, 3},
      {EfiRuntimeServicesData, 0x40000, false, 2},
      {EfiConventionalMemory, 0x10000 | 0x8, false, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.efi_type << " attribute 0x" << std::hex << c.attribute
                                    << " nosoftreserve " << c.nosoftreserve);
    SoftReserveGuard guard(c.nosoftreserve);
    EXPECT_EQ(efi_stub::efi_to_e820_type(c.efi_type, c.attribute), c.e820);

    // The same through the conversion: a row of that type, or none.
    auto page = new_page();
    // Four pages at 0x100000, so the expected row is 0x4000 bytes long. The zero between address
    // and page count is the virtual start.
    auto bytes = map_bytes({{c.efi_type, 0x100000, 0, 4, c.attribute}});
    ASSERT_EQ(efi_stub::efi_convert_memory_map(*page, bytes.data(), bytes.size(), 48, nullptr, 0), EFI_SUCCESS);
    if (c.e820 == 0)
      EXPECT_EQ(page->e820_entries, 0u);
    else
      EXPECT_EQ(rows_of(*page), (std::vector<Row>{{0x100000, 0x4000, c.e820}}));
  }
}

TEST(E820Conversion, MergesOnlyWithTheRowWrittenJustBefore) {
  early_test::FakeTdxModule tdx;  // accepts unaccepted memory, which has no table here
  constexpr uint32_t kConv = EfiConventionalMemory;
  constexpr uint64_t SP = 0x40000;
  struct Case {
    const char *what;
    bool nosoftreserve;
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    std::vector<Row> rows;
  };
  // A descriptor joins the last row if its e820 type is the same and it starts where that row
  // ends. The EFI types need not match: runtime code and memory-mapped I/O are both type 2. A
  // descriptor that ends where the row starts is not joined, and one that yields no row leaves the
  // last row open for the next.
  const Case cases[] = {
      {"adjacent conventional", false,
       {descriptor(kConv, 0x100000, 0x1000), descriptor(kConv, 0x101000, 0x2000)},
       {{0x100000, 0x3000, 1}}},
      {"conventional continued by loader data", false,
       {descriptor(kConv, 0x100000, 0x1000), descriptor(EfiLoaderData, 0x101000, 0x1000)},
       {{0x100000, 0x2000, 1}}},
      {"a gap", false,
       {descriptor(kConv, 0x100000, 0x1000), descriptor(kConv, 0x102000, 0x1000)},
       {{0x100000, 0x1000, 1}, {0x102000, 0x1000, 1}}},
      {"out of order", false,
       {descriptor(kConv, 0x101000, 0x1000), descriptor(kConv, 0x100000, 0x1000)},
       {{0x101000, 0x1000, 1}, {0x100000, 0x1000, 1}}},
      {"different types touching", false,
       {descriptor(kConv, 0x100000, 0x1000), descriptor(EfiACPIReclaimMemory, 0x101000, 0x1000),
        descriptor(kConv, 0x102000, 0x1000)},
       {{0x100000, 0x1000, 1}, {0x101000, 0x1000, 3}, {0x102000, 0x1000, 1}}},
      {"specific-purpose memory kept apart", false,
       {descriptor(kConv, 0x100000, 0x1000), descriptor(kConv, 0x101000, 0x1000, SP),
        descriptor(kConv, 0x102000, 0x1000)},
       {{0x100000, 0x1000, 1}, {0x101000, 0x1000, 0xEFFFFFFF}, {0x102000, 0x1000, 1}}},
      {"specific-purpose memory with nosoftreserve", true,
       {descriptor(kConv, 0x100000, 0x1000), descriptor(kConv, 0x101000, 0x1000, SP),
        descriptor(kConv, 0x102000, 0x1000)},
       {{0x100000, 0x3000, 1}}},
      {"a skipped descriptor does not end the merge", false,
       {descriptor(kConv, 0x100000, 0x1000), descriptor(16, 0x101000, 0x1000), descriptor(kConv, 0x101000, 0x1000)},
       {{0x100000, 0x2000, 1}}},
      {"unaccepted memory is RAM", false,
       {descriptor(kConv, 0x100000, 0x1000), descriptor(EfiUnacceptedMemoryType, 0x101000, 0x200000)},
       {{0x100000, 0x201000, 1}}},
      {"reserved ranges merge too", false,
       {descriptor(EfiRuntimeServicesCode, 0x800000, 0x1000), descriptor(EfiMemoryMappedIO, 0x801000, 0x1000)},
       {{0x800000, 0x2000, 2}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SoftReserveGuard guard(c.nosoftreserve);
    auto page = new_page();
    auto bytes = map_bytes(c.map);
    // No extension is offered, since none of these maps comes near the 128 rows of the page.
    ASSERT_EQ(efi_stub::efi_convert_memory_map(*page, bytes.data(), bytes.size(), 48, nullptr, 0), EFI_SUCCESS);
    EXPECT_EQ(rows_of(*page), c.rows);
  }
}

// An extension node's storage: header and room for `rows` rows.
struct Extension {
  // Filled with 0xCC, so the conversion has to write the type, length and next fields itself and
  // cannot count on a zeroed node.
  explicit Extension(size_t rows) : bytes(16 + 20 * rows, 0xCC) {}
  setup_data *node() { return reinterpret_cast<setup_data *>(bytes.data()); }
  std::vector<uint8_t> bytes;
};

TEST(E820Conversion, ExtensionRoomIsCountedRowByRow) {
  struct Case {
    size_t descriptors;
    bool extension;
    size_t extension_rows;
    EFI_STATUS expected;
  };
  // The capacity is 128 rows plus those of the extension, and one row too many is an error, not a
  // silent cut. An extension with room for no row, a bare 16-byte header, counts the same as none.
  const Case cases[] = {
      {128, false, 0, EFI_SUCCESS},       {129, false, 0, EFI_BUFFER_TOO_SMALL},
      {129, true, 1, EFI_SUCCESS},        {130, true, 1, EFI_BUFFER_TOO_SMALL},
      {129, true, 0, EFI_BUFFER_TOO_SMALL}, {160, true, 32, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.descriptors << " descriptors, extension of " << c.extension_rows);
    auto page = new_page();
    Extension ext(c.extension_rows);
    auto bytes = map_bytes(unmergeable(c.descriptors));
    // The size passed is that of the whole node with its header: 36 bytes for one row.
    EXPECT_EQ(efi_stub::efi_convert_memory_map(*page, bytes.data(), bytes.size(), 48, c.extension ? ext.node() : nullptr,
                                               c.extension ? ext.bytes.size() : 0),
              c.expected);
    // The conversion links the node into the page itself, which is how rows_of finds the rows past
    // 128.
    if (c.expected == EFI_SUCCESS) EXPECT_EQ(rows_of(*page).size(), c.descriptors);
  }
}

TEST(E820Conversion, DescriptorJoinsARowInTheExtension) {
  // 129 descriptors put the last row into the extension, where merging has to work just as it does
  // in the page's table.
  auto descriptors = unmergeable(129);
  const EFI_MEMORY_DESCRIPTOR &last = descriptors.back();
  descriptors.push_back(descriptor(last.Type, last.PhysicalStart + EFI_PAGE_SIZE, 3 * EFI_PAGE_SIZE));
  auto page = new_page();
  // Room for a single row: the 130th descriptor must lengthen the row already there, because a
  // second one would not fit.
  Extension ext(1);
  auto bytes = map_bytes(descriptors);
  ASSERT_EQ(efi_stub::efi_convert_memory_map(*page, bytes.data(), bytes.size(), 48, ext.node(), ext.bytes.size()),
            EFI_SUCCESS);
  // Still one row of 20 bytes after the merge.
  EXPECT_EQ(ext.node()->len, 20u);
  EXPECT_EQ(rows_of(*page).back(), (Row{last.PhysicalStart, 4 * EFI_PAGE_SIZE, 1}));
}

TEST(E820Conversion, RefusesDescriptorsSmallerThanTheRecord) {
  auto page = new_page();
  auto bytes = map_bytes(unmergeable(2), 40);
  // 39 is one byte less than the record, so reading a descriptor would run into the next one. 40,
  // the exact record size, is the smallest stride accepted.
  EXPECT_EQ(efi_stub::efi_convert_memory_map(*page, bytes.data(), bytes.size(), 39, nullptr, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(efi_stub::efi_convert_memory_map(*page, bytes.data(), bytes.size(), 40, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(page->e820_entries, 2u);
}

}  // namespace
}  // namespace efi_test
