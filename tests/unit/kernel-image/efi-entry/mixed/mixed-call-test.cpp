// The stub on 32-bit firmware: the call-site rules of every firmware call (cells, status widening
// and narrowing, out variables), the reads of the 32-bit tables, the stub's own steps over a fake
// 32-bit firmware, and the descriptor-table arithmetic of mixed_entry32.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "efi-entry/config-table.h"
#include "efi-entry/efi-call.h"
#include "efi-entry/entry.h"
#include "efi-entry/globals.h"
#include "efi-entry/host/host-seams.h"
#include "efi-entry/image-exit.h"
#include "efi-entry/memory/memory-map.h"
#include "efi-entry/graphics/graphics.h"
#include "efi-entry/pci/pci-access.h"
#include "efi-entry/print/print.h"
#include "efi-entry/tables/apple.h"
#include "efi-entry/tables/secure-boot.h"
#include "efi-entry/unaccepted/unaccepted-memory.h"
#include "early-boot/accept/accept.h"
#include "boot-protocol/setup-data.h"
#include "efi/devices/apple.h"
#include "efi/tables/dxe-services.h"
#include "efi/media/file-system.h"
#include "efi/tables/memory-attribute.h"
#include "efi/devices/pci-io.h"
#include "efi/security/sev-memory-acceptance.h"
#include "efi/security/tcg2.h"
#include "efi/tables/unaccepted-memory.h"
#include "kernel-image/efi-entry/fixtures/firmware32.h"
#include "kernel-image/efi-entry/fixtures/stub-fixture.h"

namespace {

using efi_stub_test::reset_stub_state;
using fake::Firmware32;
using Cells = std::vector<uint32_t>;

// Runs the 64-bit stub code against a fake 32-bit firmware and compares the 32-bit argument cells,
// statuses and console text that result. The fixture builds the fake, switches the stub's globals
// to 32-bit mode and points them at the fake's system table; handlers registered by a test then
// play the firmware's part, and the recorded calls are checked afterwards. Native protocol
// pointers here refer to 32-bit layouts, so members are reached through the stub's accessors and
// not by dereferencing. The last test needs no firmware and checks plain arithmetic. The constant
// prefills out variables so that a stale high half shows.
constexpr uint64_t kGarbage = 0xAAAAAAAAAAAAAAAAULL;

class MixedTest : public ::testing::Test {
 protected:
  MixedTest() {
    // The stub keeps its state in globals shared by the whole test process, so it is reset before
    // the 32-bit settings are made and again on destruction.
    reset_stub_state();
    fw = std::make_unique<Firmware32>();
    efi_stub::firmware_is_64bit = 0;
    // The native type is a label: the memory behind it has the 32-bit layout, and reading a member
    // directly through this pointer would use the wrong offset.
    efi_stub::stub_system_table = reinterpret_cast<EFI_SYSTEM_TABLE *>(fw->system_table);
  }
  ~MixedTest() override {
    fw.reset();
    reset_stub_state();
  }

  // The first eight cells of a call as the firmware sees them, with the unused ones zero.
  static Cells cells(std::initializer_list<uint32_t> used) {
    Cells c(used);
    // Padding makes lists of different lengths comparable: {0x10, 0x80000002} equals the same list
    // with two zeros appended. Explicit trailing zeros in an expectation therefore document an
    // argument but do not prove that it was passed.
    c.resize(8, 0);
    return c;
  }

  // Function slots are recorded as the name, a dot and the slot's index, so "Tcg2.2" is the third
  // function of that protocol.
  template <typename T>
  T *protocol(const char *name, size_t functions) {
    return reinterpret_cast<T *>(Firmware32::pointer(fw->protocol(name, functions)));
  }

