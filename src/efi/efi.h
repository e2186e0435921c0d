// Base types of the UEFI interface, shared by the boot stub, the kernel image's EFI entry stub, the
// test fixtures and the host tests. Layouts follow the UEFI 2.10 specification; every record that
// crosses the firmware boundary is pinned with static_assert.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Firmware calls use the Microsoft x64 convention. Spelled on every function-pointer type so that
// the same headers compile for the host, where the default convention is System V.
#define EFIAPI __attribute__((ms_abi))

using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT8 = int8_t;
using INT16 = int16_t;
using INT32 = int32_t;
using INT64 = int64_t;
using UINTN = uint64_t;
using INTN = int64_t;
using BOOLEAN = uint8_t;
using CHAR8 = char;
using CHAR16 = char16_t;
using VOID = void;

using EFI_STATUS = UINTN;
using EFI_HANDLE = void *;
using EFI_EVENT = void *;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_VIRTUAL_ADDRESS = UINT64;
using EFI_TPL = UINTN;

static_assert(sizeof(CHAR16) == 2);
// UINTN is fixed at 64 bits above, so the table layouts hold only with 8-byte pointers. A 32-bit
// build stops here instead of reading members at wrong offsets; efi32.h serves that case.
static_assert(sizeof(void *) == 8, "the firmware definitions describe the x86-64 ABI");

// BOOLEAN is a plain byte, not bool, so a nonzero value other than 1 counts as true yet does not
// equal TRUE. Test against zero.
inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

// UEFI 2.10 appendix D. Errors carry the top bit.
inline constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ULL;
// Sets the top bit on a small code: efi_error_code(14) is 0x800000000000000E.
constexpr EFI_STATUS efi_error_code(UINTN k) { return EFI_ERROR_BIT | k; }
// Looks at the top bit alone, so warnings pass as non-errors. Code that must tell a warning from
// full success has to compare with EFI_SUCCESS.
constexpr bool EFI_ERROR(EFI_STATUS s) { return (s & EFI_ERROR_BIT) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
inline constexpr EFI_STATUS EFI_WARN_DELETE_FAILURE = 2;
inline constexpr EFI_STATUS EFI_WARN_WRITE_FAILURE = 3;
// Warnings are numbered apart from errors: this is 4, while EFI_BUFFER_TOO_SMALL is error 5 and
// error 4 is EFI_BAD_BUFFER_SIZE.
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;
inline constexpr EFI_STATUS EFI_WARN_STALE_DATA = 5;
inline constexpr EFI_STATUS EFI_WARN_FILE_SYSTEM = 6;
inline constexpr EFI_STATUS EFI_WARN_RESET_REQUIRED = 7;

inline constexpr EFI_STATUS EFI_LOAD_ERROR = efi_error_code(1);
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = efi_error_code(2);
inline constexpr EFI_STATUS EFI_UNSUPPORTED = efi_error_code(3);
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = efi_error_code(4);
// Often an expected answer, not a failure: calls that fill a caller's buffer return it with the
// needed size, and the caller allocates and calls again.
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = efi_error_code(5);
inline constexpr EFI_STATUS EFI_NOT_READY = efi_error_code(6);
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = efi_error_code(7);
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = efi_error_code(8);
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = efi_error_code(9);
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = efi_error_code(10);
inline constexpr EFI_STATUS EFI_VOLUME_FULL = efi_error_code(11);
inline constexpr EFI_STATUS EFI_NO_MEDIA = efi_error_code(12);
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = efi_error_code(13);
inline constexpr EFI_STATUS EFI_NOT_FOUND = efi_error_code(14);
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = efi_error_code(15);
inline constexpr EFI_STATUS EFI_NO_RESPONSE = efi_error_code(16);
inline constexpr EFI_STATUS EFI_NO_MAPPING = efi_error_code(17);
inline constexpr EFI_STATUS EFI_TIMEOUT = efi_error_code(18);
inline constexpr EFI_STATUS EFI_NOT_STARTED = efi_error_code(19);
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = efi_error_code(20);
inline constexpr EFI_STATUS EFI_ABORTED = efi_error_code(21);
inline constexpr EFI_STATUS EFI_ICMP_ERROR = efi_error_code(22);
inline constexpr EFI_STATUS EFI_TFTP_ERROR = efi_error_code(23);
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = efi_error_code(24);
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = efi_error_code(25);
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = efi_error_code(26);
inline constexpr EFI_STATUS EFI_CRC_ERROR = efi_error_code(27);
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = efi_error_code(28);
// The numbering jumps from 28 to 31, so these codes cannot be derived by counting lines.
inline constexpr EFI_STATUS EFI_END_OF_FILE = efi_error_code(31);
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = efi_error_code(32);
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = efi_error_code(33);
inline constexpr EFI_STATUS EFI_IP_ADDRESS_CONFLICT = efi_error_code(34);
inline constexpr EFI_STATUS EFI_HTTP_ERROR = efi_error_code(35);

// GUIDs are written in registry form and stored in the UEFI byte order: the first three fields
// little-endian, the last eight bytes as written.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// Compares member by member so that it also works in constant expressions, where memcmp cannot be
// used. The struct has no padding, so equal members mean equal bytes.
constexpr bool operator==(const EFI_GUID &a, const EFI_GUID &b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; i++)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

// Also opens the GPT header in gpt.h, so a layout change here would move on-disk fields as well as
// firmware table members. The 24 bytes contain no padding.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// UEFI 2.10 section 7.2, EFI_MEMORY_TYPE.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  // Boot services memory belongs to the firmware until ExitBootServices succeeds; afterwards the
  // operating system may reclaim it.
  EfiBootServicesCode,
  EfiBootServicesData,
  // Runtime services code and data must stay intact after ExitBootServices if runtime calls are to
  // keep working.
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  EfiMaxMemoryType,
};

// Selects how AllocatePages reads the address passed in: ignored for AllocateAnyPages, the highest
// acceptable address for AllocateMaxAddress, the exact start for AllocateAddress.
enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages,
  AllocateMaxAddress,
  AllocateAddress,
  MaxAllocateType,
};

// Step through a memory map by the descriptor size GetMemoryMap returns, not by sizeof this
// struct, because firmware may use larger entries. Four bytes of padding follow Type, which puts
// PhysicalStart at 8.
struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counts 4 KiB pages, so the range ends just before PhysicalStart + (NumberOfPages <<
  // EFI_PAGE_SHIFT).
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);

inline constexpr UINTN EFI_PAGE_SIZE = 4096;
inline constexpr UINTN EFI_PAGE_SHIFT = 12;
// Rounds up: 0 gives 0, 4096 gives 1, and 4097 gives 1 + 1 = 2. Testing the remainder instead of
// adding 4095 first keeps sizes near the top of the range from wrapping to a small count.
constexpr UINTN EFI_SIZE_TO_PAGES(UINTN size) {
  return (size >> EFI_PAGE_SHIFT) + ((size & (EFI_PAGE_SIZE - 1)) ? 1 : 0);
}

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };

enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

// The trigger time that SetTimer takes with these is in units of 100 ns, so one second is
// 10,000,000.
enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };

enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

// The pad members make every byte explicit: 8 bytes up to Pad1, 4 of Nanosecond and 4 from
// TimeZone on give 16. TimeZone is in minutes, with 0x7FF meaning unspecified.
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

struct EFI_TIME_CAPABILITIES {
  UINT32 Resolution;
  UINT32 Accuracy;
  // True when setting the time clears the part of the clock below its Resolution; false when that
  // part is left running.
  BOOLEAN SetsToZero;
};
