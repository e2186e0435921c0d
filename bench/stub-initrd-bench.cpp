// The stub's initrd assembly on the host, against the fake firmware.
//
// BM_CombineInitrds joins pieces whose total is 256 MiB (microcode, the embedded initrd, generated
// archives, with odd lengths that need padding) with combine_initrds. Its pages come from an arena
// of this program, faulted in once, rather than from the fake's page allocator, which maps and
// fills fresh memory on every call: the subject is the join, not the allocator. Each iteration
// also copies the same bytes with one plain memcpy per piece into the same arena; the counter
// memcpy_over_combine is that copy's time over the join's (1.0: the join costs no more than the
// copy; the target is at least 0.9).
//
// BM_PackCpio packs a side directory of N credential files with pack_cpio (directory listing, name
// filter and sort, file reads, archive growth, trailer), listed in name order and scattered, from a
// volume of this program that finds files by a hash lookup; BM_PackCpioWriter
// appends N entries with pack_cpio_one alone. per_file / per_entry are seconds per file: flat
// across N means linear cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "boot/initrd/cpio.h"
#include "boot/initrd/initrd.h"
#include "boot/core/memory.h"
#include "boot/core/pages.h"
#include "efi/media/file-system.h"
#include "fake/storage/fake-device-path.h"
#include "fake/firmware/fake-firmware.h"

namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kJoinedTotal = 256 * kMiB;

// Page memory for the join: one region, reused by every AllocatePages.
struct Arena {
  size_t size = 0;
  uint8_t *base = nullptr;
};
Arena arena;

EFI_STATUS EFIAPI arena_allocate_pages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
  if (pages > arena.size / 4096) return EFI_OUT_OF_RESOURCES;
  *memory = reinterpret_cast<uintptr_t>(arena.base);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI arena_free_pages(EFI_PHYSICAL_ADDRESS, UINTN) { return EFI_SUCCESS; }

void BM_CombineInitrds(benchmark::State &state) {
  fake::Firmware fw;
  fw.boot_services.AllocatePages = arena_allocate_pages;
  fw.boot_services.FreePages = arena_free_pages;
  arena.size = kJoinedTotal + 4096;
  arena.base = static_cast<uint8_t *>(std::aligned_alloc(4096, arena.size));
  std::memset(arena.base, 0, arena.size);

  // Lengths that add up to 256 MiB, each but the middle one needing padding.
  const size_t lengths[] = {3 * kMiB + 1, 240 * kMiB - 7, 13 * kMiB - 2048 + 5, 2048 + 1};
  std::vector<std::vector<uint8_t>> pieces;
  std::vector<stub::iovec> list;
  size_t raw_total = 0;
  for (size_t n : lengths) {
    pieces.emplace_back(n, static_cast<uint8_t>(pieces.size() + 1));
    list.push_back({pieces.back().data(), n});
    raw_total += n;
  }
  if (raw_total != kJoinedTotal) state.SkipWithError("pieces do not add up to 256 MiB");

  using clock = std::chrono::steady_clock;
  double combine_seconds = 0, memcpy_seconds = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    stub::pages pages;
    size_t size;
    if (stub::combine_initrds(list.data(), list.size(), &pages, &size) != EFI_SUCCESS) state.SkipWithError("combine");
    benchmark::DoNotOptimize(size);
    auto t1 = clock::now();
    uint8_t *p = arena.base;
    for (const stub::iovec &v : list) {
      std::memcpy(p, v.iov_base, v.iov_len);
      p += v.iov_len;
    }
    benchmark::ClobberMemory();
    auto t2 = clock::now();

    double c = std::chrono::duration<double>(t1 - t0).count();
    combine_seconds += c;
    memcpy_seconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(c);
    stub::pages_free(&pages);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kJoinedTotal));
  state.counters["memcpy_over_combine"] = combine_seconds > 0 ? memcpy_seconds / combine_seconds : 0;
  state.counters["memcpy_GiB_per_s"] =
      memcpy_seconds > 0 ? double(state.iterations()) * double(kJoinedTotal) / memcpy_seconds / double(1 << 30) : 0;
  std::free(arena.base);
  arena = {};
}
BENCHMARK(BM_CombineInitrds)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

constexpr size_t kCredentialSize = 128;
constexpr std::u16string_view kSideDirectory = u"\\EFI\\images\\main.efi.extra.d";

// A read-only volume of one side directory whose files are found by a hash lookup. The fake volume
// of the unit tests finds a name by walking its directory, which would make the cost of opening n
// files grow with n*n and hide the stub's own cost.
class IndexedVolume {
 public:
  // n credential files, listed in name order or in a scattered order that gives the sort work.
  IndexedVolume(size_t n, bool scattered) {
    for (size_t i = 0; i < n; i++) {
      char name[32];
      std::snprintf(name, sizeof(name), "cred-%06zu.cred", scattered ? (i * 7919) % 100003 : i);
      names_.emplace_back(name, name + std::strlen(name));
      index_.emplace(names_.back(), i);
    }
    content_.assign(kCredentialSize, 'c');
    volume_.protocol = {.Revision = 0x00010000, .OpenVolume = open_volume};
    volume_.owner = this;
  }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *protocol() { return &volume_.protocol; }
  // Handles of the last pass.
  void forget_handles() { handles_.clear(); }

 private:
  enum class Kind { root, directory, file };
  struct Handle {
    EFI_FILE_PROTOCOL protocol;  // first, so that This leads back here
    IndexedVolume *owner;
    Kind kind;
    size_t file;
    uint64_t position;
  };
  struct Volume {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
    IndexedVolume *owner;
  };

