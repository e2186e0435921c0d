// The generated cpio archives: the newc writer byte for byte, the archives packed from the files
// beside the image (filters, order, modes, measurement, failures), the one-file archives made from
// sections, and GNU cpio reading what the writer produced.
#include "boot/initrd/cpio.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "boot/initrd/initrd.h"
#include "boot/core/memory.h"
#include "fake/firmware/fake-console.h"
#include "fake/storage/fake-device-path.h"
#include "fake/storage/fake-file-system.h"
#include "fake/firmware/fake-firmware.h"
#include "fake/trust/fake-tpm.h"

namespace {

using namespace std::string_view_literals;

// One entry as the writer must emit it, from field-sized texts: the magic, inode, mode, the fixed
// uid, gid, nlink 1 and mtime, filesize, the four device numbers, namesize and check; then the name
// with its NUL and padding, and the data with its padding, all spelled out by the caller.
std::string E(std::string_view ino, std::string_view mode, std::string_view filesize, std::string_view namesize,
              std::string_view name_and_padding, std::string_view data_and_padding = "") {
  // The magic plus thirteen fields of eight characters make the 110-byte header, after which the
  // name begins.
  std::string s = "070701";
  for (std::string_view f : {ino, mode, "00000000"sv, "00000000"sv, "00000001"sv, "00000000"sv, filesize,
                             "00000000"sv, "00000000"sv, "00000000"sv, "00000000"sv, namesize, "00000000"sv}) {
    // A text of the wrong length would shift every later field; reporting it here separates a typo
    // in the expectation from a fault of the writer.
    EXPECT_EQ(f.size(), 8u) << f;
    s += f;
  }
  // No padding is computed here, so that the expectation cannot repeat a rounding mistake of the
  // writer.
  return s.append(name_and_padding).append(data_and_padding);
}

// The name size 0x0B is ten characters plus the NUL. 110 + 11 = 121, so three more zeros bring the
// trailer to 124 bytes. The sv suffix keeps the embedded NULs in the view, where a plain pointer
// would end at the first one.
constexpr std::string_view kTrailer =
    "070701" "00000000" "00000000" "00000000" "00000000" "00000001" "00000000" "00000000" "00000000" "00000000"
    "00000000" "00000000" "0000000B" "00000000" "TRAILER!!!\0\0\0\0"sv;

// One entry as an unpacker sees it.
struct Entry {
  // Taken from the header as numbers; mode holds the file type bits as well as the permissions.
  uint32_t ino, mode, filesize;
  // The name is stored without its NUL, and the data without its padding.
  std::string name, data;
};

// Reads eight hexadecimal digits of either case, so "0000001a" gives 26. A bad digit clears *ok
// and nothing sets it again, which lets one flag cover several calls.
uint32_t hex_field(std::string_view a, size_t at, bool *ok) {
  uint32_t v = 0;
  for (char c : a.substr(at, 8)) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) *ok = false;
    // The mask turns the -1 of a bad digit into 15, so the shift goes on with a defined value; the
    // result means nothing once *ok is false.
    v = v << 4 | uint32_t(d & 0xF);
  }
  return v;
}

