// How each firmware structure that the stub reads or calls through is laid out on 32-bit firmware,
// and how its functions take their arguments there. efi-call.h uses these descriptions on its
// 32-bit road; a structure without one cannot go through the call layer at all (efi32_layout<T> is
// left undefined), so a new firmware call that lacks its 32-bit description fails to build rather
// than misbehave on 32-bit firmware.
//
// Three forms of description:
//  - efi32_same_layout: the record is the same on both (only fixed-width members), read natively;
//  - efi32_function_table<head>: nothing but pointers after a fixed head, so member k of the x86-64
//    table at head + 8k lies at head + 4k (efi32::table_member_offset);
//  - efi32_mirror_of<efi32::T>: a 32-bit mirror structure (src/efi/efi32.h) with the same member
//    names, paired member by member with EFI32_MEMBER.
// Any of them may add `calls`: the functions whose parameters are not all one 32-bit cell each.
#pragma once

#include "efi-entry/visibility.h"

#include "efi/devices/apple.h"
#include "efi/devices/console.h"
#include "efi/media/device-path-from-text.h"
#include "efi/media/device-path.h"
#include "efi/tables/dxe-services.h"
#include "efi/efi32.h"
#include "efi/media/file-system.h"
#include "efi/devices/graphics.h"
#include "efi/devices/pci-io.h"
#include "efi/tables/memory-attribute.h"
#include "efi/protocols.h"
#include "efi/tables/random-seed.h"
#include "efi/security/sev-memory-acceptance.h"
#include "efi/tables/smbios.h"
#include "efi/system-table.h"
#include "efi/security/tcg2.h"
#include "efi/tables/unaccepted-memory.h"

#include <stddef.h>
#include <stdint.h>

