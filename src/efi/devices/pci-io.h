// The PCI I/O protocol (UEFI 2.10 section 14.4): one instance per PCI function, produced by the
// firmware's PCI bus driver. Member order is the published one; offsets are pinned below.
#pragma once

#include "efi/efi.h"

// Gives access to one PCI function through a table of firmware calls: its BARs, its configuration
// space, DMA and its option ROM. A caller finds the instance by this GUID and passes it back as
// the first argument of each call, including those in the embedded Mem, Io and Pci groups. For
// DMA, a buffer is mapped first, the device is given the resulting device address, and the mapping
// is undone after the transfer. The constants at the end serve configuration reads through the Pci
// group.
inline constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

// The values run from 0 in groups of four, so the low two bits give the element size as a power of
// two: EfiPciIoWidthUint32 is 2, hence 1 << 2 = 4 bytes. The Fifo widths keep the device address
// fixed while the buffer advances; the Fill widths keep the buffer fixed while the device address
// advances.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  EfiPciIoWidthUint8,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
  EfiPciIoWidthFifoUint8,
  EfiPciIoWidthFifoUint16,
  EfiPciIoWidthFifoUint32,
  EfiPciIoWidthFifoUint64,
  EfiPciIoWidthFillUint8,
  EfiPciIoWidthFillUint16,
  EfiPciIoWidthFillUint32,
  EfiPciIoWidthFillUint64,
  EfiPciIoWidthMaximum,
};

// Directions are seen from the device: BusMasterRead means the device reads host memory,
// BusMasterWrite that it writes there. CommonBuffer is for memory both sides use at once, which
// has to come from AllocateBuffer.
enum EFI_PCI_IO_PROTOCOL_OPERATION : UINT32 {
  EfiPciIoOperationBusMasterRead,
  EfiPciIoOperationBusMasterWrite,
  EfiPciIoOperationBusMasterCommonBuffer,
  EfiPciIoOperationMaximum,
};

// Get and Supported answer through Result. Set replaces the whole attribute mask, while Enable and
// Disable change just the bits passed in.
enum EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION : UINT32 {
  EfiPciIoAttributeOperationGet,
  EfiPciIoAttributeOperationSet,
  EfiPciIoAttributeOperationEnable,
  EfiPciIoAttributeOperationDisable,
  EfiPciIoAttributeOperationSupported,
  EfiPciIoAttributeOperationMaximum,
};

// Declared ahead because the access groups below take pointers to the protocol, while the protocol
// holds those groups by value and so needs them complete.
struct EFI_PCI_IO_PROTOCOL;

// Memory and I/O space of one BAR.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  // Count is in elements of Width, not bytes: Count 4 with EfiPciIoWidthUint32 moves 16 bytes, and
  // Buffer must hold them. This is the enclosing protocol, not the access group.
  EFI_STATUS(EFIAPI *Read)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                           UINT64 Offset, UINTN Count, void *Buffer);
  EFI_STATUS(EFIAPI *Write)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                            UINT64 Offset, UINTN Count, void *Buffer);
};

// Configuration space of the function; Offset counts from its start.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  // The offset is 32 bits wide here, unlike the 64-bit offset of a BAR access, and there is no BAR
  // index. The vendor ID is one element of EfiPciIoWidthUint16 at offset 0.
  EFI_STATUS(EFIAPI *Read)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                           UINTN Count, void *Buffer);
  EFI_STATUS(EFIAPI *Write)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                            UINTN Count, void *Buffer);
};

struct EFI_PCI_IO_PROTOCOL {
  EFI_STATUS(EFIAPI *PollMem)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                              UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64 *Result);
  EFI_STATUS(EFIAPI *PollIo)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                             UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64 *Result);
  // Each group sits inline as two 8-byte pointers, not behind a pointer: Mem at 0x10, Io at 0x20,
  // Pci at 0x30, then CopyMem at 0x40.
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_STATUS(EFIAPI *CopyMem)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBarIndex,
                              UINT64 DestOffset, UINT8 SrcBarIndex, UINT64 SrcOffset, UINTN Count);
  // NumberOfBytes is both input and output: the firmware may map less than asked, so check it
  // before starting the transfer. The device must be given DeviceAddress, not HostAddress, and
  // Mapping is kept for Unmap.
  EFI_STATUS(EFIAPI *Map)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, void *HostAddress,
                          UINTN *NumberOfBytes, EFI_PHYSICAL_ADDRESS *DeviceAddress, void **Mapping);
  EFI_STATUS(EFIAPI *Unmap)(EFI_PCI_IO_PROTOCOL *This, void *Mapping);
  // The size is in 4 KiB pages, and FreeBuffer needs the same page count again.
  EFI_STATUS(EFIAPI *AllocateBuffer)(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                     UINTN Pages, void **HostAddress, UINT64 Attributes);
  EFI_STATUS(EFIAPI *FreeBuffer)(EFI_PCI_IO_PROTOCOL *This, UINTN Pages, void *HostAddress);
  EFI_STATUS(EFIAPI *Flush)(EFI_PCI_IO_PROTOCOL *This);
  EFI_STATUS(EFIAPI *GetLocation)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber, UINTN *BusNumber,
                                  UINTN *DeviceNumber, UINTN *FunctionNumber);
  EFI_STATUS(EFIAPI *Attributes)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                 UINT64 Attributes, UINT64 *Result);
  EFI_STATUS(EFIAPI *GetBarAttributes)(EFI_PCI_IO_PROTOCOL *This, UINT8 BarIndex, UINT64 *Supports,
                                       void **Resources);
  EFI_STATUS(EFIAPI *SetBarAttributes)(EFI_PCI_IO_PROTOCOL *This, UINT64 Attributes, UINT8 BarIndex,
                                       UINT64 *Offset, UINT64 *Length);
  // The option ROM the bus driver read from the device (a copy in memory), or null and 0.
  UINT64 RomSize;
  void *RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 0x10);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 0x30);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 0x70);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 0x90);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == 0x98);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 0xA0);

// Configuration-space offsets and values of the PCI Local Bus specification 3.0, section 6.2.
inline constexpr UINT32 PCI_VENDOR_ID_OFFSET = 0x00;
inline constexpr UINT32 PCI_DEVICE_ID_OFFSET = 0x02;
inline constexpr UINT32 PCI_COMMAND_OFFSET = 0x04;
// Read as one 16-bit element: the subclass byte at 0x0A is the low half and the base class at 0x0B
// the high half, so base 0x03 with subclass 0x00 gives 0x0300.
inline constexpr UINT32 PCI_CLASS_DEVICE_OFFSET = 0x0A;  // base class (high byte) and subclass
// Bit 2 of the command register lets the device start DMA. Change it by read, modify and write,
// since the same register also holds the memory and I/O decode enables.
inline constexpr UINT16 PCI_COMMAND_BUS_MASTER = 0x0004;
inline constexpr UINT16 PCI_CLASS_DISPLAY_VGA = 0x0300;
inline constexpr UINT16 PCI_CLASS_BRIDGE_P2P = 0x0604;
