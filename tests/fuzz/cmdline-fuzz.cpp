// Arbitrary bytes as the stub's LoadOptions: profile selection and sanitising must stay inside the
// options and leave a well-formed command line.
#include <cstdint>
#include <cstring>
#include <vector>

#include "boot/flow/cmdline.h"
#include "boot/core/memory.h"
#include "boot/core/string.h"
#include "fake/firmware/fake-firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fake::Firmware fw;
  std::vector<uint8_t> options(data, data + size);

  EFI_LOADED_IMAGE_PROTOCOL loaded_image = {};
  loaded_image.LoadOptions = options.empty() ? nullptr : options.data();
  loaded_image.LoadOptionsSize = static_cast<uint32_t>(options.size());
  EFI_HANDLE image = fw.new_handle();

  CHAR16 *cmdline;
  uint32_t profile;
  stub::process_arguments(image, &loaded_image, &cmdline, &profile);
  if (cmdline) {
    size_t n = stub::strlen16(cmdline);
    if (n > 0 && (cmdline[0] <= 0x20 || cmdline[n - 1] <= 0x20)) __builtin_trap();
    stub::free(cmdline);
  }
  return 0;
}
