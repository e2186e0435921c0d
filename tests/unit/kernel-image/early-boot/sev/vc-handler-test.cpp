// The #VC handlers on register frames against the fake hypervisor: CPUID from the table and from
// the hypervisor, port I/O of each width, string I/O with REP and the direction flag, RDTSC and
// RDTSCP, and the exit codes and instructions they refuse.
#include <string.h>

#include <array>
#include <initializer_list>
#include <vector>

#include "early-boot/cpu/register-frame.h"
#include "early-boot/sev/snp-cpuid.h"
#include "sev-fixture.h"

namespace {

using namespace sev_test;
using early::register_frame;

// Bit 10 of RFLAGS, 0x400. While it is set, string instructions step their pointer down instead of
// up.
constexpr uint64_t kRflagsDf = 1u << 10;

// The handlers are called as plain functions, so no exception is raised. A test plants instruction
// bytes with code(), fills the registers of frame, and calls stage1() or stage2(). It then reads
// the result in two places: the frame, which the handler changes in place, and hv, which records
// the requests that reached the fake hypervisor.
class VcTest : public SevTest {
 public:
  void SetUp() override {
    SevTest::SetUp();
    // Bits 0 and 1 say that SEV and SEV-ES are active. The SNP bit, bit 2, stays clear.
    sev_status_word = 0x3;
    early::ghcb_protocol_version = 2;
    activate_ghcb();
  }

  // The instruction at the frame's RIP, followed by enough bytes for the handler's 15-byte copy.
  void code(std::initializer_list<uint8_t> bytes) {
    // 0x90 is NOP. Refilling the array first leaves nothing of a longer earlier instruction behind
    // a shorter new one. The list must fit the 32 bytes of text. Apart from RIP, the frame keeps
    // its registers, so a second code() in a test starts from what the first step left.
    text.fill(0x90);
    std::copy(bytes.begin(), bytes.end(), text.begin());
    frame.rip = reinterpret_cast<uintptr_t>(text.data());
  }
  // How far the handler advanced RIP. A finished instruction gives its length; 0 means the CPU
  // would execute the same instruction again.
  uint64_t rip_moved() const { return frame.rip - reinterpret_cast<uintptr_t>(text.data()); }

  void stage2(uint64_t exit_code) { handle_vc_with_ghcb(&frame, exit_code); }
  void stage1(uint64_t exit_code) { handle_vc_without_ghcb(&frame, exit_code); }
  std::optional<Reason> refused2(uint64_t exit_code) {
    return termination_of([&] { stage2(exit_code); });
  }

  // An entry starts with leaf, sub-leaf, XCR0 and XSS, followed by EAX, EBX, ECX and EDX. The page
  // is a local that is gone on return, so the tests rely on the handler's side having taken a copy
  // of it.
  void table(std::vector<early::snp_cpuid_entry> entries) {
    early::snp_cpuid_table page{};
    page.count = static_cast<uint32_t>(entries.size());
    for (size_t i = 0; i < entries.size(); i++) page.entries[i] = entries[i];
    early::copy_cpuid_table(&page);
  }

