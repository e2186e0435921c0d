// The main flow against the fake firmware: a synthetic stub image in memory, its sections found,
// the command line and initrd pieces handed to the kernel start, and everything released after.
#include "boot/flow/main.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot/image/kernel-start.h"
#include "boot/image/pe-image-builder.h"
#include "efi/media/initrd-media.h"
#include "fake/storage/fake-device-path.h"
#include "fake/firmware/fake-firmware.h"
#include "fake/trust/fake-tpm.h"

namespace {

using test::build_pe_image;
using test::bytes_of;
using test::PeSection;

// A small but well-formed PE image, because the contents of ".tavik" are themselves loaded and
// started as an image.
std::vector<uint8_t> kernel_image() { return build_pe_image({{".text", bytes_of("kernel")}}); }

std::vector<uint8_t> options_of(const std::u16string &s) { return fake::utf16_bytes(s); }

// What the started kernel could see, copied while it "runs": the stub releases its buffers once
// the start returns, so the tests must not read them afterwards.
struct Boot {
  std::u16string cmdline;
  bool has_initrd = false;
  std::string initrd;
  // Kept for comparing addresses, which tells a section handed over in place from a joined copy.
  // It is not to be dereferenced after the run.
  const void *initrd_address = nullptr;
};

class Run : public ::testing::Test {
 protected:
  fake::Firmware fw;
  // The loaded image points into image and options, so both are members that last through
  // stub::run and not locals of start().
  std::vector<uint8_t> image;
  std::vector<uint8_t> options;
  Boot boot;
  EFI_HANDLE handle = nullptr;

  void SetUp() override {
    // Stands in for the kernel's entry point: it runs inside the stub's start call, the one moment
    // when the command line and the initrd protocol are both available.
    fw.images.on_start = [this](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL &li) {
      if (li.LoadOptions) boot.cmdline = static_cast<const char16_t *>(li.LoadOptions);
      // LocateDevicePath moves the pointer it is given, so it gets a local one and the shared
      // constant path stays as it was.
      auto *path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(&initrd_device_path_bytes.Vendor.Header);
      EFI_HANDLE h;
      // No handle with this path means that no initrd was offered, and has_initrd stays false.
      if (stub::BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &h) != EFI_SUCCESS) return;
      void *lf;
      stub::BS->HandleProtocol(h, &EFI_LOAD_FILE2_PROTOCOL_GUID, &lf);
      // Reads the address and length straight from the stub's own loader object instead of calling
      // its load function. This relies on the interface pointer being the address of a
      // stub::initrd_loader.
      auto *loader = static_cast<stub::initrd_loader *>(lf);
      boot.has_initrd = true;
      boot.initrd_address = reinterpret_cast<const void *>(loader->address);
      boot.initrd.assign(reinterpret_cast<const char *>(loader->address), loader->length);
    };
  }

  // Builds the image, registers it as loaded and returns the status of stub::run. Empty
  // load_options leave the LoadOptions fields untouched, which stands for a boot without passed
  // options.
  EFI_STATUS start(std::vector<PeSection> sections, std::u16string load_options = u"") {
    image = build_pe_image(sections);
    handle = fw.images.add_loaded_image(image.data(), image.size());
    if (!load_options.empty()) {
      options = options_of(load_options);
      fw.images.loaded_image(handle)->LoadOptions = options.data();
      fw.images.loaded_image(handle)->LoadOptionsSize = static_cast<uint32_t>(options.size());
    }
    return stub::run(handle);
  }
};

TEST_F(Run, EmbeddedCommandLineAndJoinedInitrd) {
  EXPECT_EQ(start({{".tavik", kernel_image()},
                   {".cmdline", bytes_of("  console=ttyS0\tquiet \n")},
                   {".initrd", bytes_of("initrd")},
                   {".ucode", bytes_of("ucode")},
                   {".osrel", bytes_of("ID=test\n")}}),
            EFI_SUCCESS);
  EXPECT_EQ(boot.cmdline, u"console=ttyS0 quiet");
  // Microcode first, each piece padded to 4 bytes, then ".osrel" as a one-file archive.
  EXPECT_EQ(boot.initrd.substr(0, 16), std::string("ucode\0\0\0initrd\0\0", 16));
  // Offset 16 is "ucode" padded from 5 to 8 bytes plus "initrd" padded from 6 to 8. "070701" is
  // the magic number of the cpio "newc" format.
  EXPECT_EQ(boot.initrd.substr(16, 6), "070701");
  // The length is given because the text holds a NUL: 17 characters of name, the NUL and 8 bytes
  // of content make 26. The content follows directly since the 110-byte cpio header and the 18
  // bytes of name end on a multiple of 4.
  EXPECT_NE(boot.initrd.find(std::string(".extra/os-release\0ID=test\n", 26)), std::string::npos);
  EXPECT_EQ(boot.initrd.size() % 4, 0u);
  EXPECT_EQ(fw.memory_problems(), "");
  // The joined initrd is the one page allocation of the run, asked for below 4 GiB.
  ASSERT_EQ(fw.pages.requests.size(), 1u);
  EXPECT_EQ(fw.pages.requests[0].type, AllocateMaxAddress);
  EXPECT_EQ(fw.pages.requests[0].address, 0xFFFFFFFFu);
  EXPECT_EQ(fw.pages.requests[0].memory_type, EfiLoaderData);
}

