// PE/COFF layouts (Microsoft PE and COFF specification, revision 11). Shared by the boot stub, which
// reads images in memory field by field, and by the host tools that write images.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace pe {

inline constexpr uint16_t kDosMagic = 0x5A4D;             // "MZ"
inline constexpr size_t kDosLfanewOffset = 0x3C;          // u32 offset of the PE signature
inline constexpr uint32_t kPeSignature = 0x00004550;      // "PE\0\0"
inline constexpr uint16_t kMachineX8664 = 0x8664;
inline constexpr uint16_t kMachineI386 = 0x014C;
inline constexpr uint16_t kMachineUnknown = 0;
inline constexpr uint16_t kOptionalMagicPe32 = 0x10B;
inline constexpr uint16_t kOptionalMagicPe32Plus = 0x20B;
inline constexpr uint16_t kSubsystemEfiApplication = 10;

inline constexpr uint32_t kScnCntCode = 0x00000020;
inline constexpr uint32_t kScnCntInitializedData = 0x00000040;
inline constexpr uint32_t kScnCntUninitializedData = 0x00000080;
inline constexpr uint32_t kScnMemDiscardable = 0x02000000;
inline constexpr uint32_t kScnMemExecute = 0x20000000;
inline constexpr uint32_t kScnMemRead = 0x40000000;
inline constexpr uint32_t kScnMemWrite = 0x80000000;

inline constexpr unsigned kDirectoryExport = 0;
inline constexpr unsigned kDirectorySecurity = 4;
inline constexpr unsigned kDirectoryBaseReloc = 5;
inline constexpr unsigned kDirectoryDebug = 6;
inline constexpr unsigned kDirectoryCount = 16;  // data directories a PE32+ header can hold

struct DosHeader {
  uint16_t e_magic;
  uint16_t e_cblp, e_cp, e_crlc, e_cparhdr, e_minalloc, e_maxalloc, e_ss, e_sp, e_csum, e_ip, e_cs, e_lfarlc,
      e_ovno;
  uint16_t e_res[4];
  uint16_t e_oemid, e_oeminfo;
  uint16_t e_res2[10];
  uint32_t e_lfanew;
};
static_assert(sizeof(DosHeader) == 64);
static_assert(offsetof(DosHeader, e_lfanew) == kDosLfanewOffset);

struct CoffHeader {
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};
static_assert(sizeof(CoffHeader) == 20);

struct DataDirectory {
  uint32_t VirtualAddress;
  uint32_t Size;
};
static_assert(sizeof(DataDirectory) == 8);

// PE32+ optional header without its data directories, which follow it.
struct OptionalHeader64 {
  uint16_t Magic;
  uint8_t MajorLinkerVersion;
  uint8_t MinorLinkerVersion;
  uint32_t SizeOfCode;
  uint32_t SizeOfInitializedData;
  uint32_t SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint64_t ImageBase;
  uint32_t SectionAlignment;
  uint32_t FileAlignment;
  uint16_t MajorOperatingSystemVersion;
  uint16_t MinorOperatingSystemVersion;
  uint16_t MajorImageVersion;
  uint16_t MinorImageVersion;
  uint16_t MajorSubsystemVersion;
  uint16_t MinorSubsystemVersion;
  uint32_t Win32VersionValue;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint32_t CheckSum;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  uint64_t SizeOfStackReserve;
  uint64_t SizeOfStackCommit;
  uint64_t SizeOfHeapReserve;
  uint64_t SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
};
static_assert(sizeof(OptionalHeader64) == 112);
static_assert(offsetof(OptionalHeader64, MajorImageVersion) == 44);
static_assert(offsetof(OptionalHeader64, SizeOfImage) == 56);
static_assert(offsetof(OptionalHeader64, CheckSum) == 64);

// Signature plus COFF header: the optional header starts 24 bytes into the PE header.
inline constexpr size_t kOptionalHeaderOffset = 4 + sizeof(CoffHeader);

struct SectionHeader {
  uint8_t Name[8];  // NUL-padded, not NUL-terminated when all 8 bytes are used
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};
static_assert(sizeof(SectionHeader) == 40);
static_assert(offsetof(SectionHeader, VirtualSize) == 8);
static_assert(offsetof(SectionHeader, PointerToRawData) == 20);

// One entry of the debug directory. PointerToRawData is a file offset, not an RVA: tools that move
// raw data must move it too.
struct DebugDirectory {
  uint32_t Characteristics;
  uint32_t TimeDateStamp;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  uint32_t Type;
  uint32_t SizeOfData;
  uint32_t AddressOfRawData;
  uint32_t PointerToRawData;
};
static_assert(sizeof(DebugDirectory) == 28);
static_assert(offsetof(DebugDirectory, PointerToRawData) == 24);

}  // namespace pe
