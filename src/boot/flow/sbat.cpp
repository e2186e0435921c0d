// Texts that tools read from the stub's image and no code of the stub reads. ".sbat" carries the
// SBAT revocation lines (component, generation, vendor, package, version, URL); ".vtmagic" lets
// tools recognise the stub and its version.
#include "boot/flow/version.h"

extern "C" {

__attribute__((section(".sbat"), used)) const char sbat_section[] =
    "sbat,1,SBAT Version,sbat,1,https://github.com/rhboot/shim/blob/main/SBAT.md\n"
    "vantrel-stub,1,Vantrel," VB_PACKAGE_NAME "," VB_UPSTREAM_VERSION "," VB_VENDOR_URL "\n"
    "vantrel-stub." VB_DISTRO_ID ",1," VB_DISTRO_VENDOR "," VB_PACKAGE_NAME "," VB_DISTRO_VERSION "," VB_DISTRO_URL "\n"
    "uki,1,UKI,uki,1," VB_VENDOR_URL "\n";

__attribute__((section(".vtmagic"), used)) const char vtmagic_section[] =
    "#### LoaderInfo: vantrel-stub " VB_DISTRO_VERSION " ####";

}
