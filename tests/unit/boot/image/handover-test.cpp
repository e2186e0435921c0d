// The legacy EFI hand-over: the refusals before any allocation, where the kernel, the initrd, the
// page and the command line are put, the boot-parameters page the kernel receives and the clean-up
// when the kernel's hand-over entry comes back.
//
// The synthetic kernel carries, at its computed hand-over entry, a jump to a host function. Its
// buffer and every page the fake firmware hands out are made executable, so the entry works both in
// place and in the stub's copy.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot-protocol/bootparam.h"
#include "boot/core/firmware.h"
#include "boot/image/kernel-start.h"
#include "boot/core/log.h"
#include "fake/firmware/fake-firmware.h"

namespace {

namespace bp = boot_protocol;

// Two 4 KiB pages. The length has to reach past kEntryAt plus the 12 bytes of the trampoline,
// since write_kernel writes there without a bounds check.
constexpr size_t kKernelLength = 0x2000;
// It must not lie below (sects + 1) * 512 + kEntry64Distance for any setup_sects a test uses, or
// the unsigned subtraction behind handover_offset wraps.
constexpr size_t kEntryAt = 0x1000;  // file offset of the trampoline in the synthetic kernel
// The last address below 4 GiB rather than 4 GiB itself, because AllocateMaxAddress takes an
// inclusive limit. request_with compares it for equality with the recorded request.
constexpr uint64_t k4G = 0xFFFFFFFF;

// What the hand-over entry saw, copied before the stub frees it.
struct Seen {
  // Everything here is static because the trampoline jumps to a plain function that receives only
  // the three hand-over arguments. Call reset before each hand-over, or values from the previous
  // case remain.
  static inline int calls;
  static inline EFI_HANDLE handle;
  static inline EFI_SYSTEM_TABLE *system_table;
  // A byte copy of the whole page, so a test can compare it with expected_page after the stub has
  // freed the original.
  static inline std::vector<uint8_t> page;
  // Kept only to compare its value with the recorded allocation. The page is already freed when
  // the tests look at it, so it must not be dereferenced.
  static inline const void *page_address;
  static inline std::string cmdline;
  // Tells a null command-line pointer apart from an empty string; cmdline is empty in both cases.
  static inline bool has_cmdline;
  static inline std::vector<uint8_t> initrd;
  static inline size_t stalls_before;
  static inline uint32_t log_count;
  static inline std::vector<uint8_t> image;  // the kernel as it lies at the protected-mode start - (sects+1)*512
  static inline size_t image_length;
  // Borrowed from the test. It must outlive the hand-over, since entry reads its list of stalls.
  static inline fake::Firmware *fw;

  // stalls_before and log_count are not cleared here. They are meaningful only after entry has
  // run, so check calls before reading them.
  static void reset(fake::Firmware *f, size_t length) {
    calls = 0;
    handle = nullptr;
    system_table = nullptr;
    page.clear();
    page_address = nullptr;
    cmdline.clear();
    has_cmdline = false;
    initrd.clear();
    image.clear();
    image_length = length;
    fw = f;
  }

