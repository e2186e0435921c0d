// Protocols the deliverables consume or publish (UEFI 2.10 and the UEFI Shell 2.2 specification).
#pragma once

#include "efi/media/device-path.h"
#include "efi/efi.h"
#include "efi/system-table.h"

// UEFI 2.10 section 9.1.
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  void *Reserved;
  // Counts bytes, not CHAR16 units, so a 10-character command line with its terminator is 22. Four
  // bytes of padding follow it, which puts LoadOptions at 0x38.
  UINT32 LoadOptionsSize;
  void *LoadOptions;
  void *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  // A function pointer the image may fill in itself; while it is NULL, UnloadImage cannot unload
  // an image that has been started.
  EFI_STATUS(EFIAPI *Unload)(EFI_HANDLE ImageHandle);
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 0x30);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x40);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 0x60);

inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

// UEFI 2.10 section 13.2. The only member is LoadFile.
struct EFI_LOAD_FILE2_PROTOCOL;
using EFI_LOAD_FILE2 = EFI_STATUS(EFIAPI *)(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                            BOOLEAN BootPolicy, UINTN *BufferSize, void *Buffer);
struct EFI_LOAD_FILE2_PROTOCOL {
  // Normally called twice: with a NULL Buffer it returns EFI_BUFFER_TOO_SMALL and stores the
  // needed byte count in BufferSize, then the caller allocates that much and calls again.
  // BootPolicy must be FALSE for this protocol.
  EFI_LOAD_FILE2 LoadFile;
};

inline constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};

// UEFI Shell 2.2 section 2.3.
struct EFI_SHELL_PARAMETERS_PROTOCOL {
  // Argv[0] is the program name, so the first real argument is Argv[1] and Argc is at least 1 for
  // a shell launch.
  CHAR16 **Argv;
  UINTN Argc;
  void *StdIn;
  void *StdOut;
  void *StdErr;
};

inline constexpr EFI_GUID EFI_SHELL_PARAMETERS_PROTOCOL_GUID = {
    0x752f3136, 0x4e16, 0x4fdc, {0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca}};

// UEFI 2.10 section 37.5.
struct EFI_RNG_PROTOCOL;
using EFI_RNG_ALGORITHM = EFI_GUID;
struct EFI_RNG_PROTOCOL {
  // RNGAlgorithmListSize is in bytes on input and output: three algorithms need 48, at 16 bytes
  // per GUID.
  EFI_STATUS(EFIAPI *GetInfo)(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize,
                              EFI_RNG_ALGORITHM *RNGAlgorithmList);
  // A NULL RNGAlgorithm selects the firmware's default algorithm. RNGValue holds usable output
  // only when the call returns success.
  EFI_STATUS(EFIAPI *GetRNG)(EFI_RNG_PROTOCOL *This, const EFI_RNG_ALGORITHM *RNGAlgorithm,
                             UINTN RNGValueLength, UINT8 *RNGValue);
};

inline constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
// The raw algorithm: output straight from the entropy source, without a deterministic generator.
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};

// The device-tree configuration table.
inline constexpr EFI_GUID EFI_DTB_TABLE_GUID = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};
