#include "boot/files/device-path-util.h"

#include "boot/core/firmware.h"
#include "boot/core/format.h"
#include "boot/core/log.h"
#include "boot/core/memory.h"
#include "efi/media/device-path-to-text.h"
#include "efi/media/media-device-path.h"

namespace stub {

namespace {

constexpr size_t kNodeHeaderSize = sizeof(EFI_DEVICE_PATH_PROTOCOL);

bool is_node(const EFI_DEVICE_PATH_PROTOCOL *dp, UINT8 type, UINT8 subtype) {
  return dp->Type == type && dp->SubType == subtype;
}

const uint8_t *node_data(const EFI_DEVICE_PATH_PROTOCOL *dp) {
  return reinterpret_cast<const uint8_t *>(dp) + kNodeHeaderSize;
}

size_t node_data_length(const EFI_DEVICE_PATH_PROTOCOL *dp) { return device_path_node_length(dp) - kNodeHeaderSize; }

// The path name of a file-path node, read no further than the node reaches: firmware ends it with a
// NUL, a boot option need not. Copied, since the node may lie at an odd address.
CHAR16 *file_path_name(const EFI_DEVICE_PATH_PROTOCOL *dp) {
  size_t n = node_data_length(dp) / sizeof(CHAR16);
  CHAR16 *name = xnew<CHAR16>(n + 1);
  memcpy(name, node_data(dp), n * sizeof(CHAR16));
  name[n] = 0;
  return name;
}

// The node's data as lower-case hexadecimal, two digits a byte, high digit first.
CHAR16 *node_data_hex(const EFI_DEVICE_PATH_PROTOCOL *dp) {
  constexpr char kDigits[] = "0123456789abcdef";
  size_t n = node_data_length(dp);
  const uint8_t *data = node_data(dp);
  CHAR16 *hex = xnew<CHAR16>(2 * n + 1);
  for (size_t i = 0; i < n; i++) {
    hex[2 * i] = kDigits[data[i] >> 4];
    hex[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  hex[2 * n] = 0;
  return hex;
}

// For firmware without the Device Path To Text protocol: file-path nodes as their names joined by
// '\', instance ends as ',', and every other node as Path(type,subtype,data in hexadecimal).
CHAR16 *device_path_to_str_fallback(const EFI_DEVICE_PATH_PROTOCOL *dp) {
  CHAR16 *text = nullptr;
  for (const EFI_DEVICE_PATH_PROTOCOL *node = dp; !device_path_is_end(node); node = device_path_next_node(node)) {
    const CHAR16 *so_far = text ? text : u"";
    CHAR16 *next;
    if (is_node(node, END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE))
      next = xasprintf("%ls%s,", so_far, text ? "\\" : "");
    else if (is_node(node, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) {
      PoolPtr<CHAR16> name(file_path_name(node));
      next = xasprintf("%ls%s%ls", so_far, text ? "\\" : "", name.get());
    } else {
      PoolPtr<CHAR16> hex(node_data_hex(node));
      next = xasprintf("%ls%sPath(%u,%u%s%ls)", so_far, text ? "/" : "", node->Type, node->SubType,
                       node_data_length(node) > 0 ? "," : "", hex.get());
    }
    free(text);
    text = next;
  }
  return text;
}

}  // namespace

bool device_path_is_end(const EFI_DEVICE_PATH_PROTOCOL *dp) {
  ASSERT(dp);
  return is_node(dp, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE) ||
         device_path_node_length(dp) < kNodeHeaderSize;
}

const EFI_DEVICE_PATH_PROTOCOL *device_path_next_node(const EFI_DEVICE_PATH_PROTOCOL *dp) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const uint8_t *>(dp) +
                                                            device_path_node_length(dp));
}

EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH_PROTOCOL *dp, CHAR16 **ret) {
  ASSERT(dp);
  ASSERT(ret);

  EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *dp_to_text;
  if (BS->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&dp_to_text)) ==
          EFI_SUCCESS &&
      dp_to_text) {
    CHAR16 *text = dp_to_text->ConvertDevicePathToText(dp, /*DisplayOnly=*/FALSE, /*AllowShortcuts=*/FALSE);
    if (!text) return EFI_OUT_OF_RESOURCES;
    *ret = text;
    return EFI_SUCCESS;
  }

  *ret = device_path_to_str_fallback(dp);
  return EFI_SUCCESS;
}

EFI_DEVICE_PATH_PROTOCOL *device_path_replace_node(const EFI_DEVICE_PATH_PROTOCOL *path,
                                                   const EFI_DEVICE_PATH_PROTOCOL *node,
                                                   const EFI_DEVICE_PATH_PROTOCOL *new_node) {
  ASSERT(path);
  size_t prefix = reinterpret_cast<const uint8_t *>(node) - reinterpret_cast<const uint8_t *>(path);
  size_t new_length = new_node ? device_path_node_length(new_node) : 0;

  auto *out = static_cast<uint8_t *>(xmalloc(prefix + new_length + sizeof(kEndOfPathNode)));
  memcpy(out, path, prefix);
  memcpy(out + prefix, new_node, new_length);
  memcpy(out + prefix + new_length, &kEndOfPathNode, sizeof(kEndOfPathNode));
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(out);
}

CHAR16 *device_path_gpt_part_uuid(EFI_HANDLE handle) {
  if (!handle) return nullptr;
  EFI_DEVICE_PATH_PROTOCOL *dp;
  if (BS->HandleProtocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, reinterpret_cast<void **>(&dp)) != EFI_SUCCESS)
    return nullptr;

  // Instance ends are walked over like any other node that is not a hard drive.
  for (const EFI_DEVICE_PATH_PROTOCOL *node = dp; !device_path_is_end(node); node = device_path_next_node(node)) {
    // A hard-drive node too short for its own fields is skipped rather than read past its end.
    if (!is_node(node, MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) ||
        device_path_node_length(node) < sizeof(HARDDRIVE_DEVICE_PATH))
      continue;
    HARDDRIVE_DEVICE_PATH hd;
    memcpy(&hd, node, sizeof(hd));
    if (hd.SignatureType != SIGNATURE_TYPE_GUID) continue;

    EFI_GUID uuid;
    memcpy(&uuid, hd.Signature, sizeof(uuid));
    return xasprintf("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", uuid.Data1, uuid.Data2, uuid.Data3,
                     uuid.Data4[0], uuid.Data4[1], uuid.Data4[2], uuid.Data4[3], uuid.Data4[4], uuid.Data4[5],
                     uuid.Data4[6], uuid.Data4[7]);
  }
  return nullptr;
}

}  // namespace stub
