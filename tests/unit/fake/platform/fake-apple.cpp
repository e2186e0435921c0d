/*
 * Serves a byte blob through the Apple properties protocol and records the texts passed to the
 * set-OS protocol. GetAll finds its object through the self pointer, while the set-OS members have
 * none and use live_set_os, so an AppleSetOs must be installed before they are called.
 */
#include "fake/platform/fake-apple.h"

#include <cstring>

namespace fake {
namespace {

AppleSetOs *live_set_os = nullptr;

EFI_STATUS EFIAPI get_all(APPLE_PROPERTIES_PROTOCOL *self, void *buffer, UINT32 *size) {
  // The cast relies on protocol being the first member of Interface.
  return reinterpret_cast<AppleProperties::Interface *>(self)->owner->get_all(buffer, size);
}

EFI_STATUS EFIAPI set_os_vendor(const CHAR8 *vendor) {
  live_set_os->calls.emplace_back("vendor", vendor ? vendor : "(null)");
  return live_set_os->vendor_status;
}

EFI_STATUS EFIAPI set_os_version(const CHAR8 *version) {
  live_set_os->calls.emplace_back("version", version ? version : "(null)");
  return live_set_os->version_status;
}

}  // namespace

AppleProperties::AppleProperties(std::vector<uint8_t> bytes, UINTN version) : blob(std::move(bytes)) {
  interface.protocol.Version = version;
  interface.protocol.GetAll = fake::get_all;
  interface.owner = this;
}

EFI_HANDLE AppleProperties::install(ProtocolDatabase &db) {
  return db.install(nullptr, APPLE_PROPERTIES_PROTOCOL_GUID, &interface.protocol);
}

EFI_STATUS AppleProperties::get_all(void *buffer, UINT32 *size) {
  if (!size) return EFI_INVALID_PARAMETER;
  // Recorded first, because each answer below overwrites *size.
  calls.push_back({buffer != nullptr, *size});
  if (!scripted.empty()) {
    auto [status, answer] = scripted.front();
    scripted.pop_front();
    *size = answer;
    return status;
  }
  auto length = static_cast<UINT32>(blob.size());
  // For a 100-byte blob, a call with size 0 learns 100 and a second call with a buffer copies it.
  // Even an empty blob needs a buffer to succeed.
  if (!buffer || *size < length) {
    *size = length;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, blob.data(), blob.size());
  *size = length;
  return EFI_SUCCESS;
}

AppleSetOs::AppleSetOs(UINT64 version) {
  protocol.Version = version;
  protocol.SetOsVersion = set_os_version;
  protocol.SetOsVendor = set_os_vendor;
}

AppleSetOs::~AppleSetOs() {
  // Destroying an instance that a later install replaced must not disconnect the newer one.
  if (live_set_os == this) live_set_os = nullptr;
}

EFI_HANDLE AppleSetOs::install(ProtocolDatabase &db) {
  live_set_os = this;
  return db.install(nullptr, APPLE_SET_OS_PROTOCOL_GUID, &protocol);
}

}  // namespace fake
