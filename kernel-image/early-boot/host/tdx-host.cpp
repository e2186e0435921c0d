// The host side of TDCALL: tdx_host_module_entry (tdx-module-host.S) stores the registers here and
// calls the dispatch, which hands them to the fake TDX module a test installed. Without one the
// machine is no TDX guest, where TDCALL raises #UD, and the test stops.
#include <stdio.h>
#include <stdlib.h>

#include "early-boot/host/host-seams.h"

extern "C" {
__attribute__((visibility("hidden"))) uint64_t tdx_host_registers[early::host::kTdxGprCount];
__attribute__((visibility("hidden"))) void tdx_host_module_dispatch();
}

early::host::tdx_module *early::host::tdx_hardware;

void tdx_host_module_dispatch() {
  if (early::host::tdx_hardware == nullptr) {
    fprintf(stderr, "early-boot host build: TDCALL (leaf %llu) without a fake TDX module\n",
            static_cast<unsigned long long>(tdx_host_registers[early::host::kTdxRax]));
    abort();
  }
  early::host::tdx_hardware->tdcall(tdx_host_registers);
}
