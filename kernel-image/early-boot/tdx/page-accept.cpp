#include "early-boot/tdx/tdx.h"

namespace early {
namespace {

// TDG.MEM.PAGE.ACCEPT takes the page's address with its size code in the low bits of RCX.
struct accept_size {
  uint64_t bytes;
  uint64_t code;
};
constexpr accept_size kAcceptSizes[] = {
    {uint64_t{1} << 30, 2},  // 1 GiB
    {uint64_t{1} << 21, 1},  // 2 MiB
    {uint64_t{1} << 12, 0},  // 4 KiB
};

// One accept of size at start, when start is aligned to it and the range holds it whole.
bool accept_one(uint64_t start, uint64_t length, const accept_size &size) {
  if (start % size.bytes != 0 || length < size.bytes) return false;
  tdx_register_block block{};
  block.rcx = start | size.code;
  return tdcall_basic(kTdgMemPageAccept, &block) == 0;
}

}  // namespace

bool tdx_accept_range(uint64_t start, uint64_t end) {
  while (start < end) {
    uint64_t accepted = 0;
    for (const accept_size &size : kAcceptSizes) {
      if (!accept_one(start, end - start, size)) continue;
      accepted = size.bytes;
      break;
    }
    if (accepted == 0) return false;
    start += accepted;
  }
  return true;
}

}  // namespace early
