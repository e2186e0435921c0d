// efi_stub_entry from its entry to the jump: the page of the PE road, the options that steer
// placement, the unpacked kernel, the initrd, leaving boot services, and the failure path of each
// step that exists.
#include "efi-entry/entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "boot-protocol/setup-data.h"
#include "early-boot/host/host-seams.h"
#include "early-boot/sev/sev.h"
#include "early-boot/shared-boot-params.h"
#include "fake-hypervisor.h"
#include "efi-entry/globals.h"
#include "efi-entry/initrd/initrd.h"
#include "efi/devices/apple.h"
#include "efi/tables/dxe-services.h"
#include "early-boot/host/host-seams.h"
#include "early-boot/paging/paging-levels.h"
#include "efi/tables/memory-attribute.h"
#include "efi/tables/random-seed.h"
#include "efi/tables/tpm-event-log.h"
#include "efi/tables/variables.h"
#include "fake/platform/fake-apple.h"
#include "fake/trust/fake-tpm-log.h"
#include "fake/trust/fake-tpm.h"
#include "fake/platform/fake-graphics.h"
#include "fake/platform/fake-pci.h"
#include "efi/security/sev-memory-acceptance.h"
#include "efi/tables/unaccepted-memory.h"
#include "fake-tdx-module.h"
#include "kernel-builder.h"
#include "kernel-image/efi-entry/fixtures/stub-fixture.h"
#include "paging-fixture.h"

namespace {

using namespace efi_stub_test;
using boot_protocol::boot_params;
using early_test::entry_for_offset;
using early_test::InstalledPayload;
using early_test::KernelLayout;
using early_test::kLinkBase;

// Boots the stub against fake firmware with a real compressed kernel and inspects what it leaves
// behind. EntryTest installs one memory region and one payload; a test then bends the fakes, calls
// run_pe or run_entry, and reads the outcome: kJumped with the entry address and page, or kHalted
// with the recorded exits. Evidence also comes from the console text and the fakes' request lists,
// which is how order and absence of calls are proved. The stub keeps its state in globals, so a
// test that boots more than once resets them before each further boot. Failures of single steps
// are rows of one table run by EntryFailureTest.
constexpr uint64_t kEntryOffset = 0x40;
constexpr uint64_t kRelocatedWord = 0x20;  // a 64-bit kernel address the relocation table moves
constexpr uint64_t kKernelAddress = 0xFFFFFFFF81000500;
// 2 MiB, so the kernel takes exactly one of the region's 32 slots.
constexpr uint64_t kMemorySize = 0x200000;
constexpr uint64_t kRegionSize = 0x4000000;  // 64 MiB: 32 slots of 2 MiB

// Filler bytes of 0x90 with the 64-bit address at 0x20 to 0x27. The bytes before 0x20 are the same
// whatever the relocation did, so they can be compared with the unpacked kernel directly.
Bytes kernel_text() {
  Bytes text(0x100, 0x90);
  std::memcpy(text.data() + kRelocatedWord, &kKernelAddress, sizeof(kKernelAddress));
  return text;
}

Bytes kernel_file() {
  KernelLayout layout;
  layout.entry = kLinkBase + kEntryOffset;
  // The segment lies at file offset 0x1000 but links at kLinkBase, so it has to end up at offset 0
  // of the chosen slot. That is why an entry address minus kEntryOffset gives the kernel's load
  // address.
  layout.segments = {{.offset = 0x1000, .paddr = kLinkBase, .bytes = kernel_text()}};
  layout.relocs64 = {entry_for_offset(kRelocatedWord)};
  return early_test::build_kernel_file(layout);
}

uint64_t u64_at(uint64_t address) {
  uint64_t v;
  // The fake's physical addresses are plain host pointers, so the address has to be readable
  // memory of this process. Copying avoids any demand on its alignment.
  std::memcpy(&v, reinterpret_cast<const void *>(static_cast<uintptr_t>(address)), sizeof(v));
  return v;
}

std::string cmdline_of(const boot_params &page) {
  uint64_t address = boot_protocol::cmd_line_address(page);
  // An address of zero and an empty command line both give an empty string, so this cannot tell
  // them apart.
  return address ? std::string(reinterpret_cast<const char *>(static_cast<uintptr_t>(address))) : std::string();
}

// The members are public because the stage functions of the failure table are lambdas outside the
// class and have to reach the memory and the payload through a reference.
class EntryTest : public StubTest {
 public:
  EntryTest() : memory(kRegionSize) {
    memory.install(fw);
    Bytes file = kernel_file();
    payload = std::make_unique<InstalledPayload>(early_test::make_payload(file), static_cast<uint32_t>(file.size()),
                                                 kMemorySize);
  }

  EntryOutcome run_pe(std::u16string_view options) {
    image.set_options(utf16z(options));
    // The null page selects the PE road: the stub allocates its own page and takes the command
    // line from the image's options.
    return run_entry(image.handle, &fw.system_table, nullptr);
  }
  // The virtual delta the relocation table was applied with.
  int64_t virtual_delta(const EntryOutcome &o) const {
    // Entry - 0x40 + 0x20 is where the relocated word lies. If it reads 0xFFFFFFFF81200500, the
    // delta is 0x200000; a word below kKernelAddress wraps in the unsigned subtraction and comes
    // out negative after the cast. The result means something only after a jump, when o.entry is a
    // kernel address.
    return static_cast<int64_t>(u64_at(o.entry - kEntryOffset + kRelocatedWord) - kKernelAddress);
  }
  uint64_t kernel_address(const EntryOutcome &o) const { return o.entry - kEntryOffset; }