  // The 64-bit kernel entry takes its arguments in the System V registers, not those of the EFI
  // calling convention. The trampoline leaves these registers and the stack alone, so returning
  // from here returns straight to the stub.
  static void __attribute__((sysv_abi)) entry(EFI_HANDLE h, EFI_SYSTEM_TABLE *st, bp::boot_params *p) {
    calls++;
    handle = h;
    system_table = st;
    page_address = p;
    const auto *bytes = reinterpret_cast<const uint8_t *>(p);
    page.assign(bytes, bytes + sizeof(*p));
    uint64_t cl = bp::cmd_line_address(*p);
    has_cmdline = cl != 0;
    // Read up to the first NUL, so this also depends on the stub having terminated the converted
    // string.
    if (has_cmdline) cmdline = reinterpret_cast<const char *>(cl);
    // Address 0 counts as no initrd and leaves the vector empty.
    if (bp::ramdisk_address(*p) != 0) {
      const auto *rd = reinterpret_cast<const uint8_t *>(bp::ramdisk_address(*p));
      initrd.assign(rd, rd + bp::ramdisk_length(*p));
    }
    // Sampled while the kernel runs, so pauses that follow its return are not counted.
    stalls_before = fw->stalls.size();
    log_count = stub::log_count;
  }
};

// Every page the fake firmware hands out is executable: the stub's copy of the kernel runs.
struct ExecutablePages {
  // The allocator that allocate forwards to. It is static because a firmware table entry is a bare
  // function pointer, so it has to be set again whenever another fake firmware is hooked.
  static inline decltype(EFI_BOOT_SERVICES::AllocatePages) original;
  static EFI_STATUS EFIAPI allocate(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN n,
                                    EFI_PHYSICAL_ADDRESS *memory) {
    // The fake goes first: it records the request as the stub made it and chooses the address,
    // which is known only afterwards.
    EFI_STATUS status = original(type, memory_type, n, memory);
    // After a failure *memory holds no usable address, so the protection changes only on success.
    if (status == EFI_SUCCESS)
      EXPECT_EQ(mprotect(reinterpret_cast<void *>(*memory), n * EFI_PAGE_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC), 0);
    return status;
  }
};

// The defaults describe a kernel that passes the hand-over's checks. A test changes just the field
// it is about, so a refusal can be traced to that field.
struct KernelSpec {
  // Major version in the high byte, minor in the low one: 0x020F is protocol 2.15 and 0x020B is
  // 2.11.
  uint16_t version = 0x020F;
  uint16_t xloadflags = bp::kXlfKernel64 | bp::kXlfEfiHandover64 | bp::kXlfCanBeLoadedAbove4G;
  uint8_t setup_sects = 1;
  uint8_t relocatable = 1;
  // Counts characters without the terminator: a 3000-character line arrives as 2047 characters.
  uint32_t cmdline_size = 2047;
  uint32_t header = bp::kHeaderMagic;
  uint16_t boot_flag = bp::kBootFlag;
  // The highest address the initrd may occupy, itself included. The default equals k4G, so by
  // default initrd requests carry the same limit as the others below 4 GiB.
  uint32_t initrd_addr_max = 0xFFFFFFFF;
};

// Effective setup sectors as the hand-over counts them.
uint32_t sects_of(const KernelSpec &k) { return k.setup_sects == 0 ? 4 : k.setup_sects; }

// An anonymous executable mapping, below 4 GiB or wherever the host puts it.
class Mapping {
 public:
  // On Linux x86-64 MAP_32BIT keeps the mapping in the low 2 GiB. Without it the host usually
  // picks a high address but does not promise one, so tests that need a high block ask above_4g
  // first.
  Mapping(size_t length, bool low) : length_(length) {
    void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE | PROT_EXEC,
                   MAP_PRIVATE | MAP_ANONYMOUS | (low ? MAP_32BIT : 0), -1, 0);
    // MAP_FAILED is not a null pointer. Converting it gives the tests and the destructor a single
    // value to check.
    if (p == MAP_FAILED) p = nullptr;
    address_ = static_cast<uint8_t *>(p);
  }
  ~Mapping() {
    if (address_) munmap(address_, length_);
  }
  // The mapping has one owner; a copy would unmap the same range twice.
  Mapping(const Mapping &) = delete;
  Mapping &operator=(const Mapping &) = delete;
  uint8_t *data() const { return address_; }
  // Judged by the end of the mapping, so a block that starts low and crosses the limit also counts
  // as above.
  bool above_4g() const { return reinterpret_cast<uintptr_t>(address_) + length_ > k4G; }

 private:
  size_t length_;
  uint8_t *address_;
};

