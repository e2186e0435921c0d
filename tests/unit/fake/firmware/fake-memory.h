// The fake firmware's memory services: pool memory over a tracking allocator and page memory over
// page-aligned host mappings, both with failure injection and leak and bad-free checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "efi/efi.h"

namespace fake {

// Requests above this size fail with EFI_OUT_OF_RESOURCES, as on a machine with finite memory (and
// without tripping the sanitizers' own size limits).
inline constexpr size_t kMaxAllocation = size_t{1} << 30;

// Fails the next N requests, or the requests a predicate picks.
template <typename Request>
class FailureInjection {
 public:
  void fail_next(size_t n, EFI_STATUS status = EFI_OUT_OF_RESOURCES) {
    fail_next_ = n;
    fail_status_ = status;
  }
  // Every request for which when() holds fails with status.
  void fail_when(std::function<bool(const Request &)> when, EFI_STATUS status = EFI_OUT_OF_RESOURCES) {
    fail_when_ = std::move(when);
    fail_status_ = status;
  }
  void stop_failing() {
    fail_next_ = 0;
    fail_when_ = nullptr;
  }
  // EFI_SUCCESS when the request may go ahead.
  EFI_STATUS check(const Request &r) {
    if (fail_next_ > 0) {
      fail_next_--;
      return fail_status_;
    }
    if (fail_when_ && fail_when_(r)) return fail_status_;
    return EFI_SUCCESS;
  }

 private:
  size_t fail_next_ = 0;
  std::function<bool(const Request &)> fail_when_;
  EFI_STATUS fail_status_ = EFI_OUT_OF_RESOURCES;
};

struct PoolRequest {
  EFI_MEMORY_TYPE type;
  size_t size;
  EFI_STATUS status;  // what the call returned
};

struct PoolBlock {
  size_t size;
  EFI_MEMORY_TYPE type;
  uint64_t serial;  // allocation order, for leak reports
};

// A block as FreePool found it, for tests that check what was left in freed memory.
struct FreedBlock {
  const void *address;
  EFI_MEMORY_TYPE type;
  std::vector<uint8_t> bytes;
};

class Pool : public FailureInjection<PoolRequest> {
 public:
  // Guard bytes around every block; FreePool reports a block whose guards were overwritten.
  static constexpr size_t kGuardSize = 16;
  static constexpr uint8_t kGuardByte = 0xFD;
  static constexpr uint8_t kFreshByte = 0xCC;  // new blocks hold this, as firmware pools hold garbage
  static constexpr uint8_t kFreedByte = 0xDD;

  Pool() = default;
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;
  // Releases every block still alive.
  ~Pool();

  // Every AllocatePool call, failed ones included.
  std::vector<PoolRequest> requests;
  size_t allocations = 0;  // successful AllocatePool calls
  size_t frees = 0;        // successful FreePool calls
  std::vector<const void *> bad_frees;  // FreePool of a pointer that is not a live block
  std::vector<const void *> corrupted;  // blocks freed with overwritten guard bytes
  // When set, every good FreePool keeps a copy of the block's bytes in freed.
  bool keep_freed_contents = false;
  std::vector<FreedBlock> freed;

  size_t live_count() const { return live_.size(); }
  size_t live_bytes() const;
  // The live block that starts at p, or nullptr.
  const PoolBlock *block(const void *p) const;
  const std::map<const void *, PoolBlock> &live() const { return live_; }
  // Empty when no block is alive and every free was good; otherwise one line per problem.
  std::string problems() const;

  EFI_STATUS allocate(EFI_MEMORY_TYPE type, size_t size, void **buffer);
  // For buffers the firmware itself hands to the caller (LocateHandleBuffer): tracked like any
  // block, never failed by injection.
  void *allocate_for_firmware(size_t size);
  EFI_STATUS free(void *buffer);

 private:
  void *take(EFI_MEMORY_TYPE type, size_t size);
  std::map<const void *, PoolBlock> live_;
  uint64_t next_serial_ = 0;
};

// How AllocateMaxAddress treats its limit. Host memory usually lies above 4 GiB.
enum class MaxAddressPolicy {
  honour,  // the pages lie below the limit (from the low 2 GiB when needed), or the call fails
  fail,    // every AllocateMaxAddress request fails with EFI_OUT_OF_RESOURCES
  ignore,  // the limit is ignored
};

struct PageRequest {
  EFI_ALLOCATE_TYPE type;
  EFI_MEMORY_TYPE memory_type;
  UINTN pages;
  EFI_PHYSICAL_ADDRESS address;  // *Memory on entry: the limit or the wanted address
  EFI_STATUS status;             // what the call returned
  EFI_PHYSICAL_ADDRESS result;   // the address returned, 0 on failure
};

struct PageBlock {
  UINTN pages;
  EFI_MEMORY_TYPE memory_type;
  EFI_ALLOCATE_TYPE type;
};

struct PageFree {
  EFI_PHYSICAL_ADDRESS address;
  UINTN pages;
  EFI_STATUS status;
};

class Pages : public FailureInjection<PageRequest> {
 public:
  static constexpr uint8_t kFreshByte = 0xCC;

  Pages() = default;
  Pages(const Pages &) = delete;
  Pages &operator=(const Pages &) = delete;
  ~Pages();

  MaxAddressPolicy max_address_policy = MaxAddressPolicy::honour;

  std::vector<PageRequest> requests;
  std::vector<PageFree> frees;  // every FreePages call; a bad one has a failing status

  size_t live_count() const { return live_.size(); }
  const PageBlock *block(EFI_PHYSICAL_ADDRESS address) const;
  const std::map<EFI_PHYSICAL_ADDRESS, PageBlock> &live() const { return live_; }
  std::string problems() const;

  EFI_STATUS allocate(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages, EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS free(EFI_PHYSICAL_ADDRESS memory, UINTN pages);

 private:
  EFI_STATUS map(EFI_ALLOCATE_TYPE type, UINTN pages, EFI_PHYSICAL_ADDRESS limit, EFI_PHYSICAL_ADDRESS *result);
  std::map<EFI_PHYSICAL_ADDRESS, PageBlock> live_;
};

}  // namespace fake
