#include "early-boot/host/host-seams.h"

namespace early {
namespace {

kernel_payload_info host_payload;

}  // namespace

kernel_payload_info current_kernel_payload() { return host_payload; }

void host::set_kernel_payload(const kernel_payload_info &payload) { host_payload = payload; }

}  // namespace early