// The synthetic kernel: a setup header at 0x1F1 whose handover_offset leads to a trampoline at
// kEntryAt: movabs rax, Seen::entry; jmp rax.
void write_kernel(uint8_t *out, size_t length, const KernelSpec &k) {
  std::memset(out, 0, length);
  for (size_t i = 0; i < length; i++) out[i] = static_cast<uint8_t>(i * 7 + 1);  // no accidental zeros
  bp::setup_header h = {};
  h.setup_sects = k.setup_sects;
  h.root_flags = 1;
  h.syssize = 0x1234;
  h.boot_flag = k.boot_flag;
  // A short jump: opcode 0xEB in the low byte, the displacement in the high byte. The displacement
  // counts from 0x202, just after the two-byte instruction, so 0x202 plus the byte at 0x201 gives
  // the end of the header.
  h.jump = static_cast<uint16_t>(0xEB | ((bp::kSetupHeaderEnd - 0x202) << 8));
  h.header = k.header;
  h.version = k.version;
  // Different from the 0xFF that expected_page demands, so a stub that left the field alone would
  // fail the comparison.
  h.type_of_loader = 0x21;
  h.loadflags = bp::kLoadedHigh;
  h.code32_start = 0x100000;
  // Junk in the ramdisk and command-line fields. The stub has to overwrite it even when it passes
  // no command line, where the expected pointer is 0 and not 0x5555.
  h.ramdisk_image = 0xDEAD;
  h.ramdisk_size = 0xBEEF;
  h.cmd_line_ptr = 0x5555;
  h.initrd_addr_max = k.initrd_addr_max;
  h.kernel_alignment = 0x200000;
  h.relocatable_kernel = k.relocatable;
  h.min_alignment = 21;
  h.xloadflags = k.xloadflags;
  h.cmdline_size = k.cmdline_size;
  h.pref_address = 0x1000000;
  h.init_size = 0x3000;
  // Solved backwards from the entry: protected-mode start, plus this offset, plus kEntry64Distance
  // must equal kEntryAt. With one setup sector the start is 1024, which leaves 3072 -
  // kEntry64Distance; with setup_sects 0 it is 2560, which leaves 1536 - kEntry64Distance.
  h.handover_offset = static_cast<uint32_t>(kEntryAt - (sects_of(k) + 1) * 512 - bp::kEntry64Distance);
  h.kernel_info_offset = 0x77;
  // Has to follow the fill pattern, which would otherwise overwrite the header.
  std::memcpy(out + bp::kSetupHeaderOffset, &h, sizeof(h));
  // The jump is absolute because the stub may run a copy of the kernel at another address, where a
  // relative jump to the host function would miss. rax carries none of the arguments, so it is
  // free to use.
  uint8_t *t = out + kEntryAt;
  t[0] = 0x48;
  t[1] = 0xB8;
  auto target = reinterpret_cast<uintptr_t>(&Seen::entry);
  // The eight-byte operand of the movabs, at t[2] to t[9]. A test can redirect the entry by
  // overwriting just these bytes.
  std::memcpy(t + 2, &target, 8);
  t[10] = 0xFF;
  t[11] = 0xE0;
}

class Handover : public ::testing::Test {
 protected:
  fake::Firmware fw;
  EFI_HANDLE parent = fw.new_handle();

  void SetUp() override {
    // Save first, then replace. In the opposite order allocate would forward to itself without
    // end.
    ExecutablePages::original = fw.boot_services.AllocatePages;
    fw.boot_services.AllocatePages = ExecutablePages::allocate;
  }

  // Returns the match after skipping the given number of earlier ones, or nullptr. For
  // AllocateAnyPages the limit is ignored. skip is decremented only on a match because && stops
  // early, so skip 1 means the second matching request, not the second request.
  const fake::PageRequest *request_with(EFI_ALLOCATE_TYPE type, EFI_PHYSICAL_ADDRESS limit, size_t skip = 0) {
    for (const fake::PageRequest &r : fw.pages.requests)
      if (r.type == type && (type == AllocateAnyPages || r.address == limit) && skip-- == 0) return &r;
    return nullptr;
  }
};

