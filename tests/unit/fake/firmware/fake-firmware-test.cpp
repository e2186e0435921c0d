// The fake firmware's own rules, where later tests lean on them: the firmware calls as the stub makes
// them (through stub::BS, with the Microsoft convention), device-path matching, all-or-nothing
// multiple installs, memory bookkeeping and the console cursor.
#include "fake/firmware/fake-firmware.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The two GUIDs share their last eight bytes and differ only in the fields before them.
constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kGuidB = {0x44444444, 0x5555, 0x6666, {1, 2, 3, 4, 5, 6, 7, 8}};

// A device path of vendor nodes, one per GUID byte given, and the end node.
std::vector<uint8_t> vendor_path(std::initializer_list<uint8_t> nodes) {
  std::vector<uint8_t> b;
  for (uint8_t n : nodes) {
    // The length field is two little-endian bytes. A node is 20 bytes, a 4-byte header and a
    // 16-byte GUID, so the high byte is 0.
    VENDOR_DEVICE_PATH v = {{HARDWARE_DEVICE_PATH, 4, {sizeof(VENDOR_DEVICE_PATH), 0}}, kGuidA};
    // Changing one GUID byte is enough to make nodes differ. With the end node, vendor_path({1,
    // 2}) is 20 + 20 + 4 = 44 bytes.
    v.Guid.Data4[0] = n;
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    b.insert(b.end(), p, p + sizeof(v));
  }
  b.insert(b.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return b;
}

// This is a view, not a copy: the vector must outlive its use and must not be resized meanwhile.
EFI_DEVICE_PATH_PROTOCOL *dp(std::vector<uint8_t> &b) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(b.data()); }

