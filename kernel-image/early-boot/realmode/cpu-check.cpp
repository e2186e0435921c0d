// Can this processor run a 64-bit kernel? Detection as the early-boot CPU record fills it, with the
// level kept (386, 486, the family, 64 with long mode), the remedies that make a hidden feature
// visible on a few old processors, and the messages that say what is missing.
#include "early-boot/cpu/x87.h"
#include "early-boot/realmode/setup-hw.h"
#include "early-boot/realmode/setup.h"
#include "early-boot/text/string-routines.h"

namespace early::setup {
namespace {

constexpr uint32_t kEflagsAc = 1u << 18;
constexpr uint32_t kEflagsId = 1u << 21;
constexpr uint32_t kLongModeBit = 1u << 29;  // CPUID 0x80000001 EDX

// Word 0 bits (CPUID leaf 1 EDX).
constexpr uint32_t kPae = 1u << 6;
constexpr uint32_t kCx8 = 1u << 8;
constexpr uint32_t kSse = 1u << 25;
constexpr uint32_t kSse2 = 1u << 26;

// MSRs of the remedies.
constexpr uint32_t kAmdHwcr = 0xC0010015;        // bit 15 hides SSE
constexpr uint64_t kAmdHwcrSseDisable = 1u << 15;
constexpr uint32_t kCentaurFeatures = 0x1107;    // bits 1 and 7 show CMPXCHG8B
constexpr uint64_t kCentaurCx8Enable = (1u << 1) | (1u << 7);
constexpr uint32_t kTransmetaFeatureMask = 0x80860004;

struct feature_name {
  uint8_t word, bit;
  const char *name;
};
// Sorted by word and bit.
constexpr feature_name kFeatureNames[] = {
    {0, 0, "fpu"},   {0, 3, "pse"},   {0, 5, "msr"},  {0, 6, "pae"},   {0, 8, "cx8"},
    {0, 13, "pge"},  {0, 15, "cmov"}, {0, 24, "fxsr"}, {0, 25, "sse"}, {0, 26, "sse2"},
    {1, 29, "lm"},   {3, 20, "nopl"}, {3, 25, "cpuid"},
};

bool vendor_is(const char *name) { return memcmp(setup_cpu.vendor, name, 12) == 0; }

void cpuid(uint32_t leaf, uint32_t &eax, uint32_t &ebx, uint32_t &ecx, uint32_t &edx) {
  setup_cpuid(leaf, &eax, &ebx, &ecx, &edx);
}

// The level as the message shows it: "i486", "i686" (family 15 counts as 686), "x86-64".
void print_level(const char *before, int level, const char *after) {
  if (level == 64) {
    setup_printf("%sx86-64%s", before, after);
  } else {
    setup_printf("%si%d86%s", before, level == 15 ? 6 : level, after);
  }
}

void print_missing(const uint32_t missing[kCpuWords]) {
  setup_puts("This kernel requires the following features not present on the CPU:\n");
  const feature_name *name = kFeatureNames;
  const feature_name *const end = kFeatureNames + sizeof(kFeatureNames) / sizeof(kFeatureNames[0]);
  for (unsigned word = 0; word < kCpuWords; ++word) {
    for (unsigned bit = 0; bit < 32; ++bit) {
      if (!(missing[word] & (1u << bit))) continue;
      while (name < end && (name->word < word || (name->word == word && name->bit < bit))) ++name;
      if (name < end && name->word == word && name->bit == bit)
        setup_printf("%s ", name->name);
      else
        setup_printf("%d:%d ", word, bit);
    }
  }
  setup_putchar('\n');
}

// The remedies, for a processor whose only missing bits are in word 0. True when one applied (the
// record is then recomputed); false also when the PAE remedy refused.
bool try_remedies(uint32_t missing0, bool &refused) {
  refused = false;
  if (vendor_is("AuthenticAMD") && (missing0 & ~(kSse | kSse2)) == 0) {
    setup_wrmsr(kAmdHwcr, setup_rdmsr(kAmdHwcr) & ~kAmdHwcrSseDisable);
    detect_cpu();
    return true;
  }
  if (vendor_is("CentaurHauls") && setup_cpu.model > 5 && missing0 == kCx8) {
    setup_wrmsr(kCentaurFeatures, setup_rdmsr(kCentaurFeatures) | kCentaurCx8Enable);
    setup_cpu.flags[0] |= kCx8;
    return true;
  }
  if (vendor_is("GenuineTMx86")) {
    const uint64_t saved = setup_rdmsr(kTransmetaFeatureMask);
    setup_wrmsr(kTransmetaFeatureMask, ~uint64_t{0});
    uint32_t eax, ebx, ecx, edx;
    cpuid(1, eax, ebx, ecx, edx);
    setup_cpu.flags[0] = edx;
    setup_wrmsr(kTransmetaFeatureMask, saved);
    return true;
  }
  // Pentium M (models 9 and 13) has PAE but does not say so.
  if (vendor_is("GenuineIntel") && setup_cpu.level == 6 && (setup_cpu.model == 9 || setup_cpu.model == 13) &&
      missing0 == kPae) {
    if (!cmdline_readable() || cmdline_flag("forcepae") > 0) {
      setup_puts("WARNING: Forcing PAE in CPU flags\n");
      setup_cpu.flags[0] |= kPae;
      return true;
    }
    setup_puts("WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n");
    refused = true;
  }
  return false;
}

}  // namespace

cpu_record setup_cpu;

void detect_cpu() {
  memset(&setup_cpu, 0, sizeof(setup_cpu));
  setup_cpu.level = 3;
  if (eflags_bit_toggles(kEflagsAc)) setup_cpu.level = 4;
  uint16_t x87_status = 0xFFFF, x87_control = 0xFFFF;
  x87_probe(&x87_status, &x87_control);
  if (x87_present(x87_status, x87_control)) setup_cpu.flags[0] |= 1;  // fpu, until CPUID says
  if (!eflags_bit_toggles(kEflagsId)) return;

  uint32_t max_leaf, eax, ebx, ecx, edx;
  cpuid(0, max_leaf, setup_cpu.vendor[0], setup_cpu.vendor[2], setup_cpu.vendor[1]);
  if (max_leaf >= 1 && max_leaf <= 0xFFFF) {
    cpuid(1, eax, ebx, ecx, edx);
    setup_cpu.flags[0] = edx;
    setup_cpu.flags[4] = ecx;
    setup_cpu.family = (eax >> 8) & 0xF;
    setup_cpu.model = (eax >> 4) & 0xF;
    if (setup_cpu.family == 0xF) setup_cpu.family += (eax >> 20) & 0xFF;
    if (setup_cpu.family >= 6) setup_cpu.model += ((eax >> 16) & 0xF) << 4;
    setup_cpu.level = (eax >> 8) & 0xF;
  }
  uint32_t max_extended;
  cpuid(0x80000000, max_extended, ebx, ecx, edx);
  if (max_extended >= 0x80000001 && max_extended <= 0x8000FFFF) {
    cpuid(0x80000001, eax, ebx, ecx, edx);
    setup_cpu.flags[1] = edx;
    setup_cpu.flags[6] = ecx;
    if (edx & kLongModeBit) setup_cpu.level = 64;
  }
}

uint32_t missing_features(uint32_t missing[kCpuWords]) {
  uint32_t words = 0;
  for (unsigned i = 0; i < kCpuWords; ++i) {
    const uint32_t required = i == 0 ? kRequiredWord0 : i == 1 ? kRequiredWord1 : 0;
    missing[i] = required & ~setup_cpu.flags[i];
    if (missing[i]) words |= 1u << i;
  }
  return words;
}

bool check_cpu() {
  detect_cpu();
  uint32_t missing[kCpuWords];
  uint32_t words = missing_features(missing);
  if (words == 1) {
    bool refused;
    if (try_remedies(missing[0], refused)) words = missing_features(missing);
    if (refused) return false;
  }
  if (setup_cpu.level < kRequiredLevel) {
    print_level("This kernel requires an ", kRequiredLevel, " CPU, ");
    print_level("but only detected an ", setup_cpu.level, " CPU.\n");
    return false;
  }
  if (words) {
    print_missing(missing);
    return false;
  }
  return true;
}

}  // namespace early::setup
