#include "efi-entry/tables/tpm-log.h"

#include "efi-entry/config-table.h"
#include "efi-entry/efi-call.h"
#include "efi-entry/print/print.h"
#include "efi-entry/tables/tpm-events.h"

#include "early-boot/text/string-routines.h"

#include "efi/security/tcg2.h"
#include "efi/tables/tpm-event-log.h"

namespace efi_stub {
namespace {

// Where the firmware's log is and how to read it.
struct firmware_log {
  EFI_PHYSICAL_ADDRESS first = 0;
  EFI_PHYSICAL_ADDRESS last = 0;
  uint8_t version = 0;
  const void *final_events = nullptr;  // the final-events table of a crypto-agile log, or null
};

template <typename Protocol, typename Format>
EFI_STATUS get_event_log(Protocol *protocol, Format format, firmware_log *log) {
  BOOLEAN truncated = FALSE;  // the copy is of what the firmware kept, truncated or not
  log->first = log->last = 0;
  return efi_protocol_call(protocol, &Protocol::GetEventLog, format, &log->first, &log->last, &truncated);
}

// TCG2 first (its crypto-agile log, else its TPM 1.2 one), else the confidential-computing log.
bool find_log(firmware_log *log) {
  EFI_TCG2_PROTOCOL *tcg2 = nullptr;
  EFI_STATUS status = efi_bs_call(&EFI_BOOT_SERVICES::LocateProtocol, &EFI_TCG2_PROTOCOL_GUID, nullptr,
                                  reinterpret_cast<void **>(&tcg2));
  if (!EFI_ERROR(status) && tcg2 != nullptr) {
    status = get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log);
    if (!EFI_ERROR(status) && log->first != 0) {
      log->version = kTpmLogVersionCryptoAgile;
      log->final_events = efi_find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
    } else {
      status = get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, log);
      log->version = kTpmLogVersionTcg12;
    }
  } else {
    EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
    status = efi_bs_call(&EFI_BOOT_SERVICES::LocateProtocol, &EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr,
                         reinterpret_cast<void **>(&cc));
    if (EFI_ERROR(status) || cc == nullptr) return false;
    status = get_event_log(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, log);
    log->version = kTpmLogVersionCryptoAgile;
    log->final_events = efi_find_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID);
  }
  return !EFI_ERROR(status) && log->first != 0;
}

// The bytes from the first event to the end of the last; false when the firmware's bounds give
// none that can be copied (an empty log, last entry 0, has length 0).
bool log_length(const firmware_log &log, uint32_t *length) {
  *length = 0;
  if (log.last == 0) return true;
  if (log.last < log.first) return false;
  return tpm_log_length(log.version, tpm_window_at(log.first), log.last - log.first, length);
}

}  // namespace

void efi_publish_tpm_log() {
  firmware_log log;
  if (!find_log(&log)) return;
  uint32_t length;
  if (!log_length(log, &length)) return;
  uint64_t size = uint64_t{kTpmEventLogTableOverhead} + length;
  if (size > efi_uintn_max()) return;

  tpm_event_log_table *table = nullptr;
  EFI_STATUS status = efi_bs_call(&EFI_BOOT_SERVICES::AllocatePool, EfiACPIReclaimMemory, UINTN{size},
                                  reinterpret_cast<void **>(&table));
  if (EFI_ERROR(status)) {
    efi_log_printf(STUB_ERR "ERROR: Unable to allocate memory for event log\n");
    return;
  }

  uint32_t final_bytes = 0;
  if (log.version == kTpmLogVersionCryptoAgile && log.final_events != nullptr)
    final_bytes = tcg2_final_events_bytes(tpm_window_at(log.first),
                                          tpm_window_at(reinterpret_cast<uintptr_t>(log.final_events)));

  early::memset(table, 0, size);
  table->size = length;
  table->final_events_preboot_size = final_bytes;
  table->version = log.version;
  early::memcpy(table->log, reinterpret_cast<const void *>(static_cast<uintptr_t>(log.first)), length);

  status = efi_bs_call(&EFI_BOOT_SERVICES::InstallConfigurationTable, &TPM_LOG_TABLE_GUID, static_cast<void *>(table));
  if (EFI_ERROR(status)) efi_bs_call(&EFI_BOOT_SERVICES::FreePool, static_cast<void *>(table));
}

}  // namespace efi_stub
