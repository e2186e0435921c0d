/*
 * Reports the initrd's address, size and SHA-256, then lists its cpio members. report_initrd
 * hashes the range the boot parameters name and passes the same range to report_cpio_members,
 * which walks it header by header, bounding each length before using it.
 */
#include "common/sha256.h"
#include "debugcon.h"
#include "report.h"

namespace test_kernel {
namespace {

// cpio "newc": a 110-byte ASCII header ("070701", then 13 eight-digit hex fields), the name with
// its NUL, padding to 4 bytes, the data, padding to 4 bytes. "TRAILER!!!" ends one archive; joined
// archives follow it, possibly after zero padding.
constexpr size_t kCpioHeaderSize = 110;
// The magic and six fields come first, so these digits start at byte 54; the name size starts at
// 94.
constexpr size_t kCpioFileSizeField = 6 + 6 * 8;
constexpr size_t kCpioNameSizeField = 6 + 11 * 8;
constexpr size_t kMaxMembers = 512;

bool parse_hex8(const uint8_t *p, uint64_t *out) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    uint8_t c = p[i];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    value = value << 4 | digit;
  }
  *out = value;
  return true;
}

bool is_trailer(const uint8_t *name, uint64_t size) {
  const char kTrailer[] = "TRAILER!!!";
  // sizeof counts the NUL, as the header's name size does, so only 11 passes and the loop stays
  // inside the name.
  if (size != sizeof(kTrailer)) return false;
  for (size_t i = 0; i < sizeof(kTrailer); ++i)
    if (name[i] != static_cast<uint8_t>(kTrailer[i])) return false;
  return true;
}

constexpr uint64_t align4(uint64_t value) { return (value + 3) & ~uint64_t{3}; }

void report_cpio_members(const uint8_t *data, uint64_t size) {
  uint64_t at = 0, members = 0;
  while (at < size && members < kMaxMembers) {
    if (data[at] == 0) {  // padding between joined archives
      // Offsets here are multiples of 4, so one zero byte skips four: 112 goes to 116.
      at = align4(at + 1);
      continue;
    }
    const uint8_t *h = data + at;
    uint64_t file_size, name_size;
    // The length test must come first: it keeps the header reads in range and the later
    // subtraction from wrapping.
    if (size - at < kCpioHeaderSize || h[0] != '0' || h[1] != '7' || h[2] != '0' || h[3] != '7' || h[4] != '0' ||
        h[5] != '1' || !parse_hex8(h + kCpioFileSizeField, &file_size) || !parse_hex8(h + kCpioNameSizeField, &name_size) ||
        name_size == 0 || name_size > size - at - kCpioHeaderSize) {
      Line("initrd_cpio_error").hex(at);
      return;
    }
    const uint8_t *name = h + kCpioHeaderSize;
    uint64_t data_at = align4(at + kCpioHeaderSize + name_size);
    // Padding can carry data_at past the end, where size - data_at would wrap.
    if (data_at > size || file_size > size - data_at) {
      Line("initrd_cpio_error").hex(at);
      return;
    }
    // A trailer is neither listed nor counted, and the walk goes on to the next archive.
    if (!is_trailer(name, name_size))
      Line("initrd_cpio", members++).text(reinterpret_cast<const char *>(name), name_size - 1).str(",").dec(file_size);
    at = align4(data_at + file_size);
  }
  Line("initrd_cpio_count").dec(members);
}

}  // namespace

void report_initrd(const boot_protocol::boot_params &bp) {
  uint64_t address = boot_protocol::ramdisk_address(bp), size = boot_protocol::ramdisk_length(bp);
  Line("initrd_address").hex(address);
  Line("initrd_size").dec(size);
  if (address == 0 || size == 0) return;
  const auto *data = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
  fixture::Sha256 sha;
  sha.update(data, size);
  uint8_t digest[fixture::Sha256::kDigestSize];
  sha.finish(digest);
  Line("initrd_sha256").hex_bytes(digest, sizeof(digest));
  report_cpio_members(data, size);
}

}  // namespace test_kernel