// Each case must be turned away before any page is requested and before the entry runs. The first
// failing check decides both the status and the message.
TEST_F(Handover, Refusals) {
  struct Case {
    const char *what;
    KernelSpec spec;
    size_t length;
    EFI_STATUS status;
    const char *message;  // nullptr: nothing printed
  };
  KernelSpec no_magic, no_flag, old, fixed, no_handover, just_old_enough_but_fixed;
  // The Linux magic is 0x53726448, so this differs in the lowest bit only.
  no_magic.header = 0x53726449;
  // The two bytes of the real boot flag 0xAA55, swapped.
  no_flag.boot_flag = 0x55AA;
  old.version = 0x020A;
  fixed.relocatable = 0;
  // The 32-bit hand-over flag is set on purpose: it must not stand in for the 64-bit one.
  no_handover.xloadflags = bp::kXlfKernel64 | bp::kXlfCanBeLoadedAbove4G | bp::kXlfEfiHandover32;
  // 2.11 is the first version accepted. That the refusal names relocatability rather than age
  // shows that the version check let it through.
  just_old_enough_but_fixed.version = 0x020B;
  just_old_enough_but_fixed.relocatable = 0;
  const Case cases[] = {
      {"shorter than a page", {}, 4095, EFI_LOAD_ERROR, nullptr},
      {"no HdrS", no_magic, kKernelLength, EFI_UNSUPPORTED, "Unsupported kernel image."},
      {"no boot flag", no_flag, kKernelLength, EFI_UNSUPPORTED, "Unsupported kernel image."},
      {"protocol 2.10", old, kKernelLength, EFI_UNSUPPORTED, "Kernel too old."},
      {"not relocatable", fixed, kKernelLength, EFI_UNSUPPORTED, "Kernel is not relocatable."},
      {"2.11, relocatability still checked", just_old_enough_but_fixed, kKernelLength, EFI_UNSUPPORTED,
       "Kernel is not relocatable."},
      {"no 64-bit hand-over", no_handover, kKernelLength, EFI_UNSUPPORTED,
       "Kernel does not support EFI handover protocol."},
  };
  Mapping kernel(kKernelLength, true);
  ASSERT_NE(kernel.data(), nullptr);
  char16_t cmdline[] = u"quiet";
  uint8_t initrd[16] = {};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The full buffer is written even for the short case. Only the length passed to the stub is
    // 4095, one byte less than a page, so the refusal there can come only from the length.
    write_kernel(kernel.data(), kKernelLength, c.spec);
    Seen::reset(&fw, c.length);
    fw.console.clear();
    // SizeOfImage is twice the kernel's length, which would force a copy. A check placed after the
    // copy would therefore show up as a page request.
    EXPECT_EQ(stub::tavik_exec_efi_handover(parent, cmdline, {kernel.data(), c.length}, {initrd, sizeof(initrd)},
                                            kKernelLength * 2),
              c.status);
    EXPECT_EQ(Seen::calls, 0);
    EXPECT_TRUE(fw.pages.requests.empty());
    if (c.message)
      EXPECT_NE(fw.console_utf8().find(std::string("@tavik_exec_efi_handover: ") + c.message),
                std::string::npos)
          << fw.console_utf8();
    else
      EXPECT_EQ(fw.console_utf8(), "");
  }
}

// The expected page: zeros, the kernel's setup header, then the fields the stub writes.
std::vector<uint8_t> expected_page(const uint8_t *kernel, uint64_t kernel_address, uint64_t cmdline_address,
                                   uint64_t initrd_address, uint64_t initrd_length) {
  // Starts from zeros so that comparing the whole page also catches stray bytes outside the
  // header.
  std::vector<uint8_t> page(sizeof(bp::boot_params), 0);
  std::memcpy(&page[bp::kSetupHeaderOffset], kernel + bp::kSetupHeaderOffset, sizeof(bp::setup_header));
  auto &p = *reinterpret_cast<bp::boot_params *>(page.data());
  p.hdr.type_of_loader = 0xFF;
  // Must come before code32_start, which uses the corrected count: 0 becomes 4 and puts the
  // protected-mode code at 5 * 512 = 2560, not at 512.
  if (p.hdr.setup_sects == 0) p.hdr.setup_sects = 4;
  // The field has 32 bits. Nothing is lost, because the kernel either lies below 4 GiB already or
  // is copied there.
  p.hdr.code32_start = static_cast<uint32_t>(kernel_address + (p.hdr.setup_sects + 1) * 512);
  bp::set_cmd_line_address(p, cmdline_address);
  bp::set_ramdisk(p, initrd_address, initrd_length);
  return page;
}

