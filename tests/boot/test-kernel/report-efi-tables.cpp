// The configuration tables the kernel finds through efi_info's system table, and three that the
// EFI entry stub builds or takes over for it: the random seed (its size and a SHA-256 of its bytes),
// the TPM event log (its header and every event with its SHA-256 digest, followed by the events the
// firmware's final-events table holds beyond the copy, so that the host can replay the PCRs) and
// the unaccepted-memory table (its header and the runs of set bits).
#include "common/sha256.h"
#include "debugcon.h"
#include "report.h"

#include "efi/efi32.h"
#include "efi/tables/random-seed.h"
#include "efi/system-table.h"
#include "efi/tables/tpm-event-log.h"
#include "efi/tables/unaccepted-memory.h"

namespace test_kernel {
namespace {

constexpr uint64_t kMaxTables = 64;
constexpr uint64_t kMaxSeedBytes = 4096;
constexpr uint32_t kMaxEvents = 512;
constexpr uint16_t kSha256Id = 0x000B;
constexpr uint32_t kMaxAlgorithms = 8;
constexpr uint64_t kMaxBitmapBytes = 4096;

template <typename T>
T read(const uint8_t *p) {
  T v;
  __builtin_memcpy(&v, p, sizeof(v));
  return v;
}

void put_guid(Line &line, const EFI_GUID &g) {
  // The registry form: the first three fields as numbers, the rest byte by byte.
  const uint8_t *b = reinterpret_cast<const uint8_t *>(&g);
  const int order[16] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11};
  for (int i : order) {
    if (i < 0) {
      line.str("-");
      continue;
    }
    line.hex_bytes(b + i, 1);
  }
  line.hex_bytes(b + 12, 4);
}

bool same_guid(const EFI_GUID &a, const EFI_GUID &b) { return __builtin_memcmp(&a, &b, sizeof(a)) == 0; }

// One configuration-table entry, whatever the firmware's width.
struct config_entry {
  EFI_GUID guid;
  const void *table;
};

// The first max entries of the system table that efi_info names, read in its layout: the 64-bit
// one for "EL64", the 32-bit one (4-byte pointers, 20-byte entries) for "EL32". Returns how many
// entries the table claims.
uint64_t config_entries(const boot_protocol::efi_info &info, config_entry *out, uint64_t max) {
  const uint64_t address = boot_protocol::efi_system_table_address(info);
  if (address == 0) return 0;
  if (info.efi_loader_signature == boot_protocol::kEfiLoaderSignature32) {
    const auto *st = reinterpret_cast<const efi32::EFI_SYSTEM_TABLE *>(static_cast<uintptr_t>(address));
    const auto *entries =
        reinterpret_cast<const efi32::EFI_CONFIGURATION_TABLE *>(static_cast<uintptr_t>(st->ConfigurationTable));
    for (uint64_t i = 0; i < st->NumberOfTableEntries && i < max; i++) {
      __builtin_memcpy(&out[i].guid, entries[i].VendorGuid, sizeof(EFI_GUID));
      out[i].table = reinterpret_cast<const void *>(static_cast<uintptr_t>(entries[i].VendorTable));
    }
    return st->NumberOfTableEntries;
  }
  const auto *st = reinterpret_cast<const EFI_SYSTEM_TABLE *>(static_cast<uintptr_t>(address));
  for (uint64_t i = 0; i < st->NumberOfTableEntries && i < max; i++)
    out[i] = {st->ConfigurationTable[i].VendorGuid, st->ConfigurationTable[i].VendorTable};
  return st->NumberOfTableEntries;
}

void report_seed(const random_seed_table *table) {
  Line("random_seed_size").dec(table->size);
  if (table->size > kMaxSeedBytes) return;
  fixture::Sha256 sha;
  sha.update(table->seed, table->size);
  uint8_t digest[fixture::Sha256::kDigestSize];
  sha.finish(digest);
  Line("random_seed_sha256").hex_bytes(digest, sizeof(digest));
}

// "unaccepted_bits=a-b,c-d" for the runs of set bits [a, b], c-d..., or "none".
void report_unaccepted(const unaccepted_memory_table *table) {
  Line("unaccepted_version").dec(table->version);
  Line("unaccepted_unit_size").hex(table->unit_size);
  Line("unaccepted_phys_base").hex(table->phys_base);
  Line("unaccepted_size").dec(table->size);
  if (table->size > kMaxBitmapBytes) return;
  Line line("unaccepted_bits");
  bool any = false;
  const uint64_t bits = table->size * 8;
  for (uint64_t n = 0; n < bits;) {
    if (!(table->bitmap[n / 8] >> (n % 8) & 1)) {
      n++;
      continue;
    }
    uint64_t last = n;
    while (last + 1 < bits && (table->bitmap[(last + 1) / 8] >> ((last + 1) % 8) & 1)) last++;
    if (any) line.str(",");
    line.dec(n).str("-").dec(last);
    any = true;
    n = last + 1;
  }
  if (!any) line.str("none");
}

// The Spec ID event's algorithm list, for walking crypto-agile events.
struct algorithms {
  uint32_t count = 0;
  uint16_t id[kMaxAlgorithms];
  uint16_t size[kMaxAlgorithms];
};

// Where the Spec ID event's parts lie: its data after a TPM 1.2 event header, the algorithm pairs
// after the data's head.
constexpr uint64_t kSpecIdData = sizeof(TCG_PCR_EVENT_HEADER);
constexpr uint64_t kSpecIdAlgorithms = kSpecIdData + sizeof(TCG_EfiSpecIDEventHead);
constexpr uint64_t kSpecIdAlgorithmSize = sizeof(TCG_EfiSpecIdEventAlgorithmSize);

// The Spec ID event at p, of at most limit bytes: its size, or 0 when it is not one.
uint64_t read_spec_id(const uint8_t *p, uint64_t limit, algorithms *out) {
  if (limit < kSpecIdAlgorithms) return 0;
  uint32_t event_size = read<uint32_t>(p + offsetof(TCG_PCR_EVENT_HEADER, eventSize));
  uint32_t count = read<uint32_t>(p + kSpecIdData + offsetof(TCG_EfiSpecIDEventHead, numberOfAlgorithms));
  if (kSpecIdData + event_size > limit || count == 0 || count > kMaxAlgorithms ||
      sizeof(TCG_EfiSpecIDEventHead) + kSpecIdAlgorithmSize * count > event_size)
    return 0;
  out->count = count;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *pair = p + kSpecIdAlgorithms + kSpecIdAlgorithmSize * i;
    out->id[i] = read<uint16_t>(pair + offsetof(TCG_EfiSpecIdEventAlgorithmSize, algorithmId));
    out->size[i] = read<uint16_t>(pair + offsetof(TCG_EfiSpecIdEventAlgorithmSize, digestSize));
  }
  return kSpecIdData + event_size;
}

