// Arbitrary bytes as a flattened device tree in a 4-aligned allocation of exactly their size: the
// root-"compatible" reader must read nothing outside the tree, and a string it returns must lie
// inside the tree and end there.
#include <cstdint>
#include <cstring>
#include <memory>

#include "boot/platform/devicetree.h"
#include "fake/firmware/fake-firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fake::Firmware fw;
  std::unique_ptr<uint32_t[]> mem(new uint32_t[(size + 3) / 4]);
  auto *tree = reinterpret_cast<uint8_t *>(mem.get());
  if (size) std::memcpy(tree, data, size);

  (void)stub::devicetree_match_by_compatible(tree, size, "vendor,board");
  if (size < 40) return 0;
  const uint32_t total = __builtin_bswap32(*reinterpret_cast<const uint32_t *>(tree + 4));
  if (total > size) return 0;

  const char *s = stub::devicetree_get_compatible(tree);
  if (!s) return 0;
  const auto *p = reinterpret_cast<const uint8_t *>(s);
  if (p < tree || p >= tree + total || !std::memchr(p, 0, static_cast<size_t>(tree + total - p))) __builtin_trap();
  if (stub::devicetree_match_by_compatible(tree, size, s) != EFI_SUCCESS) __builtin_trap();
  return 0;
}
