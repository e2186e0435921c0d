// The cpio archives the stub generates for the kernel's initrd: the newc ("070701") writer, the
// archives made from files beside the image on the boot volume (credentials, system and
// configuration extensions), and the one-file archives made from the image's own sections.
//
// Every entry the writer emits is a 110-byte ASCII header (thirteen 32-bit fields of 8 lower-case
// hexadecimal digits after the magic), the NUL-terminated name and the data, the name and the data
// each padded with zeros to a multiple of 4 counted from the start of the archive. Each archive
// numbers its entries from inode 1 and ends with the fixed 124-byte trailer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/image/pe.h"
#include "boot/core/util.h"
#include "efi/efi.h"
#include "efi/protocols.h"

namespace stub {

inline constexpr size_t kCpioHeaderSize = 110;
inline constexpr size_t kCpioTrailerSize = 124;
// The end-of-archive entry, byte for byte as every archive ends (its namesize field is spelled in
// upper case, unlike the writer's own headers).
extern const char cpio_trailer[kCpioTrailerSize];

inline constexpr uint32_t kCpioModeFile = 0x8000;       // regular file (S_IFREG)
inline constexpr uint32_t kCpioModeDirectory = 0x4000;  // directory (S_IFDIR)
// The mode of every leading component pack_cpio_prefix makes.
inline constexpr uint32_t kCpioPrefixMode = 0555;

// The longest directory-entry name, in UTF-16 units, that goes into an archive.
inline constexpr size_t kCpioMaxNameUnits = 255;

// v as 8 lower-case hexadecimal digits at p, most significant first; returns p + 8.
char *write_cpio_word(char *p, uint32_t v);

// Zero bytes from p until (p - start) is a multiple of 4; returns the new position.
char *pad4(char *p, const char *start);

// The UTF-16 name f as ASCII at p, one byte a unit, without a NUL; returns the position after it.
// Every unit must be at most 0x7F: the directory filter keeps any other name away.
char *mangle_filename(char *p, const CHAR16 *f);

// The archive under construction is *cpio_buffer (NULL at first) of *cpio_buffer_size bytes, and
// *inode_counter (1 at first) is the inode of the next entry. The buffer must be NULL or one these
// functions grew: they keep spare room after the content, whose extent follows from the size alone,
// so that adding an entry copies the archive only now and then rather than every time. An entry that
// is refused leaves the archive, its size and the counter as they were; the callers drop the whole
// archive on any failure.

// Appends a regular file named "<target_dir_prefix>/<fname>" with mode kCpioModeFile | access_mode.
// EFI_LOAD_ERROR for contents of 4 GiB or more, EFI_OUT_OF_RESOURCES when the counter is used up
// (UINT32_MAX), the name does not fit a 32-bit namesize or the archive size overflows.
EFI_STATUS pack_cpio_one(const CHAR16 *fname, const void *contents, size_t contents_size,
                         const char *target_dir_prefix, uint32_t access_mode, uint32_t *inode_counter,
                         void **cpio_buffer, size_t *cpio_buffer_size);

// Appends a directory named path with mode kCpioModeDirectory | mode. EFI_OUT_OF_RESOURCES as above.
EFI_STATUS pack_cpio_dir(const char *path, uint32_t mode, uint32_t *inode_counter, void **cpio_buffer,
                         size_t *cpio_buffer_size);

// Appends a directory for every leading component of path (mode 0555), then path itself with
// dir_mode: ".extra/credentials" gives ".extra", then ".extra/credentials". Empty components (a
// leading "/" or "//") make no entry. EFI_OUT_OF_RESOURCES on any failure, which may leave the
// directories before it in the archive.
EFI_STATUS pack_cpio_prefix(const char *path, uint32_t dir_mode, uint32_t *inode_counter, void **cpio_buffer,
                            size_t *cpio_buffer_size);

// Whether a directory entry of name and attribute goes into an archive: not a dotfile, not a
// directory, ends with match_suffix (when given) and not with exclude_suffix (when given), both
// without regard to ASCII case, only units up to 0x7F, and at most kCpioMaxNameUnits units. name
// must have room for 256 units or end sooner, as a directory entry's buffer has (file.h).
bool cpio_entry_wanted(const CHAR16 *name, uint64_t attribute, const CHAR16 *match_suffix,
                       const CHAR16 *exclude_suffix);

// Packs the regular files of one directory on the volume of loaded_image's DeviceHandle into an
// archive below target_dir_prefix, in UTF-16 code-unit order of their names, and measures the
// whole archive into tpm_pcr as one EV_IPL event described by tpm_description. dropin_dir NULL
// means the image's own side directory ("<image path>.extra.d").
//
// *ret_built tells whether an archive was made (and measured); *ret_measured, whether its event
// reached a TPM PCR or a confidential-computing register. Either may be NULL. A measurement flag
// of the main flow folds *ret_measured only when *ret_built: a directory with nothing to pack has
// nothing unmeasured.
//
// No device, no file system, no such directory, or no file that passes cpio_entry_wanted: an
// empty *ret_buffer, nothing built, EFI_SUCCESS. A file that cannot be read is left out with a
// message. Any other failure is logged here, returned, and costs the whole archive: *ret_buffer is
// then left alone and nothing was built.
EFI_STATUS pack_cpio(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *dropin_dir,
                     const CHAR16 *match_suffix, const CHAR16 *exclude_suffix, const char *target_dir_prefix,
                     uint32_t dir_mode, uint32_t access_mode, uint32_t tpm_pcr, const CHAR16 *tpm_description,
                     iovec *ret_buffer, bool *ret_measured, bool *ret_built);

// A one-file archive of data_size bytes at data, named "<target_dir_prefix>/<target_filename>",
// its directories from pack_cpio_prefix with dir_mode. Not measured. Failures are logged here and
// leave *ret_buffer alone.
EFI_STATUS pack_cpio_literal(const void *data, size_t data_size, const char *target_dir_prefix,
                             const CHAR16 *target_filename, uint32_t dir_mode, uint32_t access_mode,
                             iovec *ret_buffer);

// The sidecar archives, into slots 2 to 5 of initrds (which must be empty): credentials and global
// credentials folded into *parameters_measured, system extensions into *sysext_measured and
// configuration extensions into *confext_measured, the latter two starting afresh at -1. A flag
// is folded only when its archive was built; a call that fails, or finds nothing to pack, leaves
// its slot empty and its flag as it was.
void generate_sidecar_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, iovec *initrds,
                              int *parameters_measured, int *sysext_measured, int *confext_measured);

// ".pcrsig", ".pcrpkey", ".profile" and ".osrel", each when present, as one-file archives below
// ".extra" in slots 6, 7, 9 and 8 of initrds. A section that cannot be packed leaves its slot
// empty. Nothing is measured: the sections were measured as sections (".pcrsig" never is).
void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const section_vector *sections,
                               iovec *initrds);

}  // namespace stub
