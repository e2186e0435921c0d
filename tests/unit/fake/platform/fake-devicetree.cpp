/*
 * Handles device-tree fix-up calls: each valid request is recorded, answered from the staged queue
 * if it holds anything, and on success passed to the fixup callback.
 */
#include "fake/platform/fake-devicetree.h"

#include <algorithm>

namespace fake {

namespace {

EFI_STATUS EFIAPI dt_fixup(EFI_DT_FIXUP_PROTOCOL *self, void *fdt, UINTN *buffer_size, UINT32 flags) {
  return reinterpret_cast<DtFixupInterface *>(self)->owner->call(fdt, buffer_size, flags);
}

}  // namespace

DtFixup::DtFixup() {
  interface.protocol = {.Revision = EFI_DT_FIXUP_PROTOCOL_REVISION, .Fixup = dt_fixup};
  interface.owner = this;
}

EFI_HANDLE DtFixup::install(ProtocolDatabase &db) { return db.install(nullptr, EFI_DT_FIXUP_PROTOCOL_GUID, protocol()); }

EFI_STATUS DtFixup::call(void *fdt, UINTN *buffer_size, UINT32 flags) {
  if (!fdt || !buffer_size) return EFI_INVALID_PARAMETER;
  const auto *bytes = static_cast<const uint8_t *>(fdt);
  // The head is copied before fixup can alter the tree; a 100-byte buffer gives 100 bytes, a
  // 4096-byte one 256.
  calls.push_back({fdt, *buffer_size, flags,
                   std::vector<uint8_t>(bytes, bytes + std::min<size_t>(*buffer_size, kHeadSize))});
  if (!answers.empty()) {
    DtFixupAnswer answer = answers.front();
    answers.pop_front();
    *buffer_size = answer.size;
    // A staged success continues to fixup, which then receives the staged size.
    if (answer.status != EFI_SUCCESS) return answer.status;
  }
  if (fixup) fixup(static_cast<uint8_t *>(fdt), *buffer_size);
  return EFI_SUCCESS;
}

}  // namespace fake
