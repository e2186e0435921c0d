// The measured-boot event logs of the firmware (TCG PC Client Platform Firmware Profile 1.05,
// section 10) and the configuration table in which the kernel image's EFI entry stub hands a copy to
// the kernel proper. Log records lie at any alignment in firmware memory: they are read byte-wise,
// never through these structures in place; the structures pin the offsets.
#pragma once

#include "efi/efi.h"

inline constexpr UINT32 EV_NO_ACTION = 0x00000003;

// Formats the stub records in its table.
inline constexpr UINT8 kTpmLogVersionTcg12 = 1;      // TCG_PCR_EVENT records (TPM 1.2)
inline constexpr UINT8 kTpmLogVersionCryptoAgile = 2;  // TCG_PCR_EVENT2 records (TCG2 or CC)

// A TPM 1.2 event (TCG_PCR_EVENT): eventSize bytes of event data follow. The crypto-agile log
// starts with one of these, the Spec ID event.
struct __attribute__((packed)) TCG_PCR_EVENT_HEADER {
  UINT32 pcrIndex;
  UINT32 eventType;
  UINT8 digest[20];
  UINT32 eventSize;
};
static_assert(sizeof(TCG_PCR_EVENT_HEADER) == 32);
static_assert(offsetof(TCG_PCR_EVENT_HEADER, eventSize) == 28);

// The Spec ID event's data (TCG_EfiSpecIDEvent), up to its algorithm pairs.
struct __attribute__((packed)) TCG_EfiSpecIDEventHead {
  UINT8 signature[16];  // "Spec ID Event03" with its NUL
  UINT32 platformClass;
  UINT8 specVersionMinor;
  UINT8 specVersionMajor;
  UINT8 specErrata;
  UINT8 uintnSize;
  UINT32 numberOfAlgorithms;
};
static_assert(sizeof(TCG_EfiSpecIDEventHead) == 28);

// One of the Spec ID event's numberOfAlgorithms pairs.
struct __attribute__((packed)) TCG_EfiSpecIdEventAlgorithmSize {
  UINT16 algorithmId;
  UINT16 digestSize;
};
static_assert(sizeof(TCG_EfiSpecIdEventAlgorithmSize) == 4);

inline constexpr char kTcgSpecIdSignature[16] = "Spec ID Event03";

// A crypto-agile event (TCG_PCR_EVENT2) up to its digests; each digest is a u16 algorithm id and
// that algorithm's digest bytes, then come a u32 eventSize and the event data.
struct __attribute__((packed)) TCG_PCR_EVENT2_HEAD {
  UINT32 pcrIndex;
  UINT32 eventType;
  UINT32 digestCount;
};
static_assert(sizeof(TCG_PCR_EVENT2_HEAD) == 12);

// EFI_TCG2_FINAL_EVENTS_TABLE (and the CC table of the same layout): the crypto-agile events logged
// after the first GetEventLog call follow this head.
struct __attribute__((packed)) EFI_TCG2_FINAL_EVENTS_TABLE_HEAD {
  UINT64 Version;
  UINT64 NumberOfEvents;
};
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE_HEAD) == 16);

inline constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
inline constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID = {
    0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};

// The kernel image's copy of the log, in EfiACPIReclaimMemory pool memory of 12 + size bytes (the
// three bytes after the log are zero).
struct __attribute__((packed)) tpm_event_log_table {
  UINT32 size;                       // log bytes that follow
  UINT32 final_events_preboot_size;  // event bytes the final-events table held when the copy was made
  UINT8 version;                     // kTpmLogVersionTcg12 or kTpmLogVersionCryptoAgile
  UINT8 log[];
};
static_assert(offsetof(tpm_event_log_table, final_events_preboot_size) == 4);
static_assert(offsetof(tpm_event_log_table, version) == 8);
static_assert(offsetof(tpm_event_log_table, log) == 9);

inline constexpr UINT32 kTpmEventLogTableOverhead = 12;

inline constexpr EFI_GUID TPM_LOG_TABLE_GUID = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