  FirmwareMemory memory;
  std::unique_ptr<InstalledPayload> payload;
};

TEST_F(EntryTest, PeRoadBuildsItsPageAndJumpsToTheKernel) {
  // 777 bytes is no multiple of a page, so a ramdisk length rounded up to pages would be noticed
  // below.
  InitrdProvider initrd(Bytes(777, 0x11));
  initrd.install(fw.protocols);
  EntryOutcome o = run_pe(u"console=ttyS0 nokaslr");
  ASSERT_EQ(o.kind, EntryOutcome::kJumped);
  ASSERT_NE(o.page, nullptr);
  const boot_params &page = *o.page;
  EXPECT_TRUE(o.interrupts_disabled);
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(early::shared_boot_params, o.page);
  EXPECT_EQ(efi_stub::stub_loaded_image, &image.protocol);

  // The first 2 MiB slot at or above 16 MiB, the kernel unpacked there and not moved virtually.
  EXPECT_EQ(kernel_address(o), memory.base);
  // A list of one element says that the first slot tried was granted and that no second one was
  // asked for.
  EXPECT_EQ(memory.exact_allocations, std::vector<EFI_PHYSICAL_ADDRESS>{memory.base});
  EXPECT_EQ(virtual_delta(o), 0);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(memory.base), kernel_text().data(), kRelocatedWord), 0);

  EXPECT_EQ(page.hdr.root_flags, 1);
  EXPECT_EQ(page.hdr.vid_mode, 0xFFFF);
  EXPECT_EQ(page.hdr.type_of_loader, 0x21);
  EXPECT_EQ(page.hdr.initrd_addr_max, 0x7FFFFFFFu);
  EXPECT_EQ(page.hdr.loadflags & boot_protocol::kKaslrFlag, 0);
  EXPECT_EQ(cmdline_of(page), "console=ttyS0 nokaslr");
  EXPECT_EQ(boot_protocol::ramdisk_length(page), 777u);
  auto *table = static_cast<const efi_stub::initrd_table *>(fw.configuration_tables.find(TAVIK_EFI_INITRD_MEDIA_GUID));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(boot_protocol::ramdisk_address(page), table->base);
  EXPECT_EQ(page.efi_info.efi_loader_signature, boot_protocol::kEfiLoaderSignature64);
  EXPECT_EQ(page.e820_entries, 1);
  EXPECT_EQ(page.e820_table[0].addr, memory.base);
  EXPECT_EQ(page.secure_boot, boot_protocol::kSecureBootDisabled);  // the fake has no "SecureBoot"

  // Nothing of the image's own setup header was copied: every byte outside what the stub fills
  // (the fields above, efi_info, the e820 table, alt_mem_k) is zero.
  boot_params rest = page;
  rest.hdr.root_flags = rest.hdr.vid_mode = 0;
  rest.hdr.type_of_loader = 0;
  rest.hdr.initrd_addr_max = 0;
  boot_protocol::set_cmd_line_address(rest, 0);
  boot_protocol::set_ramdisk(rest, 0, 0);
  std::memset(&rest.efi_info, 0, sizeof(rest.efi_info));
  std::memset(rest.e820_table, 0, sizeof(rest.e820_table));
  rest.e820_entries = 0;
  rest.alt_mem_k = 0;
  rest.secure_boot = 0;
  const boot_params zero{};
  // The whole page is compared, so a field the stub newly fills has to be cleared in the copy
  // above as well, or this fails.
  EXPECT_EQ(std::memcmp(&rest, &zero, sizeof(rest)), 0);

  // After ExitBootServices nothing was printed.
  EXPECT_TRUE(memory.exited);
  EXPECT_EQ(fw.console.writes.size(), memory.console_writes_at_exit);
}

TEST_F(EntryTest, PeEntryPointTakesThePeRoad) {
  image.set_options(utf16z(u"nokaslr"));
  EntryOutcome o;
  // This calls the image's entry point directly and not through run_entry, so it has to catch the
  // jump itself. On the host the jump is an exception that carries the entry, the page and the
  // interrupt state.
  try {
    efi_image_entry(image.handle, &fw.system_table);
    FAIL() << "efi_image_entry returned";
  } catch (const efi_stub::host::kernel_entered &k) {
    o = {EntryOutcome::kJumped, k.entry, k.page, k.interrupts_disabled};
  }
  EXPECT_EQ(o.entry, memory.base + kEntryOffset);
  EXPECT_EQ(cmdline_of(*o.page), "nokaslr");
}

TEST_F(EntryTest, RandomisationMovesBothAddressesAndSaysSo) {
  fake::Rng &rng = fw.install_rng(Bytes(8, 0xA5));
  EntryOutcome o = run_pe(u"console=ttyS0");
  ASSERT_EQ(o.kind, EntryOutcome::kJumped);
  // 8 bytes for the placement; later 32 for the random-seed table.
  EXPECT_EQ(rng.requests, (std::vector<UINTN>{8, 32}));
  EXPECT_NE(o.page->hdr.loadflags & boot_protocol::kKaslrFlag, 0);
  int64_t delta = virtual_delta(o);
  EXPECT_GE(delta, 0);
  // The bound is 0x3F000000 - 0x200000 = 0x3EE00000. Together with the 2 MiB step checked next,
  // the largest delta accepted is 0x3EC00000.
  EXPECT_LT(static_cast<uint64_t>(delta), 0x3F000000 - kMemorySize);
  EXPECT_EQ(delta % 0x200000, 0);
  uint64_t address = kernel_address(o);
  EXPECT_EQ(address % 0x200000, 0u);
  EXPECT_GE(address, memory.base);
  // The whole slot has to fit, not just its first byte: in a 64 MiB region the last acceptable
  // address is base + 0x3E00000. Which slot is chosen is left open.
  EXPECT_LE(address + 0x200000, memory.base + memory.size);
}

TEST_F(EntryTest, NokaslrAsksForNoRandomness) {
  fake::Rng &rng = fw.install_rng(Bytes(8, 0xA5));
  EntryOutcome o = run_pe(u"nokaslr");
  ASSERT_EQ(o.kind, EntryOutcome::kJumped);
  EXPECT_EQ(rng.requests, std::vector<UINTN>{32});  // the random-seed table's, none for the placement
  EXPECT_EQ(virtual_delta(o), 0);
  EXPECT_EQ(kernel_address(o), memory.base);
}

