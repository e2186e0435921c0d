// The initrd of the EFI road: the loader's LoadFile2 first, "initrd=" files of the UTF-16 load
// options second, and the configuration table that tells the kernel where it lies.
#include "efi-entry/initrd/initrd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "efi-entry/options/options.h"
#include "fake/storage/fake-device-path.h"
#include "fake/storage/fake-file-system.h"
#include "efi-entry/globals.h"
#include "kernel-image/efi-entry/fixtures/stub-fixture.h"

namespace {

using namespace efi_stub_test;
using efi_stub::initrd_table;

constexpr uint64_t kAnywhere = ~uint64_t{0};
constexpr uint64_t kPreferred = 0x7FFFFFFF;
const Bytes kEndNode = {0x7F, 0xFF, 0x04, 0x00};

Bytes bytes_at(uint64_t address, uint64_t size) {
  const auto *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
  return Bytes(p, p + size);
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
  return b;
}

class InitrdTest : public StubTest {
 protected:
  InitrdTest() {
    volume = fs.install();
    image.protocol.DeviceHandle = volume;
  }

  EFI_STATUS fetch(EFI_LOADED_IMAGE_PROTOCOL *from, uint64_t preferred = kPreferred) {
    return efi_stub::efi_fetch_initrd(from, preferred, kAnywhere, &table);
  }
  EFI_STATUS fetch() { return fetch(&image.protocol); }
  void options(std::u16string_view text) { image.set_options(utf16z(text)); }

  // The installed configuration table's view of the initrd.
  const initrd_table *published() const {
    return static_cast<const initrd_table *>(fw.configuration_tables.find(TAVIK_EFI_INITRD_MEDIA_GUID));
  }
  Bytes loaded() const { return table ? bytes_at(table->base, table->size) : Bytes{}; }

