// The firmware's measurement protocols: TCG2 (TCG EFI Protocol Specification, family 2.0) and the
// confidential-computing measurement protocol (UEFI 2.10 section 38.4), their capability records,
// the event records HashLogExtendEvent takes, and the event types and tagged-event ids this system
// logs. Plain types, shared by the boot stub, the kernel image and the host tests.
#pragma once

#include "efi/efi.h"

// Event types of the TCG PC Client Platform Firmware Profile.
inline constexpr UINT32 EV_EVENT_TAG = 0x00000006;
inline constexpr UINT32 EV_IPL = 0x0000000D;

// Bits of SupportedEventLogs (both protocols): bit 1 is the crypto-agile TCG2 log.
inline constexpr UINT32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x00000001;
inline constexpr UINT32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;
inline constexpr UINT32 EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;

using EFI_TCG2_EVENT_LOG_FORMAT = UINT32;
using EFI_TCG2_EVENT_LOG_BITMAP = UINT32;
using EFI_TCG2_EVENT_ALGORITHM_BITMAP = UINT32;
using EFI_CC_EVENT_LOG_FORMAT = UINT32;
using EFI_CC_EVENT_LOG_BITMAP = UINT32;
using EFI_CC_EVENT_ALGORITHM_BITMAP = UINT32;
using EFI_CC_MR_INDEX = UINT32;

struct EFI_TCG2_VERSION {
  UINT8 Major;
  UINT8 Minor;
};
static_assert(sizeof(EFI_TCG2_VERSION) == 2);

// Naturally aligned, not packed: firmware that is handed Size 28 (the packed length) takes the
// caller for one of the 1.0 era and answers in that layout.
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  EFI_TCG2_VERSION StructureVersion;
  EFI_TCG2_VERSION ProtocolVersion;
  EFI_TCG2_EVENT_ALGORITHM_BITMAP HashAlgorithmBitmap;
  EFI_TCG2_EVENT_LOG_BITMAP SupportedEventLogs;
  BOOLEAN TPMPresentFlag;
  UINT16 MaxCommandSize;
  UINT16 MaxResponseSize;
  UINT32 ManufacturerID;
  UINT32 NumberOfPcrBanks;
  EFI_TCG2_EVENT_ALGORITHM_BITMAP ActivePcrBanks;
};
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, StructureVersion) == 1);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ProtocolVersion) == 3);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 16);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxCommandSize) == 18);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxResponseSize) == 20);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ManufacturerID) == 24);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, NumberOfPcrBanks) == 28);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ActivePcrBanks) == 32);

// Firmware that reports StructureVersion 1.0 fills in the older record, whose TPM-present byte
// lies at this offset of the buffer instead of at TPMPresentFlag.
inline constexpr size_t kTcg2Capability10TpmPresentOffset = 10;

struct EFI_CC_TYPE {
  UINT8 Type;
  UINT8 SubType;
};
static_assert(sizeof(EFI_CC_TYPE) == 2);

using EFI_CC_VERSION = EFI_TCG2_VERSION;

struct EFI_CC_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  EFI_CC_VERSION StructureVersion;
  EFI_CC_VERSION ProtocolVersion;
  EFI_CC_EVENT_ALGORITHM_BITMAP HashAlgorithmBitmap;
  EFI_CC_EVENT_LOG_BITMAP SupportedEventLogs;
  EFI_CC_TYPE CcType;
};
static_assert(sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY) == 20);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, CcType) == 16);

// Event records are packed: the header starts at offset 4 and the event data at 18.
inline constexpr UINT16 EFI_TCG2_EVENT_HEADER_VERSION = 1;
inline constexpr UINT16 EFI_CC_EVENT_HEADER_VERSION = 1;

struct __attribute__((packed)) EFI_TCG2_EVENT_HEADER {
  UINT32 HeaderSize;  // sizeof(EFI_TCG2_EVENT_HEADER)
  UINT16 HeaderVersion;
  UINT32 PCRIndex;
  UINT32 EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);

struct __attribute__((packed)) EFI_TCG2_EVENT {
  UINT32 Size;  // the whole record, event data included
  EFI_TCG2_EVENT_HEADER Header;
  UINT8 Event[];
};
static_assert(sizeof(EFI_TCG2_EVENT) == 18);
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4);
static_assert(offsetof(EFI_TCG2_EVENT, Header) + offsetof(EFI_TCG2_EVENT_HEADER, PCRIndex) == 10);
static_assert(offsetof(EFI_TCG2_EVENT, Header) + offsetof(EFI_TCG2_EVENT_HEADER, EventType) == 14);
static_assert(offsetof(EFI_TCG2_EVENT, Event) == 18);

