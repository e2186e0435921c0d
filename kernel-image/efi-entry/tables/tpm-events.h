// Sizes of the firmware's measured-boot event records, read from firmware memory. The firmware
// says where its log starts and where its last event starts, never where the log ends, so every
// length here comes from the records themselves. The reads go through a window that says how far
// they may reach: all memory above the record in the stub (which only keeps the arithmetic from
// wrapping), the input itself in the fuzzer.
#pragma once

#include "efi-entry/visibility.h"

#include <stdint.h>

namespace efi_stub STUB_HIDDEN {

// Bytes that may be read: [start, start + size).
struct tpm_window {
  const uint8_t *start;
  uint64_t size;

  // The window from offset on, empty when offset lies beyond it.
  tpm_window from(uint64_t offset) const {
    return offset <= size ? tpm_window{start + offset, size - offset} : tpm_window{start + size, 0};
  }
};

// Memory from address up to the top of the address space.
tpm_window tpm_window_at(uint64_t address);

// The size of the crypto-agile event at event.start, from its first byte to the end of its data,
// by the algorithm list of the Spec ID event at spec_id.start (the log's first event); 0 when the
// Spec ID event is not one, the event's digests do not match its list, the event is all zero
// (type and size 0), or the event does not fit its window.
uint64_t tcg2_event_size(tpm_window spec_id, tpm_window event);

// The length of a log of version 1 (TPM 1.2 records) or 2 (crypto-agile) that starts at
// log.start and whose last event starts last_offset bytes in: up to the end of that event, or up
// to its start when the crypto-agile rule refuses it. False when no copy may be made: the last
// event lies outside the window, the length does not fit in 32 bits, or a record claims more bytes
// than its window holds.
bool tpm_log_length(uint8_t version, tpm_window log, uint64_t last_offset, uint32_t *length);

// The event bytes of a final-events table (a 16-byte head, then crypto-agile events): the sizes of
// its first NumberOfEvents events (a signed 32-bit count; none when it is not positive), by the
// rule above with the main log's Spec ID event, up to the first event the rule refuses. The sum
// stops short of an event that would take it past 32 bits.
uint32_t tcg2_final_events_bytes(tpm_window spec_id, tpm_window table);

}  // namespace efi_stub
