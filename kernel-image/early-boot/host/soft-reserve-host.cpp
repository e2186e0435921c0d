// In the image the EFI entry stub answers efi_soft_reserve_allowed. Host builds of the early-boot
// environment alone get the boot-loader road's answer, where the stub's option parser never runs:
// specific-purpose memory stays reserved. Weak, so that a program that links the stub's host
// library (and its option flags) gets the stub's own answer.
#include "early-boot/placement/soft-reserve.h"

__attribute__((weak)) bool early::efi_soft_reserve_allowed() { return true; }
