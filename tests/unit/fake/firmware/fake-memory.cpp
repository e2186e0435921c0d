/*
 * Serves pool and page allocations from the host while keeping enough records to report leaks,
 * invalid frees and writes outside a pool block. Pool blocks come from malloc with a guard area on
 * each side, which is checked when the block is freed; pages come from mmap. Both allocators log
 * requests, including refused ones, and let check() decide the status of a well-formed request
 * before any memory is taken. What is still in live_ counts as leaked in problems() and is
 * released by the destructors.
 */
#include "fake/firmware/fake-memory.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fake/firmware/fake-firmware.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#define FAKE_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define FAKE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#endif
#endif
#ifndef FAKE_POISON
// Without ASan the macros only evaluate their arguments, which keeps the callers free of
// unused-value warnings.
#define FAKE_POISON(p, n) ((void)(p), (void)(n))
#define FAKE_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace fake {

namespace {

bool valid_memory_type(EFI_MEMORY_TYPE type) {
  // OEM and OS loader ranges are allowed as in UEFI 2.10 section 7.2.
  return type < EfiMaxMemoryType || type >= 0x70000000;
}

// The result points into the map, so it is good only until that entry is erased.
template <typename Map>
const typename Map::mapped_type *find_live(const Map &live, const typename Map::key_type &key) {
  auto it = live.find(key);
  return it == live.end() ? nullptr : &it->second;
}

std::string format_line(const char *fmt, auto... args) {
  char line[256];
  // snprintf cuts the text at 255 characters. The newline is added afterwards, so a shortened line
  // still ends properly.
  std::snprintf(line, sizeof(line), fmt, args...);
  return std::string(line) + "\n";
}

// Under ASan the guards are poisoned as well, so that a stray access is reported where it happens.
void set_guards(uint8_t *raw, size_t size) {
  // The block is laid out as guard, size usable bytes, guard, starting at raw. The pattern is
  // written before poisoning, since ASan would report a write to poisoned memory.
  std::memset(raw, Pool::kGuardByte, Pool::kGuardSize);
  std::memset(raw + Pool::kGuardSize + size, Pool::kGuardByte, Pool::kGuardSize);
  FAKE_POISON(raw, Pool::kGuardSize);
  FAKE_POISON(raw + Pool::kGuardSize + size, Pool::kGuardSize);
}

// Lifts the poison first, because the loop has to read the guards. They stay unpoisoned
// afterwards, so call this once, just before the block goes back to malloc.
bool guards_intact(uint8_t *raw, size_t size) {
  FAKE_UNPOISON(raw, Pool::kGuardSize);
  FAKE_UNPOISON(raw + Pool::kGuardSize + size, Pool::kGuardSize);
  for (size_t i = 0; i < Pool::kGuardSize; i++)
    if (raw[i] != Pool::kGuardByte || raw[Pool::kGuardSize + size + i] != Pool::kGuardByte) return false;
  return true;
}

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  return current().pool.allocate(type, size, buffer);
}

EFI_STATUS EFIAPI free_pool(void *buffer) { return current().pool.free(buffer); }

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS *memory) {
  return current().pages.allocate(type, memory_type, pages, memory);
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) { return current().pages.free(memory, pages); }

// UEFI's CopyMem handles overlapping ranges.
void EFIAPI copy_mem(void *dest, const void *src, UINTN n) { std::memmove(dest, src, n); }
// SetMem takes the size before the value, the reverse of memset.
void EFIAPI set_mem(void *buffer, UINTN n, UINT8 value) { std::memset(buffer, value, n); }

// CRC-32 of IEEE 802.3, as UEFI 2.10 section 7.5.4 uses for table headers.
EFI_STATUS EFIAPI calculate_crc32(const void *data, UINTN size, UINT32 *crc32) {
  if (!data || size == 0 || !crc32) return EFI_INVALID_PARAMETER;
  uint32_t crc = 0xFFFFFFFF;
  for (UINTN i = 0; i < size; i++) {
    crc ^= static_cast<const uint8_t *>(data)[i];
    // 0 - (crc & 1) is a mask: all ones when the low bit is set, so the polynomial is XORed in,
    // and zero otherwise. The nine bytes "123456789" give 0xCBF43926.
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  *crc32 = ~crc;
  return EFI_SUCCESS;
}

}  // namespace

void install_memory_services(EFI_BOOT_SERVICES &bs) {
  bs.AllocatePool = allocate_pool;
  bs.FreePool = free_pool;
  bs.AllocatePages = allocate_pages;
  bs.FreePages = free_pages;
  bs.CopyMem = copy_mem;
  bs.SetMem = set_mem;
  bs.CalculateCrc32 = calculate_crc32;
}

