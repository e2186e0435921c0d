// A fake device-tree fix-up protocol. Each Fixup call is kept (the tree address, the buffer size it
// was offered, the flags and the first bytes of the tree as they came) and answered from a queue of
// staged answers; with the queue empty a call succeeds and, when fixup is set, changes the tree in
// place first. A test owns the fake and installs it:
//
//   fake::Firmware fw;
//   fake::DtFixup dt;
//   dt.install(fw.protocols);
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "efi/tables/devicetree.h"
#include "fake/firmware/fake-protocols.h"

namespace fake {

struct DtFixupCall {
  void *fdt;
  UINTN buffer_size;  // *BufferSize on entry
  UINT32 flags;
  std::vector<uint8_t> head;  // the first min(buffer_size, kHeadSize) bytes at fdt on entry
};

// A staged answer: its status, and the size written back into *BufferSize.
struct DtFixupAnswer {
  EFI_STATUS status;
  UINTN size;
};

class DtFixup;
struct DtFixupInterface {
  EFI_DT_FIXUP_PROTOCOL protocol;
  DtFixup *owner;
};

class DtFixup {
 public:
  static constexpr size_t kHeadSize = 256;

  DtFixup();
  DtFixup(const DtFixup &) = delete;
  DtFixup &operator=(const DtFixup &) = delete;

  std::deque<DtFixupAnswer> answers;
  // What a successful call does to the tree (buffer and its offered size); nothing when unset.
  std::function<void(uint8_t *fdt, UINTN size)> fixup;
  std::vector<DtFixupCall> calls;

  DtFixupInterface interface{};
  EFI_DT_FIXUP_PROTOCOL *protocol() { return &interface.protocol; }
  // Installs the protocol on a new handle and returns it.
  EFI_HANDLE install(ProtocolDatabase &db);

  // The entry point forwards here.
  EFI_STATUS call(void *fdt, UINTN *buffer_size, UINT32 flags);
};

}  // namespace fake
