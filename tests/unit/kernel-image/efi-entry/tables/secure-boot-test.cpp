// The Secure Boot state the stub hands to the kernel, and the memory-overwrite request.
#include "efi-entry/tables/secure-boot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "efi-entry/globals.h"
#include "efi/security/shim.h"
#include "efi/tables/variables.h"
#include "kernel-image/efi-entry/fixtures/stub-fixture.h"

namespace {

using namespace efi_stub_test;

// These two differ only in the non-volatile bit, and that bit decides whether MokSBStateRT counts
// in the state test below.
constexpr UINT32 kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kNonVolatile = EFI_VARIABLE_NON_VOLATILE | kVolatile;

class SecureBootTest : public StubTest {};

// A variable of the case: absent (nullopt), a value, or a read that fails.
struct Var {
  std::optional<uint8_t> value;
  UINT32 attributes;
  std::optional<EFI_STATUS> read_fails;
};
// Nothing is stored for this one, so the read finds no variable. kUnreadable instead makes the
// read itself fail, which for SecureBoot gives state 1 and an error message instead of a silent 2.
const Var kAbsent{std::nullopt, 0, std::nullopt};
const Var kUnreadable{std::nullopt, 0, EFI_DEVICE_ERROR};
Var stored(uint8_t value, UINT32 attributes = kNonVolatile) { return {value, attributes, std::nullopt}; }

// State 3 needs SecureBoot to be 1, SetupMode to be anything but a readable 1, and no volatile
// MokSBStateRT of 1. Only an unreadable SecureBoot gives 1; the remaining cases give 2 without a
// message.
TEST_F(SecureBootTest, StateFromTheVariables) {
  const std::string kEnabled = "EFI stub: UEFI Secure Boot is enabled.\r\n";
  const std::string kUnknown = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";
  struct Case {
    const char *name;
    Var secure_boot, setup_mode, mok;
    uint8_t state;
    // A reference, so the strings it names must outlive the table; all three are locals declared
    // ahead of it.
    const std::string &message;
  };
  const std::string none;
  const Case cases[] = {
      {"no SecureBoot", kAbsent, kAbsent, kAbsent, 2, none},
      {"SecureBoot unreadable", kUnreadable, kAbsent, kAbsent, 1, kUnknown},
      {"SecureBoot 0", stored(0), stored(0), kAbsent, 2, none},
      {"enabled", stored(1), stored(0), kAbsent, 3, kEnabled},
      {"setup mode", stored(1), stored(1), kAbsent, 2, none},
      {"SetupMode missing counts as 0", stored(1), kAbsent, kAbsent, 3, kEnabled},
      {"SetupMode unreadable counts as 0", stored(1), kUnreadable, kAbsent, 3, kEnabled},
      {"SetupMode 2 is not setup mode", stored(1), stored(2), kAbsent, 3, kEnabled},
      {"shim validation off", stored(1), stored(0), stored(1, kVolatile), 2, none},
      {"non-volatile MokSBStateRT is not the shim's", stored(1), stored(0), stored(1, kNonVolatile), 3, kEnabled},
      {"MokSBStateRT 0", stored(1), stored(0), stored(0, kVolatile), 3, kEnabled},
      {"MokSBStateRT unreadable", stored(1), stored(0), Var{1, kVolatile, EFI_DEVICE_ERROR}, 3, kEnabled},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fake::Firmware fw;
    efi_stub::stub_system_table = &fw.system_table;
    auto stage = [&](const char16_t *name, const EFI_GUID &guid, const Var &v) {
      // A value and a failing read can be staged together. The last case stores a volatile 1,
      // which would give state 2 if it were read, so a result of 3 shows that the failed read was
      // not used.
      if (v.value) fw.variables.set(name, guid, v.attributes, {*v.value});
      if (v.read_fails) fw.variables.get_status[name] = *v.read_fails;
    };
    stage(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot);
    stage(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode);
    // The shim's variable lives under its own GUID, the other two under the global one.
    stage(u"MokSBStateRT", SHIM_LOCK_GUID, c.mok);
    EXPECT_EQ(efi_stub::efi_secure_boot_state(), c.state);
    EXPECT_EQ(fw.console_utf8(), c.message);
  }
  efi_stub::stub_system_table = &fw.system_table;
}

TEST_F(SecureBootTest, VariablesUnderTheWrongVendorDoNotCount) {
  fw.variables.set(u"SecureBoot", SHIM_LOCK_GUID, kNonVolatile, {1});
  // The 1 under the shim's GUID is not seen, so the state is the same as with no SecureBoot at
  // all.
  EXPECT_EQ(efi_stub::efi_secure_boot_state(), 2);
  fw.variables.set(u"SecureBoot", EFI_GLOBAL_VARIABLE, kNonVolatile, {1});
  fw.variables.set(u"MokSBStateRT", EFI_GLOBAL_VARIABLE, kVolatile, {1});
  // Under the shim's GUID this volatile 1 would have lowered the state to 2.
  EXPECT_EQ(efi_stub::efi_secure_boot_state(), 3);
}

TEST_F(SecureBootTest, MemoryOverwriteRequestedOnlyWhenOffered) {
  // Not offered: no write at all.
  efi_stub::efi_request_memory_overwrite();
  EXPECT_TRUE(fw.variables.set_calls.empty());
  // One probe decides the matter: with the variable absent, nothing else is read.
  EXPECT_EQ(fw.variables.get_calls, std::vector<std::u16string>{u"MemoryOverwriteRequestControl"});

  // Offered: bit 0 set, non-volatile with boot-service and runtime access; silent.
  fw.variables.set(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID, kNonVolatile, {0});
  efi_stub::efi_request_memory_overwrite();
  ASSERT_EQ(fw.variables.set_calls.size(), 1u);
  const fake::SetVariableCall &call = fw.variables.set_calls[0];
  EXPECT_EQ(call.name, u"MemoryOverwriteRequestControl");
  EXPECT_TRUE(call.guid == MEMORY_ONLY_RESET_CONTROL_GUID);
  // Non-volatile is 1, boot-service access 2 and runtime access 4, which together make 7.
  EXPECT_EQ(call.attributes, 7u);
  EXPECT_EQ(call.data, Bytes{1});
  EXPECT_EQ(fw.variables.get(u"MemoryOverwriteRequestControl", MEMORY_ONLY_RESET_CONTROL_GUID)->data, Bytes{1});

  // A refused write, or a probe that fails otherwise than "not found", changes nothing and says
  // nothing; the write is still tried.
  fw.variables.set_status = EFI_WRITE_PROTECTED;
  // Failures are staged by variable name, so the probe now fails although the variable is still
  // stored.
  fw.variables.get_status[u"MemoryOverwriteRequestControl"] = EFI_DEVICE_ERROR;
  efi_stub::efi_request_memory_overwrite();
  // The count includes the write from the offered step, so 2 means one more attempt, which the
  // fake records even though it refuses it.
  EXPECT_EQ(fw.variables.set_calls.size(), 2u);
  EXPECT_EQ(console(), "");
}

}  // namespace
