/*
 * Stands in for the firmware's two security protocols and shim's lock protocol, recording each
 * call and answering with the verdict the test has set. The entry points are plain functions, so
 * they reach their fake through live_security or live_shim, which a constructor points at the new
 * object and the destructor sets back. Fakes of one kind may therefore nest, but must be destroyed
 * in reverse order of construction. SecurityProtocols::authenticate plays the calling firmware and
 * goes through the function pointers held in the protocols, so a replacement a test subject put
 * there is called too.
 */
#include "fake/trust/fake-security.h"

#include <cstdio>
#include <cstdlib>

namespace fake {

namespace {

SecurityProtocols *live_security = nullptr;
ShimLock *live_shim = nullptr;

// Stops the test with the entry point's name when no fake is live, for example when a saved
// function pointer is called after its fake was destroyed.
template <typename T>
T &live(T *p, const char *what) {
  if (!p) {
    std::fprintf(stderr, "fake firmware: %s called without its live fake\n", what);
    std::abort();
  }
  return *p;
}

EFI_STATUS EFIAPI file_authentication_state(const EFI_SECURITY_ARCH_PROTOCOL *self, UINT32 authentication_status,
                                            const EFI_DEVICE_PATH_PROTOCOL *file) {
  SecurityProtocols &s = live(live_security, "FileAuthenticationState");
  s.security_calls.push_back({self, authentication_status, file});
  return s.security_verdict;
}

EFI_STATUS EFIAPI file_authentication(const EFI_SECURITY2_ARCH_PROTOCOL *self, const EFI_DEVICE_PATH_PROTOCOL *file,
                                      void *buffer, UINTN size, BOOLEAN boot_policy) {
  SecurityProtocols &s = live(live_security, "FileAuthentication");
  s.security2_calls.push_back({self, file, buffer, size, boot_policy != 0});
  return s.security2_verdict;
}

// The loader's convention, spelled out here rather than taken from the header's type, so that a
// caller using any other convention hands this function garbage in place of its arguments.
EFI_STATUS __attribute__((sysv_abi)) shim_verify(void *buffer, UINT32 size) {
  ShimLock &shim = live(live_shim, "shim Verify");
  ShimVerifyCall call = {buffer, size, {}};
  // The bytes are copied because the caller may change or free the buffer once Verify returns. For
  // a null buffer or more than kShimKeepBytes, bytes stays empty while the pointer and size are
  // still recorded.
  if (buffer && size <= kShimKeepBytes) {
    const auto *p = static_cast<const uint8_t *>(buffer);
    call.bytes.assign(p, p + size);
  }
  shim.calls.push_back(std::move(call));
  return shim.verdict;
}

}  // namespace

// previous_ takes the old live_security before the body replaces it, which lets the destructor
// bring an outer fake back.
SecurityProtocols::SecurityProtocols(Firmware &fw, bool with_security, bool with_security2)
    : fw_(fw), has_security_(with_security), has_security2_(with_security2), previous_(live_security) {
  security_.FileAuthenticationState = file_authentication_state;
  security2_.FileAuthentication = file_authentication;
  // One handle for both, as a platform's security driver installs them.
  if (has_security_) handle_ = fw_.protocols.install(handle_, EFI_SECURITY_ARCH_PROTOCOL_GUID, &security_);
  if (has_security2_) handle_ = fw_.protocols.install(handle_, EFI_SECURITY2_ARCH_PROTOCOL_GUID, &security2_);
  live_security = this;
}

SecurityProtocols::~SecurityProtocols() {
  if (has_security_) fw_.protocols.uninstall(handle_, EFI_SECURITY_ARCH_PROTOCOL_GUID);
  if (has_security2_) fw_.protocols.uninstall(handle_, EFI_SECURITY2_ARCH_PROTOCOL_GUID);
  live_security = previous_;
}

EFI_SECURITY_FILE_AUTHENTICATION_STATE SecurityProtocols::firmware_security_function() {
  return file_authentication_state;
}
EFI_SECURITY2_FILE_AUTHENTICATION SecurityProtocols::firmware_security2_function() { return file_authentication; }

// A protocol that was not installed counts as in place, so the answer depends only on the
// installed ones.
bool SecurityProtocols::firmware_functions_in_place() const {
  return (!has_security_ || security_.FileAuthenticationState == file_authentication_state) &&
         (!has_security2_ || security2_.FileAuthentication == file_authentication);
}

EFI_STATUS SecurityProtocols::authenticate(const EFI_DEVICE_PATH_PROTOCOL *path, void *buffer, size_t size,
                                           bool boot_policy) {
  // Security2 is asked first and an error from it ends the check, leaving the older protocol
  // uncalled. Both must pass when both are installed; with neither, the result is EFI_SUCCESS.
  if (has_security2_) {
    EFI_STATUS s = security2_.FileAuthentication(&security2_, path, buffer, size, boot_policy);
    if (EFI_ERROR(s)) return s;
  }
  if (has_security_) return security_.FileAuthenticationState(&security_, 0, path);
  return EFI_SUCCESS;
}

ShimLock::ShimLock(Firmware &fw, EFI_STATUS verdict) : verdict(verdict), fw_(fw), previous_(live_shim) {
  protocol.Verify = shim_verify;
  handle_ = fw_.protocols.install(nullptr, SHIM_LOCK_GUID, &protocol);
  live_shim = this;
}

// Once this fake is gone, Verify calls are recorded by the ShimLock that was live before it, or
// abort in live() if there was none.
ShimLock::~ShimLock() {
  fw_.protocols.uninstall(handle_, SHIM_LOCK_GUID);
  live_shim = previous_;
}

}  // namespace fake
