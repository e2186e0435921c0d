// Starting the kernel image: the roads chosen from its PE headers, LoadImage under the payload path,
// LoadOptions, the LoadFile2 initrd and the clean-up after the kernel returns.
#include "boot/image/kernel-start.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/image/pe-image-builder.h"
#include "efi/media/initrd-media.h"
#include "efi/tables/variables.h"
#include "fake/firmware/fake-firmware.h"
#include "fake/trust/fake-security.h"

namespace {

using test::build_pe_image;
using test::bytes_of;

// Turns the path into bytes so that it can be compared by content with what the fake recorded,
// whatever address the stub used.
std::vector<uint8_t> vendor_path_bytes(const EFI_GUID &guid) {
  VENDOR_MEDIA_DEVICE_PATH dp = make_vendor_media_device_path(guid);
  std::vector<uint8_t> b(sizeof(dp));
  std::memcpy(b.data(), &dp, sizeof(dp));
  return b;
}

// The LoadFile2 protocol served on the initrd path, found the way the kernel image finds it.
EFI_LOAD_FILE2_PROTOCOL *find_initrd_protocol() {
  // LocateDevicePath moves the caller's pointer past the part it matched, so it gets a local
  // pointer and the constant stays as it is.
  auto *path = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(&initrd_device_path_bytes.Vendor.Header);
  EFI_HANDLE handle;
  // Returns nullptr both when no handle carries the path and when the handle does not answer, so
  // the tests also use this to show that nothing is registered.
  if (stub::BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle) != EFI_SUCCESS) return nullptr;
  void *lf;
  if (stub::BS->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &lf) != EFI_SUCCESS) return nullptr;
  return static_cast<EFI_LOAD_FILE2_PROTOCOL *>(lf);
}

// By default the kernel is an image that goes through LoadImage and StartImage. Tests replace
// kernel or set the fake's hooks and then call exec, which passes everything on by address.
class TavikExec : public ::testing::Test {
 protected:
  fake::Firmware fw;
  // Initialised from fw, so it has to be declared after it.
  EFI_HANDLE parent = fw.new_handle();
  std::vector<uint8_t> kernel = build_pe_image({{".text", bytes_of("code")}});
  std::vector<uint8_t> initrd_bytes = bytes_of("initrd!");
  std::u16string cmdline = u"console=ttyS0 quiet";

  // Built at each call, because tests assign or resize kernel and a stored address could then
  // dangle.
  stub::iovec kernel_iov() { return {kernel.data(), kernel.size()}; }
  stub::iovec initrd_iov() { return {initrd_bytes.data(), initrd_bytes.size()}; }
  EFI_STATUS exec(stub::iovec initrd) {
    return stub::tavik_exec(parent, cmdline.c_str(), kernel_iov(), initrd);
  }
};

