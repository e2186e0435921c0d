/*
 * Builds an event record for each piece of data and passes both to the firmware, which hashes the
 * data into a register and logs the record. Load options and sections go through
 * tpm_log_ipl_event, which tries the confidential-computing protocol and then the TPM; tagged
 * events go straight to the TPM. Protocols are looked up again for each event, so no state is kept
 * between calls. *ret_measured is cleared before the first firmware call and set only on a
 * successful return, so an error leaves it false.
 */
#include "boot/trust/measure.h"

#include "boot/core/firmware.h"
#include "boot/core/log.h"
#include "boot/core/memory.h"
#include "boot/core/string.h"
#include "boot/core/util.h"

namespace stub {

namespace {

// The two headers name their register field differently; overloading on the event type lets one
// template fill either.
void set_register_index(EFI_TCG2_EVENT *event, uint32_t index) { event->Header.PCRIndex = index; }
void set_register_index(EFI_CC_EVENT *event, uint32_t index) { event->Header.MrIndex = index; }

// The record HashLogExtendEvent takes: the header with the register index and event type, then, for
// a tagged event (tag not NULL), the tag id and the data size, then the description with its NUL.
// Pool memory, freed by the caller once the firmware has logged it.
template <typename Event>
Event *new_event_record(uint32_t index, uint32_t event_type, const uint32_t *tag, const CHAR16 *description) {
  // Counts bytes, NUL included: "abc" gives (3 + 1) * 2 = 8.
  size_t description_size = size_multiply(strlen16(description) + 1, sizeof(CHAR16));
  size_t size = sizeof(Event);
  if (tag) ASSERT(INC_SAFE(&size, sizeof(TCG_PCClientTaggedEvent)));
  ASSERT(INC_SAFE(&size, description_size));
  // Keeps the 32-bit casts below lossless, both for the whole record and for the description,
  // which is a part of it.
  ASSERT(size <= UINT32_MAX);

  auto *event = static_cast<Event *>(xmalloc(size));
  event->Size = static_cast<uint32_t>(size);
  // Covers the header alone, while Size above spans the whole record with its payload.
  event->Header.HeaderSize = sizeof(event->Header);
  event->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
  set_register_index(event, index);
  event->Header.EventType = event_type;

  uint8_t *p = event->Event;
  if (tag) {
    const TCG_PCClientTaggedEvent head = {
        .taggedEventID = *tag,
        .taggedEventDataSize = static_cast<uint32_t>(description_size),
    };
    memcpy(p, &head, sizeof(head));
    p += sizeof(head);
  }
  memcpy(p, description, description_size);
  return event;
}

template <typename Event, typename Protocol>
EFI_STATUS hash_log_extend_event(Protocol *protocol, uint32_t index, uint32_t event_type, const uint32_t *tag,
                                 const void *data, size_t size, const CHAR16 *description) {
  // The firmware hashes data, not this record, which only goes into the log. The owner frees it on
  // return, whether or not the call succeeded.
  PoolPtr<Event> event(new_event_record<Event>(index, event_type, tag, description));
  return protocol->HashLogExtendEvent(protocol, /*Flags=*/0, POINTER_TO_PHYSICAL_ADDRESS(data), size, event.get());
}

// The CC protocol when it keeps a log in the TCG2 format, else NULL.
EFI_CC_MEASUREMENT_PROTOCOL *cc_measurement_protocol_find() {
  EFI_CC_MEASUREMENT_PROTOCOL *cc;
  if (EFI_ERROR(BS->LocateProtocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&cc))) ||
      !cc)
    return nullptr;

  EFI_CC_BOOT_SERVICE_CAPABILITY capability;
  memset(&capability, 0, sizeof(capability));
  // Tells the firmware how much room the structure has, so it must be set after the memset and
  // before GetCapability.
  capability.Size = sizeof(capability);
  if (EFI_ERROR(cc->GetCapability(cc, &capability))) return nullptr;
  if (!(capability.SupportedEventLogs & EFI_CC_EVENT_LOG_FORMAT_TCG_2)) return nullptr;
  return cc;
}

EFI_STATUS cc_measure_to_mr_and_ipl_event_log(EFI_CC_MEASUREMENT_PROTOCOL *cc, uint32_t pcrindex, const void *data,
                                              size_t size, const CHAR16 *description) {
  ASSERT(description);
  EFI_CC_MR_INDEX mr;
  // Any mapping failure becomes EFI_NOT_FOUND, whatever status the firmware gave;
  // tpm_log_ipl_event then returns it without trying the TPM.
  if (EFI_ERROR(cc->MapPcrToMrIndex(cc, pcrindex, &mr))) return EFI_NOT_FOUND;
  return hash_log_extend_event<EFI_CC_EVENT>(cc, mr, EV_IPL, nullptr, data, size, description);
}

