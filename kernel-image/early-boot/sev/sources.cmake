# SEV guests: status and encryption bit, guest set-up, the GHCB protocol, #VC handling.
list(APPEND early_common_sources
  ${early_dir}/sev/ghcb-msr.cpp
  ${early_dir}/sev/ghcb-page.cpp
  ${early_dir}/sev/guest-setup.cpp
  ${early_dir}/sev/page-state.cpp
  ${early_dir}/sev/sev-state.cpp
  ${early_dir}/sev/snp-cpuid.cpp
  ${early_dir}/sev/vc-handler.cpp
  ${early_dir}/sev/vc-stage1.cpp
)