  std::unique_ptr<Firmware32> fw;
};

// Test objects may live above 4 GiB in the host process, where a 32-bit cell holds just the low
// half of their address. Expected cells are cut the same way, while handlers get 64-bit values
// that they can dereference.
uint32_t low(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// ---------------------------------------------------------------------------------------------
// Results and arguments

TEST_F(MixedTest, StatusesWidenFromBit31ToBit63) {
  struct Case {
    uint32_t status32;
    EFI_STATUS status;
  };
  // The error bit is moved, not sign-extended: 0x80000002 becomes 0x8000000000000002, whereas sign
  // extension would give 0xFFFFFFFF80000002 and match no EFI error constant.
  const Case cases[] = {
      {0x80000002, EFI_INVALID_PARAMETER},  // 0x8000000000000002
      {0x8000000E, EFI_NOT_FOUND},
      {0x00000005, EFI_WARN_STALE_DATA},  // a warning keeps its value
      {0x00000000, EFI_SUCCESS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.status32);
    fw->on_bs(fake::bs32::FreePool, [&](const uint64_t(&)[8]) { return c.status32; });
    EXPECT_EQ(efi_stub::efi_bs_call(&EFI_BOOT_SERVICES::FreePool, reinterpret_cast<void *>(0x1000)), c.status);
  }
  EXPECT_EQ(efi_stub::efi32_widen_status(0x80000002), 0x8000000000000002ULL);
}

TEST_F(MixedTest, Uint64ArgumentsTakeTwoCellsLowHalfFirst) {
  auto *attributes = protocol<EFI_MEMORY_ATTRIBUTE_PROTOCOL>("MemoryAttribute", 3);
  auto *tcg2 = protocol<EFI_TCG2_PROTOCOL>("Tcg2", 7);
  // An 8-byte revision precedes the function pointers, so the first 4-byte slot, Open, lies at
  // offset 8 and is named File.0.
  auto *file = reinterpret_cast<EFI_FILE_PROTOCOL *>(fw->alloc(8 + 4 * 15));
  uint32_t *file_slots = reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(file) + 8);
  for (int i = 0; i < 15; i++) file_slots[i] = fw->function("File." + std::to_string(i));
  // The standard table header takes 24 bytes on both widths; the 4-byte function pointers start
  // right behind it.
  auto *dxe = reinterpret_cast<EFI_DXE_SERVICES *>(fw->alloc(24 + 4 * 16));
  uint32_t *dxe_slots = reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(dxe) + 24);
  for (int i = 0; i < 16; i++) dxe_slots[i] = fw->function("Dxe." + std::to_string(i));

  EFI_GCD_MEMORY_SPACE_DESCRIPTOR desc{};
  EFI_TCG2_EVENT event{};
  EFI_FILE_PROTOCOL *opened = nullptr;
  const CHAR16 name[] = u"\\a.img";

  // The type of an argument decides its cells: the 64-bit address 0x123456789000 becomes
  // 0x56789000 and 0x1234, while the UINTN 7 takes one cell.
  efi_stub::efi_bs_call(&EFI_BOOT_SERVICES::FreePages, EFI_PHYSICAL_ADDRESS{0x123456789000}, UINTN{7});
  efi_stub::efi_protocol_call(attributes, &EFI_MEMORY_ATTRIBUTE_PROTOCOL::SetMemoryAttributes,
                              EFI_PHYSICAL_ADDRESS{0x100200000}, UINT64{0x3000}, EFI_MEMORY_RO);
  efi_stub::efi_protocol_call(tcg2, &EFI_TCG2_PROTOCOL::HashLogExtendEvent, UINT64{0},
                              EFI_PHYSICAL_ADDRESS{0x123456789ABC}, UINT64{0x10}, &event);
  efi_stub::efi_table_call(dxe, &EFI_DXE_SERVICES::GetMemorySpaceDescriptor, EFI_PHYSICAL_ADDRESS{0x200001000}, &desc);
  efi_stub::efi_table_call(dxe, &EFI_DXE_SERVICES::SetMemorySpaceAttributes, EFI_PHYSICAL_ADDRESS{0x5000},
                           UINT64{0x100000002000}, EFI_MEMORY_WB);
  efi_stub::efi_protocol_call(file, &EFI_FILE_PROTOCOL::Open, &opened, name, EFI_FILE_MODE_READ, UINT64{0});

  EXPECT_EQ(fw->only_call("FreePages"), cells({0x56789000, 0x1234, 7}));
  EXPECT_EQ(fw->only_call("MemoryAttribute.1"), cells({low(attributes), 0x00200000, 1, 0x3000, 0, 0x20000, 0}));
  // This call fills all eight recorded cells: one for the protocol, two each for the flags,
  // address and length, and one for the event. A 64-bit argument given one cell would shift
  // everything after it.
  EXPECT_EQ(fw->only_call("Tcg2.2"), cells({low(tcg2), 0, 0, 0x56789ABC, 0x1234, 0x10, 0, low(&event)}));
  // A service table is not passed to its own functions, so the address comes first, without the
  // leading protocol cell seen in the calls above.
  EXPECT_EQ(fw->only_call("Dxe.4"), cells({0x00001000, 2, low(&desc)}));
  EXPECT_EQ(fw->only_call("Dxe.5"), cells({0x5000, 0, 0x2000, 0x1000, 8, 0}));
  EXPECT_EQ(fw->only_call("File.0"), cells({low(file), low(&opened), low(name), 1, 0, 0, 0}));
}

