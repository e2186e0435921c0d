// The boot-parameters page: the one 4 KiB record the kernel proper receives in RSI. Fields that no
// part of this system reads pass through untouched and keep their published names.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot-protocol/e820.h"
#include "boot-protocol/efi-info.h"
#include "boot-protocol/screen-info.h"
#include "boot-protocol/setup-header.h"

namespace boot_protocol {

struct __attribute__((packed)) boot_params {
  struct screen_info screen_info;
  uint8_t apm_bios_info[20];
  uint8_t _pad2[4];
  uint64_t tboot_addr;
  uint8_t ist_info[16];
  uint64_t acpi_rsdp_addr;
  uint8_t _pad3[8];
  uint8_t hd0_info[16];
  uint8_t hd1_info[16];
  uint8_t sys_desc_table[16];
  uint8_t olpc_ofw_header[16];
  uint32_t ext_ramdisk_image;
  uint32_t ext_ramdisk_size;
  uint32_t ext_cmd_line_ptr;
  uint8_t _pad4[112];
  uint32_t cc_blob_address;
  uint8_t edid_info[128];
  struct efi_info efi_info;
  uint32_t alt_mem_k;
  uint32_t scratch;  // one-word stack of the 32-bit start-up entry
  uint8_t e820_entries;
  uint8_t eddbuf_entries;
  uint8_t edd_mbr_sig_buf_entries;
  uint8_t kbd_status;
  uint8_t secure_boot;  // 0 not set, 1 undetermined, 2 disabled, 3 enabled
  uint8_t _pad5[2];
  uint8_t sentinel;  // non-zero: a loader copied the first sector without clearing the rest
  uint8_t _pad6[1];
  setup_header hdr;
  uint8_t _pad7[0x290 - 0x1F1 - sizeof(setup_header)];
  uint32_t edd_mbr_sig_buffer[16];
  e820_entry e820_table[kE820TableEntries];
  uint8_t _pad8[48];
  uint8_t eddbuf[492];
  uint8_t _pad9[276];
};
static_assert(sizeof(boot_params) == 4096);
static_assert(offsetof(boot_params, acpi_rsdp_addr) == 0x070);
static_assert(offsetof(boot_params, ext_ramdisk_image) == 0x0C0);
static_assert(offsetof(boot_params, ext_cmd_line_ptr) == 0x0C8);
static_assert(offsetof(boot_params, cc_blob_address) == 0x13C);
static_assert(offsetof(boot_params, efi_info) == 0x1C0);
static_assert(offsetof(boot_params, alt_mem_k) == 0x1E0);
static_assert(offsetof(boot_params, scratch) == 0x1E4);
static_assert(offsetof(boot_params, e820_entries) == 0x1E8);
static_assert(offsetof(boot_params, secure_boot) == 0x1EC);
static_assert(offsetof(boot_params, sentinel) == 0x1EF);
static_assert(offsetof(boot_params, hdr) == kSetupHeaderOffset);
static_assert(offsetof(boot_params, edd_mbr_sig_buffer) == 0x290);
static_assert(offsetof(boot_params, e820_table) == 0x2D0);
static_assert(offsetof(boot_params, eddbuf) == 0xD00);

// Secure Boot states of boot_params.secure_boot.
inline constexpr uint8_t kSecureBootUnset = 0;
inline constexpr uint8_t kSecureBootUndetermined = 1;
inline constexpr uint8_t kSecureBootDisabled = 2;
inline constexpr uint8_t kSecureBootEnabled = 3;

// The rows of e820_table in use: the page holds kE820TableEntries of them, and a larger count from
// a loader does not make more.
constexpr unsigned e820_rows(const boot_params &bp) {
  return bp.e820_entries < kE820TableEntries ? bp.e820_entries : static_cast<unsigned>(kE820TableEntries);
}

// Addresses and sizes wider than 32 bits live in a (low, high) pair of u32 fields. Writers store both
// halves and readers join both, always through these.
constexpr uint64_t join_halves(uint32_t low, uint32_t high) { return (static_cast<uint64_t>(high) << 32) | low; }
constexpr uint32_t low_half(uint64_t value) { return static_cast<uint32_t>(value); }
constexpr uint32_t high_half(uint64_t value) { return static_cast<uint32_t>(value >> 32); }

constexpr uint64_t cmd_line_address(const boot_params &bp) {
  return join_halves(bp.hdr.cmd_line_ptr, bp.ext_cmd_line_ptr);
}
constexpr void set_cmd_line_address(boot_params &bp, uint64_t address) {
  bp.hdr.cmd_line_ptr = low_half(address);
  bp.ext_cmd_line_ptr = high_half(address);
}
constexpr uint64_t ramdisk_address(const boot_params &bp) {
  return join_halves(bp.hdr.ramdisk_image, bp.ext_ramdisk_image);
}
constexpr uint64_t ramdisk_length(const boot_params &bp) {
  return join_halves(bp.hdr.ramdisk_size, bp.ext_ramdisk_size);
}
constexpr void set_ramdisk(boot_params &bp, uint64_t address, uint64_t length) {
  bp.hdr.ramdisk_image = low_half(address);
  bp.ext_ramdisk_image = high_half(address);
  bp.hdr.ramdisk_size = low_half(length);
  bp.ext_ramdisk_size = high_half(length);
}
constexpr uint64_t efi_system_table_address(const efi_info &info) {
  return join_halves(info.efi_systab, info.efi_systab_hi);
}
constexpr uint64_t efi_memory_map_address(const efi_info &info) {
  return join_halves(info.efi_memmap, info.efi_memmap_hi);
}
constexpr void set_efi_system_table_address(efi_info &info, uint64_t address) {
  info.efi_systab = low_half(address);
  info.efi_systab_hi = high_half(address);
}
constexpr void set_efi_memory_map_address(efi_info &info, uint64_t address) {
  info.efi_memmap = low_half(address);
  info.efi_memmap_hi = high_half(address);
}
constexpr uint64_t frame_buffer_address(const screen_info &si) { return join_halves(si.lfb_base, si.ext_lfb_base); }
constexpr void set_frame_buffer_address(screen_info &si, uint64_t address) {
  si.lfb_base = low_half(address);
  si.ext_lfb_base = high_half(address);
}

}  // namespace boot_protocol
