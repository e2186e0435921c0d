// The variable accessors, the Loader* variables written only when no boot manager set them, the
// Stub* variables written always, and the StubPcr variables written from the measurement flags:
// their names, attributes and exact bytes in the fake variable store.
#include "boot/flow/variables.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "boot/core/log.h"
#include "boot/core/memory.h"
#include "fake/storage/fake-device-path.h"
#include "fake/firmware/fake-firmware.h"

namespace {

using fake::DevicePath;

// Without the non-volatile attribute: the values can be read by the running system but are gone
// after a reset.
constexpr uint32_t kAttributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A GUID as it lies on disk, with its first three fields little-endian: 78 56 34 12 reads as
// 12345678, BC 9A as 9ABC and F0 DE as DEF0. The last eight bytes are printed in the order they
// are stored.
constexpr std::array<uint8_t, 16> kSignature = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                                                0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

template <typename F>
void expect_assertion(fake::Firmware &fw, const std::string &expr, F f) {
  // The fake firmware turns the stub's halt into an exception, so a failed assertion can be caught
  // here and its message looked up on the console. The match ends at the file name, which keeps it
  // independent of line numbers.
  EXPECT_THROW(f(), fake::Halted) << expr;
  EXPECT_NE(fw.console_utf8().find("Assertion '" + expr + "' failed at src/boot/flow/variables.cpp"), std::string::npos)
      << fw.console_utf8();
}

// GetVariable that fails every call with a chosen status, or only the second of a pair.
EFI_STATUS failing_status = EFI_DEVICE_ERROR;
// Reads its status from a global because a firmware function pointer has no room for a context
// argument. The value carries over between tests, so a test sets failing_status itself before it
// relies on it.
EFI_STATUS EFIAPI get_variable_failing(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, void *) {
  return failing_status;
}
// Lets the size probe, which passes no buffer, through to the variable store and fails the read
// that follows. fake::current() finds the firmware, as a plain function cannot reach the fixture.
EFI_STATUS EFIAPI get_variable_failing_with_buffer(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                                   UINTN *size, void *data) {
  if (data) return EFI_DEVICE_ERROR;
  return fake::current().variables.get_variable(name, guid, attributes, size, data);
}

class Variable : public ::testing::Test {
 protected:
  fake::Firmware fw;