struct event2 {
  uint32_t pcr, type;
  const uint8_t *sha256;  // null when the event has no SHA-256 digest
};

// The crypto-agile event at p (at most limit bytes): its size, 0 when it does not parse.
uint64_t parse_event2(const uint8_t *p, uint64_t limit, const algorithms &algs, event2 *out) {
  if (limit < sizeof(TCG_PCR_EVENT2_HEAD)) return 0;
  uint32_t count = read<uint32_t>(p + offsetof(TCG_PCR_EVENT2_HEAD, digestCount));
  if (count != algs.count) return 0;
  *out = {read<uint32_t>(p + offsetof(TCG_PCR_EVENT2_HEAD, pcrIndex)),
          read<uint32_t>(p + offsetof(TCG_PCR_EVENT2_HEAD, eventType)), nullptr};
  uint64_t at = sizeof(TCG_PCR_EVENT2_HEAD);
  for (uint32_t i = 0; i < count; i++) {
    if (at + 2 > limit) return 0;
    uint16_t id = read<uint16_t>(p + at);
    uint32_t j = 0;
    while (j < algs.count && algs.id[j] != id) j++;
    if (j == algs.count) return 0;
    if (id == kSha256Id && algs.size[j] == fixture::Sha256::kDigestSize) out->sha256 = p + at + 2;
    at += 2 + algs.size[j];
  }
  if (at + 4 > limit) return 0;
  uint32_t data_size = read<uint32_t>(p + at);
  at += 4;
  if (data_size > limit - at) return 0;
  return at + data_size;
}

