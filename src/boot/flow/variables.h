// The stub's EFI variables: the accessors every variable user calls, and the Loader* and Stub*
// variables that tell the booted system how it was booted. Everything the stub writes is volatile
// and readable at runtime; every write failure is ignored.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/protocols.h"
#include "efi/tables/variables.h"

namespace stub {

// Boot-services and runtime access, never non-volatile.
inline constexpr UINT32 kStubVariableAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
static_assert(kStubVariableAttributes == 6);

// What this stub can do, announced in StubFeatures. Bit values are part of the interface with the
// booted system: new features take new bits.
enum StubFeature : uint64_t {
  kStubFeatureReportBootPartition = UINT64_C(1) << 0,   // LoaderDevicePartUUID
  kStubFeaturePickUpCredentials = UINT64_C(1) << 1,     // credentials from the ESP in the initrd
  kStubFeaturePickUpSysexts = UINT64_C(1) << 2,         // system extension images in the initrd
  kStubFeatureThreePcrs = UINT64_C(1) << 3,             // PCRs 11, 12, 13 and the StubPcr variables
  kStubFeatureRandomSeed = UINT64_C(1) << 4,            // the random-seed configuration table
  kStubFeatureCmdlineAddons = UINT64_C(1) << 5,         // command-line addons
  kStubFeatureCmdlineSmbios = UINT64_C(1) << 6,         // command-line text from an SMBIOS OEM string
  kStubFeatureDevicetreeAddons = UINT64_C(1) << 7,      // device-tree addons
  kStubFeaturePickUpConfexts = UINT64_C(1) << 8,        // configuration extension images
  kStubFeatureMultiProfile = UINT64_C(1) << 9,          // boot profiles and StubProfile
  kStubFeatureReportStubPartition = UINT64_C(1) << 10,  // StubDevicePartUUID and StubImageIdentifier
};
inline constexpr uint64_t kStubFeatures =
    kStubFeatureReportBootPartition | kStubFeaturePickUpCredentials | kStubFeaturePickUpSysexts |
    kStubFeatureThreePcrs | kStubFeatureRandomSeed | kStubFeatureCmdlineAddons | kStubFeatureCmdlineSmbios |
    kStubFeatureDevicetreeAddons | kStubFeaturePickUpConfexts | kStubFeatureMultiProfile |
    kStubFeatureReportStubPartition;
static_assert(kStubFeatures == 0x7FF);

// Reads a variable. With ret_data the caller receives its value in new memory to free (NULL for an
// empty value); with ret_size its size in bytes. With neither it is the existence test: present
// only when the result is EFI_SUCCESS. EFI_NOT_FOUND for an absent variable.
EFI_STATUS efivar_get_raw(const EFI_GUID *vendor, const CHAR16 *name, void **ret_data, size_t *ret_size);
template <typename T>
EFI_STATUS efivar_get_raw(const EFI_GUID *vendor, const CHAR16 *name, T **ret_data, size_t *ret_size) {
  void *data = nullptr;
  EFI_STATUS err = efivar_get_raw(vendor, name, ret_data ? &data : nullptr, ret_size);
  if (err == EFI_SUCCESS && ret_data) *ret_data = static_cast<T *>(data);
  return err;
}

// Writes size bytes with the stub's attributes; a size of 0 deletes the variable.
EFI_STATUS efivar_set_raw(const EFI_GUID *vendor, const CHAR16 *name, const void *buf, size_t size);
// Writes value with its NUL; a NULL value deletes the variable.
EFI_STATUS efivar_set_str16(const EFI_GUID *vendor, const CHAR16 *name, const CHAR16 *value);
// Writes value as decimal text; the status of the write is dropped.
void efivar_set_uint64_str16(const EFI_GUID *vendor, const CHAR16 *name, uint64_t value);

// The Loader* variables, each only when no boot manager set it earlier in this boot:
// LoaderDevicePartUUID, LoaderImageIdentifier, LoaderFirmwareInfo, LoaderFirmwareType.
void export_common_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image);
// The Stub* variables, always: StubInfo, StubFeatures, StubProfile, StubDevicePartUUID,
// StubImageIdentifier.
void export_stub_variables(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile);
// The PCR each measurement stage went to, for each stage whose flag ended at 1 (everything
// measured). A flag of -1 (nothing measured) or 0 (something unmeasured) writes nothing.
void export_pcr_variables(int sections_measured, int parameters_measured, int sysext_measured,
                          int confext_measured);

}  // namespace stub
