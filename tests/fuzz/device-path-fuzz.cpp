// Arbitrary bytes as a device path, as a boot option may hand one over: the stub's own text
// conversion, the side-directory derivation, the partition-UUID walk and the node replacement must
// end, stay inside the path's bytes and never trip an assertion.
//
// A path reaches the stub without a length, so the input is first made into one that a walk could
// stay inside: it is cut behind the first node where a walk must stop (the end of the path, or a
// node shorter than its header), or, where a node would run past the input, cut there and ended
// with an end node. Everything else (node types, lengths, names without NUL, hard-drive nodes
// too short for their fields, instance ends) is left as the input has it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "boot/files/device-path-util.h"
#include "boot/files/file.h"
#include "boot/core/memory.h"
#include "fake/firmware/fake-firmware.h"

namespace {

constexpr size_t kHeader = sizeof(EFI_DEVICE_PATH_PROTOCOL);
constexpr uint8_t kEnd[kHeader] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, kHeader, 0};

// The bytes of a path that every walk ends inside, starting at offset lead of the buffer so that
// the nodes may lie at an odd address.
std::vector<uint8_t> bounded_path(const uint8_t *data, size_t size, size_t lead, size_t *n_nodes) {
  std::vector<uint8_t> path(lead);
  path.insert(path.end(), data, data + size);
  size_t at = lead;
  *n_nodes = 0;
  for (;;) {
    if (path.size() - at < kHeader) {
      path.resize(at);
      path.insert(path.end(), kEnd, kEnd + kHeader);
      break;
    }
    uint16_t length = static_cast<uint16_t>(path[at + 2] | path[at + 3] << 8);
    bool end = path[at] == END_DEVICE_PATH_TYPE && path[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    if (end || length < kHeader) {
      // Only the header of the node a walk stops at is read.
      path.resize(at + kHeader);
      break;
    }
    if (length > path.size() - at) {
      path.resize(at);
      path.insert(path.end(), kEnd, kEnd + kHeader);
      break;
    }
    at += length;
    ++*n_nodes;
  }
  path.shrink_to_fit();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // The first byte only places the path.
  const size_t lead = data[0] & 1;
  size_t n_nodes;
  std::vector<uint8_t> bytes = bounded_path(data + 1, size - 1, lead, &n_nodes);
  auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes.data() + lead);

  fake::Firmware fw;

  // The walk itself: every step moves forward, and it stops on the node bounded_path stopped at.
  size_t steps = 0;
  const EFI_DEVICE_PATH_PROTOCOL *node = path;
  for (; !stub::device_path_is_end(node); node = stub::device_path_next_node(node)) steps++;
  if (steps != n_nodes) __builtin_trap();

  CHAR16 *text = nullptr;
  if (stub::device_path_to_str(path, &text) != EFI_SUCCESS) __builtin_trap();
  stub::free(text);

  stub::free(stub::extra_dir_of_image(path));

  EFI_HANDLE device = fw.protocols.install(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, path);
  stub::free(stub::device_path_gpt_part_uuid(device));

  // Cut at every node, with and without a node of the stub's own in its place; each result is a
  // path of exactly the prefix, the new node and the end node.
  struct __attribute__((packed)) {
    EFI_DEVICE_PATH_PROTOCOL header;
    CHAR16 name[4];
  } file_node = {{MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, {sizeof(file_node), 0}}, {u'\\', u'x', u'y', 0}};
  node = path;
  for (;; node = stub::device_path_next_node(node)) {
    for (const EFI_DEVICE_PATH_PROTOCOL *replacement : {static_cast<EFI_DEVICE_PATH_PROTOCOL *>(nullptr),
                                                        &file_node.header}) {
      EFI_DEVICE_PATH_PROTOCOL *cut = stub::device_path_replace_node(path, node, replacement);
      size_t prefix = reinterpret_cast<const uint8_t *>(node) - reinterpret_cast<const uint8_t *>(path);
      size_t want = prefix + (replacement ? sizeof(file_node) : 0) + kHeader;
      const fake::PoolBlock *block = fw.pool.block(cut);
      if (!block || block->size != want || std::memcmp(cut, path, prefix) != 0 ||
          std::memcmp(reinterpret_cast<uint8_t *>(cut) + want - kHeader, kEnd, kHeader) != 0)
        __builtin_trap();
      stub::free(cut);
    }
    if (stub::device_path_is_end(node)) break;
  }

  if (!fw.memory_problems().empty()) __builtin_trap();
  return 0;
}