namespace efi_stub STUB_HIDDEN {

// A member of an x86-64 structure and its place in the 32-bit mirror.
struct efi32_member {
  uint16_t offset64;
  uint16_t size64;
  uint16_t offset32;
  uint16_t size32;
};

// Call-site rules of one firmware function beyond "every parameter is one 32-bit cell": bit i of
// each mask stands for parameter i (This counts as parameter 0).
struct efi32_call_rule {
  uint16_t offset64;  // the function member in the x86-64 structure
  uint8_t wide;       // UINT64 / EFI_PHYSICAL_ADDRESS by value: two cells, low half first
  uint8_t status;     // an EFI_STATUS argument: low half OR high half, so bit 63 becomes bit 31
  uint8_t unchanged;  // pointers passed as they are, with nothing zeroed: a 64-bit value the firmware
                      // writes whole (EFI_PHYSICAL_ADDRESS, UINT64), or an input array (the events of
                      // WaitForEvent, already laid out 4 bytes apart by the caller)
};

// Pointer parameters to a pointer, handle or UINTN that the firmware writes (4 bytes there) and
// that are not named in unchanged get the high half of the 64-bit variable zeroed before the call.

constexpr uint8_t efi32_params() { return 0; }
template <typename... Rest>
constexpr uint8_t efi32_params(unsigned first, Rest... rest) {
  return static_cast<uint8_t>((1u << first) | efi32_params(rest...));
}

template <typename T>
struct efi32_layout;

struct efi32_same_layout {
  static constexpr bool same = true;
};

template <size_t Head>
struct efi32_function_table {
  static constexpr size_t head = Head;
};

template <typename Mirror>
struct efi32_mirror_of {
  using mirror = Mirror;
};

// Both structures carry the name T: the x86-64 one at global scope, its mirror in namespace efi32.
#define EFI32_MEMBER(T, m) \
  efi32_member { offsetof(::T, m), sizeof(::T::m), offsetof(efi32::T, m), sizeof(efi32::T::m) }
#define EFI32_CALL(T, m, wide, status, unchanged) efi32_call_rule{offsetof(::T, m), wide, status, unchanged}

// Each pair keeps its width, or narrows an 8-byte pointer, handle or UINTN to 4 bytes, or a group
// of function pointers (PCI I/O's access pairs) to half its size.
template <size_t N>
consteval bool efi32_members_agree(const efi32_member (&members)[N]) {
  for (const efi32_member &m : members)
    if (m.size32 != m.size64 && !(m.size64 % 8 == 0 && m.size32 * 2 == m.size64)) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Tables of the system table.

template <>
struct efi32_layout<EFI_SYSTEM_TABLE> : efi32_mirror_of<efi32::EFI_SYSTEM_TABLE> {
  static constexpr efi32_member members[] = {
      EFI32_MEMBER(EFI_SYSTEM_TABLE, Hdr),
      EFI32_MEMBER(EFI_SYSTEM_TABLE, FirmwareVendor),
      EFI32_MEMBER(EFI_SYSTEM_TABLE, FirmwareRevision),
      EFI32_MEMBER(EFI_SYSTEM_TABLE, ConsoleInHandle),
      EFI32_MEMBER(EFI_SYSTEM_TABLE, ConIn),
      EFI32_MEMBER(EFI_SYSTEM_TABLE, ConsoleOutHandle),
      EFI32_MEMBER(EFI_SYSTEM_TABLE, ConOut),
      EFI32_MEMBER(EFI_SYSTEM_TABLE, StandardErrorHandle),
      EFI32_MEMBER(EFI_SYSTEM_TABLE, StdErr),
      EFI32_MEMBER(EFI_SYSTEM_TABLE, RuntimeServices),
      EFI32_MEMBER(EFI_SYSTEM_TABLE, BootServices),
      EFI32_MEMBER(EFI_SYSTEM_TABLE, NumberOfTableEntries),
      EFI32_MEMBER(EFI_SYSTEM_TABLE, ConfigurationTable),
  };
};
static_assert(efi32_members_agree(efi32_layout<EFI_SYSTEM_TABLE>::members));

template <>
struct efi32_layout<EFI_CONFIGURATION_TABLE> : efi32_mirror_of<efi32::EFI_CONFIGURATION_TABLE> {
  static constexpr efi32_member members[] = {
      EFI32_MEMBER(EFI_CONFIGURATION_TABLE, VendorGuid),
      EFI32_MEMBER(EFI_CONFIGURATION_TABLE, VendorTable),
  };
};
static_assert(efi32_members_agree(efi32_layout<EFI_CONFIGURATION_TABLE>::members));

template <>
struct efi32_layout<EFI_BOOT_SERVICES> : efi32_function_table<efi32::kTableHeadBootServices> {
  static constexpr efi32_call_rule calls[] = {
      EFI32_CALL(EFI_BOOT_SERVICES, AllocatePages, 0, 0, efi32_params(3)),
      EFI32_CALL(EFI_BOOT_SERVICES, FreePages, efi32_params(0), 0, 0),
      EFI32_CALL(EFI_BOOT_SERVICES, SetTimer, efi32_params(2), 0, 0),
      EFI32_CALL(EFI_BOOT_SERVICES, WaitForEvent, 0, 0, efi32_params(1)),
      EFI32_CALL(EFI_BOOT_SERVICES, Exit, 0, efi32_params(1), 0),
  };
};

template <>
struct efi32_layout<EFI_RUNTIME_SERVICES> : efi32_function_table<efi32::kTableHeadRuntimeServices> {};

template <>
struct efi32_layout<EFI_DXE_SERVICES> : efi32_function_table<efi32::kTableHeadDxeServices> {
  static constexpr efi32_call_rule calls[] = {
      EFI32_CALL(EFI_DXE_SERVICES, GetMemorySpaceDescriptor, efi32_params(0), 0, 0),
      EFI32_CALL(EFI_DXE_SERVICES, SetMemorySpaceAttributes, efi32_params(0, 1, 2), 0, 0),
  };
};

template <>
struct efi32_layout<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> : efi32_mirror_of<efi32::EFI_GCD_MEMORY_SPACE_DESCRIPTOR> {
  static constexpr efi32_member members[] = {
      EFI32_MEMBER(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, BaseAddress),
      EFI32_MEMBER(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Length),
      EFI32_MEMBER(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Capabilities),
      EFI32_MEMBER(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes),
      EFI32_MEMBER(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType),
      EFI32_MEMBER(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, ImageHandle),
      EFI32_MEMBER(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, DeviceHandle),
  };
};
static_assert(efi32_members_agree(efi32_layout<EFI_GCD_MEMORY_SPACE_DESCRIPTOR>::members));

// ---------------------------------------------------------------------------------------------
// Protocols.

template <>
struct efi32_layout<EFI_LOADED_IMAGE_PROTOCOL> : efi32_mirror_of<efi32::EFI_LOADED_IMAGE_PROTOCOL> {
  static constexpr efi32_member members[] = {
      EFI32_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, Revision),
      EFI32_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle),
      EFI32_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, SystemTable),
      EFI32_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle),
      EFI32_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, FilePath),
      EFI32_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, Reserved),
      EFI32_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize),
      EFI32_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions),
      EFI32_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, ImageBase),
      EFI32_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, ImageSize),
      EFI32_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType),
      EFI32_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType),
      EFI32_MEMBER(EFI_LOADED_IMAGE_PROTOCOL, Unload),
  };
};
static_assert(efi32_members_agree(efi32_layout<EFI_LOADED_IMAGE_PROTOCOL>::members));

