// Choosing the kernel command line: passed options or the embedded ".cmdline" under Secure Boot and
// in confidential VMs, and the extra text appended after it, each measured into PCR 12.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/flow/cmdline.h"
#include "boot/core/memory.h"
#include "boot/core/string.h"
#include "boot/image/pe-image-builder.h"
#include "efi/tables/variables.h"
#include "fake/platform/fake-cpu.h"
#include "fake/firmware/fake-firmware.h"
#include "fake/platform/fake-smbios.h"
#include "fake/trust/fake-tpm.h"

namespace {

using test::bytes_of;

// CPUID of an Intel TDX guest, the confidential VM these tests need.
void become_tdx_guest(fake::Cpu &cpu) {
  // The registers are in the order EAX, EBX, ECX, EDX. EAX gives 0x21 as the highest leaf, and the
  // vendor text is read as EBX, EDX, ECX: "Genu" "ineI" "ntel".
  cpu.set_leaf(0, {0x21, fake::cpuid_text("Genu"), fake::cpuid_text("ntel"), fake::cpuid_text("ineI")});
  // Sets the bit that tells a guest it runs under a hypervisor.
  cpu.set_leaf(1, {0, 0, stub::kCpuidFeatureEcxHypervisor, 0});
  // Read in the same EBX, EDX, ECX order, the leaf spells "IntelTDX" followed by four spaces.
  cpu.set_leaf(0x21, {0, fake::cpuid_text("Inte"), fake::cpuid_text("    "), fake::cpuid_text("lTDX")});
}

// Secure Boot counts as on when this one-byte variable is 1. Without the variable it counts as
// off, which is how the other cases leave it.
void set_secure_boot(fake::Firmware &fw) {
  fw.variables.set(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                   {1});
}

class Settle : public ::testing::Test {
 protected:
  fake::Firmware fw;
  fake::Cpu cpu;
  fake::Tcg2 tpm;
  std::vector<uint8_t> image;
  EFI_LOADED_IMAGE_PROTOCOL loaded_image = {};
  // Indexed by the stub's section numbers. An all-zero entry means that the image lacks the
  // section.
  stub::section_vector sections[stub::_SECTION_MAX] = {};
  // Three states: -1 means nothing was measured, 1 that the measurement succeeded, and 0 that it
  // failed.
  int measured = -1;

  void SetUp() override { tpm.install(fw.protocols); }

  // Fills in the section entry by hand instead of searching the image for it, so the 0x1000 must
  // match where build_pe_image places its first section. The bytes stay in a member because
  // ImageBase points at them.
  void with_embedded(const std::string &text) {
    image = test::build_pe_image({{".cmdline", bytes_of(text)}});
    loaded_image.ImageBase = image.data();
    sections[stub::SECTION_CMDLINE] = {text.size(), 0x1000, text.size(), 0x1000};
  }

  // Runs the choice on passed options (nullptr for none); returns the result, "<none>" for none.
  std::u16string settle(const char16_t *passed) {
    // The text must be a pool copy, since the call may replace it and the result is released with
    // stub::free. A null pointer stays null, apart from an empty string.
    CHAR16 *cmdline = passed ? stub::xstrndup16(passed, SIZE_MAX) : nullptr;
    stub::settle_command_line(&loaded_image, sections, &cmdline, &measured);
    std::u16string r = cmdline ? std::u16string(cmdline) : u"<none>";
    stub::free(cmdline);
    return r;
  }