// "key.N=pcr,type,sha256" ("-" for no SHA-256 digest).
void report_event2(const char *key, uint32_t index, const event2 &e) {
  Line line(key, index);
  line.dec(e.pcr).str(",").hex(e.type).str(",");
  if (e.sha256 != nullptr)
    line.hex_bytes(e.sha256, fixture::Sha256::kDigestSize);
  else
    line.str("-");
}

void report_tpm_log(const tpm_event_log_table *table, const config_entry *entries, uint64_t count) {
  Line("tpm_log_size").dec(table->size);
  Line("tpm_log_version").dec(table->version);
  Line("tpm_log_final_preboot").dec(table->final_events_preboot_size);
  if (table->version != kTpmLogVersionCryptoAgile) return;
  algorithms algs;
  uint64_t at = read_spec_id(table->log, table->size, &algs);
  if (at == 0) {
    Line("tpm_log_error").str("spec id");
    return;
  }
  uint32_t n = 0;
  while (at < table->size && n < kMaxEvents) {
    event2 e;
    uint64_t size = parse_event2(table->log + at, table->size - at, algs, &e);
    if (size == 0) {
      Line("tpm_log_error").hex(at);
      return;
    }
    report_event2("tpm_event", n++, e);
    at += size;
  }
  Line("tpm_events").dec(n);

  // The events the firmware logged after the copy: those of the final-events table past the bytes
  // the copy already accounts for.
  for (uint64_t i = 0; i < count; i++) {
    const config_entry &t = entries[i];
    if (!same_guid(t.guid, EFI_TCG2_FINAL_EVENTS_TABLE_GUID) || t.table == nullptr) continue;
    const auto *final_table = static_cast<const uint8_t *>(t.table);
    uint64_t count = read<uint64_t>(final_table + offsetof(EFI_TCG2_FINAL_EVENTS_TABLE_HEAD, NumberOfEvents));
    Line("tpm_final_count").dec(count);
    // The table has no size of its own: each event is read as far as it claims, up to a bound.
    constexpr uint64_t kEventLimit = 1 << 20;
    uint64_t offset = 0;
    uint32_t later = 0;
    for (uint64_t seen = 0; seen < count && seen < kMaxEvents; seen++) {
      event2 e;
      uint64_t size = parse_event2(final_table + sizeof(EFI_TCG2_FINAL_EVENTS_TABLE_HEAD) + offset, kEventLimit, algs, &e);
      if (size == 0) break;
      if (offset >= table->final_events_preboot_size) report_event2("tpm_final_event", later++, e);
      offset += size;
    }
    Line("tpm_final_later").dec(later);
  }
}

}  // namespace

void report_efi_tables(const boot_protocol::boot_params &bp) {
  if (boot_protocol::efi_system_table_address(bp.efi_info) == 0) return;
  config_entry entries[kMaxTables];
  const uint64_t claimed = config_entries(bp.efi_info, entries, kMaxTables);
  const uint64_t count = claimed < kMaxTables ? claimed : kMaxTables;
  Line("efi_tables").dec(claimed);
  for (uint64_t i = 0; i < count; i++) {
    const config_entry &e = entries[i];
    {
      Line line("efi_table", i);
      put_guid(line, e.guid);
      line.str(",").hex(reinterpret_cast<uintptr_t>(e.table));
    }
    if (e.table == nullptr) continue;
    if (same_guid(e.guid, SEED_TABLE_GUID)) report_seed(static_cast<const random_seed_table *>(e.table));
    if (same_guid(e.guid, TPM_LOG_TABLE_GUID))
      report_tpm_log(static_cast<const tpm_event_log_table *>(e.table), entries, count);
    if (same_guid(e.guid, UNACCEPTED_TABLE_GUID))
      report_unaccepted(static_cast<const unaccepted_memory_table *>(e.table));
  }
}

}  // namespace test_kernel
