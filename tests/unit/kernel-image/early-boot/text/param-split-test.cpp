// Splitting a writable command line into words, and the small parameter helpers.
#include "early-boot/text/param-split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the splitter that cuts one word at a time off a writable command line, and the helpers
// for comma lists and leading white space. split_next_param ends the name and the value inside the
// caller's text, so the tests copy their literals into a vector first. It returns the rest of the
// line, which is passed in again until it is empty. A null value means the word had no "=", while
// "a=" gives an empty string.
TEST(EarlySplitNextParam, WordsNamesValuesAndQuotes) {
  struct Case {
    const char *text;
    const char *name;
    const char *value;  // nullptr: no "="
    const char *rest;
  };
  const Case cases[] = {
      {"quiet", "quiet", nullptr, ""},
      {"quiet splash", "quiet", nullptr, "splash"},
      {"a=1   b=2", "a", "1", "b=2"},
      {"a=1\t\n b", "a", "1", "b"},
      {"\"name=value\" next", "name", "value", "next"},
      {"\"name=two words\"", "name", "two words", ""},
      {"name=\"two words\" next", "name", "two words", "next"},
      {"\"quoted word\" x", "quoted word", nullptr, "x"},
      {"a=b=c", "a", "b=c", ""},
      {"=x y", "=x", nullptr, "y"},  // an "=" at the start marks no value
      {"a= b", "a", "", "b"},
      {"k=\"\"", "k", "", ""},
      {"\"", "", nullptr, ""},
      {"x\xa0y", "x", nullptr, "y"},  // the hard space is white space too
  };
  for (const Case &c : cases) {
    std::vector<char> buf(c.text, c.text + strlen(c.text) + 1);
    // The value starts out non-null, so a null afterwards proves that the call stored it.
    char *name = nullptr, *value = reinterpret_cast<char *>(1);
    char *rest = early::split_next_param(buf.data(), &name, &value);
    EXPECT_STREQ(name, c.name) << c.text;
    if (c.value)
      EXPECT_STREQ(value, c.value) << c.text;
    else
      EXPECT_EQ(value, nullptr) << c.text;
    EXPECT_STREQ(rest, c.rest) << c.text;
  }
}

TEST(EarlySplitNextParam, WalksAWholeLine) {
  std::string line = "root=/dev/sda1 ro \"init=/bin/sh -x\" quiet";
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back(0);
  std::vector<std::string> words;
  for (char *p = buf.data(); *p;) {
    char *name, *value;
    p = early::split_next_param(p, &name, &value);
    // The bar keeps a word without a value ("ro") apart from one with an empty value ("ro|").
    words.push_back(std::string(name) + (value ? "|" + std::string(value) : ""));
  }
  EXPECT_EQ(words, (std::vector<std::string>{"root|/dev/sda1", "ro", "init|/bin/sh -x", "quiet"}));
}

TEST(EarlyListParamContains, WholeElementsOnly) {
  struct Case {
    const char *list, *item;
    bool expected;
  };
  // A trailing comma opens one more, empty element, so "a," contains "".
  const Case cases[] = {
      {"a,b,c", "b", true},   {"a,b,c", "c", true}, {"a,bc", "b", false}, {"abc", "ab", false},
      {"", "a", false},       {"a,", "", true},     {"nokaslr", "nokaslr", true},
      {"x,nokaslr,y", "nokaslr", true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(early::list_param_contains(c.list, c.item), c.expected) << c.list << " / " << c.item;
}

TEST(EarlySkipBlanks, StopsAtTheFirstNonWhiteCharacter) {
  char text[] = " \t\n\v\f\r\xa0x y";
  // Seven white characters precede the x, the last being the hard space 0xA0.
  EXPECT_EQ(early::skip_blanks(text), text + 7);
  char none[] = "x";
  EXPECT_EQ(early::skip_blanks(none), none);
  char all[] = "  ";
  // The terminator is not white space, so the skip ends on it.
  EXPECT_EQ(early::skip_blanks(all), all + 2);
}

}  // namespace