// Reads a newc archive as the kernel's unpacker does: hexadecimal fields, names and data aligned to
// 4 bytes from the start of the archive, up to the trailer, which must end the buffer. The entries
// before the trailer.
std::vector<Entry> parse(std::string_view a) {
  std::vector<Entry> entries;
  size_t at = 0;
  for (;;) {
    // The subtraction cannot wrap, because at only advances to a next already checked against
    // a.size(). An empty buffer fails here, so archives expected to be empty must not be passed to
    // parse.
    if (a.size() - at < 110 || a.substr(at, 6) != "070701") {
      ADD_FAILURE() << "no header at " << at;
      return entries;
    }
    bool ok = true;
    Entry e;
    // Field n starts at 6 + 8 * n: the inode is field 0, mode 1 at 14, nlink 4 at 38, filesize 6
    // at 54 and namesize 11 at 94.
    e.ino = hex_field(a, at + 6, &ok);
    e.mode = hex_field(a, at + 14, &ok);
    EXPECT_EQ(hex_field(a, at + 38, &ok), 1u) << "nlink at " << at;
    e.filesize = hex_field(a, at + 54, &ok);
    uint32_t namesize = hex_field(a, at + 94, &ok);
    EXPECT_TRUE(ok) << "field digits at " << at;
    // The name is not aligned itself, only its end is: with a name size of 0x13 at the start of an
    // archive, 110 + 19 = 129 rounds up to data at 132.
    size_t name_at = at + 110, data_at = (name_at + namesize + 3) & ~size_t{3};
    size_t next = (data_at + e.filesize + 3) & ~size_t{3};
    // The order of these tests matters: a name size of 0 would wrap the index in the last one, and
    // the bound on next proves that index lies inside the archive.
    if (namesize == 0 || next > a.size() || a[name_at + namesize - 1] != 0) {
      ADD_FAILURE() << "entry at " << at << " runs out of the archive";
      return entries;
    }
    // Shortened by one to leave out the NUL that namesize counts.
    e.name = std::string(a.substr(name_at, namesize - 1));
    e.data = std::string(a.substr(data_at, e.filesize));
    // Padding is zeros.
    EXPECT_EQ(a.substr(name_at + namesize, data_at - name_at - namesize).find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(a.substr(data_at + e.filesize, next - data_at - e.filesize).find_first_not_of('\0'),
              std::string::npos);
    // next is a multiple of 4 and at most a.size(), which keeps the alignment and the bounds for
    // the following header.
    at = next;
    // The trailer ends the walk and is not added to the entries, so callers count only real files
    // and directories.
    if (e.name == "TRAILER!!!") {
      EXPECT_EQ(at, a.size()) << "bytes after the trailer";
      return entries;
    }
    entries.push_back(std::move(e));
  }
}

// Copies by length, so NULs inside an archive are kept and the string stays valid after the buffer
// is freed.
std::string bytes_of(const stub::iovec &v) { return {static_cast<const char *>(v.iov_base), v.iov_len}; }

// Runs f, which must halt with an assertion on expr.
template <typename F>
void expect_assertion(fake::Firmware &fw, const std::string &expr, F f) {
  // The fake firmware throws Halted where real firmware would stop for good, so the test can go on
  // to read the console.
  EXPECT_THROW(f(), fake::Halted) << expr;
  // The console is searched, not compared, so a message from an earlier assertion would match as
  // well; give each call a fresh Firmware. The source position after "failed at " is left out of
  // the check.
  EXPECT_NE(fw.console_utf8().find("Assertion '" + expr + "' failed at "), std::string::npos) << fw.console_utf8();
}

// An archive built call by call, freed before the firmware goes.
struct Writer {
  // These three members are the in-out state of the pack functions: every entry takes the next
  // inode, and an append may move the buffer and updates its size.
  uint32_t inode = 1;
  void *buffer = nullptr;
  size_t size = 0;
  // Frees through the stub's allocator, so declare a Writer after the Firmware it uses; locals are
  // destroyed in reverse order.
  ~Writer() { stub::free(buffer); }
  // A null buffer gives an empty string, which is how a build that wrote nothing is compared.
  std::string bytes() const { return buffer ? std::string(static_cast<const char *>(buffer), size) : ""; }

  EFI_STATUS file(const char16_t *name, std::string_view data, const char *dir, uint32_t mode) {
    return stub::pack_cpio_one(name, data.data(), data.size(), dir, mode, &inode, &buffer, &size);
  }
  EFI_STATUS dir(const char *path, uint32_t mode) { return stub::pack_cpio_dir(path, mode, &inode, &buffer, &size); }
  // Adds an entry for each parent directory and then for the path itself; the mode applies to the
  // last one only, while parents get 0555.
  EFI_STATUS prefix(const char *path, uint32_t mode) {
    return stub::pack_cpio_prefix(path, mode, &inode, &buffer, &size);
  }
  // Takes ownership of an archive that a packer allocated by itself, in place of the one held so
  // far, which is freed.
  void take(stub::iovec v) {
    stub::free(buffer);
    buffer = v.iov_base;
    size = v.iov_len;
  }
};

// Goes into the loaded image's file path, from which the stub derives the side directory when the
// caller names none.
constexpr std::u16string_view kImagePath = u"\\EFI\\images\\main.efi";
// Must stay the image path plus ".extra.d", or the files added by extra() would not be the ones
// the stub finds.
constexpr std::u16string_view kExtraDir = u"\\EFI\\images\\main.efi.extra.d";

// A stub image at kImagePath on a fake volume, the initrd slots, and a TPM to install when wanted.
// Checks at the end that every handle was closed and every allocation released.
struct Volume {
  // Declared first so that it exists before the other fakes and is destroyed after them.
  fake::Firmware fw;
  fake::FileSystem fs;
  EFI_HANDLE device = fs.install();
  fake::DevicePath path;
  EFI_LOADED_IMAGE_PROTOCOL image{};
  fake::Tcg2 tpm;
  // Owned by the Volume: a test that packs an archive itself stores it here, and the destructor
  // frees it.
  stub::iovec initrds[stub::_INITRD_MAX] = {};

  // FilePath points into path, so a test that replaces path has to set FilePath again.
  Volume() {
    path.file(kImagePath).end();
    image.DeviceHandle = device;
    image.FilePath = path.get();
  }
  // The slots are freed before the memory check, which would otherwise report their archives as
  // leaks. These checks run for every Volume, so early returns in the packers are covered too.
  ~Volume() {
    stub::initrds_free(initrds);
    EXPECT_EQ(fs.open_handles(), 0u);
    EXPECT_EQ(fs.uses_after_close, 0u);
    EXPECT_EQ(fw.memory_problems(), "");
  }

  // Returns the node so that a test can make this one file fail, for example through read_status.
  fake::FileNode &extra(std::u16string_view name, std::string_view content) {
    return fs.add_file(std::u16string(kExtraDir) + u"\\" + std::u16string(name), content);
  }
  // Has to be called before packing to have an effect. Without it the archives are still built,
  // but reported as unmeasured.
  void install_tpm() { tpm.install(fw.protocols); }

  // pack_cpio over the side directory with the credentials' settings.
  EFI_STATUS pack_credentials(stub::iovec *ret, bool *measured = nullptr, bool *built = nullptr) {
    // The null second argument selects the image's own side directory. Directories get mode 0500
    // and files 0400, so only the owner can read credentials; 12 is the PCR the archive is
    // measured into.
    return stub::pack_cpio(&image, nullptr, u".cred", nullptr, ".extra/credentials", 0500, 0400, 12,
                           u"Credentials initrd", ret, measured, built);
  }
  std::string slot(size_t i) const { return bytes_of(initrds[i]); }
};

// GoogleTest creates a new fixture for each test, so every test starts with an empty volume, and
// the checks in the Volume destructor run after its body.
class CpioVolume : public ::testing::Test, public Volume {};

// Entries as "mode inode name" lines, for comparing whole listings.
std::vector<std::string> listing(std::string_view archive) {
  // Goes through parse, so the format and the trailer are checked along the way. File contents do
  // not appear in the lines and need a check of their own.
  std::vector<std::string> lines;
  for (const Entry &e : parse(archive)) {
    // Large enough for eight hexadecimal digits, a space, up to ten decimal digits, a space and
    // the NUL: 21 bytes.
    char head[32];
    std::snprintf(head, sizeof(head), "%08x %u ", e.mode, e.ino);
    lines.push_back(head + e.name);
  }
  return lines;
}

TEST(CpioWriter, FieldsAndPadding) {
  fake::Firmware fw;
  // Words are padded with zeros to eight digits and use lower case, the form the byte-for-byte
  // expectations rely on.
  const struct {
    uint32_t v;
    const char *want;
  } words[] = {{0, "00000000"}, {0x416d, "0000416d"}, {0xdeadbeef, "deadbeef"}, {UINT32_MAX, "ffffffff"}};
  for (const auto &w : words) {
    // The ninth byte stays zero to terminate the text for EXPECT_STREQ; the return value must
    // point right behind the eight digits.
    char out[9] = {};
    EXPECT_EQ(stub::write_cpio_word(out, w.v), out + 8);
    EXPECT_STREQ(out, w.want);
  }

  // Padding counts from the archive's start, whatever the position.
  char buf[16];
  for (size_t at = 0; at < 8; at++) {
    // Filled with a visible byte, so that both missing zeros and zeros written too far show up.
    std::memset(buf, 'x', sizeof(buf));
    char *end = stub::pad4(buf + at, buf);
    // Rounds the position up to a multiple of 4: at 5 the zeros go to 5, 6 and 7 and the end is 8,
    // while at 4 nothing is written.
    EXPECT_EQ(end, buf + (at + 3) / 4 * 4) << at;
    for (char *p = buf + at; p < end; p++) EXPECT_EQ(*p, 0) << at;
    EXPECT_EQ(*end, 'x') << at;
  }

  // One byte comes out per code unit and the result is the end of the text. 0x7F is the highest
  // unit allowed; 0x80 halts, as the assertion test shows.
  char name[8] = {};
  EXPECT_EQ(stub::mangle_filename(name, u"a\x7f~Z"), name + 4);
  EXPECT_EQ(std::string(name, 4), "a\x7f~Z");
}

// Each case builds an archive from an empty start and must produce exactly these bytes.
TEST_F(CpioVolume, ArchivesByteForByte) {
  // The directory exists but holds nothing, so the empty-directory row does not pass merely
  // because the directory is absent.
  fs.add_directory(kExtraDir);
  // The only file there lacks the .cred suffix, so the filter leaves nothing to pack.
  fs.add_file(u"\\filtered\\notes.txt", "x");
  // A complete trailer used as file contents: the writer must store it as 0x7c = 124 bytes of data
  // like any other.
  const std::string forged_end(kTrailer);

  // Modes are the type bits plus the permissions: 0x4000 + 0555 is 0x416d for a directory, 0x8000
  // + 0400 is 0x8100 for a file. Name sizes include the NUL, so ".extra/credentials" has 18 + 1 =
  // 0x13. Names are copied as given: neither the ".." parts nor the doubled slash in "/a//b" are
  // resolved.
  const struct {
    const char *what;
    std::function<EFI_STATUS(Writer &)> build;
    EFI_STATUS status;
    std::string want;
  } cases[] = {
      {"directory .extra 0555", [](Writer &w) { return w.dir(".extra", 0555); }, EFI_SUCCESS,
       E("00000001", "0000416d", "00000000", "00000007", ".extra\0\0\0\0"sv)},
      {"prefix .extra/credentials 0500", [](Writer &w) { return w.prefix(".extra/credentials", 0500); }, EFI_SUCCESS,
       E("00000001", "0000416d", "00000000", "00000007", ".extra\0\0\0\0"sv) +
           E("00000002", "00004140", "00000000", "00000013", ".extra/credentials\0\0\0\0"sv)},
      {"empty components make no entry", [](Writer &w) { return w.prefix("/a//b", 0700); }, EFI_SUCCESS,
       E("00000001", "0000416d", "00000000", "00000003", "/a\0\0\0\0"sv) +
           E("00000002", "000041c0", "00000000", "00000006", "/a//b\0"sv)},
      {"3-character name: namesize 23, three bytes after its NUL",
       [](Writer &w) { return w.file(u"abc", "hello", ".extra/credentials", 0400); }, EFI_SUCCESS,
       E("00000001", "00008100", "00000005", "00000017", ".extra/credentials/abc\0\0\0\0"sv, "hello\0\0\0"sv)},
      {"zero-length file without a target directory: no data, no data padding",
       [](Writer &w) { return w.file(u"e", "", "", 0444); }, EFI_SUCCESS,
       E("00000001", "00008124", "00000000", "00000003", "/e\0\0\0\0"sv)},
      {"one-file archive from memory",
       [](Writer &w) {
         // pack_cpio_literal allocates a finished archive, trailer included, so its buffer
         // replaces the Writer's instead of growing it.
         stub::iovec v = {};
         EFI_STATUS err = stub::pack_cpio_literal("ID=x\n", 5, ".extra", u"os-release", 0555, 0444, &v);
         w.take(v);
         return err;
       },
       EFI_SUCCESS,
       E("00000001", "0000416d", "00000000", "00000007", ".extra\0\0\0\0"sv) +
           E("00000002", "00008124", "00000005", "00000012", ".extra/os-release\0"sv, "ID=x\n\0\0\0"sv) +
           std::string(kTrailer)},
      {"empty directory: no entries and no trailer",
       [this](Writer &w) {
         // The archive goes through the Writer even when nothing is expected, so an unexpected one
         // is compared and freed as well.
         stub::iovec v = {};
         EFI_STATUS err = pack_credentials(&v);
         w.take(v);
         return err;
       },
       EFI_SUCCESS, ""},
      {"every file filtered out: no entries and no trailer",
       [this](Writer &w) {
         stub::iovec v = {};
         // Names its directory explicitly instead of using the side directory; the path counts
         // from the root of the image's volume.
         EFI_STATUS err = stub::pack_cpio(&image, u"\\filtered", u".cred", nullptr, ".extra/credentials", 0500,
                                          0400, 12, u"Credentials initrd", &v, nullptr, nullptr);
         w.take(v);
         return err;
       },
       EFI_SUCCESS, ""},
      {"inode exhaustion: the entry that takes 0xfffffffe is the last",
       [](Writer &w) {
         // 0xfffffffe is the last number handed out. The counter then stands at UINT32_MAX, which
         // means spent, and both later entries are refused without adding a byte to the one
         // already there.
         w.inode = 0xfffffffe;
         EXPECT_EQ(w.dir("d", 0555), EFI_SUCCESS);
         EXPECT_EQ(w.inode, UINT32_MAX);
         EXPECT_EQ(w.file(u"f", "x", "d", 0444), EFI_OUT_OF_RESOURCES);
         return w.dir("e", 0555);
       },
       EFI_OUT_OF_RESOURCES, E("fffffffe", "0000416d", "00000000", "00000002", "d\0"sv)},
      {"hostile: a name that climbs out, data that forges the end of the archive",
       [&](Writer &w) { return w.file(u"../../etc/shadow", forged_end, ".extra/credentials", 0400); }, EFI_SUCCESS,
       E("00000001", "00008100", "0000007c", "00000024", ".extra/credentials/../../etc/shadow\0\0\0"sv, forged_end)},
  };
  for (const auto &c : cases) {
    // A new Writer per row restarts the inodes at 1 and frees the previous row's archive.
    Writer w;
    EXPECT_EQ(c.build(w), c.status) << c.what;
    EXPECT_EQ(w.bytes(), c.want) << c.what;
    // Holds for refused entries too: an archive always ends aligned, so the next header can be
    // appended directly.
    EXPECT_EQ(w.size % 4, 0u) << c.what;
  }
  // None of the rows may log, including those in which an entry is refused.
  EXPECT_EQ(fw.console_text(), u"");
}

TEST(CpioWriter, RefusalsLeaveTheArchiveAsItWas) {
  fake::Firmware fw;
  Writer w;
  ASSERT_EQ(w.dir(".extra", 0555), EFI_SUCCESS);
  // Taken after one good entry, so the refusals below are tested against an archive with contents
  // to lose.
  const std::string before = w.bytes();
  const uint32_t inode = w.inode;

  // Contents too large for the filesize field, of which nothing is read; a spent inode counter.
  static const char byte = 'x';
  // 2^32 is one more than the largest size that eight hexadecimal digits can express. A single
  // byte backs the claimed size, so the refusal has to come before any copying.
  EXPECT_EQ(stub::pack_cpio_one(u"big", &byte, size_t{1} << 32, ".extra", 0444, &w.inode, &w.buffer, &w.size),
            EFI_LOAD_ERROR);
  w.inode = UINT32_MAX;
  EXPECT_EQ(w.file(u"f", "x", ".extra", 0444), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(w.dir("d", 0555), EFI_OUT_OF_RESOURCES);
  // A prefix of two components is refused at its first, so no parent entry is left behind.
  EXPECT_EQ(w.prefix("a/b", 0555), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(w.bytes(), before);
  EXPECT_EQ(w.inode, UINT32_MAX);

  // With a usable counter the same buffer accepts entries again, and what was there stays as the
  // beginning of the longer archive.
  w.inode = inode;
  EXPECT_EQ(w.file(u"f", "x", ".extra", 0444), EFI_SUCCESS);
  EXPECT_EQ(w.bytes().substr(0, before.size()), before);
}

// Many entries, many times across the growth of the buffer: every byte written earlier survives
// each move, and each entry lands where the sizes before it put it.
TEST_F(CpioVolume, ManyFilesKeepTheirBytesAcrossGrowth) {
  // The two directory entries come first and take inodes 1 and 2.
  std::vector<std::string> want = {"0000416d 1 .extra", "00004140 2 .extra/credentials"};
  // Added from last to first, so the ascending order expected below can only come from sorting.
  for (int i = 599; i >= 0; i--) {
    char name[16];
    std::snprintf(name, sizeof(name), "f%03d.cred", i);
    // Sizes run through i * 7 % 1000, from 0 upward, and the fill letter changes with each file,
    // so shifted or mixed-up data is noticed: f143 holds 1001 % 1000 = 1 byte.
    extra(std::u16string(name, name + std::strlen(name)), std::string(size_t(i * 7 % 1000), char('a' + i % 26)));
  }
  for (int i = 0; i < 600; i++) {
    // Inodes follow the sorted order and start at 3, after the directories.
    char line[64];
    std::snprintf(line, sizeof(line), "00008100 %d .extra/credentials/f%03d.cred", i + 3, i);
    want.push_back(line);
  }
  stub::iovec archive = {};
  bool built = false;
  ASSERT_EQ(pack_credentials(&archive, nullptr, &built), EFI_SUCCESS);
  // Handed to the Volume before any further check, so that it is freed even if an ASSERT below
  // leaves the test early.
  initrds[stub::INITRD_CREDENTIAL] = archive;
  EXPECT_TRUE(built);
  EXPECT_EQ(listing(slot(stub::INITRD_CREDENTIAL)), want);
  std::vector<Entry> entries = parse(slot(stub::INITRD_CREDENTIAL));
  // ASSERT because the loop below indexes the entries: two directories plus 600 files.
  ASSERT_EQ(entries.size(), 602u);
  for (int i = 0; i < 600; i++)
    EXPECT_EQ(entries[2 + i].data, std::string(size_t(i * 7 % 1000), char('a' + i % 26))) << i;
}

// The worked example: b.cred, A.cred and c.txt give .extra, .extra/credentials, A.cred, b.cred and
// the trailer, measured into PCR 12 as one event over the whole archive.
TEST_F(CpioVolume, CredentialsArchiveByteForByteAndItsMeasurement) {
  // Installed before packing, since the archive is measured as part of building it.
  install_tpm();
  // b.cred is added before A.cred, yet the archive must hold them the other way round.
  extra(u"b.cred", "b");
  extra(u"A.cred", "a-secret");
  extra(u"c.txt", "not a credential");

  stub::iovec archive = {};
  bool measured = false, built = false;
  ASSERT_EQ(pack_credentials(&archive, &measured, &built), EFI_SUCCESS);
  initrds[stub::INITRD_CREDENTIAL] = archive;
  EXPECT_TRUE(built);
  EXPECT_TRUE(measured);
  // The file names take 25 characters plus the NUL, 0x1a. 110 + 26 = 136 is already a multiple of
  // 4, so the data follows without padding; the single byte of b.cred then needs three zeros.
  EXPECT_EQ(slot(stub::INITRD_CREDENTIAL),
            E("00000001", "0000416d", "00000000", "00000007", ".extra\0\0\0\0"sv) +
                E("00000002", "00004140", "00000000", "00000013", ".extra/credentials\0\0\0\0"sv) +
                E("00000003", "00008100", "00000008", "0000001a", ".extra/credentials/A.cred\0"sv, "a-secret"sv) +
                E("00000004", "00008100", "00000001", "0000001a", ".extra/credentials/b.cred\0"sv, "b\0\0\0"sv) +
                std::string(kTrailer));

  // One event for the whole archive, not one per file; ASSERT because the event is indexed next.
  ASSERT_EQ(tpm.events.size(), 1u);
  const fake::MeasuredEvent &ev = tpm.events[0];
  EXPECT_EQ(ev.index(), 12u);
  EXPECT_EQ(ev.event_type(), 13u);  // EV_IPL
  EXPECT_EQ(ev.description16(), u"Credentials initrd");
  // The event must cover exactly the bytes placed in the slot, padding and trailer included.
  EXPECT_EQ(std::string(ev.data.begin(), ev.data.end()), slot(stub::INITRD_CREDENTIAL));
  EXPECT_EQ(fw.console_text(), u"");
}

// Which file goes into which of the four archives, under which name and in which order.
TEST_F(CpioVolume, SidecarFiltersAndOrder) {
  // 250 + 5 units is the longest name that is packed; one more unit and the file is left out.
  const std::u16string longest = std::u16string(250, u'n') + u".cred";  // 255 units
  const std::u16string too_long = std::u16string(251, u'm') + u".cred";  // 256 units
  // Suffixes match without regard to case, so x.CRED and Other.ConfExt.RAW are taken. Names
  // starting with a dot, a name with a unit above 0x7F, the bare "cred" without a dot and the
  // overlong name are left out. The views into the two long strings are valid because both outlive
  // the loop.
  for (std::u16string_view name :
       {u"b.cred"sv, u"A.cred"sv, u"c.txt"sv, u"x.CRED"sv, u"Z.cred"sv, u".hidden.cred"sv, u"caf\u00e9.cred"sv,
        u"\u007f.cred"sv, u"cred"sv, u"img.raw"sv, u"img.confext.raw"sv, u"Other.ConfExt.RAW"sv, u".dot.raw"sv,
        std::u16string_view(longest), std::u16string_view(too_long)})
    extra(name, "content");
  // Directories whose names pass the suffix filter; neither may appear in a listing.
  fs.add_directory(std::u16string(kExtraDir) + u"\\dir.cred");
  fs.add_directory(std::u16string(kExtraDir) + u"\\tree.raw");
  fs.add_file(u"\\loader\\credentials\\g.cred", "global");
  fs.add_file(u"\\loader\\credentials\\g.txt", "not a credential");
  // The global directory is not the image's: its .raw files are no extensions.
  fs.add_file(u"\\loader\\credentials\\g.raw", "not an extension");

  // -1 means that nothing has been recorded yet, as opposed to 0 for unmeasured and 1 for
  // measured.
  int parameters = -1, sysext = -1, confext = -1;
  stub::generate_sidecar_initrds(&image, initrds, &parameters, &sysext, &confext);

  // Code-unit order: upper case before lower case, 0x7F last.
  EXPECT_EQ(listing(slot(stub::INITRD_CREDENTIAL)),
            (std::vector<std::string>{"0000416d 1 .extra", "00004140 2 .extra/credentials",
                                      "00008100 3 .extra/credentials/A.cred", "00008100 4 .extra/credentials/Z.cred",
                                      "00008100 5 .extra/credentials/b.cred",
                                      "00008100 6 .extra/credentials/" + std::string(250, 'n') + ".cred",
                                      "00008100 7 .extra/credentials/x.CRED",
                                      "00008100 8 .extra/credentials/\x7f.cred"}));
  // The global archive has its own target directory, so a credential of the same name beside the
  // image would not collide with it.
  EXPECT_EQ(listing(slot(stub::INITRD_GLOBAL_CREDENTIAL)),
            (std::vector<std::string>{"0000416d 1 .extra", "00004140 2 .extra/global_credentials",
                                      "00008100 3 .extra/global_credentials/g.cred"}));
  // img.confext.raw also ends in .raw but belongs to the other extension archive alone. Extensions
  // are readable by all, 0444 in 0555 directories, unlike credentials.
  EXPECT_EQ(listing(slot(stub::INITRD_SYSEXT)),
            (std::vector<std::string>{"0000416d 1 .extra", "0000416d 2 .extra/sysext",
                                      "00008124 3 .extra/sysext/img.raw"}));
  // Upper case O sorts before lower case i, as in the credentials.
  EXPECT_EQ(listing(slot(stub::INITRD_CONFEXT)),
            (std::vector<std::string>{"0000416d 1 .extra", "0000416d 2 .extra/confext",
                                      "00008124 3 .extra/confext/Other.ConfExt.RAW",
                                      "00008124 4 .extra/confext/img.confext.raw"}));
  EXPECT_EQ(parse(slot(stub::INITRD_GLOBAL_CREDENTIAL)).back().data, "global");
  // The slots from INITRD_PCRSIG on are filled by generate_embedded_initrds and must stay
  // untouched here.
  for (size_t i = stub::INITRD_PCRSIG; i < stub::_INITRD_MAX; i++) EXPECT_FALSE(stub::iovec_is_set(initrds[i]));
  // Built without a TPM: each of them unmeasured.
  EXPECT_EQ(parameters, 0);
  EXPECT_EQ(sysext, 0);
  EXPECT_EQ(confext, 0);
  EXPECT_EQ(fw.console_text(), u"");
}

// The events must arrive in the order of the table below, since the order of extends determines a
// PCR's final value.
TEST_F(CpioVolume, EachSidecarArchiveIsOneEventOfItsPcrAndDescription) {
  install_tpm();
  extra(u"a.cred", "c");
  extra(u"s.raw", "sysext");
  extra(u"c.confext.raw", "confext");
  fs.add_file(u"\\loader\\credentials\\g.cred", "global");

  int parameters = -1, sysext = -1, confext = -1;
  stub::generate_sidecar_initrds(&image, initrds, &parameters, &sysext, &confext);

  const struct {
    // The configuration extensions share PCR 12 with both credential archives; only the system
    // extensions go to 13.
    uint32_t pcr;
    std::u16string description;
    size_t slot;
  } want[] = {
      {12, u"Credentials initrd", stub::INITRD_CREDENTIAL},
      {12, u"Global credentials initrd", stub::INITRD_GLOBAL_CREDENTIAL},
      {13, u"System extension initrd", stub::INITRD_SYSEXT},
      {12, u"Configuration extension initrd", stub::INITRD_CONFEXT},
  };
  // ASSERT keeps the loop from indexing events that were not recorded.
  ASSERT_EQ(tpm.events.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    const fake::MeasuredEvent &ev = tpm.events[i];
    EXPECT_EQ(ev.index(), want[i].pcr) << i;
    EXPECT_EQ(ev.event_type(), 13u) << i;
    EXPECT_EQ(ev.description16(), want[i].description) << i;
    ASSERT_TRUE(stub::iovec_is_set(initrds[want[i].slot])) << i;
    EXPECT_EQ(std::string(ev.data.begin(), ev.data.end()), slot(want[i].slot)) << i;
  }
  // One flag covers both credential archives, so 1 here means that both were measured.
  EXPECT_EQ(parameters, 1);
  EXPECT_EQ(sysext, 1);
  EXPECT_EQ(confext, 1);
}

// A flag folds a measured result only when its archive was built: a directory with nothing to
// pack measured nothing and leaves the flag alone, so that an absent directory does not keep its
// StubPcr variable from being written.
TEST(CpioSidecarFlags, OnlyBuiltArchivesFoldTheirResult) {
  // absent still builds the archives but leaves them unmeasured; extend_fails makes every
  // measurement return an error, so no archive is kept.
  enum class Tpm { absent, present, extend_fails };
  // The bits follow the order of the slots array below, where bit i is compared with slot i.
  enum : unsigned { kCred = 1, kGlobal = 2, kSysext = 4, kConfext = 8, kAll = 15 };
  const struct {
    const char *what;
    unsigned files;
    Tpm tpm;
    // The parameters flag carries over from earlier measurements, while the other two are reset: 0
    // and 1 both become -1 when nothing is built. Once parameters is 0, a measured archive does
    // not raise it again, as the row {0, -1, -1} shows.
    int in[3];   // parameters, sysext, confext before
    int out[3];  // after
  } cases[] = {
      {"nothing anywhere leaves the parameters flag", 0, Tpm::present, {1, -1, -1}, {1, -1, -1}},
      {"nothing anywhere, sysext and confext start afresh", 0, Tpm::present, {-1, 0, 1}, {-1, -1, -1}},
      {"credentials only, measured", kCred, Tpm::present, {1, -1, -1}, {1, -1, -1}},
      {"credentials only, no TPM", kCred, Tpm::absent, {1, -1, -1}, {0, -1, -1}},
      {"global credentials only, after something unmeasured", kGlobal, Tpm::present, {0, -1, -1}, {0, -1, -1}},
      {"first parameter measurement", kGlobal, Tpm::present, {-1, -1, -1}, {1, -1, -1}},
      {"system extension only", kSysext, Tpm::present, {-1, -1, -1}, {-1, 1, -1}},
      {"configuration extension only, no TPM", kConfext, Tpm::absent, {-1, -1, -1}, {-1, -1, 0}},
      {"everything measured", kAll, Tpm::present, {1, -1, -1}, {1, 1, 1}},
      {"measurement fails: no archive, flags as they were", kAll, Tpm::extend_fails, {1, -1, -1}, {1, -1, -1}},
  };
  for (const auto &c : cases) {
    // A Volume per row, so files, TPM and console do not carry over, and leaks are reported while
    // the row is running.
    Volume v;
    if (c.tpm != Tpm::absent) v.install_tpm();
    // Set on the installed TPM before generating, because the extends happen inside that call.
    if (c.tpm == Tpm::extend_fails) v.tpm.extend_status = EFI_DEVICE_ERROR;
    if (c.files & kCred) v.extra(u"a.cred", "c");
    if (c.files & kGlobal) v.fs.add_file(u"\\loader\\credentials\\g.cred", "g");
    if (c.files & kSysext) v.extra(u"s.raw", "s");
    // The name also ends in .raw, yet it must leave the sysext flag at -1.
    if (c.files & kConfext) v.extra(u"c.confext.raw", "c");

    int flags[3] = {c.in[0], c.in[1], c.in[2]};
    stub::generate_sidecar_initrds(&v.image, v.initrds, &flags[0], &flags[1], &flags[2]);
    EXPECT_EQ(flags[0], c.out[0]) << c.what;
    EXPECT_EQ(flags[1], c.out[1]) << c.what;
    EXPECT_EQ(flags[2], c.out[2]) << c.what;

    // Files without a TPM still give archives; a failed measurement gives none, whatever files
    // exist.
    const unsigned built = c.tpm == Tpm::extend_fails ? 0 : c.files;
    const size_t slots[] = {stub::INITRD_CREDENTIAL, stub::INITRD_GLOBAL_CREDENTIAL, stub::INITRD_SYSEXT,
                            stub::INITRD_CONFEXT};
    for (size_t i = 0; i < 4; i++)
      EXPECT_EQ(stub::iovec_is_set(v.initrds[slots[i]]), bool(built & (1u << i))) << c.what << " slot " << slots[i];
  }
}

// What pack_cpio does when it cannot get at the files: nothing there is an empty success; anything
// else is logged, returned, and leaves the caller's buffer alone.
TEST(CpioPack, NothingThereAndFailures) {
  // setup changes one thing about an otherwise working volume. message is null in the success
  // rows, where the console must stay empty.
  const struct {
    const char *what;
    std::function<void(Volume &)> setup;
    EFI_STATUS status;
    const char *message;
  } cases[] = {
      {"no device handle", [](Volume &v) { v.image.DeviceHandle = nullptr; }, EFI_SUCCESS, nullptr},
      {"device without a file system", [](Volume &v) { v.image.DeviceHandle = v.fw.new_handle(); }, EFI_SUCCESS,
       nullptr},
      {"no file path", [](Volume &v) { v.image.FilePath = nullptr; }, EFI_SUCCESS, nullptr},
      {"file path of other nodes",
       [](Volume &v) {
         // Replacing the path invalidates the old FilePath pointer, hence the new get(). The
         // leading hard drive node is what makes the path unusable for finding a side directory,
         // and that counts as nothing to pack.
         v.path = fake::DevicePath();
         v.path.hard_drive({1}).file(kImagePath).end();
         v.image.FilePath = v.path.get();
       },
       EFI_SUCCESS, nullptr},
      {"no side directory", [](Volume &v) { v.fs.add_file(u"\\EFI\\images\\other.cred", "x"); }, EFI_SUCCESS,
       nullptr},
      {"volume does not open", [](Volume &v) { v.fs.open_volume_status = EFI_MEDIA_CHANGED; }, EFI_MEDIA_CHANGED,
       "Unable to open root directory: Media changed"},
      {"side directory is a file", [](Volume &v) { v.fs.add_file(kExtraDir, "x"); }, EFI_LOAD_ERROR,
       "Failed to open extra directory of loaded image: Load error"},
      {"side directory without information",
       [](Volume &v) { v.fs.add_directory(kExtraDir).info_status = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR,
       "Failed to open extra directory of loaded image: Device error"},
      {"listing fails",
       [](Volume &v) {
         // Adding the file first also creates the side directory, which find() then returns.
         v.extra(u"a.cred", "a");
         v.fs.find(kExtraDir)->read_status = EFI_DEVICE_ERROR;
       },
       EFI_DEVICE_ERROR, "Failed to read extra directory of loaded image: Device error"},
      {"listing fails after an entry",
       [](Volume &v) {
         // The failure comes after one entry has been read; what was listed so far must be dropped
         // rather than packed as a partial archive.
         v.extra(u"a.cred", "a");
         v.extra(u"b.cred", "b");
         v.fs.find(kExtraDir)->read_status = EFI_VOLUME_CORRUPTED;
         v.fs.find(kExtraDir)->read_fail_after = 1;
       },
       EFI_VOLUME_CORRUPTED, "Failed to read extra directory of loaded image: Volume corrupt"},
      {"measurement fails",
       [](Volume &v) {
         // The archive has already been built when this fails, so the packer has to free it; the
         // Volume destructor would report it otherwise.
         v.install_tpm();
         v.tpm.extend_status = EFI_DEVICE_ERROR;
         v.extra(u"a.cred", "a");
       },
       EFI_DEVICE_ERROR, "Unable to add cpio TPM measurement for PCR 12 (Credentials initrd), ignoring: Device error"},
  };
  for (const auto &c : cases) {
    Volume v;
    c.setup(v);
    // Its address marks the caller's buffer, so a result left alone can be told from one cleared
    // to null.
    static char sentinel;
    stub::iovec ret = {&sentinel, 1};
    // Both start as true, so false shows that the packer wrote them, on failure as well as on
    // success.
    bool measured = true, built = true;
    EXPECT_EQ(v.pack_credentials(&ret, &measured, &built), c.status) << c.what;
    EXPECT_FALSE(built) << c.what;
    EXPECT_FALSE(measured) << c.what;
    if (c.status == EFI_SUCCESS) {
      // Success with nothing to pack still writes the result: an empty iovec replaces the
      // sentinel.
      EXPECT_EQ(ret.iov_base, nullptr) << c.what;
      EXPECT_EQ(ret.iov_len, 0u) << c.what;
      EXPECT_EQ(v.fw.console_text(), u"") << c.what;
    } else {
      // On failure nothing may be stored. The sentinel is not heap memory, so it must not go into
      // the Volume's slots either.
      EXPECT_EQ(ret.iov_base, &sentinel) << c.what;
      EXPECT_EQ(ret.iov_len, 1u) << c.what;
      EXPECT_NE(v.fw.console_utf8().find(c.message), std::string::npos) << c.what << ": " << v.fw.console_utf8();
    }
  }
}

TEST_F(CpioVolume, AnUnreadableFileCostsOnlyItself) {
  // Opening and listing still work for this file; only reading its contents fails.
  extra(u"a.cred", "lost").read_status = EFI_DEVICE_ERROR;
  extra(u"b.cred", "kept");

  stub::iovec archive = {};
  bool built = false;
  ASSERT_EQ(pack_credentials(&archive, nullptr, &built), EFI_SUCCESS);
  initrds[stub::INITRD_CREDENTIAL] = archive;
  EXPECT_TRUE(built);
  // b.cred gets inode 3: the file that could not be read leaves no gap in the numbering and no
  // partial entry.
  EXPECT_EQ(listing(slot(stub::INITRD_CREDENTIAL)),
            (std::vector<std::string>{"0000416d 1 .extra", "00004140 2 .extra/credentials",
                                      "00008100 3 .extra/credentials/b.cred"}));
  EXPECT_NE(fw.console_utf8().find("Failed to read a.cred, ignoring: Device error"), std::string::npos)
      << fw.console_utf8();
}

// The image's own sections as one-file archives below .extra, readable by all, not measured.
TEST_F(CpioVolume, EmbeddedSectionsBecomeOneFileArchives) {
  install_tpm();
  // Four section contents laid end to end without separators: 9, 26, 9 and 9 bytes at offsets 0,
  // 9, 35 and 44. An offset or size that is off by one would pull in a neighbour's byte.
  const std::string content = "{\"sig\":1}" "-----BEGIN PUBLIC KEY-----" "ID=fenro\n" "[Profile]";
  // The leading 0x1000 zero bytes make the offsets matter: reading from ImageBase without adding
  // one would give zeros.
  std::vector<uint8_t> base(0x1000 + content.size());
  std::memcpy(base.data() + 0x1000, content.data(), content.size());
  EFI_LOADED_IMAGE_PROTOCOL loaded{};
  loaded.ImageBase = base.data();
  stub::section_vector sections[stub::_SECTION_MAX] = {};
  // Fills an entry as a section lookup would, with offsets relative to ImageBase.
  auto place = [&](size_t index, size_t offset, size_t size) {
    sections[index] = {.memory_size = size, .memory_offset = 0x1000 + offset, .file_size = size, .file_offset = 0};
  };
  place(stub::SECTION_PCRSIG, 0, 9);
  place(stub::SECTION_PCRPKEY, 9, 26);
  place(stub::SECTION_OSREL, 35, 9);
  place(stub::SECTION_PROFILE, 44, 9);

  stub::generate_embedded_initrds(&loaded, sections, initrds);

  const struct {
    size_t slot;
    std::string name, data;
  } want[] = {
      {stub::INITRD_PCRSIG, ".extra/tpm2-pcr-signature.json", "{\"sig\":1}"},
      {stub::INITRD_PCRPKEY, ".extra/tpm2-pcr-public-key.pem", "-----BEGIN PUBLIC KEY-----"},
      {stub::INITRD_OSREL, ".extra/os-release", "ID=fenro\n"},
      {stub::INITRD_PROFILE, ".extra/profile", "[Profile]"},
  };
  for (const auto &w : want) {
    // The directory is inode 1 and the file inode 2 in every slot: each section gets an archive of
    // its own with its own numbering.
    EXPECT_EQ(listing(slot(w.slot)), (std::vector<std::string>{"0000416d 1 .extra", "00008124 2 " + w.name}));
    std::vector<Entry> entries = parse(slot(w.slot));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].data, w.data);
  }
  // A TPM is installed, so an empty event list means the archives were deliberately not measured.
  EXPECT_TRUE(tpm.events.empty());
  // The slots from microcode to configuration extensions come from elsewhere and must not be
  // touched.
  for (size_t i = stub::INITRD_UCODE; i <= stub::INITRD_CONFEXT; i++) EXPECT_FALSE(stub::iovec_is_set(initrds[i]));

  // Absent sections leave their slots empty; one that cannot be packed costs only its own slot.
  stub::initrds_free(initrds);
  sections[stub::SECTION_PCRPKEY] = {};
  sections[stub::SECTION_PROFILE] = {};
  // 2^32 bytes do not fit the filesize field. The refusal comes before any data is read, so the
  // small buffer behind it does not matter.
  sections[stub::SECTION_PCRSIG].memory_size = uint64_t{1} << 32;
  stub::generate_embedded_initrds(&loaded, sections, initrds);
  EXPECT_FALSE(stub::iovec_is_set(initrds[stub::INITRD_PCRSIG]));
  EXPECT_FALSE(stub::iovec_is_set(initrds[stub::INITRD_PCRPKEY]));
  EXPECT_FALSE(stub::iovec_is_set(initrds[stub::INITRD_PROFILE]));
  EXPECT_EQ(listing(slot(stub::INITRD_OSREL)), (std::vector<std::string>{"0000416d 1 .extra", "00008124 2 .extra/os-release"}));
  // The failure is logged under the name of the file, and the OS release archive after it is still
  // built.
  EXPECT_NE(fw.console_utf8().find("Failed to pack cpio file tpm2-pcr-signature.json: Load error"), std::string::npos)
      << fw.console_utf8();
}

TEST(CpioAssertions, ForbiddenArgumentsHalt) {
  char buf[16] = {};
  // The rows share these valid arguments by reference, so that the argument under test is the only
  // one that breaks a rule.
  uint32_t inode = 1;
  void *buffer = nullptr;
  size_t size = 0;
  EFI_LOADED_IMAGE_PROTOCOL image{};
  stub::iovec ret = {};
  stub::iovec initrds[stub::_INITRD_MAX] = {};
  stub::section_vector sections[stub::_SECTION_MAX] = {};
  int flag = -1;
  // expr is the source text of the assertion, so renaming a parameter or rewording a condition in
  // the stub requires a change here. A null pointer with size 0 is allowed as contents, which is
  // why such rows reach the later assertions.
  const struct {
    const char *expr;
    std::function<void()> call;
  } cases[] = {
      {"p", [&] { stub::write_cpio_word(nullptr, 0); }},
      {"p", [&] { stub::pad4(nullptr, buf); }},
      {"start", [&] { stub::pad4(buf, nullptr); }},
      {"p >= start", [&] { stub::pad4(buf, buf + 1); }},
      {"*f <= 0x7fu", [&] { stub::mangle_filename(buf, u"ok\u0080"); }},
      {"*f <= 0x7fu", [&] { stub::pack_cpio_one(u"\u00e9", nullptr, 0, "d", 0, &inode, &buffer, &size); }},
      {"fname", [&] { stub::pack_cpio_one(nullptr, nullptr, 0, "d", 0, &inode, &buffer, &size); }},
      {"contents || contents_size == 0", [&] { stub::pack_cpio_one(u"f", nullptr, 1, "d", 0, &inode, &buffer, &size); }},
      {"inode_counter", [&] { stub::pack_cpio_one(u"f", nullptr, 0, "d", 0, nullptr, &buffer, &size); }},
      {"cpio_buffer", [&] { stub::pack_cpio_one(u"f", nullptr, 0, "d", 0, &inode, nullptr, &size); }},
      {"cpio_buffer_size", [&] { stub::pack_cpio_one(u"f", nullptr, 0, "d", 0, &inode, &buffer, nullptr); }},
      {"inode_counter", [&] { stub::pack_cpio_dir("d", 0, nullptr, &buffer, &size); }},
      {"cpio_buffer", [&] { stub::pack_cpio_prefix("a/b", 0, &inode, nullptr, &size); }},
      {"cpio_buffer_size", [&] { stub::pack_cpio_prefix("a/b", 0, &inode, &buffer, nullptr); }},
      {"loaded_image", [&] { stub::pack_cpio(nullptr, nullptr, nullptr, nullptr, "d", 0, 0, 12, u"x", &ret, nullptr, nullptr); }},
      {"ret_buffer", [&] { stub::pack_cpio(&image, nullptr, nullptr, nullptr, "d", 0, 0, 12, u"x", nullptr, nullptr, nullptr); }},
      {"data || data_size == 0", [&] { stub::pack_cpio_literal(nullptr, 1, ".extra", u"f", 0555, 0444, &ret); }},
      {"target_filename", [&] { stub::pack_cpio_literal(buf, 1, ".extra", nullptr, 0555, 0444, &ret); }},
      {"loaded_image", [&] { stub::generate_sidecar_initrds(nullptr, initrds, &flag, &flag, &flag); }},
      {"loaded_image", [&] { stub::generate_embedded_initrds(nullptr, sections, initrds); }},
  };
  for (const auto &c : cases) {
    // A new console per row, so the message found must come from this call. It also has to live
    // until the buffer is freed below.
    fake::Firmware fw;
    expect_assertion(fw, c.expr, c.call);
    // A call may have allocated before it halted; freeing and resetting lets the next row start
    // from an empty archive.
    stub::free(buffer);
    buffer = nullptr;
    size = 0;
  }
}

// GNU cpio, as a stand-in for the kernel's unpacker, lists and extracts what the writer produced.
class CpioGnu : public CpioVolume {
 protected:
  // Scratch directory of one test; it stays empty when SetUp skips, and TearDown relies on that.
  std::string dir;

  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, but GoogleTest still calls TearDown.
    if (access("/usr/bin/cpio", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/cpio";
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char tmpl[] = "/tmp/cpio-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // The check keeps rm from being run with an empty path after a skipped or failed SetUp.
    if (!dir.empty()) EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
  }

  // Runs command in dir with the archive on its standard input; its output and exit status.
  std::pair<std::string, int> run(const std::string &archive, const std::string &command) {
    // Kept beside the out directory rather than inside it, so it cannot mix with extracted files.
    const std::string file = dir + "/archive.cpio";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before cpio reads it.
    std::ofstream(file, std::ios::binary).write(archive.data(), std::streamsize(archive.size()));
    // Standard error is merged into the output, so that messages such as the block count can be
    // checked and shown on failure.
    const std::string line = "cd '" + dir + "/out' && " + command + " < '" + file + "' 2>&1";
    // Has to happen before popen, since the command line begins by changing into this directory.
    EXPECT_EQ(std::system(("mkdir -p '" + dir + "/out'").c_str()), 0);
    FILE *p = popen(line.c_str(), "r");
    std::string out;
    char chunk[512];
    for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), p)) > 0;) out.append(chunk, n);
    // The wait status as pclose returns it; 0 means that the command exited normally with code 0.
    int status = pclose(p);
    return {out, status};
  }

  // Looks below out. A file that is absent and one that is empty both give an empty string.
  std::string read(const std::string &name) {
    std::ifstream in(dir + "/out/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Includes the file type bits, hence expectations such as 0100400. 0 stands for a path that
  // cannot be examined.
  unsigned mode_of(const std::string &name) {
    struct stat st;
    if (stat((dir + "/out/" + name).c_str(), &st) != 0) return 0;
    return st.st_mode;
  }
};

TEST_F(CpioGnu, ListsAndExtractsACredentialsArchive) {
  extra(u"b.cred", "bee");
  extra(u"A.cred", "a-secret\n");
  // A zero-length file makes sure an unpacker finds the next header when no data follows the name.
  extra(u"empty.cred", "");
  stub::iovec archive = {};
  ASSERT_EQ(pack_credentials(&archive), EFI_SUCCESS);
  initrds[stub::INITRD_CREDENTIAL] = archive;

  auto [listed, status] = run(slot(stub::INITRD_CREDENTIAL), "cpio -itv");
  EXPECT_EQ(status, 0) << listed;
  // In archive order: mode, owner, size and name of each entry ("ls -l" columns).
  std::vector<std::string> entries;
  std::istringstream lines(listed);
  // Nine words make an entry line; the closing block count has fewer and is skipped. Links, group
  // and date are read only to reach the name and are not compared.
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string mode, links, user, group, size, month, day, year, name;
    if (words >> mode >> links >> user >> group >> size >> month >> day >> year >> name)
      entries.push_back(mode + " " + user + " " + size + " " + name);
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"dr-xr-xr-x root 0 .extra", "dr-x------ root 0 .extra/credentials",
                                               "-r-------- root 9 .extra/credentials/A.cred",
                                               "-r-------- root 3 .extra/credentials/b.cred",
                                               "-r-------- root 0 .extra/credentials/empty.cred"}))
      << listed;
  // 120 for .extra, 132 for its subdirectory, 148 for A.cred with 9 bytes padded to 12, 140 for
  // b.cred, 140 for the empty file and 124 for the trailer make 804. cpio counts in blocks of 512,
  // so that is 2.
  EXPECT_EQ(archive.iov_len, 804u);
  EXPECT_NE(listed.find("2 blocks"), std::string::npos) << listed;

  // Unpacks the same archive into out, where contents and modes can be examined.
  auto [extracted, extract_status] = run(slot(stub::INITRD_CREDENTIAL), "cpio -id");
  EXPECT_EQ(extract_status, 0) << extracted;
  EXPECT_EQ(read(".extra/credentials/A.cred"), "a-secret\n");
  EXPECT_EQ(read(".extra/credentials/b.cred"), "bee");
  EXPECT_EQ(read(".extra/credentials/empty.cred"), "");
  // Octal 0100000 marks a regular file and 040000 a directory; the rest are the permissions given
  // to the packer.
  EXPECT_EQ(mode_of(".extra/credentials/A.cred"), 0100400u);
  EXPECT_EQ(mode_of(".extra/credentials"), 040500u);
}

TEST_F(CpioGnu, ExtractsAOneFileArchive) {
  stub::iovec archive = {};
  // 22 is 9 + 13 bytes, the two lines without the terminating NUL, which must not end up in the
  // file.
  ASSERT_EQ(stub::pack_cpio_literal("ID=fenro\nVERSION_ID=1\n", 22, ".extra", u"os-release", 0555, 0444, &archive),
            EFI_SUCCESS);
  initrds[stub::INITRD_OSREL] = archive;
  auto [out, status] = run(slot(stub::INITRD_OSREL), "cpio -id");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(read(".extra/os-release"), "ID=fenro\nVERSION_ID=1\n");
  // The modes passed to pack_cpio_literal must survive extraction: 0444 for the file and 0555 for
  // the directory made for it.
  EXPECT_EQ(mode_of(".extra/os-release"), 0100444u);
  EXPECT_EQ(mode_of(".extra"), 040555u);
}

}  // namespace