  // Relies on each event's description being the measured text itself.
  std::vector<std::u16string> measured_texts() const {
    std::vector<std::u16string> texts;
    for (const fake::MeasuredEvent &e : tpm.events) texts.push_back(e.description16());
    return texts;
  }
};

// Passed options are dropped under Secure Boot if there is an embedded text or the machine is a
// confidential VM. With Secure Boot off they are used in either case. An empty passed string
// counts as none.
TEST_F(Settle, Table) {
  struct Case {
    const char *what;
    const char16_t *passed;
    bool secure_boot, embedded, confidential;
    std::u16string result;
    bool measured;
  } cases[] = {
      {"none, embedded", nullptr, false, true, false, u"embedded  text", false},
      {"empty, embedded", u"", true, true, false, u"embedded  text", false},
      {"none, nothing embedded", nullptr, false, false, false, u"<none>", false},
      {"passed, Secure Boot off", u"passed", false, true, false, u"passed", true},
      {"passed, Secure Boot off, nothing embedded", u"passed", false, false, true, u"passed", true},
      {"passed, Secure Boot on, embedded", u"passed", true, true, false, u"embedded  text", false},
      {"passed, Secure Boot on, embedded, confidential", u"passed", true, true, true, u"embedded  text", false},
      {"passed, Secure Boot on, nothing embedded", u"passed", true, false, false, u"passed", true},
      {"passed, Secure Boot on, nothing embedded, confidential", u"passed", true, false, true, u"<none>", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // One firmware, CPU and TPM serve the whole table, so everything a case can set is put back
    // first. A leftover Secure Boot variable or section would change the outcome of the next case.
    fw.variables.erase(u"SecureBoot", EFI_GLOBAL_VARIABLE);
    if (c.secure_boot) set_secure_boot(fw);
    cpu.leaves.clear();
    if (c.confidential) become_tdx_guest(cpu);
    loaded_image = {};
    for (auto &s : sections) s = {};
    // Comes out as "embedded  text": the leading space and the newline are trimmed, and the tab
    // turns into a space next to the one already there.
    if (c.embedded) with_embedded(" embedded\t text\n");
    tpm.events.clear();
    measured = -1;

    EXPECT_EQ(settle(c.passed), c.result);
    if (c.measured) {
      EXPECT_EQ(measured_texts(), std::vector<std::u16string>{c.result});
      EXPECT_EQ(tpm.events[0].index(), 12u);
      EXPECT_EQ(measured, 1);
    } else {
      // Discarded options and the embedded text (covered by PCR 11) make no event here.
      EXPECT_TRUE(tpm.events.empty());
      EXPECT_EQ(measured, -1);
    }
  }
  EXPECT_EQ(fw.memory_problems(), "");
}

// A TPM error is recorded as 0 but does not cost the user the command line.
TEST_F(Settle, FailedMeasurementStillUsesTheOptions) {
  tpm.extend_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(settle(u"passed"), u"passed");
  EXPECT_EQ(measured, 0);
}

class Append : public Settle {
 protected:
  // Built from the inherited fw, which exists by then because base class members are constructed
  // first.
  fake::Smbios smbios{fw};

  // The end-of-table structure has to come last, and the table is set before it is published.
  void oem_strings(const std::vector<std::string> &strings) {
    smbios.set_table(fake::concat({fake::smbios_oem_strings(strings), fake::smbios_end_of_table()}));
    smbios.publish3();
  }

  // Passes the address of the pointer because the call may put a longer, newly allocated string in
  // its place. The helper frees whatever it finds there afterwards.
  std::u16string append(const char16_t *cmdline_in, const char16_t *addons) {
    CHAR16 *cmdline = cmdline_in ? stub::xstrndup16(cmdline_in, SIZE_MAX) : nullptr;
    stub::append_extra_command_line(&cmdline, addons, &measured);
    std::u16string r = cmdline ? std::u16string(cmdline) : u"<none>";
    stub::free(cmdline);
    return r;
  }
};

// Each text is sanitised by itself, joined with one space and measured as its own event. The
// unrelated OEM string before the matching one is passed over.
TEST_F(Append, AddonTextThenSmbiosText) {
  oem_strings({"other=1", "io.vantrel.stub.kernel-cmdline-extra= smbios\ttext "});
  EXPECT_EQ(append(u"base", u"  addon  "), u"base addon smbios text");
  EXPECT_EQ(measured_texts(), (std::vector<std::u16string>{u"addon", u"smbios text"}));
  EXPECT_EQ(measured, 1);
  EXPECT_EQ(fw.memory_problems(), "");
}

// With a null or empty base the result is "addon" without a leading space.
TEST_F(Append, Cases) {
  struct Case {
    const char *what;
    const char16_t *cmdline, *addons;
    std::vector<std::string> oem;
    std::u16string result;
    size_t events;
  } cases[] = {
      {"nothing to add", u"base", nullptr, {}, u"base", 0},
      {"addon text alone replaces no command line", nullptr, u"addon", {}, u"addon", 1},
      {"addon text replaces an empty command line", u"", u"addon", {}, u"addon", 1},
      {"blank addon text is dropped unmeasured", u"base", u" \t ", {}, u"base", 0},
      {"empty SMBIOS value", u"base", nullptr, {"io.vantrel.stub.kernel-cmdline-extra="}, u"base", 0},
      {"a key that only starts alike", u"base", nullptr, {"io.vantrel.stub.kernel-cmdline-extrax=1"}, u"base", 0},
      {"UTF-8 in the SMBIOS value", u"base", nullptr, {"io.vantrel.stub.kernel-cmdline-extra=caf\xc3\xa9"},
       u"base caf\u00e9", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tpm.events.clear();
    measured = -1;
    // Nothing withdraws a published table, so the cases without OEM strings have to stay ahead of
    // those with them. Otherwise they would see the strings of an earlier case.
    if (!c.oem.empty()) oem_strings(c.oem);
    EXPECT_EQ(append(c.cmdline, c.addons), c.result);
    EXPECT_EQ(tpm.events.size(), c.events);
  }
}

// SMBIOS tables come from the host, which a confidential guest does not rely on. The addon text is
// still appended.
TEST_F(Append, ConfidentialVmsNeverReadSmbios) {
  become_tdx_guest(cpu);
  oem_strings({"io.vantrel.stub.kernel-cmdline-extra=injected"});
  EXPECT_EQ(append(u"base", u"addon"), u"base addon");
}

// Unlike the passed options, the SMBIOS text is not dropped when Secure Boot is on.
TEST_F(Append, SecureBootDoesNotStopTheExtraText) {
  set_secure_boot(fw);
  oem_strings({"io.vantrel.stub.kernel-cmdline-extra=extra"});
  EXPECT_EQ(append(u"base", nullptr), u"base extra");
}

}  // namespace
