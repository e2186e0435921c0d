// The 32-bit (IA-32) layouts of the UEFI structures that code running on 32-bit firmware reads: the
// same member names as the x86-64 definitions of this folder, with every pointer, handle, UINTN and
// function pointer 4 bytes wide. UINT64 members keep 8 bytes and their natural 8-byte alignment,
// as the IA-32 binding of UEFI 2.10 (section 2.3.2) lays them out.
//
// Nothing here depends on the width of the compiler's own pointers: the kernel image's EFI entry
// stub (x86-64 code calling 32-bit firmware) and the 32-bit boot-test fixtures include the same
// header. Pointer members are plain uint32_t addresses; the reader makes them pointers.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace efi32 {

// A 32-bit address of a firmware object or function, a handle, or a UINTN.
using ptr = uint32_t;
using uintn = uint32_t;

struct EFI_TABLE_HEADER {
  uint64_t Signature;
  uint32_t Revision;
  uint32_t HeaderSize;
  uint32_t CRC32;
  uint32_t Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  ptr FirmwareVendor;
  uint32_t FirmwareRevision;
  ptr ConsoleInHandle;
  ptr ConIn;
  ptr ConsoleOutHandle;
  ptr ConOut;
  ptr StandardErrorHandle;
  ptr StdErr;
  ptr RuntimeServices;
  ptr BootServices;
  uintn NumberOfTableEntries;
  ptr ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x2C);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x3C);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x44);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 0x48);

// 20 bytes: the GUID's own alignment is 4.
struct EFI_CONFIGURATION_TABLE {
  uint8_t VendorGuid[16];
  ptr VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);

struct EFI_LOADED_IMAGE_PROTOCOL {
  uint32_t Revision;
  ptr ParentHandle;
  ptr SystemTable;
  ptr DeviceHandle;
  ptr FilePath;
  ptr Reserved;
  uint32_t LoadOptionsSize;
  ptr LoadOptions;
  ptr ImageBase;
  alignas(8) uint64_t ImageSize;
  uint32_t ImageCodeType;
  uint32_t ImageDataType;
  ptr Unload;
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 0x18);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 0x1C);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x20);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 0x28);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 0x38);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 0x40);

// The DXE services' memory-space descriptor: the handles after the type close up to 4 bytes.
struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  uint64_t BaseAddress;
  uint64_t Length;
  uint64_t Capabilities;
  uint64_t Attributes;
  uint32_t GcdMemoryType;
  ptr ImageHandle;
  ptr DeviceHandle;
};
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == 32);
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, DeviceHandle) == 40);
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 48);

// The graphics output protocol's mode record.
struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  uint32_t MaxMode;
  uint32_t Mode;
  ptr Info;
  uintn SizeOfInfo;
  uint64_t FrameBufferBase;
  uintn FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32);

// EFI_SMBIOS_PROTOCOL: four functions, then the version bytes.
struct EFI_SMBIOS_PROTOCOL {
  ptr Add;
  ptr UpdateString;
  ptr Remove;
  ptr GetNext;
  uint8_t MajorVersion;
  uint8_t MinorVersion;
};
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, GetNext) == 12);
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, MajorVersion) == 16);

// EFI_PCI_IO_PROTOCOL: its access groups are pairs of 4-byte function pointers; RomSize keeps 8
// bytes, 8-aligned.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  ptr Read;
  ptr Write;
};
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  ptr Read;
  ptr Write;
};
struct EFI_PCI_IO_PROTOCOL {
  ptr PollMem;
  ptr PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  ptr CopyMem;
  ptr Map;
  ptr Unmap;
  ptr AllocateBuffer;
  ptr FreeBuffer;
  ptr Flush;
  ptr GetLocation;
  ptr Attributes;
  ptr GetBarAttributes;
  ptr SetBarAttributes;
  alignas(8) uint64_t RomSize;
  ptr RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 80);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 88);

// Tables that hold nothing but function pointers after a fixed head (the table header, or a
// protocol's UINT64 Revision) need no mirror of their own: member k of the x86-64 table at
// head + 8k lies at head + 4k here. These are the heads.
inline constexpr size_t kTableHeadBootServices = sizeof(EFI_TABLE_HEADER);     // EFI_BOOT_SERVICES
inline constexpr size_t kTableHeadRuntimeServices = sizeof(EFI_TABLE_HEADER);  // EFI_RUNTIME_SERVICES
inline constexpr size_t kTableHeadDxeServices = sizeof(EFI_TABLE_HEADER);      // EFI_DXE_SERVICES
inline constexpr size_t kTableHeadFile = sizeof(uint64_t);                     // EFI_FILE_PROTOCOL, Revision
inline constexpr size_t kTableHeadSimpleFileSystem = sizeof(uint64_t);         // Revision
inline constexpr size_t kTableHeadAppleSetOs = sizeof(uint64_t);               // APPLE_SET_OS_PROTOCOL, Version

// The offset in the 32-bit table of the member at offset64 of an x86-64 function-pointer table
// with the given head.
constexpr size_t table_member_offset(size_t head, size_t offset64) {
  return offset64 < head ? offset64 : head + (offset64 - head) / 2;
}

}  // namespace efi32
