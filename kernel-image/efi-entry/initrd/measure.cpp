/*
 * Hashes a byte range into a measurement register and logs it under a tagged description. The
 * table row gives register, tag and text; TCG2 is looked up first and the CC protocol second, and
 * build_record fills one pool record that either can take. Once a protocol is found, a failure
 * skips the remaining steps through status and still reaches the warning and the free at the end.
 */
#include "efi-entry/initrd/measure.h"

#include "efi-entry/efi-call.h"
#include "efi-entry/print/print.h"

#include "early-boot/text/string-routines.h"

#include "efi/security/tcg2.h"

namespace efi_stub {
namespace {

// One row of the measurement event table: where an event goes and how it is described.
struct measurement_event {
  uint32_t pcr;
  uint32_t tag;
  uint32_t description_length;  // NUL included
  char description[52];
};
static_assert(sizeof(measurement_event) == 64);

constexpr measurement_event kMeasurementEventTable[] = {
    {9, PCR9_INITRD_TAG, 13, "Tavik initrd"},
    {9, PCR9_LOAD_OPTIONS_TAG, 26, "LOADED_IMAGE::LoadOptions"},
};
static_assert(sizeof("Tavik initrd") == 13 && sizeof("LOADED_IMAGE::LoadOptions") == 26);

// The EV_EVENT_TAG record: the TCG2 and CC event headers have one layout, the register index
// being a PCR for TCG2 and a measurement register for CC.
constexpr uint32_t kRecordHead = sizeof(EFI_TCG2_EVENT) + sizeof(TCG_PCClientTaggedEvent);
static_assert(kRecordHead == 26);
static_assert(sizeof(EFI_TCG2_EVENT) == sizeof(EFI_CC_EVENT));

EFI_STATUS build_record(const measurement_event &row, uint32_t index, EFI_TCG2_EVENT **out) {
  // The initrd row gives 26 + 13 = 39 bytes, the load options row 26 + 26 = 52.
  uint32_t size = kRecordHead + row.description_length;
  EFI_TCG2_EVENT *record = nullptr;
  EFI_STATUS status =
      efi_bs_call(&EFI_BOOT_SERVICES::AllocatePool, EfiLoaderData, UINTN{size}, reinterpret_cast<void **>(&record));
  if (EFI_ERROR(status)) return status;
  record->Size = size;
  record->Header.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER);
  record->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
  record->Header.PCRIndex = index;
  record->Header.EventType = EV_EVENT_TAG;
  auto *tagged = reinterpret_cast<TCG_PCClientTaggedEvent *>(record->Event);
  tagged->taggedEventID = row.tag;
  tagged->taggedEventDataSize = row.description_length;
  // The length counts the NUL, so the terminator is logged too.
  early::memcpy(tagged->taggedEventData, row.description, row.description_length);
  *out = record;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS efi_measure_event_data(uint64_t data, uint64_t size, uint32_t event_index) {
  // Indexes the table directly: event_index must be one of the row constants in measure.h.
  const measurement_event &row = kMeasurementEventTable[event_index];

  EFI_TCG2_PROTOCOL *tcg2 = nullptr;
  EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
  uint32_t index = row.pcr;
  EFI_STATUS status = efi_bs_call(&EFI_BOOT_SERVICES::LocateProtocol, &EFI_TCG2_PROTOCOL_GUID, nullptr,
                                  reinterpret_cast<void **>(&tcg2));
  if (EFI_ERROR(status) || tcg2 == nullptr) {
    // A null tcg2 selects the CC call below, whatever the failed lookup left in the pointer.
    tcg2 = nullptr;
    status = efi_bs_call(&EFI_BOOT_SERVICES::LocateProtocol, &EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr,
                         reinterpret_cast<void **>(&cc));
    if (EFI_ERROR(status) || cc == nullptr) return EFI_UNSUPPORTED;
    // CC has its own register numbering, so the row's PCR is translated; a failure here skips both
    // the record and the hash.
    status = efi_protocol_call(cc, &EFI_CC_MEASUREMENT_PROTOCOL::MapPcrToMrIndex, row.pcr, &index);
  }

  EFI_TCG2_EVENT *record = nullptr;
  if (!EFI_ERROR(status)) status = build_record(row, index, &record);
  if (!EFI_ERROR(status)) {
    status = tcg2 != nullptr
                 ? efi_protocol_call(tcg2, &EFI_TCG2_PROTOCOL::HashLogExtendEvent, UINT64{0}, data, size, record)
                 : efi_protocol_call(cc, &EFI_CC_MEASUREMENT_PROTOCOL::HashLogExtendEvent, UINT64{0}, data, size,
                                     reinterpret_cast<EFI_CC_EVENT *>(record));
  }
  if (EFI_ERROR(status))
    efi_log_printf(STUB_WARN "WARNING: Failed to measure data for event %d: 0x%lx\n", static_cast<int>(event_index),
                   status);
  // Reached after success and failure alike; record is still null if the mapping or build_record
  // failed, as *out is set only on success.
  if (record != nullptr) efi_bs_call(&EFI_BOOT_SERVICES::FreePool, static_cast<void *>(record));
  return status;
}

}  // namespace efi_stub
