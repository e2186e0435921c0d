// The one call layer of the EFI entry stub: every firmware call and every read of a firmware-owned
// structure goes through these functions, which take one of two roads by the firmware-is-64-bit
// flag (efi_is_native):
//  - 64-bit firmware: a native call through the x86-64 tables, a native member read;
//  - 32-bit firmware (mixed mode): the structure read in its 32-bit layout and the function called
//    through mixed_call_thunk, by the rules of efi32-layout.h: each argument one 32-bit cell,
//    UINT64 arguments two (low half first), an EFI_STATUS argument narrowed (bit 63 to bit 31),
//    the high half of a 64-bit out variable for a pointer, handle or UINTN zeroed first, and the
//    32-bit status widened (bit 31 to bit 63).
// Call sites name the table member (efi_bs_call(&EFI_BOOT_SERVICES::AllocatePages, ...)) rather
// than fetch the function pointer themselves, so that both roads stay behind this one seam.
#pragma once

#include "efi-entry/cpu.h"
#include "efi-entry/globals.h"
#include "efi-entry/mixed/efi32-layout.h"
#include "efi-entry/mixed/mixed-call.h"
#include "efi-entry/visibility.h"

#include "efi/system-table.h"

#include <stddef.h>
#include <stdint.h>

namespace efi_stub STUB_HIDDEN {

// Calls a firmware function natively. The parameter types come from the function type, so each
// argument converts exactly as in a direct call.
template <typename R, typename... Params, typename... Args>
inline R efi_call(R(EFIAPI *fn)(Params...), Args &&...args) {
  return fn(static_cast<Params>(args)...);
}

// ---------------------------------------------------------------------------------------------
// The 32-bit road.

// Type tests of our own: libstdc++ declares names that shadow clang's __is_pointer and friends in
// host builds.
template <typename T>
struct efi32_pointer_test {
  static constexpr bool value = false;
};
template <typename T>
struct efi32_pointer_test<T *> {
  static constexpr bool value = true;
  using pointee = T;
};
template <typename T>
inline constexpr bool efi32_is_pointer = efi32_pointer_test<T>::value;
template <typename T>
inline constexpr bool efi32_is_const = false;
template <typename T>
inline constexpr bool efi32_is_const<const T> = true;
template <typename T>
inline constexpr bool efi32_is_void = false;
template <>
inline constexpr bool efi32_is_void<void> = true;
template <>
inline constexpr bool efi32_is_void<const void> = true;
// Integers and enumerations: what is passed by value besides pointers.
template <typename T>
constexpr bool efi32_scalar_test() {
  if constexpr (efi32_is_pointer<T> || efi32_is_void<T> || __is_class(T) || __is_union(T) || __is_array(T))
    return false;
  else
    return requires { static_cast<uint64_t>(T{}); };  // not a function type
}
template <typename T>
inline constexpr bool efi32_is_scalar = efi32_scalar_test<T>();

// The helpers below are forced inline: each call site then folds its member offset into the
// lookups of efi32-layout.h, and no table of pointers into those descriptions is left for the
// compiler to build (the image applies no relocations).
#define EFI32_INLINE inline __attribute__((always_inline))

// The offset of a data member, from its pointer-to-member: in the Itanium C++ ABI (the image's and
// the host's) a data member pointer is that offset.
template <typename T, typename M>
EFI32_INLINE size_t efi_member_offset(M T::*member) {
  static_assert(sizeof(member) == sizeof(ptrdiff_t));
  return static_cast<size_t>(__builtin_bit_cast(ptrdiff_t, member));
}

// Where the member at offset64 of T lies on 32-bit firmware, and how wide it is there (size64 is
// its width in the x86-64 structure). A member that the description lacks is a fault of this
// image, not of the firmware: it stops here rather than read the wrong bytes.
struct efi32_place {
  size_t offset;
  size_t size;
};
template <typename T>
EFI32_INLINE efi32_place efi32_member_place(size_t offset64, size_t size64) {
  using layout = efi32_layout<T>;
  if constexpr (requires { layout::same; }) {
    return {offset64, size64};
  } else if constexpr (requires { layout::head; }) {
    if (offset64 < layout::head) return {offset64, size64};
    return {efi32::table_member_offset(layout::head, offset64), 4};
  } else {
    for (const efi32_member &m : layout::members)
      if (m.offset64 == offset64) return {m.offset32, m.size32};
    stub_halt_forever();
  }
}

template <typename T>
EFI32_INLINE efi32_call_rule efi32_call_rule_of(size_t offset64) {
  using layout = efi32_layout<T>;
  if constexpr (requires { layout::calls; }) {
    for (const efi32_call_rule &rule : layout::calls)
      if (rule.offset64 == offset64) return rule;
  }
  return {static_cast<uint16_t>(offset64), 0, 0, 0};
}

// A firmware pointer or UINTN read from a 32-bit structure: zero-extended.
template <typename M>
EFI32_INLINE M efi32_widen(uint32_t value) {
  if constexpr (efi32_is_pointer<M>)
    return reinterpret_cast<M>(static_cast<uintptr_t>(value));
  else
    return static_cast<M>(value);
}

// The 32-bit status s as a 64-bit one: the error bit moves from bit 31 to bit 63.
constexpr EFI_STATUS efi32_widen_status(uint32_t s) {
  return (EFI_STATUS{s} & 0x7FFFFFFF) | (EFI_STATUS{s >> 31} << 63);
}

// An EFI_STATUS passed to 32-bit firmware: the low half OR the high half, so bit 63 lands in bit 31.
constexpr uint32_t efi32_narrow_status(EFI_STATUS s) { return static_cast<uint32_t>(s) | static_cast<uint32_t>(s >> 32); }

// The cells of one call: at most eight reach the firmware. A pointer cell carries the whole
// pointer: on 32-bit firmware everything lies below 4 GiB, and the thunk passes the low half.
struct efi32_cells {
  uint64_t cell[kMixedCallCells + 1] = {};
  unsigned count = 0;
  void push(uint64_t value) {
    if (count < kMixedCallCells) cell[count] = value;
    count++;
  }
};

// Whether a pointer parameter to Pointee is an out variable for a pointer, handle or UINTN.
template <typename Pointee>
constexpr bool efi32_is_cell_out() {
  if constexpr (efi32_is_const<Pointee> || efi32_is_void<Pointee>) {
    return false;
  } else if constexpr (efi32_is_pointer<Pointee>) {
    return true;
  } else if constexpr (efi32_is_scalar<Pointee>) {
    return sizeof(Pointee) == 8;
  } else {
    return false;
  }
}

template <typename P>
EFI32_INLINE void efi32_push_argument(efi32_cells &cells, unsigned index, const efi32_call_rule &rule, P value) {
  const unsigned bit = 1u << index;
  if constexpr (efi32_is_pointer<P>) {
    using Pointee = typename efi32_pointer_test<P>::pointee;
    // An out variable for a pointer, handle or UINTN: the firmware writes its low 4 bytes only.
    if constexpr (efi32_is_cell_out<Pointee>()) {
      if (value != nullptr && !(rule.unchanged & bit)) __builtin_memset(reinterpret_cast<uint8_t *>(value) + 4, 0, 4);
    }
    cells.push(reinterpret_cast<uintptr_t>(value));
  } else {
    static_assert(efi32_is_scalar<P>, "a firmware argument is a pointer, an integer or an enumeration");
    const uint64_t v = static_cast<uint64_t>(value);
    if (rule.wide & bit) {
      cells.push(v & 0xFFFFFFFF);
      cells.push(v >> 32);
    } else if (rule.status & bit) {
      cells.push(efi32_narrow_status(v));
    } else {
      cells.push(v & 0xFFFFFFFF);
    }
  }
}

// Calls the function member at offset64 of the 32-bit table (or protocol) that table points at.
template <typename T, typename R, typename... Params, typename... Args>
EFI32_INLINE R efi32_call(const void *table, size_t offset64, R(EFIAPI *)(Params...), Args &&...args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "one argument per parameter");
  static_assert(sizeof...(Params) <= kMixedCallCells, "the thunk passes at most eight cells");
  const efi32_call_rule rule = efi32_call_rule_of<T>(offset64);
  const efi32_place place = efi32_member_place<T>(offset64, sizeof(void *));
  uint32_t function;
  __builtin_memcpy(&function, static_cast<const uint8_t *>(table) + place.offset, sizeof(function));