TEST_F(EntryTest, MemoryMapOverrideWords) {
  struct Case {
    const char *cmdline;
    const char *word;
  };
  // In "xmem=1 mem=2" the first "mem=" sits at index 1, inside a word, and the search does not go
  // on to the real one at index 7. A tab separates words as a blank does.
  const Case cases[] = {
      {nullptr, nullptr},
      {"", nullptr},
      {"mem=4G", "mem="},
      {"quiet\tmem=4G", "mem="},
      // Only each word's first occurrence counts: "mem=" follows the x, so it does not.
      {"xmem=1 mem=2", nullptr},
      {"xmem=1 memmap=2", "memmap="},
      {"memmap=1 mem=2", "mem="},  // the table's order decides, not the command line's
      {"a hugepages=3", "hugepages="},
      {"ahugepages=3 xmemmap=1", nullptr},
  };
  for (const Case &c : cases) {
    // The result is the bare word and not a pointer into the command line: "mem=4G" gives "mem=",
    // which is the form the console message prints.
    const char *found = efi_stub::efi_find_memmap_override(c.cmdline);
    if (c.word == nullptr)
      EXPECT_EQ(found, nullptr) << (c.cmdline ? c.cmdline : "(null)");
    else
      EXPECT_STREQ(found, c.word) << c.cmdline;
  }
}

TEST_F(EntryTest, MemoryMapOverrideKeepsOnlyTheVirtualRandomisation) {
  fw.install_rng(Bytes(8, 0x5A));
  EntryOutcome o = run_pe(u"mem=4G");
  ASSERT_EQ(o.kind, EntryOutcome::kJumped);
  EXPECT_EQ(kernel_address(o), memory.base);  // slot 0
  // The flag stays set although the kernel sits in slot 0, because the virtual address is still
  // randomised; nokaslr, in contrast, leaves it clear.
  EXPECT_NE(o.page->hdr.loadflags & boot_protocol::kKaslrFlag, 0);
  EXPECT_NE(console().find("EFI stub: mem= detected on the kernel command line - disabling physical KASLR\r\n"),
            std::string::npos);
}

TEST_F(EntryTest, OldAmiFirmwareLosesPhysicalRandomisation) {
  // Static, because the fixture's system table keeps the pointer after the test's body has
  // returned.
  static char16_t ami[] = u"American Megatrends";
  static char16_t other[] = u"American Megatrendz";
  struct Case {
    char16_t *vendor;
    uint32_t revision;
    bool disabled;
  };
  // A revision holds the major number in the upper 16 bits and the minor in the lower: 0x1000A is
  // 1.10, 0x20000 is 2.0, and 0x20001 is the first value past the limit. The other vendor differs
  // in its last letter only, so a comparison of a prefix would be caught.
  const Case cases[] = {
      {ami, 0x20000, true}, {ami, 0x1000A, true}, {ami, 0x20001, false}, {other, 0x20000, false},
  };
  for (const Case &c : cases) {
    fw.system_table.FirmwareVendor = c.vendor;
    fw.system_table.Hdr.Revision = c.revision;
    // The console text adds up over the boots, so without this a message from an earlier case
    // would satisfy a later one.
    fw.console.writes.clear();
    reset_stub_state();
    efi_stub::stub_system_table = &fw.system_table;
    // The message is a debug one, and with mem= as well it is the only one.
    EntryOutcome o = run_pe(u"efi=debug mem=1G");
    ASSERT_EQ(o.kind, EntryOutcome::kJumped);
    bool ami_message = console().find("EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical "
                                      "KASLR\r\n") != std::string::npos;
    // The firmware check comes before the command-line check and ends the decision. With mem=1G in
    // the options, exactly one of the two messages has to appear in each case.
    bool mem_message = console().find("mem= detected") != std::string::npos;
    EXPECT_EQ(ami_message, c.disabled) << std::hex << c.revision;
    EXPECT_EQ(mem_message, !c.disabled) << std::hex << c.revision;
  }
}

TEST_F(EntryTest, MemoryEncryptionOptionSetsXloadflagsBit7) {
  struct Case {
    const char16_t *options;
    bool set;
  };
  // The last mem_encrypt= on the line wins, so "on" followed by "off" leaves the bit clear.
  const Case cases[] = {{u"nokaslr mem_encrypt=on", true},
                        {u"nokaslr mem_encrypt=on mem_encrypt=off", false},
                        {u"nokaslr", false}};
  for (const Case &c : cases) {
    reset_stub_state();
    efi_stub::stub_system_table = &fw.system_table;
    EntryOutcome o = run_pe(c.options);
    ASSERT_EQ(o.kind, EntryOutcome::kJumped);
    EXPECT_EQ((o.page->hdr.xloadflags & 0x80) != 0, c.set);
  }
}

TEST_F(EntryTest, HandOverRoadUsesTheLoadersPageAsItIs) {
  static char cmdline[] = "nokaslr from=loader";
  auto page = std::make_unique<boot_params>();
  page->hdr.version = 0x020F;
  // A value other than the 0x21 that the PE road writes, so overwriting the loader's field would
  // show.
  page->hdr.type_of_loader = 0xFF;
  page->hdr.initrd_addr_max = 0x37FFFFFF;
  page->secure_boot = 3;
  boot_protocol::set_cmd_line_address(*page, reinterpret_cast<uintptr_t>(cmdline));
  // These options are a decoy. On this road the command line comes from the page, so the initrd
  // named here must not be asked for, and the ramdisk length stays 0.
  image.set_options(utf16z(u"initrd=never.img"));
  EntryOutcome o = run_entry(image.handle, &fw.system_table, page.get());
  ASSERT_EQ(o.kind, EntryOutcome::kJumped);
  EXPECT_EQ(o.page, page.get());
  EXPECT_EQ(efi_stub::stub_loaded_image, nullptr);
  EXPECT_EQ(page->hdr.version, 0x020F);
  EXPECT_EQ(page->hdr.type_of_loader, 0xFF);
  EXPECT_EQ(page->secure_boot, 3);
  // The loader's Secure Boot state stands: the variables are not even read.
  for (const std::u16string &name : fw.variables.get_calls) EXPECT_NE(name, u"SecureBoot");
  EXPECT_EQ(cmdline_of(*page), "nokaslr from=loader");
  EXPECT_EQ(kernel_address(o), memory.base);
  EXPECT_EQ(boot_protocol::ramdisk_length(*page), 0u);
  EXPECT_EQ(fw.pool.requests.size() > 0, true);
}

