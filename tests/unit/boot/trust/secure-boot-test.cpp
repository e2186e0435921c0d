// Secure Boot: the state read from the firmware's variables, the security override around one
// LoadImage (its hooks as the firmware calls them, the validator first, the firmware's own verdict
// otherwise), and the shim validator with its System V Verify.
#include "boot/trust/secure-boot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/trust/security-override.h"
#include "efi/tables/variables.h"
#include "fake/storage/fake-device-path.h"
#include "fake/storage/fake-file-system.h"
#include "fake/firmware/fake-firmware.h"
#include "fake/trust/fake-security.h"

namespace {

void expect_assertion_text(fake::Firmware &fw, const std::string &expr) {
  EXPECT_NE(fw.console_utf8().find("Assertion '" + expr + "' failed at src/boot/trust/security-override.cpp"),
            std::string::npos)
      << fw.console_utf8();
}

TEST(SecureBootIsOn, Variables) {
  struct Var {
    const char16_t *name;
    const EFI_GUID *guid;
    std::vector<uint8_t> value;
  };
  constexpr uint32_t kAttrs = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  struct Case {
    const char *name;
    std::vector<Var> vars;
    bool want;
  } cases[] = {
      {"absent", {}, false},
      {"0", {{u"SecureBoot", &EFI_GLOBAL_VARIABLE, {0}}}, false},
      {"1", {{u"SecureBoot", &EFI_GLOBAL_VARIABLE, {1}}}, true},
      {"any non-zero byte", {{u"SecureBoot", &EFI_GLOBAL_VARIABLE, {0x80}}}, true},
      {"empty", {{u"SecureBoot", &EFI_GLOBAL_VARIABLE, {}}}, false},
      {"the first byte decides: 0 1", {{u"SecureBoot", &EFI_GLOBAL_VARIABLE, {0, 1}}}, false},
      {"the first byte decides: 1 0", {{u"SecureBoot", &EFI_GLOBAL_VARIABLE, {1, 0}}}, true},
      {"under another vendor", {{u"SecureBoot", &LOADER_VARIABLE_GUID, {1}}}, false},
      {"setup mode alone", {{u"SetupMode", &EFI_GLOBAL_VARIABLE, {1}}}, false},
      {"setup mode does not turn it off",
       {{u"SecureBoot", &EFI_GLOBAL_VARIABLE, {1}}, {u"SetupMode", &EFI_GLOBAL_VARIABLE, {1}}}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fake::Firmware fw;
    for (const Var &v : c.vars) fw.variables.set(v.name, *v.guid, kAttrs, v.value);
    EXPECT_EQ(stub::secure_boot_is_on(), c.want);
    EXPECT_EQ(fw.memory_problems(), "");
  }
}

// A validator that records what it was asked and answers as told; the context is the recorder, so
// the calls also show that the context arrives unchanged.
struct Validator {
  bool accept = false;
  struct Call {
    const EFI_DEVICE_PATH_PROTOCOL *path;
    const void *buffer;
    size_t size;
  };
  std::vector<Call> calls;

  static bool validate(const void *ctx, const EFI_DEVICE_PATH_PROTOCOL *path, const void *buffer, size_t size) {
    auto *v = const_cast<Validator *>(static_cast<const Validator *>(ctx));
    v->calls.push_back({path, buffer, size});
    return v->accept;
  }
};

class SecurityOverride : public ::testing::Test {
 protected:
  fake::Firmware fw;
  Validator validator;
  fake::DevicePath path = std::move(fake::DevicePath().file(u"\\image.efi").end());
  std::vector<uint8_t> image = std::vector<uint8_t>(64, 0x5A);

  void hook() { stub::hook_security_protocols(Validator::validate, &validator); }

  // What a caller does: the override around exactly one LoadImage, which the firmware verifies
  // through the protocols.
  EFI_STATUS load_under_override(fake::SecurityProtocols &protocols) {
    fw.images.on_load = [&](const fake::LoadImageCall &call) {
      return protocols.authenticate(path.get(), const_cast<void *>(call.source), call.size, call.boot_policy);
    };
    EFI_HANDLE image_handle = nullptr;
    hook();
    EFI_STATUS err = stub::BS->LoadImage(FALSE, fw.new_handle(), path.get(), image.data(), image.size(), &image_handle);
    stub::unhook_security_protocols();
    fw.images.on_load = nullptr;
    if (err == EFI_SUCCESS) stub::BS->UnloadImage(image_handle);
    return err;
  }
};

// Which members carry a hook while the override is in force, and that both hold the firmware's
// functions again afterwards, for every set of protocols a firmware may have.
TEST_F(SecurityOverride, HooksWhateverProtocolsExist) {
  struct Case {
    bool security, security2;
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "Security " << c.security << ", Security2 " << c.security2);
    fake::SecurityProtocols protocols(fw, c.security, c.security2);

    hook();
    EXPECT_EQ(stub::security_override.security, protocols.security());
    EXPECT_EQ(stub::security_override.security2, protocols.security2());
    if (c.security) {
      EXPECT_EQ(protocols.security()->FileAuthenticationState, stub::security_hook);
      EXPECT_EQ(stub::security_override.original_hook, fake::SecurityProtocols::firmware_security_function());
    } else {
      EXPECT_EQ(stub::security_override.original_hook, nullptr);
    }
    if (c.security2) {
      EXPECT_EQ(protocols.security2()->FileAuthentication, stub::security2_hook);
      EXPECT_EQ(stub::security_override.original_hook2, fake::SecurityProtocols::firmware_security2_function());
    } else {
      EXPECT_EQ(stub::security_override.original_hook2, nullptr);
    }

    // Declined: each installed protocol's own function gives the verdict, once.
    EXPECT_EQ(protocols.authenticate(path.get(), image.data(), image.size(), false), EFI_SUCCESS);
    EXPECT_EQ(protocols.security_calls.size(), c.security ? 1u : 0u);
    EXPECT_EQ(protocols.security2_calls.size(), c.security2 ? 1u : 0u);
    EXPECT_EQ(validator.calls.size(), size_t(c.security) + size_t(c.security2));

    stub::unhook_security_protocols();
    EXPECT_TRUE(protocols.firmware_functions_in_place());
    validator.calls.clear();
  }
}

TEST_F(SecurityOverride, AcceptedImagesNeverReachTheFirmware) {
  fake::SecurityProtocols protocols(fw, true, true);
  protocols.security_verdict = EFI_SECURITY_VIOLATION;
  protocols.security2_verdict = EFI_SECURITY_VIOLATION;
  validator.accept = true;

  EXPECT_EQ(load_under_override(protocols), EFI_SUCCESS);

  EXPECT_TRUE(protocols.security_calls.empty());
  EXPECT_TRUE(protocols.security2_calls.empty());
  // Security2 with the bytes LoadImage loads, then Security with the path alone.
  ASSERT_EQ(validator.calls.size(), 2u);
  EXPECT_EQ(validator.calls[0].path, path.get());
  EXPECT_EQ(validator.calls[0].buffer, image.data());
  EXPECT_EQ(validator.calls[0].size, image.size());
  EXPECT_EQ(validator.calls[1].path, path.get());
  EXPECT_EQ(validator.calls[1].buffer, nullptr);
  EXPECT_EQ(validator.calls[1].size, 0u);
  EXPECT_TRUE(protocols.firmware_functions_in_place());
}

// Declined images go to the firmware's functions with every argument as the firmware gave it and
// the instance the function belongs to, whatever the hook itself was called with; the verdict comes
// back unchanged.
TEST_F(SecurityOverride, DeclinedImagesGetTheFirmwaresVerdict) {
  fake::SecurityProtocols protocols(fw, true, true);
  protocols.security_verdict = EFI_ACCESS_DENIED;
  protocols.security2_verdict = EFI_SECURITY_VIOLATION;
  hook();

  EXPECT_EQ(stub::security2_hook(nullptr, path.get(), image.data(), image.size(), TRUE), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(protocols.security2_calls.size(), 1u);
  const fake::Security2Call &c2 = protocols.security2_calls[0];
  EXPECT_EQ(c2.self, protocols.security2());
  EXPECT_EQ(c2.file, path.get());
  EXPECT_EQ(c2.buffer, image.data());
  EXPECT_EQ(c2.size, image.size());
  EXPECT_TRUE(c2.boot_policy);

  EXPECT_EQ(stub::security_hook(nullptr, 0x1234, path.get()), EFI_ACCESS_DENIED);
  ASSERT_EQ(protocols.security_calls.size(), 1u);
  const fake::SecurityCall &c1 = protocols.security_calls[0];
  EXPECT_EQ(c1.self, protocols.security());
  EXPECT_EQ(c1.authentication_status, 0x1234u);
  EXPECT_EQ(c1.file, path.get());

  stub::unhook_security_protocols();
}

TEST_F(SecurityOverride, FirmwareFunctionsReturnWhenLoadImageFails) {
  for (bool security2_only : {false, true}) {
    SCOPED_TRACE(security2_only ? "Security2 only" : "both");
    fake::SecurityProtocols protocols(fw, !security2_only, true);
    protocols.security2_verdict = EFI_SECURITY_VIOLATION;
    EXPECT_EQ(load_under_override(protocols), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(protocols.security2_calls.size(), 1u);
    EXPECT_TRUE(protocols.firmware_functions_in_place());
  }
}

// A new override forgets the protocols of the last one: here the earlier firmware instance is gone,
// and removing the new override must not write into it.
TEST_F(SecurityOverride, EachOverrideStartsFromAClearRecord) {
  auto earlier = std::make_unique<fake::SecurityProtocols>(fw, true, true);
  hook();
  stub::unhook_security_protocols();
  earlier.reset();

  fake::SecurityProtocols protocols(fw, false, true);
  Validator other;
  stub::hook_security_protocols(Validator::validate, &other);
  EXPECT_EQ(stub::security_override.security, nullptr);
  EXPECT_EQ(stub::security_override.original_hook, nullptr);
  EXPECT_EQ(stub::security_override.validator_ctx, &other);
  stub::unhook_security_protocols();
  EXPECT_TRUE(protocols.firmware_functions_in_place());
}

// The hooks refuse to run on a record that lacks what they need.
TEST_F(SecurityOverride, HookOnAnIncompleteRecordIsAnAssertion) {
  struct Case {
    bool security2;
    void (*clear)(stub::SecurityOverride &);
    const char *expr;
  } cases[] = {
      {false, [](stub::SecurityOverride &r) { r.validator = nullptr; }, "security_override.validator"},
      {false, [](stub::SecurityOverride &r) { r.security = nullptr; }, "security_override.security"},
      {false, [](stub::SecurityOverride &r) { r.original_hook = nullptr; }, "security_override.original_hook"},
      {true, [](stub::SecurityOverride &r) { r.validator = nullptr; }, "security_override.validator"},
      {true, [](stub::SecurityOverride &r) { r.security2 = nullptr; }, "security_override.security2"},
      {true, [](stub::SecurityOverride &r) { r.original_hook2 = nullptr; }, "security_override.original_hook2"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expr);
    // A firmware of its own for each halt, which leaves the stub's assertion state set.
    fake::Firmware case_fw;
    fake::SecurityProtocols protocols(case_fw, true, true);
    hook();
    stub::SecurityOverride saved = stub::security_override;
    c.clear(stub::security_override);
    if (c.security2)
      EXPECT_THROW(stub::security2_hook(protocols.security2(), path.get(), image.data(), image.size(), FALSE),
                   fake::Halted);
    else
      EXPECT_THROW(stub::security_hook(protocols.security(), 0, path.get()), fake::Halted);
    expect_assertion_text(case_fw, c.expr);
    EXPECT_TRUE(validator.calls.empty());
    stub::security_override = saved;
    stub::unhook_security_protocols();
  }
}

// A second override inside the first would save the stub's own hook as the firmware's function.
TEST_F(SecurityOverride, NestingIsAnAssertion) {
  fake::SecurityProtocols protocols(fw, true, false);
  hook();
  EXPECT_THROW(hook(), fake::Halted);
  expect_assertion_text(fw, "security->FileAuthenticationState != security_hook");
  stub::unhook_security_protocols();
}

class ShimLockValidator : public ::testing::Test {
 protected:
  fake::Firmware fw;
  std::vector<uint8_t> addon = {'M', 'Z', 1, 2, 3, 4, 5, 6, 7};

  bool validate(const EFI_DEVICE_PATH_PROTOCOL *path, const void *buffer, size_t size) {
    return stub::shim_lock_validator(nullptr, path, buffer, size);
  }
};

TEST_F(ShimLockValidator, VerifiesTheGivenBuffer) {
  struct Case {
    EFI_STATUS verdict;
    bool want;
  } cases[] = {{EFI_SUCCESS, true}, {EFI_SECURITY_VIOLATION, false}, {EFI_ACCESS_DENIED, false}, {1, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.verdict);
    fake::ShimLock shim(fw, c.verdict);
    EXPECT_EQ(validate(nullptr, addon.data(), addon.size()), c.want);
    // The arguments arrive where the System V convention puts them.
    ASSERT_EQ(shim.calls.size(), 1u);
    EXPECT_EQ(shim.calls[0].buffer, addon.data());
    EXPECT_EQ(shim.calls[0].size, addon.size());
    EXPECT_EQ(shim.calls[0].bytes, addon);
  }
}

TEST_F(ShimLockValidator, NoShimIsNoVerdict) {
  EXPECT_FALSE(validate(nullptr, addon.data(), addon.size()));
}

// Verify takes a 32-bit size, so larger images are left to the firmware rather than having only
// their first 4 GiB checked. The fake Verify never reads bytes at these sizes.
TEST_F(ShimLockValidator, ImagesOf4GiBOrMoreAreLeftToTheFirmware) {
  struct Case {
    uint64_t size;
    bool verified;
  } cases[] = {{UINT32_MAX, true}, {uint64_t{1} << 32, false}, {(uint64_t{1} << 32) + 9, false},
               {UINT64_MAX, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    fake::ShimLock shim(fw);
    EXPECT_EQ(validate(nullptr, addon.data(), c.size), c.verified);
    ASSERT_EQ(shim.calls.size(), c.verified ? 1u : 0u);
    if (c.verified) EXPECT_EQ(shim.calls[0].size, c.size);
  }
}

// An addon on a volume: a hard-drive node carries the file system, the file-path node names the file.
class ShimLockValidatorFromFile : public ShimLockValidator {
 public:
  fake::FileSystem fs;
  fake::DevicePath volume_path = std::move(fake::DevicePath().hard_drive({0x11, 0x22}).end());
  fake::DevicePath addon_path =
      std::move(fake::DevicePath().hard_drive({0x11, 0x22}).file(u"\\loader\\addons\\a.addon.efi").end());
  EFI_HANDLE volume = nullptr;

 protected:
  void SetUp() override {
    fs.add_file(u"\\loader\\addons\\a.addon.efi", addon);
    volume = fs.install();
    fw.protocols.install(volume, EFI_DEVICE_PATH_PROTOCOL_GUID, volume_path.get());
  }
};

TEST_F(ShimLockValidatorFromFile, ReadsTheFileWhenGivenNoBuffer) {
  for (EFI_STATUS verdict : {EFI_SUCCESS, EFI_SECURITY_VIOLATION}) {
    SCOPED_TRACE(verdict);
    fake::ShimLock shim(fw, verdict);
    EXPECT_EQ(validate(addon_path.get(), nullptr, 0), verdict == EFI_SUCCESS);
    ASSERT_EQ(shim.calls.size(), 1u);
    EXPECT_EQ(shim.calls[0].bytes, addon);
    EXPECT_EQ(fs.open_handles(), 0u);
    EXPECT_EQ(fw.memory_problems(), "");  // the file's bytes and its path text are freed
  }
}

TEST_F(ShimLockValidatorFromFile, AnyFailureOnTheWayIsFalse) {
  struct Case {
    const char *name;
    std::function<const EFI_DEVICE_PATH_PROTOCOL *(ShimLockValidatorFromFile &)> setup;
  } cases[] = {
      {"no device path", [](auto &) { return nullptr; }},
      {"no file system on the path",
       [](auto &t) {
         static fake::DevicePath elsewhere;
         elsewhere = std::move(fake::DevicePath().hard_drive({0x99}).file(u"\\loader\\addons\\a.addon.efi").end());
         return elsewhere.get();
       }},
      {"the volume does not open",
       [](auto &t) {
         t.fs.open_volume_status = EFI_MEDIA_CHANGED;
         return t.addon_path.get();
       }},
      {"no file-path node after the volume", [](auto &t) { return t.volume_path.get(); }},
      {"no such file",
       [](auto &t) {
         static fake::DevicePath missing;
         missing = std::move(fake::DevicePath().hard_drive({0x11, 0x22}).file(u"\\loader\\missing.efi").end());
         return missing.get();
       }},
      {"the file does not read",
       [](auto &t) {
         t.fs.find(u"\\loader\\addons\\a.addon.efi")->read_status = EFI_DEVICE_ERROR;
         return t.addon_path.get();
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fake::ShimLock shim(fw);
    fs.open_volume_status.reset();
    fs.find(u"\\loader\\addons\\a.addon.efi")->read_status.reset();
    const EFI_DEVICE_PATH_PROTOCOL *path = c.setup(*this);
    EXPECT_FALSE(validate(path, nullptr, 0));
    EXPECT_TRUE(shim.calls.empty());
    EXPECT_EQ(fs.open_handles(), 0u);
    EXPECT_EQ(fw.memory_problems(), "");
  }
}

TEST_F(ShimLockValidatorFromFile, FirmwarePathTextIsUsedAndCanFail) {
  fake::ShimLock shim(fw);
  fake::DevicePathToText to_text;
  to_text.install();
  to_text.reply = u"\\loader\\addons\\a.addon.efi";
  EXPECT_TRUE(validate(addon_path.get(), nullptr, 0));
  ASSERT_EQ(to_text.calls.size(), 1u);
  // Only the nodes after the volume are turned into the file's name.
  EXPECT_EQ(to_text.calls[0].path, fake::DevicePath().file(u"\\loader\\addons\\a.addon.efi").end().bytes());

  to_text.reply.reset();
  EXPECT_FALSE(validate(addon_path.get(), nullptr, 0));
  EXPECT_EQ(shim.calls.size(), 1u);
  EXPECT_EQ(fs.open_handles(), 0u);
  EXPECT_EQ(fw.memory_problems(), "");
}

// An addon's LoadImage under the override with the shim validator: Security2 hands over the bytes,
// which go to Verify as they are; Security hands over only the path, so the file is read from the
// volume; a 4 GiB image goes to the firmware.
TEST_F(ShimLockValidatorFromFile, ThroughTheHooks) {
  fake::SecurityProtocols protocols(fw, true, true);
  protocols.security_verdict = EFI_SECURITY_VIOLATION;
  protocols.security2_verdict = EFI_SECURITY_VIOLATION;
  fake::ShimLock shim(fw);
  std::vector<uint8_t> loaded = addon;  // the firmware's own copy of the file

  stub::hook_security_protocols(stub::shim_lock_validator, nullptr);
  EXPECT_EQ(protocols.authenticate(addon_path.get(), loaded.data(), loaded.size(), false), EFI_SUCCESS);
  ASSERT_EQ(shim.calls.size(), 2u);
  EXPECT_EQ(shim.calls[0].buffer, loaded.data());
  EXPECT_NE(shim.calls[1].buffer, loaded.data());
  EXPECT_EQ(shim.calls[1].bytes, addon);
  EXPECT_TRUE(protocols.security_calls.empty());
  EXPECT_TRUE(protocols.security2_calls.empty());

  EXPECT_EQ(stub::security2_hook(protocols.security2(), addon_path.get(), loaded.data(), uint64_t{1} << 32, FALSE),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(protocols.security2_calls.size(), 1u);
  EXPECT_EQ(shim.calls.size(), 2u);

  stub::unhook_security_protocols();
  EXPECT_TRUE(protocols.firmware_functions_in_place());
  EXPECT_EQ(fs.open_handles(), 0u);
  EXPECT_EQ(fw.memory_problems(), "");
}

}  // namespace