// The inner scope ends the firmware's life inside the test, so the last check sees what its
// destructor put back.
TEST(FakeFirmware, InstallsAndRestoresTheStubGlobals) {
  EFI_BOOT_SERVICES *before = stub::BS;
  {
    fake::Firmware fw;
    EXPECT_EQ(stub::ST, &fw.system_table);
    EXPECT_EQ(stub::BS, &fw.boot_services);
    EXPECT_EQ(stub::RT, &fw.runtime_services);
    EXPECT_EQ(stub::ST->ConOut, &fw.console.out);
    // CreateEvent is callable but unsupported until an Events object replaces it.
    EXPECT_EQ(stub::BS->CreateEvent(0, 0, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
  }
  EXPECT_EQ(stub::BS, before);
}

TEST(FakeFirmware, StallOfTheFreezeLengthThrows) {
  fake::Firmware fw;
  EXPECT_EQ(stub::BS->Stall(10), EFI_SUCCESS);
  EXPECT_THROW(stub::BS->Stall(fake::kFreezeMicroseconds), fake::Halted);
  // The freeze stall is recorded before the throw, yet the total below leaves it out and stays at
  // 10.
  EXPECT_EQ(fw.stalls, (std::vector<UINTN>{10, fake::kFreezeMicroseconds}));
  EXPECT_EQ(fw.total_stall_us_before_halt(), 10u);
}

TEST(FakeFirmware, ConsoleTracksAttributeAndCursor) {
  fake::Firmware fw;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = stub::ST->ConOut;
  out->OutputString(out, u"abc");
  EXPECT_EQ(fw.console.mode.CursorColumn, 3);
  out->SetAttribute(out, 0x0C);
  // The letter moves the cursor to column 4, the return takes it to 0 and the line feed to row 1.
  // All of it is one write.
  out->OutputString(out, u"d\r\n");
  EXPECT_EQ(fw.console.mode.CursorColumn, 0);
  EXPECT_EQ(fw.console.mode.CursorRow, 1);
  ASSERT_EQ(fw.console.writes.size(), 2u);
  // The first write keeps the default attribute although the colour changed afterwards.
  EXPECT_EQ(fw.console.writes[0].attribute, fake::Console::kDefaultAttribute);
  EXPECT_EQ(fw.console.writes[1].attribute, 0x0C);
  EXPECT_EQ(fw.console_text(), u"abcd\r\n");
  // One UTF-16 unit here becomes two bytes in the UTF-8 form.
  out->OutputString(out, u"\u00e9");
  EXPECT_EQ(fw.console_utf8(), "abcd\r\n\xc3\xa9");
}

TEST(FakeFirmware, PoolBookkeeping) {
  fake::Firmware fw;
  void *a, *b;
  ASSERT_EQ(stub::BS->AllocatePool(EfiLoaderData, 10, &a), EFI_SUCCESS);
  ASSERT_EQ(stub::BS->AllocatePool(EfiLoaderData, 20, &b), EFI_SUCCESS);
  EXPECT_EQ(fw.pool.block(a)->size, 10u);
  EXPECT_EQ(fw.pool.live_bytes(), 30u);

  // Only the exact start of a block can be freed. The refused call leaves the block allocated, so
  // the next line can still free it.
  EXPECT_EQ(stub::BS->FreePool(static_cast<uint8_t *>(a) + 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(stub::BS->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(stub::BS->FreePool(a), EFI_INVALID_PARAMETER);
  // The inner pointer and the second free of the same block make two.
  EXPECT_EQ(fw.pool.bad_frees.size(), 2u);
  // Block b is still live here, so the report holds a leak as well as the bad frees.
  EXPECT_NE(fw.memory_problems().find("still allocated"), std::string::npos);
  EXPECT_NE(fw.memory_problems().find("not an allocated pool block"), std::string::npos);
  EXPECT_EQ(stub::BS->FreePool(b), EFI_SUCCESS);

  // One request fails and the one after it succeeds again.
  fw.pool.fail_next(1);
  void *c;
  EXPECT_EQ(stub::BS->AllocatePool(EfiLoaderData, 1, &c), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(stub::BS->AllocatePool(EfiLoaderData, 1, &c), EFI_SUCCESS);
  // A predicate picks the requests that fail and the status they get; here only those of exactly 7
  // bytes.
  fw.pool.fail_when([](const fake::PoolRequest &r) { return r.size == 7; }, EFI_DEVICE_ERROR);
  EXPECT_EQ(stub::BS->AllocatePool(EfiLoaderData, 7, &a), EFI_DEVICE_ERROR);
  EXPECT_EQ(stub::BS->AllocatePool(EfiLoaderData, fake::kMaxAllocation + 1, &a), EFI_OUT_OF_RESOURCES);
  // The six requests are sizes 10, 20, 1, 1, 7 and the one over the limit. Three of them
  // succeeded: 10, 20 and the second 1.
  EXPECT_EQ(fw.pool.requests.size(), 6u);
  EXPECT_EQ(fw.pool.allocations, 3u);
  stub::BS->FreePool(c);
}

#if !defined(__has_feature) || !__has_feature(address_sanitizer)
// Under ASan the guards are poisoned, and the overrun is reported where it happens instead.
TEST(FakeFirmware, PoolReportsAnOverrunAtFree) {
  fake::Firmware fw;
  void *a;
  ASSERT_EQ(stub::BS->AllocatePool(EfiLoaderData, 4, &a), EFI_SUCCESS);
  // Writes the first byte past a 4-byte block; volatile keeps the compiler from dropping the
  // store. The value must differ from the guard byte there, or FreePool could not notice it.
  static_cast<volatile uint8_t *>(a)[4] = 0;
  stub::BS->FreePool(a);
  // The block is already freed, so its address is only compared.
  EXPECT_EQ(fw.pool.corrupted, std::vector<const void *>{a});
}
#endif

TEST(FakeFirmware, PagesHonourTheMaxAddressOrFailAsConfigured) {
  fake::Firmware fw;
  // The variable goes in as the highest address allowed and comes back as the start of the
  // allocation.
  EFI_PHYSICAL_ADDRESS low = UINT32_MAX;
  ASSERT_EQ(stub::BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &low), EFI_SUCCESS);
  // The bound applies to the last byte of the two pages, not just to their start.
  EXPECT_LE(low + 2 * EFI_PAGE_SIZE - 1, UINT32_MAX);
  EXPECT_EQ(low % EFI_PAGE_SIZE, 0u);

  // The policy refuses requests with a maximum address only; the AllocateAnyPages call further
  // down still succeeds.
  fw.pages.max_address_policy = fake::MaxAddressPolicy::fail;
  EFI_PHYSICAL_ADDRESS refused = UINT32_MAX;
  EXPECT_EQ(stub::BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &refused), EFI_OUT_OF_RESOURCES);
  EFI_PHYSICAL_ADDRESS fixed = 0x100000;
  EXPECT_EQ(stub::BS->AllocatePages(AllocateAddress, EfiLoaderData, 1, &fixed), EFI_NOT_FOUND);
  EFI_PHYSICAL_ADDRESS any = 0;
  ASSERT_EQ(stub::BS->AllocatePages(AllocateAnyPages, EfiLoaderCode, 3, &any), EFI_SUCCESS);
  EXPECT_EQ(fw.pages.block(any)->pages, 3u);
  EXPECT_EQ(fw.pages.block(any)->memory_type, EfiLoaderCode);

  // The page count must match the allocation. Asking for 2 of 3 pages frees nothing and is noted
  // as a problem, and the full free then works.
  EXPECT_EQ(stub::BS->FreePages(any, 2), EFI_NOT_FOUND);
  EXPECT_EQ(stub::BS->FreePages(any, 3), EFI_SUCCESS);
  EXPECT_EQ(stub::BS->FreePages(low, 2), EFI_SUCCESS);
  EXPECT_NE(fw.pages.problems().find("not an allocation of that size"), std::string::npos);
  EXPECT_EQ(fw.pages.live_count(), 0u);
  // Two granted and two refused allocations make four; frees are not counted.
  EXPECT_EQ(fw.pages.requests.size(), 4u);
}

TEST(FakeFirmware, LocateDevicePathPicksTheLongestPrefix) {
  fake::Firmware fw;
  auto one = vendor_path({1}), one_two = vendor_path({1, 2}), other = vendor_path({3});
  // Only the address of marker matters, as a non-null interface pointer; its value is never read.
  int marker;
  EFI_HANDLE h1 = fw.protocols.install(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, dp(one));
  fw.protocols.install(h1, kGuidA, &marker);
  EFI_HANDLE h12 = fw.protocols.install(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, dp(one_two));
  fw.protocols.install(h12, kGuidA, &marker);
  EFI_HANDLE h3 = fw.protocols.install(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, dp(other));
  // This handle gets kGuidB alone, so a search for kGuidA along its path must fail.
  fw.protocols.install(h3, kGuidB, &marker);

  // Here consumed is how far the call advances the path. {1, 2, 9} fits both h1 (20 bytes) and h12
  // (40 bytes); the longer match wins and the path is left at node 9. {2, 1} finds nothing, since
  // a match has to start at the first node.
  struct Case {
    std::vector<uint8_t> path;
    const EFI_GUID *guid;
    EFI_STATUS status;
    EFI_HANDLE device;
    size_t consumed;
  } cases[] = {
      {vendor_path({1, 2, 9}), &kGuidA, EFI_SUCCESS, h12, 2 * sizeof(VENDOR_DEVICE_PATH)},
      {vendor_path({1, 9}), &kGuidA, EFI_SUCCESS, h1, sizeof(VENDOR_DEVICE_PATH)},
      {vendor_path({1, 2}), &kGuidA, EFI_SUCCESS, h12, 2 * sizeof(VENDOR_DEVICE_PATH)},
      {vendor_path({3}), &kGuidA, EFI_NOT_FOUND, nullptr, 0},  // the path's handle lacks the protocol
      {vendor_path({2, 1}), &kGuidA, EFI_NOT_FOUND, nullptr, 0},
  };
  for (Case &c : cases) {
    // The call moves this pointer, so c.path.data() remains as the base for measuring the advance.
    // On failure neither the path nor the device changes.
    EFI_DEVICE_PATH_PROTOCOL *path = dp(c.path);
    EFI_HANDLE device = nullptr;
    EXPECT_EQ(stub::BS->LocateDevicePath(c.guid, &path, &device), c.status);
    EXPECT_EQ(device, c.device);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(path) - c.path.data(), static_cast<ptrdiff_t>(c.consumed));
  }
}

TEST(FakeFirmware, MultipleInstallsAreAllOrNothing) {
  fake::Firmware fw;
  int x, y;
  EFI_HANDLE h = nullptr;
  // A null handle asks for a new one, and the final nullptr ends the list of GUID and interface
  // pairs.
  ASSERT_EQ(stub::BS->InstallMultipleProtocolInterfaces(&h, &kGuidA, &x, &kGuidB, &y, nullptr), EFI_SUCCESS);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(fw.protocols.find(h, kGuidA), &x);
  EXPECT_EQ(fw.protocols.find(h, kGuidB), &y);

  // kGuidB is already there: kGuidA's new pair must not land either.
  EFI_HANDLE h2 = fw.new_handle();
  // The clash is on the second pair, so the test catches an install that adds pairs one by one
  // without undoing them.
  fw.protocols.install(h2, kGuidB, &y);
  EXPECT_EQ(stub::BS->InstallMultipleProtocolInterfaces(&h2, &kGuidA, &x, &kGuidB, &y, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.protocols.find(h2, kGuidA), nullptr);

  // A device path another handle already carries.
  auto path = vendor_path({1}), same = vendor_path({1});
  // The two vectors hold equal bytes at different addresses, so the refusal has to come from
  // comparing contents.
  fw.protocols.install(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, dp(path));
  EFI_HANDLE h3 = nullptr;
  EXPECT_EQ(stub::BS->InstallMultipleProtocolInterfaces(&h3, &EFI_DEVICE_PATH_PROTOCOL_GUID, dp(same), nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(h3, nullptr);

  // One pair that does not match leaves both in place; the right pairs remove the handle.
  EXPECT_EQ(stub::BS->UninstallMultipleProtocolInterfaces(h, &kGuidA, &x, &kGuidB, &x, nullptr),
            EFI_INVALID_PARAMETER);
  // This pair matched and was listed first, yet it must survive the mismatch in the second.
  EXPECT_EQ(fw.protocols.find(h, kGuidA), &x);
  EXPECT_EQ(stub::BS->UninstallMultipleProtocolInterfaces(h, &kGuidA, &x, &kGuidB, &y, nullptr), EFI_SUCCESS);
  // A handle stops being valid once its last protocol is gone.
  EXPECT_FALSE(fw.protocols.valid(h));

  // The configured status is returned for a request that would otherwise succeed, and no handle is
  // created.
  fw.protocols.install_multiple_status = EFI_OUT_OF_RESOURCES;
  EFI_HANDLE h4 = nullptr;
  EXPECT_EQ(stub::BS->InstallMultipleProtocolInterfaces(&h4, &kGuidA, &x, nullptr), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(h4, nullptr);
}

TEST(FakeFirmware, ProtocolLookups) {
  fake::Firmware fw;
  int x, y;
  EFI_HANDLE h1 = fw.protocols.install(nullptr, kGuidA, &x);
  EFI_HANDLE h2 = fw.protocols.install(nullptr, kGuidA, &y);
  void *found;
  EXPECT_EQ(stub::BS->LocateProtocol(&kGuidA, nullptr, &found), EFI_SUCCESS);
  // With two candidates, the one installed first is returned.
  EXPECT_EQ(found, &x);
  EXPECT_EQ(stub::BS->LocateProtocol(&kGuidB, nullptr, &found), EFI_NOT_FOUND);
  // A valid handle without the protocol gives EFI_UNSUPPORTED, while the search over all handles
  // above gives EFI_NOT_FOUND.
  EXPECT_EQ(stub::BS->HandleProtocol(h2, &kGuidB, &found), EFI_UNSUPPORTED);
  EXPECT_EQ(stub::BS->OpenProtocol(h2, &kGuidA, &found, nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(found, &y);

  UINTN n;
  EFI_HANDLE *handles;
  ASSERT_EQ(stub::BS->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &n, &handles), EFI_SUCCESS);
  // Handles come back in the order they were installed.
  EXPECT_EQ(std::vector<EFI_HANDLE>(handles, handles + n), (std::vector<EFI_HANDLE>{h1, h2}));
  EXPECT_NE(fw.memory_problems(), "");  // the buffer is the caller's to free
  stub::BS->FreePool(handles);
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST(FakeFirmware, ConfigurationTables) {
  fake::Firmware fw;
  int t1, t2;
  EXPECT_EQ(stub::BS->InstallConfigurationTable(&kGuidA, &t1), EFI_SUCCESS);
  EXPECT_EQ(stub::BS->InstallConfigurationTable(&kGuidB, &t1), EFI_SUCCESS);
  EXPECT_EQ(stub::BS->InstallConfigurationTable(&kGuidA, &t2), EFI_SUCCESS);
  // The third call reuses kGuidA's entry instead of adding one, so slot 0 now holds t2 and the
  // count stays at 2.
  ASSERT_EQ(stub::ST->NumberOfTableEntries, 2u);
  EXPECT_EQ(stub::ST->ConfigurationTable[0].VendorTable, &t2);
  // A null table removes the entry; a second removal finds nothing. kGuidB then moves down into
  // slot 0.
  EXPECT_EQ(stub::BS->InstallConfigurationTable(&kGuidA, nullptr), EFI_SUCCESS);
  EXPECT_EQ(stub::BS->InstallConfigurationTable(&kGuidA, nullptr), EFI_NOT_FOUND);
  ASSERT_EQ(stub::ST->NumberOfTableEntries, 1u);
  EXPECT_TRUE(stub::ST->ConfigurationTable[0].VendorGuid == kGuidB);
}

TEST(FakeFirmware, ImagesCarryLoadOptionsIntoStart) {
  fake::Firmware fw;
  // The bytes form no real executable: the fake's LoadImage accepts them without parsing.
  std::vector<uint8_t> file(64, 0xAB);
  auto path = vendor_path({7});
  EFI_HANDLE parent = fw.images.add_loaded_image(nullptr, 0);
  EFI_HANDLE image;
  ASSERT_EQ(stub::BS->LoadImage(FALSE, parent, dp(path), file.data(), file.size(), &image), EFI_SUCCESS);
  ASSERT_EQ(fw.images.load_calls.size(), 1u);
  // The recorded path is compared with the whole vector, end node included.
  EXPECT_EQ(fw.images.load_calls[0].device_path, path);

  EFI_LOADED_IMAGE_PROTOCOL *li;
  ASSERT_EQ(stub::BS->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void **>(&li)),
            EFI_SUCCESS);
  // ImageBase is the caller's own buffer, not a copy, so file has to stay alive while the image is
  // in use.
  EXPECT_EQ(li->ImageBase, file.data());
  static CHAR16 options[] = u"quiet";
  li->LoadOptions = options;
  // The size is in bytes and includes the terminator: 6 units make 12 bytes.
  li->LoadOptionsSize = sizeof(options);
  std::u16string seen;
  // The hook runs during StartImage and copies the options, showing that what was set through the
  // protocol is visible at start.
  fw.images.on_start = [&](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL &l) { seen = static_cast<CHAR16 *>(l.LoadOptions); };
  fw.images.start_status = EFI_ABORTED;
  EXPECT_EQ(stub::BS->StartImage(image, nullptr, nullptr), EFI_ABORTED);
  EXPECT_EQ(seen, u"quiet");
  EXPECT_EQ(fw.images.start_calls[0].load_options_text(), u"quiet");
  // The image is still loaded after a start that returned an error, so it can be unloaded here.
  EXPECT_EQ(stub::BS->UnloadImage(image), EFI_SUCCESS);
  EXPECT_FALSE(fw.protocols.valid(image));
}

TEST(FakeFirmware, Variables) {
  fake::Firmware fw;
  constexpr UINT32 kAttrs = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(stub::RT->SetVariable(u"Foo", &kGuidA, kAttrs, 3, data), EFI_SUCCESS);
  // An existing variable cannot be rewritten with different attributes; the reads below still find
  // the first ones.
  EXPECT_EQ(stub::RT->SetVariable(u"Foo", &kGuidA, EFI_VARIABLE_BOOTSERVICE_ACCESS, 3, data), EFI_INVALID_PARAMETER);
  // Deliberately one byte short. The failing call stores the needed size, 3, in the same variable,
  // which lets the repeated call succeed.
  UINTN size = 2;
  uint8_t buf[8];
  UINT32 attrs;
  EXPECT_EQ(stub::RT->GetVariable(u"Foo", &kGuidA, &attrs, &size, buf), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(stub::RT->GetVariable(u"Foo", &kGuidA, &attrs, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(attrs, kAttrs);
  // The vendor GUID is part of the key, so the same name under another GUID does not exist.
  EXPECT_EQ(stub::RT->GetVariable(u"Foo", &kGuidB, &attrs, &size, buf), EFI_NOT_FOUND);
  // The append flag does not count as a change of attributes, and the new bytes go after the old
  // ones: 3 + 3 = 6.
  EXPECT_EQ(stub::RT->SetVariable(u"Foo", &kGuidA, kAttrs | EFI_VARIABLE_APPEND_WRITE, 3, data), EFI_SUCCESS);
  EXPECT_EQ(fw.variables.get(u"Foo", kGuidA)->data, (std::vector<uint8_t>{1, 2, 3, 1, 2, 3}));
  // Writing zero bytes without the append flag deletes the variable.
  EXPECT_EQ(stub::RT->SetVariable(u"Foo", &kGuidA, kAttrs, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.variables.count(), 0u);
}

}  // namespace
