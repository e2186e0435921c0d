// Device paths for host tests: a builder of path bytes node by node, and a fake Device Path To Text
// protocol that records what it was asked and answers with a text the test chooses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "efi/media/device-path-to-text.h"
#include "efi/media/media-device-path.h"

namespace fake {

// The UTF-16LE bytes of s and its NUL, as file-path nodes and text variables hold them.
std::vector<uint8_t> utf16_bytes(std::u16string_view s);

// Builds a device path: each call appends one node in the UEFI layout, end() the end of the entire
// path. Nothing is checked, so that tests can build malformed paths too.
class DevicePath {
 public:
  DevicePath &node(uint8_t type, uint8_t subtype, const std::vector<uint8_t> &data = {});
  // A node whose Length field says length, whatever data follows.
  DevicePath &raw_node(uint8_t type, uint8_t subtype, uint16_t length, const std::vector<uint8_t> &data = {});
  // A media file-path node holding name and its NUL.
  DevicePath &file(std::u16string_view name);
  // A media hard-drive node of partition 1.
  DevicePath &hard_drive(const std::array<uint8_t, 16> &signature, uint8_t signature_type = SIGNATURE_TYPE_GUID,
                         uint8_t mbr_type = MBR_TYPE_EFI_PARTITION_TABLE_HEADER);
  DevicePath &end_instance();
  DevicePath &end();

  const std::vector<uint8_t> &bytes() const { return bytes_; }
  EFI_DEVICE_PATH_PROTOCOL *get() { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes_.data()); }
  // The node that starts at byte offset.
  EFI_DEVICE_PATH_PROTOCOL *at(size_t offset) {
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes_.data() + offset);
  }
  size_t size() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

struct DevicePathToTextCall {
  std::vector<uint8_t> path;  // up to and including the first end node
  bool display_only;
  bool allow_shortcuts;
};

// ConvertDevicePathToText answers every path with `reply` in new pool memory (which the caller
// must free), or with NULL when reply is empty. ConvertDeviceNodeToText does the same.
class DevicePathToText {
 public:
  DevicePathToText();
  ~DevicePathToText();
  DevicePathToText(const DevicePathToText &) = delete;
  DevicePathToText &operator=(const DevicePathToText &) = delete;

  // Installs the protocol on a new handle of the live firmware; returns the handle.
  EFI_HANDLE install();

  std::optional<std::u16string> reply = u"";
  std::vector<DevicePathToTextCall> calls;

  struct Interface {
    EFI_DEVICE_PATH_TO_TEXT_PROTOCOL protocol;  // first, so that This leads back here
    DevicePathToText *owner;
  };
  Interface interface{};

  CHAR16 *convert(const EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN display_only, BOOLEAN allow_shortcuts);
};

}  // namespace fake
