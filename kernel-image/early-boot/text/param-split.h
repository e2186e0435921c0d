// Taking apart a writable copy of the command line word by word. Blanks here are the characters of
// class kCharSpace.
#pragma once

#include "early-boot/visibility.h"

namespace early EARLY_HIDDEN {

// The first character of s that is not white space.
char *skip_blanks(char *s);

// True when an element of the comma-separated list equals item. An empty list holds nothing.
bool list_param_contains(const char *list, const char *item);

// Splits off the next word, "name" or "name=value" (double quotes group blanks into a word and are
// removed around the name or the value), writing NULs into text. Stores the name and the value
// (NULL without "=") and returns where the next word starts, or the terminating NUL.
char *split_next_param(char *text, char **name, char **value);

}  // namespace early
