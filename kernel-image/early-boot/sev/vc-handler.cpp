// The stage-2 #VC handler: with the image's GHCB it decodes the instruction that raised the
// exception and emulates CPUID, port I/O (single and string, with REP), RDTSC and RDTSCP through
// the hypervisor. Anything else ends the guest with the general termination reason.
#include "early-boot/cpu/cpu.h"
#include "early-boot/sev/ghcb.h"
#include "early-boot/sev/sev.h"
#include "early-boot/sev/snp-cpuid.h"
#include "early-boot/sev/vc.h"
#include "early-boot/text/string-routines.h"

namespace early {
namespace {

constexpr uint8_t kRdtscOpcode = 0x31;
constexpr uint8_t kGroup7Opcode = 0x01;
constexpr uint8_t kRdtscpModrm = 0xF9;
constexpr uint64_t kRflagsDirection = 1u << 10;

// IOIO exit information (AMD APM vol. 2, 15.10.2).
constexpr uint64_t kIoioIn = 1u << 0;
constexpr uint64_t kIoioString = 1u << 2;
constexpr uint64_t kIoioRep = 1u << 3;
constexpr uint64_t kIoioData8 = 1u << 4;
constexpr uint64_t kIoioData16 = 1u << 5;
constexpr uint64_t kIoioData32 = 1u << 6;
constexpr uint64_t kIoioAddr16 = 1u << 7;
constexpr uint64_t kIoioAddr32 = 1u << 8;
constexpr uint64_t kIoioAddr64 = 1u << 9;
constexpr unsigned kIoioSegmentShift = 10;
constexpr uint64_t kSegmentEs = 0;
constexpr uint64_t kSegmentDs = 3;
constexpr unsigned kIoioPortShift = 16;

// A #VC handled, and whether the saved RIP moves past the instruction.
struct vc_outcome {
  int result;
  bool advance;
};
constexpr vc_outcome kFailed{kVcHypervisorError, false};

uint64_t width_mask(unsigned bytes) { return bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1; }

vc_outcome emulate_cpuid(ghcb *g, vc_context *ctxt) {
  register_frame *regs = ctxt->regs;
  if (ctxt->insn.opcode_bytes.bytes[0] != kTwoByteEscape || ctxt->insn.opcode_bytes.bytes[1] != kCpuidOpcode)
    return kFailed;
  cpuid_leaf leaf{static_cast<uint32_t>(regs->rax), static_cast<uint32_t>(regs->rcx), 0, 0, 0, 0};
  const int lookup = snp_cpuid_lookup(g, ctxt, &leaf);
  if (lookup == 0) {
    regs->rax = leaf.eax;
    regs->rbx = leaf.ebx;
    regs->rcx = leaf.ecx;
    regs->rdx = leaf.edx;
    return {kVcDone, true};
  }
  if (lookup != -95) return kFailed;

  // No CPUID table: the hypervisor's answer, whole.
  const int result = ghcb_cpuid(g, ctxt, regs->rax, regs->rcx);
  if (result != kVcDone) return {result, false};
  regs->rax = g->rax;
  regs->rbx = g->rbx;
  regs->rcx = g->rcx;
  regs->rdx = g->rdx;
  return {kVcDone, true};
}

vc_outcome emulate_rdtsc(ghcb *g, vc_context *ctxt, uint64_t exit_code) {
  register_frame *regs = ctxt->regs;
  const insn_state &insn = ctxt->insn;
  const bool rdtscp = exit_code == kExitRdtscp;
  if (insn.opcode_bytes.bytes[0] != kTwoByteEscape) return kFailed;
  if (!rdtscp && insn.opcode_bytes.bytes[1] != kRdtscOpcode) return kFailed;
  if (rdtscp && (insn.opcode_bytes.bytes[1] != kGroup7Opcode || insn.modrm_byte.bytes[0] != kRdtscpModrm))
    return kFailed;
  // Under secure TSC the hypervisor's counter is not to be trusted.
  if (sev_status_word & kSevStatusSecureTsc) return kFailed;

  const int result = ghcb_hv_call(g, ctxt, exit_code, 0, 0);
  if (result != kVcDone) return {result, false};
  if (!GHCB_VALID(g, rax) || !GHCB_VALID(g, rdx) || (rdtscp && !GHCB_VALID(g, rcx))) return kFailed;
  // The registers as the hypervisor filled them, like CPUID's answer without a table.
  regs->rax = g->rax;
  regs->rdx = g->rdx;
  if (rdtscp) regs->rcx = g->rcx;
  return {kVcDone, true};
}

struct port_access {
  uint64_t info;    // IOIO exit information
  unsigned size;    // bytes per element
  bool in, string, rep;
};

// The exit information of the port instruction, from its first opcode byte; false for any other.
bool describe_port_access(const vc_context *ctxt, port_access *access) {
  const insn_state &insn = ctxt->insn;
  const uint8_t opcode = insn.opcode_bytes.bytes[0];
  uint16_t port;
  bool byte_sized = !(opcode & 1);
  switch (opcode) {
    case 0x6C: case 0x6D: case 0x6E: case 0x6F:  // INS, OUTS
      access->string = true;
      access->in = opcode <= 0x6D;
      port = static_cast<uint16_t>(ctxt->regs->rdx);
      break;
    case 0xE4: case 0xE5: case 0xE6: case 0xE7:  // IN, OUT with imm8
      access->string = false;
      access->in = opcode <= 0xE5;
      port = static_cast<uint8_t>(insn.first_immediate.value);
      break;
    case 0xEC: case 0xED: case 0xEE: case 0xEF:  // IN, OUT with DX
      access->string = false;
      access->in = opcode <= 0xED;
      port = static_cast<uint16_t>(ctxt->regs->rdx);
      break;
    default:
      return false;
  }

  uint64_t info = uint64_t{port} << kIoioPortShift;
  if (access->in) info |= kIoioIn;
  if (access->string) {
    info |= kIoioString;
    info |= (access->in ? kSegmentEs : kSegmentDs) << kIoioSegmentShift;
  }
  if (byte_sized) {
    access->size = 1;
    info |= kIoioData8;
  } else if (insn.operand_size == 2) {
    access->size = 2;
    info |= kIoioData16;
  } else {
    access->size = 4;
    info |= kIoioData32;
  }
  info |= insn.address_size == 2 ? kIoioAddr16 : insn.address_size == 4 ? kIoioAddr32 : kIoioAddr64;
  access->rep = insn_has_rep(&insn);
  if (access->rep) info |= kIoioRep;
  access->info = info;
  return true;
}

vc_outcome single_transfer(ghcb *g, vc_context *ctxt, const port_access &access) {
  register_frame *regs = ctxt->regs;
  const uint64_t mask = width_mask(access.size);
  GHCB_SET(g, rax, access.in ? 0 : regs->rax & mask);
  const int result = ghcb_hv_call(g, ctxt, kExitIoio, access.info, 0);
  if (result != kVcDone) return {result, false};
  if (access.in) {
    if (!GHCB_VALID(g, rax)) return kFailed;
    // IN AL and IN AX clear RAX above the transfer, as IN EAX does by the 32-bit rule.
    regs->rax = g->rax & mask;
  }
  return {kVcDone, true};
}

uint8_t *element_address(uint64_t base, uint64_t index, unsigned size, bool down) {
  const uint64_t offset = index * size;
  return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(down ? base - offset : base + offset));
}

vc_outcome string_transfer(ghcb *g, vc_context *ctxt, const port_access &access) {
  register_frame *regs = ctxt->regs;
  const bool down = regs->rflags & kRflagsDirection;
  const uint64_t max_elements = kGhcbSharedBufferSize / access.size;

  // The counter of a repeated string instruction is RCX, ECX or CX by the address size, and its
  // whole width counts: a chunk never wraps to 0 while elements remain.
  const uint64_t counter_mask = width_mask(ctxt->insn.address_size);
  const uint64_t counter = regs->rcx & counter_mask;
  const uint64_t count = !access.rep ? 1 : counter < max_elements ? counter : max_elements;

  if (!access.in) {
    for (uint64_t i = 0; i < count; i++)
      memcpy(g->shared_buffer + i * access.size, element_address(regs->rsi, i, access.size, down), access.size);
  }
  GHCB_SET(g, sw_scratch, reinterpret_cast<uintptr_t>(g->shared_buffer));
  const int result = ghcb_hv_call(g, ctxt, kExitIoio, access.info, count);
  if (result != kVcDone) return {result, false};
  if (access.in) {
    for (uint64_t i = 0; i < count; i++)
      memcpy(element_address(regs->rdi, i, access.size, down), g->shared_buffer + i * access.size, access.size);
  }

  const uint64_t moved = count * access.size;
  uint64_t &index = access.in ? regs->rdi : regs->rsi;
  index = down ? index - moved : index + moved;
  if (!access.rep) return {kVcDone, true};

  // What remains runs again: the instruction faults anew and the next chunk moves.
  const uint64_t remaining = counter - count;
  regs->rcx = (regs->rcx & ~counter_mask) | remaining;
  return {kVcDone, remaining == 0};
}

vc_outcome emulate_ioio(ghcb *g, vc_context *ctxt) {
  port_access access{};
  if (!describe_port_access(ctxt, &access)) return kFailed;
  return access.string ? string_transfer(g, ctxt, access) : single_transfer(g, ctxt, access);
}

vc_outcome handle_exit(ghcb *g, vc_context *ctxt, uint64_t exit_code) {
  switch (exit_code) {
    case kExitCpuid:
      return emulate_cpuid(g, ctxt);
    case kExitIoio:
      return emulate_ioio(g, ctxt);
    case kExitRdtsc:
    case kExitRdtscp:
      return emulate_rdtsc(g, ctxt, exit_code);
    default:
      return kFailed;
  }
}

}  // namespace