EFI_STATUS tpm2_measure_to_pcr_and_ipl_event_log(EFI_TCG2_PROTOCOL *tcg, uint32_t pcrindex, const void *data,
                                                 size_t size, const CHAR16 *description) {
  ASSERT(description);
  return hash_log_extend_event<EFI_TCG2_EVENT>(tcg, pcrindex, EV_IPL, nullptr, data, size, description);
}

}  // namespace

EFI_TCG2_PROTOCOL *tcg2_protocol_find() {
  EFI_TCG2_PROTOCOL *tcg;
  if (EFI_ERROR(BS->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&tcg))) || !tcg)
    return nullptr;

  EFI_TCG2_BOOT_SERVICE_CAPABILITY capability;
  // Fields the firmware leaves unwritten stay 0, so the presence test below never reads stack
  // garbage.
  memset(&capability, 0, sizeof(capability));
  capability.Size = sizeof(capability);
  if (EFI_ERROR(tcg->GetCapability(tcg, &capability))) return nullptr;

  bool present = capability.TPMPresentFlag != 0;
  // A version 1.0 structure has another layout, so its presence flag is also read as a raw byte at
  // its own offset. Either non-zero flag is enough.
  if (capability.StructureVersion.Major == 1 && capability.StructureVersion.Minor == 0)
    present = present || reinterpret_cast<const uint8_t *>(&capability)[kTcg2Capability10TpmPresentOffset] != 0;
  return present ? tcg : nullptr;
}

EFI_STATUS tpm_log_ipl_event(uint32_t pcrindex, const void *data, size_t size, const CHAR16 *description,
                             bool *ret_measured) {
  ASSERT(ret_measured);
  ASSERT(description || pcrindex == UINT32_MAX);
  *ret_measured = false;
  if (pcrindex == UINT32_MAX) return EFI_SUCCESS;

  // The CC register comes first; the TPM, when there is one, records the event as well.
  bool cc_measured = false;
  if (EFI_CC_MEASUREMENT_PROTOCOL *cc = cc_measurement_protocol_find()) {
    EFI_STATUS err = cc_measure_to_mr_and_ipl_event_log(cc, pcrindex, data, size, description);
    if (EFI_ERROR(err)) return err;
    cc_measured = true;
  }

  EFI_TCG2_PROTOCOL *tcg = tcg2_protocol_find();
  // Without a TPM the CC outcome alone decides: measured if that register took the event,
  // otherwise success with nothing measured.
  if (!tcg) {
    *ret_measured = cc_measured;
    return EFI_SUCCESS;
  }
  EFI_STATUS err = tpm2_measure_to_pcr_and_ipl_event_log(tcg, pcrindex, data, size, description);
  // The CC register may already hold the event here. An extend cannot be undone, yet the result
  // stays unmeasured because one recording failed.
  if (EFI_ERROR(err)) return err;
  *ret_measured = true;
  return EFI_SUCCESS;
}

EFI_STATUS tpm_log_tagged_event(const void *data, size_t size, uint32_t event_id, const CHAR16 *description,
                                bool *ret_measured) {
  // Tagged events are kernel parameters; the CC registers never see them.
  const uint32_t pcrindex = kPcrKernelParameters;
  ASSERT(ret_measured);
  // The index is fixed at 12 here, so a description is required on every call.
  ASSERT(description || pcrindex == UINT32_MAX);
  *ret_measured = false;

  EFI_TCG2_PROTOCOL *tcg = tcg2_protocol_find();
  if (!tcg) return EFI_SUCCESS;
  // The id goes by address because a non-NULL pointer is what marks the record as tagged; an id of
  // 0 therefore still works.
  EFI_STATUS err = hash_log_extend_event<EFI_TCG2_EVENT>(tcg, pcrindex, EV_EVENT_TAG, &event_id, data, size,
                                                         description);
  if (EFI_ERROR(err)) return err;
  *ret_measured = true;
  return EFI_SUCCESS;
}

EFI_STATUS tpm_log_load_options(const CHAR16 *options, bool *ret_measured) {
  // A NULL text is left to the description assertion of tpm_log_ipl_event.
  size_t size = size_multiply(strlen16(options) + 1, sizeof(CHAR16));
  // The same text serves as hashed data and as description: "quiet" is hashed as (5 + 1) * 2 = 12
  // bytes.
  EFI_STATUS err = tpm_log_ipl_event(kPcrKernelParameters, options, size, options, ret_measured);
  if (EFI_ERROR(err))
    return log_error(err, "Unable to add load options (i.e. kernel command) line measurement to PCR %i: %m",
                     static_cast<int>(kPcrKernelParameters));
  return EFI_SUCCESS;
}

EFI_STATUS tpm_log_section_event(const void *data, size_t size, const char *section_name, bool *ret_measured) {
  // strlen8 leaves out the NUL, while new_event_record finds the end with strlen16, so the
  // converted text must carry its own.
  PoolPtr<CHAR16> description(xstrn8_to_16(section_name, strlen8(section_name)));
  return tpm_log_ipl_event(kPcrKernelImage, data, size, description.get(), ret_measured);
}

}  // namespace stub
