/*
 * Takes command-line text apart in place. Each split_next_param call cuts off one word by writing
 * NULs and returns the text for the next call; names and values point into that same text, so it
 * must outlive them. list_param_contains only reads, matching an item against whole elements.
 */
#include "early-boot/text/param-split.h"

#include <stddef.h>

#include "early-boot/text/char-class.h"
#include "early-boot/text/string-routines.h"

namespace early {

char *skip_blanks(char *s) {
  while (char_is_space(*s)) ++s;
  return s;
}

bool list_param_contains(const char *list, const char *item) {
  if (*list == 0) return false;
  const size_t item_len = strlen(item);
  for (const char *element = list;;) {
    if (strncmp(element, item, item_len) == 0 && (element[item_len] == ',' || element[item_len] == 0)) return true;
    element = strchr(element, ',');
    if (!element) return false;
    ++element;
  }
}

char *split_next_param(char *text, char **name, char **value) {
  bool in_quotes = false;
  bool quoted = false;
  if (*text == '"') {
    ++text;
    in_quotes = quoted = true;
  }
  size_t equals = 0;
  size_t i = 0;
  for (; text[i]; ++i) {
    if (char_is_space(text[i]) && !in_quotes) break;
    // 0 also means "none yet", so a leading "=" stays in the name: "=a=b" splits into "=a" and
    // "b".
    if (equals == 0 && text[i] == '=') equals = i;
    if (text[i] == '"') in_quotes = !in_quotes;
  }
  // Removes a closing double quote at the end of the word.
  auto drop_closing_quote = [&] {
    if (i > 0 && text[i - 1] == '"') text[i - 1] = 0;
  };

  *name = text;
  if (equals == 0) {
    *value = nullptr;
    if (quoted) drop_closing_quote();
  } else {
    text[equals] = 0;
    *value = text + equals + 1;
    if (**value == '"') {
      ++*value;
      drop_closing_quote();
    } else if (quoted) {
      drop_closing_quote();
    }
  }

  // At the end of the text, stepping on would read past its NUL.
  if (text[i] == 0) return text + i;
  text[i] = 0;
  return skip_blanks(text + i + 1);
}

}  // namespace early
