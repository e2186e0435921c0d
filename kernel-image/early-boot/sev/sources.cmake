# SEV guests: status and encryption bit, guest set-up, the GHCB protocol, #VC handling.
list(APPEND early_common_sources
  ${early_dir}/sev/placeholder.cpp
  ${early_dir}/sev/sev-state.cpp
)
