"""GPT disks holding one FAT ESP partition, written byte by byte: a protective MBR, the primary
header and entry array at the start, the backup copies at the end, CRC32s over both. OVMF then
reaches the ESP through a hard-drive device-path node that carries the partition's unique GUID."""

import struct
import uuid
import zlib
from pathlib import Path

SECTOR = 512
ESP_TYPE_GUID = uuid.UUID("c12a7328-f81f-11d2-ba4b-00a0c93ec93b")
_N_ENTRIES = 128
_ENTRY_SIZE = 128
_ENTRY_SECTORS = _N_ENTRIES * _ENTRY_SIZE // SECTOR  # 32
FIRST_PARTITION_LBA = 2048  # 1 MiB, as partitioning tools align it
# The byte offset of the ESP in the disk, for mtools' "image@@offset".
PARTITION_OFFSET = FIRST_PARTITION_LBA * SECTOR


def _header(current: int, backup: int, first_usable: int, last_usable: int, disk_guid: uuid.UUID,
            entries_lba: int, entries_crc: int) -> bytes:
    fields = [b"EFI PART", 0x00010000, 92, 0, 0, current, backup, first_usable, last_usable,
              disk_guid.bytes_le, entries_lba, _N_ENTRIES, _ENTRY_SIZE, entries_crc]
    fmt = "<8sIIII QQQQ 16s QII I"
    raw = struct.pack(fmt, *fields)
    fields[3] = zlib.crc32(raw)
    return struct.pack(fmt, *fields).ljust(SECTOR, b"\0")


def _protective_mbr(total_sectors: int) -> bytes:
    mbr = bytearray(SECTOR)
    # One partition of type 0xEE from LBA 1 over the whole disk (capped at 32 bits).
    size = min(total_sectors - 1, 0xFFFFFFFF)
    mbr[446:462] = struct.pack("<B3sB3sII", 0, b"\x00\x02\x00", 0xEE, b"\xff\xff\xff", 1, size)
    mbr[510:512] = b"\x55\xaa"
    return bytes(mbr)


def make_gpt_disk(out: Path, fat_image: Path, partition_guid: uuid.UUID, disk_guid: uuid.UUID,
                  name: str = "EFI System Partition") -> Path:
    """Writes out: a GPT disk whose only partition is an ESP holding the bytes of fat_image, with
    the given unique partition GUID. Returns out."""
    fat = Path(fat_image).read_bytes()
    if len(fat) % SECTOR:
        fat += b"\0" * (SECTOR - len(fat) % SECTOR)
    part_sectors = len(fat) // SECTOR
    first, last = FIRST_PARTITION_LBA, FIRST_PARTITION_LBA + part_sectors - 1
    # The backup entry array and header follow the partition after a little slack.
    total = last + 1 + 2048
    backup_header_lba = total - 1
    backup_entries_lba = backup_header_lba - _ENTRY_SECTORS
    first_usable, last_usable = 2 + _ENTRY_SECTORS, backup_entries_lba - 1

    entry = struct.pack("<16s16sQQQ72s", ESP_TYPE_GUID.bytes_le, partition_guid.bytes_le, first, last, 0,
                        name.encode("utf-16-le").ljust(72, b"\0"))
    entries = entry.ljust(_N_ENTRIES * _ENTRY_SIZE, b"\0")
    crc = zlib.crc32(entries)
    primary = _header(1, backup_header_lba, first_usable, last_usable, disk_guid, 2, crc)
    backup = _header(backup_header_lba, 1, first_usable, last_usable, disk_guid, backup_entries_lba, crc)

    with open(out, "wb") as f:
        f.truncate(total * SECTOR)
        f.write(_protective_mbr(total))
        f.write(primary)
        f.write(entries)
        f.seek(first * SECTOR)
        f.write(fat)
        f.seek(backup_entries_lba * SECTOR)
        f.write(entries)
        f.write(backup)
    return Path(out)
