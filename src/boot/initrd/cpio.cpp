#include "boot/initrd/cpio.h"

#include "boot/files/file.h"
#include "boot/initrd/initrd.h"
#include "boot/core/log.h"
#include "boot/trust/measure.h"
#include "boot/core/memory.h"
#include "boot/core/string.h"

namespace stub {

// "070701", then every field "00000000" but nlink 1 and namesize 11, then "TRAILER!!!", its NUL and
// three bytes of padding.
const char cpio_trailer[kCpioTrailerSize] =
    "070701"
    "00000000"   // inode
    "00000000"   // mode
    "00000000"   // uid
    "00000000"   // gid
    "00000001"   // nlink
    "00000000"   // mtime
    "00000000"   // filesize
    "00000000"   // devmajor
    "00000000"   // devminor
    "00000000"   // rdevmajor
    "00000000"   // rdevminor
    "0000000B"   // namesize
    "00000000"   // check
    "TRAILER!!!\0"
    "\0\0";  // with the literal's own NUL, the three bytes that end at a multiple of 4
static_assert(kCpioHeaderSize + 11 + 3 == kCpioTrailerSize);

namespace {

constexpr char kCpioMagic[] = "070701";
constexpr size_t kGrowthFloor = 4096;

constexpr size_t bit_floor(size_t v) { return v == 0 ? 0 : size_t{1} << (63 - __builtin_clzll(v)); }

// The room an archive of size bytes has: size rounded up to an eighth of its power of two, 4 KiB at
// least. Any size in [size, archive_capacity(size)] has that same capacity, so the room follows from
// the size alone and needs no record of its own. A growing archive is copied about eight times per
// doubling (linear cost in the whole), and carries at most an eighth of spare room.
constexpr size_t archive_capacity(size_t size) {
  if (size == 0) return 0;
  size_t granule = max(kGrowthFloor, bit_floor(size) / 8);
  size_t rounded;
  if (__builtin_add_overflow(size, granule - 1, &rounded)) return size;
  return rounded & ~(granule - 1);
}
static_assert(archive_capacity(1) == 4096 && archive_capacity(4096) == 4096 && archive_capacity(4097) == 8192);
static_assert(archive_capacity(65537) == 73728 && archive_capacity(73728) == 73728);
static_assert(archive_capacity(131072) == 131072);

// Room for l more bytes at the end of the archive; returns where they go in *ret_at. The size is not
// changed yet: the writer commits it once the entry is written. Only an overflowing size fails.
EFI_STATUS archive_reserve(void **cpio_buffer, size_t *cpio_buffer_size, size_t l, char **ret_at) {
  size_t new_size = *cpio_buffer_size;
  if (!INC_SAFE(&new_size, l)) return EFI_OUT_OF_RESOURCES;

  if (new_size > archive_capacity(*cpio_buffer_size)) {
    char *grown = static_cast<char *>(xmalloc(archive_capacity(new_size)));
    if (*cpio_buffer) memcpy(grown, *cpio_buffer, *cpio_buffer_size);
    free(*cpio_buffer);
    *cpio_buffer = grown;
  }
  *ret_at = static_cast<char *>(*cpio_buffer) + *cpio_buffer_size;
  return EFI_SUCCESS;
}

// The entry of l bytes is written and a is the position after it.
void archive_commit(const char *a, void **cpio_buffer, size_t *cpio_buffer_size, size_t l) {
  ASSERT(a == (char *) *cpio_buffer + *cpio_buffer_size + l);
  *cpio_buffer_size += l;
}

char *write_cpio_header(char *a, uint32_t inode, uint32_t mode, uint32_t filesize, uint32_t namesize) {
  memcpy(a, kCpioMagic, sizeof(kCpioMagic) - 1);
  a += sizeof(kCpioMagic) - 1;
  a = write_cpio_word(a, inode);
  a = write_cpio_word(a, mode);
  a = write_cpio_word(a, 0);  // uid
  a = write_cpio_word(a, 0);  // gid
  a = write_cpio_word(a, 1);  // nlink
  a = write_cpio_word(a, 0);  // mtime
  a = write_cpio_word(a, filesize);
  a = write_cpio_word(a, 0);  // devmajor
  a = write_cpio_word(a, 0);  // devminor
  a = write_cpio_word(a, 0);  // rdevmajor
  a = write_cpio_word(a, 0);  // rdevminor
  a = write_cpio_word(a, namesize);
  a = write_cpio_word(a, 0);  // check
  return a;
}

EFI_STATUS pack_cpio_trailer(void **cpio_buffer, size_t *cpio_buffer_size) {
  size_t l = kCpioTrailerSize;
  char *a;
  EFI_STATUS err = archive_reserve(cpio_buffer, cpio_buffer_size, l, &a);
  if (err != EFI_SUCCESS) return err;
  memcpy(a, cpio_trailer, l);
  a += l;
  archive_commit(a, cpio_buffer, cpio_buffer_size, l);
  return EFI_SUCCESS;
}

// Appends one entry: the header, the namesize bytes that write_name puts down (the name and its
// NUL; it returns the position after them), the data. Refuses a spent inode counter and sizes that do
// not fit the header's fields or the archive.
template <typename WriteName>
EFI_STATUS append_entry(uint32_t mode, size_t namesize, WriteName write_name, const void *contents,
                        size_t contents_size, uint32_t *inode_counter, void **cpio_buffer, size_t *cpio_buffer_size) {
  if (*inode_counter == UINT32_MAX) return EFI_OUT_OF_RESOURCES;
  if (namesize > UINT32_MAX) return EFI_OUT_OF_RESOURCES;

  size_t l = align4(kCpioHeaderSize + namesize);
  if (!INC_SAFE(&l, align4(contents_size))) return EFI_OUT_OF_RESOURCES;
  char *a;
  EFI_STATUS err = archive_reserve(cpio_buffer, cpio_buffer_size, l, &a);
  if (err != EFI_SUCCESS) return err;
  // Padding counts from the start of the archive.
  const char *start = static_cast<const char *>(*cpio_buffer);

  a = write_cpio_header(a, (*inode_counter)++, mode, static_cast<uint32_t>(contents_size),
                        static_cast<uint32_t>(namesize));
  a = write_name(a);
  a = pad4(a, start);
  if (contents && contents_size > 0) {
    memcpy(a, contents, contents_size);
    a += contents_size;
    a = pad4(a, start);
  }

  archive_commit(a, cpio_buffer, cpio_buffer_size, l);
  return EFI_SUCCESS;
}

// The growable, NULL-terminated name list of one directory.
class name_list {
 public:
  name_list() = default;
  ~name_list() { string_array_free(items_); }
  name_list(const name_list &) = delete;
  name_list &operator=(const name_list &) = delete;