template <>
struct efi32_layout<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL> : efi32_function_table<0> {};

template <>
struct efi32_layout<EFI_SIMPLE_TEXT_INPUT_PROTOCOL> : efi32_function_table<0> {};

template <>
struct efi32_layout<EFI_LOAD_FILE2_PROTOCOL> : efi32_function_table<0> {};

template <>
struct efi32_layout<EFI_RNG_PROTOCOL> : efi32_function_table<0> {};

template <>
struct efi32_layout<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL> : efi32_function_table<0> {};

template <>
struct efi32_layout<SEV_MEMORY_ACCEPTANCE_PROTOCOL> : efi32_function_table<0> {};

template <>
struct efi32_layout<EFI_MEMORY_ATTRIBUTE_PROTOCOL> : efi32_function_table<0> {
  static constexpr efi32_call_rule calls[] = {
      EFI32_CALL(EFI_MEMORY_ATTRIBUTE_PROTOCOL, SetMemoryAttributes, efi32_params(1, 2, 3), 0, 0),
      EFI32_CALL(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes, efi32_params(1, 2, 3), 0, 0),
  };
};

template <>
struct efi32_layout<EFI_TCG2_PROTOCOL> : efi32_function_table<0> {
  static constexpr efi32_call_rule calls[] = {
      EFI32_CALL(EFI_TCG2_PROTOCOL, GetEventLog, 0, 0, efi32_params(2, 3)),
      EFI32_CALL(EFI_TCG2_PROTOCOL, HashLogExtendEvent, efi32_params(1, 2, 3), 0, 0),
  };
};

template <>
struct efi32_layout<EFI_CC_MEASUREMENT_PROTOCOL> : efi32_function_table<0> {
  static constexpr efi32_call_rule calls[] = {
      EFI32_CALL(EFI_CC_MEASUREMENT_PROTOCOL, GetEventLog, 0, 0, efi32_params(2, 3)),
      EFI32_CALL(EFI_CC_MEASUREMENT_PROTOCOL, HashLogExtendEvent, efi32_params(1, 2, 3), 0, 0),
  };
};

template <>
struct efi32_layout<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL> : efi32_function_table<efi32::kTableHeadSimpleFileSystem> {};

template <>
struct efi32_layout<EFI_FILE_PROTOCOL> : efi32_function_table<efi32::kTableHeadFile> {
  static constexpr efi32_call_rule calls[] = {
      EFI32_CALL(EFI_FILE_PROTOCOL, Open, efi32_params(3, 4), 0, 0),
  };
};

// Its Blt takes ten arguments, more than the thunk passes: a call of it through the layer does not
// build (the stub draws nothing).
template <>
struct efi32_layout<EFI_GRAPHICS_OUTPUT_PROTOCOL> : efi32_function_table<0> {};

template <>
struct efi32_layout<EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE> : efi32_mirror_of<efi32::EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE> {
  static constexpr efi32_member members[] = {
      EFI32_MEMBER(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, MaxMode),
      EFI32_MEMBER(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Mode),
      EFI32_MEMBER(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info),
      EFI32_MEMBER(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo),
      EFI32_MEMBER(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase),
      EFI32_MEMBER(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize),
  };
};
static_assert(efi32_members_agree(efi32_layout<EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE>::members));

template <>
struct efi32_layout<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> : efi32_same_layout {};