TEST_F(MixedTest, ExitNarrowsItsStatusSoThatBit63LandsInBit31) {
  struct Case {
    EFI_STATUS status;
    uint32_t passed;
  };
  // Plain truncation would turn 0x8000000000000009 into 9, which a 32-bit caller reads as a
  // warning; the error bit has to be carried down separately to give 0x80000009.
  const Case cases[] = {
      {0x8000000000000009ULL, 0x80000009},  // EFI_OUT_OF_RESOURCES
      {EFI_INVALID_PARAMETER, 0x80000002},
      {EFI_WARN_STALE_DATA, 5},
      {EFI_SUCCESS, 0},
  };
  const auto handle = reinterpret_cast<EFI_HANDLE>(0x4321000);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.status);
    // The record is emptied per case because only_call is meant to find a single Exit.
    fw->calls.clear();
    // Exiting does not return to the caller; in the host build it ends in a stub_halted exception,
    // which has to be caught here before the recorded call can be examined.
    EXPECT_THROW(efi_stub::efi_image_exit(handle, c.status), efi_stub::host::stub_halted);
    EXPECT_EQ(fw->only_call("Exit"), cells({0x4321000, c.passed, 0, 0}));
  }
}

TEST_F(MixedTest, OutVariablesForUintnPointersAndHandlesHaveTheirHighHalvesZeroed) {
  // The handler writes 4 bytes per variable, as 32-bit firmware does for a UINTN. Without the
  // clearing of the high half, size would read 0xAAAAAAAA00001230. It also returns an error,
  // because callers need the size from exactly this failure.
  fw->on_bs(fake::bs32::GetMemoryMap, [](const uint64_t(&c)[8]) {
    Firmware32::put32(c[0], 0x1230);  // MemoryMapSize
    Firmware32::put32(c[2], 0x77);    // MapKey
    Firmware32::put32(c[3], 48);      // DescriptorSize
    Firmware32::put32(c[4], 1);       // DescriptorVersion: a UINT32, left as it is
    return fake::kStatus32Error | 5;
  });
  fw->on_bs(fake::bs32::HandleProtocol, [](const uint64_t(&c)[8]) {
    Firmware32::put32(c[2], 0x12345678);
    return 0u;
  });

  UINTN size = kGarbage, key = kGarbage, desc_size = kGarbage;
  // Four bytes wide on both sides, so there is no high half to clear; zeroing the next four bytes
  // would hit unrelated memory.
  UINT32 version = 0xAAAAAAAA;
  EXPECT_EQ(efi_stub::efi_bs_call(&EFI_BOOT_SERVICES::GetMemoryMap, &size, nullptr, &key, &desc_size, &version),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 0x1230u);
  EXPECT_EQ(key, 0x77u);
  EXPECT_EQ(desc_size, 48u);
  EXPECT_EQ(version, 1u);

  // A pointer that the firmware returns is treated like a UINTN: 4 bytes are written, and the
  // upper half of the garbage has to be gone afterwards.
  void *interface = reinterpret_cast<void *>(kGarbage);
  EXPECT_EQ(efi_stub::efi_bs_call(&EFI_BOOT_SERVICES::HandleProtocol, reinterpret_cast<EFI_HANDLE>(0x100),
                                  &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface),
            EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(interface), 0x12345678u);
}