TEST_F(Handover, PlacementAndPage) {
  KernelSpec can_4g;
  KernelSpec v211;
  v211.version = 0x020B;
  v211.xloadflags = 0;  // not read for 2.11
  KernelSpec v212_low;
  // The version stays at the default 0x020F; what this kernel lacks is the flag for loading above
  // 4 GiB.
  v212_low.xloadflags = bp::kXlfEfiHandover64;
  KernelSpec sects0;
  sects0.setup_sects = 0;

  // kernel_low and initrd_high choose where the inputs are mapped. The copied flags say which
  // allocations must follow, and the checks below work out the order and addresses of the requests
  // from them.
  struct Case {
    const char *what;
    KernelSpec spec;
    bool kernel_low;
    size_t size_of_image;
    bool initrd_high;
    const char16_t *cmdline;
    bool kernel_copied, initrd_copied;
    std::string cmdline_seen;
  };
  // Declared outside the table because a case keeps only its c_str() pointer.
  std::u16string long_line(3000, u'x');
  // In the non-ASCII case U+00E9, U+007F and U+20AC each become one space while U+007E stays:
  // seven characters go in and seven come out.
  const Case cases[] = {
      {"can_4g, low kernel in place, high initrd in place", can_4g, true, kKernelLength, true,
       u"console=ttyS0 root=/dev/vda2", false, false, "console=ttyS0 root=/dev/vda2"},
      {"can_4g, kernel above 4 GiB is copied", can_4g, false, kKernelLength, true, u"a", true, false, "a"},
      {"shorter than SizeOfImage: copied although low", can_4g, true, kKernelLength + 0x1800, false, nullptr, true,
       false, ""},
      {"longer than SizeOfImage: in place", can_4g, true, 0x1000, false, nullptr, false, false, ""},
      {"2.11: initrd and page below 4 GiB", v211, true, kKernelLength, true, nullptr, false, true, ""},
      {"2.12 without can_4g, high kernel and initrd", v212_low, false, kKernelLength, true, nullptr, true, true, ""},
      {"setup_sects 0 counts as 4", sects0, true, kKernelLength, false, u"x", false, false, "x"},
      {"beyond ASCII is a space", can_4g, true, kKernelLength, false, u"a=\u00e9\u007f\u007e\u20acb", false, false,
       "a=  ~ b"},
      {"cut to cmdline_size", can_4g, true, kKernelLength, false, long_line.c_str(), false, false,
       std::string(2047, 'x')},
  };

  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake::Firmware &f = fw;
    // The firmware is shared by all cases and request_with searches from the first request, so
    // records of the previous case have to go.
    f.pages.requests.clear();
    f.pages.frees.clear();
    Mapping kernel(kKernelLength, c.kernel_low);
    ASSERT_NE(kernel.data(), nullptr);
    // GTEST_SKIP returns from the whole test body, so the cases after this one do not run either.
    if (!c.kernel_low && !kernel.above_4g()) GTEST_SKIP() << "the host gave no mapping above 4 GiB";
    write_kernel(kernel.data(), kKernelLength, c.spec);
    std::vector<uint8_t> original(kernel.data(), kernel.data() + kKernelLength);
    Mapping initrd_map(EFI_PAGE_SIZE * 2, !c.initrd_high);
    ASSERT_NE(initrd_map.data(), nullptr);
    if (c.initrd_high && !initrd_map.above_4g()) GTEST_SKIP() << "the host gave no mapping above 4 GiB";
    // More than one page and not a multiple of it, so a copy must round up to two pages.
    const size_t initrd_length = 5000;
    for (size_t i = 0; i < initrd_length; i++) initrd_map.data()[i] = static_cast<uint8_t>(i * 13);
    std::vector<uint8_t> initrd_bytes(initrd_map.data(), initrd_map.data() + initrd_length);

    Seen::reset(&f, kKernelLength);
    stub::log_count = 2;  // earlier messages: the stub pauses before the kernel runs
    // Taken right before the call: exactly one further stall may happen before the entry runs.
    size_t stalls = f.stalls.size();
    EXPECT_EQ(stub::tavik_exec_efi_handover(parent, reinterpret_cast<const CHAR16 *>(c.cmdline),
                                            {kernel.data(), kKernelLength}, {initrd_map.data(), initrd_length},
                                            static_cast<uint32_t>(c.size_of_image)),
              EFI_LOAD_ERROR);
    // An assertion rather than an expectation, because the checks below read what entry recorded.
    ASSERT_EQ(Seen::calls, 1);
    EXPECT_EQ(Seen::handle, parent);
    EXPECT_EQ(Seen::system_table, &f.system_table);
    EXPECT_EQ(Seen::stalls_before, stalls + 1);
    EXPECT_EQ(Seen::log_count, 0u);

    // xloadflags counts only from protocol 2.12 on, so a 2.11 kernel is treated as unable to go
    // above 4 GiB whatever the field holds.
    bool can_4g = c.spec.version > 0x020B && (c.spec.xloadflags & bp::kXlfCanBeLoadedAbove4G);
    // Counts the requests below 4 GiB already matched. The stub asks for the kernel, the initrd
    // and the page in that order, so a kernel without can_4g that has both copied uses skip 0, 1
    // and 2.
    size_t skip = 0;
    // The kernel: in place, or a copy below 4 GiB spanning SizeOfImage.
    uint64_t kernel_address = reinterpret_cast<uintptr_t>(kernel.data());
    if (c.kernel_copied) {
      const fake::PageRequest *r = request_with(AllocateMaxAddress, k4G, skip++);
      ASSERT_NE(r, nullptr);
      // A SizeOfImage of 0x3800 takes four pages. One smaller than the file has no effect, since
      // the larger of the two counts.
      size_t span = std::max(kKernelLength, c.size_of_image);
      EXPECT_EQ(r->pages, (span + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE);
      EXPECT_EQ(r->memory_type, EfiLoaderData);
      kernel_address = r->result;
    }
    // The initrd: copied below 4 GiB only for a kernel without can_4g.
    uint64_t initrd_address = reinterpret_cast<uintptr_t>(initrd_map.data());
    if (c.initrd_copied) {
      const fake::PageRequest *r = request_with(AllocateMaxAddress, k4G, skip++);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->pages, 2u);
      initrd_address = r->result;
    }
    EXPECT_EQ(Seen::initrd, initrd_bytes);
    // The page: below 4 GiB, or anywhere.
    const fake::PageRequest *page_request =
        can_4g ? request_with(AllocateAnyPages, 0) : request_with(AllocateMaxAddress, k4G, skip++);
    ASSERT_NE(page_request, nullptr);
    EXPECT_EQ(page_request->pages, 1u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Seen::page_address), page_request->result);
    // Command line: floor(n / 4096) + 1 pages anywhere (can_4g in every case that has one).
    uint64_t cmdline_address = 0;
    if (c.cmdline) {
      // The second request without a limit, because the first is the boot-parameters page.
      const fake::PageRequest *r = request_with(AllocateAnyPages, 0, 1);
      ASSERT_NE(r, nullptr);
      // The added page guarantees room for the terminator: 2047 characters need one page, while
      // 4096 would need two.
      EXPECT_EQ(r->pages, c.cmdline_seen.size() / EFI_PAGE_SIZE + 1);
      cmdline_address = r->result;
    }
    EXPECT_EQ(Seen::has_cmdline, c.cmdline != nullptr);
    EXPECT_EQ(Seen::cmdline, c.cmdline_seen);
    // The flags count as 0 or 1. A copied kernel with a command line and an initrd left in place
    // gives 1 + 0 + 1 + 1 = 3 requests.
    EXPECT_EQ(f.pages.requests.size(), size_t{c.kernel_copied} + c.initrd_copied + 1 + (c.cmdline != nullptr))
        << "no other allocation";

    // Compared against the snapshot taken before the call, so a header altered in the caller's
    // buffer cannot hide a difference.
    EXPECT_EQ(Seen::page, expected_page(original.data(), kernel_address, cmdline_address, initrd_address,
                                        initrd_length));
    if (c.kernel_copied) {
      // Copied as passed and zero-filled up to SizeOfImage; the buffer itself is untouched.
      ASSERT_EQ(f.pages.frees.size(), f.pages.requests.size());
      EXPECT_EQ(std::vector<uint8_t>(kernel.data(), kernel.data() + kKernelLength), original);
    }
    // Everything allocated for this attempt is freed when the kernel returns.
    EXPECT_EQ(f.memory_problems(), "");
    EXPECT_EQ(f.pages.frees.size(), f.pages.requests.size());
  }
}

