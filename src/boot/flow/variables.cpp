/*
 * Reads and writes EFI variables, and uses them to tell the booted system how it was started. The
 * efivar_* helpers wrap the runtime services, and the three export functions build on them. Loader
 * variables are written only when absent, so values from an earlier boot manager survive, while
 * the Stub ones are set without such a check. Exports are best effort: a failed write does not
 * stop the boot.
 */
#include "boot/flow/variables.h"

#include "boot/files/device-path-util.h"
#include "boot/core/firmware.h"
#include "boot/core/format.h"
#include "boot/core/log.h"
#include "boot/core/memory.h"
#include "boot/core/string.h"
#include "boot/flow/version.h"

namespace stub {

namespace {

// The PCRs the StubPcr variables name.
constexpr uint64_t kPcrKernelImage = 11;
constexpr uint64_t kPcrKernelParameters = 12;
constexpr uint64_t kPcrSysexts = 13;
// The same register as the kernel parameters, while sysexts have one of their own; the two
// variables then both name 12.
constexpr uint64_t kPcrConfexts = 12;

// The empty u"" prefix turns the whole concatenation, narrow macro texts included, into one UTF-16
// literal.
constexpr const CHAR16 kStubInfo[] = u"" VB_PACKAGE_NAME "-stub " VB_DISTRO_VERSION;

// An empty variable counts as present. A failed read counts as absent, whatever its cause, so the
// exporters then try to write.
bool loader_variable_present(const CHAR16 *name) {
  return efivar_get_raw(&LOADER_VARIABLE_GUID, name, nullptr, nullptr) == EFI_SUCCESS;
}

// Writes the text and frees it; a NULL text writes nothing (it would delete the variable).
void set_and_free(const CHAR16 *name, CHAR16 *text) {
  if (!text) return;
  efivar_set_str16(&LOADER_VARIABLE_GUID, name, text);
  free(text);
}

// NULL when the image has no device; otherwise the result goes to set_and_free, which releases it.
CHAR16 *part_uuid_of(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
  return loaded_image->DeviceHandle ? device_path_gpt_part_uuid(loaded_image->DeviceHandle) : nullptr;
}

CHAR16 *image_identifier_of(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
  CHAR16 *text = nullptr;
  if (!loaded_image->FilePath || device_path_to_str(loaded_image->FilePath, &text) != EFI_SUCCESS) return nullptr;
  return text;
}

// "major.minor" from the halves of a UEFI revision word.
UINT32 revision_major(UINT32 revision) { return revision >> 16; }
// The low half carries the minor number, so 0x00020046 gives 2 and 70, printed as "2.70". The %02u
// at the callers keeps a minor of 5 as "05", distinct from 50.
UINT32 revision_minor(UINT32 revision) { return revision & 0xFFFF; }

}  // namespace

// Asks twice: once without a buffer to learn the size, then again to fetch the bytes. On success
// the caller owns *ret_data, which is exactly *ret_size bytes with no terminator added. On failure
// neither out is touched.
EFI_STATUS efivar_get_raw(const EFI_GUID *vendor, const CHAR16 *name, void **ret_data, size_t *ret_size) {
  ASSERT(vendor);
  ASSERT(name);

  size_t size = 0;
  EFI_STATUS err = RT->GetVariable(name, vendor, nullptr, &size, nullptr);
  if (err == EFI_SUCCESS) {
    // Only an empty value fits no buffer; the outs are still filled in, as the caller expects.
    if (ret_data) *ret_data = nullptr;
    if (ret_size) *ret_size = 0;
    return EFI_SUCCESS;
  }
  // EFI_BUFFER_TOO_SMALL is the expected answer for a variable with content, and size now holds
  // its length. Everything else, EFI_NOT_FOUND included, goes to the caller unlogged.
  if (err != EFI_BUFFER_TOO_SMALL) return err;

  PoolPtr<void> buf(xmalloc(size));
  err = RT->GetVariable(name, vendor, nullptr, &size, buf.get());
  // A value that grew between the two calls ends here with an error rather than a truncated
  // result; buf frees the memory.
  if (err != EFI_SUCCESS) return err;

  // Without ret_data the buffer stays with buf and is freed on return, as in a mere test for
  // presence.
  if (ret_data) *ret_data = buf.release();
  if (ret_size) *ret_size = size;
  return EFI_SUCCESS;
}

// A size of 0 deletes the variable, as SetVariable defines it.
EFI_STATUS efivar_set_raw(const EFI_GUID *vendor, const CHAR16 *name, const void *buf, size_t size) {
  ASSERT(vendor);
  ASSERT(name);
  return RT->SetVariable(name, vendor, kStubVariableAttributes, size, buf);
}

EFI_STATUS efivar_set_str16(const EFI_GUID *vendor, const CHAR16 *name, const CHAR16 *value) {
  ASSERT(vendor);
  ASSERT(name);
  // The size is in bytes and includes the NUL: "abc" takes (3 + 1) * 2 = 8. A NULL value gives 0,
  // which deletes the variable.
  size_t size = value ? (strlen16(value) + 1) * sizeof(CHAR16) : 0;
  return RT->SetVariable(name, vendor, kStubVariableAttributes, size, value);
}

// Stores the number as decimal text, not as binary: 12 becomes u"12" with its NUL, 6 bytes.
void efivar_set_uint64_str16(const EFI_GUID *vendor, const CHAR16 *name, uint64_t value) {
  ASSERT(vendor);
  ASSERT(name);
  PoolPtr<CHAR16> text(xasprintf("%lu", value));
  (void)efivar_set_str16(vendor, name, text.get());
}

void export_common_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
  ASSERT(loaded_image);