  static Handle *of(EFI_FILE_PROTOCOL *p) { return reinterpret_cast<Handle *>(p); }

  EFI_FILE_PROTOCOL *new_handle(Kind kind, size_t file) {
    auto h = std::make_unique<Handle>();
    h->protocol = {.Revision = EFI_FILE_PROTOCOL_REVISION, .Open = open, .Close = close, .Read = read,
                   .GetInfo = get_info};
    h->owner = this;
    h->kind = kind;
    h->file = file;
    h->position = 0;
    handles_.push_back(std::move(h));
    return &handles_.back()->protocol;
  }

  static EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root) {
    IndexedVolume *v = reinterpret_cast<Volume *>(self)->owner;
    *root = v->new_handle(Kind::root, 0);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, const CHAR16 *name, UINT64,
                                UINT64) {
    Handle *h = of(self);
    if (h->kind == Kind::root && std::u16string_view(name) == kSideDirectory) {
      *out = h->owner->new_handle(Kind::directory, 0);
      return EFI_SUCCESS;
    }
    if (h->kind != Kind::directory) return EFI_NOT_FOUND;
    auto found = h->owner->index_.find(std::u16string(name));
    if (found == h->owner->index_.end()) return EFI_NOT_FOUND;
    *out = h->owner->new_handle(Kind::file, found->second);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI close(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }

  // The information record of a directory (name "") or of file i.
  static EFI_STATUS fill(bool directory, const std::u16string &name, uint64_t size, UINTN *buffer_size,
                         void *buffer) {
    UINTN need = offsetof(EFI_FILE_INFO, FileName) + (name.size() + 1) * sizeof(CHAR16);
    if (*buffer_size < need) {
      *buffer_size = need;
      return EFI_BUFFER_TOO_SMALL;
    }
    auto *info = static_cast<EFI_FILE_INFO *>(buffer);
    std::memset(info, 0, offsetof(EFI_FILE_INFO, FileName));
    info->Size = need;
    info->FileSize = size;
    info->Attribute = directory ? EFI_FILE_DIRECTORY : 0;
    std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(CHAR16));
    *buffer_size = need;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *, UINTN *size, void *buffer) {
    Handle *h = of(self);
    if (h->kind == Kind::file)
      return fill(false, h->owner->names_[h->file], h->owner->content_.size(), size, buffer);
    return fill(true, u"", 0, size, buffer);
  }

  static EFI_STATUS EFIAPI read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer) {
    Handle *h = of(self);
    IndexedVolume *v = h->owner;
    if (h->kind == Kind::file) {
      size_t n = std::min<size_t>(*size, v->content_.size() - h->position);
      std::memcpy(buffer, v->content_.data() + h->position, n);
      h->position += n;
      *size = n;
      return EFI_SUCCESS;
    }
    if (h->position >= v->names_.size()) {
      *size = 0;
      return EFI_SUCCESS;
    }
    EFI_STATUS err = fill(false, v->names_[h->position], v->content_.size(), size, buffer);
    if (err == EFI_SUCCESS) h->position++;
    return err;
  }

  std::vector<std::u16string> names_;
  std::unordered_map<std::u16string, size_t> index_;
  std::string content_;
  Volume volume_{};
  std::vector<std::unique_ptr<Handle>> handles_;
};

void BM_PackCpio(benchmark::State &state) {
  const size_t n = size_t(state.range(0));
  fake::Firmware fw;
  IndexedVolume volume(n, state.range(1) != 0);
  fake::DevicePath path;
  path.file(u"\\EFI\\images\\main.efi").end();
  EFI_LOADED_IMAGE_PROTOCOL image{};
  image.FilePath = path.get();
  image.DeviceHandle = fw.protocols.install(nullptr, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, volume.protocol());

  for (auto _ : state) {
    stub::iovec archive = {};
    bool measured, built;
    if (stub::pack_cpio(&image, nullptr, u".cred", nullptr, ".extra/credentials", 0500, 0400, 12,
                        u"Credentials initrd", &archive, &measured, &built) != EFI_SUCCESS ||
        !built)
      state.SkipWithError("pack_cpio");
    benchmark::DoNotOptimize(archive.iov_base);
    stub::free(archive.iov_base);
    state.PauseTiming();
    volume.forget_handles();
    state.ResumeTiming();
  }
  state.counters["per_file"] =
      benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PackCpio)
    ->ArgNames({"files", "scattered"})
    ->ArgsProduct({{250, 500, 1000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_PackCpioWriter(benchmark::State &state) {
  const size_t n = size_t(state.range(0));
  fake::Firmware fw;
  const std::string content(kCredentialSize, 'c');
  std::vector<std::u16string> names;
  for (size_t i = 0; i < n; i++) {
    std::string name = "cred-" + std::to_string(i) + ".cred";
    names.emplace_back(name.begin(), name.end());
  }
  for (auto _ : state) {
    uint32_t inode = 1;
    void *buffer = nullptr;
    size_t size = 0;
    (void)stub::pack_cpio_prefix(".extra/credentials", 0500, &inode, &buffer, &size);
    for (const std::u16string &name : names)
      if (stub::pack_cpio_one(name.c_str(), content.data(), content.size(), ".extra/credentials", 0400, &inode,
                              &buffer, &size) != EFI_SUCCESS)
        state.SkipWithError("pack_cpio_one");
    benchmark::DoNotOptimize(buffer);
    stub::free(buffer);
  }
  state.counters["per_entry"] =
      benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PackCpioWriter)->Arg(250)->Arg(500)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