// What the firmware knows goes to the kernel before the exit: the Secure Boot state in the page,
// the memory-overwrite request, then the random-seed table, then the TPM log.
TEST_F(EntryTest, FirmwareFactsBeforeTheExit) {
  // The attributes shared by the stored variables; the overwrite request adds runtime access to
  // them.
  constexpr UINT32 kStored = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  fw.variables.set(u"SecureBoot", EFI_GLOBAL_VARIABLE, kStored, {1});
  fw.variables.set(u"SetupMode", EFI_GLOBAL_VARIABLE, kStored, {0});
  fw.variables.set(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID,
                   kStored | EFI_VARIABLE_RUNTIME_ACCESS, {0});
  fw.variables.set(u"RandomSeed", SEED_TABLE_GUID, kStored, Bytes(16, 0x22));
  fw.install_rng(Bytes(32, 0x11));
  fake::EventLog log;
  log.add(fake::spec_id_event({fake::kTcgSha256}));
  log.add(fake::tcg2_event(0, 8, {fake::kTcgSha256}, Bytes(4, 1)));
  fake::Tcg2 tpm;
  tpm.install(fw.protocols);
  tpm.event_logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = {EFI_SUCCESS, log.location(), log.last_entry()};

  EntryOutcome o = run_pe(u"nokaslr");
  ASSERT_EQ(o.kind, EntryOutcome::kJumped);
  EXPECT_EQ(o.page->secure_boot, boot_protocol::kSecureBootEnabled);
  EXPECT_NE(console().find("EFI stub: UEFI Secure Boot is enabled.\r\n"), std::string::npos);
  EXPECT_EQ(fw.variables.get(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID)->data, Bytes{1});
  // The stored seed has to be gone once its bytes are in the table, so that the next boot cannot
  // use the same seed again.
  EXPECT_EQ(fw.variables.get(u"RandomSeed", SEED_TABLE_GUID), nullptr);

  // The requests in their order: Secure Boot, overwrite, seed.
  std::vector<std::u16string> order;
  // Repeated reads of one variable in a row count as one, so the check is on the order of the
  // steps and not on how many calls each read takes.
  for (const std::u16string &name : fw.variables.get_calls)
    if (order.empty() || order.back() != name) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::u16string>{u"SecureBoot", u"SetupMode", u"MokSBStateRT",
                                                u"MemoryOverwriteRequestControl", u"RandomSeed"}));
  // false stands for the seed table and true for the log; calls for other tables are left out.
  // Exactly two entries also means that each table was installed once.
  std::vector<bool> seed_then_log;
  for (const fake::ConfigurationTableCall &call : fw.configuration_tables.calls) {
    if (call.guid == SEED_TABLE_GUID) seed_then_log.push_back(false);
    if (call.guid == TPM_LOG_TABLE_GUID) seed_then_log.push_back(true);
  }
  EXPECT_EQ(seed_then_log, (std::vector<bool>{false, true}));
  auto *seed = static_cast<const random_seed_table *>(fw.configuration_tables.find(SEED_TABLE_GUID));
  ASSERT_NE(seed, nullptr);
  // 32 fresh bytes from the random-number protocol and the 16 stored ones.
  EXPECT_EQ(seed->size, 48u);
  auto *copy = static_cast<const tpm_event_log_table *>(fw.configuration_tables.find(TPM_LOG_TABLE_GUID));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->size, log.bytes().size());
  // One request, for the newer log format: as that log exists, the stub does not go on to ask for
  // the older one.
  EXPECT_EQ(tpm.event_log_requests, std::vector<UINT32>{2});
}

// On Apple firmware the properties node ends the chain the loader began; on any other vendor the
// Apple protocols are not even looked at.
TEST_F(EntryTest, AppleFirmwareGetsItsPropertiesNode) {
  static char16_t apple[] = u"Apple";
  // It begins with the whole of the Apple name, so this case shows that the vendor is compared in
  // full and not as a prefix.
  static char16_t other[] = u"Apple Inc.";
  static char cmdline[] = "nokaslr";
  fake::AppleProperties properties(Bytes(40, 0x5A));
  properties.install(fw.protocols);
  for (char16_t *vendor : {other, apple}) {
    fw.system_table.FirmwareVendor = vendor;
    reset_stub_state();
    efi_stub::stub_system_table = &fw.system_table;
    properties.calls.clear();
    auto page = std::make_unique<boot_params>();
    boot_protocol::set_cmd_line_address(*page, reinterpret_cast<uintptr_t>(cmdline));
    // A new node for each boot, with next at 0. A nonzero next afterwards can therefore only come
    // from the stub having appended behind it.
    boot_protocol::setup_data loader_node{};
    loader_node.type = 0x1234;
    boot_protocol::setup_data_append(*page, &loader_node);
    EntryOutcome o = run_entry(image.handle, &fw.system_table, page.get());
    ASSERT_EQ(o.kind, EntryOutcome::kJumped);
    bool is_apple = vendor == apple;
    EXPECT_EQ(properties.calls.empty(), !is_apple);
    ASSERT_EQ(loader_node.next != 0, is_apple);
    if (is_apple) {
      const boot_protocol::setup_data *node = boot_protocol::setup_data_at(loader_node.next);
      EXPECT_EQ(node->type, boot_protocol::kSetupDataAppleProperties);
      EXPECT_EQ(node->len, 40u);
      EXPECT_EQ(node->next, 0u);
    }
  }
}

EFI_STATUS EFIAPI no_descriptor(EFI_PHYSICAL_ADDRESS, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *) { return EFI_NOT_FOUND; }

