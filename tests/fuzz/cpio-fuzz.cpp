// Arbitrary directory-entry names beside the image: the listing filter keeps exactly the names an
// archive can carry, each kept name comes out of the archive as its ASCII bytes below the target
// directory, and pack_cpio over a volume of such names packs exactly the kept ones, in code-unit
// order, in well-framed entries.
//
// Input: one byte of directory bits (name i is a directory when bit i % 8 is set), then UTF-16LE
// units; a NUL unit ends each name.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "boot/initrd/cpio.h"
#include "boot/core/memory.h"
#include "fake/storage/fake-device-path.h"
#include "fake/storage/fake-file-system.h"
#include "fake/firmware/fake-firmware.h"

namespace {

#define CHECK(x)                  \
  do {                            \
    if (!(x)) __builtin_trap(); \
  } while (0)

constexpr size_t kMaxNames = 32;

char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; }

bool ends_with_folded(std::u16string_view s, std::u16string_view suffix) {
  if (suffix.size() > s.size()) return false;
  for (size_t i = 0; i < suffix.size(); i++)
    if (fold(s[s.size() - suffix.size() + i]) != fold(suffix[i])) return false;
  return true;
}

// The filter's rules, restated.
bool reference_wanted(std::u16string_view name, bool directory, const char16_t *match, const char16_t *exclude) {
  if (name.size() >= 256 || directory) return false;
  if (!name.empty() && name[0] == u'.') return false;
  if (match && !ends_with_folded(name, match)) return false;
  if (exclude && ends_with_folded(name, exclude)) return false;
  return std::all_of(name.begin(), name.end(), [](char16_t c) { return c <= 0x7F; });
}

uint32_t hex_field(const char *p) {
  uint32_t v = 0;
  for (int i = 0; i < 8; i++) {
    char c = p[i];
    CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    v = v << 4 | uint32_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// The entry names of a newc archive, checking its framing up to the trailer at its very end.
std::vector<std::string> archive_names(const char *a, size_t size) {
  std::vector<std::string> names;
  size_t at = 0;
  for (;;) {
    CHECK(at % 4 == 0 && size - at >= 110 && std::memcmp(a + at, "070701", 6) == 0);
    uint32_t filesize = hex_field(a + at + 54), namesize = hex_field(a + at + 94);
    CHECK(namesize > 0 && at + 110 + namesize <= size && a[at + 110 + namesize - 1] == 0);
    std::string name(a + at + 110, namesize - 1);
    CHECK(name.find('\0') == std::string::npos);
    size_t data = (at + 110 + namesize + 3) & ~size_t{3};
    at = (data + filesize + 3) & ~size_t{3};
    CHECK(at <= size);
    if (name == "TRAILER!!!") {
      CHECK(at == size);
      return names;
    }
    names.push_back(std::move(name));
  }
}

std::string ascii(std::u16string_view s) { return {s.begin(), s.end()}; }

// The four sidecar filters, and none at all.
struct Filter {
  const char16_t *match, *exclude;
};
constexpr Filter kFilters[] = {
    {u".cred", nullptr}, {u".raw", u".confext.raw"}, {u".confext.raw", nullptr}, {nullptr, nullptr}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t directory_bits = data[0];
  std::vector<std::u16string> names(1);
  for (size_t i = 1; i + 1 < size && names.size() <= kMaxNames; i += 2) {
    char16_t c = char16_t(data[i] | data[i + 1] << 8);
    if (c == 0)
      names.emplace_back();
    else
      names.back().push_back(c);
  }

  fake::Firmware fw;

  // The filter alone, over a buffer as long as a directory entry's smallest name field, or the
  // name's own length when that is longer.
  for (size_t i = 0; i < names.size(); i++) {
    std::vector<char16_t> field(std::max<size_t>(names[i].size() + 1, 256), 0);
    std::copy(names[i].begin(), names[i].end(), field.begin());
    bool directory = directory_bits >> (i % 8) & 1;
    for (const Filter &f : kFilters) {
      bool kept = stub::cpio_entry_wanted(field.data(), directory ? EFI_FILE_DIRECTORY : 0, f.match, f.exclude);
      CHECK(kept == reference_wanted(names[i], directory, f.match, f.exclude));
      if (!kept || names[i].empty()) continue;

      // A kept name is packable, and comes out as its ASCII bytes.
      uint32_t inode = 1;
      void *buffer = nullptr;
      size_t buffer_size = 0;
      CHECK(stub::pack_cpio_one(field.data(), "x", 1, ".extra/t", 0400, &inode, &buffer, &buffer_size) ==
            EFI_SUCCESS);
      CHECK(stub::pack_cpio_dir("end", 0555, &inode, &buffer, &buffer_size) == EFI_SUCCESS);
      CHECK(buffer_size % 4 == 0 && inode == 3);
      // With a trailer of its own, the archive reads back.
      std::string archive(static_cast<const char *>(buffer), buffer_size);
      archive.append(stub::cpio_trailer, stub::kCpioTrailerSize);
      std::vector<std::string> got = archive_names(archive.data(), archive.size());
      CHECK(got.size() == 2 && got[0] == ".extra/t/" + ascii(names[i]) && got[1] == "end");
      stub::free(buffer);
    }
  }

  // The same names as files (or directories) in the side directory of an image.
  fake::FileSystem fs;
  EFI_HANDLE device = fs.install();
  fake::DevicePath path;
  path.file(u"\\EFI\\uki.efi").end();
  EFI_LOADED_IMAGE_PROTOCOL image{};
  image.DeviceHandle = device;
  image.FilePath = path.get();
  fs.add_directory(u"\\EFI\\uki.efi.extra.d");

  std::vector<std::u16string> placed;
  std::vector<std::string> want;
  for (size_t i = 0; i < names.size(); i++) {
    const std::u16string &n = names[i];
    // What the fake volume cannot hold as one entry: empty names, separators, the dot entries, and
    // names equal to one already there but for case.
    if (n.empty() || n.find(u'\\') != std::u16string::npos || n == u"." || n == u"..") continue;
    if (std::any_of(placed.begin(), placed.end(), [&](const std::u16string &p) {
          return p.size() == n.size() && ends_with_folded(p, n);
        }))
      continue;
    placed.push_back(n);
    bool directory = directory_bits >> (i % 8) & 1;
    std::u16string full = u"\\EFI\\uki.efi.extra.d\\" + n;
    if (directory)
      fs.add_directory(full);
    else
      fs.add_file(full, "content");
    if (reference_wanted(n, directory, u".cred", nullptr)) want.push_back(".extra/credentials/" + ascii(n));
  }
  // Code-unit order of the UTF-16 names is byte order of their ASCII forms.
  std::sort(want.begin(), want.end());

  stub::iovec archive = {};
  bool measured = true, built = false;
  CHECK(stub::pack_cpio(&image, nullptr, u".cred", nullptr, ".extra/credentials", 0500, 0400, 12,
                        u"Credentials initrd", &archive, &measured, &built) == EFI_SUCCESS);
  CHECK(!measured);
  if (want.empty()) {
    CHECK(!built && archive.iov_base == nullptr && archive.iov_len == 0);
  } else {
    CHECK(built);
    std::vector<std::string> got = archive_names(static_cast<const char *>(archive.iov_base), archive.iov_len);
    CHECK(got.size() == want.size() + 2 && got[0] == ".extra" && got[1] == ".extra/credentials");
    CHECK(std::equal(want.begin(), want.end(), got.begin() + 2));
    stub::free(archive.iov_base);
  }
  CHECK(fs.open_handles() == 0);
  CHECK(fw.memory_problems().empty());
  return 0;
}
