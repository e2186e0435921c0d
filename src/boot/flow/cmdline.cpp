/*
 * Builds the kernel command line in three stages, called by run in this order. process_arguments
 * takes the shell's arguments or the LoadOptions and splits off a profile word,
 * settle_command_line keeps that text or swaps it for the embedded section, and
 * append_extra_command_line adds addon and SMBIOS text behind it. The line travels through one
 * CHAR16 pointer that owns its string, so a stage that replaces the string frees the old one; NULL
 * means no command line.
 */
#include "boot/flow/cmdline.h"

#include "boot/trust/confidential-vm.h"
#include "boot/core/firmware.h"
#include "boot/core/format.h"
#include "boot/core/log.h"
#include "boot/trust/measure.h"
#include "boot/core/memory.h"
#include "boot/trust/secure-boot.h"
#include "boot/platform/smbios.h"
#include "boot/core/string.h"

namespace stub {

namespace {

constexpr bool is_digit(CHAR16 c) { return c >= u'0' && c <= u'9'; }

// Blanks are the space, every control character and DEL.
constexpr bool is_blank(CHAR16 c) { return c <= 0x20 || c == 0x7F; }

// Reads the decimal digits at s. Fails on a 64-bit overflow; *end is the unit after the digits.
bool parse_decimal(const CHAR16 *s, uint64_t *ret, const CHAR16 **end) {
  // Without a digit at s this succeeds with 0 and *end == s, so both callers test the first unit
  // themselves. For "12 quiet" v goes 1, 12 and *end rests on the space.
  uint64_t v = 0;
  for (; is_digit(*s); s++)
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, uint64_t(*s - u'0'), &v))
      return false;
  *ret = v;
  *end = s;
  return true;
}

// argc must be at least 1, since argv[0] is copied unasked. The caller frees the result. An
// argument that itself holds a space can't be told from two arguments afterwards.
CHAR16 *join_arguments(CHAR16 *const *argv, size_t argc) {
  CHAR16 *s = xstrndup16(argv[0], SIZE_MAX);
  for (size_t i = 1; i < argc; i++) {
    CHAR16 *joined = xasprintf("%ls %ls", s, argv[i]);
    free(s);
    s = joined;
  }
  return s;
}

}  // namespace

bool parse_profile_from_argument(const CHAR16 *arg, uint32_t *ret_profile) {
  ASSERT(arg);
  if (arg[0] != u'@' || !is_digit(arg[1])) return false;
  uint64_t v;
  const CHAR16 *end;
  // "@7" selects 7; "@7x" and "@4294967296" (one above UINT32_MAX) fail here, leave *ret_profile
  // alone and stay ordinary arguments.
  if (!parse_decimal(arg + 1, &v, &end) || *end != 0 || v > UINT32_MAX) return false;
  *ret_profile = static_cast<uint32_t>(v);
  return true;
}

void parse_profile_from_cmdline(CHAR16 **cmdline, uint32_t *ret_profile) {
  const CHAR16 *s = *cmdline;
  if (s[0] != u'@' || !is_digit(s[1])) return;
  uint64_t v;
  const CHAR16 *end;
  // On a mismatch both the line and the profile stay as they were, so "@2x" is passed on as text.
  if (!parse_decimal(s + 1, &v, &end) || v > UINT32_MAX || (*end != 0 && *end != u' ')) return;
  *ret_profile = static_cast<uint32_t>(v);
  // end points into the old string, so the rest must be copied before the free. "@2 quiet" leaves
  // "quiet", and "@2" alone leaves an empty string, not NULL.
  CHAR16 *rest = xstrndup16(*end == u' ' ? end + 1 : end, SIZE_MAX);
  free(*cmdline);
  *cmdline = rest;
}

void sanitize_cmdline(CHAR16 *s) {
  const CHAR16 *src = s;
  while (*src && is_blank(*src)) src++;
  // dst never runs ahead of src, which makes the in-place copy possible. last_kept_end starts at
  // s, so a text of blanks alone becomes empty.
  CHAR16 *dst = s, *last_kept_end = s;
  for (; *src; src++, dst++) {
    if (is_blank(*src)) {
      *dst = u' ';
    } else {
      *dst = *src;
      // Marks the cut behind the last non-blank. "  a\tb  " becomes "a b": the mark moves to 1
      // after the a and to 3 after the b, and the trailing spaces fall behind it. Inner runs of
      // blanks keep their length.
      last_kept_end = dst + 1;
    }
  }
  *last_kept_end = 0;
}