// An EFI_PHYSICAL_ADDRESS out parameter is 64 bits on 32-bit firmware too: AllocatePages sees the
// whole limit and writes the whole address. The limit is never above 4 GiB there.
TEST_F(MixedTest, PageAllocationsStayBelow4GiBAndKeepTheirAddressWhole) {
  struct Case {
    uint64_t max;
    uint64_t size;
    uint64_t limit;  // the address AllocatePages is given
    uint32_t pages;
  };
  // The limit passed on is the smaller of max and 0xFFFFFFFF, so 0x1FFFFFFFF is lowered and
  // 0x3FFFFFFF stays. Sizes round up to pages: 4097 bytes need 2.
  const Case cases[] = {
      {~uint64_t{0}, 4096, 0xFFFFFFFF, 1},
      {0x3FFFFFFF, 4097, 0x3FFFFFFF, 2},
      {0x1FFFFFFFF, 1, 0xFFFFFFFF, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.max);
    fw->calls.clear();
    uint64_t seen = 0;
    fw->on_bs(fake::bs32::AllocatePages, [&](const uint64_t(&cell)[8]) {
      // The address cell is both input and output, so the limit has to be copied out before the
      // result overwrites it.
      std::memcpy(&seen, reinterpret_cast<void *>(cell[3]), 8);
      Firmware32::put64(cell[3], 0x3FF000);
      return 0u;
    });
    uint64_t address = kGarbage;
    ASSERT_EQ(efi_stub::efi_alloc_pages_below(c.size, &address, c.max), EFI_SUCCESS);
    const Cells call = fw->only_call("AllocatePages");
    EXPECT_EQ(call[0], static_cast<uint32_t>(AllocateMaxAddress));
    EXPECT_EQ(call[1], static_cast<uint32_t>(EfiLoaderData));
    EXPECT_EQ(call[2], c.pages);
    EXPECT_EQ(seen, c.limit);
    EXPECT_EQ(address, 0x3FF000u);
  }
}

// ---------------------------------------------------------------------------------------------
// The 32-bit tables

TEST_F(MixedTest, ConfigurationTablesAreWalkedIn20ByteEntries) {
  const EFI_GUID wanted = {0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};
  uint8_t other[16], target[16];
  std::memset(other, 0x5A, sizeof(other));
  std::memcpy(target, &wanted, sizeof(target));
  fw->add_config_table(other, 0x1111000);
  fw->add_config_table(other, 0x2222000);
  fw->add_config_table(target, 0x3333000);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(efi_stub::efi_find_config_table(wanted)), 0x3333000u);

  // A GUID that matches no entry has to end the walk at the table's count and give null.
  const EFI_GUID missing = {0x11111111, 0x2222, 0x3333, {0, 1, 2, 3, 4, 5, 6, 7}};
  EXPECT_EQ(efi_stub::efi_find_config_table(missing), nullptr);
}

TEST_F(MixedTest, ConsoleOutputGoesToTheConOutOfThe32BitSystemTable) {
  efi_stub::efi_log_printf(STUB_ERR "ERROR: %s\n", "mixed");
  // The line feed in the format string reaches the console as a carriage return and a line feed.
  EXPECT_EQ(fw->console, u"EFI stub: ERROR: mixed\r\n");
  // The number of OutputString calls is left open, since the text may be sent in pieces; what
  // counts is that each goes to the 32-bit ConOut.
  for (const fake::Call32 &c : fw->calls) {
    EXPECT_EQ(c.function, "ConOut.1");  // OutputString
    EXPECT_EQ(c.cells[0], fw->con_out);
  }
}

TEST_F(MixedTest, LoadedImageMembersComeFromThe32BitLayout) {
  auto *image = fw->make<efi32::EFI_LOADED_IMAGE_PROTOCOL>();
  image->DeviceHandle = 0x5555000;
  image->LoadOptionsSize = 0x1234;
  image->LoadOptions = 0x7654320;
  image->ImageBase = 0xFFFFFFFF;  // must not leak into LoadOptions' high half
  image->ImageSize = 0x39E2000;
  const auto *native = reinterpret_cast<const EFI_LOADED_IMAGE_PROTOCOL *>(image);
  // The native member pointer just names the field. The accessor reads it at its 32-bit offset and
  // width and returns it widened to the native type.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(efi_stub::efi_field(native, &EFI_LOADED_IMAGE_PROTOCOL::DeviceHandle)),
            0x5555000u);
  EXPECT_EQ(efi_stub::efi_field(native, &EFI_LOADED_IMAGE_PROTOCOL::LoadOptionsSize), 0x1234u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(efi_stub::efi_field(native, &EFI_LOADED_IMAGE_PROTOCOL::LoadOptions)),
            0x7654320u);
  EXPECT_EQ(efi_stub::efi_field(native, &EFI_LOADED_IMAGE_PROTOCOL::ImageSize), 0x39E2000u);
}

