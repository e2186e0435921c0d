// The compressed kernel proper that the image carries: where the kernel is linked, and the shape of
// the payload and of the relocation table the image build writes and the unpacker reads.
//
// Payload: one zstd frame (with content checksum), then a u32 little-endian trailer holding the
// decompressed length. Decompressed: the kernel's ELF64 file, zero bytes up to a multiple of 4, then
// the relocation table, which ends at the end of the data. Read from its last u32 downwards, the
// table is a run of 32-bit fix-up entries ended by a 0 word, then a run of 64-bit entries ended by a
// 0 word. An entry, sign-extended, is the kernel virtual address of the u32 or u64 to fix up.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace boot_protocol {

inline constexpr uint64_t kKernelPhysicalBase = 0x1000000;             // 16 MiB, the default load address
inline constexpr uint64_t kKernelMapBase = 0xFFFFFFFF80000000;         // start of the kernel map
inline constexpr uint64_t kKernelVirtualBase = kKernelMapBase + kKernelPhysicalBase;
inline constexpr uint64_t kKernelAlignment = 0x200000;                 // 2 MiB
// The kernel mapping area: 1 GiB of virtual addresses from kKernelMapBase, which the whole kernel
// must lie in. Its virtual offset is chosen above the link address, in the window up to the end.
inline constexpr uint64_t kKernelMappingSize = 0x40000000;
inline constexpr uint64_t kKernelVirtualWindow = kKernelMappingSize - kKernelPhysicalBase;  // 0x3F000000
// Relocation targets lie within [kernel start, kernel start + kRelocLimit], both ends included.
inline constexpr uint64_t kRelocLimit = 0xB908000;

inline constexpr size_t kPayloadTrailerSize = 4;
inline constexpr uint32_t kZstdFrameMagic = 0xFD2FB528;  // bytes 28 B5 2F FD
inline constexpr size_t kRelocationEntrySize = 4;

// The output buffer the kernel is unpacked into: the decompressed data and the kernel's memory
// image both start at the buffer's start, so it must hold the larger of the two, in whole 2 MiB
// units (the kernel's alignment).
constexpr uint64_t kernel_buffer_size(uint64_t unpacked_size, uint64_t memory_size) {
  uint64_t larger = unpacked_size > memory_size ? unpacked_size : memory_size;
  return (larger + kKernelAlignment - 1) & ~(kKernelAlignment - 1);
}
static_assert(kernel_buffer_size(1, 0) == kKernelAlignment && kernel_buffer_size(0x200000, 0x1000) == 0x200000);

// The table entry for a kernel virtual address: its low 32 bits. Only addresses in the top 2 GiB
// of the address space sign-extend back to themselves.
constexpr bool fits_relocation_entry(uint64_t virtual_address) { return virtual_address >= kKernelMapBase; }
constexpr uint64_t relocation_entry_address(uint32_t entry) {
  return static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(entry)));
}

}  // namespace boot_protocol
