# Firmware tables and variables handed on to the kernel proper: the random seed, the Secure Boot
# state and memory-overwrite request, the TPM event log, SMBIOS lookup and the Apple steps.
list(APPEND efi_common_sources
  ${efi_dir}/tables/apple.cpp
  ${efi_dir}/tables/random-seed.cpp
  ${efi_dir}/tables/secure-boot.cpp
  ${efi_dir}/tables/smbios.cpp
  ${efi_dir}/tables/tpm-events.cpp
  ${efi_dir}/tables/tpm-log.cpp
)