struct __attribute__((packed)) EFI_CC_EVENT_HEADER {
  UINT32 HeaderSize;
  UINT16 HeaderVersion;
  EFI_CC_MR_INDEX MrIndex;
  UINT32 EventType;
};
static_assert(sizeof(EFI_CC_EVENT_HEADER) == 14);

struct __attribute__((packed)) EFI_CC_EVENT {
  UINT32 Size;
  EFI_CC_EVENT_HEADER Header;
  UINT8 Event[];
};
static_assert(sizeof(EFI_CC_EVENT) == 18);
static_assert(offsetof(EFI_CC_EVENT, Header) + offsetof(EFI_CC_EVENT_HEADER, MrIndex) == 10);
static_assert(offsetof(EFI_CC_EVENT, Event) == 18);

// The event data of an EV_EVENT_TAG event (TCG PC Client Platform Firmware Profile, section 9.4.2).
struct __attribute__((packed)) TCG_PCClientTaggedEvent {
  UINT32 taggedEventID;
  UINT32 taggedEventDataSize;
  UINT8 taggedEventData[];
};
static_assert(sizeof(TCG_PCClientTaggedEvent) == 8);

struct EFI_TCG2_PROTOCOL {
  EFI_STATUS(EFIAPI *GetCapability)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
  EFI_STATUS(EFIAPI *GetEventLog)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                  EFI_PHYSICAL_ADDRESS *EventLogLocation, EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                  BOOLEAN *EventLogTruncated);
  EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_TCG2_PROTOCOL *This, UINT64 Flags, EFI_PHYSICAL_ADDRESS DataToHash,
                                         UINT64 DataToHashLen, EFI_TCG2_EVENT *EfiTcgEvent);
  EFI_STATUS(EFIAPI *SubmitCommand)(EFI_TCG2_PROTOCOL *This, UINT32 InputParameterBlockSize,
                                    UINT8 *InputParameterBlock, UINT32 OutputParameterBlockSize,
                                    UINT8 *OutputParameterBlock);
  EFI_STATUS(EFIAPI *GetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 *ActivePcrBanks);
  EFI_STATUS(EFIAPI *SetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 ActivePcrBanks);
  EFI_STATUS(EFIAPI *GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL *This, UINT32 *OperationPresent,
                                                   UINT32 *Response);
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 0x10);
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 0x38);

inline constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};

struct EFI_CC_MEASUREMENT_PROTOCOL {
  EFI_STATUS(EFIAPI *GetCapability)(EFI_CC_MEASUREMENT_PROTOCOL *This,
                                    EFI_CC_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
  EFI_STATUS(EFIAPI *GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL *This, EFI_CC_EVENT_LOG_FORMAT EventLogFormat,
                                  EFI_PHYSICAL_ADDRESS *EventLogLocation, EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                  BOOLEAN *EventLogTruncated);
  EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT64 Flags,
                                         EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                         EFI_CC_EVENT *EfiCcEvent);
  EFI_STATUS(EFIAPI *MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT32 PcrIndex, EFI_CC_MR_INDEX *MrIndex);
};
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, HashLogExtendEvent) == 0x10);
static_assert(sizeof(EFI_CC_MEASUREMENT_PROTOCOL) == 0x20);

inline constexpr EFI_GUID EFI_CC_MEASUREMENT_PROTOCOL_GUID = {
    0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};

// The tagged-event ids of this system: PCR 12 for the stub, PCR 9 for the kernel image.
inline constexpr UINT32 PROFILE_EVENT_TAG = 0x13AED6DB;
inline constexpr UINT32 DEVICETREE_ADDON_EVENT_TAG = 0x6C46F751;
inline constexpr UINT32 UCODE_ADDON_EVENT_TAG = 0xDAC08E1A;
inline constexpr UINT32 INITRD_ADDON_EVENT_TAG = 0x49DFFE0F;
inline constexpr UINT32 PCR9_INITRD_TAG = 0x8F3B22EC;
inline constexpr UINT32 PCR9_LOAD_OPTIONS_TAG = 0x8F3B22ED;