  efi32_cells cells;
  unsigned index = 0;
  (efi32_push_argument<Params>(cells, index++, rule, static_cast<Params>(args)), ...);
  if (cells.count > kMixedCallCells) stub_halt_forever();  // no firmware function takes more

  const uint32_t result = mixed_call_thunk(function, cells.cell[0], cells.cell[1], cells.cell[2], cells.cell[3],
                                           cells.cell[4], cells.cell[5], cells.cell[6], cells.cell[7]);
  if constexpr (efi32_is_void<R>)
    return;
  else if constexpr (efi32_is_pointer<R>)
    return efi32_widen<R>(result);
  else
    return static_cast<R>(efi32_widen_status(result));
}

// ---------------------------------------------------------------------------------------------
// The layer.

// Reads one member of a structure the firmware owns (a table, a protocol instance, a record it
// filled): efi_field(stub_loaded_image, &EFI_LOADED_IMAGE_PROTOCOL::LoadOptionsSize). On 32-bit
// firmware the member is found in the structure's 32-bit layout, and pointers, handles and UINTNs
// are zero-extended.
template <typename T, typename M>
EFI32_INLINE M efi_field(const T *object, M T::*member) {
  if (efi_is_native()) return object->*member;
  const efi32_place place = efi32_member_place<T>(efi_member_offset(member), sizeof(M));
  const uint8_t *p = reinterpret_cast<const uint8_t *>(object) + place.offset;
  if constexpr (sizeof(M) == 8 && (efi32_is_pointer<M> || efi32_is_scalar<M>)) {
    if (place.size == 4) {
      uint32_t value;
      __builtin_memcpy(&value, p, sizeof(value));
      return efi32_widen<M>(value);
    }
  }
  M value;
  __builtin_memcpy(&value, p, sizeof(M));
  return value;
}

