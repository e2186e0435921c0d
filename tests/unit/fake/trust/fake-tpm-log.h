// Measured-boot event logs as firmware keeps them, built record by record for the fake TCG2 and CC
// protocols (fake-tpm.h): the Spec ID event, crypto-agile and TPM 1.2 events, whole logs and the
// final-events table. Every record is laid out byte by byte, little-endian, from the TCG layouts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "efi/efi.h"

namespace fake {

using LogBytes = std::vector<uint8_t>;

struct TcgAlgorithm {
  uint16_t id;
  uint16_t digest_size;
};
inline constexpr TcgAlgorithm kTcgSha1{0x0004, 20};
inline constexpr TcgAlgorithm kTcgSha256{0x000B, 32};
inline constexpr TcgAlgorithm kTcgSha384{0x000C, 48};

// The log's first event: a TPM 1.2 record (PCR 0, EV_NO_ACTION, zero digest) whose data announces
// the algorithms of the crypto-agile events after it.
LogBytes spec_id_event(const std::vector<TcgAlgorithm> &algorithms);

// A crypto-agile event with one digest per algorithm (each digest_size bytes of digest_byte) and
// data as its event data.
LogBytes tcg2_event(uint32_t pcr, uint32_t type, const std::vector<TcgAlgorithm> &algorithms, const LogBytes &data,
                    uint8_t digest_byte = 0xAB);

// A TPM 1.2 event: a SHA-1 digest of 20 digest_byte bytes and data.
LogBytes tcg1_event(uint32_t pcr, uint32_t type, const LogBytes &data, uint8_t digest_byte = 0xAB);

// A log: its events one after another, as the firmware hands them out (where the log starts and
// where its last event starts).
class EventLog {
 public:
  void add(const LogBytes &event);
  const LogBytes &bytes() const { return bytes_; }
  LogBytes &bytes() { return bytes_; }
  size_t offset(size_t event) const { return offsets_.at(event); }
  size_t count() const { return offsets_.size(); }
  EFI_PHYSICAL_ADDRESS location() const { return reinterpret_cast<uintptr_t>(bytes_.data()); }
  // The last event's address, 0 for a log without events.
  EFI_PHYSICAL_ADDRESS last_entry() const { return offsets_.empty() ? 0 : location() + offsets_.back(); }

 private:
  LogBytes bytes_;
  std::vector<size_t> offsets_;
};

// EFI_TCG2_FINAL_EVENTS_TABLE: version 1, number_of_events, then the events.
LogBytes final_events_table(uint64_t number_of_events, const std::vector<LogBytes> &events);

}  // namespace fake