  std::array<uint8_t, 32> text{};
  register_frame frame{};
};

// ---------------------------------------------------------------------------------------------------
// Stage 1: CPUID only.

TEST_F(VcTest, StageOneAnswersFromTheTable) {
  // The first entry gives 0x8000001F as the highest extended leaf, which puts both the SEV leaf
  // and the requested 0x80000008 in range.
  table({{0x80000000, 0, 0, 0, 0x8000001F, 0, 0, 0, 0}, {0x80000008, 0, 0, 0, 0x3030, 0x1, 0x2, 0x3, 0}});
  code({0x0F, 0xA2});
  frame.rax = 0xFFFFFFFF'80000008;  // the upper half is no part of the leaf
  frame.rcx = 0xFFFFFFFF'00000000;
  stage1(0x72);
  // All 64 bits are compared, so the ones planted in the upper halves of RAX and RCX must be gone
  // after the answer.
  EXPECT_EQ(frame.rax, 0x3030u);
  EXPECT_EQ(frame.rbx, 0x1u);
  EXPECT_EQ(frame.rcx, 0x2u);
  EXPECT_EQ(frame.rdx, 0x3u);
  EXPECT_EQ(rip_moved(), 2u);
  EXPECT_TRUE(hv->msr_requests.empty());
}

TEST_F(VcTest, StageOneAsksTheHypervisorWithoutATable) {
  // EAX of leaf 0x8000001F is 0x2 here: bit 1, the one that reports SEV, is set.
  answer(0x8000001F, 0, 0x2, 0x173);
  code({0x0F, 0xA2});
  frame.rax = 0x8000001F;
  stage1(0x72);
  EXPECT_EQ(frame.rax, 0x2u);
  EXPECT_EQ(frame.rbx, 0x173u);
  EXPECT_EQ(rip_moved(), 2u);
  // The MSR protocol returns one 32-bit register per request, so EAX, EBX, ECX and EDX cost four.
  EXPECT_EQ(hv->msr_requests.size(), 4u);
}

struct Stage1Refusal {
  const char *name;
  std::vector<uint8_t> bytes;
  uint64_t exit_code;
  uint32_t leaf, subleaf;
};

TEST_F(VcTest, StageOneRefusals) {
  // The highest extended leaf is one short of 0x8000001F, and the SEV leaf itself answers 0x1: bit
  // 0 is set but bit 1, SEV, is clear. The third and fourth cases run into these two answers.
  answer(0x80000000, 0, 0x8000001E);
  answer(0x8000001F, 0, 0x1);
  const Stage1Refusal cases[] = {
      {"not CPUID", {0x0F, 0x31}, 0x72, 0, 0},
      {"not the CPUID exit", {0x0F, 0xA2}, 0x6E, 0, 0},
      {"extended range without the SEV leaf", {0x0F, 0xA2}, 0x72, 0x80000000, 0},
      {"SEV leaf without SEV", {0x0F, 0xA2}, 0x72, 0x8000001F, 0},
      {"a sub-leaf the MSR protocol cannot carry", {0x0F, 0xA2}, 0x72, 7, 1},
  };
  for (const Stage1Refusal &c : cases) {
    SCOPED_TRACE(c.name);
    hv->termination.reset();
    text.fill(0x90);
    std::copy(c.bytes.begin(), c.bytes.end(), text.begin());
    // Clearing the frame also clears RIP, so RIP has to be set again afterwards.
    frame = {};
    frame.rip = reinterpret_cast<uintptr_t>(text.data());
    frame.rax = c.leaf;
    frame.rcx = c.subleaf;
    // The parentheses around Reason{0, 0} keep the macro from splitting its argument at the comma.
    EXPECT_EQ(termination_of([&] { stage1(c.exit_code); }), (Reason{0, 0}));
  }
}

TEST_F(VcTest, StageOneRefusesAnXsaveSizeItCannotCompute) {
  // Leaf 0 reports 0xD as the highest leaf, so the request is in range. EAX of sub-leaf 1 is 0,
  // which leaves bit 1 (XSAVEC) and bit 3 (XSAVES) clear.
  table({{0, 0, 0, 0, 0xD, 0, 0, 0, 0}, {0xD, 1, 1, 0, 0, 0, 0, 0, 0}});  // neither XSAVEC nor XSAVES
  code({0x0F, 0xA2});
  frame.rax = 0xD;
  frame.rcx = 1;
  EXPECT_EQ(termination_of([&] { stage1(0x72); }), (Reason{0, 0}));
}

// ---------------------------------------------------------------------------------------------------
// Stage 2.

TEST_F(VcTest, ExceptionExitCodesAreRefusedBeforeDecoding) {
  code({0x0F, 0xA2});
  // Exception exits are numbered 0x40 plus the vector: 0x40 is vector 0, 0x4E is vector 14, the
  // page fault, and 0x5F is vector 31, the last. The planted bytes are a valid CPUID, so the
  // refusal cannot be blamed on the decoder.
  for (uint64_t exit_code : {0x40ull, 0x4Eull, 0x5Full}) {
    hv->termination.reset();
    EXPECT_EQ(refused2(exit_code), (Reason{0, 0})) << exit_code;
  }
  EXPECT_TRUE(hv->ghcb_calls.empty());
}

TEST_F(VcTest, CpuidFromTheTable) {
  table({{0, 0, 0, 0, 0x10, 0, 0, 0, 0}, {4, 1, 0, 0, 0x11, 0x22, 0x33, 0x44, 0}});
  code({0x0F, 0xA2});
  frame.rax = 4;
  frame.rcx = 1;
  stage2(0x72);
  EXPECT_EQ(frame.rax, 0x11u);
  EXPECT_EQ(frame.rdx, 0x44u);
  EXPECT_EQ(rip_moved(), 2u);
  EXPECT_TRUE(hv->ghcb_calls.empty());
}

TEST_F(VcTest, CpuidFromTheHypervisorKeepsItsFullRegisters) {
  answer(0xB, 1, 0x1, 0x2, 0x3, 0x4);
  // The fake sets these bits in the upper half of its answers. Stage 2 must pass all 64 bits on,
  // so a handler that cut the registers to 32 bits would fail here.
  hv->cpuid_high_bits = 0xABCD'0000'0000'0000;
  code({0x0F, 0xA2});
  frame.rax = 0xB;
  frame.rcx = 1;
  stage2(0x72);
  EXPECT_EQ(frame.rax, 0xABCD'0000'0000'0001u);
  EXPECT_EQ(frame.rbx, 0xABCD'0000'0000'0002u);
  EXPECT_EQ(frame.rcx, 0xABCD'0000'0000'0003u);
  EXPECT_EQ(frame.rdx, 0xABCD'0000'0000'0004u);
  EXPECT_EQ(rip_moved(), 2u);
  ASSERT_EQ(hv->ghcb_calls.size(), 1u);
  EXPECT_EQ(hv->ghcb_calls[0].exit_code, 0x72u);
  EXPECT_EQ(hv->ghcb_calls[0].rax, 0xBu);
  EXPECT_EQ(hv->ghcb_calls[0].rcx, 1u);
  // XCR0 goes along even though leaf 0xB is not the XSAVE leaf. The value 1 is the x87 bit alone.
  EXPECT_EQ(hv->ghcb_calls[0].xcr0, 1u);
}

TEST_F(VcTest, CpuidRefusals) {
  code({0x0F, 0xA2});
  // The GHCB's valid bitmap has one bit per eight bytes of the page. RDX lies at offset 0x310, and
  // 0x310 / 8 = 98, which is bit 34 of the second word.
  hv->withheld_valid[1] = uint64_t{1} << (98 - 64);  // RDX
  EXPECT_EQ(refused2(0x72), (Reason{0, 0}));
  hv->withheld_valid = {};
  // 0x80000B0D has the layout of an injected event: bit 31 marks it valid, bit 11 says an error
  // code comes with it, type 3 is an exception, and vector 0x0D is #GP.
  hv->ghcb_outcomes = {{1, 0x80000B0D}};  // an exception to forward
  EXPECT_EQ(refused2(0x72), (Reason{0, 0}));
  hv->ghcb_outcomes = {{2, 1}};
  EXPECT_EQ(refused2(0x72), (Reason{0, 0}));
  code({0x0F, 0x31});  // the CPUID exit for RDTSC's bytes
  EXPECT_EQ(refused2(0x72), (Reason{0, 0}));
}

// rax and rdx are the registers before the exit. value is already cut to the operand width, and
// length is the instruction's size with its prefixes.
struct PortCase {
  const char *name;
  std::vector<uint8_t> bytes;
  uint64_t rax, rdx;
  uint16_t port;
  unsigned size;
  bool in, rep;
  unsigned address_bits;
  uint64_t value;       // what went out or came in
  uint64_t rax_after;
  uint64_t length;
};

TEST_F(VcTest, PortIoOfEachWidth) {
  // The low byte of the input names the port and the bits above are fixed, so a wrong width shows.
  // Port 0x70 reads as 0x70 in one byte, 0xBE70 in two and 0xF00DBE70 in four.
  hv->port_input = [](uint16_t port, unsigned) { return 0xFFFF'FFFF'F00D'BE00ull | (port & 0xFF); };
  // OUT must send just the low part of this, such as 0x7788 for AX, and leave RAX alone. After IN
  // the table expects the value by itself in RAX, with none of these bits left.
  const uint64_t junk = 0x1122'3344'5566'7788;
  const PortCase cases[] = {
      {"IN AL, imm8", {0xE4, 0x71}, junk, 0, 0x71, 1, true, false, 64, 0x71, 0x71, 2},
      {"IN AX, imm8", {0x66, 0xE5, 0x70}, junk, 0, 0x70, 2, true, false, 64, 0xBE70, 0xBE70, 3},
      {"IN EAX, imm8", {0xE5, 0x70}, junk, 0, 0x70, 4, true, false, 64, 0xF00DBE70, 0xF00DBE70, 2},
      {"IN AL, DX", {0xEC}, junk, 0xFFFF'03F8, 0x3F8, 1, true, false, 64, 0xF8, 0xF8, 1},
      {"IN AX, DX", {0x66, 0xED}, junk, 0x3F8, 0x3F8, 2, true, false, 64, 0xBEF8, 0xBEF8, 2},
      {"IN EAX, DX", {0xED}, junk, 0xCF8, 0xCF8, 4, true, false, 64, 0xF00DBEF8, 0xF00DBEF8, 1},
      {"OUT imm8, AL", {0xE6, 0x80}, junk, 0, 0x80, 1, false, false, 64, 0x88, junk, 2},
      {"OUT imm8, EAX", {0xE7, 0x80}, junk, 0, 0x80, 4, false, false, 64, 0x55667788, junk, 2},
      {"OUT DX, AL", {0xEE}, junk, 0x3F8, 0x3F8, 1, false, false, 64, 0x88, junk, 1},
      {"OUT DX, AX", {0x66, 0xEF}, junk, 0x3F8, 0x3F8, 2, false, false, 64, 0x7788, junk, 2},
      {"OUT DX, EAX", {0xEF}, junk, 0xCFC, 0xCFC, 4, false, false, 64, 0x55667788, junk, 1},
      {"REP IN AL, DX", {0xF3, 0xEC}, junk, 0x60, 0x60, 1, true, true, 64, 0x60, 0x60, 2},
      {"IN AL, DX with an address-size prefix", {0x67, 0xEC}, junk, 0x60, 0x60, 1, true, false, 32, 0x60, 0x60, 2},
  };
  for (const PortCase &c : cases) {
    SCOPED_TRACE(c.name);
    hv->io.clear();
    text.fill(0x90);
    std::copy(c.bytes.begin(), c.bytes.end(), text.begin());
    frame = {};
    frame.rip = reinterpret_cast<uintptr_t>(text.data());
    frame.rax = c.rax;
    frame.rdx = c.rdx;
    frame.rcx = 77;  // no count for a single transfer
    stage2(0x7B);
    ASSERT_EQ(hv->io.size(), 1u);
    const auto &io = hv->io[0];
    EXPECT_EQ(io.port, c.port);
    EXPECT_EQ(io.size, c.size);
    EXPECT_EQ(io.in, c.in);
    EXPECT_FALSE(io.string);
    // The prefix is reported to the hypervisor, yet the transfer remains a single one: RCX still
    // holds 77 below.
    EXPECT_EQ(io.rep, c.rep);
    EXPECT_EQ(io.address_bits, c.address_bits);
    EXPECT_EQ(io.values, std::vector<uint64_t>{c.value});
    EXPECT_EQ(frame.rax, c.rax_after);
    EXPECT_EQ(frame.rcx, 77u);
    EXPECT_EQ(rip_moved(), c.length);
  }
}

// One exit moves at most what the GHCB's shared buffer holds, 2032 bytes, so 5000 is split into
// 2032 + 2032 + 936.
TEST_F(VcTest, RepOutsbOfFiveThousandBytesTakesThreeExceptions) {
  std::vector<uint8_t> data(5000);
  // The pattern repeats after 256 bytes, and 2032 is no multiple of that, so a chunk sent twice or
  // out of place would differ from the data.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
  code({0xF3, 0x6E});
  frame.rsi = reinterpret_cast<uintptr_t>(data.data());
  frame.rcx = 5000;
  frame.rdx = 0xE9;
  const uint64_t expected_rcx[] = {5000 - 2032, 5000 - 4064, 0};
  // The loop stands in for the CPU. While RCX is not yet 0, RIP stays on the instruction and it
  // faults again with the updated registers. RCX goes 2968, 936, 0.
  for (int i = 0; i < 3; i++) {
    stage2(0x7B);
    EXPECT_EQ(frame.rcx, expected_rcx[i]);
    EXPECT_EQ(rip_moved(), i < 2 ? 0u : 2u);
  }
  EXPECT_EQ(frame.rsi, reinterpret_cast<uintptr_t>(data.data()) + 5000);
  ASSERT_EQ(hv->io.size(), 3u);
  std::vector<uint8_t> sent;
  const uint64_t counts[] = {2032, 2032, 936};
  for (int i = 0; i < 3; i++) {
    const auto &io = hv->io[i];
    EXPECT_EQ(io.count, counts[i]);
    EXPECT_TRUE(io.string);
    EXPECT_TRUE(io.rep);
    EXPECT_FALSE(io.in);
    EXPECT_EQ(io.segment, 3u);  // DS
    EXPECT_EQ(io.port, 0xE9);
    for (uint64_t v : io.values) sent.push_back(static_cast<uint8_t>(v));
  }
  EXPECT_EQ(sent, data);
}

TEST_F(VcTest, RepInswWithTheDirectionFlagFillsDownwards) {
  unsigned next = 0;
  // Numbering the inputs makes the order of arrival visible in memory.
  hv->port_input = [&](uint16_t, unsigned) { return 0x1000u + next++; };
  std::array<uint16_t, 5> buffer{};
  code({0xF3, 0x66, 0x6D});
  // The first word goes to buffer[3], the next two to [2] and [1], and RDI ends one element below
  // the last one written. Elements 0 and 4 are guards that must stay 0.
  frame.rdi = reinterpret_cast<uintptr_t>(&buffer[3]);
  frame.rcx = 3;
  frame.rflags = kRflagsDf | 0x2;
  stage2(0x7B);
  EXPECT_EQ(buffer, (std::array<uint16_t, 5>{0, 0x1002, 0x1001, 0x1000, 0}));
  EXPECT_EQ(frame.rdi, reinterpret_cast<uintptr_t>(&buffer[0]));
  EXPECT_EQ(frame.rcx, 0u);
  EXPECT_EQ(rip_moved(), 3u);
  ASSERT_EQ(hv->io.size(), 1u);
  EXPECT_EQ(hv->io[0].size, 2u);
  EXPECT_EQ(hv->io[0].segment, 0u);  // ES
  EXPECT_TRUE(hv->io[0].in);
}

TEST_F(VcTest, StringTransfersWithoutRepMoveOneElement) {
  uint32_t word = 0xCAFEF00D;
  uint8_t byte = 0;
  // INSB whatever RCX holds.
  code({0x6C});
  frame.rdi = reinterpret_cast<uintptr_t>(&byte);
  frame.rcx = 1000;
  frame.rdx = 0x71;
  stage2(0x7B);
  EXPECT_EQ(byte, 0x71);
  EXPECT_EQ(frame.rcx, 1000u);
  EXPECT_EQ(frame.rdi, reinterpret_cast<uintptr_t>(&byte) + 1);
  EXPECT_EQ(rip_moved(), 1u);
  // OUTSD.
  code({0x6F});
  frame.rsi = reinterpret_cast<uintptr_t>(&word);
  stage2(0x7B);
  EXPECT_EQ(hv->io.back().values, std::vector<uint64_t>{0xCAFEF00D});
  EXPECT_EQ(hv->io.back().size, 4u);
  EXPECT_EQ(hv->io.back().count, 1u);
  EXPECT_EQ(rip_moved(), 1u);
}

TEST_F(VcTest, RepWithANullCountStillAsksAndMovesOn) {
  code({0xF3, 0x6E});
  // RSI is null in the fresh frame, so reading even one element would fault.
  frame.rcx = 0;
  stage2(0x7B);
  ASSERT_EQ(hv->io.size(), 1u);
  EXPECT_EQ(hv->io[0].count, 0u);
  EXPECT_EQ(rip_moved(), 2u);
}

TEST_F(VcTest, RepCounterFollowsTheAddressSize) {
  std::vector<uint8_t> data(4096, 0x5A);
  // A count of 2^32 in RCX is a full 64-bit count: the chunk is the buffer's, never 0.
  code({0xF3, 0x6E});
  frame.rsi = reinterpret_cast<uintptr_t>(data.data());
  // The low 32 bits of this count are 0, so a handler that looked at ECX alone would take the
  // instruction for finished. One chunk is moved here, which the 4096 bytes of data cover.
  frame.rcx = uint64_t{1} << 32;
  stage2(0x7B);
  EXPECT_EQ(hv->io.back().count, 2032u);
  EXPECT_EQ(frame.rcx, (uint64_t{1} << 32) - 2032);
  EXPECT_EQ(rip_moved(), 0u);
  // Under 0x67 the counter is ECX: the upper half of RCX is no part of it and stays.
  code({0x67, 0xF3, 0x6E});
  frame.rsi = reinterpret_cast<uintptr_t>(data.data());
  frame.rcx = 0x5'0000'0003;
  stage2(0x7B);
  EXPECT_EQ(hv->io.back().count, 3u);
  EXPECT_EQ(hv->io.back().address_bits, 32u);
  EXPECT_EQ(frame.rcx, 0x5'0000'0000u);
  EXPECT_EQ(rip_moved(), 3u);
}

TEST_F(VcTest, TimeStampCounter) {
  // The counter is split into halves: 0x89ABCDEF goes to RAX and 0x123 to RDX.
  hv->tsc = 0x0000'0123'89AB'CDEF;
  hv->tsc_aux = 5;
  code({0x0F, 0x31});
  frame.rcx = 77;
  stage2(0x6E);
  EXPECT_EQ(frame.rax, 0x89ABCDEFu);
  EXPECT_EQ(frame.rdx, 0x123u);
  EXPECT_EQ(frame.rcx, 77u);
  EXPECT_EQ(rip_moved(), 2u);
  code({0x0F, 0x01, 0xF9});
  // RDTSCP also loads the auxiliary value into RCX, which RDTSC had to leave at 77.
  stage2(0x87);
  EXPECT_EQ(frame.rcx, 5u);
  EXPECT_EQ(rip_moved(), 3u);
  EXPECT_EQ(hv->ghcb_calls.back().exit_code, 0x87u);
}

// stage, when set, runs after the fresh hypervisor is in place and just before the handler, so it
// can spoil one condition for its own case.
struct Stage2Refusal {
  const char *name;
  std::vector<uint8_t> bytes;
  uint64_t exit_code;
  std::function<void(VcTest &)> stage;
};

TEST_F(VcTest, Stage2Refusals) {
  // The withheld bits are counted as in the CPUID refusals: RCX is entry 97, bit 33 of the second
  // word, and RAX is entry 63, the top bit of the first.
  const Stage2Refusal cases[] = {
      {"RDTSCP whose ModRM is not 0xF9", {0x0F, 0x01, 0xF8}, 0x87, nullptr},
      {"RDTSC's exit for other bytes", {0x0F, 0xA2}, 0x6E, nullptr},
      {"secure TSC", {0x0F, 0x31}, 0x6E, [](VcTest &) { sev_status_word |= 1u << 11; }},
      {"RDTSC without RDX", {0x0F, 0x31}, 0x6E, [](VcTest &t) { t.hv->withheld_valid[1] = uint64_t{1} << 34; }},
      {"RDTSCP without RCX", {0x0F, 0x01, 0xF9}, 0x87, [](VcTest &t) { t.hv->withheld_valid[1] = uint64_t{1} << 33; }},
      {"IOIO for an instruction that is no port access", {0x90}, 0x7B, nullptr},
      {"IN without RAX in the answer", {0xEC}, 0x7B, [](VcTest &t) { t.hv->withheld_valid[0] = uint64_t{1} << 63; }},
      {"a hypervisor error on OUTS", {0x6E}, 0x7B, [](VcTest &t) { t.hv->ghcb_outcomes = {{2, 3}}; }},
      {"an exit code this handler does not serve", {0xF4}, 0x78, nullptr},
      {"an undecodable instruction", {0x0F, 0xFF, 0xFF}, 0x72, nullptr},
  };
  uint8_t byte = 0;
  for (const Stage2Refusal &c : cases) {
    SCOPED_TRACE(c.name);
    // The old fake is destroyed before the new one is built; assignment alone would build the new
    // one first. Withheld registers and planned outcomes go with it.
    hv.reset();
    hv = std::make_unique<early_test::FakeHypervisor>();
    // Undoes the secure TSC bit that one case sets.
    sev_status_word = 0x3;
    activate_ghcb();
    text.fill(0x90);
    std::copy(c.bytes.begin(), c.bytes.end(), text.begin());
    frame = {};
    frame.rip = reinterpret_cast<uintptr_t>(text.data());
    // Gives OUTSB a readable byte, so that case reaches the hypervisor's error instead of failing
    // on a null pointer.
    frame.rsi = reinterpret_cast<uintptr_t>(&byte);
    if (c.stage) c.stage(*this);
    EXPECT_EQ(refused2(c.exit_code), (Reason{0, 0}));
    // A refused instruction is not skipped.
    EXPECT_EQ(rip_moved(), 0u);
  }
}

}  // namespace
