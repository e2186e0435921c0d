/*
 * Measures TPM event records by walking their fields, with each read checked against a window
 * first. Crypto-agile records do not store their digest sizes, so the log's first event is parsed
 * for its algorithm list and each digest is looked up there. Both the log length and the
 * final-events total rest on that one measurement, and its 0 for a refused event ends the count
 * rather than failing it.
 */
#include "efi-entry/tables/tpm-events.h"

#include "early-boot/text/string-routines.h"

#include "efi/tables/tpm-event-log.h"

namespace efi_stub {
namespace {

constexpr uint64_t kUint32Max = 0xFFFFFFFF;

// Subtracting after the first test keeps the sum from wrapping: with size 10, offset 8 and length
// 3, 3 > 2 fails.
bool fits(tpm_window w, uint64_t offset, uint64_t length) { return offset <= w.size && length <= w.size - offset; }

// The value at offset of w, when it lies wholly inside.
template <typename T>
bool read_at(tpm_window w, uint64_t offset, T *out) {
  if (!fits(w, offset, sizeof(T))) return false;
  early::memcpy(out, w.start + offset, sizeof(T));
  return true;
}

// The Spec ID event's algorithm list: count pairs at pairs.start. The pairs must lie inside the
// event's own data, so a bad count cannot send the lookups through unrelated memory.
struct algorithm_list {
  tpm_window pairs;
  uint32_t count;
};

bool spec_id_algorithms(tpm_window spec_id, algorithm_list *out) {
  constexpr uint64_t kHead = sizeof(TCG_PCR_EVENT_HEADER);
  constexpr uint64_t kSpecHead = sizeof(TCG_EfiSpecIDEventHead);
  if (!fits(spec_id, 0, kHead + kSpecHead)) return false;
  TCG_PCR_EVENT_HEADER head;
  TCG_EfiSpecIDEventHead spec;
  early::memcpy(&head, spec_id.start, sizeof(head));
  early::memcpy(&spec, spec_id.start + kHead, sizeof(spec));
  if (head.pcrIndex != 0 || head.eventType != EV_NO_ACTION) return false;
  for (uint8_t b : head.digest)
    if (b != 0) return false;
  if (early::memcmp(spec.signature, kTcgSpecIdSignature, sizeof(spec.signature)) != 0) return false;
  if (spec.numberOfAlgorithms == 0) return false;
  // Widened before multiplying: a count of 0x40000001 gives 0x100000004 bytes, where 32 bits would
  // wrap to 4 and pass the checks below.
  uint64_t pairs_size = uint64_t{spec.numberOfAlgorithms} * sizeof(TCG_EfiSpecIdEventAlgorithmSize);
  if (kSpecHead + pairs_size > head.eventSize || !fits(spec_id, kHead + kSpecHead, pairs_size)) return false;
  *out = {{spec_id.start + kHead + kSpecHead, pairs_size}, spec.numberOfAlgorithms};
  return true;
}

// The digest size of algorithm, by the first pair that names it.
bool digest_size(const algorithm_list &list, uint16_t algorithm, uint16_t *size) {
  for (uint32_t i = 0; i < list.count; i++) {
    TCG_EfiSpecIdEventAlgorithmSize pair;
    early::memcpy(&pair, list.pairs.start + uint64_t{i} * sizeof(pair), sizeof(pair));
    if (pair.algorithmId == algorithm) {
      *size = pair.digestSize;
      return true;
    }
  }
  return false;
}

}  // namespace

tpm_window tpm_window_at(uint64_t address) {
  return {reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address)), ~uint64_t{0} - address};
}

uint64_t tcg2_event_size(tpm_window spec_id, tpm_window event) {
  algorithm_list list;
  if (!spec_id_algorithms(spec_id, &list)) return 0;
  TCG_PCR_EVENT2_HEAD head;
  if (!fits(event, 0, sizeof(head))) return 0;
  early::memcpy(&head, event.start, sizeof(head));
  // This ties the loop below to a count already checked against the Spec ID event, and that count
  // is at least 1.
  if (head.digestCount != list.count) return 0;

  uint64_t at = sizeof(head);
  for (uint32_t i = 0; i < head.digestCount; i++) {
    uint16_t algorithm, size;
    if (!read_at(event, at, &algorithm) || !digest_size(list, algorithm, &size)) return 0;
    // A digest is its 2-byte algorithm id plus the listed size, so a 32-byte one advances by 34.
    // If this passes the window's end, the next read_at refuses it.
    at += sizeof(algorithm) + size;
  }
  uint32_t event_size;
  if (!read_at(event, at, &event_size)) return 0;
  // Fully zeroed memory has already failed on its digest count; this refuses a record with digests
  // but type 0 and no data.
  if (head.eventType == 0 && event_size == 0) return 0;
  at += sizeof(event_size);
  if (!fits(event, at, event_size)) return 0;
  return at + event_size;
}

bool tpm_log_length(uint8_t version, tpm_window log, uint64_t last_offset, uint32_t *length) {
  if (last_offset >= log.size) return false;
  uint64_t total;
  if (version == kTpmLogVersionTcg12) {
    uint32_t event_size;
    if (!read_at(log, last_offset + offsetof(TCG_PCR_EVENT_HEADER, eventSize), &event_size)) return false;
    uint64_t record = sizeof(TCG_PCR_EVENT_HEADER) + uint64_t{event_size};
    if (!fits(log, last_offset, record)) return false;
    total = last_offset + record;
  } else {
    // A refused last event adds 0, so the log is cut at that event's start and the call still
    // succeeds.
    total = last_offset + tcg2_event_size(log, log.from(last_offset));
  }
  if (total > kUint32Max) return false;
  *length = static_cast<uint32_t>(total);
  return true;
}

uint32_t tcg2_final_events_bytes(tpm_window spec_id, tpm_window table) {
  EFI_TCG2_FINAL_EVENTS_TABLE_HEAD head;
  if (!fits(table, 0, sizeof(head))) return 0;
  early::memcpy(&head, table.start, sizeof(head));
  // Only the low 32 bits count, read as signed: 0xFFFFFFFF becomes -1 and the loop never runs.
  auto count = static_cast<int32_t>(static_cast<uint32_t>(head.NumberOfEvents));
  uint64_t sum = 0;
  tpm_window events = table.from(sizeof(head));
  for (int32_t i = 0; i < count; i++) {
    uint64_t size = tcg2_event_size(spec_id, events.from(sum));
    // Without a size the next event's start is unknown, so the walk has to end here. The limit
    // also makes the final cast lossless.
    if (size == 0 || sum + size > kUint32Max) break;
    sum += size;
  }
  return static_cast<uint32_t>(sum);
}

}  // namespace efi_stub
