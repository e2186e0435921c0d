/*
 * Builds a synthetic kernel in memory and later judges an unpacker's output against it.
 * make_bench_kernel cuts the source bytes into three load segments, writes the ELF headers in
 * front of them and the relocation table behind them, then takes the zstd frame from the cache or
 * compresses afresh. The segment and relocation lists it leaves in the result are what
 * check_unpacked uses to work out the expected memory, so both functions must agree on what those
 * offsets mean.
 */
#include "bench-kernel.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <zstd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "early-boot/unpack/elf.h"

namespace bench {
namespace {

constexpr uint64_t kLinkBase = 0x1000000;
constexpr uint64_t kAlign = 0x200000;
constexpr uint64_t kFileGap = 0x200000;  // segments lie this far above their link offsets in the file
constexpr uint64_t kRelocationStride = 256;

// The mask works because kAlign is a power of two; a multiple stays as it is, while 0x200001
// becomes 0x400000.
uint64_t align_up(uint64_t v) { return (v + kAlign - 1) & ~(kAlign - 1); }

std::vector<uint8_t> read_content(const std::string &path, size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An unopenable file ends up here too, and the loop below needs a non-zero size to advance.
  if (file.empty()) throw std::runtime_error("cannot read " + path);
  std::vector<uint8_t> out(bytes);
  // The last copy is cut to the room left: a 100-byte file fills 250 bytes as 100, 100 and 50.
  for (size_t i = 0; i < bytes; i += file.size()) memcpy(out.data() + i, file.data(), std::min(file.size(), bytes - i));
  return out;
}

template <typename T>
void put(std::vector<uint8_t> &v, size_t offset, const T &value) {
  // Copies bytewise because offset need not be aligned for T; the vector must already reach offset
  // + sizeof(T).
  memcpy(v.data() + offset, &value, sizeof(T));
}

// Where an earlier run left the frame for the same source file and options.
std::string cache_path(const std::string &source, size_t megabytes, int level) {
  struct stat st {};
  stat(source.c_str(), &st);
  // Size and modification time are part of the key, so an edited source file gets a new cache
  // name.
  const std::string key = source + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtime) + ":" +
                          std::to_string(megabytes) + ":" + std::to_string(level) + ":1";
  const char *dir = getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/kimage-unpack-bench-" +
         std::to_string(std::hash<std::string>{}(key)) + ".zst";
}

// A cached frame counts only when it decompresses to exactly the data.
bool load_cached_frame(const std::string &path, const std::vector<uint8_t> &data, std::vector<uint8_t> &frame) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  frame.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::vector<uint8_t> check(data.size());
  const size_t n = ZSTD_decompress(check.data(), check.size(), frame.data(), frame.size());
  // Comparing all the bytes also turns a truncated file or a hash collision into a cache miss.
  return !ZSTD_isError(n) && n == data.size() && check == data;
}

std::vector<uint8_t> compress(const std::vector<uint8_t> &data, int level) {
  std::vector<uint8_t> frame(ZSTD_compressBound(data.size()));
  ZSTD_CCtx *cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  // A libzstd built without threads rejects this setting, and compression then runs on the calling
  // thread.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_nbWorkers, static_cast<int>(std::thread::hardware_concurrency()));
  const size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), data.data(), data.size());
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  frame.resize(n);
  return frame;
}

}  // namespace

