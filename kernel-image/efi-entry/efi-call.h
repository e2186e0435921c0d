// The one call layer of the EFI entry stub: every firmware call of the stub goes through these
// functions. Today they call natively through the 64-bit tables. 32-bit firmware (mixed mode) will
// add a second road here — the function address read from the 32-bit table, UINT64 arguments split
// into halves, the status widened from bit 31 to bit 63 — without touching any call site; that is
// why call sites name the table member (efi_bs_call(&EFI_BOOT_SERVICES::AllocatePages, ...)) rather
// than fetch the function pointer themselves.
#pragma once

#include "efi-entry/globals.h"
#include "efi-entry/visibility.h"

#include "efi/system-table.h"

namespace efi_stub STUB_HIDDEN {

// Calls a firmware function natively. The parameter types come from the function type, so each
// argument converts exactly as in a direct call.
template <typename R, typename... Params, typename... Args>
inline R efi_call(R(EFIAPI *fn)(Params...), Args &&...args) {
  return fn(static_cast<Params>(args)...);
}

// A boot-services call: efi_bs_call(&EFI_BOOT_SERVICES::FreePages, address, pages).
template <typename Fn, typename... Args>
inline auto efi_bs_call(Fn EFI_BOOT_SERVICES::*member, Args &&...args) {
  return efi_call(stub_system_table->BootServices->*member, static_cast<Args &&>(args)...);
}

// A runtime-services call (inside boot services only: the stub makes none after exit_boot).
template <typename Fn, typename... Args>
inline auto efi_rt_call(Fn EFI_RUNTIME_SERVICES::*member, Args &&...args) {
  return efi_call(stub_system_table->RuntimeServices->*member, static_cast<Args &&>(args)...);
}

// A protocol member whose first parameter is the protocol itself (This), passed here:
// efi_protocol_call(tcg2, &EFI_TCG2_PROTOCOL::HashLogExtendEvent, flags, data, size, event).
template <typename Protocol, typename Fn, typename... Args>
inline auto efi_protocol_call(Protocol *protocol, Fn Protocol::*member, Args &&...args) {
  return efi_call(protocol->*member, protocol, static_cast<Args &&>(args)...);
}

// A member of a group of functions inside a protocol, called with the protocol itself as This:
// efi_protocol_group_call(pci, &EFI_PCI_IO_PROTOCOL::Pci, &EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS::Read,
//                         width, offset, count, buffer).
template <typename Protocol, typename Group, typename Fn, typename... Args>
inline auto efi_protocol_group_call(Protocol *protocol, Group Protocol::*group, Fn Group::*member, Args &&...args) {
  return efi_call((protocol->*group).*member, protocol, static_cast<Args &&>(args)...);
}

// Reads one member of a structure the firmware owns (a table, a protocol instance, a record it
// filled): efi_field(stub_loaded_image, &EFI_LOADED_IMAGE_PROTOCOL::LoadOptionsSize). Every read of
// firmware data goes through here, because 32-bit firmware lays the same members out with 4-byte
// pointers, handles and UINTNs; today the read is native.
template <typename T, typename M>
inline M efi_field(const T *object, M T::*member) {
  return object->*member;
}

// The index-th handle of a buffer that the firmware filled (LocateHandleBuffer): handles are
// UINTN-sized, so on 32-bit firmware they lie 4 bytes apart and read zero-extended.
inline EFI_HANDLE efi_handle_at(const EFI_HANDLE *handles, UINTN index) {
  if (efi_is_native()) return handles[index];
  return reinterpret_cast<EFI_HANDLE>(static_cast<uintptr_t>(reinterpret_cast<const uint32_t *>(handles)[index]));
}

// A member of a firmware table that takes no This (the DXE services table, say).
template <typename Table, typename Fn, typename... Args>
inline auto efi_table_call(Table *table, Fn Table::*member, Args &&...args) {
  return efi_call(table->*member, static_cast<Args &&>(args)...);
}

}  // namespace efi_stub