TEST_F(EntryTest, DxeServicesTableNeedsItsSignature) {
  EFI_DXE_SERVICES dxe{};
  // One off the right value, so the table is found by its GUID and then refused for its signature
  // alone. The boot still has to reach the kernel.
  dxe.Hdr.Signature = DXE_SERVICES_SIGNATURE + 1;
  fw.configuration_tables.install(&DXE_SERVICES_TABLE_GUID, &dxe);
  fw.publish_configuration_tables();
  EntryOutcome o = run_pe(u"nokaslr");
  ASSERT_EQ(o.kind, EntryOutcome::kJumped);
  EXPECT_EQ(efi_stub::stub_dxe_services, nullptr);
  EXPECT_NE(console().find("EFI stub: WARNING: Ignoring DXE services table: invalid signature\r\n"),
            std::string::npos);

  reset_stub_state();
  efi_stub::stub_system_table = &fw.system_table;
  fw.console.writes.clear();
  // The installed table is this very object, so changing it in place is enough for the second
  // boot.
  dxe.Hdr.Signature = DXE_SERVICES_SIGNATURE;
  dxe.GetMemorySpaceDescriptor = no_descriptor;  // the protection walk ends at once
  o = run_pe(u"nokaslr");
  ASSERT_EQ(o.kind, EntryOutcome::kJumped);
  EXPECT_EQ(efi_stub::stub_dxe_services, &dxe);
  EXPECT_EQ(console().find("DXE"), std::string::npos);
}

// A processor whose CPUID announces SEV with the encryption bit at cbit, and whose SEV status MSR
// reads status.
void announce_sev(uint64_t status, uint32_t cbit) {
  auto &cpu = early::host::processor;
  // The first leaf reports 0x8000001F as the highest extended leaf, without which a reader that
  // checks the limit would not ask for the second. Entries are appended to the fake processor, so
  // a second call in one test would add duplicates and not replace the first.
  cpu.leaves[cpu.leaf_count++] = {0x80000000, 0, 0x8000001F, 0, 0, 0};
  cpu.leaves[cpu.leaf_count++] = {0x8000001F, 0, 0x2, cbit, 0, 0};
  cpu.msrs[cpu.msr_count++] = {0xC0010131, status};
}

TEST_F(EntryTest, SevGuestIsSetUpAfterLeavingBootServices) {
  // The SEV status and mask are globals that outlive the test. They are reset here so that the
  // test starts from nothing, and again at the end so that later tests do not run as an encrypted
  // guest.
  early_test::reset_sev_state();
  announce_sev(0x1, 47);  // SEV alone: no GHCB protocol to speak
  EntryOutcome o = run_pe(u"nokaslr");
  ASSERT_EQ(o.kind, EntryOutcome::kJumped);
  EXPECT_TRUE(memory.exited);
  EXPECT_EQ(sev_status_word, 0x1u);
  EXPECT_EQ(cbit_mask, uint64_t{1} << 47);
  EXPECT_EQ(o.page->cc_blob_address, 0u);
  early_test::reset_sev_state();
}

// ---------------------------------------------------------------------------------------------------
// The failure table.

EFI_STATUS EFIAPI failing_set_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS, UINT64, UINT64) {
  return EFI_ACCESS_DENIED;
}

constexpr const char *kFailed = "EFI stub: ERROR: efi_stub_entry() failed!\r\n";

TEST_F(EntryTest, WrongSystemTableSignatureEndsBeforeAnyOtherCall) {
  EFI_SYSTEM_TABLE copy = fw.system_table;
  // A signature that belongs to another table. Everything else in the copy works, so the stub can
  // still reach Exit through it.
  copy.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  EntryOutcome o = run_entry(image.handle, &copy, nullptr);
  EXPECT_EQ(o.kind, EntryOutcome::kHalted);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].handle, image.handle);
  EXPECT_EQ(exits[0].status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(console(), "");
  EXPECT_TRUE(fw.pool.requests.empty());
  EXPECT_TRUE(fw.pages.requests.empty());
}

// One row of the failure table: how the fault is staged, the status Exit gets, and the exact
// console text (empty: nothing printed).
struct FailureCase {
  const char *name;
  std::function<void(EntryTest &)> stage;
  EFI_STATUS status;
  std::string printed;
  // With nokaslr the placement is fixed and asks for no random bytes, which keeps request counts
  // and console text the same on every run.
  std::u16string options = u"nokaslr";
};

// GoogleTest finds this through argument-dependent lookup and prints the row's name in place of
// the raw bytes of the struct.
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

// Each row starts from EntryTest's set-up, which boots when left alone, so the staged fault is the
// only reason to halt.
class EntryFailureTest : public EntryTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EntryFailureTest, EndsThroughExitWithTheStepsMessage) {
  const FailureCase &c = GetParam();
  c.stage(*this);
  EntryOutcome o = run_pe(c.options);
  EXPECT_EQ(o.kind, EntryOutcome::kHalted);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].handle, image.handle);
  EXPECT_EQ(exits[0].status, c.status);
  // The whole text is compared, so an extra warning on the way to the failure is an error too.
  EXPECT_EQ(console(), c.printed);
  EXPECT_FALSE(memory.exited);
}

// For the later steps, whose own message is followed by the general one. Rows for the earliest
// steps, such as NoLoadedImage or NoPage, are not wrapped, because those end without that closing
// line.
std::string failed(const std::string &message) { return message + kFailed; }

// CPUID leaf 7 reports LA57; the firmware runs with four levels.
void set_la57_processor() {
  early_test::set_cpuid_leaf7(7, early_test::kLa57Ecx);
  early::host::processor.cr3 = 0x7E5F000;
}

// The n-th AllocatePool (from 1) fails.
void fail_pool_request(EntryTest &t, size_t n) {
  // The count is shared because the predicate outlives this function and may be copied. Only the
  // n-th request fails: with n = 2 the first succeeds, the second is refused and the third
  // succeeds again.
  auto count = std::make_shared<size_t>(0);
  t.fw.pool.fail_when([count, n](const fake::PoolRequest &) { return ++*count == n; });
}