  fake::FileSystem fs;
  EFI_HANDLE volume = nullptr;
  initrd_table *table = nullptr;
};

TEST_F(InitrdTest, LoadFile2ProviderIsReadWithTheRemainingEndNode) {
  InitrdProvider provider(pattern(10'000, 1));
  provider.install(fw.protocols);
  fs.add_file(u"a.img", "from a file");
  options(u"initrd=a.img");

  ASSERT_EQ(fetch(), EFI_SUCCESS);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(published(), table);
  EXPECT_EQ(loaded(), provider.data);
  ASSERT_EQ(provider.calls.size(), 2u);
  for (const auto &call : provider.calls) {
    EXPECT_EQ(call.path, kEndNode);  // the whole path makes OVMF answer EFI_NOT_FOUND
    EXPECT_FALSE(call.boot_policy);
  }
  EXPECT_FALSE(provider.calls[0].buffer);
  EXPECT_EQ(provider.calls[0].size, 0u);
  EXPECT_TRUE(provider.calls[1].buffer);
  // The options are not looked at when a provider serves the initrd.
  EXPECT_TRUE(fs.opens.empty());
  // Pages of loader data anywhere: the preferred limit is only for files.
  const fake::PageBlock *block = fw.pages.block(table->base);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->memory_type, EfiLoaderData);
  EXPECT_EQ(fw.pages.requests.back().address, kAnywhere);
  const fake::PoolBlock *pool = fw.pool.block(table);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->type, EfiLoaderData);
  EXPECT_EQ(console(), "EFI stub: Loaded initrd from TAVIK_EFI_INITRD_MEDIA_GUID device path\r\n");
}

TEST_F(InitrdTest, FailingProviderIsALoadErrorWithNothingLeft) {
  struct Case {
    const char *name;
    std::optional<EFI_STATUS> probe;
    EFI_STATUS load;
  };
  const Case cases[] = {
      {"probe succeeds with size 0", EFI_SUCCESS, EFI_SUCCESS},
      {"probe fails", EFI_DEVICE_ERROR, EFI_SUCCESS},
      {"read fails", std::nullopt, EFI_DEVICE_ERROR},
  };
  for (const Case &c : cases) {
    fake::Firmware local;  // each case on fresh firmware
    efi_stub::stub_system_table = &local.system_table;
    InitrdProvider provider(pattern(5000, 2));
    provider.probe_status = c.probe;
    provider.load_status = c.load;
    provider.install(local.protocols);
    size_t pages_before = local.pages.live_count();
    initrd_table *out = nullptr;
    EXPECT_EQ(efi_stub::efi_fetch_initrd(nullptr, kPreferred, kAnywhere, &out), EFI_LOAD_ERROR) << c.name;
    EXPECT_EQ(out, nullptr) << c.name;
    EXPECT_EQ(local.pages.live_count(), pages_before) << c.name;
    EXPECT_EQ(local.configuration_tables.find(TAVIK_EFI_INITRD_MEDIA_GUID), nullptr) << c.name;
    EXPECT_EQ(local.console_utf8(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n") << c.name;
  }
  efi_stub::stub_system_table = &fw.system_table;
}

TEST_F(InitrdTest, NoinitrdLoadsNothing) {
  InitrdProvider provider(pattern(100, 3));
  provider.install(fw.protocols);
  efi_stub::stub_opt_noinitrd = true;
  ASSERT_EQ(fetch(), EFI_SUCCESS);
  EXPECT_EQ(table, nullptr);
  EXPECT_TRUE(provider.calls.empty());
  EXPECT_EQ(console(), "");
}

TEST_F(InitrdTest, HandOverRoadWithoutProviderBootsWithoutInitrd) {
  fs.add_file(u"a.img", "never read");
  options(u"initrd=a.img");
  ASSERT_EQ(fetch(nullptr), EFI_SUCCESS);
  EXPECT_EQ(table, nullptr);
  EXPECT_TRUE(fs.opens.empty());
  EXPECT_EQ(console(), "");
}

TEST_F(InitrdTest, OptionFilesAreJoinedInOrderWithoutPadding) {
  Bytes a = pattern(5000, 4), b = pattern(3000, 5);
  fs.add_file(u"a.img", a);
  fs.add_file(u"b.img", b);
  options(u"root=/dev/sda initrd=\\a.img quiet initrd=/b.img");

  ASSERT_EQ(fetch(), EFI_SUCCESS);
  ASSERT_NE(table, nullptr);
  Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  EXPECT_EQ(loaded(), joined);
  EXPECT_EQ(published(), table);
  EXPECT_EQ(fs.opens, (std::vector<std::u16string>{u"a.img", u"b.img"}));
  EXPECT_EQ(fs.open_handles(), 0u);  // the volume is opened, and closed, for each file
  EXPECT_EQ(console(), "EFI stub: Loaded initrd from command line option\r\n");
  // Below the preferred limit, as the boot protocol's initrd_addr_max asks.
  EXPECT_LE(table->base + table->size, kPreferred + 1);
}

TEST_F(InitrdTest, FileNamesAsTheOptionsSpellThem) {
  std::u16string long_name(300, u'x');
  struct Case {
    std::u16string options;
    std::vector<std::u16string> opened;
  };
  const Case cases[] = {
      // Separators inside the name become backslashes; the value ends at a blank or line feed.
      {u"initrd=dir/c.img\nrest", {u"dir\\c.img"}},
      {u"initrd=//\\/c.img other", {u"c.img"}},
      // A blank right after the name gives an empty name.
      {u"initrd= c.img", {u""}},
      // No word boundary is asked for; the case must match.
      {u"xinitrd=c.img INITRD=d.img", {u"c.img"}},
      // A name is cut at 255 units; the search goes on in the rest of it.
      {u"initrd=" + long_name + u"initrd=c.img", {std::u16string(255, u'x'), u"c.img"}},
  };
  for (const Case &c : cases) {
    fake::FileSystem local;
    local.add_file(u"dir\\c.img", "dir");
    local.add_file(u"c.img", "c");
    local.add_file(std::u16string(255, u'x'), "x");
    image.protocol.DeviceHandle = local.install();
    options(c.options);
    table = nullptr;
    EXPECT_EQ(fetch(), EFI_SUCCESS);
    EXPECT_EQ(local.opens, c.opened);
  }
}

TEST_F(InitrdTest, NoNamedFileOrOnlyEmptyOnesIsNoInitrd) {
  fs.add_file(u"empty.img", Bytes{});
  for (std::u16string_view text : {u"", u"quiet root=/dev/sda", u"initrd=empty.img initrd=empty.img"}) {
    options(text);
    EXPECT_EQ(fetch(), EFI_SUCCESS);
    EXPECT_EQ(table, nullptr);
  }
  image.set_options({});  // no load options at all
  EXPECT_EQ(fetch(), EFI_SUCCESS);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(console(), "");
  EXPECT_EQ(fw.pages.live_count(), 0u);
}

TEST_F(InitrdTest, BootVolumeWithoutFileSystemIsNoInitrd) {
  image.protocol.DeviceHandle = fw.new_handle();
  options(u"initrd=a.img");
  EXPECT_EQ(fetch(), EFI_SUCCESS);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to handle fs_proto\r\n");
}

TEST_F(InitrdTest, FileFailuresFreeEverythingRead) {
  struct Case {
    const char *name;
    std::function<void(fake::FileSystem &)> stage;
    EFI_STATUS status;
    const char *message;
  };
  const Case cases[] = {
      {"missing", [](fake::FileSystem &) {}, EFI_NOT_FOUND, "EFI stub: ERROR: Failed to open file: missing.img\r\n"},
      {"info", [](fake::FileSystem &f) { f.add_file(u"missing.img", "m").info_status = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to get file info\r\n"},
      {"read", [](fake::FileSystem &f) { f.add_file(u"missing.img", "m").read_status = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to read file\r\n"},
      // GetInfo promises more than the medium delivers: a Read of nothing ends the file.
      {"short", [](fake::FileSystem &f) { f.add_file(u"missing.img", "m").recorded_size = 10; }, EFI_LOAD_ERROR,
       "EFI stub: ERROR: Failed to read file\r\n"},
      {"volume", [](fake::FileSystem &f) { f.open_volume_status = EFI_MEDIA_CHANGED; }, EFI_MEDIA_CHANGED,
       "EFI stub: ERROR: Failed to open volume\r\n"},
      // A FileSize whose sum with the first file's 9000 bytes would make the page count wrap to 0:
      // refused before anything is allocated or read (the file's one byte is never copied).
      {"size near 2^64",
       [](fake::FileSystem &f) { f.add_file(u"missing.img", "m").recorded_size = ~uint64_t{0} - 9000 - 99; },
       EFI_LOAD_ERROR, "EFI stub: ERROR: File too large to load: missing.img\r\n"},
  };
  for (const Case &c : cases) {
    fake::Firmware local;
    efi_stub::stub_system_table = &local.system_table;
    fake::FileSystem files;
    files.add_file(u"a.img", pattern(9000, 6));
    c.stage(files);
    OwnImage own;
    own.install(local.protocols);
    own.protocol.DeviceHandle = files.install();
    own.set_options(utf16z(u"initrd=a.img initrd=missing.img"));
    initrd_table *out = nullptr;
    EXPECT_EQ(efi_stub::efi_fetch_initrd(&own.protocol, kPreferred, kAnywhere, &out), c.status) << c.name;
    EXPECT_EQ(out, nullptr) << c.name;
    EXPECT_EQ(local.pages.live_count(), 0u) << c.name;
    EXPECT_EQ(files.open_handles(), 0u) << c.name;
    if (std::string(c.name) == "size near 2^64") {
      EXPECT_EQ(local.pages.requests.size(), 1u) << "only a.img's pages were asked for";
      EXPECT_EQ(files.reads.size(), 1u) << "only a.img was read";
    }
    char failed[80];
    snprintf(failed, sizeof(failed), "EFI stub: ERROR: Failed to load initrd: 0x%llx\r\n",
             static_cast<unsigned long long>(c.status));
    EXPECT_EQ(local.console_utf8(), std::string(c.message) + failed) << c.name;
  }
  efi_stub::stub_system_table = &fw.system_table;
}

TEST_F(InitrdTest, ReadsInMegabytePiecesUnlessNochunk) {
  const size_t size = 0x280000;  // 2.5 MiB
  fs.add_file(u"big.img", pattern(size, 7));
  options(u"initrd=big.img");
  ASSERT_EQ(fetch(), EFI_SUCCESS);
  EXPECT_EQ(loaded(), pattern(size, 7));
  std::vector<UINTN> asked;
  for (const auto &r : fs.reads) asked.push_back(r.requested);
  EXPECT_EQ(asked, (std::vector<UINTN>{0x100000, 0x100000, 0x80000}));

  fs.reads.clear();
  efi_stub::stub_opt_nochunk = true;
  ASSERT_EQ(fetch(), EFI_SUCCESS);
  ASSERT_EQ(fs.reads.size(), 1u);
  EXPECT_EQ(fs.reads[0].requested, size);
}

TEST_F(InitrdTest, FilesGoAboveThePreferredLimitOnlyWhenBelowIsFull) {
  fs.add_file(u"a.img", pattern(100, 8));
  options(u"initrd=a.img");
  fw.pages.fail_when([](const fake::PageRequest &r) { return r.address == kPreferred; });
  ASSERT_EQ(fetch(), EFI_SUCCESS);
  EXPECT_EQ(loaded(), pattern(100, 8));
  ASSERT_EQ(fw.pages.requests.size(), 2u);
  EXPECT_EQ(fw.pages.requests[0].address, kPreferred);
  EXPECT_EQ(fw.pages.requests[1].address, kAnywhere);

  // Any other refusal is final.
  fw.pages.requests.clear();
  fw.pages.fail_when([](const fake::PageRequest &) { return true; }, EFI_DEVICE_ERROR);
  EXPECT_EQ(fetch(), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.pages.requests.size(), 1u);
}

TEST_F(InitrdTest, GrowingTheBufferMovesWhatWasRead) {
  // a.img fills most of a page, b.img needs a second one: the buffer moves and a.img with it.
  Bytes a = pattern(4000, 9), b = pattern(200, 10), c = pattern(10, 11);
  fs.add_file(u"a.img", a);
  fs.add_file(u"b.img", b);
  fs.add_file(u"c.img", c);
  options(u"initrd=a.img initrd=b.img initrd=c.img");
  ASSERT_EQ(fetch(), EFI_SUCCESS);
  Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  joined.insert(joined.end(), c.begin(), c.end());
  EXPECT_EQ(loaded(), joined);
  EXPECT_EQ(fw.pages.live_count(), 1u);  // the first buffer was freed; c.img fitted in place
  EXPECT_EQ(fw.pages.requests.size(), 2u);
}

TEST_F(InitrdTest, DevicePathTextNamesTheVolume) {
  // "disk" names a vendor node of another volume's handle; the rest of the path is the file.
  fake::FileSystem other;
  other.add_file(u"boot\\x.img", pattern(300, 12));
  fake::DevicePath disk;
  disk.node(HARDWARE_DEVICE_PATH, 4, Bytes(16, 0xAB)).end();
  EFI_HANDLE other_volume = other.install();
  fw.protocols.install(other_volume, EFI_DEVICE_PATH_PROTOCOL_GUID, disk.get());
  fake::DevicePath full;
  full.node(HARDWARE_DEVICE_PATH, 4, Bytes(16, 0xAB)).file(u"\\boot\\x.img").end();
  fake::DevicePath not_a_file;
  not_a_file.node(HARDWARE_DEVICE_PATH, 4, Bytes(16, 0xAB)).node(MESSAGING_DEVICE_PATH, 5, Bytes(4)).end();
  DevicePathFromText from_text;
  from_text.paths[u"disk"] = full.bytes();
  from_text.paths[u"odd"] = not_a_file.bytes();
  from_text.install(fw.protocols);

  options(u"initrd=disk");
  ASSERT_EQ(fetch(), EFI_SUCCESS);
  EXPECT_EQ(loaded(), pattern(300, 12));
  EXPECT_EQ(other.opens, std::vector<std::u16string>{u"\\boot\\x.img"});
  EXPECT_TRUE(fs.opens.empty());
  EXPECT_EQ(fw.pool.live_count(), 1u);  // the converted path was freed; the table stays

  options(u"initrd=odd");
  EXPECT_EQ(fetch(), EFI_LOAD_ERROR);
  EXPECT_NE(console().find("EFI stub: WARNING: Unexpected device path node type: (3, 5)\r\n"), std::string::npos);
}

TEST_F(InitrdTest, TextThatIsNoDevicePathUsesTheImagesVolume) {
  DevicePathFromText from_text;  // answers null for every text
  from_text.install(fw.protocols);
  fs.add_file(u"a.img", pattern(50, 13));
  options(u"initrd=a.img");
  ASSERT_EQ(fetch(), EFI_SUCCESS);
  EXPECT_EQ(loaded(), pattern(50, 13));
  EXPECT_EQ(from_text.calls, std::vector<std::u16string>{u"a.img"});
}

TEST_F(InitrdTest, TableFailureFreesTheInitrd) {
  InitrdProvider provider(pattern(700, 14));
  provider.install(fw.protocols);
  fw.pool.fail_next(1);
  EXPECT_EQ(fetch(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.pages.live_count(), 0u);
  EXPECT_EQ(published(), nullptr);
  EXPECT_NE(console().find("EFI stub: ERROR: Failed to load initrd: 0x8000000000000009\r\n"), std::string::npos);
}

TEST_F(InitrdTest, ShortReadThenTableFailureFreesEveryPageAllocated) {
  // The probe announces three pages, the read fills one: the pages go back by what was allocated,
  // not by the short length.
  InitrdProvider provider(pattern(3 * 4096, 15));
  provider.delivered = 100;
  provider.install(fw.protocols);
  fw.pool.fail_next(1);
  EXPECT_EQ(fetch(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.pages.live_count(), 0u);
  EXPECT_EQ(fw.pages.problems(), "");

  // The installation failing is the other road out after the pages.
  fake::Firmware local;
  efi_stub::stub_system_table = &local.system_table;
  InitrdProvider again(pattern(3 * 4096, 16));
  again.delivered = 100;
  again.install(local.protocols);
  local.boot_services.InstallConfigurationTable = [](const EFI_GUID *, void *) EFIAPI -> EFI_STATUS {
    return EFI_OUT_OF_RESOURCES;
  };
  initrd_table *out = nullptr;
  EXPECT_EQ(efi_stub::efi_fetch_initrd(nullptr, kPreferred, kAnywhere, &out), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(local.pages.live_count(), 0u);
  EXPECT_EQ(local.pages.problems(), "");
  efi_stub::stub_system_table = &fw.system_table;
}

TEST_F(InitrdTest, OptionFilesRefuseNullOutPointers) {
  uint64_t address = 0;
  const CHAR16 name[] = u"initrd=";
  EXPECT_EQ(efi_stub::efi_load_option_files(&image.protocol, name, 14, kPreferred, kAnywhere, &address, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(efi_stub::efi_load_option_files(&image.protocol, name, 14, kPreferred, kAnywhere, nullptr, &address),
            EFI_INVALID_PARAMETER);
}

}  // namespace
