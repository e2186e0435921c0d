// A kernel-sized payload for the unpacking benchmark, made from the bytes of a large real file (by
// default the toolchain's libLLVM, some 100 MB of machine code and data): an ELF64 file laid out
// as a kernel is (load segments 2 MiB above their link offsets in the file, 2 MiB-aligned), a
// relocation table of one fix-up per 256 bytes, one zstd frame and the length trailer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace bench {

struct Relocation {
  uint64_t offset;  // from the start of the placed kernel
  bool wide;        // a u64, else a u32
};

struct BenchKernel {
  std::vector<uint8_t> unpacked;  // the ELF file and the relocation table
  std::vector<uint8_t> payload;   // zstd frame, then the u32 trailer
  size_t frame_size = 0;
  uint64_t memory_size = 0;       // placed kernel plus its zero-filled data
  uint64_t entry = 0;             // e_entry - 0x1000000
  struct Segment {
    uint64_t file_offset, placed_offset, size;
  };
  std::vector<Segment> segments;
  std::vector<Relocation> relocations;
};

// At least megabytes MiB of content from source (repeated when the file is shorter), compressed
// at level with as many threads as the machine has.
BenchKernel make_bench_kernel(const std::string &source, size_t megabytes, int level);

// True when output holds the kernel placed and relocated by delta; says what differs otherwise.
bool check_unpacked(const BenchKernel &kernel, const uint8_t *output, uint64_t delta, std::string &problem);

}  // namespace bench
