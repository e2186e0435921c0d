/*
 * Implements the two fake measurement protocols on one shared core. A call enters through a static
 * entry point in the protocol table, owner() finds the fake object behind the protocol pointer,
 * and the object's method records the request before answering from staged fields. Tcg2 and
 * CcMeasurement differ in their capability record, their highest accepted register and the CC
 * fake's PCR map. MeasuredEvent decodes a recorded call from its raw bytes, so it can also
 * describe a malformed record.
 */
#include "fake/trust/fake-tpm.h"

#include <algorithm>
#include <cstring>

namespace fake {

namespace {

constexpr size_t kRecordHead = offsetof(EFI_TCG2_EVENT, Event);
constexpr size_t kTagHead = sizeof(TCG_PCClientTaggedEvent);
constexpr UINT32 kHighestPcr = 23;

// Shared by both fakes and not reset between tests, so only the order of two sequence numbers
// means something, not their absolute values.
uint64_t next_sequence = 0;

// Checks the whole field against the end of the vector before reading: a four-byte field at offset
// 14 needs 18 bytes, and with 17 the result is 0. Bytes 34 12 read as a uint16_t give 0x1234.
template <typename T>
T read_le(const std::vector<uint8_t> &bytes, size_t offset) {
  T v = 0;
  if (offset + sizeof(T) > bytes.size()) return 0;
  for (size_t i = 0; i < sizeof(T); i++) v = static_cast<T>(v | T(bytes[offset + i]) << (8 * i));
  return v;
}

// The cast holds only because protocol is the first member of the interface struct, so both share
// one address. Moving that member, or passing a pointer to a copy of the protocol alone, would
// make owner read unrelated memory.
Tcg2 &owner(EFI_TCG2_PROTOCOL *self) { return *reinterpret_cast<Tcg2Interface *>(self)->owner; }
CcMeasurement &owner(EFI_CC_MEASUREMENT_PROTOCOL *self) {
  return *reinterpret_cast<CcMeasurementInterface *>(self)->owner;
}

EFI_STATUS EFIAPI tcg2_get_capability(EFI_TCG2_PROTOCOL *self, EFI_TCG2_BOOT_SERVICE_CAPABILITY *capability) {
  return owner(self).get_capability(capability);
}
EFI_STATUS EFIAPI tcg2_get_event_log(EFI_TCG2_PROTOCOL *self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                     EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                                     BOOLEAN *truncated) {
  return owner(self).get_event_log(format, location, last_entry, truncated);
}
EFI_STATUS EFIAPI tcg2_hash_log_extend_event(EFI_TCG2_PROTOCOL *self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                             UINT64 length, EFI_TCG2_EVENT *event) {
  return owner(self).hash_log_extend_event(flags, data, length, event);
}
EFI_STATUS EFIAPI tcg2_submit_command(EFI_TCG2_PROTOCOL *, UINT32, UINT8 *, UINT32, UINT8 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI tcg2_get_active_pcr_banks(EFI_TCG2_PROTOCOL *, UINT32 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI tcg2_set_active_pcr_banks(EFI_TCG2_PROTOCOL *, UINT32) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI tcg2_get_result_of_set_active_pcr_banks(EFI_TCG2_PROTOCOL *, UINT32 *, UINT32 *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI cc_get_capability(EFI_CC_MEASUREMENT_PROTOCOL *self, EFI_CC_BOOT_SERVICE_CAPABILITY *capability) {
  return owner(self).get_capability(capability);
}
EFI_STATUS EFIAPI cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL *self, EFI_CC_EVENT_LOG_FORMAT format,
                                   EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                                   BOOLEAN *truncated) {
  return owner(self).get_event_log(format, location, last_entry, truncated);
}
EFI_STATUS EFIAPI cc_hash_log_extend_event(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                           UINT64 length, EFI_CC_EVENT *event) {
  return owner(self).hash_log_extend_event(flags, data, length, event);
}
EFI_STATUS EFIAPI cc_map_pcr_to_mr_index(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT32 pcr, EFI_CC_MR_INDEX *mr) {
  return owner(self).map_pcr_to_mr_index(pcr, mr);
}

// Replaces the vector's content instead of appending. Padding bytes are copied as well, so callers
// clear the whole struct before filling it.
template <typename T>
void put(std::vector<uint8_t> &bytes, const T &record) {
  bytes.assign(sizeof(T), 0);
  std::memcpy(bytes.data(), &record, sizeof(T));
}

}  // namespace

// The offsets follow the packed record: the two-byte version at 8 puts the index at 10 and the
// type at 14, both unaligned, which is why they are read bytewise.
uint32_t MeasuredEvent::size() const { return read_le<uint32_t>(record, 0); }
uint32_t MeasuredEvent::header_size() const { return read_le<uint32_t>(record, 4); }
uint16_t MeasuredEvent::header_version() const { return read_le<uint16_t>(record, 8); }
uint32_t MeasuredEvent::index() const { return read_le<uint32_t>(record, 10); }
uint32_t MeasuredEvent::event_type() const { return read_le<uint32_t>(record, 14); }

std::vector<uint8_t> MeasuredEvent::event() const {
  if (record.size() <= kRecordHead) return {};
  return {record.begin() + kRecordHead, record.end()};
}

// Does not check the event type; on a record that is not EV_EVENT_TAG this returns the first bytes
// of its event data.
uint32_t MeasuredEvent::tag_id() const { return read_le<uint32_t>(record, kRecordHead); }
uint32_t MeasuredEvent::tag_data_size() const { return read_le<uint32_t>(record, kRecordHead + 4); }

// The tag's own data size is not consulted: everything after the tag head is returned, so a wrong
// tag_data_size() shows up only when compared separately.
std::vector<uint8_t> MeasuredEvent::description() const {
  std::vector<uint8_t> e = event();
  if (event_type() != EV_EVENT_TAG) return e;
  if (e.size() <= kTagHead) return {};
  return {e.begin() + kTagHead, e.end()};
}

std::u16string MeasuredEvent::description16() const {
  std::vector<uint8_t> d = description();
  // An odd last byte is dropped: 7 bytes give 3 units.
  std::u16string s(d.size() / 2, u'\0');
  std::memcpy(s.data(), d.data(), s.size() * 2);
  // Removes one NUL at most, so a doubled terminator stays visible in the result.
  if (!s.empty() && s.back() == u'\0') s.pop_back();
  return s;
}

EFI_STATUS MeasurementProtocol::get_capability(void *record) {
  if (!record) return EFI_INVALID_PARAMETER;
  auto *bytes = static_cast<uint8_t *>(record);
  // The record's first byte is its Size. A caller that states 12 gets the first 12 staged bytes
  // and keeps the rest of its buffer; a Size of 0 copies nothing and still returns the staged
  // status.
  size_t n = std::min<size_t>(bytes[0], capability.size());
  // Must come before the copy below, which overwrites the caller's bytes, and before the status
  // check, so that failing calls are recorded too.
  capability_requests.emplace_back(bytes, bytes + n);
  if (EFI_ERROR(capability_status)) return capability_status;
  std::memcpy(bytes, capability.data(), n);
  return capability_status;
}

EFI_STATUS MeasurementProtocol::get_event_log(UINT32 format, EFI_PHYSICAL_ADDRESS *location,
                                              EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated) {
  event_log_requests.push_back(format);
  auto it = event_logs.find(format);
  if (it == event_logs.end()) return EFI_INVALID_PARAMETER;
  const EventLogAnswer &a = it->second;
  // Checked before the output pointers, so a staged failure wins over a null argument. A warning
  // status is no EFI_ERROR: it fills the outputs and is returned.
  if (EFI_ERROR(a.status)) return a.status;
  if (!location || !last_entry || !truncated) return EFI_INVALID_PARAMETER;
  *location = a.location;
  *last_entry = a.last_entry;
  *truncated = a.truncated;
  return a.status;
}

EFI_STATUS MeasurementProtocol::hash_log_extend_event(UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 length,
                                                      const void *record) {
  // The entry is added before any validation, which is how refused calls come to be kept.
  MeasuredEvent &e = events.emplace_back();
  e.flags = flags;
  e.sequence = next_sequence++;
  // A zero address leaves data empty whatever length says; otherwise length bytes must be readable
  // there.
  if (data) {
    const auto *p = reinterpret_cast<const uint8_t *>(data);
    e.data.assign(p, p + length);
  }
  if (record) {
    uint32_t size;
    std::memcpy(&size, record, sizeof(size));
    const auto *p = static_cast<const uint8_t *>(record);
    // Keeps at least the Size field itself: a record that states Size 2 is stored as 4 bytes, and
    // size() still reports 2.
    e.record.assign(p, p + std::max<size_t>(size, sizeof(size)));
  }

  // The stated Size is tested before the index, so index() is judged only on a record long enough
  // to hold it. With a limit of 23, PCR 24 is refused; the CC fake's limit of UINT32_MAX lets
  // every index through.
  if (!record || e.size() < kRecordHead || e.index() > highest_index_)
    e.status = EFI_INVALID_PARAMETER;
  else
    e.status = extend_status;
  return e.status;
}

// The interface stores this, so the object must stay at one address; the deleted copy operations
// of the base class ensure that.
Tcg2::Tcg2() : MeasurementProtocol(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY), kHighestPcr) {
  interface = {.protocol =
                   {
                       .GetCapability = tcg2_get_capability,
                       .GetEventLog = tcg2_get_event_log,
                       .HashLogExtendEvent = tcg2_hash_log_extend_event,
                       .SubmitCommand = tcg2_submit_command,
                       .GetActivePcrBanks = tcg2_get_active_pcr_banks,
                       .SetActivePcrBanks = tcg2_set_active_pcr_banks,
                       .GetResultOfSetActivePcrBanks = tcg2_get_result_of_set_active_pcr_banks,
                   },
               .owner = this};
  answer_1_1(true);
}

void Tcg2::answer_1_1(bool tpm_present) {
  // One bit per algorithm, SHA-1 and SHA-256; two bits set must agree with the NumberOfPcrBanks of
  // 2 below.
  constexpr UINT32 kSha1Sha256 = 0x00000003;
  EFI_TCG2_BOOT_SERVICE_CAPABILITY c;
  std::memset(&c, 0, sizeof(c));  // the padding too
  c.Size = sizeof(c);
  c.StructureVersion = {1, 1};
  c.ProtocolVersion = {1, 1};
  c.HashAlgorithmBitmap = kSha1Sha256;
  c.SupportedEventLogs = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 | EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  c.TPMPresentFlag = tpm_present;
  c.MaxCommandSize = 4096;
  c.MaxResponseSize = 4096;
  c.ManufacturerID = 0x49424D00;
  c.NumberOfPcrBanks = 2;
  c.ActivePcrBanks = kSha1Sha256;
  put(capability, c);
}

// The record keeps the full 1.1 length and Size, so only the version bytes tell a reader which
// presence byte counts. The two flags are set separately so that they can contradict each other.
void Tcg2::answer_1_0(bool present_byte_10, bool byte_16) {
  capability.assign(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY), 0);
  capability[0] = sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY);
  capability[1] = 1;
  capability[2] = 0;
  capability[kTcg2Capability10TpmPresentOffset] = present_byte_10;
  capability[offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag)] = byte_16;
}

