// Files and directories against the fake file system: opening volumes and directories, listing
// them entry by entry, reading whole files in chunks, sorting listings, and the side directory
// derived from the image's own path.
#include "boot/files/file.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot/core/memory.h"
#include "boot/core/string.h"
#include "fake/storage/fake-device-path.h"
#include "fake/storage/fake-file-system.h"
#include "fake/firmware/fake-firmware.h"

namespace {

constexpr size_t kFirstBuffer = 592;

// Runs f, which must halt with an assertion on expr.
template <typename F>
void expect_assertion(fake::Firmware &fw, const std::string &expr, F f) {
  EXPECT_THROW(f(), fake::Halted) << expr;
  EXPECT_NE(fw.console_utf8().find("Assertion '" + expr + "' failed at "), std::string::npos) << fw.console_utf8();
}

class Files : public ::testing::Test {
 protected:
  fake::Firmware fw;
  fake::FileSystem fs;
  EFI_HANDLE device = fs.install();
  EFI_FILE_PROTOCOL *root = nullptr;

  void SetUp() override { ASSERT_EQ(stub::open_volume(device, &root), EFI_SUCCESS); }

  // The names of a directory's entries through readdir, as a caller loops over them.
  std::vector<std::u16string> list(EFI_FILE_PROTOCOL *dir) {
    std::vector<std::u16string> names;
    EFI_FILE_INFO *entry = nullptr;
    size_t size = 0;
    for (;;) {
      EFI_STATUS err = stub::readdir(dir, &entry, &size);
      EXPECT_EQ(err, EFI_SUCCESS);
      if (err != EFI_SUCCESS || !entry) break;
      names.emplace_back(entry->FileName);
    }
    stub::free(entry);
    return names;
  }