template <>
struct efi32_layout<EFI_SMBIOS_PROTOCOL> : efi32_mirror_of<efi32::EFI_SMBIOS_PROTOCOL> {
  static constexpr efi32_member members[] = {
      EFI32_MEMBER(EFI_SMBIOS_PROTOCOL, Add),          EFI32_MEMBER(EFI_SMBIOS_PROTOCOL, UpdateString),
      EFI32_MEMBER(EFI_SMBIOS_PROTOCOL, Remove),       EFI32_MEMBER(EFI_SMBIOS_PROTOCOL, GetNext),
      EFI32_MEMBER(EFI_SMBIOS_PROTOCOL, MajorVersion), EFI32_MEMBER(EFI_SMBIOS_PROTOCOL, MinorVersion),
  };
};
static_assert(efi32_members_agree(efi32_layout<EFI_SMBIOS_PROTOCOL>::members));

// Apple's services: the properties protocol's Version is a UINTN, so every member is pointer-wide;
// the set-OS protocol keeps a UINT64 Version before its two functions.
template <>
struct efi32_layout<APPLE_PROPERTIES_PROTOCOL> : efi32_function_table<0> {};

template <>
struct efi32_layout<APPLE_SET_OS_PROTOCOL> : efi32_function_table<efi32::kTableHeadAppleSetOs> {};

// PCI I/O: the protocol by its mirror, and the configuration-access group, the one the stub calls,
// as a table of its own that efi_protocol_group_call reaches through the protocol's layout (the
// memory and I/O access groups have no description, so a call through them does not build).
// PollMem and PollIo would need twelve cells, more than the thunk passes: such a call stops in
// efi32_call (the stub makes none).
template <>
struct efi32_layout<EFI_PCI_IO_PROTOCOL> : efi32_mirror_of<efi32::EFI_PCI_IO_PROTOCOL> {
  static constexpr efi32_member members[] = {
      EFI32_MEMBER(EFI_PCI_IO_PROTOCOL, PollMem),          EFI32_MEMBER(EFI_PCI_IO_PROTOCOL, PollIo),
      EFI32_MEMBER(EFI_PCI_IO_PROTOCOL, Mem),              EFI32_MEMBER(EFI_PCI_IO_PROTOCOL, Io),
      EFI32_MEMBER(EFI_PCI_IO_PROTOCOL, Pci),              EFI32_MEMBER(EFI_PCI_IO_PROTOCOL, CopyMem),
      EFI32_MEMBER(EFI_PCI_IO_PROTOCOL, Map),              EFI32_MEMBER(EFI_PCI_IO_PROTOCOL, Unmap),
      EFI32_MEMBER(EFI_PCI_IO_PROTOCOL, AllocateBuffer),   EFI32_MEMBER(EFI_PCI_IO_PROTOCOL, FreeBuffer),
      EFI32_MEMBER(EFI_PCI_IO_PROTOCOL, Flush),            EFI32_MEMBER(EFI_PCI_IO_PROTOCOL, GetLocation),
      EFI32_MEMBER(EFI_PCI_IO_PROTOCOL, Attributes),       EFI32_MEMBER(EFI_PCI_IO_PROTOCOL, GetBarAttributes),
      EFI32_MEMBER(EFI_PCI_IO_PROTOCOL, SetBarAttributes), EFI32_MEMBER(EFI_PCI_IO_PROTOCOL, RomSize),
      EFI32_MEMBER(EFI_PCI_IO_PROTOCOL, RomImage),
  };
};
static_assert(efi32_members_agree(efi32_layout<EFI_PCI_IO_PROTOCOL>::members));

template <>
struct efi32_layout<EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS> : efi32_function_table<0> {};

// ---------------------------------------------------------------------------------------------
// Records of fixed-width members only: the same bytes on both.

template <>
struct efi32_layout<EFI_FILE_INFO> : efi32_same_layout {};

template <>
struct efi32_layout<EFI_DEVICE_PATH_PROTOCOL> : efi32_same_layout {};

template <>
struct efi32_layout<SmbiosHeader> : efi32_same_layout {};

template <>
struct efi32_layout<random_seed_table> : efi32_same_layout {};

template <>
struct efi32_layout<unaccepted_memory_table> : efi32_same_layout {};

}  // namespace efi_stub