  // Gives null for an absent variable. It looks into the store directly, so it still works when a
  // test has replaced GetVariable.
  const fake::Variable *loader_variable(std::u16string_view name) const {
    return fw.variables.get(name, LOADER_VARIABLE_GUID);
  }
  // The names SetVariable was called with, in order.
  std::vector<std::u16string> written() const {
    // Lists calls and not stored variables: deletions and refused writes are in it too, while
    // values that a test plants with variables.set are not.
    std::vector<std::u16string> names;
    for (const fake::SetVariableCall &c : fw.variables.set_calls) names.push_back(c.name);
    return names;
  }
  // Compares the exact bytes, including the closing NUL, and the attributes. The ASSERT leaves
  // just this helper, so a test goes on after a missing variable.
  void expect_text(std::u16string_view name, std::u16string_view want) const {
    const fake::Variable *v = loader_variable(name);
    ASSERT_NE(v, nullptr) << fake::to_utf8(std::u16string(name));
    EXPECT_EQ(v->data, fake::utf16_bytes(want)) << fake::to_utf8(std::u16string(name));
    EXPECT_EQ(v->attributes, kAttributes) << fake::to_utf8(std::u16string(name));
  }
};

TEST_F(Variable, GetRawHandsOverValueAndSize) {
  fw.variables.set(u"LoaderSystemToken", LOADER_VARIABLE_GUID, kAttributes, {1, 2, 3, 4, 5});

  uint8_t *data = nullptr;
  size_t size = 0;
  ASSERT_EQ(stub::efivar_get_raw(&LOADER_VARIABLE_GUID, u"LoaderSystemToken", &data, &size), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(data, data + size), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  // The buffer is exactly as large as the value: nothing is added for a terminator. The caller
  // owns it and has to free it.
  EXPECT_EQ(fw.pool.block(data)->size, 5u);
  stub::free(data);

  // Size only, and the existence test with neither out.
  size = 0;
  EXPECT_EQ(stub::efivar_get_raw(&LOADER_VARIABLE_GUID, u"LoaderSystemToken", nullptr, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(stub::efivar_get_raw(&LOADER_VARIABLE_GUID, u"LoaderSystemToken", nullptr, nullptr), EFI_SUCCESS);

  // Another vendor, and an absent name.
  EXPECT_EQ(stub::efivar_get_raw(&EFI_GLOBAL_VARIABLE, u"LoaderSystemToken", nullptr, nullptr), EFI_NOT_FOUND);
  // A marker address that is not dereferenced. It shows that a failed read leaves the caller's
  // pointer alone instead of setting it to null.
  data = reinterpret_cast<uint8_t *>(uintptr_t{0x99});
  EXPECT_EQ(stub::efivar_get_raw(&LOADER_VARIABLE_GUID, u"LoaderFeatures", &data, &size), EFI_NOT_FOUND);
  EXPECT_EQ(data, reinterpret_cast<uint8_t *>(uintptr_t{0x99}));
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST_F(Variable, GetRawFailures) {
  // The variable has to exist, or the size probe would already report it as not found and the
  // failing read would not be reached.
  fw.variables.set(u"SecureBoot", EFI_GLOBAL_VARIABLE, kAttributes, {1});
  void *data = nullptr;
  size_t size = 0;

  // A failing read of the value frees the buffer and passes the status on.
  fw.runtime_services.GetVariable = get_variable_failing_with_buffer;
  EXPECT_EQ(stub::efivar_get_raw(&EFI_GLOBAL_VARIABLE, u"SecureBoot", &data, &size), EFI_DEVICE_ERROR);
  EXPECT_EQ(data, nullptr);

  // A failing size probe is returned as it is.
  fw.runtime_services.GetVariable = get_variable_failing;
  // Differs from the status in the step before, so the check shows that it is passed through and
  // not replaced by a fixed error.
  failing_status = EFI_UNSUPPORTED;
  EXPECT_EQ(stub::efivar_get_raw(&EFI_GLOBAL_VARIABLE, u"SecureBoot", &data, &size), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.memory_problems(), "");
}

// Firmware cannot hold an empty variable, but a value that fits no buffer must not leave the outs
// unset.
TEST_F(Variable, GetRawOfAnEmptyValue) {
  // A size probe normally ends with "buffer too small". With a value of 0 bytes it succeeds at
  // once, and on that path the outs must become null and 0 instead of keeping the markers 0x99 and
  // 99.
  fw.variables.set(u"Empty", LOADER_VARIABLE_GUID, kAttributes, {});
  void *data = reinterpret_cast<void *>(uintptr_t{0x99});
  size_t size = 99;
  EXPECT_EQ(stub::efivar_get_raw(&LOADER_VARIABLE_GUID, u"Empty", &data, &size), EFI_SUCCESS);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
}

TEST_F(Variable, SettersWriteVolatileRuntimeValues) {
  EXPECT_EQ(stub::efivar_set_str16(&LOADER_VARIABLE_GUID, u"LoaderEntrySelected", u"uki.conf"), EFI_SUCCESS);
  expect_text(u"LoaderEntrySelected", u"uki.conf");

  // The zero byte in the middle shows that the length comes from the size argument and not from a
  // terminator.
  const uint8_t raw[] = {0xFF, 0x00, 0x10};
  EXPECT_EQ(stub::efivar_set_raw(&LOADER_VARIABLE_GUID, u"Raw", raw, sizeof(raw)), EFI_SUCCESS);
  EXPECT_EQ(loader_variable(u"Raw")->data, (std::vector<uint8_t>{0xFF, 0x00, 0x10}));
  EXPECT_EQ(loader_variable(u"Raw")->attributes, kAttributes);

  // Numbers are stored as decimal text. The last two are the limits of 32 and 64 bits, where a
  // narrower conversion would cut digits.
  const struct {
    uint64_t value;
    std::u16string text;
  } numbers[] = {{0, u"0"}, {12, u"12"}, {4294967295u, u"4294967295"}, {UINT64_MAX, u"18446744073709551615"}};
  for (const auto &n : numbers) {
    stub::efivar_set_uint64_str16(&LOADER_VARIABLE_GUID, u"Number", n.value);
    expect_text(u"Number", n.text);
  }

  // No value deletes.
  EXPECT_EQ(stub::efivar_set_str16(&LOADER_VARIABLE_GUID, u"LoaderEntrySelected", nullptr), EFI_SUCCESS);
  EXPECT_EQ(loader_variable(u"LoaderEntrySelected"), nullptr);
  // SetVariable deletes a variable when it is given a size of 0, so the deletion appears as a call
  // without data.
  EXPECT_EQ(fw.variables.set_calls.back().data.size(), 0u);

  // The status of SetVariable is the setter's, but not the number setter's.
  fw.variables.set_status = EFI_WRITE_PROTECTED;
  EXPECT_EQ(stub::efivar_set_str16(&LOADER_VARIABLE_GUID, u"X", u"y"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(stub::efivar_set_raw(&LOADER_VARIABLE_GUID, u"X", raw, 1), EFI_WRITE_PROTECTED);
  // The number setter returns nothing, so all that can be checked is that a refused write does not
  // halt the stub or leak its text.
  stub::efivar_set_uint64_str16(&LOADER_VARIABLE_GUID, u"X", 1);
  EXPECT_EQ(fw.memory_problems(), "");
}

// Each call has one null argument, and the rest are valid so that no other assertion can fire
// first. The expected text is the name of the parameter as the assertion prints it.
TEST(VariableAsserts, NullVendorNameOrImage) {
  const struct {
    std::string expr;
    std::function<void()> call;
  } cases[] = {
      {"vendor", [] { (void)stub::efivar_get_raw(nullptr, u"x", nullptr, nullptr); }},
      {"name", [] { (void)stub::efivar_get_raw(&LOADER_VARIABLE_GUID, nullptr, nullptr, nullptr); }},
      {"vendor", [] { (void)stub::efivar_set_str16(nullptr, u"x", u"y"); }},
      {"name", [] { (void)stub::efivar_set_str16(&LOADER_VARIABLE_GUID, nullptr, u"y"); }},
      {"vendor", [] { stub::efivar_set_uint64_str16(nullptr, u"x", 1); }},
      {"name", [] { stub::efivar_set_uint64_str16(&LOADER_VARIABLE_GUID, nullptr, 1); }},
      {"vendor", [] { (void)stub::efivar_set_raw(nullptr, u"x", "", 0); }},
      {"name", [] { (void)stub::efivar_set_raw(&LOADER_VARIABLE_GUID, nullptr, "", 0); }},
      {"loaded_image", [] { stub::export_common_variables(nullptr); }},
      {"loaded_image", [] { stub::export_stub_variables(nullptr, 0); }},
  };
  for (const auto &c : cases) {
    // A new firmware for each case starts with an empty console. Several cases expect the same
    // message, and an older one would satisfy the search.
    fake::Firmware fw;
    expect_assertion(fw, c.expr, c.call);
  }
}

// The stub booted from \EFI\images\main.efi on a GPT partition, on firmware "Acme" 2.30 with a UEFI
// 2.70 system table.
class VariableExport : public Variable {
 protected:
  // Both paths are members since the installed protocol and loaded_image keep pointers into them
  // for the whole test.
  DevicePath disk;
  DevicePath file;
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  // A writable array, because the system table's vendor field is a pointer to non-const
  // characters.
  static inline char16_t vendor[] = u"Acme";

  void SetUp() override {
    // The partition node comes second, so the search for the UUID has to walk past a node of
    // another type.
    disk.node(ACPI_DEVICE_PATH, 1, {0xd0, 0x41, 0x03, 0x0a, 0, 0, 0, 0}).hard_drive(kSignature).end();
    file.file(u"\\EFI\\images\\main.efi").end();
    // Installing on a null handle creates a new one, which becomes the device the stub was loaded
    // from.
    loaded_image.DeviceHandle = fw.protocols.install(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, disk.get());
    loaded_image.FilePath = file.get();
    fw.system_table.FirmwareVendor = vendor;
    // Revisions hold the major number in the upper 16 bits and the minor in the lower 16, so this
    // one prints as "2.30".
    fw.system_table.FirmwareRevision = (2 << 16) | 30;
    fw.system_table.Hdr.Revision = (2 << 16) | 70;
  }
};

// With no Loader variable present, all four are written in this order, and nothing is printed
// along the way.
TEST_F(VariableExport, LoaderVariablesOnAFreshBoot) {
  stub::export_common_variables(&loaded_image);
  EXPECT_EQ(written(), (std::vector<std::u16string>{u"LoaderDevicePartUUID", u"LoaderImageIdentifier",
                                                    u"LoaderFirmwareInfo", u"LoaderFirmwareType"}));
  expect_text(u"LoaderDevicePartUUID", u"12345678-9ABC-DEF0-0123-456789ABCDEF");
  expect_text(u"LoaderImageIdentifier", u"\\EFI\\images\\main.efi");
  expect_text(u"LoaderFirmwareInfo", u"Acme 2.30");
  expect_text(u"LoaderFirmwareType", u"UEFI 2.70");
  EXPECT_EQ(fw.console_text(), u"");
  EXPECT_EQ(fw.memory_problems(), "");
}

// The minor half is padded to at least two digits but not cut to two: 2 prints as "02" and 65535
// in full.
TEST_F(VariableExport, RevisionsPrintTheirMinorHalfWithTwoDigits) {
  const struct {
    uint32_t revision;
    std::u16string text;
  } cases[] = {{(1 << 16) | 2, u"1.02"}, {(2 << 16) | 10, u"2.10"}, {0, u"0.00"}, {0xFFFFFFFF, u"65535.65535"}};
  for (const auto &c : cases) {
    // The export skips a variable that already exists, so without erasing them the later revisions
    // would not be written.
    fw.variables.erase(u"LoaderFirmwareInfo", LOADER_VARIABLE_GUID);
    fw.variables.erase(u"LoaderFirmwareType", LOADER_VARIABLE_GUID);
    fw.system_table.FirmwareRevision = c.revision;
    fw.system_table.Hdr.Revision = c.revision;
    stub::export_common_variables(&loaded_image);
    expect_text(u"LoaderFirmwareInfo", u"Acme " + c.text);
    expect_text(u"LoaderFirmwareType", u"UEFI " + c.text);
  }
}

TEST_F(VariableExport, LoaderVariablesABootManagerSetAreLeftAlone) {
  for (const char16_t *name :
       {u"LoaderDevicePartUUID", u"LoaderImageIdentifier", u"LoaderFirmwareInfo", u"LoaderFirmwareType"})
    fw.variables.set(name, LOADER_VARIABLE_GUID, kAttributes, fake::utf16_bytes(u"from the boot manager"));
  stub::export_common_variables(&loaded_image);
  // No SetVariable call at all, which is stricter than finding the old values: rewriting them with
  // the same text would also fail.
  EXPECT_EQ(written(), std::vector<std::u16string>{});
  expect_text(u"LoaderFirmwareInfo", u"from the boot manager");

  // The stub's own variables are written all the same.
  stub::export_stub_variables(&loaded_image, 0);
  expect_text(u"StubInfo", u"vantrel-stub 257.8-1~kor13u1");
  expect_text(u"StubDevicePartUUID", u"12345678-9ABC-DEF0-0123-456789ABCDEF");
}

// When the test for an existing value fails with an error, the variable is written as if it were
// absent. The store still accepts writes, since just GetVariable was replaced.
TEST_F(VariableExport, AFailingExistenceTestCountsAsAbsence) {
  fw.runtime_services.GetVariable = get_variable_failing;
  failing_status = EFI_DEVICE_ERROR;
  stub::export_common_variables(&loaded_image);
  EXPECT_EQ(written().size(), 4u);
  expect_text(u"LoaderFirmwareType", u"UEFI 2.70");
}

TEST_F(VariableExport, NoPartitionOrNoPathWritesNoIdentifier) {
  DevicePath network, empty;
  // A path made of a network node and the end node: valid, but without a partition to take a UUID
  // from.
  network.node(MESSAGING_DEVICE_PATH, 11, std::vector<uint8_t>(33)).end();
  empty.end();
  // The rows read loaded_image.DeviceHandle while the table is built, before the loop overwrites
  // that field, so they hold the partition handle from SetUp. The UUID depends on the device and
  // the identifier on the file path, and one can be missing without the other.
  const struct {
    const char *what;
    EFI_HANDLE device;
    EFI_DEVICE_PATH_PROTOCOL *path;
    bool uuid, identifier;
  } cases[] = {
      {"network boot", fw.protocols.install(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, network.get()), file.get(),
       false, true},
      {"no device handle", nullptr, file.get(), false, true},
      {"device without a path", fw.new_handle(), file.get(), false, true},
      {"no file path", loaded_image.DeviceHandle, nullptr, true, false},
      // An empty path has no text: nothing is written, and in particular nothing deleted.
      {"empty file path", loaded_image.DeviceHandle, empty.get(), true, false},
  };
  for (const auto &c : cases) {
    // Loader variables left by the previous case would not be written again, and a stale Stub
    // variable would look like a new one.
    for (const std::u16string_view prefix : {u"Loader", u"Stub"}) {
      fw.variables.erase(std::u16string(prefix) + u"DevicePartUUID", LOADER_VARIABLE_GUID);
      fw.variables.erase(std::u16string(prefix) + u"ImageIdentifier", LOADER_VARIABLE_GUID);
    }
    // Limits the check on empty data below to the calls of this case.
    fw.variables.set_calls.clear();
    loaded_image.DeviceHandle = c.device;
    loaded_image.FilePath = c.path;
    stub::export_common_variables(&loaded_image);
    stub::export_stub_variables(&loaded_image, 0);
    for (const char16_t *name : {u"LoaderDevicePartUUID", u"StubDevicePartUUID"})
      EXPECT_EQ(loader_variable(name) != nullptr, c.uuid) << c.what << " " << fake::to_utf8(name);
    for (const char16_t *name : {u"LoaderImageIdentifier", u"StubImageIdentifier"})
      EXPECT_EQ(loader_variable(name) != nullptr, c.identifier) << c.what << " " << fake::to_utf8(name);
    // An empty value would be a deletion request, so this shows that a missing identifier leads to
    // no call at all.
    for (const fake::SetVariableCall &call : fw.variables.set_calls)
      EXPECT_FALSE(call.data.empty()) << c.what << " " << fake::to_utf8(call.name);
    EXPECT_EQ(fw.memory_problems(), "") << c.what;
  }
}

// The firmware's text is taken as it is. The added "(firmware)" could not come from the stub's own
// conversion, so it proves the source.
TEST_F(VariableExport, IdentifierComesFromTheFirmwareConverterWhenThereIsOne) {
  fake::DevicePathToText converter;
  converter.install();
  converter.reply = u"\\EFI\\images\\main.efi (firmware)";
  stub::export_common_variables(&loaded_image);
  stub::export_stub_variables(&loaded_image, 0);
  expect_text(u"LoaderImageIdentifier", u"\\EFI\\images\\main.efi (firmware)");
  expect_text(u"StubImageIdentifier", u"\\EFI\\images\\main.efi (firmware)");

  // A converter that gives nothing: no identifier.
  fw.variables.erase(u"LoaderImageIdentifier", LOADER_VARIABLE_GUID);
  // Removed because nothing deletes it later: the value of the first half would still be there and
  // hide the result of the second.
  fw.variables.erase(u"StubImageIdentifier", LOADER_VARIABLE_GUID);
  // The converter is still installed but returns no text. The stub does not fall back to its own
  // conversion, so neither identifier is written.
  converter.reply.reset();
  stub::export_common_variables(&loaded_image);
  stub::export_stub_variables(&loaded_image, 0);
  EXPECT_EQ(loader_variable(u"LoaderImageIdentifier"), nullptr);
  EXPECT_EQ(loader_variable(u"StubImageIdentifier"), nullptr);
  EXPECT_EQ(fw.memory_problems(), "");
}

// In contrast to the Loader variables, these are written without looking at what is there, so
// "some other stub" is replaced.
TEST_F(VariableExport, StubVariablesAlwaysAndInOrder) {
  // An earlier value of a Stub variable is replaced.
  fw.variables.set(u"StubInfo", LOADER_VARIABLE_GUID, kAttributes, fake::utf16_bytes(u"some other stub"));
  stub::export_stub_variables(&loaded_image, 0);
  EXPECT_EQ(written(), (std::vector<std::u16string>{u"StubInfo", u"StubFeatures", u"StubProfile",
                                                    u"StubDevicePartUUID", u"StubImageIdentifier"}));
  expect_text(u"StubInfo", u"vantrel-stub 257.8-1~kor13u1");
  // A 64-bit number stored as raw little-endian bytes and not as text: FF 07 is 0x7FF, the lowest
  // 11 bits set.
  EXPECT_EQ(loader_variable(u"StubFeatures")->data, (std::vector<uint8_t>{0xFF, 0x07, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(loader_variable(u"StubFeatures")->attributes, kAttributes);
  expect_text(u"StubProfile", u"0");
  expect_text(u"StubDevicePartUUID", u"12345678-9ABC-DEF0-0123-456789ABCDEF");
  expect_text(u"StubImageIdentifier", u"\\EFI\\images\\main.efi");
  // Nothing of the Loader kind, and nothing read.
  EXPECT_EQ(loader_variable(u"LoaderFirmwareInfo"), nullptr);
  EXPECT_EQ(fw.memory_problems(), "");

  const struct {
    uint32_t profile;
    std::u16string text;
  } profiles[] = {{1, u"1"}, {42, u"42"}, {UINT32_MAX, u"4294967295"}};
  // The same variables are exported again with nothing erased in between, and each new profile
  // replaces the text before it.
  for (const auto &p : profiles) {
    stub::export_stub_variables(&loaded_image, p.profile);
    expect_text(u"StubProfile", p.text);
  }
}

// A refused write must not stop the ones after it, so the full 4 + 5 + 4 = 13 calls are made.
// Nothing reaches the store, the console or the log count.
TEST_F(VariableExport, WriteFailuresAreIgnoredSilently) {
  fw.variables.set_status = EFI_OUT_OF_RESOURCES;
  stub::export_common_variables(&loaded_image);
  stub::export_stub_variables(&loaded_image, 3);
  stub::export_pcr_variables(1, 1, 1, 1);
  EXPECT_EQ(fw.variables.set_calls.size(), 4u + 5u + 4u);
  EXPECT_EQ(fw.variables.count(), 0u);
  EXPECT_EQ(fw.console_text(), u"");
  EXPECT_EQ(stub::log_count, 0u);
  EXPECT_EQ(fw.memory_problems(), "");
}

// A flag of 1 stands for a complete measurement, 0 for a failed one and -1 for nothing to measure.
// The variable names a PCR just for 1, so 0 and -1 lead to the same result. Parameters and
// confexts share PCR 12 but have separate variables.
TEST(VariablePcr, OnlyForStagesMeasuredCompletely) {
  const struct {
    int sections, parameters, sysext, confext;
    std::vector<std::pair<std::u16string, std::u16string>> want;
  } cases[] = {
      {1, 1, 1, 1,
       {{u"StubPcrKernelImage", u"11"},
        {u"StubPcrKernelParameters", u"12"},
        {u"StubPcrInitRDSysExts", u"13"},
        {u"StubPcrInitRDConfExts", u"12"}}},
      {-1, -1, -1, -1, {}},
      {0, 0, 0, 0, {}},
      {1, 0, -1, 1, {{u"StubPcrKernelImage", u"11"}, {u"StubPcrInitRDConfExts", u"12"}}},
      {-1, 1, 1, 0, {{u"StubPcrKernelParameters", u"12"}, {u"StubPcrInitRDSysExts", u"13"}}},
  };
  for (const auto &c : cases) {
    fake::Firmware fresh;
    // A value from before is neither replaced nor deleted by a flag other than 1.
    for (const char16_t *name :
         {u"StubPcrKernelImage", u"StubPcrKernelParameters", u"StubPcrInitRDSysExts", u"StubPcrInitRDConfExts"})
      fresh.variables.set(name, LOADER_VARIABLE_GUID, kAttributes, fake::utf16_bytes(u"old"));
    stub::export_pcr_variables(c.sections, c.parameters, c.sysext, c.confext);

    std::vector<std::pair<std::u16string, std::u16string>> got;
    // The planted "old" values are not among these calls, so the list holds what the export itself
    // wrote.
    for (const fake::SetVariableCall &call : fresh.variables.set_calls) {
      EXPECT_EQ(call.attributes, kAttributes);
      std::u16string value;
      // Joins byte pairs into little-endian units and leaves out zero units. "11" is stored as 31
      // 00 31 00 00 00 and gives the two characters back.
      for (size_t i = 0; i + 1 < call.data.size(); i += 2)
        if (char16_t ch = static_cast<char16_t>(call.data[i] | call.data[i + 1] << 8)) value += ch;
      // Encodes the text again with its single NUL and compares the bytes, which catches a missing
      // terminator, an extra one or an odd byte that the loop above passes over.
      EXPECT_EQ(call.data, fake::utf16_bytes(value));
      got.emplace_back(call.name, value);
    }
    EXPECT_EQ(got, c.want) << c.sections << c.parameters << c.sysext << c.confext;
    // Still the four planted variables: those with another flag were not deleted, and no further
    // name was added.
    EXPECT_EQ(fresh.variables.count(), 4u);
    EXPECT_EQ(fresh.memory_problems(), "");
  }
}

}  // namespace
