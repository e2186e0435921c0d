// Device paths: their text form, the GPT partition UUID of the volume a handle lives on, and a copy
// of a path cut at one node with another node in its place.
//
// Paths reach the stub from the firmware and from boot options, so a walk trusts nothing but the
// node headers: it stops at the end of the entire path and at a node whose Length is below the
// 4-byte header, which could not be stepped past.
#pragma once

#include "efi/media/device-path.h"
#include "efi/efi.h"

namespace stub {

// The four bytes 7F FF 04 00.
inline constexpr EFI_DEVICE_PATH_PROTOCOL kEndOfPathNode = {
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}};

// True for the end of the entire path (type 0x7F, subtype 0xFF), and for a node too short to hold
// its own header, where every walk must stop as well. dp must not be NULL.
bool device_path_is_end(const EFI_DEVICE_PATH_PROTOCOL *dp);

// The node Length bytes further on. Only for a node that device_path_is_end rejects.
const EFI_DEVICE_PATH_PROTOCOL *device_path_next_node(const EFI_DEVICE_PATH_PROTOCOL *dp);

// The text of dp in *ret (the caller frees it): the firmware's converter when there is one, else
// the stub's own conversion, which leaves *ret NULL for a path without nodes and succeeds always.
// EFI_OUT_OF_RESOURCES when the firmware's converter returns nothing.
EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH_PROTOCOL *dp, CHAR16 **ret);

// A new path (the caller frees it): the bytes of path before node, then new_node when given, then
// the end node. node lies inside path; path itself is not changed.
EFI_DEVICE_PATH_PROTOCOL *device_path_replace_node(const EFI_DEVICE_PATH_PROTOCOL *path,
                                                   const EFI_DEVICE_PATH_PROTOCOL *node,
                                                   const EFI_DEVICE_PATH_PROTOCOL *new_node);

// The unique GUID of the GPT partition on whose device path the handle lies, as upper-case text
// with dashes (36 characters, a new string), or NULL: no handle, no device path, an MBR disk, or
// no hard-drive node at all.
CHAR16 *device_path_gpt_part_uuid(EFI_HANDLE handle);

}  // namespace stub
