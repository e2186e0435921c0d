// Fakes of the two Apple firmware services the kernel image's EFI entry stub uses (efi/devices/apple.h):
// the device-properties protocol and the set-OS protocol. No such firmware exists here; these
// follow the calls, arguments and results the stub relies on.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "efi/devices/apple.h"
#include "fake/firmware/fake-protocols.h"

namespace fake {

// GetAll: with no buffer, or a *Size below the blob's length, sets *Size to the length and
// answers EFI_BUFFER_TOO_SMALL; otherwise copies the blob. Answers queued in `scripted` come first,
// one per call: *Size is set to the answer's size and its status returned, nothing copied.
class AppleProperties {
 public:
  explicit AppleProperties(std::vector<uint8_t> blob, UINTN version = APPLE_PROPERTIES_PROTOCOL_VERSION);
  AppleProperties(const AppleProperties &) = delete;
  AppleProperties &operator=(const AppleProperties &) = delete;

  EFI_HANDLE install(ProtocolDatabase &db);

  std::vector<uint8_t> blob;
  std::deque<std::pair<EFI_STATUS, UINT32>> scripted;

  struct Call {
    bool buffer;  // a buffer was passed
    UINT32 size;  // *Size on entry
  };
  std::vector<Call> calls;
  EFI_STATUS get_all(void *buffer, UINT32 *size);

  struct Interface {
    APPLE_PROPERTIES_PROTOCOL protocol;
    AppleProperties *owner;
  };
  Interface interface{};
};

// SetOsVendor and SetOsVersion record their text (in call order, with which member was called)
// and return the staged statuses. The members take no This, so one instance is live at a time:
// the last one installed.
class AppleSetOs {
 public:
  explicit AppleSetOs(UINT64 version);
  ~AppleSetOs();
  AppleSetOs(const AppleSetOs &) = delete;
  AppleSetOs &operator=(const AppleSetOs &) = delete;

  EFI_HANDLE install(ProtocolDatabase &db);

  APPLE_SET_OS_PROTOCOL protocol{};
  EFI_STATUS vendor_status = EFI_SUCCESS;
  EFI_STATUS version_status = EFI_SUCCESS;
  // ("vendor" or "version", text) per call.
  std::vector<std::pair<std::string, std::string>> calls;
};

}  // namespace fake
