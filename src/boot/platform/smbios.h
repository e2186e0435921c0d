// Reading the firmware's SMBIOS structure table: the first structure of a type, its strings, and
// the OEM strings of the form key=value. Every pointer returned points into the firmware's table; it
// is neither a copy nor released, and it is NUL-terminated inside the table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/tables/smbios.h"

namespace stub {

// The OEM string whose value extends the kernel command line.
inline constexpr char kSmbiosCmdlineExtraKey[] = "io.vantrel.stub.kernel-cmdline-extra";

// The first structure of type in the table that the SMBIOS 3 entry point, else the 2.x one,
// describes. NULL when there is no usable table, the table ends first, or that first structure's
// formatted area is shorter than min_length (later structures of the type are not tried). When
// ret_left is given it receives the bytes from the structure's start to the table's end, 0 when
// nothing is found.
const SmbiosHeader *smbios_find_table(uint8_t type, size_t min_length, size_t *ret_left);

// String number nr (from 1) of the structure at header, whose table ends left bytes after it (as
// smbios_find_table reported). NULL for 0, a number past the last string, or a string set that
// runs off the table.
const char *smbios_get_string(const SmbiosHeader *header, size_t nr, size_t left);

// The value of the first OEM string (type 11) of the form key '=' value, in the first type 11
// structure only; NULL when there is none.
const char *smbios_find_oem_string(const char *key);

}  // namespace stub