int vc_decode_current_insn(vc_context *ctxt) {
  memcpy(ctxt->insn_bytes, reinterpret_cast<const void *>(static_cast<uintptr_t>(ctxt->regs->rip)),
         sizeof(ctxt->insn_bytes));
  // Mode 1: 64-bit code.
  if (insn_decode_buffer(&ctxt->insn, ctxt->insn_bytes, sizeof ctxt->insn_bytes, 1) != 0) return kVcDecodeFailed;
  return kVcDone;
}

}  // namespace early

using namespace early;

void handle_vc_with_ghcb(register_frame *regs, uint64_t exit_code) {
  if (active_ghcb == nullptr && !setup_boot_ghcb()) sev_terminate(kTermGeneral);
  ghcb *g = active_ghcb;
  ghcb_invalidate(g);
  vc_context ctxt{};
  ctxt.regs = regs;

  if (exit_code >= kExitExceptionFirst && exit_code <= kExitExceptionLast) sev_terminate(kTermGeneral);
  if (vc_decode_current_insn(&ctxt) != kVcDone) sev_terminate(kTermGeneral);

  const vc_outcome outcome = handle_exit(g, &ctxt, exit_code);
  if (outcome.result != kVcDone) sev_terminate(kTermGeneral);
  if (outcome.advance) regs->rip += ctxt.insn.length;
}
