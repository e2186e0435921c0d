// Addons: which directory entries are loaded and in what order, what is taken from each one and
// what passes one over, the shim road under Secure Boot, and the failures that end a directory.
#include "boot/image/addons.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "boot/core/memory.h"
#include "boot/image/pe.h"
#include "boot/image/pe-image-builder.h"
#include "efi/tables/variables.h"
#include "fake/storage/fake-device-path.h"
#include "fake/storage/fake-file-system.h"
#include "fake/firmware/fake-firmware.h"
#include "fake/trust/fake-security.h"

namespace {

using test::build_pe_image;
using test::bytes_of;
using test::PeSection;

constexpr const char16_t *kGlobal = u"\\loader\\addons";

std::string utf8_of(const char16_t *s) {
  std::string out;
  for (; s && *s; s++) out += static_cast<char>(*s);
  return out;
}

// A directory of its own for case n of a table.
std::u16string case_dir(int n) { return u"\\case" + std::u16string(1, static_cast<char16_t>(u'a' + n)); }

std::string blob_of(const stub::named_addon &a) { return {static_cast<const char *>(a.blob), a.blob_size}; }

// Runs f, which must halt with an assertion on expr.
template <typename F>
void expect_assertion(fake::Firmware &fw, const std::string &expr, F f) {
  EXPECT_THROW(f(), fake::Halted) << expr;
  EXPECT_NE(fw.console_utf8().find("Assertion '" + expr + "' failed at "), std::string::npos) << fw.console_utf8();
}

// The stub loaded from a volume that holds the addons. LoadImage by path reads the file the path
// names from that volume, as firmware does, so the addon's image lies in the fake's own memory and
// goes away when it is unloaded.
class Addons : public ::testing::Test {
 public:  // the case tables' setup functions reach in
  fake::Firmware fw;
  fake::FileSystem fs;
  EFI_HANDLE volume = fs.install();
  fake::DevicePath volume_path = std::move(fake::DevicePath().hard_drive({0x42, 0x17}).end());
  std::vector<uint8_t> stub_bytes = build_pe_image({{".tavik", bytes_of("kernel")}});
  EFI_HANDLE stub_image = fw.images.add_loaded_image(stub_bytes.data(), stub_bytes.size());
  EFI_LOADED_IMAGE_PROTOCOL *loaded_image = fw.images.loaded_image(stub_image);
  stub::addon_results results = {};

 protected:
  void SetUp() override {
    fw.protocols.install(volume, EFI_DEVICE_PATH_PROTOCOL_GUID, volume_path.get());
    loaded_image->DeviceHandle = volume;
    fw.images.on_load_from_path = [this](const fake::LoadImageCall &call, std::vector<uint8_t> *content) {
      const fake::FileNode *file = file_of(call.device_path);
      if (!file) return EFI_NOT_FOUND;
      if (file->read_status) return *file->read_status;
      *content = file->data;
      return EFI_SUCCESS;
    };
  }

  void TearDown() override {
    stub::addon_results_free(&results);
    EXPECT_EQ(fw.memory_problems(), "");
    EXPECT_EQ(fs.open_handles(), 0u);
    EXPECT_EQ(fw.images.live_count(), 1u);  // the stub alone: every addon was unloaded
    EXPECT_TRUE(fw.images.start_calls.empty());
  }

  // The path of a file on the volume, as the stub must build it.
  std::vector<uint8_t> path_on_volume(std::u16string_view file) {
    std::vector<uint8_t> path(volume_path.bytes().begin(), volume_path.bytes().end() - 4);
    std::vector<uint8_t> tail = fake::DevicePath().file(file).end().bytes();
    path.insert(path.end(), tail.begin(), tail.end());
    return path;
  }

  // The name in the one file-path node after the volume's nodes, or empty.
  std::u16string file_name_of(const std::vector<uint8_t> &path) {
    size_t prefix = volume_path.size() - 4;
    if (path.size() < prefix + 8 || std::memcmp(path.data(), volume_path.bytes().data(), prefix) != 0) return {};
    const uint8_t *node = path.data() + prefix;
    size_t length = node[2] | (node[3] << 8);
    if (node[0] != MEDIA_DEVICE_PATH || node[1] != MEDIA_FILEPATH_DP || path.size() != prefix + length + 4) return {};
    std::u16string name;
    for (size_t i = 4; i + 1 < length; i += 2) {
      auto c = static_cast<char16_t>(node[i] | (node[i + 1] << 8));
      if (c == 0) break;
      name += c;
    }
    return name;
  }