TEST_F(MixedTest, GraphicsModeRecordKeepsItsFrameBufferAfterTheNarrowMembers) {
  auto *mode = fw->make<efi32::EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE>();
  mode->MaxMode = 3;
  mode->Info = 0x4440000;
  mode->SizeOfInfo = 36;
  // In the 32-bit record Info and SizeOfInfo take 4 bytes each, which puts the 8-byte
  // FrameBufferBase at offset 16; in the native record it is at 24.
  mode->FrameBufferBase = 0x80000000;
  mode->FrameBufferSize = 0x300000;
  const auto *native = reinterpret_cast<const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *>(mode);
  EXPECT_EQ(efi_stub::efi_field(native, &EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE::MaxMode), 3u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(efi_stub::efi_field(native, &EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE::Info)),
            0x4440000u);
  EXPECT_EQ(efi_stub::efi_field(native, &EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE::SizeOfInfo), 36u);
  EXPECT_EQ(efi_stub::efi_field(native, &EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE::FrameBufferBase), 0x80000000u);
  EXPECT_EQ(efi_stub::efi_field(native, &EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE::FrameBufferSize), 0x300000u);
}

TEST_F(MixedTest, HandleBuffersHoldFourByteHandles) {
  // Element 1 lies at byte 4, not 8. Its top bit is set to show that a handle is zero-extended:
  // sign extension would give 0xFFFFFFFFFFFFF000.
  const uint32_t handles[] = {0x1000, 0xFFFFF000, 0x3000};
  const auto *buffer = reinterpret_cast<const EFI_HANDLE *>(handles);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(efi_stub::efi_handle_at(buffer, 1)), 0xFFFFF000u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(efi_stub::efi_handle_at(buffer, 2)), 0x3000u);
}

TEST_F(MixedTest, ExitBootRecordSignsEL32) {
  auto page = std::make_unique<boot_protocol::boot_params>();
  // Room for the header and the 96 bytes that map_size announces, which is two descriptors of 48
  // bytes.
  alignas(8) uint8_t buffer[sizeof(efi_stub::memory_map_buffer) + 96] = {};
  auto *map = reinterpret_cast<efi_stub::memory_map_buffer *>(buffer);
  map->map_size = 96;
  map->desc_size = 48;
  map->desc_ver = 1;
  efi_stub::exit_boot_context context = {&page->efi_info};
  ASSERT_EQ(efi_stub::exit_boot_record_map(map, &context), EFI_SUCCESS);
  // The signature field holds four characters without a terminator, so exactly 4 bytes are
  // compared. It tells the kernel which table layout to expect behind efi_systab.
  EXPECT_EQ(std::memcmp(&page->efi_info.efi_loader_signature, "EL32", 4), 0);
  EXPECT_EQ(page->efi_info.efi_systab, Firmware32::address(fw->system_table));
  EXPECT_EQ(page->efi_info.efi_systab_hi, 0u);
  EXPECT_EQ(page->efi_info.efi_memmap_size, 96u);
}

// ---------------------------------------------------------------------------------------------
// The stub's own road on 32-bit firmware

TEST_F(MixedTest, EntryFindsBootServicesAt0x3CAndExitsWithTheFirmwaresStatus) {
  // Failing the first lookup gives the shortest path through the entry point: one firmware call,
  // an error message and the exit. In the 32-bit system table BootServices is at 24 + 9 * 4 =
  // 0x3C, against 0x60 in the native one, so reaching this handler proves the offset.
  fw->on_bs(fake::bs32::HandleProtocol, [](const uint64_t(&)[8]) { return fake::kStatus32Error | 14; });
  const auto handle = reinterpret_cast<EFI_HANDLE>(0x6660000);
  EXPECT_THROW(efi_stub_entry(handle, efi_stub::stub_system_table, nullptr), efi_stub::host::stub_halted);
  EXPECT_EQ(fw->names(), (std::vector<std::string>{"HandleProtocol", "ConOut.1", "ConOut.1", "Exit"}));
  const fake::Call32 &lookup = fw->calls[0];
  EXPECT_EQ(lookup.cells[0], 0x6660000u);
  // The full 64-bit value is needed to follow the GUID pointer; the 32-bit cell may have lost its
  // upper half.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(lookup.raw[1]), &EFI_LOADED_IMAGE_PROTOCOL_GUID, 16), 0);
  EXPECT_EQ(fw->console, u"EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n");
  // The status makes a round trip: 0x8000000E from the firmware is widened to bit 63 inside the
  // stub and narrowed again for Exit.
  EXPECT_EQ(fw->only_call("Exit"), cells({0x6660000, 0x8000000E, 0, 0}));
}