EFI_HANDLE Tcg2::install(ProtocolDatabase &db) { return db.install(nullptr, EFI_TCG2_PROTOCOL_GUID, protocol()); }

CcMeasurement::CcMeasurement() : MeasurementProtocol(sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY), UINT32_MAX) {
  interface = {.protocol =
                   {
                       .GetCapability = cc_get_capability,
                       .GetEventLog = cc_get_event_log,
                       .HashLogExtendEvent = cc_hash_log_extend_event,
                       .MapPcrToMrIndex = cc_map_pcr_to_mr_index,
                   },
               .owner = this};
  answer(EFI_CC_EVENT_LOG_FORMAT_TCG_2);
  // PCRs from 16 up get no entry, so mapping them fails until a test adds one.
  mr_index[0] = 0;
  for (UINT32 pcr : {1, 7}) mr_index[pcr] = 1;
  for (UINT32 pcr = 2; pcr <= 6; pcr++) mr_index[pcr] = 2;
  for (UINT32 pcr = 8; pcr <= 15; pcr++) mr_index[pcr] = 3;
}

void CcMeasurement::answer(UINT32 supported_event_logs) {
  constexpr UINT32 kSha384 = 0x00000004;
  EFI_CC_BOOT_SERVICE_CAPABILITY c;
  // Clears padding too, since put copies the struct byte for byte.
  std::memset(&c, 0, sizeof(c));
  c.Size = sizeof(c);
  c.StructureVersion = {1, 0};
  c.ProtocolVersion = {1, 0};
  c.HashAlgorithmBitmap = kSha384;
  c.SupportedEventLogs = supported_event_logs;
  c.CcType = {kCcTypeTdx, 0};
  put(capability, c);
}

EFI_STATUS CcMeasurement::map_pcr_to_mr_index(UINT32 pcr, EFI_CC_MR_INDEX *mr) {
  map_requests.push_back(pcr);
  // Returned before mr is looked at, so a staged status wins over the null and unknown-PCR
  // refusals and leaves *mr unwritten.
  if (map_status) return *map_status;
  if (!mr) return EFI_INVALID_PARAMETER;
  auto it = mr_index.find(pcr);
  if (it == mr_index.end()) return EFI_INVALID_PARAMETER;
  *mr = it->second;
  return EFI_SUCCESS;
}

EFI_HANDLE CcMeasurement::install(ProtocolDatabase &db) {
  return db.install(nullptr, EFI_CC_MEASUREMENT_PROTOCOL_GUID, protocol());
}

}  // namespace fake