// The request with an address limit is refused, so a second one without a limit must follow. The
// fake records the refused request too, hence two entries.
TEST_F(Run, JoinFallsBackToAnyAddress) {
  fw.pages.max_address_policy = fake::MaxAddressPolicy::fail;
  start({{".tavik", kernel_image()}, {".initrd", bytes_of("abcde")}, {".ucode", bytes_of("u")}});
  EXPECT_EQ(boot.initrd, std::string("u\0\0\0abcde\0\0\0", 12));
  ASSERT_EQ(fw.pages.requests.size(), 2u);
  EXPECT_EQ(fw.pages.requests[1].type, AllocateAnyPages);
  EXPECT_EQ(fw.memory_problems(), "");
}

// With one piece there is nothing to join, so no pages are allocated.
TEST_F(Run, SingleInitrdIsHandedOverInPlace) {
  start({{".tavik", kernel_image()}, {".initrd", bytes_of("only")}});
  EXPECT_EQ(boot.initrd, "only");
  // The section itself, not a copy: it follows the two pages of ".tavik".
  EXPECT_EQ(boot.initrd_address, image.data() + 0x3000);
  EXPECT_TRUE(fw.pages.requests.empty());
}

TEST_F(Run, NoInitrdNoCommandLine) {
  EXPECT_EQ(start({{".tavik", kernel_image()}}), EFI_SUCCESS);
  EXPECT_FALSE(boot.has_initrd);
  ASSERT_EQ(fw.images.start_calls.size(), 1u);
  EXPECT_TRUE(fw.images.start_calls[0].load_options.empty());
}

// Passed options replace the embedded text as a whole. Sanitising trims the ends but keeps the
// double space in the middle.
TEST_F(Run, PassedOptionsWinOverTheEmbeddedCommandLine) {
  start({{".tavik", kernel_image()}, {".cmdline", bytes_of("embedded")}}, u" passed  options ");
  EXPECT_EQ(boot.cmdline, u"passed  options");
}

TEST_F(Run, Profiles) {
  // Sections before the first ".profile" form the base, and each ".profile" opens a group that
  // runs to the next one. Profile 0 has no ".initrd" of its own and takes the base one, while
  // profile 1 replaces both the base command line and the base initrd.
  std::vector<PeSection> sections = {
      {".tavik", kernel_image()},         {".cmdline", bytes_of("base")},  {".initrd", bytes_of("base-initrd")},
      {".profile", bytes_of("ID=zero")},  {".cmdline", bytes_of("zero")},
      {".profile", bytes_of("ID=one")},   {".cmdline", bytes_of("one")},   {".initrd", bytes_of("one-initrd")},
  };
  struct Case {
    std::u16string options;
    std::u16string cmdline;
    std::string initrd;
    std::string profile_text;
  } cases[] = {
      {u"", u"zero", "base-initrd", "ID=zero"},  // profile 0 by default
      {u"@1", u"one", "one-initrd", "ID=one"},
      {u"@1 extra", u"extra", "one-initrd", "ID=one"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.options.begin(), c.options.end()));
    // The start callback fills in what it finds and clears nothing, so results of the previous
    // case would otherwise remain.
    boot = {};
    EXPECT_EQ(start(sections, c.options), EFI_SUCCESS);
    EXPECT_EQ(boot.cmdline, c.cmdline);
    // The profile's own ".initrd", then the selected ".profile" as a one-file archive.
    EXPECT_EQ(boot.initrd.substr(0, c.initrd.size()), c.initrd);
    EXPECT_NE(boot.initrd.find(".extra/profile"), std::string::npos) << c.profile_text;
    EXPECT_NE(boot.initrd.find(c.profile_text), std::string::npos);
  }
}

TEST_F(Run, BaseSectionsAlone) {
  // Profile UINT32_MAX: the base group only, so no ".profile" archive and the base ".initrd" in place.
  EXPECT_EQ(start({{".tavik", kernel_image()},
                   {".cmdline", bytes_of("base")},
                   {".initrd", bytes_of("base-initrd")},
                   {".profile", bytes_of("ID=zero")},
                   {".cmdline", bytes_of("zero")}},
                  u"@4294967295"),
            EFI_SUCCESS);
  // The profile word leaves no text behind it, so the embedded command line applies, and it is the
  // base one, not "zero" from the first profile.
  EXPECT_EQ(boot.cmdline, u"base");
  // Comparing the whole initrd, not a prefix, shows that no archive was appended.
  EXPECT_EQ(boot.initrd, "base-initrd");
}

