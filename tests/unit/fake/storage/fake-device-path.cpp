/*
 * Assembles device paths as raw bytes and fakes their conversion to text. Each DevicePath call
 * appends to one byte vector and returns the builder, so calls can be chained, and the typed nodes
 * all pass through node and raw_node. DevicePathToText becomes reachable once install has set
 * live_converter; its calls are then logged and answered with the chosen reply.
 */
#include "fake/storage/fake-device-path.h"

#include <cstring>

#include "fake/firmware/fake-firmware.h"

namespace fake {

namespace {

// The protocol's This is not passed to its members, so the entries find the one live converter here.
DevicePathToText *live_converter = nullptr;

CHAR16 *EFIAPI convert_path(const EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN display_only, BOOLEAN allow_shortcuts) {
  return live_converter->convert(path, display_only, allow_shortcuts);
}

}  // namespace

// Low byte first, then the terminator: u"A" gives 41 00 00 00.
std::vector<uint8_t> utf16_bytes(std::u16string_view s) {
  std::vector<uint8_t> b;
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  b.insert(b.end(), {0, 0});
  return b;
}

DevicePath &DevicePath::raw_node(uint8_t type, uint8_t subtype, uint16_t length, const std::vector<uint8_t> &data) {
  bytes_.push_back(type);
  bytes_.push_back(subtype);
  bytes_.push_back(static_cast<uint8_t>(length));
  bytes_.push_back(static_cast<uint8_t>(length >> 8));
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  return *this;
}

DevicePath &DevicePath::node(uint8_t type, uint8_t subtype, const std::vector<uint8_t> &data) {
  // The Length field counts the 4-byte header too, so 2 bytes of data give a length of 6.
  return raw_node(type, subtype, static_cast<uint16_t>(sizeof(EFI_DEVICE_PATH_PROTOCOL) + data.size()), data);
}

DevicePath &DevicePath::file(std::u16string_view name) {
  return node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, utf16_bytes(name));
}

DevicePath &DevicePath::hard_drive(const std::array<uint8_t, 16> &signature, uint8_t signature_type,
                                   uint8_t mbr_type) {
  HARDDRIVE_DEVICE_PATH hd = {};
  hd.PartitionNumber = 1;
  hd.PartitionStart = 2048;
  hd.PartitionSize = 0x100000;
  std::memcpy(hd.Signature, signature.data(), signature.size());
  hd.MBRType = mbr_type;
  hd.SignatureType = signature_type;
  // Skips the struct's own header, which is left zero, because node writes the real one.
  std::vector<uint8_t> data(reinterpret_cast<const uint8_t *>(&hd) + sizeof(EFI_DEVICE_PATH_PROTOCOL),
                            reinterpret_cast<const uint8_t *>(&hd) + sizeof(hd));
  return node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, data);
}

DevicePath &DevicePath::end_instance() { return node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE); }

DevicePath &DevicePath::end() { return node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE); }

DevicePathToText::DevicePathToText() {
  interface.protocol = {.ConvertDeviceNodeToText = convert_path, .ConvertDevicePathToText = convert_path};
  interface.owner = this;
}

DevicePathToText::~DevicePathToText() {
  // A converter installed later may have taken the slot; it must stay reachable when this one
  // goes.
  if (live_converter == this) live_converter = nullptr;
}

EFI_HANDLE DevicePathToText::install() {
  live_converter = this;
  return current().protocols.install(nullptr, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, &interface.protocol);
}

CHAR16 *DevicePathToText::convert(const EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN display_only,
                                  BOOLEAN allow_shortcuts) {
  // The path bytes are copied, so the log stays valid after the caller frees the path. A call
  // answered with null is logged too.
  calls.push_back({device_path_bytes(path), display_only != 0, allow_shortcuts != 0});
  if (!reply) return nullptr;
  // Includes the NUL: the reply u"ab" takes 6 bytes.
  size_t bytes = (reply->size() + 1) * sizeof(CHAR16);
  auto *text = static_cast<CHAR16 *>(current().pool.allocate_for_firmware(bytes));
  std::memcpy(text, reply->c_str(), bytes);
  return text;
}

}  // namespace fake
