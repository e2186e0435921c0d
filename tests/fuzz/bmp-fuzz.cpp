// Arbitrary bytes as a ".splash" bitmap on a small fake screen: the header checks and the decoder
// must read nothing outside the file, write nothing outside the block-transfer buffer, release
// every pool block, and either draw inside the screen or leave it untouched or filled.
#include <cstdint>
#include <vector>

#include "boot/platform/splash.h"
#include "fake/firmware/fake-firmware.h"
#include "fake/platform/fake-graphics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fake::Firmware fw;
  fake::Gop gop(fw, 48, 32);
  // An exact-size copy, so that a read one byte past the file is caught.
  std::vector<uint8_t> file(data, data + size);
  static const uint8_t empty = 0;
  (void)stub::graphics_splash(file.empty() ? &empty : file.data(), file.size());
  for (const fake::BltCall &call : gop.calls)
    if (call.status == EFI_SUCCESS && call.operation == EfiBltBufferToVideo &&
        (call.destination_x + call.width > 48 || call.destination_y + call.height > 32))
      __builtin_trap();
  if (!fw.memory_problems().empty()) __builtin_trap();
  return 0;
}