  // The presence test comes first so that the device path is examined only when the result would
  // be written.
  if (loaded_image->DeviceHandle && !loader_variable_present(u"LoaderDevicePartUUID"))
    set_and_free(u"LoaderDevicePartUUID", part_uuid_of(loaded_image));

  if (loaded_image->FilePath && !loader_variable_present(u"LoaderImageIdentifier"))
    set_and_free(u"LoaderImageIdentifier", image_identifier_of(loaded_image));

  if (!loader_variable_present(u"LoaderFirmwareInfo"))
    set_and_free(u"LoaderFirmwareInfo", xasprintf("%ls %u.%02u", ST->FirmwareVendor,
                                                  revision_major(ST->FirmwareRevision),
                                                  revision_minor(ST->FirmwareRevision)));

  if (!loader_variable_present(u"LoaderFirmwareType"))
    set_and_free(u"LoaderFirmwareType", xasprintf("UEFI %u.%02u", revision_major(ST->Hdr.Revision),
                                                  revision_minor(ST->Hdr.Revision)));
}

void export_stub_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile) {
  ASSERT(loaded_image);

  (void)efivar_set_str16(&LOADER_VARIABLE_GUID, u"StubInfo", kStubInfo);

  // Little-endian whatever the build machine, as the booted system reads it.
  uint8_t features[sizeof(kStubFeatures)];
  // Byte i takes bits 8*i to 8*i+7, so a value of 0x0102 is stored as 02 01 and then zeros.
  for (size_t i = 0; i < sizeof(features); i++) features[i] = static_cast<uint8_t>(kStubFeatures >> (8 * i));
  (void)efivar_set_raw(&LOADER_VARIABLE_GUID, u"StubFeatures", features, sizeof(features));

  // Written for profile 0 too, although that one is not measured.
  efivar_set_uint64_str16(&LOADER_VARIABLE_GUID, u"StubProfile", profile);

  set_and_free(u"StubDevicePartUUID", part_uuid_of(loaded_image));
  set_and_free(u"StubImageIdentifier", image_identifier_of(loaded_image));
}

void export_pcr_variables(int sections_measured, int parameters_measured, int sysext_measured,
                          int confext_measured) {
  // Only a flag of exactly 1 is exported. The initial -1, left when there was nothing to measure,
  // writes no variable, so the booted system is not pointed at a PCR without cause.
  if (sections_measured == 1) efivar_set_uint64_str16(&LOADER_VARIABLE_GUID, u"StubPcrKernelImage", kPcrKernelImage);
  if (parameters_measured == 1)
    efivar_set_uint64_str16(&LOADER_VARIABLE_GUID, u"StubPcrKernelParameters", kPcrKernelParameters);
  if (sysext_measured == 1) efivar_set_uint64_str16(&LOADER_VARIABLE_GUID, u"StubPcrInitRDSysExts", kPcrSysexts);
  if (confext_measured == 1) efivar_set_uint64_str16(&LOADER_VARIABLE_GUID, u"StubPcrInitRDConfExts", kPcrConfexts);
}

}  // namespace stub