TEST_F(MixedTest, EntryRefusesATableWithoutTheSignatureAndPrintsNothing) {
  // Differs from the standard system table signature in the lowest bit alone. Exit is still
  // reached through the same table, but nothing is printed.
  fw->system_table->Hdr.Signature = 0x5453595320494248ULL;
  EXPECT_THROW(efi_stub_entry(reinterpret_cast<EFI_HANDLE>(0x10), efi_stub::stub_system_table, nullptr),
               efi_stub::host::stub_halted);
  EXPECT_EQ(fw->names(), std::vector<std::string>{"Exit"});
  EXPECT_EQ(fw->only_call("Exit"), cells({0x10, 0x80000002, 0, 0}));
}

TEST_F(MixedTest, SecureBootStateComesThroughThe32BitRuntimeServices) {
  // The cells are name, GUID, attributes, data size and data. The size is a UINTN in and out, so
  // the handler reads and writes 4 bytes of it. SecureBoot answers 1, MokSBStateRT is reported as
  // not found, and other names answer 0, which together count as enabled.
  fw->on("GetVariable", [](const uint64_t(&c)[8]) {
    const std::u16string name(reinterpret_cast<const char16_t *>(c[0]));
    uint32_t size;
    std::memcpy(&size, reinterpret_cast<const void *>(c[3]), 4);
    if (name == u"MokSBStateRT" || size < 1) return fake::kStatus32Error | 14;
    *reinterpret_cast<uint8_t *>(c[4]) = name == u"SecureBoot" ? 1 : 0;
    Firmware32::put32(c[3], 1);
    return 0u;
  });
  EXPECT_EQ(efi_stub::efi_secure_boot_state(), boot_protocol::kSecureBootEnabled);
  EXPECT_EQ(fw->names(), (std::vector<std::string>{"GetVariable", "GetVariable", "GetVariable", "ConOut.1", "ConOut.1"}));
  EXPECT_EQ(fw->console, u"EFI stub: UEFI Secure Boot is enabled.\r\n");
}

// Apple firmware on 32 bits: the device-properties node is built through the 32-bit protocol, and
// the operating-system announcement is not made (not even looked up).
TEST_F(MixedTest, ApplePropertiesNodeWithoutTheAnnouncement) {
  const uint32_t properties = fw->protocol("AppleProperties", 5);
  const uint32_t version = 0x10000;
  // The version overwrites slot 0, which leaves the functions in slots 1 to 4 and makes GetAll
  // "AppleProperties.4".
  std::memcpy(Firmware32::pointer(properties), &version, 4);  // UINTN Version, then four functions
  fw->locate(&APPLE_PROPERTIES_PROTOCOL_GUID, properties);
  // GetAll is used in two steps: the first call has no buffer or too small a one and learns the
  // size, 24, together with a buffer-too-small error; the second, after the pool allocation, gets
  // the data.
  fw->on("AppleProperties.4", [](const uint64_t(&c)[8]) {  // GetAll(This, Buffer, Size)
    uint32_t size;
    std::memcpy(&size, reinterpret_cast<const void *>(c[2]), 4);
    Firmware32::put32(c[2], 24);
    if (c[1] == 0 || size < 24) return fake::kStatus32Error | 5;
    std::memset(reinterpret_cast<void *>(c[1]), 0x5A, 24);
    return 0u;
  });
  fw->on_bs(fake::bs32::AllocatePool, [this](const uint64_t(&c)[8]) {
    // Pool memory comes from the fake's own allocator, because its address has to fit in the
    // 4-byte pointer written back.
    Firmware32::put32(c[2], Firmware32::address(fw->alloc(static_cast<uint32_t>(c[1]))));
    return 0u;
  });

  auto page = std::make_unique<boot_protocol::boot_params>();
  efi_stub::efi_apple_set_up(*page);
  // A single LocateProtocol in the exact list of calls shows that no second protocol was looked up
  // for the announcement.
  EXPECT_EQ(fw->names(),
            (std::vector<std::string>{"LocateProtocol", "AppleProperties.4", "AllocatePool", "AppleProperties.4"}));
  ASSERT_NE(page->hdr.setup_data, 0u);
  const auto *node = reinterpret_cast<const boot_protocol::setup_data *>(page->hdr.setup_data);
  EXPECT_EQ(node->type, boot_protocol::kSetupDataAppleProperties);
  // The length counts the 24 property bytes without the node's own header.
  EXPECT_EQ(node->len, 24u);
  EXPECT_EQ(node->next, 0u);
}

