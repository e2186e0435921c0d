// The command-line lookups, the parameter splitter and the console set-up on arbitrary command
// lines: every read stays inside the NUL-terminated text, and the splitter ends.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "early-boot/text/cmdline-lookup.h"
#include "early-boot/console/console.h"
#include "early-boot/text/number-parse.h"
#include "early-boot/text/param-split.h"
#include "early-state.h"
#include "fake-ports.h"

// Feeds the input, as one command line, to the value and flag lookups, then to the console set-up
// with a one-character write, and last to the parameter splitter, whose names and values go on to
// the number and list parsers. The early state is shared, so it is reset before and after each
// run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  early_test::reset_early_state();
  const std::string line(reinterpret_cast<const char *>(data), size);
  const uint64_t address = reinterpret_cast<uintptr_t>(line.c_str());

  // A 20-character value overruns the first buffer's size but fits the second, so both cases get
  // tried.
  char small[8], large[64];
  for (const char *option : {"console", "earlyprintk", "mem", "quiet", "", "a=b"}) {
    early::find_cmdline_value_at(address, option, small, sizeof(small));
    early::find_cmdline_value_at(address, option, large, sizeof(large));
    const int position = early::find_cmdline_flag_at(address, option);
    if (position < 0 || static_cast<size_t>(position) > size) __builtin_trap();
  }

  {
    boot_protocol::boot_params params{};
    early_test::FakePorts ports;
    early_test::install_cmdline(params, line);
    early::init_early_console();
    early::console_write_string("x");
  }

  // The splitter takes mutable text, so it gets its own copy; the added zero ends even an empty
  // input.
  std::vector<char> copy(line.begin(), line.end());
  copy.push_back(0);
  for (char *p = early::skip_blanks(copy.data()); *p;) {
    char *name, *value;
    char *next = early::split_next_param(p, &name, &value);
    // Each step must advance at least one byte, which bounds the loop by the copy's length.
    if (next <= p) __builtin_trap();
    p = next;
    if (value) {
      uint64_t n;
      early::string_to_u64_checked(value, 0, &n);
      early::parse_size_with_suffix(value, nullptr);
      early::list_param_contains(value, name);
    }
  }
  early_test::reset_early_state();
  return 0;
}