const FailureCase kFailureCases[] = {
    {"NoLoadedImage",
     [](EntryTest &t) {
       static int other;  // keeps the handle alive once the loaded image is gone
       t.fw.protocols.install(t.image.handle, EFI_DEVICE_PATH_PROTOCOL_GUID, &other);
       t.fw.protocols.uninstall(t.image.handle, EFI_LOADED_IMAGE_PROTOCOL_GUID);
     },
     EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n"},
    {"NoPage", [](EntryTest &t) { t.fw.pages.fail_next(1); }, EFI_OUT_OF_RESOURCES, ""},
    // An SEV-SNP guest (status bits 0-2) with bit 3, which this image does not support.
    {"UnsupportedSevSnpFeatures", [](EntryTest &) { announce_sev(0xF, 51); }, EFI_UNSUPPORTED,
     "EFI stub: ERROR: Unsupported SEV-SNP features detected: 0x8\r\n"},
    // The converter's pool: nothing printed, the page given back (checked below).
    {"NoCommandLine", [](EntryTest &t) { t.fw.pool.fail_next(1); }, EFI_OUT_OF_RESOURCES, ""},
    {"NoPoolForTheOptions", [](EntryTest &t) { fail_pool_request(t, 2); }, EFI_OUT_OF_RESOURCES,
     failed("EFI stub: ERROR: Failed to parse options\r\n")},
    {"NoSlot",
     [](EntryTest &t) { t.memory.map[0].Type = EfiBootServicesData; }, EFI_OUT_OF_RESOURCES,
     failed("EFI stub: ERROR: Failed to decompress kernel\r\n")},
    {"SlotRefused", [](EntryTest &t) { t.memory.size = 0; }, EFI_NOT_FOUND,
     failed("EFI stub: ERROR: Failed to decompress kernel\r\n")},
    {"ProtectionFails",
     [](EntryTest &t) {
       // Static, because the fake firmware keeps the pointer after the lambda has returned.
       static EFI_MEMORY_ATTRIBUTE_PROTOCOL attributes{};
       attributes.SetMemoryAttributes = failing_set_attributes;
       t.fw.protocols.install(nullptr, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &attributes);
     },
     EFI_ACCESS_DENIED,
     "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n" +
         failed("EFI stub: ERROR: Failed to decompress kernel\r\n")},
    {"InitrdFails",
     [](EntryTest &t) {
       // The provider has to outlive this lambda, and being static it also keeps its record when
       // the test is repeated in one process, hence the clearing.
       static InitrdProvider provider(Bytes(10));
       // The probe's device error does not reach Exit as it is: the row expects EFI_LOAD_ERROR,
       // which is the 0x8000000000000001 in the message.
       provider.probe_status = EFI_DEVICE_ERROR;
       provider.calls.clear();
       provider.install(t.fw.protocols);
     },
     EFI_LOAD_ERROR, failed("EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n")},
    // An LA57 processor: the boot page is one page, the trampoline pair two.
    {"NoTrampolinePages",
     [](EntryTest &) {
       set_la57_processor();
       fake::current().pages.fail_when([](const fake::PageRequest &r) { return r.pages == 2; });
     },
     EFI_OUT_OF_RESOURCES, failed("EFI stub: ERROR: efi_setup_5level_paging() failed!\r\n")},
    // The sizing read of exit_boot: the first two GetMemoryMap calls were the placement's.
    {"ExitBootSizingFails", [](EntryTest &t) { t.memory.failing_get_memory_map = 3; }, EFI_LOAD_ERROR,
     failed("EFI stub: ERROR: exit_boot() failed!\r\n")},
    {"NoPoolForTheUnacceptedMemoryTable",
     [](EntryTest &t) {
       t.memory.map.push_back({EfiUnacceptedMemoryType, 64ull << 30, 0, 0x1000, 0});  // 16 MiB: 8 units
       // Picks the table's request by its size: a 24-byte header and 8 bytes of bitmap. The 8
       // units need only 8 bits, but the bitmap's size is rounded up to 8 bytes.
       t.fw.pool.fail_when([](const fake::PoolRequest &r) { return r.size == 24 + 8; });
     },
     EFI_OUT_OF_RESOURCES,
     "EFI stub: ERROR: Failed to allocate unaccepted memory config table\r\n" +
         failed("EFI stub: ERROR: exit_boot() failed!\r\n")},
};

// The row names become part of the test names, so they have to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Steps, EntryFailureTest, ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

TEST_F(EntryTest, CommandLineFailureGivesThePageBack) {
  // The same fault as the NoCommandLine row, this time looked at from the page allocator's side.
  fw.pool.fail_next(1);
  EntryOutcome o = run_pe(u"nokaslr");
  EXPECT_EQ(o.kind, EntryOutcome::kHalted);
  EXPECT_EQ(fw.pages.live_count(), 0u);
  ASSERT_EQ(fw.pages.frees.size(), 1u);
  EXPECT_EQ(fw.pages.frees[0].pages, 1u);
}

TEST_F(EntryTest, UnpackFailureFreesTheKernelPages) {
  Bytes broken = early_test::make_payload(kernel_file());
  broken[6] ^= 0xFF;  // inside the frame header: zstd refuses the frame
  payload.reset();  // its destructor takes the installed payload away
  payload = std::make_unique<InstalledPayload>(broken, static_cast<uint32_t>(kernel_file().size()), kMemorySize);
  EntryOutcome o = run_pe(u"nokaslr");
  EXPECT_EQ(o.kind, EntryOutcome::kHalted);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].status, EFI_LOAD_ERROR);
  // The address given back has to be the one that was allocated, and it is given back once.
  EXPECT_EQ(memory.exact_frees, std::vector<EFI_PHYSICAL_ADDRESS>{memory.base});
  const std::string text = console();
  EXPECT_EQ(text.rfind("EFI stub: WARNING: Decompression failed: ", 0), 0u) << text;
  const std::string tail = "EFI stub: ERROR: Failed to decompress kernel\r\n" + std::string(kFailed);
  // This has to stop the test if the text is too short, because the subtraction in the next check
  // would wrap and substr would throw. Only the head and tail are compared; the message between
  // them is the unpacker's.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST_F(EntryTest, ProtectionFailureKeepsTheKernelPages) {
  static EFI_MEMORY_ATTRIBUTE_PROTOCOL attributes{};
  attributes.SetMemoryAttributes = failing_set_attributes;
  fw.protocols.install(nullptr, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &attributes);
  EntryOutcome o = run_pe(u"nokaslr");
  EXPECT_EQ(o.kind, EntryOutcome::kHalted);
  // Here the kernel is already unpacked when the step fails, and unlike after an unpacking failure
  // its pages are not given back.
  EXPECT_TRUE(memory.exact_frees.empty());
}