// WaitForEvent takes an array of 4-byte events on 32-bit firmware: the caller lays it out, and the
// layer must not take its first element for an out variable and zero the second.
TEST_F(MixedTest, KeyWaitHandsWaitForEventBothEventsAndItsTimerInHalves) {
  const uint32_t con_in = fw->protocol("ConIn", 3);
  // WaitForKey is an event handle and not a function, so the third slot's function address is
  // replaced by a plain number that can be recognised later.
  reinterpret_cast<uint32_t *>(Firmware32::pointer(con_in))[2] = 0x6000;  // WaitForKey
  fw->system_table->ConIn = con_in;
  fw->on_bs(fake::bs32::CreateEvent, [](const uint64_t(&c)[8]) {
    Firmware32::put32(c[4], 0x7000);
    return 0u;
  });
  fw->on_bs(fake::bs32::SetTimer, [](const uint64_t(&)[8]) { return 0u; });
  uint32_t events[2] = {};
  fw->on_bs(fake::bs32::WaitForEvent, [&](const uint64_t(&c)[8]) {
    // The array belongs to the caller and may be gone once the call returns, so its contents are
    // copied while the call is running.
    std::memcpy(events, reinterpret_cast<const void *>(c[1]), sizeof(events));
    // Index 1 is the second event, the timer, and that is what turns the wait into EFI_TIMEOUT.
    Firmware32::put32(c[2], 1);  // the timer
    return 0u;
  });
  fw->on_bs(fake::bs32::CloseEvent, [](const uint64_t(&)[8]) { return 0u; });

  EFI_INPUT_KEY key{};
  EXPECT_EQ(efi_stub::efi_wait_key_timeout(0x40000000, &key), EFI_TIMEOUT);
  EXPECT_EQ(fw->only_call("WaitForEvent")[0], 2u);
  EXPECT_EQ(events[0], 0x6000u);
  EXPECT_EQ(events[1], 0x7000u);
  // 0x40000000 us in 100 ns units is 0x280000000: two cells.
  EXPECT_EQ(fw->only_call("SetTimer"), cells({0x7000, 2 /* TimerRelative */, 0x80000000, 0x2}));
  // The timer event was created for this wait and is closed again; the console's own key event,
  // 0x6000, is not.
  EXPECT_EQ(fw->only_call("CloseEvent")[0], 0x7000u);
}

// PCI I/O on 32-bit firmware: the configuration-space group at 24, GetLocation's four UINTN outs,
// RomSize (8 bytes at 72) and RomImage (4 bytes at 80).
TEST_F(MixedTest, PciIoIsReachedThroughIts32BitLayout) {
  auto *pci32 = fw->make<efi32::EFI_PCI_IO_PROTOCOL>();
  pci32->Pci.Read = fw->function("Pci.Read");
  pci32->GetLocation = fw->function("GetLocation");
  pci32->RomSize = 0x6000;
  pci32->RomImage = 0x8880000;
  auto *pci = reinterpret_cast<EFI_PCI_IO_PROTOCOL *>(pci32);
  // Buffer is the fifth cell, after the protocol, width, offset and count. Just the 2 bytes of a
  // 16-bit access are written, as vendor has no room for more.
  fw->on("Pci.Read", [](const uint64_t(&c)[8]) {
    const uint16_t value = 0x8086;
    std::memcpy(reinterpret_cast<void *>(c[4]), &value, 2);
    return 0u;
  });
  fw->on("GetLocation", [](const uint64_t(&c)[8]) {
    // Cells 1 to 4 are the segment, bus, device and function pointers, and each receives its own
    // index, so swapped outputs would show.
    for (int i = 1; i <= 4; i++) Firmware32::put32(c[i], static_cast<uint32_t>(i));
    return 0u;
  });

  uint16_t vendor = 0;
  ASSERT_EQ(efi_stub::pci_config_read16(pci, PCI_VENDOR_ID_OFFSET, &vendor), EFI_SUCCESS);
  EXPECT_EQ(vendor, 0x8086);
  EXPECT_EQ(fw->only_call("Pci.Read"), cells({low(pci32), EfiPciIoWidthUint16, 0, 1, low(&vendor)}));
  efi_stub::pci_location where{};
  ASSERT_EQ(efi_stub::pci_get_location(pci, &where), EFI_SUCCESS);
  EXPECT_EQ(where.segment, 1u);
  EXPECT_EQ(where.function, 4u);
  EXPECT_EQ(efi_stub::efi_field(pci, &EFI_PCI_IO_PROTOCOL::RomSize), 0x6000u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(efi_stub::efi_field(pci, &EFI_PCI_IO_PROTOCOL::RomImage)), 0x8880000u);
}