Pool::~Pool() {
  for (auto &[p, b] : live_) {
    auto *raw = static_cast<uint8_t *>(const_cast<void *>(p)) - kGuardSize;
    // Called to lift the poison before free; the result is not used, as the report is no longer
    // available once the pool is being destroyed.
    guards_intact(raw, b.size);
    std::free(raw);
  }
}

size_t Pool::live_bytes() const {
  size_t n = 0;
  for (const auto &[p, b] : live_) n += b.size;
  return n;
}

// Finds a block by its start address only; a pointer into its middle gives nullptr.
const PoolBlock *Pool::block(const void *p) const { return find_live(live_, p); }

// Overruns are noticed when a block is freed, so a damaged block that is still allocated appears
// here only as a leak.
std::string Pool::problems() const {
  std::string report;
  for (const auto &[p, b] : live_)
    report += format_line("pool block #%llu of %zu bytes (memory type %u) at %p is still allocated",
                          static_cast<unsigned long long>(b.serial), b.size, static_cast<unsigned>(b.type), p);
  for (const void *p : bad_frees) report += format_line("FreePool(%p): not an allocated pool block", p);
  for (const void *p : corrupted) report += format_line("pool block at %p was written outside its bounds", p);
  return report;
}

// Shared by both ways of allocating. It fills the block with kFreshByte so that code relying on
// zeroed memory shows up, and leaves the logging and counting to allocate(). The map is keyed by
// the address after the front guard, the one callers see.
void *Pool::take(EFI_MEMORY_TYPE type, size_t size) {
  auto *raw = static_cast<uint8_t *>(std::malloc(size + 2 * kGuardSize));
  if (!raw) return nullptr;
  uint8_t *p = raw + kGuardSize;
  std::memset(p, kFreshByte, size);
  set_guards(raw, size);
  live_[p] = {.size = size, .type = type, .serial = next_serial_++};
  return p;
}

// Each request is logged with its final status, but allocations counts successes only, and *buffer
// is written only on success.
EFI_STATUS Pool::allocate(EFI_MEMORY_TYPE type, size_t size, void **buffer) {
  PoolRequest request = {.type = type, .size = size, .status = EFI_SUCCESS};
  if (!buffer || !valid_memory_type(type))
    request.status = EFI_INVALID_PARAMETER;
  else
    request.status = check(request);
  void *p = nullptr;
  if (request.status == EFI_SUCCESS) {
    // The cap is tested before take(), so an oversized request never reaches malloc and fails like
    // exhausted memory.
    p = size <= kMaxAllocation ? take(type, size) : nullptr;
    if (!p) request.status = EFI_OUT_OF_RESOURCES;
  }
  requests.push_back(request);
  if (request.status != EFI_SUCCESS) return request.status;
  allocations++;
  *buffer = p;
  return EFI_SUCCESS;
}

// Bypasses check(), the request log and the allocation count, so memory the fake hands out itself
// does not disturb what a test injects or counts. The block still enters live_ and is reported as
// a leak until it is freed.
void *Pool::allocate_for_firmware(size_t size) {
  void *p = take(EfiBootServicesData, size);
  if (!p) std::abort();
  return p;
}

EFI_STATUS Pool::free(void *buffer) {
  auto it = live_.find(buffer);
  // Null, a pointer into a block and a second free of the same block all end up here, as long as
  // the address is not a live block's start. Nothing is passed to the host's free.
  if (it == live_.end()) {
    bad_frees.push_back(buffer);
    return EFI_INVALID_PARAMETER;
  }
  size_t size = it->second.size;
  auto *raw = static_cast<uint8_t *>(buffer) - kGuardSize;
  // Damage is recorded but the free goes on and returns EFI_SUCCESS; a test learns of it through
  // problems().
  if (!guards_intact(raw, size)) corrupted.push_back(buffer);
  // The copy has to be taken before the fill below overwrites the contents.
  if (keep_freed_contents) {
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    freed.push_back({buffer, it->second.type, std::vector<uint8_t>(bytes, bytes + size)});
  }
  std::memset(buffer, kFreedByte, size);
  std::free(raw);
  live_.erase(it);
  frees++;
  return EFI_SUCCESS;
}

Pages::~Pages() {
  for (auto &[address, b] : live_) munmap(reinterpret_cast<void *>(address), b.pages * EFI_PAGE_SIZE);
}

const PageBlock *Pages::block(EFI_PHYSICAL_ADDRESS address) const { return find_live(live_, address); }

