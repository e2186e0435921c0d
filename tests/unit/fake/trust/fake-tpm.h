// Fake measurement protocols: a TCG2 protocol (a TPM) and a confidential-computing measurement
// protocol (the registers of a CC guest). Each answers GetCapability with a staged record, keeps
// every HashLogExtendEvent call (flags, the hashed bytes, the event record) and returns a staged
// status, and answers GetEventLog with a staged log per format (fake-tpm-log.h builds logs); the
// CC fake also maps PCRs to register indices. A test owns the fake and installs it:
//
//   fake::Firmware fw;
//   fake::Tcg2 tpm;          // 1.1 firmware with a TPM
//   tpm.install(fw.protocols);
//
// The other protocol members return EFI_UNSUPPORTED.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "efi/security/tcg2.h"
#include "fake/firmware/fake-protocols.h"

namespace fake {

// One HashLogExtendEvent call, copied when it was made.
struct MeasuredEvent {
  UINT64 flags;
  std::vector<uint8_t> data;    // the DataToHashLen bytes at DataToHash
  std::vector<uint8_t> record;  // the Size bytes of the event record; empty for a NULL record
  EFI_STATUS status;            // what the call returned
  uint64_t sequence;            // order among the calls of every fake measurement protocol

  // Fields of the record, little-endian; 0 where the record is too short to hold them.
  uint32_t size() const;
  uint32_t header_size() const;
  uint16_t header_version() const;
  uint32_t index() const;  // PCRIndex, or MrIndex for the CC protocol
  uint32_t event_type() const;
  std::vector<uint8_t> event() const;  // the bytes after the 18-byte head
  // Of an EV_EVENT_TAG record.
  uint32_t tag_id() const;
  uint32_t tag_data_size() const;
  // The description bytes: an EV_IPL record's event data, an EV_EVENT_TAG record's tagged data.
  std::vector<uint8_t> description() const;
  // The description read as UTF-16, without its final NUL unit.
  std::u16string description16() const;
};

// What the two fakes share: the capability answer, the recorded calls and the staged statuses.
class MeasurementProtocol {
 public:
  MeasurementProtocol(const MeasurementProtocol &) = delete;
  MeasurementProtocol &operator=(const MeasurementProtocol &) = delete;

  // The record GetCapability copies over the caller's, as many bytes as the caller's Size byte
  // allows. A failing capability_status writes nothing.
  std::vector<uint8_t> capability;
  EFI_STATUS capability_status = EFI_SUCCESS;
  // The caller's record of each GetCapability call as it came in (its Size bytes, at most the
  // length of capability).
  std::vector<std::vector<uint8_t>> capability_requests;

  // What a well-formed HashLogExtendEvent returns. A NULL record, one whose Size cannot hold its
  // head, or one for a register the protocol lacks (a PCR above 23) gets EFI_INVALID_PARAMETER, as
  // from firmware. Every call is kept, failed ones included.
  EFI_STATUS extend_status = EFI_SUCCESS;
  std::vector<MeasuredEvent> events;

  // What GetEventLog answers for one format. A format without an answer gets
  // EFI_INVALID_PARAMETER, as from firmware that keeps no log of that format; a failing status
  // writes nothing.
  struct EventLogAnswer {
    EFI_STATUS status = EFI_SUCCESS;
    EFI_PHYSICAL_ADDRESS location = 0;
    EFI_PHYSICAL_ADDRESS last_entry = 0;
    BOOLEAN truncated = FALSE;
  };
  std::map<UINT32, EventLogAnswer> event_logs;
  std::vector<UINT32> event_log_requests;  // the format of each GetEventLog call

  // The entry points forward here.
  EFI_STATUS get_capability(void *record);
  EFI_STATUS get_event_log(UINT32 format, EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                           BOOLEAN *truncated);
  EFI_STATUS hash_log_extend_event(UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 length, const void *record);

 protected:
  MeasurementProtocol(size_t capability_size, UINT32 highest_index)
      : capability(capability_size), highest_index_(highest_index) {}
  ~MeasurementProtocol() = default;

 private:
  UINT32 highest_index_;  // a record for a higher register is refused with EFI_INVALID_PARAMETER
};

class Tcg2;
struct Tcg2Interface {
  EFI_TCG2_PROTOCOL protocol;
  Tcg2 *owner;
};

class Tcg2 : public MeasurementProtocol {
 public:
  // Firmware of the current layout with a TPM.
  Tcg2();

  // Stages the answer of current firmware: StructureVersion 1.1, TPMPresentFlag at byte 16, a SHA-1
  // and SHA-256 TPM with both log formats.
  void answer_1_1(bool tpm_present);
  // Stages the answer of firmware of the 1.0 era: StructureVersion 1.0, its TPM-present byte at
  // byte 10, and byte 16 as given; the rest zero.
  void answer_1_0(bool present_byte_10, bool byte_16 = false);

  Tcg2Interface interface{};
  EFI_TCG2_PROTOCOL *protocol() { return &interface.protocol; }
  // Installs the protocol on a new handle and returns it.
  EFI_HANDLE install(ProtocolDatabase &db);
};

class CcMeasurement;
struct CcMeasurementInterface {
  EFI_CC_MEASUREMENT_PROTOCOL protocol;
  CcMeasurement *owner;
};

inline constexpr UINT8 kCcTypeTdx = 2;

class CcMeasurement : public MeasurementProtocol {
 public:
  // A TDX guest whose log is in the TCG2 format.
  CcMeasurement();

  // Stages the capability answer of a TDX guest with these SupportedEventLogs bits.
  void answer(UINT32 supported_event_logs);

  // PCR to register index; a PCR not in the map gets EFI_INVALID_PARAMETER. Starts as the TDX map:
  // PCR 0 to MRTD (0), 1 and 7 to RTMR0 (1), 2 to 6 to RTMR1 (2), 8 to 15 to RTMR2 (3).
  std::map<UINT32, EFI_CC_MR_INDEX> mr_index;
  // When set, every MapPcrToMrIndex fails with it.
  std::optional<EFI_STATUS> map_status;
  std::vector<UINT32> map_requests;  // the PCR of each MapPcrToMrIndex call
  EFI_STATUS map_pcr_to_mr_index(UINT32 pcr, EFI_CC_MR_INDEX *mr);

  CcMeasurementInterface interface{};
  EFI_CC_MEASUREMENT_PROTOCOL *protocol() { return &interface.protocol; }
  EFI_HANDLE install(ProtocolDatabase &db);
};

}  // namespace fake