void process_arguments(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, CHAR16 **ret_cmdline,
                       uint32_t *ret_profile) {
  ASSERT(stub_image);
  ASSERT(loaded_image);
  *ret_cmdline = nullptr;
  *ret_profile = 0;

  EFI_SHELL_PARAMETERS_PROTOCOL *shell;
  // When the shell protocol is there it decides alone: LoadOptions is not consulted, even if the
  // shell passed no arguments.
  if (BS->HandleProtocol(stub_image, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, reinterpret_cast<void **>(&shell)) ==
      EFI_SUCCESS) {
    // Shell arguments are taken as typed, not sanitized.
    if (shell->Argc <= 1) return;
    size_t first = 1;
    if (parse_profile_from_argument(shell->Argv[1], ret_profile)) first = 2;
    // With only a profile word given, first equals Argc and *ret_cmdline stays NULL.
    if (first < shell->Argc) *ret_cmdline = join_arguments(shell->Argv + first, shell->Argc - first);
    return;
  }

  const auto *options = static_cast<const CHAR16 *>(loaded_image->LoadOptions);
  // A first unit that is a control character or NUL marks the options as something other than
  // text, and they are ignored whole.
  if (loaded_image->LoadOptionsSize <= 1 || !options || options[0] <= 0x1F) return;

  // LoadOptionsSize counts bytes, and the bound keeps the copy inside the options when no NUL ends
  // them: 12 bytes allow at most 6 units.
  CHAR16 *cmdline = xstrndup16(options, loaded_image->LoadOptionsSize / sizeof(CHAR16));
  // Done before sanitising, so a line that starts with a blank before the '@' selects no profile.
  if (cmdline[0] == u'@') parse_profile_from_cmdline(&cmdline, ret_profile);
  sanitize_cmdline(cmdline);
  *ret_cmdline = cmdline;
}

namespace {

void measure_load_options(const CHAR16 *text, int *parameters_measured) {
  bool measured = false;
  // A failed measurement is logged there and only recorded here: the options are used all the same.
  (void)tpm_log_load_options(text, &measured);
  *parameters_measured = combine_measured_flag(*parameters_measured, measured);
}

// Sanitises text (taken over), measures it and appends it to *cmdline; an empty text is dropped.
void append_measured(CHAR16 **cmdline, CHAR16 *text, int *parameters_measured) {
  sanitize_cmdline(text);
  if (text[0] == 0) {
    free(text);
    return;
  }
  // Measured before the join, so the event covers the added text alone and not the line it lands
  // in.
  measure_load_options(text, parameters_measured);
  if (*cmdline && (*cmdline)[0] != 0) {
    CHAR16 *joined = xasprintf("%ls %ls", *cmdline, text);
    free(*cmdline);
    free(text);
    *cmdline = joined;
  } else {
    // *cmdline is NULL or an empty string here; either way text takes its place without a leading
    // space.
    free(*cmdline);
    *cmdline = text;
  }
}

}  // namespace

void settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const section_vector *sections,
                         CHAR16 **cmdline, int *parameters_measured) {
  ASSERT(loaded_image);

  const section_vector &embedded = sections[SECTION_CMDLINE];
  bool passed = *cmdline && (*cmdline)[0] != 0;
  // With nothing passed this is already false, and the embedded section is taken whatever the
  // Secure Boot state.
  bool use_passed = passed;
  // The tests are made only where their answer matters.
  if (passed && secure_boot_is_on())
    use_passed = !section_present(embedded) && !running_in_confidential_vm();

  if (use_passed) {
    measure_load_options(*cmdline, parameters_measured);
    return;
  }

  // Discarded unmeasured.
  free(*cmdline);
  *cmdline = nullptr;
  if (!section_present(embedded)) return;
  // Already covered by the section measurement into PCR 11.
  *cmdline = xstrn8_to_16(static_cast<const char *>(loaded_image->ImageBase) + embedded.memory_offset,
                          embedded.memory_size);
  sanitize_cmdline(*cmdline);
}

void append_extra_command_line(CHAR16 **cmdline, const CHAR16 *addon_cmdline, int *parameters_measured) {
  if (addon_cmdline && addon_cmdline[0] != 0)
    append_measured(cmdline, xstrndup16(addon_cmdline, SIZE_MAX), parameters_measured);

  // The SMBIOS tables come from the host, which a confidential VM is meant to be shielded from.
  // The addon text is already appended by then.
  if (running_in_confidential_vm()) return;
  const char *extra = smbios_find_oem_string(kSmbiosCmdlineExtraKey);
  if (extra && extra[0] != 0) append_measured(cmdline, xstrn8_to_16(extra, strlen8(extra)), parameters_measured);
}

}  // namespace stub
