// The fixture of the unpacking tests: installs a hand-made kernel as the payload, unpacks it with
// a returning callback that records its messages, or catches the halt it must end in.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "early-boot/unpack/early-heap.h"
#include "early-boot/unpack/unpack.h"
#include "early-state.h"
#include "kernel-builder.h"

namespace unpack_test {

using early_test::Bytes;
using early_test::entry_for_offset;
using early_test::InstalledPayload;
using early_test::KernelLayout;
using early_test::kLinkBase;
using early_test::OutputBuffer;
using early_test::pattern;
using early_test::SegmentLayout;

inline constexpr uint64_t kMoved = kLinkBase + 0x2200000;  // a virtual address 34 MiB up: delta 0x2200000

inline std::vector<std::string> warnings;
inline void record_warning(const char *message) { warnings.push_back(message); }

template <typename T>
void put(Bytes &bytes, size_t offset, T value) {
  memcpy(bytes.data() + offset, &value, sizeof(value));
}

class UnpackTest : public early_test::EarlyBootTest {
 protected:
  void SetUp() override {
    EarlyBootTest::SetUp();
    warnings.clear();
  }

  // Compresses the kernel and installs it; the output buffer holds memory_size bytes or the data.
  void install(const Bytes &file, uint64_t memory_size = 0, bool give_length = true) {
    data_size = file.size();
    buffer_size = std::max<uint64_t>(file.size(), memory_size);
    payload.reset();  // its destructor takes the installed payload away
    payload = std::make_unique<InstalledPayload>(early_test::make_payload(file),
                                                 give_length ? static_cast<uint32_t>(file.size()) : 0, memory_size);
  }
  uint64_t unpack(OutputBuffer &out, uint64_t virtual_address = kLinkBase) {
    return early::unpack_kernel_image(out.data(), virtual_address, record_warning);
  }
  // What the fatal error printed, for a kernel whose unpacking must halt.
  std::string halt_message(const Bytes &file, uint64_t virtual_address = kLinkBase, uint64_t memory_size = 0) {
    install(file, memory_size);
    OutputBuffer out(buffer_size);
    std::string message = fatal_message([&] { unpack(out, virtual_address); });
    // The halt left its program-header copy live; a real one never returns to care.
    early::early_heap_count = 0;
    early::early_heap_cursor = 0;
    return message;
  }

  std::unique_ptr<InstalledPayload> payload;
  size_t data_size = 0;
  size_t buffer_size = 0;
};

// The kernel for the relocation tests: a 32-bit word just below the 4 GiB boundary with a
// neighbour, and a 64-bit kernel address.
inline KernelLayout relocatable_kernel() {
  Bytes text(0x100);
  put<uint32_t>(text, 0x10, 0xFFFFFFF0);
  put<uint32_t>(text, 0x14, 0x11111111);
  put<uint64_t>(text, 0x20, 0xFFFFFFFF81000500);
  put<uint32_t>(text, 0x30, 0x01000040);
  KernelLayout layout;
  layout.entry = kLinkBase + 0x40;
  layout.segments = {{.offset = 0x1000, .paddr = kLinkBase, .bytes = text}};
  layout.relocs32 = {entry_for_offset(0x10), entry_for_offset(0x30)};
  layout.relocs64 = {entry_for_offset(0x20)};
  return layout;
}

}  // namespace unpack_test
