// The TPM event-log walk on arbitrary firmware memory: the log length and the final-events count
// read only the bytes their window holds, and never claim more bytes than it has.
//
// Input: [flags] [u32 offset of the last event] [u16 length of the log part], then the log part and
// the final-events table part. Flag 0x01 picks the TPM 1.2 format; flag 0x02 puts a well-formed
// Spec ID event (SHA-1 and SHA-256) in front of the log part, so that event walks start often.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "efi-entry/tables/tpm-events.h"
#include "efi/tables/tpm-event-log.h"
#include "fuzz-input.h"

namespace {

using fuzz_input::check;

std::vector<uint8_t> spec_id_prefix() {
  std::vector<uint8_t> e(32, 0);
  e[4] = EV_NO_ACTION;
  const uint8_t data[] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ', 'E', 'v', 'e', 'n', 't', '0', '3', 0,
                          0,   0,   0,   0,   0,   2,   0,   2,   2,   0,   0,   0,   4,   0,   20,  0,
                          11,  0,   32,  0,   0};
  e[28] = sizeof(data);
  e.insert(e.end(), data, data + sizeof(data));
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 7) return 0;
  const uint8_t flags = data[0];
  uint32_t last_offset;
  memcpy(&last_offset, data + 1, sizeof(last_offset));
  size_t log_part = data[5] | size_t{data[6]} << 8;
  data += 7;
  size -= 7;
  if (log_part > size) log_part = size;

  // Exactly sized copies: a read past either part is a read past its heap block.
  std::vector<uint8_t> log = (flags & 0x02) ? spec_id_prefix() : std::vector<uint8_t>{};
  log.insert(log.end(), data, data + log_part);
  std::vector<uint8_t> table(data + log_part, data + size);
  efi_stub::tpm_window log_window{log.data(), log.size()};
  efi_stub::tpm_window table_window{table.data(), table.size()};

  uint8_t version = (flags & 0x01) ? kTpmLogVersionTcg12 : kTpmLogVersionCryptoAgile;
  uint32_t length = 0;
  if (efi_stub::tpm_log_length(version, log_window, last_offset, &length)) {
    check(length <= log.size());
    check(length >= last_offset);
  }
  if (last_offset <= log.size()) {
    uint64_t event = efi_stub::tcg2_event_size(log_window, log_window.from(last_offset));
    check(event <= log.size() - last_offset);
  }
  uint32_t final_bytes = efi_stub::tcg2_final_events_bytes(log_window, table_window);
  check(final_bytes == 0 || final_bytes <= table.size() - sizeof(EFI_TCG2_FINAL_EVENTS_TABLE_HEAD));
  return 0;
}
