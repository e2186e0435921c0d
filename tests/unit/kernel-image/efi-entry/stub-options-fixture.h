// Host tests of the EFI entry stub's console output, options and load options: a fake firmware
// whose system table the stub uses, and the stub's option flags, log level and warn-once flags at
// their start values before and after every test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "efi-entry/globals.h"
#include "efi-entry/load-options.h"
#include "efi-entry/options.h"
#include "efi-entry/print.h"
#include "fake/fake-firmware.h"

namespace efi_stub_test {

inline void reset_stub_options() {
  using namespace efi_stub;
  stub_log_level = kLogLevelDefault;
  stub_opt_nokaslr = stub_opt_noinitrd = stub_opt_force_4level = false;
  stub_opt_mem_encrypt = 0;
  stub_opt_nochunk = stub_opt_novamap = stub_opt_nosoftreserve = stub_opt_disable_pci_dma = false;
  load_option_descriptor_warned = load_option_workaround_warned = false;
  firmware_is_64bit = 1;
}

class StubOptionsTest : public ::testing::Test {
 protected:
  StubOptionsTest() {
    reset_stub_options();
    efi_stub::stub_system_table = &fw.system_table;
  }
  ~StubOptionsTest() override {
    efi_stub::stub_system_table = nullptr;
    reset_stub_options();
  }

  // Everything the stub wrote to ConOut, as UTF-16 and as UTF-8.
  std::u16string console16() const { return fw.console_text(); }
  std::string console() const { return fw.console_utf8(); }

  fake::Firmware fw;
};

}  // namespace efi_stub_test