// A kernel that cannot take 4 GiB and above gets its initrd at or below its own initrd_addr_max,
// not merely below 4 GiB; one that can takes it where it lies.
TEST_F(Handover, InitrdAtOrBelowTheKernelsLimit) {
  struct Case {
    const char *what;
    uint16_t xloadflags;
    uint32_t initrd_addr_max;
    bool copied;
    // The limit the initrd request must carry. It has no meaning when the initrd stays in place.
    EFI_PHYSICAL_ADDRESS limit;
  };
  const Case cases[] = {
      {"low limit", bp::kXlfEfiHandover64, 0x37FFFFFF, true, 0x37FFFFFF},
      {"limit above 4 GiB counts as 4 GiB", bp::kXlfEfiHandover64, 0xFFFFFFFF, true, k4G},
      {"can_4g ignores the limit", bp::kXlfEfiHandover64 | bp::kXlfCanBeLoadedAbove4G, 0x37FFFFFF, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fw.pages.requests.clear();
    fw.pages.max_address_policy = fake::MaxAddressPolicy::ignore;  // host memory cannot honour 0x37FFFFFF
    KernelSpec spec;
    spec.xloadflags = c.xloadflags;
    spec.initrd_addr_max = c.initrd_addr_max;
    Mapping kernel(kKernelLength, true);
    ASSERT_NE(kernel.data(), nullptr);
    write_kernel(kernel.data(), kKernelLength, spec);
    Mapping initrd(EFI_PAGE_SIZE, false);
    ASSERT_NE(initrd.data(), nullptr);
    if (!initrd.above_4g()) GTEST_SKIP() << "the host gave no mapping above 4 GiB";
    std::memset(initrd.data(), 0x5A, 100);

    Seen::reset(&fw, kKernelLength);
    EXPECT_EQ(stub::tavik_exec_efi_handover(parent, nullptr, {kernel.data(), kKernelLength}, {initrd.data(), 100},
                                            kKernelLength),
              EFI_LOAD_ERROR);
    ASSERT_EQ(Seen::calls, 1);
    EXPECT_EQ(Seen::initrd, std::vector<uint8_t>(100, 0x5A));
    bp::boot_params page;
    ASSERT_EQ(Seen::page.size(), sizeof(page));
    // Copied into a real boot_params because the byte vector is not an object of that type.
    std::memcpy(&page, Seen::page.data(), sizeof(page));
    // In the second case the boot-parameters page has the same limit as the initrd. The first
    // match is the initrd because the stub requests it earlier.
    const fake::PageRequest *r = request_with(AllocateMaxAddress, c.limit);
    if (c.copied) {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->pages, 1u);
      EXPECT_EQ(bp::ramdisk_address(page), r->result);
    } else {
      EXPECT_EQ(bp::ramdisk_address(page), reinterpret_cast<uintptr_t>(initrd.data()));
    }
    EXPECT_EQ(fw.memory_problems(), "");
  }
}

