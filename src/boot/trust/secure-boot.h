// The firmware's Secure Boot state as the stub acts on it: whether images must be verified.
#pragma once

namespace stub {

// True when the firmware's "SecureBoot" variable exists and its first byte is non-zero. Read afresh
// on every call.
bool secure_boot_is_on();

}  // namespace stub