// Once ExitBootServices has been tried, nothing is printed and Exit is not called: the firmware may
// already have torn down its services. Twice a stale key is the end.
TEST_F(EntryTest, FailureAfterExitBootServicesHaltsSilently) {
  // One status for each ExitBootServices call, in order. The stub tries again once after a stale
  // key, so two refusals use up its tries.
  memory.exit_statuses = {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER};
  EntryOutcome o = run_pe(u"nokaslr");
  EXPECT_EQ(o.kind, EntryOutcome::kHalted);
  EXPECT_TRUE(exits.empty());
  EXPECT_EQ(memory.exit_calls, 2u);
  // Measured from the first attempt and not the last, because silence has to begin there and cover
  // the retry as well.
  EXPECT_EQ(fw.console.writes.size(), memory.console_writes_at_first_exit);
  EXPECT_TRUE(o.interrupts_disabled);
}

// What the firmware's SEV memory-acceptance protocol saw.
struct AcceptanceProtocol {
  SEV_MEMORY_ACCEPTANCE_PROTOCOL protocol{notify};
  std::vector<SEV_MEMORY_ACCEPTANCE_PROTOCOL *> calls;
  size_t exits_before = 0;  // ExitBootServices calls made before it was called
  // The firmware callback gets nothing but the protocol pointer, so it finds its record through
  // these two. They point at objects of the running test and have to be set before the boot.
  static inline AcceptanceProtocol *live = nullptr;
  static inline FirmwareMemory *memory = nullptr;
  static EFI_STATUS EFIAPI notify(SEV_MEMORY_ACCEPTANCE_PROTOCOL *self) {
    live->calls.push_back(self);
    live->exits_before = memory->exit_calls;
    return EFI_UNSUPPORTED;
  }
};

TEST_F(EntryTest, FailingMemoryAcceptanceProtocolIsPrintedAndTheBootGoesOn) {
  AcceptanceProtocol p;
  AcceptanceProtocol::live = &p;
  AcceptanceProtocol::memory = &memory;
  fw.protocols.install(nullptr, SEV_MEMORY_ACCEPTANCE_PROTOCOL_GUID, &p.protocol);
  EntryOutcome o = run_pe(u"nokaslr");
  ASSERT_EQ(o.kind, EntryOutcome::kJumped);
  EXPECT_EQ(p.calls, std::vector<SEV_MEMORY_ACCEPTANCE_PROTOCOL *>{&p.protocol});
  // No ExitBootServices call had been made yet: the protocol belongs to boot services and cannot
  // be called after them.
  EXPECT_EQ(p.exits_before, 0u);
  EXPECT_NE(console().find("EFI stub: ERROR: Memory acceptance protocol failed\r\n"), std::string::npos);
  EXPECT_EQ(console().find("efi_stub_entry() failed"), std::string::npos);
}

TEST_F(EntryTest, UnacceptedMemoryIsMarkedInItsTableAndHandedOverAsRam) {
  // Accepts the pages the stub asks for and records the ranges, so it has to exist before the boot
  // starts.
  early_test::FakeTdxModule tdx;
  constexpr uint64_t kUnaccepted = 64ull << 30;  // 64 GiB, above the kernel's region
  // The range starts one page into its first 2 MiB unit and has one page less than 16 MiB, so it
  // ends exactly at 64 GiB + 0x1000000. Only the start is ragged.
  memory.map.push_back({EfiUnacceptedMemoryType, kUnaccepted + 0x1000, 0, 0x1000 - 1, 0});
  EntryOutcome o = run_pe(u"nokaslr");
  ASSERT_EQ(o.kind, EntryOutcome::kJumped);

  auto *table = static_cast<unaccepted_memory_table *>(fw.configuration_tables.find(UNACCEPTED_TABLE_GUID));
  ASSERT_NE(table, nullptr);
  // Rounded down to the unit that holds the range's start, so bit 0 stands for the ragged unit.
  EXPECT_EQ(table->phys_base, kUnaccepted);
  EXPECT_EQ(table->size, 8u);
  EXPECT_EQ(table->bitmap[0], 0xFE);  // units 1-7; the first one was accepted with the edge
  EXPECT_EQ(tdx.accepted_ranges(),
            (std::vector<std::pair<uint64_t, uint64_t>>{{kUnaccepted + 0x1000, kUnaccepted + 0x200000}}));
  const boot_params &page = *o.page;
  ASSERT_EQ(page.e820_entries, 2);
  const uint64_t addr = page.e820_table[1].addr, size = page.e820_table[1].size;
  const uint32_t type = page.e820_table[1].type;
  EXPECT_EQ(addr, kUnaccepted + 0x1000);
  // 0xFFF000 bytes: the kernel is told of the whole range, the accepted edge and the units still
  // waiting alike.
  EXPECT_EQ(size, 0x1000000u - 0x1000);
  EXPECT_EQ(type, 1u);
}

TEST_F(EntryTest, StaleKeyOnceIsRetried) {
  // One refusal only, so the second call succeeds.
  memory.exit_statuses = {EFI_INVALID_PARAMETER};
  EntryOutcome o = run_pe(u"nokaslr");
  ASSERT_EQ(o.kind, EntryOutcome::kJumped);
  EXPECT_EQ(memory.exit_calls, 2u);
  EXPECT_TRUE(o.interrupts_disabled);
}

// ---------------------------------------------------------------------------------------------------
// Graphics, option ROMs and the PCI DMA stop, on the way to the kernel.