  const fake::FileNode *file_of(const std::vector<uint8_t> &path) {
    std::u16string name = file_name_of(path);
    const fake::FileNode *file = name.empty() ? nullptr : fs.find(name);
    return file && !file->directory ? file : nullptr;
  }


 public:
  void add_addon(std::u16string_view path, const std::vector<PeSection> &sections) {
    fs.add_file(path, build_pe_image(sections));
  }


 protected:
  EFI_STATUS load(std::u16string_view prefix = kGlobal, const char *uname = nullptr) {
    std::u16string p(prefix);
    return stub::load_addons(stub_image, loaded_image, p.c_str(), uname, &results.cmdline, &results.devicetree_addons,
                             &results.n_devicetree_addons, &results.initrd_addons, &results.n_initrd_addons,
                             &results.ucode_addons, &results.n_ucode_addons);
  }

  // The file names LoadImage was asked for, in order.
  std::vector<std::u16string> loaded_files() {
    std::vector<std::u16string> names;
    for (const fake::LoadImageCall &c : fw.images.load_calls) names.push_back(file_name_of(c.device_path));
    return names;
  }

  std::string log() const { return fw.console_utf8(); }
  bool logged(const std::string &message) const { return log().find(message) != std::string::npos; }
};

std::vector<std::u16string> names_of(const stub::named_addon *a, size_t n) {
  std::vector<std::u16string> names;
  for (size_t i = 0; i < n; i++) names.push_back(a[i].file_name);
  return names;
}

TEST_F(Addons, SelectsAddonFilesAndLoadsThemInCodeUnitOrder) {
  const std::u16string name255 = std::u16string(245, u'a') + u".addon.efi";
  const std::u16string name256 = std::u16string(246, u'a') + u".addon.efi";
  for (std::u16string name : {u"B.addon.efi", u"a.addon.efi", u".x.addon.efi", u"c.ADDON.EFI", u"e.efi",
                              u"\u00e9.addon.efi", u"addon.efi", u"f.addon.efi.bak"})
    add_addon(std::u16string(kGlobal) + u"\\" + name, {{".cmdline", bytes_of("x")}});
  fs.add_directory(u"\\loader\\addons\\d.addon.efi");
  add_addon(std::u16string(kGlobal) + u"\\" + name255, {{".cmdline", bytes_of("x")}});
  add_addon(std::u16string(kGlobal) + u"\\" + name256, {{".cmdline", bytes_of("x")}});
  ASSERT_EQ(name255.size(), 255u);

  EXPECT_EQ(load(), EFI_SUCCESS);
  // Upper case sorts before lower case; '.' before letters.
  std::vector<std::u16string> want;
  for (const std::u16string &n : {std::u16string(u"B.addon.efi"), std::u16string(u"a.addon.efi"), name255,
                                  std::u16string(u"c.ADDON.EFI")})
    want.push_back(std::u16string(kGlobal) + u"\\" + n);
  EXPECT_EQ(loaded_files(), want);
  EXPECT_EQ(log(), "");  // entries are passed over silently
  EXPECT_EQ(utf8_of(results.cmdline), "x x x x");
}

// LoadImage gets the volume's path with one file-path node for the addon, from the stub as parent
// and with no buffer, so that the firmware reads and verifies the file itself. The addon is never
// started and is unloaded once its sections are copied.
TEST_F(Addons, LoadsByFilePathAndUnloadsAfterCopying) {
  add_addon(u"\\loader\\addons\\a.addon.efi", {{".initrd", bytes_of("INITRD")}});
  EXPECT_EQ(load(), EFI_SUCCESS);

  ASSERT_EQ(fw.images.load_calls.size(), 1u);
  const fake::LoadImageCall &call = fw.images.load_calls[0];
  EXPECT_FALSE(call.boot_policy);
  EXPECT_EQ(call.parent, stub_image);
  EXPECT_EQ(call.device_path, path_on_volume(u"\\loader\\addons\\a.addon.efi"));
  EXPECT_EQ(call.source, nullptr);
  EXPECT_EQ(call.size, 0u);
  EXPECT_EQ(fw.images.unload_calls, std::vector<EFI_HANDLE>{call.image});
  // The blob outlives the image: a copy, not a pointer into it.
  ASSERT_EQ(results.n_initrd_addons, 1u);
  EXPECT_EQ(blob_of(results.initrd_addons[0]), "INITRD");
}

TEST_F(Addons, CollectsDevicetreesInitrdsAndMicrocodeUnderTheirFileNames) {
  add_addon(u"\\loader\\addons\\a.addon.efi", {{".cmdline", bytes_of("a=1")},
                                              {".dtb", bytes_of("DTB-A")},
                                              {".initrd", bytes_of("INITRD-A")},
                                              {".ucode", bytes_of("UCODE-A")}});
  // A ".dtbauto" that suits no machine here is not found, so ".dtb" stands.
  add_addon(u"\\loader\\addons\\b.addon.efi",
            {{".dtbauto", bytes_of("AUTO-B")}, {".dtb", bytes_of("DTB-B")}, {".initrd", bytes_of("INITRD-B")}});
  add_addon(u"\\loader\\addons\\c.addon.efi", {{".ucode", bytes_of("UCODE-C")}, {".osrel", bytes_of("x")}});

  EXPECT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(log(), "");
  EXPECT_EQ(utf8_of(results.cmdline), "a=1");

  ASSERT_EQ(results.n_devicetree_addons, 2u);
  EXPECT_EQ(names_of(results.devicetree_addons, 2), (std::vector<std::u16string>{u"a.addon.efi", u"b.addon.efi"}));
  EXPECT_EQ(blob_of(results.devicetree_addons[0]), "DTB-A");
  EXPECT_EQ(blob_of(results.devicetree_addons[1]), "DTB-B");

  ASSERT_EQ(results.n_initrd_addons, 2u);
  EXPECT_EQ(names_of(results.initrd_addons, 2), (std::vector<std::u16string>{u"a.addon.efi", u"b.addon.efi"}));
  EXPECT_EQ(blob_of(results.initrd_addons[0]), "INITRD-A");
  EXPECT_EQ(blob_of(results.initrd_addons[1]), "INITRD-B");

  ASSERT_EQ(results.n_ucode_addons, 2u);
  EXPECT_EQ(names_of(results.ucode_addons, 2), (std::vector<std::u16string>{u"a.addon.efi", u"c.addon.efi"}));
  EXPECT_EQ(blob_of(results.ucode_addons[0]), "UCODE-A");
  EXPECT_EQ(blob_of(results.ucode_addons[1]), "UCODE-C");
}

TEST_F(Addons, JoinsSanitisedCommandLines) {
  struct Case {
    std::vector<std::optional<std::string>> texts;  // one addon each; nullopt: an initrd only
    std::optional<std::u16string> want;
  } cases[] = {
      {{"x=1", "y=2"}, u"x=1 y=2"},
      {{" \t\n", "y=2"}, u"y=2"},
      {{"x=1", " \t"}, u"x=1 "},  // the trailing blank goes when the kernel command line is sanitised
      {{"  a\tb\r\n", std::nullopt, "c  d "}, u"a b c  d"},
      {{"caf\xc3\xa9"}, u"caf\u00e9"},
      {{std::nullopt}, std::nullopt},
      {{}, std::nullopt},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(n);
    std::u16string dir = case_dir(n++);
    fs.add_directory(dir);
    for (size_t i = 0; i < c.texts.size(); i++) {
      std::u16string path = dir + u"\\" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u".addon.efi";
      if (c.texts[i])
        add_addon(path, {{".cmdline", bytes_of(*c.texts[i])}});
      else
        add_addon(path, {{".initrd", bytes_of("i")}});
    }
    EXPECT_EQ(load(dir), EFI_SUCCESS);
    if (c.want)
      EXPECT_EQ(std::u16string(results.cmdline ? results.cmdline : u"<none>"), *c.want);
    else
      EXPECT_EQ(results.cmdline, nullptr);
    stub::addon_results_free(&results);
  }
  EXPECT_EQ(log(), "");
}

// Each rejected addon is named in an error and leaves every output alone; the next one is still
// taken.
TEST_F(Addons, PassesOverWhatIsNoUsableAddon) {
  std::vector<uint8_t> not_pe = build_pe_image({{".cmdline", bytes_of("bad")}});
  not_pe[0x41] = 'X';  // "PX\0\0"
  struct Case {
    const char *name;
    std::vector<uint8_t> image;
    std::string message;
  } cases[] = {
      {"no known section", build_pe_image({{".text", bytes_of("code")}, {".sbat", bytes_of("s")}}),
       "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in a.addon.efi, ignoring: Not found"},
      {"only a kernel image", build_pe_image({{".tavik", bytes_of("kernel")}}),
       "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in a.addon.efi, ignoring: Not found"},
      {"only a .dtbauto that suits nothing here", build_pe_image({{".dtbauto", bytes_of("dt")}}),
       "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in a.addon.efi, ignoring: Not found"},
      {"bad PE headers", not_pe,
       "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in a.addon.efi, ignoring: Load error"},
      {"a full unified image",
       build_pe_image({{".tavik", bytes_of("kernel")}, {".cmdline", bytes_of("bad")}, {".initrd", bytes_of("i")}}),
       "a.addon.efi is a UKI, not an addon, ignoring."},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fw.console.clear();
    std::u16string dir = case_dir(n++);
    fs.add_file(dir + u"\\a.addon.efi", c.image);
    add_addon(dir + u"\\b.addon.efi", {{".cmdline", bytes_of("ok")}});
    EXPECT_EQ(load(dir), EFI_SUCCESS);
    EXPECT_TRUE(logged(c.message)) << log();
    EXPECT_EQ(utf8_of(results.cmdline), "ok");
    EXPECT_EQ(results.n_devicetree_addons + results.n_initrd_addons + results.n_ucode_addons, 0u);
    stub::addon_results_free(&results);
  }
}

// An addon built for another kernel release is passed over. The comparison runs over the
// section's bytes: a section holding the start of the release without a NUL passes.
TEST_F(Addons, UnameMustMatchTheImagesRelease) {
  using namespace std::string_literals;
  struct Case {
    const char *image_uname;
    std::optional<std::string> addon_uname;
    bool taken;
  } cases[] = {
      {"6.1.2-x", "6.1.2-x", true},
      {"6.1.2-x", "6.1.2-x\0\0\0"s, true},  // NUL-padded section
      {"6.1.2-x", "6.1.2", true},
      {"6.1.2-x", "6.1.2\0"s, false},  // a NUL where the release goes on
      {"6.1.2-x", "6.1.3", false},
      {"6.1.2-x", "6.1.2-xy", false},
      {"6.1.2-x", "6.1.2-x\0junk"s, true},  // the text ends at its NUL
      {"6.1.2-x", std::nullopt, true},
      {nullptr, "6.1.3", true},
      {nullptr, std::nullopt, true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(n);
    fw.console.clear();
    std::u16string dir = case_dir(n++);
    std::vector<PeSection> sections = {{".initrd", bytes_of("i")}};
    if (c.addon_uname) sections.push_back({".uname", bytes_of(*c.addon_uname)});
    add_addon(dir + u"\\a.addon.efi", sections);
    EXPECT_EQ(load(dir, c.image_uname), EFI_SUCCESS);
    EXPECT_EQ(results.n_initrd_addons, c.taken ? 1u : 0u);
    EXPECT_EQ(logged(".uname mismatch between a.addon.efi and UKI, ignoring"), !c.taken) << log();
    stub::addon_results_free(&results);
  }
}

TEST_F(Addons, NothingToLoadIsNoError) {
  struct Case {
    const char *name;
    std::function<void(Addons &)> setup;
  } cases[] = {
      {"no device handle", [](Addons &t) { t.loaded_image->DeviceHandle = nullptr; }},
      {"no file system on the device", [](Addons &t) { t.loaded_image->DeviceHandle = t.fw.new_handle(); }},
      {"no addons directory", [](Addons &) {}},
      {"an empty addons directory", [](Addons &t) { t.fs.add_directory(kGlobal); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    loaded_image->DeviceHandle = volume;
    c.setup(*this);
    EXPECT_EQ(load(), EFI_SUCCESS);
    EXPECT_TRUE(fw.images.load_calls.empty());
    EXPECT_EQ(log(), "");
    EXPECT_EQ(results.cmdline, nullptr);
  }
}

TEST_F(Addons, DirectoryFailuresEndTheCallWithTheirStatus) {
  struct Case {
    const char *name;
    std::function<void(Addons &, const std::u16string &dir)> setup;
    EFI_STATUS status;
    std::string message;  // "<dir>" stands for the directory
  } cases[] = {
      {"the volume does not open", [](Addons &t, auto &) { t.fs.open_volume_status = EFI_MEDIA_CHANGED; },
       EFI_MEDIA_CHANGED, "Unable to open root directory: Media changed"},
      {"the prefix is a file", [](Addons &t, auto &dir) { t.fs.add_file(dir, "not a directory"); }, EFI_LOAD_ERROR,
       "Failed to open addons directory '<dir>': Load error"},
      {"the directory has no information",
       [](Addons &t, auto &dir) { t.fs.add_directory(dir).info_status = EFI_DEVICE_ERROR; }, EFI_DEVICE_ERROR,
       "Failed to open addons directory '<dir>': Device error"},
      {"the directory does not read",
       [](Addons &t, auto &dir) {
         t.add_addon(dir + u"\\a.addon.efi", {{".cmdline", bytes_of("a")}});
         t.add_addon(dir + u"\\b.addon.efi", {{".cmdline", bytes_of("b")}});
         fake::FileNode *node = t.fs.find(dir);
         node->read_status = EFI_VOLUME_CORRUPTED;
         node->read_fail_after = 1;  // after the first entry
       },
       EFI_VOLUME_CORRUPTED, "Failed to read addons directory of loaded image: Volume corrupt"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fw.console.clear();
    fs.open_volume_status.reset();
    std::u16string dir = case_dir(n++);
    c.setup(*this, dir);
    EXPECT_EQ(load(dir), c.status);
    std::string message = c.message;
    if (size_t at = message.find("<dir>"); at != std::string::npos) message.replace(at, 5, utf8_of(dir.c_str()));
    EXPECT_TRUE(logged(message)) << log();
    EXPECT_TRUE(fw.images.load_calls.empty());
    EXPECT_EQ(results.cmdline, nullptr);
    EXPECT_EQ(fs.open_handles(), 0u);
  }
  fs.open_volume_status.reset();
}

// Replaces the firmware's HandleProtocol to withhold the loaded-image record of the n-th image that
// LoadImage makes, as firmware that lost it would.
class LoadedImageWithheld {
 public:
  LoadedImageWithheld(fake::Firmware &fw, size_t nth) : fw_(fw), nth_(nth), saved_(fw.boot_services.HandleProtocol) {
    live_ = this;
    fw.boot_services.HandleProtocol = handle_protocol;
  }
  ~LoadedImageWithheld() {
    fw_.boot_services.HandleProtocol = saved_;
    live_ = nullptr;
  }

 private:
  static EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface) {
    const std::vector<fake::LoadImageCall> &loads = live_->fw_.images.load_calls;
    if (*guid == EFI_LOADED_IMAGE_PROTOCOL_GUID && loads.size() == live_->nth_ && handle == loads.back().image)
      return EFI_UNSUPPORTED;
    return live_->saved_(handle, guid, interface);
  }
  static inline LoadedImageWithheld *live_ = nullptr;
  fake::Firmware &fw_;
  size_t nth_;
  decltype(EFI_BOOT_SERVICES::HandleProtocol) saved_;
};

TEST_F(Addons, AddonFailures) {
  for (const char16_t *name : {u"a.addon.efi", u"b.addon.efi", u"c.addon.efi", u"d.addon.efi"})
    add_addon(std::u16string(kGlobal) + u"\\" + name, {{".cmdline", bytes_of(utf8_of(name).substr(0, 1))}});

  // A file that does not load is passed over.
  fs.find(u"\\loader\\addons\\a.addon.efi")->read_status = EFI_DEVICE_ERROR;
  {
    // An addon without its loaded-image record ends the directory; what came before stays.
    LoadedImageWithheld withheld(fw, 3);
    EXPECT_EQ(load(), EFI_UNSUPPORTED);
  }
  EXPECT_TRUE(logged("Failed to read 'a.addon.efi' from '\\loader\\addons\\a.addon.efi', ignoring: Device error"))
      << log();
  EXPECT_TRUE(logged("Failed to find protocol in c.addon.efi: Unsupported")) << log();
  EXPECT_EQ(loaded_files().size(), 3u);  // d is never loaded
  EXPECT_EQ(utf8_of(results.cmdline), "b");
  EXPECT_EQ(fw.images.unload_calls.size(), 2u);  // b and c
}

TEST_F(Addons, NoDevicePathForTheVolumeEndsTheCall) {
  add_addon(u"\\loader\\addons\\a.addon.efi", {{".cmdline", bytes_of("a")}});
  fw.protocols.uninstall(volume, EFI_DEVICE_PATH_PROTOCOL_GUID);
  EXPECT_EQ(load(), EFI_UNSUPPORTED);
  EXPECT_TRUE(logged("Error making device path for \\loader\\addons\\a.addon.efi: Unsupported")) << log();
  EXPECT_TRUE(fw.images.load_calls.empty());
}

TEST_F(Addons, FileDevicePath) {
  EFI_DEVICE_PATH_PROTOCOL *dp = nullptr;
  ASSERT_EQ(stub::make_file_device_path(volume, u"\\x\\y.efi", &dp), EFI_SUCCESS);
  EXPECT_EQ(fake::device_path_bytes(dp), path_on_volume(u"\\x\\y.efi"));
  stub::free(dp);

  // The node's 16-bit length holds the header, the path and its NUL: 32764 characters fit, one
  // more would wrap it.
  std::u16string longest(32764, u'x');
  ASSERT_EQ(stub::make_file_device_path(volume, longest.c_str(), &dp), EFI_SUCCESS);
  const uint8_t *node = reinterpret_cast<const uint8_t *>(dp) + volume_path.size() - 4;
  EXPECT_EQ(node[2] | (node[3] << 8), 65534);
  EXPECT_EQ(fake::device_path_bytes(dp), path_on_volume(longest));
  stub::free(dp);

  dp = nullptr;
  std::u16string too_long(32765, u'x');
  EXPECT_EQ(stub::make_file_device_path(volume, too_long.c_str(), &dp), EFI_INVALID_PARAMETER);
  EXPECT_EQ(dp, nullptr);
}

// Under Secure Boot with shim present, shim's verdict is asked for during exactly the addon's
// LoadImage; otherwise the firmware's verification stands alone. The firmware's own functions are
// back after every LoadImage, also a failed one, and a handle that a refused LoadImage still made is
// unloaded.
TEST_F(Addons, ShimVerifiesAddonsUnderSecureBoot) {
  struct Case {
    bool shim, secure_boot;
  } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  fw.images.security_violation_makes_handle = true;
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "shim " << c.shim << ", Secure Boot " << c.secure_boot);
    fw.console.clear();
    fw.images.load_calls.clear();
    fw.images.unload_calls.clear();
    fw.variables.set(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                     {static_cast<uint8_t>(c.secure_boot)});
    fake::SecurityProtocols protocols(fw, true, true);
    protocols.security_verdict = EFI_SECURITY_VIOLATION;
    protocols.security2_verdict = EFI_SECURITY_VIOLATION;
    std::optional<fake::ShimLock> shim;
    if (c.shim) shim.emplace(fw);

    std::u16string dir = case_dir(n++);
    add_addon(dir + u"\\a.addon.efi", {{".cmdline", bytes_of("signed")}});
    std::vector<uint8_t> file = fs.find(dir + u"\\a.addon.efi")->data;
    bool hooked = false;
    fw.images.on_load = [&](const fake::LoadImageCall &call) {
      hooked = !protocols.firmware_functions_in_place();
      std::vector<uint8_t> loaded = file;  // the firmware's own copy of the file
      return protocols.authenticate(call.device_path_pointer, loaded.data(), loaded.size(), false);
    };

    EXPECT_EQ(load(dir), EFI_SUCCESS);
    bool accepted = c.shim && c.secure_boot;
    EXPECT_EQ(hooked, accepted);
    EXPECT_TRUE(protocols.firmware_functions_in_place());
    if (accepted) {
      // Security2 gave the bytes; Security gave only the path, so the file was read from the volume.
      ASSERT_EQ(shim->calls.size(), 2u);
      EXPECT_EQ(shim->calls[1].bytes, file);
      EXPECT_EQ(utf8_of(results.cmdline), "signed");
    } else {
      if (shim) EXPECT_TRUE(shim->calls.empty());
      EXPECT_EQ(results.cmdline, nullptr);
      EXPECT_TRUE(logged("Failed to read 'a.addon.efi' from '" + utf8_of((dir + u"\\a.addon.efi").c_str()) +
                         "', ignoring: Security violation"))
          << log();
    }
    ASSERT_EQ(fw.images.load_calls.size(), 1u);
    EXPECT_NE(fw.images.load_calls[0].image, nullptr);
    EXPECT_EQ(fw.images.unload_calls, std::vector<EFI_HANDLE>{fw.images.load_calls[0].image});
    fw.images.on_load = nullptr;
    stub::addon_results_free(&results);
  }
}

// Shim itself refuses: LoadImage fails under the override, which is lifted all the same.
TEST_F(Addons, OverrideIsLiftedWhenLoadImageFails) {
  fw.variables.set(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                   {1});
  fake::SecurityProtocols protocols(fw, false, true);
  protocols.security2_verdict = EFI_ACCESS_DENIED;
  fake::ShimLock shim(fw, EFI_SECURITY_VIOLATION);
  add_addon(u"\\loader\\addons\\a.addon.efi", {{".cmdline", bytes_of("unsigned")}});
  add_addon(u"\\loader\\addons\\b.addon.efi", {{".cmdline", bytes_of("unsigned")}});
  std::vector<bool> hooked;
  fw.images.on_load = [&](const fake::LoadImageCall &call) {
    hooked.push_back(!protocols.firmware_functions_in_place());
    std::vector<uint8_t> loaded = file_of(call.device_path)->data;
    return protocols.authenticate(call.device_path_pointer, loaded.data(), loaded.size(), false);
  };

  EXPECT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(hooked, (std::vector<bool>{true, true}));
  EXPECT_TRUE(protocols.firmware_functions_in_place());
  EXPECT_EQ(protocols.security2_calls.size(), 2u);  // the firmware had the last word
  EXPECT_TRUE(logged("Failed to read 'b.addon.efi' from '\\loader\\addons\\b.addon.efi', ignoring: Access denied"))
      << log();
  EXPECT_EQ(results.cmdline, nullptr);
}

class AllAddons : public Addons {
 protected:
  fake::DevicePath image_path = std::move(fake::DevicePath().file(u"\\EFI\\images\\main.efi").end());
  static constexpr const char16_t *kOwn = u"\\EFI\\images\\main.efi.extra.d";

  void SetUp() override {
    Addons::SetUp();
    loaded_image->FilePath = image_path.get();
  }
};

TEST_F(AllAddons, GlobalAddonsComeFirst) {
  add_addon(u"\\loader\\addons\\z.addon.efi", {{".cmdline", bytes_of("global")}, {".initrd", bytes_of("G")}});
  add_addon(std::u16string(kOwn) + u"\\a.addon.efi", {{".cmdline", bytes_of("own")}, {".initrd", bytes_of("O")}});
  stub::load_all_addons(stub_image, loaded_image, nullptr, &results);
  EXPECT_EQ(log(), "");
  EXPECT_EQ(utf8_of(results.cmdline), "global own");
  ASSERT_EQ(results.n_initrd_addons, 2u);
  EXPECT_EQ(blob_of(results.initrd_addons[0]), "G");
  EXPECT_EQ(blob_of(results.initrd_addons[1]), "O");
}

TEST_F(AllAddons, NeitherDirectoryIsNoMessage) {
  stub::load_all_addons(stub_image, loaded_image, nullptr, &results);
  EXPECT_EQ(log(), "");
  EXPECT_EQ(results.cmdline, nullptr);
  EXPECT_EQ(results.n_devicetree_addons + results.n_initrd_addons + results.n_ucode_addons, 0u);
  // Without a file path of its own only the global directory is looked at.
  loaded_image->FilePath = nullptr;
  fs.opens.clear();
  stub::load_all_addons(stub_image, loaded_image, nullptr, &results);
  EXPECT_EQ(fs.opens, std::vector<std::u16string>{kGlobal});
}

TEST_F(AllAddons, AFailedGlobalDirectoryKeepsWhatItGaveAndTheImagesOwnIsStillRead) {
  for (const char16_t *name : {u"a.addon.efi", u"b.addon.efi", u"c.addon.efi"})
    add_addon(std::u16string(kGlobal) + u"\\" + name, {{".cmdline", bytes_of(utf8_of(name).substr(0, 1))}});
  add_addon(std::u16string(kOwn) + u"\\own.addon.efi", {{".cmdline", bytes_of("own")}});
  {
    LoadedImageWithheld withheld(fw, 3);
    stub::load_all_addons(stub_image, loaded_image, nullptr, &results);
  }
  EXPECT_TRUE(logged("Failed to find protocol in c.addon.efi: Unsupported")) << log();
  EXPECT_TRUE(logged("Error loading global addons, ignoring: Unsupported")) << log();
  EXPECT_EQ(utf8_of(results.cmdline), "a b own");

  // And a failing image directory is reported under its own name.
  stub::addon_results_free(&results);
  fw.console.clear();
  fs.find(kOwn)->info_status = EFI_DEVICE_ERROR;
  stub::load_all_addons(stub_image, loaded_image, nullptr, &results);
  EXPECT_TRUE(logged("Error loading UKI-specific addons, ignoring: Device error")) << log();
  EXPECT_EQ(utf8_of(results.cmdline), "a b c");
}

TEST(NamedAddon, FreeManyReleasesEverything) {
  fake::Firmware fw;
  constexpr size_t kCount = 3;
  auto *addons = stub::xnew<stub::named_addon>(kCount);
  for (size_t i = 0; i < kCount; i++)
    addons[i] = {.file_name = stub::xnew<CHAR16>(4), .blob = stub::xmalloc(10 + i), .blob_size = 10 + i};
  stub::named_addon_free_many(addons, kCount);
  stub::named_addon_free_many(nullptr, 0);
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST(AddonAssertions, Preconditions) {
  struct Case {
    std::string expr;
    std::function<void(fake::Firmware &)> call;
  } cases[] = {
      {"a || n == 0", [](fake::Firmware &) { stub::named_addon_free_many(nullptr, 1); }},
      {"stub_image",
       [](fake::Firmware &fw) {
         stub::addon_results r = {};
         EFI_LOADED_IMAGE_PROTOCOL li = {};
         (void)stub::load_addons(nullptr, &li, kGlobal, nullptr, &r.cmdline, &r.devicetree_addons,
                                 &r.n_devicetree_addons, &r.initrd_addons, &r.n_initrd_addons, &r.ucode_addons,
                                 &r.n_ucode_addons);
       }},
      {"loaded_image",
       [](fake::Firmware &fw) {
         stub::addon_results r = {};
         (void)stub::load_addons(fw.new_handle(), nullptr, kGlobal, nullptr, &r.cmdline, &r.devicetree_addons,
                                 &r.n_devicetree_addons, &r.initrd_addons, &r.n_initrd_addons, &r.ucode_addons,
                                 &r.n_ucode_addons);
       }},
      {"loaded_image", [](fake::Firmware &) { (void)stub::pe_section_to_str16(nullptr, {1, 0, 1, 0}); }},
      {"file",
       [](fake::Firmware &fw) {
         EFI_DEVICE_PATH_PROTOCOL *dp;
         (void)stub::make_file_device_path(fw.new_handle(), nullptr, &dp);
       }},
      // A device whose path protocol carries no path.
      {"dp",
       [](fake::Firmware &fw) {
         EFI_HANDLE device = fw.new_handle();
         fw.protocols.install(device, EFI_DEVICE_PATH_PROTOCOL_GUID, nullptr);
         EFI_DEVICE_PATH_PROTOCOL *dp;
         (void)stub::make_file_device_path(device, u"\\a.addon.efi", &dp);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expr);
    fake::Firmware fw;
    expect_assertion(fw, c.expr, [&] { c.call(fw); });
  }
}

}  // namespace