TEST_F(TavikExec, NativeRoad) {
  // The initrd protocol exists only while the image runs, so the results are collected inside
  // on_start and checked after exec has returned.
  struct Seen {
    EFI_STATUS probe, read, policy;
    UINTN probe_size = 0, read_size = 0;
    std::string bytes;
    const void *options = nullptr;
  } seen = {};
  fw.images.on_start = [&](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL &li) {
    seen.options = li.LoadOptions;
    EFI_LOAD_FILE2_PROTOCOL *lf = find_initrd_protocol();
    // ASSERT_NE leaves only this lambda. The test goes on and then fails on the values that were
    // not filled in.
    ASSERT_NE(lf, nullptr);
    // A bare end node of four bytes, its length stored low byte first. It stands for the empty
    // path that remains once the vendor path has been matched.
    EFI_DEVICE_PATH_PROTOCOL end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
    // The usual two-step read: a null buffer of size 0 yields the required size, then a second
    // call with a buffer of that size gets the data.
    seen.probe = lf->LoadFile(lf, &end, FALSE, &seen.probe_size, nullptr);
    std::vector<char> buffer(seen.probe_size);
    seen.read_size = buffer.size();
    seen.read = lf->LoadFile(lf, &end, FALSE, &seen.read_size, buffer.data());
    seen.bytes.assign(buffer.begin(), buffer.end());
    UINTN size = 100;
    // The size would suffice, so only the TRUE boot policy can cause the refusal.
    seen.policy = lf->LoadFile(lf, &end, TRUE, &size, buffer.data());
  };
  // A status that is neither success nor EFI_UNSUPPORTED, to show that exec hands the kernel's
  // result back unchanged.
  fw.images.start_status = EFI_ABORTED;

  EXPECT_EQ(exec(initrd_iov()), EFI_ABORTED);

  ASSERT_EQ(fw.images.load_calls.size(), 1u);
  const fake::LoadImageCall &load = fw.images.load_calls[0];
  EXPECT_FALSE(load.boot_policy);
  EXPECT_EQ(load.parent, parent);
  EXPECT_EQ(load.device_path, vendor_path_bytes(stub::PAYLOAD_VENDOR_GUID));
  EXPECT_EQ(load.source, kernel.data());
  EXPECT_EQ(load.size, kernel.size());

  ASSERT_EQ(fw.images.start_calls.size(), 1u);
  EXPECT_EQ(fw.images.start_calls[0].load_options_text(), cmdline);
  // Counted in bytes with the terminator: 19 characters give (19 + 1) * 2 = 40.
  EXPECT_EQ(fw.images.start_calls[0].load_options.size(), (cmdline.size() + 1) * 2);
  EXPECT_EQ(seen.options, cmdline.c_str());  // the caller's buffer, not a copy

  EXPECT_EQ(seen.probe, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(seen.probe_size, initrd_bytes.size());
  EXPECT_EQ(seen.read, EFI_SUCCESS);
  EXPECT_EQ(seen.read_size, initrd_bytes.size());
  EXPECT_EQ(seen.bytes, "initrd!");
  EXPECT_EQ(seen.policy, EFI_UNSUPPORTED);

  EXPECT_NE(fw.console_utf8().find("@tavik_exec: Error starting kernel image: Aborted"), std::string::npos);
  // Clean-up: the protocol is gone, its record freed, the image unloaded.
  EXPECT_EQ(find_initrd_protocol(), nullptr);
  // Unloaded exactly once, using the handle that LoadImage produced.
  EXPECT_EQ(fw.images.unload_calls, std::vector<EFI_HANDLE>{fw.images.load_calls[0].image});
  EXPECT_EQ(fw.memory_problems(), "");
}

// Under Secure Boot the firmware would refuse the unsigned kernel image; the override lets exactly
// the ".tavik" bytes through, for this LoadImage only.
TEST_F(TavikExec, SecureBootLetsThePayloadThrough) {
  // With this variable set to 1 the stub installs its override; the next test leaves it out and
  // gets the firmware's verdict.
  fw.variables.set(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                   {1});
  fake::SecurityProtocols security(fw, true, true);
  // Both verdicts are a denial, so the load can succeed only through the stub's check.
  security.security_verdict = EFI_ACCESS_DENIED;
  security.security2_verdict = EFI_ACCESS_DENIED;
  bool hooked_during_load = false;
  // Plays the firmware's part in LoadImage. It passes on the original path pointer because
  // validate_payload compares addresses, and a copy with equal bytes would be refused.
  fw.images.on_load = [&](const fake::LoadImageCall &call) {
    // Sampled during the load, since the firmware's functions are back in place by the time exec
    // returns.
    hooked_during_load = !security.firmware_functions_in_place();
    return security.authenticate(call.device_path_pointer, const_cast<void *>(call.source), call.size, false);
  };
  EXPECT_EQ(exec({}), EFI_SUCCESS);
  EXPECT_TRUE(hooked_during_load);
  EXPECT_EQ(fw.images.start_calls.size(), 1u);
  EXPECT_TRUE(security.firmware_functions_in_place());
  // Any other image still meets the firmware's verdict.
  VENDOR_MEDIA_DEVICE_PATH other = make_vendor_media_device_path(stub::PAYLOAD_VENDOR_GUID);
  EXPECT_EQ(security.authenticate(&other.Vendor.Header, kernel.data(), kernel.size(), false), EFI_ACCESS_DENIED);
}

TEST_F(TavikExec, WithoutSecureBootTheFirmwareDecides) {
  fake::SecurityProtocols security(fw, true, true);
  security.security2_verdict = EFI_ACCESS_DENIED;
  fw.images.on_load = [&](const fake::LoadImageCall &call) {
    return security.authenticate(call.device_path_pointer, const_cast<void *>(call.source), call.size, false);
  };
  // The denial comes back as it is, and since no image was loaded nothing may be started.
  EXPECT_EQ(exec({}), EFI_ACCESS_DENIED);
  EXPECT_NE(fw.console_utf8().find("Error loading kernel image: Access denied"), std::string::npos);
  EXPECT_TRUE(fw.images.start_calls.empty());
}

// A kernel that boots does not come back, so even a return with EFI_SUCCESS prints the error line,
// while the status stays success.
TEST_F(TavikExec, KernelReturningSuccessIsStillReported) {
  EXPECT_EQ(exec({}), EFI_SUCCESS);
  EXPECT_NE(fw.console_utf8().find("Error starting kernel image: Success"), std::string::npos);
}

TEST_F(TavikExec, NoInitrdRegistersNothing) {
  // Starts as true, so a false at the end also shows that on_start ran and looked.
  bool found = true;
  fw.images.on_start = [&](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL &) { found = find_initrd_protocol() != nullptr; };
  exec({});
  EXPECT_FALSE(found);
  EXPECT_EQ(fw.images.start_calls.size(), 1u);
}

TEST_F(TavikExec, NoCommandLineLeavesLoadOptionsAlone) {
  EXPECT_EQ(stub::tavik_exec(parent, nullptr, kernel_iov(), {}), EFI_SUCCESS);
  ASSERT_EQ(fw.images.start_calls.size(), 1u);
  // A null command line must not become an empty string: even a lone terminator would make the
  // options two bytes long.
  EXPECT_TRUE(fw.images.start_calls[0].load_options.empty());
}

// Another loader already serves an initrd on the same path. The stub must neither replace it nor
// start a kernel that would read the wrong initrd.
TEST_F(TavikExec, RivalInitrdProtocolRefusesTheStart) {
  EFI_LOAD_FILE2_PROTOCOL rival = {};
  VENDOR_MEDIA_DEVICE_PATH path = initrd_device_path_bytes;
  // The null handle makes the fake create a new one. The second install then adds the protocol to
  // it, so that the path and LoadFile2 share a handle as the lookup requires.
  EFI_HANDLE h = fw.protocols.install(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, &path);
  fw.protocols.install(h, EFI_LOAD_FILE2_PROTOCOL_GUID, &rival);

  EXPECT_EQ(exec(initrd_iov()), EFI_ALREADY_STARTED);
  EXPECT_TRUE(fw.images.start_calls.empty());
  // The image is loaded before the initrd is registered, so a failed registration still has to
  // unload it.
  EXPECT_EQ(fw.images.unload_calls.size(), 1u);
  EXPECT_NE(fw.console_utf8().find("Error registering initrd: Already started"), std::string::npos);
  // The rival must still be the one found: a failed registration takes nothing away.
  EXPECT_EQ(find_initrd_protocol(), &rival);
  EXPECT_EQ(fw.memory_problems(), "");
}

// The record is allocated before the protocol is installed, so a failed install has to free it as
// well as unload the image.
TEST_F(TavikExec, FailedInstallFreesTheRecord) {
  fw.protocols.install_multiple_status = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(exec(initrd_iov()), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(fw.images.start_calls.empty());
  EXPECT_NE(fw.console_utf8().find("Error registering initrd: Out of resources"), std::string::npos);
  EXPECT_EQ(fw.images.unload_calls.size(), 1u);
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST_F(TavikExec, FailedUninstallHaltsAfterThePause) {
  // The protocol would outlive the image that holds its handler: nothing returns to the firmware.
  fw.protocols.uninstall_multiple_status = EFI_ACCESS_DENIED;
  EXPECT_THROW(exec(initrd_iov()), fake::Halted);
  EXPECT_NE(fw.console_utf8().find("Error unregistering initrd, halting: Access denied"), std::string::npos);
  // The pause for the messages (the kernel's return and this one) comes before the halt.
  EXPECT_GE(fw.total_stall_us_before_halt(), 2'500'000u);
  // The freeze of the halt is itself recorded as a stall. Being the last entry, it shows that
  // nothing ran after it.
  EXPECT_EQ(fw.stalls.back(), fake::kFreezeMicroseconds);
}

// With no image loaded there is nothing to unload, and the initrd must not have been registered
// either.
TEST_F(TavikExec, LoadImageFailure) {
  fw.images.on_load = [](const fake::LoadImageCall &) { return EFI_ACCESS_DENIED; };
  EXPECT_EQ(exec(initrd_iov()), EFI_ACCESS_DENIED);
  EXPECT_TRUE(fw.images.start_calls.empty());
  EXPECT_TRUE(fw.images.unload_calls.empty());
  EXPECT_EQ(find_initrd_protocol(), nullptr);
  EXPECT_NE(fw.console_utf8().find("Error loading kernel image: Access denied"), std::string::npos);
}

TEST_F(TavikExec, MissingLoadedImageProtocol) {
  fw.images.on_load = [&](const fake::LoadImageCall &) { return EFI_SUCCESS; };
  // Reached only if the stub starts an image whose options it could not set.
  fw.images.on_start = [](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL &) { FAIL(); };
  // The image exists, but its loaded-image protocol does not answer.
  struct Refuse {
    static EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE, const EFI_GUID *, void **) { return EFI_UNSUPPORTED; }
  };
  // HandleProtocol is replaced for the length of exec and then put back, so that the checks and
  // the teardown work with the normal table.
  auto saved = fw.boot_services.HandleProtocol;
  fw.boot_services.HandleProtocol = Refuse::handle_protocol;
  EXPECT_EQ(exec({}), EFI_UNSUPPORTED);
  fw.boot_services.HandleProtocol = saved;
  EXPECT_NE(fw.console_utf8().find("Error getting kernel loaded image protocol: Unsupported"), std::string::npos);
  // The image was never started, yet it was loaded and therefore has to be unloaded.
  EXPECT_EQ(fw.images.unload_calls.size(), 1u);
}

// A ".compat" record: type, size, machine, entry offset.
std::vector<uint8_t> compat_record(uint8_t type, uint8_t size, uint16_t machine, uint32_t entry) {
  // Numbers are stored low byte first, so 0x8664 becomes 0x64, 0x86. The eight fixed bytes are
  // written even for size 0; a larger size is padded with zeros.
  std::vector<uint8_t> r = {type, size, static_cast<uint8_t>(machine), static_cast<uint8_t>(machine >> 8)};
  for (int i = 0; i < 4; i++) r.push_back(static_cast<uint8_t>(entry >> (8 * i)));
  while (r.size() < size) r.push_back(0);
  return r;
}

// The records follow each other without gaps, since the size byte of one leads to the next.
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Static members, because the stub calls entry as a plain function at a computed address.
struct CompatCall {
  static inline EFI_HANDLE image;
  static inline EFI_SYSTEM_TABLE *system_table;
  static inline int calls;
  static EFI_STATUS EFIAPI entry(EFI_HANDLE h, EFI_SYSTEM_TABLE *st) {
    image = h;
    system_table = st;
    calls++;
    // Differs from the EFI_UNSUPPORTED of StartImage, so the status exec returns shows which of
    // the two calls it came from.
    return EFI_LOAD_ERROR;
  }
};

TEST_F(TavikExec, CompatibilityEntry) {
  constexpr uint32_t kOffset = 0x123;
  // The first record is for IA-32 and has a wrong offset: choosing it would miss the function. The
  // walk has to go on to the x86-64 record, and the type 0 record ends the list.
  kernel = build_pe_image({{".text", bytes_of("code")},
                           {".compat", concat({compat_record(1, 8, 0x014C, 0x999), compat_record(1, 8, 0x8664, kOffset),
                                               compat_record(0, 0, 0, 0)})}},
                          {.machine = 0});
  // The compatibility entry is called at the loaded ImageBase plus its offset.
  fw.images.on_load = [&](const fake::LoadImageCall &) { return EFI_SUCCESS; };
  // EFI_UNSUPPORTED is the one answer after which the stub tries the compatibility entry.
  fw.images.start_status = EFI_UNSUPPORTED;
  CompatCall::calls = 0;
  fw.images.on_start = [&](EFI_HANDLE h, EFI_LOADED_IMAGE_PROTOCOL &li) {
    // Puts the base 0x123 bytes before the host function, so base plus offset lands exactly on it.
    // It is set during the start, so the stub has to read ImageBase after StartImage has returned.
    li.ImageBase = reinterpret_cast<uint8_t *>(&CompatCall::entry) - kOffset;
  };
  EXPECT_EQ(exec({}), EFI_LOAD_ERROR);
  EXPECT_EQ(CompatCall::calls, 1);
  // The entry receives the handle of the loaded kernel, not the parent's.
  EXPECT_EQ(CompatCall::image, fw.images.load_calls[0].image);
  EXPECT_EQ(CompatCall::system_table, &fw.system_table);
  EXPECT_NE(fw.console_utf8().find("Error starting kernel image: Load error"), std::string::npos);
}

TEST_F(TavikExec, CompatibilityEntryOnlyAfterUnsupported) {
  // The record is usable, so what keeps the entry from being called is the status: EFI_ABORTED
  // means the image did run.
  kernel = build_pe_image({{".compat", compat_record(1, 8, 0x8664, 0x10)}}, {.machine = 0});
  fw.images.start_status = EFI_ABORTED;
  EXPECT_EQ(exec({}), EFI_ABORTED);
}

// None of these images offers a usable native or compatibility entry. The message prefix proves
// that the hand-over received them.
TEST_F(TavikExec, HandOverRoads) {
  struct Case {
    const char *what;
    std::vector<uint8_t> image;
  };
  // The size is patched afterwards because compat_record pads to the size it is given, and a
  // record built with 12 would really be 12 bytes long.
  auto too_long = compat_record(1, 8, 0x8664, 0x10);
  too_long[1] = 12;  // claims 12 bytes of a section that holds 8
  // In the type 0 case a valid x86-64 record follows the end marker. A walk that did not stop
  // would find it and call LoadImage.
  const Case cases[] = {
      {"MajorImageVersion 0 on x86-64", build_pe_image({{".text", bytes_of("x")}}, {.major_image_version = 0})},
      {"machine 0 without .compat", build_pe_image({{".text", bytes_of("x")}}, {.machine = 0})},
      {"record for another machine", build_pe_image({{".compat", compat_record(1, 8, 0x014C, 0x10)}}, {.machine = 0})},
      {"entry offset 0", build_pe_image({{".compat", compat_record(1, 8, 0x8664, 0)}}, {.machine = 0})},
      {"type 0 ends the walk",
       build_pe_image({{".compat", concat({compat_record(0, 8, 0, 0), compat_record(1, 8, 0x8664, 0x10)})}},
                      {.machine = 0})},
      {"record longer than what remains", build_pe_image({{".compat", too_long}}, {.machine = 0})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kernel = c.image;
    kernel.resize(std::max<size_t>(kernel.size(), 4096));  // past the hand-over's length check
    fw.console.clear();
    // These PE images carry no setup header: the hand-over itself refuses them, before LoadImage
    // and before any allocation.
    EXPECT_EQ(exec(initrd_iov()), EFI_UNSUPPORTED);
    EXPECT_TRUE(fw.images.load_calls.empty());
    EXPECT_TRUE(fw.pages.requests.empty());
    EXPECT_NE(fw.console_utf8().find("@tavik_exec_efi_handover: Unsupported kernel image."), std::string::npos);
  }
}

// Images rejected while their headers are read, before either road is chosen. The text "Bad kernel
// image" tells them apart from a refusal by LoadImage or by the hand-over.
TEST_F(TavikExec, BadKernelImages) {
  std::vector<uint8_t> not_pe = bytes_of("this is not a PE image, just some bytes of text for the test....");
  std::vector<uint8_t> far_lfanew = build_pe_image({{".text", bytes_of("x")}});
  // Written at 0x3C, where the DOS header keeps the offset of the PE header. It points far beyond
  // the buffer, so following it without a bounds check would read foreign memory.
  uint32_t far = 0x7FFFFFF0;
  std::memcpy(&far_lfanew[0x3C], &far, 4);
  std::vector<uint8_t> truncated = build_pe_image({{".text", bytes_of("x")}});
  truncated.resize(0x100);  // inside the optional header
  // A ".compat" section that claims bytes past the end of the kernel buffer.
  std::vector<uint8_t> compat_outside = build_pe_image({{".compat", compat_record(1, 8, 0x8664, 0x10)}}, {.machine = 0});
  compat_outside.resize(0x1004);
  // A well-formed image for another machine. Unlike machine 0 it is rejected outright and does not
  // go to the hand-over.
  std::vector<uint8_t> ia32 = build_pe_image({{".text", bytes_of("x")}}, {.machine = 0x014C});

  for (const auto &image : {not_pe, far_lfanew, truncated, compat_outside, ia32}) {
    kernel = image;
    fw.console.clear();
    EXPECT_EQ(exec(initrd_iov()), EFI_LOAD_ERROR);
    EXPECT_NE(fw.console_utf8().find("Bad kernel image: Load error"), std::string::npos);
    EXPECT_TRUE(fw.images.load_calls.empty());
  }
}

TEST(TavikExecAssertions, Arguments) {
  fake::Firmware fw;
  uint8_t byte = 0;
  // The kernel argument is set, one byte long, so only the missing parent can trigger the
  // assertion.
  EXPECT_THROW(stub::tavik_exec(nullptr, nullptr, {&byte, 1}, {}), fake::Halted);
  EXPECT_NE(fw.console_utf8().find("Assertion 'parent' failed"), std::string::npos);
}

TEST(InitrdLoadFile2Handler, Requests) {
  fake::Firmware fw;
  char bytes[] = "0123456789";
  // The protocol's function pointer comes first in the record, so a pointer to the record also
  // serves as the protocol pointer and the handler can get from one to the other.
  stub::initrd_loader loader = {stub::initrd_loadfile2_handler, reinterpret_cast<uintptr_t>(bytes), 10};
  // One record without a length and one without an address: either alone must count as no initrd.
  stub::initrd_loader empty = {stub::initrd_loadfile2_handler, reinterpret_cast<uintptr_t>(bytes), 0};
  stub::initrd_loader no_address = {stub::initrd_loadfile2_handler, 0, 10};
  auto *self = reinterpret_cast<EFI_LOAD_FILE2_PROTOCOL *>(&loader);
  EFI_DEVICE_PATH_PROTOCOL end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  char buffer[16] = {};

  struct Case {
    const char *what;
    EFI_LOAD_FILE2_PROTOCOL *self;
    EFI_DEVICE_PATH_PROTOCOL *path;
    BOOLEAN policy;
    // When false, the handler gets a null size pointer and size_after is not checked.
    bool size_given;
    UINTN size;
    void *buffer;
    EFI_STATUS status;
    // Refusals leave the size at 16. A buffer that is too small and a successful read both set it
    // to the initrd's length, 10, even when 16 bytes were offered.
    UINTN size_after;
  } cases[] = {
      {"no size pointer", self, &end, FALSE, false, 0, buffer, EFI_INVALID_PARAMETER, 0},
      {"no file path", self, nullptr, FALSE, true, 16, buffer, EFI_INVALID_PARAMETER, 16},
      {"no protocol", nullptr, &end, FALSE, true, 16, buffer, EFI_INVALID_PARAMETER, 16},
      {"boot policy", self, &end, TRUE, true, 16, buffer, EFI_UNSUPPORTED, 16},
      {"empty initrd", reinterpret_cast<EFI_LOAD_FILE2_PROTOCOL *>(&empty), &end, FALSE, true, 16, buffer,
       EFI_NOT_FOUND, 16},
      {"no address", reinterpret_cast<EFI_LOAD_FILE2_PROTOCOL *>(&no_address), &end, FALSE, true, 16, buffer,
       EFI_NOT_FOUND, 16},
      {"size probe", self, &end, FALSE, true, 0, nullptr, EFI_BUFFER_TOO_SMALL, 10},
      {"buffer one byte short", self, &end, FALSE, true, 9, buffer, EFI_BUFFER_TOO_SMALL, 10},
      {"exact buffer", self, &end, FALSE, true, 10, buffer, EFI_SUCCESS, 10},
      {"larger buffer", self, &end, FALSE, true, 16, buffer, EFI_SUCCESS, 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    UINTN size = c.size;
    // Clears the previous case's bytes and supplies the terminator: ten bytes are copied into
    // sixteen, so the string comparison ends at a zero.
    std::memset(buffer, 0, sizeof(buffer));
    EXPECT_EQ(stub::initrd_loadfile2_handler(c.self, c.path, c.policy, c.size_given ? &size : nullptr, c.buffer),
              c.status);
    if (c.size_given) EXPECT_EQ(size, c.size_after);
    if (c.status == EFI_SUCCESS) EXPECT_EQ(std::string(buffer), "0123456789");
  }
}

TEST(ValidatePayload, AcceptsExactlyThePayload) {
  fake::Firmware fw;
  // Left uninitialised: the expected results rest on the addresses and lengths, not on the
  // contents.
  uint8_t kernel[32], other[32];
  VENDOR_MEDIA_DEVICE_PATH path = make_vendor_media_device_path(stub::PAYLOAD_VENDOR_GUID);
  // Equal in content but at another address, which must not be enough: the path is recognised by
  // its pointer.
  VENDOR_MEDIA_DEVICE_PATH same_bytes = path;
  stub::payload_context context = {kernel, sizeof(kernel), &path.Vendor.Header};
  EXPECT_TRUE(stub::validate_payload(&context, &path.Vendor.Header, kernel, sizeof(kernel)));
  EXPECT_TRUE(stub::validate_payload(&context, &path.Vendor.Header, nullptr, 0));  // the Security hook's call
  EXPECT_FALSE(stub::validate_payload(&context, &same_bytes.Vendor.Header, kernel, sizeof(kernel)));
  EXPECT_FALSE(stub::validate_payload(&context, &path.Vendor.Header, other, sizeof(other)));
  // The start matches but one byte is missing, so the length has to match exactly too.
  EXPECT_FALSE(stub::validate_payload(&context, &path.Vendor.Header, kernel, sizeof(kernel) - 1));
  // A missing context is a programming error and halts, whereas a mismatch just returns false.
  EXPECT_THROW(stub::validate_payload(nullptr, &path.Vendor.Header, kernel, sizeof(kernel)), fake::Halted);
}

}  // namespace