  // Appends a copy of name; false when the list cannot grow any more.
  bool append(const CHAR16 *name) {
    if (n_ + 2 > allocated_) {
      size_t m = n_, bytes;
      if (!INC_SAFE(&m, size_t{16}) || __builtin_mul_overflow(m, sizeof(CHAR16 *), &bytes)) return false;
      auto **items = static_cast<CHAR16 **>(xmalloc(bytes));
      if (items_) memcpy(items, items_, n_ * sizeof(CHAR16 *));
      free(items_);
      items_ = items;
      allocated_ = m;
    }
    items_[n_++] = xstrndup16(name, kCpioMaxNameUnits);
    items_[n_] = nullptr;
    return true;
  }
  CHAR16 **items() const { return items_; }
  size_t size() const { return n_; }

 private:
  CHAR16 **items_ = nullptr;
  size_t n_ = 0, allocated_ = 0;
};

}  // namespace

char *write_cpio_word(char *p, uint32_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  ASSERT(p);
  for (size_t i = 0; i < 8; i++) p[7 - i] = kHex[(v >> (4 * i)) & 0xF];
  return p + 8;
}

char *pad4(char *p, const char *start) {
  ASSERT(p);
  ASSERT(start);
  ASSERT(p >= start);
  size_t offset = static_cast<size_t>(p - start);
  size_t n = align4(offset) - offset;
  memset(p, 0, n);
  return p + n;
}

char *mangle_filename(char *p, const CHAR16 *f) {
  ASSERT(p);
  ASSERT(f);
  for (; *f != 0; f++) {
    ASSERT(*f <= 0x7fu);
    *p++ = static_cast<char>(*f);
  }
  return p;
}

EFI_STATUS pack_cpio_one(const CHAR16 *fname, const void *contents, size_t contents_size,
                         const char *target_dir_prefix, uint32_t access_mode, uint32_t *inode_counter,
                         void **cpio_buffer, size_t *cpio_buffer_size) {
  ASSERT(fname);
  ASSERT(contents || contents_size == 0);
  ASSERT(inode_counter);
  ASSERT(cpio_buffer);
  ASSERT(cpio_buffer_size);

  // The header's fields are 32 bits wide.
  if (contents_size > UINT32_MAX) return EFI_LOAD_ERROR;

  size_t n_prefix = strlen8(target_dir_prefix), n_fname = strlen16(fname);
  size_t namesize = n_prefix;
  if (!INC_SAFE(&namesize, n_fname) || !INC_SAFE(&namesize, size_t{2})) return EFI_OUT_OF_RESOURCES;
  return append_entry(kCpioModeFile | access_mode, namesize,
                      [&](char *a) {
                        memcpy(a, target_dir_prefix, n_prefix);
                        a += n_prefix;
                        *a++ = '/';
                        a = mangle_filename(a, fname);
                        *a++ = 0;
                        return a;
                      },
                      contents, contents_size, inode_counter, cpio_buffer, cpio_buffer_size);
}

EFI_STATUS pack_cpio_dir(const char *path, uint32_t mode, uint32_t *inode_counter, void **cpio_buffer,
                         size_t *cpio_buffer_size) {
  ASSERT(path);
  ASSERT(inode_counter);
  ASSERT(cpio_buffer);
  ASSERT(cpio_buffer_size);

  size_t namesize = strlen8(path);
  if (!INC_SAFE(&namesize, size_t{1})) return EFI_OUT_OF_RESOURCES;
  return append_entry(kCpioModeDirectory | mode, namesize,
                      [&](char *a) {
                        memcpy(a, path, namesize);  // with its NUL
                        return a + namesize;
                      },
                      nullptr, 0, inode_counter, cpio_buffer, cpio_buffer_size);
}

EFI_STATUS pack_cpio_prefix(const char *path, uint32_t dir_mode, uint32_t *inode_counter, void **cpio_buffer,
                            size_t *cpio_buffer_size) {
  ASSERT(path);
  ASSERT(inode_counter);
  ASSERT(cpio_buffer);
  ASSERT(cpio_buffer_size);

  for (const char *p = path; *p != 0; p++) {
    // A "/" at the start or after another "/" ends no component.
    if (*p != '/' || p == path || p[-1] == '/') continue;
    PoolPtr<char> component(xstrndup8(path, static_cast<size_t>(p - path)));
    if (!component) return EFI_OUT_OF_RESOURCES;
    if (pack_cpio_dir(component.get(), kCpioPrefixMode, inode_counter, cpio_buffer, cpio_buffer_size) !=
        EFI_SUCCESS)
      return EFI_OUT_OF_RESOURCES;
  }

  if (pack_cpio_dir(path, dir_mode, inode_counter, cpio_buffer, cpio_buffer_size) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  return EFI_SUCCESS;
}

bool cpio_entry_wanted(const CHAR16 *name, uint64_t attribute, const CHAR16 *match_suffix,
                       const CHAR16 *exclude_suffix) {
  ASSERT(name);
  // The length first and bounded: a directory entry's buffer holds at least 256 units of name, so
  // this never reads past it, and the suffix tests below see a terminated name.
  if (strnlen16(name, kCpioMaxNameUnits + 1) > kCpioMaxNameUnits) return false;
  if (name[0] == u'.') return false;
  if (attribute & EFI_FILE_DIRECTORY) return false;
  if (match_suffix && !endswith_no_case(name, match_suffix)) return false;
  if (exclude_suffix && endswith_no_case(name, exclude_suffix)) return false;
  // Archive names are ASCII (mangle_filename).
  for (const CHAR16 *c = name; *c != 0; c++)
    if (*c > 0x7F) return false;
  return true;
}

EFI_STATUS pack_cpio(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *dropin_dir,
                     const CHAR16 *match_suffix, const CHAR16 *exclude_suffix, const char *target_dir_prefix,
                     uint32_t dir_mode, uint32_t access_mode, uint32_t tpm_pcr, const CHAR16 *tpm_description,
                     iovec *ret_buffer, bool *ret_measured, bool *ret_built) {
  ASSERT(loaded_image);
  ASSERT(ret_buffer);
  if (ret_measured) *ret_measured = false;
  if (ret_built) *ret_built = false;

  // Nothing there to pack is not a failure.
  auto nothing = [ret_buffer] {
    *ret_buffer = {};
    return EFI_SUCCESS;
  };

  if (!loaded_image->DeviceHandle) return nothing();

  EFI_FILE_PROTOCOL *root;
  EFI_STATUS err = open_volume(loaded_image->DeviceHandle, &root);
  if (err == EFI_UNSUPPORTED) return nothing();
  if (err != EFI_SUCCESS) return log_error(err, "Unable to open root directory: %m");
  ScopeExit close_root([root] { root->Close(root); });

  PoolPtr<CHAR16> own_dir;
  if (!dropin_dir) {
    own_dir.reset(extra_dir_of_image(loaded_image->FilePath));
    if (!own_dir) return nothing();
    dropin_dir = own_dir.get();
  }

  EFI_FILE_PROTOCOL *extra_dir;
  err = open_directory(root, dropin_dir, &extra_dir);
  if (err == EFI_NOT_FOUND) return nothing();
  if (err != EFI_SUCCESS) return log_error(err, "Failed to open extra directory of loaded image: %m");
  ScopeExit close_dir([extra_dir] { extra_dir->Close(extra_dir); });

  name_list names;
  EFI_FILE_INFO *dirent = nullptr;
  size_t dirent_size = 0;
  ScopeExit free_dirent([&dirent] { free(dirent); });
  for (;;) {
    err = readdir(extra_dir, &dirent, &dirent_size);
    if (err != EFI_SUCCESS) return log_error(err, "Failed to read extra directory of loaded image: %m");
    if (!dirent) break;
    if (!cpio_entry_wanted(dirent->FileName, dirent->Attribute, match_suffix, exclude_suffix)) continue;
    if (!names.append(dirent->FileName)) return log_error(EFI_OUT_OF_RESOURCES, "Out of memory.");
  }

  // An empty selection makes no archive at all, not even a trailer.
  if (names.size() == 0) return nothing();

  // Code-unit order, as the kernel's view of the archive should not depend on the medium's.
  sort_pointer_array(names.items(), names.size(), strcmp16);

  uint32_t inode = 1;
  void *buffer = nullptr;
  size_t buffer_size = 0;
  ScopeExit free_buffer([&buffer] { free(buffer); });

  err = pack_cpio_prefix(target_dir_prefix, dir_mode, &inode, &buffer, &buffer_size);
  if (err != EFI_SUCCESS) return log_error(err, "Failed to pack cpio prefix: %m");

  for (size_t i = 0; i < names.size(); i++) {
    const CHAR16 *name = names.items()[i];
    char *content;
    size_t content_size;
    err = file_read(extra_dir, name, &content, &content_size);
    if (err != EFI_SUCCESS) {
      log_error(err, "Failed to read %ls, ignoring: %m", name);
      continue;
    }
    PoolPtr<char> owned(content);
    err = pack_cpio_one(name, content, content_size, target_dir_prefix, access_mode, &inode, &buffer, &buffer_size);
    if (err != EFI_SUCCESS) return log_error(err, "Failed to pack cpio file %ls: %m", name);
  }

  err = pack_cpio_trailer(&buffer, &buffer_size);
  if (err != EFI_SUCCESS) return log_error(err, "Failed to pack cpio trailer: %m");

  // An archive that could not be measured is not handed on.
  bool measured = false;
  err = tpm_log_ipl_event(tpm_pcr, buffer, buffer_size, tpm_description, &measured);
  if (err != EFI_SUCCESS)
    return log_error(err, "Unable to add cpio TPM measurement for PCR %u (%ls), ignoring: %m", tpm_pcr,
                     tpm_description);

  free_buffer.release();
  *ret_buffer = {buffer, buffer_size};
  if (ret_measured) *ret_measured = measured;
  if (ret_built) *ret_built = true;
  return EFI_SUCCESS;
}

EFI_STATUS pack_cpio_literal(const void *data, size_t data_size, const char *target_dir_prefix,
                             const CHAR16 *target_filename, uint32_t dir_mode, uint32_t access_mode,
                             iovec *ret_buffer) {
  ASSERT(data || data_size == 0);
  ASSERT(target_filename);
  ASSERT(ret_buffer);

  uint32_t inode = 1;
  void *buffer = nullptr;
  size_t buffer_size = 0;
  ScopeExit free_buffer([&buffer] { free(buffer); });

  EFI_STATUS err = pack_cpio_prefix(target_dir_prefix, dir_mode, &inode, &buffer, &buffer_size);
  if (err != EFI_SUCCESS) return log_error(err, "Failed to pack cpio prefix: %m");

  err = pack_cpio_one(target_filename, data, data_size, target_dir_prefix, access_mode, &inode, &buffer,
                      &buffer_size);
  if (err != EFI_SUCCESS) return log_error(err, "Failed to pack cpio file %ls: %m", target_filename);

  err = pack_cpio_trailer(&buffer, &buffer_size);
  if (err != EFI_SUCCESS) return log_error(err, "Failed to pack cpio trailer: %m");

  free_buffer.release();
  *ret_buffer = {buffer, buffer_size};
  return EFI_SUCCESS;
}

namespace {

enum class sidecar_flag { parameters, sysext, confext };

struct sidecar_archive {
  size_t slot;
  const CHAR16 *dropin_dir;  // NULL: the image's own side directory
  const CHAR16 *match_suffix;
  const CHAR16 *exclude_suffix;
  const char *target_dir_prefix;
  uint32_t dir_mode;
  uint32_t access_mode;
  uint32_t tpm_pcr;
  const CHAR16 *tpm_description;
  sidecar_flag flag;
};

// In call order. Credentials are private to the booted system (0500/0400); extension images are
// readable by all (0555/0444).
constexpr sidecar_archive kSidecarArchives[] = {
    {INITRD_CREDENTIAL, nullptr, u".cred", nullptr, ".extra/credentials", 0500, 0400, kPcrKernelParameters,
     u"Credentials initrd", sidecar_flag::parameters},
    {INITRD_GLOBAL_CREDENTIAL, u"\\loader\\credentials", u".cred", nullptr, ".extra/global_credentials", 0500,
     0400, kPcrKernelParameters, u"Global credentials initrd", sidecar_flag::parameters},
    {INITRD_SYSEXT, nullptr, u".raw", u".confext.raw", ".extra/sysext", 0555, 0444, kPcrSysexts,
     u"System extension initrd", sidecar_flag::sysext},
    {INITRD_CONFEXT, nullptr, u".confext.raw", nullptr, ".extra/confext", 0555, 0444, kPcrKernelParameters,
     u"Configuration extension initrd", sidecar_flag::confext},
};

struct embedded_initrd {
  size_t section;
  size_t slot;
  const CHAR16 *filename;
};

// In row order; each lands in its slot, so the order of the joined initrd is the slots' order.
constexpr embedded_initrd embedded_initrd_table[] = {
    {SECTION_PCRSIG, INITRD_PCRSIG, u"tpm2-pcr-signature.json"},
    {SECTION_PCRPKEY, INITRD_PCRPKEY, u"tpm2-pcr-public-key.pem"},
    {SECTION_PROFILE, INITRD_PROFILE, u"profile"},
    {SECTION_OSREL, INITRD_OSREL, u"os-release"},
};

}  // namespace

void generate_sidecar_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, iovec *initrds,
                              int *parameters_measured, int *sysext_measured, int *confext_measured) {
  ASSERT(loaded_image);
  ASSERT(initrds);
  ASSERT(parameters_measured);
  ASSERT(sysext_measured);
  ASSERT(confext_measured);

  *sysext_measured = -1;
  *confext_measured = -1;
  for (const sidecar_archive &s : kSidecarArchives) {
    iovec archive = {};
    bool measured = false, built = false;
    if (pack_cpio(loaded_image, s.dropin_dir, s.match_suffix, s.exclude_suffix, s.target_dir_prefix, s.dir_mode,
                  s.access_mode, s.tpm_pcr, s.tpm_description, &archive, &measured, &built) != EFI_SUCCESS)
      continue;
    // A directory with nothing to pack measured nothing, so it leaves the flag as it was.
    if (!built) continue;
    initrds[s.slot] = archive;
    int *flag = s.flag == sidecar_flag::parameters ? parameters_measured
                : s.flag == sidecar_flag::sysext   ? sysext_measured
                                                   : confext_measured;
    *flag = combine_measured_flag(*flag, measured);
  }
}

void generate_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const section_vector *sections,
                               iovec *initrds) {
  ASSERT(loaded_image);
  ASSERT(sections);
  ASSERT(initrds);

  for (const embedded_initrd &e : embedded_initrd_table) {
    const section_vector &s = sections[e.section];
    if (!section_present(s)) continue;
    const void *content = static_cast<const uint8_t *>(loaded_image->ImageBase) + s.memory_offset;
    iovec archive;
    // Failures are logged inside and leave the slot empty.
    if (pack_cpio_literal(content, s.memory_size, ".extra", e.filename, 0555, 0444, &archive) == EFI_SUCCESS)
      initrds[e.slot] = archive;
  }
}

}  // namespace stub