// The SEV memory-acceptance protocol's member gets the protocol's 32-bit address, and its 32-bit
// failure is one.
TEST_F(MixedTest, SevMemoryAcceptanceProtocolIsCalledWithItself) {
  const uint32_t acceptance = fw->protocol("SevAcceptance", 1);
  fw->locate(&SEV_MEMORY_ACCEPTANCE_PROTOCOL_GUID, acceptance);
  // The error is in bit 31 here. Taken unwidened as a 64-bit status it would look like a warning,
  // and the message checked below would not appear.
  fw->on("SevAcceptance.0", [](const uint64_t(&)[8]) { return fake::kStatus32Unsupported; });
  efi_stub::efi_call_sev_memory_acceptance();
  EXPECT_EQ(fw->only_call("SevAcceptance.0"), cells({acceptance}));
  EXPECT_EQ(fw->console, u"EFI stub: ERROR: Memory acceptance protocol failed\r\n");
}

// The firmware's unaccepted-memory table, found among the 20-byte entries, has one layout on both.
TEST_F(MixedTest, FirmwaresUnacceptedMemoryTableIsTakenOver) {
  // The 8 extra bytes match the size in the table's last header field and lie directly behind the
  // header.
  auto *table = static_cast<unaccepted_memory_table *>(fw->alloc(sizeof(unaccepted_memory_table) + 8));
  *table = {1, 0x200000, 0x100000000, 8};
  uint8_t guid[16];
  std::memcpy(guid, &UNACCEPTED_TABLE_GUID, sizeof(guid));
  fw->add_config_table(guid, Firmware32::address(table));
  efi_stub::memory_map_buffer map{};
  EXPECT_EQ(efi_stub::efi_setup_unaccepted_table(0, &map), EFI_SUCCESS);
  // The same pointer is expected, so the firmware's table is used in place and not copied.
  EXPECT_EQ(early::shared_unaccepted_table, table);
  // The global outlives this test while the table's memory belongs to the fake firmware, so it
  // must not keep pointing there. The checks above are EXPECTs, so this line runs even if they
  // fail.
  early::shared_unaccepted_table = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The descriptor-table copy of mixed_entry32

TEST(MixedGdt, CopyTakesTheFirmwaresSizeAsSelectorAndLiesBelowTheStack) {
  struct Case {
    uint32_t limit;
    uint32_t stack;
    uint32_t selector;
    uint32_t new_limit;
    uint32_t base;
  };
  // The table's size is limit + 1 rounded down to 8, and one descriptor is appended at that
  // offset, which is therefore its selector. First row: 0x27 gives size and selector 0x28, new
  // limit 0x2F, and base 0x7FF00 - 0x30 = 0x7FED0. Second row: 0x7FF0C - 0x38 = 0x7FED4, rounded
  // down to 16 bytes, gives 0x7FED0.
  const Case cases[] = {
      {0x27, 0x7FF00, 0x28, 0x2F, 0x7FED0},  // five descriptors
      {0x2F, 0x7FF0C, 0x30, 0x37, 0x7FED0},
      {0x3F, 0x8000, 0x40, 0x47, 0x7FB0},
      {0x28, 0x8004, 0x28, 0x2F, 0x7FD0},  // a limit that is not 8n - 1 rounds down
      {0xFFF, 0x200000, 0x1000, 0x1007, 0x1FEFF0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "limit 0x" << c.limit << " stack 0x" << c.stack);
    const efi_stub::host::mixed_gdt_layout g = efi_stub::host::mixed_gdt_place(c.limit, c.stack);
    EXPECT_EQ(g.selector, c.selector);
    EXPECT_EQ(g.limit, c.new_limit);
    EXPECT_EQ(g.base, c.base);
    // The table and the appended descriptor end at or below the stack pointer, 16-byte aligned.
    EXPECT_EQ(g.base % 16, 0u);
    // A limit is the offset of the last byte, hence the + 1. Third row: 0x7FB0 + 0x48 = 0x7FF8,
    // which leaves 8 bytes of alignment slack below the stack pointer at 0x8000.
    EXPECT_LE(g.base + g.limit + 1, c.stack);
  }
}

}  // namespace