// The entry sees the kernel copy: the bytes as passed, then zeros up to SizeOfImage.
TEST_F(Handover, CopyIsZeroFilledUpToSizeOfImage) {
  Mapping kernel(kKernelLength, true);
  ASSERT_NE(kernel.data(), nullptr);
  write_kernel(kernel.data(), kKernelLength, {});
  // 0x3234 bytes: longer than the kernel, which forces a copy, and not page-aligned. It rounds up
  // to the four pages that Capture reads.
  constexpr size_t kSizeOfImage = kKernelLength + 0x1234;
  // Static because a member function of a local struct cannot use the automatic variables of the
  // enclosing test.
  static std::vector<uint8_t> copy;
  static uint8_t *copy_base;
  copy.clear();
  // The kernel's first instruction is a jump here: capture the copy before the stub frees it.
  struct Capture {
    static void __attribute__((sysv_abi)) entry(EFI_HANDLE, EFI_SYSTEM_TABLE *, bp::boot_params *p) {
      // Undoes the stub's sum: code32_start is the base plus (1 + 1) * 512 for one setup sector.
      // It is widened before becoming a pointer, as the field has 32 bits.
      copy_base = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(p->hdr.code32_start) - 2 * 512);
      copy.assign(copy_base, copy_base + 4 * EFI_PAGE_SIZE);
    }
  };
  auto target = reinterpret_cast<uintptr_t>(&Capture::entry);
  // Replaces the operand of the movabs, so the same trampoline jumps to Capture::entry in place of
  // Seen::entry.
  std::memcpy(kernel.data() + kEntryAt + 2, &target, 8);
  // Taken after the patch, because the copy must contain the patched operand too.
  std::vector<uint8_t> original(kernel.data(), kernel.data() + kKernelLength);

  EXPECT_EQ(stub::tavik_exec_efi_handover(parent, nullptr, {kernel.data(), kKernelLength}, {}, kSizeOfImage),
            EFI_LOAD_ERROR);
  ASSERT_EQ(copy.size(), 4 * EFI_PAGE_SIZE);
  // The kernel lies low enough to run in place; only the larger SizeOfImage makes the stub copy
  // it.
  EXPECT_NE(copy_base, kernel.data());
  EXPECT_EQ(std::vector<uint8_t>(copy.begin(), copy.begin() + kKernelLength), original);
  // Checks 0x2000 up to 0x3234. The rest of the last page was captured but is not compared.
  EXPECT_EQ(std::vector<uint8_t>(copy.begin() + kKernelLength, copy.begin() + kSizeOfImage),
            std::vector<uint8_t>(kSizeOfImage - kKernelLength, 0));
  EXPECT_EQ(fw.memory_problems(), "");
}