  // The Read calls made on node, as (asked, delivered) pairs.
  std::vector<std::pair<UINTN, UINTN>> reads_of(const fake::FileNode &node) const {
    std::vector<std::pair<UINTN, UINTN>> r;
    for (const fake::FileReadCall &c : fs.reads)
      if (c.node == &node) r.emplace_back(c.requested, c.reported);
    return r;
  }
};

TEST_F(Files, OpenVolumeGivesTheRootAndPassesFailuresOn) {
  fs.add_file(u"\\loader\\entry.conf", "x");
  EXPECT_EQ(list(root), std::vector<std::u16string>{u"loader"});
  EXPECT_EQ(fs.open_handles(), 1u);

  // A device without a file system, and a volume that cannot be opened.
  EFI_FILE_PROTOCOL *other = nullptr;
  EXPECT_EQ(stub::open_volume(fw.new_handle(), &other), EFI_UNSUPPORTED);
  fs.open_volume_status = EFI_MEDIA_CHANGED;
  EXPECT_EQ(stub::open_volume(device, &other), EFI_MEDIA_CHANGED);
  EXPECT_EQ(other, nullptr);
}

TEST_F(Files, OpenDirectory) {
  fs.add_directory(u"\\loader\\addons");
  fs.add_file(u"\\loader\\entry.conf", "x");
  fs.add_directory(u"\\broken").info_status = EFI_DEVICE_ERROR;

  const struct {
    const char16_t *path;
    EFI_STATUS want;
  } cases[] = {
      {u"\\loader\\addons", EFI_SUCCESS},
      {u"\\LOADER", EFI_SUCCESS},
      {u"\\loader\\entry.conf", EFI_LOAD_ERROR},  // a file is not a directory
      {u"\\missing", EFI_NOT_FOUND},
      {u"\\broken", EFI_DEVICE_ERROR},
  };
  for (const auto &c : cases) {
    EFI_FILE_PROTOCOL *dir = nullptr;
    EXPECT_EQ(stub::open_directory(root, c.path, &dir), c.want) << fake::to_utf8(c.path);
    // Only a directory stays open, and only for the caller.
    EXPECT_EQ(fs.open_handles(), c.want == EFI_SUCCESS ? 2u : 1u) << fake::to_utf8(c.path);
    if (dir) dir->Close(dir);
  }
  EXPECT_EQ(fs.uses_after_close, 0u);
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST_F(Files, ReaddirListsInOrderAndGrowsTheBufferOnceForALongName) {
  const std::u16string long_name(300, u'n');
  fs.add_file(u"\\d\\a.conf", "a");
  fs.add_file(u"\\d\\" + long_name, "b");
  fs.add_directory(u"\\d\\sub");
  fs.add_file(u"\\d\\z.conf", "c");
  EFI_FILE_PROTOCOL *dir;
  ASSERT_EQ(stub::open_directory(root, u"\\d", &dir), EFI_SUCCESS);
  const fake::FileNode &d = *fs.find(u"\\d");

  EFI_FILE_INFO *entry = nullptr;
  size_t size = 0;
  ASSERT_EQ(stub::readdir(dir, &entry, &size), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(entry->FileName), u"a.conf");
  EXPECT_EQ(entry->FileSize, 1u);
  EXPECT_EQ(size, kFirstBuffer);

  ASSERT_EQ(stub::readdir(dir, &entry, &size), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(entry->FileName), long_name);
  const size_t grown = fake::file_info_size(long_name.size());
  EXPECT_EQ(size, grown);
  EXPECT_EQ(fw.pool.block(entry)->size, grown);

  ASSERT_EQ(stub::readdir(dir, &entry, &size), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(entry->FileName), u"sub");
  EXPECT_TRUE(entry->Attribute & EFI_FILE_DIRECTORY);
  ASSERT_EQ(stub::readdir(dir, &entry, &size), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(entry->FileName), u"z.conf");

  ASSERT_EQ(stub::readdir(dir, &entry, &size), EFI_SUCCESS);
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(size, 0u);

  // One retry for the long name; the grown buffer serves every later entry.
  std::vector<std::pair<UINTN, UINTN>> want = {{kFirstBuffer, fake::file_info_size(6)},
                                               {kFirstBuffer, grown},
                                               {grown, grown},
                                               {grown, fake::file_info_size(3)},
                                               {grown, fake::file_info_size(6)},
                                               {grown, 0}};
  EXPECT_EQ(reads_of(d), want);
  dir->Close(dir);
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST_F(Files, ReaddirOfAnEmptyDirectoryEndsAtOnce) {
  fs.add_directory(u"\\empty");
  EFI_FILE_PROTOCOL *dir;
  ASSERT_EQ(stub::open_directory(root, u"\\empty", &dir), EFI_SUCCESS);
  EFI_FILE_INFO *entry = nullptr;
  size_t size = 0;
  EXPECT_EQ(stub::readdir(dir, &entry, &size), EFI_SUCCESS);
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(size, 0u);
  dir->Close(dir);
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST_F(Files, ReaddirFailureIsReturnedAndTheBufferStaysTheCallers) {
  fake::FileNode &d = fs.add_directory(u"\\d");
  fs.add_file(u"\\d\\a", "a");
  fs.add_file(u"\\d\\b", "b");
  d.read_status = EFI_DEVICE_ERROR;
  d.read_fail_after = 1;
  EFI_FILE_PROTOCOL *dir;
  ASSERT_EQ(stub::open_directory(root, u"\\d", &dir), EFI_SUCCESS);

  EFI_FILE_INFO *entry = nullptr;
  size_t size = 0;
  ASSERT_EQ(stub::readdir(dir, &entry, &size), EFI_SUCCESS);
  EXPECT_EQ(stub::readdir(dir, &entry, &size), EFI_DEVICE_ERROR);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(size, kFirstBuffer);
  stub::free(entry);
  dir->Close(dir);
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST_F(Files, GetFileInfoRetriesOnceWithTheSizeTheFirmwareReports) {
  const std::u16string long_name(400, u'x');
  fs.add_file(u"\\" + long_name, "12345");
  EFI_FILE_PROTOCOL *file;
  ASSERT_EQ(root->Open(root, &file, (u"\\" + long_name).c_str(), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  fs.info_requests.clear();

  EFI_FILE_INFO *info = nullptr;
  ASSERT_EQ(stub::get_file_info(file, &info), EFI_SUCCESS);
  EXPECT_EQ(fs.info_requests, (std::vector<UINTN>{kFirstBuffer, fake::file_info_size(400)}));
  EXPECT_EQ(info->FileSize, 5u);
  EXPECT_EQ(std::u16string(info->FileName), long_name);
  stub::free(info);

  // A failure leaves the out alone and frees what was allocated.
  fs.find(u"\\" + long_name)->info_status = EFI_VOLUME_CORRUPTED;
  EFI_FILE_INFO *untouched = reinterpret_cast<EFI_FILE_INFO *>(uintptr_t{0x1234});
  EXPECT_EQ(stub::get_file_info(file, &untouched), EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(untouched, reinterpret_cast<EFI_FILE_INFO *>(uintptr_t{0x1234}));
  file->Close(file);
  EXPECT_EQ(fw.memory_problems(), "");
}

// The whole file, then zeros: two after an even size, three after an odd one.
TEST_F(Files, FileReadEndsTheContentWithZeros) {
  const struct {
    std::string content;
    size_t allocation;
  } cases[] = {{"", 2}, {"x", 4}, {"ab", 4}, {"hello", 8}, {"0123456789", 12}};
  for (const auto &c : cases) {
    fs.add_file(u"\\f", c.content);
    char *data = nullptr;
    size_t size = 99;
    ASSERT_EQ(stub::file_read(root, u"\\f", &data, &size), EFI_SUCCESS) << c.content;
    EXPECT_EQ(size, c.content.size());
    ASSERT_EQ(fw.pool.block(data)->size, c.allocation) << c.content;
    std::string want = c.content + std::string(c.allocation - c.content.size(), '\0');
    EXPECT_EQ(std::string(data, c.allocation), want);
    stub::free(data);
  }
  EXPECT_EQ(fs.open_handles(), 1u);
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST_F(Files, FileReadAsksForOneMebibyteAtATime) {
  std::vector<uint8_t> content(0x280000);
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<uint8_t>(i * 7 + i / 4096);
  const fake::FileNode &node = fs.add_file(u"\\EFI\\big.bin", content);

  char *data;
  size_t size = 0;
  // Relative to a directory, and without asking for the size.
  EFI_FILE_PROTOCOL *dir;
  ASSERT_EQ(stub::open_directory(root, u"\\EFI", &dir), EFI_SUCCESS);
  ASSERT_EQ(stub::file_read(dir, u"big.bin", &data, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(data, content.data(), content.size()), 0);
  EXPECT_EQ(reads_of(node), (std::vector<std::pair<UINTN, UINTN>>{
                                {0x100000, 0x100000}, {0x100000, 0x100000}, {0x80000, 0x80000}}));
  stub::free(data);

  // A firmware that delivers less than asked is asked again for the rest.
  fs.reads.clear();
  fs.find(u"\\EFI\\big.bin")->read_limit = 0x90000;
  ASSERT_EQ(stub::file_read(dir, u"big.bin", &data, &size), EFI_SUCCESS);
  EXPECT_EQ(size, content.size());
  EXPECT_EQ(std::memcmp(data, content.data(), content.size()), 0);
  EXPECT_EQ(reads_of(node), (std::vector<std::pair<UINTN, UINTN>>{{0x100000, 0x90000},
                                                                  {0x100000, 0x90000},
                                                                  {0x100000, 0x90000},
                                                                  {0xD0000, 0x90000},
                                                                  {0x40000, 0x40000}}));
  stub::free(data);
  dir->Close(dir);
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST_F(Files, FileReadOfAFileShorterThanRecordedKeepsWhatArrived) {
  fake::FileNode &node = fs.add_file(u"\\short", "abcd");
  node.recorded_size = 10;
  char *data;
  size_t size;
  ASSERT_EQ(stub::file_read(root, u"\\short", &data, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 4u);
  // The bytes after what arrived are zero to the end of the buffer, so the text is terminated.
  EXPECT_EQ(std::string(data, 12), std::string("abcd") + std::string(8, '\0'));
  EXPECT_EQ(reads_of(node), (std::vector<std::pair<UINTN, UINTN>>{{10, 4}, {6, 0}}));
  stub::free(data);
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST_F(Files, FileReadFailures) {
  fs.add_file(u"\\huge", "").recorded_size = 0x400000001;  // one byte above 16 GiB
  fs.add_file(u"\\16g", "").recorded_size = 0x400000000;   // more than the pool can give
  fs.add_file(u"\\noinfo", "x").info_status = EFI_DEVICE_ERROR;
  fake::FileNode &bad = fs.add_file(u"\\bad", std::string(0x180000, 'b'));
  bad.read_status = EFI_DEVICE_ERROR;
  bad.read_fail_after = 1;

  const struct {
    const char16_t *name;
    EFI_STATUS want;
  } cases[] = {
      {u"\\missing", EFI_NOT_FOUND},
      {u"\\huge", EFI_BAD_BUFFER_SIZE},
      {u"\\16g", EFI_OUT_OF_RESOURCES},
      {u"\\noinfo", EFI_DEVICE_ERROR},
      {u"\\bad", EFI_DEVICE_ERROR},
  };
  for (const auto &c : cases) {
    char *data = nullptr;
    size_t size = 7;
    EXPECT_EQ(stub::file_read(root, c.name, &data, &size), c.want) << fake::to_utf8(c.name);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(fs.open_handles(), 1u) << fake::to_utf8(c.name);
    EXPECT_EQ(fw.memory_problems(), "") << fake::to_utf8(c.name);
  }
  // The file above the limit is refused before any allocation is tried; the one at it asks the pool.
  for (const fake::PoolRequest &r : fw.pool.requests) EXPECT_LE(r.size, size_t{0x400000000 + 2});
  EXPECT_EQ(fs.uses_after_close, 0u);
}

// A Read that claims more than the buffer had room for is a broken firmware: halt rather than
// walk past the buffer.
EFI_STATUS EFIAPI read_claiming_one_more(EFI_FILE_PROTOCOL *, UINTN *size, void *) {
  *size += 1;
  return EFI_SUCCESS;
}

TEST_F(Files, FileReadHaltsOnAReadThatDeliversMoreThanAsked) {
  fs.add_file(u"\\f", "abc");
  EFI_FILE_PROTOCOL *file;
  ASSERT_EQ(root->Open(root, &file, u"\\f", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  file->Read = read_claiming_one_more;
  char *data;
  expect_assertion(fw, "chunk <= remaining", [&] { (void)stub::file_handle_read(file, &data, nullptr); });
}

TEST_F(Files, ArgumentChecksAreAssertions) {
  EFI_FILE_INFO *info = nullptr;
  size_t size = 0;
  char *data;
  const struct {
    std::string expr;
    std::function<void()> call;
  } cases[] = {
      {"ret_file", [&] { (void)stub::open_volume(device, nullptr); }},
      {"root", [&] { (void)stub::open_directory(nullptr, u"\\", nullptr); }},
      {"handle", [&] { (void)stub::readdir(nullptr, &info, &size); }},
      {"buffer", [&] { (void)stub::readdir(root, nullptr, &size); }},
      {"buffer_size", [&] { (void)stub::readdir(root, &info, nullptr); }},
      {"handle", [&] { (void)stub::get_file_info(nullptr, &info); }},
      {"ret", [&] { (void)stub::get_file_info(root, nullptr); }},
      {"dir", [&] { (void)stub::file_read(nullptr, u"x", &data, nullptr); }},
      {"name", [&] { (void)stub::file_read(root, nullptr, &data, nullptr); }},
      {"ret", [&] { (void)stub::file_read(root, u"x", nullptr, nullptr); }},
      {"handle", [&] { (void)stub::file_handle_read(nullptr, &data, nullptr); }},
      {"array || n_members == 0", [&] { stub::sort_pointer_array<CHAR16>(nullptr, 1, stub::strcmp16); }},
      {"compare", [&] {
         CHAR16 *one[1] = {nullptr};
         stub::sort_pointer_array<CHAR16>(one, 1, nullptr);
       }},
      {"path", [&] { stub::convert_efi_path(nullptr); }},
  };
  for (const auto &c : cases) {
    fake::Firmware fresh;
    expect_assertion(fresh, c.expr, c.call);
  }
}

TEST(FileSort, StableWithNullsFirst) {
  fake::Firmware fw;
  char16_t b1[] = u"b", b2[] = u"b", a[] = u"a", upper[] = u"B", c[] = u"c";
  CHAR16 *names[] = {c, b1, nullptr, a, b2, upper, nullptr};
  stub::sort_pointer_array(names, std::size(names), stub::strcmp16);
  // Upper case sorts before lower case; the two equal "b" keep their order.
  CHAR16 *want[] = {nullptr, nullptr, upper, a, b1, b2, c};
  for (size_t i = 0; i < std::size(names); i++) EXPECT_EQ(names[i], want[i]) << i;

  // Nothing to do for none or one, and no array is needed for none.
  CHAR16 *one[] = {c};
  stub::sort_pointer_array(one, 1, stub::strcmp16);
  EXPECT_EQ(one[0], c);
  stub::sort_pointer_array<CHAR16>(nullptr, 0, stub::strcmp16);
}

// Longer arrays go through the merge road: the same order as std::stable_sort with the same test,
// equal names in their listing order, for sizes around the run length and the merge widths.
TEST(FileSort, LongArraysAsAStableSortWouldLeaveThem) {
  fake::Firmware fw;
  for (size_t n : {17u, 31u, 32u, 33u, 100u, 1000u, 4099u}) {
    std::vector<std::u16string> texts;
    for (size_t i = 0; i < n; i++) texts.push_back(u"cred-" + std::u16string(1, u'a' + (i * 7919) % 23));
    std::vector<CHAR16 *> names;
    for (auto &t : texts) names.push_back(t.data());
    std::vector<CHAR16 *> want = names;
    std::stable_sort(want.begin(), want.end(), [](CHAR16 *a, CHAR16 *b) { return stub::strcmp16(a, b) < 0; });
    stub::sort_pointer_array(names.data(), names.size(), stub::strcmp16);
    EXPECT_EQ(names, want) << n;
  }
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST(FileConvertPath, SlashesAndRunsOfSeparators) {
  fake::Firmware fw;
  const struct {
    std::u16string in, want;
  } cases[] = {
      {u"\\\\EFI//images\\main.efi", u"\\EFI\\images\\main.efi"},
      {u"/EFI/images/main.efi", u"\\EFI\\images\\main.efi"},
      {u"a\\/\\/b", u"a\\b"},
      {u"main.efi", u"main.efi"},
      {u"", u""},
      {u"//", u"\\"},
  };
  for (const auto &c : cases) {
    std::u16string s = c.in;
    stub::convert_efi_path(s.data());
    EXPECT_EQ(std::u16string(s.c_str()), c.want) << fake::to_utf8(c.in);
  }
}

std::u16string take(CHAR16 *s) {
  std::u16string r = s ? s : u"(none)";
  stub::free(s);
  return r;
}

// The side directory of an image path held in one file-path node, converted by the stub itself.
TEST(FileExtraDir, BootCounterIsCutFromTheFileName) {
  const struct {
    std::u16string image, want;
  } cases[] = {
      {u"\\EFI\\images\\main+3-1.efi", u"\\EFI\\images\\main.efi.extra.d"},
      {u"\\EFI\\images\\main+3.efi", u"\\EFI\\images\\main.efi.extra.d"},
      {u"\\EFI\\images\\main.efi", u"\\EFI\\images\\main.efi.extra.d"},
      {u"\\EFI\\images\\main+0-0.efi", u"\\EFI\\images\\main.efi.extra.d"},
      {u"\\EFI\\images\\main+3", u"\\EFI\\images\\main.extra.d"},
      {u"\\EFI\\images\\main+3.tar.efi", u"\\EFI\\images\\main.tar.efi.extra.d"},
      {u"\\EFI\\images\\main+18446744073709551615.efi", u"\\EFI\\images\\main.efi.extra.d"},
      // Not a boot counter: kept as it is.
      {u"\\EFI\\images\\main+x.efi", u"\\EFI\\images\\main+x.efi.extra.d"},
      {u"\\EFI\\images\\main+3-1-2.efi", u"\\EFI\\images\\main+3-1-2.efi.extra.d"},
      {u"\\EFI\\images\\main+.efi", u"\\EFI\\images\\main+.efi.extra.d"},
      {u"\\EFI\\images\\main+3-.efi", u"\\EFI\\images\\main+3-.efi.extra.d"},
      {u"\\EFI\\images\\main+3x.efi", u"\\EFI\\images\\main+3x.efi.extra.d"},
      {u"\\EFI\\images\\main+18446744073709551616.efi", u"\\EFI\\images\\main+18446744073709551616.efi.extra.d"},
      // Only the first '+' of the file name counts.
      {u"\\EFI\\images\\my+kernel+3.efi", u"\\EFI\\images\\my+kernel+3.efi.extra.d"},
      // A '+' in a directory name is part of that name.
      {u"\\EFI\\v+2\\main.efi", u"\\EFI\\v+2\\main.efi.extra.d"},
      {u"\\EFI\\v+2\\main+5-0.efi", u"\\EFI\\v+2\\main.efi.extra.d"},
      {u"\\EFI\\v+2.d\\main+x.efi", u"\\EFI\\v+2.d\\main+x.efi.extra.d"},
      // Separators are normalised first.
      {u"\\\\EFI//images\\main.efi", u"\\EFI\\images\\main.efi.extra.d"},
  };
  for (const auto &c : cases) {
    fake::Firmware fw;
    fake::DevicePath path;
    path.file(c.image).end();
    EXPECT_EQ(take(stub::extra_dir_of_image(path.get())), c.want) << fake::to_utf8(c.image);
    EXPECT_EQ(fw.memory_problems(), "");
  }
}

TEST(FileExtraDir, OnlyPathsOfFileNodesHaveOne) {
  fake::Firmware fw;
  EXPECT_EQ(stub::extra_dir_of_image(nullptr), nullptr);

  // Several file nodes join into one path.
  fake::DevicePath two;
  two.file(u"\\EFI").file(u"images\\main+2.efi").end();
  EXPECT_EQ(take(stub::extra_dir_of_image(two.get())), u"\\EFI\\images\\main.efi.extra.d");

  fake::DevicePath hard_drive, instance, empty, malformed, other_end;
  hard_drive.hard_drive({1}).file(u"\\EFI\\main.efi").end();
  instance.file(u"\\EFI\\main.efi").end_instance().file(u"\\b.efi").end();
  empty.end();
  malformed.file(u"\\EFI\\main.efi").raw_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 2).end();
  other_end.file(u"\\EFI\\main.efi").node(END_DEVICE_PATH_TYPE, 0x02).end();
  for (fake::DevicePath *p : {&hard_drive, &instance, &empty, &malformed, &other_end})
    EXPECT_EQ(stub::extra_dir_of_image(p->get()), nullptr);
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST(FileExtraDir, UsesTheFirmwareConverterWhenThereIsOne) {
  fake::Firmware fw;
  fake::DevicePathToText converter;
  converter.install();
  fake::DevicePath path;
  path.file(u"\\EFI\\main.efi").end();

  converter.reply = u"/EFI/images//main+1-2.efi";
  EXPECT_EQ(take(stub::extra_dir_of_image(path.get())), u"\\EFI\\images\\main.efi.extra.d");
  // An empty text names no file, so there is no side directory either.
  converter.reply = u"";
  EXPECT_EQ(stub::extra_dir_of_image(path.get()), nullptr);
  converter.reply.reset();
  EXPECT_EQ(stub::extra_dir_of_image(path.get()), nullptr);
  EXPECT_EQ(fw.memory_problems(), "");
}

}  // namespace