// Asking for profile 1 in an image without ".profile" is an error, whereas profile 0 boots the
// same kind of image. The run ends before the kernel image is loaded.
TEST_F(Run, MissingProfile) {
  EXPECT_EQ(start({{".tavik", kernel_image()}}, u"@1 quiet"), EFI_NOT_FOUND);
  EXPECT_NE(fw.console_utf8().find("Unable to locate embedded per-profile PE sections: Not found"), std::string::npos);
  EXPECT_TRUE(fw.images.load_calls.empty());
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST_F(Run, MissingTavik) {
  EXPECT_EQ(start({{".cmdline", bytes_of("x")}}), EFI_NOT_FOUND);
  EXPECT_NE(fw.console_utf8().find("Image lacks .tavik section."), std::string::npos);
  EXPECT_EQ(fw.memory_problems(), "");
}

// Registers the bytes directly, since start() would wrap them in a valid PE image.
TEST_F(Run, BadOwnImage) {
  image = bytes_of("not a PE image at all, but long enough to hold a DOS header.......");
  handle = fw.images.add_loaded_image(image.data(), image.size());
  EXPECT_EQ(stub::run(handle), EFI_LOAD_ERROR);
  EXPECT_NE(fw.console_utf8().find("Unable to locate PE section table: Load error"), std::string::npos);
}

// The handle exists but has no loaded image protocol on it, so the status of the failed lookup is
// returned.
TEST_F(Run, NoLoadedImage) {
  EXPECT_EQ(stub::run(fw.new_handle()), EFI_UNSUPPORTED);
  EXPECT_NE(fw.console_utf8().find("Error getting a LoadedImageProtocol handle: Unsupported"), std::string::npos);
}

// Profile 1 is selected, so "ID=zero" makes no event. The embedded "base" is measured although the
// passed "quiet" is what the kernel gets. Four sections with two events each, plus the profile and
// the options, make 10.
TEST_F(Run, MeasuresSectionsAndProfile) {
  fake::Tcg2 tpm;
  tpm.install(fw.protocols);
  // Kept in a variable because the same bytes are expected again as the content event of ".tavik".
  std::vector<uint8_t> kernel = kernel_image();
  EXPECT_EQ(start({{".tavik", kernel},
                   {".pcrsig", bytes_of("{}")},
                   {".cmdline", bytes_of("base")},
                   {".profile", bytes_of("ID=zero")},
                   {".profile", bytes_of("ID=one")},
                   {".osrel", bytes_of("ID=test")}},
                  u"@1 quiet"),
            EFI_SUCCESS);
  // The profile first (PCR 12, tagged), then each present section in the order of the known
  // section names (not the image's), name then content, ".pcrsig" never; then the passed options.
  struct Want {
    uint32_t pcr;
    std::u16string description;
    std::vector<uint8_t> data;
  } want[] = {
      {12, u"1", {'1', 0, 0, 0}},
      {11, u".tavik", bytes_of(std::string(".tavik\0", 7))},
      {11, u".tavik", kernel},
      {11, u".osrel", bytes_of(std::string(".osrel\0", 7))},
      {11, u".osrel", bytes_of("ID=test")},
      {11, u".cmdline", bytes_of(std::string(".cmdline\0", 9))},
      {11, u".cmdline", bytes_of("base")},
      {11, u".profile", bytes_of(std::string(".profile\0", 9))},
      {11, u".profile", bytes_of("ID=one")},
      {12, u"quiet", {'q', 0, 'u', 0, 'i', 0, 'e', 0, 't', 0, 0, 0}},
  };
  // Stops the test on a different count, because the loop below indexes both lists together.
  ASSERT_EQ(tpm.events.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tpm.events[i].index(), want[i].pcr);
    EXPECT_EQ(tpm.events[i].description16(), want[i].description);
    EXPECT_EQ(tpm.events[i].data, want[i].data);
  }
  EXPECT_EQ(tpm.events[0].tag_id(), 0x13AED6DBu);
  EXPECT_EQ(boot.cmdline, u"quiet");
  EXPECT_EQ(fw.memory_problems(), "");
}

// The two events are the name and the content of ".tavik". A measured profile would come before
// them, in PCR 12.
TEST_F(Run, ProfileZeroIsNotMeasured) {
  fake::Tcg2 tpm;
  tpm.install(fw.protocols);
  start({{".tavik", kernel_image()}});
  ASSERT_EQ(tpm.events.size(), 2u);
  EXPECT_EQ(tpm.events[0].index(), 11u);
}

// Calls the entry point itself, as start() goes straight to stub::run. The image has no ".tavik",
// which logs one message and gives the status that efi_main must pass on.
TEST_F(Run, EfiMainPausesForMessagesAndReturnsTheStatus) {
  image = build_pe_image({{".cmdline", bytes_of("x")}});
  handle = fw.images.add_loaded_image(image.data(), image.size());
  EXPECT_EQ(efi_main(handle, &fw.system_table), EFI_NOT_FOUND);
  EXPECT_EQ(fw.total_stall_us(), 2'500'000u);  // one message
}

}  // namespace