TEST_F(Handover, HaltsOnAllocationLimits) {
  KernelSpec low;
  low.xloadflags = bp::kXlfEfiHandover64;  // no can_4g: the command line must lie below 0xA0000
  struct Case {
    const char *what;
    KernelSpec spec;
    fake::MaxAddressPolicy policy;
    // 0 arms no failure, so the outcome then depends on the address policy alone.
    size_t fail_next;
    const char *assertion;
  };
  // The stub prints the text of the asserted expression, so rewording that expression means
  // changing this string as well.
  const char *alloc = "Assertion 'BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS' failed";
  const Case cases[] = {
      {"page refused", {}, fake::MaxAddressPolicy::honour, 1, alloc},
      {"no memory below 0xA0000", low, fake::MaxAddressPolicy::honour, 0, alloc},
      {"command line placed above 0xA0000", low, fake::MaxAddressPolicy::ignore, 0,
       "Assertion 'can_4g || cmdline_pages.addr <= CMDLINE_PTR_MAX' failed"},
  };
  Mapping kernel(kKernelLength, true);
  ASSERT_NE(kernel.data(), nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new firmware for each case, because a halt leaves by exception and abandons the pages
    // allocated up to then.
    fake::Firmware f;
    ExecutablePages::original = f.boot_services.AllocatePages;
    f.boot_services.AllocatePages = ExecutablePages::allocate;
    f.pages.max_address_policy = c.policy;
    if (c.fail_next) f.pages.fail_next(c.fail_next);
    write_kernel(kernel.data(), kKernelLength, c.spec);
    Seen::reset(&f, kKernelLength);
    // SizeOfImage 0 and a low mapping keep the kernel in place, so in the first case the refused
    // request is the boot-parameters page.
    EXPECT_THROW(stub::tavik_exec_efi_handover(parent, u"console=ttyS0", {kernel.data(), kKernelLength}, {}, 0),
                 fake::Halted);
    EXPECT_EQ(Seen::calls, 0);
    EXPECT_NE(f.console_utf8().find(c.assertion), std::string::npos) << f.console_utf8();
    if (c.spec.xloadflags == low.xloadflags) {
      // The command line is the last thing requested before the halt. A refused request is
      // recorded as well, so this holds under both policies. Its 13 characters fit in one page.
      const fake::PageRequest &r = f.pages.requests.back();
      EXPECT_EQ(r.type, AllocateMaxAddress);
      EXPECT_EQ(r.address, 0xA0000u);
      EXPECT_EQ(r.pages, 1u);
    }
  }
}

// A valid address with length 0 counts as unset and halts, unlike a kernel that is merely too
// short, which gets EFI_LOAD_ERROR back.
TEST_F(Handover, ArgumentAssertions) {
  uint8_t byte = 0;
  EXPECT_THROW(stub::tavik_exec_efi_handover(parent, nullptr, {&byte, 0}, {}, 0), fake::Halted);
  EXPECT_NE(fw.console_utf8().find("Assertion 'iovec_is_set(kernel)' failed"), std::string::npos);
}

}  // namespace