TEST_F(EntryTest, FrameBufferAndOptionRomsReachThePage) {
  // Mode 0 is 640 by 480 and mode 1 is 800 by 600, so the width of 800 in the page proves that the
  // video= option was obeyed.
  fake::Gop gop(fw, {{640, 480}, {800, 600, PixelRedGreenBlueReserved8BitPerColor}});
  gop.set_frame_buffer_base(0x80000000);
  fake::Pci pci(fw);
  pci.add({.bus = 0, .device = 2}, 0x1234, 0x1111, 0x0300).set_rom(Bytes(4096, 0x55));
  EntryOutcome o = run_pe(u"nokaslr video=efifb:mode=1");
  ASSERT_EQ(o.kind, EntryOutcome::kJumped);
  const boot_params &page = *o.page;
  EXPECT_EQ(gop.set_mode_calls, std::vector<uint32_t>{1});
  EXPECT_EQ(page.screen_info.orig_video_isVGA, 0x70);
  EXPECT_EQ(page.screen_info.lfb_width, 800);
  EXPECT_EQ(page.screen_info.lfb_base, 0x80000000u);
  ASSERT_NE(page.hdr.setup_data, 0u);
  // The cast relies on the generic node header being the first member of the ROM node, so both
  // have the same address.
  const auto &rom = *reinterpret_cast<const boot_protocol::pci_rom_node *>(boot_protocol::setup_data_at(page.hdr.setup_data));
  EXPECT_EQ(rom.data.type, boot_protocol::kSetupDataPciRom);
  EXPECT_EQ(rom.vendor, 0x1234);
  EXPECT_EQ(rom.pcilen, 4096u);
  EXPECT_EQ(rom.data.next, 0u);
  // The DMA stop is off by default.
  EXPECT_TRUE(pci.log.empty());
}

TEST_F(EntryTest, LoadersScreenInfoIsZeroedBeforeTheSetUp) {
  static char cmdline[] = "nokaslr";
  auto page = std::make_unique<boot_params>();
  // No graphics output is installed in this test, so nothing fills the structure later and its
  // zeros can only come from the clearing.
  std::memset(&page->screen_info, 0xA5, sizeof(page->screen_info));
  boot_protocol::set_cmd_line_address(*page, reinterpret_cast<uintptr_t>(cmdline));
  EntryOutcome o = run_entry(image.handle, &fw.system_table, page.get());
  ASSERT_EQ(o.kind, EntryOutcome::kJumped);
  const boot_protocol::screen_info zero{};
  EXPECT_EQ(std::memcmp(&page->screen_info, &zero, sizeof(zero)), 0);
}

TEST_F(EntryTest, DmaStopRunsOnlyWhenAskedFor) {
  struct Case {
    const char16_t *options;
    bool stopped;
  };
  // Within a comma list the last word wins, as the third case shows. A later efi= with another
  // word does not undo an earlier one, as the fourth shows.
  const Case cases[] = {{u"nokaslr", false},
                        {u"nokaslr efi=disable_early_pci_dma", true},
                        {u"nokaslr efi=disable_early_pci_dma,no_disable_early_pci_dma", false},
                        {u"nokaslr efi=disable_early_pci_dma efi=nochunk", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(fake::to_utf8(c.options));
    reset_stub_state();
    efi_stub::stub_system_table = &fw.system_table;
    // The fake memory is shared by all the cases, so the flag from the previous boot has to be
    // taken back or the check after the boot would prove nothing.
    memory.exited = false;
    fake::Pci pci(fw);
    fake::PciDevice &bridge = pci.add({.bus = 0, .device = 0x1C}, 0x1B36, 0x000C, 0x0604, 0x0007);
    pci.add({.bus = 1, .device = 0}, 0x1AF4, 0x1044, 0x00FF);
    EntryOutcome o = run_pe(c.options);
    ASSERT_EQ(o.kind, EntryOutcome::kJumped);
    EXPECT_TRUE(memory.exited);
    // Bit 2 of the PCI command register is bus mastering: 0x0007 without 0x0004 is 0x0003, and the
    // two other bits have to survive.
    EXPECT_EQ(bridge.command(), c.stopped ? 0x0003 : 0x0007);
    EXPECT_EQ(pci.log.size(), c.stopped ? 2u : 0u);
  }
}

}  // namespace

namespace {

// The hook in the test below captures nothing, so it reads and writes its state through these two
// variables.
bool exited_at_switch;
const FirmwareMemory *switch_memory;

// The switch is the last step: boot services are gone and interrupts off when it runs.
TEST_F(EntryTest, La57ProcessorEntersTheKernelWithFiveLevelsUnlessNo5lvl) {
  for (bool no5lvl : {false, true}) {
    SCOPED_TRACE(no5lvl ? "no5lvl" : "five levels");
    reset_stub_state();
    memory.exited = false;
    set_la57_processor();
    switch_memory = &memory;
    // Cleared before each boot, so that a true value can only come from this boot's switch.
    exited_at_switch = false;
    early::host::processor.on_trampoline = [](uint64_t, uint64_t) {
      exited_at_switch = switch_memory->exited && efi_stub::host::interrupts_disabled;
    };
    // The fake's list of requests grows over both boots, so only the requests from this index on
    // belong to the current one.
    const size_t requests_before = fw.pages.requests.size();
    EntryOutcome o = run_pe(no5lvl ? u"nokaslr no5lvl" : u"nokaslr");
    ASSERT_EQ(o.kind, EntryOutcome::kJumped);
    size_t pairs = 0;
    // Counts the two-page requests with the limit 0xFFFFFFFF. The pair has to lie below 4 GiB,
    // because the switch between four and five levels runs with paging off, where only 32-bit
    // addresses can be reached.
    for (size_t i = requests_before; i < fw.pages.requests.size(); i++)
      pairs += fw.pages.requests[i].pages == 2 && fw.pages.requests[i].address == 0xFFFFFFFF;
    EXPECT_EQ(pairs, 1u) << "the pair is prepared whatever the option says";
    EXPECT_EQ(early::host::processor.trampoline_calls, no5lvl ? 0u : 1u);
    EXPECT_EQ((early::host::processor.cr4 & early::kCr4La57) != 0, !no5lvl);
    // Checked only when the switch is expected, since with no5lvl the hook does not run and the
    // flag stays false.
    if (!no5lvl) EXPECT_TRUE(exited_at_switch);
  }
}

}  // namespace
