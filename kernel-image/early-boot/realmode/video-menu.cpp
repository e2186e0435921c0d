// "vid_mode=ask": the question, the list of modes and the typed answer.
#include "early-boot/realmode/setup.h"
#include "early-boot/realmode/video.h"

namespace early::setup {
namespace {

// More modes than fit one column on a 25-line screen: three columns.
constexpr int kOneColumnLimit = 19;
constexpr size_t kEntryLength = 4;

// Positions 0-9 give '0'-'9' and 10-35 give 'a'-'z', the digit values parse_mode_entry reads back:
// position 16 shows 'g', which parses to 16. Later rows have no key and need their mode number
// typed.
char menu_key(int position) {
  if (position < 10) return static_cast<char>('0' + position);
  if (position < 36) return static_cast<char>('a' + position - 10);
  return ' ';
}

bool is_entry_char(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

int menu_mode_count() {
  int count = 0;
  for (const card_info &card : video_cards)
    for (int i = 0; i < card.mode_count; ++i)
      if (card.modes[i].x && card.modes[i].y) ++count;
  return count;
}

void display_menu() {
  const int columns = menu_mode_count() > kOneColumnLimit ? 3 : 1;
  for (int i = 0; i < columns; ++i) setup_puts("Mode: Resolution:  Type: ");
  setup_putchar('\n');
  int position = 0, column = 0;
  for (const card_info &card : video_cards) {
    for (int i = 0; i < card.mode_count; ++i) {
      const mode_info &mi = card.modes[i];
      // Skipped without advancing position, so keys count only the rows shown, by the same test as
      // menu_mode_count.
      if (!mi.x || !mi.y) continue;
      char height[12];
      if (mi.depth)
        setup_snprintf(height, sizeof(height), "%dx%d", mi.y, mi.depth);
      else
        setup_snprintf(height, sizeof(height), "%d", mi.y);
      // A mode with no number of its own is shown as rows in the high byte and columns in the low:
      // 80x25 gives 0x1950.
      const unsigned number = mi.mode ? mi.mode : (mi.y << 8) + mi.x;
      setup_printf("%c %03X %4dx%-7s %-6s", menu_key(position), number, mi.x, height, card.name);
      ++position;
      if (++column == columns) {
        setup_putchar('\n');
        column = 0;
      }
    }
  }
  // Ends a partly filled row: 20 modes in three columns leave two on the last.
  if (column) setup_putchar('\n');
}

uint32_t parse_mode_entry(const char *text, size_t length) {
  // ENTER alone keeps the current mode, as SPACE or the timeout does in mode_menu.
  if (length == 0) return kVideoCurrent;
  uint32_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    // Letters count on past f, so that a menu key or "scan" reads as one number.
    const unsigned digit = c >= '0' && c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 0x57);
    value = value * 16 + digit;
  }
  return value;
}

uint32_t read_mode_entry() {
  char entry[kEntryLength];
  size_t length = 0;
  for (;;) {
    const int key = read_key();
    if (key == '\r') break;
    if (key == '\b') {
      if (length > 0) {
        setup_puts("\b \b");
        --length;
      }
    } else if (is_entry_char(key) && length < kEntryLength) {
      // No terminator is stored, so the length goes to the parser; a fifth character is dropped
      // without an echo.
      entry[length++] = static_cast<char>(key);
      setup_putchar(key);
    }
  }
  setup_putchar('\n');
  return parse_mode_entry(entry, length);
}

uint16_t mode_menu() {
  setup_puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
  // A key typed before the prompt must not answer it.
  flush_keys();
  for (;;) {
    const int key = read_key_timeout();
    if (key == ' ' || key == 0) return kVideoCurrent;
    if (key == '\r') break;
    setup_putchar('\a');
  }
  for (;;) {
    display_menu();
    setup_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
    const uint32_t value = read_mode_entry();
    // Compared at 32 bits, before the cast: "scan" parses to 0x1CCB7, which 16 bits would cut to
    // 0xCCB7.
    if (value != kVideoScan) return static_cast<uint16_t>(value);
    probe_cards(true);
  }
}

}  // namespace early::setup