BenchKernel make_bench_kernel(const std::string &source, size_t megabytes, int level) {
  using early::elf::Elf64Header;
  using early::elf::Elf64ProgramHeader;
  const size_t total = megabytes << 20;
  const std::vector<uint8_t> content = read_content(source, total);

  BenchKernel k;
  // Text, read-only data and data, as a kernel has them: 60, 30 and 10 per cent.
  const uint64_t sizes[3] = {total * 6 / 10, total * 3 / 10, total - total * 6 / 10 - total * 3 / 10};
  uint64_t placed = 0, consumed = 0;
  for (uint64_t size : sizes) {
    // For 96 MiB the sizes are about 57.6, 28.8 and 9.6 MiB, which gives placed offsets of 0, 58
    // and 88 MiB and file offsets of 2, 60 and 90 MiB.
    k.segments.push_back({kFileGap + placed, placed, size});
    placed = align_up(placed + size);
  }
  k.memory_size = placed + (8 << 20);  // zero-filled data after the last segment
  k.entry = 0x1000;

  // Segments are laid out in ascending order, so the last one ends the file; the buffer gets its
  // full length now because put does not grow it.
  const uint64_t file_end = k.segments.back().file_offset + k.segments.back().size;
  k.unpacked.assign(file_end, 0);
  Elf64Header header{};
  memcpy(header.e_ident, early::elf::kMagic, 4);
  // ELF identification: 64-bit, little-endian; below, type 2 is an executable and machine 62 is
  // x86-64.
  header.e_ident[4] = 2;
  header.e_ident[5] = 1;
  header.e_type = 2;
  header.e_machine = 62;
  header.e_version = 1;
  header.e_entry = kLinkBase + k.entry;
  header.e_phoff = sizeof(Elf64Header);
  header.e_ehsize = sizeof(Elf64Header);
  header.e_phentsize = sizeof(Elf64ProgramHeader);
  header.e_phnum = 3;
  put(k.unpacked, 0, header);
  for (size_t i = 0; i < 3; ++i) {
    const BenchKernel::Segment &s = k.segments[i];
    Elf64ProgramHeader ph{};
    ph.p_type = early::elf::kProgramLoad;
    // Read and execute for text, read for read-only data, read and write for data.
    ph.p_flags = i == 0 ? 5 : i == 1 ? 4 : 6;
    ph.p_offset = s.file_offset;
    ph.p_vaddr = 0xFFFFFFFF81000000 + s.placed_offset;
    ph.p_paddr = kLinkBase + s.placed_offset;
    // Equal sizes mean that no segment asks for zero-filling; the extra zeroed memory shows only
    // in memory_size.
    ph.p_filesz = ph.p_memsz = s.size;
    ph.p_align = kAlign;
    put(k.unpacked, sizeof(Elf64Header) + i * sizeof(Elf64ProgramHeader), ph);
    memcpy(k.unpacked.data() + s.file_offset, content.data() + consumed, s.size);
    consumed += s.size;
  }

  // Fix-ups across all segments: two of three 64-bit, as in a kernel's table.
  std::vector<uint32_t> run32, run64;
  for (const BenchKernel::Segment &s : k.segments) {
    // Eight bytes must fit even for a 32-bit fix-up, so none reaches past its segment.
    for (uint64_t off = 0; off + 8 <= s.size; off += kRelocationStride) {
      // Offset 0 is 32-bit, 256 and 512 are 64-bit, 768 is 32-bit again.
      const bool wide = (off / kRelocationStride) % 3 != 0;
      k.relocations.push_back({s.placed_offset + off, wide});
      (wide ? run64 : run32).push_back(static_cast<uint32_t>(0x81000000 + s.placed_offset + off));
    }
  }
  // Pads to a multiple of four so that the table's words are aligned within the file.
  k.unpacked.resize((k.unpacked.size() + 3) & ~size_t{3});
  auto append = [&](uint32_t w) {
    k.unpacked.resize(k.unpacked.size() + 4);
    put(k.unpacked, k.unpacked.size() - 4, w);
  };
  // A zero precedes each run, so a walk back from the end meets the 32-bit entries, a zero, the
  // 64-bit entries and the other zero.
  append(0);
  for (uint32_t e : run64) append(e);
  append(0);
  for (uint32_t e : run32) append(e);

  const std::string cached = cache_path(source, megabytes, level);
  if (!load_cached_frame(cached, k.unpacked, k.payload)) {
    k.payload = compress(k.unpacked, level);
    // A failed write goes unreported, since it only costs another compression: load_cached_frame
    // refuses an incomplete file.
    std::ofstream(cached, std::ios::binary).write(reinterpret_cast<const char *>(k.payload.data()), k.payload.size());
  }
  // Taken before the trailer is added, so that a caller can pass the frame alone to a
  // decompressor.
  k.frame_size = k.payload.size();
  k.payload.resize(k.frame_size + 4);
  put(k.payload, k.frame_size, static_cast<uint32_t>(k.unpacked.size()));
  return k;
}

bool check_unpacked(const BenchKernel &k, const uint8_t *output, uint64_t delta, std::string &problem) {
  // Each segment's bytes at its link offset, with the fix-ups inside it added on.
  std::vector<uint8_t> expected;
  for (const BenchKernel::Segment &s : k.segments) {
    expected.assign(k.unpacked.begin() + s.file_offset, k.unpacked.begin() + s.file_offset + s.size);
    for (const Relocation &r : k.relocations) {
      // Relocation offsets count from the start of the placed kernel, so they are filtered by
      // segment and then rebased to it.
      if (r.offset < s.placed_offset || r.offset >= s.placed_offset + s.size) continue;
      uint8_t *p = expected.data() + (r.offset - s.placed_offset);
      if (r.wide) {
        uint64_t v;
        memcpy(&v, p, 8);
        v += delta;
        memcpy(p, &v, 8);
      } else {
        uint32_t v;
        memcpy(&v, p, 4);
        // Narrow values wrap modulo 2^32: 0xFFFFFFFF plus 0x2200000 gives 0x21FFFFF.
        v += static_cast<uint32_t>(delta);
        memcpy(p, &v, 4);
      }
    }
    // Compares the segment's own bytes, not the alignment gap after it; problem names the first
    // segment that differs.
    if (memcmp(expected.data(), output + s.placed_offset, s.size) != 0) {
      problem = "segment at offset " + std::to_string(s.placed_offset) + " differs";
      return false;
    }
  }
  return true;
}

}  // namespace bench