// The size of one T in an array the firmware owns (configuration tables, say).
template <typename T>
EFI32_INLINE size_t efi_sizeof() {
  if (efi_is_native()) return sizeof(T);
  using layout = efi32_layout<T>;
  if constexpr (requires { typename layout::mirror; })
    return sizeof(typename layout::mirror);
  else
    return sizeof(T);
}

// Element index of an array of T the firmware owns, in the firmware's layout.
template <typename T>
EFI32_INLINE const T *efi_element(const T *array, size_t index) {
  return reinterpret_cast<const T *>(reinterpret_cast<const uint8_t *>(array) + index * efi_sizeof<T>());
}

// The index-th handle of a buffer that the firmware filled (LocateHandleBuffer): handles are
// UINTN-sized, so on 32-bit firmware they lie 4 bytes apart and read zero-extended.
inline EFI_HANDLE efi_handle_at(const EFI_HANDLE *handles, size_t index) {
  if (efi_is_native()) return handles[index];
  uint32_t handle;
  __builtin_memcpy(&handle, reinterpret_cast<const uint8_t *>(handles) + 4 * index, sizeof(handle));
  return efi32_widen<EFI_HANDLE>(handle);
}

// A boot-services call: efi_bs_call(&EFI_BOOT_SERVICES::FreePages, address, pages).
template <typename Fn, typename... Args>
EFI32_INLINE auto efi_bs_call(Fn EFI_BOOT_SERVICES::*member, Args &&...args) {
  EFI_BOOT_SERVICES *bs = efi_field(stub_system_table, &EFI_SYSTEM_TABLE::BootServices);
  if (efi_is_native()) return efi_call(bs->*member, static_cast<Args &&>(args)...);
  return efi32_call<EFI_BOOT_SERVICES>(bs, efi_member_offset(member), Fn{}, static_cast<Args &&>(args)...);
}

// A runtime-services call (inside boot services only: the stub makes none after exit_boot).
template <typename Fn, typename... Args>
EFI32_INLINE auto efi_rt_call(Fn EFI_RUNTIME_SERVICES::*member, Args &&...args) {
  EFI_RUNTIME_SERVICES *rt = efi_field(stub_system_table, &EFI_SYSTEM_TABLE::RuntimeServices);
  if (efi_is_native()) return efi_call(rt->*member, static_cast<Args &&>(args)...);
  return efi32_call<EFI_RUNTIME_SERVICES>(rt, efi_member_offset(member), Fn{}, static_cast<Args &&>(args)...);
}

// A protocol member whose first parameter is the protocol itself (This), passed here:
// efi_protocol_call(tcg2, &EFI_TCG2_PROTOCOL::HashLogExtendEvent, flags, data, size, event).
template <typename Protocol, typename Fn, typename... Args>
EFI32_INLINE auto efi_protocol_call(Protocol *protocol, Fn Protocol::*member, Args &&...args) {
  if (efi_is_native()) return efi_call(protocol->*member, protocol, static_cast<Args &&>(args)...);
  return efi32_call<Protocol>(protocol, efi_member_offset(member), Fn{}, protocol, static_cast<Args &&>(args)...);
}

// A member of a group of functions inside a protocol, called with the protocol itself as This:
// efi_protocol_group_call(pci, &EFI_PCI_IO_PROTOCOL::Pci, &EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS::Read,
//                         width, offset, count, buffer). On 32-bit firmware the group lies where the
// protocol's 32-bit layout puts it, and the member where the group's does.
template <typename Protocol, typename Group, typename Fn, typename... Args>
EFI32_INLINE auto efi_protocol_group_call(Protocol *protocol, Group Protocol::*group, Fn Group::*member,
                                          Args &&...args) {
  if (efi_is_native()) return efi_call((protocol->*group).*member, protocol, static_cast<Args &&>(args)...);
  const efi32_place place = efi32_member_place<Protocol>(efi_member_offset(group), sizeof(Group));
  const uint8_t *group32 = reinterpret_cast<const uint8_t *>(protocol) + place.offset;
  return efi32_call<Group>(group32, efi_member_offset(member), Fn{}, protocol, static_cast<Args &&>(args)...);
}

// A member of a firmware table that takes no This (the DXE services table, say).
template <typename Table, typename Fn, typename... Args>
EFI32_INLINE auto efi_table_call(Table *table, Fn Table::*member, Args &&...args) {
  if (efi_is_native()) return efi_call(table->*member, static_cast<Args &&>(args)...);
  return efi32_call<Table>(table, efi_member_offset(member), Fn{}, static_cast<Args &&>(args)...);
}

}  // namespace efi_stub
