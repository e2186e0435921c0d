// Finding the ESP through the disk's GUID partition table: the header and entry checks of one copy
// of the table (try_gpt), the order in which the copies are tried, and the way back from the
// image's device to the firmware's handle of the ESP (partition_open), on 512-byte and 4 KiB
// sectors and on media that want aligned buffers.
#include "boot/files/part-discovery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "efi/media/gpt.h"
#include "fake/storage/fake-block-io.h"
#include "fake/firmware/fake-firmware.h"
#include "fake/storage/fake-gpt.h"

namespace {

constexpr EFI_GUID kEsp = EFI_PART_TYPE_EFI_SYSTEM_PART_GUID;
// Marker put into an output before a call. It differs from the block addresses these tests expect
// back, so finding it afterwards shows that the call wrote nothing there.
constexpr EFI_LBA kUnset = 0xDEADBEEF;

// Copies raw bytes into a vector, because the node holds the partition's GUID as a plain byte
// array while the fake holds an EFI_GUID, and the two have no common type to compare.
std::vector<uint8_t> bytes_of(const void *p, size_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  return std::vector<uint8_t>(b, b + n);
}

void expect_node_describes(const HARDDRIVE_DEVICE_PATH &node, uint32_t number, const fake::GptPartition &p) {
  EXPECT_EQ(node.Header.Type, MEDIA_DEVICE_PATH);
  EXPECT_EQ(node.Header.SubType, MEDIA_HARDDRIVE_DP);
  // The packed node is 4 header bytes, 4 for the number, 8 for the start, 8 for the size, 16 for
  // the signature and one each for the two type bytes: 42. Padding in the structure would show up
  // here.
  EXPECT_EQ(device_path_node_length(&node.Header), 42);
  EXPECT_EQ(node.PartitionNumber, number);
  EXPECT_EQ(node.PartitionStart, p.first);
  // A table entry names its last block inclusively while the node carries a count, hence the + 1:
  // blocks 100 to 2000 make 1901, and an entry from 600 to 600 makes 1.
  EXPECT_EQ(node.PartitionSize, p.last - p.first + 1);
  EXPECT_EQ(bytes_of(node.Signature, 16), bytes_of(&p.unique, 16));
  EXPECT_EQ(node.MBRType, MBR_TYPE_EFI_PARTITION_TABLE_HEADER);
  EXPECT_EQ(node.SignatureType, SIGNATURE_TYPE_GUID);
}

struct Geometry {
  uint32_t block_size;
  uint64_t blocks;
  uint32_t io_align;
};
// Each block size comes once without an alignment demand and once with 4096. With 512-byte blocks
// that alignment is larger than the block, so a buffer aligned merely to the block size would not
// be enough.
constexpr Geometry kGeometries[] = {{512, 4096, 0}, {512, 4096, 4096}, {4096, 1024, 0}, {4096, 1024, 4096}};

std::string name_of(const Geometry &g) {
  return std::to_string(g.block_size) + "-byte blocks, IoAlign " + std::to_string(g.io_align);
}

TEST(EspTryGpt, FindsTheEspInEitherCopyInWholeAlignedBlocks) {
  for (const Geometry &g : kGeometries) {
    SCOPED_TRACE(name_of(g));
    fake::Firmware fw;
    fake::GptDisk d(g.block_size, g.blocks);
    d.disk.media.IoAlign = g.io_align;
    const EFI_LBA last = d.disk.media.LastBlock;

    for (EFI_LBA lba : {EFI_LBA{1}, last}) {
      // The log is emptied for each copy, so that the count of two and the indices below belong to
      // this call alone.
      d.disk.reads.clear();
      EFI_LBA backup = kUnset;
      HARDDRIVE_DEVICE_PATH node = {};
      ASSERT_EQ(stub::try_gpt(&kEsp, d.block_io(), lba, &backup, &node), EFI_SUCCESS) << lba;
      expect_node_describes(node, 2, d.esp());
      // Each header names the other copy: the one at LBA 1 gives the last block, the one in the
      // last block gives 1.
      EXPECT_EQ(backup, lba == 1 ? last : 1);

      // The header in one block (its 512 bytes rounded up), then the 16 KiB entry array.
      ASSERT_EQ(d.disk.reads.size(), 2u);
      EXPECT_EQ(d.disk.reads[0].lba, lba);
      EXPECT_EQ(d.disk.reads[0].size, std::max<UINTN>(512, g.block_size));
      // The primary's array follows its header directly. The backup's lies in front of its header,
      // at a distance that depends on the block size: 16 KiB are 32 blocks of 512 bytes but only 4
      // blocks of 4096.
      EXPECT_EQ(d.disk.reads[1].lba, lba == 1 ? 2 : d.backup_entries_lba());
      EXPECT_EQ(d.disk.reads[1].size, 128u * 128u);
      for (const fake::BlockReadCall &r : d.disk.reads) {
        EXPECT_EQ(r.status, EFI_SUCCESS);
        EXPECT_EQ(r.media_id, fake::Disk::kMediaId);
      }
    }
    // The other type is found as well, and a type nobody has is not.
    HARDDRIVE_DEVICE_PATH node = {};
    // A null pointer for the backup LBA is accepted by a caller that has no use for it. The data
    // partition is entry 1, in front of the ESP, so the type passed in decides the match, not the
    // position.
    ASSERT_EQ(stub::try_gpt(&fake::GptDisk::kDataType, d.block_io(), 1, nullptr, &node), EFI_SUCCESS);
    expect_node_describes(node, 1, d.gpt.partitions[0]);
    constexpr EFI_GUID kNobody = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(stub::try_gpt(&kNobody, d.block_io(), 1, nullptr, &node), EFI_NOT_FOUND);
    EXPECT_EQ(fw.memory_problems(), "");
  }
}

// Each header check on its own: the header is changed, its checksum made right again (except where
// the checksum is the point), and the header at LBA 1 read. AlternateLBA is set to a marker first:
// it is handed out before any check.
TEST(EspTryGpt, HeaderChecks) {
  using Header = EFI_PARTITION_TABLE_HEADER;
  // The values sit at the edges of the accepted ranges. A header size of 91 is one below the 92
  // bytes of the structure. An entry size of 192 is a multiple of 64 but not 128 times a power of
  // two; 4224 is 33 times 128 and above the limit of 4096. An entry size of 2^31 is a power of
  // two, yet times 128 entries it gives 2^38 bytes, more than 32 bits hold.
  struct Case {
    const char *name;
    std::function<void(Header &)> change;
    EFI_STATUS want;
    // Recomputing is the default because a stale checksum alone gets a header refused, and a case
    // would then pass without its own field ever being looked at.
    bool fix_crc = true;
  } cases[] = {
      {"unchanged", [](Header &) {}, EFI_SUCCESS},
      {"signature", [](Header &h) { h.Header.Signature ^= 1; }, EFI_NOT_FOUND},
      {"header size 91", [](Header &h) { h.Header.HeaderSize = 91; }, EFI_NOT_FOUND},
      {"header size 512, the most", [](Header &h) { h.Header.HeaderSize = 512; }, EFI_SUCCESS},
      {"header size 513", [](Header &h) { h.Header.HeaderSize = 513; }, EFI_NOT_FOUND},
      {"revision 1.1", [](Header &h) { h.Header.Revision = 0x00010001; }, EFI_NOT_FOUND},
      {"revision 2.0", [](Header &h) { h.Header.Revision = 0x00020000; }, EFI_NOT_FOUND},
      {"checksum", [](Header &h) { h.Header.CRC32 ^= 0x100; }, EFI_NOT_FOUND, false},
      {"checksum of a field it covers", [](Header &h) { h.FirstUsableLBA++; }, EFI_NOT_FOUND, false},
      {"MyLBA", [](Header &h) { h.MyLBA = 2; }, EFI_NOT_FOUND},
      {"entry size 0", [](Header &h) { h.SizeOfPartitionEntry = 0; }, EFI_NOT_FOUND},
      {"entry size 64", [](Header &h) { h.SizeOfPartitionEntry = 64; }, EFI_NOT_FOUND},
      {"entry size 192", [](Header &h) { h.SizeOfPartitionEntry = 192; }, EFI_NOT_FOUND},
      {"entry size 4224", [](Header &h) { h.SizeOfPartitionEntry = 4224; }, EFI_NOT_FOUND},
      {"entry size 2^31", [](Header &h) { h.SizeOfPartitionEntry = 0x80000000; }, EFI_NOT_FOUND},
      {"no entries", [](Header &h) { h.NumberOfPartitionEntries = 0; }, EFI_NOT_FOUND},
      {"1025 entries", [](Header &h) { h.NumberOfPartitionEntries = 1025; }, EFI_NOT_FOUND},
      {"4 billion entries", [](Header &h) { h.NumberOfPartitionEntries = 0xFFFFFFFF; }, EFI_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fake::Firmware fw;
    fake::GptDisk d;
    Header h = fake::read_gpt_header(d.disk, 1);
    h.AlternateLBA = 777;
    c.change(h);
    fake::write_gpt_header(d.disk, 1, h, c.fix_crc);

    EFI_LBA backup = kUnset;
    HARDDRIVE_DEVICE_PATH node = {};
    EXPECT_EQ(stub::try_gpt(&kEsp, d.block_io(), 1, &backup, &node), c.want);
    // Even a header with a bad signature leaves 777 here, so the status, not this value, tells a
    // caller whether the header passed.
    EXPECT_EQ(backup, 777u);
    // A header that fails its checks has its entry array left unread.
    EXPECT_EQ(d.disk.reads.size(), c.want == EFI_SUCCESS ? 2u : 1u);
    EXPECT_EQ(fw.memory_problems(), "");
  }
}

TEST(EspTryGpt, EntryArrayAndScan) {
  constexpr EFI_GUID kUnique3 = {0x33333333, 0x3333, 0x4333, {0x83, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33}};
  // Two kinds of change are used. Writing to the blocks directly leaves the stored checksum as it
  // was, so the array no longer fits it. Editing d.gpt has no effect on the disk until write_gpt
  // lays the table out again with matching checksums. The checksum covers unused entries too: byte
  // 127 * 128 = 16256 starts the last of the 128. LBA 5 lies inside the array's blocks 2 to 33, so
  // one bad block fails the whole array.
  struct Case {
    const char *name;
    std::function<void(fake::GptDisk &)> change;
    EFI_STATUS want;
    uint32_t want_number = 0;  // of the partition found
  } cases[] = {
      {"an entry byte changed",
       [](fake::GptDisk &d) { d.disk.block(2)[200] ^= 1; }, EFI_CRC_ERROR},
      {"an unused entry changed",
       [](fake::GptDisk &d) { d.disk.block(2)[127 * 128] ^= 1; }, EFI_CRC_ERROR},
      {"the array unreadable",
       [](fake::GptDisk &d) { d.disk.read_errors[5] = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR},
      {"no ESP",
       [](fake::GptDisk &d) {
         // The ESP is the last partition of the default table, so dropping the last one leaves
         // only the data partition.
         d.gpt.partitions.pop_back();
         fake::write_gpt(d.disk, d.gpt);
       },
       EFI_NOT_FOUND},
      {"an ESP ending before it starts is passed over",
       [&](fake::GptDisk &d) {
         // This takes the place of the data partition in entry 1. Its size would come out as 599 -
         // 600 + 1 = 0 blocks; the scan goes on and finds the regular ESP in entry 2.
         d.gpt.partitions[0] = {kEsp, kUnique3, 600, 599};
         fake::write_gpt(d.disk, d.gpt);
       },
       EFI_SUCCESS, 2},
      {"an ESP of one block",
       [&](fake::GptDisk &d) {
         // First and last may be equal. Entry 2 still holds an ESP as well, so the expected number
         // 1 also shows that the first match wins.
         d.gpt.partitions[0] = {kEsp, kUnique3, 600, 600};
         fake::write_gpt(d.disk, d.gpt);
       },
       EFI_SUCCESS, 1},
      {"256-byte entries",
       [](fake::GptDisk &d) {
         // The step through the array has to follow the header's entry size: entry 2 now starts at
         // byte 256, and a fixed step of 128 would land in the middle of entry 1.
         d.gpt.entry_size = 256;
         d.gpt.entry_count = 4;
         fake::write_gpt(d.disk, d.gpt);
       },
       EFI_SUCCESS, 2},
      {"16 entries of 4096 bytes, the largest entry",
       [](fake::GptDisk &d) {
         d.gpt.entry_size = 4096;
         d.gpt.entry_count = 16;
         fake::write_gpt(d.disk, d.gpt);
       },
       EFI_SUCCESS, 2},
      {"the ESP in the last of 1024 entries",
       [&](fake::GptDisk &d) {
         // The array grows to 1024 * 128 bytes = 128 KiB, or 256 blocks from LBA 2 on, so the new
         // partition at 700 stays clear of it.
         d.gpt.entry_count = 1024;
         d.gpt.partitions.resize(1024);
         d.gpt.partitions[1023] = {kEsp, kUnique3, 700, 800};
         // The regular ESP in entry 2 has to go, or the scan would stop there and never reach the
         // last entry.
         d.gpt.partitions[1] = {};
         fake::write_gpt(d.disk, d.gpt);
       },
       EFI_SUCCESS, 1024},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fake::Firmware fw;
    fake::GptDisk d;
    c.change(d);
    HARDDRIVE_DEVICE_PATH node = {};
    ASSERT_EQ(stub::try_gpt(&kEsp, d.block_io(), 1, nullptr, &node), c.want);
    if (c.want == EFI_SUCCESS) {
      EXPECT_EQ(node.PartitionNumber, c.want_number);
      // Partition numbers start at 1 and the vector at 0: number 1024 is partitions[1023].
      expect_node_describes(node, c.want_number, d.gpt.partitions[c.want_number - 1]);
    }
    EXPECT_EQ(fw.memory_problems(), "");
  }
}

TEST(EspTryGpt, MediumFailuresAreTheMediums) {
  // These failures carry a status other than the EFI_NOT_FOUND of a bad header. The difference
  // matters to partition_open, which ends its search on a bad header but goes on to another copy
  // after a read error.
  struct Case {
    const char *name;
    std::function<void(fake::Disk &)> change;
    EFI_STATUS want;
  } cases[] = {
      {"header block unreadable", [](fake::Disk &disk) { disk.read_errors[1] = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR},
      {"no block size", [](fake::Disk &disk) { disk.media.BlockSize = 0; }, EFI_UNSUPPORTED},
      {"an alignment that is no power of two", [](fake::Disk &disk) { disk.media.IoAlign = 24; }, EFI_UNSUPPORTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fake::Firmware fw;
    fake::GptDisk d;
    c.change(d.disk);
    EFI_LBA backup = kUnset;
    HARDDRIVE_DEVICE_PATH node = {};
    EXPECT_EQ(stub::try_gpt(&kEsp, d.block_io(), 1, &backup, &node), c.want);
    // Nothing was read, so there is no AlternateLBA to pass on.
    EXPECT_EQ(backup, kUnset);
    EXPECT_EQ(fw.memory_problems(), "");
  }
  // A pool that cannot hold the entry array fails the attempt, it does not halt.
  fake::Firmware fw;
  fake::GptDisk d;
  // The limit is the array's exact size, 16384 bytes. The header's smaller buffer is still
  // granted, so the failure strikes after the header has passed.
  fw.pool.fail_when([](const fake::PoolRequest &r) { return r.size >= 128 * 128; });
  HARDDRIVE_DEVICE_PATH node = {};
  EXPECT_EQ(stub::try_gpt(&kEsp, d.block_io(), 1, nullptr, &node), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST(EspPartitionOpen, FindsTheFirmwaresEspHandleFromAnyPartitionOfTheDisk) {
  for (const Geometry &g : kGeometries) {
    SCOPED_TRACE(name_of(g));
    fake::Firmware fw;
    fake::GptDisk d(g.block_size, g.blocks);
    d.disk.media.IoAlign = g.io_align;
    // Both partitions hang off the same disk path, so starting from the data partition must lead
    // to the same table and the same ESP as starting from the ESP itself.
    for (EFI_HANDLE device : {d.esp_handle, d.data_handle}) {
      EFI_HANDLE found = nullptr;
      EXPECT_TRUE(stub::partition_open(&kEsp, device, &found));
      EXPECT_EQ(found, d.esp_handle);
    }
    EXPECT_EQ(fw.memory_problems(), "");
  }
}

TEST(EspPartitionOpen, ConnectsTheDiskSoThatItsPartitionsExist) {
  fake::Firmware fw;
  fake::GptDisk d(512, 4096, /*need_connect=*/true);
  // The image's own device: a handle of its own on the data partition's path.
  std::vector<uint8_t> path = d.disk.partition_path(d.data_handle);
  EFI_HANDLE device = fw.protocols.install(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, path.data());

  EFI_HANDLE found = nullptr;
  EXPECT_TRUE(stub::partition_open(&kEsp, device, &found));
  EXPECT_EQ(found, d.esp_handle);
  // One element means that the disk is connected once, not again for each copy of the table or
  // each partition.
  EXPECT_EQ(d.disk.connect_calls, std::vector<bool>{true});
  EXPECT_EQ(fw.memory_problems(), "");
}

// The copies tried, as the LBAs read: a header, then its entry array when the header is sound.
// Only an unreadable copy or an entry array with a bad checksum sends the search on.
TEST(EspPartitionOpen, TriesPrimaryThenBackupThenLastBlock) {
  // The backup array takes 128 * 128 / 512 = 32 blocks, directly in front of the header in the
  // last block: 4063 to 4094.
  constexpr EFI_LBA kLast = 4095, kBackupEntries = 4095 - 32;
  // Changes a field of the primary header and writes it back with a fitting checksum, so that only
  // the changed field can influence the search. The backup copy stays as it was.
  auto primary = [](fake::GptDisk &d, const std::function<void(EFI_PARTITION_TABLE_HEADER &)> &change) {
    EFI_PARTITION_TABLE_HEADER h = fake::read_gpt_header(d.disk, 1);
    change(h);
    fake::write_gpt_header(d.disk, 1, h);
  };
  // Flips the first byte of an array while the header keeps the old array checksum. The header
  // itself stays sound, so the array is still read, and only then does the copy fail.
  auto break_entries = [](fake::GptDisk &d, EFI_LBA lba) { d.disk.block(lba)[0] ^= 0xFF; };
  struct Case {
    const char *name;
    std::function<void(fake::GptDisk &)> change;
    bool found;
    std::vector<EFI_LBA> reads;
  } cases[] = {
      {"primary sound", [](fake::GptDisk &) {}, true, {1, 2}},
      {"primary with a bad signature ends the search",
       [&](fake::GptDisk &d) { primary(d, [](auto &h) { h.Header.Signature = 0; }); }, false, {1}},
      {"primary unreadable: no backup LBA is known, the last block is read",
       [](fake::GptDisk &d) { d.disk.read_errors[1] = EFI_DEVICE_ERROR; }, true, {1, kLast, kBackupEntries}},
      {"primary entries corrupt: the backup it names",
       [&](fake::GptDisk &d) { break_entries(d, 2); }, true, {1, 2, kLast, kBackupEntries}},
      {"primary entries unreadable: the backup it names",
       [](fake::GptDisk &d) { d.disk.read_errors[2] = EFI_DEVICE_ERROR; }, true, {1, 2, kLast, kBackupEntries}},
      {"AlternateLBA 0: straight to the last block",
       [&](fake::GptDisk &d) {
         // Block 0 holds no copy of the table, and the expected list shows that it is not read.
         // The entries are broken too, because with a sound primary the search would end at {1, 2}
         // and AlternateLBA would play no part.
         primary(d, [](auto &h) { h.AlternateLBA = 0; });
         break_entries(d, 2);
       },
       true, {1, 2, kLast, kBackupEntries}},
      {"AlternateLBA unreadable: then the last block",
       [&](fake::GptDisk &d) {
         // Block 3000 exists but fails to read. The attempt still appears in the log, and the
         // search then falls back on the last block, where the sound backup is.
         primary(d, [](auto &h) { h.AlternateLBA = 3000; });
         break_entries(d, 2);
         d.disk.read_errors[3000] = EFI_DEVICE_ERROR;
       },
       true, {1, 2, 3000, kLast, kBackupEntries}},
      {"AlternateLBA past the disk: then the last block",
       [&](fake::GptDisk &d) {
         // 1 << 20 is 1048576, far beyond the last block 4095. The read is issued all the same and
         // fails, which counts like an unreadable copy.
         primary(d, [](auto &h) { h.AlternateLBA = 1 << 20; });
         break_entries(d, 2);
       },
       true, {1, 2, 1 << 20, kLast, kBackupEntries}},
      {"AlternateLBA names no header: the search ends there",
       [&](fake::GptDisk &d) {
         // Here block 3000 reads well but holds no header, which gives the same result as a bad
         // signature: the search stops, although a sound backup sits in the last block.
         primary(d, [](auto &h) { h.AlternateLBA = 3000; });
         break_entries(d, 2);
       },
       false, {1, 2, 3000}},
      {"both copies corrupt: the last block is the backup, not read twice",
       [&](fake::GptDisk &d) {
         break_entries(d, 2);
         break_entries(d, kBackupEntries);
       },
       false, {1, 2, kLast, kBackupEntries}},
      {"primary without an ESP: the backup that has one is not tried",
       [](fake::GptDisk &d) {
         // Works on a copy of the table and writes only the primary's array and header, so the
         // backup on the disk still lists the ESP.
         fake::Gpt without = d.gpt;
         without.partitions.pop_back();
         std::vector<uint8_t> array = fake::gpt_entry_array(without);
         d.disk.write(2, array.data(), array.size());
         EFI_PARTITION_TABLE_HEADER h = fake::read_gpt_header(d.disk, 1);
         // The array's checksum goes in before the header is written, because the header's own
         // checksum covers this field. In the other order the header would be refused and the
         // array never read.
         h.PartitionEntryArrayCRC32 = fake::gpt_crc32(array.data(), array.size());
         fake::write_gpt_header(d.disk, 1, h);
       },
       false, {1, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fake::Firmware fw;
    fake::GptDisk d;
    c.change(d);
    EFI_HANDLE found = nullptr;
    // Starting from the ESP's own handle is no shortcut: the answer comes from the table, so the
    // last case fails although the device is an ESP.
    EXPECT_EQ(stub::partition_open(&kEsp, d.esp_handle, &found), c.found);
    if (c.found) EXPECT_EQ(found, d.esp_handle);
    EXPECT_EQ(d.disk.read_lbas(), c.reads);
    EXPECT_EQ(fw.memory_problems(), "");
  }
}

TEST(EspPartitionOpen, DevicesAndDisksThatDoNotLeadToAnEsp) {
  struct Case {
    const char *name;
    // Prepares the disk and returns the device to start from. It is a function because the handles
    // belong to objects made anew for each case. An empty list of reads means that the lookup gave
    // up before touching the disk.
    std::function<EFI_HANDLE(fake::Firmware &, fake::GptDisk &)> device;
    std::vector<EFI_LBA> reads;
  } cases[] = {
      {"no device path", [](fake::Firmware &fw, fake::GptDisk &) { return fw.new_handle(); }, {}},
      {"no hard-drive node: the whole disk", [](fake::Firmware &, fake::GptDisk &d) { return d.disk_handle; }, {}},
      {"the disk has no Block I/O",
       [](fake::Firmware &fw, fake::GptDisk &d) {
         fw.protocols.uninstall(d.disk_handle, EFI_BLOCK_IO_PROTOCOL_GUID);
         return d.esp_handle;
       },
       {}},
      {"the disk claims to be a partition",
       [](fake::Firmware &, fake::GptDisk &d) {
         d.disk.media.LogicalPartition = TRUE;
         return d.esp_handle;
       },
       {}},
      {"no medium",
       [](fake::Firmware &, fake::GptDisk &d) {
         d.disk.media.MediaPresent = FALSE;
         return d.esp_handle;
       },
       {}},
      {"a disk of two blocks",
       [](fake::Firmware &, fake::GptDisk &d) {
         // Only blocks 0 and 1 remain, so the primary header would itself be the last block, with
         // no room for an entry array or a second copy.
         d.disk.media.LastBlock = 1;
         return d.esp_handle;
       },
       {}},
      // LocateDevicePath would settle for the disk, whose path begins the ESP's.
      {"no firmware handle for the ESP",
       [](fake::Firmware &fw, fake::GptDisk &d) {
         // The table is read and the ESP found in it, hence {1, 2}; the failure comes afterwards,
         // when its path is looked up. A handle that matches only the beginning of the path must
         // not be accepted.
         fw.protocols.uninstall(d.esp_handle, EFI_BLOCK_IO_PROTOCOL_GUID);
         return d.data_handle;
       },
       {1, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fake::Firmware fw;
    fake::GptDisk d;
    EFI_HANDLE device = c.device(fw, d);
    EFI_HANDLE found = nullptr;
    EXPECT_FALSE(stub::partition_open(&kEsp, device, &found));
    // A failed lookup leaves the caller's handle as it was.
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(d.disk.read_lbas(), c.reads);
    EXPECT_EQ(fw.memory_problems(), "");
  }
}

// The partition's node is the last hard-drive node of the path: the disk path is everything before
// it, whatever other media nodes come first.
TEST(EspPartitionOpen, CutsThePathAtItsLastHardDriveNode) {
  fake::Firmware fw;
  fake::Disk disk(512, 4096);
  fake::Gpt gpt;
  gpt.partitions = {{kEsp, fake::GptDisk::kEspUnique, 100, 2000}};
  fake::write_gpt(disk, gpt);
  // A disk inside a partition of another disk, as a virtual disk file would be.
  HARDDRIVE_DEVICE_PATH outer = fake::gpt_partition_node(3, 5000, 90000, fake::GptDisk::kDataUnique);
  // The node builder takes type, subtype and payload separately, so the 4 header bytes are skipped
  // below and the remaining 38 are passed on.
  const auto *o = reinterpret_cast<const uint8_t *>(&outer);
  fake::DevicePath nested;
  nested.node(ACPI_DEVICE_PATH, 1, {0xd0, 0x41, 0x03, 0x0a, 0, 0, 0, 0})
      .node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, std::vector<uint8_t>(o + 4, o + sizeof(outer)))
      .node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, std::vector<uint8_t>(16, 0x42))
      .end();
  disk.install(nested);
  // The node has to agree with the one built from the table entry: number 1, start 100, size 2000
  // - 100 + 1 = 1901 and the same unique GUID. A difference in one of them would leave the ESP
  // without a matching handle.
  EFI_HANDLE esp = disk.add_partition(fake::gpt_partition_node(1, 100, 1901, fake::GptDisk::kEspUnique));

  EFI_HANDLE found = nullptr;
  EXPECT_TRUE(stub::partition_open(&kEsp, esp, &found));
  EXPECT_EQ(found, esp);
  EXPECT_EQ(fw.memory_problems(), "");
}

}  // namespace
