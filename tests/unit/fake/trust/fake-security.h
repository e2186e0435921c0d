// The firmware's image-verification protocols as a Secure Boot firmware has them: the Security and
// Security2 architectural protocols, whose own functions record each request and answer with a
// configured verdict, and the shim first-stage loader's lock protocol, whose Verify is a System V
// function as the loader's is.
//
// Each object installs its protocols on construction and removes them on destruction; declare it
// after the fake::Firmware it lives in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "efi/security/security.h"
#include "efi/security/shim.h"
#include "fake/firmware/fake-firmware.h"

namespace fake {

// A request that reached the firmware's own FileAuthenticationState.
struct SecurityCall {
  const EFI_SECURITY_ARCH_PROTOCOL *self;
  uint32_t authentication_status;
  const EFI_DEVICE_PATH_PROTOCOL *file;
};

// A request that reached the firmware's own FileAuthentication.
struct Security2Call {
  const EFI_SECURITY2_ARCH_PROTOCOL *self;
  const EFI_DEVICE_PATH_PROTOCOL *file;
  const void *buffer;
  UINTN size;
  bool boot_policy;
};

class SecurityProtocols {
 public:
  SecurityProtocols(Firmware &fw, bool with_security, bool with_security2);
  ~SecurityProtocols();
  SecurityProtocols(const SecurityProtocols &) = delete;
  SecurityProtocols &operator=(const SecurityProtocols &) = delete;

  // The installed instances, or nullptr for a protocol this firmware lacks. Their members are what
  // the firmware calls, whoever put them there.
  EFI_SECURITY_ARCH_PROTOCOL *security() { return has_security_ ? &security_ : nullptr; }
  EFI_SECURITY2_ARCH_PROTOCOL *security2() { return has_security2_ ? &security2_ : nullptr; }

  // The firmware's own functions, which the instances hold until someone replaces them.
  static EFI_SECURITY_FILE_AUTHENTICATION_STATE firmware_security_function();
  static EFI_SECURITY2_FILE_AUTHENTICATION firmware_security2_function();
  // Whether each installed instance holds the firmware's own function again.
  bool firmware_functions_in_place() const;

  // What the firmware's own functions answer.
  EFI_STATUS security_verdict = EFI_SUCCESS;
  EFI_STATUS security2_verdict = EFI_SUCCESS;
  std::vector<SecurityCall> security_calls;
  std::vector<Security2Call> security2_calls;

  // The verification LoadImage makes, through whatever the members hold now: Security2 with the
  // bytes when it is installed, then Security with the path (AuthenticationStatus 0); the first
  // failure is LoadImage's answer.
  EFI_STATUS authenticate(const EFI_DEVICE_PATH_PROTOCOL *path, void *buffer, size_t size, bool boot_policy);

 private:
  Firmware &fw_;
  bool has_security_, has_security2_;
  EFI_SECURITY_ARCH_PROTOCOL security_{};
  EFI_SECURITY2_ARCH_PROTOCOL security2_{};
  EFI_HANDLE handle_ = nullptr;
  SecurityProtocols *previous_;
};

struct ShimVerifyCall {
  const void *buffer;
  uint32_t size;
  std::vector<uint8_t> bytes;  // the buffer's content, kept for sizes up to kShimKeepBytes
};

inline constexpr uint32_t kShimKeepBytes = 1u << 20;

class ShimLock {
 public:
  explicit ShimLock(Firmware &fw, EFI_STATUS verdict = EFI_SUCCESS);
  ~ShimLock();
  ShimLock(const ShimLock &) = delete;
  ShimLock &operator=(const ShimLock &) = delete;

  SHIM_LOCK_PROTOCOL protocol{};
  EFI_STATUS verdict;
  std::vector<ShimVerifyCall> calls;

 private:
  Firmware &fw_;
  EFI_HANDLE handle_;
  ShimLock *previous_;
};

}  // namespace fake
