// The command-line words that restrict where the kernel may go: "memmap" ranges to avoid or memory
// limits, "mem" limits, and 1 GiB huge pages to leave free.
#include "early-boot/placement/placement-state.h"

#include "early-boot/console/fatal.h"
#include "early-boot/text/number-parse.h"
#include "early-boot/text/param-split.h"
#include "early-boot/text/string-routines.h"
#include "early-boot/unpack/early-heap.h"

namespace early {
namespace {

bool is(const char *name, const char *option) { return strcmp(name, option) == 0; }

void lower_memory_limit(uint64_t size) {
  if (size != 0 && size < memory_limit) memory_limit = size;
}

// One "memmap" value: comma-separated pieces "size", "size@start", "size#start", "size$start" or
// "size!start" (or "exactmap"), each replacing its comma by a NUL.
void parse_memmap_value(char *value) {
  char *piece = value;
  while (piece != nullptr && memmap_count < static_cast<int>(kMaxMemmapRanges)) {
    char *next = strchr(piece, ',');
    if (next != nullptr) *next++ = 0;
    if (strncmp(piece, "exactmap", 8) == 0) return;
    char *rest;
    const uint64_t size = parse_size_with_suffix(piece, &rest);
    if (rest == piece) return;  // no number
    switch (*rest) {
      case '#':
      case '$':
      case '!': {
        const uint64_t start = parse_size_with_suffix(rest + 1, nullptr);
        if (start != 0) {
          avoid_list[kAvoidMemmapFirst + memmap_count++] = {start, size};
        } else {
          lower_memory_limit(size);
        }
        break;
      }
      case '@':
        break;  // memory that may be used: nothing to avoid
      default:
        lower_memory_limit(size);
        break;
    }
    piece = next;
  }
  // Ranges beyond the last slot cannot be kept clear, so no random placement can be trusted.
  if (piece != nullptr) memmap_overflow = true;
}

void parse_hugepage_option(const char *name, const char *value) {
  if (value == nullptr) return;
  if (is(name, "hugepagesz")) {
    if (parse_size_with_suffix(value, nullptr) != kGigabytePage) {
      gb_pages_requested = false;
      return;
    }
    if (gb_pages_requested) print_warning("Repeatedly set hugeTLB page size of 1G!\n");
    gb_pages_requested = true;
  } else if (is(name, "hugepages") && gb_pages_requested) {
    gb_pages_to_keep = string_to_u64(value, nullptr, 0);
  }
}

}  // namespace

void parse_placement_options(uint64_t cmdline_address) {
  const char *cmdline = reinterpret_cast<const char *>(cmdline_address);
  const size_t length = strnlen(cmdline, boot_protocol::kCmdlineSize);
  char *copy = static_cast<char *>(early_heap_alloc(static_cast<int>(length + 1)));
  if (copy == nullptr) fatal_error("Failed to allocate space for tmp_cmdline");
  memcpy(copy, cmdline, length);
  copy[length] = 0;

  for (char *word = skip_blanks(copy); *word != 0;) {
    char *name, *value;
    word = split_next_param(word, &name, &value);
    if (is(name, "--") && value == nullptr) break;
    if (is(name, "memmap") && value != nullptr) {
      // Once the slots are full a further "memmap" word is passed over without complaint.
      if (memmap_count < static_cast<int>(kMaxMemmapRanges)) parse_memmap_value(value);
    } else if (strstr(name, "hugepages") != nullptr) {
      parse_hugepage_option(name, value);
    } else if (is(name, "mem") && value != nullptr) {
      if (is(value, "nopentium")) continue;
      const uint64_t size = parse_size_with_suffix(value, nullptr);
      if (size == 0) break;
      lower_memory_limit(size);
    }
  }

  early_heap_release(copy);
}

}  // namespace early