std::string Pages::problems() const {
  std::string report;
  for (const auto &[address, b] : live_)
    report += format_line("%llu pages (memory type %u) at 0x%llx are still allocated",
                          static_cast<unsigned long long>(b.pages), static_cast<unsigned>(b.memory_type),
                          static_cast<unsigned long long>(address));
  for (const PageFree &f : frees)
    if (f.status != EFI_SUCCESS)
      report += format_line("FreePages(0x%llx, %llu): not an allocation of that size",
                            static_cast<unsigned long long>(f.address), static_cast<unsigned long long>(f.pages));
  return report;
}

// Maps fresh memory and applies the address limit only for AllocateMaxAddress under the honour
// policy. *result is written only on success.
EFI_STATUS Pages::map(EFI_ALLOCATE_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS limit, EFI_PHYSICAL_ADDRESS *result) {
  // Dividing the cap instead of multiplying the page count keeps a huge count from overflowing the
  // byte size below.
  if (pages == 0 || pages > kMaxAllocation / EFI_PAGE_SIZE) return EFI_OUT_OF_RESOURCES;
  size_t bytes = pages * EFI_PAGE_SIZE;
  bool limited = type == AllocateMaxAddress && max_address_policy == MaxAddressPolicy::honour;
  // The limit is the highest address the last byte may have. Two pages at 0x7000 end at 0x8FFF, so
  // they fit a limit of 0x8FFF but not 0x8FFE.
  auto fits = [&](void *p) { return !limited || reinterpret_cast<uintptr_t>(p) + (bytes - 1) <= limit; };

  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p != MAP_FAILED && !fits(p)) {
    munmap(p, bytes);
    // The kernel usually picks a high address, so a low limit needs a second try with MAP_32BIT,
    // which asks for the first 2 GiB. The limit may be lower still, hence the second check.
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p != MAP_FAILED && !fits(p)) {
      munmap(p, bytes);
      p = MAP_FAILED;
    }
  }
  if (p == MAP_FAILED) return EFI_OUT_OF_RESOURCES;
  // mmap returns zeroed pages; this gives them the same fresh pattern as pool blocks.
  std::memset(p, kFreshByte, bytes);
  *result = reinterpret_cast<uintptr_t>(p);
  return EFI_SUCCESS;
}

// *memory is both input and output: for AllocateMaxAddress it holds the limit, kept in
// request.address, and on success it receives the new address.
EFI_STATUS Pages::allocate(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                           EFI_PHYSICAL_ADDRESS *memory) {
  PageRequest request = {.type = type, .memory_type = memory_type, .pages = pages,
                         .address = memory ? *memory : 0, .status = EFI_SUCCESS, .result = 0};
  if (!memory || type >= MaxAllocateType || !valid_memory_type(memory_type))
    request.status = EFI_INVALID_PARAMETER;
  else
    request.status = check(request);
  if (request.status == EFI_SUCCESS) {
    // The order matters: fixed addresses are refused first, then the fail policy, and only the
    // rest reaches map().
    if (type == AllocateAddress)
      request.status = EFI_NOT_FOUND;  // a given host address cannot be promised
    else if (type == AllocateMaxAddress && max_address_policy == MaxAddressPolicy::fail)
      request.status = EFI_OUT_OF_RESOURCES;
    else
      request.status = map(type, pages, request.address, &request.result);
  }
  requests.push_back(request);
  if (request.status != EFI_SUCCESS) return request.status;
  live_[request.result] = {.pages = pages, .memory_type = memory_type, .type = type};
  *memory = request.result;
  return EFI_SUCCESS;
}

// An allocation can only be freed whole. After allocating 4 pages, freeing 2 at the same address
// gives EFI_NOT_FOUND and all 4 stay live.
EFI_STATUS Pages::free(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  auto it = live_.find(memory);
  EFI_STATUS status = EFI_SUCCESS;
  // The mask keeps the offset within a page: 0x5010 leaves 0x10 and is refused before the lookup
  // result matters.
  if (memory & (EFI_PAGE_SIZE - 1))
    status = EFI_INVALID_PARAMETER;
  else if (it == live_.end() || it->second.pages != pages)
    status = EFI_NOT_FOUND;
  // Failed frees are logged as well, since problems() reports them from this list.
  frees.push_back({.address = memory, .pages = pages, .status = status});
  if (status != EFI_SUCCESS) return status;
  munmap(reinterpret_cast<void *>(memory), pages * EFI_PAGE_SIZE);
  live_.erase(it);
  return EFI_SUCCESS;
}

}  // namespace fake
